// The links "self" and "thread-self" in the /proc root: made once per
// superblock with inode numbers taken at boot, their targets computed for
// the task that reads or follows them.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "pid.h"
#include "printk.h"
#include "slab.h"
#include "task.h"
#include "vsprintf.h"

namespace quarn {

namespace {

unsigned int self_inum;
unsigned int thread_self_inum;

constexpr int PROC_NUMBUF = 13;
constexpr int SELF_TEXT_MAX = PROC_NUMBUF * 2 + 7;

pid_namespace *link_namespace(const dentry *entry) { return proc_sb_namespace(entry->sb); }

// The target text for the current task; 0 when it has no id there.
int self_text(const dentry *entry, char *buf, int size)
{
	int tgid = task_tgid_nr_ns(get_current(), link_namespace(entry));
	if (!tgid)
		return -ENOENT;
	return snprintf(buf, static_cast<size_t>(size), "%d", tgid);
}

int thread_self_text(const dentry *entry, char *buf, int size)
{
	pid_namespace *ns = link_namespace(entry);
	task_struct *t = get_current();
	int tgid = task_tgid_nr_ns(t, ns);
	int pid = __task_pid_nr_ns(t, PIDTYPE_PID, ns);
	if (!pid)
		return -ENOENT;
	return snprintf(buf, static_cast<size_t>(size), "%d/task/%d", tgid, pid);
}

int link_readlink(dentry *entry, user_ptr<char> buffer, int buflen,
		  int (*text)(const dentry *, char *, int))
{
	char tmp[SELF_TEXT_MAX];
	int err = text(entry, tmp, sizeof(tmp));
	if (err < 0)
		return err;
	return readlink_copy(buffer, buflen, tmp);
}

// The body is the cookie too: the walk gives cookies back to put_link.
const char *link_follow(dentry *entry, path_walk_state *walk, int (*text)(const dentry *, char *, int))
{
	char *name = static_cast<char *>(kmalloc(SELF_TEXT_MAX, GFP_KERNEL));
	if (!name) {
		nd_set_link(walk, ERR_PTR<const char>(-ENOMEM));
		return nullptr;
	}
	int err = text(entry, name, SELF_TEXT_MAX);
	if (err < 0) {
		kfree(name);
		nd_set_link(walk, ERR_PTR<const char>(err));
		return nullptr;
	}
	nd_set_link(walk, name);
	return name;
}

void proc_link_body_put(dentry *, path_walk_state *, void *cookie) { kfree(cookie); }

int proc_self_link_readlink(dentry *entry, user_ptr<char> buffer, int buflen)
{
	return link_readlink(entry, buffer, buflen, self_text);
}

const char *proc_self_link_follow(dentry *entry, path_walk_state *walk) { return link_follow(entry, walk, self_text); }

int proc_thread_self_link_readlink(dentry *entry, user_ptr<char> buffer, int buflen)
{
	return link_readlink(entry, buffer, buflen, thread_self_text);
}

const char *proc_thread_self_link_follow(dentry *entry, path_walk_state *walk)
{
	return link_follow(entry, walk, thread_self_text);
}

const inode_ops proc_self_inode_ops = {
	.follow_link = proc_self_link_follow,
	.readlink = proc_self_link_readlink,
	.put_link = proc_link_body_put,
};

const inode_ops proc_thread_self_inode_ops = {
	.follow_link = proc_thread_self_link_follow,
	.readlink = proc_thread_self_link_readlink,
	.put_link = proc_link_body_put,
};

dentry *link_make(super_block *sb, const char *name, unsigned int inum, const inode_ops *ops)
{
	inode_cache *root_inode = sb->s_root->inode;
	mutex_lock(&root_inode->i_mutex);
	dentry *link = d_alloc_name(sb->s_root, name);
	if (link) {
		inode_cache *inode = inode_alloc_unlisted(sb);
		if (inode) {
			inode->ino = inum;
			inode->atime = inode->mtime = inode->ctime = proc_time_now();
			inode->mode = S_IFLNK | 0777;
			inode->uid = 0;
			inode->gid = 0;
			inode->ops = ops;
			d_add(link, inode);
		} else {
			dput(link);
			link = nullptr;
		}
	}
	mutex_unlock(&root_inode->i_mutex);
	return link;
}

}  // namespace

int proc_self_inums_allocate()
{
	int err = proc_inum_allocate(&self_inum);
	if (!err)
		err = proc_inum_allocate(&thread_self_inum);
	return err;
}

unsigned int proc_self_inum() { return self_inum; }
unsigned int proc_thread_self_inum() { return thread_self_inum; }

int proc_self_link_setup(super_block *sb)
{
	dentry *self = link_make(sb, "self", self_inum, &proc_self_inode_ops);
	if (!self) {
		printk(KERN_ERR "proc_fill_super: can't allocate /proc/self\n");
		return -ENOMEM;
	}
	proc_sb_namespace(sb)->proc_self = self;
	return 0;
}

int proc_thread_self_link_setup(super_block *sb)
{
	dentry *thread_self = link_make(sb, "thread-self", thread_self_inum, &proc_thread_self_inode_ops);
	if (!thread_self) {
		printk(KERN_ERR "proc_fill_super: can't allocate /proc/thread_self\n");
		return -ENOMEM;
	}
	proc_sb_namespace(sb)->proc_thread_self = thread_self;
	return 0;
}

}  // namespace quarn
