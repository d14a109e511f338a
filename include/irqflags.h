// Interrupt enable state of the one processor. Spin locks reduce to these.
#pragma once

namespace quarn {

#ifdef QUARN_HOST_TEST
unsigned long arch_local_irq_save();
void arch_local_irq_restore(unsigned long flags);
// Takes only the IE bit (bit 0) from flags.
void __arch_local_irq_restore(unsigned long flags);
void arch_local_irq_disable();
void arch_local_irq_enable();
bool arch_irqs_disabled();
#else
// Inline in the kernel: every lock and wake-up passes through them.
// Status bits 0-4: IE, EXL, ERL and the two KSU bits. Setting all five
// and toggling them clears them with one temporary register; the
// superscalar no-ops and the execution hazard barrier ("sll $0, $0, 3",
// a plain no-op before release 2) make the new Status take effect before
// the next instruction can be interrupted.
#define QUARN_IRQ_DISABLE_HAZARD "ssnop\n\tssnop\n\tssnop\n\tsll $0, $0, 3\n\t"
// Interrupts on: IE set, EXL, ERL and KSU cleared (in $1, under noat).
#define QUARN_IRQ_ENABLE_SEQUENCE "mfc0 $1, $12\n\tori $1, 0x1f\n\txori $1, 0x1e\n\tmtc0 $1, $12\n\t"

inline void arch_local_irq_disable()
{
	asm volatile(".set push\n\t"
		     ".set noat\n\t"
		     "mfc0 $1, $12\n\t"
		     "ori $1, 0x1f\n\t"
		     "xori $1, 0x1f\n\t"
		     ".set noreorder\n\t"
		     "mtc0 $1, $12\n\t" QUARN_IRQ_DISABLE_HAZARD ".set pop"
		     :
		     :
		     : "memory");
}

// Enabling needs no hazard barrier: an interrupt that is taken a few
// instructions later than the mtc0 is no different from one that arrives
// then. (The idle routine, which waits right after enabling, clears the
// hazard itself.)
inline void arch_local_irq_enable()
{
	asm volatile(".set push\n\t"
		     ".set noat\n\t" QUARN_IRQ_ENABLE_SEQUENCE ".set pop"
		     :
		     :
		     : "memory");
}

inline unsigned long arch_local_irq_save()
{
	unsigned long flags;

	asm volatile(".set push\n\t"
		     ".set noat\n\t"
		     "mfc0 %0, $12\n\t"
		     "ori $1, %0, 0x1f\n\t"
		     "xori $1, 0x1f\n\t"
		     ".set noreorder\n\t"
		     "mtc0 $1, $12\n\t" QUARN_IRQ_DISABLE_HAZARD ".set pop"
		     : "=r"(flags)
		     :
		     : "memory");
	return flags;
}

// Only IE comes from the saved word: EXL, ERL and KSU always end cleared.
// A restore that enables is arch_local_irq_enable, without the hazard
// barrier (see there); only one that leaves interrupts masked needs it,
// since it may be what masks them.
inline void __arch_local_irq_restore(unsigned long flags)
{
	if (flags & 1) {
		arch_local_irq_enable();
		return;
	}
	asm volatile(".set push\n\t"
		     ".set noat\n\t"
		     "mfc0 $1, $12\n\t"
		     "ori $1, 0x1f\n\t"
		     "xori $1, 0x1f\n\t"
		     ".set noreorder\n\t"
		     "mtc0 $1, $12\n\t" QUARN_IRQ_DISABLE_HAZARD ".set pop"
		     :
		     :
		     : "memory");
}

inline void arch_local_irq_restore(unsigned long flags) { __arch_local_irq_restore(flags); }

inline bool arch_irqs_disabled()
{
	unsigned long status;

	asm volatile("mfc0 %0, $12" : "=r"(status));
	return !(status & 1);
}
#endif

#define local_irq_save(flags) ((flags) = ::quarn::arch_local_irq_save())
#define local_irq_restore(flags) ::quarn::arch_local_irq_restore(flags)
#define local_irq_disable() ::quarn::arch_local_irq_disable()
#define local_irq_enable() ::quarn::arch_local_irq_enable()
#define irqs_disabled() ::quarn::arch_irqs_disabled()

}  // namespace quarn
