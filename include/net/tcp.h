// TCP: the segment header and its options as the receive side reads them,
// the TCP sock, TCP's view of a buffer's control block, the received-option
// record, pluggable congestion control, receive-window selection, and the
// services the connection tables, the IPv4 glue and start-up offer.
// Sequence numbers and timestamps compare modulo 2^32 by the sign of their
// difference; times are jiffies unless named otherwise.
#pragma once

#include "div64.h"
#include "jiffies.h"
#include "list.h"
#include "net/inet_connection_sock.h"
#include "net/inet_hashtables.h"
#include "net/ip.h"
#include "net/ipv4_sysctl.h"
#include "sched.h"
#include "sched_clock.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct seq_file;
struct task_struct;

// ---- The header ---------------------------------------------------------------------------------

struct tcp_header {
	be16 source;
	be16 dest;
	be32 seq;
	be32 ack_seq;
	u8 res1 : 4, doff : 4;	// little-endian bit order: data offset in the high nibble
	u8 flags;
	be16 window;
	u16 check;
	be16 urg_ptr;
};
static_assert(sizeof(tcp_header) == 20);

// A TCP header at an address the buffer does not align: the offload
// paths' segments behind an unaligned IPv4 header (ipv4_header_unaligned).
using tcp_header_unaligned [[gnu::aligned(1)]] = tcp_header;

inline tcp_header *tcp_hdr(const skbuff *skb) { return reinterpret_cast<tcp_header *>(skb_transport_header(skb)); }
inline tcp_header_unaligned *tcp_hdr_unaligned(const skbuff *skb)
{
	return reinterpret_cast<tcp_header_unaligned *>(skb_transport_header(skb));
}
inline unsigned int tcp_hdrlen(const skbuff *skb) { return tcp_hdr(skb)->doff * 4u; }

enum : u8 {
	TCPHDR_FIN = 0x01,
	TCPHDR_SYN = 0x02,
	TCPHDR_RST = 0x04,
	TCPHDR_PSH = 0x08,
	TCPHDR_ACK = 0x10,
	TCPHDR_URG = 0x20,
	TCPHDR_ECE = 0x40,
	TCPHDR_CWR = 0x80,
};

// Option kinds and lengths.
enum : u8 {
	TCPOPT_EOL = 0,
	TCPOPT_NOP = 1,
	TCPOPT_MSS = 2,
	TCPOPT_WINDOW = 3,
	TCPOPT_SACK_PERM = 4,
	TCPOPT_SACK = 5,
	TCPOPT_TIMESTAMP = 8,
	TCPOPT_FASTOPEN = 34,
	TCPOPT_EXP = 254,
};
enum : u8 {
	TCPOLEN_MSS = 4,
	TCPOLEN_WINDOW = 3,
	TCPOLEN_SACK_PERM = 2,
	TCPOLEN_TIMESTAMP = 10,
	TCPOLEN_SACK_BASE = 2,
	TCPOLEN_SACK_PERBLOCK = 8,
	TCPOLEN_EXP_FASTOPEN_BASE = 4,
};
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;
constexpr unsigned int TCP_MAX_WSCALE = 14;
constexpr unsigned int MAX_TCP_OPTION_SPACE = 40;
constexpr unsigned int TCP_MSS_DEFAULT = 536;
constexpr unsigned int TCP_INIT_CWND = 10;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;

// PAWS: windows and idle limits (seconds).
constexpr int TCP_PAWS_WINDOW = 1;
constexpr int TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
constexpr int TCP_PAWS_MSL = 60;

// ---- Buffers -------------------------------------------------------------------------------------

// TCP's view of the 48-byte control block of a buffer it queues or builds.
// A received segment's IPv4 block comes first, where IPv4 left it
// (ipv4_cb), so that taking the buffer over moves nothing.
struct tcp_skb_control {
	ipv4_skb_cb ip4;  // received segments only
	u32 seq;
	u32 end_seq;
	u32 tso_segs;  // write queue: segments; time-wait input: the chosen ISN
	u8 tcp_flags;
	u8 sack_state;	// received: offset of the SACK option in the header (0 none)
	u8 dsfield;
	// Received: the receive handler's own lookup, in this softirq pass,
	// found no connection for the segment's addresses (so a listener
	// taking it at once need not look for a child again).
	u8 no_connection;
	u32 ack_seq;
};
static_assert(sizeof(tcp_skb_control) <= sizeof(skbuff::control_block));
static_assert(offsetof(tcp_skb_control, ip4) == 0);
inline tcp_skb_control *tcp_skb_cb(const skbuff *skb)
{
	return reinterpret_cast<tcp_skb_control *>(const_cast<u8 *>(skb->control_block));
}

enum : u8 {
	TCPCB_SACKED_ACKED = 0x01,
	TCPCB_SACKED_RETRANS = 0x02,
	TCPCB_LOST = 0x04,
	TCPCB_TAGBITS = 0x07,
	TCPCB_REPAIRED = 0x10,
	TCPCB_EVER_RETRANS = 0x80,
	TCPCB_RETRANS = 0x92,
};

// ---- Options -------------------------------------------------------------------------------------

// A Fast Open cookie as the option reader fills it: len -1 invalid, 0 a
// cookie request, 4..16 a cookie.
struct tcp_fastopen_cookie_data {
	s8 len;
	u8 val[16];
	bool exp;
};

struct tcp_received_options {
	s32 ts_recent_time;  // seconds (listener: jiffies of the last SYN-queue overflow)
	u32 ts_recent;
	u32 peer_tsval;
	u32 peer_tsecr;	 // already less timestamp_offset
	u16 ts_seen : 1, ts_enabled : 1, dsack_pending : 1, wscale_enabled : 1, sack_mode : 4, snd_wscale : 4,
		rcv_wscale : 4;
	u8 sack_block_count;
	u16 user_mss;
	u16 peer_mss_limit;
};

// The options a handshake negotiates (timestamps, SACK, window scaling)
// switched off; the peer's MSS and the user's stay.
inline void tcp_clear_negotiated_options(tcp_received_options *opt)
{
	opt->ts_enabled = 0;
	opt->sack_mode = 0;
	opt->wscale_enabled = 0;
	opt->snd_wscale = 0;
}

enum : u8 {
	TCP_SACK_SEEN = 1,
	TCP_FACK_ENABLED = 2,
	TCP_DSACK_SEEN = 4,
};

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

// ---- The sock ------------------------------------------------------------------------------------

enum : u32 {
	TSQ_THROTTLED = 0,
	TSQ_QUEUED = 1,
	TCP_TSQ_DEFERRED = 2,
	TCP_WRITE_TIMER_DEFERRED = 3,
	TCP_DELACK_TIMER_DEFERRED = 4,
	TCP_MTU_REDUCED_DEFERRED = 5,
};

enum : u8 {
	TCP_NAGLE_OFF = 1,
	TCP_NAGLE_CORK = 2,
	TCP_NAGLE_PUSH = 4,
};

enum : u16 {
	TCP_URG_VALID = 0x100,
	TCP_URG_NOTYET = 0x200,
	TCP_URG_READ = 0x400,
};

enum : u8 {
	TCP_ECN_OK = 1,
	TCP_ECN_QUEUE_CWR = 2,
	TCP_ECN_DEMAND_CWR = 4,
	TCP_ECN_SEEN = 8,
};

// A client's Fast Open request, alive only during the connect that
// sends it: the cookie (len -1: none and no option, 0: ask for one), the
// user's message, its size and the bytes that went with the SYN.
struct kernel_msghdr;
struct tcp_fastopen_request {
	tcp_fastopen_cookie_data cookie;
	kernel_msghdr *data;
	size_t size;
	int copied;
};

