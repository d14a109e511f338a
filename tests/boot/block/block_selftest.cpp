// The block layer after the real start-up, on the test RAM disk: the init
// thread has run every boot routine (the schedulers registered, the RAM
// disk added), and where it would mount the root file system the test
// takes over (--wrap of root_prepare_and_mount). It works bios, queues,
// submission, merging, scheduling, flushes and the queue's sysfs files.
#include "block_test.h"

#include "elevator.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "page.h"
#include "printk.h"
#include "syslog.h"
#include "task.h"
#include "vsprintf.h"

extern "C" [[noreturn]] void __wrap__ZN5quarn22root_prepare_and_mountEv();

namespace blocktest {

namespace {

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

vfs_mount *sysfs_mnt;

[[noreturn]] void finish()
{
	selftest::print_summary();
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

char log_buffer[131072];

}  // namespace

void expect_text(const char *actual, const char *expected, const char *name)
{
	bool ok = !strcmp(expected, actual);
	if (!ok)
		printk("FAIL %s: expected \"%s\" got \"%s\"\n", name, expected, actual);
	check(ok, name, 0, 0);
}

const char *log_text()
{
	int n = syslog_do_action(3, uptr(log_buffer), sizeof(log_buffer) - 1, false);
	log_buffer[n > 0 ? n : 0] = 0;
	return log_buffer;
}

unsigned int log_mark() { return static_cast<unsigned int>(strlen(log_text())); }

bool log_has(const char *text, unsigned int since)
{
	const char *log = log_text();
	return strstr(log + since, text) != nullptr;
}

long read_sysfs(const char *path, char *buf, size_t len)
{
	filp *file = file_open_root(sysfs_mnt->mnt_root, sysfs_mnt, path, O_RDONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	long n = vfs_read(file, uptr(buf), len - 1, &file->pos);
	buf[n > 0 ? n : 0] = 0;
	fput(file);
	file_run_delayed_final_puts();
	return n;
}

long write_sysfs(const char *path, const char *text)
{
	filp *file = file_open_root(sysfs_mnt->mnt_root, sysfs_mnt, path, O_WRONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	long n = vfs_write(file, uptr(text), strlen(text), &file->pos);
	fput(file);
	file_run_delayed_final_puts();
	return n;
}

void expect_file(const char *path, const char *text, const char *name)
{
	char buf[256];
	long n = read_sysfs(path, buf, sizeof(buf));
	check(n >= 0, name, 0, n);
	expect_text(n >= 0 ? buf : "", text, name);
}

void record_done(bio *b, int error)
{
	auto *rec = static_cast<done_record *>(b->bio_private);
	if (rec) {
		rec->calls++;
		rec->error = error;
	}
	for (unsigned int i = 0; i < b->bio_vec_count; i++)
		__free_page(b->bio_vecs[i].vec_page);
	bio_put(b);
}

bio *tracked_bio(sector_t sector, unsigned int bytes, int rw, done_record *rec)
{
	*rec = {};
	bio *b = ramtest::make_bio(sector, bytes, rw, record_done);
	b->bio_private = rec;
	return b;
}

int submit_wait(sector_t sector, unsigned int bytes, int rw)
{
	bio *b = ramtest::make_bio(sector, bytes, 0);
	int err = submit_bio_wait(rw, b);
	for (unsigned int i = 0; i < b->bio_vec_count; i++)
		__free_page(b->bio_vecs[i].vec_page);
	bio_put(b);
	return err;
}

void hold_queue()
{
	blkdev_queue *q = ramtest::disk()->q;
	spin_lock_irq(q->queue_lock);
	blk_stop_queue(q);
	spin_unlock_irq(q->queue_lock);
}

void release_queue()
{
	blkdev_queue *q = ramtest::disk()->q;
	spin_lock_irq(q->queue_lock);
	blk_start_queue(q);
	spin_unlock_irq(q->queue_lock);
}

}  // namespace blocktest

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	using namespace blocktest;
	fs_type_entry *type = get_fs_type("sysfs");
	sysfs_mnt = type ? vfs_kern_mount(type, 0, "sysfs", nullptr) : nullptr;
	if (!sysfs_mnt || IS_ERR(sysfs_mnt) || !ramtest::disk()) {
		check(false, "set-up: sysfs and the RAM disk", 1, 0);
		finish();
	}
	if (ramtest::disk()->mq) {
		test_mq();
		finish();
	}
	if (ramtest::disk()->disk->ev) {
		test_events();
		finish();
	}
	if (ramtest::disk()->scsi_mode) {
		test_scsi();
		finish();
	}
	if (!strcmp(chosen_scheduler_name, "bogus")) {
		test_elevator_fallback();
		finish();
	}
	test_boot_log();
	test_bios();
	test_limits();
	test_submission();
	test_completion();
	test_merging();
	test_scheduling();
	test_flush();
	test_sysfs();
	test_disks();
	finish();
}
