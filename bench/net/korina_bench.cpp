// The board's Ethernet port, eth0, from a benchmark module in the shipped
// kernel, its wire a script (korina_frames script bench) that starts when
// the port opens:
//
//   - a received frame, from the receive interrupt to a packet tap: the
//     handler, the NAPI poll with its replacement buffer, eth_type_trans
//     and netif_receive_skb up to the tap, which takes the frame (checked
//     and freed after the count); and until the interrupt has returned
//     (the poll's re-armed descriptor and completion, the softirq's and
//     the interrupt's exit). The interrupt is held off (disable_irq) while
//     the frame lands in the ring, then let in with the counter read just
//     before: 64 bytes on the wire and 1514;
//   - a 1514-byte frame sent: dev_queue_xmit through eth0's fq_codel (an
//     empty one passes the frame straight on) to the driver's descriptor,
//     then the transmit interrupt that reclaims it once the frame is out
//     (held off the same way), with the buffer freed in its softirq; no
//     tap is on the port meanwhile.
//
// Each figure is the best of its rounds (a timer tick may land in one).
#include "../common/bench_module.h"
#include "port_bench.h"

#include "../../drivers/net/korina_internal.h"
#include "../../tests/boot/korina/korina_frames.h"
#include "irq.h"
#include "jiffies.h"
#include "net/etherdevice.h"
#include "skbuff.h"
#include "timer.h"

using namespace quarn;
using namespace port_bench;

namespace {

namespace kf = korina_frames;

net_device *port;

void receive_figures(korina_state *lp)
{
	// By size (64, 1514 on the wire): to the tap, and until the
	// interrupt has returned.
	unsigned long to_tap[2] = {~0UL, ~0UL}, served[2] = {~0UL, ~0UL};
	bool ok = true;
	disable_irq(lp->rx_irq);
	for (unsigned int i = 0; i < 2 * kf::kBenchFrames; i++) {
		// Until the frame has landed: the engine counts the
		// descriptor's byte count down.
		sleep_until_ms(kf::kAtBench + kf::kBenchGap * i);
		const volatile u32 *control = &lp->rd_ring[lp->rx_next_done].control;
		for (unsigned int t = 0; t < 10 && (*control & 0x3FFFF) == KORINA_RBSIZE; t++)
			msleep(1);
		unsigned int before = tap.tapped;
		unsigned long start;
		unsigned long n = serve_held(lp->rx_irq, &start);
		unsigned int len = kf::bench_len(i);
		ok = take_checked(len) && ok && tap.tapped == before + 1;
		keep_best(&to_tap[len != 60], tap.tapped_at - start);
		keep_best(&served[len != 60], n);
	}
	enable_irq(lp->rx_irq);
	bench_check(ok, "every frame reaches the tap whole, one per interrupt", 2 * kf::kBenchFrames, tap.tapped);
	bench_check(port->stats.rx_bytes == kf::kBenchFrames * (64 + 1518), "rx_bytes", kf::kBenchFrames * (64 + 1518),
		    port->stats.rx_bytes);
	printk("korina receive of a 64-byte frame: %lu instructions\n", to_tap[0]);
	printk("korina receive of a 1514-byte frame: %lu instructions\n", to_tap[1]);
	printk("korina receive of a 64-byte frame until the interrupt returns: %lu instructions\n", served[0]);
	printk("korina receive of a 1514-byte frame until the interrupt returns: %lu instructions\n", served[1]);
}

void transmit_figure(korina_state *lp)
{
	constexpr unsigned int rounds = 16;
	unsigned long best = ~0UL;
	u32 sent = port->stats.tx_packets;
	disable_irq(lp->tx_irq);
	for (unsigned int i = 0; i < rounds; i++) {
		skbuff *skb = alloc_skb(1514, GFP_KERNEL);
		if (!skb)
			break;
		kf::fill(skb_put(skb, 1514), 1514, kf::kPeer, port->address, kf::kSeries, static_cast<u8>(i));
		skb->dev = port;
		skb->protocol = eth_type(static_cast<u16>(kf::kType));
		unsigned long start = quarn_icount();
		dev_queue_xmit(skb);
		unsigned long n = quarn_icount() - start;
		// 1514 bytes take 0.12 ms at 100 Mb/s.
		msleep(1);
		keep_best(&best, n + serve_held(lp->tx_irq, &start));
	}
	enable_irq(lp->tx_irq);
	bench_check(port->stats.tx_packets == sent + rounds && lp->tx_count == 0, "every frame is sent and reclaimed",
		    rounds, port->stats.tx_packets - sent);
	printk("korina transmit of a 1514-byte frame: %lu instructions\n", best);
}

void run()
{
	with_port_open("eth0", [](net_device *dev) {
		port = dev;
		korina_state *lp = static_cast<korina_state *>(netdev_priv(dev));
		receive_figures(lp);
		// A tap gets a copy of every frame sent: not for the transmit figure.
		tap_off();
		transmit_figure(lp);
		tap_on();
	});
}

}  // namespace

BENCH_MODULE("korina_bench", run);
