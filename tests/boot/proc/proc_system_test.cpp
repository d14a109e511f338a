// The system-wide files in their exact formats: cmdline, cpuinfo,
// devices, interrupts, loadavg, meminfo, stat, uptime, version, softirqs,
// and the files other subsystems publish: vmstat, config.gz, crypto,
// filesystems, kmsg.
#include "proc_test.h"

#include "errno.h"
#include "irq.h"
#include "pid.h"
#include "poll.h"
#include "printk.h"
#include "sched.h"
#include "setup.h"
#include "task.h"
#include "utsname.h"
#include "vsprintf.h"

namespace proctest {

namespace {

// Reads system-wide proc files and holds them to fixed layouts, taking the expected text from the
// kernel's own counters where a value varies. The parts share one buffer that each new read
// overwrites, so a file has to be fully checked before the next is fetched. Columns whose values
// can't be foretold are parsed for shape alone by two_decimals and numbers_after. Modes, link
// targets and kmsg's poll results are asked of the VFS instead of being read as text.
char buf[16384];

// digits '.' two digits
const char *two_decimals(const char *p, bool *ok)
{
	// For "12.34 56.78\n" the result points at the space after "12.34". ok is only ever cleared
	// here, so one flag can gather the outcome of several calls.
	const char *start = p;
	while (*p >= '0' && *p <= '9')
		p++;
	// The tests run left to right and stop at the first mismatch, so a text that ends early is not
	// read past its terminating zero. The last one refuses a third decimal, as in "1.234".
	if (p == start || p[0] != '.' || p[1] < '0' || p[1] > '9' || p[2] < '0' || p[2] > '9' ||
	    (p[3] >= '0' && p[3] <= '9'))
		*ok = false;
	return p + 3;
}

// The numbers of a line after its label, each preceded by one space.
int numbers_after(const char *line, const char *label)
{
	// The first match of the label counts, so callers put a newline in front of labels that must
	// start a line. A missing label, a doubled space, a non-digit or anything but a newline after
	// the last number gives -1; a label followed directly by the newline gives 0.
	const char *p = strstr(line, label);
	if (!p)
		return -1;
	p += strlen(label);
	int n = 0;
	while (*p == ' ') {
		p++;
		if (*p < '0' || *p > '9')
			return -1;
		while (*p >= '0' && *p <= '9')
			p++;
		n++;
	}
	return *p == '\n' ? n : -1;
}

void test_cmdline_version_cpuinfo()
{
	static char expected[COMMAND_LINE_SIZE + 1];  // the line and its newline
	read_all("/cmdline", buf, sizeof(buf));
	snprintf(expected, sizeof(expected), "%s\n", saved_cmdline);
	check_text(expected, buf, "/proc/cmdline");

	read_all("/version", buf, sizeof(buf));
	// The match is exact, builder and compiler names included, so a change to either in the
	// kernel's version text has to be made here too.
	check_text(UTS_SYSNAME " version " UTS_RELEASE " (quarn@build) (clang version 14.0.6) " UTS_VERSION "\n", buf,
		   "/proc/version");

	read_all("/cpuinfo", buf, sizeof(buf));
	check_prefix("system type\t\t: ", buf, "/proc/cpuinfo");
	check(strstr(buf, "\nprocessor\t\t: 0\n") != nullptr, "cpuinfo names processor 0", 1, 0);
}

void test_loadavg_uptime()
{
	read_all("/loadavg", buf, sizeof(buf));
	static char expected[80];
	// The counters are sampled after the file was read, so the comparison holds only if no task
	// starts or ends and none changes its runnable state in between. The load averages are literal
	// zeros and tie this check to the time soon after boot.
	snprintf(expected, sizeof(expected), "0.00 0.00 0.00 %lu/%d %d\n", sched_count_runnable(), nr_threads,
		 task_active_pid_ns(get_current())->last_pid);
	check_text(expected, buf, "/proc/loadavg after boot");

	read_all("/uptime", buf, sizeof(buf));
	bool ok = true;
	const char *p = two_decimals(buf, &ok);
	if (*p != ' ')
		ok = false;
	p = two_decimals(p + 1, &ok);
	// Comparing the whole rest with "\n" also refuses any text after the first line.
	if (strcmp(p, "\n"))
		ok = false;
	check(ok, "/proc/uptime holds two numbers with two decimals", 1, 0);
	if (!ok)
		printk("  uptime: \"%s\"\n", buf);
}

void test_stat_softirqs_interrupts()
{
	// Small reads make the file continue across many calls; the checks below then run on the
	// reassembled text, so a piece lost or repeated at a boundary can show up in them.
	long n = read_all("/stat", buf, sizeof(buf), 100);
	check(n > 0, "/proc/stat reads in 100-byte pieces", 1, n);
	check_prefix("cpu  ", buf, "/proc/stat starts with cpu and two spaces");
	// The label takes one of the two spaces after "cpu", leaving the single space numbers_after
	// expects; with "cpu" alone the second space would give -1.
	check_eq(10, numbers_after(buf, "cpu "), "ten cpu columns");
	check_eq(10, numbers_after(buf, "\ncpu0"), "ten cpu0 columns");
	check_eq(nr_irqs + 1, numbers_after(buf, "\nintr"), "intr: the total and one count per line");
	check_eq(256, nr_irqs, "256 interrupt lines");
	// The leading newline ties a label to the start of its line, and label + 1 drops it again from
	// the printed check name.
	const char *labels[] = {"\nctxt", "\nbtime", "\nprocesses", "\nprocs_running", "\nprocs_blocked"};
	for (const char *label : labels)
		check_eq(1, numbers_after(buf, label), label + 1);
	check_eq(11, numbers_after(buf, "\nsoftirq"), "softirq: the total and ten counts");
	static char expected[64];
	// The closing newline makes the number match whole: with 12 forks, "processes 123" is not
	// accepted.
	snprintf(expected, sizeof(expected), "\nprocesses %lu\n", total_forks);
	check(strstr(buf, expected) != nullptr, "processes counts the forks", 1, 0);

	read_all("/softirqs", buf, sizeof(buf));
	check_eq(11, count_lines(buf), "/proc/softirqs: a header and ten lines");
	check_prefix("                    CPU0       \n          HI: ", buf, "the softirqs header and first line");
	check(strstr(buf, "\n         RCU: ") != nullptr, "RCU is the last name", 1, 0);

	read_all("/interrupts", buf, sizeof(buf));
	check_prefix("           CPU0       \n", buf, "the /proc/interrupts header");
	check(strstr(buf, "\nERR:") != nullptr, "the summary row", 1, 0);
}

void test_devices_meminfo()
{
	read_all("/devices", buf, sizeof(buf));
	check_prefix("Character devices:\n", buf, "/proc/devices begins with the character devices");
	const char *block = strstr(buf, "\nBlock devices:\n");
	// The match begins at the newline that ends the preceding line, so another newline just before
	// it means an empty line.
	check(block && block[-1] == '\n', "a blank line before Block devices:", 1, 0);

	read_all("/meminfo", buf, sizeof(buf));
	check_eq(34, count_lines(buf), "/proc/meminfo has 34 lines");
	// The table is in file order, because the loop compares one label with one line and never
	// searches. A new meminfo field needs an entry at its place here and a higher line count
	// above.
	const char *labels[] = {
		"MemTotal:",	 "MemFree:",	  "MemAvailable:", "Buffers:",	    "Cached:",	     "SwapCached:",
		"Active:",	 "Inactive:",	  "Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):",
		"Unevictable:",	 "Mlocked:",	  "SwapTotal:",	   "SwapFree:",	    "Dirty:",	     "Writeback:",
		"AnonPages:",	 "Mapped:",	  "Shmem:",	   "Slab:",	    "SReclaimable:", "SUnreclaim:",
		"KernelStack:",	 "PageTables:",	  "NFS_Unstable:", "Bounce:",	    "WritebackTmp:", "CommitLimit:",
		"Committed_AS:", "VmallocTotal:", "VmallocUsed:",  "VmallocChunk:",
	};
	const char *line = buf;
	bool ok = true;
	for (const char *label : labels) {
		size_t len = strlen(label);
		const char *nl = strchr(line, '\n');
		// A line has 27 characters before its newline: label and padding in columns 0 to 15, a
		// right-aligned value in 16 to 23, then " kB". "VmallocTotal:" shows it, with 13
		// characters, 4 spaces, 7 digits and 3 for the unit.
		if (!nl || strncmp(line, label, len) || nl - line != 27 || strncmp(nl - 3, " kB", 3)) {
			printk("  meminfo line \"%.40s\" for %s\n", line, label);
			ok = false;
			break;
		}
		// Padding is checked only up to column 15, since an eight-digit value may start at column
		// 16.
		for (const char *sp = line + len; sp < line + 16; sp++)
			ok = ok && *sp == ' ';
		line = nl + 1;
	}
	check(ok, "meminfo labels, padding and units in order", 1, 0);
	check(strstr(buf, "\nVmallocTotal:    1048372 kB\n") != nullptr, "VmallocTotal", 1, 0);
	check(strstr(buf, "\nSwapCached:            0 kB\n") != nullptr, "SwapCached is 0", 1, 0);
}

void test_wired_files()
{
	read_all("/vmstat", buf, sizeof(buf));
	check_eq(35, count_lines(buf), "/proc/vmstat has 35 lines");
	check_prefix("nr_free_pages ", buf, "vmstat starts with nr_free_pages");
	check(strstr(buf, "\nnr_dirty_background_threshold ") != nullptr, "and ends with the dirty thresholds", 1, 0);
	// The same line count from 50-byte reads shows that lines are neither dropped nor doubled when
	// a read ends in the middle of one.
	read_all("/vmstat", buf, sizeof(buf), 50);
	check_eq(35, count_lines(buf), "vmstat in 50-byte reads");

	check_eq(9373, read_all("/config.gz", buf, sizeof(buf)), "/proc/config.gz holds 9373 bytes");
	// The casts matter where plain char is signed: 0x8b would otherwise compare as a negative
	// number.
	check(static_cast<u8>(buf[0]) == 0x1f && static_cast<u8>(buf[1]) == 0x8b, "a gzip stream", 1, 0);
	vfs_path p;
	// A successful lookup holds a reference that path_put returns; when the lookup fails, the size
	// check is skipped.
	if (!kern_path("/config.gz", 0, &p)) {
		check_eq(9373, p.dentry->inode->size, "config.gz's size");
		path_put(&p);
	}

	read_all("/filesystems", buf, sizeof(buf));
	check(strstr(buf, "nodev\tproc\n") != nullptr, "/proc/filesystems lists proc", 1, 0);

	long n = read_all("/crypto", buf, sizeof(buf));
	check(n >= 0, "/proc/crypto reads", 0, n);
	// An empty list of algorithms is accepted, so the prefix is required only when there is text.
	if (n > 0)
		check_prefix("name         : ", buf, "crypto blocks start with the name");

	// The expected modes include the file type. For the two links this requires mode_of to report
	// the link itself and not what it points to.
	struct {
		const char *path;
		long mode;
	} modes[] = {
		{"/cmdline", S_IFREG | 0444}, {"/cpuinfo", S_IFREG | 0444},	{"/devices", S_IFREG | 0444},
		{"/interrupts", S_IFREG | 0444}, {"/loadavg", S_IFREG | 0444}, {"/meminfo", S_IFREG | 0444},
		{"/stat", S_IFREG | 0444},	 {"/uptime", S_IFREG | 0444},	{"/version", S_IFREG | 0444},
		{"/softirqs", S_IFREG | 0444},	 {"/kmsg", S_IFREG | 0400},	{"/vmstat", S_IFREG | 0444},
		{"/config.gz", S_IFREG | 0444},	 {"/filesystems", S_IFREG | 0444}, {"/crypto", S_IFREG | 0444},
		{"/mounts", S_IFLNK | 0777},	 {"/net", S_IFLNK | 0777},	{"/sys", S_IFDIR | 0555},
	};
	for (auto &m : modes)
		check_eq(m.mode, mode_of(m.path), m.path);
	static char text[32];
	read_link("/net", text, sizeof(text));
	check_text("self/net", text, "readlink /proc/net");
	read_link("/mounts", text, sizeof(text));
	check_text("self/mounts", text, "readlink /proc/mounts");
}

void test_kmsg()
{
	// O_NONBLOCK lets the draining loop below end with -EAGAIN; a blocking read would wait for the
	// next message.
	long fd = open_path("/kmsg", O_RDONLY | O_NONBLOCK);
	check(fd >= 0, "/proc/kmsg opens", 0, fd);
	long n;
	int rounds = 0;
	// Older messages must be gone before poll can report nothing unread. The limit on rounds ends
	// the loop even if messages keep coming, and n is then positive, so the -EAGAIN check fails.
	while ((n = read_fd(fd, buf, sizeof(buf))) > 0 && rounds < 200)
		rounds++;
	check_eq(-EAGAIN, n, "a non-blocking read with nothing unread");
	// The file's poll operation is called directly with a null table, so it reports readiness
	// without registering a waiter. fget's reference is returned by fput before the descriptor is
	// closed.
	filp *file = fget(static_cast<unsigned int>(fd));
	check_eq(0, file->ops->poll(file, nullptr), "poll with nothing unread");
	printk(KERN_INFO "proc selftest kmsg line\n");
	check_eq(0x41, file->ops->poll(file, nullptr), "poll after a new message");
	n = read_fd(fd, buf, sizeof(buf));
	buf[n > 0 ? n : 0] = '\0';
	check(strstr(buf, "proc selftest kmsg line") != nullptr, "the new message reads", 1, n);
	fput(file);
	close_fd(fd);
}

}  // namespace

void test_system_files()
{
	// Each part reads its files afresh, so no data passes between them, but the load average check
	// expects zeros and belongs near the start.
	test_cmdline_version_cpuinfo();
	test_loadavg_uptime();
	test_stat_softirqs_interrupts();
	test_devices_meminfo();
	test_wired_files();
	test_kmsg();
}

}  // namespace proctest
