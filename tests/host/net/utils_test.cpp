// The networking helpers (address parsers, the warning rate limit,
// checksum updates, fill-once keys, the event chain) and the Ethernet
// helpers (classification, link headers and their cache, address and MTU
// slots, the MAC text form).
#include "net_test.h"

#include "net/etherdevice.h"
#include "net/neighbour.h"
#include "net/sockaddr.h"
#include "net/utils.h"

using namespace quarn;
using namespace net_test;

namespace {

// Adds nothing to the fixture. The cases that need a device make and destroy their own.
class Utils : public Fixture {};

TEST_F(Utils, Ipv4TextForms)
{
	const struct {
		const char *text;
		int delim;
		bool ok;
		u8 addr[4];
		int stop;  // where parsing stopped
	} cases[] = {
		{"192.168.0.1", '\0', true, {192, 168, 0, 1}, 11},
		{"10.0.0.1:80", -1, true, {10, 0, 0, 1}, 8},
		{"0.0.0.0", '\0', true, {0, 0, 0, 0}, 7},
		{"256.1.1.1", '\0', false, {}, 2},
		{"1.2.3", '\0', false, {}, 5},
		{"1..2.3", '\0', false, {}, 2},
		{"1.2.3.4.5", '\0', false, {}, 7},
		{"1.2.3.4x", '\0', false, {}, 7},
		{"1.2.3.4 rest", ' ', true, {1, 2, 3, 4}, 7},
	};
	for (const auto &c : cases) {
		u8 out[4] = {9, 9, 9, 9};
		const char *end = nullptr;
		EXPECT_EQ(c.ok ? 1 : 0, in4_pton(c.text, -1, out, c.delim, &end)) << c.text;
		EXPECT_EQ(c.stop, end - c.text) << c.text;
		if (c.ok)
			EXPECT_EQ(0, std::memcmp(out, c.addr, 4)) << c.text;
	}
	u8 out[4];
	EXPECT_EQ(1, in4_pton("1.2.3.4999", 7, out, '\0', nullptr)) << "the length bounds the text";
	EXPECT_EQ(host_to_net32(0x01020304), in_aton("1.2.3.4"));
	// Parts that are not there count as zero at the end of the address.
	EXPECT_EQ(host_to_net32(0x01020000), in_aton("1.2"));
	// 260 is 0x104: its low byte gives the third part, 4, and the bit above falls into the second
	// part, turning 2 into 3. Unlike in4_pton() this parser has no way to report an error.
	EXPECT_EQ(host_to_net32(0x01030400), in_aton("1.2.260")) << "a part above 255 spills";
}

// A "::" stands for as many zero groups as are missing, which may be a single one, as in
// "1:2:3:4:5:6::8". It may appear once. A group has at most four digits, so "01234" is refused
// although its value would fit, and the last four bytes may be written in dotted form.
TEST_F(Utils, Ipv6TextForms)
{
	const struct {
		const char *text;
		bool ok;
		u8 addr[16];
	} cases[] = {
		{"::", true, {}},
		{"::1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"fe80::1", true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
		{"::ffff:192.0.2.1", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
		{"1:2:3:4:5:6:7:8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
		{"1:2:3:4:5:6::8", true, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0, 0, 8}},
		{"2001:db8::abcd:1", true, {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 1}},
		{"1:2:3:4:5:6:7:8:9", false, {}},
		{"1::2::3", false, {}},
		{"12345::", false, {}},
		{"01234::", false, {}},
		{":1", false, {}},
		{"1:2", false, {}},
		{"g::", false, {}},
	};
	for (const auto &c : cases) {
		u8 out[16];
		// A nonzero filling, so that the groups left out by "::" have to be cleared by the parser.
		std::memset(out, 0x55, 16);
		int ok = in6_pton(c.text, -1, out, '\0', nullptr);
		EXPECT_EQ(c.ok ? 1 : 0, ok) << c.text;
		if (c.ok && ok)
			EXPECT_EQ(0, std::memcmp(out, c.addr, 16)) << c.text;
	}
}

TEST_F(Utils, TheEleventhWarningWithinFiveSecondsIsSuppressed)
{
	// The limiter is a global that earlier warnings may have used; a begin of 0 makes the next
	// call open a new window.
	net_warning_ratelimit.begin = 0;
	net_warning_ratelimit.printed = net_warning_ratelimit.missed = 0;
	for (int i = 0; i < 10; i++)
		EXPECT_NE(0, net_ratelimit()) << "call " << i + 1;
	EXPECT_EQ(0, net_ratelimit()) << "the eleventh";
	net_env::advance_jiffies(1250);
	// The window lasts 1250 jiffies, five seconds, and its last jiffy still belongs to it. This is
	// the second refused call after the eleventh, hence the 2 in the message below.
	EXPECT_EQ(0, net_ratelimit()) << "still within the 1250 jiffies";
	// The summary is printed by the call that opens the next window, so the log is emptied just
	// before it.
	net_env::clear_log();
	net_env::advance_jiffies(1);
	EXPECT_NE(0, net_ratelimit()) << "a new window";
	EXPECT_TRUE(net_env::log_has("net_ratelimit: 2 callbacks suppressed"));
}

TEST_F(Utils, HeaderChecksumCoversEveryWordAtAnyAddress)
{
	// Headers of 5 to 15 words at every alignment: the sum of the
	// general routine over the same bytes.
	u8 buf[4 + 60];
	for (unsigned int i = 0; i < sizeof(buf); i++)
		buf[i] = static_cast<u8>(i * 37 + 11);
	// The header length is a four-bit count of words, so 15 is its largest value; 5 is a header
	// without options.
	for (unsigned int ihl = 5; ihl <= 15; ihl++)
		for (unsigned int off = 0; off < 4; off++)
			EXPECT_EQ(csum_fold(csum_partial(buf + off, ihl * 4, 0)), ip_fast_csum(buf + off, ihl))
				<< ihl << " words at offset " << off;
}

TEST_F(Utils, ChecksumReplacementMatchesARecomputation)
{
	u8 hdr[20] = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	// The checksum bytes 10 and 11 are zero while the sum is computed. Once the sum is stored
	// there, adding up the whole header gives 0, which is the test a receiver makes.
	u16 sum = ip_fast_csum(hdr, 5);
	std::memcpy(hdr + 10, &sum, 2);
	EXPECT_EQ(0, ip_fast_csum(hdr, 5));
	// The addresses are moved as raw bytes, so they stay in network order on any host.
	u32 from, to;
	std::memcpy(&from, hdr + 12, 4);
	const u8 nat[4] = {192, 168, 7, 9};
	std::memcpy(&to, nat, 4);
	std::memcpy(hdr + 12, nat, 4);
	u16 field;
	std::memcpy(&field, hdr + 10, 2);
	// Corrects the stored sum from the old and the new address alone, without reading the rest of
	// the header.
	csum_replace4(&field, from, to);
	std::memcpy(hdr + 10, &field, 2);
	EXPECT_EQ(0, ip_fast_csum(hdr, 5)) << "the header still checks";

	// A transport checksum through the pseudo-header, complete state.
	skbuff *skb = linear_skb(0, 10);
	skb->checksum_state = CHECKSUM_COMPLETE;
	skb->csum = 0x1234;
	u16 tsum = 0xabcd;
	inet_proto_csum_replace4(&tsum, skb, from, to, true);
	// In ones' complement arithmetic adding the inverse subtracts, so summing these two words
	// takes the old address out and puts the new one in.
	u32 diff[] = {~from, to};
	EXPECT_EQ(csum_fold(csum_partial(diff, 8, ~csum_unfold(0xabcd))), tsum);
	// With a complete checksum the buffer's own sum covers the changed data too, so it has to
	// follow the change along with the transport field.
	EXPECT_EQ(~csum_partial(diff, 8, ~0x1234u), skb->csum);
	// Partial: only a pseudo-header field changes the stored sum.
	skb->checksum_state = CHECKSUM_PARTIAL;
	tsum = 0x1111;
	inet_proto_csum_replace4(&tsum, skb, from, to, false);
	EXPECT_EQ(0x1111, tsum);
	inet_proto_csum_replace4(&tsum, skb, from, to, true);
	// In the partial state the field holds a sum that is not inverted yet, so 0x1111 goes in as it
	// is and the inversion done by csum_fold() is undone.
	EXPECT_EQ(static_cast<u16>(~csum_fold(csum_partial(diff, 8, 0x1111))), tsum);
	kfree_skb(skb);
}

TEST_F(Utils, EachCallSiteGetsItsRandomBytesOnce)
{
	u32 a = 0, b = 0;
	// The once-only state belongs to the place in the source where net_get_random_once is written.
	// Wrapping it in a lambda lets the same place run twice, and the second lambda is a place of
	// its own.
	auto first = [](u32 *v) { return net_get_random_once(v, sizeof(*v)); };
	auto second = [](u32 *v) { return net_get_random_once(v, sizeof(*v)); };
	EXPECT_TRUE(first(&a));
	u32 kept = a;
	EXPECT_FALSE(first(&a)) << "filled once";
	EXPECT_EQ(kept, a);
	EXPECT_TRUE(second(&b)) << "another call site fills its own";
	// Two random words are equal about once in four thousand million runs.
	EXPECT_NE(a, b);
}

TEST_F(Utils, NetEventsReachTheirListeners)
{
	// Static because the callback captures nothing, as it must to become a plain function pointer.
	// It is set to zero separately so that a repeated run starts afresh.
	static int calls;
	calls = 0;
	notifier_entry nb = {[](notifier_entry *, unsigned long ev, void *) {
				     // Adds the event number instead of counting calls, so the final 1 shows both
				     // a single delivery and the right event.
				     calls += static_cast<int>(ev);
				     return NOTIFY_OK;
			     },
			     nullptr, 0};
	register_netevent_notifier(&nb);
	EXPECT_EQ(NOTIFY_OK, call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, nullptr));
	// The entry is on this function's stack, so it has to leave the chain before the function
	// returns; the second event shows that it did.
	unregister_netevent_notifier(&nb);
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, nullptr);
	EXPECT_EQ(1, calls);
}

// ---- Ethernet -----------------------------------------------------------------------------------

skbuff *frame(const u8 dest[6], u16 type, std::vector<u8> payload)
{
	skbuff *skb = alloc_skb(64 + 14 + payload.size(), GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, 14 + static_cast<unsigned int>(payload.size()));
	std::memcpy(p, dest, 6);
	const u8 src[6] = {2, 0, 0, 0, 0, 0x99};
	std::memcpy(p + 6, src, 6);
	p[12] = static_cast<u8>(type >> 8);
	p[13] = static_cast<u8>(type);
	std::memcpy(p + 14, payload.data(), payload.size());
	return skb;
}

// The device's address is 02:00:00:00:00:01. A destination that is neither that nor a group
// address belongs to another host, and GRO passes it by. A type below 0x0600 is a length, as
// 0x05DC (1500) is here, so the protocol comes from the first payload bytes: ff ff gives 0x0001,
// anything else such as aa aa gives 0x0004.
TEST_F(Utils, TypeTransClassifiesTheDestination)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	net_device *dev = fd->dev;
	const struct {
		u8 dest[6];
		u16 type;
		std::vector<u8> payload;
		u8 kind;
		u16 proto;
		bool gro_skip;
	} cases[] = {
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0800, {0, 0}, PACKET_BROADCAST, 0x0800, false},
		{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, {0, 0}, PACKET_MULTICAST, 0x0800, false},
		{{0x02, 0x00, 0x00, 0x00, 0x00, 0x07}, 0x0806, {0, 0}, PACKET_OTHERHOST, 0x0806, true},
		{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x0800, {0, 0}, PACKET_HOST, 0x0800, false},
		{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x05DC, {0xff, 0xff}, PACKET_HOST, 0x0001, false},
		{{0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, 0x05DC, {0xaa, 0xaa}, PACKET_HOST, 0x0004, false},
	};
	for (const auto &c : cases) {
		skbuff *skb = frame(c.dest, c.type, c.payload);
		// Kept because the call pulls the 14 header bytes off the front, while the MAC header has
		// to stay where the frame began.
		u8 *start = skb->data;
		be16 proto = eth_type_trans(skb, dev);
		EXPECT_EQ(eth_type(c.proto), proto) << "type " << c.type;
		EXPECT_EQ(c.kind, skb->packet_kind) << "type " << c.type;
		EXPECT_EQ(c.gro_skip, skb->gro_skip);
		EXPECT_EQ(start, skb_mac_header(skb));
		EXPECT_EQ(start + 14, skb->data);
		EXPECT_EQ(dev, skb->dev);
		kfree_skb(skb);
	}
	// Bits in which stacked devices' addresses differ still reach GRO.
	dev->local_addr_mask[5] = 0x0f;
	const u8 stacked[6] = {2, 0, 0, 0, 0, 0x07};
	skbuff *skb = frame(stacked, 0x0800, {0, 0});
	eth_type_trans(skb, dev);
	EXPECT_EQ(PACKET_OTHERHOST, skb->packet_kind);
	EXPECT_FALSE(skb->gro_skip);
	kfree_skb(skb);
	skbuff *tiny = linear_skb(0, 10);
	EXPECT_EQ(ETH_P_802_2, eth_type_trans(tiny, dev)) << "shorter than a header";
	kfree_skb(tiny);
	net_env::destroy_device(fd);
}

