// The route ioctls of AF_INET sockets, SIOCADDRT and SIOCDELRT: the
// 84-byte entry of the route tools turned into a route change.
//
// Takes the routing-netlink mutex itself.
#include "capability.h"
#include "errno.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "netlink_attr.h"
#include "string.h"
#include "uaccess.h"

namespace quarn {

namespace {

// The route ioctl entry of the o32 layout (84 bytes).
struct route_ioctl_entry {
	u32 pad1;
	sockaddr_in dst;
	sockaddr_in gateway;
	sockaddr_in genmask;
	u16 flags;
	s16 pad2;
	u32 pad3;
	u32 pad4;
	s16 metric;
	u16 pad5;
	u32 dev;  // a user pointer to the device name
	u32 mtu;
	u32 window;
	u16 irtt;
	u16 pad6;
};
static_assert(sizeof(route_ioctl_entry) == 84);

constexpr u16 RTF_GATEWAY = 0x0002;
constexpr u16 RTF_HOST = 0x0004;
constexpr u16 RTF_MTU = 0x0040;
constexpr u16 RTF_WINDOW = 0x0080;
constexpr u16 RTF_IRTT = 0x0100;
constexpr u16 RTF_REJECT = 0x0200;


int route_entry_to_config(net *ns, unsigned int cmd, const route_ioctl_entry *rt, fib_route_config *cfg,
			  u8 *metrics_buf, int *metrics_len)
{
	memset(cfg, 0, sizeof(*cfg));
	cfg->ns = ns;
	if (rt->dst.sin_family != 2)
		return -EAFNOSUPPORT;
	// A host route has all 32 bits; otherwise the mask says how many.
	int plen = 32;
	be32 addr = rt->dst.sin_addr;
	if (!(rt->flags & RTF_HOST)) {
		be32 mask = rt->genmask.sin_addr;
		if (rt->genmask.sin_family != 2) {
			if (mask || rt->genmask.sin_family)
				return -EAFNOSUPPORT;
		}
		if (!inet_mask_contiguous(mask))
			return -EINVAL;
		if (addr & ~mask)
			return -EINVAL;
		plen = inet_mask_len(mask);
	}
	cfg->dst = addr;
	cfg->prefix_len = static_cast<u8>(plen);
	cfg->out_ifindex = 0;
	if (cmd != SIOCDELRT) {
		cfg->nl_flags = fib_nl_create;
		cfg->protocol = route_proto_boot;
	}
	if (rt->metric)
		cfg->priority = static_cast<u32>(rt->metric - 1);
	if (rt->flags & RTF_REJECT) {
		cfg->scope = route_scope_host;
		cfg->type = route_type_unreachable;
		return 0;
	}
	cfg->scope = route_scope_nowhere;
	cfg->type = route_type_unicast;
	if (rt->dev) {
		char devname[IFNAMSIZ];
		memset(devname, 0, sizeof(devname));
		if (copy_from_user(devname, user_ptr<const void>(rt->dev), IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		char *colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		net_device *dev = __dev_get_by_name(ns, devname);
		if (!dev)
			return -ENODEV;
		cfg->out_ifindex = dev->ifindex;
		if (colon) {
			// The label names the address whose local is the source.
			*colon = ':';
			in_device *idev = __in_dev_get_rtnl(dev);
			ipv4_ifaddr *ifa = nullptr;
			if (idev) {
				for (ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
					if (!strcmp(ifa->ifa_label, devname))
						break;
			}
			if (!ifa)
				return -ENODEV;
			cfg->prefsrc = ifa->ifa_local;
		}
	}
	be32 gw = rt->gateway.sin_addr;
	if (rt->gateway.sin_family == 2 && gw) {
		cfg->gateway = gw;
		if ((rt->flags & RTF_GATEWAY) && inet_addr_type(ns, gw) == route_type_unicast)
			cfg->scope = route_scope_universe;
	}
	if (cmd == SIOCDELRT)
		return 0;
	if ((rt->flags & RTF_GATEWAY) && !cfg->gateway)
		return -EINVAL;
	if (cfg->scope == route_scope_nowhere)
		cfg->scope = route_scope_link;
	if (rt->flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		int len = 0;
		auto put = [&](u16 type, u32 value) {
			auto *a = reinterpret_cast<netlink_attr_header *>(metrics_buf + len);
			a->nla_len = static_cast<u16>(nla_attr_size(4));
			a->nla_type = type;
			memcpy(metrics_buf + len + NLA_HDRLEN, &value, 4);
			len += nla_total_size(4);
		};
		if (rt->flags & RTF_MTU)
			put(fib_metric_advmss, rt->mtu - 40);
		if (rt->flags & RTF_WINDOW)
			put(fib_metric_window, rt->window);
		if (rt->flags & RTF_IRTT)
			put(fib_metric_rtt, static_cast<u32>(rt->irtt) << 3);
		cfg->metrics = metrics_buf;
		cfg->metrics_len = len;
		*metrics_len = len;
	}
	return 0;
}

}  // namespace

int fib_route_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	if (!ns_capable(ns->owner_userns, CAP_NET_ADMIN))
		return -EPERM;
	route_ioctl_entry rt;
	if (copy_from_user(&rt, arg, sizeof(rt)))
		return -EFAULT;
	rtnl_lock();
	fib_route_config cfg;
	u8 metrics[3 * nla_total_size(4)];
	int metrics_len = 0;
	int err = route_entry_to_config(ns, cmd, &rt, &cfg, metrics, &metrics_len);
	if (!err) {
		if (cmd == SIOCDELRT) {
			fib_table *tb = fib_table_find(ns, cfg.table);
			err = tb ? fib_table_remove_route(tb, &cfg) : -ESRCH;
		} else {
			fib_table *tb = fib_table_get_or_create(ns, cfg.table);
			err = tb ? fib_table_add_route(tb, &cfg) : -ENOBUFS;
		}
	}
	rtnl_unlock();
	return err;
}

}  // namespace quarn
