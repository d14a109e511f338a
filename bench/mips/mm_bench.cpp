// Figures of the processor's memory layer, counted in emulated
// instructions (CP0 Count ticks once per two): the generated refill
// handler's path on a miss of a present user page, and the generated
// clear_page and copy_page per byte.
#include "cacheflush.h"
#include "cpu_data.h"
#include "mmu_context.h"
#include "page_gen.h"
#include "pgtable.h"
#include "tlbex.h"
#include "tlbflush.h"

#include "mm_test_support.h"

using namespace quarn;
using namespace mm_test;

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace {

alignas(4096) pte_t user_table[PTRS_PER_PTE];
alignas(4096) u8 pages[3][4096];
u32 kernel_word;
constexpr unsigned long USER_BASE = 0x00400000;
constexpr unsigned int ROUNDS = 1024;

// Instructions spent by body over ROUNDS runs.
template <typename Body>
unsigned long count_instructions(Body body)
{
	u32 start = read_count();
	for (unsigned int i = 0; i < ROUNDS; i++)
		body();
	return 2UL * (read_count() - start);
}

void print_per_byte(const char *what, unsigned long instructions, unsigned long bytes)
{
	unsigned long milli = (instructions * 1000 + bytes / 2) / bytes;
	put_format("%s: %lu.%03lu instructions per byte\n", what, milli / 1000, milli % 1000);
}

}  // namespace

void __wrap_boot_main_sequence()
{
	mips_cpu_probe();
	mips_cache_init();
	install_vectors();
	cpu_data[0].asid_generation_counter = ASID_FIRST_VERSION;
	mips_pagetable_init();
	mips_tlb_init();
	tlbmiss_handler_setup_pgd(kernel_reference_page_directory);

	// A present, accessed, valid and dirty user page: a miss on it is the
	// refill handler alone.
	kernel_reference_page_directory[pgd_index(USER_BASE)] = reinterpret_cast<pgd_t>(user_table);
	unsigned long pfn = (reinterpret_cast<unsigned long>(pages[0]) - KSEG0_BASE) >> 12;
	user_table[0] = pfn_pte(pfn, _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED |
				       _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY | _page_cachable_default);

	unsigned long with_miss = count_instructions([] {
		local_flush_tlb_all();
		load(USER_BASE);
	});
	unsigned long without = count_instructions([] {
		local_flush_tlb_all();
		load(reinterpret_cast<unsigned long>(&kernel_word));
	});
	// Each miss costs the handler plus the load's refused first attempt.
	unsigned long path = (with_miss - without + ROUNDS / 2) / ROUNDS - 1;
	put_format("tlb refill path: %lu instructions\n", path);

	unsigned long empty = count_instructions([] { asm volatile("" : : : "memory"); });
	unsigned long clear = count_instructions([] { clear_page(pages[1]); });
	print_per_byte("clear_page", clear - empty, ROUNDS * 4096UL);
	unsigned long copy = count_instructions([] { copy_page(pages[1], pages[2]); });
	print_per_byte("copy_page", copy - empty, ROUNDS * 4096UL);

	check(path <= 20, "refill path within 20 instructions", 20, path);
	finish();
}
