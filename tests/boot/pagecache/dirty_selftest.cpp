// The dirty-memory sysctls and limits through their real handlers and the
// base sysctl table, the two mended handlers (dirty_writeback_centisecs,
// lowmem_reserve_ratio), and the thresholds they feed.
#include "errno.h"
#include "mmzone.h"
#include "printk.h"
#include "standins.h"
#include "string.h"
#include "sysctl.h"
#include "task.h"
#include "test_tasks.h"
#include "uaccess.h"
#include "writeback.h"

namespace quarn::selftest {

namespace {

sysctl_table_entry *vm_entry(const char *name)
{
	for (sysctl_table_entry *dir = sysctl_base_table; dir->procname; dir++) {
		if (strcmp(dir->procname, "vm") || !dir->child)
			continue;
		for (sysctl_table_entry *e = dir->child; e->procname; e++)
			if (!strcmp(e->procname, name))
				return e;
	}
	return nullptr;
}

// The text a read of the file at offset 0 gives, into buf.
int sysctl_read(const char *name, char *buf, size_t size, size_t *len)
{
	sysctl_table_entry *e = vm_entry(name);
	if (!e)
		return -ENOENT;
	*len = size;
	loff_t pos = 0;
	int err = e->proc_handler(e, 0, user_ptr<void>(reinterpret_cast<uintptr_t>(buf)), len, &pos);
	if (!err && *len < size)
		buf[*len] = '\0';
	return err;
}

int sysctl_write(const char *name, const char *text)
{
	sysctl_table_entry *e = vm_entry(name);
	if (!e)
		return -ENOENT;
	char copy[32];
	size_t len = strlen(text);
	memcpy(copy, text, len + 1);
	loff_t pos = 0;
	return e->proc_handler(e, 1, user_ptr<void>(reinterpret_cast<uintptr_t>(copy)), &len, &pos);
}

bool reads_as(const char *name, const char *expected)
{
	char buf[32];
	size_t len;
	return sysctl_read(name, buf, sizeof(buf), &len) == 0 && !strcmp(buf, expected);
}

}  // namespace

void dirty_tests()
{
	// The defaults.
	check(reads_as("dirty_background_ratio", "10\n"), "dirty_background_ratio reads 10", 1, 0);
	check(reads_as("dirty_ratio", "20\n"), "dirty_ratio reads 20", 1, 0);
	check(reads_as("dirty_writeback_centisecs", "500\n"), "dirty_writeback_centisecs reads 500", 1, 0);
	check(reads_as("dirty_expire_centisecs", "3000\n"), "dirty_expire_centisecs reads 3000", 1, 0);

	// dirty_bytes: below 8192 refused; set, it replaces the ratio, and the
	// ratio written back clears it.
	CHECK_EQ(-EINVAL, sysctl_write("dirty_bytes", "4096"), "dirty_bytes below 8192 is refused");
	CHECK_EQ(0ul, vm_dirty_bytes, "and changes nothing");
	CHECK_EQ(0, sysctl_write("dirty_bytes", "16385"), "dirty_bytes of 16385");
	CHECK_EQ(0, vm_dirty_ratio, "sets dirty_ratio to 0");
	unsigned long background, dirty;
	task_struct *task = get_current();
	dirty_thresholds_compute_global(&background, &dirty);
	CHECK_EQ(5ul, dirty, "the threshold is ceil(bytes / 4096)");
	CHECK_EQ(16, ratelimit_pages, "the rate limit never drops below 16 pages");
	CHECK_EQ(0, sysctl_write("dirty_ratio", "20"), "dirty_ratio written back");
	CHECK_EQ(0ul, vm_dirty_bytes, "clears dirty_bytes");
	CHECK_EQ(-EINVAL, sysctl_write("dirty_background_bytes", "0"), "dirty_background_bytes of 0 is refused");

	// The background threshold never reaches the hard one.
	CHECK_EQ(0, sysctl_write("dirty_background_ratio", "50"), "dirty_background_ratio above dirty_ratio");
	dirty_thresholds_compute_global(&background, &dirty);
	CHECK_EQ(dirty / 2, background, "gives half the hard threshold");
	// A real-time task gets both raised by a quarter.
	int prio = task->effective_prio;
	task->effective_prio = 50;
	unsigned long rt_background, rt_dirty;
	dirty_thresholds_compute_global(&rt_background, &rt_dirty);
	task->effective_prio = prio;
	CHECK_EQ(dirty + dirty / 4, rt_dirty, "a real-time task's threshold is a quarter higher");
	sysctl_write("dirty_background_ratio", "10");
	check(zone_dirty_within_limit(&contig_page_data.zones[ZONE_NORMAL]), "the zone is within its dirty share", 1, 0);

	// The mended handler: text that is not a number is refused and the
	// interval stays.
	CHECK_EQ(-EINVAL, sysctl_write("dirty_writeback_centisecs", "abc"), "dirty_writeback_centisecs refuses text");
	CHECK_EQ(500u, dirty_writeback_interval, "and keeps the interval");
	CHECK_EQ(0, sysctl_write("dirty_writeback_centisecs", "700"), "a number is taken");
	CHECK_EQ(700u, dirty_writeback_interval, "the new interval");
	sysctl_write("dirty_writeback_centisecs", "500");

	// The mended handler: the parse error is returned and the reserves are
	// recomputed only after a good write. A ratio of 0 left in place shows
	// whether the recomputation ran (it stores a ratio below 1 back as 1).
	sysctl_lowmem_reserve_ratio[0] = 0;
	char buf[32];
	size_t len;
	CHECK_EQ(0, sysctl_read("lowmem_reserve_ratio", buf, sizeof(buf), &len), "lowmem_reserve_ratio reads");
	CHECK_EQ(0, sysctl_lowmem_reserve_ratio[0], "a read recomputes nothing");
	CHECK_EQ(-EINVAL, sysctl_write("lowmem_reserve_ratio", "x1"), "lowmem_reserve_ratio refuses text");
	CHECK_EQ(0, sysctl_lowmem_reserve_ratio[0], "a refused write recomputes nothing");
	CHECK_EQ(0, sysctl_write("lowmem_reserve_ratio", "0"), "a good write");
	CHECK_EQ(1, sysctl_lowmem_reserve_ratio[0], "recomputes the reserves");
	sysctl_write("lowmem_reserve_ratio", "32");

	// nr_pdflush_threads: "0\n" at offset 0 into 3 bytes or more, nothing otherwise.
	CHECK_EQ(0, sysctl_read("nr_pdflush_threads", buf, sizeof(buf), &len), "nr_pdflush_threads reads");
	check(len == 2 && !memcmp(buf, "0\n", 2), "as 0", 1, static_cast<long>(len));
	CHECK_EQ(0, sysctl_read("nr_pdflush_threads", buf, 2, &len), "into 2 bytes");
	CHECK_EQ(0ul, static_cast<unsigned long>(len), "gives nothing");
}

}  // namespace quarn::selftest
