// Read-modify-write of a word in memory, the kernel's one way to change a
// word that an interrupt handler may change too. Each operation takes the
// arguments of the compiler's atomic builtin of the same name (rmw_fetch_or
// is __atomic_fetch_or, and so on) and gives the same result.
//
// On the MIPS core an operation is a load-linked/store-conditional loop
// written as one asm statement. The compiler's builtins make the same loop,
// but only late in code generation, where the delay-slot filler may then put
// the first instruction after a loop into the delay slot of its retry
// branch: it runs once more on every retry (an interrupt between ll and sc),
// so an address or count stepped there goes wrong now and then. The filler
// cannot see into an asm statement, so the retry branch keeps its nop and
// every other branch of the kernel may have its slot filled
// (tests/boot/atomic_loops_test.sh checks the image). The loops take
// 4-byte words (the core has no 64-bit ll/sc). On the host, for the unit tests, the
// builtins serve.
#pragma once

#include "types.h"

namespace quarn {

#if defined(__mips__)

namespace rmw_detail {

// The barriers the compiler puts around its own loops for each order.
inline void fence_before(int order)
{
	if (order == __ATOMIC_RELEASE || order == __ATOMIC_ACQ_REL || order == __ATOMIC_SEQ_CST)
		asm volatile("sync" ::: "memory");
}
inline void fence_after(int order)
{
	if (order != __ATOMIC_RELAXED && order != __ATOMIC_RELEASE)
		asm volatile("sync" ::: "memory");
}

enum class Op { add, sub, and_, or_, xor_, exchange };

// The loop around one step that makes next from old. The word's memory is
// an operand of its own, so that the compiler keeps other values in
// registers across the loop, as it does across its builtins.
#define QUARN_LL_SC_LOOP(step, ...)                                                         \
	asm volatile(".set push\n\t.set noreorder\n"                                        \
		     "1:\tll\t%[old], 0(%[word])\n\t" step                                  \
		     "\n\tsc\t%[next], 0(%[word])\n\tbeqz\t%[next], 1b\n\t nop\n\t.set pop" \
		     : [old] "=&r"(old), [next] "=&r"(next), "+m"(*word)                    \
		     : [word] "r"(word), __VA_ARGS__)

// *word = *word OP value; returns the old word.
template <Op op>
inline u32 word_loop(u32 *word, u32 value)
{
	u32 old, next;
	if constexpr (op == Op::add)
		QUARN_LL_SC_LOOP("addu\t%[next], %[old], %[value]", [value] "r"(value));
	else if constexpr (op == Op::sub)
		QUARN_LL_SC_LOOP("subu\t%[next], %[old], %[value]", [value] "r"(value));
	else if constexpr (op == Op::and_)
		QUARN_LL_SC_LOOP("and\t%[next], %[old], %[value]", [value] "r"(value));
	else if constexpr (op == Op::or_)
		QUARN_LL_SC_LOOP("or\t%[next], %[old], %[value]", [value] "r"(value));
	else if constexpr (op == Op::xor_)
		QUARN_LL_SC_LOOP("xor\t%[next], %[old], %[value]", [value] "r"(value));
	else
		QUARN_LL_SC_LOOP("move\t%[next], %[value]", [value] "r"(value));
	return old;
}

#undef QUARN_LL_SC_LOOP

// Stores value when the word equals expected; returns the word found.
inline u32 word_compare_exchange(u32 *word, u32 expected, u32 value)
{
	u32 old, next;
	asm volatile(".set push\n\t.set noreorder\n"
		     "1:\tll\t%[old], 0(%[word])\n\tbne\t%[old], %[expected], 2f\n\t"
		     " move\t%[next], %[value]\n\t"
		     "sc\t%[next], 0(%[word])\n\tbeqz\t%[next], 1b\n\t nop\n2:\n\t.set pop"
		     : [old] "=&r"(old), [next] "=&r"(next), "+m"(*word)
		     : [word] "r"(word), [expected] "r"(expected), [value] "r"(value));
	return old;
}

template <typename T> struct plain { using type = T; };
template <typename T> struct plain<volatile T> { using type = T; };
template <typename T> using plain_t = typename plain<T>::type;

template <typename T>
inline u32 *word_of(T *p)
{
	static_assert(sizeof(T) == 4, "a 4-byte word");
	return reinterpret_cast<u32 *>(const_cast<plain_t<T> *>(p));
}
template <typename T>
inline u32 bits_of(T v)
{
	return __builtin_bit_cast(u32, v);
}
template <typename T>
inline T value_of(u32 bits)
{
	return __builtin_bit_cast(T, bits);
}

// Returns the old value of *p.
template <Op op, typename T>
inline plain_t<T> fetch(T *p, plain_t<T> value, int order)
{
	fence_before(order);
	u32 old = word_loop<op>(word_of(p), bits_of(value));
	fence_after(order);
	return value_of<plain_t<T>>(old);
}

}  // namespace rmw_detail

// rmw_fetch_OP returns the old value, rmw_OP_fetch the new one.
#define QUARN_RMW_FETCH(op_name, op, expression)                                                     \
	template <typename T, typename V>                                                            \
	inline rmw_detail::plain_t<T> rmw_fetch_##op_name(T *p, V value, int order)                  \
	{                                                                                            \
		using U = rmw_detail::plain_t<T>;                                                    \
		return rmw_detail::fetch<rmw_detail::Op::op>(p, static_cast<U>(value), order);       \
	}                                                                                            \
	template <typename T, typename V>                                                            \
	inline rmw_detail::plain_t<T> rmw_##op_name##_fetch(T *p, V value, int order)                \
	{                                                                                            \
		using U = rmw_detail::plain_t<T>;                                                    \
		U old = rmw_detail::fetch<rmw_detail::Op::op>(p, static_cast<U>(value), order);      \
		return static_cast<U>(expression);                                                   \
	}
QUARN_RMW_FETCH(add, add, old + static_cast<U>(value))
QUARN_RMW_FETCH(sub, sub, old - static_cast<U>(value))
QUARN_RMW_FETCH(and, and_, old & static_cast<U>(value))
QUARN_RMW_FETCH(or, or_, old | static_cast<U>(value))
QUARN_RMW_FETCH(xor, xor_, old ^ static_cast<U>(value))
#undef QUARN_RMW_FETCH

template <typename T, typename V>
inline rmw_detail::plain_t<T> rmw_exchange(T *p, V value, int order)
{
	using U = rmw_detail::plain_t<T>;
	return rmw_detail::fetch<rmw_detail::Op::exchange>(p, static_cast<U>(value), order);
}

// Stores desired when *p equals *expected and returns true; otherwise
// *expected becomes what *p holds and it returns false (the loop never
// fails spuriously, weak or not).
template <typename T, typename V>
inline bool rmw_compare_exchange(T *p, rmw_detail::plain_t<T> *expected, V desired, bool weak, int success,
				 int failure)
{
	using U = rmw_detail::plain_t<T>;
	(void)weak;
	u32 want = rmw_detail::bits_of(*expected);
	rmw_detail::fence_before(success);
	u32 old = rmw_detail::word_compare_exchange(rmw_detail::word_of(p), want,
						    rmw_detail::bits_of(static_cast<U>(desired)));
	bool stored = old == want;
	rmw_detail::fence_after(stored ? success : failure);
	if (!stored)
		*expected = rmw_detail::value_of<U>(old);
	return stored;
}

#else

#define QUARN_RMW_BUILTIN(name)                                               \
	template <typename T, typename V>                                     \
	inline auto rmw_##name(T *p, V value, int order)                      \
	{                                                                     \
		return __atomic_##name(p, value, order);                      \
	}
QUARN_RMW_BUILTIN(fetch_add)
QUARN_RMW_BUILTIN(fetch_sub)
QUARN_RMW_BUILTIN(fetch_and)
QUARN_RMW_BUILTIN(fetch_or)
QUARN_RMW_BUILTIN(fetch_xor)
QUARN_RMW_BUILTIN(add_fetch)
QUARN_RMW_BUILTIN(sub_fetch)
QUARN_RMW_BUILTIN(and_fetch)
QUARN_RMW_BUILTIN(or_fetch)
QUARN_RMW_BUILTIN(xor_fetch)
#undef QUARN_RMW_BUILTIN

template <typename T, typename V>
inline auto rmw_exchange(T *p, V value, int order)
{
	return __atomic_exchange_n(p, value, order);
}
template <typename T, typename E, typename V>
inline bool rmw_compare_exchange(T *p, E *expected, V desired, bool weak, int success, int failure)
{
	return __atomic_compare_exchange_n(p, expected, desired, weak, success, failure);
}

#endif

}  // namespace quarn
