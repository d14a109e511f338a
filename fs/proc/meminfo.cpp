// /proc/meminfo: 34 lines of memory counters, each label padded to 16
// columns and the value in kB.
#include "init.h"
#include "internal.h"
#include "mm.h"
#include "mmzone.h"
#include "page.h"
#include "vmalloc.h"

namespace quarn {

namespace {

constexpr unsigned long VMALLOC_TOTAL_KB = 1048372;

unsigned long pages_kb(long pages) { return static_cast<unsigned long>(pages) * (PAGE_SIZE / 1024); }
long min_long(long a, long b) { return a < b ? a : b; }

int proc_meminfo_show(seq_file *m, void *)
{
	sysinfo_record i = {};
	si_meminfo(&i);
	unsigned long vmalloc_used, vmalloc_chunk;
	vmalloc_usage_summary(&vmalloc_used, &vmalloc_chunk);

	long cached = global_page_state(NR_FILE_PAGES) - static_cast<long>(i.bufferram);
	if (cached < 0)
		cached = 0;
	long active_anon = global_page_state(NR_ACTIVE_ANON);
	long inactive_anon = global_page_state(NR_INACTIVE_ANON);
	long active_file = global_page_state(NR_ACTIVE_FILE);
	long inactive_file = global_page_state(NR_INACTIVE_FILE);
	long slab_reclaimable = global_page_state(NR_SLAB_RECLAIMABLE);
	long slab_unreclaimable = global_page_state(NR_SLAB_UNRECLAIMABLE);

	// What could be had without swapping: free pages above the low
	// watermarks plus the page cache and reclaimable slab that reclaim
	// could give back, keeping half of each (or the reserve) for itself.
	long wmark_low = 0;
	for (zone &z : contig_page_data.zones)
		wmark_low += low_wmark_pages(&z);
	long available = static_cast<long>(i.freeram) - wmark_low;
	long pagecache = active_file + inactive_file;
	available += pagecache - min_long(pagecache / 2, wmark_low);
	available += slab_reclaimable - min_long(slab_reclaimable / 2, wmark_low);
	if (available < 0)
		available = 0;

	struct line {
		const char *label;
		unsigned long kb;
	} lines[] = {
		{"MemTotal:", pages_kb(i.totalram)},
		{"MemFree:", pages_kb(i.freeram)},
		{"MemAvailable:", pages_kb(available)},
		{"Buffers:", pages_kb(i.bufferram)},
		{"Cached:", pages_kb(cached)},
		{"SwapCached:", 0},
		{"Active:", pages_kb(active_anon + active_file)},
		{"Inactive:", pages_kb(inactive_anon + inactive_file)},
		{"Active(anon):", pages_kb(active_anon)},
		{"Inactive(anon):", pages_kb(inactive_anon)},
		{"Active(file):", pages_kb(active_file)},
		{"Inactive(file):", pages_kb(inactive_file)},
		{"Unevictable:", pages_kb(global_page_state(NR_UNEVICTABLE))},
		{"Mlocked:", pages_kb(global_page_state(NR_MLOCK))},
		{"SwapTotal:", pages_kb(i.totalswap)},
		{"SwapFree:", pages_kb(i.freeswap)},
		{"Dirty:", pages_kb(global_page_state(NR_FILE_DIRTY))},
		{"Writeback:", pages_kb(global_page_state(NR_WRITEBACK))},
		{"AnonPages:", pages_kb(global_page_state(NR_ANON_PAGES))},
		{"Mapped:", pages_kb(global_page_state(NR_FILE_MAPPED))},
		{"Shmem:", pages_kb(i.sharedram)},
		{"Slab:", pages_kb(slab_reclaimable + slab_unreclaimable)},
		{"SReclaimable:", pages_kb(slab_reclaimable)},
		{"SUnreclaim:", pages_kb(slab_unreclaimable)},
		{"KernelStack:", static_cast<unsigned long>(global_page_state(NR_KERNEL_STACK)) * 8192 / 1024},
		{"PageTables:", pages_kb(global_page_state(NR_PAGETABLE))},
		{"NFS_Unstable:", pages_kb(global_page_state(NR_UNSTABLE_NFS))},
		{"Bounce:", pages_kb(global_page_state(NR_BOUNCE))},
		{"WritebackTmp:", pages_kb(global_page_state(NR_WRITEBACK_TEMP))},
		{"CommitLimit:", pages_kb(static_cast<long>(overcommit_limit_pages()))},
		{"Committed_AS:", pages_kb(static_cast<long>(vm_memory_committed()))},
		{"VmallocTotal:", VMALLOC_TOTAL_KB},
		{"VmallocUsed:", vmalloc_used / 1024},
		{"VmallocChunk:", vmalloc_chunk / 1024},
	};
	for (const line &l : lines)
		seq_printf(m, "%-16s%8lu kB\n", l.label, l.kb);
	return 0;
}

int proc_meminfo_open(inode_cache *, filp *file) { return single_open(file, proc_meminfo_show, nullptr); }

const file_ops proc_meminfo_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_meminfo_open,
	.release = single_release,
};

int proc_meminfo_init()
{
	proc_create("meminfo", 0, nullptr, &proc_meminfo_fops);
	return 0;
}
fs_initcall(proc_meminfo_init);

}  // namespace

}  // namespace quarn
