// The first-in-first-out disciplines: "pfifo" limited in packets, "bfifo"
// limited in bytes, "pfifo_head_drop" limited in packets but giving up
// its oldest packet when full; and "blackhole", which discards
// everything. The fifos keep their packets in the qdisc's own queue and
// their limit in its limit field; their one option is that limit.
#define QUARN_NET_FILE "net/sched/sch_fifo.cpp"

#include "err.h"
#include "errno.h"
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "netlink_attr.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

u32 fifo_mtu(const net_device *dev) { return dev->mtu + dev->link_header_len; }

void fifo_backlog_add(qdisc *q, skbuff *skb) { q->queue_counters.backlog += qdisc_pkt_len(skb); }

// A packet whose buffer is mostly slack is copied to a compact one once the
// queue is long, so that a deep queue does not pin memory.
skbuff *fifo_compact(qdisc *q, skbuff *skb)
{
	// Both tests must hold: more than 128 packets are queued and the buffer is over twice its
	// useful size. A 100-byte packet is copied only when true_size exceeds 2 * (100 + 352) = 904.
	if (q->queue.qlen <= 128 || skb->true_size <= 2 * (skb->len + 352))
		return skb;
	// The enqueue path cannot sleep, and a failed copy costs nothing because the original is
	// queued instead, hence no warning.
	skbuff *copy = skb_copy_expand(skb, skb_headroom(skb), 0, GFP_ATOMIC | GFP_NO_WARN);
	if (!copy)
		return skb;
	*qdisc_skb_cb_of(copy) = *qdisc_skb_cb_of(skb);
	// consume_skb rather than kfree_skb, since the packet lives on in its copy and was not
	// dropped.
	consume_skb(skb);
	return copy;
}

void fifo_append(qdisc *q, skbuff *skb)
{
	__skb_queue_tail(&q->queue, skb);
	fifo_backlog_add(q, skb);
}

int fifo_drop_new(qdisc *q, skbuff *skb)
{
	q->queue_counters.drops++;
	kfree_skb(skb);
	return NET_XMIT_DROP;
}

int pfifo_enqueue_packet(skbuff *skb, qdisc *q)
{
	// Tested before the append, so qlen never passes the limit here, and a limit of 0 refuses
	// every packet.
	if (q->queue.qlen >= q->limit)
		return fifo_drop_new(q, skb);
	fifo_append(q, fifo_compact(q, skb));
	return NET_XMIT_SUCCESS;
}

int bfifo_enqueue_packet(skbuff *skb, qdisc *q)
{
	// The new packet counts in full: with limit 3000 and backlog 2000, a packet of 1000 bytes is
	// taken and one of 1001 is dropped.
	if (q->queue_counters.backlog + qdisc_pkt_len(skb) > q->limit)
		return fifo_drop_new(q, skb);
	fifo_append(q, skb);
	return NET_XMIT_SUCCESS;
}

int pfifo_head_drop_enqueue(skbuff *skb, qdisc *q)
{
	if (q->queue.qlen < q->limit) {
		fifo_append(q, fifo_compact(q, skb));
		return NET_XMIT_SUCCESS;
	}
	// One packet leaves for the one that comes, so the length stays at the limit. The backlog must
	// fall by the old packet's length before fifo_append adds the new one's.
	skbuff *head = __skb_dequeue(&q->queue);
	if (head) {
		q->queue_counters.backlog -= qdisc_pkt_len(head);
		kfree_skb(head);
	}
	q->queue_counters.drops++;
	fifo_append(q, skb);
	// The new packet is queued, but the sender is still told of congestion because an older one
	// was lost.
	return NET_XMIT_CN;
}

// The backlog is lowered by the same qdisc_pkt_len that fifo_backlog_add added. Sent bytes and
// packets are counted here, not at enqueue, so dropped packets stay out of them.
skbuff *fifo_dequeue_head(qdisc *q)
{
	skbuff *skb = __skb_dequeue(&q->queue);
	if (skb) {
		q->queue_counters.backlog -= qdisc_pkt_len(skb);
		qdisc_bstats_update(q, skb);
	}
	return skb;
}

skbuff *fifo_peek_head(qdisc *q) { return skb_peek(&q->queue); }

// Takes a packet already unlinked by the caller and returns the bytes given up, 0 when the queue
// was empty.
unsigned int fifo_drop_one(qdisc *q, skbuff *skb)
{
	if (!skb)
		return 0;
	unsigned int len = qdisc_pkt_len(skb);
	q->queue_counters.backlog -= len;
	kfree_skb(skb);
	return len;
}

unsigned int fifo_drop_tail(qdisc *q) { return fifo_drop_one(q, __skb_dequeue_tail(&q->queue)); }
unsigned int fifo_drop_head(qdisc *q) { return fifo_drop_one(q, __skb_dequeue(&q->queue)); }

void fifo_purge(qdisc *q)
{
	skbuff *skb;
	while ((skb = __skb_dequeue(&q->queue)))
		kfree_skb(skb);
	q->queue_counters.backlog = 0;
}

