// Program execution: the named file is opened for execution, a new address
// space is built whose only mapping is a provisional stack holding the
// file name, the environment and the arguments, and the first 128 bytes of
// the file are offered to each executable-format handler in turn. The
// accepting handler calls back at fixed points: flush_old_exec (the point
// of no return: the other threads go, the new space is installed),
// setup_new_exec, setup_arg_pages (the stack moves to its final place) and
// install_exec_creds (the new credentials take effect).
//
// Everything up to the point of no return is undone on failure and the
// caller keeps running; a handler failure after it kills the process with
// SIGSEGV on its way back to user mode.
//
// The process's credential guard mutex is held from the preparation of the
// new credentials until they are installed or dropped.
#include "atomic_rmw.h"
#include "binfmts.h"

#include "cacheflush.h"
#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "exec.h"
#include "exit.h"
#include "fsnotify.h"
#include "init.h"
#include "internal.h"
#include "kmod.h"
#include "mm.h"
#include "mmap_layout.h"
#include "mmu_context.h"
#include "pagevec.h"
#include "module.h"
#include "pid.h"
#include "posix_timers.h"
#include "process.h"
#include "sched.h"
#include "signal.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "task.h"
#include "tlbflush.h"
#include "vsprintf.h"

extern "C" {
// Leaves the system call through the full-frame return: every register of
// the new program comes from the frame.
[[noreturn]] void mips_syscall_return_frame(quarn::exception_register_frame *regs);
}

