// The elevator and its schedulers on the host: the sorted insertion into
// the dispatch list, the registry, switching, insertion of requests
// without scheduler data, and the deadline scheduler's batches, expiry
// and tunables.
#include "../fs/host_first.h"

#include <string>

#include "fake_block_env.h"
#include "fakes.h"

using namespace quarn;
using fake_block::make_bio;

namespace {

// Each test gets a fresh disk and works on its queue. The usual path is to set d->hold, submit
// bios so that they gather in the scheduler, call run_queue, and then read d->trace for the order
// in which the driver received them.
class SchedTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_block::reset();
		fakes::clear_kernel_log();
		d = fake_block::make_disk(8192);
		q = d->q;
	}
	void TearDown() override
	{
		// Requests a test left waiting go to the driver before the disk is destroyed.
		fake_block::run_queue(d);
		fake_block::destroy_disk(d);
	}
	bool logged(const char *text) { return fakes::kernel_log().find(text) != std::string::npos; }
	// The directions the driver saw, one letter a request.
	std::string directions()
	{
		std::string s;
		for (auto &r : d->trace)
			s += (r.flags & RQ_WRITE) ? 'W' : 'R';
		return s;
	}
	void load(int reads, int writes)
	{
		// Holding the driver back lets the whole load queue up first, so the scheduler has both
		// directions to choose from. Clearing the trace makes directions() cover this load alone.
		d->hold = true;
		d->trace.clear();
		// One-sector bios 16 sectors apart cannot merge, so each bio is one letter in
		// directions(). Reads start at sector 0 and writes at 4096; with 64 of each the last ones
		// are at 1008 and 5104, so the two ranges stay apart.
		for (int i = 0; i < reads || i < writes; i++) {
			if (i < reads)
				submit_bio(READ, make_bio(d, static_cast<sector_t>(i) * 16, 512, 0));
			if (i < writes)
				submit_bio(WRITE, make_bio(d, 4096 + static_cast<sector_t>(i) * 16, 512, 0));
		}
		fake_block::run_queue(d);
	}
	// Looks in the table of the scheduler now running, which ends at an entry with a null name.
	// show() and store() use the result directly, so they need a name that this scheduler has.
	io_scheduler_attr *attr(const char *name)
	{
		for (io_scheduler_attr *a = q->elevator->type->attrs; a && a->attr.name; a++)
			if (!strcmp(a->attr.name, name))
				return a;
		return nullptr;
	}
	std::string show(const char *name)
	{
		char page[64];
		long n = attr(name)->show(q->elevator, page);
		return std::string(page, static_cast<size_t>(n));
	}
	void store(const char *name, const char *text) { attr(name)->store(q->elevator, text, strlen(text)); }
	fake_block::fake_disk *d = nullptr;
	blkdev_queue *q = nullptr;
};

// A request standing in the dispatch list at a sector.
blkdev_requests *listed(blkdev_queue *q, sector_t sector)
{
	// The test owns this request: it must unlink it from the dispatch list and then delete it.
	auto *rq = new blkdev_requests;
	blk_rq_init(q, rq);
	rq->cmd_type = RQ_TYPE_FS;
	rq->sector = sector;
	rq->data_len = 4096;
	return rq;
}

// With the end sector at 1000, sectors from there up come first in rising order, and those below
// follow, again rising. So 50 goes behind 1500 but before 100, while 2000 still belongs to the
// first part.
TEST_F(SchedTest, DispatchSortKeepsOneSweepFromTheEndSector)
{
	struct {
		sector_t sector;
		const char *order;
	} cases[] = {
		{1300, "1200 1300 1500 100 "},
		{50, "1200 1500 50 100 "},
		{2000, "1200 1500 2000 100 "},
	};
	for (auto &c : cases) {
		blkdev_requests *rqs[3] = {listed(q, 1200), listed(q, 1500), listed(q, 100)};
		for (blkdev_requests *rq : rqs)
			list_add_tail(&rq->queuelist, &q->dispatch_list);
		q->end_sector = 1000;
		// The sort takes the request out of the scheduler's count, so the count has to start at
		// one to end at zero.
		q->nr_sorted = 1;
		blkdev_requests *rq = listed(q, c.sector);
		elv_dispatch_sort(q, rq);
		EXPECT_EQ(q->nr_sorted, 0u);
		std::string order;
		// Reading the order also empties the list, so the next case starts with nothing queued.
		while (!list_empty(&q->dispatch_list)) {
			blkdev_requests *pos = list_first_entry(&q->dispatch_list, blkdev_requests, queuelist);
			order += std::to_string(pos->sector) + " ";
			list_del_init(&pos->queuelist);
			delete pos;
		}
		EXPECT_EQ(order, c.order) << c.sector;
	}
}

