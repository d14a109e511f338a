// pcfs: a small file system for the page-cache self-tests that stands in
// for a disk: each file's contents are a pattern computed from the
// position, reads and writes of pages are counted, and errors can be
// injected. Its device (pcfs_bdi) accounts dirty pages and writes back.
#pragma once

#include "backing_dev.h"
#include "page.h"
#include "vfs.h"

namespace quarn::selftest {

struct pcfs_state {
	int reads;		     // readpage calls
	int writes;		     // writepage calls
	int fail_reads;		     // readpage calls left that leave the page not uptodate
	int write_error;	     // writepage ends with this error
	u8 disk[16 * PAGE_SIZE];     // what writepage stored (pages 0 to 15)
};
extern pcfs_state pcfs;
extern bdi pcfs_bdi;
extern vfs_mount *pcfs_mnt;

// The byte of a file at (page index, offset) until written.
inline u8 pattern_byte(unsigned long index, unsigned long offset) { return static_cast<u8>(index * 7 + offset * 3 + 1); }
bool matches_pattern(const u8 *buf, loff_t pos, size_t len);

// Registers and mounts pcfs (setting noop_bdi up too unless the start-up
// already has): false on failure.
bool pcfs_start(bool booted = false);
// A new file of size bytes, open for reading and writing.
filp *pcfs_open(loff_t size);
void pcfs_close(filp *file);

}  // namespace quarn::selftest
