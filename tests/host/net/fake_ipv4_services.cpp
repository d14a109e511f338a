// Fakes for the host tests that link IPv4 receive, routing and output
// without the inet family and IGMP: the family's counters, control
// sockets and local errors, and IGMP's limits. Each does what its service
// does while it holds nothing.
#include "err.h"
#include "errno.h"
#include "net/dst.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "skbuff.h"
#include "string.h"

namespace quarn {

// ---- The namespace's IPv4 counters, local errors, IGMP's limits --------------------------------
ipv4_mib *ipv4_mib_of(net *ns)
{
	static u32 tcp[tcp_mib_count], ext[ext_mib_count], udp[udp_mib_count], udplite[udp_mib_count],
		icmp[icmp_mib_count], icmpmsg[icmpmsg_mib_count];
	static ipv4_mib sets = {tcp, nullptr, ext, udp, udplite, icmp, icmpmsg};
	sets.ip = ip_mib_of(ns);
	return &sets;
}
void snmp_inc_stats(u32 *set, unsigned int index)
{
	if (set)
		set[index]++;
}
void ipv4_queue_local_error(sock *, int, be32, be16, u32) {}
int sysctl_ip_default_ttl = 64;
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
int sysctl_igmp_qrv = 2;

// ---- The inet family's control sockets: none is made -----------------------------------------
int inet_ctl_sock_create(sock **result, unsigned short, unsigned short, unsigned char, net *)
{
	*result = nullptr;
	return 0;
}

// ---- Inet datagram sockets: no operations, so no ioctl -----------------------------------------
extern const socket_call_ops inet_dgram_ops = {};

}  // namespace quarn
