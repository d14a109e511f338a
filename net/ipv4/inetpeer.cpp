// The inet peer store: per namespace a height-balanced (AVL) tree of
// remote-address records. Readers descend it without locks, guarded by
// the tree's write sequence and bounded in depth, since a rotation may
// hide a node from them for a moment; writers hold the sequence with
// bottom halves disabled. Records whose last reference went stay in the
// tree and are reaped by later writers that pass them on their path once
// they are older than a time to live that shrinks as the tree fills.
#include "net/inetpeer.h"

#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net_namespace.h"
#include "page.h"
#include "panic.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "workqueue.h"

namespace quarn {

int sysctl_inet_peer_threshold = 65536 + 128;
int sysctl_inet_peer_minttl = 120 * HZ;
int sysctl_inet_peer_maxttl = 10 * 60 * HZ;

namespace {

// The empty child of every leaf: its children are itself, its height 0,
// and it is never a record anyone holds.
inet_peer peer_sentinel = {&peer_sentinel, &peer_sentinel, {}, 0, {}, 0, 0, 0, 0, {}, {}, 0, {}};
inline bool is_sentinel(const inet_peer *p) { return p == &peer_sentinel; }

// Deep enough for an AVL tree of 2^27 records; a reader that goes deeper
// is lost in a rotation and gives up.
constexpr int PEER_MAXDEPTH = 40;

// The bucket holds at most this many timeouts' worth of tokens.
constexpr u32 XRLIM_BURST_FACTOR = 6;

// The collector runs this long after it was asked to.
constexpr unsigned long INET_PEER_GC_DELAY = 60 * HZ;

kmem_cache *peer_cachep;

inet_peer_tree init_peer_tree;

// Trees detached by inetpeer_invalidate_tree, waiting for their records'
// last references (list lock: bottom halves disabled).
list_link gc_list = {&gc_list, &gc_list};
delayed_work gc_work;

// Word by word as stored (network order read natively): not numeric
// order, but a fixed total one.
int peer_addr_cmp(const inetpeer_addr *a, const inetpeer_addr *b)
{
	unsigned int n = a->family == 2 ? 1 : 4;
	for (unsigned int i = 0; i < n; i++) {
		if (a->words[i] == b->words[i])
			continue;
		return a->words[i] < b->words[i] ? -1 : 1;
	}
	return 0;
}

inline u32 node_height(const inet_peer *p) { return p->height; }

// A reference unless the record is being deleted.
bool peer_get_unless_deleted(inet_peer *p)
{
	int v = atomic_read(&p->refs);
	while (v != INET_PEER_DELETED) {
		int seen = atomic_cmpxchg(&p->refs, v, v + 1);
		if (seen == v)
			return true;
		v = seen;
	}
	return false;
}

// Lock-free: the record with a reference, none when absent (or lost in a
// rotation) or being deleted.
inet_peer *lookup_rcu(const inetpeer_addr *addr, inet_peer_tree *tree)
{
	inet_peer *u = __atomic_load_n(&tree->root, __ATOMIC_ACQUIRE);
	for (int depth = 0; !is_sentinel(u) && depth < PEER_MAXDEPTH; depth++) {
		int cmp = peer_addr_cmp(addr, &u->address);
		if (!cmp)
			return peer_get_unless_deleted(u) ? u : nullptr;
		u = __atomic_load_n(cmp < 0 ? &u->left : &u->right, __ATOMIC_ACQUIRE);
	}
	return nullptr;
}

// The path of a lookup under the write lock: the links from the root down
// to the record (or to the empty slot where it belongs).
struct peer_path {
	inet_peer **links[PEER_MAXDEPTH];
	int depth;
};

inet_peer *lookup_locked(const inetpeer_addr *addr, inet_peer_tree *tree, peer_path *path)
{
	path->depth = 0;
	path->links[path->depth++] = &tree->root;
	inet_peer *u = tree->root;
	while (!is_sentinel(u)) {
		int cmp = peer_addr_cmp(addr, &u->address);
		if (!cmp)
			return u;
		inet_peer **v = cmp < 0 ? &u->left : &u->right;
		if (path->depth == PEER_MAXDEPTH)
			panic("inet peer tree deeper than %d", PEER_MAXDEPTH);
		path->links[path->depth++] = v;
		u = *v;
	}
	return nullptr;
}

// Single pointer stores, so that a reader always sees a tree.
inline void publish(inet_peer **link, inet_peer *p) { __atomic_store_n(link, p, __ATOMIC_RELEASE); }

inline void fix_height(inet_peer *p)
{
	u32 lh = node_height(p->left), rh = node_height(p->right);
	p->height = (lh > rh ? lh : rh) + 1;
}

// Restores the balance at every link of the path, deepest first.
void rebalance(peer_path *path, int depth)
{
	while (depth > 0) {
		inet_peer **nodep = path->links[--depth];
		inet_peer *node = *nodep;
		inet_peer *l = node->left, *r = node->right;
		u32 lh = node_height(l), rh = node_height(r);
		if (lh > rh + 1) {
			inet_peer *ll = l->left, *lr = l->right;
			if (node_height(ll) >= node_height(lr)) {
				// The left child becomes the subtree's root.
				publish(&node->left, lr);
				fix_height(node);
				publish(&l->right, node);
				fix_height(l);
				publish(nodep, l);
			} else {
				// The left child's right child becomes the root.
				inet_peer *lrl = lr->left, *lrr = lr->right;
				publish(&node->left, lrr);
				fix_height(node);
				publish(&l->right, lrl);
				fix_height(l);
				publish(&lr->left, l);
				publish(&lr->right, node);
				fix_height(lr);
				publish(nodep, lr);
			}
		} else if (rh > lh + 1) {
			inet_peer *rr = r->right, *rl = r->left;
			if (node_height(rr) >= node_height(rl)) {
				publish(&node->right, rl);
				fix_height(node);
				publish(&r->left, node);
				fix_height(r);
				publish(nodep, r);
			} else {
				inet_peer *rlr = rl->right, *rll = rl->left;
				publish(&node->right, rll);
				fix_height(node);
				publish(&r->left, rlr);
				fix_height(r);
				publish(&rl->right, r);
				publish(&rl->left, node);
				fix_height(rl);
				publish(nodep, rl);
			}
		} else {
			fix_height(node);
		}
	}
}

void peer_free_rcu(rcu_head *head)
{
	kmem_cache_free(peer_cachep, container_of(head, &inet_peer::gc_rcu));
}

// The record's memory goes after a grace period: readers may be on it.
void inet_peer_free_deferred(inet_peer *p) { call_rcu(&p->gc_rcu, peer_free_rcu); }

// Takes a claimed record (refs -1) out of the tree. Under the write lock.
void unlink_from_tree(inet_peer *p, inet_peer_tree *tree, peer_path *path)
{
	if (lookup_locked(&p->address, tree, path) != p)
		panic("inet peer missing from its tree");
	// The path ends at the link to p's parent slot; add the link to p.
	int depth = path->depth;
	inet_peer **link_to_p = path->links[depth - 1];
	if (is_sentinel(p->left)) {
		publish(link_to_p, p->right);
		depth--;
	} else {
		// The rightmost record of p's left subtree takes p's place.
		int p_slot = depth - 1;
		path->links[depth++] = &p->left;
		inet_peer *t = p->left;
		while (!is_sentinel(t->right)) {
			path->links[depth++] = &t->right;
			t = t->right;
		}
		// t leaves its slot (its left subtree takes it), which then needs
		// no balancing of its own.
		publish(path->links[--depth], t->left);
		t->left = p->left;
		t->right = p->right;
		t->height = p->height;
		publish(path->links[p_slot], t);
		// The path went through p's left link; it now goes through t's.
		path->links[p_slot + 1] = &t->left;
	}
	rebalance(path, depth);
	tree->total--;
	inet_peer_free_deferred(p);
}

// The time to live of unreferenced records for a tree of this size.
int peer_ttl(const inet_peer_tree *tree)
{
	if (tree->total >= sysctl_inet_peer_threshold)
		return 0;
	const int hz = HZ;
	return sysctl_inet_peer_maxttl -
	       (sysctl_inet_peer_maxttl - sysctl_inet_peer_minttl) / hz * tree->total / sysctl_inet_peer_threshold * hz;
}

// Reaps the old unreferenced records on the path; the path is spent.
int collect_on_path(inet_peer_tree *tree, peer_path *path)
{
	u32 ttl = static_cast<u32>(peer_ttl(tree));
	u32 now = static_cast<u32>(jiffies);
	inet_peer *claimed = nullptr;
	for (int i = path->depth - 1; i >= 0; i--) {
		inet_peer *p = *path->links[i];
		if (is_sentinel(p) || atomic_read(&p->refs))
			continue;
		if (now - p->released_at >= ttl && atomic_cmpxchg(&p->refs, 0, INET_PEER_DELETED) == 0) {
			p->gc_next = claimed;
			claimed = p;
		}
	}
	int count = 0;
	while (claimed) {
		inet_peer *p = claimed;
		claimed = p->gc_next;
		unlink_from_tree(p, tree, path);
		count++;
	}
	return count;
}

inline void write_lock_tree(inet_peer_tree *tree)
{
	local_bh_disable();
	write_seqcount_begin(&tree->write_seq);
}
inline void write_unlock_tree(inet_peer_tree *tree)
{
	write_seqcount_end(&tree->write_seq);
	local_bh_enable();
}

void peer_queue_gc_rcu(rcu_head *head)
{
	inet_peer *root = container_of(head, &inet_peer::gc_rcu);
	local_bh_disable();
	list_add_tail(&root->gc_list, &gc_list);
	local_bh_enable();
	schedule_delayed_work(&gc_work, INET_PEER_GC_DELAY);
}

void inet_peer_tree_gc_work(work_struct *)
{
	list_link list;
	INIT_LIST_HEAD(&list);
	local_bh_disable();
	list_splice_init(&gc_list, &list);
	local_bh_enable();
	if (list_empty(&list))
		return;
	// The list grows behind the cursor as children are taken off nodes.
	list_link *pos = list.next;
	while (pos != &list) {
		cond_resched();
		inet_peer *p = container_of(pos, &inet_peer::gc_list);
		if (!is_sentinel(p->left)) {
			list_add_tail(&p->left->gc_list, &list);
			p->left = &peer_sentinel;
		}
		if (!is_sentinel(p->right)) {
			list_add_tail(&p->right->gc_list, &list);
			p->right = &peer_sentinel;
		}
		list_link *next = pos->next;
		if (!atomic_read(&p->refs)) {
			list_del(pos);
			kmem_cache_free(peer_cachep, p);
		}
		pos = next;
	}
	if (list_empty(&list))
		return;
	local_bh_disable();
	list_splice(&list, &gc_list);
	local_bh_enable();
	schedule_delayed_work(&gc_work, INET_PEER_GC_DELAY);
}

}  // namespace

void inet_peer_base_init(inet_peer_tree *tree)
{
	tree->root = &peer_sentinel;
	tree->write_seq.sequence = 0;
	tree->total = 0;
}

inet_peer_tree *inet_peer_tree_of(net *) { return &init_peer_tree; }

inet_peer *inet_getpeer(inet_peer_tree *tree, const inetpeer_addr *address, int create)
{
	rcu_read_lock();
	unsigned int seq = read_seqcount_begin(&tree->write_seq);
	inet_peer *p = lookup_rcu(address, tree);
	rcu_read_unlock();
	if (p)
		return p;
	// Not found: a writer may have hidden it for a moment.
	if (!create && !read_seqcount_retry(&tree->write_seq, seq))
		return nullptr;

	peer_path path;
	bool first_pass = true;
	write_lock_tree(tree);
	for (;;) {
		p = lookup_locked(address, tree, &path);
		if (p) {
			atomic_inc(&p->refs);
			write_unlock_tree(tree);
			return p;
		}
		if (!first_pass)
			break;
		first_pass = false;
		if (!collect_on_path(tree, &path) || !create)
			break;
		// The collection reshaped the tree: find the slot again.
	}
	if (create) {
		p = static_cast<inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
		if (p) {
			memset(p, 0, sizeof(*p));
			p->address = *address;
			atomic_set(&p->refs, 1);
			atomic_set(&p->frag_count, 0);
			p->metrics[0] = 0xFFFFFFFF;
			p->tokens = 0;
			// The first bucket computation reaches the full burst.
			p->tokens_stamp = static_cast<u32>(jiffies) - 60 * HZ;
			p->error_tokens = 0;
			p->error_stamp = p->tokens_stamp;
			INIT_LIST_HEAD(&p->gc_list);
			p->height = 1;
			p->left = &peer_sentinel;
			p->right = &peer_sentinel;
			publish(path.links[path.depth - 1], p);
			rebalance(&path, path.depth);
			tree->total++;
		}
	}
	write_unlock_tree(tree);
	return p;
}

void inet_putpeer(inet_peer *peer)
{
	peer->released_at = static_cast<u32>(jiffies);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	atomic_dec(&peer->refs);
}

bool inet_peer_xrlim_allow(inet_peer *peer, int timeout)
{
	if (!peer)
		return true;
	u32 now = static_cast<u32>(jiffies);
	u32 t = peer->tokens + (now - peer->tokens_stamp);
	peer->tokens_stamp = now;
	u32 limit = XRLIM_BURST_FACTOR * static_cast<u32>(timeout);
	if (t > limit)
		t = limit;
	bool allow = false;
	if (t >= static_cast<u32>(timeout)) {
		t -= static_cast<u32>(timeout);
		allow = true;
	}
	peer->tokens = t;
	return allow;
}

void inetpeer_invalidate_tree(inet_peer_tree *tree)
{
	write_lock_tree(tree);
	inet_peer *root = tree->root;
	if (!is_sentinel(root)) {
		publish(&tree->root, &peer_sentinel);
		tree->total = 0;
		call_rcu(&root->gc_rcu, peer_queue_gc_rcu);
	}
	write_unlock_tree(tree);
}

void inet_peer_store_init()
{
	// Smaller systems keep fewer records before the time to live drops.
	if (totalram_pages <= 2048)
		sysctl_inet_peer_threshold >>= 4;
	else if (totalram_pages <= 4096)
		sysctl_inet_peer_threshold >>= 2;
	else if (totalram_pages <= 8192)
		sysctl_inet_peer_threshold >>= 1;
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					nullptr);
	// Records are made for any address the host sends an error to, so
	// a wire of forged sources fills the store to the threshold, and the
	// records stay until later lookups reap them: the records the
	// threshold allows take at most 1/32 of memory (a record's size
	// rounded to the 16-byte line, as its cache lays it out).
	unsigned long fit = totalram_pages * PAGE_SIZE / 32 / ((sizeof(inet_peer) + 15) & ~15u);
	if (static_cast<unsigned long>(sysctl_inet_peer_threshold) > fit)
		sysctl_inet_peer_threshold = static_cast<int>(fit);
	INIT_DELAYED_WORK(&gc_work, inet_peer_tree_gc_work);
	// An idle system need not wake for it.
	init_timer_key(&gc_work.timer, TIMER_DEFERRABLE | TIMER_IRQSAFE, nullptr, nullptr);
	gc_work.timer.function = delayed_work_timer_fn;
	gc_work.timer.data = reinterpret_cast<unsigned long>(&gc_work);
	inet_peer_base_init(&init_peer_tree);
}

}  // namespace quarn
