// The neighbour table core on a fake protocol with ARP's defaults: table
// growth, the forced collector and its limits, creation races, the state
// machine's sends, queue limits and updates, device flushes, proxies and
// the statistics file.
#include "../fs/host_first.h"

#include "net_test.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "err.h"
#include "file.h"
#include "interrupt.h"
#include "net/neighbour.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "timer.h"
#include "vfs.h"
#include "workqueue.h"

using namespace quarn;
using namespace net_test;

// ---- What the table reaches outside the core: netlink notifications and
// the statistics file, recorded here ---------------------------------------

namespace {
// Filled by neigh_notify below and emptied in SetUp, so a test sees only the notifications of its
// own run.
std::vector<std::pair<int, u8>> notified;  // (message type, state)
// Kept from the latest proc_create_data call, so that a test can open the statistics file through
// its own operations without a proc tree.
const file_ops *stat_fops;
void *stat_data;
std::string seq_text;
}  // namespace

namespace quarn {
void neigh_notify(neighbour *n, int type, int) { notified.push_back({type, n->state}); }
proc_entry *proc_create_data(const char *, umode_t, proc_entry *, const file_ops *fops, void *data)
{
	stat_fops = fops;
	stat_data = data;
	// The address only has to be non-null. No proc_entry lives there, so nothing may read through
	// the result.
	return reinterpret_cast<proc_entry *>(&stat_fops);
}
void remove_proc_entry(const char *, proc_entry *) {}
workqueue *system_power_efficient_wq;
// Nothing runs in parallel here, so there is no running work to wait for. The pending bit has to
// go together with the timer, or a later queue_delayed_work_on would refuse the work as already
// queued.
bool cancel_delayed_work_sync(delayed_work *dwork)
{
	bool was = del_timer(&dwork->timer);
	dwork->work.data &= ~WORK_STRUCT_PENDING;
	return was;
}
// The inode is ignored, which lets a test pass a null inode to the file's open.
void *PDE_DATA(const inode_cache *) { return stat_data; }
// The seq_file is owned by the open file and is deleted in seq_release, so each open needs its
// release.
int seq_open(filp *file, const seq_iter_ops *op)
{
	auto *seq = new seq_file();
	seq->op = op;
	file->private_data = seq;
	return 0;
}
int seq_release(inode_cache *, filp *file)
{
	delete static_cast<seq_file *>(file->private_data);
	return 0;
}
ssize_t seq_read(filp *, user_ptr<char>, size_t, loff_t *) { return 0; }
loff_t seq_lseek(filp *, loff_t, int) { return 0; }
// Output goes to the global seq_text, not to the seq_file, and one call adds at most 511
// characters.
int seq_printf(seq_file *, const char *fmt, ...)
{
	char buf[512];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	seq_text += buf;
	return 0;
}
}  // namespace quarn

namespace {

int solicitations, reports;
std::vector<skbuff *> reported;
void count_solicit(neighbour *, skbuff *) { solicitations++; }
// The packet is freed here because nobody else does so after the report. count_solicit, in
// contrast, leaves its packet alone.
void keep_report(neighbour *, skbuff *skb)
{
	reports++;
	kfree_skb(skb);
}

// The resolving output serves entries whose address is not confirmed, the connected one serves
// reachable entries. The tests compare n->output with these functions to see which path an entry
// takes.
const neigh_output_ops test_ops = {2, count_solicit, keep_report, neigh_resolve_output, neigh_connected_output};

// Mixes the device index into the key, so one address on two devices can land in different
// buckets. A null device counts as index 0. The key is copied out with memcpy because it arrives
// as an untyped pointer.
u32 test_hash(const void *key, const net_device *dev, const u32 *seeds)
{
	u32 k;
	memcpy(&k, key, 4);
	return (k ^ static_cast<u32>(dev ? dev->ifindex : 0)) * seeds[0];
}
bool test_key_equal(const neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }
// Sets the operations and the first output function of a new entry, since the tests call n->output
// directly after creating it.
int test_construct(neighbour *n)
{
	n->ops = &test_ops;
	n->output = test_ops.output;
	n->addr_type = 1;
	return 0;
}

// Indexed by the NEIGH_VAR_ constants, so the order matters. Times are in jiffies of 4 ms: 250 is
// one second, 1250 five seconds and 15000 a minute.
const int arp_defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 250, 7500, 1250, 15000, 65536, 64, 250, 200, 250};

