// Named accessors for the coprocessor-0 registers: the processor
// identification, the cycle counter and its compare register, the status
// and cause registers, the TLB random index, the wired count and the TLB
// inspection registers. The MIPS bodies live with the other
// processor primitives; nothing outside them touches CP0 directly.
#pragma once

#include "types.h"

namespace quarn {

u32 cp0_read_prid();
u32 cp0_read_count();

// Status: bit 0 interrupt enable, bits 8-15 the mask of interrupt lines
// IP0-IP7. Cause: bits 8-15 the pending lines, bit 30 the timer-interrupt
// flag of release-2 cores. Writing Compare acknowledges the timer
// interrupt (IP7).
constexpr u32 ST0_IE = 0x00000001;
constexpr u32 ST0_IM = 0x0000FF00;
constexpr unsigned int STATUSB_IP0 = 8;
constexpr unsigned int CAUSEB_IP0 = 8;
constexpr u32 CAUSEF_IP = 0x0000FF00;
constexpr u32 CAUSEF_IP7 = 0x00008000;
constexpr u32 CAUSEF_TI = 0x40000000;

u32 cp0_read_status();
void cp0_write_status(u32 value);
u32 cp0_read_cause();
void cp0_write_cause(u32 value);
u32 cp0_read_compare();
void cp0_write_compare(u32 value);
void cp0_write_wired(u32 value);

// Read-modify-write of Status or Cause; the caller has interrupts off (or
// is the only code touching those bits).
inline void cp0_status_set(u32 bits) { cp0_write_status(cp0_read_status() | bits); }
inline void cp0_status_clear(u32 bits) { cp0_write_status(cp0_read_status() & ~bits); }
inline void cp0_cause_clear(u32 bits) { cp0_write_cause(cp0_read_cause() & ~bits); }
u32 cp0_read_random();
// Config1: bits 25-30 hold the number of TLB entries less one.
u32 cp0_read_config1();

u32 cp0_read_index();
void cp0_write_index(u32 value);
u32 cp0_read_entryhi();
void cp0_write_entryhi(u32 value);
u32 cp0_read_entrylo0();
u32 cp0_read_entrylo1();
u32 cp0_read_pagemask();
void cp0_write_pagemask(u32 value);
// Reads the TLB entry selected by Index into EntryHi, EntryLo0/1 and
// PageMask, with the hazard barriers the read needs on either side.
void cp0_tlb_read();

}  // namespace quarn
