// The proc entry registry: the tree of names that subsystems publish
// below /proc, their inode numbers, creation and removal, the use count
// that lets an entry be removed while callers are inside its operations,
// and the directory operations of registry directories.
//
// One processor without preemption: the tree and the openers lists change
// only between sleeps and need no lock; the counts are atomic because the
// forwarding operations run in any task.
#include "completion.h"
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "internal.h"
#include "irqflags.h"
#include "slab.h"
#include "string.h"

namespace quarn {

proc_entry proc_root_entry = {
	.low_ino = 1,
	.mode = S_IFDIR | 0555,
	.nlink = 2,
	.uid = 0,
	.gid = 0,
	.size = 0,
	.proc_iops = &proc_root_dir_inode_ops,
	.proc_fops = &proc_root_dir_file_ops,
	.parent = &proc_root_entry,
	.subdir = {nullptr},
	.subdir_node = {},
	.data = nullptr,
	.count = {1},
	.in_use = {0},
	.pde_unload_completion = nullptr,
	.pde_openers = LIST_HEAD_INIT(proc_root_entry.pde_openers),
	.namelen = 5,
	.name = "/proc",
};

namespace {

DEFINE_IDA(proc_inum_ida);

constexpr unsigned int PROC_DYNAMIC_FIRST = 0xF0000000u;
constexpr int PROC_DYNAMIC_MAX_ID = 0x0FFFFFFF;

// Children order: shorter names first, then the bytes.
int proc_name_compare(unsigned int len, const char *name, const proc_entry *de)
{
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

proc_entry *subdir_entry(rbtree_node *node)
{
	return node ? container_of(node, &proc_entry::subdir_node) : nullptr;
}
proc_entry *subdir_first(proc_entry *dir) { return subdir_entry(rb_first(&dir->subdir)); }
proc_entry *subdir_next(proc_entry *de) { return subdir_entry(rb_next(&de->subdir_node)); }

int proc_entry_link(proc_entry *dir, proc_entry *de)
{
	int err = proc_inum_allocate(&de->low_ino);
	if (err)
		return err;
	de->parent = dir;
	rbtree_node **link = &dir->subdir.rb_node;
	rbtree_node *parent = nullptr;
	while (*link) {
		proc_entry *cur = subdir_entry(*link);
		int cmp = proc_name_compare(de->namelen, de->name, cur);
		parent = *link;
		if (cmp < 0) {
			link = &(*link)->rb_left;
		} else if (cmp > 0) {
			link = &(*link)->rb_right;
		} else {
			proc_inum_release(de->low_ino);
			return -EEXIST;
		}
	}
	rb_link_node(&de->subdir_node, parent, link);
	rb_insert_color(&de->subdir_node, &dir->subdir);
	return 0;
}

void proc_entry_unlink(proc_entry *dir, proc_entry *de) { rb_erase(&de->subdir_node, &dir->subdir); }

void proc_entry_free(proc_entry *de)
{
	if (S_ISLNK(de->mode))
		kfree(de->data);
	kfree(de);
}

proc_entry *proc_entry_alloc(proc_entry **parent, const char *name, umode_t mode, unsigned int nlink)
{
	const char *fn;
	if (proc_entry_resolve_parent(name, parent, &fn))
		return nullptr;
	size_t len = strlen(fn);
	if (len < 1 || len > 255)
		return nullptr;
	// Numbers directly below the root name process directories.
	if (*parent == &proc_root_entry && proc_name_to_number(fn, static_cast<unsigned int>(len)) != ~0u)
		return nullptr;
	// A mount point has no inode operations and takes no children.
	if (proc_entry_is_dir(*parent) && !(*parent)->proc_iops)
		return nullptr;
	proc_entry *de = static_cast<proc_entry *>(kzalloc(sizeof(*de) + len + 1, GFP_KERNEL));
	if (!de)
		return nullptr;
	char *copy = reinterpret_cast<char *>(de + 1);
	memcpy(copy, fn, len + 1);
	de->name = copy;
	de->namelen = static_cast<u8>(len);
	de->mode = mode;
	de->nlink = nlink;
	atomic_set(&de->count, 1);
	INIT_LIST_HEAD(&de->pde_openers);
	return de;
}

// Links a new directory, counting it in its parent.
proc_entry *proc_entry_link_dir(proc_entry *parent, proc_entry *de)
{
	parent->nlink++;
	if (proc_entry_link(parent, de)) {
		parent->nlink--;
		proc_entry_free(de);
		return nullptr;
	}
	return de;
}

// The last steps of every removal, after the entry left its parent.
void proc_entry_retire(proc_entry *de)
{
	proc_entry_drain(de);
	if (proc_entry_is_dir(de))
		de->parent->nlink--;
	de->nlink = 0;
}

dentry *proc_entry_dir_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	return proc_entry_lookup_in(PDE(dir), dir, entry);
}

int proc_entry_dir_iterate(filp *file, dir_walk_context *ctx)
{
	return proc_entry_iterate_from(PDE(file_inode(file)), file, ctx);
}

int proc_delete_always(const dentry *) { return 1; }

}  // namespace

const dentry_ops proc_simple_dentry_ops = {
	.delete_when_unused = proc_delete_always,
};

unsigned int proc_name_to_number(const char *name, unsigned int len)
{
	if (len == 0 || (len > 1 && *name == '0'))
		return ~0u;
	unsigned int n = 0;
	for (unsigned int i = 0; i < len; i++) {
		unsigned int c = static_cast<unsigned char>(name[i]) - '0';
		if (c > 9 || n >= (~0u - 9) / 10)
			return ~0u;
		n = n * 10 + c;
	}
	return n;
}

int proc_inum_allocate(unsigned int *inum)
{
	int id;
	for (;;) {
		if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
			return -ENOMEM;
		unsigned long flags;
		local_irq_save(flags);
		int err = ida_get_new_above(&proc_inum_ida, 0, &id);
		local_irq_restore(flags);
		if (err == -EAGAIN)
			continue;
		if (err)
			return err;
		break;
	}
	if (id > PROC_DYNAMIC_MAX_ID) {
		unsigned long flags;
		local_irq_save(flags);
		ida_remove(&proc_inum_ida, id);
		local_irq_restore(flags);
		return -ENOSPC;
	}
	*inum = PROC_DYNAMIC_FIRST + static_cast<unsigned int>(id);
	return 0;
}

void proc_inum_release(unsigned int inum)
{
	unsigned long flags;
	local_irq_save(flags);
	ida_remove(&proc_inum_ida, static_cast<int>(inum - PROC_DYNAMIC_FIRST));
	local_irq_restore(flags);
}

proc_entry *proc_entry_find_child(proc_entry *dir, const char *name, unsigned int len)
{
	rbtree_node *node = dir->subdir.rb_node;
	while (node) {
		proc_entry *de = subdir_entry(node);
		int cmp = proc_name_compare(len, name, de);
		if (cmp < 0)
			node = node->rb_left;
		else if (cmp > 0)
			node = node->rb_right;
		else
			return de;
	}
	return nullptr;
}

int proc_entry_resolve_parent(const char *name, proc_entry **ret, const char **residual)
{
	proc_entry *de = *ret ? *ret : &proc_root_entry;
	const char *cp = name;
	for (const char *next; (next = strchr(cp, '/')); cp = next + 1) {
		de = proc_entry_find_child(de, cp, static_cast<unsigned int>(next - cp));
		if (!de)
			return -ENOENT;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

void proc_entry_put(proc_entry *de)
{
	if (!atomic_dec_and_test(&de->count))
		return;
	proc_inum_release(de->low_ino);
	proc_entry_free(de);
}

bool proc_entry_use(proc_entry *de)
{
	int v = atomic_read(&de->in_use);
	for (;;) {
		if (v < 0)
			return false;
		int old = atomic_cmpxchg(&de->in_use, v, v + 1);
		if (old == v)
			return true;
		v = old;
	}
}

void proc_entry_unuse(proc_entry *de)
{
	if (atomic_dec_return(&de->in_use) == PDE_IN_USE_BIAS)
		complete(de->pde_unload_completion);
}

void proc_entry_drain(proc_entry *de)
{
	completion c;
	init_completion(&c);
	de->pde_unload_completion = &c;
	if (atomic_add_return(PDE_IN_USE_BIAS, &de->in_use) != PDE_IN_USE_BIAS)
		wait_for_completion(&c);
	while (!list_empty(&de->pde_openers)) {
		proc_entry_opener *opener = list_first_entry(&de->pde_openers, proc_entry_opener, lh);
		proc_entry_close_opener(de, opener);
	}
}

void proc_entry_close_opener(proc_entry *de, proc_entry_opener *opener)
{
	if (opener->closing) {
		// Another task runs this file's release: wait until it is done.
		completion c;
		init_completion(&c);
		opener->c = &c;
		wait_for_completion(&c);
		return;
	}
	opener->closing = 1;
	filp *file = opener->file;
	de->proc_fops->release(file_inode(file), file);
	list_del_init(&opener->lh);
	if (opener->c)
		complete(opener->c);
	kfree(opener);
}

// --- Creation and removal -------------------------------------------

proc_entry *proc_create_data(const char *name, umode_t mode, proc_entry *parent, const file_ops *fops,
			     void *data)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if (!S_ISREG(mode))
		return nullptr;
	if ((mode & S_IALLUGO) == 0)
		mode |= 0444;
	proc_entry *de = proc_entry_alloc(&parent, name, mode, 1);
	if (!de)
		return nullptr;
	de->proc_fops = fops;
	de->data = data;
	de->proc_iops = &proc_file_entry_inode_ops;
	if (proc_entry_link(parent, de)) {
		proc_entry_free(de);
		return nullptr;
	}
	return de;
}

proc_entry *proc_mkdir_data(const char *name, umode_t mode, proc_entry *parent, void *data)
{
	if (mode == 0)
		mode = 0555;
	proc_entry *de = proc_entry_alloc(&parent, name, S_IFDIR | mode, 2);
	if (!de)
		return nullptr;
	de->data = data;
	de->proc_iops = &proc_dir_entry_inode_ops;
	de->proc_fops = &proc_dir_entry_file_ops;
	return proc_entry_link_dir(parent, de);
}

proc_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

proc_entry *proc_mkdir(const char *name, proc_entry *parent) { return proc_mkdir_data(name, 0, parent, nullptr); }

proc_entry *proc_symlink(const char *name, proc_entry *parent, const char *dest)
{
	proc_entry *de = proc_entry_alloc(&parent, name, S_IFLNK | 0777, 1);
	if (!de)
		return nullptr;
	de->data = kstrdup(dest, GFP_KERNEL);
	if (!de->data) {
		kfree(de);
		return nullptr;
	}
	de->size = static_cast<loff_t>(strlen(dest));
	de->proc_iops = &proc_link_entry_inode_ops;
	if (proc_entry_link(parent, de)) {
		proc_entry_free(de);
		return nullptr;
	}
	return de;
}

proc_entry *proc_mount_point_create(const char *name)
{
	proc_entry *parent = nullptr;
	proc_entry *de = proc_entry_alloc(&parent, name, S_IFDIR | 0555, 2);
	if (!de)
		return nullptr;
	return proc_entry_link_dir(parent, de);
}

void remove_proc_entry(const char *name, proc_entry *parent)
{
	const char *fn;
	if (proc_entry_resolve_parent(name, &parent, &fn))
		return;
	proc_entry *de = proc_entry_find_child(parent, fn, static_cast<unsigned int>(strlen(fn)));
	if (!de)
		return;
	proc_entry_unlink(parent, de);
	proc_entry_retire(de);
	proc_entry_put(de);
}

int remove_proc_subtree(const char *name, proc_entry *parent)
{
	const char *fn;
	if (proc_entry_resolve_parent(name, &parent, &fn))
		return -ENOENT;
	proc_entry *root = proc_entry_find_child(parent, fn, static_cast<unsigned int>(strlen(fn)));
	if (!root)
		return -ENOENT;
	proc_entry_unlink(parent, root);
	proc_entry *de = root;
	for (;;) {
		proc_entry *next = subdir_first(de);
		if (next) {
			proc_entry_unlink(de, next);
			de = next;
			continue;
		}
		proc_entry *up = de->parent;
		proc_entry_retire(de);
		if (de == root)
			break;
		proc_entry_put(de);
		de = up;
	}
	proc_entry_put(root);
	return 0;
}

void proc_remove(proc_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}

void *PDE_DATA(const inode_cache *inode) { return PDE(inode)->data; }
void *proc_get_parent_data(const inode_cache *inode) { return PDE(inode)->parent->data; }
void proc_set_size(proc_entry *de, loff_t size) { de->size = size; }
void proc_set_user(proc_entry *de, u32 uid, u32 gid)
{
	de->uid = uid;
	de->gid = gid;
}

// --- Registry directories -------------------------------------------

bool dir_emit_dots(filp *file, dir_walk_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, file_inode(file)->ino, S_IFDIR >> 12))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, file->path.dentry->parent->inode->ino, S_IFDIR >> 12))
			return false;
		ctx->pos = 2;
	}
	return true;
}

