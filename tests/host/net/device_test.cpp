// The network device record and its registry: allocation, names and
// indexes, lookups, the event chain with its replay, statistics, device
// messages, the boot-time map, and the RTNL assertion.
#include "net_test.h"

#include "net/etherdevice.h"
#include "net/rtnetlink.h"

using namespace quarn;
using namespace net_test;

namespace {

class Device : public Fixture {};

TEST_F(Device, AllocationLaysOutTheRecordAndItsQueues)
{
	net_device *dev = alloc_netdev_mqs(100, "test%d", 3, ether_setup, 4, 2);
	ASSERT_NE(nullptr, dev);
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(dev) % 32);
	EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(netdev_priv(dev)) % 32) << "the private area on a 32-byte boundary";
	EXPECT_STREQ("test%d", dev->name);
	EXPECT_EQ(3, dev->name_assign_type);
	EXPECT_EQ(0x400400u | priv_flag_tx_skb_sharing, dev->private_flags);
	EXPECT_EQ(65536u, dev->gso_max_size);
	EXPECT_EQ(65535, dev->gso_max_segs);
	EXPECT_EQ(4u, dev->tx_queue_count);
	EXPECT_EQ(4u, dev->tx_queues_in_use);
	EXPECT_EQ(2u, dev->rx_queue_count);
	for (unsigned int i = 0; i < 4; i++) {
		EXPECT_EQ(dev, dev->tx_queues[i].dev);
		EXPECT_EQ(-1, dev->tx_queues[i].tx_lock_owner);
	}
	EXPECT_EQ(dev, dev->rx_queues[1].dev);
	EXPECT_EQ(&default_ethtool_ops, dev->ethtool_ops);
	EXPECT_NE(nullptr, dev->address);
	EXPECT_EQ(1u, dev->type) << "the set-up function ran";
	free_netdev(dev);

	net_env::clear_log();
	EXPECT_EQ(nullptr, alloc_netdev_mqs(0, "x", 0, ether_setup, 0, 0));
	EXPECT_EQ("\0013alloc_netdev: Unable to allocate device with zero queues\n", net_env::log());
	net_env::clear_log();
	EXPECT_EQ(nullptr, alloc_netdev_mqs(0, "x", 0, ether_setup, 1, 0));
	EXPECT_EQ("\0013alloc_netdev: Unable to allocate device with zero RX queues\n", net_env::log());
	for (long n = 0; n < 4; n++) {
		net_env::fail_allocations_after(n);
		EXPECT_EQ(nullptr, alloc_etherdev(0)) << "failing allocation " << n << " leaves nothing behind";
	}
	net_env::fail_allocations_after(-1);
}

TEST_F(Device, NamesFromAPatternTakeTheLowestFreeNumber)
{
	net_env::fake_device *eth0 = net_env::make_device("eth0");
	net_env::fake_device *eth2 = net_env::make_device("eth2");
	net_device *dev = alloc_etherdev(0);
	EXPECT_EQ(1, dev_alloc_name(dev, "eth%d"));
	EXPECT_STREQ("eth1", dev->name);
	EXPECT_EQ(-EINVAL, dev_alloc_name(dev, "e%d%d"));
	EXPECT_EQ(-EINVAL, dev_alloc_name(dev, "e%s"));
	EXPECT_EQ(-EEXIST, netdev_name_validate(dev, "eth0"));
	EXPECT_EQ(0, netdev_name_validate(dev, "uplink"));
	EXPECT_STREQ("uplink", dev->name);
	// Numbers 0-9 taken, 10 no longer fits and is cut to "...n1".
	std::vector<net_env::fake_device *> taken;
	for (char d = '0'; d <= '9'; d++) {
		char name[16] = "abcdefghijklmnX";
		name[14] = d;
		taken.push_back(net_env::make_device(name));
	}
	EXPECT_EQ(-ENFILE, dev_alloc_name(dev, "abcdefghijklmn%d"));
	free_netdev(dev);
	for (net_env::fake_device *fd : taken)
		net_env::destroy_device(fd);
	net_env::destroy_device(eth0);
	net_env::destroy_device(eth2);

	const struct {
		const char *name;
		bool valid;
	} names[] = {
		{"", false},	  {"0123456789abcdef", false}, {"0123456789abcde", true}, {".", false},
		{"..", false},	  {"...", true},	       {"a/b", false},		  {"a:b", false},
		{"a b", false},	  {"a\tb", false},	       {"eth0", true},
	};
	for (const auto &c : names)
		EXPECT_EQ(c.valid, dev_valid_name(c.name)) << "\"" << c.name << "\"";
}

