// Kernel objects and sets over the fake sysfs: names, paths, adding and its
// failures, set membership, the release order, lookup by name, renaming and
// moving; and uevents: their variables, sequence numbers, filters, limits
// and the helper run.
#include "kernel_errno.h"

#include <algorithm>

#include "fake_objects.h"
#include "fakes.h"
#include "kmod.h"
#include "kobject.h"
#include "ksysfs.h"
#include "slab.h"

using namespace quarn;

namespace {

// Owners embed their kobject; release records the order of events.
struct owner {
	kobject kobj;
	std::vector<std::string> *events;
};

// Shared by the tests and cleared in SetUp; owner_release appends to it.
std::vector<std::string> events;

// Runs on the last kobject_put. The name is still valid here and is copied before the delete;
// afterwards pointers to the owner are dead, so tests look at events instead.
void owner_release(kobject *kobj)
{
	owner *o = container_of(kobj, &owner::kobj);
	events.push_back(std::string("release ") + kobj->name);
	delete o;
}

const kobject_type_ops owner_type = {owner_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr};

// The caller gets the one reference that kobject_init sets. It has to be given back with
// kobject_put, also after a failed kobject_add, because owner_release is what frees the owner.
owner *new_owner()
{
	owner *o = new owner{};
	o->events = &events;
	kobject_init(&o->kobj, &owner_type);
	return o;
}

class Kobject : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_objects::reset();
		fakes::clear_kernel_log();
		events.clear();
		// With a helper path set, a uevent that gets through shows up in helper_runs(). One test
		// blanks this global buffer, so it is written afresh for each test.
		strcpy(uevent_helper, "/sbin/hotplug");
	}
	void TearDown() override { fake_objects::reset(); }
};

// The action is the first variable of the environment; a run without an environment gives an empty
// string instead of reading past the end.
std::string helper_action(const fake_objects::helper_run &run) { return run.envp.empty() ? "" : run.envp[0]; }

}  // namespace

TEST_F(Kobject, NamesReplaceSlashesButRenameKeepsThem)
{
	kobject *top = kobject_create_and_add("net", nullptr);
	ASSERT_NE(nullptr, top);
	owner *o = new_owner();
	// The format gives "eth/0". A slash would read as a path separator in sysfs, so the add stores
	// "eth!0"; the rename below stores its string as it is.
	ASSERT_EQ(0, kobject_add(&o->kobj, top, "eth/%d", 0));
	EXPECT_STREQ("eth!0", o->kobj.name);
	EXPECT_EQ(std::vector<std::string>{"eth!0"}, fake_objects::sysfs_children(top));

	EXPECT_EQ(0, kobject_set_name(&o->kobj, nullptr)) << "no format keeps the name";
	EXPECT_STREQ("eth!0", o->kobj.name);

	EXPECT_EQ(0, kobject_rename(&o->kobj, "a/b"));
	EXPECT_STREQ("a/b", o->kobj.name);
	kobject_put(&o->kobj);
	kobject_put(top);
	EXPECT_EQ(0, fake_objects::sysfs_live_nodes());
}

TEST_F(Kobject, PathRunsFromTheTopAncestor)
{
	kobject *block = kobject_create_and_add("block", nullptr);
	kobject *sda = kobject_create_and_add("sda", block);
	kobject *sda1 = kobject_create_and_add("sda1", sda);
	char *path = kobject_get_path(sda1, GFP_KERNEL);
	ASSERT_NE(nullptr, path);
	EXPECT_STREQ("/block/sda/sda1", path);
	// "/block" is 6 characters, "/sda" 4 and "/sda1" 5: 15 and the NUL make 16.
	EXPECT_EQ(16u, ksize(path)) << "exactly the path and its NUL";
	kfree(path);

	kobject nameless{};
	kobject_init(&nameless, &plain_kobject_type);
	kobject child{};
	kobject_init(&child, &plain_kobject_type);
	kobject_set_name(&child, "child");
	// Linked by hand, so no reference on nameless is taken. Neither object is added or put; both
	// live on the stack, and only the allocated name has to be freed.
	child.parent = &nameless;
	EXPECT_EQ(nullptr, kobject_get_path(&child, GFP_KERNEL)) << "an ancestor without a name";
	kfree(child.name);

	kobject_put(sda1);
	kobject_put(sda);
	kobject_put(block);
}

