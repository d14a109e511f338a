// Checkpoints (YAFFS2): the RAM state of a device written as one
// checksummed byte stream into erased blocks at sync and unmount, so that
// the next mount restores it instead of scanning every block.
//
// The stream: whole chunks, each beginning with a 16-byte header (version,
// page sequence, the running sum and xor of the payload before it), tagged
// with the checkpoint sequence number 0x21 and, as the object id, a hint
// where the next block of the stream is. The contents: validity marker,
// device counters, block records, chunk bitmap, objects with the level-0
// tnodes of files, end record, validity marker, checksum.
//
// A checkpoint holds while nothing on flash changed since it was written
// or read: every chunk write and block erase invalidates it first.
//
// What a restore reads is outside input: block states and counts, chunk
// numbers of headers and of tnode entries, object kinds and ids are
// checked before they reach the tables; a checkpoint that fails a check
// is not used and the mount scans.
#include "slab.h"
#include "string.h"
#include "yaffs_guts.h"
#include "yaffs_nand.h"
#include "yaffs_trace.h"

namespace quarn {

namespace {

// Turns a device's tables and objects into a byte stream and back. Saving and restoring both open
// the stream, move the same pieces in the same order through the byte-wise write and read calls,
// then close it, so a change to one side needs the matching change on the other. The stream's
// position, running sums and current block live in the device's checkpt fields, which opening
// resets. Closing settles the erased-block and free-chunk counts, so it must follow a successful
// open even when the contents failed. Invalidating erases the stream's blocks and gives those
// counts back.
constexpr u32 CHECKPT_VERSION = 7;
constexpr u32 CHECKPT_MAGIC = 0x5941FF53;
constexpr int CHECKPT_CHUNK_HEADER = 16;
constexpr int CHECKPT_MIN_BLOCKS = 60;
// Ends two lists: the tnodes of a file, where a first chunk id would stand, and the objects, where
// an object id would stand. Neither can be mistaken for it, as first chunk ids are multiples of
// the level-0 tnode size and object ids stay below YAFFS_MAX_OBJECT_ID.
constexpr u32 END_OF_LIST = 0xFFFFFFFF;

struct chunk_header {
	u32 version;
	u32 page_seq;
	u32 sum;
	// The trailing underscore is needed because xor is a reserved operator word in C++.
	u32 xor_;
};
// The payload starts at CHECKPT_CHUNK_HEADER, so a larger struct would be overwritten by the first
// payload bytes.
static_assert(sizeof(chunk_header) == CHECKPT_CHUNK_HEADER);

struct checkpt_validity {
	u32 struct_size;
	u32 magic;
	u32 version;
	// 1 in the marker that opens the contents and 0 in the one that ends them, so neither can pass
	// for the other.
	u32 head;
};
static_assert(sizeof(checkpt_validity) == 16);

struct checkpt_dev {
	u32 struct_size;
	s32 n_erased_blocks;
	// -1 when no block is being filled; otherwise the one block whose record is in the allocating
	// state.
	s32 alloc_block;
	u32 alloc_chunk;
	s32 n_free_chunks;
	s32 n_deleted_files;
	s32 n_unlinked_files;
	s32 n_bg_deletions;
	u32 seq_number;
};
// The structs go to flash as raw bytes, so their size and layout are part of the format: a change
// here calls for a new CHECKPT_VERSION, or older checkpoints would be read wrongly.
static_assert(sizeof(checkpt_dev) == 36);

struct checkpt_obj {
	u32 struct_size;
	u32 obj_id;
	u32 parent_id;
	// 0 for an object without a header chunk; other values must lie within the device when read
	// back.
	s32 hdr_chunk;
	u16 flags;
	u8 serial;
	u8 zero;
	s32 n_data_chunks;
	// With size_high, the two halves of a file's 64-bit size. For a hard link this holds the id of
	// the object it links to, and for other kinds both stay 0.
	u32 size_low;
	u32 size_high;
};
static_assert(sizeof(checkpt_obj) == 32);

// The low three bits of the flags hold the object kind and bits 3 to 8 the booleans. A kind of 1
// with rename and unlink allowed gives 0x1 + 0x80 + 0x100 = 0x181.
constexpr u16 OBJ_KIND_MASK = 0x7;
constexpr u16 OBJ_DELETED = 1 << 3;
constexpr u16 OBJ_SOFT_DELETED = 1 << 4;
constexpr u16 OBJ_UNLINKED = 1 << 5;
constexpr u16 OBJ_FAKE = 1 << 6;
constexpr u16 OBJ_RENAME_ALLOWED = 1 << 7;
constexpr u16 OBJ_UNLINK_ALLOWED = 1 << 8;

inline int n_blocks(const yaffs_dev *dev) { return dev->int_last_block - dev->int_first_block + 1; }
inline bool valid_block(const yaffs_dev *dev, int b) { return b >= dev->int_first_block && b <= dev->int_last_block; }

// Starts an empty chunk in the buffer. The sum and xor are those of the payload so far, so this
// must run after the previous chunk's bytes were added and the page sequence was advanced.
// Clearing the buffer makes the unused tail of the last chunk zeros instead of leftovers.
void put_chunk_header(yaffs_dev *dev)
{
	memset(dev->checkpt_buffer, 0, dev->chunk_data_bytes);
	chunk_header h = {CHECKPT_VERSION, static_cast<u32>(dev->checkpt_page_seq), dev->checkpt_sum, dev->checkpt_xor};
	memcpy(dev->checkpt_buffer, &h, sizeof(h));
	dev->checkpt_byte_offs = CHECKPT_CHUNK_HEADER;
}

// An Empty block for the stream from checkpt_next_block on.
bool find_erased_block(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "allocating checkpt block: erased %d reserved %d avail %d next %d ",
		    dev->n_erased_blocks, dev->reserved_blocks, dev->n_erased_blocks - dev->reserved_blocks,
		    dev->checkpt_next_block);
	// Blocks kept in reserve are not used for a checkpoint. The erased count stays as it was
	// during the writing, since the blocks taken are subtracted on close.
	if (valid_block(dev, dev->checkpt_next_block) && dev->n_erased_blocks - dev->reserved_blocks > 0) {
		for (int b = dev->checkpt_next_block; b <= dev->int_last_block; b++) {
			if (yaffs_get_block_info(dev, b)->block_state == YAFFS_BLOCK_STATE_EMPTY) {
				// The next search starts behind this block. flush_buffer also stores this value in
				// the tags as the hint for the reader, so it must be set before the block's first
				// chunk is written.
				dev->checkpt_next_block = b + 1;
				dev->checkpt_cur_block = b;
				dev->checkpt_cur_chunk = 0;
				yaffs_trace(YAFFS_TRACE_CHECKPOINT, "allocating checkpt block %d", b);
				return true;
			}
		}
	}
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "out of checkpt blocks");
	// With both at -1 a later flush fails at once, as valid_block refuses the next block.
	dev->checkpt_next_block = -1;
	dev->checkpt_cur_block = -1;
	return false;
}

