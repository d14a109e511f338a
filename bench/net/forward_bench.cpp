// IPv4 forwarding from the board's port to the first Rhine port, from a
// benchmark module in the shipped kernel: eth0 10.0.0.1/24, eth1
// 10.1.0.1/24 with a permanent neighbour 10.1.0.2, forwarding on; eth0's
// wire the script korina_frames script forward (batches of 60-byte UDP
// datagrams from 10.0.0.2 to 10.1.0.2, 64 bytes on the wire).
//
// A batch lands in eth0's ring while both ports' interrupts are held off
// (disable_irq); then eth0's is let in with the counter read just before:
// the handler, the NAPI poll, receive, both route lookups (the route and
// the reverse-path check), forwarding, output through the neighbour's
// cached header and eth1's qdisc to its descriptors, until the interrupt
// has returned; then every frame in eth1's transmit ring is checked (TTL
// 63, a valid header checksum, the neighbour's address, in order) and
// eth1's interrupt is let in, its poll reclaiming the batch. The figure
// is both counts over the batch's frames, best of the rounds after the
// first (which warms the route and the neighbour's header). No packet tap
// is on either port: a tap gets a copy of every frame.
#include "../common/bench_module.h"
#include "port_bench.h"

#include "../../drivers/net/korina_internal.h"
#include "../../drivers/net/via_rhine_internal.h"
#include "../../tests/boot/korina/korina_frames.h"
#include "err.h"
#include "irq.h"
#include "net/arp.h"
#include "net/csum.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "skbuff.h"
#include "string.h"

using namespace quarn;
using port_bench::keep_best;
using port_bench::serve_held;

namespace {

namespace kf = korina_frames;

constexpr be32 ip4(const kf::byte *a) { return a[0] | a[1] << 8 | a[2] << 16 | static_cast<u32>(a[3]) << 24; }

// Rounds that let eth1's queue limit grow to a batch.
constexpr unsigned int kWarmRounds = 6;

const u8 neighbour_mac[6] = {2, 0, 0, 0, 0, 0x33};

// The port open, with its address (the /24 of `peer`) and forwarding on.
net_device *port_up(const char *name, be32 peer)
{
	net_device *dev = dev_get_by_name(&init_net, name);
	bench_check(dev != nullptr, "the port is there", 1, 0);
	if (!dev)
		return nullptr;
	rtnl_lock();
	int rc = dev_open(dev);
	in_device *idev = rc ? nullptr : __in_dev_get_rtnl(dev);
	if (idev) {
		ipv4_ifaddr *ifa = ipv4_ifaddr_alloc();
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		ifa->ifa_dev = idev;
		in_dev_hold(idev);
		ifa->ifa_local = ifa->ifa_address = (peer & 0x00FFFFFFu) | 0x01000000u;
		ifa->ifa_broadcast = peer | 0xFF000000u;
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		ipv4_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		rc = ipv4_addr_insert(ifa);
		ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, 1);
	}
	rtnl_unlock();
	bench_check(rc == 0 && idev, "the port opens with its address", 0, rc);
	return dev;
}

void port_down(net_device *dev)
{
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	dev_put(dev);
}

// Until the batch from frame `first` of eth0's ring on has landed.
void wait_batch(korina_state *lp, unsigned int round, u64 opened)
{
	u64 until = opened + msecs_to_jiffies(kf::kAtForward + kf::kForwardGap * round + 1);
	while (get_jiffies_64() < until)
		msleep(1);
	unsigned int last = (lp->rx_next_done + kf::kForwardBatch - 1) & KORINA_RDS_MASK;
	const volatile u32 *control = &lp->rd_ring[last].control;
	for (unsigned int t = 0; t < 10 && (*control & 0x3FFFF) == KORINA_RBSIZE; t++)
		msleep(1);
}

