// mkyaffs: YAFFS images in the emulator's NAND image file: YAFFS1 on the
// board's small-page chip (4096 blocks of 32 pages of 512 data and 16
// spare bytes), YAFFS2 on the large-page one (1024 blocks of 64 pages of
// 2048 and 64); each page is stored as its data then spare bytes, in order.
// An image's chip is told by its size; a new one is of the chip --chip
// names (small, the default, or large).
//
//   mkyaffs build --nand IMAGE [--chip C] [--partition N] [--owner UID:GID] DIR
//       writes the tree under DIR as a fresh file system into the partition
//       (0: the boot partition, its first 4 MiB; 1, the default: the rootfs
//       partition, the rest); the partition is erased first, blocks with a
//       factory mark are skipped. YAFFS2 blocks take sequence numbers from
//       0x1000 up in the order they are written. The image is made erased
//       when it does not exist.
//   mkyaffs check --nand IMAGE [--partition N]
//       reads the partition as a mount would and checks what it must hold:
//       readable pages, one live header per object of a known kind,
//       parents that are directories, names, every data chunk owned by a
//       file, on YAFFS1 at most two live chunks in one place and then of
//       serials one apart (the newer one ahead), YAFFS2 tags that agree
//       with their header and carry their block's sequence number, every
//       object reachable from the root. What a power cut leaves is no
//       fault: a page whose tags cannot be read is a dead chunk (counted
//       as unreadable), and a YAFFS1 file's data may reach beyond the size
//       its header says (the mount takes the longer). Prints what it
//       found; exit status 1 when anything is wrong.
//   mkyaffs chunk --nand IMAGE [--chip C] [--partition N] --block B --page P --obj ID
//         [--data-chunk C --bytes N | --header TYPE:PARENT:NAME[:SIZE]]
//         [--serial S] [--seq Q] [--deleted]
//         [--mode M] [--equiv ID] [--alias TEXT] [--rdev N]
//       programs one page of the partition's block B with the tags and
//       content given (YAFFS2: sequence number Q, 0x1000 unless given):
//       states a kernel never leaves, for the mount's tests. A header's
//       mode is 040755 for a directory and 0100644 for any other type
//       unless --mode gives one (any word: a type that disagrees with the
//       object's kind, or none); --equiv gives a hard link's target,
//       --alias a symbolic link's text, --rdev a special file's device
//       word (the header's field as it is stored, major << 8 | minor).
//   mkyaffs fuzz --nand IMAGE [--chip C] [--partition N] --seed S [--objects N]
//       erases the partition and writes a file system no kernel writes,
//       drawn from the seed (N objects, 40 unless given): kinds against
//       modes, odd parents, links, sizes, names and tags, stray bytes in
//       the headers; for the flash fuzzer.
//   mkyaffs --help
//       prints this usage.
//
// The formats are the ones a mounted file system uses: the 9-byte YAFFS1
// tags with their 12-bit code, or the 16-byte YAFFS2 tags (with a header's
// attributes folded in) and their 12-byte code, in the free spare bytes;
// the 512-byte object header; the NAND driver's Hamming code over each
// 256-byte step.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../sim/file_lock.h"

namespace {

// The chip: the board's small-page one carries YAFFS1, the large-page one
// YAFFS2. The boot partition is 4 MiB on both.
struct geometry {
	uint32_t page, spare, pages_per_block, blocks, boot_blocks;
	uint32_t mark_byte;  // the factory bad-block mark in the spare bytes
	bool yaffs2;
};
constexpr geometry SMALL_CHIP = {512, 16, 32, 4096, 256, 5, false};
constexpr geometry LARGE_CHIP = {2048, 64, 64, 1024, 32, 0, true};
geometry chip = SMALL_CHIP;
constexpr uint32_t MAX_PAGE = 2048, MAX_RAW = 2048 + 64;
#define PAGE chip.page
#define RAW (chip.page + chip.spare)
#define PAGES_PER_BLOCK chip.pages_per_block
// The board's spare layout: the Hamming code of each 256-byte half, and the
// free bytes in the order automatic placement fills them. The large chip's:
// the codes of its eight steps from byte 40, free bytes from 2 to 39.
constexpr uint32_t ECC_POS[6] = {8, 9, 10, 13, 14, 15};
constexpr uint32_t FREE_POS[9] = {0, 1, 2, 3, 6, 7, 11, 12, 4};
constexpr uint32_t LARGE_ECC_AT = 40, LARGE_FREE_AT = 2;
uint32_t ecc_at(uint32_t step) { return chip.yaffs2 ? LARGE_ECC_AT + 3 * step : ECC_POS[3 * step]; }

constexpr uint32_t TYPE_FILE = 1, TYPE_SYMLINK = 2, TYPE_DIR = 3, TYPE_HARDLINK = 4, TYPE_SPECIAL = 5;
constexpr uint32_t ID_ROOT = 1, ID_LOST_FOUND = 2, ID_UNLINKED = 3, ID_DELETED = 4, FIRST_ID = 0x100;
constexpr uint32_t MAX_OBJECT_ID = 0x40000;
constexpr uint32_t LIVE_FLAG = 1u << 30;
// YAFFS2: the sequence numbers a mount scans (a checkpoint block's 0x21 is
// not one), and the object id of block summaries.
constexpr uint32_t FIRST_SEQUENCE = 0x1000, SEQUENCE_LIMIT = 0xEFFFFF00;
constexpr uint32_t SUMMARY_ID = 0x10;

[[noreturn]] void die(const char *fmt, const char *arg = "")
{
	fprintf(stderr, "mkyaffs: ");
	fprintf(stderr, fmt, arg);
	fprintf(stderr, "\n");
	exit(2);
}

// ---- The NAND image ------------------------------------------------------------------------

struct image {
	FILE *f = nullptr;
	uint32_t first_block = 0, blocks = 0;

	static long size_of(const geometry &g)
	{
		return static_cast<long>(g.page + g.spare) * g.pages_per_block * g.blocks;
	}

