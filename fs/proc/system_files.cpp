// The system-wide text files directly under /proc: cmdline, cpuinfo,
// devices, interrupts, loadavg, uptime, version and softirqs. Each reads
// the counters of its subsystem at the moment of the read; the formats
// are fixed to the character, since programs parse them.
#include "cdev.h"
#include "cpu_data.h"
#include "div64.h"
#include "init.h"
#include "interrupt.h"
#include "internal.h"
#include "irq.h"
#include "pid.h"
#include "sched.h"
#include "semaphore.h"
#include "setup.h"
#include "task.h"
#include "timekeeping.h"
#include "utsname.h"
#include "version.h"

namespace quarn {

void blk_proc_devices_show_slot(seq_file *m, int slot);

namespace {

// --- cmdline ----------------------------------------------------------

int proc_cmdline_show(seq_file *m, void *)
{
	seq_printf(m, "%s\n", saved_cmdline ? saved_cmdline : "");
	return 0;
}

int proc_cmdline_open(inode_cache *, filp *file) { return single_open(file, proc_cmdline_show, nullptr); }

const file_ops proc_cmdline_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_cmdline_open,
	.release = single_release,
};

// --- cpuinfo ----------------------------------------------------------

const seq_iter_ops cpu_info_seq_ops = {
	.start = mips_cpuinfo_start,
	.stop = mips_cpuinfo_stop,
	.next = mips_cpuinfo_next,
	.show = mips_cpuinfo_show,
};

int proc_cpuinfo_open(inode_cache *, filp *file) { return seq_open(file, &cpu_info_seq_ops); }

const file_ops proc_cpuinfo_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_cpuinfo_open,
	.release = seq_release,
};

// --- devices ----------------------------------------------------------

constexpr loff_t CHRDEV_SLOTS = 255;
constexpr loff_t DEVICES_POSITIONS = 2 * CHRDEV_SLOTS;

void *devinfo_start(seq_file *, loff_t *pos) { return *pos < DEVICES_POSITIONS ? pos : nullptr; }

void *devinfo_next(seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	return *pos < DEVICES_POSITIONS ? pos : nullptr;
}

void devinfo_stop(seq_file *, void *) {}

int devinfo_show(seq_file *m, void *v)
{
	loff_t i = *static_cast<loff_t *>(v);
	if (i < CHRDEV_SLOTS) {
		if (i == 0)
			seq_puts(m, "Character devices:\n");
		chrdev_print_major_line(m, static_cast<int>(i));
	} else {
		i -= CHRDEV_SLOTS;
		if (i == 0)
			seq_puts(m, "\nBlock devices:\n");
		blk_proc_devices_show_slot(m, static_cast<int>(i));
	}
	return 0;
}

const seq_iter_ops proc_devices_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

int proc_devices_open(inode_cache *, filp *file) { return seq_open(file, &proc_devices_ops); }

const file_ops proc_devices_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_devices_open,
	.release = seq_release,
};

// --- interrupts -------------------------------------------------------

// One position per line and one for the summary rows.
void *interrupts_start(seq_file *, loff_t *pos) { return *pos <= nr_irqs ? pos : nullptr; }

void *interrupts_next(seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return interrupts_start(m, pos);
}

void interrupts_stop(seq_file *, void *) {}

int interrupts_show(seq_file *m, void *v)
{
	return interrupts_show_line(m, static_cast<long>(*static_cast<loff_t *>(v)));
}

const seq_iter_ops proc_interrupts_ops = {
	.start = interrupts_start,
	.stop = interrupts_stop,
	.next = interrupts_next,
	.show = interrupts_show,
};

int proc_interrupts_open(inode_cache *, filp *file) { return seq_open(file, &proc_interrupts_ops); }

const file_ops proc_interrupts_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_interrupts_open,
	.release = seq_release,
};

// --- loadavg ----------------------------------------------------------

unsigned long load_int(unsigned long x) { return x >> FSHIFT; }
unsigned long load_frac(unsigned long x) { return load_int((x & (FIXED_1 - 1)) * 100); }