TEST_F(Kobject, AddRefusesEmptyAndDuplicateNames)
{
	kobject *top = kobject_create_and_add("top", nullptr);
	owner *first = new_owner();
	owner *empty = new_owner();
	// The name is set before it is refused, which is why the release below records an empty name
	// rather than a missing one.
	EXPECT_EQ(-EINVAL, kobject_add(&empty->kobj, top, "%s", ""));
	EXPECT_EQ("", fakes::kernel_log()) << "an empty name is refused silently";
	kobject_put(&empty->kobj);

	ASSERT_EQ(0, kobject_add(&first->kobj, top, "dup"));
	owner *second = new_owner();
	// The add takes a reference on top before sysfs reports the clash, and has to drop it again;
	// otherwise top would outlive its last put.
	EXPECT_EQ(-EEXIST, kobject_add(&second->kobj, top, "dup"));
	EXPECT_EQ(nullptr, second->kobj.parent) << "a failed add keeps no parent";
	EXPECT_FALSE(kobject_in_sysfs(&second->kobj));
	EXPECT_EQ(top, first->kobj.parent) << "the first stays";
	EXPECT_EQ(std::vector<std::string>{"dup"}, fake_objects::sysfs_children(top));
	kobject_put(&second->kobj);
	EXPECT_EQ((std::vector<std::string>{"release ", "release dup"}), events)
		<< "both failed adds are released by their put";

	// The caller gets no pointer to put, so the function has to release its own object on failure.
	// -17 in the log is -EEXIST.
	EXPECT_EQ(nullptr, kobject_create_and_add("dup", top));
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("kobject_create_and_add: kobject_add error: -17\n"));
	kobject_put(&first->kobj);
	kobject_put(top);
}

TEST_F(Kobject, InitReportsItsMisuse)
{
	kobject_init(nullptr, &owner_type);
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("invalid kobject pointer!\n"));

	kobject k{};
	// The missing type is found before the object is touched, so k is still blank and the next
	// call counts as its first initialisation.
	kobject_init(&k, nullptr);
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("must have a ktype to be initialized properly!\n\n"));
	EXPECT_EQ(0, k.state) << "nothing else happens";

	kobject_init(&k, &plain_kobject_type);
	// Raises the count to 2, so that the second kobject_init can be seen to put it back to 1: it
	// complains but carries on.
	kobject_get(&k);
	EXPECT_EQ(2, reference_counter_read(&k.refs));
	fakes::clear_kernel_log();
	kobject_init(&k, &plain_kobject_type);
	EXPECT_NE(std::string::npos,
		  fakes::kernel_log().find("tried to init an initialized object, something is seriously wrong.\n"));
	EXPECT_EQ(1, reference_counter_read(&k.refs)) << "the count is reset";

	kobject fresh{};
	fakes::clear_kernel_log();
	// The state is checked before the name is set, so the message has no name to print and shows
	// (null).
	EXPECT_EQ(-EINVAL, kobject_add(&fresh, nullptr, "x"));
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("kobject '(null)' ("))
		<< fakes::kernel_log();
	EXPECT_NE(std::string::npos, fakes::kernel_log().find("tried to add an uninitialized object"));
}

