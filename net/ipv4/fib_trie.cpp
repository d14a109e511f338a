// The routing tables' level-compressed trie: longest-prefix lookup with
// backtracking, insertion and removal of leaves and aliases, and the
// resizing (inflate, halve, collapse) that keeps the trie shallow; the
// route-level table operations on top of it.
//
// Writers hold the routing-netlink mutex. Lookups are lock-free: a child
// pointer is published only once the child is fully built, and nodes,
// leaves and aliases are freed only after a grace period.
#include "fib_trie.h"

#include "atomic.h"
#include "bitops.h"
#include "errno.h"
#include "net/csum.h"
#include "net/netlink.h"
#include "slab.h"
#include "stddef.h"
#include "string.h"
#include "vmalloc.h"

namespace quarn {

namespace {

// Keeps a table's routes in a trie of 32-bit keys: internal nodes index their children by a run of
// key bits, and a leaf holds a sorted list of aliases for one key. Adding a route obtains a shared
// fib_info, finds the leaf, links an alias and resizes nodes up to the root; removal takes the
// same path backwards. Each node records the longest host part (slen) beneath it, which tells a
// lookup where backtracking to shorter prefixes can pay off. Resizing builds replacement nodes
// aside, swaps them in with one pointer store and retires the old ones through RCU. Two tables may
// share one trie, so most list walks also compare table_id.
kmem_cache *leaf_cache;
kmem_cache *alias_cache;

// Internal nodes of up to this many bits fit in one page.
constexpr unsigned int tnode_kmalloc_bits = 9;
// Released node bytes after which a writer waits for a grace period, so
// a long resize cannot pin unbounded memory.
constexpr unsigned long tnode_sync_bytes = 512 * 1024;
// Summed up by tnode_free and reset when it waits for a grace period.
unsigned long tnode_free_bytes;

inline trie_node *tn_info(trie_key_vector *kv)
{
	return reinterpret_cast<trie_node *>(reinterpret_cast<char *>(kv) - offsetof(trie_node, kv));
}

inline trie_key_vector *node_parent(trie_key_vector *n) { return tn_info(n)->parent; }
inline void node_set_parent(trie_key_vector *n, trie_key_vector *p) { tn_info(n)->parent = p; }

// A leaf and the root have 0 bits, which gives one slot.
inline unsigned long child_length(const trie_key_vector *tn) { return 1ul << tn->bits; }

inline trie_key_vector *get_child(trie_key_vector *tn, unsigned long i) { return tn->tnode[i]; }

// The child index of key under kv; beyond child_length when key leaves
// kv's prefix in the skipped bits.
inline u32 get_index(u32 key, const trie_key_vector *kv)
{
	// The root has pos 32, and shifting a 32-bit value by 32 is undefined.
	if (kv->pos >= trie_key_length)
		return 0;
	return (key ^ kv->key) >> kv->pos;
}

// Whether key differs from n's prefix at or above n.key's lowest set bit.
inline bool prefix_mismatch(u32 key, const trie_key_vector *n)
{
	u32 prefix = n->key;
	return ((key ^ prefix) & (prefix | (0u - prefix))) != 0;
}

inline size_t tnode_size(unsigned int bits)
{
	return offsetof(trie_node, kv) + offsetof(trie_key_vector, tnode) + (sizeof(trie_key_vector *) << bits);
}

// A full child starts right below tn's bits, with none skipped, so its own children can move up
// when tn is inflated. The last test keeps out leaves, which satisfy the sum when tn->pos is 0.
inline bool tnode_full(const trie_key_vector *tn, const trie_key_vector *n)
{
	return n && n->pos + n->bits == tn->pos && trie_is_tnode(n);
}

// Publishes a pointer that lock-free readers follow: everything written
// before must be visible first.
template <typename T> inline void publish(T *&slot, T *value)
{
	barrier();
	*static_cast<T *volatile *>(&slot) = value;
}

void leaf_free_rcu(rcu_head *head)
{
	kmem_cache_free(leaf_cache, reinterpret_cast<char *>(head) - offsetof(trie_node, rcu));
}

void tnode_free_rcu(rcu_head *head)
{
	auto *tn = reinterpret_cast<trie_node *>(reinterpret_cast<char *>(head) - offsetof(trie_node, rcu));
	// Must use the same limit as the allocation in tnode_new.
	if (tn->kv[0].bits > tnode_kmalloc_bits)
		vfree(tn);
	else
		kfree(tn);
}

void alias_free_rcu(rcu_head *head)
{
	kmem_cache_free(alias_cache, reinterpret_cast<char *>(head) - offsetof(fib_route_alias, rcu));
}

// The node must already be unreachable for new lookups; those still inside may follow its pointers
// until the grace period ends.
void node_free(trie_key_vector *n)
{
	if (trie_is_leaf(n))
		call_rcu(&tn_info(n)->rcu, leaf_free_rcu);
	else
		call_rcu(&tn_info(n)->rcu, tnode_free_rcu);
}

void alias_free(fib_route_alias *fa) { call_rcu(&fa->rcu, alias_free_rcu); }

// Links fa into the new leaf, so a caller that drops the leaf must unlink fa first. The cleared
// pos and bits give the leaf one slot, and get_index is then 0 for its exact key alone.
trie_key_vector *leaf_new(u32 key, fib_route_alias *fa)
{
	auto *l = static_cast<trie_node *>(kmem_cache_alloc(leaf_cache, GFP_KERNEL));
	if (!l)
		return nullptr;
	memset(l, 0, sizeof(*l));
	trie_key_vector *kv = l->kv;
	kv->key = key;
	kv->slen = fa->slen;
	kv->leaf.first = nullptr;
	hlist_add_head(&fa->link, &kv->leaf);
	return kv;
}

trie_key_vector *tnode_new(u32 key, unsigned int pos, unsigned int bits)
{
	// Bounds the node size; inflate passes the null on and resize then stops growing.
	if (bits >= 30)
		return nullptr;
	size_t size = tnode_size(bits);
	auto *tn = static_cast<trie_node *>(bits > tnode_kmalloc_bits ? vzalloc(size) : kzalloc(size, GFP_KERNEL));
	if (!tn)
		return nullptr;
	tn->empty_children = 1u << bits;
	trie_key_vector *kv = tn->kv;
	unsigned int shift = pos + bits;
	kv->key = shift < trie_key_length ? (key >> shift) << shift : 0;
	kv->pos = static_cast<u8>(pos);
	kv->bits = static_cast<u8>(bits);
	// The smallest value, meaning no child has a host part reaching into the index bits; put_child
	// raises it.
	kv->slen = static_cast<u8>(pos);
	return kv;
}

// Slot i of tn becomes n, keeping the counts of empty and full slots.
void put_child(trie_key_vector *tn, unsigned long i, trie_key_vector *n)
{
	trie_key_vector *chi = get_child(tn, i);
	trie_node *info = tn_info(tn);
	if (!n && chi)
		info->empty_children++;
	else if (n && !chi)
		info->empty_children--;
	bool wasfull = tnode_full(tn, chi), isfull = tnode_full(tn, n);
	if (wasfull && !isfull)
		info->full_children--;
	else if (!wasfull && isfull)
		info->full_children++;
	if (n && tn->slen < n->slen)
		tn->slen = n->slen;
	publish(tn->tnode[i], n);
}

// Under the root there is one slot and no counts.
void put_child_root(trie_key_vector *tp, u32 key, trie_key_vector *n)
{
	if (trie_is_root(tp))
		publish(tp->tnode[0], n);
	else
		put_child(tp, get_index(key, tp), n);
}

// The chain of nodes a resize step retires rides on their rcu heads until
// they are handed to call_rcu.
inline void tnode_free_init(trie_key_vector *tn) { tn_info(tn)->rcu.next = nullptr; }
// Inserts right behind the head, so tn stays first and tnode_free(tn) reaches the whole chain.
inline void tnode_free_append(trie_key_vector *tn, trie_key_vector *n)
{
	tn_info(n)->rcu.next = tn_info(tn)->rcu.next;
	tn_info(tn)->rcu.next = &tn_info(n)->rcu;
}

void tnode_free(trie_key_vector *tn)
{
	rcu_head *head = &tn_info(tn)->rcu;
	while (head) {
		// Read first, since call_rcu reuses the same link.
		rcu_head *next = head->next;
		tn = reinterpret_cast<trie_node *>(reinterpret_cast<char *>(head) - offsetof(trie_node, rcu))->kv;
		tnode_free_bytes += tnode_size(tn->bits);
		node_free(tn);
		head = next;
	}
	// Waiting may sleep, so resizing must run where that is allowed.
	if (tnode_free_bytes >= tnode_sync_bytes) {
		tnode_free_bytes = 0;
		synchronize_rcu();
	}
}

// Points every child at tn, descending into the nodes built with tn.
void update_children(trie_key_vector *tn)
{
	for (unsigned long i = child_length(tn); i;) {
		trie_key_vector *inode = get_child(tn, --i);
		if (!inode)
			continue;
		// Nodes built with tn were given tn as parent while it was assembled; that marks them, and
		// their children still point at retired nodes. Other children keep their subtrees and need
		// just the new parent.
		if (!trie_is_leaf(inode) && node_parent(inode) == tn)
			update_children(inode);
		else
			node_set_parent(inode, tn);
	}
}

// Recomputes slen as the longest among the children, which may lower it. A child whose slen
// exceeds pos by d has d zero index bits at the bottom, so it sits at a multiple of 2^d and most
// slots can be skipped.
u8 update_suffix(trie_key_vector *tn)
{
	unsigned int slen = tn->pos;
	unsigned long long stride = 2;
	for (unsigned long long i = 0; i < child_length(tn); i += stride) {
		trie_key_vector *n = get_child(tn, static_cast<unsigned long>(i));
		if (!n || n->slen <= slen)
			continue;
		// With pos 8, a child with slen 10 raises the stride from 2 to 8: only multiples of 8 can
		// hold slen 11 or more.
		stride <<= (n->slen - slen);
		slen = n->slen;
		i &= ~(stride - 1);
		// Anything longer could sit only in slot 0, which was seen first.
		if (slen + 1 >= static_cast<unsigned int>(tn->pos) + tn->bits)
			break;
	}
	tn->slen = static_cast<u8>(slen);
	return tn->slen;
}

// Raises slen upwards until an ancestor already has as much; without it, lookups would pass by the
// nodes that lead to the new shorter prefix.
void node_push_suffix(trie_key_vector *tn, u8 slen)
{
	while (tn->slen < slen) {
		tn->slen = slen;
		if (trie_is_root(tn))
			break;
		tn = node_parent(tn);
	}
}

// The counterpart after a removal: recomputes node by node and stops at the first whose value does
// not change. The root ends the climb too, as its slen equals its pos.
void node_pull_suffix(trie_key_vector *tn, u8 slen)
{
	u8 node_slen = tn->slen;
	while (node_slen > tn->pos && node_slen > slen) {
		slen = update_suffix(tn);
		if (node_slen == slen)
			break;
		tn = node_parent(tn);
		node_slen = tn->slen;
	}
}

trie_key_vector *resize(trie_key_vector *tn);

// Swaps tn in for oldtnode and answers the parent above. Readers see the new node from
// put_child_root on, so it must be complete by then. The children's parent pointers follow; a
// lookup that still climbs through the old node finds it intact until the grace period ends.
trie_key_vector *replace(trie_key_vector *oldtnode, trie_key_vector *tn)
{
	trie_key_vector *tp = node_parent(oldtnode);
	node_set_parent(tn, tp);
	put_child_root(tp, tn->key, tn);
	update_children(tn);
	tnode_free(oldtnode);
	for (unsigned long i = child_length(tn); i;) {
		trie_key_vector *inode = get_child(tn, --i);
		// Children that became full may now be worth resizing themselves. resize answers their
		// parent, so tn remains the node being walked.
		if (tnode_full(tn, inode))
			tn = resize(inode);
	}
	return tp;
}

// Doubles a node by taking one more key bit at the bottom, so old slot i becomes slots 2i and 2i +
// 1. The caller must have checked that pos is above 0. On failure the old node is still in place
// and unchanged for lookups.
trie_key_vector *inflate(trie_key_vector *oldtnode)
{
	trie_key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos - 1u, oldtnode->bits + 1u);
	if (!tn)
		return nullptr;
	// Until the swap the new node hangs under the old one.
	node_set_parent(tn, oldtnode);
	tnode_free_init(oldtnode);
	// The bit that moves into the index; it separates the two halves of a split child.
	u32 m = 1u << tn->pos;
	for (unsigned long i = child_length(oldtnode); i;) {
		trie_key_vector *inode = get_child(oldtnode, --i);
		if (!inode)
			continue;
		if (!tnode_full(oldtnode, inode)) {
			// A leaf, or a node that skips bits, has the new bit fixed in its key and goes whole
			// into one of the two slots.
			put_child(tn, get_index(inode->key, tn), inode);
			continue;
		}
		// A full child dissolves into tn, so it is retired together with the old node.
		tnode_free_append(oldtnode, inode);
		if (inode->bits == 1) {
			put_child(tn, 2 * i + 1, get_child(inode, 1));
			put_child(tn, 2 * i, get_child(inode, 0));
			continue;
		}
		// A larger child is split by its top index bit: of eight children, 4 to 7 go to node1 and
		// 0 to 3 to node0.
		trie_key_vector *node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1u);
		if (!node1)
			goto nomem;
		// Chained to tn, so that nomem frees the half-built nodes with it.
		tnode_free_append(tn, node1);
		{
			trie_key_vector *node0 = tnode_new(inode->key, inode->pos, inode->bits - 1u);
			if (!node0)
				goto nomem;
			tnode_free_append(tn, node0);
			for (unsigned long k = child_length(inode), j = k / 2; j;) {
				put_child(node1, --j, get_child(inode, --k));
				put_child(node0, j, get_child(inode, j));
				put_child(node1, --j, get_child(inode, --k));
				put_child(node0, j, get_child(inode, j));
			}
			// Set before the swap: update_children knows the new nodes by this parent.
			node_set_parent(node1, tn);
			node_set_parent(node0, tn);
			put_child(tn, 2 * i + 1, node1);
			put_child(tn, 2 * i, node0);
		}
	}
	return replace(oldtnode, tn);
nomem:
	tnode_free(tn);
	return nullptr;
}

