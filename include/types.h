// Fixed-width types shared by every subsystem. Only the compiler's
// freestanding headers may be included here.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

namespace quarn {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

using size_t = ::size_t;
using ssize_t = long;  // 32 bits on o32, as on the -m32 host build
using uintptr_t = ::uintptr_t;
using intptr_t = ::intptr_t;
using ptrdiff_t = ::ptrdiff_t;

using le16 = u16;
using le32 = u32;
using be16 = u16;
using be32 = u32;

using gfp_t = u32;
using loff_t = s64;

}  // namespace quarn
