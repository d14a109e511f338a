// The boot-memory bitmap allocator: one bit per frame of a node's low
// memory (1 = reserved). Every early allocation comes from here until the
// hand-over gives the free pages, and the bitmap itself, to the page
// allocator.
#include "bitops.h"
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "memblock.h"
#include "mmzone.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

unsigned long min_low_pfn;
unsigned long max_low_pfn;
unsigned long max_pfn;
bool bootmem_debug;

namespace {

// A single node, so 0 is the one valid value for the node arguments below.
bootmem_node bootmem_node_data[1];
// Sorted by first frame. mark_range() needs that order to carry a range from one node into the
// next, and alloc_core() to stop at the limit.
LIST_HEAD(bdata_list);
bool zones_managed_reset;

#define bdebug(fmt, ...)                                                                          \
	do {                                                                                      \
		if (bootmem_debug)                                                                \
			printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__);            \
	} while (0)

ptrdiff_t bdata_nid(const bootmem_node *bdata) { return bdata - bootmem_node_data; }

// Rounded up to whole 32-bit words, because the bitmap is read a word at a time: 33 frames need 5
// bytes and get 8.
unsigned long bootmap_bytes(unsigned long pages) { return round_up_to<unsigned long>((pages + 7) / 8, 4); }
unsigned long bootmap_pages(unsigned long pages) { return round_up_to(bootmap_bytes(pages), PAGE_SIZE) >> PAGE_SHIFT; }

// Inserts before the first node that starts higher. When there is none, pos has come back to the
// list head, and adding before the head appends at the end.
void link_bootmem(bootmem_node *bdata)
{
	list_link *pos;
	for (pos = bdata_list.next; pos != &bdata_list; pos = pos->next) {
		bootmem_node *ent = container_of(pos, &bootmem_node::list);
		if (bdata->node_min_pfn < ent->node_min_pfn)
			break;
	}
	list_add_tail(&bdata->list, pos);
}

void bitmap_free(bootmem_node *bdata, unsigned long sidx, unsigned long eidx)
{
	// Frames freed below the hint would otherwise be missed by the first search pass.
	if (bdata->hint_idx > sidx)
		bdata->hint_idx = sidx;
	for (unsigned long idx = sidx; idx < eidx; idx++)
		__clear_bit(static_cast<unsigned int>(idx), bdata->node_bootmem_map);
}

// Without BOOTMEM_EXCLUSIVE, reserving a frame twice is accepted. With it, the first taken frame
// ends the call with -EBUSY and the bits set so far are cleared again.
int bitmap_reserve(bootmem_node *bdata, unsigned long sidx, unsigned long eidx, int flags)
{
	bool exclusive = flags & BOOTMEM_EXCLUSIVE;
	for (unsigned long idx = sidx; idx < eidx; idx++) {
		if (__test_and_set_bit(static_cast<unsigned int>(idx), bdata->node_bootmem_map)) {
			if (exclusive) {
				// Stops short of idx, whose bit belongs to an earlier reservation: for frames 10
				// to 14 with 12 taken, 10 and 11 are freed and 12 stays reserved.
				bitmap_free(bdata, sidx, idx);
				return -EBUSY;
			}
			if (bootmem_debug)
				printk(KERN_INFO "bootmem::%s silent double reserve of PFN %lx\n", "__reserve",
				       idx + bdata->node_min_pfn);
		}
	}
	return 0;
}

// Takes absolute frame numbers, end exclusive, and turns them into bitmap indices. Both must lie
// within the node, as nothing here clips them.
int mark_node(bootmem_node *bdata, unsigned long start, unsigned long end, bool reserve, int flags)
{
	unsigned long sidx = start - bdata->node_min_pfn;
	unsigned long eidx = end - bdata->node_min_pfn;
	if (reserve)
		return bitmap_reserve(bdata, sidx, eidx, flags);
	bitmap_free(bdata, sidx, eidx);
	return 0;
}

// Marks a frame range across nodes; a failed exclusive reservation frees
// the part already marked in earlier nodes.
int mark_range(unsigned long start, unsigned long end, bool reserve, int flags)
{
	// The first frame not handled yet. A range goes on into the next node only if that node covers
	// the frame where the previous one ended.
	unsigned long pos = start;
	for (list_link *l = bdata_list.next; l != &bdata_list; l = l->next) {
		bootmem_node *bdata = container_of(l, &bootmem_node::list);
		if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn)
			continue;
		unsigned long max = end < bdata->node_low_pfn ? end : bdata->node_low_pfn;
		int err = mark_node(bdata, pos, max, reserve, flags);
		if (reserve && err) {
			// The node that failed has undone its own part already, so only the frames before pos
			// are left to free.
			mark_range(start, pos, false, 0);
			return err;
		}
		if (max == end)
			return 0;
		pos = bdata->node_low_pfn;
	}
	// A range no node covers: correct callers never pass one.
	return pos == end ? 0 : -EINVAL;
}

