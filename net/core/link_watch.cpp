// The link-state watch: carrier and dormancy changes that drivers report
// from any context become the operational state, qdisc activation and
// announcements in a work item, at most one batch a second. A device
// coming up whose qdiscs are not active yet, a stacked device and a team
// port are urgent and handled at once.
//
// The event list is guarded by disabling interrupts; the work runs in
// process context under RTNL. A listed device holds a reference.
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "workqueue.h"

namespace quarn {

namespace {

constexpr unsigned int LW_URGENT = 0;

unsigned long linkwatch_flags;
unsigned long linkwatch_next_time;
LIST_HEAD(linkwatch_event_list);

void linkwatch_event(work_struct *);
delayed_work linkwatch_work;

u8 default_operstate(const net_device *dev)
{
	if (!netif_carrier_ok(dev))
		return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if (netif_dormant(dev))
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

// RFC 2863: a dormant-mode link that is up reports dormant.
void rfc2863_policy(net_device *dev)
{
	u8 operstate = default_operstate(dev);
	if (operstate == dev->operstate)
		return;
	local_bh_disable();
	if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
		operstate = IF_OPER_DORMANT;
	dev->operstate = operstate;
	local_bh_enable();
}

// The sleeping qdiscs are not yet the active ones.
bool qdisc_tx_changing(const net_device *dev)
{
	for (unsigned int i = 0; i < dev->tx_queue_count; i++) {
		const netdev_tx_queue *txq = netdev_get_tx_queue(dev, i);
		if (txq->qdisc != txq->standby_qdisc)
			return true;
	}
	return false;
}

bool linkwatch_urgent_event(const net_device *dev)
{
	if (!netif_running(dev))
		return false;
	if (dev->ifindex != dev_get_iflink(dev))
		return true;
	if (dev->private_flags & priv_flag_team_port)
		return true;
	return netif_carrier_ok(dev) && qdisc_tx_changing(dev);
}

void linkwatch_add_event(net_device *dev)
{
	unsigned long flags = arch_local_irq_save();
	if (list_empty(&dev->link_watch_link)) {
		list_add_tail(&dev->link_watch_link, &linkwatch_event_list);
		dev_hold(dev);
	}
	arch_local_irq_restore(flags);
}

void linkwatch_schedule_work(bool urgent)
{
	unsigned long delay = linkwatch_next_time - jiffies;
	if (test_bit(LW_URGENT, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
			return;
		delay = 0;
	}
	// Past the next time (wrapped): now.
	if (delay > HZ)
		delay = 0;
	if (!linkwatch_work.work.func)
		INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event);
	if (test_bit(LW_URGENT, &linkwatch_flags))
		mod_delayed_work(system_wq, &linkwatch_work, 0);
	else
		schedule_delayed_work(&linkwatch_work, delay);
}

void linkwatch_do_dev(net_device *dev)
{
	clear_bit(dev_state_linkwatch_pending, &dev->link_state);
	rfc2863_policy(dev);
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	dev_put(dev);
}

void linkwatch_run_queue(bool urgent_only)
{
	if (!urgent_only)
		linkwatch_next_time = jiffies + HZ;
	else if (time_after(linkwatch_next_time, jiffies + HZ))
		linkwatch_next_time = jiffies;
	clear_bit(LW_URGENT, &linkwatch_flags);
	LIST_HEAD(work);
	arch_local_irq_disable();
	list_splice_init(&linkwatch_event_list, &work);
	while (!list_empty(&work)) {
		net_device *dev = container_of(work.next, &net_device::link_watch_link);
		list_del_init(&dev->link_watch_link);
		if (urgent_only && !linkwatch_urgent_event(dev)) {
			list_add_tail(&dev->link_watch_link, &linkwatch_event_list);
			continue;
		}
		arch_local_irq_enable();
		linkwatch_do_dev(dev);
		arch_local_irq_disable();
	}
	if (!list_empty(&linkwatch_event_list))
		linkwatch_schedule_work(false);
	arch_local_irq_enable();
}

void linkwatch_event(work_struct *)
{
	rtnl_lock();
	linkwatch_run_queue(time_after(linkwatch_next_time, jiffies));
	rtnl_unlock();
}

}  // namespace

void linkwatch_fire_event(net_device *dev)
{
	bool urgent = linkwatch_urgent_event(dev);
	if (!test_and_set_bit(dev_state_linkwatch_pending, &dev->link_state))
		linkwatch_add_event(dev);
	else if (!urgent)
		return;
	linkwatch_schedule_work(urgent);
}

void linkwatch_process_pending_now() { linkwatch_run_queue(false); }

void linkwatch_drop_pending_event(net_device *dev)
{
	bool listed = false;
	unsigned long flags = arch_local_irq_save();
	if (!list_empty(&dev->link_watch_link)) {
		list_del_init(&dev->link_watch_link);
		listed = true;
	}
	arch_local_irq_restore(flags);
	if (listed)
		linkwatch_do_dev(dev);
}

void linkwatch_apply_initial_state(net_device *dev)
{
	if (!netif_carrier_ok(dev) || netif_dormant(dev))
		rfc2863_policy(dev);
}

}  // namespace quarn