// The next block whose first chunk carries the checkpoint sequence number.
void find_written_block(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "find next checkpt block: start:  blocks %d next %d",
		    dev->blocks_in_checkpt, dev->checkpt_next_block);
	// The limit on the count also keeps the store into checkpt_block_list below within the array,
	// which has checkpt_max_blocks slots.
	if (dev->blocks_in_checkpt < dev->checkpt_max_blocks && valid_block(dev, dev->checkpt_next_block)) {
		for (int b = dev->checkpt_next_block; b <= dev->int_last_block; b++) {
			yaffs_tags tags;
			// Block and chunk numbers here are internal ones; the driver calls take them less
			// chunk_offset or block_offset.
			int chunk = b * dev->chunks_per_block - dev->chunk_offset;
			dev->n_page_reads++;
			// Without a data buffer this asks for the tags alone; fetch_chunk reads the chunk
			// again with its data.
			dev->tagger.read_chunk(dev, chunk, nullptr, &tags);
			yaffs_trace(YAFFS_TRACE_CHECKPOINT,
				    "find next checkpt block: search: block %d state %d oid %d seq %d eccr %d", b,
				    yaffs_get_block_info(dev, b)->block_state, tags.obj_id, tags.seq_number,
				    tags.ecc_result);
			if (tags.seq_number != YAFFS_SEQUENCE_CHECKPOINT_DATA)
				continue;
			yaffs_block_state state;
			u32 seq;
			dev->tagger.query_block(dev, b - dev->block_offset, &state, &seq);
			if (state == YAFFS_BLOCK_STATE_DEAD)
				continue;
			// The writer's hint, from flash: one past the last block at most.
			int hint = static_cast<int>(tags.obj_id);
			// The hint is where to go on searching, not necessarily the next stream block, since
			// the writer skips blocks that are not empty. One past the last block is a proper
			// value from a writer that used the last block; it ends the next search, as does -1.
			dev->checkpt_next_block = hint >= dev->int_first_block && hint <= dev->int_last_block + 1 ? hint : -1;
			dev->checkpt_cur_block = b;
			dev->checkpt_block_list[dev->blocks_in_checkpt++] = b;
			yaffs_trace(YAFFS_TRACE_CHECKPOINT, "found checkpt block %d", b);
			return;
		}
	}
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "found no more checkpt blocks");
	dev->checkpt_next_block = -1;
	dev->checkpt_cur_block = -1;
}

// Writes the full or final chunk from the buffer and prepares the next one. A block is taken only
// when there is a chunk to put in it, so a stream that ends exactly at a block's end claims no
// further block.
int flush_buffer(yaffs_dev *dev)
{
	if (dev->checkpt_cur_block < 0 && !find_erased_block(dev))
		return YAFFS_FAIL;
	// The block is marked at its first chunk, before the write, so that it is not found as empty
	// again and so that a later invalidation erases it even if the stream is never finished.
	if (dev->checkpt_cur_chunk == 0) {
		yaffs_get_block_info(dev, dev->checkpt_cur_block)->block_state = YAFFS_BLOCK_STATE_CHECKPOINT;
		dev->blocks_in_checkpt++;
	}
	int chunk = dev->checkpt_cur_block * dev->chunks_per_block + dev->checkpt_cur_chunk;
	yaffs_tags tags = {};
	tags.obj_id = static_cast<u32>(dev->checkpt_next_block);
	// Chunk ids in the tags count from 1 while the page sequence in the header counts from 0: the
	// first chunk has id 1 and sequence 0. fetch_chunk checks both.
	tags.chunk_id = static_cast<u32>(dev->checkpt_page_seq + 1);
	tags.n_bytes = dev->chunk_data_bytes;
	tags.seq_number = YAFFS_SEQUENCE_CHECKPOINT_DATA;
	tags.chunk_used = 1;
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "checkpoint wite buffer nand %d(%d:%d) objid %d chId %d", chunk,
		    dev->checkpt_cur_block, dev->checkpt_cur_chunk, tags.obj_id, tags.chunk_id);
	dev->n_page_writes++;
	// A chunk that did not take is caught by the reader's checks.
	dev->tagger.write_chunk(dev, chunk - dev->chunk_offset, dev->checkpt_buffer, &tags);
	dev->checkpt_page_seq++;
	if (++dev->checkpt_cur_chunk >= dev->chunks_per_block) {
		dev->checkpt_cur_chunk = 0;
		dev->checkpt_cur_block = -1;
	}
	put_chunk_header(dev);
	return YAFFS_OK;
}

