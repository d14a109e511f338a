// See vm_user_runner.h.
#include "vm_user_runner.h"

#include "vm_env.h"

#include "../../../mips/cp0_access.h"
#include "elf.h"
#include "kstrtox.h"
#include "errno.h"
#include "irqflags.h"
#include "printk.h"
#include "string.h"
#include "sysctl.h"
#include "syscalls.h"
#include "thread_info.h"
#include "uaccess.h"
#include "vsprintf.h"

extern "C" {
extern const quarn::u8 user_elf_start[], user_elf_end[];
extern unsigned long current_kernel_sp;
[[noreturn]] void vm_return_to(quarn::exception_register_frame *regs);
[[noreturn]] void selftest_task_exit(int);
long mips_sys_fork_entry();
long __wrap_syscall_fork();
// The table is read-only to the kernel; the test fills its own slots
// through a writable view of the same symbol (the direct map has no write
// protection).
extern quarn::mips_syscall_fn vm_syscall_slots[] __asm__("mips_o32_syscall_table");
}

namespace quarn {
extern sysctl_table_entry sysctl_base_table[];
}

namespace vm_user {

quarn::u32 marks[16];
int mark_count;
void (*mark_hook)();

namespace {

using namespace quarn;
using namespace vm_test;

constexpr unsigned long STACK_TOP = 0x7fff0000;

// Slot 0 is the program itself and later slots are its forked children. Slots are never reused,
// because nprocs only grows.
struct process {
	task_struct *task;
	mm_struct *mm;
	int pid;
	bool exited;
	int status;
	exception_register_frame frame;  // a child's first user registers
	// A nonzero catch_buffer means the catcher is armed. The table starts zeroed, so a forked
	// child begins unarmed whatever its parent had set.
	u32 catch_buffer, catch_record;
};

process procs[8];
int nprocs;
// Kept in kernel memory, so processes share it even though their user pages are separate copies.
int turn;
// user_passed starts at -1 so that a reboot without a parsed summary line fails the check in
// test_reboot.
int user_passed = -1, user_failed;

process *current_process()
{
	task_struct *tsk = get_current();
	for (int i = 0; i < nprocs; i++)
		if (procs[i].task == tsk)
			return &procs[i];
	return nullptr;
}

// Table index is the o32 number minus 4000, so 4001 fills slot 1. The cast drops each handler's
// own parameter list so that handlers with different argument counts fit one table.
template <typename F>
void set_slot(long number, F *handler)
{
	vm_syscall_slots[number - 4000] = reinterpret_cast<mips_syscall_fn>(handler);
}

// Assembles little-endian values byte by byte, so p needs no alignment: 34 12 00 00 gives 0x1234.
// The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
u32 rd32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
u32 rd16(const u8 *p) { return p[0] | p[1] << 8; }

[[noreturn]] void enter_user(exception_register_frame *regs)
{
	// From here on user-access checks apply the user limit, and current_kernel_sp names the top of
	// this task's own stack. Each task therefore has to come through here itself before its first
	// user instruction.
	thread_stack_info *ti = current_thread_info();
	ti->addr_limit = USER_ADDR_LIMIT;
	current_kernel_sp = reinterpret_cast<unsigned long>(ti->task->stack) + THREAD_STACK_SIZE - THREAD_STACK_TOP_RESERVE;
	arch_local_irq_disable();
	vm_return_to(regs);
}

// The program's segments in one private mapping of the pages they span
// (they share pages at their ends), filled from the image; the heap
// starts above it.
u32 load_program(mm_struct *mm)
{
	const u8 *elf = user_elf_start;
	u32 phoff = rd32(elf + 28), phentsize = rd16(elf + 42), phnum = rd16(elf + 44);
	// Extremes, so that the first loadable segment replaces both. With 4 KiB pages, a segment at
	// 0x401f00 of 0x200 bytes gives start 0x401000 and end 0x403000.
	unsigned long start = ~0UL, end = 0;
	for (u32 i = 0; i < phnum; i++) {
		const u8 *ph = elf + phoff + i * phentsize;
		if (rd32(ph) != 1)  // PT_LOAD
			continue;
		u32 vaddr = rd32(ph + 8), memsz = rd32(ph + 20);
		if ((vaddr & PAGE_MASK) < start)
			start = vaddr & PAGE_MASK;
		if (((vaddr + memsz + PAGE_SIZE - 1) & PAGE_MASK) > end)
			end = (vaddr + memsz + PAGE_SIZE - 1) & PAGE_MASK;
	}
	vm_mmap(nullptr, start, end - start, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS,
		0);
	// A second pass, because the range must be mapped before anything can be copied into it. The
	// copy uses user addresses, so mm must already be the entered address space.
	for (u32 i = 0; i < phnum; i++) {
		const u8 *ph = elf + phoff + i * phentsize;
		if (rd32(ph) != 1)
			continue;
		u32 offset = rd32(ph + 4), vaddr = rd32(ph + 8), filesz = rd32(ph + 16), flags = rd32(ph + 24);
		// Just the bytes held in the image are copied. The rest of memsz, the bss, reads as zero
		// because the mapping is anonymous.
		copy_to_user(user_ptr<void>(vaddr), elf + offset, filesz);
		if (flags & 2) {  // PF_W: the data
			mm->data_start = vaddr;
			mm->data_end = vaddr + filesz;
		}
	}
	mm->code_start = start;
	mm->code_end = mm->data_start;
	// An empty heap on a page boundary: the first brk call reports this address, and test_brk
	// checks its alignment.
	mm->heap_start = mm->heap_end = end;
	return rd32(elf + 24);
}

// argc, argv "/init", envp "HOME=/", an empty auxiliary vector, in a
// growing stack area of one page below STACK_TOP.
u32 build_stack(mm_struct *mm)
{
	vm_mmap(nullptr, STACK_TOP - PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE,
		MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS | MAP_GROWSDOWN, 0);
	// The strings sit at 0x7ffeffc0 and the stack pointer at 0x7ffeff00. The seven words below
	// take 28 bytes, so they end well short of the strings.
	u32 strings = STACK_TOP - 64, sp = STACK_TOP - 256;
	// Six bytes for "/init" with its terminator, then seven for "HOME=/" with its own, which is
	// why the environment string starts at strings + 6.
	copy_to_user(user_ptr<void>(strings), "/init\0HOME=/", 13);
	u32 words[] = {1, strings, 0, strings + 6, 0, 0, 0};
	copy_to_user(user_ptr<void>(sp), words, sizeof(words));
	mm->stack_start = sp;
	mm->args_start = strings;
	mm->args_end = strings + 6;
	mm->environ_start = strings + 6;
	mm->environ_end = strings + 13;
	return sp;
}

int run_main(void *)
{
	task_struct *tsk = get_current();
	vm_setup();
	process *p = &procs[nprocs++];
	p->task = tsk;
	p->pid = tsk->pid;
	p->mm = mm_create();
	// Must come before load_program and build_stack, which map and copy into whichever address
	// space is current.
	mm_enter(p->mm);
	u32 entry = load_program(p->mm);
	u32 sp = build_stack(p->mm);
	exception_register_frame *regs = task_stack_frame(tsk->stack);
	memset(regs, 0, sizeof(*regs));
	// EXL keeps the CPU in kernel mode although UM is already set; the exception return clears it
	// and continues at cp0_epc in user mode.
	regs->cp0_status = (read_c0_status() & ST0_IM) | ST0_UM | ST0_EXL;
	regs->cp0_epc = entry;
	regs->regs[29] = sp;
	enter_user(regs);
}

int run_child(void *arg)
{
	// Runs on the child's own task. It reads p->task, p->mm and p->frame, so __wrap_syscall_fork
	// has to have filled them before this task is first scheduled.
	process *p = static_cast<process *>(arg);
	mm_enter(p->mm);
	exception_register_frame *regs = task_stack_frame(p->task->stack);
	*regs = p->frame;
	regs->regs[2] = 0;  // fork returns 0 in the child
	// Register 7 is a3, the o32 error flag; zero makes the C library take v0 as a result and not
	// as an errno.
	regs->regs[7] = 0;
	enter_user(regs);
}

// ---- Calls ---------------------------------------------------------------------------------

long test_exit(long status)
{
	process *p = current_process();
	// The main program has to end through reboot, so an exit from slot 0 counts as a failure of
	// the whole run.
	if (p == &procs[0]) {
		printk("FAIL the program exited with status %ld\n", status);
		selftest::finish();
	}
	p->status = static_cast<int>(status);
	mm_struct *mm = p->mm;
	// The task leaves the address space before it is destroyed. exited is set only afterwards, so
	// a parent returning from test_waitpid finds the child's page mappings already gone.
	mm_enter(nullptr);
	mm_destroy(mm);
	p->exited = true;
	selftest_task_exit(0);
}

long test_write(long fd, long buf, long count)
{
	if (fd != 1 && fd != 2)
		return -EBADF;
	char text[256];
	// At most 255 bytes, which leaves room for the terminator: a count of 300 gives 255.
	long n = count < static_cast<long>(sizeof(text)) - 1 ? count : static_cast<long>(sizeof(text)) - 1;
	if (copy_from_user(text, user_ptr<const void>(static_cast<u32>(buf)), static_cast<unsigned long>(n)))
		return -EFAULT;
	text[n] = '\0';
	int passed, failed;
	char rest;
	// Catches the summary line, such as "12 passed, 0 failed" and a newline, and keeps its numbers
	// for test_reboot instead of printing it. The third conversion proves that the newline follows
	// directly. Children's output is always printed.
	if (current_process() == &procs[0] && sscanf(text, "%d passed, %d failed%c", &passed, &failed, &rest) == 3 &&
	    rest == '\n') {
		user_passed = passed;
		user_failed = failed;
		return count;
	}
	printk("%s", text);
	return count;
}

long test_reboot(long magic1, long magic2, long command)
{
	if (static_cast<u32>(magic1) != 0xfee1dead || magic2 != 0x28121969 || command != 0x01234567)
		return -EINVAL;
	printk("user program: %d passed, %d failed\n", user_passed, user_failed);
	selftest::check(user_passed > 0 && user_failed == 0, "the user program's checks", 0, user_failed);
	selftest::finish();
}

long test_getpid() { return current_process()->pid; }

// The o32 wrappers: mmap takes a byte offset, mmap2 one in pages.
long test_mmap(long addr, long len, long prot, long flags, long fd, long offset)
{
	// With 4 KiB pages an offset of 100 is refused, while 0x3000 passes and becomes page 3. The
	// shift is done on an unsigned value so that a high offset does not drag in sign bits.
	if (offset & ~PAGE_MASK)
		return -EINVAL;
	return mmap_syscall_body(static_cast<unsigned long>(addr), static_cast<unsigned long>(len),
				 static_cast<unsigned long>(prot), static_cast<unsigned long>(flags),
				 static_cast<unsigned long>(fd), static_cast<unsigned long>(offset) >> PAGE_SHIFT);
}

long test_mmap2(long addr, long len, long prot, long flags, long fd, long pgoff)
{
	return mmap_syscall_body(static_cast<unsigned long>(addr), static_cast<unsigned long>(len),
				 static_cast<unsigned long>(prot), static_cast<unsigned long>(flags),
				 static_cast<unsigned long>(fd), static_cast<unsigned long>(pgoff));
}

long test_waitpid(long pid, long status_ptr, long)
{
	process *child = nullptr;
	for (int i = 1; i < nprocs; i++)
		if (procs[i].pid == pid)
			child = &procs[i];
	if (!child)
		return -ECHILD;
	// exited alone is not enough: the child sets it while still running on its kernel stack, so
	// the wait also lasts until the task is dead.
	while (!child->exited || !selftest::dead(child->task))
		selftest::settle();
	// The exit code goes in bits 8 to 15, as wait status words have it: code 3 is stored as 0x300.
	if (status_ptr)
		put_user((child->status & 0xff) << 8, user_ptr<int>(static_cast<u32>(status_ptr)));
	return pid;
}

long test_catch(long buffer, long record)
{
	process *p = current_process();
	p->catch_buffer = static_cast<u32>(buffer);
	p->catch_record = static_cast<u32>(record);
	return 0;
}

long test_pfn(long addr) { return static_cast<long>(pfn_of(get_current()->mm, static_cast<unsigned long>(addr))); }

long test_turn(long wait_for, long set_to)
{
	// The turn is set before waiting, so one call can hand over and then wait. A negative argument
	// skips its half: (-1, 1) only sets, (1, -1) only waits.
	if (set_to >= 0)
		turn = static_cast<int>(set_to);
	while (wait_for >= 0 && turn != wait_for)
		selftest::settle();
	return 0;
}

long test_sysctl(long name_ptr, long text_ptr)
{
	char name[32], text[32];
	if (strncpy_from_user(name, user_ptr<const char>(static_cast<u32>(name_ptr)), sizeof(name)) < 0 ||
	    strncpy_from_user(text, user_ptr<const char>(static_cast<u32>(text_ptr)), sizeof(text)) < 0)
		return -EFAULT;
	// A string that fills its buffer may arrive without a terminator, and strcmp and strlen below
	// need one.
	name[sizeof(name) - 1] = text[sizeof(text) - 1] = 0;
	for (sysctl_table_entry *dir = sysctl_base_table; dir->procname; dir++) {
		if (strcmp(dir->procname, "vm"))
			continue;
		for (sysctl_table_entry *e = dir->child; e->procname; e++) {
			if (strcmp(e->procname, name))
				continue;
			size_t len = strlen(text);
			loff_t pos = 0;
			// The handler takes a user pointer but text lies on the kernel stack, so the address
			// limit is raised for the call and put back on every result.
			u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
			int ret = e->proc_handler(e, 1, user_ptr<void>(reinterpret_cast<uintptr_t>(text)), &len, &pos);
			set_addr_limit(old);
			return ret;
		}
	}
	return -ENOENT;
}

long test_cap(long number, long held)
{
	if (held)
		capabilities |= 1ULL << number;
	else
		capabilities &= ~(1ULL << number);
	return 0;
}

long test_rlimit(long which, long value)
{
	set_rlimit(static_cast<unsigned int>(which), static_cast<u32>(value));
	return 0;
}

long test_mark()
{
	// Marks beyond the sixteenth are dropped, but the hook still runs. The count is read first, so
	// the hook's own time stays out of this mark.
	if (mark_count < 16)
		marks[mark_count++] = read_c0_count();
	if (mark_hook)
		mark_hook();
	return 0;
}

// A forced signal resumes the program at its catcher, which sees the
// signal's number, code and address in its record.
void deliver_to_catch(int signo, int code, unsigned long addr)
{
	process *p = current_process();
	exception_register_frame *regs = task_stack_frame(get_current()->stack);
	u32 resume;
	// The first word of the buffer is the address to resume at. Without an armed catcher or a
	// readable buffer the signal is unexpected and ends the run.
	if (!p || !p->catch_buffer || get_user(resume, user_ptr<const u32>(p->catch_buffer))) {
		printk("FAIL unexpected signal %d code %d addr %#lx at epc %#x\n", signo, code, addr, regs->cp0_epc);
		selftest::finish();
	}
	u32 record = p->catch_record;
	// These offsets match struct caught in vm_user_test.c. The epc is saved before the frame is
	// redirected to the catcher below.
	put_user(signo, user_ptr<int>(record));
	put_user(code & 0xffff, user_ptr<int>(record + 4));  // what delivery shows
	put_user(static_cast<u32>(addr), user_ptr<u32>(record + 8));
	put_user(regs->cp0_epc, user_ptr<u32>(record + 12));
	regs->cp0_epc = resume;
	regs->regs[2] = static_cast<u32>(signo);
	regs->regs[4] = p->catch_buffer;
	// One shot: another signal before the next catch call is reported as unexpected.
	p->catch_buffer = 0;
}

}  // namespace

void run(void (*idle)())
{
	// Numbers not set here, such as 4045 brk and 4091 munmap, keep the kernel's handlers. The
	// slots and signal_hook are filled before run_main can enter user mode.
	set_slot(4001, test_exit);
	set_slot(4002, mips_sys_fork_entry);
	set_slot(4004, test_write);
	set_slot(4007, test_waitpid);
	set_slot(4017, test_catch);
	set_slot(4018, test_pfn);
	set_slot(4020, test_getpid);
	set_slot(4028, test_turn);
	set_slot(4031, test_sysctl);
	set_slot(4032, test_cap);
	set_slot(4035, test_rlimit);
	set_slot(4044, test_mark);
	set_slot(4088, test_reboot);
	set_slot(4090, test_mmap);
	set_slot(4210, test_mmap2);
	set_slot(4246, test_exit);
	signal_hook = deliver_to_catch;
	selftest::run_after_boot(run_main, idle);
}

}  // namespace vm_user

using namespace quarn;
using vm_user::nprocs;
using vm_user::procs;

// fork: the registers the entry wrapper saved in full, a copy of the
// address space, and a task that returns to user mode with them.
long __wrap_syscall_fork()
{
	// Eight slots hold the main program and seven children; later forks fail even if earlier
	// children have exited.
	if (nprocs == static_cast<int>(sizeof(procs) / sizeof(procs[0])))
		return -EAGAIN;
	vm_user::process *child = &procs[nprocs++];
	// Copied by value, since the parent's frame is overwritten by its next system call. The
	// address space is also copied before spawn, because run_child enters it.
	child->frame = *task_stack_frame(get_current()->stack);
	child->mm = vm_test::mm_fork_copy(get_current()->mm);
	child->task = selftest::spawn(vm_user::run_child, child, "child");
	// Pointers are shared here, not copied, so parent and child use the same signal and file
	// structures.
	child->task->signal = get_current()->signal;
	child->task->files = get_current()->files;
	child->task->flags &= ~PF_KTHREAD;
	child->pid = child->task->pid;
	return child->pid;
}