TEST_F(Kobject, SetMembersHangBelowTheSetAndLeaveOnDelete)
{
	kset *set = kset_create_and_add("devices", nullptr, nullptr);
	ASSERT_NE(nullptr, set);
	owner *o = new_owner();
	// The set must be stored before kobject_add, which reads it to join the member list and to
	// pick a parent when none is given.
	o->kobj.kset = set;
	ASSERT_EQ(0, kobject_add(&o->kobj, nullptr, "dev0"));
	EXPECT_EQ(&set->kobj, o->kobj.parent) << "the set's kobject becomes the parent";
	EXPECT_EQ(&o->kobj.sibling_link, set->members.next);
	EXPECT_EQ(std::vector<std::string>{"dev0"}, fake_objects::sysfs_children(&set->kobj));
	// One reference from creating the set, one held by dev0 for its parent and one for its
	// membership. kobject_del gives back the last two, which leaves 1.
	EXPECT_EQ(3, reference_counter_read(&set->kobj.refs)) << "parent and membership references";

	kobject_del(&o->kobj);
	EXPECT_EQ(nullptr, o->kobj.parent);
	EXPECT_EQ(set, o->kobj.kset) << "the kset pointer stays";
	EXPECT_TRUE(list_empty(&set->members));
	EXPECT_EQ(1, reference_counter_read(&set->kobj.refs));
	// kobject_del only unlinks the object; this put drops the reference from new_owner and frees
	// it.
	kobject_put(&o->kobj);
	kset_unregister(set);
	EXPECT_EQ(0, fake_objects::sysfs_live_nodes());
}

TEST_F(Kobject, LastPutSendsOneRemoveBeforeRelease)
{
	kset *set = kset_create_and_add("bus", nullptr, nullptr);
	owner *o = new_owner();
	o->kobj.kset = set;
	ASSERT_EQ(0, kobject_add(&o->kobj, nullptr, "node"));
	// Sending the add event marks the object in its state. That mark makes the last put send a
	// matching remove event.
	ASSERT_EQ(0, kobject_uevent(&o->kobj, KOBJ_ADD));
	// Drops the run recorded for the add event, so the counts below cover the puts alone.
	fake_objects::helper_runs().clear();

	kobject_get(&o->kobj);
	kobject_put(&o->kobj);
	EXPECT_TRUE(fake_objects::helper_runs().empty()) << "not the last reference";
	kobject_put(&o->kobj);
	ASSERT_EQ(1u, fake_objects::helper_runs().size());
	EXPECT_EQ("ACTION=remove", helper_action(fake_objects::helper_runs()[0]));
	EXPECT_EQ("DEVPATH=/bus/node", fake_objects::helper_runs()[0].envp[1])
		<< "the path is taken before the directory goes";
	EXPECT_EQ(std::vector<std::string>{"release node"}, events);
	kset_unregister(set);
}

TEST_F(Kobject, RemoveAlreadySentIsNotSentAgain)
{
	kset *set = kset_create_and_add("bus", nullptr, nullptr);
	owner *o = new_owner();
	o->kobj.kset = set;
	ASSERT_EQ(0, kobject_add(&o->kobj, nullptr, "node"));
	kobject_uevent(&o->kobj, KOBJ_ADD);
	// Sending the remove by hand marks it as sent, so the cleanup in the last put has nothing left
	// to announce.
	kobject_uevent(&o->kobj, KOBJ_REMOVE);
	kobject_del(&o->kobj);
	// Clears the runs recorded so far; what follows looks at the put alone.
	fake_objects::helper_runs().clear();
	kobject_put(&o->kobj);
	EXPECT_TRUE(fake_objects::helper_runs().empty());
	EXPECT_EQ(std::vector<std::string>{"release node"}, events);
	kset_unregister(set);
}

