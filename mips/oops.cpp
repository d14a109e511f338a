// The oops report: what a real exception taken in kernel mode prints
// before it ends the task (or stops the system), and the register, stack
// and code dumps it is made of.
#include "console.h"
#include "cpu_data.h"
#include "diagnostics.h"
#include "exit.h"
#include "extable.h"
#include "irqflags.h"
#include "cp0_access.h"
#include "module.h"
#include "notifier.h"
#include "panic.h"
#include "printk.h"
#include "signal.h"
#include "task.h"
#include "traps.h"
#include "uaccess.h"
#include "timer.h"
#include "vsprintf.h"

namespace quarn {


int mips_die_counter;

namespace {

constexpr int WORD_WIDTH = 8;  // hex digits of a register

// One line of a report, built up in pieces and printed as one message.
struct report_line {
	char text[192];
	int len = 0;

	__attribute__((format(printf, 2, 3))) void add(const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		len += vscnprintf(text + len, sizeof(text) - static_cast<size_t>(len), fmt, args);
		va_end(args);
	}
	void flush()
	{
		printk("%s\n", text);
		len = 0;
		text[0] = '\0';
	}
};

void show_stack_words(const exception_register_frame *regs)
{
	report_line line;
	unsigned long sp = regs->regs[29];
	int i = 0;

	line.add("Stack :");
	while (sp & 0xfff) {
		if (i && (i % 8) == 0) {
			line.flush();
			line.add("\t ");
		}
		if (i >= 40) {
			line.add(" ...");
			break;
		}
		u32 word;
		if (__get_user(word, user_ptr<const u32>(sp))) {
			line.add(" (Bad stack address)");
			break;
		}
		line.add(" %0*lx", WORD_WIDTH, static_cast<unsigned long>(word));
		sp += 4;
		i++;
	}
	line.flush();
}

// Every word on the kernel stack from sp to the top of its block that is a
// text address: return addresses and stale ones alike (no unwinding).
void show_call_trace(const exception_register_frame *regs)
{
	unsigned long sp = regs->regs[29] & ~3ul;
	unsigned long top = (sp & THREAD_STACK_MASK) + THREAD_STACK_SIZE;

	printk("Call Trace:\n");
	for (; sp < top; sp += 4) {
		u32 word;
		if (__get_user(word, user_ptr<const u32>(sp))) {
			printk(" (Bad stack address)\n");
			return;
		}
		if (kernel_address_is_text(word))
			printk("[<%p>] %pS\n", reinterpret_cast<void *>(word), reinterpret_cast<void *>(word));
	}
}

void show_stack_and_trace(const exception_register_frame *regs)
{
	show_stack_words(regs);
	show_call_trace(regs);
}

}  // namespace

void mips_show_code(unsigned long pc)
{
	report_line line;

	printk("\n");
	line.add("Code:");
	if (pc & 1) {
		// 16-bit instruction mode: halfwords around the instruction.
		unsigned long at = (pc & ~1ul) - 6;
		for (int i = -3; i < 6; i++, at += 2) {
			u16 unit;
			if (__get_user(unit, user_ptr<const u16>(at))) {
				line.add(" (Bad address in epc)");
				break;
			}
			line.add("%c%0*x%c", i ? ' ' : '<', 4, unit, i ? ' ' : '>');
		}
	} else {
		unsigned long at = pc - 12;
		for (int i = -3; i < 6; i++, at += 4) {
			u32 unit;
			if (__get_user(unit, user_ptr<const u32>(at))) {
				line.add(" (Bad address in epc)");
				break;
			}
			line.add("%c%0*x%c", i ? ' ' : '<', WORD_WIDTH, unit, i ? ' ' : '>');
		}
	}
	line.flush();
}

void mips_dump_regs(exception_register_frame *regs)
{
	report_line line;

	regs_dump_print_task_header(KERN_DEFAULT);
	for (int i = 0; i < 32;) {
		line.add("$%2d   :", i);
		for (int j = 0; j < 4; j++, i++) {
			if (i == 0)
				line.add(" %0*lx", WORD_WIDTH, 0ul);
			else if (i == 26 || i == 27)
				line.add(" %*s", WORD_WIDTH, "");
			else
				line.add(" %0*lx", WORD_WIDTH, static_cast<unsigned long>(regs->regs[i]));
		}
		line.flush();
	}
	printk("Hi    : %0*lx\n", WORD_WIDTH, static_cast<unsigned long>(regs->hi));
	printk("Lo    : %0*lx\n", WORD_WIDTH, static_cast<unsigned long>(regs->lo));
	printk("epc   : %0*lx %pS\n", WORD_WIDTH, static_cast<unsigned long>(regs->cp0_epc),
	       reinterpret_cast<void *>(regs->cp0_epc));
	printk("ra    : %0*lx %pS\n", WORD_WIDTH, static_cast<unsigned long>(regs->regs[31]),
	       reinterpret_cast<void *>(regs->regs[31]));

	u32 status = regs->cp0_status;
	line.add("Status: %08x\t", status);
	if (status & ST0_KX)
		line.add("KX ");
	if (status & ST0_SX)
		line.add("SX ");
	if (status & ST0_UX)
		line.add("UX ");
	switch (status & ST0_KSU) {
	case 0x00:
		line.add("KERNEL ");
		break;
	case 0x08:
		line.add("SUPERVISOR ");
		break;
	case 0x10:
		line.add("USER ");
		break;
	default:
		line.add("BAD_MODE ");
		break;
	}
	if (status & ST0_ERL)
		line.add("ERL ");
	if (status & ST0_EXL)
		line.add("EXL ");
	if (status & ST0_IE)
		line.add("IE ");
	line.flush();

	unsigned int code = cause_exccode(regs->cp0_cause);
	printk("Cause : %08x\n", regs->cp0_cause);
	if (code >= 1 && code <= 5)
		printk("BadVA : %0*lx\n", WORD_WIDTH, static_cast<unsigned long>(regs->cp0_badvaddr));
	printk("PrId  : %08x (%s)\n", read_c0_prid(), cpu_name_string());
}

void mips_show_regs(exception_register_frame *regs) { mips_dump_regs(regs); }

void mips_show_registers(exception_register_frame *regs)
{
	thread_stack_info *ti = current_thread_info();
	task_struct *task = ti->task;

	mips_dump_regs(regs);
	module_print_loaded_list();
	printk("Process %s (pid: %d, threadinfo=%p, task=%p, tls=%0*lx)\n", task->comm, task->pid,
	       static_cast<void *>(ti), static_cast<void *>(task), WORD_WIDTH,
	       static_cast<unsigned long>(ti->tls_value));
	if (cpu_has_option(MIPS_CPU_ULRI) && read_c0_userlocal() != ti->tls_value)
		printk("*HwTLS: %0*lx\n", WORD_WIDTH, static_cast<unsigned long>(read_c0_userlocal()));
	if (!user_mode(regs)) {
		// Kernel addresses are read through the user-access routines.
		u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
		show_stack_and_trace(regs);
		mips_show_code(regs->cp0_epc);
		set_addr_limit(old);
	}
	printk("\n");
}

void mips_show_stack(task_struct *task, unsigned long *sp)
{
	exception_register_frame regs = {};

	if (sp) {
		regs.regs[29] = reinterpret_cast<unsigned long>(sp);
	} else if (!task || task == current_thread_info()->task) {
		regs.regs[29] = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
		regs.regs[31] = reinterpret_cast<unsigned long>(__builtin_return_address(0));
		regs.cp0_epc = regs.regs[31];
	} else {
		// Off the processor: it stopped in the scheduler, where its
		// switch record left it.
		regs.regs[29] = task->thread.sp;
		regs.cp0_epc = task->thread.ra;
	}
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	show_stack_and_trace(&regs);
	set_addr_limit(old);
}

void mips_die_if_kernel(const char *message, exception_register_frame *regs)
{
	if (!user_mode(regs))
		mips_die(message, regs);
}

void mips_die(const char *message, exception_register_frame *regs)
{
	long exit_code = SIGSEGV;

	oops_mark_begin();
	if (die_chain_notify(DIE_OOPS, message, regs, 0, static_cast<int>(cause_exccode(regs->cp0_cause)),
			     SIGSEGV) == NOTIFY_STOP)
		exit_code = 0;

	if (console_loglevel_setting)
		console_loglevel_setting = 15;
	local_irq_disable();
	oops_console_mode_set(1);

	printk("%s[#%d]:\n", message, ++mips_die_counter);
	mips_show_registers(regs);

	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	local_irq_enable();
	oops_mark_end();

	// An oops in an interrupt, a softirq or an NMI has no task to end.
	if (current_thread_info()->preempt_count & 0x001fff00)
		panic("Fatal exception in interrupt");
	if (panic_on_oops) {
		pr_emerg("Fatal exception: panic in 5 seconds\n");
		msleep(5000);
		panic("Fatal exception");
	}
	do_exit(exit_code);
}

}  // namespace quarn
