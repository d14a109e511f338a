// Routing as the receive and fragmentation tests need it, without the
// tables: nothing is routed, and replies and options take the header's own
// addresses.
#include "errno.h"
#include "net/dst.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

int ip_route_input_noref(skbuff *, be32, be32, u8, net_device *) { return -ENETUNREACH; }

// Nothing is routed, so nothing is forwarded.
int ipv4_forward(skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

be32 fib_reply_source_address(skbuff *skb) { return ip_hdr(skb)->daddr; }

void ipv4_route_source_for_options(u8 *addr, skbuff *skb, ipv4_route *) { memcpy(addr, &ip_hdr(skb)->saddr, 4); }

}  // namespace quarn