// Fetches the next chunk of the stream into the buffer.
bool fetch_chunk(yaffs_dev *dev)
{
	if (dev->checkpt_cur_block < 0) {
		find_written_block(dev);
		dev->checkpt_cur_chunk = 0;
		if (dev->checkpt_cur_block < 0)
			return false;
	}
	int chunk = dev->checkpt_cur_block * dev->chunks_per_block + dev->checkpt_cur_chunk;
	yaffs_tags tags;
	dev->n_page_reads++;
	dev->tagger.read_chunk(dev, chunk - dev->chunk_offset, dev->checkpt_buffer, &tags);
	chunk_header h;
	memcpy(&h, dev->checkpt_buffer, sizeof(h));
	// The header must match the reader's own running sum and xor, so damage in one chunk's payload
	// shows up when the next chunk is fetched; the checksum at the end covers the last one. The
	// sequence numbers catch a chunk left from elsewhere or one out of order.
	if (tags.chunk_id != static_cast<u32>(dev->checkpt_page_seq + 1) || tags.ecc_result > YAFFS_ECC_RESULT_FIXED ||
	    tags.seq_number != YAFFS_SEQUENCE_CHECKPOINT_DATA || h.version != CHECKPT_VERSION ||
	    h.page_seq != static_cast<u32>(dev->checkpt_page_seq) || h.sum != dev->checkpt_sum ||
	    h.xor_ != dev->checkpt_xor)
		return false;
	dev->checkpt_byte_offs = CHECKPT_CHUNK_HEADER;
	dev->checkpt_page_seq = static_cast<s32>(tags.chunk_id);
	// Dropping the block after its last chunk makes the next fetch search for another.
	// find_written_block does not touch checkpt_cur_chunk, which is why fetch_chunk sets it back
	// to 0 after the search.
	if (++dev->checkpt_cur_chunk >= dev->chunks_per_block)
		dev->checkpt_cur_block = -1;
	return true;
}

}  // namespace

// ---- The stream -----------------------------------------------------------------------------

int yaffs_checkpt_erase_blocks(yaffs_dev *dev)
{
	if (!dev->drv.erase)
		return YAFFS_FAIL;
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "checking blocks %d to %d", dev->int_first_block, dev->int_last_block);
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		if (bi->block_state != YAFFS_BLOCK_STATE_CHECKPOINT)
			continue;
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "erasing checkpt block %d", b);
		dev->n_erasures++;
		if (dev->drv.erase(dev, b - dev->block_offset) == YAFFS_OK) {
			bi->block_state = YAFFS_BLOCK_STATE_EMPTY;
			bi->seq_number = 0;
			dev->n_erased_blocks++;
			dev->n_free_chunks += dev->chunks_per_block;
		} else {
			if (dev->drv.mark_bad)
				dev->drv.mark_bad(dev, b - dev->block_offset);
			bi->block_state = YAFFS_BLOCK_STATE_DEAD;
		}
	}
	dev->blocks_in_checkpt = 0;
	return YAFFS_OK;
}

// Prepares a pass in one direction; write and read refuse the other with -1. The buffer and the
// block list are allocated on first use and kept for later passes.
int yaffs_checkpt_open(yaffs_dev *dev, int for_writing)
{
	dev->checkpt_open_write = for_writing;
	if (!dev->tagger.write_chunk || !dev->tagger.read_chunk || !dev->drv.erase || !dev->drv.mark_bad)
		return YAFFS_FAIL;
	if (for_writing) {
		int available = dev->n_erased_blocks - dev->reserved_blocks;
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "checkpt blocks_avail = %d", available);
		if (available <= 0)
			return YAFFS_FAIL;
	}
	if (!dev->checkpt_buffer) {
		dev->checkpt_buffer = static_cast<u8 *>(kmalloc(dev->chunk_total_bytes, GFP_NOFS));
		if (!dev->checkpt_buffer)
			return YAFFS_FAIL;
	}
	dev->checkpt_page_seq = 0;
	dev->checkpt_byte_count = 0;
	dev->checkpt_sum = 0;
	dev->checkpt_xor = 0;
	dev->checkpt_cur_block = -1;
	dev->checkpt_cur_chunk = -1;
	dev->checkpt_next_block = dev->int_first_block;
	if (for_writing) {
		// Needs the sums and the page sequence reset above, because the first header records them.
		// It also sets the byte offset to the start of the payload.
		put_chunk_header(dev);
		return yaffs_checkpt_erase_blocks(dev);
	}
	// An offset at the end of the chunk means the buffer is used up, so the first read fetches a
	// chunk.
	dev->checkpt_byte_offs = static_cast<s32>(dev->chunk_data_bytes);
	dev->blocks_in_checkpt = 0;
	// With 1024 blocks the difference is 1023, which allows 1023 / 16 + 2 = 65 blocks.
	dev->checkpt_max_blocks = (dev->int_last_block - dev->int_first_block) / 16 + 2;
	if (!dev->checkpt_block_list) {
		dev->checkpt_block_list = static_cast<s32 *>(
			kmalloc(sizeof(s32) * static_cast<size_t>(dev->checkpt_max_blocks), GFP_NOFS));
		if (!dev->checkpt_block_list)
			return YAFFS_FAIL;
	}
	for (int i = 0; i < dev->checkpt_max_blocks; i++)
		dev->checkpt_block_list[i] = -1;
	return YAFFS_OK;
}

