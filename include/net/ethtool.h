// The ethtool operations of a network device: 49 optional slots in this
// order. Slots whose requests are not served yet carry a generic argument.
#pragma once

#include "types.h"

namespace quarn {

struct net_device;

struct ethtool_ops {
	int (*link_settings_get)(net_device *dev, void *arg);
	int (*link_settings_set)(net_device *dev, void *arg);
	void (*driver_info_get)(net_device *dev, void *arg);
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

}  // namespace quarn
