// The board data of the platform devices: the Ethernet port's address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../board/board.h"
#include "fake_board.h"
#include "korina.h"

namespace {

using namespace quarn;

TEST(Kmac, ValidAddressIsSetAndLogged)
{
	fake_board::reset();
	std::string word = "00:0c:42:00:00:01";
	EXPECT_EQ(rb532_kmac_option(word.data()), 0) << "not consumed: it also reaches init";
	const u8 expected[6] = {0x00, 0x0C, 0x42, 0x00, 0x00, 0x01};
	EXPECT_EQ(std::memcmp(korina_board_data.mac, expected, 6), 0);
	EXPECT_EQ(fake_board::log_text(), "korina mac = 00:0c:42:00:00:01\n");
}

TEST(Kmac, InvalidAddressKeepsTheDefault)
{
	fake_board::reset();
	const u8 before[6] = {0xDE, 0xCA, 0xFF, 0xC0, 0xFF, 0xEE};
	std::memcpy(korina_board_data.mac, before, 6);
	for (const char *bad : {"zz", "00:0c:42:00:00", "00-0c-42-00-00-01"}) {
		fake_board::reset();
		std::string word = bad;
		EXPECT_EQ(rb532_kmac_option(word.data()), -22) << bad;
		EXPECT_EQ(std::memcmp(korina_board_data.mac, before, 6), 0) << bad;
		EXPECT_EQ(fake_board::log_text(), "korina mac = " + word + "\nInvalid mac\n") << bad;
	}
	EXPECT_STREQ(korina_board_data.name, "korina0");
}

}  // namespace
