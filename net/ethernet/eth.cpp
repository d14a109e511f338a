// The Ethernet link layer of every Ethernet-like device: the set-up of a
// device record, the receive classifier drivers run on each frame, the
// link-header operations, the address and MTU slots, the receive offload
// for frames carried in tunnels, and two small helpers.
#include "net/etherdevice.h"
#include "net/flow_dissector.h"

#include "errno.h"
#include "init.h"
#include "net/neighbour.h"
#include "net/sockaddr.h"
#include "page.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

const header_ops eth_header_ops = {eth_header, eth_header_parse, eth_header_cache, eth_header_cache_update};

void ether_setup(net_device *dev)
{
	dev->header_ops = &eth_header_ops;
	dev->type = 1;
	dev->link_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	dev->private_flags |= priv_flag_tx_skb_sharing;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}

net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
	return alloc_netdev_mqs(sizeof_priv, "eth%d", 0, ether_setup, txqs, rxqs);
}

// ---- Address and MTU slots ---------------------------------------------------------------------

int eth_prepare_mac_addr_change(net_device *dev, void *p)
{
	const auto *addr = static_cast<const sockaddr *>(p);
	if (!(dev->private_flags & priv_flag_live_addr_change) && netif_running(dev))
		return -EBUSY;
	if (!is_valid_ether_addr(reinterpret_cast<const u8 *>(addr->sa_data)))
		return -EADDRNOTAVAIL;
	return 0;
}

void eth_commit_mac_addr_change(net_device *dev, void *p)
{
	memcpy(dev->address, static_cast<const sockaddr *>(p)->sa_data, ETH_ALEN);
}

int eth_mac_addr(net_device *dev, void *p)
{
	int ret = eth_prepare_mac_addr_change(dev, p);
	if (ret < 0)
		return ret;
	eth_commit_mac_addr_change(dev, p);
	return 0;
}

int eth_change_mtu(net_device *dev, int new_mtu)
{
	if (new_mtu < static_cast<int>(ETH_MIN_MTU) || new_mtu > static_cast<int>(ETH_DATA_LEN))
		return -EINVAL;
	dev->mtu = static_cast<u32>(new_mtu);
	return 0;
}

int eth_validate_addr(net_device *dev)
{
	if (!is_valid_ether_addr(dev->address))
		return -EADDRNOTAVAIL;
	return 0;
}

// ---- Receive -----------------------------------------------------------------------------------

namespace {

// The device's own address is the address of the first entry of its
// address list (dev_addr_lists.cpp), a slab block whose address follows the
// list link: word aligned, so its first word is one plain load.
static_assert(__builtin_offsetof(netdev_hw_addr_entry, addr) % 4 == 0);
[[gnu::always_inline]] inline const u8 *device_address(const net_device *dev)
{
	return static_cast<const u8 *>(__builtin_assume_aligned(dev->address, 4));
}

}  // namespace

[[gnu::always_inline]] be16 eth_type_trans(skbuff *skb, net_device *dev)
{
	skb->dev = dev;
	skb_reset_mac_header(skb);
	// A frame shorter than its header has no type to give.
	if (unlikely(!pskb_may_pull(skb, ETH_HLEN)))
		return ETH_P_802_2;
	// The header is where the data began (the link offset just set).
	const auto *eth = reinterpret_cast<const ethhdr *>(skb->data);
	__skb_pull(skb, ETH_HLEN);
	if (unlikely(is_multicast_ether_addr(eth->h_dest))) {
		skb->packet_kind = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
	} else if (unlikely(!ether_addr_equal(eth->h_dest, device_address(dev)))) {
		skb->packet_kind = PACKET_OTHERHOST;
		// Not for this device nor for one stacked on it: never merged.
		for (unsigned int i = 0; i < ETH_ALEN; i++) {
			if ((eth->h_dest[i] ^ dev->address[i]) & ~dev->local_addr_mask[i]) {
				skb->gro_skip = 1;
				break;
			}
		}
	}
	// At least 0x0600 read big-endian: the low byte of the bound is 0,
	// so the first byte alone decides.
	// Both bytes are loaded once, the value made of them in memory order.
	static_assert((ETH_P_802_3_MIN & 0xFF) == 0);
	static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte is the value's low byte");
	const auto *type = reinterpret_cast<const u8 *>(&eth->h_proto);
	u8 first = type[0], second = type[1];
	if (likely(first >= (ETH_P_802_3_MIN >> 8)))
		return static_cast<be16>(first | second << 8);
	u16 sap_buf;
	const void *sap = skb_header_pointer(skb, 0, 2, &sap_buf);
	if (sap && *static_cast<const u16 *>(sap) == 0xFFFF)
		return ETH_P_802_3;
	return ETH_P_802_2;
}

// ---- Link-header operations --------------------------------------------------------------------

int eth_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr, unsigned int len)
{
	auto *eth = reinterpret_cast<ethhdr *>(skb_push(skb, ETH_HLEN));
	if (type != 0x0001 && type != 0x0004)
		eth->h_proto = host_to_net16(type);
	else
		eth->h_proto = host_to_net16(static_cast<u16>(len));
	memcpy(eth->h_source, saddr ? saddr : dev->address, ETH_ALEN);
	if (daddr) {
		memcpy(eth->h_dest, daddr, ETH_ALEN);
		return ETH_HLEN;
	}
	// Without resolution the destination stays zero; otherwise the
	// neighbour layer fills it in later.
	if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
		memset(eth->h_dest, 0, ETH_ALEN);
		return ETH_HLEN;
	}
	return -static_cast<int>(ETH_HLEN);
}

