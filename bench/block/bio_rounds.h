// What the block benchmark modules share: bios of one 4 KiB page on a RAM
// disk that count their completions, and the read figure (the best of 64
// rounds of a 4 KiB read from submit_bio to its completion).
#pragma once

#include "../common/bench_module.h"

#include "blkdev_queue.h"
#include "page.h"

#include "../../tests/boot/block/ramdisk.h"

namespace bio_rounds {

using namespace quarn;

constexpr unsigned int READ_ROUNDS = 64;

struct completion_count {
	unsigned int done;
	int errors;
};

inline void count_done(bio *b, int error)
{
	auto *c = static_cast<completion_count *>(b->bio_private);
	c->done++;
	c->errors |= error;
	bio_put(b);
}

inline bio *make(ramtest::ramtest_disk *rd, page *pg, sector_t sector, completion_count *c)
{
	bio *b = bio_alloc(GFP_KERNEL, 1);
	if (!b)
		return nullptr;
	b->bio_bdev = rd->whole;
	b->bio_sector = sector;
	b->bio_end_io = count_done;
	b->bio_private = c;
	bio_add_page(b, pg, 4096, 0);
	return b;
}

inline unsigned long read_figure(ramtest::ramtest_disk *rd, page *pg)
{
	unsigned long best = ~0ul;
	completion_count c = {};
	for (unsigned int i = 0; i < READ_ROUNDS; i++) {
		bio *b = make(rd, pg, (i % 64) * 8, &c);
		bench_check(b != nullptr, "a bio", 1, 0);
		if (!b)
			return 0;
		unsigned long start = quarn_icount();
		submit_bio(READ, b);
		unsigned long spent = quarn_icount() - start;
		if (spent < best)
			best = spent;
	}
	bench_check(c.done == READ_ROUNDS && !c.errors, "every read completes", READ_ROUNDS, c.done);
	return best;
}

} // namespace bio_rounds
