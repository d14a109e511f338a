// The RC32434's own Ethernet port ("korina"): the MAC and the two channels
// of the SoC's DMA engine that serve it, receive and transmit, and the PHY
// behind the MAC's MII management registers. One Ethernet device, "eth%d":
// 64 receive descriptors with fixed 1536-byte buffers polled by NAPI
// (weight 64), 64 transmit descriptors of one buffer each, the link looked
// at once a second, and a restart of the whole controller from a work item
// after a FIFO overflow or underflow or a transmit timeout.
//
// The descriptor rings share one 2048-byte block, reached through the
// uncached window so that the engine and the processor see the same
// words; buffers are kept coherent by writing the cache back before a
// transmit and invalidating it before a receive is read. One processor
// and no preemption: the driver's lock is interrupts off (transmit, the
// receive filter, the MII and ethtool calls); the restart work runs with
// all four interrupts and NAPI disabled.
#include "cacheflush.h"
#include "crc32.h"
#include "errno.h"
#include "init.h"
#include "io.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "korina.h"
#include "korina_internal.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/mii.h"
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "page.h"
#include "pgtable.h"
#include "platform_device.h"
#include "printk.h"
#include "rb532.h"
#include "slab.h"
#include "string.h"
#include "timer.h"
#include "workqueue.h"

