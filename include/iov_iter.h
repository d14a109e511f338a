// I/O vector iterators: where the data of one read or write lives (user
// buffers, kernel buffers or pages) and how much of it is left. Copies to
// and from user memory may fault part-way: every operation then stops,
// returns the bytes it really moved and advances the iterator by exactly
// that amount.
#pragma once

#include "gfp.h"
#include "net/csum.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct page;

// A user-memory segment, as readv/writev pass them (8 bytes).
struct iovec {
	user_ptr<void> iov_base;
	size_t iov_len;
};

// A kernel-memory segment.
struct kvec {
	void *iov_base;
	size_t iov_len;
};

// A page segment.
struct bvec_entry {
	page *vec_page;
	unsigned int vec_len;
	unsigned int vec_offset;
};

static_assert(sizeof(iovec) == 8 && sizeof(kvec) == 8 && sizeof(bvec_entry) == 12);

// Bit 0 of the kind word: the direction. READ: the operation reads into
// the segments (the kernel writes them); WRITE: it writes from them.
constexpr int READ = 0;
constexpr int WRITE = 1;
// The kind: kernel segments, page segments, else user segments.
constexpr int ITER_KVEC = 2;
constexpr int ITER_BVEC = 4;

struct io_vector_iterator {
	int type;	    // kind and direction
	size_t iov_offset;  // bytes already consumed in the current segment
	size_t count;	    // bytes left in the whole iterator
	union {
		const iovec *iov;
		const kvec *kvec;
		const bvec_entry *bvec;
	};
	unsigned long nr_segs;	// segments left, the current one included
};

// The largest single transfer.
constexpr size_t MAX_RW_COUNT = 0x7ffff000;
// The most segments a readv/writev may pass.
constexpr unsigned long UIO_MAXIOV = 1024;
// Segments a caller usually keeps on its stack.
constexpr unsigned long UIO_FASTIOV = 8;

// Over user segments; while the address limit is the kernel's they are
// kernel segments.
void iov_iter_init(io_vector_iterator *i, int direction, const iovec *iov, unsigned long nr_segs, size_t count);
void iov_iter_kvec(io_vector_iterator *i, int type, const kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(io_vector_iterator *i, int type, const bvec_entry *bvec, unsigned long nr_segs, size_t count);

inline size_t iov_iter_count(const io_vector_iterator *i) { return i->count; }
// Shortens the iterator to at most count bytes.
inline void iov_iter_truncate(io_vector_iterator *i, u64 count)
{
	if (i->count > count)
		i->count = static_cast<size_t>(count);
}
inline bool iter_is_iovec(const io_vector_iterator *i) { return !(i->type & (ITER_KVEC | ITER_BVEC)); }
inline int iov_iter_rw(const io_vector_iterator *i) { return i->type & WRITE; }

void iov_iter_advance(io_vector_iterator *i, size_t bytes);

// The common read or write: the piece lies within the current user
// segment, so one user copy moves it without the walk.
inline bool within_user_segment(const io_vector_iterator *i, size_t bytes)
{
	return !(i->type & (ITER_BVEC | ITER_KVEC)) && i->iov->iov_len - i->iov_offset >= bytes;
}

// Moves past the bytes of such a piece that were copied (all but
// short_by); the bytes moved.
inline size_t advance_within_segment(io_vector_iterator *i, size_t bytes, size_t short_by)
{
	size_t moved = bytes - short_by;
	i->iov_offset += moved;
	i->count -= moved;
	if (i->iov_offset == i->iov->iov_len) {
		i->iov++;
		i->nr_segs--;
		i->iov_offset = 0;
	}
	return moved;
}

// Each returns the bytes moved.
size_t copy_to_iter(const void *addr, size_t bytes, io_vector_iterator *i);
size_t copy_from_iter(void *addr, size_t bytes, io_vector_iterator *i);
bool copy_from_iter_full_walk(void *addr, size_t bytes, io_vector_iterator *i);
// All bytes or none: true when all were copied; a short copy (a fault)
// leaves the iterator where it was. Inline for a piece within one user
// segment, the usual send.
inline bool copy_from_iter_full(void *addr, size_t bytes, io_vector_iterator *i)
{
	if (bytes > i->count)
		return false;
	if (!within_user_segment(i, bytes))
		return copy_from_iter_full_walk(addr, bytes, i);
	if (copy_from_user(addr, i->iov->iov_base + static_cast<ptrdiff_t>(i->iov_offset), bytes))
		return false;
	advance_within_segment(i, bytes, 0);
	return true;
}
size_t copy_from_iter_nocache(void *addr, size_t bytes, io_vector_iterator *i);
size_t copy_page_to_iter(page *pg, size_t offset, size_t bytes, io_vector_iterator *i);
size_t copy_page_from_iter(page *pg, size_t offset, size_t bytes, io_vector_iterator *i);
// With page faults disabled, and without advancing the iterator.
size_t iov_iter_copy_from_user_atomic(page *pg, io_vector_iterator *i, unsigned long offset, size_t bytes);
size_t iov_iter_zero(size_t bytes, io_vector_iterator *i);
// The copies that also accumulate the one's-complement checksum *csum.
size_t csum_and_copy_from_iter_walk(void *addr, size_t bytes, u32 *csum, io_vector_iterator *i);
// Inline for a piece within the current user segment, the usual send: one
// summing copy, without the walk (none moved on a fault).
inline size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, io_vector_iterator *i)
{
	if (!bytes || bytes > i->count || !within_user_segment(i, bytes))
		return csum_and_copy_from_iter_walk(addr, bytes, csum, i);
	int err = 0;
	u32 piece = csum_and_copy_from_user(i->iov->iov_base + static_cast<ptrdiff_t>(i->iov_offset), addr,
					    static_cast<int>(bytes), 0, &err);
	if (err)
		return 0;
	*csum = csum_add(*csum, piece);
	return advance_within_segment(i, bytes, 0);
}
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, io_vector_iterator *i);

