// Memory-mapped rings of packet sockets.
//
// A receive ring is filled by the device receive path and read by the
// program in its mapping of the ring; a transmit ring is filled by the
// program and sent by a send call. Versions 1 and 2 are arrays of
// fixed-size frames, each owned by whoever its status word says; version 3
// receive rings pack packets into blocks that go to the program a whole
// block at a time, when full or when the retire timer expires.
//
// Ownership passes only through the status words: the kernel fills only
// kernel-owned (0) frames and writes the status after the contents; it
// sends only frames the program marked as send requests (1).

#include "cacheflush.h"
#include "errno.h"
#include "fs.h"
#include "irqflags.h"
#include "jiffies.h"
#include "mm.h"
#include "mm_types.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/flow_dissector.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "page.h"
#include "pgtable.h"
#include "poll.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "timekeeping.h"
#include "uaccess.h"
#include "vmalloc.h"

#include "internal.h"

namespace quarn {

namespace {

constexpr unsigned int BLK_HDR_LEN = sizeof(packet_block_header);

bool is_vmalloc_address(const void *addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	return a >= VMALLOC_START && a < VMALLOC_END;
}
constexpr unsigned int round8(unsigned int x) { return (x + 7) & ~7u; }
constexpr unsigned int round16(unsigned int x) { return (x + 15) & ~15u; }

// ---- Frames, status words and cache maintenance -------------------------------------------------------

// The program reaches the ring through its own mapping: where the data
// cache can hold one line under two addresses, the kernel's writes are
// pushed out of it before the program may look; on a cache without such
// aliases (the board's) both addresses meet in the same lines.
void packet_flush_range(const u8 *start, const u8 *end)
{
	if (shm_align_mask == PAGE_SIZE - 1)
		return;
	for (unsigned long p = reinterpret_cast<unsigned long>(start) & PAGE_MASK;
	     p < reinterpret_cast<unsigned long>(end); p += PAGE_SIZE) {
		const void *addr = reinterpret_cast<const void *>(p);
		__flush_dcache_page(is_vmalloc_address(addr) ? vmalloc_to_page(addr) : virt_to_page(addr));
	}
}

u32 packet_frame_status(const packet_endpoint *po, const u8 *frame)
{
	packet_flush_range(frame, frame + 4);
	if (po->version == TPACKET_V1)
		return reinterpret_cast<const volatile packet_frame_header_v1 *>(frame)->status;
	return reinterpret_cast<const volatile packet_frame_header_v2 *>(frame)->status;
}

// The status goes out after what it hands over.
void packet_set_frame_status(const packet_endpoint *po, u8 *frame, u32 status)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	if (po->version == TPACKET_V1)
		reinterpret_cast<volatile packet_frame_header_v1 *>(frame)->status = status;
	else
		reinterpret_cast<volatile packet_frame_header_v2 *>(frame)->status = status;
	packet_flush_range(frame, frame + 4);
}

u8 *packet_frame_at(const packet_ring *ring, unsigned int index)
{
	unsigned int block = index / ring->frames_per_block;
	unsigned int in_block = index % ring->frames_per_block;
	return ring->blocks[block].buffer + in_block * ring->frame_size;
}

// The frame at index when its status is the one given, else none.
u8 *packet_ring_frame(const packet_endpoint *po, const packet_ring *ring, unsigned int index, u32 status)
{
	u8 *frame = packet_frame_at(ring, index);
	return packet_frame_status(po, frame) == status ? frame : nullptr;
}

unsigned int packet_prev_frame(const packet_ring *ring) { return ring->head ? ring->head - 1 : ring->frame_max; }
void packet_advance_head(packet_ring *ring) { ring->head = ring->head != ring->frame_max ? ring->head + 1 : 0; }

// The time of a buffer for its frame: the hardware time when asked for
// (flag 0x40) and present, else the software time; the status bits of its
// source, 0 when there is none.
u32 packet_frame_timestamp(const skbuff *skb, timespec64 *ts, int flags)
{
	s64 hw = skb_shinfo(skb)->hw_timestamp;
	if ((flags & 0x40) && hw) {
		*ts = ns_to_timespec64(hw);
		return TP_STATUS_TS_RAW_HARDWARE;
	}
	if (skb->timestamp) {
		*ts = ns_to_timespec64(skb->timestamp);
		return TP_STATUS_TS_SOFTWARE;
	}
	return 0;
}

// ---- Blocks of memory -------------------------------------------------------------------------------

page *packet_block_page(const packet_block *block, unsigned int i)
{
	u8 *addr = block->buffer + i * PAGE_SIZE;
	return block->vmalloced ? vmalloc_to_page(addr) : virt_to_page(addr);
}

void packet_free_blocks(packet_block *blocks, unsigned int order, unsigned int count)
{
	if (!blocks)
		return;
	for (unsigned int i = 0; i < count; i++) {
		u8 *buffer = blocks[i].buffer;
		if (!buffer)
			continue;
		if (blocks[i].vmalloced) {
			vfree(buffer);
			continue;
		}
		// The pages were split: each is freed on its own.
		for (unsigned int p = 0; p < (1u << order); p++)
			__free_page(virt_to_page(buffer + p * PAGE_SIZE));
	}
	kfree(blocks);
}

// Single pages, so that each can be mapped and referenced on its own.
u8 *packet_alloc_pages(gfp_t gfp, unsigned int order)
{
	page *pg = alloc_pages(gfp | __GFP_ZERO, order);
	if (!pg)
		return nullptr;
	split_page(pg, order);
	return static_cast<u8 *>(page_address(pg));
}

// A block: whole pages without retrying first, then vmalloc memory, then
// pages with retrying allowed.
bool packet_alloc_block(packet_block *block, unsigned int order, unsigned int size)
{
	block->buffer = packet_alloc_pages(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN, order);
	if (block->buffer)
		return true;
	block->buffer = static_cast<u8 *>(vzalloc(size));
	if (block->buffer) {
		block->vmalloced = true;
		return true;
	}
	block->buffer = packet_alloc_pages(GFP_KERNEL, order);
	return block->buffer != nullptr;
}

packet_block *packet_alloc_blocks(const packet_ring_request *req, unsigned int order)
{
	if (req->block_count > 0x3fffffff)
		return nullptr;
	// Counted: the vector's size must not wrap on a 32-bit machine.
	auto *blocks = static_cast<packet_block *>(kcalloc(req->block_count, sizeof(packet_block), GFP_KERNEL));
	if (!blocks)
		return nullptr;
	for (unsigned int i = 0; i < req->block_count; i++) {
		if (!packet_alloc_block(&blocks[i], order, req->block_size)) {
			packet_free_blocks(blocks, order, req->block_count);
			return nullptr;
		}
	}
	return blocks;
}

// ---- Version-3 blocks ----------------------------------------------------------------------------------

packet_block_header *packet_block_at(const packet_block_core *core, unsigned int index)
{
	return reinterpret_cast<packet_block_header *>(core->blocks[index].buffer);
}

volatile u32 *packet_block_status(const packet_block_core *core, unsigned int index)
{
	return &reinterpret_cast<volatile packet_block_header *>(core->blocks[index].buffer)->block_status;
}

void packet_retire_arm(packet_block_core *core)
{
	mod_timer(&core->retire_timer, jiffies + core->retire_ticks);
	core->last_seen = core->active;
}

void packet_block_open(packet_block_core *core, unsigned int index)
{
	packet_block_header *bh = packet_block_at(core, index);
	timespec64 now;
	getnstimeofday64(&now);
	bh->seq_num = core->next_seq++;
	bh->num_pkts = 0;
	bh->offset_to_priv = BLK_HDR_LEN;
	bh->blk_len = BLK_HDR_LEN + core->priv_size;
	bh->offset_to_first_pkt = bh->blk_len;
	bh->version = TPACKET_V3;
	bh->first_sec = static_cast<u32>(now.tv_sec);
	bh->first_nsec = static_cast<u32>(now.tv_nsec);
	u8 *start = reinterpret_cast<u8 *>(bh);
	core->block_start = start;
	core->block_end = start + core->block_size;
	core->next_offset = start + bh->offset_to_first_pkt;
	core->last_pkt = core->next_offset;
	core->frozen = false;
	core->active = static_cast<u16>(index);
	packet_retire_arm(core);
}

void packet_block_close(packet_endpoint *po, packet_block_core *core, u32 status)
{
	packet_block_header *bh = packet_block_at(core, core->active);
	status |= TP_STATUS_USER;
	if (po->stat_drops)
		status |= TP_STATUS_LOSING;
	if (bh->num_pkts) {
		auto *last = reinterpret_cast<packet_frame_header_v3 *>(core->last_pkt);
		last->next_offset = 0;
		bh->last_sec = last->sec;
		bh->last_nsec = last->nsec;
	} else {
		timespec64 now;
		getnstimeofday64(&now);
		bh->last_sec = static_cast<u32>(now.tv_sec);
		bh->last_nsec = static_cast<u32>(now.tv_nsec);
	}
	u8 *start = reinterpret_cast<u8 *>(bh);
	packet_flush_range(start + PAGE_SIZE, start + core->block_size);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	*packet_block_status(core, core->active) = status;
	packet_flush_range(start, start + 1);
	po->sk.on_data_ready(&po->sk);
	core->active = static_cast<u16>(core->active + 1 == core->block_count ? 0 : core->active + 1);
}

// Fills still copying into the active block finish before it is handed
// over; they run with interrupts on only in process context, which on one
// processor cannot be under way while this holds the queue lock.
void packet_wait_fills(packet_block_core *core)
{
	while (atomic_read(&core->fills))
		__asm__ volatile("" ::: "memory");
}

// Opens the next block, or freezes the core when the program still holds
// it: false when there is no room.
bool packet_block_dispatch(packet_endpoint *po, packet_block_core *core)
{
	if (*packet_block_status(core, core->active) & TP_STATUS_USER) {
		if (!core->frozen) {
			core->frozen = true;
			po->stat_freeze++;
		}
		return false;
	}
	packet_block_open(core, core->active);
	return true;
}

// Room for len bytes in the active block, under the receive queue lock:
// the packet's header, its place accounted, or none.
packet_frame_header_v3 *packet_block_fill(packet_endpoint *po, skbuff *skb, unsigned int len)
{
	packet_block_core *core = &po->rx_ring.core;
	if (core->frozen) {
		if (*packet_block_status(core, core->active) & TP_STATUS_USER)
			return nullptr;
		packet_block_open(core, core->active);
	}
	len = round8(len);
	if (core->next_offset + len >= core->block_end) {
		if (*packet_block_status(core, core->active) == TP_STATUS_KERNEL) {
			packet_wait_fills(core);
			packet_block_close(po, core, 0);
		}
		if (!packet_block_dispatch(po, core))
			return nullptr;
	}
	auto *h = reinterpret_cast<packet_frame_header_v3 *>(core->next_offset);
	packet_block_header *bh = packet_block_at(core, core->active);
	h->next_offset = len;
	core->last_pkt = core->next_offset;
	core->next_offset += len;
	bh->blk_len += len;
	bh->num_pkts++;
	atomic_inc(&core->fills);
	if (skb->vlan_tci & 0x1000) {
		h->vlan_tci = skb->vlan_tci & ~0x1000u;
		h->vlan_tpid = eth_type(skb->vlan_protocol);
		h->status = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
	} else {
		h->vlan_tci = 0;
		h->vlan_tpid = 0;
		h->status = 0;
	}
	h->rxhash = (core->features & 0x1) ? skb_get_hash(skb) : 0;
	h->padding = 0;
	return h;
}

void packet_retire_timer(unsigned long data)
{
	auto *po = reinterpret_cast<packet_endpoint *>(data);
	packet_block_core *core = &po->rx_ring.core;
	unsigned long flags = arch_local_irq_save();
	if (core->stop_timer)
		goto out;
	if (core->active != core->last_seen) {
		packet_retire_arm(core);
		goto out;
	}
	if (core->frozen) {
		if (*packet_block_status(core, core->active) & TP_STATUS_USER)
			packet_retire_arm(core);
		else
			packet_block_open(core, core->active);
		goto out;
	}
	if (!packet_block_at(core, core->active)->num_pkts) {
		packet_retire_arm(core);
		goto out;
	}
	packet_wait_fills(core);
	packet_block_close(po, core, TP_STATUS_BLK_TMO);
	if (!packet_block_dispatch(po, core))
		packet_retire_arm(core);
out:
	arch_local_irq_restore(flags);
}

// The retire timeout for a request that gave none: from the block size and
// the bound device's speed, 8 ms below 1 Gbit/s.
unsigned int packet_retire_timeout(packet_endpoint *po, unsigned int block_size)
{
	net_device *dev = po->ifindex > 0 ? dev_get_by_index(sock_net(&po->sk), po->ifindex) : nullptr;
	if (!dev)
		return 8;
	ethtool_link_settings settings = {};
	rtnl_lock();
	int err = __ethtool_get_settings(dev, &settings);
	rtnl_unlock();
	dev_put(dev);
	if (err)
		return 0;
	u32 speed = ethtool_cmd_speed(&settings);
	if (speed < 1000 || speed == 0xffffffff)
		return 8;
	return (block_size * 8 / 1048576) / (speed / 1000) + 1;
}

void packet_core_setup(packet_endpoint *po, packet_block *blocks, const packet_ring_request *req)
{
	packet_block_core *core = &po->rx_ring.core;
	memset(core, 0, sizeof(*core));
	core->blocks = blocks;
	core->next_seq = 1;
	core->block_size = req->block_size;
	core->block_count = req->block_count;
	core->hdrlen = static_cast<u16>(po->hdrlen);
	core->version = TPACKET_V3;
	core->priv_size = static_cast<u16>(round8(req->priv_size));
	core->max_frame = req->block_size - BLK_HDR_LEN - core->priv_size;
	core->features = req->features;
	core->retire_ms = static_cast<u16>(req->retire_timeout_ms ? req->retire_timeout_ms
								   : packet_retire_timeout(po, req->block_size));
	core->retire_ticks = msecs_to_jiffies(core->retire_ms);
	setup_timer(&core->retire_timer, packet_retire_timer, reinterpret_cast<unsigned long>(po));
	unsigned long flags = arch_local_irq_save();
	packet_block_open(core, 0);
	arch_local_irq_restore(flags);
}

// ---- Receiving into the ring -------------------------------------------------------------------------

void packet_fill_address(packet_endpoint *po, u8 *at, skbuff *skb, net_device *dev, net_device *orig_dev)
{
	auto *sll = reinterpret_cast<packet_sockaddr *>(at);
	sll->halen = 0;
	if (dev->header_ops && dev->header_ops->parse)
		sll->halen = static_cast<u8>(dev->header_ops->parse(skb, sll->addr));
	sll->family = AF_PACKET;
	sll->hatype = dev->type;
	sll->protocol = skb->protocol;
	sll->pkttype = skb->packet_kind;
	sll->ifindex = po->origdev && orig_dev ? orig_dev->ifindex : dev->ifindex;
}

}  // namespace

