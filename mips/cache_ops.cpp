// The cache instructions themselves. Loops are unrolled 32 lines a step;
// a step covers 512 bytes of a cache with 16-byte lines.
#include "cache_ops.h"

#include "cache_lines.h"

#include "cpu_data.h"

namespace quarn {

#define CACHE_OP(op, off, base) "cache " #op ", " #off "(%0)\n\t"

#define CACHE32_UNROLL16(op)                                                       \
	asm volatile(".set push\n\t.set noreorder\n\t.set mips32\n\t"             \
		     CACHE_OP(op, 0x000, b) CACHE_OP(op, 0x010, b) CACHE_OP(op, 0x020, b) \
		     CACHE_OP(op, 0x030, b) CACHE_OP(op, 0x040, b) CACHE_OP(op, 0x050, b) \
		     CACHE_OP(op, 0x060, b) CACHE_OP(op, 0x070, b) CACHE_OP(op, 0x080, b) \
		     CACHE_OP(op, 0x090, b) CACHE_OP(op, 0x0a0, b) CACHE_OP(op, 0x0b0, b) \
		     CACHE_OP(op, 0x0c0, b) CACHE_OP(op, 0x0d0, b) CACHE_OP(op, 0x0e0, b) \
		     CACHE_OP(op, 0x0f0, b) CACHE_OP(op, 0x100, b) CACHE_OP(op, 0x110, b) \
		     CACHE_OP(op, 0x120, b) CACHE_OP(op, 0x130, b) CACHE_OP(op, 0x140, b) \
		     CACHE_OP(op, 0x150, b) CACHE_OP(op, 0x160, b) CACHE_OP(op, 0x170, b) \
		     CACHE_OP(op, 0x180, b) CACHE_OP(op, 0x190, b) CACHE_OP(op, 0x1a0, b) \
		     CACHE_OP(op, 0x1b0, b) CACHE_OP(op, 0x1c0, b) CACHE_OP(op, 0x1d0, b) \
		     CACHE_OP(op, 0x1e0, b) CACHE_OP(op, 0x1f0, b)                      \
		     ".set pop" : : "r"(addr) : "memory")

// 32 operations on lines of size `step` from addr.
#define CACHE32_UNROLL(op, step)                                                  \
	do {                                                                      \
		for (unsigned int i = 0; i < 32; i++) {                           \
			unsigned long a = addr + i * (step);                      \
			asm volatile(".set push\n\t.set mips32\n\tcache " #op ", 0(%0)\n\t" \
				     ".set pop" : : "r"(a) : "memory");           \
		}                                                                 \
	} while (0)

namespace {

// Index operations over one cache: every way, every 512-byte step.
template <typename Step>
void blast_indexed(const cache_descriptor &cd, unsigned long lines_per_step, Step step)
{
	unsigned long start = 0x80000000UL;
	unsigned long end = start + cd.waysize;
	unsigned long ws_inc = 1UL << cd.waybit;
	unsigned long ws_end = static_cast<unsigned long>(cd.ways) << cd.waybit;
	unsigned long bytes = lines_per_step * cd.linesz;
	if (!cd.linesz || !bytes)
		return;
	for (unsigned long ws = 0; ws < ws_end; ws += ws_inc)
		for (unsigned long addr = start; addr < end; addr += bytes)
			step(addr | ws);
}

void index_wbinv_d16(unsigned long addr) { CACHE32_UNROLL16(0x01); }
void index_inv_i16(unsigned long addr) { CACHE32_UNROLL16(0x00); }
void hit_wbinv_d16(unsigned long addr) { CACHE32_UNROLL16(0x15); }
void hit_inv_i16(unsigned long addr) { CACHE32_UNROLL16(0x10); }

template <unsigned int Line>
void index_wbinv_s(unsigned long addr)
{
	CACHE32_UNROLL(0x03, Line);
}

}  // namespace

void blast_dcache16() { blast_indexed(cpu_data[0].dcache, 32, index_wbinv_d16); }
void blast_icache16() { blast_indexed(cpu_data[0].icache, 32, index_inv_i16); }
void blast_scache16() { blast_indexed(cpu_data[0].scache, 32, index_wbinv_s<16>); }
void blast_scache32() { blast_indexed(cpu_data[0].scache, 32, index_wbinv_s<32>); }
void blast_scache64() { blast_indexed(cpu_data[0].scache, 32, index_wbinv_s<64>); }
void blast_scache128() { blast_indexed(cpu_data[0].scache, 32, index_wbinv_s<128>); }

void blast_dcache16_page(unsigned long page)
{
	for (unsigned long addr = page; addr < page + 4096; addr += 512)
		hit_wbinv_d16(addr);
}

void blast_icache16_page(unsigned long page)
{
	for (unsigned long addr = page; addr < page + 4096; addr += 512)
		hit_inv_i16(addr);
}

// Each protected cache instruction has an exception-table entry whose
// fixup is the instruction after it: a line whose address has no mapping
// is skipped and the walk goes on.
#define PROTECTED_CACHE_LINE(op, a)                                                \
	asm volatile(".set push\n\t.set noreorder\n\t.set mips32\n"               \
		     "1:\tcache " #op ", 0(%0)\n"                                  \
		     "2:\n\t"                                                     \
		     ".section .ex_table, \"a\"\n\t.word 1b, 2b\n\t.previous\n\t"  \
		     ".set pop" : : "r"(a) : "memory")

namespace {

// One cache operation on every line from start rounded down to last
// rounded down.
template <typename LineOp>
void for_each_line(unsigned long start, unsigned long last, LineOp op)
{
	unsigned long addr = start & ~15UL;
	unsigned long aend = last & ~15UL;
	for (;;) {
		op(addr);
		if (addr == aend)
			break;
		addr += 16;
	}
}

// One hit operation at base + offset, the offset as the instruction's
// immediate.
#define PLAIN_CACHE_LINE_AT(op, base, off)                                                  \
	asm volatile(".set push\n\t.set mips32\n\tcache " #op ", %1(%0)\n\t.set pop" : : "r"(base), \
		     "i"(decltype(off)::value) : "memory")

}  // namespace

void protected_flush_dcache_lines(unsigned long start, unsigned long last)
{
	for_each_line(start, last, [](unsigned long a) { PROTECTED_CACHE_LINE(0x15, a); });
}

void protected_flush_icache_lines(unsigned long start, unsigned long last)
{
	for_each_line(start, last, [](unsigned long a) { PROTECTED_CACHE_LINE(0x10, a); });
}

[[gnu::always_inline]] void flush_dcache_lines(unsigned long start, unsigned long last)
{
	for_each_line_by_32(start, last, [](unsigned long base, auto off) { PLAIN_CACHE_LINE_AT(0x15, base, off); });
}

[[gnu::always_inline]] void invalidate_dcache_lines(unsigned long start, unsigned long last)
{
	for_each_line_by_32(start, last, [](unsigned long base, auto off) { PLAIN_CACHE_LINE_AT(0x11, base, off); });
}

void mips_sync()
{
	asm volatile("sync" : : : "memory");
}

}  // namespace quarn