// Returns the number of bytes taken. The sums are updated before a full buffer is flushed, so that
// the header prepared by the flush covers this byte. With 2048-byte chunks a flush comes after
// 2032 payload bytes.
int yaffs_checkpt_write(yaffs_dev *dev, const void *data, int n)
{
	if (!dev->checkpt_buffer)
		return 0;
	if (!dev->checkpt_open_write)
		return -1;
	const u8 *bytes = static_cast<const u8 *>(data);
	int done = 0;
	while (done < n) {
		u8 b = bytes[done];
		dev->checkpt_buffer[dev->checkpt_byte_offs++] = b;
		dev->checkpt_sum += b;
		dev->checkpt_xor ^= b;
		dev->checkpt_byte_count++;
		done++;
		if (dev->checkpt_byte_offs >= static_cast<s32>(dev->chunk_data_bytes) && flush_buffer(dev) != YAFFS_OK)
			break;
	}
	return done;
}

// Adds up the bytes exactly as the writer did, which is what lets fetch_chunk compare headers.
// Returns fewer bytes than asked for when no further valid chunk is found.
int yaffs_checkpt_read(yaffs_dev *dev, void *data, int n)
{
	if (!dev->checkpt_buffer)
		return 0;
	if (dev->checkpt_open_write)
		return -1;
	u8 *bytes = static_cast<u8 *>(data);
	int done = 0;
	while (done < n) {
		if ((dev->checkpt_byte_offs < 0 || dev->checkpt_byte_offs >= static_cast<s32>(dev->chunk_data_bytes)) &&
		    !fetch_chunk(dev))
			break;
		u8 b = dev->checkpt_buffer[dev->checkpt_byte_offs++];
		dev->checkpt_sum += b;
		dev->checkpt_xor ^= b;
		dev->checkpt_byte_count++;
		bytes[done++] = b;
	}
	return done;
}

// Packs the low 24 bits of the sum above the low 8 bits of the xor. After the bytes 1 and 2 both
// are 3, giving 0x303. Take it before the checksum itself is written or read, since those bytes
// are added to the sums too.
int yaffs_checkpt_checksum(yaffs_dev *dev, u32 *sum)
{
	*sum = dev->checkpt_sum << 8 | (dev->checkpt_xor & 0xFF);
	return YAFFS_OK;
}

int yaffs_checkpt_close(yaffs_dev *dev)
{
	if (dev->checkpt_open_write) {
		// A buffer with no payload beyond its header is not written.
		if (dev->checkpt_byte_offs > CHECKPT_CHUNK_HEADER)
			flush_buffer(dev);
	} else if (dev->checkpt_block_list) {
		for (int i = 0; i < dev->blocks_in_checkpt && dev->checkpt_block_list[i] >= 0; i++) {
			int b = dev->checkpt_block_list[i];
			if (!valid_block(dev, b))
				continue;
			yaffs_block_info *bi = yaffs_get_block_info(dev, b);
			// The block records in the stream were taken while it was being written, so they can
			// still show its blocks as empty. Marking them keeps the allocator away and lets an
			// invalidation find them.
			if (bi->block_state == YAFFS_BLOCK_STATE_EMPTY)
				bi->block_state = YAFFS_BLOCK_STATE_CHECKPOINT;
		}
	}
	// Applies to both directions: the counters in the stream were recorded before the writer's own
	// subtraction, so the reader has to repeat it.
	dev->n_erased_blocks -= dev->blocks_in_checkpt;
	dev->n_free_chunks -= dev->blocks_in_checkpt * dev->chunks_per_block;
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "checkpoint byte count %d", dev->checkpt_byte_count);
	return dev->checkpt_buffer ? 1 : 0;
}

// ---- Control ------------------------------------------------------------------------------

int yaffs_checkpt_required(const yaffs_dev *dev)
{
	// The difference is one less than the number of blocks, so the smallest device that qualifies
	// has 60 blocks.
	return dev->yaffs2_mode && !dev->no_checkpoint_write && !dev->read_only &&
	       dev->int_last_block - dev->int_first_block >= CHECKPT_MIN_BLOCKS - 1;
}

