// A YAFFS device on a RAM chip for one test, and the small steps the tests
// share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_ram_dev.h"
#include "yaffs_trace.h"

namespace yaffs_test {

using namespace quarn;

// The large chip: 2048-byte pages with the 64-byte default layout.
inline yaffs_ram_config yaffs2_config(u32 blocks = 32, u32 pages_per_block = 64)
{
	yaffs_ram_config c = {};
	c.yaffs_version = 2;
	c.page_size = 2048;
	c.oob_size = 64;
	c.pages_per_block = pages_per_block;
	c.blocks = blocks;
	c.seed = 7;
	return c;
}

// Allocation figures without the chunks a block summary reserves.
inline yaffs_ram_config without_summaries(yaffs_ram_config c)
{
	c.summary_off = 1;
	return c;
}

// The board's chip: 512 + 16 pages with the board's layout, 9-byte tags.
inline yaffs_ram_config yaffs1_config(u32 blocks = 32)
{
	yaffs_ram_config c = {};
	c.yaffs_version = 1;
	c.oob_size = 16;
	c.layout = &yaffs_board_oob_layout;
	c.blocks = blocks;
	c.seed = 7;
	return c;
}

struct ram_device {
	yaffs_ram_dev *rd;
	explicit ram_device(const yaffs_ram_config &c) : rd(yaffs_ram_dev_create(&c)) {}
	~ram_device() { yaffs_ram_dev_destroy(rd); }
	ram_device(const ram_device &) = delete;
	ram_device &operator=(const ram_device &) = delete;
	yaffs_dev *dev() { return &rd->dev; }
	ram_mtd *chip() { return rd->chip; }
	yaffs_object *root() { return rd->dev.root_dir; }
};

// The flash page of an internal chunk number.
inline u32 flash_page(const yaffs_dev *dev, int chunk) { return static_cast<u32>(chunk - dev->chunk_offset); }

inline void add_fault(ram_mtd *chip, ram_mtd_op op, u32 unit, int error, int times = 1, u32 skip = 0,
		      u32 bitflips = 0, bool torn = false)
{
	ram_mtd_fault f = {};
	f.op = op;
	f.unit = unit;
	f.skip = skip;
	f.times = times;
	f.error = error;
	f.bitflips = bitflips;
	f.torn = torn;
	ASSERT_EQ(ram_mtd_add_fault(chip, &f), 0);
}

inline std::vector<u8> pattern(size_t n, u8 seed)
{
	std::vector<u8> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
	return v;
}

inline std::vector<u8> read_file(yaffs_object *obj, s64 offset, int n, int *result = nullptr)
{
	std::vector<u8> v(static_cast<size_t>(n), 0xAA);
	int r = yaffs_file_read(obj, v.data(), offset, n);
	if (result)
		*result = r;
	return v;
}

inline bool log_has(const std::string &text) { return fakes::kernel_log().find(text) != std::string::npos; }

}  // namespace yaffs_test
