// Device state and configuration: flags with open and close, the
// promiscuous count, MTU, renaming, the alias, features, stacked devices
// and their local address masks, and the link watch.
#include "net_packets.h"

#include "jiffies.h"
#include "net/etherdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net/sockaddr.h"

using namespace quarn;
using namespace net_test;

namespace {

class State : public Fixture {};

// The name is copied with each event, because a rename changes the device's own name later. A veto
// of 0 is used for refusing nothing.
struct event_log {
	notifier_entry nb;
	std::vector<std::pair<unsigned long, std::string>> events;
	unsigned long veto = 0;	 // an event this listener refuses
};

// The log is found from the address of its nb member, so the entry has to stay embedded in
// event_log. An event is logged before it is refused, so a vetoed one still counts as heard.
int record(notifier_entry *nb, unsigned long event, void *info)
{
	auto *log = container_of(nb, &event_log::nb);
	log->events.push_back({event, netdev_notifier_info_to_dev(info)->name});
	return event == log->veto ? notifier_from_errno(-EPERM) : NOTIFY_DONE;
}

// Listens for as long as the object lives; a block around it in a test therefore also ends its
// veto.
struct listening {
	event_log log = {{record, nullptr, 0}, {}, 0};
	// Registering replays events for devices that already exist, so the log is emptied to hold
	// only what the test causes.
	listening() { register_netdevice_notifier(&log.nb); log.events.clear(); }
	~listening() { unregister_netdevice_notifier(&log.nb); }
	bool heard(unsigned long event) const
	{
		for (const auto &e : log.events)
			if (e.first == event)
				return true;
		return false;
	}
};

TEST_F(State, UpAndPromiscOnAClosedDevice)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	fd->ops.rx_flags_changed = [](net_device *d, int) { net_env::fake_of(d)->calls++; };
	net_device *dev = fd->dev;
	listening l;
	net_env::link_messages().clear();
	net_env::clear_log();
	rtnl_lock();
	EXPECT_EQ(0, dev_change_flags(dev, dev->flags | IFF_UP | IFF_PROMISC));
	EXPECT_EQ(1u, dev->promiscuity);
	EXPECT_TRUE(dev->flags & IFF_UP);
	EXPECT_TRUE(net_env::log_has("device eth0 entered promiscuous mode"));
	// Both changes go out in one message: 0x101 is IFF_UP (0x1) with IFF_PROMISC (0x100).
	EXPECT_EQ(std::vector<std::string>{"NEWLINK eth0 0x101"}, net_env::link_messages());
	EXPECT_TRUE(l.heard(netdev_event_up));
	EXPECT_EQ(1, fd->calls);
	// Asked again: still one user.
	EXPECT_EQ(0, dev_change_flags(dev, dev->flags | IFF_PROMISC));
	// A request through the flags counts as one user however often it is repeated.
	EXPECT_EQ(1u, dev->promiscuity);
	unsigned int flags = dev_get_flags(dev);
	EXPECT_EQ(IFF_UP | IFF_PROMISC | IFF_RUNNING | IFF_LOWER_UP, flags & (IFF_UP | IFF_PROMISC | IFF_RUNNING | IFF_LOWER_UP));
	// State and link bit are set by hand. A dormant link loses IFF_RUNNING and shows IFF_DORMANT,
	// while IFF_LOWER_UP stays because the carrier is still on.
	dev->operstate = IF_OPER_DORMANT;
	set_bit(dev_state_dormant, &dev->link_state);
	flags = dev_get_flags(dev);
	EXPECT_EQ(IFF_LOWER_UP | IFF_DORMANT, flags & (IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT));
	clear_bit(dev_state_dormant, &dev->link_state);
	// Down with the promiscuous user gone.
	EXPECT_EQ(0, dev_change_flags(dev, dev->flags & ~(IFF_UP | IFF_PROMISC)));
	EXPECT_EQ(0u, dev->promiscuity);
	EXPECT_FALSE(dev->flags & IFF_UP);
	EXPECT_TRUE(net_env::log_has("device eth0 left promiscuous mode"));
	// At the roof the count stays.
	dev->promiscuity = 0xFFFFFFFF;
	// One more than 0xFFFFFFFF would wrap to 0, which would read as no user at all.
	EXPECT_EQ(-EOVERFLOW, dev_set_promiscuity(dev, 1));
	EXPECT_EQ(0xFFFFFFFFu, dev->promiscuity);
	EXPECT_TRUE(net_env::log_has("eth0: promiscuity touches roof, set promiscuity failed."));
	// Count and flag are both put back by hand, so that the device goes away with no promiscuous
	// user.
	dev->promiscuity = 0;
	dev->flags &= ~IFF_PROMISC;
	rtnl_unlock();
	net_env::destroy_device(fd);
}

