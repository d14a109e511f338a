// Socket buffers: a head record (skbuff) describing a linear data area,
// with the trailer (skbuff_shared_info) at the end of that area holding
// what every head sharing the area has in common: up to 17 page fragments
// that continue the data, a chain of further buffers, the segmentation
// parameters and the count of heads on the area.
//
// Offsets into a buffer's data are counted from data (negative ones reach
// the headroom); header offsets (network, transport, link, inner) from head.
#pragma once

#include "atomic.h"
#include "compiler.h"
#include "gfp.h"
#include "net/csum.h"
#include "page.h"
#include "pagevec.h"
#include "types.h"

namespace quarn {

struct sock;
struct net_device;
struct dst_cache_entry;
struct pipe_info;
struct scatterlist_entry;
struct text_search_config;
struct napi_context;

constexpr unsigned int MAX_SKB_FRAGS = 17;

// The checksum states.
constexpr u8 CHECKSUM_NONE = 0;
constexpr u8 CHECKSUM_UNNECESSARY = 1;
constexpr u8 CHECKSUM_COMPLETE = 2;
constexpr u8 CHECKSUM_PARTIAL = 3;

// Packet kinds.
constexpr u8 PACKET_HOST = 0;
constexpr u8 PACKET_BROADCAST = 1;
constexpr u8 PACKET_MULTICAST = 2;
constexpr u8 PACKET_OTHERHOST = 3;
constexpr u8 PACKET_OUTGOING = 4;
constexpr u8 PACKET_LOOPBACK = 5;
constexpr u8 PACKET_USER = 6;    // a netlink message from user space, to a tap
constexpr u8 PACKET_KERNEL = 7;  // the same from the kernel

// fclone_state.
constexpr u8 SKB_FCLONE_UNAVAILABLE = 0;  // head from "skbuff_head_cache"
constexpr u8 SKB_FCLONE_ORIG = 1;	  // first head of a fast-clone pair
constexpr u8 SKB_FCLONE_CLONE = 2;	  // its companion

// tx_flags of the trailer.
constexpr u8 SKBTX_HW_TSTAMP = 0x01;
constexpr u8 SKBTX_SW_TSTAMP = 0x02;
constexpr u8 SKBTX_IN_PROGRESS = 0x04;
constexpr u8 SKBTX_DEV_ZEROCOPY = 0x08;
constexpr u8 SKBTX_WIFI_STATUS = 0x10;
constexpr u8 SKBTX_SHARED_FRAG = 0x20;
constexpr u8 SKBTX_SCHED_TSTAMP = 0x40;
constexpr u8 SKBTX_ACK_TSTAMP = 0x80;

// gso_type bits.
constexpr u16 SKB_GSO_TCPV4 = 0x1;
constexpr u16 SKB_GSO_UDP = 0x2;
constexpr u16 SKB_GSO_DODGY = 0x4;
constexpr u16 SKB_GSO_TCP_ECN = 0x8;
constexpr u16 SKB_GSO_TCPV6 = 0x10;
constexpr u16 SKB_GSO_FCOE = 0x20;
constexpr u16 SKB_GSO_GRE = 0x40;
constexpr u16 SKB_GSO_GRE_CSUM = 0x80;
constexpr u16 SKB_GSO_IPIP = 0x100;
constexpr u16 SKB_GSO_SIT = 0x200;
constexpr u16 SKB_GSO_UDP_TUNNEL = 0x400;
constexpr u16 SKB_GSO_UDP_TUNNEL_CSUM = 0x800;
constexpr u16 SKB_GSO_TUNNEL_REMCSUM = 0x1000;

// __alloc_skb flags.
constexpr int ALLOC_FAST_CLONE = 1;
constexpr int ALLOC_RECEIVE = 2;
constexpr int ALLOC_NAPI = 4;

// Header offsets that are not set.
constexpr u16 SKB_OFFSET_UNSET = 0xFFFF;

// Receive-buffer headroom: 64 bytes, and 2 more so that the network
// header behind a 14-byte Ethernet header is word-aligned.
constexpr unsigned int NET_SKB_PAD = 64;
constexpr unsigned int NET_IP_ALIGN = 2;

struct skbuff {
	skbuff *next;
	skbuff *prev;
	alignas(8) s64 timestamp;  // ns; 0 = not stamped; TCP's transmit clock
	sock *owner_sock;	   // charged for the memory; none when unowned
	net_device *dev;
	alignas(8) u8 control_block[48];  // scratch of the layer holding the buffer
	// A destination-cache entry; bit 0 set: borrowed, not counted.
	unsigned long route_ref;
	void (*destructor)(skbuff *skb);
	u32 len;	    // linear part, fragments and fragment list
	u32 nonlinear_len;  // fragments and fragment list
	u16 link_header_len;
	u16 clone_header_len;  // on a clone: bytes from head it may write
	u16 queue_index;
	// The flag bytes are apart (": 0"), so that each is reached as a byte.
	u8 cloned : 1, payload_only : 1, fclone_state : 2, peeked : 1, head_in_page : 1, more_to_send : 1,
		: 1;
	u8 : 0;
	// The header block: copied as one from here to tail.
	// no_established: IPv4's early demultiplexer looked this datagram's
	// TCP connection up in this receive pass and found none (cleared by
	// every IPv4 receive before that lookup).
	u8 packet_kind : 3, from_reserve : 1, ignore_dont_fragment : 1, no_established : 1, : 2;
	u8 : 0;
	u8 : 1, checksum_state : 2, queue_switch_ok : 1, hash_is_l4 : 1, hash_is_sw : 1, wifi_ack_valid : 1,
		wifi_acked : 1;
	u8 : 0;
	u8 no_fcs : 1, encapsulated : 1, encap_header_csum : 1, csum_valid : 1, csum_complete_sw : 1,
		csum_level : 2, csum_bad : 1;
	u8 : 0;
	u8 : 1, inner_protocol_is_ipproto : 1, remote_csum_offload : 1, gro_skip : 1, : 4;
	u16 sched_index;
	union {
		u32 csum;
		struct {
			u16 csum_start;	  // from head
			u16 csum_offset;  // from csum_start
		};
	};
	u32 priority;
	s32 input_ifindex;
	u32 hash;
	be16 vlan_protocol;
	u16 vlan_tci;  // 0x1000 set: an out-of-band tag is present
	u32 napi_id;
	u32 mark;
	be16 inner_protocol;
	u16 inner_transport_offset;
	u16 inner_network_offset;
	u16 inner_link_offset;
	be16 protocol;
	u16 transport_offset;
	u16 network_offset;
	u16 link_offset;
	// Always written explicitly; they stay last.
	u8 *tail;
	u8 *end;
	u8 *head;
	u8 *data;
	u32 true_size;
	atomic_t ref_count;
};

struct skbuff_frag {
	page *pg;
	u16 page_offset;
	u16 size;
};

struct skbuff_shared_info {
	u8 frag_count;
	u8 tx_flags;
	u16 gso_size;
	u16 gso_segs;
	u16 gso_type;
	skbuff *frag_list;
	alignas(8) s64 hw_timestamp;
	u32 ts_key;
	u32 ipv6_frag_id;
	// Low 16 bits: heads on the area; high 16: those of them payload-only.
	atomic_t data_refs;
	void *zerocopy_info;  // first word: completion(record, success)
	skbuff_frag frags[MAX_SKB_FRAGS];
};

// The first word of a zerocopy completion record.
struct skb_zerocopy_record {
	void (*callback)(skb_zerocopy_record *record, bool success);
};

constexpr unsigned int SKB_HEAD_SIZE = 176;	// round16(sizeof(skbuff))
constexpr unsigned int SKB_SHINFO_SIZE = 176;	// sizeof(skbuff_shared_info)
static_assert(sizeof(skbuff) == SKB_HEAD_SIZE);
static_assert(__builtin_offsetof(skbuff, ref_count) == 168, "the head comes to 172 bytes");
static_assert(sizeof(skbuff_shared_info) == SKB_SHINFO_SIZE);

constexpr unsigned int SKB_DATAREF_SHIFT = 16;
constexpr int SKB_DATAREF_MASK = (1 << SKB_DATAREF_SHIFT) - 1;

constexpr unsigned int skb_round16(unsigned int x) { return (x + 15) & ~15u; }
// Bytes charged for a buffer whose data area holds x bytes.
constexpr unsigned int skb_truesize(unsigned int x) { return skb_round16(x) + SKB_HEAD_SIZE + SKB_SHINFO_SIZE; }
// The largest linear room a page piece of x bytes leaves.
constexpr unsigned int skb_with_overhead(unsigned int x) { return x - SKB_SHINFO_SIZE; }

// The fast-clone pair: a first head, its companion, the count of live heads.
struct skbuff_fclone_pair {
	skbuff orig;
	skbuff clone;
	atomic_t live_heads;
};

// A locked circular queue; the lock is interrupt masking. The head is the
// sentinel of the ring: the list steps reach its next and prev as those
// of a buffer, so accesses through it may alias a buffer's links (and it
// is aligned as a buffer is).
struct alignas(alignof(skbuff)) __attribute__((may_alias)) skbuff_queue_head {
	skbuff *next;
	skbuff *prev;
	u32 qlen;
};
// The links of a ring member, which may be the head: only they are reached
// through a neighbour's pointer.
struct __attribute__((may_alias)) skbuff_ring_links {
	skbuff *next;
	skbuff *prev;
};
inline skbuff_ring_links *ring_links(skbuff *member) { return reinterpret_cast<skbuff_ring_links *>(member); }

// A cache of page pieces for receive buffers.
struct skbuff_frag_cache {
	page *pg;
	u16 offset;	// counts down from the end of the current run
	u16 size;	// 32768 or 4096
	u32 bias;	// references the cache still holds on the run
};

// Word-wise clearing and copying of fixed word-aligned spans of a head:
// short enough for the compiler to emit them as plain stores in place.
template <size_t N>
inline void skb_zero_words(void *p)
{
	static_assert(N % 4 == 0);
	u32 *w = static_cast<u32 *>(p);
#pragma clang loop unroll(full)
	for (size_t i = 0; i < N / 4; i++)
		w[i] = 0;
}
template <size_t N>
inline void skb_copy_words(void *dst, const void *src)
{
	static_assert(N % 4 == 0);
	u32 *d = static_cast<u32 *>(dst);
	const u32 *s = static_cast<const u32 *>(src);
#pragma clang loop unroll(full)
	for (size_t i = 0; i < N / 4; i++)
		d[i] = s[i];
}

// ---- Trailer, state tests and header positions -----------------------------------------------

inline skbuff_shared_info *skb_shinfo(const skbuff *skb) { return reinterpret_cast<skbuff_shared_info *>(skb->end); }
inline unsigned int skb_headlen(const skbuff *skb) { return skb->len - skb->nonlinear_len; }
inline bool skb_is_nonlinear(const skbuff *skb) { return skb->nonlinear_len != 0; }
inline int skb_headroom(const skbuff *skb) { return static_cast<int>(skb->data - skb->head); }
// Room after the linear data; none once data lives in fragments, since
// appending to the linear part would then reorder the packet.
inline int skb_tailroom(const skbuff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}
inline unsigned int skb_end_offset(const skbuff *skb) { return static_cast<unsigned int>(skb->end - skb->head); }
inline bool skb_shared(const skbuff *skb) { return atomic_read(&skb->ref_count) != 1; }
inline bool skb_cloned(const skbuff *skb)
{
	return skb->cloned && (atomic_read(&skb_shinfo(skb)->data_refs) & SKB_DATAREF_MASK) != 1;
}
// A clone whose header bytes another head may write.
inline bool skb_header_cloned(const skbuff *skb)
{
	if (!skb->cloned)
		return false;
	int refs = atomic_read(&skb_shinfo(skb)->data_refs);
	return (refs & SKB_DATAREF_MASK) - (refs >> SKB_DATAREF_SHIFT) != 1;
}
inline skbuff *skb_get(skbuff *skb)
{
	atomic_inc(&skb->ref_count);
	return skb;
}
// Whether a clone may write its first len bytes from data in place.
inline bool skb_clone_writable(const skbuff *skb, unsigned int len)
{
	return !skb_header_cloned(skb) && static_cast<unsigned int>(skb_headroom(skb)) + len <= skb->clone_header_len;
}
inline bool skb_is_gso(const skbuff *skb) { return skb_shinfo(skb)->gso_size != 0; }
inline bool skb_has_frag_list(const skbuff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
inline bool skb_zcopy(const skbuff *skb) { return skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY; }
// The argument of a buffer's release hook, kept in the trailer's zerocopy
// word: that word means nothing while no zerocopy completion is pending
// (tx_flags bit 3 clear), and unlike the control block no layer the
// buffer passes through writes it.
inline void skb_set_release_arg(skbuff *skb, void *arg) { skb_shinfo(skb)->zerocopy_info = arg; }
inline void *skb_release_arg(const skbuff *skb) { return skb_shinfo(skb)->zerocopy_info; }
inline bool skb_vlan_tag_present(const skbuff *skb) { return skb->vlan_tci & 0x1000; }
inline u16 skb_vlan_tag_get(const skbuff *skb) { return skb->vlan_tci & ~0x1000; }
// Attaches an out-of-band tag (a driver that stripped it, or the core).
inline void __vlan_hwaccel_put_tag(skbuff *skb, be16 proto, u16 tci)
{
	skb->vlan_protocol = proto;
	skb->vlan_tci = tci | 0x1000;
}

inline u8 *skb_network_header(const skbuff *skb) { return skb->head + skb->network_offset; }
inline u8 *skb_transport_header(const skbuff *skb) { return skb->head + skb->transport_offset; }
inline u8 *skb_mac_header(const skbuff *skb) { return skb->head + skb->link_offset; }
inline bool skb_mac_header_was_set(const skbuff *skb) { return skb->link_offset != SKB_OFFSET_UNSET; }
inline bool skb_transport_header_was_set(const skbuff *skb) { return skb->transport_offset != SKB_OFFSET_UNSET; }
inline u16 skb_data_offset(const skbuff *skb) { return static_cast<u16>(skb->data - skb->head); }
inline void skb_reset_network_header(skbuff *skb) { skb->network_offset = skb_data_offset(skb); }
inline void skb_reset_transport_header(skbuff *skb) { skb->transport_offset = skb_data_offset(skb); }
inline void skb_reset_mac_header(skbuff *skb) { skb->link_offset = skb_data_offset(skb); }
inline void skb_set_network_header(skbuff *skb, int offset)
{
	skb->network_offset = static_cast<u16>(skb_data_offset(skb) + offset);
}
inline void skb_set_transport_header(skbuff *skb, int offset)
{
	skb->transport_offset = static_cast<u16>(skb_data_offset(skb) + offset);
}
inline void skb_set_mac_header(skbuff *skb, int offset) { skb->link_offset = static_cast<u16>(skb_data_offset(skb) + offset); }
inline int skb_network_offset(const skbuff *skb) { return skb->network_offset - skb_data_offset(skb); }
inline int skb_transport_offset(const skbuff *skb) { return skb->transport_offset - skb_data_offset(skb); }
inline unsigned int skb_network_header_len(const skbuff *skb)
{
	return static_cast<unsigned int>(skb->transport_offset - skb->network_offset);
}
inline void skb_reset_mac_len(skbuff *skb) { skb->link_header_len = static_cast<u16>(skb->network_offset - skb->link_offset); }
inline unsigned int skb_checksum_start_offset(const skbuff *skb)
{
	return static_cast<unsigned int>(skb->csum_start - skb_headroom(skb));
}

// ---- Fragments --------------------------------------------------------------------------------

inline void *skb_frag_address(const skbuff_frag *frag) { return static_cast<u8 *>(page_address(frag->pg)) + frag->page_offset; }
void skb_frag_ref(skbuff_frag *frag);
void skb_frag_unref(skbuff_frag *frag);
// A page counts as taken from the emergency reserves by its index mark.
inline bool page_from_reserve(const page *pg) { return pg->index == PAGE_INDEX_RESERVE; }
// Fragment i becomes (pg, off, size); the lengths are the caller's.
inline void __skb_fill_page_desc(skbuff *skb, unsigned int i, page *pg, unsigned int off, unsigned int size)
{
	skbuff_frag *frag = &skb_shinfo(skb)->frags[i];
	frag->pg = pg;
	frag->page_offset = static_cast<u16>(off);
	frag->size = static_cast<u16>(size);
	if (page_from_reserve(compound_head(pg)))
		skb->from_reserve = 1;
}
// Whether the checksum of a received buffer needs no check: the device
// checked it, software already did, or it never left this host (a looped
// buffer whose checksum the device was to finish).
inline bool skb_csum_unnecessary(const skbuff *skb)
{
	return skb->checksum_state == CHECKSUM_UNNECESSARY || skb->csum_valid ||
	       (skb->checksum_state == CHECKSUM_PARTIAL && skb->csum_start >= skb->data - skb->head);
}
// Whether a piece at (pg, off) continues fragment i - 1.
inline bool skb_can_coalesce(const skbuff *skb, unsigned int i, const page *pg, unsigned int off)
{
	if (!i)
		return false;
	const skbuff_frag *frag = &skb_shinfo(skb)->frags[i - 1];
	return pg == frag->pg && off == frag->page_offset + frag->size;
}
inline void skb_fill_page_desc(skbuff *skb, unsigned int i, page *pg, unsigned int off, unsigned int size)
{
	__skb_fill_page_desc(skb, i, pg, off, size);
	skb_shinfo(skb)->frag_count = static_cast<u8>(i + 1);
}

// ---- Boundary moves of the linear part ----------------------------------------------------------

[[noreturn]] void skb_over_panic(skbuff *skb, unsigned int len, void *addr);
[[noreturn]] void skb_under_panic(skbuff *skb, unsigned int len, void *addr);

// Extends the linear data by len bytes and returns where they start; the
// caller has checked the tail room.
inline u8 *__skb_put(skbuff *skb, unsigned int len)
{
	u8 *old_tail = skb->tail;
	skb->tail += len;
	skb->len += len;
	return old_tail;
}
// Passing end stops the system.
inline u8 *skb_put(skbuff *skb, unsigned int len)
{
	u8 *tmp = __skb_put(skb, len);
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, len, __builtin_return_address(0));
	return tmp;
}
inline u8 *__skb_push(skbuff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
// Passing head stops the system.
inline u8 *skb_push(skbuff *skb, unsigned int len)
{
	__skb_push(skb, len);
	if (unlikely(skb->data < skb->head))
		skb_under_panic(skb, len, __builtin_return_address(0));
	return skb->data;
}
inline u8 *__skb_pull(skbuff *skb, unsigned int len)
{
	skb->len -= len;
	return skb->data += len;
}
// Null, and the buffer unchanged, for more than len.
inline u8 *skb_pull(skbuff *skb, unsigned int len) { return unlikely(len > skb->len) ? nullptr : __skb_pull(skb, len); }
inline void skb_reserve(skbuff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}
inline void __skb_trim(skbuff *skb, unsigned int len)
{
	skb->len = len;
	skb->tail = skb->data + len;
}
void skb_trim(skbuff *skb, unsigned int len);
u8 *pskb_put(skbuff *skb, skbuff *tail, int len);
u8 *skb_pull_rcsum(skbuff *skb, unsigned int len);

// ---- Allocation and release ---------------------------------------------------------------------

skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
inline skbuff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
inline skbuff *alloc_skb_fclone(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, ALLOC_FAST_CLONE, -1); }
skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order, int *errcode,
			     gfp_t gfp);
