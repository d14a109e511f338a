// IPv6 segmentation and receive offload on hand-built frames through the
// device core, and the IPv6 helpers of UDP's checksum and fragmentation.
#include "net_packets.h"

#include "err.h"
#include "net/etherdevice.h"
#include "net/ip_offload.h"
#include "net/ipv6.h"
#include "net/tcp.h"
#include "net/udp.h"

using namespace quarn;
using namespace net_test;

namespace quarn {
// Builds IPv6 frames byte by byte, feeds them to receive merging or to segmentation, and checks
// the buffers that come out. A v6_spec describes a frame, v6_fill writes it from the IPv6 header
// on, and v6_frame and udp6_gso_packet wrap it in a buffer for the one path or the other. The
// fixture registers the protocol offloads once per process, but sets up the packet offload, the
// device and the capturing handler for each test. A held packet reaches that handler when the NAPI
// context is flushed or when the merge completes by itself.
int ipv6_offload_init();
extern ethertype_offload ipv6_packet_offload;
}  // namespace quarn

namespace {

void put16(u8 *p, u16 v) { p[0] = static_cast<u8>(v >> 8), p[1] = static_cast<u8>(v); }
void put32(u8 *p, u32 v) { put16(p, static_cast<u16>(v >> 16)), put16(p + 2, static_cast<u16>(v)); }
u16 get16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }

