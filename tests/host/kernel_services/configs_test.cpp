// /proc/config.gz: the stream read in pieces unpacks with gzip to the
// build configuration.
#include "../kernel_errno.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "configs.h"

using namespace quarn;

namespace {

TEST(ConfigsTest, ReadInPagesItUnpacksToTheConfiguration)
{
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(ikconfig_data), 8), "IKCFG_ST");
	// The compressed data lies between two markers of 8 bytes, so the end marker starts at 8 +
	// IKCONFIG_GZ_SIZE.
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(ikconfig_data) + 8 + IKCONFIG_GZ_SIZE, 8),
		  "IKCFG_ED");

	std::string stream;
	loff_t pos = 0;
	char page[4096];
	// Each read continues from pos, and 0 marks the end. With full pages, 9373 bytes arrive as
	// 4096, 4096 and 1181.
	for (;;) {
		long n = ikconfig_read(user_ptr<void>(reinterpret_cast<uintptr_t>(page)), sizeof(page),
				       &pos);
		ASSERT_GE(n, 0);
		if (n == 0)
			break;
		stream.append(page, static_cast<size_t>(n));
	}
	EXPECT_EQ(stream.size(), 9373u);
	EXPECT_EQ(pos, 9373);

	std::string gz = ::testing::TempDir() + "config_" + std::to_string(getpid()) + ".gz";
	// The temporary stream is closed at the end of this statement, so the file is complete before
	// gzip opens it. The process id in the name keeps parallel runs apart.
	std::ofstream(gz, std::ios::binary) << stream;
	FILE *p = popen(("gzip -dc " + gz).c_str(), "r");
	ASSERT_NE(p, nullptr);
	std::string text;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		text.append(buf, n);
	EXPECT_EQ(pclose(p), 0) << "gzip accepts the stream";
	std::remove(gz.c_str());
	std::ifstream config(QUARN_CONFIG_TEXT);
	std::string expected((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, expected);
}

}  // namespace
