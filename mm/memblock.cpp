// memblock: the registered RAM ("memory") and the taken ranges
// ("reserved") as two sorted arrays of physical ranges, with a top-down
// range allocator. Used only during single-threaded start-up.
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "memblock.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Each array starts with one zero-size placeholder entry. cnt counts it, so an empty array still
// has cnt 1, and code that needs to know whether the array is empty looks at the size of entry 0.
memblock_region_entry memory_init_regions[MEMBLOCK_STATIC_ENTRIES] = {{0, 0, 0, MEMBLOCK_NO_NODE}};
memblock_region_entry reserved_init_regions[MEMBLOCK_STATIC_ENTRIES] = {{0, 0, 0, MEMBLOCK_NO_NODE}};
// False until memblock_resize_allow() runs. Before that a full array stays full, and an operation
// that needs more entries returns -ENOMEM.
bool memblock_can_resize;
// Arrays that came from kmalloc, not from memblock itself.
bool memory_in_slab, reserved_in_slab;

// One past the last 32-bit physical address. It does not fit a 32-bit integer, so range ends are
// computed in u64.
constexpr u64 PHYS_END = 0x100000000ull;

inline u64 region_end(const memblock_region_entry &r) { return static_cast<u64>(r.base) + r.size; }

// Clips base + size to the 32-bit physical space.
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t size)
{
	// The sum is taken in 64 bits so that it cannot wrap. The end is capped at 0xffffffff: base
	// 0xfffff000 with size 0x1000 becomes size 0xfff. Every stored end therefore fits 32 bits.
	return static_cast<u64>(base) + size > 0xffffffffull ? 0xffffffff - base : size;
}

// Opens a slot at idx by moving the later entries up one place. The caller must have made sure
// that cnt is below max and that idx keeps the array sorted. References to entries from idx on
// name a different entry afterwards.
void region_insert(memblock_region_array *type, u32 idx, phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
	memblock_region_entry *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	rgn->nid = nid;
	type->cnt++;
	type->total_size += size;
}

// Closes the gap at idx. Taking out the last remaining entry puts the placeholder back, so cnt
// never drops to 0 here.
void region_remove(memblock_region_array *type, u32 idx)
{
	type->total_size -= type->regions[idx].size;
	memmove(&type->regions[idx], &type->regions[idx + 1], (type->cnt - (idx + 1)) * sizeof(type->regions[idx]));
	type->cnt--;
	if (type->cnt == 0) {
		type->cnt = 1;
		type->regions[0] = {0, 0, 0, MEMBLOCK_NO_NODE};
	}
}

// Joins neighbours that touch and agree in both node and flags; total_size does not change. After
// a join the index stays put, because the grown entry may also touch the one that moved up behind
// it.
void regions_merge(memblock_region_array *type)
{
	u32 i = 0;
	while (i + 1 < type->cnt) {
		memblock_region_entry *cur = &type->regions[i];
		memblock_region_entry *next = &type->regions[i + 1];
		if (region_end(*cur) != next->base || cur->nid != next->nid || cur->flags != next->flags) {
			i++;
			continue;
		}
		cur->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
	}
}

phys_addr_t find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, int nid);

