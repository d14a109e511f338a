// The start routine. It brings every subsystem up in one fixed order on
// the boot task, with interrupts disabled until the timers and interrupt
// controllers are ready, and ends by creating the init thread and the
// kernel-thread creator; the boot task then becomes the idle task.
//
// Each step below relies on the state the steps before it leave; a step
// moves only together with everything that depends on it.
#include "blkdev.h"
#include "completion.h"
#include "cpumask.h"
#include "cred.h"
#include "delay.h"
#include "err.h"
#include "extable.h"
#include "fs.h"
#include "idr.h"
#include "irq.h"
#include "irqflags.h"
#include "kthread.h"
#include "mm.h"
#include "pid.h"
#include "printk.h"
#include "proc_fs.h"
#include "radix_tree.h"
#include "rcupdate.h"
#include "sched.h"
#include "setup.h"
#include "signal.h"
#include "start.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "timer.h"
#include "traps.h"
#include "tty.h"
#include "version.h"

namespace quarn {

char boot_cmdline_text[COMMAND_LINE_SIZE];
char *saved_cmdline;
char *initcall_cmdline;
char *static_cmdline;

int system_state = SYSTEM_BOOTING;
u8 early_boot_irqs_off;
int static_key_initialized;

task_struct *kthreadd_task;
DECLARE_COMPLETION(kthreadd_ready);
pid *cad_pid;

namespace {

// Clone flags of the first two threads: init shares the file-system
// information (root, working directory) of the boot task; kthreadd shares
// that and the open files.
constexpr unsigned long INIT_THREAD_CLONE_FLAGS = 0x200;
constexpr unsigned long KTHREADD_CLONE_FLAGS = 0x600;

constexpr unsigned long CMDLINE_ALIGN = 16;
// Above the image: the command-line copies stay out of the kernel's way.
constexpr unsigned long CMDLINE_GOAL = 0x1000000;

constexpr unsigned long KSEG0_BASE = 0x80000000;
constexpr unsigned int PAGE_SHIFT_BITS = 12;

__boot_text void setup_command_line(const char *command_line)
{
	size_t saved_len = strlen(boot_cmdline_text) + 1;
	saved_cmdline = static_cast<char *>(
		bootmem_alloc_or_panic(saved_len, CMDLINE_ALIGN, CMDLINE_GOAL));
	initcall_cmdline = static_cast<char *>(
		bootmem_alloc_or_panic(saved_len, CMDLINE_ALIGN, CMDLINE_GOAL));
	static_cmdline = static_cast<char *>(
		bootmem_alloc_or_panic(strlen(command_line) + 1, CMDLINE_ALIGN, CMDLINE_GOAL));
	strcpy(saved_cmdline, boot_cmdline_text);
	strcpy(static_cmdline, command_line);
}

// The main option pass: built-in parameters first, unknown words to the
// option table or the first program; words after "--" are all arguments
// of the first program.
__boot_text void parse_main_options()
{
	char *after_dashes = param_parse_argument_string(
		"Booting kernel", static_cmdline, builtin_params(), builtin_param_count(), -1, -1,
		nullptr, boot_unknown_option);
	if (!IS_ERR_OR_NULL(after_dashes))
		param_parse_argument_string("Setting init args", after_dashes, nullptr, 0, -1, -1,
					    nullptr, boot_set_init_arg);
}

// An initial RAM disk the loader put below the first usable page frame
// has been overwritten by the kernel's own memory: forget it.
__boot_text void check_initrd_overwritten()
{
	if (!initrd_start_addr || initrd_below_start_ok)
		return;
	unsigned long pfn = (initrd_start_addr - KSEG0_BASE) >> PAGE_SHIFT_BITS;
	if (pfn < min_low_pfn) {
		printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn,
		       min_low_pfn);
		initrd_start_addr = 0;
	}
}

}  // namespace

const module_param_entry *builtin_params()
{
	return reinterpret_cast<const module_param_entry *>(param_table_start);
}

unsigned int builtin_param_count()
{
	return static_cast<unsigned int>(param_table_end - param_table_start) /
	       sizeof(module_param_entry);
}

__boot_text void boot_processor_id_hook() {}

__boot_text void thread_info_cache_hook() {}

// Not boot-only: the boot task comes back here from its first schedule,
// possibly after the boot-only region has been released.
void boot_spawn_first_threads()
{
	spawn_kernel_thread_task(init_thread_main, nullptr, INIT_THREAD_CLONE_FLAGS);
	long kthreadd_pid = spawn_kernel_thread_task(kthreadd, nullptr, KTHREADD_CLONE_FLAGS);
	kthreadd_task = pid_ns_find_task(static_cast<int>(kthreadd_pid), &init_pid_ns);
	complete(&kthreadd_ready);

	sched_set_boot_task_idle_class(get_current());
	schedule_from_preempt_disabled();
	cpu_idle_loop();
}

}  // namespace quarn

using namespace quarn;

__boot_text void boot_main_sequence()
{
	char *command_line = nullptr;

	task_stack_set_end_marker(&init_task);
	boot_processor_id_hook();

	local_irq_disable();
	early_boot_irqs_off = 1;

	cpu_set_online_state(0, true);
	cpu_set_active_state(0, true);
	cpu_set_present_state(0, true);
	cpu_set_possible_state(0, true);

	printk(KERN_NOTICE "%s", quarn_banner);
	mips_arch_setup(&command_line);
	initial_mm_cpumask_clear();
	setup_command_line(command_line);
	percpu_areas_boot_setup();
	zonelists_rebuild_and_report();
	page_alloc_boot_hook();

	printk(KERN_NOTICE "Kernel command line: %s\n", boot_cmdline_text);
	boot_parse_early_param();
	parse_main_options();
	static_key_initialized = 1;
	printk_log_buffer_enlarge(0);

	pid_hash_table_init();
	vfs_init_hash_tables_early();
	extable_sort_builtin();
	mips_trap_init();

	mips_mem_init();
	slub_boot_init();
	percpu_maps_move_to_heap();
	vmalloc_boot_init();

	sched_boot_init();
	// Something above may have let interrupts in early: nothing may take
	// one before the controllers and the tick are set up.
	if (!irqs_disabled())
		local_irq_disable();

	idr_layer_cache_create();
	rcu_boot_init();
	radix_tree_cache_setup();

	irq_descs_early_init();
	mips_init_irq();
	tick_subsystem_init();
	timer_wheel_init();
	hrtimer_bases_init();
	softirq_setup_tasklet_vectors();
	timekeeping_boot_setup();
	mips_time_init();
	sched_clock_start_wrap_timer();

	early_boot_irqs_off = 0;
	local_irq_enable();

	slab_late_boot_hook();
	tty_console_early_init();

	boot_check_init_vars();

	check_initrd_overwritten();
	zone_pagesets_setup_percpu();
	sched_clock_mark_running();
	delay_calibrate();

	pid_map_and_cache_init();
	anon_rmap_caches_init();
	thread_info_cache_hook();
	cred_create_cache();
	fork_init_task_cache();
	fork_create_process_caches();

	buffer_head_cache_init();
	vfs_init_slabs_and_tables(totalram_pages);
	sigqueue_cache_init();
	dirty_writeback_boot_init();
	proc_init_fs_and_top_dirs();
	nsfs_init_mount();

	cpu_data_set_delay_value(loops_per_jiffy);
	mips_check_bugs();

	boot_spawn_first_threads();
}
