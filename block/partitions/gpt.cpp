// The GPT parser: a protective (or hybrid) MBR at LBA 0, the primary
// header at LBA 1 and the alternate one it names, each with its entry
// array and CRCs. A valid primary is preferred; differences between the
// two copies are reported. Every used entry becomes a partition whose
// identity is its unique GUID in text and its name in 7-bit characters.
#include "check.h"

#include "crc32.h"
#include "init.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

// Turns a disk's GUID partition table into entries of a partition_scan_state. gpt_partition_parse
// asks find_valid_gpt for one header with its entry array, records the used entries and then frees
// the array. gpt_header_check accepts a copy only when signature, sizes, block numbers and both
// CRCs hold, which is why the entry walk can index the array by the header's own count. Disk reads
// go through gpt_read_lba, which takes logical blocks and fetches them sector by sector.
// gpt_force, set by the boot option, loosens the search in find_valid_gpt.
bool gpt_force;

namespace {

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ULL;  // "EFI PART"
constexpr u32 GPT_HEADER_MIN_SIZE = 92;
// The one entry size accepted: the stride and field offsets in gpt_partition_parse rest on it.
constexpr u32 GPT_ENTRY_SIZE = 128;
constexpr u8 TYPE_GPT_PROTECTIVE = 0xEE;

// Little-endian on disk; copied out field by field.
struct gpt_header {
	u64 signature;
	u32 revision;
	u32 header_size;
	u32 header_crc32;
	u32 reserved1;
	u64 my_lba;
	u64 alternate_lba;
	u64 first_usable_lba;
	u64 last_usable_lba;
	u8 disk_guid[16];
	u64 partition_entry_lba;
	u32 num_partition_entries;
	u32 sizeof_partition_entry;
	u32 partition_entry_array_crc32;
};

// The RAID member type, a19d880f-05fc-4d3b-a006-743f0f84911e.
constexpr u8 RAID_TYPE_GUID[16] = {0x0F, 0x88, 0x9D, 0xA1, 0xFC, 0x05, 0x3B, 0x4D,
				   0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E};

u16 le16_at(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is widened first, since 0x80 or more shifted by 24 as an int would reach the sign
// bit. The bytes 45 46 49 20 give 0x20494645, the low half of GPT_HEADER_SIGNATURE.
u32 le32_at(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u64 le64_at(const u8 *p) { return le32_at(p) | (static_cast<u64>(le32_at(p + 4)) << 32); }

// Reading by byte offset makes struct padding, alignment and the CPU's byte order irrelevant. raw
// must hold at least 92 bytes, as the last field ends at 88 + 4.
void header_decode(const u8 *raw, gpt_header *h)
{
	h->signature = le64_at(raw);
	h->revision = le32_at(raw + 8);
	h->header_size = le32_at(raw + 12);
	h->header_crc32 = le32_at(raw + 16);
	h->reserved1 = le32_at(raw + 20);
	h->my_lba = le64_at(raw + 24);
	h->alternate_lba = le64_at(raw + 32);
	h->first_usable_lba = le64_at(raw + 40);
	h->last_usable_lba = le64_at(raw + 48);
	memcpy(h->disk_guid, raw + 56, 16);
	h->partition_entry_lba = le64_at(raw + 72);
	h->num_partition_entries = le32_at(raw + 80);
	h->sizeof_partition_entry = le32_at(raw + 84);
	h->partition_entry_array_crc32 = le32_at(raw + 88);
}

// crc32_le inverts neither its seed nor its result, so both inversions are done here to get the
// CRC that GPT stores.
u32 efi_crc32(const u8 *buf, size_t len) { return crc32_le(~0U, buf, len) ^ ~0U; }

int gpt_force_setup(char *)
{
	gpt_force = true;
	return 1;
}

u64 gpt_last_lba(partition_scan_state *state)
{
	bdev_cache *bdev = state->bdev;
	if (!bdev)
		return 0;
	// The size is in bytes: 1 GiB in 512-byte blocks gives 2097152 - 1 = 2097151, the number of
	// the last block.
	return static_cast<u64>(bdev->bd_device_inode->size) / partition_block_size(state) - 1;
}

size_t gpt_read_lba(partition_scan_state *state, u64 lba, u8 *buffer, size_t count)
{
	// Only the starting block is tested against the end of the disk. A later sector that can't be
	// read cuts the copy short, so callers must compare the returned count with what they asked
	// for.
	if (!buffer || lba > gpt_last_lba(state))
		return 0;
	// Logical blocks become sectors: with 4096-byte blocks, LBA 1 starts at sector 8.
	sector_t n = static_cast<sector_t>(lba * (partition_block_size(state) / SECTOR_SIZE));
	size_t total = 0;
	while (count) {
		page *handle;
		const u8 *data = partition_read_sector(state, n++, &handle);
		if (!data)
			break;
		size_t copied = count < SECTOR_SIZE ? count : SECTOR_SIZE;
		memcpy(buffer, data, copied);
		partition_put_sector(handle);
		buffer += copied;
		total += copied;
		count -= copied;
	}
	return total;
}

// A valid header at lba with its entries (both kept, freed by the caller),
// or 0 with nothing kept.
int gpt_header_check(partition_scan_state *state, u64 lba, gpt_header *h, u8 **entries)
{
	unsigned int lbs = partition_block_size(state);
	*entries = nullptr;
	auto *raw = static_cast<u8 *>(kmalloc(lbs, GFP_KERNEL));
	if (!raw)
		return 0;
	if (gpt_read_lba(state, lba, raw, lbs) < lbs)
		goto fail;
	header_decode(raw, h);
	if (h->signature != GPT_HEADER_SIGNATURE)
		goto fail;
	// The upper bound keeps the CRC below inside the lbs bytes that were read; the lower one makes
	// it cover every decoded field.
	if (h->header_size > lbs || h->header_size < GPT_HEADER_MIN_SIZE)
		goto fail;
	// The header's CRC is taken with its own field as 0.
	memset(raw + 16, 0, 4);
	if (efi_crc32(raw, h->header_size) != h->header_crc32)
		goto fail;
	// A header names the block it lives in, so a stray copy of the primary elsewhere is not taken
	// for the alternate.
	if (h->my_lba != lba)
		goto fail;
	{
		u64 last = gpt_last_lba(state);
		if (h->first_usable_lba > last || h->last_usable_lba > last || h->last_usable_lba < h->first_usable_lba)
			goto fail;
	}
	if (h->sizeof_partition_entry != GPT_ENTRY_SIZE)
		goto fail;
	{
		// In 64 bits: a huge entry count must not wrap to a small array
		// that the entry walk would then read past.
		u64 count = static_cast<u64>(h->num_partition_entries) * h->sizeof_partition_entry;
		// The usual 128 entries of 128 bytes give 16384. The upper bound also keeps i *
		// GPT_ENTRY_SIZE in the entry walk within 32 bits.
		if (!count || count > 0x7fffffffULL)
			goto fail;
		*entries = static_cast<u8 *>(kmalloc(static_cast<size_t>(count), GFP_KERNEL));
		if (!*entries)
			goto fail;
		if (gpt_read_lba(state, h->partition_entry_lba, *entries, static_cast<size_t>(count)) < count ||
		    efi_crc32(*entries, static_cast<size_t>(count)) != h->partition_entry_array_crc32) {
			// The pointer is cleared as well, because find_valid_gpt frees the alternate's array
			// even when its check failed.
			kfree(*entries);
			*entries = nullptr;
			goto fail;
		}
	}
	kfree(raw);
	return 1;
fail:
	kfree(raw);
	return 0;
}

// LBA 0 must hold a protective MBR (hybrid ones too): a record of type
// 0xEE starting at LBA 1 under the 0xAA55 signature.
bool protective_mbr_present(partition_scan_state *state)
{
	u8 *mbr = static_cast<u8 *>(kmalloc(SECTOR_SIZE, GFP_KERNEL));
	if (!mbr)
		return false;
	bool ok = false;
	if (gpt_read_lba(state, 0, mbr, SECTOR_SIZE) == SECTOR_SIZE && le16_at(mbr + 510) == 0xAA55) {
		for (int i = 0; i < 4; i++) {
			// The four 16-byte records start at offset 446, with the type in byte 4 and the start
			// in bytes 8 to 11. A match in one of them is enough, which lets hybrid tables pass.
			const u8 *rec = mbr + 446 + i * 16;
			if (rec[4] == TYPE_GPT_PROTECTIVE && le32_at(rec + 8) == 1)
				ok = true;
		}
	}
	kfree(mbr);
	return ok;
}

// Reports where the primary and the alternate header disagree.
void compare_gpts(const gpt_header *pgpt, const gpt_header *agpt, u64 lastlba)
{
	// Differences are only counted and printed; neither header is changed, and the caller goes on
	// with the primary.
	int error_found = 0;
	if (pgpt->my_lba != agpt->alternate_lba) {
		printk(KERN_WARNING "GPT:Primary header LBA != Alt. header alternate_lba\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(pgpt->my_lba),
		       static_cast<long long>(agpt->alternate_lba));
		error_found++;
	}
	if (pgpt->alternate_lba != agpt->my_lba) {
		printk(KERN_WARNING "GPT:Primary header alternate_lba != Alt. header my_lba\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(pgpt->alternate_lba),
		       static_cast<long long>(agpt->my_lba));
		error_found++;
	}
	if (pgpt->first_usable_lba != agpt->first_usable_lba) {
		printk(KERN_WARNING "GPT:first_usable_lbas don't match.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(pgpt->first_usable_lba),
		       static_cast<long long>(agpt->first_usable_lba));
		error_found++;
	}
	if (pgpt->last_usable_lba != agpt->last_usable_lba) {
		printk(KERN_WARNING "GPT:last_usable_lbas don't match.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(pgpt->last_usable_lba),
		       static_cast<long long>(agpt->last_usable_lba));
		error_found++;
	}
	if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
		printk(KERN_WARNING "GPT:disk_guids don't match.\n");
		error_found++;
	}
	if (pgpt->num_partition_entries != agpt->num_partition_entries) {
		printk(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n",
		       pgpt->num_partition_entries, agpt->num_partition_entries);
		error_found++;
	}
	if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
		printk(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
		       pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
		error_found++;
	}
	if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
		printk(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
		       pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
		error_found++;
	}
	// lastlba comes from the device's size, so on a disk enlarged after partitioning the two
	// headers can agree with each other and still be reported here.
	if (pgpt->alternate_lba != lastlba) {
		printk(KERN_WARNING "GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(pgpt->alternate_lba),
		       static_cast<long long>(lastlba));
		error_found++;
	}
	if (agpt->my_lba != lastlba) {
		printk(KERN_WARNING "GPT:Alternate GPT header not at the end of the disk.\n");
		printk(KERN_WARNING "GPT:%lld != %lld\n", static_cast<long long>(agpt->my_lba),
		       static_cast<long long>(lastlba));
		error_found++;
	}
	if (error_found)
		printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

// The header and entries to use, or 0.
int find_valid_gpt(partition_scan_state *state, gpt_header *h, u8 **entries)
{
	u64 lastlba = gpt_last_lba(state);
	if (!gpt_force && !protective_mbr_present(state))
		return 0;
	gpt_header pgpt, agpt;
	u8 *pptes = nullptr, *aptes = nullptr;
	int good_pgpt = gpt_header_check(state, 1, &pgpt, &pptes);
	int good_agpt = 0;
	if (good_pgpt)
		good_agpt = gpt_header_check(state, pgpt.alternate_lba, &agpt, &aptes);
	// Without a valid primary the alternate's place is unknown. The last block is tried only under
	// gpt_force, so otherwise a bad primary means that no GPT is found.
	if (!good_agpt && gpt_force)
		good_agpt = gpt_header_check(state, lastlba, &agpt, &aptes);
	if (!good_pgpt && !good_agpt)
		return 0;
	if (good_pgpt && good_agpt)
		compare_gpts(&pgpt, &agpt, lastlba);
	if (good_pgpt) {
		*h = pgpt;
		*entries = pptes;
		// The alternate's array is not needed beyond its CRC check; the primary's now belongs to
		// the caller.
		kfree(aptes);
		if (!good_agpt)
			printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
		return 1;
	}
	*h = agpt;
	*entries = aptes;
	printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
	return 1;
}

}  // namespace

boot_setup("gpt", gpt_force_setup);

// Returns 1 once a table is found, even if no entry is usable, and 0 with nothing recorded. A
// partition's number is its slot index plus one, so unused slots leave gaps: entries 0 and 2
// become partitions 1 and 3.
int gpt_partition_parse(partition_scan_state *state)
{
	gpt_header h;
	u8 *entries;
	if (!find_valid_gpt(state, &h, &entries))
		return 0;
	sector_t f = partition_block_size(state) / SECTOR_SIZE;
	u64 lastlba = gpt_last_lba(state);
	// Stopping at limit - 1 keeps n below the limit: with a limit of 256, i ends at 254 and n at
	// 255.
	for (u32 i = 0; i < h.num_partition_entries && i < static_cast<u32>(state->limit - 1); i++) {
		const u8 *e = entries + i * GPT_ENTRY_SIZE;
		static const u8 unused[16] = {};
		if (!memcmp(e, unused, 16))
			continue;
		u64 first = le64_at(e + 32), last = le64_at(e + 40);
		if (first > lastlba || last > lastlba)
			continue;
		int n = static_cast<int>(i) + 1;
		// Both ends are inclusive, hence the + 1. With f = 8, blocks 256 to 511 become start 2048
		// and 256 * 8 = 2048 sectors.
		partition_record(state, n, static_cast<sector_t>(first * f), static_cast<sector_t>((last - first + 1) * f));
		partition_scan_entry *entry = &state->parts[n];
		if (!memcmp(e, RAID_TYPE_GUID, 16))
			entry->flags |= ADDPART_FLAG_RAID;
		snprintf(entry->info.uuid, sizeof(entry->info.uuid), "%pUl", e + 16);
		// The name's low bytes, control characters shown as "!".
		for (int c = 0; c < 36; c++) {
			// The name holds 36 two-byte units and the high byte is dropped, so the bytes 41 01
			// show as "A". A zero byte is kept and ends the text early.
			u8 byte = e[56 + 2 * c];
			if ((byte >= 0x01 && byte <= 0x1F) || (byte >= 0x7F && byte <= 0x9F))
				byte = '!';
			entry->info.volname[c] = byte;
		}
		entry->info.volname[36] = 0;
		entry->has_info = true;
	}
	kfree(entries);
	partition_line_append(state, "\n");
	return 1;
}

}  // namespace quarn
