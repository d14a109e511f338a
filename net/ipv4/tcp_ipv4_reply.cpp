// Replies sent without a full sock: the reset's header, built from the
// segment it answers. A reset is never answered, so two hosts cannot keep
// resetting each other.
#include "net/csum.h"
#include "net/tcp.h"
#include "string.h"

namespace quarn {

bool tcp_v4_reset_header(const tcp_header *th, u32 payload_len, tcp_header *rep)
{
	if (th->flags & TCPHDR_RST)
		return false;
	memset(rep, 0, sizeof(*rep));
	rep->dest = th->source;
	rep->source = th->dest;
	rep->doff = sizeof(tcp_header) / 4;
	rep->flags = TCPHDR_RST;
	if (th->flags & TCPHDR_ACK) {
		// The peer named what it expects next: that is our sequence.
		rep->seq = th->ack_seq;
	} else {
		u32 end = net_to_host32(th->seq) + payload_len + ((th->flags & TCPHDR_SYN) ? 1 : 0) +
			  ((th->flags & TCPHDR_FIN) ? 1 : 0);
		rep->flags |= TCPHDR_ACK;
		rep->ack_seq = host_to_net32(end);
	}
	return true;
}

}  // namespace quarn
