// Memory statistics: the names and snapshot behind /proc/vmstat, the
// free-area report of the memory reports, and the summary queries other
// subsystems ask (free RAM for sysinfo, pages usable for buffers).
#include "internal.h"
#include "irqflags.h"
#include "mmzone.h"
#include "printk.h"
#include "slab.h"
#include "vsprintf.h"
#include "vmstat.h"

namespace quarn {

const char *const vmstat_text[NR_VMSTAT_LINES] = {
	"nr_free_pages",
	"nr_alloc_batch",
	"nr_inactive_anon",
	"nr_active_anon",
	"nr_inactive_file",
	"nr_active_file",
	"nr_unevictable",
	"nr_mlock",
	"nr_anon_pages",
	"nr_mapped",
	"nr_file_pages",
	"nr_dirty",
	"nr_writeback",
	"nr_slab_reclaimable",
	"nr_slab_unreclaimable",
	"nr_page_table_pages",
	"nr_kernel_stack",
	"nr_unstable",
	"nr_bounce",
	"nr_vmscan_write",
	"nr_vmscan_immediate_reclaim",
	"nr_writeback_temp",
	"nr_isolated_anon",
	"nr_isolated_file",
	"nr_shmem",
	"nr_dirtied",
	"nr_written",
	"nr_pages_scanned",
	"workingset_refault",
	"workingset_activate",
	"workingset_nodereclaim",
	"nr_anon_transparent_hugepages",
	"nr_free_cma",
	"nr_dirty_threshold",
	"nr_dirty_background_threshold",
};

namespace {

unsigned long pages_above_high(int max_zone_idx)
{
	unsigned long sum = 0;
	for (zone &z : contig_page_data.zones) {
		if (zone_idx(&z) > max_zone_idx)
			continue;
		if (z.managed > high_wmark_pages(&z))
			sum += z.managed - high_wmark_pages(&z);
	}
	return sum;
}

// A zone stops being reclaimable once reclaim has scanned six times the
// pages it could free since the zone last freed pages; without swap only
// file pages can be freed.
bool zone_reclaimable(const zone *z)
{
	long reclaimable = zone_page_state(z, NR_ACTIVE_FILE) + zone_page_state(z, NR_INACTIVE_FILE);
	return zone_page_state(z, NR_PAGES_SCANNED) < reclaimable * 6;
}

inline unsigned long k(long pages) { return static_cast<unsigned long>(pages) << (PAGE_SHIFT - 10); }

}  // namespace

void vmstat_snapshot(unsigned long *values)
{
	for (unsigned int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		values[i] = static_cast<unsigned long>(global_page_state(static_cast<zone_stat_item>(i)));
	vmstat_dirty_thresholds(&values[NR_VM_ZONE_STAT_ITEMS], &values[NR_VM_ZONE_STAT_ITEMS + 1]);
}

unsigned long *vmstat_start(unsigned long pos, int *error)
{
	*error = 0;
	if (pos >= NR_VMSTAT_LINES)
		return nullptr;
	unsigned long *values = static_cast<unsigned long *>(kmalloc(NR_VMSTAT_LINES * sizeof(unsigned long), GFP_STANDARD));
	if (!values) {
		*error = -12;
		return nullptr;
	}
	vmstat_snapshot(values);
	return values;
}

int vmstat_line_format(const unsigned long *values, unsigned long pos, char *buf, size_t size)
{
	if (pos >= NR_VMSTAT_LINES)
		return 0;
	return scnprintf(buf, size, "%s %lu\n", vmstat_text[pos], values[pos]);
}

void vmstat_stop(unsigned long *values) { kfree(values); }

unsigned long nr_free_buffer_pages() { return pages_above_high(ZONE_NORMAL); }
unsigned long pagecache_pages_above_high() { return pages_above_high(ZONE_MOVABLE); }

void si_meminfo(sysinfo_record *info)
{
	info->totalram = static_cast<u32>(totalram_pages);
	info->freeram = static_cast<u32>(global_page_state(NR_FREE_PAGES));
	info->sharedram = static_cast<u32>(global_page_state(NR_SHMEM));
	// The block layer counts its cached pages; until it is linked there are none.
	info->bufferram = static_cast<u32>(bdev_count_cached_pages());
	info->totalhigh = 0;
	info->freehigh = 0;
	info->mem_unit = PAGE_SIZE;
}

bool free_area_node_filtered(unsigned int filter, int node)
{
	// Only node 0 exists and it holds memory.
	return (filter & 1) && node != 0;
}

void mm_print_free_area_report(unsigned int filter)
{
	long free_pcp = 0;
	for (zone &z : contig_page_data.zones)
		if (zone_populated(&z))
			free_pcp += z.pageset->count;
	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
	       global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
	       global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
	       global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY), global_page_state(NR_WRITEBACK),
	       global_page_state(NR_UNSTABLE_NFS), global_page_state(NR_SLAB_RECLAIMABLE),
	       global_page_state(NR_SLAB_UNRECLAIMABLE), global_page_state(NR_FILE_MAPPED),
	       global_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE),
	       global_page_state(NR_FREE_PAGES), free_pcp, global_page_state(NR_FREE_CMA_PAGES));
	for (zone &z : contig_page_data.zones) {
		if (!zone_populated(&z) || free_area_node_filtered(filter, 0))
			continue;
		long pcp = z.pageset->count;
		printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
		       "active_file:%lukB inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB "
		       "isolated(file):%lukB present:%lukB managed:%lukB mlocked:%lukB dirty:%lukB writeback:%lukB "
		       "mapped:%lukB shmem:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB "
		       "pagetables:%lukB unstable:%lukB bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB "
		       "writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
		       z.name, k(zone_page_state(&z, NR_FREE_PAGES)), k(min_wmark_pages(&z)), k(low_wmark_pages(&z)),
		       k(high_wmark_pages(&z)), k(zone_page_state(&z, NR_ACTIVE_ANON)),
		       k(zone_page_state(&z, NR_INACTIVE_ANON)), k(zone_page_state(&z, NR_ACTIVE_FILE)),
		       k(zone_page_state(&z, NR_INACTIVE_FILE)), k(zone_page_state(&z, NR_UNEVICTABLE)),
		       k(zone_page_state(&z, NR_ISOLATED_ANON)), k(zone_page_state(&z, NR_ISOLATED_FILE)), k(z.present),
		       k(z.managed), k(zone_page_state(&z, NR_MLOCK)), k(zone_page_state(&z, NR_FILE_DIRTY)),
		       k(zone_page_state(&z, NR_WRITEBACK)), k(zone_page_state(&z, NR_FILE_MAPPED)),
		       k(zone_page_state(&z, NR_SHMEM)), k(zone_page_state(&z, NR_SLAB_RECLAIMABLE)),
		       k(zone_page_state(&z, NR_SLAB_UNRECLAIMABLE)), zone_page_state(&z, NR_KERNEL_STACK) * 8UL,
		       k(zone_page_state(&z, NR_PAGETABLE)), k(zone_page_state(&z, NR_UNSTABLE_NFS)),
		       k(zone_page_state(&z, NR_BOUNCE)), k(pcp), static_cast<unsigned int>(k(pcp)),
		       k(zone_page_state(&z, NR_FREE_CMA_PAGES)), k(zone_page_state(&z, NR_WRITEBACK_TEMP)),
		       k(zone_page_state(&z, NR_PAGES_SCANNED)), zone_reclaimable(&z) ? "no" : "yes");
		printk("lowmem_reserve[]:");
		for (s32 r : z.lowmem_reserve)
			printk(KERN_CONT " %ld", static_cast<long>(r));
		printk(KERN_CONT "\n");
	}
	for (zone &z : contig_page_data.zones) {
		if (!zone_populated(&z) || free_area_node_filtered(filter, 0))
			continue;
		unsigned long nr[MAX_ORDER];
		unsigned char types[MAX_ORDER];
		unsigned long total = 0;
		unsigned long flags = arch_local_irq_save();
		for (unsigned int o = 0; o < MAX_ORDER; o++) {
			nr[o] = z.free_area[o].block_count;
			total += nr[o] << o;
			types[o] = 0;
			for (unsigned int t = 0; t < MOBILITY_TYPES; t++)
				if (!list_empty(&z.free_area[o].free_list[t]))
					types[o] |= 1 << t;
		}
		arch_local_irq_restore(flags);
		printk("%s: ", z.name);
		for (unsigned int o = 0; o < MAX_ORDER; o++) {
			printk(KERN_CONT "%lu*%lukB ", nr[o], k(1L << o));
			if (nr[o]) {
				char letters[MOBILITY_TYPES + 1];
				unsigned int n = 0;
				for (unsigned int t = 0; t < MOBILITY_TYPES; t++)
					if (types[o] & (1 << t))
						letters[n++] = "UEMR"[t];
				letters[n] = 0;
				printk(KERN_CONT "(%s) ", letters);
			}
		}
		printk(KERN_CONT "= %lukB\n", k(static_cast<long>(total)));
	}
	printk("%ld total pagecache pages\n", global_page_state(NR_FILE_PAGES));
}

void memory_info_print(unsigned int filter)
{
	printk("Mem-Info:\n");
	mm_print_free_area_report(filter);
	unsigned long ram = 0, reserved = 0;
	for (zone &z : contig_page_data.zones) {
		ram += z.present;
		reserved += z.present - z.managed;
	}
	printk("%lu pages RAM\n", ram);
	printk("%lu pages HighMem/MovableOnly\n", 0UL);
	printk("%lu pages reserved\n", reserved);
}

}  // namespace quarn
