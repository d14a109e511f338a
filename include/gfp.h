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

}  // namespace quarn