// Gives each test a fresh table and one running device. Entries made through create stay
// referenced in held until drop_held or TearDown lets go of them, which also keeps the forced
// collector from taking them.
struct Neigh : Fixture {
	neigh_table tbl = {};
	net_env::fake_device *eth = nullptr;
	// One reference per element. The same entry can stand here twice, when a test creates its key
	// twice.
	std::vector<neighbour *> held;
	void SetUp() override
	{
		Fixture::SetUp();
		notified.clear();
		solicitations = reports = 0;
		seq_text.clear();
		tbl.family = 2;
		tbl.key_length = 4;
		tbl.protocol = host_to_net16(0x0800);
		tbl.hash = test_hash;
		tbl.key_equal = test_key_equal;
		tbl.construct = test_construct;
		tbl.name = "test_cache";
		for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
			tbl.default_params.data[i] = arp_defaults[i];
		tbl.gc_interval = 7500;
		tbl.gc_thresh1 = 128;
		tbl.gc_thresh2 = 512;
		tbl.gc_thresh3 = 1024;
		neigh_table_init(NEIGH_ARP_TABLE, &tbl);
		eth = net_env::make_device("eth0");
	}
	// The order matters: our references go first so that clearing the table can release the
	// entries, then the deferred RCU frees run, and the device goes last because the entries were
	// created on it.
	void TearDown() override
	{
		for (auto *n : held)
			neigh_drop_ref(n);
		neigh_table_clear(NEIGH_ARP_TABLE, &tbl);
		net_env::run_rcu();
		net_env::drop_sent(eth);
		net_env::destroy_device(eth);
		Fixture::TearDown();
	}
	// Puts the host number into the low bits, so ip(5) is 0x0a000005. The table treats the value
	// as four raw bytes.
	static u32 ip(u32 host) { return 0x0a000000 | host; }
	// With keep set, the caller gets a reference, and it is recorded in held. An error pointer is
	// returned as it is and never recorded, so TearDown does not touch it.
	neighbour *create(u32 key, bool keep = true)
	{
		neighbour *n = __neigh_create(&tbl, &key, eth->dev, keep);
		if (keep && !IS_ERR(n))
			held.push_back(n);
		return n;
	}
	// The 32 bytes of headroom leave space for the 14-byte Ethernet header that the output path
	// pushes. The packet belongs to whoever it is handed to.
	skbuff *packet(unsigned int len = 100)
	{
		skbuff *skb = linear_skb(32, len);
		skb_reset_network_header(skb);
		skb->protocol = host_to_net16(0x0800);
		skb->dev = eth->dev;
		return skb;
	}
	// Drops one reference only, even if the entry is listed twice. It is erased from held first,
	// so TearDown cannot drop it again. A pointer that is not listed is ignored.
	void drop_held(neighbour *n)
	{
		for (auto it = held.begin(); it != held.end(); ++it)
			if (*it == n) {
				held.erase(it);
				neigh_drop_ref(n);
				return;
			}
	}
	unsigned int buckets() const { return 1u << tbl.hash_table->shift; }
};

const u8 mac_a[6] = {2, 0, 0, 0, 0, 0xa};
const u8 mac_b[6] = {2, 0, 0, 0, 0, 0xb};

// The table doubles when a new entry would make more entries than buckets: the 9th takes it from 8
// to 16, the 17th from 16 to 32. The final lookups show that rehashing lost no entry.
TEST_F(Neigh, TableGrowsWhenEntriesOutnumberBuckets)
{
	EXPECT_EQ(8u, buckets());
	for (u32 i = 1; i <= 8; i++)
		create(ip(i));
	EXPECT_EQ(8u, buckets());
	create(ip(9));
	EXPECT_EQ(16u, buckets());
	for (u32 i = 10; i <= 16; i++)
		create(ip(i));
	EXPECT_EQ(16u, buckets());
	create(ip(17));
	EXPECT_EQ(32u, buckets());
	EXPECT_EQ(2u, tbl.counters->hash_grows);
	for (u32 i = 1; i <= 17; i++) {
		u32 key = ip(i);
		neighbour *n = neigh_lookup(&tbl, &key, eth->dev);
		ASSERT_NE(nullptr, n) << i;
		neigh_drop_ref(n);
	}
}