TEST_F(Kobject, LookupByNameStopsAtTheFirstMatch)
{
	kset *set = kset_create_and_add("class", nullptr, nullptr);
	owner *a = new_owner();
	owner *b = new_owner();
	a->kobj.kset = set;
	b->kobj.kset = set;
	ASSERT_EQ(0, kobject_add(&a->kobj, nullptr, "same"));
	// A second member of the same name, under another parent.
	kobject *other = kobject_create_and_add("other", nullptr);
	// An explicit parent keeps b out of the set's directory, so the two names do not clash in
	// sysfs, yet b still joins the member list behind a.
	ASSERT_EQ(0, kobject_add(&b->kobj, other, "same"));

	kobject *found = kset_lookup_kobject_by_name(set, "same");
	EXPECT_EQ(&a->kobj, found);
	// The lookup returns a counted reference: 1 from new_owner and 1 for found, which the put
	// below gives back.
	EXPECT_EQ(2, reference_counter_read(&a->kobj.refs));
	kobject_put(found);
	EXPECT_EQ(nullptr, kset_lookup_kobject_by_name(set, "none"));

	// a's count is 0 while its release runs; the lookup then finds nothing
	// even though b has the same name.
	a->kobj.refs.refcount = 0;
	EXPECT_EQ(nullptr, kset_lookup_kobject_by_name(set, "same"));
	// Restores the real count, as the put below has to bring it from 1 to 0 to release a.
	a->kobj.refs.refcount = 1;

	kobject_put(&a->kobj);
	kobject_put(&b->kobj);
	kobject_put(other);
	kset_unregister(set);
}

TEST_F(Kobject, DefaultAttributesAndTheirFailure)
{
	static sysfs_attr size_attr = {"size", 0444};
	static sysfs_attr ro_attr = {"ro", 0444};
	// The list ends at the null pointer, and files are created in list order.
	static sysfs_attr *attrs[] = {&size_attr, &ro_attr, nullptr};
	static const kobject_type_ops with_attrs = {owner_release, &kobj_sysfs_ops, attrs, nullptr, nullptr};
	owner *o = new owner{};
	kobject_init(&o->kobj, &with_attrs);
	ASSERT_EQ(0, kobject_add(&o->kobj, nullptr, "disk"));
	EXPECT_EQ((std::vector<std::string>{"size", "ro"}), fake_objects::sysfs_files(&o->kobj));
	kobject_put(&o->kobj);

	// The failure hits the second file, when the directory and "size" already exist, so the add
	// has something to undo. The first disk is gone by now, so its name cannot clash.
	fake_objects::sysfs_fail_file("ro", -ENOMEM);
	o = new owner{};
	kobject_init(&o->kobj, &with_attrs);
	EXPECT_EQ(-ENOMEM, kobject_add(&o->kobj, nullptr, "disk"));
	EXPECT_FALSE(fake_objects::sysfs_has_dir(&o->kobj)) << "the directory goes again";
	auto top = fake_objects::sysfs_children(nullptr);
	EXPECT_EQ(top.end(), std::find(top.begin(), top.end(), "disk"));
	// A failed add still leaves the reference from kobject_init, so the put is needed to free the
	// owner.
	kobject_put(&o->kobj);
	EXPECT_EQ(0, fake_objects::sysfs_live_nodes());
}

TEST_F(Kobject, AttributeBridgeCallsTheEntryOrGivesEio)
{
	static kobject_attr_entry shows = {
		{"value", 0444}, [](kobject *, kobject_attr_entry *, char *buf) -> long {
			return sprintf(buf, "7\n");
		},
		nullptr};
	char buf[16];
	// The ops get only the inner attribute and reach the entry around it, so it must be embedded
	// in a kobject_attr_entry. The null object is fine because this show hook ignores it. 2 is the
	// length of "7\n".
	EXPECT_EQ(2, kobj_sysfs_ops.show(nullptr, &shows.attr, buf));
	EXPECT_STREQ("7\n", buf);
	EXPECT_EQ(-EIO, kobj_sysfs_ops.store(nullptr, &shows.attr, "1", 1));
}

