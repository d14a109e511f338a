// Registration puts an allocated device into its namespace's registry:
// the name and index are settled, the features fixed, the sysfs device
// made, the device listed and announced. Unregistration closes it, takes
// it out and announces that; once RTNL is released the todo run waits
// for the last reference to the device before its destructor runs.
#define QUARN_NET_FILE "net/core/dev_register.cpp"

#include "diagnostics.h"
#include "errno.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "printk.h"
#include "random.h"
#include "rcupdate.h"
#include "string.h"
#include "timer.h"
#include "wait.h"

namespace quarn {

// Woken whenever a device's destructor has run (namespace teardown waits).
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

namespace {

// Devices taken out of the registry and waiting for their last reference. net_set_todo fills the
// list and netdev_run_todo empties it, both with RTNL held while they touch it.
LIST_HEAD(netdev_todo_list);

// A device created by a link kind announces itself once it is set up.
bool link_kind_done(const net_device *dev) { return !dev->link_kind_ops || dev->link_kind_state == 0; }

void net_set_todo(net_device *dev)
{
	list_add_tail(&dev->todo_link, &netdev_todo_list);
	// Paired with the decrement in netdev_run_todo, which then wakes netdev_unregistering_wq.
	dev_net(dev)->devices_unregistering++;
}

// Runs under RTNL in phases over the whole batch, so that a grace period is waited for once and
// not per device: close, unlist and flush, wait, announce and tear down, wait, drop the registry's
// reference. Registered devices stay on head for the caller.
void netdev_rollback_batch(list_link *head)
{
	net_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, head, unregister_link) {
		// A device that never registered leaves the batch silently.
		if (dev->reg_state == reg_state_uninitialized) {
			list_del_init(&dev->unregister_link);
			continue;
		}
		dev->dismantle = true;
	}
	LIST_HEAD(close_head);
	list_for_each_entry(dev, head, unregister_link)
		list_add_tail(&dev->close_link, &close_head);
	// Closing comes before the backlog flush: enqueue_to_backlog turns packets away once the
	// device is not running, so the flushed queues do not fill again. The separate close_link
	// leaves the batch list intact.
	dev_close_many(&close_head, true);
	list_for_each_entry(dev, head, unregister_link) {
		unlist_netdevice(dev);
		dev->reg_state = reg_state_unregistering;
		netdev_flush_backlog(dev);
	}
	synchronize_net();
	list_for_each_entry(dev, head, unregister_link) {
		dev_scheduler_shutdown(dev);
		call_netdevice_notifiers(netdev_event_unregister, dev);
		// Built while the addresses and the driver's state still exist, sent only after they are
		// torn down.
		skbuff *msg = nullptr;
		if (link_kind_done(dev))
			msg = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0U, GFP_KERNEL);
		dev_uc_flush(dev);
		dev_mc_flush(dev);
		if (dev->driver_ops && dev->driver_ops->teardown_on_unregister)
			dev->driver_ops->teardown_on_unregister(dev);
		if (msg)
			rtmsg_ifinfo_send(msg, dev, GFP_KERNEL);
		netdev_sysfs_remove(dev);
	}
	// Readers that may still use the device finish before its registry reference goes.
	synchronize_net();
	list_for_each_entry(dev, head, unregister_link)
		dev_put(dev);
}

void netdev_rollback_one(net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->unregister_link, &single);
	netdev_rollback_batch(&single);
	// Detaches the device from a head that lives on this stack frame and is about to vanish.
	list_del_init(&single);
}

}  // namespace

