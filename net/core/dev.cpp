// The network device record and its registry: allocation and release of
// a record with its queues, the lookups by name, index, type, flags and
// hardware address, the choice of names and indexes, the device event
// chain, statistics, the device messages, the boot-time interface map and
// the device core's start-up.
//
// Changes of the registry and event delivery run under RTNL; readers walk
// the list and the hashes under RCU or under RTNL.
#define QUARN_NET_FILE "net/core/dev.cpp"

#include "net/dst.h"
#include "net/netdevice.h"

#include "cmdline.h"
#include "ctype.h"
#include "bitops.h"
#include "dcache.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "kstrtox.h"
#include "net/ethtool.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "page.h"
#include "panic.h"
#include "percpu.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "timekeeping.h"
#include "vsprintf.h"
#include "wait.h"

namespace quarn {

RAW_NOTIFIER_HEAD(netdev_chain);
seqcount devnet_rename_seq;
atomic_t netstamp_users;
bool netdev_boot_phase = true;
const ethtool_ops default_ethtool_ops = {};

namespace {

constexpr u32 GOLDEN_RATIO_PRIME_32 = 0x9E370001;

hash_list_head *dev_name_hash(net *ns, const char *name)
{
	u32 hash = full_name_hash(name, static_cast<unsigned int>(strnlen(name, IFNAMSIZ)));
	return &ns->device_name_hash[(hash * GOLDEN_RATIO_PRIME_32) >> (32 - NETDEV_HASHBITS)];
}

hash_list_head *dev_index_hash(net *ns, int ifindex)
{
	return &ns->device_index_hash[static_cast<unsigned int>(ifindex) & (NETDEV_HASHENTRIES - 1)];
}

void dev_base_seq_inc(net *ns)
{
	while (++ns->device_list_seq == 0)
		;
}

#define for_each_netdev(ns, d) list_for_each_entry(d, &(ns)->device_list, device_list_link)

}  // namespace

// ---- Allocation --------------------------------------------------------------------------------

namespace {

void *netdev_queue_array_alloc(size_t size)
{
	void *p = kzalloc(size, GFP_KERNEL | GFP_NO_WARN | GFP_RETRY_HARD);
	return p ? p : vzalloc(size);
}

int netif_alloc_netdev_queues(net_device *dev)
{
	unsigned int count = dev->tx_queue_count;
	if (count < 1 || count > 0xffff)
		return -EINVAL;
	auto *tx = static_cast<netdev_tx_queue *>(netdev_queue_array_alloc(count * sizeof(netdev_tx_queue)));
	if (!tx)
		return -ENOMEM;
	dev->tx_queues = tx;
	for (unsigned int i = 0; i < count; i++) {
		tx[i].dev = dev;
		tx[i].tx_lock_owner = -1;
		dql_init(&tx[i].dql, HZ);
	}
	return 0;
}

int netif_alloc_rx_queues(net_device *dev)
{
	unsigned int count = dev->rx_queue_count;
	if (count < 1 || count > 0xffff)
		return -EINVAL;
	auto *rx = static_cast<netdev_rx_queue *>(netdev_queue_array_alloc(count * sizeof(netdev_rx_queue)));
	if (!rx)
		return -ENOMEM;
	dev->rx_queues = rx;
	for (unsigned int i = 0; i < count; i++)
		rx[i].dev = dev;
	return 0;
}

}  // namespace

void netdev_release_memory(net_device *dev) { kvfree(reinterpret_cast<u8 *>(dev) - dev->alloc_padding); }

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, u8 name_assign_type, void (*setup)(net_device *dev),
			     unsigned int txqs, unsigned int rxqs)
{
	if (txqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
		return nullptr;
	}
	if (rxqs < 1) {
		pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
		return nullptr;
	}
	size_t alloc_size = sizeof(net_device);
	if (sizeof_priv) {
		alloc_size = (alloc_size + NETDEV_ALIGN - 1) & ~static_cast<size_t>(NETDEV_ALIGN - 1);
		alloc_size += static_cast<size_t>(sizeof_priv);
	}
	alloc_size += NETDEV_ALIGN - 1;
	auto *p = static_cast<u8 *>(kzalloc(alloc_size, GFP_KERNEL | GFP_NO_WARN | GFP_RETRY_HARD));
	if (!p)
		p = static_cast<u8 *>(vzalloc(alloc_size));
	if (!p)
		return nullptr;
	auto *dev = reinterpret_cast<net_device *>((reinterpret_cast<uintptr_t>(p) + NETDEV_ALIGN - 1) & ~uintptr_t(NETDEV_ALIGN - 1));
	dev->alloc_padding = static_cast<u16>(reinterpret_cast<u8 *>(dev) - p);
	dev->refcount = static_cast<int *>(__alloc_percpu(sizeof(int), alignof(int)));
	if (!dev->refcount)
		goto free_dev;
	if (dev_addr_init(dev))
		goto free_refcount;
	dev_mc_init(dev);
	dev_uc_init(dev);
	dev->gso_max_size = 65536;
	dev->gso_max_segs = 65535;
	dev->gso_min_segs = 0;
	INIT_LIST_HEAD(&dev->napi_contexts);
	INIT_LIST_HEAD(&dev->unregister_link);
	INIT_LIST_HEAD(&dev->close_link);
	INIT_LIST_HEAD(&dev->link_watch_link);
	INIT_LIST_HEAD(&dev->upper_neighbours);
	INIT_LIST_HEAD(&dev->lower_neighbours);
	INIT_LIST_HEAD(&dev->all_upper);
	INIT_LIST_HEAD(&dev->all_lower);
	INIT_LIST_HEAD(&dev->device_taps);
	INIT_LIST_HEAD(&dev->device_handlers);
	INIT_LIST_HEAD(&dev->device_list_link);
	INIT_LIST_HEAD(&dev->todo_link);
	dev->private_flags = priv_flag_xmit_dst_release | priv_flag_xmit_dst_release_perm;
	setup(dev);
	dev->tx_queue_count = dev->tx_queues_in_use = txqs;
	if (netif_alloc_netdev_queues(dev))
		goto free_all;
	dev->rx_queue_count = dev->rx_queues_in_use = rxqs;
	if (netif_alloc_rx_queues(dev))
		goto free_all;
	strlcpy(dev->name, name, IFNAMSIZ);
	dev->name_assign_type = name_assign_type;
	dev->netdev_group = 0;
	if (!dev->ethtool_ops)
		dev->ethtool_ops = &default_ethtool_ops;
	return dev;
free_all:
	free_netdev(dev);
	return nullptr;
free_refcount:
	free_percpu(dev->refcount);
free_dev:
	netdev_release_memory(dev);
	return nullptr;
}