// Aligns the absolute frame number, not the index, since a node need not start on a multiple of
// step. With base 5, index 2 and step 4, frame 7 goes up to 8, which is index 3.
unsigned long align_idx(const bootmem_node *bdata, unsigned long idx, unsigned long step)
{
	unsigned long base = bdata->node_min_pfn;
	return round_up_to(base + idx, step) - base;
}

unsigned long align_off(const bootmem_node *bdata, unsigned long off, unsigned long align)
{
	unsigned long base = pfn_phys(bdata->node_min_pfn);
	return round_up_to(base + off, align) - base;
}

// First-fit search in one node for zeroed memory. The goal is a wish, ignored when it lies outside
// the node; the limit is binding. Small requests may share the partly used last page of the
// previous allocation. Returns null when no run fits.
void *alloc_bdata(bootmem_node *bdata, unsigned long size, unsigned long align, unsigned long goal,
		  unsigned long limit)
{
	bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", bdata_nid(bdata), size,
	       round_up_to(size, PAGE_SIZE) >> PAGE_SHIFT, align, goal, limit);
	// The map pointer is null once the node has been handed over, which ends allocation from it.
	if (!bdata->node_bootmem_map || !size)
		return nullptr;
	unsigned long min = bdata->node_min_pfn, max = bdata->node_low_pfn;
	// From here on goal and limit are frame numbers, rounded down, so a frame that the limit cuts
	// through is not used.
	goal >>= PAGE_SHIFT;
	limit >>= PAGE_SHIFT;
	if (limit && max > limit)
		max = limit;
	if (max <= min)
		return nullptr;
	// Alignment in frames, at least one. Alignment below a page matters only when the last page is
	// shared, and align_off() sees to it there.
	unsigned long step = align >> PAGE_SHIFT;
	if (step < 1)
		step = 1;
	unsigned long start;
	if (goal && min < goal && goal < max)
		start = round_up_to(goal, step);
	else
		start = round_up_to(min, step);
	unsigned long sidx = start - min, midx = max - min, fallback = 0;
	if (bdata->hint_idx > sidx) {
		// Most likely the allocations so far lie before the hint: start
		// there and keep the original start for a second pass.
		fallback = sidx + 1;
		sidx = align_idx(bdata, bdata->hint_idx, step);
	}
	for (;;) {
		bool found = false;
		for (;;) {
			// With no free bit left this yields midx, and aligning may also step beyond it; the
			// test below catches both, as well as a run that would cross the end.
			sidx = find_next_zero_bit(bdata->node_bootmem_map, midx, sidx);
			sidx = align_idx(bdata, sidx, step);
			unsigned long eidx = sidx + pfn_up(size);
			if (sidx >= midx || eidx > midx)
				break;
			// busy stays at eidx if the whole run is free, otherwise it is the first taken frame.
			unsigned long busy = eidx;
			for (unsigned long i = sidx; i < eidx; i++) {
				if (test_bit(static_cast<unsigned int>(i), bdata->node_bootmem_map)) {
					busy = i;
					break;
				}
			}
			if (busy != eidx) {
				unsigned long next = align_idx(bdata, busy, step);
				// Moves to the next aligned index past the taken frame. With step 4 and base 0,
				// frame 6 taken leads to 8, while 8 taken, being aligned itself, leads to 12.
				sidx = next == busy ? next + step : next;
				continue;
			}
			found = true;
			break;
		}
		if (found)
			break;
		if (!fallback)
			return nullptr;
		// fallback holds the original start plus one, so that index 0 differs from "no second
		// pass". Clearing it makes this pass the last.
		sidx = align_idx(bdata, fallback - 1, step);
		fallback = 0;
	}
	unsigned long start_off;
	// The previous allocation ended inside the page right before the run, so this one can begin in
	// the rest of that page. With 4 KiB pages, an end at 0x1300 and a run at frame 2, 0x100 bytes
	// aligned to 0x20 take 0x1300 to 0x1400, and no new frame is reserved.
	if ((bdata->last_end_off & (PAGE_SIZE - 1)) && pfn_down(bdata->last_end_off) + 1 == sidx)
		start_off = align_off(bdata, bdata->last_end_off, align ? align : 1);
	else
		start_off = pfn_phys(sidx);
	// The partly used page before the run is reserved already.
	bool merge = pfn_down(start_off) < sidx;
	unsigned long end_off = start_off + size;
	// A byte offset from the start of the node, not an address; the next call uses it to share the
	// page.
	bdata->last_end_off = end_off;
	bdata->hint_idx = pfn_up(end_off);
	// Adding merge skips the shared page, whose bit is set already and would make the exclusive
	// reservation fail. The remaining frames were just found free.
	bitmap_reserve(bdata, pfn_down(start_off) + merge, pfn_up(end_off), BOOTMEM_EXCLUSIVE);
	void *region = phys_to_virt(pfn_phys(bdata->node_min_pfn) + start_off);
	memset(region, 0, size);
	return region;
}

