// Host stand-ins for the services the numbers library calls before their
// owners exist. Those another fake may also provide are weak, so that the
// owner's fake wins when both are linked.
#include "fake_numbers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cp0.h"
#include "exec.h"
#include "sched.h"
#include "module.h"
#include "kmod.h"
#include "console.h"
#include "delay.h"
#include "traps.h"
#include "jiffies.h"
#include "printk.h"
#include "random.h"
#include "timer.h"

namespace {

// Draws are tracked by a running count instead of by removing bytes from the pool, so the count
// may grow larger than the pool once zeros are being handed out.
std::vector<uint8_t> random_pool;
size_t random_taken;
fake_numbers::armed_timer timer_record;
fake_numbers::cp0_registers registers;
char current_comm[16] = "swapper";
std::vector<std::string> requests;
bool module_get_fails;
int module_refs;
unsigned long delay_loops;
int delays;
int unblanks;
int wakeups;

}  // namespace

namespace fake_numbers {

// Rewinds the count as well as replacing the bytes, so the next draw starts at the first byte of
// the new pool.
void set_random_bytes(const std::vector<uint8_t> &bytes)
{
	random_pool = bytes;
	random_taken = 0;
}
size_t random_bytes_taken() { return random_taken; }
armed_timer &last_timer() { return timer_record; }
cp0_registers &cp0() { return registers; }
void set_current_comm(const char *comm)
{
	// strncpy leaves no terminator when the name fills the space, hence the explicit zero in the
	// last of the 16 bytes; names longer than 15 characters are cut. Shorter ones are padded with
	// zeros, which wipes out the rest of the previous name.
	std::strncpy(current_comm, comm, sizeof(current_comm) - 1);
	current_comm[sizeof(current_comm) - 1] = 0;
}
std::vector<std::string> &module_requests() { return requests; }
void set_module_get_fails(bool fails) { module_get_fails = fails; }
int module_references() { return module_refs; }
unsigned long last_delay_loops() { return delay_loops; }
int delay_calls() { return delays; }
int console_unblank_calls() { return unblanks; }
int reader_wakeup_calls() { return wakeups; }

}  // namespace fake_numbers

namespace quarn {

__attribute__((weak)) volatile unsigned long jiffies;

// Rounds up to ticks of 4 ms, so that a short wait does not become none: 1 and 4 ms give 1 tick, 5
// ms gives 2, and 0 stays 0.
__attribute__((weak)) unsigned long msecs_to_jiffies(unsigned int msecs)
{
	return (msecs + 3) / 4;
}

// The count advances for the zero filler too. With a pool of 2 bytes, a request for 4 yields both
// bytes and two zeros, and random_bytes_taken then reports 4.
__attribute__((weak)) void get_random_bytes(void *buf, int nbytes)
{
	uint8_t *p = static_cast<uint8_t *>(buf);
	for (int i = 0; i < nbytes; i++, random_taken++)
		p[i] = random_taken < random_pool.size() ? random_pool[random_taken] : 0;
}

// Leaves expires untouched, so a caller that goes on to add_timer must set it first.
__attribute__((weak)) void init_timer_key(wheel_timer *timer, unsigned int, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->base = nullptr;
	timer->slack = -1;
}
// Only records the arming; nothing here ever fires the timer. The slack is copied at this moment,
// so a later set_timer_slack shows in the record only after the timer is armed again.
__attribute__((weak)) int mod_timer(wheel_timer *timer, unsigned long expires)
{
	timer->expires = expires;
	timer_record.timer = timer;
	timer_record.expires = expires;
	timer_record.slack = timer->slack;
	timer_record.arm_count++;
	return 0;
}
__attribute__((weak)) void add_timer(wheel_timer *timer) { mod_timer(timer, timer->expires); }
__attribute__((weak)) int del_timer(wheel_timer *) { return 0; }
__attribute__((weak)) void set_timer_slack(wheel_timer *timer, int slack_hz) { timer->slack = slack_hz; }

__attribute__((weak)) task_struct *get_current() { return nullptr; }
// Copies all 16 bytes whatever the length of the name, so buf must have room for 16.
__attribute__((weak)) char *get_task_comm(char *buf, task_struct *)
{
	std::memcpy(buf, current_comm, sizeof(current_comm));
	return buf;
}

// The module argument is ignored: one counter serves all modules, null included. A refused get
// leaves the counter alone, so balanced get and put calls bring it back to its earlier value.
__attribute__((weak)) bool try_module_get(module *)
{
	if (module_get_fails)
		return false;
	module_refs++;
	return true;
}
__attribute__((weak)) void module_put(module *) { module_refs--; }
// Records the formatted name, cut to 63 characters, and reports success without loading anything.
__attribute__((weak)) int __request_module(bool wait, const char *fmt, ...)
{
	char name[64];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	requests.push_back(name);
	return 0;
}

// The calibrated delay and the delay loop itself.
__attribute__((weak)) unsigned long loops_per_jiffy = 4096;
void __delay(unsigned long loops)
{
	delay_loops = loops;
	delays++;
}

__attribute__((weak)) int oops_in_progress;
__attribute__((weak)) int console_loglevel_setting = 7;
__attribute__((weak)) void console_unblank_all() { unblanks++; }
__attribute__((weak)) void printk_schedule_reader_wakeup() { wakeups++; }
__attribute__((weak)) void stack_dump_print_header(const char *level) { printk("%sstack header\n", level); }
__attribute__((weak)) void mips_show_stack(task_struct *, unsigned long *) { printk("stack trace\n"); }

u32 cp0_read_prid() { return registers.prid; }
u32 cp0_read_count() { return registers.count; }
u32 cp0_read_random() { return registers.random; }
u32 cp0_read_config1() { return registers.config1; }
u32 cp0_read_index() { return registers.index; }
void cp0_write_index(u32 value) { registers.index = value; }
u32 cp0_read_entryhi() { return registers.entryhi; }
void cp0_write_entryhi(u32 value) { registers.entryhi = value; }
u32 cp0_read_entrylo0() { return registers.entrylo0; }
u32 cp0_read_entrylo1() { return registers.entrylo1; }
u32 cp0_read_pagemask() { return registers.pagemask; }
void cp0_write_pagemask(u32 value) { registers.pagemask = value; }
// Index selects the entry, so it must be written before the read. An Index at or beyond the end of
// the table, as with the empty default table, leaves the four registers as they were.
void cp0_tlb_read()
{
	if (registers.index < registers.tlb.size()) {
		const auto &e = registers.tlb[registers.index];
		registers.pagemask = e.pagemask;
		registers.entryhi = e.entryhi;
		registers.entrylo0 = e.entrylo0;
		registers.entrylo1 = e.entrylo1;
	}
}

}  // namespace quarn
