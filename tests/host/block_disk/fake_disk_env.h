// Host stand-ins for the disk code's neighbours, and a disk whose sectors
// are an image in memory that the partition parsers read.
#pragma once

#include <string>
#include <vector>

#include "blkdev_queue.h"
#include "genhd.h"

namespace fake_disk {

struct image_disk {
	quarn::gendisk disk;
	quarn::blkdev_queue queue;
	quarn::bdev_cache bdev;
	std::vector<quarn::u8> sectors;		 // the image
	std::vector<quarn::sector_t> failing;	 // sectors that give read errors
};

// A disk of `count` 512-byte sectors of zeros, named name, with 16
// partition slots and the given logical block size.
image_disk *make_image_disk(const char *name, quarn::sector_t count, unsigned int block_size = 512);
void destroy_image_disk(image_disk *d);
quarn::u8 *sector(image_disk *d, quarn::sector_t n);

// Module requests made by the device-number map.
std::vector<std::string> &module_requests();

}  // namespace fake_disk
