// The ethtool operations of a network device: 49 optional slots in this
// order. Slots whose records only drivers read carry a generic argument.
#pragma once

#include "types.h"

namespace quarn {

struct net_device;

// The link-settings record (44 bytes, the user's ABI of commands 1 and 2).
struct ethtool_link_settings {
	u32 cmd;
	u32 supported;
	u32 advertising;
	u16 speed;  // the low half of the speed in Mb/s
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u8 mdio_support;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u8 eth_tp_mdix;
	u8 eth_tp_mdix_ctrl;
	u32 lp_advertising;
	u32 reserved[2];
};
static_assert(sizeof(ethtool_link_settings) == 44);

// Link modes (supported, advertising, link-partner advertising).
constexpr u32 SUPPORTED_10baseT_Half = 0x1;
constexpr u32 SUPPORTED_10baseT_Full = 0x2;
constexpr u32 SUPPORTED_100baseT_Half = 0x4;
constexpr u32 SUPPORTED_100baseT_Full = 0x8;
constexpr u32 SUPPORTED_1000baseT_Half = 0x10;
constexpr u32 SUPPORTED_1000baseT_Full = 0x20;
constexpr u32 SUPPORTED_Autoneg = 0x40;
constexpr u32 SUPPORTED_TP = 0x80;
constexpr u32 SUPPORTED_MII = 0x200;
constexpr u32 SUPPORTED_Pause = 0x2000;
constexpr u32 SUPPORTED_Asym_Pause = 0x4000;
constexpr u8 DUPLEX_HALF = 0, DUPLEX_FULL = 1;
constexpr u8 PORT_MII = 2;
constexpr u8 XCVR_INTERNAL = 0;
constexpr u8 AUTONEG_DISABLE = 0, AUTONEG_ENABLE = 1;
constexpr u8 ETH_MDIO_SUPPORTS_C22 = 1;
constexpr u32 SPEED_10 = 10, SPEED_100 = 100, SPEED_1000 = 1000;
inline u32 ethtool_cmd_speed(const ethtool_link_settings *ep) { return static_cast<u32>(ep->speed_hi) << 16 | ep->speed; }
inline void ethtool_cmd_speed_set(ethtool_link_settings *ep, u32 speed)
{
	ep->speed = static_cast<u16>(speed);
	ep->speed_hi = static_cast<u16>(speed >> 16);
}

// The driver-information record (196 bytes, command 3).
struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char erom_version[32];
	char reserved2[12];
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);

struct ethtool_ops {
	int (*link_settings_get)(net_device *dev, ethtool_link_settings *cmd);
	int (*link_settings_set)(net_device *dev, ethtool_link_settings *cmd);
	void (*driver_info_get)(net_device *dev, ethtool_drvinfo *info);
	int (*register_dump_length)(net_device *dev);
	void (*register_dump_get)(net_device *dev, void *arg, void *buf);
	void (*wake_on_lan_get)(net_device *dev, void *arg);
	int (*wake_on_lan_set)(net_device *dev, void *arg);
	u32 (*message_level_get)(net_device *dev);
	void (*message_level_set)(net_device *dev, u32 level);
	int (*autoneg_restart)(net_device *dev);
	u32 (*link_state_get)(net_device *dev);
	int (*eeprom_length)(net_device *dev);
	int (*eeprom_read)(net_device *dev, void *arg, u8 *buf);
	int (*eeprom_write)(net_device *dev, void *arg, u8 *buf);
	int (*coalesce_get)(net_device *dev, void *arg);
	int (*coalesce_set)(net_device *dev, void *arg);
	void (*rings_get)(net_device *dev, void *arg);
	int (*rings_set)(net_device *dev, void *arg);
	void (*pause_get)(net_device *dev, void *arg);
	int (*pause_set)(net_device *dev, void *arg);
	void (*self_test_run)(net_device *dev, void *arg, u64 *results);
	void (*strings_get)(net_device *dev, u32 set, u8 *buf);
	int (*identify_set)(net_device *dev, int state);
	void (*statistics_get)(net_device *dev, void *arg, u64 *values);
	int (*ioctl_begin)(net_device *dev);
	void (*ioctl_complete)(net_device *dev);
	u32 (*private_flags_get)(net_device *dev);
	int (*private_flags_set)(net_device *dev, u32 flags);
	int (*string_set_count)(net_device *dev, int set);
	int (*rx_classification_get)(net_device *dev, void *arg, u32 *rules);
	int (*rx_classification_set)(net_device *dev, void *arg);
	int (*flash_write)(net_device *dev, void *arg);
	int (*reset_components)(net_device *dev, u32 *flags);
	u32 (*rss_key_size)(net_device *dev);
	u32 (*rss_table_size)(net_device *dev);
	int (*rss_get)(net_device *dev, u32 *indir, u8 *key, u8 *hfunc);
	int (*rss_set)(net_device *dev, const u32 *indir, const u8 *key, u8 hfunc);
	void (*channels_get)(net_device *dev, void *arg);
	int (*channels_set)(net_device *dev, void *arg);
	int (*dump_flag_get)(net_device *dev, void *arg);
	int (*dump_data_get)(net_device *dev, void *arg, void *buf);
	int (*dump_set)(net_device *dev, void *arg);
	int (*timestamp_info_get)(net_device *dev, void *arg);
	int (*module_info_get)(net_device *dev, void *arg);
	int (*module_eeprom_read)(net_device *dev, void *arg, u8 *buf);
	int (*eee_get)(net_device *dev, void *arg);
	int (*eee_set)(net_device *dev, void *arg);
	int (*tunable_get)(net_device *dev, const void *tuna, void *data);
	int (*tunable_set)(net_device *dev, const void *tuna, const void *data);
};

// The driver's link settings, zeroed first (RTNL held).
int __ethtool_get_settings(net_device *dev, ethtool_link_settings *cmd);

// For drivers' tables: the carrier as the link state, and software time
// stamps only (the 44-byte timestamp record).
u32 ethtool_op_get_link(net_device *dev);
int ethtool_op_get_ts_info(net_device *dev, void *info);

// The system-wide receive hash key, random from its first use.
constexpr size_t NETDEV_RSS_KEY_LEN = 52;
extern u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];
void netdev_rss_key_fill(void *buffer, size_t len);

}  // namespace quarn