// Drops the lowest index bit: old slots 2i and 2i + 1 share new slot i. Two occupied slots get a
// one-bit node between them; a lone child moves up by itself.
trie_key_vector *halve(trie_key_vector *oldtnode)
{
	trie_key_vector *tn = tnode_new(oldtnode->key, oldtnode->pos + 1u, oldtnode->bits - 1u);
	if (!tn)
		return nullptr;
	node_set_parent(tn, oldtnode);
	tnode_free_init(oldtnode);
	for (unsigned long i = child_length(oldtnode); i;) {
		trie_key_vector *node1 = get_child(oldtnode, --i);
		trie_key_vector *node0 = get_child(oldtnode, --i);
		if (!node1 || !node0) {
			put_child(tn, i / 2, node1 ? node1 : node0);
			continue;
		}
		trie_key_vector *inode = tnode_new(node0->key, oldtnode->pos, 1);
		if (!inode) {
			// Frees the new nodes only; the old node has not been unlinked.
			tnode_free(tn);
			return nullptr;
		}
		tnode_free_append(tn, inode);
		put_child(inode, 1, node1);
		put_child(inode, 0, node0);
		node_set_parent(inode, tn);
		put_child(tn, i / 2, inode);
	}
	return replace(oldtnode, tn);
}

// Puts the only child in the node's place, or empties the parent's slot if there is none.
trie_key_vector *collapse(trie_key_vector *oldtnode)
{
	trie_key_vector *n = nullptr;
	for (unsigned long i = child_length(oldtnode); !n && i;)
		n = get_child(oldtnode, --i);
	trie_key_vector *tp = node_parent(oldtnode);
	put_child_root(tp, oldtnode->key, n);
	if (n)
		node_set_parent(n, tp);
	node_free(oldtnode);
	return tp;
}

