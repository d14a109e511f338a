// Notifier chains: priority order, stopping, limits, removal and the
// conditional registration; the sleepable-RCU chain's read sections, grace
// periods and the chain left unusable without its counters.
#include "../kernel_errno.h"

#include <string>

#include "errno.h"
#include "notifier.h"
#include "setup.h"

using namespace quarn;

// Sleepable RCU as the chain sees it: whether its counters can be had, and
// the grace periods waited for.
namespace {
// Read only in init_srcu_struct, so it must be set before srcu_init_notifier_head runs; changing
// it later does not affect a chain already initialised.
bool srcu_counters_fail;
int srcu_grace_periods;
}  // namespace

namespace quarn {
int init_srcu_struct(srcu_struct *sp)
{
	// The braces zero the counters, so a new chain starts with no readers; on failure per_cpu_ref
	// stays null and the caller gets -ENOMEM.
	sp->per_cpu_ref = srcu_counters_fail ? nullptr : new srcu_counters{};
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}
void synchronize_srcu(srcu_struct *sp)
{
	// A walk in progress keeps c[0] above zero. Waiting from inside a callback would mean waiting
	// for itself, which shows up here as a failed check and not as a hang.
	EXPECT_EQ(0u, sp->per_cpu_ref->c[0]) << "no grace period from inside a walk";
	srcu_grace_periods++;
}
}  // namespace quarn

