// Fakes for the host tests that link parts of TCP alone: the net.ipv4
// settings (each at its boot default), the local port range, the
// time-wait takeover rule, what data reception needs of the fast path and
// the receive window, the transmit engine's needs of the other parts,
// recovery's helpers and the timers (the connection code's needs are in
// fake_tcp_conn_services.cpp). Each does what its service does while it
// holds nothing. Weak: the targets link different parts of TCP, and a
// part a target links brings its own definition.
#include "errno.h"
#include "net/dst.h"
#include "net/inet_hashtables.h"
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "slab.h"

#define FAKE __attribute__((weak))

namespace quarn {

// ---- The net.ipv4 table --------------------------------------------------------------------------
FAKE int sysctl_tcp_timestamps = 1;
FAKE int sysctl_tcp_window_scaling = 1;
FAKE int sysctl_tcp_sack = 1;
FAKE int sysctl_tcp_adv_win_scale = 1;
FAKE int sysctl_tcp_workaround_signed_windows = 0;
FAKE int sysctl_tcp_synack_retries = 5;
FAKE int sysctl_tcp_syncookies = 1;
FAKE int sysctl_tcp_reordering = 3;
FAKE int sysctl_tcp_no_metrics_save = 0;
FAKE int sysctl_tcp_early_retrans = 3;
FAKE int sysctl_tcp_thin_dupack = 0;
FAKE int sysctl_tcp_fack = 1;
FAKE int sysctl_tcp_frto = 2;
FAKE int sysctl_tcp_max_reordering = 300;
FAKE int sysctl_tcp_dsack = 1;
FAKE int sysctl_tcp_stdurg = 0;
FAKE int sysctl_tcp_low_latency = 0;
FAKE unsigned int sysctl_tcp_notsent_lowat = ~0u;
FAKE int sysctl_tcp_max_orphans;
FAKE int sysctl_tcp_max_tw_buckets;
FAKE int sysctl_tcp_max_syn_backlog;
FAKE int sysctl_tcp_fin_timeout = 60 * 250;
FAKE int sysctl_tcp_keepalive_time = 7200 * 250;
FAKE int sysctl_tcp_keepalive_intvl = 75 * 250;
FAKE int sysctl_tcp_keepalive_probes = 9;
FAKE int sysctl_tcp_rfc1337 = 0;
FAKE int sysctl_tcp_tw_reuse = 0;
FAKE int sysctl_tcp_abort_on_overflow = 0;
FAKE int sysctl_tcp_tw_recycle = 0;
FAKE int sysctl_tcp_syn_retries = 6;
FAKE int sysctl_tcp_retries1 = 3;
FAKE int sysctl_tcp_orphan_retries = 0;
FAKE int sysctl_tcp_thin_linear_timeouts = 0;
FAKE long sysctl_tcp_mem[3];
FAKE int sysctl_tcp_rmem[3] = {4096, 87380, 87380};
FAKE int sysctl_tcp_wmem[3] = {4096, 16384, 65536};
FAKE int sysctl_tcp_slow_start_after_idle = 1;
FAKE int sysctl_tcp_min_tso_segs = 2;
FAKE int sysctl_tcp_tso_win_divisor = 3;
FAKE int sysctl_tcp_limit_output_bytes = 131072;
FAKE int sysctl_tcp_fastopen = 1;
FAKE int sysctl_tcp_retrans_collapse = 1;
FAKE int sysctl_tcp_retries2 = 15;

// ---- The inet family: the default local port range ------------------------------------------------
FAKE void inet_get_local_port_range(net *, int *low, int *high)
{
	*low = 32768;
	*high = 61000;
}

// ---- The time-wait takeover rule of connect ---------------------------------------------------------
FAKE int tcp_twsk_unique(sock *, sock *, sock **) { return 0; }


// ---- For the host tests that link a part without the state machine and
// the fast path: a FIN in sequence, and the receive window's services ----
FAKE void tcp_data_arrival_note(sock *sk, skbuff *) { inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED; }
FAKE void tcp_rcv_window_grow(sock *, skbuff *) {}
FAKE void tcp_ecn_rcv_check(sock *, skbuff *) {}
FAKE void tcp_rcv_buffer_measure(sock *, u32) {}
FAKE void tcp_quickack_raise(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	u32 mss = icsk->ack.rcv_mss ? icsk->ack.rcv_mss : TCP_MSS_DEFAULT;
	u32 quick = tcp_sk(sk)->rcv_wnd / (2 * mss);
	if (!quick)
		quick = 2;
	if (quick > icsk->ack.quick)
		icsk->ack.quick = static_cast<u8>(quick < 16 ? quick : 16);
}
FAKE void tcp_quickack_mode_enter(sock *sk)
{
	tcp_quickack_raise(sk);
	inet_csk(sk)->ack.pingpong = 0;
	inet_csk(sk)->ack.ato = 10;
}
FAKE void tcp_fast_path_check(sock *) {}
// ---- What the transmit engine calls of the other TCP parts (the ACK and
// receive-window ones stay for the host tests that link it alone) ---------
FAKE int tcp_memory_pressure;
FAKE atomic_t tcp_memory_allocated;
FAKE void tcp_rto_rearm(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	if (!tcp_sk(sk)->unacked_segs) {
		icsk->pending = ICSK_TIME_NONE;
		sk_stop_timer(sk, &icsk->retransmit_timer);
		return;
	}
	icsk->pending = ICSK_TIME_RETRANS;
	icsk->timeout = jiffies + (icsk->rto < 30000 ? icsk->rto : 30000);
	sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
}
FAKE void tcp_initialize_rcv_mss(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 hint = tp->adv_mss < tp->cached_mss ? tp->adv_mss : tp->cached_mss;
	if (hint > tp->rcv_wnd / 2)
		hint = tp->rcv_wnd / 2;
	if (hint > TCP_MSS_DEFAULT)
		hint = TCP_MSS_DEFAULT;
	if (hint < 88)
		hint = 88;
	inet_csk(sk)->ack.rcv_mss = static_cast<u16>(hint);
}
// A linear buffer with room for every header, charged as send memory
// (the host tests of the output engine link no sending from user space).
FAKE skbuff *tcp_stream_alloc_buffer(sock *sk, int size, gfp_t gfp)
{
	skbuff *skb = alloc_skb_fclone(static_cast<unsigned int>(size) + MAX_TCP_HEADER, gfp);
	if (!skb)
		return nullptr;
	if (!sk_wmem_schedule(sk, static_cast<int>(skb->true_size))) {
		__kfree_skb(skb);
		return nullptr;
	}
	skb_reserve(skb, MAX_TCP_HEADER);
	return skb;
}
// ---- Receive buffer tuning: the buffers stay as set -------------------------------------------------
FAKE void tcp_buffer_space_init(sock *) {}

// ---- Recovery's helpers, for host tests that leave recovery out: the
// reordering estimate and the congestion state stay as they are ---------
FAKE void tcp_reordering_raise(sock *, int, bool) {}
FAKE void tcp_reno_reordering_check(sock *, int) {}
FAKE void tcp_cwnd_reduction_start(sock *) {}
FAKE void tcp_ca_state_settle(sock *) {}

// ---- For the host tests without the state machine: a valid reset ends
// the connection, and the timers are installed without handlers ----------
FAKE void tcp_reset_received(sock *sk)
{
	sk->pending_error = ECONNRESET;
	sk->state = TCP_CLOSE;
	if (sk->on_error_report)
		sk->on_error_report(sk);
}
FAKE void tcp_init_xmit_timers(sock *sk)
{
	void (*none)(unsigned long) = [](unsigned long) {};
	unsigned long data = reinterpret_cast<unsigned long>(sk);
	setup_timer(&inet_csk(sk)->retransmit_timer, none, data);
	setup_timer(&inet_csk(sk)->delack_timer, none, data);
	setup_timer(&sk->timer, none, data);
	inet_csk(sk)->pending = 0;
	inet_csk(sk)->ack.pending = 0;
}

}  // namespace quarn
