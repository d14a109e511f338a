// Per-process directories: one directory per process in the /proc root
// and one per thread below its "task" directory, generated on demand from
// two fixed tables; the hidepid rules, owners kept in step with the task,
// the cwd, root and exe links, and the invalidation of cached dentries
// when a task is released.
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "irqflags.h"
#include "mm.h"
#include "mm_types.h"
#include "page.h"
#include "pid.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The root listing's process positions: a thread-group id plus this.
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr int PROC_NUMBUF = 13;
// Links of a process directory: "." and its five subdirectories' "..".
constexpr unsigned int PROCESS_DIR_LINKS = 7;
// One less than for a process, as a thread has no "task" directory.
constexpr unsigned int THREAD_DIR_LINKS = 6;

extern const inode_ops proc_process_dir_inode_ops;
extern const file_ops proc_process_dir_file_ops;
extern const inode_ops proc_thread_dir_inode_ops;
extern const file_ops proc_thread_dir_file_ops;
extern const inode_ops proc_task_dir_inode_ops;
extern const file_ops proc_task_dir_file_ops;

int proc_cwd_link(dentry *entry, vfs_path *path);
int proc_root_link(dentry *entry, vfs_path *path);
int proc_exe_link(dentry *entry, vfs_path *path);

// NAME must be a string literal: sizeof counts its terminator, and the length without it is what a
// lookup compares first.
#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, MODE, IOP, FOP, proc_pid_op(OP)}
#define DIR(NAME, MODE, IOPS, FOPS) NOD(NAME, S_IFDIR | (MODE), &IOPS, &FOPS, nullptr)
#define LNK(NAME, GET_LINK) NOD(NAME, S_IFLNK | 0777, &proc_pid_link_inode_ops, nullptr, GET_LINK)
#define REG(NAME, MODE, FOPS) NOD(NAME, S_IFREG | (MODE), nullptr, &FOPS, nullptr)
#define ONE(NAME, MODE, SHOW) NOD(NAME, S_IFREG | (MODE), nullptr, &proc_pid_text_file_ops, SHOW)

// The order is the listing order, and entry i sits at directory position i + 2. A new entry also
// changes the asserted size and the nents overload, and a new directory changes PROCESS_DIR_LINKS.
const proc_pid_entry proc_process_entries[] = {
	DIR("task", 0555, proc_task_dir_inode_ops, proc_task_dir_file_ops),
	DIR("fd", 0500, proc_fd_dir_inode_ops, proc_fd_dir_file_ops),
	DIR("fdinfo", 0500, proc_fdinfo_dir_inode_ops, proc_fdinfo_dir_file_ops),
	DIR("ns", 0511, proc_ns_dir_inode_ops, proc_ns_dir_file_ops),
	DIR("net", 0555, proc_net_dir_inode_ops, proc_net_dir_file_ops),
	REG("environ", 0400, proc_environ_file_ops),
	ONE("auxv", 0400, proc_pid_auxv_show),
	ONE("status", 0444, proc_pid_status_show),
	ONE("personality", 0400, proc_pid_personality_show),
	ONE("limits", 0444, proc_pid_limits_show),
	REG("comm", 0644, proc_comm_file_ops),
	ONE("syscall", 0400, proc_pid_syscall_show),
	ONE("cmdline", 0444, proc_pid_cmdline_show),
	ONE("stat", 0444, proc_pid_stat_show_process),
	ONE("statm", 0444, proc_pid_statm_show),
	REG("maps", 0444, proc_pid_maps_file_ops),
	REG("mem", 0600, proc_mem_file_ops),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", 0444, proc_mounts_file_ops),
	REG("mountinfo", 0444, proc_mountinfo_file_ops),
	REG("mountstats", 0400, proc_mountstats_file_ops),
	ONE("oom_score", 0444, proc_pid_oom_score_show),
	REG("oom_adj", 0644, proc_oom_adj_file_ops),
	REG("oom_score_adj", 0644, proc_oom_score_adj_file_ops),
};
static_assert(sizeof(proc_process_entries) / sizeof(proc_process_entries[0]) == 26);

