// VIA Rhine 10/100 Ethernet controllers on the PCI bus ("via-rhine"):
// Rhine I, II, III and the Rhine III management adapter. One Ethernet
// device per function; two rings of 64 descriptors in one coherent block
// (receive first); receive and transmit completion in a NAPI poll of
// weight 64; link changes and PCI errors in a work item, a full
// re-initialisation after a transmit timeout in another. The receive
// filters, the PHY, ethtool, statistics and power management are in
// via_rhine_ctl.cpp.
//
// One processor, no preemption. The transmit path runs under the core's
// queue lock and touches only tx_cur and the descriptors it hands out; the
// poll owns tx_dirty and the receive ring. The interrupt handler only
// reads the status, masks the chip and schedules the poll: interrupts stay
// masked until the poll completes. task_lock (a sleeping mutex) orders the
// work items, close and the MII calls.
#include "via_rhine_internal.h"

#include "atomic.h"
#include "cacheflush.h"
#include "delay.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "moduleparam.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "net/utils.h"
#include "pci.h"
#include "pgtable.h"
#include "platform_device.h"
#include "printk.h"
#include "random.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"
#include "timer.h"

namespace quarn {

#define MODULE_PARAM_PREFIX "via_rhine."
// A count of message classes, not a mask: the probe turns 3 into 0x7. Values outside 1 to 31 leave
// msg_enable 0.
int debug = 0;
// Frames shorter than this are copied out of the ring buffer. At 1518 that includes a full
// 1514-byte frame of MTU 1500, so the ring buffers normally stay in the ring.
int rx_copybreak = 1518;
bool avoid_D3 = false;
module_param(debug, int, 0);
module_param(rx_copybreak, int, 0);
module_param(avoid_D3, bool, 0);

namespace {

constexpr const char *DRV_NAME = "via-rhine";
constexpr const char *DRV_VERSION = "1.5.1";
constexpr int RHINE_NAPI_WEIGHT = 64;
constexpr int TX_TIMEOUT = 500;	 // jiffies
constexpr size_t RING_BLOCK_SIZE = 2 * RHINE_RING_SIZE * sizeof(rhine_desc);

// Command words.
constexpr u16 CMD_START = 0x081A;  // start, receiver and transmitter on, no transmit polling
constexpr u16 CMD_STOP = 0x0004;
constexpr u8 CMD_TX_ON = 0x10;
constexpr u8 CMD1_RESET = 0x80, CMD1_TX_DEMAND = 0x20;
constexpr u8 TX_QUEUE0_WAKE = 0x80;

// Receive descriptor bits.
constexpr u32 RX_WHOLE_FRAME = 0x0300;
constexpr u32 RX_ERROR_BITS = 0x8F, RX_LENGTH_ERRORS = 0x30, RX_FIFO_ERRORS = 0x48, RX_FRAME_ERROR = 0x04,
	      RX_CRC_ERROR = 0x02;
constexpr u32 RX_TAG_STRIPPED = 1u << 16;
// Transmit descriptor bits.
constexpr u32 TX_ERROR_SUMMARY = 0x8000, TX_CARRIER_LOST = 0x400, TX_LATE_COLLISION = 0x200,
	      TX_ABORTED = 0x100, TX_HEARTBEAT = 0x80, TX_UNDERFLOW = 0x1800, TX_UNDERFLOW_RHINE_ONE = 0x02;
constexpr u32 TX_INSERT_TAG = 0x20000;

// The registers compared through both windows at probe.
constexpr u8 mmio_verify_registers[] = {RHINE_RX_CONFIG, RHINE_TX_CONFIG, RHINE_INT_ENABLE, RHINE_CONFIG_A,
					0x79,		 0x7A,		  RHINE_CONFIG_D};

struct revision_row {
	u8 below;  // the first revision past the row
	u32 quirks;
};
// Searched from the top for the first row whose limit lies above the revision, so the limits must
// rise. Revision 0x82 passes 0x20, 0x40 and 0x80 and takes the 0x83 row; 0x90 and up match no row
// and get mgmt_quirks.
constexpr revision_row revision_rows[] = {
	{0x20, rhine_quirk_rhine_one | rhine_quirk_enable_mmio},
	{0x40, rhine_quirk_enable_mmio},
	{0x80, rhine_quirk_enable_mmio | rhine_quirk_status_race | rhine_quirk_wol | rhine_quirk_force_reset},
	{0x83, rhine_quirk_enable_mmio | rhine_quirk_internal_phy | rhine_quirk_wol | rhine_quirk_force_reset},
	{0x90, rhine_quirk_enable_mmio | rhine_quirk_internal_phy | rhine_quirk_six_patterns | rhine_quirk_wol |
		       rhine_quirk_force_reset},
};
constexpr u32 mgmt_quirks = rhine_quirk_enable_mmio | rhine_quirk_mgmt | rhine_quirk_internal_phy |
			    rhine_quirk_six_patterns | rhine_quirk_wol | rhine_quirk_force_reset;
static_assert(mgmt_quirks == 0xE43);

u32 quirks_of_revision(u8 revision)
{
	for (const revision_row &row : revision_rows)
		if (revision < row.below)
			return row.quirks;
	return mgmt_quirks;
}

const char *chip_name(u32 quirks)
{
	if (quirks & rhine_quirk_rhine_one)
		return "Rhine";
	if (quirks & rhine_quirk_status_race)
		return "Rhine II";
	if (quirks & rhine_quirk_mgmt)
		return "Rhine III (Management Adapter)";
	return "Rhine III";
}

// Kernel memory as the bus sees it (the bridge maps RAM one to one).
dma_addr_t bus_address(const void *p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)) & KSEG_PHYS_MASK; }

// Streaming mappings: the chip reads what the cache wrote back and the
// processor reads what the chip wrote, not stale lines.
dma_addr_t map_to_device(const void *p, size_t len)
{
	if (len)
		dma_cache_writeback_op(reinterpret_cast<unsigned long>(p), len);
	return bus_address(p);
}
// A receive buffer given to the chip: no line of it stays cached, to be
// read stale or written back over what the chip wrote.
void sync_for_device(const void *p, size_t len)
{
	if (len)
		dma_cache_invalidate_op(reinterpret_cast<unsigned long>(p), len);
}