TEST_F(SchedTest, NoopSortsIntoTheDispatchList)
{
	ASSERT_EQ(elevator_change(q, "noop"), 0);
	d->hold = true;
	// From end sector 0 neither request lies behind the sweep, so the expected order is simply
	// rising.
	q->end_sector = 0;
	submit_bio(READ, make_bio(d, 500, 512, 0));
	submit_bio(READ, make_bio(d, 100, 512, 0));
	spin_lock_irq(q->queue_lock);
	// Draining moves both requests into the dispatch list before the driver takes the first. The
	// sort can then put 100 ahead of 500, although 500 arrived earlier.
	elv_drain(q);
	spin_unlock_irq(q->queue_lock);
	fake_block::run_queue(d);
	ASSERT_EQ(d->trace.size(), 2u);
	EXPECT_EQ(d->trace[0].sector, 100u);
	EXPECT_EQ(d->trace[1].sector, 500u);
}

TEST_F(SchedTest, DeadlineBatches)
{
	std::string r16(16, 'R'), w16(16, 'W');
	// At the default fifo_batch of 16, 64 requests make four batches a direction. Two read batches
	// pass, then one of writes, twice over; the reads are then used up and the last two write
	// batches follow.
	load(64, 64);
	EXPECT_EQ(directions(), r16 + r16 + w16 + r16 + r16 + w16 + w16 + w16) << "two read batches per write batch";

	store("writes_starved", "0");
	load(32, 32);
	EXPECT_EQ(directions(), w16 + w16 + r16 + r16) << "writes_starved 0: writes whenever both wait";

	// A negative value is kept here, unlike in the other tunables, where it becomes 0.
	store("writes_starved", "-1");
	EXPECT_EQ(show("writes_starved"), "-1\n");
	load(32, 32);
	EXPECT_EQ(directions(), r16 + r16 + w16 + w16) << "writes_starved -1: writes when no read waits";

	// The -1 has to go first, or the writes would again wait for the last read. With batches of
	// one request, the pattern of the first load returns in single letters.
	store("writes_starved", "2");
	store("fifo_batch", "0");
	load(4, 4);
	EXPECT_EQ(directions(), "RRWRRWWW") << "fifo_batch 0: every dispatch chooses again";
}

TEST_F(SchedTest, DeadlineServesAnExpiredRead)
{
	d->hold = true;
	submit_bio(READ, make_bio(d, 800, 512, 0));
	// A tick is 4 ms, so 125 ticks are the default read_expire of 500 ms and the read at 800 is
	// just due. The three reads below are submitted after the jump and are still fresh.
	jiffies = jiffies + 125;
	for (int i = 0; i < 3; i++)
		submit_bio(READ, make_bio(d, 100 + static_cast<sector_t>(i) * 16, 512, 0));
	fake_block::run_queue(d);
	ASSERT_EQ(d->trace.size(), 4u);
	EXPECT_EQ(d->trace[0].sector, 800u) << "the expired read first";
	EXPECT_EQ(d->trace[1].sector, 100u) << "then a new batch from the lowest";
}

TEST_F(SchedTest, DeadlineTunables)
{
	struct {
		const char *name, *initial;
	} initial[] = {{"read_expire", "500\n"}, {"write_expire", "5000\n"}, {"writes_starved", "2\n"},
		       {"front_merges", "1\n"},  {"fifo_batch", "16\n"}};
	for (auto &t : initial)
		EXPECT_EQ(show(t.name), t.initial) << t.name;
	// Times are held in ticks of 4 ms and rounded up: 10 ms becomes 3 ticks and reads back as 12,
	// while 4 ms is exactly one tick. Negative values become 0, and front_merges is limited to 0
	// or 1.
	struct {
		const char *name, *written, *shown;
	} stores[] = {
		{"read_expire", "10", "12\n"}, {"read_expire", "-5", "0\n"}, {"write_expire", "4", "4\n"},
		{"front_merges", "7", "1\n"},  {"front_merges", "-3", "0\n"}, {"fifo_batch", "-1", "0\n"},
		{"fifo_batch", "x", "0\n"},
	};
	for (auto &s : stores) {
		// A store reports the full length as taken even when the value was clamped.
		EXPECT_EQ(attr(s.name)->store(q->elevator, s.written, strlen(s.written)), static_cast<long>(strlen(s.written)));
		EXPECT_EQ(show(s.name), s.shown) << s.name << " " << s.written;
	}
}