struct tcp_socket {
	inet_conn_sock inet_conn;
	u16 header_len;
	u16 max_gso_segs;
	u32 fast_path_word;
	u64 rcvd_bytes_total;
	u32 rcv_nxt;
	u32 read_seq;
	u32 adv_window_seq;
	u32 snd_nxt;
	u64 acked_bytes_total;
	u32 snd_una;
	u32 small_end_seq;
	u32 last_ack_time;
	u32 last_send_time;
	u32 oow_ack_time;
	u32 timestamp_offset;
	list_link small_queue_link;
	unsigned long small_queue_flags;
	skbuff_queue_head prequeue;
	task_struct *prequeue_reader;
	void *prequeue_msg;
	s32 prequeue_memory;
	s32 prequeue_len;
	u32 snd_wl1;
	u32 snd_wnd;
	u32 max_peer_window;
	u32 cached_mss;
	u32 window_clamp;
	u32 rcv_window_threshold;
	u16 adv_mss;
	u8 nagle_mode : 4, thin_linear_timeouts : 1, thin_dupack : 1, repair : 1, frto : 1;
	u8 repair_queue;
	u8 early_retrans : 1, syn_had_data : 1, syn_had_fastopen : 1, syn_fastopen_exp_opt : 1,
		syn_data_was_acked : 1, cwnd_limited : 1;
	u32 probe_high_seq;
	u32 srtt_x8_us;
	u32 rtt_mdev_x4_us;
	u32 rtt_mdev_max_us;
	u32 rtt_var_us;
	u32 rtt_var_seq;
	u32 unacked_segs;
	u32 retrans_segs;
	u32 max_unacked_segs;
	u32 max_unacked_seq;
	u16 urgent_data;
	u8 ecn_state;
	u8 keepalive_probes;
	u32 reordering;
	u32 snd_up;
	tcp_received_options rx_opt;
	u32 ssthresh;
	u32 cwnd;
	u32 cwnd_grow_count;
	u32 cwnd_cap;
	u32 cwnd_app_used;
	u32 cwnd_event_time;
	u32 cwnd_at_reduction;
	u32 prr_delivered;
	u32 prr_out;
	u32 rcv_wnd;
	u32 queue_end_seq;
	u32 notsent_lowat;
	u32 last_push_seq;
	u32 lost_segs;
	u32 sacked_segs;
	u32 fack_segs;
	skbuff *lost_hint;
	skbuff *retransmit_hint;
	skbuff_queue_head ooo_queue;
	tcp_sack_block dsack_block[1];
	tcp_sack_block sack_blocks[4];
	tcp_sack_block sack_cache[4];
	skbuff *highest_sacked;
	s32 lost_count_hint;
	u32 retrans_high_seq;
	u32 retrans_lost_floor;
	u32 saved_ssthresh;
	u32 recover_seq;
	u32 first_retrans_time;
	u32 undo_start_seq;
	s32 undo_retrans_count;
	u32 retrans_total;
	u32 urgent_seq;
	u32 keepalive_time;
	u32 keepalive_intvl;
	s32 linger2;
	struct {
		u32 rtt;
		u32 seq;
		u32 time;
	} rcv_rtt_estimate;
	struct {
		s32 space;
		u32 seq;
		u32 time;
	} rcv_space;
	struct {
		u32 start;
		u32 end;
	} mtu_probe_range;
	u32 icmp_mtu;
	tcp_fastopen_request *fastopen_request;
	request_sock *fastopen_request_sock;
};

inline tcp_socket *tcp_sk(const sock *sk) { return reinterpret_cast<tcp_socket *>(const_cast<sock *>(sk)); }

// The 16-entry state table of close and shutdown: next state in the low
// bits, TCP_ACTION_FIN when a FIN is due.
constexpr u8 TCP_STATE_MASK = 0xf;
constexpr u8 TCP_ACTION_FIN = 0x80;
extern const u8 tcp_close_transitions[16];

// A segment or send goal never more than half the largest window the
// peer offered (the whole of a window below 512 bytes), yet never below
// 68 bytes of segment.
inline int tcp_bound_to_half_window(const tcp_socket *tp, int size)
{
	int cut = tp->max_peer_window >= 512 ? static_cast<int>(tp->max_peer_window / 2)
					     : static_cast<int>(tp->max_peer_window);
	if (cut > 0 && size > cut) {
		int floor = 68 - static_cast<int>(tp->header_len);
		return cut > floor ? cut : floor;
	}
	return size;
}

// Sequence arithmetic.
inline bool before(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
inline bool after(u32 a, u32 b) { return before(b, a); }

// ---- Option parsing and timestamps ---------------------------------------------------------------

// The settings the option reader consults (the net.ipv4 table's).
struct tcp_option_settings {
	int window_scaling;
	int sack;
	int timestamps;
};

// The parse over raw bytes: th is the TCP header, syn its SYN flag;
// sack_offset receives the SACK option's offset from the header (0 none).
void tcp_parse_options_raw(const u8 *th, bool established, tcp_received_options *opt, u8 *sack_offset,
			   tcp_fastopen_cookie_data *foc, const tcp_option_settings &settings);
void tcp_parse_options(const skbuff *skb, tcp_received_options *opt, int established,
		       tcp_fastopen_cookie_data *foc);
bool tcp_timestamp_fast_parse(tcp_socket *tp, const tcp_header *th);
// Established reading: true when options were read.
bool tcp_parse_established_options(const skbuff *skb, const tcp_header *th, tcp_socket *tp);
void tcp_fastopen_option_parse(int len, const u8 *cookie, bool syn, tcp_fastopen_cookie_data *foc, bool exp);

// PAWS at wall-clock time now (seconds).
bool tcp_paws_check_at(const tcp_received_options *opt, int paws_win, s32 now);
bool tcp_paws_reject_at(const tcp_received_options *opt, bool rst, s32 now);
bool tcp_paws_check(const tcp_received_options *opt, int paws_win);
bool tcp_paws_reject(const tcp_received_options *opt, bool rst);
void tcp_ts_recent_save(tcp_socket *tp);
// The ts_recent update rule for a segment starting at seq.
void tcp_ts_recent_update(tcp_socket *tp, u32 seq);

// ---- Receive window ------------------------------------------------------------------------------

// The settings window selection consults.
struct tcp_window_settings {
	int adv_win_scale;
	int workaround_signed_windows;
	int rmem_max;	    // tcp_rmem[2]
	int core_rmem_max;  // net.core.rmem_max
};

u32 tcp_default_initial_rwnd(u32 mss);
void tcp_select_initial_window_with(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
				    u8 *rcv_wscale, u32 init_rcv_wnd, const tcp_window_settings &settings);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale, u32 init_rcv_wnd);
inline int tcp_win_from_space(int space, int adv_win_scale)
{
	return adv_win_scale <= 0 ? space >> -adv_win_scale : space - (space >> adv_win_scale);
}
u32 tcp_receive_window_choose(sock *sk);
// A window tcp_receive_window_choose gave for the socket as it still is
// (no data received or read since), passed down to the segment that
// advertises it; unchosen, the segment chooses.
constexpr u32 TCP_WINDOW_UNCHOSEN = ~0u;
u16 tcp_advertised_window(sock *sk, u32 chosen = TCP_WINDOW_UNCHOSEN);

// ---- Options on the way out ----------------------------------------------------------------------

enum : u16 {
	OPTION_SACK_ADVERTISE = 0x1,
	OPTION_TS = 0x2,
	OPTION_WSCALE = 0x8,
	OPTION_FAST_OPEN_COOKIE = 0x100,
};

struct tcp_output_options {
	u16 options;
	u16 mss;  // 0: none
	u8 ws;
	u8 num_sack_blocks;
	u32 tsval;
	u32 tsecr;
	const tcp_fastopen_cookie_data *fastopen_cookie;
};

// The options of a SYN or SYN-ACK: MSS, timestamps, window scale and
// SACK-permitted as the settings allow; the option bytes they take.
unsigned int tcp_syn_options_plan(const tcp_option_settings &settings, u16 mss, u32 tsval, u32 tsecr,
				  u8 rcv_wscale, tcp_output_options *opts);
// Writes opts at ptr (tp for the SACK blocks, or none); the end.
u8 *tcp_write_options_all(u8 *ptr, const tcp_socket *tp, tcp_output_options *opts);
// A 32-bit field in network order at ptr, an option's or the header's; the
// end. A byte at a time: without a byte-swap instruction four byte stores
// take fewer instructions than the swap and one word store.
inline u8 *tcp_put_option_be32(u8 *ptr, u32 v)
{
	ptr[0] = static_cast<u8>(v >> 24);
	ptr[1] = static_cast<u8>(v >> 16);
	ptr[2] = static_cast<u8>(v >> 8);
	ptr[3] = static_cast<u8>(v);
	return ptr + 4;
}
// The timestamp option's value and echo at ptr; the end.
inline u8 *tcp_put_timestamp_values(u8 *ptr, const tcp_output_options *opts)
{
	return tcp_put_option_be32(tcp_put_option_be32(ptr, opts->tsval), opts->tsecr);
}
// The timestamps alone, value and echo, at ptr; the end.
inline u8 *tcp_put_timestamps_alone(u8 *ptr, u32 tsval, u32 tsecr)
{
	*ptr++ = TCPOPT_NOP;
	*ptr++ = TCPOPT_NOP;
	*ptr++ = TCPOPT_TIMESTAMP;
	*ptr++ = TCPOLEN_TIMESTAMP;
	return tcp_put_option_be32(tcp_put_option_be32(ptr, tsval), tsecr);
}
// Inline for the usual segment, which carries the timestamps alone.
inline u8 *tcp_write_options(u8 *ptr, const tcp_socket *tp, tcp_output_options *opts)
{
	if (opts->options != OPTION_TS || opts->mss || opts->num_sack_blocks)
		return tcp_write_options_all(ptr, tp, opts);
	return tcp_put_timestamps_alone(ptr, opts->tsval, opts->tsecr);
}