skbuff *build_skb(void *data, unsigned int frag_size);
// A head over an area of area_size bytes that its owner frees: the owner's
// release hook takes the area away, and clears head, before the head goes.
skbuff *build_skb_external(void *data, unsigned int area_size);
skbuff *__netdev_alloc_skb(net_device *dev, unsigned int length, gfp_t gfp);
inline skbuff *netdev_alloc_skb(net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb(dev, length, GFP_ATOMIC);
}
skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned int length, gfp_t gfp);
inline skbuff *netdev_alloc_skb_ip_align(net_device *dev, unsigned int length)
{
	return __netdev_alloc_skb_ip_align(dev, length, GFP_ATOMIC);
}
skbuff *__napi_alloc_skb(napi_context *napi, unsigned int length, gfp_t gfp);
void *netdev_alloc_frag(unsigned int fragsz);
void *napi_alloc_frag(unsigned int fragsz);
void *skb_page_frag_alloc(skbuff_frag_cache *cache, unsigned int size, gfp_t gfp);
// The two caches: device receive and NAPI polling.
extern skbuff_frag_cache netdev_frag_cache, napi_frag_cache;

// Gives back a piece of a page run (a data area or fragment carved by the
// fragment caches): one reference of its page.
void skb_free_page_piece(const void *addr);
// Gives the run kept for the caches' next refill back to the page
// allocator: whether one was kept.
bool skb_frag_spare_release();

