// The class "net": every registered network device is a device of it,
// /sys/class/net/<name>, with its identity, addresses, link state and
// settings as attribute files, a "statistics" directory of the device's
// counters and a "queues" set with one "tx-N" object per transmit queue
// (its timeout count and byte-queue limits). The release of the device
// object frees the network device once the last sysfs user lets go. Its
// uevents name the interface and its index.
//
// Files that need RTNL only try it: when it is held elsewhere the call
// is restarted, so that a writer holding RTNL never waits for sysfs.
#include "capability.h"
#include "device.h"
#include "dynamic_queue_limits.h"
#include "errno.h"
#include "irqflags.h"
#include "jiffies.h"
#include "kobject.h"
#include "kstrtox.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "slab.h"
#include "vsprintf.h"
#include "string.h"
#include "sysfs.h"
#include "sched.h"
#include "task.h"

namespace quarn {

namespace {

net_device *attr_dev(device *d) { return to_net_dev(d); }

bool dev_isalive(const net_device *dev) { return dev->reg_state <= reg_state_registered; }

// RTNL is held elsewhere: restart the call once it can be taken.
long sysfs_restart_syscall()
{
	set_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// The common store: privilege, the number, RTNL, then the setter.
long netdev_store(device *d, const char *buf, size_t len, int (*set)(net_device *, unsigned long))
{
	net_device *dev = attr_dev(d);
	if (!ns_capable(dev_net(dev)->owner_userns, CAP_NET_ADMIN))
		return -EPERM;
	unsigned long value;
	int err = kstrtoul(buf, 0, &value);
	if (err)
		return err;
	if (!rtnl_trylock())
		return sysfs_restart_syscall();
	long ret = -EINVAL;
	if (dev_isalive(dev)) {
		err = set(dev, value);
		ret = err ? err : static_cast<long>(len);
	}
	rtnl_unlock();
	return ret;
}

#define NETDEV_SHOW(field, format, cast)                                                   \
	long field##_show(device *d, device_attr *, char *buf)                             \
	{                                                                                  \
		const net_device *dev = attr_dev(d);                                       \
		return dev_isalive(dev) ? sprintf(buf, format "\n", cast(dev->field)) : -EINVAL; \
	}

NETDEV_SHOW(netdev_group, "%d", static_cast<int>)
NETDEV_SHOW(type, "%d", static_cast<int>)
NETDEV_SHOW(dev_id, "%#x", static_cast<unsigned int>)
NETDEV_SHOW(dev_port, "%d", static_cast<int>)
NETDEV_SHOW(ifindex, "%d", static_cast<int>)
NETDEV_SHOW(addr_assign_type, "%d", static_cast<int>)
NETDEV_SHOW(addr_len, "%d", static_cast<int>)
NETDEV_SHOW(link_mode, "%d", static_cast<int>)
NETDEV_SHOW(mtu, "%d", static_cast<int>)
NETDEV_SHOW(flags, "%#x", static_cast<unsigned int>)
NETDEV_SHOW(tx_queue_len, "%lu", static_cast<unsigned long>)
NETDEV_SHOW(gro_flush_timeout, "%lu", static_cast<unsigned long>)

long iflink_show(device *d, device_attr *, char *buf) { return sprintf(buf, "%d\n", dev_get_iflink(attr_dev(d))); }

long name_assign_type_show(device *d, device_attr *, char *buf)
{
	const net_device *dev = attr_dev(d);
	if (!dev_isalive(dev) || !dev->name_assign_type)
		return -EINVAL;
	return sprintf(buf, "%d\n", dev->name_assign_type);
}

long address_show(device *d, device_attr *, char *buf)
{
	const net_device *dev = attr_dev(d);
	return dev_isalive(dev) ? sysfs_format_mac(buf, dev->address, dev->addr_len) : -EINVAL;
}

long broadcast_show(device *d, device_attr *, char *buf)
{
	const net_device *dev = attr_dev(d);
	return dev_isalive(dev) ? sysfs_format_mac(buf, dev->broadcast, dev->addr_len) : -EINVAL;
}

// Speed and duplex: the driver's link settings, while the device runs.
long link_settings_show(device *d, char *buf, bool speed)
{
	net_device *dev = attr_dev(d);
	if (!rtnl_trylock())
		return sysfs_restart_syscall();
	long ret = -EINVAL;
	if (netif_running(dev)) {
		ethtool_link_settings cmd = {};
		if (!__ethtool_get_settings(dev, &cmd)) {
			if (speed)
				ret = sprintf(buf, "%u\n", ethtool_cmd_speed(&cmd));
			else
				ret = sprintf(buf, "%s\n", cmd.duplex == DUPLEX_HALF ? "half"
							   : cmd.duplex == DUPLEX_FULL ? "full"
										       : "unknown");
		}
	}
	rtnl_unlock();
	return ret;
}
long speed_show(device *d, device_attr *, char *buf) { return link_settings_show(d, buf, true); }
long duplex_show(device *d, device_attr *, char *buf) { return link_settings_show(d, buf, false); }

long dormant_show(device *d, device_attr *, char *buf)
{
	const net_device *dev = attr_dev(d);
	return netif_running(dev) ? sprintf(buf, "%d\n", netif_dormant(dev) ? 1 : 0) : -EINVAL;
}

const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up"};

long operstate_show(device *d, device_attr *, char *buf)
{
	const net_device *dev = attr_dev(d);
	unsigned int state = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
	if (state >= sizeof(operstates) / sizeof(operstates[0]))
		return -EINVAL;
	return sprintf(buf, "%s\n", operstates[state]);
}

long carrier_changes_show(device *d, device_attr *, char *buf)
{
	return sprintf(buf, "%d\n", atomic_read(&attr_dev(d)->carrier_changes));
}

long ifalias_show(device *d, device_attr *, char *buf)
{
	const net_device *dev = attr_dev(d);
	if (!rtnl_trylock())
		return sysfs_restart_syscall();
	long ret = dev->ifalias ? sprintf(buf, "%s\n", dev->ifalias) : 0;
	rtnl_unlock();
	return ret;
}

long ifalias_store(device *d, device_attr *, const char *buf, size_t len)
{
	net_device *dev = attr_dev(d);
	if (!ns_capable(dev_net(dev)->owner_userns, CAP_NET_ADMIN))
		return -EPERM;
	size_t count = len;
	if (count > 0 && buf[count - 1] == '\n')
		count--;
	if (!rtnl_trylock())
		return sysfs_restart_syscall();
	int ret = netdev_set_alias(dev, buf, count);
	rtnl_unlock();
	return ret < 0 ? ret : static_cast<long>(len);
}

long carrier_show(device *d, device_attr *, char *buf)
{
	const net_device *dev = attr_dev(d);
	return netif_running(dev) ? sprintf(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0) : -EINVAL;
}

int change_carrier(net_device *dev, unsigned long value)
{
	if (!netif_running(dev))
		return -EINVAL;
	return dev_change_carrier(dev, value != 0);
}
long carrier_store(device *d, device_attr *, const char *buf, size_t len) { return netdev_store(d, buf, len, change_carrier); }

int change_group(net_device *dev, unsigned long value)
{
	dev_set_group(dev, static_cast<int>(value));
	return 0;
}
long netdev_group_store(device *d, device_attr *, const char *buf, size_t len) { return netdev_store(d, buf, len, change_group); }

int change_mtu(net_device *dev, unsigned long value) { return dev_set_mtu(dev, static_cast<int>(value)); }
long mtu_store(device *d, device_attr *, const char *buf, size_t len) { return netdev_store(d, buf, len, change_mtu); }

int change_flags(net_device *dev, unsigned long value) { return dev_change_flags(dev, static_cast<unsigned int>(value)); }
long flags_store(device *d, device_attr *, const char *buf, size_t len) { return netdev_store(d, buf, len, change_flags); }

int change_tx_queue_len(net_device *dev, unsigned long value)
{
	dev->tx_queue_len = static_cast<u32>(value);
	return 0;
}
long tx_queue_len_store(device *d, device_attr *, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, change_tx_queue_len);
}

int change_gro_flush_timeout(net_device *dev, unsigned long value)
{
	dev->gro_flush_timeout = static_cast<u32>(value);
	return 0;
}
long gro_flush_timeout_store(device *d, device_attr *, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	return netdev_store(d, buf, len, change_gro_flush_timeout);
}

long phys_port_id_show(device *d, device_attr *, char *buf)
{
	net_device *dev = attr_dev(d);
	if (!rtnl_trylock())
		return sysfs_restart_syscall();
	long ret = -EINVAL;
	if (dev_isalive(dev)) {
		netdev_phys_item_id id = {};
		ret = dev_get_phys_port_id(dev, &id);
		if (!ret) {
			char *p = buf;
			for (unsigned int i = 0; i < id.id_len && i < sizeof(id.id); i++)
				p += sprintf(p, "%02x", id.id[i]);
			p += sprintf(p, "\n");
			ret = p - buf;
		}
	}
	rtnl_unlock();
	return ret;
}

long phys_port_name_show(device *d, device_attr *, char *buf)
{
	net_device *dev = attr_dev(d);
	if (!rtnl_trylock())
		return sysfs_restart_syscall();
	long ret = -EINVAL;
	if (dev_isalive(dev)) {
		char name[16];
		ret = dev_get_phys_port_name(dev, name, sizeof(name));
		if (!ret)
			ret = sprintf(buf, "%s\n", name);
	}
	rtnl_unlock();
	return ret;
}

long phys_switch_id_show(device *d, device_attr *, char *)
{
	net_device *dev = attr_dev(d);
	if (!rtnl_trylock())
		return sysfs_restart_syscall();
	long ret = dev_isalive(dev) ? -EOPNOTSUPP : -EINVAL;
	rtnl_unlock();
	return ret;
}

device_attr net_class_attrs[] = {
	{{"netdev_group", 0644}, netdev_group_show, netdev_group_store},
	{{"type", 0444}, type_show, nullptr},
	{{"dev_id", 0444}, dev_id_show, nullptr},
	{{"dev_port", 0444}, dev_port_show, nullptr},
	{{"iflink", 0444}, iflink_show, nullptr},
	{{"ifindex", 0444}, ifindex_show, nullptr},
	{{"name_assign_type", 0444}, name_assign_type_show, nullptr},
	{{"addr_assign_type", 0444}, addr_assign_type_show, nullptr},
	{{"addr_len", 0444}, addr_len_show, nullptr},
	{{"link_mode", 0444}, link_mode_show, nullptr},
	{{"address", 0444}, address_show, nullptr},
	{{"broadcast", 0444}, broadcast_show, nullptr},
	{{"speed", 0444}, speed_show, nullptr},
	{{"duplex", 0444}, duplex_show, nullptr},
	{{"dormant", 0444}, dormant_show, nullptr},
	{{"operstate", 0444}, operstate_show, nullptr},
	{{"carrier_changes", 0444}, carrier_changes_show, nullptr},
	{{"ifalias", 0644}, ifalias_show, ifalias_store},
	{{"carrier", 0644}, carrier_show, carrier_store},
	{{"mtu", 0644}, mtu_show, mtu_store},
	{{"flags", 0644}, flags_show, flags_store},
	{{"tx_queue_len", 0644}, tx_queue_len_show, tx_queue_len_store},
	{{"gro_flush_timeout", 0644}, gro_flush_timeout_show, gro_flush_timeout_store},
	{{"phys_port_id", 0444}, phys_port_id_show, nullptr},
	{{"phys_port_name", 0444}, phys_port_name_show, nullptr},
	{{"phys_switch_id", 0444}, phys_switch_id_show, nullptr},
};
constexpr unsigned int NET_CLASS_ATTRS = sizeof(net_class_attrs) / sizeof(net_class_attrs[0]);

template <unsigned int N>
struct attr_list {
	sysfs_attr *entries[N + 1];
};
template <unsigned int N, typename A>
constexpr attr_list<N> list_of(A (&attrs)[N])
{
	attr_list<N> l = {};
	for (unsigned int i = 0; i < N; i++)
		l.entries[i] = &attrs[i].attr;
	l.entries[N] = nullptr;
	return l;
}

attr_list<NET_CLASS_ATTRS> net_class_attr_list = list_of(net_class_attrs);
const sysfs_attr_group net_class_group = {nullptr, nullptr, net_class_attr_list.entries, nullptr};
const sysfs_attr_group *net_class_groups[] = {&net_class_group, nullptr};

// ---- statistics --------------------------------------------------------------------------------

// The counters in the order of the statistics record: each file's index
// is its counter's.
long netstat_show(device *d, device_attr *attr, char *buf);

device_attr netstat_attrs[] = {
	{{"rx_packets", 0444}, netstat_show, nullptr},	     {{"tx_packets", 0444}, netstat_show, nullptr},
	{{"rx_bytes", 0444}, netstat_show, nullptr},	     {{"tx_bytes", 0444}, netstat_show, nullptr},
	{{"rx_errors", 0444}, netstat_show, nullptr},	     {{"tx_errors", 0444}, netstat_show, nullptr},
	{{"rx_dropped", 0444}, netstat_show, nullptr},	     {{"tx_dropped", 0444}, netstat_show, nullptr},
	{{"multicast", 0444}, netstat_show, nullptr},	     {{"collisions", 0444}, netstat_show, nullptr},
	{{"rx_length_errors", 0444}, netstat_show, nullptr}, {{"rx_over_errors", 0444}, netstat_show, nullptr},
	{{"rx_crc_errors", 0444}, netstat_show, nullptr},    {{"rx_frame_errors", 0444}, netstat_show, nullptr},
	{{"rx_fifo_errors", 0444}, netstat_show, nullptr},   {{"rx_missed_errors", 0444}, netstat_show, nullptr},
	{{"tx_aborted_errors", 0444}, netstat_show, nullptr}, {{"tx_carrier_errors", 0444}, netstat_show, nullptr},
	{{"tx_fifo_errors", 0444}, netstat_show, nullptr},   {{"tx_heartbeat_errors", 0444}, netstat_show, nullptr},
	{{"tx_window_errors", 0444}, netstat_show, nullptr}, {{"rx_compressed", 0444}, netstat_show, nullptr},
	{{"tx_compressed", 0444}, netstat_show, nullptr},
};
constexpr unsigned int NETSTAT_ATTRS = sizeof(netstat_attrs) / sizeof(netstat_attrs[0]);
static_assert(NETSTAT_ATTRS * sizeof(u64) == sizeof(rtnl_link_stats64));

long netstat_show(device *d, device_attr *attr, char *buf)
{
	net_device *dev = attr_dev(d);
	if (!dev_isalive(dev))
		return -EINVAL;
	rtnl_link_stats64 storage;
	const rtnl_link_stats64 *stats = dev_get_stats(dev, &storage);
	const u64 *counters = reinterpret_cast<const u64 *>(stats);
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(counters[attr - netstat_attrs]));
}

attr_list<NETSTAT_ATTRS> netstat_attr_list = list_of(netstat_attrs);
const sysfs_attr_group netstat_group = {"statistics", nullptr, netstat_attr_list.entries, nullptr};

// A device with wireless handlers shows a "wireless" directory; it holds no
// files here.
sysfs_attr *wireless_attrs[] = {nullptr};
const sysfs_attr_group wireless_group = {"wireless", nullptr, wireless_attrs, nullptr};

// ---- transmit queues ---------------------------------------------------------------------------

struct tx_queue_attr {
	sysfs_attr attr;
	long (*show)(netdev_tx_queue *queue, char *buf);
	long (*store)(netdev_tx_queue *queue, const char *buf, size_t len);
};

netdev_tx_queue *to_tx_queue(kobject *kobj) { return container_of(kobj, &netdev_tx_queue::kobj); }

long tx_queue_attr_show_dispatch(kobject *kobj, sysfs_attr *attr, char *buf)
{
	const tx_queue_attr *a = container_of(attr, &tx_queue_attr::attr);
	return a->show ? a->show(to_tx_queue(kobj), buf) : -EIO;
}

long tx_queue_attr_store_dispatch(kobject *kobj, sysfs_attr *attr, const char *buf, size_t len)
{
	const tx_queue_attr *a = container_of(attr, &tx_queue_attr::attr);
	return a->store ? a->store(to_tx_queue(kobj), buf, len) : -EIO;
}

const sysfs_attr_ops tx_queue_sysfs_ops = {tx_queue_attr_show_dispatch, tx_queue_attr_store_dispatch};

long tx_timeout_show(netdev_tx_queue *queue, char *buf)
{
	unsigned long flags = arch_local_irq_save();
	unsigned long timeouts = queue->tx_timeout;
	arch_local_irq_restore(flags);
	return sprintf(buf, "%lu", timeouts);
}

constexpr unsigned int DQL_LIMIT_MAX = 0x70000000;

long bql_parse_limit(const char *buf, size_t len, unsigned int *value)
{
	if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
		*value = DQL_LIMIT_MAX;
		return static_cast<long>(len);
	}
	unsigned int parsed;
	int err = kstrtouint(buf, 10, &parsed);
	if (err)
		return err;
	if (parsed > DQL_LIMIT_MAX)
		return -EINVAL;
	*value = parsed;
	return static_cast<long>(len);
}