// The second call allocates an entry of its own, finds the first under the same key and gives that
// one back. Hence allocs rises by one while the entry count stays at 1.
TEST_F(Neigh, CreatingTheSameKeyTwiceGivesTheFirstEntry)
{
	neighbour *first = create(ip(5));
	long allocs = static_cast<long>(tbl.counters->allocs);
	neighbour *second = create(ip(5));
	EXPECT_EQ(first, second);
	EXPECT_EQ(allocs + 1, static_cast<long>(tbl.counters->allocs));
	EXPECT_EQ(1, atomic_read(&tbl.entry_count));
	EXPECT_EQ(3, atomic_read(&first->refcount));  // table and two callers
	EXPECT_EQ(0, first->unlinked);
}

// 1024 is gc_thresh3. While a test reference is held on every entry, the forced collector can
// evict nothing and creation fails with -ENOBUFS. After one release, one entry leaves and the new
// one takes its place, so the count is unchanged.
TEST_F(Neigh, FullTableRefusesUnlessOneEntryIsOnlyTheTables)
{
	for (u32 i = 0; i < 1024; i++)
		ASSERT_FALSE(IS_ERR(create(ip(i))));
	EXPECT_EQ(-ENOBUFS, PTR_ERR(create(ip(5000))));
	EXPECT_EQ(1024, atomic_read(&tbl.entry_count));
	drop_held(held[7]);  // now only the table holds it
	neighbour *n = create(ip(5000));
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_EQ(1024, atomic_read(&tbl.entry_count));
	EXPECT_FALSE(notified.empty());
	EXPECT_EQ(RTM_DELNEIGH, notified.back().first);
}

// With 512 entries or more, a creation forces a collection only if over 1250 jiffies have passed
// since the last one. Key 600 triggers a run, 601 comes in the same jiffy, 602 exactly 1250 later,
// and neither counts; one jiffy more and 603 does.
TEST_F(Neigh, ForcedCollectionBetweenThresholdsAtMostEveryFiveSeconds)
{
	for (u32 i = 0; i < 512; i++)
		create(ip(i));
	net_env::advance_jiffies(1251);
	unsigned long runs = tbl.counters->forced_gc_runs;
	create(ip(600));
	EXPECT_EQ(runs + 1, tbl.counters->forced_gc_runs);
	create(ip(601));
	net_env::advance_jiffies(1250);
	create(ip(602));
	EXPECT_EQ(runs + 1, tbl.counters->forced_gc_runs);
	net_env::advance_jiffies(1);
	create(ip(603));
	EXPECT_EQ(runs + 2, tbl.counters->forced_gc_runs);
	for (u32 i = 700; atomic_read(&tbl.entry_count) < 1024; i++)
		create(ip(i));
	runs = tbl.counters->forced_gc_runs;
	// At 1024 entries every creation needs a victim, so one reference is released before each. No
	// time passes between the two creations, yet both collect.
	drop_held(held[0]);
	create(ip(2000));
	drop_held(held[1]);
	create(ip(2001));
	EXPECT_EQ(runs + 2, tbl.counters->forced_gc_runs);  // at the limit: every creation
}

TEST_F(Neigh, NoSolicitationBudgetFailsAtOnce)
{
	tbl.default_params.data[NEIGH_VAR_MCAST_PROBES] = 0;
	tbl.default_params.data[NEIGH_VAR_APP_PROBES] = 0;
	neighbour *n = create(ip(1));
	long objects = net_env::objects_in_use();
	EXPECT_EQ(0, n->output(n, packet()));
	EXPECT_EQ(NUD_FAILED, n->state);
	EXPECT_EQ(0, solicitations);
	EXPECT_EQ(0u, n->pending_queue.qlen);
	// Equivalent to at most as many objects as before the packet was made.
	EXPECT_GT(objects, net_env::objects_in_use() - 1);  // the packet is gone
}

