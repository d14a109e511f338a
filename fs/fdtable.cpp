// Descriptor tables: the per-process files_cache with its growable
// fd_table, the lowest-free allocation, installation, lookups with and
// without references, close-on-exec, the fork copy, the final put, and
// close, dup, dup2 and dup3.
//
// One processor without preemption: the table lock is empty, and nothing
// sleeps between reading a table pointer and using it except growth,
// which checks again afterwards.
#include "bitops.h"
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"

namespace quarn {

// Keeps track of which descriptor numbers a process has open and which filp each one names. Each
// files_cache starts on the small table embedded in it; fd_table_expand swaps in a larger one, so
// a table pointer read before a possible sleep must be read again afterwards. A number is first
// reserved in the open_fds bitmap and later gets its file through fd_install, so a set bit with an
// empty slot means an allocation in progress. The table owns one reference per installed file,
// which closing, replacing or the final open_files_put hands to filp_close.
int sysctl_nr_open = 1024 * 1024;

// Statically allocated, so open_files_put may empty it but must not return it to the slab cache.
files_cache init_files = {
	.count = ATOMIC_INIT(1),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = &init_files.close_on_exec_init[0],
		.open_fds = &init_files.open_fds_init[0],
		.rcu = {},
	},
	.next_fd = 0,
	.close_on_exec_init = {0},
	.open_fds_init = {0},
	.fd_array = {},
};

namespace {

kmem_cache *files_cachep;
constexpr unsigned int BITS_PER_WORD = 32;

// Tries kmalloc up to 32 KiB without retries or warnings, since vmalloc is the fallback. The block
// can come from either, so it has to be released with kvfree.
void *fdt_block_alloc(size_t size)
{
	if (size <= 32768) {
		void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY);
		if (p)
			return p;
	}
	return vmalloc(size);
}

// Both bitmaps share the block that starts at open_fds, so close_on_exec must not be freed
// separately. Not for the embedded table, whose arrays are part of files_cache.
void free_fdtable(fd_table *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

void free_fdtable_rcu(rcu_head *head) { free_fdtable(container_of(head, &fd_table::rcu)); }

// A table big enough for descriptor nr: 256-slot steps doubling from
// 1 KiB of pointers, never beyond nr_open.
fd_table *alloc_fdtable(unsigned int nr)
{
	// For nr 600: 600 / 256 + 1 = 3, rounded up to the power of two 4, times 256 gives 1024 slots.
	unsigned int n = nr / 256;
	n = n + 1;
	if (n & (n - 1))
		n = 1u << fls(n);
	n *= 256;
	unsigned int nr_open = static_cast<unsigned int>(sysctl_nr_open);
	// The capped size is rounded up to a multiple of 32 so that the bitmaps fill whole words: a
	// limit of 1000 gives 1024 slots. It can still be too small for nr if the limit was lowered
	// meanwhile, which callers check.
	if (n > nr_open)
		n = ((nr_open - 1) | 31) + 1;
	fd_table *fdt = static_cast<fd_table *>(kmalloc(sizeof(*fdt), GFP_KERNEL));
	if (!fdt)
		return nullptr;
	fdt->max_fds = n;
	fdt->fd = static_cast<filp **>(fdt_block_alloc(n * sizeof(filp *)));
	if (!fdt->fd) {
		kfree(fdt);
		return nullptr;
	}
	// One bit per slot for each of the two bitmaps; close_on_exec begins n / 8 bytes into the
	// block. Nothing is zeroed here: the caller fills the slots and both bitmaps.
	size_t bits = 2 * n / 8;
	if (bits < 16)
		bits = 16;
	char *data = static_cast<char *>(fdt_block_alloc(bits));
	if (!data) {
		kvfree(fdt->fd);
		kfree(fdt);
		return nullptr;
	}
	fdt->open_fds = reinterpret_cast<unsigned long *>(data);
	fdt->close_on_exec = reinterpret_cast<unsigned long *>(data + n / 8);
	return fdt;
}

// Copies the old slots and bitmaps and zeroes the rest of the new ones. The new table must be at
// least as large as the old, or the unsigned differences wrap. File references move with the
// pointers, so no count changes.
void copy_fdtable(fd_table *nfdt, const fd_table *ofdt)
{
	unsigned int ocpy = ofdt->max_fds * sizeof(filp *);
	unsigned int nset = (nfdt->max_fds - ofdt->max_fds) * sizeof(filp *);
	memcpy(nfdt->fd, ofdt->fd, ocpy);
	memset(reinterpret_cast<char *>(nfdt->fd) + ocpy, 0, nset);
	unsigned int oby = ofdt->max_fds / 8, nby = (nfdt->max_fds - ofdt->max_fds) / 8;
	memcpy(nfdt->open_fds, ofdt->open_fds, oby);
	memset(reinterpret_cast<char *>(nfdt->open_fds) + oby, 0, nby);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, oby);
	memset(reinterpret_cast<char *>(nfdt->close_on_exec) + oby, 0, nby);
}

}  // namespace

