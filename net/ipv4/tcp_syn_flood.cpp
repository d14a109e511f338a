// The SYN-flood policy of a listener whose request table is full (or that
// always answers with cookies): send a cookie or drop, and say so once per
// listener.
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "printk.h"

namespace quarn {

bool tcp_syn_flood_action_with(sock *sk, u16 port, const char *proto_name, int syncookies)
{
	bool want_cookie = syncookies != 0;
	const char *msg = want_cookie ? "Sending cookies" : "Dropping request";
	reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table;
	if (t && !t->flood_warned && syncookies != 2) {
		t->flood_warned = 1;
		printk(KERN_INFO "TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto_name,
		       port, msg);
	}
	return want_cookie;
}

bool tcp_syn_flood_action(sock *sk, u16 port, const char *proto_name)
{
	return tcp_syn_flood_action_with(sk, port, proto_name, sysctl_tcp_syncookies);
}

}  // namespace quarn
