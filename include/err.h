// Errors carried in pointers: a pointer result is valid, null, or a negative
// error number in the top MAX_ERRNO addresses.
#pragma once

#include "errno.h"
#include "types.h"

namespace quarn {

template <typename T = void>
inline T *ERR_PTR(long error) { return reinterpret_cast<T *>(error); }

inline long PTR_ERR(const void *ptr) { return reinterpret_cast<long>(ptr); }

inline bool IS_ERR_VALUE(unsigned long x) { return x >= static_cast<unsigned long>(-MAX_ERRNO); }

inline bool IS_ERR(const void *ptr) { return IS_ERR_VALUE(reinterpret_cast<unsigned long>(ptr)); }

inline bool IS_ERR_OR_NULL(const void *ptr) { return !ptr || IS_ERR(ptr); }

// 0 for a valid pointer, else the error it carries.
inline int PTR_ERR_OR_ZERO(const void *ptr) { return IS_ERR(ptr) ? static_cast<int>(PTR_ERR(ptr)) : 0; }

}  // namespace quarn
