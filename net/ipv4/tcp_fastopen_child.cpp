// Fast Open on a listener: a SYN with a valid cookie (or with data when
// the settings take data without one) creates the child at once; its
// data is queued for the reader before the handshake completes, and the
// child stays in SYN-RECV with its request until the final ACK. The
// listener's Fast Open queue bounds how many such children may wait.
#include "jiffies.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "interrupt.h"
#include "string.h"

namespace quarn {

namespace {

void count(sock *sk, unsigned int index)
{
	if (ipv4_mib *mib = ipv4_mib_of(sock_net(sk)); mib && mib->ext)
		snmp_inc_stats_bh(mib->ext, index);
}

// Whether the listener may take one more Fast Open child; a reset
// request whose 60 s are over makes room. Softirqs off around the queue.
bool tcp_fastopen_queue_check(sock *sk)
{
	fastopen_queue *fq = inet_csk(sk)->accept_queue.fastopen;
	if (!fq || fq->pending_limit == 0)
		return false;
	if (fq->pending < fq->pending_limit)
		return true;
	local_bh_disable();
	request_sock *req = fq->reset_head;
	if (!req || time_after(req->timer.expires, jiffies)) {
		local_bh_enable();
		count(sk, TCP_EXT_FASTOPEN_LISTEN_OVERFLOW);
		return false;
	}
	fq->reset_head = req->next;
	if (!fq->reset_head)
		fq->reset_tail = nullptr;
	fq->pending--;
	local_bh_enable();
	reqsk_put(req);
	return true;
}

// The child of a Fast Open SYN, queued for accept with the SYN's data.
bool tcp_fastopen_create_child(sock *sk, skbuff *skb, request_sock *req)
{
	inet_request_sock *ireq = inet_rsk(req);
	ireq->num_retrans = 0;
	ireq->num_timeout = 0;
	req->child = nullptr;

	sock *child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr);
	if (!child)
		return false;

	fastopen_queue *fq = inet_csk(sk)->accept_queue.fastopen;
	local_bh_disable();
	fq->pending++;
	local_bh_enable();
	tcp_socket *tp = tcp_sk(child);
	tp->fastopen_request_sock = req;
	req->fastopen_counted = true;

	// Scaling never applies to a SYN's window.
	tp->snd_wnd = net_to_host16(tcp_hdr(skb)->window);

	// The child resends its SYN-ACK by its own timer: the request is
	// not in the listener's table.
	inet_conn_sock *icsk = inet_csk(child);
	icsk->pending = ICSK_TIME_RETRANS;
	icsk->timeout = jiffies + TCP_TIMEOUT_INIT;
	sk_reset_timer(child, &icsk->retransmit_timer, icsk->timeout);

	atomic_set(&req->ref_count, 1);
	inet_csk_reqsk_queue_add(sk, req, child);

	icsk->af_ops->rebuild_header(child);
	tcp_ca_init(child);
	tcp_mtup_init(child);
	tcp_metrics_apply(child);
	tcp_buffer_space_init(child);

	tcp_skb_control *cb = tcp_skb_cb(skb);
	u32 end_seq = cb->end_seq;
	if (end_seq != cb->seq + 1) {
		skbuff *data = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
		if (data) {
			skb_dst_drop(data);
			__skb_pull(data, tcp_hdrlen(skb));
			skb_set_owner_r(data, child);
			__skb_queue_tail(&child->receive_queue, data);
			tp->syn_data_was_acked = 1;
			tp->rcvd_bytes_total = end_seq - cb->seq - 1;
		} else {
			end_seq = cb->seq + 1;  // no memory for it: the data is not taken
		}
	}
	tp->rcv_nxt = end_seq;
	tcp_rsk(req)->rcv_nxt = end_seq;
	sk->on_data_ready(sk);
	sock_put(child);
	return true;
}

}  // namespace

bool tcp_try_fastopen(sock *sk, skbuff *skb, request_sock *req, tcp_fastopen_cookie_data *foc, dst_cache_entry *)
{
	tcp_skb_control *cb = tcp_skb_cb(skb);
	bool syn_data = cb->end_seq != cb->seq + 1;
	if (foc->len == 0)
		count(sk, TCP_EXT_FASTOPEN_COOKIE_REQD);

	if (!(sysctl_tcp_fastopen & TFO_SERVER_ENABLE) || (!syn_data && foc->len < 0) ||
	    !tcp_fastopen_queue_check(sk)) {
		foc->len = -1;
		return false;
	}

	const ipv4_header *iph = ip_hdr(skb);
	tcp_fastopen_cookie_data valid = {-1, {}, false};
	bool have_valid = false;
	if (syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD))
		goto fastopen;
	if (foc->len >= 0) {
		have_valid = tcp_fastopen_cookie_gen(iph->saddr, iph->daddr, &valid);
		if (have_valid && foc->len == 8 && foc->len == valid.len && !memcmp(foc->val, valid.val, 8))
			goto fastopen;
	}
	if (foc->len > 0)
		count(sk, TCP_EXT_FASTOPEN_PASSIVE_FAIL);
	goto send_cookie;

fastopen:
	if (tcp_fastopen_create_child(sk, skb, req)) {
		foc->len = -1;
		count(sk, TCP_EXT_FASTOPEN_PASSIVE);
		return true;
	}
	count(sk, TCP_EXT_FASTOPEN_PASSIVE_FAIL);
	if (!have_valid)
		tcp_fastopen_cookie_gen(iph->saddr, iph->daddr, &valid);

send_cookie:
	valid.exp = foc->exp;
	*foc = valid;
	return false;
}

}  // namespace quarn