unsigned int packet_ring_header_len(int version)
{
	switch (version) {
	case TPACKET_V1:
		return round16(sizeof(packet_frame_header_v1)) + sizeof(packet_sockaddr);
	case TPACKET_V2:
		return round16(sizeof(packet_frame_header_v2)) + sizeof(packet_sockaddr);
	default:
		return round16(sizeof(packet_frame_header_v3)) + sizeof(packet_sockaddr);
	}
}

int packet_deliver_ring(skbuff *skb, net_device *dev, packet_type_handler *pt, net_device *orig_dev)
{
	sock *sk = static_cast<sock *>(pt->owner);
	packet_endpoint *po = pkt_sk(sk);
	packet_ring *ring = &po->rx_ring;
	u8 *skb_head = skb->data;
	u32 skb_len = skb->len;
	unsigned int snaplen = packet_rx_prepare(sk, skb, dev);
	if (!snaplen) {
		consume_skb(skb);
		return 0;
	}
	u32 status = TP_STATUS_USER;
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		status |= TP_STATUS_CSUMNOTREADY;
	else if (skb->packet_kind != PACKET_OUTGOING &&
		 (skb->checksum_state == CHECKSUM_COMPLETE || skb->checksum_state == CHECKSUM_UNNECESSARY ||
		  skb->csum_valid))
		status |= TP_STATUS_CSUM_VALID;

	unsigned int macoff, netoff;
	if (sk->type == SOCK_DGRAM) {
		macoff = netoff = round16(po->hdrlen) + 16 + po->reserve;
	} else {
		unsigned int maclen = static_cast<unsigned int>(skb_network_offset(skb));
		netoff = round16(po->hdrlen + (maclen < 16 ? 16 : maclen)) + po->reserve;
		macoff = netoff - maclen;
	}
	skbuff *copy = nullptr;
	if (po->version != TPACKET_V3) {
		if (macoff + snaplen > ring->frame_size) {
			if (po->copy_thresh && sk_rmem_alloc_get(sk) < sk->rcv_limit) {
				if (skb_shared(skb)) {
					copy = skb_clone(skb, GFP_ATOMIC);
				} else {
					// The copy is this buffer itself: it keeps its
					// bytes as the socket sees them (from the link
					// header for a raw socket), not restored for the
					// receive path.
					copy = skb_get(skb);
					skb_head = skb->data;
				}
				if (copy)
					skb_set_owner_r(copy, sk);
			}
			snaplen = ring->frame_size > macoff ? ring->frame_size - macoff : 0;
		}
	} else if (macoff + snaplen > ring->core.max_frame) {
		unsigned int clamped = ring->core.max_frame > macoff ? ring->core.max_frame - macoff : 0;
		static bool told;
		if (!told) {
			told = true;
			printk(KERN_ERR "tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen,
			       clamped, macoff);
		}
		snaplen = clamped;
		if (!snaplen)
			macoff = ring->core.max_frame;
	}

	u8 *h;
	unsigned long flags = arch_local_irq_save();
	if (po->version != TPACKET_V3) {
		h = packet_ring_frame(po, ring, ring->head, TP_STATUS_KERNEL);
		if (!h)
			goto ring_is_full;
		packet_advance_head(ring);
		if (po->stat_drops)
			status |= TP_STATUS_LOSING;
	} else {
		h = reinterpret_cast<u8 *>(packet_block_fill(po, skb, macoff + snaplen));
		if (!h)
			goto ring_is_full;
	}
	po->stat_packets++;
	if (copy) {
		status |= TP_STATUS_COPY;
		packet_set_cb_address(po, copy, dev, orig_dev);
		skb_drop_count(copy) = static_cast<u32>(atomic_read(&sk->drops));
		__skb_queue_tail(&sk->receive_queue, copy);
	}
	arch_local_irq_restore(flags);

	skb_copy_bits(skb, 0, h + macoff, static_cast<int>(snaplen));
	{
		timespec64 ts;
		u32 ts_status = packet_frame_timestamp(skb, &ts, po->tstamp);
		if (!ts_status)
			getnstimeofday64(&ts);
		status |= ts_status;
		switch (po->version) {
		case TPACKET_V1: {
			auto *h1 = reinterpret_cast<packet_frame_header_v1 *>(h);
			h1->len = skb->len;
			h1->snaplen = snaplen;
			h1->mac = static_cast<u16>(macoff);
			h1->net = static_cast<u16>(netoff);
			h1->sec = static_cast<u32>(ts.tv_sec);
			h1->usec = static_cast<u32>(ts.tv_nsec / 1000);
			break;
		}
		case TPACKET_V2: {
			auto *h2 = reinterpret_cast<packet_frame_header_v2 *>(h);
			h2->len = skb->len;
			h2->snaplen = snaplen;
			h2->mac = static_cast<u16>(macoff);
			h2->net = static_cast<u16>(netoff);
			h2->sec = static_cast<u32>(ts.tv_sec);
			h2->nsec = static_cast<u32>(ts.tv_nsec);
			if (skb->vlan_tci & 0x1000) {
				h2->vlan_tci = skb->vlan_tci & ~0x1000u;
				h2->vlan_tpid = eth_type(skb->vlan_protocol);
				status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
			} else {
				h2->vlan_tci = 0;
				h2->vlan_tpid = 0;
			}
			memset(h2->padding, 0, sizeof(h2->padding));
			break;
		}
		default: {
			auto *h3 = reinterpret_cast<packet_frame_header_v3 *>(h);
			h3->status |= status;
			h3->len = skb->len;
			h3->snaplen = snaplen;
			h3->mac = static_cast<u16>(macoff);
			h3->net = static_cast<u16>(netoff);
			h3->sec = static_cast<u32>(ts.tv_sec);
			h3->nsec = static_cast<u32>(ts.tv_nsec);
			memset(h3->padding2, 0, sizeof(h3->padding2));
			break;
		}
		}
	}
	packet_fill_address(po, h + round16(po->hdrlen - sizeof(packet_sockaddr)), skb, dev, orig_dev);
	if (po->version != TPACKET_V3) {
		packet_flush_range(h, h + macoff + snaplen);
		packet_set_frame_status(po, h, status);
		sk->on_data_ready(sk);
	} else {
		atomic_dec(&ring->core.fills);
	}
	packet_rx_restore(skb, skb_head, skb_len);
	consume_skb(skb);
	return 0;

ring_is_full:
	po->stat_drops++;
	arch_local_irq_restore(flags);
	sk->on_data_ready(sk);
	kfree_skb(copy);
	packet_rx_restore(skb, skb_head, skb_len);
	kfree_skb(skb);
	return 0;
}

