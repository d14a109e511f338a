// Stand-ins for what TCP calls before its owners land: the net.ipv4
// settings (each at its boot default), the local port range, and the
// time-wait socks' services (no time-wait sock exists without them).
// Every definition is weak: the owner's replaces it at link time, and the
// owner deletes its stand-in when it lands.
#include "net/inet_hashtables.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "slab.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- The net.ipv4 table --------------------------------------------------------------------------
PENDING_SERVICE int sysctl_tcp_timestamps = 1;
PENDING_SERVICE int sysctl_tcp_window_scaling = 1;
PENDING_SERVICE int sysctl_tcp_sack = 1;
PENDING_SERVICE int sysctl_tcp_adv_win_scale = 1;
PENDING_SERVICE int sysctl_tcp_workaround_signed_windows = 0;
PENDING_SERVICE int sysctl_tcp_synack_retries = 5;
PENDING_SERVICE int sysctl_tcp_syncookies = 1;
PENDING_SERVICE int sysctl_tcp_reordering = 3;
PENDING_SERVICE int sysctl_tcp_early_retrans = 3;
PENDING_SERVICE int sysctl_tcp_thin_dupack = 0;
PENDING_SERVICE int sysctl_tcp_max_orphans;
PENDING_SERVICE int sysctl_tcp_max_tw_buckets;
PENDING_SERVICE int sysctl_tcp_max_syn_backlog;
PENDING_SERVICE long sysctl_tcp_mem[3];
PENDING_SERVICE int sysctl_tcp_rmem[3] = {4096, 87380, 87380};
PENDING_SERVICE int sysctl_tcp_wmem[3] = {4096, 16384, 65536};

// ---- The inet family: the default local port range ------------------------------------------------
PENDING_SERVICE void inet_get_local_port_range(net *, int *low, int *high)
{
	*low = 32768;
	*high = 61000;
}

// ---- Time-wait socks (none exist until they land) -------------------------------------------------
PENDING_SERVICE void inet_twsk_free(sock *tw) { kfree(tw); }
PENDING_SERVICE void inet_twsk_deschedule(sock *) {}
PENDING_SERVICE void inet_twsk_bind_unhash(sock *, inet_hashinfo *) {}
PENDING_SERVICE int tcp_twsk_unique(sock *, sock *, sock **) { return 0; }

// ---- TCP's timers (not built yet) -----------------------------------------------------------------
PENDING_SERVICE void tcp_retransmit_timer_handler(unsigned long) {}
PENDING_SERVICE void tcp_delack_timer_handler(unsigned long) {}
PENDING_SERVICE void tcp_keepalive_timer_handler(unsigned long) {}

// ---- SYN handling on listeners (not built yet): no request can be had ------------------------------
PENDING_SERVICE request_sock_ops tcp_request_ops_ipv4 = {};
PENDING_SERVICE request_sock *inet_reqsk_alloc(const request_sock_ops *, sock *) { return nullptr; }

// ---- The state machine, fast path and receive window (not built yet) ------------------------------
// A FIN in sequence: no more data will come.
PENDING_SERVICE void tcp_fin(sock *sk)
{
	sk->shutdown |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);
}
PENDING_SERVICE void tcp_data_arrival_note(sock *sk, skbuff *) { inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED; }
PENDING_SERVICE void tcp_rcv_window_grow(sock *, skbuff *) {}
PENDING_SERVICE void tcp_ecn_rcv_check(sock *, skbuff *) {}
PENDING_SERVICE void tcp_rcv_buffer_autotune(sock *) {}
PENDING_SERVICE void tcp_quickack_raise(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	u32 mss = icsk->ack.rcv_mss ? icsk->ack.rcv_mss : TCP_MSS_DEFAULT;
	u32 quick = tcp_sk(sk)->rcv_wnd / (2 * mss);
	if (!quick)
		quick = 2;
	if (quick > icsk->ack.quick)
		icsk->ack.quick = static_cast<u8>(quick < 16 ? quick : 16);
}
PENDING_SERVICE void tcp_quickack_mode_enter(sock *sk)
{
	tcp_quickack_raise(sk);
	inet_csk(sk)->ack.pingpong = 0;
	inet_csk(sk)->ack.ato = 10;
}
PENDING_SERVICE void tcp_fast_path_check(sock *) {}

}  // namespace quarn