TEST_F(Kobject, RenameAndReparentAnnounceTheOldPath)
{
	kset *set = kset_create_and_add("net", nullptr, nullptr);
	owner *o = new_owner();
	o->kobj.kset = set;
	ASSERT_EQ(0, kobject_add(&o->kobj, nullptr, "eth0"));
	ASSERT_EQ(0, kobject_rename(&o->kobj, "lan0"));
	// Neither creating the set nor kobject_add ran the helper, so the one run belongs to the
	// rename.
	ASSERT_EQ(1u, fake_objects::helper_runs().size());
	// Refers into the recorded runs, so it must not be used after they are cleared below.
	auto &move = fake_objects::helper_runs()[0];
	EXPECT_EQ("ACTION=move", move.envp[0]);
	EXPECT_EQ("DEVPATH=/net/lan0", move.envp[1]);
	// Index 3 follows ACTION, DEVPATH and SUBSYSTEM: the old path is passed as an extra variable
	// and has to be worked out before the name changes.
	EXPECT_EQ("DEVPATH_OLD=/net/eth0", move.envp[3]);

	owner *clash = new_owner();
	clash->kobj.kset = set;
	ASSERT_EQ(0, kobject_add(&clash->kobj, nullptr, "wan0"));
	EXPECT_EQ(-EEXIST, kobject_rename(&clash->kobj, "lan0"));
	EXPECT_STREQ("wan0", clash->kobj.name) << "a failed rename changes nothing";
	EXPECT_EQ(-EINVAL, kobject_rename(&set->kobj, "x")) << "no parent";

	kobject *bridge = kobject_create_and_add("bridge", nullptr);
	fake_objects::helper_runs().clear();
	ASSERT_EQ(0, kobject_reparent(&o->kobj, bridge));
	EXPECT_EQ(bridge, o->kobj.parent);
	EXPECT_EQ(std::vector<std::string>{"lan0"}, fake_objects::sysfs_children(bridge));
	ASSERT_EQ(1u, fake_objects::helper_runs().size());
	EXPECT_EQ("DEVPATH_OLD=/net/lan0", fake_objects::helper_runs()[0].envp[3]);
	// One reference from creation, two from clash (parent and membership) and one from o, which
	// stays a member although its parent is now bridge.
	EXPECT_EQ(4, reference_counter_read(&set->kobj.refs)) << "o's parent reference on the set went";

	ASSERT_EQ(0, kobject_reparent(&o->kobj, nullptr));
	EXPECT_EQ(&set->kobj, o->kobj.parent) << "no new parent: back into the kset's directory";

	kobject_put(&clash->kobj);
	kobject_put(&o->kobj);
	kobject_put(bridge);
	kset_unregister(set);
}

TEST_F(Kobject, NamespaceTypeRegistration)
{
	static const kobject_ns_type_ops bad = {2, nullptr, nullptr, nullptr, nullptr, nullptr};
	static const kobject_ns_type_ops net = {KOBJ_NS_TYPE_NET, [] { return false; }, nullptr, nullptr, nullptr,
						nullptr};
	// Type 2 is outside the range the table accepts.
	EXPECT_EQ(-EINVAL, kobject_ns_ops_register(&bad));
	// The checks for an empty slot have to come before net is registered: the table is global and
	// this test does not take net out again.
	EXPECT_TRUE(kobject_ns_may_mount(KOBJ_NS_TYPE_NET)) << "nothing registered: true";
	EXPECT_FALSE(kobject_ns_type_is_registered(KOBJ_NS_TYPE_NET));
	EXPECT_EQ(0, kobject_ns_ops_register(&net));
	// A slot is filled once; even the same ops are refused a second time.
	EXPECT_EQ(-EBUSY, kobject_ns_ops_register(&net));
	EXPECT_TRUE(kobject_ns_type_is_registered(KOBJ_NS_TYPE_NET));
	EXPECT_FALSE(kobject_ns_may_mount(KOBJ_NS_TYPE_NET));
	// net has no hook for the current namespace, and a null hook gives a null result rather than a
	// call.
	EXPECT_EQ(nullptr, kobject_ns_get_current(KOBJ_NS_TYPE_NET)) << "an empty slot";
	EXPECT_FALSE(kobject_ns_type_is_registered(KOBJ_NS_TYPE_NONE));
}

