// Scatter tables, their page and mapping cursors, and copies between a
// flat buffer and a list. This build does not chain arrays, but the
// walkers follow chain links when they meet them.
#include "scatterlist.h"

#include "errno.h"
#include "irqflags.h"
#include "preempt.h"
#include "slab.h"

namespace quarn {

void sg_init_table(scatterlist_entry *entries, unsigned int n)
{
	__builtin_memset(entries, 0, sizeof(*entries) * n);
	sg_mark_end(&entries[n - 1]);
}

void sg_init_one(scatterlist_entry *entry, const void *buffer, unsigned int length)
{
	sg_init_table(entry, 1);
	sg_set_buf(entry, buffer, length);
}

scatterlist_entry *sg_next(scatterlist_entry *entry)
{
	if (sg_is_last(entry))
		return nullptr;
	entry++;
	if (sg_is_chain(entry))
		entry = sg_chain_ptr(entry);
	return entry;
}

int sg_nents(scatterlist_entry *first)
{
	int n = 0;
	for (; first; first = sg_next(first))
		n++;
	return n;
}

scatterlist_entry *sg_last(scatterlist_entry *first, unsigned int n) { return &first[n - 1]; }

// A whole page's worth of entries comes from the page allocator, fewer
// from the heap.
scatterlist_entry *sg_chunk_alloc(unsigned int n, gfp_t gfp)
{
	if (n == SG_MAX_SINGLE_ALLOC)
		return reinterpret_cast<scatterlist_entry *>(__get_free_page(gfp));
	return static_cast<scatterlist_entry *>(kmalloc_array(n, sizeof(scatterlist_entry), gfp));
}

void sg_chunk_free(scatterlist_entry *array, unsigned int n)
{
	if (n == SG_MAX_SINGLE_ALLOC)
		free_page(reinterpret_cast<unsigned long>(array));
	else
		kfree(array);
}

void __sg_free_table(scatter_table *table, unsigned int max, bool keep_first, sg_free_fn free)
{
	scatterlist_entry *sgl = table->sgl;
	if (!sgl)
		return;
	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents, sg_size;
		scatterlist_entry *next;
		// A chunk that would exceed max ends in a chain link, which
		// holds no data and is not counted.
		if (alloc_size > max) {
			next = sg_chain_ptr(&sgl[max - 1]);
			alloc_size = max;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}
		table->orig_nents -= sg_size;
		if (keep_first)
			keep_first = false;
		else
			free(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}

void sg_free_table(scatter_table *table) { __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_chunk_free); }

int __sg_alloc_table(scatter_table *table, unsigned int n, unsigned int max, scatterlist_entry *first_chunk,
		     gfp_t gfp, sg_alloc_fn alloc)
{
	*table = scatter_table{};
	if (n == 0 || n > max)
		return -EINVAL;
	scatterlist_entry *sg = first_chunk ? first_chunk : alloc(n, gfp);
	if (!sg)
		return -ENOMEM;
	sg_init_table(sg, n);
	table->nents = table->orig_nents = n;
	table->sgl = sg;
	return 0;
}

int sg_alloc_table(scatter_table *table, unsigned int n, gfp_t gfp)
{
	int ret = __sg_alloc_table(table, n, SG_MAX_SINGLE_ALLOC, nullptr, gfp, sg_chunk_alloc);
	if (ret)
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_chunk_free);
	return ret;
}

int sg_alloc_table_from_pages(scatter_table *table, page **pages, unsigned int n_pages, unsigned long offset,
			      unsigned long size, gfp_t gfp)
{
	unsigned int chunks = 1;
	for (unsigned int i = 1; i < n_pages; i++)
		if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
			chunks++;

	int ret = sg_alloc_table(table, chunks, gfp);
	if (ret)
		return ret;

	unsigned int cur = 0, i;
	scatterlist_entry *s;
	for_each_sg(table->sgl, s, table->orig_nents, i) {
		unsigned int j;
		for (j = cur + 1; j < n_pages; j++)
			if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
				break;
		unsigned long chunk_size = ((j - cur) << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur], static_cast<unsigned int>(size < chunk_size ? size : chunk_size),
			    static_cast<unsigned int>(offset));
		size -= chunk_size;
		offset = 0;
		cur = j;
	}
	return 0;
}

