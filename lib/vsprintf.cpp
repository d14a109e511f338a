// The formatted output engine: parses printf-style directives and emits
// integers, characters and strings into a bounded buffer. Every store is
// guarded by "position below end", while positions keep counting past the
// end so that the full length is always known.
#include "vsprintf.h"

#include <limits.h>

#include "compiler.h"
#include "ctype.h"
#include "hexdump.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Entry v holds v % 10 then v / 10: already in the least-significant-first
// order in which all decimal conversion builds its digits.
constexpr struct digit_pairs {
	char pair[100][2];
	constexpr digit_pairs() : pair()
	{
		for (int v = 0; v < 100; v++) {
			pair[v][0] = static_cast<char>('0' + v % 10);
			pair[v][1] = static_cast<char>('0' + v / 10);
		}
	}
} decimal_pairs;

inline void put_pair(char *buf, u32 v)
{
	buf[0] = decimal_pairs.pair[v][0];
	buf[1] = decimal_pairs.pair[v][1];
}

// q = v / 100 for v < 10^8, as a multiply by 2^32 / 100 keeping the high word.
inline u32 div100_big(u32 v) { return static_cast<u32>((static_cast<u64>(v) * 0x28F5C29u) >> 32); }
// q = v / 100 for v < 10^4.
inline u32 div100_small(u32 v) { return (v * 5243u) >> 19; }

}  // namespace

// Only the low 16 bits are kept by the caller; accumulating unsigned makes
// an absurdly long digit run wrap instead of overflowing a signed int.
int fmt_read_int(const char **s)
{
	unsigned int i = 0;
	while (isdigit(**s))
		i = i * 10 + static_cast<unsigned int>(*((*s)++) - '0');
	return static_cast<int>(i & 0xFFFF);
}

// Stores the digits of r, which must be below 10^8, lowest first, and returns the end just past
// the highest. 12345 splits into 45 and 123, then 23 and 1, which stores "54", "32" and "1". Two
// divisions bring r below 10^4, which is what lets the third step use div100_small.
char *fmt_dec_upto8(char *buf, u32 r)
{
	u32 q;
	if (r >= 100) {
		q = div100_big(r);
		put_pair(buf, r - 100 * q);
		r = q;
		buf += 2;
		if (r >= 100) {
			q = div100_big(r);
			put_pair(buf, r - 100 * q);
			r = q;
			buf += 2;
			if (r >= 100) {
				q = div100_small(r);
				put_pair(buf, r - 100 * q);
				r = q;
				buf += 2;
			}
		}
	}
	// r < 100: its pair carries a '0' in second place when r < 10, which
	// the returned end leaves out.
	put_pair(buf, r);
	return buf + (r < 10 ? 1 : 2);
}

// Stores exactly four digits of v, zeros included, and returns v / 10000 as the carry into the
// next group: 1234567 stores "7654" and returns 123.
u32 fmt_dec_group4(char *buf, u32 v)
{
	// The multiplier is 2^43 / 10000 rounded up, which gives the exact quotient while v stays
	// below about 1.128 * 10^9. The largest sum fmt_dec_u64 passes is 17173 * 65535 + 88400 =
	// 1125520955, so other limb factors would need this bound worked out again.
	u32 q = static_cast<u32>((static_cast<u64>(v) * 0x346DC5D7u) >> 32) >> 11;
	u32 r = v - q * 10000;
	u32 hi = div100_small(r);
	put_pair(buf, r - 100 * hi);
	put_pair(buf + 2, hi);
	return q;
}

