// Multicast routing: the tables a routing daemon fills through a raw IGMP
// socket (32 virtual interfaces each, a forwarding cache of 64 buckets by
// (group, origin) with wildcard entries), forwarding by that cache,
// packets that wait while the daemon is asked about their (source, group),
// and the wrong-interface reports.
//
// Changes run under the routing-netlink mutex; the vif slots and entry
// fields forwarding reads are changed with bottom halves off (the
// multicast-routing lock is empty on this one processor); cache buckets
// are RCU lists and entries are freed after a grace period.
#include "net/ipmr.h"

#include "capability.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/dev_ioctl.h"
#include "net/inetdevice.h"
#include "net/utils.h"
#include "vsprintf.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/raw.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "printk.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"

namespace quarn {

int ip_router_alert_deliver(skbuff *skb);

namespace {

constexpr u8 ipproto_ipip = 4;
kmem_cache *mrt_cachep;

inline bool is_multicast_group(be32 addr) { return (net_to_host32(addr) & 0xf0000000) == 0xe0000000; }

void ipmr_mfc_free_rcu(rcu_head *head)
{
	kmem_cache_free(mrt_cachep, container_of(head, &ipmr_mfc_entry::rcu));
}

void ipmr_mfc_free(ipmr_mfc_entry *c) { call_rcu(&c->rcu, ipmr_mfc_free_rcu); }

// Bucket changes readers may be walking: the removed entry keeps its next.
void mfc_list_add_rcu(list_link *n, list_link *head)
{
	n->next = head->next;
	n->prev = head;
	head->next->prev = n;
	__atomic_store_n(&head->next, n, __ATOMIC_RELEASE);
}
void mfc_list_del_rcu(list_link *n)
{
	n->next->prev = n->prev;
	__atomic_store_n(&n->prev->next, n->next, __ATOMIC_RELEASE);
}

}  // namespace

unsigned int ipmr_hash(be32 group, be32 origin) { return (group ^ (origin >> 2)) & (MFC_LINES - 1); }

// ---- Tables ---------------------------------------------------------------------------------------

ipmr_table *ipmr_table_lookup(net *ns, u32 id)
{
	ipmr_table *mrt;
	list_for_each_entry(mrt, &ns->ipv4.mr_tables, list)
		if (mrt->id == id)
			return mrt;
	return nullptr;
}

ipmr_table *ipmr_table_create(net *ns, u32 id)
{
	if (ipmr_table *mrt = ipmr_table_lookup(ns, id))
		return mrt;
	auto *mrt = static_cast<ipmr_table *>(kzalloc(sizeof(ipmr_table), GFP_KERNEL));
	if (!mrt)
		return nullptr;
	mrt->id = id;
	mrt->ns = ns;
	for (list_link &l : mrt->mfc_cache)
		INIT_LIST_HEAD(&l);
	INIT_LIST_HEAD(&mrt->unres_queue);
	setup_timer(&mrt->unres_timer, ipmr_unres_expire_timer, reinterpret_cast<unsigned long>(mrt));
	list_add_tail(&mrt->list, &ns->ipv4.mr_tables);
	return mrt;
}

// ---- Cache lookups --------------------------------------------------------------------------------

ipmr_mfc_entry *ipmr_mfc_lookup(ipmr_table *mrt, be32 origin, be32 group)
{
	ipmr_mfc_entry *c;
	list_for_each_entry(c, &mrt->mfc_cache[ipmr_hash(group, origin)], list)
		if (c->origin == origin && c->group == group)
			return c;
	return nullptr;
}

ipmr_mfc_entry *ipmr_mfc_lookup_wildcard(ipmr_table *mrt, int vifi)
{
	ipmr_mfc_entry *c;
	list_for_each_entry(c, &mrt->mfc_cache[0], list)
		if (!c->origin && !c->group && c->res.ttls[vifi] < 255)
			return c;
	return nullptr;
}

ipmr_mfc_entry *ipmr_mfc_lookup_group(ipmr_table *mrt, be32 group, int vifi)
{
	if (group) {
		ipmr_mfc_entry *c;
		list_for_each_entry(c, &mrt->mfc_cache[ipmr_hash(group, 0)], list) {
			if (c->origin || c->group != group)
				continue;
			if (c->res.ttls[vifi] < 255)
				return c;
			// The wildcard of its parent may forward to the vif.
			if (ipmr_mfc_entry *proxy = ipmr_mfc_lookup_wildcard(mrt, c->parent);
			    proxy && proxy->res.ttls[vifi] < 255)
				return c;
		}
	}
	return ipmr_mfc_lookup_wildcard(mrt, vifi);
}

int ipmr_vif_index_of(ipmr_table *mrt, const net_device *dev)
{
	for (int ct = mrt->maxvif - 1; ct >= 0; ct--)
		if (mrt->vif_table[ct].dev == dev)
			return ct;
	return -1;
}

void ipmr_mfc_set_ttls(ipmr_table *mrt, ipmr_mfc_entry *c, const u8 *ttls)
{
	c->res.minvif = MAXVIFS;
	c->res.maxvif = 0;
	memset(c->res.ttls, 255, MAXVIFS);
	for (int vifi = 0; vifi < mrt->maxvif; vifi++) {
		if (mrt->vif_table[vifi].dev && ttls[vifi] && ttls[vifi] < 255) {
			c->res.ttls[vifi] = ttls[vifi];
			if (c->res.minvif > vifi)
				c->res.minvif = static_cast<u16>(vifi);
			if (c->res.maxvif <= vifi)
				c->res.maxvif = static_cast<u16>(vifi + 1);
		}
	}
}

// ---- Vifs -----------------------------------------------------------------------------------------

namespace {

// A device's multicast-forwarding value moves with its vifs.
void ipmr_mc_forwarding_change(net_device *dev, int delta)
{
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev)
		return;
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_MC_FORWARDING,
			 ipv4_devconf_get(&idev->cnf, IPV4_DEVCONF_MC_FORWARDING) + delta);
	ipv4_netconf_notify(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &idev->cnf);
	ipv4_route_multicast_event(idev);
}

