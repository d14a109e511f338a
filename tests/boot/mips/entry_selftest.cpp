// The exception entry, the system-call dispatch and the traps, seen from a
// user program (entry_user.c): the test kernel sets up the vectors, checks
// the interrupt entry and its wait roll-back in kernel mode, then enters
// the program through the kernel's own return path and serves the calls
// it makes. Signals are "delivered" by resuming the program at a point it
// registered (test call 4017) with the signal number in v0.
#include "../common/user_image.h"
#include "../../../mips/cp0_access.h"
#include "selftest.h"
#include "cpu_data.h"
#include "kstrtox.h"
#include "setup.h"
#include "signal.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "traps.h"
#include "uaccess.h"
#include "vsprintf.h"

using namespace quarn;
using namespace mips_selftest;

extern "C" {
int selftest_register_soak(volatile int *flag);
void __wrap_rb532_irq_dispatch();
[[noreturn]] void __wrap_boot_main_sequence();
}

namespace {

// Test-only calls in unassigned slots of the table.
constexpr long TEST_CATCH = 4017, TEST_RETURN = 4018, TEST_SUM8 = 4028, TEST_SET_WORK = 4031,
	       TEST_COUNTS = 4032, TEST_FIXADE = 4035, TEST_WATCH = 4044, TEST_WATCH_HITS = 4048;

volatile int irq_count;
u32 irq_epc;
exception_register_frame *irq_frame;

// ---------------------------------------------------------------------
// The interrupt entry, in kernel mode.

constexpr u32 IM7 = 0x8000;  // the count/compare timer's line

void arm_timer(u32 delay)
{
	write_c0_compare(read_c0_count() + delay);
	write_c0_status(read_c0_status() | IM7 | ST0_IE);
}

void check_interrupts()
{
	thread_stack_info *ti = current_thread_info();

	// An interrupt on the wait (or just before it) resumes at the start of
	// the wait routine, which then sees the reschedule bit and returns.
	mips_set_except_vector(0, reinterpret_cast<const void *>(&mips_handle_int_rollback));
	ti->flags &= ~(1u << TIF_NEED_RESCHED);
	irq_count = 0;
	arm_timer(100);
	mips_wait_with_rollback();
	write_c0_status(read_c0_status() & ~ST0_IE);
	check_eq(1, irq_count, "one interrupt woke the wait");
	check_eq(reinterpret_cast<unsigned long>(&mips_wait_with_rollback), irq_epc,
		 "an interrupted wait resumes at the routine's start");
	check(ti->regs == nullptr, "the current-frame pointer is restored after the interrupt");
	check_eq(0, schedule_calls, "returning to kernel mode never reschedules");
	check((read_c0_status() & IM7) == 0, "a line masked by the handler stays masked after the return");
	ti->flags &= ~(1u << TIF_NEED_RESCHED);

	// Outside the wait routine nothing is rolled back, and every register
	// survives an interrupt.
	irq_count = 0;
	arm_timer(200);
	int mismatches = selftest_register_soak(&irq_count);
	write_c0_status(read_c0_status() & ~ST0_IE);
	check_eq(1, irq_count, "the interrupt struck the register soak");
	check_eq(0, mismatches, "registers after an interrupt");
	check(irq_epc != reinterpret_cast<unsigned long>(&mips_wait_with_rollback),
	      "no roll-back outside the wait routine");
	ti->flags &= ~(1u << TIF_NEED_RESCHED);
	mips_set_except_vector(0, reinterpret_cast<const void *>(&mips_handle_int));
}

// ---------------------------------------------------------------------
// The calls the user program makes.

u32 catch_buffer;  // the program's resume record (resume pc first), 0: none
u32 catch_record;  // where the signal's number, code and address go
int user_passed = -1, user_failed;

void deliver_to_catch(int signo, int code, unsigned long addr)
{
	exception_register_frame *regs = task_stack_frame(current_thread_info()->task->stack);
	u32 resume;
	if (!catch_buffer || get_user(resume, user_ptr<const u32>(catch_buffer))) {
		char line[96];
		snprintf(line, sizeof(line), "FAIL unexpected signal %d code %#x addr %#lx at epc %#x (%#x)\n", signo, code,
			 addr, regs->cp0_epc, catch_buffer);
		user_image::put_text(line);
		user_image::stop(false);
	}
	u32 record = catch_record;
	put_user(signo, user_ptr<int>(record));
	put_user(code & 0xffff, user_ptr<int>(record + 4));
	put_user(static_cast<u32>(addr), user_ptr<u32>(record + 8));
	put_user(regs->cp0_epc, user_ptr<u32>(record + 12));
	regs->cp0_epc = resume;
	regs->regs[2] = static_cast<u32>(signo);
	regs->regs[4] = catch_buffer;
	catch_buffer = 0;
}

long test_catch(long buffer, long record)
{
	catch_buffer = static_cast<u32>(buffer);
	catch_record = static_cast<u32>(record);
	return 0;
}

long test_return(long value) { return value; }

long test_sum8(long a1, long a2, long a3, long a4, long a5, long a6, long a7, long a8)
{
	return a1 + 2 * a2 + 3 * a3 + 4 * a4 + 5 * a5 + 6 * a6 + 7 * a7 + 8 * a8;
}

long test_set_work(long bits)
{
	current_thread_info()->flags |= static_cast<u32>(bits);
	return 0;
}

// 0: reschedules, 1: notify-resume calls, 2: whether the program came in
// through a kernel thread's first return with its argument and the
// previous task.
long test_counts(long which)
{
	switch (which) {
	case 0:
		return schedule_calls;
	case 1:
		return notify_resume_calls;
	default:
		return kernel_thread_arg == 0x5eed && tail_after_fork_prev == reinterpret_cast<task_struct *>(0x7a5c);
	}
}

long test_fixade(long on)
{
	thread_stack_info *ti = current_thread_info();
	if (on)
		ti->flags |= 1u << TIF_FIXADE;
	else
		ti->flags &= ~(1u << TIF_FIXADE);
	return 0;
}

// A watch point on addr for the given kinds (R 2, W 1), as a tracer would
// set it, loaded at once; kinds 0 drops the task's flag but leaves the
// registers armed (a stale hit).
long test_watch(long addr, long kinds)
{
	task_struct *task = current_thread_info()->task;
	if (!kinds) {
		current_thread_info()->flags &= ~(1u << TIF_LOAD_WATCH);
		return 0;
	}
	task->thread.watchlo[0] = (static_cast<u32>(addr) & ~7u) | static_cast<u32>(kinds);
	task->thread.watchhi[0] = 0;
	current_thread_info()->flags |= 1u << TIF_LOAD_WATCH;
	mips_watch_registers_install();
	return 0;
}

long test_watch_hits() { return current_thread_info()->task->thread.watchhi[0] & 7; }

long test_exit(long status)
{
	char line[64];
	snprintf(line, sizeof(line), "FAIL the program exited with status %ld\n", status);
	user_image::put_text(line);
	user_image::stop(false);
}

// Writes to descriptors 1 and 2 reach the serial line; the program's own
// summary line is counted into the kernel's instead of printed.
long test_write(long fd, long buf, long count)
{
	if (fd != 1 && fd != 2)
		return -9;  // EBADF
	char text[256];
	long n = count < static_cast<long>(sizeof(text)) - 1 ? count : static_cast<long>(sizeof(text)) - 1;
	if (copy_from_user(text, user_ptr<const void>(static_cast<u32>(buf)), static_cast<unsigned long>(n)))
		return -14;
	text[n] = '\0';
	int p, f;
	char rest;
	if (sscanf(text, "%d passed, %d failed%c", &p, &f, &rest) == 3 && rest == '\n') {
		user_passed = p;
		user_failed = f;
		return count;
	}
	user_image::put_text(text);
	return count;
}


long test_set_thread_area(long value)
{
	current_thread_info()->tls_value = static_cast<u32>(value);
	return 0;
}

long test_reboot(long magic1, long magic2, long command)
{
	if (static_cast<u32>(magic1) != 0xfee1dead || magic2 != 0x28121969 || command != 0x01234567)
		return -22;
	if (user_passed < 0)
		check(false, "the program reported its counts");
	else
		add_counts(user_passed, user_failed);
	finish();
}

}  // namespace