long bql_limit_show(netdev_tx_queue *q, char *buf) { return sprintf(buf, "%u\n", q->dql.limit); }
long bql_limit_store(netdev_tx_queue *q, const char *buf, size_t len) { return bql_parse_limit(buf, len, &q->dql.limit); }
long bql_limit_max_show(netdev_tx_queue *q, char *buf) { return sprintf(buf, "%u\n", q->dql.maximum_limit); }
long bql_limit_max_store(netdev_tx_queue *q, const char *buf, size_t len)
{
	return bql_parse_limit(buf, len, &q->dql.maximum_limit);
}
long bql_limit_min_show(netdev_tx_queue *q, char *buf) { return sprintf(buf, "%u\n", q->dql.minimum_limit); }
long bql_limit_min_store(netdev_tx_queue *q, const char *buf, size_t len)
{
	return bql_parse_limit(buf, len, &q->dql.minimum_limit);
}
long bql_hold_time_show(netdev_tx_queue *q, char *buf)
{
	return sprintf(buf, "%u\n", jiffies_to_msecs(q->dql.slack_hold_time));
}
long bql_hold_time_store(netdev_tx_queue *q, const char *buf, size_t len)
{
	unsigned int ms;
	int err = kstrtouint(buf, 10, &ms);
	if (err)
		return err;
	q->dql.slack_hold_time = static_cast<unsigned int>(msecs_to_jiffies(ms));
	return static_cast<long>(len);
}
long bql_inflight_show(netdev_tx_queue *q, char *buf)
{
	return sprintf(buf, "%u\n", q->dql.queued_total - q->dql.completed_total);
}

