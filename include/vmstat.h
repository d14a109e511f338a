// The /proc/vmstat source: 35 lines "name value", the 33 system-wide
// page counters and the two dirty thresholds. The proc file walks them
// with start/line/stop; every start takes a fresh snapshot.
#pragma once

#include "mmzone.h"
#include "types.h"

namespace quarn {

// All 35 values in line order.
void vmstat_snapshot(unsigned long *values);
// The dirty thresholds of lines 33 and 34 (0 until dirty limits are kept).
void vmstat_dirty_thresholds(unsigned long *dirty, unsigned long *background);
// A snapshot for a read starting at line pos: null at pos >= 35 (error
// 0) or when it cannot be allocated (error -ENOMEM).
unsigned long *vmstat_start(unsigned long pos, int *error);
// Line pos of a snapshot into buf; the characters written.
int vmstat_line_format(const unsigned long *values, unsigned long pos, char *buf, size_t size);
void vmstat_stop(unsigned long *values);
// Creates /proc/vmstat (a device-level initcall).
int vmstat_proc_create();

}  // namespace quarn