// Like the process table without "task" and "mountstats"; "stat" and "maps" use their per-thread
// variants.
const proc_pid_entry proc_thread_entries[] = {
	DIR("fd", 0500, proc_fd_dir_inode_ops, proc_fd_dir_file_ops),
	DIR("fdinfo", 0500, proc_fdinfo_dir_inode_ops, proc_fdinfo_dir_file_ops),
	DIR("ns", 0511, proc_ns_dir_inode_ops, proc_ns_dir_file_ops),
	DIR("net", 0555, proc_net_dir_inode_ops, proc_net_dir_file_ops),
	REG("environ", 0400, proc_environ_file_ops),
	ONE("auxv", 0400, proc_pid_auxv_show),
	ONE("status", 0444, proc_pid_status_show),
	ONE("personality", 0400, proc_pid_personality_show),
	ONE("limits", 0444, proc_pid_limits_show),
	REG("comm", 0644, proc_comm_file_ops),
	ONE("syscall", 0400, proc_pid_syscall_show),
	ONE("cmdline", 0444, proc_pid_cmdline_show),
	ONE("stat", 0444, proc_pid_stat_show_thread),
	ONE("statm", 0444, proc_pid_statm_show),
	REG("maps", 0444, proc_tid_maps_file_ops),
	REG("mem", 0600, proc_mem_file_ops),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", 0444, proc_mounts_file_ops),
	REG("mountinfo", 0444, proc_mountinfo_file_ops),
	ONE("oom_score", 0444, proc_pid_oom_score_show),
	REG("oom_adj", 0644, proc_oom_adj_file_ops),
	REG("oom_score_adj", 0644, proc_oom_score_adj_file_ops),
};
static_assert(sizeof(proc_thread_entries) / sizeof(proc_thread_entries[0]) == 24);

// Chosen by array size, so the two tables must differ in length: with equal sizes the overloads
// would be one function defined twice.
constexpr unsigned int nents(const proc_pid_entry (&)[26]) { return 26; }
constexpr unsigned int nents(const proc_pid_entry (&)[24]) { return 24; }

// The objective credentials' effective ids, when the owner should show.
void task_owner_ids(task_struct *task, inode_cache *inode, bool show)
{
	u32 uid = 0, gid = 0;
	if (show) {
		rcu_read_lock();
		const cred_jar *cred = task->real_cred;
		uid = cred->euid;
		gid = cred->egid;
		rcu_read_unlock();
	}
	inode->uid = uid;
	inode->gid = gid;
}

// Directories of mode 0555, which are the process and thread directories, "task" and "net", show
// their owner regardless. For the rest the task must be dumpable: "fd", with mode 0500, belongs to
// root when it is not.
bool shows_owner(const inode_cache *inode, task_struct *task)
{
	return inode->mode == (S_IFDIR | 0555) || task_dumpable(task);
}

// --- Directory instantiation ----------------------------------------

int instantiate_dir(inode_cache *dir, dentry *entry, task_struct *task, const inode_ops *iops,
		    const file_ops *fops, unsigned int links)
{
	inode_cache *inode = proc_pid_new_inode(dir->sb, task);
	if (!inode)
		return -ENOENT;
	inode->mode = S_IFDIR | 0555;
	inode->ops = iops;
	inode->fops = fops;
	inode->flags |= IFLAG_IMMUTABLE;
	set_nlink(inode, links);
	// The inode and the dentry operations are complete before d_add makes the entry visible to
	// other lookups.
	d_set_d_op(entry, &proc_pid_dentry_ops);
	d_add(entry, inode);
	// The task may have been released since the inode was made, after its cached dentries were
	// already dropped; this check catches that. It also sets the owner again, now that shows_owner
	// can see the mode.
	return proc_pid_dentry_revalidate(entry, 0) ? 0 : -ENOENT;
}

