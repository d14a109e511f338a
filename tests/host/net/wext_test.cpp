// The wireless-extension requests on a fake wireless driver: the ESSID and
// nickname compatibility for a counted NUL, payload bounds, a GET's
// length, the commit after -EINPROGRESS, private requests in the union,
// the private-description list and its length, statistics; the privilege
// check before the device is looked up; devices without a handler table;
// events refused for their command or their size; the wireless directory
// in sysfs of a registered device with handlers.
#include "net_test.h"

#include <cstring>
#include <string>

#include "errno.h"
#include "net/iw_handler.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net_namespace.h"
#include "sysfs.h"

using namespace quarn;
using namespace net_test;
using namespace net_env;

namespace {
// The answer capable gives for any capability. SetUp turns it back on, since one test turns it
// off.
bool privileged = true;
std::string last_log;
}  // namespace

namespace quarn {
bool capable(int) { return privileged; }
// No module is asked for here.
void dev_load(net *, const char *) {}
// Routing netlink's sending side is not part of this test: no event is
// queued here.
void rtnl_notify(skbuff *skb, net *, u32, u32, const netlink_msg_header *, gfp_t) { kfree_skb(skb); }
// Returning null means no message header could be placed, so no event message gets built.
netlink_msg_header *__nlmsg_put(skbuff *, u32, u32, int, int, int) { return nullptr; }
}  // namespace quarn

namespace {

// ---- The fake driver --------------------------------------------------------------------------

char essid[33];
// The length the last nickname SET passed to its handler, and the number of bytes a GET hands
// back. Tests set it to 0 first, so a request stopped before the handler leaves 0.
unsigned int essid_len;
int commits;
int set_result;	 // what the nickname SET returns
iw_statistics stats;
int private_words[4];

int get_name(net_device *, iw_request_info *, iwreq_data *wrqu, char *)
{
	::strcpy(wrqu->name, "fake");
	return 0;
}
int commit(net_device *, iw_request_info *, iwreq_data *, char *)
{
	commits++;
	return 0;
}
// Copies as many bytes as the request says into the 33-byte essid, so the length must have been
// bounded before the handler runs.
int set_nick(net_device *, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	essid_len = wrqu->data.length;
	memcpy(essid, extra, essid_len);
	return set_result;
}
// Takes no notice of the caller's length and reports its own. Comparing the two is left to the
// dispatcher, as the -E2BIG case below shows.
int get_nick(net_device *, iw_request_info *, iwreq_data *wrqu, char *extra)
{
	memcpy(extra, essid, essid_len);
	wrqu->data.length = static_cast<u16>(essid_len);
	return 0;
}
// A private SET of two ints that travel in the union.
int set_private(net_device *, iw_request_info *, iwreq_data *, char *extra)
{
	memcpy(private_words, extra, 8);
	return 0;
}
iw_statistics *get_stats(net_device *) { return &stats; }

// Indexed by the command's distance from 0x8B00: 0x8B1C calls slot 0x1C. Slots that SetUp does not
// fill stay null.
iw_handler standard[0x1E];
iw_handler private_handlers[1] = {set_private};
// Two ints, fixed size (type 2 is int, 4 bytes).
const iw_priv_args private_args[1] = {{0x8BE0, IW_PRIV_SIZE_FIXED | 0x4000 | 2, 0, "setpair"}};
wext_handler_table table;

class Wext : public Fixture {
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		standard[0x00] = commit;
		standard[0x01] = get_name;
		standard[0x10] = iw_handler_set_spy;
		standard[0x1C] = set_nick;
		standard[0x1D] = get_nick;
		// The counts must agree with the arrays: 0x1E standard slots, one private handler and one
		// private description.
		table = {standard, 0x1E, 1, 1, private_handlers, private_args, get_stats};
		wifi = make_device("wlan0");
		wifi->dev->wext_handlers = &table;
		eth = make_device("eth5");
		privileged = true;
		commits = 0;
		set_result = 0;
		essid_len = 0;
	}
	void TearDown() override
	{
		// The table is detached before the device is destroyed, so teardown does not run with the
		// fake handlers in place.
		wifi->dev->wext_handlers = nullptr;
		destroy_device(wifi);
		destroy_device(eth);
		Fixture::TearDown();
	}
	// Sends one request as the socket ioctl would. The dispatcher works on w, and user plays the
	// caller's own structure, so out shows only what was copied back. The payload address is
	// stored in 32 bits and has to fit there.
	long request(unsigned int cmd, const char *name, void *buf, u16 length, iwreq *out = nullptr)
	{
		iwreq w = {};
		::strncpy(w.ifr_name, name, sizeof(w.ifr_name));
		w.u.data.pointer = static_cast<u32>(reinterpret_cast<uintptr_t>(buf));
		w.u.data.length = length;
		iwreq user = w;
		long ret = wext_dispatch_socket_ioctl(&init_net, &w, cmd, user_ptr<void>(reinterpret_cast<uintptr_t>(&user)));
		if (out)
			*out = user;
		return ret;
	}
	fake_device *wifi = nullptr, *eth = nullptr;
};