// The tunnel interface of a vif, made by the "tunl0" device's driver.
struct ip_tunnel_parm {
	char name[16];
	s32 link;
	be16 i_flags, o_flags;
	be32 i_key, o_key;
	ipv4_header iph;
};
static_assert(sizeof(ip_tunnel_parm) == 52);

constexpr int SIOCADDTUNNEL = 0x89F1;
constexpr int SIOCDELTUNNEL = 0x89F2;

void tunnel_parm_of(const ipmr_vif_ctl *v, ip_tunnel_parm *p)
{
	memset(p, 0, sizeof(*p));
	p->iph.daddr = v->vifc_rmt_addr;
	p->iph.saddr = v->vifc_lcl_addr;
	p->iph.version_ihl = 0x45;
	p->iph.protocol = ipproto_ipip;
	snprintf(p->name, sizeof(p->name), "dvmrp%d", v->vifc_vifi);
}

int tunl0_ioctl(net *ns, ip_tunnel_parm *p, int cmd)
{
	net_device *dev = __dev_get_by_name(ns, "tunl0");
	if (!dev || !dev->driver_ops || !dev->driver_ops->private_ioctl)
		return -EOPNOTSUPP;
	// A kernel caller: the data word holds a kernel address.
	ifreq ifr = {};
	memcpy(ifr.ifr_name, "tunl0", 6);
	ifr.ifr_data = static_cast<u32>(reinterpret_cast<uintptr_t>(p));
	return dev->driver_ops->private_ioctl(dev, &ifr, cmd);
}

void ipmr_tunnel_delete(net *ns, const ipmr_vif_ctl *v)
{
	ip_tunnel_parm p;
	tunnel_parm_of(v, &p);
	if (net_device *dev = __dev_get_by_name(ns, p.name))
		dev_close(dev);
	tunl0_ioctl(ns, &p, SIOCDELTUNNEL);
}

