// Escaping in both directions and human-readable size text.
#pragma once

#include "string.h"
#include "types.h"

namespace quarn {

// Classes of string_escape_mem.
constexpr unsigned int ESCAPE_SPACE = 0x01;
constexpr unsigned int ESCAPE_SPECIAL = 0x02;
constexpr unsigned int ESCAPE_NULL = 0x04;
constexpr unsigned int ESCAPE_OCTAL = 0x08;
constexpr unsigned int ESCAPE_ANY = ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL;
constexpr unsigned int ESCAPE_NP = 0x10;
constexpr unsigned int ESCAPE_ANY_NP = ESCAPE_ANY | ESCAPE_NP;
constexpr unsigned int ESCAPE_HEX = 0x20;

// Classes of string_unescape.
constexpr unsigned int UNESCAPE_SPACE = 0x01;
constexpr unsigned int UNESCAPE_OCTAL = 0x02;
constexpr unsigned int UNESCAPE_HEX = 0x04;
constexpr unsigned int UNESCAPE_SPECIAL = 0x08;
constexpr unsigned int UNESCAPE_ANY = UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL;

// The escaped length of src, even where it exceeds dst_size; writes stop at
// dst + dst_size and no NUL is added. A non-empty `only` limits escaping to
// the bytes it holds.
int string_escape_mem(const char *src, size_t src_len, char *dst, size_t dst_size,
		      unsigned int classes, const char *only);

inline int string_escape_str(const char *src, char *dst, size_t dst_size, unsigned int classes,
			     const char *only)
{
	return string_escape_mem(src, strlen(src), dst, dst_size, classes, only);
}

// Characters written before the NUL; dst may equal src.
int string_unescape(char *src, char *dst, size_t size, unsigned int classes);

inline int string_unescape_inplace(char *buf, unsigned int classes)
{
	return string_unescape(buf, buf, strlen(buf) + 1, classes);
}

// Unit systems of string_get_size.
enum string_size_units {
	STRING_UNITS_10 = 0,  // powers of 1000: kB, MB, ...
	STRING_UNITS_2 = 1,   // powers of 1024: KiB, MiB, ...
};

// size x block_size as at most three significant digits and a unit, such
// as "1.50 GiB"; units is one of string_size_units.
void string_get_size(u64 size, u64 block_size, int units, char *buf, size_t len);

}  // namespace quarn