// Doubles an array once growth has been allowed; -1 when it may not or
// cannot grow. new_base/new_size: the range being added, which the new
// reserved array must not overlap.
int array_double(memblock_region_array *type, phys_addr_t new_base, phys_addr_t new_size)
{
	// Growth is refused before anything has changed, so the caller can return -ENOMEM with the
	// array intact.
	if (!memblock_can_resize)
		return -1;
	u32 old_bytes = type->max * sizeof(memblock_region_entry);
	// Rounded to whole pages because the range may later be freed page-wise. The array info
	// functions repeat this rounding from max and arrive at the same size.
	u32 new_bytes = round_up_to<u32>(old_bytes * 2, PAGE_SIZE);
	bool *in_slab = type == &memblock.memory ? &memory_in_slab : &reserved_in_slab;
	memblock_region_entry *old = type->regions;
	memblock_region_entry *fresh = nullptr;
	phys_addr_t addr = 0;
	bool from_slab = slab_allocator_ready();
	if (from_slab) {
		fresh = static_cast<memblock_region_entry *>(kmalloc(new_bytes, GFP_STANDARD));
	} else {
		// The memory array needs no such care: a range still being added to it is not registered
		// yet, so the search cannot return it. A range being reserved is still free in the arrays
		// and could be picked.
		if (type != &memblock.reserved) {
			addr = find_in_range_node(new_bytes, PAGE_SIZE, 0, memblock.current_limit, MEMBLOCK_NO_NODE);
		} else {
			// Keep clear of the range that is being added.
			addr = find_in_range_node(new_bytes, PAGE_SIZE, new_base + new_size, memblock.current_limit,
						  MEMBLOCK_NO_NODE);
			// Nothing fits above the new range, so the space below it is tried.
			if (!addr && new_size)
				addr = find_in_range_node(new_bytes, PAGE_SIZE, 0, new_base, MEMBLOCK_NO_NODE);
		}
		if (addr)
			fresh = static_cast<memblock_region_entry *>(phys_to_virt(addr));
	}
	const char *name = type == &memblock.memory ? "memory" : type == &memblock.reserved ? "reserved" : "unknown";
	if (!fresh) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", name,
		       static_cast<long>(type->max), static_cast<long>(type->max * 2));
		return -1;
	}
	// The old entries are copied and the new half is zeroed before the switch. regions and max
	// must both be updated before the calls further down, since memblock_free and memblock_reserve
	// may work on this very array and need the added room.
	memcpy(fresh, old, old_bytes);
	memset(reinterpret_cast<char *>(fresh) + old_bytes, 0, old_bytes);
	type->regions = fresh;
	type->max *= 2;
	if (memblock_debug)
		pr_info("memblock: %s is doubled to %ld at [%#010llx-%#010llx]", name, static_cast<long>(type->max),
			static_cast<unsigned long long>(addr), static_cast<unsigned long long>(addr + new_bytes - 1));
	// The old origin is read before the flag is overwritten; it decides how the old array is
	// released.
	bool was_slab = *in_slab;
	*in_slab = from_slab;
	// The static arrays are never released; only an array from an earlier doubling is.
	if (old != memory_init_regions && old != reserved_init_regions) {
		if (was_slab)
			kfree(old);
		else
			memblock_free(virt_to_phys(old), round_up_to<u32>(old_bytes, PAGE_SIZE));
	}
	// The search only found the range. Until it is reserved, another search could return it.
	if (!from_slab)
		memblock_reserve(addr, new_bytes);
	return 0;
}