TEST_F(State, AFailingOpenRollsBack)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	fd->ops.bring_up = [](net_device *) { return -EIO; };
	rtnl_lock();
	// The driver's own error comes back, and the device must not be left marked as running.
	EXPECT_EQ(-EIO, dev_open(fd->dev));
	EXPECT_FALSE(netif_running(fd->dev));
	EXPECT_FALSE(fd->dev->flags & IFF_UP);
	{
		listening l;
		// The driver's failing hook is removed as well, so -EPERM can only come from the listener.
		l.log.veto = netdev_event_pre_up;
		fd->ops.bring_up = nullptr;
		EXPECT_EQ(-EPERM, dev_open(fd->dev)) << "a listener refused";
	}
	clear_bit(dev_state_present, &fd->dev->link_state);
	EXPECT_EQ(-ENODEV, dev_open(fd->dev));
	set_bit(dev_state_present, &fd->dev->link_state);
	rtnl_unlock();
	net_env::destroy_device(fd);
}

TEST_F(State, MtuAndAddressChanges)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	rtnl_lock();
	EXPECT_EQ(0, dev_set_mtu(dev, 1400));
	EXPECT_EQ(1400u, dev->mtu);
	EXPECT_EQ(-EINVAL, dev_set_mtu(dev, -1));
	{
		// The listener refuses when the MTU is already 1000, so 1400 is written back and the
		// listeners are told again, which makes two events.
		listening l;
		l.log.veto = netdev_event_change_mtu;
		EXPECT_EQ(-EPERM, dev_set_mtu(dev, 1000));
		EXPECT_EQ(1400u, dev->mtu) << "the old MTU is back";
		EXPECT_EQ(2, std::count(l.log.events.begin(), l.log.events.end(),
					std::pair<unsigned long, std::string>{netdev_event_change_mtu, "eth0"}))
			<< "and announced again";
	}
	sockaddr sa = {772, {}};
	// Three gates in turn: a driver without the operation gives -EOPNOTSUPP, an address family
	// other than the device's type gives -EINVAL, and only then is the address taken.
	EXPECT_EQ(-EOPNOTSUPP, dev_set_mac_address(dev, &sa));
	fd->ops.set_mac_address = eth_mac_addr;
	EXPECT_EQ(-EINVAL, dev_set_mac_address(dev, &sa)) << "not the device's type";
	sa.sa_family = 1;
	// The first byte, 2, has the multicast bit clear, as a device's own Ethernet address needs.
	const char addr[6] = {2, 0, 0, 0, 0, 0x42};
	std::memcpy(sa.sa_data, addr, 6);
	EXPECT_EQ(0, dev_set_mac_address(dev, &sa));
	EXPECT_EQ(0x42, dev->address[5]);
	EXPECT_EQ(NET_ADDR_SET, dev->addr_assign_type);
	rtnl_unlock();
	net_env::destroy_device(fd);
}

