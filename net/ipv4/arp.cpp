// ARP: the IPv4 neighbour table arp_tbl and its packets. The neighbour
// core runs resolution; this file builds and sends requests and replies,
// decides which received packets to answer (local addresses, proxy ARP,
// the arp_ignore, arp_filter, arp_announce and arp_accept settings) and
// which may update the table, and serves the ARP ioctls and
// /proc/net/arp.
//
// Receive runs in the network-receive softirq under RCU; the ioctls run
// under the routing-netlink mutex.
#include "net/arp.h"

#include "capability.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/etherdevice.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "notifier.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "skbuff.h"
#include "string.h"
#include "uaccess.h"
#include "unaligned.h"
#include "vfs.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// ---- What ARP reads of the device's IPv4 state and of routes ------------------------------------

// The ARP-filter counter of the namespace's extended counter set.
constexpr unsigned int EXT_MIB_ARP_FILTER = 10;

inline be32 ipv4_of(const u8 *p)
{
	be32 v;
	memcpy(&v, p, 4);
	return v;
}

inline bool ipv4_is_multicast(be32 a) { return (net_to_host32(a) & 0xF0000000) == 0xE0000000; }
inline bool ipv4_is_loopback(be32 a) { return (net_to_host32(a) & 0xFF000000) == 0x7F000000; }

// The neighbour core's mark on a buffer that comes back from its proxy
// queue (neigh_proxy_cb, the buffer's neighbour control block).
inline bool came_from_proxy_queue(const skbuff *skb)
{
	return reinterpret_cast<const neigh_proxy_cb *>(skb->control_block)->proxy_marks & NEIGH_CB_LOCALLY_ENQUEUED;
}

// ---- Packets ----------------------------------------------------------------------------------

// The four addresses of a packet of the device's address length.
struct arp_addresses {
	const u8 *sha;
	be32 sip;
	const u8 *tha;
	be32 tip;
};

arp_addresses arp_parse(const arp_header *arp, unsigned int hln)
{
	const u8 *p = reinterpret_cast<const u8 *>(arp + 1);
	arp_addresses a;
	a.sha = p;
	a.sip = ipv4_of(p + hln);
	a.tha = p + hln + 4;
	a.tip = ipv4_of(p + 2 * hln + 4);
	return a;
}

}  // namespace