// The root grows earlier and shrinks later than inner nodes: every
// lookup passes it.
bool should_inflate(const trie_key_vector *tp, trie_key_vector *tn)
{
	unsigned long used = child_length(tn);
	unsigned long threshold = used * (trie_is_root(tp) ? 30 : 50);
	used -= tn_info(tn)->empty_children;
	// A full child counts twice, since it would fill two slots of the doubled node. With 8 slots,
	// 1 empty and 2 full children, used is 9 and 450 >= 400, so an inner node inflates; right
	// under the root 5 would do.
	used += tn_info(tn)->full_children;
	return used > 1 && tn->pos && 50 * used >= threshold;
}

bool should_halve(const trie_key_vector *tp, trie_key_vector *tn)
{
	unsigned long used = child_length(tn);
	unsigned long threshold = used * (trie_is_root(tp) ? 15 : 25);
	used -= tn_info(tn)->empty_children;
	// With 16 slots an inner node halves at 2 or 3 children (300 < 400), and the node under the
	// root at 2 (200 < 240). The distance to the inflate limit keeps a node from switching back
	// and forth.
	return used > 1 && tn->bits > 1 && 100 * used < threshold;
}

bool should_collapse(trie_key_vector *tn) { return child_length(tn) - tn_info(tn)->empty_children < 2; }

