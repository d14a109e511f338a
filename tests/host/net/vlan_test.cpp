// The VLAN id lists: references per id, the driver's hardware filter,
// a failed filter leaving no state, copies between devices undone.
#include "net_test.h"

#include "errno.h"
#include "net/if_vlan.h"
#include "net/etherdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"

using namespace quarn;
using namespace net_test;
using namespace net_env;

namespace {

class Vlan : public Fixture {};

// The tests compare this vector whole, so the order of driver calls counts as much as their
// number. An add that filter_add refuses is not recorded.
std::vector<int> filter_calls;	// +vid added, -vid deleted
// A u16 id can never equal -1, so with this value no add fails.
int fail_vid = -1;

int filter_add(net_device *, be16, u16 vid)
{
	// The refusal comes before the push, so filter_calls holds only the ids the driver accepted.
	if (vid == fail_vid)
		return -EIO;
	filter_calls.push_back(vid);
	return 0;
}
int filter_del(net_device *, be16, u16 vid)
{
	filter_calls.push_back(-vid);
	return 0;
}

// Makes a device that filters customer tags through the two recorders above. It also resets the
// shared filter_calls and fail_vid, so calling it again in the middle of a test would erase the
// calls recorded so far.
fake_device *filtering_device(const char *name)
{
	fake_device *fd = make_device(name, NETIF_F_HW_VLAN_CTAG_FILTER);
	fd->ops.vlan_filter_add = filter_add;
	fd->ops.vlan_filter_del = filter_del;
	filter_calls.clear();
	fail_vid = -1;
	return fd;
}

TEST_F(Vlan, AnIdAddedTwiceAndDeletedOnceKeepsTheFilter)
{
	fake_device *fd = filtering_device("eth5");
	rtnl_lock();
	EXPECT_EQ(vlan_vid_add(fd->dev, ETH_P_8021Q, 10), 0);
	EXPECT_EQ(vlan_vid_add(fd->dev, ETH_P_8021Q, 10), 0);
	vlan_vid_del(fd->dev, ETH_P_8021Q, 10);
	// Two adds and one delete reached the driver as a single add: the second add only raised the
	// count of id 10, and the delete lowered it to one.
	EXPECT_EQ(filter_calls, std::vector<int>({10}));
	EXPECT_NE(fd->dev->vlan_info, nullptr);
	vlan_vid_del(fd->dev, ETH_P_8021Q, 10);
	EXPECT_EQ(filter_calls, std::vector<int>({10, -10}));
	// Dropping the last reference to the last id also removes the device's whole VLAN state, not
	// just the list entry.
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	EXPECT_FALSE(vlan_uses_dev(fd->dev));
	rtnl_unlock();
	destroy_device(fd);
}

TEST_F(Vlan, EachTagProtocolHasItsOwnFilterFeature)
{
	fake_device *ctag = filtering_device("eth5");
	// Built with make_device and given its operations by hand, because it needs the service-tag
	// feature in place of the customer-tag one that filtering_device sets.
	fake_device *stag = make_device("eth6", NETIF_F_HW_VLAN_STAG_FILTER);
	stag->ops.vlan_filter_add = filter_add;
	stag->ops.vlan_filter_del = filter_del;
	rtnl_lock();
	// A service tag on a customer-tag filter: kept in the list only.
	EXPECT_EQ(vlan_vid_add(ctag->dev, ETH_P_8021AD, 20), 0);
	EXPECT_TRUE(filter_calls.empty());
	vlan_vid_del(ctag->dev, ETH_P_8021AD, 20);
	EXPECT_EQ(vlan_vid_add(stag->dev, ETH_P_8021AD, 30), 0);
	EXPECT_EQ(vlan_vid_add(stag->dev, ETH_P_8021Q, 40), 0);
	vlan_vid_del(stag->dev, ETH_P_8021AD, 30);
	vlan_vid_del(stag->dev, ETH_P_8021Q, 40);
	// Id 40 is missing here because its customer tag does not match the service-tag filter of
	// eth6. Only 30 went through the driver, once in each direction.
	EXPECT_EQ(filter_calls, std::vector<int>({30, -30}));
	rtnl_unlock();
	destroy_device(stag);
	destroy_device(ctag);
}

TEST_F(Vlan, AFailedFilterLeavesNoStateAndACopyIsUndone)
{
	fake_device *fd = filtering_device("eth5");
	fake_device *src = make_device("eth6");
	rtnl_lock();
	fail_vid = 7;
	EXPECT_EQ(vlan_vid_add(fd->dev, ETH_P_8021Q, 7), -EIO);
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	// The source has no filter feature, so it takes id 7 although fail_vid still names it. That
	// lets the copy below fail on the target alone.
	for (u16 vid : {1, 2, 7})
		ASSERT_EQ(vlan_vid_add(src->dev, ETH_P_8021Q, vid), 0);
	// Copied newest first: 7 fails, nothing added.
	EXPECT_EQ(vlan_vids_add_by_dev(fd->dev, src->dev), -EIO);
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	fail_vid = 1;
	filter_calls.clear();
	EXPECT_EQ(vlan_vids_add_by_dev(fd->dev, src->dev), -EIO);
	// The copy runs 7, 2, 1. Ids 7 and 2 are accepted, 1 is refused, and the two are then taken
	// back in reverse order, which leaves no VLAN state on the target.
	EXPECT_EQ(filter_calls, std::vector<int>({7, 2, -2, -7}));
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	vlan_vids_del_by_dev(src->dev, src->dev);
	rtnl_unlock();
	destroy_device(src);
	destroy_device(fd);
}

// ---- Receive -------------------------------------------------------------------------------------

// A VLAN device on a real one, put into the real one's table as the VLAN
// device driver would.
struct vlan_pair {
	fake_device *real;
	net_device *vlan;
	// The VLAN device's private data points at this member, so a pair must stay where it was built
	// and outlive any frame received through it.
	vlan_pcpu_stats stats = {};
	net_device **part = nullptr;