// Written as assembly: the trampoline flush reaches its own return
// instruction by address, and the template is copied as data.
asm(R"(
	.set	push
	.set	noreorder
	.set	mips32
	.text
	.globl	protected_flush_trampoline_line
	.type	protected_flush_trampoline_line, @function
protected_flush_trampoline_line:
	ori	$4, $4, 15
	xori	$4, $4, 15
1:	cache	0x15, 0($4)
2:	cache	0x10, 0($4)
3:	nop
	nop
	nop
	lui	$8, %hi(4f)
	addiu	$8, $8, %lo(4f)
	cache	0x10, 0($8)
4:	jr	$31
	 nop
	.section .ex_table, "a"
	.word	1b, 2b
	.word	2b, 3b
	.previous
	.size	protected_flush_trampoline_line, . - protected_flush_trampoline_line

	.globl	instruction_hazard
	.type	instruction_hazard, @function
instruction_hazard:
	lui	$8, %hi(1f)
	addiu	$8, $8, %lo(1f)
	jr	$8
	 nop
1:	jr	$31
	 nop
	.size	instruction_hazard, . - instruction_hazard

	.globl	r4k_sync_only
	.type	r4k_sync_only, @function
r4k_sync_only:
	sync
	sync
	.rept	29
	nop
	.endr
	jr	$31
	 nop
	.size	r4k_sync_only, . - r4k_sync_only

	.section .rodata
	.globl	cache_error_vector_template
	.type	cache_error_vector_template, @object
	.balign	4
cache_error_vector_template:
	mfc0	$26, $16
	addiu	$27, $0, -8
	and	$26, $26, $27
	ori	$26, $26, 2
	mtc0	$26, $16
	nop
	nop
	nop
	j	mips_cache_parity_error
	 nop
	.size	cache_error_vector_template, . - cache_error_vector_template
	.set	pop
)");
