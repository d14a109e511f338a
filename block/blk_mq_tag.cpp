// The tags of a multi-queue request map: a normal and a reserved bitmap in
// words of fewer than 32 tags for small depths, searched from the
// caller's software-queue hint; eight wait slots that wake their sleepers
// once per wake batch of releases, in turn; and a fair share of a map
// that several queues use.
#include "atomic_rmw.h"
#include "blk_mq.h"

#include "errno.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Bits change atomically; with one processor no barrier is needed
// around taking one.
bool word_test_and_set(u32 *word, unsigned int bit)
{
	// The old word decides who won: true means the bit was already set and the caller has taken
	// nothing.
	return rmw_fetch_or(word, 1u << bit, __ATOMIC_RELAXED) & (1u << bit);
}
// Gives no ordering by itself; bitmap_put follows it with a full fence.
void word_clear(u32 *word, unsigned int bit) { rmw_fetch_and(word, ~(1u << bit), __ATOMIC_RELAXED); }

// The bits below depth.
u32 valid_bits(unsigned int depth) { return depth >= 32 ? 0xFFFFFFFFu : (1u << depth) - 1; }

// An eighth of the depth, held between 1 and 8: depth 40 gives 5, depth 5 gives 1, and 64 or more
// gives 8.
unsigned int wake_batch(unsigned int depth)
{
	if (depth >= 64)
		return 8;
	unsigned int batch = depth / MQ_TAG_WAIT_SLOTS;
	return batch ? batch : 1;
}

// Spreads the depth over the words that exist: 10 tags over five words of 4 give 4, 4, 2, 0, 0.
// The taken bits stay as they are, so a tag above a lowered depth can still be released, but is
// not handed out again.
void bitmap_set_depth(mq_tag_bitmap *bt, unsigned int depth)
{
	unsigned int per_word = 1u << bt->bits_per_word;
	unsigned int left = depth;
	for (unsigned int i = 0; i < bt->map_nr; i++) {
		unsigned int d = left < per_word ? left : per_word;
		bt->map[i].depth = d;
		left -= d;
	}
	bt->wake_cnt = wake_batch(depth);
	bt->depth = depth;
}

waitqueue_head *slot_wait(mq_tag_bitmap *bt, unsigned int i) { return &bt->bs[i].wait; }

void bitmap_free(mq_tag_bitmap *bt)
{
	kfree(bt->map);
	kfree(bt->bs);
	bt->map = nullptr;
	bt->bs = nullptr;
}

// One word: the lowest free bit at or after start (then from the word's
// first bit unless the search began there or goes round robin), taken;
// or -1.
int word_take(mq_bitmap_word *w, unsigned int start, bool round_robin)
{
	// With depth 8, word 0x0F and start 2 the candidates are 0xF0 and the search takes bit 4. The
	// start must be below 32 for the shift, which callers ensure by masking with bits_per_word.
	u32 valid = valid_bits(w->depth);
	u32 from = ~0u << start;
	for (;;) {
		u32 candidates = ~__atomic_load_n(&w->word, __ATOMIC_RELAXED) & valid & from;
		if (!candidates) {
			if (!start || round_robin)
				return -1;
			from = ~0u;
			// With the start now 0, the next pass that finds nothing returns -1, so the wrap
			// happens once.
			start = 0;
			continue;
		}
		// The count of trailing zeros is undefined for 0, which the test above has ruled out.
		unsigned int bit = static_cast<unsigned int>(__builtin_ctz(candidates));
		if (!word_test_and_set(&w->word, bit))
			return static_cast<int>(bit);
		// Taken meanwhile: on from the next bit (from the first near the end).
		from = bit + 1 >= w->depth - 1 ? ~0u : ~0u << (bit + 1);
	}
}

