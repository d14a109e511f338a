// The device-settings request (SIOCETHTOOL): the user's record starts
// with its command word; a command either any user may give or one that
// needs CAP_NET_ADMIN calls the driver's ethtool operations and copies
// the answer back (EEPROMs in page-sized chunks). The feature names, the
// hash-function names, the flag and legacy feature words and the
// system's hash key are served here.
#define QUARN_NET_FILE "net/core/ethtool.cpp"
#include "capability.h"
#include "err.h"
#include "errno.h"
#include "net/dev_ioctl.h"
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/utils.h"
#include "sched.h"
#include "task.h"
#include "timer.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"
#include "vmalloc.h"

namespace quarn {

namespace {

// Names travel as a flat array of slots of this size, so name n starts at byte 32 * n of the
// payload.
constexpr unsigned int ETH_GSTRING_LEN = 32;
constexpr int ETH_SS_FEATURES = 4;
constexpr int ETH_SS_RSS_HASH_FUNCS = 5;
// Row n of feature_names belongs to bit n of the 64-bit feature word, so rows must stay in bit
// order; row 34, "rx-checksum", is bit 34. The 45 bits take two 32-bit words, hence FEATURE_WORDS.
constexpr unsigned int FEATURE_NAMES = 45;
constexpr unsigned int FEATURE_WORDS = 2;
// These bits are the rows "vlan-challenged", "tx-lockless" and "netns-local". get_features reports
// them in never_changed.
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
	// A command absent from this table is not refused here: dev_ethtool then demands
	// CAP_NET_ADMIN. A new command is therefore privileged until it is added.
	static const u8 open[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b,
				  0x1d, 0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e,
				  0x2f, 0x30, 0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46, 0x48};
	for (u8 c : open)
		if (c == cmd)
			return true;
	return false;
}

// Serves both as a whole record with one value and as an 8-byte header, where data holds a length
// or a count and the payload follows.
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
	// The mask can cover several features. The get answers 1 if at least one of them is active,
	// and the set changes those of them the device lets the user change.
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

// Returns the number of strings in a set, or a negative error. The two sets kept in this file are
// answered without asking the driver.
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
	// The count replaces the user's len, which is not consulted, so the caller must have room for
	// the whole set. The feature names take 45 * 32 = 1440 bytes behind the 12-byte header.
	h.len = static_cast<u32>(count);
	size_t bytes = static_cast<size_t>(count) * ETH_GSTRING_LEN;
	// Zeroed memory keeps slots the driver leaves unfilled from carrying old kernel data to the
	// user. An empty set still allocates one byte, so null can only mean failure.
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
		// No parent device with a driver (the name is then empty).
		const char *driver = netdev_parent_driver_name(dev);
		if (!driver || !*driver)
			return -EOPNOTSUPP;
		strlcpy(info.driver, driver, sizeof(info.driver));
		strlcpy(info.bus_info, dev_name(dev->dev.parent), sizeof(info.bus_info));
	}
	if (ops->string_set_count) {
		// Sets 0, 1 and 2 give the self-test, statistics and private-flag counts. A negative
		// answer leaves the field at zero instead of failing the whole request.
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
	// On entry data is the room the user has for the address, and on return it is the real length.
	// With a 6-byte address, room for 4 gives -ETOOSMALL.
	if (h.data < dev->addr_len)
		return -ETOOSMALL;
	h.data = dev->addr_len;
	if (copy_to_user(user, &h, sizeof(h)) || copy_to_user(user + static_cast<ptrdiff_t>(sizeof(h)), dev->permanent_address, dev->addr_len))
		return -EFAULT;
	return 0;
}

// One 32-bit slice of the four feature masks, in the layout handed to the user.
struct feature_block {
	u32 available, requested, active, never_changed;
};

int get_features(net_device *dev, user_ptr<void> user)
{
	ethtool_value h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	// The user says how many blocks fit. With room for one, a single 16-byte block is copied, but
	// the header still reports two, so the caller learns the full size.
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

// Returns a negative error or a set of positive bits: 1 when some requested features cannot be
// changed on this device, 2 when a request was recorded but did not take effect. Zero means it was
// met in full.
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
	// Each pair holds the mask of bits to change and then their values, with word 0 as the low
	// half. Bit 34 is therefore bit 2 of word 1.
	u64 valid = words[0][0] | static_cast<u64>(words[1][0]) << 32;
	u64 wanted = words[0][1] | static_cast<u64>(words[1][1]) << 32;
	if (valid >> FEATURE_NAMES)
		return -EINVAL;
	int ret = 0;
	if (valid & ~dev->changeable_features) {
		valid &= dev->changeable_features;
		ret |= 1;
	}
	// Bits outside valid keep their earlier request.
	dev->requested_features = (dev->requested_features & ~valid) | (wanted & valid);
	netdev_update_features(dev);
	// The update may settle on other features than those requested, so the outcome is compared
	// with the request for the bits this call touched.
	if ((dev->requested_features ^ dev->features) & valid)
		ret |= 2;
	return ret;
}

