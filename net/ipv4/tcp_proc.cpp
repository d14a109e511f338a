// /proc/net/tcp: every TCP sock of the namespace, listeners first (each
// followed by its pending requests), then the established table, one
// 149-character line each. A read in small chunks resumes at the bucket
// and offset it stopped at; socks that come and go in between may make a
// line repeat or go missing, never a crash.
#include "cred.h"
#include "errno.h"
#include "fs.h"
#include "vfs.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/csum.h"
#include "net/inet_timewait_sock.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "proc_fs.h"
#include "seq_file.h"

namespace quarn {

namespace {

constexpr int TCP_PROC_LINE = 149;
constexpr int TCP_SEQ_STATE_LISTENING = 0;
constexpr int TCP_SEQ_STATE_OPENREQ = 1;
constexpr int TCP_SEQ_STATE_ESTABLISHED = 2;

struct tcp_proc_iter_state {
	u16 family;
	int state;
	sock *listener;
	int bucket;
	int offset;
	int req_slot;
	int num;
	u32 uid;
	loff_t last_pos;
	// The walk's place: a sock's chain node, or a request.
	hash_list_node *node;
	request_sock *req;
};

inline bool is_end(const hash_list_node *n) { return inet_is_chain_end(reinterpret_cast<uintptr_t>(n)); }
inline sock *sk_of(hash_list_node *n) { return hlist_entry(n, sock, hash_link); }

long delta_to_clock_t(long delta) { return delta <= 0 ? 0 : jiffies_to_clock_t(static_cast<unsigned long>(delta)); }

// The first sock of the family from n on, crossing the buckets of table
// (count chains); none past the last bucket.
sock *table_from(tcp_proc_iter_state *st, hash_list_node *n, inet_chain_head *table, int count)
{
	for (;;) {
		for (; !is_end(n); n = n->next) {
			sock *sk = sk_of(n);
			if (sk->family == st->family) {
				st->node = n;
				return sk;
			}
		}
		if (++st->bucket >= count)
			return nullptr;
		st->offset = 0;
		n = table[st->bucket].first;
	}
}

sock *listening_from(tcp_proc_iter_state *st, hash_list_node *n)
{
	return table_from(st, n, tcp_hashinfo.listening_hash, INET_LHTABLE_SIZE);
}

sock *established_from(tcp_proc_iter_state *st, hash_list_node *n)
{
	return table_from(st, n, tcp_hashinfo.ehash, static_cast<int>(tcp_hashinfo.ehash_mask) + 1);
}

// The first request of the family from slot st->req_slot and req on.
request_sock *requests_from(tcp_proc_iter_state *st, request_sock *req)
{
	reqsk_listen_table *t = inet_csk(st->listener)->accept_queue.listen_table;
	if (!t)
		return nullptr;
	for (;;) {
		for (; req; req = req->next) {
			if (req->req_ops->family == st->family) {
				st->req = req;
				return req;
			}
		}
		if (++st->req_slot >= static_cast<int>(t->slot_count))
			return nullptr;
		req = t->slots[st->req_slot];
	}
}

void *first_listening(tcp_proc_iter_state *st)
{
	st->state = TCP_SEQ_STATE_LISTENING;
	st->bucket = 0;
	st->offset = 0;
	return listening_from(st, tcp_hashinfo.listening_hash[0].first);
}

void *first_established(tcp_proc_iter_state *st)
{
	st->state = TCP_SEQ_STATE_ESTABLISHED;
	st->bucket = 0;
	st->offset = 0;
	if (!tcp_hashinfo.ehash)
		return nullptr;
	return established_from(st, tcp_hashinfo.ehash[0].first);
}

// The entry after the current one, passing from the listeners to the
// established table when they run out.
void *step(tcp_proc_iter_state *st)
{
	void *v = nullptr;
	++st->num;
	++st->offset;
	if (st->state == TCP_SEQ_STATE_OPENREQ) {
		v = requests_from(st, st->req->next);
		if (v)
			return v;
		st->state = TCP_SEQ_STATE_LISTENING;
		v = listening_from(st, st->listener->hash_link.next);
	} else if (st->state == TCP_SEQ_STATE_LISTENING) {
		sock *sk = sk_of(st->node);
		if (inet_csk_reqsk_queue_len(sk)) {
			st->listener = sk;
			st->uid = from_kuid_munged(sock_i_uid(sk));
			st->state = TCP_SEQ_STATE_OPENREQ;
			st->req_slot = 0;
			v = requests_from(st, inet_csk(sk)->accept_queue.listen_table->slots[0]);
			if (v)
				return v;
			st->state = TCP_SEQ_STATE_LISTENING;
		}
		v = listening_from(st, st->node->next);
	} else {
		return established_from(st, st->node->next);
	}
	if (!v)
		v = first_established(st);
	return v;
}

void *entry_at(tcp_proc_iter_state *st, loff_t pos)
{
	st->num = 0;
	void *v = first_listening(st);
	if (!v)
		v = first_established(st);
	while (v && pos-- > 0)
		v = step(st);
	return v;
}

// Back to where the last read stopped: its bucket, offset entries on.
void *seek_last(tcp_proc_iter_state *st)
{
	int offset = st->offset;
	int num = st->num;
	int bucket = st->bucket;
	void *v = nullptr;
	if (st->state == TCP_SEQ_STATE_ESTABLISHED) {
		if (!tcp_hashinfo.ehash || bucket > static_cast<int>(tcp_hashinfo.ehash_mask))
			return nullptr;
		st->offset = 0;
		v = established_from(st, tcp_hashinfo.ehash[bucket].first);
	} else {
		if (bucket >= static_cast<int>(INET_LHTABLE_SIZE))
			return nullptr;
		st->state = TCP_SEQ_STATE_LISTENING;
		st->offset = 0;
		v = listening_from(st, tcp_hashinfo.listening_hash[bucket].first);
		if (!v)
			v = first_established(st);
	}
	// Only steps within the bucket it started in count against offset.
	while (v && st->bucket == bucket && st->offset < offset)
		v = step(st);
	st->num = num;
	return v;
}

void *tcp_seq_iter_start(seq_file *m, loff_t *pos)
{
	auto *st = static_cast<tcp_proc_iter_state *>(m->private_data);
	local_bh_disable();
	void *v = nullptr;
	if (*pos && *pos == st->last_pos)
		v = seek_last(st);
	if (!v) {
		st->state = TCP_SEQ_STATE_LISTENING;
		st->num = 0;
		st->bucket = 0;
		st->offset = 0;
		v = *pos ? entry_at(st, *pos - 1) : SEQ_START_TOKEN;
	}
	st->last_pos = *pos;
	return v;
}

void *tcp_seq_iter_next(seq_file *m, void *v, loff_t *pos)
{
	auto *st = static_cast<tcp_proc_iter_state *>(m->private_data);
	void *rc;
	if (v == SEQ_START_TOKEN) {
		st->num = 0;
		rc = first_listening(st);
		if (!rc)
			rc = first_established(st);
	} else {
		rc = step(st);
	}
	++*pos;
	st->last_pos = *pos;
	return rc;
}

void tcp_seq_iter_stop(seq_file *, void *) { local_bh_enable(); }

void show_request(seq_file *f, const request_sock *req, int num, u32 uid)
{
	long ttd = static_cast<long>(req->timer.expires - jiffies);
	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", num,
		   req->bound_addr, req->local_port, req->dest_addr, net_to_host16(req->dest_port), TCP_SYN_RECV, 0,
		   0, 1, static_cast<unsigned long>(delta_to_clock_t(ttd)),
		   static_cast<u32>(inet_rsk(req)->num_timeout), uid, 0, 0u, 0, static_cast<const void *>(req));
}

void show_sock(seq_file *f, sock *sk, int num)
{
	const tcp_socket *tp = tcp_sk(sk);
	const inet_conn_sock *icsk = inet_csk(sk);
	int timer_active;
	unsigned long timer_expires;
	if (icsk->pending == ICSK_TIME_RETRANS || icsk->pending == ICSK_TIME_EARLY_RETRANS ||
	    icsk->pending == ICSK_TIME_LOSS_PROBE) {
		timer_active = 1;
		timer_expires = icsk->timeout;
	} else if (icsk->pending == ICSK_TIME_PROBE0) {
		timer_active = 4;
		timer_expires = icsk->timeout;
	} else if (timer_pending(&sk->timer)) {
		timer_active = 2;
		timer_expires = sk->timer.expires;
	} else {
		timer_active = 0;
		timer_expires = jiffies;
	}
	int rx_queue = sk->state == TCP_LISTEN ? static_cast<int>(sk->accept_queued)
					       : static_cast<int>(tp->rcv_nxt - tp->read_seq);
	if (rx_queue < 0)
		rx_queue = 0;
	const fastopen_queue *fo = icsk->accept_queue.fastopen;
	int last = sk->state == TCP_LISTEN ? (fo ? fo->pending_limit : 0)
					   : (tp->ssthresh >= 0x7fffffff ? -1 : static_cast<int>(tp->ssthresh));
	seq_printf(f,
		   "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d",
		   num, sk->bound_addr, sk->local_port, sk->dest_addr, net_to_host16(sk->dest_port), sk->state,
		   tp->queue_end_seq - tp->snd_una, rx_queue, timer_active,
		   static_cast<unsigned long>(delta_to_clock_t(static_cast<long>(timer_expires - jiffies))),
		   icsk->retransmits, from_kuid_munged(sock_i_uid(sk)), icsk->probes_out, sock_i_ino(sk),
		   atomic_read(&sk->ref_count), static_cast<void *>(sk),
		   static_cast<unsigned long>(jiffies_to_clock_t(icsk->rto)),
		   static_cast<unsigned long>(jiffies_to_clock_t(icsk->ack.ato)),
		   (static_cast<unsigned int>(icsk->ack.quick) << 1) | icsk->ack.pingpong, tp->cwnd, last);
}

void show_timewait(seq_file *f, sock *sk, int num)
{
	const tw_sock *tw = inet_twsk(sk);
	long delta = static_cast<long>(tw->timer.expires - jiffies);
	seq_printf(f, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", num,
		   tw->bound_addr, tw->local_port, tw->dest_addr, net_to_host16(tw->dest_port), tw->substate, 0, 0, 3,
		   static_cast<unsigned long>(delta_to_clock_t(delta)), 0, 0, 0, 0, atomic_read(&tw->ref_count),
		   static_cast<const void *>(tw));
}

int tcp4_seq_show_entry(seq_file *f, void *v)
{
	auto *st = static_cast<tcp_proc_iter_state *>(f->private_data);
	f->pad_until = f->count + TCP_PROC_LINE;
	if (v == SEQ_START_TOKEN) {
		seq_puts(f, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			    "inode");
	} else if (st->state == TCP_SEQ_STATE_OPENREQ) {
		show_request(f, static_cast<request_sock *>(v), st->num, st->uid);
	} else {
		sock *sk = static_cast<sock *>(v);
		if (sk->state == TCP_TIME_WAIT)
			show_timewait(f, sk, st->num);
		else
			show_sock(f, sk, st->num);
	}
	seq_pad(f, '\n');
	return 0;
}

}  // namespace

