/* Packet sockets: the link-level address, memberships and options come
 * with the C library's <netpacket/packet.h>; the auxiliary data a
 * receiver asks for with PACKET_AUXDATA and its status bits are here. */
#ifndef QUARN_UAPI_LINUX_IF_PACKET_H
#define QUARN_UAPI_LINUX_IF_PACKET_H

#include <linux/types.h>
#include <netpacket/packet.h>

struct tpacket_auxdata {
	__u32 tp_status;
	__u32 tp_len;
	__u32 tp_snaplen;
	__u16 tp_mac;
	__u16 tp_net;
	__u16 tp_vlan_tci;
	__u16 tp_vlan_tpid;
};

#define TP_STATUS_KERNEL 0x0
#define TP_STATUS_USER 0x1
#define TP_STATUS_CSUMNOTREADY 0x8
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_VLAN_TPID_VALID 0x40
#define TP_STATUS_CSUM_VALID 0x80

#endif
