// Scatter lists: a buffer that is contiguous for its user but lies in
// several physical pieces, described as (page, offset, length) entries.
#pragma once

#include "gfp.h"
#include "page.h"
#include "types.h"

namespace quarn {

// page_link: the page descriptor's address; bit 0 marks a chain link to
// another array of entries, bit 1 the last entry of the list.
struct scatterlist_entry {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	u32 dma_address;
};
static_assert(sizeof(scatterlist_entry) == 16);

struct scatter_table {
	scatterlist_entry *sgl;
	unsigned int nents;
	unsigned int orig_nents;
};

// The entries that fill one page: the largest array this build makes.
constexpr unsigned int SG_MAX_SINGLE_ALLOC = PAGE_SIZE / sizeof(scatterlist_entry);

constexpr unsigned long SG_CHAIN_BIT = 0x01;
constexpr unsigned long SG_END_BIT = 0x02;

inline bool sg_is_chain(const scatterlist_entry *sg) { return sg->page_link & SG_CHAIN_BIT; }
inline bool sg_is_last(const scatterlist_entry *sg) { return sg->page_link & SG_END_BIT; }
inline scatterlist_entry *sg_chain_ptr(const scatterlist_entry *sg)
{
	return reinterpret_cast<scatterlist_entry *>(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}
inline page *sg_page(const scatterlist_entry *sg)
{
	return reinterpret_cast<page *>(sg->page_link & ~(SG_CHAIN_BIT | SG_END_BIT));
}
inline void sg_assign_page(scatterlist_entry *sg, page *pg)
{
	sg->page_link = (sg->page_link & (SG_CHAIN_BIT | SG_END_BIT)) | reinterpret_cast<unsigned long>(pg);
}
inline void sg_set_page(scatterlist_entry *sg, page *pg, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, pg);
	sg->offset = offset;
	sg->length = len;
}
inline void sg_set_buf(scatterlist_entry *sg, const void *buf, unsigned int len)
{
	sg_set_page(sg, virt_to_page(buf), len, static_cast<unsigned int>(offset_in_page(buf)));
}
inline void sg_mark_end(scatterlist_entry *sg)
{
	sg->page_link |= SG_END_BIT;
	sg->page_link &= ~SG_CHAIN_BIT;
}
inline void sg_unmark_end(scatterlist_entry *sg) { sg->page_link &= ~SG_END_BIT; }
inline void *sg_virt(const scatterlist_entry *sg) { return static_cast<char *>(page_address(sg_page(sg))) + sg->offset; }

void sg_init_table(scatterlist_entry *entries, unsigned int n);
void sg_init_one(scatterlist_entry *entry, const void *buffer, unsigned int length);
scatterlist_entry *sg_next(scatterlist_entry *entry);
int sg_nents(scatterlist_entry *first);
scatterlist_entry *sg_last(scatterlist_entry *first, unsigned int n);

#define for_each_sg(sglist, sg, nr, i) \
	for ((i) = 0, (sg) = (sglist); (i) < (nr); (i)++, (sg) = ::quarn::sg_next(sg))

using sg_alloc_fn = scatterlist_entry *(*)(unsigned int n, gfp_t gfp);
using sg_free_fn = void (*)(scatterlist_entry *array, unsigned int n);

scatterlist_entry *sg_chunk_alloc(unsigned int n, gfp_t gfp);
void sg_chunk_free(scatterlist_entry *array, unsigned int n);
int __sg_alloc_table(scatter_table *table, unsigned int n, unsigned int max, scatterlist_entry *first_chunk,
		     gfp_t gfp, sg_alloc_fn alloc);
int sg_alloc_table(scatter_table *table, unsigned int n, gfp_t gfp);
void __sg_free_table(scatter_table *table, unsigned int max, bool keep_first, sg_free_fn free);
void sg_free_table(scatter_table *table);
int sg_alloc_table_from_pages(scatter_table *table, page **pages, unsigned int n_pages, unsigned long offset,
			      unsigned long size, gfp_t gfp);

struct scatter_page_cursor {
	scatterlist_entry *sg;
	unsigned int sg_pgoffset;  // page within the entry
	unsigned int nents_left;
	int advance;               // 0 before the first step, then 1
};

void __sg_page_iter_start(scatter_page_cursor *cursor, scatterlist_entry *first, unsigned int n,
			  unsigned long pgoffset);
bool __sg_page_iter_next(scatter_page_cursor *cursor);
inline page *sg_page_iter_page(const scatter_page_cursor *cursor)
{
	return nth_page(sg_page(cursor->sg), cursor->sg_pgoffset);
}

constexpr unsigned int SG_MITER_ATOMIC = 1;   // mapped with page faults disabled
constexpr unsigned int SG_MITER_TO_SG = 2;    // data is written to the list
constexpr unsigned int SG_MITER_FROM_SG = 4;  // data is read from the list

struct scatter_map_cursor {
	page *pg;
	void *addr;
	size_t length;
	size_t consumed;  // the user may lower it to take less of the piece
	scatter_page_cursor piter;
	unsigned int offset;
	unsigned int remaining;
	unsigned int flags;
};

void sg_miter_start(scatter_map_cursor *cursor, scatterlist_entry *first, unsigned int n, unsigned int flags);
bool sg_miter_skip(scatter_map_cursor *cursor, size_t bytes);
bool sg_miter_next(scatter_map_cursor *cursor);
void sg_miter_stop(scatter_map_cursor *cursor);

size_t sg_copy_from_buffer(scatterlist_entry *first, unsigned int n, const void *buffer, size_t length);
size_t sg_copy_to_buffer(scatterlist_entry *first, unsigned int n, void *buffer, size_t length);
size_t sg_pcopy_from_buffer(scatterlist_entry *first, unsigned int n, const void *buffer, size_t length, size_t skip);
size_t sg_pcopy_to_buffer(scatterlist_entry *first, unsigned int n, void *buffer, size_t length, size_t skip);

// Piece stepping and the copy loop behind the buffer copies.
bool sg_miter_next_page(scatter_map_cursor *cursor);
size_t sg_copy_between(scatterlist_entry *first, unsigned int n, void *buffer, size_t length, size_t skip,
		       bool out_of_list);

}  // namespace quarn
