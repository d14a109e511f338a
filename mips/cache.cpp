// Cache maintenance policy: probing the primary caches, deciding whether
// the data cache can alias, filling the operation slots, the protection
// map and the cacheflush/cachectl system calls. The cache instructions
// themselves are in cache_ops.cpp.
#include "cacheflush.h"

#include "cache_internal.h"
#include "cache_ops.h"
#include "cpu_data.h"
#include "init.h"
#include "cmdline.h"
#include "mipsregs.h"
#include "page_gen.h"
#include "panic.h"
#include "printk.h"
#include "page.h"

namespace quarn {

// These slots start out null and r4k_cache_init gives each one a value, so a call through a slot
// before that jumps to address zero. An operation with nothing to do gets an empty function
// instead of null, and callers need no test.
void (*flush_cache_all_op)();
void (*__flush_cache_all)();
void (*flush_cache_address_space_op)(mm_struct *mm);
void (*flush_cache_user_range_op)(vm_area_struct *vma, unsigned long start, unsigned long end);
void (*flush_cache_user_page_op)(vm_area_struct *vma, unsigned long addr, unsigned long pfn);
void (*flush_cache_vmap_op)(unsigned long start, unsigned long end);
void (*flush_cache_vunmap_op)(unsigned long start, unsigned long end);
void (*__flush_kernel_vmap_range)(unsigned long addr, int size);
void (*flush_signal_trampoline_op)(unsigned long addr);
void (*flush_icache_all)();
void (*local_flush_data_cache_page)(void *addr);
void (*flush_data_cache_page)(unsigned long addr);
void (*flush_icache_range)(unsigned long start, unsigned long end);
void (*local_flush_icache_range)(unsigned long start, unsigned long end);
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
void (*dma_cache_writeback_op)(unsigned long start, unsigned long size);
void (*dma_cache_invalidate_op)(unsigned long start, unsigned long size);
void (*dma_cache_writeback_line_op)(unsigned long start);
void (*dma_cache_invalidate_line_op)(unsigned long start);
void (*board_cache_error_setup_op)();

unsigned long icache_size_bytes, dcache_size_bytes, scache_size_bytes;
// Holds one page less one until r4k_cache_init widens it to the size of a data cache way, where
// that is larger.
unsigned long shm_align_mask = (PAGE_SIZE - 1);
unsigned long _page_cachable_default;
// A value outside 0 to 7, such as this initial -1, makes setup_cache_attribute keep the attribute
// already in Config.
int cca_setting = -1;
unsigned long page_protection_map[16];

// The cache-error vector is installed through the exception code.
void mips_set_uncached_handler(unsigned long offset, const void *addr, unsigned long size);

void (*r4k_blast_dcache)();
void (*r4k_blast_icache)();
void (*r4k_blast_dcache_page_op)(unsigned long addr);
void (*r4k_blast_icache_page_op)(unsigned long addr);
void (*r4k_blast_scache_op)();

namespace {

constexpr u32 MIPS_CONF_M = 1u << 31;
constexpr u32 CONF_CM_CMASK = 7;

// Indexed by the number of ways. decode_pcache yields 1 to 8, so entry 0 is never chosen for a
// probed cache.
const char *const way_string[] = { nullptr, "direct mapped", "2-way", "3-way", "4-way",
				   "5-way", "6-way", "7-way", "8-way" };

bool ic_fills_from_dc() { return (cpu_data[0].icache.flags & MIPS_CACHE_IC_F_DC) != 0; }

// __builtin_ctzl is undefined for 0, which arrives here when a cache has line size 0 and so size
// 0.
unsigned int lowest_bit(unsigned long v)
{
	return v ? static_cast<unsigned int>(__builtin_ctzl(v)) : 0;
}

void no_op() {}

// The cores of the 4K family (the RC32434's among them) execute pref as a
// no-op: a prefetch there is an instruction spent for nothing, so the page
// routines are not given any.
bool pref_prefetches(const cpu_description &c)
{
	return c.cputype != CPU_4KC && c.cputype != CPU_4KEC && c.cputype != CPU_4KSC;
}

// One primary cache from its Config1 fields (ways in bits 0-2, line size
// in 3-5, sets in 6-8 of fields); its size in bytes.
unsigned long decode_pcache(cache_descriptor &cd, u32 fields, const char *bad_line)
{
	// The callers shift only their own fields down to bit 0 and leave the rest of Config1 above
	// them, so each field is masked here.
	u32 lsize = (fields >> 3) & 7;
	if (lsize == 7)
		panic("%s", bad_line);
	// Code 3 gives 16 bytes and code 4 gives 32. Code 0 means no cache: the line size of 0 also
	// makes the returned size 0.
	cd.linesz = static_cast<u8>(lsize ? 2u << lsize : 0);
	// The field is biased by one and wraps: 0 gives 64 sets, 1 gives 128, and 7 gives 32.
	cd.sets = static_cast<u16>(32u << (((fields >> 6) + 1) & 7));
	cd.ways = static_cast<u8>(1 + (fields & 7));
	// With 128 sets, 4 ways and 16-byte lines the size is 8192; a way is then 2048 bytes and
	// waybit is 11.
	unsigned long size = static_cast<unsigned long>(cd.sets) * cd.ways * cd.linesz;
	cd.waybit = static_cast<u8>(lowest_bit(size / cd.ways));
	return size;
}

void probe_pcache()
{
	cpu_description &c = cpu_data[0];
	// Bit 31 of Config tells whether Config1 exists. Without it there is no geometry to decode, so
	// the boot stops here.
	u32 config = read_c0_config(0);
	if (!(config & MIPS_CONF_M))
		panic("Don't know how to probe P-caches on this cpu.");
	u32 config1 = read_c0_config(1);

	// Config1 holds the instruction cache's fields at bit 16, the data
	// cache's at bit 7: ways, line size and sets, three bits each.
	icache_size_bytes = decode_pcache(c.icache, config1 >> 16, "Invalid icache line size");
	c.icache.flags = (config & 0x8) ? MIPS_CACHE_VTAG : 0;
	dcache_size_bytes = decode_pcache(c.dcache, config1 >> 7, "Invalid dcache line size");
	c.dcache.flags = 0;
	if (pref_prefetches(c))
		c.options |= MIPS_CPU_PREFETCH;

	// An R4000SC has the secondary cache it claims and 16-byte lines.
	if ((c.processor_id & 0xFF00) == 0x0400 && (c.processor_id & 0xFF) < 0x40 &&
	    !(config & (1u << 17)) && c.icache.linesz != 16)
		panic("Improper R4000SC processor configuration detected");

	// The number of ways is at least 1, so it can divide directly. The line size can be 0, so the
	// set counts test it first and become 0 for an absent cache, replacing the count decoded from
	// the field.
	c.icache.waysize = static_cast<u32>(icache_size_bytes / c.icache.ways);
	c.dcache.waysize = static_cast<u32>(dcache_size_bytes / c.dcache.ways);
	c.icache.sets = static_cast<u16>(c.icache.linesz ? icache_size_bytes / (c.icache.linesz * c.icache.ways) : 0);
	c.dcache.sets = static_cast<u16>(c.dcache.linesz ? dcache_size_bytes / (c.dcache.linesz * c.dcache.ways) : 0);
}

// The 74K erratum: early revisions alias whatever their configuration says.
bool has_74k_erratum()
{
	const cpu_description &c = cpu_data[0];
	if (c.cputype != CPU_74K)
		return false;
	u32 rev = c.processor_id & 0xFF;
	if (rev < 0x50)
		return true;
	// This revision also needs bit 13 of Config6 set, so the function is more than a query:
	// calling it changes the CPU's configuration.
	if (rev == 0x50) {
		write_c0_config(6, read_c0_config(6) | (1u << 13));
		return true;
	}
	return false;
}

// A way larger than a page is indexed by address bits above the page offset, so two virtual
// mappings of one physical page can land in different lines. With 4 KiB pages, an 8 KiB way takes
// bit 12 from the virtual address. The way sizes come from probe_pcache, which must run first.
void decide_aliasing()
{
	cpu_description &c = cpu_data[0];
	switch (c.cputype) {
	case CPU_24K:
	case CPU_34K:
	case CPU_1004K:
	case CPU_74K: {
		u32 config7 = read_c0_config(7);
		// Bit 10 of Config7 set means the instruction cache is not marked as aliasing, however
		// large its way.
		if (!(config7 & (1u << 10)) && c.icache.waysize > PAGE_SIZE)
			c.icache.flags |= MIPS_CACHE_ALIASES;
		// The erratum is tested before bit 16 of Config7, so an affected core is marked as
		// aliasing even when that bit would mark it as physically indexed.
		if (has_74k_erratum())
			c.dcache.flags |= MIPS_CACHE_ALIASES;
		else if (config7 & (1u << 16))
			c.dcache.flags |= MIPS_CACHE_PINDEX;
		else if (c.dcache.waysize > PAGE_SIZE)
			c.dcache.flags |= MIPS_CACHE_ALIASES;
		break;
	}
	default:
		if (c.dcache.waysize > PAGE_SIZE)
			c.dcache.flags |= MIPS_CACHE_ALIASES;
		break;
	}
	// With this flag flush_icache_range_lines leaves out the data cache write-back, since
	// instruction fetches are filled from the data cache.
	if (c.cputype == CPU_ALCHEMY)
		c.icache.flags |= MIPS_CACHE_IC_F_DC;
}

void report_pcache()
{
	const cpu_description &c = cpu_data[0];
	printk(KERN_INFO "Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n",
	       static_cast<long>(icache_size_bytes >> 10),
	       (c.icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT", way_string[c.icache.ways],
	       c.icache.linesz);
	printk(KERN_INFO "Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n",
	       static_cast<long>(dcache_size_bytes >> 10), way_string[c.dcache.ways],
	       (c.dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
	       (c.dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases",
	       c.dcache.linesz);
}

void setup_scache()
{
	const cpu_description &c = cpu_data[0];
	// The secondary cache is not probed here. Its flags must already say that it is absent, or a
	// MIPS32 or MIPS64 CPU panics.
	if ((c.isa_level & MIPS_CPU_ISA_32_64) && !(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
		panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
}

void blast_scache_none() {}

void setup_blast_ops()
{
	r4k_blast_dcache = blast_dcache16;
	r4k_blast_icache = blast_icache16;
	r4k_blast_dcache_page_op = blast_dcache16_page;
	r4k_blast_icache_page_op = blast_icache16_page;
	// The empty function lets callers sweep the secondary cache without asking whether there is
	// one.
	if (scache_size_bytes == 0) {
		r4k_blast_scache_op = blast_scache_none;
		return;
	}
	switch (cpu_data[0].scache.linesz) {
	case 16: r4k_blast_scache_op = blast_scache16; break;
	case 32: r4k_blast_scache_op = blast_scache32; break;
	case 64: r4k_blast_scache_op = blast_scache64; break;
	case 128: r4k_blast_scache_op = blast_scache128; break;
	default: break;
	}
}

void r4k_flush_cache_all_full()
{
	// Data goes first: new instructions still in dirty data lines must reach memory before the
	// instruction cache is emptied and refills from there.
	r4k_blast_dcache();
	r4k_blast_icache();
}

void r4k_flush_kernel_vmap_range(unsigned long addr, int size)
{
	// The cast turns a negative size into a huge one, which sweeps the whole cache; a size of 0
	// does nothing. The line walk takes the address of the last byte, not the end, hence the - 1.
	if (static_cast<unsigned long>(size) >= dcache_size_bytes)
		r4k_blast_dcache();
	else if (size > 0)
		flush_dcache_lines(addr, addr + static_cast<unsigned long>(size) - 1);
}

// The range is ignored: mapping and unmapping both sweep the whole data cache.
void r4k_flush_vmap(unsigned long, unsigned long) { r4k_blast_dcache(); }

void r4k_flush_data_cache_page(unsigned long addr) { r4k_blast_dcache_page_op(addr); }
void r4k_local_flush_data_cache_page(void *addr)
{
	r4k_blast_dcache_page_op(reinterpret_cast<unsigned long>(addr));
}

void flush_icache_range_lines(unsigned long start, unsigned long end)
{
	// An empty or reversed range must stop here, because end - start is unsigned and would wrap to
	// a huge length.
	if (end <= start)
		return;
	if (!ic_fills_from_dc()) {
		if (end - start >= dcache_size_bytes)
			r4k_blast_dcache();
		else
			protected_flush_dcache_lines(start, end - 1);
	}
	// Only a range larger than the cache is swept here, while the data side above sweeps at
	// equality too. With two 8 KiB caches, a range of exactly 8 KiB sweeps the data cache but
	// walks the instruction cache by lines.
	if (end - start > icache_size_bytes)
		r4k_blast_icache();
	else
		protected_flush_icache_lines(start, end - 1);
}

void r4k_flush_icache_range(unsigned long start, unsigned long end)
{
	flush_icache_range_lines(start, end);
	if (cpu_data[0].isa_level & MIPS_CPU_ISA_R6)
		instruction_hazard();
}

void r4k_local_flush_icache_range(unsigned long start, unsigned long end)
{
	flush_icache_range_lines(start, end);
}

// A range at least the data cache's size is swept whole, which writes back
// too: dirty lines of unrelated data share the sweep and must not be
// thrown away, even when the range itself is only to be invalidated.
[[gnu::always_inline]] void dma_range(unsigned long addr, unsigned long size, void (*lines)(unsigned long, unsigned long))
{
	if (unlikely(size >= dcache_size_bytes))
		r4k_blast_dcache();
	else if (size)
		lines(addr, addr + size - 1);
	// The sync runs on every path, size 0 included, so the cache operations are complete before
	// the caller starts a transfer.
	mips_sync();
}

[[gnu::always_inline]] void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size) { dma_range(addr, size, flush_dcache_lines); }
[[gnu::always_inline]] void r4k_dma_cache_inv(unsigned long addr, unsigned long size) { dma_range(addr, size, invalidate_dcache_lines); }

// One line is never swept whole: the line walks serve data caches of
// 16-byte lines, and such a cache has 64 sets at the least. The line's
// operation and the sync are all there is, without the test of the size
// and the load of the cache's size that the range takes.
[[gnu::always_inline]] void r4k_dma_line_wback_inv(unsigned long addr)
{
	flush_dcache_lines(addr, addr);
	mips_sync();
}
[[gnu::always_inline]] void r4k_dma_line_inv(unsigned long addr)
{
	invalidate_dcache_lines(addr, addr);
	mips_sync();
}

void r4k_flush_signal_trampoline(unsigned long addr) { protected_flush_trampoline_line(addr); }

void r4k_cache_error_setup()
{
	// 0x100 is the architecture's cache error vector, and 0x80 bytes reach up to the general
	// exception vector at 0x180. The handler has to run uncached because the cache itself has just
	// failed.
	mips_set_uncached_handler(0x100, cache_error_vector_template, 0x80);
}

// These five differ only in their parameters, which match the slots they are stored in; the
// arguments are ignored.
void sync_only_user_page(vm_area_struct *, unsigned long, unsigned long) { r4k_sync_only(); }
void sync_only_user_range(vm_area_struct *, unsigned long, unsigned long) { r4k_sync_only(); }
void sync_only_addr(unsigned long) { r4k_sync_only(); }
void sync_only_ptr(void *) { r4k_sync_only(); }
void sync_only_range(unsigned long, unsigned long) { r4k_sync_only(); }

void alchemy_config_fixup()
{
	static const u32 needs_fixup[] = { 0x00030100, 0x00030201, 0x00030202, 0x01030200,
					   0x02030200, 0x02030201, 0x02030202 };
	for (u32 id : needs_fixup)
		if (cpu_data[0].processor_id == id) {
			// Config is read afresh, which keeps the attribute that setup_cache_attribute has just
			// written.
			write_c0_config(0, read_c0_config(0) | (1u << 19));
			return;
		}
}

void setup_cache_attribute()
{
	u32 cca = static_cast<u32>(cca_setting);
	if (cca_setting < 0 || cca_setting > 7)
		cca = read_c0_config(0) & CONF_CM_CMASK;
	// The attribute sits at bit 8 of a page table entry: 3 becomes 0x300. Config takes the same
	// value in its low three bits, so both agree.
	_page_cachable_default = cca << 8;
	write_c0_config(0, (read_c0_config(0) & ~CONF_CM_CMASK) | cca);
	if (cpu_data[0].cputype == CPU_ALCHEMY)
		alchemy_config_fixup();
}

int cca_option(char *s)
{
	// The option counts only if it is parsed before setup_cache_attribute reads the setting.
	get_option(&s, &cca_setting);
	return 0;
}
early_param("cca", cca_option);

int r4k_cache_pm_initcall() { return 0; }
arch_initcall(r4k_cache_pm_initcall);

void setup_protection_map()
{
	unsigned long p = _page_cachable_default;
	if (cpu_has_option(MIPS_CPU_RIXI)) {
		for (int i = 0; i < 16; i++)
			page_protection_map[i] = p | 0x1;
		// Entries 10, 11, 14 and 15 are the indices with both bit 1 and bit 3 set. They alone gain
		// bit 2, here and in the map without RIXI below.
		page_protection_map[10] = page_protection_map[11] = p | 0x5;
		page_protection_map[14] = page_protection_map[15] = p | 0x5;
		return;
	}
	for (int i = 0; i < 16; i++)
		page_protection_map[i] = p | 0x3;
	// Entries 0 and 8, whose low three index bits are clear, get a fixed value that lacks bit 1
	// and does not follow the chosen cache attribute.
	page_protection_map[0] = page_protection_map[8] = 0x301;
	page_protection_map[10] = page_protection_map[11] = p | 0x7;
	page_protection_map[14] = page_protection_map[15] = p | 0x7;
}

}  // namespace

void r4k_cache_init()
{
	cpu_description &c = cpu_data[0];

	probe_pcache();
	decide_aliasing();
	report_pcache();
	setup_scache();
	setup_blast_ops();

	shm_align_mask = (PAGE_SIZE - 1);
	if (c.dcache.linesz) {
		// Sets times line size is one way: 512 sets of 16 bytes give 0x1fff, which replaces the
		// 0xfff of a 4 KiB page. A smaller way leaves the page mask in place.
		unsigned long colour = static_cast<unsigned long>(c.dcache.sets) * c.dcache.linesz - 1;
		if (colour > shm_align_mask)
			shm_align_mask = colour;
	}

	flush_cache_all_op = no_op;
	__flush_cache_all = r4k_flush_cache_all_full;
	flush_cache_address_space_op = r4k_flush_cache_address_space;
	flush_cache_user_range_op = r4k_flush_cache_user_range;
	flush_cache_user_page_op = r4k_flush_cache_user_page;
	flush_cache_vmap_op = r4k_flush_vmap;
	flush_cache_vunmap_op = r4k_flush_vmap;
	__flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
	flush_signal_trampoline_op = r4k_flush_signal_trampoline;
	flush_icache_all = no_op;
	local_flush_data_cache_page = r4k_local_flush_data_cache_page;
	flush_data_cache_page = r4k_flush_data_cache_page;
	flush_icache_range = r4k_flush_icache_range;
	local_flush_icache_range = r4k_local_flush_icache_range;
	_dma_cache_wback_inv = r4k_dma_cache_wback_inv;
	dma_cache_writeback_op = r4k_dma_cache_wback_inv;
	dma_cache_invalidate_op = r4k_dma_cache_inv;
	dma_cache_writeback_line_op = r4k_dma_line_wback_inv;
	dma_cache_invalidate_line_op = r4k_dma_line_inv;

	// The page routines are built after probe_pcache has settled the prefetch option and before
	// the two sweeps below, which carry the new code to memory and drop stale instructions.
	page_gen_build_clear();
	page_gen_build_copy();

	r4k_blast_dcache();
	r4k_blast_icache();

	// The attribute changes only after the sweeps, when no dirty lines from before them are left
	// under the old one.
	setup_cache_attribute();
	board_cache_error_setup_op = r4k_cache_error_setup;

	// These overrides must follow the general assignments above, which would otherwise replace
	// them.
	switch (c.cputype) {
	case CPU_BMIPS4350:
	case CPU_BMIPS4380:
		// This copies the pointer's present value, so setup_blast_ops must have run; a later
		// change of r4k_blast_dcache_page_op would not be seen here.
		flush_data_cache_page = r4k_blast_dcache_page_op;
		break;
	case CPU_BMIPS5000:
		if (!(c.scache.flags & MIPS_CACHE_NOT_PRESENT)) {
			flush_cache_user_page_op = sync_only_user_page;
			flush_cache_user_range_op = sync_only_user_range;
			flush_signal_trampoline_op = sync_only_addr;
			flush_data_cache_page = sync_only_addr;
			local_flush_data_cache_page = sync_only_ptr;
			flush_icache_range = sync_only_range;
			local_flush_icache_range = sync_only_range;
			// The flag is cleared after shm_align_mask was computed and the caches were reported,
			// so neither reflects this change.
			c.dcache.flags &= static_cast<u8>(~MIPS_CACHE_ALIASES);
			c.options |= MIPS_CPU_INCLUSIVE_CACHES;
		}
		break;
	default:
		break;
	}
}

void mips_cache_init()
{
	// This must come first: the protection map is built from _page_cachable_default, which is
	// still 0 until r4k_cache_init sets it.
	r4k_cache_init();
	setup_protection_map();
}

}  // namespace quarn
