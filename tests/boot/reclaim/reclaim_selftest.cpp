// Page reclaim on the real start-up: the init thread runs its boot phase
// (kswapd0 among the threads it starts) and then these checks instead of a
// first program, over pcfs, the page-cache tests' file system whose pages
// are computed from their position, clean and readable again after
// eviction. Only the exec of a program and the check for the archive's
// first program are stand-ins, wrapped by the link.
//
// Also prints the figure of bench/reclaim: instructions per page that
// direct reclaim frees from a cache of clean, unmapped file pages.
#include "cp0.h"
#include "err.h"
#include "errno.h"
#include "exec.h"
#include "gfp.h"
#include "mm.h"
#include "mmzone.h"
#include "pagemap.h"
#include "pagevec.h"
#include "printk.h"
#include "shrinker.h"
#include "sched.h"
#include "string.h"
#include "syslog.h"
#include "task.h"
#include "uaccess.h"
#include "vfs.h"
#include "vmscan.h"
#include "vsprintf.h"
#include "../../../boot/start.h"
#include "../pagecache/pcfs.h"
#include "../sched/test_tasks.h"

using namespace quarn;
using namespace quarn::selftest;

extern "C" {

long __wrap__ZN5quarn14syscall_accessENS_8user_ptrIKcEEi(user_ptr<const char>, int) { return 0; }

int __wrap__ZN5quarn20exec_program_by_pathEPNS_15pathname_recordEPKPKcS5_(pathname_record *, const char *const *,
									  const char *const *)
{
	return -ENOENT;
}

}  // extern "C"

