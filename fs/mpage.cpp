// Multi-page I/O: file pages whose blocks follow each other on the device
// are read and written with as few bios as the device allows, without
// buffer rings. A page that is not one contiguous run of blocks followed
// by nothing but a hole is "confused" and goes through the buffer-based
// operations instead.
#include "buffer_head.h"

#include "bio.h"
#include "blkdev_queue.h"
#include "block_dev.h"
#include "cacheflush.h"
#include "pagemap.h"
#include "pagevec.h"
#include "task.h"
#include "vfs.h"
#include "writeback.h"

namespace quarn {

namespace {

constexpr unsigned int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

void mpage_bio_done(bio *b, int error)
{
	int is_write = static_cast<int>(b->bio_op & RQ_WRITE);
	for (unsigned int i = 0; i < b->bio_vec_count; i++)
		page_endio(b->bio_vecs[i].vec_page, is_write, error);
	bio_put(b);
}

bio *mpage_submit(int rw, bio *b)
{
	b->bio_end_io = mpage_bio_done;
	bio_trim_at_device_end(rw, b);
	submit_bio(rw, b);
	return nullptr;
}

bio *mpage_bio_alloc(bdev_cache *bdev, sector_t first_sector, unsigned int nr_vecs, gfp_t gfp)
{
	bio *b = bio_alloc(gfp, nr_vecs);
	// A task reclaiming memory takes what it can get rather than wait.
	if (!b && (get_current()->flags & PF_MEMALLOC)) {
		while (!b && (nr_vecs /= 2))
			b = bio_alloc(gfp, nr_vecs);
	}
	if (b) {
		b->bio_bdev = bdev;
		b->bio_sector = first_sector;
	}
	return b;
}

// A block the map filled itself goes into the page's buffers, so that the
// buffer-based read does not map it again.
void map_buffer_to_page(page *pg, buffer_head *bh, unsigned int page_block)
{
	inode_cache *inode = pg->mapping->host;
	if (!page_has_buffers(pg)) {
		// A single block filled by the map is the whole page.
		if (inode->blkbits == PAGE_SHIFT && buffer_uptodate(bh)) {
			page_mark_uptodate(pg);
			return;
		}
		create_empty_buffers(pg, 1ul << inode->blkbits, 0);
	}
	buffer_head *head = page_buffers(pg), *page_bh = head;
	unsigned int block = 0;
	do {
		if (block == page_block) {
			page_bh->b_state = bh->b_state;
			page_bh->b_block_device = bh->b_block_device;
			page_bh->b_blocknr = bh->b_blocknr;
			break;
		}
		page_bh = page_bh->b_next_in_page;
		block++;
	} while (page_bh != head);
}

// What a read-ahead carries from page to page.
struct mpage_read_state {
	bio *b;
	u32 last_block_in_bio;
	buffer_head map_bh;	 // the last mapping: its run starts at first_logical_block
	u32 first_logical_block;
};

void mpage_read_one(mpage_read_state *st, page *pg, unsigned int nr_pages, block_map_fn map)
{
	inode_cache *inode = pg->mapping->host;
	unsigned int blkbits = inode->blkbits;
	unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	unsigned int blocksize = 1u << blkbits;
	buffer_head *map_bh = &st->map_bh;
	u32 blocks[MAX_BUF_PER_PAGE];
	unsigned int page_block = 0, first_hole = blocks_per_page;
	bdev_cache *bdev = nullptr;
	bool fully_mapped = true;
	u32 block_in_file, last_block, last_block_in_file, nblocks;
	unsigned int length, relative_block;

	if (page_has_buffers(pg))
		goto confused;
	block_in_file = pg->index << (PAGE_SHIFT - blkbits);
	last_block = block_in_file + nr_pages * blocks_per_page;
	last_block_in_file = static_cast<u32>((static_cast<u64>(inode->size) + blocksize - 1) >> blkbits);
	if (last_block > last_block_in_file)
		last_block = last_block_in_file;

	// The previous mapping first: a run of several blocks serves several pages.
	nblocks = map_bh->b_size >> blkbits;
	if (buffer_mapped(map_bh) && block_in_file > st->first_logical_block &&
	    block_in_file < st->first_logical_block + nblocks) {
		unsigned int map_offset = block_in_file - st->first_logical_block;
		unsigned int last = nblocks - map_offset;
		for (relative_block = 0;; relative_block++) {
			if (relative_block == last) {
				buffer_clear(map_bh, BUF_MAPPED);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
			page_block++;
			block_in_file++;
		}
		bdev = map_bh->b_block_device;
	}

	map_bh->b_host_page = pg;
	while (page_block < blocks_per_page) {
		map_bh->b_state = 0;
		map_bh->b_size = 0;
		if (block_in_file < last_block) {
			map_bh->b_size = (last_block - block_in_file) << blkbits;
			if (map(inode, block_in_file, map_bh, 0))
				goto confused;
			st->first_logical_block = block_in_file;
		}
		if (!buffer_mapped(map_bh)) {
			fully_mapped = false;
			if (first_hole == blocks_per_page)
				first_hole = page_block;
			page_block++;
			block_in_file++;
			continue;
		}
		if (buffer_uptodate(map_bh)) {
			map_buffer_to_page(pg, map_bh, page_block);
			goto confused;
		}
		// A block after a hole, or not contiguous with the one before.
		if (first_hole != blocks_per_page)
			goto confused;
		if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
			goto confused;
		nblocks = map_bh->b_size >> blkbits;
		for (relative_block = 0;; relative_block++) {
			if (relative_block == nblocks) {
				buffer_clear(map_bh, BUF_MAPPED);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + relative_block;
			page_block++;
			block_in_file++;
		}
		bdev = map_bh->b_block_device;
	}

	if (first_hole != blocks_per_page) {
		page_zero(pg, first_hole << blkbits, PAGE_SIZE - (first_hole << blkbits));
		__flush_dcache_page(pg);
		if (first_hole == 0) {
			page_mark_uptodate(pg);
			unlock_page(pg);
			return;
		}
	} else if (fully_mapped) {
		page_set_flag_atomic(pg, PG_mappedtodisk);
	}

	if (st->b && st->last_block_in_bio != blocks[0] - 1)
		st->b = mpage_submit(BH_READ, st->b);
	for (;;) {
		if (!st->b) {
			if (first_hole == blocks_per_page && !bdev_read_page(bdev, blocks[0] << (blkbits - 9), pg))
				return;
			unsigned int nr_vecs = bio_get_nr_vecs(bdev);
			st->b = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), nr_pages < nr_vecs ? nr_pages : nr_vecs,
						GFP_KERNEL);
			if (!st->b)
				goto confused;
		}
		length = first_hole << blkbits;
		if (static_cast<unsigned int>(bio_add_page(st->b, pg, length, 0)) >= length)
			break;
		st->b = mpage_submit(BH_READ, st->b);
	}
	relative_block = block_in_file - st->first_logical_block;
	nblocks = map_bh->b_size >> blkbits;
	if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
		st->b = mpage_submit(BH_READ, st->b);
	else
		st->last_block_in_bio = blocks[blocks_per_page - 1];
	return;

confused:
	if (st->b)
		st->b = mpage_submit(BH_READ, st->b);
	if (!page_uptodate(pg))
		block_read_full_page(pg, map);
	else
		unlock_page(pg);
}

// What a writeback walk carries from page to page.
struct mpage_write_state {
	bio *b;
	u32 last_block_in_bio;
	block_map_fn map;
	bool use_writepage;  // confused pages: the mapping's writepage, or -EAGAIN
};

void clean_buffers(page *pg, unsigned int first_unmapped)
{
	if (!page_has_buffers(pg))
		return;
	buffer_head *head = page_buffers(pg), *bh = head;
	unsigned int counter = 0;
	do {
		if (counter++ == first_unmapped)
			break;
		buffer_clear(bh, BUF_DIRTY);
		bh = bh->b_next_in_page;
	} while (bh != head);
	// A page that is not uptodate keeps its buffers: a concurrent read
	// serialises on them.
	if (bh_over_limit && page_uptodate(pg))
		try_to_free_buffers(pg);
}

// The block after a boundary block is written now when it is cached and dirty.
void write_boundary_block(bdev_cache *bdev, u32 bblock, unsigned int blocksize)
{
	buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
	if (bh) {
		if (buffer_dirty(bh))
			ll_rw_block(BH_WRITE, 1, &bh);
		put_bh(bh);
	}
}

int mpage_write_one(page *pg, writeback_request *wbc, void *data)
{
	auto *mpd = static_cast<mpage_write_state *>(data);
	bio *b = mpd->b;
	address_space *mapping = pg->mapping;
	inode_cache *inode = mapping->host;
	unsigned int blkbits = inode->blkbits;
	unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	u32 blocks[MAX_BUF_PER_PAGE];
	unsigned int page_block = 0, first_unmapped = blocks_per_page;
	bdev_cache *bdev = nullptr, *boundary_bdev = nullptr;
	bool boundary = false;
	u32 boundary_block = 0;
	loff_t size = inode->size;
	unsigned int length;
	unsigned long end_index;
	int ret = 0;

	if (page_has_buffers(pg)) {
		buffer_head *head = page_buffers(pg), *bh = head;
		do {
			if (!buffer_mapped(bh)) {
				// Unmapped dirty buffers come from writes through a mapping.
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				continue;
			}
			if (first_unmapped != blocks_per_page)
				goto confused;
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->b_block_device;
			}
			bdev = bh->b_block_device;
		} while ((bh = bh->b_next_in_page) != head);
		if (first_unmapped)
			goto page_is_mapped;
		// Buffers, all unmapped: a page read over a hole.
		goto confused;
	}

