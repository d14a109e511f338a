// proc inodes: the proc inode record, inodes made from registry entries,
// and the forwarding file operations of regular registry files. Each
// forwarded call enters the entry's use count around the creator's
// operation, so that removing an entry waits for calls in progress and
// later calls fail cleanly.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "mm.h"
#include "mm_types.h"
#include "poll.h"
#include "rcupdate.h"
#include "slab.h"
#include "task.h"
#include "timekeeping.h"

namespace quarn {

namespace {

kmem_cache *proc_inode_cachep;

// The proc inode with the grace-period record of its release.
struct proc_inode_block {
	proc_inode_cache ei;
	rcu_head rcu;
};

void proc_inode_init_once(void *obj)
{
	proc_inode_block *b = static_cast<proc_inode_block *>(obj);
	inode_init_once(&b->ei.vfs_inode);
}

inode_cache *proc_inode_alloc(super_block *)
{
	proc_inode_block *b = static_cast<proc_inode_block *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
	if (!b)
		return nullptr;
	proc_inode_cache *ei = &b->ei;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.any = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	ei->ns_ops = nullptr;
	inode_cache *inode = &ei->vfs_inode;
	inode->atime = inode->mtime = inode->ctime = proc_time_now();
	return inode;
}

void proc_inode_free_rcu(rcu_head *head)
{
	kmem_cache_free(proc_inode_cachep, container_of(head, &proc_inode_block::rcu));
}

void proc_inode_destroy(inode_cache *inode)
{
	proc_inode_block *b = container_of(PROC_I(inode), &proc_inode_block::ei);
	call_rcu_sched(&b->rcu, proc_inode_free_rcu);
}

void proc_inode_evict(inode_cache *inode)
{
	truncate_inode_pages_final(&inode->data);
	clear_inode(inode);
	proc_inode_cache *ei = PROC_I(inode);
	put_pid(ei->pid);
	ei->pid = nullptr;
	if (ei->pde) {
		proc_entry_put(ei->pde);
		ei->pde = nullptr;
	}
	if (ei->sysctl) {
		sysctl_table_header *head = ei->sysctl;
		ei->sysctl = nullptr;
		sysctl_header_put(head);
	}
}

// --- Forwarding -----------------------------------------------------

proc_entry *file_pde(filp *file) { return PDE(file_inode(file)); }

loff_t proc_forward_llseek(filp *file, loff_t offset, int whence)
{
	proc_entry *de = file_pde(file);
	loff_t rv = -EINVAL;
	if (proc_entry_use(de)) {
		auto fn = de->proc_fops->llseek;
		rv = fn ? fn(file, offset, whence) : default_llseek(file, offset, whence);
		proc_entry_unuse(de);
	}
	return rv;
}

ssize_t proc_forward_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	proc_entry *de = file_pde(file);
	ssize_t rv = -EIO;
	if (proc_entry_use(de)) {
		auto fn = de->proc_fops->read;
		if (fn)
			rv = fn(file, buf, count, pos);
		proc_entry_unuse(de);
	}
	return rv;
}

ssize_t proc_forward_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	proc_entry *de = file_pde(file);
	ssize_t rv = -EIO;
	if (proc_entry_use(de)) {
		auto fn = de->proc_fops->write;
		if (fn)
			rv = fn(file, buf, count, pos);
		proc_entry_unuse(de);
	}
	return rv;
}

unsigned int proc_forward_poll(filp *file, poll_wait_table *table)
{
	proc_entry *de = file_pde(file);
	unsigned int rv = DEFAULT_POLLMASK;
	if (proc_entry_use(de)) {
		auto fn = de->proc_fops->poll;
		if (fn)
			rv = fn(file, table);
		proc_entry_unuse(de);
	}
	return rv;
}

long proc_forward_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	proc_entry *de = file_pde(file);
	long rv = -ENOTTY;
	if (proc_entry_use(de)) {
		auto fn = de->proc_fops->ioctl;
		if (fn)
			rv = fn(file, cmd, arg);
		proc_entry_unuse(de);
	}
	return rv;
}

int proc_forward_mmap(filp *file, vm_area_struct *vma)
{
	proc_entry *de = file_pde(file);
	int rv = -EIO;
	if (proc_entry_use(de)) {
		auto fn = de->proc_fops->mmap;
		if (fn)
			rv = fn(file, vma);
		proc_entry_unuse(de);
	}
	return rv;
}

