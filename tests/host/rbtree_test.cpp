// Red-black trees, timer queues and priority lists.
#include "kernel_errno.h"

#include "plist.h"
#include "rbtree.h"
#include "timerqueue.h"

using namespace quarn;

namespace {

// node is not the first member, so going from a node back to its key takes rb_entry and not a
// plain cast.
struct keyed {
	int key;
	rbtree_node node;
};

// Descends to an empty child slot, links the node there and lets rb_insert_color restore the
// colours. An equal key goes right, after those already present. link points at the slot itself,
// so an empty tree needs no special case: the slot is then root->rb_node and parent stays null.
void insert(rbtree_root *root, keyed *k)
{
	rbtree_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = k->key < rb_entry(parent, keyed, node)->key ? &parent->rb_left : &parent->rb_right;
	}
	rbtree_link_node(&k->node, parent, link);
	rb_insert_color(&k->node, root);
}

// Gives -1 for a null node, so two ends of a walk compare equal. Keys in these tests must
// therefore not be negative.
int key_of(const rbtree_node *n) { return n ? rb_entry(n, keyed, node)->key : -1; }

// Black height of the sub-tree, or -1 when an invariant is broken.
int check(const rbtree_node *n, const rbtree_node *parent)
{
	if (!n)
		return 1;
	if (rb_parent(n) != parent)
		return -1;
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
		return -1;
	// An empty sub-tree counts as 1, so a lone black node gives 1 + 1 = 2 and a lone red one gives
	// 1. Both sides must agree. When both are broken they are equal at -1, which is why l < 0 is
	// tested as well.
	int l = check(n->rb_left, n), r = check(n->rb_right, n);
	if (l < 0 || l != r)
		return -1;
	return l + rb_is_black(n);
}

// An empty tree is valid; otherwise the root must be black and have no parent. Key order is not
// looked at here, so tests that care about it walk the tree themselves.
bool valid(const rbtree_root *root) { return !root->rb_node || (rb_is_black(root->rb_node) && check(root->rb_node, nullptr) > 0); }

}  // namespace

TEST(Rbtree, AscendingInsertShape)
{
	rbtree_root root = RB_ROOT;
	keyed k[7];
	for (int i = 0; i < 7; i++) {
		k[i].key = i + 1;
		insert(&root, &k[i]);
		ASSERT_TRUE(valid(&root)) << "after inserting " << i + 1;
	}
	// Inserting 3 rotates 2 to the top, 5 rotates 4 above 3 and 5, and 7 rotates 6 above 5 and 7.
	// Inserting 4 and 6 only recolours. This fixes the exact shape, which the invariants alone
	// would not.
	const rbtree_node *r = root.rb_node;
	EXPECT_EQ(2, key_of(r));
	EXPECT_EQ(1, key_of(r->rb_left));
	EXPECT_EQ(4, key_of(r->rb_right));
	EXPECT_EQ(3, key_of(r->rb_right->rb_left));
	EXPECT_EQ(6, key_of(r->rb_right->rb_right));
	EXPECT_EQ(5, key_of(r->rb_right->rb_right->rb_left));
	EXPECT_EQ(7, key_of(r->rb_right->rb_right->rb_right));
	EXPECT_EQ(1, key_of(rb_first(&root)));
	EXPECT_EQ(7, key_of(rb_last(&root)));
	int expect = 1;
	for (rbtree_node *n = rb_first(&root); n; n = rb_next(n))
		EXPECT_EQ(expect++, key_of(n));
	// The forward walk leaves expect one past the last key, so the backward walk decrements before
	// comparing and runs from 7 down to 1.
	EXPECT_EQ(8, expect);
	for (rbtree_node *n = rb_last(&root); n; n = rb_prev(n))
		EXPECT_EQ(--expect, key_of(n));
}