	{
		u32 block_in_file = pg->index << (PAGE_SHIFT - blkbits);
		u32 last_block = static_cast<u32>((size - 1) >> blkbits);
		buffer_head map_bh = {};
		map_bh.b_host_page = pg;
		while (page_block < blocks_per_page) {
			map_bh.b_state = 0;
			map_bh.b_size = 1u << blkbits;
			if (mpd->map(inode, block_in_file, &map_bh, 1))
				goto confused;
			if (buffer_new(&map_bh))
				unmap_underlying_metadata(map_bh.b_block_device, map_bh.b_blocknr);
			if (buffer_boundary(&map_bh)) {
				boundary_block = map_bh.b_blocknr;
				boundary_bdev = map_bh.b_block_device;
			}
			if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = map_bh.b_blocknr;
			boundary = buffer_boundary(&map_bh);
			bdev = map_bh.b_block_device;
			if (block_in_file == last_block)
				break;
			block_in_file++;
		}
		first_unmapped = page_block;
	}

page_is_mapped:
	end_index = static_cast<unsigned long>(size >> PAGE_SHIFT);
	if (pg->index >= end_index) {
		// The page holds the end of the file: the rest of it is zero on disk.
		unsigned int offset = static_cast<unsigned int>(size & (PAGE_SIZE - 1));
		if (pg->index > end_index || !offset)
			goto confused;
		page_zero(pg, offset, PAGE_SIZE - offset);
		__flush_dcache_page(pg);
	}