// The fair share of a map that several queues use.
bool hctx_may_queue(mq_hw_queue *hctx, mq_tag_bitmap *bt)
{
	// A hardware queue not marked active by __mq_tag_busy is not counted among the users and has
	// no limit.
	if (!((hctx->state >> MQ_HW_TAG_ACTIVE) & 1))
		return true;
	if (bt->depth == 1)
		return true;
	unsigned int users = static_cast<unsigned int>(atomic_read(&hctx->tags->active_queues));
	if (!users)
		return true;
	// Rounded up: 64 tags for 3 users give 22 each. The floor of 4 below may promise more than
	// there is, as with 8 tags for 4 users, where the share of 2 becomes 4; the bitmap itself then
	// sets the limit.
	unsigned int depth = (bt->depth + users - 1) / users;
	if (depth < 4)
		depth = 4;
	return static_cast<unsigned int>(atomic_read(&hctx->nr_active)) < depth;
}

// The search of the whole bitmap from the hint: a tag, or -1.
__attribute__((noinline)) int bitmap_search(mq_tag_bitmap *bt, unsigned int *hint, int policy)
{
	unsigned int last = *hint;
	unsigned int index = last >> bt->bits_per_word;
	// The hint may come from a deeper map, so it is checked before it is used as an index.
	if (index >= bt->map_nr) {
		index = 0;
		last = 0;
	}
	unsigned int bit = last & ((1u << bt->bits_per_word) - 1);
	bool rr = policy == BLK_TAG_ALLOC_RR;
	for (unsigned int i = 0; i < bt->map_nr; i++) {
		int found = word_take(&bt->map[index], bit, rr);
		if (found >= 0) {
			unsigned int tag = static_cast<unsigned int>(found) + (index << bt->bits_per_word);
			// Round robin moves the hint on after every tag. Otherwise it moves only when the
			// hint's own tag was handed out, and a tag found elsewhere leaves it alone.
			if (tag == last || rr) {
				unsigned int next = tag + 1;
				*hint = next >= bt->depth - 1 ? 0 : next;
			}
			return static_cast<int>(tag);
		}
		// Only the first word is searched from the hint's bit, the following ones from their
		// start.
		bit = 0;
		if (++index >= bt->map_nr)
			index = 0;
	}
	*hint = 0;
	return -1;
}

// A tag of the bitmap, or -1. The hint's own tag is tried first: after a
// release with the lowest-first policy it is the one just given back.
inline int bitmap_get(mq_hw_queue *hctx, mq_tag_bitmap *bt, unsigned int *hint, int policy)
{
	// A null hctx skips the fair share; the reserved tags are requested that way.
	if (hctx && (hctx->flags & MQ_TAG_SHARED) && !hctx_may_queue(hctx, bt))
		return -1;
	unsigned int last = *hint;
	unsigned int index = last >> bt->bits_per_word;
	if (index < bt->map_nr) {
		mq_bitmap_word *w = &bt->map[index];
		unsigned int bit = last & ((1u << bt->bits_per_word) - 1);
		// The depth test matters for a short last word and after the depth was lowered. The plain
		// load avoids an atomic write when the tag is plainly taken.
		if (bit < w->depth && !((__atomic_load_n(&w->word, __ATOMIC_RELAXED) >> bit) & 1) &&
		    !word_test_and_set(&w->word, bit)) {
			// The hint goes back to 0 before it reaches the last tag: with depth 64, tag 61 leaves
			// 62, but tag 62 leaves 0. Tag 63 is still found by the search.
			unsigned int next = last + 1;
			*hint = next >= bt->depth - 1 ? 0 : next;
			return static_cast<int>(last);
		}
	}
	return bitmap_search(bt, hint, policy);
}

// Spreads the sleepers of a hardware queue over the slots in turn. Without a hctx, as for reserved
// tags, it is always slot 0, and mq_tag_wakeup_all relies on that.
mq_tag_wait_slot *next_wait_slot(mq_tag_bitmap *bt, mq_hw_queue *hctx)
{
	if (!hctx)
		return &bt->bs[0];
	int i = atomic_read(&hctx->wait_index);
	atomic_set(&hctx->wait_index, (i + 1) % static_cast<int>(MQ_TAG_WAIT_SLOTS));
	return &bt->bs[i];
}

