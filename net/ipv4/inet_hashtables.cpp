// TCP's connection tables: lookups (exact 4-tuple, then the best-scoring
// listener), insertion and removal, bind buckets, port inheritance and the
// connect-time port search with time-wait takeover.
// Writers run with bottom halves disabled (the bucket locks are empty on a
// single processor). Readers walk without locks: socks are freed only after
// a grace period and may be reused for another sock, so a match is checked
// again once a reference is held, a reference is only taken from a
// non-zero count, and an end marker naming another bucket restarts the walk.
#include "bitops.h"
#include "errno.h"
#include "interrupt.h"
#include "jhash.h"
#include "net/inet_hashtables.h"
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/netns_ipv4.h"
#include "net/request_sock.h"
#include "net/secure_seq.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "random.h"
#include "slab.h"

namespace quarn {

inet_hashinfo tcp_hashinfo;

// The time-wait takeover rule, which TCP provides.
int tcp_twsk_unique(sock *sk, sock *tw, sock **twp);

// Time-wait socks taken over by a new connection (read by nothing yet).
u32 tcp_tw_recycled_count;

namespace inet_lookup_detail {

u32 established_seed;

}  // namespace inet_lookup_detail

using namespace inet_lookup_detail;

namespace {

inline hash_list_node *end_node(u32 value) { return reinterpret_cast<hash_list_node *>(inet_chain_end(value)); }

// Head insertion and removal on an end-marked chain.
void chain_add_head(hash_list_node *node, inet_chain_head *head)
{
	hash_list_node *first = head->first;
	node->next = first;
	node->pprev = &head->first;
	if (!is_end(first))
		first->pprev = &node->next;
	__atomic_store_n(&head->first, node, __ATOMIC_RELEASE);
}

bool chain_del(hash_list_node *node)
{
	if (!node->pprev)
		return false;
	hash_list_node *next = node->next;
	*node->pprev = next;
	if (!is_end(next))
		next->pprev = node->pprev;
	node->pprev = nullptr;
	return true;
}

int listener_score(const sock *sk, be32 daddr, u16 hnum, int dif)
{
	if (sk->local_port != hnum)
		return -1;
	int score = sk->family == 2 ? 2 : 1;
	if (sk->bound_addr) {
		if (sk->bound_addr != daddr)
			return -1;
		score += 4;
	}
	if (sk->bound_ifindex) {
		if (sk->bound_ifindex != dif)
			return -1;
		score += 4;
	}
	return score;
}

inline inet_chain_head *ehash_bucket(inet_hashinfo *h, u32 hash) { return &h->ehash[hash & h->ehash_mask]; }

}  // namespace

u32 inet_established_hash(be32 laddr, u16 lport, be32 faddr, be16 fport)
{
	if (!secret_ready()) {
		u32 secret;
		do
			get_random_bytes(&secret, sizeof(secret));
		while (secret + JHASH_3WORDS_OFFSET == 0);
		established_seed = secret + JHASH_3WORDS_OFFSET;
	}
	return established_hash_with_secret(laddr, lport, faddr, fport);
}

u32 inet_sock_established_hash(const sock *sk)
{
	return inet_established_hash(sk->bound_addr, sk->local_port, sk->dest_addr, sk->dest_port);
}

void inet_hashinfo_init(inet_hashinfo *h)
{
	for (u32 i = 0; i < INET_LHTABLE_SIZE; i++)
		h->listening_hash[i].first = end_node(INET_LISTEN_END_BASE + i);
	atomic_set(&h->bsockets, 0);
}

// The lookup's rare steps, out of line so that the walk calls nothing and
// keeps its values in scratch registers.
[[gnu::noinline]] sock *inet_lookup_detail::lookup_first(net *ns, inet_hashinfo *h, be32 saddr, be16 sport,
							  be32 daddr, u16 hnum, int dif)
{
	inet_established_hash(daddr, hnum, saddr, sport);
	return __inet_lookup_established(ns, h, saddr, sport, daddr, hnum, dif);
}

[[gnu::noinline]] sock *inet_lookup_detail::lookup_again(net *ns, inet_hashinfo *h, be32 saddr, be16 sport,
							  be32 daddr, u16 hnum, int dif, sock *reused)
{
	sock_gen_put(reused);
	return __inet_lookup_established(ns, h, saddr, sport, daddr, hnum, dif);
}

sock *__inet_lookup_established(net *ns, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, u16 hnum, int dif)
{
	return inet_lookup_established_inline(ns, h, saddr, sport, daddr, hnum, dif);
}

namespace {

// The reuse-port steps, out of line: only listeners sharing a port by
// port reuse take them, and inlined their constants and registers were
// set up on every lookup.
[[gnu::noinline]] u32 reuseport_start(be32 saddr, be16 sport, be32 daddr, u16 hnum)
{
	return inet_established_hash(daddr, hnum, saddr, sport);
}

// Whether the next of equally scoring listeners takes the pick, and the
// pseudo-random value advanced.
[[gnu::noinline]] bool reuseport_next(u32 *phash, u32 *matches)
{
	bool take = ((static_cast<u64>(*phash) * ++*matches) >> 32) == 0;
	*phash = *phash * 1664525 + 1013904223;
	return take;
}

}  // namespace

sock *__inet_lookup_listener(net *, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, u16 hnum, int dif)
{
	u32 slot = inet_lhashfn(hnum);
begin:
	sock *result = nullptr;
	int hiscore = 0;
	u32 phash = 0;
	u32 matches = 0;
	hash_list_node *n = __atomic_load_n(&h->listening_hash[slot].first, __ATOMIC_ACQUIRE);
	for (; !is_end(n); n = n->next) {
		sock *sk = sk_of(n);
		int score = listener_score(sk, daddr, hnum, dif);
		if (score > hiscore) {
			result = sk;
			hiscore = score;
			if (sk->reuse_port) {
				phash = reuseport_start(saddr, sport, daddr, hnum);
				matches = 1;
			}
		} else if (score == hiscore && result && result->reuse_port) {
			if (reuseport_next(&phash, &matches))
				result = sk;
		}
	}
	if (end_value(n) != INET_LISTEN_END_BASE + slot)
		goto begin;
	if (result) {
		if (!hold_if_live(result))
			return nullptr;
		if (listener_score(result, daddr, hnum, dif) < hiscore) {
			sock_put(result);
			goto begin;
		}
	}
	return result;
}

sock *__inet_lookup(net *ns, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif)
{
	u16 hnum = __builtin_bswap16(dport);
	sock *sk = __inet_lookup_established(ns, h, saddr, sport, daddr, hnum, dif);
	return sk ? sk : __inet_lookup_listener(ns, h, saddr, sport, daddr, hnum, dif);
}

int __inet_hash_nolisten(sock *sk, sock *tw)
{
	inet_hashinfo *h = static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables);
	sk->hash = inet_sock_established_hash(sk);
	chain_add_head(&sk->hash_link, ehash_bucket(h, sk->hash));
	int twrefcnt = 0;
	if (tw && chain_del(&tw->hash_link))
		twrefcnt = 1;
	sock_prot_inuse_add(sock_net(sk), sk->cur_proto, 1);
	return twrefcnt;
}

