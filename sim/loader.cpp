/*
 * Builds the guest's memory as it stands at kernel entry and returns the entry registers.
 * boot_load runs the steps in order: the fill, the image, the optional initrd, the argument
 * vector. The later steps depend on the image's bounds: the initrd goes above image.end and the
 * arguments below image.lowest, so the image has to be loaded first. Guest addresses are reduced
 * to physical offsets into ram and checked against its size before a copy. Failures leave through
 * fail as a LoadError.
 */
#include "loader.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {

namespace {

[[noreturn]] void fail(const std::string &message) { throw LoadError{message}; }

u16 le16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
// The top byte is widened to u32 before the shift; as an int, a value of 0x80 or more would run
// into the sign bit.
u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

void put32(u8 *ram, u32 phys, u32 v)
{
	ram[phys] = v & 0xff;
	ram[phys + 1] = (v >> 8) & 0xff;
	ram[phys + 2] = (v >> 16) & 0xff;
	ram[phys + 3] = v >> 24;
}

// kseg0/kseg1 addresses map straight onto physical memory; anything else
// is taken as physical already (a raw address given without segment).
u32 to_phys(u32 addr) { return addr >= 0x80000000 && addr < 0xC0000000 ? addr & 0x1FFFFFFF : addr; }

// len is 64-bit, so the sum cannot wrap and a huge length is caught.
void check_range(u32 ram_size, u32 phys, u64 len, const char *what)
{
	if (phys + len > ram_size) {
		char text[128];
		snprintf(text, sizeof(text), "%s does not fit in RAM (0x%08x + 0x%llx > 0x%08x)", what,
			 phys, static_cast<unsigned long long>(len), ram_size);
		fail(text);
	}
}

constexpr u32 PT_LOAD = 1;
constexpr u32 SHT_SYMTAB = 2;
constexpr u16 EM_MIPS = 8;

void read_symbols(const std::vector<u8> &f, SymbolTable &symbols)
{
	// Symbols are optional: a missing or malformed table is passed over and the image still loads.
	u32 shoff = le32(&f[0x20]);
	u16 shentsize = le16(&f[0x2E]), shnum = le16(&f[0x30]);
	if (shoff == 0 || shentsize < 40 || shoff + u64(shnum) * shentsize > f.size())
		return;
	for (u16 i = 0; i < shnum; i++) {
		const u8 *sh = &f[shoff + i * shentsize];
		if (le32(sh + 4) != SHT_SYMTAB)
			continue;
		u32 off = le32(sh + 16), size = le32(sh + 20), link = le32(sh + 24);
		u32 entsize = le32(sh + 36);
		// link is the section index of the string table that holds this symbol table's names.
		if (link >= shnum || entsize < 16 || off + u64(size) > f.size())
			continue;
		const u8 *strh = &f[shoff + link * shentsize];
		u32 stroff = le32(strh + 16), strsize = le32(strh + 20);
		if (stroff + u64(strsize) > f.size())
			continue;
		for (u32 s = entsize; s + 16 <= size; s += entsize) {  // entry 0 is null
			const u8 *sym = &f[off + s];
			u32 name = le32(sym), value = le32(sym + 4), ssize = le32(sym + 8);
			u8 type = sym[12] & 0xf;
			u16 shndx = le16(sym + 14);
			// Defined functions, objects and plain labels only: sections
			// and file names say nothing about an address.
			// Absolute symbols (the linker's _gp and friends) name no place
			// in the image and would capture every nearby address.
			if (shndx == 0 || shndx >= 0xff00 || type > 2 || name >= strsize)
				continue;
			const char *text = reinterpret_cast<const char *>(&f[stroff + name]);
			// A name that reaches the end of the string table without a NUL is dropped, as is an
			// empty one.
			size_t len = strnlen(text, strsize - name);
			if (len == 0 || len == strsize - name)
				continue;
			// Type 1 is a data object; the last argument is true for functions and untyped labels.
			symbols.add(std::string(text, len), value, ssize, type != 1);
		}
	}
	symbols.finish();
}

Image load_elf(u8 *ram, u32 ram_size, const std::vector<u8> &f)
{
	// 52 bytes is the whole ELF32 header, so the fixed offsets read below lie inside the file.
	if (f.size() < 52 || f[4] != 1)
		fail("not a 32-bit ELF file");
	if (f[5] != 1)
		fail("not a little-endian ELF file");
	if (le16(&f[0x12]) != EM_MIPS)
		fail("not a MIPS ELF file");
	u32 phoff = le32(&f[0x1C]);
	u16 phentsize = le16(&f[0x2A]), phnum = le16(&f[0x2C]);
	if (phentsize < 32 || phoff + u64(phnum) * phentsize > f.size())
		fail("bad ELF program headers");

	Image image;
	image.elf = true;
	bool any = false;
	for (u16 i = 0; i < phnum; i++) {
		const u8 *ph = &f[phoff + i * phentsize];
		if (le32(ph) != PT_LOAD)
			continue;
		u32 offset = le32(ph + 4), vaddr = le32(ph + 8), paddr = le32(ph + 12);
		u32 filesz = le32(ph + 16), memsz = le32(ph + 20);
		if (memsz == 0)
			continue;
		// With filesz no larger than memsz, the range check on memsz below also covers the bytes
		// copied.
		if (filesz > memsz || offset + u64(filesz) > f.size())
			fail("bad ELF segment");
		(void)paddr;
		// The loader runs before any mapping exists: only segments in
		// the unmapped kernel segments can be placed. Linkers may add a
		// header segment in user space; it is not part of the image.
		if (vaddr < 0x80000000 || vaddr >= 0xC0000000) {
			char text[96];
			snprintf(text, sizeof(text),
				 "skipped an ELF segment at 0x%08x (not in kseg0 or kseg1)", vaddr);
			image.warnings.push_back(text);
			continue;
		}
		u32 phys = vaddr & 0x1FFFFFFF;
		check_range(ram_size, phys, memsz, "ELF segment");
		// Only the file's bytes: the zero area past them is the kernel's
		// to clear, and --fill checks that it does.
		memcpy(ram + phys, &f[offset], filesz);
		// Bounds are kept as kseg0 addresses so that segments linked in either window compare
		// correctly: 0xA0002000 counts as 0x80002000.
		u32 kaddr = phys | kKseg0;
		if (!any || kaddr < image.lowest)
			image.lowest = kaddr;
		// memsz rather than filesz, so an initrd placed at the end stays clear of the kernel's
		// zeroed data.
		if (!any || kaddr + memsz > image.end)
			image.end = kaddr + memsz;
		any = true;
	}
	if (!any)
		fail("ELF file has nothing to load");
	read_symbols(f, image.symbols);
	return image;
}

}  // namespace