namespace quarn {

int suid_dumpable;

namespace {

// The provisional stack: one page ending at the top of user space.
constexpr unsigned long STACK_TOP_MAX = USER_SPACE_LIMIT;
// Read, write, execute, the may-bits, grows down, accounted, and the two
// set-up-incomplete marks.
constexpr unsigned long STACK_SETUP_MARKS = VMA_SEQ_READ | VMA_RAND_READ;
constexpr unsigned long PROVISIONAL_STACK_FLAGS = 0x118177;
constexpr unsigned long STACK_EXPAND = 128 * 1024;

constexpr int O_EXEC_OPEN_FLAGS = O_LARGEFILE | 0x20;  // and the opened-for-execution request

list_link formats = LIST_HEAD_INIT(formats);

}  // namespace

// ---- The handler registry ------------------------------------------------------------

void __register_binfmt(binfmt_handler *fmt, int at_head)
{
	if (!fmt->load_program)
		return;
	if (at_head)
		list_add(&fmt->link, &formats);
	else
		list_add_tail(&fmt->link, &formats);
}

void unregister_binfmt(binfmt_handler *fmt) { list_del(&fmt->link); }

namespace {

// Scripts first, then ELF.
int exec_formats_register()
{
	register_binfmt(&script_format);
	register_binfmt(&elf_format);
	return 0;
}
core_initcall(exec_formats_register);

}  // namespace

// ---- Command names and dump modes ----------------------------------------------------

char *get_task_comm(char *buf, task_struct *task)
{
	size_t i = 0;
	for (; i < TASK_COMM_LEN - 1 && task->comm[i]; i++)
		buf[i] = task->comm[i];
	buf[i] = 0;
	return buf;
}

void task_set_command_name(task_struct *task, const char *name)
{
	strlcpy(task->comm, name, sizeof(task->comm));
}

void mm_set_dumpable_mode(mm_struct *mm, int mode)
{
	if (mode < 0 || mode > 2)
		return;
	unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
	unsigned long want;
	do {
		want = (old & ~MMF_DUMPABLE_MASK) | static_cast<unsigned long>(mode);
	} while (!rmw_compare_exchange(&mm->flags, &old, want, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

// ---- Opening for execution -----------------------------------------------------------

namespace {

filp *exec_file_open_at(int fd, pathname_record *name, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return ERR_PTR<filp>(-EINVAL);
	open_intent op = {};
	op.open_flag = O_EXEC_OPEN_FLAGS;
	op.acc_mode = ACCESS_EXEC | ACCESS_OPEN;
	op.intent = WALK_OPEN;
	op.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		op.lookup_flags |= WALK_EMPTY;
	filp *file = path_open_retry(fd, name, &op);
	if (IS_ERR(file))
		return file;
	int err = -EACCES;
	if (!S_ISREG(file_inode(file)->mode) || (file->path.mnt->mnt_flags & mntf_noexec))
		goto fail;
	err = deny_write_access(file);
	if (err)
		goto fail;
	file->mode |= FMODE_EXEC;
	if (name->name[0])
		vfs_notify_path(&file->path, FS_OPEN);
	return file;
fail:
	fput(file);
	return ERR_PTR<filp>(err);
}

}  // namespace

filp *open_exec(const char *name)
{
	pathname_record *record = pathname_from_kernel_string(name);
	if (IS_ERR(record))
		return ERR_PTR<filp>(PTR_ERR(record));
	filp *file = exec_file_open_at(AT_FDCWD, record, 0);
	pathname_put(record);
	return file;
}

void exec_file_release(filp *file)
{
	allow_write_access(file);
	fput(file);
}

long read_code(filp *file, unsigned long addr, loff_t pos, size_t len)
{
	long res = vfs_read(file, user_ptr<char>(addr), len, &pos);
	if (res > 0)
		flush_icache_range(addr, addr + len);
	return res;
}

// ---- The new stack -----------------------------------------------------------------------

namespace {

// Charges the stack's pages to the anonymous pages of the current space
// (the old one; nothing for a task without one).
void exec_stack_pages_account(exec_params *bprm, unsigned long pages)
{
	mm_struct *mm = get_current()->mm;
	long diff = static_cast<long>(pages) - static_cast<long>(bprm->stack_pages);
	if (!mm || !diff)
		return;
	bprm->stack_pages = pages;
	mm->rss_anon += diff;
}

int bprm_mm_init(exec_params *bprm)
{
	mm_struct *mm = mm_allocate_initialised();
	bprm->new_mm = mm;
	if (!mm)
		return -ENOMEM;
	auto *vma = static_cast<vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!vma)
		return -ENOMEM;
	INIT_LIST_HEAD(&vma->anon_chain);
	down_write(&mm->mmap_lock);
	vma->mm = mm;
	vma->end = STACK_TOP_MAX;
	vma->start = vma->end - PAGE_SIZE;
	vma->vm_flags = PROVISIONAL_STACK_FLAGS | mm->default_flags;
	vma->page_prot = vm_get_page_prot(vma->vm_flags);
	int err = mm_insert_vma(mm, vma);
	if (err) {
		up_write(&mm->mmap_lock);
		kmem_cache_free(vm_area_cachep, vma);
		return err;
	}
	bprm->stack_vma = vma;
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_lock);
	bprm->arg_top = vma->end - sizeof(void *);
	return 0;
}

// The argument area may grow past 128 KiB only up to a quarter of the stack limit.
bool arg_area_too_big(exec_params *, unsigned long size)
{
	if (size <= ARG_AREA_ALWAYS)
		return false;
	unsigned long limit = get_current()->signal->rlim[RLIMIT_STACK].rlim_cur;
	return size > limit / 4;
}

// The page of new_mm at addr, pinned for writing (the stack grows down
// to it as needed), or null.
page *get_arg_page(exec_params *bprm, unsigned long pos)
{
	page *pg = nullptr;
	long ret = get_user_pages(get_current(), bprm->new_mm, pos, 1, 1, 1, &pg, nullptr);
	if (ret <= 0)
		return nullptr;
	unsigned long size = bprm->stack_vma->end - bprm->stack_vma->start;
	exec_stack_pages_account(bprm, size >> PAGE_SHIFT);
	if (arg_area_too_big(bprm, size)) {
		put_page(pg);
		return nullptr;
	}
	return pg;
}

// A slot of an argument array: within the caller's reach and readable.
int exec_arg_pointer_fetch(user_ptr<const u32> argv, int nr, u32 *out)
{
	return get_user(*out, argv + nr) ? -EFAULT : 0;
}

int exec_count_strings(user_ptr<const u32> argv)
{
	if (argv.is_null())
		return 0;
	for (int i = 0;; i++) {
		u32 p;
		if (exec_arg_pointer_fetch(argv, i, &p))
			return -EFAULT;
		if (!p)
			return i;
		if (i >= MAX_ARG_STRINGS)
			return -E2BIG;
		if (fatal_signal_pending(get_current()))
			return -ERESTARTNOHAND;
		cond_resched();
	}
}

// Copies the strings of argv from the last to the first, each just below
// the one before, so that they ascend in index order. One page of new_mm
// is pinned at a time.
int exec_copy_user_strings(int count, user_ptr<const u32> argv, exec_params *bprm)
{
	page *held = nullptr;
	char *kaddr = nullptr;
	unsigned long held_pos = 0;
	int ret = 0;
	while (count-- > 0) {
		u32 p;
		if (exec_arg_pointer_fetch(argv, count, &p)) {
			ret = -EFAULT;
			goto out;
		}
		user_ptr<const char> str(p);
		long len = strnlen_user(str, static_cast<long>(MAX_ARG_STRLEN));
		if (!len) {
			ret = -EFAULT;
			goto out;
		}
		if (len > static_cast<long>(MAX_ARG_STRLEN)) {
			ret = -E2BIG;
			goto out;
		}
		unsigned long pos = bprm->arg_top;
		str = str + len;
		bprm->arg_top -= static_cast<unsigned long>(len);
		while (len > 0) {
			if (fatal_signal_pending(get_current())) {
				ret = -ERESTARTNOHAND;
				goto out;
			}
			cond_resched();
			unsigned long offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			long bytes_to_copy = static_cast<long>(offset) < len ? static_cast<long>(offset) : len;
			offset -= static_cast<unsigned long>(bytes_to_copy);
			pos -= static_cast<unsigned long>(bytes_to_copy);
			str = str + (-bytes_to_copy);
			len -= bytes_to_copy;
			if (!held || held_pos != (pos & PAGE_MASK)) {
				page *pg = get_arg_page(bprm, pos);
				if (!pg) {
					ret = -E2BIG;
					goto out;
				}
				if (held)
					put_page(held);
				held = pg;
				held_pos = pos & PAGE_MASK;
				kaddr = static_cast<char *>(page_address(held));
				__flush_dcache_page(held);
			}
			if (copy_from_user(kaddr + offset, str, static_cast<unsigned long>(bytes_to_copy))) {
				ret = -EFAULT;
				goto out;
			}
		}
	}
out:
	if (held)
		put_page(held);
	return ret;
}

}  // namespace

int copy_strings_kernel(int count, const char *const *strings, exec_params *bprm)
{
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	// The array itself is kernel memory: hand its words over one by one.
	int ret = exec_copy_user_strings(count, user_ptr<const u32>(reinterpret_cast<uintptr_t>(strings)), bprm);
	set_addr_limit(old);
	return ret;
}

int remove_arg_zero(exec_params *bprm)
{
	if (!bprm->argc)
		return 0;
	for (;;) {
		unsigned long offset = bprm->arg_top & ~PAGE_MASK;
		page *pg = nullptr;
		if (get_user_pages(get_current(), bprm->new_mm, bprm->arg_top, 1, 0, 1, &pg, nullptr) <= 0)
			return -EFAULT;
		const char *kaddr = static_cast<const char *>(page_address(pg));
		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->arg_top++)
			;
		put_page(pg);
		if (offset != PAGE_SIZE)
			break;
	}
	bprm->arg_top++;
	bprm->argc--;
	return 0;
}

int bprm_change_interp(const char *interp, exec_params *bprm)
{
	if (bprm->loaded_name != bprm->shown_name)
		kfree(bprm->loaded_name);
	bprm->loaded_name = kstrdup(interp, GFP_KERNEL);
	return bprm->loaded_name ? 0 : -ENOMEM;
}

void would_dump(exec_params *bprm, filp *file)
{
	if (inode_permission(file_inode(file), ACCESS_READ) < 0)
		bprm->load_flags |= EXEC_LOAD_NOT_DUMPABLE;
}

// ---- Credentials -------------------------------------------------------------------------

namespace {

int exec_prepare_creds(exec_params *bprm)
{
	signal_cache *sig = get_current()->signal;
	if (mutex_lock_interruptible(&sig->cred_guard_mutex))
		return -ERESTARTNOINTR;
	bprm->new_creds = cred_prepare_for_exec();
	if (bprm->new_creds)
		return 0;
	mutex_unlock(&sig->cred_guard_mutex);
	return -ENOMEM;
}

// Why the new program may not gain privilege: traced, or the root/cwd
// record shared with another process, or no new privileges asked for.
void check_unsafe_exec(exec_params *bprm)
{
	task_struct *task = get_current();
	if (task->ptrace & PT_PTRACED)
		bprm->unsafe_reasons |= (task->ptrace & PT_PTRACE_CAP) ? EXEC_UNSAFE_PTRACE_CAP : EXEC_UNSAFE_PTRACE;
	if (task->atomic_flags & (1u << PFA_NO_NEW_PRIVS))
		bprm->unsafe_reasons |= EXEC_UNSAFE_NO_NEW_PRIVS;
	fs_cache *fs = task->fs;
	int n_fs = 1;
	task_struct *t;
	for_each_thread(task, t) {
		if (t != task && t->fs == fs)
			n_fs++;
	}
	if (fs->users > n_fs)
		bprm->unsafe_reasons |= EXEC_UNSAFE_SHARE;
	else
		fs->in_exec = 1;
}

}  // namespace

int prepare_binprm(exec_params *bprm)
{
	filp *file = bprm->exec_file;
	inode_cache *inode = file_inode(file);
	cred_jar *cred = bprm->new_creds;
	cred->euid = current_euid();
	cred->egid = current_cred()->egid;
	task_struct *task = get_current();
	if (!(file->path.mnt->mnt_flags & mntf_nosuid) && !(task->atomic_flags & (1u << PFA_NO_NEW_PRIVS))) {
		umode_t mode = inode->mode;
		if (mode & (S_ISUID | S_ISGID)) {
			mutex_lock(&inode->i_mutex);
			mode = inode->mode;
			u32 uid = inode->uid, gid = inode->gid;
			mutex_unlock(&inode->i_mutex);
			if (mode & S_ISUID) {
				bprm->personality_clear |= PER_CLEAR_ON_SET_ID;
				cred->euid = uid;
			}
			if ((mode & (S_ISGID | 0010)) == (S_ISGID | 0010)) {
				bprm->personality_clear |= PER_CLEAR_ON_SET_ID;
				cred->egid = gid;
			}
		}
	}
	// The capability rules, told why this exec may not gain privilege: a
	// traced task or one sharing its root and working directory keeps its
	// ids and capabilities even for a set-id file.
	exec_cap_request req = {};
	req.cred = cred;
	req.file_dentry = file->path.dentry;
	req.file_on_nosuid_mount = file->path.mnt->mnt_flags & mntf_nosuid;
	req.filename = bprm->loaded_name;
	req.unsafe = bprm->unsafe_reasons;
	int ret = cap_exec_compute_new_caps(&req);
	if (ret)
		return ret;
	bprm->personality_clear |= req.per_clear;
	// Secure mode follows what the program is given: an exec that may not
	// gain privilege (its permitted set cut to the old one) is not in it
	// for an effective flag over nothing.
	bprm->cap_effective = req.cap_effective && !cap_isclear(cred->cap_permitted);
	bprm->caps_raised = bprm->cap_effective;
	memset(bprm->header_bytes, 0, BINPRM_BUF_SIZE);
	return static_cast<int>(kernel_read(file, 0, bprm->header_bytes, BINPRM_BUF_SIZE));
}

void install_exec_creds(exec_params *bprm)
{
	commit_creds(bprm->new_creds);
	bprm->new_creds = nullptr;
	mutex_unlock(&get_current()->signal->cred_guard_mutex);
}

// The auxiliary vector's secure flag: set-id or new capabilities.
bool exec_needs_secure_mode(const exec_params *bprm)
{
	exec_cap_request req = {};
	req.cap_effective = bprm->cap_effective;
	return cap_exec_needs_secure_mode(&req);
}

// ---- Searching the handlers --------------------------------------------------------------

namespace {

bool printable(u8 c) { return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e); }

int walk_handlers(exec_params *bprm)
{
	int retval = -ENOENT;
	binfmt_handler *fmt;
	list_for_each_entry(fmt, &formats, link) {
		if (!module_get_if_module(fmt->owner))
			continue;
		bprm->nesting_depth++;
		retval = fmt->load_program(bprm);
		bprm->nesting_depth--;
		module_put_if_module(fmt->owner);
		if (retval < 0 && !bprm->new_mm) {
			// Past the point of no return: the process cannot go on.
			signal_force_segv(SIGSEGV, get_current());
			return retval;
		}
		if (retval != -ENOEXEC || !bprm->exec_file)
			return retval;
	}
	return retval;
}

}  // namespace

