// Link messages of routing netlink: the description of a device with its
// attributes, the four link requests (new, delete, get, set) with the
// fixed order in which a change is applied, the announcements the device
// core triggers, the device-event handler, and the helpers of link kinds.
//
// Everything here runs under RTNL.
#define QUARN_NET_FILE "net/core/rtnl_link.cpp"
#include "capability.h"
#include "err.h"
#include "interrupt.h"
#include "errno.h"
#include "kmod.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "net/sock.h"
#include "net/sockaddr.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "notifier.h"
#include "pci.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The position in the table is the attribute number, so an entry may only be appended, or the
// LINK_ATTR numbering changed with it; inserting one in the middle would apply every later rule to
// the wrong attribute. The two string limits leave room for the terminating NUL in a buffer of
// IFNAMSIZ or IFALIASZ bytes.
constexpr netlink_attr_policy ifla_policy_table[LINK_ATTR_MAX + 1] = {
	{},
	{attr_policy_binary, MAX_ADDR_LEN},
	{attr_policy_binary, MAX_ADDR_LEN},
	{attr_policy_string, IFNAMSIZ - 1},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{},
	{},
	{},
	{},
	{attr_policy_u32, 0},
	{},
	{},
	{attr_policy_u32, 0},
	{attr_policy_unspec, sizeof(link_io_map)},
	{attr_policy_u32, 0},
	{attr_policy_u8, 0},
	{attr_policy_u8, 0},
	{attr_policy_nested, 0},
	{attr_policy_u32, 0},
	{attr_policy_string, IFALIASZ - 1},
	{},
	{attr_policy_nested, 0},
{},
	{attr_policy_nested, 0},
	{attr_policy_nested, 0},
	{attr_policy_nested, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u8, 0},
	{attr_policy_binary, MAX_PHYS_ITEM_ID_LEN},
	{attr_policy_u32, 0},
	{attr_policy_binary, MAX_PHYS_ITEM_ID_LEN},
	{attr_policy_s32, 0},
	{},
};

// Nested inside LINK_ATTR_KIND_INFO and indexed by KIND_ATTR number. The contents of the nested
// entries are not described here, because they depend on the kind: parse_kind_data checks them
// with the policy the kind itself supplies.
constexpr netlink_attr_policy ifla_info_policy[KIND_ATTR_MAX + 1] = {
	{},
	{attr_policy_string, 0},
	{attr_policy_nested, 0},
	{},
	{attr_policy_string, 0},
	{attr_policy_nested, 0},
};

using attr_table = netlink_attr_header *[LINK_ATTR_MAX + 1];

// Null both for a device without a master and for a master that has no kind, so callers need only
// one test.
const rtnl_link_kind_ops *master_kind(net_device *dev)
{
	net_device *master = netdev_master_upper_dev_get(dev);
	return master ? master->link_kind_ops : nullptr;
}

bool has_pci_parent(const net_device *dev) { return dev->dev.parent && dev->dev.parent->bus == &pci_bus_type; }

// The payload of a device's link message (the netlink header aside).
size_t link_msg_size(net_device *dev, u32 ext_filter_mask)
{
	// The sum has to cover whatever rtnl_fill_link may write for the same device and mask, since
	// the buffer is allocated from it. An attribute added there needs room here too, or the fill
	// runs out of space and returns -EMSGSIZE.
	size_t size = 884;
	// This is the same condition under which rtnl_fill_link writes its VF section; the two must
	// stay in step.
	bool vf = (ext_filter_mask & LINK_FILTER_VF) && dev->dev.parent;
	size += (ext_filter_mask & LINK_FILTER_VF) ? 8 : 4;
	if (vf && has_pci_parent(dev))
		size += 12;
	if (vf && dev->driver_ops && dev->driver_ops->vf_get_port)
		size += 128;
	const rtnl_link_kind_ops *ops = dev->link_kind_ops;
	if (ops) {
		// Name lengths are rounded up to the attribute alignment of 4. A kind called "dummy" has 5
		// characters, which round up to 8, and with the 8 added the name accounts for 16 bytes.
		size += static_cast<size_t>(NLA_ALIGN(static_cast<int>(strlen(ops->kind_name)))) + 8;
		if (ops->info_size)
			size += 8 + ops->info_size(dev);
		if (ops->xstats_size)
			size += static_cast<size_t>(NLA_ALIGN(static_cast<int>(ops->xstats_size(dev)))) + 4;
	}
	const rtnl_link_kind_ops *mops = master_kind(dev);
	// The per-slave size comes from the master's kind, not from the device's own, just as
	// fill_kind_info takes the slave data from the master's kind.
	if (mops && mops->slave_info_size)
		size += mops->slave_info_size(netdev_master_upper_dev_get(dev), dev) + 8;
	size += 8;
	list_link *pos;
	list_for_each(pos, &rtnl_af_link_list) {
		auto *af = container_of(pos, &rtnl_af_link_ops::list);
		if (af->af_attrs_size)
			size += af->af_attrs_size(dev) + 8;
	}
	return size;
}

unsigned int link_msg_buffer_size(net_device *dev, u32 ext_filter_mask)
{
	// link_msg_size counts the payload only; nlmsg_total_size adds the netlink header and the
	// padding, which gives the length to hand to alloc_skb.
	return static_cast<unsigned int>(nlmsg_total_size(static_cast<int>(link_msg_size(dev, ext_filter_mask))));
}

// Writes up to two descriptions into one nest: the device's own kind, and the kind of its master
// with the data the master keeps about this slave. A failure in either removes the whole nest, so
// a reader never sees half of it. The caller has already checked that at least one of the two
// kinds exists.
int fill_kind_info(skbuff *skb, net_device *dev)
{
	const rtnl_link_kind_ops *ops = dev->link_kind_ops;
	net_device *master = netdev_master_upper_dev_get(dev);
	const rtnl_link_kind_ops *mops = master ? master->link_kind_ops : nullptr;
	netlink_attr_header *linkinfo = nla_nest_start(skb, LINK_ATTR_KIND_INFO);
	if (!linkinfo)
		return -EMSGSIZE;
	if (ops) {
		if (nla_put_string(skb, KIND_ATTR_NAME, ops->kind_name))
			goto fail;
		// The extra statistics go directly into the kind nest, beside KIND_ATTR_DATA and not
		// inside it, so fill_xstats must add its own attribute header.
		if (ops->fill_xstats && ops->fill_xstats(skb, dev))
			goto fail;
		if (ops->fill_info) {
			netlink_attr_header *data = nla_nest_start(skb, KIND_ATTR_DATA);
			if (!data || ops->fill_info(skb, dev))
				goto fail;
			nla_nest_end(skb, data);
		}
	}
	if (mops) {
		if (nla_put_string(skb, KIND_ATTR_SLAVE_NAME, mops->kind_name))
			goto fail;
		if (mops->fill_slave_info) {
			netlink_attr_header *data = nla_nest_start(skb, KIND_ATTR_SLAVE_DATA);
			if (!data || mops->fill_slave_info(skb, master, dev))
				goto fail;
			nla_nest_end(skb, data);
		}
	}
	nla_nest_end(skb, linkinfo);
	return 0;
fail:
	nla_nest_cancel(skb, linkinfo);
	return -EMSGSIZE;
}

