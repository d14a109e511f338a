// The MII library: link settings from and to a clause 22 PHY's registers,
// the link test, autonegotiation restarts, the carrier and duplex that
// follow the PHY, and the MII socket requests. The driver's read_reg and
// write_reg are the only way to the hardware; callers hold whatever lock
// serialises their PHY (the library takes none).
#include "net/mii.h"

#include "errno.h"
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "string.h"

namespace quarn {

namespace {

// All register access here goes through this pair, except in generic_mii_ioctl, which may address
// a PHY other than phy_addr.
int mdio_read(mii_phy_link *mii, int reg) { return mii->read_reg(mii->dev, mii->phy_addr, reg); }
void mdio_write(mii_phy_link *mii, int reg, int value) { mii->write_reg(mii->dev, mii->phy_addr, reg, value); }

// An advertisement or link-partner ability register as ethtool link modes.
u32 ability_to_ethtool(int reg)
{
	u32 modes = 0;
	if (reg & ADVERTISE_10HALF)
		modes |= SUPPORTED_10baseT_Half;
	if (reg & ADVERTISE_10FULL)
		modes |= SUPPORTED_10baseT_Full;
	if (reg & ADVERTISE_100HALF)
		modes |= SUPPORTED_100baseT_Half;
	if (reg & ADVERTISE_100FULL)
		modes |= SUPPORTED_100baseT_Full;
	if (reg & ADVERTISE_PAUSE_CAP)
		modes |= SUPPORTED_Pause;
	if (reg & ADVERTISE_PAUSE_ASYM)
		modes |= SUPPORTED_Asym_Pause;
	if (reg & LPA_LPACK)
		modes |= SUPPORTED_Autoneg;
	return modes;
}

// The own gigabit offer and the partner's sit in different registers at different bit positions,
// hence one converter for each.
u32 ctrl1000_to_ethtool(int reg)
{
	return (reg & ADVERTISE_1000HALF ? SUPPORTED_1000baseT_Half : 0) |
	       (reg & ADVERTISE_1000FULL ? SUPPORTED_1000baseT_Full : 0);
}

u32 stat1000_to_ethtool(int reg)
{
	return (reg & LPA_1000HALF ? SUPPORTED_1000baseT_Half : 0) | (reg & LPA_1000FULL ? SUPPORTED_1000baseT_Full : 0);
}

}  // namespace

// Fills ecmd from the PHY's present registers and, as a side effect, stores the resolved duplex in
// mii->duplex_full, which mii_check_media later compares against.
int mii_ethtool_gset(mii_phy_link *mii, ethtool_link_settings *ecmd)
{
	ecmd->supported = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
			  SUPPORTED_100baseT_Full | SUPPORTED_Autoneg | SUPPORTED_TP | SUPPORTED_MII;
	if (mii->gigabit)
		ecmd->supported |= SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
	ecmd->port = PORT_MII;
	ecmd->transceiver = XCVR_INTERNAL;
	ecmd->phy_address = static_cast<u8>(mii->phy_addr);
	ecmd->mdio_support = ETH_MDIO_SUPPORTS_C22;
	ecmd->advertising = SUPPORTED_TP | SUPPORTED_MII;

	int bmcr = mdio_read(mii, MII_BMCR);
	int bmsr = mdio_read(mii, MII_BMSR);
	int ctrl1000 = 0, stat1000 = 0;
	if (mii->gigabit) {
		ctrl1000 = mdio_read(mii, MII_CTRL1000);
		stat1000 = mdio_read(mii, MII_STAT1000);
	}

	u32 speed;
	bool full;
	if (bmcr & BMCR_ANENABLE) {
		ecmd->advertising |= SUPPORTED_Autoneg | ability_to_ethtool(mdio_read(mii, MII_ADVERTISE));
		if (mii->gigabit)
			ecmd->advertising |= ctrl1000_to_ethtool(ctrl1000);
		ecmd->autoneg = AUTONEG_ENABLE;
		// The partner's abilities count only once negotiation has completed. Until then
		// lp_advertising is 0, so common is 0 and the result falls through to 10 Mbps, half
		// duplex.
		if (bmsr & BMSR_ANEGCOMPLETE) {
			ecmd->lp_advertising = ability_to_ethtool(mdio_read(mii, MII_LPA));
			if (mii->gigabit)
				ecmd->lp_advertising |= stat1000_to_ethtool(stat1000);
		} else {
			ecmd->lp_advertising = 0;
		}
		// The highest speed offered by both ends wins, full duplex before half at that speed. All
		// four 10/100 modes against a partner with 100 half and 10 full leave 100 half as the
		// best: 100 Mbps, half duplex.
		u32 common = ecmd->advertising & ecmd->lp_advertising;
		if (common & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full)) {
			speed = SPEED_1000;
			full = common & SUPPORTED_1000baseT_Full;
		} else if (common & (SUPPORTED_100baseT_Half | SUPPORTED_100baseT_Full)) {
			speed = SPEED_100;
			full = common & SUPPORTED_100baseT_Full;
		} else {
			speed = SPEED_10;
			full = common & SUPPORTED_10baseT_Full;
		}
	} else {
		ecmd->autoneg = AUTONEG_DISABLE;
		// Two bits code the speed: SPEED1000 alone is 1000, SPEED100 alone 100, neither is 10.
		// Both together are reported as 100.
		if ((bmcr & BMCR_SPEED1000) && !(bmcr & BMCR_SPEED100))
			speed = SPEED_1000;
		else if (bmcr & BMCR_SPEED100)
			speed = SPEED_100;
		else
			speed = SPEED_10;
		full = bmcr & BMCR_FULLDPLX;
	}
	ethtool_cmd_speed_set(ecmd, speed);
	ecmd->duplex = full ? DUPLEX_FULL : DUPLEX_HALF;
	mii->duplex_full = full;
	return 0;
}