void free_netdev(net_device *dev)
{
	kvfree(dev->tx_queues);
	dev->tx_queues = nullptr;
	kvfree(dev->rx_queues);
	dev->rx_queues = nullptr;
	kfree(dev->ingress_queue);
	dev->ingress_queue = nullptr;
	dev_addr_flush(dev);
	list_link *pos, *n;
	list_for_each_safe(pos, n, &dev->napi_contexts)
		netif_napi_del(container_of(pos, &napi_context::device_link));
	free_percpu(dev->refcount);
	dev->refcount = nullptr;
	// A record that never registered has no sysfs user.
	if (dev->reg_state == reg_state_uninitialized) {
		netdev_release_memory(dev);
		return;
	}
	dev->reg_state = reg_state_released;
	put_device(&dev->dev);
}

int init_dummy_netdev(net_device *dev)
{
	memset(dev, 0, sizeof(net_device));
	INIT_LIST_HEAD(&dev->napi_contexts);
	dev->reg_state = reg_state_dummy;
	set_bit(dev_state_present, &dev->link_state);
	set_bit(dev_state_running, &dev->link_state);
	return 0;
}

void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops)
{
	if (dev->ethtool_ops == &default_ethtool_ops)
		dev->ethtool_ops = ops;
}

int netif_get_num_default_rss_queues() { return 1; }

