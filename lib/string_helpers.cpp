// Escaping in both directions and human-readable size text.
#include "string_helpers.h"

#include "compiler.h"
#include "ctype.h"
#include "hexdump.h"
#include "vsprintf.h"

namespace quarn {

void string_get_size(u64 size, u64 block_size, int units, char *buf, size_t len)
{
	static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
	static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
	static const char *const *const units_str[] = {units_10, units_2};
	static const unsigned int divisor[] = {1000, 1024};

	const unsigned int sys = units == STRING_UNITS_2 ? 1 : 0;
	const unsigned int d = divisor[sys];
	char tmp[8];
	u32 remainder = 0;
	int i = 0;

	tmp[0] = '\0';
	// A zero block size is a zero product; it also keeps d / block_size
	// below from dividing by zero.
	if (size == 0 || block_size == 0) {
		size = 0;
		goto out;
	}

	while (block_size >= d) {
		remainder = static_cast<u32>(block_size % d);
		block_size /= d;
		i++;
	}

	// Scale whichever factor is large enough first, so the product of the
	// two cannot overflow 64 bits. A product still below d is not scaled:
	// dividing it would leave an integer part of 0 ("0 kB" for 600 bytes).
	// Both factors are below d there, so the product cannot overflow.
	if (size >= d / block_size && (size >= d || size * block_size >= d)) {
		remainder = static_cast<u32>(size % d) * static_cast<u32>(block_size);
		size /= d;
		i++;
	} else {
		remainder *= static_cast<u32>(size);
	}

	size *= block_size;
	size += remainder / d;
	remainder %= d;

	while (size >= d) {
		remainder = static_cast<u32>(size % d);
		size /= d;
		i++;
	}

	{
		// Three significant digits: as many decimals as the integer
		// part leaves room for, cut rather than rounded.
		int j = 0;
		for (u32 sf_cap = static_cast<u32>(size); sf_cap && sf_cap * 10 < 1000; j++)
			sf_cap *= 10;
		if (j) {
			snprintf(tmp, sizeof(tmp), ".%03u", static_cast<unsigned int>(remainder * 1000 / d));
			tmp[j + 1] = '\0';
		}
	}
out:
	const char *unit = i >= static_cast<int>(array_size(units_10)) ? "UNK" : units_str[sys][i];
	snprintf(buf, len, "%u%s %s", static_cast<unsigned int>(size), tmp, unit);
}

namespace {

// The output cursor runs on past end so the caller learns the full
// length; only bytes inside the buffer are stored.
struct escape_out {
	char *p;
	char *end;

	void put(char c)
	{
		if (p < end)
			*p = c;
		p++;
	}
};

// A class of one-letter escapes: bytes[i] is written as a backslash and
// letters[i]. The count is explicit because the null class maps byte 0.
struct letter_escapes {
	const char *bytes;
	const char *letters;
	size_t count;
};

constexpr letter_escapes space_escapes = {"\t\n\v\f\r", "tnvfr", 5};
constexpr letter_escapes special_escapes = {"\\\a\x1b", "\\ae", 3};
constexpr letter_escapes null_escapes = {"\0", "0", 1};
// Reading back also takes an escaped double quote.
constexpr letter_escapes special_unescapes = {"\"\\\a\x1b", "\"\\ae", 4};

bool escape_letter(unsigned char c, const letter_escapes &set, escape_out *out)
{
	const char *hit = static_cast<const char *>(memchr(set.bytes, c, set.count));

	if (!hit)
		return false;
	out->put('\\');
	out->put(set.letters[hit - set.bytes]);
	return true;
}

void escape_octal(unsigned char c, escape_out *out)
{
	out->put('\\');
	out->put(static_cast<char>('0' + ((c >> 6) & 07)));
	out->put(static_cast<char>('0' + ((c >> 3) & 07)));
	out->put(static_cast<char>('0' + (c & 07)));
}

void escape_hex(unsigned char c, escape_out *out)
{
	out->put('\\');
	out->put('x');
	out->put(hex_asc_hi(c));
	out->put(hex_asc_lo(c));
}

}  // namespace

int string_escape_mem(const char *src, size_t src_len, char *dst, size_t dst_size,
		      unsigned int classes, const char *only)
{
	escape_out out = {dst, dst + dst_size};
	const bool is_dict = only && *only;
	const size_t only_len = is_dict ? strlen(only) : 0;

	while (src_len--) {
		unsigned char c = static_cast<unsigned char>(*src++);

		if (((classes & ESCAPE_NP) && isprint(c)) || (is_dict && !memchr(only, c, only_len))) {
			out.put(static_cast<char>(c));
			continue;
		}
		if ((classes & ESCAPE_SPACE) && escape_letter(c, space_escapes, &out))
			continue;
		if ((classes & ESCAPE_SPECIAL) && escape_letter(c, special_escapes, &out))
			continue;
		if ((classes & ESCAPE_NULL) && escape_letter(c, null_escapes, &out))
			continue;
		if (classes & ESCAPE_OCTAL) {
			escape_octal(c, &out);
			continue;
		}
		if (classes & ESCAPE_HEX) {
			escape_hex(c, &out);
			continue;
		}
		out.put(static_cast<char>(c));
	}
	return static_cast<int>(out.p - dst);
}

namespace {

// The letter after the backslash, read back through the same pairs that
// escaping writes.
bool unescape_letter(char **src, char **dst, const letter_escapes &set)
{
	const char *hit = static_cast<const char *>(memchr(set.letters, **src, set.count));

	if (!hit)
		return false;
	*(*dst)++ = set.bytes[hit - set.letters];
	*src += 1;
	return true;
}

// Up to three digits, and no further digit once the value reaches 32: a
// fourth digit would not fit in a byte.
bool unescape_octal(char **src, char **dst)
{
	char *p = *src;

	if (!isodigit(*p))
		return false;
	unsigned int num = static_cast<unsigned int>(*p++ - '0');
	while (num < 32 && isodigit(*p) && p - *src < 3)
		num = (num << 3) + static_cast<unsigned int>(*p++ - '0');
	*(*dst)++ = static_cast<char>(num);
	*src = p;
	return true;
}

bool unescape_hex(char **src, char **dst)
{
	char *p = *src;

	if (*p != 'x')
		return false;
	int digit = hex_to_bin(*++p);
	if (digit < 0)
		return false;
	unsigned int num = static_cast<unsigned int>(digit);
	digit = hex_to_bin(*++p);
	if (digit >= 0) {
		num = (num << 4) | static_cast<unsigned int>(digit);
		p++;
	}
	*(*dst)++ = static_cast<char>(num);
	*src = p;
	return true;
}

}  // namespace

int string_unescape(char *src, char *dst, size_t size, unsigned int classes)
{
	char *out = dst;

	// Not even the NUL fits: write nothing.
	if (!size)
		return 0;
	// Each stored character costs one unit of size and each escape one
	// more; the last unit is kept for the NUL.
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((classes & UNESCAPE_SPACE) && unescape_letter(&src, &out, space_escapes))
				continue;
			if ((classes & UNESCAPE_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((classes & UNESCAPE_HEX) && unescape_hex(&src, &out))
				continue;
			if ((classes & UNESCAPE_SPECIAL) && unescape_letter(&src, &out, special_unescapes))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return static_cast<int>(out - dst);
}

}  // namespace quarn
