// The MSS rule: the segment size a path MTU allows after the network
// header, the peer's clamp, extension headers and this connection's usual
// options; the sync that caches it; the cuts of queued buffers at segment
// boundaries with the flight counters kept right; path-MTU probing and
// the black-hole step.
#include "checksum.h"
#include "jiffies.h"
#include "net/dst.h"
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

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

constexpr u8 SKBTX_ANY_TSTAMP = SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP;

// A buffer another clone shares gets a data area of its own.
int tcp_unclone(skbuff *skb, gfp_t gfp) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0; }

void tcp_charge(sock *sk, int size)
{
	sk->write_queued += size;
	sk_mem_charge(sk, size);
}

// The new buffer's sequence space and flags after a cut at len.
void split_control(skbuff *skb, skbuff *buff, u32 len)
{
	tcp_skb_control *old_cb = tcp_skb_cb(skb), *new_cb = tcp_skb_cb(buff);
	new_cb->seq = old_cb->seq + len;
	new_cb->end_seq = old_cb->end_seq;
	old_cb->end_seq = new_cb->seq;
	u8 flags = old_cb->tcp_flags;
	old_cb->tcp_flags = static_cast<u8>(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
	new_cb->tcp_flags = flags;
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

	int mss_now = tcp_bound_to_half_window(tp, tcp_mss_for_mtu(sk, static_cast<int>(pmtu)));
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

namespace {

// The sync for a route MTU that changed, out of line for the inline copies
// of the MSS read below.
[[gnu::noinline]] unsigned int sync_mss_to_route(sock *sk, u32 mtu) { return tcp_sync_mss(sk, mtu); }

}  // namespace

// Inline in its callers: the small-queue tasklet and the data-send check
// after each ACK take it once per event, and its call and frame were a
// fifth of it.
[[gnu::always_inline]] unsigned int tcp_current_send_mss(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	const dst_cache_entry *dst = sk->route_cache;
	unsigned int mtu = dst ? dst_mtu(dst) : 0;
	// Read after the route's answer: nothing is kept across its call. An
	// MTU other than the cookie is the rare answer, so that test goes
	// first and the zero of no MTU is asked only after it.
	unsigned int mss_now =
		unlikely(mtu != inet_csk(sk)->pmtu_cookie) && mtu ? sync_mss_to_route(sk, mtu) : tp->cached_mss;
	// The options of the next segment may differ from the usual ones:
	// SACK blocks being reported, or timestamps turned off.
	tcp_output_options opts;
	int header_len = static_cast<int>(tcp_established_options_plan(sk, nullptr, &opts) + sizeof(tcp_header));
	int delta = header_len - static_cast<int>(tp->header_len);
	return static_cast<unsigned int>(static_cast<int>(mss_now) - delta);
}

void tcp_adjust_counts_after_split(sock *sk, const skbuff *skb, int decr)
{
	tcp_socket *tp = tcp_sk(sk);
	u8 sacked = tcp_skb_cb(skb)->sack_state;
	u32 d = static_cast<u32>(decr);
	tp->unacked_segs -= d;
	if (sacked & TCPCB_SACKED_ACKED)
		tp->sacked_segs -= d;
	if (sacked & TCPCB_SACKED_RETRANS)
		tp->retrans_segs -= d;
	if (sacked & TCPCB_LOST)
		tp->lost_segs -= d;
	bool sack = tp->rx_opt.sack_mode & TCP_SACK_SEEN;
	if (!sack && decr > 0)
		tp->sacked_segs -= min_of(tp->sacked_segs, d);
	if (sack && tp->sacked_segs) {
		u32 high = tp->highest_sacked ? tcp_skb_cb(tp->highest_sacked)->seq : tp->snd_nxt;
		if (before(tcp_skb_cb(skb)->seq, high))
			tp->fack_segs -= d;
	}
	if (tp->lost_hint && before(tcp_skb_cb(skb)->seq, tcp_skb_cb(tp->lost_hint)->seq) &&
	    ((tp->rx_opt.sack_mode & TCP_FACK_ENABLED) || (sacked & TCPCB_SACKED_ACKED)))
		tp->lost_count_hint -= decr;
}

void tcp_split_timestamp_move(skbuff *first, skbuff *second)
{
	skbuff_shared_info *s1 = skb_shinfo(first), *s2 = skb_shinfo(second);
	u8 tsflags = s1->tx_flags & SKBTX_ANY_TSTAMP;
	if (tsflags && !before(s1->ts_key, tcp_skb_cb(second)->seq)) {
		s1->tx_flags &= static_cast<u8>(~tsflags);
		s2->tx_flags |= tsflags;
		u32 key = s1->ts_key;
		s1->ts_key = s2->ts_key;
		s2->ts_key = key;
	}
}

// Segment counts after a cut: the flight counters follow a sent buffer.
static void recount_after_split(sock *sk, skbuff *skb, skbuff *buff, unsigned int mss, u32 old_factor)
{
	tcp_segment_count_set(sk, skb, mss);
	tcp_segment_count_set(sk, buff, mss);
	if (!before(tcp_sk(sk)->snd_nxt, tcp_skb_cb(buff)->end_seq)) {
		int diff = static_cast<int>(old_factor) - static_cast<int>(tcp_skb_pcount(skb)) -
			   static_cast<int>(tcp_skb_pcount(buff));
		if (diff)
			tcp_adjust_counts_after_split(sk, skb, diff);
	}
}

int tcp_split_buffer(sock *sk, skbuff *skb, u32 len, unsigned int mss, gfp_t gfp)
{
	if (len > skb->len)
		return -EINVAL;
	int nsize = static_cast<int>(skb_headlen(skb)) - static_cast<int>(len);
	if (nsize < 0)
		nsize = 0;
	if (tcp_unclone(skb, gfp))
		return -ENOMEM;

	skbuff *buff = tcp_stream_alloc_buffer(sk, nsize, gfp);
	if (!buff)
		return -ENOMEM;
	tcp_charge(sk, static_cast<int>(buff->true_size));
	// The paged bytes that change hands take their truesize along.
	u32 nlen = skb->len - len - static_cast<u32>(nsize);
	buff->true_size += nlen;
	skb->true_size -= nlen;

	split_control(skb, buff, len);
	tcp_skb_cb(buff)->sack_state = tcp_skb_cb(skb)->sack_state;

	if (!skb_shinfo(skb)->frag_count && skb->checksum_state != CHECKSUM_PARTIAL) {
		buff->csum = csum_partial_copy_nocheck(skb->data + len, skb_put(buff, static_cast<unsigned int>(nsize)),
						       nsize, 0);
		skb_trim(skb, len);
		skb->csum = csum_block_sub(skb->csum, buff->csum, static_cast<int>(len));
	} else {
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb_split(skb, buff, len);
	}
	buff->checksum_state = skb->checksum_state;
	buff->timestamp = skb->timestamp;
	tcp_split_timestamp_move(skb, buff);

	recount_after_split(sk, skb, buff, mss, tcp_skb_pcount(skb));
	skb_header_release(buff);
	__skb_queue_after(&sk->write_queue, skb, buff);
	return 0;
}

int tcp_split_paged_buffer(sock *sk, skbuff *skb, u32 len, unsigned int mss, gfp_t gfp)
{
	// Only buffers whose data all lie in fragments: nothing to copy.
	if (skb->len != skb->nonlinear_len)
		return tcp_split_buffer(sk, skb, len, mss, gfp);
	if (len > skb->len)
		return -EINVAL;
	skbuff *buff = tcp_stream_alloc_buffer(sk, 0, gfp);
	if (!buff)
		return -ENOMEM;
	tcp_charge(sk, static_cast<int>(buff->true_size));
	u32 nlen = skb->len - len;
	buff->true_size += nlen;
	skb->true_size -= nlen;

	split_control(skb, buff, len);
	tcp_skb_cb(buff)->sack_state = 0;  // never sent
	skb->checksum_state = buff->checksum_state = CHECKSUM_PARTIAL;
	skb_split(skb, buff, len);
	tcp_split_timestamp_move(skb, buff);

	tcp_segment_count_set(sk, skb, mss);
	tcp_segment_count_set(sk, buff, mss);
	skb_header_release(buff);
	__skb_queue_after(&sk->write_queue, skb, buff);
	return 0;
}

void tcp_trim_buffer_bytes(skbuff *skb, int len)
{
	int eat = min_of(len, static_cast<int>(skb_headlen(skb)));
	if (eat) {
		__skb_pull(skb, static_cast<unsigned int>(eat));
		len -= eat;
		if (!len)
			return;
	}
	// The linear part is gone; the rest comes off the fragments.
	skb_frags_pull(skb, len);
	skb->tail = skb->data;
	skb->nonlinear_len -= static_cast<u32>(len);
	skb->len = skb->nonlinear_len;
}

int tcp_trim_buffer_head(sock *sk, skbuff *skb, u32 len)
{
	if (tcp_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	tcp_trim_buffer_bytes(skb, static_cast<int>(len));
	tcp_skb_cb(skb)->seq += len;
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb->true_size -= len;
	sk->write_queued -= static_cast<int>(len);
	sk_mem_uncharge(sk, static_cast<int>(len));
	sock_set_flag(sk, SOCK_WRITE_QUEUE_SHRUNK);
	if (tcp_skb_pcount(skb) > 1)
		tcp_segment_count_set(sk, skb, skb_shinfo(skb)->gso_size);
	return 0;
}

// ---- Path-MTU probing --------------------------------------------------------------------------------

namespace {

// A narrowed search starts again from the clamp after the probe interval.
void tcp_mtu_check_reprobe(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	net *ns = sock_net(sk);
	u32 interval = static_cast<u32>(ns->ipv4.sysctl_tcp_probe_interval) * 250u;
	u32 now = static_cast<u32>(jiffies);
	if (now - icsk->mtup.probe_timestamp >= interval) {
		icsk->mtup.probe_size = 0;
		icsk->mtup.search_high = tcp_sk(sk)->rx_opt.peer_mss_limit + static_cast<int>(sizeof(tcp_header)) +
					 static_cast<int>(net_header_len(sk));
		icsk->mtup.search_low = tcp_mtu_for_mss(sk, static_cast<int>(tcp_current_send_mss(sk)));
		icsk->mtup.probe_timestamp = now;
	}
}

}  // namespace

int tcp_mtu_probe_send(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	if (!icsk->mtup.enabled || icsk->mtup.probe_size || icsk->ca_state != TCP_CA_Open || tp->cwnd < 11 ||
	    tp->rx_opt.sack_block_count || tp->rx_opt.dsack_pending)
		return -1;

	unsigned int mss_now = tcp_current_send_mss(sk);
	int probe_size = tcp_mss_for_mtu(sk, (icsk->mtup.search_high + icsk->mtup.search_low) >> 1);
	u32 size_needed = static_cast<u32>(probe_size) + (tp->reordering + 1) * tp->cached_mss;
	int interval = icsk->mtup.search_high - icsk->mtup.search_low;
	if (probe_size > tcp_mss_for_mtu(sk, icsk->mtup.search_high) ||
	    interval < sock_net(sk)->ipv4.sysctl_tcp_probe_threshold) {
		tcp_mtu_check_reprobe(sk);
		return -1;
	}
	if (tp->queue_end_seq - tp->snd_nxt < size_needed || tp->snd_wnd < size_needed)
		return -1;
	if (after(tp->snd_nxt + size_needed, tcp_wnd_end(tp)))
		return 0;
	if (tcp_packets_in_flight(tp) + 2 > tp->cwnd)
		return tcp_packets_in_flight(tp) ? 0 : -1;

	skbuff *nskb = tcp_stream_alloc_buffer(sk, probe_size, GFP_ATOMIC);
	if (!nskb)
		return -1;
	tcp_charge(sk, static_cast<int>(nskb->true_size));

	skbuff *skb = tcp_send_head(sk);
	tcp_skb_control *ncb = tcp_skb_cb(nskb);
	ncb->seq = tcp_skb_cb(skb)->seq;
	ncb->end_seq = ncb->seq + static_cast<u32>(probe_size);
	ncb->tcp_flags = TCPHDR_ACK;
	ncb->sack_state = 0;
	ncb->tso_segs = 0;
	nskb->checksum_state = skb->checksum_state;
	nskb->csum = 0;
	__skb_queue_before(&sk->write_queue, skb, nskb);
	sk->unsent_head = nskb;

	int len = 0;
	while (len < probe_size && skb != reinterpret_cast<skbuff *>(&sk->write_queue)) {
		skbuff *next = skb->next;
		int copy = min_of(static_cast<int>(skb->len), probe_size - len);
		u8 *to = skb_put(nskb, static_cast<unsigned int>(copy));
		if (nskb->checksum_state != CHECKSUM_PARTIAL)
			nskb->csum = skb_copy_and_csum_bits(skb, 0, to, copy, nskb->csum);
		else
			skb_copy_bits(skb, 0, to, copy);
		if (static_cast<int>(skb->len) <= copy) {
			// Taken whole: its flags (FIN too) move to the probe.
			ncb->tcp_flags |= tcp_skb_cb(skb)->tcp_flags;
			__skb_unlink(skb, &sk->write_queue);
			tcp_free_queued(sk, skb);
		} else {
			ncb->tcp_flags |= static_cast<u8>(tcp_skb_cb(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH));
			if (!skb_shinfo(skb)->frag_count) {
				skb_pull(skb, static_cast<unsigned int>(copy));
				if (skb->checksum_state != CHECKSUM_PARTIAL)
					skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
			} else {
				tcp_trim_buffer_bytes(skb, copy);
				tcp_segment_count_set(sk, skb, mss_now);
			}
			tcp_skb_cb(skb)->seq += static_cast<u32>(copy);
		}
		len += copy;
		skb = next;
	}

	tcp_segment_count_init(sk, nskb, nskb->len);
	if (!tcp_transmit_segment(sk, nskb, 1, GFP_ATOMIC)) {
		tp->cwnd--;
		tcp_new_data_sent(sk, nskb);
		icsk->mtup.probe_size = tcp_mtu_for_mss(sk, static_cast<int>(nskb->len));
		tp->mtu_probe_range.start = ncb->seq;
		tp->mtu_probe_range.end = ncb->end_seq;
		return 1;
	}
	return -1;
}

void tcp_mtu_black_hole_step(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	if (!icsk->mtup.enabled) {
		icsk->mtup.enabled = 1;
		icsk->mtup.probe_timestamp = static_cast<u32>(jiffies);
	} else {
		int mss = tcp_mss_for_mtu(sk, icsk->mtup.search_low) >> 1;
		mss = min_of(sock_net(sk)->ipv4.sysctl_tcp_base_mss, mss);
		mss = max_of(mss, 68 - static_cast<int>(tp->header_len));
		icsk->mtup.search_low = tcp_mtu_for_mss(sk, mss);
	}
	tcp_sync_mss(sk, icsk->pmtu_cookie);
}

}  // namespace quarn
