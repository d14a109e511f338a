// Time-outs, soft completion, the prepare protocol and polling on the
// host: the capped and rounded time-out timer, the race between a
// driver's completion and the time-out, deferred and killed requests, and
// the polling softirq's budget.
#include "../fs/host_first.h"

#include "fake_block_env.h"
#include "fakes.h"

using namespace quarn;
using fake_block::done_of;
using fake_block::make_bio;

namespace {

int timed_out_calls;
int timed_out_answer = BLK_EH_RESET_TIMER;
// The comma expression counts the call and then returns whatever answer the test has set.
int timed_out(blkdev_requests *) { return timed_out_calls++, timed_out_answer; }

int soft_done_calls;
// Runs from the block softirq, not from blk_complete_request itself, so the count rises only once
// a test runs that softirq.
void soft_done(blkdev_requests *rq)
{
	soft_done_calls++;
	blk_end_request_all(rq, 0);
}

// Requests here are started by hand and time moves only when a test sets jiffies, so each expiry
// is exact. The two callbacks record their calls in globals, which SetUp resets because they
// outlive a test.
class TimingTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_block::reset();
		fakes::clear_kernel_log();
		d = fake_block::make_disk(2048);
		q = d->q;
		blk_queue_rq_timed_out(q, timed_out);
		blk_queue_softirq_done(q, soft_done);
		timed_out_calls = soft_done_calls = 0;
		timed_out_answer = BLK_EH_RESET_TIMER;
		// Seventeen ticks past a full second, so that rounding up to seconds visibly changes an
		// expiry.
		jiffies = 10 * HZ + 17;
		// Keeps the driver from taking the requests, so that started() can.
		d->hold = true;
	}
	void TearDown() override
	{
		fake_block::run_queue(d);
		fake_block::destroy_disk(d);
	}
	// A started request of the given time-out (ticks).
	blkdev_requests *started(sector_t sector, unsigned int timeout)
	{
		// The queue must hold no other waiting request, since the peek returns the head. Callers
		// use sectors 64 apart for bios of eight sectors, so that none merge.
		submit_bio(READ, make_bio(d, sector, 4096, 0));
		spin_lock_irq(q->queue_lock);
		blkdev_requests *rq = blk_peek_request(q);
		// Must be set before the start, which computes the deadline from it.
		rq->timeout = timeout;
		blk_start_request(rq);
		spin_unlock_irq(q->queue_lock);
		return rq;
	}
	fake_block::fake_disk *d = nullptr;
	blkdev_queue *q = nullptr;
};

TEST_F(TimingTest, TimerIsCappedAndRoundedToSeconds)
{
	unsigned long now = jiffies;
	blkdev_requests *rq = started(0, 30 * HZ);
	EXPECT_EQ(rq->deadline, now + 30 * HZ);
	// The request is due in 30 s, but the timer is set only 5 s ahead: 15 s and 17 ticks, rounded
	// up to the next second.
	EXPECT_EQ(q->timeout.expires, round_jiffies_up(now + 5 * HZ)) << "an idle timer about 5 s ahead";

	// Fired before the request is due: re-armed for its deadline.
	jiffies = q->timeout.expires;
	queue_timeout_expired(reinterpret_cast<unsigned long>(q));
	EXPECT_EQ(timed_out_calls, 0);
	// The handler's own re-arming is not capped at 5 s: it goes straight to the rounded deadline,
	// more than 20 s away.
	EXPECT_EQ(q->timeout.expires, round_jiffies_up(rq->deadline));

	// Due: the driver's handler is asked; reset re-times it.
	jiffies = rq->deadline;
	queue_timeout_expired(reinterpret_cast<unsigned long>(q));
	EXPECT_EQ(timed_out_calls, 1);
	// After a reset the request is no longer marked complete, so a later completion can claim it,
	// and it is back on the time-out list until it ends.
	EXPECT_FALSE(rq->atomic_flags & (1u << RQ_ATOM_COMPLETE));
	EXPECT_FALSE(list_empty(&rq->timeout_list));
	blk_end_request_all(rq, 0);
	EXPECT_TRUE(list_empty(&q->timeout_list));
}

TEST_F(TimingTest, TimerIsRearmedOnlyForAMuchEarlierExpiry)
{
	// A full second, so the first timer falls exactly on the deadline, 4 s ahead.
	jiffies = 10 * HZ;
	blkdev_requests *a = started(0, 4 * HZ);
	unsigned long first = q->timeout.expires;
	int arms = fake_block::timer_arms();
	// Fifty ticks earlier is not worth touching the timer for; the third request, 3 s earlier, is.
	blkdev_requests *b = started(64, 4 * HZ - 50);
	EXPECT_EQ(fake_block::timer_arms(), arms) << "less than half a second earlier";
	EXPECT_EQ(q->timeout.expires, first);
	blkdev_requests *c = started(128, HZ);
	EXPECT_EQ(fake_block::timer_arms(), arms + 1);
	EXPECT_EQ(q->timeout.expires, round_jiffies_up(jiffies + HZ));
	for (blkdev_requests *rq : {a, b, c})
		blk_end_request_all(rq, 0);
}

