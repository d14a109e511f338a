// The block records and the chunk bitmap: a bit per chunk, set while the
// chunk holds data that is not deleted. Block and chunk numbers come only
// from YAFFS itself, so a number out of range is a fatal internal error.
#include "slab.h"
#include "string.h"
#include "vmalloc.h"
#include "yaffs_guts.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// The normal allocator first, the large-area one when that fails.
void *table_alloc(size_t size, u8 *from_vmalloc)
{
	void *table = kmalloc(size, GFP_NOFS | __GFP_NOWARN);
	*from_vmalloc = 0;
	if (!table) {
		table = vmalloc(size);
		*from_vmalloc = 1;
	}
	if (table)
		memset(table, 0, size);
	return table;
}

void table_free(void *table, u8 from_vmalloc)
{
	if (from_vmalloc)
		vfree(table);
	else
		kfree(table);
}

inline u8 *block_bits(yaffs_dev *dev, int block)
{
	if (block < dev->int_first_block || block > dev->int_last_block) {
		yaffs_trace(YAFFS_TRACE_ERROR, "BlockBits block %d is not valid", block);
		yaffs_bug(__func__);
	}
	return dev->chunk_bits + dev->chunk_bits_stride * (block - dev->int_first_block);
}

inline void check_chunk(const yaffs_dev *dev, int block, int chunk)
{
	if (chunk < 0 || chunk >= dev->chunks_per_block) {
		yaffs_trace(YAFFS_TRACE_ERROR, "Chunk Id (%d:%d) invalid", block, chunk);
		yaffs_bug(__func__);
	}
}

}  // namespace

int yaffs_block_tables_init(yaffs_dev *dev)
{
	int n_blocks = dev->int_last_block - dev->int_first_block + 1;
	dev->chunk_bits_stride = (dev->chunks_per_block + 7) / 8;
	dev->block_info = static_cast<yaffs_block_info *>(
		table_alloc(static_cast<size_t>(n_blocks) * sizeof(yaffs_block_info), &dev->block_info_alt));
	dev->chunk_bits = static_cast<u8 *>(
		table_alloc(static_cast<size_t>(n_blocks) * dev->chunk_bits_stride, &dev->chunk_bits_alt));
	dev->unreadable_blocks = static_cast<u8 *>(kzalloc(static_cast<size_t>(n_blocks + 7) / 8, GFP_NOFS));
	if (dev->block_info && dev->chunk_bits && dev->unreadable_blocks)
		return YAFFS_OK;
	yaffs_block_tables_deinit(dev);
	return YAFFS_FAIL;
}

void yaffs_block_tables_deinit(yaffs_dev *dev)
{
	if (dev->block_info)
		table_free(dev->block_info, dev->block_info_alt);
	if (dev->chunk_bits)
		table_free(dev->chunk_bits, dev->chunk_bits_alt);
	kfree(dev->unreadable_blocks);
	dev->block_info = nullptr;
	dev->chunk_bits = nullptr;
	dev->unreadable_blocks = nullptr;
}

// Blocks holding a live chunk the flash could not deliver: the collector
// leaves them (a copy would read as good) until that chunk is deleted.
bool yaffs_block_unreadable(const yaffs_dev *dev, int block)
{
	int i = block - dev->int_first_block;
	return dev->unreadable_blocks && (dev->unreadable_blocks[i / 8] >> (i & 7) & 1);
}

void yaffs_block_set_unreadable(yaffs_dev *dev, int block)
{
	int i = block - dev->int_first_block;
	if (dev->unreadable_blocks)
		dev->unreadable_blocks[i / 8] |= static_cast<u8>(1u << (i & 7));
}

void yaffs_block_readable_again(yaffs_dev *dev, int block)
{
	int i = block - dev->int_first_block;
	if (dev->unreadable_blocks)
		dev->unreadable_blocks[i / 8] &= static_cast<u8>(~(1u << (i & 7)));
}

yaffs_block_info *yaffs_get_block_info(yaffs_dev *dev, int block)
{
	if (block < dev->int_first_block || block > dev->int_last_block) {
		yaffs_trace(YAFFS_TRACE_ERROR, "**>> get_block_info block %d is not valid", block);
		yaffs_bug(__func__);
	}
	return &dev->block_info[block - dev->int_first_block];
}

void yaffs_chunk_bit_set(yaffs_dev *dev, int block, int chunk)
{
	check_chunk(dev, block, chunk);
	block_bits(dev, block)[chunk / 8] |= static_cast<u8>(1u << (chunk & 7));
}

void yaffs_chunk_bit_clear(yaffs_dev *dev, int block, int chunk)
{
	check_chunk(dev, block, chunk);
	block_bits(dev, block)[chunk / 8] &= static_cast<u8>(~(1u << (chunk & 7)));
}

int yaffs_chunk_bit_test(yaffs_dev *dev, int block, int chunk)
{
	check_chunk(dev, block, chunk);
	return (block_bits(dev, block)[chunk / 8] >> (chunk & 7)) & 1;
}

void yaffs_block_bits_clear(yaffs_dev *dev, int block) { memset(block_bits(dev, block), 0, dev->chunk_bits_stride); }

int yaffs_block_has_chunks(yaffs_dev *dev, int block)
{
	const u8 *bits = block_bits(dev, block);
	for (int i = 0; i < dev->chunk_bits_stride; i++)
		if (bits[i])
			return 1;
	return 0;
}

int yaffs_block_count_chunks(yaffs_dev *dev, int block)
{
	const u8 *bits = block_bits(dev, block);
	int n = 0;
	for (int i = 0; i < dev->chunk_bits_stride; i++)
		n += __builtin_popcount(bits[i]);
	return n;
}

}  // namespace quarn
