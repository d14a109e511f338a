// Calibrated busy-waits, for delays well below a millisecond. Longer waits
// sleep instead.
#pragma once

#include "types.h"

namespace quarn {

// Delay-loop iterations per tick, measured at boot (4096 before that).
extern unsigned long loops_per_jiffy;

// loops + 1 branches of a two-instruction loop.
void __delay(unsigned long loops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

inline void udelay(unsigned long usecs) { __udelay(usecs); }
inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }

// Computes loops_per_jiffy against the running tick ("lpj=" skips it).
void delay_calibrate();

}  // namespace quarn
