// Allocation flags as every allocator's caller passes them.
#pragma once

#include "types.h"

namespace quarn {

constexpr gfp_t __GFP_DMA = 0x01;
constexpr gfp_t __GFP_WAIT = 0x10;
constexpr gfp_t __GFP_HIGH = 0x20;
constexpr gfp_t __GFP_IO = 0x40;
constexpr gfp_t __GFP_FS = 0x80;
constexpr gfp_t __GFP_NOWARN = 0x200;
constexpr gfp_t __GFP_NORETRY = 0x1000;
constexpr gfp_t __GFP_ZERO = 0x8000;
constexpr gfp_t __GFP_HARDWALL = 0x20000;
constexpr gfp_t __GFP_THISNODE = 0x40000;
constexpr gfp_t __GFP_NOTRACK = 0x200000;

constexpr gfp_t GFP_ATOMIC = 0x20;
constexpr gfp_t GFP_NOWAIT = 0x0;
constexpr gfp_t GFP_NOIO = 0x10;
constexpr gfp_t GFP_NOFS = 0x50;
constexpr gfp_t GFP_KERNEL = 0xD0;
constexpr gfp_t GFP_USER = 0x200D0;
constexpr gfp_t GFP_ZONEMASK = 0x7;

// The allocator's own names for the same bits. The flags live in the low
// 25 bits; 0x100000 has no meaning.
constexpr gfp_t GFP_ZONE_DMA = 0x1;	     // Normal serves it: there is no DMA zone
constexpr gfp_t GFP_ZONE_HIGH = 0x2;	     // with GFP_MOVABLE: the Movable zone may serve
constexpr gfp_t GFP_ZONE_DMA32 = 0x4;	     // Normal serves it
constexpr gfp_t GFP_MOVABLE = 0x8;
constexpr gfp_t GFP_MAY_SLEEP = 0x10;	     // direct reclaim, OOM killing and retries allowed
constexpr gfp_t GFP_HIGH = 0x20;	     // may use half of the min watermark
constexpr gfp_t GFP_MAY_IO = 0x40;
constexpr gfp_t GFP_MAY_FS = 0x80;
constexpr gfp_t GFP_COLD = 0x100;
constexpr gfp_t GFP_NO_WARN = 0x200;
constexpr gfp_t GFP_RETRY_HARD = 0x400;
constexpr gfp_t GFP_NEVER_FAIL = 0x800;
constexpr gfp_t GFP_NO_RETRY = 0x1000;
constexpr gfp_t GFP_USE_RESERVES = 0x2000;
constexpr gfp_t GFP_COMPOUND = 0x4000;
constexpr gfp_t GFP_ZERO = 0x8000;
constexpr gfp_t GFP_NO_RESERVES = 0x10000;
constexpr gfp_t GFP_HARDWALL = 0x20000;
constexpr gfp_t GFP_THIS_NODE = 0x40000;
constexpr gfp_t GFP_RECLAIMABLE = 0x80000;
constexpr gfp_t GFP_NO_TRACK = 0x200000;
constexpr gfp_t GFP_NO_KSWAPD = 0x400000;
constexpr gfp_t GFP_OTHER_NODE = 0x800000;
constexpr gfp_t GFP_WRITE = 0x1000000;
constexpr gfp_t GFP_VALID_MASK = 0x1ffffff;

constexpr gfp_t GFP_NONBLOCKING = 0x20;
constexpr gfp_t GFP_SLEEP_NO_IO = 0x10;
constexpr gfp_t GFP_SLEEP_NO_FS = 0x50;
constexpr gfp_t GFP_STANDARD = 0xd0;
constexpr gfp_t GFP_STANDARD_USER = 0x200d0;
constexpr gfp_t GFP_USER_MOVABLE = 0x200da;

// ANDed into every request: 0x1ffff2f (no sleeping, I/O or file-system
// bits) until the init thread begins its set-up, then 0x1ffffff.
extern gfp_t gfp_allowed_mask;
constexpr gfp_t GFP_BOOT_MASK = 0x1ffff2f;

}  // namespace quarn
