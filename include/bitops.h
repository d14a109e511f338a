// Single-bit operations on word arrays and the bit-scan and population
// count helpers. Bit n lives in bit n % 32 of word n / 32. The "atomic"
// forms are load-linked/store-conditional loops: on the one processor an
// interrupt between the load and the store breaks the link (the exception
// return clears it), so the store fails and the loop reads again. That
// costs a third of masking interrupts around the read-modify-write, which
// these did before; like that form, each is a compiler barrier as well.
#pragma once

#include "atomic_rmw.h"
#include "irqflags.h"  // for the files that take it from here
#include "types.h"

namespace quarn {

constexpr unsigned int BITS_PER_LONG = 32;
constexpr unsigned int BITS_PER_BYTE = 8;

constexpr unsigned long BIT_MASK(unsigned int nr) { return 1UL << (nr % BITS_PER_LONG); }
constexpr unsigned int BIT_WORD(unsigned int nr) { return nr / BITS_PER_LONG; }
constexpr unsigned int BITS_TO_LONGS(unsigned int nbits) { return (nbits + BITS_PER_LONG - 1) / BITS_PER_LONG; }

inline bool test_bit(unsigned int nr, const unsigned long *addr)
{
	return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

inline void __set_bit(unsigned int nr, unsigned long *addr) { addr[BIT_WORD(nr)] |= BIT_MASK(nr); }
inline void __clear_bit(unsigned int nr, unsigned long *addr) { addr[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
inline void __change_bit(unsigned int nr, unsigned long *addr) { addr[BIT_WORD(nr)] ^= BIT_MASK(nr); }

inline bool __test_and_set_bit(unsigned int nr, unsigned long *addr)
{
	bool old = test_bit(nr, addr);
	__set_bit(nr, addr);
	return old;
}
inline bool __test_and_clear_bit(unsigned int nr, unsigned long *addr)
{
	bool old = test_bit(nr, addr);
	__clear_bit(nr, addr);
	return old;
}

namespace bitops_detail {

inline unsigned long fetch_or(unsigned int nr, unsigned long *addr)
{
	asm volatile("" ::: "memory");
	unsigned long old = rmw_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
	asm volatile("" ::: "memory");
	return old;
}
inline unsigned long fetch_and_not(unsigned int nr, unsigned long *addr)
{
	asm volatile("" ::: "memory");
	unsigned long old = rmw_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_RELAXED);
	asm volatile("" ::: "memory");
	return old;
}

}  // namespace bitops_detail

inline void set_bit(unsigned int nr, unsigned long *addr) { bitops_detail::fetch_or(nr, addr); }
inline void clear_bit(unsigned int nr, unsigned long *addr) { bitops_detail::fetch_and_not(nr, addr); }
inline void change_bit(unsigned int nr, unsigned long *addr)
{
	asm volatile("" ::: "memory");
	rmw_fetch_xor(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_RELAXED);
	asm volatile("" ::: "memory");
}
inline bool test_and_set_bit(unsigned int nr, unsigned long *addr)
{
	return bitops_detail::fetch_or(nr, addr) & BIT_MASK(nr);
}
inline bool test_and_clear_bit(unsigned int nr, unsigned long *addr)
{
	return bitops_detail::fetch_and_not(nr, addr) & BIT_MASK(nr);
}

// Position of the lowest set bit; word must not be 0.
inline unsigned int __ffs(unsigned long word) { return static_cast<unsigned int>(__builtin_ctzl(word)); }
// Position of the highest set bit; word must not be 0.
inline unsigned int __fls(unsigned long word) { return BITS_PER_LONG - 1 - static_cast<unsigned int>(__builtin_clzl(word)); }
// 1-based position of the lowest / highest set bit, 0 for 0.
inline int ffs(unsigned int x) { return x ? static_cast<int>(__ffs(x)) + 1 : 0; }
inline int fls(unsigned int x) { return x ? static_cast<int>(__fls(x)) + 1 : 0; }
inline int fls64(u64 x)
{
	u32 high = static_cast<u32>(x >> 32);
	return high ? fls(high) + 32 : fls(static_cast<u32>(x));
}
// Position of the lowest clear bit; word must not be all ones.
inline unsigned int ffz(unsigned long word) { return __ffs(~word); }

// Population counts without multiplication.
unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);

inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
inline unsigned long hweight_long(unsigned long w) { return __sw_hweight32(w); }

// Bit search; a result equal to size means none was found.
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_first_bit(const unsigned long *addr, unsigned long size);
unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);

#define for_each_set_bit(bit, addr, size)                                  \
	for ((bit) = ::quarn::find_first_bit((addr), (size)); (bit) < (size); \
	     (bit) = ::quarn::find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                                     \
	for ((bit) = ::quarn::find_first_zero_bit((addr), (size)); (bit) < (size); \
	     (bit) = ::quarn::find_next_zero_bit((addr), (size), (bit) + 1))

// The common search: the word holding start is read through invert (all
// ones for the zero search).
unsigned long find_bit_from(const unsigned long *addr, unsigned long size, unsigned long start,
			    unsigned long invert);

}  // namespace quarn
