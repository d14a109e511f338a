// Stand-ins for the services of the network layers that have not landed
// yet (IPv4 sockets, ethtool's hash key,
// TCP's congestion control), so
// that the device and buffer code links and runs: each does what its
// service does while its subsystem holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "net/netdevice.h"
#include "net/sch_generic.h"
#include "errno.h"
#include "net/socket.h"
#include "slab.h"
#include "string.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- IPv4 sockets (absent until they land): none loops multicast back otherwise -------------
PENDING_SERVICE bool inet_sk_mc_loop(const sock *) { return true; }

// ---- TCP (absent until it lands): no congestion-control algorithm has a key -----------------
PENDING_SERVICE const char *tcp_ca_name_of_key(u32) { return nullptr; }

}  // namespace quarn
