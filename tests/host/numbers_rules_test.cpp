/*
 * Checks kernel helper routines (checksums, digests, netlink attributes, text search, arithmetic,
 * calendar, random numbers, diagnostics) against values worked out independently. Expected results
 * come either from a slow model written here beside the tests or from tables of boundary cases,
 * and output buffers are often prefilled with a marker byte so that missing or extra writes show.
 * Much of the tested code works on global state such as jiffies, loops_per_jiffy, the fake
 * processor registers, the kernel log and the global generator, so tests set what they need first
 * and several put it back. The random-number and UUID tests start from seed_global, which brings
 * the real generator and a local model into step; from then on both must draw in the same order.
 * The text-search tests share one algorithm object, which has to be unregistered again before the
 * next test can register it.
 */
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crc16.h"
#include "crc32.h"
#include "delay.h"
#include "diagnostics.h"
#include "digest.h"
#include "div64.h"
#include "err.h"
#include "errno.h"
#include "fake_numbers.h"
#include "fakes.h"
#include "jiffies.h"
#include "math.h"
#include "netlink_attr.h"
#include "prandom.h"
#include "printk.h"
#include "rtc.h"
#include "sched.h"
#include "slab.h"
#include "task.h"
#include "thread_info.h"
#include "textsearch.h"
#include "timer.h"

using namespace quarn;

namespace {

// ---- CRCs ----------------------------------------------------------------

// The byte-wise table entry for a reflected polynomial of the given width.
u32 reflected_entry(u32 byte, u32 poly)
{
	// Bits leave at the low end, and the polynomial is folded in whenever a 1 falls out. Byte 0x80
	// shows it: seven shifts bring it to 1, the eighth drops that bit and leaves exactly poly, so
	// entry 0x80 equals the polynomial.
	u32 crc = byte;
	for (int i = 0; i < 8; i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	return crc;
}

// The unreflected counterpart: the byte enters at the top and bits leave there. Byte 1 starts as
// 0x01000000, reaches 0x80000000 after seven shifts, and the eighth leaves CRC32_POLY_BE itself.
u32 normal_entry(u32 byte)
{
	u32 crc = byte << 24;
	for (int i = 0; i < 8; i++)
		crc = (crc << 1) ^ ((crc & 0x80000000u) ? CRC32_POLY_BE : 0);
	return crc;
}

TEST(NumbersRulesCrc, EveryTableEntryFollowsTheByteWiseRule)
{
	for (u32 b = 0; b < 256; b++) {
		// With a running value of 0 the shifted half of the step is 0, so the CRC of a single byte
		// is the table entry for that byte. This reaches the 32-bit tables through the public
		// functions, without touching the tables themselves.
		const u8 byte = static_cast<u8>(b);
		EXPECT_EQ(crc16_table[b], reflected_entry(b, 0xA001)) << "crc16 entry " << b;
		EXPECT_EQ(crc32_le(0, &byte, 1), reflected_entry(b, 0xEDB88320)) << "IEEE entry " << b;
		EXPECT_EQ(__crc32c_le(0, &byte, 1), reflected_entry(b, 0x82F63B78)) << "Castagnoli entry " << b;
		EXPECT_EQ(crc32_be(0, &byte, 1), normal_entry(b)) << "big-endian entry " << b;
	}
}

TEST(NumbersRulesCrc, StepPerByteWithARunningValue)
{
	// Each step is the documented recurrence; a non-zero running value
	// exercises the shifted half of it.
	const u8 data[] = {0x00, 0x5A, 0xFF, 0x31, 0x80};
	u16 c16 = 0x1234;
	u32 le = 0xDEADBEEF, cc = 0xDEADBEEF, be = 0xDEADBEEF;
	for (u8 byte : data) {
		// The low byte of the running value picks the entry and the rest moves down. For the first
		// byte, 0x00, the index is 0x34 and the part shifted in is 0x12.
		c16 = static_cast<u16>((c16 >> 8) ^ crc16_table[(c16 ^ byte) & 0xFF]);
		le = reflected_entry((le ^ byte) & 0xFF, 0xEDB88320) ^ (le >> 8);
		cc = reflected_entry((cc ^ byte) & 0xFF, 0x82F63B78) ^ (cc >> 8);
		// The big-endian step mirrors the others: the top byte picks the entry and the rest moves
		// up. The shift by 24 leaves 8 bits, so the index passed to normal_entry stays below 256.
		be = (be << 8) ^ normal_entry((be >> 24) ^ byte);
	}
	EXPECT_EQ(crc16(0x1234, data, sizeof(data)), c16) << "crc16 step";
	EXPECT_EQ(crc32_le(0xDEADBEEF, data, sizeof(data)), le) << "crc32_le step";
	EXPECT_EQ(__crc32c_le(0xDEADBEEF, data, sizeof(data)), cc) << "__crc32c_le step";
	EXPECT_EQ(crc32_be(0xDEADBEEF, data, sizeof(data)), be) << "crc32_be step";
	// No conditioning: the empty-started value of one zero byte is 0.
	const u8 zero = 0;
	EXPECT_EQ(crc32_le(0, &zero, 1), 0u) << "no pre-inversion";
	EXPECT_EQ(crc16(0, &zero, 1), 0) << "no pre-inversion";
}

// The multiply and shift as the algorithm states them.
u32 model_multiply(u32 x, u32 y, u32 modulus)
{
	// Multiplies polynomials over GF(2) in reflected order, where bit 31 is the constant term and
	// bit 0 the highest power. It starts with the highest power of x and multiplies the sum by the
	// variable before each further bit: one bit here, 31 in the loop. With x = 0x80000000, the
	// polynomial 1, y is added in the last pass alone and comes back unchanged.
	u32 product = (x & 1) ? y : 0;
	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? modulus : 0);
		x >>= 1;
		product ^= (x & 1) ? y : 0;
	}
	return product;
}