// ---- Uevents -------------------------------------------------------------------

namespace {

// 0 makes filter_hook drop the event, 1 lets it pass. SetUp puts it back to 1.
int filter_result = 1;
int filter_hook(kset *, kobject *) { return filter_result; }
const char *name_hook(kset *, kobject *) { return "block"; }
// Hands on the result of add_uevent_var, so a full buffer would reach the sender as an error.
int vars_hook(kset *, kobject *, uevent_env_buffer *env) { return add_uevent_var(env, "MAJOR=%d", 8); }
// name_hook's "block" ends up both in SUBSYSTEM and as the helper's argument.
const kset_uevent_hooks hooks = {filter_hook, name_hook, vars_hook};

// n extra variables "Xi=1" as a null-terminated vector.
struct extra_vars {
	explicit extra_vars(int n)
	{
		for (int i = 0; i < n; i++)
			texts.push_back("X" + std::to_string(i) + "=1");
		// A second loop, because the pointers may only be taken once texts has stopped growing: a
		// reallocation would move the strings and leave earlier pointers dangling.
		for (auto &t : texts)
			pointers.push_back(t.data());
		pointers.push_back(nullptr);
	}
	// The vector and its strings belong to this object, which must outlive the call they are
	// passed to.
	char **vector() { return pointers.data(); }
	std::vector<std::string> texts;
	std::vector<char *> pointers;
};

class Uevent : public Kobject {
protected:
	void SetUp() override
	{
		// The base resets the fakes, so it has to run before the set and the device are created in
		// them.
		Kobject::SetUp();
		filter_result = 1;
		set = kset_create_and_add("devs", &hooks, nullptr);
		dev = new_owner();
		dev->kobj.kset = set;
		ASSERT_EQ(0, kobject_add(&dev->kobj, nullptr, "sda"));
		fake_objects::helper_runs().clear();
	}
	void TearDown() override
	{
		// Pretends that the remove event was sent, so the last put stays quiet whether or not the
		// test sent an add event.
		dev->kobj.state |= KOBJ_REMOVE_EVENT_SENT;
		kobject_put(&dev->kobj);
		kset_unregister(set);
		// Comes last, since the puts above still work on the fake sysfs that this resets.
		Kobject::TearDown();
	}
	kset *set;
	owner *dev;
};

}  // namespace

TEST_F(Uevent, VariablesInTheirOrderAndTheHelperRun)
{
	// The counter is global and keeps running from test to test, so only differences from this
	// value are compared.
	u64 seq = uevent_seqnum;
	char extra[] = "DEVNAME=sda";
	char *extras[] = {extra, nullptr};
	ASSERT_EQ(0, kobject_uevent_env(&dev->kobj, KOBJ_ADD, extras));
	EXPECT_EQ(seq + 1, uevent_seqnum);
	ASSERT_EQ(1u, fake_objects::helper_runs().size());
	auto &run = fake_objects::helper_runs()[0];
	EXPECT_EQ("/sbin/hotplug", run.path);
	EXPECT_EQ((std::vector<std::string>{"/sbin/hotplug", "block"}), run.argv);
	// The event's own three variables come first, then the caller's extras, the set's hook and the
	// number. HOME and PATH are added at the end for the helper.
	std::vector<std::string> want = {"ACTION=add",
					 "DEVPATH=/devs/sda",
					 "SUBSYSTEM=block",
					 "DEVNAME=sda",
					 "MAJOR=8",
					 "SEQNUM=" + std::to_string(seq + 1),
					 "HOME=/",
					 "PATH=/sbin:/bin:/usr/sbin:/usr/bin"};
	EXPECT_EQ(want, run.envp);
	EXPECT_EQ(UMH_NO_WAIT, run.wait);
	EXPECT_TRUE(dev->kobj.state & KOBJ_ADD_EVENT_SENT);
}

