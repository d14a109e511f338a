// The processor layer's figures, from a benchmark module in the shipped
// kernel: the TLB refill handler's path on a miss of a present user page,
// the generated clear_page and copy_page, and the copy engines
// (__copy_user from a user page, memcpy, csum_partial), per byte of
// aligned 4 KiB blocks. Interrupts stay off while they are counted.
#include "../common/bench_module.h"

#include "checksum.h"
#include "page_gen.h"
#include "slab.h"
#include "string.h"
#include "tlbflush.h"
#include "uaccess.h"
#include "vsprintf.h"

using namespace quarn;

namespace {

constexpr unsigned long BLOCK = 4096;
constexpr unsigned int TLB_ROUNDS = 1024;
constexpr unsigned int ROUNDS = 64;

u32 kernel_word;

// Instructions of TLB_ROUNDS rounds of a TLB flush and a load from
// address, interrupts off: one code for both addresses.
[[gnu::noinline]] unsigned long count_flush_and_load(unsigned long address)
{
	unsigned long flags = arch_local_irq_save();
	unsigned long start = quarn_icount();
	for (unsigned int i = 0; i < TLB_ROUNDS; i++) {
		local_flush_tlb_all();
		u32 v;
		asm volatile("lw %0, 0(%1)" : "=r"(v) : "r"(address) : "memory");
	}
	unsigned long spent = quarn_icount() - start;
	arch_local_irq_restore(flags);
	return spent;
}

u8 *src, *dst;

void run_clear() { clear_page(dst); }
void run_copy() { copy_page(dst, src); }
void run_copy_user() { copy_from_user(dst, user_ptr<const void>(static_cast<uintptr_t>(user_page)), BLOCK); }
void run_memcpy() { memcpy(dst, src, BLOCK); }
volatile u32 sink;
void run_csum() { sink = sink + csum_partial(src, BLOCK, 0); }
void run_nothing() { asm volatile("" ::: "memory"); }

void print_per_byte(const char *what, unsigned long instructions)
{
	unsigned long bytes = ROUNDS * BLOCK;
	unsigned long milli = (instructions * 1000 + bytes / 2) / bytes;
	printk("%s: %lu.%03lu instructions per byte\n", what, milli / 1000, milli % 1000);
}

void run()
{
	bench_check(user_page != 0, "a user page was given", 1, 0);
	if (!user_page)
		return;
	// A load from the user page misses, one from the kernel's direct
	// segment does not: each miss costs the handler plus the load's
	// refused first attempt.
	unsigned long with_miss = count_flush_and_load(static_cast<unsigned long>(user_page));
	unsigned long without = count_flush_and_load(reinterpret_cast<unsigned long>(&kernel_word));
	printk("tlb refill path: %lu instructions\n", (with_miss - without + TLB_ROUNDS / 2) / TLB_ROUNDS - 1);

	// Two page-aligned blocks out of one allocation.
	u8 *area = static_cast<u8 *>(kmalloc(3 * BLOCK, GFP_KERNEL));
	bench_check(area != nullptr, "three pages", 1, 0);
	if (!area)
		return;
	src = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(area) + BLOCK - 1) & ~(BLOCK - 1));
	dst = src + BLOCK;
	for (unsigned long i = 0; i < BLOCK; i++)
		src[i] = static_cast<u8>(i * 13);
	unsigned long loop = bench_count(run_nothing, ROUNDS);
	print_per_byte("clear_page", bench_count(run_clear, ROUNDS) - loop);
	print_per_byte("copy_page", bench_count(run_copy, ROUNDS) - loop);
	bench_check(memcmp(dst, src, BLOCK) == 0, "copy_page copies", 0, 1);
	print_per_byte("__copy_user of aligned pages", bench_count(run_copy_user, ROUNDS) - loop);
	bench_check(dst[0] == 0x5a && dst[BLOCK - 1] == 0x5a, "__copy_user copies the user page", 0x5a, dst[0]);
	print_per_byte("memcpy of aligned pages", bench_count(run_memcpy, ROUNDS) - loop);
	print_per_byte("csum_partial of aligned pages", bench_count(run_csum, ROUNDS) - loop);
	kfree(area);
}

}  // namespace

BENCH_MODULE("mips_bench", run);