// With a budget of three, solicitations go out at 0, 250 and 500 jiffies. The timer at 750 finds
// the budget spent, fails the entry and reports the one queued packet.
TEST_F(Neigh, ResolutionSolicitsThenFailsAndReports)
{
	neighbour *n = create(ip(1));
	EXPECT_EQ(0, n->output(n, packet()));
	EXPECT_EQ(NUD_INCOMPLETE, n->state);
	EXPECT_EQ(1, solicitations);
	EXPECT_EQ(1u, n->pending_queue.qlen);
	net_env::advance_jiffies(250);
	EXPECT_EQ(2, solicitations);
	net_env::advance_jiffies(250);
	EXPECT_EQ(3, solicitations);
	net_env::advance_jiffies(250);
	EXPECT_EQ(NUD_FAILED, n->state);
	EXPECT_EQ(3, solicitations);
	EXPECT_EQ(1, reports);
	EXPECT_EQ(1u, tbl.counters->res_failed);
	EXPECT_EQ(0u, n->pending_bytes);
	ASSERT_FALSE(notified.empty());
	EXPECT_EQ(RTM_NEWNEIGH, notified.back().first);
}

TEST_F(Neigh, OversizedPacketEmptiesTheQueueAndIsStillQueued)
{
	neighbour *n = create(ip(1));
	n->output(n, packet());
	n->output(n, packet());
	EXPECT_EQ(2u, n->pending_queue.qlen);
	skbuff *big = packet(1000);
	// The entry reads its limit through the table's default parameters, so a change after creation
	// still takes effect. One byte less than the packet's true size means it can never fit.
	tbl.default_params.data[NEIGH_VAR_QUEUE_LEN_BYTES] = static_cast<int>(big->true_size) - 1;
	n->output(n, big);
	EXPECT_EQ(1u, n->pending_queue.qlen);
	EXPECT_EQ(big, skb_peek(&n->pending_queue));
	EXPECT_EQ(big->true_size, n->pending_bytes);
	EXPECT_EQ(2u, tbl.counters->unresolved_discards);
}

// Without the admin flag the update changes neither state nor address. With it, even a permanent
// entry can be failed, and no address is needed for that.
TEST_F(Neigh, PermanentEntryNeedsTheAdminFlag)
{
	neighbour *n = create(ip(1));
	ASSERT_EQ(0, neigh_update(n, mac_a, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN));
	EXPECT_EQ(-EPERM, neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPD_OVERRIDE));
	EXPECT_EQ(NUD_PERMANENT, n->state);
	EXPECT_EQ(0, memcmp(n->link_addr, mac_a, 6));
	EXPECT_EQ(0, neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN));
	EXPECT_EQ(NUD_FAILED, n->state);
}

TEST_F(Neigh, OverrideRulesOnAReachableEntry)
{
	neighbour *n = create(ip(1));
	ASSERT_EQ(0, neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPD_OVERRIDE));
	EXPECT_EQ(neigh_connected_output, n->output);
	// Moves the clock, so that the time checks below can tell the second update from the first.
	net_env::advance_jiffies(10);
	// A different address without an override flag is not taken over, but the entry still counts
	// as confirmed and updated.
	EXPECT_EQ(0, neigh_update(n, mac_b, NUD_REACHABLE, 0));
	EXPECT_EQ(NUD_REACHABLE, n->state);
	EXPECT_EQ(0, memcmp(n->link_addr, mac_a, 6));
	EXPECT_EQ(jiffies, n->updated_at);
	EXPECT_EQ(jiffies, n->confirmed_at);
	// A weak override keeps the old address too, but doubts it: the entry turns stale and goes
	// back to the resolving output.
	EXPECT_EQ(0, neigh_update(n, mac_b, NUD_REACHABLE, NEIGH_UPD_WEAK_OVERRIDE));
	EXPECT_EQ(NUD_STALE, n->state);
	EXPECT_EQ(0, memcmp(n->link_addr, mac_a, 6));
	EXPECT_EQ(neigh_resolve_output, n->output);
	EXPECT_EQ(0, neigh_update(n, mac_b, NUD_STALE, NEIGH_UPD_OVERRIDE));
	EXPECT_EQ(0, memcmp(n->link_addr, mac_b, 6));
	// A new entry has no address, so it cannot become reachable without being given one.
	EXPECT_EQ(-EINVAL, neigh_update(create(ip(2)), nullptr, NUD_REACHABLE, NEIGH_UPD_OVERRIDE));
}