int set_legacy_feature(net_device *dev, u64 bits, user_ptr<void> user)
{
	ethtool_value v;
	if (copy_from_user(&v, user, sizeof(v)))
		return -EFAULT;
	// Part of a group is enough: features the device does not let the user change are dropped, and
	// the call fails only when none is left.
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

// A record the driver takes, copied in whole.
template <typename Take>
int set_record(user_ptr<void> user, size_t size, Take take)
{
	u32 record[34];  // the largest, the flash request's 136 bytes
	// The size is not checked against the array, so callers must pass at most 136 bytes.
	if (copy_from_user(record, user, size))
		return -EFAULT;
	return take(record);
}


// A record only the driver reads, got from zero or set whole (-EOPNOTSUPP
// without the slot); a getter's error is returned.
template <auto Get>
int get_driver_record(net_device *dev, user_ptr<void> user, u32 cmd, size_t size)
{
	auto op = dev->ethtool_ops->*Get;
	if (!op)
		return -EOPNOTSUPP;
	// The words after the command start at zero, so whatever the getter leaves alone reaches the
	// user as zero. The array holds 96 bytes, enough for the largest record passed here, 92.
	u32 record[24] = {cmd};
	// Some getters return nothing and others an error. The choice is made at compile time from the
	// slot's type, since a void result could not be stored in err.
	if constexpr (__is_same(decltype(op(dev, record)), void)) {
		op(dev, record);
	} else {
		int err = op(dev, record);
		if (err)
			return err;
	}
	return copy_to_user(user, record, size) ? -EFAULT : 0;
}

template <auto Set>
int set_driver_record(net_device *dev, user_ptr<void> user, size_t size)
{
	auto op = dev->ethtool_ops->*Set;
	if (!op)
		return -EOPNOTSUPP;
	return set_record(user, size, [&](u32 *r) { return op(dev, r); });
}

// ---- Dumps, EEPROMs, tests and statistics ------------------------------------------------------

constexpr size_t CHUNK = 4096;

user_ptr<void> after(user_ptr<void> user, size_t header) { return user + static_cast<ptrdiff_t>(header); }

int get_register_dump(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->register_dump_get || !ops->register_dump_length)
		return -EOPNOTSUPP;
	ethtool_header h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	int len = ops->register_dump_length(dev);
	if (len < 0)
		return len;
	// The user's len may shorten the copy but not extend it. The buffer below still has the
	// driver's full length, because the shortened value does not size it.
	if (h.len > static_cast<u32>(len))
		h.len = static_cast<u32>(len);
	void *buf = nullptr;
	if (len) {
		buf = vzalloc(static_cast<unsigned long>(len));
		if (!buf)
			return -ENOMEM;
	}
	// With a length of zero the driver is still called, with a null buffer, so that it can fill in
	// the header.
	ops->register_dump_get(dev, &h, buf);
	int ret = 0;
	if (copy_to_user(user, &h, sizeof(h)) || (buf && copy_to_user(after(user, sizeof(h)), buf, h.len)))
		ret = -EFAULT;
	vfree(buf);
	return ret;
}

struct ethtool_eeprom {
	u32 cmd, magic, offset, len;
};

using eeprom_read_fn = int (*)(net_device *dev, void *arg, u8 *buf);

// Reads [offset, offset + len) of an EEPROM of total bytes in page-sized
// chunks behind the header, which goes back with the bytes delivered.
int eeprom_read_loop(net_device *dev, user_ptr<void> user, eeprom_read_fn read, u32 total)
{
	ethtool_eeprom e;
	if (copy_from_user(&e, user, sizeof(e)))
		return -EFAULT;
	// The sum is 32 bits wide, so the first test refuses both an empty range and one that wraps:
	// offset 0xFFFFFFF0 with len 0x20 gives 0x10. The second test may then trust the sum.
	if (e.offset + e.len <= e.offset || e.offset + e.len > total)
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(kmalloc(CHUNK, GFP_USER));
	if (!buf)
		return -ENOMEM;
	u32 start = e.offset, remaining = e.len, done = 0;
	int ret = 0;
	while (remaining) {
		// e is reused as the request for one chunk. A read of 10000 bytes becomes 4096, 4096 and
		// 1808, with offset moving along.
		e.len = remaining < CHUNK ? remaining : static_cast<u32>(CHUNK);
		ret = read(dev, &e, buf);
		if (ret)
			break;
		if (copy_to_user(after(user, sizeof(e) + done), buf, e.len)) {
			ret = -EFAULT;
			break;
		}
		e.offset += e.len;
		done += e.len;
		remaining -= e.len;
	}
	// The header is restored to the starting offset and the bytes delivered, also after a failure,
	// so the user can tell how much of the data arrived.
	e.len = done;
	e.offset = start;
	if (copy_to_user(user, &e, sizeof(e)))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

int set_eeprom(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->eeprom_write || !ops->eeprom_length || !ops->eeprom_length(dev))
		return -EOPNOTSUPP;
	ethtool_eeprom e;
	if (copy_from_user(&e, user, sizeof(e)))
		return -EFAULT;
	// The same wrap and bounds test as for reading, made before the first chunk is written to the
	// device.
	if (e.offset + e.len <= e.offset || e.offset + e.len > static_cast<u32>(ops->eeprom_length(dev)))
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(kmalloc(CHUNK, GFP_USER));
	if (!buf)
		return -ENOMEM;
	u32 remaining = e.len, done = 0;
	int ret = 0;
	while (remaining) {
		e.len = remaining < CHUNK ? remaining : static_cast<u32>(CHUNK);
		if (copy_from_user(buf, after(user, sizeof(e) + done), e.len)) {
			ret = -EFAULT;
			break;
		}
		// A failure part way leaves the earlier chunks written. The header is not copied back, so
		// the user gets the error without the position.
		ret = ops->eeprom_write(dev, &e, buf);
		if (ret)
			break;
		e.offset += e.len;
		done += e.len;
		remaining -= e.len;
	}
	kfree(buf);
	return ret;
}

