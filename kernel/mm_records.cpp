// The address-space record as an object: allocation, the two counts,
// duplication at fork, teardown, the release hook a task runs when it
// gives its space up, and unshare. The areas and page tables inside a
// space belong to the address-space code; this file only drives them.
//
// Counts: each task using a space holds one user count (mm_users), all
// users together hold one reference (mm_count), and a kernel thread that
// borrows the space holds a reference while it runs. The last user tears
// the mappings down; the last reference frees the record.
#include "capability.h"
#include "completion.h"
#include "cred.h"
#include "err.h"
#include "file.h"
#include "futex.h"
#include "ipc.h"
#include "rmap.h"
#include "vfs.h"
#include "errno.h"
#include "init.h"
#include "kstrtox.h"
#include "mm.h"
#include "mm_types.h"
#include "nsproxy.h"
#include "page.h"
#include "pgtable.h"
#include "printk.h"
#include "ptrace.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "tlbflush.h"
#include "uaccess.h"

namespace quarn {

unsigned long default_dump_filter = 0x8c;

kmem_cache *mm_cachep;

namespace {

constexpr int FUTEX_WAKE = 1;

pgd_t *mm_pgd_alloc()
{
	pgd_t *pgd = reinterpret_cast<pgd_t *>(__get_free_page(GFP_KERNEL));
	if (!pgd)
		return nullptr;
	// Only the mapped kernel area lives in the upper half: every space
	// shares the reference directory's tables there.
	page_directory_init_user_half(pgd);
	memcpy(pgd + USER_PTRS_PER_PGD, kernel_reference_page_directory + USER_PTRS_PER_PGD,
	       (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
	return pgd;
}

mm_struct *mm_initialise(mm_struct *mm, task_struct *task)
{
	mm->vma_list = nullptr;
	mm->vma_tree = RB_ROOT;
	mm->highest_vm_end = 0;
	mm->vmacache_seqnum = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_lock);
	INIT_LIST_HEAD(&mm->mm_list_link);
	mm->core_state = nullptr;
	mm->nr_ptes = 0;
	mm->map_count = 0;
	mm->locked_vm = 0;
	mm->pinned_vm = 0;
	mm->rss_file = mm->rss_anon = mm->rss_swapents = 0;

	mm_struct *parent = task->mm;
	if (parent) {
		mm->flags = parent->flags & MMF_INIT_MASK;
		mm->default_flags = parent->default_flags & 0x40000000;  // no huge pages
	} else {
		mm->flags = default_dump_filter;
		mm->default_flags = 0;
	}

	mm->page_dir = mm_pgd_alloc();
	if (!mm->page_dir) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	mm->context.mm_asid = 0;
	atomic_set(&mm->context.fp_mode_switch, 0);
	return mm;
}

void check_mm(mm_struct *mm)
{
	const long counters[] = {mm->rss_file, mm->rss_anon, mm->rss_swapents};
	for (int i = 0; i < 3; i++)
		if (counters[i])
			printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", static_cast<void *>(mm),
			       i, counters[i]);
	if (mm->nr_ptes)
		printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", mm->nr_ptes);
}

// Copies every area of the caller's space into the new one, address
// order, each with its page tables (private pages turn copy-on-write in
// both). Both spaces' mmap_lock are held for writing.
int dup_areas(mm_struct *mm, mm_struct *oldmm)
{
	vm_area_struct *prev = nullptr;
	vm_area_struct **pprev = &mm->vma_list;
	rbtree_node **rb_link = &mm->vma_tree.rb_node;
	rbtree_node *rb_parent = nullptr;

	for (vm_area_struct *mpnt = oldmm->vma_list; mpnt; mpnt = mpnt->next) {
		long pages = static_cast<long>(vma_pages(mpnt));
		if (mpnt->vm_flags & VMA_DONTCOPY) {
			mm_vm_counters_account(mm, mpnt->vm_flags, mpnt->file, -pages);
			continue;
		}
		long charge = 0;
		if (mpnt->vm_flags & VMA_ACCOUNT) {
			if (cap_vm_commit_check(oldmm, pages))
				return -ENOMEM;
			charge = pages;
		}
		vm_area_struct *tmp = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
		if (!tmp) {
			vm_unacct_memory(charge);
			return -ENOMEM;
		}
		*tmp = *mpnt;
		INIT_LIST_HEAD(&tmp->anon_chain);
		tmp->mm = mm;
		if (anon_rmap_fork_vma(tmp, mpnt)) {
			kmem_cache_free(vm_area_cachep, tmp);
			vm_unacct_memory(charge);
			return -ENOMEM;
		}
		// Locks are not inherited.
		tmp->vm_flags &= ~VMA_LOCKED;
		tmp->next = tmp->prev = nullptr;
		if (filp *file = tmp->file) {
			get_file(file);
			if (tmp->vm_flags & VMA_DENYWRITE)
				atomic_dec(&file->inode->writecount);
			// The copy joins the file's areas right after the original.
			address_space *mapping = file->mapping;
			down_write(&mapping->i_mmap_rwsem);
			if (tmp->vm_flags & VMA_SHARED)
				atomic_inc(&mapping->i_mmap_writable);
			vma_file_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
			up_write(&mapping->i_mmap_rwsem);
		}

		*pprev = tmp;
		pprev = &tmp->next;
		tmp->prev = prev;
		prev = tmp;
		vma_rbtree_link(mm, tmp, rb_link, rb_parent);
		rb_link = &tmp->tree_node.rb_right;
		rb_parent = &tmp->tree_node;
		mm->map_count++;

		int err = page_tables_copy_for_fork(mm, oldmm, mpnt);
		if (tmp->ops && tmp->ops->open)
			tmp->ops->open(tmp);
		if (err)
			return err;
	}
	return 0;
}

int fork_coredump_filter_option(char *s)
{
	default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & MMF_DUMP_FILTER_MASK;
	return 1;
}
boot_setup("coredump_filter=", fork_coredump_filter_option);

}  // namespace

mm_struct *mm_allocate_initialised()
{
	mm_struct *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!mm)
		return nullptr;
	return mm_initialise(mm, get_current());
}

