// The IPv6 support functions: address types, the extension-header walkers
// on hand-built headers, and the offload table's slots.
#include "net_packets.h"

#include "net/ipv6.h"

using namespace quarn;
using namespace net_test;

namespace {

// Checks IPv6 helper functions on inputs whose answers can be worked out by hand. Address types
// come from a table, the header walks run over packets built by ipv6_packet, and the offload table
// is tried with two competing records. The walkers take several arguments that are both read and
// written, so the tests set these again between calls.
class Ipv6Support : public Fixture {};

// Bytes not given stay zero, so an empty list is the address ::. The list may hold at most 16
// bytes.
in6_addr addr(std::initializer_list<u8> bytes)
{
	in6_addr a{};
	unsigned int i = 0;
	for (u8 b : bytes)
		a.s6_addr[i++] = b;
	return a;
}

TEST_F(Ipv6Support, AddressTypes)
{
	// The expected value has the scope in its upper 16 bits and the type bits below. For multicast
	// the scope is the low nibble of the second byte: ff05::2 gives 0x0005 on top.
	struct {
		const char *what;
		in6_addr a;
		int type;
	} cases[] = {
		{"::ffff:1.2.3.4", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}), 0x000E1000},
		{"::1.2.3.4", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), 0x000E0081},
		{"ff02::1", addr({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00020022},
		{"ff01::1", addr({0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00010012},
		{"ff05::2", addr({0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 0x00050042},
		{"ff0e::2", addr({0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), 0x000E0002},
		{"::", addr({}), 0},
		{"::1", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00020011},
		{"fe80::1", addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00020021},
		{"fec0::1", addr({0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x00050041},
		{"fc00::1", addr({0xfc, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x000E0001},
		{"2001:db8::1", addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 0x000E0001},
		{"::1:0:0:1", addr({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}), 0x000E0001},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.type, __ipv6_addr_type(&c.a)) << c.what;
}

// An IPv6 packet: the fixed header whose next header is first, then the
// given header bytes, with the network header set.
skbuff *ipv6_packet(u8 first, std::initializer_list<u8> rest)
{
	// The 20 zero bytes after the listed headers leave room for a transport header.
	skbuff *skb = alloc_skb(64 + 40 + rest.size() + 20, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, static_cast<unsigned int>(40 + rest.size() + 20));
	std::memset(p, 0, 40 + rest.size() + 20);
	p[0] = 0x60;
	p[6] = first;
	unsigned int i = 40;
	for (u8 b : rest)
		p[i++] = b;
	skb_reset_network_header(skb);
	return skb;
}

TEST_F(Ipv6Support, ExtensionHeaderWalks)
{
	// Hop-by-hop (8 bytes, a router alert option), then TCP.
	skbuff *skb = ipv6_packet(NEXTHDR_HOP, {6, 0, 5, 2, 0, 0, 1, 0});
	unsigned int off = 0;
	int flags = 0;
	EXPECT_EQ(6, ipv6_find_hdr(skb, &off, 6, nullptr, &flags)) << "stepped over";
	EXPECT_EQ(48u, off);
	// The offset is also an input: left at 48, it would be taken as the place to start from.
	off = 0;
	EXPECT_EQ(0, ipv6_find_hdr(skb, &off, NEXTHDR_HOP, nullptr, nullptr)) << "the hop-by-hop header matches";
	EXPECT_EQ(40u, off);
	off = 0;
	EXPECT_EQ(-ENOENT, ipv6_find_hdr(skb, &off, NEXTHDR_UDP, nullptr, nullptr)) << "missing";
	// The options begin two bytes into the header, after its next-header and length bytes, hence
	// 42.
	EXPECT_EQ(42, ipv6_find_tlv(skb, 40, 5)) << "the router alert";
	EXPECT_EQ(-1, ipv6_find_tlv(skb, 40, 7));
	u8 nh = NEXTHDR_HOP;
	// Starts nonzero, so that the 0 expected below shows the call wrote it.
	be16 frag = 1;
	EXPECT_EQ(48, ipv6_skip_exthdr(skb, 40, &nh, &frag));
	EXPECT_EQ(6, nh);
	EXPECT_EQ(0, frag);
	kfree_skb(skb);

	// A non-first fragment (offset 8 units) of UDP.
	skb = ipv6_packet(NEXTHDR_FRAGMENT, {17, 0, 0, 0x40, 0, 0, 0, 9});
	nh = NEXTHDR_FRAGMENT;
	EXPECT_EQ(40, ipv6_skip_exthdr(skb, 40, &nh, &frag)) << "stops at the fragment header";
	// The fragment field keeps the offset above three flag bits, so 8 units read as 0x40, which is
	// also 64 in bytes.
	EXPECT_EQ(0x40, net_to_host16(frag));
	EXPECT_EQ(NEXTHDR_FRAGMENT, nh);
	off = 0;
	flags = 0;
	unsigned short fragoff = 0;
	// A target of -1 asks for the last header. In a later fragment that is the protocol the
	// fragment header names, as the bytes behind it are the middle of a datagram.
	EXPECT_EQ(17, ipv6_find_hdr(skb, &off, -1, &fragoff, &flags));
	EXPECT_EQ(0x40, fragoff);
	EXPECT_EQ(IP6_FH_F_FRAG, flags);
	off = 0;
	EXPECT_EQ(-ENOENT, ipv6_find_hdr(skb, &off, 17, nullptr, nullptr)) << "past a later fragment nothing is known";
	kfree_skb(skb);

	skb = ipv6_packet(NEXTHDR_NONE, {});
	nh = NEXTHDR_NONE;
	EXPECT_EQ(-1, ipv6_skip_exthdr(skb, 40, &nh, &frag)) << "no next header";
	kfree_skb(skb);
	EXPECT_TRUE(ipv6_ext_hdr(60) && ipv6_ext_hdr(59) && !ipv6_ext_hdr(6) && !ipv6_ext_hdr(50));
}

TEST_F(Ipv6Support, OffloadSlotsTakeOneRecord)
{
	ip_proto_offload a{}, b{};
	EXPECT_EQ(0, inet6_add_offload(&a, 200));
	EXPECT_EQ(-1, inet6_add_offload(&b, 200));
	EXPECT_EQ(&a, inet6_offloads[200]) << "unchanged";
	// Removal needs the record that holds the slot, so b cannot evict a.
	EXPECT_EQ(-1, inet6_del_offload(&b, 200));
	EXPECT_EQ(&a, inet6_offloads[200]);
	// The records are locals of this test, so the slot must be emptied before it returns.
	EXPECT_EQ(0, inet6_del_offload(&a, 200));
	EXPECT_EQ(nullptr, inet6_offloads[200]);
}

}  // namespace