// ---- Listeners under a SYN flood ------------------------------------------------------------------

// True: answer with a cookie; false: drop. Logs once per listener.
bool tcp_syn_flood_action_with(sock *sk, u16 port, const char *proto_name, int syncookies);
bool tcp_syn_flood_action(sock *sk, u16 port, const char *proto_name);

// ---- SYN cookies ---------------------------------------------------------------------------------

// The MSS a cookie can carry, by the index it encodes.
extern const u16 syncookie_mss_table[4];
// Keyed SHA-1 of the addresses and ports as they stand in the headers.
u32 syncookie_hash(be32 saddr, be32 daddr, be16 sport, be16 dport, u32 count, int c);
// The cookie for a SYN; *mssp is lowered to the table value granted.
u32 __cookie_v4_init_sequence(const ipv4_header *iph, const tcp_header *th, u16 *mssp);
// The address family's cookie-ISN operation: notes the overflow time too.
u32 cookie_v4_issue_sequence(sock *sk, const skbuff *skb, u16 *mssp);
// The MSS of a valid cookie (the ACK's acknowledgement number - 1), or 0.
int __cookie_v4_check(const ipv4_header *iph, const tcp_header *th, u32 cookie);
// The TSval of a cookie SYN-ACK: the SYN's options in the low 6 bits.
u32 cookie_timestamp_encode(const request_sock *req);
// Restores the options from the echoed TSecr; false when the settings
// no longer allow them.
bool cookie_timestamp_decode(tcp_received_options *opt);
bool cookie_ecn_ok(const tcp_received_options *opt, net *ns, const dst_cache_entry *dst);
// For an ACK that matched no request: the child, the listener (not a
// cookie ACK), or none (drop).
sock *cookie_v4_accept_ack(sock *sk, skbuff *skb);

// The request operations of TCP over IPv4 and the allocation of a request
// for a listener (reference count 0, the listener held).
extern request_sock_ops tcp_request_ops_ipv4;
request_sock *inet_reqsk_alloc(const request_sock_ops *ops, sock *sk_listener);

// ---- Fast Open (server side) ----------------------------------------------------------------------

// The cookie for (peer, local) as received: false without a key. The key
// itself is installed and read through the net.ipv4 settings' services.
bool tcp_fastopen_cookie_gen(be32 saddr, be32 daddr, tcp_fastopen_cookie_data *foc);
// True when a Fast Open child was created for the data SYN (its data
// taken); foc becomes the cookie the SYN-ACK must carry.
bool tcp_try_fastopen(sock *sk, skbuff *skb, request_sock *req, tcp_fastopen_cookie_data *foc,
		      dst_cache_entry *dst);
// TCP_FASTOPEN: the listener's queue (made when missing) limited to limit.
int tcp_fastopen_queue_setup(sock *sk, int limit);
// listen() of a socket that is not yet listening: the queue the settings
// give it without the option, and the key. 0 or -ENOMEM.
int tcp_fastopen_listen_setup(sock *sk, int backlog);

// ---- Replies without a sock ------------------------------------------------------------------------

// The header of the reset answering th (payload_len data bytes); false
// for a segment that is itself a reset.
bool tcp_v4_reset_header(const tcp_header *th, u32 payload_len, tcp_header *rep);

// ---- Segment size ----------------------------------------------------------------------------------

int tcp_mss_for_mtu(sock *sk, int pmtu);
int tcp_mtu_for_mss(sock *sk, int mss);
unsigned int tcp_sync_mss(sock *sk, u32 pmtu);
void tcp_mtup_init(sock *sk);

// The MSS of the next segment: the cached one less the SACK blocks in use.
unsigned int tcp_current_send_mss(sock *sk);
// Gives back the charge of write-queue buffers of bytes true size in all,
// unlinked and freed; the queue is marked shrunk.
inline void tcp_queued_uncharge(sock *sk, int bytes)
{
	sock_set_flag(sk, SOCK_WRITE_QUEUE_SHRUNK);
	sk->write_queued -= bytes;
	sk_mem_uncharge(sk, bytes);
}
// Frees an unlinked write-queue buffer (never shared) with its charge.
inline void tcp_free_queued(sock *sk, skbuff *skb)
{
	tcp_queued_uncharge(sk, static_cast<int>(skb->true_size));
	__kfree_skb(skb);
}
int tcp_split_buffer(sock *sk, skbuff *skb, u32 len, unsigned int mss, gfp_t gfp);
int tcp_split_paged_buffer(sock *sk, skbuff *skb, u32 len, unsigned int mss, gfp_t gfp);
int tcp_trim_buffer_head(sock *sk, skbuff *skb, u32 len);
void tcp_trim_buffer_bytes(skbuff *skb, int len);
void tcp_adjust_counts_after_split(sock *sk, const skbuff *skb, int decrement);
void tcp_split_timestamp_move(skbuff *first, skbuff *second);
// 1 probe sent, 0 wait, -1 no probe.
int tcp_mtu_probe_send(sock *sk);
void tcp_mtu_black_hole_step(sock *sk);

// ---- Congestion control ---------------------------------------------------------------------------

constexpr unsigned int TCP_CA_NAME_MAX = 16;
enum : u32 {
	TCP_CONG_NON_RESTRICTED = 0x1,
	TCP_CONG_NEEDS_ECN = 0x2,
};

enum tcp_ca_event : u8 {
	CA_EVENT_TX_START = 0,
	CA_EVENT_CWND_RESTART = 1,
	CA_EVENT_COMPLETE_CWR = 2,
	CA_EVENT_LOSS = 3,
	CA_EVENT_ECN_NO_CE = 4,
	CA_EVENT_ECN_IS_CE = 5,
	CA_EVENT_DELAYED_ACK = 6,
	CA_EVENT_NON_DELAYED_ACK = 7,
};

enum : u32 {
	CA_ACK_SLOWPATH = 0x1,
	CA_ACK_WIN_UPDATE = 0x2,
	CA_ACK_ECE = 0x4,
};

struct module;
struct tcp_congestion_control_ops {
	list_link list;
	u32 key;
	u32 flags;
	void (*init)(sock *sk);
	void (*release)(sock *sk);
	u32 (*ssthresh)(sock *sk);
	void (*cong_avoid)(sock *sk, u32 ack, u32 acked);
	void (*state_changed)(sock *sk, u8 new_state);
	void (*window_event)(sock *sk, tcp_ca_event ev);
	void (*ack_event)(sock *sk, u32 flags);
	u32 (*undo_window_reduction)(sock *sk);
	void (*ack_sample)(sock *sk, u32 num_acked, s32 rtt_us);
	size_t (*report_info)(sock *sk, u32 ext, int *attr, void *info);
	char name[TCP_CA_NAME_MAX];
	module *owner;
};

extern tcp_congestion_control_ops tcp_reno;

int tcp_register_congestion_control(tcp_congestion_control_ops *ca);
void tcp_unregister_congestion_control(tcp_congestion_control_ops *ca);
u32 tcp_ca_get_key_by_name(const char *name);
char *tcp_ca_get_name_by_key(u32 key, char *buffer);
const tcp_congestion_control_ops *tcp_ca_find_by_name(const char *name);
const tcp_congestion_control_ops *tcp_ca_find_by_name_autoload(const char *name);
const tcp_congestion_control_ops *tcp_ca_find_by_key(u32 key);
void tcp_ca_assign(sock *sk);
int tcp_ca_set_by_name(sock *sk, const char *name);
void tcp_ca_init(sock *sk);
void tcp_ca_cleanup(sock *sk);
// The names list.  tcp_ca_set_default_by_name and friends are declared
// with the net.ipv4 settings.

u32 tcp_slow_start(tcp_socket *tp, u32 acked);
void tcp_cong_avoid_ai(tcp_socket *tp, u32 w, u32 acked);
u32 tcp_reno_ssthresh(sock *sk);
void tcp_reno_cong_avoid(sock *sk, u32 ack, u32 acked);
inline bool tcp_in_slow_start(const tcp_socket *tp) { return tp->cwnd <= tp->ssthresh; }
bool tcp_is_cwnd_limited(const sock *sk);

