// Bios: the unit of block I/O in flight. A bio names a target device, a
// start sector and a list of page ranges, and ends with one completion
// callback. Bio sets hand them out with a guaranteed reserve, so that the
// writeback and swap paths always make progress.
#pragma once

#include "atomic.h"
#include "gfp.h"
#include "iov_iter.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct bio;
struct bioset;
struct bdev_cache;
struct blkdev_queue;
struct disk_partition;
struct mempool;
struct kmem_cache;
struct page;

// Sectors are 512 bytes; numbers and counts are 32 bits (disks up to 2 TiB).
using sector_t = u32;
constexpr unsigned int SECTOR_SHIFT = 9;
constexpr unsigned int SECTOR_SIZE = 512;

using bio_end_io_t = void (*)(bio *b, int error);

// Bit numbers of bio::bio_state.
constexpr unsigned int BIO_OK = 0;		 // data valid; cleared when the I/O fails
constexpr unsigned int BIO_PAST_END = 2;	 // refused for reaching beyond the device end
constexpr unsigned int BIO_SEGS_VALID = 3;	 // bio_phys_segs is current
constexpr unsigned int BIO_IS_CLONE = 4;	 // the vector array belongs to another bio
constexpr unsigned int BIO_IS_BOUNCE = 5;	 // bounce copy of the bio in bio_private
constexpr unsigned int BIO_USER_PAGES = 6;	 // vectors are pinned user pages
constexpr unsigned int BIO_NOT_SUPPORTED = 7;	 // set by users' callbacks on -122
constexpr unsigned int BIO_NULL_PAGES = 8;	 // copied mapping whose pages are not copied back
constexpr unsigned int BIO_SILENT = 9;		 // errors are not reported
constexpr unsigned int BIO_OWNS_VECTORS = 13;	 // the array is freed with the bio
// Bits 28-31 hold the vector size class; 15 is "no class" (inline).
constexpr unsigned int BIO_CLASS_SHIFT = 28;
constexpr u32 BIO_CLASS_NONE = 15;
// bio_reset keeps these bits of the state word.
constexpr u32 BIO_RESET_KEEP = ~((1u << BIO_OWNS_VECTORS) - 1);

// Vectors stored behind a bio-set bio; the largest size class.
constexpr unsigned int BIO_INLINE_VECS = 4;
constexpr unsigned int BIO_MAX_PAGES = 256;
// Vectors a bio from the general heap may carry.
constexpr unsigned int BIO_HEAP_MAX_VECS = 1024;

struct bio {
	bio *bio_next;		  // next in a bio list (a request's chain, a pending list)
	bdev_cache *bio_bdev;	  // target device
	u32 bio_state;		  // BIO_* bits and the size class
	u32 bio_op;		  // bits 0-15 operation flags (the RQ_* bits), 16-31 I/O priority
	sector_t bio_sector;	  // cursor: first sector still to transfer
	u32 bio_size;		  // cursor: bytes still to transfer
	u32 bio_vec_index;	  // cursor: current vector
	u32 bio_vec_done;	  // cursor: bytes of the current vector consumed
	u32 bio_phys_segs;	  // physical segments (with BIO_SEGS_VALID)
	u32 bio_front_seg_size;	  // bytes in the first physical segment
	u32 bio_back_seg_size;	  // bytes in the last physical segment
	atomic_t bio_remaining;	  // completions still expected: 1 + chained children
	bio_end_io_t bio_end_io;
	void *bio_private;	  // the owner's word
	u16 bio_vec_count;	  // vectors filled
	u16 bio_vec_capacity;	  // vectors the array holds
	atomic_t bio_refs;
	bvec_entry *bio_vecs;	  // null when the capacity is 0
	bioset *bio_owner_set;	  // null: the general heap
	bvec_entry bio_inline_vecs[];
};

inline bool bio_flagged(const bio *b, unsigned int bit) { return (b->bio_state >> bit) & 1; }
inline void bio_set_flag(bio *b, unsigned int bit) { b->bio_state |= 1u << bit; }
inline void bio_clear_flag(bio *b, unsigned int bit) { b->bio_state &= ~(1u << bit); }

inline unsigned int bio_sectors(const bio *b) { return b->bio_size >> SECTOR_SHIFT; }
inline sector_t bio_end_sector(const bio *b) { return b->bio_sector + bio_sectors(b); }
inline u16 bio_prio(const bio *b) { return static_cast<u16>(b->bio_op >> 16); }
inline void bio_set_prio(bio *b, u16 prio) { b->bio_op = (b->bio_op & 0xFFFF) | (static_cast<u32>(prio) << 16); }

// A list of bios linked through bio_next, with its tail for appending.
struct bio_list_head {
	bio *head;
	bio *tail;
};
inline bool bio_list_empty(const bio_list_head *bl) { return !bl->head; }
inline void bio_list_add(bio_list_head *bl, bio *b)
{
	b->bio_next = nullptr;
	if (bl->tail)
		bl->tail->bio_next = b;
	else
		bl->head = b;
	bl->tail = b;
}
inline bio *bio_list_pop(bio_list_head *bl)
{
	bio *b = bl->head;
	if (b) {
		bl->head = b->bio_next;
		if (!bl->head)
			bl->tail = nullptr;
		b->bio_next = nullptr;
	}
	return b;
}

