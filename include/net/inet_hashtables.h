// TCP's connection tables: the established table (full 4-tuple, connected
// and time-wait socks), the listening table (local port) and the bind table
// (who owns each local port), with the lookups the receive path uses,
// insertion and removal, port inheritance and connect-time port choice.
// Readers walk without locks: chains end in odd markers naming their
// bucket, and a reference is taken only from a non-zero count.
#pragma once

#include "atomic.h"
#include "jhash.h"
#include "list.h"
#include "net/sock.h"
#include "types.h"

namespace quarn {

struct kmem_cache;
struct inet_timewait_death_row;

// A chain end: (value << 1) | 1, never a node address.
constexpr uintptr_t inet_chain_end(u32 value) { return (static_cast<uintptr_t>(value) << 1) | 1; }
constexpr bool inet_is_chain_end(uintptr_t word) { return word & 1; }
constexpr u32 inet_chain_end_value(uintptr_t word) { return static_cast<u32>(word >> 1); }

constexpr unsigned int INET_LHTABLE_SIZE = 32;
constexpr u32 INET_LISTEN_END_BASE = 0x20000000;

// A chain of socks linked through their common head's hash_link, ended by a
// marker (established and listening tables).
struct inet_chain_head {
	hash_list_node *first;
};

// One bound local port; owners are linked through the bind link of their
// common head (socks and time-wait socks alike).
struct tcp_bind_bucket {
	u16 port;
	s8 fastreuse;	      // -1 chosen by connect, 0 not all allow reuse, 1 all allow it
	s8 fastreuseport;
	u32 fastuid;	      // owner uid of fastreuseport
	int num_owners;
	tcp_bind_bucket *next;	// chain of its bind bucket
	tcp_bind_bucket **pprev;
	hash_list_head owners;
};

struct inet_bind_hashbucket {
	tcp_bind_bucket *chain;	 // NULL-terminated
};

struct inet_hashinfo {
	inet_chain_head *ehash;
	void *ehash_locks;	// none on a single processor
	u32 ehash_mask;
	u32 ehash_locks_mask;
	inet_bind_hashbucket *bhash;
	u32 bhash_size;
	kmem_cache *bind_bucket_cachep;
	inet_chain_head listening_hash[INET_LHTABLE_SIZE];
	atomic_t bsockets;
};

extern inet_hashinfo tcp_hashinfo;

inline u32 inet_lhashfn(u16 port) { return port & (INET_LHTABLE_SIZE - 1); }
inline u32 inet_bhashfn(u16 port, u32 bhash_size) { return port & (bhash_size - 1); }

// The established hash of (local address, local port host order, foreign
// address, foreign port network order), keyed by a boot-time secret.
u32 inet_established_hash(be32 laddr, u16 lport, be32 faddr, be16 fport);
u32 inet_sock_established_hash(const sock *sk);

void inet_hashinfo_init(inet_hashinfo *h);
sock *__inet_lookup_established(net *ns, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, u16 hnum,
				int dif);
sock *__inet_lookup_listener(net *ns, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, u16 hnum,
			     int dif);
// Established first, then the best listener.
sock *__inet_lookup(net *ns, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif);

int __inet_hash_nolisten(sock *sk, sock *tw);
void __inet_hash(sock *sk, sock *tw);
void inet_hash(sock *sk);
void inet_unhash(sock *sk);
inline bool sk_hashed(const sock *sk) { return sk->hash_link.pprev != nullptr; }

tcp_bind_bucket *inet_bind_bucket_new(kmem_cache *cachep, net *ns, inet_bind_hashbucket *head, u16 port);
void inet_bind_bucket_release(kmem_cache *cachep, tcp_bind_bucket *tb);
void inet_bind_bucket_attach(sock *sk, tcp_bind_bucket *tb, u16 port);
void inet_put_port(sock *sk);
int __inet_inherit_port(sock *listener, sock *child);

int inet_hash_connect(inet_timewait_death_row *death_row, sock *sk);
int inet_check_established_unique(inet_timewait_death_row *death_row, sock *sk, u16 port, sock **twp);

// Head insertion into the established chain of hash, and removal from
// whatever end-marked chain node is on (false when it was on none).
void inet_ehash_add_head(hash_list_node *node, inet_hashinfo *h, u32 hash);
bool inet_ehash_del(hash_list_node *node);

// Drops a reference of any kind of sock head (full, request, time-wait).
void sock_gen_put(sock *sk);
void sock_edemux(skbuff *skb);

// ---- The established lookup, written out -----------------------------------------------------------
// The body of __inet_lookup_established, for TCP's early demultiplexer,
// which runs it on every segment that arrives: as a call of its own its
// frame and argument moves were a tenth of the lookup. Its walk calls
// nothing; the rare steps are out of line in inet_hashtables.cpp.

namespace inet_lookup_detail {

// What jhash_3words adds to every initval before it mixes.
constexpr u32 JHASH_3WORDS_OFFSET = JHASH_INITVAL + (3 << 2);

// The established hash's initval (a secret drawn on the first hash) with
// JHASH_3WORDS_OFFSET already added, so that the hash of every segment
// skips the addition; 0 until drawn, and never 0 after (a draw that would
// give 0 is drawn again), so that it is its own "drawn" flag.
extern u32 established_seed;

inline bool secret_ready() { return established_seed != 0; }

// The secret's first draw, then the lookup.
sock *lookup_first(net *ns, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, u16 hnum, int dif);
// A sock reused for another connection between the match and the hold:
// its reference dropped, the lookup starts again.
sock *lookup_again(net *ns, inet_hashinfo *h, be32 saddr, be16 sport, be32 daddr, u16 hnum, int dif,
		   sock *reused);

inline bool is_end(const hash_list_node *n) { return inet_is_chain_end(reinterpret_cast<uintptr_t>(n)); }
inline u32 end_value(const hash_list_node *n) { return inet_chain_end_value(reinterpret_cast<uintptr_t>(n)); }
inline sock *sk_of(hash_list_node *n) { return hlist_entry(n, sock, hash_link); }
// The ports as one word: the remote port as it lies in the header, the
// local one in host order above it.
inline u32 ports_word(be16 remote, u16 local) { return static_cast<u32>(remote) | static_cast<u32>(local) << 16; }

// A reference from a live count only: zero means the sock is being freed.
inline bool hold_if_live(sock *sk) { return atomic_inc_not_zero(&sk->ref_count); }

inline bool established_match(const sock *sk, u32 hash, be32 saddr, be32 daddr, u32 ports, int dif)
{
	return sk->hash == hash && ports_word(sk->dest_port, sk->local_port) == ports && sk->dest_addr == saddr &&
	       sk->bound_addr == daddr && (!sk->bound_ifindex || sk->bound_ifindex == dif);
}

// jhash_3words(laddr, faddr, ports, secret) once the secret is drawn: the
// offset it adds back to the initval cancels the one taken off here.
inline u32 established_hash_with_secret(be32 laddr, u16 lport, be32 faddr, be16 fport)
{
	return jhash_3words(laddr, faddr, static_cast<u32>(lport) << 16 | static_cast<u32>(fport),
			    established_seed - JHASH_3WORDS_OFFSET);
}

// The walk of the chain for hash (the secret drawn): the matching sock
// with a reference held, or nullptr when none matches. A sock that stopped
// matching once held, reused for another connection meanwhile, is left in
// *reused (held) with nullptr returned.
[[gnu::always_inline]] inline sock *established_walk(inet_hashinfo *h, u32 hash, be32 saddr, be32 daddr, u32 ports,
						     int dif, sock **reused)
{
	u32 slot = hash & h->ehash_mask;
	for (;;) {
		// No fence after the head's load, as after the links': what is
		// read next goes through its value, and there is one processor.
		hash_list_node *n = __atomic_load_n(&h->ehash[slot].first, __ATOMIC_RELAXED);
		for (; __builtin_expect(!is_end(n), 1); n = n->next) {
			sock *sk = sk_of(n);
			if (__builtin_expect(!established_match(sk, hash, saddr, daddr, ports, dif), 0))
				continue;
			if (!hold_if_live(sk))
				return nullptr;
			if (__builtin_expect(!established_match(sk, hash, saddr, daddr, ports, dif), 0)) {
				*reused = sk;
				return nullptr;
			}
			return sk;
		}
		// An end marker naming another bucket: the walk followed a sock
		// moved to another chain; start again.
		if (end_value(n) == slot)
			return nullptr;
	}
}

}  // namespace inet_lookup_detail

[[gnu::always_inline]] inline sock *inet_lookup_established_inline(net *ns, inet_hashinfo *h, be32 saddr,
								   be16 sport, be32 daddr, u16 hnum, int dif)
{
	using namespace inet_lookup_detail;
	if (__builtin_expect(!secret_ready(), 0))
		return lookup_first(ns, h, saddr, sport, daddr, hnum, dif);
	sock *reused = nullptr;
	sock *sk = established_walk(h, established_hash_with_secret(daddr, hnum, saddr, sport), saddr, daddr,
				    ports_word(sport, hnum), dif, &reused);
	if (__builtin_expect(reused != nullptr, 0))
		return lookup_again(ns, h, saddr, sport, daddr, hnum, dif, reused);
	return sk;
}

}  // namespace quarn
