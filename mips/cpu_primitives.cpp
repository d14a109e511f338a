// Processor primitives of the one MIPS32 core: interrupt masking through
// Status, the calibrated delay loop and the named coprocessor-0 accessors.
// Nothing outside mips/ touches the status or CP0 registers directly.
#include "cp0.h"
#include "delay.h"
#include "irqflags.h"

namespace quarn {


// Status bits 0-4: IE, EXL, ERL and the two KSU bits. Setting all five
// and toggling them clears them with one temporary register; the
// superscalar no-ops and the execution hazard barrier ("sll $0, $0, 3",
// a plain no-op before release 2) make the new Status take effect before
// the next instruction can be interrupted.
#define IRQ_DISABLE_HAZARD "ssnop\n\tssnop\n\tssnop\n\tsll $0, $0, 3\n\t"

void arch_local_irq_disable()
{
	asm volatile(".set push\n\t"
		     ".set noat\n\t"
		     "mfc0 $1, $12\n\t"
		     "ori $1, 0x1f\n\t"
		     "xori $1, 0x1f\n\t"
		     ".set noreorder\n\t"
		     "mtc0 $1, $12\n\t" IRQ_DISABLE_HAZARD ".set pop"
		     :
		     :
		     : "memory");
}

void arch_local_irq_enable()
{
	asm volatile(".set push\n\t"
		     ".set noat\n\t"
		     "mfc0 $1, $12\n\t"
		     "ori $1, 0x1f\n\t"
		     "xori $1, 0x1e\n\t"
		     ".set noreorder\n\t"
		     "mtc0 $1, $12\n\t" IRQ_DISABLE_HAZARD ".set pop"
		     :
		     :
		     : "memory");
}

unsigned long arch_local_irq_save()
{
	unsigned long flags;

	asm volatile(".set push\n\t"
		     ".set noat\n\t"
		     "mfc0 %0, $12\n\t"
		     "ori $1, %0, 0x1f\n\t"
		     "xori $1, 0x1f\n\t"
		     ".set noreorder\n\t"
		     "mtc0 $1, $12\n\t" IRQ_DISABLE_HAZARD ".set pop"
		     : "=r"(flags)
		     :
		     : "memory");
	return flags;
}

// Only IE comes from the saved word: EXL, ERL and KSU always end cleared.
void __arch_local_irq_restore(unsigned long flags)
{
	unsigned long ie = flags & 1;

	asm volatile(".set push\n\t"
		     ".set noat\n\t"
		     "mfc0 $1, $12\n\t"
		     "ori $1, 0x1f\n\t"
		     "xori $1, 0x1f\n\t"
		     "or $1, %0\n\t"
		     ".set noreorder\n\t"
		     "mtc0 $1, $12\n\t" IRQ_DISABLE_HAZARD ".set pop"
		     :
		     : "r"(ie)
		     : "memory");
}

void arch_local_irq_restore(unsigned long flags)
{
	__arch_local_irq_restore(flags);
}

bool arch_irqs_disabled()
{
	unsigned long status;

	asm volatile("mfc0 %0, $12" : "=r"(status));
	return !(status & 1);
}

// Starts on an 8-byte boundary so that the branch and its delay slot
// share a fetch; runs loops + 1 branches.
void __delay(unsigned long loops)
{
	asm volatile(".set push\n\t"
		     ".set noreorder\n\t"
		     ".align 3\n"
		     "1:\tbnez %0, 1b\n\t"
		     "subu %0, 1\n\t"
		     ".set pop"
		     : "=r"(loops)
		     : "0"(loops));
}

#define CP0_READ(name, reg)                                   \
	u32 cp0_read_##name()                                  \
	{                                                      \
		u32 value;                                     \
		asm volatile("mfc0 %0, " reg : "=r"(value));   \
		return value;                                  \
	}
#define CP0_WRITE(name, reg)                                          \
	void cp0_write_##name(u32 value)                               \
	{                                                              \
		asm volatile("mtc0 %z0, " reg "\n\t"                  \
			     "sll $0, $0, 3" : : "Jr"(value) : "memory"); \
	}

CP0_READ(prid, "$15")
CP0_READ(count, "$9")
CP0_READ(compare, "$11")
CP0_READ(status, "$12")
CP0_READ(cause, "$13")
CP0_WRITE(compare, "$11")
CP0_WRITE(cause, "$13")
CP0_WRITE(wired, "$6")
CP0_READ(random, "$1")
CP0_READ(config1, "$16, 1")
CP0_READ(index, "$0")
CP0_READ(entrylo0, "$2")
CP0_READ(entrylo1, "$3")
CP0_READ(pagemask, "$5")
CP0_READ(entryhi, "$10")
CP0_WRITE(index, "$0")
CP0_WRITE(entryhi, "$10")
CP0_WRITE(pagemask, "$5")

#undef CP0_READ
#undef CP0_WRITE

// A Status write may change the interrupt mask: the same barrier as the
// interrupt-disable sequence makes it take effect before the next
// instruction can be interrupted.
void cp0_write_status(u32 value)
{
	asm volatile(".set push\n\t"
		     ".set noreorder\n\t"
		     "mtc0 %z0, $12\n\t" IRQ_DISABLE_HAZARD ".set pop"
		     :
		     : "Jr"(value)
		     : "memory");
}

// Seven no-ops on either side cover the Index-to-tlbr and the
// tlbr-to-mfc0 hazards of a release-1 core.
void cp0_tlb_read()
{
	asm volatile(".set push\n\t"
		     ".set noreorder\n\t"
		     "nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\t"
		     "tlbr\n\t"
		     "nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\t"
		     ".set pop"
		     :
		     :
		     : "memory");
}

}  // namespace quarn
