/*
 * Checks the netlink attribute helpers on hand-built input: validating and parsing streams,
 * finding, copying and comparing attributes, and writing them into a socket buffer. The reading
 * tests build their bytes with stream, which can also hold malformed headers, and the writing
 * tests use test_skb, a buffer with a chosen amount of room. Validation rules are run through the
 * single check, the walk and the parser, which must agree. The kernel log, the task name and
 * jiffies are shared fakes, so the tests that read the log clear it first, and the rate-limit test
 * controls the clock itself.
 */
#include "kernel_errno.h"

#include "netlink_attr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "errno.h"
#include "fake_numbers.h"
#include "fakes.h"
#include "jiffies.h"
#include "printk.h"

using namespace quarn;

namespace {

// An attribute stream built byte by byte, as a sender would lay it out.
struct stream {
	// head() and pointers found through it point into this vector. Adding another attribute may
	// move the bytes, so a stream is completed before it is read.
	std::vector<u8> bytes;

	// Appends a header, the payload and padding to four bytes. The stored length leaves the
	// padding out: "hello" gives length 9 in 12 bytes. len_adjust changes only the stored length,
	// not the space taken.
	stream &attr(u16 type, const std::string &payload, int len_adjust = 0)
	{
		size_t start = bytes.size();
		u16 len = static_cast<u16>(4 + payload.size() + len_adjust);
		// resize fills new bytes with zero, so the padding is zero without being written.
		bytes.resize(start + NLA_ALIGN(4 + payload.size()));
		std::memcpy(&bytes[start], &len, 2);
		std::memcpy(&bytes[start + 2], &type, 2);
		std::memcpy(&bytes[start + 4], payload.data(), payload.size());
		return *this;
	}
	// Appends bytes as they are, with no header or padding added, for headers that attr could not
	// produce.
	stream &raw(std::initializer_list<u8> b)
	{
		bytes.insert(bytes.end(), b);
		return *this;
	}
	const netlink_attr_header *head() const { return reinterpret_cast<const netlink_attr_header *>(bytes.data()); }
	int len() const { return static_cast<int>(bytes.size()); }
};

// Building the string from the pointer alone would stop before the NUL. Passing the length plus
// one keeps it as payload.
std::string with_nul(const char *s) { return std::string(s, std::strlen(s) + 1); }

struct validate_case {
	const char *what;
	netlink_attr_policy entry;
	std::string payload;
	int expected;
};

TEST(Nlattr, ValidationRules)
{
	// A plain string may carry a NUL beyond its bound, so abc+NUL passes within 3. An explicit
	// length replaces the type's own minimum. In the compat rows the 6-byte struct is padded to 8,
	// so an inner header needs 12 bytes in all: inner length 4 fits the remaining 4 and inner
	// length 8 overruns them.
	const validate_case cases[] = {
		{"flag without payload", {attr_policy_flag, 0}, "", 0},
		{"flag with a payload byte", {attr_policy_flag, 0}, "x", -ERANGE},
		{"string abc within 3", {attr_policy_string, 3}, "abc", 0},
		{"string abc+NUL within 3", {attr_policy_string, 3}, with_nul("abc"), 0},
		{"string abcd over 3", {attr_policy_string, 3}, "abcd", -ERANGE},
		{"empty string", {attr_policy_string, 3}, "", -ERANGE},
		{"nul-string abc without NUL", {attr_policy_nul_string, 3}, "abc", -EINVAL},
		{"nul-string a+NUL", {attr_policy_nul_string, 3}, with_nul("a"), 0},
		{"nul-string empty", {attr_policy_nul_string, 3}, "", -EINVAL},
		{"nul-string abcd+NUL over 3", {attr_policy_nul_string, 3}, with_nul("abcd"), -EINVAL},
		{"nul-string unbounded", {attr_policy_nul_string, 0}, with_nul("abcdefgh"), 0},
		{"binary within", {attr_policy_binary, 4}, "abcd", 0},
		{"binary over", {attr_policy_binary, 4}, "abcde", -ERANGE},
		{"binary unbounded", {attr_policy_binary, 0}, std::string(100, 'x'), 0},
		{"u32 short", {attr_policy_u32, 0}, "abc", -ERANGE},
		{"u32 exact", {attr_policy_u32, 0}, "abcd", 0},
		{"u32 longer accepted", {attr_policy_u32, 0}, "abcdefgh", 0},
		{"u64 short", {attr_policy_u64, 0}, "abcdefg", -ERANGE},
		{"msecs needs 8", {attr_policy_msecs, 0}, "abcd", -ERANGE},
		{"explicit length wins", {attr_policy_u8, 3}, "ab", -ERANGE},
		{"empty nest", {attr_policy_nested, 0}, "", 0},
		{"nest shorter than a header", {attr_policy_nested, 0}, "ab", -ERANGE},
		{"unspec takes anything", {attr_policy_unspec, 0}, "", 0},
		{"s16 short", {attr_policy_s16, 0}, "a", -ERANGE},
		{"compat shorter than its struct", {attr_policy_nested_compat, 6}, "abcde", -ERANGE},
		{"compat struct only, unaligned", {attr_policy_nested_compat, 6}, "abcdef", 0},
		{"compat struct and no room for a header", {attr_policy_nested_compat, 6}, "abcdefgh", -ERANGE},
		{"compat with fitting inner header", {attr_policy_nested_compat, 6},
		 std::string("abcdefgh") + std::string("\x04\x00\x01\x00", 4), 0},
		{"compat with overrunning inner header", {attr_policy_nested_compat, 6},
		 std::string("abcdefgh") + std::string("\x08\x00\x01\x00", 4), -ERANGE},
	};
	for (const auto &c : cases) {
		// The policy is indexed by attribute type, so the entry under test sits at index 2 and
		// maxtype is 2.
		netlink_attr_policy policy[3] = {{}, {}, c.entry};
		stream s;
		s.attr(2, c.payload);
		EXPECT_EQ(netlink_attr_validate_one(s.head(), 2, policy), c.expected) << c.what;
		EXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), c.expected) << c.what;
		// The table needs maxtype + 1 entries, since the type is used directly as the index.
		netlink_attr_header *tb[3];
		EXPECT_EQ(nla_parse(tb, 2, s.head(), s.len(), policy), c.expected) << c.what;
	}
}