void kfree_skb(skbuff *skb);
void consume_skb(skbuff *skb);
void __kfree_skb(skbuff *skb);
void kfree_skb_list(skbuff *segs);
void kfree_skb_partial(skbuff *skb, bool head_stolen);
void skb_tx_error(skbuff *skb);
// Releases the owner state: the route reference and the destructor.
void skb_release_head_state(skbuff *skb);
// Returns the head object alone to its cache (its data went elsewhere).
void kfree_skbmem(skbuff *skb);
// Drops the head's hold on the data area; the last one frees it.
void skb_release_data(skbuff *skb);

// The slab caches of heads; a failure to create them stops the system.
void skb_init();
// The general allocator for data areas: without the reserves first, with
// them only when the flags allow; *from_reserve tells which, *usable the
// area's size (its size class: the slack becomes tail room).
void *skb_kmalloc_reserve(size_t size, gfp_t gfp, bool *from_reserve, size_t *usable);
extern struct kmem_cache *skbuff_head_cache, *skbuff_fclone_cache;
// A head of skbuff_head_cache, and its release: through a small cache of
// freed heads outside hard interrupts.
skbuff *skb_head_alloc(gfp_t gfp);
void skb_head_free(skbuff *skb);
// Gives the cached heads back to the slab.
void skb_head_cache_drain();

