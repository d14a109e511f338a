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
//   - a 64-byte frame into a packet socket's version-2 receive ring on
//     eth0, to the same tap that now runs after the socket's handler:
//     the receive figure and the ring's delivery (packet ring delivery);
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
#include "net/socket.h"
#include "skbuff.h"
#include "uaccess.h"
#include "timer.h"

using namespace quarn;
using namespace port_bench;

namespace {

namespace kf = korina_frames;

net_device *port;

// Until frame i of the script has landed: the engine counts the
// descriptor's byte count down.
void wait_landed(korina_state *lp, unsigned int i)
{
	sleep_until_ms(kf::bench_at(i));
	const volatile u32 *control = &lp->rd_ring[lp->rx_next_done].control;
	for (unsigned int t = 0; t < 10 && (*control & 0x3FFFF) == KORINA_RBSIZE; t++)
		msleep(1);
}

void receive_figures(korina_state *lp)
{
	// By size (64, 1514 on the wire): to the tap, and until the
	// interrupt has returned.
	unsigned long to_tap[2] = {~0UL, ~0UL}, served[2] = {~0UL, ~0UL};
	bool ok = true;
	disable_irq(lp->rx_irq);
	for (unsigned int i = 0; i < 2 * kf::kBenchFrames; i++) {
		wait_landed(lp, i);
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

// A packet socket's option from a value in the loading program's page.
int ring_option(socket *so, int name, const void *value, unsigned int len)
{
	user_ptr<void> page(static_cast<unsigned long>(user_page));
	if (copy_to_user(page, value, len))
		return -EFAULT;
	return so->call_ops->setsockopt(so, 263, name, user_ptr<const void>(static_cast<unsigned long>(user_page)), len);
}

void ring_figure(korina_state *lp)
{
	// The next frame waits in the port's ring while the socket is made.
	disable_irq(lp->rx_irq);
	socket *so = nullptr;
	int rc = sock_create_kern(AF_PACKET, SOCK_DGRAM, 0, &so);
	bench_check(rc == 0, "a packet socket", 0, rc);
	if (rc) {
		enable_irq(lp->rx_irq);
		return;
	}
	int version = 1;
	// 16 blocks of two 2048-byte frames: one frame for each round.
	const u32 req[4] = {4096, kf::kBenchFrames, 2048, 2 * kf::kBenchFrames};
	rc = ring_option(so, 10, &version, sizeof(version));
	if (!rc)
		rc = ring_option(so, 5, req, sizeof(req));
	bench_check(rc == 0, "a version-2 receive ring", 0, rc);
	struct {
		u16 family;
		be16 protocol;
		s32 ifindex;
		u8 rest[12];
	} sll = {AF_PACKET, ETH_P_ALL, port->ifindex, {}};
	// The socket's handler goes in before the tap, which so runs after it.
	if (!rc)
		rc = so->call_ops->bind(so, &sll, sizeof(sll));
	bench_check(rc == 0, "bound to eth0", 0, rc);
	unsigned long best = ~0UL;
	bool ok = rc == 0;
	for (unsigned int i = 2 * kf::kBenchFrames; ok && i < kf::kBenchRounds; i++) {
		wait_landed(lp, i);
		unsigned int before = tap.tapped;
		unsigned long start;
		serve_held(lp->rx_irq, &start);
		ok = take_checked(kf::bench_len(i)) && tap.tapped == before + 1;
		keep_best(&best, tap.tapped_at - start);
	}
	enable_irq(lp->rx_irq);
	bench_check(ok, "every frame reaches the ring and the tap", 1, 0);
	u32 stats[2] = {};
	int len = sizeof(stats);
	user_ptr<void> page(static_cast<unsigned long>(user_page));
	copy_to_user(page + 8, &len, sizeof(len));
	rc = so->call_ops->getsockopt(so, 263, 6, page, user_ptr<int>(static_cast<unsigned long>(user_page) + 8));
	copy_from_user(stats, user_ptr<const void>(static_cast<unsigned long>(user_page)), sizeof(stats));
	bench_check(rc == 0 && stats[0] == kf::kBenchFrames && stats[1] == 0, "each frame stored in the ring",
		    kf::kBenchFrames, stats[0]);
	sock_release(so);
	printk("packet ring delivery of a 64-byte frame: %lu instructions\n", best);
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
		ring_figure(lp);
		// A tap gets a copy of every frame sent: not for the transmit figure.
		tap_off();
		transmit_figure(lp);
		tap_on();
	});
}

}  // namespace

BENCH_MODULE("korina_bench", run);
