// inotify: an anonymous-inode file "inotify" owning one notification
// group; each watch is an inode mark known to user space by a watch
// descriptor; events are read as variable-length records.
#include "anon_inodes.h"
#include "cred.h"
#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "fsnotify_backend.h"
#include "idr.h"
#include "init.h"
#include "panic.h"
#include "poll.h"
#include "printk.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "wait.h"

namespace quarn {

int inotify_max_user_instances;
int inotify_max_user_watches;
int inotify_max_queued_events;

namespace {

constexpr u32 IN_ONLYDIR = 0x01000000;
constexpr u32 IN_DONT_FOLLOW = 0x02000000;
constexpr u32 IN_EXCL_UNLINK = 0x04000000;
constexpr u32 IN_MASK_ADD = 0x20000000;
constexpr u32 IN_ONESHOT = 0x80000000;
constexpr u32 IN_ALL_ACCEPTED = 0xe700efff;
constexpr u32 IN_USER_EVENT_MASK = 0x4000efff;
constexpr int IN_CLOEXEC = 0x80000;
constexpr int IN_NONBLOCK = 0x80;
constexpr unsigned int FIONREAD = 0x467f;
constexpr int MAY_READ = 0x4;

struct inotify_watch_mark {
	fsnotify_watch_mark fsn_mark;
	int wd;
};

struct inotify_queued_event {
	fsnotify_queued_event fse;
	int wd;
	u32 sync_cookie;
	int name_len;
	char name[];
};

struct inotify_user_record {
	s32 wd;
	u32 mask;
	u32 cookie;
	u32 len;
};

kmem_cache *inotify_mark_cache;

inotify_watch_mark *inotify_mark_of(fsnotify_watch_mark *m) { return container_of(m, &inotify_watch_mark::fsn_mark); }
inotify_queued_event *inotify_event_of(fsnotify_queued_event *e) { return container_of(e, &inotify_queued_event::fse); }

u32 inotify_arg_to_mask(u32 arg) { return (arg & (IN_ONESHOT | IN_EXCL_UNLINK | 0xfff)) | 0x0800a000; }

u32 inotify_record_len(const inotify_queued_event *e)
{
	return e->name_len ? static_cast<u32>((e->name_len + 1 + 15) & ~15) : 0;
}

int inotify_event_coalesce(list_link *queue, fsnotify_queued_event *event)
{
	fsnotify_queued_event *last = container_of(queue->prev, &fsnotify_queued_event::list);
	if (last->mask == FS_IN_IGNORED || last->mask != event->mask || last->inode != event->inode)
		return 0;
	if (last->mask == FS_Q_OVERFLOW)
		return 0;
	inotify_queued_event *a = inotify_event_of(last), *b = inotify_event_of(event);
	if (a->name_len != b->name_len)
		return 0;
	return !a->name_len || strcmp(a->name, b->name) == 0;
}

int inotify_event_arrived(fsnotify_watch_group *group, inode_cache *inode, fsnotify_watch_mark *inode_mark,
			  fsnotify_watch_mark *, u32 mask, const void *data, int data_kind, const char *name,
			  u32 cookie)
{
	if ((inode_mark->mask & FS_EXCL_UNLINK) && data_kind == FSNOTIFY_EVENT_PATH) {
		const dentry *d = static_cast<const vfs_path *>(data)->dentry;
		if (d_unhashed(d) && !IS_ROOT(d))
			return 0;
	}
	int len = name ? static_cast<int>(strlen(name)) : 0;
	inotify_queued_event *event =
		static_cast<inotify_queued_event *>(kmalloc(sizeof(inotify_queued_event) + len + 1, GFP_KERNEL));
	if (!event)
		return -ENOMEM;
	fsnotify_event_init(&event->fse, inode, mask);
	event->wd = inotify_mark_of(inode_mark)->wd;
	event->sync_cookie = cookie;
	event->name_len = len;
	if (len)
		memcpy(event->name, name, len + 1);
	else
		event->name[0] = 0;
	if (fsnotify_event_add(group, &event->fse, inotify_event_coalesce))
		kfree(event);
	if (inode_mark->mask & IN_ONESHOT)
		fsnotify_mark_destroy(inode_mark, group);
	return 0;
}

void inotify_remove_from_idr(fsnotify_watch_group *group, inotify_watch_mark *mark)
{
	if (mark->wd == -1)
		return;
	idr_map *idr = group->inotify_data.idr;
	inotify_watch_mark *found = static_cast<inotify_watch_mark *>(idr_find(idr, mark->wd));
	if (found == mark) {
		// The map's, the caller's and the lookup's reference.
		if (atomic_read(&mark->fsn_mark.refcnt) < 2) {
			printk(KERN_ERR "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n",
			       "inotify_remove_from_idr", static_cast<void *>(mark), mark->wd,
			       static_cast<void *>(mark->fsn_mark.group), static_cast<void *>(mark->fsn_mark.inode));
			panic("inotify_remove_from_idr");
		}
		idr_remove(idr, mark->wd);
		fsnotify_mark_put(&mark->fsn_mark);
	}
	mark->wd = -1;
}

void inotify_mark_removed(fsnotify_watch_mark *fsn_mark, fsnotify_watch_group *group)
{
	inotify_event_arrived(group, nullptr, fsn_mark, nullptr, FS_IN_IGNORED, nullptr, 0, nullptr, 0);
	inotify_remove_from_idr(group, inotify_mark_of(fsn_mark));
	atomic_dec(&group->inotify_data.user->inotify_watches);
}

bool inotify_warned_once;

int inotify_warn_leftover(int wd, void *ptr, void *)
{
	if (!inotify_warned_once) {
		inotify_watch_mark *m = static_cast<inotify_watch_mark *>(ptr);
		inotify_warned_once = true;
		printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", static_cast<void *>(m->fsn_mark.group),
		       static_cast<void *>(m->fsn_mark.inode), wd);
	}
	return 0;
}

void inotify_free_group_data(fsnotify_watch_group *group)
{
	idr_map *idr = group->inotify_data.idr;
	if (idr) {
		idr_for_each(idr, inotify_warn_leftover, nullptr);
		idr_destroy(idr);
		kfree(idr);
	}
	uid_cache *user = group->inotify_data.user;
	if (user) {
		atomic_dec(&user->inotify_devs);
		uid_record_put(user);
	}
}

void inotify_event_free(fsnotify_queued_event *event) { kfree(inotify_event_of(event)); }

const fsnotify_group_ops inotify_group_ops = {
	.handle_event = inotify_event_arrived,
	.free_group_priv = inotify_free_group_data,
	.freeing_mark = inotify_mark_removed,
	.free_event = inotify_event_free,
};

void inotify_mark_free(fsnotify_watch_mark *mark) { kmem_cache_free(inotify_mark_cache, inotify_mark_of(mark)); }

// ---- The file ---------------------------------------------------------------------------------

fsnotify_watch_group *group_of(filp *file) { return static_cast<fsnotify_watch_group *>(file->private_data); }

// The next event if it fits in count bytes (removed from the queue), null
// when there is none, or -EINVAL when it does not fit.
fsnotify_queued_event *inotify_take_event(fsnotify_watch_group *group, size_t count)
{
	if (fsnotify_queue_is_empty(group))
		return nullptr;
	fsnotify_queued_event *event = fsnotify_event_peek_first(group);
	size_t need = sizeof(inotify_user_record) + inotify_record_len(inotify_event_of(event));
	if (need > count)
		return ERR_PTR<fsnotify_queued_event>(-EINVAL);
	return fsnotify_event_remove_first(group);
}

long inotify_copy_event(fsnotify_watch_group *group, fsnotify_queued_event *fse, user_ptr<char> buf)
{
	inotify_queued_event *e = inotify_event_of(fse);
	u32 len = inotify_record_len(e);
	inotify_user_record rec = {e->wd, fse->mask & IN_USER_EVENT_MASK, e->sync_cookie, len};
	long ret = sizeof(rec) + len;
	if (copy_to_user(buf, &rec, sizeof(rec)))
		ret = -EFAULT;
	else if (len) {
		char pad[16] = {};
		user_ptr<char> p = buf + static_cast<ptrdiff_t>(sizeof(rec));
		if (copy_to_user(p, e->name, static_cast<size_t>(e->name_len)) ||
		    copy_to_user(p + e->name_len, pad, len - static_cast<u32>(e->name_len)))
			ret = -EFAULT;
	}
	fsnotify_event_destroy(group, fse);
	return ret;
}

ssize_t inotify_file_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	fsnotify_watch_group *group = group_of(file);
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(&group->notification_waitq, &wait);
	ssize_t copied = 0;
	long ret = 0;
	for (;;) {
		mutex_lock(&group->notification_mutex);
		fsnotify_queued_event *event = inotify_take_event(group, count);
		mutex_unlock(&group->notification_mutex);
		if (event && !IS_ERR(event)) {
			ret = inotify_copy_event(group, event, buf);
			if (ret < 0)
				break;
			buf = buf + ret;
			count -= static_cast<size_t>(ret);
			copied += ret;
			continue;
		}
		if (IS_ERR(event)) {
			ret = PTR_ERR(event);
			break;
		}
		if (file->flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		if (copied)
			break;
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&group->notification_waitq, &wait);
	if (copied && ret != -EFAULT)
		return copied;
	return ret;
}

unsigned int inotify_file_poll(filp *file, poll_wait_table *table)
{
	fsnotify_watch_group *group = group_of(file);
	poll_wait(file, &group->notification_waitq, table);
	mutex_lock(&group->notification_mutex);
	unsigned int mask = fsnotify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
	mutex_unlock(&group->notification_mutex);
	return mask;
}

long inotify_file_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	if (cmd != FIONREAD)
		return -ENOTTY;
	fsnotify_watch_group *group = group_of(file);
	int send = 0;
	mutex_lock(&group->notification_mutex);
	for (list_link *p = group->notification_list.next; p != &group->notification_list; p = p->next) {
		fsnotify_queued_event *e = container_of(p, &fsnotify_queued_event::list);
		send += static_cast<int>(sizeof(inotify_user_record) + inotify_record_len(inotify_event_of(e)));
	}
	mutex_unlock(&group->notification_mutex);
	return put_user(send, user_ptr<int>(arg));
}

