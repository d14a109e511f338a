// Shared by the formatter's tests: format into a roomy buffer, and check a
// table of cases that each name what they protect.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <initializer_list>
#include <string>

#include "fake_formatter.h"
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

inline void *P(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Fills an IPv6 address from its eight 16-bit groups, network order.
inline quarn::u8 *ipv6(quarn::u8 *a, std::initializer_list<int> groups)
{
	int i = 0;
	for (int g : groups) {
		a[2 * i] = static_cast<quarn::u8>(g >> 8);
		a[2 * i + 1] = static_cast<quarn::u8>(g);
		i++;
	}
	return a;
}

// Socket addresses as %pIS reads them: family, port, address bytes.
struct sockaddr_in_bytes {
	quarn::u16 family;
	quarn::u8 port[2];
	quarn::u8 addr[4];
	quarn::u8 zero[8];
};

struct sockaddr_in6_bytes {
	quarn::u16 family;
	quarn::u8 port[2];
	quarn::u8 flowinfo[4];
	quarn::u8 addr[16];
	quarn::u32 scope_id;
};

// The %p tests start and end with the fakes and kptr_restrict reset.
class pointer_fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_formatter::reset();
		quarn::kptr_restrict = 0;
	}
	void TearDown() override
	{
		fake_formatter::reset();
		quarn::kptr_restrict = 0;
	}
};

}  // namespace format_check