// ---- Data reception and the out-of-order queue ------------------------------------------------

struct kernel_msghdr;
// Takes the payload of an accepted segment (consumes it).
void tcp_data_segment_queue(sock *sk, skbuff *skb);
// Strips hdrlen, merges into the receive-queue tail or appends; 1 merged.
int tcp_rcv_queue_append(sock *sk, skbuff *skb, int hdrlen, bool *fragstolen);
bool tcp_rcv_coalesce(sock *sk, skbuff *to, skbuff *from, bool *fragstolen);
// 0 when size bytes may be charged (after pruning if needed), -1: drop.
int tcp_rcv_mem_reserve(sock *sk, skbuff *skb, unsigned int size);
bool tcp_ofo_queue_purge(sock *sk);
void tcp_dsack_block_set(sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_block_extend(sock *sk, u32 seq, u32 end_seq);
// The SACK blocks we advertise: record a newly queued range; drop those
// rcv_nxt now covers.
void tcp_sack_block_record(tcp_socket *tp, u32 seq, u32 end_seq);
void tcp_sack_blocks_remove_covered(tcp_socket *tp);
void tcp_urgent_process(sock *sk, skbuff *skb, const tcp_header *th);
int tcp_repair_rcv_queue_fill(sock *sk, kernel_msghdr *msg, size_t size);

// What data reception calls of the state machine, the fast path and the
// receive-window part.
void tcp_fin(sock *sk);
void tcp_data_arrival_note(sock *sk, skbuff *skb);
// The same at tick now, for a caller that has read the tick already.
void tcp_data_arrival_note_at(sock *sk, skbuff *skb, u32 now);
void tcp_rcv_window_grow(sock *sk, skbuff *skb);
void tcp_ecn_rcv_check(sock *sk, skbuff *skb);
// Dynamic right-sizing after a read: the measure runs once per receiver
// RTT, out of line; the test for it is inline, as it runs for every
// segment the reader takes.
void tcp_rcv_buffer_measure(sock *sk, u32 now);
// The same at tick now, for a caller that has read the tick already.
inline void tcp_rcv_buffer_autotune_at(sock *sk, u32 now)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (tp->rcv_rtt_estimate.rtt &&
	    static_cast<s32>(now - tp->rcv_space.time) >= static_cast<s32>(tp->rcv_rtt_estimate.rtt >> 3))
		tcp_rcv_buffer_measure(sk, now);
}
inline void tcp_rcv_buffer_autotune(sock *sk) { tcp_rcv_buffer_autotune_at(sk, static_cast<u32>(jiffies)); }
void tcp_quickack_raise(sock *sk);
// Quick-ACK mode: tcp_quickack_raise, ping-pong off, ATO at its minimum.
void tcp_quickack_mode_enter(sock *sk);
// Switches the fast path on when nothing stands in its way.
void tcp_fast_path_check(sock *sk);
// ---- Sending and receiving for user space -------------------------------------------------------

struct page;
struct socket;

// Socket-option numbers at level IPPROTO_TCP (6).
enum : int {
	TCP_NODELAY = 1,
	TCP_MAXSEG = 2,
	tcp_opt_cork = 3,
	tcp_opt_keepidle = 4,
	tcp_opt_keepintvl = 5,
	tcp_opt_keepcnt = 6,
	tcp_opt_syncnt = 7,
	tcp_opt_linger2 = 8,
	tcp_opt_defer_accept = 9,
	tcp_opt_window_clamp = 10,
	tcp_opt_info = 11,
	tcp_opt_quickack = 12,
	tcp_opt_congestion = 13,
	tcp_opt_thin_linear_timeouts = 16,
	tcp_opt_thin_dupack = 17,
	tcp_opt_user_timeout = 18,
	tcp_opt_repair = 19,
	tcp_opt_repair_queue = 20,
	tcp_opt_queue_seq = 21,
	tcp_opt_repair_options = 22,
	tcp_opt_fastopen = 23,
	tcp_opt_timestamp = 24,
	tcp_opt_notsent_lowat = 25,
	tcp_opt_cc_info = 26,
};

// The queue repair mode addresses (tcp_socket::repair_queue).
enum : u8 {
	TCP_NO_QUEUE = 0,
	TCP_RECV_QUEUE = 1,
	TCP_SEND_QUEUE = 2,
};

// The connection information record (user ABI, native byte order).
struct tcp_opt_info_record {
	u8 state;
	u8 ca_state;
	u8 retransmits;
	u8 probes;
	u8 backoff;
	u8 options;
	u8 wscales;  // send scale low nibble, receive scale high nibble
	u8 pad;
	u32 rto_us;
	u32 ato_us;
	u32 snd_mss;
	u32 rcv_mss;
	u32 unacked;
	u32 sacked;
	u32 lost;
	u32 retrans;
	u32 fackets;
	u32 last_data_sent_ms;
	u32 last_ack_sent_ms;
	u32 last_data_recv_ms;
	u32 last_ack_recv_ms;
	u32 pmtu;
	u32 rcv_ssthresh;
	u32 rtt_us;
	u32 rttvar_us;
	u32 snd_ssthresh;
	u32 snd_cwnd;
	u32 advmss;
	u32 reordering;
	u32 rcv_rtt_us;
	u32 rcv_space;
	u32 total_retrans;
	u64 pacing_rate;
	u64 max_pacing_rate;
	u64 bytes_acked;
	u64 bytes_received;
};
static_assert(sizeof(tcp_opt_info_record) == 136);
static_assert(__builtin_offsetof(tcp_opt_info_record, pacing_rate) == 104);

enum : u8 {
	TCPI_OPT_TIMESTAMPS = 0x01,
	TCPI_OPT_SACK = 0x02,
	TCPI_OPT_WSCALE = 0x04,
	TCPI_OPT_ECN = 0x08,
	TCPI_OPT_ECN_SEEN = 0x10,
	TCPI_OPT_SYN_DATA = 0x20,
};

// What an actor of tcp_read_sock is fed with and reports into.
struct tcp_read_descriptor {
	size_t written;
	size_t count;  // still wanted
	void *arg;
	int error;
};
using tcp_read_actor = int (*)(tcp_read_descriptor *desc, skbuff *skb, unsigned int offset, size_t len);

// The protocol's send, receive and option operations.
int tcp_sendmsg(sock *sk, kernel_msghdr *msg, size_t size);
int tcp_sendpage(sock *sk, page *pg, int offset, size_t size, int flags);
int tcp_recvmsg(sock *sk, kernel_msghdr *msg, size_t len, int nonblock, int flags, int *addr_len);
int tcp_read_sock(sock *sk, tcp_read_descriptor *desc, tcp_read_actor actor);
ssize_t tcp_splice_read(socket *so, loff_t *ppos, void *pipe, size_t len, unsigned int flags);
int tcp_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
int tcp_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
int tcp_getsockopt_tcp_level(sock *sk, int optname, user_ptr<void> optval, user_ptr<int> optlen);
void tcp_get_info(sock *sk, tcp_opt_info_record *info);
// Seconds of TCP_DEFER_ACCEPT to a SYN-ACK retransmission count and back.
u8 tcp_defer_accept_secs_to_retrans(int seconds);
int tcp_defer_accept_retrans_to_secs(u8 retrans);

// The pieces of sending other parts share.
unsigned int tcp_send_mss_and_goal(sock *sk, int *size_goal, int flags);
void tcp_queue_new_buffer(sock *sk, skbuff *skb);
void tcp_push_after_write(sock *sk, int flags, unsigned int mss, int nagle, int size_goal);
void tcp_tx_timestamp_mark(sock *sk, skbuff *skb);
skbuff *tcp_stream_alloc_buffer(sock *sk, int size, gfp_t gfp);

// The pieces of receiving other parts share.
skbuff *tcp_receive_queue_find(sock *sk, u32 seq, u32 *offset);
void tcp_read_done_ack_check(sock *sk, int copied);
void tcp_prequeue_drain(sock *sk);

// What sending and receiving call of the socket calls.
void tcp_sock_destructor(sock *sk);
void tcp_fastopen_request_free(sock *sk);
// ---- Timer constants ------------------------------------------------------------------------------

// (The retransmission and delayed-ACK bounds are with the transmit engine's.)
constexpr u32 TCP_DELACK_MIN = 10;	  // 40 ms
constexpr u32 TCP_TIMEWAIT_LEN = 15000;	  // 60 s
constexpr u32 TCP_FIN_TIMEOUT = TCP_TIMEWAIT_LEN;
constexpr u32 TCP_THIN_LINEAR_RETRIES = 6;
constexpr u32 TCP_KEEPALIVE_RETRY_DELAY = 12;  // 50 ms, while a task owns the sock