int inotify_file_release(inode_cache *, filp *file)
{
	fsnotify_group_destroy(group_of(file));
	return 0;
}

void inotify_fdinfo_text(seq_file *m, filp *file)
{
	fsnotify_watch_group *group = group_of(file);
	mutex_lock(&group->mark_mutex);
	for (list_link *p = group->marks_list.next; p != &group->marks_list; p = p->next) {
		fsnotify_watch_mark *mark = container_of(p, &fsnotify_watch_mark::g_list);
		if (!(mark->flags & (FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_INODE)))
			continue;
		inode_cache *inode = mark->inode ? igrab(mark->inode) : nullptr;
		if (!inode)
			continue;
		seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x \n", inotify_mark_of(mark)->wd,
			   inode->ino, inode->sb->s_dev, mark->mask, mark->ignored_mask);
		iput(inode);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&group->mark_mutex);
}

const file_ops inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_file_read,
	.poll = inotify_file_poll,
	.ioctl = inotify_file_ioctl,
	.ioctl_compat = inotify_file_ioctl,
	.release = inotify_file_release,
	.fasync = fsnotify_group_fasync,
	.fdinfo_show = inotify_fdinfo_text,
};

// ---- Watches ----------------------------------------------------------------------------------

int inotify_update_existing_watch(fsnotify_watch_group *group, inode_cache *inode, u32 arg)
{
	fsnotify_watch_mark *mark = fsnotify_inode_mark_find(group, inode);
	if (!mark)
		return -ENOENT;
	u32 mask = inotify_arg_to_mask(arg);
	u32 old_mask = mark->mask;
	if (arg & IN_MASK_ADD)
		mask |= old_mask;
	fsnotify_mark_set_mask(mark, mask);
	if (old_mask != mask && ((old_mask & ~mask) || (mask & ~inode->fsnotify_mask)))
		fsnotify_inode_mask_recalc(inode);
	int wd = inotify_mark_of(mark)->wd;
	fsnotify_mark_put(mark);
	return wd;
}

