// The MBR parser: the four primary entries of sector 0 and the chain of
// extended boot records behind an extended entry (logical partitions from
// 5 on). Every data partition gets the identity "%08x-%02x" of the disk
// signature and its number. Disks with a GPT protective entry are left to
// the GPT parser; an AIX label and a FAT boot sector without a table are
// recognised.
#include "check.h"

#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

constexpr unsigned int MBR_SIGNATURE_OFFSET = 440;
constexpr unsigned int MBR_ENTRIES_OFFSET = 446;
constexpr unsigned int MBR_ENTRY_SIZE = 16;
// Extended boot records without a data partition the walk follows; a
// chain that loops back on itself ends here.
constexpr int MBR_MAX_EMPTY_LINKS = 100;

constexpr u8 TYPE_EXTENDED = 0x05;
constexpr u8 TYPE_EXTENDED_LBA = 0x0F;
constexpr u8 TYPE_GPT_PROTECTIVE = 0xEE;
constexpr u8 TYPE_RAID_AUTODETECT = 0xFD;
constexpr u8 TYPE_DM6_AUX1 = 0x54;
constexpr u8 TYPE_EZD = 0x55;

u32 le32_at(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 le16_at(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

struct mbr_entry {
	u8 boot_ind;
	u8 type;
	u32 start;
	u32 count;
};

mbr_entry entry_of(const u8 *sector, int i)
{
	const u8 *p = sector + MBR_ENTRIES_OFFSET + i * MBR_ENTRY_SIZE;
	return {p[0], p[4], le32_at(p + 8), le32_at(p + 12)};
}

bool is_extended(u8 type) { return (type & 0x7F) == TYPE_EXTENDED || type == TYPE_EXTENDED_LBA; }

bool has_boot_signature(const u8 *sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// A FAT boot sector in place of an MBR: a disk without partitions.
bool is_fat_boot_sector(const u8 *sector)
{
	u8 media = sector[21];
	return le16_at(sector + 14) && sector[16] && (media == 0xF0 || media >= 0xF8);
}

// Types that rule out an AIX label.
bool aix_excluded(const u8 *sector)
{
	for (int i = 0; i < 4; i++) {
		u8 type = entry_of(sector, i).type;
		if (type == 0x82 || type == 0x83 || type == 0x8E || type == TYPE_RAID_AUTODETECT || is_extended(type))
			return true;
	}
	return false;
}

bool is_aix_label(partition_scan_state *state, const u8 *sector)
{
	static const u8 aix_magic[4] = {0xC9, 0xC2, 0xD4, 0xC1};
	static const u8 lvm_magic[4] = {0x5F, 0x4C, 0x56, 0x4D};
	if (memcmp(sector, aix_magic, 4) || aix_excluded(sector))
		return false;
	page *handle;
	const u8 *d = partition_read_sector(state, 7, &handle);
	if (!d)
		return false;
	bool aix = !memcmp(d, lvm_magic, 4);
	partition_put_sector(handle);
	return aix;
}

void set_identity(partition_scan_state *state, int n, u32 signature)
{
	if (n >= state->limit)
		return;
	partition_scan_entry *e = &state->parts[n];
	snprintf(e->info.uuid, sizeof(e->info.uuid), "%08x-%02x", signature, n);
	e->info.volname[0] = 0;
	e->has_info = true;
}

void set_raid(partition_scan_state *state, int n, u8 type)
{
	if (type == TYPE_RAID_AUTODETECT && n < state->limit)
		state->parts[n].flags |= ADDPART_FLAG_RAID;
}

// The types with a table of their own inside the partition (the disk
// labels of other systems); none is read here.
bool has_subtable(u8 type)
{
	switch (type) {
	case 0xA5:
	case 0xA9:
	case 0xA6:
	case 0x81:
	case 0x63:
	case 0x82:
	case 0xBF:
		return true;
	default:
		return false;
	}
}

void subtable_parse(partition_scan_state *, sector_t, sector_t, int) {}

// The logical partitions of the extended partition at [first, first + first_size).
void mbr_extended_walk(partition_scan_state *state, sector_t first, sector_t first_size, u32 signature)
{
	sector_t f = partition_block_size(state) / SECTOR_SIZE;
	sector_t this_sector = first, this_size = first_size;
	int links = 0;
	for (;;) {
		if (links + 1 > MBR_MAX_EMPTY_LINKS)
			return;
		if (state->next == state->limit)
			return;
		page *handle;
		const u8 *data = partition_read_sector(state, this_sector, &handle);
		if (!data)
			return;
		links++;
		if (!has_boot_signature(data)) {
			partition_put_sector(handle);
			return;
		}
		for (int i = 0; i < 4; i++) {
			mbr_entry e = entry_of(data, i);
			if (!e.count || is_extended(e.type))
				continue;
			sector_t offs = e.start * f, size = e.count * f, at = this_sector + offs;
			// The third and fourth entries often hold garbage.
			if (i >= 2 && (offs + size > this_size || at < first || at + size > first + first_size))
				continue;
			partition_record(state, state->next, at, size);
			set_identity(state, state->next, signature);
			set_raid(state, state->next, e.type);
			links = 0;
			if (++state->next == state->limit) {
				partition_put_sector(handle);
				return;
			}
		}
		// The link: relative to the start of the extended partition.
		int i = 0;
		for (; i < 4; i++) {
			mbr_entry e = entry_of(data, i);
			if (e.count && is_extended(e.type))
				break;
		}
		if (i == 4) {
			partition_put_sector(handle);
			return;
		}
		mbr_entry link = entry_of(data, i);
		partition_put_sector(handle);
		this_sector = first + link.start * f;
		this_size = link.count * f;
	}
}

}  // namespace

int mbr_partition_parse(partition_scan_state *state)
{
	sector_t f = partition_block_size(state) / SECTOR_SIZE;
	page *handle;
	const u8 *data = partition_read_sector(state, 0, &handle);
	if (!data)
		return -1;
	int result = 0;
	if (is_aix_label(state, data)) {
		partition_line_append(state, " [AIX]");
		goto out;
	}
	if (!has_boot_signature(data))
		goto out;
	for (int i = 0; i < 4; i++) {
		u8 boot_ind = entry_of(data, i).boot_ind;
		if (boot_ind == 0 || boot_ind == 0x80)
			continue;
		if (i == 0 && is_fat_boot_sector(data)) {
			partition_line_append(state, "\n");
			result = 1;
		}
		goto out;
	}
	for (int i = 0; i < 4; i++) {
		if (entry_of(data, i).type == TYPE_GPT_PROTECTIVE)
			goto out;
	}
	{
		u32 signature = le32_at(data + MBR_SIGNATURE_OFFSET);
		state->next = 5;
		for (int slot = 1; slot <= 4; slot++) {
			mbr_entry e = entry_of(data, slot - 1);
			sector_t start = e.start * f, size = e.count * f;
			if (!size)
				continue;
			if (is_extended(e.type)) {
				// A stub of one or two sectors, so that nothing takes it for data.
				sector_t stub = f > 2 ? f : 2;
				partition_record(state, slot, start, size < stub ? size : stub);
				partition_line_append(state, " <");
				mbr_extended_walk(state, start, size, signature);
				partition_line_append(state, " >");
				continue;
			}
			partition_record(state, slot, start, size);
			set_identity(state, slot, signature);
			set_raid(state, slot, e.type);
			if (e.type == TYPE_DM6_AUX1)
				partition_line_append(state, "[DM]");
			if (e.type == TYPE_EZD)
				partition_line_append(state, "[EZD]");
		}
		partition_line_append(state, "\n");
		for (int slot = 1; slot <= 4; slot++) {
			mbr_entry e = entry_of(data, slot - 1);
			if (e.count && has_subtable(e.type))
				subtable_parse(state, e.start * f, e.count * f, slot);
		}
		result = 1;
	}
out:
	partition_put_sector(handle);
	return result;
}

}  // namespace quarn
