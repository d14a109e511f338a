// The Internet checksum as a 32-bit one's-complement partial sum, and
// the copies that compute it on the way. Callers fold the sum to 16 bits.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

extern "C" {
u32 csum_partial(const void *buf, int len, u32 sum);
// Copies len bytes (kernel memory on both sides) and sums what was stored.
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum);
// The same where one side is user memory, without the address check. A
// source fault zeroes the rest of dst, stores -EFAULT in *err and returns
// the sum of the bytes copied; a destination fault stores -EFAULT and
// returns 0xffffffff. One routine under three names.
u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err);
u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err);
u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum, int *err);
}

// With the address check: a range outside the limit copies nothing, stores
// -EFAULT and returns sum unchanged.
u32 csum_and_copy_from_user(user_ptr<const void> src, void *dst, int len, u32 sum, int *err);
u32 csum_and_copy_to_user(const void *src, user_ptr<void> dst, int len, u32 sum, int *err);

}  // namespace quarn
