// Notifier chains: priority order, stopping, limits, removal and the
// conditional registration.
#include "../kernel_errno.h"

#include <string>

#include "errno.h"
#include "notifier.h"

using namespace quarn;

namespace {

std::string calls;

struct named_entry {
	notifier_entry nb;
	char name;
	int result;
};

int record_call(notifier_entry *nb, unsigned long, void *)
{
	auto *e = reinterpret_cast<named_entry *>(nb);
	calls += e->name;
	return e->result;
}

named_entry make(char name, int priority, int result = NOTIFY_OK)
{
	return named_entry{{record_call, nullptr, priority}, name, result};
}

TEST(NotifierTest, HigherPrioritiesFirstEqualOnesInRegistrationOrder)
{
	RAW_NOTIFIER_HEAD(chain);
	named_entry a = make('a', 0), b = make('b', 10), c = make('c', 0);
	raw_notifier_chain_register(&chain, &a.nb);
	raw_notifier_chain_register(&chain, &b.nb);
	raw_notifier_chain_register(&chain, &c.nb);
	calls.clear();
	EXPECT_EQ(raw_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
	EXPECT_EQ(calls, "bac");
}

TEST(NotifierTest, AStopResultEndsTheWalk)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	named_entry a = make('a', 2), b = make('b', 1, NOTIFY_STOP), c = make('c', 0);
	atomic_notifier_chain_register(&chain, &a.nb);
	atomic_notifier_chain_register(&chain, &b.nb);
	atomic_notifier_chain_register(&chain, &c.nb);
	calls.clear();
	EXPECT_EQ(atomic_notifier_call_chain(&chain, 0, nullptr), NOTIFY_STOP);
	EXPECT_EQ(calls, "ab");
}

TEST(NotifierTest, ALimitedCallIsCounted)
{
	ATOMIC_NOTIFIER_HEAD(chain);
	named_entry a = make('a', 0), b = make('b', 0);
	atomic_notifier_chain_register(&chain, &a.nb);
	atomic_notifier_chain_register(&chain, &b.nb);
	calls.clear();
	int count = 0;
	__atomic_notifier_call_chain(&chain, 0, nullptr, 1, &count);
	EXPECT_EQ(calls, "a");
	EXPECT_EQ(count, 1);
	EXPECT_EQ(atomic_notifier_call_chain(&chain, 0, nullptr), NOTIFY_OK);
	ATOMIC_NOTIFIER_HEAD(empty);
	EXPECT_EQ(atomic_notifier_call_chain(&empty, 0, nullptr), NOTIFY_DONE);
}

TEST(NotifierTest, Removal)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	named_entry a = make('a', 0), b = make('b', 0);
	blocking_notifier_chain_register(&chain, &a.nb);
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &b.nb), -ENOENT);
	EXPECT_EQ(blocking_notifier_chain_cond_register(&chain, &a.nb), 0);
	calls.clear();
	blocking_notifier_call_chain(&chain, 0, nullptr);
	EXPECT_EQ(calls, "a") << "a conditional register of a registered entry changes nothing";
	EXPECT_EQ(blocking_notifier_chain_unregister(&chain, &a.nb), 0);
	calls.clear();
	EXPECT_EQ(blocking_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
	EXPECT_EQ(calls, "");
}

notifier_entry self_removing;
RAW_NOTIFIER_HEAD(self_chain);
int remove_self(notifier_entry *nb, unsigned long, void *)
{
	raw_notifier_chain_unregister(&self_chain, nb);
	calls += 's';
	return NOTIFY_DONE;
}

TEST(NotifierTest, ACallbackMayUnregisterItself)
{
	self_removing = {remove_self, nullptr, 5};
	named_entry after = make('z', 0);
	raw_notifier_chain_register(&self_chain, &self_removing);
	raw_notifier_chain_register(&self_chain, &after.nb);
	calls.clear();
	raw_notifier_call_chain(&self_chain, 0, nullptr);
	raw_notifier_call_chain(&self_chain, 0, nullptr);
	EXPECT_EQ(calls, "szz");
}

die_event_record seen_die;
int watch_die(notifier_entry *, unsigned long action, void *data)
{
	seen_die = *static_cast<die_event_record *>(data);
	return action == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
}

TEST(NotifierTest, TheDieChainCarriesTheEvent)
{
	notifier_entry nb = {watch_die, nullptr, 0};
	register_die_notifier(&nb);
	EXPECT_EQ(die_chain_notify(DIE_OOPS, "Oops", nullptr, 5, 7, 11), NOTIFY_STOP);
	EXPECT_STREQ(seen_die.str, "Oops");
	EXPECT_EQ(seen_die.err, 5);
	EXPECT_EQ(seen_die.trapnr, 7);
	EXPECT_EQ(seen_die.signr, 11);
	unregister_die_notifier(&nb);
	EXPECT_EQ(die_chain_notify(DIE_OOPS, "Oops", nullptr, 0, 0, 0), NOTIFY_DONE);
}

}  // namespace