TEST_F(Neigh, ResolvedEntrySendsItsQueueInOrder)
{
	neighbour *n = create(ip(1));
	skbuff *p[3];
	for (int i = 0; i < 3; i++) {
		// Different lengths tell the packets apart: 60, 61 and 62 bytes become 74, 75 and 76 once
		// the 14-byte header is on.
		p[i] = packet(60 + static_cast<unsigned int>(i));
		n->output(n, p[i]);
	}
	EXPECT_EQ(3u, n->pending_queue.qlen);
	ASSERT_EQ(0, neigh_update(n, mac_a, NUD_REACHABLE, NEIGH_UPD_OVERRIDE));
	net_env::run_softirqs();
	ASSERT_EQ(3u, eth->sent.size());
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(74u + static_cast<unsigned int>(i), eth->sent[static_cast<size_t>(i)]->len);
		EXPECT_EQ(0, memcmp(eth->sent[static_cast<size_t>(i)]->data, mac_a, 6));
	}
	EXPECT_EQ(0u, n->pending_queue.qlen);
	EXPECT_EQ(0u, n->pending_bytes);
}

// The first packet on a stale entry is sent at once and starts a delay of 1250 jiffies. With no
// confirmation by then, probing starts: three solicitations 250 jiffies apart, then failure.
TEST_F(Neigh, StaleEntrySendsAndDelaysThenProbes)
{
	neighbour *n = create(ip(1));
	ASSERT_EQ(0, neigh_update(n, mac_a, NUD_STALE, NEIGH_UPD_OVERRIDE));
	EXPECT_EQ(0, n->output(n, packet()));
	net_env::run_softirqs();
	EXPECT_EQ(1u, eth->sent.size());
	EXPECT_EQ(NUD_DELAY, n->state);
	EXPECT_EQ(14u, n->header_cache.hh_len);  // built by the resolving output
	net_env::advance_jiffies(1251);
	EXPECT_EQ(NUD_PROBE, n->state);
	EXPECT_EQ(1, solicitations);
	net_env::advance_jiffies(250 * 3);
	EXPECT_EQ(NUD_FAILED, n->state);
	EXPECT_EQ(3, solicitations);
}

TEST_F(Neigh, FlushedEntryHeldElsewhereStaysDead)
{
	neighbour *valid = create(ip(1)), *unresolved = create(ip(2));
	neigh_update(valid, mac_a, NUD_REACHABLE, NEIGH_UPD_OVERRIDE);
	unresolved->output(unresolved, packet());
	EXPECT_EQ(0, neigh_ifdown(&tbl, eth->dev));
	// Both entries are unlinked but still counted, because a count is given back only when the
	// last reference goes.
	EXPECT_EQ(0, atomic_read(&tbl.entry_count) - 2);
	EXPECT_EQ(1, valid->unlinked);
	EXPECT_EQ(NUD_NOARP, valid->state);
	EXPECT_EQ(NUD_NONE, unresolved->state);
	EXPECT_EQ(0u, unresolved->pending_queue.qlen);
	EXPECT_EQ(-ENETDOWN, valid->output(valid, packet()));
	EXPECT_EQ(-EPERM, neigh_update(valid, mac_b, NUD_REACHABLE, NEIGH_UPD_ADMIN));
	u32 key = ip(1);
	EXPECT_EQ(nullptr, neigh_lookup(&tbl, &key, eth->dev));
	drop_held(valid);
	drop_held(unresolved);
	EXPECT_EQ(0, atomic_read(&tbl.entry_count));
}

TEST_F(Neigh, LookupCountsAHitOnAnEntryGoingAway)
{
	neighbour *n = create(ip(1));
	// Mimics an entry whose last reference has just been dropped while it is still linked: the key
	// matches, but no new reference may be taken.
	atomic_set(&n->refcount, 0);
	u32 key = ip(1);
	unsigned long hits = tbl.counters->hits;
	EXPECT_EQ(nullptr, neigh_lookup(&tbl, &key, eth->dev));
	EXPECT_EQ(hits + 1, tbl.counters->hits);
	// Restores the table's reference and the one in held, so TearDown can release the entry
	// normally.
	atomic_set(&n->refcount, 2);
}