// Builds one inner nest per registered address family, with the family number as the attribute
// type. validate_link_request and rtnl_apply_link_changes read requests in the same layout.
int fill_family_info(skbuff *skb, net_device *dev)
{
	netlink_attr_header *af_spec = nla_nest_start(skb, LINK_ATTR_FAMILY_INFO);
	if (!af_spec)
		return -EMSGSIZE;
	list_link *pos;
	list_for_each(pos, &rtnl_af_link_list) {
		auto *af = container_of(pos, &rtnl_af_link_ops::list);
		if (!af->fill_af_attrs)
			continue;
		netlink_attr_header *af_nest = nla_nest_start(skb, af->family);
		if (!af_nest)
			return -EMSGSIZE;
		// -ENODATA means that the family has nothing to say about this device: its empty nest is
		// taken out and the walk goes on. Any other error returns with both nests still open,
		// which is fine because rtnl_fill_link then cancels the whole message.
		int err = af->fill_af_attrs(skb, dev);
		if (err == -ENODATA)
			nla_nest_cancel(skb, af_nest);
		else if (err < 0)
			return -EMSGSIZE;
		else
			nla_nest_end(skb, af_nest);
	}
	nla_nest_end(skb, af_spec);
	return 0;
}

}  // namespace

int rtnl_nla_parse_ifla(netlink_attr_header **table, const netlink_attr_header *head, int len)
{
	return nla_parse(table, LINK_ATTR_MAX, head, len, ifla_policy_table);
}