u64 passthru_features_check(skbuff *, net_device *, u64 features) { return features; }

// ---- Lookups -----------------------------------------------------------------------------------

net_device *__dev_get_by_name(net *ns, const char *name)
{
	if (!ns->device_name_hash)
		return nullptr;
	hash_list_node *pos;
	hlist_for_each(pos, dev_name_hash(ns, name)) {
		net_device *dev = container_of(pos, &net_device::name_hash_link);
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	}
	return nullptr;
}

net_device *dev_get_by_name_rcu(net *ns, const char *name) { return __dev_get_by_name(ns, name); }

net_device *dev_get_by_name(net *ns, const char *name)
{
	rcu_read_lock();
	net_device *dev = dev_get_by_name_rcu(ns, name);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

net_device *__dev_get_by_index(net *ns, int ifindex)
{
	if (!ns->device_index_hash)
		return nullptr;
	hash_list_node *pos;
	hlist_for_each(pos, dev_index_hash(ns, ifindex)) {
		net_device *dev = container_of(pos, &net_device::index_hash_link);
		if (dev->ifindex == ifindex)
			return dev;
	}
	return nullptr;
}

net_device *dev_get_by_index_rcu(net *ns, int ifindex) { return __dev_get_by_index(ns, ifindex); }

net_device *dev_get_by_index(net *ns, int ifindex)
{
	rcu_read_lock();
	net_device *dev = dev_get_by_index_rcu(ns, ifindex);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

net_device *dev_getbyhwaddr_rcu(net *ns, u16 type, const u8 *ha)
{
	net_device *dev;
	for_each_netdev(ns, dev)
		if (dev->type == type && !memcmp(dev->address, ha, dev->addr_len))
			return dev;
	return nullptr;
}

net_device *__dev_getfirstbyhwtype(net *ns, u16 type)
{
	ASSERT_RTNL();
	net_device *dev;
	for_each_netdev(ns, dev)
		if (dev->type == type)
			return dev;
	return nullptr;
}

net_device *dev_getfirstbyhwtype(net *ns, u16 type)
{
	net_device *found = nullptr, *dev;
	rcu_read_lock();
	for_each_netdev(ns, dev) {
		if (dev->type == type) {
			dev_hold(dev);
			found = dev;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

net_device *__dev_get_by_flags(net *ns, unsigned short flags, unsigned short mask)
{
	ASSERT_RTNL();
	net_device *dev;
	for_each_netdev(ns, dev)
		if (((dev->flags ^ flags) & mask) == 0)
			return dev;
	return nullptr;
}

int netdev_copy_name_by_index(net *ns, char *name, int ifindex)
{
	for (;;) {
		unsigned int seq = __atomic_load_n(&devnet_rename_seq.sequence, __ATOMIC_RELAXED) & ~1u;
		rcu_read_lock();
		net_device *dev = dev_get_by_index_rcu(ns, ifindex);
		if (!dev) {
			rcu_read_unlock();
			return -ENODEV;
		}
		memcpy(name, dev->name, IFNAMSIZ);
		rcu_read_unlock();
		barrier();
		// A rename ran (or was running) meanwhile: read again.
		if (__atomic_load_n(&devnet_rename_seq.sequence, __ATOMIC_RELAXED) == seq)
			return 0;
		yield();
	}
}

int dev_get_iflink(const net_device *dev)
{
	if (dev->driver_ops && dev->driver_ops->get_iflink)
		return dev->driver_ops->get_iflink(dev);
	return dev->ifindex;
}

int netdev_refcnt_read(const net_device *dev) { return *dev->refcount; }

const char *netdev_parent_driver_name(const net_device *dev)
{
	const device *parent = dev->dev.parent;
	if (!parent || !parent->driver || !parent->driver->name)
		return "";
	return parent->driver->name;
}

// The interface index of the network device that embeds dev: the
// DEVICE=n<index> of the device model's messages.
int dev_net_ifindex(const device *dev) { return container_of(dev, &net_device::dev)->ifindex; }

// ---- Names and indexes -------------------------------------------------------------------------

bool dev_valid_name(const char *name)
{
	if (*name == '\0')
		return false;
	if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++)
		if (*name == '/' || *name == ':' || isspace(static_cast<unsigned char>(*name)))
			return false;
	return true;
}

namespace {

// The lowest free number of the pattern, printed into buf (16 bytes).
int __dev_alloc_name(net *ns, const char *name, char *buf)
{
	constexpr int max_netdevices = 8 * PAGE_SIZE;
	int i = 0;
	const char *p = strnchr(name, IFNAMSIZ - 1, '%');
	if (p) {
		// One "%d" and no other conversion: the pattern is given to
		// the formatter and the scanner below.
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		auto *inuse = reinterpret_cast<unsigned long *>(get_zeroed_page(GFP_ATOMIC));
		if (!inuse)
			return -ENOMEM;
		net_device *d;
		for_each_netdev(ns, d) {
			if (!sscanf(d->name, name, &i))
				continue;
			if (i < 0 || i >= max_netdevices)
				continue;
			snprintf(buf, IFNAMSIZ, name, i);
			if (!strncmp(buf, d->name, IFNAMSIZ))
				__set_bit(static_cast<unsigned int>(i), inuse);
		}
		i = static_cast<int>(find_next_zero_bit(inuse, max_netdevices, 0));
		free_page(reinterpret_cast<unsigned long>(inuse));
	}
	snprintf(buf, IFNAMSIZ, name, i);
	if (!__dev_get_by_name(ns, buf))
		return i;
	return -ENFILE;
}

}  // namespace

int dev_alloc_name(net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	int ret = __dev_alloc_name(dev_net(dev), name, buf);
	if (ret >= 0)
		strlcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}

int netdev_name_validate(net_device *dev, const char *name)
{
	if (!dev_valid_name(name))
		return -EINVAL;
	if (strchr(name, '%'))
		return dev_alloc_name(dev, name);
	if (__dev_get_by_name(dev_net(dev), name))
		return -EEXIST;
	if (dev->name != name)
		strlcpy(dev->name, name, IFNAMSIZ);
	return 0;
}

int dev_new_index(net *ns)
{
	int ifindex = ns->last_ifindex;
	for (;;) {
		// Past the largest positive index the count starts again at 1.
		ifindex = ifindex <= 0 || ifindex == 0x7fffffff ? 1 : ifindex + 1;
		if (!__dev_get_by_index(ns, ifindex))
			return ns->last_ifindex = ifindex;
	}
}

void list_netdevice(net_device *dev)
{
	net *ns = dev_net(dev);
	ASSERT_RTNL();
	local_bh_disable();
	list_add_tail(&dev->device_list_link, &ns->device_list);
	hlist_add_head(&dev->name_hash_link, dev_name_hash(ns, dev->name));
	hlist_add_head(&dev->index_hash_link, dev_index_hash(ns, dev->ifindex));
	local_bh_enable();
	dev_base_seq_inc(ns);
}

void netdev_rehash_name(net_device *dev)
{
	net *ns = dev_net(dev);
	local_bh_disable();
	hlist_del_init(&dev->name_hash_link);
	local_bh_enable();
	synchronize_rcu();
	local_bh_disable();
	hlist_add_head(&dev->name_hash_link, dev_name_hash(ns, dev->name));
	local_bh_enable();
}

void unlist_netdevice(net_device *dev)
{
	ASSERT_RTNL();
	local_bh_disable();
	list_del_init(&dev->device_list_link);
	hlist_del_init(&dev->name_hash_link);
	hlist_del_init(&dev->index_hash_link);
	local_bh_enable();
	dev_base_seq_inc(dev_net(dev));
}

// ---- Events ------------------------------------------------------------------------------------

namespace {

int call_netdevice_notifier(notifier_entry *nb, unsigned long val, net_device *dev)
{
	netdev_notifier_info info = {dev};
	return nb->notifier_call(nb, val, &info);
}

}  // namespace

int register_netdevice_notifier(notifier_entry *nb)
{
	net_device *dev, *last;
	rtnl_lock();
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err || netdev_boot_phase)
		goto unlock;
	// The new listener hears of every device there is.
	for_each_netdev(&init_net, dev) {
		err = notifier_to_errno(call_netdevice_notifier(nb, netdev_event_register, dev));
		if (err)
			goto rollback;
		if (dev->flags & IFF_UP)
			call_netdevice_notifier(nb, netdev_event_up, dev);
	}
unlock:
	rtnl_unlock();
	return err;
rollback:
	last = dev;
	for_each_netdev(&init_net, dev) {
		if (dev == last)
			break;
		if (dev->flags & IFF_UP) {
			call_netdevice_notifier(nb, netdev_event_going_down, dev);
			call_netdevice_notifier(nb, netdev_event_down, dev);
		}
		call_netdevice_notifier(nb, netdev_event_unregister, dev);
	}
	raw_notifier_chain_unregister(&netdev_chain, nb);
	goto unlock;
}

int unregister_netdevice_notifier(notifier_entry *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	if (!err) {
		net_device *dev;
		for_each_netdev(&init_net, dev) {
			if (dev->flags & IFF_UP) {
				call_netdevice_notifier(nb, netdev_event_going_down, dev);
				call_netdevice_notifier(nb, netdev_event_down, dev);
			}
			call_netdevice_notifier(nb, netdev_event_unregister, dev);
		}
	}
	rtnl_unlock();
	return err;
}

int call_netdevice_notifiers_info(unsigned long val, net_device *dev, netdev_notifier_info *info)
{
	ASSERT_RTNL();
	info->dev = dev;
	return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, net_device *dev)
{
	netdev_notifier_info info;
	return call_netdevice_notifiers_info(val, dev, &info);
}

// ---- Statistics --------------------------------------------------------------------------------

void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *netdev_stats)
{
	const u32 *src = reinterpret_cast<const u32 *>(netdev_stats);
	u64 *dst = reinterpret_cast<u64 *>(stats64);
	for (size_t i = 0; i < sizeof(net_device_stats) / sizeof(u32); i++)
		dst[i] = src[i];
}

rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	if (ops && ops->read_stats64) {
		memset(storage, 0, sizeof(*storage));
		ops->read_stats64(dev, storage);
	} else if (ops && ops->read_stats) {
		netdev_stats_to_stats64(storage, ops->read_stats(dev));
	} else {
		netdev_stats_to_stats64(storage, &dev->stats);
	}
	storage->rx_dropped += static_cast<u32>(atomic_read(&dev->core_rx_dropped));
	storage->tx_dropped += static_cast<u32>(atomic_read(&dev->core_tx_dropped));
	return storage;
}

// ---- Messages ----------------------------------------------------------------------------------

const char *netdev_name(const net_device *dev)
{
	if (!dev->name[0] || strchr(dev->name, '%'))
		return "(unnamed net_device)";
	return dev->name;
}

namespace {

const char *netdev_reg_state(const net_device *dev)
{
	switch (dev->reg_state) {
	case reg_state_uninitialized:
		return " (uninitialized)";
	case reg_state_registered:
		return "";
	case reg_state_unregistering:
		return " (unregistering)";
	case reg_state_unregistered:
		return " (unregistered)";
	case reg_state_released:
		return " (released)";
	case reg_state_dummy:
		return " (dummy)";
	}
	return " (unknown)";
}

void __netdev_printk(const char *level, const net_device *dev, nested_format *vaf)
{
	if (dev && dev->dev.parent) {
		const device *parent = dev->dev.parent;
		dev_printk_emit(level[1] - '0', parent, "%s %s %s%s: %pV", dev_driver_string(parent), dev_name(parent),
				netdev_name(dev), netdev_reg_state(dev), vaf);
	} else if (dev) {
		printk("%s%s%s: %pV", level, netdev_name(dev), netdev_reg_state(dev), vaf);
	} else {
		printk("%s(NULL net_device): %pV", level, vaf);
	}
}

}  // namespace

void netdev_printk(const char *level, const net_device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	nested_format vaf = {fmt, &args};
	__netdev_printk(level, dev, &vaf);
	va_end(args);
}

#define DEFINE_NETDEV_PRINTK_LEVEL(func, level)                          \
	void func(const net_device *dev, const char *fmt, ...)           \
	{                                                                \
		va_list args;                                            \
		va_start(args, fmt);                                     \
		nested_format vaf = {fmt, &args};                        \
		__netdev_printk(level, dev, &vaf);                       \
		va_end(args);                                            \
	}

DEFINE_NETDEV_PRINTK_LEVEL(netdev_emerg, KERN_EMERG)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_alert, KERN_ALERT)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_crit, KERN_CRIT)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_err, KERN_ERR)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_warn, KERN_WARNING)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_notice, KERN_NOTICE)
DEFINE_NETDEV_PRINTK_LEVEL(netdev_info, KERN_INFO)

