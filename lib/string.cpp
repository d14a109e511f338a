// Byte-string and memory-range routines. Every character is compared and
// classified as an unsigned byte.
#include "string.h"

#include "ctype.h"
#include "errno.h"

namespace quarn {

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return static_cast<size_t>(p - s);
}

size_t strnlen(const char *s, size_t max)
{
	const char *p = s;
	while (max-- && *p)
		p++;
	return static_cast<size_t>(p - s);
}

char *strcat(char *dst, const char *src)
{
	char *d = dst + strlen(dst);
	while ((*d++ = *src++) != '\0')
		;
	return dst;
}

char *strncat(char *dst, const char *src, size_t n)
{
	if (n == 0)
		return dst;
	char *d = dst + strlen(dst);
	while (n-- && *src)
		*d++ = *src++;
	*d = '\0';
	return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);

	if (size) {
		size_t n = len >= size ? size - 1 : len;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

size_t strlcat(char *dst, const char *src, size_t size)
{
	size_t dlen = strlen(dst);
	size_t slen = strlen(src);

	// A destination without a NUL inside size is the caller's fault; do
	// not make it worse by writing past size.
	if (dlen >= size)
		return dlen + slen;
	size_t n = slen;
	if (n >= size - dlen)
		n = size - dlen - 1;
	memcpy(dst + dlen, src, n);
	dst[dlen + n] = '\0';
	return dlen + slen;
}

int strcasecmp(const char *a, const char *b)
{
	int ca, cb;
	do {
		ca = tolower(*a++);
		cb = tolower(*b++);
	} while (ca == cb && ca != 0);
	return ca - cb;
}

int strncasecmp(const char *a, const char *b, size_t n)
{
	unsigned char ca = 0, cb = 0;

	if (!n)
		return 0;
	do {
		ca = static_cast<unsigned char>(*a++);
		cb = static_cast<unsigned char>(*b++);
		// An end on either side compares the raw bytes.
		if (!ca || !cb)
			break;
		if (ca == cb)
			continue;
		ca = tolower(ca);
		cb = tolower(cb);
		if (ca != cb)
			break;
	} while (--n);
	return static_cast<int>(ca) - static_cast<int>(cb);
}

char *strchr(const char *s, int c)
{
	const char ch = static_cast<char>(c);
	for (; *s != ch; s++)
		if (*s == '\0')
			return nullptr;
	return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
	const char ch = static_cast<char>(c);
	while (*s && *s != ch)
		s++;
	return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
	const char ch = static_cast<char>(c);
	const char *last = nullptr;
	do {
		if (*s == ch)
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t n, int c)
{
	const char ch = static_cast<char>(c);
	for (; n-- && *s != '\0'; s++)
		if (*s == ch)
			return const_cast<char *>(s);
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	size_t count = 0;
	for (const char *p = s; *p; p++, count++)
		if (!strchr(accept, *p))
			break;
	return count;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t count = 0;
	for (const char *p = s; *p; p++, count++)
		if (strchr(reject, *p))
			break;
	return count;
}

char *strpbrk(const char *s, const char *set)
{
	for (; *s; s++)
		if (strchr(set, *s))
			return const_cast<char *>(s);
	return nullptr;
}

char *strsep(char **cursor, const char *delims)
{
	char *start = *cursor;

	if (!start)
		return nullptr;
	char *end = strpbrk(start, delims);
	if (end)
		*end++ = '\0';
	*cursor = end;
	return start;
}

char *skip_spaces(const char *s)
{
	while (isspace(*s))
		s++;
	return const_cast<char *>(s);
}

char *strim(char *s)
{
	size_t size = strlen(s);

	if (!size)
		return s;
	char *end = s + size;
	while (end > s && isspace(end[-1]))
		end--;
	*end = '\0';
	return skip_spaces(s);
}

bool sysfs_streq(const char *a, const char *b)
{
	while (*a && *a == *b) {
		a++;
		b++;
	}
	if (*a == *b)
		return true;
	if (!*a && *b == '\n' && !b[1])
		return true;
	if (*a == '\n' && !a[1] && !*b)
		return true;
	return false;
}

int strtobool(const char *s, bool *out)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*out = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*out = false;
		return 0;
	default:
		return -EINVAL;
	}
}

char *strstr(const char *hay, const char *needle)
{
	size_t nlen = strlen(needle);

	if (!nlen)
		return const_cast<char *>(hay);
	for (size_t hlen = strlen(hay); hlen >= nlen; hlen--, hay++)
		if (!memcmp(hay, needle, nlen))
			return const_cast<char *>(hay);
	return nullptr;
}

char *strnstr(const char *hay, const char *needle, size_t len)
{
	size_t nlen = strlen(needle);

	if (!nlen)
		return const_cast<char *>(hay);
	// A needle holds no NUL, so no match reaches past the haystack's end.
	for (len = strnlen(hay, len); len >= nlen; len--, hay++)
		if (!memcmp(hay, needle, nlen))
			return const_cast<char *>(hay);
	return nullptr;
}

extern "C" int memcmp(const void *a, const void *b, size_t n) noexcept
{
	const unsigned char *pa = static_cast<const unsigned char *>(a);
	const unsigned char *pb = static_cast<const unsigned char *>(b);

	for (; n; n--, pa++, pb++)
		if (*pa != *pb)
			return static_cast<int>(*pa) - static_cast<int>(*pb);
	return 0;
}

void *memchr(const void *p, int c, size_t n)
{
	const unsigned char *s = static_cast<const unsigned char *>(p);
	const unsigned char ch = static_cast<unsigned char>(c);

	for (; n; n--, s++)
		if (*s == ch)
			return const_cast<unsigned char *>(s);
	return nullptr;
}

void *memscan(void *p, int c, size_t n)
{
	unsigned char *s = static_cast<unsigned char *>(p);
	const unsigned char ch = static_cast<unsigned char>(c);

	while (n && *s != ch) {
		s++;
		n--;
	}
	return s;
}

namespace {

const u8 *first_other_byte(const u8 *s, u8 value, size_t n)
{
	for (; n; n--, s++)
		if (*s != value)
			return s;
	return nullptr;
}

}  // namespace

void *memchr_inv(const void *p, int c, size_t n)
{
	const u8 *s = static_cast<const u8 *>(p);
	const u8 value = static_cast<u8>(c);

	if (n <= 16)
		return const_cast<u8 *>(first_other_byte(s, value, n));

	u32 half = value * 0x01010101u;
	u64 value64 = (static_cast<u64>(half) << 32) | half;

	size_t misalign = reinterpret_cast<uintptr_t>(s) % 8;
	if (misalign) {
		size_t prefix = 8 - misalign;
		if (const u8 *r = first_other_byte(s, value, prefix))
			return const_cast<u8 *>(r);
		s += prefix;
		n -= prefix;
	}
	// s is 8-byte aligned from here: whole words compare in one step.
	for (size_t words = n / 8; words; words--, s += 8) {
		u64 word;
		__builtin_memcpy(&word, s, 8);
		if (word != value64)
			return const_cast<u8 *>(first_other_byte(s, value, 8));
	}
	return const_cast<u8 *>(first_other_byte(s, value, n % 8));
}

namespace {

// Read through a volatile pointer, the fill cannot be proven dead and
// dropped, even when the buffer is never read again.
void *(*volatile const explicit_memset)(void *, int, size_t) = memset;

}  // namespace

void memzero_explicit(void *p, size_t n) { explicit_memset(p, 0, n); }

}  // namespace quarn
