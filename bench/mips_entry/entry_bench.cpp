// Figures of the entry path and the copy engines, counted in emulated
// instructions (CP0 Count ticks once per two instructions).
#include "../../tests/boot/common/user_image.h"
#include "../../tests/boot/mips/selftest.h"
#include "../../mips/cp0_access.h"
#include "checksum.h"
#include "setup.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vsprintf.h"

using namespace quarn;
using namespace mips_selftest;

extern "C" {
[[noreturn]] void __wrap_boot_main_sequence();
}

namespace {

constexpr unsigned int ROUNDS = 64;
constexpr unsigned long BLOCK = 4096;

alignas(4096) u8 kernel_src[BLOCK], kernel_dst[BLOCK];

void print_line(const char *text) { user_image::put_text(text); }

void print_per_byte(const char *what, unsigned long instructions, unsigned long bytes)
{
	unsigned long milli = (instructions * 1000 + bytes / 2) / bytes;
	char line[96];
	snprintf(line, sizeof(line), "%s: %lu.%03lu instructions per byte\n", what, milli / 1000, milli % 1000);
	print_line(line);
}

template <typename Body>
unsigned long count_instructions(Body body)
{
	u32 start = read_c0_count();
	for (unsigned int i = 0; i < ROUNDS; i++)
		body();
	return 2UL * (read_c0_count() - start);
}

u32 marks[3];
int mark_count;


long bench_mark()
{
	marks[mark_count++] = read_c0_count();
	if (mark_count < 3)
		return 0;
	// Loop 1 iterations minus loop 2 iterations is the round trip less the
	// no-op that stands in for the syscall instruction in loop 2.
	long with_call = 2L * static_cast<long>(marks[1] - marks[0]);
	long without = 2L * static_cast<long>(marks[2] - marks[1]);
	long per_call = (with_call - without + 500) / 1000 + 1;
	char line[64];
	snprintf(line, sizeof(line), "getpid round trip: %ld instructions\n", per_call);
	print_line(line);
	check(per_call <= 90, "getpid round trip within 90 instructions");
	finish();
}

[[noreturn]] void enter_user()
{
	set_syscall_slot(4036, bench_mark);
	enter_user_program();
}

}  // namespace

void __wrap_boot_main_sequence()
{
	install_vectors();
	user_image::map_windows();

	for (unsigned long i = 0; i < BLOCK; i++)
		kernel_src[i] = static_cast<u8>(i * 13);
	u32 old = set_addr_limit(USER_ADDR_LIMIT);
	user_ptr<const void> user_src(user_image::image_base + 0x100000);
	unsigned long copy = count_instructions([&] { copy_from_user(kernel_dst, user_src, BLOCK); });
	set_addr_limit(old);
	unsigned long mem = count_instructions([&] { memcpy(kernel_dst, kernel_src, BLOCK); });
	volatile u32 sink = 0;
	unsigned long csum = count_instructions([&] { sink = sink + csum_partial(kernel_src, BLOCK, 0); });
	print_per_byte("__copy_user of aligned pages", copy, ROUNDS * BLOCK);
	print_per_byte("memcpy of aligned pages", mem, ROUNDS * BLOCK);
	print_per_byte("csum_partial of aligned pages", csum, ROUNDS * BLOCK);
	check(copy * 10 <= ROUNDS * BLOCK * 6, "__copy_user within 0.6 instructions per byte");
	check(mem * 10 <= ROUNDS * BLOCK * 6, "memcpy within 0.6 instructions per byte");
	check(csum * 10 <= ROUNDS * BLOCK * 8, "csum_partial within 0.8 instructions per byte");
	enter_user();
}