// Appends one complete link message to skb or leaves nothing behind: a failure at any attribute
// cancels back to the header and gives -EMSGSIZE. The dump relies on this, as it sends the
// messages already in the buffer and retries the device that did not fit in the next one.
int rtnl_fill_link(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags,
		   u32 ext_filter_mask)
{
	ASSERT_RTNL();
	netlink_msg_header *nlh = nlmsg_put(skb, pid, seq, type, sizeof(link_msg_header), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<link_msg_header *>(nlmsg_data(nlh));
	ifm->family = 0;
	ifm->pad = 0;
	ifm->type = dev->type;
	ifm->index = dev->ifindex;
	ifm->flags = dev_get_flags(dev);
	ifm->change = change;

	const netdev_driver_ops *ops = dev->driver_ops;
	// An index equal to the device's own means that there is no lower device, and
	// LINK_ATTR_LOWER_INDEX is then left out below.
	int iflink = dev_get_iflink(dev);
	net_device *master = netdev_master_upper_dev_get(dev);
	// The stored state is reported only while the interface is running; a stopped one is shown as
	// down whatever operstate still holds.
	u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
	if (nla_put_string(skb, LINK_ATTR_NAME, dev->name) ||
	    nla_put_u32(skb, LINK_ATTR_TX_QUEUE_LEN, dev->tx_queue_len) ||
	    nla_put_u8(skb, LINK_ATTR_OPER_STATE, operstate) || nla_put_u8(skb, LINK_ATTR_LINK_MODE, dev->link_mode) ||
	    nla_put_u32(skb, LINK_ATTR_MTU, dev->mtu) ||
	    nla_put_u32(skb, LINK_ATTR_GROUP, static_cast<u32>(dev->netdev_group)) ||
	    nla_put_u32(skb, LINK_ATTR_PROMISC_COUNT, dev->promiscuity) ||
	    nla_put_u32(skb, LINK_ATTR_TX_QUEUE_COUNT, dev->tx_queue_count) ||
	    (dev->ifindex != iflink && nla_put_u32(skb, LINK_ATTR_LOWER_INDEX, static_cast<u32>(iflink))) ||
	    (master && nla_put_u32(skb, LINK_ATTR_MASTER_INDEX, static_cast<u32>(master->ifindex))) ||
	    nla_put_u8(skb, LINK_ATTR_CARRIER, netif_carrier_ok(dev)) ||
	    (dev->root_qdisc && nla_put_string(skb, LINK_ATTR_QDISC_KIND, dev->root_qdisc->ops->id)) ||
	    (dev->ifalias && nla_put_string(skb, LINK_ATTR_ALIAS, dev->ifalias)) ||
	    nla_put_u32(skb, LINK_ATTR_CARRIER_CHANGES, static_cast<u32>(atomic_read(&dev->carrier_changes))))
		goto nla_put_failure;

	{
		// The braces here and around the next two steps are needed: C++ does not allow a goto to
		// jump over an initialised variable that is still in scope at the label, and these locals
		// would otherwise be in scope at nla_put_failure. The zeroed map also keeps leftover stack
		// bytes out of the fields not set below.
		link_io_map map = {};
		map.mem_start = dev->mem_start;
		map.mem_end = dev->mem_end;
		map.base_addr = dev->base_addr;
		map.irq = static_cast<u16>(dev->irq);
		map.dma = dev->dma;
		map.port = dev->port;
		if (nla_put(skb, LINK_ATTR_IO_MAP, sizeof(map), &map))
			goto nla_put_failure;
	}
	if (dev->addr_len && (nla_put(skb, LINK_ATTR_HW_ADDRESS, dev->addr_len, dev->address) ||
			      nla_put(skb, LINK_ATTR_HW_BROADCAST, dev->addr_len, dev->broadcast)))
		goto nla_put_failure;

	{
		netdev_phys_item_id id = {};
		// -EOPNOTSUPP only means that the device has no such identifier, so the attribute is
		// skipped. Any other error abandons the message. The port name below follows the same
		// rule.
		int err = dev_get_phys_port_id(dev, &id);
		if (err != -EOPNOTSUPP && (err < 0 || nla_put(skb, LINK_ATTR_PHYS_PORT_ID, id.id_len, id.id)))
			goto nla_put_failure;
		char name[IFNAMSIZ];
		err = dev_get_phys_port_name(dev, name, sizeof(name));
		// The length is strlen(name), so the string travels without its terminating NUL: "p0" is
		// sent as 2 bytes.
		if (err != -EOPNOTSUPP &&
		    (err < 0 || nla_put(skb, LINK_ATTR_PHYS_PORT_NAME, static_cast<int>(strlen(name)), name)))
			goto nla_put_failure;
	}

	{
		rtnl_link_stats64 stats64;
		dev_get_stats(dev, &stats64);
		netlink_attr_header *attr = nla_reserve(skb, LINK_ATTR_COUNTERS32, 23 * sizeof(u32));
		if (!attr)
			goto nla_put_failure;
		auto *w32 = static_cast<u32 *>(nla_data(attr));
		// Reads the 64-bit statistics as a plain array and keeps the low 32 bits of the first 23
		// counters, so the 32-bit copy wraps: a counter of 4294967301 appears there as 5. This
		// needs the structure to begin with at least 23 consecutive u64 fields, in the order in
		// which the 32-bit record lists them.
		const auto *w64 = reinterpret_cast<const u64 *>(&stats64);
		for (int i = 0; i < 23; i++)
			w32[i] = static_cast<u32>(w64[i]);
		if (nla_put(skb, LINK_ATTR_COUNTERS64, sizeof(stats64), &stats64))
			goto nla_put_failure;
	}

	if ((ext_filter_mask & LINK_FILTER_VF) && dev->dev.parent) {
		if (nla_put_u32(skb, LINK_ATTR_VF_COUNT, 0))
			goto nla_put_failure;
		if (ops && ops->vf_get_config) {
			netlink_attr_header *vfinfo = nla_nest_start(skb, LINK_ATTR_VF_LIST);
			if (!vfinfo)
				goto nla_put_failure;
			nla_nest_end(skb, vfinfo);
		}
		if (ops && ops->vf_get_port) {
			netlink_attr_header *port = nla_nest_start(skb, LINK_ATTR_SELF_PORT);
			if (!port)
				goto nla_put_failure;
			// The index -1 stands for the device itself instead of one of its VFs;
			// LINK_ATTR_SELF_PORT uses the same value when a port is set. A driver error other
			// than -EMSGSIZE just drops the nest and the rest of the message is still built.
			int err = ops->vf_get_port(dev, -1, skb);
			if (err) {
				nla_nest_cancel(skb, port);
				if (err == -EMSGSIZE)
					goto nla_put_failure;
			} else {
				nla_nest_end(skb, port);
			}
		}
	}

	if ((dev->link_kind_ops || master_kind(dev)) && fill_kind_info(skb, dev))
		goto nla_put_failure;
	if (fill_family_info(skb, dev))
		goto nla_put_failure;

	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	// Cuts the buffer back to where this message began, including any nest left open by a helper.
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// ---- Announcements -------------------------------------------------------------------------------------

skbuff *rtmsg_ifinfo_build_skb(int type, net_device *dev, unsigned int change, gfp_t gfp)
{
	net *ns = dev_net(dev);
	// This value stands if the allocation fails; otherwise the result of the fill replaces it.
	// Either way the listeners of RTNLGRP_LINK get the error on their sockets, which tells them
	// that an announcement was lost.
	int err = -ENOBUFS;
	skbuff *skb = alloc_skb(link_msg_buffer_size(dev, 0), gfp);
	if (skb) {
		// Port id and sequence number are 0 because the message answers no request. The filter
		// mask is 0 both here and in the buffer size, so announcements carry no VF section.
		err = rtnl_fill_link(skb, dev, type, 0, 0, change, 0, 0);
		if (!err)
			return skb;
		kfree_skb(skb);
	}
	rtnl_set_sk_err(ns, RTNLGRP_LINK, err);
	return nullptr;
}

void rtmsg_ifinfo_send(skbuff *skb, net_device *dev, gfp_t gfp)
{
	rtnl_notify(skb, dev_net(dev), 0, RTNLGRP_LINK, nullptr, gfp);
}

void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t gfp)
{
	// Devices that are not yet, or no longer, registered are not announced. This keeps
	// rtnl_create_link quiet while it is still setting up a device.
	if (dev->reg_state != reg_state_registered)
		return;
	skbuff *skb = rtmsg_ifinfo_build_skb(type, dev, change, gfp);
	if (skb)
		rtmsg_ifinfo_send(skb, dev, gfp);
}

namespace {

// The events listed first produce no message from here; any other event, including one added
// later, falls to the default and is announced as RTM_NEWLINK. Code that raises a listed event and
// wants listeners to know must send the message itself, as link_oper_state_request does after
// netdev_event_change.
int rtnl_netdev_event(notifier_entry *, unsigned long event, void *ptr)
{
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	switch (event) {
	case netdev_event_up:
	case netdev_event_down:
	case netdev_event_change:
	case netdev_event_register:
	case netdev_event_unregister:
	case netdev_event_going_down:
	case netdev_event_pre_up:
	case 14:  // about to change the hardware type
	case netdev_event_post_init:
	case netdev_event_unregister_final:
	case 18:  // released from a bond
	case 20:  // joined a bond
	case netdev_event_bonding_info:
		break;
	default:
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
		break;
	}
	return NOTIFY_DONE;
}

notifier_entry rtnl_dev_notifier = {
	.notifier_call = rtnl_netdev_event,
	.next = nullptr,
	.priority = 0,
};

// ---- RTM_GETLINK ---------------------------------------------------------------------------------------

u32 link_filter_mask(const netlink_msg_header *nlh)
{
	// A dump request may carry a header shorter than link_msg_header. The attributes are then
	// looked for behind a one-byte header, rounded up to the netlink alignment, instead of behind
	// a full one.
	int hdrlen = nlmsg_len(nlh) < static_cast<int>(sizeof(link_msg_header)) ? 1 : sizeof(link_msg_header);
	attr_table tb;
	// A request that cannot be parsed does not stop the dump; it is answered as if no filter had
	// been given.
	if (nlmsg_parse(nlh, hdrlen, tb, LINK_ATTR_MAX, ifla_policy_table) < 0)
		return 0;
	return tb[LINK_ATTR_FILTER_MASK] ? nla_get_u32(tb[LINK_ATTR_FILTER_MASK]) : 0;
}

// One step of a dump that may need several buffers. args[0] holds the hash bucket and args[1] the
// position in it at which the next step resumes. If the third device of bucket 5 does not fit,
// they become 5 and 2; the next step starts at bucket 5, passes over positions 0 and 1 and fills
// the third device.
int rtnl_dump_links(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	int s_h = static_cast<int>(cb->args[0]);
	int s_idx = static_cast<int>(cb->args[1]);
	cb->seq = static_cast<u32>(ns->device_list_seq);
	// The devices in the buckets still to walk: the walk ends with the
	// last of them rather than at the last bucket.
	int remaining = 0;
	list_link *lpos;
	list_for_each(lpos, &ns->device_list) {
		const net_device *dev = container_of(lpos, &net_device::device_list_link);
		// Computes the bucket from the index exactly as device_index_hash must place it. If the
		// two ever differed, remaining would be wrong and the walk could stop before the last
		// device.
		if (static_cast<int>(static_cast<unsigned int>(dev->ifindex) & (NETDEV_HASHENTRIES - 1)) >= s_h)
			remaining++;
	}
	// The request's filter is parsed only for a step that fills a device
	// (not for the last one, which finds none).
	u32 ext_filter_mask = remaining ? link_filter_mask(cb->nlh) : 0;
	int h = s_h;
	int idx = 0;
	// s_idx applies only to the bucket the step resumes in; clearing it on the way to the next
	// bucket makes that one start with its first device.
	for (; remaining && h < static_cast<int>(NETDEV_HASHENTRIES); h++, s_idx = 0) {
		idx = 0;
		hash_list_node *pos;
		hlist_for_each(pos, &ns->device_index_hash[h]) {
			// Devices skipped as already sent count here too, since they were included in
			// remaining above.
			remaining--;
			if (idx < s_idx) {
				idx++;
				continue;
			}
			net_device *dev = container_of(pos, &net_device::index_hash_link);
			// Taken before the fill, because this is where rtnl_fill_link will put the header
			// whose flags may be changed below.
			auto *msg = reinterpret_cast<netlink_msg_header *>(skb->tail);
			int err = rtnl_fill_link(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
						 0, NLM_F_MULTI, ext_filter_mask);
			if (err < 0) {
				cb->args[1] = idx;
				cb->args[0] = h;
				// With earlier messages in the buffer this is a normal end of the step. With an
				// empty buffer, one device alone is too big for it and another step would fare no
				// better, so the dump ends with an error.
				return skb->len ? static_cast<int>(skb->len) : -EMSGSIZE;
			}
			// The device list changed between two steps of the dump.
			if (cb->prev_seq && cb->seq != cb->prev_seq)
				msg->nlmsg_flags |= NLM_F_DUMP_INTR;
			cb->prev_seq = cb->seq;
			idx++;
		}
	}
	// Every device is in: the next step finds none and ends the dump, its
	// done message in a buffer of its own.
	cb->args[1] = 0;
	cb->args[0] = NETDEV_HASHENTRIES;
	return static_cast<int>(skb->len);
}

// Chooses the buffer size for rtnl_dump_links. Without a filter mask the default size is used.
// With one, the largest message of any device in the namespace decides, since a mask can add VF
// data and the dump fails when a single device does not fit an empty buffer.
u16 rtnl_dump_links_size(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	int hdrlen = nlmsg_len(nlh) < static_cast<int>(sizeof(link_msg_header)) ? 1 : sizeof(link_msg_header);
	attr_table tb;
	if (nlmsg_parse(nlh, hdrlen, tb, LINK_ATTR_MAX, ifla_policy_table) < 0 || !tb[LINK_ATTR_FILTER_MASK])
		return NLMSG_GOODSIZE;
	u32 mask = nla_get_u32(tb[LINK_ATTR_FILTER_MASK]);
	size_t max = 0;
	list_link *pos;
	list_for_each(pos, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		size_t size = link_msg_size(dev, mask);
		if (size > max)
			max = size;
	}
	return static_cast<u16>(max);
}

// The device a request names: by a positive index, else by its name
// attribute, else -EINVAL; -ENODEV when there is none of that.
net_device *link_request_device(net *ns, const link_msg_header *ifm, netlink_attr_header **tb, char *ifname,
				int *err)
{
	net_device *dev = nullptr;
	// The index wins when both are given. In a change request the name is then free to mean
	// something else: rtnl_apply_link_changes takes it as the new name.
	if (ifm->index > 0)
		dev = __dev_get_by_index(ns, ifm->index);
	else if (tb[LINK_ATTR_NAME])
		dev = __dev_get_by_name(ns, ifname);
	else {
		*err = -EINVAL;
		return nullptr;
	}
	*err = dev ? 0 : -ENODEV;
	return dev;
}

// Parses a link request: its header and attributes, and the name.
int link_request_parse(const netlink_msg_header *nlh, netlink_attr_header **tb, char *ifname)
{
	int err = nlmsg_parse(nlh, sizeof(link_msg_header), tb, LINK_ATTR_MAX, ifla_policy_table);
	if (err < 0)
		return err;
	if (tb[LINK_ATTR_NAME])
		nla_strlcpy(ifname, tb[LINK_ATTR_NAME], IFNAMSIZ);
	else
		ifname[0] = '\0';
	// From here on ifname is a terminated string, and an empty one means that no name was sent or
	// that it was empty.
	return 0;
}

int rtnl_getlink(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	attr_table tb;
	char ifname[IFNAMSIZ];
	int err = link_request_parse(nlh, tb, ifname);
	if (err < 0)
		return err;
	auto *ifm = static_cast<const link_msg_header *>(nlmsg_data(nlh));
	net_device *dev = link_request_device(ns, ifm, tb, ifname, &err);
	if (!dev)
		return err;
	u32 ext_filter_mask = tb[LINK_ATTR_FILTER_MASK] ? nla_get_u32(tb[LINK_ATTR_FILTER_MASK]) : 0;
	// The size and the fill must use the same mask, or the VF section would have no room reserved.
	skbuff *nskb = alloc_skb(link_msg_buffer_size(dev, ext_filter_mask), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_link(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask);
	if (err < 0) {
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, ns, NETLINK_CB(skb).portid);
}

// ---- Changes -------------------------------------------------------------------------------------------

const rtnl_af_link_ops *rtnl_af_lookup(int family)
{
	list_link *pos;
	list_for_each(pos, &rtnl_af_link_list) {
		auto *ops = container_of(pos, &rtnl_af_link_ops::list);
		if (ops->family == family)
			return ops;
	}
	return nullptr;
}

// Checks what can be checked before anything is changed. dev is null when rtnl_newlink found no
// device, and the address lengths are then not compared. For a device with 6-byte addresses an
// attribute of 4 bytes is refused, while a longer one passes and only its first 6 bytes are used
// later.
int validate_link_request(const net_device *dev, netlink_attr_header **tb)
{
	if (dev) {
		if (tb[LINK_ATTR_HW_ADDRESS] && nla_len(tb[LINK_ATTR_HW_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[LINK_ATTR_HW_BROADCAST] && nla_len(tb[LINK_ATTR_HW_BROADCAST]) < dev->addr_len)
			return -EINVAL;
	}
	if (tb[LINK_ATTR_FAMILY_INFO]) {
		netlink_attr_header *af;
		int rem;
		nla_for_each_attr(af, static_cast<netlink_attr_header *>(nla_data(tb[LINK_ATTR_FAMILY_INFO])),
				  nla_len(tb[LINK_ATTR_FAMILY_INFO]), rem) {
			// rtnl_apply_link_changes repeats this lookup and calls set_af_attrs without testing
			// either, so both refusals here are required.
			const rtnl_af_link_ops *af_ops = rtnl_af_lookup(nla_type(af));
			if (!af_ops)
				return -EAFNOSUPPORT;
			if (!af_ops->set_af_attrs)
				return -EOPNOTSUPP;
			if (af_ops->validate_af_attrs) {
				int err = af_ops->validate_af_attrs(dev, af);
				if (err < 0)
					return err;
			}
		}
	}
	return 0;
}

// The flags a header asks for: with a change mask, only those bits.
unsigned int link_requested_flags(const net_device *dev, const link_msg_header *ifm)
{
	unsigned int flags = ifm->flags;
	if (ifm->change) {
		// IFF_PROMISC and IFF_ALLMULTI are taken from user_flags, not from dev->flags, so that a
		// mode switched on by something other than a user request is not turned into one. With
		// flags 0x1, change 0x1 and current flags 0x1002, the result is 0x1 | 0x1002 = 0x1003:
		// only the masked bit moves.
		unsigned int current_flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | dev->user_flags;
		flags = (flags & ifm->change) | (current_flags & ~ifm->change);
	}
	return flags;
}

// Only two requests have an effect: up, from dormant or unknown and only if the device is not
// marked dormant, and dormant, from up or unknown. Any other value, or a move from another state,
// is ignored without an error.
void link_oper_state_request(net_device *dev, unsigned char transition)
{
	unsigned char operstate = dev->operstate;
	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	}
	if (dev->operstate != operstate) {
		local_bh_disable();
		dev->operstate = operstate;
		local_bh_enable();
		if (dev->flags & IFF_UP) {
			netdev_notifier_change_info info = {};
			info.info.dev = dev;
			call_netdevice_notifiers_info(netdev_event_change, dev, &info.info);
			// Sent explicitly because rtnl_netdev_event ignores netdev_event_change.
			rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
		}
	}
}

// An ifindex of 0 only releases the device, and naming the present master does nothing. Moving
// from master 3 to master 5 releases from 3 first and only then looks up 5, so if that lookup or
// the enslaving fails, the device is left without a master.
int link_master_change(net_device *dev, int ifindex)
{
	net_device *upper = netdev_master_upper_dev_get(dev);
	if (upper && upper->ifindex == ifindex)
		return 0;
	if (upper) {
		if (!upper->driver_ops->release_slave)
			return -EOPNOTSUPP;
		int err = upper->driver_ops->release_slave(upper, dev);
		if (err)
			return err;
	}
	if (ifindex) {
		net_device *master = __dev_get_by_index(dev_net(dev), ifindex);
		if (!master)
			return -EINVAL;
		if (!master->driver_ops->enslave)
			return -EOPNOTSUPP;
		return master->driver_ops->enslave(master, dev);
	}
	return 0;
}

// The operations in link_set_vf read these payloads as fixed records that start with the VF
// number, so each length has to cover the whole record. Entry 3, for example, is read as two u32
// values, hence 8 bytes, and entry 6 as the three of vf_rate_config, hence 12.
constexpr netlink_attr_policy ifla_vf_policy[8] = {
	{}, {attr_policy_unspec, 36}, {attr_policy_unspec, 12}, {attr_policy_unspec, 8}, {attr_policy_unspec, 8},
	{attr_policy_unspec, 8},    {attr_policy_unspec, 12}, {attr_policy_unspec, 8},
};
constexpr netlink_attr_policy ifla_port_policy[8] = {
	{},
	{attr_policy_u32, 0},
	{attr_policy_string, 40},
	{attr_policy_binary, 8},
	{attr_policy_binary, 16},
	{attr_policy_binary, 16},
	{attr_policy_u8, 0},
	{attr_policy_u16, 0},
};

// The record a driver's rate and configuration operations take.
struct vf_rate_config {
	u32 vf;
	u32 min_tx_rate;
	u32 max_tx_rate;
};

// Applies one entry of the VF list. Each attribute found goes to its driver operation at once, a
// missing operation gives -EOPNOTSUPP, and the first error stops the entry with the earlier
// attributes already applied.
int link_set_vf(net_device *dev, netlink_attr_header *attr)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	netlink_attr_header *tb[8];
	int err = nla_parse(tb, 7, static_cast<netlink_attr_header *>(nla_data(attr)), nla_len(attr), ifla_vf_policy);
	if (err < 0)
		return err;
	// Stays in force if none of the attributes is present, so an empty entry is refused.
	err = -EINVAL;
	auto vf_of = [](netlink_attr_header *a) { return static_cast<int>(nla_get_u32(a)); };
	if (tb[1]) {
		err = ops->vf_set_mac ? ops->vf_set_mac(dev, vf_of(tb[1]), nla_data(tb[1])) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[2]) {
		err = ops->vf_set_vlan ? ops->vf_set_vlan(dev, vf_of(tb[2]), nla_data(tb[2])) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[3]) {
		err = -EOPNOTSUPP;
		if (ops->vf_get_config && ops->vf_set_rate) {
			// This attribute carries only a maximum rate, whereas the driver sets minimum and
			// maximum together. The current minimum is therefore read first and passed back: {2,
			// 1000} for a VF whose minimum is 100 becomes {2, 100, 1000}. Without that step the
			// minimum would be reset to 0.
			auto *rate = static_cast<const u32 *>(nla_data(tb[3]));
			vf_rate_config cur = {rate[0], 0, 0};
			err = ops->vf_get_config(dev, vf_of(tb[3]), &cur);
			if (!err) {
				vf_rate_config next = {rate[0], cur.min_tx_rate, rate[1]};
				err = ops->vf_set_rate(dev, vf_of(tb[3]), &next);
			}
		}
		if (err < 0)
			return err;
	}
	// Carries both rates itself, so nothing is read back. Handled after attribute 3, it prevails
	// when a request holds both.
	if (tb[6]) {
		err = ops->vf_set_rate ? ops->vf_set_rate(dev, vf_of(tb[6]), nla_data(tb[6])) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[4]) {
		err = ops->vf_set_spoofcheck ? ops->vf_set_spoofcheck(dev, vf_of(tb[4]), nla_data(tb[4])) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[5]) {
		err = ops->vf_set_link_state ? ops->vf_set_link_state(dev, vf_of(tb[5]), nla_data(tb[5])) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[7]) {
		err = ops->vf_set_rss_query ? ops->vf_set_rss_query(dev, vf_of(tb[7]), nla_data(tb[7])) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	return err;
}

// Applies the attributes in a fixed order and stops at the first failure without undoing the steps
// before it. modified records whether anything has changed; a caller that has already altered the
// device passes true, so that the change is reported even if the very first step here fails.
// validate_link_request must have accepted tb beforehand.
int rtnl_apply_link_changes(const skbuff *skb, net_device *dev, const link_msg_header *ifm,
			    netlink_attr_header **tb, const char *ifname, bool modified)
{
	const netdev_driver_ops *ops = dev->driver_ops;
	int err;

	// The move comes first, so later steps act in the new namespace: link_master_change, for
	// instance, looks up the master through dev_net(dev). The sender needs CAP_NET_ADMIN in the
	// target as well. The reference taken by rtnl_link_get_net is dropped on each path that
	// obtained one.
	if (tb[LINK_ATTR_TARGET_NS_PID] || tb[LINK_ATTR_TARGET_NS_FD]) {
		net *target = rtnl_link_get_net(dev_net(dev), tb);
		if (IS_ERR(target)) {
			err = static_cast<int>(PTR_ERR(target));
			goto errout;
		}
		if (!netlink_ns_capable(skb, target->owner_userns, CAP_NET_ADMIN)) {
			put_net(target);
			err = -EPERM;
			goto errout;
		}
		err = dev_change_net_namespace(dev, target, ifname);
		put_net(target);
		if (err)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_IO_MAP]) {
		if (!ops->apply_io_map) {
			err = -EOPNOTSUPP;
			goto errout;
		}
		if (!netif_device_present(dev)) {
			err = -ENODEV;
			goto errout;
		}
		const auto *m = static_cast<const link_io_map *>(nla_data(tb[LINK_ATTR_IO_MAP]));
		// The driver's record has narrower fields: base_addr keeps its low 16 bits and irq its low
		// 8.
		netdev_io_map map = {};
		map.mem_start = static_cast<unsigned long>(m->mem_start);
		map.mem_end = static_cast<unsigned long>(m->mem_end);
		map.base_addr = static_cast<u16>(m->base_addr);
		map.irq = static_cast<u8>(m->irq);
		map.dma = m->dma;
		map.port = m->port;
		err = ops->apply_io_map(dev, &map);
		if (err < 0)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_HW_ADDRESS]) {
		// The address follows the u16 family, but the buffer is never smaller than a plain
		// sockaddr. A 6-byte address needs 8 bytes and gets 16; a 20-byte one gets 22. kzalloc
		// clears whatever the address does not fill.
		size_t len = sizeof(u16) + dev->addr_len;
		if (len < sizeof(sockaddr))
			len = sizeof(sockaddr);
		auto *sa = static_cast<sockaddr *>(kzalloc(len, GFP_KERNEL));
		if (!sa) {
			err = -ENOMEM;
			goto errout;
		}
		sa->sa_family = dev->type;
		memcpy(sa->sa_data, nla_data(tb[LINK_ATTR_HW_ADDRESS]), dev->addr_len);
		err = dev_set_mac_address(dev, sa);
		kfree(sa);
		if (err)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_MTU]) {
		err = dev_set_mtu(dev, static_cast<int>(nla_get_u32(tb[LINK_ATTR_MTU])));
		if (err < 0)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_GROUP]) {
		dev_set_group(dev, static_cast<int>(nla_get_u32(tb[LINK_ATTR_GROUP])));
		modified = true;
	}

	// A rename needs the device named by index: a name alone selects it.
	if (ifm->index > 0 && ifname[0]) {
		err = netdev_rename(dev, ifname);
		if (err < 0)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_ALIAS]) {
		err = netdev_set_alias(dev, static_cast<const char *>(nla_data(tb[LINK_ATTR_ALIAS])),
				       static_cast<size_t>(nla_len(tb[LINK_ATTR_ALIAS])));
		if (err < 0)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_HW_BROADCAST]) {
		// The whole field is cleared first so that no bytes of an earlier address remain behind a
		// shorter copy. The event raised afterwards is what announces the change, through the
		// default branch of rtnl_netdev_event.
		memset(dev->broadcast, 0, sizeof(dev->broadcast));
		nla_memcpy(dev->broadcast, tb[LINK_ATTR_HW_BROADCAST], dev->addr_len);
		call_netdevice_notifiers(netdev_event_change_addr, dev);
	}

	// Placed after the address, MTU and name, so a request that also brings the interface up has
	// these set before it starts. A header with both fields 0 asks for no flag change at all,
	// rather than for clearing every flag.
	if (ifm->flags || ifm->change) {
		err = dev_change_flags(dev, link_requested_flags(dev, ifm));
		if (err < 0)
			goto errout;
	}

	if (tb[LINK_ATTR_MASTER_INDEX]) {
		err = link_master_change(dev, static_cast<int>(nla_get_u32(tb[LINK_ATTR_MASTER_INDEX])));
		if (err)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_CARRIER]) {
		err = dev_change_carrier(dev, nla_get_u8(tb[LINK_ATTR_CARRIER]) != 0);
		if (err)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_TX_QUEUE_LEN]) {
		u32 value = nla_get_u32(tb[LINK_ATTR_TX_QUEUE_LEN]);
		// Only a real difference counts as a modification, so repeating the current length causes
		// no state change by itself. The link mode below is handled the same way.
		if (dev->tx_queue_len != value) {
			dev->tx_queue_len = value;
			modified = true;
		}
	}

	if (tb[LINK_ATTR_OPER_STATE])
		link_oper_state_request(dev, nla_get_u8(tb[LINK_ATTR_OPER_STATE]));

	if (tb[LINK_ATTR_LINK_MODE]) {
		u8 value = nla_get_u8(tb[LINK_ATTR_LINK_MODE]);
		local_bh_disable();
		if (dev->link_mode != value) {
			dev->link_mode = value;
			modified = true;
		}
		local_bh_enable();
	}

	if (tb[LINK_ATTR_VF_LIST]) {
		netlink_attr_header *attr;
		int rem;
		nla_for_each_attr(attr, static_cast<netlink_attr_header *>(nla_data(tb[LINK_ATTR_VF_LIST])),
				  nla_len(tb[LINK_ATTR_VF_LIST]), rem) {
			// Each entry must be of type 1 and long enough for at least one attribute header of 4
			// bytes. An unexpected type is an error here, whereas the port list below passes over
			// it.
			if (nla_type(attr) != 1 || nla_len(attr) < 4) {
				err = -EINVAL;
				goto errout;
			}
			err = link_set_vf(dev, attr);
			if (err < 0)
				goto errout;
			modified = true;
		}
	}

	if (tb[LINK_ATTR_VF_PORTS]) {
		if (!ops->vf_set_port) {
			err = -EOPNOTSUPP;
			goto errout;
		}
		netlink_attr_header *attr;
		int rem;
		nla_for_each_attr(attr, static_cast<netlink_attr_header *>(nla_data(tb[LINK_ATTR_VF_PORTS])),
				  nla_len(tb[LINK_ATTR_VF_PORTS]), rem) {
			if (nla_type(attr) != 1)
				continue;
			netlink_attr_header *port[8];
			err = nla_parse(port, 7, static_cast<netlink_attr_header *>(nla_data(attr)), nla_len(attr),
					ifla_port_policy);
			if (err < 0)
				goto errout;
			// Attribute 1 holds the VF number and is needed to address the port. A port given
			// through LINK_ATTR_SELF_PORT does not need it, as it goes to index -1.
			if (!port[1]) {
				err = -EOPNOTSUPP;
				goto errout;
			}
			err = ops->vf_set_port(dev, static_cast<int>(nla_get_u32(port[1])), port);
			if (err < 0)
				goto errout;
			modified = true;
		}
	}

	if (tb[LINK_ATTR_SELF_PORT]) {
		netlink_attr_header *port[8];
		err = nla_parse(port, 7, static_cast<netlink_attr_header *>(nla_data(tb[LINK_ATTR_SELF_PORT])),
				nla_len(tb[LINK_ATTR_SELF_PORT]), ifla_port_policy);
		if (err < 0)
			goto errout;
		err = ops->vf_set_port ? ops->vf_set_port(dev, -1, port) : -EOPNOTSUPP;
		if (err < 0)
			goto errout;
		modified = true;
	}

	if (tb[LINK_ATTR_FAMILY_INFO]) {
		netlink_attr_header *af;
		int rem;
		nla_for_each_attr(af, static_cast<netlink_attr_header *>(nla_data(tb[LINK_ATTR_FAMILY_INFO])),
				  nla_len(tb[LINK_ATTR_FAMILY_INFO]), rem) {
			// The result is used untested because validate_link_request has already refused
			// unknown families and those without set_af_attrs, and RTNL has been held since that
			// check.
			const rtnl_af_link_ops *af_ops = rtnl_af_lookup(nla_type(af));
			err = af_ops->set_af_attrs(dev, af);
			if (err < 0)
				goto errout;
			modified = true;
		}
	}
	// Several steps test only for negative values, so a positive result could still be in err;
	// success has to be returned as 0.
	err = 0;

