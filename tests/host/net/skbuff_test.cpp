// Socket buffers: allocation from the head caches and the receive page
// runs, the fast-clone pair, release, queues and the error queue; the
// data operations over linear part, fragments and fragment list; cloning,
// copies and head reallocation.
#include "net_test.h"

#include "net/etherdevice.h"
#include "net/sock.h"
#include "scatterlist.h"
#include "textsearch.h"

using namespace quarn;
using namespace net_test;

namespace {

// These tests look at counts as much as at bytes: references on data areas and pages, and objects
// and pages in use. Counts of memory in use are read first and compared as differences, because
// the caches may already hold something when a test starts. An allocation limit that is set must
// be lifted before an unrelated buffer is built.
class Skb : public Fixture {};

// Valid only for a head from alloc_skb_fclone: the first head lies at the very start of its pair,
// so the same address serves for both. For any other head the companion and counter would be read
// from foreign memory.
skbuff_fclone_pair *pair_of(skbuff *orig) { return reinterpret_cast<skbuff_fclone_pair *>(orig); }

// ---- Allocation -------------------------------------------------------------------------------

TEST_F(Skb, AllocatorsGiveTheirRoomAndCharge)
{
	skbuff *zero = alloc_skb(0, GFP_KERNEL);
	// The 176 bytes are bookkeeping at the end of the area, so a request for 0 bytes still leaves
	// 256 - 176 = 80 usable ones. true_size charges the whole 256 and another 176.
	EXPECT_EQ(256u - 176, skb_end_offset(zero)) << "a 176-byte request is served by kmalloc-256";
	EXPECT_EQ(256u + 176, zero->true_size);
	EXPECT_EQ(0u, zero->len);
	EXPECT_TRUE(zero->data == zero->head && zero->tail == zero->head);
	EXPECT_EQ(SKB_OFFSET_UNSET, zero->link_offset);
	EXPECT_EQ(SKB_OFFSET_UNSET, zero->transport_offset);
	// A fresh network_offset is 0 and not the unset mark, so unlike the other two it cannot tell
	// whether it was ever set.
	EXPECT_EQ(0, zero->network_offset);
	EXPECT_EQ(1, data_refs(zero));
	kfree_skb(zero);

	// 1500 bytes: round16(1564) + 176 = 1744 bytes of the device cache.
	u16 before = netdev_frag_cache.offset;
	skbuff *rx = __netdev_alloc_skb(nullptr, 1500, GFP_ATOMIC);
	EXPECT_TRUE(rx->head_in_page);
	// This is 1920, the 1744-byte piece plus 176, just as a kmalloc area is charged.
	EXPECT_EQ(1744u - 176 + 352, rx->true_size);
	EXPECT_EQ(64, skb_headroom(rx));
	EXPECT_EQ(1744u - 176, skb_end_offset(rx));
	EXPECT_EQ(before ? before - 1744 : 32768 - 1744, netdev_frag_cache.offset) << "carved from the run's end";
	kfree_skb(rx);

	// 4096 bytes do not fit a 4096-byte piece: the general allocator.
	skbuff *big = __netdev_alloc_skb(nullptr, 4096, GFP_ATOMIC);
	// With 64 bytes of headroom and 176 of bookkeeping, 4096 becomes 4336 bytes, and the general
	// allocator serves that from its 8192-byte size.
	EXPECT_FALSE(big->head_in_page);
	EXPECT_EQ(8192u + 176, big->true_size);
	kfree_skb(big);
	// May sleep: the general allocator too.
	skbuff *sleeping = __netdev_alloc_skb(nullptr, 100, GFP_KERNEL);
	EXPECT_FALSE(sleeping->head_in_page);
	kfree_skb(sleeping);

	skbuff *aligned = __netdev_alloc_skb_ip_align(nullptr, 1500, GFP_ATOMIC);
	EXPECT_EQ(66, skb_headroom(aligned)) << "behind 14 header bytes the network header starts at 80";
	kfree_skb(aligned);
}

TEST_F(Skb, FragCacheRecyclesARunWhenEveryPieceCameBack)
{
	// Starts without a run, so the two halves of 16384 bytes below use up exactly one 32768-byte
	// run.
	net_env::drain_frag_caches();
	void *a = netdev_alloc_frag(16384);
	void *b = netdev_alloc_frag(16384);
	page *run = netdev_frag_cache.pg;
	long pages = net_env::pages_in_use();
	// The reference count of a run sits in its first page, so a piece from further back has to be
	// mapped to that page before its reference is dropped.
	put_page(compound_head(virt_to_page(a)));
	put_page(compound_head(virt_to_page(b)));
	void *c = netdev_alloc_frag(16384);
	EXPECT_EQ(run, netdev_frag_cache.pg) << "all pieces back: the same run again";
	EXPECT_EQ(pages, net_env::pages_in_use());
	EXPECT_EQ(a, c) << "carving starts at the end again";
	// Takes the other half and drops the pointer on purpose: this piece stays out, so the used-up
	// run cannot start over.
	netdev_alloc_frag(16384);
	// One piece still out when the run is used up: a new run.
	void *d = netdev_alloc_frag(100);
	EXPECT_NE(run, netdev_frag_cache.pg);
	put_page(compound_head(virt_to_page(c)));
	put_page(compound_head(virt_to_page(d)));
	net_env::drain_frag_caches();
	// The old run still holds the piece not given back.
	EXPECT_EQ(pages, net_env::pages_in_use());
	// The dropped piece still holds the run. Setting the count to one reference makes the put
	// below the last, which gives the run back.
	run->_count = 1;
	put_page(run);
}

TEST_F(Skb, AnEmptiedRunWaitsForTheNextRefill)
{
	net_env::drain_frag_caches();
	long pages = net_env::pages_in_use();
	// 1500 bytes: 1744-byte pieces, 18 to a run.
	std::vector<skbuff *> out;
	out.push_back(__netdev_alloc_skb(nullptr, 1500, GFP_ATOMIC));
	page *run = netdev_frag_cache.pg;
	// The cache changing its page is the sign that the run is used up. 18 pieces of 1744 bytes are
	// 31392, and the remaining 1376 bytes do not fit a nineteenth.
	while (netdev_frag_cache.pg == run)
		out.push_back(__netdev_alloc_skb(nullptr, 1500, GFP_ATOMIC));
	page *second = netdev_frag_cache.pg;
	EXPECT_EQ(19u, out.size()) << "the 19th buffer took a second run";
	// Two runs of 8 pages each.
	EXPECT_EQ(pages + 16, net_env::pages_in_use());
	// Returns the 18 pieces of the first run and leaves out the one from the second, which has to
	// stay in use for the next step.
	for (size_t i = 0; i + 1 < out.size(); i++)
		kfree_skb(out[i]);
	EXPECT_EQ(pages + 16, net_env::pages_in_use()) << "the first run's last piece back: kept, not freed";
	// The second run used up with a piece still out: the kept run serves.
	out.assign(1, out.back());
	// The second run cannot be reused while buffers lie in it, so the refill has to look elsewhere
	// and finds the waiting one. The page count staying at 16 shows that no third run was
	// allocated.
	while (netdev_frag_cache.pg == second)
		out.push_back(__netdev_alloc_skb(nullptr, 1500, GFP_ATOMIC));
	EXPECT_EQ(run, netdev_frag_cache.pg) << "the emptied run again";
	EXPECT_EQ(pages + 16, net_env::pages_in_use());
	// The piece starts at 32768 - 1744 = 31024, and data lies behind its 64 bytes of headroom.
	EXPECT_EQ(static_cast<u8 *>(page_address(run)) + 32768 - 1744 + 64, out.back()->data)
		<< "carved from its end again";
	for (skbuff *skb : out)
		kfree_skb(skb);
	// One run can wait at a time: the first call gives it back, the second finds nothing.
	EXPECT_TRUE(skb_frag_spare_release()) << "the second run waits now";
	EXPECT_FALSE(skb_frag_spare_release());
	net_env::drain_frag_caches();
	EXPECT_EQ(pages, net_env::pages_in_use());

	// Only a run of the caches' own order waits: a one-page run is freed.
	net_env::fail_page_orders_from(1);
	skbuff *small = __netdev_alloc_skb(nullptr, 1500, GFP_ATOMIC);
	// Drops the cache's own hold on the page. The buffer still keeps it, so one page more than at
	// the start stays in use until that buffer goes.
	net_env::drain_frag_caches();
	EXPECT_EQ(pages + 1, net_env::pages_in_use());
	kfree_skb(small);
	EXPECT_FALSE(skb_frag_spare_release());
	EXPECT_EQ(pages, net_env::pages_in_use());
	// An order that no request reaches, which lifts the limit again.
	net_env::fail_page_orders_from(99);
}

TEST_F(Skb, AllocWithFragsCountsPagesAndRefusesAnEighteenth)
{
	int err = 0;
	skbuff *skb = alloc_skb_with_frags(128, 17 * 4096, 0, &err, GFP_KERNEL);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(17, skb_shinfo(skb)->frag_count);
	EXPECT_EQ(0u, skb->len) << "the caller fills and counts the fragments";
	kfree_skb(skb);
	// One byte more needs an eighteenth page, and there are 17 fragment slots. The request is
	// refused for its size, not for lack of memory.
	EXPECT_EQ(nullptr, alloc_skb_with_frags(128, 17 * 4096 + 1, 0, &err, GFP_KERNEL));
	EXPECT_EQ(-EMSGSIZE, err);

	// The last argument is the highest order to try. Order 3 is 8 pages, or 32768 bytes, so 17
	// pages fit in three fragments.
	skb = alloc_skb_with_frags(128, 17 * 4096, 3, &err, GFP_KERNEL);
	EXPECT_EQ(3, skb_shinfo(skb)->frag_count) << "8 + 8 + 1 pages";
	EXPECT_EQ(32768, skb_shinfo(skb)->frags[0].size);
	kfree_skb(skb);
	// The first failed high-order run sends every later one to order 0.
	net_env::fail_page_orders_from(2);
	// Orders 0 and 1 would still be granted here, yet the result is six single pages: after the
	// failure there is no search for the next lower order.
	skb = alloc_skb_with_frags(128, 6 * 4096, 3, &err, GFP_KERNEL);
	EXPECT_EQ(6, skb_shinfo(skb)->frag_count);
	kfree_skb(skb);
	net_env::fail_page_orders_from(99);
	// Three allocations succeed, too few for the head, the area and eight pages, so the failure
	// comes with a partly built buffer.
	net_env::fail_allocations_after(3);
	EXPECT_EQ(nullptr, alloc_skb_with_frags(128, 8 * 4096, 0, &err, GFP_KERNEL));
	EXPECT_EQ(-ENOBUFS, err);
}

TEST_F(Skb, FastClonePairLendsItsCompanion)
{
	skbuff *orig = alloc_skb_fclone(100, GFP_KERNEL);
	skbuff_fclone_pair *fc = pair_of(orig);
	EXPECT_EQ(SKB_FCLONE_ORIG, orig->fclone_state);
	skbuff *c1 = skb_clone(orig, GFP_ATOMIC);
	EXPECT_EQ(&fc->clone, c1) << "the first clone is the companion";
	EXPECT_EQ(2, atomic_read(&fc->live_heads));
	long objects = net_env::objects_in_use();
	skbuff *c2 = skb_clone(orig, GFP_ATOMIC);
	EXPECT_EQ(SKB_FCLONE_UNAVAILABLE, c2->fclone_state) << "the second from the head cache";
	// A clone costs one head and no data area, which it shares; with the companion already lent,
	// that head comes from the cache.
	EXPECT_EQ(objects + 1, net_env::objects_in_use());
	EXPECT_EQ(3, data_refs(orig));
	kfree_skb(c1);
	EXPECT_EQ(1, atomic_read(&fc->live_heads));
	skbuff *c3 = skb_clone(orig, GFP_ATOMIC);
	EXPECT_EQ(&fc->clone, c3) << "released, the companion serves again";
	kfree_skb(c2);
	// The first head goes first; the pair lives on with its companion.
	objects = net_env::objects_in_use();
	// Both heads of a pair are one allocation, and c3 still uses the companion and the data.
	// Freeing the first head must therefore release neither.
	kfree_skb(orig);
	EXPECT_EQ(objects, net_env::objects_in_use());
	kfree_skb(c3);
	// c2 was gone before the count was taken, so the two objects are the pair itself and the
	// shared area.
	EXPECT_EQ(objects - 2, net_env::objects_in_use()) << "pair and data area freed";
}

TEST_F(Skb, ReleaseRunsTheDestructorOnceAndNullIsNothing)
{
	// A lambda without captures can reach only static data, and a static keeps its value between
	// runs of the test, hence the explicit reset.
	static int runs;
	runs = 0;
	kfree_skb(nullptr);
	consume_skb(nullptr);
	skbuff *skb = alloc_skb(10, GFP_KERNEL);
	skb->destructor = [](skbuff *) { runs++; };
	// A second reference to the same head, not a clone: only the last of the two releases may run
	// the destructor.
	skb_get(skb);
	kfree_skb(skb);
	EXPECT_EQ(0, runs) << "a second holder keeps it";
	consume_skb(skb);
	EXPECT_EQ(1, runs);
}

TEST_F(Skb, QueuesKeepOrderAndLength)
{
	skbuff_queue_head q;
	skb_queue_head_init(&q);
	EXPECT_EQ(nullptr, skb_dequeue(&q));
	EXPECT_EQ(0u, skb_queue_len(&q));
	skbuff *a = alloc_skb(1, GFP_KERNEL), *b = alloc_skb(1, GFP_KERNEL), *c = alloc_skb(1, GFP_KERNEL),
	       *d = alloc_skb(1, GFP_KERNEL);
	// The queue grows as b, then a b, then a b d, and finally a b c d: skb_append places its
	// second argument behind the first, skb_insert in front of it.
	skb_queue_tail(&q, b);
	skb_queue_head(&q, a);
	skb_append(b, d, &q);
	skb_insert(d, c, &q);
	EXPECT_EQ(4u, skb_queue_len(&q));
	skbuff *order[] = {a, b, c, d};
	int i = 0;
	skbuff *it;
	skb_queue_walk(&q, it)
		EXPECT_EQ(order[i++], it);
	skb_unlink(c, &q);
	EXPECT_EQ(nullptr, c->next);
	EXPECT_EQ(d, skb_dequeue_tail(&q));
	// c and d have left the queue and belong to the test again; the purge below frees only a and
	// b.
	kfree_skb(c);
	kfree_skb(d);
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
}

TEST_F(Skb, ErrorQueueChargesAndReportsTheNextError)
{
	static int ready, reports;
	ready = reports = 0;
	sock sk = {};
	sk.rcv_limit = 800;
	skb_queue_head_init(&sk.error_queue);
	sk.on_data_ready = [](sock *) { ready++; };
	sk.on_error_report = [](sock *) { reports++; };
	skbuff *first = alloc_skb(0, GFP_KERNEL), *second = alloc_skb(0, GFP_KERNEL);
	SKB_EXT_ERR(second)->ee.ee_errno = 35;
	EXPECT_EQ(0, sock_queue_err_skb(&sk, first));
	EXPECT_EQ(static_cast<int>(first->true_size), atomic_read(&sk.backlog.rcv_charged));
	// A refused buffer stays with the caller and is not charged, so the same one can be queued
	// once the limit is raised.
	EXPECT_EQ(-ENOMEM, sock_queue_err_skb(&sk, second)) << "432 + 432 reaches the 800-byte limit";
	sk.rcv_limit = 2000;
	EXPECT_EQ(0, sock_queue_err_skb(&sk, second));
	EXPECT_EQ(2, ready);
	// Taking a report off makes the errno of the next one pending and calls on_error_report. With
	// nothing behind it, the second dequeue leaves 0.
	EXPECT_EQ(first, sock_dequeue_err_skb(&sk));
	EXPECT_EQ(35, sk.pending_error) << "the errno of the report behind it";
	EXPECT_EQ(1, reports);
	kfree_skb(first);
	EXPECT_EQ(second, sock_dequeue_err_skb(&sk));
	EXPECT_EQ(0, sk.pending_error);
	kfree_skb(second);
	// Dequeueing alone does not lower the charge; the buffer's release does, so both must be freed
	// before this holds.
	EXPECT_EQ(0, atomic_read(&sk.backlog.rcv_charged)) << "freed buffers give their charge back";
}

TEST_F(Skb, OverrunningTheAreaStopsTheSystem)
{
	// The block runs in a child process that is expected to die, so the buffer needs no release
	// here.
	EXPECT_DEATH(
		{
			skbuff *skb = alloc_skb(10, GFP_KERNEL);
			skb_put(skb, 1000);
		},
		"skb_over_panic");
	EXPECT_DEATH(
		{
			skbuff *skb = alloc_skb(10, GFP_KERNEL);
			skb_push(skb, 1);
		},
		"skb_under_panic");
}

// ---- Data operations ----------------------------------------------------------------------------

// 10 linear bytes, fragments of 100 and 57 bytes, and a fragment-list
// member of 20 linear bytes and a 33-byte fragment: 220 bytes.
skbuff *scattered_skb()
{
	// The pattern positions 0, 10, 110, 167 and 187 follow the parts in order, so the buffer reads
	// as one unbroken pattern of 220 bytes. Reserving 32 bytes and starting fragments at odd page
	// offsets gives the tests headroom and unaligned data to work with.
	skbuff *skb = linear_skb(32, 10, 0);
	add_frag(skb, 100, 10, 3);
	add_frag(skb, 57, 110, 1001);
	skbuff *member = linear_skb(0, 20, 167);
	add_frag(member, 33, 187, 7);
	add_to_frag_list(skb, member);
	return skb;
}

TEST_F(Skb, BoundaryMoves)
{
	skbuff *skb = linear_skb(16, 40);
	u8 *tail = skb->tail;
	EXPECT_EQ(nullptr, skb_pull(skb, 41)) << "more than len";
	EXPECT_EQ(40u, skb->len);
	EXPECT_EQ(tail, skb_pull(skb, 40)) << "exactly len leaves an empty buffer at tail";
	EXPECT_EQ(0u, skb->len);
	// 56 is the 40 bytes pulled plus the 16 of headroom, so data arrives exactly at head; one byte
	// more would be fatal.
	skb_push(skb, 56);
	EXPECT_EQ(skb->head, skb->data);
	skb_trim(skb, 10);
	EXPECT_EQ(10u, skb->len);
	kfree_skb(skb);
	skbuff *nl = scattered_skb();
	skb_trim(nl, 5);
	EXPECT_EQ(220u, nl->len) << "a non-linear buffer is left to ___pskb_trim";
	kfree_skb(nl);
}

TEST_F(Skb, CopyAndStoreWalkEveryPart)
{
	skbuff *skb = scattered_skb();
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(skb));
	u8 buf[64];
	EXPECT_EQ(0, skb_copy_bits(skb, 220, buf, 0)) << "offset len, length 0";
	// 200 + 21 is 221, one byte past the end.
	EXPECT_EQ(-EFAULT, skb_copy_bits(skb, 200, buf, 21));
	// Negative offsets reach into the headroom, here 32 bytes deep. The one before head must fail,
	// even though the bytes behind it exist.
	EXPECT_EQ(0, skb_copy_bits(skb, -32, buf, 32)) << "the whole headroom";
	EXPECT_EQ(-EFAULT, skb_copy_bits(skb, -33, buf, 32)) << "not before head";
	u8 marks[40];
	for (int i = 0; i < 40; i++)
		marks[i] = static_cast<u8>(0xC0 + i);
	// Bytes 95 to 134 are the last 15 of the first fragment and the first 25 of the second.
	EXPECT_EQ(0, skb_store_bits(skb, 95, marks, 40)) << "linear-fragment border to the list member";
	std::vector<u8> want = pattern_bytes(0, 220);
	std::memcpy(want.data() + 95, marks, 40);
	EXPECT_EQ(want, bytes_of(skb));
	// Bytes 150 to 189 cover 17 in the second fragment, the member's 20 linear bytes and 3 in the
	// member's own fragment. want still holds the first write, so damage to it would show too.
	EXPECT_EQ(0, skb_store_bits(skb, 150, marks, 40)) << "into the list member's fragment";
	std::memcpy(want.data() + 150, marks, 40);
	EXPECT_EQ(want, bytes_of(skb));
	kfree_skb(skb);
}