// Advances a CRC as if len zero bytes followed. The remainder modulo 4 is done bit by bit, the
// whole words by multiplying with powers of the variable. For len 13 that is 8 single-bit steps
// for one byte, then three words, binary 11, which multiply by the factors for one word and for
// two.
u32 model_shift(u32 crc, size_t len, u32 poly)
{
	for (size_t i = 0; i < 8 * (len % 4); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	len /= 4;
	if (!len)
		return crc;
	// In reflected form the polynomial without its top term is the variable to the 32nd power
	// reduced by the modulus, which is the factor for four zero bytes. Squaring it gives the
	// factors for 8, 16, 32 bytes and so on.
	u32 power = poly;
	for (;;) {
		if (len & 1)
			crc = model_multiply(crc, power, poly);
		len >>= 1;
		if (!len)
			break;
		power = model_multiply(power, power, poly);
	}
	return crc;
}

TEST(NumbersRulesCrc, Gf2MultiplyAndShiftFollowTheirSteps)
{
	// A xorshift sequence from a fixed seed, so a failure repeats on every run. The state must not
	// be 0, since the three shift steps would keep it at 0.
	u32 x = 0x2545F491;
	for (int i = 0; i < 200; i++) {
		x ^= x << 13, x ^= x >> 17, x ^= x << 5;
		u32 y = x * 2654435761u;
		EXPECT_EQ(crc32_gf2_multiply(x, y, CRC32_POLY_LE), model_multiply(x, y, CRC32_POLY_LE)) << x << "*" << y;
		// A modulus other than the library's own constants shows that the argument is really used.
		EXPECT_EQ(crc32_gf2_multiply(x, y, 0x1EDC6F41), model_multiply(x, y, 0x1EDC6F41)) << "any modulus";
		// Lengths run from 0 to 99999, so both the odd bytes and the word part of the shift are
		// exercised.
		size_t len = y % 100000;
		EXPECT_EQ(crc32_le_shift(x, len), model_shift(x, len, CRC32_POLY_LE)) << "shift " << len;
		EXPECT_EQ(__crc32c_le_shift(x, len), model_shift(x, len, CRC32C_POLY_LE)) << "c shift " << len;
	}
	const u8 *digits = reinterpret_cast<const u8 *>("123456789");
	// The start value ~0 belongs to the first part, so the second part's CRC starts at 0;
	// otherwise the start value would be counted twice. The last argument is the length of the
	// second part, 5, because the first CRC has to be shifted across those bytes.
	EXPECT_EQ(__crc32c_le_combine(__crc32c_le(~0u, digits, 4), __crc32c_le(0, digits + 4, 5), 5),
		  __crc32c_le(~0u, digits, 9))
		<< "Castagnoli combination";
}

TEST(NumbersRulesCrc, Crc16ChainsOverSplits)
{
	const u8 *digits = reinterpret_cast<const u8 *>("123456789");
	// The splits at 0 and 9 pass an empty buffer on one side, which has to hand the running value
	// back unchanged.
	for (size_t a = 0; a <= 9; a++)
		EXPECT_EQ(crc16(crc16(0, digits, a), digits + a, 9 - a), 0xBB3D) << "split at " << a;
}

// ---- Digests -------------------------------------------------------------

TEST(NumbersRulesDigest, Sha1TwoBlocksChainAndWorkspaceHoldsTheLastSchedule)
{
	const char *msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";	// 56 bytes
	char blocks[128] = {};
	// The message fills 56 bytes, and the 0x80 marker with the 8-byte length needs 9 more. That
	// makes 65, one more than a block holds, so the length moves to the end of a second block.
	std::memcpy(blocks, msg, 56);
	blocks[56] = static_cast<char>(0x80);
	blocks[126] = 0x01;	// 448 bits = 0x1C0, big-endian
	blocks[127] = static_cast<char>(0xC0);
	u32 digest[SHA_DIGEST_WORDS];
	u32 workspace[SHA_WORKSPACE_WORDS];
	sha_init(digest);
	const u32 init[] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(digest[i], init[i]) << "initial word " << i;
	sha_transform(digest, blocks, workspace);
	// The digest from the first block is the starting state of the second, so the calls have to
	// run in this order on the same array.
	sha_transform(digest, blocks + 64, workspace);
	const u32 expected[] = {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(digest[i], expected[i]) << "word " << i;

	// The schedule of the second block, built independently.
	u32 w[80];
	for (int t = 0; t < 16; t++) {
		const u8 *p = reinterpret_cast<const u8 *>(blocks + 64 + 4 * t);
		w[t] = static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
	}
	// From word 16 on, each schedule word depends on words up to 16 places back. A ring of sixteen
	// words is therefore enough for the transform, which is why the workspace ends up with words
	// 64 to 79.
	for (int t = 16; t < 80; t++)
		w[t] = rol32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
	// Both sides are sorted because the check concerns which words remain, not the slot each one
	// sits in.
	std::vector<u32> last(w + 64, w + 80), held(workspace, workspace + 16);
	std::sort(last.begin(), last.end());
	std::sort(held.begin(), held.end());
	EXPECT_EQ(held, last) << "workspace left holding the last sixteen schedule words";
}

TEST(NumbersRulesDigest, Md5TwoBlocksAddIntoTheState)
{
	std::string msg;
	for (int i = 0; i < 8; i++)
		msg += "1234567890";	// 80 bytes: two blocks
	u8 bytes[128] = {};
	std::memcpy(bytes, msg.data(), 80);
	// The second block holds 16 message bytes, the marker and the bit count. 80 bytes are 640
	// bits, 0x280, stored low byte first as 0x80 and 0x02; SHA-1 above stores its count the other
	// way round.
	bytes[80] = 0x80;
	bytes[120] = static_cast<u8>((80 * 8) & 0xFF);
	bytes[121] = static_cast<u8>((80 * 8) >> 8);
	u32 hash[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	for (int blk = 0; blk < 2; blk++) {
		u32 in[16];
		for (int i = 0; i < 16; i++) {
			const u8 *p = bytes + 64 * blk + 4 * i;
			// md5_transform takes sixteen words already decoded from little-endian bytes, so the
			// caller assembles them. The top byte is widened to unsigned first, as shifting it by
			// 24 could otherwise reach the sign bit of an int.
			in[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
		}
		md5_transform(hash, in);
	}
	// 57edf4a22be3c955ac49da2e2107b67a
	const u32 expected[] = {0xa2f4ed57, 0x55c9e32b, 0x2eda49ac, 0x7ab60721};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(hash[i], expected[i]) << "word " << i;
}

// Reference for the shortened MD4 used for hashing: three rounds of eight steps over eight input
// words. It updates buf in place and returns the new second word, the same contract the test
// expects of half_md4_transform.
u32 model_half_md4(u32 *buf, const u32 *in)
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
	auto F = [](u32 x, u32 y, u32 z) { return (x & y) | (~x & z); };
	auto G = [](u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); };
	auto H = [](u32 x, u32 y, u32 z) { return x ^ y ^ z; };
	const int r1[] = {3, 7, 11, 19}, r2[] = {3, 5, 9, 13}, r3[] = {3, 9, 11, 15};
	// The order in which rounds two and three read the input words; round one takes them in
	// sequence.
	const int i2[] = {1, 3, 5, 7, 0, 2, 4, 6}, i3[] = {3, 7, 2, 6, 1, 5, 0, 4};
	for (int round = 0; round < 3; round++) {
		for (int k = 0; k < 8; k++) {
			// The updated word rotates a, d, c, b. At k = 0 the target is a and x, y, z are b, c,
			// d; at k = 1 the target is d and they are a, b, c. Pointers are used so that later
			// steps see the words already changed.
			u32 *v[4] = {&a, &d, &c, &b};
			// The word being updated and the three others in MD4 order.
			u32 *t = v[k % 4];
			u32 *x = v[(k + 3) % 4], *y = v[(k + 2) % 4], *z = v[(k + 1) % 4];
			u32 f, word, shift;
			if (round == 0) {
				f = F(*x, *y, *z), word = in[k], shift = r1[k % 4];
			} else if (round == 1) {
				f = G(*x, *y, *z), word = in[i2[k]] + 0x5A827999, shift = r2[k % 4];
			} else {
				f = H(*x, *y, *z), word = in[i3[k]] + 0x6ED9EBA1, shift = r3[k % 4];
			}
			*t = rol32(*t + f + word, shift);
		}
	}
	// The starting state is added back at the end, so the result is more than the rounds alone,
	// which could be run backwards.
	buf[0] += a, buf[1] += b, buf[2] += c, buf[3] += d;
	return buf[1];
}

TEST(NumbersRulesDigest, HalfMd4FollowsItsThreeRounds)
{
	// A linear congruential sequence supplies the same inputs on every run. The buffer and its
	// model receive equal start words, so any difference afterwards comes from the transform.
	u32 seed = 0x12345678;
	for (int n = 0; n < 50; n++) {
		u32 in[8], buf[4], model[4];
		for (u32 &w : in)
			seed = seed * 1103515245u + 12345u, w = seed;
		for (int i = 0; i < 4; i++)
			seed = seed * 1103515245u + 12345u, buf[i] = model[i] = seed;
		u32 expect = model_half_md4(model, in);
		EXPECT_EQ(half_md4_transform(buf, in), expect) << "returns the new buf[1], case " << n;
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(buf[i], model[i]) << "case " << n << " word " << i;
	}
}

// ---- Netlink attributes ----------------------------------------------------

struct attr_stream {
	// Attributes lie back to back, each with a 4-byte header in host byte order and padded to a
	// multiple of 4. Appending may reallocate, so pointers taken through head() hold only until
	// the next attr() call.
	std::vector<u8> bytes;

	// Appends one attribute and returns the stream so that calls can be chained. The stored length
	// covers header and payload but not the padding: "abc" records 7 and occupies 8 bytes. Header
	// and payload together must fit in 16 bits.
	attr_stream &attr(u16 type, const std::string &payload)
	{
		size_t start = bytes.size();
		u16 len = static_cast<u16>(4 + payload.size());
		// The resize fills new bytes with zero, which also supplies the padding.
		bytes.resize(start + NLA_ALIGN(4 + payload.size()));
		std::memcpy(&bytes[start], &len, 2);
		std::memcpy(&bytes[start + 2], &type, 2);
		std::memcpy(&bytes[start + 4], payload.data(), payload.size());
		return *this;
	}
	const netlink_attr_header *head() const { return reinterpret_cast<const netlink_attr_header *>(bytes.data()); }
	int len() const { return static_cast<int>(bytes.size()); }
};

// Takes an explicit length because building a string from a literal alone would stop at the first
// embedded NUL.
std::string bytes_of(const char *s, size_t n) { return std::string(s, n); }

TEST(NumbersRulesNlattr, MoreValidationBoundaries)
{
	// Each entry is a type and a length; for fixed-size types a length of 0 falls back to the
	// type's own minimum. For strings one trailing NUL is not counted: with bound 3, "ab" and two
	// NULs counts as 3 and passes, while "abc" and two NULs counts as 4 and fails. The compat case
	// with length 5 pads its struct to 8 bytes before the inner header. Inner headers are spelled
	// low byte first, so these cases assume a little-endian host.
	const struct {
		const char *what;
		netlink_attr_policy entry;
		std::string payload;
		int expected;
	} cases[] = {
		{"u8 minimum 1: empty", {attr_policy_u8, 0}, "", -ERANGE},
		{"u8 minimum 1: one byte", {attr_policy_u8, 0}, "a", 0},
		{"u16 minimum 2", {attr_policy_u16, 0}, "a", -ERANGE},
		{"u16 exact", {attr_policy_u16, 0}, "ab", 0},
		{"u64 exact", {attr_policy_u64, 0}, "abcdefgh", 0},
		{"msecs exact", {attr_policy_msecs, 0}, "abcdefgh", 0},
		{"s8 minimum 1", {attr_policy_s8, 0}, "", -ERANGE},
		{"s32 minimum 4", {attr_policy_s32, 0}, "abc", -ERANGE},
		{"s32 exact", {attr_policy_s32, 0}, "abcd", 0},
		{"s64 minimum 8", {attr_policy_s64, 0}, "abcdefg", -ERANGE},
		{"s64 exact", {attr_policy_s64, 0}, "abcdefgh", 0},
		{"explicit length below the minimum", {attr_policy_u32, 2}, "ab", 0},
		{"unspec with a length", {attr_policy_unspec, 3}, "ab", -ERANGE},
		{"nest of one header", {attr_policy_nested, 0}, "abcd", 0},
		{"nest with explicit length", {attr_policy_nested, 8}, "abcd", -ERANGE},
		{"string without a bound", {attr_policy_string, 0}, std::string(200, 's'), 0},
		{"string NUL only", {attr_policy_string, 3}, bytes_of("\0", 1), 0},
		{"string bound 3: ab+NUL+NUL", {attr_policy_string, 3}, bytes_of("ab\0\0", 4), 0},
		{"string bound 3: abc+NUL+NUL", {attr_policy_string, 3}, bytes_of("abc\0\0", 5), -ERANGE},
		{"nul-string bound 3: abc+NUL", {attr_policy_nul_string, 3}, bytes_of("abc\0", 4), 0},
		{"nul-string bound 3: NUL inside, not last", {attr_policy_nul_string, 3}, bytes_of("ab\0x", 4), -ERANGE},
		{"nul-string NUL past bound + 1", {attr_policy_nul_string, 2}, bytes_of("abc\0", 4), -EINVAL},
		{"nul-string unbounded, no NUL", {attr_policy_nul_string, 0}, "abc", -EINVAL},
		{"nul-string unbounded, empty", {attr_policy_nul_string, 0}, "", -EINVAL},
		{"binary exact bound", {attr_policy_binary, 3}, "abc", 0},
		{"binary empty", {attr_policy_binary, 3}, "", 0},
		{"flag empty with a length", {attr_policy_flag, 5}, "", 0},
		{"compat aligned struct, no header room", {attr_policy_nested_compat, 4}, "abcd", -ERANGE},
		{"compat without struct, empty", {attr_policy_nested_compat, 0}, "", -ERANGE},
		{"compat without struct, one header", {attr_policy_nested_compat, 0}, bytes_of("\x04\x00\x01\x00", 4), 0},
		{"compat struct padded to 8, inner header", {attr_policy_nested_compat, 5},
		 std::string("abcdefgh") + bytes_of("\x06\x00\x01\x00xy", 6), 0},
		{"compat inner header one byte too long", {attr_policy_nested_compat, 5},
		 std::string("abcdefgh") + bytes_of("\x07\x00\x01\x00xy", 6), -ERANGE},
	};
	for (const auto &c : cases) {
		// The policy table is indexed by attribute type. The entry under test sits at index 2,
		// which is also the maxtype passed, so the table needs three elements.
		netlink_attr_policy policy[3] = {{}, {}, c.entry};
		attr_stream s;
		s.attr(2, c.payload);
		EXPECT_EQ(netlink_attr_validate_one(s.head(), 2, policy), c.expected) << c.what;
		// The same attribute goes through the single check and the stream walk, which must agree
		// on the error code.
		EXPECT_EQ(nla_validate(s.head(), s.len(), 2, policy), c.expected) << c.what;
	}
}

TEST(NumbersRulesNlattr, FlagBitsAreMaskedForThePolicy)
{
	netlink_attr_policy policy[3] = {{}, {}, {attr_policy_u32, 0}};
	const u16 types[] = {2 | NLA_F_NESTED, 2 | NLA_F_NET_BYTEORDER, 2 | NLA_F_NESTED | NLA_F_NET_BYTEORDER};
	// With the flag bits left in, the type would be far above maxtype 2 and would pass unchecked.
	// The -ERANGE for a 2-byte payload, where the policy wants 4, shows that the bits were removed
	// before the lookup.
	for (u16 t : types) {
		attr_stream s;
		s.attr(t, "ab");
		EXPECT_EQ(netlink_attr_validate_one(s.head(), 2, policy), -ERANGE) << "type " << t;
		netlink_attr_header *tb[3];
		EXPECT_EQ(nla_parse(tb, 2, s.head(), s.len(), policy), -ERANGE) << "type " << t;
	}
}

TEST(NumbersRulesNlattr, ParseStopsAtTheFirstErrorWithThePartialTable)
{
	netlink_attr_policy policy[4] = {{}, {attr_policy_u8, 0}, {attr_policy_flag, 0}, {attr_policy_u8, 0}};
	attr_stream s;
	s.attr(1, "a").attr(2, "bad").attr(3, "c");
	netlink_attr_header *tb[4];
	// A marker pattern makes the later null checks meaningful: a null slot must have been cleared
	// by nla_parse.
	std::memset(tb, 0x55, sizeof(tb));
	EXPECT_EQ(nla_parse(tb, 3, s.head(), s.len(), policy), -ERANGE) << "the flag with a payload";
	EXPECT_NE(tb[1], nullptr) << "stored before the error";
	EXPECT_EQ(tb[2], nullptr) << "the offending attribute is not stored";
	EXPECT_EQ(tb[3], nullptr) << "cleared and never reached";
	EXPECT_EQ(tb[0], nullptr);
	EXPECT_EQ(nla_validate(s.head(), s.len(), 3, policy), -ERANGE);
	// With maxtype 1 the bad flag of type 2 is outside the policy, so only the first attribute is
	// checked and the stream passes.
	EXPECT_EQ(nla_validate(s.head(), s.len(), 1, policy), 0) << "types above maxtype pass";
}

TEST(NumbersRulesNlattr, WalkEndsAtAnOverrunningHeader)
{
	// The warning's text and rate limit are another case's; the shared
	// rate-limit window is left to it.
	attr_stream s;
	s.attr(1, "abcd").attr(2, "ef");
	// The first attribute takes 8 bytes, so byte 8 is the low byte of the second length. It now
	// claims 100 where 8 bytes remain, which ends the walk without turning the return value into
	// an error.
	s.bytes[8] = 100;	// second header claims more than remains
	netlink_attr_header *tb[3];
	EXPECT_EQ(nla_parse(tb, 2, s.head(), s.len(), nullptr), 0);
	EXPECT_NE(tb[1], nullptr);
	EXPECT_EQ(tb[2], nullptr) << "the overrunning attribute is not handled";
	EXPECT_EQ(nla_find(s.head(), s.len(), 2), nullptr) << "find walks the same way";

	// The walks above may have logged about leftover bytes, so the log is emptied before checking
	// that an exact stream stays silent.
	fakes::clear_kernel_log();
	attr_stream clean;
	clean.attr(1, "abcd");
	EXPECT_EQ(nla_parse(tb, 2, clean.head(), clean.len(), nullptr), 0);
	EXPECT_EQ(fakes::kernel_log(), "") << "no warning without leftover bytes";
	// tb[1] was filled by the previous call, so finding it null afterwards shows that the table is
	// cleared even when there is nothing to walk.
	EXPECT_EQ(nla_parse(tb, 2, clean.head(), 0, nullptr), 0) << "empty stream";
	EXPECT_EQ(tb[1], nullptr);
}

TEST(NumbersRulesNlattr, PolicyLengthPerType)
{
	// Each expected size is the 4-byte header plus the payload length, rounded up to 4: u8 gives 5
	// and so 8, u64 gives 12, binary with length 5 gives 9 and so 12. An entry with neither an
	// explicit length nor a fixed minimum contributes 0, not even a header.
	const struct {
		const char *what;
		netlink_attr_policy entry;
		int expected;
	} cases[] = {
		{"unspec adds nothing", {attr_policy_unspec, 0}, 0},
		{"u8 rounds to 8", {attr_policy_u8, 0}, 8},
		{"u16", {attr_policy_u16, 0}, 8},
		{"u64", {attr_policy_u64, 0}, 12},
		{"msecs", {attr_policy_msecs, 0}, 12},
		{"nested", {attr_policy_nested, 0}, 8},
		{"s64", {attr_policy_s64, 0}, 12},
		{"string without length adds nothing", {attr_policy_string, 0}, 0},
		{"binary with length 5", {attr_policy_binary, 5}, 12},
		{"explicit length wins over the type", {attr_policy_u64, 1}, 8},
		{"nul-string has no fixed minimum", {attr_policy_nul_string, 0}, 0},
		{"binary has no fixed minimum", {attr_policy_binary, 0}, 0},
		{"nested-compat has no fixed minimum", {attr_policy_nested_compat, 0}, 0},
		{"flag with a length", {attr_policy_flag, 2}, 8},
	};
	for (const auto &c : cases)
		EXPECT_EQ(nla_policy_len(&c.entry, 1), c.expected) << c.what;
	EXPECT_EQ(nla_policy_len(nullptr, 0), 0) << "no entries";
}

TEST(NumbersRulesNlattr, CopyAndCompareEdges)
{
	attr_stream s;
	// The payloads are 0, 1, 6 and 4 bytes long. The pointers found next point into this stream,
	// so nothing may be appended to it afterwards.
	s.attr(1, "").attr(2, bytes_of("\0", 1)).attr(3, "abcdef").attr(4, bytes_of("abc\0", 4));
	const netlink_attr_header *empty = nla_find(s.head(), s.len(), 1);
	const netlink_attr_header *nul = nla_find(s.head(), s.len(), 2);
	const netlink_attr_header *six = nla_find(s.head(), s.len(), 3);
	const netlink_attr_header *abc0 = nla_find(s.head(), s.len(), 4);

	char dst[4] = {'x', 'x', 'x', 'x'};
	EXPECT_EQ(nla_strlcpy(dst, empty, sizeof(dst)), 0u) << "empty payload";
	EXPECT_EQ(dst[0], 0);
	// The last byte is checked after copying an empty text, so the rest of the destination has to
	// be cleared too, not just terminated.
	std::memset(dst, 'x', sizeof(dst));
	EXPECT_EQ(nla_strlcpy(dst, nul, sizeof(dst)), 0u) << "a lone NUL is not counted";
	EXPECT_EQ(dst[3], 0);
	// As with strlcpy, a result at least as large as the buffer means truncation: 6 against 4
	// keeps three characters and the NUL.
	EXPECT_EQ(nla_strlcpy(dst, six, sizeof(dst)), 6u) << "returns the source length";
	EXPECT_STREQ(dst, "abc");
	char one[1] = {'x'};
	EXPECT_EQ(nla_strlcpy(one, six, 1), 6u);
	EXPECT_EQ(one[0], 0) << "size 1 holds only the NUL";

	u8 buf[4] = {9, 9, 9, 9};
	EXPECT_EQ(nla_memcpy(buf, six, 4), 4) << "count below the payload";
	EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
	EXPECT_EQ(nla_memcpy(buf, six, 0), 0);
	std::memset(buf, 9, sizeof(buf));
	EXPECT_EQ(nla_memcpy(buf, empty, 4), 0) << "empty payload";
	EXPECT_EQ(buf[0] | buf[1] | buf[2] | buf[3], 0) << "zero-filled";

	// A length difference is returned before the contents are compared: 6 - 8 gives -2 although
	// the first six bytes match.
	EXPECT_EQ(nla_memcmp(six, "abcdefgh", 8), -2) << "payload length minus size";
	EXPECT_EQ(nla_memcmp(abc0, "abc", 3), 1) << "memcmp keeps the trailing NUL";
	EXPECT_EQ(nla_memcmp(empty, "", 0), 0);
	// Unlike nla_memcmp, the string comparison leaves out the payload's trailing NUL, so "abc"
	// counts 3. With equal lengths, as for "abd" below, the bytes decide.
	EXPECT_EQ(nla_strcmp(abc0, "ab"), 1) << "3 - 2";
	EXPECT_EQ(nla_strcmp(six, "abc"), 3);
	EXPECT_LT(nla_strcmp(abc0, "abd"), 0);
	EXPECT_EQ(nla_strcmp(nul, ""), 0) << "lone NUL equals the empty text";
}

// A minimal socket buffer whose writable space is set exactly, to probe the room checks. The
// pointers refer to the object's own array, so it must not be copied, and room may be at most 64.
struct rules_skb {
	u8 area[64];
	skbuff skb;

	explicit rules_skb(int room)
	{
		// The marker lets a test tell zeroed padding from bytes that were not written.
		std::memset(area, 0xEE, sizeof(area));
		skb.head = skb.data = skb.tail = area;
		skb.end = area + room;
		skb.len = skb.nonlinear_len = 0;
	}
};

TEST(NumbersRulesNlattr, WritersAtTheRoomBoundary)
{
	// Room is checked against the padded size: a 7-byte payload needs 4 + 7 = 11 bytes, rounded to
	// 12. A failed put must leave both the length and the tail where they were, hence 0 appended.
	const struct {
		const char *what;
		int room, payload, result;
		unsigned int appended;
	} put_cases[] = {
		{"empty payload takes a header", 4, 0, 0, 4},
		{"empty payload without room", 3, 0, -EMSGSIZE, 0},
		{"4-byte payload, exact room", 8, 4, 0, 8},
		{"4-byte payload, one short", 7, 4, -EMSGSIZE, 0},
		{"5-byte payload, exact room", 12, 5, 0, 12},
		{"7-byte payload pads one", 12, 7, 0, 12},
	};
	const char data[] = "0123456789";
	for (const auto &c : put_cases) {
		rules_skb b(c.room);
		EXPECT_EQ(nla_put(&b.skb, 3 | NLA_F_NESTED, c.payload, data), c.result) << c.what;
		EXPECT_EQ(b.skb.len, c.appended) << c.what;
		EXPECT_EQ(static_cast<unsigned int>(b.skb.tail - b.area), c.appended) << c.what;
		if (c.result == 0) {
			const netlink_attr_header *h = reinterpret_cast<const netlink_attr_header *>(b.area);
			// The header records the unpadded size. For a 5-byte payload it says 9 while the
			// buffer grows by 12, and bytes 9 to 11 must have been changed from the marker to
			// zero.
			EXPECT_EQ(h->nla_len, 4 + c.payload) << c.what;
			EXPECT_EQ(h->nla_type, 3 | NLA_F_NESTED) << c.what << ": type stored as given";
			for (unsigned int i = 4 + c.payload; i < c.appended; i++)
				EXPECT_EQ(b.area[i], 0) << c.what << ": padding byte " << i;
		}
	}

	rules_skb r(8);
	EXPECT_NE(nla_reserve(&r.skb, 1, 4), nullptr) << "exact room";
	// The first reservation used all 8 bytes, and even an empty attribute needs 4 for its header.
	EXPECT_EQ(nla_reserve(&r.skb, 1, 0), nullptr) << "no room left";
	EXPECT_EQ(r.skb.len, 8u);

	rules_skb n(4);
	EXPECT_EQ(nla_put_nohdr(&n.skb, 4, "wxyz"), 0) << "exact room without header";
	EXPECT_EQ(std::memcmp(n.area, "wxyz", 4), 0);
	EXPECT_EQ(n.skb.len, 4u);

	// nla_append tests for the aligned length but advances by the exact one. Five bytes are
	// refused with room for 5, and with room for 8 they are stored without padding.
	rules_skb a(5);
	EXPECT_EQ(nla_append(&a.skb, 5, "12345"), -EMSGSIZE) << "aligned length 8 exceeds 5";
	EXPECT_EQ(a.skb.len, 0u);
	rules_skb a8(8);
	EXPECT_EQ(nla_append(&a8.skb, 5, "12345"), 0);
	EXPECT_EQ(a8.skb.len, 5u) << "exactly len bytes";
	EXPECT_EQ(a8.area[5], 0xEE) << "no padding written";

	rules_skb z(8);
	// Reserving nothing still returns the current tail, so a zero-length request can be told from
	// a failure.
	u8 *p = static_cast<u8 *>(__nla_reserve_nohdr(&z.skb, 0));
	EXPECT_EQ(p, z.area);
	EXPECT_EQ(z.skb.len, 0u) << "zero length reserves nothing";
}

// ---- Text search -----------------------------------------------------------

struct rules_config {
	// Must stay the first member: init hands out a pointer to it, and the other callbacks cast
	// that pointer back to rules_config.
	text_search_config conf;
	u8 c;
};

// Counters for the callbacks. The finish count is reset by the test that reads it; the init count
// keeps running, so it is compared with a value saved beforehand.
int rules_finishes;
int rules_inits;

// Keeps just the first byte of the pattern and ignores the length, so callers must pass at least
// one byte.
text_search_config *rules_init(const void *pattern, unsigned int, gfp_t gfp, int flags)
{
	rules_inits++;
	rules_config *c = static_cast<rules_config *>(kzalloc(sizeof(*c), gfp));
	c->conf.flags = flags;
	c->c = *static_cast<const u8 *>(pattern);
	return &c->conf;
}

// Finds the next occurrence of one byte across all blocks.
unsigned int rules_find(text_search_config *conf, textsearch_state *state)
{
	rules_config *c = reinterpret_cast<rules_config *>(conf);
	const u8 *data;
	// Resumes where the previous call stopped, which is what lets textsearch_next find later
	// matches. Positions are counted from the start of the whole text, not of the current block.
	unsigned int consumed = state->offset;
	unsigned int len;
	while ((len = conf->get_next_block(consumed, &data, conf, state)) != 0) {
		for (unsigned int i = 0; i < len; i++) {
			if (data[i] == c->c) {
				// Stored one past the match so that the same byte is not reported again. In "hello
				// world" the first o at 4 leaves 5 here, and the next call finds 7.
				state->offset = consumed + i + 1;
				return consumed + i;
			}
		}
		consumed += len;
	}
	// Leaves the state at the end of the text, so a further call asks for a block beyond it and
	// finds nothing either.
	state->offset = consumed;
	return UINT_MAX_MATCH;
}

void rules_finish(text_search_config *, textsearch_state *) { rules_finishes++; }
void *rules_pattern(text_search_config *conf) { return &reinterpret_cast<rules_config *>(conf)->c; }
unsigned int rules_pattern_len(text_search_config *) { return 1; }

textsearch_algorithm rules_algo = {"rules_byte", rules_init,	  rules_find, nullptr,
				   rules_pattern, rules_pattern_len, nullptr, {}};

TEST(NumbersRulesTextsearch, RegisterChecksEveryRequiredOperation)
{
	const struct {
		const char *what;
		int missing;	// 0 name, 1 init, 2 find, 3 get_pattern, 4 get_pattern_len, 5 destroy
		int expected;
	} cases[] = {
		{"no name", 0, -EINVAL},       {"no init", 1, -EINVAL},	       {"no find", 2, -EINVAL},
		{"no get_pattern", 3, -EINVAL}, {"no get_pattern_len", 4, -EINVAL}, {"destroy is optional", 5, 0},
	};
	for (const auto &c : cases) {
		// Each case changes its own copy, so the shared algorithm keeps its operations for the
		// other tests.
		textsearch_algorithm a = rules_algo;
		a.name = "rules_check";
		switch (c.missing) {
		case 0: a.name = nullptr; break;
		case 1: a.init = nullptr; break;
		case 2: a.find = nullptr; break;
		case 3: a.get_pattern = nullptr; break;
		case 4: a.get_pattern_len = nullptr; break;
		default: a.destroy = nullptr; break;
		}
		EXPECT_EQ(textsearch_register(&a), c.expected) << c.what;
		// The copy ends with this pass of the loop, so a successful registration has to be undone
		// before then.
		if (c.expected == 0)
			EXPECT_EQ(textsearch_unregister(&a), 0) << c.what;
	}

	textsearch_algorithm never = rules_algo;
	never.name = "rules_never";
	EXPECT_EQ(textsearch_unregister(&never), -ENOENT) << "never registered";

	ASSERT_EQ(textsearch_register(&rules_algo), 0);
	// Registered while the lower-case name is still present; were case ignored, this would count
	// as a duplicate.
	textsearch_algorithm upper = rules_algo;
	upper.name = "RULES_BYTE";
	EXPECT_EQ(textsearch_register(&upper), 0) << "names compare exactly";
	EXPECT_EQ(textsearch_unregister(&upper), 0);
	EXPECT_EQ(textsearch_unregister(&rules_algo), 0);
	fake_numbers::module_requests().clear();
	EXPECT_EQ(PTR_ERR(textsearch_prepare("rules_byte", "a", 1, GFP_KERNEL, 0)), -ENOENT)
		<< "gone after unregistering";
}

TEST(NumbersRulesTextsearch, PrepareLooksUpAgainAfterTheRequest)
{
	ASSERT_EQ(textsearch_register(&rules_algo), 0);
	fake_numbers::module_requests().clear();
	text_search_config *conf = textsearch_prepare("rules_byte", "a", 1, GFP_KERNEL, TS_AUTOLOAD);
	ASSERT_FALSE(IS_ERR_OR_NULL(conf));
	EXPECT_TRUE(fake_numbers::module_requests().empty()) << "found: no request";
	EXPECT_EQ(conf->flags, TS_AUTOLOAD) << "all flags passed to init";
	textsearch_destroy(conf);
	EXPECT_EQ(fake_numbers::module_references(), 0) << "destroy drops the reference";

	// The algorithm stays registered but its module cannot be pinned. The first lookup therefore
	// fails, the module is requested under the ts_ prefix, and the second lookup fails the same
	// way, which gives -ENOENT.
	fake_numbers::set_module_get_fails(true);
	int inits = rules_inits;
	conf = textsearch_prepare("rules_byte", "a", 1, GFP_KERNEL, TS_AUTOLOAD);
	EXPECT_EQ(PTR_ERR(conf), -ENOENT) << "unreferenceable counts as absent";
	ASSERT_EQ(fake_numbers::module_requests().size(), 1u);
	EXPECT_EQ(fake_numbers::module_requests()[0], "ts_rules_byte");
	EXPECT_EQ(rules_inits, inits) << "init never called";
	// The switch is global to the fakes, so it is turned off before the algorithm is removed and
	// other tests run.
	fake_numbers::set_module_get_fails(false);
	textsearch_unregister(&rules_algo);
}

TEST(NumbersRulesTextsearch, ContinuousSearchInstallsTheLinearSupplier)
{
	ASSERT_EQ(textsearch_register(&rules_algo), 0);
	text_search_config *conf = textsearch_prepare("rules_byte", "o", 1, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(conf));
	// The finish hook belongs to the prepared configuration rather than to the algorithm, so it is
	// installed after textsearch_prepare.
	conf->finish = rules_finish;
	rules_finishes = 0;
	textsearch_state state;
	// An offset far past the text would find nothing, so a match at 4 shows that the continuous
	// search starts over at 0.
	state.offset = 12345;
	const char *text = "hello world";
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 11), 4u) << "offset reset to 0 first";
	EXPECT_EQ(conf->get_next_block, textsearch_linear_next_block);
	EXPECT_EQ(rules_finishes, 1) << "finish after find";
	EXPECT_EQ(textsearch_next(conf, &state), 7u);
	EXPECT_EQ(textsearch_next(conf, &state), UINT_MAX_MATCH);
	// One call from the first search and one from each of the two textsearch_next calls, the
	// unsuccessful one included.
	EXPECT_EQ(rules_finishes, 3);
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 4), UINT_MAX_MATCH) << "match past the length";
	EXPECT_EQ(textsearch_find_continuous(conf, &state, text, 5), 4u) << "match as the last byte";

	// The supplier reads text and length from the state left by the last search, where the length
	// was 5. It returns what remains after the consumed bytes: 5 at position 0, 1 at position 4,
	// and 0 at 20 rather than a wrapped difference.
	const u8 *block = nullptr;
	EXPECT_EQ(textsearch_linear_next_block(20, &block, conf, &state), 0u) << "consumed beyond the length";
	EXPECT_EQ(textsearch_linear_next_block(0, &block, conf, &state), 5u);
	EXPECT_EQ(reinterpret_cast<const char *>(block), text);
	EXPECT_EQ(textsearch_linear_next_block(4, &block, conf, &state), 1u);
	EXPECT_EQ(reinterpret_cast<const char *>(block), text + 4);
	textsearch_destroy(conf);
	textsearch_unregister(&rules_algo);
}