// The frames eth1 holds to send, from its oldest on, each checked: TTL
// 63, a valid checksum, the neighbour's address and the next number of
// the script after *next (kept as the last one seen). Counts the frames
// seen and the wrong ones.
void check_sent(rhine_state *rp, unsigned int *next, unsigned int *seen, unsigned int *wrong)
{
	for (unsigned int i = rp->tx_dirty; i != rp->tx_cur; i++) {
		const skbuff *skb = rp->tx_buffers[i % RHINE_RING_SIZE];
		++*seen;
		if (!skb || skb->len < 34) {
			++*wrong;
			continue;
		}
		const u8 *f = skb->data;
		const auto *iph = reinterpret_cast<const ipv4_header *>(f + 14);
		unsigned int id = net_to_host16(iph->id);
		if (memcmp(f, neighbour_mac, 6) != 0 || iph->ttl != 63 || ip_fast_csum(iph, 5) != 0 || id < *next ||
		    iph->daddr != ip4(kf::kForwardTo))
			++*wrong;
		*next = id + 1;
	}
}

void run()
{
	net_device *in = port_up("eth0", ip4(kf::kForwardFrom));
	net_device *out = in ? port_up("eth1", ip4(kf::kForwardTo)) : nullptr;
	u64 opened = get_jiffies_64();
	if (!out) {
		if (in)
			port_down(in);
		return;
	}
	be32 to = ip4(kf::kForwardTo);
	neighbour *nb = neigh_create(&arp_tbl, &to, out);
	bench_check(!IS_ERR_OR_NULL(nb), "a permanent neighbour", 0, 0);
	if (!IS_ERR_OR_NULL(nb)) {
		neigh_update(nb, neighbour_mac, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN);
		neigh_drop_ref(nb);
	}
	korina_state *lp = static_cast<korina_state *>(netdev_priv(in));
	rhine_state *rp = rhine_of(out);
	unsigned long best = ~0UL;
	disable_irq(lp->rx_irq);
	disable_irq(rp->irq);
	// Until eth1's queue limit has grown to a batch (the first rounds), a
	// frame may leave and be reclaimed while the module sleeps, unseen.
	unsigned int next = 0, seen = 0, wrong = 0, full = 0;
	u64 sent_before = rp->tx_packets;
	for (unsigned int round = 0; round < kf::kForwardRounds; round++) {
		wait_batch(lp, round, opened);
		unsigned long start;
		unsigned long n = serve_held(lp->rx_irq, &start);
		unsigned int first_seen = seen;
		unsigned int end = (round + 1) * kf::kForwardBatch;
		for (unsigned int t = 0; t < 32 && rp->tx_packets - sent_before < end; t++) {
			check_sent(rp, &next, &seen, &wrong);
			// The ring's frames take 0.11 ms to leave at 100 Mb/s.
			msleep(1);
			n += serve_held(rp->irq, &start);
			// The whole batch forwarded before eth1 was served, and
			// reclaimed by that one interrupt.
			if (t == 0 && round >= kWarmRounds && seen - first_seen == kf::kForwardBatch &&
			    rp->tx_dirty == rp->tx_cur) {
				keep_best(&best, n);
				full++;
			}
		}
	}
	bench_check(wrong == 0, "each frame leaves eth1 with TTL 63, a valid checksum, in order", 0, wrong);
	bench_check(rp->tx_packets - sent_before == kf::kForwardRounds * kf::kForwardBatch, "every frame is forwarded",
		    kf::kForwardRounds * kf::kForwardBatch, static_cast<long>(rp->tx_packets - sent_before));
	bench_check(full == kf::kForwardRounds - kWarmRounds, "once warm, each batch leaves in one",
		    kf::kForwardRounds - kWarmRounds, full);
	bench_check(seen >= (kf::kForwardRounds - kWarmRounds) * kf::kForwardBatch, "the warm rounds' frames are seen",
		    (kf::kForwardRounds - kWarmRounds) * kf::kForwardBatch, seen);
	enable_irq(rp->irq);
	enable_irq(lp->rx_irq);
	printk("ipv4 forwarding of 64-byte frames: %lu instructions per packet\n", best / kf::kForwardBatch);
	port_down(out);
	port_down(in);
}

}  // namespace

BENCH_MODULE("forward_bench", run);