int eth_header_parse(const skbuff *skb, u8 *haddr)
{
	memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
	return ETH_ALEN;
}

int eth_header_cache(const neighbour *neigh, neigh_header_cache *hh, be16 type)
{
	if (type == ETH_P_802_3)
		return -1;
	auto *eth = reinterpret_cast<ethhdr *>(hh->hh_data + hh_data_off(ETH_HLEN));
	eth->h_proto = type;
	memcpy(eth->h_source, neigh->dev->address, ETH_ALEN);
	memcpy(eth->h_dest, neigh->link_addr, ETH_ALEN);
	hh->hh_len = ETH_HLEN;
	return 0;
}

void eth_header_cache_update(neigh_header_cache *hh, const net_device *, const u8 *haddr)
{
	memcpy(hh->hh_data + hh_data_off(ETH_HLEN), haddr, ETH_ALEN);
}

// ---- Receive offload of Ethernet in tunnels ----------------------------------------------------

skbuff **eth_gro_receive(skbuff **head, skbuff *skb)
{
	skbuff **pp = nullptr;
	unsigned int off_eth = skb_gro_offset(skb);
	unsigned int hlen = off_eth + ETH_HLEN;
	int flush = 1;
	const u8 *eh;
	if (skb_gro_header_hard(skb, hlen)) {
		eh = static_cast<const u8 *>(skb_gro_header_slow(skb, hlen, off_eth));
		if (unlikely(!eh))
			goto out;
	} else {
		eh = static_cast<const u8 *>(skb_gro_header_fast(skb, off_eth));
	}
	flush = 0;
	for (skbuff *p = *head; p; p = p->next) {
		if (!NAPI_GRO_CB(p)->same_flow)
			continue;
		if (memcmp(eh, p->data + off_eth, ETH_HLEN))
			NAPI_GRO_CB(p)->same_flow = 0;
	}
	{
		be16 type;
		memcpy(&type, eh + 12, 2);
		ethertype_offload *ptype = gro_find_receive_by_type(type);
		if (!ptype) {
			flush = 1;
			goto out;
		}
		skb_gro_pull(skb, ETH_HLEN);
		if (NAPI_GRO_CB(skb)->csum_valid)
			NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(eh, ETH_HLEN, 0));
		pp = ptype->gro_receive(head, skb);
	}
out:
	NAPI_GRO_CB(skb)->flush |= flush;
	return pp;
}

int eth_gro_complete(skbuff *skb, int nhoff)
{
	be16 type;
	memcpy(&type, skb->data + nhoff + 12, 2);
	if (skb->encapsulated)
		skb->inner_link_offset = static_cast<u16>(skb_data_offset(skb) + nhoff);
	ethertype_offload *ptype = gro_find_complete_by_type(type);
	if (!ptype)
		return -ENOSYS;
	return ptype->gro_complete(skb, nhoff + static_cast<int>(ETH_HLEN));
}

// ---- Helpers -----------------------------------------------------------------------------------

unsigned int eth_get_headlen(const void *data, unsigned int len)
{
	if (len < ETH_HLEN)
		return len;
	be16 proto;
	memcpy(&proto, static_cast<const u8 *>(data) + 12, 2);
	flow_dissect_keys keys;
	if (!__skb_flow_dissect(nullptr, &keys, data, proto, ETH_HLEN, static_cast<int>(len)))
		return keys.thoff > ETH_HLEN ? keys.thoff : ETH_HLEN;
	u32 poff = skb_flow_payload_offset(nullptr, data, &keys, static_cast<int>(len));
	return poff < len ? poff : len;
}

long sysfs_format_mac(char *buf, const u8 *addr, int len) { return scnprintf(buf, PAGE_SIZE, "%*phC\n", len, addr); }

// ---- Start-up ----------------------------------------------------------------------------------

namespace {

ethertype_offload eth_packet_offload = {
	.type = ETH_P_TEB,
	.priority = 0,
	.segment = nullptr,
	.gro_receive = eth_gro_receive,
	.gro_complete = eth_gro_complete,
	.list_link = {},
};

}  // namespace

int eth_offload_init()
{
	dev_add_offload(&eth_packet_offload);
	return 0;
}

// The legacy probe of boot-configured units "eth0".."eth7": both probe
// lists are empty, so it finds nothing.
int net_olddevs_init()
{
	using probe_func = int (*)(int unit);
	static const probe_func first_probes[] = {nullptr};
	static const probe_func second_probes[] = {nullptr};
	for (int unit = 0; unit < 8; unit++) {
		unsigned long base = netdev_boot_map_base("eth", unit);
		if (base == 1)
			continue;
		bool found = false;
		for (const probe_func *p = first_probes; *p && !found; p++)
			found = (*p)(unit) == 0;
		for (const probe_func *p = second_probes; *p && !found; p++)
			found = (*p)(unit) == 0;
	}
	return 0;
}

namespace {

device_initcall(eth_offload_init);
device_initcall(net_olddevs_init);

}  // namespace

}  // namespace quarn
