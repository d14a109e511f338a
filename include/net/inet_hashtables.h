// TCP's connection tables: the established table (full 4-tuple, connected
// and time-wait socks), the listening table (local port) and the bind table
// (who owns each local port), with the lookups the receive path uses,
// insertion and removal, port inheritance and connect-time port choice.
// Readers walk without locks: chains end in odd markers naming their
// bucket, and a reference is taken only from a non-zero count.
#pragma once

#include "atomic.h"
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

}  // namespace quarn
