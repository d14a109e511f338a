// Character classes of the ISO 8859-1 set. Every test indexes one shared
// table with the character taken as an unsigned byte, so a signed char
// above 0x7F never indexes before the table.
#pragma once

#include "types.h"

namespace quarn {

constexpr u8 _U = 0x01;	 // upper-case letter
constexpr u8 _L = 0x02;	 // lower-case letter
constexpr u8 _D = 0x04;	 // decimal digit
constexpr u8 _C = 0x08;	 // control
constexpr u8 _P = 0x10;	 // punctuation
constexpr u8 _S = 0x20;	 // white space
constexpr u8 _X = 0x40;	 // hex letter
constexpr u8 _SP = 0x80; // hard space

extern "C" const u8 _ctype[256];

constexpr u8 ctype_mask(int c) { return _ctype[static_cast<u8>(c)]; }

inline bool isalnum(int c) { return ctype_mask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return ctype_mask(c) & (_U | _L); }
inline bool iscntrl(int c) { return ctype_mask(c) & _C; }
inline bool isdigit(int c) { return ctype_mask(c) & _D; }
inline bool isgraph(int c) { return ctype_mask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return ctype_mask(c) & _L; }
inline bool isprint(int c) { return ctype_mask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return ctype_mask(c) & _P; }
inline bool isspace(int c) { return ctype_mask(c) & _S; }
inline bool isupper(int c) { return ctype_mask(c) & _U; }
inline bool isxdigit(int c) { return ctype_mask(c) & (_D | _X); }
inline bool isascii(int c) { return static_cast<unsigned>(c) <= 0x7F; }
inline bool isodigit(int c) { return c >= '0' && c <= '7'; }

// Latin-1 aware: 0xC0-0xDE fold to 0xE0-0xFE; 0xD7/0xF7 are punctuation
// and stay. 0xDF and 0xFF are lower-case letters without an upper case: the
// code 0x20 below each is not their capital.
inline unsigned char tolower(int c)
{
	unsigned char ch = static_cast<unsigned char>(c);
	return isupper(ch) ? static_cast<unsigned char>(ch + 0x20) : ch;
}

inline unsigned char toupper(int c)
{
	unsigned char ch = static_cast<unsigned char>(c);
	if (ch == 0xDF || ch == 0xFF)
		return ch;
	return islower(ch) ? static_cast<unsigned char>(ch - 0x20) : ch;
}

// Only for a character already known to be an ASCII letter or digit (the
// 'x' of a hex prefix, a hex digit): ORs in the lower-case bit.
constexpr char _tolower(char c) { return static_cast<char>(c | 0x20); }

}  // namespace quarn
