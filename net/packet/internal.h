// The packet family's own records, shared by its files: the socket and its
// queue-mode paths (af_packet.cpp), the memory-mapped rings (ring.cpp) and
// the fanout groups (fanout.cpp).
#pragma once

#include "atomic.h"
#include "list.h"
#include "mutex.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/socket.h"
#include "skbuff.h"
#include "spinlock.h"
#include "timer.h"

namespace quarn {

struct vm_area_struct;
struct filp;
struct poll_wait_table;

constexpr int SOL_PACKET = 263;
constexpr int PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_RX_RING = 5, PACKET_STATISTICS = 6,
	      PACKET_COPY_THRESH = 7, PACKET_AUXDATA = 8, PACKET_ORIGDEV = 9, PACKET_VERSION = 10,
	      PACKET_HDRLEN = 11, PACKET_RESERVE = 12, PACKET_TX_RING = 13, PACKET_LOSS = 14,
	      PACKET_VNET_HDR = 15, PACKET_TIMESTAMP = 17, PACKET_FANOUT = 18, PACKET_TX_HAS_OFF = 19,
	      PACKET_QDISC_BYPASS = 20, PACKET_ACCEPT_MASK = 21;

// Status words of receive frames and blocks, and of auxiliary data.
constexpr u32 TP_STATUS_KERNEL = 0, TP_STATUS_USER = 0x1, TP_STATUS_COPY = 0x2, TP_STATUS_LOSING = 0x4,
	      TP_STATUS_CSUMNOTREADY = 0x8, TP_STATUS_VLAN_VALID = 0x10, TP_STATUS_BLK_TMO = 0x20,
	      TP_STATUS_VLAN_TPID_VALID = 0x40, TP_STATUS_CSUM_VALID = 0x80,
	      TP_STATUS_TS_SOFTWARE = 0x20000000, TP_STATUS_TS_RAW_HARDWARE = 0x80000000;
// Status words of transmit frames.
constexpr u32 TP_STATUS_AVAILABLE = 0, TP_STATUS_SEND_REQUEST = 1, TP_STATUS_SENDING = 2,
	      TP_STATUS_WRONG_FORMAT = 4;
// Ring versions as option 10 numbers them.
constexpr int TPACKET_V1 = 0, TPACKET_V2 = 1, TPACKET_V3 = 2;

struct packet_sockaddr {
	u16 family;
	be16 protocol;
	s32 ifindex;
	u16 hatype;
	u8 pkttype;
	u8 halen;
	u8 addr[8];
};
static_assert(sizeof(packet_sockaddr) == 20);

struct packet_sockaddr_legacy {
	u16 family;
	char device[14];
	be16 protocol;
};
static_assert(sizeof(packet_sockaddr_legacy) == 18);

struct packet_aux_data {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u16 vlan_tci;
	u16 vlan_tpid;
};
static_assert(sizeof(packet_aux_data) == 20);

struct packet_mreq {
	s32 ifindex;
	u16 type;
	u16 alen;
	u8 address[MAX_ADDR_LEN];
};

struct packet_mc_entry {
	packet_mc_entry *next;
	int ifindex;
	int count;
	u16 type;
	u16 alen;
	u8 addr[MAX_ADDR_LEN];
};

// ---- Ring layouts, as the program sees them in the mapping ---------------------------------------

struct packet_ring_request {
	u32 block_size;
	u32 block_count;
	u32 frame_size;
	u32 frame_count;
	// Version 3 only.
	u32 retire_timeout_ms;
	u32 priv_size;
	u32 features;  // 0x1: fill the flow hash
};

struct packet_frame_header_v1 {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u32 sec;
	u32 usec;
};
static_assert(sizeof(packet_frame_header_v1) == 24);

struct packet_frame_header_v2 {
	u32 status;
	u32 len;
	u32 snaplen;
	u16 mac;
	u16 net;
	u32 sec;
	u32 nsec;
	u16 vlan_tci;
	u16 vlan_tpid;
	u8 padding[4];
};
static_assert(sizeof(packet_frame_header_v2) == 32);

struct packet_frame_header_v3 {
	u32 next_offset;
	u32 sec;
	u32 nsec;
	u32 snaplen;
	u32 len;
	u32 status;
	u16 mac;
	u16 net;
	u32 rxhash;
	u32 vlan_tci;
	u16 vlan_tpid;
	u16 padding;
	u8 padding2[8];
};
static_assert(sizeof(packet_frame_header_v3) == 48);

struct packet_block_header {
	u32 version;
	u32 offset_to_priv;
	u32 block_status;
	u32 num_pkts;
	u32 offset_to_first_pkt;
	u32 blk_len;
	u64 seq_num;
	u32 first_sec, first_nsec;
	u32 last_sec, last_nsec;
};
static_assert(sizeof(packet_block_header) == 48);

// ---- Kernel records of the rings and groups ----------------------------------------------------------

// A ring block: its kernel address, and whether it came from vmalloc
// (else a run of single pages split from one allocation).
struct packet_block {
	u8 *buffer;
	bool vmalloced;
};

// The state of a version-3 receive ring; changed under the receive queue
// lock.
struct packet_block_core {
	packet_block *blocks;
	u32 features;
	u16 hdrlen;
	bool frozen;
	bool stop_timer;
	u16 active;	   // the block being filled
	u16 priv_size;	   // rounded up to 8
	u16 last_seen;	   // the active block when the timer was armed
	u8 *block_start;
	u8 *block_end;
	u32 block_size;
	u32 max_frame;
	u32 block_count;
	u64 next_seq;
	u8 *last_pkt;
	u8 *next_offset;
	atomic_t fills;	   // copies still running into the active block
	u16 retire_ms;
	u16 version;
	unsigned long retire_ticks;
	wheel_timer retire_timer;
};

struct packet_ring {
	packet_block *blocks;
	unsigned int head;	   // next frame index
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;	   // frame count - 1
	unsigned int order;	   // pages per block = 1 << order at most
	unsigned int pages_per_block;
	unsigned int block_count;
	atomic_t *pending;	   // transmit ring: buffers still owned by the device
	packet_block_core core;	   // version-3 receive rings
};

struct packet_endpoint;

struct packet_fanout_group {
	unsigned int num_members;
	u16 id;
	u8 mode;
	u8 flags;
	atomic_t rr_cur;
	list_link list;
	sock *members[256];
	int rollover_hint[256];
	spinlock_t lock;
	int refs;
	net *ns;  // groups of one id in different namespaces are apart
	packet_type_handler prot_hook;
};

constexpr u8 PACKET_FANOUT_HASH = 0, PACKET_FANOUT_LB = 1, PACKET_FANOUT_CPU = 2, PACKET_FANOUT_ROLLOVER = 3,
	     PACKET_FANOUT_RND = 4, PACKET_FANOUT_QM = 5;
constexpr u8 PACKET_FANOUT_FLAG_ROLLOVER = 0x10, PACKET_FANOUT_FLAG_DEFRAG = 0x80;

struct packet_endpoint {
	sock sk;  // first: the sock core's record
	packet_fanout_group *fanout;
	u32 stat_packets;
	u32 stat_drops;
	u32 stat_freeze;
	packet_ring rx_ring;
	packet_ring tx_ring;
	int copy_thresh;
	spinlock_t bind_lock;
	mutex pg_vec_lock;
	bool running, auxdata, origdev, vnet_hdr, loss, tx_has_off, qdisc_bypass;
	int ifindex;
	be16 num;
	packet_mc_entry *mclist;
	atomic_t mapped;
	int version;
	unsigned int hdrlen;  // the ring header length: frame header and address
	unsigned int reserve;
	int tstamp;
	net_device *cached_dev;
	int (*xmit)(skbuff *skb);
	packet_type_handler prot_hook;
	u32 rx_mask;
	list_link sklist_link;
};

inline packet_endpoint *pkt_sk(sock *sk) { return reinterpret_cast<packet_endpoint *>(sk); }

// The address a queued buffer carries; its first 4 bytes hold the
// original length until the read fills in family and protocol.
inline packet_sockaddr *packet_cb_addr(skbuff *skb) { return reinterpret_cast<packet_sockaddr *>(skb->control_block); }
inline u32 &packet_cb_origlen(skbuff *skb) { return *reinterpret_cast<u32 *>(skb->control_block); }

// ---- Shared by the files of the family -------------------------------------------------------------

// af_packet.cpp
void packet_hook(sock *sk);
void packet_unhook(sock *sk, bool sync);
int packet_drop(packet_endpoint *po, skbuff *skb);
// The address a queued buffer carries in its control area, and its length.
void packet_set_cb_address(packet_endpoint *po, skbuff *skb, net_device *dev, net_device *orig_dev);
int packet_deliver_queue(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
// The accepted-mask test, the link-header push or pull and the filter of
// both receive modes: the capture length, 0 when the buffer is to be
// dropped (data and length then restored when it is shared).
unsigned int packet_rx_prepare(sock *sk, skbuff *skb, net_device *dev);
// A buffer that other holders share goes back to where they expect it.
void packet_rx_restore(skbuff *skb, u8 *head, u32 len);
unsigned int packet_headroom(const net_device *dev);
// The device of a send, held, and its protocol and destination: the bound
// device without an address, else the address's. None with *err set.
net_device *packet_send_device(sock *sk, kernel_msghdr *msg, be16 *proto, const u8 **addr, int *err);
bool packet_vlan_len_ok(const skbuff *skb, const net_device *dev);
// The longest frame the device takes, extra bytes past its MTU: summed
// without wrapping, for an MTU may be anything up to 2^31 - 1 (lo's).
inline s64 packet_dev_limit(const net_device *dev, int extra) { return static_cast<s64>(dev->mtu) + extra; }
// Chooses the transmit queue of a packet socket's buffer.
void packet_tx_queue_select(net_device *dev, skbuff *skb);
int packet_xmit_queue(skbuff *skb);
int packet_xmit_direct(skbuff *skb);

// ring.cpp
int packet_ring_setup(sock *sk, const packet_ring_request *req, bool closing, bool transmit);
int packet_ring_map(filp *file, socket *so, vm_area_struct *vma);
unsigned int packet_sock_poll(filp *file, socket *so, poll_wait_table *wait);
int packet_deliver_ring(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev);
int packet_ring_send(sock *sk, kernel_msghdr *msg);
bool packet_ring_has_room(packet_endpoint *po, const skbuff *skb);
unsigned int packet_ring_header_len(int version);

// fanout.cpp
int packet_fanout_join(sock *sk, u16 id, u8 mode, u8 flags);
void packet_fanout_link(sock *sk);
void packet_fanout_unlink(sock *sk);
void packet_fanout_release(sock *sk);

}  // namespace quarn
