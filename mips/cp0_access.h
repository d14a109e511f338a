// Coprocessor-0 access of the exception, trap and watch code, one inline
// mfc0/mtc0 per register. Writes are
// followed by the release-1 hazard barrier (superscalar no-ops, and the
// release-2 execution barrier, a plain no-op before release 2) so that the
// new value is in force for the next instruction.
#pragma once

#include "types.h"

namespace quarn {

#define MIPS_CP0_HAZARD "ssnop\n\tssnop\n\tssnop\n\tsll $0, $0, 3\n\t"

#define MIPS_DEFINE_CP0(name, reg, sel)                                                           \
	inline u32 read_c0_##name()                                                               \
	{                                                                                         \
		u32 v;                                                                            \
		asm volatile(".set push\n\t.set mips32\n\tmfc0 %0, $" #reg ", " #sel "\n\t.set pop" \
			     : "=r"(v));                                                          \
		return v;                                                                         \
	}                                                                                         \
	inline void write_c0_##name(u32 v)                                                        \
	{                                                                                         \
		asm volatile(".set push\n\t.set mips32\n\t.set noreorder\n\tmtc0 %z0, $" #reg       \
			     ", " #sel "\n\t" MIPS_CP0_HAZARD ".set pop"                          \
			     :                                                                    \
			     : "Jr"(v)                                                            \
			     : "memory");                                                         \
	}

MIPS_DEFINE_CP0(index, 0, 0)
MIPS_DEFINE_CP0(entrylo0, 2, 0)
MIPS_DEFINE_CP0(entrylo1, 3, 0)
MIPS_DEFINE_CP0(context, 4, 0)
MIPS_DEFINE_CP0(pagemask, 5, 0)
MIPS_DEFINE_CP0(pagegrain, 5, 1)
MIPS_DEFINE_CP0(wired, 6, 0)
MIPS_DEFINE_CP0(hwrena, 7, 0)
MIPS_DEFINE_CP0(badvaddr, 8, 0)
MIPS_DEFINE_CP0(count, 9, 0)
MIPS_DEFINE_CP0(entryhi, 10, 0)
MIPS_DEFINE_CP0(compare, 11, 0)
MIPS_DEFINE_CP0(status, 12, 0)
MIPS_DEFINE_CP0(intctl, 12, 1)
MIPS_DEFINE_CP0(cause, 13, 0)
MIPS_DEFINE_CP0(epc, 14, 0)
MIPS_DEFINE_CP0(prid, 15, 0)
MIPS_DEFINE_CP0(ebase, 15, 1)
MIPS_DEFINE_CP0(userlocal, 4, 2)
MIPS_DEFINE_CP0(watchlo0, 18, 0)
MIPS_DEFINE_CP0(watchlo1, 18, 1)
MIPS_DEFINE_CP0(watchlo2, 18, 2)
MIPS_DEFINE_CP0(watchlo3, 18, 3)
MIPS_DEFINE_CP0(watchlo4, 18, 4)
MIPS_DEFINE_CP0(watchlo5, 18, 5)
MIPS_DEFINE_CP0(watchlo6, 18, 6)
MIPS_DEFINE_CP0(watchlo7, 18, 7)
MIPS_DEFINE_CP0(watchhi0, 19, 0)
MIPS_DEFINE_CP0(watchhi1, 19, 1)
MIPS_DEFINE_CP0(watchhi2, 19, 2)
MIPS_DEFINE_CP0(watchhi3, 19, 3)
MIPS_DEFINE_CP0(watchhi4, 19, 4)
MIPS_DEFINE_CP0(watchhi5, 19, 5)
MIPS_DEFINE_CP0(watchhi6, 19, 6)
MIPS_DEFINE_CP0(watchhi7, 19, 7)
MIPS_DEFINE_CP0(debug, 23, 0)
MIPS_DEFINE_CP0(depc, 24, 0)
MIPS_DEFINE_CP0(ecc, 26, 0)
MIPS_DEFINE_CP0(cacheerr, 27, 0)
MIPS_DEFINE_CP0(errorepc, 30, 0)

#undef MIPS_DEFINE_CP0

// Status and Cause bits used by the trap code.
constexpr u32 ST0_IE = 0x00000001;
constexpr u32 ST0_EXL = 0x00000002;
constexpr u32 ST0_ERL = 0x00000004;
constexpr u32 ST0_KSU = 0x00000018;
constexpr u32 ST0_UM = 0x00000010;
constexpr u32 ST0_UX = 0x00000020;
constexpr u32 ST0_SX = 0x00000040;
constexpr u32 ST0_KX = 0x00000080;
constexpr u32 ST0_IM = 0x0000ff00;
constexpr u32 ST0_TS = 0x00200000;
constexpr u32 ST0_BEV = 0x00400000;
constexpr u32 ST0_CU0 = 0x10000000;
constexpr u32 ST0_CU1 = 0x20000000;
constexpr u32 ST0_CU2 = 0x40000000;
constexpr u32 ST0_XX = 0x80000000;

constexpr u32 CAUSE_BD = 0x80000000;
constexpr u32 CAUSE_IV = 0x00800000;
constexpr u32 CAUSE_WP = 0x00400000;
constexpr u32 CAUSE_CE_SHIFT = 28;

inline unsigned int cause_exccode(u32 cause) { return (cause >> 2) & 31; }

}  // namespace quarn
