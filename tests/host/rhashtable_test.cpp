// Resizable hash tables: settings and the first table, the choice of hash,
// growth at 75 %, the chain limit's rehash, the pending-rehash refusal, the
// element limit, shrinking, duplicates and removal, and walks across a
// resize. The resize work runs when the test says (the fake work queue).
#include "kernel_errno.h"

#include <set>

#include "err.h"
#include "fake_objects.h"
#include "rhashtable.h"

using namespace quarn;

namespace {

// The link is embedded in the object. Inserts and removals take the link's address, while lookups
// and walks give back the item itself, which the table works out from link_offset.
struct item {
	u32 key;
	rhashtable_link link;
};

rhashtable_settings settings_for_items()
{
	rhashtable_settings s = {};
	s.key_length = sizeof(u32);
	s.key_offset = offsetof(item, key);
	s.link_offset = offsetof(item, link);
	return s;
}

// Every key lands in the same bucket.
u32 same_hash(const void *, u32, u32) { return 0; }

// The fixture owns the items and the table only links them. Work queued by a table stays pending
// until a test runs it, so a test can look at the table before and after a resize.
class Rhashtable : public ::testing::Test {
protected:
	void SetUp() override { fake_objects::reset(); }
	void TearDown() override
	{
		// The table goes before the items, since its chains run through links inside them. The
		// flag skips a table that was never set up or is already destroyed.
		if (live)
			rhashtable_destroy(&ht);
		for (auto *i : items)
			delete i;
		fake_objects::reset();
	}
	void init(const rhashtable_settings &s)
	{
		ASSERT_EQ(0, rhashtable_init(&ht, &s));
		// Reached only when the init succeeded, because a failed ASSERT returns from this helper
		// first.
		live = true;
	}
	item *add(u32 key)
	{
		item *i = new item{key, {}};
		// The item is recorded before any insert, so one that the table refuses is still deleted
		// at the end. Tests that insert keys 0, 1, 2 and so on can also use items[k] for key k.
		items.push_back(i);
		return i;
	}
	int insert(u32 key) { return rhashtable_lookup_insert_fast(&ht, &add(key)->link); }
	bool found(u32 key)
	{
		item *i = static_cast<item *>(rhashtable_lookup_fast(&ht, &key));
		return i && i->key == key;
	}
	resizable_hash_table ht;
	bool live = false;
	std::vector<item *> items;
};

}  // namespace

TEST_F(Rhashtable, SettingsAndTheFirstTable)
{
	rhashtable_settings s = settings_for_items();
	s.nulls_start = 5;
	EXPECT_EQ(-EINVAL, rhashtable_init(&ht, &s)) << "nulls start below 2^27";
	s.nulls_start = 1u << 27;
	init(s);
	EXPECT_EQ(64u, ht.tbl->size) << "the default size";
	EXPECT_EQ(((1u << 27) << 1) | 1, reinterpret_cast<uintptr_t>(ht.tbl->buckets[0])) << "the nulls marker";
	// The same ht is set up again below, so the present table has to be destroyed by hand first.
	rhashtable_destroy(&ht);

	s = settings_for_items();
	s.expected_count = 100;
	init(s);
	EXPECT_EQ(256u, ht.tbl->size) << "100 * 4 / 3 = 133, rounded up";
	EXPECT_EQ(4u, ht.p.min_buckets);
	EXPECT_EQ(RHASHTABLE_CHAIN_LIMIT, ht.chain_limit);
	EXPECT_EQ(127u, ht.tbl->lock_mask) << "128 locks per CPU";
	rhashtable_destroy(&ht);

	rhashtable_settings no_key = {};
	EXPECT_EQ(-EINVAL, rhashtable_init(&ht, &no_key)) << "neither key nor object hash";
	no_key.object_hash = same_hash;
	EXPECT_EQ(-EINVAL, rhashtable_init(&ht, &no_key)) << "an object hash without a compare";
	// The last working table was destroyed above and the two later inits failed, so the teardown
	// must not destroy it again.
	live = false;
}

