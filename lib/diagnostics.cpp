// Small services of the error paths and a few helpers with no other home.
// The processor primitives at the end (interrupt masking, the delay loop
// and the CP0 accessors) are the only code here that touches the
// processor itself; host builds get stand-ins from the test fakes.
#include "diagnostics.h"

#include "console.h"
#include "cp0.h"
#include "delay.h"
#include "errno.h"
#include "hexdump.h"
#include "irqflags.h"
#include "jiffies.h"
#include "prandom.h"
#include "printk.h"
#include "sched.h"
#include "string.h"
#include "task.h"
#include "traps.h"
#include "uaccess.h"

namespace quarn {

int debug_locks = 1;
int debug_locks_silent;

void dump_stack()
{
	stack_dump_print_header(KERN_DEFAULT);
	mips_show_stack(get_current(), nullptr);
}

// While an oops prints, consoles bypass their locks; the last one out
// unblanks them and lets the log readers see what was printed.
void oops_console_mode_set(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank_all();
		if (--oops_in_progress == 0)
			printk_schedule_reader_wakeup();
	}
}

// The exchange makes sure only the first caller reports a lock fault.
int debug_locks_off()
{
	unsigned long flags;
	int was;

	local_irq_save(flags);
	was = debug_locks;
	debug_locks = 0;
	local_irq_restore(flags);

	if (!was || debug_locks_silent)
		return 0;
	if (console_loglevel_setting)
		console_loglevel_setting = 15;
	return 1;
}

namespace {

const char *tlb_page_size_name(u32 pagemask)
{
	switch (pagemask) {
	case 0x0: return "4kb";
	case 0x6000: return "16kb";
	case 0x1E000: return "64kb";
	case 0x7E000: return "256kb";
	case 0x1FE000: return "1Mb";
	case 0x7FE000: return "4Mb";
	case 0x1FFE000: return "16Mb";
	case 0x7FFE000: return "64Mb";
	case 0x1FFFE000: return "256Mb";
	case 0x7FFFE000: return "1Gb";
	default: return "";
	}
}

void tlb_print_entrylo(const char *fmt, u32 entrylo)
{
	u64 pa = (static_cast<u64>(entrylo) << 6) & ~0xFFFULL;

	printk(fmt, 8, pa, (entrylo >> 3) & 7, (entrylo >> 2) & 1, (entrylo >> 1) & 1, entrylo & 1);
}

}  // namespace

void tlb_dump_all_entries()
{
	u32 s_pagemask = cp0_read_pagemask();
	u32 s_entryhi = cp0_read_entryhi();
	u32 s_index = cp0_read_index();
	u32 asid = s_entryhi & 0xFF;
	unsigned int entries = ((cp0_read_config1() >> 25) & 0x3F) + 1;

	for (unsigned int i = 0; i < entries; i++) {
		cp0_write_index(i);
		cp0_tlb_read();
		u32 pagemask = cp0_read_pagemask();
		u32 entryhi = cp0_read_entryhi();
		u32 entrylo0 = cp0_read_entrylo0();
		u32 entrylo1 = cp0_read_entrylo1();

		// Unused entries are parked in kernel segment 0, which the TLB
		// never translates.
		if ((entryhi & ~0x1FFFFu) == 0x80000000u)
			continue;
		if ((entryhi & 0xFF) != asid)
			continue;

		printk("Index: %2d pgmask=%s ", i, tlb_page_size_name(pagemask));
		printk("va=%0*lx asid=%02lx\n", 8, static_cast<unsigned long>(entryhi & 0xFFFFE000u),
		       static_cast<unsigned long>(entryhi & 0xFF));
		tlb_print_entrylo("\t[pa=%0*llx c=%d d=%d v=%d g=%d] ", entrylo0);
		tlb_print_entrylo("[pa=%0*llx c=%d d=%d v=%d g=%d]\n", entrylo1);
	}
	printk("\n");

	cp0_write_entryhi(s_entryhi);
	cp0_write_index(s_index);
	cp0_write_pagemask(s_pagemask);
}

// 0x10C7 is 2^32 / 10^6 rounded up, so the product shifted down by 32 is
// microseconds times loops per second / 10^6. The product wraps for
// arguments far beyond a millisecond.
void __udelay(unsigned long usecs)
{
	u64 loops = (static_cast<u64>(usecs) * 0x10C7 * HZ * loops_per_jiffy) >> 32;

	__delay(static_cast<unsigned long>(loops));
}

// 5 is 2^32 / 10^9 rounded up.
void __ndelay(unsigned long nsecs)
{
	u64 loops = (static_cast<u64>(nsecs) * 5 * HZ * loops_per_jiffy) >> 32;

	__delay(static_cast<unsigned long>(loops));
}

