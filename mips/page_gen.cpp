// Generating clear_page and copy_page. Loops are unrolled to 32 bytes a
// pass where prefetches follow the data cache's lines, to 128 bytes where
// the processor has none; the loop branch's delay slot does a store.
// Prefetches run one distance ahead of the stores (and loads), and
// separate tail loops without them keep every prefetch inside the page.
#include "atomic_rmw.h"
#include "page_gen.h"

#include "cpu_data.h"
#include "masm.h"
#include "page_gen_emit.h"
#include "panic.h"
#include "string.h"

namespace quarn {

namespace {

constexpr unsigned int A0 = MASM_A0, A1 = MASM_A1, A2 = MASM_A2, T9 = MASM_T9;
constexpr unsigned int T0 = MASM_T0, T1 = MASM_T1, T2 = MASM_T2, T3 = MASM_T3;
constexpr unsigned int RA = MASM_RA, ZERO = MASM_ZERO;
constexpr unsigned int CREATE_DIRTY_EXCL_D = 0x0D;
constexpr int PAGE_BYTES = 4096;

enum : int {
	label_clear_nopref = 1,
	label_clear_pref,
	label_copy_nopref,
	label_copy_pref_both,
	label_copy_pref_store,
};

// The prefetches a pass of the generated loop carries: its last lines
// have none, since they would reach past the page.
enum class prefetch { none, stores, loads_and_stores };

struct emitter {
	const page_copy_parameters &pp;
	u32 *buf;
	masm_label labels[5 + 1];
	masm_reloc relocs[5 + 1];
	masm_label *l;
	masm_reloc *r;

	explicit emitter(const page_copy_parameters &params, u32 *out)
		: pp(params), buf(out), labels(), relocs(), l(labels), r(relocs)
	{
	}

	// d = s + k, with t9 for constants beyond 16 bits.
	void addiu(unsigned int d, unsigned int s, int k)
	{
		if (k > 0x7FFF) {
			masm_emit_lui(&buf, T9, masm_rel_hi(static_cast<u32>(k)));
			masm_emit_addiu(&buf, T9, T9, masm_rel_lo(static_cast<u32>(k)));
			masm_emit_addu(&buf, d, s, T9);
		} else {
			masm_emit_addiu(&buf, d, s, k);
		}
	}

	// The end of the first loop: ori works because the page is aligned.
	void loop_end(int distance)
	{
		int off = PAGE_BYTES - distance;
		if (off > 0xFFFF || !distance)
			addiu(A2, A0, off);
		else
			masm_emit_ori(&buf, A2, A0, static_cast<unsigned int>(off));
	}

	bool line_aligned(int off) const
	{
		return pp.cache_line_size && (off & static_cast<int>(pp.cache_line_size - 1)) == 0;
	}

	void pref(unsigned int hint, int off, unsigned int base)
	{
		if (pp.r6 && (off < -256 || off > 255))
			return;
		masm_emit_pref(&buf, hint, off, base);
	}

	void clear_pref(int off)
	{
		if (!line_aligned(off))
			return;
		if (pp.pref_bias_clear_store)
			pref(pp.pref_dst_mode, pp.pref_bias_clear_store + off, A0);
		else if (pp.cdex)
			masm_emit_cache(&buf, CREATE_DIRTY_EXCL_D, off, A0);
	}

	void copy_load_pref(int off)
	{
		if (!line_aligned(off) || !pp.pref_bias_copy_load)
			return;
		pref(pp.pref_src_mode, pp.pref_bias_copy_load + off, A1);
	}

	void copy_store_pref(int off)
	{
		if (!line_aligned(off))
			return;
		if (pp.pref_bias_copy_store)
			pref(pp.pref_dst_mode, pp.pref_bias_copy_store + off, A0);
		else if (pp.cdex)
			masm_emit_cache(&buf, CREATE_DIRTY_EXCL_D, off, A0);
	}