net_device *ipmr_tunnel_create(net *ns, const ipmr_vif_ctl *v)
{
	ip_tunnel_parm p;
	tunnel_parm_of(v, &p);
	if (tunl0_ioctl(ns, &p, SIOCADDTUNNEL))
		return nullptr;
	net_device *dev = __dev_get_by_name(ns, p.name);
	if (!dev)
		return nullptr;
	dev->flags |= IFF_MULTICAST;
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev)
		goto failure;
	ipv4_devconf_set_all(&idev->cnf);
	ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_RP_FILTER, 0);
	if (dev_open(dev))
		goto failure;
	dev_hold(dev);
	return dev;
failure:
	unregister_netdevice(dev);
	return nullptr;
}

}  // namespace

int ipmr_vif_add(net *ns, ipmr_table *mrt, const ipmr_vif_ctl *vifc, bool from_daemon)
{
	int vifi = vifc->vifc_vifi;
	ipmr_vif *v = &mrt->vif_table[vifi];
	if (v->dev)
		return -EADDRINUSE;
	net_device *dev;
	switch (vifc->vifc_flags) {
	case VIFF_TUNNEL:
		dev = ipmr_tunnel_create(ns, vifc);
		if (!dev)
			return -ENOBUFS;
		break;
	case VIFF_USE_IFINDEX:
	case 0:
		if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
			dev = dev_get_by_index(ns, static_cast<int>(vifc->vifc_lcl_ifindex));
			if (dev && !__in_dev_get_rtnl(dev)) {
				dev_put(dev);
				return -EADDRNOTAVAIL;
			}
		} else {
			dev = ip_dev_find(ns, vifc->vifc_lcl_addr);
		}
		if (!dev)
			return -EADDRNOTAVAIL;
		break;
	default:
		return -EINVAL;
	}
	int err = dev_set_allmulti(dev, 1);
	if (err) {
		if (vifc->vifc_flags == VIFF_TUNNEL)
			ipmr_tunnel_delete(ns, vifc);
		dev_put(dev);
		return err;
	}
	if (!__in_dev_get_rtnl(dev)) {
		dev_put(dev);
		return -EADDRNOTAVAIL;
	}
	ipmr_mc_forwarding_change(dev, 1);
	v->flags = static_cast<u16>(vifc->vifc_flags | (from_daemon ? 0 : VIFF_STATIC));
	v->local = vifc->vifc_lcl_addr;
	v->remote = vifc->vifc_rmt_addr;
	v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
	v->link = dev->ifindex;
	if (vifc->vifc_flags == VIFF_TUNNEL)
		v->link = dev_get_iflink(dev);
	local_bh_disable();
	__atomic_store_n(&v->dev, dev, __ATOMIC_RELEASE);
	if (vifi + 1 > mrt->maxvif)
		mrt->maxvif = vifi + 1;
	local_bh_enable();
	return 0;
}

int ipmr_vif_del(ipmr_table *mrt, int vifi, bool notify, list_link *batch)
{
	if (vifi < 0 || vifi >= mrt->maxvif)
		return -EADDRNOTAVAIL;
	ipmr_vif *v = &mrt->vif_table[vifi];
	local_bh_disable();
	net_device *dev = v->dev;
	v->dev = nullptr;
	if (!dev) {
		local_bh_enable();
		return -EADDRNOTAVAIL;
	}
	if (vifi + 1 == mrt->maxvif) {
		int tmp;
		for (tmp = vifi - 1; tmp >= 0; tmp--)
			if (mrt->vif_table[tmp].dev)
				break;
		mrt->maxvif = tmp + 1;
	}
	local_bh_enable();
	dev_set_allmulti(dev, -1);
	ipmr_mc_forwarding_change(dev, -1);
	if ((v->flags & VIFF_TUNNEL) && !notify) {
		if (batch)
			unregister_netdevice_queue(dev, batch);
		else
			unregister_netdevice(dev);
	}
	dev_put(dev);
	return 0;
}

