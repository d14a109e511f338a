// The first VIA Rhine port, eth1, from a benchmark module in the shipped
// kernel, its wire the Korina benchmark's script (korina_frames script
// bench, the port's station address preset to the board's, so that the
// frames are its own) that starts when the port opens:
//
//   - a received 1514-byte frame, from the interrupt to a packet tap: the
//     handler, the NAPI poll with its copy into a right-sized buffer and
//     the descriptor given back, eth_type_trans and netif_receive_skb up
//     to the tap, which takes the frame (checked and freed after the
//     count). The interrupt line is held off (disable_irq) while the frame
//     lands in the ring, then let in with the counter read just before;
//   - a 1514-byte frame sent: dev_queue_xmit through eth1's fq_codel (an
//     empty one passes the frame straight on) to the driver's descriptor,
//     then the interrupt whose poll reclaims it once the frame is out
//     (held off the same way); no tap is on the port meanwhile.
//
// Each figure is the best of its rounds (a timer tick may land in one).
#include "../common/bench_module.h"
#include "port_bench.h"

#include "../../drivers/net/via_rhine_internal.h"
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

void receive_figure(rhine_state *rp)
{
	unsigned long to_tap = ~0UL;
	bool ok = true;
	unsigned int counted = 0;
	disable_irq(rp->irq);
	for (unsigned int i = 0; i < 2 * kf::kBenchFrames; i++) {
		// Until the frame has landed: the chip gives the descriptor back.
		sleep_until_ms(kf::kAtBench + kf::kBenchGap * i);
		const volatile u32 *status = &rp->rx_ring[rp->rx_cur % RHINE_RING_SIZE].status;
		for (unsigned int t = 0; t < 10 && (*status & RHINE_DESC_OWNED); t++)
			msleep(1);
		unsigned int before = tap.tapped;
		unsigned long start;
		serve_held(rp->irq, &start);
		unsigned int len = kf::bench_len(i);
		ok = take_checked(len) && ok && tap.tapped == before + 1;
		if (len == 1514) {
			keep_best(&to_tap, tap.tapped_at - start);
			counted++;
		}
	}
	enable_irq(rp->irq);
	bench_check(ok, "every frame reaches the tap whole, one per interrupt", 2 * kf::kBenchFrames,
		    tap.tapped);
	bench_check(rp->rx_bytes == kf::kBenchFrames * (60 + 1514), "rx_bytes", kf::kBenchFrames * (60 + 1514),
		    static_cast<long>(rp->rx_bytes));
	printk("rhine receive of a 1514-byte frame: %lu instructions\n", to_tap);
}

void transmit_figure(net_device *port, rhine_state *rp)
{
	constexpr unsigned int rounds = 16;
	unsigned long best = ~0UL;
	u64 sent = rp->tx_packets;
	disable_irq(rp->irq);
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
		keep_best(&best, n + serve_held(rp->irq, &start));
	}
	enable_irq(rp->irq);
	bench_check(rp->tx_packets == sent + rounds && rp->tx_cur == rp->tx_dirty, "every frame is sent and reclaimed",
		    rounds, static_cast<long>(rp->tx_packets - sent));
	printk("rhine transmit of a 1514-byte frame: %lu instructions\n", best);
}

void run()
{
	with_port_open("eth1", [](net_device *dev) {
		rhine_state *rp = rhine_of(dev);
		receive_figure(rp);
		// A tap gets a copy of every frame sent: not for the transmit figure.
		tap_off();
		transmit_figure(dev, rp);
		tap_on();
	});
}

}  // namespace

BENCH_MODULE("rhine_bench", run);