errout:
	// Reached on success too. All changes of the request share this one state change, and it is
	// also sent after a failure, because the steps already taken remain in effect.
	if (modified) {
		netdev_state_change(dev);
		if (err < 0 && net_ratelimit())
			printk(KERN_WARNING
			       "A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
			       dev->name);
	}
	return err;
}

int rtnl_setlink(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	attr_table tb;
	char ifname[IFNAMSIZ];
	int err = link_request_parse(nlh, tb, ifname);
	if (err < 0)
		return err;
	auto *ifm = static_cast<const link_msg_header *>(nlmsg_data(nlh));
	net_device *dev = link_request_device(ns, ifm, tb, ifname, &err);
	if (!dev)
		return err;
	err = validate_link_request(dev, tb);
	if (err < 0)
		return err;
	return rtnl_apply_link_changes(skb, dev, ifm, tb, ifname, false);
}

// ---- RTM_DELLINK and RTM_NEWLINK -----------------------------------------------------------------------

int rtnl_group_dellink(net *ns, int group)
{
	// Group 0 is never deleted as a whole.
	if (!group)
		return -EPERM;
	bool found = false;
	list_link *pos;
	list_for_each(pos, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		if (dev->netdev_group != group)
			continue;
		if (!dev->link_kind_ops || !dev->link_kind_ops->delete_link)
			return -EOPNOTSUPP;
		found = true;
	}
	if (!found)
		return -ENODEV;
	// delete_link queues the devices here, and the whole batch is then unregistered by a single
	// call.
	LIST_HEAD(list_kill);
	list_link *next;
	list_for_each_safe(pos, next, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		if (dev->netdev_group == group)
			dev->link_kind_ops->delete_link(dev, &list_kill);
	}
	unregister_netdevice_many(&list_kill);
	return 0;
}

