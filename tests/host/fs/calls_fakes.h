// What the host stand-ins of the file and directory calls record, and the
// time they report.
#pragma once

#include <utility>
#include <vector>

#include "signal.h"
#include "types.h"

namespace quarn {
struct pid;
struct inode_cache;
}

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

// Signals posted through signal_send_info_locked: number, the record
// (null for the kernel's mark) and whether to the whole process.
struct posted {
	int signal;
	bool with_info;
	quarn::siginfo info;
	int group;
};
extern std::vector<posted> sent;
// The pid records the tests use: pid_of(n) has number n; the current task
// is the one process whose pid is pid_of(self_nr).
quarn::pid *pid_of(int nr);
extern int self_nr;

// A delegation held on this inode (null: none) until a wait for its
// break ends, which answers deleg_wait_result; the waits are counted.
extern quarn::inode_cache *delegated_inode;
extern int deleg_wait_result;
extern int deleg_waits;

void reset();

}  // namespace calls_fakes