tx_queue_attr tx_queue_default_attrs[] = {{{"tx_timeout", 0444}, tx_timeout_show, nullptr}};
attr_list<1> tx_queue_default_list = list_of(tx_queue_default_attrs);

tx_queue_attr bql_attrs[] = {
	{{"limit", 0644}, bql_limit_show, bql_limit_store},
	{{"limit_max", 0644}, bql_limit_max_show, bql_limit_max_store},
	{{"limit_min", 0644}, bql_limit_min_show, bql_limit_min_store},
	{{"hold_time", 0644}, bql_hold_time_show, bql_hold_time_store},
	{{"inflight", 0444}, bql_inflight_show, nullptr},
};
attr_list<5> bql_attr_list = list_of(bql_attrs);
const sysfs_attr_group dql_group = {"byte_queue_limits", nullptr, bql_attr_list.entries, nullptr};

void tx_queue_kobj_release(kobject *kobj)
{
	netdev_tx_queue *queue = to_tx_queue(kobj);
	memset(kobj, 0, sizeof(*kobj));
	dev_put(queue->dev);
}

const void *tx_queue_namespace(kobject *) { return &init_net; }

const kobject_type_ops netdev_queue_ktype = {
	.release = tx_queue_kobj_release,
	.attr_ops = &tx_queue_sysfs_ops,
	.default_attrs = tx_queue_default_list.entries,
	.child_ns_type = nullptr,
	.namespace_tag = tx_queue_namespace,
};