// Falls back to 1024 when the task has no signal record or both its limits are zero; a soft limit
// of zero under a nonzero hard limit is returned as it is.
unsigned long task_nofile_limit()
{
	signal_cache *sig = get_current()->signal;
	if (!sig || (!sig->rlim[RLIMIT_NOFILE].rlim_cur && !sig->rlim[RLIMIT_NOFILE].rlim_max))
		return 1024;
	return sig->rlim[RLIMIT_NOFILE].rlim_cur;
}

// Returns 0 if nr already fits, 1 if the call may have slept, or a negative error. After a 1 the
// caller must reload files->fdt and repeat whatever it had concluded from the old table, even if
// another task did the growing.
int fd_table_expand(files_cache *files, unsigned int nr)
{
	fd_table *fdt = files->fdt;
	if (nr < fdt->max_fds)
		return 0;
	if (nr >= static_cast<unsigned int>(sysctl_nr_open))
		return -EMFILE;
	fd_table *nfdt = alloc_fdtable(nr);
	if (!nfdt)
		return -ENOMEM;
	if (nr >= nfdt->max_fds) {
		free_fdtable(nfdt);
		return -EMFILE;
	}
	// The allocation may have slept while another user of this files_cache grew the table; if that
	// one is large enough, the new one is dropped.
	fdt = files->fdt;
	if (nr >= fdt->max_fds) {
		copy_fdtable(nfdt, fdt);
		files->fdt = nfdt;
		// Readers may still hold the old table, so it is freed after a grace period. The embedded
		// table lives inside files_cache and is left alone.
		if (fdt != &files->fdtab)
			call_rcu_sched(&fdt->rcu, free_fdtable_rcu);
	} else {
		free_fdtable(nfdt);
	}
	return 1;
}

// Reserves the lowest free number in [start, end) and sets its close-on-exec bit as flags ask. The
// slot stays empty until the caller installs a file or gives the number back.
int fd_alloc_in_range(files_cache *files, unsigned int start, unsigned int end, int flags)
{
repeat:
	fd_table *fdt = files->fdt;
	// Every number below next_fd is taken, so the search can skip them. If no bit is clear, the
	// search yields max_fds, and the expansion below makes room for that number.
	unsigned int fd = start < files->next_fd ? files->next_fd : start;
	if (fd < fdt->max_fds)
		fd = static_cast<unsigned int>(find_next_zero_bit(fdt->open_fds, fdt->max_fds, fd));
	if (fd >= end)
		return -EMFILE;
	int err = fd_table_expand(files, fd);
	if (err < 0)
		return err;
	if (err)
		goto repeat;
	fdt = files->fdt;
	// The hint may move only if the search covered everything from next_fd on. With next_fd 3 and
	// 3 and 4 in use, a search from 0 returns 5 and sets the hint to 6; a search from 10 must
	// leave it at 3, which may still be free.
	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_bit(fd, fdt->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
	if (fdt->fd[fd]) {
		printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
		fdt->fd[fd] = nullptr;
	}
	return static_cast<int>(fd);
}

int get_unused_fd_flags(int flags)
{
	unsigned long limit = task_nofile_limit();
	// Keeps every number returned representable as a non-negative int, since negative values are
	// errors.
	if (limit > 0x7fffffffUL)
		limit = 0x7fffffffUL;
	return fd_alloc_in_range(get_current()->files, 0, static_cast<unsigned int>(limit), flags);
}

// Lowers next_fd when needed to keep the rule that no free number lies below it. The close-on-exec
// bit may stay stale, because the next allocation of the number rewrites it.
void fd_table_release_number(files_cache *files, unsigned int fd)
{
	__clear_bit(fd, files->fdt->open_fds);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

void put_unused_fd(unsigned int fd) { fd_table_release_number(get_current()->files, fd); }

// Hands the caller's reference to the table without taking another. The number must have been
// reserved, and the slot is overwritten unchecked.
void fd_install_in(files_cache *files, unsigned int fd, filp *file) { files->fdt->fd[fd] = file; }

void fd_install(unsigned int fd, filp *file) { fd_install_in(get_current()->files, fd, file); }

int fd_dup_from(unsigned int from, filp *file, int flags)
{
	unsigned long limit = task_nofile_limit();
	if (from >= limit)
		return -EINVAL;
	int fd = fd_alloc_in_range(get_current()->files, from, static_cast<unsigned int>(limit), flags);
	// The extra reference is taken only once a number is reserved, so a failure leaves the file's
	// count untouched.
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), get_file(file));
	return fd;
}

