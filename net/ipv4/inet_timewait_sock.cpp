// Time-wait socks: allocation against the death row's limit, the hash
// dance that puts one in a closing sock's place, its timer, its removal
// from the tables and its references, and the purge of a dying namespace.
// References: one for the established table, one for the port's owner
// list, one for the armed timer, plus temporary ones of lookups. Removal
// happens once: in the expiry, or where stopping the timer found it pending.
#include "interrupt.h"
#include "module.h"
#include "net/inet_hashtables.h"
#include "net/inet_sock.h"
#include "net/inet_timewait_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "sched.h"
#include "slab.h"

namespace quarn {

inet_timewait_death_row tcp_death_row = {
	{0},
	&tcp_hashinfo,
	&sysctl_tcp_tw_recycle,
	&sysctl_tcp_max_tw_buckets,
};

u32 tw_killed_count;
u32 tw_timed_out_count;

tw_sock *inet_twsk_alloc(const sock *sk, inet_timewait_death_row *dr, int substate)
{
	if (atomic_read(&dr->tw_count) >= *dr->max_tw_buckets)
		return nullptr;
	const timewait_sock_ops *ops = sk->cur_proto->timewait_ops;
	auto *tw = static_cast<tw_sock *>(kmem_cache_alloc(ops->slab, GFP_ATOMIC));
	if (!tw)
		return nullptr;
	const inet_sock *inet = inet_sk(sk);

	tw->dest_addr = sk->dest_addr;
	tw->bound_addr = sk->bound_addr;
	tw->bound_ifindex = sk->bound_ifindex;
	tw->tos = inet->tos;
	tw->local_port = sk->local_port;
	tw->source_port = inet->source_port;
	tw->dest_port = sk->dest_port;
	tw->family = sk->family;
	tw->reuse = sk->reuse;
	tw->reuse_port = 0;
	tw->hash = sk->hash;
	tw->transparent = inet->transparent;
	tw->flowlabel = 0;
	tw->spare = 0;
	tw->kill = 0;
	tw->cur_proto = sk->cur_proto;
	tw->cookie = sk->cookie;
	tw->tx_queue_hint = -1;
	tw->state = TCP_TIME_WAIT;
	tw->substate = static_cast<u8>(substate);
	tw->v6_only = 0;
	tw->timeout = 0;
	tw->bind_bucket = nullptr;
	tw->death_row = dr;
	tw->hash_link.next = nullptr;
	tw->hash_link.pprev = nullptr;
	tw->bind_link.next = nullptr;
	tw->bind_link.pprev = nullptr;
	setup_timer(&tw->timer, inet_twsk_timer_expired, reinterpret_cast<unsigned long>(tw));
	// Lookups that find it take a reference only from a non-zero count:
	// it is invisible until the hash dance sets the tables' references.
	atomic_set(&tw->ref_count, 0);
	__module_get(sk->cur_proto->owner);
	return tw;
}

void __inet_twsk_hashdance(tw_sock *tw, sock *sk, inet_hashinfo *hashinfo)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_bind_bucket *tb = icsk->bind_hash;

	// The port's owner list; sk keeps its own binding until it is destroyed.
	tw->bind_bucket = tb;
	hlist_add_head(&tw->bind_link, &tb->owners);

	atomic_set(&tw->ref_count, 3);
	inet_ehash_add_head(&tw->hash_link, hashinfo, tw->hash);
	if (inet_ehash_del(&sk->hash_link))
		sock_prot_inuse_add(sock_net(sk), sk->cur_proto, -1);
}

void inet_twsk_schedule(tw_sock *tw, unsigned long timeo)
{
	tw->kill = timeo <= TW_KILL_LIMIT;
	if (!mod_timer(&tw->timer, jiffies + timeo)) {
		atomic_inc(&tw->ref_count);
		atomic_inc(&tw->death_row->tw_count);
	}
}

int inet_twsk_unlink_established(tw_sock *tw)
{
	return inet_ehash_del(&tw->hash_link) ? 1 : 0;
}

int inet_twsk_unlink_bind(tw_sock *tw, inet_hashinfo *hashinfo)
{
	tcp_bind_bucket *tb = tw->bind_bucket;
	if (!tb)
		return 0;
	__hlist_del(&tw->bind_link);
	INIT_HLIST_NODE(&tw->bind_link);
	tw->bind_bucket = nullptr;
	inet_bind_bucket_release(hashinfo->bind_bucket_cachep, tb);
	return 1;
}

namespace {

void inet_twsk_kill_now(tw_sock *tw)
{
	inet_hashinfo *hashinfo = tw->death_row->hashinfo;
	local_bh_disable();
	int refs = inet_twsk_unlink_established(tw) + inet_twsk_unlink_bind(tw, hashinfo);
	local_bh_enable();
	// The tables' references, never the last: the timer's remains.
	atomic_sub(refs, &tw->ref_count);
	atomic_dec(&tw->death_row->tw_count);
	inet_twsk_put(tw);
}

}  // namespace

void inet_twsk_timer_expired(unsigned long data)
{
	auto *tw = reinterpret_cast<tw_sock *>(data);
	if (tw->kill)
		tw_killed_count++;
	else
		tw_timed_out_count++;
	inet_twsk_kill_now(tw);
}

void inet_twsk_deschedule(tw_sock *tw)
{
	if (del_timer_sync(&tw->timer))
		inet_twsk_kill_now(tw);
}

void inet_twsk_release(tw_sock *tw)
{
	proto *prot = tw->cur_proto;
	module *owner = prot->owner;
	const timewait_sock_ops *ops = prot->timewait_ops;
	if (ops->destructor)
		ops->destructor(tw);
	kmem_cache_free(ops->slab, tw);
	module_put_if_module(owner);
}

void inet_twsk_put(tw_sock *tw)
{
	if (atomic_dec_and_test(&tw->ref_count))
		inet_twsk_release(tw);
}

void inet_twsk_purge(inet_hashinfo *hashinfo, inet_timewait_death_row *, int family)
{
	for (u32 slot = 0; slot <= hashinfo->ehash_mask; slot++) {
	restart:
		inet_chain_head *head = &hashinfo->ehash[slot];
		hash_list_node *n;
		for (n = head->first; !inet_is_chain_end(reinterpret_cast<uintptr_t>(n)); n = n->next) {
			sock *sk = hlist_entry(n, sock, hash_link);
			if (sk->state != TCP_TIME_WAIT || sk->family != family)
				continue;
			net *ns = sock_net(sk);
			if (ns == &init_net || atomic_read(&ns->use_count))
				continue;
			if (!atomic_inc_not_zero(&sk->ref_count))
				continue;
			tw_sock *tw = inet_twsk(sk);
			if (tw->family != family || sock_net(sk) != ns) {
				inet_twsk_put(tw);
				goto restart;
			}
			local_bh_disable();
			inet_twsk_deschedule(tw);
			local_bh_enable();
			inet_twsk_put(tw);
			goto restart;
		}
		if (inet_chain_end_value(reinterpret_cast<uintptr_t>(n)) != slot)
			goto restart;
		cond_resched();
	}
}

}  // namespace quarn