TEST_F(Rhashtable, ByteHashForOddKeysAndWordHashForWholeWords)
{
	rhashtable_settings s = settings_for_items();
	// Nothing is inserted in this test, so the key length need not match the 4-byte key of item.
	s.key_length = 6;
	init(s);
	EXPECT_EQ(6u, ht.key_len);
	EXPECT_EQ(&rhashtable_jhash_bytes, ht.p.key_hash);
	rhashtable_destroy(&ht);
	s.key_length = 8;
	init(s);
	// The length is now counted in 32-bit words: 8 / 4 = 2. The 6-byte key does not divide evenly,
	// so it kept its length in bytes.
	EXPECT_EQ(2u, ht.key_len);
	EXPECT_EQ(&rhashtable_jhash_words, ht.p.key_hash);
}

TEST_F(Rhashtable, TheFortyNinthElementSchedulesGrowth)
{
	init(settings_for_items());
	for (u32 k = 0; k < 48; k++)
		ASSERT_EQ(0, insert(k));
	EXPECT_TRUE(fake_objects::queued_work().empty()) << "48 of 64 is not above 75 %";
	ASSERT_EQ(0, insert(48));
	ASSERT_EQ(1u, fake_objects::queued_work().size());
	fake_objects::run_queued_work();
	EXPECT_EQ(128u, ht.tbl->size);
	// With no next table attached, the move of the entries has finished.
	EXPECT_EQ(nullptr, ht.tbl->next_table);
	for (u32 k = 0; k < 49; k++)
		EXPECT_TRUE(found(k)) << k;
	EXPECT_FALSE(found(49));
	EXPECT_EQ(-EEXIST, insert(7)) << "a duplicate key";
	// The refused duplicate did not change the count.
	EXPECT_EQ(49, atomic_read(&ht.element_count));
}

TEST_F(Rhashtable, SeventeenthInAChainRehashesWithANewSeed)
{
	rhashtable_settings s = settings_for_items();
	s.key_hash = same_hash;
	init(s);
	// Until the queued work runs, this stays the current table and the new one hangs off its
	// next_table.
	rhashtable_bucket_table *first = ht.tbl;
	for (u32 k = 0; k < 16; k++)
		ASSERT_EQ(0, insert(k));
	EXPECT_EQ(nullptr, first->next_table);
	// The insert still succeeds: the 17th entry exceeds the chain limit of 16, so a new table is
	// attached and takes it.
	ASSERT_EQ(0, insert(16));
	ASSERT_NE(nullptr, first->next_table) << "a table attached for a rehash";
	EXPECT_EQ(64u, first->next_table->size) << "same size: the load is low";
	EXPECT_TRUE(found(16)) << "the new entry went into the next table";
	EXPECT_EQ(-EBUSY, rhashtable_insert_rehash(&ht)) << "a second rehash while one is pending";
	fake_objects::run_queued_work();
	EXPECT_EQ(64u, ht.tbl->size);
	// The hash ignores its seed, so all 17 keys still share one chain after the rehash and must
	// still be found there.
	for (u32 k = 0; k < 17; k++)
		EXPECT_TRUE(found(k)) << k;
}

TEST_F(Rhashtable, ElementLimit)
{
	rhashtable_settings s = settings_for_items();
	s.max_entries = 5;  // rounded down to 4
	init(s);
	for (u32 k = 0; k < 4; k++)
		ASSERT_EQ(0, insert(k));
	EXPECT_EQ(-E2BIG, insert(4));
}