TEST(Rbtree, EraseKeepsInvariants)
{
	rbtree_root root = RB_ROOT;
	keyed k[3] = {{1, {}}, {2, {}}, {3, {}}};
	for (auto &x : k)
		insert(&root, &x);
	// The middle key is the root and has two children, so another node has to take its place.
	rb_erase(&k[1].node, &root);
	EXPECT_TRUE(valid(&root)) << "erasing the root of three";
	EXPECT_TRUE(rb_is_black(root.rb_node));

	rbtree_root big = RB_ROOT;
	keyed many[64];
	for (int i = 0; i < 64; i++) {
		// 37 and 64 share no factor, so this yields each key from 0 to 63 once, in mixed order: 0,
		// 37, 10, 47. Even positions hold even keys, so the loop below leaves the 32 odd ones.
		many[i].key = (i * 37) % 64;
		insert(&big, &many[i]);
	}
	for (int i = 0; i < 64; i += 2) {
		rb_erase(&many[i].node, &big);
		ASSERT_TRUE(valid(&big)) << "after erasing key " << many[i].key;
	}
	int count = 0;
	for (rbtree_node *n = rb_first(&big); n; n = rb_next(n))
		count++;
	EXPECT_EQ(32, count);
}

// Each order drives the erase fix-up down one or both mirror sides.
TEST(Rbtree, EraseInEveryOrderKeepsInvariants)
{
	constexpr int count = 200;
	struct {
		const char *name;
		int (*victim)(int step);
	} orders[] = {
		{"ascending", [](int step) { return step; }},
		{"descending", [](int step) { return count - 1 - step; }},
		{"outside in", [](int step) { return step % 2 ? count - 1 - step / 2 : step / 2; }},
		{"scattered", [](int step) { return (step * 73) % count; }},
	};
	// Outside in takes 0, 199, 1, 198, and scattered takes 0, 73, 146, 19. Neither 37 nor 73
	// shares a factor with 200, so keys are distinct, each order names each key once, and the
	// search below finds a victim at every step.
	for (const auto &o : orders) {
		rbtree_root root = RB_ROOT;
		keyed k[count];
		for (int i = 0; i < count; i++) {
			k[i].key = (i * 37) % count;
			insert(&root, &k[i]);
		}
		for (int step = 0; step < count; step++) {
			keyed *victim = nullptr;
			for (auto &x : k)
				if (x.key == o.victim(step))
					victim = &x;
			rb_erase(&victim->node, &root);
			ASSERT_TRUE(valid(&root)) << o.name << ": after erasing key " << victim->key;
			// Starts below the smallest key, 0, so the first comparison holds. Strictly rising
			// keys also show that no node is visited twice.
			int prev = -1, left = 0;
			for (rbtree_node *n = rb_first(&root); n; n = rb_next(n), left++) {
				ASSERT_LT(prev, key_of(n)) << o.name << ": in-order walk";
				prev = key_of(n);
			}
			ASSERT_EQ(count - 1 - step, left) << o.name;
		}
		EXPECT_EQ(nullptr, root.rb_node) << o.name;
	}
}

// Taking the leftmost while new keys arrive on the right, then draining:
// the answer must be the new first node, and the tree stay valid, both
// when a red right child moves up and when the general erase rebalances.
TEST(Rbtree, EraseLeftmostReturnsTheNextLeftmost)
{
	constexpr int count = 120;
	rbtree_root root = RB_ROOT;
	keyed k[count];
	for (int i = 0; i < count / 2; i++) {
		k[i].key = (i * 37) % count;
		insert(&root, &k[i]);
	}
	int added = count / 2;
	for (int step = 0; root.rb_node; step++) {
		rbtree_node *left = rb_first(&root);
		// Taken before the erase, while left is still linked and can be walked from.
		rbtree_node *next = rb_next(left);
		rbtree_node *got = rb_erase_leftmost(left, &root);
		// At the last step both are null and compare as -1, so emptying the tree must return null.
		ASSERT_EQ(key_of(next), key_of(got)) << "step " << step;
		ASSERT_EQ(key_of(rb_first(&root)), key_of(got)) << "step " << step;
		ASSERT_TRUE(valid(&root)) << "step " << step;
		if (added < count) {
			// Adding count puts new keys in 120 to 239, above the first 60, so they arrive on the
			// right. The tree stays at 60 nodes for 60 steps, then drains in 60 more.
			k[added].key = (added * 37) % count + count;
			insert(&root, &k[added++]);
		}
	}
	EXPECT_EQ(count, added);
}

