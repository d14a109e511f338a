// The segmentation helpers: descriptor counts, the cursor's walk from the
// linear part into the fragments, and the headers of each segment.
#include "net_test.h"

#include "net/tso.h"

using namespace quarn;
using namespace net_test;

namespace {

class Tso : public Fixture {};

constexpr unsigned int HDRS = 54;  // Ethernet, IPv4, TCP without options

// A TCP packet with ip id 0x1234, sequence 0x01020304, FIN and PSH set,
// linear payload bytes after the headers and fragments of frag_size.
skbuff *tcp_packet(unsigned int linear, unsigned int frags, unsigned int frag_size)
{
	skbuff *skb = alloc_skb(64 + HDRS + linear, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *h = skb_put(skb, HDRS);
	memset(h, 0, HDRS);
	h[12] = 0x08, h[13] = 0x00;
	h[14] = 0x45;
	h[14 + 4] = 0x12, h[14 + 5] = 0x34;
	h[34 + 4] = 0x01, h[34 + 5] = 0x02, h[34 + 6] = 0x03, h[34 + 7] = 0x04;
	h[34 + 12] = 0x50;
	h[34 + 13] = 0x19;  // FIN, PSH, ACK
	u8 *p = skb_put(skb, linear);
	for (unsigned int i = 0; i < linear; i++)
		p[i] = pattern(i);
	for (unsigned int f = 0; f < frags; f++)
		add_frag(skb, frag_size, linear + f * frag_size, 0);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, 14);
	skb_set_transport_header(skb, 34);
	return skb;
}

TEST_F(Tso, ThreeSegmentsWithTwoFragmentsNeedEightDescriptors)
{
	skbuff *skb = tcp_packet(100, 2, 1000);
	skb_shinfo(skb)->gso_segs = 3;
	skb_shinfo(skb)->gso_size = 700;
	EXPECT_EQ(tso_count_descs(skb), 8);
	EXPECT_EQ(tso_header_len(skb), 54);
	kfree_skb(skb);
}

TEST_F(Tso, HeadersOnlyInTheLinearPartStartAtFragmentZero)
{
	skbuff *skb = tcp_packet(0, 2, 500);
	tso_cursor c;
	tso_start(skb, &c);
	EXPECT_EQ(c.size, 500u);
	EXPECT_EQ(c.next_frag, 1);
	EXPECT_EQ(c.data, static_cast<u8 *>(page_address(skb_shinfo(skb)->frags[0].pg)));
	EXPECT_EQ(c.data[0], pattern(0));
	kfree_skb(skb);
}

TEST_F(Tso, SegmentHeadersCountIdsAndSequencesAndKeepFinOnTheLast)
{
	// 300 linear bytes and two fragments of 300: three segments of 300.
	skbuff *skb = tcp_packet(300, 2, 300);
	tso_cursor c;
	tso_start(skb, &c);
	u8 hdr[HDRS];
	for (int seg = 0; seg < 3; seg++) {
		bool last = seg == 2;
		tso_build_hdr(skb, hdr, &c, 300, last);
		EXPECT_EQ(hdr[14 + 4] << 8 | hdr[14 + 5], 0x1234 + seg);
		EXPECT_EQ(hdr[14 + 2] << 8 | hdr[14 + 3], 300 + 40);
		u32 seq = static_cast<u32>(hdr[38]) << 24 | hdr[39] << 16 | hdr[40] << 8 | hdr[41];
		EXPECT_EQ(seq, 0x01020304u + 300u * seg);
		EXPECT_EQ(hdr[34 + 13], last ? 0x19 : 0x10) << seg;
		EXPECT_EQ(c.size, 300u);
		EXPECT_EQ(c.data[0], pattern(300u * seg));
		tso_build_data(skb, &c, 300);
	}
	EXPECT_EQ(c.size, 0u);
	EXPECT_EQ(c.next_frag, 2);
	kfree_skb(skb);
}

}  // namespace