	if (b && mpd->last_block_in_bio != blocks[0] - 1)
		b = mpage_submit(BH_WRITE, b);
	for (;;) {
		if (!b) {
			if (first_unmapped == blocks_per_page &&
			    !bdev_write_page(bdev, blocks[0] << (blkbits - 9), pg, wbc)) {
				clean_buffers(pg, first_unmapped);
				goto out;
			}
			b = mpage_bio_alloc(bdev, blocks[0] << (blkbits - 9), bio_get_nr_vecs(bdev), GFP_NOFS | __GFP_HIGH);
			if (!b)
				goto confused;
		}
		// The page goes into the bio before its buffers are cleaned: a
		// confused page with clean buffers would write nothing.
		length = first_unmapped << blkbits;
		if (static_cast<unsigned int>(bio_add_page(b, pg, length, 0)) >= length)
			break;
		b = mpage_submit(BH_WRITE, b);
	}
	clean_buffers(pg, first_unmapped);
	set_page_writeback(pg);
	unlock_page(pg);
	if (boundary || first_unmapped != blocks_per_page) {
		b = mpage_submit(BH_WRITE, b);
		// (Device block 0 may be a boundary block too.)
		if (boundary_bdev)
			write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	goto out;

confused:
	if (b)
		b = mpage_submit(BH_WRITE, b);
	if (mpd->use_writepage) {
		ret = mapping->a_ops->writepage(pg, wbc);
		if (ret)
			mapping_set_error(mapping, ret);
	} else {
		ret = -EAGAIN;
	}
out:
	mpd->b = b;
	return ret;
}

}  // namespace

int mpage_readpages(address_space *mapping, list_link *pages, unsigned int nr_pages, block_map_fn map)
{
	mpage_read_state st = {};
	for (unsigned int page_idx = 0; page_idx < nr_pages; page_idx++) {
		page *pg = container_of(pages->prev, &page::lru);
		list_del(&pg->lru);
		if (!add_to_page_cache_lru(pg, mapping, pg->index, GFP_KERNEL))
			mpage_read_one(&st, pg, nr_pages - page_idx, map);
		put_page(pg);
	}
	if (st.b)
		mpage_submit(BH_READ, st.b);
	return 0;
}

int mpage_readpage(page *pg, block_map_fn map)
{
	mpage_read_state st = {};
	mpage_read_one(&st, pg, 1, map);
	if (st.b)
		mpage_submit(BH_READ, st.b);
	return 0;
}

int mpage_writepages(address_space *mapping, writeback_request *wbc, block_map_fn map)
{
	task_plug plug;
	blk_start_plug(&plug);
	int ret;
	if (!map) {
		ret = generic_writepages(mapping, wbc);
	} else {
		mpage_write_state mpd = {nullptr, 0, map, true};
		ret = write_cache_pages(mapping, wbc, mpage_write_one, &mpd);
		if (mpd.b)
			mpage_submit(BH_WRITE, mpd.b);
	}
	blk_finish_plug(&plug);
	return ret;
}

int mpage_writepage(page *pg, block_map_fn map, writeback_request *wbc)
{
	mpage_write_state mpd = {nullptr, 0, map, false};
	int ret = mpage_write_one(pg, wbc, &mpd);
	if (mpd.b)
		mpage_submit(BH_WRITE, mpd.b);
	return ret;
}

}  // namespace quarn