// Count of socks that may use the emergency reserves (the sock core's).
bool sk_memalloc_socks();

// ---- Owner and route ----------------------------------------------------------------------------

inline dst_cache_entry *skb_dst(const skbuff *skb) { return reinterpret_cast<dst_cache_entry *>(skb->route_ref & ~1UL); }
inline bool skb_dst_is_noref(const skbuff *skb) { return (skb->route_ref & 1) && skb->route_ref != 1; }
void skb_dst_drop(skbuff *skb);
// skb_dst_drop with no route and an uncounted one (every socket's and
// forwarded packet's, an early demultiplexer's) only forgotten in place;
// a counted one is released through the call.
inline void skb_dst_drop_inline(skbuff *skb)
{
	if (!skb->route_ref || (skb->route_ref & 1))
		skb->route_ref = 0;
	else
		skb_dst_drop(skb);
}
void skb_dst_force(skbuff *skb);
inline void skb_dst_set(skbuff *skb, dst_cache_entry *dst) { skb->route_ref = reinterpret_cast<unsigned long>(dst); }
// Attaches an entry without a reference: valid under RCU until the buffer
// leaves the softirq (skb_dst_force takes one).
inline void skb_dst_set_noref(skbuff *skb, dst_cache_entry *dst) { skb->route_ref = reinterpret_cast<unsigned long>(dst) | 1; }
inline void skb_orphan(skbuff *skb)
{
	if (skb->destructor) {
		skb->destructor(skb);
		skb->destructor = nullptr;
		skb->owner_sock = nullptr;
	}
}