// Tries the nodes in ascending order. Once the slab allocator is up, late callers get zeroed
// kmalloc() memory instead, and goal and limit play no part.
void *alloc_core(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	if (slab_allocator_ready())
		return kmalloc(size, GFP_ZERO);
	for (list_link *l = bdata_list.next; l != &bdata_list; l = l->next) {
		bootmem_node *bdata = container_of(l, &bootmem_node::list);
		if (goal && bdata->node_low_pfn <= pfn_down(goal))
			continue;
		// Every later node starts at least as high, so the search can end here.
		if (limit && bdata->node_min_pfn >= pfn_down(limit))
			break;
		if (void *region = alloc_bdata(bdata, size, align, goal, limit))
			return region;
	}
	return nullptr;
}

// Drops the goal for a second try if the first fails, so the loop runs twice at most. The limit
// stays in force.
void *alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	for (;;) {
		if (void *ptr = alloc_core(size, align, goal, limit))
			return ptr;
		if (!goal)
			return nullptr;
		goal = 0;
	}
}

[[noreturn]] void alloc_failed(unsigned long size)
{
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

void *alloc_panic(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	void *ptr = alloc_nopanic(size, align, goal, limit);
	if (!ptr)
		alloc_failed(size);
	return ptr;
}

// Prefers the given node, then accepts any node, and repeats both without the goal before giving
// up.
void *alloc_node_nopanic(int node, unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	if (slab_allocator_ready())
		return kmalloc(size, GFP_ZERO);
	bootmem_node *bdata = &bootmem_node_data[node];
	for (;;) {
		if (void *ptr = alloc_bdata(bdata, size, align, goal, limit))
			return ptr;
		if (void *ptr = alloc_core(size, align, goal, limit))
			return ptr;
		if (!goal)
			return nullptr;
		goal = 0;
	}
}

// Gives the node's free frames to the page allocator: aligned runs of 32
// free frames as one order-5 block, the rest page by page; then the
// bitmap's own pages.
unsigned long release_node(bootmem_node *bdata)
{
	if (!bdata->node_bootmem_map)
		return 0;
	unsigned long start = bdata->node_min_pfn, end = bdata->node_low_pfn, count = 0;
	bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), start, end);
	while (start < end) {
		const unsigned long *map = bdata->node_bootmem_map;
		unsigned long idx = start - bdata->node_min_pfn;
		unsigned int shift = idx & (BITS_PER_LONG - 1);
		// Inverted, so a 1 now stands for a free frame.
		unsigned long vec = ~map[idx / BITS_PER_LONG];
		// Nonzero when the node does not start on a multiple of 32: the 32 frames from start then
		// straddle two bitmap words, and the upper bits come from the next word.
		if (shift) {
			vec >>= shift;
			if (end - start >= BITS_PER_LONG)
				vec |= ~map[idx / BITS_PER_LONG + 1] << (BITS_PER_LONG - shift);
		}
		// An order-5 block must begin at a multiple of 32 in absolute frame numbers, not just in
		// the bitmap.
		if (is_aligned_to(start, BITS_PER_LONG) && vec == ~0UL) {
			boot_page_release(page_of_pfn(start), 5);
			count += BITS_PER_LONG;
			start += BITS_PER_LONG;
		} else {
			unsigned long cur = start;
			// Goes only as far as the next multiple of 32, so the following round can try a whole
			// block. A node starting at frame 8 releases up to frame 31 singly and goes on at 32.
			start = round_up_to<unsigned long>(start + 1, BITS_PER_LONG);
			while (vec && cur != start) {
				if (vec & 1) {
					boot_page_release(page_of_pfn(cur), 0);
					count++;
				}
				vec >>= 1;
				cur++;
			}
		}
	}
	// Last, because the loop above reads the bitmap until its end. These frames must still be
	// marked reserved in it, or the loop would have given them away once already.
	page *pg = virt_to_page_inline(bdata->node_bootmem_map);
	unsigned long pages = bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
	count += pages;
	while (pages--)
		boot_page_release(pg++, 0);
	// Makes a second release return 0 and any further alloc_bdata() on this node return null.
	bdata->node_bootmem_map = nullptr;
	bdebug("nid=%td released=%lx\n", bdata_nid(bdata), count);
	return count;
}

