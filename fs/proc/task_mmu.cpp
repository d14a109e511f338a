// /proc/<pid>/maps and /proc/<pid>/task/<tid>/maps: one line per memory
// area in address order. Each read pass holds the mapping lock; a later
// pass resumes after the last area shown, found again by its address
// (the sequence file's version word), so that nothing is listed twice
// while the address space changes between reads.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "mm.h"
#include "mm_types.h"
#include "page.h"
#include "pid.h"
#include "process.h"
#include "semaphore.h"
#include "slab.h"
#include "task.h"

namespace quarn {

namespace {

struct proc_map_listing_state {
	inode_cache *inode;
	task_struct *task;
	mm_struct *mm;
	vm_area_struct *tail_vma;  // listed after the last area; none on this system
};

constexpr u64 LISTING_DONE = ~0ull;

bool mm_users_get_not_zero(mm_struct *mm)
{
	int v = atomic_read(&mm->mm_users);
	while (v) {
		int old = atomic_cmpxchg(&mm->mm_users, v, v + 1);
		if (old == v)
			return true;
		v = old;
	}
	return false;
}

vm_area_struct *next_vma(proc_map_listing_state *priv, vm_area_struct *vma)
{
	if (vma == priv->tail_vma)
		return nullptr;
	return vma->next ? vma->next : priv->tail_vma;
}

void vma_stop(proc_map_listing_state *priv)
{
	up_read(&priv->mm->mmap_lock);
	mmput(priv->mm);
}

void *proc_maps_start(seq_file *m, loff_t *ppos)
{
	proc_map_listing_state *priv = static_cast<proc_map_listing_state *>(m->private_data);
	u64 last_addr = m->version;
	if (last_addr == LISTING_DONE)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR<void>(-ESRCH);
	mm_struct *mm = priv->mm;
	if (!mm || !mm_users_get_not_zero(mm))
		return nullptr;
	down_read(&mm->mmap_lock);
	priv->tail_vma = nullptr;
	if (last_addr) {
		vm_area_struct *vma = find_vma(mm, static_cast<unsigned long>(last_addr));
		if (vma && (vma = next_vma(priv, vma)))
			return vma;
	}
	m->version = 0;
	loff_t pos = *ppos;
	if (pos < mm->map_count) {
		vm_area_struct *vma = mm->vma_list;
		for (; pos; pos--) {
			m->version = vma->start;
			vma = vma->next;
		}
		return vma;
	}
	if (pos == mm->map_count && priv->tail_vma)
		return priv->tail_vma;
	vma_stop(priv);
	return nullptr;
}

void *proc_maps_next(seq_file *m, void *v, loff_t *pos)
{
	proc_map_listing_state *priv = static_cast<proc_map_listing_state *>(m->private_data);
	(*pos)++;
	vm_area_struct *next = next_vma(priv, static_cast<vm_area_struct *>(v));
	if (!next)
		vma_stop(priv);
	return next;
}

void proc_maps_stop(seq_file *m, void *v)
{
	proc_map_listing_state *priv = static_cast<proc_map_listing_state *>(m->private_data);
	if (!IS_ERR_OR_NULL(v))
		vma_stop(priv);
	if (priv->task) {
		put_task_struct(priv->task);
		priv->task = nullptr;
	}
}

// The guard page below a stack that grows down is not shown.
bool stack_guard_page_start(const vm_area_struct *vma)
{
	if (!(vma->vm_flags & VMA_GROWSDOWN))
		return false;
	const vm_area_struct *prev = vma->prev;
	return !(prev && prev->end == vma->start && (prev->vm_flags & VMA_GROWSDOWN));
}

int stack_owner_id(proc_map_listing_state *priv, vm_area_struct *vma, bool is_pid)
{
	int id = 0;
	rcu_read_lock();
	task_struct *task = pid_task(proc_pid(priv->inode), PIDTYPE_PID);
	if (task) {
		task_struct *owner = vma_find_stack_owner_task(task, vma, is_pid);
		if (owner)
			id = __task_pid_nr_ns(owner, PIDTYPE_PID, proc_inode_namespace(priv->inode));
	}
	rcu_read_unlock();
	return id;
}

void proc_maps_show_vma(seq_file *m, vm_area_struct *vma, bool is_pid)
{
	proc_map_listing_state *priv = static_cast<proc_map_listing_state *>(m->private_data);
	mm_struct *mm = vma->mm;
	filp *file = vma->file;
	unsigned long flags = vma->vm_flags;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	u32 dev = 0;
	if (file) {
		inode_cache *inode = file_inode(file);
		dev = inode->sb->s_dev;
		ino = inode->ino;
		pgoff = static_cast<unsigned long long>(vma->page_offset) << PAGE_SHIFT;
	}
	unsigned long start = vma->start;
	if (stack_guard_page_start(vma))
		start += PAGE_SIZE;
	m->pad_until = m->count + 48;
	seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, vma->end, flags & VMA_READ ? 'r' : '-',
		   flags & VMA_WRITE ? 'w' : '-', flags & VMA_EXEC ? 'x' : '-', flags & VMA_MAYSHARE ? 's' : 'p', pgoff,
		   dev >> 20, dev & 0xfffff, ino);

