// Stand-ins for the services of the network layers that have not landed
// yet (IPv4 sockets, ethtool's hash key,
// TCP's congestion control, the qdisc registry and
// statistics, the VLAN devices), so
// that the device and buffer code links and runs: each does what its
// service does while its subsystem holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "errno.h"
#include "net/socket.h"
#include "slab.h"
#include "string.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- IPv4 sockets (absent until they land): none loops multicast back otherwise -------------
PENDING_SERVICE bool inet_sk_mc_loop(const sock *) { return true; }

// ---- ethtool (absent until it lands): the device hash key, unfilled --------------------------
PENDING_SERVICE u8 netdev_rss_key[52];

// ---- Qdisc registry (absent until it lands): fq_codel is the default and no other exists -----
PENDING_SERVICE void qdisc_copy_default_name(char *buf, size_t len) { strlcpy(buf, "fq_codel", len); }
PENDING_SERVICE int qdisc_choose_default_by_name(const char *name) { return strcmp(name, "fq_codel") ? -ENOENT : 0; }

// ---- TCP (absent until it lands): no congestion-control algorithm has a key -----------------
PENDING_SERVICE const char *tcp_ca_name_of_key(u32) { return nullptr; }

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


}  // namespace quarn