skbuff *arp_create(int operation, be16 link_type, be32 target_ip, net_device *dev, be32 source_ip,
		   const u8 *dest_hw, const u8 *source_hw, const u8 *target_hw)
{
	unsigned int hlen = ((dev->link_header_len + dev->extra_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
	unsigned int tlen = dev->extra_tailroom;
	unsigned int len = arp_packet_len(dev->addr_len);
	skbuff *skb = alloc_skb(len + hlen + tlen, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<int>(hlen));
	skb_reset_network_header(skb);
	arp_header *arp = reinterpret_cast<arp_header *>(skb_put(skb, len));
	skb->dev = dev;
	skb->protocol = ETH_P_ARP;
	if (!source_hw)
		source_hw = dev->address;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev->header_ops && dev->header_ops->create &&
	    dev->header_ops->create(skb, dev, net_to_host16(link_type), dest_hw, source_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	arp->hw_type = host_to_net16(dev->type);
	arp->proto_type = ETH_P_IP;
	arp->hw_len = dev->addr_len;
	arp->proto_len = 4;
	arp->operation = host_to_net16(static_cast<u16>(operation));
	u8 *p = reinterpret_cast<u8 *>(arp + 1);
	memcpy(p, source_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &source_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, dev->addr_len);
	else
		memset(p, 0, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &target_ip, 4);
	return skb;
}

void arp_xmit(skbuff *skb) { dev_queue_xmit_sk(nullptr, skb); }

void arp_send(int operation, be16 link_type, be32 target_ip, net_device *dev, be32 source_ip, const u8 *dest_hw,
	      const u8 *source_hw, const u8 *target_hw)
{
	if (dev->flags & IFF_NOARP)
		return;
	skbuff *skb = arp_create(operation, link_type, target_ip, dev, source_ip, dest_hw, source_hw, target_hw);
	if (skb)
		arp_xmit(skb);
}

// ---- The table --------------------------------------------------------------------------------

u32 arp_key_hash(const void *key, const net_device *dev, const u32 *seeds)
{
	return arp_hash(load_unaligned<u32>(key), dev, seeds);
}

bool arp_key_equal(const neighbour *n, const void *key) { return !memcmp(n->key, key, 4); }

int arp_multicast_map(be32 group, u8 *hw, net_device *dev, int allow_broadcast)
{
	u32 g = net_to_host32(group);
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
		hw[0] = 0x01;
		hw[1] = 0x00;
		hw[2] = 0x5E;
		hw[3] = (g >> 16) & 0x7F;
		hw[4] = (g >> 8) & 0xFF;
		hw[5] = g & 0xFF;
		return 0;
	case ARPHRD_INFINIBAND:
		hw[0] = 0;
		hw[1] = 0xFF;
		hw[2] = 0xFF;
		hw[3] = 0xFF;
		hw[4] = 0xFF;
		hw[5] = 0x10 | (dev->broadcast[5] & 0x0F);
		hw[6] = 0x40;
		hw[7] = 0x1B;
		hw[8] = dev->broadcast[8];
		hw[9] = dev->broadcast[9];
		memset(hw + 10, 0, 6);
		hw[16] = (g >> 24) & 0x0F;
		hw[17] = (g >> 16) & 0xFF;
		hw[18] = (g >> 8) & 0xFF;
		hw[19] = g & 0xFF;
		return 0;
	case ARPHRD_IPGRE:
		if (dev->broadcast[0] | dev->broadcast[1] | dev->broadcast[2] | dev->broadcast[3])
			memcpy(hw, dev->broadcast, 4);
		else
			memcpy(hw, &group, 4);
		return 0;
	default:
		if (allow_broadcast) {
			memcpy(hw, dev->broadcast, dev->addr_len);
			return 0;
		}
		return -EINVAL;
	}
}

const neigh_output_ops arp_ops_direct = {2, nullptr, nullptr, neigh_direct_output, neigh_direct_output};
const neigh_output_ops arp_ops_header_cache = {2, arp_send_solicitation, arp_report_unresolved, neigh_resolve_output,
					       neigh_resolve_output};
const neigh_output_ops arp_ops_generic = {2, arp_send_solicitation, arp_report_unresolved, neigh_resolve_output,
					  neigh_connected_output};

int arp_neigh_construct(neighbour *n)
{
	be32 addr = ipv4_of(n->key);
	net_device *dev = n->dev;
	rcu_read_lock();
	in_device *idev = __in_dev_get_rcu(dev);
	if (!idev) {
		rcu_read_unlock();
		return -EINVAL;
	}
	n->addr_type = inet_addr_type(dev_net(dev), addr);
	neigh_parms *parms = idev->arp_parms;
	__neigh_parms_put(n->params);
	n->params = neigh_parms_clone(parms);
	rcu_read_unlock();

	if (!dev->header_ops) {
		n->state = NUD_NOARP;
		n->ops = &arp_ops_direct;
		n->output = neigh_direct_output;
		return 0;
	}
	if (n->addr_type == route_type_multicast) {
		n->state = NUD_NOARP;
		arp_multicast_map(addr, n->link_addr, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		n->state = NUD_NOARP;
		memcpy(n->link_addr, dev->address, dev->addr_len);
	} else if (n->addr_type == route_type_broadcast || (dev->flags & IFF_POINTOPOINT)) {
		n->state = NUD_NOARP;
		memcpy(n->link_addr, dev->broadcast, dev->addr_len);
	}
	n->ops = dev->header_ops->cache ? &arp_ops_header_cache : &arp_ops_generic;
	n->output = (n->state & NUD_VALID) ? n->ops->connected_output : n->ops->output;
	return 0;
}

void arp_send_solicitation(neighbour *n, skbuff *skb)
{
	net_device *dev = n->dev;
	be32 target = ipv4_of(n->key);
	be32 saddr = 0;
	in_device *idev = __in_dev_get_rcu(dev);
	if (!idev)
		return;
	net *ns = dev_net(dev);
	be32 packet_source = skb ? reinterpret_cast<const ipv4_header *>(skb_network_header(skb))->saddr : 0;
	switch (in_dev_conf_max(idev, IPV4_DEVCONF_ARP_ANNOUNCE)) {
	case 1:  // only a source on the target's subnet
		if (skb && inet_addr_type(ns, packet_source) == route_type_local &&
		    ipv4_addr_onlink(idev, target, packet_source))
			saddr = packet_source;
		break;
	case 2:  // always the best local address
		break;
	default:
		if (skb && inet_addr_type(ns, packet_source) == route_type_local)
			saddr = packet_source;
		break;
	}
	if (!saddr)
		saddr = inet_select_addr(dev, target, route_scope_link);

	u8 unicast_to[MAX_ADDR_LEN];
	const u8 *dest_hw = nullptr;
	int probes = atomic_read(&n->probe_count) - neigh_parm_value(n->params, NEIGH_VAR_UCAST_PROBES);
	if (probes < 0) {
		neigh_ha_snapshot(unicast_to, n, dev);
		dest_hw = unicast_to;
	} else {
		probes -= neigh_parm_value(n->params, NEIGH_VAR_APP_PROBES);
		if (probes < 0) {
			neigh_app_ns(n);
			return;
		}
	}
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dest_hw, dev->address, nullptr);
}

void arp_report_unresolved(neighbour *, skbuff *skb)
{
	dst_cache_entry *dst = skb_dst(skb);
	if (dst && dst->ops && dst->ops->report_link_failure)
		dst->ops->report_link_failure(skb);
	kfree_skb(skb);
}

// ---- Receive ----------------------------------------------------------------------------------

namespace {

// 1: do not reply to a request for tip from sip.
int arp_ignore_check(in_device *idev, be32 sip, be32 tip)
{
	net *ns = dev_net(idev->dev);
	switch (in_dev_conf_max(idev, IPV4_DEVCONF_ARP_IGNORE)) {
	case 1:  // tip must be configured on the receiving device
		return !inet_confirm_addr(ns, idev, 0, tip, route_scope_host);
	case 2:  // and sip in one of its subnets holding tip
		return !inet_confirm_addr(ns, idev, sip, tip, route_scope_host);
	case 3:  // no replies for addresses of host scope
		return !inet_confirm_addr(ns, nullptr, 0, tip, route_scope_link);
	case 8:
		return 1;
	default:
		return 0;
	}
}

// 1: the reply to sip would not leave through the receiving device.
int arp_filter_rejects(be32 sip, be32 tip, net_device *dev)
{
	net *ns = dev_net(dev);
	ipv4_flow_key key = {};
	key.in_ifindex = 1;
	key.dst = sip;
	key.src = tip;
	ipv4_route *rt = ip_route_output_flow(ns, &key, nullptr);
	if (IS_ERR(rt))
		return 1;
	int reject = 0;
	if (rt->head.dev != dev) {
		snmp_inc_stats_bh(ipv4_mib_of(ns)->ext, EXT_MIB_ARP_FILTER);
		reject = 1;
	}
	dst_release(&rt->head);
	return reject;
}

// The device's private-VLAN or other-medium proxy rule.
bool arp_proxy_to_other_medium(in_device *in_dev, ipv4_route *rt)
{
	if (rt->head.dev == in_dev->dev)
		return false;
	if (!in_dev_conf_any(in_dev, IPV4_DEVCONF_PROXY_ARP))
		return false;
	int imi = in_dev_conf(in_dev, IPV4_DEVCONF_MEDIUM_ID);
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	in_device *out_dev = __in_dev_get_rcu(rt->head.dev);
	if (!out_dev)
		return false;
	int omi = in_dev_conf(out_dev, IPV4_DEVCONF_MEDIUM_ID);
	return omi != imi && omi != -1;
}

bool arp_proxy_pvlan(in_device *in_dev, ipv4_route *rt, be32 sip, be32 tip)
{
	return rt->head.dev == in_dev->dev && sip != tip && in_dev_conf(in_dev, IPV4_DEVCONF_PROXY_ARP_PVLAN);
}

void arp_reply(net_device *dev, be32 sip, be32 tip, const u8 *sha)
{
	arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
}

int arp_process_packet(skbuff *skb)
{
	net_device *dev = skb->dev;
	net *ns = dev_net(dev);
	in_device *in_dev = __in_dev_get_rcu(dev);
	if (!in_dev)
		goto out;
	{
		const arp_header *arp = reinterpret_cast<const arp_header *>(skb_network_header(skb));
		u16 hw = net_to_host16(arp->hw_type), proto = net_to_host16(arp->proto_type);
		u16 op = net_to_host16(arp->operation);
		switch (dev->type) {
		case ARPHRD_AX25:
			if (proto != ARP_PROTO_AX25 || hw != ARPHRD_AX25)
				goto out;
			break;
		case ARPHRD_NETROM:
			if (proto != ARP_PROTO_AX25 || hw != ARPHRD_NETROM)
				goto out;
			break;
		case ARPHRD_ETHER:
		case ARPHRD_IEEE802:
		case ARPHRD_FDDI:
			if ((hw != ARPHRD_ETHER && hw != ARPHRD_IEEE802) || proto != 0x0800)
				goto out;
			break;
		default:
			if (proto != 0x0800 || hw != dev->type)
				goto out;
			break;
		}
		if (op != ARPOP_REQUEST && op != ARPOP_REPLY)
			goto out;

		arp_addresses a = arp_parse(arp, dev->addr_len);
		be32 sip = a.sip, tip = a.tip;
		const u8 *sha = a.sha;
		if (ipv4_is_multicast(tip))
			goto out;
		if (ipv4_is_loopback(tip) && !in_dev_conf_any(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
			goto out;
		if (dev->type == ARPHRD_DLCI)
			sha = dev->broadcast;

		// An address probe: answer for our own address, learn nothing.
		if (!sip) {
			if (op == ARPOP_REQUEST && inet_addr_type(ns, tip) == route_type_local &&
			    !arp_ignore_check(in_dev, sip, tip))
				arp_reply(dev, sip, tip, sha);
			goto out;
		}

		if (op == ARPOP_REQUEST && ip_route_input_noref(skb, tip, sip, 0, dev) == 0) {
			ipv4_route *rt = skb_route(skb);
			if (rt->type == route_type_local) {
				if (arp_ignore_check(in_dev, sip, tip))
					goto out;
				if (in_dev_conf_any(in_dev, IPV4_DEVCONF_ARPFILTER) && arp_filter_rejects(sip, tip, dev))
					goto out;
				neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n) {
					arp_reply(dev, sip, tip, sha);
					neigh_drop_ref(n);
				}
				goto out;
			}
			if (in_dev_conf(in_dev, IPV4_DEVCONF_FORWARDING) && rt->type == route_type_unicast &&
			    (arp_proxy_to_other_medium(in_dev, rt) || arp_proxy_pvlan(in_dev, rt, sip, tip) ||
			     (rt->head.dev != dev && pneigh_lookup(&arp_tbl, ns, &tip, dev, 0)))) {
				neighbour *n = neigh_event_ns(&arp_tbl, sha, &sip, dev);
				if (n)
					neigh_drop_ref(n);
				neigh_parms *parms = in_dev->arp_parms;
				if (came_from_proxy_queue(skb) || skb->packet_kind == PACKET_HOST ||
				    !neigh_parm_value(parms, NEIGH_VAR_PROXY_DELAY)) {
					arp_reply(dev, sip, tip, sha);
				} else {
					pneigh_enqueue(&arp_tbl, parms, skb);
					return 0;
				}
				goto out;
			}
		}

		// Update our table from what the sender said about itself.
		neighbour *n = neigh_lookup(&arp_tbl, &sip, dev);
		bool gratuitous = false;
		if (in_dev_conf_any(in_dev, IPV4_DEVCONF_ARP_ACCEPT)) {
			bool sip_unicast = inet_addr_type(ns, sip) == route_type_unicast;
			gratuitous = op == ARPOP_REQUEST && tip == sip && sip_unicast;
			if (!n && ((op == ARPOP_REPLY && sip_unicast) || gratuitous))
				n = __neigh_create(&arp_tbl, &sip, dev, true);
			if (IS_ERR(n))
				n = nullptr;
		}
		if (n) {
			bool override = time_after(jiffies, n->updated_at + neigh_parm_value(n->params, NEIGH_VAR_LOCKTIME)) ||
					gratuitous;
			u8 state = (op == ARPOP_REPLY && skb->packet_kind == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
			neigh_update(n, sha, state, override ? NEIGH_UPD_OVERRIDE : 0);
			neigh_drop_ref(n);
		}
	}
out:
	consume_skb(skb);
	return 0;
}

}  // namespace

void arp_proxy_redo(skbuff *skb) { arp_process_packet(skb); }

int arp_receive(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	if ((dev->flags & IFF_NOARP) || skb->packet_kind == PACKET_OTHERHOST || skb->packet_kind == PACKET_LOOPBACK) {
		consume_skb(skb);
		return 0;
	}
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return 0;
	// The fixed head and both address pairs must be in the linear part.
	if (!pskb_may_pull(skb, arp_packet_len(dev->addr_len)))
		goto drop;
	{
		const arp_header *arp = reinterpret_cast<const arp_header *>(skb->data);
		if (arp->hw_len != dev->addr_len || arp->proto_len != 4)
			goto drop;
	}
	memset(skb->control_block, 0, sizeof(skb->control_block));
	return arp_process_packet(skb);
drop:
	kfree_skb(skb);
	return 0;
}

void arp_device_down(net_device *dev) { neigh_ifdown(&arp_tbl, dev); }

// ---- Ioctls -----------------------------------------------------------------------------------

namespace {

inline be32 sockaddr_ipv4(const sockaddr *sa) { return ipv4_of(reinterpret_cast<const u8 *>(sa->sa_data) + 2); }

// Proxy ARP as a whole on a device (or on "all" without one).
int arp_set_proxy_flag(net *ns, net_device *dev, int on)
{
	if (!dev) {
		ipv4_devconf_set(ipv4_devconf_all(ns), IPV4_DEVCONF_PROXY_ARP, on);
		return 0;
	}
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev)
		return -ENXIO;
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_PROXY_ARP, on);
	return 0;
}

int arp_set_published(net *ns, arp_ioctl_request *r, net_device *dev)
{
	be32 ip = sockaddr_ipv4(&r->protocol_addr);
	be32 mask = sockaddr_ipv4(&r->netmask);
	if (mask && mask != 0xFFFFFFFF)
		return -EINVAL;
	if (!dev && (r->flags & ATF_COM)) {
		dev = dev_getbyhwaddr_rcu(ns, r->hardware_addr.sa_family, reinterpret_cast<const u8 *>(r->hardware_addr.sa_data));
		if (!dev)
			return -ENODEV;
	}
	if (mask) {
		if (!pneigh_lookup(&arp_tbl, ns, &ip, dev, 1))
			return -ENOBUFS;
		return 0;
	}
	return arp_set_proxy_flag(ns, dev, 1);
}

// The device of an on-link route to the address.
int arp_route_device(net *ns, be32 ip, net_device **devp)
{
	ipv4_flow_key key = {};
	key.in_ifindex = 1;
	key.dst = ip;
	key.tos = 1;  // on-link only
	ipv4_route *rt = __ip_route_output_key(ns, &key);
	if (IS_ERR(rt))
		return static_cast<int>(PTR_ERR(rt));
	*devp = rt->head.dev;
	dst_release(&rt->head);
	return *devp ? 0 : -EINVAL;
}

int arp_set_entry(net *ns, arp_ioctl_request *r, net_device *dev)
{
	if (r->flags & ATF_PUBL)
		return arp_set_published(ns, r, dev);
	be32 ip = sockaddr_ipv4(&r->protocol_addr);
	if (r->flags & ATF_PERM)
		r->flags |= ATF_COM;
	if (!dev) {
		int err = arp_route_device(ns, ip, &dev);
		if (err)
			return err;
	}
	if (r->hardware_addr.sa_family != dev->type)
		return -EINVAL;
	neighbour *n = __neigh_create(&arp_tbl, &ip, dev, true);
	if (IS_ERR(n))
		return static_cast<int>(PTR_ERR(n));
	u8 state = (r->flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
	const u8 *lladdr = (r->flags & ATF_COM) ? reinterpret_cast<const u8 *>(r->hardware_addr.sa_data) : nullptr;
	int err = neigh_update(n, lladdr, state, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN);
	neigh_drop_ref(n);
	return err;
}

int arp_entry_flags(const neighbour *n)
{
	if (n->state & NUD_PERMANENT)
		return ATF_PERM | ATF_COM;
	if (n->state & NUD_VALID)
		return ATF_COM;
	return 0;
}

int arp_get_entry(arp_ioctl_request *r, net_device *dev)
{
	be32 ip = sockaddr_ipv4(&r->protocol_addr);
	neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n)
		return -ENXIO;
	local_bh_disable();
	memcpy(r->hardware_addr.sa_data, n->link_addr, dev->addr_len < 14 ? dev->addr_len : 14);
	r->flags = arp_entry_flags(n);
	local_bh_enable();
	r->hardware_addr.sa_family = dev->type;
	strlcpy(r->device, dev->name, sizeof(r->device));
	neigh_drop_ref(n);
	return 0;
}

int arp_delete_entry(net *ns, arp_ioctl_request *r, net_device *dev)
{
	be32 ip = sockaddr_ipv4(&r->protocol_addr);
	if (r->flags & ATF_PUBL) {
		be32 mask = sockaddr_ipv4(&r->netmask);
		if (mask == 0xFFFFFFFF)
			return pneigh_remove_proxy_entry(&arp_tbl, ns, &ip, dev);
		if (mask)
			return -EINVAL;
		return arp_set_proxy_flag(ns, dev, 0);
	}
	if (!dev) {
		int err = arp_route_device(ns, ip, &dev);
		if (err)
			return err;
	}
	neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n)
		return -ENXIO;
	int err = -ENXIO;
	if (n->state & ~NUD_NOARP)
		err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN);
	neigh_drop_ref(n);
	return err;
}

}  // namespace