// Adds only the parts of the range that no entry covers yet, so existing entries keep their node
// and flags. It runs twice: the first pass counts the new entries, then the array is grown, and
// the second pass inserts them. With [0x1000, 0x2000) and [0x3000, 0x4000) present, adding [0,
// 0x5000) counts three gaps, makes five entries, and merges them into one if node and flags agree.
int add_range(memblock_region_array *type, phys_addr_t base, phys_addr_t size, int nid, u32 flags)
{
	size = cap_size(base, size);
	if (!size)
		return 0;
	// The placeholder is overwritten in place, so cnt stays 1.
	if (type->regions[0].size == 0) {
		type->regions[0] = {base, size, flags, nid};
		type->total_size = size;
		return 0;
	}
	const phys_addr_t obase = base;
	const u64 end = static_cast<u64>(base) + size;
	bool insert = false;
	for (;;) {
		// cur is the lowest address not yet dealt with. It starts over in each pass, because
		// growing the array may have inserted an entry for the array itself.
		u64 cur = obase;
		u32 nr_new = 0;
		u32 i;
		for (i = 0; i < type->cnt; i++) {
			memblock_region_entry *rgn = &type->regions[i];
			u64 rbase = rgn->base, rend = region_end(*rgn);
			// The entries are sorted, so all later ones lie beyond the range too.
			if (rbase >= end)
				break;
			if (rend <= cur)
				continue;
			// The gap before this entry is new. The insertion moves the entry up one place, and
			// i++ follows it so that it is not visited twice. rbase and rend were copied
			// beforehand because rgn now points at the inserted entry.
			if (rbase > cur) {
				nr_new++;
				if (insert)
					region_insert(type, i++, static_cast<phys_addr_t>(cur),
						      static_cast<phys_addr_t>(rbase - cur), nid, flags);
			}
			cur = rend < end ? rend : end;
		}
		// What is left after the last overlapping entry; i is where it belongs in the order.
		if (cur < end) {
			nr_new++;
			if (insert)
				region_insert(type, i, static_cast<phys_addr_t>(cur), static_cast<phys_addr_t>(end - cur),
					      nid, flags);
		}
		if (insert) {
			regions_merge(type);
			return 0;
		}
		// Checked again after each doubling, since reserving the new array can itself add an
		// entry.
		while (type->cnt + nr_new > type->max)
			if (array_double(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
	}
}

// Splits the entries at the edges of [base, base + size) so that whole
// entries [*start, *end) cover it exactly.
int isolate_range(memblock_region_array *type, phys_addr_t base, phys_addr_t size, u32 *start_rgn, u32 *end_rgn)
{
	*start_rgn = *end_rgn = 0;
	size = cap_size(base, size);
	if (!size)
		return 0;
	const u64 end = static_cast<u64>(base) + size;
	// Two cuts, one at each edge, add at most two entries. The room is demanded up front, so a
	// full array fails with -ENOMEM even when no cut would be needed, and no failure can leave a
	// half-split range.
	while (type->cnt + 2 > type->max)
		if (array_double(type, base, size) < 0)
			return -ENOMEM;
	// Splitting [0x1000, 0x9000) for base 0x3000 and size 0x2000 gives [0x1000, 0x3000), [0x3000,
	// 0x5000) and [0x5000, 0x9000), with *start_rgn = 1 and *end_rgn = 2. The placeholder ends at
	// 0 and is skipped.
	for (u32 i = 0; i < type->cnt; i++) {
		memblock_region_entry *rgn = &type->regions[i];
		u64 rbase = rgn->base, rend = region_end(*rgn);
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase < base) {
			// Straddles the start: the lower part becomes its own entry.
			rgn->base = base;
			rgn->size -= static_cast<phys_addr_t>(base - rbase);
			// region_insert adds the size of the lower part again, so total_size comes out
			// unchanged. The upper part now sits at i + 1 and is visited next.
			type->total_size -= static_cast<phys_addr_t>(base - rbase);
			region_insert(type, i, static_cast<phys_addr_t>(rbase), static_cast<phys_addr_t>(base - rbase),
				      rgn->nid, rgn->flags);
		} else if (rend > end) {
			// Straddles the end: the part inside is looked at again.
			rgn->base = static_cast<phys_addr_t>(end);
			rgn->size -= static_cast<phys_addr_t>(end - rbase);
			type->total_size -= static_cast<phys_addr_t>(end - rbase);
			region_insert(type, i, static_cast<phys_addr_t>(rbase), static_cast<phys_addr_t>(end - rbase),
				      rgn->nid, rgn->flags);
			// At index 0 this wraps, and the loop's i++ brings it back to 0; unsigned arithmetic
			// makes that well defined.
			i--;
		} else {
			// A recorded end is at least 1, so 0 means that no entry has been found yet.
			if (!*end_rgn)
				*start_rgn = i;
			*end_rgn = i + 1;
		}
	}
	return 0;
}

// Cuts the range out of the array, splitting entries at its edges. Parts that were not present are
// ignored, and a range that meets no entry returns 0.
int remove_range(memblock_region_array *type, phys_addr_t base, phys_addr_t size)
{
	u32 start, end;
	int ret = isolate_range(type, base, size, &start, &end);
	if (ret)
		return ret;
	// Downwards, so that a removal does not shift the entries still to be removed.
	for (u32 i = end; i-- > start;)
		region_remove(type, i);
	return 0;
}

int set_flag_range(phys_addr_t base, phys_addr_t size, bool set)
{
	memblock_region_array *type = &memblock.memory;
	u32 start, end;
	int ret = isolate_range(type, base, size, &start, &end);
	if (ret)
		return ret;
	for (u32 i = start; i < end; i++) {
		if (set)
			type->regions[i].flags |= MEMBLOCK_HOTPLUG;
		else
			type->regions[i].flags &= ~MEMBLOCK_HOTPLUG;
	}
	// Undoes splits that are no longer needed. Marking the middle of one entry leaves three;
	// clearing the mark again joins them back into one.
	regions_merge(type);
	return 0;
}

// Walks the free ranges (memory minus reserved) from the highest down and
// returns the first that fn accepts.
template <typename Fn>
bool free_ranges_reverse(int nid, Fn fn)
{
	const memblock_region_array &mem = memblock.memory;
	const memblock_region_array &res = memblock.reserved;
	for (u32 a = mem.cnt; a-- > 0;) {
		const memblock_region_entry &m = mem.regions[a];
		if (!m.size || (nid != MEMBLOCK_NO_NODE && m.nid != nid))
			continue;
		u64 mbase = m.base, mend = region_end(m);
		// Gap k lies between reserved entries k - 1 and k; gap 0 starts at address 0 and gap cnt
		// runs to PHYS_END. With memory [0x1000, 0x9000) and [0x3000, 0x4000) reserved, fn sees
		// [0x4000, 0x9000) and then [0x1000, 0x3000).
		for (u32 k = res.cnt + 1; k-- > 0;) {
			u64 gap_start = k == 0 ? 0 : region_end(res.regions[k - 1]);
			u64 gap_end = k == res.cnt ? PHYS_END : res.regions[k].base;
			// Gaps come in falling order, so the remaining ones lie below this memory entry as
			// well.
			if (gap_end <= mbase)
				break;
			if (gap_start >= mend)
				continue;
			if (fn(gap_start > mbase ? gap_start : mbase, gap_end < mend ? gap_end : mend))
				return true;
		}
	}
	return false;
}

// Returns the highest fitting address, or 0 for none; 0 is unambiguous because the search starts
// at PAGE_SIZE or above. align must be a power of two. Nothing is reserved here, so the caller
// must reserve the result before the next search. An explicit end is used as given, even above
// current_limit.
phys_addr_t find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, int nid)
{
	u64 lo = start, hi = end;
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
		hi = memblock.current_limit;
	if (hi == MEMBLOCK_ALLOC_ANYWHERE)
		hi = PHYS_END;
	// The first page is never handed out.
	if (lo < PAGE_SIZE)
		lo = PAGE_SIZE;
	if (hi < lo)
		hi = lo;
	phys_addr_t found = 0;
	free_ranges_reverse(nid, [&](u64 s, u64 e) {
		u64 this_start = s < lo ? lo : s > hi ? hi : s;
		u64 this_end = e < lo ? lo : e > hi ? hi : e;
		// Keeps the subtraction below from wrapping.
		if (this_end < size)
			return false;
		// Rounds down from the top of the range: size 0x1800 aligned to 0x1000 in [0x4000, 0x9000)
		// gives 0x7800, then 0x7000. Rounding may fall below the start, hence the next check.
		u64 cand = (this_end - size) & ~static_cast<u64>(align - 1);
		if (cand < this_start)
			return false;
		found = static_cast<phys_addr_t>(cand);
		return true;
	});
	return found;
}

