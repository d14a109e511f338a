// SYN cookies: a listener whose request table is full (or that always
// answers with cookies) keeps no request for a SYN. The SYN-ACK's sequence
// number carries a coarse clock and the index of the MSS it granted,
// guarded by a keyed SHA-1 of the connection's addresses and ports; the
// SYN's SACK, window-scale and ECN wishes ride in the low bits of the
// SYN-ACK's timestamp, which the peer echoes. The peer's ACK rebuilds the
// request and the connection is created at once.
//
// The clock steps every 60 seconds; a cookie is good in its own step and
// the next one. The secrets are drawn once and never leave this file.
#include "compiler.h"
#include "digest.h"
#include "err.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/csum.h"
#include "net/dst.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/route.h"
#include "net/tcp.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

constexpr unsigned int COOKIE_BITS = 24;
constexpr u32 COOKIE_MASK = (1u << COOKIE_BITS) - 1;
// The MSS index sits in the top two bits of the hashed field, the 22 bits
// below it are zero: an acknowledgement off by anything under 2^22 (a
// peer or forger off by one) can never decode to a neighbouring index.
constexpr unsigned int MSS_INDEX_SHIFT = 22;
constexpr u32 MSS_INDEX_CHECK_MASK = (1u << MSS_INDEX_SHIFT) - 1;
// Ages 0 and 1 are valid: the step the cookie was made in and the next.
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr u64 SYNCOOKIE_PERIOD = 60 * 250;
// A cookie ACK is looked for only this long after the listener's last
// overflow: without a recent overflow no cookie can be outstanding.
constexpr unsigned long SYNCOOKIE_VALID = 3 * 250;
// A listener whose full accept queue refused a valid cookie ACK looks for
// them this long after that, whatever its last overflow: the peer it
// refused holds an open connection and sends its ACK again when its
// back-off says, seconds apart once it has been refused a few times.
constexpr unsigned long SYNCOOKIE_REFUSED_VALID = SYNCOOKIE_PERIOD;

// The timestamp's options field: the peer's window shift (15: none),
// SACK and ECN.
constexpr u32 TS_OPT_BITS = 6;
constexpr u32 TS_OPT_MASK = (1u << TS_OPT_BITS) - 1;
constexpr u32 TS_OPT_WSCALE_MASK = 0xf;
constexpr u32 TS_OPT_NO_WSCALE = 0xf;
constexpr u32 TS_OPT_SACK = 1u << 4;
constexpr u32 TS_OPT_ECN = 1u << 5;

constexpr unsigned int SECRET_WORDS = 16 - 4 + SHA_DIGEST_WORDS;  // 17
constexpr unsigned int SECRET_BLOCK_WORDS = 16 - 4;                  // 12

// The two secrets as the compression takes them. Each is drawn as 17
// words: the first twelve fill the hashed block after the four input
// words, the last five are the chaining state; the block words are taken
// as SHA-1 reads the block's bytes (big-endian), so that no hash swaps
// bytes. Kept only as what every compression with them shares (the
// fixed-tail record): the drawn words are wiped once it is made.
sha_fixed_tail syncookie_key[2];
bool syncookie_secrets_ready;

// Interrupts off: a SYN taken in softirq must never see the secrets drawn
// but not yet converted.
void syncookie_secrets_init()
{
	static u32 drawn[2][SECRET_WORDS];
	unsigned long flags = arch_local_irq_save();
	if (!syncookie_secrets_ready) {
		net_get_random_once(drawn, sizeof(drawn));
		for (unsigned int c = 0; c < 2; c++) {
			for (unsigned int i = 0; i < SECRET_BLOCK_WORDS; i++)
				drawn[c][i] = net_to_host32(drawn[c][i]);
			sha_fixed_tail_prepare(&syncookie_key[c], drawn[c] + SECRET_BLOCK_WORDS, drawn[c]);
		}
		memzero_explicit(drawn, sizeof(drawn));
		syncookie_secrets_ready = true;
	}
	arch_local_irq_restore(flags);
}

// The four input words as the compression reads them from the block:
// addresses and ports as they stand in the headers, the ports as one
// word of source x 65536 + destination, then the count, which each hash
// sets; one block for each secret. On the caller's stack (a SYN in
// softirq may interrupt a hash in process context).
struct cookie_input {
	u32 head[2][4];
};

cookie_input cookie_input_of(u32 saddr, u32 daddr, u32 ports)
{
	return {{{saddr, daddr, ports, 0}, {saddr, daddr, ports, 0}}};
}