struct tw_sock;

// ---- The sock's end ---------------------------------------------------------------------------------

void tcp_done(sock *sk);
bool tcp_orphan_or_memory_limit_check(sock *sk, int shift);
// The FIN-WAIT-2 time-out: linger2, else tcp_fin_timeout, at least 3.5 RTO.
inline int tcp_fin_time(const sock *sk)
{
	int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
	const int rto = static_cast<int>(inet_csk(sk)->rto);
	if (fin_timeout < (rto << 2) - (rto >> 1))
		fin_timeout = (rto << 2) - (rto >> 1);
	return fin_timeout;
}

// ---- The connection state machine -----------------------------------------------------------------

// 0: the segment was consumed; 1: the caller answers it with a reset.
int tcp_rcv_state_process(sock *sk, skbuff *skb, const tcp_header *th, unsigned int len);
void tcp_reset_received(sock *sk);

// ---- Mini socks: pending requests and time-wait ---------------------------------------------------

enum tcp_tw_status : int {
	TCP_TW_SUCCESS = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3,
};
tcp_tw_status tcp_timewait_state_process(tw_sock *tw, skbuff *skb, const tcp_header *th);
void tcp_enter_time_wait(sock *sk, int state, int timeo);
sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen);
int tcp_child_process(sock *parent, sock *child, skbuff *skb);
sock *tcp_create_openreq_child(const sock *sk, request_sock *req, const skbuff *skb);
void tcp_ca_openreq_child(sock *sk, const dst_cache_entry *dst);
void tcp_twsk_destructor(tw_sock *tw);
// The mini socks' PAWS rule at wall-clock time now (seconds).
bool tcp_mini_paws_reject(u32 ts_recent, s32 ts_recent_stamp, u32 tsval, bool rst, s32 now);
// In window: seq = rcv_nxt, or it ends after rcv_nxt and starts before
// rcv_nxt + rcv_wnd, or it is empty at the window's right edge.
inline bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

// ---- Timers --------------------------------------------------------------------------------------

void tcp_init_xmit_timers(sock *sk);
void tcp_xmit_timer_fn(unsigned long data);
void tcp_delayed_ack_timer_fn(unsigned long data);
void tcp_keepalive_expire(unsigned long data);
void tcp_rto_expire(sock *sk);
void tcp_window_probe_expire(sock *sk);
void tcp_toggle_keepalive_timer(sock *sk, int on);
void tcp_syn_ack_timeout(const request_sock *req);
void tcp_write_error(sock *sk);
bool tcp_retransmits_timed_out(sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set);
// The limit's length in ticks for boundary retries from base (250 for SYNs, else 50).
unsigned int tcp_retransmits_timeout_for(unsigned int boundary, unsigned int base);
bool tcp_orphan_resources_exceeded(sock *sk, bool do_reset);
bool tcp_retry_limit_reached(sock *sk);
// A sock's own keepalive settings, else the system's.
inline u32 keepalive_time_when(const tcp_socket *tp)
{
	return tp->keepalive_time ? tp->keepalive_time : static_cast<u32>(sysctl_tcp_keepalive_time);
}
inline u32 keepalive_intvl_when(const tcp_socket *tp)
{
	return tp->keepalive_intvl ? tp->keepalive_intvl : static_cast<u32>(sysctl_tcp_keepalive_intvl);
}
inline int keepalive_probes_of(const tcp_socket *tp)
{
	return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}

// ---- Transmit --------------------------------------------------------------------------------------

// Room for the largest header a segment needs below TCP (link, IP with
// options, TCP with options).
constexpr unsigned int MAX_TCP_HEADER = 304;
// The truesize of a buffer holding one byte: below it the socket's
// transmit memory lets a buffer switch transmit queue.
constexpr unsigned int TCP_SMALL_TRUESIZE = 353;
constexpr u32 TCP_RTO_MAX = 30000;	// 120 s
constexpr u32 TCP_RTO_MIN = 50;		// 200 ms
constexpr u32 TCP_TIMEOUT_INIT = 250;	// 1 s
// A time-out doubled `count` times, no more than `max`. The counts of
// time-outs and backoffs go far past a shift's width (TCP_SYNCNT and
// tcp_synack_retries up to 127, tcp_retries2 up to 255), where the
// maximum holds; no shift here ever overflows.
constexpr u32 tcp_doubled_timeout(u32 base, unsigned int count, u32 max)
{
	return count >= 32 || base > (max >> count) ? max : base << count;
}
// A SYN-ACK's next resend after count time-outs: 1 s doubling up to
// TCP_RTO_MAX.
constexpr u32 tcp_synack_timeout(unsigned int count)
{
	return tcp_doubled_timeout(TCP_TIMEOUT_INIT, count, TCP_RTO_MAX);
}
constexpr u32 TCP_ATO_MIN = 10;		// 40 ms
constexpr u32 TCP_DELACK_MAX = 50;	// 200 ms
constexpr u32 TCP_RESOURCE_PROBE_INTERVAL = 125;  // 500 ms

// The send stamp of a queued buffer: the tick in the high word, the local
// clock's microseconds in the low word.
void tcp_skb_stamp(skbuff *skb);
// A segment sent once and never queued (a pure ACK, a window probe, a
// reset) keeps nothing of its send time but the tick its TSval carries:
// the stamp without the microsecond clock.
void tcp_skb_stamp_tick(skbuff *skb);
inline u32 tcp_skb_timestamp(const skbuff *skb) { return static_cast<u32>(static_cast<u64>(skb->timestamp) >> 32); }
inline u32 tcp_skb_timestamp_us(const skbuff *skb) { return static_cast<u32>(skb->timestamp); }

inline skbuff *tcp_send_head(const sock *sk) { return sk->unsent_head; }
inline skbuff *tcp_write_queue_head(const sock *sk) { return skb_peek(&sk->write_queue); }
inline skbuff *tcp_write_queue_tail(const sock *sk) { return skb_peek_tail(&sk->write_queue); }
inline u32 tcp_packets_in_flight(const tcp_socket *tp)
{
	return tp->unacked_segs - (tp->sacked_segs + tp->lost_segs) + tp->retrans_segs;
}
inline u32 tcp_skb_pcount(const skbuff *skb) { return tcp_skb_cb(skb)->tso_segs; }
inline u32 tcp_wnd_end(const tcp_socket *tp) { return tp->snd_una + tp->snd_wnd; }
// Whether the congestion control listens for window events: asked first
// where deciding on an event takes work of its own.
inline bool tcp_ca_takes_window_events(const sock *sk)
{
	const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
	return ca && ca->window_event;
}
// The congestion control's window event, when it listens for them.
inline void tcp_ca_window_event(sock *sk, tcp_ca_event ev)
{
	if (tcp_ca_takes_window_events(sk))
		inet_csk(sk)->ca_ops->window_event(sk, ev);
}
// Arms the retransmit timer for one of its pending kinds (at most the RTO
// ceiling away).
void tcp_xmit_timer_arm(sock *sk, u8 kind, u32 when);
void tcp_xmit_timer_clear(sock *sk);

int tcp_transmit_segment(sock *sk, skbuff *skb, int clone, gfp_t gfp, u32 chosen_window = TCP_WINDOW_UNCHOSEN);
// Its body, written out where a segment is sent for every event (the
// small-queue tasklet, the bare ACK).
int tcp_transmit_segment_inline(sock *sk, skbuff *skb, int clone, gfp_t gfp, u32 chosen_window);
bool tcp_write_pending(sock *sk, unsigned int mss, int nagle, int one_segment, gfp_t gfp);
void tcp_push_pending(sock *sk, unsigned int mss, int nagle);
void tcp_push_one_segment(sock *sk, unsigned int mss);
void tcp_control_segment_init(skbuff *skb, u32 seq, u8 flags);
// The same for a buffer straight from the allocation, which has cleared
// its sum, its control area and its shared record: only the fields that
// are not 0 are stored (a bare ACK is built for every second segment
// received).
void tcp_control_segment_init_fresh(skbuff *skb, u32 seq, u8 flags);
void tcp_segment_count_set(const sock *sk, skbuff *skb, unsigned int mss);
int tcp_segment_count_init(const sock *sk, skbuff *skb, unsigned int mss);
void tcp_new_data_sent(sock *sk, const skbuff *skb);
bool tcp_nagle_partial_check(bool partial, const sock *sk, int nagle);
void tcp_transmit_done(skbuff *skb);
void tcp_small_queue_tasklet(unsigned long list);
void tcp_small_queue_send(sock *sk);
void tcp_release_cb(sock *sk);
void tcp_small_queue_init();
// The option plan of a segment other than SYN and SYN-ACK; its bytes.
unsigned int tcp_established_options_plan(sock *sk, const skbuff *skb, tcp_output_options *opts);
// The congestion window after idle (exposed for tests).
void tcp_cwnd_restart(sock *sk, s32 delta);
// The congestion quota of the send head, and its Nagle and window tests.
unsigned int tcp_cwnd_test(const sock *sk, const skbuff *skb);
bool tcp_nagle_test(const sock *sk, const skbuff *skb, unsigned int cur_mss, int nagle);
bool tcp_snd_wnd_test(const sock *sk, const skbuff *skb, unsigned int cur_mss);