// --- Lookup -------------------------------------------------------------

namespace {

// Takes no reference: the result holds only while nothing can close the descriptor.
filp *fd_lookup_raw(files_cache *files, unsigned int fd)
{
	fd_table *fdt = files->fdt;
	return fd < fdt->max_fds ? fdt->fd[fd] : nullptr;
}

filp *fd_get_file_masked(unsigned int fd, u32 mask)
{
	filp *file = fd_lookup_raw(get_current()->files, fd);
	if (!file || (file->mode & mask))
		return nullptr;
	// Raises the count only from a nonzero value. A count of zero means the final release is
	// already under way, and the file must not be revived.
	int c = atomic_read(&file->count);
	while (c) {
		int old = atomic_cmpxchg(&file->count, c, c + 1);
		if (old == c)
			return file;
		c = old;
	}
	return nullptr;
}

fd_handle fd_get_light(unsigned int fd, u32 mask)
{
	files_cache *files = get_current()->files;
	// With a single user of the table no other task can close the descriptor, so the count is left
	// alone. Otherwise a reference is taken and FDPUT_FPUT in the pointer's low bits tells fdput
	// to drop it.
	if (atomic_read(&files->count) == 1) {
		filp *file = fd_lookup_raw(files, fd);
		if (!file || (file->mode & mask))
			return {0};
		return {reinterpret_cast<unsigned long>(file)};
	}
	filp *file = fd_get_file_masked(fd, mask);
	return {file ? reinterpret_cast<unsigned long>(file) | FDPUT_FPUT : 0};
}

}  // namespace

filp *fget(unsigned int fd) { return fd_get_file_masked(fd, FMODE_PATH); }
filp *fget_raw(unsigned int fd) { return fd_get_file_masked(fd, 0); }
fd_handle __fdget(unsigned int fd) { return fd_get_light(fd, FMODE_PATH); }
fd_handle fd_get_light_raw(unsigned int fd) { return fd_get_light(fd, 0); }

fd_handle fd_get_light_pos(unsigned int fd)
{
	fd_handle h = __fdget(fd);
	filp *file = h.file();
	// A count of one means no other holder can move the position. In a shared table the lookup's
	// own reference already makes it at least two, so the lock is taken there.
	if (file && (file->mode & FMODE_ATOMIC_POS) && atomic_read(&file->count) > 1) {
		h.word |= FDPUT_POS_UNLOCK;
		mutex_lock(&file->f_pos_lock);
	}
	return h;
}

void fdput(fd_handle h)
{
	if (h.word & FDPUT_FPUT)
		fput(h.file());
}

void fdput_pos(fd_handle h)
{
	// Unlock first: the put may drop the last reference to the file that contains the mutex.
	if (h.word & FDPUT_POS_UNLOCK)
		mutex_unlock(&h.file()->f_pos_lock);
	fdput(h);
}

int iterate_fd(files_cache *files, unsigned int n, int (*fn)(const void *, filp *, unsigned int),
	       const void *arg)
{
	if (!files)
		return 0;
	// The table is read again at each step, so a callback that lets it grow does no harm. The
	// first nonzero result ends the walk and is returned.
	for (; n < files->fdt->max_fds; n++) {
		filp *file = files->fdt->fd[n];
		if (!file)
			continue;
		int res = fn(arg, file, n);
		if (res)
			return res;
	}
	return 0;
}

void fd_set_close_on_exec(unsigned int fd, bool on)
{
	fd_table *fdt = get_current()->files->fdt;
	if (fd >= fdt->max_fds)
		return;
	if (on)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
}

bool fd_get_close_on_exec(unsigned int fd)
{
	fd_table *fdt = get_current()->files->fdt;
	return fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
}

// --- Whole tables -------------------------------------------------------