// The ops address tells the byte-limited fifo from the others, so fifo_setup can serve all three.
bool fifo_counts_bytes(const qdisc *q) { return q->ops == &bfifo_qdisc_ops; }

// Serves as both init and change. Without options the limit comes from the device's queue length;
// with them it is the bare u32 payload. A lowered limit removes nothing already queued; it only
// holds back later packets.
int fifo_setup(qdisc *q, netlink_attr_header *opt)
{
	const net_device *dev = qdisc_dev(q);
	bool bytes = fifo_counts_bytes(q);
	u32 limit;
	if (!opt) {
		// A queue length of 0 still yields room for one packet, or for one whole frame in bytes: a
		// length of 1000 and frames of 1514 bytes give bfifo 1514000.
		limit = dev->tx_queue_len ? dev->tx_queue_len : 1;
		if (bytes)
			limit *= fifo_mtu(dev);
	} else {
		if (nla_len(opt) < 4)
			return -EINVAL;
		limit = nla_get_u32(opt);
	}
	q->limit = limit;
	// Bypass lets a packet skip an empty queue, so it is allowed only if the limit would have
	// admitted that packet: one packet, or one full frame for bfifo.
	bool bypass = bytes ? limit >= fifo_mtu(dev) : limit >= 1;
	if (bypass)
		q->flags |= QDISC_CAN_BYPASS;
	else
		q->flags &= ~QDISC_CAN_BYPASS;
	return 0;
}

int fifo_put_options(qdisc *q, skbuff *skb)
{
	if (nla_put_u32(skb, TCA_OPTIONS, q->limit))
		return -1;
	return static_cast<int>(skb->len);
}

template <size_t N>
constexpr qdisc_ops fifo_ops(const char (&id)[N], int (*enqueue)(skbuff *, qdisc *), unsigned int (*drop)(qdisc *))
{
	qdisc_ops ops = qdisc_ops_named(id);
	ops.enqueue = enqueue;
	ops.dequeue = fifo_dequeue_head;
	ops.peek = fifo_peek_head;
	ops.drop = drop;
	ops.init = fifo_setup;
	ops.reset = fifo_purge;
	ops.change = fifo_setup;
	ops.dump = fifo_put_options;
	return ops;
}

// ---- blackhole ---------------------------------------------------------------------------------

int blackhole_enqueue(skbuff *skb, qdisc *q)
{
	// Success is reported although the packet is gone, so the sender sees no congestion; only the
	// drop counter shows the loss.
	kfree_skb(skb);
	q->queue_counters.drops++;
	return NET_XMIT_SUCCESS;
}

skbuff *blackhole_dequeue(qdisc *) { return nullptr; }

constexpr qdisc_ops blackhole_ops()
{
	qdisc_ops ops = qdisc_ops_named("blackhole");
	ops.enqueue = blackhole_enqueue;
	ops.dequeue = blackhole_dequeue;
	ops.peek = blackhole_dequeue;
	return ops;
}

}  // namespace

qdisc_ops pfifo_qdisc_ops = fifo_ops("pfifo", pfifo_enqueue_packet, fifo_drop_tail);
qdisc_ops bfifo_qdisc_ops = fifo_ops("bfifo", bfifo_enqueue_packet, fifo_drop_tail);
qdisc_ops pfifo_head_drop_qdisc_ops = fifo_ops("pfifo_head_drop", pfifo_head_drop_enqueue, fifo_drop_head);
qdisc_ops blackhole_qdisc_ops = blackhole_ops();

// Sends the limit through the discipline's own change operation by building the attribute a
// netlink request would carry. Other disciplines are left alone and give 0.
int fifo_set_limit(qdisc *q, unsigned int limit)
{
	// pfifo, bfifo and pfifo_head_drop: "fifo" from the second letter.
	if (strncmp(q->ops->id + 1, "fifo", 4))
		return 0;
	auto *nla = static_cast<netlink_attr_header *>(kmalloc(nla_attr_size(sizeof(u32)), GFP_KERNEL));
	if (!nla)
		return -ENOMEM;
	nla->nla_type = 36;  // the fifos read the payload whatever its type
	nla->nla_len = static_cast<u16>(nla_attr_size(sizeof(u32)));
	u32 value = limit;
	memcpy(nla_data(nla), &value, sizeof(value));
	int ret = q->ops->change(q, nla);
	kfree(nla);
	return ret;
}

// Creates a fifo as a child of parent, with minor number 1 under the parent's handle. Returns an
// ERR_PTR on failure, never null, and destroys the half-configured qdisc when the limit cannot be
// set.
qdisc *fifo_create_dflt(qdisc *parent, qdisc_ops *ops, unsigned int limit)
{
	qdisc *q = qdisc_create_dflt(parent->tx_queue, ops, TC_H_MAKE(parent->handle, 1));
	if (!q)
		return ERR_PTR<qdisc>(-ENOMEM);
	int err = fifo_set_limit(q, limit);
	if (err < 0) {
		qdisc_destroy(q);
		return ERR_PTR<qdisc>(err);
	}
	return q;
}

}  // namespace quarn