dentry *proc_entry_lookup_in(proc_entry *de, inode_cache *dir, dentry *entry)
{
	proc_entry *child = proc_entry_find_child(de, entry->name, entry->name_len);
	if (!child)
		return ERR_PTR<dentry>(-ENOENT);
	inode_cache *inode = proc_entry_make_inode(dir->sb, pde_get(child));
	if (!inode)
		return ERR_PTR<dentry>(-ENOMEM);
	d_set_d_op(entry, &proc_simple_dentry_ops);
	d_add(entry, inode);
	return nullptr;
}

int proc_entry_iterate_from(proc_entry *de, filp *file, dir_walk_context *ctx)
{
	if (!dir_emit_dots(file, ctx))
		return 0;
	proc_entry *ent = subdir_first(de);
	for (loff_t i = ctx->pos - 2; ent && i > 0; i--)
		ent = subdir_next(ent);
	while (ent) {
		pde_get(ent);
		if (!dir_emit(ctx, ent->name, ent->namelen, ent->low_ino, dt_type_of(ent->mode))) {
			proc_entry_put(ent);
			return 0;
		}
		ctx->pos++;
		proc_entry *next;
		if (ent->nlink) {
			next = subdir_next(ent);
		} else {
			// Removed while the emit slept: find the position again.
			next = subdir_first(de);
			for (loff_t i = ctx->pos - 2; next && i > 0; i--)
				next = subdir_next(next);
		}
		proc_entry_put(ent);
		ent = next;
	}
	return 1;
}