int search_binary_handler(exec_params *bprm)
{
	if (bprm->nesting_depth > BINFMT_MAX_NESTING)
		return -ELOOP;
	int retval = walk_handlers(bprm);
	if (retval != -ENOEXEC || !bprm->exec_file)
		return retval;
	const u8 *h = reinterpret_cast<const u8 *>(bprm->header_bytes);
	if (printable(h[0]) && printable(h[1]) && printable(h[2]) && printable(h[3]))
		return retval;
	// An unknown binary format: ask for its handler module once.
	if (__request_module(true, "binfmt-%04x", h[2] | h[3] << 8) < 0)
		return retval;
	return walk_handlers(bprm);
}

// ---- The point of no return -------------------------------------------------------------

namespace {

// The caller becomes the only thread of its process: -EAGAIN when another
// exec or a group exit is under way, or the caller is killed meanwhile.
bool signal_group_exit(const signal_cache *sig) { return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task; }

int de_thread(task_struct *task)
{
	signal_cache *sig = task->signal;
	if (thread_group_empty(task))
		goto no_thread_group;
	{
		unsigned long flags = arch_local_irq_save();
		if (signal_group_exit(sig)) {
			arch_local_irq_restore(flags);
			return -EAGAIN;
		}
		sig->group_exit_task = task;
		int count = signal_kill_other_threads(task);
		if (!thread_group_leader(task))
			count--;
		sig->notify_count = count;
		while (sig->notify_count) {
			__set_current_state(TASK_KILLABLE);
			arch_local_irq_restore(flags);
			schedule();
			if (fatal_signal_pending(task))
				goto killed;
			flags = arch_local_irq_save();
		}
		arch_local_irq_restore(flags);
	}

	// A thread other than the leader takes over the leader's place once
	// the leader is gone.
	if (!thread_group_leader(task)) {
		task_struct *leader = task->group_leader;
		for (;;) {
			sig->notify_count = -1;
			if (leader->exit_state)
				break;
			__set_current_state(TASK_KILLABLE);
			schedule();
			if (fatal_signal_pending(task))
				goto killed;
		}
		unsigned long flags = arch_local_irq_save();
		task->start_time = leader->start_time;
		task->real_start_time = leader->real_start_time;
		// The leader's process id becomes this task's; the relink lets the
		// old thread id go once nothing uses it.
		task->pid = leader->pid;
		pid_relink_task(task, PIDTYPE_PID, leader->pids[PIDTYPE_PID].pid);
		pid_move_link_to_task(leader, task, PIDTYPE_PGID);
		pid_move_link_to_task(leader, task, PIDTYPE_SID);
		list_replace(&leader->tasks, &task->tasks);
		INIT_LIST_HEAD(&leader->tasks);
		list_replace(&leader->sibling, &task->sibling);
		INIT_LIST_HEAD(&leader->sibling);
		task->group_leader = task;
		leader->group_leader = task;
		task->exit_signal = SIGCHLD;
		leader->exit_signal = -1;
		leader->exit_state = EXIT_DEAD;
		arch_local_irq_restore(flags);
		if (leader->ptrace)
			exit_wake_parent_waiters(leader, leader->parent);
		exit_release_dead_task(leader);
	}
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;

no_thread_group:
	task->exit_signal = SIGCHLD;
	// The interval timers and their queued signals belong to the old program.
	posix_timers_delete_all_of_process(sig);
	signal_discard_itimer_signals();

	if (atomic_read(&task->sighand->count) != 1) {
		// A private handler table, a copy of the shared one.
		auto *newsighand = static_cast<sighand_cache *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
		if (!newsighand)
			return -ENOMEM;
		atomic_set(&newsighand->count, 1);
		memcpy(newsighand->action, task->sighand->action, sizeof(newsighand->action));
		unsigned long flags = arch_local_irq_save();
		sighand_cache *old = task->sighand;
		task->sighand = newsighand;
		arch_local_irq_restore(flags);
		sighand_put(old);
	}
	return 0;

killed:
	{
		unsigned long flags = arch_local_irq_save();
		sig->group_exit_task = nullptr;
		sig->notify_count = 0;
		arch_local_irq_restore(flags);
	}
	return -EAGAIN;
}

int exec_mmap(mm_struct *mm)
{
	task_struct *task = get_current();
	mm_struct *old_mm = task->mm;
	task_mm_release_cleanup(task, old_mm);
	if (old_mm) {
		down_read(&old_mm->mmap_lock);
		if (old_mm->core_state) {
			up_read(&old_mm->mmap_lock);
			return -EINTR;
		}
	}
	mm_struct *active_mm = task->active_mm;
	task->mm = mm;
	task->active_mm = mm;
	mips_switch_mm(active_mm, mm);
	mm->vmacache_seqnum = 0;
	task->vmacache_seqnum = 0;
	for (auto &slot : task->vmacache)
		slot = nullptr;
	if (old_mm) {
		up_read(&old_mm->mmap_lock);
		unsigned long hiwater = old_mm->hiwater_rss;
		unsigned long rss = static_cast<unsigned long>(old_mm->rss_file + old_mm->rss_anon);
		unsigned long peak = hiwater > rss ? hiwater : rss;
		if (task->signal->maxrss < peak)
			task->signal->maxrss = peak;
		mmput(old_mm);
		return 0;
	}
	mmdrop(active_mm);
	return 0;
}

}  // namespace

