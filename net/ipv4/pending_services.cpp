// Stand-ins for the IPv4 services that have not landed yet (input
// routing, reassembly, raw sockets, ICMP), so that the receive path links
// and runs: each does what its service does while it holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "errno.h"
#include "net/ip.h"
#include "skbuff.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Input routing (absent until it lands): no route, the datagram is dropped -----------------
PENDING_SERVICE int ipv4_route_input_and_deliver(skbuff *skb)
{
	kfree_skb(skb);
	return 1;
}

// ---- Reassembly (absent until it lands): fragments are dropped --------------------------------
PENDING_SERVICE int ip_defrag(net *, skbuff *skb, u32)
{
	kfree_skb(skb);
	return -ENOMEM;
}

// ---- Raw sockets (absent until they land): none exists ----------------------------------------
PENDING_SERVICE bool raw_v4_deliver(skbuff *, int) { return false; }

// ---- ICMP (absent until it lands): no error is sent ---------------------------------------------
PENDING_SERVICE void icmp_send(skbuff *, int, int, be32) {}

}  // namespace quarn