int netdev_queue_add_kobject(net_device *dev, int index)
{
	netdev_tx_queue *queue = &dev->tx_queues[index];
	kobject *kobj = &queue->kobj;
	kobj->kset = dev->queues_dir;
	dev_hold(queue->dev);  // the object's, dropped by its release
	int err = kobject_init_and_add(kobj, &netdev_queue_ktype, nullptr, "tx-%u", static_cast<unsigned int>(index));
	if (err) {
		kobject_put(kobj);
		return err;
	}
	err = sysfs_create_group(kobj, &dql_group);
	if (err) {
		kobject_put(kobj);
		return err;
	}
	kobject_uevent(kobj, KOBJ_ADD);
	return 0;
}

void netdev_queue_del_kobject(net_device *dev, int index)
{
	kobject *kobj = &dev->tx_queues[index].kobj;
	sysfs_remove_group(kobj, &dql_group);
	kobject_put(kobj);
}

int netdev_uevent_vars(device *d, uevent_env_buffer *env)
{
	const net_device *dev = to_net_dev(d);
	int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (ret)
		return ret;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

void netdev_sysfs_release(device *d)
{
	net_device *dev = to_net_dev(d);
	kfree(dev->ifalias);
	dev->ifalias = nullptr;
	netdev_release_memory(dev);
}

// The namespaces of this system: one, the initial.
bool net_class_may_mount() { return ns_capable(init_net.owner_userns, CAP_SYS_ADMIN); }
void *net_grab_current_ns() { return &init_net; }
const void *net_netlink_ns(sock *) { return &init_net; }
const void *net_initial_ns() { return &init_net; }

const kobject_ns_type_ops net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.may_mount = net_class_may_mount,
	.grab_current = net_grab_current_ns,
	.socket_ns = net_netlink_ns,
	.initial_ns = net_initial_ns,
	.drop = nullptr,
};

