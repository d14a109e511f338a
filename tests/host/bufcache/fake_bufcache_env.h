// Host stand-ins for the buffer cache's neighbours: pages with real
// records, a page cache of index-keyed maps, and a disk in memory whose
// bios complete at once and are recorded.
#pragma once

#include <vector>

#include "buffer_head.h"
#include "genhd.h"
#include "vfs.h"

namespace fake_bufcache {

struct submitted {
	quarn::sector_t sector;
	unsigned int bytes;
	unsigned int vecs;
	quarn::u32 op;
};

// A block device of `sectors` sectors whose device inode's page cache the
// buffer cache grows, and a file on it.
struct test_device {
	quarn::gendisk disk;
	quarn::blkdev_queue *queue;
	quarn::bdev_cache bdev;
	std::vector<quarn::u8> data;
	std::vector<submitted> bios;
	int error = 0;	// what every bio completes with (nothing is copied then)
};

test_device *make_device(quarn::sector_t sectors);
void destroy_device(test_device *dev);

// A file inode of `size` bytes with blocks of 1 << blkbits bytes.
quarn::inode_cache *make_file(loff_t size, unsigned int blkbits);
void destroy_file(quarn::inode_cache *inode);

// A locked page of the mapping at index, in its page cache.
quarn::page *cached_page(quarn::address_space *mapping, unsigned long index);
// A new page for a read-ahead list, with its index set.
quarn::page *new_page(unsigned long index);
// The page of the mapping at index, or null.
quarn::page *lookup(quarn::address_space *mapping, unsigned long index);

void reset();

}  // namespace fake_bufcache
