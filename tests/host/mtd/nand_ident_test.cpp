// Identification against scripted chips (their ID bytes and parameter
// pages as given), the command layer's address cycles, and the set-up's
// refusals of schemes it cannot build.
#include "nand_fixture.h"

#include <cstring>

#include "slab.h"

namespace {

using namespace quarn;

// A chip that answers READ ID, READ PARAMETER PAGE (with CHANGE READ
// COLUMN), READ STATUS and RESET, and records every byte of the bus.
struct scripted_chip {
	std::vector<u8> id, second_id;
	std::vector<u8> onfi;   // the parameter bytes after 0xEC, column 0
	std::vector<u8> jedec;  // ... column 0x40
	bool answers_onfi = false, answers_jedec = false;
	// (byte, control) of every cycle with data; commands and addresses.
	std::vector<std::pair<int, unsigned int>> cycles;
	unsigned int lines = 0;
	int command = -1, column = 0, id_reads = 0;
	std::vector<u8> column_bytes;
	const std::vector<u8> *out = nullptr;
	std::vector<u8> scratch;
	size_t pos = 0;

	void on_address(u8 byte)
	{
		column_bytes.push_back(byte);
		if (command == NAND_CMD_READID) {
			id_reads++;
			const char *sig = byte == 0x20 && answers_onfi ? "ONFI" : byte == 0x40 && answers_jedec ? "JEDEC" : nullptr;
			if (sig)
				scratch.assign(sig, sig + strlen(sig));
			else
				scratch = id_reads >= 2 && !second_id.empty() ? second_id : id;
			while (scratch.size() < 16)
				scratch.insert(scratch.end(), id.begin(), id.end());
			out = &scratch;
			pos = 0;
		} else if (command == NAND_CMD_PARAM) {
			out = byte == 0x40 ? &jedec : &onfi;
			pos = 0;
		}
	}
};

scripted_chip *script;

void script_cmd_ctrl(mtd_device *, int data, unsigned int ctrl)
{
	if (ctrl & NAND_CTRL_CHANGE)
		script->lines = ctrl;
	if (data == NAND_CMD_NONE)
		return;
	script->cycles.push_back({data & 0xFF, ctrl});  // the bus carries the low byte
	if (script->lines & NAND_CLE) {
		if (data == NAND_CMD_RNDOUTSTART) {
			script->pos = static_cast<size_t>(script->column_bytes[0] | script->column_bytes[1] << 8);
			return;
		}
		script->command = data;
		script->column_bytes.clear();
		if (data == NAND_CMD_STATUS) {
			static const std::vector<u8> ready(64, 0xC0);
			script->out = &ready;
			script->pos = 0;
		}
	} else if (script->lines & NAND_ALE) {
		script->on_address(static_cast<u8>(data));
	}
}

u8 script_read_byte(mtd_device *)
{
	if (!script->out || script->pos >= script->out->size())
		return 0;
	return (*script->out)[script->pos++];
}

void script_read_buf(mtd_device *mtd, u8 *buf, int len)
{
	for (int i = 0; i < len; i++)
		buf[i] = script_read_byte(mtd);
}

struct ident_rig {
	scripted_chip bus;
	nand_chip_info chip = {};
	mtd_device mtd = {};

