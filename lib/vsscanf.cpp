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

		// A width shorter than the number keeps only its leading digits:
		// each extra character is one digit dropped off the value's end.
		if (field_width > 0 && next - str > field_width) {
			if (base == 0) {
				const char *digits = str + (*str == '-');
				int_parse_radix(digits, &base);
			}
			while (next - str > field_width) {
				if (is_sign)
					sval = wide ? sval / static_cast<long long>(base)
						    : static_cast<long>(sval) / static_cast<long>(base);
				else
					uval = wide ? uval / base : static_cast<unsigned long>(uval) / base;
				--next;
			}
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