namespace {

// Gives the slots to copy, up to the end of the highest bitmap word in use: with 70 as the highest
// open number, word 2 is the last and the span is 96, unless NR_OPEN_DEFAULT is larger.
unsigned int count_open_files(const fd_table *fdt)
{
	unsigned int words = fdt->max_fds / BITS_PER_WORD;
	unsigned int i;
	for (i = words; i > 0; i--)
		if (fdt->open_fds[i - 1])
			break;
	unsigned int span = i * BITS_PER_WORD;
	return span < NR_OPEN_DEFAULT ? NR_OPEN_DEFAULT : span;
}

// Leaves the embedded slots and bitmaps unset; open_files_duplicate fills them if it stays with
// the embedded table.
void files_init_embedded(files_cache *f)
{
	atomic_set(&f->count, 1);
	f->next_fd = 0;
	f->fdtab.max_fds = NR_OPEN_DEFAULT;
	f->fdtab.fd = &f->fd_array[0];
	f->fdtab.close_on_exec = f->close_on_exec_init;
	f->fdtab.open_fds = f->open_fds_init;
	f->fdt = &f->fdtab;
}

}  // namespace

files_cache *open_files_duplicate(files_cache *old, int *error)
{
	files_cache *nf = static_cast<files_cache *>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
	*error = -ENOMEM;
	if (!nf)
		return nullptr;
	files_init_embedded(nf);
	fd_table *new_fdt = &nf->fdtab;
	fd_table *old_fdt = old->fdt;
	unsigned int open_files = count_open_files(old_fdt);
	// Allocation may sleep while the old table changes, so its size is counted again until the
	// copy is large enough. From there to the end of the copy nothing sleeps.
	while (open_files > new_fdt->max_fds) {
		if (new_fdt != &nf->fdtab)
			free_fdtable(new_fdt);
		// The argument is a descriptor number, not a count: 511 yields 512 slots, while 512 would
		// yield 1024.
		new_fdt = alloc_fdtable(open_files - 1);
		if (!new_fdt) {
			*error = -ENOMEM;
			goto fail;
		}
		if (new_fdt->max_fds < open_files) {
			free_fdtable(new_fdt);
			*error = -EMFILE;
			goto fail;
		}
		old_fdt = old->fdt;
		open_files = count_open_files(old_fdt);
	}
	memcpy(new_fdt->open_fds, old_fdt->open_fds, open_files / 8);
	memcpy(new_fdt->close_on_exec, old_fdt->close_on_exec, open_files / 8);
	for (unsigned int i = 0; i < open_files; i++) {
		filp *f = old_fdt->fd[i];
		// A set bit without a file is a number another task has reserved but not installed. That
		// task will fill only the old table, so the copy must free the number or it would stay
		// taken for good.
		if (f)
			get_file(f);
		else
			__clear_bit(i, new_fdt->open_fds);
		new_fdt->fd[i] = f;
	}
	memset(new_fdt->fd + open_files, 0, (new_fdt->max_fds - open_files) * sizeof(filp *));
	memset(reinterpret_cast<char *>(new_fdt->open_fds) + open_files / 8, 0,
	       (new_fdt->max_fds - open_files) / 8);
	memset(reinterpret_cast<char *>(new_fdt->close_on_exec) + open_files / 8, 0,
	       (new_fdt->max_fds - open_files) / 8);
	nf->fdt = new_fdt;
	*error = 0;
	return nf;
fail:
	kmem_cache_free(files_cachep, nf);
	return nullptr;
}

files_cache *open_files_get_for_task(task_struct *task)
{
	files_cache *files = task->files;
	if (files)
		atomic_inc(&files->count);
	return files;
}

// The last user closes every file. Each slot is emptied before its file is closed, and the table
// goes without a grace period because nobody shares it any more.
void open_files_put(files_cache *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	fd_table *fdt = files->fdt;
	for (unsigned int j = 0; j * BITS_PER_WORD < fdt->max_fds; j++) {
		unsigned long set = fdt->open_fds[j];
		for (unsigned int i = j * BITS_PER_WORD; set; i++, set >>= 1) {
			if (!(set & 1))
				continue;
			filp *file = fdt->fd[i];
			fdt->fd[i] = nullptr;
			if (file) {
				filp_close(file, files);
				cond_resched();
			}
		}
	}
	if (fdt != &files->fdtab)
		free_fdtable(fdt);
	if (files != &init_files)
		kmem_cache_free(files_cachep, files);
}

void open_files_drop_for_task(task_struct *task)
{
	files_cache *files = task->files;
	if (files) {
		task->files = nullptr;
		open_files_put(files);
	}
}

