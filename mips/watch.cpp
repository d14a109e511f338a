// Watch registers: the WatchLo/WatchHi pairs that raise the watch
// exception on a fetch, load or store at a watched address. A traced
// task's watch points (set by its tracer) are loaded when it is switched
// in; a hit stops it with SIGTRAP.
#include "cpu_data.h"
#include "irqflags.h"
#include "mipsregs.h"
#include "sched.h"
#include "signal.h"
#include "task.h"
#include "traps.h"

namespace quarn {

namespace {

constexpr u32 WATCHHI_M = 1u << 31;    // another pair follows
constexpr u32 WATCHHI_G = 1u << 30;    // match any address-space id
constexpr u32 WATCHHI_HITS = 0x7;      // I, R, W: cleared by writing ones
constexpr u32 WATCHHI_MASK_BITS = 0xff8;
constexpr unsigned int MAX_USED = 4;

u32 read_watchlo(unsigned int n) { return mips_cp0_read(CP0_WATCHLO, n); }
void write_watchlo(unsigned int n, u32 v) { mips_cp0_write(CP0_WATCHLO, n, v); }
u32 read_watchhi(unsigned int n) { return mips_cp0_read(CP0_WATCHHI, n); }
void write_watchhi(unsigned int n, u32 v) { mips_cp0_write(CP0_WATCHHI, n, v); }

}  // namespace

void mips_probe_watch_registers(cpu_description *c)
{
	if (!(c->options & MIPS_CPU_WATCH))
		return;
	for (unsigned int i = 0; i < MAX_USED; i++) {
		write_watchlo(i, 7);
		u32 lo = read_watchlo(i);
		write_watchlo(i, 0);
		c->watch_reg_count = c->watch_reg_use_cnt = static_cast<int>(i + 1);
		write_watchhi(i, read_watchhi(i) | WATCHHI_MASK_BITS);
		u32 hi = read_watchhi(i);
		c->watch_reg_masks[i] = static_cast<u16>((lo & 7) | (hi & WATCHHI_MASK_BITS));
		if (!(hi & WATCHHI_M))
			return;
	}
	// Pairs beyond the four in use are only counted (and cleared).
	c->watch_reg_count = 5;
	for (unsigned int i = 4; i < 7 && (read_watchhi(i) & WATCHHI_M); i++)
		c->watch_reg_count = static_cast<int>(i + 2);
}

void mips_watch_registers_install()
{
	const mips_switch_record &t = get_current()->thread;
	for (int i = cpu_data[0].watch_reg_use_cnt - 1; i >= 0; i--) {
		write_watchlo(static_cast<unsigned int>(i), t.watchlo[i]);
		write_watchhi(static_cast<unsigned int>(i), t.watchhi[i] | WATCHHI_G | WATCHHI_HITS);
	}
}

void mips_read_watch_registers()
{
	mips_switch_record &t = get_current()->thread;
	int n = cpu_data[0].watch_reg_use_cnt;
	for (int i = n - 1; i >= 0; i--)
		t.watchhi[i] = static_cast<u16>(read_watchhi(static_cast<unsigned int>(i)) & 0xfff);
	// A core that does not report the kind of the hit: with one pair the
	// enabled kinds are the answer, so the tracer always sees one.
	if (n == 1 && !(t.watchhi[0] & WATCHHI_HITS))
		t.watchhi[0] = static_cast<u16>(t.watchhi[0] | (t.watchlo[0] & WATCHHI_HITS));
}

void mips_clear_watch_registers()
{
	for (int i = cpu_data[0].watch_reg_count - 1; i >= 0; i--)
		write_watchlo(static_cast<unsigned int>(i), 0);
}

}  // namespace quarn

using namespace quarn;

// Entered with interrupts off. The registers belong to whichever task was
// last switched in with watch points: for any other task the hit is stale.
void mips_do_watch(exception_register_frame *)
{
	constexpr u32 CAUSE_WP = 1u << 22;  // a watch exception was deferred
	mips_cp0_write(CP0_CAUSE, 0, mips_cp0_read(CP0_CAUSE, 0) & ~CAUSE_WP);
	task_struct *task = get_current();
	if (test_tsk_thread_flag(task, TIF_LOAD_WATCH)) {
		mips_read_watch_registers();
		local_irq_enable();
		force_sig(SIGTRAP, task);
	} else {
		mips_clear_watch_registers();
		local_irq_enable();
	}
}