cookie_input cookie_input_of(be32 saddr, be32 daddr, be16 sport, be16 dport)
{
	return cookie_input_of(net_to_host32(saddr), net_to_host32(daddr),
			       net_to_host32((static_cast<u32>(sport) << 16) + dport));
}

// The two secrets' records, drawn on first use.
const sha_fixed_tail *cookie_keys()
{
	if (unlikely(!syncookie_secrets_ready))
		syncookie_secrets_init();
	return syncookie_key;
}

// Word 1 of one compression over the block (input, count, secret c's
// twelve words) from secret c's chaining state.
u32 cookie_input_hash(cookie_input &in, u32 count, int c)
{
	in.head[c][3] = net_to_host32(count);
	return sha_transform_fixed_word1(&cookie_keys()[c], in.head[c]);
}

// The clock's step, jiffies_64 / SYNCOOKIE_PERIOD in 32 bits. While the
// high word is below the period (the first 8,000 years of uptime) the
// quotient is two 32-bit divisions of 16-bit digits, which the compiler
// makes multiplications; the 64-bit division is a call and a loop.
u32 cookie_count()
{
	static_assert(SYNCOOKIE_PERIOD < 0x10000, "a remainder and a 16-bit digit fit a word");
	u64 now = get_jiffies_64();
	u32 high = static_cast<u32>(now >> 32), low = static_cast<u32>(now);
	if (likely(high < SYNCOOKIE_PERIOD)) {
		constexpr u32 period = static_cast<u32>(SYNCOOKIE_PERIOD);
		u32 upper = high << 16 | low >> 16;
		u32 lower = (upper % period) << 16 | (low & 0xffff);
		return (upper / period) << 16 | lower / period;
	}
	return static_cast<u32>(now / SYNCOOKIE_PERIOD);
}

// The same from the headers: the ports word is the header's first word
// with the two bytes of each half swapped (each half then holds its
// port's value).
cookie_input cookie_input_of(const ipv4_header *iph, const tcp_header *th)
{
	u32 raw;
	__builtin_memcpy(&raw, th, sizeof(raw));  // one load, not a call
	return cookie_input_of(net_to_host32(iph->saddr), net_to_host32(iph->daddr),
			       (raw & 0x00ff00ff) << 8 | ((raw >> 8) & 0x00ff00ff));
}

}  // namespace

// The MSS values a cookie can carry, by index.
const u16 syncookie_mss_table[4] = {536, 1300, 1440, 1460};

u32 syncookie_hash(be32 saddr, be32 daddr, be16 sport, be16 dport, u32 count, int c)
{
	cookie_input in = cookie_input_of(saddr, daddr, sport, dport);
	return cookie_input_hash(in, count, c);
}

u32 __cookie_v4_init_sequence(const ipv4_header *iph, const tcp_header *th, u16 *mssp)
{
	u32 mssind = 0;
	for (u32 i = 3; i > 0; i--) {
		if (*mssp >= syncookie_mss_table[i]) {
			mssind = i;
			break;
		}
	}
	*mssp = syncookie_mss_table[mssind];

	u32 count = cookie_count();
	u32 sseq = net_to_host32(th->seq);
	cookie_input in = cookie_input_of(iph, th);
	in.head[1][3] = net_to_host32(count);
	u32 hash[2];
	sha_transform_fixed_word1_pair(cookie_keys(), in.head[0], hash);
	return hash[0] + sseq + (count << COOKIE_BITS) + ((hash[1] + (mssind << MSS_INDEX_SHIFT)) & COOKIE_MASK);
}

u32 cookie_v4_issue_sequence(sock *sk, const skbuff *skb, u16 *mssp)
{
	// 0 means "never overflowed": an overflow at tick 0 is noted a tick late.
	u32 now = static_cast<u32>(jiffies);
	tcp_sk(sk)->rx_opt.ts_recent_time = static_cast<s32>(now ? now : 1);
	return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const ipv4_header *iph, const tcp_header *th, u32 cookie)
{
	u32 count = cookie_count();
	u32 sseq = net_to_host32(th->seq) - 1;
	cookie_input in = cookie_input_of(iph, th);
	u32 v = cookie - cookie_input_hash(in, 0, 0) - sseq;
	u32 age = (count - (v >> COOKIE_BITS)) & 0xff;
	if (age >= MAX_SYNCOOKIE_AGE)
		return 0;
	u32 field = (v - cookie_input_hash(in, count - age, 1)) & COOKIE_MASK;
	if (field & MSS_INDEX_CHECK_MASK)
		return 0;
	return syncookie_mss_table[field >> MSS_INDEX_SHIFT];
}