// Index of the entry that holds addr, or -1 (binary search).
int region_search(const memblock_region_array *type, phys_addr_t addr)
{
	// Relies on sorted entries that do not overlap. The zero-size placeholder contains no address,
	// so an empty array gives -1.
	u32 lo = 0, hi = type->cnt;
	while (lo < hi) {
		u32 mid = (lo + hi) / 2;
		const memblock_region_entry &r = type->regions[mid];
		if (addr < r.base)
			hi = mid;
		else if (addr >= region_end(r))
			lo = mid + 1;
		else
			return static_cast<int>(mid);
	}
	return -1;
}

// Returns zeroed memory by virtual address, or null. Once the slab allocator is ready it serves
// the request, and align, the address bounds and the node are not used. Before that the search
// loosens step by step: the wanted node, any node, then both again without the lower bound.
void *virt_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	if (slab_allocator_ready())
		return kmalloc(size, GFP_ZERO);
	if (!align)
		align = 16;
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	for (;;) {
		phys_addr_t alloc = find_in_range_node(size, align, min_addr, max_addr, nid);
		// A range counts as allocated only once it is reserved. If the reserved array cannot take
		// it, the attempt is treated like a failed search.
		if (alloc && !memblock_reserve(alloc, size)) {
			void *ptr = phys_to_virt(alloc);
			memset(ptr, 0, size);
			return ptr;
		}
		if (nid != MEMBLOCK_NO_NODE) {
			alloc = find_in_range_node(size, align, min_addr, max_addr, MEMBLOCK_NO_NODE);
			if (alloc && !memblock_reserve(alloc, size)) {
				void *ptr = phys_to_virt(alloc);
				memset(ptr, 0, size);
				return ptr;
			}
		}
		if (!min_addr)
			return nullptr;
		// The second round runs with min_addr 0 and ends in the return above if it fails too, so
		// the loop runs at most twice.
		min_addr = 0;
	}
}