char *fmt_dec_u64(char *buf, u64 n)
{
	if (n < 100000000)
		return fmt_dec_upto8(buf, static_cast<u32>(n));

	// Base-10^4 limbs from 16-bit quarters: 2^16 = 6,5536,
	// 2^32 = 42,9496,7296 and 2^48 = 281,4749,7671,0656.
	u32 d0 = static_cast<u32>(n) & 0xFFFF;
	u32 d1 = static_cast<u32>(n) >> 16;
	u32 d2 = static_cast<u32>(n >> 32) & 0xFFFF;
	u32 d3 = static_cast<u32>(n >> 48);
	u32 q;

	// Each sum gathers what the quarters add to one power of 10^4, plus the carry from below. For
	// n = 2^32 only d2 is 1, so the groups are 7296, 9496 and 42, stored as "6927", "6949" and
	// "2400"; q ends as 0 and the two top zeros are dropped.
	q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
	q = fmt_dec_group4(buf, q);
	q += 7671 * d3 + 9496 * d2 + 6 * d1;
	q = fmt_dec_group4(buf + 4, q);
	q += 4749 * d3 + 42 * d2;
	q = fmt_dec_group4(buf + 8, q);
	q += 281 * d3;
	buf += 12;
	if (q)
		return fmt_dec_upto8(buf, q);
	// n >= 10^8, so a non-zero digit stops this before the first group.
	while (buf[-1] == '0')
		--buf;
	return buf;
}

