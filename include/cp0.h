// Named accessors for the coprocessor-0 registers the library reads: the
// processor identification, the cycle counter, the TLB random index and
// the TLB inspection registers. The MIPS bodies live with the other
// processor primitives; nothing outside them touches CP0 directly.
#pragma once

#include "types.h"

namespace quarn {

u32 cp0_read_prid();
u32 cp0_read_count();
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