TEST(Rbtree, UnlinkedNodeHasNoNeighbours)
{
	keyed k{1, {}};
	RB_CLEAR_NODE(&k.node);
	EXPECT_EQ(nullptr, rb_next(&k.node));
	EXPECT_EQ(nullptr, rb_prev(&k.node));
}

TEST(Rbtree, PostorderAndReplace)
{
	rbtree_root root = RB_ROOT;
	keyed k[3] = {{2, {}}, {1, {}}, {3, {}}};
	for (auto &x : k)
		insert(&root, &x);
	std::vector<int> order;
	for (rbtree_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n))
		order.push_back(key_of(n));
	EXPECT_EQ((std::vector<int>{1, 3, 2}), order);
	keyed replacement{2, {}};
	// No keys are compared and nothing is rebalanced, so the replacement must sort exactly where
	// the old node did, here with the same key 2. valid() then proves that both children point to
	// the new parent.
	rb_replace_node(&k[0].node, &replacement.node, &root);
	EXPECT_EQ(&replacement.node, root.rb_node);
	EXPECT_TRUE(valid(&root));
}

TEST(TimerQueue, EqualExpiryKeepsInsertionOrder)
{
	timerqueue_root q;
	timerqueue_init_head(&q);
	timerqueue_entry a{}, b{}, c{};
	a.expires = 10;
	b.expires = 10;
	c.expires = 5;
	timerqueue_add(&q, &a);
	timerqueue_add(&q, &b);
	// An equal expiry is placed after the existing one, so b does not displace a. Only a strictly
	// earlier entry, such as c, becomes the earliest.
	EXPECT_EQ(&a, q.earliest) << "earliest stays on the first added";
	EXPECT_EQ(&b, timerqueue_iterate_next(&a));
	timerqueue_add(&q, &c);
	EXPECT_EQ(&c, q.earliest);
	timerqueue_del(&q, &c);
	EXPECT_EQ(&a, q.earliest) << "next in expiry order";
	// Deleting also marks the node as being in no tree, so a caller can tell that the entry is no
	// longer queued.
	EXPECT_TRUE(RB_EMPTY_NODE(&c.node));
	timerqueue_del(&q, &a);
	timerqueue_del(&q, &b);
	EXPECT_EQ(nullptr, q.earliest);
	EXPECT_EQ(nullptr, timerqueue_iterate_next(nullptr));
}

TEST(PrioList, OrderAndRing)
{
	prio_list_head head;
	prio_list_head_init(&head);
	prio_list_node n[4];
	const int prios[] = {5, 3, 5, 7};
	for (int i = 0; i < 4; i++) {
		prio_list_node_init(&n[i], prios[i]);
		prio_list_add(&n[i], &head);
	}
	std::vector<prio_list_node *> order;
	prio_list_node *pos;
	list_for_each_entry(pos, &head.node_list, node_link)
		order.push_back(pos);
	EXPECT_EQ((std::vector<prio_list_node *>{&n[1], &n[0], &n[2], &n[3]}), order);
	std::vector<int> ring;
	prio_list_node *first = prio_list_first(&head), *r = first;
	// The ring links one node for each distinct priority and has no head in it, so the walk stops
	// on returning to its first node.
	do {
		ring.push_back(r->prio);
		r = list_entry(r->prio_link.next, prio_list_node, prio_link);
	} while (r != first);
	EXPECT_EQ((std::vector<int>{3, 5, 7}), ring);
	EXPECT_TRUE(list_empty(&n[2].prio_link)) << "second 5 is not in the ring";
	// n[0] stands for priority 5 in the ring. Removing it must hand that place to n[2], or
	// priority 5 would vanish from the ring while still being in the list.
	prio_list_del(&n[0], &head);
	EXPECT_FALSE(list_empty(&n[2].prio_link)) << "second 5 moves into the ring";
	EXPECT_TRUE(prio_list_node_empty(&n[0]));
}