TEST_F(Utils, LinkHeadersAndTheirCache)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	net_device *dev = fd->dev;
	const u8 dest[6] = {2, 0, 0, 0, 0, 0x42};
	skbuff *skb = alloc_skb(64, GFP_KERNEL);
	skb_reserve(skb, 32);
	// The negative length says that the header was built but its destination is open. The 14 bytes
	// have been pushed all the same, so they are pulled off again before the next try.
	EXPECT_EQ(-14, eth_header(skb, dev, 0x0800, nullptr, nullptr, 0)) << "the neighbour layer fills the destination";
	EXPECT_EQ(0x08, skb->data[12]);
	EXPECT_EQ(0, std::memcmp(skb->data + 6, dev->address, 6));
	__skb_pull(skb, 14);
	// A device without address resolution has nobody to fill the destination in later, so it is
	// zeroed and the header counts as complete.
	dev->flags |= IFF_NOARP;
	EXPECT_EQ(14, eth_header(skb, dev, 0x0800, nullptr, nullptr, 0));
	EXPECT_EQ(0, skb->data[0] | skb->data[5]);
	__skb_pull(skb, 14);
	EXPECT_EQ(14, eth_header(skb, dev, 0x0004, dest, nullptr, 46)) << "802.3 pseudo types carry the length";
	EXPECT_EQ(46, skb->data[13]);
	// The parser reads the source from the MAC header, which has to be set to the header just
	// pushed.
	skb_reset_mac_header(skb);
	u8 src[6];
	EXPECT_EQ(6, eth_header_parse(skb, src));
	EXPECT_EQ(0, std::memcmp(src, dev->address, 6));
	kfree_skb(skb);

	static neighbour n;
	n.dev = dev;
	std::memcpy(n.link_addr, dest, 6);
	neigh_header_cache hh = {};
	// An 802.3 header carries the length of its packet, so it cannot be prepared once for many
	// packets.
	EXPECT_EQ(-1, eth_header_cache(&n, &hh, ETH_P_802_3));
	EXPECT_EQ(0, eth_header_cache(&n, &hh, ETH_P_IP));
	EXPECT_EQ(14, hh.hh_len);
	// The header has 14 bytes and starts at offset 2: the destination fills bytes 2 to 7, the
	// source 8 to 13, the type 14 and 15.
	EXPECT_EQ(0, std::memcmp(hh.hh_data + 2, dest, 6)) << "right-aligned in the first 16 bytes";
	EXPECT_EQ(0x08, hh.hh_data[14]);
	const u8 moved[6] = {2, 0, 0, 0, 0, 0x43};
	eth_header_cache_update(&hh, dev, moved);
	// Byte 7 is the last byte of the destination, the one in which the two addresses differ.
	EXPECT_EQ(0x43, hh.hh_data[7]);
	net_env::destroy_device(fd);
}