int yaffs_checkpt_blocks_needed(yaffs_dev *dev)
{
	if (!dev->yaffs2_mode)
		return 0;
	// The estimate is kept once made and is worked out again only while the stored value is 0.
	if (!dev->checkpoint_blocks_needed && yaffs_checkpt_required(dev)) {
		int n = dev->last_block - dev->first_block + 1;
		int bytes = static_cast<int>(sizeof(checkpt_obj) + 4) * dev->n_objects +
			    static_cast<int>(dev->tnode_bytes + 4) * dev->n_tnodes +
			    static_cast<int>(sizeof(yaffs_block_info) + dev->chunk_bits_stride) * n +
			    72;
		// An estimate of 300000 bytes with 64 chunks of 2048 bytes per block gives 300000 / 131072
		// = 2, plus 3, so 5 blocks. Blocks already held by a checkpoint are then taken off.
		dev->checkpoint_blocks_needed =
			bytes / (dev->chunks_per_block * static_cast<int>(dev->chunk_data_bytes)) + 3;
	}
	int needed = dev->checkpoint_blocks_needed - dev->blocks_in_checkpt;
	return needed < 0 ? 0 : needed;
}

void yaffs_checkpt_invalidate(yaffs_dev *dev)
{
	// The block count is tested as well because a checkpoint whose writing failed leaves blocks
	// behind without is_checkpointed being set.
	if (dev->is_checkpointed || dev->blocks_in_checkpt > 0) {
		dev->is_checkpointed = 0;
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "checkpoint invalidate of %d blocks", dev->blocks_in_checkpt);
		yaffs_checkpt_erase_blocks(dev);
	}
	// Called on every invalidation, also when there was no checkpoint to drop.
	if (dev->on_mark_dirty)
		dev->on_mark_dirty(dev);
}

// ---- Contents: writing ------------------------------------------------------------------

namespace {

bool write_whole(yaffs_dev *dev, const void *data, int n) { return yaffs_checkpt_write(dev, data, n) == n; }

bool write_validity(yaffs_dev *dev, u32 head)
{
	checkpt_validity v = {sizeof(checkpt_validity), CHECKPT_MAGIC, CHECKPT_VERSION, head};
	return write_whole(dev, &v, sizeof(v));
}

// The table lengths are not stored; the reader derives them from its own block range and chunks
// per block.
bool write_device(yaffs_dev *dev)
{
	checkpt_dev d = {sizeof(checkpt_dev), dev->n_erased_blocks, dev->alloc_block, dev->alloc_chunk,
			 dev->n_free_chunks, dev->n_deleted_files, dev->n_unlinked_files, dev->n_bg_deletions,
			 dev->seq_number};
	return write_whole(dev, &d, sizeof(d)) &&
	       write_whole(dev, dev->block_info, n_blocks(dev) * static_cast<int>(sizeof(yaffs_block_info))) &&
	       write_whole(dev, dev->chunk_bits, n_blocks(dev) * dev->chunk_bits_stride);
}

// The level-0 tnodes below tn, depth first, each with its first chunk id.
bool write_tnodes(yaffs_dev *dev, yaffs_tnode *tn, int level, u32 position)
{
	if (!tn)
		return true;
	if (level > 0) {
		// The position grows by one base-8 digit per level. Under a level-2 top, child 1 and then
		// child 2 give 1 * 8 + 2 = 10, and with 16 entries in a level-0 tnode its first chunk id
		// is 160. Absent subtrees leave no trace in the stream.
		for (u32 i = 0; i < YAFFS_NTNODES_INTERNAL; i++)
			if (tn->internal[i] && !write_tnodes(dev, tn->internal[i], level - 1, position * 8 + i))
				return false;
		return true;
	}
	u32 base = position * YAFFS_NTNODES_LEVEL0;
	return write_whole(dev, &base, sizeof(base)) && write_whole(dev, tn, static_cast<int>(dev->tnode_bytes));
}

bool write_object(yaffs_dev *dev, yaffs_object *obj)
{
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "Checkpoint write object %d parent %d type %d chunk %d obj addr %p",
		    obj->obj_id, obj->parent ? obj->parent->obj_id : 0, obj->variant_type, obj->hdr_chunk, obj);
	checkpt_obj c = {};
	c.struct_size = sizeof(c);
	c.obj_id = obj->obj_id;
	c.parent_id = obj->parent ? obj->parent->obj_id : 0;
	c.hdr_chunk = obj->hdr_chunk;
	c.flags = static_cast<u16>((obj->variant_type & OBJ_KIND_MASK) | (obj->deleted ? OBJ_DELETED : 0) |
				   (obj->soft_deleted ? OBJ_SOFT_DELETED : 0) | (obj->unlinked ? OBJ_UNLINKED : 0) |
				   (obj->fake ? OBJ_FAKE : 0) | (obj->rename_allowed ? OBJ_RENAME_ALLOWED : 0) |
				   (obj->unlink_allowed ? OBJ_UNLINK_ALLOWED : 0));
	c.serial = obj->serial;
	c.n_data_chunks = obj->n_data_chunks;
	if (yaffs_is_file(obj)) {
		u64 size = static_cast<u64>(obj->variant.file.file_size);
		c.size_low = static_cast<u32>(size);
		c.size_high = static_cast<u32>(size >> 32);
	} else if (obj->variant_type == YAFFS_OBJECT_TYPE_HARDLINK) {
		c.size_low = obj->variant.hardlink.equiv_id;
	}
	if (!write_whole(dev, &c, sizeof(c)))
		return false;
	if (!yaffs_is_file(obj))
		return true;
	u32 end = END_OF_LIST;
	return write_tnodes(dev, obj->variant.file.top, obj->variant.file.top_level, 0) &&
	       write_whole(dev, &end, sizeof(end));
}

