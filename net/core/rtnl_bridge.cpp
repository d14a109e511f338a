// The bridge family (7) of routing netlink: forwarding-database entries
// (add, delete, dump) with the defaults for devices without a bridge of
// their own (their secondary unicast and multicast address lists), and
// bridge port settings (set, delete, dump) with their announcements.
//
// Everything here runs under RTNL; the announcements allocate atomically.
#define QUARN_NET_FILE "net/core/rtnl_bridge.cpp"
#include "capability.h"
#include "errno.h"
#include "interrupt.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "printk.h"

namespace quarn {

namespace {

constexpr int AF_BRIDGE = 7;
// Private flags of bridges and of their ports.
constexpr u32 priv_flag_bridge = 0x2;
constexpr u32 priv_flag_bridge_port = 0x4000;
constexpr u16 NUD_PERMANENT = 0x80;
// The parse tables hold one more slot than this, since attribute types index them directly; higher
// types are not stored.
constexpr int NEIGH_ATTR_MAX_PARSED = 10;

bool is_bridge_port(const net_device *dev) { return dev->private_flags & priv_flag_bridge_port; }

// 01:80:c2:00:00:0x, the addresses a bridge does not forward.
bool is_link_local_ether_addr(const u8 *addr)
{
	// The first five bytes must match and the last must be below 0x10: 01:80:c2:00:00:0e matches,
	// 01:80:c2:00:00:10 does not.
	static const u8 base[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
	return !memcmp(addr, base, 5) && (addr[5] & 0xf0) == 0;
}

int fdb_fill(skbuff *skb, const net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq, int type,
	     unsigned int flags, int nlflags)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(neigh_msg_header), nlflags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = static_cast<neigh_msg_header *>(nlmsg_data(nlh));
	ndm->family = AF_BRIDGE;
	// The header's bytes come from the buffer as they are, so unused ones are cleared explicitly
	// or stale memory would reach user space.
	ndm->pad1 = 0;
	ndm->pad2 = 0;
	ndm->flags = static_cast<u8>(flags);
	ndm->type = 0;
	ndm->ifindex = dev->ifindex;
	ndm->state = NUD_PERMANENT;
	// A vid of 0 means no VLAN, and the attribute is then left out. Any failure removes the whole
	// message, so a dump buffer keeps only complete entries.
	if (nla_put(skb, NEIGH_ATTR_LINK_ADDR, ETH_ALEN, addr) || (vid && nla_put_u16(skb, NEIGH_ATTR_VLAN, vid))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

void rtnl_fdb_notify(net_device *dev, const u8 *addr, u16 vid, int type)
{
	net *ns = dev_net(dev);
	int err = -ENOBUFS;
	// The exact need with a VLAN: 16 for the netlink header, 12 for the neighbour header, 12 for
	// the padded address attribute and 8 for the padded VLAN attribute make 48.
	skbuff *skb = alloc_skb(48, GFP_ATOMIC);
	if (skb) {
		err = fdb_fill(skb, dev, addr, vid, 0, 0, type, NEIGH_FLAG_SELF, 0);
		if (!err) {
			rtnl_notify(skb, ns, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
			return;
		}
		kfree_skb(skb);
	}
	// Reached without a buffer or when filling failed; the group's listeners then get an error in
	// place of the announcement.
	rtnl_set_sk_err(ns, RTNLGRP_NEIGH, err);
}

// The checks add and delete share: the device, the address and the VLAN.
int fdb_request_parse(skbuff *skb, netlink_msg_header *nlh, const char *what, netlink_attr_header **tb,
		      net_device **devp, u16 *vidp)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_msg_size(sizeof(neigh_msg_header))))
		return -EINVAL;
	// No policy is passed, so each attribute's length has to be checked by hand before it is read.
	int err = nlmsg_parse(nlh, sizeof(neigh_msg_header), tb, NEIGH_ATTR_MAX_PARSED, nullptr);
	if (err < 0)
		return err;
	auto *ndm = static_cast<neigh_msg_header *>(nlmsg_data(nlh));
	if (ndm->ifindex == 0) {
		printk(KERN_INFO "PF_BRIDGE: %s with invalid ifindex\n", what);
		return -EINVAL;
	}
	net_device *dev = __dev_get_by_index(sock_net(skb->owner_sock), ndm->ifindex);
	if (!dev) {
		printk(KERN_INFO "PF_BRIDGE: %s with unknown ifindex\n", what);
		return -ENODEV;
	}
	if (!tb[NEIGH_ATTR_LINK_ADDR] || nla_len(tb[NEIGH_ATTR_LINK_ADDR]) != ETH_ALEN) {
		printk(KERN_INFO "PF_BRIDGE: %s with invalid address\n", what);
		return -EINVAL;
	}
	u16 vid = 0;
	if (tb[NEIGH_ATTR_VLAN]) {
		if (nla_len(tb[NEIGH_ATTR_VLAN]) != sizeof(u16)) {
			printk(KERN_INFO "PF_BRIDGE: RTM_NEWNEIGH with invalid vlan\n");
			return -EINVAL;
		}
		vid = nla_get_u16(tb[NEIGH_ATTR_VLAN]);
		// Valid ids run from 1 to 4094. Zero is refused because it stands for no VLAN from here
		// on, which is also the result when the attribute is absent.
		if (!vid || vid >= 4095) {
			printk(KERN_INFO "PF_BRIDGE: RTM_NEWNEIGH with invalid vlan id %d\n", vid);
			return -EINVAL;
		}
	}
	*devp = dev;
	*vidp = vid;
	// The outputs are written only on success, and the attribute table then surely holds a 6-byte
	// address, which rtnl_fdb_change reads without testing.
	return 0;
}

// An entry added or deleted: at the master bridge of a port, at the
// device itself (its own table or the default lists), or both.
int rtnl_fdb_change(skbuff *skb, netlink_msg_header *nlh, bool add)
{
	netlink_attr_header *tb[NEIGH_ATTR_MAX_PARSED + 1];
	net_device *dev;
	u16 vid;
	int err = fdb_request_parse(skb, nlh, add ? "RTM_NEWNEIGH" : "RTM_DELNEIGH", tb, &dev, &vid);
	if (err)
		return err;
	auto *ndm = static_cast<neigh_msg_header *>(nlmsg_data(nlh));
	const u8 *addr = static_cast<const u8 *>(nla_data(tb[NEIGH_ATTR_LINK_ADDR]));
	fdb_request req = {ndm, tb, dev, addr, vid, nlh->nlmsg_flags};
	// This stays the answer when neither half below applies, for example with no flags on a device
	// that is not a bridge port.
	err = -EOPNOTSUPP;
	// No flags means the master alone, and only for a bridge port. A failure here returns before
	// the device's own table is touched, so with both flags set the master comes first.
	if ((!ndm->flags || (ndm->flags & NEIGH_FLAG_MASTER)) && is_bridge_port(dev)) {
		net_device *br_dev = netdev_master_upper_dev_get(dev);
		int (*op)(net_device *, void *) = nullptr;
		if (br_dev)
			op = add ? br_dev->driver_ops->fdb_add : br_dev->driver_ops->fdb_del;
		err = op ? op(br_dev, &req) : -EOPNOTSUPP;
		if (err)
			return err;
		// The flag is cleared in the request message itself, which records there that this half is
		// done even if the other half then fails.
		ndm->flags &= ~NEIGH_FLAG_MASTER;
	}
	if (ndm->flags & NEIGH_FLAG_SELF) {
		int (*op)(net_device *, void *) = add ? dev->driver_ops->fdb_add : dev->driver_ops->fdb_del;
		// A driver with its own hook replaces the default completely; the default lists are used
		// only when the hook is null.
		if (op)
			err = op(dev, &req);
		else
			err = add ? ndo_dflt_fdb_add(&req) : ndo_dflt_fdb_del(&req);
		if (!err) {
			// Only the change at the device itself is announced from here.
			rtnl_fdb_notify(dev, addr, vid, add ? RTM_NEWNEIGH : RTM_DELNEIGH);
			ndm->flags &= ~NEIGH_FLAG_SELF;
		}
	}
	return err;
}

int rtnl_fdb_add(skbuff *skb, netlink_msg_header *nlh) { return rtnl_fdb_change(skb, nlh, true); }

int rtnl_fdb_del(skbuff *skb, netlink_msg_header *nlh)
{
	// The dispatcher has already made its netlink_net_capable check; deletion has to pass this one
	// as well.
	if (!netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	return rtnl_fdb_change(skb, nlh, false);
}

// req->idx counts entries across devices and lists, and args[0] is the count where the last step
// stopped. Entries below it are counted but not sent. A failed fill returns before counting, so
// that entry remains to be sent.
int fdb_dump_list(fdb_dump_request *req, const netdev_hw_addr_list *list)
{
	const u32 portid = NETLINK_CB(req->cb->skb).portid;
	list_link *pos;
	list_for_each(pos, &list->list) {
		auto *ha = container_of(pos, &netdev_hw_addr_entry::list);
		if (req->idx >= req->cb->args[0]) {
			int err = fdb_fill(req->skb, req->dev, ha->addr, 0, portid, req->cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					   NEIGH_FLAG_SELF, NLM_F_MULTI);
			if (err < 0)
				return err;
		}
		req->idx++;
	}
	return 0;
}

int rtnl_fdb_dump(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	int brport_idx = 0, br_idx = 0;
	net_device *br_dev = nullptr;
	// A request too short for a link header carries no filter and dumps every device. The same
	// goes for attributes that do not parse.
	if (nlmsg_len(cb->nlh) >= static_cast<int>(sizeof(link_msg_header))) {
		netlink_attr_header *tb[LINK_ATTR_MAX + 1];
		// The link policy: a master index shorter than 4 bytes is refused,
		// not read past its end.
		if (rtnl_nla_parse_ifla(tb, nlmsg_attrdata(cb->nlh, sizeof(link_msg_header)),
					nlmsg_attrlen(cb->nlh, sizeof(link_msg_header))) == 0) {
			// The header's index selects one device and the master attribute selects one bridge; 0
			// leaves either filter off.
			brport_idx = static_cast<const link_msg_header *>(nlmsg_data(cb->nlh))->index;
			if (tb[LINK_ATTR_MASTER_INDEX]) {
				br_idx = static_cast<int>(nla_get_u32(tb[LINK_ATTR_MASTER_INDEX]));
				br_dev = __dev_get_by_index(ns, br_idx);
				if (!br_dev)
					return -ENODEV;
			}
		}
	}
	fdb_dump_request req = {skb, cb, nullptr, nullptr, 0};
	list_link *pos;
	list_for_each(pos, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		if (brport_idx && dev->ifindex != brport_idx)
			continue;
		net_device *master = nullptr;
		if (br_idx) {
			// With a bridge selected, a device passes only if it is that bridge or some bridge's
			// port. The next test then drops ports whose master is a different device, unless the
			// port is itself a bridge.
			if (dev != br_dev && !is_bridge_port(dev))
				continue;
			if (br_dev != netdev_master_upper_dev_get(dev) && !(dev->private_flags & priv_flag_bridge))
				continue;
			master = br_dev;
		} else if (is_bridge_port(dev)) {
			master = netdev_master_upper_dev_get(dev);
		}
		req.dev = dev;
		req.filter_dev = br_dev;
		// A port can yield two sets of entries: those its bridge holds for it, then its own. Each
		// dump hook returns the advanced index, which the next one must continue from, or the
		// resume position would be wrong.
		if (is_bridge_port(dev) && master && master->driver_ops->fdb_dump)
			req.idx = master->driver_ops->fdb_dump(master, &req);
		req.idx = dev->driver_ops->fdb_dump ? dev->driver_ops->fdb_dump(dev, &req) : ndo_dflt_fdb_dump(&req);
	}
	cb->args[0] = req.idx;
	return static_cast<int>(skb->len);
}

// ---- Bridge ports ----------------------------------------------------------------------------------

int rtnl_bridge_notify(net_device *dev)
{
	if (!dev->driver_ops->bridge_getlink)
		return 0;
	net *ns = dev_net(dev);
	skbuff *skb = alloc_skb(152, GFP_ATOMIC);
	int err = -ENOMEM;
	if (skb) {
		bridge_getlink_request req = {skb, 0, 0, dev, 0, 0};
		err = dev->driver_ops->bridge_getlink(dev, &req);
		// A hook may succeed without writing anything, but an empty buffer is not a message to
		// send, so it counts as an error.
		if (err >= 0 && !skb->len)
			err = -EINVAL;
		if (err >= 0) {
			rtnl_notify(skb, ns, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
			return 0;
		}
		kfree_skb(skb);
	}
	rtnl_set_sk_err(ns, RTNLGRP_LINK, err);
	return err;
}

// Bridge port settings: at the master, at the device, or both.
int rtnl_bridge_port_request(skbuff *skb, netlink_msg_header *nlh, bool set)
{
	if (nlmsg_len(nlh) < static_cast<int>(sizeof(link_msg_header)))
		return -EINVAL;
	auto *ifm = static_cast<const link_msg_header *>(nlmsg_data(nlh));
	if (ifm->family != AF_BRIDGE)
		return -EPFNOSUPPORT;
	net_device *dev = __dev_get_by_index(sock_net(skb->owner_sock), ifm->index);
	if (!dev) {
		printk(KERN_INFO "PF_BRIDGE: RTM_SETLINK with unknown ifindex\n");
		return -ENODEV;
	}
	netlink_attr_header *br_flags_attr = nullptr;
	u16 flags = 0;
	netlink_attr_header *br_spec = nla_find(nlmsg_attrdata(nlh, sizeof(link_msg_header)),
						nlmsg_attrlen(nlh, sizeof(link_msg_header)), LINK_ATTR_FAMILY_INFO);
	if (br_spec) {
		netlink_attr_header *attr;
		int rem;
		// The first flags attribute decides and later ones are not read. The length check must
		// come before nla_get_u16, since nla_find applies no policy to the nest's contents.
		nla_for_each_attr(attr, static_cast<netlink_attr_header *>(nla_data(br_spec)), nla_len(br_spec), rem) {
			if (nla_type(attr) != BRIDGE_ATTR_FLAGS)
				continue;
			if (nla_len(attr) < static_cast<int>(sizeof(flags)))
				return -EINVAL;
			br_flags_attr = attr;
			flags = nla_get_u16(attr);
			break;
		}
	}
	bridge_setlink_request req = {nlh, flags};
	int err = 0;
	// Without flags the request goes to the master, so a device that has none is answered with
	// -EOPNOTSUPP. The device itself is addressed only by BRIDGE_FLAG_SELF.
	if (!flags || (flags & BRIDGE_FLAG_MASTER)) {
		net_device *br_dev = netdev_master_upper_dev_get(dev);
		int (*op)(net_device *, void *) = nullptr;
		if (br_dev)
			op = set ? br_dev->driver_ops->bridge_setlink : br_dev->driver_ops->bridge_dellink;
		if (!op)
			return -EOPNOTSUPP;
		err = op(br_dev, &req);
		// A failure at the master skips the device's half and leaves the flags in the request as
		// they were sent.
		if (err)
			goto out;
		flags &= static_cast<u16>(~BRIDGE_FLAG_MASTER);
	}
	if (flags & BRIDGE_FLAG_SELF) {
		int (*op)(net_device *, void *) = set ? dev->driver_ops->bridge_setlink : dev->driver_ops->bridge_dellink;
		err = op ? op(dev, &req) : -EOPNOTSUPP;
		if (!err) {
			flags &= static_cast<u16>(~BRIDGE_FLAG_SELF);
			// The result of the announcement becomes the result of the request, so an error can be
			// returned although the setting was made.
			err = rtnl_bridge_notify(dev);
		}
	}
	// Writes back the flags of the halves not completed. With master and self both set, a master
	// that succeeds and a device that fails leave only the self flag in the request.
	if (br_flags_attr)
		memcpy(nla_data(br_flags_attr), &flags, sizeof(flags));
out:
	return err;
}

int rtnl_bridge_setlink(skbuff *skb, netlink_msg_header *nlh) { return rtnl_bridge_port_request(skb, nlh, true); }
int rtnl_bridge_dellink(skbuff *skb, netlink_msg_header *nlh) { return rtnl_bridge_port_request(skb, nlh, false); }

int rtnl_bridge_getlink(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	u32 filter_mask = 0;
	if (nlmsg_len(cb->nlh) > static_cast<int>(sizeof(link_msg_header))) {
		netlink_attr_header *mask = nla_find(nlmsg_attrdata(cb->nlh, sizeof(link_msg_header)),
						     nlmsg_attrlen(cb->nlh, sizeof(link_msg_header)),
						     LINK_ATTR_FILTER_MASK);
		if (mask) {
			// Only this length check stands between the raw attribute and a 4-byte read, as
			// nla_find knows no policy.
			if (nla_len(mask) < static_cast<int>(sizeof(filter_mask)))
				return -EINVAL;
			filter_mask = nla_get_u32(mask);
		}
	}
	const u32 portid = NETLINK_CB(cb->skb).portid;
	const u32 seq = cb->nlh->nlmsg_seq;
	int idx = 0;
	list_link *pos;
	list_for_each(pos, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		net_device *br_dev = netdev_master_upper_dev_get(dev);
		// idx counts answers, not devices: a port whose bridge and own driver both have the hook
		// takes two numbers. Both blocks must count even when they skip, or resuming would repeat
		// or lose answers.
		if (br_dev && br_dev->driver_ops->bridge_getlink) {
			bridge_getlink_request req = {skb, portid, seq, dev, filter_mask, NLM_F_MULTI};
			// The index test comes first, so answers sent in an earlier step do not call the hook
			// again. On failure the loop ends before counting, and the next step retries the same
			// answer.
			if (idx >= cb->args[0] && br_dev->driver_ops->bridge_getlink(br_dev, &req) < 0)
				break;
			idx++;
		}
		if (dev->driver_ops->bridge_getlink) {
			bridge_getlink_request req = {skb, portid, seq, dev, filter_mask, NLM_F_MULTI};
			if (idx >= cb->args[0] && dev->driver_ops->bridge_getlink(dev, &req) < 0)
				break;
			idx++;
		}
	}
	cb->args[0] = idx;
	return static_cast<int>(skb->len);
}

}  // namespace

// ---- The defaults for devices without a table of their own --------------------------------------

int ndo_dflt_fdb_add(const fdb_request *req)
{
	net_device *dev = req->dev;
	// A state of 0 is taken as permanent; any other state must include NUD_PERMANENT, because
	// these lists have no ageing.
	if (req->ndm->state && !(req->ndm->state & NUD_PERMANENT)) {
		printk(KERN_INFO "%s: FDB only supports static addresses\n", dev->name);
		return -EINVAL;
	}
	if (req->vid) {
		printk(KERN_INFO "%s: vlans aren't supported yet for dev_uc|mc_add()\n", dev->name);
		return -EINVAL;
	}
	int err = -EINVAL;
	// Link-local group addresses go to the unicast list although they are multicast:
	// 01:80:c2:00:00:00 has the group bit set, yet it is added with dev_uc_add_excl. Other group
	// addresses go to the multicast list.
	if (!is_multicast_ether_addr(req->addr) || is_link_local_ether_addr(req->addr))
		err = dev_uc_add_excl(dev, req->addr);
	else
		err = dev_mc_add_excl(dev, req->addr);
	// Only the exclusive flag makes an existing entry an error.
	if (err == -EEXIST && !(req->nlmsg_flags & NLM_F_EXCL))
		err = 0;
	return err;
}

int ndo_dflt_fdb_del(const fdb_request *req)
{
	net_device *dev = req->dev;
	// Deletion needs the permanent bit spelled out; a state of 0 is refused here.
	if (!(req->ndm->state & NUD_PERMANENT)) {
		printk(KERN_INFO "%s: FDB only supports static addresses\n", dev->name);
		return -EINVAL;
	}
	// The choice of list must match ndo_dflt_fdb_add, or an entry would be searched for in the
	// list it was not added to.
	if (!is_multicast_ether_addr(req->addr) || is_link_local_ether_addr(req->addr))
		return dev_uc_del(dev, req->addr);
	return dev_mc_del(dev, req->addr);
}

int ndo_dflt_fdb_dump(fdb_dump_request *req)
{
	// Bottom halves stay off for both walks so that a softirq on this processor cannot change the
	// address lists under them.
	local_bh_disable();
	int err = fdb_dump_list(req, &req->dev->unicast_addrs);
	// If the unicast list did not fit, the multicast list must wait, or its entries would be
	// numbered from the wrong position.
	if (!err)
		fdb_dump_list(req, &req->dev->multicast_addrs);
	local_bh_enable();
	return req->idx;
}

// A helper for drivers' bridge_getlink hooks that writes one whole link message or none. A mode of
// 0xFFFF means the device has no mode to report.
int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
			    int nlflags)
{
	netlink_msg_header *nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, sizeof(link_msg_header), nlflags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<link_msg_header *>(nlmsg_data(nlh));
	ifm->family = AF_BRIDGE;
	ifm->pad = 0;
	ifm->type = dev->type;
	ifm->index = dev->ifindex;
	ifm->flags = dev_get_flags(dev);
	ifm->change = 0;
	net_device *br_dev = netdev_master_upper_dev_get(dev);
	int iflink = dev_get_iflink(dev);
	// A device that is not running is reported as down, whatever operstate it last stored.
	u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
	// The optional attributes depend on the device: the master only if there is one, the address
	// only if it has a length, and the lower index only if it differs from the device's own.
	if (nla_put_string(skb, LINK_ATTR_NAME, dev->name) || nla_put_u32(skb, LINK_ATTR_MTU, dev->mtu) ||
	    nla_put_u8(skb, LINK_ATTR_OPER_STATE, operstate) ||
	    (br_dev && nla_put_u32(skb, LINK_ATTR_MASTER_INDEX, static_cast<u32>(br_dev->ifindex))) ||
	    (dev->addr_len && nla_put(skb, LINK_ATTR_HW_ADDRESS, dev->addr_len, dev->address)) ||
	    (dev->ifindex != iflink && nla_put_u32(skb, LINK_ATTR_LOWER_INDEX, static_cast<u32>(iflink))))
		goto nla_put_failure;
	{
		// The braces keep br_afspec and protinfo in scopes of their own, because C++ forbids a
		// goto that jumps past an initialised variable into its scope.
		netlink_attr_header *br_afspec = nla_nest_start(skb, LINK_ATTR_FAMILY_INFO);
		if (!br_afspec || nla_put_u16(skb, BRIDGE_ATTR_FLAGS, BRIDGE_FLAG_SELF) ||
		    (mode != 0xFFFF && nla_put_u16(skb, BRIDGE_ATTR_MODE, mode)))
			goto nla_put_failure;
		nla_nest_end(skb, br_afspec);
	}
	{
		netlink_attr_header *protinfo = nla_nest_start(skb, LINK_ATTR_PORT_INFO | NLA_F_NESTED);
		if (!protinfo)
			goto nla_put_failure;
		// (attribute, port flag) in the order they are written.
		static constexpr struct {
			int type;
			u32 flag;
		} port_flags[] = {{4, 0x1}, {5, 0x2}, {7, 0x8}, {6, 0x4}, {8, 0x20}, {11, 0x200}, {9, 0x40}, {10, 0x100}};
		// mask selects which port flags are written at all, and flags gives their values. With
		// mask 0x3 and flags 0x1, type 4 is written as 1, type 5 as 0 and the rest are left out; a
		// mask of 0 leaves the nest empty.
		for (const auto &pf : port_flags)
			if ((mask & pf.flag) && nla_put_u8(skb, pf.type, (flags & pf.flag) ? 1 : 0))
				goto nla_put_failure;
		nla_nest_end(skb, protinfo);
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Cancelling removes the header and everything after it, including a nest left open, so
	// earlier messages in the buffer stay valid.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

void rtnl_bridge_init()
{
	// Get types register only a dump here. A get without the dump flag finds a null request slot
	// and falls back to family 0's handler, if there is one.
	rtnl_register(AF_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, nullptr);
	rtnl_register(AF_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del, nullptr, nullptr);
	rtnl_register(AF_BRIDGE, RTM_GETNEIGH, nullptr, rtnl_fdb_dump, nullptr);
	rtnl_register(AF_BRIDGE, RTM_GETLINK, nullptr, rtnl_bridge_getlink, nullptr);
	rtnl_register(AF_BRIDGE, RTM_DELLINK, rtnl_bridge_dellink, nullptr, nullptr);
	rtnl_register(AF_BRIDGE, RTM_SETLINK, rtnl_bridge_setlink, nullptr, nullptr);
}

}  // namespace quarn