	// The chip is the image's (its size tells); a new image is of the chip
	// asked for (large: --chip large).
	void open(const char *path, int partition, bool read_only, const char *asked)
	{
		f = fopen(path, read_only ? "rb" : "r+b");
		if (!f && read_only)
			die("cannot open %s", path);
		// Made only where no file is, as the emulator makes its image: one
		// that appeared meanwhile is opened, never emptied.
		bool fresh = !f && (f = fopen(path, "w+bx"));
		if (!f && !(f = fopen(path, "r+b")))
			die("cannot open %s", path);
		// A run of the emulator holds its image (and this tool the image
		// it works on): neither writes over the other's view.
		std::string in_use;
		if (!sim::lock_file(fileno(f), !read_only, "nand image", path, &in_use))
			die("%s", in_use.c_str());
		if (fresh) {
			chip = asked && !strcmp(asked, "large") ? LARGE_CHIP : SMALL_CHIP;
			std::vector<uint8_t> erased(RAW * PAGES_PER_BLOCK, 0xFF);
			for (uint32_t b = 0; b < chip.blocks; b++)
				fwrite(erased.data(), 1, erased.size(), f);
		}
		fseek(f, 0, SEEK_END);
		long size = ftell(f);
		if (size == size_of(SMALL_CHIP))
			chip = SMALL_CHIP;
		else if (size == size_of(LARGE_CHIP))
			chip = LARGE_CHIP;
		else
			die("%s is not an image of the board's chip or the large one", path);
		if (asked && strcmp(asked, chip.yaffs2 ? "large" : "small"))
			die("%s is an image of another chip", path);
		first_block = partition == 0 ? 0 : chip.boot_blocks;
		blocks = partition == 0 ? chip.boot_blocks : chip.blocks - chip.boot_blocks;
	}
	long offset(uint32_t block, uint32_t page) const
	{
		return (static_cast<long>(first_block + block) * PAGES_PER_BLOCK + page) * RAW;
	}
	void read(uint32_t block, uint32_t page, uint8_t *raw) const
	{
		fseek(f, offset(block, page), SEEK_SET);
		if (fread(raw, 1, RAW, f) != RAW)
			die("short read");
	}
	// Programming only clears bits, as on the chip.
	void program(uint32_t block, uint32_t page, const uint8_t *raw) const
	{
		uint8_t old[MAX_RAW];
		read(block, page, old);
		for (uint32_t i = 0; i < RAW; i++)
			old[i] &= raw[i];
		fseek(f, offset(block, page), SEEK_SET);
		fwrite(old, 1, RAW, f);
	}
	void erase(uint32_t block) const
	{
		std::vector<uint8_t> erased(RAW * PAGES_PER_BLOCK, 0xFF);
		fseek(f, offset(block, 0), SEEK_SET);
		fwrite(erased.data(), 1, erased.size(), f);
	}
	// Every block of the partition erased but the bad ones (their marks
	// stay).
	void erase_partition() const
	{
		for (uint32_t b = 0; b < blocks; b++)
			if (!bad(b))
				erase(b);
	}
	bool bad(uint32_t block) const
	{
		uint8_t raw[MAX_RAW];
		for (uint32_t p = 0; p < 2; p++) {
			read(block, p, raw);
			if (raw[PAGE + chip.mark_byte] != 0xFF)
				return true;
		}
		return false;
	}
};

// ---- The NAND Hamming code of one 256-byte step --------------------------------------------

int parity(uint32_t v) { return __builtin_parity(v); }

void hamming(const uint8_t *d, uint8_t code[3])
{
	uint32_t lp[8][2] = {}, cp[3][2] = {};
	for (uint32_t a = 0; a < 256; a++) {
		int p = parity(d[a]);
		for (uint32_t k = 0; k < 8; k++)
			lp[k][(a >> k) & 1] ^= static_cast<uint32_t>(p);
		for (uint32_t j = 0; j < 8; j++) {
			uint32_t bit = (d[a] >> j) & 1;
			for (uint32_t m = 0; m < 3; m++)
				cp[m][(j >> m) & 1] ^= bit;
		}
	}
	auto pair = [](const uint32_t (&x)[2]) { return ((x[1] ^ 1) << 1) | (x[0] ^ 1); };
	code[0] = static_cast<uint8_t>(pair(lp[7]) << 6 | pair(lp[6]) << 4 | pair(lp[5]) << 2 | pair(lp[4]));
	code[1] = static_cast<uint8_t>(pair(lp[3]) << 6 | pair(lp[2]) << 4 | pair(lp[1]) << 2 | pair(lp[0]));
	code[2] = static_cast<uint8_t>(pair(cp[2]) << 6 | pair(cp[1]) << 4 | pair(cp[0]) << 2 | 3);
}

// 0 clean, 1 one bit corrected (in data or code), -1 uncorrectable.
int hamming_correct(uint8_t *d, const uint8_t stored[3])
{
	uint8_t computed[3];
	hamming(d, computed);
	uint32_t d0 = stored[1] ^ computed[1], d1 = stored[0] ^ computed[0], d2 = stored[2] ^ computed[2];
	if (!d0 && !d1 && !d2)
		return 0;
	auto pairs_split = [](uint32_t x, uint32_t mask) { return ((x ^ (x >> 1)) & mask) == mask; };
	auto addr_bits = [](uint32_t x) { return (x >> 1 & 1) | (x >> 2 & 2) | (x >> 3 & 4) | (x >> 4 & 8); };
	if (pairs_split(d0, 0x55) && pairs_split(d1, 0x55) && pairs_split(d2, 0x54)) {
		uint32_t byte = addr_bits(d0) + 16 * addr_bits(d1);
		d[byte] ^= static_cast<uint8_t>(1u << addr_bits(d2 >> 2));
		return 1;
	}
	if (__builtin_popcount(d0) + __builtin_popcount(d1) + __builtin_popcount(d2) == 1)
		return 1;
	return -1;
}

// Little-endian words (the host's order, as the board's).
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

// ---- YAFFS1 tags ---------------------------------------------------------------------------

struct tags {
	bool used = false, deleted = false;
	uint32_t obj_id = 0, chunk_id = 0, n_bytes = 0, serial = 0;
	int ecc = 0;  // 0 clean, 1 corrected, -1 uncorrectable
	// YAFFS2: the block's sequence number, and a header's attributes
	// folded into the tags.
	uint32_t seq = 0;
	bool has_extra = false, shrink = false, shadows = false;
	uint32_t parent = 0, type = 0, equiv = 0;
	uint64_t size = 0;
};

uint32_t tags_code(uint32_t w0, uint32_t w1)
{
	uint32_t words[2] = {w0, w1 & ~(0xFFFu << 18)};
	uint32_t code = 0;
	for (uint32_t k = 0; k < 64; k++)
		if (words[k / 32] >> (k % 32) & 1)
			code ^= k + 1;
	return code & 0xFFF;
}

void pack_tags(const tags &t, uint8_t out[9])
{
	uint32_t w0 = (t.chunk_id & 0xFFFFF) | (t.serial & 3) << 20 | (t.n_bytes & 0x3FF) << 22;
	uint32_t w1 = (t.obj_id & 0x3FFFF) | LIVE_FLAG;
	w1 |= tags_code(w0, w1) << 18;
	memcpy(out, &w0, 4);
	memcpy(out + 4, &w1, 4);
	out[8] = t.deleted ? 0x00 : 0xFF;
}

tags unpack_tags(const uint8_t in[9])
{
	tags t;
	bool blank = true;
	for (int i = 0; i < 8; i++)
		blank &= in[i] == 0xFF;
	if (blank)
		return t;
	uint32_t w0, w1;
	memcpy(&w0, in, 4);
	memcpy(&w1, in + 4, 4);
	// The status byte by majority, as the mount reads it: a deletion mark
	// a power cut left half programmed is either, a live byte with two
	// flipped bits still live.
	t.deleted = __builtin_popcount(in[8]) < 4;
	uint32_t d = ((w1 >> 18) & 0xFFF) ^ tags_code(w0, w1);
	if (d) {
		// One flipped bit of the tags (d of 1 to 64), or of the code itself
		// worth 128 or more (no tags bit gives such a d); else beyond repair.
		if (d > 64 && (d & (d - 1))) {
			t.ecc = -1;
			return t;
		}
		if (d <= 64) {
			uint32_t bit = d - 1;
			(bit < 32 ? w0 : w1) ^= 1u << (bit % 32);
		}
		t.ecc = 1;
	}
	t.used = true;
	t.chunk_id = w0 & 0xFFFFF;
	t.serial = (w0 >> 20) & 3;
	t.n_bytes = w0 >> 22;
	t.obj_id = w1 & 0x3FFFF;
	return t;
}

// ---- YAFFS2 tags ---------------------------------------------------------------------------

// 16 bytes (sequence, object, chunk and byte-count words) and their 12-byte
// code: column parity, line parity and its complement.
constexpr uint32_t TAGS2 = 16, TAGS2_ECC = 12;
constexpr uint32_t EXTRA_FLAG = 1u << 31, EXTRA_SHRINK = 1u << 30, EXTRA_SHADOWS = 1u << 29;
constexpr uint32_t EXTRA_ID_MASK = 0x0FFFFFFF, EXTRA_TYPE_SHIFT = 28;

// A byte's column code: bit 7 the parity of its high nibble, 6 of the low
// one, 5 of 0xCC, 4 of 0x33, 3 of 0xAA, 2 of 0x55, 0 of the whole byte.
uint8_t column_code(uint8_t v)
{
	static const uint8_t masks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
	uint8_t k = static_cast<uint8_t>(__builtin_parity(v));
	for (int i = 0; i < 6; i++)
		k |= static_cast<uint8_t>(__builtin_parity(v & masks[i]) << (i + 2));
	return k;
}

void tags2_code(const uint8_t *b, uint8_t code[TAGS2_ECC])
{
	uint8_t col = 0;
	uint32_t line = 0, complement = 0;
	for (uint32_t i = 0; i < TAGS2; i++) {
		uint8_t k = column_code(b[i]);
		col ^= k;
		if (k & 1) {
			line ^= i;
			complement ^= ~i;
		}
	}
	memset(code, 0, TAGS2_ECC);
	code[0] = static_cast<uint8_t>(col >> 2);
	put32(code + 4, line);
	put32(code + 8, complement);
}

// 0 clean, 1 corrected (in the bytes or the code), -1 uncorrectable.
int tags2_correct(uint8_t *b, const uint8_t stored[TAGS2_ECC])
{
	uint8_t fresh[TAGS2_ECC];
	tags2_code(b, fresh);
	uint8_t dc = static_cast<uint8_t>(stored[0] ^ fresh[0]);
	uint32_t dl = get32(stored + 4) ^ get32(fresh + 4), dlc = get32(stored + 8) ^ get32(fresh + 8);
	if (!dc && !dl && !dlc)
		return 0;
	// One flipped data bit flips one of each pair of column parities.
	uint32_t c = dc;
	if (dl == ~dlc && ((c ^ (c >> 1)) & 0x15) == 0x15) {
		if (dl >= TAGS2)
			return -1;
		b[dl] ^= static_cast<uint8_t>(1u << (4 * (c >> 5 & 1) + 2 * (c >> 3 & 1) + (c >> 1 & 1)));
		return 1;
	}
	if (__builtin_popcount(dl) + __builtin_popcount(dlc) + __builtin_popcount(dc) == 1)
		return 1;
	return -1;
}

void pack_tags2(const tags &t, uint8_t out[TAGS2 + TAGS2_ECC])
{
	uint32_t obj = t.obj_id, chunk = t.chunk_id, bytes = t.n_bytes;
	// A file of 2 GiB or more keeps the plain form: its size is in the header.
	if (t.chunk_id == 0 && t.has_extra && (t.type != TYPE_FILE || t.size <= 0x7FFFFFFF)) {
		chunk = EXTRA_FLAG | t.parent | (t.shrink ? EXTRA_SHRINK : 0) | (t.shadows ? EXTRA_SHADOWS : 0);
		obj = (t.obj_id & EXTRA_ID_MASK) | t.type << EXTRA_TYPE_SHIFT;
		bytes = t.type == TYPE_HARDLINK ? t.equiv : t.type == TYPE_FILE ? static_cast<uint32_t>(t.size) : 0;
	}
	put32(out, t.seq);
	put32(out + 4, obj);
	put32(out + 8, chunk);
	put32(out + 12, bytes);
	tags2_code(out, out + TAGS2);
}

tags unpack_tags2(uint8_t in[TAGS2 + TAGS2_ECC])
{
	tags t;
	if (get32(in) == 0xFFFFFFFF)
		return t;
	t.ecc = tags2_correct(in, in + TAGS2);
	if (t.ecc < 0)
		return t;
	t.used = true;
	t.seq = get32(in);
	t.obj_id = get32(in + 4);
	t.chunk_id = get32(in + 8);
	t.n_bytes = get32(in + 12);
	if (t.chunk_id & EXTRA_FLAG) {
		t.has_extra = true;
		t.parent = t.chunk_id & EXTRA_ID_MASK;
		t.shrink = t.chunk_id & EXTRA_SHRINK;
		t.shadows = t.chunk_id & EXTRA_SHADOWS;
		t.type = t.obj_id >> EXTRA_TYPE_SHIFT;
		t.obj_id &= EXTRA_ID_MASK;
		(t.type == TYPE_HARDLINK ? t.equiv : reinterpret_cast<uint32_t &>(t.size)) = t.n_bytes;
		t.chunk_id = 0;
		t.n_bytes = 0;
	}
	return t;
}

// A page: data (with the Hamming code of each 256-byte step) and tags in
// the free spare bytes.
void make_page(const uint8_t *data, const tags &t, uint8_t *raw)
{
	memset(raw, 0xFF, RAW);
	memcpy(raw, data, PAGE);
	// hamming writes 3 consecutive bytes: 8-10 and 13-15 on the board's chip.
	for (uint32_t step = 0; step < PAGE / 256; step++)
		hamming(data + 256 * step, raw + PAGE + ecc_at(step));
	if (chip.yaffs2) {
		pack_tags2(t, raw + PAGE + LARGE_FREE_AT);
		return;
	}
	uint8_t packed[9];
	pack_tags(t, packed);
	for (int i = 0; i < 9; i++)
		raw[PAGE + FREE_POS[i]] = packed[i];
}

// The tags of a page as read.
tags page_tags(uint8_t *raw)
{
	if (chip.yaffs2)
		return unpack_tags2(raw + PAGE + LARGE_FREE_AT);
	uint8_t spare[9];
	for (int i = 0; i < 9; i++)
		spare[i] = raw[PAGE + FREE_POS[i]];
	return unpack_tags(spare);
}

// ---- Object headers ------------------------------------------------------------------------

struct header {
	uint32_t type = 0, parent = 0, mode = 0, uid = 0, gid = 0, atime = 0, mtime = 0, ctime = 0, rdev = 0;
	int32_t equiv = -1;
	uint64_t size = 0;
	std::string name, alias;
};


void make_header(const header &h, uint8_t *out)
{
	memset(out, 0xFF, PAGE);
	put32(out + 0, h.type);
	put32(out + 4, h.parent);
	memset(out + 10, 0, 256);
	memcpy(out + 10, h.name.data(), std::min<size_t>(h.name.size(), 254));
	put32(out + 268, h.mode);
	put32(out + 272, h.uid);
	put32(out + 276, h.gid);
	put32(out + 280, h.atime);
	put32(out + 284, h.mtime);
	put32(out + 288, h.ctime);
	put32(out + 292, h.type == TYPE_FILE ? static_cast<uint32_t>(h.size) : 0xFFFFFFFF);
	put32(out + 296, h.type == TYPE_HARDLINK ? static_cast<uint32_t>(h.equiv) : 0xFFFFFFFF);
	if (h.type == TYPE_SYMLINK) {
		memset(out + 300, 0, 160);
		memcpy(out + 300, h.alias.data(), std::min<size_t>(h.alias.size(), 159));
	}
	put32(out + 460, h.rdev);
	put32(out + 496, h.type == TYPE_FILE ? static_cast<uint32_t>(h.size >> 32) : 0xFFFFFFFF);
	put32(out + 504, 0);
	put32(out + 508, 0);
	// YAFFS2: the copies of the shadowed id and the shrink flag, and after
	// the header an empty attribute store (its first length is 0).
	if (chip.yaffs2) {
		put32(out + 488, 0);
		put32(out + 492, 0);
		memset(out + 512, 0, PAGE - 512);
	}
}

header read_header(const uint8_t *in)
{
	header h;
	h.type = get32(in);
	h.parent = get32(in + 4);
	char name[257] = {};
	memcpy(name, in + 10, 256);
	h.name = name;
	h.mode = get32(in + 268);
	uint32_t low = get32(in + 292), high = get32(in + 496);
	h.size = high == 0xFFFFFFFF ? low : (static_cast<uint64_t>(high) << 32 | low);
	h.equiv = static_cast<int32_t>(get32(in + 296));
	char alias[161] = {};
	memcpy(alias, in + 300, 160);
	h.alias = alias;
	return h;
}

// ---- build ---------------------------------------------------------------------------------

// A YAFFS2 header's attributes in its tags, so that a mount need not read it.
void set_extra(tags &t, const header &h)
{
	t.has_extra = true;
	t.parent = h.parent;
	t.type = h.type;
	t.size = h.type == TYPE_FILE ? h.size : 0;
	t.equiv = h.type == TYPE_HARDLINK ? static_cast<uint32_t>(h.equiv) : 0;
}

struct writer {
	image &img;
	uint32_t block = 0, page = 0;
	uint32_t seq = FIRST_SEQUENCE;  // YAFFS2: the block's sequence number
	uint32_t next_id = FIRST_ID;
	uint32_t uid = 0, gid = 0;
	bool keep_owner = true;
	std::map<std::pair<dev_t, ino_t>, uint32_t> inodes;  // hard links
	size_t pages = 0, objects = 0;

