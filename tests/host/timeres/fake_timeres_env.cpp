// Stand-ins for what the resource trees and the alarm timers call: pages
// (every record counts as a slab object), proc and sequence files, device
// messages and managed resources, wait queues, hrtimers, clocks, the
// platform bus and descriptors.
#include <cstring>

#include "device.h"
#include "slab.h"
#include "hrtimer.h"
#include "page.h"
#include "platform_device.h"
#include "posix_timers.h"
#include "proc_fs.h"
#include "sched.h"
#include "seq_file.h"
#include "timekeeping.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

namespace {
// Lets the resource trees and alarm timers link and run without the rest of the kernel. Most
// functions here do nothing and report success or null, so no timer fires, no task sleeps and the
// clock stays at 0. A few do real work because callers use their results: memory for managed
// resources, the slab page, clearing a timer and the time arithmetic.
page slab_page = {};
}  // namespace

page *virt_to_page(const void *)
{
	// Set again on each call, so a caller that changed the shared page's flags still gets a slab
	// page next time.
	slab_page.flags = 1u << PG_slab;
	return &slab_page;
}
proc_entry *proc_create_data(const char *, umode_t, proc_entry *, const file_ops *, void *) { return nullptr; }
int seq_open(filp *, const seq_iter_ops *) { return 0; }
int seq_release(inode_cache *, filp *) { return 0; }
ssize_t seq_read(filp *, user_ptr<char>, size_t, loff_t *) { return 0; }
loff_t seq_lseek(filp *, loff_t, int) { return 0; }
int seq_printf(seq_file *, const char *, ...) { return 0; }
void dev_err(const device *, const char *, ...) {}
// Plain zeroed memory, which devres_free() gives back. Nothing is tied to the device, as
// devres_add() keeps no record.
void *devres_alloc(devres_release_fn, size_t size, gfp_t) { return kzalloc(size, GFP_KERNEL); }
void devres_add(device *, void *) {}
void devres_free(void *res) { kfree(res); }
int devres_release(device *, devres_release_fn, devres_match_fn, void *) { return 0; }
int devres_destroy(device *, devres_release_fn, devres_match_fn, void *) { return 0; }
void dump_stack() {}
void add_wait_queue(waitqueue_head *, waitqueue_entry *) {}
void remove_wait_queue(waitqueue_head *, waitqueue_entry *) {}
void __wake_up(waitqueue_head *, unsigned int, int, void *) {}
void schedule() {}
task_struct *get_current() { return nullptr; }
void set_current_state(long) {}

// Clears the whole timer, its function included, so a caller has to set the function after this
// call.
void hrtimer_init(hrtimer *timer, int, int) { std::memset(timer, 0, sizeof(*timer)); }
int hrtimer_start_range_ns(hrtimer *, ktime, u64, int) { return 0; }
int hrtimer_try_to_cancel(hrtimer *) { return 0; }
ktime ktime_get_with_offset(int) { return 0; }
void posix_timers_register_clock(int, const posix_clock_ops *) {}
int __platform_driver_register(platform_driver_desc *, module *) { return 0; }
void platform_driver_unregister(platform_driver_desc *) {}
platform_device *platform_device_register_full(const platform_device_template *) { return nullptr; }
filp *fget(unsigned int) { return nullptr; }
int default_wake_function(waitqueue_entry *, unsigned int, int, void *) { return 0; }
ktime ktime_add_safe(ktime a, ktime b) { return a + b; }
// 1,500,000,000 ns become 1 s and 500,000,000 ns; the seconds have to fit in 32 bits.
timespec ns_to_timespec(s64 ns) { return {static_cast<s32>(ns / 1000000000), static_cast<s32>(ns % 1000000000)}; }
void fput(filp *) {}

}  // namespace quarn
