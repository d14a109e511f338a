// The path walk: from the root, the working directory or a descriptor's
// directory, component by component through the dentry cache, asking the
// file system for what the cache does not know, crossing mounts both
// ways and following symbolic links within their limits.
//
// The walk holds a reference on where it stands. One processor without
// preemption: a cached step costs a reference swap and no lock; the
// parent directory's mutex is taken only around the file system's lookup.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"

namespace quarn {

void path_get(const vfs_path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(const vfs_path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

void nd_set_link(path_walk_state *walk, const char *link) { walk->saved_names[walk->depth] = link; }
const char *nd_get_link(const path_walk_state *walk) { return walk->saved_names[walk->depth]; }

namespace {

void path_put_if_other_mount(const vfs_path *path, const path_walk_state *walk)
{
	dput(path->dentry);
	if (path->mnt != walk->path.mnt)
		mntput(path->mnt);
}

void set_root(path_walk_state *walk) { fs_get_root(get_current()->fs, &walk->root); }

// Search permission. A directory searchable by owner, group and others
// under the generic check passes whoever asks: inode_permission would
// find its execute bit whichever class the caller falls in, and searching
// writes nothing, so neither the read-only nor the immutable rule applies.
int may_lookup(path_walk_state *walk)
{
	inode_cache *inode = walk->inode;
	if ((inode->opflags & INODE_OPF_GENERIC_PERM) && (inode->mode & 0111) == 0111)
		return 0;
	return inode_permission(inode, ACCESS_EXEC);
}

}  // namespace

void path_to_next(path_walk_state *walk, const vfs_path *path)
{
	dput(walk->path.dentry);
	if (walk->path.mnt != path->mnt)
		mntput(walk->path.mnt);
	walk->path.mnt = path->mnt;
	walk->path.dentry = path->dentry;
}

void namei_jump_to_path(path_walk_state *walk, const vfs_path *path)
{
	path_put(&walk->path);
	walk->path = *path;
	walk->inode = path->dentry->inode;
	walk->flags |= WALK_JUMPED;
}

// --- Mount crossing -------------------------------------------------

int follow_up(vfs_path *path)
{
	mnt_cache *m = real_mount(path->mnt);
	mnt_cache *parent = m->mnt_parent;
	if (parent == m)
		return 0;
	mntget(&parent->mnt);
	dentry *mp = dget(m->mnt_mountpoint);
	dput(path->dentry);
	path->dentry = mp;
	mntput(path->mnt);
	path->mnt = &parent->mnt;
	return 1;
}

int follow_down_one(vfs_path *path)
{
	vfs_mount *mounted = mount_lookup_child(path);
	if (!mounted)
		return 0;
	dput(path->dentry);
	mntput(path->mnt);
	path->mnt = mounted;
	path->dentry = dget(mounted->mnt_root);
	return 1;
}

int follow_down(vfs_path *path)
{
	for (;;) {
		u32 flags = path->dentry->flags;
		if (!(flags & DENTRY_MANAGED))
			break;
		if (flags & DENTRY_MANAGE_TRANSIT) {
			int ret = path->dentry->ops->manage_transit(path->dentry, false);
			if (ret < 0)
				return ret == -EISDIR ? 0 : ret;
		}
		if (flags & DENTRY_MOUNTED) {
			if (!follow_down_one(path))
				break;
			continue;
		}
		break;
	}
	return 0;
}

namespace {

void path_follow_mounts(vfs_path *path)
{
	while (d_mountpoint(path->dentry))
		if (!follow_down_one(path))
			break;
}

}  // namespace

int path_cross_managed(vfs_path *path, unsigned int flags)
{
	vfs_mount *start = path->mnt;
	bool need_mntput = false;
	int ret = 0;
	unsigned int managed;
	while ((managed = path->dentry->flags) & DENTRY_MANAGED) {
		if (managed & DENTRY_MANAGE_TRANSIT) {
			ret = path->dentry->ops->manage_transit(path->dentry, false);
			if (ret < 0)
				break;
		}
		if (managed & DENTRY_MOUNTED) {
			vfs_mount *mounted = mount_lookup_child(path);
			if (mounted) {
				dput(path->dentry);
				if (need_mntput)
					mntput(path->mnt);
				path->mnt = mounted;
				path->dentry = dget(mounted->mnt_root);
				need_mntput = true;
				continue;
			}
		}
		if (managed & DENTRY_NEED_AUTOMOUNT) {
			// Automount points need an automount operation; none is
			// triggered by a walk that only looks at the entry.
			if (!path->dentry->ops || !path->dentry->ops->automount) {
				ret = -EREMOTE;
				break;
			}
			if (!(flags & (WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT)) &&
			    path->dentry->inode) {
				ret = -EISDIR;
				break;
			}
			task_struct *t = get_current();
			if (++t->total_link_count >= static_cast<int>(MAX_TOTAL_LINKS)) {
				ret = -ELOOP;
				break;
			}
			vfs_mount *mnt = path->dentry->ops->automount(path);
			if (IS_ERR(mnt)) {
				ret = static_cast<int>(PTR_ERR(mnt));
				if (ret == -EISDIR && (flags & WALK_PARENT))
					ret = -EREMOTE;
				break;
			}
			if (!mnt)
				continue;
			// The place may lose its mount reference while it is locked.
			if (!need_mntput) {
				mntget(path->mnt);
				need_mntput = true;
			}
			ret = mount_finish_auto(mnt, path);
			if (ret == -EBUSY) {
				// Someone else mounted here meanwhile: cross theirs.
				ret = 0;
				continue;
			}
			if (ret)
				break;
			path_put(path);
			path->mnt = mnt;
			path->dentry = dget(mnt->mnt_root);
			continue;
		}
		break;
	}
	if (need_mntput && path->mnt == start)
		mntput(path->mnt);
	if (ret == -EISDIR)
		ret = 0;
	return ret < 0 ? ret : need_mntput;
}

// --- Component steps ------------------------------------------------

bool path_is_connected(const vfs_path *path)
{
	vfs_mount *mnt = path->mnt;
	if (mnt->mnt_root == mnt->mnt_sb->s_root)
		return true;
	return dentry_is_below(path->dentry, mnt->mnt_root);
}

int path_dotdot(path_walk_state *walk)
{
	if (!walk->root.mnt)
		set_root(walk);
	for (;;) {
		if (walk->path.dentry == walk->root.dentry && walk->path.mnt == walk->root.mnt)
			break;
		if (walk->path.dentry != walk->path.mnt->mnt_root) {
			dentry *old = walk->path.dentry;
			walk->path.dentry = dget_parent(old);
			dput(old);
			if (!path_is_connected(&walk->path))
				return -ENOENT;
			break;
		}
		if (!follow_up(&walk->path))
			break;
	}
	path_follow_mounts(&walk->path);
	walk->inode = walk->path.dentry->inode;
	return 0;
}

dentry *dir_lookup_real(inode_cache *dir, dentry *d, unsigned int flags)
{
	if (dir->flags & IFLAG_DEAD) {
		dput(d);
		return ERR_PTR<dentry>(-ENOENT);
	}
	if (!dir->ops->lookup) {
		dput(d);
		return ERR_PTR<dentry>(-ENOTDIR);
	}
	dentry *old = dir->ops->lookup(dir, d, flags);
	if (old) {
		dput(d);
		d = old;
	}
	return d;
}

namespace {

// The found entry becomes the path, with the mounts on it crossed.
int step_onto(path_walk_state *walk, vfs_path *path, dentry *d)
{
	path->mnt = walk->path.mnt;
	path->dentry = d;
	// Most entries have no mount on them and manage nothing.
	if (!(d->flags & DENTRY_MANAGED))
		return 0;
	int err = path_cross_managed(path, walk->flags);
	if (err < 0) {
		path_put_if_other_mount(path, walk);
		return err;
	}
	if (err)
		walk->flags |= WALK_JUMPED;
	return 0;
}

// The cached entry of walk->last: 0 (the path stepped onto it), 1 when
// it is not cached, or an error. Inlined into the component walk, the
// walk's hottest step (with walk_component, 218 instructions of a stat64
// of a cached file).
__attribute__((always_inline)) inline int lookup_fast(path_walk_state *walk, vfs_path *path, inode_cache **inode)
{
	dentry *d = dcache_lookup_locked(walk->path.dentry, &walk->last);
	if (!d)
		return 1;
	if (d->flags & DENTRY_OP_REVALIDATE) {
		int status = d->ops->revalidate(d, walk->flags);
		if (status <= 0) {
			if (status == 0) {
				d_invalidate(d);
				dput(d);
				return 1;
			}
			dput(d);
			return status;
		}
	}
	if (d_is_negative(d)) {
		dput(d);
		return -ENOENT;
	}
	int err = step_onto(walk, path, d);
	if (!err)
		*inode = path->dentry->inode;
	return err;
}

}  // namespace

int path_lookup_fast(path_walk_state *walk, vfs_path *path, inode_cache **inode)
{
	return lookup_fast(walk, path, inode);
}

namespace {

int path_lookup_slow(path_walk_state *walk, vfs_path *path)
{
	dentry *parent = walk->path.dentry;
	inode_cache *dir = parent->inode;
	mutex_lock(&dir->i_mutex);
	bool need_lookup;
	dentry *d = dcache_lookup_or_alloc(parent, &walk->last, walk->flags, &need_lookup);
	if (!IS_ERR(d) && need_lookup)
		d = dir_lookup_real(dir, d, walk->flags);
	mutex_unlock(&dir->i_mutex);
	if (IS_ERR(d))
		return static_cast<int>(PTR_ERR(d));
	return step_onto(walk, path, d);
}


// Walks a normal component: 0 moved, 1 a link to follow (in link),
// negative an error. Inlined into the walk's loops (stat64 of a cached
// file, open + close of a path).
__attribute__((always_inline)) inline int walk_component(path_walk_state *walk, bool follow, vfs_path *link)
{
	vfs_path path;
	inode_cache *inode;
	if (walk->last_type != COMPONENT_NORMAL) {
		if (walk->last_type == COMPONENT_DOTDOT)
			return path_dotdot(walk);
		return 0;
	}
	int err = lookup_fast(walk, &path, &inode);
	if (err > 0) {
		err = path_lookup_slow(walk, &path);
		if (err < 0)
			return err;
		inode = path.dentry->inode;
	} else if (err < 0) {
		return err;
	}
	if (d_is_negative(path.dentry)) {
		path_to_next(walk, &path);
		return -ENOENT;
	}
	if (d_is_symlink(path.dentry) && follow) {
		*link = path;
		return 1;
	}
	path_to_next(walk, &path);
	walk->inode = inode;
	return 0;
}

}  // namespace

// Entering a link: the limits, the follow_link slot, a jump to the root
// for an absolute body, and the body's components but the last. The
// link stays held (its body is walk->last's text) until link_leave.
int link_enter(path_walk_state *walk, vfs_path *link, held_link *held)
{
	task_struct *t = get_current();
	if (t->link_count >= static_cast<int>(MAX_NESTED_LINKS) || walk->depth >= MAX_NESTED_LINKS ||
	    t->total_link_count >= static_cast<int>(MAX_TOTAL_LINKS)) {
		path_put_if_other_mount(link, walk);
		return -ELOOP;
	}
	cond_resched();
	t->total_link_count++;
	if (link->mnt == walk->path.mnt)
		mntget(link->mnt);
	held->link = *link;
	held->cookie = nullptr;
	walk->depth++;
	walk->saved_names[walk->depth] = nullptr;
	walk->last_type = COMPONENT_LINK;
	t->link_count++;
	dentry *ld = link->dentry;
	const char *cookie = ld->inode->ops->follow_link(ld, walk);
	int err = 0;
	if (IS_ERR(cookie)) {
		err = static_cast<int>(PTR_ERR(cookie));
		cookie = nullptr;
	}
	held->cookie = const_cast<char *>(cookie);
	const char *s = err ? nullptr : nd_get_link(walk);
	if (IS_ERR(s)) {
		err = static_cast<int>(PTR_ERR(s));
	} else if (s) {
		if (*s == '/') {
			if (!walk->root.mnt)
				set_root(walk);
			path_put(&walk->path);
			walk->path = walk->root;
			path_get(&walk->root);
			walk->flags |= WALK_JUMPED;
			walk->last_type = COMPONENT_ROOT;
		}
		walk->inode = walk->path.dentry->inode;
		err = path_walk_components(s, walk);
	}
	t->link_count--;
	if (err)
		link_leave(walk, held);
	return err;
}

void link_leave(path_walk_state *walk, held_link *held)
{
	dentry *ld = held->link.dentry;
	if (ld->inode->ops->put_link && held->cookie)
		ld->inode->ops->put_link(ld, walk, held->cookie);
	path_put(&held->link);
	walk->depth--;
}

// A link in a middle component: entered one nesting level deeper, its
// body's last component always followed. A chain of links at the body's
// end stays at that level: each link is left (its body is no longer
// needed once the name it ends with is looked up) before the next is
// entered, so a level holds one saved body.
int follow_intermediate(path_walk_state *walk, vfs_path *link)
{
	vfs_path next = *link;
	for (;;) {
		held_link held;
		int err = link_enter(walk, &next, &held);
		if (err)
			return err;
		err = walk_component(walk, true, &next);
		link_leave(walk, &held);
		if (err <= 0)
			return err;
	}
}

// Splits and walks every component but the last.
int path_walk_components(const char *name, path_walk_state *walk)
{
	while (*name == '/')
		name++;
	if (!*name)
		return 0;
	for (;;) {
		int err = may_lookup(walk);
		if (err)
			return err;
		u32 hash = 0;
		unsigned int len = 0;
		while (name[len] && name[len] != '/') {
			hash = partial_name_hash(static_cast<u8>(name[len]), hash);
			len++;
		}
		int type = COMPONENT_NORMAL;
		if (name[0] == '.') {
			if (len == 1)
				type = COMPONENT_DOT;
			else if (len == 2 && name[1] == '.') {
				type = COMPONENT_DOTDOT;
				walk->flags |= WALK_JUMPED;
			}
		}
		walk->last.hash = hash;
		walk->last.len = len;
		walk->last.name = name;
		if (type == COMPONENT_NORMAL) {
			walk->flags &= ~WALK_JUMPED;
			dentry *parent = walk->path.dentry;
			if (parent->flags & DENTRY_OP_HASH) {
				err = parent->ops->hash(parent, &walk->last);
				if (err < 0)
					return err;
			}
		}
		walk->last_type = type;
		const char *rest = name + len;
		while (*rest == '/')
			rest++;
		if (!*rest)
			return 0;
		vfs_path link;
		err = walk_component(walk, true, &link);
		if (err > 0)
			err = follow_intermediate(walk, &link);
		if (err < 0)
			return err;
		if (!d_can_lookup(walk->path.dentry))
			return -ENOTDIR;
		name = rest;
	}
}

int path_walk_start(int dfd, const char *name, unsigned int flags, path_walk_state *walk)
{
	walk->last_type = COMPONENT_ROOT;
	walk->flags = flags | WALK_JUMPED | WALK_PARENT;
	walk->depth = 0;
	walk->base = nullptr;
	if (flags & WALK_ROOT) {
		dentry *root = walk->root.dentry;
		if (*name) {
			if (!d_can_lookup(root))
				return -ENOTDIR;
			int err = inode_permission(root->inode, ACCESS_EXEC);
			if (err)
				return err;
		}
		walk->path = walk->root;
		path_get(&walk->path);
		walk->inode = walk->path.dentry->inode;
		get_current()->total_link_count = 0;
		return 0;
	}
	walk->root.mnt = nullptr;
	walk->root.dentry = nullptr;
	fs_cache *fs = get_current()->fs;
	if (*name == '/') {
		// The root field is taken only when ".." or an absolute link needs it.
		if (!fs || !fs->root.dentry)
			return -ENOENT;
		fs_get_root(fs, &walk->path);
	} else if (dfd == AT_FDCWD) {
		if (!fs || !fs->pwd.dentry)
			return -ENOENT;
		fs_get_pwd(fs, &walk->path);
	} else {
		fd_handle h = fd_get_light_raw(static_cast<unsigned int>(dfd));
		filp *f = h.file();
		if (!f)
			return -EBADF;
		if (*name && !d_can_lookup(f->path.dentry)) {
			fdput(h);
			return -ENOTDIR;
		}
		walk->path = f->path;
		path_get(&walk->path);
		fdput(h);
	}
	walk->inode = walk->path.dentry->inode;
	get_current()->total_link_count = 0;
	return 0;
}

void path_walk_cleanup(path_walk_state *walk)
{
	if (!(walk->flags & WALK_ROOT) && walk->root.mnt) {
		path_put(&walk->root);
		walk->root.mnt = nullptr;
	}
}

void path_walk_terminate(path_walk_state *walk) { path_put(&walk->path); }

int path_walk_complete(path_walk_state *walk)
{
	dentry *d = walk->path.dentry;
	if (!(walk->flags & WALK_JUMPED) || !(d->flags & DENTRY_OP_WEAK_REVALIDATE))
		return 0;
	int status = d->ops->revalidate_weak(d, walk->flags);
	if (status > 0)
		return 0;
	return status ? status : -ESTALE;
}

int path_walk_lookup(int dfd, const char *name, unsigned int flags, path_walk_state *walk)
{
	int err = path_walk_start(dfd, name, flags, walk);
	if (err)
		goto out;
	err = path_walk_components(name, walk);
	if (err) {
		path_walk_terminate(walk);
		goto out;
	}
	if (!(flags & WALK_PARENT)) {
		walk->flags &= ~WALK_PARENT;
		held_link held;
		bool holding = false;
		for (;;) {
			if (walk->last_type == COMPONENT_NORMAL && walk->last.name[walk->last.len])
				walk->flags |= WALK_FOLLOW | WALK_DIRECTORY;
			vfs_path link;
			err = walk_component(walk, walk->flags & WALK_FOLLOW, &link);
			if (holding) {
				link_leave(walk, &held);
				holding = false;
			}
			if (err <= 0)
				break;
			err = link_follow_permitted(&link, walk);
			if (err) {
				path_put_if_other_mount(&link, walk);
				break;
			}
			walk->flags |= WALK_PARENT;
			err = link_enter(walk, &link, &held);
			walk->flags &= ~WALK_PARENT;
			if (err)
				break;
			holding = true;
		}
		if (err) {
			path_walk_terminate(walk);
			goto out;
		}
		err = path_walk_complete(walk);
		if (err) {
			path_walk_terminate(walk);
			goto out;
		}
		if ((walk->flags & WALK_DIRECTORY) && !d_can_lookup(walk->path.dentry)) {
			path_walk_terminate(walk);
			err = -ENOTDIR;
		}
	}
out:
	path_walk_cleanup(walk);
	return err;
}

// --- Entry points ---------------------------------------------------

int filename_lookup(int dfd, pathname_record *name, unsigned int flags, vfs_path *path)
{
	path_walk_state walk;
	int err = path_walk_lookup(dfd, name->name, flags, &walk);
	if (err == -ESTALE)
		err = path_walk_lookup(dfd, name->name, flags | WALK_REVAL, &walk);
	if (!err)
		*path = walk.path;
	return err;
}

int kern_path(const char *name, unsigned int flags, vfs_path *path)
{
	pathname_record *n = pathname_from_kernel_string(name);
	if (IS_ERR(n))
		return static_cast<int>(PTR_ERR(n));
	int err = filename_lookup(AT_FDCWD, n, flags, path);
	pathname_put(n);
	return err;
}

int vfs_path_lookup(dentry *d, vfs_mount *mnt, const char *name, unsigned int flags, vfs_path *path)
{
	pathname_record *n = pathname_from_kernel_string(name);
	if (IS_ERR(n))
		return static_cast<int>(PTR_ERR(n));
	path_walk_state walk;
	walk.root.dentry = d;
	walk.root.mnt = mnt;
	int err = path_walk_lookup(-1, n->name, flags | WALK_ROOT, &walk);
	if (!err)
		*path = walk.path;
	pathname_put(n);
	return err;
}

int user_path_lookup_flags(int dfd, user_ptr<const char> name, unsigned int flags, vfs_path *path,
			   int *empty)
{
	// Most names are short: they are walked from the stack, without a
	// names_cache object.
	char buf[PATHNAME_SHORT_MAX];
	pathname_record rec;
	int r = pathname_from_user_short(name, static_cast<int>(flags), empty, buf, sizeof(buf), &rec);
	if (r <= 0)
		return r ? r : filename_lookup(dfd, &rec, flags, path);
	pathname_record *n = pathname_from_user_flags(name, static_cast<int>(flags), empty);
	if (IS_ERR(n))
		return static_cast<int>(PTR_ERR(n));
	int err = filename_lookup(dfd, n, flags, path);
	pathname_put(n);
	return err;
}

int user_path_at(int dfd, user_ptr<const char> name, unsigned int flags, vfs_path *path)
{
	return user_path_lookup_flags(dfd, name, flags, path, nullptr);
}

pathname_record *user_parent_lookup(int dfd, user_ptr<const char> name, path_walk_state *walk,
				    unsigned int flags)
{
	pathname_record *n = pathname_from_user(name);
	if (IS_ERR(n))
		return n;
	int err = path_walk_lookup(dfd, n->name, WALK_PARENT | (flags & WALK_REVAL), walk);
	if (err) {
		pathname_put(n);
		return ERR_PTR<pathname_record>(err);
	}
	return n;
}

dentry *lookup_one_len(const char *name, dentry *base, int len)
{
	name_record this_name = {0, static_cast<u32>(len), name};
	if (!len)
		return ERR_PTR<dentry>(-EACCES);
	if (name[0] == '.' && (len < 2 || (len == 2 && name[1] == '.')))
		return ERR_PTR<dentry>(-EACCES);
	for (int i = 0; i < len; i++) {
		if (name[i] == '/' || !name[i])
			return ERR_PTR<dentry>(-EACCES);
		this_name.hash = partial_name_hash(static_cast<u8>(name[i]), this_name.hash);
	}
	if (base->flags & DENTRY_OP_HASH) {
		int err = base->ops->hash(base, &this_name);
		if (err < 0)
			return ERR_PTR<dentry>(err);
	}
	int err = inode_permission(base->inode, ACCESS_EXEC);
	if (err)
		return ERR_PTR<dentry>(err);
	bool need_lookup;
	dentry *d = dcache_lookup_or_alloc(base, &this_name, 0, &need_lookup);
	if (!IS_ERR(d) && need_lookup)
		d = dir_lookup_real(base->inode, d, 0);
	return d;
}

}  // namespace quarn