// The width first loses what sign, prefix and digits take; the rest is padding. "%8.3d" with -5
// loses one for the sign and three for the digits, so four spaces, '-' and "005" come out. The
// returned position may lie past end.
char *fmt_number(char *buf, char *end, u64 num, fmt_spec spec)
{
	char tmp[3 * sizeof(num)];
	char sign = 0;
	// FMT_LOWER doubles as the ASCII case bit: ORed into 'A' to 'F' or 'X' it gives the small
	// letter, while the digits have that bit set already. Its value is therefore not free to
	// change.
	char locase = static_cast<char>(spec.flags & FMT_LOWER);
	bool need_pfx = (spec.flags & FMT_ALT) && spec.base != 10;
	bool is_zero = num == 0;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	if (spec.flags & FMT_LEFT)
		spec.flags &= static_cast<u8>(~FMT_ZEROPAD);
	if (spec.flags & FMT_SIGNED) {
		if (static_cast<s64>(num) < 0) {
			sign = '-';
			// The negation is done on the unsigned value, so the smallest s64 turns into 2^63
			// without a signed overflow.
			num = -num;
			field_width--;
		} else if (spec.flags & FMT_PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & FMT_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = static_cast<char>(hex_asc_upper[num] | locase);
	} else if (spec.base != 10) {
		int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = static_cast<char>(hex_asc_upper[static_cast<u8>(num) & mask] | locase);
			num >>= shift;
		} while (num);
	} else if ((num >> 32) == 0 && num < 100000000) {
		i = static_cast<int>(fmt_dec_upto8(tmp, static_cast<u32>(num)) - tmp);
	} else {
		i = static_cast<int>(fmt_dec_u64(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;
	// This loop leaves field_width negative, so the padding loops further down add nothing. Zero
	// padding has to wait until sign and prefix are out: "%#06x" with 0x1f gives 0x001f.
	if (!(spec.flags & (FMT_ZEROPAD | FMT_LEFT))) {
		while (--field_width >= 0)
			fmt_put_char(buf, end, ' ');
	}
	if (sign)
		fmt_put_char(buf, end, sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			fmt_put_char(buf, end, '0');
		if (spec.base == 16)
			fmt_put_char(buf, end, static_cast<char>('X' | locase));
	}
	if (!(spec.flags & FMT_LEFT)) {
		// ' ' is 32 and '0' is 48, so the sum gives the right pad character only because
		// FMT_ZEROPAD has the value 16.
		char c = static_cast<char>(' ' + (spec.flags & FMT_ZEROPAD));
		while (--field_width >= 0)
			fmt_put_char(buf, end, c);
	}
	while (i <= --precision)
		fmt_put_char(buf, end, '0');
	while (--i >= 0)
		fmt_put_char(buf, end, tmp[i]);
	while (--field_width >= 0)
		fmt_put_char(buf, end, ' ');
	return buf;
}

char *fmt_string(char *buf, char *end, const char *s, fmt_spec spec)
{
	// The whole first page is taken as a null pointer: a bad small offset
	// from null must print, not fault.
	if (reinterpret_cast<unsigned long>(s) < 4096)
		s = "(null)";

	// A precision of -1 becomes the largest size_t, so the whole string is measured. With a
	// precision given, at most that many bytes are read and s needs no terminator.
	int len = static_cast<int>(strnlen(s, static_cast<size_t>(static_cast<int>(spec.precision))));
	int width = spec.field_width;

	if (!(spec.flags & FMT_LEFT)) {
		while (len < width--)
			fmt_put_char(buf, end, ' ');
	}
	for (int i = 0; i < len; i++)
		fmt_put_char(buf, end, s[i]);
	while (len < width--)
		fmt_put_char(buf, end, ' ');
	return buf;
}

// Returns how many characters it consumed. spec carries state between calls: a '*' ends the call
// early with kind WIDTH or PRECISION, the caller stores the argument, and the next call resumes
// behind the star. "%*.*d" takes three calls, for "%*", ".*" and "d".
int fmt_parse_spec(const char *fmt, fmt_spec *spec)
{
	const char *start = fmt;

	if (spec->kind == FMT_KIND_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = static_cast<s16>(-spec->field_width);
			spec->flags |= FMT_LEFT;
		}
		spec->kind = FMT_KIND_NONE;
		goto precision;
	}
	if (spec->kind == FMT_KIND_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->kind = FMT_KIND_NONE;
		goto qualifier;
	}

	spec->kind = FMT_KIND_NONE;
	for (; *fmt; ++fmt) {
		if (*fmt == '%')
			break;
	}
	// Literal text is returned as a run of its own, so a directive is parsed only when '%' is the
	// first character: "ab%d" gives 2 here, and the next call starts at "%d".
	if (fmt != start || !*fmt)
		return static_cast<int>(fmt - start);

	spec->flags = 0;
	for (;;) {
		++fmt;	// the '%' on the first pass, a flag after that
		switch (*fmt) {
		case '-': spec->flags |= FMT_LEFT; continue;
		case '+': spec->flags |= FMT_PLUS; continue;
		case ' ': spec->flags |= FMT_SPACE; continue;
		case '#': spec->flags |= FMT_ALT; continue;
		case '0': spec->flags |= FMT_ZEROPAD; continue;
		default: break;
		}
		break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = static_cast<s16>(fmt_read_int(&fmt));
	} else if (*fmt == '*') {
		spec->kind = FMT_KIND_WIDTH;
		return static_cast<int>(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = static_cast<s16>(fmt_read_int(&fmt));
			// A number above 32767 turns negative in the s16, as 40000 becomes -25536; the clamp
			// keeps it from passing for "no precision".
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->kind = FMT_KIND_PRECISION;
			return static_cast<int>(++fmt - start);
		}
	}

qualifier:
	spec->qualifier = FMT_QUALIFIER_NONE;
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z' || *fmt == 't') {
		spec->qualifier = static_cast<u8>(*fmt++);
		if (spec->qualifier == fmt[0]) {
			if (spec->qualifier == 'l') {
				spec->qualifier = 'L';
				++fmt;
			} else if (spec->qualifier == 'h') {
				spec->qualifier = 'H';
				++fmt;
			}
		}
	}

	// Set before the switch so that %p gets base 10 too; the port and scope numbers of socket
	// addresses rely on it.
	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->kind = FMT_KIND_CHAR;
		return static_cast<int>(++fmt - start);
	case 's':
		spec->kind = FMT_KIND_STR;
		return static_cast<int>(++fmt - start);
	case 'p':
		spec->kind = FMT_KIND_PTR;
		return static_cast<int>(++fmt - start);
	case '%':
		spec->kind = FMT_KIND_PERCENT_CHAR;
		return static_cast<int>(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= FMT_LOWER;
		spec->base = 16;
		break;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= FMT_SIGNED;
		break;
	case 'u':
		break;
	default:
		// Left in the format: the caller prints '%' and this character
		// then comes out as literal text ("%y" prints "%y").
		spec->kind = FMT_KIND_INVALID;
		// Not stepping past the character also matters for a '%' at the very end of the format:
		// fmt stays on the terminator and the caller's loop stops there.
		return static_cast<int>(fmt - start);
	}

	bool is_signed = spec->flags & FMT_SIGNED;
	switch (spec->qualifier) {
	case 'L': spec->kind = FMT_KIND_LONG_LONG; break;
	case 'l': spec->kind = is_signed ? FMT_KIND_LONG : FMT_KIND_ULONG; break;
	case 'z':
	case 'Z': spec->kind = FMT_KIND_SIZE_T; break;
	case 't': spec->kind = FMT_KIND_PTRDIFF; break;
	case 'H': spec->kind = is_signed ? FMT_KIND_BYTE : FMT_KIND_UBYTE; break;
	case 'h': spec->kind = is_signed ? FMT_KIND_SHORT : FMT_KIND_USHORT; break;
	default: spec->kind = is_signed ? FMT_KIND_INT : FMT_KIND_UINT; break;
	}
	return static_cast<int>(++fmt - start);
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	fmt_spec spec = {};
	char *str;
	char *end;

	if (static_cast<int>(size) < 0)
		return 0;

	// Measuring (size 0, buf may be null) still moves positions along: they
	// start from an object of our own, since no offset may be added to a
	// null pointer. Nothing is stored through them (end equals the start).
	char measure_start;
	if (!buf && size == 0)
		buf = &measure_start;

	// The wrap test is done on integers: as pointer arithmetic it would be
	// undefined, and the compiler may drop it.
	str = buf;
	if (reinterpret_cast<uintptr_t>(buf) + size < reinterpret_cast<uintptr_t>(buf))
		size = ~static_cast<uintptr_t>(0) - reinterpret_cast<uintptr_t>(buf);
	end = buf + size;

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = fmt_parse_spec(fmt, &spec);

		fmt += read;
		switch (spec.kind) {
		case FMT_KIND_NONE: {
			int copy = read;
			if (str < end) {
				if (copy > end - str)
					copy = static_cast<int>(end - str);
				memcpy(str, old_fmt, static_cast<size_t>(copy));
			}
			str += read;
			break;
		}
		case FMT_KIND_WIDTH:
			spec.field_width = static_cast<s16>(va_arg(args, int));
			break;
		case FMT_KIND_PRECISION:
			spec.precision = static_cast<s16>(va_arg(args, int));
			break;
		case FMT_KIND_CHAR: {
			char c;
			if (!(spec.flags & FMT_LEFT)) {
				while (--spec.field_width > 0)
					fmt_put_char(str, end, ' ');
			}
			c = static_cast<char>(static_cast<unsigned char>(va_arg(args, int)));
			fmt_put_char(str, end, c);
			while (--spec.field_width > 0)
				fmt_put_char(str, end, ' ');
			break;
		}
		case FMT_KIND_STR:
			str = fmt_string(str, end, va_arg(args, char *), spec);
			break;
		case FMT_KIND_PTR:
			// fmt stands just after the 'p' here. The letters and digits that follow count as part
			// of the directive whether or not fmt_pointer used them: "%pabc" prints through 'a'
			// and skips "bc".
			str = fmt_pointer(fmt, str, end, va_arg(args, void *), spec);
			while (isalnum(*fmt))
				fmt++;
			break;
		case FMT_KIND_PERCENT_CHAR:
		case FMT_KIND_INVALID:
			fmt_put_char(str, end, '%');
			break;
		default: {
			u64 num;
			// Char and short arguments arrive promoted to int and are cut back by the casts: %hhu
			// with 300 gives 44, %hhd with 200 gives -56. Signed kinds are widened through s64 so
			// that fmt_number sees their sign.
			switch (spec.kind) {
			case FMT_KIND_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case FMT_KIND_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case FMT_KIND_LONG:
				num = static_cast<u64>(static_cast<s64>(va_arg(args, long)));
				break;
			case FMT_KIND_SIZE_T:
				if (spec.flags & FMT_SIGNED)
					num = static_cast<u64>(static_cast<s64>(va_arg(args, ssize_t)));
				else
					num = va_arg(args, size_t);
				break;
			case FMT_KIND_PTRDIFF:
				num = static_cast<u64>(static_cast<s64>(va_arg(args, ptrdiff_t)));
				break;
			case FMT_KIND_UBYTE:
				num = static_cast<unsigned char>(va_arg(args, int));
				break;
			case FMT_KIND_BYTE:
				num = static_cast<u64>(static_cast<s64>(static_cast<signed char>(va_arg(args, int))));
				break;
			case FMT_KIND_USHORT:
				num = static_cast<unsigned short>(va_arg(args, int));
				break;
			case FMT_KIND_SHORT:
				num = static_cast<u64>(static_cast<s64>(static_cast<short>(va_arg(args, int))));
				break;
			case FMT_KIND_INT:
				num = static_cast<u64>(static_cast<s64>(va_arg(args, int)));
				break;
			default:
				num = va_arg(args, unsigned int);
				break;
			}
			str = fmt_number(str, end, num, spec);
			break;
		}
		}
	}

	// The terminator is not counted in the result. In a full buffer it replaces the last
	// character: "hello" into 4 bytes stores "hel" and returns 5.
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return static_cast<int>(str - buf);
}

