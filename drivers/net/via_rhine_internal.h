// What the two halves of the VIA Rhine driver share (via_rhine.cpp: the
// chip, its rings and the data path; via_rhine_ctl.cpp: the receive
// filters, the PHY, ethtool, statistics and power), and what its self-test
// kernel reads: the register names, the quirk bits and the driver's state.
#pragma once

#include "dma_mapping.h"
#include "io.h"
#include "mutex.h"
#include "net/mii.h"
#include "net/netdevice.h"
#include "workqueue.h"

namespace quarn {

struct pci_dev;

// Quirks, chosen by the PCI revision.
constexpr u32 rhine_quirk_wol = 0x001;		  // wake-on-LAN registers
constexpr u32 rhine_quirk_force_reset = 0x002;	  // a stuck reset may be forced
constexpr u32 rhine_quirk_six_patterns = 0x040;	  // 0xA6, 0xA9, 0xAD present
constexpr u32 rhine_quirk_status_race = 0x080;	  // status byte 2 at 0x84
constexpr u32 rhine_quirk_rhine_one = 0x100;	  // 128-byte window, bounce buffers
constexpr u32 rhine_quirk_internal_phy = 0x200;	  // the PHY at MII address 1
constexpr u32 rhine_quirk_mgmt = 0x400;		  // CAMs, hardware VLAN tags
constexpr u32 rhine_quirk_enable_mmio = 0x800;	  // memory mapping switched on by port I/O

// Registers (offsets into either window; 8 bits unless named otherwise).
enum rhine_register : u32 {
	RHINE_STATION = 0x00,
	RHINE_RX_CONFIG = 0x06,
	RHINE_TX_CONFIG = 0x07,
	RHINE_COMMAND = 0x08,  // 16-bit writes
	RHINE_COMMAND1 = 0x09,
	RHINE_TX_QUEUE_WAKE = 0x0A,
	RHINE_INT_STATUS = 0x0C,  // 16 bits
	RHINE_INT_ENABLE = 0x0E,  // 16 bits
	RHINE_MULTICAST0 = 0x10,  // 32 bits; also the address CAM's data
	RHINE_MULTICAST1 = 0x14,  // 32 bits
	RHINE_VLAN_CAM_DATA = 0x16,  // 16 bits
	RHINE_RX_RING = 0x18,	// 32 bits
	RHINE_TX_RING = 0x1C,	// 32 bits
	RHINE_MII_PHY = 0x6C,
	RHINE_BUS_CONFIG = 0x6E,  // 16 bits
	RHINE_BUS_CONFIG1 = 0x6F,
	RHINE_MII_COMMAND = 0x70,
	RHINE_MII_ADDRESS = 0x71,
	RHINE_MII_DATA = 0x72,	// 16 bits
	RHINE_EEPROM = 0x74,
	RHINE_CONFIG_A = 0x78,
	RHINE_CONFIG_D = 0x7B,
	RHINE_MISSED_TALLY = 0x7C,  // 16 bits
	RHINE_CRC_TALLY = 0x7E,	    // 16 bits
	RHINE_MISC_COMMAND = 0x81,
	RHINE_STICKY = 0x83,
	RHINE_INT_STATUS2 = 0x84,
	RHINE_CAM_MASK = 0x88,	// 32 bits
	RHINE_CAM_CONTROL = 0x92,
	RHINE_CAM_INDEX = 0x93,
	RHINE_WAKE_SET = 0xA0,
	RHINE_POWER_SET = 0xA1,
	RHINE_WAKE_GROUP_SET = 0xA3,
	RHINE_WAKE_CLEAR = 0xA4,
	RHINE_WAKE_CLEAR2 = 0xA6,
	RHINE_WAKE_GROUP_CLEAR = 0xA7,
	RHINE_POWER_STATUS = 0xA8,
	RHINE_POWER_STATUS2 = 0xA9,
	RHINE_POWER_STATUS_CLEAR = 0xAC,
	RHINE_POWER_STATUS_CLEAR2 = 0xAD,
};

// Receive configuration mode bits and the transmit threshold.
constexpr u8 RHINE_RX_MODE_BITS = 0x1C;	  // promiscuous, broadcast, multicast
constexpr u8 RHINE_RX_MODE_NORMAL = 0x0C;  // broadcast and multicast
constexpr u8 RHINE_RX_MODE_PROMISC = 0x1C;
constexpr u8 RHINE_TX_THRESH_START = 0x20, RHINE_TX_THRESH_MAX = 0xE0;

// Interrupt events (24 bits with the second status byte).
constexpr u32 RHINE_INT_RX = 0x9C25;
constexpr u32 RHINE_INT_TX_DONE = 0x0002;
constexpr u32 RHINE_INT_TX_ERRORS = 0x82218;
constexpr u32 RHINE_INT_TX = RHINE_INT_TX_DONE | RHINE_INT_TX_ERRORS;
constexpr u32 RHINE_INT_TX_ABORT = 0x2000, RHINE_INT_TX_UNDERRUN = 0x0210, RHINE_INT_TX_RACE = 0x80000,
	      RHINE_INT_TX_ERROR = 0x0008;
constexpr u32 RHINE_INT_STATS_MAX = 0x0080, RHINE_INT_PCI_ERROR = 0x0040, RHINE_INT_LINK_CHANGE = 0x4000;
constexpr u32 RHINE_INT_SLOW = RHINE_INT_PCI_ERROR | RHINE_INT_LINK_CHANGE;
constexpr u32 RHINE_INT_HANDLED = 0x8FEFF;
constexpr u32 RHINE_INT_UNEXPECTED = 0xFFF70140;
constexpr u16 RHINE_INT_MASK_NORMAL = 0xFEFF;
constexpr u16 RHINE_INT_MASK_SLOW_HELD = 0xBEBF;

// Message classes (msg_enable).
constexpr u32 RHINE_MSG_PROBE = 0x02, RHINE_MSG_LINK = 0x04, RHINE_MSG_TX_ERR = 0x80, RHINE_MSG_INTR = 0x200,
	      RHINE_MSG_HW = 0x2000;

constexpr unsigned int RHINE_RING_SIZE = 64;
constexpr unsigned int RHINE_TX_QUEUE_LEN = 58;	 // in flight when the queue stops
constexpr unsigned int RHINE_TX_WAKE_BELOW = 54;
constexpr unsigned int RHINE_BOUNCE_SIZE = 1536;
constexpr u32 RHINE_DESC_OWNED = 1u << 31;
constexpr u32 RHINE_TX_WORD1 = 0x00E08000;
constexpr u32 RHINE_POISON = 0xBADF00D0;  // the address a released descriptor keeps

// A descriptor of either ring (little-endian words, in coherent memory).
struct rhine_desc {
	u32 status;
	u32 length;  // receive: the buffer size; transmit: the frame length and flags
	u32 addr;
	u32 next;
};
static_assert(sizeof(rhine_desc) == 16);

struct rhine_state {
	rhine_desc *rx_ring;
	dma_addr_t rx_ring_dma;
	rhine_desc *tx_ring;
	dma_addr_t tx_ring_dma;
	skbuff *rx_buffers[RHINE_RING_SIZE];
	dma_addr_t rx_buffers_dma[RHINE_RING_SIZE];
	skbuff *tx_buffers[RHINE_RING_SIZE];
	dma_addr_t tx_buffers_dma[RHINE_RING_SIZE];
	u8 *tx_bounce[RHINE_RING_SIZE];	 // Rhine I only
	u8 *tx_bounce_block;
	dma_addr_t tx_bounce_block_dma;
	pci_dev *pdev;
	iomem_ptr pio;	// the port-I/O window
	int irq;
	napi_context napi;
	unsigned int rx_cur, rx_dirty;	// receive descriptors taken and refilled
	unsigned int tx_cur, tx_dirty;	// frames queued and completed
	rhine_desc *rx_head;
	unsigned int rx_buf_size;
	u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
	mutex task_lock;
	u8 task_enable;	 // the work items may touch the chip
	work_struct reset_work;
	work_struct slow_event_work;
	u32 msg_enable;
	u32 quirks;
	u32 wol_options;
	u8 tx_thresh;
	mii_phy_link mii_if;
	iomem_ptr base;	 // the memory-mapped window
	unsigned long active_vlans[4096 / (8 * sizeof(unsigned long))];
	net_device *dev;
};

inline rhine_state *rhine_of(const net_device *dev) { return static_cast<rhine_state *>(netdev_priv(dev)); }

inline u8 rhine_read8(const rhine_state *rp, rhine_register r) { return ioread8(io_reg(rp->base, r)); }
inline u16 rhine_read16(const rhine_state *rp, rhine_register r) { return ioread16(io_reg(rp->base, r)); }
inline u32 rhine_read32(const rhine_state *rp, rhine_register r) { return ioread32(io_reg(rp->base, r)); }
inline void rhine_write8(rhine_state *rp, rhine_register r, u8 v) { iowrite8(v, io_reg(rp->base, r)); }
inline void rhine_write16(rhine_state *rp, rhine_register r, u16 v) { iowrite16(v, io_reg(rp->base, r)); }
inline void rhine_write32(rhine_state *rp, rhine_register r, u32 v) { iowrite32(v, io_reg(rp->base, r)); }
// A read that makes the writes before it reach the chip.
inline void rhine_flush(const rhine_state *rp) { (void)rhine_read8(rp, RHINE_STATION); }

// Reads r up to 1024 times, 10 µs apart, until (r & mask) != 0 is
// wanted_set; false when it never was.
bool rhine_wait_bit(rhine_state *rp, rhine_register r, u8 mask, bool wanted_set);

// The events of the status register (and of the second byte on chips with
// the status race).
u32 rhine_get_events(const rhine_state *rp);
void rhine_ack_events(rhine_state *rp, u32 events);
// Adds the chip's CRC-error and missed-frame tallies to the counters and
// clears them.
void rhine_update_tallies(net_device *dev);

// via_rhine_ctl.cpp.
void rhine_set_rx_mode(net_device *dev);
int rhine_vlan_filter_add(net_device *dev, be16 proto, u16 vid);
int rhine_vlan_filter_del(net_device *dev, be16 proto, u16 vid);
void rhine_cam_mask_set(iomem_ptr base, u32 mask);
void rhine_vlan_cam_mask_set(iomem_ptr base, u32 mask);
int rhine_mii_read(net_device *dev, int phy_addr, int reg);
void rhine_mii_write(net_device *dev, int phy_addr, int reg, int value);
void rhine_check_media(net_device *dev, unsigned int init_media);
void rhine_set_carrier(mii_phy_link *mii);
int rhine_mii_ioctl(net_device *dev, void *ifr, int cmd);
rtnl_link_stats64 *rhine_read_stats64(net_device *dev, rtnl_link_stats64 *stats);
void rhine_power_init(net_device *dev);
void rhine_pci_shutdown(pci_dev *pdev);
extern const ethtool_ops rhine_ethtool_ops;
extern bool avoid_D3;

}  // namespace quarn
