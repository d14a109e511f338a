// The interface requests of the socket ioctls: the 32-byte request record
// and the configuration list as user space lays them out, the request
// numbers, the per-family handlers of SIOCGIFCONF and the RTNL-serialised
// changes.
#pragma once
#include "net/sockaddr.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct net;
struct net_device;

constexpr unsigned int IFREQ_NAMSIZ = 16;

struct ifmap_record {
	u32 mem_start;
	u32 mem_end;
	u16 base_addr;
	u8 irq;
	u8 dma;
	u8 port;
	u8 pad[3];
};

struct ifreq {
	char ifr_name[IFREQ_NAMSIZ];
	union {
		s16 ifr_flags;
		s32 ifr_ivalue;  // metric, MTU, index, queue length
		sockaddr ifr_addr;
		ifmap_record ifr_map;
		char ifr_newname[IFREQ_NAMSIZ];
		u32 ifr_data;  // a user pointer
	};
};
static_assert(sizeof(ifreq) == 32);

struct ifconf {
	s32 ifc_len;
	u32 ifc_buf;  // a user pointer, or 0 for the size alone
};
static_assert(sizeof(ifconf) == 8);

struct hwtstamp_config {
	s32 flags;
	s32 tx_type;
	s32 rx_filter;
};
constexpr u32 HWTSTAMP_TX_TYPES = 3;
constexpr u32 HWTSTAMP_FILTERS = 15;

constexpr unsigned int SIOCGIFNAME = 0x8910;
constexpr unsigned int SIOCSIFLINK = 0x8911;
constexpr unsigned int SIOCGIFCONF = 0x8912;
constexpr unsigned int SIOCGIFFLAGS = 0x8913;
constexpr unsigned int SIOCSIFFLAGS = 0x8914;
constexpr unsigned int SIOCGIFMETRIC = 0x891D;
constexpr unsigned int SIOCSIFMETRIC = 0x891E;
constexpr unsigned int SIOCGIFMEM = 0x891F;
constexpr unsigned int SIOCSIFMEM = 0x8920;
constexpr unsigned int SIOCGIFMTU = 0x8921;
constexpr unsigned int SIOCSIFMTU = 0x8922;
constexpr unsigned int SIOCSIFNAME = 0x8923;
constexpr unsigned int SIOCSIFHWADDR = 0x8924;
constexpr unsigned int SIOCGIFHWADDR = 0x8927;
constexpr unsigned int SIOCGIFSLAVE = 0x8929;
constexpr unsigned int SIOCSIFSLAVE = 0x8930;
constexpr unsigned int SIOCADDMULTI = 0x8931;
constexpr unsigned int SIOCDELMULTI = 0x8932;
constexpr unsigned int SIOCGIFINDEX = 0x8933;
constexpr unsigned int SIOCSIFHWBROADCAST = 0x8937;
constexpr unsigned int SIOCGIFTXQLEN = 0x8942;
constexpr unsigned int SIOCSIFTXQLEN = 0x8943;
constexpr unsigned int SIOCETHTOOL = 0x8946;
constexpr unsigned int SIOCGMIIPHY = 0x8947;
constexpr unsigned int SIOCGMIIREG = 0x8948;
constexpr unsigned int SIOCSMIIREG = 0x8949;
constexpr unsigned int SIOCWANDEV = 0x894A;
constexpr unsigned int SIOCGIFMAP = 0x8970;
constexpr unsigned int SIOCSIFMAP = 0x8971;
constexpr unsigned int SIOCBONDENSLAVE = 0x8990;
constexpr unsigned int SIOCBONDRELEASE = 0x8991;
constexpr unsigned int SIOCBONDSETHWADDR = 0x8992;
constexpr unsigned int SIOCBONDSLAVEINFOQUERY = 0x8993;
constexpr unsigned int SIOCBONDINFOQUERY = 0x8994;
constexpr unsigned int SIOCBONDCHANGEACTIVE = 0x8995;
constexpr unsigned int SIOCBRADDIF = 0x89A2;
constexpr unsigned int SIOCBRDELIF = 0x89A3;
constexpr unsigned int SIOCSHWTSTAMP = 0x89B0;
constexpr unsigned int SIOCGHWTSTAMP = 0x89B1;
constexpr unsigned int SIOCDEVPRIVATE = 0x89F0;

// SIOCGIFCONF: a family's entries for one device into the user buffer
// with len bytes left, or (buffer 0) the bytes it would need.
using gifconf_func = int(net_device *dev, user_ptr<void> buf, int len);
constexpr unsigned int NPROTO_GIFCONF = 41;
int register_gifconf(unsigned int family, gifconf_func *handler);

int netdev_dispatch_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg);
int netdev_ifsioc(net *ns, ifreq *ifr, unsigned int cmd);
// Asks for a module for a device of that name that does not exist.
void dev_load(net *ns, const char *name);
// The device-settings request of SIOCETHTOOL (RTNL held).
int dev_ethtool(net *ns, ifreq *ifr);

}  // namespace quarn