	explicit ident_rig(std::vector<u8> id)
	{
		bus.id = std::move(id);
		script = &bus;
		chip.op_cmd_ctrl = script_cmd_ctrl;
		chip.op_read_byte = script_read_byte;
		chip.op_read_buf = script_read_buf;
		mtd.driver_private = &chip;
	}
	int ident(int max_chips = 1)
	{
		nandtest::clear_log();
		return nand_scan_ident(&mtd, max_chips, nullptr);
	}
};

u16 onfi_crc(const u8 *p, size_t len)
{
	u16 crc = 0x4F4E;
	while (len--) {
		crc ^= static_cast<u16>(*p++ << 8);
		for (int i = 0; i < 8; i++)
			crc = static_cast<u16>((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
	}
	return crc;
}

void put16(std::vector<u8> &p, size_t at, u16 v)
{
	p[at] = static_cast<u8>(v);
	p[at + 1] = static_cast<u8>(v >> 8);
}
void put32(std::vector<u8> &p, size_t at, u32 v)
{
	put16(p, at, static_cast<u16>(v));
	put16(p, at + 2, static_cast<u16>(v >> 16));
}

// The fields both page kinds share: 2048 + 64 bytes, 64 pages a block,
// 1024 blocks, one LUN, one bit a cell (a 1 Gbit chip).
void put_geometry(std::vector<u8> &p)
{
	put32(p, 80, 2048);
	put16(p, 84, 64);
	put32(p, 92, 64);
	put32(p, 96, 1024);
	p[100] = 1;
	p[102] = 1;
}

// A 1 Gbit ONFI chip.
std::vector<u8> onfi_page(u16 revision, u8 ecc_bits, u16 features = 0)
{
	std::vector<u8> p(256, 0);
	memcpy(p.data(), "ONFI", 4);
	put16(p, 4, revision);
	put16(p, 6, features);
	memcpy(p.data() + 32, "MICRON      ", 12);
	memcpy(p.data() + 44, "MT29F1G08ABADA\x01     ", 20);
	put_geometry(p);
	p[112] = ecc_bits;
	put16(p, 254, onfi_crc(p.data(), 254));
	return p;
}

TEST(NandIdent, ASecondIdReadThatDiffersFindsNoChip)
{
	ident_rig rig({0xEC, 0x76});
	rig.bus.second_id = {0xEC, 0x77};
	EXPECT_EQ(rig.ident(), -ENODEV);
	EXPECT_EQ(nandtest::log_text(), "nand: second ID read did not match ec,76 against ec,77\n"
					"nand: No NAND device found\n");
	ident_rig unknown({0xEC, 0x01});
	EXPECT_EQ(unknown.ident(), -ENODEV) << "no row, no ONFI, no JEDEC";
	EXPECT_EQ(nandtest::log_text(), "nand: No NAND device found\n");
	unknown.chip.chip_options = NAND_OPT_SILENT_NO_DEVICE;
	EXPECT_EQ(unknown.ident(), -ENODEV);
	EXPECT_EQ(nandtest::log_text(), "");
}

TEST(NandIdent, GeometryFromTheTableAndTheExtendedId)
{
	struct {
		const char *protects;
		std::vector<u8> id;
		u32 page, oob, erase;
		u64 size;
		const char *name;
		u8 cell_bits;
	} cases[] = {
		{"full-ID row beats the legacy 0xDC row", {0x98, 0xDC, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 4096, 224,
		 256 << 10, 512ull << 20, "TC58NVG2S0F 4G 3.3V 8-bit", 1},
		{"the board's chip: a small-page row", {0xEC, 0x76, 0x5A, 0x3F}, 512, 16, 16 << 10, 64ull << 20,
		 "NAND 64MiB 3,3V 8-bit", 1},
		{"EC F1 00 15", {0xEC, 0xF1, 0x00, 0x15}, 2048, 64, 128 << 10, 128ull << 20, "NAND 128MiB 3,3V 8-bit", 1},
		{"Samsung 6-byte MLC rule", {0xEC, 0xD7, 0xD5, 0x29, 0x54, 0x01, 0x00, 0x00}, 4096, 218, 512 << 10,
		 4096ull << 20, "NAND 4GiB 3,3V 8-bit", 2},
		{"period 5: no 6-byte rule", {0xEC, 0xD7, 0xD5, 0x29, 0x54}, 2048, 32, 256 << 10, 4096ull << 20,
		 "NAND 4GiB 3,3V 8-bit", 2},
		{"Hynix 6-byte MLC, block code 3", {0xAD, 0xD7, 0x94, 0x3A, 0x74, 0x42, 0x00, 0x00}, 8192, 448, 768 << 10,
		 4096ull << 20, "NAND 4GiB 3,3V 8-bit", 2},
	};
	for (const auto &c : cases) {
		ident_rig rig(c.id);
		ASSERT_EQ(rig.ident(), 0) << c.protects << "\n" << nandtest::log_text();
		EXPECT_EQ(rig.mtd.writesize, c.page) << c.protects;
		EXPECT_EQ(rig.mtd.oobsize, c.oob) << c.protects;
		EXPECT_EQ(rig.mtd.erasesize, c.erase) << c.protects;
		EXPECT_EQ(rig.mtd.size, c.size) << c.protects;
		EXPECT_STREQ(rig.mtd.name, c.name) << c.protects;
		EXPECT_EQ(rig.chip.cell_bits, c.cell_bits) << c.protects;
	}
}

TEST(NandIdent, TheCommandLayerCountsItsAddressCycles)
{
	// 64 MiB small pages: one column cycle, three page cycles.
	ident_rig small({0xEC, 0x76});
	ASSERT_EQ(small.ident(), 0);
	small.bus.cycles.clear();
	small.chip.op_command(&small.mtd, NAND_CMD_READ0, 0x10, 0x12345);
	using cycle = std::pair<int, unsigned int>;
	EXPECT_EQ(small.bus.cycles, (std::vector<cycle>{{0x00, 0x83}, {0x10, 0x85}, {0x45, 0x05}, {0x23, 0x05}, {0x01, 0x05}}));
	// A program at the spare area is pointed there first.
	small.bus.cycles.clear();
	small.chip.op_command(&small.mtd, NAND_CMD_SEQIN, 512 + 5, 7);
	EXPECT_EQ(small.bus.cycles,
		  (std::vector<cycle>{{0x50, 0x83}, {0x80, 0x03}, {0x05, 0x85}, {0x07, 0x05}, {0x00, 0x05}, {0x00, 0x05}}));

	// 128 MiB large pages: two and two, and READ is confirmed with 0x30.
	ident_rig large({0xEC, 0xF1, 0x00, 0x15});
	ASSERT_EQ(large.ident(), 0);
	large.bus.cycles.clear();
	large.chip.op_command(&large.mtd, NAND_CMD_READOOB, 2, 0x1234);
	EXPECT_EQ(large.bus.cycles,
		  (std::vector<cycle>{{0x00, 0x83}, {0x02, 0x85}, {0x08, 0x05}, {0x34, 0x05}, {0x12, 0x05}, {0x30, 0x83}}))
		<< "READ OOB is READ at page size + column";

	// A 16-bit bus halves columns, but not READ ID's.
	large.chip.chip_options |= NAND_OPT_BUS16;
	large.bus.cycles.clear();
	large.chip.op_command(&large.mtd, NAND_CMD_READ0, 2048, 0);
	EXPECT_EQ(large.bus.cycles.at(1), (cycle{0x00, 0x85}));
	EXPECT_EQ(large.bus.cycles.at(2), (cycle{0x04, 0x05})) << "2048 sent as 1024";
	large.bus.cycles.clear();
	large.chip.op_command(&large.mtd, NAND_CMD_READID, 0x20, -1);
	EXPECT_EQ(large.bus.cycles.at(1), (cycle{0x20, 0x85}));
}

// Unlocking the whole device names one block short of its end; locking
// sends the range with the invert bit, which leaves it locked.
TEST(NandIdent, LockAndUnlockRanges)
{
	ident_rig rig({0xEC, 0x76});
	ASSERT_EQ(rig.ident(), 0);
	using cycle = std::pair<int, unsigned int>;
	auto commands = [&] {
		std::vector<cycle> out;
		for (const cycle &c : rig.bus.cycles)
			if (c.second & NAND_CLE)
				out.push_back(c);
		return out;
	};
	rig.bus.cycles.clear();
	EXPECT_EQ(nand_unlock(&rig.mtd, 0, rig.mtd.size), 0);
	EXPECT_EQ(commands(), (std::vector<cycle>{{0xFF, 0x83}, {0x70, 0x83}, {0x70, 0x83}, {0x23, 0x83}, {0x24, 0x83},
						  {0x70, 0x83}}));
	// The end: page 131040, the last block's first.
	std::vector<int> end_page;
	for (size_t i = 0; i + 3 < rig.bus.cycles.size(); i++)
		if (rig.bus.cycles[i].first == 0x24)
			end_page = {rig.bus.cycles[i + 1].first, rig.bus.cycles[i + 2].first, rig.bus.cycles[i + 3].first};
	EXPECT_EQ(end_page, (std::vector<int>{0xE0, 0xFF, 0x01}));

	rig.bus.cycles.clear();
	EXPECT_EQ(nand_lock(&rig.mtd, 32 * 16384, 16384), 0);
	for (size_t i = 0; i + 1 < rig.bus.cycles.size(); i++)
		if (rig.bus.cycles[i].first == 0x24)
			EXPECT_EQ(rig.bus.cycles[i + 1].first, (33 * 32) & 0xFF | 1) << "the invert bit on the end page";
	EXPECT_EQ(nand_lock(&rig.mtd, 100, 16384), -EINVAL) << "not on a block";
}

TEST(NandIdent, BusWidth)
{
	ident_rig wide({0xEC, 0x56});  // "NAND 64MiB 3,3V 16-bit"
	EXPECT_EQ(wide.ident(), -EINVAL);
	EXPECT_EQ(nandtest::log_text(), "nand: device found, Manufacturer ID: 0xec, Chip ID: 0x56\n"
					"nand: Samsung NAND 64MiB 3,3V 16-bit\n"
					"nand: bus width 8 instead 16 bit\n"
					"nand: No NAND device found\n");
	ident_rig autow({0xEC, 0x56});
	autow.chip.chip_options = NAND_OPT_AUTO_BUS_WIDTH;
	EXPECT_EQ(autow.ident(), 0);
	EXPECT_TRUE(autow.chip.chip_options & NAND_OPT_BUS16);
	EXPECT_EQ(autow.chip.marker_offset, 0) << "16-bit buses mark at byte 0";
}

TEST(NandIdent, OnfiParameterPages)
{
	// The first copy's CRC is bad, the second is taken.
	ident_rig rig({0x2C, 0xF1, 0x80, 0x95, 0x02});
	rig.bus.answers_onfi = true;
	std::vector<u8> good = onfi_page(1 << 3, 0xFF), bad = good;
	bad[90] ^= 1;
	rig.bus.onfi = bad;
	rig.bus.onfi.insert(rig.bus.onfi.end(), good.begin(), good.end());
	ASSERT_EQ(rig.ident(), 0) << nandtest::log_text();
	EXPECT_EQ(rig.chip.onfi_revision, 21);
	EXPECT_STREQ(rig.mtd.name, "MT29F1G08ABADA?") << "cleaned: control bytes '?', blanks cut";
	EXPECT_EQ(rig.mtd.writesize, 2048u);
	EXPECT_EQ(rig.mtd.oobsize, 64u);
	EXPECT_EQ(rig.mtd.erasesize, 128u << 10);
	EXPECT_EQ(rig.mtd.size, 128ull << 20);
	EXPECT_EQ(rig.chip.required_ecc_strength, 0) << "ECC bits 0xFF, no extended page";
	EXPECT_TRUE(rig.chip.table_options & BBT_OPT_SCAN_SECOND_PAGE) << "Micron, 2048-byte pages";
	EXPECT_EQ(nandtest::log_text(), "nand: Could not retrieve ONFI ECC requirements\n"
					"nand: device found, Manufacturer ID: 0x2c, Chip ID: 0xf1\n"
					"nand: Micron MT29F1G08ABADA?\n"
					"nand: 128 MiB, SLC, erase size: 128 KiB, page size: 2048, OOB size: 64\n");

	// ECC bits given; no copy valid; an unknown revision.
	ident_rig four({0x2C, 0xF1});
	four.bus.answers_onfi = true;
	four.bus.onfi = onfi_page(1 << 2, 4);
	ASSERT_EQ(four.ident(), 0);
	EXPECT_EQ(four.chip.required_ecc_strength, 4);
	EXPECT_EQ(four.chip.required_ecc_step, 512);
	ident_rig none({0x2C, 0xF1, 0x00, 0x15});
	none.bus.answers_onfi = true;
	none.bus.onfi = bad;
	ASSERT_EQ(none.ident(), 0) << "identified from the extended ID instead";
	EXPECT_NE(nandtest::log_text().find("nand: Could not find valid ONFI parameter page; aborting\n"),
		  std::string::npos);
	EXPECT_EQ(none.chip.onfi_revision, 0);
	ident_rig old({0x2C, 0xF1, 0x00, 0x15});
	old.bus.answers_onfi = true;
	old.bus.onfi = onfi_page(1 << 0, 4);
	ASSERT_EQ(old.ident(), 0);
	EXPECT_NE(nandtest::log_text().find("nand: unsupported ONFI version: 1\n"), std::string::npos);
}

// The ECC codeword size of the ONFI extended page and of the JEDEC page:
// 2^9 and 2^10 bytes are steps, 2^8 (JEDEC's minimum is 2^9) and 2^40 are
// not, and leave the requirement unknown.
TEST(NandIdent, OnfiExtendedPageAndJedec)
{
	std::vector<u8> main = onfi_page(1 << 3, 0xFF, 1 << 7);
	put16(main, 12, 4);  // 64 bytes of extended page
	main[14] = 1;	     // one copy of the main page
	put16(main, 254, onfi_crc(main.data(), 254));
	struct {
		bool onfi;
		u8 codeword;
		u16 strength, step;
		const char *warning;
	} cases[] = {
		{true, 9, 8, 512, nullptr},
		{true, 40, 0, 0, "nand: Failed to detect ONFI extended param page\n"},
		{false, 10, 8, 1024, nullptr},
		{false, 8, 0, 0, "nand: Invalid codeword size\n"},
		{false, 40, 0, 0, "nand: Invalid codeword size\n"},
	};
	for (const auto &c : cases) {
		ident_rig rig({c.onfi ? u8{0x2C} : u8{0xAD}, 0xF1});
		if (c.onfi) {
			std::vector<u8> ext(64, 0);
			memcpy(ext.data() + 2, "EPPS", 4);
			ext[16] = 1, ext[17] = 1;  // a 16-byte section of another kind first (32-47)
			ext[18] = 2, ext[19] = 1;  // then the ECC section (48-63)
			ext[48] = 8, ext[49] = c.codeword;
			put16(ext, 0, onfi_crc(ext.data() + 2, 62));
			rig.bus.answers_onfi = true;
			rig.bus.onfi = main;
			rig.bus.onfi.insert(rig.bus.onfi.end(), ext.begin(), ext.end());
		} else {
			std::vector<u8> p(512, 0);
			memcpy(p.data(), "JESD", 4);
			put16(p, 4, 1 << 2);
			memcpy(p.data() + 44, "H27U1G8F2BTR        ", 20);
			put_geometry(p);
			p[211] = 8, p[212] = c.codeword;
			put16(p, 510, onfi_crc(p.data(), 510));
			rig.bus.answers_jedec = true;
			rig.bus.jedec = p;
		}
		ASSERT_EQ(rig.ident(), 0) << nandtest::log_text();
		EXPECT_EQ(rig.chip.required_ecc_strength, c.strength) << int{c.codeword};
		EXPECT_EQ(rig.chip.required_ecc_step, c.step) << int{c.codeword};
		if (c.warning)
			EXPECT_NE(nandtest::log_text().find(c.warning), std::string::npos) << int{c.codeword};
		if (!c.onfi) {
			EXPECT_EQ(rig.chip.jedec_revision, 10);
			EXPECT_STREQ(rig.mtd.name, "H27U1G8F2BTR");
		}
	}
}

// A record filled as identification leaves it, for the set-up's checks.
struct tail_rig {
	nand_chip_info chip = {};
	mtd_device mtd = {};
	tail_rig(u32 page, u32 oob, int mode)
	{
		mtd.driver_private = &chip;
		mtd.name = "tail";
		mtd.writesize = page;
		mtd.oobsize = oob;
		mtd.erasesize = page * 32;
		mtd.size = 32ull << 20;
		chip.cell_bits = 1;
		chip.log2_page_size = __builtin_ctz(page);
		chip.chip_options = NAND_OPT_SKIP_TABLE_SCAN;
		chip.ecc.mode = mode;
	}
	~tail_rig() { kfree(chip.work_buffers); }
	int tail()
	{
		nandtest::clear_log();
		return nand_scan_tail(&mtd);
	}
};

int dummy_calculate(mtd_device *, const u8 *, u8 *) { return 0; }
int dummy_correct(mtd_device *, u8 *, u8 *, u8 *) { return 0; }
void dummy_hw_mode(mtd_device *, int) {}

TEST(NandScanTail, SchemesItCannotBuild)
{
	struct {
		const char *protects;
		u32 page, oob;
		int mode;
		bool engine;
		int ecc_size;
		const char *log;
		bool ok;
	} cases[] = {
		{"no layout for 32 OOB bytes", 512, 32, NAND_ECC_SOFTWARE, false, 0,
		 "nand: No oob scheme defined for oobsize 32\n", false},
		{"hardware ECC without its hooks", 512, 16, NAND_ECC_HARDWARE, false, 512,
		 "nand: No ECC functions supplied; hardware ECC not possible\n", false},
		{"hardware ECC without a strength", 512, 16, NAND_ECC_HARDWARE, true, 512,
		 "nand: Driver must set ecc.strength when using hardware ECC\n", false},
		{"a step larger than the page falls back", 256, 8, NAND_ECC_HARDWARE, true, 512,
		 "nand: 512 byte HW ECC not possible on 256 byte page size, fallback to SW ECC\n", true},
		{"BCH is not built", 512, 16, NAND_ECC_SOFTWARE_BCH, false, 0, "nand: CONFIG_MTD_NAND_ECC_BCH not enabled\n",
		 false},
		{"no ECC works, with a warning", 512, 16, NAND_ECC_NONE, false, 0,
		 "nand: NAND_ECC_NONE selected by board driver. This is not recommended!\n", true},
		{"an unknown mode", 512, 16, 9, false, 0, "nand: Invalid NAND_ECC_MODE 9\n", false},
	};
	for (const auto &c : cases) {
		tail_rig rig(c.page, c.oob, c.mode);
		rig.chip.ecc.size = c.ecc_size;
		if (c.engine) {
			rig.chip.ecc.op_calculate = dummy_calculate;
			rig.chip.ecc.op_correct = dummy_correct;
			rig.chip.ecc.op_hw_mode = dummy_hw_mode;
		}
		int ret = rig.tail();
		EXPECT_EQ(ret == 0, c.ok) << c.protects << ": " << ret;
		EXPECT_EQ(nandtest::log_text(), c.log) << c.protects;
	}

	tail_rig weak(2048, 64, NAND_ECC_SOFTWARE);
	weak.chip.required_ecc_strength = 4;
	weak.chip.required_ecc_step = 512;
	EXPECT_EQ(weak.tail(), 0);
	EXPECT_EQ(nandtest::log_text(),
		  "nand: WARNING: tail: the ECC used on your system is too weak compared to the one required by the NAND chip\n");
}

}  // namespace
