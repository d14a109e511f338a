// Formatted input over the lenient integer parsers. A scan ends at the
// first mismatch; the only failure report is a smaller count.
#include "ctype.h"
#include "kstrtox.h"
#include "string.h"

namespace quarn {

namespace {

int skip_atoi(const char **s)
{
	int i = 0;
	while (isdigit(**s))
		i = i * 10 + *((*s)++) - '0';
	return i;
}

}  // namespace

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		// White space in the format matches any amount, none included.
		if (isspace(*fmt)) {
			fmt = skip_spaces(fmt);
			str = skip_spaces(str);
		}

		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// A suppressed conversion skips one input word and stores nothing.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt)
				fmt++;
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			field_width = skip_atoi(&fmt);
			if (static_cast<s16>(field_width) <= 0)
				break;
		}

		int qualifier = -1;
		if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}
		if (!*fmt)
			break;

		if (*fmt == 'n') {
			*va_arg(args, int *) = static_cast<int>(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 32767;
			str = skip_spaces(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		default:
			// An unknown conversion cannot be skipped safely.
			return num;
		}

		str = skip_spaces(str);

		char digit = *str;
		if (is_sign && digit == '-')
			digit = *(str + 1);
		if (!digit || (base == 16 && !isxdigit(digit)) || (base == 10 && !isdigit(digit)) ||
		    (base == 8 && (!isdigit(digit) || digit > '7')) || (base == 0 && !isdigit(digit)))
			break;

		char *next;
		unsigned long long uval = 0;
		long long sval = 0;
		const bool wide = qualifier == 'L';

		if (is_sign)
			sval = wide ? simple_strtoll(str, &next, base) : simple_strtol(str, &next, base);
		else
			uval = wide ? simple_strtoull(str, &next, base) : simple_strtoul(str, &next, base);

		// A width shorter than the number keeps only the characters inside
		// the width; they are parsed again on their own, so a run that
		// overflows beyond the width cannot change what the width holds.
		if (field_width > 0 && next - str > field_width) {
			const char *field_end = str + field_width;
			const bool negative = is_sign && *str == '-';
			// For 'i' the base is the one the whole number's prefix gave.
			const char *digits = int_parse_radix(str + negative, &base);
			if (digits > field_end)
				digits = field_end;  // the width ends inside the prefix

			// base^64 is a multiple of 2^64 for bases 8, 10 and 16: digits
			// further left than the last 64 cannot change a 64-bit value
			// that wraps, so the copy stays small whatever the width.
			const char *tail = field_end - digits > 64 ? field_end - 64 : digits;
			char field[1 + 64 + 1];
			char *p = field;
			if (negative)
				*p++ = '-';
			memcpy(p, tail, static_cast<size_t>(field_end - tail));
			p[field_end - tail] = '\0';

			if (is_sign)
				sval = wide ? simple_strtoll(field, nullptr, base) : simple_strtol(field, nullptr, base);
			else
				uval = wide ? simple_strtoull(field, nullptr, base) : simple_strtoul(field, nullptr, base);
			next = const_cast<char *>(field_end);
		}

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = static_cast<signed char>(sval);
			else
				*va_arg(args, unsigned char *) = static_cast<unsigned char>(uval);
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = static_cast<short>(sval);
			else
				*va_arg(args, unsigned short *) = static_cast<unsigned short>(uval);
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = sval;
			else
				*va_arg(args, unsigned long long *) = uval;
			break;
		default:
			// 'l', 'z', 'Z' and none: all 32 bits on this machine.
			if (is_sign)
				*va_arg(args, int *) = static_cast<int>(sval);
			else
				*va_arg(args, unsigned int *) = static_cast<unsigned int>(uval);
			break;
		}
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int i = vsscanf(buf, fmt, args);
	va_end(args);
	return i;
}

}  // namespace quarn