int flush_old_exec(exec_params *bprm)
{
	task_struct *task = get_current();
	int retval = de_thread(task);
	if (retval)
		return retval;
	mm_replace_exe_file(bprm->new_mm, bprm->exec_file);
	exec_stack_pages_account(bprm, 0);
	retval = exec_mmap(bprm->new_mm);
	if (retval)
		return retval;
	bprm->new_mm = nullptr;

	set_addr_limit(USER_ADDR_LIMIT);
	task->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
	mips_flush_thread_hook();
	task->personality &= ~bprm->personality_clear;
	return 0;
}

void setup_new_exec(exec_params *bprm)
{
	task_struct *task = get_current();
	mips_choose_mmap_layout(task->mm);
	task->sas_ss_sp = 0;
	task->sas_ss_size = 0;

	const cred_jar *cred = current_cred();
	if (cred->euid == cred->uid && cred->egid == cred->gid)
		mm_set_dumpable_mode(task->mm, 1);
	else
		mm_set_dumpable_mode(task->mm, suid_dumpable);

	const char *name = bprm->shown_name;
	const char *last = strrchr(name, '/');
	task_set_command_name(task, last ? last + 1 : name);

	task->mm->task_size = USER_SPACE_LIMIT;

	if (bprm->new_creds->uid != cred->euid || bprm->new_creds->gid != cred->egid) {
		task->pdeath_signal = 0;
	} else {
		would_dump(bprm, bprm->exec_file);
		if (bprm->load_flags & EXEC_LOAD_NOT_DUMPABLE)
			mm_set_dumpable_mode(task->mm, suid_dumpable);
	}

	task->self_exec_id++;
	signal_reset_handlers(task, 0);
	fd_close_on_exec_all(task->files);
}