// Self test (0x1a) and statistics (0x1d): count u64 values behind a
// 16- or 8-byte header from string set 0 or 1.
int get_u64_results(net_device *dev, user_ptr<void> user, int set)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	bool test = set == 0;
	if ((test ? !ops->self_test_run : !ops->statistics_get) || !ops->string_set_count)
		return -EOPNOTSUPP;
	int count = ops->string_set_count(dev, set);
	if (count < 0)
		return count;
	u32 head[4];
	// The self-test header has four words with the count in the last, and the statistics header
	// two words with the count in the second.
	size_t head_len = test ? 16 : 8;
	if (copy_from_user(head, user, head_len))
		return -EFAULT;
	// The driver's count replaces the user's, so the user's buffer must hold that many 8-byte
	// values behind the header.
	head[test ? 3 : 1] = static_cast<u32>(count);
	size_t bytes = static_cast<size_t>(count) * sizeof(u64);
	u64 *values = static_cast<u64 *>(kzalloc(bytes ? bytes : 1, GFP_USER));
	if (!values)
		return -ENOMEM;
	if (test)
		ops->self_test_run(dev, head, values);
	else
		ops->statistics_get(dev, head, values);
	int ret = 0;
	if (copy_to_user(user, head, head_len) || copy_to_user(after(user, head_len), values, bytes))
		ret = -EFAULT;
	kfree(values);
	return ret;
}

// ---- Identify -------------------------------------------------------------------------------------

enum identify_state { IDENTIFY_INACTIVE, IDENTIFY_ACTIVE, IDENTIFY_ON, IDENTIFY_OFF };
// One flag for all devices, so a second identify request gets -EBUSY even on another device. It is
// tested and changed with the RTNL held.
bool identify_busy;

// Must be entered with the RTNL held. The lock is dropped while the task sleeps, possibly without
// a time limit, and is held again on return.
int identify(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->identify_set)
		return -EOPNOTSUPP;
	if (identify_busy)
		return -EBUSY;
	ethtool_value v;
	if (copy_from_user(&v, user, sizeof(v)))
		return -EFAULT;
	int rc = ops->identify_set(dev, IDENTIFY_ACTIVE);
	if (rc < 0)
		return rc;
	identify_busy = true;
	// With the RTNL released the device could be unregistered, so a reference keeps it alive
	// through the wait.
	dev_hold(dev);
	rtnl_unlock();
	task_struct *self = get_current();
	if (rc == 0) {
		// The driver blinks by itself.
		schedule_timeout_interruptible(v.data ? static_cast<long>(v.data) * HZ : MAX_SCHEDULE_TIMEOUT);
	} else {
		// A positive answer from the driver is the number of blinks per second, each made of an on
		// and an off step. An answer of 2 gives four steps of HZ / 4 ticks: on, off, on, off.
		int steps = rc * 2;
		long interval = HZ / steps;
		rc = 0;
		u32 seconds = v.data;
		// One round lasts about a second. A data value of zero skips the countdown and blinks
		// until a signal arrives or the driver reports an error.
		do {
			for (int i = steps; i > 0 && rc == 0; i--) {
				rtnl_lock();
				rc = ops->identify_set(dev, (i & 1) ? IDENTIFY_OFF : IDENTIFY_ON);
				rtnl_unlock();
				if (rc)
					break;
				schedule_timeout_interruptible(interval);
				if (signal_pending(self))
					break;
			}
		} while (rc == 0 && !signal_pending(self) && (v.data == 0 || --seconds));
	}
	rtnl_lock();
	dev_put(dev);
	identify_busy = false;
	// Sent on the error and signal paths too, and its result is dropped, so rc still holds the
	// outcome of the blinking.
	ops->identify_set(dev, IDENTIFY_INACTIVE);
	return rc;
}

// ---- Flags --------------------------------------------------------------------------------------

struct flag_feature {
	// The flag word and the feature word number their bits differently, so the table pairs them:
	// flag 0x8000000 stands for feature bit 32.
	u32 flag;
	u64 feature;
};
constexpr flag_feature flag_features[] = {
	{0x8000, 1ull << 15}, {0x100, 1ull << 8}, {0x80, 1ull << 7}, {0x8000000, 1ull << 32}, {0x10000000, 1ull << 33},
};

u32 flags_of(u64 features)
{
	u32 flags = 0;
	for (const flag_feature &f : flag_features)
		if (features & f.feature)
			flags |= f.flag;
	return flags;
}