// Objects follow the order of the hash buckets, so a child can come before its parent and a hard
// link before its target; read_objects copes with both.
bool write_objects(yaffs_dev *dev)
{
	for (auto &bucket : dev->object_buckets) {
		list_link *pos;
		list_for_each(pos, &bucket.list) {
			yaffs_object *obj = list_entry(pos, yaffs_object, hash_link);
			if (!obj->deferred_free && !write_object(dev, obj))
				return false;
		}
	}
	u8 end[sizeof(checkpt_obj)];
	// The end record keeps a correct struct_size, so it passes the reader's size check, and its
	// object id reads as END_OF_LIST.
	memset(end, 0xFF, sizeof(end));
	u32 size = sizeof(checkpt_obj);
	memcpy(end, &size, sizeof(size));
	return write_whole(dev, end, sizeof(end));
}

// ---- Contents: reading --------------------------------------------------------------------

bool read_whole(yaffs_dev *dev, void *data, int n) { return yaffs_checkpt_read(dev, data, n) == n; }

bool read_validity(yaffs_dev *dev, u32 head)
{
	checkpt_validity v;
	return read_whole(dev, &v, sizeof(v)) && v.struct_size == sizeof(v) && v.magic == CHECKPT_MAGIC &&
	       v.version == CHECKPT_VERSION && v.head == head;
}

// Works in 64 bits so that large unsigned tnode entries and the products do not wrap.
inline bool chunk_in_range(const yaffs_dev *dev, s64 chunk)
{
	return chunk >= static_cast<s64>(dev->int_first_block) * dev->chunks_per_block &&
	       chunk < static_cast<s64>(dev->int_last_block + 1) * dev->chunks_per_block;
}

// The block records and counters as the running system leaves them.
bool blocks_plausible(yaffs_dev *dev, const checkpt_dev *d)
{
	int allocating = 0, total = n_blocks(dev);
	for (int b = dev->int_first_block; b <= dev->int_last_block; b++) {
		const yaffs_block_info *bi = yaffs_get_block_info(dev, b);
		u32 state = bi->block_state;
		if (state < YAFFS_BLOCK_STATE_EMPTY || state > YAFFS_BLOCK_STATE_DEAD ||
		    state == YAFFS_BLOCK_STATE_COLLECTING)
			return false;
		if (bi->soft_del_pages < 0 || bi->pages_in_use < bi->soft_del_pages ||
		    bi->pages_in_use > dev->chunks_per_block)
			return false;
		// At most one block may be allocating, and it must be the one the counters name. With
		// alloc_block at -1 an allocating block fails here, as its number cannot be -1.
		if (state == YAFFS_BLOCK_STATE_ALLOCATING && (++allocating > 1 || b != d->alloc_block))
			return false;
	}
	if (d->alloc_block != -1 && (!valid_block(dev, d->alloc_block) || !allocating))
		return false;
	// A full allocation block is given up at once: its chunk count stays.
	if (d->alloc_block != -1 && d->alloc_chunk >= static_cast<u32>(dev->chunks_per_block))
		return false;
	return d->n_erased_blocks >= 0 && d->n_erased_blocks <= total && d->n_free_chunks >= 0 &&
	       d->n_free_chunks <= total * dev->chunks_per_block && d->n_deleted_files >= 0 && d->n_unlinked_files >= 0 &&
	       d->n_bg_deletions >= 0 && d->seq_number >= YAFFS_LOWEST_SEQUENCE_NUMBER &&
	       d->seq_number < YAFFS_HIGHEST_SEQUENCE_NUMBER;
}

bool read_device(yaffs_dev *dev)
{
	checkpt_dev d;
	if (!read_whole(dev, &d, sizeof(d)) || d.struct_size != sizeof(d))
		return false;
	if (!read_whole(dev, dev->block_info, n_blocks(dev) * static_cast<int>(sizeof(yaffs_block_info))) ||
	    !read_whole(dev, dev->chunk_bits, n_blocks(dev) * dev->chunk_bits_stride))
		return false;
	// The checksum comes at the very end of the stream, so the records are checked here, before
	// the counters are taken over. The two tables were read in place, because blocks_plausible
	// looks at them through the device.
	if (!blocks_plausible(dev, &d)) {
		yaffs_trace(YAFFS_TRACE_CHECKPOINT | YAFFS_TRACE_ERROR, "checkpoint block records are not plausible");
		return false;
	}
	dev->n_erased_blocks = d.n_erased_blocks;
	dev->alloc_block = d.alloc_block;
	dev->alloc_chunk = d.alloc_chunk;
	dev->n_free_chunks = d.n_free_chunks;
	dev->n_deleted_files = d.n_deleted_files;
	dev->n_unlinked_files = d.n_unlinked_files;
	dev->n_bg_deletions = d.n_bg_deletions;
	dev->seq_number = d.seq_number;
	return true;
}

// A level-0 tnode's entries name chunks of this device, or none.
bool tnode_plausible(yaffs_dev *dev, yaffs_tnode *tn)
{
	for (u32 i = 0; i < YAFFS_NTNODES_LEVEL0; i++) {
		u32 base = yaffs_tnode_get_entry(dev, tn, i);
		// An entry stands for a group of group_size chunks, so both ends are checked: entry 100
		// with groups of 4 covers chunks 100 to 103.
		if (base && (!chunk_in_range(dev, base) || !chunk_in_range(dev, static_cast<s64>(base) + dev->group_size - 1)))
			return false;
	}
	return true;
}