TEST_F(TimingTest, CompletionAndTimeOutRace)
{
	// The driver's completion first: the time-out finds it claimed.
	blkdev_requests *rq = started(0, HZ);
	// Claims the request and raises the softirq, but does not end it yet. That leaves the gap in
	// which the time-out can run.
	blk_complete_request(rq);
	EXPECT_EQ(fake_block::softirqs_raised()[BLOCK_SOFTIRQ], 1);
	jiffies = rq->deadline;
	queue_timeout_expired(reinterpret_cast<unsigned long>(q));
	EXPECT_EQ(timed_out_calls, 0);
	fake_block::run_softirq(BLOCK_SOFTIRQ);
	EXPECT_EQ(soft_done_calls, 1);

	// The time-out first, handled: the driver's late completion does
	// nothing, the soft completion ends it once.
	timed_out_answer = BLK_EH_HANDLED;
	// The handled answer sends the request through the soft completion, so the count goes from 1
	// to 2, and the driver's late call does not make it 3.
	rq = started(64, HZ);
	jiffies = rq->deadline;
	queue_timeout_expired(reinterpret_cast<unsigned long>(q));
	EXPECT_EQ(timed_out_calls, 1);
	blk_complete_request(rq);
	fake_block::run_softirq(BLOCK_SOFTIRQ);
	EXPECT_EQ(soft_done_calls, 2);

	// Any other answer is reported and the request left alone.
	timed_out_answer = 7;
	rq = started(128, HZ);
	jiffies = rq->deadline;
	queue_timeout_expired(reinterpret_cast<unsigned long>(q));
	EXPECT_NE(fakes::kernel_log().find("\0013block: bad eh return: 7\n"), std::string::npos);
	// Nothing else will end this request, so the test does it directly, without the softirq.
	blk_end_request_all(rq, 0);
}

int prep_answer;
int prep_calls;
int prep(blkdev_queue *, blkdev_requests *) { return prep_calls++, prep_answer; }

TEST_F(TimingTest, PrepareProtocol)
{
	blk_queue_prep_rq(q, prep);
	blk_queue_rq_timed_out(q, nullptr);
	prep_answer = BLKPREP_DEFER;
	bio *b = make_bio(d, 0, 4096, 0);
	submit_bio(READ, b);
	spin_lock_irq(q->queue_lock);
	EXPECT_EQ(blk_peek_request(q), nullptr) << "deferred";
	// A deferred request stays at the head of the dispatch list, already marked started, and will
	// be offered to prep again.
	blkdev_requests *first = list_first_entry(&q->dispatch_list, blkdev_requests, queuelist);
	EXPECT_TRUE(first->cmd_flags & RQ_STARTED);
	spin_unlock_irq(q->queue_lock);

	// Killed: completed quietly with -EIO, and dispatch goes on.
	prep_answer = BLKPREP_KILL;
	bio *c = make_bio(d, 64, 4096, 0);
	submit_bio(READ, c);
	spin_lock_irq(q->queue_lock);
	// One peek disposes of both requests: the deferred one is prepared again and killed, then the
	// new one, and only then is the list empty.
	EXPECT_EQ(blk_peek_request(q), nullptr);
	spin_unlock_irq(q->queue_lock);
	EXPECT_EQ(done_of(b)->error, -EIO);
	EXPECT_EQ(done_of(c)->error, -EIO);
	EXPECT_EQ(fakes::kernel_log().find("blk_update_request"), std::string::npos) << "quietly";

	prep_answer = 9;
	bio *e = make_bio(d, 128, 4096, 0);
	submit_bio(READ, e);
	spin_lock_irq(q->queue_lock);
	blkdev_requests *rq = blk_fetch_request(q);
	spin_unlock_irq(q->queue_lock);
	EXPECT_NE(rq, nullptr) << "handed out as it is";
	EXPECT_NE(fakes::kernel_log().find("\0013blk_peek_request: bad return=9\n"), std::string::npos);
	blk_end_request_all(rq, 0);
	// Taken off before TearDown runs the queue.
	blk_queue_prep_rq(q, nullptr);
}

int polls;
// Always reports its full weight as used, so the instance never looks finished and keeps its place
// on the list.
int greedy_poll(iopoll_instance *iop, int budget)
{
	polls++;
	return budget < iop->weight ? budget : iop->weight;
}

TEST_F(TimingTest, PollingBudget)
{
	iopoll_instance iop;
	blk_iopoll_init(&iop, 4, greedy_poll);
	EXPECT_TRUE(iop.state & (1ul << IOPOLL_SCHEDULED)) << "starts disabled";
	// Clears the scheduled bit; until then the claim below would fail.
	blk_iopoll_enable(&iop);
	ASSERT_TRUE(blk_iopoll_sched_prep(&iop));
	EXPECT_FALSE(blk_iopoll_sched_prep(&iop)) << "claimed once";
	// One raise comes from blk_iopoll_sched and the second from the softirq when its budget runs
	// out, hence the two expected later.
	int raised = fake_block::softirqs_raised()[BLOCK_IOPOLL_SOFTIRQ];
	blk_iopoll_sched(&iop);
	polls = 0;
	fake_block::run_softirq(BLOCK_IOPOLL_SOFTIRQ);
	// Each poll uses 4 of the 256, so there are 64 polls.
	EXPECT_EQ(polls, iopoll_budget / 4) << "the budget of 256 used up";
	EXPECT_EQ(fake_block::softirqs_raised()[BLOCK_IOPOLL_SOFTIRQ], raised + 2) << "and the softirq raised again";
	EXPECT_FALSE(list_empty(&iop.list));
	// Unlinks the instance and releases the claim. The instance is a local variable, so it has to
	// leave the list before the test returns.
	blk_iopoll_complete(&iop);
	EXPECT_TRUE(list_empty(&iop.list));
	EXPECT_FALSE(iop.state & (1ul << IOPOLL_SCHEDULED));
}

}  // namespace