	explicit writer(image &i) : img(i) {}

	void put(const uint8_t *data, tags t)
	{
		while (block < img.blocks && (page == 0 && img.bad(block))) {
			block++;
		}
		if (block >= img.blocks)
			die("the tree does not fit in the partition%s");
		uint8_t raw[MAX_RAW];
		t.seq = seq;
		make_page(data, t, raw);
		img.program(block, page, raw);
		pages++;
		if (++page == PAGES_PER_BLOCK) {
			page = 0;
			block++;
			seq++;
		}
	}

	void put_header(uint32_t id, const header &h)
	{
		uint8_t data[MAX_PAGE];
		make_header(h, data);
		tags t;
		t.obj_id = id;
		t.chunk_id = 0;
		t.n_bytes = 0;
		t.serial = 0;
		set_extra(t, h);
		put(data, t);
		objects++;
	}

	header from_stat(const struct stat &st, uint32_t parent, const std::string &name, uint32_t type)
	{
		header h;
		h.type = type;
		h.parent = parent;
		h.name = name;
		h.mode = st.st_mode;
		h.uid = keep_owner ? st.st_uid : uid;
		h.gid = keep_owner ? st.st_gid : gid;
		h.atime = h.mtime = h.ctime = static_cast<uint32_t>(st.st_mtime);
		return h;
	}