// Bounds the steps of one resize call; later changes can carry on from there.
constexpr int max_resize_work = 10;

// Inflates or halves tn as far as the limits and the work budget allow, else collapses it or
// refreshes its slen. Answers the parent, from which trie_rebalance goes on. tn may be retired by
// the time this returns, so callers must not use it again.
trie_key_vector *resize(trie_key_vector *tn)
{
	trie_key_vector *tp = node_parent(tn);
	// A replacement lands in the same slot of tp, so the index is taken once and used to read tn
	// back after each step.
	u32 cindex = get_index(tn->key, tp);
	int work = max_resize_work;
	while (should_inflate(tp, tn) && work) {
		trie_key_vector *p = inflate(tn);
		if (!p)
			break;
		tp = p;
		work--;
		tn = get_child(tp, cindex);
	}
	tp = node_parent(tn);
	// A node that was just inflated is not considered for halving.
	if (work != max_resize_work)
		return tp;
	while (should_halve(tp, tn) && work) {
		trie_key_vector *p = halve(tn);
		if (!p)
			break;
		tp = p;
		work--;
		tn = get_child(tp, cindex);
	}
	if (should_collapse(tn))
		return collapse(tn);
	tp = node_parent(tn);
	if (work != max_resize_work)
		return tp;
	if (tn->slen > tn->pos) {
		u8 slen = update_suffix(tn);
		// The parent may not know less than its child, or backtracking would skip this subtree.
		if (slen > tp->slen)
			tp->slen = slen;
	}
	return tp;
}

void trie_rebalance(trie_key_vector *tn)
{
	while (!trie_is_root(tn))
		tn = resize(tn);
}

// Unlinks old from leaf l under tp; frees the leaf when it empties.
void remove_alias(trie_key_vector *tp, trie_key_vector *l, fib_route_alias *old)
{
	// The list is sorted by ascending slen, so the last alias sets the leaf's slen and removing
	// another one changes nothing above.
	bool was_last = !old->link.next;
	hlist_del(&old->link);
	if (hlist_empty(&l->leaf)) {
		if (tp->slen == l->slen)
			node_pull_suffix(tp, tp->pos);
		// The slot is cleared before the leaf is retired, and rebalancing comes last so that it
		// sees the new empty count.
		put_child_root(tp, l->key, nullptr);
		node_free(l);
		trie_rebalance(tp);
		return;
	}
	if (!was_last)
		return;
	fib_route_alias *last = nullptr;
	for (hash_list_node *p = l->leaf.first; p; p = p->next)
		last = hlist_entry(p, fib_route_alias, link);
	l->slen = last->slen;
	node_pull_suffix(tp, last->slen);
}

fib_route_alias *alias_of(hash_list_node *p) { return p ? hlist_entry(p, fib_route_alias, link) : nullptr; }

fib_route_alias *alias_new(fib_info *fi, u8 tos, u8 type, u8 state, u8 slen, u32 table_id)
{
	auto *fa = static_cast<fib_route_alias *>(kmem_cache_alloc(alias_cache, GFP_KERNEL));
	if (!fa)
		return nullptr;
	memset(fa, 0, sizeof(*fa));
	fa->info = fi;
	fa->tos = tos;
	fa->type = type;
	fa->state = state;
	fa->slen = slen;
	fa->table_id = table_id;
	return fa;
}

// Walks every leaf, children from the highest index down, resizing each
// internal node once its slots are done. fn edits the leaf's list; a leaf
// left empty is removed. Answers the sum of fn's answers.
int trie_walk_leaves(trie_key_vector *root, int (*fn)(trie_key_vector *leaf, void *arg), void *arg)
{
	trie_key_vector *pn = root;
	unsigned long cindex = 1;
	int found = 0;
	for (;;) {
		if (!(cindex--)) {
			// Saved because resize may retire pn.
			u32 pkey = pn->key;
			if (trie_is_root(pn))
				break;
			pn = resize(pn);
			// The slot just finished in the parent; the decrement above moves on to the one below
			// it.
			cindex = get_index(pkey, pn);
			continue;
		}
		trie_key_vector *n = get_child(pn, cindex);
		if (!n)
			continue;
		if (trie_is_tnode(n)) {
			pn = n;
			cindex = child_length(n);
			continue;
		}
		found += fn(n, arg);
		u8 slen = 0;
		// Ends with the slen of the last alias, the longest. The nodes above are refreshed by the
		// resize calls on the way up.
		for (hash_list_node *p = n->leaf.first; p; p = p->next)
			slen = alias_of(p)->slen;
		n->slen = slen;
		if (hlist_empty(&n->leaf)) {
			put_child_root(pn, n->key, nullptr);
			node_free(n);
		}
	}
	return found;
}

}  // namespace

// Answers 0 for types that forward. A throw route gives -EAGAIN, the same answer as a table
// without a match.
int route_type_error(u8 type)
{
	switch (type) {
	case route_type_blackhole:
	case route_type_nat:
	case route_type_xresolve:
		return -EINVAL;
	case route_type_unreachable:
		return -EHOSTUNREACH;
	case route_type_prohibit:
	case route_type_policy_failed:
		return -EACCES;
	case route_type_throw:
		return -EAGAIN;
	default:
		return 0;
	}
}

// The smallest scope value a route of the type may have; fib_info_create refuses anything below
// it.
u8 route_type_scope(u8 type)
{
	switch (type) {
	case route_type_unspec:
	case route_type_nat:
	case route_type_xresolve:
		return route_scope_nowhere;
	case route_type_local:
		return route_scope_host;
	case route_type_broadcast:
	case route_type_anycast:
		return route_scope_link;
	default:
		return route_scope_universe;
	}
}

