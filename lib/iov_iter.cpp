// I/O vector iterators. Every operation that consumes data walks the
// segments from the current offset with one step per kind (user, kernel or
// page segments): a user step may fault and come up short, which ends the
// walk; kernel and page steps always move everything.
#include "iov_iter.h"

#include "checksum.h"
#include "err.h"
#include "errno.h"
#include "irqflags.h"
#include "mm.h"
#include "page.h"
#include "preempt.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

size_t min_size(size_t a, size_t b) { return a < b ? a : b; }

// The walk over user or kernel segments (both are base and length): step
// returns the bytes it could not move (0 for kernel segments) and gets the
// offset of its piece in the whole operation.
template <typename Seg, typename Step>
size_t walk_segments(const Seg *&seg, size_t &skip, unsigned long &left, size_t n, Step step)
{
	size_t done = 0;
	while (n && left) {
		size_t len = min_size(n, seg->iov_len - skip);
		if (len) {
			size_t short_by = step(seg, skip, len, done);
			size_t moved = len - short_by;
			skip += moved;
			n -= moved;
			done += moved;
			if (short_by)
				break;
		}
		if (skip == seg->iov_len) {
			seg++;
			left--;
			skip = 0;
		}
	}
	return done;
}

size_t walk_pages(const bvec_entry *&seg, size_t &skip, unsigned long &left, size_t n,
		  void (*step)(const bvec_entry *, size_t, size_t, size_t, void *), void *data)
{
	size_t done = 0;
	while (n && left) {
		size_t len = min_size(n, seg->vec_len - skip);
		if (len) {
			step(seg, seg->vec_offset + skip, len, done, data);
			skip += len;
			n -= len;
			done += len;
		}
		if (skip == seg->vec_len) {
			seg++;
			left--;
			skip = 0;
		}
	}
	return done;
}

// One operation: a step per kind. User steps return the bytes not moved.
struct iter_ops {
	size_t (*user)(const iovec *seg, size_t skip, size_t len, size_t done, void *data);
	void (*kernel)(const kvec *seg, size_t skip, size_t len, size_t done, void *data);
	void (*pages)(const bvec_entry *seg, size_t offset, size_t len, size_t done, void *data);
};

size_t iterate(io_vector_iterator *i, size_t n, bool advance, const iter_ops &ops, void *data)
{
	size_t skip = i->iov_offset;
	unsigned long left = i->nr_segs;
	size_t done;

	if (i->type & ITER_BVEC) {
		const bvec_entry *seg = i->bvec;
		done = walk_pages(seg, skip, left, n, ops.pages, data);
		if (advance)
			i->bvec = seg;
	} else if (i->type & ITER_KVEC) {
		const kvec *seg = i->kvec;
		done = walk_segments(seg, skip, left, n, [&](const kvec *s, size_t sk, size_t len, size_t d) {
			ops.kernel(s, sk, len, d, data);
			return static_cast<size_t>(0);
		});
		if (advance)
			i->kvec = seg;
	} else {
		const iovec *seg = i->iov;
		done = walk_segments(seg, skip, left, n, [&](const iovec *s, size_t sk, size_t len, size_t d) {
			return ops.user(s, sk, len, d, data);
		});
		if (advance)
			i->iov = seg;
	}
	if (advance) {
		i->nr_segs = left;
		i->iov_offset = skip;
		i->count -= done;
	}
	return done;
}

size_t clamp(const io_vector_iterator *i, size_t bytes) { return min_size(bytes, i->count); }

void *page_kernel_address(const page *pg, size_t offset) { return static_cast<char *>(page_address(pg)) + offset; }

// Copies toward the segments from data + done, or from them into it.
const iter_ops copy_to_ops = {
	[](const iovec *s, size_t skip, size_t len, size_t done, void *data) -> size_t {
		return copy_to_user(s->iov_base + static_cast<ptrdiff_t>(skip), static_cast<char *>(data) + done, len);
	},
	[](const kvec *s, size_t skip, size_t len, size_t done, void *data) {
		memcpy(static_cast<char *>(s->iov_base) + skip, static_cast<char *>(data) + done, len);
	},
	[](const bvec_entry *s, size_t offset, size_t len, size_t done, void *data) {
		page_copy_to(s->vec_page, offset, static_cast<char *>(data) + done, len);
	},
};

