// The kernfs node tree: roots, node allocation, siblings ordered by name
// hash, lookup, activation and active references, removal with draining,
// self-removal, rename and move, paths; and the directory operations the
// VFS calls (lookup, readdir, revalidation and the forwarded mkdir, rmdir
// and rename).
#include "err.h"
#include "errno.h"
#include "kernfs_internal.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"

namespace quarn {

// Keeps a reference-counted tree of named nodes whose users can be shut out and waited for before
// a node goes. Nodes start deactivated, are linked by kernfs_add_node, and accept
// kernfs_active_get once kernfs_activate_subtree has run; removal deactivates a subtree, then
// drains and unlinks it from the leaves up. Two counters work side by side: count keeps a node's
// memory alive, while active tracks running users and holds up removal. kernfs_tree_mutex guards
// the sibling trees; a change of parent or name also takes kernfs_rename_lock.
DEFINE_MUTEX(kernfs_tree_mutex);
kmem_cache *kernfs_node_cachep;

namespace {

// Parent and name for readers that must not sleep (paths, parent
// lookup); changed only under it with interrupts off.
DEFINE_SPINLOCK(kernfs_rename_lock);

kernfs_node_cache *rb_to_kn(rbtree_node *node) { return container_of(node, &kernfs_node_cache::sibling_link); }

// Returns an unlinked node with one reference, or null with everything undone. That reference
// becomes the one the tree holds and is dropped by removal, or by kernfs_add_or_put if linking
// fails.
kernfs_node_cache *kernfs_alloc_node(kernfs_tree_root *root, const char *name, u16 mode, u16 flags)
{
	const char *dup = kstrdup_const(name, GFP_KERNEL);
	if (!dup)
		return nullptr;
	kernfs_node_cache *kn = static_cast<kernfs_node_cache *>(kmem_cache_alloc(kernfs_node_cachep, GFP_KERNEL));
	if (!kn)
		goto free_name;
	memset(kn, 0, sizeof(*kn));
	{
		// Numbers start at 1, and the end value 0 means no upper limit.
		int ino = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
		if (ino < 0)
			goto free_node;
		kn->ino = static_cast<u32>(ino);
	}
	atomic_set(&kn->count, 1);
	// The negative bias makes kernfs_active_get fail until activation subtracts it.
	atomic_set(&kn->active, KERNFS_DEACTIVATED_BIAS);
	RB_CLEAR_NODE(&kn->sibling_link);
	kn->name = dup;
	kn->mode = mode;
	kn->flags = flags;
	return kn;

free_node:
	kmem_cache_free(kernfs_node_cachep, kn);
free_name:
	kfree_const(dup);
	return nullptr;
}

// Under kernfs_tree_mutex: links kn into its parent's children, 0 or
// -EEXIST.
int kernfs_link_sibling(kernfs_node_cache *kn)
{
	rbtree_node **link = &kn->parent->dir.children.rb_node;
	rbtree_node *parent = nullptr;
	while (*link) {
		kernfs_node_cache *pos = rb_to_kn(*link);
		parent = *link;
		int result = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
		if (result < 0)
			link = &pos->sibling_link.rb_left;
		else if (result > 0)
			link = &pos->sibling_link.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->sibling_link, parent, link);
	rb_insert_color(&kn->sibling_link, &kn->parent->dir.children);
	// subdirs counts child directories only and must change together with the link;
	// kernfs_unlink_sibling does the reverse.
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	return 0;
}

// Under kernfs_tree_mutex: true when this call unlinked kn (once per
// node).
bool kernfs_unlink_sibling(kernfs_node_cache *kn)
{
	// The cleared link marks a node that is already out of the tree. Removers that met while the
	// mutex was released thus cannot erase it or lower subdirs twice.
	if (RB_EMPTY_NODE(&kn->sibling_link))
		return false;
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	rb_erase(&kn->sibling_link, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->sibling_link);
	return true;
}

kernfs_node_cache *kernfs_leftmost_descendant(kernfs_node_cache *pos)
{
	for (;;) {
		if (kernfs_type(pos) != KERNFS_DIR)
			return pos;
		rbtree_node *first = rb_first(&pos->dir.children);
		if (!first)
			return pos;
		pos = rb_to_kn(first);
	}
}

// Waits, with the tree mutex released, until every active user of kn has
// left; then its user mappings go.
void kernfs_drain(kernfs_node_cache *kn)
{
	kernfs_tree_root *root = kernfs_root_of(kn);
	// Active users may need the tree mutex to finish, so waiting with it held could deadlock.
	// Anything read from the tree before this call may be stale afterwards, and the caller must
	// hold its own reference on kn.
	mutex_unlock(&kernfs_tree_mutex);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS);
	kernfs_unmap_file_mappings(kn);
	mutex_lock(&kernfs_tree_mutex);
}

}  // namespace