// ---- Queues -------------------------------------------------------------------------------------

inline void skb_queue_head_init(skbuff_queue_head *list)
{
	list->prev = list->next = reinterpret_cast<skbuff *>(list);
	list->qlen = 0;
}
inline bool skb_queue_empty(const skbuff_queue_head *list) { return list->next == reinterpret_cast<const skbuff *>(list); }
inline u32 skb_queue_len(const skbuff_queue_head *list) { return list->qlen; }
inline skbuff *skb_peek(const skbuff_queue_head *list)
{
	skbuff *skb = list->next;
	return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
inline skbuff *skb_peek_tail(const skbuff_queue_head *list)
{
	skbuff *skb = list->prev;
	return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
inline bool skb_queue_is_last(const skbuff_queue_head *list, const skbuff *skb)
{
	return skb->next == reinterpret_cast<const skbuff *>(list);
}
inline void __skb_insert(skbuff *node, skbuff *prev, skbuff *next, skbuff_queue_head *list)
{
	node->next = next;
	node->prev = prev;
	ring_links(next)->prev = ring_links(prev)->next = node;
	list->qlen++;
}
inline void __skb_queue_before(skbuff_queue_head *list, skbuff *next, skbuff *node)
{
	__skb_insert(node, ring_links(next)->prev, next, list);
}
inline void __skb_queue_after(skbuff_queue_head *list, skbuff *prev, skbuff *node)
{
	__skb_insert(node, prev, ring_links(prev)->next, list);
}
inline void __skb_queue_tail(skbuff_queue_head *list, skbuff *node)
{
	__skb_queue_before(list, reinterpret_cast<skbuff *>(list), node);
}
inline void __skb_queue_head(skbuff_queue_head *list, skbuff *node)
{
	__skb_queue_after(list, reinterpret_cast<skbuff *>(list), node);
}
inline void __skb_unlink(skbuff *skb, skbuff_queue_head *list)
{
	list->qlen--;
	skbuff *next = skb->next, *prev = skb->prev;
	skb->next = skb->prev = nullptr;
	ring_links(next)->prev = prev;
	ring_links(prev)->next = next;
}
inline skbuff *__skb_dequeue(skbuff_queue_head *list)
{
	skbuff *skb = skb_peek(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
inline skbuff *__skb_dequeue_tail(skbuff_queue_head *list)
{
	skbuff *skb = skb_peek_tail(list);
	if (skb)
		__skb_unlink(skb, list);
	return skb;
}
// Moves every buffer of list to the tail of head and empties list.
inline void skb_queue_splice_tail_init(skbuff_queue_head *list, skbuff_queue_head *head)
{
	if (skb_queue_empty(list))
		return;
	skbuff *first = list->next, *last = list->prev, *at = reinterpret_cast<skbuff *>(head);
	first->prev = head->prev;
	ring_links(head->prev)->next = first;
	last->next = at;
	head->prev = last;
	head->qlen += list->qlen;
	skb_queue_head_init(list);
}
#define skb_queue_walk(queue, skb)                                                           \
	for (skb = (queue)->next; skb != reinterpret_cast<::quarn::skbuff *>(queue); skb = skb->next)
#define skb_queue_walk_safe(queue, skb, tmp)                                                   \
	for (skb = (queue)->next, tmp = skb->next; skb != reinterpret_cast<::quarn::skbuff *>(queue); \
	     skb = tmp, tmp = skb->next)

void skb_queue_head(skbuff_queue_head *list, skbuff *skb);
void skb_queue_tail(skbuff_queue_head *list, skbuff *skb);
skbuff *skb_dequeue(skbuff_queue_head *list);
skbuff *skb_dequeue_tail(skbuff_queue_head *list);
void skb_unlink(skbuff *skb, skbuff_queue_head *list);
void skb_append(skbuff *old, skbuff *node, skbuff_queue_head *list);
void skb_insert(skbuff *old, skbuff *node, skbuff_queue_head *list);
void skb_queue_purge(skbuff_queue_head *list);

int sock_queue_err_skb(sock *sk, skbuff *skb);
skbuff *sock_dequeue_err_skb(sock *sk);

// ---- Shape changes and copies -------------------------------------------------------------------

int ___pskb_trim(skbuff *skb, unsigned int len);
inline int pskb_trim(skbuff *skb, unsigned int len)
{
	if (len >= skb->len)
		return 0;
	if (!skb_is_nonlinear(skb)) {
		__skb_trim(skb, len);
		return 0;
	}
	return ___pskb_trim(skb, len);
}
u8 *__pskb_pull_tail(skbuff *skb, int delta);
// Takes the first eat bytes off the fragments (releasing emptied ones);
// the lengths are the caller's.
void skb_frags_pull(skbuff *skb, int eat);
// Makes len bytes linear: true when they are (pulling if needed).
inline bool pskb_may_pull(skbuff *skb, unsigned int len)
{
	if (likely(len <= skb_headlen(skb)))
		return true;
	if (unlikely(len > skb->len))
		return false;
	return __pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))) != nullptr;
}
inline u8 *pskb_pull(skbuff *skb, unsigned int len)
{
	if (unlikely(len > skb->len))
		return nullptr;
	if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))))
		return nullptr;
	return __skb_pull(skb, len);
}
// 0, or -ENOMEM: the whole packet becomes linear.
int skb_linearize(skbuff *skb);
int skb_ensure_writable(skbuff *skb, int write_len);
int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer);
int skb_pad(skbuff *skb, int pad);
// Makes headroom bytes of private headroom (growing by the shortfall
// rounded up to 64): 0 or -ENOMEM. The _head form only needs the header.
int skb_cow(skbuff *skb, unsigned int headroom);
int skb_cow_head(skbuff *skb, unsigned int headroom);

