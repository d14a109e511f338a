// The per-CPU allocator. Areas are carved out of chunks of one 32 KiB unit
// by an area map per chunk: an ascending array of offsets, bit 0 set on an
// area in use, ended by the unit size with bit 0 set. Chunks sit in slot
// lists by free size; every page of a chunk exists from its creation.
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "irqflags.h"
#include "list.h"
#include "memblock.h"
#include "mutex.h"
#include "percpu.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "task_state.h"

namespace quarn {


namespace {

constexpr int UNIT_PAGES = 8;
constexpr int UNIT_SIZE = UNIT_PAGES * PAGE_SIZE;
// Slot 0 holds chunks with no usable space, slot 14 wholly free ones, and partly free chunks fall
// in 1 to 12.
constexpr int NR_SLOTS = 15;
constexpr int DEFAULT_MAP_ENTRIES = 16;
constexpr int FIRST_CHUNK_MAP_ENTRIES = 128;
// The low margin is the spare room below which an atomic allocation marks the map as due for
// extension. The high one is the room a sleeping allocation secures in advance.
constexpr int ATOMIC_MARGIN_LOW = 32;
constexpr int ATOMIC_MARGIN_HIGH = 64;
// Fewer empty pages than the low mark start the balance work, which then refills to at least the
// high mark.
constexpr int EMPTY_POP_PAGES_LOW = 2;
constexpr int EMPTY_POP_PAGES_HIGH = 4;

struct percpu_chunk {
	list_link list;
	int free_size;
	// Upper bound on the largest free area, not an exact size. Too high a value costs a futile
	// scan, too low a one would hide space.
	int contig_hint;
	char *base_addr;
	// Areas in the map, not counting the end entry: map[map_used] is the unit size with bit 0 set,
	// so map_used + 1 entries are occupied.
	int map_used;
	int map_alloc;
	int *map;
	bool map_extend_pending;  // stands for the chunk's map-extension work
	page *data;
	// No area before this map index is free, so allocation scans start here.
	int first_free;
	// Keeps the balance work from destroying the chunk.
	bool immutable;
	int nr_populated;
	unsigned long populated[1];
};

list_link *slots;
percpu_chunk *first_chunk;
int first_chunk_map[FIRST_CHUNK_MAP_ENTRIES];
// Pages in all chunks that no area in use touches. Changed with interrupts disabled.
int nr_empty_pop_pages;
bool atomic_alloc_failed;
bool async_enabled;
int warn_limit = 10;
// Serializes sleeping allocations with the balance work. It is taken before interrupts are
// disabled, since taking it may sleep.
DEFINE_MUTEX(alloc_mutex);


// Slots group sizes by power of two: 100 has 7 significant bits and gives slot 4, as do 64 to 127.
// Small sizes are raised to slot 1. The size must not be 0, for which __builtin_clz is undefined.
int size_to_slot(int size)
{
	if (size == UNIT_SIZE)
		return NR_SLOTS - 1;
	int slot = (32 - __builtin_clz(static_cast<unsigned int>(size))) - 3;
	return slot < 1 ? 1 : slot;
}

int chunk_slot(const percpu_chunk *chunk)
{
	// Slot 0 is never searched, because size_to_slot returns at least 1.
	if (chunk->free_size < static_cast<int>(sizeof(int)) || chunk->contig_hint < static_cast<int>(sizeof(int)))
		return 0;
	return size_to_slot(chunk->free_size);
}

// The caller takes oslot before changing the chunk. A chunk that gained space goes to the head of
// its new list and is tried early, one that lost space goes to the tail.
void chunk_relocate(percpu_chunk *chunk, int oslot)
{
	int nslot = chunk_slot(chunk);
	if (oslot == nslot)
		return;
	if (oslot < nslot)
		list_move(&chunk->list, &slots[nslot]);
	else
		list_move_tail(&chunk->list, &slots[nslot]);
}

// Pages the area at map index i occupies alone.
int count_occupied_pages(const percpu_chunk *chunk, int i)
{
	// A page shared with a free neighbour counts if that neighbour covers the rest of it. For an
	// area from 100 to 5000, free neighbours reaching 0 and 8192 give 2 pages, while neighbours in
	// use give 0.
	int off = chunk->map[i] & ~1;
	int end = chunk->map[i + 1] & ~1;
	if ((off & (PAGE_SIZE - 1)) && i > 0) {
		int prev = chunk->map[i - 1];
		if (!(prev & 1) && prev <= round_down_to<int>(off, PAGE_SIZE))
			off = round_down_to<int>(off, PAGE_SIZE);
	}
	if ((end & (PAGE_SIZE - 1)) && i + 1 < chunk->map_used) {
		int next = chunk->map[i + 1];
		int nend = chunk->map[i + 2] & ~1;
		if (!(next & 1) && nend >= round_up_to<int>(end, PAGE_SIZE))
			end = round_up_to<int>(end, PAGE_SIZE);
	}
	int pages = (end >> PAGE_SHIFT) - static_cast<int>((off + PAGE_SIZE - 1) >> PAGE_SHIFT);
	return pages > 0 ? pages : 0;
}

void schedule_balance() { mm_schedule_percpu_balance(); }

// The new map size a chunk needs before an allocation, or 0.
int map_extend_need(percpu_chunk *chunk, bool atomic)
{
	// An allocation can add two entries, one for the head and one for the tail, and the end entry
	// needs a place too: hence the margin of 3. A sleeping caller with map_used 1 needs 65
	// entries, so 16 doubles to 128.
	int margin;
	if (atomic) {
		margin = 3;
		if (chunk->map_alloc < chunk->map_used + ATOMIC_MARGIN_LOW && async_enabled)
			chunk->map_extend_pending = true;
	} else {
		margin = ATOMIC_MARGIN_HIGH;
	}
	if (chunk->map_alloc >= chunk->map_used + margin)
		return 0;
	int new_alloc = DEFAULT_MAP_ENTRIES;
	while (new_alloc < chunk->map_used + margin)
		new_alloc *= 2;
	return new_alloc;
}

// map_free picks kfree or vfree by the same size limit, so it must be given the byte count used
// here.
void *map_alloc(size_t bytes)
{
	if (bytes <= PAGE_SIZE)
		return kmalloc(bytes, GFP_STANDARD | GFP_ZERO);
	return vzalloc(bytes);
}

void map_free(void *map, size_t bytes)
{
	if (!map || map == first_chunk_map)
		return;
	if (bytes <= PAGE_SIZE)
		kfree(map);
	else
		vfree(map);
}

// Allocates with interrupts enabled, so the caller must have restored them and must look at the
// chunk afresh afterwards.
int map_extend(percpu_chunk *chunk, int new_alloc)
{
	size_t new_bytes = static_cast<size_t>(new_alloc) * sizeof(int);
	int *fresh = static_cast<int *>(map_alloc(new_bytes));
	if (!fresh)
		return -ENOMEM;
	int *old = nullptr;
	size_t old_bytes = 0;
	unsigned long flags = arch_local_irq_save();
	// The map may have grown in the meantime. Then the new array is not installed, and it is freed
	// below.
	if (new_alloc > chunk->map_alloc) {
		old_bytes = static_cast<size_t>(chunk->map_alloc) * sizeof(int);
		memcpy(fresh, chunk->map, old_bytes);
		old = chunk->map;
		chunk->map = fresh;
		chunk->map_alloc = new_alloc;
		fresh = nullptr;
	}
	arch_local_irq_restore(flags);
	map_free(old, old_bytes);
	map_free(fresh, new_bytes);
	return 0;
}

// Returns the offset or -1. The caller has interrupts disabled and has made sure of room for two
// more entries. On a fresh map {0, 32769}, 100 bytes give {1, 100, 32769}: offset 0 in use, the
// rest free from 100.
int area_alloc_in_chunk(percpu_chunk *chunk, int size, int align, int *occ_pages)
{
	int oslot = chunk_slot(chunk);
	int max_contig = 0;
	bool seen_free = false;
	for (int i = chunk->first_free; i < chunk->map_used; i++) {
		int *p = chunk->map + i;
		int off = *p;
		if (off & 1)
			continue;
		int this_size = (p[1] & ~1) - off;
		// Padding up to the alignment: a free area at 100 with alignment 64 has a head of 28. At
		// index 0 the offset is 0 and the head too, so p[-1] is not read there.
		int head = round_up_to(off, align) - off;
		if (this_size < head + size) {
			if (!seen_free) {
				chunk->first_free = i;
				seen_free = true;
			}
			if (this_size > max_contig)
				max_contig = this_size;
			continue;
		}
		// A tiny head, or one after a free area, goes to the area before.
		if (head && (head < static_cast<int>(sizeof(int)) || !(p[-1] & 1))) {
			*p = off += head;
			// An area in use swallows the head, which is then no longer free. A free area just
			// grows, so only its length matters.
			if (p[-1] & 1)
				chunk->free_size -= head;
			else if (*p - p[-1] > max_contig)
				max_contig = *p - p[-1];
			this_size -= head;
			head = 0;
		}
		int tail = this_size - head - size;
		// A remainder too small to be an area of its own is handed out too. Size grows with it, so
		// free_size matches what area_free_in_chunk will add back.
		if (tail < static_cast<int>(sizeof(int))) {
			tail = 0;
			size = this_size - head;
		}
		if (head || tail) {
			int nr_extra = !!head + !!tail;
			// Moves the entries after this one, the end entry included, to open one or two places.
			memmove(p + nr_extra + 1, p + 1, sizeof(int) * static_cast<size_t>(chunk->map_used - i));
			chunk->map_used += nr_extra;
			// The old entry stays as the free head. p and i step on to the new area, which is
			// marked in use below.
			if (head) {
				if (!seen_free) {
					chunk->first_free = i;
					seen_free = true;
				}
				*++p = off += head;
				++i;
				if (head > max_contig)
					max_contig = head;
			}
			if (tail) {
				p[1] = off + size;
				if (tail > max_contig)
					max_contig = tail;
			}
		}
		if (!seen_free)
			chunk->first_free = i + 1;
		// If the area is the last one, every free area has been seen and max_contig is exact.
		// Otherwise the rest was not scanned and the hint may only rise.
		if (i + 1 == chunk->map_used)
			chunk->contig_hint = max_contig;
		else if (max_contig > chunk->contig_hint)
			chunk->contig_hint = max_contig;
		chunk->free_size -= size;
		*p |= 1;
		*occ_pages = count_occupied_pages(chunk, i);
		chunk_relocate(chunk, oslot);
		return off;
	}
	// The whole map was scanned, so the hint can be lowered to the true maximum and later calls
	// can skip this chunk.
	chunk->contig_hint = max_contig;
	chunk_relocate(chunk, oslot);
	return -1;
}

// Freeme must be the start of an area in use. Offsets are even, so searching for the offset with
// bit 0 set finds it by bisection.
void area_free_in_chunk(percpu_chunk *chunk, int freeme, int *occ_pages)
{
	int oslot = chunk_slot(chunk);
	freeme |= 1;
	int i = 0, j = chunk->map_used, off = 0;
	while (i != j) {
		int k = (i + j) / 2;
		off = chunk->map[k];
		if (off < freeme) {
			i = k + 1;
		} else if (off > freeme) {
			j = k;
		} else {
			i = k;
			break;
		}
	}
	// The first chunk's empty static area shares offset 0: take the last
	// entry of an equal run, the area that really holds the offset.
	while (i + 1 < chunk->map_used && chunk->map[i + 1] == freeme)
		i++;
	if (i < chunk->first_free)
		chunk->first_free = i;
	int *p = chunk->map + i;
	*p = off = freeme & ~1;
	chunk->free_size += (p[1] & ~1) - off;
	*occ_pages = count_occupied_pages(chunk, i);
	// The pages were counted while the neighbours still had their own entries, just as at
	// allocation, so both counts agree. Merging comes after that.
	int to_free = 0;
	if (!(p[1] & 1))
		to_free++;
	if (i > 0 && !(p[-1] & 1)) {
		to_free++;
		i--;
		p--;
	}
	if (to_free) {
		chunk->map_used -= to_free;
		memmove(p + 1, p + 1 + to_free, static_cast<size_t>(chunk->map_used - i) * sizeof(int));
	}
	// After merging, the next entry is in use or the end, so its bit 0 is set, and the 1 takes
	// that bit off. {1, 100, 32769} with offset 0 freed becomes {0, 32769}, giving 32768.
	int merged = chunk->map[i + 1] - chunk->map[i] - 1;
	if (merged > chunk->contig_hint)
		chunk->contig_hint = merged;
	chunk_relocate(chunk, oslot);
}

// May sleep. The new chunk is on no slot list yet, so the caller has to add it. A failure at any
// step frees what was allocated before.
percpu_chunk *chunk_create()
{
	auto *chunk = static_cast<percpu_chunk *>(kmalloc(sizeof(percpu_chunk), GFP_STANDARD | GFP_ZERO));
	if (!chunk)
		return nullptr;
	chunk->map = static_cast<int *>(kmalloc(DEFAULT_MAP_ENTRIES * sizeof(int), GFP_STANDARD | GFP_ZERO));
	if (!chunk->map) {
		kfree(chunk);
		return nullptr;
	}
	chunk->map_alloc = DEFAULT_MAP_ENTRIES;
	chunk->map[0] = 0;
	chunk->map[1] = UNIT_SIZE | 1;
	chunk->map_used = 1;
	INIT_LIST_HEAD(&chunk->list);
	chunk->free_size = UNIT_SIZE;
	chunk->contig_hint = UNIT_SIZE;
	// Order 3 is 8 contiguous pages, matching UNIT_PAGES.
	page *pg = alloc_pages(GFP_STANDARD, 3);
	if (!pg) {
		kfree(chunk->map);
		kfree(chunk);
		return nullptr;
	}
	// Each page records its chunk, which is how chunk_of_address gets from a pointer back to the
	// chunk.
	for (int i = 0; i < UNIT_PAGES; i++)
		pg[i].index = static_cast<u32>(reinterpret_cast<uintptr_t>(chunk));
	chunk->data = pg;
	chunk->base_addr = static_cast<char *>(page_to_virt(pg));
	chunk->populated[0] = (1UL << UNIT_PAGES) - 1;
	chunk->nr_populated = UNIT_PAGES;
	unsigned long flags = arch_local_irq_save();
	nr_empty_pop_pages += UNIT_PAGES;
	arch_local_irq_restore(flags);
	return chunk;
}

// The chunk must be wholly free and off the slot lists, since all its pages are taken off the
// empty count.
void chunk_destroy(percpu_chunk *chunk)
{
	unsigned long flags = arch_local_irq_save();
	nr_empty_pop_pages -= UNIT_PAGES;
	arch_local_irq_restore(flags);
	__free_pages(chunk->data, 3);
	map_free(chunk->map, static_cast<size_t>(chunk->map_alloc) * sizeof(int));
	kfree(chunk);
}

percpu_chunk *chunk_of_address(const char *addr)
{
	// The first chunk lies in boot memory whose pages carry no chunk pointer, so it is recognized
	// by address range.
	if (addr >= first_chunk->base_addr && addr < first_chunk->base_addr + UNIT_SIZE)
		return first_chunk;
	return reinterpret_cast<percpu_chunk *>(static_cast<uintptr_t>(virt_to_page_inline(addr)->index));
}

// Returns zeroed memory or null. A sleeping caller holds alloc_mutex throughout, so the balance
// work cannot destroy a chunk while interrupts are enabled for extending a map.
void *area_alloc(size_t size_in, size_t align_in, bool atomic)
{
	const char *err = "atomic alloc failed, no space left";
	// Even offsets leave bit 0 of a map entry for the in-use mark.
	if (align_in < 2)
		align_in = 2;
	size_in = round_up_to<size_t>(size_in, 2);
	if (!size_in || size_in > UNIT_SIZE || align_in > PAGE_SIZE)
		return nullptr;
	int size = static_cast<int>(size_in), align = static_cast<int>(align_in);
	if (!atomic)
		mutex_lock(&alloc_mutex);
	unsigned long flags = arch_local_irq_save();
	percpu_chunk *chunk = nullptr;
	int off = -1, occ_pages = 0;
	for (;;) {
		bool restart = false;
		for (int slot = size_to_slot(size); slot < NR_SLOTS && !restart && off < 0; slot++) {
			for (list_link *l = slots[slot].next; l != &slots[slot]; l = l->next) {
				chunk = container_of(l, &percpu_chunk::list);
				if (size > chunk->contig_hint)
					continue;
				int new_alloc = map_extend_need(chunk, atomic);
				if (new_alloc) {
					// An atomic caller cannot extend a map here and tries the next chunk.
					if (atomic)
						continue;
					arch_local_irq_restore(flags);
					if (map_extend(chunk, new_alloc) < 0) {
						err = "failed to extend area map";
						goto fail_unlocked;
					}
					flags = arch_local_irq_save();
					// The lists may have changed while interrupts were enabled, so the list
					// position is stale and the search starts over.
					restart = true;
					break;
				}
				off = area_alloc_in_chunk(chunk, size, align, &occ_pages);
				if (off >= 0)
					break;
			}
		}
		if (off >= 0)
			break;
		if (restart)
			continue;
		arch_local_irq_restore(flags);
		if (atomic)
			goto fail_unlocked;
		// A wholly free chunk would have met the request. If one is here now, it was freed after
		// the search, and searching again is enough.
		if (list_empty(&slots[NR_SLOTS - 1])) {
			percpu_chunk *fresh = chunk_create();
			if (!fresh) {
				err = "failed to allocate new chunk";
				goto fail_unlocked;
			}
			flags = arch_local_irq_save();
			list_add(&fresh->list, &slots[chunk_slot(fresh)]);
		} else {
			flags = arch_local_irq_save();
		}
	}
	nr_empty_pop_pages -= occ_pages;
	if (nr_empty_pop_pages < EMPTY_POP_PAGES_LOW)
		schedule_balance();
	arch_local_irq_restore(flags);
	if (!atomic)
		mutex_unlock(&alloc_mutex);
	// The area already belongs to this caller, so clearing it needs no disabled interrupts.
	memset(chunk->base_addr + off, 0, static_cast<size_t>(size));
	return chunk->base_addr + off;

fail_unlocked:
	if (!atomic) {
		mutex_unlock(&alloc_mutex);
		if (warn_limit) {
			pr_warn("PERCPU: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size_in, align_in, 0, err);
			mm_dump_stack();
			if (!--warn_limit)
				pr_info("PERCPU: limit reached, disable warning\n");
		}
	} else {
		// Atomic failures print no warning. They ask the balance work for a new chunk, so that a
		// later attempt can succeed.
		atomic_alloc_failed = true;
		schedule_balance();
	}
	return nullptr;
}

void layout_dump(const char *lvl)
{
	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, static_cast<size_t>(0), static_cast<size_t>(0),
	       static_cast<size_t>(UNIT_SIZE), static_cast<size_t>(UNIT_SIZE), static_cast<size_t>(1),
	       static_cast<size_t>(UNIT_SIZE));
	// One group of one unit, for CPU 0.
	printk(KERN_CONT "\n");
	printk("%spcpu-alloc: ", lvl);
	printk(KERN_CONT "[%0*d] ", 1, 0);
	printk(KERN_CONT "%0*d ", 1, 0);
	printk(KERN_CONT "\n");
}

}  // namespace

// First destroys surplus free chunks, then adds chunks until enough empty pages exist. It sleeps,
// so it needs process context.
void percpu_balance_work()
{
	mutex_lock(&alloc_mutex);
	list_link to_free;
	INIT_LIST_HEAD(&to_free);
	unsigned long flags = arch_local_irq_save();
	list_link *free_head = &slots[NR_SLOTS - 1];
	bool kept = false;
	for (list_link *l = free_head->next, *next; l != free_head; l = next) {
		next = l->next;
		percpu_chunk *chunk = container_of(l, &percpu_chunk::list);
		// One wholly free chunk is kept in reserve, which spares creating it again for the next
		// large request.
		if (!kept || chunk->immutable) {
			kept = true;
			continue;
		}
		// Off the slot lists no allocation can find the chunk, so it can be destroyed later with
		// interrupts enabled.
		list_move(&chunk->list, &to_free);
	}
	arch_local_irq_restore(flags);
	for (list_link *l = to_free.next, *next; l != &to_free; l = next) {
		// Read before chunk_destroy frees the memory that holds the link.
		next = l->next;
		chunk_destroy(container_of(l, &percpu_chunk::list));
	}
	for (;;) {
		int nr_to_pop;
		flags = arch_local_irq_save();
		// A failed atomic allocation forces one new chunk whatever the count. Otherwise, with 1
		// empty page, 3 are wanted, one chunk brings the count to 9, and the next pass wants none.
		if (atomic_alloc_failed) {
			nr_to_pop = EMPTY_POP_PAGES_HIGH;
			atomic_alloc_failed = false;
		} else {
			nr_to_pop = EMPTY_POP_PAGES_HIGH - nr_empty_pop_pages;
			nr_to_pop = nr_to_pop < 0 ? 0 : nr_to_pop;
		}
		arch_local_irq_restore(flags);
		// Chunks are populated from birth: only new chunks add pages.
		if (!nr_to_pop)
			break;
		percpu_chunk *chunk = chunk_create();
		if (!chunk)
			break;
		flags = arch_local_irq_save();
		list_add(&chunk->list, &slots[chunk_slot(chunk)]);
		arch_local_irq_restore(flags);
	}
	mutex_unlock(&alloc_mutex);
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	// A request that lacks even one of the three bits is treated as atomic and will not sleep.
	bool atomic = (gfp & (GFP_MAY_SLEEP | GFP_MAY_IO | GFP_MAY_FS)) != (GFP_MAY_SLEEP | GFP_MAY_IO | GFP_MAY_FS);
	return area_alloc(size, align, atomic);
}

void *__alloc_percpu(size_t size, size_t align) { return __alloc_percpu_gfp(size, align, GFP_STANDARD); }

// Takes no mutex and does not sleep. Null is ignored.
void free_percpu(void *ptr)
{
	if (!ptr)
		return;
	char *addr = static_cast<char *>(ptr);
	unsigned long flags = arch_local_irq_save();
	percpu_chunk *chunk = chunk_of_address(addr);
	int occ_pages;
	area_free_in_chunk(chunk, static_cast<int>(addr - chunk->base_addr), &occ_pages);
	nr_empty_pop_pages += occ_pages;
	// A second wholly free chunk is surplus, and the balance work is left to destroy it.
	if (chunk->free_size == UNIT_SIZE) {
		for (list_link *l = slots[NR_SLOTS - 1].next; l != &slots[NR_SLOTS - 1]; l = l->next)
			if (container_of(l, &percpu_chunk::list) != chunk) {
				schedule_balance();
				break;
			}
	}
	arch_local_irq_restore(flags);
}

void percpu_areas_boot_setup()
{
	void *base = bootmem_alloc_node_try(0, UNIT_SIZE, PAGE_SIZE, 0x1000000);
	if (!base)
		panic("Failed to allocate memory for percpu areas.");
	// One group of one unit for CPU 0, 32 KiB of dynamic space: the checks
	// of a general layout have nothing to refuse.
	slots = static_cast<list_link *>(bootmem_alloc_or_panic(NR_SLOTS * sizeof(list_link), 16, 0));
	for (int i = 0; i < NR_SLOTS; i++)
		INIT_LIST_HEAD(&slots[i]);
	layout_dump(KERN_DEBUG);
	auto *chunk = static_cast<percpu_chunk *>(bootmem_alloc_or_panic(sizeof(percpu_chunk), 16, 0));
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = static_cast<char *>(base);
	chunk->map = first_chunk_map;
	chunk->map_alloc = FIRST_CHUNK_MAP_ENTRIES;
	chunk->immutable = true;
	chunk->populated[0] = (1UL << UNIT_PAGES) - 1;
	chunk->nr_populated = UNIT_PAGES;
	chunk->free_size = UNIT_SIZE;
	chunk->contig_hint = UNIT_SIZE;
	// An empty static area in use, then the free dynamic area.
	chunk->map[0] = 0 | 1;
	// Both entries stand for offset 0. After a first allocation of 100 bytes the map is {1, 1,
	// 100, 32769}, and freeing offset 0 must pick index 1.
	chunk->map[1] = 0;
	chunk->map[2] = UNIT_SIZE | 1;
	chunk->map_used = 2;
	first_chunk = chunk;
	nr_empty_pop_pages = UNIT_PAGES;
	list_add(&chunk->list, &slots[chunk_slot(chunk)]);
}

// Must run before the first map is extended, because it copies exactly the 128 boot entries. The
// heap copy has the same size, so map_alloc stays right and map_free later chooses kfree.
void percpu_maps_move_to_heap()
{
	size_t bytes = FIRST_CHUNK_MAP_ENTRIES * sizeof(int);
	int *map = static_cast<int *>(kmalloc(bytes, GFP_STANDARD | GFP_ZERO));
	if (!map)
		panic("Failed to move the percpu map to the heap");
	unsigned long flags = arch_local_irq_save();
	memcpy(map, first_chunk->map, bytes);
	first_chunk->map = map;
	arch_local_irq_restore(flags);
}

// Until this has run, map_extend_need does not mark maps for extension.
int percpu_async_enable()
{
	async_enabled = true;
	return 0;
}
subsys_initcall(percpu_async_enable);

}  // namespace quarn