TEST_F(State, RenamesAndAliases)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	rtnl_lock();
	dev_open(dev);
	// A device that is up keeps its name, so it is closed before the renames below.
	EXPECT_EQ(-EBUSY, netdev_rename(dev, "wan"));
	dev_close(dev);
	listening l;
	EXPECT_EQ(0, netdev_rename(dev, "eth0"));
	EXPECT_TRUE(l.log.events.empty()) << "the same name: no events";
	net_env::clear_log();
	EXPECT_EQ(0, netdev_rename(dev, "wan"));
	EXPECT_STREQ("wan", dev->name);
	EXPECT_EQ(dev, __dev_get_by_name(&init_net, "wan")) << "in its new hash bucket";
	EXPECT_EQ(nullptr, __dev_get_by_name(&init_net, "eth0"));
	EXPECT_TRUE(net_env::log_has("wan: renamed from eth0"));
	EXPECT_EQ(NET_NAME_RENAMED, dev->name_assign_type);
	EXPECT_EQ(-EEXIST, netdev_rename(dev, "lo"));
	// A listener's refusal renames back.
	l.log.veto = netdev_event_change_name;
	// The listener refuses the new name and then the way back as well. The second refusal is only
	// logged, with -1 for -EPERM, and the old name stays, so the rollback cannot go round in
	// circles.
	EXPECT_EQ(-EPERM, netdev_rename(dev, "lan"));
	EXPECT_STREQ("wan", dev->name);
	EXPECT_TRUE(net_env::log_has("wan: name change rollback failed: -1")) << "refused both ways";
	EXPECT_EQ(dev, __dev_get_by_name(&init_net, "wan"));
	l.log.veto = 0;
	// One failure is planted in the rename step itself; the old name has to be restored here too.
	net_env::fail_renames(1);
	EXPECT_EQ(-ENOMEM, netdev_rename(dev, "lan"));
	EXPECT_STREQ("wan", dev->name);

	// 255 characters and the closing zero make 256 bytes, the most that fits; one character more
	// is refused.
	std::string alias(255, 'a');
	EXPECT_EQ(255, netdev_set_alias(dev, alias.c_str(), 255));
	EXPECT_EQ(alias, dev->ifalias);
	alias += 'a';
	EXPECT_EQ(-EINVAL, netdev_set_alias(dev, alias.c_str(), 256));
	EXPECT_EQ(0, netdev_set_alias(dev, "", 0));
	EXPECT_EQ(nullptr, dev->ifalias);
	EXPECT_EQ(3, netdev_set_alias(dev, "wan", 3));
	rtnl_unlock();
	net_env::destroy_device(fd);
}

TEST_F(State, FeaturesThatCannotWorkAreDropped)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	rtnl_lock();
	// Scatter-gather may be changed here but is not requested, so the segmentation features that
	// depend on it fall away until it is.
	dev->changeable_features |= NETIF_F_SG | NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_HW_CSUM;
	dev->requested_features = NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_HW_CSUM | NETIF_F_GRO;
	listening l;
	netdev_update_features(dev);
	EXPECT_FALSE(dev->features & NETIF_F_ALL_TSO) << "segmentation without scatter-gather";
	EXPECT_TRUE(dev->features & NETIF_F_HW_CSUM);
	EXPECT_TRUE(l.heard(netdev_event_features_changed));
	dev->requested_features |= NETIF_F_SG;
	netdev_update_features(dev);
	EXPECT_EQ(NETIF_F_TSO | NETIF_F_TSO_ECN, dev->features & NETIF_F_ALL_TSO);
	// A generic checksum with an IP one: only the generic one stays.
	dev->changeable_features |= NETIF_F_IP_CSUM;
	dev->requested_features |= NETIF_F_IP_CSUM;
	net_env::clear_log();
	netdev_update_features(dev);
	EXPECT_FALSE(dev->features & NETIF_F_IP_CSUM);
	EXPECT_TRUE(net_env::log_has("mixed HW and IP checksum settings."));
	// The log is emptied first, so an event found afterwards could only come from this second,
	// unchanged update.
	l.log.events.clear();
	netdev_update_features(dev);
	EXPECT_FALSE(l.heard(netdev_event_features_changed)) << "nothing changed";
	rtnl_unlock();
	EXPECT_EQ(NETIF_F_SG | NETIF_F_HW_CSUM,
		  netdev_increment_features(NETIF_F_SG, NETIF_F_HW_CSUM | NETIF_F_NOCACHE_COPY, ~0ULL))
		<< "one-for-all gained, all-for-all only when all have it";
	net_env::destroy_device(fd);
}

