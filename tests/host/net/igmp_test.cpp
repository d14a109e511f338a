// IGMP's rules and the group state of a device: the maximum response
// codes, the compatibility mode from settings and querier deadlines, the
// timers' expiry, the group hash; and on a fake device the users and
// filter counts of joins, the hash made at the fourth group, the interface
// filter with its errors, and which packets the device accepts. Routes
// fail here, so nothing is sent: the wire side is judged by the board's
// captures.
#include "net_test.h"

#include <vector>

#include "err.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "slab.h"

using namespace quarn;
using namespace net_test;
using net_env::fake_device;

namespace {
// While routed is set, IGMP's packets take this route and are kept in
// sent_reports instead of leaving.
bool routed;
ipv4_route report_route;
std::vector<quarn::skbuff *> sent_reports;
}  // namespace

namespace quarn {
// No routes but report_route: every other IGMP message is dropped before
// it is built.
ipv4_route *ip_route_output_flow(net *, ipv4_flow_key *, sock *)
{
	if (!routed)
		return ERR_PTR<ipv4_route>(-ENETUNREACH);
	atomic_inc(&report_route.head.refcount);
	return &report_route;
}
int ip_local_out_sk(sock *, skbuff *skb)
{
	if (routed) {
		sent_reports.push_back(skb);
		return 0;
	}
	kfree_skb(skb);
	return 0;
}
int route_flushes;
void ipv4_route_multicast_event(in_device *) { route_flushes++; }
int arp_multicast_map(be32 group, u8 *hw, net_device *, int)
{
	u32 h = net_to_host32(group);
	const u8 mac[6] = {0x01, 0x00, 0x5e, static_cast<u8>((h >> 16) & 0x7f), static_cast<u8>(h >> 8),
			   static_cast<u8>(h)};
	memcpy(hw, mac, 6);
	return 0;
}
void in_dev_finish_destroy(in_device *) {}
int sysctl_igmp_qrv = 2;
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
}  // namespace quarn

namespace {

constexpr be32 G1 = igmp_addr(239, 1, 2, 3);
constexpr be32 S1 = igmp_addr(10, 0, 0, 5);
constexpr be32 S2 = igmp_addr(10, 0, 0, 6);

TEST(IgmpRules, MaxResponseCode)
{
	struct {
		u8 code;
		u32 tenths;
		unsigned long ticks;
	} cases[] = {
		{0, 0, 1},	      // zero still waits one tick
		{1, 1, 25},
		{100, 100, 2500},     // below 128: the value itself
		{127, 127, 3175},
		{0x80, 128, 3200},    // mantissa 0, exponent 0: 16 << 3
		{0x81, 136, 3400},
		{0x90, 256, 6400},    // exponent 1
		{0xFF, 31744, 793600},  // the largest: 31 << 10
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.tenths, igmpv3_max_resp_tenths(c.code)) << "code " << int(c.code);
		EXPECT_EQ(c.ticks, igmpv3_max_delay_ticks(c.code)) << "code " << int(c.code);
	}
}

TEST(IgmpRules, CompatibilityMode)
{
	const unsigned long now = 1000;
	struct {
		const char *what;
		int force_all, force_dev;
		unsigned long v1, v2;
		int mode;
	} cases[] = {
		{"nothing seen", 0, 0, 0, 0, 3},
		{"v1 querier present", 0, 0, now + 1, 0, 1},
		{"v1 deadline passed", 0, 0, now, 0, 3},
		{"v2 querier present", 0, 0, 0, now + 100000, 2},
		{"v1 wins over v2", 0, 0, now + 5, now + 5, 1},
		{"all forces 2", 2, 0, 0, 0, 2},
		{"device forces 1", 0, 1, 0, 0, 1},
		{"all forces 2, v1 seen", 2, 0, now + 5, 0, 1},
		{"device forces 2 over nothing", 0, 2, 0, 0, 2},
		{"deadline across the wrap", 0, 0, 5, 0, 3},  // 5 lies before now
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.mode, igmp_compat_mode(c.force_all, c.force_dev, c.v1, c.v2, now)) << c.what;
	// A deadline just past the 32-bit wrap is still in the future.
	EXPECT_EQ(2, igmp_compat_mode(0, 0, 0, 10, 0xFFFFFFF0ul));
}