int rtnl_dellink(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	attr_table tb;
	char ifname[IFNAMSIZ];
	int err = link_request_parse(nlh, tb, ifname);
	if (err < 0)
		return err;
	auto *ifm = static_cast<const link_msg_header *>(nlmsg_data(nlh));
	net_device *dev;
	// A group is considered only when neither an index nor a name was sent, so a request that
	// names one device can never widen to its group.
	if (ifm->index > 0)
		dev = __dev_get_by_index(ns, ifm->index);
	else if (tb[LINK_ATTR_NAME])
		dev = __dev_get_by_name(ns, ifname);
	else if (tb[LINK_ATTR_GROUP])
		return rtnl_group_dellink(ns, static_cast<int>(nla_get_u32(tb[LINK_ATTR_GROUP])));
	else
		return -EINVAL;
	if (!dev)
		return -ENODEV;
	const rtnl_link_kind_ops *ops = dev->link_kind_ops;
	if (!ops || !ops->delete_link)
		return -EOPNOTSUPP;
	LIST_HEAD(list_kill);
	ops->delete_link(dev, &list_kill);
	unregister_netdevice_many(&list_kill);
	return 0;
}

// Applies the same attributes to each member. The empty name keeps the rename step from running.
// The first failure ends the walk, and members handled before it keep their changes.
int rtnl_group_changelink(const skbuff *skb, net *ns, int group, const link_msg_header *ifm,
			  netlink_attr_header **tb)
{
	list_link *pos, *next;
	// The next link is fetched in advance because a change may move the device to another
	// namespace and so take it off this list.
	list_for_each_safe(pos, next, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		if (dev->netdev_group != group)
			continue;
		int err = rtnl_apply_link_changes(skb, dev, ifm, tb, "", false);
		if (err < 0)
			return err;
	}
	return 0;
}

