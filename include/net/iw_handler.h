// Wireless extensions (version 22): the request record of the wireless
// socket ioctls, the handler table and public data a wireless driver
// hangs on its device (wext_handlers, wext_data), link quality and
// statistics records, the spy handlers drivers may use, and events.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

struct net;
struct net_device;

constexpr int WIRELESS_EXT = 22;
constexpr unsigned int SIOCIWFIRST = 0x8B00, SIOCIWLAST = 0x8BFF, SIOCIWFIRSTPRIV = 0x8BE0, IWEVFIRST = 0x8C00;
constexpr unsigned int SIOCSIWCOMMIT = 0x8B00, SIOCGIWPRIV = 0x8B0D, SIOCGIWSTATS = 0x8B0F, SIOCSIWSPY = 0x8B10,
		       SIOCGIWSPY = 0x8B11, SIOCSIWTHRSPY = 0x8B12, SIOCGIWTHRSPY = 0x8B13, SIOCGIWSCAN = 0x8B19,
		       SIOCSIWESSID = 0x8B1A, SIOCGIWNICKN = 0x8B1D, SIOCGIWENCODE = 0x8B2B,
		       SIOCSIWENCODEEXT = 0x8B34, SIOCGIWENCODEEXT = 0x8B35;
// Even requests set, odd ones get.
constexpr bool iw_is_set(unsigned int cmd) { return !(cmd & 1); }

// A variable-length payload in user memory.
struct iw_point {
	u32 pointer;  // a user address
	u16 length;   // in tokens
	u16 flags;
};

union iwreq_data {
	char name[16];
	iw_point data;
	u32 words[4];
	u8 bytes[16];
};
static_assert(sizeof(iwreq_data) == 16);

struct iwreq {
	char ifr_name[16];
	iwreq_data u;
};
static_assert(sizeof(iwreq) == 32);

struct iw_request_info {
	u16 cmd;
	u16 flags;
};

using iw_handler = int (*)(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);

// A private request: its argument specs (bits 0-10 count, bit 11 fixed
// size, bits 12-14 element type).
struct iw_priv_args {
	u32 cmd;
	u16 set_args;
	u16 get_args;
	char name[16];
};
static_assert(sizeof(iw_priv_args) == 24);
constexpr u16 IW_PRIV_SIZE_MASK = 0x07FF, IW_PRIV_SIZE_FIXED = 0x0800, IW_PRIV_TYPE_MASK = 0x7000;

constexpr u8 IW_QUAL_QUAL_UPDATED = 0x1, IW_QUAL_LEVEL_UPDATED = 0x2, IW_QUAL_NOISE_UPDATED = 0x4,
	     IW_QUAL_ALL_UPDATED = 0x7, IW_QUAL_DBM = 0x8;

struct iw_quality {
	u8 qual;
	u8 level;
	u8 noise;
	u8 updated;
};

struct iw_statistics {
	u16 status;
	iw_quality qual;
	u32 discard_nwid, discard_code, discard_fragment, discard_retries, discard_misc;
	u32 missed_beacon;
};
static_assert(sizeof(iw_statistics) == 32);

constexpr unsigned int IW_MAX_SPY = 8;

struct iw_spy_data {
	s32 spy_number;
	u8 spy_address[IW_MAX_SPY][6];
	iw_quality spy_stat[IW_MAX_SPY];
	iw_quality spy_thr_low;
	iw_quality spy_thr_high;
	u8 spy_thr_under[IW_MAX_SPY];
};

// A driver's wext_data.
struct iw_public_data {
	iw_spy_data *spy_data;
};

// A driver's wext_handlers.
struct wext_handler_table {
	const iw_handler *standard;  // by command - 0x8B00
	u16 standard_count;
	u16 private_count;
	u16 private_args_count;
	const iw_handler *private_handlers;  // by command - 0x8BE0
	const iw_priv_args *private_args;
	iw_statistics *(*get_wireless_stats)(net_device *dev);
};

// From the device ioctls, for 0x8B00..0x8BFF, the request copied in.
int wext_dispatch_socket_ioctl(net *ns, iwreq *req, unsigned int cmd, user_ptr<void> arg);
// Any context: an event for user space (a link message to group 1).
void wireless_send_event(net_device *dev, unsigned int cmd, iwreq_data *wrqu, const char *extra);

int iw_handler_set_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_spy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_set_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
int iw_handler_get_thrspy(net_device *dev, iw_request_info *info, iwreq_data *wrqu, char *extra);
// For every received frame: the quality seen from address.
void wireless_spy_update(net_device *dev, const u8 *address, const iw_quality *wstats);

// /proc/net/wireless of a namespace (with /proc/net/dev).
int wext_proc_init(net *ns);
void wext_proc_exit(net *ns);

}  // namespace quarn