const void *net_class_dev_ns(device *d) { return dev_net(to_net_dev(d)); }

device_class net_class = {
	.name = "net",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_groups = net_class_groups,
	.dev_kobj = nullptr,
	.dev_uevent = netdev_uevent_vars,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = netdev_sysfs_release,
	.suspend = nullptr,
	.resume = nullptr,
	.ns_type = &net_ns_type_operations,
	.namespace_tag = net_class_dev_ns,
	.pm = nullptr,
	.p = nullptr,
};

}  // namespace

int netdev_queue_update_kobjects(net_device *dev, int old_num, int new_num)
{
	int i;
	int err = 0;
	for (i = old_num; i < new_num; i++) {
		err = netdev_queue_add_kobject(dev, i);
		if (err) {
			new_num = old_num;
			break;
		}
	}
	while (--i >= new_num)
		netdev_queue_del_kobject(dev, i);
	return err;
}

// No driver of this system has receive-queue attributes: no rx objects.
int net_rx_queue_update_kobjects(net_device *, int, int) { return 0; }

int netdev_sysfs_class_init()
{
	kobject_ns_ops_register(&net_ns_type_operations);
	return class_register(&net_class);
}

int netdev_class_create_file_ns(const class_attr *attr, const void *ns)
{
	return class_create_file_ns(&net_class, attr, ns);
}

