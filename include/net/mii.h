// The MII library: a driver whose PHY speaks the clause 22 management
// interface keeps one mii_phy_link per PHY, with its register access; the
// library turns the PHY's registers into ethtool link settings and back,
// tests the link, restarts autonegotiation, follows link and duplex into
// the device's carrier and serves the MII socket requests. It takes no
// locks: callers serialise their PHY access themselves.
#pragma once

#include "net/dev_ioctl.h"
#include "types.h"

namespace quarn {

struct net_device;
struct ethtool_link_settings;

// PHY registers and their bits.
constexpr int MII_BMCR = 0x00;	      // control
constexpr int MII_BMSR = 0x01;	      // status
constexpr int MII_PHYSID1 = 0x02;
constexpr int MII_PHYSID2 = 0x03;
constexpr int MII_ADVERTISE = 0x04;  // advertisement
constexpr int MII_LPA = 0x05;	      // link-partner ability
constexpr int MII_CTRL1000 = 0x09;   // 1000BASE-T control
constexpr int MII_STAT1000 = 0x0a;   // 1000BASE-T status
constexpr int MII_ESTATUS = 0x0f;    // extended status

constexpr u16 BMCR_SPEED1000 = 0x0040;
constexpr u16 BMCR_FULLDPLX = 0x0100;
constexpr u16 BMCR_ANRESTART = 0x0200;
constexpr u16 BMCR_ANENABLE = 0x1000;
constexpr u16 BMCR_SPEED100 = 0x2000;
constexpr u16 BMCR_RESET = 0x8000;
constexpr u16 BMSR_LSTATUS = 0x0004;
constexpr u16 BMSR_ANEGCOMPLETE = 0x0020;
constexpr u16 BMSR_ESTATEN = 0x0100;
constexpr u16 ADVERTISE_CSMA = 0x0001;
constexpr u16 ADVERTISE_10HALF = 0x0020;
constexpr u16 ADVERTISE_10FULL = 0x0040;
constexpr u16 ADVERTISE_100HALF = 0x0080;
constexpr u16 ADVERTISE_100FULL = 0x0100;
constexpr u16 ADVERTISE_100BASE4 = 0x0200;
constexpr u16 ADVERTISE_PAUSE_CAP = 0x0400;
constexpr u16 ADVERTISE_PAUSE_ASYM = 0x0800;
constexpr u16 ADVERTISE_ALL = ADVERTISE_10HALF | ADVERTISE_10FULL | ADVERTISE_100HALF | ADVERTISE_100FULL;
constexpr u16 LPA_LPACK = 0x4000;
constexpr u16 ADVERTISE_1000FULL = 0x0200;  // register 9
constexpr u16 ADVERTISE_1000HALF = 0x0100;
constexpr u16 LPA_1000FULL = 0x0800;  // register 10
constexpr u16 LPA_1000HALF = 0x0400;
constexpr u16 ESTATUS_1000_THALF = 0x1000;
constexpr u16 ESTATUS_1000_TFULL = 0x2000;

struct mii_phy_link {
	s32 phy_addr;
	s32 advertising;    // the advertisement last read or written (0: not yet read)
	s32 phy_addr_mask;  // applied to PHY addresses from user requests
	s32 reg_mask;	    // applied to register numbers from user requests
	u32 duplex_full : 1;
	u32 force_media : 1;  // autonegotiation off: speed and duplex forced
	u32 gigabit : 1;      // the PHY has registers 9, 10 and 15
	net_device *dev;
	int (*read_reg)(net_device *dev, int phy_addr, int reg);
	void (*write_reg)(net_device *dev, int phy_addr, int reg, int value);
};

// The MII socket requests (SIOCGMIIPHY .. SIOCSMIIREG, net/dev_ioctl.h)
// and their data, at the interface request's data union.
struct mii_ioctl_data {
	u16 phy_id;
	u16 reg_num;
	u16 val_in;
	u16 val_out;
};

int mii_ethtool_gset(mii_phy_link *mii, ethtool_link_settings *ecmd);
int mii_ethtool_sset(mii_phy_link *mii, const ethtool_link_settings *ecmd);
int mii_link_ok(mii_phy_link *mii);
int mii_nway_restart(mii_phy_link *mii);
void mii_check_link(mii_phy_link *mii);
int mii_check_gmii_support(mii_phy_link *mii);
// 1 when the duplex changed, or on initialisation with the link up.
unsigned int mii_check_media(mii_phy_link *mii, unsigned int ok_to_print, unsigned int init_media);
int generic_mii_ioctl(mii_phy_link *mii, mii_ioctl_data *mii_data, int cmd, unsigned int *duplex_changed);

}  // namespace quarn
