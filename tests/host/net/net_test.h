// Helpers of the network host tests: a fixture that starts from a clean
// fixture state and fails a test that leaks pages or objects, and
// builders of buffers with known bytes in their linear part, fragments
// and fragment list.
#pragma once

#include "kernel_errno.h"

#include <vector>

#include "net_env.h"
#include "skbuff.h"
#include "string.h"

namespace net_test {

using namespace quarn;

class Fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		net_env::reset();
		pages_before = net_env::pages_in_use();
		objects_before = net_env::objects_in_use();
	}
	void TearDown() override
	{
		net_env::reset();
		EXPECT_EQ(pages_before, net_env::pages_in_use()) << "pages leaked";
		EXPECT_EQ(objects_before, net_env::objects_in_use()) << "objects leaked";
	}
	long pages_before = 0, objects_before = 0;
};

// Byte i of a test pattern (seeded so that pieces differ).
inline u8 pattern(unsigned int i, unsigned int seed = 0) { return static_cast<u8>(i * 7 + seed * 31 + (i >> 8)); }

// A buffer with headroom bytes of headroom and len linear pattern bytes
// starting at pattern index first.
inline skbuff *linear_skb(unsigned int headroom, unsigned int len, unsigned int first = 0, unsigned int tailroom = 0)
{
	skbuff *skb = alloc_skb(headroom + len + tailroom, GFP_KERNEL);
	skb_reserve(skb, static_cast<int>(headroom));
	u8 *p = skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		p[i] = pattern(first + i);
	return skb;
}

// Appends a page fragment of len pattern bytes at pattern index first,
// placed at offset off in a fresh page.
inline void add_frag(skbuff *skb, unsigned int len, unsigned int first, unsigned int off = 100)
{
	page *pg = alloc_page(GFP_KERNEL);
	u8 *p = static_cast<u8 *>(page_address(pg)) + off;
	for (unsigned int i = 0; i < len; i++)
		p[i] = pattern(first + i);
	skb_add_rx_frag(skb, skb_shinfo(skb)->frag_count, pg, static_cast<int>(off), static_cast<int>(len), PAGE_SIZE);
}

// Appends member to skb's fragment list, counting its bytes in skb.
inline void add_to_frag_list(skbuff *skb, skbuff *member)
{
	skbuff **link = &skb_shinfo(skb)->frag_list;
	while (*link)
		link = &(*link)->next;
	*link = member;
	skb->len += member->len;
	skb->nonlinear_len += member->len;
	skb->true_size += member->true_size;
}

// Every data byte of the buffer.
inline std::vector<u8> bytes_of(const skbuff *skb)
{
	std::vector<u8> out(skb->len);
	EXPECT_EQ(0, skb_copy_bits(skb, 0, out.data(), static_cast<int>(skb->len)));
	return out;
}

inline std::vector<u8> pattern_bytes(unsigned int first, unsigned int len)
{
	std::vector<u8> out(len);
	for (unsigned int i = 0; i < len; i++)
		out[i] = pattern(first + i);
	return out;
}

inline int data_refs(const skbuff *skb) { return atomic_read(&skb_shinfo(skb)->data_refs); }

}  // namespace net_test