bool packet_ring_has_room(packet_endpoint *po, const skbuff *skb)
{
	if (po->prot_hook.receive != packet_deliver_ring)
		return sk_rmem_alloc_get(&po->sk) + static_cast<int>(skb->true_size) <= po->sk.rcv_limit;
	unsigned long flags = arch_local_irq_save();
	bool room;
	if (po->version != TPACKET_V3)
		room = packet_ring_frame(po, &po->rx_ring, po->rx_ring.head, TP_STATUS_KERNEL) != nullptr;
	else
		room = *packet_block_status(&po->rx_ring.core, po->rx_ring.core.active) == TP_STATUS_KERNEL;
	arch_local_irq_restore(flags);
	return room;
}

// ---- Polling and mapping -----------------------------------------------------------------------------

unsigned int packet_sock_poll(filp *file, socket *so, poll_wait_table *wait)
{
	packet_endpoint *po = pkt_sk(so->sk);
	unsigned int mask = datagram_poll(file, so, wait);
	unsigned long flags = arch_local_irq_save();
	packet_ring *rx = &po->rx_ring;
	if (rx->blocks) {
		bool ready;
		if (po->version != TPACKET_V3) {
			ready = !packet_ring_frame(po, rx, packet_prev_frame(rx), TP_STATUS_KERNEL);
		} else {
			unsigned int prev = rx->core.active ? rx->core.active - 1u : rx->core.block_count - 1;
			ready = *packet_block_status(&rx->core, prev) != TP_STATUS_KERNEL;
		}
		if (ready)
			mask |= POLLIN | POLLRDNORM;
	}
	packet_ring *tx = &po->tx_ring;
	if (tx->blocks && packet_ring_frame(po, tx, tx->head, TP_STATUS_AVAILABLE))
		mask |= POLLOUT | POLLWRNORM;
	arch_local_irq_restore(flags);
	return mask;
}

