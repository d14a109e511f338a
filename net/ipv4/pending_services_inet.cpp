// Stand-ins for the services that the inet family, its sockets and the
// net.ipv4 table call in parts of IPv4 and TCP that have not landed yet
// (TCP, congestion control, Fast Open, multicast memberships,
// addresses, routes, ARP, ICMP, reassembly): each does what
// its service does while it holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "err.h"
#include "errno.h"
#include "mmzone.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/ipv4_sysctl.h"
#include "net/route.h"
#include "net_namespace.h"
#include "page.h"
#include "poll.h"
#include "skbuff.h"
#include "string.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

PENDING_SERVICE int tcp4_proc_init_pernet() { return 0; }

// Multicast memberships (absent until they land): a socket holds none.
PENDING_SERVICE void ip_mc_socket_drop_all(sock *) {}

// Path MTU and redirects (absent until they land): nothing is learned.
PENDING_SERVICE void ipv4_sk_update_pmtu(skbuff *, sock *, u32) {}
PENDING_SERVICE void ipv4_sk_redirect(skbuff *, sock *) {}

// Multicast groups (absent until they land): no device has joined any.
struct ip_mreqn;
struct ip_mreq_source;
struct ip_msfilter;
PENDING_SERVICE int ip_mc_join_group(sock *, ip_mreqn *) { return -ENODEV; }
PENDING_SERVICE int ip_mc_leave_group(sock *, ip_mreqn *) { return -EADDRNOTAVAIL; }
PENDING_SERVICE int ip_mc_source_change(int, int, sock *, ip_mreq_source *, int) { return -EADDRNOTAVAIL; }
PENDING_SERVICE int ip_mc_set_filter(sock *, ip_msfilter *, int) { return -EADDRNOTAVAIL; }
PENDING_SERVICE int ip_mc_get_filter(sock *, ip_msfilter *, user_ptr<void>, user_ptr<int>) { return -EADDRNOTAVAIL; }
PENDING_SERVICE int ip_mc_get_group_filter(sock *, void *, user_ptr<void>, user_ptr<int>) { return -EADDRNOTAVAIL; }
PENDING_SERVICE bool ip_mc_socket_accepts(sock *, be32, be32, int) { return true; }
PENDING_SERVICE bool ip_check_mc_rcu(void *, be32, be32, u16) { return false; }


}  // namespace quarn
