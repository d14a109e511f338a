// What the block self-test's parts share: checks, the log, files through
// the VFS, and bios with a recorded completion.
#pragma once

#include "../common/selftest_check.h"
#include "ramdisk.h"
#include "string.h"
#include "types.h"
#include "uaccess.h"
#include "vfs.h"

namespace blocktest {

using namespace quarn;
using selftest::check;
using selftest::check_eq;
using selftest::expect;
void expect_text(const char *actual, const char *expected, const char *name);

// The kernel log so far, and whether it holds text after the mark.
const char *log_text();
unsigned int log_mark();
bool log_has(const char *text, unsigned int since = 0);

// A whole small sysfs file, zero-terminated: its length or an error; a
// write of text: the result of the write.
long read_sysfs(const char *path, char *buf, size_t len);
long write_sysfs(const char *path, const char *text);
// A sysfs file that holds exactly text.
void expect_file(const char *path, const char *text, const char *name);

// A bio's completion as it was reported.
struct done_record {
	int calls;
	int error;
};
// The end callback that fills the done_record in bio_private, frees the
// page and puts the bio.
void record_done(bio *b, int error);
// A bio for the RAM disk whose completion lands in rec.
bio *tracked_bio(sector_t sector, unsigned int bytes, int rw, done_record *rec);
// Submits and waits: the completion's error.
int submit_wait(sector_t sector, unsigned int bytes, int rw);

// The RAM disk's queue held stopped (requests wait on it) or running.
void hold_queue();
void release_queue();

// The parts.
void test_boot_log();
void test_bios();
void test_limits();
void test_submission();
void test_completion();
void test_merging();
void test_scheduling();
void test_flush();
void test_sysfs();
void test_disks();
void test_elevator_fallback();
void test_mq();
void test_events();
void test_scsi();

}  // namespace blocktest