// ---- Cache changes --------------------------------------------------------------------------------

int ipmr_mfc_add_entry(net *ns, ipmr_table *mrt, const ipmr_mfc_ctl *mfc, bool from_daemon, int parent)
{
	if (mfc->mfcc_parent >= MAXVIFS)
		return -ENFILE;
	unsigned int line = ipmr_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin);
	ipmr_mfc_entry *c;
	list_for_each_entry(c, &mrt->mfc_cache[line], list) {
		if (c->origin != mfc->mfcc_origin || c->group != mfc->mfcc_mcastgrp || (parent != -1 && parent != c->parent))
			continue;
		local_bh_disable();
		c->parent = mfc->mfcc_parent;
		ipmr_mfc_set_ttls(mrt, c, mfc->mfcc_ttls);
		if (!from_daemon)
			c->flags |= MFC_STATIC;
		local_bh_enable();
		ipmr_mfc_notify(mrt, c, RTM_NEWROUTE);
		return 0;
	}
	if (mfc->mfcc_mcastgrp && !is_multicast_group(mfc->mfcc_mcastgrp))
		return -EINVAL;
	c = static_cast<ipmr_mfc_entry *>(kmem_cache_alloc(mrt_cachep, GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	memset(c, 0, sizeof(*c));
	c->res.minvif = MAXVIFS;
	// The first wrong-vif report may go at once, also early after boot.
	c->res.last_assert = jiffies - MFC_ASSERT_THRESH - 1;
	c->origin = mfc->mfcc_origin;
	c->group = mfc->mfcc_mcastgrp;
	c->parent = mfc->mfcc_parent;
	ipmr_mfc_set_ttls(mrt, c, mfc->mfcc_ttls);
	if (!from_daemon)
		c->flags |= MFC_STATIC;
	mfc_list_add_rcu(&c->list, &mrt->mfc_cache[line]);

	// Packets that waited for this (source, group) go now.
	ipmr_mfc_entry *uc = nullptr;
	local_bh_disable();
	ipmr_mfc_entry *it;
	list_for_each_entry(it, &mrt->unres_queue, list) {
		if (it->origin == c->origin && it->group == c->group) {
			list_del(&it->list);
			atomic_dec(&mrt->cache_resolve_queue_len);
			uc = it;
			break;
		}
	}
	if (list_empty(&mrt->unres_queue))
		del_timer(&mrt->unres_timer);
	local_bh_enable();
	if (uc) {
		ipmr_mfc_resolve(ns, mrt, uc, c);
		ipmr_mfc_free(uc);
	}
	ipmr_mfc_notify(mrt, c, RTM_NEWROUTE);
	return 0;
}

int ipmr_mfc_del_entry(ipmr_table *mrt, const ipmr_mfc_ctl *mfc, int parent)
{
	unsigned int line = ipmr_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin);
	ipmr_mfc_entry *c;
	list_for_each_entry(c, &mrt->mfc_cache[line], list) {
		if (c->origin == mfc->mfcc_origin && c->group == mfc->mfcc_mcastgrp && (parent == -1 || parent == c->parent)) {
			mfc_list_del_rcu(&c->list);
			ipmr_mfc_notify(mrt, c, RTM_DELROUTE);
			ipmr_mfc_free(c);
			return 0;
		}
	}
	return -ENOENT;
}

