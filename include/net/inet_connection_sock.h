// The connection sock: what TCP adds to the inet sock that does not depend
// on TCP's own logic: the accept queue and pending requests, the bound
// port's bucket, the retransmission, delayed-ACK and keepalive timers, the
// congestion-control and address-family operations, and the port-binding,
// listen, accept and child-creation services built on them.
#pragma once

#include "net/inet_sock.h"
#include "net/request_sock.h"
#include "timer.h"
#include "types.h"

namespace quarn {

struct tcp_bind_bucket;
struct tcp_congestion_control_ops;
struct dst_cache_entry;
struct ipv4_flow_key;

// The address-family half of a connection protocol (IPv4's is ipv4_specific).
struct inet_csk_af_ops {
	int (*queue_xmit)(sock *sk, skbuff *skb, ipv4_flow_key *fl);
	void (*send_check)(sock *sk, skbuff *skb);
	int (*rebuild_header)(sock *sk);
	void (*sk_rx_dst_set)(sock *sk, const skbuff *skb);
	int (*conn_request)(sock *sk, skbuff *skb);
	sock *(*syn_recv_sock)(sock *sk, skbuff *skb, request_sock *req, dst_cache_entry *dst);
	u16 net_header_len;
	u16 net_frag_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
	int (*getsockopt)(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
	void (*addr2sockaddr)(sock *sk, void *uaddr);
	int (*bind_conflict)(const sock *sk, const tcp_bind_bucket *tb, bool relax);
	void (*mtu_reduced)(sock *sk);
};

// Pending-timer kinds (icsk_pending).
enum : u8 {
	ICSK_TIME_NONE = 0,
	ICSK_TIME_RETRANS = 1,
	ICSK_TIME_DACK = 2,
	ICSK_TIME_PROBE0 = 3,
	ICSK_TIME_EARLY_RETRANS = 4,
	ICSK_TIME_LOSS_PROBE = 5,
};

// Delayed-ACK pending bits.
enum : u8 {
	ICSK_ACK_SCHED = 1,
	ICSK_ACK_TIMER = 2,
	ICSK_ACK_PUSHED = 4,
	ICSK_ACK_PUSHED2 = 8,
};

// Congestion states.
enum : u8 {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

constexpr unsigned int ICSK_CA_PRIV_SIZE = 64;

struct inet_conn_sock {
	inet_sock inet;
	request_sock_queue accept_queue;  // accept list, defer count, pending table, fast-open queue
	tcp_bind_bucket *bind_hash;
	unsigned long timeout;		  // expiry of the pending connection timer
	wheel_timer retransmit_timer;
	wheel_timer delack_timer;
	u32 rto;
	u32 pmtu_cookie;
	const tcp_congestion_control_ops *ca_ops;
	const inet_csk_af_ops *af_ops;
	unsigned int (*sync_mss)(sock *sk, u32 pmtu);
	u8 ca_state : 6, ca_setsockopt : 1, ca_dst_locked : 1;
	u8 retransmits;
	u8 pending;
	u8 backoff;
	u8 syn_retries;
	u8 probes_out;
	u16 ext_hdr_len;
	struct {
		u8 pending;
		u8 quick;
		u8 pingpong;
		u8 blocked;
		u32 ato;
		unsigned long timeout;
		u32 lrcvtime;
		u16 last_seg_size;
		u16 rcv_mss;
	} ack;
	struct {
		int enabled;
		int search_high;
		int search_low;
		int probe_size;
		u32 probe_timestamp;
	} mtup;
	u32 user_timeout;  // ticks (TCP_USER_TIMEOUT, given in milliseconds)
	u64 ca_priv[ICSK_CA_PRIV_SIZE / sizeof(u64)];
};

inline inet_conn_sock *inet_csk(const sock *sk)
{
	return reinterpret_cast<inet_conn_sock *>(const_cast<sock *>(sk));
}
inline void *inet_csk_ca(const sock *sk) { return inet_csk(sk)->ca_priv; }

// Requests of a connection protocol: the inet and TCP parts follow the
// common request record.
struct tcp_request_af_ops;
struct inet_request_sock {
	request_sock req;
	u16 mss;
	u8 num_retrans;	 // SYN-ACK retransmissions
	u8 cookie_ts : 1, num_timeout : 7;
	u32 window_clamp;
	u32 rcv_wnd;	 // the initial one
	u32 ts_recent;
	u8 snd_wscale : 4, rcv_wscale : 4;
	u8 tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1, no_srccheck : 1;
	u16 adv_mss;	 // the MSS we advertise, for the route tcp_openreq_init_rwin was given
	u32 ir_mark;
	ip_options_rcu *opt;
};

struct tcp_request_sock {
	inet_request_sock ireq;
	const tcp_request_af_ops *af_specific;
	u32 rcv_isn;
	u32 snt_isn;
	u32 snt_synack;		// tick the SYN-ACK was sent
	u32 last_oow_ack_time;
	u32 rcv_nxt;
};

inline inet_request_sock *inet_rsk(const request_sock *req)
{
	return reinterpret_cast<inet_request_sock *>(const_cast<request_sock *>(req));
}
inline tcp_request_sock *tcp_rsk(const request_sock *req)
{
	return reinterpret_cast<tcp_request_sock *>(const_cast<request_sock *>(req));
}

// ---- Ports ----------------------------------------------------------------------------------------

// 0 bound, 1 refused (the caller reports EADDRINUSE).
int inet_csk_get_port(sock *sk, unsigned short snum);
int inet_csk_bind_conflict(const sock *sk, const tcp_bind_bucket *tb, bool relax);

// ---- Listening and accepting ----------------------------------------------------------------------

int inet_csk_listen_start(sock *sk, int backlog);
void inet_csk_listen_stop(sock *sk);
sock *inet_csk_accept(sock *sk, int flags, int *err);

inline bool inet_csk_reqsk_queue_empty(const sock *sk) { return !inet_csk(sk)->accept_queue.accept_first; }
int inet_csk_reqsk_queue_len(const sock *sk);
int inet_csk_reqsk_queue_young(const sock *sk);
bool inet_csk_reqsk_queue_is_full(const sock *sk);
inline bool sk_acceptq_is_full(const sock *sk) { return sk->accept_queued > sk->accept_limit; }
void inet_csk_reqsk_queue_add(sock *sk, request_sock *req, sock *child);

void inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req, unsigned long timeout);
void reqsk_queue_hash_req(request_sock_queue *queue, u32 slot, request_sock *req, unsigned long timeout);
// Softirqs off.
request_sock *inet_csk_search_req(sock *sk, be16 rport, be32 raddr, be32 laddr);
void inet_csk_reqsk_queue_drop(sock *sk, request_sock *req);
int inet_rtx_syn_ack(sock *sk, request_sock *req);
// The next expiry of a request, applying the pruning rule (exposed for tests).
void inet_csk_request_timer_expired(request_sock *req);

// ---- Children --------------------------------------------------------------------------------------

sock *inet_csk_clone_lock(const sock *sk, const request_sock *req, gfp_t gfp);
void inet_csk_prepare_forced_close(sock *sk);
void inet_csk_destroy_sock(sock *sk);
dst_cache_entry *inet_csk_route_req(sock *sk, ipv4_flow_key *fl, const request_sock *req);
dst_cache_entry *inet_csk_route_child_sock(sock *sk, sock *newsk, const request_sock *req);

// ---- Timers ----------------------------------------------------------------------------------------

void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(sock *sk);
void inet_csk_delete_keepalive_timer(sock *sk);
void inet_csk_reset_keepalive_timer(sock *sk, unsigned long len);
inline void inet_csk_delack_init(sock *sk) { __builtin_memset(&inet_csk(sk)->ack, 0, sizeof(inet_csk(sk)->ack)); }

void inet_csk_addr2sockaddr(sock *sk, void *uaddr);
dst_cache_entry *inet_csk_update_pmtu(sock *sk, u32 mtu);

}  // namespace quarn
