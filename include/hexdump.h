// Hex digits, hex text to and from bytes, and hex dumps of memory.
#pragma once

#include "types.h"

namespace quarn {

extern "C" const char hex_asc[];
extern "C" const char hex_asc_upper[];

inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

// Two lower-case (upper-case) digits of a byte, high nibble first; returns
// the position after them.
inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}

// 0-15 for a hex digit of either case, -1 for anything else.
int hex_to_bin(char ch);
// count pairs of digits into count bytes; -1 at the first bad digit.
int hex2bin(u8 *dst, const char *src, size_t count);
// 2 x count lower-case digits, no NUL; returns the position after them.
char *bin2hex(char *dst, const void *src, size_t count);

enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,
	DUMP_PREFIX_OFFSET = 2,
};

// One line of a dump; the line's length, or the length it would have had
// when it did not fit in linebuf.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len);

}  // namespace quarn