void ipmr_flush_vifs_and_cache(ipmr_table *mrt, bool all)
{
	list_link batch;
	INIT_LIST_HEAD(&batch);
	for (int i = 0; i < mrt->maxvif; i++) {
		if (!all && (mrt->vif_table[i].flags & VIFF_STATIC))
			continue;
		ipmr_vif_del(mrt, i, false, &batch);
	}
	unregister_netdevice_many(&batch);
	for (list_link &line : mrt->mfc_cache) {
		ipmr_mfc_entry *c, *next;
		list_for_each_entry_safe(c, next, &line, list) {
			if (!all && (c->flags & MFC_STATIC))
				continue;
			mfc_list_del_rcu(&c->list);
			ipmr_mfc_notify(mrt, c, RTM_DELROUTE);
			ipmr_mfc_free(c);
		}
	}
	if (atomic_read(&mrt->cache_resolve_queue_len)) {
		local_bh_disable();
		ipmr_mfc_entry *c, *next;
		list_for_each_entry_safe(c, next, &mrt->unres_queue, list) {
			list_del(&c->list);
			ipmr_mfc_notify(mrt, c, RTM_DELROUTE);
			ipmr_unres_destroy(mrt, c);
		}
		local_bh_enable();
	}
}

int ipmr_device_notify(notifier_entry *, unsigned long event, void *ptr)
{
	if (event != netdev_event_unregister)
		return NOTIFY_DONE;
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	ipmr_table *mrt;
	list_for_each_entry(mrt, &dev_net(dev)->ipv4.mr_tables, list)
		for (int ct = 0; ct < mrt->maxvif; ct++)
			if (mrt->vif_table[ct].dev == dev)
				ipmr_vif_del(mrt, ct, true, nullptr);
	return NOTIFY_DONE;
}

// ---- Messages to the daemon -----------------------------------------------------------------------