// ---- The final stack ------------------------------------------------------------------------

namespace {

// Moves the stack mapping down by shift, its pages with it.
int shift_arg_pages(vm_area_struct *vma, unsigned long shift)
{
	mm_struct *mm = vma->mm;
	unsigned long old_start = vma->start, old_end = vma->end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	if (vma != find_vma(mm, new_start))
		return -EFAULT;
	if (vma_adjust_bounds(vma, new_start, old_end, vma->page_offset, nullptr))
		return -ENOMEM;
	if (length != page_tables_move_range(vma, old_start, vma, new_start, length, false))
		return -ENOMEM;
	lru_pagevecs_drain_local();
	mmu_gather_record tlb;
	mmu_gather_begin(&tlb, mm, old_start, old_end);
	unsigned long ceiling = vma->next ? vma->next->start : 0;
	if (new_end > old_start)
		page_tables_free_range(&tlb, new_end, old_end, new_end, ceiling);
	else
		page_tables_free_range(&tlb, old_start, old_end, new_end, ceiling);
	mmu_gather_finish(&tlb, old_start, old_end);
	vma_adjust_bounds(vma, new_start, new_end, vma->page_offset, nullptr);
	return 0;
}

}  // namespace

int setup_arg_pages(exec_params *bprm, unsigned long stack_top, int executable_stack)
{
	task_struct *task = get_current();
	mm_struct *mm = task->mm;
	vm_area_struct *vma = bprm->stack_vma;
	stack_top = (stack_top_random_align(stack_top) + PAGE_SIZE - 1) & PAGE_MASK;
	if (stack_top < mmap_min_addr || vma->end - vma->start >= stack_top - mmap_min_addr)
		return -ENOMEM;
	unsigned long shift = vma->end - stack_top;
	bprm->arg_top -= shift;
	bprm->name_addr -= shift;
	mm->args_start = bprm->arg_top;

	down_write(&mm->mmap_lock);
	unsigned long flags = VMA_READ | VMA_WRITE | VMA_GROWSDOWN | VMA_ACCOUNT | VMA_MAYREAD | VMA_MAYWRITE |
			      VMA_MAYEXEC | mm->default_flags | STACK_SETUP_MARKS;
	if (executable_stack != 1)
		flags |= VMA_EXEC;
	// The area before the stack, which the change may merge with.
	vm_area_struct *prev = vma->prev;
	int ret = vma_change_protection_flags(vma, &prev, vma->start, vma->end, flags);
	if (ret)
		goto out;
	if (shift) {
		ret = shift_arg_pages(vma, shift);
		if (ret)
			goto out;
	}
	vma->vm_flags &= ~STACK_SETUP_MARKS;
	{
		// Room below the arguments, within the stack limit.
		unsigned long limit = task->signal->rlim[RLIMIT_STACK].rlim_cur & PAGE_MASK;
		unsigned long size = vma->end - vma->start;
		unsigned long base = size + STACK_EXPAND > limit ? vma->end - limit : vma->start - STACK_EXPAND;
		mm->stack_start = bprm->arg_top;
		if (stack_vma_expand_down(vma, base))
			ret = -EFAULT;
	}
out:
	up_write(&mm->mmap_lock);
	return ret;
}