int inotify_new_watch(fsnotify_watch_group *group, inode_cache *inode, u32 arg)
{
	inotify_watch_mark *mark = static_cast<inotify_watch_mark *>(kmem_cache_alloc(inotify_mark_cache, GFP_KERNEL));
	if (!mark)
		return -ENOMEM;
	fsnotify_mark_init(&mark->fsn_mark, inotify_mark_free);
	mark->fsn_mark.mask = inotify_arg_to_mask(arg);
	mark->wd = -1;
	int ret;
	uid_cache *user = group->inotify_data.user;
	if (atomic_read(&user->inotify_watches) >= inotify_max_user_watches) {
		ret = -ENOSPC;
	} else {
		ret = idr_alloc_cyclic(group->inotify_data.idr, mark, 1, 0, GFP_KERNEL);
		if (ret >= 0) {
			mark->wd = ret;
			fsnotify_mark_get(&mark->fsn_mark);  // the map's
			int err = fsnotify_mark_add_locked(&mark->fsn_mark, group, inode, nullptr, false);
			if (err) {
				inotify_remove_from_idr(group, mark);
				ret = err;
			} else {
				atomic_inc(&user->inotify_watches);
			}
		}
	}
	fsnotify_mark_put(&mark->fsn_mark);
	return ret;
}

}  // namespace