// ---- Opening segments -------------------------------------------------------------------------------

int tcp_connect(sock *sk);
void tcp_connect_prepare(sock *sk);
void tcp_connect_queue_buffer(sock *sk, skbuff *skb);
int tcp_syn_data_send(sock *sk, skbuff *syn);
// The MSS a sock advertises on a route: the route's advertised MSS (the
// default without one) lowered to the sock's user MSS.
unsigned int tcp_route_adv_mss(const sock *sk, const dst_cache_entry *dst);
// The SYN-ACK of a request on the route, advertising mss
// (tcp_route_adv_mss of the listener and that route).
skbuff *tcp_make_synack(const sock *sk, dst_cache_entry *dst, request_sock *req, tcp_fastopen_cookie_data *foc,
			    unsigned int mss);
int tcp_rtx_synack(const sock *sk, request_sock *req);
int tcp_synack_resend(sock *sk);

// ---- Retransmission and control segments ------------------------------------------------------------

void tcp_send_ack(sock *sk, u32 chosen_window = TCP_WINDOW_UNCHOSEN);
void tcp_delayed_ack_schedule(sock *sk);
// Makes the delayed-ACK timer fire by timeout (ack.timeout, already set):
// a pending one due no later is left alone, its handler arming it again
// for ack.timeout when it comes early, so that a deadline set anew for
// every segment moves the timer once per expiry rather than per segment.
// Inline: the prequeue arms it for most segments a waiting reader gets.
inline void tcp_delayed_ack_timer_arm(sock *sk, unsigned long timeout)
{
	wheel_timer *timer = &inet_csk(sk)->delack_timer;
	if (timer_pending(timer) && !time_after(timer->expires, timeout))
		return;
	sk_reset_timer(sk, timer, timeout);
}
int tcp_probe_ack_send(sock *sk, int urgent);
int tcp_write_wakeup_send(sock *sk);
void tcp_zero_window_probe(sock *sk);
void tcp_repair_window_probe(sock *sk);
int tcp_retransmit_one(sock *sk, skbuff *skb);
int tcp_retransmit_buffer(sock *sk, skbuff *skb);
void tcp_retransmit_queue(sock *sk);
void tcp_loss_probe_send(sock *sk);
bool tcp_can_send_now(sock *sk);
void tcp_send_fin_segment(sock *sk);
void tcp_active_reset_send(sock *sk, gfp_t gfp);

// ---- What the transmit engine calls in the other TCP parts ------------------------------------------

void tcp_cwr_enter(sock *sk);
void tcp_rto_rearm(sock *sk);
bool tcp_loss_probe_arm(sock *sk);
// After a send or an acknowledgement: a sender with the retransmit timer
// pending, room in its window and data unsent is not limited and gets no
// probe, the usual verdict while it streams, decided here without the call
// (the tests are all pure); the other cases go to tcp_loss_probe_arm.
inline bool tcp_loss_probe_schedule(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	if (inet_csk(sk)->pending == ICSK_TIME_RETRANS && tp->cwnd > tp->unacked_segs && sk->unsent_head)
		return false;
	return tcp_loss_probe_arm(sk);
}
u32 tcp_initial_cwnd(const tcp_socket *tp, const dst_cache_entry *dst);
void tcp_initialize_rcv_mss(sock *sk);
void tcp_connect_complete(sock *sk, skbuff *skb);
void tcp_retrans_counters_reset(tcp_socket *tp);
void tcp_metrics_fastopen_get(sock *sk, u16 *mss, tcp_fastopen_cookie_data *cookie, int *syn_loss,
			      unsigned long *last_syn_loss);
void tcp_xmit_timer_dispatch(sock *sk);
void tcp_delayed_ack_expire(sock *sk);
void tcp_enter_memory_pressure(sock *sk);
extern int tcp_memory_pressure;
extern atomic_t tcp_memory_allocated;

// ---- ACK processing, the established fast path, ACK scheduling -------------------------------------

constexpr unsigned int TCP_MAX_QUICKACKS = 16;
constexpr unsigned int TCP_MIN_MSS = 88;
// The true size of a buffer carrying n payload bytes is n + this: the
// header room every TCP buffer reserves, the buffer head and the shared
// record at the end of its data.
constexpr unsigned int TCP_SKB_OVERHEAD = 656;

// ACK flags: what one received ACK did, gathered while it is processed and
// handed to the SACK scoreboard and loss recovery.
enum : int {
	TCP_ACK_DATA = 0x0001,		      // the segment carries data
	TCP_ACK_WIN_UPDATE = 0x0002,	      // the send window was updated
	TCP_ACK_DATA_ACKED = 0x0004,	      // new data cumulatively acknowledged
	TCP_ACK_RETRANS_DATA_ACKED = 0x0008,  // retransmitted data acknowledged
	TCP_ACK_SYN_ACKED = 0x0010,	      // our SYN acknowledged
	TCP_ACK_DATA_SACKED = 0x0020,	      // new data SACKed
	TCP_ACK_ECE = 0x0040,
	TCP_ACK_SLOWPATH = 0x0100,	      // not header prediction
	TCP_ACK_ORIG_SACK_ACKED = 0x0200,     // never-retransmitted data below recover_seq
	TCP_ACK_SND_UNA_ADVANCED = 0x0400,
	TCP_ACK_DSACK = 0x0800,
	TCP_ACK_SACK_RENEGING = 0x2000,	      // the queue head is SACKed but not acknowledged
	TCP_ACK_UPDATE_TS_RECENT = 0x4000,
	TCP_ACK_ACKED = TCP_ACK_DATA_ACKED | TCP_ACK_SYN_ACKED,
	TCP_ACK_NOT_DUP = TCP_ACK_DATA | TCP_ACK_WIN_UPDATE | TCP_ACK_ACKED,
	TCP_ACK_FORWARD_PROGRESS = TCP_ACK_ACKED | TCP_ACK_DATA_SACKED,
	TCP_ACK_CA_ALERT = TCP_ACK_DATA_SACKED | TCP_ACK_ECE,
};

// The congestion state changes; the control hears of it first.
inline void tcp_ca_state_set(sock *sk, u8 ca_state)
{
	inet_conn_sock *icsk = inet_csk(sk);
	if (icsk->ca_ops && icsk->ca_ops->state_changed)
		icsk->ca_ops->state_changed(sk, ca_state);
	icsk->ca_state = ca_state & 0x3f;
}

// ACK processing.  1: processed; 0: an old ACK, ignored; -1: invalid, the
// caller drops the segment.
int tcp_ack_process(sock *sk, const skbuff *skb, int flag);
// The same, inline (the header-predicted pure ACK).
int tcp_ack_process_inline(sock *sk, const skbuff *skb, int flag);
void tcp_srtt_update(sock *sk, long mrtt_us);
// RTO from the smoothed RTT and its variance (at most TCP_RTO_MAX).
void tcp_set_rto(sock *sk);
// The route's locked RTO minimum, else TCP_RTO_MIN (ticks).
u32 tcp_rto_min(const sock *sk);
void tcp_pacing_rate_refresh(sock *sk);
void tcp_write_space_check(sock *sk);
void tcp_send_buffer_grow(sock *sk);
void tcp_loss_probe_ack(sock *sk, u32 ack, int flag);

