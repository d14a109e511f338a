// The destination cache: reference dropping, the entry count, parking
// with its discard functions, the collector's back-off, children left
// referenced, parked entries on a departing device, and copy-on-write
// metrics that two writers race for.
#include "net_test.h"

#include "net/dst.h"
#include "net_namespace.h"
#include "slab.h"
#include "timer.h"

using namespace quarn;
using namespace net_test;

namespace {

// The entry comes first, so a pointer to it is also a pointer to the whole object that the slab
// cache hands out.
struct route_record {
	dst_cache_entry dst;
	u32 owner_word;
};

// Counts calls of the family's destroy hook. It is file-wide, so SetUp clears it, and a test that
// works in rounds has to clear it between them.
int destroyed;
void count_destroy(dst_cache_entry *) { destroyed++; }

struct DstCache : Fixture {
	dst_family_ops ops = {};
	net_env::fake_device *eth = nullptr;
	void SetUp() override
	{
		Fixture::SetUp();
		destroyed = 0;
		ops.family = 2;
		ops.destroy = count_destroy;
		ops.entry_cache = kmem_cache_create("test_dst_cache", sizeof(route_record), 0, 0, nullptr);
		eth = net_env::make_device("eth0");
	}
	void TearDown() override
	{
		// Entries that a test released but left parked go in this run, so the list and count
		// checks below see only what was really leaked.
		collect();
		EXPECT_EQ(nullptr, dst_long_lived_list);
		// dst_garbage outlives the test. Its timer and work word are reset by hand, or an armed
		// collector would carry over into the next test.
		del_timer(&dst_garbage.collector_work.timer);
		dst_garbage.collector_work.work.data = 0;
		// Has to hold before the cache is destroyed, since each counted entry still alive would be
		// an object in it.
		EXPECT_EQ(0, ops.entry_count);
		net_env::destroy_device(eth);
		kmem_cache_destroy(ops.entry_cache);
		Fixture::TearDown();
	}
	// By default the caller owns one reference. With refs of 0 nobody holds the entry, so the
	// first collector run after parking can free it.
	dst_cache_entry *alloc(net_device *dev, u16 flags = 0, int refs = 1)
	{
		return dst_alloc(&ops, dev, refs, DST_OBSOLETE_FORCE_CHK, flags);
	}
	// One collector run as its work item would make it.
	static void collect() { dst_collect_garbage(nullptr); }
};

// This and marked_output serve as recognisable addresses: the tests compare the pointers to see
// whether parking swapped in the discard functions.
int marked_input(skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}
int marked_output(sock *, skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

TEST_F(DstCache, AllocationFillsTheHeadAndCountsIt)
{
	long refs = *eth->dev->refcount;
	dst_cache_entry *dst = alloc(eth->dev);
	ASSERT_NE(nullptr, dst);
	EXPECT_EQ(refs + 1, *eth->dev->refcount);
	EXPECT_EQ(1, ops.entry_count);
	EXPECT_EQ(dst, dst->path);
	EXPECT_TRUE(dst_metrics_read_only(dst));
	EXPECT_EQ(dst_shared_metrics, dst_metrics_ptr(dst));
	EXPECT_EQ(dst_discard_input, dst->input);
	EXPECT_EQ(dst_discard_sk, dst->output);
	EXPECT_EQ(DST_OBSOLETE_FORCE_CHK, dst->obsolete_state);
	EXPECT_EQ(jiffies, dst->last_use);
	// Destroys the entry although alloc's reference is still held. The return value is a child
	// left for the caller to deal with, and null here because there is none.
	EXPECT_EQ(nullptr, dst_destroy(dst));
	EXPECT_EQ(refs, *eth->dev->refcount);
	EXPECT_EQ(1, destroyed);
}

TEST_F(DstCache, ReleaseOfNoneOrOfACachedEntryFreesNothing)
{
	dst_release(nullptr);
	dst_cache_entry *dst = alloc(eth->dev);
	// Sampled after the allocation, so an unchanged number later means that the entry itself is
	// still there.
	long objects = net_env::objects_in_use();
	dst_release(dst);
	net_env::run_rcu();
	EXPECT_EQ(0, atomic_read(&dst->refcount));
	EXPECT_EQ(objects, net_env::objects_in_use());
	EXPECT_EQ(0, destroyed);
	dst_drop_owned(dst);  // unreferenced: destroyed at once
	EXPECT_EQ(1, destroyed);
}

TEST_F(DstCache, UncachedEntryGoesAfterAGracePeriod)
{
	dst_cache_entry *dst = alloc(eth->dev, DST_HOST | DST_NOCACHE);
	// Two references now: the first release only lowers the count, the second brings it to zero
	// and schedules the destruction.
	dst_clone(dst);
	dst_release(dst);
	dst_release(dst);
	EXPECT_EQ(0, destroyed);
	net_env::run_rcu();
	EXPECT_EQ(1, destroyed);
}

TEST_F(DstCache, NotCountedEntryLeavesTheCountAlone)
{
	// DST_NOCOUNT has to be honoured on both sides: if only the destruction looked at it, the
	// count would stay at 1, and if only the allocation did, it would fall to -1.
	dst_cache_entry *dst = alloc(eth->dev, DST_NOCOUNT);
	EXPECT_EQ(0, ops.entry_count);
	dst_destroy(dst);
	EXPECT_EQ(0, ops.entry_count);
}

TEST_F(DstCache, ParkingKeepsFunctionsOnlyOnAnUpDevice)
{
	struct {
		bool with_device;
		bool up;
		bool kept;
	} cases[] = {{true, true, true}, {true, false, false}, {false, false, false}};
	for (auto &c : cases) {
		// Labels the rounds 3, 2 and 0, in the order of the table.
		SCOPED_TRACE(c.with_device * 2 + c.up);
		if (!c.up)
			eth->dev->flags &= ~IFF_UP;
		dst_cache_entry *dst = alloc(c.with_device ? eth->dev : nullptr);
		dst->input = marked_input;
		dst->output = marked_output;
		__dst_free(dst);
		EXPECT_EQ(DST_OBSOLETE_DEAD, dst->obsolete_state);
		EXPECT_EQ(c.kept, dst->input == marked_input);
		EXPECT_EQ(c.kept, dst->output == marked_output);
		// Parking does not take over the caller's reference. Only after this release can the
		// collector free the entry.
		dst_release(dst);
		collect();
		eth->dev->flags |= IFF_UP;
	}
	EXPECT_EQ(3, destroyed);
}

TEST_F(DstCache, AParkArmsTheIdleCollectorOnce)
{
	EXPECT_EQ(30000u, dst_garbage.backoff_step);
	dst_cache_entry *a = alloc(eth->dev), *b = alloc(eth->dev);
	__dst_free(a);
	// Parking on an idle collector pulls both values down from their idle setting: the first run
	// comes after 25 ticks, and 125 is what a fruitless run would add.
	EXPECT_EQ(125u, dst_garbage.backoff_step);
	EXPECT_EQ(25u, dst_garbage.next_delay);
	net_env::advance_jiffies(10);
	__dst_free(b);  // the timer stays where the first park put it
	dst_release(a);
	dst_release(b);
	// 10 + 14 is 24 ticks after the first park, one short of the run. Had the second park armed
	// the timer again, the run would come at tick 35 and the check after the next tick would fail.
	net_env::advance_jiffies(14);
	EXPECT_EQ(0, destroyed);
	net_env::advance_jiffies(1);
	EXPECT_EQ(2, destroyed);
	EXPECT_EQ(30000u, dst_garbage.backoff_step);  // empty: idle again
}

// Each round parks 100 referenced entries and a few unreferenced ones, so a run can free only the
// latter. Ten freed against 100 left slows the collector, eleven keeps it at its fastest.
TEST_F(DstCache, CollectorBacksOffWhileTooFewAreFreed)
{
	for (unsigned int freeing : {10u, 11u}) {
		SCOPED_TRACE(freeing);
		std::vector<dst_cache_entry *> held;
		for (int i = 0; i < 100; i++) {
			held.push_back(alloc(eth->dev));
			__dst_free(held.back());
		}
		for (unsigned int i = 0; i < freeing; i++) {
			dst_cache_entry *dst = alloc(eth->dev, 0, 0);
			__dst_free(dst);
		}
		EXPECT_EQ(25u, dst_garbage.next_delay);
		net_env::advance_jiffies(25);
		EXPECT_EQ(static_cast<int>(freeing), destroyed);
		if (freeing == 10) {
			// The delay grows by the old step, 25 + 125 = 150, and then the step itself grows by
			// 125 to 250, so the waits lengthen faster with each poor run.
			EXPECT_EQ(150u, dst_garbage.next_delay);
			EXPECT_EQ(250u, dst_garbage.backoff_step);
		} else {
			EXPECT_EQ(25u, dst_garbage.next_delay);
			EXPECT_EQ(125u, dst_garbage.backoff_step);
		}
		for (auto *dst : held)
			dst_release(dst);
		// Frees the 100 held entries and leaves the collector idle, which the next round needs for
		// its first park to start again at 25 ticks.
		collect();
		EXPECT_EQ(30000u, dst_garbage.backoff_step);
		destroyed = 0;
	}
}

TEST_F(DstCache, AReferencedChildOutlivesItsParent)
{
	dst_cache_entry *parent = alloc(eth->dev, 0, 0);
	dst_cache_entry *child = alloc(eth->dev, DST_NOHASH, 2);  // the parent's and one other
	parent->child = child;
	// Destroying the parent drops its reference on the child, 2 to 1. As someone still holds the
	// child, it is returned instead of destroyed.
	EXPECT_EQ(child, dst_destroy(parent));
	EXPECT_EQ(1, atomic_read(&child->refcount));
	// Parked by a collector run that freed the parent it belonged to.
	dst_cache_entry *grand = alloc(eth->dev, 0, 0);
	// Cleared so that the dead state checked below can only come from the collector.
	child->obsolete_state = 0;
	grand->child = child;
	// The reference that grand owns. Its destruction takes it back, leaving the one other holder.
	atomic_inc(&child->refcount);
	__dst_free(grand);
	collect();
	EXPECT_EQ(child, dst_long_lived_list);
	EXPECT_EQ(DST_OBSOLETE_DEAD, child->obsolete_state);
	// The parent and grand; the child waits for its last reference.
	EXPECT_EQ(2, destroyed);
	dst_release(child);
	collect();
	EXPECT_EQ(3, destroyed);
}

TEST_F(DstCache, DeviceEventsTakeParkedEntriesOffTheDevice)
{
	net_device *lo = init_net.loopback_dev;
	net_device *eth1 = net_env::make_device("eth1")->dev;
	dst_cache_entry *old = alloc(eth->dev), *fresh = alloc(eth->dev), *other = alloc(eth1);
	for (auto *dst : {old, fresh, other}) {
		dst->input = marked_input;
		dst->output = marked_output;
	}
	// The collector run between the parks puts old on the long-lived list while fresh and other
	// stay pending, so the events have to search both places.
	__dst_free(old);
	collect();  // old is long-lived now, fresh still pending
	EXPECT_EQ(old, dst_long_lived_list);
	__dst_free(fresh);
	__dst_free(other);
	netdev_notifier_info info = {eth->dev};
	EXPECT_EQ(0, dst_netdev_event(nullptr, netdev_event_down, &info));
	EXPECT_EQ(marked_output, other->output);  // another device's
	for (auto *dst : {old, fresh}) {
		// Going down only replaces the functions. The entries keep the device and their reference
		// to it until the final unregister event.
		EXPECT_EQ(eth->dev, dst->dev);
		EXPECT_EQ(dst_discard_input, dst->input);
		EXPECT_EQ(dst_discard_sk, dst->output);
	}
	// Sampled between the two events, so the differences below are the two references that move
	// from eth0 to the loopback device.
	long eth_refs = *eth->dev->refcount, lo_refs = *lo->refcount;
	EXPECT_EQ(0, dst_netdev_event(nullptr, netdev_event_unregister_final, &info));
	EXPECT_EQ(lo, old->dev);
	EXPECT_EQ(lo, fresh->dev);
	EXPECT_EQ(eth1, other->dev);
	EXPECT_EQ(eth_refs - 2, *eth->dev->refcount);
	EXPECT_EQ(lo_refs + 2, *lo->refcount);
	// The event also empties the pending list; the entries are still found by the collector run
	// below.
	EXPECT_EQ(nullptr, dst_garbage.pending);
	for (auto *dst : {old, fresh, other})
		dst_release(dst);
	collect();
	EXPECT_EQ(lo_refs, *lo->refcount);
	EXPECT_EQ(3, destroyed);
	net_env::destroy_device(net_env::fake_of(eth1));
}

TEST_F(DstCache, RacingMetricCopiesInstallOneArray)
{
	dst_cache_entry *dst = alloc(eth->dev);
	// Both calls get this same word, as two writers would who read it before either installed a
	// copy.
	unsigned long old = dst->metrics;
	long objects = net_env::objects_in_use();
	u32 *first = dst_cow_metrics_generic(dst, old);
	u32 *second = dst_cow_metrics_generic(dst, old);  // lost: saw the old word
	ASSERT_NE(nullptr, first);
	EXPECT_EQ(first, second);
	EXPECT_EQ(first, dst_metrics_ptr(dst));
	EXPECT_FALSE(dst_metrics_read_only(dst));
	// One object more, not two: the losing call gave its own copy back and returned the winner's.
	EXPECT_EQ(objects + 1, net_env::objects_in_use());
	// A write to the private array must not reach the defaults that other entries share.
	first[3] = 1400;
	EXPECT_EQ(0u, dst_shared_metrics[3]);
	__dst_destroy_metrics_generic(dst, dst->metrics);
	EXPECT_TRUE(dst_metrics_read_only(dst));
	EXPECT_EQ(objects, net_env::objects_in_use());
	// With no memory the call returns null and the entry stays on the shared read-only metrics.
	net_env::fail_allocations_after(0);
	EXPECT_EQ(nullptr, dst_cow_metrics_generic(dst, dst->metrics));
	net_env::fail_allocations_after(-1);
	EXPECT_TRUE(dst_metrics_read_only(dst));
	dst_destroy(dst);
}

}  // namespace