namespace {

void packet_map_opened(vm_area_struct *vma)
{
	if (auto *sk = static_cast<sock *>(vma->private_data))
		atomic_inc(&pkt_sk(sk)->mapped);
}

void packet_map_closed(vm_area_struct *vma)
{
	if (auto *sk = static_cast<sock *>(vma->private_data))
		atomic_dec(&pkt_sk(sk)->mapped);
}

const vma_operations packet_mmap_ops = {
	.open = packet_map_opened,
	.close = packet_map_closed,
	.fault = nullptr,
	.map_pages = nullptr,
	.page_mkwrite = nullptr,
	.pfn_mkwrite = nullptr,
	.access = nullptr,
	.name = nullptr,
	.find_special_page = nullptr,
};

unsigned long packet_ring_bytes(const packet_ring *ring)
{
	return ring->blocks ? static_cast<unsigned long>(ring->block_count) * ring->pages_per_block * PAGE_SIZE : 0;
}

}  // namespace

int packet_ring_map(filp *, socket *so, vm_area_struct *vma)
{
	sock *sk = so->sk;
	packet_endpoint *po = pkt_sk(sk);
	if (vma->page_offset)
		return -EINVAL;
	mutex_lock(&po->pg_vec_lock);
	int err = -EINVAL;
	unsigned long expected = packet_ring_bytes(&po->rx_ring) + packet_ring_bytes(&po->tx_ring);
	if (!expected || vma->end - vma->start != expected)
		goto out;
	{
		unsigned long start = vma->start;
		packet_ring *rings[2] = {&po->rx_ring, &po->tx_ring};
		for (packet_ring *ring : rings) {
			if (!ring->blocks)
				continue;
			for (unsigned int b = 0; b < ring->block_count; b++) {
				for (unsigned int p = 0; p < ring->pages_per_block; p++) {
					err = vm_insert_page(vma, start, packet_block_page(&ring->blocks[b], p));
					if (err)
						goto out;
					start += PAGE_SIZE;
				}
			}
		}
	}
	atomic_inc(&po->mapped);
	vma->private_data = sk;
	vma->ops = &packet_mmap_ops;
	err = 0;
out:
	mutex_unlock(&po->pg_vec_lock);
	return err;
}

