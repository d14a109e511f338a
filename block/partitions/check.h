// The partition scan: one state per re-read of a disk's table, filled by
// the parsers (GPT first, then MBR) and turned into partitions by the
// rescan. What the parsers share.
#pragma once

#include "genhd.h"

namespace quarn {

struct page;

// One partition a parser found; index = partition number.
struct partition_scan_entry {
	sector_t from;
	sector_t size;
	int flags;		// ADDPART_FLAG_*
	bool has_info;
	partition_identity info;
};

struct partition_scan_state {
	bdev_cache *bdev;		// the whole disk being scanned
	char name[DISK_NAME_LEN];	// the disk's name, or "p" when it ends in a digit
	partition_scan_entry *parts;
	int next;			// next number for logical partitions (MBR)
	int limit;			// the disk's partition slots
	bool access_beyond_eod;		// a parser read at or beyond the capacity
	char *pp_buf;			// the log line being built (one page)
};

constexpr unsigned int PARTITION_LINE_SIZE = 4096;

// The disk's table: a state with the partitions found (freed with
// partition_scan_free), null when no parser knew the disk, or an error
// pointer (-ENOSPC when a read went beyond the end, else the read error).
partition_scan_state *partition_scan(bdev_cache *bdev);
void partition_scan_free(partition_scan_state *state);

// Sector n of the disk for a parser: null at or beyond the capacity (the
// beyond-end flag is set) or on a read error.
u8 *partition_read_sector(partition_scan_state *state, sector_t n, page **handle);
void partition_put_sector(page *handle);
// Appends to the log line (within its page).
void partition_line_append(partition_scan_state *state, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Records partition n (only below the limit) and names it in the line.
void partition_record(partition_scan_state *state, int n, sector_t from, sector_t size);
// The logical block size of the scanned disk (512 without a queue).
unsigned int partition_block_size(const partition_scan_state *state);

// Each returns 1 (a table found), 0 (none of its kind) or -1 (read error).
int gpt_partition_parse(partition_scan_state *state);
int mbr_partition_parse(partition_scan_state *state);
// Set by the boot option "gpt": GPT without a protective MBR, and the
// alternate header when the primary is damaged.
extern bool gpt_force;

}  // namespace quarn