namespace {

void uuid_set_variant(u8 *b, unsigned int version_byte)
{
	b[8] = static_cast<u8>((b[8] & 0x3F) | 0x80);
	b[version_byte] = static_cast<u8>((b[version_byte] & 0x0F) | 0x40);
}

}  // namespace

// The version nibble sits in the time-high field, whose byte order
// differs between the two layouts.
void uuid_le_gen(uuid_le *out)
{
	prandom_bytes(out->b, sizeof(out->b));
	uuid_set_variant(out->b, 7);
}

void uuid_be_gen(uuid_be *out)
{
	prandom_bytes(out->b, sizeof(out->b));
	uuid_set_variant(out->b, 6);
}

// The whole text is checked before any byte is written, so a failed parse
// leaves mac as it was.
bool mac_pton(const char *s, u8 *mac)
{
	constexpr unsigned int mac_len = 6;
	constexpr size_t text_len = 3 * mac_len - 1;

	if (strnlen(s, text_len) < text_len)
		return false;

	for (unsigned int i = 0; i < mac_len; i++) {
		if (hex_to_bin(s[3 * i]) < 0 || hex_to_bin(s[3 * i + 1]) < 0)
			return false;
		if (i != mac_len - 1 && s[3 * i + 2] != ':')
			return false;
	}
	for (unsigned int i = 0; i < mac_len; i++)
		mac[i] = static_cast<u8>((hex_to_bin(s[3 * i]) << 4) | hex_to_bin(s[3 * i + 1]));
	return true;
}

namespace {

constexpr u32 SYSCALL_NONE = static_cast<u32>(-1);
// The indirect system call: a0 holds the real number, so the real
// arguments start one position later.
constexpr u32 SYSCALL_INDIRECT = 4000;
constexpr unsigned int SYSCALL_MAX_ARGS = 6;

// Positions 0-3 travel in a0-a3; the o32 convention leaves room for those
// four on the user stack, so position p beyond them is at sp + 4 p. A
// task asleep in a call is not the one whose user memory copy_from_user
// reaches: there the words the entry copied into its frame's argument area
// (positions 4-7) serve.
unsigned long syscall_arg(const exception_register_frame *regs, unsigned int pos, bool entry_copy)
{
	u32 word;

	if (pos < 4)
		return regs->regs[4 + pos];
	if (entry_copy)
		return regs->args[pos];
	if (copy_from_user(&word, user_ptr<const void>(regs->regs[29] + 4 * pos), sizeof(word)))
		return 0;
	return word;
}

constexpr u32 EXCCODE_SYSCALL = 8;

}  // namespace

int task_syscall_collect(task_struct *task, long *number, unsigned long *args, unsigned int maxargs,
			 unsigned long *sp, unsigned long *pc)
{
	const thread_stack_info *info = &task->stack->info;
	const exception_register_frame *regs = info->regs;
	u32 nr = info->syscall_nr;
	bool entry_copy = !regs;

	if (!regs) {
		// Off the processor outside an interrupt: the frame of the entry
		// from user mode at the top of the stack, a system call's when
		// its cause is one. Its v0 slot holds the number until the way
		// out stores the result (the indirect call puts the real number
		// and the shifted arguments there). Kernel threads never entered
		// from user mode.
		if (task->flags & PF_KTHREAD)
			return -EAGAIN;
		regs = task_stack_frame(task->stack);
		nr = ((regs->cp0_cause >> 2) & 0x1f) == EXCCODE_SYSCALL ? regs->regs[2] : SYSCALL_NONE;
	}
	*sp = regs->regs[29];
	*pc = regs->cp0_epc;
	*number = static_cast<long>(static_cast<s32>(nr));
	if (nr == SYSCALL_NONE || !maxargs)
		return 0;

	unsigned int first = nr == SYSCALL_INDIRECT ? 1 : 0;
	for (unsigned int i = 0; i < maxargs; i++)
		args[i] = syscall_arg(regs, first + i, entry_copy);
	return 0;
}

// One processor: a task that is not running has already left it, so
// there is nothing to wait for.
int task_syscall_snapshot(task_struct *task, long *number, unsigned long *args, unsigned int maxargs,
			  unsigned long *sp, unsigned long *pc)
{
	if (maxargs > SYSCALL_MAX_ARGS)
		return -EINVAL;
	if (task != get_current() && task->run_state == TASK_RUNNING)
		return -EAGAIN;
	return task_syscall_collect(task, number, args, maxargs, sp, pc);
}

}  // namespace quarn