long syscall_inotify_init1(int flags)
{
	if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
		return -EINVAL;
	fsnotify_watch_group *group = fsnotify_group_alloc(&inotify_group_ops);
	if (IS_ERR(group))
		return PTR_ERR(group);
	inotify_queued_event *oevent = static_cast<inotify_queued_event *>(kmalloc(sizeof(*oevent) + 1, GFP_KERNEL));
	if (!oevent) {
		fsnotify_group_destroy(group);
		return -ENOMEM;
	}
	fsnotify_event_init(&oevent->fse, nullptr, FS_Q_OVERFLOW);
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;
	oevent->name[0] = 0;
	group->overflow_event = &oevent->fse;
	group->max_events = static_cast<unsigned int>(inotify_max_queued_events);
	group->inotify_data.idr = static_cast<idr_map *>(kzalloc(sizeof(idr_map), GFP_KERNEL));
	if (!group->inotify_data.idr) {
		fsnotify_group_destroy(group);
		return -ENOMEM;
	}
	idr_init(group->inotify_data.idr);
	uid_cache *user = get_uid(current_cred()->user);
	group->inotify_data.user = user;
	if (atomic_inc_return(&user->inotify_devs) > inotify_max_user_instances) {
		fsnotify_group_destroy(group);
		return -EMFILE;
	}
	int fd = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	if (fd < 0)
		fsnotify_group_destroy(group);
	return fd;
}

long syscall_inotify_init() { return syscall_inotify_init1(0); }

long syscall_inotify_add_watch(int fd, user_ptr<const char> pathname, u32 mask)
{
	if (!(mask & IN_ALL_ACCEPTED))
		return -EINVAL;
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	filp *file = f.file();
	if (!file)
		return -EBADF;
	long ret = -EINVAL;
	if (file->ops == &inotify_fops) {
		unsigned int walk = (mask & IN_DONT_FOLLOW) ? 0 : WALK_FOLLOW;
		if (mask & IN_ONLYDIR)
			walk |= WALK_DIRECTORY;
		vfs_path path;
		ret = user_path_at(AT_FDCWD, pathname, walk, &path);
		if (!ret) {
			inode_cache *inode = path.dentry->inode;
			ret = inode_permission(inode, MAY_READ);
			if (!ret) {
				fsnotify_watch_group *group = group_of(file);
				mutex_lock(&group->mark_mutex);
				ret = inotify_update_existing_watch(group, inode, mask);
				if (ret == -ENOENT)
					ret = inotify_new_watch(group, inode, mask);
				mutex_unlock(&group->mark_mutex);
			}
			path_put(&path);
		}
	}
	fdput(f);
	return ret;
}

long syscall_inotify_rm_watch(int fd, int wd)
{
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	filp *file = f.file();
	if (!file)
		return -EBADF;
	long ret = -EINVAL;
	if (file->ops == &inotify_fops) {
		fsnotify_watch_group *group = group_of(file);
		inotify_watch_mark *mark = static_cast<inotify_watch_mark *>(idr_find(group->inotify_data.idr, wd));
		if (mark) {
			fsnotify_mark_get(&mark->fsn_mark);
			fsnotify_mark_destroy(&mark->fsn_mark, group);
			fsnotify_mark_put(&mark->fsn_mark);
			ret = 0;
		}
	}
	fdput(f);
	return ret;
}

namespace {

int inotify_boot_init()
{
	inotify_mark_cache = kmem_cache_create("inotify_inode_mark", sizeof(inotify_watch_mark), 0, 0, nullptr);
	if (!inotify_mark_cache)
		panic("inotify_inode_mark");
	inotify_max_queued_events = 16384;
	inotify_max_user_instances = 128;
	inotify_max_user_watches = 8192;
	return 0;
}
device_initcall(inotify_boot_init);

}  // namespace

}  // namespace quarn