// The established fast path and segment validation.
// An established sock's segment; the sock's input route learnt first
// (tcp_rx_route_learn) when it has none.
void tcp_rcv_established(sock *sk, skbuff *skb, const tcp_header *th, unsigned int len);
// Records the segment's input route on a sock that has none.
inline void tcp_rx_route_learn(sock *sk, const skbuff *skb)
{
	const inet_csk_af_ops *ops = inet_csk(sk)->af_ops;
	if (ops && ops->sk_rx_dst_set)
		ops->sk_rx_dst_set(sk, skb);
}
bool tcp_segment_validate(sock *sk, skbuff *skb, const tcp_header *th);
void tcp_duplicate_ack_send(sock *sk, const skbuff *skb);
bool tcp_invalid_ack_limited(const skbuff *skb, u32 *last_oow_ack_time);
void tcp_challenge_ack_send(sock *sk, const skbuff *skb);
int tcp_checksum_verify_user(sock *sk, skbuff *skb);
// Header prediction on with the window the peer is expected to advertise
// (already scaled down), or with snd_wnd's.
void tcp_fast_path_on_window(tcp_socket *tp, u32 window);
void tcp_fast_path_on(tcp_socket *tp);
inline void tcp_fast_path_off(tcp_socket *tp) { tp->fast_path_word = 0; }
// After input: send what the new ACK allows, then wake a writer if room grew.
void tcp_data_send_check(sock *sk);
// After input: an ACK scheduled goes out now or is delayed.
void tcp_ack_check(sock *sk, int ofo_possible);

// Receiver estimators and ACK scheduling.
bool tcp_in_quickack_mode(const sock *sk);
void tcp_rcv_rtt_sample(sock *sk, u32 sample, int win_dep);
void tcp_buffer_space_init(sock *sk);
void tcp_ack_send_decide(sock *sk, int ofo_possible);

// What the receive side calls of the SACK scoreboard, loss recovery and
// the state machine.
int tcp_sack_scoreboard_update(sock *sk, const skbuff *ack_skb, u32 prior_snd_una, long *sack_rtt_us);
void tcp_recovery_step(sock *sk, int acked, u32 prior_unsacked, bool is_dupack, int flag);
void tcp_reordering_raise(sock *sk, int metric, bool from_timestamps);
void tcp_reno_reordering_check(sock *sk, int addend);
void tcp_cwnd_reduction_start(sock *sk);
void tcp_ca_state_settle(sock *sk);
void tcp_reset_received(sock *sk);

// ---- SACK modes and the write queue -------------------------------------------------------------

inline bool tcp_is_sack(const tcp_socket *tp) { return tp->rx_opt.sack_mode & TCP_SACK_SEEN; }
inline bool tcp_is_reno(const tcp_socket *tp) { return !tcp_is_sack(tp); }
inline bool tcp_is_fack(const tcp_socket *tp) { return tp->rx_opt.sack_mode & TCP_FACK_ENABLED; }

// The write queue holds sent buffers up to the send head, then the
// unsent ones.
// The buffer after skb, none at the queue's end.
inline skbuff *tcp_write_queue_next(const sock *sk, const skbuff *skb)
{
	return skb_queue_is_last(&sk->write_queue, skb) ? nullptr : skb->next;
}
// True at the end of the sent part: no buffer, or the send head.
inline bool tcp_sent_end(const sock *sk, const skbuff *skb) { return !skb || skb == sk->unsent_head; }

// ---- The SACK scoreboard and loss recovery ----------------------------------------------------

// now - the send stamp of skb in microseconds (the ticks when the
// microsecond clock may have wrapped).
long tcp_skb_sent_us_ago(const skbuff *skb);
// The low word of ns / 1000, exactly.
inline u32 tcp_ns_to_us(u64 ns) { return ns_to_us_low(ns); }
// The microsecond clock of send stamps: the low word tcp_skb_stamp keeps,
// tcp_ns_to_us(local_clock()) (local_clock is the scheduler clock), read
// without the 64-bit nanoseconds. Every TCP reading of it goes through
// here (several per segment).
inline u32 tcp_clock_us() { return sched_clock_us(); }
// The same from a send stamp to the tick and microsecond clock given.
inline long tcp_stamp_delta_us(u32 now_jiffies, u32 now_us, s64 stamp)
{
	s32 ticks = static_cast<s32>(now_jiffies - static_cast<u32>(static_cast<u64>(stamp) >> 32));
	// The microsecond clock wraps after 2^32 us: trust it only well inside.
	if (ticks >= 0 && ticks < 536870) {
		s32 us = static_cast<s32>(now_us - static_cast<u32>(stamp));
		if (us > 0)
			return us;
	}
	return ticks > 0 ? static_cast<long>(jiffies_to_usecs(static_cast<unsigned long>(ticks))) : 0;
}

// One scoreboard update's walk.
struct tcp_sack_walk_state {
	int flags;
	int reord;	// reordering distance, from unacked_segs down
	int fack_count; // segments passed from the queue head
	long rtt_us;	// from the earliest newly SACKed original, -1 none
};

// Its length when it counts one segment, else its MSS unit.
unsigned int tcp_segment_unit_len(const skbuff *skb);
// The start of highest_sacked; snd_una with nothing SACKed.
u32 tcp_highest_sacked_seq(const tcp_socket *tp);
skbuff *tcp_sack_walk(skbuff *skb, sock *sk, const tcp_sack_block *next_dup, tcp_sack_walk_state *state,
		      u32 start_seq, u32 end_seq, bool dup_sack);
skbuff *tcp_sack_walk_skip(skbuff *skb, sock *sk, tcp_sack_walk_state *state, u32 skip_to_seq);
int tcp_sack_block_fit_segment(sock *sk, skbuff *skb, u32 start_seq, u32 end_seq);
u8 tcp_sack_tag_range(sock *sk, tcp_sack_walk_state *state, u8 sacked, u32 start_seq, u32 end_seq, bool dup_sack,
		      int pcount, const skbuff *sent);
bool tcp_sack_shift_finish(sock *sk, skbuff *skb, tcp_sack_walk_state *state, unsigned int pcount, int shifted,
			   int mss, bool dup_sack);

// Recovery (its step and the helpers ACK processing uses are declared with
// ACK processing): the entries of the timer and the transmit engine.
void tcp_loss_enter(sock *sk);
void tcp_cwr_enter(sock *sk);
void tcp_recovery_enter(sock *sk, bool ece_ack);
void tcp_simple_retransmit(sock *sk);
void tcp_early_retransmit_resume(sock *sk);
void tcp_lost_mark_segment(sock *sk, skbuff *skb);
void tcp_retransmit_hint_note(sock *sk, skbuff *skb);
void tcp_scoreboard_mark_lost(sock *sk, int fast_rexmit);
void tcp_prr_cwnd_update(sock *sk, u32 prior_unsacked, int fast_rexmit);
void tcp_cwnd_undo_restore(sock *sk, bool unmark_loss);
bool tcp_loss_undo_attempt(sock *sk, bool frto_undo);
bool tcp_dsack_undo_attempt(sock *sk);
bool tcp_recovery_undo_attempt(sock *sk);


// ---- State and start-up --------------------------------------------------------------------------

// The namespace's TCP counters (the tcp set of ipv4_mib).
enum tcp_mib_index : unsigned int {
	TCP_MIB_RTOALGORITHM = 1,
	TCP_MIB_RTOMIN = 2,
	TCP_MIB_RTOMAX = 3,
	TCP_MIB_MAXCONN = 4,
	TCP_MIB_ACTIVEOPENS = 5,
	TCP_MIB_PASSIVEOPENS = 6,
	TCP_MIB_ATTEMPTFAILS = 7,
	TCP_MIB_ESTABRESETS = 8,
	TCP_MIB_CURRESTAB = 9,
	TCP_MIB_INSEGS = 10,
	TCP_MIB_OUTSEGS = 11,
	TCP_MIB_RETRANSSEGS = 12,
	TCP_MIB_INERRS = 13,
	TCP_MIB_OUTRSTS = 14,
	TCP_MIB_CSUMERRORS = 15,
};

// Counters of the extended set that TCP bumps.
enum tcp_ext_mib_index : unsigned int {
	TCP_EXT_LISTENOVERFLOWS = 20,
	TCP_EXT_LISTENDROPS = 21,
	TCP_EXT_MINTTLDROP = 22,
	TCP_EXT_BACKLOGDROP = 23,
	TCP_EXT_PREQUEUEDROPPED = 24,
	TCP_EXT_LOCKDROPPEDICMPS = 25,
	TCP_EXT_OUTOFWINDOWICMPS = 26,
	TCP_EXT_ABORTONCLOSE = 27,
	TCP_EXT_ABORTONDATA = 28,
	TCP_EXT_ABORTONLINGER = 29,
	TCP_EXT_ABORTONMEMORY = 30,
	TCP_EXT_MEMORYPRESSURES = 31,
	TCP_EXT_SYNRETRANS = 32,
	TCP_EXT_FASTOPEN_PASSIVE = 96,
	TCP_EXT_FASTOPEN_PASSIVE_FAIL = 97,
	TCP_EXT_FASTOPEN_LISTEN_OVERFLOW = 98,
	TCP_EXT_FASTOPEN_COOKIE_REQD = 99,
};

