/*
 * The device model, the slab cache files and the task and memory control
 * files from user mode on the shipped kernel: the /sys tree after boot,
 * the board's platform devices, the serial port's device files and links,
 * the platform attributes, the uevent files, the slab directories with
 * their links and tuning files, the clock-source files and the defaults
 * and refusals of the control files under /proc/sys.
 */
#include "../pipe/user_calls.h"
#include <stdlib.h>

/* Numbers follow the MIPS o32 ABI, whose system calls start at 4000. */
#define SYS_chmod 4015
#define SYS_mount 4021
#define SYS_stat 4106
#define SYS_setxattr 4224
#define SYS_getxattr 4227
/* MIPS has its own value here; most other architectures use 95, so the generic number would make
   the setxattr check compare against the wrong error. */
#define EOPNOTSUPP 122
#define EIO 5
#define EACCES 13

/* Reads until end of file, a read error or size - 1 bytes, and terminates the text so that callers
   can compare it as a string. Only a failed open gives a negative result, and buf is then left as
   it was; an error after the open just ends the text early. */
static long read_file(const char *path, char *buf, long size)
{
	int fd = (int)__syscall3(SYS_open, (long)path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while (n < size - 1 && (r = sys_read(fd, buf + n, size - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	buf[n] = 0;
	return n;
}

/* The result of one write of text to a file (-errno of the open or write). */
static long write_file(const char *path, const char *text)
{
	int fd = (int)__syscall3(SYS_open, (long)path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	/* The terminator is not sent, so a full write returns strlen(text). The text goes out in a
	   single call because a sysfs or sysctl handler takes each write as one complete value. */
	long r = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return r;
}

static void check_reads(const char *path, const char *expected)
{
	char buf[512], name[160];
	long n = read_file(path, buf, sizeof(buf));
	/* The error number takes the place of the contents, so a failed open shows up in the string
	   comparison. */
	if (n < 0)
		snprintf(buf, sizeof(buf), "(error %ld)", n);
	snprintf(name, sizeof(name), "%s reads its text", path);
	CHECK_STR(buf, expected, name);
}

/* expected is the byte count of text, newline included, when the write is accepted, or -errno from
   the open or the write. */
static void check_write(const char *path, const char *text, long expected)
{
	char name[160];
	snprintf(name, sizeof(name), "write \"%s\" to %s", text, path);
	CHECK_EQ(write_file(path, text), expected, name);
}

static int exists(const char *path)
{
	/* Mode 0 is F_OK, which asks only whether the path resolves and not whether it can be read. */
	return __syscall2(SYS_access, (long)path, 0) == 0;
}

static void check_link(const char *path, const char *expected)
{
	char buf[256], name[160];
	long n = __syscall3(SYS_readlink, (long)path, (long)buf, sizeof(buf) - 1);
	/* readlink does not terminate its result, which is why one byte of buf was held back; an error
	   becomes an empty string and fails the comparison. */
	buf[n < 0 ? 0 : n] = 0;
	snprintf(name, sizeof(name), "%s links to its target", path);
	CHECK_STR(buf, expected, name);
}

static void test_tree_and_devices(void)
{
	static const char *const dirs[] = {"/sys/devices", "/sys/dev/block", "/sys/dev/char", "/sys/bus",
					   "/sys/devices/system", "/sys/class", "/sys/firmware", "/sys/fs",
					   /* the board's platform devices */
					   "/sys/devices/platform/korina", "/sys/devices/platform/gen_nand",
					   "/sys/devices/platform/rb532-led", "/sys/devices/platform/rb532-button",
					   "/sys/devices/platform/serial8250.0", "/sys/devices/platform/rc32434_wdt"};
	for (unsigned int i = 0; i < sizeof(dirs) / sizeof(dirs[0]); i++) {
		char name[160];
		snprintf(name, sizeof(name), "%s exists", dirs[i]);
		CHECK(exists(dirs[i]), name);
	}

	char buf[512];
	read_file("/sys/class/tty/ttyS0/uevent", buf, sizeof(buf));
	/* The newline is part of each pattern, so MINOR=64 can't be satisfied by a longer number such
	   as 640. The lines may come in any order and among others. */
	CHECK(strstr(buf, "MAJOR=4\n") && strstr(buf, "MINOR=64\n") && strstr(buf, "DEVNAME=ttyS0\n"),
	      "ttyS0's uevent shows MAJOR=4, MINOR=64 and DEVNAME=ttyS0");
	check_reads("/sys/class/tty/ttyS0/dev", "4:64\n");
	/* The target is relative to /sys/dev/char, so ../../ leads back to /sys. */
	check_link("/sys/dev/char/4:64", "../../devices/platform/serial8250.0/tty/ttyS0");

	check_reads("/sys/devices/platform/korina/modalias", "platform:korina\n");
	/* An unset override prints as "(null)". Writing a name sets it, and writing a bare newline
	   clears it again, so the sequence ends in the state it began with. */
	check_reads("/sys/devices/platform/korina/driver_override", "(null)\n");
	check_write("/sys/devices/platform/korina/driver_override", "korina\n", 7);
	check_reads("/sys/devices/platform/korina/driver_override", "korina\n");
	check_write("/sys/devices/platform/korina/driver_override", "\n", 1);
	check_reads("/sys/devices/platform/korina/driver_override", "(null)\n");

	/* An unknown action word is still consumed in full, with the same kind of result as the valid
	   "change" below. */
	check_write("/sys/devices/platform/korina/uevent", "abc", 3);
	check_write("/sys/bus/platform/uevent", "abc", 3);
	check_write("/sys/devices/platform/korina/uevent", "change", 6);
}

static void test_slab_files(void)
{
	CHECK(exists("/sys/kernel/slab/kmem_cache") && exists("/sys/kernel/slab/kmem_cache_node"),
	      "the slab directories of kmem_cache and kmem_cache_node");
	/* Each kmalloc name is a link to a directory named after the size padded to seven digits: 256
	   gives kmalloc-256 -> :t-0000256. The target has no directory part because both entries are
	   siblings. */
	for (int size = 128; size <= 8192; size *= 2) {
		char path[64], target[32], name[96];
		snprintf(path, sizeof(path), "/sys/kernel/slab/:t-%07d", size);
		snprintf(name, sizeof(name), "%s exists", path);
		CHECK(exists(path), name);
		snprintf(path, sizeof(path), "/sys/kernel/slab/kmalloc-%d", size);
		snprintf(target, sizeof(target), ":t-%07d", size);
		check_link(path, target);
	}

	const char *dir = "/sys/kernel/slab/kmalloc-256/";
	char path[96];
/* Rebuilds the shared path buffer and yields it, so a result is valid only until the next use; two
   uses in one call would both name the same file. */
#define SLAB_FILE(f) (snprintf(path, sizeof(path), "%s%s", dir, f), path)
	check_reads(SLAB_FILE("object_size"), "256\n");
	check_reads(SLAB_FILE("objects"), "0\n");
	check_reads(SLAB_FILE("slabs_cpu_partial"), "0(0)\n");
	check_reads(SLAB_FILE("ctor"), "");
	check_write(SLAB_FILE("cpu_partial"), "0", 1);
	/* Zero is accepted but any per-CPU partial count is refused here, which is how SLUB answers
	   for a cache without per-CPU partial lists. */
	check_write(SLAB_FILE("cpu_partial"), "1", -EINVAL);
	/* Out-of-range values are clamped, not refused: the write reports full success, yet 20 reads
	   back as 10 and 2 as 5. */
	check_write(SLAB_FILE("min_partial"), "20", 2);
	check_reads(SLAB_FILE("min_partial"), "10\n");
	check_write(SLAB_FILE("min_partial"), "2", 1);
	check_reads(SLAB_FILE("min_partial"), "5\n");
	check_write(SLAB_FILE("order"), "4", -EINVAL);
	check_write(SLAB_FILE("order"), "x", -EINVAL);
	/* With 4096-byte pages, order 1 gives 8192 / 256 = 32 objects per slab and order 0 gives 4096
	   / 256 = 16. */
	check_write(SLAB_FILE("order"), "1", 1);
	check_reads(SLAB_FILE("objs_per_slab"), "32\n");
	check_write(SLAB_FILE("order"), "0", 1);
	check_reads(SLAB_FILE("objs_per_slab"), "16\n");
	check_write(SLAB_FILE("shrink"), "0", -EINVAL);
	check_write(SLAB_FILE("shrink"), "1", 1);
	/* A read-only file refuses a write open; made writable it answers EIO. */
	check_write(SLAB_FILE("objects"), "1", -EACCES);
	/* test_node_attributes later expects this mode, so it has to run after this function. */
	CHECK_EQ(__syscall2(SYS_chmod, (long)SLAB_FILE("objects"), 0600), 0, "chmod 0600 objects");
	check_write(SLAB_FILE("objects"), "1", -EIO);
#undef SLAB_FILE
}

static unsigned int mode_of(const char *path)
{
	/* The 40 words are more than the 144 bytes of the o32 struct stat, in which st_mode is word 5.
	   The buffer is cleared first, so a failed stat yields mode 0. */
	unsigned int st[40];
	memset(st, 0, sizeof(st));
	__syscall2(SYS_stat, (long)path, (long)st);
	return st[5];
}

/* Attributes of sysfs nodes: only "trusted." names are kept; a mode set
 * with chmod lives in the node and outlasts its inode. */
static void test_node_attributes(void)
{
	const char *f = "/sys/kernel/uevent_helper";
	CHECK_EQ(__syscall6(SYS_setxattr, (long)f, (long)"user.x", (long)"v", 1, 0, 0), -EINVAL,
		 "a user. attribute on a sysfs file: EINVAL");
	CHECK_EQ(__syscall6(SYS_setxattr, (long)f, (long)"security.x", (long)"v", 1, 0, 0), -EOPNOTSUPP,
		 "a security. attribute: EOPNOTSUPP");
	CHECK_EQ(__syscall6(SYS_setxattr, (long)f, (long)"trusted.x", (long)"v", 1, 0, 0), 0,
		 "a trusted. attribute is kept");
	/* The stored value is one byte with no terminator; the zeroed buffer supplies it for the
	   string comparison. */
	char value[8] = {0};
	CHECK_EQ(__syscall4(SYS_getxattr, (long)f, (long)"trusted.x", (long)value, sizeof(value)), 1,
		 "and reads back");
	CHECK_STR(value, "v", "with its value");

	const char *objects = "/sys/kernel/slab/kmalloc-256/objects";
	/* 0100600 is the regular-file type bits 0100000 plus the 0600 set in test_slab_files. */
	CHECK_EQ(mode_of(objects), 0100600, "the chmod'ed slab file is 0600");
	/* Writing 2 frees reclaimable dentries and inodes, so the next stat has to take the mode from
	   the sysfs node. */
	CHECK_EQ(write_file("/proc/sys/vm/drop_caches", "2"), 1, "drop the dentry and inode caches");
	CHECK_EQ(mode_of(objects), 0100600, "and still 0600 in a new inode");
}

static void test_clocksource_files(void)
{
	check_reads("/sys/devices/system/clocksource/clocksource0/current_clocksource", "MIPS\n");
	check_reads("/sys/devices/system/clocksource/clocksource0/available_clocksource", "MIPS jiffies \n");
	check_reads("/sys/devices/system/clockevents/clockevent0/current_device", "MIPS\n");
}

static void test_control_files(void)
{
	static const struct {
		const char *file, *text;
	} defaults[] = {{"/proc/sys/kernel/pid_max", "32768\n"},	 {"/proc/sys/kernel/overflowuid", "65534\n"},
			{"/proc/sys/kernel/overflowgid", "65534\n"},	 {"/proc/sys/kernel/ngroups_max", "65536\n"},
			{"/proc/sys/kernel/cap_last_cap", "37\n"},	 {"/proc/sys/vm/mmap_min_addr", "4096\n"}};
	for (unsigned int i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++)
		check_reads(defaults[i].file, defaults[i].text);
	char buf[64];
	/* The exact limit varies with memory, so only the lower bound of 20 is checked; 19 is refused
	   in the table below. */
	CHECK(read_file("/proc/sys/kernel/threads-max", buf, sizeof(buf)) > 0 && strtol(buf, 0, 10) >= 20,
	      "threads-max reads the memory-derived limit");

	/* Values out of range open normally and fail in the write with EINVAL, for example 32769, one
	   above the pid_max limit, while read-only files already fail in the open with EACCES. */
	static const struct {
		const char *file, *text;
		long result;
	} writes[] = {{"/proc/sys/kernel/pid_max", "300\n", -EINVAL},	 {"/proc/sys/kernel/pid_max", "32769\n", -EINVAL},
		      {"/proc/sys/kernel/threads-max", "19\n", -EINVAL}, {"/proc/sys/kernel/overflowuid", "65536\n", -EINVAL},
		      {"/proc/sys/kernel/overflowgid", "-1\n", -EINVAL},	 {"/proc/sys/kernel/ngroups_max", "5\n", -EACCES},
		      {"/proc/sys/kernel/cap_last_cap", "5\n", -EACCES}, {"/proc/sys/vm/min_free_kbytes", "-1\n", -EINVAL}};
	for (unsigned int i = 0; i < sizeof(writes) / sizeof(writes[0]); i++)
		check_write(writes[i].file, writes[i].text, writes[i].result);
	/* The two refused pid_max writes must have left the value unchanged. */
	check_reads("/proc/sys/kernel/pid_max", "32768\n");
}

static void test_vmstat(void)
{
	static const char *const names[] = {
		"nr_free_pages", "nr_alloc_batch", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file",
		"nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages",
		"nr_dirty", "nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages",
		"nr_kernel_stack", "nr_unstable", "nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
		"nr_writeback_temp", "nr_isolated_anon", "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written",
		"nr_pages_scanned", "workingset_refault", "workingset_activate", "workingset_nodereclaim",
		"nr_anon_transparent_hugepages", "nr_free_cma", "nr_dirty_threshold", "nr_dirty_background_threshold"};
	static char text[4096];
	read_file("/proc/vmstat", text, sizeof(text));
	unsigned int lines = 0, in_order = 1;
	for (char *line = text; *line; lines++) {
		char *end = strchr(line, '\n');
		if (!end)
			break;
		*end = 0;
		char *blank = strchr(line, ' ');
		/* The bound on lines comes first so that names is not indexed past its end. The last test
		   demands that the expected name ends where the blank is: "nr_dirty" in place of
		   "nr_dirty_threshold" matches for 8 characters but then meets '_'. */
		if (!blank || lines >= 35 || strncmp(line, names[lines], blank - line) || names[lines][blank - line])
			in_order = 0;
		line = end + 1;
	}
	/* A truncated file could still be in order, so the count is checked separately. */
	CHECK_EQ(lines, 35, "/proc/vmstat has 35 lines");
	CHECK(in_order, "in their order");
}

int main(void)
{
	/* The results of both mkdir calls are ignored, since an existing directory serves equally
	   well; the mounts are what must succeed before any test runs. */
	__syscall3(SYS_mkdir, (long)"/sys", 0555, 0);
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	CHECK_EQ(__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0, "mount sysfs");
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	test_tree_and_devices();
	test_slab_files();
	test_node_attributes();
	test_clocksource_files();
	test_control_files();
	test_vmstat();
	return quarn_test_finish();
}