// ---- Setting rings up and taking them down -----------------------------------------------------------

namespace {

// The set-up with the sock lock held from its checks to the swap: the
// ring's absence, the version, the reserve and the other settings it reads
// stay as checked while it allocates and waits (a second set-up, or an
// option change, waits for the lock), and the mapping and the buffers in
// flight are looked at again under pg_vec_lock, which mmap and the sends
// take.
int packet_ring_setup_locked(sock *sk, const packet_ring_request *req, bool closing, bool transmit)
{
	packet_endpoint *po = pkt_sk(sk);
	packet_ring *ring = transmit ? &po->tx_ring : &po->rx_ring;
	skbuff_queue_head *queue = transmit ? &sk->write_queue : &sk->receive_queue;
	packet_block *blocks = nullptr;
	unsigned int order = 0;
	int err;
	if (!closing) {
		if ((transmit && po->version == TPACKET_V3) || po->vnet_hdr)
			return -EINVAL;
		if (atomic_read(&po->mapped) || atomic_read(po->tx_ring.pending))
			return -EBUSY;
	}
	if (req->block_count) {
		if (ring->blocks)
			return -EBUSY;
		unsigned int hdrlen = packet_ring_header_len(po->version);
		if (static_cast<int>(req->block_size) <= 0 || req->block_size % PAGE_SIZE)
			return -EINVAL;
		// A version-3 block must hold its header, its private area (whose
		// size the core keeps in 16 bits) and one packet's header and
		// address: a packet clamped to the block's room is still written
		// with them.
		if (po->version == TPACKET_V3) {
			u64 priv = (static_cast<u64>(req->priv_size) + 7) & ~7ull;
			if (priv > 0xffff || req->block_size <= BLK_HDR_LEN + priv + hdrlen + po->reserve)
				return -EINVAL;
		}
		// Summed without wrapping: a reserve near 4 GiB is no small one,
		// and a frame shorter than its header would leave a transmit
		// frame no room, which the send would read as unbounded.
		if (req->frame_size < static_cast<u64>(hdrlen) + po->reserve || req->frame_size % 16)
			return -EINVAL;
		unsigned int per_block = req->block_size / req->frame_size;
		if (!per_block || per_block * req->block_count != req->frame_count)
			return -EINVAL;
		while ((PAGE_SIZE << order) < req->block_size)
			order++;
		blocks = packet_alloc_blocks(req, order);
		if (!blocks)
			return -ENOMEM;
		po->hdrlen = hdrlen;
		if (po->version == TPACKET_V3 && !transmit)
			packet_core_setup(po, blocks, req);
	} else if (req->frame_count) {
		return -EINVAL;
	}

	// No receive handler may run on the old ring while it is swapped.
	bool was_running = po->running;
	be16 num = po->num;
	if (was_running) {
		spin_lock(&po->bind_lock);
		po->num = 0;
		packet_unhook(sk, false);
		spin_unlock(&po->bind_lock);
	}
	synchronize_net();

	err = -EBUSY;
	unsigned int old_order = order, old_count = req->block_count;
	mutex_lock(&po->pg_vec_lock);
	if (closing || (!atomic_read(&po->mapped) && !atomic_read(po->tx_ring.pending))) {
		err = 0;
		unsigned long flags = arch_local_irq_save();
		packet_block *old = ring->blocks;
		ring->blocks = blocks;
		blocks = old;
		ring->frame_max = req->frame_count ? req->frame_count - 1 : 0;
		ring->head = 0;
		ring->frame_size = req->frame_size;
		arch_local_irq_restore(flags);
		old_order = ring->order;
		old_count = ring->block_count;
		ring->order = order;
		ring->block_count = req->block_count;
		ring->frames_per_block = req->frame_size ? req->block_size / req->frame_size : 0;
		ring->pages_per_block = req->block_size / PAGE_SIZE;
		po->prot_hook.receive = po->rx_ring.blocks ? packet_deliver_ring : packet_deliver_queue;
		skb_queue_purge(queue);
		if (atomic_read(&po->mapped))
			printk(KERN_ERR "packet_mmap: vma is busy: %d\n", atomic_read(&po->mapped));
	}
	mutex_unlock(&po->pg_vec_lock);

	if (was_running) {
		spin_lock(&po->bind_lock);
		po->num = num;
		packet_hook(sk);
		spin_unlock(&po->bind_lock);
	}

	if (!transmit && blocks && blocks == ring->core.blocks) {
		// The blocks about to go are the core's: its timer stops first.
		unsigned long flags = arch_local_irq_save();
		ring->core.stop_timer = true;
		arch_local_irq_restore(flags);
		del_timer_sync(&ring->core.retire_timer);
	}
	packet_free_blocks(blocks, old_order, old_count);
	return err;
}

}  // namespace

