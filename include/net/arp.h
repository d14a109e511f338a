// ARP: IPv4 next hops resolved to link addresses on broadcast media. ARP
// is the neighbour table arp_tbl (hash, key comparison, constructor and
// solicitations); the neighbour core runs the state machine. It owns the
// packet format, the receive rules with proxy ARP, the ARP ioctls and
// /proc/net/arp.
#pragma once

#include "net/neighbour.h"
#include "net/sockaddr.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct net;
struct net_device;
struct packet_type_handler;
struct skbuff;

// The fixed head of an ARP packet (network byte order); the sender
// hardware, sender IPv4, target hardware and target IPv4 addresses follow.
struct arp_header {
	be16 hw_type;
	be16 proto_type;
	u8 hw_len;
	u8 proto_len;
	be16 operation;
};
static_assert(sizeof(arp_header) == 8);

constexpr u16 ARPOP_REQUEST = 1;
constexpr u16 ARPOP_REPLY = 2;

// Hardware types (the device's type).
constexpr u16 ARPHRD_NETROM = 0;
constexpr u16 ARPHRD_ETHER = 1;
constexpr u16 ARPHRD_AX25 = 3;
constexpr u16 ARPHRD_IEEE802 = 6;
constexpr u16 ARPHRD_DLCI = 15;
constexpr u16 ARPHRD_INFINIBAND = 32;
constexpr u16 ARPHRD_IPGRE = 778;
constexpr u16 ARPHRD_FDDI = 774;
constexpr u16 ARP_PROTO_AX25 = 0x00CC;

// The bytes of a packet for a device with hardware addresses of hln bytes.
constexpr unsigned int arp_packet_len(unsigned int hln) { return sizeof(arp_header) + 2 * (hln + 4); }

// The ARP ioctl request (SIOCGARP, SIOCSARP, SIOCDARP).
struct arp_ioctl_request {
	sockaddr protocol_addr;  // family 2, the IPv4 address at bytes 2..5 of the data
	sockaddr hardware_addr;  // family = hardware type
	s32 flags;
	sockaddr netmask;
	char device[16];
};
static_assert(sizeof(arp_ioctl_request) == 68);

constexpr s32 ATF_COM = 0x02;
constexpr s32 ATF_PERM = 0x04;
constexpr s32 ATF_PUBL = 0x08;
constexpr s32 ATF_NETMASK = 0x20;
constexpr s32 ATF_DONTPUB = 0x40;

constexpr unsigned int SIOCDARP = 0x8953;
constexpr unsigned int SIOCGARP = 0x8954;
constexpr unsigned int SIOCSARP = 0x8955;

extern neigh_table arp_tbl;
extern const neigh_output_ops arp_ops_direct;
extern const neigh_output_ops arp_ops_header_cache;
extern const neigh_output_ops arp_ops_generic;
extern packet_type_handler arp_packet_handler;

// Addresses are in network order; a missing (null) source hardware
// address is the device's, a missing destination its broadcast address.
skbuff *arp_create(int operation, be16 link_type, be32 target_ip, net_device *dev, be32 source_ip,
		   const u8 *dest_hw, const u8 *source_hw, const u8 *target_hw);
void arp_xmit(skbuff *skb);
void arp_send(int operation, be16 link_type, be32 target_ip, net_device *dev, be32 source_ip, const u8 *dest_hw,
	      const u8 *source_hw, const u8 *target_hw);
int arp_multicast_map(be32 group, u8 *hw, net_device *dev, int allow_broadcast);
int arp_table_ioctl(net *ns, unsigned int command, user_ptr<void> request);
void arp_device_down(net_device *dev);
int arp_receive(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);

// The table's callbacks. arp_key_hash is arp_hash of the key's address.
inline u32 arp_hash(be32 key, const net_device *dev, const u32 *seeds)
{
	return (key ^ static_cast<u32>(reinterpret_cast<uintptr_t>(dev))) * seeds[0];
}
u32 arp_key_hash(const void *key, const net_device *dev, const u32 *seeds);
bool arp_key_equal(const neighbour *n, const void *key);
int arp_neigh_construct(neighbour *n);
void arp_proxy_redo(skbuff *skb);
void arp_send_solicitation(neighbour *n, skbuff *skb);
void arp_report_unresolved(neighbour *n, skbuff *skb);

// Start-up (from the inet start-up): the table, the packet handler,
// /proc/net/arp, the default sysctl directory, the device listener.
int arp_boot_init();

}  // namespace quarn
