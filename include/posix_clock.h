// Dynamic POSIX clocks: a driver exposes a clock as a character device;
// clock system calls with a negative id whose low three bits are 3 reach
// its operations through the open file whose descriptor the id encodes
// (descriptor = ~(id >> 3)).
#pragma once

#include "atomic.h"
#include "cdev.h"
#include "semaphore.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct filp;
struct itimerspec;
struct k_itimer;
struct module;
struct poll_wait_table;
struct posix_clock;
struct timespec64;
struct timex;
struct vm_area_struct;

struct posix_clock_operations {
	module *owner;
	int (*clock_adjtime)(posix_clock *pc, timex *tx);
	int (*clock_gettime)(posix_clock *pc, timespec64 *ts);
	int (*clock_getres)(posix_clock *pc, timespec64 *ts);
	int (*clock_settime)(posix_clock *pc, const timespec64 *ts);
	int (*timer_create)(posix_clock *pc, k_itimer *timer);
	int (*timer_delete)(posix_clock *pc, k_itimer *timer);
	void (*timer_gettime)(posix_clock *pc, k_itimer *timer, itimerspec *setting);
	int (*timer_settime)(posix_clock *pc, k_itimer *timer, int flags, itimerspec *setting, itimerspec *old);
	int (*fasync)(posix_clock *pc, int fd, filp *file, int on);
	long (*ioctl)(posix_clock *pc, unsigned int cmd, unsigned long arg);
	int (*mmap)(posix_clock *pc, vm_area_struct *vma);
	int (*open)(posix_clock *pc, u32 f_mode);
	unsigned int (*poll)(posix_clock *pc, filp *file, poll_wait_table *wait);
	int (*release)(posix_clock *pc);
	ssize_t (*read)(posix_clock *pc, unsigned int flags, user_ptr<char> buf, size_t count);
};

// Embedded in its driver's record.
struct posix_clock {
	posix_clock_operations ops;
	cdev cdev;
	atomic_t refs;
	rwsem rwsem;
	bool zombie;
	// Runs when the last reference goes (registration and open files).
	void (*release)(posix_clock *clk);
};

int posix_clock_register(posix_clock *clk, dev_t devid);
void posix_clock_unregister(posix_clock *clk);

}  // namespace quarn