TEST_F(Skb, ChecksumOfBlocksAtOddPositionsEqualsTheFlatSum)
{
	// The parts start at 0, 7 and 108. A block summed on its own and joined at an odd position has
	// its bytes in the wrong halves of the 16-bit words, so its sum has to be swapped before it is
	// added.
	skbuff *skb = linear_skb(0, 7, 0);
	add_frag(skb, 101, 7, 11);
	add_frag(skb, 50, 108, 2000);
	std::vector<u8> flat = bytes_of(skb);
	int all = static_cast<int>(skb->len);
	const struct {
		int off, len;
		const char *what;
	} spans[] = {
		{0, all, "the whole buffer"},
		{3, all - 3, "from an odd offset in the head"},
		{8, all - 8, "from the first fragment"},
		{2, 5, "inside the head"},
		{1, 6, "to the head's end, from an odd offset"},
		{3, 5, "across the head's end"},
		{7, 0, "nothing"},
	};
	for (const auto &c : spans) {
		// A seed other than 0 shows that the starting sum is carried through, also for the span of
		// length 0, where it is the whole result.
		for (u32 seed : {0u, 0x1234abcdu})
			EXPECT_EQ(csum_fold(csum_partial(flat.data() + c.off, c.len, seed)),
				  csum_fold(skb_checksum(skb, c.off, c.len, seed)))
				<< c.what << ", seed " << seed;
	}
	std::vector<u8> copy(flat.size());
	u32 sum = skb_copy_and_csum_bits(skb, 0, copy.data(), static_cast<int>(skb->len), 0);
	EXPECT_EQ(flat, copy);
	// Only the folded values are compared, since the order of adding blocks may change the 32-bit
	// sum.
	EXPECT_EQ(csum_fold(csum_partial(flat.data(), static_cast<int>(flat.size()), 0)), csum_fold(sum));
	kfree_skb(skb);
}

