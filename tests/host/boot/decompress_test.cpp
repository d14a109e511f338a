// The decompressor table and the XZ wrapper: lookup by magic bytes, and
// xz_unpack's modes, callbacks and error texts.
#include "host_headers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "decompress.h"
#include "fakes.h"

using namespace quarn;

namespace {

std::string read_fixture(const std::string &name)
{
	std::ifstream in(std::string(QUARN_FIXTURES) + "/" + name, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// Collects the texts xz_unpack reports. Tests compare the whole vector with one expected text, so
// a failure reported twice also fails them.
std::vector<std::string> errors;
void record_error(const char *text) { errors.push_back(text); }

std::string output;
// Returning the full length tells the unpacker that the piece was accepted; the pieces join up in
// output.
long take_all(void *buf, unsigned long len)
{
	output.append(static_cast<const char *>(buf), len);
	return static_cast<long>(len);
}
// Claims one byte fewer than it was offered, which the unpacker has to take as a failed flush.
// XzErrors expects it to surface as corrupt data.
long take_less(void *, unsigned long len) { return static_cast<long>(len) - 1; }

std::string input;
size_t input_pos;
// Hands out the smallest of the space offered, 100 bytes and what is left, so it returns 0 once
// the input is used up. A test sets input and input_pos itself, as SetUp leaves them alone.
long refill_100(void *buf, unsigned long size)
{
	unsigned long n = std::min<unsigned long>({size, 100, input.size() - input_pos});
	memcpy(buf, input.data() + input_pos, n);
	input_pos += n;
	return static_cast<long>(n);
}

}  // namespace

class Decompress : public ::testing::Test {
protected:
	void SetUp() override
	{
		errors.clear();
		output.clear();
		fakes::fail_allocations_after(-1);
	}
	void TearDown() override { fakes::fail_allocations_after(-1); }
};

TEST_F(Decompress, FindByMagic)
{
	// Magics with a zero byte are built with an explicit length, since a plain literal would end
	// at the zero and leave one byte. A name with routine false is a format that is recognised but
	// has no unpack routine.
	struct {
		std::string data;
		bool routine;
		const char *name;
	} cases[] = {
		{"\x1f\x8b", false, "gzip"},   {"\x1f\x9e", false, "gzip"},
		{"BZh", false, "bzip2"},       {std::string("\x5d\0", 2), false, "lzma"},
		{std::string("\x6d\0", 2), false, "lzma-vendric"},
		{"\xfd\x37", true, "xz"},      {"\x89LZO", false, "lzo"},
		{"\x02!L\x18", false, "lz4"},  {"ab", false, nullptr},
		{"\xfd", false, nullptr},  // one byte finds nothing
	};
	for (auto &c : cases) {
		// Starts as a non-null text, so the null expected for unknown data can only come from the
		// lookup writing it.
		const char *name = "unset";
		decompress_fn fn = decompressor_find_by_magic(reinterpret_cast<const u8 *>(c.data.data()),
							      static_cast<long>(c.data.size()), &name);
		EXPECT_EQ(fn != nullptr, c.routine) << c.data;
		if (c.routine)
			EXPECT_EQ(fn, xz_unpack);
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_EQ(name, nullptr) << c.data;
	}
}

TEST_F(Decompress, XzThroughFlushAndWhole)
{
	std::string xz = read_fixture("tree.cpio.xz");
	long used = -1;
	ASSERT_EQ(xz_unpack(reinterpret_cast<u8 *>(xz.data()), static_cast<long>(xz.size()), nullptr,
			    take_all, nullptr, &used, record_error),
		  0);
	EXPECT_TRUE(errors.empty());
	EXPECT_EQ(used, static_cast<long>(xz.size()) - 0) << "the whole stream is consumed";
	ASSERT_GE(output.size(), 6u);
	EXPECT_EQ(output.substr(0, 6), "070701");
	EXPECT_NE(output.find("hello from the archive"), std::string::npos);

	// Single-call mode: the whole output into one buffer.
	std::vector<u8> whole(output.size() + 64);
	ASSERT_EQ(xz_unpack(reinterpret_cast<u8 *>(xz.data()), static_cast<long>(xz.size()), nullptr,
			    nullptr, whole.data(), nullptr, record_error),
		  0);
	EXPECT_EQ(std::string(reinterpret_cast<char *>(whole.data()), output.size()), output);

	// Input through the refill callback, 100 bytes at a time.
	std::string first = output;
	output.clear();
	input = xz;
	input_pos = 0;
	// Put back to -1 so that the count from the first run cannot satisfy the check below.
	used = -1;
	ASSERT_EQ(xz_unpack(nullptr, 0, refill_100, take_all, nullptr, &used, record_error), 0);
	EXPECT_EQ(output, first);
	EXPECT_EQ(used, static_cast<long>(xz.size()));
}

TEST_F(Decompress, XzErrors)
{
	std::string xz = read_fixture("tree.cpio.xz");
	std::string truncated = xz.substr(0, xz.size() / 2);
	// Keeps the two bytes the lookup goes by and changes only the fifth, 'Z' to 'Y', so the stream
	// header check has to notice it.
	std::string wrong_magic = "\xfd\x37zXY" + xz.substr(5);

	struct {
		std::string data;
		long (*flush)(void *, unsigned long);
		const char *text;
	} cases[] = {
		{xz, take_less, "XZ-compressed data is corrupt"},
		{truncated, take_all, "XZ-compressed data is corrupt"},
		{truncated, nullptr, "XZ-compressed data is corrupt"},
		{wrong_magic, take_all, "Input is not in the XZ format (wrong magic bytes)"},
	};
	// Used by the row without a flush callback, which runs in single-call mode.
	std::vector<u8> out(1 << 16);
	for (auto &c : cases) {
		errors.clear();
		EXPECT_EQ(xz_unpack(reinterpret_cast<u8 *>(c.data.data()), static_cast<long>(c.data.size()),
				    nullptr, c.flush, c.flush ? nullptr : out.data(), nullptr,
				    record_error),
			  -1)
			<< c.text;
		EXPECT_EQ(errors, std::vector<std::string>{c.text});
	}

	// Lets n allocations succeed, so the first, second and third fail in turn.
	for (long n = 0; n < 3; n++) {
		errors.clear();
		fakes::fail_allocations_after(n);
		EXPECT_EQ(xz_unpack(reinterpret_cast<u8 *>(xz.data()), static_cast<long>(xz.size()),
				    nullptr, take_all, nullptr, nullptr, record_error),
			  -1);
		EXPECT_EQ(errors, std::vector<std::string>{"XZ decompressor ran out of memory"})
			<< "allocation " << n << " fails";
	}
}
