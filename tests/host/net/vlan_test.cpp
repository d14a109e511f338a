// The VLAN id lists: references per id, the driver's hardware filter,
// a failed filter leaving no state, copies between devices undone.
#include "net_test.h"

#include "errno.h"
#include "net/if_vlan.h"
#include "net/rtnetlink.h"

using namespace quarn;
using namespace net_test;
using namespace net_env;

namespace {

class Vlan : public Fixture {};

std::vector<int> filter_calls;	// +vid added, -vid deleted
int fail_vid = -1;

int filter_add(net_device *, be16, u16 vid)
{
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
	EXPECT_EQ(filter_calls, std::vector<int>({10}));
	EXPECT_NE(fd->dev->vlan_info, nullptr);
	vlan_vid_del(fd->dev, ETH_P_8021Q, 10);
	EXPECT_EQ(filter_calls, std::vector<int>({10, -10}));
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	EXPECT_FALSE(vlan_uses_dev(fd->dev));
	rtnl_unlock();
	destroy_device(fd);
}

TEST_F(Vlan, AFailedFilterLeavesNoStateAndACopyIsUndone)
{
	fake_device *fd = filtering_device("eth5");
	fake_device *src = make_device("eth6");
	rtnl_lock();
	fail_vid = 7;
	EXPECT_EQ(vlan_vid_add(fd->dev, ETH_P_8021Q, 7), -EIO);
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	for (u16 vid : {1, 2, 7})
		ASSERT_EQ(vlan_vid_add(src->dev, ETH_P_8021Q, vid), 0);
	// Copied newest first: 7 fails, nothing added.
	EXPECT_EQ(vlan_vids_add_by_dev(fd->dev, src->dev), -EIO);
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	fail_vid = 1;
	filter_calls.clear();
	EXPECT_EQ(vlan_vids_add_by_dev(fd->dev, src->dev), -EIO);
	EXPECT_EQ(filter_calls, std::vector<int>({7, 2, -2, -7}));
	EXPECT_EQ(fd->dev->vlan_info, nullptr);
	vlan_vids_del_by_dev(src->dev, src->dev);
	rtnl_unlock();
	destroy_device(src);
	destroy_device(fd);
}

}  // namespace