int arp_table_ioctl(net *ns, unsigned int command, user_ptr<void> request)
{
	switch (command) {
	case SIOCDARP:
	case SIOCSARP:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCGARP:
		break;
	default:
		return -EINVAL;
	}
	arp_ioctl_request r;
	if (copy_from_user(&r, request, sizeof(r)))
		return -EFAULT;
	if (r.protocol_addr.sa_family != 2)
		return -EPFNOSUPPORT;
	if (!(r.flags & ATF_PUBL) && (r.flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.flags & ATF_NETMASK))
		memset(r.netmask.sa_data + 2, 0xFF, 4);

	int err = 0;
	net_device *dev = nullptr;
	rtnl_lock();
	r.device[sizeof(r.device) - 1] = 0;
	if (r.device[0]) {
		dev = __dev_get_by_name(ns, r.device);
		if (!dev) {
			err = -ENODEV;
			goto out;
		}
		if (!r.hardware_addr.sa_family)
			r.hardware_addr.sa_family = dev->type;
		if ((r.flags & ATF_COM) && r.hardware_addr.sa_family != dev->type) {
			err = -EINVAL;
			goto out;
		}
	} else if (command == SIOCGARP) {
		err = -ENODEV;
		goto out;
	}
	switch (command) {
	case SIOCDARP:
		err = arp_delete_entry(ns, &r, dev);
		break;
	case SIOCSARP:
		err = arp_set_entry(ns, &r, dev);
		break;
	case SIOCGARP:
		err = arp_get_entry(&r, dev);
		break;
	}
out:
	rtnl_unlock();
	if (command == SIOCGARP && !err && copy_to_user(request, &r, sizeof(r)))
		err = -EFAULT;
	return err;
}