// Can be called again: a cache that exists is kept, and one that failed is tried anew.
int fib_trie_init()
{
	if (!leaf_cache)
		leaf_cache = kmem_cache_create("ip_fib_trie", sizeof(trie_node), 0, 0, nullptr);
	if (!alias_cache)
		alias_cache = kmem_cache_create("ip_fib_alias", sizeof(fib_route_alias), 0, 0, nullptr);
	return leaf_cache && alias_cache ? 0 : -ENOMEM;
}

fib_table *fib_table_alloc(u32 id, fib_table *share)
{
	auto *tb = static_cast<fib_table *>(kzalloc(sizeof(fib_table), GFP_KERNEL));
	if (!tb)
		return nullptr;
	tb->id = id;
	tb->default_index = -1;
	if (share) {
		// A sharing table keeps own_root null; that marks it as borrowing the trie, for
		// fib_table_split_local and for freeing.
		tb->trie = share->trie;
		return tb;
	}
	auto *root = static_cast<trie_node *>(kzalloc(tnode_size(0), GFP_KERNEL));
	if (!root) {
		kfree(tb);
		return nullptr;
	}
	// A pos of 32 gives index 0 for any key, and the equal slen stops both suffix walks here.
	root->kv->pos = trie_key_length;
	root->kv->slen = trie_key_length;
	tb->own_root = tb->trie = root->kv;
	return tb;
}

// Looks at the trie, so for a sharing table the other table's routes count too.
bool fib_table_empty(const fib_table *tb) { return !tb->trie->tnode[0]; }

// Finds the leaf with exactly this key. *parent is set in either case: to the leaf's parent, or to
// the node under which a new leaf belongs.
trie_key_vector *trie_find_leaf(trie_key_vector *trie, u32 key, trie_key_vector **parent)
{
	trie_key_vector *pn, *n = trie;
	u32 cindex = 0;
	do {
		pn = n;
		n = get_child(n, cindex);
		if (!n)
			break;
		cindex = get_index(key, n);
		// The key leaves n's prefix, so a new leaf would need a node between pn and n.
		if (cindex >= child_length(n)) {
			n = nullptr;
			break;
		}
	} while (trie_is_tnode(n));
	*parent = pn;
	return n;
}

// Aliases are ordered by ascending slen, then descending table id, descending TOS and ascending
// priority. The answer is the first alias the new one goes in front of, which need not be equal:
// with priorities 10 and 20 present, asking for 15 gives the 20.
fib_route_alias *trie_find_alias(hash_list_head *list, u8 slen, u8 tos, u32 priority, u32 table_id)
{
	for (hash_list_node *p = list->first; p; p = p->next) {
		fib_route_alias *fa = alias_of(p);
		if (fa->slen < slen)
			continue;
		if (fa->slen != slen)
			break;
		if (fa->table_id > table_id)
			continue;
		if (fa->table_id != table_id)
			break;
		if (fa->tos > tos)
			continue;
		if (fa->info->priority >= priority || fa->tos < tos)
			return fa;
	}
	return nullptr;
}

// Without a leaf it makes one under tp, otherwise it links the alias into l's list before position
// or at its sorted place. On failure the alias is in no list and is the caller's to free.
int trie_insert_alias(trie_key_vector *trie, trie_key_vector *tp, trie_key_vector *l, fib_route_alias *alias,
                      fib_route_alias *position, u32 key)
{
	(void)trie;
	if (!l) {
		l = leaf_new(key, alias);
		if (!l)
			return -ENOMEM;
		trie_key_vector *n = get_child(tp, get_index(key, tp));
		if (n) {
			// A one-bit node at the highest differing bit holds both.
			trie_key_vector *tn = tnode_new(key, __fls(key ^ n->key), 1);
			if (!tn) {
				// The new leaf goes but the alias stays with the caller, so it is taken off the
				// leaf's list.
				hlist_del(&alias->link);
				node_free(l);
				return -ENOMEM;
			}
			node_set_parent(tn, tp);
			put_child(tn, get_index(key, tn) ^ 1, n);
			put_child_root(tp, key, tn);
			node_set_parent(n, tn);
			tp = tn;
		}
		node_set_parent(l, tp);
		put_child_root(tp, key, l);
		trie_rebalance(tp);
		return 0;
	}
	if (position) {
		hlist_add_before(&alias->link, &position->link);
	} else {
		fib_route_alias *after = nullptr;
		for (hash_list_node *p = l->leaf.first; p; p = p->next) {
			fib_route_alias *last = alias_of(p);
			if (alias->slen < last->slen)
				break;
			// TOS and priority need no check: without a position, the aliases of the same length
			// and table all sort before this one.
			if (alias->slen == last->slen && alias->table_id > last->table_id)
				break;
			after = last;
		}
		if (after)
			hlist_add_behind(&alias->link, &after->link);
		else
			hlist_add_head(&alias->link, &l->leaf);
	}
	if (l->slen < alias->slen) {
		l->slen = alias->slen;
		// Without this, backtracking would pass by the leaf for addresses that just the new,
		// shorter prefix covers.
		node_push_suffix(tp, alias->slen);
	}
	return 0;
}

// Finds the first leaf with a key at or above key. *cursor is left at the node where the search
// ended, so the next call in the same walk need not start at the root.
trie_key_vector *trie_next_leaf(trie_key_vector **cursor, u32 key)
{
	trie_key_vector *pn, *n = *cursor;
	unsigned long cindex;
	do {
		pn = n;
		cindex = key > pn->key ? get_index(key, pn) : 0;
		// The key lies beyond this node's range, so the search goes up and to the right.
		if (cindex >> pn->bits)
			break;
		n = get_child(pn, cindex++);
		if (!n)
			break;
		if (trie_is_leaf(n) && n->key >= key)
			goto found;
	} while (trie_is_tnode(n));
	while (!trie_is_root(pn)) {
		if (cindex >= child_length(pn)) {
			u32 pkey = pn->key;
			pn = node_parent(pn);
			// The slot after the finished subtree.
			cindex = get_index(pkey, pn) + 1ul;
			continue;
		}
		n = get_child(pn, cindex++);
		if (!n)
			continue;
		if (trie_is_leaf(n))
			goto found;
		pn = n;
		cindex = 0;
	}
	*cursor = pn;
	return nullptr;
found:
	*cursor = pn;
	return n;
}