	void file(const std::string &path, uint32_t id, header h, const struct stat &st)
	{
		FILE *in = fopen(path.c_str(), "rb");
		if (!in)
			die("cannot read %s", path.c_str());
		uint8_t data[MAX_PAGE];
		uint32_t chunk = 1;
		uint64_t size = 0;
		size_t n;
		while ((n = fread(data, 1, PAGE, in)) > 0) {
			memset(data + n, 0xFF, PAGE - n);
			tags t;
			t.obj_id = id;
			t.chunk_id = chunk++;
			t.n_bytes = static_cast<uint32_t>(n);
			put(data, t);
			size += n;
		}
		fclose(in);
		(void)st;
		h.size = size;
		put_header(id, h);
	}

	void dir(const std::string &path, uint32_t parent)
	{
		DIR *d = opendir(path.c_str());
		if (!d)
			die("cannot list %s", path.c_str());
		std::vector<std::string> names;
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
				names.push_back(e->d_name);
		closedir(d);
		std::sort(names.begin(), names.end());
		for (const std::string &name : names) {
			if (name.size() > 254)
				die("a name longer than 254 characters: %s", name.c_str());
			std::string full = path + "/" + name;
			struct stat st;
			if (lstat(full.c_str(), &st))
				die("cannot stat %s", full.c_str());
			if (parent == ID_ROOT && name == "lost+found" && S_ISDIR(st.st_mode)) {
				dir(full, ID_LOST_FOUND);
				continue;
			}
			uint32_t id = next_id++;
			if (id >= MAX_OBJECT_ID)
				die("too many objects%s");
			auto key = std::make_pair(st.st_dev, st.st_ino);
			if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && inodes.count(key)) {
				header h = from_stat(st, parent, name, TYPE_HARDLINK);
				h.equiv = static_cast<int32_t>(inodes[key]);
				put_header(id, h);
				continue;
			}
			if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
				inodes[key] = id;
			if (S_ISREG(st.st_mode)) {
				file(full, id, from_stat(st, parent, name, TYPE_FILE), st);
			} else if (S_ISDIR(st.st_mode)) {
				put_header(id, from_stat(st, parent, name, TYPE_DIR));
				dir(full, id);
			} else if (S_ISLNK(st.st_mode)) {
				header h = from_stat(st, parent, name, TYPE_SYMLINK);
				char target[PATH_MAX];
				ssize_t n = readlink(full.c_str(), target, sizeof(target) - 1);
				if (n < 0 || n > 159)
					die("a symbolic link target longer than 159 characters: %s", full.c_str());
				h.alias.assign(target, static_cast<size_t>(n));
				put_header(id, h);
			} else {
				header h = from_stat(st, parent, name, TYPE_SPECIAL);
				h.rdev = (major(st.st_rdev) & 0xFF) << 8 | (minor(st.st_rdev) & 0xFF);
				put_header(id, h);
			}
		}
	}
};

