// The device's derived geometry and the tnode tree that maps a file's
// chunk ids to NAND chunks.
//
// A file whose tree has height L covers chunk ids 0 .. 16 * 8^L - 1: level
// 0 takes the low 4 bits of the id, every level above 3 more. Level-0
// entries are as narrow as the device's chunk numbers allow (at least 16
// bits); with narrow tnodes forced one entry names a group of chunks that
// the tags tell apart.
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

int yaffs_geometry_derive(yaffs_dev *dev)
{
	u32 data_bytes = dev->chunk_data_bytes;
	dev->chunk_shift = data_bytes ? static_cast<u32>(__builtin_ctz(data_bytes)) : 0;
	dev->chunk_divisor = data_bytes >> dev->chunk_shift;
	dev->chunk_mask = (1u << dev->chunk_shift) - 1;

	// The bits needed to count to one past the highest NAND chunk.
	u32 x = static_cast<u32>(dev->chunks_per_block) * static_cast<u32>(dev->int_last_block + 1);
	u32 bits = 0;
	bool remainder = false;
	while (x > 1) {
		remainder |= x & 1;
		x >>= 1;
		bits++;
	}
	if (remainder)
		bits++;

	// Entries fill whole 32-bit words at an even width; forced narrow
	// entries leave the rest to chunk groups of the same even count.
	if (bits & 1)
		bits++;
	dev->tnode_width = dev->narrow_tnodes || bits < 16 ? 16 : bits;
	dev->tnode_mask = (1u << dev->tnode_width) - 1;
	dev->group_bits = static_cast<u16>(bits > dev->tnode_width ? bits - dev->tnode_width : 0);
	dev->group_size = static_cast<u16>(1u << dev->group_bits);
	dev->tnode_bytes = dev->tnode_width * YAFFS_NTNODES_LEVEL0 / 8;
	if (dev->tnode_bytes < sizeof(yaffs_tnode))
		dev->tnode_bytes = sizeof(yaffs_tnode);

	if (dev->chunks_per_block < dev->group_size) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "chunk group too large");
		return YAFFS_FAIL;
	}
	return YAFFS_OK;
}

void yaffs_offset_to_chunk(const yaffs_dev *dev, s64 offset, int *chunk_index, u32 *offset_in_chunk)
{
	u32 index = static_cast<u32>(offset >> dev->chunk_shift);
	if (dev->chunk_divisor == 1) {
		*offset_in_chunk = static_cast<u32>(offset & dev->chunk_mask);
	} else {
		index /= dev->chunk_divisor;
		*offset_in_chunk = static_cast<u32>(offset - static_cast<s64>(index) * dev->chunk_data_bytes);
	}
	*chunk_index = static_cast<int>(index);
}

// YAFFS1 tags hold a chunk number of 20 bits: a chunk beyond it would be
// written under another number, its check would fail, and each block
// tried would be retired as failing.
u32 yaffs_max_chunk_id(const yaffs_dev *dev) { return dev->yaffs2_mode ? YAFFS_MAX_CHUNK_ID : YAFFS1_MAX_CHUNK_ID; }

s64 yaffs_max_file_size(const yaffs_dev *dev)
{
	return static_cast<s64>(dev->chunk_data_bytes) * yaffs_max_chunk_id(dev);
}

yaffs_tnode *yaffs_tnode_get(yaffs_dev *dev)
{
	yaffs_tnode *tn = yaffs_alloc_raw_tnode(dev);
	if (tn) {
		memset(tn, 0, dev->tnode_bytes);
		dev->n_tnodes++;
	}
	dev->checkpoint_blocks_needed = 0;
	return tn;
}

void yaffs_tnode_release(yaffs_dev *dev, yaffs_tnode *tn)
{
	if (!tn)
		return;
	dev->put_memo_tn = nullptr;
	yaffs_free_raw_tnode(dev, tn);
	dev->n_tnodes--;
}

