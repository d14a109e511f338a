// The Korina port on the emulated board, with the boot word
// "korina_selftest=CASE": a late initcall opens eth0, watches it with an
// in-kernel packet tap, drives it and checks what the driver, the device
// core and the registers show, then prints the summary and restarts. What
// the board sends is judged from the emulator's capture (korina_frames).
//
//   receive    the scripted frames one by one (length, counts, two
//              descriptors, a bad check sequence, a burst past the ring),
//              the multicast filter, the link going and coming, the
//              registers open leaves, the transmit series and the full ring
//   underflow  an underflow of the 5th frame restarts the controller
//   stall      a transmit channel stalled at the 3rd frame: the watchdog
//              restarts it and traffic resumes
//   echo       every frame back to its sender (faulted wires, one capture)
//   fuzz       the fuzz source's frames until its closing one
//   udp_a, udp_b  two boards over a udp wire: pings and their answers
//   tap        pings to a host program over a tap, and its answers
//
// Every case counts the socket-buffer heads alive before it opens the port
// and after it closes it (the slab calls are wrapped): a leak fails.
#include "../../../drivers/net/korina_internal.h"
#include "../common/capture_console.h"
#include "../common/skb_heads.h"
#include "../common/selftest_check.h"
#include "init.h"
#include "io.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "korina_frames.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "printk.h"
#include "rb532.h"
#include "setup.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"
#include "timer.h"