void __inet_hash(sock *sk, sock *tw)
{
	if (sk->state != TCP_LISTEN) {
		__inet_hash_nolisten(sk, tw);
		return;
	}
	inet_hashinfo *h = static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables);
	chain_add_head(&sk->hash_link, &h->listening_hash[inet_lhashfn(sk->local_port)]);
	sock_prot_inuse_add(sock_net(sk), sk->cur_proto, 1);
}

void inet_hash(sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return;
	local_bh_disable();
	__inet_hash(sk, nullptr);
	local_bh_enable();
}

void inet_unhash(sock *sk)
{
	local_bh_disable();
	if (chain_del(&sk->hash_link))
		sock_prot_inuse_add(sock_net(sk), sk->cur_proto, -1);
	local_bh_enable();
}

// ---- Bind buckets ------------------------------------------------------------------------------------

tcp_bind_bucket *inet_bind_bucket_new(kmem_cache *cachep, net *, inet_bind_hashbucket *head, u16 port)
{
	auto *tb = static_cast<tcp_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));
	if (!tb)
		return nullptr;
	tb->port = port;
	tb->fastreuse = 0;
	tb->fastreuseport = 0;
	tb->fastuid = 0;
	tb->num_owners = 0;
	tb->owners.first = nullptr;
	tb->next = head->chain;
	tb->pprev = &head->chain;
	if (head->chain)
		head->chain->pprev = &tb->next;
	head->chain = tb;
	return tb;
}