TEST_F(Skb, TrimDropsWhatLiesBeyond)
{
	skbuff *skb = scattered_skb();
	EXPECT_EQ(0, ___pskb_trim(skb, 10));
	EXPECT_EQ(0, skb_shinfo(skb)->frag_count) << "trimmed to the linear length";
	EXPECT_EQ(nullptr, skb_shinfo(skb)->frag_list);
	EXPECT_EQ(10u, skb->len);
	EXPECT_EQ(0u, skb->nonlinear_len);
	kfree_skb(skb);

	skb = scattered_skb();
	// 10 linear bytes and 50 of the first fragment make 60; the second fragment and the list go.
	EXPECT_EQ(0, ___pskb_trim(skb, 60));
	EXPECT_EQ(1, skb_shinfo(skb)->frag_count);
	EXPECT_EQ(50, skb_shinfo(skb)->frags[0].size) << "the fragment during which 60 is reached";
	EXPECT_EQ(pattern_bytes(0, 60), bytes_of(skb));
	kfree_skb(skb);

	skb = scattered_skb();
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	// Fragment sizes and the list live in the shared area, so cutting them in place would shorten
	// the other head too. 180 falls 13 bytes into the list member.
	EXPECT_EQ(0, ___pskb_trim(clone, 180));
	EXPECT_FALSE(skb_cloned(clone)) << "a clone is made private first";
	EXPECT_EQ(pattern_bytes(0, 180), bytes_of(clone));
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(skb)) << "the other head is untouched";
	kfree_skb(clone);
	kfree_skb(skb);
}