int bootmem_debug_option(char *)
{
	bootmem_debug = true;
	return 0;
}
early_param("bootmem_debug", bootmem_debug_option);

}  // namespace

// Prepares a block as the page allocator expects it: no reserved flags, all counts 0 except the
// head's single reference, which __free_pages() then drops. It raises the zone's managed count,
// but totalram_pages is left to the caller.
void boot_page_release(page *pg, unsigned int order)
{
	unsigned long nr = 1UL << order;
	for (unsigned long i = 0; i < nr; i++) {
		page_flag_clear(&pg[i], PG_reserved);
		pg[i]._count = 0;
	}
	page_zone(pg)->managed += nr;
	pg->_count = 1;
	__free_pages(pg, order);
}

// For single pages given back after boot. The accounting goes through adjust_managed_page_count(),
// so free_reserved_area() adds nothing of its own.
void free_reserved_page(page *pg)
{
	page_flag_clear(pg, PG_reserved);
	pg->_count = 1;
	__free_pages(pg, 0);
	adjust_managed_page_count(pg, 1);
}

// Puts the bitmap at mapstart_pfn and starts with every frame reserved: the caller has to release
// the usable ranges and keep the bitmap's own pages reserved. The returned size in bytes tells how
// much that is.
unsigned long bootmem_node_init(int node, unsigned long mapstart_pfn, unsigned long start_pfn,
				unsigned long end_pfn)
{
	bootmem_node *bdata = &bootmem_node_data[node];
	contig_page_data.bdata = bdata;
	bdata->node_bootmem_map = static_cast<unsigned long *>(phys_to_virt(pfn_phys(mapstart_pfn)));
	bdata->node_min_pfn = start_pfn;
	bdata->node_low_pfn = end_pfn;
	bdata->last_end_off = 0;
	bdata->hint_idx = 0;
	// Needs node_min_pfn set, as the list is sorted by it.
	link_bootmem(bdata);
	unsigned long mapsize = bootmap_bytes(end_pfn - start_pfn);
	// Fills whole words, so the spare bits past the last frame read as reserved and release_node()
	// does not hand out frames that do not exist.
	memset(bdata->node_bootmem_map, 0xff, mapsize);
	if (bootmem_debug)
		printk(KERN_INFO "bootmem::%s nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", "init_bootmem_core",
		       bdata_nid(bdata), start_pfn, mapstart_pfn, end_pfn, mapsize);
	return mapsize;
}

unsigned long bootmem_init_single(unsigned long mapstart_pfn, unsigned long end_pfn)
{
	// The lowest frame recorded is that of the bitmap, although the node itself starts at frame 0.
	min_low_pfn = mapstart_pfn;
	max_low_pfn = end_pfn;
	return bootmem_node_init(0, mapstart_pfn, 0, end_pfn);
}

// Rounds inwards, while reserving rounds outwards, so a partly usable page stays reserved. With 4
// KiB pages, 0x2000 bytes at 0x1800 release frame 2 alone but reserve frames 1 to 3. The sum is
// taken in 64 bits so that a range ending at 4 GiB does not wrap to 0.
void bootmem_release_range(phys_addr_t addr, unsigned long size)
{
	mark_range(pfn_up(addr), pfn_down(static_cast<u64>(addr) + size), false, 0);
}

int bootmem_reserve_range(phys_addr_t addr, unsigned long size, int flags)
{
	return mark_range(pfn_down(addr), pfn_up(static_cast<u64>(addr) + size), true, flags);
}

// Works on the node's bitmap directly, without the walk over nodes, so the range must lie inside
// that node.
void bootmem_release_node_range(int node, phys_addr_t addr, unsigned long size)
{
	mark_node(&bootmem_node_data[node], pfn_up(addr), pfn_down(static_cast<u64>(addr) + size), false, 0);
}

int bootmem_reserve_node_range(int node, phys_addr_t addr, unsigned long size, int flags)
{
	return mark_node(&bootmem_node_data[node], pfn_down(addr), pfn_up(static_cast<u64>(addr) + size), true,
			 flags);
}