// ---- Arithmetic --------------------------------------------------------------

TEST(NumbersRulesDiv64, DivisionTables)
{
	// The iterative division is meant for small quotients, so the cases stay at 10 or less.
	const struct {
		const char *what;
		u64 dividend;
		u32 divisor;
		u32 quotient;
		u64 remainder;
	} iter_cases[] = {
		{"ten seconds of nanoseconds", 10000000000ULL, 1000000000u, 10, 0},
		{"exactly the divisor", 1000000000ULL, 1000000000u, 1, 0},
		{"zero", 0, 7, 0, 0},
	};
	for (const auto &c : iter_cases) {
		// A value that none of the cases expects, so a remainder left unwritten is noticed.
		u64 rem = 99;
		EXPECT_EQ(iter_div_u64_rem(c.dividend, c.divisor, &rem), c.quotient) << c.what;
		EXPECT_EQ(rem, c.remainder) << c.what;
	}

	// Quotients truncate toward zero and the remainder takes the dividend's sign. INT64_MAX ends
	// in 7, so dividing by -10 leaves +7. INT32_MIN is included because its magnitude does not fit
	// in an s32.
	const struct {
		const char *what;
		s64 dividend;
		s32 divisor;
		s64 quotient;
		s32 remainder;
	} s_cases[] = {
		{"zero by negative", 0, -5, 0, 0},
		{"negative below divisor", -3, 7, 0, -3},
		{"INT64_MIN by 2", INT64_MIN, 2, INT64_MIN / 2, 0},
		{"INT64_MAX by -10", INT64_MAX, -10, -(INT64_MAX / 10), 7},
		{"-1 by INT32_MIN", -1, INT32_MIN, 0, -1},
	};
	for (const auto &c : s_cases) {
		s32 rem = 99;
		EXPECT_EQ(div_s64_rem(c.dividend, c.divisor, &rem), c.quotient) << c.what;
		EXPECT_EQ(rem, c.remainder) << c.what;
	}

	// -11 / 4 gives -2, where rounding down would give -3. Divisors wider than 32 bits cover the
	// path that cannot use a 32-bit division.
	const struct {
		const char *what;
		s64 a, b, q;
	} s64_cases[] = {
		{"zero by negative", 0, -3, 0},
		{"truncates toward zero", -11, 4, -2},
		{"64-bit divisor", -(1LL << 50), 1LL << 40, -1024},
		{"both 64-bit negative", -(3LL << 40), -(1LL << 40), 3},
		{"INT64_MAX by itself", INT64_MAX, INT64_MAX, 1},
	};
	for (const auto &c : s64_cases)
		EXPECT_EQ(div64_s64(c.a, c.b), c.q) << c.what;

	u64 rem;
	EXPECT_EQ(div64_u64_rem(0, 1ULL << 33, &rem), 0u) << "zero dividend";
	EXPECT_EQ(rem, 0u);
	EXPECT_EQ(div64_u64_rem(~0ULL, 1, &rem), ~0ULL) << "divisor 1";
	EXPECT_EQ(rem, 0u);
	EXPECT_EQ(div64_u64((1ULL << 32) - 1, 1ULL << 32), 0u) << "just below a 64-bit divisor";
}

