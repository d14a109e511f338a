// The coprocessor-0 accessors by number. A write is followed by the
// execution-hazard barrier (a no-op before release 2), so the next
// instruction sees the new value.
#include "mipsregs.h"

namespace quarn {

#define CP0_REGISTERS(X)                                                        \
	X(0, 0) X(1, 0) X(2, 0) X(3, 0) X(4, 0) X(5, 0) X(5, 1) X(5, 6) X(5, 7)  \
	X(6, 0) X(6, 6) X(8, 0) X(10, 0) X(12, 0) X(12, 2) X(15, 0) X(15, 1)     \
	X(16, 0) X(16, 1) X(16, 2) X(16, 3) X(16, 4) X(16, 5) X(16, 6) X(16, 7)  \
	X(17, 1) X(17, 2) X(21, 0) X(26, 0) X(31, 2) X(31, 3) X(31, 4) X(31, 5) X(31, 6) X(31, 7)  \
	X(13, 0) X(18, 0) X(18, 1) X(18, 2) X(18, 3) X(18, 4) X(18, 5) X(18, 6) X(18, 7)            \
	X(19, 0) X(19, 1) X(19, 2) X(19, 3) X(19, 4) X(19, 5) X(19, 6) X(19, 7)

#define CP0_KEY(reg, sel) ((reg) * 8 + (sel))

u32 mips_cp0_read(unsigned int reg, unsigned int sel)
{
	u32 value = 0;
	switch (CP0_KEY(reg, sel)) {
#define X(r, s)                                                                   \
	case CP0_KEY(r, s):                                                       \
		asm volatile(".set push\n\t.set mips32\n\tmfc0 %0, $" #r ", " #s    \
			     "\n\t.set pop" : "=r"(value));                        \
		break;
		CP0_REGISTERS(X)
#undef X
	default:
		break;
	}
	return value;
}

void mips_cp0_write(unsigned int reg, unsigned int sel, u32 value)
{
	switch (CP0_KEY(reg, sel)) {
#define X(r, s)                                                                   \
	case CP0_KEY(r, s):                                                       \
		asm volatile(".set push\n\t.set mips32\n\tmtc0 %z0, $" #r ", " #s   \
			     "\n\tsll $0, $0, 3\n\t.set pop" : : "Jr"(value) : "memory"); \
		break;
		CP0_REGISTERS(X)
#undef X
	default:
		break;
	}
}

}  // namespace quarn