// ---- Roots ---------------------------------------------------------------------------

kernfs_tree_root *kernfs_root_of(const kernfs_node_cache *kn)
{
	// Only directories carry the root; a file or link asks its parent.
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

kernfs_tree_root *kernfs_root_create(const kernfs_root_syscall_ops *scops, unsigned int flags, void *priv)
{
	kernfs_tree_root *root = static_cast<kernfs_tree_root *>(kzalloc(sizeof(*root), GFP_KERNEL));
	if (!root)
		return ERR_PTR<kernfs_tree_root>(-ENOMEM);
	ida_init(&root->ino_ida);
	INIT_LIST_HEAD(&root->supers);
	init_waitqueue_head(&root->deactivate_waitq);

	// The root directory has an empty name and no parent, which is how other functions recognize
	// it.
	kernfs_node_cache *kn = kernfs_alloc_node(root, "", S_IFDIR | 0555, KERNFS_DIR);
	if (!kn) {
		ida_destroy(&root->ino_ida);
		kfree(root);
		return ERR_PTR<kernfs_tree_root>(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	// With KERNFS_ROOT_CREATE_DEACTIVATED the creator must call kernfs_activate_subtree itself.
	if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate_subtree(kn);
	return root;
}

// The root record is not freed here but by kernfs_put, when the last reference to the root
// directory goes.
void kernfs_root_destroy(kernfs_tree_root *root) { kernfs_remove_subtree(root->kn); }

// ---- Creation and lookup ------------------------------------------------------------

kernfs_node_cache *kernfs_new_child_node(kernfs_node_cache *parent, const char *name, u16 mode, u16 flags)
{
	kernfs_node_cache *kn = kernfs_alloc_node(kernfs_root_of(parent), name, mode, flags);
	if (kn) {
		// Each child holds a reference on its parent, so a parent's memory outlives its children;
		// kernfs_put gives it back.
		kernfs_get(parent);
		kn->parent = parent;
	}
	return kn;
}

int kernfs_add_node(kernfs_node_cache *kn)
{
	kernfs_node_cache *parent = kn->parent;
	int ret = -EINVAL;

	mutex_lock(&kernfs_tree_mutex);
	// A namespaced directory takes only children with a tag, and a plain one only children
	// without.
	if (!!(parent->flags & KERNFS_NS) != !!kn->ns)
		goto out;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out;
	ret = -ENOENT;
	if (parent->flags & KERNFS_EMPTY_DIR)
		goto out;
	// A parent that was activated but is no longer active is being removed. One not yet activated
	// is accepted, so a subtree can be built while still hidden.
	if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
		goto out;

	// Computed here rather than at allocation, because creators set kn->ns after allocating the
	// node and the hash depends on it.
	kn->hash = kernfs_hash_name(kn->name, kn->ns);
	ret = kernfs_link_sibling(kn);
	if (ret)
		goto out;
	kernfs_node_touch_parent(parent);
	mutex_unlock(&kernfs_tree_mutex);

	// A root that creates nodes deactivated shows them on its own call.
	if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate_subtree(kn);
	return 0;

out:
	mutex_unlock(&kernfs_tree_mutex);
	return ret;
}

// Call with kernfs_tree_mutex held. The result carries no reference, so it may be freed once the
// mutex is released; kernfs_find_and_get_ns takes one first.
kernfs_node_cache *kernfs_lookup_child(kernfs_node_cache *parent, const char *name, const void *ns)
{
	if (!!(parent->flags & KERNFS_NS) != !!ns)
		return nullptr;
	u32 hash = kernfs_hash_name(name, ns);
	rbtree_node *node = parent->dir.children.rb_node;
	while (node) {
		kernfs_node_cache *kn = rb_to_kn(node);
		int result = kernfs_name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

kernfs_node_cache *kernfs_find_and_get_ns(kernfs_node_cache *parent, const char *name, const void *ns)
{
	mutex_lock(&kernfs_tree_mutex);
	kernfs_node_cache *kn = kernfs_lookup_child(parent, name, ns);
	kernfs_get(kn);
	mutex_unlock(&kernfs_tree_mutex);
	return kn;
}

kernfs_node_cache *kernfs_add_or_put(kernfs_node_cache *kn)
{
	int rc = kernfs_add_node(kn);
	if (!rc)
		return kn;
	// The allocation's reference: the node is freed.
	kernfs_put(kn);
	return ERR_PTR<kernfs_node_cache>(rc);
}

kernfs_node_cache *kernfs_make_dir_ns(kernfs_node_cache *parent, const char *name, u16 mode, void *priv,
				      const void *ns)
{
	kernfs_node_cache *kn = kernfs_new_child_node(parent, name, static_cast<u16>(mode | S_IFDIR), KERNFS_DIR);
	if (!kn)
		return ERR_PTR<kernfs_node_cache>(-ENOMEM);
	// Must be set before linking: children, and kernfs_put on them, find the root through their
	// parent's dir.root.
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	return kernfs_add_or_put(kn);
}

kernfs_node_cache *kernfs_make_empty_dir(kernfs_node_cache *parent, const char *name)
{
	// KERNFS_EMPTY_DIR keeps the directory empty for good: kernfs_add_node and kernfs_move_node
	// refuse it as a parent.
	kernfs_node_cache *kn =
		kernfs_new_child_node(parent, name, S_IFDIR | 0555, KERNFS_DIR | KERNFS_EMPTY_DIR);
	if (!kn)
		return ERR_PTR<kernfs_node_cache>(-ENOMEM);
	kn->dir.root = parent->dir.root;
	return kernfs_add_or_put(kn);
}

// ---- References and activation ---------------------------------------------------------

void kernfs_get(kernfs_node_cache *kn)
{
	if (kn)
		atomic_inc(&kn->count);
}

void kernfs_put(kernfs_node_cache *kn)
{
	if (!kn || !atomic_dec_and_test(&kn->count))
		return;
	// Fetched before anything is freed, since the way to the root leads through kn or its parent.
	kernfs_tree_root *root = kernfs_root_of(kn);
	for (;;) {
		kernfs_node_cache *parent = kn->parent;
		// A link holds a reference on its target, which ends with the link.
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		kfree_const(kn->name);
		if (kn->iattr)
			kernfs_node_attrs_free(kn->iattr);
		ida_simple_remove(&root->ino_ida, kn->ino);
		kmem_cache_free(kernfs_node_cachep, kn);

		if (!parent) {
			// The root directory went: so does its root record.
			ida_destroy(&root->ino_ida);
			kfree(root);
			return;
		}
		// Freeing a node drops its reference on the parent, which may free that too. The loop
		// climbs without recursion, so a deep tree uses no extra stack.
		kn = parent;
		if (!atomic_dec_and_test(&kn->count))
			return;
	}
}

// Takes an active reference unless the node is deactivated. It does not raise count, so the caller
// needs another guarantee that the memory stays.
kernfs_node_cache *kernfs_active_get(kernfs_node_cache *kn)
{
	if (!kn)
		return nullptr;
	int v = atomic_read(&kn->active);
	while (v >= 0) {
		// The exchange fails if another CPU changed the counter; the value it returns is then
		// tested again, so a deactivation in between is noticed.
		int old = atomic_cmpxchg(&kn->active, v, v + 1);
		if (old == v)
			return kn;
		v = old;
	}
	return nullptr;
}

void kernfs_active_put(kernfs_node_cache *kn)
{
	if (!kn)
		return;
	// Equality with the bias means that the node is deactivated and its last user has left. With
	// two users the counter is bias + 2, and only the second put wakes the drain.
	if (atomic_dec_return(&kn->active) == KERNFS_DEACTIVATED_BIAS)
		wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

// Increments without the check for a negative counter, because kernfs_remove_self_node must give
// the caller its reference back on a node that is already deactivated.
void kernfs_active_restore(kernfs_node_cache *kn) { atomic_inc(&kn->active); }

kernfs_node_cache *kernfs_leftmost_child(kernfs_node_cache *pos) { return kernfs_leftmost_descendant(pos); }

// Visits children before their parent and ends with root itself. If R holds A and B, and A holds
// A1, the order is A1, A, B, R. Start with a null pos and keep the tree mutex held between steps.
kernfs_node_cache *kernfs_next_postorder(kernfs_node_cache *pos, kernfs_node_cache *root)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	rbtree_node *next = rb_next(&pos->sibling_link);
	if (next)
		return kernfs_leftmost_descendant(rb_to_kn(next));
	return pos->parent;
}

void kernfs_activate_subtree(kernfs_node_cache *kn)
{
	mutex_lock(&kernfs_tree_mutex);
	kernfs_node_cache *pos = nullptr;
	while ((pos = kernfs_next_postorder(pos, kn))) {
		if (pos->flags & KERNFS_ACTIVATED)
			continue;
		// Bias minus bias gives 0, active with no users. The flag is never cleared in this walk,
		// so a node being removed is skipped and not brought back to life.
		atomic_sub(KERNFS_DEACTIVATED_BIAS, &pos->active);
		pos->flags |= KERNFS_ACTIVATED;
	}
	mutex_unlock(&kernfs_tree_mutex);
}

// ---- Removal --------------------------------------------------------------------------

void kernfs_remove_subtree_locked(kernfs_node_cache *kn)
{
	// An empty link on a node with a parent means it is already unlinked. The root is in no
	// sibling tree, so its link says nothing.
	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->sibling_link)))
		return;

	// Refuse new active users below kn; the running ones stay counted.
	kernfs_node_cache *pos = nullptr;
	while ((pos = kernfs_next_postorder(pos, kn)))
		if (kernfs_active(pos))
			atomic_add(KERNFS_DEACTIVATED_BIAS, &pos->active);

	// Children before parents; the drain lets the mutex go, so the
	// leftmost remaining descendant is found again each time.
	do {
		pos = kernfs_leftmost_descendant(kn);
		// Keeps pos valid while the drain has the mutex released and another remover may drop the
		// base reference.
		kernfs_get(pos);
		// In a subtree that was never activated no active reference could be taken, so there is
		// nobody to wait for.
		if (kn->flags & KERNFS_ACTIVATED)
			kernfs_drain(pos);
		// If several removers reach the same node, only the one that unlinks it drops the base
		// reference.
		if (!pos->parent || kernfs_unlink_sibling(pos)) {
			if (pos->parent)
				kernfs_node_touch_parent(pos->parent);
			kernfs_put(pos);  // the base reference the parent's tree held
		}
		kernfs_put(pos);
	} while (pos != kn);
}

void kernfs_remove_subtree(kernfs_node_cache *kn)
{
	mutex_lock(&kernfs_tree_mutex);
	kernfs_remove_subtree_locked(kn);
	mutex_unlock(&kernfs_tree_mutex);
}

int kernfs_remove_child_by_name(kernfs_node_cache *parent, const char *name, const void *ns)
{
	if (!parent)
		return -ENOENT;
	mutex_lock(&kernfs_tree_mutex);
	kernfs_node_cache *kn = kernfs_lookup_child(parent, name, ns);
	if (kn)
		kernfs_remove_subtree_locked(kn);
	mutex_unlock(&kernfs_tree_mutex);
	return kn ? 0 : -ENOENT;
}

// Lets a node's active user remove that node without waiting for itself. Of several concurrent
// callers one gets true; the others return false after the removal is complete. All leave with
// their active reference in place.
bool kernfs_remove_self_node(kernfs_node_cache *kn)
{
	bool removed;
	mutex_lock(&kernfs_tree_mutex);
	// The caller's own active reference must not hold up the drain.
	kernfs_active_put(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		kernfs_remove_subtree_locked(kn);
		// Set under the mutex after the subtree is gone; waiting callers need this flag as well as
		// a drained counter.
		kn->flags |= KERNFS_SUICIDED;
		removed = true;
	} else {
		// Another caller removes it: return only once it is gone.
		kernfs_tree_root *root = kernfs_root_of(kn);
		// The condition is checked again under the mutex, since another caller may have restored
		// its active reference between the wakeup and the lock.
		while (!((kn->flags & KERNFS_SUICIDED) &&
			 atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS)) {
			mutex_unlock(&kernfs_tree_mutex);
			wait_event(root->deactivate_waitq,
				   (kn->flags & KERNFS_SUICIDED) &&
					   atomic_read(&kn->active) == KERNFS_DEACTIVATED_BIAS);
			mutex_lock(&kernfs_tree_mutex);
		}
		removed = false;
	}
	// The caller's final put balances this.
	kernfs_active_restore(kn);
	mutex_unlock(&kernfs_tree_mutex);
	return removed;
}

// ---- Rename, move, paths ------------------------------------------------------------

int kernfs_move_node(kernfs_node_cache *kn, kernfs_node_cache *new_parent, const char *new_name, const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;

	int error = -ENOENT;
	kernfs_node_cache *old_parent;
	const char *old_name = nullptr;
	mutex_lock(&kernfs_tree_mutex);
	// A node that is deactivated or being removed can be neither moved nor used as a target.
	if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;
	error = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
		goto out;
	error = -EEXIST;
	// Checked before anything changes, so the later kernfs_link_sibling finds no duplicate and its
	// result needs no test.
	if (kernfs_lookup_child(new_parent, new_name, new_ns))
		goto out;

	// The copy is made before the node is unlinked, so running out of memory leaves the tree
	// untouched. A null new_name means that the old name stays.
	if (strcmp(kn->name, new_name) != 0) {
		const char *dup = kstrdup_const(new_name, GFP_KERNEL);
		error = -ENOMEM;
		if (!dup)
			goto out;
		old_name = kn->name;
		new_name = dup;
	} else {
		new_name = nullptr;
	}

	// Must come first: unlinking uses kn->parent to find the old tree, and the position there
	// depends on the old hash.
	kernfs_unlink_sibling(kn);
	kernfs_get(new_parent);
	unsigned long flags;
	// Parent and name change in one step for kernfs_path and kernfs_get_parent_node, which take
	// only this lock.
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	old_parent = kn->parent;
	kn->parent = new_parent;
	kn->ns = new_ns;
	if (new_name)
		kn->name = new_name;
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	kn->hash = kernfs_hash_name(kn->name, kn->ns);
	kernfs_link_sibling(kn);
	// The old parent and old name are released last, when no reader can reach them through kn any
	// more.
	kernfs_put(old_parent);
	kfree_const(old_name);
	error = 0;

out:
	mutex_unlock(&kernfs_tree_mutex);
	return error;
}

kernfs_node_cache *kernfs_get_parent_node(kernfs_node_cache *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	kernfs_node_cache *parent = kn->parent;
	// Taken under the lock, because a move could otherwise drop the parent's last reference first.
	// The caller must put the result, which is null for the root.
	kernfs_get(parent);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return parent;
}

// Builds the path backwards from the end of buf, so the result usually points inside buf and not
// at its start. For b in a below the root and buflen 8, it returns buf + 3 with "/a/b". A path
// that does not fit, or a zero buflen, gives null.
char *kernfs_path(kernfs_node_cache *kn, char *buf, size_t buflen)
{
	if (!buflen)
		return nullptr;
	unsigned long flags;
	spin_lock_irqsave(&kernfs_rename_lock, flags);
	char *p = buf + buflen;
	*--p = '\0';
	do {
		size_t len = strlen(kn->name);
		// Needs room for the name and its slash; the terminator is already in place.
		if (static_cast<size_t>(p - buf) < len + 1) {
			buf[0] = '\0';
			p = nullptr;
			break;
		}
		p -= len;
		memcpy(p, kn->name, len);
		*--p = '/';
		// Stops below the root, so its empty name adds no extra slash. When kn is the root itself,
		// the body runs once and yields "/".
		kn = kn->parent;
	} while (kn && kn->parent);
	spin_unlock_irqrestore(&kernfs_rename_lock, flags);
	return p;
}

void kernfs_mark_namespaced(kernfs_node_cache *kn)
{
	if (kn)
		kn->flags |= KERNFS_NS;
}

void kernfs_cache_init()
{
	// Must run before the first node is allocated. SLAB_PANIC halts the boot on failure, so the
	// result is not tested.
	kernfs_node_cachep =
		kmem_cache_create("kernfs_node_cache", sizeof(kernfs_node_cache), 0, SLAB_PANIC, nullptr);
	kernfs_notify_init();
}

}  // namespace quarn