void set_binfmt(binfmt_handler *fmt)
{
	mm_struct *mm = get_current()->mm;
	if (mm->binfmt)
		module_put_if_module(mm->binfmt->owner);
	mm->binfmt = fmt;
	if (fmt)
		module_get_if_module(fmt->owner);
}

// ---- One execution -------------------------------------------------------------------------

namespace {

void exec_params_free(exec_params *bprm)
{
	if (bprm->new_creds) {
		mutex_unlock(&get_current()->signal->cred_guard_mutex);
		abort_creds(bprm->new_creds);
	}
	if (bprm->exec_file)
		exec_file_release(bprm->exec_file);
	if (bprm->loaded_name != bprm->shown_name)
		kfree(bprm->loaded_name);
	kfree(bprm);
}

}  // namespace

int exec_program_at(int fd, pathname_record *filename, user_ptr<const u32> argv, user_ptr<const u32> envp,
		    int flags)
{
	if (IS_ERR(filename))
		return static_cast<int>(PTR_ERR(filename));
	task_struct *task = get_current();
	int retval = 0;
	files_cache *displaced = nullptr;
	exec_params *bprm = nullptr;
	char *formatted_name = nullptr;
	bool marked = false;

	// A fork that passed the user's process limit only to exec.
	if ((task->flags & PF_NPROC_EXCEEDED) &&
	    atomic_read(&current_cred()->user->processes) >
		    static_cast<int>(task->signal->rlim[RLIMIT_NPROC].rlim_cur)) {
		retval = -EAGAIN;
		goto out_ret;
	}
	task->flags &= ~PF_NPROC_EXCEEDED;

	retval = files_unshare_for_exec(&displaced);
	if (retval)
		goto out_ret;
	bprm = static_cast<exec_params *>(kzalloc(sizeof(exec_params), GFP_KERNEL));
	if (!bprm) {
		retval = -ENOMEM;
		goto out_files;
	}
	retval = exec_prepare_creds(bprm);
	if (retval) {
		kfree(bprm);
		bprm = nullptr;
		goto out_files;
	}
	check_unsafe_exec(bprm);
	task->in_execve = 1;
	marked = true;

	{
		filp *file = exec_file_open_at(fd, filename, flags);
		if (IS_ERR(file)) {
			retval = static_cast<int>(PTR_ERR(file));
			goto out_unmark;
		}
		bprm->exec_file = file;
	}
	if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->shown_name = filename->name;
	} else {
		if (filename->name[0] == '\0')
			formatted_name = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
		else
			formatted_name = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
		if (!formatted_name) {
			retval = -ENOMEM;
			goto out_unmark;
		}
		// The name will not reach the file after the descriptor is closed.
		if (fd_get_close_on_exec(static_cast<unsigned int>(fd)))
			bprm->load_flags |= EXEC_LOAD_PATH_INACCESSIBLE;
		bprm->shown_name = formatted_name;
	}
	bprm->loaded_name = bprm->shown_name;

	retval = bprm_mm_init(bprm);
	if (retval)
		goto out_unmark;
	bprm->argc = exec_count_strings(argv);
	if ((retval = bprm->argc) < 0)
		goto out_unmark;
	bprm->envc = exec_count_strings(envp);
	if ((retval = bprm->envc) < 0)
		goto out_unmark;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		goto out_unmark;
	retval = copy_strings_kernel(1, &bprm->shown_name, bprm);
	if (retval < 0)
		goto out_unmark;
	bprm->name_addr = bprm->arg_top;
	retval = exec_copy_user_strings(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out_unmark;
	retval = exec_copy_user_strings(bprm->argc, argv, bprm);
	if (retval < 0)
		goto out_unmark;

	{
		// The id the parent sees, for the tracer's exec event.
		int old_vpid = __task_pid_nr_ns(task, PIDTYPE_PID, task_active_pid_ns(task->parent));
		retval = search_binary_handler(bprm);
		if (retval < 0)
			goto out_unmark;
		if (task->ptrace & (1u << (PT_OPT_SHIFT + 4))) {
			task->ptrace_message = static_cast<unsigned long>(old_vpid);
			ptrace_report_trap((4 << 8) | SIGTRAP);
		} else if ((task->ptrace & PT_PTRACED) && !(task->ptrace & PT_SEIZED)) {
			send_sig(SIGTRAP, task, 0);
		}
	}

	task->fs->in_exec = 0;
	task->in_execve = 0;
	exec_params_free(bprm);
	kfree(formatted_name);
	pathname_put(filename);
	if (displaced)
		open_files_put(displaced);
	return 0;

out_unmark:
	if (bprm->new_mm) {
		exec_stack_pages_account(bprm, 0);
		mmput(bprm->new_mm);
	}
	if (marked) {
		task->fs->in_exec = 0;
		task->in_execve = 0;
	}
	exec_params_free(bprm);
	kfree(formatted_name);
out_files:
	if (displaced)
		open_files_replace_for_task(displaced);
out_ret:
	pathname_put(filename);
	return retval;
}