namespace {

std::string calls;

struct named_entry {
	// Must stay the first member: record_call gets a pointer to nb and casts it back to the whole
	// named_entry.
	notifier_entry nb;
	char name;
	int result;
};

// Each run adds one letter, so the final string shows which entries ran and in what order.
int record_call(notifier_entry *nb, unsigned long, void *)
{
	auto *e = reinterpret_cast<named_entry *>(nb);
	calls += e->name;
	return e->result;
}

// The null is the link to the next entry, which registration fills in. The entry must outlive its
// time on the chain, because the chain links the object itself.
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
	// b was registered second but has priority 10, so it leads; a and c share priority 0 and keep
	// their order.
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
	// b has priority 1 and returns NOTIFY_STOP, so c at 0 is not reached and the caller sees b's
	// result unchanged.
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
	// The fourth argument limits how many entries run and the last receives how many did: with a
	// limit of 1, a runs and b does not.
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
	// Returns 0 although the entry is already on the chain. The walk below shows a single 'a', so
	// no second link was made.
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
// At file scope because remove_self receives only the entry and has to name the chain it leaves.
RAW_NOTIFIER_HEAD(self_chain);
int remove_self(notifier_entry *nb, unsigned long, void *)
{
	raw_notifier_chain_unregister(&self_chain, nb);
	calls += 's';
	return NOTIFY_DONE;
}

TEST(NotifierTest, ACallbackMayUnregisterItself)
{
	// Priority 5 puts this entry ahead of z, so it unlinks itself while the walk still has z to
	// reach. The first call adds "sz" and the second only "z", giving "szz".
	self_removing = {remove_self, nullptr, 5};
	named_entry after = make('z', 0);
	raw_notifier_chain_register(&self_chain, &self_removing);
	raw_notifier_chain_register(&self_chain, &after.nb);
	calls.clear();
	raw_notifier_call_chain(&self_chain, 0, nullptr);
	raw_notifier_call_chain(&self_chain, 0, nullptr);
	EXPECT_EQ(calls, "szz");
}

srcu_notifier_chain srcu_chain;
unsigned int readers_seen;
// One callback serves the three entries of the test: it samples the reader count during the walk,
// appends the action as a digit (3 gives '3', so actions must stay within 0 to 9) and stops the
// walk only for the entry with priority 9.
int note_reader(notifier_entry *nb, unsigned long action, void *)
{
	readers_seen = srcu_chain.srcu.per_cpu_ref->c[0];
	calls += static_cast<char>('0' + action);
	return nb->priority == 9 ? NOTIFY_STOP : NOTIFY_OK;
}

TEST(NotifierTest, TheSrcuChainWalksInsideAReadSectionAndWaitsOnRemoval)
{
	srcu_counters_fail = false;
	srcu_init_notifier_head(&srcu_chain);
	notifier_entry low = {note_reader, nullptr, 1}, high = {note_reader, nullptr, 5};
	// system_state is global and decides whether removal waits for a grace period, so the test
	// saves it, sets it for each half and puts it back at the end.
	int saved_state = system_state;
	system_state = SYSTEM_RUNNING;
	EXPECT_EQ(0, srcu_notifier_chain_register(&srcu_chain, &low));
	EXPECT_EQ(0, srcu_notifier_chain_register(&srcu_chain, &high));
	calls.clear();
	EXPECT_EQ(NOTIFY_OK, srcu_notifier_call_chain(&srcu_chain, 3, nullptr));
	EXPECT_EQ(calls, "33");
	EXPECT_EQ(1u, readers_seen) << "callbacks run inside the read section";
	EXPECT_EQ(0u, srcu_chain.srcu.per_cpu_ref->c[0]) << "which the call leaves";

	int count = 0;
	calls.clear();
	// With a limit of 1 only the entry with priority 5 runs, hence a single "4".
	__srcu_notifier_call_chain(&srcu_chain, 4, nullptr, 1, &count);
	EXPECT_EQ(calls, "4");
	EXPECT_EQ(1, count);
	notifier_entry stop = {note_reader, nullptr, 9};
	srcu_notifier_chain_register(&srcu_chain, &stop);
	calls.clear();
	EXPECT_EQ(NOTIFY_STOP, srcu_notifier_call_chain(&srcu_chain, 2, nullptr));
	EXPECT_EQ(calls, "2");

	// Cleared so that the count covers this one removal.
	srcu_grace_periods = 0;
	EXPECT_EQ(0, srcu_notifier_chain_unregister(&srcu_chain, &stop));
	EXPECT_EQ(1, srcu_grace_periods) << "removal waits for the walks that may still see the entry";
	EXPECT_EQ(-ENOENT, srcu_notifier_chain_unregister(&srcu_chain, &stop));
	srcu_notifier_chain_unregister(&srcu_chain, &high);
	srcu_notifier_chain_unregister(&srcu_chain, &low);
	EXPECT_EQ(NOTIFY_DONE, srcu_notifier_call_chain(&srcu_chain, 0, nullptr));

	system_state = SYSTEM_BOOTING;
	srcu_grace_periods = 0;
	EXPECT_EQ(0, srcu_notifier_chain_register(&srcu_chain, &low));
	EXPECT_EQ(0, srcu_notifier_chain_unregister(&srcu_chain, &low));
	EXPECT_EQ(0, srcu_grace_periods) << "while booting nobody walks the chain meanwhile";
	system_state = saved_state;
}

TEST(NotifierTest, AnSrcuChainWithoutCountersIsUnusable)
{
	srcu_counters_fail = true;
	srcu_notifier_chain chain;
	srcu_init_notifier_head(&chain);
	// Cleared at once, since only the initialisation above had to fail; the chain keeps its null
	// counters, and the calls below must cope with them.
	srcu_counters_fail = false;
	named_entry a = make('a', 0);
	EXPECT_EQ(-ENOMEM, srcu_notifier_chain_register(&chain, &a.nb));
	calls.clear();
	EXPECT_EQ(NOTIFY_DONE, srcu_notifier_call_chain(&chain, 0, nullptr));
	EXPECT_EQ(calls, "");
	EXPECT_EQ(-ENOENT, srcu_notifier_chain_unregister(&chain, &a.nb));
}

die_event_record seen_die;
int watch_die(notifier_entry *, unsigned long action, void *data)
{
	// Copies the record so that its fields can be checked after the notification has returned.
	seen_die = *static_cast<die_event_record *>(data);
	return action == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
}

TEST(NotifierTest, TheDieChainCarriesTheEvent)
{
	notifier_entry nb = {watch_die, nullptr, 0};
	register_die_notifier(&nb);
	// 5, 7 and 11 differ so that swapped arguments would be noticed.
	EXPECT_EQ(die_chain_notify(DIE_OOPS, "Oops", nullptr, 5, 7, 11), NOTIFY_STOP);
	EXPECT_STREQ(seen_die.str, "Oops");
	EXPECT_EQ(seen_die.err, 5);
	EXPECT_EQ(seen_die.trapnr, 7);
	EXPECT_EQ(seen_die.signr, 11);
	// nb is a local variable, so it has to leave the global die chain before the test returns; the
	// NOTIFY_DONE below confirms that it did.
	unregister_die_notifier(&nb);
	EXPECT_EQ(die_chain_notify(DIE_OOPS, "Oops", nullptr, 0, 0, 0), NOTIFY_DONE);
}

}  // namespace