	const char *name = nullptr;
	if (file) {
		seq_pad(m, ' ');
		seq_path(m, &file->path, "\n");
		seq_putc(m, '\n');
		return;
	}
	if (vma->ops && vma->ops->name)
		name = vma->ops->name(vma);
	if (!name)
		name = mips_vma_special_name(vma);
	if (!name) {
		if (!mm) {
			name = "[vdso]";
		} else if (vma->start <= mm->heap_end && vma->end >= mm->heap_start) {
			name = "[heap]";
		} else if (int tid = stack_owner_id(priv, vma, is_pid)) {
			if (!is_pid || (vma->start <= mm->stack_start && vma->end >= mm->stack_start)) {
				name = "[stack]";
			} else {
				seq_pad(m, ' ');
				seq_printf(m, "[stack:%d]", tid);
			}
		}
	}
	if (name) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
}

// After a line that fit: where the next pass resumes.
void proc_maps_cache_vma(seq_file *m, vm_area_struct *vma)
{
	if (m->count < m->size)
		m->version = next_vma(static_cast<proc_map_listing_state *>(m->private_data), vma) ? vma->start
												     : LISTING_DONE;
}

int proc_pid_maps_show(seq_file *m, void *v)
{
	proc_maps_show_vma(m, static_cast<vm_area_struct *>(v), true);
	proc_maps_cache_vma(m, static_cast<vm_area_struct *>(v));
	return 0;
}

int proc_tid_maps_show(seq_file *m, void *v)
{
	proc_maps_show_vma(m, static_cast<vm_area_struct *>(v), false);
	proc_maps_cache_vma(m, static_cast<vm_area_struct *>(v));
	return 0;
}

const seq_iter_ops proc_pid_maps_iter = {
	.start = proc_maps_start,
	.stop = proc_maps_stop,
	.next = proc_maps_next,
	.show = proc_pid_maps_show,
};

const seq_iter_ops proc_tid_maps_iter = {
	.start = proc_maps_start,
	.stop = proc_maps_stop,
	.next = proc_maps_next,
	.show = proc_tid_maps_show,
};

int proc_maps_open_common(inode_cache *inode, filp *file, const seq_iter_ops *ops)
{
	proc_map_listing_state *priv =
		static_cast<proc_map_listing_state *>(__seq_open_private(file, ops, sizeof(proc_map_listing_state)));
	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	priv->mm = proc_pid_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = static_cast<int>(PTR_ERR(priv->mm));
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

int proc_pid_maps_open(inode_cache *inode, filp *file) { return proc_maps_open_common(inode, file, &proc_pid_maps_iter); }
int proc_tid_maps_open(inode_cache *inode, filp *file) { return proc_maps_open_common(inode, file, &proc_tid_maps_iter); }

int proc_maps_release(inode_cache *inode, filp *file)
{
	seq_file *m = static_cast<seq_file *>(file->private_data);
	proc_map_listing_state *priv = static_cast<proc_map_listing_state *>(m->private_data);
	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

}  // namespace

const file_ops proc_pid_maps_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_pid_maps_open,
	.release = proc_maps_release,
};

const file_ops proc_tid_maps_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_tid_maps_open,
	.release = proc_maps_release,
};

}  // namespace quarn