TEST(Nlattr, TypesOutsideThePolicyPass)
{
	// A flag may not have a payload, so these seven bytes would give -ERANGE if the policy were
	// consulted. A result of 0 shows that it was not.
	netlink_attr_policy policy[2] = {{attr_policy_flag, 0}, {attr_policy_flag, 0}};
	stream zero, above;
	zero.attr(0, "payload");
	above.attr(2, "payload");
	EXPECT_EQ(netlink_attr_validate_one(zero.head(), 1, policy), 0) << "type 0";
	EXPECT_EQ(netlink_attr_validate_one(above.head(), 1, policy), 0) << "type above maxtype";
	EXPECT_EQ(nla_validate(above.head(), above.len(), 1, policy), 0);
}

TEST(Nlattr, ParseFillsTheTable)
{
	netlink_attr_policy policy[4] = {{}, {attr_policy_u32, 0}, {attr_policy_u8, 0}, {attr_policy_string, 0}};
	stream s;
	// The second type 1 carries a flag bit, which has to be masked off before it can replace the
	// first. Type 9 lies above maxtype 3 and is passed over.
	s.attr(1, "AAAA").attr(0, "zero").attr(9, "above").attr(1 | NLA_F_NESTED, "BBBB").attr(3, "x");
	netlink_attr_header *tb[4];
	// Filled with junk, so that the null entries checked below must have been written by
	// nla_parse.
	std::memset(tb, 0x55, sizeof(tb));
	ASSERT_EQ(nla_parse(tb, 3, s.head(), s.len(), policy), 0);
	EXPECT_EQ(tb[0], nullptr) << "type 0 is skipped";
	ASSERT_NE(tb[1], nullptr);
	EXPECT_EQ(std::memcmp(nla_data(tb[1]), "BBBB", 4), 0) << "a later attribute of the same type wins";
	EXPECT_EQ(tb[2], nullptr) << "absent types are cleared";
	ASSERT_NE(tb[3], nullptr);
	EXPECT_EQ(nla_len(tb[3]), 1);

	EXPECT_EQ(nla_parse(tb, 3, s.head(), s.len(), nullptr), 0) << "no policy, no validation";
}