// ---- fuzz ----------------------------------------------------------------------------------

// A file system no kernel writes, drawn from a seed: objects of every kind
// and of no kind, modes against kinds, parents that are files, links,
// themselves, pseudo-directories or nothing, hard links to anything, sizes
// no file has, names and link texts without their end, data chunks in odd
// places and of odd lengths, stray bytes in the headers (and in YAFFS2's
// attribute store), tags whose folded attributes disagree with the header,
// serials and sequence numbers out of order. The same seed gives the same
// pages.
struct fuzzer {
	writer w;
	uint64_t state;
	std::vector<uint32_t> ids, dirs;
	size_t made = 0;

	fuzzer(image &img, uint64_t seed) : w(img), state(seed * 0x9E3779B97F4A7C15ull + 1) {}

	uint32_t rnd()
	{
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		return static_cast<uint32_t>(state >> 11);
	}
	uint32_t below(uint32_t n) { return n ? rnd() % n : 0; }
	bool chance(uint32_t percent) { return below(100) < percent; }
	uint32_t pick(const std::vector<uint32_t> &v) { return v.empty() ? ID_ROOT : v[below(static_cast<uint32_t>(v.size()))]; }

	uint32_t kind()
	{
		static const uint32_t kinds[] = {TYPE_FILE, TYPE_FILE, TYPE_FILE, TYPE_DIR, TYPE_DIR, TYPE_DIR,
						 TYPE_SYMLINK, TYPE_HARDLINK, TYPE_HARDLINK, TYPE_SPECIAL, TYPE_SPECIAL};
		if (chance(4))
			return chance(50) ? 0 : 6 + below(10);
		return kinds[below(sizeof(kinds) / sizeof(kinds[0]))];
	}
	uint32_t mode_for(uint32_t type)
	{
		static const uint32_t types[] = {0100000, 0040000, 0120000, 0020000, 0060000, 0010000, 0140000, 0};
		uint32_t perm = chance(80) ? 0644 | (type == TYPE_DIR ? 0111 : 0) : below(07777 + 1);
		if (chance(5))
			return rnd();
		if (chance(60)) {
			switch (type) {
			case TYPE_FILE:
				return 0100000 | perm;
			case TYPE_DIR:
				return 0040000 | perm;
			case TYPE_SYMLINK:
				return 0120777;
			case TYPE_SPECIAL:
				return types[3 + below(4)] | perm;
			default:
				break;
			}
		}
		return types[below(8)] | perm;
	}
	uint32_t parent()
	{
		if (chance(75))
			return pick(dirs);
		static const uint32_t odd[] = {0, ID_ROOT, ID_LOST_FOUND, ID_UNLINKED, ID_DELETED, SUMMARY_ID,
					       MAX_OBJECT_ID - 1, MAX_OBJECT_ID, 0x0FFFFFFF};
		return chance(50) ? pick(ids) : odd[below(sizeof(odd) / sizeof(odd[0]))];
	}
	uint64_t size(uint32_t data_chunks)
	{
		if (chance(70))
			return data_chunks ? static_cast<uint64_t>(data_chunks - 1) * PAGE + 1 + below(PAGE) : below(3) * 100;
		static const uint64_t odd[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, 1ull << 40,
					       0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFEull,
					       static_cast<uint64_t>(PAGE) * 0x0FFFFFFF, static_cast<uint64_t>(PAGE) * 0x0FFFFFFF + 1};
		return chance(30) ? (static_cast<uint64_t>(rnd()) << 32 | rnd()) : odd[below(sizeof(odd) / sizeof(odd[0]))];
	}
	std::string name()
	{
		static const char *const odd[] = {"", ".", "..", "a/b", "lost+found", "x"};
		if (chance(6))
			return odd[below(sizeof(odd) / sizeof(odd[0]))];
		std::string n;
		uint32_t len = chance(5) ? 200 + below(60) : 1 + below(12);
		for (uint32_t i = 0; i < len; i++)
			n += static_cast<char>(chance(3) ? 1 + below(255) : 'a' + below(26));
		return n;
	}

