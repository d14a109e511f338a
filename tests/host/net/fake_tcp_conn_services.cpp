// Fakes for what TCP's connection code (the state machine, the mini
// socks, time-wait and the timers) calls of ACK processing, validation
// and data reception, for the host tests that link it without them. Each
// does what its service does while it holds nothing.
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/route.h"
#include "net/tcp.h"

namespace quarn {

// ---- ACK processing, validation and the fast path ------------------------------------------------------

// Accepts what lies between snd_una and snd_nxt; frees nothing.
int tcp_ack_process(sock *sk, const skbuff *skb, int)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 ack = tcp_skb_cb(skb)->ack_seq;
	if (before(ack, tp->snd_una))
		return 0;
	if (after(ack, tp->snd_nxt))
		return -1;
	if (after(ack, tp->snd_una))
		inet_csk(sk)->retransmits = 0;
	tp->snd_una = ack;
	return 1;
}
void tcp_srtt_update(sock *, long) {}
void tcp_set_rto(sock *) {}
void tcp_pacing_rate_refresh(sock *) {}
bool tcp_segment_validate(sock *, skbuff *, const tcp_header *) { return true; }
bool tcp_invalid_ack_limited(const skbuff *, u32 *) { return false; }
void tcp_fast_path_on(tcp_socket *) {}
void tcp_fast_path_on_window(tcp_socket *, u32) {}
void tcp_data_send_check(sock *) {}
void tcp_ack_check(sock *sk, int)
{
	if (inet_csk(sk)->ack.pending & ICSK_ACK_SCHED)
		tcp_send_ack(sk);
}

// ---- Data reception ------------------------------------------------------------------------------------

// A bare FIN in sequence is taken, anything else dropped.
void tcp_data_segment_queue(sock *sk, skbuff *skb)
{
	tcp_skb_control *cb = tcp_skb_cb(skb);
	if (cb->seq == tcp_sk(sk)->rcv_nxt && (cb->tcp_flags & TCPHDR_FIN) && cb->end_seq == cb->seq + 1) {
		tcp_sk(sk)->rcv_nxt = cb->end_seq;
		tcp_fin(sk);
	}
	kfree_skb(skb);
}
void tcp_urgent_process(sock *, skbuff *, const tcp_header *) {}
bool tcp_ofo_queue_purge(sock *sk)
{
	bool had = !skb_queue_empty(&tcp_sk(sk)->ooo_queue);
	skb_queue_purge(&tcp_sk(sk)->ooo_queue);
	return had;
}

// ---- Routes -----------------------------------------------------------------------------------------

// No IPv4 table here: no socket caches one of its routes.
dst_family_ops ipv4_dst_ops{};
fib_net *fib_net_of(net *)
{
	static fib_net only;
	return &only;
}

}  // namespace quarn
