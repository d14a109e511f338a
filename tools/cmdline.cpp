// cmdline: write text into a kernel image's embedded command-line area.
//
//   cmdline IMAGE TEXT     store TEXT (zero-terminated, rest of the buffer
//                          cleared) after the "CMDLINE:" tag
//   cmdline IMAGE          print the text stored there
//
// IMAGE is the kernel ELF or the raw image; the area sits at image offset
// 0x408 (address 0x80101408) in both, the text buffer of 1040 bytes after
// the 8-byte tag.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t area_address = 0x80101408;
constexpr uint32_t image_address = 0x80101000;
constexpr size_t text_size = 1040;

[[noreturn]] void fail(const std::string &text)
{
	std::cerr << "cmdline: " << text << "\n";
	std::exit(1);
}

template <typename T>
T get(const std::vector<char> &f, size_t off)
{
	T v;
	if (off + sizeof(T) > f.size())
		fail("truncated image");
	std::memcpy(&v, f.data() + off, sizeof(T));
	return v;
}

// File offset of the area: through the program headers of an ELF32 file, or
// the fixed offset of a raw image.
size_t area_offset(const std::vector<char> &f)
{
	if (f.size() >= 52 && std::memcmp(f.data(), "\177ELF", 4) == 0) {
		if (f[4] != 1 || f[5] != 1)
			fail("not a 32-bit little-endian ELF file");
		uint32_t phoff = get<uint32_t>(f, 28);
		uint16_t phentsize = get<uint16_t>(f, 42), phnum = get<uint16_t>(f, 44);
		for (unsigned i = 0; i < phnum; i++) {
			size_t ph = phoff + size_t(i) * phentsize;
			uint32_t type = get<uint32_t>(f, ph), offset = get<uint32_t>(f, ph + 4);
			uint32_t vaddr = get<uint32_t>(f, ph + 8), filesz = get<uint32_t>(f, ph + 16);
			if (type == 1 && vaddr <= area_address &&
			    area_address + 8 + text_size <= vaddr + uint64_t(filesz))
				return offset + (area_address - vaddr);
		}
		fail("no loaded segment holds the command-line area");
	}
	return area_address - image_address;
}

}  // namespace

const char kUsage[] =
	"usage: cmdline IMAGE [TEXT]\n"
	"  prints the text of the command-line area embedded in IMAGE (an ELF or raw\n"
	"  kernel image: \"CMDLINE:\" at image offset 0x408, then a 1040-byte buffer),\n"
	"  or sets it to TEXT\n";

int main(int argc, char **argv)
{
	if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
		std::cout << kUsage;
		return 0;
	}
	if (argc != 2 && argc != 3) {
		std::cerr << kUsage;
		return 1;
	}
	std::vector<char> f;
	{
		std::ifstream in(argv[1], std::ios::binary);
		if (!in)
			fail(std::string("cannot read ") + argv[1]);
		f.assign(std::istreambuf_iterator<char>(in), {});
	}
	size_t off = area_offset(f);
	if (off + 8 + text_size > f.size() || std::memcmp(f.data() + off, "CMDLINE:", 8) != 0)
		fail("no \"CMDLINE:\" tag at the command-line area");
	char *text = f.data() + off + 8;
	if (argc == 2) {
		std::cout << std::string(text, strnlen(text, text_size)) << "\n";
		return 0;
	}
	std::string value = argv[2];
	if (value.size() >= text_size)
		fail("text too long: " + std::to_string(value.size()) + " bytes, at most " +
		     std::to_string(text_size - 1));
	std::memset(text, 0, text_size);
	std::memcpy(text, value.data(), value.size());
	std::fstream out(argv[1], std::ios::binary | std::ios::in | std::ios::out);
	out.seekp(static_cast<std::streamoff>(off + 8));
	if (!out.write(text, text_size))
		fail(std::string("cannot write ") + argv[1]);
	return 0;
}
