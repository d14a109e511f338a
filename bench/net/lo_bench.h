// What the TCP benchmark modules on lo share: lo opened, and a frame handed
// up as lo loops one back. Included after bench_module.h.
#pragma once

#include "err.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "skbuff.h"

namespace lo_bench {

namespace {

using namespace quarn;

// lo, opened; none when it is missing (a failed check).
inline net_device *lo_opened()
{
	net_device *lo = init_net.loopback_dev;
	bench_check(lo != nullptr, "lo is there", 1, 0);
	if (!lo)
		return nullptr;
	rtnl_lock();
	dev_open(lo);
	rtnl_unlock();
	return lo;
}

// As a looped-back frame arrives: with the route that sent it, whose input
// delivers locally (a loopback source is never routed in).
inline void route_as_looped(skbuff *skb, be32 addr)
{
	ipv4_flow_key fl = {};
	fl.dst = fl.src = addr;
	fl.protocol = IPPROTO_TCP;
	ipv4_route *rt = ip_route_output_key(&init_net, &fl);
	if (!IS_ERR(rt))
		skb_dst_set(skb, &rt->head);
}

}  // namespace

}  // namespace lo_bench
