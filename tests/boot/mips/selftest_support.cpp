// See selftest.h. The stand-ins replace their owners' bodies through the
// linker's --wrap (the kernel's calls of X go to __wrap_X), so they stay
// in force once the real ones exist.
#include "selftest.h"

#include "../common/capture_console.h"
#include "../common/test_console.h"
#include "../common/user_image.h"
#include "../../../mips/cp0_access.h"
#include "cacheflush.h"
#include "cpu_data.h"
#include "extable.h"
#include "pgtable.h"
#include "printk.h"
#include "sections.h"
#include "sched.h"
#include "setup.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "traps.h"
#include "uaccess.h"
#include "vsprintf.h"

using namespace quarn;

namespace mips_selftest {

forced_signal last_signal;
void (*signal_hook)(int, int, unsigned long);
int schedule_calls;
int notify_resume_calls;
task_struct *tail_after_fork_prev;
unsigned long kernel_thread_arg;

namespace {

int passed, failed;

void print(const char *s) { user_image::put_text(s); }

}  // namespace

void check(bool ok, const char *name)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	print("FAIL ");
	print(name);
	print("\n");
}

void check_eq(unsigned long expected, unsigned long actual, const char *name)
{
	if (expected == actual) {
		passed++;
		return;
	}
	failed++;
	char line[160];
	snprintf(line, sizeof(line), "FAIL %s: expected %lu (0x%lx) got %lu (0x%lx)\n", name, expected, expected,
		 actual, actual);
	print(line);
}

void add_counts(int p, int f)
{
	passed += p;
	failed += f;
}

void finish()
{
	char line[64];
	snprintf(line, sizeof(line), "%d passed, %d failed\n", passed, failed);
	print(line);
	user_image::stop(true);
}


}  // namespace mips_selftest

using namespace mips_selftest;

extern "C" {

// Not yet provided by the log code.
void __wrap__ZN5quarn27regs_dump_print_task_headerEPKc(const char *) {}
void __wrap__ZN5quarn6msleepEj(unsigned int) {}

void __wrap__ZN5quarn24module_print_loaded_listEv() { printk("Modules linked in:\n"); }

bool __wrap__ZN5quarn22kernel_address_is_textEm(unsigned long addr)
{
	return addr >= reinterpret_cast<unsigned long>(text_start) && addr < reinterpret_cast<unsigned long>(text_end);
}

void *__wrap__ZN5quarn16__module_addressEm(unsigned long) { return nullptr; }

// The signal code: record, then let the test decide what delivery means.
static void record_signal(int signo, int code, unsigned long addr)
{
	last_signal.signo = signo;
	last_signal.code = code;
	last_signal.addr = addr;
	last_signal.count++;
	if (signal_hook)
		signal_hook(signo, code, addr);
}

int __wrap__ZN5quarn20signal_force_on_taskEiPNS_7siginfoEPNS_11task_structE(int signo, siginfo *info,
									    task_struct *)
{
	bool record = reinterpret_cast<uintptr_t>(info) > 2;
	record_signal(signo, record ? info->si_code : 0, record ? info->fields.fault.addr : 0);
	return 0;
}

void __wrap__ZN5quarn9force_sigEiPNS_11task_structE(int signo, task_struct *) { record_signal(signo, 0, 0); }

// The fault path's report asks whether the signal would be handled.
bool __wrap__ZN5quarn19signal_is_unhandledEPNS_11task_structEi(task_struct *, int) { return false; }

// The fault path's fixup: the faulting instruction (EPC, or EPC + 4 in a
// delay slot) looked up in the kernel's exception table.
int __wrap__ZN5quarn20mips_fixup_exceptionEPNS_24exception_register_frameE(exception_register_frame *regs)
{
	auto *first = reinterpret_cast<const exception_table_entry *>(ex_table_start);
	auto *end = reinterpret_cast<const exception_table_entry *>(ex_table_end);
	unsigned long insn = regs->cp0_epc + ((regs->cp0_cause & 0x80000000) ? 4 : 0);
	const exception_table_entry *e = exception_table_bsearch(first, end - 1, insn);
	if (!e)
		return 0;
	regs->cp0_epc = e->fixup;
	return 1;
}

// The return path's work: a reschedule clears its bit; notify-resume
// clears its bit and the signal bit.
void __wrap_schedule()
{
	schedule_calls++;
	current_thread_info()->flags &= ~(1u << TIF_NEED_RESCHED);
}

// The switch step of the way back to user mode: the same stand-in.
void __wrap___schedule() { __wrap_schedule(); }

void __wrap_sched_tail_after_fork(task_struct *prev) { tail_after_fork_prev = prev; }

void __wrap_mips_do_notify_resume(exception_register_frame *, void *, u32)
{
	notify_resume_calls++;
	current_thread_info()->flags &= ~(1u << TIF_NOTIFY_RESUME | 1u << TIF_SIGPENDING);
}

void selftest_return_to(exception_register_frame *regs);
void selftest_start_kernel_thread(exception_register_frame *regs, int (*fn)(void *), void *arg, task_struct *prev);

}  // extern "C"

namespace mips_selftest {

void install_vectors()
{
	test_console_register();
	capture_console_register();
	// What the architecture set-up does before the vectors.
	mips_cpu_probe();
	mips_cache_init();
	exception_table_sort(reinterpret_cast<exception_table_entry *>(ex_table_start),
			     reinterpret_cast<exception_table_entry *>(ex_table_end));
	mips_pagetable_init();
	mips_trap_init();
}


// The table is read-only to the kernel; the tests fill their own slots
// through a writable view of the same symbol (the direct map has no write
// protection).
extern "C" mips_syscall_fn selftest_syscall_slots[] __asm__("mips_o32_syscall_table");

void set_syscall_slot(long number, mips_syscall_fn handler) { selftest_syscall_slots[number - 4000] = handler; }

namespace {

// The thread function of the kernel-thread way in: it has "executed" the
// user program (the frame is ready; the task is no kernel thread any
// more, as after an exec) and returns into it.
int kernel_thread_body(void *arg)
{
	kernel_thread_arg = reinterpret_cast<unsigned long>(arg);
	get_current()->flags &= ~PF_KTHREAD;
	return 0;
}

}  // namespace

void enter_user_program(bool as_kernel_thread)
{
	user_image::map_windows();
	u32 entry = user_image::load();
	u32 sp = user_image::build_stack();

	thread_stack_info *ti = current_thread_info();
	ti->addr_limit = USER_ADDR_LIMIT;
	ti->flags |= 1u << TIF_FIXADE;
	current_kernel_sp = reinterpret_cast<unsigned long>(&init_stack_block) + THREAD_STACK_SIZE -
			    THREAD_STACK_TOP_RESERVE;
	exception_register_frame *regs = task_stack_frame(&init_stack_block);
	memset(regs, 0, sizeof(*regs));
	regs->cp0_status = (read_c0_status() & ST0_IM) | ST0_UM | ST0_EXL;
	regs->cp0_epc = entry;
	regs->regs[29] = sp;
	if (as_kernel_thread)
		selftest_start_kernel_thread(regs, kernel_thread_body, reinterpret_cast<void *>(0x5eed),
					     reinterpret_cast<task_struct *>(0x7a5c));
	selftest_return_to(regs);
	for (;;)
		;
}

}  // namespace mips_selftest