namespace {

// The height a tree needs to hold chunk_id.
inline int required_height(u32 chunk_id)
{
	int height = 0;
	for (u32 i = chunk_id >> YAFFS_TNODES_LEVEL0_BITS; i; i >>= YAFFS_TNODES_INTERNAL_BITS)
		height++;
	return height;
}

// Whether a tree of this height covers chunk_id (heights 0 to 8).
inline bool height_covers(int height, u32 chunk_id)
{
	return !(chunk_id >> (YAFFS_TNODES_LEVEL0_BITS + YAFFS_TNODES_INTERNAL_BITS * height));
}

inline u32 child_index(u32 chunk_id, int level)
{
	return (chunk_id >> (YAFFS_TNODES_LEVEL0_BITS + YAFFS_TNODES_INTERNAL_BITS * (level - 1))) & 7;
}

// Drops the empty tnodes below tn; tnodes on the leftmost path (del0
// clear) stay. Returns what is left of tn.
yaffs_tnode *prune_worker(yaffs_dev *dev, yaffs_tnode *tn, int level, bool del0)
{
	if (!tn)
		return nullptr;
	int has_data = 0;
	if (level > 0) {
		for (int i = 0; i < YAFFS_NTNODES_INTERNAL; i++) {
			if (tn->internal[i])
				tn->internal[i] = prune_worker(dev, tn->internal[i], level - 1, i == 0 ? del0 : true);
			if (tn->internal[i])
				has_data++;
		}
	} else {
		u32 *words = yaffs_tnode_words(tn);
		u32 n_words = dev->tnode_width * YAFFS_NTNODES_LEVEL0 / 32;
		for (u32 i = 0; i < n_words; i++)
			if (words[i])
				has_data++;
	}
	if (!has_data && del0) {
		yaffs_tnode_release(dev, tn);
		return nullptr;
	}
	return tn;
}

}  // namespace

yaffs_tnode *yaffs_tnode_find_level0(yaffs_dev *, yaffs_file_var *file, u32 chunk_id)
{
	int level = file->top_level;
	if (level < 0 || level > YAFFS_TNODES_MAX_LEVEL || chunk_id > YAFFS_MAX_CHUNK_ID)
		return nullptr;
	if (!height_covers(level, chunk_id))
		return nullptr;
	yaffs_tnode *tn = file->top;
	while (level > 0 && tn) {
		tn = tn->internal[child_index(chunk_id, level)];
		level--;
	}
	return tn;
}

yaffs_tnode *yaffs_tnode_add_level0(yaffs_dev *dev, yaffs_file_var *file, u32 chunk_id, yaffs_tnode *given)
{
	if (file->top_level < 0 || file->top_level > YAFFS_TNODES_MAX_LEVEL || chunk_id > YAFFS_MAX_CHUNK_ID)
		return nullptr;
	int required = required_height(chunk_id);
	// Grow the tree one level at a time, so that it is whole at every step.
	while (file->top_level < required) {
		yaffs_tnode *tn = yaffs_tnode_get(dev);
		if (!tn) {
			yaffs_trace(YAFFS_TRACE_ERROR, "no more tnodes");
			return nullptr;
		}
		tn->internal[0] = file->top;
		file->top = tn;
		file->top_level++;
	}

	int level = file->top_level;
	yaffs_tnode *tn = file->top;
	if (level == 0) {
		if (given && tn) {
			memcpy(tn, given, dev->tnode_width * YAFFS_NTNODES_LEVEL0 / 8);
			yaffs_tnode_release(dev, given);
		}
		return tn;
	}
	while (level > 0 && tn) {
		u32 x = child_index(chunk_id, level);
		if (level > 1) {
			if (!tn->internal[x])
				tn->internal[x] = yaffs_tnode_get(dev);
			if (!tn->internal[x])
				return nullptr;
		} else if (given) {
			yaffs_tnode_release(dev, tn->internal[x]);
			tn->internal[x] = given;
		} else if (!tn->internal[x]) {
			tn->internal[x] = yaffs_tnode_get(dev);
			if (!tn->internal[x])
				return nullptr;
		}
		tn = tn->internal[x];
		level--;
	}
	return tn;
}