skbuff *skb_clone(skbuff *skb, gfp_t gfp);
skbuff *skb_clone_sk(skbuff *skb);
skbuff *skb_morph(skbuff *dst, skbuff *src);
skbuff *skb_copy(const skbuff *skb, gfp_t gfp);
skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone);
inline skbuff *pskb_copy(skbuff *skb, gfp_t gfp) { return __pskb_copy_fclone(skb, skb_headroom(skb), gfp, false); }
skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp);
int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp);
skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom);
int skb_copy_ubufs(skbuff *skb, gfp_t gfp);
void skb_scrub_packet(skbuff *skb, bool xnet);
void skb_copy_header_fields(skbuff *to, const skbuff *from);
void skb_shift_header_offsets(skbuff *skb, int delta);
// Marks a head payload-only: the other heads may then write the headers.
void skb_header_release(skbuff *skb);
// A shared buffer's own clone in its place (the shared one is dropped), or
// none.
skbuff *skb_share_clone(skbuff *skb, gfp_t gfp);
// A private head for a buffer another holder shares: the buffer itself when
// private, else skb_share_clone's. Inline: every received IPv4 and ARP frame
// asks, and almost none is shared.
inline skbuff *skb_share_check(skbuff *skb, gfp_t gfp)
{
	if (unlikely(skb_shared(skb)))
		return skb_share_clone(skb, gfp);
	return skb;
}
// A private data area for a clone (the buffer itself when not cloned).
skbuff *skb_unshare(skbuff *skb, gfp_t gfp);
inline int skb_orphan_frags(skbuff *skb, gfp_t gfp)
{
	if (likely(!skb_zcopy(skb)))
		return 0;
	return skb_copy_ubufs(skb, gfp);
}

