// The interface ioctls every socket answers: a request names a device
// (an alias label "eth0:1" addresses eth0, and the answer keeps the
// label), reads run without RTNL, changes take it and the privileges they
// need; SIOCGIFCONF asks each address family's handler for its entries.
#include "capability.h"
#include "errno.h"
#include "kmod.h"
#include "net/ethtool.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sockaddr.h"
#include "net/dev_ioctl.h"
#include "net/iw_handler.h"
#include "rcupdate.h"
#include "string.h"
#include "uaccess.h"

namespace quarn {

namespace {

// Turns an ioctl number and a user pointer into a call on the named device and, for some commands,
// an answer. netdev_dispatch_ioctl copies the request in and sorts it: plain reads go to
// dev_ifsioc_locked, changes pass a privilege test and reach netdev_ifsioc, and driver commands
// end in dev_private_ioctl. Whether the request is copied out again is chosen per command. The
// configuration listing stands apart: it calls the handlers that register_gifconf has put into
// this array, indexed by address family, and skips null slots.
gifconf_func *gifconf_handlers[NPROTO_GIFCONF];

// Alias labels address their base device: the name is cut at the first
// ':' and the colon put back before the answer goes out.
char *cut_alias(ifreq *ifr)
{
	// Terminated before the search, since the name comes from user space. "eth0:1" becomes "eth0"
	// with the "1" still behind the terminator, so copy_back restores just one character through
	// the returned pointer, which points into this same ifr.
	ifr->ifr_name[IFNAMSIZ - 1] = 0;
	char *colon = strchr(ifr->ifr_name, ':');
	if (colon)
		*colon = 0;
	return colon;
}

int copy_back(user_ptr<void> arg, ifreq *ifr, char *colon)
{
	if (colon)
		*colon = ':';
	return copy_to_user(arg, ifr, sizeof(*ifr)) ? -EFAULT : 0;
}

bool net_admin(net *ns) { return ns_capable(ns->owner_userns, CAP_NET_ADMIN); }
// Needs the privilege in the initial user namespace as well as in the one that owns ns.
bool global_net_admin(net *ns) { return capable(CAP_NET_ADMIN) && net_admin(ns); }

// netdev_ifsioc hands these on to the driver. The switch in netdev_dispatch_ioctl has to admit a
// command too, so a new one needs an entry in both places.
bool is_private_command(unsigned int cmd)
{
	return (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) || (cmd >= SIOCBONDENSLAVE && cmd <= SIOCBONDCHANGEACTIVE) ||
	       (cmd >= SIOCGMIIPHY && cmd <= SIOCWANDEV) || cmd == SIOCBRADDIF || cmd == SIOCBRDELIF ||
	       cmd == SIOCSHWTSTAMP || cmd == SIOCGHWTSTAMP;
}

int dev_ifconf(net *ns, user_ptr<void> arg)
{
	ifconf ifc;
	if (copy_from_user(&ifc, arg, sizeof(ifc)))
		return -EFAULT;
	int total = 0;
	list_link *pos;
	list_for_each(pos, &ns->device_list) {
		net_device *dev = container_of(pos, &net_device::device_list_link);
		for (unsigned int family = 0; family < NPROTO_GIFCONF; family++) {
			gifconf_func *handler = gifconf_handlers[family];
			if (!handler)
				continue;
			// Without a buffer the handlers get a null pointer and length 0, and the sum of their
			// returns goes back as the length. With one, each starts behind the last: if the first
			// returns 40, the second gets byte 40 onwards and ifc_len - 40.
			int done = ifc.ifc_buf ? handler(dev, user_ptr<void>(ifc.ifc_buf + static_cast<unsigned int>(total)),
							 ifc.ifc_len - total)
					       : handler(dev, user_ptr<void>(), 0);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	}
	ifc.ifc_len = total;
	return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

// The answers of the read commands, under RCU.
int dev_ifsioc_locked(net *ns, ifreq *ifr, unsigned int cmd)
{
	// The pointer carries no reference and is good only inside the caller's RCU section, so the
	// values are copied into ifr here and go to user space afterwards.
	net_device *dev = dev_get_by_name_rcu(ns, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = static_cast<s16>(dev_get_flags(dev));
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifr_ivalue = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_ivalue = static_cast<s32>(dev->mtu);
		return 0;
	case SIOCGIFHWADDR: {
		// At most the size of sa_data is copied: a 6-byte address goes whole, one longer than the
		// field is cut.
		if (!dev->addr_len)
			memset(ifr->ifr_addr.sa_data, 0, sizeof(ifr->ifr_addr.sa_data));
		else
			memcpy(ifr->ifr_addr.sa_data, dev->address,
			       dev->addr_len < sizeof(ifr->ifr_addr.sa_data) ? dev->addr_len : sizeof(ifr->ifr_addr.sa_data));
		ifr->ifr_addr.sa_family = dev->type;
		return 0;
	}
	case SIOCGIFSLAVE:
		return -EINVAL;
	case SIOCGIFMAP:
		ifr->ifr_map.mem_start = dev->mem_start;
		ifr->ifr_map.mem_end = dev->mem_end;
		ifr->ifr_map.base_addr = static_cast<u16>(dev->base_addr);
		ifr->ifr_map.irq = static_cast<u8>(dev->irq);
		ifr->ifr_map.dma = dev->dma;
		ifr->ifr_map.port = dev->port;
		return 0;
	case SIOCGIFINDEX:
		ifr->ifr_ivalue = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_ivalue = static_cast<s32>(dev->tx_queue_len);
		return 0;
	default:
		return -EINVAL;
	}
}

int dev_private_ioctl(net_device *dev, ifreq *ifr, unsigned int cmd)
{
	if (!dev->driver_ops->private_ioctl)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return dev->driver_ops->private_ioctl(dev, ifr, static_cast<int>(cmd));
}

}  // namespace

int register_gifconf(unsigned int family, gifconf_func *handler)
{
	if (family >= NPROTO_GIFCONF)
		return -EINVAL;
	// A second registration for a family replaces the first, and a null handler empties the slot.
	gifconf_handlers[family] = handler;
	return 0;
}

void dev_load(net *ns, const char *name)
{
	rcu_read_lock();
	bool missing = !dev_get_by_name_rcu(ns, name);
	rcu_read_unlock();
	if (!missing)
		return;
	// The name "eth5" is tried as "netdev-eth5" with CAP_NET_ADMIN; the bare "eth5" follows only
	// if that failed or was not allowed, and needs CAP_SYS_MODULE. The RCU section is closed by
	// then, as loading a module sleeps.
	bool no_module = !capable(CAP_NET_ADMIN);
	if (!no_module)
		no_module = request_module("netdev-%s", name) != 0;
	if (no_module && capable(CAP_SYS_MODULE))
		request_module("%s", name);
}

int netdev_ifsioc(net *ns, ifreq *ifr, unsigned int cmd)
{
	// RTNL, taken by netdev_dispatch_ioctl, keeps the device in place without a reference.
	net_device *dev = __dev_get_by_name(ns, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	const netdev_driver_ops *ops = dev->driver_ops;
	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, static_cast<unsigned int>(static_cast<int>(ifr->ifr_flags)));
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_ivalue);
	case SIOCSIFHWADDR:
		return dev_set_mac_address(dev, &ifr->ifr_addr);
	case SIOCSIFHWBROADCAST:
		if (ifr->ifr_addr.sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->ifr_addr.sa_data,
		       dev->addr_len < sizeof(ifr->ifr_addr.sa_data) ? dev->addr_len : sizeof(ifr->ifr_addr.sa_data));
		call_netdevice_notifiers(netdev_event_change_addr, dev);
		return 0;
	case SIOCSIFMAP:
		if (!ops->apply_io_map)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->apply_io_map(dev, &ifr->ifr_map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (!ops->apply_rx_mode || ifr->ifr_addr.sa_family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		return cmd == SIOCADDMULTI ? dev_mc_add_global(dev, reinterpret_cast<const u8 *>(ifr->ifr_addr.sa_data))
					   : dev_mc_del_global(dev, reinterpret_cast<const u8 *>(ifr->ifr_addr.sa_data));
	case SIOCSIFTXQLEN:
		// The field is signed and the queue length is not: -1 would become 4294967295.
		if (ifr->ifr_ivalue < 0)
			return -EINVAL;
		dev->tx_queue_len = static_cast<u32>(ifr->ifr_ivalue);
		return 0;
	case SIOCSIFNAME:
		ifr->ifr_newname[IFNAMSIZ - 1] = 0;
		return netdev_rename(dev, ifr->ifr_newname);
	case SIOCSHWTSTAMP: {
		hwtstamp_config config;
		if (copy_from_user(&config, user_ptr<const void>(ifr->ifr_data), sizeof(config)))
			return -EFAULT;
		if (config.flags)
			return -EINVAL;
		// The unsigned casts let one comparison turn away negative values along with those past
		// the end.
		if (static_cast<u32>(config.tx_type) >= HWTSTAMP_TX_TYPES ||
		    static_cast<u32>(config.rx_filter) >= HWTSTAMP_FILTERS)
			return -ERANGE;
		return dev_private_ioctl(dev, ifr, cmd);
	}
	default:
		if (is_private_command(cmd))
			return dev_private_ioctl(dev, ifr, cmd);
		return -EINVAL;
	}
}

int netdev_dispatch_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg)
{
	// The argument is an ifconf, not an ifreq, so this leaves before the common copy. RTNL keeps
	// the device list still while the handlers run.
	if (cmd == SIOCGIFCONF) {
		rtnl_lock();
		int ret = dev_ifconf(ns, arg);
		rtnl_unlock();
		return ret;
	}
	ifreq ifr;
	// The index is the input and the name the output, so there is no alias to cut.
	if (cmd == SIOCGIFNAME) {
		if (copy_from_user(&ifr, arg, sizeof(ifr)))
			return -EFAULT;
		int ret = netdev_copy_name_by_index(ns, ifr.ifr_name, ifr.ifr_ivalue);
		if (ret)
			return ret;
		return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
	}
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	// An alias label names its base device, for every request from here
	// on, the wireless ones too.
	char *colon = cut_alias(&ifr);
	if (cmd >= SIOCIWFIRST && cmd <= SIOCIWLAST) {
		iwreq iwr;
		static_assert(sizeof(iwr) == sizeof(ifr));
		memcpy(&iwr, &ifr, sizeof(iwr));
		return wext_dispatch_socket_ioctl(ns, &iwr, cmd, arg);
	}

	// The privilege a command needs, tested once after the switch; OPEN means no test there. back
	// says that a success copies ifr out to the caller.
	enum { READ, ADMIN, GLOBAL_ADMIN, OPEN } kind;
	bool back = false;
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFHWADDR:
	case SIOCGIFSLAVE:
	case SIOCGIFMAP:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN: {
		// Runs before the RCU section because a module load may sleep; copy_back waits until after
		// it because a user copy may fault.
		dev_load(ns, ifr.ifr_name);
		rcu_read_lock();
		int ret = dev_ifsioc_locked(ns, &ifr, cmd);
		rcu_read_unlock();
		if (ret)
			return ret;
		return copy_back(arg, &ifr, colon);
	}
	case SIOCETHTOOL: {
		dev_load(ns, ifr.ifr_name);
		rtnl_lock();
		int ret = dev_ethtool(ns, &ifr);
		rtnl_unlock();
		if (ret)
			return ret;
		return copy_back(arg, &ifr, colon);
	}
	case SIOCSIFNAME:
		if (!net_admin(ns))
			return -EPERM;
		// The privilege was tested just above.
		kind = OPEN;
		back = true;
		break;
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSMIIREG:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
	case SIOCSHWTSTAMP:
		kind = ADMIN;
		break;
	// The MII reads need the privilege as the write does, but their result travels back in ifr.
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
		kind = ADMIN;
		back = true;
		break;
	case SIOCSIFTXQLEN:
	case SIOCSIFMAP:
		kind = GLOBAL_ADMIN;
		break;
	case SIOCWANDEV:
	case SIOCGHWTSTAMP:
		kind = OPEN;
		back = true;
		break;
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		kind = OPEN;
		break;
	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
			kind = OPEN;
			back = true;
			break;
		}
		return -ENOTTY;
	}
	// Tested before dev_load, so that a refused caller loads no module.
	if ((kind == ADMIN && !net_admin(ns)) || (kind == GLOBAL_ADMIN && !global_net_admin(ns)))
		return -EPERM;
	dev_load(ns, ifr.ifr_name);
	rtnl_lock();
	int ret = netdev_ifsioc(ns, &ifr, cmd);
	rtnl_unlock();
	if (back && !ret)
		return copy_back(arg, &ifr, colon);
	return ret;
}

}  // namespace quarn