// The slot with waiters to wake, from the wake index on.
mq_tag_wait_slot *slot_to_wake(mq_tag_bitmap *bt)
{
	int index = atomic_read(&bt->wake_index);
	for (unsigned int i = 0; i < MQ_TAG_WAIT_SLOTS; i++) {
		mq_tag_wait_slot *bs = &bt->bs[index];
		if (waitqueue_active(&bs->wait)) {
			// Remembers the slot found, so later releases count down on the same one and
			// bitmap_wake_batch advances from there.
			if (index != atomic_read(&bt->wake_index))
				atomic_set(&bt->wake_index, index);
			return bs;
		}
		index = (index + 1) % static_cast<int>(MQ_TAG_WAIT_SLOTS);
	}
	return nullptr;
}

// A release with sleepers: every wake batch of releases wakes a slot's
// sleepers, the slots in turn.
__attribute__((noinline)) void bitmap_wake_batch(mq_tag_bitmap *bt)
{
	mq_tag_wait_slot *bs = slot_to_wake(bt);
	if (!bs)
		return;
	// With a wake count of 8, seven releases only count down and the eighth refills the counter,
	// moves the wake index on and wakes the slot.
	int cnt = atomic_dec_return(&bs->wait_cnt);
	if (cnt < 0)
		atomic_inc(&bs->wait_cnt);
	if (cnt == 0) {
		atomic_add(static_cast<int>(bt->wake_cnt), &bs->wait_cnt);
		atomic_set(&bt->wake_index, (atomic_read(&bt->wake_index) + 1) % static_cast<int>(MQ_TAG_WAIT_SLOTS));
		wake_up(&bs->wait);
	}
}

inline void bitmap_put(mq_tag_bitmap *bt, unsigned int tag)
{
	unsigned int index = tag >> bt->bits_per_word;
	word_clear(&bt->map[index].word, tag & ((1u << bt->bits_per_word) - 1));
	// The cleared bit must be visible before the sleepers are read. Otherwise a task about to
	// sleep could miss the free tag while this release misses the task.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (atomic_read(&bt->sleepers))
		bitmap_wake_batch(bt);
}

// Wakes every slot with waiters at once and leaves the batch counters alone, for changes that may
// let sleepers through without a release.
void bitmap_wake_all(mq_tag_bitmap *bt)
{
	int index = atomic_read(&bt->wake_index);
	for (unsigned int i = 0; i < MQ_TAG_WAIT_SLOTS; i++) {
		mq_tag_wait_slot *bs = &bt->bs[index];
		if (waitqueue_active(&bs->wait))
			wake_up(&bs->wait);
		index = (index + 1) % static_cast<int>(MQ_TAG_WAIT_SLOTS);
	}
}

// Sleeps for a tag (the first try failed and the flags allow it).
__attribute__((noinline)) int bitmap_get_waiting(mq_alloc_data *data, bool reserved)
{
	mq_hw_queue *hctx = data->hctx;
	mq_tags *tags = hctx->tags;
	mq_tag_bitmap *bt = reserved ? &tags->breserved_tags : &tags->bitmap_tags;
	unsigned int zero_hint = 0;
	unsigned int *hint = reserved ? &zero_hint : &data->ctx->last_tag;
	mq_hw_queue *fair = reserved ? nullptr : hctx;
	int tag;

	mq_tag_wait_slot *bs = next_wait_slot(bt, fair);
	// Counted before the first try, because bitmap_put wakes nobody while this count is zero.
	atomic_inc(&bt->sleepers);
	for (;;) {
		waitqueue_entry wait;
		init_wait_entry(&wait, 0);
		// Queued before the tries below: a wake-up that arrives between a failed try and
		// io_schedule makes the task runnable again, so it is not lost.
		prepare_to_wait(&bs->wait, &wait, TASK_UNINTERRUPTIBLE);
		tag = bitmap_get(fair, bt, hint, tags->alloc_policy);
		if (tag < 0) {
			// The driver may free tags when it runs.
			mq_run_hw_queue(hctx, false);
			tag = bitmap_get(fair, bt, hint, tags->alloc_policy);
		}
		if (tag >= 0) {
			finish_wait(&bs->wait, &wait);
			atomic_dec(&bt->sleepers);
			return tag;
		}
		io_schedule();
		// The task may have moved: look up its queues again.
		data->ctx = mq_ctx(data->q, 0);
		hctx = data->q->mq_ops ? mq_ops_of(data->q)->map_queue(data->q, 0) : hctx;
		data->hctx = hctx;
		tags = hctx->tags;
		// The count belongs to one bitmap, and the new hardware queue may use another, so the
		// sleeper is moved from the old to the new.
		atomic_dec(&bt->sleepers);
		bt = reserved ? &tags->breserved_tags : &tags->bitmap_tags;
		atomic_inc(&bt->sleepers);
		if (!reserved) {
			hint = &data->ctx->last_tag;
			fair = hctx;
		}
		// Must come before the next line, which replaces the slot this entry is queued on.
		finish_wait(&bs->wait, &wait);
		bs = next_wait_slot(bt, fair);
	}
}

}  // namespace

