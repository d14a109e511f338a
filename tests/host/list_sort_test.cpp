// Stable list sort, heap sort, binary search and lock-less lists.
#include "kernel_errno.h"

#include "fakes.h"
#include "list_sort.h"
#include "llist.h"
#include "sort.h"

using namespace quarn;

namespace {

// seq is the position at insertion, so that items with equal keys can still be told apart after a
// sort.
struct item {
	int key, seq;
	list_link link;
};

// The plain subtraction cannot overflow here, because the tests keep keys between 0 and 999.
int by_key(void *, list_link *a, list_link *b)
{
	return list_entry(a, item, link)->key - list_entry(b, item, link)->key;
}

// It reads only the int at the start of an element, which is why it also serves a struct whose
// first member is its key.
int int_cmp(const void *a, const void *b) { return *static_cast<const int *>(a) - *static_cast<const int *>(b); }

}  // namespace

TEST(ListSort, IsStable)
{
	LIST_HEAD(head);
	// Sized once up front: the list links live inside the elements, so the vector must not
	// reallocate while they are linked.
	std::vector<item> items(1000);
	for (int i = 0; i < 1000; i++) {
		// The keys run 0, 9, 8, 7 and so on, so each of the ten values comes up 100 times, far
		// apart in the list.
		items[i].key = (i * 7919) % 10;
		items[i].seq = i;
		list_add_tail(&items[i].link, &head);
	}
	list_sort(nullptr, &head, by_key);
	item *pos, *prev = nullptr;
	int count = 0;
	list_for_each_entry(pos, &head, link) {
		if (prev) {
			ASSERT_LE(prev->key, pos->key);
			if (prev->key == pos->key)
				ASSERT_LT(prev->seq, pos->seq) << "equal keys keep their order";
		}
		// The walk follows next alone and would not notice a stale prev pointer.
		ASSERT_EQ(&pos->link, pos->link.next->prev) << "back links rebuilt";
		prev = pos;
		count++;
	}
	EXPECT_EQ(1000, count);
	LIST_HEAD(empty);
	list_sort(nullptr, &empty, by_key);
	EXPECT_TRUE(list_empty(&empty));
}

TEST(ListSort, LongListWarnsOncePerBoot)
{
	constexpr int count = 1 << 20;
	std::vector<item> items(count);
	// Cleared before the two rounds and not between them, so that the log covers both sorts.
	fakes::clear_kernel_log();
	for (int round = 0; round < 2; round++) {
		LIST_HEAD(head);
		for (int i = 0; i < count; i++) {
			// The product passes the range of a 32-bit int: 1048575 * 7919 is about 8.3 billion.
			items[i].key = static_cast<int>((i * 7919LL) % 1000);
			items[i].seq = i;
			list_add_tail(&items[i].link, &head);
		}
		list_sort(nullptr, &head, by_key);
		item *pos, *prev = nullptr;
		int seen = 0;
		list_for_each_entry(pos, &head, link) {
			if (prev)
				ASSERT_TRUE(prev->key < pos->key || (prev->key == pos->key && prev->seq < pos->seq))
					<< "sorted and stable at " << seen;
			prev = pos;
			seen++;
		}
		EXPECT_EQ(count, seen);
	}
	const std::string &log = fakes::kernel_log();
	size_t first = log.find("list too long for efficiency\n");
	EXPECT_NE(std::string::npos, first) << log;
	// If the first search failed, first + 1 wraps to 0 and this one just covers the whole log
	// again.
	EXPECT_EQ(std::string::npos, log.find("list too long for efficiency\n", first + 1)) << "printed only once";
}

TEST(Sort, HeapSortAndSearch)
{
	std::vector<int> v = {5, 3, 9, 1, 7, 3, 0};
	quarn::sort(v.data(), v.size(), sizeof(int), int_cmp, nullptr);
	EXPECT_EQ((std::vector<int>{0, 1, 3, 3, 5, 7, 9}), v);
	int one = 4;
	quarn::sort(&one, 1, sizeof(int), int_cmp, nullptr);
	quarn::sort(nullptr, 0, sizeof(int), int_cmp, nullptr);
	EXPECT_EQ(4, one);

	struct wide {
		int key;
		char pad[3];
	} w[3] = {{3, {}}, {1, {}}, {2, {}}};
	quarn::sort(w, 3, sizeof(wide), int_cmp, nullptr);
	EXPECT_EQ(1, w[0].key) << "byte-wise swap for other sizes";
	EXPECT_EQ(3, w[2].key);

	int key = 7;
	// The sorted array is 0 1 3 3 5 7 9, so 7 sits at index 5, and 4 falls in the gap between 3
	// and 5.
	EXPECT_EQ(&v[5], quarn::bsearch(&key, v.data(), v.size(), sizeof(int), int_cmp));
	key = 4;
	EXPECT_EQ(nullptr, quarn::bsearch(&key, v.data(), v.size(), sizeof(int), int_cmp));
	EXPECT_EQ(nullptr, quarn::bsearch(&key, v.data(), 0, sizeof(int), int_cmp)) << "empty array";
}

TEST(Llist, PushPopReverse)
{
	llist_anchor anchor;
	init_llist_head(&anchor);
	llist_entry a{}, b{}, c{};
	EXPECT_TRUE(llist_add(&a, &anchor)) << "list was empty";
	// The batch must be linked from first to last before it is added; the list then reads b, c, a.
	b.next = &c;
	EXPECT_FALSE(llist_add_batch(&b, &c, &anchor));
	EXPECT_EQ(&b, llist_del_first(&anchor));
	llist_entry *all = llist_del_all(&anchor);
	EXPECT_TRUE(llist_empty(&anchor));
	EXPECT_EQ(&c, all);
	// With b popped the detached chain is c, a; reversing it gives the order of insertion.
	all = llist_reverse_order(all);
	EXPECT_EQ(&a, all);
	EXPECT_EQ(&c, all->next);
	EXPECT_EQ(nullptr, llist_del_first(&anchor));
}
