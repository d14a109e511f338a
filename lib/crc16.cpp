// CRC-16, reflected polynomial 0xA001, one table lookup per byte.
#include "crc16.h"

namespace quarn {

namespace {

struct crc16_entries {
	u16 entry[256];
};

constexpr crc16_entries make_crc16_table()
{
	crc16_entries t = {};
	for (unsigned int i = 0; i < 256; i++) {
		u16 crc = static_cast<u16>(i);
		for (int bit = 0; bit < 8; bit++)
			crc = static_cast<u16>((crc >> 1) ^ ((crc & 1) ? 0xA001 : 0));
		t.entry[i] = crc;
	}
	return t;
}

constexpr crc16_entries crc16_entries_built = make_crc16_table();
static_assert(crc16_entries_built.entry[1] == 0xC0C1, "CRC-16 table entry 1");

}  // namespace

// Spelled out so that the table lives in read-only data under its own name.
#define E(i) crc16_entries_built.entry[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
constinit const u16 crc16_table[256] = {E64(0), E64(64), E64(128), E64(192)};
#undef E64
#undef E8
#undef E

u16 crc16(u16 crc, const u8 *buf, size_t len)
{
	while (len--)
		crc = crc16_byte(crc, *buf++);
	return crc;
}

}  // namespace quarn
