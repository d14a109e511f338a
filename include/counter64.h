// 64-bit event counters whose every addend fits 32 bits (a packet count,
// a packet's length), on a 32-bit processor.
#pragma once

#include "compiler.h"
#include "types.h"

namespace quarn {

// The addend goes into the counter's low word, and the high word is
// written only on a carry out of that, where a 64-bit add reads and writes
// both words on every step. The words as a little-endian processor lays
// them out.
inline void counter64_add(u64 *counter, u32 n)
{
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the counter's low word comes first");
	using counter_word = u32 __attribute__((may_alias));
	auto *words = reinterpret_cast<counter_word *>(counter);
	u32 low = words[0] + n;
	words[0] = low;
	if (unlikely(low < n))
		words[1]++;
}

}  // namespace quarn
