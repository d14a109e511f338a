// The cache instructions behind the maintenance slots: whole-cache and
// whole-page blasts for 16-byte lines, line loops over address ranges, and
// the secondary-cache blasts. Private to the cache code.
#pragma once

#include "types.h"

namespace quarn {

// The cache instruction's operation field.
enum : unsigned int {
	CACHE_INDEX_INVALIDATE_I = 0x00,
	CACHE_INDEX_WB_INV_D = 0x01,
	CACHE_INDEX_WB_INV_S = 0x03,
	CACHE_HIT_INVALIDATE_I = 0x10,
	CACHE_HIT_INVALIDATE_D = 0x11,
	CACHE_HIT_WB_INV_D = 0x15,
};

// Index operations over every line of every way: from 0x80000000 up to the
// way size, with the way-select bits stepped by 1 << waybit.
void blast_dcache16();
void blast_icache16();
void blast_scache16();
void blast_scache32();
void blast_scache64();
void blast_scache128();
// Hit operations over the 4 KiB page at addr.
void blast_dcache16_page(unsigned long addr);
void blast_icache16_page(unsigned long addr);

// Hit operations on every 16-byte line from start rounded down to last
// rounded down. The protected ones skip a line whose address faults.
void protected_flush_dcache_lines(unsigned long start, unsigned long last);
void protected_flush_icache_lines(unsigned long start, unsigned long last);
void flush_dcache_lines(unsigned long start, unsigned long last);
void invalidate_dcache_lines(unsigned long start, unsigned long last);

void mips_sync();

// Written in assembly.
extern "C" {
// Write back and invalidate the data line and invalidate the instruction
// line of a signal trampoline, then the line of this routine's own return.
void protected_flush_trampoline_line(unsigned long addr);
// A jump that clears the instruction hazard (release 2 and later).
void instruction_hazard();
// Two syncs and 31 no-ops: the whole of cache maintenance on cores that
// keep their caches coherent.
void r4k_sync_only();
}

// 10 instructions copied to the cache-error vector: make the kernel
// segment uncached and jump to the cache-error reporter.
extern "C" const u32 cache_error_vector_template[];
constexpr unsigned long CACHE_ERROR_VECTOR_TEMPLATE_BYTES = 40;

}  // namespace quarn
