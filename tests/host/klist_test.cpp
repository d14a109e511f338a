// klists: iterators keep a deleted node alive until they move on.
#include "kernel_errno.h"

#include "fake_kernel.h"
#include "klist.h"

using namespace quarn;

namespace {

int puts_seen;
// Passed to klist_init as the put hook, so puts_seen tells when the list lets go of a node, which
// can be later than klist_del.
void count_put(klist_entry *) { puts_seen++; }

}  // namespace

TEST(Klist, IteratorHoldsDeletedNode)
{
	klist_head list;
	klist_init(&list, nullptr, count_put);
	klist_entry a, b, c;
	klist_add_tail(&a, &list);
	klist_add_tail(&c, &list);
	klist_add_before(&b, &c);
	puts_seen = 0;

	klist_iterator it;
	klist_iter_init(&list, &it);
	EXPECT_EQ(&a, klist_next(&it));
	EXPECT_EQ(&b, klist_next(&it));
	// b is the iterator's current node, so it has to keep its links for the next step to find c.
	klist_del(&b);
	EXPECT_EQ(0, puts_seen) << "the iterator still holds b";
	EXPECT_TRUE(klist_node_attached(&b));
	EXPECT_EQ(&c, klist_next(&it));
	EXPECT_EQ(1, puts_seen) << "put runs when the iterator leaves b";
	EXPECT_FALSE(klist_node_attached(&b));
	EXPECT_EQ(nullptr, klist_next(&it));
	klist_iter_exit(&it);

	int wakeups = fake_kernel::wakeups();
	// klist_remove waits until the node is released. The iterator has exited by now, so nothing
	// else holds a and the wait can end.
	klist_remove(&a);
	EXPECT_EQ(wakeups + 1, fake_kernel::wakeups()) << "the remover was woken";
	EXPECT_FALSE(klist_node_attached(&a));

	klist_iter_init(&list, &it);
	EXPECT_EQ(&c, klist_next(&it)) << "only c is left";
	klist_iter_exit(&it);
	klist_del(&c);
	EXPECT_TRUE(list_empty(&list.nodes));
}