TEST_F(Skb, PullTailAtAFragmentBoundaryDropsThatFragment)
{
	// The last argument is 400 bytes of tailroom, enough to pull the 100-byte fragment into the
	// linear part without a new area.
	skbuff *skb = linear_skb(0, 10, 0, 400);
	add_frag(skb, 100, 10);
	add_frag(skb, 57, 110);
	// A copy, not a reference: the pull moves the remaining fragments down one slot, which would
	// overwrite what a reference points at.
	skbuff_frag second = skb_shinfo(skb)->frags[1];
	ASSERT_NE(nullptr, __pskb_pull_tail(skb, 100));
	EXPECT_EQ(1, skb_shinfo(skb)->frag_count);
	EXPECT_EQ(second.pg, skb_shinfo(skb)->frags[0].pg);
	EXPECT_EQ(second.page_offset, skb_shinfo(skb)->frags[0].page_offset);
	EXPECT_EQ(57, skb_shinfo(skb)->frags[0].size) << "the next one unchanged";
	EXPECT_EQ(110u, skb_headlen(skb));
	EXPECT_EQ(pattern_bytes(0, 167), bytes_of(skb));
	kfree_skb(skb);

	// Into the fragment list: members wholly pulled go, the last is cut.
	skb = scattered_skb();
	EXPECT_EQ(0, skb_linearize(skb));
	EXPECT_EQ(nullptr, skb_shinfo(skb)->frag_list);
	EXPECT_EQ(220u, skb_headlen(skb));
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(skb));
	kfree_skb(skb);
	skb = scattered_skb();
	// 170 bytes have to come over: 157 from the two fragments and 13 of the member's linear 20.
	// The member keeps 7 + 33 = 40.
	EXPECT_TRUE(pskb_may_pull(skb, 180));
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(skb));
	EXPECT_EQ(40u, skb_shinfo(skb)->frag_list->len);
	kfree_skb(skb);
	skb = scattered_skb();
	// The linear part lacks room for 200 bytes, so the pull must allocate first. It has to do so
	// before moving anything, or the failed call would leave a damaged buffer.
	net_env::fail_allocations_after(0);
	EXPECT_FALSE(pskb_may_pull(skb, 200)) << "the growth fails";
	net_env::fail_allocations_after(-1);
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(skb)) << "and changes nothing";
	kfree_skb(skb);
}