void *bootmem_alloc_try(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_nopanic(size, align, goal, 0);
}

void *bootmem_alloc_or_panic(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_panic(size, align, goal, 0);
}

void *bootmem_alloc_node_try(int node, unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_node_nopanic(node, size, align, goal, 0);
}

void *bootmem_alloc_node_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal)
{
	void *ptr = alloc_node_nopanic(node, size, align, goal, 0);
	if (!ptr)
		alloc_failed(size);
	return ptr;
}

void *bootmem_alloc_node_high(int node, unsigned long size, unsigned long align, unsigned long goal)
{
	return bootmem_alloc_node_or_panic(node, size, align, goal);
}

// The low variants pass the last byte below 4 GiB as the limit; the others pass 0, meaning none.
void *bootmem_alloc_low_try(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_nopanic(size, align, goal, 0xffffffff);
}

void *bootmem_alloc_low_or_panic(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_panic(size, align, goal, 0xffffffff);
}

void *bootmem_alloc_low_node(int node, unsigned long size, unsigned long align, unsigned long goal)
{
	void *ptr = alloc_node_nopanic(node, size, align, goal, 0xffffffff);
	if (!ptr)
		alloc_failed(size);
	return ptr;
}

// The hand-over to the page allocator, after which the bitmaps are gone. Returns the number of
// pages released, the bitmaps' own included.
unsigned long bootmem_release_all_free_pages()
{
	// Managed counts are rebuilt from zero by boot_page_release(). The flag keeps a later call
	// from wiping what has been counted.
	if (!zones_managed_reset) {
		zones_managed_reset = true;
		for (zone &z : contig_page_data.zones)
			z.managed = 0;
	}
	unsigned long total = 0;
	for (list_link *l = bdata_list.next; l != &bdata_list; l = l->next)
		total += release_node(container_of(l, &bootmem_node::list));
	totalram_pages += total;
	return total;
}

// For memory held back until after the hand-over: no bitmap is consulted, so the caller must know
// that the range is unused. Only whole pages inside it are freed.
void bootmem_release_late(phys_addr_t addr, unsigned long size)
{
	unsigned long end = pfn_down(static_cast<u64>(addr) + size);
	for (unsigned long pfn = pfn_up(addr); pfn < end; pfn++) {
		boot_page_release(page_of_pfn(pfn), 0);
		totalram_pages++;
	}
}

// Frees the whole pages between two direct-map addresses and returns their number. A partial page
// at either end is kept, since something else may share it.
unsigned long free_reserved_area(void *start, void *end, int fill, const char *name)
{
	uintptr_t pos = round_up_to<uintptr_t>(reinterpret_cast<uintptr_t>(start), PAGE_SIZE);
	uintptr_t stop = round_down_to<uintptr_t>(reinterpret_cast<uintptr_t>(end), PAGE_SIZE);
	void *first = reinterpret_cast<void *>(pos);
	unsigned long pages = 0;
	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		void *addr = reinterpret_cast<void *>(pos);
		// The cast turns a negative fill into a huge number, so -1 means "leave the contents"; 0
		// to 0xff overwrite each page before it is freed.
		if (static_cast<unsigned int>(fill) <= 0xff)
			memset(addr, fill, PAGE_SIZE);
		free_reserved_page(virt_to_page_inline(addr));
	}
	if (pages && name)
		pr_info("Freeing %s memory: %ldK (%p - %p)\n", name, static_cast<long>(pages << (PAGE_SHIFT - 10)),
			first, reinterpret_cast<void *>(stop));
	return pages;
}

// Reserved memory is printed as present pages minus totalram_pages, so the figure makes sense only
// after the hand-over has added the released pages.
void memory_report_print(const char *extra)
{
	unsigned long physpages = 0;
	for (const zone &z : contig_page_data.zones)
		physpages += z.present;
	kernel_image_sizes sizes = kernel_image_sizes_get();
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
		"%luK reserved, %luK cma-reserved%s%s)\n",
		static_cast<unsigned long>(global_page_state(NR_FREE_PAGES)) << (PAGE_SHIFT - 10),
		physpages << (PAGE_SHIFT - 10), sizes.code >> 10, sizes.rwdata >> 10, sizes.rodata >> 10,
		sizes.init >> 10, sizes.bss >> 10, (physpages - totalram_pages) << (PAGE_SHIFT - 10), 0UL,
		extra ? ", " : "", extra ? extra : "");
}

}  // namespace quarn