// Any value containing "debug" turns on the tracing; a missing value is accepted and changes
// nothing.
int memblock_option(char *value)
{
	if (value && strstr(value, "debug"))
		memblock_debug = true;
	return 0;
}
early_param("memblock", memblock_option);

}  // namespace

// Both counts start at 1 for the placeholders, and no address limit applies until
// memblock_limit_set().
memblock_state memblock = {
	false,
	MEMBLOCK_ALLOC_ANYWHERE,
	{1, MEMBLOCK_STATIC_ENTRIES, 0, memory_init_regions, "memory"},
	{1, MEMBLOCK_STATIC_ENTRIES, 0, reserved_init_regions, "reserved"},
};
bool memblock_debug;

int memblock_add_memory_on_node(phys_addr_t base, phys_addr_t size, int nid)
{
	return add_range(&memblock.memory, base, size, nid, 0);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		pr_info("memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", static_cast<unsigned long long>(base),
			static_cast<unsigned long long>(base) + size - 1, 0UL, __builtin_return_address(0));
	return add_range(&memblock.memory, base, size, MEMBLOCK_NO_NODE, 0);
}

// Reservations are not counted: overlapping ones merge, and a single memblock_free() releases the
// range however often it was reserved. The range need not be registered memory.
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		pr_info("memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n",
			static_cast<unsigned long long>(base), static_cast<unsigned long long>(base) + size - 1, 0UL,
			__builtin_return_address(0));
	return add_range(&memblock.reserved, base, size, MEMBLOCK_NO_NODE, 0);
}

// Drops the reservation only; the RAM stays registered. Freeing the middle of an entry splits it,
// so this can fail with -ENOMEM when the array is full.
int memblock_free(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		pr_info("   memblock_free: [%#016llx-%#016llx] %pF\n", static_cast<unsigned long long>(base),
			static_cast<unsigned long long>(base) + size - 1, __builtin_return_address(0));
	return remove_range(&memblock.reserved, base, size);
}

