// The start-up of IPv4 routing and the route sysctls under
// net/ipv4/route.
#include "errno.h"
#include "net/inetdevice.h"
#include "net/inetpeer.h"
#include "net/ip_fib.h"
#include "net/net_sysctl.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "panic.h"
#include "random.h"
#include "slab.h"
#include "sysctl.h"

namespace quarn {

extern dst_family_ops ipv4_blackhole_dst_ops;
void ipv4_route_idents_init();

// ---- Sysctls ----------------------------------------------------------------------------------------


namespace {

#define ROUTE_INT(name, handler)                                                                        \
	{                                                                                               \
		#name, &ipv4_route_settings.name, sizeof(int), 0644, nullptr, handler, nullptr, nullptr, \
			nullptr                                                                         \
	}

sysctl_table_entry ipv4_route_table[] = {
	{"flush", nullptr, sizeof(int), 0200, nullptr, ipv4_route_flush_sysctl, nullptr, nullptr, nullptr},
	ROUTE_INT(gc_thresh, proc_dointvec),
	ROUTE_INT(max_size, proc_dointvec),
	ROUTE_INT(gc_min_interval, proc_dointvec_jiffies),
	{"gc_min_interval_ms", &ipv4_route_settings.gc_min_interval, sizeof(int), 0644, nullptr,
	 proc_dointvec_ms_jiffies, nullptr, nullptr, nullptr},
	ROUTE_INT(gc_timeout, proc_dointvec_jiffies),
	ROUTE_INT(gc_interval, proc_dointvec_jiffies),
	ROUTE_INT(redirect_load, proc_dointvec),
	ROUTE_INT(redirect_number, proc_dointvec),
	ROUTE_INT(redirect_silence, proc_dointvec),
	ROUTE_INT(error_cost, proc_dointvec),
	ROUTE_INT(error_burst, proc_dointvec),
	ROUTE_INT(gc_elasticity, proc_dointvec),
	ROUTE_INT(mtu_expires, proc_dointvec_jiffies),
	ROUTE_INT(min_pmtu, proc_dointvec),
	ROUTE_INT(min_adv_mss, proc_dointvec),
	{},
};

}  // namespace

// Registered once, by whichever start-up comes first.
int ipv4_route_static_sysctl_init()
{
	static bool registered;
	if (registered)
		return 0;
	if (!register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_table))
		return -ENOMEM;
	registered = true;
	return 0;
}

// ---- Start-up ---------------------------------------------------------------------------------------

int ipv4_route_boot_init()
{
	static bool started;
	if (started)
		return 0;
	started = true;
	ipv4_route_idents_init();
	kmem_cache *cache =
		kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	ipv4_dst_ops.entry_cache = ipv4_blackhole_dst_ops.entry_cache = cache;
	ipv4_dst_ops.entry_count = ipv4_blackhole_dst_ops.entry_count = 0;
	ipv4_dst_ops.gc_thresh = ~0u;
	ipv4_route_settings.max_size = 2147483647;
	devinet_boot_init();
	fib_boot_init();
	rtnl_register(2, 26, ipv4_route_get_handler, nullptr, nullptr);
	ipv4_route_static_sysctl_init();
	// The initial namespace: its generations (the table of its sysctls is
	// the static one, registered by the inet start-up).
	fib_net_of(&init_net)->route_generation = 0;
	ipv4_route_net_of(&init_net)->exception_generation = 0;
	get_random_bytes(&fib_net_of(&init_net)->address_generation, sizeof(s32));
	return 0;
}

void igmp_init();

// The IPv4 core's start-up, from the inet family's: routing, the peer
// store, IGMP. Test kernels that start IPv4 themselves may call it first.
void ipv4_init()
{
	static bool started;
	if (started)
		return;
	started = true;
	ipv4_route_boot_init();
	inet_peer_store_init();
	igmp_init();
}

}  // namespace quarn