// Access through the port-I/O window, for the times when the memory window cannot be relied on:
// before enable_mmio and during the EEPROM reload.
u8 pio_read8(const rhine_state *rp, u32 reg) { return ioread8(io_reg(rp->pio, reg)); }
void pio_write8(rhine_state *rp, u32 reg, u8 v) { iowrite8(v, io_reg(rp->pio, reg)); }

// Memory-mapped access is switched on through the port-I/O window.
void enable_mmio(rhine_state *rp)
{
	if (!(rp->quirks & rhine_quirk_enable_mmio))
		return;
	if (rp->quirks & rhine_quirk_rhine_one)
		pio_write8(rp, RHINE_CONFIG_A, pio_read8(rp, RHINE_CONFIG_A) | 0x20);
	else
		pio_write8(rp, RHINE_CONFIG_D, pio_read8(rp, RHINE_CONFIG_D) | 0x80);
}

// Compares a few registers through both windows, so that a memory window that is not switched on
// or does not show this chip is found before the rest of the driver depends on it.
int verify_mmio(pci_dev *pdev, rhine_state *rp)
{
	for (u8 reg : mmio_verify_registers) {
		u8 pio = pio_read8(rp, reg), mmio = ioread8(io_reg(rp->base, reg));
		if (pio != mmio) {
			dev_err(&pdev->dev, "MMIO do not match PIO [%02x] (%02x != %02x)\n", reg, pio, mmio);
			return -EIO;
		}
	}
	return 0;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------

bool rhine_wait_bit(rhine_state *rp, rhine_register r, u8 mask, bool wanted_set)
{
	// At most 1024 tries of 10 microseconds, so a chip that never answers costs a little over 10
	// ms. It is a busy wait and so can also run with bottom halves off.
	for (int i = 0; i < 1024; i++) {
		if (((rhine_read8(rp, r) & mask) != 0) == wanted_set)
			return true;
		udelay(10);
	}
	return false;
}

// Chips with the status race quirk have a second status byte, placed here in bits 16 to 23 so that
// one u32 carries both. rhine_ack_events takes the same layout apart: events 0x080001 writes 0x08
// to the second register and 0x0001 to the first.
u32 rhine_get_events(const rhine_state *rp)
{
	u32 events = rhine_read16(rp, RHINE_INT_STATUS);
	if (rp->quirks & rhine_quirk_status_race)
		events |= static_cast<u32>(rhine_read8(rp, RHINE_INT_STATUS2)) << 16;
	return events;
}

void rhine_ack_events(rhine_state *rp, u32 events)
{
	if (rp->quirks & rhine_quirk_status_race)
		rhine_write8(rp, RHINE_INT_STATUS2, static_cast<u8>(events >> 16));
	rhine_write16(rp, RHINE_INT_STATUS, static_cast<u16>(events));
}

void rhine_update_tallies(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	// The chip's counts are added to the software totals and then cleared, as a count left
	// standing would be added again next time.
	dev->stats.rx_crc_errors += rhine_read16(rp, RHINE_CRC_TALLY);
	dev->stats.rx_missed_errors += rhine_read16(rp, RHINE_MISSED_TALLY);
	// Writing the missed tally clears both; the reads finish the clear.
	rhine_write32(rp, RHINE_MISSED_TALLY, 0);
	(void)rhine_read16(rp, RHINE_CRC_TALLY);
	(void)rhine_read16(rp, RHINE_MISSED_TALLY);
}

namespace {

// ---- Chip reset and register initialisation ---------------------------------------------------

void rhine_chip_reset(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	rhine_write8(rp, RHINE_COMMAND1, CMD1_RESET);
	rhine_flush(rp);
	if (rhine_read8(rp, RHINE_COMMAND1) & CMD1_RESET) {
		netdev_info(dev, "Reset not complete yet. Trying harder.\n");
		if (rp->quirks & rhine_quirk_force_reset)
			rhine_write8(rp, RHINE_MISC_COMMAND, 0x40);
		rhine_wait_bit(rp, RHINE_COMMAND1, CMD1_RESET, false);
	}
	if (rp->msg_enable & RHINE_MSG_HW)
		netdev_info(dev, "Reset %s\n", rhine_read8(rp, RHINE_COMMAND1) & CMD1_RESET ? "failed" : "succeeded");
}

void rhine_reload_eeprom(rhine_state *rp)
{
	pio_write8(rp, RHINE_EEPROM, 0x20);
	int i;
	for (i = 0; i < 1024; i++)
		if (!(pio_read8(rp, RHINE_EEPROM) & 0x20))
			break;
	if (i > 512)
		pr_info("via_rhine: %4d cycles used @ %s:%d\n", i, "rhine_reload_eeprom", 721);
	// The reload rewrote the configuration registers.
	enable_mmio(rp);
	if (rp->quirks & rhine_quirk_wol)
		rhine_write8(rp, RHINE_CONFIG_A, rhine_read8(rp, RHINE_CONFIG_A) & 0xFC);
}

// Programs a freshly reset chip whose rings are already built. The ring addresses go in before the
// receiver and transmitter start, and NAPI is enabled before the interrupts: the first interrupt
// masks the chip, and without a poll that can run nothing would unmask it.
void init_registers(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	for (int i = 0; i < 6; i++)
		rhine_write8(rp, static_cast<rhine_register>(RHINE_STATION + i), dev->address[i]);
	rhine_write16(rp, RHINE_BUS_CONFIG, 0x0006);
	rhine_write8(rp, RHINE_TX_CONFIG, RHINE_TX_THRESH_START);
	rp->tx_thresh = RHINE_TX_THRESH_START;
	rhine_write32(rp, RHINE_RX_RING, rp->rx_ring_dma);
	rhine_write32(rp, RHINE_TX_RING, rp->tx_ring_dma);
	rhine_set_rx_mode(dev);
	if (rp->quirks & rhine_quirk_mgmt) {
		rhine_cam_mask_set(rp->base, 0);
		rhine_vlan_cam_mask_set(rp->base, 0);
		rhine_write8(rp, RHINE_TX_CONFIG, rhine_read8(rp, RHINE_TX_CONFIG) | 0x01);
		rhine_write8(rp, RHINE_BUS_CONFIG1, rhine_read8(rp, RHINE_BUS_CONFIG1) & ~0x80);
	}
	napi_enable(&rp->napi);
	rhine_write16(rp, RHINE_INT_ENABLE, RHINE_INT_MASK_NORMAL);
	rhine_write16(rp, RHINE_COMMAND, CMD_START);
	rhine_check_media(dev, 1);
}

// ---- Rings --------------------------------------------------------------------------------------

bool give_rx_buffer(net_device *dev, unsigned int entry)
{
	rhine_state *rp = rhine_of(dev);
	skbuff *skb = __netdev_alloc_skb_ip_align(dev, rp->rx_buf_size, GFP_ATOMIC);
	// On failure the entry stays without a buffer. The caller must then keep the descriptor from
	// the chip and try again later.
	if (!skb)
		return false;
	rp->rx_buffers[entry] = skb;
	sync_for_device(skb->data, rp->rx_buf_size);
	rp->rx_buffers_dma[entry] = bus_address(skb->data);
	rp->rx_ring[entry].addr = rp->rx_buffers_dma[entry];
	return true;
}

// Each descriptor starts as the driver's (status 0) and goes to the chip only once it has a
// buffer. The next links close the ring at the last entry.
void init_rx_ring(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	rp->rx_cur = rp->rx_dirty = 0;
	rp->rx_buf_size = dev->mtu <= 1500 ? RHINE_BOUNCE_SIZE : dev->mtu + 32;
	rp->rx_head = &rp->rx_ring[0];
	for (unsigned int i = 0; i < RHINE_RING_SIZE; i++) {
		rp->rx_ring[i].status = 0;
		rp->rx_ring[i].length = rp->rx_buf_size;
		rp->rx_ring[i].next = rp->rx_ring_dma + ((i + 1) % RHINE_RING_SIZE) * sizeof(rhine_desc);
		rp->rx_buffers[i] = nullptr;
	}
	unsigned int i;
	for (i = 0; i < RHINE_RING_SIZE; i++) {
		if (!give_rx_buffer(dev, i))
			break;
		rp->rx_ring[i].status = RHINE_DESC_OWNED;
	}
	// rx_dirty trails rx_cur by the number of entries without a buffer. With all 64 filled it is
	// 0. With 60 filled it is -4 as an unsigned number, rx_cur - rx_dirty is 4, and the refill in
	// rhine_rx starts at entry 60. The wrap works because the ring size is a power of two.
	rp->rx_dirty = i - RHINE_RING_SIZE;
}

void free_rx_ring(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	for (unsigned int i = 0; i < RHINE_RING_SIZE; i++) {
		rp->rx_ring[i].status = 0;
		rp->rx_ring[i].addr = RHINE_POISON;
		if (rp->rx_buffers[i])
			dev_kfree_skb_any(rp->rx_buffers[i]);
		rp->rx_buffers[i] = nullptr;
	}
}

void init_tx_ring(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	rp->tx_cur = rp->tx_dirty = 0;
	for (unsigned int i = 0; i < RHINE_RING_SIZE; i++) {
		rp->tx_ring[i].status = 0;
		rp->tx_ring[i].length = RHINE_TX_WORD1;
		rp->tx_ring[i].next = rp->tx_ring_dma + ((i + 1) % RHINE_RING_SIZE) * sizeof(rhine_desc);
		rp->tx_buffers[i] = nullptr;
		rp->tx_bounce[i] = rp->tx_bounce_block ? rp->tx_bounce_block + i * RHINE_BOUNCE_SIZE : nullptr;
	}
	// The byte queue limits weigh sent against completed bytes. Frames thrown away with the old
	// ring will never be completed, so the account starts again at zero.
	netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
}

void free_tx_ring(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	for (unsigned int i = 0; i < RHINE_RING_SIZE; i++) {
		rp->tx_ring[i].status = 0;
		rp->tx_ring[i].length = RHINE_TX_WORD1;
		rp->tx_ring[i].addr = RHINE_POISON;
		if (rp->tx_buffers[i])
			dev_kfree_skb_any(rp->tx_buffers[i]);
		rp->tx_buffers[i] = nullptr;
		rp->tx_bounce[i] = nullptr;
	}
}

// ---- Transmit -----------------------------------------------------------------------------------

int rhine_xmit_frame(skbuff *skb, net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	// skb_pad zeroes the bytes behind the frame but leaves len alone, so the descriptor's length
	// is raised separately below: a 42-byte frame goes out as 60 bytes, the last 18 of them zero.
	if (skb->len < ETH_ZLEN) {
		if (skb_pad(skb, static_cast<int>(ETH_ZLEN - skb->len)))
			return NETDEV_TX_OK;  // skb_pad freed it
	}
	// tx_cur and tx_dirty run freely and are reduced only to index the ring. Their difference is
	// the number of frames in flight, also after they wrap.
	unsigned int entry = rp->tx_cur % RHINE_RING_SIZE;
	rp->tx_buffers[entry] = skb;
	rhine_desc *td = &rp->tx_ring[entry];

	if ((rp->quirks & rhine_quirk_rhine_one) &&
	    ((reinterpret_cast<uintptr_t>(skb->data) & 3) || skb_is_nonlinear(skb) ||
	     skb->checksum_state == CHECKSUM_PARTIAL)) {
		// The Rhine I takes only 4-byte aligned linear frames.
		if (skb->len > RHINE_BOUNCE_SIZE) {
			// Too large for a bounce slot. tx_cur has not moved and the queue limits have not
			// counted the frame, so nothing more needs undoing.
			dev_kfree_skb_any(skb);
			rp->tx_buffers[entry] = nullptr;
			dev->stats.tx_dropped++;
			return NETDEV_TX_OK;
		}
		u8 *bounce = rp->tx_bounce[entry];
		// Gathers the fragments into one piece and computes the pending checksum, which the probe
		// offered to the stack as NETIF_F_HW_CSUM for this chip.
		skb_copy_and_csum_dev(skb, bounce);
		if (skb->len < ETH_ZLEN)
			memset(bounce + skb->len, 0, ETH_ZLEN - skb->len);
		rp->tx_buffers_dma[entry] = 0;
		td->addr = rp->tx_bounce_block_dma + entry * RHINE_BOUNCE_SIZE;
	} else {
		rp->tx_buffers_dma[entry] = map_to_device(skb->data, skb->len);
		td->addr = rp->tx_buffers_dma[entry];
	}

	u32 length = skb->len < ETH_ZLEN ? ETH_ZLEN : skb->len;
	td->length = length | RHINE_TX_WORD1;
	bool tagged = skb_vlan_tag_present(skb);
	u32 status = 0;
	if (tagged) {
		u16 tag = skb_vlan_tag_get(skb);
		// The descriptor takes the 12-bit VLAN id with the three priority bits directly above it;
		// the tag bit between them is dropped. Tag 0xA005 (priority 5, id 5) gives 0x5005, which
		// goes into the upper half of the status word.
		status = static_cast<u32>((tag & 0x0FFF) | ((tag & 0xE000) >> 1)) << 16;
		td->length |= TX_INSERT_TAG;
	}
	// Counts skb->len, not the padded length, because rhine_tx reports the same field back and the
	// two sums must match.
	netdev_tx_sent_queue(netdev_get_tx_queue(dev, 0), skb->len);

	// Ownership is the last thing written to the descriptor. The barrier before it makes address
	// and length visible first, or the chip could fetch a half-filled descriptor; the one after it
	// keeps the hand-over ahead of the transmit demand.
	smp_mb();
	td->status = status | RHINE_DESC_OWNED;
	smp_mb();
	rp->tx_cur++;

	if (tagged)
		rhine_write8(rp, RHINE_TX_QUEUE_WAKE, rhine_read8(rp, RHINE_TX_QUEUE_WAKE) | TX_QUEUE0_WAKE);
	rhine_write8(rp, RHINE_COMMAND1, rhine_read8(rp, RHINE_COMMAND1) | CMD1_TX_DEMAND);
	rhine_flush(rp);

	// The queue stops at RHINE_TX_QUEUE_LEN frames in flight; rhine_tx wakes it once fewer than
	// RHINE_TX_WAKE_BELOW remain.
	if (rp->tx_cur == rp->tx_dirty + RHINE_TX_QUEUE_LEN)
		netif_stop_queue(dev);
	return NETDEV_TX_OK;
}

// A higher threshold makes the chip hold more of a frame before it starts to send, which helps
// against underruns on a slow bus. It climbs in steps of 0x20 up to the maximum; init_registers
// puts it back to the starting value.
void raise_tx_thresh(rhine_state *rp)
{
	if (rp->tx_thresh < RHINE_TX_THRESH_MAX) {
		rp->tx_thresh = static_cast<u8>(rp->tx_thresh + 0x20);
		rhine_write8(rp, RHINE_TX_CONFIG, static_cast<u8>((rhine_read8(rp, RHINE_TX_CONFIG) & 0x7F) | rp->tx_thresh));
	}
}

// Runs after rhine_tx has released the finished frames, so tx_dirty names the oldest one still to
// be sent, which is where the transmitter has to resume.
void rhine_tx_errors(net_device *dev, u32 events)
{
	rhine_state *rp = rhine_of(dev);
	bool verbose = rp->msg_enable & RHINE_MSG_TX_ERR;
	if ((events & RHINE_INT_TX_ABORT) && verbose)
		netdev_info(dev, "Abort %08x, frame dropped\n", events);
	if (events & RHINE_INT_TX_UNDERRUN) {
		raise_tx_thresh(rp);
		if (verbose)
			netdev_info(dev, "Transmitter underrun, Tx threshold now %02x\n", rp->tx_thresh);
	}
	if ((events & RHINE_INT_TX_RACE) && verbose)
		netdev_info(dev, "Tx descriptor write-back race\n");
	if ((events & RHINE_INT_TX_ERRORS) == RHINE_INT_TX_ERROR) {
		raise_tx_thresh(rp);
		if (verbose)
			netdev_info(dev, "Unspecified error. Tx threshold now %02x\n", rp->tx_thresh);
	}

	// The status is read again because another error may have come up meanwhile. In that case the
	// transmitter is not restarted here; the new event is still unacknowledged and left to a later
	// poll.
	u32 again = rhine_get_events(rp);
	if (!(again & RHINE_INT_TX_ERRORS)) {
		unsigned int entry = rp->tx_dirty % RHINE_RING_SIZE;
		// The transmitter went off with the error, so its ring pointer is set by hand to the
		// oldest pending descriptor: with tx_dirty 70 that is entry 6.
		rhine_write32(rp, RHINE_TX_RING, rp->tx_ring_dma + entry * sizeof(rhine_desc));
		rhine_write8(rp, RHINE_COMMAND, rhine_read8(rp, RHINE_COMMAND) | CMD_TX_ON);
		if (rp->tx_ring[entry].length & TX_INSERT_TAG)
			rhine_write8(rp, RHINE_TX_QUEUE_WAKE, rhine_read8(rp, RHINE_TX_QUEUE_WAKE) | TX_QUEUE0_WAKE);
		rhine_write8(rp, RHINE_COMMAND1, rhine_read8(rp, RHINE_COMMAND1) | CMD1_TX_DEMAND);
		rhine_flush(rp);
	} else if (verbose) {
		netdev_info(dev, "another error occurred %08x\n", again);
	}
}

void rhine_tx(net_device *dev, u32 events)
{
	rhine_state *rp = rhine_of(dev);
	// An error turns the transmitter off. Until CMD_TX_ON drops, the chip may still be writing a
	// descriptor back, so the ring is read only after the wait has succeeded or run out.
	if ((events & RHINE_INT_TX_ERRORS) && !rhine_wait_bit(rp, RHINE_COMMAND, CMD_TX_ON, false) &&
	    (rp->msg_enable & RHINE_MSG_TX_ERR))
		netdev_warn(dev, "Tx still on\n");

	bool rhine_one = rp->quirks & rhine_quirk_rhine_one;
	u32 underflow = rhine_one ? TX_UNDERFLOW | TX_UNDERFLOW_RHINE_ONE : TX_UNDERFLOW;
	unsigned int bytes = 0;
	// The ring and the oldest frame's number in registers: the release
	// of each frame is a call that could write anything.
	rhine_desc *ring = rp->tx_ring;
	// The loop's increment moves tx_dirty on only after a frame has been fully released, and a
	// break leaves it at the frame that stopped the loop.
	for (unsigned int dirty = rp->tx_dirty; dirty != rp->tx_cur; rp->tx_dirty = ++dirty) {
		unsigned int entry = dirty % RHINE_RING_SIZE;
		u32 status = ring[entry].status;
		if (status & RHINE_DESC_OWNED)
			break;
		skbuff *skb = rp->tx_buffers[entry];
		if (status & TX_ERROR_SUMMARY) {
			dev->stats.tx_errors++;
			if (status & TX_CARRIER_LOST)
				dev->stats.tx_carrier_errors++;
			if (status & TX_LATE_COLLISION)
				dev->stats.tx_window_errors++;
			if (status & TX_ABORTED)
				dev->stats.tx_aborted_errors++;
			if (status & TX_HEARTBEAT)
				dev->stats.tx_heartbeat_errors++;
			if (status & underflow) {
				// The frame goes again once the transmitter is restarted.
				dev->stats.tx_fifo_errors++;
				// Back to the chip with its buffer kept. The break leaves tx_dirty at this entry,
				// and rhine_tx_errors points the transmitter at it.
				ring[entry].status = RHINE_DESC_OWNED;
				break;
			}
		} else {
			dev->stats.collisions += rhine_one ? (status >> 3) & 0xF : status & 0xF;
			rp->tx_packets++;
			rp->tx_bytes += skb->len;
		}
		// Failed frames count too: the queue limits need each byte given to netdev_tx_sent_queue
		// back, whether or not it reached the wire.
		bytes += skb->len;
		consume_skb(skb);  // the poll: softirq context
		rp->tx_buffers[entry] = nullptr;
	}
	netdev_tx_completed_queue(netdev_get_tx_queue(dev, 0), bytes);
	if (rp->tx_cur - rp->tx_dirty < RHINE_TX_WAKE_BELOW && netif_queue_stopped(dev))
		netif_wake_queue(dev);

	if (events & RHINE_INT_TX_ERRORS)
		rhine_tx_errors(dev, events);
}

// ---- Receive ------------------------------------------------------------------------------------

// The tag the chip stripped, behind the frame at a 4-byte boundary.
u16 stripped_tag(const u8 *data, u32 frame_length)
{
	// frame_length includes the CRC. For 67 bytes, (67 + 3) & ~3 is 68, so the tag lies at offsets
	// 70 and 71, high byte first.
	const u8 *p = data + ((frame_length + 3) & ~3u) + 2;
	return static_cast<u16>(p[0] << 8 | p[1]);
}

// A whole good frame of the descriptor at entry, up the stack: copied
// into a buffer of its size when shorter than rx_copybreak (the ring
// buffer stays), else the ring buffer itself. False when the descriptor
// has no buffer.
bool rhine_rx_frame(net_device *dev, unsigned int entry, u32 status)
{
	rhine_state *rp = rhine_of(dev);
	skbuff *ring_skb = rp->rx_buffers[entry];
	if (!ring_skb)
		return false;
	u32 frame_length = (status >> 16) & 0x7FFF;
	// The chip's length counts the 4 CRC bytes, which are not passed up; a length below 4 becomes
	// 0 instead of wrapping.
	unsigned int length = frame_length >= 4 ? frame_length - 4 : 0;
	bool tagged = rp->rx_ring[entry].length & RX_TAG_STRIPPED;
	// No line of the buffer is cached: it was invalidated when given to
	// the chip, and this processor does not load ahead.
	u16 tag = tagged ? stripped_tag(ring_skb->data, frame_length) : 0;

	skbuff *skb = nullptr;
	// In the poll: from its own fragment cache, without interrupt masking.
	if (length < static_cast<unsigned int>(rx_copybreak))
		skb = __napi_alloc_skb(&rp->napi, length, GFP_ATOMIC);
	if (skb) {
		memcpy(skb_put(skb, length), ring_skb->data, length);
	} else {
		// Either the frame is long or there was no memory for a copy. The ring buffer itself goes
		// up the stack, and the null makes the refill allocate another.
		skb = ring_skb;
		rp->rx_buffers[entry] = nullptr;
		skb_put(skb, length);
	}
	if (tagged)
		__vlan_hwaccel_put_tag(skb, ETH_P_8021Q, tag);
	skb->protocol = eth_type_trans(skb, dev);
	netif_receive_skb_sk(nullptr, skb);
	rp->rx_packets++;
	rp->rx_bytes += length;
	return true;
}

// Takes at most limit finished descriptors, then gives back as many as it can. rx_cur - rx_dirty
// counts the descriptors not yet returned; at RHINE_RING_SIZE all of them are the driver's and
// there is nothing to read.
int rhine_rx(net_device *dev, int limit)
{
	rhine_state *rp = rhine_of(dev);
	int count = 0;
	while (count < limit && rp->rx_cur - rp->rx_dirty < RHINE_RING_SIZE) {
		u32 status = rp->rx_head->status;
		if (status & RHINE_DESC_OWNED)
			break;
		unsigned int entry = rp->rx_cur % RHINE_RING_SIZE;
		u32 frame_length = (status >> 16) & 0x7FFF;
		if ((status & RX_WHOLE_FRAME) != RX_WHOLE_FRAME) {
			// Per frame, from the wire: rate-limited like every
			// networking warning.
			if (net_ratelimit()) {
				netdev_warn(dev, "Oversized Ethernet frame spanned multiple buffers, entry %#x length %d status %08x!\n",
					    entry, static_cast<int>(frame_length), status);
				netdev_warn(dev, "Oversized Ethernet frame %p vs %p\n", static_cast<void *>(rp->rx_head),
					    static_cast<void *>(&rp->rx_ring[entry]));
			}
			dev->stats.rx_length_errors++;
		} else if (status & RX_ERROR_BITS) {
			dev->stats.rx_errors++;
			if (status & RX_LENGTH_ERRORS)
				dev->stats.rx_length_errors++;
			if (status & RX_FIFO_ERRORS)
				dev->stats.rx_fifo_errors++;
			if (status & RX_FRAME_ERROR)
				dev->stats.rx_frame_errors++;
			if (status & RX_CRC_ERROR)
				dev->stats.rx_crc_errors++;
		} else if (!rhine_rx_frame(dev, entry, status)) {
			netdev_err(dev, "Inconsistent Rx descriptor chain\n");
			break;
		}
		rp->rx_cur++;
		rp->rx_head = &rp->rx_ring[rp->rx_cur % RHINE_RING_SIZE];
		count++;
	}

	// Refill: every descriptor taken goes back to the chip, with a buffer
	// (a kept one synchronised again: what was read of it is cached).
	for (; rp->rx_cur - rp->rx_dirty > 0; rp->rx_dirty++) {
		unsigned int entry = rp->rx_dirty % RHINE_RING_SIZE;
		if (!rp->rx_buffers[entry]) {
			// Without memory the refill stops here, and the next call resumes at this same entry,
			// because descriptors return to the chip in ring order.
			if (!give_rx_buffer(dev, entry))
				break;
		} else {
			sync_for_device(rp->rx_buffers[entry]->data, rp->rx_buf_size);
		}
		// This also clears RX_TAG_STRIPPED, which is read from the same word, so the next frame
		// does not inherit it.
		rp->rx_ring[entry].length = rp->rx_buf_size;
		smp_mb();
		rp->rx_ring[entry].status = RHINE_DESC_OWNED;
	}
	return count;
}

int rhine_napi_poll(napi_context *napi, int budget)
{
	rhine_state *rp = container_of(napi, &rhine_state::napi);
	net_device *dev = rp->dev;
	u16 enable_mask = RHINE_INT_MASK_NORMAL;

	u32 events = rhine_get_events(rp);
	// Acknowledged before the rings are looked at, so a frame that arrives during the work raises
	// its event anew. Slow events stay pending for the work item, which acknowledges them itself.
	rhine_ack_events(rp, events & ~RHINE_INT_SLOW);

	int work_done = 0;
	if (events & RHINE_INT_RX)
		work_done = rhine_rx(dev, budget);
	if (events & RHINE_INT_TX)
		rhine_tx(dev, events);
	if (events & RHINE_INT_STATS_MAX)
		rhine_update_tallies(dev);
	if (events & RHINE_INT_SLOW) {
		// The slow events are still set in the chip. Left unmasked, they would interrupt again at
		// once and go on until the work item had run.
		enable_mask = RHINE_INT_MASK_SLOW_HELD;
		schedule_work(&rp->slow_event_work);
	}
	// A poll that used up its budget stays scheduled with the chip masked. Otherwise NAPI is
	// completed before the interrupts return: an interrupt ahead of that would find the poll still
	// scheduled, start no new one and leave the chip masked.
	if (work_done < budget) {
		napi_complete_done(napi, work_done);
		rhine_write16(rp, RHINE_INT_ENABLE, enable_mask);
	}
	return work_done;
}

// The line is shared, so a call with none of this chip's events is reported as ignored. Otherwise
// the chip stays masked until the poll or a work item writes the mask back. Nothing is
// acknowledged here, because the poll reads the status again.
int rhine_irq(unsigned int, void *cookie)
{
	auto *dev = static_cast<net_device *>(cookie);
	rhine_state *rp = rhine_of(dev);
	u32 events = rhine_get_events(rp);
	int handled = IRQ_IGNORED;
	if (events & RHINE_INT_HANDLED) {
		rhine_write16(rp, RHINE_INT_ENABLE, 0);
		napi_schedule_irqoff(&rp->napi);
		handled = IRQ_CLAIMED;
	}
	if ((events & RHINE_INT_UNEXPECTED) && (rp->msg_enable & RHINE_MSG_INTR))
		netdev_err(dev, "Something Wicked happened! %08x\n", events);
	return handled;
}

// ---- Work items ---------------------------------------------------------------------------------

void rhine_slow_event_work(work_struct *work)
{
	rhine_state *rp = container_of(work, &rhine_state::slow_event_work);
	net_device *dev = rp->dev;
	mutex_lock(&rp->task_lock);
	// rhine_if_down clears task_enable under the same mutex, so a work item that runs late leaves
	// a closed device alone.
	if (rp->task_enable) {
		u32 events = rhine_get_events(rp);
		rhine_ack_events(rp, events & RHINE_INT_SLOW);
		if (events & RHINE_INT_LINK_CHANGE)
			rhine_check_media(dev, 0);
		if ((events & RHINE_INT_PCI_ERROR) && (rp->msg_enable & RHINE_MSG_HW))
			netdev_warn(dev, "PCI error\n");
		// The poll left the slow events masked; now that they are acknowledged they can be let in
		// again.
		rhine_write16(rp, RHINE_INT_ENABLE, RHINE_INT_MASK_NORMAL);
	}
	mutex_unlock(&rp->task_lock);
}

void rhine_reset_work(work_struct *work)
{
	rhine_state *rp = container_of(work, &rhine_state::reset_work);
	net_device *dev = rp->dev;
	mutex_lock(&rp->task_lock);
	if (rp->task_enable) {
		// napi_disable waits for a running poll and may sleep, so it comes before bottom halves go
		// off. It also keeps the poll away from the rings while they are rebuilt; init_registers
		// enables it again.
		napi_disable(&rp->napi);
		local_bh_disable();
		netif_tx_stop_all_queues(dev);
		local_bh_enable();

		local_bh_disable();
		free_tx_ring(dev);
		free_rx_ring(dev);
		init_tx_ring(dev);
		init_rx_ring(dev);
		rhine_chip_reset(dev);
		init_registers(dev);
		local_bh_enable();

		// Otherwise the watchdog would still measure from the last frame before the reset and
		// could expire again at once.
		dev->last_tx_jiffies = static_cast<u32>(jiffies);
		dev->stats.tx_errors++;
		netif_wake_queue(dev);
	}
	mutex_unlock(&rp->task_lock);
}

// The watchdog runs from a timer, where sleeping is not allowed. The reset takes a sleeping mutex,
// so it is left to the work item.
void rhine_watchdog_expired(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	netdev_warn(dev, "Transmit timed out, status %04x, PHY status %04x, resetting...\n",
		    rhine_read16(rp, RHINE_INT_STATUS), rhine_mii_read(dev, rp->mii_if.phy_addr, MII_BMSR));
	schedule_work(&rp->reset_work);
}

// ---- Up and down --------------------------------------------------------------------------------

int rhine_if_up(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	int rc = request_irq(rp->irq, rhine_irq, IRQA_SHARED, dev->name, dev);
	if (rc)
		return rc;

	void *ring = mips_dma_alloc_coherent(&rp->pdev->dev, RING_BLOCK_SIZE, &rp->rx_ring_dma, GFP_ATOMIC);
	if (!ring) {
		netdev_err(dev, "Could not allocate DMA memory\n");
		free_irq(rp->irq, dev);
		return -ENOMEM;
	}
	if (rp->quirks & rhine_quirk_rhine_one) {
		rp->tx_bounce_block = static_cast<u8 *>(mips_dma_alloc_coherent(
			&rp->pdev->dev, RHINE_BOUNCE_SIZE * RHINE_RING_SIZE, &rp->tx_bounce_block_dma, GFP_ATOMIC));
		if (!rp->tx_bounce_block) {
			mips_dma_free_coherent(&rp->pdev->dev, RING_BLOCK_SIZE, ring, rp->rx_ring_dma);
			free_irq(rp->irq, dev);
			return -ENOMEM;
		}
	}
	rp->rx_ring = static_cast<rhine_desc *>(ring);
	// Both rings share the one block: receive at the start, transmit RHINE_RING_SIZE descriptors
	// further on, by virtual and by bus address alike.
	rp->tx_ring = rp->rx_ring + RHINE_RING_SIZE;
	rp->tx_ring_dma = rp->rx_ring_dma + RHINE_RING_SIZE * sizeof(rhine_desc);

	init_rx_ring(dev);
	init_tx_ring(dev);
	rhine_chip_reset(dev);
	mutex_lock(&rp->task_lock);
	rp->task_enable = 1;
	mutex_unlock(&rp->task_lock);
	init_registers(dev);
	netif_start_queue(dev);
	return 0;
}

int rhine_if_down(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	mutex_lock(&rp->task_lock);
	// Cleared first, so that a work item already waiting for the lock, or starting later, finds it
	// 0. The lock is released before the cancelling: cancel_work_sync waits for an item that
	// itself takes task_lock, and holding it there would deadlock.
	rp->task_enable = 0;
	mutex_unlock(&rp->task_lock);
	cancel_work_sync(&rp->reset_work);
	cancel_work_sync(&rp->slow_event_work);
	// This follows the cancelling of the work items because rhine_reset_work enables NAPI again.
	napi_disable(&rp->napi);
	netif_stop_queue(dev);

	// Loopback: whatever the chip still holds is not sent.
	rhine_write8(rp, RHINE_TX_CONFIG, static_cast<u8>(rp->tx_thresh | 0x02));
	rhine_write16(rp, RHINE_INT_ENABLE, 0);
	rhine_write16(rp, RHINE_COMMAND, CMD_STOP);
	free_irq(rp->irq, dev);

	// The buffers and rings go only after the chip has been told to stop and the interrupt is
	// released, as either could still use them.
	free_rx_ring(dev);
	free_tx_ring(dev);
	mips_dma_free_coherent(&rp->pdev->dev, RING_BLOCK_SIZE, rp->rx_ring, rp->rx_ring_dma);
	rp->rx_ring = rp->tx_ring = nullptr;
	if (rp->tx_bounce_block)
		mips_dma_free_coherent(&rp->pdev->dev, RHINE_BOUNCE_SIZE * RHINE_RING_SIZE, rp->tx_bounce_block,
				       rp->tx_bounce_block_dma);
	rp->tx_bounce_block = nullptr;
	return 0;
}

const netdev_driver_ops rhine_netdev_ops = {
	.bring_up = rhine_if_up,
	.bring_down = rhine_if_down,
	.transmit_frame = rhine_xmit_frame,
	.apply_rx_mode = rhine_set_rx_mode,
	.set_mac_address = eth_mac_addr,
	.validate_addr = eth_validate_addr,
	.private_ioctl = rhine_mii_ioctl,
	.change_mtu = eth_change_mtu,
	.tx_watchdog_expired = rhine_watchdog_expired,
	.read_stats64 = rhine_read_stats64,
	.vlan_filter_add = rhine_vlan_filter_add,
	.vlan_filter_del = rhine_vlan_filter_del,
};

// ---- Probe and remove ---------------------------------------------------------------------------

int rhine_pci_probe(pci_dev *pdev, const pci_id_entry *)
{
	static bool banner_printed;
	if (!banner_printed) {
		pr_info("%s: v%s, a driver for VIA Rhine Ethernet controllers\n", DRV_NAME, DRV_VERSION);
		banner_printed = true;
	}
	int rc = pci_enable_device(pdev);
	if (rc)
		return rc;

	u32 quirks = quirks_of_revision(pdev->revision);
	u32 window = quirks & rhine_quirk_rhine_one ? 128 : 256;
	net_device *dev;
	rhine_state *rp;
	iomem_ptr pio, base;

	if (pci_resource_len(pdev, 0) < window || pci_resource_len(pdev, 1) < window) {
		dev_err(&pdev->dev, "Insufficient PCI resources, aborting\n");
		rc = -EIO;
		goto err_disable;
	}
	pci_set_master(pdev);
	rc = pci_request_regions(pdev, DRV_NAME);
	if (rc)
		goto err_disable;
	pio = pci_iomap(pdev, 0, window);
	base = pci_iomap(pdev, 1, window);
	if (!base || !pio) {
		dev_err(&pdev->dev, "ioremap failed for device %s, region 0x%X @ 0x%lX\n", pci_name(pdev), window,
			static_cast<unsigned long>(pci_resource_start(pdev, 1)));
		rc = -EIO;
		goto err_unmap;
	}
	if (pdev->dma_mask < 0xFFFFFFFFull) {
		dev_err(&pdev->dev, "32-bit DMA addresses not supported by the card!?\n");
		rc = -EIO;
		goto err_unmap;
	}

	dev = alloc_etherdev_mqs(sizeof(rhine_state), 1, 1);
	if (!dev) {
		rc = -ENOMEM;
		goto err_unmap;
	}
	dev->dev.parent = &pdev->dev;
	rp = rhine_of(dev);
	rp->dev = dev;
	rp->pdev = pdev;
	rp->pio = pio;
	rp->base = base;
	rp->irq = static_cast<int>(pdev->irq);
	rp->quirks = quirks;
	rp->msg_enable = debug >= 1 && debug <= 31 ? (1u << debug) - 1 : 0;

	enable_mmio(rp);
	rc = verify_mmio(pdev, rp);
	if (rc)
		goto err_free;

	rhine_power_init(dev);
	rhine_chip_reset(dev);
	if (quirks & rhine_quirk_rhine_one)
		msleep(5);
	if (dev->dev.parent->bus == &pci_bus_type)
		rhine_reload_eeprom(rp);

	for (int i = 0; i < 6; i++)
		dev->address[i] = rhine_read8(rp, static_cast<rhine_register>(RHINE_STATION + i));
	if (!is_valid_ether_addr(dev->address)) {
		dev_err(&pdev->dev, "Invalid MAC address: %pM\n", dev->address);
		dev->addr_assign_type = 1;
		get_random_bytes(dev->address, 6);
		// Bit 0 cleared makes the address unicast, bit 1 set marks it as locally administered: a
		// random 0x35 becomes 0x36.
		dev->address[0] = static_cast<u8>((dev->address[0] & ~0x01) | 0x02);
		dev_info(&pdev->dev, "Using random MAC address: %pM\n", dev->address);
	}

	mutex_init(&rp->task_lock);
	INIT_WORK(&rp->reset_work, rhine_reset_work);
	INIT_WORK(&rp->slow_event_work, rhine_slow_event_work);
	rp->mii_if.dev = dev;
	rp->mii_if.read_reg = rhine_mii_read;
	rp->mii_if.write_reg = rhine_mii_write;
	rp->mii_if.phy_addr_mask = 0x1F;
	rp->mii_if.reg_mask = 0x1F;
	// An internal PHY is at address 1; for the other chips the address is read from a register.
	rp->mii_if.phy_addr = quirks & rhine_quirk_internal_phy ? 1 : rhine_read8(rp, RHINE_MII_PHY);
	dev->base_addr = pci_resource_start(pdev, 1);
	dev->irq = rp->irq;
	dev->driver_ops = &rhine_netdev_ops;
	dev->ethtool_ops = &rhine_ethtool_ops;
	dev->watchdog_timeout = TX_TIMEOUT;
	netif_napi_add(dev, &rp->napi, rhine_napi_poll, RHINE_NAPI_WEIGHT);
	if (quirks & rhine_quirk_rhine_one)
		dev->features |= NETIF_F_SG | NETIF_F_HW_CSUM;
	if (quirks & rhine_quirk_mgmt)
		dev->features |= NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX | NETIF_F_HW_VLAN_CTAG_FILTER;

	// Registered with the carrier on, as the zeroed device has it; the
	// PHY's status below turns it off where there is no link.
	rc = register_netdev(dev);
	if (rc)
		goto err_free;

	dev_set_drvdata(&pdev->dev, dev);
	netdev_info(dev, "VIA %s at 0x%lx, %pM, IRQ %d\n", chip_name(quirks), static_cast<unsigned long>(dev->base_addr),
		    dev->address, rp->irq);
	{
		int phy = rp->mii_if.phy_addr;
		int status = rhine_mii_read(dev, phy, MII_BMSR);
		int control = rhine_mii_read(dev, phy, MII_BMCR);
		rhine_mii_write(dev, phy, MII_BMCR, control & ~0x400);
		// All ones or all zeros is what a bus without an answering PHY reads as; the carrier is
		// then left as it was.
		if (status != 0xFFFF && status != 0) {
			rp->mii_if.advertising = rhine_mii_read(dev, phy, MII_ADVERTISE);
			netdev_info(dev, "MII PHY found at address %d, status 0x%04x advertising %04x Link %04x\n", phy,
				    status, rp->mii_if.advertising, rhine_mii_read(dev, phy, MII_LPA));
			if (status & BMSR_LSTATUS)
				netif_carrier_on(dev);
			else
				netif_carrier_off(dev);
		}
	}
	if (avoid_D3 && (rp->msg_enable & RHINE_MSG_PROBE))
		netdev_info(dev, "No D3 power state at shutdown\n");
	return 0;

// The labels undo the probe in reverse order and fall through. err_unmap is also reached with only
// one of the two windows mapped, hence the null tests.
err_free:
	free_netdev(dev);
err_unmap:
	if (base)
		pci_iounmap(pdev, const_cast<void *>(base));
	if (pio)
		pci_iounmap(pdev, const_cast<void *>(pio));
	pci_release_regions(pdev);
err_disable:
	pci_disable_device(pdev);
	return rc;
}

void rhine_pci_remove(pci_dev *pdev)
{
	auto *dev = static_cast<net_device *>(dev_get_drvdata(&pdev->dev));
	rhine_state *rp = rhine_of(dev);
	// Unregistering comes first because it closes a device that is still up, and closing needs the
	// registers. rp lives inside dev, so free_netdev has to follow its last use.
	unregister_netdev(dev);
	pci_iounmap(pdev, const_cast<void *>(rp->base));
	pci_iounmap(pdev, const_cast<void *>(rp->pio));
	pci_release_regions(pdev);
	free_netdev(dev);
	pci_disable_device(pdev);
}

const pci_id_entry rhine_pci_ids[] = {
	{0x1106, 0x3043, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{0x1106, 0x3065, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{0x1106, 0x3106, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{0x1106, 0x3053, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
	{0, 0, 0, 0, 0, 0, 0},
};

pci_driver_descriptor rhine_pci_driver = {
	.name = DRV_NAME,
	.id_table = rhine_pci_ids,
	.probe = rhine_pci_probe,
	.remove = rhine_pci_remove,
	.shutdown = rhine_pci_shutdown,
};

// The platform variant: no firmware describes a Rhine here.
int rhine_platform_probe(platform_device *) { return -EINVAL; }
platform_driver_desc rhine_platform_driver = {
	.probe = rhine_platform_probe,
	.driver = {.name = "via-rhine"},
};

int rhine_init()
{
	if (avoid_D3)
		pr_info("via_rhine: avoid_D3 set\n");
	int pci_rc = pci_register_driver(&rhine_pci_driver);
	int platform_rc = platform_driver_register(&rhine_platform_driver);
	// One successful registration is enough; the PCI error is returned when both fail.
	if (pci_rc && platform_rc)
		return pci_rc;
	return 0;
}
device_initcall(rhine_init);

}  // namespace

}  // namespace quarn
