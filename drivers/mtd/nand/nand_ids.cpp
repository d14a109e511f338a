// The NAND core's identification tables: the flash-ID table (chips known
// by their full ID, then the classic ones known by the device byte alone),
// the manufacturers, and the OOB layouts a chip gets when its board names
// none.
#include "nand.h"

namespace quarn {

namespace {

// Static data that identification walks from top to bottom, built by constexpr helpers that each
// start from a zeroed record and fill in what their kind of row knows. Fields left at zero steer
// the caller: a nonzero id_length asks for a full-ID comparison, otherwise the device byte
// decides, and a zero page_size sends nand_identify to the parameter pages and then to the
// extended ID bytes. The first matching row ends the walk, so row order matters, and so do the
// closing rows of both lookup tables. The OOB layouts at the end are built the same way from ECC
// positions and free regions.
constexpr u32 KIB = 1024;

// A chip matched on its first id_length ID bytes, with its whole geometry.
constexpr nand_flash_id_entry full_id(const char *name, nand_flash_id_entry id_row, u32 page, u32 mib, u32 erase,
				      u16 length, u16 oob, u16 strength, u16 step, s32 timing)
{
	// id_row is a by-value copy that already holds the ID bytes from ids(). Its options stay zero,
	// so nand_identify takes a full-ID row as an 8-bit chip.
	id_row.name = name;
	id_row.page_size = page;
	// Counted in MiB because the byte size can outgrow 32 bits: 4096 here becomes 4 GiB once
	// nand_identify widens it to u64 and shifts it left by 20.
	id_row.chip_size_mib = mib;
	id_row.erase_size = erase;
	// Must be nonzero: a zero length would turn the row into a device-byte row, matched on id[1]
	// alone.
	id_row.id_length = length;
	// Given explicitly because a full-ID match skips every decoder that would otherwise work out
	// the OOB size.
	id_row.oob_size = oob;
	// Strength and step belong together: 40 and 1024 ask for 40 correctable bits in each 1024 data
	// bytes.
	id_row.ecc_strength = strength;
	id_row.ecc_step = step;
	id_row.timing_mode = timing;
	return id_row;
}

// The last two bytes default to zero for chips listed with six ID bytes; their rows pass a length
// of 6, so those zeros are never compared.
constexpr nand_flash_id_entry ids(u8 a, u8 b, u8 c, u8 d, u8 e, u8 f, u8 g = 0, u8 h = 0)
{
	nand_flash_id_entry row = {};
	row.id[0] = a;
	row.id[1] = b;
	row.id[2] = c;
	row.id[3] = d;
	row.id[4] = e;
	row.id[5] = f;
	row.id[6] = g;
	row.id[7] = h;
	return row;
}

// A classic small-page chip: 512-byte pages, erase size from the row.
constexpr nand_flash_id_entry SMALL_PAGE(const char *name, u8 device, u32 mib, u32 erase_kib, u32 options)
{
	nand_flash_id_entry row = {};
	row.name = name;
	// id[0] stays zero, as the maker byte is not compared for such a row; one row serves every
	// manufacturer using this device byte.
	row.id[1] = device;
	// A nonzero page size keeps nand_identify away from the ONFI and JEDEC probes and selects
	// nand_decode_legacy, which derives the OOB size as 512 / 32 = 16 bytes.
	row.page_size = 512;
	row.chip_size_mib = mib;
	// The row holds bytes while the argument is in KiB: 16 becomes 16384, or 32 pages of 512
	// bytes.
	row.erase_size = erase_kib * KIB;
	row.options = options;
	return row;
}

// A chip whose page, OOB and erase sizes come from its extended ID.
constexpr nand_flash_id_entry EXTENDED_ID(const char *name, u8 device, u32 mib, u32 options)
{
	nand_flash_id_entry row = {};
	row.name = name;
	row.id[1] = device;
	// page_size, erase_size and oob_size stay zero on purpose. If a parameter page is accepted,
	// its chip size is used instead of this one.
	row.chip_size_mib = mib;
	// Merged into the chip's options when no parameter page was accepted; nand_identify then
	// clears NAND_OPT_CACHE_PROGRAM again unless the maker byte is 0xEC.
	row.options = options;
	return row;
}

}  // namespace

// Full-ID rows must precede the device-byte rows, since both can fit one chip. ID 98 DC 90 26 76
// 15 01 08 matches the first row and gets 224 OOB bytes; the later 0xDC row would leave the size
// to ID byte 3, where 0x26 decodes to a 4096-byte page with just 128. The empty last row has a
// null name, which stops the walk.
const nand_flash_id_entry nand_flash_ids[] = {
	full_id("TC58NVG2S0F 4G 3.3V 8-bit", ids(0x98, 0xDC, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08), 4096, 512,
		256 * KIB, 8, 224, 4, 512, 0),
	full_id("TC58NVG3S0F 8G 3.3V 8-bit", ids(0x98, 0xD3, 0x90, 0x26, 0x76, 0x15, 0x02, 0x08), 4096, 1024,
		256 * KIB, 8, 232, 4, 512, 0),
	full_id("TC58NVG5D2 32G 3.3V 8-bit", ids(0x98, 0xD7, 0x94, 0x32, 0x76, 0x56, 0x09, 0x00), 8192, 4096,
		1024 * KIB, 8, 640, 40, 1024, 0),
	full_id("TC58NVG6D2 64G 3.3V 8-bit", ids(0x98, 0xDE, 0x94, 0x82, 0x76, 0x56, 0x04, 0x20), 8192, 8192,
		2048 * KIB, 8, 640, 40, 1024, 0),
	full_id("SDTNRGAMA 64G 3.3V 8-bit", ids(0x45, 0xDE, 0x94, 0x93, 0x76, 0x50), 16384, 8192, 4096 * KIB, 6, 1280,
		40, 1024, 0),
	full_id("H27UCG8T2ATR-BC 64G 3.3V 8-bit", ids(0xAD, 0xDE, 0x94, 0xDA, 0x74, 0xC4), 8192, 8192, 2048 * KIB, 6,
		640, 40, 1024, 4),

	SMALL_PAGE("NAND 4MiB 5V 8-bit", 0x6B, 4, 8, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 4MiB 3,3V 8-bit", 0xE3, 4, 8, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 4MiB 3,3V 8-bit", 0xE5, 4, 8, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 8MiB 3,3V 8-bit", 0xD6, 8, 8, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 8MiB 3,3V 8-bit", 0xE6, 8, 8, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 16MiB 1,8V 8-bit", 0x33, 16, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 16MiB 3,3V 8-bit", 0x73, 16, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 16MiB 1,8V 16-bit", 0x43, 16, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 16MiB 3,3V 16-bit", 0x53, 16, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 32MiB 1,8V 8-bit", 0x35, 32, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 32MiB 3,3V 8-bit", 0x75, 32, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 32MiB 1,8V 16-bit", 0x45, 32, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 32MiB 3,3V 16-bit", 0x55, 32, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 64MiB 1,8V 8-bit", 0x36, 64, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 64MiB 3,3V 8-bit", 0x76, 64, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 64MiB 1,8V 16-bit", 0x46, 64, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 64MiB 3,3V 16-bit", 0x56, 64, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 128MiB 1,8V 8-bit", 0x78, 128, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 128MiB 1,8V 8-bit", 0x39, 128, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 128MiB 3,3V 8-bit", 0x79, 128, 16, NAND_OPT_NEED_READ_READY),
	SMALL_PAGE("NAND 128MiB 1,8V 16-bit", 0x72, 128, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 128MiB 1,8V 16-bit", 0x49, 128, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 128MiB 3,3V 16-bit", 0x74, 128, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 128MiB 3,3V 16-bit", 0x59, 128, 16, NAND_OPT_NEED_READ_READY | NAND_OPT_BUS16),
	SMALL_PAGE("NAND 256MiB 3,3V 8-bit", 0x71, 256, 16, NAND_OPT_NEED_READ_READY),
	EXTENDED_ID("NAND 64MiB 1,8V 8-bit", 0xA2, 64, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 64MiB 1,8V 8-bit", 0xA0, 64, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 64MiB 3,3V 8-bit", 0xF2, 64, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 64MiB 3,3V 8-bit", 0xD0, 64, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 64MiB 3,3V 8-bit", 0xF0, 64, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 64MiB 1,8V 16-bit", 0xB2, 64, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 64MiB 1,8V 16-bit", 0xB0, 64, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 64MiB 3,3V 16-bit", 0xC2, 64, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 64MiB 3,3V 16-bit", 0xC0, 64, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 128MiB 1,8V 8-bit", 0xA1, 128, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 128MiB 3,3V 8-bit", 0xF1, 128, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 128MiB 3,3V 8-bit", 0xD1, 128, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 128MiB 1,8V 16-bit", 0xB1, 128, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 128MiB 3,3V 16-bit", 0xC1, 128, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 128MiB 1,8V 16-bit", 0xAD, 128, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 256MiB 1,8V 8-bit", 0xAA, 256, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 256MiB 3,3V 8-bit", 0xDA, 256, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 256MiB 1,8V 16-bit", 0xBA, 256, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 256MiB 3,3V 16-bit", 0xCA, 256, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 512MiB 1,8V 8-bit", 0xAC, 512, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 512MiB 3,3V 8-bit", 0xDC, 512, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 512MiB 1,8V 16-bit", 0xBC, 512, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 512MiB 3,3V 16-bit", 0xCC, 512, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 1GiB 1,8V 8-bit", 0xA3, 1024, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 1GiB 3,3V 8-bit", 0xD3, 1024, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 1GiB 1,8V 16-bit", 0xB3, 1024, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 1GiB 3,3V 16-bit", 0xC3, 1024, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 2GiB 1,8V 8-bit", 0xA5, 2048, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 2GiB 3,3V 8-bit", 0xD5, 2048, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 2GiB 1,8V 16-bit", 0xB5, 2048, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 2GiB 3,3V 16-bit", 0xC5, 2048, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 4GiB 1,8V 8-bit", 0xA7, 4096, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 4GiB 3,3V 8-bit", 0xD7, 4096, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 4GiB 1,8V 16-bit", 0xB7, 4096, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 4GiB 3,3V 16-bit", 0xC7, 4096, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 8GiB 1,8V 8-bit", 0xAE, 8192, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 8GiB 3,3V 8-bit", 0xDE, 8192, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 8GiB 1,8V 16-bit", 0xBE, 8192, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 8GiB 3,3V 16-bit", 0xCE, 8192, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 16GiB 1,8V 8-bit", 0x1A, 16384, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 16GiB 3,3V 8-bit", 0x3A, 16384, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 16GiB 1,8V 16-bit", 0x2A, 16384, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 16GiB 3,3V 16-bit", 0x4A, 16384, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 32GiB 1,8V 8-bit", 0x1C, 32768, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 32GiB 3,3V 8-bit", 0x3C, 32768, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 32GiB 1,8V 16-bit", 0x2C, 32768, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 32GiB 3,3V 16-bit", 0x4C, 32768, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 64GiB 1,8V 8-bit", 0x1E, 65536, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 64GiB 3,3V 8-bit", 0x3E, 65536, NAND_OPT_CACHE_PROGRAM),
	EXTENDED_ID("NAND 64GiB 1,8V 16-bit", 0x2E, 65536, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),
	EXTENDED_ID("NAND 64GiB 3,3V 16-bit", 0x4E, 65536, NAND_OPT_CACHE_PROGRAM | NAND_OPT_BUS16),

	{},
};

// The lookup stops at a matching ID or at ID zero, so the zero row must stay last: it is both the
// terminator and the name returned for an unlisted maker.
const nand_manufacturer_entry nand_manuf_ids[] = {
	{0x98, "Toshiba"},  {0xEC, "Samsung"}, {0x04, "Fujitsu"},      {0x8F, "National"}, {0x07, "Renesas"},
	{0x20, "ST Micro"}, {0xAD, "Hynix"},   {0x2C, "Micron"},       {0x01, "AMD/Spansion"}, {0xC2, "Macronix"},
	{0x92, "Eon"},      {0x45, "SanDisk"}, {0x89, "Intel"},        {0x9B, "ATO"},      {0x00, "Unknown"},
};

namespace {

// A layout of the ECC bytes given and up to two free regions.
template <unsigned int N>
constexpr nand_oob_layout layout(const u32 (&ecc)[N], nand_oob_free free0, nand_oob_free free1 = {})
{
	// Zeroing matters here: ecc_byte_count doubles as the write index in the loop below and must
	// start at 0.
	nand_oob_layout l = {};
	for (u32 pos : ecc)
		l.ecc_positions[l.ecc_byte_count++] = pos;
	l.free_regions[0] = free0;
	l.free_regions[1] = free1;
	// An omitted second region has length zero and adds nothing; {3, 2} and {6, 2} give 4
	// available bytes.
	l.available = free0.length + free1.length;
	return l;
}

// Variant for ECC bytes that sit in one unbroken run: first 40 and count 24 fill positions 40 to
// 63.
constexpr nand_oob_layout ecc_run(u32 first, u32 count, nand_oob_free free0)
{
	nand_oob_layout l = {};
	for (u32 i = 0; i < count; i++)
		l.ecc_positions[l.ecc_byte_count++] = first + i;
	l.free_regions[0] = free0;
	l.available = free0.length;
	return l;
}

}  // namespace

// Three code bytes cover one 256-byte step of the software Hamming ECC.
constexpr u32 oob8_ecc[] = {0, 1, 2};
// Two 256-byte steps need six code bytes. Position 5 is skipped because it is the marker_offset
// that identification sets for 8-bit chips with 512-byte pages.
constexpr u32 oob16_ecc[] = {0, 1, 2, 3, 6, 7};

// Free bytes are 3-4 and 6-7; byte 5 is left out of both regions, keeping the factory marker clear
// of ECC and free data.
nand_oob_layout nand_layout_oob8 = layout(oob8_ecc, {3, 2}, {6, 2});
nand_oob_layout nand_layout_oob16 = layout(oob16_ecc, {8, 8});
// 24 code bytes serve eight 256-byte steps, a 2048-byte page. The free region covers bytes 2 to
// 39, ending right before the ECC; bytes 0 and 1 stay out because large pages carry the marker at
// offset 0.
nand_oob_layout nand_layout_oob64 = ecc_run(40, 24, {2, 38});
// Same scheme for a 4096-byte page: 16 steps of 3 bytes fill 80 to 127, and bytes 2 to 79 are
// free.
nand_oob_layout nand_layout_oob128 = ecc_run(80, 48, {2, 78});

}  // namespace quarn
