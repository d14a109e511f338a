// mkyaffs: YAFFS1 images in the emulator's NAND image file (the board's
// small-page chip: 4096 blocks of 32 pages of 512 data and 16 spare bytes,
// each page stored as its 528 bytes in order).
//
//   mkyaffs build --nand IMAGE [--partition N] [--owner UID:GID] DIR
//       writes the tree under DIR as a fresh YAFFS1 file system into the
//       partition (0: the boot partition, blocks 0-255; 1, the default: the
//       rootfs partition, blocks 256-4095); the partition is erased first,
//       blocks with a factory mark are skipped. The image is made erased
//       when it does not exist.
//   mkyaffs check --nand IMAGE [--partition N]
//       reads the partition as a mount would and checks what it must hold:
//       readable tags and pages, one live header per object of a known
//       kind, parents that are directories, names, every data chunk owned
//       by a file and inside its size, no two live chunks in one place of
//       equal serial, every object reachable from the root. Prints what it
//       found; exit status 1 when anything is wrong.
//   mkyaffs chunk --nand IMAGE [--partition N] --block B --page P --obj ID
//         [--data-chunk C --bytes N | --header TYPE:PARENT:NAME[:SIZE]]
//         [--serial S] [--deleted]
//       programs one page of the partition's block B with the tags and
//       content given: states a kernel never leaves, for the mount's tests.
//
// The formats are the ones a mounted file system uses: the 9-byte YAFFS1
// tags with their 12-bit code in the free spare bytes, the 512-byte object
// header, and the NAND driver's Hamming code over each 256-byte half.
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

namespace {

constexpr uint32_t PAGE = 512, SPARE = 16, RAW = PAGE + SPARE, PAGES_PER_BLOCK = 32, CHIP_BLOCKS = 4096;
constexpr uint32_t BOOT_BLOCKS = 256;  // the boot partition: 4 MiB
constexpr uint32_t MARK_BYTE = 5;      // the factory bad-block mark
// The board's spare layout: the Hamming code of each 256-byte half, and the
// free bytes in the order automatic placement fills them.
constexpr uint32_t ECC_POS[6] = {8, 9, 10, 13, 14, 15};
constexpr uint32_t FREE_POS[9] = {0, 1, 2, 3, 6, 7, 11, 12, 4};

constexpr uint32_t TYPE_FILE = 1, TYPE_SYMLINK = 2, TYPE_DIR = 3, TYPE_HARDLINK = 4, TYPE_SPECIAL = 5;
constexpr uint32_t ID_ROOT = 1, ID_LOST_FOUND = 2, ID_UNLINKED = 3, ID_DELETED = 4, FIRST_ID = 0x100;
constexpr uint32_t MAX_OBJECT_ID = 0x40000;
constexpr uint32_t LIVE_FLAG = 1u << 30;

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

