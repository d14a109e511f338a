#include "fake_traps.h"

#include <cstring>

#include "sched.h"
#include "signal.h"
#include "task.h"
#include "traps.h"

namespace fake_traps {

namespace {

uint32_t fcsr;
uintptr_t unreadable;
quarn::task_struct task = {};

}  // namespace

std::vector<int> &forced_signals()
{
	static std::vector<int> signals;
	return signals;
}

void set_fcsr(uint32_t value) { fcsr = value; }
void set_unreadable(uintptr_t addr) { unreadable = addr; }

void reset()
{
	forced_signals().clear();
	fcsr = 0;
	unreadable = 0;
	std::strcpy(task.comm, "prog");
}

}  // namespace fake_traps

namespace quarn {

task_struct *get_current() { return &fake_traps::task; }
void force_sig(int signal, task_struct *) { fake_traps::forced_signals().push_back(signal); }
u32 mips_task_fcsr(task_struct *) { return fake_traps::fcsr; }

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