TEST(IgmpRules, TimerExpiry)
{
	struct {
		u32 r;
		unsigned long max_delay, expiry;
	} cases[] = {
		{0, 1, 102},	    // the first report after a join: 2 ticks later
		{12345, 1, 102},    // any random number with delay 1
		{99, 100, 201},	    // below the maximum delay
		{100, 100, 102},
		{0xFFFFFFFF, 2500, 100 + 0xFFFFFFFFul % 2500 + 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expiry, igmp_timer_expiry(100, c.r, c.max_delay)) << "r " << c.r << " max " << c.max_delay;
}

TEST(IgmpRules, HashAndAddresses)
{
	EXPECT_EQ(0xE0000001u, net_to_host32(IGMP_ALL_HOSTS));
	EXPECT_EQ(0xE0000016u, net_to_host32(IGMPV3_ALL_MCR));
	EXPECT_EQ((0x030201EFu * 0x9E370001u) >> 23, igmp_hash_bucket(G1));
	for (be32 g : {G1, IGMP_ALL_HOSTS, igmp_addr(239, 255, 255, 250)})
		EXPECT_LT(igmp_hash_bucket(g), IGMP_HASH_SIZE);
	EXPECT_TRUE(ipv4_is_multicast(G1));
	EXPECT_FALSE(ipv4_is_multicast(S1));
	EXPECT_FALSE(ipv4_is_multicast(igmp_addr(240, 0, 0, 1)));
}

class IgmpDevice : public Fixture {
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		fd = net_env::make_device("eth9");
		memset(&all, 0, sizeof(all));
		init_net.ipv4_conf.devconf_all = &all;
		idev = static_cast<in_device *>(kzalloc(sizeof(in_device), GFP_KERNEL));
		idev->dev = fd->dev;
		atomic_set(&idev->refcnt, 1);
		// Version 2 keeps the state-change machinery out of the counts.
		ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORCE_IGMP_VERSION, 2);
		ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 10000);
		rtnl_lock();
		ip_mc_device_init(idev);
		ip_mc_device_up(idev);
	}
	void TearDown() override
	{
		idev->dead = 1;
		ip_mc_device_destroy(idev);
		rtnl_unlock();
		net_env::run_rcu();
		kfree(idev);
		net_env::destroy_device(fd);
		init_net.ipv4_conf.devconf_all = nullptr;
		Fixture::TearDown();
	}
	ipv4_mc_group *group(be32 g)
	{
		for (ipv4_mc_group *im = idev->mc_list; im; im = im->next)
			if (im->group == g)
				return im;
		return nullptr;
	}
	fake_device *fd = nullptr;
	ipv4_devconf all;
	in_device *idev = nullptr;
};

TEST_F(IgmpDevice, AllHostsJoinedOnUpAndNeverTimed)
{
	ASSERT_EQ(1u, idev->mc_count);
	ipv4_mc_group *im = group(IGMP_ALL_HOSTS);
	ASSERT_NE(nullptr, im);
	EXPECT_EQ(1, im->users);
	EXPECT_TRUE(im->loaded);
	EXPECT_FALSE(im->timer_running);
	EXPECT_EQ(1u, fd->dev->multicast_addrs.count);
}

TEST_F(IgmpDevice, JoinTwiceIsOneRecordWithTwoUsers)
{
	ip_mc_inc_group(idev, G1);
	ip_mc_inc_group(idev, G1);
	ipv4_mc_group *im = group(G1);
	ASSERT_NE(nullptr, im);
	EXPECT_EQ(2, im->users);
	EXPECT_EQ(2u, im->filter_users[MCAST_EXCLUDE]);
	EXPECT_TRUE(im->timer_running) << "the first report is due";
	EXPECT_EQ(2u, idev->mc_count);
	ip_mc_dec_group(idev, G1);
	EXPECT_EQ(im, group(G1));
	EXPECT_EQ(1, im->users);
	ip_mc_dec_group(idev, G1);
	EXPECT_EQ(nullptr, group(G1));
	EXPECT_EQ(1u, idev->mc_count);
	ip_mc_dec_group(idev, G1);  // absent: ignored
}

TEST_F(IgmpDevice, FourthGroupMakesTheHash)
{
	ip_mc_inc_group(idev, igmp_addr(239, 0, 0, 1));
	ip_mc_inc_group(idev, igmp_addr(239, 0, 0, 2));
	EXPECT_EQ(nullptr, idev->mc_hash) << "three groups: linear";
	ip_mc_inc_group(idev, igmp_addr(239, 0, 0, 3));
	ASSERT_NE(nullptr, idev->mc_hash);
	ip_mc_inc_group(idev, igmp_addr(239, 0, 0, 4));
	for (u8 i = 1; i <= 4; i++)
		EXPECT_TRUE(ip_mc_group_accepts(idev, igmp_addr(239, 0, 0, i), S1, 17)) << int(i);
	EXPECT_TRUE(ip_mc_group_accepts(idev, IGMP_ALL_HOSTS, 0, 17));
	EXPECT_FALSE(ip_mc_group_accepts(idev, igmp_addr(239, 0, 0, 5), S1, 17));
	for (u8 i = 1; i <= 4; i++)
		ip_mc_dec_group(idev, igmp_addr(239, 0, 0, i));
}