int proc_loadavg_show(seq_file *m, void *)
{
	unsigned long avnrun[3];
	// A load below 10/2048 of a unit rounds to 0.00.
	sched_read_load_averages(avnrun, FIXED_1 / 200, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", load_int(avnrun[0]), load_frac(avnrun[0]),
		   load_int(avnrun[1]), load_frac(avnrun[1]), load_int(avnrun[2]), load_frac(avnrun[2]),
		   static_cast<long>(sched_count_runnable()), nr_threads,
		   task_active_pid_ns(get_current())->last_pid);
	return 0;
}

int proc_loadavg_open(inode_cache *, filp *file) { return single_open(file, proc_loadavg_show, nullptr); }

const file_ops proc_loadavg_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_loadavg_open,
	.release = single_release,
};

// --- uptime -----------------------------------------------------------

constexpr u32 NSEC_PER_TICK = 4000000;  // 250 Hz
constexpr u32 NSEC_PER_HUNDREDTH = 10000000;

int proc_uptime_show(seq_file *m, void *)
{
	timespec64 uptime = ktime_to_timespec64(ktime_get_with_offset(TK_OFFS_BOOT));
	u32 idle_nsec;
	u64 idle_sec = div_u64_rem(kernel_cpustat.cpustat[CPUTIME_IDLE] * NSEC_PER_TICK, 1000000000u, &idle_nsec);
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(uptime.tv_sec),
		   static_cast<unsigned long>(uptime.tv_nsec / NSEC_PER_HUNDREDTH), static_cast<unsigned long>(idle_sec),
		   static_cast<unsigned long>(idle_nsec / NSEC_PER_HUNDREDTH));
	return 0;
}

int proc_uptime_open(inode_cache *, filp *file) { return single_open(file, proc_uptime_show, nullptr); }

const file_ops proc_uptime_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_uptime_open,
	.release = single_release,
};

// --- version ----------------------------------------------------------

#define VERSION_BANNER_FORMAT "%s version %s (" QUARN_BUILD_USER ") (clang version 14.0.6) %s\n"

int proc_version_show(seq_file *m, void *)
{
	down_read(&uts_sem);
	seq_printf(m, VERSION_BANNER_FORMAT, init_uts_ns.name.sysname, init_uts_ns.name.release,
		   init_uts_ns.name.version);
	up_read(&uts_sem);
	return 0;
}

int proc_version_open(inode_cache *, filp *file) { return single_open(file, proc_version_show, nullptr); }

const file_ops proc_version_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_version_open,
	.release = single_release,
};

// --- softirqs ---------------------------------------------------------

int proc_softirqs_show(seq_file *m, void *)
{
	seq_puts(m, "                    ");
	seq_printf(m, "CPU%-8d", 0);
	seq_putc(m, '\n');
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(m, "%12s:", softirq_to_name[i]);
		seq_printf(m, " %10u", kstat.softirqs[i]);
		seq_putc(m, '\n');
	}
	return 0;
}

int proc_softirqs_open(inode_cache *, filp *file) { return single_open(file, proc_softirqs_show, nullptr); }

const file_ops proc_softirqs_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_softirqs_open,
	.release = single_release,
};

int proc_cmdline_init()
{
	proc_create("cmdline", 0, nullptr, &proc_cmdline_fops);
	return 0;
}
fs_initcall(proc_cmdline_init);

int proc_cpuinfo_init()
{
	proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_fops);
	return 0;
}
fs_initcall(proc_cpuinfo_init);

int proc_devices_init()
{
	proc_create("devices", 0, nullptr, &proc_devices_fops);
	return 0;
}
fs_initcall(proc_devices_init);

int proc_interrupts_init()
{
	proc_create("interrupts", 0, nullptr, &proc_interrupts_fops);
	return 0;
}
fs_initcall(proc_interrupts_init);

int proc_loadavg_init()
{
	proc_create("loadavg", 0, nullptr, &proc_loadavg_fops);
	return 0;
}
fs_initcall(proc_loadavg_init);

int proc_uptime_init()
{
	proc_create("uptime", 0, nullptr, &proc_uptime_fops);
	return 0;
}
fs_initcall(proc_uptime_init);

int proc_version_init()
{
	proc_create("version", 0, nullptr, &proc_version_fops);
	return 0;
}
fs_initcall(proc_version_init);

int proc_softirqs_init()
{
	proc_create("softirqs", 0, nullptr, &proc_softirqs_fops);
	return 0;
}
fs_initcall(proc_softirqs_init);

}  // namespace

}  // namespace quarn
