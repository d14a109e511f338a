// Device address lists: reference counts, the global holder, exclusive
// adds, the device's own address, mirroring between devices and into a
// driver's filter, and the receive filter they program.
#include "net_packets.h"

#include "net/rtnetlink.h"

using namespace quarn;
using namespace net_test;

namespace {

class Addr : public Fixture {};

// The lowest bit of the first byte marks a group address: set in 0x01 here, clear in the 0x02 of
// UC.
const u8 MC[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const u8 UC[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

TEST_F(Addr, ReferenceCountsAndTheGlobalHolder)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	fd->ops.apply_rx_mode = [](net_device *d) { net_env::fake_of(d)->calls++; };
	net_device *dev = fd->dev;
	rtnl_lock();
	dev_open(dev);
	rtnl_unlock();
	// Opening the device may program the filter itself, so the calls are counted from here.
	int programmed = fd->calls;
	EXPECT_EQ(0, dev_mc_add(dev, MC));
	EXPECT_EQ(0, dev_mc_add(dev, MC));
	EXPECT_EQ(1, dev->multicast_addrs.count);
	EXPECT_EQ(0, dev_mc_del(dev, MC));
	EXPECT_EQ(1, dev->multicast_addrs.count) << "added twice, deleted once: it stays";
	EXPECT_EQ(0, dev_mc_del(dev, MC));
	EXPECT_EQ(0, dev->multicast_addrs.count);
	EXPECT_EQ(-ENOENT, dev_mc_del(dev, MC));
	// Two adds and two successful deletes make four, even where only the reference count moved.
	// The delete that failed with -ENOENT adds none.
	EXPECT_EQ(programmed + 4, fd->calls) << "each change reprograms the filter";

	EXPECT_EQ(0, dev_mc_add_global(dev, MC));
	// The global holder takes one reference however often it adds, so the single delete below
	// empties the list.
	EXPECT_EQ(0, dev_mc_add_global(dev, MC));
	EXPECT_EQ(0, dev_mc_del_global(dev, MC)) << "the holder's only reference";
	EXPECT_EQ(0, dev->multicast_addrs.count);
	EXPECT_EQ(-ENOENT, dev_mc_del_global(dev, MC));

	EXPECT_EQ(0, dev_mc_add_excl(dev, MC));
	EXPECT_EQ(-EEXIST, dev_mc_add_excl(dev, MC));
	rtnl_lock();
	EXPECT_EQ(0, dev_uc_add(dev, UC));
	EXPECT_EQ(-EEXIST, dev_uc_add_excl(dev, UC)) << "even though added without exclusion";
	// A driver that cannot filter unicast listens to everything while it has any.
	EXPECT_TRUE(dev->unicast_promisc);
	// promiscuity is a counter. unicast_promisc remembers that the unicast list raised it, so that
	// deleting the last address lowers it exactly once.
	EXPECT_EQ(1u, dev->promiscuity);
	EXPECT_EQ(0, dev_uc_del(dev, UC));
	EXPECT_FALSE(dev->unicast_promisc);
	EXPECT_EQ(0u, dev->promiscuity);
	rtnl_unlock();
	dev_mc_flush(dev);
	EXPECT_EQ(0, dev->multicast_addrs.count);
	// Deleted entries are freed through RCU, so the callbacks run before the device goes.
	net_env::run_rcu();
	net_env::destroy_device(fd);
}

TEST_F(Addr, TheDevicesOwnAddressStays)
{
	net_env::fake_device *fd = net_env::register_device("eth0");
	net_device *dev = fd->dev;
	u8 own[6];
	std::memcpy(own, dev->address, 6);
	rtnl_lock();
	// The device holds one reference to its own address, and a delete that would take that last
	// one is refused. The add below raises the count to two, so one delete then succeeds.
	EXPECT_EQ(-ENOENT, dev_addr_del(dev, own, NETDEV_HW_ADDR_T_LAN));
	EXPECT_EQ(0, dev_addr_add(dev, own, NETDEV_HW_ADDR_T_LAN));
	EXPECT_EQ(1, dev->device_addrs.count);
	EXPECT_EQ(0, dev_addr_del(dev, own, NETDEV_HW_ADDR_T_LAN)) << "a second holder may go";
	EXPECT_EQ(-ENOENT, dev_addr_del(dev, own, NETDEV_HW_ADDR_T_LAN));
	EXPECT_EQ(0, dev_addr_add(dev, UC, NETDEV_HW_ADDR_T_SAN));
	EXPECT_EQ(2, dev->device_addrs.count);
	EXPECT_EQ(0, dev_addr_del(dev, UC, NETDEV_HW_ADDR_T_SAN));
	rtnl_unlock();
	net_env::clear_log();
	// Called without the lock on purpose: the assertion is logged, yet the add still succeeds.
	EXPECT_EQ(0, dev_addr_add(dev, UC, NETDEV_HW_ADDR_T_SAN));
	// The match stops at the bracket, which keeps the line number out of the test.
	EXPECT_TRUE(net_env::log_has("RTNL: assertion failed at net/core/dev_addr_lists.cpp ("));
	net_env::run_rcu();
	net_env::destroy_device(fd);
}

int hw_added, hw_removed;
int hw_add(net_device *, const u8 *)
{
	hw_added++;
	return 0;
}
int hw_remove(net_device *, const u8 *)
{
	hw_removed++;
	return 0;
}

TEST_F(Addr, MirroredListsFollowTheirSource)
{
	net_env::fake_device *a = net_env::register_device("a", 1, 1);
	net_env::fake_device *b = net_env::register_device("b", 1, 2);
	EXPECT_EQ(0, dev_mc_add(a->dev, MC));
	// The target comes first. Syncing puts the address in b's list and takes a further reference
	// on a's entry, so the delete below drops a's own reference and leaves the mirror's. The next
	// sync finds only that one and removes the entry from both lists.
	EXPECT_EQ(0, dev_mc_sync(b->dev, a->dev));
	EXPECT_EQ(1, b->dev->multicast_addrs.count);
	EXPECT_EQ(0, dev_mc_sync(b->dev, a->dev)) << "again: nothing new";
	EXPECT_EQ(1, b->dev->multicast_addrs.count);
	EXPECT_EQ(0, dev_mc_del(a->dev, MC));
	EXPECT_EQ(1, a->dev->multicast_addrs.count) << "the mirror still holds it";
	EXPECT_EQ(0, dev_mc_sync(b->dev, a->dev));
	EXPECT_EQ(0, b->dev->multicast_addrs.count) << "gone from the mirror";
	EXPECT_EQ(0, a->dev->multicast_addrs.count);

	EXPECT_EQ(0, dev_uc_add(a->dev, UC));
	EXPECT_EQ(0, dev_uc_sync(b->dev, a->dev));
	// Drops what the mirror held and nothing more; a's own reference keeps its entry.
	dev_uc_unsync(b->dev, a->dev);
	EXPECT_EQ(0, b->dev->unicast_addrs.count);
	EXPECT_EQ(1, a->dev->unicast_addrs.count);
	b->dev->addr_len = 4;
	// The lengths are compared before anything is copied, so b's list stays empty.
	EXPECT_EQ(-EINVAL, dev_uc_sync(b->dev, a->dev)) << "different address lengths";
	EXPECT_EQ(0, b->dev->unicast_addrs.count);
	b->dev->addr_len = 6;

	// Into a driver's filter, and out again once only the filter holds it.
	hw_added = hw_removed = 0;
	EXPECT_EQ(0, __hw_addr_sync_dev(&a->dev->unicast_addrs, a->dev, hw_add, hw_remove));
	// The entry is already marked as synced, so hw_add does not run a second time.
	EXPECT_EQ(0, __hw_addr_sync_dev(&a->dev->unicast_addrs, a->dev, hw_add, hw_remove));
	EXPECT_EQ(1, hw_added);
	EXPECT_EQ(0, dev_uc_del(a->dev, UC));
	// The deleted address stayed listed because the filter still held it. This pass calls
	// hw_remove and then drops the entry.
	EXPECT_EQ(0, __hw_addr_sync_dev(&a->dev->unicast_addrs, a->dev, hw_add, hw_remove));
	EXPECT_EQ(1, hw_removed);
	EXPECT_EQ(0, a->dev->unicast_addrs.count);
	net_env::run_rcu();
	net_env::destroy_device(a);
	net_env::destroy_device(b);
}

}  // namespace
