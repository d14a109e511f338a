// Walking a scatter list page by page, so that data can be copied between
// it and a linear buffer without the caller knowing where the page and
// entry boundaries lie.
#pragma once

#include "scatterlist.h"

namespace quarn {

// offset counts from the start of the entry's first page: it starts at
// the entry's offset and runs up to offset + length.
struct scatterwalk_position {
	scatterlist_entry *sg;
	unsigned int offset;
};

inline void scatterwalk_start(scatterwalk_position *walk, scatterlist_entry *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
}

// Bytes from the position to the end of its page or of its entry.
inline unsigned int scatterwalk_pagelen(const scatterwalk_position *walk)
{
	unsigned int in_entry = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int in_page = PAGE_SIZE - (walk->offset & (PAGE_SIZE - 1));
	return in_entry < in_page ? in_entry : in_page;
}

inline page *scatterwalk_page(const scatterwalk_position *walk)
{
	return nth_page(sg_page(walk->sg), walk->offset >> PAGE_SHIFT);
}

inline void scatterwalk_advance(scatterwalk_position *walk, unsigned int bytes) { walk->offset += bytes; }

// The kernel address of the position; page faults stay disabled until
// scatterwalk_unmap.
void *scatterwalk_map(scatterwalk_position *walk);
void scatterwalk_unmap(void *vaddr);

// out: buffer -> list; otherwise list -> buffer.
void scatterwalk_copychunks(void *buf, scatterwalk_position *walk, size_t nbytes, int out);
// After a step: finishes the page when it is used up or when no more
// data follows (more = 0), moving to the next page or entry if more.
void scatterwalk_done(scatterwalk_position *walk, int out, int more);
void scatterwalk_map_and_copy(void *buf, scatterlist_entry *sg, unsigned int start, unsigned int nbytes,
			      int out);
// The number of entries whose lengths first add up to at least nbytes;
// -1 when nbytes is below the first entry's length or beyond the list.
int scatterwalk_bytes_sglen(scatterlist_entry *sg, int nbytes);

}  // namespace quarn