int ipmr_daemon_report(ipmr_table *mrt, skbuff *pkt, int vifi, int assert_type)
{
	const ipv4_header *iph = ip_hdr(pkt);
	unsigned int ihl = ipv4_ihl(iph) * 4;
	skbuff *skb = alloc_skb(128, GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;
	// The packet's header, turned into the message's, then the trailer.
	skb_reset_network_header(skb);
	auto *msg = reinterpret_cast<u8 *>(skb_put(skb, ihl));
	memcpy(msg, iph, ihl);
	skb_reset_transport_header(skb);
	u8 *trailer = skb_put(skb, 8);
	memset(trailer, 0, 8);
	trailer[0] = static_cast<u8>(assert_type);
	auto *mh = reinterpret_cast<ipv4_header *>(msg);
	mh->ttl = static_cast<u8>(assert_type);  // the message type
	mh->protocol = 0;			 // a kernel message
	reinterpret_cast<u8 *>(&mh->check)[0] = static_cast<u8>(vifi);
	mh->total_len = host_to_net16(static_cast<u16>(skb->len));
	skb_dst_set(skb, dst_clone(skb_dst(pkt)));
	rcu_read_lock();
	sock *mroute_sk = __atomic_load_n(&mrt->mroute_sk, __ATOMIC_ACQUIRE);
	if (!mroute_sk) {
		rcu_read_unlock();
		kfree_skb(skb);
		return -EINVAL;
	}
	int ret = sock_queue_rcv_skb(mroute_sk, skb);
	rcu_read_unlock();
	if (ret < 0) {
		net_warn_ratelimited("mroute: pending queue full, dropping entries\n");
		kfree_skb(skb);
	}
	return ret;
}

// ---- Unresolved packets ---------------------------------------------------------------------------

void ipmr_unres_destroy(ipmr_table *mrt, ipmr_mfc_entry *c)
{
	atomic_dec(&mrt->cache_resolve_queue_len);
	while (skbuff *skb = __skb_dequeue(&c->unres.pending)) {
		if (ipv4_version(ip_hdr(skb)) == 0)
			ipmr_route_query_fail(mrt, skb, -ETIMEDOUT);
		else
			kfree_skb(skb);
	}
	ipmr_mfc_free(c);
}

void ipmr_unres_expire(ipmr_table *mrt)
{
	local_bh_disable();
	if (list_empty(&mrt->unres_queue)) {
		local_bh_enable();
		return;
	}
	unsigned long now = jiffies;
	unsigned long expires = 10 * HZ;
	ipmr_mfc_entry *c, *next;
	list_for_each_entry_safe(c, next, &mrt->unres_queue, list) {
		if (time_after(c->unres.expires, now)) {
			unsigned long interval = c->unres.expires - now;
			if (interval < expires)
				expires = interval;
			continue;
		}
		list_del(&c->list);
		ipmr_mfc_notify(mrt, c, RTM_DELROUTE);
		ipmr_unres_destroy(mrt, c);
	}
	if (!list_empty(&mrt->unres_queue))
		mod_timer(&mrt->unres_timer, jiffies + expires);
	local_bh_enable();
}

void ipmr_unres_expire_timer(unsigned long arg) { ipmr_unres_expire(reinterpret_cast<ipmr_table *>(arg)); }

int ipmr_unres_queue_packet(ipmr_table *mrt, int vifi, skbuff *skb)
{
	const ipv4_header *iph = ip_hdr(skb);
	local_bh_disable();
	ipmr_mfc_entry *c;
	bool found = false;
	list_for_each_entry(c, &mrt->unres_queue, list) {
		if (c->group == iph->daddr && c->origin == iph->saddr) {
			found = true;
			break;
		}
	}
	if (!found) {
		if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_UNRES_MAX ||
		    !(c = static_cast<ipmr_mfc_entry *>(kmem_cache_alloc(mrt_cachep, GFP_ATOMIC)))) {
			local_bh_enable();
			kfree_skb(skb);
			return -ENOBUFS;
		}
		memset(c, 0, sizeof(*c));
		skb_queue_head_init(&c->unres.pending);
		c->parent = 0xFFFF;
		c->origin = iph->saddr;
		c->group = iph->daddr;
		c->unres.expires = jiffies + 10 * HZ;
		int err = ipmr_daemon_report(mrt, skb, vifi, IGMPMSG_NOCACHE);
		if (err < 0) {
			local_bh_enable();
			ipmr_mfc_free(c);
			kfree_skb(skb);
			return err;
		}
		atomic_inc(&mrt->cache_resolve_queue_len);
		list_add(&c->list, &mrt->unres_queue);
		ipmr_mfc_notify(mrt, c, RTM_NEWROUTE);
		if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
			mod_timer(&mrt->unres_timer, c->unres.expires);
	}
	int err = 0;
	if (c->unres.pending.qlen > MFC_UNRES_PACKETS - 1) {
		kfree_skb(skb);
		err = -ENOBUFS;
	} else {
		__skb_queue_tail(&c->unres.pending, skb);
	}
	local_bh_enable();
	return err;
}

void ipmr_mfc_resolve(net *ns, ipmr_table *mrt, ipmr_mfc_entry *uc, ipmr_mfc_entry *c)
{
	while (skbuff *skb = __skb_dequeue(&uc->unres.pending)) {
		if (ipv4_version(ip_hdr(skb)) == 0) {
			ipmr_route_query_complete(mrt, skb, c);
		} else {
			local_bh_disable();
			ipmr_mfc_forward(ns, mrt, skb, c, false);
			local_bh_enable();
		}
	}
}

// ---- Forwarding -----------------------------------------------------------------------------------