TEST_F(Device, IndexesWrapToOneAndSkipThoseInUse)
{
	net_env::fake_device *a = net_env::make_device("a");
	net_env::fake_device *b = net_env::make_device("b");
	// Index 1 is lo's.
	EXPECT_EQ(2, a->dev->ifindex);
	EXPECT_EQ(3, b->dev->ifindex);
	init_net.last_ifindex = 0x7fffffff;
	EXPECT_EQ(4, dev_new_index(&init_net)) << "past the largest: 1 to 3 in use";
	EXPECT_EQ(4, init_net.last_ifindex);
	rtnl_lock();
	EXPECT_EQ(b->dev, __dev_get_by_index(&init_net, 3));
	EXPECT_EQ(a->dev, __dev_get_by_name(&init_net, "a"));
	EXPECT_EQ(nullptr, __dev_get_by_name(&init_net, "c"));
	EXPECT_EQ(a->dev, __dev_getfirstbyhwtype(&init_net, 1));
	u8 addr[6] = {2, 0, 0, 0, 0, 1};
	EXPECT_EQ(a->dev, dev_getbyhwaddr_rcu(&init_net, 1, addr));
	b->dev->flags |= IFF_POINTOPOINT;
	EXPECT_EQ(b->dev, __dev_get_by_flags(&init_net, IFF_POINTOPOINT, IFF_POINTOPOINT));
	rtnl_unlock();
	net_device *held = dev_get_by_name(&init_net, "b");
	EXPECT_EQ(1, netdev_refcnt_read(held));
	dev_put(held);
	char name[IFNAMSIZ];
	EXPECT_EQ(0, netdev_copy_name_by_index(&init_net, name, 3));
	EXPECT_STREQ("b", name);
	EXPECT_EQ(-ENODEV, netdev_copy_name_by_index(&init_net, name, 9));
	EXPECT_EQ(3, dev_get_iflink(b->dev));
	net_env::destroy_device(a);
	net_env::destroy_device(b);
}

TEST_F(Device, LookupsThatNeedRtnlSayWhereTheyWereCalled)
{
	net_env::fake_device *a = net_env::make_device("a");
	net_env::clear_log();
	// The mask is 16 bits: IFF_DORMANT's bit above it is not tested.
	EXPECT_EQ(a->dev, __dev_get_by_flags(&init_net, IFF_UP, static_cast<unsigned short>(IFF_UP | IFF_DORMANT)));
	EXPECT_TRUE(net_env::log_has("\0013RTNL: assertion failed at net/core/dev.cpp ("));
	net_env::destroy_device(a);
}

struct event_log {
	notifier_entry nb;
	std::vector<std::pair<unsigned long, std::string>> events;
	int fail_on_register = 0;  // which register event fails (1-based)
};

int record_event(notifier_entry *nb, unsigned long event, void *info)
{
	auto *log = container_of(nb, &event_log::nb);
	log->events.push_back({event, netdev_notifier_info_to_dev(info)->name});
	if (event == netdev_event_register && log->fail_on_register &&
	    --log->fail_on_register == 0)
		return notifier_from_errno(-ENOMEM);
	return NOTIFY_DONE;
}

TEST_F(Device, ALateListenerHearsOfEveryDevice)
{
	net_env::fake_device *a = net_env::make_device("a");
	net_env::fake_device *b = net_env::make_device("b");
	net_env::fake_device *c = net_env::make_device("c");
	b->dev->flags &= ~IFF_UP;
	event_log log = {{record_event, nullptr, 0}, {}, 0};
	EXPECT_EQ(0, register_netdevice_notifier(&log.nb));
	using ev = std::vector<std::pair<unsigned long, std::string>>;
	// lo, registered at the start, is down.
	EXPECT_EQ((ev{{netdev_event_register, "lo"}, {netdev_event_register, "a"}, {netdev_event_up, "a"},
		      {netdev_event_register, "b"}, {netdev_event_register, "c"}, {netdev_event_up, "c"}}),
		  log.events);
	log.events.clear();
	rtnl_lock();
	call_netdevice_notifiers(netdev_event_change_mtu, a->dev);
	rtnl_unlock();
	EXPECT_EQ((ev{{netdev_event_change_mtu, "a"}}), log.events);
	log.events.clear();
	EXPECT_EQ(0, unregister_netdevice_notifier(&log.nb));
	EXPECT_EQ((ev{{netdev_event_unregister, "lo"}, {netdev_event_going_down, "a"}, {netdev_event_down, "a"},
		      {netdev_event_unregister, "a"}, {netdev_event_unregister, "b"}, {netdev_event_going_down, "c"},
		      {netdev_event_down, "c"}, {netdev_event_unregister, "c"}}),
		  log.events);

	// A listener that fails for the fourth device (c) is rolled back.
	event_log failing = {{record_event, nullptr, 0}, {}, 4};
	EXPECT_EQ(-ENOMEM, register_netdevice_notifier(&failing.nb));
	EXPECT_EQ((ev{{netdev_event_register, "lo"}, {netdev_event_register, "a"}, {netdev_event_up, "a"},
		      {netdev_event_register, "b"}, {netdev_event_register, "c"}, {netdev_event_unregister, "lo"},
		      {netdev_event_going_down, "a"}, {netdev_event_down, "a"}, {netdev_event_unregister, "a"},
		      {netdev_event_unregister, "b"}}),
		  failing.events);
	for (notifier_entry *nb = netdev_chain.head; nb; nb = nb->next)
		EXPECT_NE(&failing.nb, nb) << "and not left on the chain";
	net_env::destroy_device(a);
	net_env::destroy_device(b);
	net_env::destroy_device(c);
}