// Called under RCU protection (or the routing-netlink mutex).
int fib_table_lookup(fib_table *tb, const ipv4_flow_key *key, fib_lookup_result *res, int flags)
{
	trie_key_vector *pn = tb->trie, *n;
	u32 k = net_to_host32(key->dst);
	u32 cindex = 0, index;
	trie_key_vector **cptr;

	// An empty table answers like one without a match.
	n = get_child(pn, 0);
	if (!n)
		return -EAGAIN;
	// Descend to the longest possible match, remembering the last node
	// that may hold shorter prefixes.
	for (;;) {
		index = get_index(k, n);
		if (index >= child_length(n))
			break;
		if (trie_is_leaf(n))
			goto found;
		// Worth returning to only if some prefix below has a host part reaching into this node's
		// index bits.
		if (n->slen > n->pos) {
			pn = n;
			cindex = index;
		}
		n = get_child(n, index);
		if (!n)
			goto backtrace;
	}
	for (;;) {
		// Off the exact path, a shorter prefix that still fits has zeros in the remaining key
		// bits, so the way down starts at slot 0.
		cptr = n->tnode;
		if (prefix_mismatch(k, n) || n->slen == n->pos)
			goto backtrace;
		if (trie_is_leaf(n))
			break;
		while (!(n = *cptr)) {
		backtrace:
			while (!cindex) {
				u32 pkey = pn->key;
				if (trie_is_root(pn))
					return -EAGAIN;
				pn = node_parent(pn);
				// The slot the search came from; clearing bits in it gives the next candidates.
				cindex = get_index(pkey, pn);
			}
			// Clears the lowest set bit, which shortens the prefix tried: slot 6 is followed by 4,
			// then 0.
			cindex &= cindex - 1;
			cptr = &pn->tnode[cindex];
		}
	}
found:
	// The bits in which the address differs from the leaf's key.
	index = k ^ n->key;
	for (hash_list_node *p = n->leaf.first; p; p = p->next) {
		fib_route_alias *fa = alias_of(p);
		fib_info *fi = fa->info;
		// The differing bits must lie within the host part: a /24 has slen 8 and takes differences
		// below 256. The default route has slen 32 and fits any address, and the first test keeps
		// it away from a shift by 32.
		if (fa->slen < trie_key_length && index >= (1u << fa->slen))
			continue;
		// An alias with TOS 0 serves any TOS.
		if (fa->tos && fa->tos != key->tos)
			continue;
		if (fi->dead || fi->scope < key->scope)
			continue;
		// Tells removal and replacement that cached routes may depend on this alias; without the
		// mark they skip the flush.
		fa->state |= fib_alias_accessed;
		// An error route ends the search with its own code, and shorter prefixes are not tried.
		if (int err = route_type_error(fa->type))
			return err;
		if (fi->flags & next_hop_flag_dead)
			continue;
		for (int i = 0; i < fi->nh_count; i++) {
			const fib_next_hop &nh = fi->nh[i];
			if (nh.flags & next_hop_flag_dead)
				continue;
			if (key->out_ifindex && key->out_ifindex != nh.out_ifindex)
				continue;
			// With noref the result is usable only while the caller stays in its RCU section.
			if (!(flags & fib_lookup_noref))
				fib_info_hold(fi);
			res->prefix_len = static_cast<u8>(trie_key_length - fa->slen);
			res->nh_index = static_cast<u8>(i);
			res->type = fa->type;
			res->scope = fi->scope;
			res->class_tag = 0;
			res->info = fi;
			res->table = tb;
			res->alias_list = &n->leaf;
			return 0;
		}
	}
	// The leaf had no usable alias, so the search goes on with shorter prefixes from the node last
	// remembered.
	goto backtrace;
}

namespace {

// The request's prefix as a trie key; -EINVAL for a prefix longer than 32
// bits or one with host bits set.
int request_key(const fib_route_config *cfg, u32 *key)
{
	if (cfg->prefix_len > 32)
		return -EINVAL;
	*key = net_to_host32(cfg->dst);
	if (cfg->prefix_len < 32 && (*key << cfg->prefix_len))
		return -EINVAL;
	return 0;
}

}  // namespace

