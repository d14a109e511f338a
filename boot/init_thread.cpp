// The init thread (pid 1): it runs every subsystem's initialisation
// routine in level order, unpacks the root archive (an initcall of the
// "fs" level), opens the console, releases the boot-only memory and then
// becomes the first user program.
//
// init_thread_main and the exec routines run after the boot-only region
// is gone, so they and every text they use stay in the permanent image.
#include "async.h"
#include "blkdev.h"
#include "completion.h"
#include "device.h"
#include "err.h"
#include "exec.h"
#include "fs.h"
#include "irq.h"
#include "irqflags.h"
#include "kmod.h"
#include "ktime.h"
#include "mm.h"
#include "moduleparam.h"
#include "panic.h"
#include "pid.h"
#include "printk.h"
#include "random.h"
#include "sched.h"
#include "sections.h"
#include "setup.h"
#include "start.h"
#include "string.h"
#include "thread_info.h"

namespace quarn {

// Parameter initcall_debug: log every initcall and its time.
bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

namespace {

// Every allocation flag: the allocators may sleep, do I/O and reclaim.
constexpr gfp_t ALL_ALLOCATION_FLAGS = 0x1FFFFFF;

constexpr const char *fallback_inits[] = {
	"/etc/preinit", "/sbin/init", "/etc/init", "/bin/init", "/bin/sh",
};

// Module loading runs a module's init through initcall_run_one long after
// the boot-only region is freed: both stay in the permanent image.
int initcall_run_debug(initcall_t fn)
{
	printk(KERN_DEBUG "calling  %pF @ %i\n", reinterpret_cast<void *>(fn),
	       __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr));
	ktime start = ktime_get();
	int ret = fn();
	ktime elapsed = ktime_get() - start;
	printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n",
	       reinterpret_cast<void *>(fn), ret, static_cast<long long>(elapsed >> 10));
	return ret;
}

__boot_text void run_initcall_levels()
{
	for (int level = 0; level < INITCALL_LEVELS; level++) {
		// A parse cuts the text up in place: each level reads a fresh copy.
		strcpy(initcall_cmdline, saved_cmdline);
		param_parse_argument_string(initcall_level_names[level], initcall_cmdline,
					    builtin_params(), builtin_param_count(),
					    static_cast<s16>(level), static_cast<s16>(level), nullptr,
					    boot_repair_option_text);
		for (initcall_t *fn = initcall_level_bounds[level];
		     fn < initcall_level_bounds[level + 1]; fn++)
			initcall_run_one(*fn);
	}
}

// Descriptors 0, 1 and 2 of the first program are the console.
__boot_text void open_initial_console()
{
	if (syscall_open(kernel_ptr("/dev/console"), O_RDWR, 0) < 0)
		printk(KERN_ERR "Warning: unable to open an initial console.\n");
	sys_dup(0);
	sys_dup(0);
}

}  // namespace

int initcall_run_one(initcall_t fn)
{
	thread_stack_info *ti = current_thread_info();
	s32 count = ti->preempt_count;
	int ret = initcall_debug ? initcall_run_debug(fn) : fn();

	// A routine that leaves its preemption or interrupt state behind does
	// not stop the boot: the state is put back as it was.
	if (ti->preempt_count != count)
		ti->preempt_count = count;
	if (irqs_disabled())
		local_irq_enable();
	return ret;
}

__boot_text void init_thread_boot_phase()
{
	// Kernel threads can be created (through kthreadd_task) from here on.
	wait_for_completion(&kthreadd_ready);
	gfp_allowed_mask = ALL_ALLOCATION_FLAGS;
	cad_pid = get_task_pid(get_current(), PIDTYPE_PID);

	for (initcall_t *fn = initcall_start; fn < initcall0_start; fn++)
		initcall_run_one(*fn);
	sched_late_init_granularity();

	usermodehelper_create_workqueue();
	tmpfs_boot_init();
	driver_core_init();
	irq_proc_root_init();
	usermodehelper_set_disable_level(0);
	run_initcall_levels();
	random_seed_int_secret();

	open_initial_console();

	if (!rdinit_path || !*rdinit_path)
		rdinit_path = "/init";
	if (syscall_access(kernel_ptr(rdinit_path), 0) != 0) {
		rdinit_path = nullptr;
		root_prepare_and_mount();
	}
	elevator_request_default_module();
}

void free_boot_only_memory()
{
	board_boot_memory_release_hook();
	free_reserved_area(boot_only_start, zero_area_start, 0xCC, "unused kernel");
}

int init_exec_program(const char *path)
{
	init_argv[0] = path;
	// The exec consumes the record, an error pointer included.
	return exec_program_by_path(pathname_from_kernel_string(path), init_argv, init_envp);
}

int init_try_program(const char *path)
{
	int ret = init_exec_program(path);
	if (ret != 0 && ret != -ENOENT)
		printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n",
		       path, ret);
	return ret;
}

int init_thread_main(void *)
{
	init_thread_boot_phase();
	async_synchronize_full();
	free_boot_only_memory();
	system_state = SYSTEM_RUNNING;
	file_run_delayed_final_puts();

	if (rdinit_path) {
		int ret = init_exec_program(rdinit_path);
		if (ret == 0)
			return 0;
		printk(KERN_ERR "Failed to execute %s (error %d)\n", rdinit_path, ret);
	}
	if (init_path) {
		int ret = init_exec_program(init_path);
		if (ret == 0)
			return 0;
		panic("Requested init %s failed (error %d).", init_path, ret);
	}
	for (const char *path : fallback_inits)
		if (init_try_program(path) == 0)
			return 0;
	panic("No working init found.  Try passing init= option to kernel. "
	      "See Quarn Documentation/init.txt for guidance.");
}

}  // namespace quarn