TEST_F(IgmpDevice, InterfaceFilter)
{
	ip_mc_inc_group(idev, G1);
	ipv4_mc_group *im = group(G1);
	const be32 one[] = {S1};
	const be32 two[] = {S1, S2};
	struct {
		const char *what;
		int result;
	} results[] = {
		{"no such group", ip_mc_sources_add(idev, igmp_addr(239, 9, 9, 9), MCAST_INCLUDE, 1, one, 0)},
		{"no device", ip_mc_sources_add(nullptr, G1, MCAST_INCLUDE, 1, one, 0)},
		{"unknown source", ip_mc_sources_del(idev, G1, MCAST_EXCLUDE, 1, two + 1, 1)},
		{"no include user", ip_mc_sources_del(idev, G1, MCAST_INCLUDE, 0, nullptr, 0)},
	};
	int expected[] = {-ESRCH, -ENODEV, -ESRCH, -EINVAL};
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(expected[i], results[i].result) << results[i].what;
	EXPECT_EQ(1u, im->filter_users[MCAST_EXCLUDE]) << "errors change no count";

	// The any-source user becomes an include user of S1 and S2.
	EXPECT_EQ(0, ip_mc_sources_add(idev, G1, MCAST_INCLUDE, 2, two, 0));
	EXPECT_EQ(0, ip_mc_sources_del(idev, G1, MCAST_EXCLUDE, 0, nullptr, 0));
	EXPECT_EQ(u32(MCAST_INCLUDE), im->mode);
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, S1, 17));
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, S2, 17));
	EXPECT_FALSE(ip_mc_group_accepts(idev, G1, igmp_addr(10, 0, 0, 7), 17));
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, igmp_addr(10, 0, 0, 7), 2)) << "IGMP always";
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, 0, 17)) << "no source given";

	// Dropping S2 keeps S1 only.
	EXPECT_EQ(0, ip_mc_sources_del(idev, G1, MCAST_INCLUDE, 1, two + 1, 1));
	EXPECT_FALSE(ip_mc_group_accepts(idev, G1, S2, 17));
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, S1, 17));

	// An exclude user of S1 joins: exclude mode, S1 still wanted by the
	// include user, everything else wanted by the exclude user.
	EXPECT_EQ(0, ip_mc_sources_add(idev, G1, MCAST_EXCLUDE, 1, one, 0));
	EXPECT_EQ(u32(MCAST_EXCLUDE), im->mode);
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, S1, 17));
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, S2, 17));
	// The include user goes: S1 is excluded now.
	EXPECT_EQ(0, ip_mc_sources_del(idev, G1, MCAST_INCLUDE, 1, one, 0));
	EXPECT_FALSE(ip_mc_group_accepts(idev, G1, S1, 17));
	EXPECT_TRUE(ip_mc_group_accepts(idev, G1, S2, 17));
	ip_mc_dec_group(idev, G1);
	EXPECT_EQ(nullptr, group(G1));
}

// A report whose MTU-sized buffer cannot be had is built in the smaller
// one that can: its records go on in further packets, none of which passes
// its buffer or the MTU.
TEST_F(IgmpDevice, ReportsFitTheBufferTheyGot)
{
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORCE_IGMP_VERSION, 0);
	ip_mc_inc_group(idev, G1);
	be32 sources[300];
	for (unsigned int i = 0; i < 300; i++)
		sources[i] = igmp_addr(10, 1, static_cast<u8>(i >> 8), static_cast<u8>(i));
	ASSERT_EQ(0, ip_mc_sources_add(idev, G1, MCAST_INCLUDE, 300, sources, 0));
	ASSERT_EQ(0, ip_mc_sources_del(idev, G1, MCAST_EXCLUDE, 0, nullptr, 0));  // include mode, 300 sources
	atomic_set(&report_route.head.refcount, 1);
	report_route.head.dev = fd->dev;
	routed = true;
	net_env::fail_kmalloc_above(1536);  // a buffer for 1500 bytes: no; for 750: yes
	EXPECT_EQ(0, igmp_send_message(idev, group(G1), IGMPV3_HOST_MEMBERSHIP_REPORT));
	net_env::fail_kmalloc_above(0);
	routed = false;
	unsigned int reported = 0;
	EXPECT_GE(sent_reports.size(), 2u);
	for (skbuff *skb : sent_reports) {
		EXPECT_LE(skb->len, fd->dev->mtu);
		const auto *rep = reinterpret_cast<const igmpv3_report *>(skb_transport_header(skb));
		const u8 *p = reinterpret_cast<const u8 *>(rep + 1);
		for (unsigned int r = 0; r < net_to_host16(rep->ngrec); r++) {
			const auto *g = reinterpret_cast<const igmpv3_grec *>(p);
			reported += net_to_host16(g->nsrcs);
			p += sizeof(*g) + 4 * net_to_host16(g->nsrcs);
		}
		kfree_skb(skb);
	}
	sent_reports.clear();
	EXPECT_EQ(300u, reported);
	ip_mc_dec_group(idev, G1);
}

TEST_F(IgmpDevice, FilterAllocationFailureRestoresCounts)
{
	ip_mc_inc_group(idev, G1);
	ipv4_mc_group *im = group(G1);
	const be32 two[] = {S1, S2};
	net_env::fail_allocations_after(1);  // S1's record, then none
	EXPECT_EQ(-ENOBUFS, ip_mc_sources_add(idev, G1, MCAST_INCLUDE, 2, two, 0));
	net_env::fail_allocations_after(-1);
	EXPECT_EQ(0u, im->filter_users[MCAST_INCLUDE]);
	EXPECT_EQ(nullptr, im->sources);
	ip_mc_dec_group(idev, G1);
}

}  // namespace
