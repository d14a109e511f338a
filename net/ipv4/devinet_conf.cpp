// Per-device IPv4 configuration: the 28 values of every in_device and of
// the namespace's "all" and "default" blocks, the sysctl directories
// net/ipv4/conf/<name> with their handlers and net.ipv4.ip_forward, the
// netconf messages that report and announce forwarding, reverse-path
// filtering, multicast forwarding and proxy ARP, and the family-2 part of
// link messages.
//
// Writes of forwarding values run under RTNL (taken without sleeping);
// the packet paths read the values with plain loads.
#define QUARN_NET_FILE "net/ipv4/devinet_conf.cpp"
#include "errno.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/neighbour.h"
#include "net/net_sysctl.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "netlink_attr.h"
#include "slab.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"
#include "vsprintf.h"
#include "devinet.h"

namespace quarn {

namespace {

// Initial values by id: "all" and "default" differ only in
// accept_source_route.
constexpr ipv4_devconf initial_block(s32 accept_source_route)
{
	ipv4_devconf cnf{};
	cnf.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
	cnf.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
	cnf.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
	cnf.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
	cnf.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = accept_source_route;
	cnf.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
	cnf.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
	return cnf;
}

ipv4_devconf ipv4_devconf_all_block = initial_block(0);
ipv4_devconf ipv4_devconf_dflt_block = initial_block(1);

ipv4_devconf *block_of(const sysctl_table_entry *ctl) { return static_cast<ipv4_devconf *>(ctl->extra1); }
net *net_of(const sysctl_table_entry *ctl) { return static_cast<net *>(ctl->extra2); }
int id_of(const sysctl_table_entry *ctl, const ipv4_devconf *cnf)
{
	return static_cast<int>(static_cast<s32 *>(ctl->data) - cnf->data) + 1;
}

// The interface index a block reports in netconf messages.
int ifindex_of(net *ns, const ipv4_devconf *cnf)
{
	if (cnf == ipv4_devconf_dflt(ns))
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == ipv4_devconf_all(ns))
		return NETCONFA_IFINDEX_ALL;
	const in_device *idev = container_of(cnf, &in_device::cnf);
	return idev->dev->ifindex;
}

// "default" reaches every device that has not set the value itself.
void devinet_copy_dflt_conf(net *ns, int id)
{
	rcu_read_lock();
	list_link *lpos;
	list_for_each(lpos, &ns->device_list) {
		net_device *dev = container_of(lpos, &net_device::device_list_link);
		in_device *idev = __in_dev_get_rcu(dev);
		if (idev && !(idev->cnf.explicitly_set & (1u << (id - 1))))
			idev->cnf.data[id - 1] = ipv4_devconf_dflt(ns)->data[id - 1];
	}
	rcu_read_unlock();
}

int devinet_conf_handler(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	s32 old_value = *static_cast<s32 *>(ctl->data);
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	s32 new_value = *static_cast<s32 *>(ctl->data);
	ipv4_devconf *cnf = block_of(ctl);
	net *ns = net_of(ctl);
	int id = id_of(ctl, cnf);
	cnf->explicitly_set |= 1u << (id - 1);
	if (cnf == ipv4_devconf_dflt(ns))
		devinet_copy_dflt_conf(ns, id);
	if (id == IPV4_DEVCONF_ACCEPT_LOCAL && old_value && !new_value)
		ipv4_route_cache_flush(ns);
	if (id == IPV4_DEVCONF_RP_FILTER && new_value != old_value)
		ipv4_netconf_notify(ns, NETCONFA_RP_FILTER, ifindex_of(ns, cnf), cnf);
	if (id == IPV4_DEVCONF_PROXY_ARP && new_value != old_value)
		ipv4_netconf_notify(ns, NETCONFA_PROXY_NEIGH, ifindex_of(ns, cnf), cnf);
	return ret;
}

// Values that change what cached routes decided: a change flushes them.
// The explicitly-set bit stays clear, so "default" never copies these.
int devinet_conf_flush_handler(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp,
			       loff_t *ppos)
{
	s32 old_value = *static_cast<s32 *>(ctl->data);
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (write && !ret && *static_cast<s32 *>(ctl->data) != old_value)
		ipv4_route_cache_flush(net_of(ctl));
	return ret;
}

void inet_forward_change(net *ns)
{
	ipv4_devconf *all = ipv4_devconf_all(ns);
	s32 on = ipv4_devconf_get(all, IPV4_DEVCONF_FORWARDING);
	all->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
	ipv4_devconf_dflt(ns)->data[IPV4_DEVCONF_FORWARDING - 1] = on;
	ipv4_netconf_notify(ns, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, all);
	ipv4_netconf_notify(ns, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, ipv4_devconf_dflt(ns));
	list_link *lpos;
	list_for_each(lpos, &ns->device_list) {
		net_device *dev = container_of(lpos, &net_device::device_list_link);
		if (on)
			dev_disable_lro(dev);
		in_device *idev = __in_dev_get_rtnl(dev);
		if (idev) {
			ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_FORWARDING, on);
			ipv4_netconf_notify(ns, NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
		}
	}
}

int devinet_forward_handler(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	s32 *valp = static_cast<s32 *>(ctl->data);
	s32 val = *valp;
	loff_t pos = *ppos;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (!write || *valp == val)
		return ret;
	ipv4_devconf *cnf = block_of(ctl);
	net *ns = net_of(ctl);
	if (cnf == ipv4_devconf_dflt(ns)) {
		ipv4_netconf_notify(ns, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
		return ret;
	}
	// The writer may hold what RTNL's holder waits for: never sleep on
	// it, start the write over instead.
	if (!rtnl_trylock()) {
		*valp = val;
		*ppos = pos;
		set_thread_flag(TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	if (cnf == ipv4_devconf_all(ns)) {
		inet_forward_change(ns);
	} else {
		in_device *idev = container_of(cnf, &in_device::cnf);
		if (*valp)
			dev_disable_lro(idev->dev);
		ipv4_netconf_notify(ns, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
	}
	rtnl_unlock();
	ipv4_route_cache_flush(ns);
	return ret;
}

constexpr sysctl_table_entry conf_entry(const char *name, int id, u16 mode, sysctl_handler handler)
{
	return {name, &ipv4_devconf_all_block.data[id - 1], sizeof(s32), mode, nullptr, handler, nullptr,
		&ipv4_devconf_all_block, nullptr};
}

constexpr int DEVINET_CONF_ENTRIES = IPV4_DEVCONF_MAX + 1;

// The directory's order; data points into "all", and a copy for another
// block moves every pointer to the same value of that block.
const sysctl_table_entry devinet_conf_template[DEVINET_CONF_ENTRIES] = {
	conf_entry("forwarding", IPV4_DEVCONF_FORWARDING, 0644, devinet_forward_handler),
	conf_entry("mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, 0444, devinet_conf_handler),
	conf_entry("accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, 0644, devinet_conf_handler),
	conf_entry("secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, 0644, devinet_conf_handler),
	conf_entry("shared_media", IPV4_DEVCONF_SHARED_MEDIA, 0644, devinet_conf_handler),
	conf_entry("rp_filter", IPV4_DEVCONF_RP_FILTER, 0644, devinet_conf_handler),
	conf_entry("send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, 0644, devinet_conf_handler),
	conf_entry("accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0644, devinet_conf_handler),
	conf_entry("accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, 0644, devinet_conf_handler),
	conf_entry("src_valid_mark", IPV4_DEVCONF_SRC_VMARK, 0644, devinet_conf_handler),
	conf_entry("proxy_arp", IPV4_DEVCONF_PROXY_ARP, 0644, devinet_conf_handler),
	conf_entry("medium_id", IPV4_DEVCONF_MEDIUM_ID, 0644, devinet_conf_handler),
	conf_entry("bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, 0644, devinet_conf_handler),
	conf_entry("log_martians", IPV4_DEVCONF_LOG_MARTIANS, 0644, devinet_conf_handler),
	conf_entry("tag", IPV4_DEVCONF_TAG, 0644, devinet_conf_handler),
	conf_entry("arp_filter", IPV4_DEVCONF_ARPFILTER, 0644, devinet_conf_handler),
	conf_entry("arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, 0644, devinet_conf_handler),
	conf_entry("arp_ignore", IPV4_DEVCONF_ARP_IGNORE, 0644, devinet_conf_handler),
	conf_entry("arp_accept", IPV4_DEVCONF_ARP_ACCEPT, 0644, devinet_conf_handler),
	conf_entry("arp_notify", IPV4_DEVCONF_ARP_NOTIFY, 0644, devinet_conf_handler),
	conf_entry("proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, 0644, devinet_conf_handler),
	conf_entry("force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, 0644, devinet_conf_handler),
	conf_entry("igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 0644,
		   devinet_conf_handler),
	conf_entry("igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 0644,
		   devinet_conf_handler),
	conf_entry("disable_xfrm", IPV4_DEVCONF_NOXFRM, 0644, devinet_conf_flush_handler),
	conf_entry("disable_policy", IPV4_DEVCONF_NOPOLICY, 0644, devinet_conf_flush_handler),
	conf_entry("promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, 0644, devinet_conf_flush_handler),
	conf_entry("route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, 0644, devinet_conf_flush_handler),
	{},
};

struct devinet_sysctl_table {
	sysctl_table_header *registration;
	sysctl_table_entry vars[DEVINET_CONF_ENTRIES];
};

sysctl_table_entry ip_forward_table[] = {
	{"ip_forward", &ipv4_devconf_all_block.data[IPV4_DEVCONF_FORWARDING - 1], sizeof(s32), 0644, nullptr,
	 devinet_forward_handler, nullptr, &ipv4_devconf_all_block, &init_net},
	{},
};

// ---- Netconf ------------------------------------------------------------------------------------------

struct netconf_msg {
	u8 ncm_family;
};

// By type: every value 4 bytes but the multicast forwarding one.
const netlink_attr_policy devconf_ipv4_policy[NETCONFA_PROXY_NEIGH + 1] = {
	{},
	{attr_policy_unspec, sizeof(s32)},  // NETCONFA_IFINDEX
	{attr_policy_unspec, sizeof(s32)},  // NETCONFA_FORWARDING
	{attr_policy_unspec, sizeof(s32)},  // NETCONFA_RP_FILTER
	{},				    // NETCONFA_MC_FORWARDING
	{attr_policy_unspec, sizeof(s32)},  // NETCONFA_PROXY_NEIGH
};

int inet_netconf_msgsize(int type)
{
	int size = NLMSG_ALIGN(sizeof(netconf_msg)) + nla_total_size(4);  // the index
	if (type == NETCONFA_ALL)
		return size + 4 * nla_total_size(4);
	return size + nla_total_size(4);
}

// ---- Link messages --------------------------------------------------------------------------------------

constexpr int IFLA_INET_CONF = 1;

int inet_link_af_fill(skbuff *skb, const net_device *dev)
{
	const in_device *idev = __in_dev_get_rcu(dev);
	if (!idev)
		return -ENODATA;
	netlink_attr_header *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
	if (!nla)
		return -EMSGSIZE;
	memcpy(nla_data(nla), idev->cnf.data, IPV4_DEVCONF_MAX * 4);
	return 0;
}

size_t inet_link_af_size(const net_device *dev)
{
	if (!__in_dev_get_rtnl(dev))
		return 0;
	return static_cast<size_t>(nla_total_size(IPV4_DEVCONF_MAX * 4));
}

const netlink_attr_policy inet_af_policy[IFLA_INET_CONF + 1] = {
	{},
	{attr_policy_nested, 0},  // IFLA_INET_CONF
};

int inet_link_af_validate(const net_device *dev, const netlink_attr_header *nla)
{
	if (dev && !__in_dev_get_rtnl(dev))
		return -EAFNOSUPPORT;
	netlink_attr_header *tb[IFLA_INET_CONF + 1] = {};
	int err = nla_parse(tb, IFLA_INET_CONF, static_cast<const netlink_attr_header *>(nla_data(nla)), nla_len(nla),
			    inet_af_policy);
	if (err < 0)
		return err;
	if (tb[IFLA_INET_CONF]) {
		const netlink_attr_header *a;
		int rem;
		nla_for_each_attr(a, static_cast<const netlink_attr_header *>(nla_data(tb[IFLA_INET_CONF])),
				  nla_len(tb[IFLA_INET_CONF]), rem) {
			int cfgid = nla_type(a);
			if (nla_len(a) < 4 || cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
				return -EINVAL;
		}
	}
	return 0;
}

int inet_link_af_set(net_device *dev, const netlink_attr_header *nla)
{
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev)
		return -EAFNOSUPPORT;
	netlink_attr_header *tb[IFLA_INET_CONF + 1] = {};
	if (nla_parse(tb, IFLA_INET_CONF, static_cast<const netlink_attr_header *>(nla_data(nla)), nla_len(nla),
		      nullptr) < 0)
		return -EINVAL;
	if (tb[IFLA_INET_CONF]) {
		const netlink_attr_header *a;
		int rem;
		nla_for_each_attr(a, static_cast<const netlink_attr_header *>(nla_data(tb[IFLA_INET_CONF])),
				  nla_len(tb[IFLA_INET_CONF]), rem)
			ipv4_devconf_set(&idev->cnf, nla_type(a), static_cast<s32>(nla_get_u32(a)));
	}
	return 0;
}

rtnl_af_link_ops inet_link_af_ops = {
	.list = {},
	.family = 2,
	.fill_af_attrs = inet_link_af_fill,
	.af_attrs_size = inet_link_af_size,
	.validate_af_attrs = inet_link_af_validate,
	.set_af_attrs = inet_link_af_set,
};

pernet_ops devinet_ops = {
	.list = {},
	.init = devinet_net_init,
	.exit = nullptr,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

}  // namespace

// ---- Sysctl directories ------------------------------------------------------------------------------

int devinet_conf_sysctl_add(net *ns, const char *name, ipv4_devconf *cnf)
{
	auto *t = static_cast<devinet_sysctl_table *>(kmalloc(sizeof(devinet_sysctl_table), GFP_KERNEL));
	if (!t)
		return -ENOBUFS;
	memcpy(t->vars, devinet_conf_template, sizeof(t->vars));
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
		s32 *in_all = static_cast<s32 *>(t->vars[i].data);
		t->vars[i].data = cnf->data + (in_all - ipv4_devconf_all_block.data);
		t->vars[i].extra1 = cnf;
		t->vars[i].extra2 = ns;
	}
	char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
	snprintf(path, sizeof(path), "net/ipv4/conf/%s", name);
	t->registration = register_net_sysctl(ns, path, t->vars);
	if (!t->registration) {
		kfree(t);
		return -ENOBUFS;
	}
	cnf->sysctl = reinterpret_cast<sysctl_table_header *>(t);
	return 0;
}

void devinet_conf_sysctl_remove(ipv4_devconf *cnf)
{
	auto *t = reinterpret_cast<devinet_sysctl_table *>(cnf->sysctl);
	if (!t)
		return;
	cnf->sysctl = nullptr;
	unregister_net_sysctl_table(t->registration);
	kfree(t);
}

int devinet_sysctl_register_dev(in_device *idev)
{
	net_device *dev = idev->dev;
	// The two names are the pseudo-devices' directories.
	if (!strcmp(dev->name, "default") || !strcmp(dev->name, "all"))
		return -EINVAL;
	int err = 0;
	if (idev->arp_parms) {
		err = neigh_sysctl_register(dev, idev->arp_parms, nullptr);
		if (err)
			return err;
	}
	err = devinet_conf_sysctl_add(dev_net(dev), dev->name, &idev->cnf);
	if (err && idev->arp_parms)
		neigh_sysctl_unregister(idev->arp_parms);
	return err;
}

int devinet_net_init(net *ns)
{
	ns->ipv4_conf.devconf_all = &ipv4_devconf_all_block;
	ns->ipv4_conf.devconf_dflt = &ipv4_devconf_dflt_block;
	int err = devinet_conf_sysctl_add(ns, "all", &ipv4_devconf_all_block);
	if (err)
		return err;
	err = devinet_conf_sysctl_add(ns, "default", &ipv4_devconf_dflt_block);
	if (err)
		goto undo_all;
	ns->ipv4_conf.forward_table = register_net_sysctl(ns, "net/ipv4", ip_forward_table);
	if (!ns->ipv4_conf.forward_table)
		goto undo_default;
	return 0;
undo_default:
	devinet_conf_sysctl_remove(&ipv4_devconf_dflt_block);
undo_all:
	devinet_conf_sysctl_remove(&ipv4_devconf_all_block);
	return -ENOMEM;
}

// ---- Netconf messages ------------------------------------------------------------------------------------

int ipv4_netconf_fill_msg(skbuff *skb, int ifindex, const ipv4_devconf *cnf, u32 portid, u32 seq, u16 flags,
			  int kind)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, RTM_NEWNETCONF, sizeof(netconf_msg), flags);
	if (!nlh)
		return -EMSGSIZE;
	static_cast<netconf_msg *>(nlmsg_data(nlh))->ncm_family = 2;
	bool all = kind == NETCONFA_ALL;
	if (nla_put_u32(skb, NETCONFA_IFINDEX, static_cast<u32>(ifindex)) ||
	    ((all || kind == NETCONFA_FORWARDING) &&
	     nla_put_u32(skb, NETCONFA_FORWARDING, static_cast<u32>(ipv4_devconf_get(cnf, IPV4_DEVCONF_FORWARDING)))) ||
	    ((all || kind == NETCONFA_RP_FILTER) &&
	     nla_put_u32(skb, NETCONFA_RP_FILTER, static_cast<u32>(ipv4_devconf_get(cnf, IPV4_DEVCONF_RP_FILTER)))) ||
	    ((all || kind == NETCONFA_MC_FORWARDING) &&
	     nla_put_u32(skb, NETCONFA_MC_FORWARDING,
			 static_cast<u32>(ipv4_devconf_get(cnf, IPV4_DEVCONF_MC_FORWARDING)))) ||
	    ((all || kind == NETCONFA_PROXY_NEIGH) &&
	     nla_put_u32(skb, NETCONFA_PROXY_NEIGH, static_cast<u32>(ipv4_devconf_get(cnf, IPV4_DEVCONF_PROXY_ARP))))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

void ipv4_netconf_notify(net *ns, int kind, int ifindex, const ipv4_devconf *cnf)
{
	int err = -ENOBUFS;
	skbuff *skb = nlmsg_new(inet_netconf_msgsize(kind), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = ipv4_netconf_fill_msg(skb, ifindex, cnf, 0, 0, 0, kind);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, ns, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(ns, RTNLGRP_IPV4_NETCONF, err);
}

int ipv4_rtm_getnetconf(skbuff *in_skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(in_skb->owner_sock);
	netlink_attr_header *tb[NETCONFA_PROXY_NEIGH + 1] = {};
	int err = nlmsg_parse(nlh, sizeof(netconf_msg), tb, NETCONFA_PROXY_NEIGH, devconf_ipv4_policy);
	if (err < 0)
		return err;
	if (!tb[NETCONFA_IFINDEX])
		return -EINVAL;
	int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
	const ipv4_devconf *cnf;
	if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
		cnf = ipv4_devconf_dflt(ns);
	} else if (ifindex == NETCONFA_IFINDEX_ALL) {
		cnf = ipv4_devconf_all(ns);
	} else {
		net_device *dev = __dev_get_by_index(ns, ifindex);
		in_device *idev = dev ? __in_dev_get_rtnl(dev) : nullptr;
		if (!idev)
			return -EINVAL;
		cnf = &idev->cnf;
	}
	skbuff *skb = nlmsg_new(inet_netconf_msgsize(NETCONFA_ALL), GFP_ATOMIC);
	if (!skb)
		return -ENOBUFS;
	err = ipv4_netconf_fill_msg(skb, ifindex, cnf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, 0, NETCONFA_ALL);
	if (err < 0) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, ns, NETLINK_CB(in_skb).portid);
}

// Resumes at bucket args[0] and device args[1] within it; buckets 256 and
// 257 stand for "all" and "default".
int ipv4_netconf_dump(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	int s_h = static_cast<int>(cb->args[0]);
	int s_idx = static_cast<int>(cb->args[1]);
	int h, idx = 0;
	u32 portid = NETLINK_CB(cb->skb).portid;
	for (h = s_h; h < static_cast<int>(NETDEV_HASHENTRIES); h++, s_idx = 0) {
		idx = 0;
		cb->seq = static_cast<u32>(fib_net_of(ns)->address_generation) ^ ns->device_list_seq;
		for (hash_list_node *pos = ns->device_index_hash[h].first; pos; pos = pos->next, idx++) {
			if (idx < s_idx)
				continue;
			net_device *dev = container_of(pos, &net_device::index_hash_link);
			in_device *idev = __in_dev_get_rcu(dev);
			if (!idev)
				continue;
			auto *msg = reinterpret_cast<netlink_msg_header *>(skb->tail);
			if (ipv4_netconf_fill_msg(skb, dev->ifindex, &idev->cnf, portid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
						  NETCONFA_ALL) < 0)
				goto done;
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				msg->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
		}
	}
	if (h == static_cast<int>(NETDEV_HASHENTRIES)) {
		if (ipv4_netconf_fill_msg(skb, NETCONFA_IFINDEX_ALL, ipv4_devconf_all(ns), portid, cb->nlh->nlmsg_seq,
					  NLM_F_MULTI, NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
	if (h == static_cast<int>(NETDEV_HASHENTRIES) + 1) {
		if (ipv4_netconf_fill_msg(skb, NETCONFA_IFINDEX_DEFAULT, ipv4_devconf_dflt(ns), portid,
					  cb->nlh->nlmsg_seq, NLM_F_MULTI, NETCONFA_ALL) < 0)
			goto done;
		h++;
	}
done:
	cb->args[0] = h;
	cb->args[1] = idx;
	return static_cast<int>(skb->len);
}

void devinet_conf_boot_init()
{
	register_pernet_subsys(&devinet_ops);
	rtnl_af_register(&inet_link_af_ops);
}

}  // namespace quarn