// ---- The boot-time interface map ---------------------------------------------------------------

namespace {

constexpr int NETDEV_BOOT_SETUP_MAX = 8;

struct netdev_boot_entry {
	char name[IFNAMSIZ];
	u32 mem_start;
	u32 mem_end;
	u16 base_addr;
	u8 irq;
	u8 dma;
	u8 port;
};

netdev_boot_entry netdev_boot_map[NETDEV_BOOT_SETUP_MAX];

inline bool boot_entry_free(const netdev_boot_entry *e) { return e->name[0] == '\0' || e->name[0] == ' '; }

}  // namespace

int netdev_boot_setup(char *str)
{
	int ints[5];
	str = get_options(str, 5, ints);
	if (!str || !*str)
		return 0;
	for (netdev_boot_entry &e : netdev_boot_map) {
		if (!boot_entry_free(&e))
			continue;
		memset(&e, 0, sizeof(e));
		strlcpy(e.name, str, IFNAMSIZ);
		if (ints[0] > 0)
			e.irq = static_cast<u8>(ints[1]);
		if (ints[0] > 1)
			e.base_addr = static_cast<u16>(ints[2]);
		if (ints[0] > 2)
			e.mem_start = static_cast<u32>(ints[3]);
		if (ints[0] > 3)
			e.mem_end = static_cast<u32>(ints[4]);
		return 1;
	}
	return 1;
}