// Each rejection comes before the first register write, so a refused request leaves the PHY as it
// was. Speed and duplex must be valid even when autonegotiation is asked for.
int mii_ethtool_sset(mii_phy_link *mii, const ethtool_link_settings *ecmd)
{
	u32 speed = ethtool_cmd_speed(ecmd);
	if (speed != SPEED_10 && speed != SPEED_100 && speed != SPEED_1000)
		return -EINVAL;
	if (ecmd->duplex != DUPLEX_HALF && ecmd->duplex != DUPLEX_FULL)
		return -EINVAL;
	if (ecmd->port != PORT_MII || ecmd->transceiver != XCVR_INTERNAL)
		return -EINVAL;
	if (ecmd->phy_address != mii->phy_addr)
		return -EINVAL;
	if (ecmd->autoneg != AUTONEG_DISABLE && ecmd->autoneg != AUTONEG_ENABLE)
		return -EINVAL;
	if (speed == SPEED_1000 && !mii->gigabit)
		return -EINVAL;

	if (ecmd->autoneg == AUTONEG_ENABLE) {
		constexpr u32 speeds = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
				       SUPPORTED_100baseT_Full | SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
		if (!(ecmd->advertising & speeds))
			return -EINVAL;
		int advert = mdio_read(mii, MII_ADVERTISE);
		int tmp = advert & ~(ADVERTISE_ALL | ADVERTISE_100BASE4);
		// Ethtool mode bits 0 to 3 (10 half, 10 full, 100 half, 100 full) have the same order as
		// register bits 5 to 8, so one shift converts them: 0xC, both 100 modes, becomes 0x180.
		tmp |= static_cast<int>(ecmd->advertising & 0xF) << 5;
		tmp |= static_cast<int>((ecmd->advertising >> 13) & 3) << 10;
		// mii->advertising is the copy mii_check_media uses instead of reading the register, so it
		// has to follow the write.
		if (tmp != advert) {
			mdio_write(mii, MII_ADVERTISE, tmp);
			mii->advertising = tmp;
		}
		if (mii->gigabit) {
			int ctrl = mdio_read(mii, MII_CTRL1000);
			int t = (ctrl & ~(ADVERTISE_1000FULL | ADVERTISE_1000HALF)) |
				static_cast<int>((ecmd->advertising >> 4) & 3) << 8;
			if (t != ctrl)
				mdio_write(mii, MII_CTRL1000, t);
		}
		int bmcr = mdio_read(mii, MII_BMCR);
		mdio_write(mii, MII_BMCR, bmcr | BMCR_ANENABLE | BMCR_ANRESTART);
		mii->force_media = 0;
	} else {
		int bmcr = mdio_read(mii, MII_BMCR);
		int tmp = bmcr & ~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_SPEED1000 | BMCR_FULLDPLX);
		if (speed == SPEED_1000)
			tmp |= BMCR_SPEED1000;
		else if (speed == SPEED_100)
			tmp |= BMCR_SPEED100;
		if (ecmd->duplex == DUPLEX_FULL) {
			tmp |= BMCR_FULLDPLX;
			mii->duplex_full = 1;
		} else {
			mii->duplex_full = 0;
		}
		if (bmcr != tmp)
			mdio_write(mii, MII_BMCR, tmp);
		// Tells mii_check_media not to derive a mode from the partner's abilities: without
		// negotiation there is no common mode to look for.
		mii->force_media = 1;
	}
	return 0;
}