TEST_F(SchedTest, FrontMergesCanBeTurnedOff)
{
	struct {
		const char *front_merges;
		unsigned int requests;
	} cases[] = {{"1", 2}, {"0", 3}};
	for (auto &c : cases) {
		store("front_merges", c.front_merges);
		d->hold = true;
		d->trace.clear();
		// The one-hit hint is the first request, 200: only the scheduler
		// finds 108 for a bio ending there.
		submit_bio(READ, make_bio(d, 200, 4096, 0));
		submit_bio(READ, make_bio(d, 108, 4096, 0));
		// Eight sectors from 100 end at 108, where the second request begins, so this bio can only
		// join at its front. That leaves two requests with front merges on and three with them
		// off.
		submit_bio(READ, make_bio(d, 100, 4096, 0));
		fake_block::run_queue(d);
		EXPECT_EQ(d->trace.size(), c.requests) << c.front_merges;
	}
}

TEST_F(SchedTest, RegistryAndSwitching)
{
	// The name is already in the registry.
	EXPECT_EQ(elv_register(&noop_iosched_type), -EBUSY);
	io_scheduler_type small = {};
	strcpy(small.name, "small");
	// The refused type must stay out of the registry, as it is a local variable; the list shown
	// next has only the two real schedulers.
	small.icq_size = 8;
	small.icq_align = 4;
	EXPECT_EQ(elv_register(&small), -EINVAL);

	char page[64];
	scheduler_attr_show(q, page);
	EXPECT_STREQ(page, "noop [deadline] \n");
	// Blanks around the name are ignored, but the return value counts all seven bytes written.
	EXPECT_EQ(scheduler_attr_store(q, "  noop\n", 7), 7);
	scheduler_attr_show(q, page);
	EXPECT_STREQ(page, "[noop] deadline \n");
	// Choosing the scheduler already in use succeeds.
	EXPECT_EQ(scheduler_attr_store(q, "noop", 4), 4);
	fakes::clear_kernel_log();
	EXPECT_EQ(scheduler_attr_store(q, "bogus\n", 6), -EINVAL);
	// An octal escape takes at most three digits, so this is the byte 1 followed by the character
	// 3, the kernel's prefix for the error level.
	EXPECT_TRUE(logged("\0013elevator: type bogus not found\n"));
	EXPECT_TRUE(logged("\0013elevator: switch to bogus failed\n"));
	scheduler_attr_show(q, page);
	EXPECT_STREQ(page, "[noop] deadline \n");
	// Without this flag the queue reports no scheduler, even though noop was in use a moment ago.
	queue_flag_clear(q, QUEUE_STACKABLE);
	scheduler_attr_show(q, page);
	EXPECT_STREQ(page, "none\n");
}

TEST_F(SchedTest, RequestsWithoutSchedulerDataGoToTheBack)
{
	d->hold = true;
	// Built by hand, this request never got scheduler data, so INSERT_SORT is handled as an
	// insertion at the back: it lands directly in the dispatch list as a soft barrier and is not
	// marked sorted.
	auto *rq = new blkdev_requests;
	blk_rq_init(q, rq);
	rq->cmd_type = RQ_TYPE_FS;
	rq->sector = 10;
	rq->data_len = 512;
	spin_lock_irq(q->queue_lock);
	__elv_add_request(q, rq, INSERT_SORT);
	spin_unlock_irq(q->queue_lock);
	EXPECT_EQ(list_first_entry(&q->dispatch_list, blkdev_requests, queuelist), rq);
	EXPECT_TRUE(rq->cmd_flags & RQ_SOFTBARRIER);
	EXPECT_FALSE(rq->cmd_flags & RQ_SORTED);
	// It must be off the list before it is freed, because TearDown runs the queue once more.
	list_del_init(&rq->queuelist);
	delete rq;
}

TEST_F(SchedTest, OneHitMergesOnlyWithNoXMerges)
{
	struct {
		unsigned int flag;
		unsigned int requests;
	} cases[] = {{QUEUE_NOXMERGES, 2}, {QUEUE_NOMERGES, 3}};
	// The third bio starts at sector 8, where the first request ends. QUEUE_NOXMERGES still allows
	// that merge through the hint, giving two requests; QUEUE_NOMERGES forbids it, giving three.
	// Each flag is cleared again so that the next pass tests one flag alone.
	for (auto &c : cases) {
		queue_flag_set(q, c.flag);
		d->hold = true;
		d->trace.clear();
		submit_bio(READ, make_bio(d, 0, 4096, 0));
		submit_bio(READ, make_bio(d, 100, 4096, 0));
		submit_bio(READ, make_bio(d, 8, 4096, 0));    // the hint (the first) is tried
		fake_block::run_queue(d);
		EXPECT_EQ(d->trace.size(), c.requests);
		queue_flag_clear(q, c.flag);
	}
}

}  // namespace
