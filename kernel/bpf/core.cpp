// BPF program records: a program and its instructions share one
// allocation of whole pages; its reference count lives in a separate
// record, and the last put frees the program from a work item.
#include "atomic_rmw.h"
#include "bpf.h"

#include "errno.h"
#include "slab.h"
#include "string.h"
#include "vmalloc.h"

namespace quarn {

namespace {

// Rounds up to whole 4096-byte pages: 1 gives 4096, 4097 gives 8192.
unsigned int round_to_pages(unsigned int size) { return (size + 4095u) & ~4095u; }

}  // namespace

bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t extra_flags)
{
	unsigned int bytes = round_to_pages(size);
	auto *prog = static_cast<bpf_prog *>(__vmalloc(bytes, BPF_PROG_GFP | extra_flags, kernel_page_prot()));
	if (!prog)
		return nullptr;
	memset(prog, 0, bytes);
	// The record is zeroed, so the reference count starts at 0 and has to be set before the first
	// bpf_prog_put.
	auto *extra = static_cast<bpf_prog_extra *>(kzalloc(sizeof(bpf_prog_extra), GFP_KERNEL | extra_flags));
	if (!extra) {
		vfree(prog);
		return nullptr;
	}
	prog->pages = static_cast<u16>(bytes / 4096);
	prog->extra = extra;
	return prog;
}

// Returns prog itself if its pages already suffice. Otherwise the old program is freed and only
// the result may be used; on null the old one is untouched and still the caller's.
bpf_prog *bpf_prog_realloc(bpf_prog *prog, unsigned int size, gfp_t extra_flags)
{
	unsigned int bytes = round_to_pages(size);
	if (bytes <= prog->pages * 4096u)
		return prog;
	auto *fresh = static_cast<bpf_prog *>(__vmalloc(bytes, BPF_PROG_GFP | extra_flags, kernel_page_prot()));
	if (!fresh)
		return nullptr;
	memset(fresh, 0, bytes);
	memcpy(fresh, prog, prog->pages * 4096u);
	fresh->pages = static_cast<u16>(bytes / 4096);
	// The copy now owns the extra record; without this the free below would take it away from the
	// new program.
	prog->extra = nullptr;
	__bpf_prog_free(prog);
	return fresh;
}

void __bpf_prog_free(bpf_prog *prog)
{
	kfree(prog->extra);
	vfree(prog);
}

namespace {

void bpf_prog_free_work_fn(work_struct *work)
{
	bpf_prog_extra *extra = container_of(work, &bpf_prog_extra::free_work);
	__bpf_prog_free(extra->prog);
}

}  // namespace

void bpf_prog_free(bpf_prog *prog)
{
	bpf_prog_extra *extra = prog->extra;
	// The work item lies inside the extra record, so freeing needs no allocation that could fail.
	// The work function then frees that record together with the program.
	INIT_WORK(&extra->free_work, bpf_prog_free_work_fn);
	extra->prog = prog;
	schedule_work(&extra->free_work);
}

void bpf_jit_compile_hook(bpf_prog *) {}

void bpf_prog_select_runtime(bpf_prog *prog)
{
	// The interpreter is set first, so it stays in place when the hook does nothing.
	prog->run = __bpf_prog_run;
	bpf_jit_compile_hook(prog);
}

void bpf_prog_put(bpf_prog *prog)
{
	if (rmw_sub_fetch(&prog->extra->refcount, 1, __ATOMIC_SEQ_CST) != 0)
		return;
	// Only the put that brings the count to zero gets here. The maps are released at once, the
	// program's memory later from the work item.
	bpf_prog_extra *extra = prog->extra;
	for (u32 i = 0; i < extra->used_map_count; i++)
		bpf_map_drop_ref(extra->used_maps[i]);
	kfree(extra->used_maps);
	extra->used_maps = nullptr;
	extra->used_map_count = 0;
	bpf_prog_free(prog);
}

}  // namespace quarn