int set_flags(net_device *dev, user_ptr<void> user)
{
	ethtool_value v;
	if (copy_from_user(&v, user, sizeof(v)))
		return -EFAULT;
	u64 mapped = 0, all = 0;
	u32 known = 0;
	for (const flag_feature &f : flag_features) {
		known |= f.flag;
		all |= f.feature;
		if (v.data & f.flag)
			mapped |= f.feature;
	}
	if (v.data & ~known)
		return -EINVAL;
	// The flag word is a full statement of the wanted state, so a clear flag asks for the feature
	// to be turned off. Features without a flag are masked out.
	u64 changed = (mapped ^ dev->features) & all;
	// Nothing is applied if even one changed feature is fixed. The error tells the cases apart:
	// -EINVAL when others could have changed, -EOPNOTSUPP when none could.
	if (changed & ~dev->changeable_features)
		return (changed & dev->changeable_features) ? -EINVAL : -EOPNOTSUPP;
	dev->requested_features = (dev->requested_features & ~changed) | (mapped & changed);
	netdev_update_features(dev);
	return 0;
}

// ---- Receive classification and RSS ------------------------------------------------------------

constexpr size_t RXNFC_SIZE = 192;
constexpr size_t RXNFC_LEGACY = 16;
// The rule list starts at byte 188, inside the 192-byte record, and the word just before it, at
// byte 184, holds the rule count.
constexpr size_t RXNFC_RULES_AT = 188;
constexpr u32 RXNFC_MAX_RULES = 0x200000;
constexpr u32 GET_RX_RINGS = 0x2d;

int get_rxnfc(net_device *dev, u32 cmd, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->rx_classification_get)
		return -EOPNOTSUPP;
	// Command 0x29 has a short form of the record, so no more than 16 bytes of the user's memory
	// are read or written. The rest of the array stays zero for the driver.
	size_t size = cmd == 0x29 ? RXNFC_LEGACY : RXNFC_SIZE;
	u32 record[RXNFC_SIZE / 4] = {};
	if (copy_from_user(record, user, size))
		return -EFAULT;
	u32 rule_count = record[RXNFC_RULES_AT / 4 - 1];
	u32 *rules = nullptr;
	if (cmd == 0x30 && rule_count) {
		// The user chooses the count, so it is capped before the allocation; the limit allows 8
		// MiB of 32-bit entries.
		if (rule_count > RXNFC_MAX_RULES)
			return -ENOMEM;
		rules = static_cast<u32 *>(kcalloc(rule_count, sizeof(u32), GFP_USER));
		if (!rules)
			return -ENOMEM;
	}
	int ret = ops->rx_classification_get(dev, record, rules);
	// A driver may return a positive number on success, which is turned into zero for the user.
	if (ret >= 0) {
		ret = 0;
		// The order matters: the record's last four bytes overlap the first list entry, so the
		// list has to be written after the record.
		if (copy_to_user(user, record, size) ||
		    (rules && copy_to_user(after(user, RXNFC_RULES_AT), rules, rule_count * sizeof(u32))))
			ret = -EFAULT;
	}
	kfree(rules);
	return ret;
}

int set_rxnfc(net_device *dev, u32 cmd, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->rx_classification_set)
		return -EOPNOTSUPP;
	size_t size = cmd == 0x2a ? RXNFC_LEGACY : RXNFC_SIZE;
	u32 record[RXNFC_SIZE / 4] = {};
	if (copy_from_user(record, user, size))
		return -EFAULT;
	int ret = ops->rx_classification_set(dev, record);
	if (ret)
		return ret;
	// Only command 0x32 returns the record, which lets the user see what the driver changed in it.
	if (cmd == 0x32 && copy_to_user(user, record, size))
		return -EFAULT;
	return 0;
}

// The driver's receive-ring count (classification command 0x2d).
int rx_ring_count(net_device *dev, u32 *rings)
{
	u32 record[RXNFC_SIZE / 4] = {GET_RX_RINGS};
	// Callers check that the rx_classification_get slot is filled before coming here.
	int ret = dev->ethtool_ops->rx_classification_get(dev, record, nullptr);
	if (ret < 0)
		return ret;
	*rings = record[2];  // the low word of the 64-bit data
	return 0;
}

// A table from the user (or the default spread) with every entry below
// the ring count.
int rss_table_from(user_ptr<void> src, u32 *table, u32 size, u32 rings, bool dflt)
{
	// The default deals the rings out in turn: with 4 rings the entries run 0, 1, 2, 3, 0 and so
	// on. Without rings they are all zero, which avoids dividing by zero.
	for (u32 i = 0; i < size; i++)
		table[i] = rings ? i % rings : 0;
	if (dflt)
		return 0;
	if (copy_from_user(table, src, size * sizeof(u32)))
		return -EFAULT;
	// An entry naming a ring the device lacks rejects the whole table before the driver sees it.
	for (u32 i = 0; i < size; i++)
		if (table[i] >= rings)
			return -EINVAL;
	return 0;
}