// An IPv4 header (20 bytes) and a TCP or UDP header at skb->data.
skbuff *ipv4_skb(u8 proto, u16 frag_off, unsigned int payload)
{
	// Protocol 6 is TCP with 20 header bytes; any other protocol gets 8, which is right for UDP
	// and enough for the ICMP case that is refused.
	unsigned int thl = proto == 6 ? 20 : 8;
	skbuff *skb = alloc_skb(64 + 20 + thl + payload, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *ip = skb_put(skb, 20 + thl + payload);
	std::memset(ip, 0, 20 + thl + payload);
	// Version 4 and a header of five 4-byte words, 20 bytes. The rest starts as zero, including
	// the checksum fields that the setup is to fill.
	ip[0] = 0x45;
	ip[6] = static_cast<u8>(frag_off >> 8);
	ip[7] = static_cast<u8>(frag_off);
	ip[9] = proto;
	const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
	std::memcpy(ip + 12, src, 4);
	std::memcpy(ip + 16, dst, 4);
	skb->protocol = ETH_P_IP;
	return skb;
}

TEST_F(Skb, ChecksumSetupFindsTheTransportHeader)
{
	skbuff *tcp = ipv4_skb(6, 0, 30);
	EXPECT_EQ(0, skb_checksum_setup(tcp, true));
	EXPECT_EQ(CHECKSUM_PARTIAL, tcp->checksum_state);
	// Counted from head: 64 bytes of headroom and 20 of IPv4 header. csum_offset then leads from
	// there to the checksum field, 16 for TCP and 6 for UDP.
	EXPECT_EQ(skb_headroom(tcp) + 20, tcp->csum_start);
	EXPECT_EQ(16, tcp->csum_offset);
	EXPECT_EQ(tcp->csum_start, tcp->transport_offset);
	u32 saddr, daddr;
	std::memcpy(&saddr, tcp->data + 12, 4);
	std::memcpy(&daddr, tcp->data + 16, 4);
	u16 field;
	std::memcpy(&field, tcp->data + 20 + 16, 2);
	// 50 is the TCP header plus 30 bytes of payload. The magic function returns the complemented
	// sum, while the field must hold the plain one, because summing the segment later adds the
	// field in.
	EXPECT_EQ(static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, 50, 6, 0)), field) << "the pseudo-header sum";
	// Completed in software, the checksum verifies.
	EXPECT_EQ(0, skb_checksum_help(tcp));
	EXPECT_EQ(0, csum_tcpudp_magic(saddr, daddr, 50, 6, skb_checksum(tcp, 20, 50, 0)));
	kfree_skb(tcp);

	skbuff *udp = ipv4_skb(17, 0, 3);
	EXPECT_EQ(0, skb_checksum_setup(udp, false));
	EXPECT_EQ(6, udp->csum_offset);
	kfree_skb(udp);

	// The first value is the more-fragments bit. The second is an offset of 16 units of 8 bytes,
	// so that packet starts 128 bytes into the datagram and has no transport header.
	const struct {
		u8 proto;
		u16 frag_off;
		const char *what;
	} refused[] = {
		{6, 0x2000, "more fragments"},
		{6, 0x0010, "a later fragment"},
		{1, 0, "ICMP"},
	};
	for (const auto &c : refused) {
		skbuff *skb = ipv4_skb(c.proto, c.frag_off, 30);
		EXPECT_EQ(-EPROTO, skb_checksum_setup(skb, true)) << c.what;
		EXPECT_EQ(CHECKSUM_NONE, skb->checksum_state) << c.what;
		kfree_skb(skb);
	}
	skbuff *other = ipv4_skb(6, 0, 0);
	other->protocol = ETH_P_ARP;
	EXPECT_EQ(-EPROTO, skb_checksum_setup(other, false));
	kfree_skb(other);
}