// Obtains the shared info first, then finds the place of the alias and acts on the request's
// flags. The tree reference from fib_info_create passes to the new alias; the exits through out
// give it back.
int fib_table_add_route(fib_table *tb, fib_route_config *cfg)
{
	u32 key;
	int err = request_key(cfg, &key);
	if (err)
		return err;
	u8 slen = static_cast<u8>(trie_key_length - cfg->prefix_len);

	fib_info *fi = fib_info_create(cfg, &err);
	if (!fi)
		return err;

	trie_key_vector *tp = nullptr;
	trie_key_vector *l = trie_find_leaf(tb->trie, key, &tp);
	fib_route_alias *fa = l ? trie_find_alias(&l->leaf, slen, cfg->tos, fi->priority, tb->id) : nullptr;
	fib_route_alias *position = fa;
	fib_route_alias *new_fa;

	// trie_find_alias may answer an alias that merely sorts later, so equality is checked here.
	if (fa && fa->tos == cfg->tos && fa->info->priority == fi->priority) {
		if (cfg->nl_flags & fib_nl_exclusive) {
			err = -EEXIST;
			goto out;
		}
		// The run of routes with equal keys: find one identical to the
		// request and the end of the run.
		fib_route_alias *match = nullptr, *end = nullptr;
		for (fib_route_alias *x = fa; x; x = alias_of(x->link.next)) {
			if (x->slen != slen || x->table_id != tb->id || x->tos != cfg->tos ||
			    x->info->priority != fi->priority) {
				end = x;
				break;
			}
			// Comparing pointers is enough, because fib_info_create shares equal infos.
			if (x->type == cfg->type && x->info == fi) {
				match = x;
				break;
			}
		}
		if (cfg->nl_flags & fib_nl_replace) {
			if (match) {
				// Nothing changes; the reference taken above must not
				// pin the info.
				err = match == fa ? 0 : -EEXIST;
				goto out;
			}
			new_fa = alias_new(fi, fa->tos, cfg->type, fa->state & ~fib_alias_accessed, fa->slen, tb->id);
			if (!new_fa) {
				err = -ENOBUFS;
				goto out;
			}
			fib_info *old_fi = fa->info;
			u8 old_state = fa->state;
			// The new alias goes in before the old one comes out, so a concurrent lookup finds at
			// least one of them.
			hlist_add_before(&new_fa->link, &fa->link);
			hlist_del(&fa->link);
			alias_free(fa);
			fib_info_release(old_fi);
			if (old_state & fib_alias_accessed)
				ipv4_route_cache_flush(fi->ns);
			fib_route_notify(24, key, new_fa, cfg->prefix_len, tb->id, cfg, fib_nl_replace);
			return 0;
		}
		if (match) {
			err = -EEXIST;
			goto out;
		}
		// Appending goes behind the run of equal routes, the default in front of it. If the run
		// ends the list, end is null and trie_insert_alias finds the place.
		if (cfg->nl_flags & fib_nl_append)
			position = end;
	}
	if (!(cfg->nl_flags & fib_nl_create)) {
		err = -ENOENT;
		goto out;
	}
	new_fa = alias_new(fi, cfg->tos, cfg->type, 0, slen, tb->id);
	if (!new_fa) {
		err = -ENOBUFS;
		goto out;
	}
	err = trie_insert_alias(tb->trie, tp, l, new_fa, position, key);
	if (err) {
		// The alias was not published, so no grace period is needed.
		kmem_cache_free(alias_cache, new_fa);
		goto out;
	}
	if (!cfg->prefix_len)
		tb->default_count++;
	ipv4_route_cache_flush(fi->ns);
	fib_route_notify(24, key, new_fa, cfg->prefix_len, new_fa->table_id, cfg, 0);
	return 0;
out:
	fib_info_release(fi);
	return err;
}

int fib_table_remove_route(fib_table *tb, fib_route_config *cfg)
{
	u32 key;
	if (int err = request_key(cfg, &key))
		return err;
	u8 slen = static_cast<u8>(trie_key_length - cfg->prefix_len);

	trie_key_vector *tp = nullptr;
	trie_key_vector *l = trie_find_leaf(tb->trie, key, &tp);
	if (!l)
		return -ESRCH;
	// Priority 0 finds the first alias of this length, table and TOS, whatever its priority.
	fib_route_alias *fa = trie_find_alias(&l->leaf, slen, cfg->tos, 0, tb->id);
	if (!fa)
		return -ESRCH;
	fib_route_alias *victim = nullptr;
	for (fib_route_alias *x = fa; x; x = alias_of(x->link.next)) {
		if (x->slen != slen || x->table_id != tb->id || x->tos != cfg->tos)
			break;
		fib_info *fi = x->info;
		// Fields left zero in the request match anything; for the scope, nowhere plays that part.
		if ((!cfg->type || x->type == cfg->type) &&
		    (cfg->scope == route_scope_nowhere || fi->scope == cfg->scope) &&
		    (!cfg->prefsrc || fi->prefsrc == cfg->prefsrc) &&
		    (!cfg->protocol || fi->protocol == cfg->protocol) && fib_next_hops_match(cfg, fi) == 0) {
			victim = x;
			break;
		}
	}
	if (!victim)
		return -ESRCH;
	// Sent while the alias and its info are still whole.
	fib_route_notify(25, key, victim, cfg->prefix_len, tb->id, cfg, 0);
	if (!cfg->prefix_len)
		tb->default_count--;
	// Unlinks only; the victim stays readable until alias_free, which the lines below rely on.
	remove_alias(tp, l, victim);
	if (victim->state & fib_alias_accessed)
		ipv4_route_cache_flush(victim->info->ns);
	fib_info_release(victim->info);
	alias_free(victim);
	return 0;
}

namespace {

// What a whole-trie walk removes from each leaf: aliases of dead infos,
// clones of other tables (whose infos the other table's copies keep), or
// every alias of one table.
struct leaf_sweep {
	enum { dead_infos, other_tables, one_table } what;
	u32 id;
};

int sweep_leaf(trie_key_vector *leaf, void *arg)
{
	const leaf_sweep &sw = *static_cast<const leaf_sweep *>(arg);
	int found = 0;
	for (hash_list_node *p = leaf->leaf.first, *next; p; p = next) {
		// Fetched before the alias can be unlinked.
		next = p->next;
		fib_route_alias *fa = alias_of(p);
		// Dead infos are swept whatever the table, so in a shared trie this covers both tables.
		bool hit = sw.what == leaf_sweep::dead_infos     ? (fa->info->flags & next_hop_flag_dead) != 0
		           : sw.what == leaf_sweep::other_tables ? fa->table_id != sw.id
		                                                 : fa->table_id == sw.id;
		if (!hit)
			continue;
		hlist_del(&fa->link);
		// Clones hold no reference of their own; releasing here would take the one that belongs to
		// the other table's alias.
		if (sw.what != leaf_sweep::other_tables)
			fib_info_release(fa->info);
		alias_free(fa);
		found++;
	}
	return found;
}

}  // namespace