// A kind's own attributes (or its per-slave ones): parsed with its policy
// into table, which *data then names; nothing without a policy.
constexpr int KIND_DATA_MAX = 64;
int parse_kind_data(const netlink_attr_header *nest, int max_type, const netlink_attr_policy *policy,
		    netlink_attr_header **table, netlink_attr_header ***data)
{
	// The callers' tables have KIND_DATA_MAX + 1 = 65 slots, indices 0 to 64, so a larger max_type
	// would not fit and is treated like a kind without data. In these cases *data keeps the null
	// the caller put there and table stays unfilled, so only *data may be used to reach the
	// attributes.
	if (!nest || !max_type || !policy || max_type > KIND_DATA_MAX)
		return 0;
	int err = nla_parse(table, max_type, static_cast<netlink_attr_header *>(nla_data(nest)), nla_len(nest), policy);
	if (err < 0)
		return err;
	*data = table;
	return 0;
}

// Serves three cases after common parsing and checking: changing the device found, changing a
// whole group, and creating a device. Without NLM_F_CREATE nothing is created. With it, an unknown
// kind may cause a module to be loaded and the request to be started over.
int rtnl_newlink(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	char kind[60];
// A second pass repeats the parsing and every lookup, because RTNL was released in between and
// devices, masters and kinds found earlier may be gone.
replay:
	attr_table tb;
	char ifname[IFNAMSIZ];
	int err = link_request_parse(nlh, tb, ifname);
	if (err < 0)
		return err;
	auto *ifm = static_cast<const link_msg_header *>(nlmsg_data(nlh));
	net_device *dev = nullptr;
	// A positive index that matches no device does not fall back to the name; dev stays null, and
	// with NLM_F_CREATE a new device is given that index.
	if (ifm->index > 0)
		dev = __dev_get_by_index(ns, ifm->index);
	else if (ifname[0])
		dev = __dev_get_by_name(ns, ifname);
	net_device *master_dev = dev ? netdev_master_upper_dev_get(dev) : nullptr;
	const rtnl_link_kind_ops *m_ops = master_dev ? master_dev->link_kind_ops : nullptr;

	err = validate_link_request(dev, tb);
	if (err < 0)
		return err;

	netlink_attr_header *linkinfo[KIND_ATTR_MAX + 1] = {};
	if (tb[LINK_ATTR_KIND_INFO]) {
		err = nla_parse(linkinfo, KIND_ATTR_MAX, static_cast<netlink_attr_header *>(nla_data(tb[LINK_ATTR_KIND_INFO])),
				nla_len(tb[LINK_ATTR_KIND_INFO]), ifla_info_policy);
		if (err < 0)
			return err;
	}
	const rtnl_link_kind_ops *ops = nullptr;
	kind[0] = '\0';
	if (linkinfo[KIND_ATTR_NAME]) {
		nla_strlcpy(kind, linkinfo[KIND_ATTR_NAME], sizeof(kind));
		// ops may be null while kind holds a name. The creation path uses this to tell an unknown
		// kind, worth loading a module for, from a request that names none.
		ops = rtnl_link_kind_lookup(kind);
	}

	netlink_attr_header *attr[KIND_DATA_MAX + 1];
	netlink_attr_header **data = nullptr;
	netlink_attr_header *slave_attr[KIND_DATA_MAX + 1];
	netlink_attr_header **slave_data = nullptr;
	if (ops) {
		err = parse_kind_data(linkinfo[KIND_ATTR_DATA], ops->data_max_type, ops->data_policy, attr, &data);
		if (!err && ops->validate_request)
			err = ops->validate_request(tb, data);
		if (err < 0)
			return err;
	}
	// The slave data is interpreted by the kind of the master the device has now, before any
	// master change in this same request.
	if (m_ops) {
		err = parse_kind_data(linkinfo[KIND_ATTR_SLAVE_DATA], m_ops->slave_data_max_type,
				      m_ops->slave_data_policy, slave_attr, &slave_data);
		if (!err && m_ops->validate_slave_request)
			err = m_ops->validate_slave_request(tb, slave_data);
		if (err < 0)
			return err;
	}

	if (dev) {
		if (nlh->nlmsg_flags & NLM_F_EXCL)
			return -EEXIST;
		if (nlh->nlmsg_flags & NLM_F_REPLACE)
			return -EOPNOTSUPP;
		bool modified = false;
		if (linkinfo[KIND_ATTR_DATA]) {
			// The kind named must be the one the device already has; a link cannot be turned into
			// another kind.
			if (!ops || ops != dev->link_kind_ops || !ops->change_link)
				return -EOPNOTSUPP;
			err = ops->change_link(dev, tb, data);
			if (err < 0)
				return err;
			modified = true;
		}
		if (linkinfo[KIND_ATTR_SLAVE_DATA]) {
			if (!m_ops || !m_ops->change_slave)
				return -EOPNOTSUPP;
			err = m_ops->change_slave(master_dev, dev, tb, slave_data);
			if (err < 0)
				return err;
			modified = true;
		}
		// modified tells the function that change_link or change_slave has already altered the
		// device, so the state change is sent even when no further attribute follows.
		return rtnl_apply_link_changes(skb, dev, ifm, tb, ifname, modified);
	}

	if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
		if (ifm->index == 0 && tb[LINK_ATTR_GROUP])
			return rtnl_group_changelink(skb, ns, static_cast<int>(nla_get_u32(tb[LINK_ATTR_GROUP])), ifm,
						     tb);
		return -ENODEV;
	}

	// These attributes cannot be honoured for a new device, and refusing them tells the sender so
	// instead of leaving them silently unapplied.
	if (tb[LINK_ATTR_IO_MAP] || tb[LINK_ATTR_MASTER_INDEX] || tb[LINK_ATTR_PORT_INFO])
		return -EOPNOTSUPP;

	if (!ops) {
		if (kind[0]) {
			// RTNL must be released while the module loads, since a module that registers a link
			// kind takes the same lock in its init. The request is replayed only if the kind
			// exists afterwards, so a failed load ends in -EOPNOTSUPP and not in a loop.
			__rtnl_unlock();
			request_module("rtnl-link-%s", kind);
			rtnl_lock();
			if (rtnl_link_kind_lookup(kind))
				goto replay;
		}
		return -EOPNOTSUPP;
	}
	if (!ops->setup_device)
		return -EOPNOTSUPP;

	u8 name_assign_type = NET_NAME_USER;
	char pattern[IFNAMSIZ];
	if (!ifname[0]) {
		// The doubled percent sign leaves a literal "%d" in the pattern: the kind "dummy" gives
		// "dummy%d", which is later completed with a free number. NET_NAME_ENUM records that the
		// name was not chosen by the user.
		snprintf(pattern, sizeof(pattern), "%s%%d", ops->kind_name);
		name_assign_type = NET_NAME_ENUM;
	} else {
		strlcpy(pattern, ifname, sizeof(pattern));
	}

	net *dest_net = rtnl_link_get_net(ns, tb);
	if (IS_ERR(dest_net))
		return static_cast<int>(PTR_ERR(dest_net));
	net *link_net = nullptr;
	// err is set before each check, so that every goto out returns the matching code.
	err = -EPERM;
	if (!netlink_ns_capable(skb, dest_net->owner_userns, CAP_NET_ADMIN))
		goto out;
	if (tb[LINK_ATTR_PEER_NSID]) {
		link_net = netns_lookup_by_nsid(dest_net, nla_get_s32(tb[LINK_ATTR_PEER_NSID]));
		err = -EINVAL;
		if (!link_net)
			goto out;
		// The lookup is followed by a reference of our own, which the put_net at out gives back.
		get_net(link_net);
		err = -EPERM;
		if (!netlink_ns_capable(skb, link_net->owner_userns, CAP_NET_ADMIN))
			goto out;
	}

	// With a peer namespace the device starts life there and moves to dest_net only after it has
	// been configured; otherwise it is created for dest_net directly.
	dev = rtnl_create_link(link_net ? link_net : dest_net, pattern, name_assign_type, ops, tb);
	if (IS_ERR(dev)) {
		err = static_cast<int>(PTR_ERR(dev));
		goto out;
	}
	// An index of 0 means that the sender asked for none, and registration then picks one.
	dev->ifindex = ifm->index;

	if (ops->create_link) {
		err = ops->create_link(link_net ? link_net : ns, dev, tb, data);
		if (err < 0) {
			// Freed here only if it never reached registration. Once registered, the device is
			// released through unregistration, and a second free would hit memory that is already
			// gone.
			if (dev->reg_state == reg_state_uninitialized)
				free_netdev(dev);
			goto out;
		}
	} else {
		err = register_netdevice(dev);
		if (err < 0) {
			free_netdev(dev);
			goto out;
		}
	}
	err = rtnl_configure_link(dev, ifm);
	if (err >= 0 && link_net)
		err = dev_change_net_namespace(dev, dest_net, pattern);
	// The device is registered by now, so a failed configuration or move has to be undone by
	// unregistering it; free_netdev alone would leave it on the lists. A kind with its own
	// create_link also takes it down through its own delete_link.
	if (err < 0) {
		if (ops->create_link) {
			LIST_HEAD(list_kill);
			ops->delete_link(dev, &list_kill);
			unregister_netdevice_many(&list_kill);
		} else {
			unregister_netdevice_queue(dev, nullptr);
		}
	}
