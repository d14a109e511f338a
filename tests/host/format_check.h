// Shared by the formatter's tests: format into a roomy buffer, and check a
// table of cases that each name what they protect.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "vsprintf.h"

namespace format_check {

// Formats into a roomy buffer and checks that the returned length is the
// stored length, which every case relies on.
inline std::string F(const char *fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	int n = quarn::vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf)) << "return value for format \"" << fmt << "\"";
	return std::string(buf);
}

struct fmt_case {
	const char *protects;
	std::string expected;
	std::string actual;
};

inline void check(const fmt_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++)
		EXPECT_EQ(cases[i].expected, cases[i].actual) << cases[i].protects;
}

}  // namespace format_check
