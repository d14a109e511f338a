/*
 * Gives the trap code a processor and a current task that live in plain host variables. A test
 * plants its input through the setters or the CP0 map, calls the trap code, and then reads back
 * the same map, the task or the list of signals. The tests must call reset() first, since nothing
 * else gives the task its stack and its name.
 */
#include "fake_traps.h"

#include <cstring>

#include "cpu_data.h"
#include "mipsregs.h"
#include "sched.h"
#include "signal.h"
#include "task.h"
#include "traps.h"

namespace fake_traps {

namespace {

uintptr_t unreadable;
quarn::thread_stack_block stack_block;
quarn::task_struct task = {};

}  // namespace

std::vector<int> &forced_signals()
{
	static std::vector<int> signals;
	return signals;
}

void set_fcsr(uint32_t value) { task.thread.fcsr = value; }
void set_unreadable(uintptr_t addr) { unreadable = addr; }

std::map<std::pair<unsigned, unsigned>, uint32_t> &cp0()
{
	static std::map<std::pair<unsigned, unsigned>, uint32_t> regs;
	return regs;
}

void reset()
{
	cp0().clear();
	forced_signals().clear();
	unreadable = 0;
	// This also wipes the stack pointer, so the stack can only be attached after it. Clearing
	// stack_block drops thread flags that an earlier test set.
	task = {};
	stack_block = {};
	task.stack = &stack_block;
	std::strcpy(task.comm, "prog");
}

}  // namespace fake_traps

namespace quarn {

task_struct *get_current() { return &fake_traps::task; }
void force_sig(int signal, task_struct *) { fake_traps::forced_signals().push_back(signal); }

cpu_description cpu_data[1];

u32 mips_cp0_read(unsigned int reg, unsigned int sel)
{
	// Looking up with find keeps a read from creating an entry, as operator[] would.
	auto it = fake_traps::cp0().find({reg, sel});
	return it == fake_traps::cp0().end() ? 0 : it->second;
}

void mips_cp0_write(unsigned int reg, unsigned int sel, u32 value) { fake_traps::cp0()[{reg, sel}] = value; }

}  // namespace quarn

extern "C" int __get_user_4(quarn::u32 *value, quarn::uintptr_t addr)
{
	if (addr == fake_traps::unreadable) {
		*value = 0;
		return -14;
	}
	std::memcpy(value, reinterpret_cast<const void *>(addr), 4);
	return 0;
}
