// Registration and unregistration: names, indexes and their errors, the
// driver's hooks, vetoed registrations, batches, the link messages around
// the teardown, and the todo run's wait for the last reference.
#include "net_packets.h"

#include "jiffies.h"
#include "interrupt.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"

using namespace quarn;
using namespace net_test;

namespace {

class Register : public Fixture {};

void count_teardown(net_device *dev)
{
	net_env::fake_of(dev)->calls++;
	// Logged among the link messages so that a test can check where the teardown falls between
	// them.
	net_env::link_messages().push_back("teardown");
}

TEST_F(Register, NamesIndexesAndTheDriversHooks)
{
	// Taking 0 and 2 leaves a gap, so the "%d" pattern below has to find 1 rather than go on after
	// the highest number.
	net_env::fake_device *eth0 = net_env::make_device("eth0");
	net_env::fake_device *eth2 = net_env::make_device("eth2");
	net_env::fake_device *fd = net_env::alloc_device("eth%d");
	EXPECT_EQ(0, register_netdev(fd->dev));
	// The test called register_netdev itself, so it keeps the fake's own flag in step with the
	// device.
	fd->registered = true;
	EXPECT_STREQ("eth1", fd->dev->name) << "the lowest free number";
	EXPECT_EQ(reg_state_registered, fd->dev->reg_state);
	EXPECT_TRUE(netif_device_present(fd->dev));
	EXPECT_EQ(0, std::memcmp(fd->dev->permanent_address, fd->dev->address, 6));
	EXPECT_TRUE(fd->dev->features & NETIF_F_SOFT_FEATURES);
	EXPECT_TRUE(fd->dev->changeable_features & NETIF_F_NOCACHE_COPY);

	// An index in use: -EBUSY after the driver's teardown.
	net_env::fake_device *dup = net_env::alloc_device("dup");
	dup->ops.teardown_on_unregister = count_teardown;
	// Only the index clashes, as the name is free. The device ends as uninitialized, not
	// unregistered, because it never got into the registry.
	dup->dev->ifindex = fd->dev->ifindex;
	EXPECT_EQ(-EBUSY, register_netdev(dup->dev));
	EXPECT_EQ(1, dup->calls);
	EXPECT_EQ(reg_state_uninitialized, dup->dev->reg_state);

	net_env::fake_device *bad = net_env::alloc_device("bad");
	bad->dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
	EXPECT_EQ(-EINVAL, register_netdev(bad->dev)) << "VLAN filtering without its operations";
	// Cleared so that the next attempt gets past the feature check and reaches the set-up hook.
	// The same device serves all the failures here, since a refused registration leaves it fit for
	// another try.
	bad->dev->features = 0;
	bad->ops.setup_on_register = [](net_device *) { return 3; };
	EXPECT_EQ(-EIO, register_netdev(bad->dev)) << "a positive set-up result";
	bad->ops.setup_on_register = nullptr;
	std::strcpy(bad->dev->name, "eth0");
	EXPECT_EQ(-EEXIST, register_netdev(bad->dev));
	std::strcpy(bad->dev->name, "a/b");
	EXPECT_EQ(-EINVAL, register_netdev(bad->dev));
	net_env::destroy_device(eth0);
	net_env::destroy_device(eth2);
	net_env::destroy_device(dup);
	net_env::destroy_device(bad);
	net_env::destroy_device(fd);
}

// Objects to one event of one device. Other devices have to pass, including those already present
// when the notifier is added.
int veto_register(notifier_entry *, unsigned long event, void *info)
{
	bool eth0 = !std::strcmp(netdev_notifier_info_to_dev(info)->name, "eth0");
	return event == netdev_event_register && eth0 ? notifier_from_errno(-ENOBUFS) : NOTIFY_DONE;
}

TEST_F(Register, AVetoedRegistrationLeavesTheDeviceUnregistered)
{
	notifier_entry nb = {veto_register, nullptr, 0};
	register_netdevice_notifier(&nb);
	net_env::fake_device *fd = net_env::alloc_device("eth0");
	net_env::link_messages().clear();
	EXPECT_EQ(-ENOBUFS, register_netdev(fd->dev));
	// The entry lives on this stack frame, so it has to leave the chain before the test ends.
	unregister_netdevice_notifier(&nb);
	EXPECT_EQ(reg_state_unregistered, fd->dev->reg_state);
	EXPECT_EQ(nullptr, __dev_get_by_name(&init_net, "eth0"));
	EXPECT_EQ((std::vector<std::string>{"DELLINK built eth0", "DELLINK sent eth0", "NEWLINK eth0 0xffffffff"}),
		  net_env::link_messages())
		<< "the new-link message still goes";
	EXPECT_EQ(0, netdev_refcnt_read(fd->dev)) << "the registry keeps no reference";
	// free_netdev takes it back; the fixture counts that nothing leaked.
	net_env::destroy_device(fd);
}

// Three devices in different states share the batch: one up, one registered but down, one never
// registered. Only the first gives the two closing events.
TEST_F(Register, UnregistrationInOneBatch)
{
	net_env::fake_device *a = net_env::register_device("a");
	net_env::fake_device *b = net_env::register_device("b");
	net_env::fake_device *never = net_env::alloc_device("never");
	a->ops.teardown_on_unregister = count_teardown;
	rtnl_lock();
	dev_open(a->dev);
	rtnl_unlock();
	// The callback gets just the notifier entry and finds its log through container_of, so `nb`
	// has to be embedded here, not pointed to.
	struct event_log {
		notifier_entry nb;
		std::vector<std::pair<unsigned long, std::string>> events;
	} log = {{[](notifier_entry *nb, unsigned long event, void *info) {
			  auto *l = container_of(nb, &event_log::nb);
			  l->events.push_back({event, netdev_notifier_info_to_dev(info)->name});
			  return static_cast<int>(NOTIFY_DONE);
		  },
		  nullptr, 0},
		 {}};
	register_netdevice_notifier(&log.nb);
	// Adding a notifier replays events for devices that already exist; these are dropped so that
	// the log starts with the batch.
	log.events.clear();
	net_env::link_messages().clear();
	LIST_HEAD(batch);
	rtnl_lock();
	// With a list given, this only collects the device; the work is done by
	// unregister_netdevice_many.
	unregister_netdevice_queue(a->dev, &batch);
	unregister_netdevice_queue(b->dev, &batch);
	unregister_netdevice_queue(never->dev, &batch);
	unregister_netdevice_many(&batch);
	EXPECT_EQ(2, init_net.devices_unregistering);
	rtnl_unlock();
	EXPECT_EQ(0, init_net.devices_unregistering) << "the todo run at the release";
	using ev = std::vector<std::pair<unsigned long, std::string>>;
	EXPECT_EQ((ev{{netdev_event_going_down, "a"},
		       {netdev_event_down, "a"},
		       {netdev_event_unregister, "a"},
		       {netdev_event_unregister, "b"},
		       {netdev_event_unregister_final, "a"},
		       {netdev_event_unregister_final, "b"}}),
		  log.events)
		<< "nothing for the device that never registered";
	EXPECT_EQ((std::vector<std::string>{"NEWLINK a 0x41", "DELLINK built a", "teardown", "DELLINK sent a",
					    "DELLINK built b", "DELLINK sent b"}),
		  net_env::link_messages())
		<< "the deletion message is built before the teardown and sent after it";
	EXPECT_EQ(reg_state_unregistered, a->dev->reg_state);
	EXPECT_EQ(reg_state_uninitialized, never->dev->reg_state);
	EXPECT_EQ(nullptr, __dev_get_by_name(&init_net, "a"));
	unregister_netdevice_notifier(&log.nb);
	// Tells the fakes that their devices are already unregistered before they are destroyed.
	a->registered = b->registered = false;
	net_env::destroy_device(a);
	net_env::destroy_device(b);
	net_env::destroy_device(never);
}

struct held_reference {
	net_device *dev;
	unsigned long until;
	int unregister_events = 0, final_events = 0;
	notifier_entry nb;
};
// The way for the two callbacks below to reach the current case, as neither is handed it. It
// points at a local of unregister_held and is valid only while that runs.
held_reference *holding;

int count_repeats(notifier_entry *, unsigned long event, void *)
{
	if (event == netdev_event_unregister)
		holding->unregister_events++;
	if (event == netdev_event_unregister_final)
		holding->final_events++;
	return NOTIFY_DONE;
}

void drop_when_due()
{
	// time_before keeps the comparison right when jiffies wraps. Clearing `dev` makes later sleeps
	// do nothing, so the reference is put exactly once.
	if (holding->dev && !time_before(jiffies, holding->until)) {
		dev_put(holding->dev);
		holding->dev = nullptr;
	}
}

// Unregisters a device whose one extra reference goes after `seconds`.
held_reference unregister_held(unsigned int seconds)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	held_reference h = {fd->dev, jiffies + seconds * HZ, 0, 0, {count_repeats, nullptr, 0}};
	holding = &h;
	register_netdevice_notifier(&h.nb);
	dev_hold(fd->dev);
	// The unregistration below doesn't return while the reference is held, so the hook has to be
	// set first: the sleeps of that wait are where the reference gets dropped.
	net_env::on_sleep(drop_when_due);
	net_env::clear_log();
	h.unregister_events = h.final_events = 0;
	unregister_netdev(fd->dev);
	net_env::on_sleep(nullptr);
	// Copied before the notifier is removed, so that events delivered during the removal or the
	// clean-up don't enter the result.
	held_reference counted = h;
	unregister_netdevice_notifier(&h.nb);
	fd->registered = false;
	net_env::destroy_device(fd);
	holding = nullptr;
	return counted;
}

