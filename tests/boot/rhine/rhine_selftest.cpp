// The VIA Rhine ports on the emulated board, with the boot word
// "rhine_selftest=CASE": a late initcall drives eth1 and eth2 (the PCI
// functions 1.0 and 1.1; eth0 is the Korina port) through the driver, the
// device core and the registers, then prints the summary and restarts.
// rhine_test.sh gives each case its revision, wires and presets.
//
//   probe      revision 0x86, rhine0 cabled to rhine1: the probe's lines,
//              quirks, the hash and promiscuous filters, settings, WoL,
//              statistics, D3hot at power-off and the wake-up after it
//   datapath   rhine0 cabled to korina: short frames padded, full frames
//              both ways, the queue's stop at 58 and wake below 54, forced
//              media on the unwired eth2
//   mgmt       revision 0x90: the management adapter's quirks, address
//              CAM, VLAN CAM, tag insertion and stripping
//   rhine_one  revision 0x10: the 128-byte window, bounce buffers
//   underflow  an underflow of the 3rd frame: sent again, threshold 0x40
//   stall      a transmitter stalled at the 3rd frame: the watchdog's
//              reset after 500 jiffies, and traffic after it
//   presets    a magic-packet wake status and an all-zero station address
//   mismatch   a register the memory window misreads fails the probe
//
// Every case counts the socket-buffer heads alive before it opens a port
// and after it closes it (the slab calls are wrapped): a leak fails.
#include "../../../drivers/net/via_rhine_internal.h"
#include "../common/capture_console.h"
#include "../common/skb_heads.h"
#include "../korina/korina_frames.h"
#include "../common/selftest_check.h"
#include "init.h"
#include "interrupt.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/if_vlan.h"
#include "net/iw_handler.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "pci.h"
#include "printk.h"
#include "setup.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"
#include "timer.h"
#include "vsprintf.h"