TEST_F(Skb, ChecksumSetupWalksIpv6ExtensionHeaders)
{
	// The payload length field is passed separately from the real size, so a header can claim less
	// than the buffer holds.
	auto ipv6 = [](unsigned int ext_len, unsigned int payload_len) {
		skbuff *skb = alloc_skb(64 + 40 + ext_len + 20, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = skb_put(skb, 40 + ext_len + 20);
		std::memset(p, 0, 40 + ext_len + 20);
		p[0] = 0x60;
		p[4] = static_cast<u8>(payload_len >> 8);
		p[5] = static_cast<u8>(payload_len);
		p[6] = 0;	 // hop-by-hop options
		p[40] = 6;	 // then TCP
		// The length counts units of 8 bytes beyond the first: 8 bytes give 0, 16 give 1.
		p[41] = static_cast<u8>(ext_len / 8 - 1);
		skb->protocol = ETH_P_IPV6;
		return skb;
	};
	// 8 option bytes and a 20-byte TCP header fill the claimed 28 exactly, so the transport header
	// lies at 40 + 8 = 48.
	skbuff *ok = ipv6(8, 28);
	EXPECT_EQ(0, skb_checksum_setup(ok, true));
	EXPECT_EQ(skb_headroom(ok) + 48, ok->csum_start);
	kfree_skb(ok);
	// A 16-byte option header in a 10-byte payload runs past it.
	skbuff *past = ipv6(16, 10);
	EXPECT_EQ(-EPROTO, skb_checksum_setup(past, true));
	kfree_skb(past);
}

TEST_F(Skb, PartialChecksumOutsideTheLinearPartIsRefused)
{
	skbuff *skb = linear_skb(0, 20);
	// The field is two bytes wide: at 10 + 9 = 19 it would end at 21, past the 20 linear bytes,
	// while at 18 it just fits.
	EXPECT_FALSE(skb_partial_csum_set(skb, 10, 9));
	EXPECT_TRUE(net_env::log_has("skbuff: bad partial csum: csum=10/9 len=20"));
	EXPECT_TRUE(skb_partial_csum_set(skb, 10, 8));
	kfree_skb(skb);
}

// A frame with its link header at data: two addresses, then tags.
skbuff *tagged_frame(std::vector<u16> tags, u16 type)
{
	skbuff *skb = alloc_skb(64 + 14 + 4 * tags.size() + 20, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, 12);
	for (int i = 0; i < 12; i++)
		p[i] = static_cast<u8>(i + 1);
	// The vector holds pairs of tag protocol and tag value, so its size must be even. Both are
	// written high byte first, as on the wire.
	for (size_t i = 0; i < tags.size(); i += 2) {
		u8 *t = skb_put(skb, 4);
		t[0] = static_cast<u8>(tags[i] >> 8), t[1] = static_cast<u8>(tags[i]);
		t[2] = static_cast<u8>(tags[i + 1] >> 8), t[3] = static_cast<u8>(tags[i + 1]);
	}
	u8 *e = skb_put(skb, 2);
	e[0] = static_cast<u8>(type >> 8), e[1] = static_cast<u8>(type);
	std::memset(skb_put(skb, 20), 0x77, 20);
	skb_reset_mac_header(skb);
	return skb;
}

TEST_F(Skb, VlanTagsMoveBetweenBandAndMetadata)
{
	// Untag: the receive core's view, data behind the link header.
	skbuff *skb = tagged_frame({0x8100, 0x0005}, 0x0800);
	// 14 bytes are the two addresses and the tag's protocol, so data now stands on the tag value,
	// with the inner type behind it.
	__skb_pull(skb, 14);
	skb->protocol = ETH_P_8021Q;
	skb = skb_vlan_untag(skb);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(ETH_P_8021Q, skb->vlan_protocol);
	// 0x1000 marks a tag as present in the metadata; the value from the frame was 0x0005.
	EXPECT_EQ(0x1005, skb->vlan_tci);
	EXPECT_EQ(ETH_P_IP, skb->protocol);
	EXPECT_EQ(1, skb_mac_header(skb)[0]) << "the addresses moved over the tag";
	EXPECT_EQ(14, skb->link_header_len);
	EXPECT_EQ(0x77, skb->data[0]);
	kfree_skb(skb);

	// Pop: a double-tagged frame with an out-of-band tag loses that one,
	// and its outer in-band tag goes out of band.
	skb = tagged_frame({0x88A8, 0x0007, 0x8100, 0x0009}, 0x0800);
	// The protocol has to match the outer in-band tag, since it tells the pop that another tag
	// follows the one in the metadata.
	skb->protocol = ETH_P_8021AD;
	skb->vlan_protocol = ETH_P_8021Q;
	skb->vlan_tci = 0x1003;
	EXPECT_EQ(0, skb_vlan_pop(skb));
	EXPECT_EQ(ETH_P_8021AD, skb->vlan_protocol);
	// The tag 0x1003 is gone, and 0x0007 from the frame has taken its place with the present mark
	// added.
	EXPECT_EQ(0x1007, skb->vlan_tci);
	EXPECT_EQ(ETH_P_8021Q, skb->protocol);
	EXPECT_EQ(0x81, skb->data[12]) << "the inner tag stays in band";
	kfree_skb(skb);

	// Push with a tag already out of band: the old one goes in band.
	skb = tagged_frame({}, 0x0800);
	skb->protocol = ETH_P_IP;
	skb->vlan_protocol = ETH_P_8021Q;
	skb->vlan_tci = 0x1004;
	skb->link_header_len = 14;
	EXPECT_EQ(0, skb_vlan_push(skb, ETH_P_8021AD, 0x0008));
	EXPECT_EQ(0x81, skb->data[12]);
	// The low byte of the old tag's value. On its way into the frame the present mark is removed,
	// so 0x1004 is written as 0x0004.
	EXPECT_EQ(0x04, skb->data[15]);
	EXPECT_EQ(ETH_P_8021Q, skb->protocol);
	EXPECT_EQ(0x1008, skb->vlan_tci);
	kfree_skb(skb);

	skbuff *tiny = alloc_skb(8, GFP_KERNEL);
	skb_put(tiny, 2);
	tiny->protocol = ETH_P_8021Q;
	// Two bytes cannot hold the 4 bytes behind the link header that an untag reads. The call
	// consumes the buffer, so it must not be freed again.
	EXPECT_EQ(nullptr, skb_vlan_untag(tiny)) << "shorter than a tag: freed";
}

TEST_F(Skb, PadAndWritabilityMakeTheDataPrivate)
{
	skbuff *skb = linear_skb(0, 20, 0, 40);
	EXPECT_EQ(0, skb_pad(skb, 10));
	// The padding is zeroed behind tail and not counted in len, which is why it is read through
	// tail.
	EXPECT_EQ(0, skb->tail[9]);
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	EXPECT_EQ(0, skb_pad(clone, 100)) << "a clone is given its own area";
	EXPECT_EQ(1, data_refs(clone));
	// By now the clone has moved to its own area, leaving skb the only user of the old one.
	EXPECT_EQ(0, skb_ensure_writable(skb, 20));
	EXPECT_FALSE(skb_cloned(skb));
	kfree_skb(clone);
	kfree_skb(skb);
	skbuff *nl = scattered_skb();
	net_env::fail_allocations_after(0);
	// The failed call has already released nl, so there is no kfree_skb for it.
	EXPECT_EQ(-ENOMEM, skb_pad(nl, 10)) << "and frees the buffer on failure";
	net_env::fail_allocations_after(-1);
}

TEST_F(Skb, CowDataGivesTheChainPrivateMembers)
{
	skbuff *skb = scattered_skb();
	skbuff *member = skb_shinfo(skb)->frag_list;
	skb_get(member);  // shared with another holder
	skbuff *trailer = nullptr;
	// The 2 counts the buffer and its one list member. The 16 bytes of tailroom are needed in the
	// last of them, which is returned as trailer.
	EXPECT_EQ(2, skb_cow_data(skb, 16, &trailer));
	EXPECT_EQ(0, skb_shinfo(skb)->frag_count);
	EXPECT_NE(member, skb_shinfo(skb)->frag_list) << "a shared member is replaced by a copy";
	EXPECT_EQ(skb_shinfo(skb)->frag_list, trailer);
	EXPECT_GE(skb_tailroom(trailer), 16);
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(skb));
	// Drops the reference taken by the test; the one held by the chain went when the copy took the
	// member's place.
	kfree_skb(member);
	kfree_skb(skb);
}

TEST_F(Skb, SequentialReaderAndScatterListSeeEachPiece)
{
	skbuff *skb = scattered_skb();
	skb_seq_reader st;
	skb_prepare_seq_read(skb, 5, 200, &st);
	std::vector<unsigned int> blocks;
	std::vector<u8> seen;
	const u8 *data;
	unsigned int consumed = 0, len;
	// consumed tells the reader how far the caller has come, so it must grow by what was really
	// used. A length of 0 ends the walk.
	while ((len = skb_seq_read(consumed, &data, &st)) != 0) {
		blocks.push_back(len);
		seen.insert(seen.end(), data, data + len);
		consumed += len;
	}
	// The blocks add up to 215 although only 195 bytes were asked for: the last block is handed
	// out whole, so the caller has to cut it at the end of its range.
	EXPECT_EQ((std::vector<unsigned int>{5, 100, 57, 20, 33}), blocks);
	seen.resize(195);
	EXPECT_EQ(pattern_bytes(5, 195), seen);
	scatterlist_entry sg[8] = {};
	EXPECT_EQ(5, skb_to_sgvec(skb, sg, 0, 220));
	EXPECT_TRUE(sg[4].page_link & 2) << "the last entry ends the list";
	EXPECT_EQ(33u, sg[4].length);
	// Bytes 50 to 149 are 60 from the first fragment and 40 from the second. This variant leaves
	// the end mark to the caller.
	EXPECT_EQ(2, skb_to_sgvec_nomark(skb, sg, 50, 100)) << "parts of both fragments";
	kfree_skb(skb);
}

// ---- Cloning and copies -------------------------------------------------------------------------