TEST_F(Device, StatisticsAddTheCoreDrops)
{
	net_env::fake_device *a = net_env::make_device("a");
	a->dev->stats.rx_packets = 5;
	a->dev->stats.tx_compressed = 3;
	a->dev->stats.rx_dropped = 2;
	atomic_set(&a->dev->core_rx_dropped, 7);
	atomic_set(&a->dev->core_tx_dropped, 1);
	rtnl_link_stats64 s;
	dev_get_stats(a->dev, &s);
	EXPECT_EQ(5u, s.rx_packets);
	EXPECT_EQ(3u, s.tx_compressed);
	EXPECT_EQ(9u, s.rx_dropped);
	EXPECT_EQ(1u, s.tx_dropped);
	net_env::destroy_device(a);
}

TEST_F(Device, MessagesNameTheDeviceAndItsState)
{
	net_device *dev = alloc_etherdev(0);
	net_env::clear_log();
	netdev_warn(dev, "link %d\n", 3);
	EXPECT_EQ("\0014(unnamed net_device) (uninitialized): link 3\n", net_env::log());
	strlcpy(dev->name, "eth5", IFNAMSIZ);
	dev->reg_state = reg_state_registered;
	net_env::clear_log();
	netdev_info(dev, "up\n");
	EXPECT_EQ("\0016eth5: up\n", net_env::log());
	net_env::clear_log();
	netdev_err(nullptr, "gone\n");
	EXPECT_EQ("\0013(NULL net_device): gone\n", net_env::log());
	dev->reg_state = 9;
	net_env::clear_log();
	netdev_notice(dev, "odd\n");
	EXPECT_EQ("\0015eth5 (unknown): odd\n", net_env::log());
	dev->reg_state = reg_state_uninitialized;
	free_netdev(dev);
}

TEST_F(Device, TheBootMapConfiguresNamedUnits)
{
	char option[] = "5,0x300,0xd0000,0xd4000,eth3";
	EXPECT_EQ(1, netdev_boot_setup(option));
	char noname[] = "5,0x300";
	EXPECT_EQ(0, netdev_boot_setup(noname)) << "without a name the option is not consumed";
	net_device *dev = alloc_etherdev(0);
	strlcpy(dev->name, "eth3", IFNAMSIZ);
	EXPECT_EQ(1, netdev_boot_setup_check(dev));
	EXPECT_EQ(5, dev->irq);
	EXPECT_EQ(0x300u, dev->base_addr);
	EXPECT_EQ(0xd0000u, dev->mem_start);
	EXPECT_EQ(0xd4000u, dev->mem_end);
	EXPECT_EQ(0x300u, netdev_boot_map_base("eth", 3));
	EXPECT_EQ(0u, netdev_boot_map_base("eth", 4));
	strlcpy(dev->name, "eth4", IFNAMSIZ);
	EXPECT_EQ(0, netdev_boot_setup_check(dev));
	free_netdev(dev);
	net_env::fake_device *eth4 = net_env::make_device("eth4");
	EXPECT_EQ(1u, netdev_boot_map_base("eth", 4)) << "a device of that name exists";
	net_env::destroy_device(eth4);
}

TEST_F(Device, DummyRecordsCarryOnlyNapiContexts)
{
	static net_device dummy;
	EXPECT_EQ(0, init_dummy_netdev(&dummy));
	EXPECT_EQ(reg_state_dummy, dummy.reg_state);
	EXPECT_TRUE(netif_running(&dummy));
	EXPECT_TRUE(netif_device_present(&dummy));
	EXPECT_TRUE(list_empty(&dummy.napi_contexts));
	EXPECT_EQ(1, netif_get_num_default_rss_queues());
}

}  // namespace
