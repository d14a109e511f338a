// The IPv4 services TCP's host tests link against: no routes, no output,
// the control sock absent; counters in one static set. Weak, so that a
// test linking the real one keeps it.
#include "err.h"
#include "errno.h"
#include "net/inet_sock.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net/udp.h"

#define FAKE __attribute__((weak))

namespace quarn {

FAKE ip_mib_counters *ip_mib_of(net *)
{
	static ip_mib_counters counters;
	return &counters;
}
FAKE ipv4_route *ip_route_output_flow(net *, ipv4_flow_key *, sock *) { return ERR_PTR<ipv4_route>(-ENETUNREACH); }
FAKE int inet_sk_rebuild_header(sock *) { return -ENETUNREACH; }
FAKE void inet_sock_destruct(sock *) {}
FAKE int inet_ctl_sock_create(sock **result, unsigned short, unsigned short, unsigned char, net *)
{
	*result = nullptr;
	return 0;
}
FAKE void ip_send_stateless_reply(sock *, skbuff *, const ip_options *, be32, be32, const ipv4_reply_args *, unsigned int) {}
FAKE u32 tcp_v4_request_isn(const skbuff *) { return 0x12345678; }
FAKE request_sock_ops tcp_request_ops_ipv4 = {};
FAKE void tcp_send_fin_segment(sock *) {}
FAKE void tcp_active_reset_send(sock *, gfp_t) {}
FAKE void tcp_enter_time_wait(sock *, int, int) {}
// The receive file's ICMP errors and established path, for the tests that
// take it without UDP's table or the input engine: net and host unreachable.
FAKE extern const icmp_err_entry icmp_err_convert[16] = {{ENETUNREACH, 0}, {EHOSTUNREACH, 0}};
FAKE void tcp_rcv_established(sock *, skbuff *, const tcp_header *, unsigned int) {}
FAKE bool ipv4_route_mtu_locked(const dst_cache_entry *) { return false; }

}  // namespace quarn