// Leaves any reservation inside the range in place.
int memblock_memory_remove(phys_addr_t base, phys_addr_t size) { return remove_range(&memblock.memory, base, size); }
int memblock_hotplug_mark(phys_addr_t base, phys_addr_t size) { return set_flag_range(base, size, true); }
int memblock_hotplug_clear(phys_addr_t base, phys_addr_t size) { return set_flag_range(base, size, false); }

int memblock_node_set(phys_addr_t base, phys_addr_t size, memblock_region_array *array, int nid)
{
	u32 start, end;
	int ret = isolate_range(array, base, size, &start, &end);
	if (ret)
		return ret;
	// Only whole entries inside the range get the node; the merge then joins neighbours that now
	// agree.
	for (u32 i = start; i < end; i++)
		array->regions[i].nid = nid;
	regions_merge(array);
	return 0;
}

// One step of an iteration. *cursor is the index of the entry last returned: start with -1, and -1
// again means the end. Only whole pages are reported, so with 4 KiB pages [0x1800, 0x4800) yields
// frames 2 up to but excluding 4, and an entry without a whole page is skipped.
void memblock_pfn_range_next(int *cursor, int nid, unsigned long *start_pfn, unsigned long *end_pfn, int *out_nid)
{
	const memblock_region_array &mem = memblock.memory;
	for (u32 i = static_cast<u32>(*cursor + 1); i < mem.cnt; i++) {
		const memblock_region_entry &r = mem.regions[i];
		unsigned long s = pfn_up(r.base), e = pfn_down(region_end(r));
		if (s >= e || (nid != MEMBLOCK_NO_NODE && r.nid != nid))
			continue;
		*cursor = static_cast<int>(i);
		if (start_pfn)
			*start_pfn = s;
		if (end_pfn)
			*end_pfn = e;
		if (out_nid)
			*out_nid = r.nid;
		return;
	}
	*cursor = -1;
}

phys_addr_t memblock_find_free_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
	return find_in_range_node(size, align, start, end, MEMBLOCK_NO_NODE);
}

phys_addr_t memblock_find_free_range_on_node(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					     phys_addr_t align, int nid)
{
	return find_in_range_node(size, align, start, end, nid);
}

// Finds and reserves in one step, returning a physical address or 0. There is no fallback to
// another node, and the memory is not cleared.
phys_addr_t memblock_alloc_range_on_node(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr, int nid)
{
	if (!align)
		align = 16;
	phys_addr_t found = find_in_range_node(size, align, 0, max_addr, nid);
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

// For callers that cannot go on without the memory: failure panics instead of returning 0.
phys_addr_t memblock_alloc_below(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr)
{
	phys_addr_t addr = memblock_alloc_range_on_node(size, align, max_addr, MEMBLOCK_NO_NODE);
	if (!addr)
		panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", static_cast<unsigned long long>(size),
		      static_cast<unsigned long long>(max_addr));
	return addr;
}

// Returns null on failure, unlike memblock_virt_alloc_try_nid, which panics.
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
			static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
			static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
			__builtin_return_address(0));
	return virt_alloc_internal(size, align, min_addr, max_addr, nid);
}

void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				  int nid)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", __func__,
			static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
			static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr),
			__builtin_return_address(0));
	void *ptr = virt_alloc_internal(size, align, min_addr, max_addr, nid);
	if (!ptr)
		panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
		      static_cast<unsigned long long>(size), static_cast<unsigned long long>(align), nid,
		      static_cast<unsigned long long>(min_addr), static_cast<unsigned long long>(max_addr));
	return ptr;
}

// Gives the range back to this allocator, whereas __memblock_free_late releases its pages one at a
// time through boot_page_release and leaves the arrays alone.
void __memblock_free_early(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		pr_info("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
			static_cast<unsigned long long>(base) + size - 1, __builtin_return_address(0));
	remove_range(&memblock.reserved, base, size);
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		pr_info("%s: [%#016llx-%#016llx] %pF\n", __func__, static_cast<unsigned long long>(base),
			static_cast<unsigned long long>(base) + size - 1, __builtin_return_address(0));
	// Rounds inwards, so a page only partly inside the range is not released. The sum is 64-bit
	// because a range may reach the top of the address space.
	unsigned long end = pfn_down(static_cast<u64>(base) + size);
	for (unsigned long pfn = pfn_up(base); pfn < end; pfn++) {
		boot_page_release(page_of_pfn(pfn), 0);
		totalram_pages++;
	}
}