// 130 entries exceed gc_thresh1 of 128, so the periodic collector does its work. It then takes all
// 129 unused stale entries, not just the two above the threshold; entry 0 survives, being
// permanent and still held.
TEST_F(Neigh, PeriodicCollectionRemovesStaleUnusedEntries)
{
	for (u32 i = 0; i < 130; i++)
		create(ip(i));
	for (int i = 0; i < 130; i++)
		neigh_update(held[static_cast<size_t>(i)], mac_a, NUD_STALE, NEIGH_UPD_OVERRIDE);
	neigh_update(held[0], mac_a, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN);
	while (held.size() > 1)
		drop_held(held.back());
	net_env::advance_jiffies(15001 + 3750);
	EXPECT_EQ(1, atomic_read(&tbl.entry_count));
	EXPECT_LE(1u, tbl.counters->periodic_gc_runs);
}

// An entry made with a null device matches lookups on every device, but removal wants the exact
// device it was made with. The last argument of pneigh_lookup asks for creation, done here under
// the rtnl lock.
TEST_F(Neigh, ProxyEntryWithoutDeviceAnswersForEvery)
{
	u32 key = ip(9);
	rtnl_lock();
	pneigh_proxy_entry *any = pneigh_lookup(&tbl, &init_net, &key, nullptr, 1);
	rtnl_unlock();
	ASSERT_NE(nullptr, any);
	EXPECT_EQ(any, pneigh_lookup(&tbl, &init_net, &key, eth->dev, 0));
	EXPECT_EQ(any, pneigh_lookup(&tbl, &init_net, &key, init_net.loopback_dev, 0));
	EXPECT_EQ(-ENOENT, pneigh_remove_proxy_entry(&tbl, &init_net, &key, eth->dev));
	EXPECT_EQ(0, pneigh_remove_proxy_entry(&tbl, &init_net, &key, nullptr));
	EXPECT_EQ(nullptr, pneigh_lookup(&tbl, &init_net, &key, eth->dev, 0));
}

int proxied;
void count_proxy(skbuff *skb)
{
	proxied++;
	kfree_skb(skb);
}

TEST_F(Neigh, ProxyDelayOfZeroAnswersAtOnce)
{
	proxied = 0;
	tbl.proxy_process = count_proxy;
	tbl.default_params.data[NEIGH_VAR_PROXY_DELAY] = 0;
	pneigh_enqueue(&tbl, &tbl.default_params, packet());
	net_env::advance_jiffies(1);
	EXPECT_EQ(1, proxied);
	// With a delay of 200, the answer is due within 200 jiffies.
	tbl.default_params.data[NEIGH_VAR_PROXY_DELAY] = 200;
	pneigh_enqueue(&tbl, &tbl.default_params, packet());
	net_env::advance_jiffies(200);
	EXPECT_EQ(2, proxied);
}

TEST_F(Neigh, StatisticsFileHasHeaderAndOneLine)
{
	create(ip(1));
	ASSERT_NE(nullptr, stat_fops);
	filp file = {};
	ASSERT_EQ(0, stat_fops->open(nullptr, &file));
	auto *seq = static_cast<seq_file *>(file.private_data);
	loff_t pos = 0;
	// Walks the iterator as a read would, since seq_read is only a stub here. The header and the
	// single line of counters both come out of show.
	for (void *v = seq->op->start(seq, &pos); v; v = seq->op->next(seq, v, &pos))
		seq->op->show(seq, v);
	seq->op->stop(seq, nullptr);
	stat_fops->release(nullptr, &file);
	EXPECT_EQ("entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
		  "periodic_gc_runs forced_gc_runs unresolved_discards\n"
		  "00000001  00000001 00000000 00000000  00000000 00000000  00000000  00000000 00000000  00000000 "
		  "00000000 00000000\n",
		  seq_text);
}

}  // namespace