out:
	if (link_net)
		put_net(link_net);
	put_net(dest_net);
	return err;
}

}  // namespace

// The process id takes precedence over the descriptor, and without either the result is src_net.
// The caller receives a reference to give back with put_net, or an error pointer, which must be
// tested with IS_ERR first.
net *rtnl_link_get_net(net *src_net, netlink_attr_header **tb)
{
	if (tb[LINK_ATTR_TARGET_NS_PID])
		return get_net_ns_by_pid(static_cast<int>(nla_get_u32(tb[LINK_ATTR_TARGET_NS_PID])));
	if (tb[LINK_ATTR_TARGET_NS_FD])
		return get_net_ns_by_fd(static_cast<int>(nla_get_u32(tb[LINK_ATTR_TARGET_NS_FD])));
	return get_net(src_net);
}

// Allocates a device and presets it from the request, without registering it; the caller has to
// register or free it. An error comes back as an error pointer, not as null.
net_device *rtnl_create_link(net *ns, const char *name, u8 name_assign_type, const rtnl_link_kind_ops *ops,
			     netlink_attr_header **tb)
{
	// A count in the request comes before the kind's default, and with neither a single queue is
	// used.
	unsigned int num_tx_queues = 1, num_rx_queues = 1;
	if (tb[LINK_ATTR_TX_QUEUE_COUNT])
		num_tx_queues = nla_get_u32(tb[LINK_ATTR_TX_QUEUE_COUNT]);
	else if (ops->default_tx_queues)
		num_tx_queues = ops->default_tx_queues();
	if (tb[LINK_ATTR_RX_QUEUE_COUNT])
		num_rx_queues = nla_get_u32(tb[LINK_ATTR_RX_QUEUE_COUNT]);
	else if (ops->default_rx_queues)
		num_rx_queues = ops->default_rx_queues();

	net_device *dev = alloc_netdev_mqs(static_cast<int>(ops->private_size), name, name_assign_type,
					   ops->setup_device, num_tx_queues, num_rx_queues);
	if (!dev)
		return ERR_PTR<net_device>(-ENOMEM);
	(void)ns;  // one namespace
	dev->link_kind_ops = ops;
	// Marks the device as still being set up; rtnl_configure_link clears it when that is done.
	dev->link_kind_state = 1;
	// The kind's setup_device has already run inside the allocation, so the values set from here
	// on replace its defaults.
	if (tb[LINK_ATTR_MTU])
		dev->mtu = nla_get_u32(tb[LINK_ATTR_MTU]);
	if (tb[LINK_ATTR_HW_ADDRESS]) {
		int len = nla_len(tb[LINK_ATTR_HW_ADDRESS]);
		// The attribute length is capped at MAX_ADDR_LEN to stay inside the address field.
		// NET_ADDR_SET notes that the address was given by the user.
		memcpy(dev->address, nla_data(tb[LINK_ATTR_HW_ADDRESS]), static_cast<size_t>(len < static_cast<int>(MAX_ADDR_LEN) ? len : static_cast<int>(MAX_ADDR_LEN)));
		dev->addr_assign_type = NET_ADDR_SET;
	}
	if (tb[LINK_ATTR_HW_BROADCAST]) {
		int len = nla_len(tb[LINK_ATTR_HW_BROADCAST]);
		memcpy(dev->broadcast, nla_data(tb[LINK_ATTR_HW_BROADCAST]), static_cast<size_t>(len < static_cast<int>(MAX_ADDR_LEN) ? len : static_cast<int>(MAX_ADDR_LEN)));
	}
	if (tb[LINK_ATTR_TX_QUEUE_LEN])
		dev->tx_queue_len = nla_get_u32(tb[LINK_ATTR_TX_QUEUE_LEN]);
	if (tb[LINK_ATTR_OPER_STATE])
		link_oper_state_request(dev, nla_get_u8(tb[LINK_ATTR_OPER_STATE]));
	if (tb[LINK_ATTR_LINK_MODE])
		dev->link_mode = nla_get_u8(tb[LINK_ATTR_LINK_MODE]);
	if (tb[LINK_ATTR_GROUP])
		dev_set_group(dev, static_cast<int>(nla_get_u32(tb[LINK_ATTR_GROUP])));
	return dev;
}