int mii_link_ok(mii_phy_link *mii)
{
	// The link bit latches low: the first read clears a past drop.
	mdio_read(mii, MII_BMSR);
	return mdio_read(mii, MII_BMSR) & BMSR_LSTATUS ? 1 : 0;
}

int mii_nway_restart(mii_phy_link *mii)
{
	int bmcr = mdio_read(mii, MII_BMCR);
	if (!(bmcr & BMCR_ANENABLE))
		return -EINVAL;
	mdio_write(mii, MII_BMCR, bmcr | BMCR_ANRESTART);
	return 0;
}

int mii_check_gmii_support(mii_phy_link *mii)
{
	if (!(mdio_read(mii, MII_BMSR) & BMSR_ESTATEN))
		return 0;
	return mdio_read(mii, MII_ESTATUS) & (ESTATUS_1000_TFULL | ESTATUS_1000_THALF) ? 1 : 0;
}

void mii_check_link(mii_phy_link *mii)
{
	bool link = mii_link_ok(mii);
	bool carrier = netif_carrier_ok(mii->dev);
	if (link && !carrier)
		netif_carrier_on(mii->dev);
	else if (!link && carrier)
		netif_carrier_off(mii->dev);
}

// Brings the carrier in line with the PHY. It returns 1 when the caller must set its MAC to
// duplex_full: the link is up, the media is not forced, and the duplex changed or init_media is
// set. In the other cases it returns 0.
unsigned int mii_check_media(mii_phy_link *mii, unsigned int ok_to_print, unsigned int init_media)
{
	bool old_carrier = netif_carrier_ok(mii->dev);
	bool new_carrier = mii_link_ok(mii);
	if (!init_media && old_carrier == new_carrier)
		return 0;

	if (!new_carrier) {
		netif_carrier_off(mii->dev);
		if (ok_to_print)
			netdev_info(mii->dev, "link down\n");
		return 0;
	}
	netif_carrier_on(mii->dev);
	if (mii->force_media) {
		if (ok_to_print)
			netdev_info(mii->dev, "link up\n");
		return 0;
	}

	int advertise;
	if (init_media || !mii->advertising) {
		advertise = mdio_read(mii, MII_ADVERTISE);
		mii->advertising = advertise;
	} else {
		advertise = mii->advertising;
	}
	int lpa = mdio_read(mii, MII_LPA);
	int lpa2 = mii->gigabit ? mdio_read(mii, MII_STAT1000) : 0;

	// The best mode both ends offer.
	int common = lpa & advertise;
	int media;
	if (common & ADVERTISE_100FULL)
		media = ADVERTISE_100FULL;
	else if (common & ADVERTISE_100BASE4)
		media = ADVERTISE_100BASE4;
	else if (common & ADVERTISE_100HALF)
		media = ADVERTISE_100HALF;
	else if (common & ADVERTISE_10FULL)
		media = ADVERTISE_10FULL;
	else
		media = ADVERTISE_10HALF;
	// An own offer of 0x1E1 and an lpa of 0x0A1 have 100 half as their best mode, so duplex is
	// false, unless lpa2 shows gigabit full, which overrides the 10/100 result.
	bool duplex = (media & (ADVERTISE_100FULL | ADVERTISE_10FULL | ADVERTISE_CSMA)) || (lpa2 & LPA_1000FULL);

	if (ok_to_print) {
		unsigned int mbps = lpa2 & (LPA_1000FULL | LPA_1000HALF) ? 1000
				    : media & (ADVERTISE_100FULL | ADVERTISE_100HALF) ? 100
										  : 10;
		netdev_info(mii->dev, "link up, %uMbps, %s-duplex, lpa 0x%04X\n", mbps, duplex ? "full" : "half",
			    static_cast<unsigned int>(lpa));
	}
	if (init_media || mii->duplex_full != duplex) {
		mii->duplex_full = duplex;
		return 1;
	}
	return 0;
}