void __wrap_rb532_irq_dispatch()
{
	thread_stack_info *ti = current_thread_info();
	irq_frame = ti->regs;
	irq_epc = irq_frame->cp0_epc;
	write_c0_compare(read_c0_compare());  // acknowledge the timer
	write_c0_status(read_c0_status() & ~IM7);
	ti->flags |= 1u << TIF_NEED_RESCHED;
	irq_count = irq_count + 1;
}

void __wrap_boot_main_sequence()
{
	install_vectors();
	check_eq(1, static_cast<unsigned long>(cpu_data[0].watch_reg_count), "one watch pair probed");
	check_eq(0xfff, cpu_data[0].watch_reg_masks[0], "its address mask and kinds");
	check_interrupts();

	set_syscall_slot(4001, test_exit);
	set_syscall_slot(4004, test_write);
	set_syscall_slot(4088, test_reboot);
	set_syscall_slot(4246, test_exit);
	set_syscall_slot(4283, test_set_thread_area);
	set_syscall_slot(TEST_CATCH, test_catch);
	set_syscall_slot(TEST_RETURN, test_return);
	set_syscall_slot(TEST_SUM8, test_sum8);
	set_syscall_slot(TEST_SET_WORK, test_set_work);
	set_syscall_slot(TEST_COUNTS, test_counts);
	set_syscall_slot(TEST_FIXADE, test_fixade);
	set_syscall_slot(TEST_WATCH, test_watch);
	set_syscall_slot(TEST_WATCH_HITS, test_watch_hits);
	signal_hook = deliver_to_catch;

	enter_user_program(true);
}