const u8 SRC[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
const u8 DST[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// One IPv6 frame: traffic class tc, an optional 8-byte hop-by-hop header,
// TCP (32-byte header, the timestamp option) or UDP with payload bytes.
struct v6_spec {
	u8 proto = 6;
	u8 tc = 0;
	bool hop = false;
	u32 seq = 1000;
	unsigned int payload = 1000;
	u8 flags = TCPHDR_ACK;
};

// Any protocol other than TCP gets the 8-byte UDP layout, which is what lets the checksum test use
// protocol 136 as well.
unsigned int l4_len(const v6_spec &s) { return (s.proto == 6 ? 32 : 8) + s.payload; }

// The frame's bytes after the link header: IPv6 header, extension, L4.
u8 *v6_fill(u8 *ip, const v6_spec &s)
{
	unsigned int ext = s.hop ? 8 : 0;
	// The traffic class straddles two bytes: 0x20 gives 0x62 here and 0x00 in the next byte.
	ip[0] = static_cast<u8>(0x60 | s.tc >> 4);
	ip[1] = static_cast<u8>(s.tc << 4);
	// The length leaves out the fixed 40 bytes but counts the extension header, so a default TCP
	// frame has 1032 and one with the hop-by-hop header 1040.
	put16(ip + 4, static_cast<u16>(ext + l4_len(s)));
	ip[6] = s.hop ? NEXTHDR_HOP : s.proto;
	ip[7] = 64;
	std::memcpy(ip + 8, SRC, 16);
	std::memcpy(ip + 24, DST, 16);
	u8 *l4 = ip + 40 + ext;
	if (s.hop) {
		u8 *h = ip + 40;
		// h[1] is not written: the caller must have zeroed the buffer, and a length of 0 there
		// means 8 bytes in all.
		h[0] = s.proto;
		h[2] = 1, h[3] = 4;  // PadN of 4
	}
	put16(l4, 1000);
	put16(l4 + 2, 80);
	if (s.proto == 6) {
		put32(l4 + 4, s.seq);
		put32(l4 + 8, 1);
		// The data offset counts 4-byte words: 8 words are the 20-byte header and 12 bytes of
		// options.
		l4[12] = 8 << 4;
		l4[13] = s.flags;
		put16(l4 + 14, 1000);
		// Two one-byte no-ops align the 10-byte timestamp option; its echo reply stays zero.
		l4[20] = 1, l4[21] = 1, l4[22] = 8, l4[23] = 10;
		put32(l4 + 24, 5);
	} else {
		put16(l4 + 4, static_cast<u16>(l4_len(s)));
	}
	// The pattern follows the sequence number, so a segment at 2000 carries on exactly where 1000
	// bytes from 1000 ended.
	for (unsigned int i = 0; i < s.payload; i++)
		l4[(s.proto == 6 ? 32 : 8) + i] = static_cast<u8>(s.seq + i);
	return l4;
}

skbuff *v6_frame(net_device *dev, const v6_spec &s)
{
	unsigned int ext = s.hop ? 8 : 0;
	unsigned int len = 14 + 40 + ext + l4_len(s);
	skbuff *skb = __netdev_alloc_skb(dev, 2 + len, GFP_ATOMIC);
	// Two bytes of headroom put the IPv6 header at offset 16, after the 14-byte link header.
	skb_reserve(skb, 2);
	u8 *p = skb_put(skb, len);
	std::memset(p, 0, len);
	const u8 eth[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x86, 0xdd};
	std::memcpy(p, eth, 14);
	u8 *l4 = v6_fill(p + 14, s);
	// The checksum field must still be zero while the bytes are summed; the result is stored with
	// memcpy because it is already in wire order.
	u32 sum = csum_partial(l4, static_cast<int>(l4_len(s)), 0);
	u16 check = csum_ipv6_magic(SRC, DST, l4_len(s), s.proto, sum);
	std::memcpy(l4 + (s.proto == 6 ? 16 : 6), &check, 2);
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

int poll_none(napi_context *, int) { return 0; }

class Ipv6Offload : public Fixture {
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		// Static, because each test gets a new fixture object while the protocol registrations
		// last for the whole process.
		static bool registered = false;
		if (!registered) {
			tcp4_register_offload();
			udpv4_offload_register();
			ipv6_offload_init();
			registered = true;
		}
		dev_add_offload(&ipv6_packet_offload);
		fd = net_env::make_device("eth0", NETIF_F_GRO);
		netif_napi_add(fd->dev, &napi, poll_none, 64);
		v6.pt = {ETH_P_IPV6, nullptr, keep_receive, nullptr, nullptr, {}};
		dev_add_pack(&v6.pt);
	}
	void TearDown() override
	{
		// Flushing comes first, so that packets still held reach the handler while it and the
		// device exist; free_got then releases them.
		napi_gro_flush(&napi, false);
		free_got(v6);
		dev_remove_pack(&v6.pt);
		dev_remove_offload(&ipv6_packet_offload);
		net_env::destroy_device(fd);
		Fixture::TearDown();
	}
	gro_result receive(const v6_spec &s) { return napi_gro_receive(&napi, v6_frame(fd->dev, s)); }
	net_env::fake_device *fd = nullptr;
	napi_context napi{};
	handler_record v6;
};

TEST_F(Ipv6Offload, TcpMergeDecisions)
{
	// Each first frame covers sequence 1000 to 1999, so 2000 continues it and 2500 leaves a hole
	// of 500 bytes.
	struct {
		const char *what;
		v6_spec second;
		bool hop_first;
		gro_result result;
	} cases[] = {
		{"the next segment merges", {6, 0, false, 2000, 1000, TCPHDR_ACK}, false, gro_merged_free},
		{"behind a hop-by-hop header, identical in both", {6, 0, true, 2000, 1000, TCPHDR_ACK}, true, gro_merged_free},
		{"another traffic class: the same flow, flushed", {6, 0x20, false, 2000, 1000, TCPHDR_ACK}, false, gro_held},
		{"a sequence gap", {6, 0, false, 2500, 1000, TCPHDR_ACK}, false, gro_held},
		{"a SYN is never merged", {6, 0, false, 2000, 1000, TCPHDR_SYN}, false, gro_normal},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		v6_spec first;
		first.hop = c.hop_first;
		EXPECT_EQ(gro_held, receive(first));
		EXPECT_EQ(c.result, receive(c.second));
		// Without this flush a held packet would be merged with, or flushed by, the next case's
		// first frame.
		napi_gro_flush(&napi, false);
		free_got(v6);
	}
	// A merged packet completes with its payload length and the TCPv6 type.
	receive(v6_spec{});
	// PSH ends the merge, so the packet is delivered without a flush.
	receive(v6_spec{6, 0, false, 2000, 1000, TCPHDR_ACK | TCPHDR_PSH});
	ASSERT_EQ(1u, v6.got.size());
	skbuff *m = v6.got[0];
	EXPECT_EQ(2u, skb_shinfo(m)->gso_segs);
	EXPECT_TRUE(skb_shinfo(m)->gso_type & SKB_GSO_TCPV6);
	std::vector<u8> b = bytes_of(m);
	// The bytes start at the IPv6 header: 40 + 32 + 2000 = 2072, so the field must read 2032.
	EXPECT_EQ(b.size() - 40, get16(&b[4])) << "payload length of the whole";
}

TEST_F(Ipv6Offload, UdpReceiveWithoutTunnelIsNotMerged)
{
	v6_spec u;
	u.proto = 17;
	EXPECT_EQ(gro_normal, receive(u)) << "no tunnel offload on the port";
}

// An IPv6 UDP packet built for the device, its link header at data.
skbuff *udp6_gso_packet(net_device *dev, unsigned int payload, unsigned int size, u16 type)
{
	v6_spec s;
	s.proto = 17;
	s.payload = payload;
	unsigned int len = 14 + 40 + l4_len(s);
	skbuff *skb = alloc_skb(128 + len, GFP_KERNEL);
	skb_reserve(skb, 128);
	u8 *p = skb_put(skb, len);
	std::memset(p, 0, len);
	// Only the EtherType is set in the link header, and the UDP checksum is left at zero, unlike
	// in v6_frame.
	p[12] = 0x86, p[13] = 0xdd;
	v6_fill(p + 14, s);
	skb->dev = dev;
	skb->protocol = ETH_P_IPV6;
	skb_reset_mac_header(skb);
	skb->network_offset = static_cast<u16>(skb->link_offset + 14);
	skb->transport_offset = static_cast<u16>(skb->link_offset + 54);
	skb_shinfo(skb)->gso_size = static_cast<u16>(size);
	skb_shinfo(skb)->gso_type = type;
	return skb;
}

TEST_F(Ipv6Offload, UdpFragmentation)
{
	// A capable device cuts it: the count, and a fragment identifier.
	skbuff *skb = udp6_gso_packet(fd->dev, 3992, 1400, SKB_GSO_UDP);
	// A null result means that the device does the cutting; the packet stays with the caller, who
	// frees it.
	EXPECT_EQ(nullptr, __skb_gso_segment(skb, NETIF_F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM, true));
	EXPECT_EQ(3, skb_shinfo(skb)->gso_segs) << "4000 bytes at 1400";
	EXPECT_NE(0u, skb_shinfo(skb)->ipv6_frag_id) << "a fresh identifier";
	kfree_skb(skb);

	skb = udp6_gso_packet(fd->dev, 3992, 1400, SKB_GSO_UDP | 0x2000);
	EXPECT_EQ(-EINVAL, PTR_ERR(__skb_gso_segment(skb, 0, true))) << "the MPLS type bit";
	kfree_skb(skb);

	// In software: one fragment header repeated, offsets and MF in order.
	const unsigned int S = 1000;
	// With its 8-byte header the datagram is 3000 bytes, which makes three fragments of 1000. As
	// 1000 is a multiple of 8, no fragment has to be shortened.
	skb = udp6_gso_packet(fd->dev, 2992, S, SKB_GSO_UDP);
	skbuff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	int n = 0;
	u32 id = 0;
	unsigned int data = 0;
	for (skbuff *s = segs; s; s = s->next, n++) {
		SCOPED_TRACE(n);
		std::vector<u8> f = bytes_of(s);
		ASSERT_GT(f.size(), 14u + 48);
		const u8 *ip = f.data() + 14;
		EXPECT_EQ(f.size() - 14 - 40, get16(ip + 4)) << "payload length";
		EXPECT_EQ(NEXTHDR_FRAGMENT, ip[6]);
		const u8 *fh = ip + 40;
		EXPECT_EQ(NEXTHDR_UDP, fh[0]);
		u16 off = get16(fh + 2);
		// The low three bits are flags and the rest counts units of 8 bytes, so masking gives the
		// offset in bytes: 1000 is stored as 125 << 3.
		EXPECT_EQ(data, off & 0xfff8u) << "the running offset";
		EXPECT_EQ(s->next != nullptr, (off & 1) != 0) << "more fragments on all but the last";
		u32 this_id;
		std::memcpy(&this_id, fh + 4, 4);
		if (!n)
			id = this_id;
		EXPECT_EQ(id, this_id) << "one identifier";
		data += static_cast<unsigned int>(f.size() - 14 - 48);
	}
	EXPECT_EQ(3, n);
	EXPECT_EQ(3000u, data) << "the whole datagram, header and all";
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(Ipv6Offload, UdpChecksumSetUp)
{
	struct {
		const char *what;
		u16 coverage;
		int drop;
		u8 partial;
	} cases[] = {
		{"coverage 4 rejected", 4, 1, 0},
		{"coverage 8 partial", 8, 0, 1},
		{"coverage equal to the length: full", 108, 0, 0},
		{"coverage 0: full", 0, 0, 0},
		{"coverage beyond the length rejected", 200, 1, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		skbuff *skb = alloc_skb(256, GFP_KERNEL);
		u8 *p = skb_put(skb, 148);
		std::memset(p, 0, 148);
		v6_spec s;
		s.proto = 136;
		s.payload = 100;
		u8 *l4 = v6_fill(p, s);
		// UDP-Lite keeps its checksum coverage where UDP has its length, so this replaces the 108
		// that v6_fill wrote.
		put16(l4 + 4, c.coverage);
		// The checksum is made up: the accepted cases still return 0, so the set-up call does not
		// reject a wrong sum itself.
		put16(l4 + 6, 0x1234);
		skb_reset_network_header(skb);
		// With the IPv6 header pulled, the buffer's length is the 108 bytes that the coverage is
		// compared with.
		__skb_pull(skb, 40);
		skb_reset_transport_header(skb);
		EXPECT_EQ(c.drop, udp6_csum_init(skb, reinterpret_cast<udp_header *>(l4), 136));
		if (!c.drop)
			EXPECT_EQ(c.partial, UDP_SKB_CB(skb)->partial_cov);
		kfree_skb(skb);
	}
}

TEST_F(Ipv6Offload, FirstFragmentableOffset)
{
	// Hop-by-hop, routing, destination options (after routing: the end), UDP.
	skbuff *skb = alloc_skb(256, GFP_KERNEL);
	u8 *p = skb_put(skb, 40 + 24 + 8);
	std::memset(p, 0, 40 + 24 + 8);
	// The zeroed length bytes make every extension header 8 bytes long: hop-by-hop at 40, routing
	// at 48, destination options at 56, UDP at 64.
	p[0] = 0x60;
	p[6] = NEXTHDR_HOP;
	p[40] = NEXTHDR_ROUTING;
	p[48] = NEXTHDR_DEST;
	p[56] = NEXTHDR_UDP;
	skb_reset_network_header(skb);
	u8 *prev = nullptr;
	EXPECT_EQ(56, ip6_find_1stfragopt(skb, &prev));
	EXPECT_EQ(p + 48, prev) << "the routing header's next-header byte";
	// Without extension headers the fragmentable part starts right after the fixed header, and the
	// byte to change is the fixed header's own.
	p[6] = NEXTHDR_UDP;
	EXPECT_EQ(40, ip6_find_1stfragopt(skb, &prev));
	EXPECT_EQ(p + 6, prev);
	kfree_skb(skb);
}

}  // namespace