TEST_F(Rhashtable, ShrinksAfterRemovalsButNotBelowTheMinimum)
{
	rhashtable_settings s = settings_for_items();
	s.auto_shrink = true;
	s.min_buckets = 8;
	init(s);
	for (u32 k = 0; k < 200; k++)
		ASSERT_EQ(0, insert(k));
	fake_objects::run_queued_work();
	// 200 elements are above 75 % of 256, which is 192, so 512 is the smallest size that holds
	// them below the growth limit.
	EXPECT_EQ(512u, ht.tbl->size) << "grown twice";
	for (u32 k = 10; k < 200; k++)
		ASSERT_EQ(0, rhashtable_remove_fast(&ht, &items[k]->link));
	EXPECT_EQ(-ENOENT, rhashtable_remove_fast(&ht, &items[50]->link)) << "already removed";
	fake_objects::run_queued_work();
	// The size follows from the 10 elements left and not from halving, so the table goes from 512
	// straight to 16.
	EXPECT_EQ(16u, ht.tbl->size) << "10 * 3 / 2 = 15, rounded up";
	for (u32 k = 0; k < 10; k++)
		EXPECT_TRUE(found(k)) << k;

	for (u32 k = 0; k < 10; k++)
		rhashtable_remove_fast(&ht, &items[k]->link);
	fake_objects::run_queued_work();
	// An empty table would need no buckets at all, so here the minimum of 8 decides.
	EXPECT_EQ(8u, ht.tbl->size) << "never below min_buckets";
}

TEST_F(Rhashtable, WalkInterruptedByAResizeRestartsOnce)
{
	init(settings_for_items());
	for (u32 k = 0; k < 40; k++)
		insert(k);
	rhashtable_iter iter;
	ASSERT_EQ(0, rhashtable_walk_init(&ht, &iter));
	ASSERT_EQ(0, rhashtable_walk_start(&iter));
	std::set<u32> seen;
	for (int n = 0; n < 5; n++)
		seen.insert(static_cast<item *>(rhashtable_walk_next(&iter))->key);
	// The walk is paused so that the resize can happen between two sections. The iterator keeps
	// its state for the next start.
	rhashtable_walk_stop(&iter);

	// 60 elements pass the limit of 48 for 64 buckets, so growth to 128 is queued.
	for (u32 k = 40; k < 60; k++)
		insert(k);
	fake_objects::run_queued_work();
	ASSERT_EQ(128u, ht.tbl->size);

	EXPECT_EQ(-EAGAIN, rhashtable_walk_start(&iter)) << "the table moved away";
	// The start has already reported the resize, so the loop should meet no further error. The
	// -EAGAIN does not end the walk, which goes on over the new table.
	int again = 0;
	for (void *obj; (obj = rhashtable_walk_next(&iter));) {
		if (IS_ERR(obj)) {
			again++;
			continue;
		}
		seen.insert(static_cast<item *>(obj)->key);
	}
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(0, again);
	// The restart may return the first five objects again; the set drops the repeats.
	EXPECT_EQ(60u, seen.size()) << "every object seen, some perhaps twice";
}

TEST_F(Rhashtable, WalkGoesOnIntoTheNextTable)
{
	rhashtable_settings s = settings_for_items();
	s.key_hash = same_hash;
	init(s);
	for (u32 k = 0; k < 17; k++)
		insert(k);  // the 17th is in an attached next table
	rhashtable_iter iter;
	rhashtable_walk_init(&ht, &iter);
	rhashtable_walk_start(&iter);
	// The queued work is deliberately not run, so 16 objects sit in the old table and one in the
	// next. The walk must cover both.
	int objects = 0, again = 0;
	for (void *obj; (obj = rhashtable_walk_next(&iter));)
		IS_ERR(obj) ? again++ : objects++;
	rhashtable_walk_stop(&iter);
	rhashtable_walk_exit(&iter);
	EXPECT_EQ(1, again) << "one -EAGAIN at the end of the old table";
	EXPECT_EQ(17, objects);
}

TEST_F(Rhashtable, DestroyHandsEveryObjectToTheCallback)
{
	init(settings_for_items());
	for (u32 k = 0; k < 10; k++)
		insert(k);
	// The callback only counts and does not free, because the fixture still owns the items and
	// deletes them in its teardown.
	int freed = 0;
	rhashtable_free_and_destroy(
		&ht, [](void *, void *arg) { ++*static_cast<int *>(arg); }, &freed);
	// The table is already destroyed, so the teardown must skip it.
	live = false;
	EXPECT_EQ(10, freed);
}
