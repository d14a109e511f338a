/*
 * Converts text to integers: strtoul does the parsing, and strtol and atoi only cast its result.
 */
#include <stdlib.h>

static int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

unsigned long strtoul(const char *s, char **end, int base)
{
	while (*s == ' ' || *s == '\t' || *s == '\n')
		s++;
	int negative = 0;
	if (*s == '+' || *s == '-')
		negative = *s++ == '-';
	if ((base == 0 || base == 16) && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		s += 2;
		base = 16;
	} else if (base == 0) {
		base = s[0] == '0' ? 8 : 10;
	}
	unsigned long value = 0;
	/* The 99 that digit_value gives for other characters, the terminator included, exceeds every
	   base up to 36 and ends the loop. */
	for (int d; (d = digit_value(*s)) < base; s++)
		value = value * (unsigned long)base + (unsigned long)d;
	if (end)
		*end = (char *)s;
	/* Negation wraps; strtol's cast turns it back into the negative number. */
	return negative ? -value : value;
}

long strtol(const char *s, char **end, int base) { return (long)strtoul(s, end, base); }
int atoi(const char *s) { return (int)strtol(s, 0, 10); }
