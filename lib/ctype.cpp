// The one class table behind every character test: ISO 8859-1, with
// 0x80-0x9F left without any class (not even control).
#include "ctype.h"

namespace quarn {

namespace {

constexpr u8 C = _C, CS = _C | _S, S_SP = _S | _SP, P = _P, D = _D;
constexpr u8 UX = _U | _X, U = _U, LX = _L | _X, L = _L;

// Built from ranges so each row of the character set reads as one rule.
struct ctype_table {
	u8 cls[256];

	constexpr ctype_table() : cls{}
	{
		fill(0x00, 0x08, C);
		fill(0x09, 0x0D, CS);
		fill(0x0E, 0x1F, C);
		fill(0x20, 0x20, S_SP);
		fill(0x21, 0x2F, P);
		fill(0x30, 0x39, D);
		fill(0x3A, 0x40, P);
		fill(0x41, 0x46, UX);
		fill(0x47, 0x5A, U);
		fill(0x5B, 0x60, P);
		fill(0x61, 0x66, LX);
		fill(0x67, 0x7A, L);
		fill(0x7B, 0x7E, P);
		fill(0x7F, 0x7F, C);
		fill(0xA0, 0xA0, S_SP);
		fill(0xA1, 0xBF, P);
		fill(0xC0, 0xD6, U);
		fill(0xD7, 0xD7, P);
		fill(0xD8, 0xDE, U);
		fill(0xDF, 0xDF, L);
		fill(0xE0, 0xF6, L);
		fill(0xF7, 0xF7, P);
		fill(0xF8, 0xFF, L);
	}

	constexpr void fill(int first, int last, u8 value)
	{
		for (int c = first; c <= last; c++)
			cls[c] = value;
	}
};

constexpr ctype_table table;


}  // namespace

#define Q_ROW(b)                                                                                   \
	table.cls[b + 0], table.cls[b + 1], table.cls[b + 2], table.cls[b + 3], table.cls[b + 4],  \
		table.cls[b + 5], table.cls[b + 6], table.cls[b + 7], table.cls[b + 8],            \
		table.cls[b + 9], table.cls[b + 10], table.cls[b + 11], table.cls[b + 12],         \
		table.cls[b + 13], table.cls[b + 14], table.cls[b + 15]

extern "C" const u8 _ctype[256] = {
	Q_ROW(0x00), Q_ROW(0x10), Q_ROW(0x20), Q_ROW(0x30), Q_ROW(0x40), Q_ROW(0x50),
	Q_ROW(0x60), Q_ROW(0x70), Q_ROW(0x80), Q_ROW(0x90), Q_ROW(0xA0), Q_ROW(0xB0),
	Q_ROW(0xC0), Q_ROW(0xD0), Q_ROW(0xE0), Q_ROW(0xF0),
};

#undef Q_ROW

}  // namespace quarn