int warnings()
{
	const std::string text = "unregister_netdevice: waiting for eth0 to become free. Usage count = 1";
	int n = 0;
	// Each search starts one character behind the last match, so every occurrence in the log is
	// counted.
	for (size_t at = net_env::log().find(text); at != std::string::npos; at = net_env::log().find(text, at + 1))
		n++;
	return n;
}

TEST_F(Register, AHeldReferenceRepeatsTheEventsEverySecond)
{
	// The reference goes at 3 seconds, so the events are repeated for the first and the second
	// second but not a third time.
	held_reference h = unregister_held(3);
	EXPECT_EQ(1 + 2, h.unregister_events) << "the first, then one per second passed";
	EXPECT_EQ(1 + 2, h.final_events);
	EXPECT_EQ(0, warnings());
}

TEST_F(Register, TwentyFiveSecondsGiveTwoWarnings)
{
	// A warning comes for every ten seconds of waiting: at about 10 and 20 seconds, while the one
	// for 30 is never reached.
	unregister_held(25);
	EXPECT_EQ(2, warnings());
	// The octal escape ends after three digits, so this is the byte 1 followed by the character 0,
	// the prefix of the emergency log level.
	EXPECT_TRUE(net_env::log_has("\0010unregister_netdevice: waiting for eth0"));
}

TEST_F(Register, TheBacklogLosesTheDevicesFrames)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_env::fake_device *other = net_env::make_device("eth1");
	rtnl_lock();
	dev_open(fd->dev);
	rtnl_unlock();
	// Keeps the receive softirq from emptying the backlog before the test has looked at it.
	local_bh_disable();
	for (net_device *dev : {fd->dev, other->dev, fd->dev}) {
		skbuff *skb = ipv4_frame({});
		skb->dev = dev;
		netif_rx(skb);
	}
	EXPECT_EQ(3u, softnet.backlog_queue.qlen);
	// Removes the device's frames from both ends of the queue and has to leave the other device's
	// frame between them in place.
	netdev_flush_backlog(fd->dev);
	EXPECT_EQ(1u, softnet.backlog_queue.qlen);
	EXPECT_EQ(other->dev, softnet.backlog_queue.next->dev);
	// Taken out by hand so that nothing is left to deliver once bottom halves run again.
	skbuff *rest = __skb_dequeue(&softnet.backlog_queue);
	kfree_skb(rest);
	local_bh_enable();
	net_env::destroy_device(fd);
	net_env::destroy_device(other);
}

}  // namespace
