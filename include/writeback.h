// Dirty and writeback state of page-cache pages, the walk that writes a
// mapping's dirty pages, and the dirty limits that throttle the tasks
// dirtying them. Every change of a page between clean, dirty and under
// writeback keeps its flags, its mapping's tags and the zone, system,
// device and task counters consistent; counters move only together with
// the test-and-set or test-and-clear of the flag that justifies them.
#pragma once

#include "page.h"
#include "types.h"

namespace quarn {

struct address_space;
struct bdi;
struct zone;

// ---- Writeback requests -----------------------------------------------------------
constexpr int WB_SYNC_NONE = 0;
constexpr int WB_SYNC_ALL = 1;  // data integrity: every page dirty at the start is written

// Bits of writeback_request::flags.
constexpr u32 WBC_FOR_KUPDATE = 0x01;	// periodic
constexpr u32 WBC_FOR_BACKGROUND = 0x02;
constexpr u32 WBC_TAGGED_WRITEPAGES = 0x04;
constexpr u32 WBC_FOR_RECLAIM = 0x08;
constexpr u32 WBC_RANGE_CYCLIC = 0x10;
constexpr u32 WBC_FOR_SYNC = 0x20;

struct writeback_request {
	long nr_to_write;     // decremented per page written
	long pages_skipped;
	loff_t range_start;   // inclusive byte positions
	loff_t range_end;
	int sync_mode;	      // WB_SYNC_*
	u32 flags;	      // WBC_*
};

// ---- Page state --------------------------------------------------------------------
// set_page_dirty and set_page_dirty_lock are in pagemap.h.
int __set_page_dirty_nobuffers(page *pg);
// The set-dirty operation of mappings that never write back.
int page_set_dirty_flag_only(page *pg);
void account_page_dirtied(page *pg, address_space *mapping);
void account_page_cleaned(page *pg, address_space *mapping);
void account_page_redirty(page *pg);
int redirty_page_for_writepage(writeback_request *wbc, page *pg);
// Page locked: 1 when it was dirty (now clean, about to be written).
int clear_page_dirty_for_io(page *pg);
// The previous writeback bit.
int __test_set_page_writeback(page *pg, bool keep_write);
inline int set_page_writeback(page *pg) { return __test_set_page_writeback(pg, false); }
inline int set_page_writeback_keepwrite(page *pg) { return __test_set_page_writeback(pg, true); }
int page_clear_writeback_state(page *pg);
void wait_for_stable_page(page *pg);

// ---- The mapping's writeback walk --------------------------------------------------------
using writepage_fn = int (*)(page *pg, writeback_request *wbc, void *data);
void tag_pages_for_writeback(address_space *mapping, unsigned long start, unsigned long end);
int write_cache_pages(address_space *mapping, writeback_request *wbc, writepage_fn writepage, void *data);
int generic_writepages(address_space *mapping, writeback_request *wbc);
int mapping_write_dirty_pages(address_space *mapping, writeback_request *wbc);
int write_one_page(page *pg, int wait);
bool mapping_tagged(address_space *mapping, unsigned int tag);

// ---- Dirty limits ----------------------------------------------------------------------
// The tunables under /proc/sys/vm.
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;  // hundredths of a second
extern unsigned int dirty_expire_interval;
extern int laptop_mode;			       // ticks
extern int block_dump;
// Pages any task may dirty between two checks (the rate limit).
extern int ratelimit_pages;
// The smoothed copy of the hard threshold (pages).
extern unsigned long global_dirty_limit;

void dirty_thresholds_compute_global(unsigned long *background, unsigned long *dirty);
// Whether the zone's dirty, unstable and writeback pages are within its share.
bool zone_dirty_within_limit(zone *z);
unsigned long bdi_dirty_threshold_share(bdi *dev, unsigned long threshold);
int bdi_apply_min_ratio(bdi *dev, unsigned int min_ratio);
int bdi_set_max_ratio(bdi *dev, unsigned int max_ratio);
void bdi_writeout_inc(bdi *dev);
// Under the writeback completion's interrupts-off: a written page counted.
void __bdi_writeout_inc(bdi *dev);
void vm_writeout_throttle(gfp_t gfp);
void laptop_mode_io_completed(bdi *dev);
void laptop_mode_cancel_all_timers();
void laptop_mode_timer_expired(unsigned long data);
void dirty_ratelimit_recompute();
// Pages dirtied by tasks that exited before a throttle check.
extern unsigned long dirty_throttle_leaks;

}  // namespace quarn