	// One header page: the header's form with stray bytes, and tags that
	// fold its attributes in (YAFFS2), now and then other ones.
	void put_header(uint32_t id, const header &h, uint32_t serial)
	{
		uint8_t data[MAX_PAGE];
		make_header(h, data);
		if (chance(20)) {
			// Ends overwritten: the name, the link text, the shadowing and
			// shrink words, and YAFFS2's attribute store after the header.
			static const uint32_t spots[] = {10 + 254, 10 + 255, 300 + 159, 488, 492, 504, 508, 512, 516};
			for (uint32_t k = 1 + below(4); k--;) {
				uint32_t at = chance(50) ? spots[below(sizeof(spots) / sizeof(spots[0]))] : below(PAGE);
				if (at < PAGE)
					data[at] = static_cast<uint8_t>(rnd());
			}
		}
		if (chip.yaffs2 && chance(25)) {
			// An attribute store: a length, a name and a value, any of them odd.
			uint32_t at = 512, len = chance(50) ? 8 + below(40) : rnd();
			put32(data + at, len);
			for (uint32_t i = 4; i < 64 && at + i < PAGE; i++)
				data[at + i] = static_cast<uint8_t>(chance(50) ? 'a' + below(26) : rnd());
		}
		tags t;
		t.obj_id = id;
		t.serial = serial;
		set_extra(t, h);
		if (chance(10)) {
			t.type = below(16);
			t.parent = chance(50) ? parent() : rnd() & 0x0FFFFFFF;
			t.size = rnd();
			t.equiv = rnd() & 0x3FFFF;
			t.shrink = chance(50);
			t.shadows = chance(50);
		}
		put(data, t);
	}
	void put(const uint8_t *data, tags t)
	{
		if (w.block >= w.img.blocks || (w.block + 1 >= w.img.blocks && w.page + 1 >= PAGES_PER_BLOCK))
			return;
		if (chip.yaffs2 && chance(3))
			w.seq += chance(50) ? 0x100 : static_cast<uint32_t>(-2);
		if (chance(2))
			t.deleted = true;
		w.put(data, t);
	}

	void object(uint32_t id)
	{
		header h;
		h.type = kind();
		h.mode = mode_for(h.type);
		h.parent = parent();
		h.name = name();
		h.uid = chance(80) ? 0 : rnd();
		h.gid = chance(80) ? 0 : rnd();
		h.atime = h.mtime = h.ctime = rnd();
		h.rdev = chance(50) ? 0x0103 : rnd();
		uint32_t data_chunks = h.type == TYPE_FILE || chance(5) ? below(4) : 0;
		h.size = size(data_chunks);
		h.equiv = static_cast<int32_t>(chance(70) ? pick(ids) : chance(50) ? id : rnd());
		std::string alias;
		for (uint32_t i = 0, len = chance(10) ? 160 : below(40); i < len; i++)
			alias += static_cast<char>(chance(5) ? 1 + below(255) : 'a' + below(26));
		h.alias = alias;
		uint32_t serial = below(4);
		put_header(id, h, serial);
		made++;
		if (chance(10)) {
			// Another header of the object: renamed, moved, of another kind.
			header again = h;
			if (chance(50))
				again.type = kind();
			again.parent = parent();
			again.name = name();
			put_header(id, again, chance(70) ? (serial + 1) & 3 : below(4));
		}
		for (uint32_t c = 1; c <= data_chunks; c++) {
			tags t;
			t.obj_id = chance(95) ? id : pick(ids);
			t.chunk_id = chance(90) ? c : (chance(50) ? 1 + rnd() % 0xFFFFF : 0xFFFFF);
			t.n_bytes = c < data_chunks ? PAGE : 1 + below(PAGE);
			if (chance(5))
				t.n_bytes = chance(50) ? 0 : PAGE + 1 + below(100);
			t.serial = below(4);
			uint8_t data[MAX_PAGE];
			for (uint32_t i = 0; i < PAGE; i++)
				data[i] = static_cast<uint8_t>(id * 31 + c * 7 + i);
			put(data, t);
		}
		ids.push_back(id);
		if (h.type == TYPE_DIR)
			dirs.push_back(id);
	}

	void run(uint32_t objects)
	{
		dirs.push_back(ID_ROOT);
		for (uint32_t n = 0; n < objects; n++) {
			uint32_t id = FIRST_ID + n;
			if (chance(3)) {
				static const uint32_t odd[] = {ID_ROOT, ID_LOST_FOUND, ID_UNLINKED, ID_DELETED, SUMMARY_ID,
							       MAX_OBJECT_ID - 1, 5, 0xFF};
				id = odd[below(sizeof(odd) / sizeof(odd[0]))];
			} else if (chance(5) && !ids.empty()) {
				id = pick(ids);
			}
			object(id);
		}
	}
};

// ---- check ---------------------------------------------------------------------------------

struct checker {
	image &img;
	int errors = 0;
	struct place {
		uint32_t block, page, serial, seq;
	};
	struct object {
		bool has_header = false;
		header h;
		place at{};
		std::map<uint32_t, std::pair<place, uint32_t>> chunks;  // chunk id -> place, n_bytes
		// YAFFS1: the serials of the live copies of each place (chunk id
		// 0 the header).
		std::map<uint32_t, std::vector<uint32_t>> serials;
	};
	std::map<uint32_t, object> objects;
	size_t live = 0, deleted = 0, erased = 0, unreadable = 0, bad_blocks = 0, unscanned = 0, longer = 0;

	explicit checker(image &i) : img(i) {}

	void fault(const char *fmt, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0)
	{
		printf("fault: ");
		printf(fmt, a, b, c);
		printf("\n");
		errors++;
	}

	// YAFFS1's rule for two headers or chunks in one place: the serial one
	// ahead (mod 4) is the newer.
	static bool newer(uint32_t a, uint32_t b) { return ((b + 1) & 3) == a; }
	// YAFFS2's: the higher sequence number, in one block the later page.
	static bool newer(const place &a, const place &b)
	{
		if (!chip.yaffs2)
			return newer(a.serial, b.serial);
		return a.seq != b.seq ? a.seq > b.seq : a.page > b.page;
	}

