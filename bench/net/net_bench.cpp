// The socket-buffer and device-path figures, from a benchmark module in
// the shipped kernel: a 1500-byte receive buffer allocated and freed as a
// driver does it (a piece of the device page run), a clone made and freed
// (of a fast-clone head, and from the head cache), a 64-byte frame given
// to netif_rx with its NET_RX softirq run until a packet tap has consumed
// it, one packet through fq_codel (enqueue and dequeue), and a 64-byte
// frame sent over lo until a tap has consumed it on its way back in. The
// device is one of the module's own, put into the registry for the run
// and taken out again; lo is the one the start-up registered.
#include "../common/bench_module.h"

#include "interrupt.h"
#include "irqflags.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net_namespace.h"
#include "string.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 64;

int tapped;

int tap_receive(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	tapped++;
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

int drop_transmit(skbuff *skb, net_device *)
{
	dev_consume_skb_any(skb);
	return NETDEV_TX_OK;
}

const netdev_driver_ops bench_ops = {.transmit_frame = drop_transmit};
packet_type_handler tap = {ETH_P_ALL, nullptr, tap_receive, nullptr, nullptr, {}};

net_device *bench_device()
{
	net_device *dev = alloc_etherdev(0);
	if (!dev)
		return nullptr;
	dev->driver_ops = &bench_ops;
	const u8 addr[6] = {2, 0, 0, 0, 0xbe, 1};
	memcpy(dev->address, addr, 6);
	memcpy(dev->name, "bench0", 7);
	rtnl_lock();
	dev->ifindex = dev_new_index(&init_net);
	list_netdevice(dev);
	rtnl_unlock();
	dev->reg_state = reg_state_registered;
	dev->flags |= IFF_UP;
	set_bit(dev_state_running, &dev->link_state);
	set_bit(dev_state_present, &dev->link_state);
	return dev;
}

void remove_device(net_device *dev)
{
	rtnl_lock();
	unlist_netdevice(dev);
	rtnl_unlock();
	dev->reg_state = reg_state_uninitialized;
	free_netdev(dev);
}

// The smallest per-round count of ROUNDS rounds: a timer tick that lands
// in one round does not count.
template <typename Body>
unsigned long best_round(Body body)
{
	unsigned long best = ~0UL;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		unsigned long n = body();
		if (n < best)
			best = n;
	}
	return best;
}

// A 64-byte IPv4/TCP frame (its headers are what fq_codel hashes).
skbuff *tcp_frame(net_device *dev, const u8 *dest)
{
	skbuff *skb = netdev_alloc_skb(dev, 64);
	u8 *p = skb_put(skb, 64);
	memset(p, 0, 64);
	memcpy(p, dest, 6);
	p[12] = 0x08;
	p[14] = 0x45;
	p[23] = 6;
	p[26] = 10, p[29] = 1, p[30] = 10, p[33] = 2;
	p[35] = 0xe8, p[34] = 0x03, p[37] = 80;
	p[46] = 5 << 4;
	skb->dev = dev;
	skb->protocol = ETH_P_IP;
	skb->link_offset = static_cast<u16>(skb->data - skb->head);
	skb->network_offset = static_cast<u16>(skb->link_offset + 14);
	return skb;
}

void qdisc_figure(net_device *dev)
{
	qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &fq_codel_qdisc_ops, TC_H_ROOT);
	bench_check(q != nullptr, "an fq_codel for the device", 1, 0);
	if (!q)
		return;
	skbuff *skb = tcp_frame(dev, dev->address);
	qdisc_skb_cb_of(skb)->pkt_len = skb->len;
	bool ok = true;
	unsigned long n = best_round([q, skb, &ok] {
		local_bh_disable();
		unsigned long start = quarn_icount();
		q->enqueue(skb, q);
		skbuff *out = q->dequeue(q);
		unsigned long count = quarn_icount() - start;
		local_bh_enable();
		ok = ok && out == skb;
		return count;
	});
	bench_check(ok, "the packet comes back out", 1, 0);
	kfree_skb(skb);
	qdisc_destroy(q);
	printk("fq_codel enqueue and dequeue of one packet: %lu instructions\n", n);
}