namespace {

using namespace quarn;
namespace kf = korina_frames;
using selftest::check;
using selftest::expect;

// ---- The tap: what arrived, by kind and index ---------------------------------------------------

struct seen_frame {
	u8 kind, index;
	u16 len;
	bool good_pattern;
};
constexpr int kMaxSeen = 512;
seen_frame seen[kMaxSeen];
int nseen;
bool fuzz_end_seen;
unsigned int fuzz_sent;  // what the closing frame says came before it
net_device *port;
void (*on_frame)(const u8 *frame, unsigned int len);

int tap_receive(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	const u8 *f = skb_mac_header(skb);
	unsigned int len = static_cast<unsigned int>(skb->data - f) + skb->len;
	// What the board sends passes the taps too.
	if (len >= 16 && !kf::same(f + 6, port->address, 6)) {
		if (kf::fuzz_end(f, len, &fuzz_sent))
			fuzz_end_seen = true;
		if (f[12] == (kf::kType >> 8) && f[13] == (kf::kType & 0xFF) && nseen < kMaxSeen) {
			u8 expected[1600];
			bool good = false;
			if (len <= sizeof(expected)) {
				kf::fill(expected, len, f, f + 6, f[14], f[15]);
				good = kf::same(expected + 12, f + 12, len - 12);
			}
			seen[nseen++] = {f[14], f[15], static_cast<u16>(len), good};
			if (on_frame)
				on_frame(f, len);
		}
	}
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

packet_type_handler tap = {ETH_P_ALL, nullptr, tap_receive, nullptr, nullptr, {}};

int count_seen(u8 kind)
{
	int n = 0;
	for (int i = 0; i < nseen; i++)
		n += seen[i].kind == kind;
	return n;
}

// ---- Helpers ----------------------------------------------------------------------------------------

unsigned long j0;  // when the port was opened: the script's start

void sleep_until_ms(unsigned int ms)
{
	unsigned long until = j0 + msecs_to_jiffies(ms);
	while (time_before(jiffies, until))
		msleep(4);
}

template <typename C>
bool wait_until(C cond, unsigned int ms_from_now)
{
	unsigned long until = jiffies + msecs_to_jiffies(ms_from_now);
	while (!cond()) {
		if (time_after(jiffies, until))
			return false;
		msleep(4);
	}
	return true;
}

korina_state *lp_of(net_device *dev) { return static_cast<korina_state *>(netdev_priv(dev)); }
u32 eth_reg(net_device *dev, u32 reg) { return ioread32(io_reg(lp_of(dev)->eth_regs, reg)); }
u32 rx_dma_status(net_device *dev) { return ioread32(io_reg(lp_of(dev)->rx_dma_regs, 0x04)); }

skbuff *make_frame(unsigned int len, const u8 *dest, u8 kind, u8 index)
{
	skbuff *skb = alloc_skb(len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	kf::fill(skb_put(skb, len), len, dest, port->address, kind, index);
	skb->dev = port;
	skb->protocol = eth_type(static_cast<u16>(kf::kType));
	return skb;
}

void send(unsigned int len, const u8 *dest, u8 kind, u8 index)
{
	if (skbuff *skb = make_frame(len, dest, kind, index))
		dev_queue_xmit(skb);
}

long heads_before;

void open_port()
{
	port = dev_get_by_name(&init_net, "eth0");
	check(port != nullptr, "eth0 exists", 1, 0);
	if (!port)
		selftest::finish();
	expect(port->ifindex, 2, "eth0 is ifindex 2, after lo");
	check(captured_has("eth0: korina-0.10 04Mar2008\n"), "the driver's banner", 1, 0);
	heads_before = skb_heads_alive();
	tap.dev = port;
	dev_add_pack(&tap);
	rtnl_lock();
	int rc = dev_open(port);
	rtnl_unlock();
	j0 = jiffies;
	expect(rc, 0, "eth0 opens");
}

void close_port()
{
	rtnl_lock();
	dev_close(port);
	rtnl_unlock();
	dev_remove_pack(&tap);
	dev_put(port);
	// Buffers freed in interrupt context wait for the transmit softirq.
	msleep(20);
	expect(skb_heads_alive(), heads_before, "no socket buffer outlives the port (heads alive)");
}

const net_device_stats &st() { return port->stats; }

// ---- receive ------------------------------------------------------------------------------------

void test_open_state()
{
	// kmac=00:0c:42:00:00:01: every station pair holds it.
	for (u32 n = 0; n < 4; n++) {
		expect(eth_reg(port, 0x100 + 8 * n), 0x42000001, "station pair, low word");
		expect(eth_reg(port, 0x104 + 8 * n), 0x0000000C, "station pair, high word");
	}
	bool rb532a = idt_cpu_freq == 200000000;
	expect(eth_reg(port, 0x028), rb532a ? 160 : 106, "the MII prescaler from the CPU clock");
	// Broadcast, and multicast through the hash: every IPv4 device that
	// is up has joined 224.0.0.1 (01:00:5e:00:00:01).
	expect(eth_reg(port, 0x008), 12, "recognition: broadcast and the multicast hash");
	// Registered with the carrier on, the port runs the moment it is
	// open; no carrier change moves its state from "unknown".
	check(netif_carrier_ok(port), "carrier on at open", 1, 0);
	check(dev_get_flags(port) & IFF_RUNNING, "running at open", 1, 0);
	expect(port->operstate, IF_OPER_UNKNOWN, "operational state unknown at open");
	// The link was up before the port opened: the media check of the
	// next tick learns the duplex all the same.
	check(wait_until([] { return !lp_of(port)->media_unchecked; }, 20), "the media checked at the next tick", 1, 0);
	expect(eth_reg(port, 0x204) & 1, 1, "the MAC is full duplex, as the PHY");
	expect(lp_of(port)->mii_if.duplex_full, 1, "the MII record knows the duplex");
	check(netif_carrier_ok(port), "the carrier stays on", 1, 0);
	expect(port->operstate, IF_OPER_UNKNOWN, "and the state unknown");
}

void test_receive()
{
	check(wait_until([] { return nseen >= 1; }, 40), "the first frame arrives", 1, nseen);
	if (nseen >= 1) {
		expect(seen[0].kind, kf::kSingle, "its kind");
		expect(seen[0].len, 60, "a 64-byte wire frame arrives as 60 bytes");
		check(seen[0].good_pattern, "its bytes", 1, 0);
	}
	expect(st().rx_bytes, 64, "rx_bytes counts the check sequence");
	expect(st().rx_packets, 1, "rx_packets");

	sleep_until_ms(kf::kAtOversize + 30);
	expect(st().rx_errors, 1, "a frame over two descriptors: one error");
	expect(st().rx_dropped, 1, "and one drop");
	expect(st().rx_length_errors, 1, "its last descriptor: too long");
	expect(nseen, 1, "it is not delivered");

	sleep_until_ms(kf::kAtBadFcs + 30);
	expect(st().rx_crc_errors, 1, "a bad check sequence counts in rx_crc_errors");
	expect(st().rx_packets, 1, "and is not delivered");

	sleep_until_ms(kf::kAtBroadcast + 30);
	expect(nseen, 2, "the broadcast frame arrives");

	// A burst while no poll can run: the ring fills and its end halts the
	// channel; the rest waits in the MAC's FIFO until the poll restarts
	// the chain.
	korina_state *lp = lp_of(port);
	sleep_until_ms(kf::kAtBurst - 100);
	disable_irq(lp->rx_irq);
	sleep_until_ms(kf::kAtBurst + 50);
	check(rx_dma_status(port) & 0x10, "the receive channel halted at the end of the ring", 1, 0);
	expect(nseen, 2, "nothing delivered meanwhile");
	enable_irq(lp->rx_irq);
	sleep_until_ms(kf::kAtBurst + 150);
	expect(count_seen(kf::kBurst), kf::kBurstFrames, "every frame of the burst arrives");
	bool in_order = true;
	for (int i = 0, k = 0; i < nseen; i++)
		if (seen[i].kind == kf::kBurst)
			in_order &= seen[i].index == k++;
	check(in_order, "in order", 1, 0);
	expect(lp->rx_halt_count, 1, "the poll restarted the halted channel once");
	expect(rx_dma_status(port) & 0x10, 0, "and it runs");
	expect(st().rx_fifo_errors, 0, "without overflow");
}

void test_filter()
{
	u8 group[6];
	memcpy(group, kf::kGroupBase, 5);
	sleep_until_ms(kf::kAtGroups - 100);
	for (u8 n = 1; n <= 5; n++) {
		group[5] = n;
		dev_mc_add(port, group);
	}
	expect(eth_reg(port, 0x008), 14, "five groups: broadcast, all multicast, hashed");
	expect(eth_reg(port, 0x00C), 0x80000004, "hash, low word");
	expect(eth_reg(port, 0x010), 0x03000020, "hash, high word");
	sleep_until_ms(kf::kAtGroups + 50);
	expect(count_seen(kf::kGroup), 2, "a joined group and another arrive (all multicast)");

	sleep_until_ms(kf::kAtTwoGroups - 100);
	for (u8 n = 3; n <= 5; n++) {
		group[5] = n;
		dev_mc_del(port, group);
	}
	expect(eth_reg(port, 0x008), 12, "two groups: broadcast and hashed");
	expect(eth_reg(port, 0x00C), 0x80000000, "hash of :01 and :02, low word");
	expect(eth_reg(port, 0x010), 0x02000000, "high word");
	sleep_until_ms(kf::kAtTwoGroups + 50);
	bool joined = false, other = false;
	for (int i = 0; i < nseen; i++) {
		joined |= seen[i].kind == kf::kGroup && seen[i].index == 2;
		other |= seen[i].kind == kf::kGroup && seen[i].index == 3;
	}
	check(joined, "with two groups joined, their frames arrive", 1, 0);
	check(!other, "others' do not", 0, 1);
	expect(st().multicast, 3, "multicast counts each group frame once");
}

void test_link()
{
	sleep_until_ms(kf::kAtLinkDown);
	unsigned long t = jiffies;
	check(wait_until([] { return !netif_carrier_ok(port); }, 1500), "the carrier goes with the link", 1, 0);
	check(jiffies - t <= HZ + 2, "within a second", HZ, static_cast<long>(jiffies - t));
	sleep_until_ms(kf::kAtLinkUp);
	t = jiffies;
	check(wait_until([] { return netif_carrier_ok(port); }, 1500), "and comes back with it", 1, 0);
	check(jiffies - t <= HZ + 2, "within a second", HZ, static_cast<long>(jiffies - t));
	expect(eth_reg(port, 0x204) & 1, 1, "full duplex again");
	sleep_until_ms(kf::kAtAfterLink + 50);
	expect(count_seen(kf::kAfterLink), 1, "frames arrive again");
}

void test_transmit()
{
	unsigned int index = 0;
	u32 bytes = 0;
	for (unsigned int len : kf::kSeriesSizes) {
		send(len, kf::kPeer, kf::kSeries, static_cast<u8>(index++));
		bytes += len;
	}
	for (unsigned int i = 0; i < kf::kSeriesRepeat; i++) {
		send(kf::kSeriesRepeatSize, kf::kPeer, kf::kSeries, static_cast<u8>(index++));
		bytes += kf::kSeriesRepeatSize;
	}
	u32 series = index;
	check(wait_until([&] { return st().tx_packets == series; }, 200), "the series is sent", series, st().tx_packets);
	expect(st().tx_bytes, bytes, "tx_bytes");

	// The ring: the frame that finds 62 in flight stops the queue and is
	// queued; one offered beyond is refused and counted.
	korina_state *lp = lp_of(port);
	static skbuff *frames[kf::kInFlightOffered];
	for (unsigned int i = 0; i < kf::kInFlightOffered; i++)
		frames[i] = make_frame(kf::kInFlightSize, kf::kPeer, kf::kInFlight, static_cast<u8>(i));
	// Interrupts off: nothing is reclaimed while the ring fills.
	unsigned long flags = arch_local_irq_save();
	bool stopped_early = false;
	int rc_last = -1;
	for (unsigned int i = 0; i < kf::kInFlightOffered; i++) {
		int rc = port->driver_ops->transmit_frame(frames[i], port);
		if (i < 62)
			stopped_early |= netif_queue_stopped(port);
		rc_last = rc;
	}
	bool stopped = netif_queue_stopped(port);
	unsigned int in_flight = lp->tx_count;
	arch_local_irq_restore(flags);
	check(!stopped_early, "62 in flight leave the queue open", 0, 1);
	check(stopped, "the next stops it", 1, 0);
	expect(in_flight, 63, "and is queued");
	expect(rc_last, NETDEV_TX_OK, "a frame beyond is taken");
	expect(st().tx_dropped, 1, "and dropped");
	check(wait_until([&] { return lp->tx_count == 0; }, 200), "the ring drains", 0, lp->tx_count);
	check(!netif_queue_stopped(port), "the queue wakes", 0, 1);
	expect(st().tx_packets, series + 63, "tx_packets");
}

void case_receive()
{
	open_port();
	test_open_state();
	test_receive();
	test_filter();
	test_link();
	test_transmit();
	close_port();
}

// ---- underflow and stall ------------------------------------------------------------------------

void check_late_frames()
{
	sleep_until_ms(kf::kAtLate + 4 * 200 + 50);
	expect(count_seen(kf::kLate), 5, "frames arrive through the rebuilt ring");
}

// A restart that finds a poll waiting to run (a burst went past the
// poll's budget, say): the poll runs on whole rings, then they are rebuilt.
void check_restart_with_poll_pending(korina_state *lp)
{
	unsigned long flags = arch_local_irq_save();
	napi_schedule(&lp->napi);
	arch_local_irq_restore(flags);
	lp->restart_task.func(&lp->restart_task);
	bool whole = true;
	for (skbuff *skb : lp->rx_buffers)
		whole &= skb != nullptr;
	check(whole, "a restart with a poll pending leaves the receive ring whole", 1, 0);
	check(!netif_queue_stopped(port), "and the queue runs", 0, 1);
}

void case_underflow()
{
	open_port();
	korina_state *lp = lp_of(port);
	for (unsigned int i = 0; i < 10; i++) {
		wait_until([] { return !netif_queue_stopped(port); }, 500);
		send(100, kf::kPeer, kf::kSeries, static_cast<u8>(i));
		wait_until([&] { return lp->tx_count == 0 && !work_pending(&lp->restart_task); }, 500);
	}
	expect(st().tx_packets, 9, "the frame that ran dry is not sent");
	expect(lp->tx_next_done, 5, "the rings were rebuilt after it");
	check(!netif_queue_stopped(port), "the queue runs", 0, 1);
	check_late_frames();
	check_restart_with_poll_pending(lp);
	close_port();
}

void case_stall()
{
	open_port();
	korina_state *lp = lp_of(port);
	constexpr unsigned int frames = 70;
	for (unsigned int i = 0; i < frames; i++)
		send(100, kf::kPeer, kf::kSeries, static_cast<u8>(i));
	msleep(500);
	expect(st().tx_packets, 2, "the channel stalls at the third frame");
	check(netif_queue_stopped(port), "the ring fills and stops the queue", 1, 0);
	unsigned long t = jiffies;
	check(wait_until([] { return !netif_queue_stopped(port); }, 10000), "the watchdog restarts the port", 1, 0);
	long waited = static_cast<long>(jiffies - t) + 125;
	check(waited >= 1500 && waited <= 1500 + 2 * static_cast<long>(HZ), "after 1500 jiffies", 1500, waited);
	check(wait_until([&] { return lp->tx_count == 0; }, 200), "what the queue held goes out", 0, lp->tx_count);
	u32 after_restart = st().tx_packets;
	check(after_restart > 2, "traffic resumes", 3, after_restart);
	for (unsigned int i = 0; i < 5; i++)
		send(100, kf::kPeer, kf::kLate, static_cast<u8>(i));
	check(wait_until([&] { return st().tx_packets == after_restart + 5; }, 200), "new frames are sent",
	      after_restart + 5, st().tx_packets);
	close_port();
}

// ---- echo, fuzz, udp, tap -----------------------------------------------------------------------

// Every frame back where it came from (in the tap: softirq context).
void echo_back(const u8 *f, unsigned int len)
{
	skbuff *skb = alloc_skb(len, GFP_ATOMIC);
	if (!skb)
		return;
	u8 *p = skb_put(skb, len);
	memcpy(p, f + 6, 6);
	memcpy(p + 6, f, 6);
	memcpy(p + 12, f + 12, len - 12);
	skb->dev = port;
	skb->protocol = eth_type(static_cast<u16>(kf::kType));
	dev_queue_xmit(skb);
}

void case_echo()
{
	on_frame = echo_back;
	open_port();
	msleep(kf::kEchoFrames + 200);
	check(nseen > 50, "frames come in through the faulted wire", 50, nseen);
	on_frame = nullptr;
	close_port();
}

void case_fuzz()
{
	open_port();
	check(wait_until([] { return fuzz_end_seen; }, 30000), "a good frame still arrives after the fuzz", 1, 0);
	expect(fuzz_sent, 10000, "after every fuzzed frame");
	printk("korina fuzz: rx_packets %u, rx_errors %u, crc %u, length %u, frame %u, multicast %u\n",
	       st().rx_packets, st().rx_errors, st().rx_crc_errors, st().rx_length_errors, st().rx_frame_errors,
	       st().multicast);
	check(st().rx_packets > 1000, "frames went up the stack", 1000, st().rx_packets);
	close_port();
}

void pong_back(const u8 *f, unsigned int len)
{
	if (f[14] != kf::kPing)
		return;
	skbuff *skb = alloc_skb(len, GFP_ATOMIC);
	if (!skb)
		return;
	kf::fill(skb_put(skb, len), len, f + 6, port->address, kf::kPong, f[15]);
	skb->dev = port;
	skb->protocol = eth_type(static_cast<u16>(kf::kType));
	dev_queue_xmit(skb);
}

constexpr unsigned int kPings = 20;

// Board A pings board B over the udp wire and counts its answers.
void case_udp_a()
{
	open_port();
	for (unsigned int i = 0; i < kPings; i++) {
		send(64 + 20 * i, kf::kOtherBoard, kf::kPing, static_cast<u8>(i));
		msleep(12);
	}
	wait_until([] { return count_seen(kf::kPong) == kPings; }, 500);
	expect(count_seen(kf::kPong), kPings, "board B answered every ping");
	bool good = true;
	for (int i = 0, k = 0; i < nseen; i++)
		if (seen[i].kind == kf::kPong)
			good &= seen[i].index == k && seen[i].len == 64 + 20 * k++ && seen[i].good_pattern;
	check(good, "in order, whole", 1, 0);
	close_port();
}

void case_udp_b()
{
	on_frame = pong_back;
	open_port();
	check(wait_until([] { return count_seen(kf::kPing) == kPings; }, 5000), "board A's pings arrive", kPings,
	      count_seen(kf::kPing));
	// The last answer leaves before the board goes.
	wait_until([] { return lp_of(port)->tx_count == 0 && st().tx_packets == kPings; }, 200);
	expect(st().tx_packets, kPings, "every ping answered");
	on_frame = nullptr;
	close_port();
}

// Pings to broadcast for a host program on the tap's far side; it answers.
void case_tap()
{
	open_port();
	for (unsigned int i = 0; i < 50 && count_seen(kf::kPong) < 5; i++) {
		send(64, kf::kBroadcast, kf::kPing, static_cast<u8>(i));
		msleep(100);
	}
	check(count_seen(kf::kPong) >= 5, "the host program answers over the tap", 5, count_seen(kf::kPong));
	bool good = true;
	for (int i = 0; i < nseen; i++)
		if (seen[i].kind == kf::kPong)
			good &= seen[i].good_pattern;
	check(good, "its frames arrive whole", 1, 0);
	close_port();
}

const selftest::named_case cases[] = {
	{"receive", case_receive}, {"underflow", case_underflow}, {"stall", case_stall}, {"echo", case_echo},
	{"fuzz", case_fuzz},	   {"udp_a", case_udp_a},	  {"udp_b", case_udp_b}, {"tap", case_tap},
};

int korina_selftest()
{
	selftest::run_named_case(boot_cmdline_text, "korina_selftest=", cases);
	return 0;
}
late_initcall(korina_selftest);

int capture_early()
{
	capture_console_register();
	return 0;
}
early_initcall(capture_early);

}  // namespace
