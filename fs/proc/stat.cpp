// /proc/stat: the processor's time counters, the interrupt counts of
// every line, context switches, boot time, process counts and softirqs.
#include "init.h"
#include "interrupt.h"
#include "internal.h"
#include "irq.h"
#include "jiffies.h"
#include "sched.h"
#include "task.h"
#include "timekeeping.h"

namespace quarn {

namespace {

// The order of the "cpu" columns.
constexpr cpu_usage_stat stat_columns[] = {
	CPUTIME_USER, CPUTIME_NICE,  CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
	CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL, CPUTIME_GUEST, CPUTIME_GUEST_NICE,
};

void show_cpu_times(seq_file *m, const char *label)
{
	seq_puts(m, label);
	for (cpu_usage_stat s : stat_columns)
		seq_put_decimal_ull(m, ' ', jiffies_64_to_clock_t(kernel_cpustat.cpustat[s]));
	seq_putc(m, '\n');
}

int proc_stat_show(seq_file *m, void *)
{
	u64 sum_softirq = 0;
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
		sum_softirq += kstat.softirqs[i];
	timespec64 boottime;
	getboottime64(&boottime);

	show_cpu_times(m, "cpu ");
	show_cpu_times(m, "cpu0");
	seq_printf(m, "intr %llu", static_cast<unsigned long long>(kstat.irqs_sum));
	for (int line = 0; line < nr_irqs; line++)
		seq_put_decimal_ull(m, ' ', kstat_irqs(static_cast<unsigned int>(line)));
	seq_printf(m, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		   static_cast<unsigned long long>(sched_count_context_switches()),
		   static_cast<unsigned long>(boottime.tv_sec), total_forks, sched_count_runnable(), sched_count_iowait());
	seq_printf(m, "softirq %llu", static_cast<unsigned long long>(sum_softirq));
	for (unsigned int i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(m, ' ', kstat.softirqs[i]);
	seq_putc(m, '\n');
	return 0;
}

int proc_stat_open(inode_cache *, filp *file)
{
	size_t size = 1024 + 128 + 2 * static_cast<size_t>(nr_irqs);
	return single_open_size(file, proc_stat_show, nullptr, size);
}

const file_ops proc_stat_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_stat_open,
	.release = single_release,
};

int proc_stat_init()
{
	proc_create("stat", 0, nullptr, &proc_stat_fops);
	return 0;
}
fs_initcall(proc_stat_init);

}  // namespace

}  // namespace quarn