// ---- /proc/net/arp ----------------------------------------------------------------------------

namespace {

constexpr unsigned int HBUFFERLEN = 30;

// The link address as lower-case pairs joined by ':', at most 9 bytes.
void format_hw(char *buf, const u8 *addr, unsigned int len)
{
	static const char hex[] = "0123456789abcdef";
	unsigned int k = 0;
	for (unsigned int j = 0; j < len && k + 3 < HBUFFERLEN; j++) {
		buf[k++] = hex[addr[j] >> 4];
		buf[k++] = hex[addr[j] & 15];
		buf[k++] = ':';
	}
	buf[k ? k - 1 : 0] = 0;
}

void arp_show_entry(seq_file *seq, neighbour *n)
{
	char hw[HBUFFERLEN];
	net_device *dev = n->dev;
	local_bh_disable();
	format_hw(hw, n->link_addr, dev->addr_len);
	int flags = arp_entry_flags(n);
	local_bh_enable();
	char ip[16];
	snprintf(ip, sizeof(ip), "%pI4", n->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, dev->type, flags, hw, dev->name);
}

void arp_show_proxy(seq_file *seq, pneigh_proxy_entry *pn)
{
	char ip[16];
	snprintf(ip, sizeof(ip), "%pI4", pn->key);
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", ip, pn->dev ? pn->dev->type : 0, ATF_PUBL | ATF_PERM,
		   "00:00:00:00:00:00", pn->dev ? pn->dev->name : "*");
}