void tcp_set_state(sock *sk, int state);
bool tcp_close_next_state(sock *sk);
// The fields of a new sock (steps without timers or congestion control).
void tcp_init_sock_fields(tcp_socket *tp);
int tcp_init_sock(sock *sk);
extern u64 tcp_sockets_allocated;
extern int tcp_orphan_count;

// Boot: the hash-size option and the tables.
extern unsigned long thash_entries;
int tcp_thash_entries_setup(const char *str);
int tcp_ipv4_boot_init();
void tcp_subsystem_init();
int tcp4_proc_init_pernet();
// Late start-up: CUBIC becomes the default congestion control.
int tcp_default_congestion_init();
// The metrics cache: per (local, remote) pair what earlier connections
// learned. Its table is sized at boot.
extern unsigned int tcpmhash_entries;
int tcp_metrics_hash_entries_setup(const char *str);
unsigned int tcp_metrics_hash_log_for(unsigned int entries, unsigned long ram_pages);
int tcp_metrics_net_init(net *ns);
void tcp_metrics_subsystem_init();
void tcp_metrics_subsystem_exit();
unsigned int tcp_metrics_table_log();
struct tcp_metrics_entry;
// The entry of an IPv4 sock's pair (none for other families).
tcp_metrics_entry *tcp_metrics_lookup_or_create(sock *sk, dst_cache_entry *dst, bool create);
// A new connection starts from the cache; a closing one updates it.
void tcp_metrics_apply(sock *sk);
void tcp_metrics_save(sock *sk);
// The peer's recent timestamp remembered (true when an entry exists);
// the time-wait form takes the time-wait sock's addresses and values.
bool tcp_metrics_ts_remember(sock *sk);
bool tcp_metrics_tw_ts_remember_at(be32 saddr, be32 daddr, u32 ts_recent, u32 ts_recent_stamp);
bool tcp_metrics_tw_ts_remember(tw_sock *tw);
void tcp_fetch_timewait_stamp(sock *sk, dst_cache_entry *dst);
bool tcp_peer_is_proven(request_sock *req, dst_cache_entry *dst, bool paws_check, bool timestamps);
// The client's Fast Open state (read with tcp_metrics_fastopen_get): the
// MSS and cookie learned, its SYN losses.
void tcp_metrics_fastopen_set(sock *sk, u16 mss, const tcp_fastopen_cookie_data *cookie, bool syn_lost,
			      u16 try_exp);
// The "tcp_metrics" generic netlink family's handlers.
struct genl_request_info;
struct netlink_dump_state;
int tcp_metrics_netlink_get(skbuff *skb, genl_request_info *info);
int tcp_metrics_netlink_dump(skbuff *skb, netlink_dump_state *cb);
int tcp_metrics_netlink_del(skbuff *skb, genl_request_info *info);
// Receive and send space from the buffers once the connection exists.
void tcp_buffer_space_init(sock *sk);
// The iterator of /proc/net/tcp and its per-open state.
struct seq_iter_ops;
extern const seq_iter_ops tcp4_seq_ops;
extern const size_t tcp_proc_iter_state_size;
void tcp_proc_iter_init(void *state, u16 family);


// ---- Extended counters TCP bumps (the ext set of ipv4_mib) ------------------------------------------

// A bump of an ext counter of the sock's namespace.
void tcp_ext_inc(const sock *sk, unsigned int index);
void tcp_mib_inc(const sock *sk, unsigned int index);

// ---- The IPv4 glue ---------------------------------------------------------------------------------

struct dst_cache_entry;
struct ipv4_flow_key;
struct socket;
struct filp;
struct poll_wait_table;
struct kernel_msghdr;
struct page;

// The address-family half of a listener's SYN handling.
struct tcp_request_af_ops {
	u16 mss_clamp;
	void (*init_req)(request_sock *req, const sock *sk, skbuff *skb);
	u32 (*cookie_init_seq)(sock *sk, const skbuff *skb, u16 *mss);
	dst_cache_entry *(*route_req)(const sock *sk, ipv4_flow_key *fl, const request_sock *req, bool *strict);
	u32 (*init_seq)(const skbuff *skb);
	int (*send_synack)(const sock *sk, dst_cache_entry *dst, ipv4_flow_key *fl, request_sock *req,
			   u16 queue_mapping, tcp_fastopen_cookie_data *foc);
	void (*queue_hash_add)(sock *sk, request_sock *req, unsigned long timeout);
};

extern proto tcp_prot;
extern const inet_csk_af_ops ipv4_specific;
extern const tcp_request_af_ops tcp_request_af_ops_ipv4;
extern request_sock_ops tcp_request_ops_ipv4;
extern timewait_sock_ops tcp_tw_sock_ops;
extern inet_protocol_handler tcp_ipv4_protocol;

int tcp_v4_connect(sock *sk, const void *uaddr, int addr_len);
int tcp_v4_conn_request(sock *sk, skbuff *skb);
sock *tcp_v4_syn_recv_sock(sock *sk, skbuff *skb, request_sock *req, dst_cache_entry *dst);
void tcp_v4_request_init(request_sock *req, const sock *sk, skbuff *skb);
dst_cache_entry *tcp_v4_request_route(const sock *sk, ipv4_flow_key *fl, const request_sock *req, bool *strict);
u32 tcp_v4_request_isn(const skbuff *skb);
int tcp_v4_synack_send(const sock *sk, dst_cache_entry *dst, ipv4_flow_key *fl, request_sock *req,
		       u16 queue_mapping, tcp_fastopen_cookie_data *foc);
void tcp_v4_request_free(request_sock *req);
void tcp_v4_reset_reply(const sock *sk, skbuff *skb);
void tcp_v4_ack_reply(skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif, u32 flags, u8 tos);
void tcp_v4_request_ack_reply(const sock *sk, skbuff *skb, request_sock *req);
void tcp_v4_checksum_fill(skbuff *skb, be32 saddr, be32 daddr);
void tcp_v4_send_check(sock *sk, skbuff *skb);
int tcp_v4_sock_init(sock *sk);
void tcp_v4_destroy_sock(sock *sk);
int tcp_twsk_unique(sock *sk, sock *tw, sock **twp);
bool tcp_unsent_below_lowat(const sock *sk);
void inet_sk_rx_dst_set(sock *sk, const skbuff *skb);
// The namespace's control sock (replies without a full sock go through it).
int tcp_net_control_sockets_init(net *ns);

// Segment receive and ICMP errors.
int tcp_v4_segment_receive(skbuff *skb);
void tcp_v4_early_lookup(skbuff *skb);
void tcp_v4_icmp_error(skbuff *skb, u32 info);
int tcp_v4_do_rcv(sock *sk, skbuff *skb);
bool tcp_prequeue(sock *sk, skbuff *skb);
void tcp_v4_mtu_reduced(sock *sk);
void tcp_req_err(request_sock *req, u32 seq);

// SYN handling on listeners.
int tcp_conn_request(request_sock_ops *rsk_ops, const tcp_request_af_ops *af_ops, sock *sk, skbuff *skb);
request_sock *inet_reqsk_alloc(const request_sock_ops *ops, sock *sk_listener);
void tcp_openreq_init_rwin(request_sock *req, const sock *sk, const dst_cache_entry *dst);
// The LISTEN step of the state machine: 0 consumed, 1 answer with a reset.
int tcp_rcv_listen_state(sock *sk, skbuff *skb, const tcp_header *th);

// ---- Socket calls ------------------------------------------------------------------------------------

unsigned int tcp_poll(filp *file, socket *so, poll_wait_table *wait);
int tcp_ioctl(sock *sk, int cmd, unsigned long arg);
void tcp_shutdown(sock *sk, int how);
void tcp_close(sock *sk, long timeout);
int tcp_disconnect(sock *sk, int flags);
void tcp_done(sock *sk);
void tcp_sock_destructor(sock *sk);
void tcp_enter_memory_pressure(sock *sk);
bool tcp_orphan_or_memory_limit_check(sock *sk, int shift);
void tcp_fastopen_request_free(sock *sk);
// Frees the write queue, giving its memory back (the hints go with it).
void tcp_write_queue_purge(sock *sk);
extern atomic_t tcp_memory_allocated;
extern int tcp_memory_pressure;
constexpr int err_ioctl_unknown = 515;

// ---- What the timers and loss recovery offer the IPv4 glue ----------------------------------------

void tcp_syn_ack_timeout(const request_sock *req);
void tcp_simple_retransmit(sock *sk);

}  // namespace quarn