// Returns the number of characters stored, so results can be added up as an offset: 20 characters
// into 8 bytes give 7, and a size of 0 gives 0.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i = vsnprintf(buf, size, fmt, args);

	if (likely(static_cast<size_t>(i) < size))
		return i;
	if (size != 0)
		return static_cast<int>(size - 1);
	return 0;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

// INT_MAX is the largest size that passes the negative test in vsnprintf. It sets no real limit,
// so the caller must bring room for the whole text and its terminator.
int vsprintf(char *buf, const char *fmt, va_list args) { return vsnprintf(buf, INT_MAX, fmt, args); }

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

char *kvasprintf(gfp_t gfp_mask, const char *fmt, va_list args)
{
	// The measuring pass uses up its va_list, so it runs on a copy and args stays fresh for the
	// pass that writes.
	va_list measure;
	va_copy(measure, args);
	int len = vsnprintf(nullptr, 0, fmt, measure);
	va_end(measure);

	char *p = static_cast<char *>(kmalloc_for_caller(static_cast<size_t>(len) + 1, gfp_mask));
	if (!p)
		return nullptr;
	vsnprintf(p, static_cast<size_t>(len) + 1, fmt, args);
	return p;
}

char *kasprintf(gfp_t gfp_mask, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	char *p = kvasprintf(gfp_mask, fmt, args);
	va_end(args);
	return p;
}

// Right-aligns value in width columns and returns the count stored, without a terminator. A value
// has at least one digit, so 0 can only mean that size was too small, and then nothing is stored.
// 42 in width 5 gives three spaces and "42", and returns 5.
int format_u64_decimal_to_buffer(char *buf, unsigned int size, u64 value, unsigned int width)
{
	char tmp[sizeof(value) * 3];
	unsigned int len = static_cast<unsigned int>(fmt_dec_u64(tmp, value) - tmp);
	unsigned int pad = width > len ? width - len : 0;

	if (len + pad > size)
		return 0;
	for (unsigned int i = 0; i < pad; i++)
		buf[i] = ' ';
	for (unsigned int i = 0; i < len; i++)
		buf[pad + i] = tmp[len - 1 - i];
	return static_cast<int>(pad + len);
}

}  // namespace quarn