TEST_F(Skb, ExpandingACloneMakesItPrivate)
{
	skbuff *a = scattered_skb();
	skbuff *b = skb_clone(a, GFP_ATOMIC);
	u8 *old_head = a->head;
	EXPECT_EQ(2, data_refs(a));
	// Asking for no extra room still moves b to a new area; the clone's share of the old one is
	// given up, which makes a its only user.
	EXPECT_EQ(0, pskb_expand_head(b, 0, 0, GFP_ATOMIC));
	EXPECT_FALSE(b->cloned);
	EXPECT_EQ(1, data_refs(b));
	EXPECT_NE(old_head, b->head);
	EXPECT_EQ(old_head, a->head) << "the other clone keeps the old area";
	EXPECT_EQ(1, data_refs(a));
	EXPECT_EQ(bytes_of(a), bytes_of(b));
	// Headroom and header offsets move together.
	skb_reset_network_header(a);
	// The offset relative to data must survive: the stored one counts from head and has to grow by
	// the same 48 bytes as the headroom.
	int net_at = skb_network_offset(a);
	EXPECT_EQ(0, pskb_expand_head(a, 48, 0, GFP_ATOMIC));
	EXPECT_EQ(32 + 48, skb_headroom(a));
	EXPECT_EQ(net_at, skb_network_offset(a));
	net_env::fail_allocations_after(0);
	EXPECT_EQ(-ENOMEM, pskb_expand_head(a, 16, 0, GFP_ATOMIC));
	net_env::fail_allocations_after(-1);
	kfree_skb(a);
	kfree_skb(b);
}

TEST_F(Skb, ClonesOfPayloadOnlyHeadsMayWriteTheHeaders)
{
	skbuff *skb = linear_skb(40, 100);
	skb_header_release(skb);
	// The low 16 bits count the heads on the area, the high bits those that have promised to leave
	// the headers alone.
	EXPECT_EQ(0x10001, data_refs(skb));
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	// The headroom at the time of cloning, kept because it is the part the clone may still write.
	EXPECT_EQ(40, clone->clone_header_len);
	EXPECT_FALSE(clone->payload_only);
	// Two heads minus one payload-only head leaves a single user of the headers, so writing them
	// disturbs nobody.
	EXPECT_FALSE(skb_header_cloned(clone)) << "two heads, one of them payload-only";
	EXPECT_TRUE(skb_clone_writable(clone, 0));
	kfree_skb(skb);
	EXPECT_EQ(1, data_refs(clone)) << "the payload-only head gave back both counts";
	kfree_skb(clone);
}

TEST_F(Skb, ACloneHasItsOwnFlagsAndTheSourcesPlacement)
{
	skbuff *orig = alloc_skb_fclone(100, GFP_KERNEL);
	skb_header_release(orig);
	orig->peeked = 1;
	orig->more_to_send = 1;
	skbuff *c = skb_clone(orig, GFP_ATOMIC);
	EXPECT_TRUE(c->cloned);
	EXPECT_FALSE(c->payload_only);
	// The state tells the release which allocation a head belongs to. Copying it from the source
	// would make the companion be freed as the first head.
	EXPECT_EQ(SKB_FCLONE_CLONE, c->fclone_state) << "the companion keeps its state";
	EXPECT_FALSE(c->peeked);
	EXPECT_FALSE(c->more_to_send);
	EXPECT_FALSE(c->head_in_page);
	// Cloning marks the source too, since either head must now check the shared count before
	// writing.
	EXPECT_TRUE(orig->cloned);
	EXPECT_TRUE(orig->payload_only) << "the source keeps its other flags";
	EXPECT_EQ(SKB_FCLONE_ORIG, orig->fclone_state);
	EXPECT_TRUE(orig->peeked);
	EXPECT_TRUE(orig->more_to_send);
	kfree_skb(c);
	kfree_skb(orig);

	skbuff *rx = __netdev_alloc_skb(nullptr, 1500, GFP_ATOMIC);
	skbuff *rc = skb_clone(rx, GFP_ATOMIC);
	// The last head to go releases the area and must know whether that means a page reference or a
	// kmalloc area, so this flag has to be copied.
	EXPECT_TRUE(rc->head_in_page) << "the area's placement comes with the clone";
	EXPECT_EQ(SKB_FCLONE_UNAVAILABLE, rc->fclone_state);
	EXPECT_TRUE(rc->cloned);
	EXPECT_TRUE(rx->cloned);
	EXPECT_TRUE(rx->head_in_page);
	kfree_skb(rc);
	kfree_skb(rx);
}

TEST_F(Skb, CopiesShareOrCopyAsTheyPromise)
{
	skbuff *skb = scattered_skb();
	skb_reset_network_header(skb);
	skb->mark = 7;
	page *frag_page = skb_shinfo(skb)->frags[0].pg;
	int refs = frag_page->_count;

	skbuff *lin = skb_copy(skb, GFP_ATOMIC);
	EXPECT_FALSE(skb_is_nonlinear(lin));
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(lin));
	EXPECT_EQ(7u, lin->mark);
	EXPECT_EQ(skb_headroom(skb), skb_headroom(lin));

	skbuff *shared = skb_realloc_headroom(skb, 16);
	// 16 is within the 32 bytes already there. The linear part is copied all the same, while the
	// fragment pages only gain a reference.
	EXPECT_EQ(refs + 1, frag_page->_count) << "no more headroom asked: a copy that shares the fragments";
	EXPECT_EQ(shared->head != skb->head, true);
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(shared));
	// 37 asks for 5 more than the 32 present; growth goes in steps of 16, giving 48.
	skbuff *grown = skb_realloc_headroom(skb, 32 + 5);
	EXPECT_EQ(32 + 16, skb_headroom(grown)) << "5 more, rounded up to 16";
	EXPECT_FALSE(skb_cloned(grown));
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(grown));

	skbuff *small = skb_copy_expand(skb, 8, 4, GFP_ATOMIC);
	EXPECT_EQ(8, skb_headroom(small));
	EXPECT_EQ(0, std::memcmp(small->data - 8, skb->data - 8, 8)) << "the headroom bytes nearest to data";
	EXPECT_EQ(skb_network_offset(skb), skb_network_offset(small));
	kfree_skb(lin);
	kfree_skb(shared);
	kfree_skb(grown);
	kfree_skb(small);
	kfree_skb(skb);
}

TEST_F(Skb, ZerocopyFragmentsBecomeKernelCopies)
{
	struct record {
		// Must stay the first member: the callback gets a pointer to it and casts that back to the
		// whole record.
		skb_zerocopy_record head;
		int calls;
		bool success;
	};
	static record rec;
	// success starts as true so that the false reported below is seen to be written.
	rec = {{[](skb_zerocopy_record *r, bool ok) {
		       auto *self = reinterpret_cast<record *>(r);
		       self->calls++;
		       self->success = ok;
	       }},
	       0, true};
	skbuff *skb = linear_skb(0, 10);
	add_frag(skb, 100, 10);
	page *user = skb_shinfo(skb)->frags[0].pg;
	skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
	skb_shinfo(skb)->zerocopy_info = &rec.head;
	// A clone could go on using the user's pages after they are handed back, so cloning first
	// replaces them by kernel pages. The sender is told once, with false because the data was
	// copied after all.
	skbuff *clone = skb_clone(skb, GFP_ATOMIC);
	EXPECT_EQ(1, rec.calls);
	EXPECT_FALSE(rec.success);
	EXPECT_NE(user, skb_shinfo(clone)->frags[0].pg);
	EXPECT_FALSE(skb_zcopy(skb));
	EXPECT_EQ(pattern_bytes(0, 110), bytes_of(clone));
	kfree_skb(clone);
	kfree_skb(skb);
}

