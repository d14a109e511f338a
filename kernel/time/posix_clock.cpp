// Dynamic POSIX clocks: the clock device files and the clock operations
// of ids that name an open clock device. Operations take the clock's read
// lock; unregistering takes the write lock, so it waits for operations in
// progress, and marks the clock a zombie that answers ENODEV.
#include "posix_clock.h"

#include "errno.h"
#include "file.h"
#include "ktime.h"
#include "module.h"
#include "posix_timers.h"
#include "vfs.h"

namespace quarn {

namespace {

void posix_clock_put(posix_clock *clk)
{
	if (atomic_dec_and_test(&clk->refs) && clk->release)
		clk->release(clk);
}

// The clock of an open clock file, read-locked; null for a zombie.
posix_clock *get_posix_clock(filp *file)
{
	auto *clk = static_cast<posix_clock *>(file->private_data);
	down_read(&clk->rwsem);
	if (!clk->zombie)
		return clk;
	up_read(&clk->rwsem);
	return nullptr;
}

void put_posix_clock(posix_clock *clk) { up_read(&clk->rwsem); }

ssize_t posix_clock_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	posix_clock *clk = get_posix_clock(file);
	if (!clk)
		return -ENODEV;
	ssize_t err = clk->ops.read ? clk->ops.read(clk, file->flags, buf, count) : -EINVAL;
	put_posix_clock(clk);
	return err;
}

unsigned int posix_clock_poll(filp *file, poll_wait_table *wait)
{
	posix_clock *clk = get_posix_clock(file);
	if (!clk)
		return 0;
	unsigned int result = clk->ops.poll ? clk->ops.poll(clk, file, wait) : 0;
	put_posix_clock(clk);
	return result;
}

int posix_clock_fasync(int fd, filp *file, int on)
{
	posix_clock *clk = get_posix_clock(file);
	if (!clk)
		return -ENODEV;
	int err = clk->ops.fasync ? clk->ops.fasync(clk, fd, file, on) : 0;
	put_posix_clock(clk);
	return err;
}

int posix_clock_mmap(filp *file, vm_area_struct *vma)
{
	posix_clock *clk = get_posix_clock(file);
	if (!clk)
		return -ENODEV;
	int err = clk->ops.mmap ? clk->ops.mmap(clk, vma) : -ENODEV;
	put_posix_clock(clk);
	return err;
}

long posix_clock_ioctl(filp *file, unsigned int cmd, unsigned long arg)
{
	posix_clock *clk = get_posix_clock(file);
	if (!clk)
		return -ENODEV;
	long err = clk->ops.ioctl ? clk->ops.ioctl(clk, cmd, arg) : -ENOTTY;
	put_posix_clock(clk);
	return err;
}

int posix_clock_open(inode_cache *inode, filp *file);

int posix_clock_release(inode_cache *, filp *file)
{
	auto *clk = static_cast<posix_clock *>(file->private_data);
	int err = clk->ops.release ? clk->ops.release(clk) : 0;
	posix_clock_put(clk);
	file->private_data = nullptr;
	return err;
}

const file_ops posix_clock_file_operations = {
	.llseek = no_llseek,
	.read = posix_clock_read,
	.poll = posix_clock_poll,
	.ioctl = posix_clock_ioctl,
	.mmap = posix_clock_mmap,
	.open = posix_clock_open,
	.release = posix_clock_release,
	.fasync = posix_clock_fasync,
};

int posix_clock_open(inode_cache *inode, filp *file)
{
	posix_clock *clk = container_of(static_cast<cdev *>(inode->device_or_pipe), &posix_clock::cdev);
	down_read(&clk->rwsem);
	int err = 0;
	if (clk->zombie) {
		err = -ENODEV;
	} else {
		if (clk->ops.open)
			err = clk->ops.open(clk, file->mode);
		if (!err) {
			atomic_inc(&clk->refs);
			file->private_data = clk;
		}
	}
	up_read(&clk->rwsem);
	return err;
}

// ---- Clock ids naming a clock file -------------------------------------------------------------

struct posix_clock_desc {
	filp *fp;
	posix_clock *clk;
};

int get_clock_desc(int clock, posix_clock_desc *cd)
{
	filp *fp = fget(static_cast<unsigned int>(~(clock >> 3)));
	if (!fp)
		return -EINVAL;
	if (fp->ops->open != posix_clock_open || !fp->private_data) {
		fput(fp);
		return -EINVAL;
	}
	cd->fp = fp;
	cd->clk = get_posix_clock(fp);
	if (!cd->clk) {
		fput(fp);
		return -ENODEV;
	}
	return 0;
}

void put_clock_desc(posix_clock_desc *cd)
{
	put_posix_clock(cd->clk);
	fput(cd->fp);
}

// Runs op on the clock the id names, under its read lock; need_write asks
// for a file open for writing.
template <typename F>
int with_clock(int id, bool need_write, F op)
{
	posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);
	if (err)
		return err;
	err = need_write && !(cd.fp->mode & FMODE_WRITE) ? -EACCES : op(cd.clk);
	put_clock_desc(&cd);
	return err;
}