// Pins the pages of the first non-empty segment portion, at most maxsize
// bytes (and maxpages pages); the bytes covered from *start, or an error.
// The iterator does not advance.
ssize_t iov_iter_get_pages(io_vector_iterator *i, page **pages, size_t maxsize, unsigned int maxpages,
			   size_t *start);
// The same with an array allocated for the caller (freed with kvfree).
ssize_t iov_iter_get_pages_alloc(io_vector_iterator *i, page ***pages, size_t maxsize, size_t *start);

int iov_iter_npages(const io_vector_iterator *i, int maxpages);
unsigned long iov_iter_alignment(const io_vector_iterator *i);
size_t iov_iter_single_seg_count(const io_vector_iterator *i);
int iov_iter_fault_in_readable(io_vector_iterator *i, size_t bytes);
int iov_iter_fault_in_multipages_readable(io_vector_iterator *i, size_t bytes);

// A private copy of the iterator and of its remaining segments, which the
// caller frees; the new array, or null.
const void *dup_iter(io_vector_iterator *new_iter, io_vector_iterator *old, gfp_t flags);

// Copies and checks a user segment array (into *iov when nr_segs <=
// fast_segs, else into an allocated one), then iterates over it. *iov is
// set to the array the caller must free, or null.
int import_iovec(int type, user_ptr<const iovec> uvector, unsigned long nr_segs, unsigned long fast_segs,
		 iovec **iov, io_vector_iterator *i);
// One user buffer as a one-segment iterator; 0 or -EFAULT.
int iov_iter_import_single_buffer(int rw, user_ptr<void> buf, size_t len, iovec *iov, io_vector_iterator *i);

// Page copies through the page's kernel address.
void page_copy_to(page *pg, size_t offset, const void *from, size_t len);
void page_copy_from(void *to, page *pg, size_t offset, size_t len);
void page_zero(page *pg, size_t offset, size_t len);
// An array of n page pointers: the small allocator, else vmalloc.
page **page_array_alloc(unsigned int n);

// Copies and checks a user segment array (the file system's): the total
// length, or -EINVAL, -ENOMEM or -EFAULT; *result is the array used. With
// direction -1 the segments' addresses are not checked.
ssize_t iovec_copy_from_user_checked(int direction, user_ptr<const iovec> uvector, unsigned long nr_segs,
				     unsigned long fast_segs, iovec *fast_pointer, iovec **result);

}  // namespace quarn