// Named, so that the atomic table below can share them: a table that
// copied the slots out of another table would need a constructor at run
// time, and the kernel runs none.
void copy_from_kernel_step(const kvec *s, size_t skip, size_t len, size_t done, void *data)
{
	memcpy(static_cast<char *>(data) + done, static_cast<char *>(s->iov_base) + skip, len);
}

void copy_from_pages_step(const bvec_entry *s, size_t offset, size_t len, size_t done, void *data)
{
	page_copy_from(static_cast<char *>(data) + done, s->vec_page, offset, len);
}

const iter_ops copy_from_ops = {
	[](const iovec *s, size_t skip, size_t len, size_t done, void *data) -> size_t {
		return copy_from_user(static_cast<char *>(data) + done, s->iov_base + static_cast<ptrdiff_t>(skip), len);
	},
	copy_from_kernel_step,
	copy_from_pages_step,
};

const iter_ops copy_from_atomic_ops = {
	[](const iovec *s, size_t skip, size_t len, size_t done, void *data) -> size_t {
		return __copy_from_user_inatomic(static_cast<char *>(data) + done,
						 s->iov_base + static_cast<ptrdiff_t>(skip), len);
	},
	copy_from_kernel_step,
	copy_from_pages_step,
};

const iter_ops zero_ops = {
	[](const iovec *s, size_t skip, size_t len, size_t, void *) -> size_t {
		return clear_user(s->iov_base + static_cast<ptrdiff_t>(skip), len);
	},
	[](const kvec *s, size_t skip, size_t len, size_t, void *) {
		memset(static_cast<char *>(s->iov_base) + skip, 0, len);
	},
	[](const bvec_entry *s, size_t offset, size_t len, size_t, void *) { page_zero(s->vec_page, offset, len); },
};

const iter_ops advance_ops = {
	[](const iovec *, size_t, size_t, size_t, void *) -> size_t { return 0; },
	[](const kvec *, size_t, size_t, size_t, void *) {},
	[](const bvec_entry *, size_t, size_t, size_t, void *) {},
};

// The running checksum of the copy-and-checksum operations: each piece's
// partial sum is rotated by 8 bits when it starts at an odd offset of the
// whole, then added with end-around carry.
struct csum_state {
	char *kernel;  // the kernel side of the copy
	u32 sum;
};

void csum_accumulate(csum_state *c, u32 piece, size_t done)
{
	c->sum = csum_block_add(c->sum, piece, static_cast<int>(done & 1));
}

const iter_ops csum_from_ops = {
	[](const iovec *s, size_t skip, size_t len, size_t done, void *data) -> size_t {
		auto *c = static_cast<csum_state *>(data);
		int err = 0;
		u32 piece = csum_and_copy_from_user(s->iov_base + static_cast<ptrdiff_t>(skip), c->kernel + done,
						    static_cast<int>(len), 0, &err);
		if (err)
			return len;
		csum_accumulate(c, piece, done);
		return 0;
	},
	[](const kvec *s, size_t skip, size_t len, size_t done, void *data) {
		auto *c = static_cast<csum_state *>(data);
		csum_accumulate(c,
				csum_partial_copy_nocheck(static_cast<char *>(s->iov_base) + skip, c->kernel + done,
							  static_cast<int>(len), 0),
				done);
	},
	[](const bvec_entry *s, size_t offset, size_t len, size_t done, void *data) {
		auto *c = static_cast<csum_state *>(data);
		pagefault_disable();
		u32 piece = csum_partial_copy_nocheck(page_kernel_address(s->vec_page, offset), c->kernel + done,
						      static_cast<int>(len), 0);
		pagefault_enable();
		csum_accumulate(c, piece, done);
	},
};