TEST(Nlattr, ParseStopsAtAFirstTooShortHeaderAndWarns)
{
	fakes::clear_kernel_log();
	// The warning quotes the name of the current task, so it is fixed here for the exact
	// comparison.
	fake_numbers::set_current_comm("ip");
	stream s;
	s.raw({3, 0, 1, 0, 'a', 'b', 'c', 'd'});	// length 3: shorter than a header
	netlink_attr_header *tb[2];
	EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len(), nullptr), 0) << "leftover bytes are not an error";
	EXPECT_EQ(tb[1], nullptr);
	EXPECT_EQ(fakes::kernel_log(),
		  KERN_WARNING "netlink: 8 bytes leftover after parsing attributes in process `ip'.\n");

	fakes::clear_kernel_log();
	EXPECT_EQ(nla_validate(s.head(), s.len(), 1, nullptr), 0);
	EXPECT_EQ(fakes::kernel_log(), "") << "nla_validate does not warn";

	stream over;
	// The first attribute takes 8 bytes and is kept. The next header claims 20 with only 4 left,
	// so the parser stops there and reports those 4.
	over.attr(1, "abcd").raw({20, 0, 1, 0});	// second header overruns the stream
	EXPECT_EQ(nla_parse(tb, 1, over.head(), over.len(), nullptr), 0);
	EXPECT_NE(tb[1], nullptr);
	EXPECT_NE(fakes::kernel_log().find("4 bytes leftover"), std::string::npos);
}

// Ten warnings per 1250 ticks; the suppressed ones are counted when the
// next window opens.
TEST(Nlattr, LeftoverWarningIsRateLimited)
{
	fake_numbers::set_current_comm("ip");
	stream s;
	s.raw({3, 0, 1, 0, 'a', 'b', 'c', 'd'});
	netlink_attr_header *tb[2];
	// Counts the leftover warnings in the log. The line about suppressed callbacks has other words
	// and is not counted.
	auto warnings = [] {
		const std::string log = fakes::kernel_log();
		int n = 0;
		for (size_t at = log.find("bytes leftover"); at != std::string::npos;
		     at = log.find("bytes leftover", at + 1))
			n++;
		return n;
	};

	// Open a window at base, well after any an earlier run of this or
	// another case left behind; the first call below then ends it.
	static unsigned long base;
	// The static base moves on at each run, so a repeat in the same process also starts far beyond
	// the last 1250-tick window.
	base += 0x100000;
	jiffies = base;
	nla_parse(tb, 1, s.head(), s.len(), nullptr);
	nla_parse(tb, 1, s.head(), s.len(), nullptr);
	// One tick past the window opened at base, so the calls in the loop get a full allowance of
	// ten.
	jiffies = base + 1251;

	fakes::clear_kernel_log();
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(nla_parse(tb, 1, s.head(), s.len(), nullptr), 0) << "call " << i;
	EXPECT_EQ(warnings(), 10) << "12 calls within one window";

	// Still inside the window, so this call is suppressed too and adds to the two the loop left
	// over.
	jiffies = jiffies + 1249;
	fakes::clear_kernel_log();
	nla_parse(tb, 1, s.head(), s.len(), nullptr);
	EXPECT_EQ(warnings(), 0) << "the window lasts 1250 ticks";

	// Now 1251 ticks after the loop. The window has ended, and the next call first reports 2 + 1 =
	// 3 suppressed ones, then prints its own warning.
	jiffies = jiffies + 2;
	fakes::clear_kernel_log();
	nla_parse(tb, 1, s.head(), s.len(), nullptr);
	EXPECT_EQ(fakes::kernel_log(), KERN_WARNING "nla_parse: 3 callbacks suppressed\n" KERN_WARNING
						 "netlink: 8 bytes leftover after parsing attributes in process `ip'.\n");
	// jiffies is shared with the other tests in this program, so it is put back to zero.
	jiffies = 0;
}

