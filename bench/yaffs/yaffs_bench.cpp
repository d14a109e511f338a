// The YAFFS core's figures, from a benchmark module in the shipped kernel:
//
// - a chunk lookup in a 100000-chunk file: the tree walk from the file's
//   top to its level-0 tnode, the packed entry and the chunk-bitmap check,
//   on a device of 2048 blocks of 64 chunks (18-bit entries), the size a
//   file that large needs; the chunks are linked in without being written,
//   so only the first blocks have a RAM chip behind them;
// - the YAFFS2 tags of a data chunk packed with their 12-byte code and
//   unpacked with its check, as every chunk write and read does them.
//
// Interrupts stay off while a figure is counted; each is the best of a few
// batches.
#include "../common/bench_module.h"

#include "../../fs/yaffs/yaffs_tags.h"
#include "../../tests/boot/yaffs/yaffs_ram_dev.h"

using namespace quarn;

namespace {

constexpr u32 FILE_CHUNKS = 100000;
constexpr u32 LOOKUPS = 4096;
constexpr unsigned int BATCHES = 4;
constexpr unsigned int TAG_ROUNDS = 256;

// Where chunk id i of the file lives: spread over the device, never 0.
inline int nand_chunk_of(const yaffs_dev *dev, u32 id)
{
	u32 span = static_cast<u32>(dev->chunks_per_block) * static_cast<u32>(dev->int_last_block);
	return static_cast<int>(dev->chunks_per_block + (id * 7919u) % (span - static_cast<u32>(dev->chunks_per_block)));
}

yaffs_object *big_file(yaffs_dev *dev)
{
	yaffs_object *obj = yaffs_object_new(dev, -1, YAFFS_OBJECT_TYPE_FILE);
	if (!obj)
		return nullptr;
	for (u32 id = 1; id <= FILE_CHUNKS; id++) {
		int chunk = nand_chunk_of(dev, id);
		if (yaffs_file_put_chunk(obj, id, chunk, 0) != YAFFS_OK)
			return nullptr;
		yaffs_chunk_bit_set(dev, chunk / dev->chunks_per_block, chunk % dev->chunks_per_block);
	}
	return obj;
}

// The ids looked up, scattered over the file.
inline u32 next_id(u32 id)
{
	id += 24413;
	return id > FILE_CHUNKS ? id - FILE_CHUNKS : id;
}

unsigned long lookup_figure(yaffs_object *obj)
{
	yaffs_dev *dev = obj->dev;
	unsigned long best = ~0ul;
	int sum = 0, expected = 0;
	u32 id = 1;
	for (u32 i = 0; i < LOOKUPS; i++, id = next_id(id))
		expected += nand_chunk_of(dev, id);
	for (unsigned int batch = 0; batch < BATCHES; batch++) {
		sum = 0;
		id = 1;
		unsigned long flags = arch_local_irq_save();
		unsigned long start = quarn_icount();
		for (u32 i = 0; i < LOOKUPS; i++, id = next_id(id))
			sum += yaffs_file_find_chunk(obj, id, nullptr);
		unsigned long spent = quarn_icount() - start;
		arch_local_irq_restore(flags);
		if (spent < best)
			best = spent;
	}
	bench_check(sum == expected, "every lookup finds its chunk", expected, sum);
	return (best + LOOKUPS / 2) / LOOKUPS;
}

yaffs_tags sample_tags;
yaffs_tags unpacked;
yaffs_packed_tags2 packed;

void tags_round()
{
	yaffs2_pack_tags_ecc(&packed, &sample_tags, 1);
	yaffs2_unpack_tags_ecc(&unpacked, &packed, 1);
}

unsigned long tags_figure()
{
	sample_tags.chunk_used = 1;
	sample_tags.obj_id = 0x1234;
	sample_tags.chunk_id = 77;
	sample_tags.n_bytes = 2048;
	sample_tags.seq_number = 0x1A2B;
	unsigned long best = ~0ul;
	for (unsigned int batch = 0; batch < BATCHES; batch++) {
		unsigned long spent = bench_count(tags_round, TAG_ROUNDS);
		if (spent < best)
			best = spent;
	}
	bench_check(unpacked.ecc_result == YAFFS_ECC_RESULT_NO_ERROR, "the code checks", YAFFS_ECC_RESULT_NO_ERROR,
		    unpacked.ecc_result);
	bench_check(unpacked.obj_id == 0x1234 && unpacked.chunk_id == 77 && unpacked.n_bytes == 2048,
		    "the tags come back", 0x1234, unpacked.obj_id);
	return (best + TAG_ROUNDS / 2) / TAG_ROUNDS;
}

void run()
{
	yaffs_ram_config c = {};
	c.yaffs_version = 2;
	c.page_size = 2048;
	c.oob_size = 64;
	c.pages_per_block = 64;
	c.blocks = 8;
	c.device_blocks = 2048;
	c.seed = 1;
	yaffs_ram_dev *rd = yaffs_ram_dev_create(&c);
	bench_check(rd != nullptr, "the YAFFS device", 1, 0);
	if (!rd)
		return;
	bench_check(rd->dev.tnode_width == 18, "18-bit tnode entries", 18, rd->dev.tnode_width);
	yaffs_object *obj = big_file(&rd->dev);
	bench_check(obj != nullptr, "the 100000-chunk file", 1, 0);
	if (obj)
		printk("yaffs chunk lookup in a 100000-chunk file: %lu instructions\n", lookup_figure(obj));
	printk("yaffs2 tags pack, ECC and unpack: %lu instructions\n", tags_figure());
	yaffs_ram_dev_destroy(rd);
}

}  // namespace

BENCH_MODULE("yaffs_bench", run);
