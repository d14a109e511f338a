// Stand-ins for the IPv4 services that receive, routing, output, ICMP and
// the address and routing configuration call where their tests link them
// alone (IGMP's limits, the inet family's counters, control sockets and
// local errors): each does what its service does while it holds nothing.
//
// Every definition here is weak: the owner's definition replaces it at
// link time, and the owner deletes the stand-in when it lands.
#include "err.h"
#include "errno.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "devinet.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "skbuff.h"
#include "string.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- The namespace's IPv4 counters (absent until the inet family lands) ------------------------
PENDING_SERVICE ipv4_mib *ipv4_mib_of(net *ns)
{
	static u32 tcp[tcp_mib_count], ext[ext_mib_count], udp[udp_mib_count], udplite[udp_mib_count],
		icmp[icmp_mib_count], icmpmsg[icmpmsg_mib_count];
	static ipv4_mib sets = {tcp, nullptr, ext, udp, udplite, icmp, icmpmsg};
	sets.ip = ip_mib_of(ns);
	return &sets;
}
PENDING_SERVICE void snmp_inc_stats(u32 *set, unsigned int index)
{
	if (set)
		set[index]++;
}
PENDING_SERVICE void ipv4_queue_local_error(sock *, int, be32, be16, u32) {}
PENDING_SERVICE int sysctl_ip_default_ttl = 64;
PENDING_SERVICE int sysctl_igmp_max_memberships = 20;
PENDING_SERVICE int sysctl_igmp_max_msf = 10;
PENDING_SERVICE int sysctl_igmp_qrv = 2;

// ---- The inet family's control sockets (absent until it lands): none is made ------------------
PENDING_SERVICE int inet_ctl_sock_create(sock **result, unsigned short, unsigned short, unsigned char, net *)
{
	*result = nullptr;
	return 0;
}



// ---- Inet datagram sockets (absent until they land): no operations, so no ioctl -----------------
PENDING_SERVICE extern const socket_call_ops inet_dgram_ops = {};

}  // namespace quarn