const seq_iter_ops tcp4_seq_ops = {tcp_seq_iter_start, tcp_seq_iter_stop, tcp_seq_iter_next, tcp4_seq_show_entry};
const size_t tcp_proc_iter_state_size = sizeof(tcp_proc_iter_state);

void tcp_proc_iter_init(void *state, u16 family)
{
	auto *st = static_cast<tcp_proc_iter_state *>(state);
	st->family = family;
	st->last_pos = 0;
}

namespace {

int tcp_seq_open(inode_cache *inode, filp *file)
{
	int err = seq_open_net(inode, file, &tcp4_seq_ops, sizeof(tcp_proc_iter_state));
	if (err < 0)
		return err;
	tcp_proc_iter_init(static_cast<seq_file *>(file->private_data)->private_data, 2);
	return 0;
}

const file_ops tcp4_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_seq_open,
	.release = seq_release_net,
};

int tcp4_proc_net_init(net *ns) { return proc_create_data("tcp", 0444, ns->proc_dir, &tcp4_seq_fops, nullptr) ? 0 : -ENOMEM; }
void tcp4_proc_net_exit(net *ns) { remove_proc_entry("tcp", ns->proc_dir); }

pernet_ops tcp4_proc_net_ops = {{}, tcp4_proc_net_init, tcp4_proc_net_exit, nullptr, nullptr, 0};

}  // namespace

int tcp4_proc_init_pernet() { return register_pernet_subsys(&tcp4_proc_net_ops); }

}  // namespace quarn
