// Resource usage as wait4 and getrusage report it (the o32 record).
#pragma once

#include "types.h"

namespace quarn {

struct task_struct;

struct timeval_o32 {
	s32 tv_sec;
	s32 tv_usec;
};

// 72 bytes.
struct rusage {
	timeval_o32 ru_utime;
	timeval_o32 ru_stime;
	s32 ru_maxrss;	// KiB
	s32 ru_ixrss;
	s32 ru_idrss;
	s32 ru_isrss;
	s32 ru_minflt;
	s32 ru_majflt;
	s32 ru_nswap;
	s32 ru_inblock;
	s32 ru_oublock;
	s32 ru_msgsnd;
	s32 ru_msgrcv;
	s32 ru_nsignals;
	s32 ru_nvcsw;
	s32 ru_nivcsw;
};
static_assert(sizeof(rusage) == 72);

constexpr int RUSAGE_SELF = 0;
constexpr int RUSAGE_CHILDREN = -1;
constexpr int RUSAGE_BOTH = -2;
constexpr int RUSAGE_THREAD = 1;

// Fills out with the usage of the task (who: RUSAGE_*).
void task_getrusage(task_struct *task, int who, rusage *out);

}  // namespace quarn
