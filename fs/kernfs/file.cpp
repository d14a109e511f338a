// kernfs files: a file node has no data of its own; every read and write
// goes to its kernfs_file_ops inside an active reference, so that removal
// waits for running operations and refuses new ones. The open files of a
// node share an open set that carries the event counter behind poll and
// change notification.
#include "err.h"
#include "errno.h"
#include "fsnotify.h"
#include "irqflags.h"
#include "kernfs_internal.h"
#include "mm.h"
#include "mm_types.h"
#include "poll.h"
#include "preempt.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "workqueue.h"

namespace quarn {

namespace {

constexpr size_t PAGE_BYTES = 4096;

// Set and cleared with interrupts off as well: the notification worker
// reads the node's set pointer with interrupts off only.
DEFINE_MUTEX(kernfs_open_files_mutex);

kernfs_file_handle *kernfs_of(filp *file)
{
	return static_cast<kernfs_file_handle *>(static_cast<seq_file *>(file->private_data)->private_data);
}

const kernfs_file_ops *kernfs_ops(const kernfs_node_cache *kn) { return kn->attr.ops; }

// ---- Open sets -------------------------------------------------------------------------

int kernfs_open_set_get(kernfs_node_cache *kn, kernfs_file_handle *of)
{
	kernfs_node_open_set *fresh = nullptr;
	for (;;) {
		mutex_lock(&kernfs_open_files_mutex);
		unsigned long flags;
		local_irq_save(flags);
		if (!kn->attr.open && fresh) {
			kn->attr.open = fresh;
			fresh = nullptr;
		}
		kernfs_node_open_set *on = kn->attr.open;
		if (on) {
			atomic_inc(&on->refcnt);
			list_add_tail(&of->list, &on->files);
		}
		local_irq_restore(flags);
		mutex_unlock(&kernfs_open_files_mutex);
		if (on) {
			kfree(fresh);
			return 0;
		}
		fresh = static_cast<kernfs_node_open_set *>(kmalloc(sizeof(*fresh), GFP_KERNEL));
		if (!fresh)
			return -ENOMEM;
		atomic_set(&fresh->refcnt, 0);
		atomic_set(&fresh->event, 1);
		init_waitqueue_head(&fresh->poll);
		INIT_LIST_HEAD(&fresh->files);
	}
}

// Drops one reference of the set (and unlinks of when given); the last
// one detaches the set from the node.
void kernfs_open_set_put(kernfs_node_cache *kn, kernfs_file_handle *of)
{
	mutex_lock(&kernfs_open_files_mutex);
	unsigned long flags;
	local_irq_save(flags);
	kernfs_node_open_set *on = kn->attr.open;
	if (of)
		list_del(&of->list);
	if (atomic_dec_and_test(&on->refcnt))
		kn->attr.open = nullptr;
	else
		on = nullptr;
	local_irq_restore(flags);
	mutex_unlock(&kernfs_open_files_mutex);
	kfree(on);
}

// ---- Sequence iterator -----------------------------------------------------------------

void kernfs_seq_stop_active(seq_file *sf, void *v)
{
	kernfs_file_handle *of = static_cast<kernfs_file_handle *>(sf->private_data);
	const kernfs_file_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_active_put(of->kn);
}

void *kernfs_seq_start_op(seq_file *sf, loff_t *pos)
{
	kernfs_file_handle *of = static_cast<kernfs_file_handle *>(sf->private_data);
	// The handle mutex stays held until stop, whatever start returns.
	mutex_lock(&of->handle_mutex);
	if (!kernfs_active_get(of->kn))
		return ERR_PTR<void>(-ENODEV);
	const kernfs_file_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, pos);
		if (next == ERR_PTR<void>(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	// Without an iterator the file is a single record.
	return *pos ? nullptr : reinterpret_cast<void *>(1);
}

void *kernfs_seq_next_op(seq_file *sf, void *v, loff_t *pos)
{
	kernfs_file_handle *of = static_cast<kernfs_file_handle *>(sf->private_data);
	const kernfs_file_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, pos);
		if (next == ERR_PTR<void>(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	++*pos;
	return nullptr;
}

void kernfs_seq_stop_op(seq_file *sf, void *v)
{
	kernfs_file_handle *of = static_cast<kernfs_file_handle *>(sf->private_data);
	if (v != ERR_PTR<void>(-ENODEV))
		kernfs_seq_stop_active(sf, v);
	mutex_unlock(&of->handle_mutex);
}

int kernfs_seq_show_op(seq_file *sf, void *v)
{
	kernfs_file_handle *of = static_cast<kernfs_file_handle *>(sf->private_data);
	of->event = atomic_read(&of->kn->attr.open->event);
	return kernfs_ops(of->kn)->seq_show(sf, v);
}

const seq_iter_ops kernfs_seq_ops = {
	.start = kernfs_seq_start_op,
	.stop = kernfs_seq_stop_op,
	.next = kernfs_seq_next_op,
	.show = kernfs_seq_show_op,
};

// ---- File operations -------------------------------------------------------------------

// A read that is not a sequence read: one call of the read operation into
// a kernel buffer of at most a page.
ssize_t kernfs_file_direct_read(kernfs_file_handle *of, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
	ssize_t len = static_cast<ssize_t>(count < PAGE_BYTES ? count : PAGE_BYTES);
	char *buf = of->prealloc_buf;
	if (!buf) {
		buf = static_cast<char *>(kmalloc(static_cast<size_t>(len), GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}

	mutex_lock(&of->handle_mutex);
	if (!kernfs_active_get(of->kn)) {
		len = -ENODEV;
		mutex_unlock(&of->handle_mutex);
		goto out_free;
	}
	of->event = atomic_read(&of->kn->attr.open->event);
	{
		const kernfs_file_ops *ops = kernfs_ops(of->kn);
		len = ops->read ? ops->read(of, buf, static_cast<size_t>(len), *ppos) : -EINVAL;
	}
	kernfs_active_put(of->kn);
	mutex_unlock(&of->handle_mutex);
	if (len < 0)
		goto out_free;
	if (copy_to_user(user_buf, buf, static_cast<unsigned long>(len))) {
		len = -EFAULT;
		goto out_free;
	}
	*ppos += len;

out_free:
	if (buf != of->prealloc_buf)
		kfree(buf);
	return len;
}

ssize_t kernfs_file_read(filp *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	kernfs_file_handle *of = kernfs_of(file);
	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read(file, buf, count, ppos);
	return kernfs_file_direct_read(of, buf, count, ppos);
}

ssize_t kernfs_file_write(filp *file, user_ptr<const char> user_buf, size_t count, loff_t *ppos)
{
	kernfs_file_handle *of = kernfs_of(file);
	size_t len;
	if (of->atomic_write_len) {
		if (count > of->atomic_write_len)
			return -E2BIG;
		len = count;
	} else {
		len = count < PAGE_BYTES ? count : PAGE_BYTES;
	}

	char *buf = of->prealloc_buf;
	if (!buf) {
		buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}

	ssize_t ret;
	mutex_lock(&of->handle_mutex);
	if (!kernfs_active_get(of->kn)) {
		mutex_unlock(&of->handle_mutex);
		ret = -ENODEV;
		goto out_free;
	}
	if (copy_from_user(buf, user_buf, len)) {
		ret = -EFAULT;
	} else {
		// Store operations read a terminated string.
		buf[len] = '\0';
		const kernfs_file_ops *ops = kernfs_ops(of->kn);
		ret = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
	}
	kernfs_active_put(of->kn);
	mutex_unlock(&of->handle_mutex);
	if (ret > 0)
		*ppos += ret;

out_free:
	if (buf != of->prealloc_buf)
		kfree(buf);
	return ret;
}

unsigned int kernfs_file_poll(filp *file, poll_wait_table *wait)
{
	kernfs_file_handle *of = kernfs_of(file);
	kernfs_node_cache *kn = of->kn;
	if (!kernfs_active_get(kn))
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	kernfs_node_open_set *on = kn->attr.open;
	poll_wait(file, &on->poll, wait);
	bool changed = of->event != atomic_read(&on->event);
	kernfs_active_put(kn);
	// A change since the last read (and before the first) shows as the
	// error and priority bits: the reader reads again from the start.
	return changed ? DEFAULT_POLLMASK | POLLERR | POLLPRI : DEFAULT_POLLMASK;
}

// ---- Mapping -----------------------------------------------------------------------------

// The operations a mapping's creator installed are called inside an
// active reference: once the node is being removed, the area faults
// with a bus error.
kernfs_file_handle *kernfs_vma_handle(vm_area_struct *vma) { return kernfs_of(vma->file); }

void kernfs_vm_open(vm_area_struct *vma)
{
	kernfs_file_handle *of = kernfs_vma_handle(vma);
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return;
	if (of->vm_ops->open)
		of->vm_ops->open(vma);
	kernfs_active_put(of->kn);
}

unsigned int kernfs_vm_fault(vm_area_struct *vma, vm_fault_request *req)
{
	kernfs_file_handle *of = kernfs_vma_handle(vma);
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return FAULT_RES_SIGBUS;
	unsigned int ret = of->vm_ops->fault ? of->vm_ops->fault(vma, req) : FAULT_RES_SIGBUS;
	kernfs_active_put(of->kn);
	return ret;
}

unsigned int kernfs_vm_page_mkwrite(vm_area_struct *vma, vm_fault_request *req)
{
	kernfs_file_handle *of = kernfs_vma_handle(vma);
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return FAULT_RES_SIGBUS;
	unsigned int ret = 0;
	if (of->vm_ops->page_mkwrite)
		ret = of->vm_ops->page_mkwrite(vma, req);
	else
		file_update_time(vma->file);
	kernfs_active_put(of->kn);
	return ret;
}

int kernfs_vm_access(vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	kernfs_file_handle *of = kernfs_vma_handle(vma);
	if (!of->vm_ops || !kernfs_active_get(of->kn))
		return -EINVAL;
	int ret = of->vm_ops->access ? of->vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
	kernfs_active_put(of->kn);
	return ret;
}

const vma_operations kernfs_vm_ops = {
	.open = kernfs_vm_open,
	.close = nullptr,
	.fault = kernfs_vm_fault,
	.map_pages = nullptr,
	.page_mkwrite = kernfs_vm_page_mkwrite,
	.pfn_mkwrite = nullptr,
	.access = kernfs_vm_access,
	.name = nullptr,
	.find_special_page = nullptr,
};

int kernfs_file_mmap(filp *file, vm_area_struct *vma)
{
	kernfs_file_handle *of = kernfs_of(file);
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;

	mutex_lock(&of->handle_mutex);
	int rc = -ENODEV;
	if (!kernfs_active_get(of->kn))
		goto out_unlock;
	rc = kernfs_ops(of->kn)->mmap(of, vma);
	if (rc)
		goto out_put;
	// The operation put another file in the area: it is not ours to wrap.
	if (vma->file != file)
		goto out_put;
	// One set of operations per open file, and none that would run at a
	// close the wrapper cannot forward.
	rc = -EINVAL;
	if (of->mmapped && of->vm_ops != vma->ops)
		goto out_put;
	if (vma->ops && vma->ops->close)
		goto out_put;
	rc = 0;
	of->mmapped = true;
	of->vm_ops = vma->ops;
	vma->ops = &kernfs_vm_ops;
out_put:
	kernfs_active_put(of->kn);
out_unlock:
	mutex_unlock(&of->handle_mutex);
	return rc;
}

int kernfs_file_open(inode_cache *inode, filp *file)
{
	kernfs_node_cache *kn = kernfs_dentry_node(file->path.dentry);
	if (!kernfs_active_get(kn))
		return -ENODEV;

	const kernfs_file_ops *ops = kernfs_ops(kn);
	kernfs_tree_root *root = kernfs_root_of(kn);
	bool has_read = ops->seq_show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;
	kernfs_file_handle *of = nullptr;
	int error = -EACCES;

	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->mode & FMODE_WRITE) && (!(inode->mode & 0222) || !has_write))
			goto out_active;
		if ((file->mode & FMODE_READ) && (!(inode->mode & 0444) || !has_read))
			goto out_active;
	}

	error = -ENOMEM;
	of = static_cast<kernfs_file_handle *>(kzalloc(sizeof(*of), GFP_KERNEL));
	if (!of)
		goto out_active;
	__mutex_init(&of->handle_mutex, "&of->handle_mutex", nullptr);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;

	if (ops->prealloc) {
		// A sequence read keeps its own buffer: the two do not mix.
		error = -EINVAL;
		if (ops->seq_show)
			goto out_free;
		size_t len = ops->atomic_write_len ? ops->atomic_write_len : PAGE_BYTES;
		error = -ENOMEM;
		of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!of->prealloc_buf)
			goto out_free;
	}

	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto out_free;
	static_cast<seq_file *>(file->private_data)->private_data = of;
	// The sequence file's open cleared it; writes at a position are ours.
	if (file->mode & FMODE_WRITE)
		file->mode |= FMODE_PWRITE;

	error = kernfs_open_set_get(kn, of);
	if (error)
		goto out_seq;
	kernfs_active_put(kn);
	return 0;

out_seq:
	seq_release(inode, file);
out_free:
	kfree(of->prealloc_buf);
	kfree(of);
out_active:
	kernfs_active_put(kn);
	return error;
}

int kernfs_file_release(inode_cache *inode, filp *file)
{
	kernfs_file_handle *of = kernfs_of(file);
	kernfs_open_set_put(of->kn, of);
	seq_release(inode, file);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

// ---- Change notification ---------------------------------------------------------------

// The queue of nodes with an undelivered notification, linked through
// attr.notify_next; the head's own address ends it, so a queued node
// never has a null link.
kernfs_node_cache *kernfs_notify_list = reinterpret_cast<kernfs_node_cache *>(&kernfs_notify_list);

inline kernfs_node_cache *kernfs_notify_end() { return reinterpret_cast<kernfs_node_cache *>(&kernfs_notify_list); }

work_struct kernfs_notify_work;  // runs kernfs_notify_worker

void kernfs_notify_deliver(kernfs_node_cache *kn)
{
	unsigned long flags;
	local_irq_save(flags);
	kernfs_node_open_set *on = kn->attr.open;
	if (on) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	local_irq_restore(flags);

	// The watchers of every mounted view of the node.
	mutex_lock(&kernfs_tree_mutex);
	kernfs_tree_root *root = kernfs_root_of(kn);
	kernfs_mount_info *info;
	list_for_each_entry(info, &root->supers, node) {
		inode_cache *inode = ilookup(info->sb, kn->ino);
		if (!inode)
			continue;
		dentry *d = d_find_any_alias(inode);
		if (d) {
			__fsnotify_parent(nullptr, d, FS_MODIFY);
			fsnotify(inode, FS_MODIFY, inode, FSNOTIFY_EVENT_INODE, nullptr, 0);
			dput(d);
		}
		iput(inode);
	}
	mutex_unlock(&kernfs_tree_mutex);
}

void kernfs_notify_worker(work_struct *)
{
	for (;;) {
		unsigned long flags;
		local_irq_save(flags);
		kernfs_node_cache *kn = kernfs_notify_list;
		if (kn == kernfs_notify_end()) {
			local_irq_restore(flags);
			return;
		}
		kernfs_notify_list = kn->attr.notify_next;
		kn->attr.notify_next = nullptr;
		local_irq_restore(flags);

		kernfs_notify_deliver(kn);
		kernfs_put(kn);
	}
}

}  // namespace

kernfs_node_cache *kernfs_make_file_ns(kernfs_node_cache *parent, const char *name, u16 mode, loff_t size,
				       const kernfs_file_ops *ops, void *priv, const void *ns)
{
	u16 flags = KERNFS_FILE;
	if (ops->seq_show)
		flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		flags |= KERNFS_HAS_MMAP;
	kernfs_node_cache *kn =
		kernfs_new_child_node(parent, name, static_cast<u16>((mode & 0xfff) | S_IFREG), flags);
	if (!kn)
		return ERR_PTR<kernfs_node_cache>(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	return kernfs_add_or_put(kn);
}

void kernfs_notify(kernfs_node_cache *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE)
		return;
	unsigned long flags;
	local_irq_save(flags);
	bool queued = false;
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		queued = true;
	}
	local_irq_restore(flags);
	if (!queued)
		return;
	// Before the system workqueue exists the notifier delivers them on its
	// own thread (never from an interrupt).
	if (system_wq)
		queue_work_on(WORK_CPU_UNBOUND, system_wq, &kernfs_notify_work);
	else if (!in_interrupt())
		kernfs_notify_worker(&kernfs_notify_work);
}

void kernfs_notify_init() { INIT_WORK(&kernfs_notify_work, kernfs_notify_worker); }

void kernfs_unmap_file_mappings(kernfs_node_cache *kn)
{
	if (!(kn->flags & KERNFS_HAS_MMAP))
		return;
	unsigned long flags;
	local_irq_save(flags);
	kernfs_node_open_set *on = kn->attr.open;
	if (on)
		atomic_inc(&on->refcnt);
	local_irq_restore(flags);
	if (!on)
		return;

	mutex_lock(&kernfs_open_files_mutex);
	kernfs_file_handle *of;
	list_for_each_entry(of, &on->files, list)
		unmap_mapping_range(file_inode(of->file)->mapping, 0, 0, 1);
	mutex_unlock(&kernfs_open_files_mutex);
	kernfs_open_set_put(kn, nullptr);
}

const file_ops kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read = kernfs_file_read,
	.write = kernfs_file_write,
	.poll = kernfs_file_poll,
	.mmap = kernfs_file_mmap,
	.open = kernfs_file_open,
	.release = kernfs_file_release,
};

}  // namespace quarn