int proc_process_instantiate(inode_cache *dir, dentry *entry, task_struct *task, const void *)
{
	return instantiate_dir(dir, entry, task, &proc_process_dir_inode_ops, &proc_process_dir_file_ops,
			       PROCESS_DIR_LINKS);
}

int proc_thread_instantiate(inode_cache *dir, dentry *entry, task_struct *task, const void *)
{
	return instantiate_dir(dir, entry, task, &proc_thread_dir_inode_ops, &proc_thread_dir_file_ops,
			       THREAD_DIR_LINKS);
}

int proc_pid_entry_instantiate(inode_cache *dir, dentry *entry, task_struct *task, const void *ptr)
{
	const proc_pid_entry *p = static_cast<const proc_pid_entry *>(ptr);
	inode_cache *inode = proc_pid_new_inode(dir->sb, task);
	if (!inode)
		return -ENOENT;
	inode->mode = p->mode;
	if (S_ISDIR(inode->mode))
		set_nlink(inode, 2);
	// A null iop keeps the default operations from proc_pid_new_inode; the REG and ONE rows rely
	// on it.
	if (p->iop)
		inode->ops = p->iop;
	if (p->fop)
		inode->fops = p->fop;
	// The link functions call op.proc_get_link without a test, so the member set here has to
	// follow the file type. REG rows store a null show function.
	if (S_ISLNK(inode->mode))
		PROC_I(inode)->op.proc_get_link = p->op.link;
	else
		PROC_I(inode)->op.proc_show = p->op.show;
	d_set_d_op(entry, &proc_pid_dentry_ops);
	d_add(entry, inode);
	return proc_pid_dentry_revalidate(entry, 0) ? 0 : -ENOENT;
}

dentry *proc_pid_entry_lookup(inode_cache *dir, dentry *entry, const proc_pid_entry *ents, unsigned int count)
{
	task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	int error = -ENOENT;
	for (const proc_pid_entry *p = ents; p < ents + count; p++) {
		if (p->len == entry->name_len && !memcmp(entry->name, p->name, p->len)) {
			error = proc_pid_entry_instantiate(dir, entry, task, p);
			break;
		}
	}
	put_task_struct(task);
	// Null means success: the instantiation has already attached the inode to the entry it was
	// given.
	return error ? ERR_PTR<dentry>(error) : nullptr;
}

