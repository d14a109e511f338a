// The processor's part of idling: the wait routine chosen at boot and the
// idle routine the idle loop calls with interrupts disabled, which returns
// with them enabled.
#include "idle.h"

#include "cpu_data.h"
#include "init.h"
#include "irqflags.h"
#include "mipsregs.h"
#include "printk.h"
#include "thread_info.h"

// The shared wait sequence of the exception code: an interrupt anywhere in
// it resumes at its start, so its reschedule test runs again.
extern "C" void mips_wait_with_rollback();

namespace quarn {

void (*cpu_wait)();

// Set by the boot option "nowait".
bool wait_disabled;

namespace {

int wait_disable(char *)
{
	wait_disabled = true;
	return 1;
}
boot_setup("nowait", wait_disable);

}  // namespace

// Interrupts on (as arch_local_irq_enable), the hazard cleared so that
// the new Status takes effect before the wait, then on into the wait
// sequence by a jump: it returns to this routine's caller, and no frame
// is built for a call in between. The hazard barrier ("sll $0, $0, 3")
// is the jump's delay slot: it still comes after the three superscalar
// no-ops and before the first instruction of the wait sequence.
__attribute__((naked)) void mips_r4k_wait()
{
	asm volatile(".set push\n\t"
		     ".set noreorder\n\t"
		     ".set noat\n\t" QUARN_IRQ_ENABLE_SEQUENCE "ssnop\n\tssnop\n\tssnop\n\t"
		     "j mips_wait_with_rollback\n\t"
		     " sll $0, $0, 3\n\t"
		     ".set pop" ::: "memory");
}

// For cores whose wait wakes on an interrupt even when entered with
// interrupts disabled: test and wait with them off, no window to close.
void mips_r4k_wait_irqoff()
{
	if (!test_thread_flag(TIF_NEED_RESCHED))
		asm volatile(".set push\n\t"
			     ".set mips32\n\t"
			     "wait\n\t"
			     ".set pop" ::: "memory");
	arch_local_irq_enable();
}

// Alchemy cores: the routine's own two cache lines are loaded into the
// instruction cache first, so that enabling interrupts and waiting run
// without a fetch in between.
extern "C" __attribute__((naked, aligned(32))) void mips_au1k_wait()
{
	asm volatile(".set push\n\t"
		     ".set noreorder\n\t"
		     ".set noat\n\t"
		     ".set mips32\n\t"
		     "lui	$t0, %%hi(mips_au1k_wait)\n\t"
		     "addiu	$t0, $t0, %%lo(mips_au1k_wait)\n\t"
		     "cache	0x14, 0($t0)\n\t"
		     "cache	0x14, 32($t0)\n\t"
		     "sync\n\t"
		     "mfc0	$t0, $12\n\t"
		     "ori	$t0, $t0, 1\n\t"
		     "mtc0	$t0, $12\n\t"
		     "wait\n\t"
		     "nop\n\t"
		     "nop\n\t"
		     "nop\n\t"
		     "jr	$ra\n\t"
		     " nop\n\t"
		     ".set pop" ::: "memory");
}

// Once at boot, from the exception set-up: which wait is safe depends on
// the processor type.
void mips_check_wait()
{
	const cpu_description &cpu = current_cpu_data();

	if (wait_disabled) {
		printk("Wait instruction disabled.\n");
		return;
	}
	switch (cpu.cputype) {
	case CPU_4KC:
	case CPU_4KEC:
	case CPU_4KSC:
	case CPU_PR4450:
	case CPU_BMIPS3300:
	case CPU_BMIPS4350:
	case CPU_BMIPS4380:
	case CPU_BMIPS5000:
	case CPU_JZRISC:
	case CPU_LOONGSON1:
		cpu_wait = mips_r4k_wait;
		break;
	case CPU_24K:
	case CPU_34K:
	case CPU_1004K:
		// Config7 bit 31: the wait instruction wakes on an interrupt even
		// with interrupts disabled.
		cpu_wait = (read_c0_config(7) & (1u << 31)) ? mips_r4k_wait_irqoff : mips_r4k_wait;
		break;
	case CPU_74K:
		cpu_wait = (cpu.processor_id & 0xff) >= 0x44 ? mips_r4k_wait_irqoff : mips_r4k_wait;
		break;
	case CPU_ALCHEMY:
		cpu_wait = mips_au1k_wait;
		break;
	default:
		break;
	}
}

void mips_cpu_idle()
{
	if (cpu_wait)
		cpu_wait();
	else
		arch_local_irq_enable();
}

}  // namespace quarn