u32 cookie_timestamp_encode(const request_sock *req)
{
	const inet_request_sock *ireq = inet_rsk(req);
	u32 options = ireq->wscale_ok ? ireq->snd_wscale : TS_OPT_NO_WSCALE;
	if (ireq->sack_ok)
		options |= TS_OPT_SACK;
	if (ireq->ecn_ok)
		options |= TS_OPT_ECN;

	u32 now = static_cast<u32>(jiffies);
	u32 ts = (now & ~TS_OPT_MASK) + options;
	// Never run ahead of the clock: the peer may check our timestamps.
	if (after(ts, now))
		ts = (((ts >> TS_OPT_BITS) - 1) << TS_OPT_BITS) + options;
	return ts;
}

bool cookie_timestamp_decode(tcp_received_options *opt)
{
	if (!opt->ts_seen) {
		// Without timestamps nothing was encoded: a plain connection.
		tcp_clear_negotiated_options(opt);
		return true;
	}
	if (!sysctl_tcp_timestamps)
		return false;

	u32 options = opt->peer_tsecr & TS_OPT_MASK;
	opt->sack_mode = (options & TS_OPT_SACK) ? TCP_SACK_SEEN : 0;
	if (opt->sack_mode && !sysctl_tcp_sack)
		return false;
	if ((options & TS_OPT_WSCALE_MASK) == TS_OPT_NO_WSCALE)
		return true;
	opt->wscale_enabled = 1;
	opt->snd_wscale = options & TS_OPT_WSCALE_MASK;
	return sysctl_tcp_window_scaling != 0;
}

bool cookie_ecn_ok(const tcp_received_options *opt, net *ns, const dst_cache_entry *dst)
{
	if (!opt->ts_seen || !(opt->peer_tsecr & TS_OPT_ECN))
		return false;
	if (ns->ipv4.sysctl_tcp_ecn)
		return true;
	return dst && (dst_metric(dst, fib_metric_features) & fib_metric_feature_ecn);
}

