// The address and route ioctls of AF_INET sockets, called as the socket
// layer will call them (with the boot word "ipv4_ioctl_selftest"):
// SIOCSIFADDR with its classful masks and broadcasts, the get requests,
// SIOCSIFNETMASK, aliases and SIOCSIFFLAGS on them, SIOCGIFCONF's
// entries, SIOCADDRT and SIOCDELRT with their checks, and the privilege
// each needs. Runs as a late initcall on eth0 and lo, prints the summary
// and restarts.
#include "../common/selftest_check.h"
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "init.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "setup.h"
#include "string.h"
#include "uaccess.h"

namespace {

using namespace quarn;
using selftest::check;
using selftest::check_eq;

constexpr be32 ip4(u32 a, u32 b, u32 c, u32 d) { return a | b << 8 | c << 16 | d << 24; }

template <typename T>
user_ptr<void> kernel_arg(T *p)
{
	return user_ptr<void>(reinterpret_cast<uintptr_t>(p));
}

// One interface request: name, family 2 and an address (or flags).
int addr_ioctl(unsigned int cmd, const char *name, be32 addr, ifreq *out = nullptr, u16 family = 2)
{
	ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strlcpy(ifr.ifr_name, name, IFNAMSIZ);
	auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
	sin->sin_family = family;
	sin->sin_addr = addr;
	int err = ipv4_addr_ioctl(&init_net, cmd, kernel_arg(&ifr));
	if (out)
		*out = ifr;
	return err;
}

be32 addr_of(const ifreq &ifr) { return reinterpret_cast<const sockaddr_in *>(&ifr.ifr_addr)->sin_addr; }

// The get request's answer, or 0 when it fails.
be32 get(unsigned int cmd, const char *name)
{
	ifreq ifr;
	return addr_ioctl(cmd, name, 0, &ifr, 0) ? 0 : addr_of(ifr);
}

int flags_ioctl(const char *name, s16 flags)
{
	ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strlcpy(ifr.ifr_name, name, IFNAMSIZ);
	ifr.ifr_flags = flags;
	return ipv4_addr_ioctl(&init_net, SIOCSIFFLAGS, kernel_arg(&ifr));
}

struct route_entry {
	u32 pad1;
	sockaddr_in dst, gateway, genmask;
	u16 flags;
	s16 pad2;
	u32 pad3, pad4;
	s16 metric;
	u16 pad5;
	u32 dev;
	u32 mtu, window;
	u16 irtt, pad6;
};
static_assert(sizeof(route_entry) == 84);

int route_ioctl(unsigned int cmd, be32 dst, be32 mask, be32 gateway, u16 flags, const char *dev)
{
	route_entry rt;
	memset(&rt, 0, sizeof(rt));
	rt.dst.sin_family = rt.genmask.sin_family = rt.gateway.sin_family = 2;
	rt.dst.sin_addr = dst;
	rt.genmask.sin_addr = mask;
	rt.gateway.sin_addr = gateway;
	rt.flags = flags;
	rt.dev = static_cast<u32>(reinterpret_cast<uintptr_t>(dev));
	return fib_route_ioctl(&init_net, cmd, kernel_arg(&rt));
}

// Whether the main table routes dst.
bool routed(be32 dst)
{
	ipv4_flow_key key{};
	key.dst = dst;
	fib_lookup_result res{};
	return fib_route_lookup(&init_net, &key, &res) == 0 && res.type == route_type_unicast;
}

void test_addresses()
{
	check_eq(-EINVAL, addr_ioctl(SIOCSIFADDR, "eth0", ip4(224, 0, 0, 1)), "SIOCSIFADDR 224.0.0.1: EINVAL");
	check_eq(-EINVAL, addr_ioctl(SIOCSIFADDR, "eth0", ip4(192, 168, 1, 1), nullptr, 10),
		 "SIOCSIFADDR of family 10: EINVAL");
	check_eq(-ENODEV, addr_ioctl(SIOCSIFADDR, "nosuch0", ip4(192, 168, 1, 1)), "an unknown device: ENODEV");
	check_eq(-EADDRNOTAVAIL, addr_ioctl(SIOCGIFADDR, "eth0", 0), "SIOCGIFADDR without an address: EADDRNOTAVAIL");
	check_eq(0, addr_ioctl(SIOCSIFADDR, "eth0", ip4(192, 168, 1, 1)), "SIOCSIFADDR 192.168.1.1");
	check_eq(ip4(192, 168, 1, 1), get(SIOCGIFADDR, "eth0"), "SIOCGIFADDR answers it");
	check_eq(ip4(255, 255, 255, 0), get(SIOCGIFNETMASK, "eth0"), "with the class C mask 255.255.255.0");
	check_eq(ip4(192, 168, 1, 255), get(SIOCGIFBRDADDR, "eth0"), "and broadcast 192.168.1.255");
	check_eq(ip4(192, 168, 1, 1), get(SIOCGIFDSTADDR, "eth0"), "SIOCGIFDSTADDR: the address itself");
	check_eq(0, addr_ioctl(SIOCSIFADDR, "eth0", ip4(192, 168, 1, 1)), "the same address again: 0");

	check_eq(-EINVAL, addr_ioctl(SIOCSIFNETMASK, "eth0", ip4(255, 0, 255, 0)), "SIOCSIFNETMASK 255.0.255.0: EINVAL");
	check_eq(0, addr_ioctl(SIOCSIFNETMASK, "eth0", ip4(255, 255, 0, 0)), "SIOCSIFNETMASK 255.255.0.0");
	check_eq(ip4(192, 168, 255, 255), get(SIOCGIFBRDADDR, "eth0"), "the broadcast follows the mask");
	check_eq(0, addr_ioctl(SIOCSIFNETMASK, "eth0", ip4(255, 255, 255, 0)), "and back to /24");
	check_eq(0, addr_ioctl(SIOCSIFBRDADDR, "eth0", ip4(192, 168, 1, 127)), "SIOCSIFBRDADDR .127");
	check_eq(ip4(192, 168, 1, 127), get(SIOCGIFBRDADDR, "eth0"), "is kept");
	check_eq(0, addr_ioctl(SIOCSIFNETMASK, "eth0", ip4(255, 255, 255, 128)), "a /25 mask");
	check_eq(ip4(192, 168, 1, 127), get(SIOCGIFBRDADDR, "eth0"), "a broadcast set by hand stays");
	addr_ioctl(SIOCSIFNETMASK, "eth0", ip4(255, 255, 255, 0));
	addr_ioctl(SIOCSIFBRDADDR, "eth0", ip4(192, 168, 1, 255));

	// An alias: its own label, deleted alone by SIOCSIFFLAGS without UP.
	check_eq(0, addr_ioctl(SIOCSIFADDR, "eth0:1", ip4(10, 1, 1, 1)), "SIOCSIFADDR on the alias eth0:1");
	check_eq(ip4(255, 0, 0, 0), get(SIOCGIFNETMASK, "eth0:1"), "class A: mask 255.0.0.0");
	check_eq(ip4(10, 1, 1, 1), get(SIOCGIFADDR, "eth0:1"), "the alias answers its address");
	check_eq(ip4(192, 168, 1, 1), get(SIOCGIFADDR, "eth0"), "the device keeps its own");
	int gifconf = inet_gifconf_fill(__dev_get_by_name(&init_net, "eth0"), user_ptr<void>(), 0);
	check_eq(64, gifconf, "SIOCGIFCONF's size query: 32 bytes for each of eth0's two addresses");
	ifreq conf[2];
	memset(conf, 0xAA, sizeof(conf));
	rtnl_lock();
	int done = inet_gifconf_fill(__dev_get_by_name(&init_net, "eth0"), kernel_arg(conf), 48);
	rtnl_unlock();
	check_eq(32, done, "with room for 48 bytes, one entry");
	check(!strcmp(conf[0].ifr_name, "eth0") && addr_of(conf[0]) == ip4(192, 168, 1, 1), "the first address", 1, 0);
	check_eq(-EADDRNOTAVAIL, flags_ioctl("eth0:2", 0), "SIOCSIFFLAGS on a label no address has: EADDRNOTAVAIL");
	check_eq(0, flags_ioctl("eth0:1", 0), "SIOCSIFFLAGS eth0:1 without UP");
	check_eq(-EADDRNOTAVAIL, addr_ioctl(SIOCGIFADDR, "eth0:1", 0), "deletes the alias");
	check_eq(ip4(192, 168, 1, 1), get(SIOCGIFADDR, "eth0"), "and only the alias");
	check_eq(0, flags_ioctl("eth0", IFF_UP), "SIOCSIFFLAGS eth0 UP changes the device");
	check(__dev_get_by_name(&init_net, "eth0")->flags & IFF_UP, "eth0 is up", 1, 0);

	check_eq(0, addr_ioctl(SIOCSIFADDR, "lo", ip4(127, 0, 0, 2)), "SIOCSIFADDR 127.0.0.2 on lo");
	in_device *idev = inetdev_by_index(&init_net, __dev_get_by_name(&init_net, "lo")->ifindex);
	check(idev && idev->ifa_list && idev->ifa_list->ifa_scope == route_scope_host, "gets scope host", 1, 0);
	check(__ip_dev_find(&init_net, ip4(192, 168, 1, 1), false) == __dev_get_by_name(&init_net, "eth0"),
	      "__ip_dev_find: eth0 owns 192.168.1.1", 1, 0);
	check_eq(ip4(192, 168, 1, 1), inet_select_addr(__dev_get_by_name(&init_net, "eth0"), ip4(192, 168, 1, 9),
						       route_scope_universe),
		 "inet_select_addr on eth0");
}

void test_routes()
{
	cred_jar *plain = prepare_creds();
	cap_lower(plain->cap_effective, CAP_NET_ADMIN);
	const cred_jar *old = override_creds(plain);
	check_eq(-EPERM, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), ip4(192, 168, 1, 254), 0x0003,
				     nullptr),
		 "SIOCADDRT unprivileged: EPERM");
	check_eq(-EPERM, addr_ioctl(SIOCSIFADDR, "eth0", ip4(192, 168, 2, 1)), "SIOCSIFADDR unprivileged: EPERM");
	check_eq(ip4(192, 168, 1, 1), get(SIOCGIFADDR, "eth0"), "SIOCGIFADDR needs no privilege");
	revert_creds(old);
	put_cred(plain);

	check_eq(-EINVAL, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 255, 0), 0, 0x0001, nullptr),
		 "SIOCADDRT with a non-contiguous mask: EINVAL");
	check_eq(-EINVAL, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 1), ip4(255, 0, 0, 0), 0, 0x0001, nullptr),
		 "a destination outside its mask: EINVAL");
	check_eq(-EINVAL, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0x0003, nullptr),
		 "the gateway flag without a gateway: EINVAL");
	check_eq(-ENODEV, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0x0001, "eth0:lbl"),
		 "device eth0:lbl that no address is labelled: ENODEV");
	check_eq(-ENODEV, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0x0001, "nosuch0"),
		 "an unknown device: ENODEV");
	check_eq(-EINVAL, route_ioctl(0x890D, 0, 0, 0, 0, nullptr), "another command: EINVAL");

	check_eq(0, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), ip4(192, 168, 1, 254), 0x0003, nullptr),
		 "SIOCADDRT 10.0.0.0/8 via 192.168.1.254");
	check(routed(ip4(10, 2, 3, 4)), "10.2.3.4 is routed", 1, 0);
	check_eq(-EEXIST, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), ip4(192, 168, 1, 254), 0x0003,
				      nullptr),
		 "the same route again: EEXIST");
	check_eq(0, route_ioctl(SIOCDELRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0, nullptr), "SIOCDELRT");
	check(!routed(ip4(10, 2, 3, 4)), "the route is gone", 1, 0);
	check_eq(-ESRCH, route_ioctl(SIOCDELRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0, nullptr),
		 "deleting it again: ESRCH");

	// A labelled address as the source of a route through its alias.
	check_eq(0, addr_ioctl(SIOCSIFADDR, "eth0:lbl", ip4(172, 16, 0, 1)), "an address labelled eth0:lbl");
	check_eq(0, route_ioctl(SIOCADDRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0x0001, "eth0:lbl"),
		 "SIOCADDRT through eth0:lbl");
	ipv4_flow_key key{};
	key.dst = ip4(10, 9, 9, 9);
	fib_lookup_result res{};
	check(fib_route_lookup(&init_net, &key, &res) == 0 && res.info->prefsrc == ip4(172, 16, 0, 1),
	      "uses the labelled address as its source", 1, 0);
	route_ioctl(SIOCDELRT, ip4(10, 0, 0, 0), ip4(255, 0, 0, 0), 0, 0, nullptr);
	check_eq(0, route_ioctl(SIOCADDRT, ip4(10, 7, 0, 1), 0, 0, 0x0205, nullptr), "a reject host route");
	key.dst = ip4(10, 7, 0, 1);
	check_eq(-EHOSTUNREACH, fib_table_lookup(fib_net_of(&init_net)->main_table, &key, &res, fib_lookup_noref),
		 "it answers EHOSTUNREACH");
}

int ipv4_ioctl_selftest()
{
	if (!strstr(boot_cmdline_text, "ipv4_ioctl_selftest"))
		return 0;
	u32 limit = set_addr_limit(KERNEL_ADDR_LIMIT);
	test_addresses();
	test_routes();
	set_addr_limit(limit);
	selftest::finish();
}
late_initcall(ipv4_ioctl_selftest);

}  // namespace
