// The MSS rule: the segment size a path MTU allows after the network
// header, the peer's clamp, extension headers and this connection's usual
// options; the sync that caches it, and the MTU-probing set-up.
#include "jiffies.h"
#include "net/netns_ipv4.h"
#include "net/tcp.h"
#include "net_namespace.h"

namespace quarn {

namespace {

unsigned int net_header_len(const sock *sk)
{
	const inet_csk_af_ops *ops = inet_csk(sk)->af_ops;
	return ops ? ops->net_header_len : 20;
}

}  // namespace

int tcp_mss_for_mtu(sock *sk, int pmtu)
{
	const tcp_socket *tp = tcp_sk(sk);
	const inet_conn_sock *icsk = inet_csk(sk);
	int mss_now = pmtu - static_cast<int>(net_header_len(sk)) - static_cast<int>(sizeof(tcp_header));
	if (mss_now > tp->rx_opt.peer_mss_limit)
		mss_now = tp->rx_opt.peer_mss_limit;
	mss_now -= icsk->ext_hdr_len;
	// Room for the largest options and 8 bytes of data.
	if (mss_now < 48)
		mss_now = 48;
	return mss_now - (static_cast<int>(tp->header_len) - static_cast<int>(sizeof(tcp_header)));
}

int tcp_mtu_for_mss(sock *sk, int mss)
{
	return mss + tcp_sk(sk)->header_len + inet_csk(sk)->ext_hdr_len + static_cast<int>(net_header_len(sk));
}

unsigned int tcp_sync_mss(sock *sk, u32 pmtu)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	if (icsk->mtup.search_high > static_cast<int>(pmtu))
		icsk->mtup.search_high = static_cast<int>(pmtu);

	int mss_now = tcp_mss_for_mtu(sk, static_cast<int>(pmtu));
	// Never more than half the largest window the peer offered.
	int cut = tp->max_peer_window >= 512 ? static_cast<int>(tp->max_peer_window / 2)
					     : static_cast<int>(tp->max_peer_window);
	if (cut > 0 && mss_now > cut) {
		int floor = 68 - static_cast<int>(tp->header_len);
		mss_now = cut > floor ? cut : floor;
	}
	icsk->pmtu_cookie = pmtu;
	if (icsk->mtup.enabled) {
		int low = tcp_mss_for_mtu(sk, icsk->mtup.search_low);
		if (mss_now > low)
			mss_now = low;
	}
	tp->cached_mss = static_cast<u32>(mss_now);
	return static_cast<unsigned int>(mss_now);
}

void tcp_mtup_init(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	net *ns = sock_net(sk);
	icsk->mtup.enabled = ns->ipv4.sysctl_tcp_mtu_probing > 1;
	icsk->mtup.search_high =
		tcp_sk(sk)->rx_opt.peer_mss_limit + static_cast<int>(sizeof(tcp_header)) + static_cast<int>(net_header_len(sk));
	icsk->mtup.search_low = tcp_mtu_for_mss(sk, ns->ipv4.sysctl_tcp_base_mss);
	icsk->mtup.probe_size = 0;
	if (icsk->mtup.enabled)
		icsk->mtup.probe_timestamp = static_cast<u32>(jiffies);
}

}  // namespace quarn