bool read_tnodes(yaffs_dev *dev, yaffs_object *obj)
{
	int n = 0;
	u32 last = 0;
	bool ok = true;
	for (;;) {
		u32 base;
		if (!read_whole(dev, &base, sizeof(base))) {
			ok = false;
			break;
		}
		if (base == END_OF_LIST)
			break;
		last = base;
		yaffs_tnode *tn = yaffs_tnode_get(dev);
		// The checks run left to right, so the tnode joins the file's tree only after its data and
		// position passed. With 16 entries per tnode a first chunk id of 48 is accepted and 50 is
		// refused.
		if (!tn || !read_whole(dev, tn, static_cast<int>(dev->tnode_bytes)) || base % YAFFS_NTNODES_LEVEL0 ||
		    base > YAFFS_MAX_CHUNK_ID || !tnode_plausible(dev, tn) ||
		    !yaffs_tnode_add_level0(dev, &obj->variant.file, base, tn)) {
			// add_level0 consumes the tnode only when it succeeds.
			yaffs_tnode_release(dev, tn);
			ok = false;
			break;
		}
		n++;
	}
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "Checkpoint read tnodes %d records, last %d. ok %d", n, last, ok);
	return ok;
}

// Where the special directories sit; anything else in a record is refused.
bool special_record_ok(const checkpt_obj *c, yaffs_object_type kind)
{
	if (c->obj_id > YAFFS_OBJECTID_DELETED)
		return true;
	if (kind != YAFFS_OBJECT_TYPE_DIRECTORY)
		return false;
	if (c->obj_id == YAFFS_OBJECTID_LOSTNFOUND)
		return c->parent_id == YAFFS_OBJECTID_ROOT;
	return c->parent_id == 0;
}

bool read_objects(yaffs_dev *dev)
{
	list_link hard_links;
	INIT_LIST_HEAD(&hard_links);
	bool ok = true;
	for (;;) {
		checkpt_obj c;
		bool whole = read_whole(dev, &c, sizeof(c));
		if (whole && c.struct_size != sizeof(c)) {
			yaffs_trace(YAFFS_TRACE_CHECKPOINT, "struct size %d instead of %d ok %d", c.struct_size,
				    static_cast<int>(sizeof(c)), whole);
			ok = false;
			break;
		}
		if (!whole) {
			ok = false;
			break;
		}
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "Checkpoint read object %d parent %d type %d chunk %d ", c.obj_id,
			    c.parent_id, c.flags & OBJ_KIND_MASK, c.hdr_chunk);
		// Must come before the plausibility check, which would refuse this id as too large.
		if (c.obj_id == END_OF_LIST)
			break;

		auto kind = static_cast<yaffs_object_type>(c.flags & OBJ_KIND_MASK);
		s64 file_size = static_cast<s64>(static_cast<u64>(c.size_high) << 32 | c.size_low);
		if (c.obj_id == 0 || c.obj_id >= YAFFS_MAX_OBJECT_ID || kind == YAFFS_OBJECT_TYPE_UNKNOWN ||
		    kind > YAFFS_OBJECT_TYPE_MAX || (c.hdr_chunk != 0 && !chunk_in_range(dev, c.hdr_chunk)) ||
		    c.parent_id >= YAFFS_MAX_OBJECT_ID || !special_record_ok(&c, kind) ||
		    (kind == YAFFS_OBJECT_TYPE_FILE && (file_size < 0 || file_size > yaffs_max_file_size(dev)))) {
			yaffs_trace(YAFFS_TRACE_CHECKPOINT | YAFFS_TRACE_ERROR, "checkpoint object %d is not plausible",
				    c.obj_id);
			ok = false;
			break;
		}
		yaffs_object *obj = yaffs_find_or_create_by_number(dev, static_cast<int>(c.obj_id), kind);
		if (!obj) {
			ok = false;
			break;
		}
		// The object may exist already, for one as a directory made when a child named it as
		// parent. A record that now gives it another kind contradicts that child.
		if (obj->variant_type != kind) {
			yaffs_trace(YAFFS_TRACE_ERROR,
				    "Checkpoint read object %d type %d chunk %d does not match existing object type %d",
				    c.obj_id, kind, c.hdr_chunk, obj->variant_type);
			ok = false;
			break;
		}
		if (c.parent_id) {
			// The parent's own record may come later, so it is created here as a directory and
			// filled in when its record is read.
			yaffs_object *parent =
				yaffs_find_or_create_by_number(dev, static_cast<int>(c.parent_id), YAFFS_OBJECT_TYPE_DIRECTORY);
			if (parent && !yaffs_is_dir(parent)) {
				yaffs_trace(YAFFS_TRACE_ALWAYS,
					    "Checkpoint read object %d parent %d type %d chunk %d Parent type, %d, not directory",
					    c.obj_id, c.parent_id, kind, c.hdr_chunk, parent->variant_type);
				ok = false;
				break;
			}
			if (parent)
				yaffs_dir_add_child(parent, obj);
		}
		obj->hdr_chunk = c.hdr_chunk;
		obj->deleted = (c.flags & OBJ_DELETED) != 0;
		obj->soft_deleted = (c.flags & OBJ_SOFT_DELETED) != 0;
		obj->unlinked = (c.flags & OBJ_UNLINKED) != 0;
		obj->fake = (c.flags & OBJ_FAKE) != 0;
		obj->rename_allowed = (c.flags & OBJ_RENAME_ALLOWED) != 0;
		obj->unlink_allowed = (c.flags & OBJ_UNLINK_ALLOWED) != 0;
		obj->serial = c.serial;
		obj->n_data_chunks = c.n_data_chunks;
		if (kind == YAFFS_OBJECT_TYPE_FILE)
			obj->variant.file.file_size = file_size;
		else if (kind == YAFFS_OBJECT_TYPE_HARDLINK)
			obj->variant.hardlink.equiv_id = c.size_low;
		// The record holds no name or other attributes; the flag marks that these are still in the
		// header chunk.
		if (obj->hdr_chunk > 0)
			obj->lazy_loaded = 1;
		// The tnodes directly follow the file's record and must be consumed before the next record
		// can be read.
		if (kind == YAFFS_OBJECT_TYPE_FILE && !read_tnodes(dev, obj)) {
			ok = false;
			break;
		}
		// The target may not have been read yet, so links are gathered and connected after the
		// loop by the id in equiv_id.
		if (kind == YAFFS_OBJECT_TYPE_HARDLINK)
			list_add(&obj->hard_links, &hard_links);
	}
	// Links found before a failure are still connected: the list is local.
	yaffs_hardlinks_resolve(dev, &hard_links);
	return ok;
}

}  // namespace