namespace {

int netdev_boot_setup_netdev(char *str) { return netdev_boot_setup(str); }
int netdev_boot_setup_ether(char *str) { return netdev_boot_setup(str); }
boot_setup("netdev=", netdev_boot_setup_netdev);
boot_setup("ether=", netdev_boot_setup_ether);

}  // namespace

int netdev_boot_setup_check(net_device *dev)
{
	for (const netdev_boot_entry &e : netdev_boot_map) {
		if (!boot_entry_free(&e) && !strcmp(dev->name, e.name)) {
			dev->irq = e.irq;
			dev->base_addr = e.base_addr;
			dev->mem_start = e.mem_start;
			dev->mem_end = e.mem_end;
			return 1;
		}
	}
	return 0;
}

unsigned long netdev_boot_map_base(const char *prefix, int unit)
{
	char name[IFNAMSIZ];
	snprintf(name, sizeof(name), "%s%d", prefix, unit);
	if (__dev_get_by_name(&init_net, name))
		return 1;
	for (const netdev_boot_entry &e : netdev_boot_map)
		if (!strcmp(name, e.name))
			return e.base_addr;
	return 0;
}

void net_enable_timestamp() { atomic_inc(&netstamp_users); }
void net_disable_timestamp() { atomic_dec(&netstamp_users); }
void net_timestamp_now(skbuff *skb) { skb->timestamp = ktime_get_real(); }