int mq_bitmap_init(mq_tag_bitmap *bt, unsigned int depth, int, bool)
{
	unsigned int bits = 5;
	// Shrinks the words until the tags fill at least four: depth 64 gives bits = 4, so four words
	// of 16, and depth 4 gives four words of one tag. Depths below 4 keep a single word, and from
	// 128 on words hold the full 32.
	if (depth >= 4) {
		while ((4u << bits) > depth)
			bits--;
	}
	bt->bits_per_word = bits;
	bt->map_nr = 0;
	bt->map = nullptr;
	// Depth 0 is valid, as for a map without reserved tags: there are no words, and each search
	// returns -1.
	if (depth) {
		unsigned int per_word = 1u << bits;
		unsigned int nr = (depth + per_word - 1) / per_word;
		bt->map = static_cast<mq_bitmap_word *>(kzalloc(nr * sizeof(mq_bitmap_word), GFP_KERNEL));
		if (!bt->map)
			return -ENOMEM;
		bt->map_nr = nr;
	}
	bt->bs = static_cast<mq_tag_wait_slot *>(kzalloc(MQ_TAG_WAIT_SLOTS * sizeof(mq_tag_wait_slot), GFP_KERNEL));
	if (!bt->bs) {
		kfree(bt->map);
		bt->map = nullptr;
		return -ENOMEM;
	}
	bitmap_set_depth(bt, depth);
	atomic_set(&bt->wake_index, 0);
	for (unsigned int i = 0; i < MQ_TAG_WAIT_SLOTS; i++) {
		__init_waitqueue_head(slot_wait(bt, i), "&bt->bs[i].wait", nullptr);
		atomic_set(&bt->bs[i].wait_cnt, static_cast<int>(bt->wake_cnt));
	}
	return 0;
}

mq_tags *mq_tags_create(unsigned int total, unsigned int reserved, int node, int alloc_policy)
{
	// This value is what mq_get_tag returns for failure, so it cannot serve as a depth.
	if (total == MQ_NO_TAG) {
		printk(KERN_ERR "blk-mq: tag depth too large\n");
		return nullptr;
	}
	auto *tags = static_cast<mq_tags *>(kzalloc(sizeof(mq_tags), GFP_KERNEL));
	if (!tags)
		return nullptr;
	tags->nr_tags = total;
	tags->nr_reserved_tags = reserved;
	tags->alloc_policy = alloc_policy;
	// Reserved tags are the numbers from 0 up and normal ones follow, so this bitmap holds only
	// the difference; reserved must not exceed total.
	if (mq_bitmap_init(&tags->bitmap_tags, total - reserved, node, false))
		goto fail;
	if (mq_bitmap_init(&tags->breserved_tags, reserved, node, true)) {
		// A failed mq_bitmap_init has released its own memory, so only the first bitmap is left to
		// free.
		bitmap_free(&tags->bitmap_tags);
		goto fail;
	}
	return tags;
fail:
	kfree(tags);
	return nullptr;
}

void mq_tags_free(mq_tags *tags)
{
	if (!tags)
		return;
	bitmap_free(&tags->bitmap_tags);
	bitmap_free(&tags->breserved_tags);
	kfree(tags);
}