TEST_F(Utils, AddressAndMtuSlots)
{
	net_env::fake_device *fd = net_env::make_device("eth0");
	net_device *dev = fd->dev;
	for (int mtu : {68, 1500})
		EXPECT_EQ(0, eth_change_mtu(dev, mtu)) << mtu;
	// Each value is one step outside the accepted range of 68 to 1500. The check below shows that
	// a refused value leaves the last good one in place.
	for (int mtu : {67, 1501})
		EXPECT_EQ(-EINVAL, eth_change_mtu(dev, mtu)) << mtu;
	EXPECT_EQ(1500u, dev->mtu);
	sockaddr sa = {1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}};
	EXPECT_EQ(-EBUSY, eth_mac_addr(dev, &sa)) << "running, without live changes";
	dev->private_flags |= priv_flag_live_addr_change;
	EXPECT_EQ(0, eth_mac_addr(dev, &sa));
	EXPECT_EQ(0x55, dev->address[5]);
	// The lowest bit of the first byte marks a group address, which no interface may have as its
	// own, and neither may it have all zeros.
	sockaddr multicast = {1, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}, zero = {1, {}};
	EXPECT_EQ(-EADDRNOTAVAIL, eth_mac_addr(dev, &multicast));
	EXPECT_EQ(-EADDRNOTAVAIL, eth_mac_addr(dev, &zero));
	EXPECT_EQ(0, eth_validate_addr(dev));
	// Written straight into the device, past the check in eth_mac_addr(), so that the validation
	// has a bad address to find.
	std::memset(dev->address, 0, 6);
	EXPECT_EQ(-EADDRNOTAVAIL, eth_validate_addr(dev));
	char text[32];
	const u8 mac[6] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
	// Six pairs of digits, five colons and the newline: 12 + 5 + 1 = 18, without the terminator.
	EXPECT_EQ(18, sysfs_format_mac(text, mac, 6));
	EXPECT_STREQ("12:34:56:78:9a:bc\n", text);
	net_env::destroy_device(fd);
	u8 frame_bytes[60] = {};
	frame_bytes[12] = 0x08;
	EXPECT_EQ(14u, eth_get_headlen(frame_bytes, 60)) << "without a dissector: the link header";
	// Data shorter than a link header count as header in full, so the result never exceeds the
	// length given.
	EXPECT_EQ(10u, eth_get_headlen(frame_bytes, 10));
}

}  // namespace