// Finishes a device that has been registered: applies the requested flags, ends the setup state
// and then notifies. ifm may be null, in which case the flags stay as they are. If the flag change
// fails, the setup state remains and nothing is notified.
int rtnl_configure_link(net_device *dev, const link_msg_header *ifm)
{
	// Saved before the change so that the notification can work out which flags differ.
	unsigned int old_flags = dev->flags;
	if (ifm && (ifm->flags || ifm->change)) {
		int err = netdev_change_flags_core(dev, link_requested_flags(dev, ifm));
		if (err < 0)
			return err;
	}
	dev->link_kind_state = 0;
	// Comes after the setup state is cleared, so receivers see a finished device. The mask ~0U
	// marks all flags as changed, since for listeners the device is new.
	netdev_notify_flag_changes(dev, old_flags, ~0U);
	return 0;
}

void rtnl_link_init()
{
	register_netdevice_notifier(&rtnl_dev_notifier);
	// Only the get request has a dump handler, together with the function that sizes its buffers;
	// the other three act once per request. Family 0 makes these the handlers for
	// unspecified-family requests.
	rtnl_register(0, RTM_GETLINK, rtnl_getlink, rtnl_dump_links, rtnl_dump_links_size);
	rtnl_register(0, RTM_SETLINK, rtnl_setlink, nullptr, nullptr);
	rtnl_register(0, RTM_NEWLINK, rtnl_newlink, nullptr, nullptr);
	rtnl_register(0, RTM_DELLINK, rtnl_dellink, nullptr, nullptr);
	rtnl_bridge_init();
}

}  // namespace quarn