	// One clear pass (two halves), with the store prefetches or none.
	void clear_pass(int lid, prefetch which)
	{
		bool with_pref = which != prefetch::none;
		int w = static_cast<int>(pp.clear_word_size);
		int off = 0;
		do {
			if (with_pref)
				clear_pref(off);
			masm_emit_sw(&buf, ZERO, off, A0);
			off += w;
		} while (off < pp.half_clear_loop_size);
		addiu(A0, A0, 2 * off);
		off = -off;
		do {
			if (with_pref)
				clear_pref(off);
			if (off == -w)
				masm_branch_to_label_bne(&buf, &r, A0, A2, lid);
			masm_emit_sw(&buf, ZERO, off, A0);
			off += w;
		} while (off < 0);
	}

	// Four words from off(a1) to off(a0); with a label, the loop branch
	// sits before the last store, which fills its delay slot.
	void copy_group(int off, prefetch which, int branch_lid)
	{
		bool load_pref = which == prefetch::loads_and_stores;
		bool store_pref = which != prefetch::none;
		int w = static_cast<int>(pp.copy_word_size);
		const unsigned int regs[4] = { T0, T1, T2, T3 };
		for (int i = 0; i < 4; i++) {
			if (load_pref)
				copy_load_pref(off + i * w);
			masm_emit_lw(&buf, regs[i], off + i * w, A1);
		}
		for (int i = 0; i < 4; i++) {
			if (store_pref)
				copy_store_pref(off + i * w);
			if (i == 3 && branch_lid)
				masm_branch_to_label_bne(&buf, &r, A2, A0, branch_lid);
			masm_emit_sw(&buf, regs[i], off + i * w, A0);
		}
	}

	// One copy pass, as two halves.
	void copy_pass(int lid, prefetch which)
	{
		int group = 4 * static_cast<int>(pp.copy_word_size);
		int off = 0;
		do {
			copy_group(off, which, 0);
			off += group;
		} while (off < pp.half_copy_loop_size);
		addiu(A1, A1, 2 * off);
		addiu(A0, A0, 2 * off);
		for (off = -off; off < 0; off += group)
			copy_group(off, which, off == -group ? lid : 0);
	}

