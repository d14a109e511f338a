// The inet peer store: one long-lived record per remote address that the
// IPv4 layer remembers something about (the token bucket limiting ICMP
// errors and redirects to it, the count of fragments received from it),
// in a height-balanced tree per namespace that readers search without
// locks under the tree's write sequence. Unreferenced records stay in the
// tree and are reaped by later lookups that pass them once old enough.
#pragma once

#include "atomic.h"
#include "list.h"
#include "rcupdate.h"
#include "seqcount.h"
#include "types.h"

namespace quarn {

// A remote address: IPv4 uses the first word (network order).
struct inetpeer_addr {
	be32 words[4];
	u16 family;  // 2 IPv4, 10 IPv6
};

struct inet_peer {
	inet_peer *left;  // the sentinel when absent
	inet_peer *right;
	inetpeer_addr address;
	u32 height;  // 1 for a leaf; the sentinel has 0
	u32 metrics[16];  // creation marks the first word 0xFFFFFFFF: not filled
	u32 tokens;  // ICMP and redirect bucket, in jiffies
	u32 tokens_stamp;
	// The input route's unreachable errors: a bucket of their own, for
	// each of them also passes ICMP's, which would otherwise charge it
	// twice (2 at once and none after under a steady stream).
	u32 error_tokens;
	u32 error_stamp;
	union {
		list_link gc_list;  // on the collector's list
		rcu_head gc_rcu;    // its deferred free
	};
	union {
		atomic_t frag_count;  // fragments received from this address
		inet_peer *gc_next;   // chains the records one collection pass claimed
	};
	u32 released_at;  // jiffies of the last reference's drop
	atomic_t refs;    // -1: being deleted, lookups must not revive it
};

constexpr int INET_PEER_DELETED = -1;

struct inet_peer_tree {
	inet_peer *root;  // the sentinel when empty
	seqcount write_seq;  // odd while a writer changes the tree; also the writers' lock
	int total;
};

// The limits (net.ipv4.inet_peer_threshold, _minttl and _maxttl).
extern int sysctl_inet_peer_threshold;
extern int sysctl_inet_peer_minttl;  // jiffies
extern int sysctl_inet_peer_maxttl;  // jiffies

void inet_peer_base_init(inet_peer_tree *tree);
// The record of the address with a reference taken, created when asked;
// none when absent (or allocation failed).
inet_peer *inet_getpeer(inet_peer_tree *tree, const inetpeer_addr *address, int create);
inline inet_peer *inet_getpeer_v4(inet_peer_tree *tree, be32 v4, int create)
{
	inetpeer_addr a = {{v4, 0, 0, 0}, 2};
	return inet_getpeer(tree, &a, create);
}
void inet_putpeer(inet_peer *peer);
// The token bucket: at most 6 back to back, then one per timeout.
bool inet_peer_xrlim_allow(inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(inet_peer_tree *tree);
// The namespace's tree (route start-up creates it).
inet_peer_tree *inet_peer_tree_of(struct net *ns);
// Boot: scales the threshold to memory, the record cache, the collector.
void inet_peer_store_init();

}  // namespace quarn