TEST(NumbersRulesMath, HelperTables)
{
	// The result is rounded down. 0xFFFE0001 is 65535 squared, so one less has to give 65534; for
	// 2^31, 46340 squared is still below and 46341 squared is above.
	const unsigned long sqrt_cases[][2] = {{2, 1}, {8, 2}, {9, 3}, {24, 4}, {25, 5}, {99, 9}, {100, 10},
					       {0xFFFE0001UL, 65535}, {0xFFFE0000UL, 65534}, {1UL << 31, 46340}};
	for (const auto &c : sqrt_cases)
		EXPECT_EQ(int_sqrt(c[0]), c[1]) << "int_sqrt(" << c[0] << ")";

	const struct {
		unsigned long a, b, g, l;
	} gl[] = {
		{1, 0xFFFFFFFFUL, 1, 0xFFFFFFFFUL},
		{0x10000, 0x10001, 1, 0x10000} /* 0x100010000 wraps to 32 bits */,
		{6, 6, 6, 6},
		{0, 9, 9, 0},
		{21, 6, 3, 42},
	};
	for (const auto &c : gl) {
		EXPECT_EQ(gcd(c.a, c.b), c.g) << "gcd " << c.a << "," << c.b;
		EXPECT_EQ(lcm(c.a, c.b), c.l) << "lcm " << c.a << "," << c.b;
	}
	// A zero least common multiple is replaced by the argument that is not zero, so a zero can
	// stand for "no limit" without wiping out the other side.
	EXPECT_EQ(lcm_not_zero(7, 0), 7u) << "b is 0: a";
	EXPECT_EQ(lcm_not_zero(0, 9), 9u) << "lcm 0: b";

	// With l the number of bits in d - 1, the multiplier is 2^32 * (2^l - d) / d rounded down,
	// plus 1, and the shifts are 1 and l - 1. For 3, l is 2 and 2^32 / 3 gives 1431655765, so m is
	// 1431655766. Powers of two leave nothing to divide and give m = 1.
	const struct {
		u32 d, m;
		u8 sh1, sh2;
	} rv[] = {
		{2, 1, 1, 0},
		{3, 1431655766u, 1, 1},
		{4, 1, 1, 1},
		{5, 2576980378u, 1, 2},
		{0x80000000u, 1, 1, 30},
		{0xFFFFFFFFu, 2, 1, 31},
	};
	for (const auto &c : rv) {
		reciprocal_divisor r = reciprocal_value(c.d);
		EXPECT_EQ(r.m, c.m) << "m for " << c.d;
		EXPECT_EQ(r.sh1, c.sh1) << "sh1 for " << c.d;
		EXPECT_EQ(r.sh2, c.sh2) << "sh2 for " << c.d;
	}

	// Neither direction checks its range. 100 puts ten in the high nibble and gives 0xA0; 255
	// gives 25 * 16 + 5 = 0x195, of which the byte keeps 0x95. Going back, 0xFF reads as 15 * 10 +
	// 15 = 165.
	const struct {
		unsigned int bin;
		unsigned char bcd;
	} to_bcd[] = {{9, 0x09}, {10, 0x10}, {99, 0x99}, {100, 0xA0}, {255, 0x95}};
	for (const auto &c : to_bcd)
		EXPECT_EQ(_bin2bcd(c.bin), c.bcd) << "_bin2bcd(" << c.bin << ")";
	const struct {
		unsigned char bcd;
		unsigned int bin;
	} from_bcd[] = {{0x00, 0}, {0x10, 10}, {0x0F, 15}, {0xFF, 165}, {0xA0, 100}};
	for (const auto &c : from_bcd)
		EXPECT_EQ(_bcd2bin(c.bcd), c.bin) << "_bcd2bin(" << int(c.bcd) << ")";
}