int packet_ring_setup(sock *sk, const packet_ring_request *req, bool closing, bool transmit)
{
	lock_sock(sk);
	int err = packet_ring_setup_locked(sk, req, closing, transmit);
	release_sock(sk);
	return err;
}

// ---- Sending from the transmit ring --------------------------------------------------------------------

namespace {

// A buffer of the ring is released by the device: its frame is available
// again, with the transmit time when there is one.
void packet_tx_destruct(skbuff *skb)
{
	packet_endpoint *po = pkt_sk(skb->owner_sock);
	auto *frame = static_cast<u8 *>(skb_release_arg(skb));
	// A socket closed meanwhile has neither counter nor ring.
	if (frame && po->tx_ring.pending)
		atomic_dec(po->tx_ring.pending);
	if (frame && po->tx_ring.blocks) {
		timespec64 ts;
		u32 ts_status = packet_frame_timestamp(skb, &ts, po->tstamp);
		if (ts_status) {
			if (po->version == TPACKET_V1) {
				auto *h1 = reinterpret_cast<packet_frame_header_v1 *>(frame);
				h1->sec = static_cast<u32>(ts.tv_sec);
				h1->usec = static_cast<u32>(ts.tv_nsec / 1000);
			} else {
				auto *h2 = reinterpret_cast<packet_frame_header_v2 *>(frame);
				h2->sec = static_cast<u32>(ts.tv_sec);
				h2->nsec = static_cast<u32>(ts.tv_nsec);
			}
		}
		packet_set_frame_status(po, frame, TP_STATUS_AVAILABLE | ts_status);
	}
	sock_wfree(skb);
}

u32 packet_frame_len(const packet_endpoint *po, const u8 *frame)
{
	if (po->version == TPACKET_V1)
		return reinterpret_cast<const packet_frame_header_v1 *>(frame)->len;
	return reinterpret_cast<const packet_frame_header_v2 *>(frame)->len;
}

// Builds the buffer of one frame: 0 or the error; the frame's data beyond
// the link header is attached as fragments of the ring's pages.
int packet_fill_from_frame(packet_endpoint *po, skbuff *skb, u8 *frame, net_device *dev, be16 proto,
			   const u8 *addr, u32 size_max)
{
	sock *sk = &po->sk;
	int len = static_cast<int>(packet_frame_len(po, frame));
	skb->protocol = proto;
	skb->dev = dev;
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
	// The frame rides with the buffer as its release argument: the
	// control block is the scratch of every layer on the way out (the
	// queueing discipline writes its length there).
	skb_set_release_arg(skb, frame);
	// The program writes the length: taken as the unsigned word it is.
	if (packet_frame_len(po, frame) > size_max) {
		printk(KERN_ERR "packet size is too long (%d > %d)\n", len, static_cast<int>(size_max));
		return -EMSGSIZE;
	}
	skb_reserve(skb, static_cast<int>(packet_headroom(dev)));
	skb_reset_network_header(skb);
	unsigned int off_min = po->hdrlen - sizeof(packet_sockaddr);
	u8 *data = frame + off_min;
	if (po->tx_has_off) {
		unsigned int off = sk->type == SOCK_DGRAM ? reinterpret_cast<packet_frame_header_v2 *>(frame)->net
							  : reinterpret_cast<packet_frame_header_v2 *>(frame)->mac;
		if (po->version == TPACKET_V1)
			off = sk->type == SOCK_DGRAM ? reinterpret_cast<packet_frame_header_v1 *>(frame)->net
						     : reinterpret_cast<packet_frame_header_v1 *>(frame)->mac;
		if (off < off_min || off > po->tx_ring.frame_size - static_cast<unsigned int>(len))
			return -EINVAL;
		data = frame + off;
	}
	int to_write = len;
	if (sk->type == SOCK_DGRAM) {
		if (dev->header_ops && dev->header_ops->create &&
		    dev->header_ops->create(skb, dev, eth_type(proto), addr, nullptr, static_cast<unsigned int>(len)) < 0)
			return -EINVAL;
	} else if (dev->link_header_len) {
		if (len < dev->link_header_len) {
			printk_ratelimited(KERN_WARNING "%s: packet size is too short (%d <= %d)\n", get_current()->comm,
					   len, dev->link_header_len);
			return -EINVAL;
		}
		skb_push(skb, static_cast<unsigned int>(dev->link_header_len));
		memcpy(skb->data, data, static_cast<size_t>(dev->link_header_len));
		if (!proto)
			skb->protocol = reinterpret_cast<const ethhdr *>(data)->h_proto;
		to_write -= dev->link_header_len;
		data += dev->link_header_len;
	}
	skb_reset_mac_header(skb);
	// The rest stays in the ring: page fragments, each within one page.
	unsigned int nr = skb_shinfo(skb)->frag_count;
	while (to_write > 0) {
		if (nr >= MAX_SKB_FRAGS) {
			printk(KERN_ERR "Packet exceed the number of skb frags(%lu)\n",
			       static_cast<unsigned long>(MAX_SKB_FRAGS));
			return -EFAULT;
		}
		unsigned long offset = reinterpret_cast<unsigned long>(data) & ~PAGE_MASK;
		unsigned int chunk = static_cast<unsigned int>(PAGE_SIZE - offset);
		if (chunk > static_cast<unsigned int>(to_write))
			chunk = static_cast<unsigned int>(to_write);
		page *pg = is_vmalloc_address(data) ? vmalloc_to_page(data) : virt_to_page(data);
		get_page(pg);
		skb_fill_page_desc(skb, nr++, pg, static_cast<unsigned int>(offset), chunk);
		skb->len += chunk;
		skb->nonlinear_len += chunk;
		skb->true_size += chunk;
		atomic_add(static_cast<int>(chunk), &sk->snd_charged);
		to_write -= chunk;
		data += chunk;
	}
	return 0;
}

}  // namespace

