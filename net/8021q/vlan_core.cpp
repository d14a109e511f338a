#define QUARN_NET_FILE "net/8021q/vlan_core"

#include "errno.h"
#include "net/etherdevice.h"
#include "net/if_vlan.h"
#include "net/rtnetlink.h"
#include "printk.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

vlan_info *info_of(const net_device *dev) { return static_cast<vlan_info *>(dev->vlan_info); }

vlan_vid_entry *find_entry(vlan_info *vi, be16 proto, u16 vid)
{
	for (list_link *l = vi->vid_entries.next; l != &vi->vid_entries; l = l->next) {
		vlan_vid_entry *e = list_entry(l, vlan_vid_entry, list);
		if (e->proto == proto && e->vid == vid)
			return e;
	}
	return nullptr;
}

// Whether the device filters this protocol's ids in hardware.
bool hw_filters(const net_device *dev, be16 proto)
{
	u64 filter = proto == ETH_P_8021Q ? NETIF_F_HW_VLAN_CTAG_FILTER : proto == ETH_P_8021AD ? NETIF_F_HW_VLAN_STAG_FILTER : 0;
	return (dev->features & filter) && dev->driver_ops && dev->driver_ops->vlan_filter_add;
}

// The table's index of a tag protocol, -1 for one it does not know.
int proto_index(be16 proto)
{
	if (proto == ETH_P_8021Q)
		return 0;
	if (proto == ETH_P_8021AD)
		return 1;
	return -1;
}

net_device *table_lookup(const vlan_info *vi, be16 proto, u16 vid)
{
	int p = proto_index(proto);
	if (!vi || p < 0)
		return nullptr;
	vid &= VLAN_N_VID - 1;
	net_device **part = vi->vlan_devices.parts[p][vid / 512];
	return part ? part[vid % 512] : nullptr;
}

// Puts the out-of-band tag back behind the frame's addresses, the data
// where it was (past the link header, now 4 bytes longer). False when
// there is no room to be had: the buffer is freed.
bool reinsert_tag(skbuff *skb)
{
	unsigned int link_len = static_cast<unsigned int>(skb->data - skb_mac_header(skb));
	skb_push(skb, link_len);
	if (skb_cow(skb, 4)) {
		kfree_skb(skb);
		return false;
	}
	u8 *p = skb_push(skb, 4);
	memmove(p, p + 4, 2 * ETH_ALEN);
	skb->link_offset = static_cast<u16>(skb->link_offset - 4);
	u16 tci = skb_vlan_tag_get(skb);
	memcpy(p + 2 * ETH_ALEN, &skb->vlan_protocol, 2);
	p[2 * ETH_ALEN + 2] = static_cast<u8>(tci >> 8);
	p[2 * ETH_ALEN + 3] = static_cast<u8>(tci);
	skb_pull(skb, link_len + 4);
	skb->link_header_len = static_cast<u16>(link_len + 4);
	return true;
}

void free_info(rcu_head *head)
{
	vlan_info *vi = container_of(head, &vlan_info::rcu);
	for (auto &proto : vi->vlan_devices.parts)
		for (net_device **part : proto)
			kfree(part);
	kfree(vi);
}

}  // namespace

bool vlan_receive_hook(skbuff **skbp)
{
	skbuff *skb = *skbp;
	u16 vlan_id = skb->vlan_tci & 0xFFF;
	net_device *vlan_dev = table_lookup(info_of(skb->dev), skb->vlan_protocol, vlan_id);
	if (!vlan_dev)
		return false;

	skb = *skbp = skb_share_check(skb, GFP_ATOMIC);
	if (unlikely(!skb))
		return false;
	skb->dev = vlan_dev;
	if (skb->packet_kind == PACKET_OTHERHOST && !memcmp(skb_mac_header(skb), vlan_dev->address, ETH_ALEN))
		skb->packet_kind = PACKET_HOST;

	vlan_dev_priv *vlan = vlan_dev_priv_of(vlan_dev);
	if (!(vlan->flags & VLAN_FLAG_REORDER_HDR) && !reinsert_tag(skb)) {
		*skbp = nullptr;
		return false;
	}
	skb->priority = vlan->ingress_priority_map[(skb->vlan_tci >> 13) & 7];
	skb->vlan_tci = 0;

	vlan_pcpu_stats *stats = vlan->vlan_pcpu_stats;
	if (stats) {
		stats->rx_packets++;
		stats->rx_bytes += skb->len;
		if (skb->packet_kind == PACKET_MULTICAST)
			stats->rx_multicast++;
	}
	return true;
}