u32 yaffs_tnode_get_entry(const yaffs_dev *dev, yaffs_tnode *level0, u32 chunk_id)
{
	const u32 *map = yaffs_tnode_words(level0);
	u32 bit = (chunk_id & (YAFFS_NTNODES_LEVEL0 - 1)) * dev->tnode_width;
	u32 word = bit / 32, shift = bit & 31;
	u32 val = map[word] >> shift;
	if (dev->tnode_width + shift > 32)
		val |= map[word + 1] << (32 - shift);
	return (val & dev->tnode_mask) << dev->group_bits;
}

void yaffs_tnode_set_entry(const yaffs_dev *dev, yaffs_tnode *level0, u32 chunk_id, u32 nand_chunk)
{
	u32 *map = yaffs_tnode_words(level0);
	u32 val = nand_chunk >> dev->group_bits;
	u32 bit = (chunk_id & (YAFFS_NTNODES_LEVEL0 - 1)) * dev->tnode_width;
	u32 word = bit / 32, shift = bit & 31;
	u32 mask = dev->tnode_mask << shift;
	map[word] = (map[word] & ~mask) | (mask & (val << shift));
	if (dev->tnode_width + shift > 32) {
		u32 in_next = 32 - shift;
		mask = dev->tnode_mask >> in_next;
		map[word + 1] = (map[word + 1] & ~mask) | (mask & (val >> in_next));
	}
}

// The lookup in a group of more than one chunk.
int yaffs_group_find_chunk(yaffs_dev *dev, int base, yaffs_tags *tags, u32 obj_id,
			   u32 chunk_id)
{
	yaffs_tags local;
	if (!tags)
		tags = &local;
	for (int j = 0; base && j < dev->group_size; j++, base++) {
		if (!yaffs_chunk_bit_test(dev, base / dev->chunks_per_block, base % dev->chunks_per_block))
			continue;
		if (dev->group_size == 1)
			return base;
		yaffs_nand_read_chunk(dev, base, nullptr, tags);
		if (tags->obj_id == obj_id && tags->chunk_id == chunk_id && !tags->is_deleted)
			return base;
	}
	return -1;
}

int yaffs_file_find_chunk(yaffs_object *file, u32 chunk_id, yaffs_tags *tags)
{
	yaffs_dev *dev = file->dev;
	yaffs_tnode *tn = yaffs_tnode_find_level0(dev, &file->variant.file, chunk_id);
	if (!tn)
		return -1;
	int base = static_cast<int>(yaffs_tnode_get_entry(dev, tn, chunk_id));
	// A group of one chunk: the bitmap alone decides, so a stale entry of a
	// deleted chunk finds nothing.
	if (dev->group_size == 1)
		return base && yaffs_chunk_bit_test(dev, base / dev->chunks_per_block, base % dev->chunks_per_block)
			       ? base
			       : -1;
	return yaffs_group_find_chunk(dev, base, tags, file->obj_id, chunk_id);
}

void yaffs_tnode_prune(yaffs_dev *dev, yaffs_file_var *file)
{
	if (file->top_level < 1)
		return;
	file->top = prune_worker(dev, file->top, file->top_level, false);
	// Lower the tree while only the leftmost child of the top is used.
	while (file->top_level > 0 && file->top) {
		yaffs_tnode *tn = file->top;
		bool others = false;
		for (int i = 1; i < YAFFS_NTNODES_INTERNAL; i++)
			others |= tn->internal[i] != nullptr;
		if (others || !tn->internal[0])
			break;
		file->top = tn->internal[0];
		file->top_level--;
		yaffs_tnode_release(dev, tn);
	}
}

}  // namespace quarn
