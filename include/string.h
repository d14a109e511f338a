// Byte-string and memory-range routines. Characters are unsigned bytes.
// Block copy and fill are the architecture's routines; the short copies and
// compares are expanded in place here and have no out-of-line body.
#pragma once

#include "types.h"

namespace quarn {

// The compiler emits calls to these itself, so they keep their C names.
// noexcept matches the host C library's own declarations.
extern "C" {
void *memcpy(void *dst, const void *src, size_t n) noexcept;
void *memmove(void *dst, const void *src, size_t n) noexcept;
void *memset(void *dst, int c, size_t n) noexcept;
int memcmp(const void *a, const void *b, size_t n) noexcept;
}

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t max);
char *strcat(char *dst, const char *src);
char *strncat(char *dst, const char *src, size_t n);
size_t strlcpy(char *dst, const char *src, size_t size);
size_t strlcat(char *dst, const char *src, size_t size);
int strcasecmp(const char *a, const char *b);
int strncasecmp(const char *a, const char *b, size_t n);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t n, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *set);
char *strsep(char **cursor, const char *delims);
char *skip_spaces(const char *s);
char *strim(char *s);
inline char *strstrip(char *s) { return strim(s); }
bool sysfs_streq(const char *a, const char *b);
int strtobool(const char *s, bool *out);
char *strstr(const char *hay, const char *needle);
char *strnstr(const char *hay, const char *needle, size_t len);
void *memchr(const void *p, int c, size_t n);
void *memscan(void *p, int c, size_t n);
void *memchr_inv(const void *p, int c, size_t n);
void memzero_explicit(void *p, size_t n);

// The short copies and compares: small enough that every caller carries
// its own copy.
inline char *strcpy(char *dst, const char *src)
{
	char *d = dst;
	while ((*d++ = *src++) != '\0')
		;
	return dst;
}

// Pads with NULs up to n; leaves dst unterminated when src is n or longer.
inline char *strncpy(char *dst, const char *src, size_t n)
{
	char *d = dst;
	while (n) {
		if ((*d = *src) != '\0')
			src++;
		d++;
		n--;
	}
	return dst;
}

inline int strcmp(const char *a, const char *b)
{
	for (;;) {
		unsigned char ca = static_cast<unsigned char>(*a++);
		unsigned char cb = static_cast<unsigned char>(*b++);
		if (ca != cb)
			return ca < cb ? -1 : 1;
		if (!ca)
			return 0;
	}
}

inline int strncmp(const char *a, const char *b, size_t n)
{
	while (n--) {
		unsigned char ca = static_cast<unsigned char>(*a++);
		unsigned char cb = static_cast<unsigned char>(*b++);
		if (ca != cb)
			return ca < cb ? -1 : 1;
		if (!ca)
			break;
	}
	return 0;
}

}  // namespace quarn