const iter_ops csum_to_ops = {
	[](const iovec *s, size_t skip, size_t len, size_t done, void *data) -> size_t {
		auto *c = static_cast<csum_state *>(data);
		int err = 0;
		u32 piece = csum_and_copy_to_user(c->kernel + done, s->iov_base + static_cast<ptrdiff_t>(skip),
						  static_cast<int>(len), 0, &err);
		if (err)
			return len;
		csum_accumulate(c, piece, done);
		return 0;
	},
	[](const kvec *s, size_t skip, size_t len, size_t done, void *data) {
		auto *c = static_cast<csum_state *>(data);
		csum_accumulate(c,
				csum_partial_copy_nocheck(c->kernel + done, static_cast<char *>(s->iov_base) + skip,
							  static_cast<int>(len), 0),
				done);
	},
	[](const bvec_entry *s, size_t offset, size_t len, size_t done, void *data) {
		auto *c = static_cast<csum_state *>(data);
		pagefault_disable();
		u32 piece = csum_partial_copy_nocheck(c->kernel + done, page_kernel_address(s->vec_page, offset),
						      static_cast<int>(len), 0);
		pagefault_enable();
		csum_accumulate(c, piece, done);
	},
};


size_t csum_copy(const iter_ops &ops, char *kernel, size_t bytes, u32 *csum, io_vector_iterator *i)
{
	bytes = clamp(i, bytes);
	if (!bytes)
		return 0;
	csum_state c = {kernel, *csum};
	size_t done;
	// A segment's copy to or from a reader's buffer: one user step.
	if (within_user_segment(i, bytes))
		done = advance_within_segment(i, bytes, ops.user(i->iov, i->iov_offset, bytes, 0, &c));
	else
		done = iterate(i, bytes, true, ops, &c);
	*csum = c.sum;
	return done;
}

// The address of the first non-empty segment portion and its length.
template <typename Seg>
const Seg *first_portion(const Seg *seg, size_t skip, unsigned long left, size_t *offset)
{
	for (; left; seg++, left--, skip = 0) {
		if (seg->iov_len > skip) {
			*offset = skip;
			return seg;
		}
	}
	return nullptr;
}

const bvec_entry *first_page_portion(const bvec_entry *seg, size_t skip, unsigned long left, size_t *offset)
{
	for (; left; seg++, left--, skip = 0) {
		if (seg->vec_len > skip) {
			*offset = skip;
			return seg;
		}
	}
	return nullptr;
}

void take_page_reference(page *pg)
{
	unsigned long flags;
	local_irq_save(flags);
	compound_head(pg)->_count++;
	local_irq_restore(flags);
}