	// The order matters: vlan_vid_add creates the real device's vlan_info, which the lines after
	// it fetch and fill. Reading the pointer earlier would give null.
	vlan_pair(u16 vid, u16 flags)
	{
		real = make_device("eth7");
		vlan = alloc_etherdev(sizeof(vlan_dev_priv));
		vlan->private_flags |= IFF_802_1Q_VLAN;
		// With the real device's address copied, a frame sent to that address is also addressed to
		// the VLAN device, which the packet_kind check in the receive test relies on.
		memcpy(vlan->address, real->dev->address, ETH_ALEN);
		vlan_dev_priv *p = vlan_dev_priv_of(vlan);
		// Gives each tag priority a value that can't be mistaken for the priority itself: 5
		// becomes 15.
		for (u32 i = 0; i < 8; i++)
			p->ingress_priority_map[i] = 10 + i;
		p->vlan_proto = ETH_P_8021Q;
		p->vlan_id = vid;
		p->flags = flags;
		p->real_dev = real->dev;
		p->vlan_pcpu_stats = &stats;
		rtnl_lock();
		EXPECT_EQ(vlan_vid_add(real->dev, ETH_P_8021Q, vid), 0);
		rtnl_unlock();
		auto *vi = static_cast<vlan_info *>(real->dev->vlan_info);
		// The table is zeroed, so an id without a device, such as 101 beside 100, finds a null
		// slot.
		part = static_cast<net_device **>(kzalloc(512 * sizeof(net_device *), GFP_KERNEL));
		// The id is split into a part and a slot of 512 entries: 100 lands in part 0, slot 100.
		part[vid % 512] = vlan;
		vi->vlan_devices.parts[0][vid / 512] = part;
		vi->vlan_devices.vlan_dev_count = 1;
	}
	// Undoes the constructor. The device count goes to zero before the id is dropped, the id is
	// read from the VLAN device while that still exists, and rcu_barrier lets pending RCU
	// callbacks finish before either device is freed.
	~vlan_pair()
	{
		auto *vi = static_cast<vlan_info *>(real->dev->vlan_info);
		vi->vlan_devices.vlan_dev_count = 0;
		rtnl_lock();
		vlan_vid_del(real->dev, ETH_P_8021Q, vlan_dev_vlan_id(vlan));
		rtnl_unlock();
		rcu_barrier();
		free_netdev(vlan);
		destroy_device(real);
	}
};

// A received 60-byte frame on dev, its link header pulled, with an
// out-of-band tag.
skbuff *tagged_frame(net_device *dev, u16 tci, const u8 *dest)
{
	skbuff *skb = linear_skb(64, 60);
	memcpy(skb->data, dest, ETH_ALEN);
	memcpy(skb->data + ETH_ALEN, "\x02\x00\x00\x00\x00\x09", ETH_ALEN);
	skb->data[12] = 0x08;
	skb->data[13] = 0x00;
	skb->dev = dev;
	// Reads the type from the header just written and pulls the 14 bytes, so the addresses and
	// type have to be in place first.
	skb->protocol = eth_type_trans(skb, dev);
	__vlan_hwaccel_put_tag(skb, ETH_P_8021Q, tci);
	return skb;
}

TEST_F(Vlan, ATagForADeviceWithoutVlanStateStaysThere)
{
	fake_device *fd = make_device("eth5");
	skbuff *skb = tagged_frame(fd->dev, 100, fd->dev->address);
	// The hook takes the address of the pointer because it may replace the buffer. The old value
	// is kept to show that it did not.
	skbuff *was = skb;
	EXPECT_FALSE(vlan_receive_hook(&skb));
	EXPECT_EQ(skb, was);
	EXPECT_EQ(skb->dev, fd->dev);
	EXPECT_EQ(skb_vlan_tag_get(skb), 100);
	kfree_skb(skb);
	destroy_device(fd);
}

TEST_F(Vlan, ReceiveByTableWithOrWithoutTheTagInTheData)
{
	struct {
		const char *what;
		u16 flags;
		// 0xA064 >> 13 is 5 and its low twelve bits are 0x064, which is 100. 0xA065 is id 101,
		// whose slot is empty.
		u16 tci;  // priority 5, id 100, or an id without a device
		bool taken;
	} const cases[] = {
		{"reorder header: the tag stays out of the data", VLAN_FLAG_REORDER_HDR, 0xA064, true},
		{"reorder header off: the tag is back in the data", 0, 0xA064, true},
		{"another id: no device", VLAN_FLAG_REORDER_HDR, 0xA065, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new pair for each row starts the statistics at zero, so one received packet is the
		// expected count every time. The frame is freed before the pair goes out of scope.
		vlan_pair pair(100, c.flags);
		skbuff *skb = tagged_frame(pair.real->dev, c.tci, pair.real->dev->address);
		skb->packet_kind = PACKET_OTHERHOST;  // the VLAN device's own address makes it ours
		EXPECT_EQ(vlan_receive_hook(&skb), c.taken);
		ASSERT_NE(skb, nullptr);
		if (c.taken) {
			EXPECT_EQ(skb->dev, pair.vlan);
			EXPECT_EQ(skb->packet_kind, PACKET_HOST);
			EXPECT_EQ(skb->priority, 15u) << "the ingress map of priority 5";
			EXPECT_EQ(skb->vlan_tci, 0);
			EXPECT_EQ(pair.stats.rx_packets, 1u);
			EXPECT_EQ(pair.stats.rx_bytes, skb->len);
			const u8 *mac = skb_mac_header(skb);
			if (c.flags & VLAN_FLAG_REORDER_HDR) {
				EXPECT_EQ(skb->data - mac, 14);
				EXPECT_EQ(mac[12], 0x08);
			} else {
				// 14 bytes of header plus 4 of tag. After the 12 address bytes come 0x81 0x00,
				// then the tag value 0xA0 0x64, then the original type at offset 16.
				EXPECT_EQ(skb->data - mac, 18);
				EXPECT_EQ(skb->link_header_len, 18);
				EXPECT_EQ(mac[12], 0x81);
				EXPECT_EQ(mac[13], 0x00);
				EXPECT_EQ(mac[14], 0xA0);
				EXPECT_EQ(mac[15], 0x64);
				EXPECT_EQ(mac[16], 0x08) << "the type behind the tag";
				EXPECT_TRUE(!memcmp(mac, pair.real->dev->address, ETH_ALEN)) << "the addresses moved along";
			}
		} else {
			EXPECT_EQ(skb->dev, pair.real->dev);
		}
		kfree_skb(skb);
	}
}

TEST_F(Vlan, ASharedBufferIsCloned)
{
	vlan_pair pair(10, VLAN_FLAG_REORDER_HDR);
	skbuff *skb = tagged_frame(pair.real->dev, 10, pair.real->dev->address);
	// The second reference makes the buffer shared, so the hook has to give its caller a clone
	// before changing the device.
	skbuff *other = skb_get(skb);
	EXPECT_TRUE(vlan_receive_hook(&skb));
	EXPECT_NE(skb, other);
	EXPECT_EQ(skb->dev, pair.vlan);
	EXPECT_EQ(other->dev, pair.real->dev) << "the other holder's buffer is untouched";
	kfree_skb(skb);
	kfree_skb(other);
}

TEST_F(Vlan, Accessors)
{
	vlan_pair pair(10, VLAN_FLAG_REORDER_HDR);
	EXPECT_EQ(vlan_dev_vlan_id(pair.vlan), 10);
	EXPECT_EQ(vlan_dev_vlan_proto(pair.vlan), ETH_P_8021Q);
	EXPECT_EQ(vlan_dev_real_dev(pair.vlan), pair.real->dev);
	// Looking up a VLAN device needs the RCU read lock, while vlan_uses_dev further down is called
	// under the rtnl lock.
	rcu_read_lock();
	EXPECT_EQ(__vlan_find_dev_deep_rcu(pair.real->dev, ETH_P_8021Q, 10), pair.vlan);
	EXPECT_EQ(__vlan_find_dev_deep_rcu(pair.real->dev, ETH_P_8021Q, 11), nullptr);
	// The lookup goes by protocol and id together, so id 10 under the service-tag protocol finds
	// nothing.
	EXPECT_EQ(__vlan_find_dev_deep_rcu(pair.real->dev, ETH_P_8021AD, 10), nullptr);
	rcu_read_unlock();
	rtnl_lock();
	EXPECT_TRUE(vlan_uses_dev(pair.real->dev));
	rtnl_unlock();
	// A VLAN device on a VLAN device: the real one is the first below that
	// is not one.
	net_device *stacked = alloc_etherdev(sizeof(vlan_dev_priv));
	// The walk down needs only this flag and real_dev, so the stacked device is not entered in any
	// table.
	stacked->private_flags |= IFF_802_1Q_VLAN;
	vlan_dev_priv_of(stacked)->real_dev = pair.vlan;
	EXPECT_EQ(vlan_dev_real_dev(stacked), pair.real->dev);
	// Its last transmit is the real device's.
	netdev_get_tx_queue(pair.real->dev, 0)->tx_start_jiffies = 12345;
	EXPECT_EQ(dev_trans_start(stacked), 12345u);
	EXPECT_EQ(dev_trans_start(pair.vlan), 12345u);
	// Freed here, while pair.vlan, which its real_dev points at, still exists.
	free_netdev(stacked);
}

}  // namespace