void inet_bind_bucket_release(kmem_cache *cachep, tcp_bind_bucket *tb)
{
	if (tb->owners.first)
		return;
	*tb->pprev = tb->next;
	if (tb->next)
		tb->next->pprev = tb->pprev;
	kmem_cache_free(cachep, tb);
}

void inet_bind_bucket_attach(sock *sk, tcp_bind_bucket *tb, u16 port)
{
	inet_hashinfo *h = static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables);
	atomic_inc(&h->bsockets);
	sk->local_port = port;
	hlist_add_head(&sk->bind_link, &tb->owners);
	tb->num_owners++;
	inet_csk(sk)->bind_hash = tb;
}

void inet_put_port(sock *sk)
{
	inet_hashinfo *h = static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables);
	local_bh_disable();
	tcp_bind_bucket *tb = inet_csk(sk)->bind_hash;
	if (tb) {
		atomic_dec(&h->bsockets);
		__hlist_del(&sk->bind_link);
		INIT_HLIST_NODE(&sk->bind_link);
		tb->num_owners--;
		inet_csk(sk)->bind_hash = nullptr;
		sk->local_port = 0;
		inet_bind_bucket_release(h->bind_bucket_cachep, tb);
	}
	local_bh_enable();
}

int __inet_inherit_port(sock *listener, sock *child)
{
	inet_hashinfo *h = static_cast<inet_hashinfo *>(listener->cur_proto->hash_tables);
	u16 port = child->local_port;
	tcp_bind_bucket *tb = inet_csk(listener)->bind_hash;
	if (!tb || tb->port != port) {
		// The child came to another port (a redirecting listener):
		// find or make its own bucket.
		inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
		for (tb = head->chain; tb; tb = tb->next)
			if (tb->port == port)
				break;
		if (!tb) {
			tb = inet_bind_bucket_new(h->bind_bucket_cachep, sock_net(listener), head, port);
			if (!tb)
				return -ENOMEM;
		}
	}
	inet_bind_bucket_attach(child, tb, port);
	return 0;
}

// ---- Connect-time port choice -------------------------------------------------------------------

int inet_check_established_unique(inet_timewait_death_row *, sock *sk, u16 lport, sock **twp)
{
	inet_hashinfo *h = static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables);
	be32 daddr = sk->bound_addr;
	be32 saddr = sk->dest_addr;
	int dif = sk->bound_ifindex;
	u32 ports = ports_word(sk->dest_port, lport);
	u32 hash = inet_established_hash(daddr, lport, saddr, sk->dest_port);
	inet_chain_head *head = ehash_bucket(h, hash);
	sock *tw = nullptr;

	for (hash_list_node *n = head->first; !is_end(n); n = n->next) {
		sock *sk2 = sk_of(n);
		if (!established_match(sk2, hash, saddr, daddr, ports, dif))
			continue;
		if (sk2->state == TCP_TIME_WAIT && tcp_twsk_unique(sk, sk2, twp)) {
			tw = sk2;
			break;
		}
		return -EADDRNOTAVAIL;
	}

	sk->local_port = lport;
	inet_sk(sk)->source_port = __builtin_bswap16(lport);
	sk->hash = hash;
	chain_add_head(&sk->hash_link, head);
	if (tw) {
		if (chain_del(&tw->hash_link))
			sock_gen_put(tw);
		tcp_tw_recycled_count++;
	}
	sock_prot_inuse_add(sock_net(sk), sk->cur_proto, 1);
	if (twp) {
		*twp = tw;
	} else if (tw) {
		inet_twsk_deschedule(inet_twsk(tw));
		sock_gen_put(tw);
	}
	return 0;
}