void netdev_class_remove_file_ns(const class_attr *attr, const void *ns)
{
	class_remove_file_ns(&net_class, attr, ns);
}

int netdev_sysfs_add(net_device *ndev)
{
	device *d = &ndev->dev;
	device_initialize(d);
	d->cls = &net_class;
	d->platform_data = ndev;
	unsigned int g = 0;
	if (ndev->sysfs_groups[0])
		g = 1;  // the driver's own group first
	ndev->sysfs_groups[g++] = &netstat_group;
	if (ndev->wext_handlers)
		ndev->sysfs_groups[g++] = &wireless_group;
	ndev->sysfs_groups[g] = nullptr;
	d->groups = ndev->sysfs_groups;
	int err = dev_set_name(d, "%s", ndev->name);
	if (err)
		return err;
	err = device_add(d);
	if (err)
		return err;
	ndev->queues_dir = kset_create_and_add("queues", nullptr, &d->kobj);
	if (!ndev->queues_dir) {
		device_del(d);
		return -ENOMEM;
	}
	err = netdev_queue_update_kobjects(ndev, 0, static_cast<int>(ndev->tx_queues_in_use));
	if (err) {
		kset_unregister(ndev->queues_dir);
		ndev->queues_dir = nullptr;
		device_del(d);
		return err;
	}
	return 0;
}

// The device object stays until the todo run (or free_netdev) drops the
// reference taken here.
void netdev_sysfs_remove(net_device *ndev)
{
	kobject_get(&ndev->dev.kobj);
	if (ndev->queues_dir) {
		netdev_queue_update_kobjects(ndev, static_cast<int>(ndev->tx_queues_in_use), 0);
		kset_unregister(ndev->queues_dir);
		ndev->queues_dir = nullptr;
	}
	device_del(&ndev->dev);
}

}  // namespace quarn
