// The network namespace core: per-namespace operations with their
// private blocks, the namespaces of processes, and peer ids.
#include "net_test.h"

#include "err.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "nsproxy.h"
#include "sched.h"
#include "task.h"

using namespace quarn;
using namespace net_test;

namespace quarn {

// The announcement of a new peer id: counted here.
int notified_ids;
void rtnl_net_notifyid(net *, int) { notified_ids++; }

}  // namespace quarn

namespace {

class Netns : public Fixture {};

// The id sits beside its operations because registration writes it through the pointer in ops, so
// each object must outlive its registration.
struct counted_ops {
	pernet_ops ops;
	int id = 0;
	void *block_seen = nullptr;
};
// An init handler is given only the namespace, so the test names the operations being registered
// here. Null means that no block is looked up.
counted_ops *setting_up;
int inits, exits, batch_exits;

int counted_init(net *ns)
{
	inits++;
	// The id must already be assigned when init runs, as net_generic finds the block by it.
	if (setting_up && setting_up->id)
		setting_up->block_seen = net_generic(ns, setting_up->id);
	return 0;
}
void counted_exit(net *) { exits++; }
// The list runs through the exit_list_link inside each namespace. Its head belongs to none, so the
// walk starts at list->next and stops on coming back to the head.
void counted_exit_batch(list_link *list)
{
	for (list_link *p = list->next; p != list; p = p->next)
		if (container_of(p, &net::exit_list_link) == &init_net)
			batch_exits++;
}
int failing_init(net *) { return -ENOSPC; }

TEST_F(Netns, OperationsBeyondTheSlotsGetAGrownArray)
{
	// One more than the 13 slots checked below: ids 1 to 13 fill slots 0 to 12, and id 14 needs a
	// larger array.
	constexpr int N = 14;
	counted_ops ops[N];
	netns_private_slots *first = init_net.private_slots;
	EXPECT_EQ(13u, first->len);
	inits = 0;
	for (int i = 0; i < N; i++) {
		ops[i].ops = {{}, counted_init, counted_exit, counted_exit_batch, &ops[i].id, 16};
		setting_up = &ops[i];
		ASSERT_EQ(0, register_pernet_subsys(&ops[i].ops));
		EXPECT_EQ(i + 1, ops[i].id) << "the smallest free id";
		EXPECT_NE(nullptr, ops[i].block_seen) << "the block is there when init runs";
	}
	setting_up = nullptr;
	EXPECT_EQ(N, inits) << "each set up once, at its registration";
	netns_private_slots *grown = init_net.private_slots;
	EXPECT_NE(first, grown);
	EXPECT_EQ(14u, grown->len);
	EXPECT_EQ(ops[13].block_seen, grown->ptr[13]) << "id 14 in slot 13";
	EXPECT_EQ(ops[0].block_seen, grown->ptr[0]) << "the old slots copied";
	// From here on the old array may be gone; first was read before the growth and afterwards only
	// compared as an address.
	net_env::run_rcu();

	exits = batch_exits = 0;
	for (int i = 0; i < N; i++)
		unregister_pernet_subsys(&ops[i].ops);
	EXPECT_EQ(N, exits);
	EXPECT_EQ(N, batch_exits);
	for (int i = 0; i < N; i++)
		EXPECT_EQ(nullptr, init_net.private_slots->ptr[i]) << "block " << i << " freed";

	// A failing set-up gives its id back.
	int id = 0;
	pernet_ops bad = {{}, failing_init, nullptr, nullptr, &id, 8};
	EXPECT_EQ(-ENOSPC, register_pernet_device(&bad));
	counted_ops again;
	again.ops = {{}, counted_init, nullptr, nullptr, &again.id, 8};
	EXPECT_EQ(0, register_pernet_device(&again.ops));
	EXPECT_EQ(id, again.id);
	unregister_pernet_device(&again.ops);
	// The id allocator keeps spare memory of its own (and the grown
	// array stays): the blocks were checked above instead.
	net_env::run_rcu();
	// TearDown compares with this count, so what the allocator and the array still hold is not
	// reported as a leak. The page count keeps its baseline from SetUp.
	objects_before = net_env::objects_in_use();
}

TEST_F(Netns, TheNamespaceOfAProcess)
{
	task_struct *task = get_current();
	nsproxy proxy = {};
	proxy.net_ns = &init_net;
	task->pid = 42;
	task->nsproxy = &proxy;
	int uses = atomic_read(&init_net.use_count);
	EXPECT_EQ(&init_net, get_net_ns_by_pid(42));
	EXPECT_EQ(uses + 1, atomic_read(&init_net.use_count));
	// Gives back the reference that the successful lookup took.
	put_net(&init_net);
	EXPECT_EQ(-ESRCH, PTR_ERR(get_net_ns_by_pid(43)));
	// This also drops the task's pointer to proxy, which lives on this stack frame.
	task->nsproxy = nullptr;
	EXPECT_EQ(-ESRCH, PTR_ERR(get_net_ns_by_pid(42))) << "a task without its namespaces";
	EXPECT_EQ(-EINVAL, PTR_ERR(get_net_ns_by_fd(3)));
}

TEST_F(Netns, PeerIds)
{
	rtnl_lock();
	notified_ids = 0;
	int id = peernet2id(&init_net, &init_net);
	EXPECT_EQ(0, id) << "the lowest free id";
	EXPECT_EQ(1, notified_ids) << "announced";
	EXPECT_EQ(0, peernet2id(&init_net, &init_net)) << "found again";
	EXPECT_EQ(1, notified_ids);
	EXPECT_EQ(&init_net, netns_lookup_by_nsid(&init_net, 0));
	EXPECT_EQ(nullptr, netns_lookup_by_nsid(&init_net, -1));
	EXPECT_EQ(nullptr, netns_lookup_by_nsid(&init_net, 5));
	rtnl_unlock();
	// With the log emptied, the assertion text can only come from the next call, made without the
	// RTNL lock.
	net_env::clear_log();
	peernet2id(&init_net, &init_net);
	EXPECT_TRUE(net_env::log_has("RTNL: assertion failed at net/core/net_namespace.cpp ("));
	// Ids are never removed; the registry's memory goes for the leak count.
	idr_destroy(&init_net.peer_ids);
	// init_net outlives this test, so its registry is left empty but usable.
	idr_init(&init_net.peer_ids);
}

}  // namespace