int yaffs_checkpt_save(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "save entry: is_checkpointed %d", dev->is_checkpointed);
	yaffs_verify_objects(dev);
	yaffs_verify_blocks(dev);
	yaffs_verify_free_chunks(dev);
	// A read-only device is never written, not even to drop a checkpoint.
	if (!dev->is_checkpointed && !dev->read_only) {
		// Old checkpoint blocks are erased first, so that they count as available when the stream
		// is opened and the saved counters include them.
		yaffs_checkpt_invalidate(dev);
		if (!yaffs_checkpt_required(dev)) {
			yaffs_trace(YAFFS_TRACE_CHECKPOINT, "skipping checkpoint write");
		} else {
			bool ok = yaffs_checkpt_open(dev, 1) == YAFFS_OK;
			bool opened = ok;
			if (ok) {
				u32 sum;
				yaffs_trace(YAFFS_TRACE_CHECKPOINT, "write checkpoint validity");
				ok = write_validity(dev, 1);
				if (ok) {
					yaffs_trace(YAFFS_TRACE_CHECKPOINT, "write checkpoint device");
					ok = write_device(dev);
				}
				if (ok) {
					yaffs_trace(YAFFS_TRACE_CHECKPOINT, "write checkpoint objects");
					ok = write_objects(dev);
				}
				if (ok) {
					yaffs_trace(YAFFS_TRACE_CHECKPOINT, "write checkpoint validity");
					ok = write_validity(dev, 0);
				}
				if (ok) {
					yaffs_checkpt_checksum(dev, &sum);
					ok = write_whole(dev, &sum, sizeof(sum));
				}
			}
			// Close stands first in the condition so that it runs after a failed write as well;
			// blocks already taken must still leave the counts.
			if (opened && yaffs_checkpt_close(dev) != 1)
				ok = false;
			dev->is_checkpointed = ok ? 1 : 0;
		}
	}
	yaffs_trace(YAFFS_TRACE_CHECKPOINT | YAFFS_TRACE_MOUNT, "save exit: is_checkpointed %d", dev->is_checkpointed);
	return dev->is_checkpointed;
}

// Returns 1 when the whole checkpoint was accepted and 0 when it was not used. Objects and
// counters are filled in along the way, before the final checksum is known, so a 0 can leave the
// device partly filled.
int yaffs_checkpt_restore(yaffs_dev *dev)
{
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "restore entry: is_checkpointed %d", dev->is_checkpointed);
	if (!dev->yaffs2_mode)
		return 0;
	if (dev->no_checkpoint_read) {
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "skipping checkpoint read");
		return 0;
	}
	bool ok = yaffs_checkpt_open(dev, 0) == YAFFS_OK;
	bool opened = ok;
	if (ok) {
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "read checkpoint validity");
		ok = read_validity(dev, 1);
	}
	if (ok) {
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "read checkpoint device");
		ok = read_device(dev);
	}
	if (ok) {
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "read checkpoint objects");
		ok = read_objects(dev);
	}
	if (ok) {
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "read checkpoint validity");
		ok = read_validity(dev, 0);
	}
	if (ok) {
		u32 expected, stored;
		// Taken before the stored value is read, as reading it changes the running sums.
		yaffs_checkpt_checksum(dev, &expected);
		ok = read_whole(dev, &stored, sizeof(stored)) && stored == expected;
		yaffs_trace(YAFFS_TRACE_CHECKPOINT, "read checkpoint checksum %d", ok);
	}
	if (opened && yaffs_checkpt_close(dev) != 1)
		ok = false;
	dev->is_checkpointed = ok ? 1 : 0;
	if (ok) {
		yaffs_verify_objects(dev);
		yaffs_verify_blocks(dev);
		yaffs_verify_free_chunks(dev);
	}
	yaffs_trace(YAFFS_TRACE_CHECKPOINT, "restore exit: is_checkpointed %d", dev->is_checkpointed);
	return ok ? 1 : 0;
}

}  // namespace quarn
