// The device data path on the emulated board, with the boot word
// "net_selftest": the loopback device the start-up registered; frames
// queued from interrupt context reach their handler in the NET_RX softirq
// at interrupt exit; NAPI contexts scheduled from an interrupt are polled
// there; a run that uses its budget reschedules and the softirq thread
// finishes the work; buffers freed with interrupts off are freed by
// NET_TX; transmissions of a registered test device pass its fq_codel and
// reach the driver and the taps; frames sent over lo come back. Runs as a
// late initcall, prints the summary and restarts.
#include "../common/selftest_check.h"
#include "init.h"
#include "interrupt.h"
#include "irqflags.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net_namespace.h"
#include "printk.h"
#include "setup.h"
#include "string.h"
#include "timer.h"

namespace {

using namespace quarn;
using selftest::check;
using selftest::check_eq;

int transmitted;

int test_transmit_frame(skbuff *skb, net_device *)
{
	transmitted++;
	dev_consume_skb_any(skb);
	return NETDEV_TX_OK;
}

const netdev_driver_ops test_ops = {.transmit_frame = test_transmit_frame};

net_device *test_dev;

int received, tapped;

int count_receive(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	received++;
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

int count_tap(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	tapped++;
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

packet_type_handler ip_handler = {ETH_P_IP, nullptr, count_receive, nullptr, nullptr, {}};
packet_type_handler tap_handler = {ETH_P_ALL, nullptr, count_tap, nullptr, nullptr, {}};

skbuff *frame()
{
	skbuff *skb = netdev_alloc_skb(test_dev, 64);
	u8 *p = skb_put(skb, 64);
	memset(p, 0, 64);
	memcpy(p, test_dev->address, 6);
	p[12] = 0x08;
	skb->protocol = eth_type_trans(skb, test_dev);
	return skb;
}

void setup_device()
{
	test_dev = alloc_etherdev(0);
	test_dev->driver_ops = &test_ops;
	const u8 addr[6] = {2, 0, 0, 0, 0, 1};
	memcpy(test_dev->address, addr, 6);
	strlcpy(test_dev->name, "test%d", IFNAMSIZ);
	check_eq(0, register_netdev(test_dev), "the test device registers");
	check(!strcmp(test_dev->name, "test0"), "named from its pattern", 0, 1);
	check_eq(3, test_dev->ifindex, "after lo and the board's eth0");
	rtnl_lock();
	check_eq(0, dev_open(test_dev), "and opens");
	rtnl_unlock();
	qdisc *q = netdev_get_tx_queue(test_dev, 0)->qdisc;
	check(!strcmp(q->ops->id, "fq_codel"), "with fq_codel on its queue", 0, 1);
}

void test_loopback_device()
{
	net_device *lo = init_net.loopback_dev;
	check(lo && !strcmp(lo->name, "lo"), "the start-up registered lo", 1, 0);
	if (!lo)
		return;
	check_eq(1, lo->ifindex, "lo is index 1");
	check_eq(772, lo->type, "of the loopback type");
	check_eq(65536, lo->mtu, "with a 64 KiB MTU");
	check_eq(IFF_LOOPBACK, lo->flags, "IFF_LOOPBACK, down");
	check_eq(0, lo->tx_queue_len, "and no queue length");
	rtnl_lock();
	check_eq(0, dev_open(lo), "lo comes up");
	rtnl_unlock();
	check(netdev_get_tx_queue(lo, 0)->qdisc == &noqueue_qdisc, "without a queue", 1, 0);
	received = 0;
	for (int i = 0; i < 3; i++) {
		skbuff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 64);
		memset(skb_put(skb, 60), 0, 60);
		skb->data[12] = 0x08;
		skb->dev = lo;
		check_eq(0, dev_queue_xmit(skb), "a frame to lo");
	}
	check_eq(3, received, "comes back through NET_RX");
	rtnl_link_stats64 stats;
	dev_get_stats(lo, &stats);
	check_eq(3, stats.rx_packets, "counted");
	check_eq(stats.rx_packets, stats.tx_packets, "the same both ways");
}

// As a driver's interrupt handler runs: softirqs at its exit.
template <typename F>
void in_interrupt_handler(F body)
{
	arch_local_irq_disable();
	irq_enter_hardirq_context();
	body();
	irq_exit_hardirq_context();
	arch_local_irq_enable();
}

void test_backlog()
{
	received = 0;
	in_interrupt_handler([] {
		for (int i = 0; i < 5; i++)
			netif_rx(frame());
		check_eq(0, received, "nothing is delivered inside the handler");
	});
	check_eq(5, received, "the backlog drains at interrupt exit");
	check_eq(0, softnet.backlog_queue.qlen, "and is empty");
	received = 0;
	netif_rx_ni(frame());
	check_eq(1, received, "netif_rx_ni runs the softirq itself");
}

struct test_napi {
	napi_context napi;
	int frames;	 // still to deliver
	int polls;
	bool full;	 // use the whole weight every poll (twice)
};

int test_poll(napi_context *napi, int budget)
{
	test_napi *t = container_of(napi, &test_napi::napi);
	t->polls++;
	if (t->full && t->polls <= 2)
		return budget;
	int work = 0;
	while (t->frames && work < budget) {
		napi_gro_receive(napi, frame());
		t->frames--;
		work++;
	}
	if (work < budget)
		napi_complete_done(napi, work);
	return work;
}

void test_napi_poll()
{
	static test_napi t;
	t.frames = 70;
	netif_napi_add(test_dev, &t.napi, test_poll, 64);
	napi_enable(&t.napi);
	received = 0;
	in_interrupt_handler([] { napi_schedule(&t.napi); });
	// 64 in the first poll, the rest when the context is polled again.
	for (int i = 0; i < 50 && received < 70; i++)
		msleep(4);
	check_eq(70, received, "the context is polled until it completes");
	check(t.polls >= 2, "a full poll keeps the context on the list", 2, t.polls);
	check(!test_bit(napi_state_scheduled, &t.napi.napi_state), "completed", 0, 1);
	napi_disable(&t.napi);
	netif_napi_del(&t.napi);
}

void test_budget()
{
	static test_napi ctx[6];
	u32 squeezed = softnet.budget_squeeze_count;
	for (test_napi &t : ctx) {
		t = {};
		t.full = true;
		netif_napi_add(test_dev, &t.napi, test_poll, 60);
		napi_enable(&t.napi);
	}
	in_interrupt_handler([] {
		for (test_napi &t : ctx)
			napi_schedule(&t.napi);
	});
	for (int i = 0; i < 50; i++) {
		bool done = true;
		for (test_napi &t : ctx)
			done = done && t.polls >= 3;
		if (done)
			break;
		msleep(4);
	}
	check(softnet.budget_squeeze_count > squeezed, "a run that used 300 packets counted a squeeze", 1,
	      static_cast<long>(softnet.budget_squeeze_count - squeezed));
	for (test_napi &t : ctx) {
		check_eq(3, t.polls, "every context was polled to completion");
		netif_napi_del(&t.napi);
	}
}

void test_completion_list()
{
	static int freed;
	freed = 0;
	skbuff *skb = alloc_skb(10, GFP_KERNEL);
	skb->destructor = [](skbuff *) { freed++; };
	unsigned long flags = arch_local_irq_save();
	dev_kfree_skb_any(skb);
	arch_local_irq_restore(flags);
	check_eq(0, freed, "with interrupts off the buffer waits");
	local_bh_disable();
	local_bh_enable();
	check_eq(1, freed, "NET_TX frees it");
}

void test_transmit()
{
	dev_add_pack(&tap_handler);
	transmitted = tapped = 0;
	for (int i = 0; i < 3; i++) {
		skbuff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 64);
		memset(skb_put(skb, 60), 0, 60);
		skb->dev = test_dev;
		skb->protocol = ETH_P_IP;
		skb_reset_network_header(skb);
		check_eq(0, dev_queue_xmit(skb), "a direct transmission");
	}
	check_eq(3, transmitted, "the driver got them");
	check_eq(3, tapped, "and the tap a copy each");
	dev_remove_pack(&tap_handler);
}

int net_selftest()
{
	if (!strstr(boot_cmdline_text, "net_selftest"))
		return 0;
	check(!netdev_boot_phase, "the device core started at boot", 1, 0);
	dev_add_pack(&ip_handler);
	test_loopback_device();
	setup_device();
	test_backlog();
	test_napi_poll();
	test_budget();
	test_completion_list();
	test_transmit();
	selftest::finish();
}
late_initcall(net_selftest);

}  // namespace