// Returns a tag number of the whole map, or MQ_NO_TAG. Bits of the normal bitmap are shifted past
// the reserved ones: with 4 reserved tags, bit 0 is tag 4. It sleeps only when the flags contain
// __GFP_WAIT.
unsigned int mq_get_tag(mq_alloc_data *data)
{
	mq_tags *tags = data->hctx->tags;
	if (!data->reserved) {
		int tag = bitmap_get(data->hctx, &tags->bitmap_tags, &data->ctx->last_tag, tags->alloc_policy);
		if (tag < 0 && (data->gfp & __GFP_WAIT))
			tag = bitmap_get_waiting(data, false);
		// (The wait may have moved the allocation to another map.)
		return tag >= 0 ? static_cast<unsigned int>(tag) + data->hctx->tags->nr_reserved_tags : MQ_NO_TAG;
	}
	// Waiting here would never end, since no release could supply a reserved tag.
	if (!tags->nr_reserved_tags)
		return MQ_NO_TAG;
	unsigned int zero_hint = 0;
	int tag = bitmap_get(nullptr, &tags->breserved_tags, &zero_hint, tags->alloc_policy);
	if (tag < 0 && (data->gfp & __GFP_WAIT))
		tag = bitmap_get_waiting(data, true);
	return tag >= 0 ? static_cast<unsigned int>(tag) : MQ_NO_TAG;
}

// Undoes the numbering of mq_get_tag to find the bitmap and the bit: with 4 reserved tags, tag 9
// is bit 5 of the normal one. The hint also holds such a bit number, not a tag of the whole map.
void mq_put_tag(mq_hw_queue *hctx, unsigned int tag, unsigned int *last_tag)
{
	mq_tags *tags = hctx->tags;
	if (tag >= tags->nr_reserved_tags) {
		unsigned int real = tag - tags->nr_reserved_tags;
		bitmap_put(&tags->bitmap_tags, real);
		if (tags->alloc_policy == BLK_TAG_ALLOC_FIFO)
			*last_tag = real;
	} else {
		bitmap_put(&tags->breserved_tags, tag);
	}
}

// Counts this hardware queue as a user of the map once. The old value from the atomic OR picks one
// winner among concurrent callers, and the load before it spares the write when the bit is already
// set.
bool __mq_tag_busy(mq_hw_queue *hctx)
{
	unsigned long bit = 1ul << MQ_HW_TAG_ACTIVE;
	if (!(__atomic_load_n(&hctx->state, __ATOMIC_RELAXED) & bit) &&
	    !(rmw_fetch_or(&hctx->state, bit, __ATOMIC_ACQ_REL) & bit))
		atomic_inc(&hctx->tags->active_queues);
	return true;
}

void __mq_tag_idle(mq_hw_queue *hctx)
{
	unsigned long bit = 1ul << MQ_HW_TAG_ACTIVE;
	if (!(rmw_fetch_and(&hctx->state, ~bit, __ATOMIC_ACQ_REL) & bit))
		return;
	atomic_dec(&hctx->tags->active_queues);
	// One user fewer means a larger share for the others: with 64 tags, going from 2 users to 1
	// raises it from 32 to 64. Sleepers held back by their share must try again, though no tag was
	// released.
	mq_tag_wakeup_all(hctx->tags, false);
}

void mq_tag_wakeup_all(mq_tags *tags, bool include_reserve)
{
	bitmap_wake_all(&tags->bitmap_tags);
	if (include_reserve) {
		mq_tag_wait_slot *bs = &tags->breserved_tags.bs[0];
		if (waitqueue_active(&bs->wait))
			wake_up(&bs->wait);
	}
}

int mq_tag_update_depth(mq_tags *tags, unsigned int tdepth)
{
	tdepth -= tags->nr_reserved_tags;
	if (tdepth > tags->nr_tags)
		return -EINVAL;
	bitmap_set_depth(&tags->bitmap_tags, tdepth);
	// Sleepers retry against the new depth, and against the fair share computed from it.
	mq_tag_wakeup_all(tags, false);
	return 0;
}

