// The way to flash: the NAND access layer (internal chunk and block
// numbers, counters, sequence stamps, chunk-error reports), the two tag
// handlers (YAFFS1 compatible tags, YAFFS2 marshalled tags) and the flash
// driver on one MTD device.
#pragma once

#include "yaffs_guts.h"

namespace quarn {

// ---- NAND access layer, in internal numbers ---------------------------------------------

int yaffs_nand_read_chunk(yaffs_dev *dev, int nand_chunk, u8 *data, yaffs_tags *tags);
// The tags of every chunk of a block (chunks_per_block of them), at once
// where the tag handler can.
void yaffs_nand_read_block_tags(yaffs_dev *dev, int block, yaffs_tags *tags);
// What the tags of a chunk that cannot be mended may have been, where the
// tag handler can tell (read_tag_candidates); 0 where it cannot.
int yaffs_nand_tag_candidates(yaffs_dev *dev, int nand_chunk, yaffs_tags *out);
// Stamps the device's sequence number into the tags and marks them used.
int yaffs_nand_write_chunk(yaffs_dev *dev, int nand_chunk, const u8 *data, yaffs_tags *tags);
int yaffs_nand_mark_bad(yaffs_dev *dev, int block);
int yaffs_nand_query_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq_number);
int yaffs_nand_erase_block(yaffs_dev *dev, int block);
int yaffs_nand_init(yaffs_dev *dev);

// ---- Tag handlers, in flash numbers ------------------------------------------------------

// The block of a flash number as every YAFFS message names it: the
// internal number, so that one block reads the same in every line.
inline int yaffs_block_named(const yaffs_dev *dev, int flash_block) { return flash_block + dev->block_offset; }
inline int yaffs_chunk_named(const yaffs_dev *dev, int flash_chunk) { return flash_chunk + dev->chunk_offset; }

int yaffs_tags_marshall_write(yaffs_dev *dev, int nand_chunk, const u8 *data, const yaffs_tags *tags);
int yaffs_tags_marshall_read(yaffs_dev *dev, int nand_chunk, u8 *data, yaffs_tags *tags);
int yaffs_tags_marshall_query_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq_number);
int yaffs_tags_compat_write(yaffs_dev *dev, int nand_chunk, const u8 *data, const yaffs_tags *tags);
int yaffs_tags_compat_read(yaffs_dev *dev, int nand_chunk, u8 *data, yaffs_tags *tags);
int yaffs_tags_compat_query_block(yaffs_dev *dev, int block, yaffs_block_state *state, u32 *seq_number);
int yaffs_tags_compat_read_block(yaffs_dev *dev, int block, yaffs_tags *tags);
// The YAFFS1 tag handler's read_tag_candidates (yaffs1_tags_candidates,
// unpacked).
int yaffs_tags_compat_candidates(yaffs_dev *dev, int nand_chunk, yaffs_tags *out);
// Fills the tag slots still empty with the set of the device's mode.
void yaffs_tags_install_defaults(yaffs_dev *dev);

// ---- The flash driver on MTD --------------------------------------------------------------

int yaffs_mtd_write(yaffs_dev *dev, int nand_chunk, const u8 *data, int data_len, const u8 *oob, int oob_len);
int yaffs_mtd_read(yaffs_dev *dev, int nand_chunk, u8 *data, int data_len, u8 *oob, int oob_len,
		   yaffs_ecc_result *ecc_result);
int yaffs_mtd_erase(yaffs_dev *dev, int block);
int yaffs_mtd_check_bad(yaffs_dev *dev, int block);
int yaffs_mtd_read_spares(yaffs_dev *dev, int first_chunk, int n, u8 *spares, int per_chunk);
int yaffs_mtd_mark_bad(yaffs_dev *dev, int block);
void yaffs_mtd_install(yaffs_dev *dev);
// Whether the MTD suits the chosen mode: 0, or -1 with the reason logged.
int yaffs_mtd_geometry_check(const mtd_device *mtd, int yaffs_version, int inband_tags, int tags_9bytes);
// Drops the reference the mount took (nothing without a device).
void yaffs_put_mtd(mtd_device *mtd);

}  // namespace quarn
