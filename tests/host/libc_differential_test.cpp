// The formatter and the scanner against the host's C library, over random
// directives and inputs. Where the kernel's rules and C define the same
// thing the two must agree byte for byte; the places where they are known
// to differ are listed once, in the exclusion tables below, and every
// generated case that one of them covers is left out.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "kstrtox.h"
#include "vsprintf.h"

// The formats are built at run time.
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

namespace {

// A fixed-seed generator: every run checks the same cases.
struct rng {
	unsigned long long state;
	unsigned long long next()
	{
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return state;
	}
	int below(int n) { return static_cast<int>(next() % static_cast<unsigned long long>(n)); }
	bool chance(int one_in) { return below(one_in) == 0; }
};

// The index of the first exclusion in table that covers x, or -1.
template <typename Table, typename Case>
int excluded_by(const Table &table, const Case &x)
{
	for (size_t i = 0; i < std::size(table); i++)
		if (table[i].applies(x))
			return static_cast<int>(i);
	return -1;
}

// ---- Formatter ------------------------------------------------------------

// One generated directive, described the way the exclusions test it.
struct out_directive {
	std::string flags;
	bool has_width = false, star_width = false;
	int width = 0;
	bool has_precision = false, star_precision = false, bare_dot = false;
	int precision = 0;
	std::string qualifier;
	char conversion = 'd';
	long long value = 0;  // the argument (integers and %c)
	const char *text = "";	// the argument of %s