// A provider of bios with a guaranteed reserve and a rescuer that submits
// bios punted to it when a stacked submitter would otherwise wait on its
// own reserve.
struct bioset {
	kmem_cache *bs_bio_cache;	// shared by all sets of one object size
	unsigned int bs_front_padding;	// the bio lives at this offset in the object
	mempool *bs_bio_reserve;
	mempool *bs_vector_reserve;	// 256-vector arrays; null for a set without vectors
	bio_list_head bs_punted;
	work_struct bs_rescue_item;
	workqueue *bs_rescuer;		// "bioset"
};

// The set of file systems, the buffer cache and the block layer's helpers.
extern bioset *fs_bio_set;

// The current segment of a bio (what its cursor points at): page, offset
// within the page and length, bounded by the bytes left.
inline bvec_entry bio_current_segment(const bio *b)
{
	const bvec_entry &v = b->bio_vecs[b->bio_vec_index];
	u32 len = v.vec_len - b->bio_vec_done;
	if (len > b->bio_size)
		len = b->bio_size;
	return {v.vec_page, len, v.vec_offset + b->bio_vec_done};
}

// Walks the segments of a bio from its cursor: each step gives one
// segment. (Discard and write-same bios have no data segments.)
struct bio_segment_walk {
	const bio *b;
	u32 index;
	u32 done;
	u32 left;
};
inline bio_segment_walk bio_walk_start(const bio *b) { return {b, b->bio_vec_index, b->bio_vec_done, b->bio_size}; }
inline bool bio_walk_next(bio_segment_walk *w, bvec_entry *seg)
{
	if (!w->left)
		return false;
	const bvec_entry &v = w->b->bio_vecs[w->index];
	u32 len = v.vec_len - w->done;
	if (len > w->left)
		len = w->left;
	*seg = {v.vec_page, len, v.vec_offset + w->done};
	w->left -= len;
	w->done += len;
	if (w->done == v.vec_len) {
		w->index++;
		w->done = 0;
	}
	return true;
}

// Allocation and lifetime.
bio *bio_alloc_bioset(gfp_t gfp, unsigned int nr_vecs, bioset *bs);
inline bio *bio_alloc(gfp_t gfp, unsigned int nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, fs_bio_set); }
inline bio *bio_kmalloc(gfp_t gfp, unsigned int nr_vecs) { return bio_alloc_bioset(gfp, nr_vecs, nullptr); }
void bio_init(bio *b);
void bio_reset(bio *b);
inline void bio_get(bio *b) { atomic_inc(&b->bio_refs); }
void bio_put(bio *b);
bioset *bioset_create(unsigned int reserve, unsigned int front_padding);
bioset *bioset_create_nobvec(unsigned int reserve, unsigned int front_padding);
void bioset_free(bioset *bs);
unsigned int bio_get_nr_vecs(bdev_cache *bdev);

// Building.
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset);
int bio_add_pc_page(blkdev_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset);
int bio_alloc_pages(bio *b, gfp_t gfp);
unsigned int bio_phys_segments(blkdev_queue *q, bio *b);

// Cloning and trimming.
void __bio_clone_fast(bio *b, const bio *src);
bio *bio_clone_fast(const bio *src, gfp_t gfp, bioset *bs);
bio *bio_clone_bioset(const bio *src, gfp_t gfp, bioset *bs);
bio *bio_split(bio *b, unsigned int sectors, gfp_t gfp, bioset *bs);
void bio_advance(bio *b, unsigned int bytes);
void bio_trim(bio *b, unsigned int offset, unsigned int size);

// Completion.
void bio_chain(bio *b, bio *parent);
void bio_endio(bio *b, int error);
void bio_endio_nodec(bio *b, int error);
int submit_bio_wait(int rw, bio *b);
// The end callback of a chained bio (see bio_chain).
void bio_chain_done(bio *b, int error);

// Data helpers.
void bio_copy_data(bio *dst, bio *src);
void zero_fill_bio(bio *b);
void bio_flush_dcache_pages(bio *b);

// Mapping user and kernel buffers into bios.
struct rq_page_map {
	page **pages;
	int page_order;
	int nr_entries;
	unsigned long offset;
	int null_mapped;
	int from_user;
};
bio *bio_map_user_iter(blkdev_queue *q, const io_vector_iterator *iter, gfp_t gfp);
void bio_unmap_user(bio *b);
bio *bio_copy_user_iter(blkdev_queue *q, rq_page_map *map, const io_vector_iterator *iter, gfp_t gfp);
int bio_uncopy_user(bio *b);
bio *bio_map_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp);
bio *bio_copy_kern(blkdev_queue *q, void *data, unsigned int len, gfp_t gfp, int reading);

// Statistics of drivers that take bios directly (rw 0 read, 1 write).
void generic_start_io_acct(int rw, unsigned long sectors, disk_partition *part);
void generic_end_io_acct(int rw, disk_partition *part, unsigned long start_time);

// Boot step (subsys level): the vector caches and fs_bio_set.
int bio_boot_init();

// Submission (the request core).
void submit_bio(int rw, bio *b);
void generic_make_request(bio *b);

}  // namespace quarn