int get_rxfh_indir(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->rss_table_size || !ops->rss_get)
		return -EOPNOTSUPP;
	u32 size = ops->rss_table_size(dev);
	if (!size)
		return -EOPNOTSUPP;
	ethtool_value h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	u32 asked = h.data;
	// The real size goes out before the room is judged. A caller can thus pass zero to ask for the
	// size, and one with too little room learns it along with -EINVAL.
	h.data = size;
	if (copy_to_user(user, &h, sizeof(h)))
		return -EFAULT;
	if (asked == 0)
		return 0;
	if (asked < size)
		return -EINVAL;
	u32 *table = static_cast<u32 *>(kcalloc(size, sizeof(u32), GFP_USER));
	if (!table)
		return -ENOMEM;
	int ret = ops->rss_get(dev, table, nullptr, nullptr);
	if (!ret && copy_to_user(after(user, sizeof(h)), table, size * sizeof(u32)))
		ret = -EFAULT;
	kfree(table);
	return ret;
}

int set_rxfh_indir(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->rss_table_size || !ops->rss_set || !ops->rx_classification_get)
		return -EOPNOTSUPP;
	u32 size = ops->rss_table_size(dev);
	if (!size)
		return -EOPNOTSUPP;
	ethtool_value h;
	if (copy_from_user(&h, user, sizeof(h)))
		return -EFAULT;
	// Zero asks for the default spread; otherwise the table must have exactly the device's size,
	// so partial updates are refused.
	if (h.data != 0 && h.data != size)
		return -EINVAL;
	u32 rings;
	int ret = rx_ring_count(dev, &rings);
	if (ret)
		return ret;
	u32 *table = static_cast<u32 *>(kcalloc(size, sizeof(u32), GFP_USER));
	if (!table)
		return -ENOMEM;
	ret = rss_table_from(after(user, sizeof(h)), table, size, rings, h.data == 0);
	// A null key is passed because this command carries the table alone.
	if (!ret)
		ret = ops->rss_set(dev, table, nullptr, 0);
	kfree(table);
	return ret;
}

// Header of the combined hash request: indir_size counts 32-bit table entries and key_size counts
// bytes. The table comes first behind the header, then the key.
struct ethtool_rxfh {
	u32 cmd, context, indir_size, key_size;
	u8 hfunc;
	u8 reserved8[3];
	u32 reserved32;
};
static_assert(sizeof(ethtool_rxfh) == 24);
// Needed as a separate mark because an indir_size of zero already means "restore the default
// table".
constexpr u32 RXFH_INDIR_NO_CHANGE = 0xFFFFFFFF;

// Nonzero reserved fields are refused instead of ignored, so that they can be given a meaning
// later without misreading callers that left rubbish in them.
bool rxfh_reserved_set(const ethtool_rxfh &r)
{
	return r.context || r.reserved8[0] || r.reserved8[1] || r.reserved8[2] || r.reserved32;
}

int get_rxfh(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	// The driver needs rss_get and at least one of the two size calls; a missing one counts as
	// size zero.
	if ((!ops->rss_table_size && !ops->rss_key_size) || !ops->rss_get)
		return -EOPNOTSUPP;
	u32 dev_indir = ops->rss_table_size ? ops->rss_table_size(dev) : 0;
	u32 dev_key = ops->rss_key_size ? ops->rss_key_size(dev) : 0;
	ethtool_rxfh r;
	if (copy_from_user(&r, user, sizeof(r)))
		return -EFAULT;
	if (rxfh_reserved_set(r))
		return -EINVAL;
	u32 want_indir = r.indir_size, want_key = r.key_size;
	r.indir_size = dev_indir;
	r.key_size = dev_key;
	// The device's sizes are reported before the requested ones are checked, so a first call with
	// zero sizes, or a call refused with -EINVAL, still tells the user what to allocate.
	if (copy_to_user(user, &r, sizeof(r)))
		return -EFAULT;
	if ((want_indir && want_indir != dev_indir) || (want_key && want_key != dev_key))
		return -EINVAL;
	size_t table_bytes = want_indir * sizeof(u32);
	// Table and key share one buffer in the order the user expects. With 128 entries and a 40-byte
	// key, the key starts at byte 512 of 552.
	size_t bytes = table_bytes + want_key;
	u8 *buf = static_cast<u8 *>(kzalloc(bytes ? bytes : 1, GFP_USER));
	if (!buf)
		return -ENOMEM;
	u8 hfunc = 0;
	// A null pointer tells the driver that the part was not asked for.
	int ret = ops->rss_get(dev, want_indir ? reinterpret_cast<u32 *>(buf) : nullptr,
			       want_key ? buf + table_bytes : nullptr, &hfunc);
	if (!ret) {
		// The header went out before the driver was called, so the hash function is patched into
		// it alone.
		if (copy_to_user(user + static_cast<ptrdiff_t>(__builtin_offsetof(ethtool_rxfh, hfunc)), &hfunc, 1) ||
		    copy_to_user(after(user, sizeof(r)), buf, bytes))
			ret = -EFAULT;
	}
	kfree(buf);
	return ret;
}

