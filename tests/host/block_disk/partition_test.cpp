// The partition scan with its MBR and GPT parsers, on sector images: what
// each finds, the log line it builds, and the copies, checksums and
// signatures that make a table valid.
#include "../fs/host_first.h"

#include "crc32.h"
#include "errno.h"
#include "err.h"
#include "fake_disk_env.h"
#include "fakes.h"
#include "partitions/check.h"

using namespace quarn;
using fake_disk::image_disk;

namespace {

// Stores the low byte first whatever the host's byte order, and bytewise, so p needs no alignment:
// 0x1234 becomes 34 12. put32 and put64 build on it.
void put16(u8 *p, u16 v)
{
	p[0] = static_cast<u8>(v);
	p[1] = static_cast<u8>(v >> 8);
}
void put32(u8 *p, u32 v)
{
	put16(p, static_cast<u16>(v));
	put16(p + 2, static_cast<u16>(v >> 16));
}
void put64(u8 *p, u64 v)
{
	put32(p, static_cast<u32>(v));
	put32(p + 4, static_cast<u32>(v >> 32));
}

// One 16-byte entry of a boot record.
void mbr_entry(u8 *record, int slot, u8 type, u32 start, u32 count, u8 boot = 0)
{
	// Slots count from 1: slot 1 starts at byte 446 and slot 4 at 494, ending right before the
	// signature at 510. Bytes not set here keep their old values.
	u8 *e = record + 446 + (slot - 1) * 16;
	e[0] = boot;
	e[4] = type;
	put32(e + 8, start);
	put32(e + 12, count);
}
void boot_signature(u8 *record)
{
	record[510] = 0x55;
	record[511] = 0xAA;
}

// Owns the state of one scan and frees it on leaving scope. An error pointer must be replaced by
// null before that, as AnUnreadableSectorZeroIsReported does.
struct scan_result {
	partition_scan_state *state = nullptr;
	std::string log;
	~scan_result() { partition_scan_free(state); }
	const partition_scan_entry &part(int n) const { return state->parts[n]; }
};

// The log is cleared first, so r->log holds the lines of this scan alone. An earlier state in r
// would be overwritten unfreed, hence a new scan_result for each scan.
void scan(image_disk *d, scan_result *r)
{
	fakes::clear_kernel_log();
	r->state = partition_scan(&d->bdev);
	r->log = fakes::kernel_log();
}

constexpr sector_t DISK_SECTORS = 2048;

// ---- MBR ---------------------------------------------------------------------------

struct MbrScan : ::testing::Test {
	image_disk *d = fake_disk::make_image_disk("ramtest", DISK_SECTORS);
	void TearDown() override { fake_disk::destroy_image_disk(d); }
	u8 *mbr() { return fake_disk::sector(d, 0); }
};

TEST_F(MbrScan, PrimaryExtendedAndLogicalPartitions)
{
	// The disk signature at byte 440 becomes the first part of a partition's uuid, followed by the
	// partition number: 0x0000A1B2 and 1 give 0000a1b2-01.
	put32(mbr() + 440, 0x0000A1B2);
	mbr_entry(mbr(), 1, 0x83, 63, 500, 0x80);
	mbr_entry(mbr(), 2, 0x05, 600, 1000);
	boot_signature(mbr());
	u8 *ebr = fake_disk::sector(d, 600);
	// 600 + 10 gives the start at 610 checked below; logical partitions are numbered from 5, even
	// with slots 3 and 4 empty.
	mbr_entry(ebr, 1, 0x83, 10, 200);
	boot_signature(ebr);

	scan_result r;
	scan(d, &r);
	ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
	// The literal is split after \x01 because a hex escape takes in all hex digits that follow;
	// unsplit, the level digit 6 would become part of the character.
	EXPECT_EQ(r.log, "\x01" "6 ramtest: ramtest1 ramtest2 < ramtest5 >\n");
	EXPECT_EQ(r.part(1).from, 63u);
	EXPECT_EQ(r.part(1).size, 500u);
	EXPECT_EQ(r.part(2).from, 600u);
	EXPECT_EQ(r.part(2).size, 2u) << "the extended entry is a stub of two sectors";
	EXPECT_FALSE(r.part(2).has_info);
	EXPECT_EQ(r.part(5).from, 610u) << "logical starts count from their own record";
	EXPECT_EQ(r.part(5).size, 200u);
	EXPECT_STREQ(r.part(1).info.uuid, "0000a1b2-01");
	EXPECT_STREQ(r.part(5).info.uuid, "0000a1b2-05");
	for (int n : {3, 4, 6})
		EXPECT_EQ(r.part(n).size, 0u) << n;
}

TEST_F(MbrScan, ADiskNamedWithADigitNamesPartitionsByNumber)
{
	image_disk *digit = fake_disk::make_image_disk("mtdblock0", DISK_SECTORS);
	u8 *rec = fake_disk::sector(digit, 0);
	mbr_entry(rec, 1, 0x83, 8, 100);
	boot_signature(rec);
	scan_result r;
	scan(digit, &r);
	ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
	EXPECT_EQ(r.log, "\x01" "6 mtdblock0: p1\n");
	fake_disk::destroy_image_disk(digit);
}

TEST_F(MbrScan, RecordsThatAreNotPartitionTables)
{
	struct {
		const char *what;
		void (*fill)(u8 *);
		bool found;
		const char *log;
	} cases[] = {
		{"no signature", [](u8 *) {}, false, ""},
		{"an empty table", [](u8 *m) { boot_signature(m); }, true, "\x01" "6 ramtest:\n"},
		{"a bad boot indicator in slot 2",
		 [](u8 *m) {
			 mbr_entry(m, 1, 0x83, 8, 100);
			 mbr_entry(m, 2, 0x83, 200, 100, 0x01);
			 boot_signature(m);
		 },
		 false, ""},
		{"a FAT boot sector",
		 [](u8 *m) {
			 // The indicator 0x12 is as bad as the one in the case above, but the reserved sector
			 // count, FAT count and media byte set below mark a FAT volume, so the scan ends with
			 // an empty table instead of no table.
			 mbr_entry(m, 1, 0x83, 8, 100, 0x12);
			 put16(m + 14, 1);
			 m[16] = 2;
			 m[21] = 0xF8;
			 boot_signature(m);
		 },
		 true, "\x01" "6 ramtest:\n"},
		{"a GPT protective entry in slot 4",
		 [](u8 *m) {
			 mbr_entry(m, 1, 0x83, 8, 100);
			 // The protective type in the last slot is enough to stop the record counting as an
			 // MBR table, so slot 1 is not used; the image has no GPT either, and nothing is
			 // found.
			 mbr_entry(m, 4, 0xEE, 1, 2047);
			 boot_signature(m);
		 },
		 false, ""},
	};
	for (auto &c : cases) {
		memset(mbr(), 0, 512);
		c.fill(mbr());
		scan_result r;
		scan(d, &r);
		EXPECT_EQ(r.state != nullptr, c.found) << c.what;
		EXPECT_EQ(r.log, c.log) << c.what;
		if (r.state)
			for (int n = 1; n < 16; n++)
				EXPECT_EQ(r.part(n).size, 0u) << c.what << " partition " << n;
	}
}

TEST_F(MbrScan, AnExtendedChainThatLoopsEndsAtTheLimit)
{
	mbr_entry(mbr(), 2, 0x0F, 100, 1000);
	boot_signature(mbr());
	// One data partition and a link back to the record itself.
	u8 *ebr = fake_disk::sector(d, 100);
	mbr_entry(ebr, 1, 0x83, 1, 10);
	// A link's start counts from the extended partition at 100, so 0 leads back to this same
	// record. Each visit adds the partition at 100 + 1 = 101, and eleven visits fill slots 5 to
	// 15.
	mbr_entry(ebr, 2, 0x05, 0, 1000);
	boot_signature(ebr);
	scan_result r;
	scan(d, &r);
	ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
	for (int n = 5; n < 16; n++)
		EXPECT_EQ(r.part(n).from, 101u) << n;
	EXPECT_EQ(r.state->next, 16) << "numbering stopped at the limit";
	EXPECT_EQ(r.log, "\x01" "6 ramtest: ramtest2 < ramtest5 ramtest6 ramtest7 ramtest8 ramtest9 ramtest10 ramtest11 "
			 "ramtest12 ramtest13 ramtest14 ramtest15 >\n");

	// Without data partitions the walk gives up after 100 records.
	mbr_entry(ebr, 1, 0, 0, 0);
	scan_result empty;
	scan(d, &empty);
	ASSERT_FALSE(IS_ERR_OR_NULL(empty.state));
	EXPECT_EQ(empty.log, "\x01" "6 ramtest: ramtest2 < >\n");
}

TEST_F(MbrScan, LargeLogicalBlocksScaleEveryEntry)
{
	image_disk *big = fake_disk::make_image_disk("ramtest", DISK_SECTORS, 4096);
	u8 *rec = fake_disk::sector(big, 0);
	mbr_entry(rec, 1, 0x83, 2, 16);
	mbr_entry(rec, 2, 0x05, 40, 100);
	boot_signature(rec);
	scan_result r;
	scan(big, &r);
	ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
	// One 4096-byte block is 8 sectors: start 2 becomes 16 and count 16 becomes 128.
	EXPECT_EQ(r.part(1).from, 16u);
	EXPECT_EQ(r.part(1).size, 128u);
	EXPECT_EQ(r.part(2).size, 8u) << "the stub is one logical block";
	fake_disk::destroy_image_disk(big);
}

TEST_F(MbrScan, AnUnreadableSectorZeroIsReported)
{
	d->failing.push_back(0);
	scan_result r;
	scan(d, &r);
	EXPECT_TRUE(IS_ERR(r.state));
	// EXPECT_TRUE does not end the test, so the state is checked again. The error pointer is then
	// cleared, or the destructor would hand it to partition_scan_free.
	if (IS_ERR(r.state)) {
		EXPECT_NE(PTR_ERR(r.state), -ENOSPC);
		r.state = nullptr;
	}
	EXPECT_EQ(r.log, "\x01" "6 ramtest: unable to read partition table\n");
}

// ---- GPT ---------------------------------------------------------------------------

constexpr u32 GPT_ENTRIES = 128;
constexpr sector_t ENTRY_SECTORS = GPT_ENTRIES * 128 / 512;
constexpr u8 RAID_GUID[16] = {0x0F, 0x88, 0x9D, 0xA1, 0xFC, 0x05, 0x3B, 0x4D,
			      0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E};
constexpr u8 DATA_GUID[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
			      0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

// The seed of all ones and the final inversion are added here, because crc32_le leaves both to its
// caller.
u32 efi_crc(const u8 *p, size_t len) { return crc32_le(~0U, p, len) ^ ~0U; }

struct GptScan : ::testing::Test {
	image_disk *d = fake_disk::make_image_disk("ramtest", DISK_SECTORS);
	void TearDown() override
	{
		// gpt_force is a global, so a test that sets it would change the ones after it; TearDown
		// runs even after a failed ASSERT.
		gpt_force = false;
		fake_disk::destroy_image_disk(d);
	}
	void protective_mbr()
	{
		u8 *m = fake_disk::sector(d, 0);
		mbr_entry(m, 1, 0xEE, 1, DISK_SECTORS - 1);
		boot_signature(m);
	}
	// Writes entry i, counted from 0, which the scan reports as partition i + 1. last is
	// inclusive, and the name must fit 36 characters; no terminator is written. Entries must be in
	// place before header() takes their checksum.
	void entry(sector_t array, int i, const u8 *type, const u8 *guid, u64 first, u64 last, const char *name)
	{
		u8 *e = fake_disk::sector(d, array) + i * 128;
		memcpy(e, type, 16);
		memcpy(e + 16, guid, 16);
		put64(e + 32, first);
		put64(e + 40, last);
		for (int c = 0; name[c]; c++)
			put16(e + 56 + 2 * c, static_cast<u8>(name[c]));
	}
	// A header at lba naming its alternate and its entry array.
	void header(u64 lba, u64 alternate, u64 array)
	{
		u8 *h = fake_disk::sector(d, static_cast<sector_t>(lba));
		memset(h, 0, 512);
		put64(h, 0x5452415020494645ULL);
		put32(h + 8, 0x10000);
		put32(h + 12, 92);
		put64(h + 24, lba);
		put64(h + 32, alternate);
		put64(h + 40, 34);
		put64(h + 48, DISK_SECTORS - 34);
		memset(h + 56, 0x42, 16);
		put64(h + 72, array);
		put32(h + 80, GPT_ENTRIES);
		put32(h + 84, 128);
		put32(h + 88, efi_crc(fake_disk::sector(d, static_cast<sector_t>(array)), GPT_ENTRIES * 128));
		// Comes last, since the header's checksum covers the fields above, the array checksum
		// among them.
		reseal(lba);
	}
	void reseal(u64 lba)
	{
		u8 *h = fake_disk::sector(d, static_cast<sector_t>(lba));
		// The checksum field must read as zero while the header is summed, because it lies within
		// the 92 bytes.
		put32(h + 16, 0);
		put32(h + 16, efi_crc(h, 92));
	}
	// Both copies, with one RAID member and one named data partition.
	void valid_gpt()
	{
		protective_mbr();
		for (sector_t array : {sector_t(2), DISK_SECTORS - 1 - ENTRY_SECTORS}) {
			// 34 to 1033 inclusive is 1000 sectors, and 1034 to 2000 is 967. Entry 1 stays zero,
			// which tests that numbers follow the entry's position and are not packed.
			entry(array, 0, RAID_GUID, RAID_GUID, 34, 1033, "raid");
			entry(array, 2, DATA_GUID, DATA_GUID, 1034, 2000, "data");
		}
		header(1, DISK_SECTORS - 1, 2);
		header(DISK_SECTORS - 1, 1, DISK_SECTORS - 1 - ENTRY_SECTORS);
	}
	void expect_gpt_partitions(const scan_result &r)
	{
		ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
		EXPECT_EQ(r.part(1).from, 34u);
		EXPECT_EQ(r.part(1).size, 1000u);
		EXPECT_EQ(r.part(1).flags, ADDPART_FLAG_RAID);
		EXPECT_STREQ(r.part(1).info.uuid, "a19d880f-05fc-4d3b-a006-743f0f84911e");
		EXPECT_STREQ(reinterpret_cast<const char *>(r.part(1).info.volname), "raid");
		EXPECT_EQ(r.part(2).size, 0u) << "an unused entry";
		EXPECT_EQ(r.part(3).from, 1034u);
		EXPECT_EQ(r.part(3).size, 967u);
		EXPECT_EQ(r.part(3).flags, 0);
		EXPECT_STREQ(r.part(3).info.uuid, "0fc63daf-8483-4772-8e79-3d69d8477de4");
	}
};

TEST_F(GptScan, BothCopiesValid)
{
	valid_gpt();
	scan_result r;
	scan(d, &r);
	expect_gpt_partitions(r);
	EXPECT_EQ(r.log, "\x01" "6 ramtest: ramtest1 ramtest3\n");
}

TEST_F(GptScan, ACorruptAlternateLeavesThePrimary)
{
	valid_gpt();
	fake_disk::sector(d, DISK_SECTORS - 1)[40] ^= 1;  // its CRC no longer matches
	scan_result r;
	scan(d, &r);
	expect_gpt_partitions(r);
	EXPECT_EQ(r.log, "\x01" "4Alternate GPT is invalid, using primary GPT.\n"
			 "\x01" "6 ramtest: ramtest1 ramtest3\n");
}

TEST_F(GptScan, ABadEntryArrayChecksumRejectsThatCopy)
{
	valid_gpt();
	// Byte 100 lies in the name of entry 0, so only the array checksum can notice the change.
	fake_disk::sector(d, 2)[100] ^= 1;  // the primary's entries change, its header does not
	scan_result r;
	scan(d, &r);
	EXPECT_EQ(r.state, nullptr) << "the primary is invalid; the protective MBR is no table";
	EXPECT_EQ(r.log, "");

	gpt_force = true;
	scan_result forced;
	scan(d, &forced);
	expect_gpt_partitions(forced);
	EXPECT_EQ(forced.log, "\x01" "4Primary GPT is invalid, using alternate GPT.\n"
			      "\x01" "6 ramtest: ramtest1 ramtest3\n");
}

TEST_F(GptScan, WithoutTheBootSignatureOnlyTheOptionReadsIt)
{
	valid_gpt();
	fake_disk::sector(d, 0)[510] = 0;
	scan_result r;
	scan(d, &r);
	EXPECT_EQ(r.state, nullptr);
	gpt_force = true;
	scan_result forced;
	scan(d, &forced);
	expect_gpt_partitions(forced);
}

TEST_F(GptScan, DifferencesBetweenTheCopiesAreReported)
{
	valid_gpt();
	u8 *alt = fake_disk::sector(d, DISK_SECTORS - 1);
	// 2008 against the primary's 2014. Resealing keeps the alternate valid, so the copies differ
	// without either being refused.
	put64(alt + 48, DISK_SECTORS - 40);
	reseal(DISK_SECTORS - 1);
	scan_result r;
	scan(d, &r);
	expect_gpt_partitions(r);
	EXPECT_EQ(r.log, "\x01" "4GPT:last_usable_lbas don't match.\n"
			 "\x01" "4GPT:2014 != 2008\n"
			 "\x01" "4GPT: Use GNU Parted to correct GPT errors.\n"
			 "\x01" "6 ramtest: ramtest1 ramtest3\n");
}

TEST_F(GptScan, HeadersAndEntriesOutOfBounds)
{
	valid_gpt();
	// An entry ending one block past the disk is skipped.
	for (sector_t array : {sector_t(2), DISK_SECTORS - 1 - ENTRY_SECTORS})
		entry(array, 3, DATA_GUID, DATA_GUID, 2001, DISK_SECTORS, "x");
	// The arrays changed, so both headers need new array checksums; otherwise the scan would fail
	// before it reached the entry's bounds.
	header(1, DISK_SECTORS - 1, 2);
	header(DISK_SECTORS - 1, 1, DISK_SECTORS - 1 - ENTRY_SECTORS);
	scan_result r;
	scan(d, &r);
	ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
	EXPECT_EQ(r.part(4).size, 0u);

	// Header sizes of 91 and 513 make a header invalid.
	for (u32 size : {91u, 513u}) {
		// Just under the 92 bytes of the defined header and just over the 512-byte block.
		// gpt_force is off, so the valid alternate does not step in.
		put32(fake_disk::sector(d, 1) + 12, size);
		reseal(1);
		scan_result bad;
		scan(d, &bad);
		EXPECT_EQ(bad.state, nullptr) << size;
	}
}

TEST_F(GptScan, AnEntryCountThatWrapsIsRefused)
{
	valid_gpt();
	// 2^25 + 1 entries of 128 bytes wrap a 32-bit byte count to 128.
	put32(fake_disk::sector(d, 1) + 80, (1u << 25) + 1);
	// A matching sum over just 128 bytes, the wrapped length, so that a parser that let the count
	// wrap would accept the table and fail the test.
	put32(fake_disk::sector(d, 1) + 88, efi_crc(fake_disk::sector(d, 2), 128));
	reseal(1);
	scan_result r;
	scan(d, &r);
	EXPECT_EQ(r.state, nullptr);
}

TEST_F(GptScan, NamesKeepTheirLowBytesWithControlsShownAsBang)
{
	valid_gpt();
	for (sector_t array : {sector_t(2), DISK_SECTORS - 1 - ENTRY_SECTORS}) {
		u8 *e = fake_disk::sector(d, array) + 2 * 128;
		memset(e + 56, 0, 72);
		put16(e + 56, 0x0041);
		put16(e + 58, 0x00E9);
		put16(e + 60, 0x0001);
	}
	header(1, DISK_SECTORS - 1, 2);
	header(DISK_SECTORS - 1, 1, DISK_SECTORS - 1 - ENTRY_SECTORS);
	scan_result r;
	scan(d, &r);
	ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
	EXPECT_STREQ(reinterpret_cast<const char *>(r.part(3).info.volname), "A\xE9!");
}

TEST_F(GptScan, AHybridBootRecordIsAcceptedAndAMisplacedOneIsNot)
{
	valid_gpt();
	u8 *m = fake_disk::sector(d, 0);
	memset(m + 446, 0, 64);
	// Covers sectors 1 to 33, the primary header and its array, with an ordinary partition beside
	// it. Sector 0 is under no GPT checksum, so nothing is resealed.
	mbr_entry(m, 1, 0xEE, 1, 33);
	mbr_entry(m, 2, 0x07, 34, 1000);
	scan_result hybrid;
	scan(d, &hybrid);
	expect_gpt_partitions(hybrid);

	// A protective record that does not start at LBA 1 protects nothing.
	mbr_entry(m, 1, 0xEE, 2, 32);
	scan_result misplaced;
	scan(d, &misplaced);
	EXPECT_EQ(misplaced.state, nullptr);
}

TEST_F(GptScan, EntriesBeyondThePartitionSlotsAreLeftOut)
{
	protective_mbr();
	for (sector_t array : {sector_t(2), DISK_SECTORS - 1 - ENTRY_SECTORS})
		for (int i = 0; i < 20; i++)
			entry(array, i, DATA_GUID, DATA_GUID, 34 + 10 * i, 34 + 10 * i + 9, "p");
	header(1, DISK_SECTORS - 1, 2);
	header(DISK_SECTORS - 1, 1, DISK_SECTORS - 1 - ENTRY_SECTORS);
	scan_result r;
	scan(d, &r);
	ASSERT_FALSE(IS_ERR_OR_NULL(r.state));
	// Sixteen slots leave numbers 1 to 15 for partitions, so entries 15 to 19 of the 20 are
	// dropped; partition 15 starts at 34 + 140 = 174.
	EXPECT_EQ(r.state->limit, 16);
	for (int n = 1; n < 16; n++)
		EXPECT_EQ(r.part(n).from, static_cast<sector_t>(34 + 10 * (n - 1))) << n;
	EXPECT_EQ(r.log, "\x01" "6 ramtest: ramtest1 ramtest2 ramtest3 ramtest4 ramtest5 ramtest6 ramtest7 ramtest8 "
			 "ramtest9 ramtest10 ramtest11 ramtest12 ramtest13 ramtest14 ramtest15\n");
}

}  // namespace