// ---- Bytes wherever they lie --------------------------------------------------------------------

int skb_copy_bits(const skbuff *skb, int offset, void *to, int len);
int skb_store_bits(skbuff *skb, int offset, const void *from, int len);
// The len bytes at offset: a pointer into the linear part, or buffer
// filled by a copy, or null when they are not all in the packet.
inline void *skb_header_pointer(const skbuff *skb, int offset, int len, void *buffer)
{
	int hlen = static_cast<int>(skb_headlen(skb));
	if (offset >= 0 && len >= 0 && hlen - offset >= len)
		return skb->data + offset;
	if (!buffer || skb_copy_bits(skb, offset, buffer, len) < 0)
		return nullptr;
	return buffer;
}

struct skb_seq_reader {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	skbuff *root_skb;
	skbuff *cur_skb;
	u8 *frag_data;
};
void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_reader *st);
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_reader *st);
void skb_abort_seq_read(skb_seq_reader *st);
unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, text_search_config *config);
int skb_to_sgvec(skbuff *skb, scatterlist_entry *sg, int offset, int len);
int skb_to_sgvec_nomark(skbuff *skb, scatterlist_entry *sg, int offset, int len);

struct skb_csum_operations {
	u32 (*update)(const void *mem, int len, u32 sum);
	u32 (*combine)(u32 sum, u32 sum2, int offset, int len);
};
u32 skb_csum_update(const void *mem, int len, u32 sum);
u32 skb_csum_combine(u32 sum, u32 sum2, int offset, int len);
u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 csum, const skb_csum_operations *ops);
u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum);
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to);
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off);
int skb_checksum_setup(skbuff *skb, bool recalculate);
unsigned int skb_gso_transport_seglen(const skbuff *skb);
// A deferred transport checksum computed now (the transmit path's).
int skb_checksum_help(skbuff *skb);
// Keeps the receive checksum right after len bytes at start were pulled.
inline void skb_postpull_rcsum(skbuff *skb, const void *start, unsigned int len)
{
	if (skb->checksum_state == CHECKSUM_COMPLETE)
		skb->csum = csum_sub(skb->csum, csum_partial(start, static_cast<int>(len), 0));
	else if (skb->checksum_state == CHECKSUM_PARTIAL && skb->csum_start < skb_headroom(skb))
		skb->checksum_state = CHECKSUM_NONE;
}