int register_netdevice(net_device *dev)
{
	net *ns = dev_net(dev);
	const netdev_driver_ops *ops = dev->driver_ops;
	ASSERT_RTNL();
	int ret = netdev_name_validate(dev, dev->name);
	if (ret < 0)
		return ret;
	if (ops && ops->setup_on_register) {
		ret = ops->setup_on_register(dev);
		// A positive return becomes -EIO, so callers see a negative error. Once the hook has
		// succeeded, later failures go to err_uninit to undo it.
		if (ret)
			return ret > 0 ? -EIO : ret;
	}
	if (((dev->features | dev->changeable_features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
	    (!ops || !ops->vlan_filter_add || !ops->vlan_filter_del)) {
		ret = -EINVAL;
		goto err_uninit;
	}
	// Index 0 asks for a fresh one; a preset index must be free in the namespace.
	if (!dev->ifindex) {
		dev->ifindex = dev_new_index(ns);
	} else if (__dev_get_by_index(ns, dev->ifindex)) {
		ret = -EBUSY;
		goto err_uninit;
	}
	dev->changeable_features |= NETIF_F_SOFT_FEATURES;
	dev->features |= NETIF_F_SOFT_FEATURES;
	// Taken before NETIF_F_NOCACHE_COPY is made changeable below, so adding it there does not
	// request it, while the software features are requested from the start.
	dev->requested_features = dev->features & dev->changeable_features;
	if (!(dev->flags & IFF_LOOPBACK))
		dev->changeable_features |= NETIF_F_NOCACHE_COPY;
	dev->vlan_features |= NETIF_F_HIGHDMA;
	dev->encap_features |= NETIF_F_SG;
	dev->mpls_features |= NETIF_F_SG;
	ret = notifier_to_errno(call_netdevice_notifiers(netdev_event_post_init, dev));
	if (ret)
		goto err_uninit;
	ret = netdev_sysfs_add(dev);
	if (ret)
		goto err_uninit;
	dev->reg_state = reg_state_registered;
	netdev_update_features_core(dev);
	set_bit(dev_state_present, &dev->link_state);
	linkwatch_apply_initial_state(dev);
	dev_scheduler_init(dev);
	dev_hold(dev);  // the registry's
	// From here on lookups can find the device, so its features, state and queueing are set up
	// first.
	list_netdevice(dev);
	add_device_randomness(dev->address, dev->addr_len);
	if (dev->addr_assign_type == NET_ADDR_PERM)
		memcpy(dev->permanent_address, dev->address, dev->addr_len);
	ret = notifier_to_errno(call_netdevice_notifiers(netdev_event_register, dev));
	if (ret) {
		// The device is already listed, so undoing takes the full rollback. That runs the teardown
		// hook too, which is why this path does not go to err_uninit.
		netdev_rollback_one(dev);
		dev->reg_state = reg_state_unregistered;
		// Not queued for the todo run: the reference the sysfs removal
		// took is dropped here, so free_netdev can free the device.
		put_device(&dev->dev);
	}
	if (link_kind_done(dev))
		rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U, GFP_KERNEL);
	return ret;

err_uninit:
	if (ops && ops->teardown_on_unregister)
		ops->teardown_on_unregister(dev);
	return ret;
}

int register_netdev(net_device *dev)
{
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}

void unregister_netdevice_queue(net_device *dev, list_link *head)
{
	ASSERT_RTNL();
	if (head) {
		// Only queued: the device is not closed or unlisted until unregister_netdevice_many gets
		// the list.
		list_move_tail(&dev->unregister_link, head);
		return;
	}
	netdev_rollback_one(dev);
	net_set_todo(dev);
}

void unregister_netdevice_many(list_link *head)
{
	if (list_empty(head))
		return;
	netdev_rollback_batch(head);
	net_device *dev;
	list_for_each_entry(dev, head, unregister_link)
		net_set_todo(dev);
	list_del_init(head);
}

void unregister_netdev(net_device *dev)
{
	rtnl_lock();
	unregister_netdevice_queue(dev, nullptr);
	rtnl_unlock();
}

namespace {

// Until the last reference goes: the unregister events again every
// second (so holders let go), a warning every ten.
void netdev_wait_allrefs(net_device *dev)
{
	linkwatch_drop_pending_event(dev);
	unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
	int refcnt = netdev_refcnt_read(dev);
	while (refcnt != 0) {
		// The loop polls in 250 ms steps, so the first repeat comes a little over a second in.
		// RTNL is released around rcu_barrier, which lets pending RCU callbacks finish and drop
		// references they hold.
		if (time_after(jiffies, rebroadcast_time + 1 * HZ)) {
			rtnl_lock();
			call_netdevice_notifiers(netdev_event_unregister, dev);
			__rtnl_unlock();
			rcu_barrier();
			rtnl_lock();
			call_netdevice_notifiers(netdev_event_unregister_final, dev);
			if (test_bit(dev_state_linkwatch_pending, &dev->link_state))
				linkwatch_process_pending_now();
			__rtnl_unlock();
			rebroadcast_time = jiffies;
		}
		msleep(250);
		refcnt = netdev_refcnt_read(dev);
		if (time_after(jiffies, warning_time + 10 * HZ)) {
			pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
				 refcnt);
			warning_time = jiffies;
		}
	}
}

}  // namespace

void netdev_run_todo()
{
	LIST_HEAD(list);
	// Entered with RTNL held and left without it. Taking the whole list first lets new
	// unregistrations queue while this run waits.
	list_splice_init(&netdev_todo_list, &list);
	__rtnl_unlock();
	if (!list_empty(&list))
		rcu_barrier();
	while (!list_empty(&list)) {
		net_device *dev = container_of(list.next, &net_device::todo_link);
		list_del_init(&dev->todo_link);
		rtnl_lock();
		call_netdevice_notifiers(netdev_event_unregister_final, dev);
		__rtnl_unlock();
		if (dev->reg_state != reg_state_unregistering) {
			pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
			dump_stack();
			continue;
		}
		dev->reg_state = reg_state_unregistered;
		netdev_wait_allrefs(dev);
		if (dev->destructor)
			dev->destructor(dev);
		rtnl_lock();
		dev_net(dev)->devices_unregistering--;
		__rtnl_unlock();
		wake_up(&netdev_unregistering_wq);
		// Comes last, since it may free the device that the lines above still use.
		put_device(&dev->dev);
	}
}

void netdev_flush_backlog(net_device *dev)
{
	unsigned long flags = arch_local_irq_save();
	// Both queues are searched because backlog_poll moves packets from one to the other;
	// interrupts are off because interrupt handlers add to the backlog.
	skbuff_queue_head *queues[] = {&softnet.backlog_queue, &softnet.processing_queue};
	for (skbuff_queue_head *queue : queues) {
		skbuff *skb, *tmp;
		skb_queue_walk_safe(queue, skb, tmp) {
			if (skb->dev == dev) {
				__skb_unlink(skb, queue);
				kfree_skb(skb);
			}
		}
	}
	arch_local_irq_restore(flags);
}

}  // namespace quarn
