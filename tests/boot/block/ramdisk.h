// The test RAM disk "ramtest": a request-function block driver over a
// buffer in memory, linked into test kernels that need a disk. Its size,
// limits, cache and mode come from kernel words:
//
//   ramtest.sectors=N            capacity in 512-byte sectors (2048)
//   ramtest.max_hw_sectors=N     largest request (255)
//   ramtest.max_segments=N       segments per request (128)
//   ramtest.max_segment_size=N   bytes per segment (65536)
//   ramtest.logical_block_size=N (512)
//   ramtest.cache=N              0 no write cache, 1 a write cache (flushes),
//                                2 a write cache with forced unit access (0)
//   ramtest.major=N              its major (240); 16 minors per disk
//   ramtest.name=TEXT            the disk's name ("ramtest")
//   ramtest.mode=TEXT            "request": a request function (the default);
//                                "mq": a multi-queue queue (a tag set of
//                                ramtest.depth tags, one hardware queue, CPU 0
//                                mapped to it)
//                                "removable": removable media that report
//                                media-change and eject events (0x3) when
//                                the test says so
//                                "scsi": it answers SCSI pass-through commands
//                                from a small table (TEST UNIT READY, INQUIRY,
//                                READ CAPACITY(10), READ(10), WRITE(10), MODE
//                                SELECT(10), START STOP UNIT; others: CHECK
//                                CONDITION, ILLEGAL REQUEST)
//   ramtest.depth=N              tags of the multi-queue mode (64)
//
// (ramdisk_boot.cpp reads them and adds the disk; a benchmark module
// links ramdisk.cpp alone and makes disks of its own.)
//
// The driver serves requests in its request function as they come, unless
// a test holds the queue stopped; it keeps a trace of what it served and
// can be told to fail sectors or flushes.
#pragma once

#include "blk_mq.h"
#include "blkdev_queue.h"
#include "genhd.h"

namespace ramtest {

using namespace quarn;

// One request as the driver served it.
struct served {
	sector_t sector;
	unsigned int sectors;
	u64 flags;	// the request's command flags
	int error;	// what the driver completed it with
};

struct ramtest_disk {
	gendisk *disk;
	blkdev_queue *q;
	spinlock_t lock;
	u8 *data;
	sector_t sectors;
	// Fault injection: requests touching [fail_sector, fail_sector +
	// fail_count) complete with fail_error; flushes with flush_error.
	sector_t fail_sector;
	unsigned int fail_count;
	int fail_error;
	int flush_error;
	// Requests are counted; copy 0 leaves the data alone (speed figures).
	bool copy;
	unsigned long nr_served;
	unsigned long nr_flushes;
	served trace[256];
	unsigned int trace_len;
	// The block device of the whole disk.
	bdev_cache *whole;
	// Multi-queue mode: the tag set, and requests held started for a test
	// (hold_mq), completed by release_held.
	bool mq;
	mq_tag_set set;
	bool hold_mq;
	blkdev_requests *held[64];
	unsigned int nr_held;
	// Removable mode: the events the next check reports (then cleared),
	// and the checks made.
	unsigned int report_events;
	unsigned long nr_checks;
	// SCSI mode: the last command's opcode and time-out, and the commands
	// served.
	u8 last_opcode;
	unsigned int last_timeout;
	unsigned long nr_commands;
	bool scsi_mode;
};

// A disk's set-up: what the kernel words give the one of a test kernel.
struct ramtest_config {
	sector_t sectors = 2048;
	unsigned int max_hw_sectors = BLK_DEF_MAX_SECTORS;
	unsigned int max_segments = BLK_MAX_SEGMENTS;
	unsigned int max_segment_size = BLK_MAX_SEGMENT_SIZE;
	unsigned int logical_block_size = 512;
	unsigned int cache = 0;
	unsigned int major = 240;
	unsigned int first_minor = 0;
	const char *name = "ramtest";
	int flags = 0;	// GENHD_FL_* the driver sets
	bool mq = false;
	bool removable = false;
	bool scsi = false;
	unsigned int depth = 64;
};

// A disk made and added (a benchmark module makes its own), or null; and
// its removal.
ramtest_disk *create(const ramtest_config &config);
void destroy(ramtest_disk *rd);

// The disk of a test kernel (set up at the late boot level), or null when
// it failed.
ramtest_disk *disk();
// Forget a disk's trace and faults.
void reset(ramtest_disk *rd);
// Completes the multi-queue requests held so far.
void release_held(ramtest_disk *rd);
// A bio of one page for [sector, sector + bytes / 512) of a whole disk,
// with the page allocated (bytes at most 4096); ended by end_io.
bio *make_bio(ramtest_disk *rd, sector_t sector, unsigned int bytes, int rw, bio_end_io_t end_io = nullptr);
// The same on the test kernel's disk.
void reset();
bio *make_bio(sector_t sector, unsigned int bytes, int rw, bio_end_io_t end_io = nullptr);

}  // namespace ramtest