void open_files_replace_for_task(files_cache *files)
{
	task_struct *task = get_current();
	files_cache *old = task->files;
	// The task takes over the caller's reference, and points at the new table before the old one
	// can be freed.
	task->files = files;
	if (old)
		open_files_put(old);
}

void fd_close_on_exec_all(files_cache *files)
{
	for (unsigned int j = 0;; j++) {
		fd_table *fdt = files->fdt;
		unsigned int fd = j * BITS_PER_WORD;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[j];
		if (!set)
			continue;
		// The whole word is cleared up front and the loop works from the copy in set, since
		// closing may let other tasks run and change the table.
		fdt->close_on_exec[j] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			filp *file = fdt->fd[fd];
			if (!file)
				continue;
			fdt->fd[fd] = nullptr;
			fd_table_release_number(files, fd);
			filp_close(file, files);
			cond_resched();
			// Rescheduling may have let another user replace the table.
			fdt = files->fdt;
		}
	}
}

// --- System calls -------------------------------------------------------

int fd_close_in(files_cache *files, unsigned int fd)
{
	fd_table *fdt = files->fdt;
	if (fd >= fdt->max_fds || !fdt->fd[fd])
		return -EBADF;
	filp *file = fdt->fd[fd];
	// The slot and number are released before filp_close, so the descriptor is gone whatever that
	// returns, and a second close gets -EBADF.
	fdt->fd[fd] = nullptr;
	__clear_bit(fd, fdt->close_on_exec);
	fd_table_release_number(files, fd);
	return filp_close(file, files);
}

long sys_close(unsigned int fd)
{
	int ret = fd_close_in(get_current()->files, fd);
	fput_run_task_deferred();
	// The descriptor is already closed, so a restarted call would fail or close a file that has
	// since reused the number.
	if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND ||
	    ret == -ERESTART_RESTARTBLOCK)
		ret = -EINTR;
	return ret;
}

long syscall_close(unsigned int fd) { return sys_close(fd); }

long sys_dup(unsigned int fildes)
{
	// The reference taken here becomes the new descriptor's; it is dropped only if no number can
	// be reserved.
	filp *file = fget_raw(fildes);
	if (!file)
		return -EBADF;
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install(static_cast<unsigned int>(fd), file);
	else
		fput(file);
	return fd;
}

namespace {

int fd_dup_onto(files_cache *files, filp *file, unsigned int fd, int flags)
{
	fd_table *fdt = files->fdt;
	filp *tofree = fdt->fd[fd];
	// The number is reserved by an allocation that has not installed its file yet; taking it would
	// let that install overwrite this one.
	if (!tofree && test_bit(fd, fdt->open_fds))
		return -EBUSY;
	get_file(file);
	fdt->fd[fd] = file;
	// next_fd may still name this number; the next search passes over it because its bit is set.
	__set_bit(fd, fdt->open_fds);
	if (flags & O_CLOEXEC)
		__set_bit(fd, fdt->close_on_exec);
	else
		__clear_bit(fd, fdt->close_on_exec);
	if (tofree)
		filp_close(tofree, files);
	return static_cast<int>(fd);
}

}  // namespace

long syscall_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	if (flags & ~O_CLOEXEC)
		return -EINVAL;
	if (oldfd == newfd)
		return -EINVAL;
	if (newfd >= task_nofile_limit())
		return -EBADF;
	files_cache *files = get_current()->files;
	// Growth may sleep, so it comes before the lookup of oldfd. Its error is reported only after
	// that check, which makes a bad oldfd win with -EBADF.
	int err = fd_table_expand(files, newfd);
	filp *file = fd_lookup_raw(files, oldfd);
	if (!file)
		return -EBADF;
	if (err < 0)
		return err == -EMFILE ? -EBADF : err;
	long ret = fd_dup_onto(files, file, newfd, flags);
	fput_run_task_deferred();
	return ret;
}

long syscall_dup2(unsigned int oldfd, unsigned int newfd)
{
	// Equal numbers are an error for dup3, but here they only require that the descriptor is open;
	// its close-on-exec bit is untouched.
	if (oldfd == newfd)
		return fd_lookup_raw(get_current()->files, oldfd) ? static_cast<long>(oldfd) : -EBADF;
	return syscall_dup3(oldfd, newfd, 0);
}

void files_cache_init()
{
	files_cachep = kmem_cache_create("files_cache", sizeof(files_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
					 nullptr);
}

}  // namespace quarn
