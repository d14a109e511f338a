// User addresses and the only routines that turn them into data. A
// user_ptr cannot be dereferenced; passing a kernel pointer where a user
// one belongs does not compile.
#pragma once

#include "types.h"

namespace quarn {

template <typename T>
struct user_ptr {
	uintptr_t addr = 0;

	constexpr user_ptr() = default;
	constexpr explicit user_ptr(uintptr_t a) : addr(a) {}
	template <typename U>
	constexpr user_ptr(user_ptr<U> other) requires __is_convertible(U *, T *) : addr(other.addr) {}

	constexpr bool is_null() const { return addr == 0; }
	constexpr user_ptr operator+(ptrdiff_t n) const
	{
		if constexpr (__is_same(T, void) || __is_same(T, const void))
			return user_ptr(addr + n);
		else
			return user_ptr(addr + n * sizeof(T));
	}
	template <typename U>
	constexpr user_ptr<U> cast() const { return user_ptr<U>(addr); }
};

// Each returns the number of bytes NOT copied (0 on success).
unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n);
unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n);
unsigned long clear_user(user_ptr<void> to, unsigned long n);
// Copies up to count bytes of a NUL-terminated string; the length copied
// (without the NUL), count if no NUL was found, or -EFAULT.
long strncpy_from_user(char *dst, user_ptr<const char> src, long count);
// Length including the NUL, 0 on a fault, or more than n if none found.
long strnlen_user(user_ptr<const char> src, long n);

}  // namespace quarn