int proc_entry_setattr(dentry *entry, void *arg)
{
	inode_cache *inode = entry->inode;
	proc_entry *de = PDE(inode);
	int err = proc_setattr_apply(inode, static_cast<attr_change_request *>(arg));
	if (err)
		return err;
	// Kept in the entry, so that the next inode shows it too.
	de->uid = inode->uid;
	de->gid = inode->gid;
	de->mode = inode->mode;
	return 0;
}

int proc_entry_getattr(vfs_mount *, dentry *entry, void *stat)
{
	inode_cache *inode = entry->inode;
	proc_entry *de = PDE(inode);
	if (de && de->nlink)
		set_nlink(inode, de->nlink);
	generic_fillattr(inode, static_cast<file_attributes *>(stat));
	return 0;
}

int proc_setattr_apply(inode_cache *inode, attr_change_request *attr)
{
	int err = inode_change_ok(inode, attr);
	if (err)
		return err;
	setattr_copy(inode, attr);
	mark_inode_dirty(inode);
	return 0;
}

const inode_ops proc_dir_entry_inode_ops = {
	.lookup = proc_entry_dir_lookup,
	.setattr = proc_entry_setattr,
	.getattr = proc_entry_getattr,
};

const file_ops proc_dir_entry_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_entry_dir_iterate,
};

const inode_ops proc_file_entry_inode_ops = {
	.setattr = proc_entry_setattr,
};

}  // namespace quarn
