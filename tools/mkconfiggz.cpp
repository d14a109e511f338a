// mkconfiggz: the build configuration as the kernel embeds it.
//
//   mkconfiggz CONFIG SIZE OUT.cpp   a kernel source holding "IKCFG_ST", a
//                                    gzip stream of exactly SIZE bytes that
//                                    unpacks to CONFIG, then "IKCFG_ED"
//   mkconfiggz CONFIG SIZE --gz OUT  the gzip stream alone
//
// The stream keeps the text in stored deflate blocks and reaches SIZE
// through the length of its header comment, so it is reproducible and
// needs no compressor. The text must leave room for the header.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string &text)
{
	std::cerr << "mkconfiggz: " << text << "\n";
	std::exit(1);
}

uint32_t crc32(const std::string &data)
{
	uint32_t crc = 0xFFFFFFFF;
	for (unsigned char c : data) {
		crc ^= c;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
	}
	return ~crc;
}

void put32(std::vector<uint8_t> &out, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<uint8_t> gzip_stored(const std::string &text, size_t size)
{
	constexpr size_t block_max = 65535;
	size_t blocks = text.empty() ? 1 : (text.size() + block_max - 1) / block_max;
	size_t fixed = 10 + 1 + blocks * 5 + text.size() + 8;  // header, comment's NUL, blocks, trailer
	if (fixed > size)
		fail("the configuration does not fit in " + std::to_string(size) + " bytes");

	std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0x10, 0, 0, 0, 0, 0, 3};  // FCOMMENT, Unix
	std::string comment = "Quarn build configuration";
	comment.resize(size - fixed, ' ');
	if (comment.size() > size - fixed)
		comment.resize(size - fixed);
	out.insert(out.end(), comment.begin(), comment.end());
	out.push_back(0);

	size_t pos = 0;
	for (size_t b = 0; b < blocks; b++) {
		size_t n = std::min(block_max, text.size() - pos);
		out.push_back(b + 1 == blocks ? 1 : 0);  // BFINAL, stored
		out.push_back(static_cast<uint8_t>(n));
		out.push_back(static_cast<uint8_t>(n >> 8));
		out.push_back(static_cast<uint8_t>(~n));
		out.push_back(static_cast<uint8_t>(~n >> 8));
		out.insert(out.end(), text.begin() + pos, text.begin() + pos + n);
		pos += n;
	}
	put32(out, crc32(text));
	put32(out, static_cast<uint32_t>(text.size()));
	if (out.size() != size)
		fail("internal error: stream of " + std::to_string(out.size()) + " bytes");
	return out;
}

}  // namespace

const char kUsage[] =
	"usage: mkconfiggz CONFIG SIZE OUT.cpp | mkconfiggz CONFIG SIZE --gz OUT\n"
	"  OUT.cpp: a kernel source holding \"IKCFG_ST\", a gzip stream of exactly\n"
	"  SIZE bytes that unpacks to CONFIG, then \"IKCFG_ED\"; --gz OUT: the gzip\n"
	"  stream alone\n";

int main(int argc, char **argv)
{
	if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
		std::cout << kUsage;
		return 0;
	}
	if (argc != 4 && !(argc == 5 && std::string(argv[3]) == "--gz")) {
		std::cerr << "mkconfiggz: " << kUsage;
		return 1;
	}
	std::ifstream in(argv[1], std::ios::binary);
	if (!in)
		fail(std::string("cannot read ") + argv[1]);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	size_t size = std::strtoul(argv[2], nullptr, 0);
	std::vector<uint8_t> gz = gzip_stored(text, size);

	std::ofstream out(argc == 5 ? argv[4] : argv[3], std::ios::binary);
	if (argc == 5) {
		out.write(reinterpret_cast<const char *>(gz.data()), static_cast<std::streamsize>(gz.size()));
	} else {
		out << "// The build configuration for /proc/config.gz, made by tools/mkconfiggz\n"
		       "// from kernel/config/quarn.config: regenerate it, do not edit it.\n"
		       "#include \"configs.h\"\n\n"
		       "namespace quarn {\n\n"
		       "// Kept in the image even while nothing reads it: tools find the\n"
		       "// configuration by its markers.\n"
		       "extern const unsigned char ikconfig_data[] __attribute__((used, retain)) = {\n";
		std::vector<uint8_t> all = {'I', 'K', 'C', 'F', 'G', '_', 'S', 'T'};
		all.insert(all.end(), gz.begin(), gz.end());
		for (char c : std::string("IKCFG_ED"))
			all.push_back(static_cast<uint8_t>(c));
		for (size_t i = 0; i < all.size(); i++) {
			char hex[8];
			std::snprintf(hex, sizeof(hex), "0x%02x,", all[i]);
			out << (i % 12 == 0 ? "\t" : " ") << hex << (i % 12 == 11 ? "\n" : "");
		}
		out << "\n};\n\nstatic_assert(sizeof(ikconfig_data) == IKCONFIG_GZ_SIZE + 16);\n\n"
		       "}  // namespace quarn\n";
	}
	if (!out)
		fail("cannot write the output");
	return 0;
}