TEST_F(Uevent, RefusalsThatUseNoSequenceNumber)
{
	u64 seq = uevent_seqnum;
	kobject *loose = kobject_create_and_add("loose", nullptr);
	// The sender walks up the parents to find a set; loose has neither a parent nor a set.
	EXPECT_EQ(-EINVAL, kobject_uevent(loose, KOBJ_ADD)) << "no kset up the chain";
	kobject_put(loose);

	filter_result = 0;
	EXPECT_EQ(0, kobject_uevent(&dev->kobj, KOBJ_ADD)) << "filtered";
	// The flag must stay clear: set, it would make the last put announce the removal of something
	// that was never announced.
	EXPECT_FALSE(dev->kobj.state & KOBJ_ADD_EVENT_SENT) << "flags unchanged";
	filter_result = 1;

	kobject_suppress_events(&dev->kobj, true);
	EXPECT_EQ(0, kobject_uevent(&dev->kobj, KOBJ_ADD)) << "suppressed";
	kobject_suppress_events(&dev->kobj, false);
	// The number is taken after these refusals, so dropped events leave no gaps in the sequence.
	EXPECT_EQ(seq, uevent_seqnum);
	EXPECT_TRUE(fake_objects::helper_runs().empty());
}

TEST_F(Uevent, TwentyNineExtrasLeaveNoSlotForTheSequenceNumber)
{
	extra_vars extras(29);
	// Without the hook's variable: ACTION, DEVPATH, SUBSYSTEM and 29 extras
	// fill all 32 slots.
	static const kset_uevent_hooks no_vars = {nullptr, name_hook, nullptr};
	// Drops MAJOR, so the count is exactly 3 + 29 = 32 and SEQNUM would be the 33rd.
	set->uevent_hooks = &no_vars;
	u64 seq = uevent_seqnum;
	EXPECT_EQ(-ENOMEM, kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, extras.vector()));
	// The counter goes up before SEQNUM is written, so this failure does leave a gap.
	EXPECT_EQ(seq + 1, uevent_seqnum) << "the number is used all the same";
	EXPECT_TRUE(fake_objects::helper_runs().empty());
	set->uevent_hooks = &hooks;
}

// The helper's environment is read up to a null entry. With 25 extras and
// the set's own variable, the event, SEQNUM, HOME and PATH use all 32 slots: the reserved slot behind
// them still ends the vector.
TEST_F(Uevent, AFullEnvironmentStillEndsInANullEntry)
{
	extra_vars extras(25);
	ASSERT_EQ(0, kobject_uevent_env(&dev->kobj, KOBJ_CHANGE, extras.vector()));
	ASSERT_EQ(1u, fake_objects::helper_runs().size());
	auto &envp = fake_objects::helper_runs()[0].envp;
	ASSERT_EQ(static_cast<size_t>(UEVENT_NUM_ENVP), envp.size());
	// Slots 0 to 2 hold the event, 3 to 27 the 25 extras, 28 MAJOR, 29 SEQNUM, 30 HOME and 31
	// PATH.
	EXPECT_EQ("MAJOR=8", envp[28]);
	EXPECT_EQ("PATH=/sbin:/bin:/usr/sbin:/usr/bin", envp[31]);
}