namespace {

unsigned int sg_page_count(const scatterlist_entry *sg)
{
	return static_cast<unsigned int>((sg->offset + sg->length + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

}  // namespace

bool sg_miter_next_page(scatter_map_cursor *cursor)
{
	if (!cursor->remaining) {
		if (!__sg_page_iter_next(&cursor->piter))
			return false;
		const scatterlist_entry *sg = cursor->piter.sg;
		unsigned int pgoffset = cursor->piter.sg_pgoffset;
		cursor->offset = pgoffset ? 0 : sg->offset;
		unsigned int left = sg->offset + sg->length - (pgoffset << PAGE_SHIFT) - cursor->offset;
		unsigned int in_page = static_cast<unsigned int>(PAGE_SIZE) - cursor->offset;
		cursor->remaining = left < in_page ? left : in_page;
	}
	return true;
}

void __sg_page_iter_start(scatter_page_cursor *cursor, scatterlist_entry *first, unsigned int n,
			  unsigned long pgoffset)
{
	cursor->advance = 0;
	cursor->nents_left = n;
	cursor->sg = first;
	cursor->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

bool __sg_page_iter_next(scatter_page_cursor *cursor)
{
	if (!cursor->nents_left || !cursor->sg)
		return false;
	cursor->sg_pgoffset += cursor->advance;
	cursor->advance = 1;
	while (cursor->sg_pgoffset >= sg_page_count(cursor->sg)) {
		cursor->sg_pgoffset -= sg_page_count(cursor->sg);
		cursor->sg = sg_next(cursor->sg);
		if (!--cursor->nents_left || !cursor->sg)
			return false;
	}
	return true;
}

void sg_miter_start(scatter_map_cursor *cursor, scatterlist_entry *first, unsigned int n, unsigned int flags)
{
	*cursor = scatter_map_cursor{};
	__sg_page_iter_start(&cursor->piter, first, n, 0);
	cursor->flags = flags;
}

bool sg_miter_skip(scatter_map_cursor *cursor, size_t bytes)
{
	sg_miter_stop(cursor);
	while (bytes) {
		if (!sg_miter_next_page(cursor))
			return false;
		unsigned int consumed = bytes < cursor->remaining ? static_cast<unsigned int>(bytes) : cursor->remaining;
		cursor->offset += consumed;
		cursor->remaining -= consumed;
		bytes -= consumed;
	}
	return true;
}

bool sg_miter_next(scatter_map_cursor *cursor)
{
	sg_miter_stop(cursor);
	if (!sg_miter_next_page(cursor))
		return false;
	cursor->pg = sg_page_iter_page(&cursor->piter);
	cursor->consumed = cursor->length = cursor->remaining;
	// Without high memory a mapping is the direct-map address; an
	// atomic one must not fault until it is stopped.
	if (cursor->flags & SG_MITER_ATOMIC)
		pagefault_disable();
	cursor->addr = static_cast<char *>(page_address(cursor->pg)) + cursor->offset;
	return true;
}

void sg_miter_stop(scatter_map_cursor *cursor)
{
	if (cursor->addr) {
		cursor->offset += static_cast<unsigned int>(cursor->consumed);
		cursor->remaining -= static_cast<unsigned int>(cursor->consumed);
		if (cursor->flags & SG_MITER_ATOMIC)
			pagefault_enable();
		cursor->pg = nullptr;
		cursor->addr = nullptr;
		cursor->length = 0;
		cursor->consumed = 0;
	}
}

size_t sg_copy_between(scatterlist_entry *first, unsigned int n, void *buffer, size_t length, size_t skip,
		       bool out_of_list)
{
	scatter_map_cursor cursor;
	size_t copied = 0;
	unsigned long flags;

	sg_miter_start(&cursor, first, n, SG_MITER_ATOMIC | (out_of_list ? SG_MITER_FROM_SG : SG_MITER_TO_SG));
	if (!sg_miter_skip(&cursor, skip))
		return 0;

	local_irq_save(flags);
	while (copied < length && sg_miter_next(&cursor)) {
		size_t len = cursor.length < length - copied ? cursor.length : length - copied;
		if (out_of_list)
			__builtin_memcpy(static_cast<char *>(buffer) + copied, cursor.addr, len);
		else
			__builtin_memcpy(cursor.addr, static_cast<char *>(buffer) + copied, len);
		copied += len;
	}
	sg_miter_stop(&cursor);
	local_irq_restore(flags);
	return copied;
}

size_t sg_copy_from_buffer(scatterlist_entry *first, unsigned int n, const void *buffer, size_t length)
{
	return sg_copy_between(first, n, const_cast<void *>(buffer), length, 0, false);
}

size_t sg_copy_to_buffer(scatterlist_entry *first, unsigned int n, void *buffer, size_t length)
{
	return sg_copy_between(first, n, buffer, length, 0, true);
}

size_t sg_pcopy_from_buffer(scatterlist_entry *first, unsigned int n, const void *buffer, size_t length, size_t skip)
{
	return sg_copy_between(first, n, const_cast<void *>(buffer), length, skip, false);
}

size_t sg_pcopy_to_buffer(scatterlist_entry *first, unsigned int n, void *buffer, size_t length, size_t skip)
{
	return sg_copy_between(first, n, buffer, length, skip, true);
}

}  // namespace quarn