int pc_clock_adjtime(int id, timex *tx)
{
	return with_clock(id, true, [&](posix_clock *clk) {
		return clk->ops.clock_adjtime ? clk->ops.clock_adjtime(clk, tx) : -EOPNOTSUPP;
	});
}

int pc_clock_gettime(int id, timespec64 *ts)
{
	return with_clock(id, false, [&](posix_clock *clk) {
		return clk->ops.clock_gettime ? clk->ops.clock_gettime(clk, ts) : -EOPNOTSUPP;
	});
}

int pc_clock_getres(int id, timespec64 *ts)
{
	return with_clock(id, false, [&](posix_clock *clk) {
		return clk->ops.clock_getres ? clk->ops.clock_getres(clk, ts) : -EOPNOTSUPP;
	});
}

int pc_clock_settime(int id, const timespec64 *ts)
{
	return with_clock(id, true, [&](posix_clock *clk) {
		return clk->ops.clock_settime ? clk->ops.clock_settime(clk, ts) : -EOPNOTSUPP;
	});
}

int pc_timer_create(k_itimer *timer)
{
	return with_clock(timer->clock, false, [&](posix_clock *clk) {
		return clk->ops.timer_create ? clk->ops.timer_create(clk, timer) : -EOPNOTSUPP;
	});
}

int pc_timer_delete(k_itimer *timer)
{
	return with_clock(timer->clock, false, [&](posix_clock *clk) {
		return clk->ops.timer_delete ? clk->ops.timer_delete(clk, timer) : -EOPNOTSUPP;
	});
}

void pc_timer_gettime(k_itimer *timer, itimerspec *setting)
{
	with_clock(timer->clock, false, [&](posix_clock *clk) {
		if (clk->ops.timer_gettime)
			clk->ops.timer_gettime(clk, timer, setting);
		return 0;
	});
}

int pc_timer_settime(k_itimer *timer, int flags, itimerspec *setting, itimerspec *old)
{
	return with_clock(timer->clock, false, [&](posix_clock *clk) {
		return clk->ops.timer_settime ? clk->ops.timer_settime(clk, timer, flags, setting, old) : -EOPNOTSUPP;
	});
}

}  // namespace

int posix_clock_register(posix_clock *clk, dev_t devid)
{
	atomic_set(&clk->refs, 1);
	init_rwsem(&clk->rwsem);
	clk->zombie = false;
	cdev_init(&clk->cdev, &posix_clock_file_operations);
	clk->cdev.owner = clk->ops.owner;
	return cdev_add(&clk->cdev, devid, 1);
}

void posix_clock_unregister(posix_clock *clk)
{
	cdev_del(&clk->cdev);
	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);
	posix_clock_put(clk);
}

const posix_clock_ops clock_posix_dynamic = {
	.getres = pc_clock_getres,
	.set = pc_clock_settime,
	.get = pc_clock_gettime,
	.adj = pc_clock_adjtime,
	.timer_create = pc_timer_create,
	.timer_set = pc_timer_settime,
	.timer_del = pc_timer_delete,
	.timer_get = pc_timer_gettime,
};

}  // namespace quarn