// Called for an ACK that matched no request, with the listener locked
// (softirq or its owner's backlog).
sock *cookie_v4_accept_ack(sock *sk, skbuff *skb)
{
	const tcp_header *th = tcp_hdr(skb);
	const ipv4_header *iph = ip_hdr(skb);
	tcp_socket *tp = tcp_sk(sk);

	if (!sysctl_tcp_syncookies || !(th->flags & TCPHDR_ACK) || (th->flags & TCPHDR_RST))
		return sk;
	// Only a listener that sent cookies in the last 3 s can be answered
	// with one: a listener that never overflowed takes no cookie at all
	// (jiffies starts below zero, so a bare time test would let a forged
	// cookie through for the first minutes after boot).
	u32 overflow = static_cast<u32>(tp->rx_opt.ts_recent_time);
	if (!overflow || time_after(jiffies, static_cast<unsigned long>(overflow) + SYNCOOKIE_VALID)) {
		// Unless the full accept queue refused one not long ago.
		const reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table;
		u32 refused = t ? t->cookie_refused_time : 0;
		if (!refused || time_after(jiffies, static_cast<unsigned long>(refused) + SYNCOOKIE_REFUSED_VALID))
			return sk;
	}

	u32 cookie = net_to_host32(th->ack_seq) - 1;
	int mss = __cookie_v4_check(iph, th, cookie);
	if (!mss)
		return sk;

	// The echoed timestamp is read whatever tcp_timestamps says now, so
	// that a cookie whose options the settings no longer allow is refused
	// rather than taken as a plain connection.
	tcp_received_options opt;
	memset(&opt, 0, sizeof(opt));
	const tcp_option_settings settings = {sysctl_tcp_window_scaling, sysctl_tcp_sack, 1};
	tcp_parse_options_raw(reinterpret_cast<const u8 *>(th), false, &opt, &tcp_skb_cb(skb)->sack_state, nullptr,
			      settings);
	if (!cookie_timestamp_decode(&opt))
		return sk;

	request_sock *req = inet_reqsk_alloc(&tcp_request_ops_ipv4, sk);
	if (!req)
		return nullptr;
	// Owned here until the accept queue takes it.
	atomic_set(&req->ref_count, 1);

	// Every field of the request's protocol part is written below
	// (inet_reqsk_alloc leaves it to its creator).
	inet_request_sock *ireq = inet_rsk(req);
	tcp_request_sock *treq = tcp_rsk(req);
	u32 seq = net_to_host32(th->seq);
	treq->af_specific = nullptr;  // never resent: the child is made at once
	treq->rcv_isn = seq - 1;
	treq->snt_isn = cookie;
	treq->rcv_nxt = seq;
	treq->last_oow_ack_time = 0;
	ireq->cookie_ts = 0;
	ireq->num_timeout = 0;
	ireq->acked = 0;
	ireq->no_srccheck = 0;
	ireq->ecn_ok = 0;
	ireq->mss = static_cast<u16>(mss);
	req->local_port = net_to_host16(th->dest);
	req->dest_port = th->source;
	req->bound_addr = iph->daddr;
	req->dest_addr = iph->saddr;
	ireq->ir_mark = sk->mark;
	if (!ireq->ir_mark && sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)
		ireq->ir_mark = skb->mark;
	ireq->snd_wscale = opt.snd_wscale;
	ireq->sack_ok = opt.sack_mode != 0;
	ireq->wscale_ok = opt.wscale_enabled;
	ireq->tstamp_ok = opt.ts_seen;
	ireq->ts_recent = opt.ts_seen ? opt.peer_tsval : 0;
	treq->snt_synack = opt.ts_seen ? opt.peer_tsecr : 0;
	req->bound_ifindex = sk->bound_ifindex;
	ireq->num_retrans = 0;

	// The echo of the ACK's IP options; without one the request has none.
	ireq->opt = nullptr;
	const ip_options *rx_ipopt = &tcp_skb_cb(skb)->ip4.options;
	if (rx_ipopt->opt_length) {
		auto *opt_copy = static_cast<ip_options_rcu *>(
			kzalloc(sizeof(ip_options_rcu) + ((rx_ipopt->opt_length + 3u) & ~3u), GFP_ATOMIC));
		if (opt_copy && ip_options_build_echo_reply(&opt_copy->opt, skb, rx_ipopt)) {
			kfree(opt_copy);
			opt_copy = nullptr;
		}
		ireq->opt = opt_copy;
	}

	inet_sock *inet = inet_sk(sk);
	ipv4_flow_key fl;
	memset(&fl, 0, sizeof(fl));
	fl.out_ifindex = sk->bound_ifindex;
	fl.mark = ireq->ir_mark;
	fl.tos = static_cast<u8>((inet->tos & ip_tos_mask) | (sock_flag(sk, SOCK_LOCAL_ROUTE) ? route_tos_onlink : 0));
	fl.scope = 0;
	fl.protocol = 6;
	fl.flags = static_cast<u8>(inet->transparent ? flow_flag_any_source : 0);
	fl.dst = (ireq->opt && ireq->opt->opt.srr_offset) ? ireq->opt->opt.first_hop : req->dest_addr;
	fl.src = req->bound_addr;
	fl.ports.ports.sport = th->dest;
	fl.ports.ports.dport = th->source;
	ipv4_route *rt = ip_route_output_key(sock_net(sk), &fl);
	if (IS_ERR(rt)) {
		reqsk_put(req);
		return nullptr;
	}
	dst_cache_entry *dst = &rt->head;

	u32 window_clamp = tp->window_clamp;
	if (!window_clamp)
		window_clamp = dst_metric(dst, fib_metric_window);
	ireq->window_clamp = window_clamp;
	u8 rcv_wscale = 0;
	u32 rcv_wnd = 0;
	tcp_select_initial_window(tcp_win_from_space(sk->rcv_limit, sysctl_tcp_adv_win_scale),
				  static_cast<u32>(mss), &rcv_wnd, &ireq->window_clamp, ireq->wscale_ok, &rcv_wscale,
				  dst_metric(dst, fib_metric_initrwnd));
	ireq->rcv_wnd = rcv_wnd;
	ireq->rcv_wscale = rcv_wscale;
	ireq->ecn_ok = cookie_ecn_ok(&opt, sock_net(sk), dst);

	sock *child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, dst);
	if (!child) {
		// A full accept queue drops the ACK, as it drops a request's
		// final one; its peer sends it again, and its cookie must still
		// be taken then, however long the queue stayed full.
		if (sk_acceptq_is_full(sk)) {
			if (reqsk_listen_table *t = inet_csk(sk)->accept_queue.listen_table) {
				u32 now = static_cast<u32>(jiffies);
				t->cookie_refused_time = now ? now : 1;
			}
		}
		reqsk_put(req);
		return nullptr;
	}
	inet_csk_reqsk_queue_add(sk, req, child);
	inet_sk(child)->cork_flow = fl;
	return child;
}

}  // namespace quarn