// A request in its flush sequence can share its tag with the flush request of its hardware queue;
// when the tags match, that one is returned. The result may be null. The tag is not checked
// against the map's size.
blkdev_requests *blk_mq_tag_to_rq(mq_tags *tags, unsigned int tag)
{
	blkdev_requests *rq = tags->rqs[tag];
	if (rq && (rq->cmd_flags & RQ_FLUSH_SEQ)) {
		mq_sw_queue *ctx = mq_rq_ctx(rq);
		blkdev_queue *q = rq->q;
		mq_hw_queue *hctx = mq_ops_of(q)->map_queue(q, static_cast<int>(ctx->cpu));
		blkdev_requests *flush_rq = hctx->fq->flush_rq;
		if (flush_rq->tag == static_cast<int>(tag))
			return flush_rq;
	}
	return rq;
}

namespace {

void bitmap_for_each_busy(mq_hw_queue *hctx, mq_tags *tags, mq_tag_bitmap *bt, unsigned int off, busy_iter_fn fn,
			  void *data, bool reserved)
{
	for (unsigned int i = 0; i < bt->map_nr; i++) {
		mq_bitmap_word *w = &bt->map[i];
		for (unsigned int bit = 0; bit < w->depth; bit++) {
			if (!((__atomic_load_n(&w->word, __ATOMIC_RELAXED) >> bit) & 1))
				continue;
			// With an offset of 4 and words of 8 tags, bit 3 of word 1 is tag 4 + 8 + 3 = 15.
			unsigned int tag = off + (i << bt->bits_per_word) + bit;
			blkdev_requests *rq = blk_mq_tag_to_rq(tags, tag);
			// The map may serve several queues, so requests of the others are left out. A taken
			// bit may also have no request behind it.
			if (rq && rq->q == hctx->queue)
				fn(hctx, rq, data, reserved);
		}
	}
}

}  // namespace

void blk_mq_tag_busy_iter(mq_hw_queue *hctx, busy_iter_fn fn, void *data)
{
	mq_tags *tags = hctx->tags;
	if (tags->nr_reserved_tags)
		bitmap_for_each_busy(hctx, tags, &tags->breserved_tags, 0, fn, data, true);
	bitmap_for_each_busy(hctx, tags, &tags->bitmap_tags, tags->nr_reserved_tags, fn, data, false);
}

// The hardware queue goes in the upper 16 bits and the tag in the lower: queue 2 with tag 5 gives
// 0x20005. A queue without mq_ops counts as hardware queue 0.
u32 blk_mq_unique_tag(blkdev_requests *rq)
{
	blkdev_queue *q = rq->q;
	unsigned int hwq = 0;
	if (q->mq_ops)
		hwq = mq_ops_of(q)->map_queue(q, static_cast<int>(mq_rq_ctx(rq)->cpu))->queue_num;
	return (hwq << 16) | (static_cast<u32>(rq->tag) & 0xFFFF);
}

// Looks at the normal tags only, and a missing map counts as having free ones.
bool mq_has_free_tags(mq_tags *tags) { return !tags || mq_bitmap_free(&tags->bitmap_tags) != 0; }

unsigned int mq_bitmap_free(const mq_tag_bitmap *bt)
{
	unsigned int used = 0;
	for (unsigned int i = 0; i < bt->map_nr; i++) {
		// Masked to the depth, because tags above a lowered depth may still be taken; counting
		// them could push the subtraction below zero.
		used += static_cast<unsigned int>(__builtin_popcount(bt->map[i].word & valid_bits(bt->map[i].depth)));
	}
	return bt->depth - used;
}

long mq_tags_text(mq_tags *tags, char *page)
{
	if (!tags)
		return 0;
	char *p = page;
	// The bits_per_word printed is the shift, not the number of tags: words of 16 tags show as 4.
	p += sprintf(p, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags, tags->nr_reserved_tags,
		     tags->bitmap_tags.bits_per_word);
	// Both numbers count free tags; nr_reserved here is what remains of the reserved ones, not
	// their total.
	p += sprintf(p, "nr_free=%u, nr_reserved=%u\n", mq_bitmap_free(&tags->bitmap_tags),
		     mq_bitmap_free(&tags->breserved_tags));
	p += sprintf(p, "active_queues=%u\n", static_cast<unsigned int>(atomic_read(&tags->active_queues)));
	return p - page;
}

}  // namespace quarn
