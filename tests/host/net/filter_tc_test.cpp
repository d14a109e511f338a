// The packet-writing helpers of classifier and action programs: stores at
// link-header offsets, in the linear part and in fragments, their limits,
// clones that may not write, and the checksum updates that keep a header
// or a segment valid.
#include <gtest/gtest.h>

#include "net_test.h"

#include "checksum.h"
#include "net/csum.h"
#include "net/filter_tc.h"

// The socket filter's table lives with the BPF interpreter, outside the
// fixture: here it knows helper 1 only.
namespace quarn {
const bpf_helper_prototype *sk_filter_helper_proto(int func_id)
{
	static const bpf_helper_prototype lookup = {nullptr, BPF_RET_INTEGER, {}};
	return func_id == 1 ? &lookup : nullptr;
}
}  // namespace quarn

namespace net_test {
namespace {

class TcHelpers : public Fixture {};

// A 60-byte frame whose data starts at its network header (14 bytes in).
skbuff *frame_at_network(unsigned int len = 60)
{
	skbuff *skb = linear_skb(64, len);
	skb_reset_mac_header(skb);
	skb_pull(skb, 14);
	skb_reset_network_header(skb);
	return skb;
}

TEST_F(TcHelpers, StoreBytesCountsFromTheLinkHeaderWithinItsLimits)
{
	skbuff *skb = frame_at_network();
	const u8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	const struct {
		u32 offset, len;
		int expect;
		const char *what;
	} cases[] = {
		{0, 6, 0, "the destination address"},
		{20, 16, 0, "16 bytes in the payload"},
		{20, 17, -EFAULT, "more than 16 bytes"},
		{0x10000, 1, -EFAULT, "an offset above 0xffff"},
		{58, 4, -EFAULT, "past the end"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expect, tc_skb_store_bytes(skb, c.offset, bytes, c.len, 0)) << c.what;
	const u8 *mac = skb_mac_header(skb);
	EXPECT_EQ(0, std::memcmp(mac, bytes, 6));
	EXPECT_EQ(0, std::memcmp(mac + 20, bytes, 16));
	EXPECT_EQ(pattern(58), mac[58]) << "a refused store changes nothing";
	kfree_skb(skb);
}

TEST_F(TcHelpers, StoreBytesReachesFragmentsThroughACopy)
{
	skbuff *skb = linear_skb(64, 40);
	skb_reset_mac_header(skb);
	add_frag(skb, 100, 40);
	const u8 bytes[4] = {0xde, 0xad, 0xbe, 0xef};
	ASSERT_EQ(0, tc_skb_store_bytes(skb, 38, bytes, 4, 0)) << "across the linear end into the fragment";
	u8 out[4];
	ASSERT_EQ(0, skb_copy_bits(skb, 38, out, 4));
	EXPECT_EQ(0, std::memcmp(out, bytes, 4));
	kfree_skb(skb);
}

TEST_F(TcHelpers, StoreBytesKeepsACompleteChecksum)
{
	skbuff *skb = frame_at_network();
	skb->checksum_state = CHECKSUM_COMPLETE;
	skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
	const u8 bytes[4] = {0x11, 0x22, 0x33, 0x44};
	ASSERT_EQ(0, tc_skb_store_bytes(skb, 14 + 8, bytes, 4, 1));
	EXPECT_EQ(csum_fold(csum_partial(skb->data, static_cast<int>(skb->len), 0)), csum_fold(skb->csum));
	kfree_skb(skb);
}

TEST_F(TcHelpers, AClonedHeaderIsNotWritten)
{
	skbuff *skb = frame_at_network();
	skbuff *clone = skb_clone(skb, GFP_KERNEL);
	const u8 bytes[2] = {9, 9};
	EXPECT_EQ(-EFAULT, tc_skb_store_bytes(clone, 0, bytes, 2, 0));
	EXPECT_EQ(-EFAULT, tc_skb_l3_csum_replace(clone, 24, 0, 1, 2));
	EXPECT_EQ(pattern(0), skb_mac_header(skb)[0]);
	kfree_skb(clone);
	kfree_skb(skb);
}

// An IPv4 header at the network offset with its checksum right.
void ipv4_header(skbuff *skb)
{
	u8 *h = skb->data;
	std::memset(h, 0, 20);
	h[0] = 0x45;
	h[3] = 46;
	h[8] = 64;
	h[9] = 17;
	const u8 addrs[8] = {10, 0, 0, 1, 10, 0, 0, 2};
	std::memcpy(h + 12, addrs, 8);
	u16 sum = ip_fast_csum(h, 5);
	std::memcpy(h + 10, &sum, 2);
}

TEST_F(TcHelpers, L3ReplacementKeepsTheHeaderChecksumForBothSizes)
{
	skbuff *skb = frame_at_network();
	ipv4_header(skb);
	u8 *h = skb->data;
	// The TTL and protocol word, 2 bytes.
	u16 old16, new16;
	std::memcpy(&old16, h + 8, 2);
	h[8] = 3;
	std::memcpy(&new16, h + 8, 2);
	ASSERT_EQ(0, tc_skb_l3_csum_replace(skb, 14 + 10, old16, new16, 2));
	EXPECT_EQ(0, ip_fast_csum(h, 5)) << "after a 2-byte change";
	// The destination address, 4 bytes.
	u32 old32, new32;
	std::memcpy(&old32, h + 16, 4);
	h[19] = 77;
	std::memcpy(&new32, h + 16, 4);
	ASSERT_EQ(0, tc_skb_l3_csum_replace(skb, 14 + 10, old32, new32, 4));
	EXPECT_EQ(0, ip_fast_csum(h, 5)) << "after a 4-byte change";
	EXPECT_EQ(-EINVAL, tc_skb_l3_csum_replace(skb, 14 + 10, 0, 1, 3)) << "a field size of 3";
	EXPECT_EQ(-EFAULT, tc_skb_l3_csum_replace(skb, 0x10000, 0, 1, 2));
	kfree_skb(skb);
}

TEST_F(TcHelpers, L4ReplacementKeepsASegmentChecksum)
{
	skbuff *skb = frame_at_network();
	// A 40-byte segment at the network header whose checksum at 6 covers it.
	u8 *seg = skb->data;
	u16 zero = 0;
	std::memcpy(seg + 6, &zero, 2);
	u16 sum = csum_fold(csum_partial(seg, 40, 0));
	std::memcpy(seg + 6, &sum, 2);
	ASSERT_EQ(0, csum_fold(csum_partial(seg, 40, 0)));
	u16 old16, new16;
	std::memcpy(&old16, seg + 2, 2);
	seg[2] ^= 0x5a;
	std::memcpy(&new16, seg + 2, 2);
	// The upper bits of a 2-byte value do not count.
	ASSERT_EQ(0, tc_skb_l4_csum_replace(skb, 14 + 6, old16 | 0xabcd0000u, new16, 2));
	EXPECT_EQ(0, csum_fold(csum_partial(seg, 40, 0)));
	EXPECT_EQ(-EINVAL, tc_skb_l4_csum_replace(skb, 14 + 6, 0, 1, 0x10));
	kfree_skb(skb);
}

TEST_F(TcHelpers, OnlyClassifierTypesHaveTheWritingHelpers)
{
	for (int id = 9; id <= 11; id++)
		EXPECT_NE(nullptr, tc_helper_proto(id)) << id;
	EXPECT_EQ(sk_filter_helper_proto(1), tc_helper_proto(1)) << "the rest as a socket filter's";
	EXPECT_EQ(nullptr, tc_helper_proto(12));
}

}  // namespace
}  // namespace net_test
