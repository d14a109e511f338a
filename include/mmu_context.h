// Address-space ids and switching the running address space. The TLB tags
// every entry with an 8-bit ASID; the counter's upper 24 bits are a
// generation, so an address space whose ASID is from an older generation
// gets a fresh one at its next switch-in.
#pragma once

#include "cpu_data.h"
#include "pgtable.h"
#include "types.h"

namespace quarn {

struct mm_struct;

constexpr u32 ASID_MASK = 0xFF;
constexpr u32 ASID_VERSION_MASK = ~ASID_MASK;
constexpr u32 ASID_FIRST_VERSION = 0x100;

// Generated at boot: stores pgd where the refill handler finds it. Called
// by the context switch and by code that switches address spaces.
extern "C" void tlbmiss_handler_setup_pgd(pgd_t *pgd);

// Hands mm the next ASID, flushing the whole TLB when a generation is used
// up. Interrupts off.
void mips_get_new_asid(mm_struct *mm);

// The switch from prev (or none) to next: a fresh ASID when next's
// generation is stale, then EntryHi, the refill handler's directory and
// the CPU-mask bits of both spaces.
void mips_switch_mm(mm_struct *prev, mm_struct *next);
// The same with interrupts already disabled (the switch step).
void mips_switch_mm_irqs_off(mm_struct *prev, mm_struct *next);

// The ASID currently in EntryHi.
u32 mips_current_asid();

}  // namespace quarn