int set_rxfh(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->rx_classification_get || !ops->rss_set)
		return -EOPNOTSUPP;
	u32 dev_indir = ops->rss_table_size ? ops->rss_table_size(dev) : 0;
	u32 dev_key = ops->rss_key_size ? ops->rss_key_size(dev) : 0;
	ethtool_rxfh r;
	if (copy_from_user(&r, user, sizeof(r)))
		return -EFAULT;
	if (rxfh_reserved_set(r))
		return -EINVAL;
	// A size must be zero or match the device, with the no-change mark also allowed for the table.
	// The last test refuses a request that would change neither table, key nor hash function.
	if ((r.indir_size && r.indir_size != RXFH_INDIR_NO_CHANGE && r.indir_size != dev_indir) ||
	    (r.key_size && r.key_size != dev_key) ||
	    (r.indir_size == RXFH_INDIR_NO_CHANGE && r.key_size == 0 && r.hfunc == 0))
		return -EINVAL;
	u32 rings;
	int ret = rx_ring_count(dev, &rings);
	if (ret)
		return ret;
	bool keep_table = r.indir_size == RXFH_INDIR_NO_CHANGE;
	size_t table_bytes = keep_table ? 0 : dev_indir * sizeof(u32);
	// The extra byte keeps the size above zero when the table is kept and the device has no key.
	u8 *buf = static_cast<u8 *>(kzalloc(table_bytes + dev_key + 1, GFP_USER));
	if (!buf)
		return -ENOMEM;
	u32 *table = keep_table ? nullptr : reinterpret_cast<u32 *>(buf);
	u8 *key = r.key_size ? buf + table_bytes : nullptr;
	// table_bytes places the key in the kernel buffer, while user_table counts the table bytes the
	// caller sent. They differ when indir_size is zero: the default table fills the buffer, but
	// nothing is read for it.
	size_t user_table = (keep_table || r.indir_size == 0) ? 0 : dev_indir * sizeof(u32);
	if (table)
		ret = rss_table_from(after(user, sizeof(r)), table, dev_indir, rings, r.indir_size == 0);
	if (!ret && key && copy_from_user(key, after(user, sizeof(r) + user_table), r.key_size))
		ret = -EFAULT;
	// A null table or key leaves that part out of the request.
	if (!ret)
		ret = ops->rss_set(dev, table, key, r.hfunc);
	kfree(buf);
	return ret;
}

// ---- String-set info, dumps, tunables ----------------------------------------------------------

struct ethtool_sset_info {
	// Bit n of sset_mask asks for string set n. The counts follow the 16-byte header.
	u32 cmd, reserved;
	u64 sset_mask;
};
static_assert(sizeof(ethtool_sset_info) == 16);

int get_sset_info(net_device *dev, user_ptr<void> user)
{
	ethtool_sset_info info;
	if (copy_from_user(&info, user, sizeof(info)))
		return -EFAULT;
	u64 mask = info.sset_mask;
	if (!mask)
		return 0;
	// One slot per requested bit is the most that can be filled.
	u32 *counts = static_cast<u32 *>(kcalloc(static_cast<size_t>(__builtin_popcountll(mask)), sizeof(u32), GFP_USER));
	if (!counts)
		return -ENOMEM;
	const ethtool_ops *ops = dev->ethtool_ops;
	info.sset_mask = 0;
	unsigned int n = 0;
	int ret = 0;
	for (int set = 0; set < 64; set++) {
		if (!(mask & (1ull << set)))
			continue;
		int count;
		if (set == ETH_SS_FEATURES || set == ETH_SS_RSS_HASH_FUNCS)
			count = string_count(dev, set);
		else if (!ops->string_set_count || !ops->strings_get)
			count = -EOPNOTSUPP;
		else
			count = ops->string_set_count(dev, set);
		// Sets that fail lose their bit and take no slot, so the counts are packed in order of the
		// bits left. If mask 0x12 asks for sets 1 and 4 and only 4 exists, the answer is mask 0x10
		// and the single count 45.
		if (count >= 0) {
			info.sset_mask |= 1ull << set;
			counts[n++] = static_cast<u32>(count);
		}
	}
	info.cmd = 0x37;
	if (copy_to_user(user, &info, sizeof(info)) || copy_to_user(after(user, sizeof(info)), counts, n * sizeof(u32)))
		ret = -EFAULT;
	kfree(counts);
	return ret;
}

struct ethtool_dump {
	u32 cmd, version, flag, len;
};

int get_dump_flag(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->dump_flag_get)
		return -EOPNOTSUPP;
	ethtool_dump d;
	if (copy_from_user(&d, user, sizeof(d)))
		return -EFAULT;
	int ret = ops->dump_flag_get(dev, &d);
	if (ret)
		return ret;
	return copy_to_user(user, &d, sizeof(d)) ? -EFAULT : 0;
}

int get_dump_data(net_device *dev, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->dump_data_get || !ops->dump_flag_get)
		return -EOPNOTSUPP;
	ethtool_dump d;
	if (copy_from_user(&d, user, sizeof(d)))
		return -EFAULT;
	ethtool_dump tmp = {0x3f, 0, 0, 0};
	int ret = ops->dump_flag_get(dev, &tmp);
	if (ret)
		return ret;
	// The driver's answer in tmp says how large the dump is, and the user's len says how much
	// fits. The smaller one is delivered, and zero from either side ends in -EFAULT.
	u32 len = tmp.len < d.len ? tmp.len : d.len;
	if (!len)
		return -EFAULT;
	// The buffer has the full dump size even when the user takes less, while d.len tells the
	// driver the shorter length.
	void *data = vzalloc(tmp.len);
	if (!data)
		return -ENOMEM;
	d.len = len;
	ret = ops->dump_data_get(dev, &d, data);
	if (!ret && (copy_to_user(user, &d, sizeof(d)) || copy_to_user(after(user, sizeof(d)), data, len)))
		ret = -EFAULT;
	vfree(data);
	return ret;
}