TEST_F(Wext, NicknameCompatibilityAndBounds)
{
	struct {
		const char *what;
		// The count includes a trailing NUL if there is one. With 33 bytes ending in NUL the
		// handler sees 32, and with 5 it sees 4. An unterminated 32 passes unchanged.
		unsigned int length;  // bytes given, all 'a' but a last NUL when nul
		bool nul;
		long result;
		unsigned int seen;  // the length the handler saw
	} const cases[] = {
		{"32 bytes", 32, false, 0, 32},
		{"33 bytes with a trailing NUL: 32", 33, true, 0, 32},
		{"5 bytes with a trailing NUL: 4", 5, true, 0, 4},
		{"34 bytes: more than the NUL check reads, -EFAULT", 34, false, -EFAULT, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		char buf[64];
		memset(buf, 'a', sizeof(buf));
		if (c.nul)
			buf[c.length - 1] = 0;
		// Cleared for each row, so that 0 afterwards proves the refused request never reached
		// set_nick.
		essid_len = 0;
		EXPECT_EQ(request(0x8B1C, "wlan0", buf, static_cast<u16>(c.length)), c.result);
		EXPECT_EQ(essid_len, c.seen);
	}
	EXPECT_EQ(request(0x8B10, "wlan0", nullptr, 3), -EFAULT) << "a NULL payload with a length";
	// The length of this request counts addresses of 16 bytes, not bytes, so the array holds nine
	// entries. One entry passes the bound and is refused by the spy handler itself.
	char spy[16 * 9] = {};
	EXPECT_EQ(request(0x8B10, "wlan0", spy, 9), -E2BIG) << "nine spy addresses";
	EXPECT_EQ(request(0x8B10, "wlan0", spy, 1), -EOPNOTSUPP) << "the spy handler without spy data";
}

TEST_F(Wext, GetNicknameWithTheCallersLength)
{
	memcpy(essid, "quarn", 5);
	essid_len = 5;
	char buf[64] = {};
	iwreq out;
	// On the way in the length is the room in the buffer, on the way out the size of the answer:
	// 32 goes in and 5 comes back.
	EXPECT_EQ(request(0x8B1D, "wlan0", buf, 32, &out), 0) << "a user length of 32";
	EXPECT_EQ(out.u.data.length, 5);
	EXPECT_EQ(std::string(buf, 5), "quarn");
	EXPECT_EQ(request(0x8B1D, "wlan0", buf, 4), -E2BIG) << "a caller's buffer shorter than the answer";
	EXPECT_EQ(request(0x8B1D, "wlan0", nullptr, 32), -EFAULT);
}

TEST_F(Wext, InProgressCommitsARunningDevice)
{
	char buf[8] = "abc";
	// With this result the driver says that it stored the setting but has not applied it. The
	// dispatcher then calls the handler in slot 0 and returns that result, 0, in place of the
	// error.
	set_result = -EINPROGRESS;
	EXPECT_EQ(request(0x8B1C, "wlan0", buf, 3), 0);
	EXPECT_EQ(commits, 1);
}

TEST_F(Wext, UnionRequestsPrivateCallsAndDescriptions)
{
	iwreq out;
	EXPECT_EQ(request(0x8B01, "wlan0", nullptr, 0, &out), 0);
	EXPECT_STREQ(out.u.name, "fake") << "a GET copies the request back";

	iwreq w = {};
	::strcpy(w.ifr_name, "wlan0");
	w.u.words[0] = 7;
	w.u.words[1] = 9;
	// Called directly because request() fills the pointer and length, while these arguments sit in
	// the union itself. The same structure serves as the kernel's copy and the caller's.
	EXPECT_EQ(wext_dispatch_socket_ioctl(&init_net, &w, 0x8BE0, user_ptr<void>(reinterpret_cast<uintptr_t>(&w))), 0);
	EXPECT_EQ(private_words[0], 7) << "a fixed argument of 8 bytes travels in the union";
	EXPECT_EQ(private_words[1], 9);

	iw_priv_args list[4];
	// With room for no entries the call fails, yet the needed length is still copied back, so a
	// caller can ask again with enough room.
	EXPECT_EQ(request(0x8B0D, "wlan0", list, 0, &out), -E2BIG);
	EXPECT_EQ(out.u.data.length, 1) << "the length the list needs comes back";
	EXPECT_EQ(request(0x8B0D, "wlan0", list, 4, &out), 0);
	EXPECT_EQ(out.u.data.length, 1);
	EXPECT_STREQ(list[0].name, "setpair");

	stats.qual = {60, 200, 150, IW_QUAL_ALL_UPDATED};
	iw_statistics got = {};
	EXPECT_EQ(request(0x8B0F, "wlan0", &got, sizeof(got), &out), 0);
	// Here the length is in bytes, the size of the statistics, whereas the list above counts
	// entries.
	EXPECT_EQ(out.u.data.length, 32);
	EXPECT_EQ(got.qual.level, 200);
}

TEST_F(Wext, EthernetDevicesAndPrivileges)
{
	char buf[32];
	EXPECT_EQ(request(0x8B0F, "eth5", buf, sizeof(buf)), -EOPNOTSUPP) << "get stats without a table";
	EXPECT_EQ(request(0x8B01, "eth5", buf, 0), -EOPNOTSUPP) << "no table and no private ioctl";
	EXPECT_EQ(request(0x8B01, "nosuch0", buf, 0), -ENODEV);
	privileged = false;
	// The name doesn't exist either, so -EPERM instead of -ENODEV shows which check runs first.
	EXPECT_EQ(request(0x8B1A, "nosuch0", buf, 4), -EPERM) << "a SET: the privilege before the lookup";
	EXPECT_EQ(request(0x8B2B, "wlan0", buf, 4), -EPERM) << "the key GET needs it too";
	EXPECT_EQ(request(0x8B01, "wlan0", buf, 0), 0) << "other GETs do not";
}

TEST_F(Wext, RegisteredWithHandlersShowsAWirelessDirectory)
{
	for (bool handlers : {true, false}) {
		SCOPED_TRACE(handlers ? "with wireless handlers" : "without");
		fake_device *fd = alloc_device(handlers ? "wlan1" : "eth6");
		// The table has to be set before register_netdev, because the groups are looked at right
		// after registration. That is why this test uses alloc_device and registers by hand.
		fd->dev->wext_handlers = handlers ? &table : nullptr;
		ASSERT_EQ(0, register_netdev(fd->dev));
		fd->registered = true;
		std::string dirs;
		// The group list ends with a null pointer. Each name is joined with a leading space, so
		// the comparison checks the order of the directories as well as their names.
		for (const sysfs_attr_group *const *g = fd->dev->dev.groups; *g; g++)
			dirs += std::string(" ") + ((*g)->name ? (*g)->name : "-");
		EXPECT_EQ(handlers ? " statistics wireless" : " statistics", dirs);
		fd->dev->wext_handlers = nullptr;
		destroy_device(fd);
	}
}

TEST_F(Wext, EventsRefusedForTheirCommandOrSize)
{
	// Empties the log so that the searches below see only the messages of these three events.
	net_env::clear_log();
	iwreq_data wrqu = {};
	wireless_send_event(eth->dev, 0x8C0A, &wrqu, nullptr);
	wrqu.data.length = 257;
	// Larger than the 257 bytes announced, so the length alone is what gets the event refused.
	char custom[300] = {};
	wireless_send_event(eth->dev, 0x8C02, &wrqu, custom);
	wrqu.data.length = 10;
	wireless_send_event(eth->dev, 0x8B16, &wrqu, custom);  // MLME takes exactly 20
	const std::string log = net_env::log();
	EXPECT_NE(log.find("(WE) : Invalid/Unknown Wireless Event (0x8C0A)"), std::string::npos) << log;
	EXPECT_NE(log.find("(WE) : Wireless Event (cmd=0x8C02) too big (257)"), std::string::npos) << log;
	EXPECT_NE(log.find("(WE) : Wireless Event (cmd=0x8B16) too small (10)"), std::string::npos) << log;
}

}  // namespace
