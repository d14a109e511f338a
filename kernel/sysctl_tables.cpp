// The base sysctl tree: the directories kernel, vm, fs, debug and dev
// under /proc/sys, registered once at boot through the proc layer.
//
// Most entries show a variable that belongs to the subsystem that uses it;
// the names below are the ones those subsystems define.
#include "console.h"
#include "kmod.h"
#include "mmzone.h"
#include "panic.h"
#include "printk.h"
#include "setup.h"
#include "sysctl.h"
#include "vsprintf.h"

namespace quarn {

// ---- The owners' variables and handlers ---------------------------------------------

// Scheduler.
extern int sysctl_sched_child_runs_first;
// These types must match the owners' definitions by hand. The linker does not compare variable
// types, and the tables take both the length and the choice of handler from what is declared here.
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
// The handlers share one signature, that of the handler slot in a table entry. An entry with its
// own handler does not go straight to the generic code; the owner's function decides what a read
// or write does.
int sched_rt_sysctl_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int sched_rr_sysctl_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
// Processes, signals, credentials, locking, modules, helpers.
extern int real_root_dev;
extern int signal_print_fatal;
extern int modules_disabled;
// The declared size counts: it becomes maxlen, so proc_dostring stores at most 255 characters and
// the terminator.
extern char uevent_helper[256];
extern int max_threads;
int fork_threads_max_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
// A whole table supplied by its owner and hung in as a directory. Its size is unknown here, so it
// has to carry its own end entry.
extern sysctl_table_entry random_sysctl_table[];
extern int overflowuid;
extern int overflowgid;
extern int pid_max;
// Unlike the constants further down, the limits of pid_max belong to its owner. The table holds
// their addresses, so a value the owner sets later is the one the next write is checked against.
extern int pid_max_min;
extern int pid_max_max;
extern int max_lock_depth;
// Memory.
extern int randomize_va_space;
extern int overcommit_memory;
extern int overcommit_ratio;
// An unsigned long, as are the other byte and kilobyte settings declared without int. Such a
// variable needs an unsigned-long handler, and the int handlers need an int-sized one.
extern unsigned long overcommit_kbytes;
int overcommit_ratio_sysctl_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int overcommit_kbytes_sysctl_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern int page_cluster;
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern unsigned int dirtytime_expire_interval;
int dirty_background_ratio_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int dirty_background_bytes_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int dirty_ratio_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int dirty_bytes_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int dirty_writeback_centisecs_handler(sysctl_table_entry *, int, user_ptr<void>, size_t *,
				      loff_t *);
int dirtytime_interval_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int pdflush_proc_obsolete(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
extern int vm_swappiness;
int lowmem_reserve_ratio_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
extern int sysctl_drop_caches;
int drop_caches_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int min_free_kbytes_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
int pagelist_fraction_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
extern int max_map_count;
extern int laptop_mode;
extern int block_dump;
extern int sysctl_vfs_cache_pressure;
extern int legacy_va_layout;
extern unsigned long dac_mmap_min_addr;
int mmap_min_addr_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
extern unsigned long user_reserve_kbytes;
extern unsigned long admin_reserve_kbytes;
// File systems.
extern unsigned long inodes_stat[7];
int icache_stat_sysctl_read(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
// One array behind two entries of the fs table: file-nr shows all three values, file-max exposes
// just the third for writing.
extern unsigned long files_stat[3];  // open, free, maximum
int filp_nr_files_sysctl_read(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
extern int sysctl_nr_open;
extern unsigned long dentry_stat[6];
int dcache_stat_sysctl_read(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
extern int fs_overflowuid;
extern int fs_overflowgid;
extern int leases_enable;
extern int lease_break_time;
extern int inotify_max_user_instances;
extern int inotify_max_user_watches;
extern int inotify_max_queued_events;
extern unsigned long max_user_watches;
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int suid_dumpable;
extern unsigned int pipe_size_limit;
int pipe_size_limit_sysctl(sysctl_table_entry *, int, user_ptr<void>, size_t *, loff_t *);
// Traps.
extern int show_unhandled_signals;

namespace {

// Bounds.
int neg_one = -1;
int zero;
int one = 1;
int two = 2;
int hundred = 100;
int ten_thousand = 10000;
// The largest 16-bit id, used for the overflow ids of both the kernel and the fs directory.
int overflow_max = 65535;
int four = 4;
int nr_open_min = 32;
// Equals 2^30 - 32, so it is a multiple of nr_open_min and fits an int.
int nr_open_max = 1073741792;
// An unsigned value cannot be below this, so as a minimum it refuses nothing; for the epoll entry
// the maximum is the bound that has an effect.
unsigned long ulong_zero;
unsigned long ulong_one = 1;
unsigned long dirty_bytes_min = 8192;
// Declared unsigned long although it is the largest 32-bit signed value, because
// proc_doulongvec_minmax reads its bounds as unsigned long.
unsigned long long_max = 2147483647;
int pipe_min_size = 4096;

// Read-only facts with no other home.
int ngroups_max = 65536;
// Shown through proc_dointvec, which would store a written value; the 0444 mode of the entry is
// what marks it read-only. The same goes for ngroups_max.
int cap_last_cap = 37;

// Read and search for everyone, write for nobody.
constexpr u16 DIR_MODE = 0555;

// The initialisers are positional: name, data, length, mode, child table, handler, and the two
// bounds last. var must be the object itself, not a pointer to it, since sizeof gives the length;
// for an array that covers all its elements, and a vector handler then shows each of them.
#define ENTRY(name, var, mode, handler) \
	{ name, &(var), sizeof(var), mode, nullptr, handler, nullptr, nullptr, nullptr }
// lo and hi are addresses, and nullptr leaves that side open. They take effect only if the handler
// looks at them: plain proc_dointvec and proc_dostring ignore both.
#define ENTRY_MINMAX(name, var, mode, handler, lo, hi) \
	{ name, &(var), sizeof(var), mode, nullptr, handler, nullptr, lo, hi }
// A directory is an entry with a child table and neither data nor handler.
#define DIRECTORY(name, table) \
	{ name, nullptr, 0, DIR_MODE, table, nullptr, nullptr, nullptr, nullptr }
// Tables are handed over without a length, so each one must finish with this nameless entry;
// without it a walk would run past the array.
#define END_OF_TABLE { nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr }

// The data values 1 and 2 are not addresses but tell the shared handler which of the two entries
// it serves. A generic handler must not be put on these entries, as it would use 1 or 2 as a
// pointer. Each has room for two 32-bit words and is open to the owner alone.
sysctl_table_entry usermodehelper_table[] = {
	{"bset", reinterpret_cast<void *>(1), 2 * sizeof(u32), 0600, nullptr,
	 usermodehelper_cap_sysctl, nullptr, nullptr, nullptr},
	{"inheritable", reinterpret_cast<void *>(2), 2 * sizeof(u32), 0600, nullptr,
	 usermodehelper_cap_sysctl, nullptr, nullptr, nullptr},
	END_OF_TABLE,
};

// tainted and cad_pid have no data pointer because their handlers work on a local copy; a generic
// handler would treat the null as nothing to show. modules_disabled has 1 as both minimum and
// maximum, so it can be switched on but a written 0 is refused. printk_ratelimit is stored in
// ticks and shown in seconds. dmesg_restrict and kptr_restrict need CAP_SYS_ADMIN for a write on
// top of the file mode.
sysctl_table_entry kern_table[] = {
	ENTRY("sched_child_runs_first", sysctl_sched_child_runs_first, 0644, proc_dointvec),
	ENTRY("sched_rt_period_us", sysctl_sched_rt_period, 0644, sched_rt_sysctl_handler),
	ENTRY("sched_rt_runtime_us", sysctl_sched_rt_runtime, 0644, sched_rt_sysctl_handler),
	ENTRY("sched_rr_timeslice_ms", sched_rr_timeslice, 0644, sched_rr_sysctl_handler),
	ENTRY("panic", panic_timeout, 0644, proc_dointvec),
	{"tainted", nullptr, sizeof(long), 0644, nullptr, proc_dotaint, nullptr, nullptr, nullptr},
	ENTRY_MINMAX("sysctl_writes_strict", sysctl_writes_strict, 0644, proc_dointvec_minmax,
		     &neg_one, &one),
	ENTRY("real-root-dev", real_root_dev, 0644, proc_dointvec),
	ENTRY("print-fatal-signals", signal_print_fatal, 0644, proc_dointvec),
	ENTRY("ctrl-alt-del", ctrl_alt_del_flag, 0644, proc_dointvec),
	ENTRY("modprobe", modprobe_program_path, 0644, proc_dostring),
	ENTRY_MINMAX("modules_disabled", modules_disabled, 0644, proc_dointvec_minmax, &one, &one),
	ENTRY("hotplug", uevent_helper, 0644, proc_dostring),
	{"cad_pid", nullptr, sizeof(int), 0600, nullptr, proc_docadpid, nullptr, nullptr, nullptr},
	ENTRY("threads-max", max_threads, 0644, fork_threads_max_sysctl),
	DIRECTORY("random", random_sysctl_table),
	DIRECTORY("usermodehelper", usermodehelper_table),
	ENTRY_MINMAX("overflowuid", overflowuid, 0644, proc_dointvec_minmax, &zero, &overflow_max),
	ENTRY_MINMAX("overflowgid", overflowgid, 0644, proc_dointvec_minmax, &zero, &overflow_max),
	ENTRY_MINMAX("pid_max", pid_max, 0644, proc_dointvec_minmax, &pid_max_min, &pid_max_max),
	ENTRY("panic_on_oops", panic_on_oops, 0644, proc_dointvec),
	ENTRY("printk", console_printk, 0644, proc_dointvec),
	ENTRY("printk_ratelimit", printk_ratelimit_window.interval, 0644, proc_dointvec_jiffies),
	ENTRY("printk_ratelimit_burst", printk_ratelimit_window.burst, 0644, proc_dointvec),
	ENTRY_MINMAX("printk_delay", printk_delay_msec, 0644, proc_dointvec_minmax, &zero,
		     &ten_thousand),
	ENTRY_MINMAX("dmesg_restrict", dmesg_restrict, 0644, proc_dointvec_minmax_admin, &zero,
		     &one),
	ENTRY_MINMAX("kptr_restrict", kptr_restrict, 0644, proc_dointvec_minmax_admin, &zero,
		     &two),
	ENTRY("ngroups_max", ngroups_max, 0444, proc_dointvec),
	ENTRY("cap_last_cap", cap_last_cap, 0444, proc_dointvec),
	ENTRY("randomize_va_space", randomize_va_space, 0644, proc_dointvec),
	ENTRY("max_lock_depth", max_lock_depth, 0644, proc_dointvec),
	ENTRY("poweroff_cmd", poweroff_cmd, 0644, proc_dostring),
	ENTRY_MINMAX("panic_on_warn", panic_on_warn, 0644, proc_dointvec_minmax, &zero, &one),
	END_OF_TABLE,
};

// Many entries here name an owner's handler, so a write may do more than store the number.
// laptop_mode is written in seconds and kept in ticks. The two reserve entries use the
// unsigned-long handler without bounds, while page-cluster and max_map_count have a minimum of 0
// and no maximum. nr_pdflush_threads has no variable at all: its length is 0 and its handler
// supplies the whole answer.
sysctl_table_entry vm_table[] = {
	ENTRY_MINMAX("overcommit_memory", overcommit_memory, 0644, proc_dointvec_minmax, &zero,
		     &two),
	ENTRY_MINMAX("panic_on_oom", sysctl_panic_on_oom, 0644, proc_dointvec_minmax, &zero, &two),
	ENTRY("oom_kill_allocating_task", sysctl_oom_kill_allocating_task, 0644, proc_dointvec),
	ENTRY("oom_dump_tasks", sysctl_oom_dump_tasks, 0644, proc_dointvec),
	ENTRY("overcommit_ratio", overcommit_ratio, 0644, overcommit_ratio_sysctl_handler),
	ENTRY("overcommit_kbytes", overcommit_kbytes, 0644, overcommit_kbytes_sysctl_handler),
	ENTRY_MINMAX("page-cluster", page_cluster, 0644, proc_dointvec_minmax, &zero, nullptr),
	ENTRY_MINMAX("dirty_background_ratio", dirty_background_ratio, 0644,
		     dirty_background_ratio_handler, &zero, &hundred),
	ENTRY_MINMAX("dirty_background_bytes", dirty_background_bytes, 0644,
		     dirty_background_bytes_handler, &ulong_one, nullptr),
	ENTRY_MINMAX("dirty_ratio", vm_dirty_ratio, 0644, dirty_ratio_handler, &zero, &hundred),
	ENTRY_MINMAX("dirty_bytes", vm_dirty_bytes, 0644, dirty_bytes_handler, &dirty_bytes_min,
		     nullptr),
	ENTRY("dirty_writeback_centisecs", dirty_writeback_interval, 0644,
	      dirty_writeback_centisecs_handler),
	ENTRY_MINMAX("dirty_expire_centisecs", dirty_expire_interval, 0644, proc_dointvec_minmax,
		     &zero, nullptr),
	ENTRY_MINMAX("dirtytime_expire_seconds", dirtytime_expire_interval, 0644,
		     dirtytime_interval_sysctl, &zero, nullptr),
	{"nr_pdflush_threads", nullptr, 0, 0444, nullptr, pdflush_proc_obsolete, nullptr, nullptr,
	 nullptr},
	ENTRY_MINMAX("swappiness", vm_swappiness, 0644, proc_dointvec_minmax, &zero, &hundred),
	ENTRY("lowmem_reserve_ratio", sysctl_lowmem_reserve_ratio, 0644,
	      lowmem_reserve_ratio_sysctl),
	ENTRY_MINMAX("drop_caches", sysctl_drop_caches, 0644, drop_caches_sysctl, &one, &four),
	ENTRY_MINMAX("min_free_kbytes", min_free_kbytes, 0644, min_free_kbytes_sysctl, &zero,
		     nullptr),
	ENTRY_MINMAX("percpu_pagelist_fraction", percpu_pagelist_fraction, 0644,
		     pagelist_fraction_sysctl, &zero, nullptr),
	ENTRY_MINMAX("max_map_count", max_map_count, 0644, proc_dointvec_minmax, &zero, nullptr),
	ENTRY("laptop_mode", laptop_mode, 0644, proc_dointvec_jiffies),
	ENTRY("block_dump", block_dump, 0644, proc_dointvec),
	ENTRY("vfs_cache_pressure", sysctl_vfs_cache_pressure, 0644, proc_dointvec),
	ENTRY("legacy_va_layout", legacy_va_layout, 0644, proc_dointvec),
	ENTRY("mmap_min_addr", dac_mmap_min_addr, 0644, mmap_min_addr_sysctl),
	ENTRY("user_reserve_kbytes", user_reserve_kbytes, 0644, proc_doulongvec_minmax),
	ENTRY("admin_reserve_kbytes", admin_reserve_kbytes, 0644, proc_doulongvec_minmax),
	END_OF_TABLE,
};

// All three limits are ints that may be 0 but not negative, with no upper bound of their own.
sysctl_table_entry inotify_table[] = {
	ENTRY_MINMAX("max_user_instances", inotify_max_user_instances, 0644, proc_dointvec_minmax,
		     &zero, nullptr),
	ENTRY_MINMAX("max_user_watches", inotify_max_user_watches, 0644, proc_dointvec_minmax,
		     &zero, nullptr),
	ENTRY_MINMAX("max_queued_events", inotify_max_queued_events, 0644, proc_dointvec_minmax,
		     &zero, nullptr),
	END_OF_TABLE,
};

// Shares its entry name with the inotify table but not its variable or type: this one is an
// unsigned long, so it needs the unsigned-long handler and bounds. Values up to 2147483647 are
// accepted.
sysctl_table_entry epoll_table[] = {
	ENTRY_MINMAX("max_user_watches", max_user_watches, 0644, proc_doulongvec_minmax,
		     &ulong_zero, &long_max),
	END_OF_TABLE,
};

// Several entries are windows on one array: inode-nr shows the first two values of inodes_stat and
// inode-state all seven. They are written out in full because ENTRY would take the size of the
// whole array. file-max points at the third element of files_stat, so a write there also changes
// what file-nr shows. The overflow ids are variables separate from those of the kernel directory,
// though they have the same names and limits.
sysctl_table_entry fs_table[] = {
	{"inode-nr", inodes_stat, 2 * sizeof(long), 0444, nullptr, icache_stat_sysctl_read,
	 nullptr, nullptr, nullptr},
	{"inode-state", inodes_stat, 7 * sizeof(long), 0444, nullptr, icache_stat_sysctl_read,
	 nullptr, nullptr, nullptr},
	{"file-nr", files_stat, 3 * sizeof(long), 0444, nullptr, filp_nr_files_sysctl_read,
	 nullptr, nullptr, nullptr},
	{"file-max", &files_stat[2], sizeof(long), 0644, nullptr, proc_doulongvec_minmax,
	 nullptr, nullptr, nullptr},
	ENTRY_MINMAX("nr_open", sysctl_nr_open, 0644, proc_dointvec_minmax, &nr_open_min,
		     &nr_open_max),
	{"dentry-state", dentry_stat, 6 * sizeof(long), 0444, nullptr, dcache_stat_sysctl_read,
	 nullptr, nullptr, nullptr},
	ENTRY_MINMAX("overflowuid", fs_overflowuid, 0644, proc_dointvec_minmax, &zero,
		     &overflow_max),
	ENTRY_MINMAX("overflowgid", fs_overflowgid, 0644, proc_dointvec_minmax, &zero,
		     &overflow_max),
	ENTRY("leases-enable", leases_enable, 0644, proc_dointvec),
	ENTRY("lease-break-time", lease_break_time, 0644, proc_dointvec),
	DIRECTORY("inotify", inotify_table),
	DIRECTORY("epoll", epoll_table),
	ENTRY_MINMAX("protected_symlinks", sysctl_protected_symlinks, 0600, proc_dointvec_minmax,
		     &zero, &one),
	ENTRY_MINMAX("protected_hardlinks", sysctl_protected_hardlinks, 0600,
		     proc_dointvec_minmax, &zero, &one),
	ENTRY_MINMAX("suid_dumpable", suid_dumpable, 0644, proc_dointvec_minmax, &zero, &two),
	ENTRY_MINMAX("pipe-max-size", pipe_size_limit, 0644, pipe_size_limit_sysctl,
		     &pipe_min_size, nullptr),
	END_OF_TABLE,
};

sysctl_table_entry debug_table[] = {
	ENTRY("exception-trace", show_unhandled_signals, 0644, proc_dointvec),
	END_OF_TABLE,
};

// Holds nothing but the end entry, so the dev directory exists without any entries from this
// table.
sysctl_table_entry dev_table[] = {
	END_OF_TABLE,
};

}  // namespace

// The top level: each directory name is paired with its table above. A new table becomes visible
// only once it is listed here or in one of the tables reached from here.
sysctl_table_entry sysctl_base_table[] = {
	DIRECTORY("kernel", kern_table),
	DIRECTORY("vm", vm_table),
	DIRECTORY("fs", fs_table),
	DIRECTORY("debug", debug_table),
	DIRECTORY("dev", dev_table),
	END_OF_TABLE,
};

// Meant to run once, at boot. It reports success in every case, as the result of the registration
// is not looked at.
int sysctl_register_root_table()
{
	// Passes the static table itself, not a temporary, so the entries remain in place for as long
	// as the kernel runs.
	register_sysctl_table(sysctl_base_table);
	return 0;
}

}  // namespace quarn