skbuff *skb_vlan_untag(skbuff *skb);
// Inserts an in-band tag behind the addresses of the link header at data:
// 0 or -ENOMEM (the buffer is left to the caller).
int vlan_insert_tag(skbuff *skb, be16 vlan_proto, u16 vlan_tci);
int skb_vlan_push(skbuff *skb, be16 vlan_proto, u16 vlan_tci);
int skb_vlan_pop(skbuff *skb);
void __skb_warn_lro_forwarding(const skbuff *skb);

// ---- Between buffers ----------------------------------------------------------------------------

void skb_split(skbuff *skb, skbuff *skb1, u32 len);
int skb_shift_frags(skbuff *tgt, skbuff *skb, int shiftlen);
bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize);
void skb_add_rx_frag(skbuff *skb, int i, page *pg, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize);
int skb_append_datato_frags(sock *sk, skbuff *skb,
			    int (*getfrag)(void *from, char *to, int offset, int len, int odd, skbuff *skb),
			    void *from, int length);
unsigned int skb_zerocopy_headlen(const skbuff *from);
int skb_zerocopy(skbuff *to, skbuff *from, int len, int hlen);
skbuff *skb_segment(skbuff *head_skb, u64 features);
int skb_gro_merge(skbuff **head, skbuff *skb);
int skb_splice_to_pipe(skbuff *skb, unsigned int offset, pipe_info *pipe, unsigned int len, unsigned int flags);

// Transmit reports.
constexpr int SCM_TSTAMP_SND = 0;
constexpr int SCM_TSTAMP_SCHED = 1;
constexpr int SCM_TSTAMP_ACK = 2;
void __skb_tstamp_tx(skbuff *orig_skb, const s64 *hwtstamp, sock *sk, int tstype);
void skb_tstamp_tx(skbuff *orig_skb, const s64 *hwtstamp);
void skb_complete_tx_timestamp(skbuff *skb, const s64 *hwtstamp);
void skb_complete_wifi_ack(skbuff *skb, bool acked);
// The net.core tstamp_allow_data setting.
extern int sysctl_tstamp_allow_data;

// The segmentation scratch at the start of control_block.
struct skb_gso_cb {
	int mac_offset;
	int encap_level;
	u16 csum_start;
};
inline skb_gso_cb *SKB_GSO_CB(skbuff *skb) { return reinterpret_cast<skb_gso_cb *>(skb->control_block); }

// The error-queue report at the start of control_block.
struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin;
	u8 ee_type;
	u8 ee_code;
	u8 ee_pad;
	u32 ee_info;
	u32 ee_data;
};
struct sock_exterr_skb {
	u8 ip_parameters[20];
	sock_extended_err ee;
	u16 addr_offset;
	be16 port;
};
static_assert(sizeof(sock_exterr_skb) == 40);
inline sock_exterr_skb *SKB_EXT_ERR(skbuff *skb) { return reinterpret_cast<sock_exterr_skb *>(skb->control_block); }
constexpr u8 SO_EE_ORIGIN_TIMESTAMPING = 4;
constexpr u8 SO_EE_ORIGIN_TXSTATUS = 4;

}  // namespace quarn
