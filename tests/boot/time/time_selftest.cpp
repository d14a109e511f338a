// Self-test kernel for interrupts and time after the real start-up: the
// boot lines, the switch to the count/compare clock source, the 250 Hz
// tick on the timer line, wheel timers and hrtimers expiring from it, the
// softirq pass budget, and what an idle second costs. Ends with a restart.
//
// Linked with --wrap of quarn::cpu_idle_loop (runs where the boot task
// would become the idle task) and of quarn::wake_up_process (sees the
// wake-up of a stand-in softirq thread).
#include "../common/capture_console.h"
#include "../common/test_console.h"
#include "clocksource.h"
#include "cp0.h"
#include "hrtimer.h"
#include "interrupt.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "machine.h"
#include "printk.h"
#include "sched_clock.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "timer.h"

extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();
extern "C" int __real__ZN5quarn15wake_up_processEPNS_11task_structE(quarn::task_struct *task);
extern "C" int __wrap__ZN5quarn15wake_up_processEPNS_11task_structE(quarn::task_struct *task);

namespace {

using namespace quarn;

int passed, failed;

void check(bool ok, const char *name, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected %ld got %ld\n", name, expected, actual);
}

void check_logged(const char *text)
{
	if (captured_has(text)) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL the log lacks \"%s\"\n", text);
}

void check_text(const char *name, const char *expected, const char *actual)
{
	if (!strcmp(expected, actual)) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected \"%s\" got \"%s\"\n", name, expected, actual);
}

// The count register runs at 132 MHz (half the 264 MHz CPU clock).
constexpr u32 COUNTS_PER_SECOND = 132000000;

void spin_counts(u32 counts)
{
	u32 start = cp0_read_count();
	while (cp0_read_count() - start < counts)
		;
}

task_struct stand_in_ksoftirqd;
int stand_in_wakeups;

}  // namespace

extern "C" int __wrap__ZN5quarn15wake_up_processEPNS_11task_structE(task_struct *task)
{
	if (task == &stand_in_ksoftirqd) {
		stand_in_wakeups++;
		return 1;
	}
	return __real__ZN5quarn15wake_up_processEPNS_11task_structE(task);
}