net_device *__vlan_find_dev_deep_rcu(net_device *dev, be16 vlan_proto, u16 vlan_id)
{
	while (!info_of(dev)) {
		dev = netdev_master_upper_dev_get_rcu(dev);
		if (!dev)
			return nullptr;
	}
	return table_lookup(info_of(dev), vlan_proto, vlan_id);
}

net_device *vlan_dev_real_dev(const net_device *dev)
{
	net_device *real = vlan_dev_priv_of(dev)->real_dev;
	while (is_vlan_dev(real))
		real = vlan_dev_priv_of(real)->real_dev;
	return real;
}

u16 vlan_dev_vlan_id(const net_device *dev) { return vlan_dev_priv_of(dev)->vlan_id; }
be16 vlan_dev_vlan_proto(const net_device *dev) { return vlan_dev_priv_of(dev)->vlan_proto; }

int vlan_vid_add(net_device *dev, be16 proto, u16 vid)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(dev);
	bool created = false;
	if (!vi) {
		vi = static_cast<vlan_info *>(kzalloc(sizeof(vlan_info), GFP_KERNEL));
		if (!vi)
			return -ENOMEM;
		vi->real_dev = dev;
		INIT_LIST_HEAD(&vi->vid_entries);
		created = true;
	}
	if (vlan_vid_entry *e = find_entry(vi, proto, vid)) {
		e->refcount++;
		return 0;
	}
	vlan_vid_entry *e = static_cast<vlan_vid_entry *>(kzalloc(sizeof(vlan_vid_entry), GFP_KERNEL));
	int err = e ? 0 : -ENOMEM;
	if (e && hw_filters(dev, proto))
		err = dev->driver_ops->vlan_filter_add(dev, proto, vid);
	if (err) {
		kfree(e);
		if (created)
			kfree(vi);
		return err;
	}
	e->proto = proto;
	e->vid = vid;
	e->refcount = 1;
	list_add(&e->list, &vi->vid_entries);
	vi->vid_count++;
	if (created)
		dev->vlan_info = vi;
	return 0;
}

void vlan_vid_del(net_device *dev, be16 proto, u16 vid)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(dev);
	vlan_vid_entry *e = vi ? find_entry(vi, proto, vid) : nullptr;
	if (!e || --e->refcount > 0)
		return;
	if (hw_filters(dev, proto) && dev->driver_ops->vlan_filter_del) {
		int err = dev->driver_ops->vlan_filter_del(dev, proto, vid);
		if (err)
			pr_warn("failed to kill vid %04x/%d for device %s\n", proto, vid, dev->name);
	}
	__list_del_entry(&e->list);
	kfree(e);
	if (--vi->vid_count == 0) {
		dev->vlan_info = nullptr;
		call_rcu(&vi->rcu, free_info);
	}
}

int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(by_dev);
	if (!vi)
		return 0;
	for (list_link *l = vi->vid_entries.next; l != &vi->vid_entries; l = l->next) {
		vlan_vid_entry *e = list_entry(l, vlan_vid_entry, list);
		int err = vlan_vid_add(dev, e->proto, e->vid);
		if (!err)
			continue;
		for (list_link *b = l->prev; b != &vi->vid_entries; b = b->prev) {
			vlan_vid_entry *done = list_entry(b, vlan_vid_entry, list);
			vlan_vid_del(dev, done->proto, done->vid);
		}
		return err;
	}
	return 0;
}

void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(by_dev);
	if (!vi)
		return;
	for (list_link *l = vi->vid_entries.next; l != &vi->vid_entries; l = l->next) {
		vlan_vid_entry *e = list_entry(l, vlan_vid_entry, list);
		vlan_vid_del(dev, e->proto, e->vid);
	}
}

bool vlan_uses_dev(const net_device *dev)
{
	ASSERT_RTNL();
	vlan_info *vi = info_of(dev);
	return vi && vi->vlan_devices.vlan_dev_count;
}

}  // namespace quarn