TEST(Nlattr, FindAndPolicyLength)
{
	stream s;
	s.attr(5, "one").attr(7 | NLA_F_NET_BYTEORDER, "two").attr(7, "three");
	const netlink_attr_header *found = nla_find(s.head(), s.len(), 7);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(std::memcmp(nla_data(found), "two", 3), 0) << "first match, flag bits masked";
	EXPECT_EQ(nla_find(s.head(), s.len(), 6), nullptr);

	netlink_attr_policy policy[] = {{attr_policy_u32, 0}, {attr_policy_string, 16}, {attr_policy_flag, 0}};
	// Each entry counts a 4-byte header and its aligned payload: 4 + 4 for the u32, whose size
	// comes from its type, and 4 + 16 for the string.
	EXPECT_EQ(nla_policy_len(policy, 3), 8 + 20) << "flag adds nothing";
}

TEST(Nlattr, CopyAndCompare)
{
	stream s;
	s.attr(1, with_nul("abc")).attr(2, "abc").attr(3, "");
	const netlink_attr_header *nul = s.head();
	const netlink_attr_header *plain = nla_find(s.head(), s.len(), 2);
	const netlink_attr_header *empty = nla_find(s.head(), s.len(), 3);

	char small[3] = {'x', 'x', 'x'};
	// The result is the source length without its NUL, not the number of bytes copied. A result of
	// at least the destination size, 3 against 3 here, tells the caller that the text was cut.
	EXPECT_EQ(nla_strlcpy(small, nul, sizeof(small)), 3u);
	EXPECT_STREQ(small, "ab");
	char big[8];
	std::memset(big, 'x', sizeof(big));
	EXPECT_EQ(nla_strlcpy(big, plain, sizeof(big)), 3u);
	EXPECT_STREQ(big, "abc");
	EXPECT_EQ(big[7], 0) << "the whole destination is zeroed";
	EXPECT_EQ(nla_strlcpy(big, nul, 0), 3u) << "size 0 copies nothing";

	u8 dst[6];
	std::memset(dst, 0xAA, sizeof(dst));
	// Copies the smaller of the two sizes and returns it. The rest of the destination is cleared,
	// which the 0xAA filling makes visible.
	EXPECT_EQ(nla_memcpy(dst, plain, 6), 3);
	EXPECT_EQ(dst[2], 'c');
	EXPECT_EQ(dst[3], 0);
	EXPECT_EQ(dst[5], 0);
	EXPECT_EQ(nla_memcpy(dst, nul, 2), 2);

	EXPECT_EQ(nla_memcmp(plain, "abc", 3), 0);
	// The result is 3 - 2. When the lengths differ the bytes are not compared at all.
	EXPECT_EQ(nla_memcmp(plain, "ab", 2), 1) << "length difference first";
	EXPECT_LT(nla_memcmp(plain, "abd", 3), 0);
	EXPECT_EQ(nla_strcmp(nul, "abc"), 0) << "a trailing NUL is not compared";
	EXPECT_EQ(nla_strcmp(plain, "abc"), 0);
	EXPECT_EQ(nla_strcmp(plain, "abcd"), -1);
	EXPECT_GT(nla_strcmp(plain, "abb"), 0);
	EXPECT_EQ(nla_strcmp(empty, ""), 0);
}

