/* String and memory routines, byte at a time: small, not fast. */
#include <string.h>

void *memcpy(void *dest, const void *src, size_t n)
{
	unsigned char *d = dest;
	const unsigned char *s = src;
	while (n--)
		*d++ = *s++;
	return dest;
}

/* Copies overlapping regions correctly by choosing the direction: forwards when dest lies below
   src, otherwise from the end, so that no source byte is overwritten before it is read. */
void *memmove(void *dest, const void *src, size_t n)
{
	unsigned char *d = dest;
	const unsigned char *s = src;
	if (d < s) {
		while (n--)
			*d++ = *s++;
	} else {
		while (n--)
			d[n] = s[n];
	}
	return dest;
}

void *memset(void *s, int c, size_t n)
{
	unsigned char *p = s;
	while (n--)
		*p++ = (unsigned char)c;
	return s;
}

int memcmp(const void *a, const void *b, size_t n)
{
	const unsigned char *x = a, *y = b;
	for (; n; n--, x++, y++)
		if (*x != *y)
			return *x - *y;
	return 0;
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = s;
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return 0;
}

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return (size_t)(p - s);
}

size_t strnlen(const char *s, size_t max)
{
	size_t n = 0;
	while (n < max && s[n])
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	/* Compared as unsigned char, so bytes from 0x80 up sort after ASCII whether or not char is
	   signed. */
	return (unsigned char)*a - (unsigned char)*b;
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		if (*a != *b)
			return (unsigned char)*a - (unsigned char)*b;
		/* Both strings ended together, so they are equal and nothing beyond the terminators is
		   read. */
		if (!*a)
			break;
	}
	return 0;
}

char *strcpy(char *dest, const char *src)
{
	char *d = dest;
	while ((*d++ = *src++))
		;
	return dest;
}

/* Fills exactly n bytes: a short src is padded with zeros, while one of n or more characters
   leaves dest without a terminator. */
char *strncpy(char *dest, const char *src, size_t n)
{
	size_t i = 0;
	for (; i < n && src[i]; i++)
		dest[i] = src[i];
	for (; i < n; i++)
		dest[i] = 0;
	return dest;
}

char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}

char *strchr(const char *s, int c)
{
	for (;; s++) {
		/* Testing for the match before the end lets a search for 0 return the terminator's
		   address. */
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			return 0;
	}
}

char *strrchr(const char *s, int c)
{
	const char *last = 0;
	for (;; s++) {
		if (*s == (char)c)
			last = s;
		if (!*s)
			return (char *)last;
	}
}

char *strstr(const char *haystack, const char *needle)
{
	size_t n = strlen(needle);
	for (; *haystack; haystack++)
		if (!strncmp(haystack, needle, n))
			return (char *)haystack;
	/* Reached with an empty needle only if haystack is empty too, which still counts as a match. */
	return n ? 0 : (char *)haystack;
}

/* The text sits in one static buffer, so the next call overwrites it. The longest result, prefix,
   minus sign, ten digits and terminator, takes 18 bytes. */
char *strerror(int error)
{
	static char text[24];
	static const char prefix[] = "error ";
	char digits[12];
	int n = 0;
	unsigned v = error < 0 ? (unsigned)-error : (unsigned)error;
	do
		digits[n++] = (char)('0' + v % 10);
	while (v /= 10);
	char *p = text;
	for (const char *q = prefix; *q; q++)
		*p++ = *q;
	if (error < 0)
		*p++ = '-';
	while (n)
		*p++ = digits[--n];
	*p = 0;
	return text;
}