namespace {

void check_boot_lines()
{
	check_logged("NR_IRQS:256\n");
	check_logged("clocksource MIPS: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: ");
	check_logged("sched_clock: 32 bits at 132MHz, resolution 7ns, wraps every ");
}

// The core- and fs-level initcalls of the clock sources, when the init
// thread has not run them.
void check_clocksource_switch()
{
	char buf[4096];
	if (!jiffies_clocksource.list.next)
		jiffies_clocksource_init();
	if (!current_clocksource_show(buf))
		clocksource_boot_done();
	check_logged("clocksource jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: ");
	check_logged("Switched to clocksource MIPS\n");
	current_clocksource_show(buf);
	check_text("current_clocksource", "MIPS\n", buf);
	available_clocksource_show(buf);
	check_text("available_clocksource", "MIPS jiffies \n", buf);
}

void check_tick()
{
	unsigned long j = jiffies;
	u32 timer_events = kstat_irqs(7);
	u64 ns = sched_clock();
	ktime mono = ktime_get();
	spin_counts(COUNTS_PER_SECOND);
	long ticks = static_cast<long>(jiffies - j);
	long events = static_cast<long>(kstat_irqs(7) - timer_events);
	check(ticks >= 249 && ticks <= 251, "jiffies per emulated second", 250, ticks);
	check(events >= 249 && events <= 251, "timer-line events per emulated second", 250, events);
	long ms = static_cast<long>((sched_clock() - ns) / 1000000);
	check(ms >= 999 && ms <= 1001, "sched_clock over a second (ms)", 1000, ms);
	ms = static_cast<long>((ktime_get() - mono) / 1000000);
	check(ms >= 995 && ms <= 1005, "monotonic time over a second (ms)", 1000, ms);
	timespec64 now;
	getnstimeofday64(&now);
	check(now.tv_sec >= 0 && now.tv_sec < 10, "the wall clock starts at the epoch", 1, static_cast<long>(now.tv_sec));
	timespec res;
	hrtimer_get_res(CLOCK_MONOTONIC, &res);
	check(res.tv_sec == 0 && res.tv_nsec == 4000000, "hrtimer resolution (ns)", 4000000, res.tv_nsec);
}

volatile unsigned long wheel_fired_at;
volatile ktime hrtimer_fired_at;

void wheel_callback(unsigned long) { wheel_fired_at = jiffies; }
int hrtimer_callback(hrtimer *)
{
	hrtimer_fired_at = ktime_get();
	return HRTIMER_NORESTART;
}

void check_timers()
{
	wheel_timer timer;
	setup_timer(&timer, wheel_callback, 0);
	wheel_fired_at = 0;
	unsigned long expires = jiffies + 10;
	mod_timer(&timer, expires);

	hrtimer ht;
	hrtimer_init(&ht, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	ht.function = hrtimer_callback;
	hrtimer_fired_at = 0;
	ktime armed = ktime_get();
	hrtimer_start(&ht, 20 * NSEC_PER_MSEC, HRTIMER_MODE_REL);

	spin_counts(COUNTS_PER_SECOND / 10);
	check(wheel_fired_at == expires, "a wheel timer fires on its jiffy", static_cast<long>(expires),
	      static_cast<long>(wheel_fired_at));
	long waited = static_cast<long>((hrtimer_fired_at - armed) / 1000);
	check(waited >= 20000 && waited <= 28000, "an hrtimer fires within a tick after its expiry (us)", 20000,
	      waited);
	del_timer(&timer);
	hrtimer_cancel(&ht);
}

int passes;
void self_raising(softirq_action *)
{
	passes++;
	softirq_raise(BLOCK_IOPOLL_SOFTIRQ);
}

// In an interrupt's exit step a vector that keeps raising itself gets ten
// passes; the eleventh raise goes to the softirq thread.
void check_softirq_budget()
{
	stand_in_ksoftirqd.run_state = TASK_INTERRUPTIBLE;
	task_struct *saved = ksoftirqd_task;
	ksoftirqd_task = &stand_in_ksoftirqd;
	softirq_set_handler(BLOCK_IOPOLL_SOFTIRQ, self_raising);
	unsigned long flags;
	local_irq_save(flags);
	irq_enter_hardirq_context();
	softirq_raise(BLOCK_IOPOLL_SOFTIRQ);
	irq_exit_hardirq_context();
	check(passes == 10, "passes of a self-raising softirq", 10, passes);
	check(stand_in_wakeups == 1, "the eleventh raise wakes ksoftirqd", 1, stand_in_wakeups);
	softirq_set_handler(BLOCK_IOPOLL_SOFTIRQ, nullptr);
	irq_stat.softirq_pending &= ~(1u << BLOCK_IOPOLL_SOFTIRQ);
	local_irq_restore(flags);
	ksoftirqd_task = saved;
}

// What the tick costs an idle system: a counting loop runs one emulated
// second with interrupts off, then one with them on; what the second run
// lost went to the timer interrupts.
void measure_idle_cost()
{
	unsigned long flags;
	local_irq_save(flags);
	u32 start = cp0_read_count();
	unsigned long quiet = 0;
	while (cp0_read_count() - start < COUNTS_PER_SECOND)
		quiet++;
	local_irq_restore(flags);

	start = cp0_read_count();
	unsigned long busy = 0;
	while (cp0_read_count() - start < COUNTS_PER_SECOND)
		busy++;

	// 264 million instructions in the emulated second.
	u64 lost = (static_cast<u64>(quiet - busy) * (2ULL * COUNTS_PER_SECOND)) / quiet;
	printk("time figure: idle second: %lu instructions\n", static_cast<unsigned long>(lost));
	printk("time figure: idle tick: %lu instructions\n", static_cast<unsigned long>(lost / HZ));
	check(lost < 1320000, "an idle second costs under 0.5% of the instructions", 1320000,
	      static_cast<long>(lost));
}

}  // namespace

[[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv()
{
	test_console_register();
	capture_console_register();
	check_boot_lines();
	check_clocksource_switch();
	check_tick();
	check_timers();
	check_softirq_budget();
	measure_idle_cost();
	printk("%d passed, %d failed\n", passed, failed);
	char command[] = "";
	mips_machine_restart(command);
}