TEST_F(Uevent, TextAreaLimit)
{
	// add_uevent_var appends at text_len and var_count, so a new buffer must be zeroed; the memset
	// below starts it over in the same way.
	uevent_env_buffer *env = static_cast<uevent_env_buffer *>(kzalloc(sizeof(*env), GFP_KERNEL));
	// Two variables whose texts with their NULs fill 2048 bytes exactly.
	std::string a(1023, 'a'), b(1023, 'b');
	EXPECT_EQ(0, add_uevent_var(env, "%s", a.c_str()));
	EXPECT_EQ(0, add_uevent_var(env, "%s", b.c_str()));
	EXPECT_EQ(2048, env->text_len);
	// Even an empty text needs one byte for its NUL, and none is left.
	EXPECT_EQ(-ENOMEM, add_uevent_var(env, "%s", ""));

	memset(env, 0, sizeof(*env));
	EXPECT_EQ(0, add_uevent_var(env, "%s", a.c_str()));
	std::string longer(1024, 'c');
	// 1024 bytes are used and the text needs 1024 + 1, which makes 2049 of 2048.
	EXPECT_EQ(-ENOMEM, add_uevent_var(env, "%s", longer.c_str())) << "one byte too long";
	EXPECT_EQ(1, env->var_count);
	EXPECT_EQ(1024, env->text_len) << "counts unchanged";
	kfree(env);
}

TEST_F(Uevent, HookFailureAndEmptyHelper)
{
	static const kset_uevent_hooks failing = {nullptr, nullptr,
						  [](kset *, kobject *, uevent_env_buffer *) { return -EIO; }};
	set->uevent_hooks = &failing;
	u64 seq = uevent_seqnum;
	// The hook runs before the number is taken, so its error leaves the counter alone.
	EXPECT_EQ(-EIO, kobject_uevent(&dev->kobj, KOBJ_CHANGE));
	EXPECT_EQ(seq, uevent_seqnum);
	// A set without hooks is valid: the event is neither filtered nor extended.
	set->uevent_hooks = nullptr;

	uevent_helper[0] = '\0';
	EXPECT_EQ(0, kobject_uevent(&dev->kobj, KOBJ_ONLINE));
	EXPECT_EQ(seq + 1, uevent_seqnum) << "still numbered";
	EXPECT_TRUE(fake_objects::helper_runs().empty()) << "no helper runs";
	set->uevent_hooks = &hooks;
}

TEST_F(Uevent, HelperErrorIsTheResult)
{
	fake_objects::set_helper_result(-EBUSY);
	// The event is complete by this point, so the run is recorded even though the caller sees the
	// helper's error.
	EXPECT_EQ(-EBUSY, kobject_uevent(&dev->kobj, KOBJ_OFFLINE));
	EXPECT_EQ("ACTION=offline", helper_action(fake_objects::helper_runs()[0]));
}

TEST(UeventAction, FromString)
{
	struct {
		const char *text;
		// The length counts, not a terminator: "change\0" is passed with 7 so that the NUL belongs
		// to the input.
		size_t count;
		int result;
		uevent_action action;
	} cases[] = {
		{"add\n", 4, 0, KOBJ_ADD},	    // one trailing newline dropped
		{"remove", 6, 0, KOBJ_REMOVE},
		{"change\0", 7, 0, KOBJ_CHANGE},    // a trailing NUL dropped
		{"offline", 7, 0, KOBJ_OFFLINE},
		{"ad", 2, -EINVAL, KOBJ_MAX},	    // a prefix is not a name
		{"\n", 1, -EINVAL, KOBJ_MAX},	    // nothing left
		{"", 0, -EINVAL, KOBJ_MAX},
		{"adds", 4, -EINVAL, KOBJ_MAX},	    // the whole name must match
		{"add\n\n", 5, -EINVAL, KOBJ_MAX},  // only one newline goes
	};
	for (auto &c : cases) {
		// KOBJ_MAX stands for "not written": the failing cases expect to find it unchanged.
		uevent_action action = KOBJ_MAX;
		EXPECT_EQ(c.result, uevent_action_from_string(c.text, c.count, &action)) << c.text;
		EXPECT_EQ(c.action, action) << c.text;
	}
}
