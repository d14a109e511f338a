// Stand-ins for the services of the network layers that have not landed
// yet (the sock core, the destination cache, address lists, the packet
// scheduler, flow hashing, the VLAN devices, the network sysfs files), so
// that the device and buffer code links and runs: each does what its
// service does while its subsystem holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "net/sock.h"
#include "slab.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Sock core (absent until it lands): no sock exists, none may use the reserves ----------
PENDING_SERVICE bool sk_memalloc_socks() { return false; }
PENDING_SERVICE void sock_wfree(skbuff *skb)
{
	atomic_sub(static_cast<int>(skb->true_size), &skb->owner_sock->snd_charged);
}
PENDING_SERVICE void sock_rfree(skbuff *skb)
{
	atomic_sub(static_cast<int>(skb->true_size), &skb->owner_sock->backlog.rcv_charged);
}
PENDING_SERVICE void sk_free(sock *) {}
PENDING_SERVICE page_frag *sk_page_frag(sock *sk) { return &sk->frag; }
PENDING_SERVICE bool sk_page_frag_refill(sock *, page_frag *) { return false; }
PENDING_SERVICE void lock_sock(sock *) {}
PENDING_SERVICE void release_sock(sock *) {}
PENDING_SERVICE bool sock_file_opener_capable(const sock *, int) { return false; }

// ---- Destination cache (absent until it lands): no route exists ----------------------------
PENDING_SERVICE dst_cache_entry *dst_clone(dst_cache_entry *dst) { return dst; }
PENDING_SERVICE void dst_release(dst_cache_entry *) {}

// ---- Address lists (absent until they land): a device has its one all-zero address ----------
PENDING_SERVICE void dev_uc_init(net_device *dev)
{
	INIT_LIST_HEAD(&dev->unicast_addrs.list);
	dev->unicast_addrs.count = 0;
}
PENDING_SERVICE void dev_mc_init(net_device *dev)
{
	INIT_LIST_HEAD(&dev->multicast_addrs.list);
	dev->multicast_addrs.count = 0;
}
PENDING_SERVICE int dev_addr_init(net_device *dev)
{
	INIT_LIST_HEAD(&dev->device_addrs.list);
	dev->device_addrs.count = 0;
	auto *ha = static_cast<netdev_hw_addr_entry *>(kzalloc(sizeof(netdev_hw_addr_entry), GFP_ATOMIC));
	if (!ha)
		return -12;
	ha->type = NETDEV_HW_ADDR_T_LAN;
	ha->refcount = 1;
	list_add_tail(&ha->list, &dev->device_addrs.list);
	dev->device_addrs.count = 1;
	dev->address = ha->addr;
	return 0;
}
PENDING_SERVICE void dev_addr_flush(net_device *dev)
{
	list_link *pos, *n;
	list_for_each_safe(pos, n, &dev->device_addrs.list) {
		list_del(pos);
		kfree(container_of(pos, &netdev_hw_addr_entry::list));
	}
	dev->device_addrs.count = 0;
	dev->address = nullptr;
}

// ---- Flow hashing (absent until it lands): every packet takes queue 0 -----------------------
PENDING_SERVICE netdev_tx_queue *netdev_pick_tx(net_device *dev, skbuff *skb, void *)
{
	skb->queue_index = 0;
	return netdev_get_tx_queue(dev, 0);
}
PENDING_SERVICE bool flow_dissect_flat_frame(const void *, be16, int nhoff, int, int *thoff, int *)
{
	*thoff = nhoff;
	return false;
}

// ---- Packet scheduler (absent until it lands): no queue has a qdisc that queues -------------
PENDING_SERVICE void qdisc_calculate_pkt_len(skbuff *, const qdisc_size_table *) {}
PENDING_SERVICE void qdisc_run_loop(qdisc *q) { qdisc_run_end(q); }
PENDING_SERVICE int qdisc_xmit_direct(skbuff *skb, qdisc *, net_device *, netdev_tx_queue *, bool)
{
	kfree_skb_list(skb);
	return 0;
}
PENDING_SERVICE void qdisc_reset_all_tx_gt(net_device *, unsigned int) {}
PENDING_SERVICE void __netdev_watchdog_up(net_device *) {}

// ---- VLAN devices (absent until they land): none takes a tagged packet ----------------------
PENDING_SERVICE bool vlan_do_receive(skbuff **) { return false; }

// ---- Network sysfs (absent until it lands): no queue directories ----------------------------
PENDING_SERVICE int netdev_queue_update_kobjects(net_device *, int, int) { return 0; }
PENDING_SERVICE int net_rx_queue_update_kobjects(net_device *, int, int) { return 0; }

}  // namespace quarn