	void open(const char *path, int partition, bool read_only)
	{
		f = fopen(path, read_only ? "rb" : "r+b");
		if (!f && read_only)
			die("cannot open %s", path);
		if (!f) {
			f = fopen(path, "w+b");
			if (!f)
				die("cannot open %s", path);
			std::vector<uint8_t> erased(RAW * PAGES_PER_BLOCK, 0xFF);
			for (uint32_t b = 0; b < CHIP_BLOCKS; b++)
				fwrite(erased.data(), 1, erased.size(), f);
		}
		fseek(f, 0, SEEK_END);
		if (ftell(f) != static_cast<long>(RAW) * PAGES_PER_BLOCK * CHIP_BLOCKS)
			die("%s is not an image of the board's chip", path);
		first_block = partition == 0 ? 0 : BOOT_BLOCKS;
		blocks = partition == 0 ? BOOT_BLOCKS : CHIP_BLOCKS - BOOT_BLOCKS;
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
		uint8_t old[RAW];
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
	bool bad(uint32_t block) const
	{
		uint8_t raw[RAW];
		for (uint32_t p = 0; p < 2; p++) {
			read(block, p, raw);
			if (raw[PAGE + MARK_BYTE] != 0xFF)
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

// ---- YAFFS1 tags ---------------------------------------------------------------------------

struct tags {
	bool used = false, deleted = false;
	uint32_t obj_id = 0, chunk_id = 0, n_bytes = 0, serial = 0;
	int ecc = 0;  // 0 clean, 1 corrected, -1 uncorrectable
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
	t.deleted = __builtin_popcount(in[8]) < 7;
	uint32_t d = ((w1 >> 18) & 0xFFF) ^ tags_code(w0, w1);
	if (d) {
		if (d > 64) {
			t.ecc = -1;
			return t;
		}
		uint32_t bit = d - 1;
		(bit < 32 ? w0 : w1) ^= 1u << (bit % 32);
		t.ecc = 1;
	}
	t.used = true;
	t.chunk_id = w0 & 0xFFFFF;
	t.serial = (w0 >> 20) & 3;
	t.n_bytes = w0 >> 22;
	t.obj_id = w1 & 0x3FFFF;
	return t;
}

// A page: data (with its Hamming code) and tags in the free spare bytes.
void make_page(const uint8_t data[PAGE], const tags &t, uint8_t raw[RAW])
{
	memset(raw, 0xFF, RAW);
	memcpy(raw, data, PAGE);
	for (int step = 0; step < 2; step++)
		hamming(data + 256 * step, raw + PAGE + ECC_POS[3 * step]);
	// hamming writes 3 consecutive bytes; the layout's positions are 8-10 and 13-15.
	uint8_t packed[9];
	pack_tags(t, packed);
	for (int i = 0; i < 9; i++)
		raw[PAGE + FREE_POS[i]] = packed[i];
}

// ---- Object headers ------------------------------------------------------------------------

struct header {
	uint32_t type = 0, parent = 0, mode = 0, uid = 0, gid = 0, atime = 0, mtime = 0, ctime = 0, rdev = 0;
	int32_t equiv = -1;
	uint64_t size = 0;
	std::string name, alias;
};

void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t get32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	return v;
}

void make_header(const header &h, uint8_t out[PAGE])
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
}

header read_header(const uint8_t in[PAGE])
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

struct writer {
	image &img;
	uint32_t block = 0, page = 0;
	uint32_t next_id = FIRST_ID;
	uint32_t uid = 0, gid = 0;
	bool keep_owner = true;
	std::map<std::pair<dev_t, ino_t>, uint32_t> inodes;  // hard links
	size_t pages = 0, objects = 0;

	explicit writer(image &i) : img(i) {}

	void put(const uint8_t data[PAGE], const tags &t)
	{
		while (block < img.blocks && (page == 0 && img.bad(block))) {
			block++;
		}
		if (block >= img.blocks)
			die("the tree does not fit in the partition%s");
		uint8_t raw[RAW];
		make_page(data, t, raw);
		img.program(block, page, raw);
		pages++;
		if (++page == PAGES_PER_BLOCK) {
			page = 0;
			block++;
		}
	}

	void put_header(uint32_t id, const header &h)
	{
		uint8_t data[PAGE];
		make_header(h, data);
		tags t;
		t.obj_id = id;
		t.chunk_id = 0;
		t.n_bytes = 0;
		t.serial = 0;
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
		uint8_t data[PAGE];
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

// ---- check ---------------------------------------------------------------------------------

struct checker {
	image &img;
	int errors = 0;
	struct place {
		uint32_t block, page, serial;
	};
	struct object {
		bool has_header = false;
		header h;
		place at{};
		std::map<uint32_t, std::pair<place, uint32_t>> chunks;  // chunk id -> place, n_bytes
	};
	std::map<uint32_t, object> objects;
	size_t live = 0, deleted = 0, erased = 0, bad_blocks = 0;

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

	void run()
	{
		uint8_t raw[RAW];
		for (uint32_t b = 0; b < img.blocks; b++) {
			if (img.bad(b)) {
				bad_blocks++;
				continue;
			}
			for (uint32_t p = 0; p < PAGES_PER_BLOCK; p++) {
				img.read(b, p, raw);
				uint8_t spare[9];
				for (int i = 0; i < 9; i++)
					spare[i] = raw[PAGE + FREE_POS[i]];
				tags t = unpack_tags(spare);
				if (t.ecc < 0) {
					fault("block %u page %u: tags beyond repair", b, p);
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
				for (int step = 0; step < 2; step++)
					if (hamming_correct(raw + 256 * step, raw + PAGE + ECC_POS[3 * step]) < 0)
						fault("block %u page %u: data beyond repair in half %u", b, p, static_cast<uint32_t>(step));
				live++;
				if (t.obj_id == 0 || t.obj_id >= MAX_OBJECT_ID) {
					fault("block %u page %u: object id %u out of range", b, p, t.obj_id);
					continue;
				}
				object &o = objects[t.obj_id];
				place here{b, p, t.serial};
				if (t.chunk_id == 0) {
					header h = read_header(raw);
					if (o.has_header && o.at.serial == t.serial)
						fault("object %u: two live headers of serial %u", t.obj_id, t.serial);
					if (!o.has_header || newer(t.serial, o.at.serial)) {
						o.has_header = true;
						o.h = h;
						o.at = here;
					}
				} else {
					if (t.n_bytes > PAGE)
						fault("object %u chunk %u: %u bytes", t.obj_id, t.chunk_id, t.n_bytes);
					auto it = o.chunks.find(t.chunk_id);
					if (it != o.chunks.end() && it->second.first.serial == t.serial)
						fault("object %u chunk %u: two live copies of serial %u", t.obj_id, t.chunk_id, t.serial);
					if (it == o.chunks.end() || newer(t.serial, it->second.first.serial))
						o.chunks[t.chunk_id] = {here, t.n_bytes};
				}
			}
		}
		check_objects();
		printf("mkyaffs: %zu objects, %zu live chunks, %zu deleted, %zu erased, %zu bad blocks: %s\n",
		       objects.size(), live, deleted, erased, bad_blocks, errors ? "faults" : "clean");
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
			if (h.type == TYPE_FILE) {
				for (auto &[chunk, c] : o.chunks) {
					uint64_t start = static_cast<uint64_t>(chunk - 1) * PAGE;
					if (start >= h.size && h.size > 0)
						fault("object %u chunk %u: beyond the size", id, chunk);
					if (start + c.second > h.size && h.parent != ID_UNLINKED && h.parent != ID_DELETED &&
					    start < h.size)
						fault("object %u chunk %u: holds bytes beyond the size", id, chunk);
				}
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
	uint8_t data[PAGE];
	if (h)
		make_header(*h, data);
	else
		for (uint32_t i = 0; i < PAGE; i++)
			data[i] = static_cast<uint8_t>(i < t.n_bytes ? (t.obj_id * 31 + t.chunk_id * 7 + i) : 0xFF);
	uint8_t raw[RAW];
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

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		die("usage: mkyaffs build|check|chunk --nand IMAGE [options]%s");
	std::string cmd = argv[1];
	const char *nand = nullptr, *owner = nullptr, *dir = nullptr, *hdr = nullptr;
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
		else if (a == "--deleted")
			t.deleted = true;
		else if (a == "--header")
			hdr = value();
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
	img.open(nand, partition, cmd == "check");

	if (cmd == "build") {
		if (!dir)
			die("build needs a directory%s");
		for (uint32_t b = 0; b < img.blocks; b++)
			if (!img.bad(b))
				img.erase(b);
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
			h.mode = (type == TYPE_DIR ? 040755 : 0100644);
			t.chunk_id = 0;
			t.n_bytes = 0;
		}
		write_chunk(img, block, page, t, hdr ? &h : nullptr);
		fclose(img.f);
		return 0;
	}
	die("unknown command %s", cmd.c_str());
}
