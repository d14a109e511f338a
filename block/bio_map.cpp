// Mapping user and kernel buffers into bios for pass-through requests:
// user pages pinned in place, or copied through pages of our own (with
// the copy back at unmapping for a read), and kernel buffers mapped or
// copied.
#include "bio.h"

#include "blkdev_queue.h"
#include "err.h"
#include "errno.h"
#include "mm.h"
#include "page.h"
#include "pagemap.h"
#include "pagevec.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "sched.h"

namespace quarn {

namespace {

// What a copied user mapping keeps in bio_private until it is undone.
struct bio_map_record {
	int is_our_pages;
	io_vector_iterator iter;
	iovec iov[];
};

// The pages spanned by the user vectors, or a negative error for a range
// that wraps around.
int user_iter_pages(const io_vector_iterator *iter, unsigned long dma_align_mask, bool check_align)
{
	int nr_pages = 0;
	for (unsigned long i = 0; i < iter->nr_segs; i++) {
		unsigned long uaddr = iter->iov[i].iov_base.addr;
		unsigned long len = iter->iov[i].iov_len;
		unsigned long end = (uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
		unsigned long start = uaddr >> PAGE_SHIFT;
		if (end < start)
			return -EINVAL;
		if (check_align && (uaddr & dma_align_mask))
			return -EINVAL;
		nr_pages += static_cast<int>(end - start);
	}
	return nr_pages;
}

void bio_map_kern_done(bio *b, int) { bio_put(b); }

void bio_free_own_pages(bio *b)
{
	for (unsigned int i = 0; i < b->bio_vec_count; i++)
		__free_page(b->bio_vecs[i].vec_page);
}

void bio_copy_kern_done(bio *b, int)
{
	bio_free_own_pages(b);
	bio_put(b);
}

void bio_copy_kern_read_done(bio *b, int error)
{
	char *p = static_cast<char *>(b->bio_private);
	if (!error) {
		for (unsigned int i = 0; i < b->bio_vec_count; i++) {
			const bvec_entry &v = b->bio_vecs[i];
			memcpy(p, page_address(v.vec_page), v.vec_len);
			p += v.vec_len;
		}
	}
	bio_copy_kern_done(b, error);
}

}  // namespace

bio *bio_map_user_iter(blkdev_queue *q, const io_vector_iterator *iter, gfp_t gfp)
{
	if (!iter_is_iovec(iter))
		return static_cast<bio *>(ERR_PTR(-EINVAL));
	unsigned long align = q ? q->dma_alignment : 511;
	int nr_pages = user_iter_pages(iter, align, true);
	if (nr_pages <= 0)
		return static_cast<bio *>(ERR_PTR(-EINVAL));

	bio *b = bio_kmalloc(gfp, static_cast<unsigned int>(nr_pages));
	if (!b)
		return static_cast<bio *>(ERR_PTR(-ENOMEM));
	auto **pages = static_cast<page **>(kcalloc(static_cast<size_t>(nr_pages), sizeof(page *), gfp));
	int ret = -ENOMEM;
	if (!pages)
		goto out;

	for (unsigned long i = 0; i < iter->nr_segs; i++) {
		unsigned long uaddr = iter->iov[i].iov_base.addr;
		unsigned long len = iter->iov[i].iov_len;
		unsigned long start = uaddr >> PAGE_SHIFT;
		int local = static_cast<int>(((uaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT) - start);
		unsigned int offset = uaddr & ~PAGE_MASK;
		// The device writes memory for a read.
		int pinned = get_user_pages_fast(uaddr, local, iov_iter_rw(iter) != WRITE, pages);
		if (pinned < local) {
			// Those of this vector, then those added before.
			for (int j = 0; j < pinned; j++)
				put_page(pages[j]);
			ret = -EFAULT;
			goto unmap;
		}
		int j = 0;
		for (; j < local; j++) {
			unsigned int bytes = static_cast<unsigned int>(PAGE_SIZE) - offset;
			if (len == 0)
				break;
			if (bytes > len)
				bytes = static_cast<unsigned int>(len);
			unsigned int vectors = b->bio_vec_count;
			if (static_cast<unsigned int>(bio_add_pc_page(q, b, pages[j], bytes, offset)) < bytes)
				break;
			// Grown into the last vector (two user vectors adjacent in one
			// page): that vector's pin already holds the page, and unmapping
			// releases one pin per vector.
			if (b->bio_vec_count == vectors)
				put_page(pages[j]);
			len -= bytes;
			offset = 0;
		}
		// The pages of this vector that did not fit.
		for (; j < local; j++)
			put_page(pages[j]);
	}
	kfree(pages);
	if (iov_iter_rw(iter) == WRITE)
		b->bio_op |= static_cast<u32>(RQ_WRITE);
	bio_set_flag(b, BIO_USER_PAGES);
	// Released by bio_unmap_user, so that the bio outlives its completion.
	bio_get(b);
	return b;

unmap:
	for (unsigned int i = 0; i < b->bio_vec_count; i++)
		put_page(b->bio_vecs[i].vec_page);
	kfree(pages);
out:
	bio_put(b);
	return static_cast<bio *>(ERR_PTR(ret));
}

void bio_unmap_user(bio *b)
{
	for (unsigned int i = 0; i < b->bio_vec_count; i++) {
		page *pg = b->bio_vecs[i].vec_page;
		if (!(b->bio_op & RQ_WRITE))
			set_page_dirty_lock(pg);
		put_page(pg);
	}
	bio_put(b);
	bio_put(b);
}

bio *bio_copy_user_iter(blkdev_queue *q, rq_page_map *map, const io_vector_iterator *iter, gfp_t gfp)
{
	if (!iter_is_iovec(iter))
		return static_cast<bio *>(ERR_PTR(-EINVAL));
	int nr_pages = user_iter_pages(iter, 0, false);
	if (nr_pages < 0)
		return static_cast<bio *>(ERR_PTR(-EINVAL));
	if (map && (map->offset & ~PAGE_MASK))
		nr_pages++;
	if (iter->nr_segs > BIO_HEAP_MAX_VECS)
		return static_cast<bio *>(ERR_PTR(-ENOMEM));

	auto *bmd = static_cast<bio_map_record *>(kmalloc(sizeof(bio_map_record) + sizeof(iovec) * iter->nr_segs, gfp));
	if (!bmd)
		return static_cast<bio *>(ERR_PTR(-ENOMEM));
	// The caller's vectors may not live as long as the mapping.
	memcpy(bmd->iov, iter->iov, sizeof(iovec) * iter->nr_segs);
	bmd->iter = *iter;
	bmd->iter.iov = bmd->iov;
	bmd->is_our_pages = map ? 0 : 1;

	int ret = -ENOMEM;
	// A read copies whole pages back to the user, also the part the device
	// did not fill: pages of our own start zeroed, never with old memory.
	gfp_t zero_unless_written = iov_iter_rw(iter) == WRITE ? 0 : __GFP_ZERO;
	bio *b = bio_kmalloc(gfp, static_cast<unsigned int>(nr_pages));
	if (!b)
		goto out_bmd;
	if (iov_iter_rw(iter) == WRITE)
		b->bio_op |= static_cast<u32>(RQ_WRITE);

	{
		size_t len = iter->count;
		unsigned int offset = map ? map->offset & ~PAGE_MASK : 0;
		unsigned long i = map ? map->offset / PAGE_SIZE : 0;
		while (len) {
			unsigned int bytes = static_cast<unsigned int>(PAGE_SIZE) - offset;
			if (bytes > len)
				bytes = static_cast<unsigned int>(len);
			page *pg;
			if (map) {
				unsigned long per_run = 1ul << map->page_order;
				if (i >= static_cast<unsigned long>(map->nr_entries) * per_run) {
					ret = -ENOMEM;
					goto cleanup;
				}
				pg = map->pages[i / per_run] + (i % per_run);
				i++;
			} else {
				pg = alloc_page(q->bounce_gfp | gfp | zero_unless_written);
				if (!pg) {
					ret = -ENOMEM;
					goto cleanup;
				}
			}
			if (static_cast<unsigned int>(bio_add_pc_page(q, b, pg, bytes, offset)) < bytes) {
				if (!map)
					__free_page(pg);
				break;
			}
			len -= bytes;
			offset = 0;
		}
	}

	// A write takes the caller's data now, unless the caller's pages are
	// null-mapped; pages marked as coming from user space are filled too.
	if ((iov_iter_rw(iter) == WRITE && (!map || !map->null_mapped)) || (map && map->from_user)) {
		io_vector_iterator from = *iter;
		for (unsigned int v = 0; v < b->bio_vec_count; v++) {
			const bvec_entry &seg = b->bio_vecs[v];
			if (copy_page_from_iter(seg.vec_page, seg.vec_offset, seg.vec_len, &from) != seg.vec_len) {
				ret = -EFAULT;
				goto cleanup;
			}
		}
	}
	b->bio_private = bmd;
	return b;

cleanup:
	if (!map)
		bio_free_own_pages(b);
	bio_put(b);
out_bmd:
	kfree(bmd);
	return static_cast<bio *>(ERR_PTR(ret));
}

int bio_uncopy_user(bio *b)
{
	auto *bmd = static_cast<bio_map_record *>(b->bio_private);
	int ret = 0;
	if (!bio_flagged(b, BIO_NULL_PAGES)) {
		// A task that lost its address space (killed) has nowhere to
		// copy to.
		if (get_current()->mm && !(b->bio_op & RQ_WRITE)) {
			io_vector_iterator to = bmd->iter;
			for (unsigned int v = 0; v < b->bio_vec_count; v++) {
				const bvec_entry &seg = b->bio_vecs[v];
				if (copy_page_to_iter(seg.vec_page, seg.vec_offset, seg.vec_len, &to) != seg.vec_len) {
					ret = -EFAULT;
					break;
				}
			}
		}
		if (bmd->is_our_pages)
			bio_free_own_pages(b);
	}
	kfree(bmd);
	bio_put(b);
	return ret;
}

bio *bio_map_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp)
{
	unsigned long kaddr = reinterpret_cast<unsigned long>(data);
	unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;
	unsigned int nr_pages = static_cast<unsigned int>(end - start);
	unsigned int offset = kaddr & ~PAGE_MASK;

	bio *b = bio_kmalloc(gfp, nr_pages);
	if (!b)
		return static_cast<bio *>(ERR_PTR(-ENOMEM));
	for (unsigned int i = 0; i < nr_pages; i++) {
		unsigned int bytes = static_cast<unsigned int>(PAGE_SIZE) - offset;
		if (!len)
			break;
		if (bytes > len)
			bytes = len;
		page *pg = virt_to_page(reinterpret_cast<void *>((kaddr & PAGE_MASK) + i * PAGE_SIZE));
		if (static_cast<unsigned int>(bio_add_pc_page(q, b, pg, bytes, offset)) < bytes) {
			bio_put(b);
			return static_cast<bio *>(ERR_PTR(-EINVAL));
		}
		len -= bytes;
		offset = 0;
	}
	b->bio_end_io = bio_map_kern_done;
	return b;
}

bio *bio_copy_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp, int reading)
{
	unsigned long kaddr = reinterpret_cast<unsigned long>(data);
	unsigned long end = (kaddr + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	unsigned long start = kaddr >> PAGE_SHIFT;
	if (end < start)
		return static_cast<bio *>(ERR_PTR(-EINVAL));
	bio *b = bio_kmalloc(gfp, static_cast<unsigned int>(end - start));
	if (!b)
		return static_cast<bio *>(ERR_PTR(-ENOMEM));
	char *p = static_cast<char *>(data);
	// A read copies the pages back whole, also what the device left
	// unwritten: they start zeroed.
	gfp_t zero_if_read = reading ? __GFP_ZERO : 0;
	while (len) {
		unsigned int bytes = len > PAGE_SIZE ? static_cast<unsigned int>(PAGE_SIZE) : len;
		page *pg = alloc_page(q->bounce_gfp | gfp | zero_if_read);
		if (!pg) {
			bio_free_own_pages(b);
			bio_put(b);
			return static_cast<bio *>(ERR_PTR(-ENOMEM));
		}
		if (!reading)
			memcpy(page_address(pg), p, bytes);
		if (static_cast<unsigned int>(bio_add_pc_page(q, b, pg, bytes, 0)) < bytes) {
			__free_page(pg);
			break;
		}
		len -= bytes;
		p += bytes;
	}
	if (reading) {
		b->bio_end_io = bio_copy_kern_read_done;
		b->bio_private = data;
	} else {
		b->bio_end_io = bio_copy_kern_done;
		b->bio_op |= static_cast<u32>(RQ_WRITE);
	}
	return b;
}

}  // namespace quarn
