// Keyed hashes of connection identities (addresses and ports in network
// order, as in the packet).
#pragma once

#include "types.h"

namespace quarn {

u32 secure_ipv4_port_ephemeral(be32 saddr, be32 daddr, be16 dport);
u32 secure_tcp_isn_ipv4(be32 saddr, be32 daddr, be16 sport, be16 dport);

}  // namespace quarn