// Describes one setting by id, type and length; its value follows the 16-byte header.
struct ethtool_tunable {
	u32 cmd, id, type_id, len;
};
constexpr u32 TUNABLE_RX_COPYBREAK = 1, TUNABLE_TX_COPYBREAK = 2, TUNABLE_U32 = 3;

int tunable(net_device *dev, user_ptr<void> user, bool set)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	if (set ? !ops->tunable_set : !ops->tunable_get)
		return -EOPNOTSUPP;
	ethtool_tunable t;
	if (copy_from_user(&t, user, sizeof(t)))
		return -EFAULT;
	// Only the two copybreak settings are known, both 32-bit. Fixing the length at 4 is what lets
	// a single u32 serve as the buffer for the driver in both directions.
	if ((t.id != TUNABLE_RX_COPYBREAK && t.id != TUNABLE_TX_COPYBREAK) || t.len != 4 || t.type_id != TUNABLE_U32)
		return -EINVAL;
	u32 value = 0;
	int ret;
	if (set) {
		if (copy_from_user(&value, after(user, sizeof(t)), sizeof(value)))
			return -EFAULT;
		ret = ops->tunable_set(dev, &t, &value);
	} else {
		ret = ops->tunable_get(dev, &t, &value);
		if (!ret && copy_to_user(after(user, sizeof(t)), &value, sizeof(value)))
			ret = -EFAULT;
	}
	return ret;
}

struct ethtool_module_info {
	u32 cmd, type, eeprom_len, reserved[8];
};
static_assert(sizeof(ethtool_module_info) == 44);

int module_info(net_device *dev, ethtool_module_info *info)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	return ops->module_info_get ? ops->module_info_get(dev, info) : -EOPNOTSUPP;
}

// Dispatches one command. It runs between the driver's ioctl_begin and ioctl_complete calls, so a
// case returns its result instead of leaving by another path.
int run_command(net_device *dev, u32 cmd, user_ptr<void> user)
{
	const ethtool_ops *ops = dev->ethtool_ops;
	// The legacy commands are settled by table before the switch, which is why their numbers have
	// no case there.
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
		return get_driver_record<&ethtool_ops::wake_on_lan_get>(dev, user, cmd, 20);
	case 0x06:
		return set_driver_record<&ethtool_ops::wake_on_lan_set>(dev, user, 20);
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
		// The driver is asked for the link only while the interface is running; a stopped one
		// reports 0.
		return put_value(user, cmd, netif_running(dev) && ops->link_state_get(dev) ? 1 : 0);
	case 0x0e:
		return get_driver_record<&ethtool_ops::coalesce_get>(dev, user, cmd, 92);
	case 0x0f:
		return set_driver_record<&ethtool_ops::coalesce_set>(dev, user, 92);
	case 0x10:
		return get_driver_record<&ethtool_ops::rings_get>(dev, user, cmd, 36);
	case 0x11:
		return set_driver_record<&ethtool_ops::rings_set>(dev, user, 36);
	case 0x12:
		return get_driver_record<&ethtool_ops::pause_get>(dev, user, cmd, 16);
	case 0x13:
		return set_driver_record<&ethtool_ops::pause_set>(dev, user, 16);
	case 0x04:
		return get_register_dump(dev, user);
	case 0x0b:
		if (!ops->eeprom_read || !ops->eeprom_length || !ops->eeprom_length(dev))
			return -EOPNOTSUPP;
		return eeprom_read_loop(dev, user, ops->eeprom_read, static_cast<u32>(ops->eeprom_length(dev)));
	case 0x0c:
		return set_eeprom(dev, user);
	case 0x1a:
		return get_u64_results(dev, user, 0);
	case 0x1c:
		return identify(dev, user);
	case 0x1d:
		return get_u64_results(dev, user, 1);
	case 0x25:
		return put_value(user, cmd, flags_of(dev->features));
	case 0x26:
		return set_flags(dev, user);
	case 0x29:
	case 0x2d:
	case 0x2e:
	case 0x2f:
	case 0x30:
		return get_rxnfc(dev, cmd, user);
	case 0x2a:
	case 0x31:
	case 0x32:
		return set_rxnfc(dev, cmd, user);
	case 0x33:
		if (!ops->flash_write)
			return -EOPNOTSUPP;
		return set_record(user, 136, [&](u32 *r) {
			// The record ends in text supplied by the user, so its last byte is forced to zero
			// before the driver reads it as a string.
			reinterpret_cast<u8 *>(r)[135] = 0;
			return ops->flash_write(dev, r);
		});
	case 0x34: {
		if (!ops->reset_components)
			return -EOPNOTSUPP;
		ethtool_value v;
		if (copy_from_user(&v, user, sizeof(v)))
			return -EFAULT;
		// The driver gets a pointer to data and may change it, so the record is copied back on
		// success.
		int ret = ops->reset_components(dev, &v.data);
		if (ret)
			return ret;
		return copy_to_user(user, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case 0x37:
		return get_sset_info(dev, user);
	case 0x38:
		return get_rxfh_indir(dev, user);
	case 0x39:
		return set_rxfh_indir(dev, user);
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
	case 0x3c:
		return get_driver_record<&ethtool_ops::channels_get>(dev, user, cmd, 36);
	case 0x3d:
		return set_driver_record<&ethtool_ops::channels_set>(dev, user, 36);
	case 0x3e:
		return set_driver_record<&ethtool_ops::dump_set>(dev, user, 16);
	case 0x3f:
		return get_dump_flag(dev, user);
	case 0x40:
		return get_dump_data(dev, user);
	case 0x41: {
		u32 r[11] = {0x41};
		int ret;
		if (ops->timestamp_info_get) {
			ret = ops->timestamp_info_get(dev, r);
		} else {
			r[1] = 0x18;  // software receive and reporting
			r[2] = static_cast<u32>(-1);
			ret = 0;
		}
		if (ret)
			return ret;
		return copy_to_user(user, r, sizeof(r)) ? -EFAULT : 0;
	}
	case 0x42: {
		ethtool_module_info info;
		if (copy_from_user(&info, user, sizeof(info)))
			return -EFAULT;
		int ret = module_info(dev, &info);
		if (ret)
			return ret;
		return copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
	}
	case 0x43: {
		// The module's EEPROM length is known only to the driver, so the info call comes first and
		// its eeprom_len becomes the bound for the read.
		ethtool_module_info info = {0x42, 0, 0, {}};
		int ret = module_info(dev, &info);
		if (ret)
			return ret;
		if (!ops->module_eeprom_read)
			return -EOPNOTSUPP;
		return eeprom_read_loop(dev, user, ops->module_eeprom_read, info.eeprom_len);
	}
	case 0x44:
		return get_driver_record<&ethtool_ops::eee_get>(dev, user, cmd, 40);
	case 0x45:
		return set_driver_record<&ethtool_ops::eee_set>(dev, user, 40);
	case 0x46:
		return get_rxfh(dev, user);
	case 0x47:
		return set_rxfh(dev, user);
	case 0x48:
	case 0x49:
		return tunable(dev, user, cmd == 0x49);
	default:
		return -EOPNOTSUPP;
	}
}

}  // namespace