TEST_F(Skb, ScrubAndMorph)
{
	static int runs;
	runs = 0;
	sock sk = {};
	skbuff *skb = linear_skb(0, 10);
	skb->owner_sock = &sk;
	skb->destructor = [](skbuff *) { runs++; };
	skb->mark = 9;
	skb->timestamp = 5;
	skb->packet_kind = PACKET_OTHERHOST;
	skb_scrub_packet(skb, false);
	EXPECT_EQ(0, skb->timestamp);
	EXPECT_EQ(PACKET_HOST, skb->packet_kind);
	EXPECT_EQ(&sk, skb->owner_sock) << "within the namespace the owner stays";
	EXPECT_EQ(9u, skb->mark);
	// Crossing into another namespace drops the owner through its destructor and clears the mark,
	// neither of which may follow the packet there.
	skb_scrub_packet(skb, true);
	EXPECT_EQ(nullptr, skb->owner_sock);
	EXPECT_EQ(1, runs);
	EXPECT_EQ(0u, skb->mark);

	skbuff *src = scattered_skb();
	// Lets go of skb's own data and turns the existing head into a clone of src, hence two
	// references on that area.
	skb_morph(skb, src);
	EXPECT_EQ(src->head, skb->head);
	EXPECT_EQ(2, data_refs(src));
	EXPECT_EQ(pattern_bytes(0, 220), bytes_of(skb));
	kfree_skb(src);
	kfree_skb(skb);
}

}  // namespace

namespace {

TEST_F(Skb, CloneSkHoldsItsOwnSockReference)
{
	sock sk = {};
	atomic_set(&sk.ref_count, 1);
	skbuff *skb = linear_skb(0, 10);
	// Without an owner there is nothing to hold, and null is returned instead of an ordinary
	// clone.
	EXPECT_EQ(nullptr, skb_clone_sk(skb)) << "no owner";
	skb->owner_sock = &sk;
	skbuff *clone = skb_clone_sk(skb);
	ASSERT_NE(nullptr, clone);
	EXPECT_EQ(&sk, clone->owner_sock);
	EXPECT_EQ(2, atomic_read(&sk.ref_count));
	kfree_skb(clone);
	EXPECT_EQ(1, atomic_read(&sk.ref_count)) << "the clone's destructor drops it";
	// A reference count of 0 must not be raised again, so the clone is refused.
	atomic_set(&sk.ref_count, 0);
	EXPECT_EQ(nullptr, skb_clone_sk(skb)) << "a sock on its way out";
	// The pointer was set without taking a reference, so it is cleared before the release.
	skb->owner_sock = nullptr;
	kfree_skb(skb);
}

TEST_F(Skb, CopyForADeviceThatCannotChecksum)
{
	// 8 linear bytes of a UDP header, payload in a fragment; the sum is
	// to land at offset 6 of the header.
	skbuff *skb = linear_skb(16, 8, 0);
	// The checksum field has to start at 0, because it is itself part of the range that is summed.
	std::memset(skb->data, 0, 8);
	add_frag(skb, 91, 8, 1);
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb->csum_start = static_cast<u16>(skb_headroom(skb));
	skb->csum_offset = 6;
	std::vector<u8> flat(skb->len);
	skb_copy_and_csum_dev(skb, flat.data());
	// csum_start is the first data byte, so the sum covers all 99 bytes. With its complement
	// stored in the field, summing the whole again folds to 0.
	EXPECT_EQ(0, csum_fold(csum_partial(flat.data(), static_cast<int>(flat.size()), 0))) << "the stored sum completes it";
	std::vector<u8> payload(flat.begin() + 8, flat.end());
	EXPECT_EQ(pattern_bytes(8, 91), payload);
	kfree_skb(skb);
}

TEST_F(Skb, TransportSegmentLength)
{
	skbuff *skb = linear_skb(0, 60);
	skb->transport_offset = 20;
	// The upper four bits give the header length in 4-byte words: 8 words are 32 bytes, and 1000
	// bytes of data follow them.
	skb->data[20 + 12] = 8 << 4;  // a 32-byte TCP header
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	EXPECT_EQ(1032u, skb_gso_transport_seglen(skb));
	skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	// For UDP the size is taken as it stands, with no header length added.
	EXPECT_EQ(1000u, skb_gso_transport_seglen(skb));
	skb_shinfo(skb)->gso_size = 0;
	kfree_skb(skb);
}

// A search for one byte, block by block through the buffer's reader.
unsigned int find_byte(text_search_config *conf, textsearch_state *state)
{
	const u8 *data;
	unsigned int consumed = 0, len;
	// Blocks come until the reader returns 0. The result counts from the start of the search
	// range, as consumed begins at 0 there.
	while ((len = conf->get_next_block(consumed, &data, conf, state)) != 0) {
		for (unsigned int i = 0; i < len; i++)
			if (data[i] == pattern(150))
				return consumed + i;
		consumed += len;
	}
	return UINT_MAX_MATCH;
}

TEST_F(Skb, TextSearchReadsAcrossFragmentsAndTheList)
{
	textsearch_algorithm byte_search = {};
	byte_search.find = find_byte;
	text_search_config conf = {&byte_search, 0, nullptr, nullptr};
	skbuff *skb = scattered_skb();
	// Position 150 lies 130 bytes behind the start at 20. The second search starts one byte past
	// it and must find nothing.
	EXPECT_EQ(150u - 20, skb_find_text(skb, 20, 220, &conf)) << "in the second fragment";
	EXPECT_EQ(UINT_MAX_MATCH, skb_find_text(skb, 151, 220, &conf));
	EXPECT_EQ(UINT_MAX_MATCH, skb_find_text(skb, 0, 100, &conf)) << "a match beyond the range does not count";
	kfree_skb(skb);
}

TEST_F(Skb, ZerocopyErrorsAndStolenHeads)
{
	static int calls, ok;
	calls = 0;
	static skb_zerocopy_record rec = {[](skb_zerocopy_record *, bool success) {
		calls++;
		ok = success;
	}};
	skbuff *skb = linear_skb(0, 10);
	skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
	skb_shinfo(skb)->zerocopy_info = &rec;
	// Reports failure and clears the flag, so a later release does not complete the same pages
	// twice.
	skb_tx_error(skb);
	EXPECT_EQ(1, calls);
	EXPECT_FALSE(ok);
	EXPECT_FALSE(skb_zcopy(skb));
	// Sets the flag again so that the release has something to complete; passing false asks for a
	// full release, which reports success.
	skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
	kfree_skb_partial(skb, false);
	EXPECT_EQ(2, calls) << "a full release completes the user pages";
	EXPECT_TRUE(ok);
}

}  // namespace