// Call it after a sync-down function has set the dead flags; it answers how many aliases went.
int fib_trie_flush_dead(fib_table *tb)
{
	leaf_sweep sw{leaf_sweep::dead_infos, 0};
	return trie_walk_leaves(tb->trie, sweep_leaf, &sw);
}

void fib_table_drop_clones(fib_table *tb)
{
	leaf_sweep sw{leaf_sweep::other_tables, tb->id};
	trie_walk_leaves(tb->trie, sweep_leaf, &sw);
}

void fib_table_flush_all(fib_table *tb)
{
	leaf_sweep sw{leaf_sweep::one_table, tb->id};
	trie_walk_leaves(tb->trie, sweep_leaf, &sw);
	tb->default_count = 0;
}

// Copies the local aliases out of a shared trie into a new table, or answers local itself if it
// owns its trie. The copies take no info references, so the originals must later go through
// fib_table_drop_clones, not through a sweep that releases.
fib_table *fib_table_split_local(fib_table *local)
{
	if (local->own_root)
		return local;
	fib_table *tb = fib_table_alloc(route_table_local, nullptr);
	if (!tb)
		return nullptr;
	trie_key_vector *cursor = local->trie;
	u32 key = 0;
	for (;;) {
		trie_key_vector *l = trie_next_leaf(&cursor, key);
		if (!l)
			break;
		for (hash_list_node *p = l->leaf.first; p; p = p->next) {
			fib_route_alias *fa = alias_of(p);
			if (fa->table_id != route_table_local)
				continue;
			fib_route_alias *copy =
			        alias_new(fa->info, fa->tos, fa->type, fa->state, fa->slen, fa->table_id);
			if (!copy)
				goto fail;
			trie_key_vector *tp = nullptr;
			trie_key_vector *nl = trie_find_leaf(tb->trie, l->key, &tp);
			// Without a position, equal aliases go in behind one another, which keeps the order of
			// the source list.
			if (trie_insert_alias(tb->trie, tp, nl, copy, nullptr, l->key)) {
				kmem_cache_free(alias_cache, copy);
				goto fail;
			}
		}
		key = l->key + 1;
		if (key < l->key)
			break;
	}
	return tb;
fail : {
	// The copies share the originals' infos: drop them without releasing.
	leaf_sweep sw{leaf_sweep::other_tables, 0};
	// The copies carry route_table_local, so a sweep for tables other than 0 hits them all.
	trie_walk_leaves(tb->trie, sweep_leaf, &sw);
	fib_table_free_deferred(tb);
	return nullptr;
}
}

namespace {

void table_free_rcu(rcu_head *head)
{
	auto *tb = reinterpret_cast<fib_table *>(reinterpret_cast<char *>(head) - offsetof(fib_table, rcu));
	// Frees the root but no nodes or leaves, so the trie must be emptied first. A table that
	// borrowed its trie leaves it to the owner.
	if (tb->own_root)
		kfree(tn_info(tb->own_root));
	kfree(tb);
}

}  // namespace

void fib_table_free_deferred(fib_table *tb) { call_rcu(&tb->rcu, table_free_rcu); }

// Calls fn for the table's aliases in key order and stops at its first nonzero answer, which is
// returned. *pos moves on only after a whole leaf, so resuming from it visits the interrupted leaf
// again.
int fib_table_walk(fib_table *tb, u32 *pos, int (*fn)(void *arg, u32 key, fib_route_alias *fa), void *arg)
{
	trie_key_vector *cursor = tb->trie;
	u32 key = *pos;
	for (;;) {
		trie_key_vector *l = trie_next_leaf(&cursor, key);
		if (!l)
			break;
		for (hash_list_node *p = l->leaf.first; p; p = p->next) {
			fib_route_alias *fa = alias_of(p);
			if (fa->table_id != tb->id)
				continue;
			if (int r = fn(arg, l->key, fa))
				return r;
		}
		key = l->key + 1;
		*pos = key;
		if (key < l->key)
			break;
	}
	return 0;
}

// The list may also hold aliases of a table sharing the trie; the caller has to compare table_id.
hash_list_head *fib_table_leaf_from(fib_table *tb, u32 key, u32 *leaf_key)
{
	trie_key_vector *cursor = tb->trie;
	trie_key_vector *l = trie_next_leaf(&cursor, key);
	if (!l)
		return nullptr;
	*leaf_key = l->key;
	return &l->leaf;
}

// Words of the dump state: 2 the leaves sent, 3 the next key, 4 the
// alias index within the leaf.
int fib_table_dump_routes(fib_table *tb, skbuff *skb, netlink_dump_state *cb)
{
	trie_key_vector *cursor = tb->trie;
	long count = cb->args[2];
	u32 key = static_cast<u32>(cb->args[3]);
	for (;;) {
		trie_key_vector *l = trie_next_leaf(&cursor, key);
		if (!l)
			break;
		long s_i = cb->args[4];
		long i = 0;
		for (hash_list_node *p = l->leaf.first; p; p = p->next, i++) {
			fib_route_alias *fa = alias_of(p);
			if (i < s_i || fa->table_id != tb->id)
				continue;
			// A negative answer means the message did not fit. The place is saved, and the next
			// call starts again with this alias.
			if (fib_route_fill_message(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, 24, tb->id,
						   fa->type, host_to_net32(l->key), trie_key_length - fa->slen, fa->tos,
						   fa->info, NLM_F_MULTI) < 0) {
				cb->args[4] = i;
				cb->args[3] = key;
				cb->args[2] = count;
				return -1;
			}
		}
		count++;
		key = l->key + 1;
		// The saved index belongs to the leaf where the last call stopped; later leaves start at
		// their first alias.
		cb->args[4] = 0;
		if (key < l->key)
			break;
	}
	cb->args[3] = key;
	cb->args[2] = count;
	return static_cast<int>(skb->len);
}

}  // namespace quarn
