// The queueing-discipline record as the device transmit path reaches it:
// the enqueue entry, the flags, the state bits, the packet queue, the
// basic counters and the run mark. The scheduler core owns the operations.
#pragma once

#include "list.h"
#include "rcupdate.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct qdisc_ops;
struct qdisc_size_table;
struct netdev_tx_queue;

constexpr u32 QDISC_BUILTIN = 0x1;
constexpr u32 QDISC_INGRESS = 0x2;
constexpr u32 QDISC_CAN_BYPASS = 0x4;
constexpr u32 QDISC_MQ_ROOT = 0x8;
constexpr u32 QDISC_ONE_TXQUEUE = 0x10;
constexpr u32 QDISC_PERCPU_STATS = 0x20;
constexpr u32 QDISC_NO_PARENT = 0x40;

// state bits.
constexpr unsigned int QDISC_STATE_SCHED = 0;
constexpr unsigned int QDISC_STATE_DEACTIVATED = 1;
constexpr unsigned int QDISC_STATE_THROTTLED = 2;

struct qdisc_basic_counters {
	u64 bytes;
	u32 packets;
};
struct qdisc_queue_counters {
	u32 qlen, backlog, drops, requeues, overlimits;
};

struct qdisc {
	int (*enqueue)(skbuff *skb, qdisc *q);
	skbuff *(*dequeue)(qdisc *q);
	u32 flags;
	u32 limit;
	const qdisc_ops *ops;
	qdisc_size_table *size_table;
	list_link list;
	u32 handle;
	u32 parent;
	netdev_tx_queue *tx_queue;
	u64 rate_estimate[2];
	void *cpu_basic_counters;
	void *cpu_queue_counters;
	qdisc *run_list_next;
	skbuff *requeue;
	unsigned long state;
	skbuff_queue_head queue;
	qdisc_basic_counters basic_counters;
	unsigned long running;
	qdisc_queue_counters queue_counters;
	rcu_head deferred_free;
	int align_offset;
	atomic_t refcount;
};

inline bool qdisc_is_running(const qdisc *q) { return q->running & 1; }
inline bool qdisc_run_begin(qdisc *q)
{
	if (qdisc_is_running(q))
		return false;
	q->running |= 1;
	return true;
}
inline void qdisc_run_end(qdisc *q) { q->running &= ~1UL; }
inline u32 qdisc_qlen(const qdisc *q) { return q->queue.qlen; }

// The packet length the discipline accounts (after the size table), kept
// in the buffer's control block while it is queued.
struct qdisc_skb_cb {
	u32 pkt_len;
};
inline qdisc_skb_cb *qdisc_skb_cb_of(skbuff *skb) { return reinterpret_cast<qdisc_skb_cb *>(skb->control_block); }
// Applies the qdisc's size table to the packet length.
void qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab);

// The run loop: moves packets from the qdisc to the driver while the
// queue is open and the budget lasts. Entered with the run mark held.
void qdisc_run_loop(qdisc *q);
// One buffer (or chain) handed straight to the driver with the queue's
// transmit lock: nonzero when more may be sent.
int qdisc_xmit_direct(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, bool validate);
// Resets the qdiscs of the queues from index i up.
void qdisc_reset_all_tx_gt(net_device *dev, unsigned int i);

}  // namespace quarn