// ---- Calendar ----------------------------------------------------------------

TEST(NumbersRulesCalendar, EveryDayFrom1970To2400)
{
	// Walk the calendar one day at a time and compare.
	int year = 1970, mon = 0, mday = 1, wday = 4, yday = 1;
	const int dpm[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	for (s64 day = 0; year < 2400; day++) {
		// The time of day moves on by one second with each day. The walk covers more than 157,000
		// days, so all 86,400 seconds of a day occur as well.
		s64 secs = day * 86400 + (day % 86400);
		calendar_time tm;
		std::memset(&tm, 0x55, sizeof(tm));
		rtc_time64_to_tm(secs, &tm);
		int s = static_cast<int>(day % 86400);
		// ASSERT rather than EXPECT, because one wrong day would otherwise repeat its failure for
		// the rest of the walk.
		ASSERT_EQ(tm.year, year - 1900) << "day " << day;
		ASSERT_EQ(tm.mon, mon) << "day " << day;
		ASSERT_EQ(tm.mday, mday) << "day " << day;
		ASSERT_EQ(tm.wday, wday) << "day " << day;
		ASSERT_EQ(tm.yday, yday) << "day " << day;
		ASSERT_EQ(tm.hour, s / 3600) << "day " << day;
		ASSERT_EQ(tm.min, s % 3600 / 60) << "day " << day;
		ASSERT_EQ(tm.sec, s % 60) << "day " << day;
		ASSERT_EQ(tm.isdst, 0);
		ASSERT_EQ(rtc_valid_tm(&tm), 0) << "day " << day;
		ASSERT_EQ(rtc_tm_to_time64(&tm), secs) << "day " << day;
		// The two counts start differently: tm.yday is 1 on 1 January, while rtc_year_days returns
		// 0 for it.
		ASSERT_EQ(rtc_year_days(mday, mon, year), yday - 1) << "day " << day;

		bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
		int len = dpm[mon] + (mon == 1 && leap);
		ASSERT_EQ(rtc_month_days(mon, year), len) << "day " << day;
		wday = (wday + 1) % 7;
		yday++;
		// The day of the year was already advanced above, so crossing into January has to set it
		// back to 1 here.
		if (++mday > len) {
			mday = 1;
			if (++mon == 12) {
				mon = 0, year++, yday = 1;
			}
		}
	}
}

TEST(NumbersRulesCalendar, ValidityOrderAndUncheckedFields)
{
	// The fields run second, minute, hour, day, month from 0, year since 1900, weekday, day of
	// year and daylight flag. Year 70 is therefore 1970, and 29 February with year 101 fails
	// because 2001 is not a leap year.
	const struct {
		const char *what;
		calendar_time tm;
		int expected;
	} cases[] = {
		{"1970-01-01 is the first valid year", {0, 0, 0, 1, 0, 70, 0, 0, 0}, 0},
		{"negative year", {0, 0, 0, 1, 0, -1, 0, 0, 0}, -EINVAL},
		{"negative day", {0, 0, 0, -1, 0, 100, 0, 0, 0}, -EINVAL},
		{"32 January", {0, 0, 0, 32, 0, 100, 0, 0, 0}, -EINVAL},
		{"31 December", {0, 0, 0, 31, 11, 100, 0, 0, 0}, 0},
		{"29 February 1996", {0, 0, 0, 29, 1, 96, 0, 0, 0}, 0},
		{"29 February 1900 + 100 (2000 ok), 2001 not", {0, 0, 0, 29, 1, 101, 0, 0, 0}, -EINVAL},
		{"negative hour", {0, 0, -1, 1, 0, 100, 0, 0, 0}, -EINVAL},
		{"negative second", {-1, 0, 0, 1, 0, 100, 0, 0, 0}, -EINVAL},
		{"minute 60", {0, 60, 0, 1, 0, 100, 0, 0, 0}, -EINVAL},
		{"23:59:59", {59, 59, 23, 1, 0, 100, 0, 0, 0}, 0},
		{"wday, yday and isdst unchecked", {0, 0, 0, 1, 0, 100, 99, -7, 5}, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(rtc_valid_tm(&c.tm), c.expected) << c.what;
}

TEST(NumbersRulesCalendar, KtimeBoundaries)
{
	calendar_time tm;
	// A signed 64-bit count of nanoseconds ends after about 9223372036.85 seconds. Saturation
	// already begins at the whole second 9223372036, although that second's start would still fit.
	rtc_time64_to_tm(9223372035LL, &tm);
	EXPECT_EQ(rtc_tm_to_ktime(tm), 9223372035LL * 1000000000LL) << "last second that fits";
	rtc_time64_to_tm(9223372036LL, &tm);
	EXPECT_EQ(rtc_tm_to_ktime(tm), KTIME_MAX) << "first second that saturates";
	calendar_time epoch = {0, 0, 0, 1, 0, 70, 0, 0, 0};
	EXPECT_EQ(rtc_tm_to_ktime(epoch), 0);

	// Any fraction of a second rounds up, so the calendar time is not earlier than the ktime. 59.5
	// seconds become 60 and carry into the minute, leaving second 0.
	const struct {
		const char *what;
		ktime kt;
		int sec, min;
	} cases[] = {
		{"zero", 0, 0, 0},
		{"just below a second rounds up", 999999999LL, 1, 0},
		{"exactly one second", 1000000000LL, 1, 0},
		{"one nanosecond past rounds up", 1000000001LL, 2, 0},
		{"59.5 seconds round to a minute", 59500000000LL, 0, 1},
	};
	for (const auto &c : cases) {
		calendar_time t = rtc_ktime_to_tm(c.kt);
		EXPECT_EQ(t.sec, c.sec) << c.what;
		EXPECT_EQ(t.min, c.min) << c.what;
		EXPECT_EQ(t.year, 70) << c.what;
		EXPECT_EQ(t.mday, 1) << c.what;
	}
}

// ---- Pseudo-random numbers ---------------------------------------------------

u32 bound(u32 v, u32 m) { return v < m ? v + m : v; }

// Seeds the global state weakly from a known cycle count and returns the
// model. The strong-seeding latch is left alone: it is set once per run.
prandom_state seed_global(u32 count)
{
	// The model is computed from the cycle count alone, so jiffies is 0 while the generator
	// initialises and is put back afterwards.
	unsigned long saved = jiffies;
	fake_numbers::cp0().prid = 0x00018448;	// company field set: Count
	fake_numbers::cp0().count = count;
	jiffies = 0;
	prandom_early_init();
	jiffies = saved;
	prandom_state s;
	// Each word is derived from the one before. The lower limits 2, 8, 16 and 128 keep the four
	// shift registers out of states they cannot leave: a word of 1 for s1 becomes 3.
	s.s1 = bound(69069 * count, 2);
	s.s2 = bound(69069 * s.s1, 8);
	s.s3 = bound(69069 * s.s2, 16);
	s.s4 = bound(69069 * s.s3, 128);
	// Ten outputs are thrown away, as the real initialisation does, so that both states line up on
	// return.
	for (int i = 0; i < 10; i++)
		prandom_u32_state(&s);
	return s;
}

TEST(NumbersRulesPrandom, BytesOfEveryLengthUseWholeOutputs)
{
	for (size_t len = 0; len <= 9; len++) {
		prandom_state a = {0xAAAA5555, 0x12345678, 0x0BADF00D, 0xFEEDFACE}, b = a;
		u8 buf[12];
		std::memset(buf, 0xEE, sizeof(buf));
		prandom_bytes_state(&a, buf, len);
		u8 expect[12];
		std::memset(expect, 0xEE, sizeof(expect));
		// One output is drawn per started group of four bytes, low byte first. Length 5 takes two
		// outputs and uses a single byte of the second.
		for (size_t i = 0; i < len; i += 4) {
			u32 out = prandom_u32_state(&b);
			for (size_t k = 0; k < 4 && i + k < len; k++)
				expect[i + k] = static_cast<u8>(out >> (8 * k));
		}
		EXPECT_EQ(std::memcmp(buf, expect, sizeof(buf)), 0) << "length " << len;
		// Equal state words show that the same number of outputs was drawn; comparing the bytes
		// alone would miss a surplus draw.
		EXPECT_EQ(a.s1, b.s1) << "outputs used for length " << len;
		EXPECT_EQ(a.s4, b.s4) << "outputs used for length " << len;
	}
}

TEST(NumbersRulesPrandom, GlobalGeneratorAndBytes)
{
	prandom_state model = seed_global(0x9E3779B9);
	u8 buf[7];
	prandom_bytes(buf, sizeof(buf));
	// Seven bytes take four from the first output and three from the second. The unused byte is
	// dropped, so the next prandom_u32 continues with the third output.
	u32 first = prandom_u32_state(&model), second = prandom_u32_state(&model);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(buf[i], static_cast<u8>(first >> (8 * i))) << "byte " << i;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(buf[4 + i], static_cast<u8>(second >> (8 * i))) << "byte " << 4 + i;
	EXPECT_EQ(prandom_u32(), prandom_u32_state(&model)) << "the global state advanced by two outputs";

	// prandom_seed mixes into s1 and warms up.
	prandom_seed(0x0F0F0F0F);
	model.s1 = bound(model.s1 ^ 0x0F0F0F0F, 2);
	prandom_state_warmup(&model);
	EXPECT_EQ(prandom_u32(), prandom_u32_state(&model)) << "seed then ten discarded outputs";
}

TEST(NumbersRulesPrandom, TimerIntervalIsDrawnFromTheGenerator)
{
	// A base other than 0 shows that the expiry is an absolute time; with jiffies at 0 a missing
	// base would go unnoticed.
	jiffies = 5000;
	auto &t = fake_numbers::last_timer();
	for (int i = 0; i < 20; i++) {
		prandom_state model = seed_global(0x9E3779B9 + i);
		u32 entropy = 0x01020304u * (i + 1);
		fake_numbers::set_random_bytes({static_cast<uint8_t>(entropy), static_cast<uint8_t>(entropy >> 8),
						static_cast<uint8_t>(entropy >> 16),
						static_cast<uint8_t>(entropy >> 24)});
		// The timer record is shared and keeps counting, so the check compares with the count
		// taken just before the call.
		int arms = t.arm_count;
		prandom_reseed_timer_fn(0);
		// The order matters: the entropy is mixed in and warmed up first, and the interval is then
		// drawn from the reseeded state.
		model.s1 = bound(model.s1 ^ entropy, 2);
		prandom_state_warmup(&model);
		u32 draw = prandom_u32_state(&model);
		// Scales the draw to 40 to 79 seconds by taking the upper half of a 64-bit product. A draw
		// of 0x80000000 adds 20 and gives 60.
		u32 interval = 40 + static_cast<u32>((static_cast<u64>(draw) * 40) >> 32);
		EXPECT_EQ(t.arm_count, arms + 1) << "re-armed";
		EXPECT_EQ(t.expires, jiffies + msecs_to_jiffies(interval * 1000)) << "round " << i;
		EXPECT_EQ(prandom_u32(), prandom_u32_state(&model)) << "one draw for the interval";
	}
	jiffies = 0;
}

// ---- Diagnostics and small helpers --------------------------------------------

TEST(NumbersRulesDiagnostics, DelayLoopArithmetic)
{
	// Three microseconds at 1,000,000 loops per jiffy give 750 loops, or 250 per microsecond. At
	// that rate 250 ns would be 62.5 loops, and the expected 72 shows the nanosecond scale errs on
	// the long side. For 5000 us the count would be 5368749998; less 2^32 that is 1073782702.
	const struct {
		const char *what;
		void (*fn)(unsigned long);
		unsigned long arg, lpj, loops;
	} cases[] = {
		{"3 us at lpj 1,000,000", __udelay, 3, 1000000, 750},
		{"1 us at the boot lpj 4096", __udelay, 1, 4096, 1},
		{"2000 us at the largest lpj", __udelay, 2000, 0xFFFFFFFFUL, 2147499999UL},
		{"5000 us wraps to 32 bits", __udelay, 5000, 0xFFFFFFFFUL, 1073782702UL},
		{"250 ns at lpj 1,000,000", __ndelay, 250, 1000000, 72},
		{"100 us of ns at the largest lpj", __ndelay, 100000, 0xFFFFFFFFUL, 124999999UL},
		{"0 ns", __ndelay, 0, 1000000, 0},
	};
	// The real calibration value is global, so it is kept and restored after the table has run.
	unsigned long saved = loops_per_jiffy;
	for (const auto &c : cases) {
		loops_per_jiffy = c.lpj;
		int calls = fake_numbers::delay_calls();
		c.fn(c.arg);
		EXPECT_EQ(fake_numbers::last_delay_loops(), c.loops) << c.what;
		EXPECT_EQ(fake_numbers::delay_calls(), calls + 1) << c.what << ": one __delay";
	}
	loops_per_jiffy = saved;
}

TEST(NumbersRulesDiagnostics, MacPtonCharacterRules)
{
	// The text needs 17 characters, and what follows them is ignored. The rejected texts are all
	// at least that long, so they fail on their digits or separators and not on their length.
	const struct {
		const char *what;
		const char *text;
		bool ok;
		u8 mac[6];
	} cases[] = {
		{"lower-case hex", "0a:1b:2c:3d:4e:5f", true, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}},
		{"all ones", "ff:FF:fF:Ff:ff:ff", true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
		{"garbage after 17 characters ignored", "01:23:45:67:89:abXYZ", true, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}},
		{"bad last digit", "00:11:22:33:44:5g", false, {}},
		{"bad high nibble", "g0:11:22:33:44:55", false, {}},
		{"last separator wrong", "00:11:22:33:44-55", false, {}},
		{"first separator missing", "0011:22:33:44:55:6", false, {}},
		{"leading space", " 0:11:22:33:44:55", false, {}},
		{"single-digit groups", "0:1:2:3:4:5:6:7:8:", false, {}},
	};
	for (const auto &c : cases) {
		// The output starts with recognisable values because a rejected text must leave all six
		// bytes as they were.
		u8 mac[6] = {9, 8, 7, 6, 5, 4};
		EXPECT_EQ(mac_pton(c.text, mac), c.ok) << c.what;
		const u8 untouched[6] = {9, 8, 7, 6, 5, 4};
		EXPECT_EQ(std::memcmp(mac, c.ok ? c.mac : untouched, 6), 0) << c.what;
	}
}

TEST(NumbersRulesDiagnostics, UuidsAreGeneratorBytesWithVersionAndVariant)
{
	for (int layout = 0; layout < 2; layout++) {
		prandom_state model = seed_global(0x9E3779B9 * (layout + 1));
		u8 expect[16];
		prandom_bytes_state(&model, expect, 16);
		// The variant sits in the top two bits of byte 8 in both layouts: 0xFF becomes 0xBF.
		expect[8] = static_cast<u8>((expect[8] & 0x3F) | 0x80);
		u8 got[16];
		if (layout == 0) {
			uuid_le le;
			uuid_le_gen(&le);
			std::memcpy(got, le.b, 16);
			// The version nibble belongs to the high byte of a 16-bit field, which is byte 7 when
			// that field is stored low byte first and byte 6 in the big-endian layout below. 0xC3
			// would become 0x43.
			expect[7] = static_cast<u8>((expect[7] & 0x0F) | 0x40);
		} else {
			uuid_be be;
			uuid_be_gen(&be);
			std::memcpy(got, be.b, 16);
			expect[6] = static_cast<u8>((expect[6] & 0x0F) | 0x40);
		}
		for (int i = 0; i < 16; i++)
			EXPECT_EQ(got[i], expect[i]) << (layout ? "big" : "little") << "-endian byte " << i;
	}
}

TEST(NumbersRulesDiagnostics, TlbDumpNamesEveryPageSize)
{
	// A TLB entry maps a pair of pages, and the mask with its low 13 bits filled covers both.
	// 0x6000 becomes 0x7FFF, a span of 32 KB, so one page is 16 KB. 0x2000 matches none of the
	// sizes and prints an empty name.
	const struct {
		u32 mask;
		const char *name;
	} sizes[] = {
		{0, "4kb"},
		{0x6000, "16kb"},
		{0x1E000, "64kb"},
		{0x7E000, "256kb"},
		{0x1FE000, "1Mb"},
		{0x7FE000, "4Mb"},
		{0x1FFE000, "16Mb"},
		{0x7FFE000, "64Mb"},
		{0x1FFFE000, "256Mb"},
		{0x7FFFE000, "1Gb"},
		{0x2000, ""},
	};
	auto &regs = fake_numbers::cp0();
	u32 saved_config1 = regs.config1;
	regs.config1 = 0;	// one entry
	regs.entryhi = 0x000000A7;
	for (const auto &s : sizes) {
		// The low byte of the second word is the address space a7, the same as in entryhi, and the
		// bits between it and the page pair are dropped, so va prints as c0000000. In the third
		// word 0xABC is the frame, giving pa 00abc000, followed by cache mode 2 and the dirty bit.
		regs.tlb = {{s.mask, 0xC0001FA7, (0x00ABCu << 6) | (2 << 3) | 0x4, 0x1}};
		fakes::clear_kernel_log();
		tlb_dump_all_entries();
		char expected[256];
		std::snprintf(expected, sizeof(expected),
			      "Index:  0 pgmask=%s va=c0000000 asid=a7\n"
			      "\t[pa=00abc000 c=2 d=1 v=0 g=0] [pa=00000000 c=0 d=0 v=0 g=1]\n"
			      "\n",
			      s.name);
		EXPECT_EQ(fakes::kernel_log(), expected) << "PageMask " << std::hex << s.mask;
	}
	// An entry in kernel segment 0 above the parking area is shown.
	regs.tlb = {{0, 0x80020000 | 0xA7, 0, 0}};
	fakes::clear_kernel_log();
	tlb_dump_all_entries();
	EXPECT_NE(fakes::kernel_log().find("va=80020000"), std::string::npos) << fakes::kernel_log();
	// Addresses from 0x80000000 up to this limit are where unused entries are parked, so such an
	// entry is left out and just the final newline is logged.
	regs.tlb = {{0, 0x8001E000 | 0xA7, 0, 0}};
	fakes::clear_kernel_log();
	tlb_dump_all_entries();
	EXPECT_EQ(fakes::kernel_log(), "\n") << "parked below 0x80020000";
	regs.tlb.clear();
	regs.config1 = saved_config1;
	regs.entryhi = 0;
}

// A task off the processor in a system call, its user stack a host array.
struct syscall_task {
	// Owned by this object and freed in the destructor, so a copy of the task would free it twice.
	thread_stack_block *block = new thread_stack_block();
	exception_register_frame frame = {};
	task_struct task = {};
	// The first four words are the space the calling convention keeps for a0 to a3. Index 4 is
	// therefore sp + 16, the fifth argument, and index 7 is needed when an indirect call shifts
	// the arguments by one.
	u32 user_stack[8] = {0, 0, 0, 0, 0x50, 0x60, 0x70, 0x80};

	syscall_task(u32 nr)
	{
		task.stack = block;
		task.run_state = TASK_INTERRUPTIBLE;
		block->info.regs = &frame;
		block->info.syscall_nr = nr;
		for (int i = 0; i < 4; i++)
			frame.regs[4 + i] = 0x10 * (i + 1);	// a0-a3
		// Register 29 is the stack pointer. The saved register is 32 bits wide, so just the low 32
		// bits of the array's address are kept.
		frame.regs[29] = static_cast<u32>(reinterpret_cast<uintptr_t>(user_stack));
		frame.cp0_epc = 0x00400123;
	}
	~syscall_task() { delete block; }
};

TEST(NumbersRulesDiagnostics, SyscallSnapshot)
{
	// In an indirect call a0 carries the real call number, so the arguments start at a1 and the
	// sixth comes from sp + 24, which holds 0x70. The reported number is still that of the
	// indirect call. Slots beyond maxargs have to keep the 0xAA marker.
	const struct {
		const char *what;
		u32 nr;
		unsigned int maxargs;
		int result;
		unsigned long args[6];
	} cases[] = {
		{"six arguments: a0-a3 then sp + 16, sp + 20", 4003, 6, 0, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
		{"indirect call shifts by one", 4000, 6, 0, {0x20, 0x30, 0x40, 0x50, 0x60, 0x70}},
		{"two arguments", 4004, 2, 0, {0x10, 0x20, 0xAA, 0xAA, 0xAA, 0xAA}},
		{"no arguments wanted", 4004, 0, 0, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
		{"not in a system call", 0xFFFFFFFFu, 6, 0, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
		{"more than six arguments", 4003, 7, -EINVAL, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}},
	};
	for (const auto &c : cases) {
		syscall_task t(c.nr);
		long number = 12345;
		// There is room for seven values so that the rejected request for seven arguments still
		// names a large enough array.
		unsigned long args[7], sp = 0, pc = 0;
		std::fill(args, args + 7, 0xAA);
		EXPECT_EQ(task_syscall_snapshot(&t.task, &number, args, c.maxargs, &sp, &pc), c.result) << c.what;
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(args[i], c.args[i]) << c.what << ": argument " << i;
		if (c.result)
			continue;
		EXPECT_EQ(number, static_cast<long>(c.nr)) << c.what;
		EXPECT_EQ(sp, t.frame.regs[29]) << c.what;
		EXPECT_EQ(pc, 0x00400123u) << c.what;
	}

	syscall_task running(4003);
	running.task.run_state = TASK_RUNNING;
	long number;
	unsigned long args[6], sp, pc;
	EXPECT_EQ(task_syscall_snapshot(&running.task, &number, args, 6, &sp, &pc), -EAGAIN) << "another task running";

	syscall_task frameless(4003);
	frameless.block->info.regs = nullptr;
	frameless.task.flags = PF_KTHREAD;
	EXPECT_EQ(task_syscall_snapshot(&frameless.task, &number, args, 6, &sp, &pc), -EAGAIN)
		<< "a kernel thread has no frame from user mode";

	// Asleep in a call outside an interrupt: the frame at the top of the
	// stack block, with the words 5-8 the entry copied into it (the user
	// stack is not the caller's to read).
	const struct {
		const char *what;
		u32 cause;
		long number;
	} asleep_cases[] = {
		{"in a system call: its number and arguments", 8u << 2, 4003},
		{"in a page fault: not in a system call", 2u << 2, -1},
	};
	for (const auto &c : asleep_cases) {
		syscall_task asleep(4004);	// a stale number in the record
		asleep.block->info.regs = nullptr;
		exception_register_frame *top = task_stack_frame(asleep.block);
		*top = asleep.frame;
		// The exception code occupies the Cause register from bit 2 up: 8 is a system call and 2 a
		// TLB miss on a load. It decides whether the number in v0 counts at all.
		top->cp0_cause = c.cause;
		top->regs[2] = 4003;	// v0: the number until the way out
		// These differ from 0x50 and 0x60 on the user stack, so the result shows which of the two
		// places was read.
		top->args[4] = 0x55;
		top->args[5] = 0x66;
		std::fill(args, args + 6, 0xAA);
		EXPECT_EQ(task_syscall_snapshot(&asleep.task, &number, args, 6, &sp, &pc), 0) << c.what;
		EXPECT_EQ(number, c.number) << c.what;
		EXPECT_EQ(pc, 0x00400123u) << c.what;
		if (c.number < 0)
			continue;
		const unsigned long want[6] = {0x10, 0x20, 0x30, 0x40, 0x55, 0x66};
		for (int i = 0; i < 6; i++)
			EXPECT_EQ(args[i], want[i]) << c.what << ": argument " << i;
	}

	syscall_task faulting(4003);
	// Word 5 is sp + 20, the sixth argument. Just that word is made unreadable, so the fifth must
	// still arrive and the snapshot as a whole still succeeds.
	uintptr_t word5 = reinterpret_cast<uintptr_t>(&faulting.user_stack[5]);
	fakes::set_user_fault_range(word5, word5 + 4);
	EXPECT_EQ(task_syscall_snapshot(&faulting.task, &number, args, 6, &sp, &pc), 0);
	fakes::clear_user_fault_range();
	EXPECT_EQ(args[4], 0x50u);
	EXPECT_EQ(args[5], 0u) << "an unreadable stack word gives 0";
}

}  // namespace
