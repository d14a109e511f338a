// Raw sockets and multicast routing as the receive and forwarding tests
// need them: no socket is open and no daemon routes multicast, so local
// delivery and the router-alert chain find no socket and multicast
// routes drop what they get.
#include "net/raw.h"
#include "skbuff.h"

namespace quarn {

raw_hashinfo raw_ipv4_hash;
int raw_local_deliver_ipv4(skbuff *, int) { return 0; }
int ip_router_alert_deliver(skbuff *) { return 0; }
int ipmr_receive(skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}

}  // namespace quarn
