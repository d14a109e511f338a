// The control side of the VIA Rhine driver: the receive filter
// (promiscuous, all multicast, the 64-bit hash or the management adapter's
// 32-entry address CAM), the VLAN-id CAM, the PHY through the chip's MII
// management registers, the media check, ethtool and the MII ioctl, the
// 64-bit statistics and wake-on-LAN with the power state at shutdown.
//
// The chip polls its PHY by itself; every management access switches the
// polling off first and on again after, and runs under task_lock (or at
// probe, before anyone else can reach the chip).
#include "via_rhine_internal.h"

#include "atomic.h"
#include "bitops.h"
#include "crc32.h"
#include "delay.h"
#include "errno.h"
#include "interrupt.h"
#include "irqflags.h"
#include "net/etherdevice.h"
#include "net/ethtool.h"
#include "net/sch_generic.h"
#include "pci.h"
#include "printk.h"
#include "setup.h"
#include "string.h"
#include "timer.h"

namespace quarn {

namespace {

// Every CAM access below opens with CAM_ENABLE in the control register, adding CAM_VLAN to pick
// the VLAN table instead of the address table, and closes by writing zero. CAM_WRITE is raised
// only once the index and data are in place, since it is what stores the entry.
constexpr u8 CAM_ENABLE = 0x01, CAM_VLAN = 0x02, CAM_WRITE = 0x04;
constexpr unsigned int CAM_ENTRIES = 32;
constexpr u8 BCR1_VLAN_FILTER = 0x80;
constexpr u8 CMD1_FULL_DUPLEX = 0x04;
constexpr u8 MII_CMD_READ = 0x40, MII_CMD_WRITE = 0x20, MII_CMD_AUTOPOLL = 0x80;
constexpr u8 MII_ADDR_POLL_IDLE = 0x20, MII_ADDR_POLL_STOPPED = 0x80;
// The union of the five WAKE_ bits below: 0x01 + 0x02 + 0x04 + 0x08 + 0x20 = 0x2F. Bit 0x10 is not
// in it, so rhine_set_wol() refuses a request that carries it.
constexpr u32 WOL_SUPPORTED = 0x2F;
constexpr u32 WAKE_PHY = 0x01, WAKE_UCAST = 0x02, WAKE_MCAST = 0x04, WAKE_BCAST = 0x08, WAKE_MAGIC = 0x20;

void cam_write8(iomem_ptr base, u32 reg, u8 v) { iowrite8(v, io_reg(base, reg)); }

// The multicast hash bit of an address: the top six bits of its Ethernet
// CRC.
unsigned int hash_bit(const u8 *addr)
{
	// The CRC comes out bit-reflected, so its top byte is the low byte reversed, and dropping two
	// bits leaves six. A low byte of 0x01 reverses to 0x80 and gives bit 32.
	u32 crc = crc32_le(~0u, addr, ETH_ALEN);
	return static_cast<unsigned int>(__builtin_bitreverse8(static_cast<u8>(crc)) >> 2);
}

// Loads one address into the CAM but does not activate it; the caller does that through
// rhine_cam_mask_set(). The six bytes go through the same registers that hold the multicast hash,
// so a chip uses either the hash or the CAM, not both at once.
void cam_entry_set(rhine_state *rp, unsigned int index, const u8 *addr)
{
	rhine_write8(rp, RHINE_CAM_CONTROL, CAM_ENABLE);
	// Keeps the table selection ahead of the index and data writes.
	smp_mb();
	rhine_write8(rp, RHINE_CAM_INDEX, static_cast<u8>(index & (CAM_ENTRIES - 1)));
	for (int i = 0; i < 6; i++)
		rhine_write8(rp, static_cast<rhine_register>(RHINE_MULTICAST0 + i), addr[i]);
	udelay(10);
	smp_mb();
	rhine_write8(rp, RHINE_CAM_CONTROL, CAM_ENABLE | CAM_WRITE);
	udelay(10);
	rhine_write8(rp, RHINE_CAM_CONTROL, 0);
}

void vlan_cam_entry_set(rhine_state *rp, unsigned int index, u16 vid)
{
	rhine_write8(rp, RHINE_CAM_CONTROL, CAM_ENABLE | CAM_VLAN);
	smp_mb();
	rhine_write8(rp, RHINE_CAM_INDEX, static_cast<u8>(index & (CAM_ENTRIES - 1)));
	rhine_write16(rp, RHINE_VLAN_CAM_DATA, vid);
	udelay(10);
	smp_mb();
	rhine_write8(rp, RHINE_CAM_CONTROL, CAM_ENABLE | CAM_WRITE);
	udelay(10);
	rhine_write8(rp, RHINE_CAM_CONTROL, 0);
}

// Rebuilds the VLAN CAM from active_vlans, packing the ids into entries from 0 upwards in
// ascending order. With ids 5 and 100 active, they take entries 0 and 1 and the mask is 0x3. After
// a removal the later ids move down, and the mask disables the stale entry left at the end. Only
// the 32 lowest active ids get an entry.
void write_vlan_cam(rhine_state *rp)
{
	u32 mask = 0;
	unsigned int i = 0;
	for (u16 vid = 0; vid < 4096 && i < CAM_ENTRIES; vid++) {
		if (!test_bit(vid, rp->active_vlans))
			continue;
		vlan_cam_entry_set(rp, i, vid);
		mask |= 1u << i;
		i++;
	}
	rhine_vlan_cam_mask_set(rp->base, mask);
}

}  // namespace

// Replaces the whole enable mask of the address CAM, one bit per entry, so a caller must pass
// every entry it wants active.
void rhine_cam_mask_set(iomem_ptr base, u32 mask)
{
	cam_write8(base, RHINE_CAM_CONTROL, CAM_ENABLE);
	smp_mb();
	iowrite32(mask, io_reg(base, RHINE_CAM_MASK));
	cam_write8(base, RHINE_CAM_CONTROL, 0);
}

// Writes the same mask register as rhine_cam_mask_set(); CAM_VLAN in the control byte alone
// decides that the mask goes to the VLAN table.
void rhine_vlan_cam_mask_set(iomem_ptr base, u32 mask)
{
	cam_write8(base, RHINE_CAM_CONTROL, CAM_ENABLE | CAM_VLAN);
	smp_mb();
	iowrite32(mask, io_reg(base, RHINE_CAM_MASK));
	cam_write8(base, RHINE_CAM_CONTROL, 0);
}

// ---- Receive filter -----------------------------------------------------------------------------

void rhine_set_rx_mode(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	bool mgmt = rp->quirks & rhine_quirk_mgmt;
	// Only promiscuous mode changes this value. All-multicast keeps the normal mode and instead
	// opens the filter by setting all 64 bits.
	u8 mode = RHINE_RX_MODE_NORMAL;
	if (dev->flags & IFF_PROMISC) {
		rhine_write32(rp, RHINE_MULTICAST0, 0xFFFFFFFF);
		rhine_write32(rp, RHINE_MULTICAST1, 0xFFFFFFFF);
		mode = RHINE_RX_MODE_PROMISC;
	} else if (dev->multicast_addrs.count > static_cast<int>(CAM_ENTRIES) || (dev->flags & IFF_ALLMULTI)) {
		rhine_write32(rp, RHINE_MULTICAST0, 0xFFFFFFFF);
		rhine_write32(rp, RHINE_MULTICAST1, 0xFFFFFFFF);
	} else if (mgmt) {
		u32 mask = 0;
		unsigned int i = 0;
		list_link *pos;
		list_for_each(pos, &dev->multicast_addrs.list) {
			// Keeps the index within the CAM: cam_entry_set() masks it to five bits, so entry 32
			// would overwrite entry 0.
			if (i == CAM_ENTRIES)
				break;
			auto *ha = container_of(pos, &netdev_hw_addr_entry::list);
			cam_entry_set(rp, i, ha->addr);
			mask |= 1u << i;
			i++;
		}
		rhine_cam_mask_set(rp->base, mask);
	} else {
		u32 filter[2] = {0, 0};
		list_link *pos;
		list_for_each(pos, &dev->multicast_addrs.list) {
			auto *ha = container_of(pos, &netdev_hw_addr_entry::list);
			unsigned int bit = hash_bit(ha->addr);
			// Bit 5 of the hash picks the register and the low five bits pick the bit in it: hash
			// 37 sets bit 5 of filter[1]. Addresses that share a hash share a bit, so other groups
			// can pass too.
			filter[bit >> 5] |= 1u << (bit & 31);
		}
		rhine_write32(rp, RHINE_MULTICAST0, filter[0]);
		rhine_write32(rp, RHINE_MULTICAST1, filter[1]);
	}
	if (mgmt) {
		// Promiscuous mode has to see frames of every VLAN, so the VLAN id filter is switched off
		// for it and back on for any other mode.
		u8 bcr1 = rhine_read8(rp, RHINE_BUS_CONFIG1);
		rhine_write8(rp, RHINE_BUS_CONFIG1,
			     mode == RHINE_RX_MODE_PROMISC ? bcr1 & ~BCR1_VLAN_FILTER : bcr1 | BCR1_VLAN_FILTER);
	}
	// The mode replaces the filter bits: ORing it in would leave a chip
	// that was once promiscuous promiscuous until its next reset.
	rhine_write8(rp, RHINE_RX_CONFIG,
		     static_cast<u8>((rhine_read8(rp, RHINE_RX_CONFIG) & ~RHINE_RX_MODE_BITS) | mode));
}

namespace {

// The active set changes with softirqs off; the CAM follows it.
void change_vlan_set(net_device *dev, u16 vid, void (*change)(unsigned int nr, unsigned long *set))
{
	rhine_state *rp = rhine_of(dev);
	local_bh_disable();
	// VLAN ids are 12 bits wide; the mask keeps the bit number below 4096, the range
	// write_vlan_cam() scans.
	change(vid & 0xFFF, rp->active_vlans);
	write_vlan_cam(rp);
	local_bh_enable();
}

}  // namespace

int rhine_vlan_filter_add(net_device *dev, be16, u16 vid)
{
	change_vlan_set(dev, vid, set_bit);
	return 0;
}

int rhine_vlan_filter_del(net_device *dev, be16, u16 vid)
{
	change_vlan_set(dev, vid, clear_bit);
	return 0;
}

// ---- MII management -----------------------------------------------------------------------------

namespace {

// Stops the chip's own polling so that the MII registers can be used for a single access. Each
// caller pairs it with mii_enable_polling().
void mii_disable_polling(rhine_state *rp)
{
	rhine_write8(rp, RHINE_MII_COMMAND, 0);
	if (rp->quirks & rhine_quirk_rhine_one) {
		rhine_write8(rp, RHINE_MII_ADDRESS, 0x01);
		udelay(1000);
		// On these chips polling is started once more and cleared as soon as the idle bit rises,
		// so it stops at a known point. The others need only the wait for the stopped bit.
		rhine_write8(rp, RHINE_MII_COMMAND, MII_CMD_AUTOPOLL);
		rhine_wait_bit(rp, RHINE_MII_ADDRESS, MII_ADDR_POLL_IDLE, true);
		rhine_write8(rp, RHINE_MII_COMMAND, 0);
	} else {
		rhine_wait_bit(rp, RHINE_MII_ADDRESS, MII_ADDR_POLL_STOPPED, true);
	}
}

// Restarts polling from a cleared command register. The address register is written again only
// after the idle bit has risen.
void mii_enable_polling(rhine_state *rp)
{
	rhine_write8(rp, RHINE_MII_COMMAND, 0);
	rhine_write8(rp, RHINE_MII_ADDRESS, 0x01);
	rhine_write8(rp, RHINE_MII_COMMAND, MII_CMD_AUTOPOLL);
	rhine_wait_bit(rp, RHINE_MII_ADDRESS, MII_ADDR_POLL_IDLE, true);
	rhine_write8(rp, RHINE_MII_ADDRESS, 0x41);
}

}  // namespace

// Does not take task_lock itself; the caller must hold it, because two interleaved accesses would
// overwrite each other's PHY and register selection.
int rhine_mii_read(net_device *dev, int phy_addr, int reg)
{
	rhine_state *rp = rhine_of(dev);
	mii_disable_polling(rp);
	rhine_write8(rp, RHINE_MII_PHY, static_cast<u8>(phy_addr));
	rhine_write8(rp, RHINE_MII_ADDRESS, static_cast<u8>(reg));
	rhine_write8(rp, RHINE_MII_COMMAND, MII_CMD_READ);
	// The chip drops the command bit when the transfer is done; the data register is read only
	// after that.
	rhine_wait_bit(rp, RHINE_MII_COMMAND, MII_CMD_READ, false);
	int value = rhine_read16(rp, RHINE_MII_DATA);
	mii_enable_polling(rp);
	return value;
}

void rhine_mii_write(net_device *dev, int phy_addr, int reg, int value)
{
	rhine_state *rp = rhine_of(dev);
	mii_disable_polling(rp);
	rhine_write8(rp, RHINE_MII_PHY, static_cast<u8>(phy_addr));
	rhine_write8(rp, RHINE_MII_ADDRESS, static_cast<u8>(reg));
	// The value must be in the data register before the command bit starts the transfer.
	rhine_write16(rp, RHINE_MII_DATA, static_cast<u16>(value));
	rhine_write8(rp, RHINE_MII_COMMAND, MII_CMD_WRITE);
	rhine_wait_bit(rp, RHINE_MII_COMMAND, MII_CMD_WRITE, false);
	mii_enable_polling(rp);
}

// Brings the MAC's duplex bit in line with the PHY state kept in mii_if. With forced media the
// link check is skipped, and duplex_full is used as it was last set.
void rhine_check_media(net_device *dev, unsigned int init_media)
{
	rhine_state *rp = rhine_of(dev);
	if (!rp->mii_if.force_media)
		mii_check_media(&rp->mii_if, rp->msg_enable & RHINE_MSG_LINK, init_media);
	u8 cmd1 = rhine_read8(rp, RHINE_COMMAND1);
	rhine_write8(rp, RHINE_COMMAND1, rp->mii_if.duplex_full ? cmd1 | CMD1_FULL_DUPLEX : cmd1 & ~CMD1_FULL_DUPLEX);
	if (rp->msg_enable & RHINE_MSG_LINK)
		netdev_info(dev, "force_media %d, carrier %d\n", rp->mii_if.force_media, netif_carrier_ok(dev));
}

void rhine_set_carrier(mii_phy_link *mii)
{
	net_device *dev = mii->dev;
	rhine_state *rp = rhine_of(dev);
	// Forced media does not go through mii_check_media(), so the carrier is raised here; otherwise
	// it could stay down.
	if (mii->force_media && !netif_carrier_ok(dev))
		netif_carrier_on(dev);
	rhine_check_media(dev, 0);
	(void)rp;
}

// ---- ethtool and the MII ioctl ------------------------------------------------------------------

namespace {

int rhine_get_link_settings(net_device *dev, ethtool_link_settings *cmd)
{
	rhine_state *rp = rhine_of(dev);
	mutex_lock(&rp->task_lock);
	int rc = mii_ethtool_gset(&rp->mii_if, cmd);
	mutex_unlock(&rp->task_lock);
	return rc;
}

int rhine_set_link_settings(net_device *dev, ethtool_link_settings *cmd)
{
	rhine_state *rp = rhine_of(dev);
	mutex_lock(&rp->task_lock);
	int rc = mii_ethtool_sset(&rp->mii_if, cmd);
	// Runs even when the request failed, so MAC duplex and carrier follow whatever mii_if now
	// holds. It is called with task_lock held and must not take it again.
	rhine_set_carrier(&rp->mii_if);
	mutex_unlock(&rp->task_lock);
	return rc;
}

void rhine_get_driver_info(net_device *dev, ethtool_drvinfo *info)
{
	strlcpy(info->driver, "via-rhine", sizeof(info->driver));
	strlcpy(info->version, "1.5.1", sizeof(info->version));
	strlcpy(info->bus_info, pci_name(rhine_of(dev)->pdev), sizeof(info->bus_info));
}

// The wake-on-LAN record: command, supported options, options, password.
void rhine_get_wol(net_device *dev, void *arg)
{
	rhine_state *rp = rhine_of(dev);
	auto *wol = static_cast<u32 *>(arg);
	// Without wake support the record is left as the caller passed it.
	if (!(rp->quirks & rhine_quirk_wol))
		return;
	unsigned long flags = arch_local_irq_save();
	wol[1] = WOL_SUPPORTED;
	wol[2] = rp->wol_options;
	arch_local_irq_restore(flags);
}

int rhine_set_wol(net_device *dev, void *arg)
{
	rhine_state *rp = rhine_of(dev);
	// Word 2 of the record holds the requested options. They are only stored here; the chip is
	// armed from them in rhine_pci_shutdown().
	u32 options = static_cast<const u32 *>(arg)[2];
	if (!(rp->quirks & rhine_quirk_wol) || (options & ~WOL_SUPPORTED))
		return -EINVAL;
	unsigned long flags = arch_local_irq_save();
	rp->wol_options = options;
	arch_local_irq_restore(flags);
	return 0;
}

u32 rhine_get_msglevel(net_device *dev) { return rhine_of(dev)->msg_enable; }
void rhine_set_msglevel(net_device *dev, u32 level) { rhine_of(dev)->msg_enable = level; }

int rhine_nway_reset(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	mutex_lock(&rp->task_lock);
	int rc = mii_nway_restart(&rp->mii_if);
	mutex_unlock(&rp->task_lock);
	return rc;
}

u32 rhine_get_link(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	mutex_lock(&rp->task_lock);
	u32 ok = static_cast<u32>(mii_link_ok(&rp->mii_if));
	mutex_unlock(&rp->task_lock);
	return ok;
}

}  // namespace

const ethtool_ops rhine_ethtool_ops = {
	.link_settings_get = rhine_get_link_settings,
	.link_settings_set = rhine_set_link_settings,
	.driver_info_get = rhine_get_driver_info,
	.wake_on_lan_get = rhine_get_wol,
	.wake_on_lan_set = rhine_set_wol,
	.message_level_get = rhine_get_msglevel,
	.message_level_set = rhine_set_msglevel,
	.autoneg_restart = rhine_nway_reset,
	.link_state_get = rhine_get_link,
};

int rhine_mii_ioctl(net_device *dev, void *ifr, int cmd)
{
	if (!netif_running(dev))
		return -EINVAL;
	rhine_state *rp = rhine_of(dev);
	// The request's data union follows the interface name.
	auto *data = reinterpret_cast<mii_ioctl_data *>(static_cast<u8 *>(ifr) + IFNAMSIZ);
	mutex_lock(&rp->task_lock);
	int rc = generic_mii_ioctl(&rp->mii_if, data, cmd, nullptr);
	// The ioctl may have written PHY registers, so the media state is refreshed before the lock is
	// released.
	rhine_set_carrier(&rp->mii_if);
	mutex_unlock(&rp->task_lock);
	return rc;
}

rtnl_link_stats64 *rhine_read_stats64(net_device *dev, rtnl_link_stats64 *stats)
{
	rhine_state *rp = rhine_of(dev);
	local_bh_disable();
	// The chip's tally counters are read only while the interface is up; otherwise the totals
	// gathered so far are reported.
	if (netif_running(dev))
		rhine_update_tallies(dev);
	local_bh_enable();
	netdev_stats_to_stats64(stats, &dev->stats);
	// These must come after the conversion, which fills the whole structure from dev->stats; the
	// driver's own packet and byte counters then replace those four fields.
	stats->rx_packets = rp->rx_packets;
	stats->rx_bytes = rp->rx_bytes;
	stats->tx_packets = rp->tx_packets;
	stats->tx_bytes = rp->tx_bytes;
	return stats;
}

// ---- Power --------------------------------------------------------------------------------------

namespace {

// Matches the whole status value, not single bits, so several events at once, such as 0x60, give
// "Unknown".
const char *wake_reason(unsigned int status)
{
	switch (status) {
	case 0x20: return "Magic packet";
	case 0x40: return "Link went up";
	case 0x80: return "Link went down";
	case 0x10: return "Unicast packet";
	case 0x30: return "Multicast/broadcast packet";
	default: return "Unknown";
	}
}

}  // namespace

// Returns the chip to D0, disarms all wake events, then reads and clears the recorded wake status.
// It also runs at the start of rhine_pci_shutdown(), so that only the options chosen now are
// armed.
void rhine_power_init(net_device *dev)
{
	rhine_state *rp = rhine_of(dev);
	if (!(rp->quirks & rhine_quirk_wol))
		return;
	bool six = rp->quirks & rhine_quirk_six_patterns;
	rhine_write8(rp, RHINE_STICKY, rhine_read8(rp, RHINE_STICKY) & 0xFC);  // D0
	rhine_write8(rp, RHINE_WAKE_GROUP_CLEAR, 0x80);
	rhine_write8(rp, RHINE_WAKE_CLEAR, 0xFF);
	if (six)
		rhine_write8(rp, RHINE_WAKE_CLEAR2, 0x03);
	// Must be read before the clearing writes below, or the wake reason would be lost.
	unsigned int status = rhine_read8(rp, RHINE_POWER_STATUS);
	if (six)
		status |= (rhine_read8(rp, RHINE_POWER_STATUS2) & 3u) << 8;
	rhine_write8(rp, RHINE_POWER_STATUS_CLEAR, 0xFF);
	if (six)
		rhine_write8(rp, RHINE_POWER_STATUS_CLEAR2, 0x03);
	if (status)
		dev_info(&rp->pdev->dev, "Woke system up. Reason: %s\n", wake_reason(status));
}

void rhine_pci_shutdown(pci_dev *pdev)
{
	auto *dev = static_cast<net_device *>(dev_get_drvdata(&pdev->dev));
	if (!dev)
		return;
	rhine_state *rp = rhine_of(dev);
	if (!(rp->quirks & rhine_quirk_wol))
		return;
	rhine_power_init(dev);
	if (rp->quirks & rhine_quirk_six_patterns)
		rhine_write8(rp, RHINE_WAKE_GROUP_CLEAR, 0x04);
	// Each option sets its own bits, using the codes that wake_reason() later decodes: 0x20 for a
	// magic packet, 0x10 for unicast, and 0xC0 for link up (0x40) plus link down (0x80).
	u32 wol = rp->wol_options;
	if (wol & WAKE_MAGIC) {
		rhine_write8(rp, RHINE_WAKE_SET, 0x20);
		rhine_write8(rp, RHINE_CONFIG_A, rhine_read8(rp, RHINE_CONFIG_A) | 0x03);
	}
	// Broadcast and multicast share one setting, so asking for either arms both.
	if (wol & (WAKE_BCAST | WAKE_MCAST))
		rhine_write8(rp, RHINE_WAKE_GROUP_SET, 0x30);
	if (wol & WAKE_PHY)
		rhine_write8(rp, RHINE_WAKE_SET, 0xC0);
	if (wol & WAKE_UCAST)
		rhine_write8(rp, RHINE_WAKE_SET, 0x10);
	if (wol) {
		rhine_write8(rp, RHINE_POWER_SET, 0x01);
		rhine_write8(rp, RHINE_STICKY, rhine_read8(rp, RHINE_STICKY) | 0x04);
	}
	// Only a real power-off puts the chip into D3, and avoid_D3 suppresses even that; on a reboot
	// it stays in D0 with its wake events armed. The power state change comes last, after all
	// register writes.
	if (system_state == SYSTEM_POWER_OFF && !avoid_D3) {
		rhine_write8(rp, RHINE_STICKY, rhine_read8(rp, RHINE_STICKY) | 0x03);
		pci_wake_from_d3(pdev, true);
		pci_set_power_state(pdev, PCI_D3hot);
	}
}

}  // namespace quarn