int exec_program_by_path(pathname_record *name, const char *const *argv, const char *const *envp)
{
	// The kernel's own arrays: their words are read with the kernel's
	// address limit, which the point of no return replaces by the user's.
	u32 old = set_addr_limit(KERNEL_ADDR_LIMIT);
	int ret = exec_program_at(AT_FDCWD, name, user_ptr<const u32>(reinterpret_cast<uintptr_t>(argv)),
				  user_ptr<const u32>(reinterpret_cast<uintptr_t>(envp)), 0);
	if (ret)
		set_addr_limit(old);
	return ret;
}

int exec_program_at_fd(int fd, pathname_record *name, user_ptr<const u32> argv, user_ptr<const u32> envp,
		       int flags)
{
	return exec_program_at(fd, name, argv, envp, flags);
}

namespace {

// A successful exec returns into the new program with every register
// from the frame that the loader prepared.
long exec_syscall_result(int ret)
{
	if (ret)
		return ret;
	mips_syscall_return_frame(task_stack_frame(get_current()->stack));
}

}  // namespace

long syscall_execve(user_ptr<const char> filename, user_ptr<const u32> argv, user_ptr<const u32> envp)
{
	return exec_syscall_result(exec_program_at(AT_FDCWD, pathname_from_user(filename), argv, envp, 0));
}

long syscall_execveat(int fd, user_ptr<const char> filename, user_ptr<const u32> argv, user_ptr<const u32> envp,
		      int flags)
{
	int lookup = (flags & AT_EMPTY_PATH) ? static_cast<int>(WALK_EMPTY) : 0;
	return exec_syscall_result(
		exec_program_at_fd(fd, pathname_from_user_flags(filename, lookup, nullptr), argv, envp, flags));
}

}  // namespace quarn
