// Ethernet: the frame header, the set-up of an Ethernet device record, the
// receive classifier every driver runs, the link-header operations, the
// address and MTU slots for drivers, and the Ethernet receive offload.
#pragma once

#include "net/netdevice.h"
#include "string.h"
#include "types.h"
#include "unaligned.h"

namespace quarn {

struct neighbour;
struct neigh_header_cache;

constexpr unsigned int ETH_ALEN = 6;
constexpr unsigned int ETH_HLEN = 14;
constexpr unsigned int ETH_ZLEN = 60;
constexpr unsigned int ETH_DATA_LEN = 1500;
constexpr unsigned int ETH_FRAME_LEN = 1514;
constexpr unsigned int ETH_FCS_LEN = 4;
constexpr unsigned int ETH_MIN_MTU = 68;
constexpr unsigned int VLAN_HLEN = 4;
constexpr u16 ETH_P_802_3_MIN = 0x0600;  // host order: smaller values are lengths

struct ethhdr {
	u8 h_dest[ETH_ALEN];
	u8 h_source[ETH_ALEN];
	be16 h_proto;
} __attribute__((packed));

struct vlan_ethhdr {
	u8 h_dest[ETH_ALEN];
	u8 h_source[ETH_ALEN];
	be16 h_vlan_proto;
	be16 h_vlan_tci;
	be16 h_vlan_encapsulated_proto;
} __attribute__((packed));

inline ethhdr *eth_hdr(const skbuff *skb) { return reinterpret_cast<ethhdr *>(skb_mac_header(skb)); }

// The link-header operations of a device.
struct header_ops {
	int (*create)(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr, unsigned int len);
	int (*parse)(const skbuff *skb, u8 *haddr);
	int (*cache)(const neighbour *neigh, neigh_header_cache *hh, be16 type);
	void (*cache_update)(neigh_header_cache *hh, const net_device *dev, const u8 *haddr);
};
extern const header_ops eth_header_ops;

inline bool is_multicast_ether_addr(const u8 *addr) { return addr[0] & 1; }
inline bool is_zero_ether_addr(const u8 *addr)
{
	return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
inline bool is_broadcast_ether_addr(const u8 *addr)
{
	return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
inline bool is_valid_ether_addr(const u8 *addr) { return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr); }
// Compared as two overlapping words, bytes 0-3 and 2-5, at any alignment:
// both equal exactly when all six bytes are. An unaligned word is the
// core's load pair, an unaligned half-word two byte loads and a merge.
inline bool ether_addr_equal(const u8 *a, const u8 *b)
{
	u32 x0 = load_unaligned<u32>(a), x1 = load_unaligned<u32>(a + 2);
	u32 y0 = load_unaligned<u32>(b), y1 = load_unaligned<u32>(b + 2);
	return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}
inline void ether_addr_copy(u8 *dst, const u8 *src) { memcpy(dst, src, ETH_ALEN); }

void ether_setup(net_device *dev);
net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
inline net_device *alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }

int eth_prepare_mac_addr_change(net_device *dev, void *p);
void eth_commit_mac_addr_change(net_device *dev, void *p);
int eth_mac_addr(net_device *dev, void *p);
int eth_change_mtu(net_device *dev, int new_mtu);
int eth_validate_addr(net_device *dev);

be16 eth_type_trans(skbuff *skb, net_device *dev);

int eth_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr, unsigned int len);
int eth_header_parse(const skbuff *skb, u8 *haddr);
int eth_header_cache(const neighbour *neigh, neigh_header_cache *hh, be16 type);
void eth_header_cache_update(neigh_header_cache *hh, const net_device *dev, const u8 *haddr);

skbuff **eth_gro_receive(skbuff **head, skbuff *skb);
int eth_gro_complete(skbuff *skb, int nhoff);

unsigned int eth_get_headlen(const void *data, unsigned int len);
long sysfs_format_mac(char *buf, const u8 *addr, int len);

// The start-up steps: the Ethernet offload, the legacy probe of units.
int eth_offload_init();
int net_olddevs_init();

}  // namespace quarn