	void label(int lid) { masm_build_label(&l, buf, lid); }
};

void check_room(const u32 *start, const u32 *end, unsigned int room, const char *what)
{
	if (static_cast<unsigned int>(end - start) > room)
		panic("Synthesized %s overflows its buffer", what);
}

int run_once_clear, run_once_copy;

// The run-once flag: an atomic exchange, so a second call (even a racing
// one) finds it set and leaves the routine as it is.
bool first_run(int *flag)
{
	return rmw_exchange(flag, 1, __ATOMIC_SEQ_CST) == 0;
}

}  // namespace

void page_copy_parameters_set(page_copy_parameters *pp)
{
	const cpu_description &c = cpu_data[0];
	*pp = {};
	pp->clear_word_size = 4;
	pp->copy_word_size = 4;
	pp->cache_line_size = c.dcache.linesz;
	pp->r6 = (c.isa_level & MIPS_CPU_ISA_R6) != 0;
	if (c.options & MIPS_CPU_PREFETCH) {
		pp->pref_bias_clear_store = 128;
		pp->pref_bias_copy_load = 256;
		pp->pref_bias_copy_store = 128;
		pp->pref_src_mode = 4;                 // load, streamed
		pp->pref_dst_mode = pp->r6 ? 5 : 30;  // store streamed / prepare for store
	}
	int line = static_cast<int>(pp->cache_line_size);
	auto half = [line](int word) {
		int v = line / 2 > 4 * word ? line / 2 : 4 * word;
		return v < 16 * word ? v : 16 * word;
	};
	pp->half_clear_loop_size = half(4);
	pp->half_copy_loop_size = half(4);
	pp->cdex = !(c.options & MIPS_CPU_PREFETCH) && line == 2 * pp->half_clear_loop_size;
	// With neither prefetches nor cache operations a pass has no line to
	// follow: it grows to the longest half the generator unrolls (16
	// words), so the loop's own three instructions come once every 128
	// bytes instead of every 32.
	if (!(c.options & MIPS_CPU_PREFETCH) && !pp->cdex) {
		pp->half_clear_loop_size = 16 * static_cast<int>(pp->clear_word_size);
		pp->half_copy_loop_size = 16 * static_cast<int>(pp->copy_word_size);
	}
}

unsigned int page_gen_emit_clear(u32 *out, unsigned int room, const page_copy_parameters &pp)
{
	emitter e(pp, out);
	memset(out, 0, room * sizeof(u32));

	e.loop_end(pp.pref_bias_clear_store);
	int off = pp.cache_line_size ? (pp.pref_bias_clear_store / static_cast<int>(pp.cache_line_size) < 8
						? pp.pref_bias_clear_store / static_cast<int>(pp.cache_line_size)
						: 8) * static_cast<int>(pp.cache_line_size)
				     : 0;
	for (; off > 0; off -= static_cast<int>(pp.cache_line_size))
		e.clear_pref(-off);

	e.label(label_clear_pref);
	e.clear_pass(label_clear_pref, prefetch::stores);
	if (pp.pref_bias_clear_store) {
		e.addiu(A2, A0, pp.pref_bias_clear_store);
		e.label(label_clear_nopref);
		e.clear_pass(label_clear_nopref, prefetch::none);
	}
	masm_emit_jr(&e.buf, RA);
	masm_emit_nop(&e.buf);

	check_room(out, e.buf, room, "clear_page");
	masm_resolve_relocs(e.relocs, e.labels);
	return static_cast<unsigned int>(e.buf - out);
}

unsigned int page_gen_emit_copy(u32 *out, unsigned int room, const page_copy_parameters &pp)
{
	emitter e(pp, out);
	memset(out, 0, room * sizeof(u32));
	int line = static_cast<int>(pp.cache_line_size);

	e.loop_end(pp.pref_bias_copy_load);
	int off = line ? (pp.pref_bias_copy_load / line < 8 ? pp.pref_bias_copy_load / line : 8) * line : 0;
	for (; off > 0; off -= line)
		e.copy_load_pref(-off);
	off = line ? (pp.pref_bias_copy_store / line < 8 ? pp.pref_bias_copy_store / line : 8) * line : 0;
	for (; off > 0; off -= line)
		e.copy_store_pref(-off);

	e.label(label_copy_pref_both);
	e.copy_pass(label_copy_pref_both, prefetch::loads_and_stores);
	if (pp.pref_bias_copy_load - pp.pref_bias_copy_store) {
		e.addiu(A2, A0, pp.pref_bias_copy_load - pp.pref_bias_copy_store);
		e.label(label_copy_pref_store);
		e.copy_pass(label_copy_pref_store, prefetch::stores);
	}
	if (pp.pref_bias_copy_store) {
		e.addiu(A2, A0, pp.pref_bias_copy_store);
		e.label(label_copy_nopref);
		e.copy_pass(label_copy_nopref, prefetch::none);
	}
	masm_emit_jr(&e.buf, RA);
	masm_emit_nop(&e.buf);

	check_room(out, e.buf, room, "copy_page");
	masm_resolve_relocs(e.relocs, e.labels);
	return static_cast<unsigned int>(e.buf - out);
}

void page_gen_build_clear()
{
	if (!first_run(&run_once_clear))
		return;
	page_copy_parameters pp;
	page_copy_parameters_set(&pp);
	page_gen_emit_clear(reinterpret_cast<u32 *>(clear_page), CLEAR_PAGE_WORDS, pp);
}

void page_gen_build_copy()
{
	if (!first_run(&run_once_copy))
		return;
	page_copy_parameters pp;
	page_copy_parameters_set(&pp);
	page_gen_emit_copy(reinterpret_cast<u32 *>(copy_page), COPY_PAGE_WORDS, pp);
}

}  // namespace quarn
