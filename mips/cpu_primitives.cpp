// Processor primitives of the one MIPS32 core: the calibrated delay loop
// and the named coprocessor-0 accessors (the interrupt-mask primitives are
// inline in irqflags.h). Nothing else touches the status or CP0 registers directly.
#include "cp0.h"
#include "delay.h"
#include "irqflags.h"

namespace quarn {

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
		     "mtc0 %z0, $12\n\t" QUARN_IRQ_DISABLE_HAZARD ".set pop"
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