// The caller must hold the RTNL. The record is cleared before the driver fills it, which matters
// because run_command passes an uninitialised one and then copies all of it to the user.
int __ethtool_get_settings(net_device *dev, ethtool_link_settings *cmd)
{
	ASSERT_RTNL();
	if (!dev->ethtool_ops->link_settings_get)
		return -EOPNOTSUPP;
	memset(cmd, 0, sizeof(*cmd));
	cmd->cmd = 1;
	return dev->ethtool_ops->link_settings_get(dev, cmd);
}

u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(net_device *, void *info)
{
	u32 *r = static_cast<u32 *>(info);
	r[1] = 0x1a;  // software transmit, receive and reporting
	r[2] = static_cast<u32>(-1);
	return 0;
}

// One hash key for the whole system, so devices that take it from netdev_rss_key_fill hash alike.
// It stays zero until the first call there.
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];

void netdev_rss_key_fill(void *buffer, size_t len)
{
	// Random bytes are drawn on the first call and kept, so later callers get the same key. A
	// longer buffer is filled only up to the key's length, and the bytes beyond are left
	// untouched.
	net_get_random_once(netdev_rss_key, sizeof(netdev_rss_key));
	memcpy(buffer, netdev_rss_key, len < sizeof(netdev_rss_key) ? len : sizeof(netdev_rss_key));
}

// Must be called with the RTNL held, as identify releases and retakes it. The order is device
// lookup, command word, privilege check, then the driver, so an unprivileged request is refused
// before a driver operation runs.
int dev_ethtool(net *ns, ifreq *ifr)
{
	net_device *dev = __dev_get_by_name(ns, ifr->ifr_name);
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	user_ptr<void> user(ifr->ifr_data);
	u32 cmd;
	if (get_user(cmd, user.cast<const u32>()))
		return -EFAULT;
	// The capability is checked in the user namespace that owns this network namespace, so a
	// container's administrator can manage its own devices.
	if (!any_user(cmd) && !ns_capable(ns->owner_userns, CAP_NET_ADMIN))
		return -EPERM;
	const ethtool_ops *ops = dev->ethtool_ops;
	if (ops->ioctl_begin) {
		int err = ops->ioctl_begin(dev);
		if (err < 0)
			return err;
	}
	// Several commands can change the features on the way, so they are compared once at the end,
	// and listeners are told only about a real change, also when the command itself returned an
	// error.
	u64 old_features = dev->features;
	int ret = run_command(dev, cmd, user);
	if (ops->ioctl_complete)
		ops->ioctl_complete(dev);
	if (old_features != dev->features)
		netdev_features_change(dev);
	return ret;
}

}  // namespace quarn