int proc_pid_entries_iterate(filp *file, dir_walk_context *ctx, const proc_pid_entry *ents, unsigned int count)
{
	task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	// Positions 0 and 1 are the dots. With 26 entries the rows take positions 2 to 27, and a call
	// at 28 lists nothing.
	if (dir_emit_dots(file, ctx) && ctx->pos < count + 2) {
		for (const proc_pid_entry *p = ents + (ctx->pos - 2); p < ents + count; p++) {
			// When the caller's buffer is full the position stays on this row, so the next call
			// offers it again.
			if (!proc_fill_dir_cache(file, ctx, p->name, static_cast<int>(p->len), proc_pid_entry_instantiate, task,
						 p))
				break;
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

dentry *proc_process_dir_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	return proc_pid_entry_lookup(dir, entry, proc_process_entries, nents(proc_process_entries));
}

int proc_process_dir_iterate(filp *file, dir_walk_context *ctx)
{
	return proc_pid_entries_iterate(file, ctx, proc_process_entries, nents(proc_process_entries));
}

dentry *proc_thread_dir_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	return proc_pid_entry_lookup(dir, entry, proc_thread_entries, nents(proc_thread_entries));
}

int proc_thread_dir_iterate(filp *file, dir_walk_context *ctx)
{
	return proc_pid_entries_iterate(file, ctx, proc_thread_entries, nents(proc_thread_entries));
}

int proc_pid_dir_permission(inode_cache *inode, int mask)
{
	pid_namespace *ns = proc_inode_namespace(inode);
	task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	// With hide_pid at 2 the directory has to look absent, so the error is the one for a missing
	// name; at 1 it is listed but may not be entered.
	bool visible = proc_pid_visible(ns, task, 1);
	put_task_struct(task);
	if (!visible)
		return ns->hide_pid == 2 ? -ENOENT : -EPERM;
	return generic_permission(inode, mask);
}

// --- The task directory ---------------------------------------------

dentry *proc_task_dir_lookup(inode_cache *dir, dentry *entry, unsigned int)
{
	task_struct *leader = get_proc_task(dir);
	if (!leader)
		return ERR_PTR<dentry>(-ENOENT);
	int error = -ENOENT;
	unsigned int tid = proc_name_to_number(entry->name, entry->name_len);
	if (tid != ~0u) {
		// The reference is taken inside the read section; after it the found task could already be
		// freed.
		rcu_read_lock();
		task_struct *task = pid_ns_find_task(static_cast<int>(tid), proc_inode_namespace(dir));
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (task) {
			// A valid id from another process must not appear below this one, so it ends in the
			// same -ENOENT as an unknown name.
			if (same_thread_group(leader, task))
				error = proc_thread_instantiate(dir, entry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return error ? ERR_PTR<dentry>(error) : nullptr;
}

// The thread to list from: the remembered one if it is still in the
// group and the listing is not at its start, else the nr-th from the
// leader.
task_struct *first_tid(pid *p, int tid, loff_t f_pos, pid_namespace *ns)
{
	task_struct *pos = nullptr;
	rcu_read_lock();
	task_struct *task = pid_task(p, PIDTYPE_PID);
	if (task) {
		// The remembered id wins over the position, since threads that exited meanwhile shift the
		// count.
		if (tid && f_pos) {
			task_struct *t = pid_ns_find_task(tid, ns);
			if (t && same_thread_group(t, task)) {
				pos = t;
				goto found;
			}
		}
		if (f_pos < task->signal->nr_threads) {
			task_struct *t = task->group_leader;
			pos = t;
			loff_t nr = f_pos;
			// With f_pos 2 the test fails for the leader and the second thread and stops at the
			// third. A full turn means there are fewer threads than the position asks for, and the
			// listing ends.
			do {
				if (!nr--)
					goto found;
			} while ((pos = next_thread(pos)) != t);
		}
		pos = nullptr;
	}
found:
	if (pos)
		get_task_struct(pos);
	rcu_read_unlock();
	return pos;
}

// Gives up the reference on start and returns the next thread with one of its own. The ring leads
// back to the leader, which marks the end. A start that is no longer alive has no usable
// successor, so the listing stops there.
task_struct *next_tid(task_struct *start)
{
	task_struct *pos = nullptr;
	rcu_read_lock();
	if (pid_alive(start)) {
		pos = next_thread(start);
		if (thread_group_leader(pos))
			pos = nullptr;
		else
			get_task_struct(pos);
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

int proc_task_dir_iterate(filp *file, dir_walk_context *ctx)
{
	inode_cache *inode = file_inode(file);
	if (proc_inode_is_dead(inode))
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;
	pid_namespace *ns = proc_inode_namespace(inode);
	// file->version carries the id of the thread that did not fit last time. It is cleared at
	// once, so it serves one call unless the buffer fills again.
	int tid = static_cast<int>(file->version);
	file->version = 0;
	for (task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[PROC_NUMBUF];
		tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
		int len = snprintf(name, sizeof(name), "%d", tid);
		if (!proc_fill_dir_cache(file, ctx, name, len, proc_thread_instantiate, task, nullptr)) {
			file->version = static_cast<u64>(tid);
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

int proc_task_dir_getattr(vfs_mount *mnt, dentry *entry, void *arg)
{
	int err = proc_pid_getattr(mnt, entry, arg);
	if (err)
		return err;
	task_struct *task = get_proc_task(entry->inode);
	if (task) {
		// Each thread directory adds a link through its "..". The number of threads changes while
		// the inode lives, so it is added on each call and not stored.
		static_cast<file_attributes *>(arg)->nlink += static_cast<unsigned int>(task->signal->nr_threads);
		put_task_struct(task);
	}
	return 0;
}

// --- cwd, root, exe -------------------------------------------------

namespace {

// One of the directories the task's fs record holds (its working
// directory or its root), referenced into path.
int proc_fs_dir_link(dentry *entry, vfs_path *path, void (*get)(fs_cache *, vfs_path *))
{
	task_struct *task = get_proc_task(entry->inode);
	if (!task)
		return -ENOENT;
	int result = -ENOENT;
	if (task->fs) {
		get(task->fs, path);
		result = 0;
	}
	put_task_struct(task);
	return result;
}

}  // namespace

int proc_cwd_link(dentry *entry, vfs_path *path) { return proc_fs_dir_link(entry, path, fs_get_pwd); }

int proc_root_link(dentry *entry, vfs_path *path) { return proc_fs_dir_link(entry, path, fs_get_root); }

int proc_exe_link(dentry *entry, vfs_path *path)
{
	task_struct *task = get_proc_task(entry->inode);
	if (!task)
		return -ENOENT;
	mm_struct *mm = get_task_mm(task);
	// Each object is let go once the next one is held: task, mm, file. A task without an mm, such
	// as a kernel thread, has no exe.
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	filp *exe = get_mm_exe_file(mm);
	mmput(mm);
	if (!exe)
		return -ENOENT;
	*path = exe->path;
	// Comes before fput, which may drop the last reference on the file and with it the path.
	path_get(path);
	fput(exe);
	return 0;
}

bool proc_pid_link_access_allowed(inode_cache *inode)
{
	task_struct *task = get_proc_task(inode);
	if (!task)
		return false;
	bool allowed = proc_ptrace_may_access(task, PTRACE_MODE_READ);
	put_task_struct(task);
	return allowed;
}

const char *proc_pid_link_follow(dentry *entry, path_walk_state *walk)
{
	inode_cache *inode = entry->inode;
	if (!proc_pid_link_access_allowed(inode))
		return ERR_PTR<const char>(-EACCES);
	vfs_path path;
	int error = PROC_I(inode)->op.proc_get_link(entry, &path);
	if (error)
		return ERR_PTR<const char>(error);
	// The walk jumps straight to the object, and null says that no text is left to resolve. The
	// link therefore works even if its printed path no longer names the object.
	namei_jump_to_path(walk, &path);
	return nullptr;
}

int proc_pid_link_readlink(dentry *entry, user_ptr<char> buffer, int buflen)
{
	inode_cache *inode = entry->inode;
	if (!proc_pid_link_access_allowed(inode))
		return -EACCES;
	vfs_path path;
	int error = PROC_I(inode)->op.proc_get_link(entry, &path);
	if (error)
		return error;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	int len = -ENOMEM;
	if (page) {
		char *text = d_path(&path, page, PAGE_SIZE);
		len = static_cast<int>(PTR_ERR(text));
		if (!IS_ERR(text)) {
			// d_path builds the text at the end of the page, with the terminator in the last byte.
			// For "/bin" and a 4 KiB page it starts at offset 4091, and 4095 - 4091 gives 4.
			len = static_cast<int>(page + PAGE_SIZE - 1 - text);
			// A short buffer gets a cut text without an error, and no terminator is copied, as is
			// usual for readlink.
			if (len > buflen)
				len = buflen;
			if (copy_to_user(buffer, text, static_cast<unsigned long>(len)))
				len = -EFAULT;
		}
		kfree(page);
	}
	// Also reached when the allocation, d_path or the copy failed, since the path's reference has
	// to go back in those cases too.
	path_put(&path);
	return len;
}

// --- The root's processes -------------------------------------------

struct tgid_iter {
	unsigned int tgid;
	task_struct *task;
};

// The next thread-group leader at or above iter.tgid, referenced.
tgid_iter next_tgid(pid_namespace *ns, tgid_iter iter)
{
	// The previous task is released here, which lets the root listing skip a process without a put
	// of its own.
	if (iter.task)
		put_task_struct(iter.task);
	rcu_read_lock();
	for (;;) {
		iter.task = nullptr;
		pid *p = pid_find_at_or_above(static_cast<int>(iter.tgid), ns);
		if (!p)
			break;
		iter.tgid = static_cast<unsigned int>(pid_nr_ns(p, ns));
		iter.task = pid_task(p, PIDTYPE_PID);
		// Thread ids share the number space with group ids. With leader 100, threads 101 and 102
		// and leader 110, a search from 101 rejects 101 and 102 and returns 110.
		if (iter.task && iter.task->signal && task_pid(iter.task) == iter.task->signal->leader_pid) {
			get_task_struct(iter.task);
			break;
		}
		iter.tgid++;
	}
	rcu_read_unlock();
	return iter;
}

}  // namespace

// Once a task is gone its entries are dropped at their last use; those of a live task stay cached
// for the next lookup.
int proc_pid_dentry_delete_when_unused(const dentry *entry)
{
	return !entry->inode || proc_inode_is_dead(entry->inode);
}

const dentry_ops proc_pid_dentry_ops = {
	.revalidate = proc_pid_dentry_revalidate,
	.delete_when_unused = proc_pid_dentry_delete_when_unused,
};

const inode_ops proc_pid_link_inode_ops = {
	.follow_link = proc_pid_link_follow,
	.readlink = proc_pid_link_readlink,
	.setattr = proc_pid_setattr,
};

const inode_ops proc_pid_default_inode_ops = {
	.setattr = proc_pid_setattr,
};

namespace {

const inode_ops proc_process_dir_inode_ops = {
	.lookup = proc_process_dir_lookup,
	.permission = proc_pid_dir_permission,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_getattr,
};

const file_ops proc_process_dir_file_ops = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_process_dir_iterate,
};

const inode_ops proc_thread_dir_inode_ops = {
	.lookup = proc_thread_dir_lookup,
	.setattr = proc_pid_setattr,
	.getattr = proc_pid_getattr,
};

const file_ops proc_thread_dir_file_ops = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_thread_dir_iterate,
};

const inode_ops proc_task_dir_inode_ops = {
	.lookup = proc_task_dir_lookup,
	.permission = proc_pid_dir_permission,
	.setattr = proc_pid_setattr,
	.getattr = proc_task_dir_getattr,
};

const file_ops proc_task_dir_file_ops = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_task_dir_iterate,
};

}  // namespace

// Null once the task is released. Otherwise the caller owns a reference and must put it.
task_struct *get_proc_task(const inode_cache *inode) { return get_pid_task(proc_pid(inode), PIDTYPE_PID); }

bool proc_inode_is_dead(const inode_cache *inode) { return !pid_task(proc_pid(inode), PIDTYPE_PID); }

// The namespace belongs to the mount, not to the reader, so the same numbers show for all who read
// it.
pid_namespace *proc_inode_namespace(const inode_cache *inode) { return proc_sb_namespace(inode->sb); }

bool task_dumpable(task_struct *task)
{
	mm_struct *mm = task->mm;
	// Just the value 1 counts as dumpable, and a task without an mm does not.
	return mm && (mm->flags & MMF_DUMPABLE_MASK) == 1;
}

bool proc_ptrace_may_access(task_struct *task, unsigned int mode)
{
	return ptrace_access_permitted(task, mode);
}

// hide_pid_min is the level from which the caller's action is restricted: 1 for entering a
// directory, 2 for seeing it. With hide_pid at 1 a listing shows the process, but entering it
// takes membership in pid_gid or ptrace access.
bool proc_pid_visible(pid_namespace *ns, task_struct *task, int hide_pid_min)
{
	if (ns->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(ns->pid_gid))
		return true;
	return proc_ptrace_may_access(task, PTRACE_MODE_READ);
}

inode_cache *proc_pid_new_inode(super_block *sb, task_struct *task)
{
	inode_cache *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->ino = get_next_ino();
	inode->atime = inode->mtime = inode->ctime = proc_time_now();
	inode->ops = &proc_pid_default_inode_ops;
	// The inode pins the pid and not the task, so an open file does not keep a dead task in
	// memory; users look the task up again each time.
	PROC_I(inode)->pid = get_task_pid(task, PIDTYPE_PID);
	if (!PROC_I(inode)->pid) {
		iput(inode);
		return nullptr;
	}
	// The mode is not set yet, so shows_owner cannot be asked; the revalidation after d_add
	// settles the owner.
	task_owner_ids(task, inode, task_dumpable(task));
	return inode;
}

int proc_pid_dentry_revalidate(dentry *entry, unsigned int flags)
{
	// What follows takes references and writes to the inode, which a lockless walk must not do;
	// -ECHILD makes the walk start again in the ordinary mode.
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	inode_cache *inode = entry->inode;
	task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	// Done at each use, since the task may have changed its credentials or its dumpable state
	// since the last one.
	task_owner_ids(task, inode, shows_owner(inode, task));
	inode->mode &= ~(S_ISUID | S_ISGID);
	put_task_struct(task);
	return 1;
}

int proc_pid_setattr(dentry *entry, void *arg)
{
	attr_change_request *attr = static_cast<attr_change_request *>(arg);
	if (attr->valid & ATTR_MODE)
		return -EPERM;
	return proc_setattr_apply(entry->inode, attr);
}

int proc_pid_getattr(vfs_mount *, dentry *entry, void *arg)
{
	inode_cache *inode = entry->inode;
	file_attributes *stat = static_cast<file_attributes *>(arg);
	pid_namespace *ns = proc_inode_namespace(inode);
	generic_fillattr(inode, stat);
	// The ids cached in the inode may be old, so they are replaced by 0, then by the current ones
	// if the owner may show. When the task is gone the call still succeeds, with root as owner.
	stat->uid = 0;
	stat->gid = 0;
	rcu_read_lock();
	task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	if (task) {
		if (!proc_pid_visible(ns, task, 2)) {
			rcu_read_unlock();
			return -ENOENT;
		}
		if (shows_owner(inode, task)) {
			const cred_jar *cred = task->real_cred;
			stat->uid = cred->euid;
			stat->gid = cred->egid;
		}
	}
	rcu_read_unlock();
	return 0;
}

// Creates the child's dentry and inode during the listing, so that the inode number and type
// reported here agree with a later stat. Returns false when the caller's buffer has no room.
bool proc_fill_dir_cache(filp *file, dir_walk_context *ctx, const char *name, int len,
			 proc_instantiate_fn instantiate, task_struct *task, const void *ptr)
{
	dentry *dir = file->path.dentry;
	name_record qname = {0, static_cast<u32>(len), name};
	qname.hash = full_name_hash(name, qname.len);
	dentry *child = d_lookup(dir, &qname);
	if (!child) {
		child = d_alloc(dir, &qname);
		if (child && instantiate(dir->inode, child, task, ptr) < 0) {
			dput(child);
			child = nullptr;
		}
	}
	// The name is still listed if the task vanished or memory ran out. The inode number is 1
	// because programs commonly skip entries with number 0, and type 0 means unknown.
	if (!child || !child->inode) {
		if (child)
			dput(child);
		return dir_emit(ctx, name, len, 1, 0);
	}
	u64 ino = child->inode->ino;
	unsigned int type = dt_type_of(child->inode->mode);
	dput(child);
	return dir_emit(ctx, name, len, ino, type);
}

dentry *proc_pid_lookup_in_root(inode_cache *dir, dentry *entry, unsigned int)
{
	unsigned int tgid = proc_name_to_number(entry->name, entry->name_len);
	if (tgid == ~0u)
		return ERR_PTR<dentry>(-ENOENT);
	rcu_read_lock();
	// Ids of threads that are not leaders are found as well, though the listing leaves them out.
	// For this reason proc_drop_task_dentries clears a thread's name from the root too.
	task_struct *task = pid_ns_find_task(static_cast<int>(tgid), proc_sb_namespace(entry->sb));
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return ERR_PTR<dentry>(-ENOENT);
	int result = proc_process_instantiate(dir, entry, task, nullptr);
	put_task_struct(task);
	return result ? ERR_PTR<dentry>(result) : nullptr;
}

int proc_pid_readdir_in_root(filp *file, dir_walk_context *ctx)
{
	pid_namespace *ns = proc_sb_namespace(file_inode(file)->sb);
	if (ctx->pos >= PID_MAX_LIMIT + TGID_OFFSET)
		return 0;
	if (ctx->pos == FIRST_PROCESS_ENTRY) {
		if (!dir_emit(ctx, "self", 4, ns->proc_self->inode->ino, S_IFLNK >> 12))
			return 0;
		ctx->pos++;
	}
	if (ctx->pos == FIRST_PROCESS_ENTRY + 1) {
		if (!dir_emit(ctx, "thread-self", 11, ns->proc_thread_self->inode->ino, S_IFLNK >> 12))
			return 0;
		ctx->pos++;
	}
	// The position encodes the id: TGID_OFFSET + 7 resumes the search at id 7, so processes that
	// exit between calls do not shift the rest.
	tgid_iter iter = {static_cast<unsigned int>(ctx->pos - TGID_OFFSET), nullptr};
	for (iter = next_tgid(ns, iter); iter.task; iter.tgid++, iter = next_tgid(ns, iter)) {
		if (!proc_pid_visible(ns, iter.task, 2))
			continue;
		char name[PROC_NUMBUF];
		int len = snprintf(name, sizeof(name), "%u", iter.tgid);
		// Set before the entry is offered, so that a full buffer leaves the position at this
		// process.
		ctx->pos = iter.tgid + TGID_OFFSET;
		if (!proc_fill_dir_cache(file, ctx, name, len, proc_process_instantiate, iter.task, nullptr)) {
			put_task_struct(iter.task);
			return 0;
		}
	}
	// The position still names the last process listed, and without this end mark the next call
	// would list it again.
	ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
	return 0;
}

namespace {

void flush_name(dentry *parent, int nr)
{
	char buf[PROC_NUMBUF];
	name_record name = {0, static_cast<u32>(snprintf(buf, sizeof(buf), "%d", nr)), buf};
	dentry *entry = d_hash_and_lookup(parent, &name);
	if (entry) {
		// Takes the directory out of the cache with what is below it. A name that is not cached
		// needs nothing.
		d_invalidate(entry);
		dput(entry);
	}
}

dentry *lookup_name(dentry *parent, const char *text)
{
	name_record name = {0, static_cast<u32>(strlen(text)), text};
	return d_hash_and_lookup(parent, &name);
}

}  // namespace

void proc_drop_task_dentries(task_struct *task)
{
	pid *p = task_pid(task);
	pid *tgid = task_tgid(task);
	if (!p || !tgid)
		return;
	// The numbers are those of the innermost namespace, and just its mount is cleaned. Entries in
	// other mounts are refused later by proc_pid_dentry_revalidate, which no longer finds the
	// task.
	pid_namespace *ns = p->numbers[p->level].ns;
	if (!ns->proc_mnt)
		return;
	dentry *root = ns->proc_mnt->mnt_root;
	int nr = p->numbers[p->level].nr;
	int tgid_nr = tgid->numbers[tgid->level].nr;
	flush_name(root, nr);
	// A leader's own directory was the one just dropped. For thread 105 of group 100 the name
	// "105" is now gone from the root, and "100/task/105" is still to be removed.
	if (nr == tgid_nr)
		return;
	char buf[PROC_NUMBUF];
	snprintf(buf, sizeof(buf), "%d", tgid_nr);
	dentry *leader = lookup_name(root, buf);
	if (!leader)
		return;
	dentry *dir = lookup_name(leader, "task");
	if (dir) {
		flush_name(dir, nr);
		dput(dir);
	}
	dput(leader);
}

}  // namespace quarn