int inet_hash_connect(inet_timewait_death_row *death_row, sock *sk)
{
	inet_hashinfo *h = static_cast<inet_hashinfo *>(sk->cur_proto->hash_tables);
	u32 port_offset = secure_ipv4_port_ephemeral(sk->bound_addr, sk->dest_addr, sk->dest_port);
	u16 snum = sk->local_port;

	if (snum) {
		local_bh_disable();
		tcp_bind_bucket *tb = inet_csk(sk)->bind_hash;
		if (tb && tb->owners.first == &sk->bind_link && !sk->bind_link.next) {
			__inet_hash_nolisten(sk, nullptr);
			local_bh_enable();
			return 0;
		}
		// A bound port with other owners: the established chain is
		// walked and changed, and a time-wait pair there taken over,
		// with the bottom halves masked as for the port search (a
		// pair's timer could free it between the match and the hold,
		// and the receive path writes the same chain).
		int err = inet_check_established_unique(death_row, sk, snum, nullptr);
		local_bh_enable();
		return err;
	}

	static u32 hint;
	int low, high;
	net *ns = sock_net(sk);
	inet_get_local_port_range(ns, &low, &high);
	u32 remaining = static_cast<u32>(high - low) + 1;
	u32 offset = hint + port_offset;
	sock *tw = nullptr;
	tcp_bind_bucket *tb = nullptr;
	u16 port = 0;
	u32 i;

	local_bh_disable();
	for (i = 1; i <= remaining; i++) {
		port = static_cast<u16>(low + (i + offset) % remaining);
		if (ns->ipv4.local_reserved_ports && test_bit(port, ns->ipv4.local_reserved_ports))
			continue;
		inet_bind_hashbucket *head = &h->bhash[inet_bhashfn(port, h->bhash_size)];
		for (tb = head->chain; tb; tb = tb->next)
			if (tb->port == port)
				break;
		if (tb) {
			// Ports bound by bind() are never shared with connect.
			if (tb->fastreuse >= 0 || tb->fastreuseport >= 0)
				continue;
			if (!inet_check_established_unique(death_row, sk, port, &tw))
				goto ok;
			continue;
		}
		tb = inet_bind_bucket_new(h->bind_bucket_cachep, ns, head, port);
		if (!tb)
			break;
		tb->fastreuse = -1;
		tb->fastreuseport = -1;
		goto ok;
	}
	local_bh_enable();
	return -EADDRNOTAVAIL;

ok:
	hint += i;
	inet_bind_bucket_attach(sk, tb, port);
	if (!sk_hashed(sk)) {
		inet_sk(sk)->source_port = __builtin_bswap16(port);
		__inet_hash_nolisten(sk, nullptr);
	}
	if (tw) {
		inet_twsk_unlink_bind(inet_twsk(tw), h);
		inet_twsk_deschedule(inet_twsk(tw));
		sock_gen_put(tw);
		sock_gen_put(tw);
	}
	local_bh_enable();
	return 0;
}

void inet_ehash_add_head(hash_list_node *node, inet_hashinfo *h, u32 hash)
{
	chain_add_head(node, ehash_bucket(h, hash));
}

bool inet_ehash_del(hash_list_node *node) { return chain_del(node); }

// ---- References ----------------------------------------------------------------------------------

void sock_gen_put(sock *sk)
{
	if (!atomic_dec_and_test(&sk->ref_count))
		return;
	if (sk->state == TCP_TIME_WAIT) {
		inet_twsk_release(inet_twsk(sk));
	} else if (sk->state == TCP_NEW_SYN_RECV) {
		// The request's own release: its count is already zero.
		atomic_set(&sk->ref_count, 1);
		reqsk_put(reinterpret_cast<request_sock *>(sk));
	} else {
		sk_free(sk);
	}
}

void sock_edemux(skbuff *skb) { sock_gen_put(skb->owner_sock); }

}  // namespace quarn