std::vector<u8> read_file(const std::string &path)
{
	// Opened at the end, so that tellg gives the size.
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	if (!in)
		fail("cannot open " + path);
	// In one read: kernel images with their symbols are megabytes.
	std::streamoff size = in.tellg();
	if (size < 0)
		fail("cannot read " + path);
	std::vector<u8> data((size_t)size);
	in.seekg(0);
	if (size && !in.read(reinterpret_cast<char *>(data.data()), size))
		fail("cannot read " + path);
	return data;
}

Image load_image(u8 *ram, u32 ram_size, const std::vector<u8> &file, bool raw, u32 raw_addr)
{
	bool elf = file.size() >= 4 && file[0] == 0x7f && file[1] == 'E' && file[2] == 'L' &&
		   file[3] == 'F';
	// With raw set, even an ELF file is copied byte for byte, headers included.
	if (elf && !raw)
		return load_elf(ram, ram_size, file);
	Image image;
	u32 phys = to_phys(raw_addr);
	check_range(ram_size, phys, file.size(), "raw image");
	memcpy(ram + phys, file.data(), file.size());
	image.lowest = phys | kKseg0;
	image.end = image.lowest + static_cast<u32>(file.size());
	return image;
}

u32 place_arguments(u8 *ram, u32 ram_size, const std::vector<std::string> &words, u32 limit)
{
	u64 strings = 0;
	for (const std::string &w : words)
		strings += w.size() + 1;
	// One slot more than there are words, for the closing NULL.
	u64 vector = 4 * (words.size() + 1);
	if (limit > kArgAreaEnd)
		limit = kArgAreaEnd;
	if (limit > ram_size)
		limit = ram_size;
	// Tested before the subtraction below, which therefore cannot wrap. kArgAreaStart is a
	// multiple of 16, so rounding base down cannot take it under that start.
	if (vector + strings + kArgAreaStart > limit)
		fail("boot arguments do not fit below the image");
	// The vector first, 16-byte aligned, then the strings in order.
	u32 base = static_cast<u32>((limit - vector - strings) & ~u64(15));
	u32 str = base + static_cast<u32>(vector);
	for (size_t i = 0; i < words.size(); i++) {
		put32(ram, base + 4 * static_cast<u32>(i), str | kKseg0);
		memcpy(ram + str, words[i].c_str(), words[i].size() + 1);
		str += static_cast<u32>(words[i].size()) + 1;
	}
	put32(ram, base + 4 * static_cast<u32>(words.size()), 0);
	return base | kKseg0;
}

// An end of 0x80123001 gives 0x00124000; an end already on a 4 KiB boundary is kept.
u32 initrd_address(const Image &image) { return ((image.end & 0x1FFFFFFF) + 0xFFF) & ~0xFFFu; }

std::vector<std::string> default_words(bool rb532a)
{
	if (rb532a)
		return {"HZ=200000000", "board=500r5", "console=ttyS0,115200"};
	return {"HZ=132000000", "console=ttyS0,115200"};
}

BootInfo boot_load(u8 *ram, u32 ram_size, const LoadOptions &opts, Image *image)
{
	// Has to come first, since it overwrites all of RAM. A negative fill leaves RAM as it was.
	if (opts.fill >= 0)
		memset(ram, opts.fill, ram_size);
	std::vector<u8> file = read_file(opts.image_path);
	*image = load_image(ram, ram_size, file, opts.raw, opts.raw_addr);

	BootInfo boot;
	boot.words = opts.words;
	if (!opts.initrd_path.empty()) {
		std::vector<u8> rd = read_file(opts.initrd_path);
		u32 phys = initrd_address(*image);
		check_range(ram_size, phys, rd.size(), "initrd");
		memcpy(ram + phys, rd.data(), rd.size());
		char start[32], size[32];
		snprintf(start, sizeof(start), "rd_start=0x%08x", phys | kKseg0);
		snprintf(size, sizeof(size), "rd_size=%u", static_cast<u32>(rd.size()));
		// Clamped to the end of the vector, because an insert position past it would be invalid.
		size_t at = opts.initrd_words_at < boot.words.size() ? opts.initrd_words_at
								      : boot.words.size();
		boot.words.insert(boot.words.begin() + at, {start, size});
	}
	boot.a0 = static_cast<u32>(boot.words.size());
	// Runs after the initrd words were inserted, so argc and argv both include them.
	boot.a1 = place_arguments(ram, ram_size, boot.words, image->lowest & 0x1FFFFFFF);
	// Execution starts at the lowest loaded address; the ELF header's entry field is not
	// consulted.
	boot.pc = image->lowest;
	return boot;
}

}  // namespace sim
