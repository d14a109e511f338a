/*
 * Replaces the processor and a few kernel services so that the MIPS code can run in a host
 * program. CP0 accesses go to a map that tests fill beforehand, cache operations append text to a
 * log instead of touching a cache, and panic throws its formatted message. The map and the log
 * live as long as the program, so a test has to reset them before relying on their contents. The
 * remaining definitions give the linker storage or empty functions.
 */
#include "fake_mips.h"

#include <cstdarg>
#include <cstdio>

#include "cache_ops.h"
#include "cpu_data.h"
#include "fakes.h"
#include "mipsregs.h"
#include "highmem.h"
#include "page.h"
#include "panic.h"
#include "seq_file.h"
#include "tlbex.h"
#include "vsprintf.h"

namespace fake_mips {

std::map<std::pair<unsigned, unsigned>, uint32_t> &cp0()
{
	// A local static is built on first use, so the map exists even for a caller that runs during
	// static initialisation.
	static std::map<std::pair<unsigned, unsigned>, uint32_t> regs;
	return regs;
}

void set_rc32434()
{
	cp0().clear();
	cp0()[{15, 0}] = 0x0001800A;
	cp0()[{16, 0}] = 0x80000083;
	// From the top: TLB entries less one, then for each cache the sets as 64 << n, the line size
	// as 2 << n and the ways less one. That makes 128 * 16 * 4 = 8 KiB for instructions and 64 *
	// 16 * 2 = 2 KiB for data. Bit 3 announces watch registers.
	cp0()[{16, 1}] = (15u << 25) | (1u << 22) | (3u << 19) | (3u << 16) | (0u << 13) |
			 (3u << 10) | (1u << 7) | (1u << 3);
}

std::vector<std::string> &cache_ops()
{
	static std::vector<std::string> ops;
	return ops;
}

namespace {

// Text beyond 95 characters is cut off, which a longer log format would have to allow for.
void record(const char *fmt, ...)
{
	char text[96];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	cache_ops().push_back(text);
}

}  // namespace

}  // namespace fake_mips

using fake_mips::record;

namespace quarn {

// Throwing keeps the noreturn promise, since control never goes back to the caller.
[[noreturn]] void panic(const char *fmt, ...)
{
	char text[256];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	throw fake_mips::panic_error(text);
}

u32 mips_cp0_read(unsigned int reg, unsigned int sel)
{
	// Uses find and not the subscript operator, which would insert an entry for each register
	// merely read.
	auto it = fake_mips::cp0().find({reg, sel});
	return it == fake_mips::cp0().end() ? 0 : it->second;
}

void mips_cp0_write(unsigned int reg, unsigned int sel, u32 value)
{
	fake_mips::cp0()[{reg, sel}] = value;
}

void blast_dcache16() { record("blast_dcache16"); }
void blast_icache16() { record("blast_icache16"); }
void blast_scache16() { record("blast_scache16"); }
void blast_scache32() { record("blast_scache32"); }
void blast_scache64() { record("blast_scache64"); }
void blast_scache128() { record("blast_scache128"); }
void blast_dcache16_page(unsigned long a) { record("dpage 0x%lx", a); }
void blast_icache16_page(unsigned long a) { record("ipage 0x%lx", a); }
void protected_flush_dcache_lines(unsigned long s, unsigned long l) { record("dlines 0x%lx-0x%lx", s, l); }
void protected_flush_icache_lines(unsigned long s, unsigned long l) { record("ilines 0x%lx-0x%lx", s, l); }
void flush_dcache_lines(unsigned long s, unsigned long l) { record("wbinv 0x%lx-0x%lx", s, l); }
void invalidate_dcache_lines(unsigned long s, unsigned long l) { record("inv 0x%lx-0x%lx", s, l); }
void mips_sync() { record("sync"); }
extern "C" void protected_flush_trampoline_line(unsigned long a) { record("trampoline 0x%lx", a); }
extern "C" void instruction_hazard() { record("hazard"); }
extern "C" void r4k_sync_only() { record("sync_only"); }
extern "C" const u32 cache_error_vector_template[10] = {};

void mips_set_uncached_handler(unsigned long offset, const void *, unsigned long size)
{
	record("uncached 0x%lx %lu", offset, size);
}

// The exception base: a buffer standing in for the vector area.
alignas(4096) static u32 vector_area[0x100];
unsigned long mips_exception_base = reinterpret_cast<unsigned long>(vector_area);

int seq_printf(seq_file *m, const char *fmt, ...)
{
	char text[512];
	va_list ap;
	va_start(ap, fmt);
	vscnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	// The pointer is really a std::string supplied by the test; a genuine seq_file must not be
	// passed here.
	reinterpret_cast<std::string *>(m)->append(text);
	return 0;
}

}  // namespace quarn

// The areas the kernel image reserves in its text.
extern "C" {
quarn::u32 tlb_load_fastpath[quarn::TLBEX_FASTPATH_WORDS];
quarn::u32 tlb_store_fastpath[quarn::TLBEX_FASTPATH_WORDS];
quarn::u32 tlb_modify_fastpath[quarn::TLBEX_FASTPATH_WORDS];
void mips_tlb_fault_entry_read() {}
void mips_tlb_fault_entry_write() {}
}

// Placed in .data so that these areas can be written on the host. The closing .text puts the
// assembler back in the section the compiler expects.
asm(".data\n"
    ".balign 16\n"
    ".globl tlbmiss_handler_setup_pgd\n"
    "tlbmiss_handler_setup_pgd: .space 72\n"
    ".globl clear_page\n"
    "clear_page: .space 296\n"
    ".globl copy_page\n"
    "copy_page: .space 1352\n"
    ".text\n");

// No page allocator on the host: module memory comes from the mapped area.
namespace quarn {
page *mem_map;
uintptr_t direct_map_base;
// Each allocation fails here, so callers have to take another path.
page *alloc_pages(gfp_t, unsigned int) { return nullptr; }
void split_page(page *, unsigned int) {}
void __free_pages(page *, unsigned int) {}
}  // namespace quarn

// Colour windows: the window is the page's own address on the host.
namespace quarn {
void *mips_kmap_coherent(page *pg, unsigned long addr)
{
	record("kmap 0x%lx", addr);
	// The address depends on mem_map and direct_map_base, which a test has to set first.
	return page_to_virt(pg);
}
void mips_kunmap_coherent() { record("kunmap"); }
}  // namespace quarn
