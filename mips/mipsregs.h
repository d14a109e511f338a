// Coprocessor-0 registers by number and select, for the processor-layer
// code that is not on a hot path (probing, set-up, cache geometry). The
// bodies are one mfc0/mtc0 each, chosen by a switch; registers that are not
// listed read as 0 and ignore writes. Hot paths (TLB maintenance, the
// generated handlers) use their own instruction sequences.
#pragma once

#include "types.h"

namespace quarn {

enum : unsigned int {
	CP0_INDEX = 0,
	CP0_RANDOM = 1,
	CP0_ENTRYLO0 = 2,
	CP0_ENTRYLO1 = 3,
	CP0_CONTEXT = 4,
	CP0_PAGEMASK = 5,  // select 1: PageGrain, 6: PWField, 7: PWSize
	CP0_WIRED = 6,     // select 6: PWCtl
	CP0_BADVADDR = 8,
	CP0_ENTRYHI = 10,
	CP0_STATUS = 12,   // select 2: SRSCtl
	CP0_CAUSE = 13,
	CP0_PRID = 15,     // select 1: EBase
	CP0_CONFIG = 16,   // selects 0-7: Config0 to Config7
	CP0_WATCHLO = 18,  // selects 0-7: the pairs
	CP0_WATCHHI = 19,
	CP0_FRAMEMASK = 21,
	CP0_ERRCTL = 26,
	CP0_KSCRATCH = 31,
};

u32 mips_cp0_read(unsigned int reg, unsigned int sel);
void mips_cp0_write(unsigned int reg, unsigned int sel, u32 value);

inline u32 read_c0_config(unsigned int sel = 0) { return mips_cp0_read(CP0_CONFIG, sel); }
inline void write_c0_config(unsigned int sel, u32 value) { mips_cp0_write(CP0_CONFIG, sel, value); }

}  // namespace quarn