void ipmr_vif_transmit(net *ns, ipmr_table *mrt, skbuff *skb, ipmr_mfc_entry *, int vifi)
{
	const ipv4_header *iph = ip_hdr(skb);
	ipmr_vif *vif = &mrt->vif_table[vifi];
	if (!vif->dev) {
		kfree_skb(skb);
		return;
	}
	ipv4_flow_key fl4 = {};
	int encap = 0;
	fl4.protocol = ipproto_ipip;
	fl4.tos = static_cast<u8>(iph->tos & ip_tos_mask);
	fl4.out_ifindex = vif->link;
	fl4.in_ifindex = 1;
	if (vif->flags & VIFF_TUNNEL) {
		fl4.dst = vif->remote;
		fl4.src = vif->local;
		encap = sizeof(ipv4_header);
	} else {
		fl4.dst = iph->daddr;
	}
	ipv4_route *rt = ip_route_output_key(ns, &fl4);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return;
	}
	net_device *dev = rt->head.dev;
	if (skb->len + static_cast<unsigned int>(encap) > rt->head.ops->path_mtu(&rt->head) &&
	    (iph->frag_off & host_to_net16(ip_frag_dont))) {
		ip_mib_add(ns, ip_mib_frag_fails, 1);
		dst_release(&rt->head);
		kfree_skb(skb);
		return;
	}
	unsigned int headroom = static_cast<unsigned int>(encap) + ll_reserved_space(dev) + dst_header_len(&rt->head);
	if (skb_cow(skb, headroom)) {
		dst_release(&rt->head);
		kfree_skb(skb);
		return;
	}
	vif->pkt_out++;
	vif->bytes_out += skb->len;
	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->head);
	ipv4_header *h = ip_hdr(skb);
	// TTL down by one, the checksum adjusted for it.
	u32 check = h->check + host_to_net16(0x0100);
	h->check = static_cast<u16>(check + (check >= 0xFFFF));
	h->ttl--;
	if (vif->flags & VIFF_TUNNEL) {
		skb_push(skb, sizeof(ipv4_header));
		skb_reset_network_header(skb);
		ipv4_header *outer = ip_hdr(skb);
		const ipv4_header *inner = reinterpret_cast<const ipv4_header *>(skb->data + sizeof(ipv4_header));
		outer->version_ihl = 0x45;
		outer->tos = inner->tos;
		outer->ttl = inner->ttl;
		outer->frag_off = 0;
		outer->protocol = ipproto_ipip;
		outer->saddr = vif->local;
		outer->daddr = vif->remote;
		outer->total_len = host_to_net16(static_cast<u16>(skb->len));
		__ip_select_ident(outer, 1);
		ip_send_check(outer);
		memset(&ipv4_cb(skb)->options, 0, sizeof(ipv4_cb(skb)->options));
		vif->dev->stats.tx_packets++;
		vif->dev->stats.tx_bytes += skb->len;
	}
	ipv4_cb(skb)->flags |= ipskb_forwarded;
	ip_mib_add(ns, ip_mib_out_forw_datagrams, 1);
	ip_mib_add(ns, ip_mib_out_octets, skb->len);
	if (ipv4_cb(skb)->options.opt_length)
		ip_forward_options(skb);
	skb_dst(skb)->output(nullptr, skb);
}

int ipmr_mfc_forward(net *ns, ipmr_table *mrt, skbuff *skb, ipmr_mfc_entry *c, bool local)
{
	int true_vifi = ipmr_vif_index_of(mrt, skb->dev);
	int vif = c->parent;
	int psend = -1;
	c->res.pkt++;
	c->res.bytes += skb->len;
	bool accept = false;
	if (!c->origin && true_vifi >= 0) {
		ipmr_mfc_entry *cache_proxy = ipmr_mfc_lookup_wildcard(mrt, vif);
		if (cache_proxy && cache_proxy->res.ttls[true_vifi] < 255)
			accept = true;
	}
	if (!accept && mrt->vif_table[vif].dev != skb->dev) {
		// A local sender's own packet looped back: silently dropped.
		if (!skb_route(skb)->is_input)
			goto dont_forward;
		c->res.wrong_if++;
		if (true_vifi >= 0 && mrt->mroute_do_assert && c->res.ttls[true_vifi] < 255 &&
		    time_after(jiffies, c->res.last_assert + MFC_ASSERT_THRESH)) {
			c->res.last_assert = jiffies;
			ipmr_daemon_report(mrt, skb, true_vifi, IGMPMSG_WRONGVIF);
		}
		goto dont_forward;
	}
	mrt->vif_table[vif].pkt_in++;
	mrt->vif_table[vif].bytes_in += skb->len;
	if (!c->origin && !c->group) {
		// (*,*): only towards its parent.
		if (true_vifi >= 0 && true_vifi != vif && ip_hdr(skb)->ttl > c->res.ttls[vif])
			psend = vif;
		goto last_forward;
	}
	for (int ct = c->res.maxvif - 1; ct >= c->res.minvif; ct--) {
		if ((c->origin || ct != true_vifi) && ip_hdr(skb)->ttl > c->res.ttls[ct]) {
			if (psend != -1) {
				if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
					ipmr_vif_transmit(ns, mrt, clone, c, psend);
			}
			psend = ct;
		}
	}
last_forward:
	if (psend != -1) {
		if (local) {
			if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
				ipmr_vif_transmit(ns, mrt, clone, c, psend);
		} else {
			ipmr_vif_transmit(ns, mrt, skb, c, psend);
			return 0;
		}
	}
dont_forward:
	if (!local)
		kfree_skb(skb);
	return 0;
}