void __mmdrop(mm_struct *mm)
{
	free_page(reinterpret_cast<unsigned long>(mm->page_dir));
	check_mm(mm);
	kmem_cache_free(mm_cachep, mm);
}

void mmput(mm_struct *mm)
{
	if (!atomic_dec_and_test(&mm->mm_users))
		return;
	mm_teardown_all_mappings(mm);
	mm_replace_exe_file(mm, nullptr);
	if (!list_empty(&mm->mm_list_link))
		list_del_init(&mm->mm_list_link);
	mmdrop(mm);
}

mm_struct *get_task_mm(task_struct *task)
{
	mm_struct *mm = task->mm;
	if (mm) {
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			atomic_inc(&mm->mm_users);
	}
	return mm;
}

mm_struct *mm_get_for_access(task_struct *task, unsigned int mode)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return ERR_PTR<mm_struct>(err);

	mm_struct *mm = get_task_mm(task);
	// Another task's space needs the tracing permission; without the
	// tracing code nobody has it.
	if (mm && mm != get_current()->mm && !ptrace_access_permitted(task, mode)) {
		mmput(mm);
		mm = ERR_PTR<mm_struct>(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	return mm;
}

filp *get_mm_exe_file(mm_struct *mm)
{
	rcu_read_lock();
	filp *file = __atomic_load_n(&mm->exe_file, __ATOMIC_CONSUME);
	// A file whose last reference is going is no longer the program's.
	if (file) {
		int count = atomic_read(&file->count);
		while (count && atomic_cmpxchg(&file->count, count, count + 1) != count)
			count = atomic_read(&file->count);
		if (!count)
			file = nullptr;
	}
	rcu_read_unlock();
	return file;
}

void mm_replace_exe_file(mm_struct *mm, filp *file)
{
	if (file)
		get_file(file);
	filp *old = mm->exe_file;
	__atomic_store_n(&mm->exe_file, file, __ATOMIC_RELEASE);
	if (old)
		fput(old);
}

void task_mm_release_cleanup(task_struct *task, mm_struct *mm)
{
	if (!task->robust_list.is_null()) {
		futex_exit_robust_list(task);
		task->robust_list = user_ptr<robust_list_head>();
	}
	if (!list_empty(&task->pi_state_list))
		futex_exit_pi_state_list(task);

	// A thread that leaves a space others still use tells a waiter that
	// it is gone; a task killed by a signal leaves the word alone.
	if (!task->clear_child_tid.is_null()) {
		if (mm && !(task->flags & PF_SIGNALED) && atomic_read(&mm->mm_users) > 1) {
			user_ptr<u32> word = task->clear_child_tid.cast<u32>();
			if (put_user(0u, word) == 0)
				sys_futex(word, FUTEX_WAKE, 1, user_ptr<const void>(), user_ptr<u32>(), 0);
		}
		task->clear_child_tid = user_ptr<int>();
	}

	if (task->vfork_done) {
		completion *vfork = task->vfork_done;
		task->vfork_done = nullptr;
		complete(vfork);
	}
}

mm_struct *mm_duplicate_for_fork(task_struct *task)
{
	mm_struct *oldmm = get_current()->mm;
	mm_struct *mm = static_cast<mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_initialise(mm, task))
		return nullptr;

	down_write(&oldmm->mmap_lock);
	down_write(&mm->mmap_lock);
	mm->exe_file = get_mm_exe_file(oldmm);
	mm->total_vm = oldmm->total_vm;
	mm->shared_vm = oldmm->shared_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;
	int err = dup_areas(mm, oldmm);
	up_write(&mm->mmap_lock);
	// The parent's pages turned copy-on-write: its TLB entries must go.
	tlb_flush_mm_by_new_asid(oldmm);
	up_write(&oldmm->mmap_lock);

	if (err) {
		mm->binfmt = nullptr;
		mmput(mm);
		return nullptr;
	}
	mm->hiwater_rss = static_cast<unsigned long>(mm->rss_file + mm->rss_anon);
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

// ---- unshare ---------------------------------------------------------------------------

long syscall_unshare(unsigned long unshare_flags)
{
	task_struct *task = get_current();

	// What a new namespace or a private table implies.
	if (unshare_flags & CF_NEW_USER_NS)
		unshare_flags |= CF_THREAD | CF_SHARE_FS;
	if (unshare_flags & CF_SHARE_MM)
		unshare_flags |= CF_SHARE_HANDLERS;
	if (unshare_flags & CF_SHARE_HANDLERS)
		unshare_flags |= CF_THREAD;
	if (unshare_flags & CF_NEW_MOUNT_NS)
		unshare_flags |= CF_SHARE_FS;

	if (unshare_flags & 0x83f8f0ffUL)
		return -EINVAL;
	if ((unshare_flags & (CF_THREAD | CF_SHARE_HANDLERS | CF_SHARE_MM)) && !thread_group_empty(task))
		return -EINVAL;
	if ((unshare_flags & (CF_SHARE_HANDLERS | CF_SHARE_MM)) && atomic_read(&task->sighand->count) > 1)
		return -EINVAL;
	if ((unshare_flags & CF_SHARE_MM) && task->mm && atomic_read(&task->mm->mm_users) > 1)
		return -EINVAL;

	// Private copies of the root/working-directory record and of the
	// descriptor table, when they have other users.
	fs_cache *new_fs = nullptr;
	files_cache *new_fd = nullptr;
	nsproxy *new_nsproxy = nullptr;
	int err = 0;
	if ((unshare_flags & CF_SHARE_FS) && task->fs && task->fs->users > 1) {
		new_fs = fs_root_cwd_copy(task->fs);
		if (!new_fs)
			return -ENOMEM;
	}
	if ((unshare_flags & CF_SHARE_FILES) && task->files && atomic_read(&task->files->count) > 1) {
		new_fd = open_files_duplicate(task->files, &err);
		if (!new_fd)
			goto out;
	}
	if (unshare_flags & CF_NEW_USER_NS) {
		err = -EINVAL;
		goto out;
	}
	err = nsproxy_unshare(unshare_flags, &new_nsproxy, nullptr, new_fs);
	if (err)
		goto out;

	if (new_fs || new_fd || new_nsproxy || (unshare_flags & (CF_NEW_IPC_NS | CF_SHARE_SEM_UNDO))) {
		if (unshare_flags & (CF_NEW_IPC_NS | CF_SHARE_SEM_UNDO))
			sem_undo_apply_on_exit(task);
		if (unshare_flags & CF_NEW_IPC_NS) {
			shm_detach_segments_on_exit(task);
			INIT_LIST_HEAD(&task->sysvshm_list);
		}
		if (new_nsproxy)
			nsproxy_switch(task, new_nsproxy);
		if (new_fs) {
			// The old record is freed below when this was its last user.
			fs_cache *fs = task->fs;
			task->fs = new_fs;
			new_fs = --fs->users ? nullptr : fs;
		}
		if (new_fd) {
			files_cache *fd = task->files;
			task->files = new_fd;
			new_fd = fd;
		}
	}

out:
	if (new_fd)
		open_files_put(new_fd);
	if (new_fs)
		fs_root_cwd_free(new_fs);
	return err;
}

int files_unshare_for_exec(files_cache **displaced)
{
	task_struct *task = get_current();
	*displaced = nullptr;
	if (!task->files || atomic_read(&task->files->count) <= 1)
		return 0;
	int error = 0;
	files_cache *copy = open_files_duplicate(task->files, &error);
	if (!copy)
		return error;
	*displaced = task->files;
	task->files = copy;
	return 0;
}

}  // namespace quarn
