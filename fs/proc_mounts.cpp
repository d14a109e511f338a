// The mount tables of a process: /proc/<pid>/mounts (six columns per
// mount), mountinfo (ids, device numbers, roots and propagation state) and
// mountstats, as seen from the task's root at open time. Sequence files
// over the namespace's mount list; pollable for changes of the tree.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "poll.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "task.h"

namespace quarn {

// The task of a per-process proc inode, referenced (the proc code's).
task_struct *get_proc_task(const inode_cache *inode);

namespace {

// The private data of an open mount table: seq_open reuses the first
// member, seq_release frees the whole record.
struct proc_mounts_state {
	seq_file_state m;
	mount_namespace *ns;
	vfs_path root;
	list_link *cached_mount;
	u64 cached_event;
	loff_t cached_index;
};

proc_mounts_state *proc_mounts_of(seq_file_state *m) { return container_of(m, &proc_mounts_state::m); }

// --- Iterator (the tree's reader lock from start to stop) ----------------

void *mounts_start(seq_file_state *m, loff_t *pos)
{
	proc_mounts_state *p = proc_mounts_of(m);
	down_read(&mount_tree_rwsem);
	if (p->cached_event == p->ns->event) {
		list_link *v = p->cached_mount;
		if (*pos == p->cached_index)
			return v;
		if (*pos == p->cached_index + 1) {
			v = seq_list_next(v, &p->ns->list, &p->cached_index);
			return p->cached_mount = v;
		}
	}
	p->cached_event = p->ns->event;
	p->cached_mount = seq_list_start(&p->ns->list, *pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

void *mounts_next(seq_file_state *m, void *v, loff_t *pos)
{
	proc_mounts_state *p = proc_mounts_of(m);
	list_link *next = static_cast<list_link *>(v)->next;
	p->cached_index = ++*pos;
	return p->cached_mount = next == &p->ns->list ? nullptr : next;
}

void mounts_stop(seq_file_state *, void *) { up_read(&mount_tree_rwsem); }

// --- Common pieces of the lines ------------------------------------------------
//
// Every name and path of the tables is escaped with one fixed set, space,
// tab, newline and backslash (written as a backslash and three octal
// digits): it is spelled out here, so that a character costs a few
// compares. A piece that does not fit marks the buffer as overflowed, and
// the read loop produces the line again in a larger one.

// Whether a character is written as itself: two compares and no branch,
// so that letters and digits cost the same.
inline bool mount_plain(char c)
{
	u8 u = static_cast<u8>(c);
	return (u > ' ') & (u != '\\');
}

inline bool mount_escaped(char c)
{
	u8 u = static_cast<u8>(c);
	return u == ' ' || u == '\t' || u == '\n' || u == '\\';
}

// Characters written without a bound check while the buffer has room
// for that many escaped ones.
constexpr int MOUNT_ESCAPE_RUN = 16;

inline char *put_octal(char *p, char c)
{
	p[0] = '\\';
	p[1] = static_cast<char>('0' + ((c & 0300) >> 6));
	p[2] = static_cast<char>('0' + ((c & 070) >> 3));
	p[3] = static_cast<char>('0' + (c & 07));
	return p + 4;
}

// The pieces of a table line below are inlined into the three line
// printers: reading /proc/self/mounts costs 30 instructions a line more
// with them called.
__attribute__((always_inline)) inline void put_escaped(seq_file_state *m, const char *s)
{
	char *p = m->buf + m->count;
	char *end = m->buf + m->size;
	for (;;) {
		// With room for a run of escaped characters, a run of names goes
		// without the bound check: a lower-case letter costs a load, one
		// compare and a store.
		char *run_end = end - 4 * MOUNT_ESCAPE_RUN;
		const char *run_stop = s + MOUNT_ESCAPE_RUN;
		if (p <= run_end) {
			while (s != run_stop) {
				char c = *s++;
				if (static_cast<u8>(c) > '\\') {
					*p++ = c;
					continue;
				}
				if (!c)
					goto done;
				if (mount_plain(c) || !mount_escaped(c))
					*p++ = c;
				else
					p = put_octal(p, c);
			}
			continue;
		}
		char c = *s++;
		if (!c)
			break;
		if (!mount_escaped(c)) {
			if (p >= end)
				goto overflow;
			*p++ = c;
		} else {
			if (p + 3 >= end)
				goto overflow;
			p = put_octal(p, c);
		}
	}
done:
	m->count = static_cast<size_t>(p - m->buf);
	return;
overflow:
	m->count = m->size;
}

// Text known at compile time, without measuring it.
template <size_t N>
inline void put_text(seq_file_state *m, const char (&text)[N])
{
	if (m->count + N - 1 < m->size) {
		// Short and known: stores the compiler lays out itself.
		char *p = m->buf + m->count;
		for (size_t i = 0; i < N - 1; i++)
			p[i] = text[i];
		m->count += N - 1;
	} else {
		m->count = m->size;
	}
}

inline void put_char(seq_file_state *m, char c)
{
	if (m->count < m->size)
		m->buf[m->count++] = c;
}

// The mount point as the file's root sees it, escaped: one walk up the
// tree writes it backwards at the end of the free part of the buffer, then
// it moves down to its place. The walk's rules are those of the path text
// (a mount is crossed at its root to its mountpoint, a name ends at a NUL
// in it); a point that does not lead to the file's root (outside it, or a
// disconnected entry) makes the line disappear (SEQ_SKIP). Every table
// line has one, so this is the tables' hot path.
__attribute__((always_inline)) inline int put_mount_point(seq_file_state *m, vfs_mount *mnt, const vfs_path *root)
{
	char *start = m->buf + m->count;
	char *w = m->buf + m->size;
	dentry *d = mnt->mnt_root;
	mnt_cache *r = real_mount(mnt);
	while (d != root->dentry || &r->mnt != root->mnt) {
		if (d == r->mnt.mnt_root || IS_ROOT(d)) {
			if (d != r->mnt.mnt_root || r == r->mnt_parent)
				return SEQ_SKIP;
			d = r->mnt_mountpoint;
			r = r->mnt_parent;
			continue;
		}
		const char *name = d->name;
		u32 n = d->name_len;
		// Room for every character escaped, and the slash.
		if (static_cast<size_t>(w - start) <= 4 * n + 1)
			goto overflow;
		// Written from the end; a NUL inside the name ends it there, and
		// what was written after it goes.
		char *component_end = w;
		while (n--) {
			char c = name[n];
			if (mount_plain(c)) {
				*--w = c;
			} else if (!c) {
				w = component_end;
			} else if (mount_escaped(c)) {
				w -= 4;
				put_octal(w, c);
			} else {
				*--w = c;
			}
		}
		*--w = '/';
		d = d->parent;
	}
	if (w == m->buf + m->size) {
		if (w == start)
			goto overflow;
		*--w = '/';
	}
	{
		size_t len = static_cast<size_t>(m->buf + m->size - w);
		// The line must keep a byte after it to count as fitting.
		if (len >= static_cast<size_t>(m->buf + m->size - start))
			goto overflow;
		memmove(start, w, len);
		m->count += len;
	}
	return 0;
overflow:
	m->count = m->size;
	return 0;
}

__attribute__((always_inline)) inline void show_sb_opts(seq_file_state *m, const super_block *sb)
{
	unsigned long flags = sb->s_flags;
	if (!(flags & (MS_SYNCHRONOUS | MS_DIRSYNC | MS_MANDLOCK | MS_LAZYTIME)))
		return;
	if (flags & MS_SYNCHRONOUS)
		put_text(m, ",sync");
	if (flags & MS_DIRSYNC)
		put_text(m, ",dirsync");
	if (flags & MS_MANDLOCK)
		put_text(m, ",mand");
	if (flags & MS_LAZYTIME)
		put_text(m, ",lazytime");
}

__attribute__((always_inline)) inline void show_mnt_opts(seq_file_state *m, const vfs_mount *mnt)
{
	int flags = mnt->mnt_flags;
	if (flags & mntf_nosuid)
		put_text(m, ",nosuid");
	if (flags & mntf_nodev)
		put_text(m, ",nodev");
	if (flags & mntf_noexec)
		put_text(m, ",noexec");
	if (flags & mntf_noatime)
		put_text(m, ",noatime");
	if (flags & mntf_nodiratime)
		put_text(m, ",nodiratime");
	if (flags & mntf_relatime)
		put_text(m, ",relatime");
}

__attribute__((always_inline)) inline void show_type(seq_file_state *m, const super_block *sb)
{
	put_escaped(m, sb->s_type->name);
	if (sb->s_subtype && sb->s_subtype[0]) {
		put_char(m, '.');
		put_escaped(m, sb->s_subtype);
	}
}

// The device column: the file system's own text, else the name given at
// mount time, else "none".
__attribute__((always_inline)) inline int show_device(seq_file_state *m, vfs_mount *mnt)
{
	mnt_cache *r = real_mount(mnt);
	super_block *sb = mnt->mnt_sb;
	if (sb->s_op->show_device_name)
		return sb->s_op->show_device_name(m, mnt->mnt_root);
	put_escaped(m, r->mnt_devname ? r->mnt_devname : "none");
	return 0;
}

__attribute__((always_inline)) inline int show_options(seq_file_state *m, vfs_mount *mnt)
{
	super_block *sb = mnt->mnt_sb;
	return sb->s_op->show_options ? sb->s_op->show_options(m, mnt->mnt_root) : 0;
}

// --- The three line printers -----------------------------------------------------

int mounts_line_show(seq_file_state *m, vfs_mount *mnt)
{
	proc_mounts_state *p = proc_mounts_of(m);
	super_block *sb = mnt->mnt_sb;
	int err = show_device(m, mnt);
	if (err)
		return err;
	put_char(m, ' ');
	err = put_mount_point(m, mnt, &p->root);
	if (err)
		return err;
	put_char(m, ' ');
	show_type(m, sb);
	if ((mnt->mnt_flags & mntf_readonly) || (sb->s_flags & MS_RDONLY))
		put_text(m, " ro");
	else
		put_text(m, " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	err = show_options(m, mnt);
	put_text(m, " 0 0\n");
	return err;
}

int mountinfo_line_show(seq_file_state *m, vfs_mount *mnt)
{
	proc_mounts_state *p = proc_mounts_of(m);
	mnt_cache *r = real_mount(mnt);
	super_block *sb = mnt->mnt_sb;
	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, sb->s_dev >> 20, sb->s_dev & 0xfffff);
	int err;
	if (sb->s_op->show_mount_root) {
		err = sb->s_op->show_mount_root(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry_path(m, mnt->mnt_root, " \t\n\\");
	}
	put_char(m, ' ');
	err = put_mount_point(m, mnt, &p->root);
	if (err)
		return err;
	if (mnt->mnt_flags & mntf_readonly)
		put_text(m, " ro");
	else
		put_text(m, " rw");
	show_mnt_opts(m, mnt);

	if (mount_is_shared(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (mount_is_slave(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = propagation_dominating_group(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (mount_is_unbindable(r))
		put_text(m, " unbindable");

	put_text(m, " - ");
	show_type(m, sb);
	put_char(m, ' ');
	err = show_device(m, mnt);
	if (err)
		return err;
	if (sb->s_flags & MS_RDONLY)
		put_text(m, " ro");
	else
		put_text(m, " rw");
	show_sb_opts(m, sb);
	err = show_options(m, mnt);
	put_char(m, '\n');
	return err;
}

int mountstats_line_show(seq_file_state *m, vfs_mount *mnt)
{
	proc_mounts_state *p = proc_mounts_of(m);
	mnt_cache *r = real_mount(mnt);
	super_block *sb = mnt->mnt_sb;
	if (sb->s_op->show_device_name) {
		put_text(m, "device ");
		// A failing device hook does not end the line here.
		sb->s_op->show_device_name(m, mnt->mnt_root);
	} else if (r->mnt_devname) {
		put_text(m, "device ");
		put_escaped(m, r->mnt_devname);
	} else {
		put_text(m, "no device");
	}
	put_text(m, " mounted on ");
	int err = put_mount_point(m, mnt, &p->root);
	if (err)
		return err;
	put_text(m, " with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_mount_stats) {
		put_char(m, ' ');
		err = sb->s_op->show_mount_stats(m, mnt->mnt_root);
	}
	put_char(m, '\n');
	return err;
}

// One iterator table per table: the line printer is called directly.
template <int (*Show)(seq_file_state *, vfs_mount *)>
int mounts_show(seq_file_state *m, void *v)
{
	return Show(m, &container_of(static_cast<list_link *>(v), &mnt_cache::mnt_list)->mnt);
}

template <int (*Show)(seq_file_state *, vfs_mount *)>
constexpr seq_iter_ops mounts_seq_ops = {
	.start = mounts_start,
	.stop = mounts_stop,
	.next = mounts_next,
	.show = mounts_show<Show>,
};

// --- Open, release, poll -------------------------------------------------------------

int mount_table_open_common(inode_cache *inode, filp *file, const seq_iter_ops *ops)
{
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	nsproxy *proxy = task->nsproxy;
	if (!proxy || !proxy->mnt_ns) {
		put_task_struct(task);
		return -EINVAL;
	}
	mount_namespace *ns = proxy->mnt_ns;
	atomic_inc(&ns->count);
	if (!task->fs) {
		put_task_struct(task);
		mnt_namespace_put(ns);
		return -ENOENT;
	}
	vfs_path root;
	fs_get_root(task->fs, &root);
	put_task_struct(task);

	proc_mounts_state *p = static_cast<proc_mounts_state *>(kzalloc(sizeof(*p), GFP_KERNEL));
	int err = -ENOMEM;
	if (!p)
		goto err_put;
	file->private_data = &p->m;
	err = seq_open(file, ops);
	if (err) {
		file->private_data = nullptr;
		kfree(p);
		goto err_put;
	}
	p->ns = ns;
	p->root = root;
	p->m.poll_event = static_cast<int>(ns->event);
	p->cached_event = ~0ull;
	return 0;
err_put:
	path_put(&root);
	mnt_namespace_put(ns);
	return err;
}

}  // namespace

int mounts_table_open(inode_cache *inode, filp *file) { return mount_table_open_common(inode, file, &mounts_seq_ops<mounts_line_show>); }

int mountinfo_table_open(inode_cache *inode, filp *file)
{
	return mount_table_open_common(inode, file, &mounts_seq_ops<mountinfo_line_show>);
}

int mountstats_table_open(inode_cache *inode, filp *file)
{
	return mount_table_open_common(inode, file, &mounts_seq_ops<mountstats_line_show>);
}

int mount_table_release(inode_cache *inode, filp *file)
{
	proc_mounts_state *p = proc_mounts_of(static_cast<seq_file_state *>(file->private_data));
	path_put(&p->root);
	mnt_namespace_put(p->ns);
	return seq_release(inode, file);
}

unsigned int mount_table_poll(filp *file, poll_wait_table *wait)
{
	proc_mounts_state *p = proc_mounts_of(static_cast<seq_file_state *>(file->private_data));
	mount_namespace *ns = p->ns;
	unsigned int res = POLLIN | POLLRDNORM;
	poll_wait(file, &ns->poll, wait);
	int event = static_cast<int>(ns->event);
	if (p->m.poll_event != event) {
		p->m.poll_event = event;
		res |= POLLERR | POLLPRI;
	}
	return res;
}

const file_ops proc_mounts_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mount_table_poll,
	.open = mounts_table_open,
	.release = mount_table_release,
};

const file_ops proc_mountinfo_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mount_table_poll,
	.open = mountinfo_table_open,
	.release = mount_table_release,
};

const file_ops proc_mountstats_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_table_open,
	.release = mount_table_release,
};

}  // namespace quarn
