// 64-bit atomic counters. The processor has no 64-bit load-linked pair,
// so each operation runs with interrupts disabled.
#pragma once

#include "types.h"

namespace quarn {

struct atomic64_t {
	s64 counter;
};

#define ATOMIC64_INIT(value) { (value) }

s64 atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, s64 value);
void atomic64_add(s64 value, atomic64_t *v);
void atomic64_sub(s64 value, atomic64_t *v);
// The new value.
s64 atomic64_add_return(s64 value, atomic64_t *v);
s64 atomic64_sub_return(s64 value, atomic64_t *v);
// The old value.
s64 atomic64_xchg(atomic64_t *v, s64 value);
// The old value; value is stored only when it equals expected.
s64 atomic64_cmpxchg(atomic64_t *v, s64 expected, s64 value);
// The value minus 1, stored only when that is not negative.
s64 atomic64_dec_if_positive(atomic64_t *v);
// 1 when it added (the value was not unless).
int atomic64_add_unless(atomic64_t *v, s64 value, s64 unless);

inline void atomic64_inc(atomic64_t *v) { atomic64_add(1, v); }
inline void atomic64_dec(atomic64_t *v) { atomic64_sub(1, v); }
inline s64 atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
inline s64 atomic64_dec_return(atomic64_t *v) { return atomic64_sub_return(1, v); }

}  // namespace quarn
