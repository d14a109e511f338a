// The class "net": every registered network device is a device of it,
// /sys/class/net/<name>, whose release frees the network device once the
// last sysfs user lets go. Its uevents name the interface and its index.
#include "device.h"
#include "kobject.h"
#include "net/netdevice.h"
#include "slab.h"

namespace quarn {

namespace {

void netdev_sysfs_release(device *d)
{
	net_device *dev = to_net_dev(d);
	kfree(dev->ifalias);
	dev->ifalias = nullptr;
	netdev_release_memory(dev);
}

int netdev_uevent_vars(device *d, uevent_env_buffer *env)
{
	const net_device *dev = to_net_dev(d);
	int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (ret)
		return ret;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

device_class net_class = {
	.name = "net",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_groups = nullptr,
	.dev_kobj = nullptr,
	.dev_uevent = netdev_uevent_vars,
	.devnode = nullptr,
	.class_release = nullptr,
	.dev_release = netdev_sysfs_release,
	.suspend = nullptr,
	.resume = nullptr,
	.ns_type = nullptr,
	.namespace_tag = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

}  // namespace

int netdev_sysfs_class_init() { return class_register(&net_class); }

int netdev_sysfs_add(net_device *ndev)
{
	device *d = &ndev->dev;
	device_initialize(d);
	d->cls = &net_class;
	d->platform_data = ndev;
	int err = dev_set_name(d, "%s", ndev->name);
	if (err)
		return err;
	return device_add(d);
}

// The device object stays until the todo run (or free_netdev) drops the
// reference taken here.
void netdev_sysfs_remove(net_device *ndev)
{
	kobject_get(&ndev->dev.kobj);
	device_del(&ndev->dev);
}

}  // namespace quarn
