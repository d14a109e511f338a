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

// times(): the caller's process and reaped children, in clock ticks.
struct tms_record {
	s32 tms_utime;
	s32 tms_stime;
	s32 tms_cutime;
	s32 tms_cstime;
};
static_assert(sizeof(tms_record) == 16);
void times_fill(tms_record *tms);

// Reads and (with new_rlim) sets the task's limit pair; 0 or an error.
struct rlimit_pair;
int rlimit_do_prlimit(task_struct *task, unsigned int resource, rlimit_pair *new_rlim, rlimit_pair *old_rlim);

}  // namespace quarn