// A socket buffer over a local array, with only the fields these helpers need. Its pointers lead
// into area, so the object must not be copied, and room may be at most 64.
struct test_skb {
	u8 area[64];
	skbuff skb;

	explicit test_skb(int room)
	{
		// The pattern tells bytes the helpers cleared from bytes they left alone.
		std::memset(area, 0xEE, sizeof(area));
		skb.head = skb.data = skb.tail = area;
		skb.end = area + room;
		skb.len = skb.nonlinear_len = 0;
	}
};

TEST(Nlattr, PutPadsAndChecksRoom)
{
	test_skb b(12);
	ASSERT_EQ(nla_put(&b.skb, 9, 5, "hello"), 0);
	EXPECT_EQ(b.skb.len, 12u) << "header, 5 bytes, 3 of padding";
	const netlink_attr_header *nla = reinterpret_cast<const netlink_attr_header *>(b.area);
	EXPECT_EQ(nla->nla_len, 9);
	EXPECT_EQ(nla->nla_type, 9);
	EXPECT_EQ(std::memcmp(b.area + 4, "hello", 5), 0);
	EXPECT_EQ(b.area[9] | b.area[10] | b.area[11], 0) << "padding zeroed";

	// One byte short of the padded 12. The unpadded 9 would fit, so this shows that the padding
	// counts towards the room needed.
	test_skb tight(11);
	EXPECT_EQ(nla_put(&tight.skb, 9, 5, "hello"), -EMSGSIZE);
	EXPECT_EQ(tight.skb.len, 0u) << "buffer untouched";
	EXPECT_EQ(tight.skb.tail, tight.area);
	EXPECT_EQ(nla_reserve(&tight.skb, 1, 8), nullptr);

	test_skb paged(64);
	// A nonzero nonlinear_len marks data outside the linear area, so the 64 free bytes at the tail
	// don't count as room.
	paged.skb.nonlinear_len = 100;
	EXPECT_EQ(nla_put(&paged.skb, 1, 0, ""), -EMSGSIZE) << "no tail room once data is paged";
}

TEST(Nlattr, ReserveNoHeaderAndAppend)
{
	test_skb b(20);
	u8 *p = static_cast<u8 *>(nla_reserve_nohdr(&b.skb, 5));
	ASSERT_EQ(p, b.area);
	EXPECT_EQ(b.skb.len, 8u);
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(p[i], 0) << "byte " << i;
	ASSERT_EQ(nla_put_nohdr(&b.skb, 3, "xyz"), 0);
	EXPECT_EQ(b.skb.len, 12u);
	EXPECT_EQ(b.area[8], 'x');
	EXPECT_EQ(b.area[11], 0);
	// nla_append tests the room with the aligned size, 8 of the 8 bytes left, but moves the tail
	// by 5 only. The next append therefore starts at 17.
	ASSERT_EQ(nla_append(&b.skb, 5, "12345"), 0);
	EXPECT_EQ(b.skb.len, 17u) << "append adds no padding";
	EXPECT_EQ(nla_append(&b.skb, 3, "abc"), -EMSGSIZE) << "3 bytes left, 4 aligned needed";
	test_skb c(3);
	EXPECT_EQ(nla_append(&c.skb, 3, "abc"), -EMSGSIZE) << "aligned length 4 exceeds 3";
	EXPECT_EQ(nla_put_nohdr(&c.skb, 1, "a"), -EMSGSIZE);
	EXPECT_EQ(nla_reserve_nohdr(&c.skb, 1), nullptr);

	test_skb r(16);
	netlink_attr_header *h = nla_reserve(&r.skb, 4, 2);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(h->nla_len, 6);
	EXPECT_EQ(r.area[6] | r.area[7], 0) << "padding zeroed, payload left to the caller";
	// The old filling is still there: the caller of nla_reserve has to write every payload byte
	// itself, or stale bytes remain in the message.
	EXPECT_EQ(r.area[4], 0xEE);
}

}  // namespace