int arp_seq_show(seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
		return 0;
	}
	auto *state = static_cast<neigh_seq_state *>(seq->private_data);
	if (state->flags & NEIGH_SEQ_IS_PNEIGH)
		arp_show_proxy(seq, static_cast<pneigh_proxy_entry *>(v));
	else
		arp_show_entry(seq, static_cast<neighbour *>(v));
	return 0;
}

void *arp_seq_start(seq_file *seq, loff_t *pos) { return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP); }

const seq_iter_ops arp_seq_ops = {.start = arp_seq_start, .stop = neigh_seq_stop, .next = neigh_seq_next, .show = arp_seq_show};

int arp_seq_open(inode_cache *inode, filp *file) { return seq_open_net(inode, file, &arp_seq_ops, sizeof(neigh_seq_state)); }

const file_ops arp_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = arp_seq_open, .release = seq_release_net};

int arp_net_init(net *ns)
{
	if (!proc_create("arp", 0444, ns->proc_dir, &arp_seq_fops))
		return -ENOMEM;
	return 0;
}

void arp_net_exit(net *ns) { remove_proc_entry("arp", ns->proc_dir); }

pernet_ops arp_net_ops = {.list = {}, .init = arp_net_init, .exit = arp_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

// ---- Device events ----------------------------------------------------------------------------

int arp_netdev_event_handler(notifier_entry *, unsigned long event, void *ptr)
{
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	switch (event) {
	case netdev_event_change_addr:
		neigh_changeaddr(&arp_tbl, dev);
		ipv4_route_cache_flush(dev_net(dev));
		break;
	case netdev_event_change:
		if (static_cast<const netdev_notifier_change_info *>(ptr)->flags_changed & IFF_NOARP)
			neigh_changeaddr(&arp_tbl, dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

notifier_entry arp_netdev_notifier = {arp_netdev_event_handler, nullptr, 0};

}  // namespace

// ---- Start-up ---------------------------------------------------------------------------------

neigh_table arp_tbl = {};

packet_type_handler arp_packet_handler = {ETH_P_ARP, nullptr, arp_receive, nullptr, nullptr, {}};

int arp_boot_init()
{
	neigh_table *tbl = &arp_tbl;
	// reachable 30 s, probes 3/3/0/0, retransmit 1 s, base reachable 30 s,
	// first probe 5 s, stale 60 s, 64 KiB queued, proxy queue 64,
	// anycast 1 s, proxy delay 0.8 s, lock time 1 s.
	const int defaults[NEIGH_VAR_DATA_MAX] = {3, 3, 0, 0, 250, 7500, 1250, 15000, 65536, 64, 250, 200, 250};
	tbl->family = 2;
	tbl->key_length = 4;
	tbl->protocol = ETH_P_IP;
	tbl->hash = arp_key_hash;
	tbl->key_equal = arp_key_equal;
	tbl->construct = arp_neigh_construct;
	tbl->proxy_process = arp_proxy_redo;
	tbl->name = "arp_cache";
	memcpy(tbl->default_params.data, defaults, sizeof(defaults));
	tbl->default_params.reachable_time = 7500;
	tbl->gc_interval = 7500;
	tbl->gc_thresh1 = 128;
	tbl->gc_thresh2 = 512;
	tbl->gc_thresh3 = 1024;
	neigh_table_init(NEIGH_ARP_TABLE, tbl);
	dev_add_pack(&arp_packet_handler);
	register_pernet_subsys(&arp_net_ops);
	neigh_sysctl_register(nullptr, &tbl->default_params, nullptr);
	register_netdevice_notifier(&arp_netdev_notifier);
	return 0;
}

}  // namespace quarn
