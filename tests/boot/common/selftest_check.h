// Checks of a self-test kernel, reported through printk: a failed check
// prints "FAIL <name>: expected <e> got <a>", and the summary line is the
// "N passed, M failed" that the boot-test harness reads.
#pragma once

#include "printk.h"
#include "string.h"

namespace selftest {

inline int passed, failed;

inline void check(bool ok, const char *name, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	quarn::printk("FAIL %s: expected %ld got %ld\n", name, expected, actual);
}

// The two values compared as numbers.
template <typename E, typename A>
void check_eq(E expected, A actual, const char *name)
{
	check(static_cast<long>(expected) == static_cast<long>(actual), name, static_cast<long>(expected),
	      static_cast<long>(actual));
}

// check_eq with the value under test first.
template <typename A, typename E>
void expect(A actual, E expected, const char *name)
{
	check_eq(expected, actual, name);
}

inline void print_summary() { quarn::printk("%d passed, %d failed\n", passed, failed); }

// The summary, then a restart once the serial line has sent it.
[[noreturn]] inline void finish()
{
	print_summary();
	volatile quarn::u32 *uart = reinterpret_cast<volatile quarn::u32 *>(0xB8058000);
	volatile quarn::u32 *reset_register = reinterpret_cast<volatile quarn::u32 *>(0xB8008000);
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		asm volatile("" ::: "memory");
}

// A case of a self-test kernel, chosen by the boot word KEY=NAME.
struct named_case {
	const char *name;
	void (*run)();
};

// Runs the case the command line names with key (as "korina_selftest=")
// and finishes; nothing when the word is absent.
template <unsigned int N>
void run_named_case(const char *cmdline, const char *key, const named_case (&cases)[N])
{
	const char *word = quarn::strstr(cmdline, key);
	if (!word)
		return;
	word += quarn::strlen(key);
	for (const named_case &c : cases) {
		quarn::size_t n = quarn::strlen(c.name);
		if (!quarn::strncmp(word, c.name, n) && (word[n] == ' ' || word[n] == '\0')) {
			c.run();
			finish();
		}
	}
	check(false, "a known case", 1, 0);
	finish();
}

}  // namespace selftest