namespace {

ipmr_table *ipmr_table_for(net *ns, skbuff *skb, int *err)
{
	const ipv4_route *rt = skb_route(skb);
	ipv4_flow_key fl4 = {};
	fl4.out_ifindex = rt->is_input ? 0 : skb->dev->ifindex;
	fl4.in_ifindex = rt->is_input ? skb->dev->ifindex : 1;
	fl4.mark = skb->mark;
	fl4.tos = static_cast<u8>(ip_hdr(skb)->tos & ip_tos_mask);
	fl4.src = ip_hdr(skb)->saddr;
	fl4.dst = ip_hdr(skb)->daddr;
	ipmr_table *mrt = nullptr;
	*err = ipmr_fib_lookup(ns, &fl4, &mrt);
	return *err < 0 ? nullptr : mrt;
}

}  // namespace

int ipmr_receive(skbuff *skb)
{
	net *ns = dev_net(skb->dev);
	bool local = skb_route(skb)->flags & route_flag_local;
	if (ipv4_cb(skb)->flags & ipskb_forwarded)
		goto dont_forward;
	{
		int err;
		ipmr_table *mrt = ipmr_table_for(ns, skb, &err);
		if (!mrt) {
			kfree_skb(skb);
			return err;
		}
		if (!local) {
			if (ipv4_cb(skb)->options.ra_offset && ip_router_alert_deliver(skb))
				return 0;
			if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
				// The daemon's own traffic: IGMP to the daemon socket.
				if (sock *mroute_sk = __atomic_load_n(&mrt->mroute_sk, __ATOMIC_ACQUIRE)) {
					raw_sock_receive(mroute_sk, skb);
					return 0;
				}
			}
		}
		ipmr_mfc_entry *c = ipmr_mfc_lookup(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
		if (!c) {
			int vif = ipmr_vif_index_of(mrt, skb->dev);
			if (vif >= 0)
				c = ipmr_mfc_lookup_group(mrt, ip_hdr(skb)->daddr, vif);
		}
		if (!c) {
			if (local) {
				skbuff *clone = skb_clone(skb, GFP_ATOMIC);
				ipv4_deliver_local(skb);
				if (!clone)
					return -ENOBUFS;
				skb = clone;
			}
			int vif = ipmr_vif_index_of(mrt, skb->dev);
			if (vif >= 0)
				return ipmr_unres_queue_packet(mrt, vif, skb);
			kfree_skb(skb);
			return -ENODEV;
		}
		ipmr_mfc_forward(ns, mrt, skb, c, local);
		if (local)
			return ipv4_deliver_local(skb);
		return 0;
	}
dont_forward:
	if (local)
		return ipv4_deliver_local(skb);
	kfree_skb(skb);
	return 0;
}

// ---- Start-up -------------------------------------------------------------------------------------

void ipmr_cache_init()
{
	mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(ipmr_mfc_entry), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				       nullptr);
}

}  // namespace quarn