	// A YAFFS2 block a mount scans: one of written blocks' sequence numbers
	// in its first page (the checkpoint's blocks and erased ones are not).
	bool scanned_block(uint32_t b, uint32_t *seq)
	{
		uint8_t raw[MAX_RAW];
		img.read(b, 0, raw);
		tags t = page_tags(raw);
		*seq = t.seq;
		if (!t.used || t.ecc < 0)
			return true;
		if (t.seq >= FIRST_SEQUENCE && t.seq < SEQUENCE_LIMIT)
			return true;
		unscanned++;
		return false;
	}
	void run()
	{
		uint8_t raw[MAX_RAW];
		for (uint32_t b = 0; b < img.blocks; b++) {
			if (img.bad(b)) {
				bad_blocks++;
				continue;
			}
			uint32_t block_seq = 0;
			if (chip.yaffs2 && !scanned_block(b, &block_seq))
				continue;
			for (uint32_t p = 0; p < PAGES_PER_BLOCK; p++) {
				img.read(b, p, raw);
				tags t = page_tags(raw);
				// A page whose tags cannot be read is a dead chunk to the
				// mount (a program the power cut left half done).
				if (t.ecc < 0) {
					unreadable++;
					continue;
				}
				if (!t.used) {
					erased++;
					continue;
				}
				if (t.deleted) {
					deleted++;
					continue;
				}
				if (chip.yaffs2 && t.obj_id == SUMMARY_ID)
					continue;  // the block's summary: its tags again
				if (chip.yaffs2 && t.seq != block_seq) {
					fault("block %u page %u: sequence number %u not its block's", b, p, t.seq);
					continue;
				}
				for (uint32_t step = 0; step < PAGE / 256; step++)
					if (hamming_correct(raw + 256 * step, raw + PAGE + ecc_at(step)) < 0)
						fault("block %u page %u: data beyond repair in step %u", b, p, step);
				live++;
				if (t.obj_id == 0 || t.obj_id >= MAX_OBJECT_ID) {
					fault("block %u page %u: object id %u out of range", b, p, t.obj_id);
					continue;
				}
				object &o = objects[t.obj_id];
				place here{b, p, t.serial, t.seq};
				if (!chip.yaffs2)
					o.serials[t.chunk_id].push_back(t.serial);
				if (t.chunk_id == 0) {
					header h = read_header(raw);
					if (t.has_extra && (t.parent != h.parent || t.type != h.type))
						fault("object %u: tags of parent %u and type %u disagree with the header", t.obj_id,
						      t.parent, t.type);
					if (!o.has_header || newer(here, o.at)) {
						o.has_header = true;
						o.h = h;
						o.at = here;
					}
				} else {
					if (t.n_bytes > PAGE)
						fault("object %u chunk %u: %u bytes", t.obj_id, t.chunk_id, t.n_bytes);
					auto it = o.chunks.find(t.chunk_id);
					if (it == o.chunks.end() || newer(here, it->second.first))
						o.chunks[t.chunk_id] = {here, t.n_bytes};
				}
			}
		}
		check_objects();
		printf("mkyaffs: %zu objects, %zu live chunks, %zu deleted, %zu erased, %zu unreadable, %zu bad blocks",
		       objects.size(), live, deleted, erased, unreadable, bad_blocks);
		if (chip.yaffs2)
			printf(", %zu blocks not scanned", unscanned);
		else
			printf(", %zu files longer than their header", longer);
		printf(": %s\n", errors ? "faults" : "clean");
	}

	bool is_dir(uint32_t id) const
	{
		if (id == ID_ROOT || id == ID_LOST_FOUND || id == ID_UNLINKED || id == ID_DELETED)
			return true;
		auto it = objects.find(id);
		return it != objects.end() && it->second.has_header && it->second.h.type == TYPE_DIR;
	}

	void check_objects()
	{
		for (auto &[id, o] : objects) {
			if (!o.has_header) {
				fault("object %u: data chunks without a header", id);
				continue;
			}
			const header &h = o.h;
			if (h.type < TYPE_FILE || h.type > TYPE_SPECIAL)
				fault("object %u: header type %u", id, h.type);
			if (h.name.empty() && id > ID_ROOT)
				fault("object %u: no name", id);
			if (id > ID_DELETED && !is_dir(h.parent))
				fault("object %u: parent %u is not a directory", id, h.parent);
			if (id <= ID_DELETED && h.type != TYPE_DIR)
				fault("object %u: a special directory's header of type %u", id, h.type);
			if (h.type != TYPE_FILE && !o.chunks.empty())
				fault("object %u: data chunks for a header of type %u", id, h.type);
			if (h.type == TYPE_HARDLINK) {
				auto t = objects.find(static_cast<uint32_t>(h.equiv));
				if (t == objects.end() || !t->second.has_header)
					fault("object %u: hard link to missing object %u", id, static_cast<uint32_t>(h.equiv));
			}
			// (A file on its way out keeps its data until the collector gets to it.)
			if (h.type == TYPE_FILE && !chip.yaffs2 && h.parent != ID_UNLINKED && h.parent != ID_DELETED) {
				uint64_t end = 0;
				for (auto &[chunk, c] : o.chunks)
					end = std::max<uint64_t>(end, static_cast<uint64_t>(chunk - 1) * PAGE + c.second);
				longer += end > h.size;
			}
			// YAFFS1 orders two live copies of a place by their serials,
			// the newer one step ahead: two copies otherwise apart, or a
			// third, leave the mount the older one as often as not.
			for (auto &[chunk, serials] : o.serials) {
				if (serials.size() > 2)
					fault("object %u chunk %u: %u live copies", id, chunk, static_cast<uint32_t>(serials.size()));
				else if (serials.size() == 2 && !newer(serials[0], serials[1]) && !newer(serials[1], serials[0]))
					fault("object %u chunk %u: two live copies of serials %u apart", id, chunk,
					      (serials[1] - serials[0]) & 3);
			}
			// The root is reached through directories within 100 steps.
			uint32_t at = h.parent;
			int steps = 0;
			while (at != ID_ROOT && at != ID_LOST_FOUND && at != ID_UNLINKED && at != ID_DELETED && steps < 100) {
				auto p = objects.find(at);
				if (p == objects.end() || !p->second.has_header)
					break;
				at = p->second.h.parent;
				steps++;
			}
			if (steps >= 100)
				fault("object %u: its parents loop", id);
		}
	}
};

// ---- chunk ---------------------------------------------------------------------------------

void write_chunk(image &img, uint32_t block, uint32_t page, const tags &t, const header *h)
{
	uint8_t data[MAX_PAGE];
	if (h)
		make_header(*h, data);
	else
		for (uint32_t i = 0; i < PAGE; i++)
			data[i] = static_cast<uint8_t>(i < t.n_bytes ? (t.obj_id * 31 + t.chunk_id * 7 + i) : 0xFF);
	uint8_t raw[MAX_RAW];
	make_page(data, t, raw);
	img.program(block, page, raw);
}

