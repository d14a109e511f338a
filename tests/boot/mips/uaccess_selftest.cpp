// The copy, fill, string and checksum routines, in kernel mode, against
// plain reference loops: every length and alignment that takes another
// path, and faults at the end of a mapped user window (the user image's,
// at 0x00600000), where the stand-in fault path finds the fixups.
#include "../common/reference_csum.h"
#include "../common/user_image.h"
#include "checksum.h"
#include "errno.h"
#include "selftest.h"
#include "string.h"
#include "task.h"
#include "uaccess.h"
#include "vsprintf.h"

using namespace quarn;
using namespace mips_selftest;

// Takes the place of the boot sequence and runs the memory, user-copy, string and checksum
// routines one group after another, then finishes. User memory has two names here: the routines
// under test get the user address, while the checks fill and inspect the same bytes through their
// kernel address, which does not fault. Faults are provoked by placing a range across the end of
// the mapped window. The groups share src_buf, dst_buf and the window, so each prepares the
// contents it compares. Those that pass user pointers lower the address limit and put the old one
// back.
extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace {

// An access starting at WINDOW_END - k has exactly k bytes before it faults, which gives the
// expected counts below.
constexpr u32 WINDOW_END = user_image::image_base + user_image::window;  // first unmapped byte

// Large enough for 4096 bytes plus offsets and guard bytes: the memcpy test fills up to 4112. The
// alignment makes the offsets 0 to 3 used below real misalignments.
alignas(8) u8 src_buf[4200], dst_buf[4200];

// The i >> 3 term keeps the pattern from repeating every 256 bytes: with seed 1, p[0] is 1 but
// p[256] is 33. A copy from a wrong offset of 256 would therefore show.
void fill_pattern(u8 *p, size_t n, u8 seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<u8>(seed + i * 7 + (i >> 3));
}

// The user-visible bytes at a user address of the image window.
u8 *user_bytes(u32 addr) { return user_image::kernel_address(addr); }

void check_memcpy()
{
	fill_pattern(src_buf, sizeof(src_buf), 1);
	int bad = 0;
	static const size_t lengths[] = {0,  1,  2,  3,  4,  5,   6,   7,   8,   9,   10,  11,  12,  13,  14,
					 15, 16, 17, 31, 32, 33,  47,  63,  64,  65,  95,  96,  127, 128, 129,
					 160, 191, 200, 224, 255, 256, 257, 4096};
	for (size_t n : lengths) {
		for (int s = 0; s < 4; s++) {
			for (int d = 0; d < 4; d++) {
				// Guard bytes surround the copy: 4 + d before it and at least 8 after it. The
				// largest offset needs n + 15 bytes, within the n + 16 filled.
				memset(dst_buf, 0xee, n + 16);
				void *r = memcpy(dst_buf + 4 + d, src_buf + s, n);
				bool ok = r == dst_buf + 4 + d && memcmp(dst_buf + 4 + d, src_buf + s, n) == 0;
				for (int g = 0; g < 4 + d; g++)
					ok = ok && dst_buf[g] == 0xee;
				for (int g = 0; g < 8; g++)
					ok = ok && dst_buf[4 + d + n + g] == 0xee;
				// bad grows only on a failure, and the first four failures are named; the rest are
				// just counted, which keeps a broken routine from flooding the log.
				if (!ok && bad++ < 4) {
					char name[64];
					snprintf(name, sizeof(name), "memcpy of %u bytes, src +%d, dst +%d",
						 static_cast<unsigned>(n), s, d);
					check(false, name);
				}
			}
		}
	}
	check_eq(0, bad, "memcpy: every length and alignment");
}

void check_memmove_and_memset()
{
	char text[16];
	strcpy(text, "0123456789ab");
	// Copying upwards from the first byte would overwrite the source before it is read and smear
	// the 0 along the text. The b at index 11 lies outside the range and must survive.
	memmove(text + 1, text, 10);
	check(memcmp(text, "00123456789b", 12) == 0, "memmove with dst = src + 1 shifts up");
	strcpy(text, "0123456789ab");
	// The opposite overlap, which needs the copy to run upwards. Index 10 keeps its old a, hence
	// the two in the result.
	memmove(text, text + 1, 10);
	check(memcmp(text, "123456789aab", 12) == 0, "memmove with src = dst + 1 shifts down");
	check(memmove(text, text + 3, 0) == text, "memmove of 0 bytes returns dst");
	fill_pattern(src_buf, 300, 9);
	memmove(dst_buf, src_buf, 300);
	check(memcmp(dst_buf, src_buf, 300) == 0, "memmove of apart ranges");

	static const int fills[] = {0, 0xa5};
	int bad = 0;
	// Steps by 1 up to 70, then by 13 (83, 96, and so on up to 148), so short lengths are covered
	// completely and longer ones sampled.
	for (size_t n = 0; n < 150; n += (n < 70 ? 1 : 13)) {
		for (int d = 0; d < 4; d++) {
			for (int c : fills) {
				memset(dst_buf, 0x11, n + 16);
				void *r = memset(dst_buf + 4 + d, c, n);
				bool ok = r == dst_buf + 4 + d;
				for (size_t i = 0; i < n + 16; i++) {
					// Inside the range the byte must be the fill value and outside it the earlier
					// 0x11, so one loop finds both gaps and overruns.
					bool inside = i >= static_cast<size_t>(4 + d) && i < 4 + d + n;
					ok = ok && dst_buf[i] == (inside ? c : 0x11);
				}
				bad += !ok;
			}
		}
	}
	check_eq(0, bad, "memset: every length, alignment and fill");
}

void check_user_copies()
{
	// With the user limit in force, kernel addresses passed as user pointers are refused. The old
	// limit has to be restored before returning, as later groups start from it.
	u32 old = set_addr_limit(USER_ADDR_LIMIT);

	// A source whose second page is not mapped: the first is copied, the
	// rest counted and (not inatomic) zeroed.
	u32 user_src = WINDOW_END - 0x800;
	fill_pattern(user_bytes(user_src), 0x800, 3);
	memset(dst_buf, 0xee, 0x1000);
	// The copy routines return the number of bytes not copied: 0x1000 asked for, 0x800 readable,
	// 0x800 left.
	check_eq(0x800, copy_from_user(dst_buf, user_ptr<const void>(user_src), 0x1000),
		 "copy_from_user stops at the unmapped page");
	check(memcmp(dst_buf, user_bytes(user_src), 0x800) == 0, "and copied every readable byte");
	bool zero = true;
	for (int i = 0x800; i < 0x1000; i++)
		zero = zero && dst_buf[i] == 0;
	check(zero, "and zeroed the rest of the destination");
	memset(dst_buf, 0xee, 0x1000);
	check_eq(0x800, __copy_from_user_inatomic(dst_buf, user_ptr<const void>(user_src), 0x1000),
		 "__copy_from_user_inatomic returns the same count");
	check(dst_buf[0x800] == 0xee && dst_buf[0xfff] == 0xee, "and leaves the rest untouched");
	// Unaligned source running into the unmapped page.
	memset(dst_buf, 0xee, 64);
	// 64 - 3 = 61. The source starts one byte past a word boundary, and no readable byte may be
	// lost to a faulting word load.
	check_eq(61, copy_from_user(dst_buf, user_ptr<const void>(WINDOW_END - 3), 64),
		 "an unaligned source copies its last 3 readable bytes");
	check(memcmp(dst_buf, user_bytes(WINDOW_END - 3), 3) == 0 && dst_buf[3] == 0,
	      "byte by byte up to the fault");

	// A destination that faults on the third word of a 32-byte block.
	fill_pattern(src_buf, 64, 5);
	// Two words fit, so 24 bytes of the first block and all 32 of the second remain: 56.
	check_eq(24 + 32, copy_to_user(user_ptr<void>(WINDOW_END - 8), src_buf, 64),
		 "copy_to_user faulting on the third word of a block");
	check(memcmp(user_bytes(WINDOW_END - 8), src_buf, 8) == 0, "the words before the fault are stored");
	// Stores and loads in each 32-byte block of a 128-byte step fault with
	// the same counts: every byte before the faulting word is copied.
	fill_pattern(src_buf, 256, 9);
	// Offsets within one 128-byte step: 36 is 32 + 4, the second block's second word; 72 and 104
	// are the third words of the next two blocks; 124 is the last word of the fourth.
	static const u32 store_faults[] = {36, 72, 104, 124};
	for (u32 at : store_faults) {
		memset(user_bytes(WINDOW_END - at), 0xee, at);
		check_eq(256 - at, copy_to_user(user_ptr<void>(WINDOW_END - at), src_buf, 256),
			 "copy_to_user faulting in a later block of a step");
		check(memcmp(user_bytes(WINDOW_END - at), src_buf, at) == 0, "stored every word before it");
	}
	// 40 and 100 fault in the first 128-byte step, 200 in the second. The lengths are multiples of
	// four, so a word load faults exactly at the window's end.
	static const u32 load_faults[] = {40, 100, 200};
	for (u32 at : load_faults) {
		fill_pattern(user_bytes(WINDOW_END - at), at, 11);
		memset(dst_buf, 0xee, 256);
		check_eq(256 - at, copy_from_user(dst_buf, user_ptr<const void>(WINDOW_END - at), 256),
			 "copy_from_user faulting in a later block of a step");
		check(memcmp(dst_buf, user_bytes(WINDOW_END - at), at) == 0 && dst_buf[at] == 0 && dst_buf[255] == 0,
		      "copied every readable byte and zeroed the rest");
	}
	check_eq(1, copy_to_user(user_ptr<void>(WINDOW_END - 3), src_buf, 4), "a byte-wise tail faulting on the last byte");

	// Refused before a byte is moved, so the whole length comes back as not copied.
	check_eq(16, copy_to_user(user_ptr<void>(0x80001000), src_buf, 16), "copy_to_user of a kernel address");
	memset(dst_buf, 0xee, 16);
	// The range runs from 0x7ffffff8 to 0x80000008. Its first 8 bytes are below the limit, yet the
	// whole range is refused.
	check_eq(16, copy_from_user(dst_buf, user_ptr<const void>(0x7ffffff8), 16),
		 "copy_from_user of a range reaching the kernel half");
	check(dst_buf[0] == 0 && dst_buf[15] == 0, "which zeroes the destination");

	// Clearing.
	check_eq(3, clear_user(user_ptr<void>(0x10000000), 3), "clear_user of 3 unmapped bytes");
	// Ranges of every shape that end 1 to 5 bytes past the window: the
	// bytes inside are cleared, those past it counted.
	static const u32 lengths[] = {6, 7, 8, 63, 64, 65, 70, 130};
	for (u32 n : lengths) {
		for (u32 past = 1; past <= 5; past++) {
			// Leaves n - past bytes inside the window. With n = 6 and past = 5 the range starts at
			// the window's last byte: one byte is cleared and 5 are returned.
			u32 at = WINDOW_END - n + past;
			memset(user_bytes(WINDOW_END - 200), 0x77, 200);
			unsigned long left = clear_user(user_ptr<void>(at), n);
			bool ok = left == past;
			for (u32 i = 0; i < n - past; i++)
				ok = ok && user_bytes(at)[i] == 0;
			// The byte just before the range must keep its 0x77, which catches a clear that rounds
			// the start down to a word.
			ok = ok && user_bytes(at - 1)[0] == 0x77;
			char name[64];
			snprintf(name, sizeof(name), "clear_user of %u bytes ending %u past the window", n, past);
			check(ok, name);
		}
	}
	memset(user_bytes(WINDOW_END - 300), 0x77, 300);
	check_eq(0, clear_user(user_ptr<void>(WINDOW_END - 299), 299), "clear_user inside the window");
	check(user_bytes(WINDOW_END - 300)[0] == 0x77 && user_bytes(WINDOW_END - 1)[0] == 0, "clears just the range");
	set_addr_limit(old);
}

void check_strings()
{
	u32 old = set_addr_limit(USER_ADDR_LIMIT);
	u32 s = user_image::image_base + 0x100000;
	memcpy(user_bytes(s), "abc", 4);
	// The count includes the NUL, so "abc" gives 4, and 0 is left free to mean a fault.
	check_eq(4, strnlen_user(user_ptr<const char>(s), 10), "strnlen_user(\"abc\", 10)");
	// With a limit of 3 the NUL is not reached, and limit + 1 happens to equal the true count. A
	// caller tells a string that is too long by a result above its limit.
	check_eq(4, strnlen_user(user_ptr<const char>(s), 3), "strnlen_user(\"abc\", 3): limit + 1");
	check_eq(3, strnlen_user(user_ptr<const char>(s), 2), "strnlen_user(\"abc\", 2): limit + 1");
	check_eq(4, strlen_user(user_ptr<const char>(s)), "strlen_user(\"abc\")");
	char buf[16];
	memset(buf, 'x', sizeof(buf));
	// Unlike strnlen_user, the result leaves out the NUL: 3 for "abc". A result equal to the
	// count, as with 2 below, means that no NUL was stored.
	check_eq(3, strncpy_from_user(buf, user_ptr<const char>(s), 10), "strncpy_from_user(\"abc\", 10)");
	// The fifth byte must still be x: nothing is written after the NUL, so the buffer is not
	// padded.
	check(memcmp(buf, "abc\0x", 5) == 0, "copies the NUL too");
	memset(buf, 'x', sizeof(buf));
	check_eq(2, strncpy_from_user(buf, user_ptr<const char>(s), 2), "strncpy_from_user(\"abc\", 2)");
	check(memcmp(buf, "abx", 3) == 0, "copies two bytes without a NUL");

	// No NUL before the unmapped page; a kernel pointer; user into kernel.
	memset(user_bytes(WINDOW_END - 4), 'z', 4);
	check_eq(0, strnlen_user(user_ptr<const char>(WINDOW_END - 4), 100), "strnlen_user faulting: 0");
	check_eq(0, strlen_user(user_ptr<const char>(WINDOW_END - 4)), "strlen_user faulting: 0");
	// The error is negative, so it is cast to unsigned to compare with the other results.
	check_eq(static_cast<unsigned long>(-EFAULT), strncpy_from_user(buf, user_ptr<const char>(WINDOW_END - 4), 16),
		 "strncpy_from_user faulting: -EFAULT");
	check_eq(0, strnlen_user(user_ptr<const char>(0x80000000), 10), "strnlen_user of a kernel pointer: 0");
	check_eq(static_cast<unsigned long>(-EFAULT), strncpy_from_user(buf, user_ptr<const char>(0x80000000), 10),
		 "strncpy_from_user of a kernel pointer: -EFAULT");
	// These are the last four bytes of the user half. The start address is valid and readable, so
	// the error can come only from going on to 0x80000000.
	memset(user_image::kernel_address(0x7ffffffc), 'q', 4);
	check_eq(static_cast<unsigned long>(-EFAULT), strncpy_from_user(buf, user_ptr<const char>(0x7ffffffc), 16),
		 "strncpy_from_user running into the kernel half: -EFAULT");
	set_addr_limit(old);
}

u32 reference_csum(const u8 *p, int len, u32 sum) { return reference::csum(p, len, sum); }

// The copy-and-checksum entries against a copy and the reference sum of
// the destination: every length the one pass splits differently (its head,
// 128-, 64- and 32-byte steps, words, tail, and the two-pass form under 8),
// every source and destination alignment, kernel to kernel, from and to
// user memory, with nothing written outside the range.
void check_copy_and_sum_everywhere()
{
	static const int lengths[] = {0,   1,   4,   7,   8,   9,   10,  11,  12,  13,   15,   16,  17,
				      31,  32,  33,  35,  63,  64,  65,  66,  67,  95,   96,   97,  127,
				      128, 131, 191, 224, 255, 256, 257, 1448, 1449, 1500};
	// Destinations start at offset 8 and sources at 2048. The longest run, 1500 bytes with its
	// guards, ends before 1524, so the two areas never overlap. The caller must have filled
	// src_buf and set the user limit.
	u32 user_area = WINDOW_END - 4096;
	u8 *user = user_bytes(user_area);
	int bad = 0;
	for (int n : lengths) {
		for (int sa = 0; sa < 4; sa++) {
			for (int da = 0; da < 4; da++) {
				for (int kind = 0; kind < 3; kind++) {
					const u8 *from = src_buf + sa;
					u8 *to = kind == 2 ? user + 8 + da : dst_buf + 8 + da;
					u8 *guard = kind == 2 ? user : dst_buf;
					memset(guard, 0xee, static_cast<size_t>(n) + 24);
					// Reset on every pass, because a successful copy leaves the word as it was.
					int err = 0;
					u32 c;
					if (kind == 0) {
						c = csum_partial_copy_nocheck(from, to, n, 0x1234);
					} else if (kind == 1) {
						memcpy(user + 2048 + sa, src_buf + sa, static_cast<size_t>(n));
						// Points at the kernel name of the source bytes, so the comparison below
						// needs no user access.
						from = user + 2048 + sa;
						c = csum_and_copy_from_user(user_ptr<const void>(user_area + 2048 + sa), to, n,
									    0x1234, &err);
					} else {
						c = csum_and_copy_to_user(from, user_ptr<void>(user_area + 8 + da), n, 0x1234,
									  &err);
					}
					// The reference sums the destination, not the source: the position of a byte
					// within its word decides where it enters the sum, and the routine follows the
					// destination's alignment.
					bool ok = !err && memcmp(to, from, static_cast<size_t>(n)) == 0 &&
						  c == reference_csum(to, n, 0x1234);
					for (int g = 0; g < 8 + da; g++)
						ok = ok && guard[g] == 0xee;
					for (int g = 0; g < 8; g++)
						ok = ok && to[n + g] == 0xee;
					if (!ok && bad++ < 4) {
						char name[80];
						snprintf(name, sizeof(name), "copy and sum (kind %d) of %d bytes, src +%d, dst +%d",
							 kind, n, sa, da);
						check(false, name);
					}
				}
			}
		}
	}
	check_eq(0, bad, "copy and sum: every length and alignment, kernel and user");

	// A source fault inside the one pass, from an unaligned source: the
	// bytes before the unmapped page copied and summed, the rest zeroed.
	u32 user_src = WINDOW_END - 37;
	fill_pattern(user_bytes(user_src), 37, 0x5a);
	memset(dst_buf, 0xee, 100);
	int err = 0;
	u32 c = csum_and_copy_from_user(user_ptr<const void>(user_src), dst_buf + 4, 90, 0, &err);
	check_eq(static_cast<unsigned long>(-EFAULT), static_cast<unsigned long>(err),
		 "an unaligned source fault in the one pass: -EFAULT");
	check_eq(reference_csum(dst_buf + 4, 37, 0), c, "the sum of the bytes before it, in the destination's lanes");
	check(memcmp(dst_buf + 4, user_bytes(user_src), 37) == 0 && dst_buf[41] == 0 && dst_buf[93] == 0 &&
		      dst_buf[94] == 0xee,
	      "those bytes copied, the rest zeroed, nothing beyond");
}

void check_checksums()
{
	alignas(4) static u8 two[8] = {0, 1, 2};
	check_eq(0x02010000, csum_partial(two + 1, 2, 0), "csum_partial of 01 02");
	check_eq(0x02010000, csum_partial(two + 1, 2, 0), "the same at an odd address");

	fill_pattern(src_buf, sizeof(src_buf), 0x81);
	// Adding an all-ones word to any non-zero sum carries out of 32 bits, so a lost carry shows in
	// the lengths that reach it.
	src_buf[100] = src_buf[101] = src_buf[102] = src_buf[103] = 0xff;
	int bad = 0;
	static const int lengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 31, 32, 33, 63, 64, 127, 128, 129, 4096};
	static const u32 sums[] = {0, 0x12345678, 0xffffffff};
	for (int n : lengths)
		for (int a = 0; a < 4; a++)
			for (u32 sum : sums)
				bad += csum_partial(src_buf + a, n, sum) != reference_csum(src_buf + a, n, sum);
	check_eq(0, bad, "csum_partial: every length, alignment and initial sum");

	memset(dst_buf, 0, 300);
	// Source and destination offsets differ, so the two can't both be word-aligned at any point of
	// the copy.
	u32 c = csum_partial_copy_nocheck(src_buf + 1, dst_buf + 3, 250, 7);
	check(memcmp(dst_buf + 3, src_buf + 1, 250) == 0, "csum_partial_copy_nocheck copies");
	check_eq(reference_csum(dst_buf + 3, 250, 7), c, "and sums in the destination's lanes");

	// check_copy_and_sum_everywhere needs this limit, and the src_buf pattern set above.
	u32 old = set_addr_limit(USER_ADDR_LIMIT);
	check_copy_and_sum_everywhere();
	int err = 0;
	u32 user_src = WINDOW_END - 100;
	fill_pattern(user_bytes(user_src), 100, 0x33);
	memset(dst_buf, 0xee, 200);
	c = csum_and_copy_from_user(user_ptr<const void>(user_src), dst_buf, 200, 0, &err);
	check_eq(static_cast<unsigned long>(-EFAULT), static_cast<unsigned long>(err), "a source fault sets -EFAULT");
	// Summing the source is right here, since source and destination have the same alignment
	// within a word.
	check_eq(reference_csum(user_bytes(user_src), 100, 0), c, "and returns the sum of the bytes copied");
	check(dst_buf[99] == user_bytes(user_src)[99] && dst_buf[100] == 0 && dst_buf[199] == 0,
	      "and zeroes the rest");
	err = 0;
	c = csum_and_copy_to_user(src_buf, user_ptr<void>(WINDOW_END - 8), 64, 0, &err);
	check_eq(static_cast<unsigned long>(-EFAULT), static_cast<unsigned long>(err), "a destination fault sets -EFAULT");
	// An all-ones sum marks the failed store; unlike the source fault, no partial sum is returned.
	check_eq(0xffffffff, c, "and returns 0xffffffff");
	err = 0;
	// The range ends exactly at the last mapped byte, so a routine that touches one byte more
	// would fault.
	c = csum_and_copy_to_user(src_buf, user_ptr<void>(WINDOW_END - 64), 64, 5, &err);
	check_eq(0, static_cast<unsigned long>(err), "a whole copy leaves the error word");
	check_eq(reference_csum(src_buf, 64, 5), c, "and returns the sum");
	set_addr_limit(old);
}

}  // namespace

void __wrap_boot_main_sequence()
{
	// The vectors come first because the fault tests depend on them, and the windows must be
	// mapped before user_bytes is used.
	install_vectors();
	user_image::map_windows();
	check_memcpy();
	check_memmove_and_memset();
	check_user_copies();
	check_strings();
	check_checksums();
	finish();
}