// Address and register number are masked before use, so a request cannot reach past the bus's
// range. duplex_chg_out may be null; it becomes 1 when a write to BMCR altered duplex_full.
int generic_mii_ioctl(mii_phy_link *mii, mii_ioctl_data *mii_data, int cmd, unsigned int *duplex_chg_out)
{
	unsigned int duplex_changed = 0;
	if (duplex_chg_out)
		*duplex_chg_out = 0;
	mii_data->phy_id &= static_cast<u16>(mii->phy_addr_mask);
	mii_data->reg_num &= static_cast<u16>(mii->reg_mask);

	int rc = 0;
	switch (cmd) {
	case SIOCGMIIPHY:
		// The requested address is replaced by the driver's own PHY, and the request then goes on
		// to read the register as well.
		mii_data->phy_id = static_cast<u16>(mii->phy_addr);
		[[fallthrough]];
	case SIOCGMIIREG:
		mii_data->val_out = static_cast<u16>(mii->read_reg(mii->dev, mii_data->phy_id, mii_data->reg_num));
		break;
	case SIOCSMIIREG: {
		u16 val = mii_data->val_in;
		// A write to the device's own PHY also updates the cached state; otherwise mii_check_media
		// would work from a mode or offer no longer in the registers.
		if (mii_data->phy_id == mii->phy_addr) {
			switch (mii_data->reg_num) {
			case MII_BMCR: {
				// Media is forced when the value neither resets the PHY nor enables
				// autonegotiation. 0x2100 (100 Mbps, full duplex) gives force_media 1 and duplex
				// 1; 0x1200 (negotiate, restart) gives 0 and 0.
				mii->force_media = !(val & (BMCR_RESET | BMCR_ANENABLE));
				unsigned int new_duplex = mii->force_media && (val & BMCR_FULLDPLX);
				if (mii->duplex_full != new_duplex) {
					mii->duplex_full = new_duplex;
					duplex_changed = 1;
				}
				break;
			}
			case MII_ADVERTISE:
				mii->advertising = val;
				break;
			default:
				break;
			}
		}
		mii->write_reg(mii->dev, mii_data->phy_id, mii_data->reg_num, val);
		break;
	}
	default:
		rc = -EOPNOTSUPP;
		break;
	}
	if (rc == 0 && duplex_chg_out && duplex_changed)
		*duplex_chg_out = duplex_changed;
	return rc;
}

}  // namespace quarn
