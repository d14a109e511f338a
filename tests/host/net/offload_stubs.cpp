// The IPv4 output services the tunnel helpers send through, counted: the
// offload tests see what a tunnel transmit asks of them.
#include "net/ip.h"
#include "net/route.h"
#include "skbuff.h"

namespace quarn {

int offload_stub_idents;  // identifiers reserved
int offload_stub_sent;	  // packets handed to output

void __ip_select_ident(ipv4_header *iph, int segments)
{
	iph->id = host_to_net16(static_cast<u16>(offload_stub_idents));
	offload_stub_idents += segments;
}

u32 ip_idents_reserve(u32, int segments)
{
	u32 id = static_cast<u32>(offload_stub_idents);
	offload_stub_idents += segments;
	return id;
}

int ip_local_out_sk(sock *, skbuff *skb)
{
	offload_stub_sent++;
	skb->route_ref = 0;  // the test's route is not counted
	kfree_skb(skb);
	return 0;
}

}  // namespace quarn
