// Time-wait socks: the small record that answers for a connection's
// 4-tuple after the full sock has gone (TIME-WAIT, and FIN-WAIT-2 once the
// application has closed). Its head is laid out as a sock's, so that the
// connection tables find full, request and time-wait socks alike; the TCP
// part after the generic one is what TCP needs to answer segments and to
// allow or refuse reuse of the pair.
// Table changes run with bottom halves disabled; lookups hold a reference
// taken only from a non-zero count, and the slab's memory is reused only
// after a grace period.
#pragma once

#include "atomic.h"
#include "list.h"
#include "net/sock.h"
#include "timer.h"
#include "types.h"

namespace quarn {

struct tcp_bind_bucket;
struct inet_hashinfo;

// What a protocol's time-wait socks share: the deaths waiting, the tables
// and the limits (the net.ipv4 settings, read through these pointers).
struct inet_timewait_death_row {
	atomic_t tw_count;  // socks whose timer is armed
	inet_hashinfo *hashinfo;
	int *tw_recycle;
	int *max_tw_buckets;
};

extern inet_timewait_death_row tcp_death_row;

struct tw_sock {
	// ---- The common head, shared with full and request socks ----
	be32 dest_addr;
	be32 bound_addr;
	u32 hash;
	be16 dest_port;
	u16 local_port;
	u16 family;
	volatile u8 state;  // always TCP_TIME_WAIT
	u8 reuse : 4, reuse_port : 1, v6_only : 1;
	int bound_ifindex;
	hash_list_node bind_link;
	proto *cur_proto;
	u64 cookie;
	hash_list_node hash_link;
	int tx_queue_hint;
	atomic_t ref_count;
	// ---- The time-wait record ----
	int timeout;  // the length a re-arming by the protocol uses
	u8 substate;  // TCP_FIN_WAIT2 or TCP_TIME_WAIT
	u8 rcv_wscale;
	be16 source_port;
	u32 kill : 1, transparent : 1, flowlabel : 20, spare : 2, tos : 8;
	wheel_timer timer;
	tcp_bind_bucket *bind_bucket;
	inet_timewait_death_row *death_row;
	// ---- TCP's part ----
	u32 tw_rcv_nxt;
	u32 tw_snd_nxt;
	u32 tw_rcv_wnd;
	u32 tw_ts_offset;
	u32 tw_ts_recent;
	u32 tw_last_oow_ack_time;
	s32 tw_ts_recent_stamp;	 // seconds; 0 without a timestamp
};
static_assert(__builtin_offsetof(tw_sock, ref_count) == __builtin_offsetof(sock, ref_count));
static_assert(__builtin_offsetof(tw_sock, hash_link) == __builtin_offsetof(sock, hash_link));
static_assert(__builtin_offsetof(tw_sock, bind_link) == __builtin_offsetof(sock, bind_link));
static_assert(__builtin_offsetof(tw_sock, state) == __builtin_offsetof(sock, state));

inline tw_sock *inet_twsk(const sock *sk) { return reinterpret_cast<tw_sock *>(const_cast<sock *>(sk)); }
inline sock *tw_to_sk(const tw_sock *tw) { return reinterpret_cast<sock *>(const_cast<tw_sock *>(tw)); }

// Arming for this long or less marks the sock as killed, not timed out.
constexpr unsigned long TW_KILL_LIMIT = 1000;  // 4 s

// Reference count 0, or none when the death row is full or memory is short.
tw_sock *inet_twsk_alloc(const sock *sk, inet_timewait_death_row *dr, int substate);
// Takes sk's place in the established table and joins its port's owners.
void __inet_twsk_hashdance(tw_sock *tw, sock *sk, inet_hashinfo *hashinfo);
void inet_twsk_schedule(tw_sock *tw, unsigned long timeo);
// Stops the timer; a timer found pending removes the sock at once.
void inet_twsk_deschedule(tw_sock *tw);
void inet_twsk_put(tw_sock *tw);
void inet_twsk_release(tw_sock *tw);
int inet_twsk_unlink_established(tw_sock *tw);
int inet_twsk_unlink_bind(tw_sock *tw, inet_hashinfo *hashinfo);
void inet_twsk_purge(inet_hashinfo *hashinfo, inet_timewait_death_row *dr, int family);
void inet_twsk_timer_expired(unsigned long data);

// The extended counters of time-wait ends (read by nothing yet).
extern u32 tw_killed_count;
extern u32 tw_timed_out_count;

}  // namespace quarn