void loopback_figure()
{
	net_device *lo = init_net.loopback_dev;
	bench_check(lo != nullptr, "lo is there", 1, 0);
	if (!lo)
		return;
	bool was_up = lo->flags & IFF_UP;
	rtnl_lock();
	dev_open(lo);
	rtnl_unlock();
	dev_add_pack(&tap);
	tapped = 0;
	const u8 own[6] = {};
	unsigned long n = best_round([lo, &own] {
		skbuff *skb = tcp_frame(lo, own);
		// Only the taps take it, whatever protocols are registered.
		skb->data[12] = 0x88, skb->data[13] = 0xb5;
		skb->protocol = eth_type(0x88b5);
		unsigned long start = quarn_icount();
		// The softirq runs when the transmit path turns bottom halves on.
		dev_queue_xmit(skb);
		return quarn_icount() - start;
	});
	dev_remove_pack(&tap);
	// A tap sees the frame going out and coming back.
	bench_check(tapped == static_cast<int>(2 * ROUNDS), "the tap got every frame both ways", 2 * ROUNDS, tapped);
	if (!was_up) {
		rtnl_lock();
		dev_close(lo);
		rtnl_unlock();
	}
	printk("lo 64-byte frame from transmit to a receive tap: %lu instructions\n", n);
}

void run()
{
	// The device core starts with the boot once its start-up is there.
	if (netdev_boot_phase)
		bench_check(netdev_core_init() == 0, "the device core starts", 0, 1);
	net_device *dev = bench_device();
	bench_check(dev != nullptr, "the device", 1, 0);
	if (!dev)
		return;

	bool ok = true;
	unsigned long alloc = best_round([dev, &ok] {
		unsigned long start = quarn_icount();
		skbuff *skb = netdev_alloc_skb(dev, 1500);
		ok = ok && skb && skb->head_in_page;
		kfree_skb(skb);
		return quarn_icount() - start;
	});
	bench_check(ok, "every buffer is a piece of the page run", 1, 0);
	printk("skb alloc and free of a 1500-byte device buffer: %lu instructions\n", alloc);

	// The clone a transmit path keeps for retransmission: the fast-clone
	// pair's companion, no allocation. Then a clone from the head cache,
	// as a tap's copy is made.
	const bool kinds[] = {true, false};
	for (bool pair : kinds) {
		skbuff *orig = pair ? alloc_skb_fclone(1500, GFP_KERNEL) : netdev_alloc_skb(dev, 1500);
		skb_put(orig, 1500);
		unsigned long clone = best_round([orig, &ok] {
			unsigned long start = quarn_icount();
			skbuff *c = skb_clone(orig, GFP_ATOMIC);
			ok = ok && c;
			kfree_skb(c);
			return quarn_icount() - start;
		});
		kfree_skb(orig);
		if (pair)
			printk("skb clone and free: %lu instructions\n", clone);
		else
			printk("skb clone from the head cache and free: %lu instructions\n", clone);
	}
	bench_check(ok, "every clone is made", 1, 0);

	dev_add_pack(&tap);
	tapped = 0;
	unsigned long rx = best_round([dev] {
		skbuff *skb = netdev_alloc_skb(dev, 64);
		u8 *p = skb_put(skb, 64);
		memset(p, 0, 64);
		memcpy(p, dev->address, 6);
		p[12] = 0x88, p[13] = 0xb5;  // a local experimental type: no protocol but the tap takes it
		skb->protocol = eth_type_trans(skb, dev);
		unsigned long start = quarn_icount();
		// As an interrupt handler hands it over: the softirq runs when
		// bottom halves come back on.
		local_bh_disable();
		netif_rx(skb);
		local_bh_enable();
		return quarn_icount() - start;
	});
	bench_check(tapped == static_cast<int>(ROUNDS), "the tap got every frame", ROUNDS, tapped);
	dev_remove_pack(&tap);
	printk("netif_rx of a 64-byte frame to a tap: %lu instructions\n", rx);

	qdisc_figure(dev);
	loopback_figure();
	remove_device(dev);
}

}  // namespace

BENCH_MODULE("net_bench", run);