namespace {

using namespace quarn;
using selftest::check;
using selftest::expect;

// An EtherType from the local experimental range, so tap_receive can tell the test's frames from
// other traffic the stack may send on its own.
constexpr u16 kType = 0x88B5;
constexpr u8 kKorina[6] = {0x00, 0x0C, 0x42, 0x00, 0x00, 0x01};
// Unicast (bit 0x01 of the first byte clear) and locally administered (bit 0x02 set). It serves as
// a destination neither Rhine port owns, so only a promiscuous port takes such a frame.
constexpr u8 kStranger[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// ---- Ports and their taps: what each received ---------------------------------------------------

struct seen_frame {
	// Full length with the 14-byte Ethernet header, as tap_receive works it out, so it compares
	// directly with the length given to send().
	u16 len;
	u8 index;
	u16 vlan_tci;
	be16 vlan_protocol;
	bool good;
};
// Frames past this many are consumed without being recorded. Tests that compare counts reset nseen
// first or rely on open_port having done so.
constexpr int kMaxSeen = 256;

// The handler is embedded so that tap_receive can get from the packet_type_handler it is handed
// back to its port's record. The entry must therefore stay in place while the handler is
// registered.
struct port_tap {
	net_device *dev = nullptr;
	packet_type_handler handler = {};
	seen_frame seen[kMaxSeen];
	int nseen = 0;
};
port_tap taps[3];  // eth0, eth1, eth2

// Writes a header and then a pattern that depends on both position and index: byte 40 of frame 1
// is 40 * 7 + 1 = 281, stored as 25. len must be at least 15, since bytes 0 to 14 are written
// whatever it is.
void fill(u8 *f, unsigned int len, const u8 *dest, const u8 *src, u8 index)
{
	memcpy(f, dest, 6);
	memcpy(f + 6, src, 6);
	f[12] = kType >> 8;
	f[13] = kType & 0xFF;
	f[14] = index;
	for (unsigned int i = 15; i < len; i++)
		f[i] = static_cast<u8>(i * 7 + index);
}

// Takes the index from byte 14 of the frame itself, so no expected value has to be passed in. A
// frame the driver padded may fail here because the padding need not follow the pattern; the
// 42-byte test therefore looks at the length alone.
bool pattern_ok(const u8 *f, unsigned int len)
{
	for (unsigned int i = 15; i < len; i++)
		if (f[i] != static_cast<u8>(i * 7 + f[14]))
			return false;
	return true;
}

int tap_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *)
{
	// The handler is a member of port_tap, so its address leads back to the record of the port it
	// was registered for.
	port_tap *t = container_of(pt, &port_tap::handler);
	const u8 *f = skb_mac_header(skb);
	// On receive, data has already moved past the link header; adding the distance back to the MAC
	// header restores the wire length. A 100-byte frame shows up as 14 + 86.
	unsigned int len = static_cast<unsigned int>(skb->data - f) + skb->len;
	// What the port sends passes its tap too.
	if (len >= 15 && memcmp(f + 6, dev->address, 6) && f[12] == (kType >> 8) && f[13] == (kType & 0xFF) &&
	    t->nseen < kMaxSeen)
		t->seen[t->nseen++] = {static_cast<u16>(len), f[14], skb->vlan_tci, skb->vlan_protocol,
				       pattern_ok(f, len)};
	// The handler owns the reference it is given, recorded or not. Without this each frame would
	// leave a live head and end() would report a leak.
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

// Polls cond, sleeping between tries, so it needs process context. The condition is tested before
// the deadline on each pass, so one that comes true during the last sleep still counts. Use it to
// await an event; to show that nothing arrives, the tests sleep a fixed time instead.
template <typename C>
bool wait_until(C cond, unsigned int ms)
{
	unsigned long until = jiffies + msecs_to_jiffies(ms);
	while (!cond()) {
		if (time_after(jiffies, until))
			return false;
		msleep(2);
	}
	return true;
}

// Set by begin() and compared in end(). begin() has to run before the first open_port, as an open
// port holds receive buffers that would otherwise be counted into the baseline.
long heads_before;

net_device *port(int n) { return taps[n].dev; }
rhine_state *rp_of(int n) { return rhine_of(taps[n].dev); }

// Leaves a reference on the device that close_port drops. A missing port ends the run, because
// later helpers dereference taps[n].dev. The name has room for one digit, and taps limits n to 0
// to 2.
net_device *open_port(int n)
{
	char name[8] = "eth0";
	name[3] = static_cast<char>('0' + n);
	net_device *dev = dev_get_by_name(&init_net, name);
	check(dev != nullptr, "the port exists", n, -1);
	if (!dev)
		selftest::finish();
	port_tap &t = taps[n];
	t.dev = dev;
	// Counts start afresh with each open and survive the close.
	t.nseen = 0;
	t.handler = {ETH_P_ALL, dev, tap_receive, nullptr, nullptr, {}};
	// Registered before dev_open, so that frames arriving as soon as the port is up are recorded.
	dev_add_pack(&t.handler);
	rtnl_lock();
	int rc = dev_open(dev);
	rtnl_unlock();
	expect(rc, 0, "the port opens");
	return dev;
}

// Undoes open_port, stopping the device before its tap goes. taps[n].dev is left set: case_probe
// still reaches the registered device through port(1) after closing it.
void close_port(int n)
{
	port_tap &t = taps[n];
	rtnl_lock();
	dev_close(t.dev);
	rtnl_unlock();
	dev_remove_pack(&t.handler);
	dev_put(t.dev);
}

void begin() { heads_before = skb_heads_alive(); }
void end()
{
	// Buffers freed in interrupt context wait for the transmit softirq.
	msleep(20);
	expect(skb_heads_alive(), heads_before, "no socket buffer outlives the ports (heads alive)");
}

// The source address is the sending port's own, which is what keeps the frame out of that port's
// tap record. dev and protocol are set by hand since the header is written directly as bytes.
// Returns null if allocation fails.
skbuff *make_frame(int from, unsigned int len, const u8 *dest, u8 index)
{
	skbuff *skb = alloc_skb(len + 4, GFP_KERNEL);
	if (!skb)
		return nullptr;
	fill(skb_put(skb, len), len, dest, port(from)->address, index);
	skb->dev = port(from);
	skb->protocol = eth_type(kType);
	return skb;
}

// Goes through the queueing layer, so frames sent while the driver's queue is stopped wait there.
// If no buffer can be had nothing is sent, and the caller's wait or count then fails.
void send(int from, unsigned int len, const u8 *dest, u8 index)
{
	if (skbuff *skb = make_frame(from, len, dest, index))
		dev_queue_xmit(skb);
}

// Counts recorded frames of exactly this length with an intact pattern. It covers everything since
// nseen was last reset, not just the latest burst.
int count_good(int n, u16 len)
{
	int c = 0;
	for (int i = 0; i < taps[n].nseen; i++)
		c += taps[n].seen[i].len == len && taps[n].seen[i].good;
	return c;
}

// Reads the chip through the driver's mapped window, so checks see what was really programmed and
// not the driver's copy of it.
u8 reg8(int n, u32 r) { return ioread8(io_reg(rp_of(n)->base, r)); }
u32 reg32(int n, u32 r) { return ioread32(io_reg(rp_of(n)->base, r)); }
pci_dev *pdev_of(net_device *dev) { return rhine_of(dev)->pdev; }

// Groups 01:00:5e:00:N/256:N%256 for N in [from, to].
void change_groups(int (*change)(net_device *, const u8 *), net_device *dev, unsigned int from, unsigned int to)
{
	u8 group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x00};
	// One address per call, so the filter is recomputed at each step and passes through every
	// count in between. For n = 33 the last two bytes are 00 and 21.
	for (unsigned int n = from; n <= to; n++) {
		group[4] = static_cast<u8>(n >> 8);
		group[5] = static_cast<u8>(n);
		change(dev, group);
	}
}
void join_groups(net_device *dev, unsigned int from, unsigned int to) { change_groups(dev_mc_add, dev, from, to); }
void leave_groups(net_device *dev, unsigned int from, unsigned int to) { change_groups(dev_mc_del, dev, from, to); }

// ---- probe --------------------------------------------------------------------------------------

void check_probe_lines(const char *name)
{
	char line[96];
	for (int n = 1; n <= 2; n++) {
		char ifname[8] = "eth0";
		ifname[3] = static_cast<char>('0' + n);
		net_device *dev = dev_get_by_name(&init_net, ifname);
		// A missing port is passed over here; the callers also open both ports, and open_port
		// reports it.
		if (!dev)
			continue;
		// The whole line is rebuilt from the device's own base address and IRQ, while the station
		// address is expected to end in the port's number.
		snprintf(line, sizeof(line), "%s: VIA %s at 0x%x, 00:40:63:00:00:0%d, IRQ %d\n", ifname, name,
			 static_cast<unsigned int>(dev->base_addr), n, dev->irq);
		check(captured_has(line), "each port's probe line", n, 0);
		dev_put(dev);
	}
}

void test_probe_state()
{
	check_probe_lines("Rhine III");
	// Status 0x782d has bit 0x0004, link up, set; both ends of the cable must therefore be live by
	// the time the driver probes.
	check(captured_has("eth1: MII PHY found at address 1, status 0x782d advertising 01e1 Link 45e1\n") &&
		      captured_has("eth2: MII PHY found at address 1, status 0x782d advertising 01e1 Link 45e1\n"),
	      "both ports find their PHY with its link", 1, 0);
	check(captured_has("via-rhine: v1.5.1"), "the banner", 1, 0);
	expect(rp_of(1)->quirks, 0xA43, "revision 0x86: quirks");
	expect(pci_resource_len(pdev_of(port(1)), 1), 256, "a 256-byte window");
	expect(rp_of(1)->mii_if.phy_addr, 1, "the internal PHY");
	expect(port(1)->watchdog_timeout, 500, "the transmit watchdog");
	expect(port(1)->features & 0x380, 0, "no hardware VLAN features");
	// The mask includes promiscuous bit 0x10, so the check also shows that it is off.
	expect(reg8(1, RHINE_RX_CONFIG) & 0x1C, 0x0C, "open: broadcast and multicast");
	expect(reg8(1, RHINE_TX_CONFIG), 0x20, "the transmit threshold");
	expect(ioread16(io_reg(rp_of(1)->base, RHINE_INT_ENABLE)), 0xFEFF, "the interrupt mask");
	expect(reg8(1, RHINE_COMMAND1) & 0x04, 0x04, "full duplex, as the PHY");
	check(netif_carrier_ok(port(1)), "carrier on", 1, 0);
}

void test_hash_filter()
{
	net_device *dev = port(1);
	join_groups(dev, 1, 5);
	// Bits 31, 18 and 8 here and bits 25 and 3 in word 1: five groups set five different bits of
	// the 64-bit table.
	expect(reg32(1, RHINE_MULTICAST0), 0x80040100u, "five groups: hash word 0");
	expect(reg32(1, RHINE_MULTICAST1), 0x02000008u, "five groups: hash word 1");
	join_groups(dev, 6, 32);
	// Only one of the words needs a clear bit, since both full would mean that all multicast is
	// accepted.
	check(reg32(1, RHINE_MULTICAST0) != 0xFFFFFFFF || reg32(1, RHINE_MULTICAST1) != 0xFFFFFFFF,
	      "32 groups still use the hash", 1, 0);
	// One address more than the 32 that still use the hash, so the filter has to fall back to
	// accepting every group.
	join_groups(dev, 33, 33);
	expect(reg32(1, RHINE_MULTICAST0), 0xFFFFFFFFu, "33 groups: all multicast, word 0");
	expect(reg32(1, RHINE_MULTICAST1), 0xFFFFFFFFu, "word 1");
	leave_groups(dev, 6, 33);
	expect(reg32(1, RHINE_MULTICAST0), 0x80040100u, "back to five: the hash again");

	// Group frames from eth2 reach eth1 by the hash: a joined one and one
	// that is not.
	u8 joined[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x03};
	// A 64-bit hash lets unrelated groups share a bit, so this address must hash to none of the
	// five bits set above; otherwise the chip would pass it.
	u8 other[6] = {0x01, 0x00, 0x5E, 0x00, 0x07, 0x77};
	taps[1].nseen = 0;
	send(2, 100, joined, 1);
	send(2, 100, other, 2);
	// A fixed sleep, because one of the two frames must be shown not to arrive.
	msleep(20);
	bool got_joined = false, got_other = false;
	for (int i = 0; i < taps[1].nseen; i++) {
		got_joined |= taps[1].seen[i].index == 1;
		got_other |= taps[1].seen[i].index == 2;
	}
	check(got_joined, "a joined group's frame arrives", 1, 0);
	check(!got_other, "another group's does not", 0, 1);
	leave_groups(dev, 1, 5);
}

void test_promiscuous()
{
	net_device *dev = port(2);
	taps[2].nseen = 0;
	send(1, 100, kStranger, 1);
	msleep(10);
	expect(taps[2].nseen, 0, "a frame for another host is not taken");
	rtnl_lock();
	// Promiscuity is a count, changed under the rtnl lock; the -1 below has to balance this +1 or
	// the port stays promiscuous for the later tests.
	dev_set_promiscuity(dev, 1);
	rtnl_unlock();
	expect(reg8(2, RHINE_RX_CONFIG) & 0x10, 0x10, "promiscuous: 0x06 bit 0x10");
	send(1, 100, kStranger, 2);
	msleep(10);
	expect(taps[2].nseen, 1, "promiscuous: the frame for another host arrives");
	rtnl_lock();
	dev_set_promiscuity(dev, -1);
	rtnl_unlock();
	expect(reg8(2, RHINE_RX_CONFIG) & 0x1C, 0x0C, "promiscuous off: 0x06 bit 0x10 clear at once");
	send(1, 100, kStranger, 3);
	msleep(10);
	// nseen is not reset after the second frame, so a count still at 1 shows that the third was
	// filtered.
	expect(taps[2].nseen, 1, "and frames for other hosts stop");
}

void test_settings()
{
	net_device *dev = port(1);
	const ethtool_ops *ops = dev->ethtool_ops;
	ethtool_drvinfo info = {};
	ops->driver_info_get(dev, &info);
	check(!strcmp(info.driver, "via-rhine"), "driver information: driver", 1, 0);
	check(!strcmp(info.version, "1.5.1"), "version", 1, 0);
	check(!strcmp(info.bus_info, "0000:00:01.0"), "bus", 1, 0);

	// Laid out as ethtool's wake-on-LAN structure: command (5 reads, 6 sets), supported options,
	// chosen options, then room for the password.
	u32 wol[5] = {5, 0, 0, 0, 0};
	ops->wake_on_lan_get(dev, wol);
	// PHY, unicast, multicast, broadcast and magic packet: 0x01 + 0x02 + 0x04 + 0x08 + 0x20. The
	// 0x40 tried next lies outside this set, so it has to be refused.
	expect(wol[1], 0x2F, "wake-on-LAN supported");
	u32 bad[5] = {6, 0, 0x40, 0, 0};
	expect(ops->wake_on_lan_set(dev, bad), -EINVAL, "wake-on-LAN 0x40: -EINVAL");
	u32 magic[5] = {6, 0, 0x20, 0, 0};
	expect(ops->wake_on_lan_set(dev, magic), 0, "wake-on-LAN magic packet");
	ops->wake_on_lan_get(dev, wol);
	expect(wol[2], 0x20, "and it reads back");

	expect(ops->message_level_get(dev), 0, "message level");
	ops->message_level_set(dev, 0x2000);
	expect(rp_of(1)->msg_enable, 0x2000, "message level set");
	ops->message_level_set(dev, 0);
	expect(ops->link_state_get(dev), 1, "link state");

	ethtool_link_settings ls = {};
	expect(ops->link_settings_get(dev, &ls), 0, "link settings");
	expect(ls.speed, 100, "100 Mb/s");
	expect(ls.duplex, DUPLEX_FULL, "full duplex");
	expect(ls.autoneg, AUTONEG_ENABLE, "autonegotiated");
}

void test_statistics()
{
	// Earlier tests have already moved the counter, so the check works on the difference.
	u32 rx = static_cast<u32>(rp_of(2)->rx_packets);
	for (u8 i = 0; i < 4; i++)
		send(1, 1514, port(2)->address, i);
	check(wait_until([&] { return rp_of(2)->rx_packets == rx + 4; }, 200), "four full frames arrive", rx + 4,
	      static_cast<long>(rp_of(2)->rx_packets));
	// The 100-byte frame left in the tap by test_promiscuous has another length and does not
	// disturb the count.
	expect(count_good(2, 1514), 4, "whole");
	rtnl_link_stats64 s = {};
	dev_get_stats(port(2), &s);
	expect(s.rx_packets, rp_of(2)->rx_packets, "the 64-bit receive counters");
	expect(s.rx_bytes, rp_of(2)->rx_bytes, "bytes");
	dev_get_stats(port(1), &s);
	expect(s.tx_packets, rp_of(1)->tx_packets, "the 64-bit transmit counters");
	// A lower bound of 6056 bytes, since eth1 also sent the frames of the earlier tests.
	check(s.tx_bytes >= 4 * 1514, "bytes", 4 * 1514, static_cast<long>(s.tx_bytes));
}

// eth2 is powered off into D3hot with magic-packet wake-up, a magic packet
// from eth1 wakes it, and its power initialisation tells why.
void test_power_off_and_wake(net_device *sleeper)
{
	rhine_state *rp = rhine_of(sleeper);
	u32 magic[5] = {6, 0, 0x20, 0, 0};
	expect(sleeper->ethtool_ops->wake_on_lan_set(sleeper, magic), 0, "the sleeper wakes on a magic packet");
	close_port(2);
	// The configuration space is lost on the way out of D3hot; this copy is what pci_restore_state
	// writes back once the function is in D0 again.
	pci_save_state(rp->pdev);
	int saved_state = system_state;
	// Pretends the system is going down only for the length of the shutdown call, then puts the
	// real state back before anything else can act on it.
	system_state = SYSTEM_POWER_OFF;
	rhine_pci_shutdown(rp->pdev);
	system_state = saved_state;
	expect(rp->pdev->power_state, PCI_D3hot, "power-off leaves it in D3hot");

	// 116 bytes: a 14-byte header, six bytes of 0xFF, then the sleeper's address 16 times from
	// offset 20 (20 + 16 * 6 = 116). eth1 must still be open to send it.
	skbuff *skb = alloc_skb(6 + 6 + 2 + 6 + 96, GFP_KERNEL);
	u8 *f = skb_put(skb, 6 + 6 + 2 + 6 + 96);
	memset(f, 0xFF, 6);
	memcpy(f + 6, port(1)->address, 6);
	f[12] = 0x08;
	f[13] = 0x42;
	memset(f + 14, 0xFF, 6);
	for (int i = 0; i < 16; i++)
		memcpy(f + 20 + 6 * i, sleeper->address, 6);
	skb->dev = port(1);
	skb->protocol = eth_type(0x0842);
	dev_queue_xmit(skb);
	msleep(10);

	// Power comes first and the saved configuration second, as the reset on leaving D3hot would
	// wipe anything restored earlier.
	expect(pci_set_power_state(rp->pdev, PCI_D0), 0, "back to D0");
	pci_restore_state(rp->pdev);
	// Leaving D3hot reset the function: memory mapping is off again.
	iowrite8(ioread8(io_reg(rp->pio, RHINE_CONFIG_D)) | 0x80, io_reg(rp->pio, RHINE_CONFIG_D));
	// Drops what was captured so far, so that the wake-up line found below must come from the
	// rhine_power_init call that follows.
	captured_reset();
	rhine_power_init(sleeper);
	check(captured_has("Woke system up. Reason: Magic packet\n"), "the wake-up is reported", 1, 0);
	// This lookup and open_port each take a reference. The dev_put at the end of the function
	// releases this one, and case_probe's close_port(2) releases the other.
	taps[2].dev = dev_get_by_name(&init_net, "eth2");
	open_port(2);
	u32 rx = static_cast<u32>(rp->rx_packets);
	send(1, 200, sleeper->address, 9);
	check(wait_until([&] { return rp->rx_packets == rx + 1; }, 200), "it receives again after the wake-up", 1,
	      static_cast<long>(rp->rx_packets - rx));
	dev_put(taps[2].dev);
}

// A driver's event the wireless layer does not know is refused, and one
// too long for its description too.
void test_wireless_events()
{
	captured_reset();
	iwreq_data wrqu = {};
	wireless_send_event(port(1), 0x8C0A, &wrqu, nullptr);
	check(captured_has("eth1: (WE) : Invalid/Unknown Wireless Event (0x8C0A)\n"), "an event 0x8C0A is refused", 1, 0);
	// One byte over the 256 a custom event may carry. The buffer is larger still, so the stated
	// length never exceeds it.
	wrqu.data.length = 257;
	char custom[300] = {};
	wireless_send_event(port(1), 0x8C02, &wrqu, custom);
	check(captured_has("eth1: (WE) : Wireless Event (cmd=0x8C02) too big (257)\n"), "a custom event of 257 bytes too",
	      1, 0);
}

void case_probe()
{
	// The order matters: the middle tests need both ports open and cabled, and the power-off test
	// closes eth2 and opens it again, so the two closes below still match. The ioctl check comes
	// after them because it needs a closed port.
	begin();
	open_port(1);
	open_port(2);
	test_probe_state();
	test_hash_filter();
	test_promiscuous();
	test_settings();
	test_statistics();
	test_wireless_events();
	// Closed: the MII ioctl is refused.
	test_power_off_and_wake(port(2));
	close_port(1);
	close_port(2);
	u8 ifr[32] = {};
	expect(port(1)->driver_ops->private_ioctl(port(1), ifr, SIOCGMIIPHY), -EINVAL,
	       "the MII ioctl on a closed port: -EINVAL");
	end();
}

// ---- datapath -----------------------------------------------------------------------------------

// Pairs of (in flight, queue stopped) sampled while the ring drains.
void check_stop_and_wake()
{
	net_device *dev = port(1);
	rhine_state *rp = rp_of(1);
	static skbuff *frames[RHINE_TX_QUEUE_LEN];
	// The buffers are all made beforehand, so the loop below does nothing but hand them to the
	// driver.
	for (unsigned int i = 0; i < RHINE_TX_QUEUE_LEN; i++)
		frames[i] = make_frame(1, 1514, kKorina, static_cast<u8>(i));
	unsigned int tx_before = static_cast<unsigned int>(rp->tx_packets);
	// With the port's interrupt off, finished frames are not reclaimed: tx_dirty stands still and
	// the in-flight count equals the number of frames handed over. The ring has to be empty at
	// this point for that to hold.
	disable_irq(rp->irq);
	bool stopped_early = false;
	for (unsigned int i = 0; i < RHINE_TX_QUEUE_LEN; i++) {
		// Sampled before each frame, so the last sample sees 57 in flight; only the frame after it
		// may stop the queue.
		stopped_early |= netif_queue_stopped(dev);
		// Called directly, past the queueing layer, so that each call puts its frame on the ring
		// at once.
		dev->driver_ops->transmit_frame(frames[i], dev);
	}
	check(!stopped_early, "57 in flight leave the queue open", 0, 1);
	check(netif_queue_stopped(dev), "the 58th stops it", 1, 0);
	expect(rp->tx_cur - rp->tx_dirty, 58, "58 in flight");
	enable_irq(rp->irq);
	bool wrong = false;
	bool woke = false;
	unsigned long until = jiffies + HZ;
	while (rp->tx_cur != rp->tx_dirty && time_before(jiffies, until)) {
		// Interrupts are off for the two reads so that a reclaim on this processor cannot fall
		// between them and pair an old count with a new queue state.
		unsigned long flags = arch_local_irq_save();
		unsigned int in_flight = rp->tx_cur - rp->tx_dirty;
		bool stopped = netif_queue_stopped(dev);
		arch_local_irq_restore(flags);
		// Going down from 58, the queue must still be stopped at 54 and awake at 53. Either
		// disagreement is remembered, as a later sample would look right again.
		wrong |= (in_flight >= 54 && !stopped) || (in_flight < 54 && stopped);
		woke |= !stopped;
	}
	check(!wrong, "stopped while 54 or more are in flight, awake below", 0, 1);
	// Separate from the check above, which would also pass if the ring drained before any sample
	// saw the queue awake.
	check(woke, "the queue wakes", 1, 0);
	check(wait_until([&] { return rp->tx_packets == tx_before + 58; }, 500), "all 58 are sent", 58,
	      static_cast<long>(rp->tx_packets - tx_before));
}

void check_forced_media()
{
	net_device *dev = open_port(2);
	check(!netif_carrier_ok(dev), "the unwired port has no carrier", 0, 1);
	ethtool_link_settings ls = {};
	// Reads the current settings first, so that the fields not changed below keep the driver's own
	// values.
	dev->ethtool_ops->link_settings_get(dev, &ls);
	ls.autoneg = AUTONEG_DISABLE;
	ls.speed = 100;
	ls.duplex = DUPLEX_FULL;
	expect(dev->ethtool_ops->link_settings_set(dev, &ls), 0, "forced media set");
	check(netif_carrier_ok(dev), "forced media: carrier on with the PHY's link down", 1, 0);
	// Read straight from the PHY, to show that the carrier comes from the forced setting and not
	// from a link that came up meanwhile.
	expect(rhine_mii_read(dev, 1, MII_BMSR) & BMSR_LSTATUS, 0, "the PHY still has no link");
	close_port(2);
}

void case_datapath()
{
	begin();
	open_port(0);
	open_port(1);
	msleep(10);
	send(1, 42, kKorina, 1);
	check(wait_until([] { return taps[0].nseen >= 1; }, 100), "a frame reaches the Korina port", 1, taps[0].nseen);
	// 60 bytes is the Ethernet minimum without the checksum, so 18 bytes are added.
	expect(taps[0].seen[0].len, 60, "a 42-byte frame leaves as 60");
	for (u8 i = 0; i < 3; i++)
		send(0, 1514, port(1)->address, i);
	check(wait_until([] { return taps[1].nseen >= 3; }, 100), "Korina's full frames arrive", 3, taps[1].nseen);
	expect(count_good(1, 1514), 3, "whole");
	// An exact 4542, which holds only because nothing else has reached eth1 since it opened.
	expect(rp_of(1)->rx_bytes, 3 * 1514, "rx_bytes");
	check_stop_and_wake();
	check_forced_media();
	close_port(1);
	close_port(0);
	end();
}

// ---- mgmt ---------------------------------------------------------------------------------------

void case_mgmt()
{
	begin();
	check_probe_lines("Rhine III (Management Adapter)");
	open_port(1);
	open_port(2);
	// Differs from revision 0x86's 0xA43 in bit 0x400 alone.
	expect(rp_of(1)->quirks, 0xE43, "revision 0x90: quirks");
	expect(port(1)->features & 0x380, 0x380, "hardware VLAN insertion, stripping and filtering");
	expect(reg8(1, RHINE_TX_CONFIG) & 0x01, 0x01, "tagging on");
	expect(reg8(1, RHINE_BUS_CONFIG1) & 0x80, 0x80, "VLAN filtering on");

	// 40 ids: the 32 lowest go into the VLAN CAM.
	rtnl_lock();
	for (u16 vid = 100; vid < 140; vid++)
		vlan_vid_add(port(2), ETH_P_8021Q, vid);
	rtnl_unlock();
	int active = 0;
	// Walks the entire id range, so a stray id outside 100 to 139 would spoil the count too.
	for (u16 vid = 0; vid < 4096; vid++)
		active += test_bit(vid, rp_of(2)->active_vlans);
	expect(active, 40, "40 active ids");
	// The control value chooses which CAM the mask register shows: 0x03 the VLAN one, 0x01 the
	// address one. It is set back to 0x00 after each look.
	iowrite8(0x03, io_reg(rp_of(2)->base, RHINE_CAM_CONTROL));
	expect(reg32(2, RHINE_CAM_MASK), 0xFFFFFFFFu, "32 VLAN CAM entries in use");
	iowrite8(0x00, io_reg(rp_of(2)->base, RHINE_CAM_CONTROL));

	// Tagged from eth1 (inserted by its chip), stripped by eth2's.
	struct {
		u16 vid;
		bool arrives;
		const char *what;
	} const tagged[] = {
		{100, true, "the lowest id passes the VLAN CAM"},
		{131, true, "the 32nd lowest"},
		{132, false, "the 33rd lowest is filtered"},
	};
	for (const auto &c : tagged) {
		taps[2].nseen = 0;
		skbuff *skb = make_frame(1, 100, port(2)->address, static_cast<u8>(c.vid));
		// The tag is carried beside the data with priority 1 (0x2000), which leaves the insertion
		// to eth1's chip.
		__vlan_hwaccel_put_tag(skb, ETH_P_8021Q, static_cast<u16>(0x2000 | c.vid));
		dev_queue_xmit(skb);
		msleep(10);
		check((taps[2].nseen == 1) == c.arrives, c.what, c.arrives, taps[2].nseen);
		if (c.arrives && taps[2].nseen == 1) {
			// 0x1000 marks a tag as present. For id 100 (0x64) the value is 0x1000 + 0x2000 + 0x64
			// = 0x3064, which shows that the priority survived as well.
			expect(taps[2].seen[0].vlan_tci, 0x1000 | 0x2000 | c.vid, "the stripped tag, out of band");
			expect(taps[2].seen[0].vlan_protocol, ETH_P_8021Q, "as 0x8100");
			expect(taps[2].seen[0].len, 100, "the frame without its tag");
			check(taps[2].seen[0].good, "whole", 1, 0);
		}
	}
	rtnl_lock();
	for (u16 vid = 100; vid < 140; vid++)
		vlan_vid_del(port(2), ETH_P_8021Q, vid);
	rtnl_unlock();
	iowrite8(0x03, io_reg(rp_of(2)->base, RHINE_CAM_CONTROL));
	expect(reg32(2, RHINE_CAM_MASK), 0u, "the VLAN CAM empties");
	iowrite8(0x00, io_reg(rp_of(2)->base, RHINE_CAM_CONTROL));

	// 32 groups fill the address CAM; the hash is left alone.
	join_groups(port(1), 1, 32);
	iowrite8(0x01, io_reg(rp_of(1)->base, RHINE_CAM_CONTROL));
	expect(reg32(1, RHINE_CAM_MASK), 0xFFFFFFFFu, "32 groups fill the address CAM");
	iowrite8(0x00, io_reg(rp_of(1)->base, RHINE_CAM_CONTROL));
	taps[1].nseen = 0;
	// Group 32, the last one joined, so it exercises the CAM's final entry.
	u8 group[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x20};
	send(2, 100, group, 7);
	msleep(10);
	expect(taps[1].nseen, 1, "a group in the CAM is heard");
	leave_groups(port(1), 1, 32);

	rtnl_lock();
	dev_set_promiscuity(port(2), 1);
	rtnl_unlock();
	expect(reg8(2, RHINE_BUS_CONFIG1) & 0x80, 0, "promiscuous: VLAN filtering off");
	rtnl_lock();
	dev_set_promiscuity(port(2), -1);
	rtnl_unlock();
	expect(reg8(2, RHINE_BUS_CONFIG1) & 0x80, 0x80, "and on again");
	close_port(1);
	close_port(2);
	end();
}

// ---- rhine_one ----------------------------------------------------------------------------------

void case_rhine_one()
{
	begin();
	check_probe_lines("Rhine");
	open_port(1);
	open_port(2);
	expect(rp_of(1)->quirks, 0x900, "revision 0x10: quirks");
	expect(pci_resource_len(pdev_of(port(1)), 1), 128, "a 128-byte window");
	check(rp_of(1)->tx_bounce_block != nullptr, "bounce buffers", 1, 0);
	expect(port(1)->features & 0x9, 0x9, "scatter-gather and checksums, done in software");

	// Frames at an odd address go through the bounce buffers.
	for (u8 i = 0; i < 3; i++) {
		skbuff *skb = alloc_skb(300, GFP_KERNEL);
		// Offsets of 1, 2 and 3 bytes with lengths of 100, 101 and 102. Length and index rise
		// together, so the check below can tie each frame's length to its index.
		skb_reserve(skb, 1 + i);
		fill(skb_put(skb, 100 + i), 100 + i, port(2)->address, port(1)->address, i);
		skb->dev = port(1);
		skb->protocol = eth_type(kType);
		dev_queue_xmit(skb);
	}
	check(wait_until([] { return taps[2].nseen >= 3; }, 100), "unaligned frames arrive", 3, taps[2].nseen);
	bool whole = true;
	for (int i = 0; i < taps[2].nseen; i++)
		whole &= taps[2].seen[i].good && taps[2].seen[i].len == 100 + taps[2].seen[i].index;
	check(whole, "whole, through the bounce buffers", 1, 0);

	u32 dropped = port(1)->stats.tx_dropped;
	skbuff *big = alloc_skb(2100, GFP_KERNEL);
	skb_reserve(big, 2);
	fill(skb_put(big, 2000), 2000, port(2)->address, port(1)->address, 9);
	big->dev = port(1);
	// Handed to the driver directly, so the drop is already counted when the call returns. The
	// driver must also free the buffer, or end() finds it alive.
	port(1)->driver_ops->transmit_frame(big, port(1));
	expect(port(1)->stats.tx_dropped, dropped + 1, "2000 bytes needing a bounce buffer: dropped");
	close_port(1);
	close_port(2);
	end();
}

// ---- underflow and stall ------------------------------------------------------------------------

void case_underflow()
{
	begin();
	open_port(0);
	open_port(1);
	msleep(10);
	// The pause after each frame keeps them apart on the ring, so the underflow hits one frame by
	// itself.
	for (u8 i = 0; i < 5; i++) {
		send(1, 200, kKorina, i);
		msleep(5);
	}
	check(wait_until([] { return taps[0].nseen >= 5; }, 200), "all five frames arrive", 5, taps[0].nseen);
	// Requires exactly five, so a frame delivered twice fails here even though the wait above
	// accepts more.
	bool in_order = taps[0].nseen == 5;
	for (int i = 0; i < taps[0].nseen && in_order; i++)
		in_order = taps[0].seen[i].index == i && taps[0].seen[i].good;
	check(in_order, "the one that ran dry was sent again, in order", 1, 0);
	expect(port(1)->stats.tx_fifo_errors, 1, "tx_fifo_errors");
	expect(port(1)->stats.tx_errors, 1, "tx_errors");
	// Doubled from the 0x20 that test_probe_state finds after opening.
	expect(rp_of(1)->tx_thresh, 0x40, "the threshold is raised to 0x40");
	// The resent frame counts once, as a success, besides its entry in the error counters.
	expect(rp_of(1)->tx_packets, 5, "five sent");
	close_port(1);
	close_port(0);
	end();
}

void case_stall()
{
	begin();
	open_port(0);
	net_device *dev = open_port(1);
	msleep(10);
	// More than the 58 that stop the queue plus the two that get out, so the queue is bound to
	// stop.
	for (u8 i = 0; i < 70; i++)
		send(1, 100, kKorina, i);
	msleep(500);
	expect(taps[0].nseen, 2, "the transmitter stalls at the third frame");
	check(netif_xmit_stopped(netdev_get_tx_queue(dev, 0)), "the queue stops", 1, 0);
	unsigned long t = jiffies;
	check(wait_until([] { return captured_has("Transmit timed out, status "); }, 10000),
	      "the watchdog's message", 1, 0);
	// Adds back the msleep(500) that passed before t was read; 125 ticks for 500 ms corresponds to
	// 250 a second. The upper bound allows two seconds of slack.
	long waited = static_cast<long>(jiffies - t) + 125;
	check(waited >= 500 && waited <= 500 + 2 * static_cast<long>(HZ), "after 500 jiffies", 500, waited);
	check(captured_has(", PHY status 782d, resetting...\n"), "with the PHY's status", 1, 0);
	check(wait_until([dev] { return !netif_xmit_stopped(netdev_get_tx_queue(dev, 0)); }, 2000),
	      "the reset wakes the queue", 1, 0);
	// Taken after the queue wakes, so frames that arrived earlier do not count as resumed traffic.
	int before = taps[0].nseen;
	for (u8 i = 0; i < 5; i++)
		send(1, 100, kKorina, static_cast<u8>(100 + i));
	check(wait_until([before] { return taps[0].nseen >= before + 5; }, 200), "traffic resumes", 5,
	      taps[0].nseen - before);
	check(port(1)->stats.tx_errors >= 1, "the reset counts a transmit error", 1, port(1)->stats.tx_errors);
	close_port(1);
	close_port(0);
	end();
}

// ---- presets and mismatch -----------------------------------------------------------------------

void case_presets()
{
	// No port is opened in this case: everything it looks for was printed during the probe and
	// kept by the early console capture.
	check(captured_has("via-rhine 0000:00:01.0: Woke system up. Reason: Magic packet\n"),
	      "a magic-packet wake-up is reported at probe", 1, 0);
	check(captured_has("via-rhine 0000:00:01.1: Invalid MAC address: 00:00:00:00:00:00\n"),
	      "an all-zero station address is refused", 1, 0);
	check(captured_has("via-rhine 0000:00:01.1: Using random MAC address: "), "a random one is taken", 1, 0);
	net_device *dev = dev_get_by_name(&init_net, "eth2");
	check(dev != nullptr, "eth2 exists", 1, 0);
	if (dev) {
		expect(dev->addr_assign_type, 1, "marked random");
		// Bit 0x01 clear means unicast and bit 0x02 set means locally administered, as a random
		// address must be.
		expect(dev->address[0] & 0x03, 0x02, "locally administered, unicast");
		check(is_valid_ether_addr(dev->address), "valid", 1, 0);
		dev_put(dev);
	}
}

void case_mismatch()
{
	check(captured_has("via-rhine 0000:00:01.0: MMIO do not match PIO [7a] (00 != 01)\n"),
	      "a byte differing between the windows fails the probe", 1, 0);
	net_device *dev = dev_get_by_name(&init_net, "eth1");
	// Device 1, function 1 encodes as 1 * 8 + 1 = 9. The failed function 0 takes no name, so its
	// sibling becomes eth1.
	check(dev && rhine_of(dev)->pdev->dev_fn == 9, "only function 1 became eth1", 9,
	      dev ? static_cast<long>(rhine_of(dev)->pdev->dev_fn) : -1);
	if (dev)
		dev_put(dev);
	check(!dev_get_by_name(&init_net, "eth2"), "and there is no eth2", 0, 1);
}

// ---- fuzz and tap -------------------------------------------------------------------------------

namespace kf = korina_frames;

// Set from the tap once the closing frame is recognised; fuzz_sent is filled in by that same call,
// so read it only after this is true.
bool fuzz_end_seen;
unsigned int fuzz_sent;
packet_type_handler fuzz_tap;

int fuzz_tap_receive(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	const u8 *f = skb_mac_header(skb);
	unsigned int len = static_cast<unsigned int>(skb->data - f) + skb->len;
	if (kf::fuzz_end(f, len, &fuzz_sent))
		fuzz_end_seen = true;
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

// The fuzz source's frames up the stack through eth1 (its station address
// the board's), until its closing one.
void case_fuzz()
{
	begin();
	net_device *dev = dev_get_by_name(&init_net, "eth1");
	check(dev != nullptr, "eth1 exists", 1, 0);
	if (!dev)
		return;
	// A tap of its own, as tap_receive would skip frames of other types and stop recording after
	// 256.
	fuzz_tap = {ETH_P_ALL, dev, fuzz_tap_receive, nullptr, nullptr, {}};
	dev_add_pack(&fuzz_tap);
	rtnl_lock();
	expect(dev_open(dev), 0, "eth1 opens");
	rtnl_unlock();
	check(wait_until([] { return fuzz_end_seen; }, 30000), "a good frame still arrives after the fuzz", 1, 0);
	expect(fuzz_sent, 10000, "after every fuzzed frame");
	rhine_state *rp = rhine_of(dev);
	printk("rhine fuzz: rx_packets %llu, rx_errors %u, crc %u, length %u, frame %u, missed %u\n",
	       static_cast<unsigned long long>(rp->rx_packets), dev->stats.rx_errors, dev->stats.rx_crc_errors,
	       dev->stats.rx_length_errors, dev->stats.rx_frame_errors, dev->stats.rx_missed_errors);
	// A loose bound, because many fuzzed frames are expected to end up in the error counters
	// printed above.
	check(rp->rx_packets > 1000, "frames went up the stack", 1000, static_cast<long>(rp->rx_packets));
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	dev_remove_pack(&fuzz_tap);
	dev_put(dev);
	end();
}

// Pings to broadcast for the host program on the tap's far side
// (korina_tap_peer), through eth1; it answers each.
void case_tap()
{
	begin();
	net_device *dev = open_port(1);
	int pongs = 0;
	// At most 50 pings, 100 ms apart, so the host program has about five seconds to give its five
	// answers.
	for (unsigned int i = 0; i < 50 && pongs < 5; i++) {
		skbuff *skb = alloc_skb(64, GFP_KERNEL);
		kf::fill(skb_put(skb, 64), 64, kf::kBroadcast, dev->address, kf::kPing, static_cast<u8>(i));
		skb->dev = dev;
		skb->protocol = eth_type(static_cast<u16>(kf::kType));
		dev_queue_xmit(skb);
		msleep(100);
		// The tap keeps all its frames, so the answers are counted anew on each pass and not added
		// to the last total.
		pongs = 0;
		for (int k = 0; k < taps[1].nseen; k++)
			pongs += taps[1].seen[k].len == 64;
	}
	check(pongs >= 5, "the host program answers over the tap", 5, pongs);
	close_port(1);
	end();
}

const selftest::named_case cases[] = {
	{"probe", case_probe},	     {"datapath", case_datapath}, {"mgmt", case_mgmt},
	{"rhine_one", case_rhine_one}, {"underflow", case_underflow}, {"stall", case_stall},
	{"presets", case_presets},     {"fuzz", case_fuzz}, {"tap", case_tap},     {"mismatch", case_mismatch},
};

// Runs as a late initcall, after device initcalls have finished, so the driver's probe output is
// complete when a case looks for it.
int rhine_selftest()
{
	selftest::run_named_case(boot_cmdline_text, "rhine_selftest=", cases);
	return 0;
}
late_initcall(rhine_selftest);

// The capture has to start before the driver probes, since several cases search for lines printed
// then.
int capture_early()
{
	capture_console_register();
	return 0;
}
early_initcall(capture_early);

}  // namespace