namespace {

constexpr unsigned long CHUNK = 64ul << 10;
constexpr unsigned long RAM_BYTES = 32ul << 20;
// The count register advances once every two instructions.
constexpr unsigned long INSTRUCTIONS_PER_COUNT = 2;

char buffer[CHUNK];

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

long read_at(filp *f, loff_t pos, unsigned long len)
{
	return vfs_read(f, uptr(buffer), len, &pos);
}

bool page_cached(filp *f, unsigned long index)
{
	page *pg = find_get_page(f->mapping, index);
	if (pg)
		put_page(pg);
	return pg != nullptr;
}

const char *log_text()
{
	static char log[65536];
	int n = syslog_do_action(3, uptr(log), sizeof(log) - 1, false);
	log[n > 0 ? n : 0] = 0;
	return log;
}

long read_proc_number(vfs_mount *mnt, const char *path)
{
	filp *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	char text[32] = {};
	loff_t pos = 0;
	long n = vfs_read(f, uptr(text), sizeof(text) - 1, &pos);
	fput(f);
	file_run_delayed_final_puts();
	if (n <= 0)
		return -1;
	long value = 0;
	for (const char *c = text; *c >= '0' && *c <= '9'; c++)
		value = value * 10 + (*c - '0');
	return value;
}

vfs_mount *proc;

void test_threads_and_settings()
{
	task_struct *kswapd = task_named("kswapd0");
	check(kswapd != nullptr, "kswapd0 runs", 1, kswapd != nullptr);
	check(kswapd && (kswapd->flags & PF_KTHREAD), "kswapd0 is a kernel thread", 1, 0);
	proc = vfs_kern_mount(get_fs_type("proc"), 0, "proc", nullptr);
	check(!IS_ERR(proc), "proc mounts", 0, IS_ERR(proc) ? PTR_ERR(proc) : 0);
	if (IS_ERR(proc))
		return;
	CHECK_EQ(60L, read_proc_number(proc, "sys/vm/swappiness"), "vm/swappiness reads 60");
	CHECK_EQ(3L, read_proc_number(proc, "sys/vm/page-cluster"), "vm/page-cluster reads 3");
}

// The idle dentries of "dentry-state" (its second field).
long unused_dentries()
{
	filp *f = file_open_root(proc->mnt_root, proc, "sys/fs/dentry-state", O_RDONLY);
	if (IS_ERR(f))
		return PTR_ERR(f);
	char text[96] = {};
	loff_t pos = 0;
	vfs_read(f, uptr(text), sizeof(text) - 1, &pos);
	fput(f);
	file_run_delayed_final_puts();
	const char *c = text;
	while (*c && *c != '\t' && *c != ' ')
		c++;
	long value = 0;
	for (c++; *c >= '0' && *c <= '9'; c++)
		value = value * 10 + (*c - '0');
	return value;
}

// A file four times the size of RAM read from start to end: the cache
// gives pages back as it goes, nothing is killed, every byte arrives. Then
// the superblock shrinkers trim the idle dentries of sysfs.
void test_streaming(filp *locked_file)
{
	// The attribute files of the kmalloc caches in sysfs: their dentries
	// stay on the superblock's LRU once closed.
	static const char *const sizes[] = {"8", "16", "32", "64", "96", "128", "192", "256", "512", "1024", "2048"};
	static const char *const attributes[] = {"slab_size", "object_size", "objs_per_slab", "order", "min_partial",
						 "objects", "partial", "align", "aliases", "reserved"};
	vfs_mount *sys = vfs_kern_mount(get_fs_type("sysfs"), 0, "sysfs", nullptr);
	char name[64];
	int opened = 0;
	for (const char *size : sizes)
		for (const char *attribute : attributes) {
			snprintf(name, sizeof(name), "kernel/slab/kmalloc-%s/%s", size, attribute);
			filp *f = IS_ERR(sys) ? ERR_PTR<filp>(-ENODEV) : file_open_root(sys->mnt_root, sys, name, O_RDONLY);
			if (IS_ERR(f))
				continue;
			opened++;
			fput(f);
		}
	file_run_delayed_final_puts();
	check(opened >= 40, "sysfs attribute files open", 40, opened);
	long idle_dentries = unused_dentries();
	check(idle_dentries >= opened, "their dentries stay idle on the LRU", opened, idle_dentries);

	// One page of another file is mlocked first: reclaim must pass it by.
	CHECK_EQ(static_cast<long>(PAGE_SIZE), read_at(locked_file, 0, PAGE_SIZE), "the page to lock is read");
	page *locked = find_get_page(locked_file->mapping, 0);
	check(locked != nullptr, "the page to lock is cached", 1, 0);
	if (!locked)
		return;
	lock_page(locked);
	page_mlock_set(locked);
	unlock_page(locked);
	long mlocked_before = global_page_state(NR_MLOCK);

	filp *big = pcfs_open(4 * RAM_BYTES);
	long peak = 0, drops = 0, last = global_page_state(NR_FILE_PAGES);
	unsigned long bytes = 0;
	bool intact = true;
	loff_t pos = 0;
	for (;;) {
		loff_t at = pos;
		long n = vfs_read(big, uptr(buffer), CHUNK, &pos);
		if (n <= 0)
			break;
		if ((at & ((1 << 20) - 1)) == 0)
			intact &= matches_pattern(reinterpret_cast<u8 *>(buffer), at, static_cast<size_t>(n));
		bytes += static_cast<unsigned long>(n);
		long now = global_page_state(NR_FILE_PAGES);
		peak = now > peak ? now : peak;
		drops += now < last;
		last = now;
	}
	CHECK_EQ(4 * RAM_BYTES, bytes, "the whole file is read");
	check(intact, "the data read is the file's", 1, 0);
	check(drops > 0, "nr_file_pages falls while the file streams", 1, drops);
	check(peak < static_cast<long>(RAM_BYTES / PAGE_SIZE), "the cache never holds the whole of RAM", 0, peak);
	check(!strstr(log_text(), "invoked oom-killer"), "streaming ends without an OOM kill", 0, 1);

	// Shrinking the slab caches (what "drop_caches" 2 asks) runs the
	// superblock shrinkers over their LRUs.
	slab_caches_shrink_all();
	check(unused_dentries() < idle_dentries / 2, "the superblock shrinkers give the idle dentries back",
	      idle_dentries, unused_dentries());

	page *again = find_get_page(locked_file->mapping, 0);
	CHECK_EQ(locked, again, "the mlocked page is never evicted");
	if (again)
		put_page(again);
	check(page_flag_test(locked, PG_unevictable), "the mlocked page sits on the unevictable list", 1, 0);
	CHECK_EQ(mlocked_before, global_page_state(NR_MLOCK), "nr_mlock keeps the locked page");
	lock_page(locked);
	page_mlock_clear(locked);
	unlock_page(locked);
	CHECK_EQ(mlocked_before - 1, global_page_state(NR_MLOCK), "nr_mlock drops when the page is unlocked");
	put_page(locked);
	pcfs_close(big);
}

// A page evicted by a stream and read again at once: a refault, and one
// within the active list's distance, so it is activated.
void test_refaults()
{
	filp *hot = pcfs_open(256 * PAGE_SIZE);
	for (int pass = 0; pass < 2; pass++)
		for (loff_t at = 0; at < static_cast<loff_t>(256 * PAGE_SIZE); at += CHUNK)
			read_at(hot, at, CHUNK);
	filp *once = pcfs_open(64 * PAGE_SIZE);
	for (loff_t at = 0; at < static_cast<loff_t>(64 * PAGE_SIZE); at += CHUNK)
		read_at(once, at, CHUNK);
	check(page_cached(once, 0), "the file read once is cached", 1, 0);

	long refaults = global_page_state(WORKINGSET_REFAULT);
	long activations = global_page_state(WORKINGSET_ACTIVATE);
	filp *stream = pcfs_open(4 * RAM_BYTES);
	loff_t pos = 0;
	while (page_cached(once, 0) && pos < static_cast<loff_t>(4 * RAM_BYTES))
		if (vfs_read(stream, uptr(buffer), CHUNK, &pos) <= 0)
			break;
	check(!page_cached(once, 0), "the stream evicts the page read once", 0, 1);
	CHECK_EQ(static_cast<long>(PAGE_SIZE), read_at(once, 0, PAGE_SIZE), "the evicted page is read again");
	check(matches_pattern(reinterpret_cast<u8 *>(buffer), 0, PAGE_SIZE), "it holds the file's data", 1, 0);
	check(global_page_state(WORKINGSET_REFAULT) > refaults, "the read counts a refault", refaults,
	      global_page_state(WORKINGSET_REFAULT));
	check(global_page_state(WORKINGSET_ACTIVATE) > activations, "the refault within the distance activates",
	      activations, global_page_state(WORKINGSET_ACTIVATE));
	pcfs_close(stream);
	pcfs_close(once);
	pcfs_close(hot);
}

// Direct reclaim from a cache full of clean, unmapped pages: instructions
// per page freed.
void bench_reclaim()
{
	filp *f = pcfs_open(RAM_BYTES / 2);
	for (loff_t at = 0; at < static_cast<loff_t>(RAM_BYTES / 2); at += CHUNK)
		read_at(f, at, CHUNK);
	zonelist *list = node_zonelist(0, GFP_KERNEL);
	unsigned long freed = 0;
	int calls = 0;
	u32 start = cp0_read_count();
	while (freed < 1024 && calls < 1000) {
		freed += reclaim_direct_for_allocation(list, 0, GFP_KERNEL, nullptr);
		calls++;
	}
	unsigned long instructions = (cp0_read_count() - start) * INSTRUCTIONS_PER_COUNT;
	check(freed >= 1024, "direct reclaim frees the cache's pages", 1024, static_cast<long>(freed));
	if (freed)
		printk("reclaiming clean unmapped page-cache pages: %lu instructions per page freed\n",
		       instructions / freed);
	pcfs_close(f);
}

}  // namespace

extern "C" int __wrap__ZN5quarn16init_thread_mainEPv(void *)
{
	init_thread_boot_phase();
	set_addr_limit(KERNEL_ADDR_LIMIT);
	test_threads_and_settings();
	check(pcfs_start(true), "pcfs mounts", 1, 0);
	filp *locked_file = pcfs_open(16 * PAGE_SIZE);
	test_streaming(locked_file);
	test_refaults();
	bench_reclaim();
	pcfs_close(locked_file);
	finish();
}
