// The device-settings request (SIOCETHTOOL): the user's record starts
// with its command word; a command either any user may give or one that
// needs CAP_NET_ADMIN calls the driver's ethtool operations and copies
// the answer back. The feature names and the hash-function names are
// served here.
#define QUARN_NET_FILE "net/core/ethtool.cpp"
#include "capability.h"
#include "errno.h"
#include "net/dev_ioctl.h"
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"

namespace quarn {

namespace {

constexpr unsigned int ETH_GSTRING_LEN = 32;
constexpr int ETH_SS_FEATURES = 4;
constexpr int ETH_SS_RSS_HASH_FUNCS = 5;
constexpr unsigned int FEATURE_NAMES = 45;
constexpr unsigned int FEATURE_WORDS = 2;
constexpr u64 NEVER_CHANGEABLE = (1ull << 10) | (1ull << 12) | (1ull << 13);

const char feature_names[FEATURE_NAMES][ETH_GSTRING_LEN] = {
	"tx-scatter-gather", "tx-checksum-ipv4", "", "tx-checksum-ip-generic", "tx-checksum-ipv6", "highdma",
	"tx-scatter-gather-fraglist", "tx-vlan-hw-insert", "rx-vlan-hw-parse", "rx-vlan-filter",
	"vlan-challenged", "tx-generic-segmentation", "tx-lockless", "netns-local", "rx-gro", "rx-lro",
	"tx-tcp-segmentation", "tx-udp-fragmentation", "tx-gso-robust", "tx-tcp-ecn-segmentation",
	"tx-tcp6-segmentation", "tx-fcoe-segmentation", "tx-gre-segmentation", "", "tx-ipip-segmentation",
	"tx-sit-segmentation", "tx-udp_tnl-segmentation", "", "", "tx-checksum-fcoe-crc", "tx-checksum-sctp",
	"fcoe-mtu", "rx-ntuple-filter", "rx-hashing", "rx-checksum", "tx-nocache-copy", "loopback", "rx-fcs",
	"rx-all", "tx-vlan-stag-hw-insert", "rx-vlan-stag-hw-parse", "rx-vlan-stag-filter", "l2-fwd-offload",
	"busy-poll", "hw-switch-offload",
};
const char rss_hash_names[2][ETH_GSTRING_LEN] = {"toeplitz", "xor"};

// Commands any user may give.
bool any_user(u32 cmd)
{
	static const u8 open[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b,
				  0x1d, 0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e,
				  0x2f, 0x30, 0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46, 0x48};
	for (u8 c : open)
		if (c == cmd)
			return true;
	return false;
}

struct ethtool_value {
	u32 cmd;
	u32 data;
};

struct ethtool_header {  // strings, statistics, permanent address, features
	u32 cmd;
	u32 arg;
	u32 len;
};

// The legacy single-feature commands: a get, its set and their bits.
struct legacy_feature {
	u32 get, set;
	u64 mask;
};
constexpr legacy_feature legacy_features[] = {
	{0x14, 0x15, 1ull << 34},
	{0x16, 0x17, (1ull << 1) | (1ull << 3) | (1ull << 4) | (1ull << 30)},
	{0x18, 0x19, 1ull << 0},
	{0x1e, 0x1f, (1ull << 16) | (1ull << 19) | (1ull << 20)},
	{0x21, 0x22, 1ull << 17},
	{0x23, 0x24, 1ull << 11},
	{0x2b, 0x2c, 1ull << 14},
};

const legacy_feature *legacy_of(u32 cmd)
{
	for (const legacy_feature &f : legacy_features)
		if (f.get == cmd || f.set == cmd)
			return &f;
	return nullptr;
}

int put_value(user_ptr<void> user, u32 cmd, u32 data)
{
	ethtool_value v = {cmd, data};
	return copy_to_user(user, &v, sizeof(v)) ? -EFAULT : 0;
}

int string_count(net_device *dev, int set)
{
	if (set == ETH_SS_FEATURES)
		return FEATURE_NAMES;
	if (set == ETH_SS_RSS_HASH_FUNCS)
		return 2;
	if (dev->ethtool_ops->string_set_count)
		return dev->ethtool_ops->string_set_count(dev, set);
	return -EOPNOTSUPP;
}

int get_strings(net_device *dev, user_ptr<void> user)
{
	ethtool_header h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	int count = string_count(dev, static_cast<int>(h.arg));
	if (count < 0)
		return count;
	h.len = static_cast<u32>(count);
	size_t bytes = static_cast<size_t>(count) * ETH_GSTRING_LEN;
	u8 *buf = static_cast<u8 *>(kzalloc(bytes ? bytes : 1, GFP_USER));
	if (!buf)
		return -ENOMEM;
	if (h.arg == ETH_SS_FEATURES)
		memcpy(buf, feature_names, sizeof(feature_names));
	else if (h.arg == ETH_SS_RSS_HASH_FUNCS)
		memcpy(buf, rss_hash_names, sizeof(rss_hash_names));
	else if (dev->ethtool_ops->strings_get)
		dev->ethtool_ops->strings_get(dev, h.arg, buf);
	int ret = 0;
	if (copy_to_user(user, &h, sizeof(h)) || copy_to_user(user + static_cast<ptrdiff_t>(sizeof(h)), buf, bytes))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

int get_driver_info(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	ethtool_drvinfo info = {};
	info.cmd = 3;
	if (ops->driver_info_get) {
		ops->driver_info_get(dev, &info);
	} else {
		const char *driver = netdev_parent_driver_name(dev);
		if (!driver)
			return -EOPNOTSUPP;
		strlcpy(info.driver, driver, sizeof(info.driver));
		strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
	}
	if (ops->string_set_count) {
		int n = ops->string_set_count(dev, 0);
		if (n >= 0)
			info.testinfo_len = static_cast<u32>(n);
		n = ops->string_set_count(dev, 1);
		if (n >= 0)
			info.n_stats = static_cast<u32>(n);
		n = ops->string_set_count(dev, 2);
		if (n >= 0)
			info.n_priv_flags = static_cast<u32>(n);
	}
	if (ops->register_dump_length)
		info.regdump_len = static_cast<u32>(ops->register_dump_length(dev));
	if (ops->eeprom_length)
		info.eedump_len = static_cast<u32>(ops->eeprom_length(dev));
	return copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
}

int get_permanent_address(net_device *dev, user_ptr<void> user)
{
	ethtool_value h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	if (h.data < dev->addr_len)
		return -ETOOSMALL;
	h.data = dev->addr_len;
	if (copy_to_user(user, &h, sizeof(h)) || copy_to_user(user + static_cast<ptrdiff_t>(sizeof(h)), dev->permanent_address, dev->addr_len))
		return -EFAULT;
	return 0;
}

struct feature_block {
	u32 available, requested, active, never_changed;
};

int get_features(net_device *dev, user_ptr<void> user)
{
	ethtool_value h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	u32 copy = h.data < FEATURE_WORDS ? h.data : FEATURE_WORDS;
	h.data = FEATURE_WORDS;
	feature_block blocks[FEATURE_WORDS];
	for (unsigned int i = 0; i < FEATURE_WORDS; i++) {
		unsigned int shift = 32 * i;
		blocks[i] = {static_cast<u32>(dev->changeable_features >> shift),
			     static_cast<u32>(dev->requested_features >> shift), static_cast<u32>(dev->features >> shift),
			     static_cast<u32>(NEVER_CHANGEABLE >> shift)};
	}
	if (copy_to_user(user, &h, sizeof(h)) || copy_to_user(user + static_cast<ptrdiff_t>(sizeof(h)), blocks, copy * sizeof(blocks[0])))
		return -EFAULT;
	return 0;
}

int set_features(net_device *dev, user_ptr<void> user)
{
	ethtool_value h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	if (h.data != FEATURE_WORDS)
		return -EINVAL;
	u32 words[FEATURE_WORDS][2];
	if (copy_from_user(words, user + static_cast<ptrdiff_t>(sizeof(h)), sizeof(words)))
		return -EFAULT;
	u64 valid = words[0][0] | static_cast<u64>(words[1][0]) << 32;
	u64 wanted = words[0][1] | static_cast<u64>(words[1][1]) << 32;
	if (valid >> FEATURE_NAMES)
		return -EINVAL;
	int ret = 0;
	if (valid & ~dev->changeable_features) {
		valid &= dev->changeable_features;
		ret |= 1;
	}
	dev->requested_features = (dev->requested_features & ~valid) | (wanted & valid);
	netdev_update_features(dev);
	if ((dev->requested_features ^ dev->features) & valid)
		ret |= 2;
	return ret;
}

int set_legacy_feature(net_device *dev, u64 bits, user_ptr<void> user)
{
	ethtool_value v;
	if (copy_from_user(&v, user, sizeof(v)))
		return -EFAULT;
	u64 mask = bits & dev->changeable_features;
	if (!mask)
		return -EOPNOTSUPP;
	if (v.data)
		dev->requested_features |= mask;
	else
		dev->requested_features &= ~mask;
	netdev_update_features(dev);
	return 0;
}

// A record the drivers fill from zero (or take), copied whole.
template <typename Fill>
int get_zeroed(user_ptr<void> user, u32 cmd, size_t size, Fill fill)
{
	u32 record[24] = {};
	record[0] = cmd;
	fill(record);
	return copy_to_user(user, record, size) ? -EFAULT : 0;
}

template <typename Take>
int set_record(user_ptr<void> user, size_t size, Take take)
{
	u32 record[24];
	if (copy_from_user(record, user, size))
		return -EFAULT;
	return take(record);
}

int run_command(net_device *dev, u32 cmd, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (const legacy_feature *f = legacy_of(cmd)) {
		if (cmd == f->get)
			return put_value(user, cmd, (dev->features & f->mask) ? 1 : 0);
		return set_legacy_feature(dev, f->mask, user);
	}
	switch (cmd) {
	case 0x01: {
		ethtool_link_settings s;
		int err = __ethtool_get_settings(dev, &s);
		if (err < 0)
			return err;
		return copy_to_user(user, &s, sizeof(s)) ? -EFAULT : 0;
	}
	case 0x02: {
		if (!ops->link_settings_set)
			return -EOPNOTSUPP;
		ethtool_link_settings s;
		if (copy_from_user(&s, user, sizeof(s)))
			return -EFAULT;
		return ops->link_settings_set(dev, &s);
	}
	case 0x03:
		return get_driver_info(dev, user);
	case 0x05:
		if (!ops->wake_on_lan_get)
			return -EOPNOTSUPP;
		return get_zeroed(user, cmd, 20, [&](u32 *r) { ops->wake_on_lan_get(dev, r); });
	case 0x06:
		if (!ops->wake_on_lan_set)
			return -EOPNOTSUPP;
		return set_record(user, 20, [&](u32 *r) { return ops->wake_on_lan_set(dev, r); });
	case 0x07:
		if (!ops->message_level_get)
			return -EOPNOTSUPP;
		return put_value(user, cmd, ops->message_level_get(dev));
	case 0x08:
		if (!ops->message_level_set)
			return -EOPNOTSUPP;
		return set_record(user, 8, [&](u32 *r) {
			ops->message_level_set(dev, r[1]);
			return 0;
		});
	case 0x09:
		if (!ops->autoneg_restart)
			return -EOPNOTSUPP;
		return ops->autoneg_restart(dev);
	case 0x0a:
		if (!ops->link_state_get)
			return -EOPNOTSUPP;
		return put_value(user, cmd, netif_running(dev) && ops->link_state_get(dev) ? 1 : 0);
	case 0x0e:
		if (!ops->coalesce_get)
			return -EOPNOTSUPP;
		return get_zeroed(user, cmd, 92, [&](u32 *r) { ops->coalesce_get(dev, r); });
	case 0x0f:
		if (!ops->coalesce_set)
			return -EOPNOTSUPP;
		return set_record(user, 92, [&](u32 *r) { return ops->coalesce_set(dev, r); });
	case 0x10:
		if (!ops->rings_get)
			return -EOPNOTSUPP;
		return get_zeroed(user, cmd, 36, [&](u32 *r) { ops->rings_get(dev, r); });
	case 0x11:
		if (!ops->rings_set)
			return -EOPNOTSUPP;
		return set_record(user, 36, [&](u32 *r) { return ops->rings_set(dev, r); });
	case 0x12:
		if (!ops->pause_get)
			return -EOPNOTSUPP;
		return get_zeroed(user, cmd, 16, [&](u32 *r) { ops->pause_get(dev, r); });
	case 0x13:
		if (!ops->pause_set)
			return -EOPNOTSUPP;
		return set_record(user, 16, [&](u32 *r) { return ops->pause_set(dev, r); });
	case 0x1b:
		return get_strings(dev, user);
	case 0x20:
		return get_permanent_address(dev, user);
	case 0x27:
		if (!ops->private_flags_get)
			return -EOPNOTSUPP;
		return put_value(user, cmd, ops->private_flags_get(dev));
	case 0x28:
		if (!ops->private_flags_set)
			return -EOPNOTSUPP;
		return set_record(user, 8, [&](u32 *r) { return ops->private_flags_set(dev, r[1]); });
	case 0x3a:
		return get_features(dev, user);
	case 0x3b:
		return set_features(dev, user);
	default:
		return -EOPNOTSUPP;
	}
}

}  // namespace

int __ethtool_get_settings(net_device *dev, ethtool_link_settings *cmd)
{
	ASSERT_RTNL();
	if (!dev->ethtool_ops->link_settings_get)
		return -EOPNOTSUPP;
	memset(cmd, 0, sizeof(*cmd));
	cmd->cmd = 1;
	return dev->ethtool_ops->link_settings_get(dev, cmd);
}

int dev_ethtool(net *ns, ifreq *ifr)
{
	net_device *dev = __dev_get_by_name(ns, ifr->ifr_name);
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	user_ptr<void> user(ifr->ifr_data);
	u32 cmd;
	if (get_user(cmd, user.cast<const u32>()))
		return -EFAULT;
	if (!any_user(cmd) && !ns_capable(ns->owner_userns, CAP_NET_ADMIN))
		return -EPERM;
	const ethtool_ops *ops = dev->ethtool_ops;
	if (ops->ioctl_begin) {
		int err = ops->ioctl_begin(dev);
		if (err < 0)
			return err;
	}
	u64 old_features = dev->features;
	int ret = run_command(dev, cmd, user);
	if (ops->ioctl_complete)
		ops->ioctl_complete(dev);
	if (old_features != dev->features)
		netdev_features_change(dev);
	return ret;
}

}  // namespace quarn