unsigned long proc_forward_get_unmapped_area(filp *file, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags)
{
	proc_entry *de = file_pde(file);
	unsigned long rv = static_cast<unsigned long>(-EIO);
	if (proc_entry_use(de)) {
		auto fn = de->proc_fops->get_unmapped_area;
		mm_struct *mm = get_current()->mm;
		if (fn)
			rv = fn(file, addr, len, pgoff, flags);
		else if (mm && mm->place_area)
			rv = mm->place_area(file, addr, len, pgoff, flags);
		else
			rv = addr;
		proc_entry_unuse(de);
	}
	return rv;
}

int proc_forward_open(inode_cache *inode, filp *file)
{
	proc_entry *de = PDE(inode);
	proc_entry_opener *opener = static_cast<proc_entry_opener *>(kzalloc(sizeof(*opener), GFP_KERNEL));
	if (!opener)
		return -ENOMEM;
	if (!proc_entry_use(de)) {
		kfree(opener);
		return -ENOENT;
	}
	auto open = de->proc_fops->open;
	int rv = open ? open(inode, file) : 0;
	if (rv == 0 && de->proc_fops->release) {
		opener->file = file;
		list_add(&opener->lh, &de->pde_openers);
	} else {
		kfree(opener);
	}
	proc_entry_unuse(de);
	return rv;
}

int proc_forward_release(inode_cache *inode, filp *file)
{
	proc_entry *de = PDE(inode);
	proc_entry_opener *opener;
	list_for_each_entry(opener, &de->pde_openers, lh) {
		if (opener->file == file) {
			proc_entry_close_opener(de, opener);
			break;
		}
	}
	return 0;
}

// --- Links of the registry ------------------------------------------

const char *proc_link_entry_follow(dentry *entry, path_walk_state *walk)
{
	proc_entry *de = PDE(entry->inode);
	if (!proc_entry_use(de))
		return ERR_PTR<const char>(-EINVAL);
	nd_set_link(walk, static_cast<const char *>(de->data));
	return reinterpret_cast<const char *>(de);
}

void proc_link_entry_put_link(dentry *, path_walk_state *, void *cookie)
{
	proc_entry_unuse(static_cast<proc_entry *>(cookie));
}

}  // namespace

const super_block_ops proc_super_ops = {
	.inode_alloc = proc_inode_alloc,
	.destroy_inode = proc_inode_destroy,
	.inode_last_ref = generic_delete_inode,
	.inode_evict = proc_inode_evict,
	.statfs = simple_statfs,
	.remount = proc_sb_remount,
	.show_options = proc_sb_show_options,
};

const file_ops proc_forwarding_file_ops = {
	.llseek = proc_forward_llseek,
	.read = proc_forward_read,
	.write = proc_forward_write,
	.poll = proc_forward_poll,
	.ioctl = proc_forward_ioctl,
	.mmap = proc_forward_mmap,
	.open = proc_forward_open,
	.release = proc_forward_release,
	.get_unmapped_area = proc_forward_get_unmapped_area,
};

const inode_ops proc_link_entry_inode_ops = {
	.follow_link = proc_link_entry_follow,
	.readlink = generic_readlink,
	.put_link = proc_link_entry_put_link,
};

inode_timespec proc_time_now()
{
	timespec now = current_kernel_time();
	return {static_cast<s32>(now.tv_sec), static_cast<s32>(now.tv_nsec)};
}

void proc_inode_cache_init()
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode_block), 0,
					      0x160000, proc_inode_init_once);
}

inode_cache *proc_entry_make_inode(super_block *sb, proc_entry *de)
{
	inode_cache *inode = inode_alloc_unlisted(sb);
	if (!inode) {
		proc_entry_put(de);
		return nullptr;
	}
	inode->ino = de->low_ino;
	inode->atime = inode->mtime = inode->ctime = proc_time_now();
	PROC_I(inode)->pde = de;
	if (proc_entry_is_dir(de) && !de->proc_iops) {
		// A mount point: empty, read-only, nothing else from the entry.
		inode_set_up_empty_readonly_dir(inode);
		return inode;
	}
	if (de->mode) {
		inode->mode = de->mode;
		inode->uid = de->uid;
		inode->gid = de->gid;
	}
	if (de->size)
		inode->size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);
	if (de->proc_iops)
		inode->ops = de->proc_iops;
	if (de->proc_fops)
		inode->fops = S_ISREG(inode->mode) ? &proc_forwarding_file_ops : de->proc_fops;
	return inode;
}

}  // namespace quarn
