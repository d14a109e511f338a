// What the host stand-ins of the file and directory calls record, and the
// time they report.
#pragma once

#include <utility>
#include <vector>

#include "types.h"

namespace calls_fakes {

extern quarn::s32 now_sec;
extern quarn::s32 now_nsec;
// cap_inode_has_file_caps answers this; a drop clears it and is counted.
extern int file_caps;
extern int file_caps_dropped;
// The masks of the change events sent, in order.
extern std::vector<quarn::u32> events;
// Signals sent, by number.
extern int signals[32];
// Writeback waits and starts of the page cache, and their ranges.
extern int waits;
extern int writebacks;
extern std::vector<std::pair<quarn::loff_t, quarn::loff_t>> ranges;

void reset();

}  // namespace calls_fakes