namespace quarn {

namespace {

constexpr const char *DRV_NAME = "korina";
constexpr const char *DRV_VERSION = "0.10";
constexpr const char *DRV_RELDATE = "04Mar2008";

constexpr int KORINA_NAPI_WEIGHT = 64;
constexpr int TX_TIMEOUT = 6 * HZ;
constexpr u32 MII_CLOCK = 1250000;  // the management interface's clock

constexpr size_t TD_RING_SIZE = KORINA_NUM_TDS * sizeof(dma_desc);
constexpr size_t RD_RING_SIZE = KORINA_NUM_RDS * sizeof(dma_desc);

constexpr u32 DMA_COUNT_MASK = 0x3FFFF;
constexpr u32 DMA_DESC_COF = 1u << 25;  // transmit: the chain ends here
constexpr u32 DMA_DESC_COD = 1u << 26;  // receive: the usable chain ends here
constexpr u32 DMA_DESC_IOF = 1u << 27;  // interrupt when finished
constexpr u32 DMA_DESC_IOD = 1u << 28;  // interrupt when done
constexpr u32 DMA_DESC_FINI = 1u << 31;  // set by the engine

// The channel registers.
constexpr u32 DMA_CONTROL = 0x00, DMA_STATUS = 0x04, DMA_MASK = 0x08, DMA_DPTR = 0x0C, DMA_NDPTR = 0x10;
constexpr u32 DMA_CHAN_RUN_BIT = 0x1, DMA_CHAN_HALT = 0x10;
constexpr u32 DMA_STAT_FINI = 0x1, DMA_STAT_DONE = 0x2, DMA_STAT_ERR = 0x8, DMA_STAT_HALT = 0x10;

// Receive device status.
constexpr u32 ETH_RX_LD = 0x2, ETH_RX_ROK = 0x4, ETH_RX_MP = 0x10, ETH_RX_OVR = 0x100, ETH_RX_CRC = 0x200,
	      ETH_RX_CV = 0x400, ETH_RX_LE = 0x1000, ETH_RX_LOR = 0x2000, ETH_RX_LF = 0x4000;
constexpr u32 ETH_RX_COUNTED = ETH_RX_MP | ETH_RX_OVR | ETH_RX_CRC | ETH_RX_CV | ETH_RX_LE | ETH_RX_LOR | ETH_RX_LF;
constexpr u32 rcvpkt_length(u32 devcs) { return devcs >> 16; }
// Transmit device status.
constexpr u32 ETH_TX_FD = 0x1, ETH_TX_LD = 0x2, ETH_TX_TOK = 0x40, ETH_TX_UND = 0x200, ETH_TX_OEN = 0x400,
	      ETH_TX_ED = 0x800, ETH_TX_EC = 0x1000, ETH_TX_LC = 0x2000;

// The Ethernet controller's registers.
constexpr u32 ETH_INTFC = 0x000, ETH_FIFOTT = 0x004, ETH_ARC = 0x008, ETH_HASH0 = 0x00C, ETH_HASH1 = 0x010,
	      ETH_MCP = 0x028, ETH_SAL0 = 0x100, ETH_SAH0 = 0x104, ETH_MAC1 = 0x200, ETH_MAC2 = 0x204,
	      ETH_IPGT = 0x208, ETH_IPGR = 0x20C, ETH_MIIMCFG = 0x220, ETH_MIIMCMD = 0x224, ETH_MIIMADDR = 0x228,
	      ETH_MIIMWTD = 0x22C, ETH_MIIMRDD = 0x230;
constexpr u32 ETH_INT_FC_EN = 0x1, ETH_INT_FC_RIP = 0x4, ETH_INT_FC_OVR = 0x10, ETH_INT_FC_UND = 0x20;
constexpr u32 ETH_ARC_PRO = 0x1, ETH_ARC_AM = 0x2, ETH_ARC_AFM = 0x4, ETH_ARC_AB = 0x8;
constexpr u32 ETH_MAC1_RE = 0x1;
constexpr u32 ETH_MAC2_FD = 0x1, ETH_MAC2_START = 0x31;
constexpr u32 ETH_MII_CMD_WRITE = 0x1, ETH_MII_CMD_SCN = 0x2;

// The receive interrupt that marks the second port's wiring: its PHY
// answers at management address 1.
constexpr int KORINA_SECOND_PORT_RX_IRQ = 44;

constexpr int TX_CHAIN_EMPTY = 1, TX_CHAIN_FILLED = 0;

korina_state *state_of(const net_device *dev) { return static_cast<korina_state *>(netdev_priv(dev)); }

u32 eth_read(korina_state *lp, u32 reg) { return ioread32(io_reg(lp->eth_regs, reg)); }
void eth_write(korina_state *lp, u32 reg, u32 value) { iowrite32(value, io_reg(lp->eth_regs, reg)); }
u32 dma_read(iomem_ptr ch, u32 reg) { return ioread32(io_reg(ch, reg)); }
void dma_write(iomem_ptr ch, u32 reg, u32 value) { iowrite32(value, io_reg(ch, reg)); }

// The constants of the reclaim and receive loops are built where they are
// used: hoisted out of the loop, each would be kept in a saved register or
// on the stack across the calls for the frame, and set up on every
// interrupt or poll, though one mostly handles a single frame. An opaque
// value is not folded back into a mask either.
template <u32 value> [[gnu::always_inline]] inline u32 built_here()
{
	u32 v;
	asm volatile("li %0, %1" : "=r"(v) : "i"(value));
	return v;
}
template <typename T> [[gnu::always_inline]] inline T opaque(T v)
{
	asm volatile("" : "+r"(v));
	return v;
}

// The low bits of a word, cleared above by two shifts: no mask is built
// in a register for it (the opaque step keeps the compiler from turning
// the shifts back into an AND with the mask).
template <unsigned int bits> [[gnu::always_inline]] inline u32 low_bits(u32 v)
{
	return opaque(v << (32 - bits)) >> (32 - bits);
}

// What the DMA engine is given: the physical address of kernel memory,
// whether through the cached or the uncached window.
u32 bus_address(const void *p)
{
	static_assert(KSEG_PHYS_MASK == ~0u >> 3);
	return low_bits<29>(static_cast<u32>(reinterpret_cast<uintptr_t>(p)));
}
// The same memory through the uncached window.
void *uncached(void *p) { return reinterpret_cast<void *>(static_cast<uintptr_t>(kseg1_address(bus_address(p)))); }

// A descriptor sits on a 16-byte boundary: the ring block is a kmalloc
// block (aligned to 128 bytes) and descriptors are 16 bytes. It is thus one
// cache line, whose operations (desc_writeback, desc_invalidate) take its
// address as it is, without rounding it down to the line.
[[gnu::always_inline]] inline dma_desc *desc_at(dma_desc *ring, unsigned int i)
{
	dma_desc *d = &ring[i];
	__builtin_assume((reinterpret_cast<uintptr_t>(d) & (sizeof(dma_desc) - 1)) == 0);
	return d;
}

void cache_writeback(const void *p, size_t len)
{
	if (len)
		dma_cache_writeback_op(reinterpret_cast<unsigned long>(p), len);
}
void cache_invalidate(const void *p, size_t len)
{
	if (len)
		dma_cache_invalidate_op(reinterpret_cast<unsigned long>(p), len);
}
// A descriptor's cache operations: one line's, without the range's test
// of the size against the cache's.
void desc_writeback(const dma_desc *d) { dma_cache_writeback_line_op(reinterpret_cast<unsigned long>(d)); }
void desc_invalidate(const dma_desc *d) { dma_cache_invalidate_line_op(reinterpret_cast<unsigned long>(d)); }

// ---- Rings ----------------------------------------------------------------------------------------

void korina_halt_dma(net_device *dev, iomem_ptr ch)
{
	if (dma_read(ch, DMA_CONTROL) & DMA_CHAN_RUN_BIT) {
		dma_write(ch, DMA_CONTROL, DMA_CHAN_HALT);
		// The engine halts within a descriptor; a channel that never
		// says so is not waited for forever.
		for (unsigned int polls = 0; !(dma_read(ch, DMA_STATUS) & DMA_STAT_HALT) && polls < 100000; polls++)
			dev->last_tx_jiffies = static_cast<u32>(jiffies);
		dma_write(ch, DMA_STATUS, 0);
	}
	dma_write(ch, DMA_DPTR, 0);
	dma_write(ch, DMA_NDPTR, 0);
}

void korina_free_rings(net_device *dev)
{
	korina_state *lp = state_of(dev);
	for (unsigned int i = 0; i < KORINA_NUM_RDS; i++) {
		lp->rd_ring[i].control = 0;
		if (lp->rx_buffers[i])
			dev_kfree_skb_any(lp->rx_buffers[i]);
		lp->rx_buffers[i] = nullptr;
	}
	for (unsigned int i = 0; i < KORINA_NUM_TDS; i++) {
		lp->td_ring[i].control = 0;
		if (lp->tx_buffers[i])
			dev_kfree_skb_any(lp->tx_buffers[i]);
		lp->tx_buffers[i] = nullptr;
	}
}

int korina_alloc_rings(net_device *dev)
{
	korina_state *lp = state_of(dev);
	for (unsigned int i = 0; i < KORINA_NUM_TDS; i++) {
		dma_desc *td = &lp->td_ring[i];
		td->control = DMA_DESC_IOF;
		td->ca = 0;
		td->devcs = ETH_TX_FD | ETH_TX_LD;
		td->link = 0;
	}
	lp->tx_count = lp->tx_full = 0;
	lp->tx_chain_tail = lp->tx_chain_head = lp->tx_next_done = 0;
	lp->tx_chain_state = TX_CHAIN_EMPTY;

	for (unsigned int i = 0; i < KORINA_NUM_RDS; i++) {
		skbuff *skb = __netdev_alloc_skb_ip_align(dev, KORINA_RBSIZE, GFP_ATOMIC);
		if (!skb)
			return -ENOMEM;
		lp->rx_buffers[i] = skb;
		dma_desc *rd = &lp->rd_ring[i];
		rd->control = DMA_DESC_IOD | KORINA_RBSIZE;
		rd->devcs = 0;
		rd->ca = bus_address(skb->data);
		rd->link = bus_address(&lp->rd_ring[(i + 1) & KORINA_RDS_MASK]);
	}
	// The last one ends the usable chain and links back to the first.
	lp->rd_ring[KORINA_NUM_RDS - 1].link = bus_address(&lp->rd_ring[0]);
	lp->rd_ring[KORINA_NUM_RDS - 1].control |= DMA_DESC_COD;
	lp->rx_next_done = 0;
	return 0;
}

void korina_set_station(korina_state *lp, const u8 *addr)
{
	u32 low = static_cast<u32>(addr[2]) << 24 | static_cast<u32>(addr[3]) << 16 | static_cast<u32>(addr[4]) << 8 |
		  addr[5];
	u32 high = static_cast<u32>(addr[0]) << 8 | addr[1];
	for (u32 n = 0; n < 4; n++) {
		eth_write(lp, ETH_SAL0 + 8 * n, low);
		eth_write(lp, ETH_SAH0 + 8 * n, high);
	}
}

// Builds the rings and starts the controller (open and the restart work).
int korina_hw_init(net_device *dev)
{
	korina_state *lp = state_of(dev);

	korina_halt_dma(dev, lp->tx_dma_regs);
	korina_halt_dma(dev, lp->rx_dma_regs);

	eth_write(lp, ETH_INTFC, 0);
	for (unsigned int polls = 0; (eth_read(lp, ETH_INTFC) & ETH_INT_FC_RIP) && polls < 100000; polls++)
		dev->last_tx_jiffies = static_cast<u32>(jiffies);
	eth_write(lp, ETH_INTFC, ETH_INT_FC_EN);

	if (korina_alloc_rings(dev)) {
		printk(KERN_ERR "%s: descriptor allocation failed\n", dev->name);
		korina_free_rings(dev);
		return -ENOMEM;
	}

	dma_write(lp->rx_dma_regs, DMA_STATUS, 0);
	dma_write(lp->rx_dma_regs, DMA_NDPTR, 0);
	dma_write(lp->rx_dma_regs, DMA_DPTR, bus_address(&lp->rd_ring[0]));

	dma_write(lp->tx_dma_regs, DMA_MASK, dma_read(lp->tx_dma_regs, DMA_MASK) & ~(DMA_STAT_FINI | DMA_STAT_ERR));
	dma_write(lp->rx_dma_regs, DMA_MASK,
		  dma_read(lp->rx_dma_regs, DMA_MASK) & ~(DMA_STAT_DONE | DMA_STAT_HALT | DMA_STAT_ERR));

	eth_write(lp, ETH_ARC, ETH_ARC_AB);
	korina_set_station(lp, dev->address);
	eth_write(lp, ETH_MAC2, ETH_MAC2_START);
	eth_write(lp, ETH_IPGT, 0x15);
	eth_write(lp, ETH_IPGR, 0x12);
	eth_write(lp, ETH_MCP, (idt_cpu_freq / MII_CLOCK + 1) & ~1u);
	eth_write(lp, ETH_FIFOTT, 48);
	eth_write(lp, ETH_MAC1, ETH_MAC1_RE);

	napi_enable(&lp->napi);
	netif_start_queue(dev);
	return 0;
}

// ---- Transmit -------------------------------------------------------------------------------------

int korina_xmit_frame(skbuff *skb, net_device *dev)
{
	korina_state *lp = state_of(dev);
	unsigned long flags = arch_local_irq_save();

	// Two descriptors stay free: the queue stops with 62 in use.
	if (lp->tx_count >= KORINA_NUM_TDS - 2) {
		lp->tx_full = 1;
		if (lp->tx_count == KORINA_NUM_TDS - 2) {
			netif_stop_queue(dev);
		} else {
			dev->stats.tx_dropped++;
			dev_kfree_skb_any(skb);
			arch_local_irq_restore(flags);
			return NETDEV_TX_OK;
		}
	}

	lp->tx_count++;
	lp->tx_buffers[lp->tx_chain_tail] = skb;
	cache_writeback(skb->data, skb->len);

	// Read after the frame's write-back, whose sweep of a whole cache is a
	// call: kept from before it, each was a register saved and restored
	// on every frame; the descriptor's cache operations are no calls.
	unsigned int idx = lp->tx_chain_tail;
	u8 *data = skb->data;
	u32 length = skb->len;
	dma_desc *ring = lp->td_ring;
	dma_desc *td = desc_at(ring, idx);
	desc_invalidate(td);
	td->ca = bus_address(data);
	unsigned int prev = (idx - 1) & KORINA_TDS_MASK, next = (idx + 1) & KORINA_TDS_MASK;
	static_assert(DMA_COUNT_MASK == ~0u >> 14);
	td->control = low_bits<18>(length) | DMA_DESC_COF | DMA_DESC_IOF;

	if (dma_read(lp->tx_dma_regs, DMA_NDPTR) == 0) {
		// The engine holds no chain: hand over everything queued.
		if (lp->tx_chain_state == TX_CHAIN_FILLED) {
			ring[prev].control &= ~DMA_DESC_COF;
			ring[prev].link = bus_address(td);
		}
		lp->tx_chain_tail = next;
		dma_write(lp->tx_dma_regs, DMA_NDPTR, bus_address(&ring[lp->tx_chain_head]));
		lp->tx_chain_head = lp->tx_chain_tail;
		lp->tx_chain_state = TX_CHAIN_EMPTY;
	} else {
		// A chain is held already: this one waits for the transmit
		// interrupt to hand it over. The state is stored only when it
		// changes.
		int state = lp->tx_chain_state;
		if (state == TX_CHAIN_FILLED) {
			ring[prev].control &= ~DMA_DESC_COF;
			ring[prev].link = bus_address(td);
		}
		lp->tx_chain_tail = next;
		if (state != TX_CHAIN_FILLED)
			lp->tx_chain_state = TX_CHAIN_FILLED;
	}
	desc_writeback(td);

	dev->last_tx_jiffies = static_cast<u32>(jiffies);
	arch_local_irq_restore(flags);
	return NETDEV_TX_OK;
}

// What a transmit status other than a whole frame sent counts. Out of
// line: the reclaim of a frame sent keeps no registers for it.
[[gnu::noinline]] void korina_count_tx_failure(net_device *dev, u32 devcs)
{
	dev->stats.tx_errors++;
	dev->stats.tx_dropped++;
	if ((devcs & (ETH_TX_FD | ETH_TX_LD)) != (ETH_TX_FD | ETH_TX_LD)) {
		printk(KERN_ERR "%s: split tx ignored\n", dev->name);
		return;
	}
	if (devcs & ETH_TX_UND)
		dev->stats.tx_fifo_errors++;
	if (devcs & ETH_TX_OEN)
		dev->stats.tx_aborted_errors++;
	if (devcs & ETH_TX_ED)
		dev->stats.tx_carrier_errors++;
	if (devcs & ETH_TX_EC)
		dev->stats.collisions++;
	if (devcs & ETH_TX_LC)
		dev->stats.tx_window_errors++;
}

// Reclaims the oldest descriptor, which the engine has finished.
[[gnu::always_inline]] inline void korina_reclaim_one(net_device *dev, korina_state *lp, dma_desc *td)
{
	// tx_full is 0 or 1, tested as a flag; the sent status as the bits it
	// lacks, with its mask and the re-armed words built in place: the
	// loop of korina_tx_more keeps no constant in a register across the
	// buffer's release.
	if (lp->tx_full) {
		netif_wake_queue(dev);
		lp->tx_full = 0;
	}
	u32 devcs = td->devcs;
	skbuff **slot = &lp->tx_buffers[lp->tx_next_done];
	skbuff *skb;
	if (likely(!(~devcs & built_here<ETH_TX_FD | ETH_TX_LD | ETH_TX_TOK>()))) {
		skb = *slot;
		dev->stats.tx_packets++;
		if (skb)
			dev->stats.tx_bytes += skb->len;
	} else {
		korina_count_tx_failure(dev, devcs);
		skb = *slot;
	}
	// The slot is cleared before the buffer's release, within which
	// nothing of the driver runs: nothing is kept across the release for
	// it.
	*slot = nullptr;
	if (skb)
		dev_kfree_skb_any(skb);

	// The descriptor's address as the one value kept across the
	// release, not also that of its status word read above.
	td = opaque(td);

	td->control = built_here<DMA_DESC_IOF>();
	td->devcs = built_here<ETH_TX_FD | ETH_TX_LD>();
	td->link = 0;
	td->ca = 0;
	lp->tx_count--;
	lp->tx_next_done = (lp->tx_next_done + 1) & KORINA_TDS_MASK;
}

// The reclaim of the finished descriptors after the first, out of line:
// an interrupt nearly always finds one, and the loop, with the constants
// of the buffer's release hoisted out of it, would keep registers saved
// in every interrupt.
[[gnu::noinline]] void korina_tx_more(net_device *dev, dma_desc *td)
{
	korina_state *lp = state_of(dev);
	do {
		korina_reclaim_one(dev, lp, td);
		td = desc_at(lp->td_ring, lp->tx_next_done);
	} while (td->control & DMA_DESC_FINI);
}

// Reclaims finished descriptors (the transmit interrupt).
void korina_tx(net_device *dev)
{
	korina_state *lp = state_of(dev);
	dma_desc *td = desc_at(lp->td_ring, lp->tx_next_done);
	if (td->control & DMA_DESC_FINI) {
		korina_reclaim_one(dev, lp, td);
		td = desc_at(lp->td_ring, lp->tx_next_done);
		if (td->control & DMA_DESC_FINI)
			korina_tx_more(dev, td);
	}

	// Clear what the status shows, let the interrupt in again.
	dma_write(lp->tx_dma_regs, DMA_STATUS, ~dma_read(lp->tx_dma_regs, DMA_STATUS));
	dma_write(lp->tx_dma_regs, DMA_MASK, dma_read(lp->tx_dma_regs, DMA_MASK) & ~(DMA_STAT_FINI | DMA_STAT_ERR));
}

// A DMA error's report at the end of either channel's interrupt, out of
// line, its result the interrupt's: the interrupt keeps no saved register
// for its own result across the report. The result is opaque, so that the
// compiler does not see it is the interrupt's constant and keep that
// constant in a saved register across the call again.
[[gnu::noinline]] int korina_dma_error(const net_device *dev)
{
	printk(KERN_ERR "%s: DMA error\n", dev->name);
	return opaque(IRQ_CLAIMED);
}

int korina_tx_dma_irq(unsigned int, void *cookie)
{
	auto *dev = static_cast<net_device *>(cookie);
	korina_state *lp = state_of(dev);
	u32 dmas = dma_read(lp->tx_dma_regs, DMA_STATUS);
	if (!(dmas & (DMA_STAT_FINI | DMA_STAT_ERR)))
		return IRQ_IGNORED;

	dma_write(lp->tx_dma_regs, DMA_MASK, dma_read(lp->tx_dma_regs, DMA_MASK) | DMA_STAT_FINI | DMA_STAT_ERR);
	korina_tx(dev);

	if (lp->tx_chain_state == TX_CHAIN_FILLED && dma_read(lp->tx_dma_regs, DMA_NDPTR) == 0) {
		dma_write(lp->tx_dma_regs, DMA_NDPTR, bus_address(&lp->td_ring[lp->tx_chain_head]));
		lp->tx_chain_state = TX_CHAIN_EMPTY;
		lp->tx_chain_head = lp->tx_chain_tail;
		dev->last_tx_jiffies = static_cast<u32>(jiffies);
	}
	if (unlikely(dmas & DMA_STAT_ERR))
		return korina_dma_error(dev);
	return IRQ_CLAIMED;
}

// ---- Receive --------------------------------------------------------------------------------------

int korina_rx_dma_irq(unsigned int, void *cookie)
{
	auto *dev = static_cast<net_device *>(cookie);
	korina_state *lp = state_of(dev);
	u32 dmas = dma_read(lp->rx_dma_regs, DMA_STATUS);
	if (!(dmas & (DMA_STAT_DONE | DMA_STAT_HALT | DMA_STAT_ERR)))
		return IRQ_IGNORED;

	dma_write(lp->rx_dma_regs, DMA_MASK,
		  dma_read(lp->rx_dma_regs, DMA_MASK) | DMA_STAT_DONE | DMA_STAT_HALT | DMA_STAT_ERR);
	napi_schedule_irqoff(&lp->napi);
	if (unlikely(dmas & DMA_STAT_ERR))
		return korina_dma_error(dev);
	return IRQ_CLAIMED;
}

// What a receive status counts (a good unicast frame: nothing).
[[gnu::noinline]] void korina_count_rx_status(net_device *dev, u32 devcs)
{
	if (devcs & ETH_RX_CRC)
		dev->stats.rx_crc_errors++;
	if (devcs & ETH_RX_LOR)
		dev->stats.rx_length_errors++;
	if (devcs & ETH_RX_LE)
		dev->stats.rx_length_errors++;
	if (devcs & ETH_RX_LF)
		dev->stats.rx_length_errors++;
	if (devcs & ETH_RX_OVR)
		dev->stats.rx_fifo_errors++;
	if (devcs & ETH_RX_CV)
		dev->stats.rx_frame_errors++;
	if (devcs & ETH_RX_MP)
		dev->stats.multicast++;
}

int korina_rx(net_device *dev, int limit)
{
	korina_state *lp = state_of(dev);
	// The poll's place in the ring in a register: the receive of each
	// frame is a call that could write anything. The ring's address,
	// set once at the probe, is read again after that call.
	dma_desc *ring = lp->rd_ring;
	unsigned int done = lp->rx_next_done;
	dma_desc *rd = desc_at(ring, done);
	desc_invalidate(rd);

	int count;
	for (count = 0; count < limit; count++) {
		// The count's bits shifted to the top are all zero: no mask
		// kept across the frame's receive. The status and the buffer
		// are read only for a descriptor that holds a frame.
		if (!opaque((rd->control ^ KORINA_RBSIZE) << __builtin_clz(DMA_COUNT_MASK)))
			break;  // nothing more has arrived

		skbuff *skb = lp->rx_buffers[done];
		skbuff *skb_new = nullptr;
		u32 devcs = rd->devcs;

		if (devcs & ETH_RX_COUNTED)
			korina_count_rx_status(dev, devcs);

		// A frame that ended in this buffer and arrived well, nearly every
		// one, is told by one compare of both bits. One that ended here
		// but arrived badly is dropped with the counts above, its buffer
		// kept.
		constexpr u32 ended_ok = ETH_RX_LD | ETH_RX_ROK;
		if ((devcs & ended_ok) == ended_ok) {
			u32 pkt_len = rcvpkt_length(devcs);
			// A length the buffer cannot hold (or too short for a
			// header and check sequence) is the MAC's fault; the
			// frame is dropped rather than read past the buffer. The
			// lengths allowed are one range, tested with one compare.
			constexpr u32 shortest = ETH_HLEN + ETH_FCS_LEN, longest = KORINA_RBSIZE + ETH_FCS_LEN;
			if (pkt_len - shortest > longest - shortest) {
				dev->stats.rx_length_errors++;
				dev->stats.rx_errors++;
			} else {
				cache_invalidate(skb->data, pkt_len - ETH_FCS_LEN);
				// The poll's own fragment cache: no interrupt
				// masking around the allocation.
				skb_new = __napi_alloc_skb(&lp->napi, KORINA_RBSIZE, GFP_ATOMIC);
				if (!skb_new)
					break;  // the frame waits for the next poll
				skb_put(skb, pkt_len - ETH_FCS_LEN);
				skb->protocol = eth_type_trans(skb, dev);
				netif_receive_skb(skb);
				dev->stats.rx_packets++;
				dev->stats.rx_bytes += pkt_len;
				lp->rx_buffers[done] = skb_new;
			}
		} else if (!(devcs & ETH_RX_LD)) {
			// The frame went on past this buffer: dropped, the buffer
			// stays.
			dev->stats.rx_errors++;
			dev->stats.rx_dropped++;
		}

		rd->devcs = 0;
		rd->ca = bus_address(skb_new ? skb_new->data : skb->data);
		rd->control = built_here<DMA_DESC_COD | DMA_DESC_IOD | KORINA_RBSIZE>();
		// Kept across the frame's receive, the ring's address was one
		// more value stored on the stack and loaded back.
		ring = lp->rd_ring;
		ring[(done - 1) & KORINA_RDS_MASK].control &= built_here<~DMA_DESC_COD>();
		done = (done + 1) & KORINA_RDS_MASK;
		lp->rx_next_done = done;
		desc_writeback(rd);
		rd = desc_at(ring, done);
		dma_write(lp->rx_dma_regs, DMA_STATUS, ~DMA_STAT_DONE);
	}

	u32 dmas = dma_read(lp->rx_dma_regs, DMA_STATUS);
	if (dmas & DMA_STAT_HALT) {
		// The chain ran out: restart it where the poll stands.
		dma_write(lp->rx_dma_regs, DMA_STATUS, ~(DMA_STAT_HALT | DMA_STAT_ERR));
		lp->rx_halt_count++;
		rd->devcs = 0;
		rd->ca = bus_address(lp->rx_buffers[done]->data);
		desc_writeback(rd);
		dma_write(lp->rx_dma_regs, DMA_NDPTR, bus_address(rd));
	}
	return count;
}

int korina_napi_poll(napi_context *napi, int budget)
{
	// Only the device is kept across the receive: the context and the
	// private area are found from it again afterwards.
	net_device *dev = container_of(napi, &korina_state::napi)->dev;
	int work_done = korina_rx(dev, budget);
	if (work_done < budget) {
		korina_state *lp = state_of(dev);
		napi_complete_done(&lp->napi, 0);
		dma_write(lp->rx_dma_regs, DMA_MASK,
			  dma_read(lp->rx_dma_regs, DMA_MASK) & ~(DMA_STAT_DONE | DMA_STAT_HALT | DMA_STAT_ERR));
	}
	return work_done;
}

// ---- Receive filter -------------------------------------------------------------------------------

void korina_set_rx_mode(net_device *dev)
{
	korina_state *lp = state_of(dev);
	u32 recognise = ETH_ARC_AB;
	int groups = dev->multicast_addrs.count;

	if (dev->flags & IFF_PROMISC)
		recognise |= ETH_ARC_PRO;
	else if ((dev->flags & IFF_ALLMULTI) || groups > 4)
		recognise |= ETH_ARC_AM;

	// The groups reach the MAC through its hash. (Any group at all: with
	// four or fewer and no all-multicast the MAC would refuse their
	// frames, and the groups joined would hear nothing.)
	if (groups > 0) {
		u16 hash_table[4] = {0, 0, 0, 0};
		list_link *pos;
		list_for_each(pos, &dev->multicast_addrs.list) {
			auto *ha = container_of(pos, &netdev_hw_addr_entry::list);
			u32 crc = crc32_le(~0u, ha->addr, ETH_ALEN) >> 26;
			hash_table[crc >> 4] |= static_cast<u16>(1u << (15 - (crc & 0xF)));
		}
		eth_write(lp, ETH_HASH0, static_cast<u32>(hash_table[1]) << 16 | hash_table[0]);
		eth_write(lp, ETH_HASH1, static_cast<u32>(hash_table[3]) << 16 | hash_table[2]);
		recognise |= ETH_ARC_AFM;
	}

	unsigned long flags = arch_local_irq_save();
	eth_write(lp, ETH_ARC, recognise);
	arch_local_irq_restore(flags);
}

// ---- FIFO faults and the restart ------------------------------------------------------------------

int korina_overflow_irq(unsigned int, void *cookie)
{
	auto *dev = static_cast<net_device *>(cookie);
	korina_state *lp = state_of(dev);
	u32 intfc = eth_read(lp, ETH_INTFC);
	if (intfc & ETH_INT_FC_OVR) {
		netif_stop_queue(dev);
		eth_write(lp, ETH_INTFC, intfc & ~ETH_INT_FC_OVR);
		schedule_work(&lp->restart_task);
	}
	return IRQ_CLAIMED;
}

int korina_underflow_irq(unsigned int, void *cookie)
{
	auto *dev = static_cast<net_device *>(cookie);
	korina_state *lp = state_of(dev);
	u32 intfc = eth_read(lp, ETH_INTFC);
	if (intfc & ETH_INT_FC_UND) {
		netif_stop_queue(dev);
		eth_write(lp, ETH_INTFC, intfc & ~ETH_INT_FC_UND);
		schedule_work(&lp->restart_task);
	}
	return IRQ_CLAIMED;
}

void korina_watchdog_expired(net_device *dev) { schedule_work(&state_of(dev)->restart_task); }

void korina_restart_work(work_struct *work)
{
	korina_state *lp = container_of(work, &korina_state::restart_task);
	net_device *dev = lp->dev;

	disable_irq(lp->rx_irq);
	disable_irq(lp->tx_irq);
	disable_irq(lp->ovr_irq);
	disable_irq(lp->und_irq);

	dma_write(lp->tx_dma_regs, DMA_MASK, dma_read(lp->tx_dma_regs, DMA_MASK) | DMA_STAT_FINI | DMA_STAT_ERR);
	dma_write(lp->rx_dma_regs, DMA_MASK,
		  dma_read(lp->rx_dma_regs, DMA_MASK) | DMA_STAT_DONE | DMA_STAT_HALT | DMA_STAT_ERR);
	// A poll still waiting runs on whole rings before they go.
	napi_disable(&lp->napi);
	korina_free_rings(dev);

	if (korina_hw_init(dev) < 0) {
		printk(KERN_ERR "%s: cannot restart device\n", dev->name);
		return;
	}
	korina_set_rx_mode(dev);

	enable_irq(lp->und_irq);
	enable_irq(lp->ovr_irq);
	enable_irq(lp->tx_irq);
	enable_irq(lp->rx_irq);
	// The queue only started again: what its discipline held while the
	// port was stopped would wait for the next frame sent. Run it.
	netif_schedule_queue(netdev_get_tx_queue(dev, 0));
}

// ---- The PHY and the link -------------------------------------------------------------------------

// The management address: the register number, on the second port's
// wiring with its PHY at address 1. The interface is not waited for.
u32 korina_mii_address(korina_state *lp, int reg)
{
	return (lp->rx_irq == KORINA_SECOND_PORT_RX_IRQ ? 0x100u : 0u) + static_cast<u32>(reg);
}

int korina_mii_read(net_device *dev, int, int reg)
{
	korina_state *lp = state_of(dev);
	eth_write(lp, ETH_MIIMCFG, 0);
	eth_write(lp, ETH_MIIMCMD, 0);
	eth_write(lp, ETH_MIIMADDR, korina_mii_address(lp, reg));
	eth_write(lp, ETH_MIIMCMD, ETH_MII_CMD_SCN);
	return static_cast<int>(eth_read(lp, ETH_MIIMRDD) & 0xFFFF);
}

void korina_mii_write(net_device *dev, int, int reg, int value)
{
	korina_state *lp = state_of(dev);
	eth_write(lp, ETH_MIIMCFG, 0);
	eth_write(lp, ETH_MIIMCMD, ETH_MII_CMD_WRITE);
	eth_write(lp, ETH_MIIMADDR, korina_mii_address(lp, reg));
	eth_write(lp, ETH_MIIMCMD, ETH_MII_CMD_SCN);
	eth_write(lp, ETH_MIIMWTD, static_cast<u32>(value));
}

// The carrier and the MAC's duplex in step with the PHY.
void korina_check_media(net_device *dev, unsigned int init_media)
{
	korina_state *lp = state_of(dev);
	mii_check_media(&lp->mii_if, 0, init_media);
	u32 mac2 = eth_read(lp, ETH_MAC2);
	if (lp->mii_if.duplex_full)
		eth_write(lp, ETH_MAC2, mac2 | ETH_MAC2_FD);
	else
		eth_write(lp, ETH_MAC2, mac2 & ~ETH_MAC2_FD);
}

void korina_media_timer(unsigned long data)
{
	auto *dev = reinterpret_cast<net_device *>(data);
	korina_state *lp = state_of(dev);
	// The first check after an open initialises the media: it learns the
	// duplex even when the link has not changed (the carrier was on), or
	// the MAC would run half duplex against a full-duplex PHY.
	korina_check_media(dev, lp->media_unchecked ? 1 : 0);
	lp->media_unchecked = false;
	mod_timer(&lp->media_check_timer, jiffies + HZ);
}

void korina_update_carrier(net_device *dev)
{
	korina_state *lp = state_of(dev);
	if (lp->mii_if.force_media) {
		if (!netif_carrier_ok(dev))
			netif_carrier_on(dev);
	} else {
		korina_check_media(dev, 0);
	}
}

int korina_get_link_settings(net_device *dev, ethtool_link_settings *cmd)
{
	unsigned long flags = arch_local_irq_save();
	int rc = mii_ethtool_gset(&state_of(dev)->mii_if, cmd);
	arch_local_irq_restore(flags);
	return rc;
}

int korina_set_link_settings(net_device *dev, ethtool_link_settings *cmd)
{
	unsigned long flags = arch_local_irq_save();
	int rc = mii_ethtool_sset(&state_of(dev)->mii_if, cmd);
	arch_local_irq_restore(flags);
	korina_update_carrier(dev);
	return rc;
}

void korina_get_driver_info(net_device *dev, ethtool_drvinfo *info)
{
	strlcpy(info->driver, DRV_NAME, sizeof(info->driver));
	strlcpy(info->version, DRV_VERSION, sizeof(info->version));
	strlcpy(info->bus_info, dev->name, sizeof(info->bus_info));
}

u32 korina_get_link_state(net_device *dev) { return static_cast<u32>(mii_link_ok(&state_of(dev)->mii_if)); }

// The interface request's data union follows its name.
constexpr size_t IFREQ_DATA_OFFSET = IFNAMSIZ;

int korina_mii_ioctl(net_device *dev, void *ifr, int cmd)
{
	if (!netif_running(dev))
		return -EINVAL;
	auto *data = reinterpret_cast<mii_ioctl_data *>(static_cast<u8 *>(ifr) + IFREQ_DATA_OFFSET);
	unsigned long flags = arch_local_irq_save();
	int rc = generic_mii_ioctl(&state_of(dev)->mii_if, data, cmd, nullptr);
	arch_local_irq_restore(flags);
	korina_update_carrier(dev);
	return rc;
}

// ---- Up and down ----------------------------------------------------------------------------------

int korina_if_up(net_device *dev)
{
	korina_state *lp = state_of(dev);
	int ret = korina_hw_init(dev);
	if (ret < 0) {
		printk(KERN_ERR "%s: cannot open device\n", dev->name);
		return ret;
	}

	ret = request_irq(lp->rx_irq, korina_rx_dma_irq, 0, "Korina ethernet Rx", dev);
	if (ret < 0) {
		printk(KERN_ERR "%s: unable to get Rx DMA IRQ %d\n", dev->name, lp->rx_irq);
		goto err_release;
	}
	ret = request_irq(lp->tx_irq, korina_tx_dma_irq, 0, "Korina ethernet Tx", dev);
	if (ret < 0) {
		printk(KERN_ERR "%s: unable to get Tx DMA IRQ %d\n", dev->name, lp->tx_irq);
		goto err_free_rx_irq;
	}
	ret = request_irq(lp->ovr_irq, korina_overflow_irq, 0, "Ethernet Overflow", dev);
	if (ret < 0) {
		printk(KERN_ERR "%s: unable to get OVR IRQ %d\n", dev->name, lp->ovr_irq);
		goto err_free_tx_irq;
	}
	ret = request_irq(lp->und_irq, korina_underflow_irq, 0, "Ethernet Underflow", dev);
	if (ret < 0) {
		printk(KERN_ERR "%s: unable to get UND IRQ %d\n", dev->name, lp->und_irq);
		goto err_free_ovr_irq;
	}

	// The carrier stays as it is (on for a port never opened): the port
	// runs at once, and the media check of the next tick turns the
	// carrier off where there is no link.
	lp->media_unchecked = true;
	mod_timer(&lp->media_check_timer, jiffies + 1);
	return 0;

err_free_ovr_irq:
	free_irq(lp->ovr_irq, dev);
err_free_tx_irq:
	free_irq(lp->tx_irq, dev);
err_free_rx_irq:
	free_irq(lp->rx_irq, dev);
err_release:
	korina_halt_dma(dev, lp->tx_dma_regs);
	korina_halt_dma(dev, lp->rx_dma_regs);
	korina_free_rings(dev);
	return ret;
}

int korina_if_down(net_device *dev)
{
	korina_state *lp = state_of(dev);
	del_timer(&lp->media_check_timer);

	disable_irq(lp->rx_irq);
	disable_irq(lp->tx_irq);
	disable_irq(lp->ovr_irq);
	disable_irq(lp->und_irq);

	korina_halt_dma(dev, lp->tx_dma_regs);
	dma_write(lp->tx_dma_regs, DMA_MASK, dma_read(lp->tx_dma_regs, DMA_MASK) | DMA_STAT_FINI | DMA_STAT_ERR);
	korina_halt_dma(dev, lp->rx_dma_regs);
	dma_write(lp->rx_dma_regs, DMA_MASK,
		  dma_read(lp->rx_dma_regs, DMA_MASK) | DMA_STAT_DONE | DMA_STAT_HALT | DMA_STAT_ERR);

	napi_disable(&lp->napi);
	korina_free_rings(dev);
	cancel_work_sync(&lp->restart_task);

	free_irq(lp->rx_irq, dev);
	free_irq(lp->tx_irq, dev);
	free_irq(lp->ovr_irq, dev);
	free_irq(lp->und_irq, dev);
	return 0;
}

const netdev_driver_ops korina_netdev_ops = {
	.bring_up = korina_if_up,
	.bring_down = korina_if_down,
	.transmit_frame = korina_xmit_frame,
	.apply_rx_mode = korina_set_rx_mode,
	.set_mac_address = eth_mac_addr,
	.validate_addr = eth_validate_addr,
	.private_ioctl = korina_mii_ioctl,
	.change_mtu = eth_change_mtu,
	.tx_watchdog_expired = korina_watchdog_expired,
};

const ethtool_ops korina_ethtool_ops = {
	.link_settings_get = korina_get_link_settings,
	.link_settings_set = korina_set_link_settings,
	.driver_info_get = korina_get_driver_info,
	.link_state_get = korina_get_link_state,
};

// ---- The platform device --------------------------------------------------------------------------

void *korina_map(resource *r) { return r ? __ioremap(r->start, r->end - r->start + 1, _CACHE_UNCACHED) : nullptr; }

int korina_platform_probe(platform_device *pdev)
{
	auto *bif = static_cast<korina_device *>(dev_get_platdata(&pdev->dev));
	if (!bif)
		return -ENODEV;  // not the board's port

	net_device *dev = alloc_etherdev(sizeof(korina_state));
	if (!dev)
		return -ENOMEM;
	dev->dev.parent = &pdev->dev;
	korina_state *lp = state_of(dev);
	bif->dev = dev;
	memcpy(dev->address, bif->mac, ETH_ALEN);

	lp->rx_irq = platform_get_irq_byname(pdev, "korina_rx");
	lp->tx_irq = platform_get_irq_byname(pdev, "korina_tx");
	lp->ovr_irq = platform_get_irq_byname(pdev, "korina_ovr");
	lp->und_irq = platform_get_irq_byname(pdev, "korina_und");

	int rc;
	resource *r = platform_get_resource_byname(pdev, IORESOURCE_MEM, "korina_regs");
	lp->eth_regs = korina_map(r);
	if (!lp->eth_regs) {
		printk(KERN_ERR "korina: cannot remap registers\n");
		rc = -ENXIO;
		goto probe_err_out;
	}
	dev->base_addr = r->start;

	lp->rx_dma_regs = korina_map(platform_get_resource_byname(pdev, IORESOURCE_MEM, "korina_dma_rx"));
	if (!lp->rx_dma_regs) {
		printk(KERN_ERR "korina: cannot remap Rx DMA registers\n");
		rc = -ENXIO;
		goto probe_err_dma_rx;
	}
	lp->tx_dma_regs = korina_map(platform_get_resource_byname(pdev, IORESOURCE_MEM, "korina_dma_tx"));
	if (!lp->tx_dma_regs) {
		printk(KERN_ERR "korina: cannot remap Tx DMA registers\n");
		rc = -ENXIO;
		goto probe_err_dma_tx;
	}

	lp->ring_block = kmalloc(TD_RING_SIZE + RD_RING_SIZE, GFP_KERNEL);
	if (!lp->ring_block) {
		rc = -ENXIO;
		goto probe_err_rings;
	}
	// Nothing of the block may linger in the cache and be written back
	// over the descriptors later.
	cache_invalidate(lp->ring_block, TD_RING_SIZE + RD_RING_SIZE);
	lp->td_ring = static_cast<dma_desc *>(uncached(lp->ring_block));
	lp->rd_ring = &lp->td_ring[KORINA_NUM_TDS];

	dev->irq = lp->rx_irq;
	lp->dev = dev;
	dev->driver_ops = &korina_netdev_ops;
	dev->ethtool_ops = &korina_ethtool_ops;
	dev->watchdog_timeout = TX_TIMEOUT;
	netif_napi_add(dev, &lp->napi, korina_napi_poll, KORINA_NAPI_WEIGHT);

	lp->phy_addr = lp->rx_irq == KORINA_SECOND_PORT_RX_IRQ ? 0x105 : 5;
	lp->mii_if.dev = dev;
	lp->mii_if.read_reg = korina_mii_read;
	lp->mii_if.write_reg = korina_mii_write;
	lp->mii_if.phy_addr = lp->phy_addr;
	lp->mii_if.phy_addr_mask = 0x1F;
	lp->mii_if.reg_mask = 0x1F;

	setup_timer(&lp->media_check_timer, korina_media_timer, reinterpret_cast<unsigned long>(dev));
	INIT_WORK(&lp->restart_task, korina_restart_work);

	// Registered with the carrier on, as the zeroed device has it.
	rc = register_netdev(dev);
	if (rc < 0) {
		printk(KERN_ERR "korina: cannot register net device: %d\n", rc);
		goto probe_err_register;
	}
	printk(KERN_INFO "%s: %s-%s %s\n", dev->name, DRV_NAME, DRV_VERSION, DRV_RELDATE);
	return 0;

probe_err_register:
	kfree(lp->ring_block);
probe_err_rings:
	__iounmap(lp->tx_dma_regs);
probe_err_dma_tx:
	__iounmap(lp->rx_dma_regs);
probe_err_dma_rx:
	__iounmap(lp->eth_regs);
probe_err_out:
	bif->dev = nullptr;
	free_netdev(dev);
	return rc;
}

int korina_platform_remove(platform_device *pdev)
{
	auto *bif = static_cast<korina_device *>(dev_get_platdata(&pdev->dev));
	net_device *dev = bif->dev;
	korina_state *lp = state_of(dev);
	unregister_netdev(dev);
	__iounmap(lp->eth_regs);
	__iounmap(lp->rx_dma_regs);
	__iounmap(lp->tx_dma_regs);
	// The descriptor block goes with the device (it would be lost at
	// every unbind otherwise).
	kfree(lp->ring_block);
	bif->dev = nullptr;
	free_netdev(dev);
	return 0;
}

platform_driver_desc korina_driver = {
	.probe = korina_platform_probe,
	.remove = korina_platform_remove,
	.driver = {.name = "korina"},
};

}  // namespace

int korina_init_module() { return platform_driver_register(&korina_driver); }
device_initcall(korina_init_module);

}  // namespace quarn