	bool flag(char f) const { return flags.find(f) != std::string::npos; }
	bool integer() const { return std::strchr("diouxX", conversion) != nullptr; }
	bool unsigned_conversion() const { return std::strchr("ouxX", conversion) != nullptr; }
	// The value as the conversion reads it from its argument.
	unsigned long long converted() const
	{
		bool u = unsigned_conversion();
		auto widen = [](long long v) { return static_cast<unsigned long long>(v); };
		if (qualifier == "hh")
			return u ? static_cast<unsigned char>(value) : widen(static_cast<signed char>(value));
		if (qualifier == "h")
			return u ? static_cast<unsigned short>(value) : widen(static_cast<short>(value));
		if (qualifier == "ll")
			return widen(value);
		return u ? static_cast<unsigned int>(value) : widen(static_cast<int>(value));
	}
	bool zero_value() const { return integer() && converted() == 0; }
};

struct out_exclusion {
	const char *difference;
	bool (*applies)(const out_directive &);
};

// Where the kernel's formatter and C part ways. (Flags that C leaves
// undefined, such as '#' with d or '0' with s, are compared: the host's
// C library treats them as the kernel does.)
const out_exclusion format_exclusions[] = {
	{"precision 0 of a zero value: C prints no digits, the kernel prints 0",
	 [](const out_directive &d) { return d.zero_value() && d.has_precision && !d.bare_dot && d.precision == 0; }},
	{"%#x of 0: C prints 0, the kernel 0x0",
	 [](const out_directive &d) { return d.zero_value() && d.flag('#') && std::strchr("xX", d.conversion); }},
	{"zero padding with a precision: C drops the 0 flag, the kernel keeps it",
	 [](const out_directive &d) { return d.integer() && d.flag('0') && d.has_precision; }},
	{"'.' without digits: C takes precision 0, the kernel no precision",
	 [](const out_directive &d) { return d.bare_dot; }},
	{"negative '*' precision: C takes no precision, the kernel precision 0",
	 [](const out_directive &d) { return d.star_precision && d.precision < 0; }},
	{"%#o with a precision: C counts the leading 0 inside the precision, the kernel adds it before",
	 [](const out_directive &d) { return d.conversion == 'o' && d.flag('#') && d.has_precision; }},
	{"%t with an unsigned conversion: the kernel widens the argument with its sign to 64 bits",
	 [](const out_directive &d) { return d.qualifier == "t" && d.unsigned_conversion(); }},
};

out_directive random_out_directive(rng &r)
{
	out_directive d;
	static const char conversions[] = "diouxXcs";
	d.conversion = conversions[r.below(8)];
	for (char f : std::string("-+ #0"))
		if (r.chance(4))
			d.flags.insert(d.flags.begin() + r.below(static_cast<int>(d.flags.size()) + 1), f);
	switch (r.below(3)) {
	case 0:
		break;
	case 1:
		d.has_width = true;
		d.width = 1 + r.below(24);
		break;
	default:
		d.has_width = d.star_width = true;
		d.width = r.below(49) - 24;
		break;
	}
	switch (r.below(4)) {
	case 0:
		break;
	case 1:
		d.has_precision = true;
		d.precision = r.below(24);
		break;
	case 2:
		d.has_precision = d.star_precision = true;
		d.precision = r.below(30) - 5;
		break;
	default:
		d.has_precision = d.bare_dot = r.chance(4);
		if (!d.bare_dot) {
			d.has_precision = true;
			d.precision = r.below(3);
		}
		break;
	}
	if (d.integer()) {
		static const char *const qualifiers[] = {"", "hh", "h", "l", "ll", "z", "t"};
		d.qualifier = qualifiers[r.below(7)];
		switch (r.below(5)) {
		case 0:
			d.value = r.below(3) - 1;
			break;
		case 1:
			d.value = r.below(2000) - 1000;
			break;
		case 2:
			d.value = static_cast<int>(r.next());
			break;
		case 3: {
			static const long long edges[] = {
				0, 1, -1, 9, 10, 99, 100, 99999999, 100000000, 255, 256, 65535, 65536, -128, 127,
				INT32_MAX, INT32_MIN, UINT32_MAX, INT64_MAX, INT64_MIN, 1000000000000LL,
			};
			d.value = edges[r.below(static_cast<int>(std::size(edges)))];
			break;
		}
		default:
			d.value = static_cast<long long>(r.next() >> r.below(64));
			break;
		}
	} else if (d.conversion == 'c') {
		d.value = 32 + r.below(95);
	} else {
		static const char *const texts[] = {"", "a", "hello", "kernel text", "0123456789abcdefghij"};
		d.text = texts[r.below(5)];
	}
	return d;
}

std::string directive_text(const out_directive &d)
{
	std::string s = "%" + d.flags;
	if (d.has_width)
		s += d.star_width ? "*" : std::to_string(d.width);
	if (d.has_precision)
		s += d.bare_dot ? "." : d.star_precision ? ".*" : "." + std::to_string(d.precision);
	return s + d.qualifier + d.conversion;
}

// Formats with both; empty when they agree on the length and on every byte
// of the buffer, else what each made.
template <typename... Args>
std::string compare_format(const std::string &fmt, size_t size, Args... args)
{
	char host[160], kernel[160];
	std::memset(host, 0x5A, sizeof(host));
	std::memset(kernel, 0x5A, sizeof(kernel));
	int host_len = std::snprintf(size ? host : nullptr, size, fmt.c_str(), args...);
	int kernel_len = quarn::snprintf(size ? kernel : nullptr, size, fmt.c_str(), args...);
	if (host_len == kernel_len && std::memcmp(host, kernel, sizeof(host)) == 0)
		return "";
	auto shown = [size](const char *buf, int len) {
		return "\"" + std::string(buf, strnlen(buf, size)) + "\" (" + std::to_string(len) + ")";
	};
	return "\"" + fmt + "\" into " + std::to_string(size) + " bytes: C " + shown(host, host_len) + ", kernel " +
	       shown(kernel, kernel_len);
}

// The argument in the type the qualifier names, after any '*' arguments.
template <typename T>
std::string format_with(const out_directive &d, const std::string &fmt, size_t size, T value)
{
	if (d.star_width && d.star_precision)
		return compare_format(fmt, size, d.width, d.precision, value);
	if (d.star_width)
		return compare_format(fmt, size, d.width, value);
	if (d.star_precision)
		return compare_format(fmt, size, d.precision, value);
	return compare_format(fmt, size, value);
}

std::string format_both(const out_directive &d, const std::string &fmt, size_t size)
{
	if (d.conversion == 's')
		return format_with(d, fmt, size, d.text);
	if (d.conversion == 'c' || d.qualifier == "" || d.qualifier == "h" || d.qualifier == "hh")
		return format_with(d, fmt, size, static_cast<int>(d.value));
	if (d.qualifier == "l")
		return format_with(d, fmt, size, static_cast<long>(d.value));
	if (d.qualifier == "ll")
		return format_with(d, fmt, size, d.value);
	if (d.qualifier == "z")
		return format_with(d, fmt, size, static_cast<size_t>(d.value));
	return format_with(d, fmt, size, static_cast<ptrdiff_t>(d.value));
}

TEST(LibcDifferential, FormatterAgreesWithC)
{
	rng r{0x2545F4914F6CDD1DULL};
	int compared = 0;
	bool differed[std::size(format_exclusions)] = {};
	for (int i = 0; i < 40000; i++) {
		out_directive d = random_out_directive(r);
		// Literal text around the directive; now and then a cut buffer.
		std::string fmt = (r.chance(2) ? "<" : "") + directive_text(d) + (r.chance(2) ? ">" : "");
		size_t size = r.chance(5) ? static_cast<size_t>(r.below(9)) : 160;
		std::string difference = format_both(d, fmt, size);
		int excluded = excluded_by(format_exclusions, d);
		if (excluded >= 0) {
			differed[excluded] |= !difference.empty();
			continue;
		}
		ASSERT_EQ("", difference);
		compared++;
	}
	EXPECT_GT(compared, 10000) << "the exclusions leave most cases compared";
	for (size_t i = 0; i < std::size(format_exclusions); i++)
		EXPECT_TRUE(differed[i]) << "no case showed the listed difference: " << format_exclusions[i].difference;
}

// ---- Scanner ----------------------------------------------------------------

// One generated field: the conversion and the input text it meets.
struct in_field {
	char conversion = 'd';
	std::string qualifier;
	int width = 0;	// 0: none
	std::string input;
	// What the input holds for the conversion, as generated.
	bool plus = false, minus = false, overflow = false, bare_prefix = false, cut_before_digits = false,
	     short_chars = false;
};

struct in_case {
	std::string format, input;
	in_field fields[3];
	int count = 0;
	int host_count = 0, kernel_count = 0;  // what the two scans returned
};

struct in_exclusion {
	const char *difference;
	bool (*applies)(const in_case &);
};

template <typename Pred>
bool any_field(const in_case &c, Pred pred)
{
	for (int i = 0; i < c.count; i++)
		if (pred(c.fields[i]))
			return true;
	return false;
}

// Where the kernel's scanner and C part ways.
const in_exclusion scan_exclusions[] = {
	{"a '+' sign: C accepts it, the kernel's scanner does not",
	 [](const in_case &c) { return any_field(c, [](const in_field &f) { return f.plus; }); }},
	{"a '-' before u, x, X or o: C negates the value, the kernel's scanner stops",
	 [](const in_case &c) {
		 return any_field(c, [](const in_field &f) { return f.minus && std::strchr("uxXo", f.conversion); });
	 }},
	{"a value beyond the stored type: C saturates or leaves it undefined, the kernel wraps",
	 [](const in_case &c) { return any_field(c, [](const in_field &f) { return f.overflow; }); }},
	{"0x without a hex digit inside the field: C fails the conversion, the kernel takes the 0",
	 [](const in_case &c) { return any_field(c, [](const in_field &f) { return f.bare_prefix; }); }},
	{"a width that ends before the first digit: C fails the conversion, the kernel stores 0",
	 [](const in_case &c) { return any_field(c, [](const in_field &f) { return f.cut_before_digits; }); }},
	{"%c with fewer characters left than its width: C fails, the kernel stores what is there",
	 [](const in_case &c) { return any_field(c, [](const in_field &f) { return f.short_chars; }); }},
	{"input ending before the first conversion: C returns EOF, the kernel 0",
	 [](const in_case &c) { return c.host_count == EOF && c.kernel_count == 0; }},
};

size_t stored_size(const in_field &f)
{
	if (f.conversion == 's' || f.conversion == 'c')
		return 32;
	if (f.qualifier == "hh")
		return 1;
	if (f.qualifier == "h")
		return 2;
	return f.qualifier == "ll" ? 8 : 4;
}

// last: no field follows. Only the last field's width may cut its text:
// the next field would read the rest, not the text made for it.
in_field random_in_field(rng &r, bool last)
{
	in_field f;
	static const char conversions[] = "diuxXoscn";
	f.conversion = conversions[r.below(9)];
	if (std::strchr("diuxXo", f.conversion)) {
		static const char *const qualifiers[] = {"", "hh", "h", "l", "ll", "z"};
		f.qualifier = qualifiers[r.below(6)];
	}
	if (f.conversion != 'n' && r.chance(3))
		f.width = 1 + r.below(12);

	if (f.conversion == 'n')
		return f;
	if (f.conversion == 's' || f.conversion == 'c') {
		static const char *const words[] = {"a", "word", "x1", "%d", "longer-word", "7"};
		f.input = words[r.below(6)];
		if (!last && static_cast<size_t>(f.width) < f.input.size())
			f.width = f.conversion == 'c' ? static_cast<int>(f.input.size()) : 0;
		f.short_chars = f.conversion == 'c' && static_cast<size_t>(f.width) > f.input.size();
		return f;
	}

	unsigned int base = f.conversion == 'o' ? 8 : (f.conversion == 'x' || f.conversion == 'X') ? 16 : 10;
	std::string prefix;
	if (f.conversion == 'i') {
		base = std::string("\x0a\x10\x08")[static_cast<size_t>(r.below(3))];
		prefix = base == 16 ? (r.chance(2) ? "0x" : "0X") : base == 8 ? "0" : "";
	} else if (base == 16 && r.chance(3)) {
		prefix = "0x";
	}
	bool is_signed = f.conversion == 'd' || f.conversion == 'i';
	unsigned long long magnitude = r.next() >> r.below(64);
	if (r.chance(4))
		magnitude = static_cast<unsigned long long>(r.below(20));
	std::string sign;
	if (r.chance(4))
		sign = "-";
	else if (r.chance(20))
		sign = "+";
	f.plus = sign == "+";
	f.minus = sign == "-";

	char digits[40];
	std::snprintf(digits, sizeof(digits), base == 16 ? "%llx" : base == 8 ? "%llo" : "%llu", magnitude);
	if (base == 16 && r.chance(2))
		for (char *p = digits; *p; p++)
			*p = static_cast<char>(std::toupper(*p));
	if (prefix == "0" && digits[0] == '0')
		prefix = "";  // 0 alone is the octal zero
	std::string number = sign + prefix + digits;
	if (r.chance(10))
		number = sign + prefix;  // no digits at all
	if (!last && static_cast<size_t>(f.width) < number.size())
		f.width = 0;
	// What the field holds: the first width characters.
	std::string field = f.width ? number.substr(0, static_cast<size_t>(f.width)) : number;
	// Where the digits start (after the sign and a 0x), and whether the
	// field, cut to its width, still holds one; the 0 of a 0x cut before
	// its x is a digit.
	size_t digits_at = sign.size() + (prefix.size() == 2 ? 2 : 0);
	bool number_has_digit = number.size() > digits_at;
	bool field_has_digit = field.size() > digits_at || (prefix.size() == 2 && field.size() == sign.size() + 1);
	f.bare_prefix = prefix.size() == 2 && !number_has_digit && field.size() >= digits_at;
	f.cut_before_digits = number.size() > sign.size() && !field_has_digit;

	// A character no conversion takes; always after a number without
	// digits, so that the next field's digits cannot join it.
	f.input = number;
	if (r.chance(6) || number.size() <= digits_at)
		f.input += "z";

	// Judge the field's value against the stored type.
	std::string value_digits = field.size() > digits_at ? field.substr(digits_at) : "";
	size_t bits = 8 * stored_size(f);
	if (f.qualifier == "" || f.qualifier == "l" || f.qualifier == "z")
		bits = 32;
	long double v = 0;
	for (char c : value_digits) {
		if (!std::isxdigit(static_cast<unsigned char>(c)))
			break;
		int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
		if (static_cast<unsigned int>(d) >= base)
			break;
		v = v * base + d;
	}
	long double top = static_cast<long double>(bits == 64 ? 18446744073709551615.0L : (1ULL << bits) - 1);
	if (is_signed)
		f.overflow = f.minus ? v > (top + 1) / 2 : v > (top - 1) / 2;
	else
		f.overflow = v > top;
	return f;
}

in_case random_in_case(rng &r)
{
	in_case c;
	c.count = 1 + r.below(3);
	static const char *const separators[] = {" ", ",", ":", "  ", "\t"};
	for (int i = 0; i < c.count; i++) {
		in_field &f = c.fields[i];
		f = random_in_field(r, i == c.count - 1);
		if (i) {
			const char *sep = separators[r.below(5)];
			c.format += sep;
			// The input's separator: other white space, or now and then
			// the wrong literal.
			if (std::isspace(static_cast<unsigned char>(sep[0])))
				c.input += r.chance(2) ? " " : "\n ";
			else
				c.input += r.chance(8) ? ";" : sep;
		}
		if (std::strchr("diuxXos", f.conversion) && r.chance(4))
			c.input += " ";	 // white space these conversions skip
		c.format += "%" + (f.width ? std::to_string(f.width) : "") + f.qualifier + f.conversion;
		c.input += f.input;
	}
	if (r.chance(20))
		c.input.clear();
	return c;
}

template <typename... Args>
int scan_host(const in_case &c, Args... stores)
{
	return std::sscanf(c.input.c_str(), c.format.c_str(), stores...);
}

template <typename... Args>
int scan_kernel(const in_case &c, Args... stores)
{
	return quarn::sscanf(c.input.c_str(), c.format.c_str(), stores...);
}

TEST(LibcDifferential, ScannerAgreesWithC)
{
	rng r{0x9E3779B97F4A7C15ULL};
	int compared = 0;
	bool differed[std::size(scan_exclusions)] = {};
	for (int i = 0; i < 40000; i++) {
		in_case c = random_in_case(r);
		// Every field gets a 32-byte store preset with one pattern, so
		// that a store of the wrong size shows.
		unsigned char host[3][32], kernel[3][32];
		std::memset(host, 0xA5, sizeof(host));
		std::memset(kernel, 0xA5, sizeof(kernel));
		c.host_count = scan_host(c, host[0], host[1], host[2]);
		c.kernel_count = scan_kernel(c, kernel[0], kernel[1], kernel[2]);
		bool differ = c.host_count != c.kernel_count || std::memcmp(host, kernel, sizeof(host)) != 0;
		int excluded = excluded_by(scan_exclusions, c);
		if (excluded >= 0) {
			differed[excluded] |= differ;
			continue;
		}
		ASSERT_EQ(c.host_count, c.kernel_count) << "\"" << c.format << "\" on \"" << c.input << "\"";
		for (int f = 0; f < c.count; f++)
			ASSERT_EQ(0, std::memcmp(host[f], kernel[f], sizeof(host[f])))
				<< "field " << f + 1 << " of \"" << c.format << "\" on \"" << c.input << "\"";
		compared++;
	}
	EXPECT_GT(compared, 10000) << "the exclusions leave most cases compared";
	for (size_t i = 0; i < std::size(scan_exclusions); i++)
		EXPECT_TRUE(differed[i]) << "no case showed the listed difference: " << scan_exclusions[i].difference;
}

}  // namespace