// The pages [addr, addr + len) touches, len > 0.
unsigned long pages_spanned(unsigned long addr, size_t len)
{
	return ((addr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - (addr >> PAGE_SHIFT);
}

// Reads one byte of a user address: 0 or -EFAULT.
int probe_read(unsigned long addr)
{
	char c;
	return get_user(c, user_ptr<const char>(addr));
}

}  // namespace

namespace {

void iter_start(io_vector_iterator *i, int type, const void *segments, unsigned long nr_segs, size_t count)
{
	i->type = type;
	i->iov_offset = 0;
	i->count = count;
	i->iov = static_cast<const iovec *>(segments);
	i->nr_segs = nr_segs;
}

}  // namespace

void iov_iter_init(io_vector_iterator *i, int direction, const iovec *iov, unsigned long nr_segs, size_t count)
{
	// The kernel passing its own buffers as user segments: they are kernel
	// segments of the same layout.
	int kind = get_addr_limit() == KERNEL_ADDR_LIMIT ? ITER_KVEC : 0;
	iter_start(i, (direction & WRITE) | kind, iov, nr_segs, count);
}

void iov_iter_kvec(io_vector_iterator *i, int type, const kvec *kvec, unsigned long nr_segs, size_t count)
{
	iter_start(i, type, kvec, nr_segs, count);
}

void iov_iter_bvec(io_vector_iterator *i, int type, const bvec_entry *bvec, unsigned long nr_segs, size_t count)
{
	iter_start(i, type, bvec, nr_segs, count);
}

void iov_iter_advance(io_vector_iterator *i, size_t bytes) { iterate(i, bytes, true, advance_ops, nullptr); }


namespace {

// The bodies of copy_to_iter and copy_from_iter, inline in the page forms
// too, so that a pipe's copy is one call deep.
__attribute__((always_inline)) inline size_t copy_out(const void *addr, size_t bytes, io_vector_iterator *i)
{
	bytes = clamp(i, bytes);
	if (!bytes)
		return 0;
	if (within_user_segment(i, bytes))
		return advance_within_segment(
			i, bytes, copy_to_user(i->iov->iov_base + static_cast<ptrdiff_t>(i->iov_offset), addr, bytes));
	return iterate(i, bytes, true, copy_to_ops, const_cast<void *>(addr));
}

__attribute__((always_inline)) inline size_t copy_in(void *addr, size_t bytes, io_vector_iterator *i)
{
	bytes = clamp(i, bytes);
	if (!bytes)
		return 0;
	if (within_user_segment(i, bytes))
		return advance_within_segment(
			i, bytes, copy_from_user(addr, i->iov->iov_base + static_cast<ptrdiff_t>(i->iov_offset), bytes));
	return iterate(i, bytes, true, copy_from_ops, addr);
}

}  // namespace

size_t copy_to_iter(const void *addr, size_t bytes, io_vector_iterator *i) { return copy_out(addr, bytes, i); }

size_t copy_from_iter(void *addr, size_t bytes, io_vector_iterator *i) { return copy_in(addr, bytes, i); }

bool copy_from_iter_full_walk(void *addr, size_t bytes, io_vector_iterator *i)
{
	io_vector_iterator saved = *i;
	if (copy_in(addr, bytes, i) == bytes)
		return true;
	*i = saved;
	return false;
}

size_t copy_from_iter_nocache(void *addr, size_t bytes, io_vector_iterator *i)
{
	return copy_from_iter(addr, bytes, i);
}

// The page has a permanent kernel address (there is no high memory), so a
// copy through it is an ordinary copy that may sleep on a user fault.
size_t copy_page_to_iter(page *pg, size_t offset, size_t bytes, io_vector_iterator *i)
{
	return copy_out(page_kernel_address(pg, offset), bytes, i);
}

size_t copy_page_from_iter(page *pg, size_t offset, size_t bytes, io_vector_iterator *i)
{
	return copy_in(page_kernel_address(pg, offset), bytes, i);
}

size_t iov_iter_copy_from_user_atomic(page *pg, io_vector_iterator *i, unsigned long offset, size_t bytes)
{
	pagefault_disable();
	size_t done = iterate(i, bytes, false, copy_from_atomic_ops, page_kernel_address(pg, offset));
	pagefault_enable();
	return done;
}

size_t iov_iter_zero(size_t bytes, io_vector_iterator *i)
{
	bytes = clamp(i, bytes);
	if (!bytes)
		return 0;
	return iterate(i, bytes, true, zero_ops, nullptr);
}

size_t csum_and_copy_from_iter_walk(void *addr, size_t bytes, u32 *csum, io_vector_iterator *i)
{
	return csum_copy(csum_from_ops, static_cast<char *>(addr), bytes, csum, i);
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, io_vector_iterator *i)
{
	return csum_copy(csum_to_ops, static_cast<char *>(const_cast<void *>(addr)), bytes, csum, i);
}

namespace {

// The shared part of the two page-pinning operations: the first non-empty
// portion, pinned into the array *pages (allocated when alloc).
ssize_t get_pages(io_vector_iterator *i, page **given, page ***allocated, size_t maxsize, unsigned int maxpages,
		  size_t *start)
{
	maxsize = clamp(i, maxsize);
	if (!maxsize)
		return 0;

	if (i->type & ITER_BVEC) {
		size_t skip;
		const bvec_entry *seg = first_page_portion(i->bvec, i->iov_offset, i->nr_segs, &skip);
		if (!seg)
			return 0;
		page **pages = given;
		if (allocated) {
			pages = page_array_alloc(1);
			if (!pages)
				return -ENOMEM;
			*allocated = pages;
		}
		take_page_reference(seg->vec_page);
		pages[0] = seg->vec_page;
		*start = seg->vec_offset + skip;
		return static_cast<ssize_t>(min_size(maxsize, seg->vec_len - skip));
	}
	if (i->type & ITER_KVEC)
		return -EFAULT;

	size_t skip;
	const iovec *seg = first_portion(i->iov, i->iov_offset, i->nr_segs, &skip);
	if (!seg)
		return 0;
	unsigned long addr = seg->iov_base.addr + skip;
	size_t len = min_size(maxsize, seg->iov_len - skip);
	*start = addr & (PAGE_SIZE - 1);
	len += *start;
	if (!allocated && len > static_cast<size_t>(maxpages) * PAGE_SIZE)
		len = static_cast<size_t>(maxpages) * PAGE_SIZE;
	unsigned int n = static_cast<unsigned int>((len + PAGE_SIZE - 1) / PAGE_SIZE);
	page **pages = given;
	if (allocated) {
		pages = page_array_alloc(n);
		if (!pages)
			return -ENOMEM;
	}
	int pinned = get_user_pages_fast(addr & PAGE_MASK, static_cast<int>(n), iov_iter_rw(i) == READ, pages);
	if (pinned < 0) {
		if (allocated)
			kvfree(pages);
		return pinned;
	}
	if (allocated)
		*allocated = pages;
	size_t covered = static_cast<unsigned int>(pinned) == n ? len : static_cast<size_t>(pinned) * PAGE_SIZE;
	return static_cast<ssize_t>(covered - *start);
}

}  // namespace

ssize_t iov_iter_get_pages(io_vector_iterator *i, page **pages, size_t maxsize, unsigned int maxpages,
			   size_t *start)
{
	return get_pages(i, pages, nullptr, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc(io_vector_iterator *i, page ***pages, size_t maxsize, size_t *start)
{
	return get_pages(i, nullptr, pages, maxsize, 0, start);
}

int iov_iter_npages(const io_vector_iterator *i, int maxpages)
{
	size_t n = i->count;
	if (!n)
		return 0;
	size_t skip = i->iov_offset;
	int total = 0;
	if (i->type & ITER_BVEC) {
		const bvec_entry *seg = i->bvec;
		for (unsigned long left = i->nr_segs; n && left; seg++, left--, skip = 0) {
			size_t len = min_size(n, seg->vec_len - skip);
			if (!len)
				continue;
			n -= len;
			if (++total >= maxpages)
				return maxpages;
		}
		return total;
	}
	// User and kernel segments share their layout.
	const kvec *seg = reinterpret_cast<const kvec *>(i->kvec);
	for (unsigned long left = i->nr_segs; n && left; seg++, left--, skip = 0) {
		size_t len = min_size(n, seg->iov_len - skip);
		if (!len)
			continue;
		n -= len;
		total += static_cast<int>(pages_spanned(reinterpret_cast<unsigned long>(seg->iov_base) + skip, len));
		if (total >= maxpages)
			return maxpages;
	}
	return total;
}

unsigned long iov_iter_alignment(const io_vector_iterator *i)
{
	size_t n = i->count;
	if (!n)
		return 0;
	unsigned long res = 0;
	size_t skip = i->iov_offset;
	if (i->type & ITER_BVEC) {
		const bvec_entry *seg = i->bvec;
		for (unsigned long left = i->nr_segs; n && left; seg++, left--, skip = 0) {
			size_t len = min_size(n, seg->vec_len - skip);
			if (!len)
				continue;
			res |= (seg->vec_offset + skip) | len;
			n -= len;
		}
		return res;
	}
	const kvec *seg = reinterpret_cast<const kvec *>(i->kvec);
	for (unsigned long left = i->nr_segs; n && left; seg++, left--, skip = 0) {
		size_t len = min_size(n, seg->iov_len - skip);
		if (!len)
			continue;
		res |= (reinterpret_cast<unsigned long>(seg->iov_base) + skip) | len;
		n -= len;
	}
	return res;
}

size_t iov_iter_single_seg_count(const io_vector_iterator *i)
{
	if (i->nr_segs == 1)
		return i->count;
	size_t seg_len = (i->type & ITER_BVEC) ? i->bvec->vec_len : i->iov->iov_len;
	return min_size(i->count, seg_len - i->iov_offset);
}

int iov_iter_fault_in_readable(io_vector_iterator *i, size_t bytes)
{
	if (!iter_is_iovec(i) || !i->nr_segs)
		return 0;
	size_t len = min_size(bytes, i->iov->iov_len - i->iov_offset);
	if (!len)
		return 0;
	unsigned long addr = i->iov->iov_base.addr + i->iov_offset;
	if (probe_read(addr))
		return -EFAULT;
	unsigned long last = addr + len - 1;
	if ((last >> PAGE_SHIFT) != (addr >> PAGE_SHIFT) && probe_read(last))
		return -EFAULT;
	return 0;
}

int iov_iter_fault_in_multipages_readable(io_vector_iterator *i, size_t bytes)
{
	if (!iter_is_iovec(i))
		return 0;
	size_t skip = i->iov_offset;
	const iovec *seg = i->iov;
	for (unsigned long left = i->nr_segs; bytes && left; seg++, left--, skip = 0) {
		size_t len = min_size(bytes, seg->iov_len - skip);
		if (!len)
			continue;
		bytes -= len;
		unsigned long addr = seg->iov_base.addr + skip, end = addr + len;
		for (unsigned long at = addr; at < end; at += PAGE_SIZE)
			if (probe_read(at))
				return -EFAULT;
		// The last byte, when the steps skipped its page.
		unsigned long last = end - 1;
		if ((last >> PAGE_SHIFT) != ((addr + ((len - 1) & PAGE_MASK)) >> PAGE_SHIFT) && probe_read(last))
			return -EFAULT;
	}
	return 0;
}

const void *dup_iter(io_vector_iterator *new_iter, io_vector_iterator *old, gfp_t flags)
{
	*new_iter = *old;
	if (new_iter->type & ITER_BVEC) {
		new_iter->bvec = static_cast<const bvec_entry *>(kmemdup(old->bvec, old->nr_segs * sizeof(bvec_entry), flags));
		return new_iter->bvec;
	}
	new_iter->iov = static_cast<const iovec *>(kmemdup(old->iov, old->nr_segs * sizeof(iovec), flags));
	return new_iter->iov;
}

int import_iovec(int type, user_ptr<const iovec> uvector, unsigned long nr_segs, unsigned long fast_segs,
		 iovec **iov, io_vector_iterator *i)
{
	iovec *p = nullptr;
	ssize_t n = iovec_copy_from_user_checked(type, uvector, nr_segs, fast_segs, *iov, &p);
	if (n < 0) {
		if (p != *iov)
			kfree(p);
		*iov = nullptr;
		return static_cast<int>(n);
	}
	iov_iter_init(i, type, p, nr_segs, static_cast<size_t>(n));
	*iov = p == *iov ? nullptr : p;
	return 0;
}

int iov_iter_import_single_buffer(int rw, user_ptr<void> buf, size_t len, iovec *iov, io_vector_iterator *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (!access_ok(buf, len))
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init(i, rw, iov, 1, len);
	return 0;
}

// Page copies: mapping a page atomically only disables page faults around
// the access (every page has a permanent kernel address).
void page_copy_to(page *pg, size_t offset, const void *from, size_t len)
{
	pagefault_disable();
	memcpy(page_kernel_address(pg, offset), from, len);
	pagefault_enable();
}

void page_copy_from(void *to, page *pg, size_t offset, size_t len)
{
	pagefault_disable();
	memcpy(to, page_kernel_address(pg, offset), len);
	pagefault_enable();
}

void page_zero(page *pg, size_t offset, size_t len)
{
	pagefault_disable();
	memset(page_kernel_address(pg, offset), 0, len);
	pagefault_enable();
}

page **page_array_alloc(unsigned int n)
{
	size_t bytes = static_cast<size_t>(n) * sizeof(page *);
	auto *p = static_cast<page **>(__kmalloc(bytes, GFP_KERNEL));
	if (!p)
		p = static_cast<page **>(vmalloc(bytes));
	return p;
}

}  // namespace quarn
