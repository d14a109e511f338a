// Loads and stores of values at addresses of any alignment: fields inside
// packet headers and messages, whose place the wire decides. The kernel is
// built freestanding, so a memcpy of four bytes is a call into the block
// copy engine (some thirty instructions); the built-in copy of a constant
// size through a byte pointer is the core's unaligned pair (lwl/lwr,
// swl/swr) in place instead.
#pragma once

#include "types.h"

namespace quarn {

template <typename T>
inline T load_unaligned(const void *p)
{
	T v;
	__builtin_memcpy(&v, static_cast<const u8 *>(p), sizeof(T));
	return v;
}

template <typename T>
inline void store_unaligned(void *p, T v)
{
	__builtin_memcpy(static_cast<u8 *>(p), &v, sizeof(T));
}

}  // namespace quarn