TEST_F(State, StackedDevicesRefuseLoops)
{
	net_env::fake_device *x = net_env::register_device("x", 1, 1);
	net_env::fake_device *y = net_env::register_device("y", 1, 2);
	net_env::fake_device *z = net_env::register_device("z", 1, 3);
	rtnl_lock();
	// The stack is x under y under z, with z as the master of y.
	EXPECT_EQ(0, netdev_upper_dev_link(x->dev, y->dev));
	EXPECT_EQ(0, netdev_master_upper_dev_link(y->dev, z->dev));
	// x was never linked to z directly: the list of all upper devices also holds those reached
	// through others.
	EXPECT_TRUE(netdev_has_upper_dev(x->dev, z->dev));
	EXPECT_EQ(z->dev, netdev_master_upper_dev_get(y->dev));
	EXPECT_EQ(nullptr, netdev_master_upper_dev_get(x->dev));
	list_link *iter = &z->dev->all_lower;
	std::vector<std::string> lower;
	// Nearest first: y is directly under z, and x comes along through y.
	for (list_link *p = iter->next; p != &z->dev->all_lower; p = p->next)
		lower.push_back(container_of(p, &netdev_adjacency::list)->dev->name);
	EXPECT_EQ((std::vector<std::string>{"y", "x"}), lower);
	// z is already above x, so putting x above z would close a ring.
	EXPECT_EQ(-EBUSY, netdev_upper_dev_link(z->dev, x->dev)) << "a loop";
	EXPECT_EQ(-EBUSY, netdev_upper_dev_link(x->dev, x->dev));
	EXPECT_EQ(-EEXIST, netdev_upper_dev_link(x->dev, y->dev));
	net_env::fake_device *w = net_env::register_device("w", 1, 4);
	EXPECT_EQ(-EBUSY, netdev_master_upper_dev_link(y->dev, w->dev)) << "a second master";
	std::vector<std::string> &links = net_env::sysfs_links();
	EXPECT_NE(links.end(), std::find(links.begin(), links.end(), "y/master"));
	EXPECT_NE(links.end(), std::find(links.begin(), links.end(), "x/upper_y"));
	EXPECT_NE(links.end(), std::find(links.begin(), links.end(), "y/lower_x"));
	// x's address differs from those above it in the last byte.
	EXPECT_EQ(0x03, x->dev->local_addr_mask[5]);
	// The last bytes are 1, 2 and 3 for x, y and z: 1^2 is 3 and 1^3 is 2, together 3. The first
	// bytes are the same, so their mask is 0.
	EXPECT_EQ(0, x->dev->local_addr_mask[0]);
	auto nested = [](net_device *) { return true; };
	// The predicate accepts each device, so x is level 0, y level 1 and z level 2.
	EXPECT_EQ(2, dev_get_nest_level(z->dev, nested));
	netdev_upper_dev_unlink(y->dev, z->dev);
	netdev_upper_dev_unlink(x->dev, y->dev);
	EXPECT_TRUE(list_empty(&z->dev->all_lower));
	EXPECT_TRUE(list_empty(&x->dev->all_upper));
	EXPECT_TRUE(links.empty());
	EXPECT_EQ(0, x->dev->local_addr_mask[5]);
	rtnl_unlock();
	// The unlinked entries wait for RCU, so its callbacks run before the devices are destroyed.
	net_env::run_rcu();
	net_env::destroy_device(x);
	net_env::destroy_device(y);
	net_env::destroy_device(z);
	net_env::destroy_device(w);
}

TEST_F(State, CarrierFlapsAreHandledOnceASecond)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	// Settle the link watch: no batch ran in the last second.
	net_env::advance_jiffies(2 * HZ);
	listening l;
	auto changes = [&] {
		// Counts and then empties the log, so each check sees only the changes since the one
		// before.
		int n = static_cast<int>(std::count(l.log.events.begin(), l.log.events.end(),
						    std::pair<unsigned long, std::string>{netdev_event_change, "eth0"}));
		l.log.events.clear();
		return n;
	};
	// Going down swaps the queue's qdisc for noop_qdisc, which is why the carrier's return below
	// cannot wait for the next batch.
	netif_carrier_off(dev);
	net_env::run_timers();
	EXPECT_EQ(1, changes()) << "the first change after a quiet second: at once";
	EXPECT_EQ(IF_OPER_DOWN, dev->operstate);
	EXPECT_EQ(&noop_qdisc, netdev_get_tx_queue(dev, 0)->qdisc);
	netif_carrier_on(dev);
	net_env::run_timers();
	EXPECT_EQ(1, changes()) << "carrier back while the qdiscs are off: urgent";
	EXPECT_EQ(IF_OPER_UP, dev->operstate);
	// Five rounds of 20 jiffies, 100 in all, have to stay within the second since the last batch.
	for (int i = 0; i < 5; i++) {
		netif_carrier_off(dev);
		net_env::advance_jiffies(10);
		netif_carrier_on(dev);
		net_env::advance_jiffies(10);
	}
	EXPECT_EQ(0, changes()) << "within the second: waiting";
	net_env::advance_jiffies(HZ);
	EXPECT_EQ(1, changes()) << "then one batch";
	// One off and one on before the loop and five of each in it make 12: all are counted, though
	// the listeners heard of only three changes.
	EXPECT_EQ(12, atomic_read(&dev->carrier_changes));
	EXPECT_EQ(IF_OPER_UP, dev->operstate);
	EXPECT_EQ(netdev_get_tx_queue(dev, 0)->standby_qdisc, netdev_get_tx_queue(dev, 0)->qdisc);
	net_env::destroy_device(fd);
}

}  // namespace
