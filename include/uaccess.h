// User addresses and the only routines that turn them into data. A
// user_ptr cannot be dereferenced; passing a kernel pointer where a user
// one belongs does not compile.
//
// Every access may fault: the processor layer's routines carry an
// exception-table entry for each instruction that touches user memory, so
// a bad pointer makes a copy come up short (or a single access return
// -EFAULT) instead of oopsing the kernel.
#pragma once

#include "thread_info.h"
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

// The address limit of the running thread: a mask of address bits that a
// user access must find clear. Ordinary tasks have the user limit; while
// the kernel passes its own buffers through the user-access routines it
// sets the kernel limit, and restores the old one afterwards.
// -EFAULT, the result of a failed single access. (Host tests include the
// C library's errno macros, so errno.h stays out of this header.)
constexpr int UACCESS_FAULT = -14;

constexpr u32 USER_ADDR_LIMIT = 0x80000000;
constexpr u32 KERNEL_ADDR_LIMIT = 0;

#ifdef QUARN_HOST_TEST
u32 get_addr_limit();
#else
// Inline: every access_ok reads it.
inline u32 get_addr_limit() { return current_thread_info()->addr_limit; }
#endif
// Returns the previous limit.
u32 set_addr_limit(u32 limit);

// The range [addr, addr + size) is acceptable when neither end nor the
// size has a bit of the limit: this also refuses a range that wraps.
inline bool range_ok(uintptr_t addr, unsigned long size, u32 limit)
{
	return ((addr | (addr + size) | size) & limit) == 0;
}

inline bool access_ok(user_ptr<const void> p, unsigned long size)
{
	return range_ok(p.addr, size, get_addr_limit());
}

// Each returns the number of bytes NOT copied (0 on success). A source
// fault in copy_from_user zero-fills the rest of the destination.
unsigned long copy_from_user(void *to, user_ptr<const void> from, unsigned long n);
unsigned long copy_to_user(user_ptr<void> to, const void *from, unsigned long n);
unsigned long clear_user(user_ptr<void> to, unsigned long n);
// For callers with page faults disabled: no address check, no zero fill.
unsigned long __copy_from_user_inatomic(void *to, user_ptr<const void> from, unsigned long n);
unsigned long __copy_to_user_inatomic(user_ptr<void> to, const void *from, unsigned long n);
// Copies up to count bytes of a NUL-terminated string; the length copied
// (without the NUL), count if no NUL was found, or -EFAULT.
long strncpy_from_user(char *dst, user_ptr<const char> src, long count);
// Length including the NUL, 0 on a fault, or more than n if none found.
long strnlen_user(user_ptr<const char> src, long n);
// Length including the NUL, 0 on a bad pointer or a fault.
long strlen_user(user_ptr<const char> src);

// Single fault-protected accesses of 1, 2, 4 or 8 bytes without the
// address check (the caller has made it): 0 or -EFAULT.
extern "C" {
int __get_user_1(u8 *value, uintptr_t addr);
int __get_user_2(u16 *value, uintptr_t addr);
int __get_user_4(u32 *value, uintptr_t addr);
int __get_user_8(u64 *value, uintptr_t addr);
int __put_user_1(u8 value, uintptr_t addr);
int __put_user_2(u16 value, uintptr_t addr);
int __put_user_4(u32 value, uintptr_t addr);
int __put_user_8(u64 value, uintptr_t addr);
}

template <typename T>
inline int __get_user(T &value, user_ptr<const T> p)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "single user accesses are 1, 2, 4 or 8 bytes");
	int err;
	if constexpr (sizeof(T) == 1) {
		u8 v;
		err = __get_user_1(&v, p.addr);
		value = __builtin_bit_cast(T, v);
	} else if constexpr (sizeof(T) == 2) {
		u16 v;
		err = __get_user_2(&v, p.addr);
		value = __builtin_bit_cast(T, v);
	} else if constexpr (sizeof(T) == 4) {
		u32 v;
		err = __get_user_4(&v, p.addr);
		value = __builtin_bit_cast(T, v);
	} else {
		u64 v;
		err = __get_user_8(&v, p.addr);
		value = __builtin_bit_cast(T, v);
	}
	return err;
}

template <typename T>
inline int __put_user(const T &value, user_ptr<T> p)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "single user accesses are 1, 2, 4 or 8 bytes");
	if constexpr (sizeof(T) == 1)
		return __put_user_1(__builtin_bit_cast(u8, value), p.addr);
	else if constexpr (sizeof(T) == 2)
		return __put_user_2(__builtin_bit_cast(u16, value), p.addr);
	else if constexpr (sizeof(T) == 4)
		return __put_user_4(__builtin_bit_cast(u32, value), p.addr);
	else
		return __put_user_8(__builtin_bit_cast(u64, value), p.addr);
}

// The checked forms: -EFAULT (and value zeroed) when the address is out of
// range or the access faults.
template <typename T>
inline int get_user(T &value, user_ptr<const T> p)
{
	if (!access_ok(p, sizeof(T))) {
		value = T();
		return UACCESS_FAULT;
	}
	return __get_user(value, p);
}

template <typename T>
inline int get_user(T &value, user_ptr<T> p)
{
	return get_user(value, user_ptr<const T>(p));
}

template <typename T, typename V>
inline int put_user(const V &value, user_ptr<T> p)
{
	const T v = static_cast<T>(value);
	if (!access_ok(p, sizeof(T)))
		return UACCESS_FAULT;
	return __put_user(v, p);
}

}  // namespace quarn
