// The device-settings request on a fake device whose driver has the
// operations a command needs: EEPROM reads in page-sized chunks and their
// bounds, flags and their changeability, string-set info, the RSS tables
// against the ring count, tunables and the timestamp default.
#include "net_test.h"
#include "sock_env.h"

#include "errno.h"
#include "net/dev_ioctl.h"
#include "net/ethtool.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"

#include <cstring>
#include <vector>

using namespace quarn;
using namespace net_test;

// What the fixture lacks: the command word's read and identify's sleep.
namespace quarn {
// The user address is a plain host pointer here, so a copy does and no fault can be reported.
int __get_user_4(u32 *value, uintptr_t addr)
{
	std::memcpy(value, reinterpret_cast<const void *>(addr), 4);
	return 0;
}
// Returns at once as if the whole time had passed, so no test waits.
long schedule_timeout_interruptible(long) { return 0; }
}  // namespace quarn

namespace {

std::vector<std::pair<u32, u32>> eeprom_reads;  // (offset, len) per call
u32 rss_table[8];
u8 rss_hfunc;

int fake_eeprom_length(net_device *) { return 6000; }
// Reads the command record as words, offset in e[2] and length in e[3]. Each byte is the low eight
// bits of its own offset, so the expected data can be worked out from the position.
int fake_eeprom_read(net_device *, void *arg, u8 *buf)
{
	const u32 *e = static_cast<const u32 *>(arg);
	eeprom_reads.push_back({e[2], e[3]});
	for (u32 i = 0; i < e[3]; i++)
		buf[i] = static_cast<u8>(e[2] + i);
	return 0;
}
int fake_rx_classification_get(net_device *, void *arg, u32 *)
{
	u32 *r = static_cast<u32 *>(arg);
	// Only this command gets a ring count; others succeed with the record unchanged.
	if (r[0] == 0x2d)
		r[2] = 3;  // three receive rings
	return 0;
}
u32 fake_rss_table_size(net_device *) { return 8; }
int fake_rss_get(net_device *, u32 *indir, u8 *, u8 *hfunc)
{
	// Either pointer may be null when the caller wants just the other part.
	if (indir)
		std::memcpy(indir, rss_table, sizeof(rss_table));
	if (hfunc)
		*hfunc = 1;
	return 0;
}
int fake_rss_set(net_device *, const u32 *indir, const u8 *, u8 hfunc)
{
	if (indir)
		std::memcpy(rss_table, indir, sizeof(rss_table));
	// Recorded on every call, also when no table comes with it.
	rss_hfunc = hfunc;
	return 0;
}

struct Ethtool : Fixture {
	net_env::fake_device *fd = nullptr;
	ethtool_ops ops = {};
	void SetUp() override
	{
		Fixture::SetUp();
		fd = net_env::register_device("eth0");
		ops.eeprom_length = fake_eeprom_length;
		ops.eeprom_read = fake_eeprom_read;
		ops.rx_classification_get = fake_rx_classification_get;
		ops.rss_table_size = fake_rss_table_size;
		ops.rss_get = fake_rss_get;
		ops.rss_set = fake_rss_set;
		// The device points at the fixture's own ops, so a test can add or clear an operation
		// after SetUp and the next request sees it.
		fd->dev->ethtool_ops = &ops;
		eeprom_reads.clear();
	}
	void TearDown() override
	{
		net_env::destroy_device(fd);
		Fixture::TearDown();
	}
	int request(void *record)
	{
		ifreq ifr = {};
		std::strcpy(ifr.ifr_name, "eth0");
		// The address travels as 32 bits, so a record has to lie in the low 4 GB.
		ifr.ifr_data = static_cast<u32>(reinterpret_cast<uintptr_t>(record));
		// dev_ethtool is called with the rtnl lock held, so the request is wrapped in it.
		rtnl_lock();
		int ret = dev_ethtool(&init_net, &ifr);
		rtnl_unlock();
		return ret;
	}
};

TEST_F(Ethtool, EepromReadsComeInPageSizedChunks)
{
	// Four header words, 1250 words for the 5000 bytes, and one spare.
	std::vector<u32> rec(4 + 5000 / 4 + 1);
	rec[0] = 0x0b;
	rec[2] = 100;  // offset
	rec[3] = 5000;
	ASSERT_EQ(0, request(rec.data()));
	// 5000 splits into 4096 and 904, and the second read starts at 100 + 4096 = 4196.
	EXPECT_EQ((std::vector<std::pair<u32, u32>>{{100, 4096}, {4196, 904}}), eeprom_reads);
	EXPECT_EQ(100u, rec[2]) << "the starting offset goes back";
	EXPECT_EQ(5000u, rec[3]);
	const u8 *data = reinterpret_cast<const u8 *>(&rec[4]);
	EXPECT_EQ(static_cast<u8>(100), data[0]);
	EXPECT_EQ(static_cast<u8>(4196), data[4096]);

	// An empty read, one that ends at 6001 of 6000 bytes, and one whose end wraps around to 1 in
	// 32 bits and would pass a check of the end alone.
	for (auto [offset, len] : {std::pair<u32, u32>{0, 0}, {5999, 2}, {0xFFFFFFFF, 2}}) {
		u32 bad[4] = {0x0b, 0, offset, len};
		EXPECT_EQ(-EINVAL, request(bad)) << offset << "+" << len;
	}
	ops.eeprom_length = nullptr;
	u32 none[4] = {0x0b, 0, 0, 4};
	EXPECT_EQ(-EOPNOTSUPP, request(none));
}

TEST_F(Ethtool, FlagsMapToFeaturesAndTheirChangeability)
{
	// The current flags land in get[1]. The later requests start from them, so that they differ
	// only in the bits under test.
	u32 get[2] = {0x25, 0};
	ASSERT_EQ(0, request(get));
	u32 bad[2] = {0x26, 0x40000000};
	EXPECT_EQ(-EINVAL, request(bad)) << "no such flag";
	u32 hashing[2] = {0x26, get[1] | 0x10000000};
	EXPECT_EQ(-EOPNOTSUPP, request(hashing)) << "rx hashing cannot change";
	// Bit 15 is the 0x8000 of the request below; from here on the LRO flag may change.
	fd->dev->changeable_features |= 1ull << 15;
	u32 lro[2] = {0x26, get[1] | 0x8000};
	EXPECT_EQ(0, request(lro));
	EXPECT_TRUE(fd->dev->requested_features & (1ull << 15));
	// LRO back off (changeable) and hashing on (not): refused as a whole.
	u32 both[2] = {0x26, (get[1] & ~0x8000u) | 0x10000000};
	// Hashing alone gave -EOPNOTSUPP above. Together with a flag that can change, the answer is
	// -EINVAL.
	EXPECT_EQ(-EINVAL, request(both)) << "one changeable, one not";
	EXPECT_TRUE(fd->dev->requested_features & (1ull << 15)) << "nothing changed";
}

TEST_F(Ethtool, StringSetInfo)
{
	// With no set asked for in the mask, the request succeeds without writing to the record.
	u32 empty[4] = {0x37, 7, 0, 0};
	EXPECT_EQ(0, request(empty));
	EXPECT_EQ(7u, empty[1]) << "untouched";
	// The sets are asked for by bit in rec[2], and the counts follow from rec[4] in bit order. Set
	// 1 loses its bit and takes no slot, so set 4 comes first; the 99s show that both slots are
	// written.
	u32 rec[6] = {0x37, 0, (1u << 4) | (1u << 5) | (1u << 1), 0, 99, 99};
	EXPECT_EQ(0, request(rec));
	EXPECT_EQ((1u << 4) | (1u << 5), rec[2]) << "set 1 has no strings here";
	EXPECT_EQ(45u, rec[4]);
	EXPECT_EQ(2u, rec[5]);
}

TEST_F(Ethtool, RssTablesAgainstTheRingCount)
{
	u32 query[2] = {0x38, 0};
	EXPECT_EQ(0, request(query));
	EXPECT_EQ(8u, query[1]) << "a size query";
	// Size 0 on a set asks for the default table, which deals the three rings out in turn: entry i
	// gets i % 3.
	u32 dflt[2] = {0x39, 0};
	EXPECT_EQ(0, request(dflt));
	EXPECT_EQ((std::vector<u32>{0, 1, 2, 0, 1, 2, 0, 1}), std::vector<u32>(rss_table, rss_table + 8));
	u32 bad[10] = {0x39, 8, 0, 1, 2, 3, 0, 0, 0, 0};
	EXPECT_EQ(-EINVAL, request(bad)) << "ring 3 of three";
	// Neither 0, the size query, nor the full 8 entries.
	u32 small[2] = {0x38, 4};
	EXPECT_EQ(-EINVAL, request(small));

	// Mirrors the request record: 24 bytes of header, then the table directly behind it.
	struct {
		u32 cmd, context, indir_size, key_size;
		u8 hfunc, reserved[3];
		u32 reserved32;
		u32 table[8];
	} rxfh = {0x46, 0, 8, 0, 0, {}, 0, {}};
	EXPECT_EQ(0, request(&rxfh));
	EXPECT_EQ(1, rxfh.hfunc);
	EXPECT_EQ(2u, rxfh.table[2]);
	rxfh.context = 1;
	EXPECT_EQ(-EINVAL, request(&rxfh)) << "a context";
	auto set = rxfh;
	set.cmd = 0x47;
	set.context = 0;
	// This size stands for no change to the table. With no key and no hash function either, the
	// request asks for nothing and is refused.
	set.indir_size = 0xFFFFFFFF;
	set.hfunc = 0;
	EXPECT_EQ(-EINVAL, request(&set)) << "changes nothing";
	// A hash function alone is enough to make the same request valid.
	set.hfunc = 2;
	EXPECT_EQ(0, request(&set));
	EXPECT_EQ(2, rss_hfunc);
}

TEST_F(Ethtool, TunablesAndTimestampInfo)
{
	u32 t[5] = {0x48, 1, 3, 4, 0};
	EXPECT_EQ(-EOPNOTSUPP, request(t)) << "no driver operation";
	ops.tunable_get = [](net_device *, const void *, void *data) {
		*static_cast<u32 *>(data) = 256;
		return 0;
	};
	EXPECT_EQ(0, request(t));
	// The value comes back right behind the four request words.
	EXPECT_EQ(256u, t[4]);
	u32 wrong[5] = {0x48, 3, 3, 4, 0};
	EXPECT_EQ(-EINVAL, request(wrong)) << "no such tunable";
	// The fixture installs no timestamp operation, so this is the default answer. The other words
	// start at zero, so the values checked below were written by the request.
	u32 ts[11] = {0x41};
	EXPECT_EQ(0, request(ts));
	EXPECT_EQ(0x18u, ts[1]);
	EXPECT_EQ(0xFFFFFFFFu, ts[2]);
	// The same request fails differently with and without the capability, which shows that the
	// permission is checked before the driver's operations.
	sock_env::set_capable(false);
	u32 eee[10] = {0x45};
	EXPECT_EQ(-EPERM, request(eee)) << "set EEE is for administrators";
	sock_env::set_capable(true);
	EXPECT_EQ(-EOPNOTSUPP, request(eee));
}

}  // namespace