// ---- Start-up ----------------------------------------------------------------------------------

int netdev_net_init(net *ns)
{
	if (ns != &init_net)
		INIT_LIST_HEAD(&ns->device_list);
	auto *names = static_cast<hash_list_head *>(kcalloc(NETDEV_HASHENTRIES, sizeof(hash_list_head), GFP_KERNEL));
	if (!names)
		return -ENOMEM;
	auto *indexes = static_cast<hash_list_head *>(kcalloc(NETDEV_HASHENTRIES, sizeof(hash_list_head), GFP_KERNEL));
	if (!indexes) {
		kfree(names);
		return -ENOMEM;
	}
	ns->device_name_hash = names;
	ns->device_index_hash = indexes;
	return 0;
}

void softnet_init();
int loopback_net_init(net *ns);
// Devices created by a link kind go through its delete hook: true when
// it took the device (routing netlink's).
bool netdev_link_kind_dellink(net_device *dev, list_link *kill_list);
extern waitqueue_head netdev_unregistering_wq;

namespace {

void netdev_net_exit(net *ns)
{
	kfree(ns->device_name_hash);
	kfree(ns->device_index_hash);
	ns->device_name_hash = ns->device_index_hash = nullptr;
}

pernet_ops netdev_net_ops = {{}, netdev_net_init, netdev_net_exit, nullptr, nullptr, 0};
pernet_ops loopback_net_ops = {{}, loopback_net_init, nullptr, nullptr, nullptr, 0};

// A namespace going away gives its movable devices to the initial one.
void default_device_exit(net *ns)
{
	rtnl_lock();
	net_device *dev, *aux;
	list_for_each_entry_safe(dev, aux, &ns->device_list, device_list_link) {
		if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->link_kind_ops)
			continue;
		char fb_name[IFNAMSIZ];
		snprintf(fb_name, IFNAMSIZ, "dev%d", dev->ifindex);
		int err = dev_change_net_namespace(dev, &init_net, fb_name);
		if (err)
			panic("%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name, err);
	}
	rtnl_unlock();
}

bool namespaces_unregistering(list_link *net_list)
{
	net *ns;
	list_for_each_entry(ns, net_list, exit_list_link)
		if (ns->devices_unregistering > 0)
			return true;
	return false;
}

// The rest of the namespaces' devices go in one batch, once no
// unregistration of theirs is still running.
void default_device_exit_batch(list_link *net_list)
{
	for (;;) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&netdev_unregistering_wq, &wait, TASK_UNINTERRUPTIBLE);
		rtnl_lock();
		if (!namespaces_unregistering(net_list)) {
			finish_wait(&netdev_unregistering_wq, &wait);
			break;
		}
		__rtnl_unlock();
		schedule();
		finish_wait(&netdev_unregistering_wq, &wait);
	}
	LIST_HEAD(kill_list);
	net *ns;
	list_for_each_entry(ns, net_list, exit_list_link) {
		net_device *dev;
		list_for_each_entry_reverse(dev, &ns->device_list, device_list_link)
			if (!dev->link_kind_ops || !netdev_link_kind_dellink(dev, &kill_list))
				unregister_netdevice_queue(dev, &kill_list);
	}
	unregister_netdevice_many(&kill_list);
	rtnl_unlock();
}

pernet_ops default_device_ops = {{}, nullptr, default_device_exit, default_device_exit_batch, nullptr, 0};

void net_tx_action(softirq_action *) { net_tx_softirq(); }
void net_rx_action(softirq_action *) { net_rx_softirq(); }

}  // namespace

int netdev_core_init()
{
	if (netdev_sysfs_class_init())
		return -ENOMEM;
	if (register_pernet_subsys(&netdev_net_ops))
		return -ENOMEM;
	softnet_init();
	netdev_boot_phase = false;
	if (register_pernet_device(&loopback_net_ops))
		return -ENOMEM;
	if (register_pernet_device(&default_device_ops))
		return -ENOMEM;
	softirq_set_handler(NET_TX_SOFTIRQ, net_tx_action);
	softirq_set_handler(NET_RX_SOFTIRQ, net_rx_action);
	dst_register_notifier();
	return 0;
}

namespace {

int net_dev_init() { return netdev_core_init(); }
subsys_initcall(net_dev_init);

}  // namespace

}  // namespace quarn