uint32_t number(const char *s)
{
	char *end;
	unsigned long v = strtoul(s, &end, 0);
	if (*end)
		die("not a number: %s", s);
	return static_cast<uint32_t>(v);
}

constexpr const char USAGE[] =
	"usage: mkyaffs build --nand IMAGE [--chip small|large] [--partition N] [--owner UID:GID] DIR\n"
	"       mkyaffs check --nand IMAGE [--partition N]\n"
	"       mkyaffs chunk --nand IMAGE [--chip small|large] [--partition N] --block B --page P --obj ID\n"
	"             [--data-chunk C --bytes N | --header TYPE:PARENT:NAME[:SIZE]]\n"
	"             [--serial S] [--seq Q] [--deleted]\n"
	"             [--mode M] [--equiv ID] [--alias TEXT] [--rdev N]\n"
	"       mkyaffs fuzz --nand IMAGE [--chip small|large] [--partition N] --seed S [--objects N]\n"
	"       mkyaffs --help\n"
	"build writes the tree under DIR into the partition (0: boot, 1: rootfs, the default);\n"
	"check reads the partition as a mount would and reports what is wrong (exit status 1);\n"
	"chunk programs one page with the tags and content given. Header types: 1 file,\n"
	"2 symbolic link, 3 directory, 4 hard link, 5 special;\n"
	"fuzz erases the partition and writes a file system no kernel writes, drawn from the seed.\n";

}  // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h"))) {
		fputs(USAGE, stdout);
		return 0;
	}
	if (argc < 2)
		die("usage: mkyaffs build|check|chunk --nand IMAGE [options] (mkyaffs --help)%s");
	std::string cmd = argv[1];
	const char *nand = nullptr, *owner = nullptr, *dir = nullptr, *hdr = nullptr, *chip_name = nullptr;
	const char *mode = nullptr, *equiv = nullptr, *alias = nullptr, *rdev = nullptr, *seed = nullptr;
	uint32_t objects = 40;
	int partition = 1;
	uint32_t block = 0, page = 0;
	tags t;
	bool have_data = false;
	for (int i = 2; i < argc; i++) {
		std::string a = argv[i];
		auto value = [&]() -> const char * {
			if (i + 1 >= argc)
				die("%s needs a value", a.c_str());
			return argv[++i];
		};
		if (a == "--help" || a == "-h") {
			fputs(USAGE, stdout);
			return 0;
		}
		if (a == "--nand")
			nand = value();
		else if (a == "--partition")
			partition = static_cast<int>(number(value()));
		else if (a == "--owner")
			owner = value();
		else if (a == "--block")
			block = number(value());
		else if (a == "--page")
			page = number(value());
		else if (a == "--obj")
			t.obj_id = number(value());
		else if (a == "--data-chunk")
			t.chunk_id = number(value()), have_data = true;
		else if (a == "--bytes")
			t.n_bytes = number(value());
		else if (a == "--serial")
			t.serial = number(value());
		else if (a == "--seq")
			t.seq = number(value());
		else if (a == "--chip")
			chip_name = value();
		else if (a == "--deleted")
			t.deleted = true;
		else if (a == "--header")
			hdr = value();
		else if (a == "--mode")
			mode = value();
		else if (a == "--equiv")
			equiv = value();
		else if (a == "--alias")
			alias = value();
		else if (a == "--rdev")
			rdev = value();
		else if (a == "--seed")
			seed = value();
		else if (a == "--objects")
			objects = number(value());
		else if (a[0] != '-' && !dir)
			dir = argv[i];
		else
			die("unknown argument %s", a.c_str());
	}
	if (!nand)
		die("--nand IMAGE is needed%s");
	if (partition != 0 && partition != 1)
		die("the partition is 0 or 1%s");
	image img;
	if (chip_name && strcmp(chip_name, "small") && strcmp(chip_name, "large"))
		die("--chip small or large, not %s", chip_name);
	img.open(nand, partition, cmd == "check", chip_name);

	if (cmd == "build") {
		if (!dir)
			die("build needs a directory%s");
		img.erase_partition();
		writer w(img);
		if (owner) {
			unsigned uid, gid;
			if (sscanf(owner, "%u:%u", &uid, &gid) != 2)
				die("--owner UID:GID, not %s", owner);
			w.keep_owner = false;
			w.uid = uid;
			w.gid = gid;
		}
		w.dir(dir, ID_ROOT);
		printf("mkyaffs: %zu objects in %zu pages\n", w.objects, w.pages);
		fclose(img.f);
		return 0;
	}
	if (cmd == "fuzz") {
		if (!seed)
			die("fuzz needs --seed%s");
		img.erase_partition();
		fuzzer z(img, number(seed));
		z.run(objects);
		printf("mkyaffs: seed %s: %zu objects in %zu pages\n", seed, z.made, z.w.pages);
		fclose(img.f);
		return 0;
	}
	if (cmd == "check") {
		checker c(img);
		c.run();
		fclose(img.f);
		return c.errors ? 1 : 0;
	}
	if (cmd == "chunk") {
		if (block >= img.blocks || page >= PAGES_PER_BLOCK)
			die("no such block or page%s");
		if (!t.obj_id || (!have_data && !hdr))
			die("chunk needs --obj and --data-chunk or --header%s");
		if (!hdr && (mode || equiv || alias || rdev))
			die("--mode, --equiv, --alias and --rdev belong to a --header%s");
		header h;
		if (hdr) {
			char name[256] = {};
			unsigned type, parent;
			unsigned long long size = 0;
			int n = sscanf(hdr, "%u:%u:%255[^:]:%llu", &type, &parent, name, &size);
			if (n < 3)
				die("--header TYPE:PARENT:NAME[:SIZE], not %s", hdr);
			h.type = type;
			h.parent = parent;
			h.name = name;
			h.size = size;
			h.mode = mode ? number(mode) : (type == TYPE_DIR ? 040755 : 0100644);
			if (equiv)
				h.equiv = static_cast<int32_t>(number(equiv));
			if (alias)
				h.alias = alias;
			if (rdev)
				h.rdev = number(rdev);
			t.chunk_id = 0;
			t.n_bytes = 0;
			set_extra(t, h);
		}
		if (chip.yaffs2 && !t.seq)
			t.seq = FIRST_SEQUENCE;
		write_chunk(img, block, page, t, hdr ? &h : nullptr);
		fclose(img.f);
		return 0;
	}
	die("unknown command %s", cmd.c_str());
}