int packet_ring_send(sock *sk, kernel_msghdr *msg)
{
	packet_endpoint *po = pkt_sk(sk);
	packet_ring *ring = &po->tx_ring;
	mutex_lock(&po->pg_vec_lock);
	be16 proto;
	const u8 *addr = nullptr;
	int err, sent = 0;
	net_device *dev = packet_send_device(sk, msg, &proto, &addr, &err);
	if (!dev)
		goto out;
	err = -ENETDOWN;
	if (!(dev->flags & IFF_UP))
		goto out_put;
	{
		unsigned int reserve = sk->type == SOCK_RAW ? dev->link_header_len : 0;
		// The frame's room past its header (the set-up made every frame
		// at least its header long), at most what the device takes: a
		// bound that wrapped would let a frame's length run past its
		// frame, and its fragments take pages that are not the ring's.
		u32 size_max = ring->frame_size - (po->hdrlen - sizeof(packet_sockaddr));
		s64 dev_max = packet_dev_limit(dev, static_cast<int>(reserve) + 4);
		if (size_max > dev_max)
			size_max = static_cast<u32>(dev_max);
		bool dontwait = msg->flags & MSG_DONTWAIT;
		err = 0;
		for (;;) {
			u8 *frame = packet_ring_frame(po, ring, ring->head, TP_STATUS_SEND_REQUEST);
			if (!frame) {
				if (dontwait)
					break;
				if (need_resched())
					schedule();
				if (!atomic_read(ring->pending))
					break;
				continue;
			}
			skbuff *skb = sock_alloc_send_skb(sk, packet_headroom(dev) + dev->extra_tailroom + 20,
							  dontwait, &err);
			if (!skb) {
				if (sent)
					err = 0;
				break;
			}
			// The allocation leaves its code behind even when it succeeds:
			// a frame skipped for the loss flag, and then no other, sends 0.
			err = 0;
			int len = static_cast<int>(packet_frame_len(po, frame));
			int ferr = packet_fill_from_frame(po, skb, frame, dev, proto, addr, size_max);
			if (!ferr && len > packet_dev_limit(dev, static_cast<int>(reserve)) && !packet_vlan_len_ok(skb, dev))
				ferr = -EMSGSIZE;
			if (ferr) {
				skb_set_release_arg(skb, nullptr);
				kfree_skb(skb);
				if (po->loss) {
					packet_set_frame_status(po, frame, TP_STATUS_AVAILABLE);
					packet_advance_head(ring);
					continue;
				}
				packet_set_frame_status(po, frame, TP_STATUS_WRONG_FORMAT);
				err = ferr;
				goto out_put;
			}
			packet_tx_queue_select(dev, skb);
			skb->destructor = packet_tx_destruct;
			packet_set_frame_status(po, frame, TP_STATUS_SENDING);
			atomic_inc(ring->pending);
			int rc = po->xmit(skb);
			if (rc > 0) {
				rc = (rc & NET_XMIT_MASK) == NET_XMIT_CN ? 0 : -ENOBUFS;
				if (rc && packet_frame_status(po, frame) == TP_STATUS_AVAILABLE) {
					err = rc;
					goto out_put;
				}
			}
			packet_advance_head(ring);
			sent += len;
		}
		if (sent)
			err = sent;
	}
out_put:
	dev_put(dev);
out:
	mutex_unlock(&po->pg_vec_lock);
	return err;
}

}  // namespace quarn
