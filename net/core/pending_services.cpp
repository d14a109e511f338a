// Stand-ins for the services of the network layers that have not landed
// yet (the sock core, the destination cache, routing netlink, the qdisc
// registry and statistics, the VLAN devices, the network sysfs files), so
// that the device and buffer code links and runs: each does what its
// service does while its subsystem holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "net/sock.h"
#include "errno.h"
#include "slab.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Sock core (absent until it lands): no sock exists, none may use the reserves or
// remembers a transmit queue -----------------------------------------------------------------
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
PENDING_SERVICE int sk_tx_queue_get(const sock *) { return -1; }
PENDING_SERVICE void sk_tx_queue_set(sock *, int) {}
PENDING_SERVICE bool sk_has_cached_route(const sock *) { return false; }

// ---- Destination cache (absent until it lands): no route exists, no device notifier --------
PENDING_SERVICE dst_cache_entry *dst_clone(dst_cache_entry *dst) { return dst; }
PENDING_SERVICE void dst_release(dst_cache_entry *) {}
PENDING_SERVICE void dst_subsys_init() {}

// ---- Routing netlink (absent until it lands): no link message, no namespace-id
// announcement, no link kind that deletes its devices ------------------------------------------
PENDING_SERVICE void rtmsg_ifinfo(int, net_device *, unsigned int, gfp_t) {}
PENDING_SERVICE skbuff *rtmsg_ifinfo_build_skb(int, net_device *, unsigned int, gfp_t) { return nullptr; }
PENDING_SERVICE void rtmsg_ifinfo_send(skbuff *skb, net_device *, gfp_t) { kfree_skb(skb); }
PENDING_SERVICE void rtnl_net_notifyid(net *, int) {}
PENDING_SERVICE bool netdev_link_kind_dellink(net_device *, list_link *) { return false; }

// ---- Qdisc registry and statistics (absent until they land): no qdisc is found by handle,
// no rate estimator runs, dumps take nothing; a multiqueue root cannot be made ---------------
PENDING_SERVICE qdisc *qdisc_lookup(net_device *, u32) { return nullptr; }
PENDING_SERVICE void gen_kill_estimator(qdisc_basic_counters *, u64 *) {}
PENDING_SERVICE int gnet_stats_copy_queue(gnet_dump *, const void *, qdisc_queue_counters *, u32) { return 0; }
PENDING_SERVICE int gnet_stats_copy_app(gnet_dump *, void *, int) { return 0; }
namespace {
int mq_unavailable(qdisc *, netlink_attr_header *) { return -EOPNOTSUPP; }
constexpr qdisc_ops mq_stand_in()
{
	qdisc_ops ops = {};
	const char id[] = "mq";
	for (unsigned int i = 0; i < sizeof(id); i++)
		ops.id[i] = id[i];
	ops.init = mq_unavailable;
	return ops;
}
}  // namespace
PENDING_SERVICE extern const qdisc_ops mq_qdisc_ops = mq_stand_in();

// ---- VLAN devices (absent until they land): none takes a tagged packet ----------------------
PENDING_SERVICE bool vlan_do_receive(skbuff **) { return false; }

// ---- Network sysfs (absent until it lands): no queue directories ----------------------------
PENDING_SERVICE int netdev_queue_update_kobjects(net_device *, int, int) { return 0; }
PENDING_SERVICE int net_rx_queue_update_kobjects(net_device *, int, int) { return 0; }

}  // namespace quarn