phys_addr_t memblock_total_size() { return memblock.memory.total_size; }

// Counts whole pages entry by entry, so partial pages at the edges of an entry are left out.
phys_addr_t memblock_size_below_pfn(unsigned long limit_pfn)
{
	unsigned long pages = 0;
	const memblock_region_array &mem = memblock.memory;
	for (u32 i = 0; i < mem.cnt; i++) {
		unsigned long s = pfn_up(mem.regions[i].base), e = pfn_down(region_end(mem.regions[i]));
		if (s > limit_pfn)
			s = limit_pfn;
		if (e > limit_pfn)
			e = limit_pfn;
		// Rounding inwards can put s above e for an entry smaller than a page; the test keeps the
		// unsigned difference from wrapping.
		if (e > s)
			pages += e - s;
	}
	return pfn_phys(pages);
}

// limit is an amount of RAM, not an address; 0 means no limit. The loop turns it into the address
// where that much RAM has been passed. With [0, 0x4000) and [0x10000, 0x20000), a limit of 0x6000
// uses up the first entry and ends at 0x12000.
void memblock_memory_limit_enforce(phys_addr_t limit)
{
	if (!limit)
		return;
	u64 max_addr = PHYS_END;
	const memblock_region_array &mem = memblock.memory;
	for (u32 i = 0; i < mem.cnt; i++) {
		const memblock_region_entry &r = mem.regions[i];
		if (limit <= r.size) {
			max_addr = static_cast<u64>(r.base) + limit;
			break;
		}
		limit -= r.size;
	}
	// There is less RAM than the limit, so nothing is cut.
	if (max_addr >= PHYS_END)
		return;
	// The size is simply large enough to reach the top; cap_size shortens it. Reservations above
	// the cut go as well.
	remove_range(&memblock.memory, static_cast<phys_addr_t>(max_addr), 0xffffffff);
	remove_range(&memblock.reserved, static_cast<phys_addr_t>(max_addr), 0xffffffff);
}

bool memblock_address_reserved(phys_addr_t addr) { return region_search(&memblock.reserved, addr) != -1; }
bool memblock_covers_address(phys_addr_t addr) { return region_search(&memblock.memory, addr) != -1; }

// The range must lie inside a single entry. One that crosses two touching entries kept apart by
// node or flags gives false.
bool memblock_covers_region(phys_addr_t base, phys_addr_t size)
{
	int idx = region_search(&memblock.memory, base);
	return idx != -1 && static_cast<u64>(base) + size <= region_end(memblock.memory.regions[idx]);
}

bool memblock_overlaps_reserved(phys_addr_t base, phys_addr_t size)
{
	u64 end = static_cast<u64>(base) + size;
	const memblock_region_array &res = memblock.reserved;
	// Ranges are half-open, so one that starts exactly where a reservation ends does not overlap
	// it.
	for (u32 i = 0; i < res.cnt; i++)
		if (res.regions[i].size && res.regions[i].base < end && region_end(res.regions[i]) > base)
			return true;
	return false;
}

// Returns the node of the entry holding pfn and that entry's frame range. On -1 the two outputs
// are left untouched.
int memblock_pfn_node_search(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	int idx = region_search(&memblock.memory, pfn_phys(pfn));
	if (idx == -1)
		return -1;
	const memblock_region_entry &r = memblock.memory.regions[idx];
	*start_pfn = pfn_down(r.base);
	*end_pfn = pfn_down(region_end(r));
	return r.nid;
}

// Shrinks each entry inwards to multiples of align, which must be a power of two, and drops
// entries with nothing left. With align 0x10000, [0x1800, 0x25000) becomes [0x10000, 0x20000).
void memblock_memory_trim(phys_addr_t align)
{
	memblock_region_array *mem = &memblock.memory;
	for (u32 i = 0; i < mem->cnt; i++) {
		memblock_region_entry *r = &mem->regions[i];
		if (!r->size)
			continue;
		u64 orig_start = r->base, orig_end = region_end(*r);
		u64 start = (orig_start + align - 1) & ~static_cast<u64>(align - 1);
		u64 end = orig_end & ~static_cast<u64>(align - 1);
		if (start == orig_start && end == orig_end)
			continue;
		if (start < end) {
			// Must come before r->size is overwritten, as it needs the old size.
			mem->total_size -= r->size - static_cast<phys_addr_t>(end - start);
			r->base = static_cast<phys_addr_t>(start);
			r->size = static_cast<phys_addr_t>(end - start);
		} else {
			// Removing an entry moves the next one into slot i, so the index steps back to visit
			// it. When the only entry goes, the placeholder takes its place and there is nothing
			// to revisit.
			bool last = mem->cnt == 1;
			region_remove(mem, i);
			if (!last)
				i--;
		}
	}
}

// The array is sorted, so the first entry has the lowest address and the last one the highest end.
// With no memory registered both functions return 0.
phys_addr_t memblock_dram_start() { return memblock.memory.regions[0].base; }
phys_addr_t memblock_dram_end()
{
	const memblock_region_array &mem = memblock.memory;
	return static_cast<phys_addr_t>(region_end(mem.regions[mem.cnt - 1]));
}
// Bounds the growth of the arrays, the virt_alloc functions, and searches whose end is
// MEMBLOCK_ALLOC_ACCESSIBLE.
void memblock_limit_set(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_limit_get() { return memblock.current_limit; }
void memblock_resize_allow() { memblock_can_resize = true; }

// Location and size in bytes of a reserved array that has been moved by growth. While the static
// one is in use it returns 0 and leaves *addr alone.
phys_addr_t memblock_reserved_array_info(phys_addr_t *addr)
{
	if (memblock.reserved.regions == reserved_init_regions)
		return 0;
	*addr = virt_to_phys(memblock.reserved.regions);
	return round_up_to<phys_addr_t>(sizeof(memblock_region_entry) * memblock.reserved.max, PAGE_SIZE);
}

phys_addr_t memblock_memory_array_info(phys_addr_t *addr)
{
	if (memblock.memory.regions == memory_init_regions)
		return 0;
	*addr = virt_to_phys(memblock.memory.regions);
	return round_up_to<phys_addr_t>(sizeof(memblock_region_entry) * memblock.memory.max, PAGE_SIZE);
}

void memblock_dump_all_regions()
{
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %#llx reserved size = %#llx\n",
		static_cast<unsigned long long>(memblock.memory.total_size),
		static_cast<unsigned long long>(memblock.reserved.total_size));
	const memblock_region_array *types[] = {&memblock.memory, &memblock.reserved};
	for (const memblock_region_array *type : types) {
		pr_info(" %s.cnt  = 0x%lx\n", type->name, static_cast<unsigned long>(type->cnt));
		for (u32 i = 0; i < type->cnt; i++) {
			const memblock_region_entry &r = type->regions[i];
			char nid_buf[32] = "";
			if (r.nid != MEMBLOCK_NO_NODE)
				snprintf(nid_buf, sizeof(nid_buf), " on node %d", r.nid);
			// The end is printed as the last byte, so [0x1000, 0x3000) shows an end of 0x2fff.
			pr_info(" %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", type->name, i,
				static_cast<unsigned long long>(r.base), static_cast<unsigned long long>(region_end(r)) - 1,
				static_cast<unsigned long long>(r.size), nid_buf, static_cast<unsigned long>(r.flags));
		}
	}
}

}  // namespace quarn
