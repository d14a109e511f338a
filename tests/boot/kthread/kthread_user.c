/*
 * Kernel threads, workqueues and user-mode helpers as user space sees them
 * on the shipped kernel: the threads' names in proc, the helper settings,
 * the workqueue devices in sysfs, and a module request that runs this
 * program as the helper (it then records its arguments and environment).
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_MOUNT 4021
#define HELPER_OUT "/helper.out"

static long do_mount(const char *dev, const char *dir, const char *type)
{
	return __syscall6(SYS_MOUNT, (long)dev, (long)dir, (long)type, 0, 0, 0);
}

static char text[512];

static const char *read_text(const char *name)
{
	text[0] = 0;
	int fd = open(name, O_RDONLY);
	if (fd < 0)
		return text;
	long n = read(fd, text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	close(fd);
	return text;
}

static long write_text(const char *name, const char *value)
{
	int fd = open(name, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, value, strlen(value));
	long err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

/* Run as the module-request helper: one line of arguments, one of environment. */
static int helper(int argc, char **argv, char **envp)
{
	int fd = open(HELPER_OUT, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	for (int i = 0; i < argc; i++)
		dprintf(fd, "%s%s", i ? " " : "", argv[i]);
	dprintf(fd, "\n");
	for (int i = 0; envp[i]; i++)
		dprintf(fd, "%s%s", i ? " " : "", envp[i]);
	dprintf(fd, "\n");
	close(fd);
	return 3;
}

static int thread_named(const char *name)
{
	char path[32], want[32];
	snprintf(want, sizeof(want), "%s\n", name);
	for (int pid = 2; pid < 200; pid++) {
		snprintf(path, sizeof(path), "/proc/%d/comm", pid);
		if (strcmp(read_text(path), want) == 0)
			return pid;
	}
	return 0;
}

static void test_threads(void)
{
	CHECK_STR(read_text("/proc/2/comm"), "kthreadd\n", "pid 2 is kthreadd");
	static const char *const names[] = {"kworker/0:0", "kworker/0:0H", "khelper", "writeback", "kblockd", "bioset", "deferwq",
					    "ksoftirqd/0", "kworker/u2:0"};
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		char label[64];
		snprintf(label, sizeof(label), "a thread named %s", names[i]);
		CHECK(thread_named(names[i]) > 2, label);
	}
}

static void test_settings(void)
{
	CHECK_STR(read_text("/proc/sys/kernel/hotplug"), "/sbin/hotplug\n", "hotplug: /sbin/hotplug");
	CHECK_STR(read_text("/proc/sys/kernel/modprobe"), "/sbin/modprobe\n", "modprobe: /sbin/modprobe");
	CHECK_STR(read_text("/sys/bus/workqueue/devices/writeback/per_cpu"), "0\n", "writeback per_cpu: 0");
	const char *max_active = "/sys/bus/workqueue/devices/writeback/max_active";
	CHECK_STR(read_text(max_active), "256\n", "writeback max_active: the default 256");
	CHECK_EQ(write_text(max_active, "0"), -EINVAL, "max_active 0: EINVAL");
	CHECK_EQ(write_text(max_active, "abc"), -EINVAL, "max_active abc: EINVAL");
	CHECK_EQ(write_text(max_active, "7"), 0, "max_active 7");
	CHECK_STR(read_text(max_active), "7\n", "max_active reads 7");

	/* The unbound queue's attribute files. */
	const char *dir = "/sys/bus/workqueue/devices/writeback/";
	char name[96], pool[32];
	snprintf(name, sizeof(name), "%spool_ids", dir);
	strcpy(pool, read_text(name));
	CHECK(strncmp(pool, "0:", 2) == 0 && atoi(pool + 2) > 0 && pool[strlen(pool) - 1] == '\n', "pool_ids: 0:<pool>");
	snprintf(name, sizeof(name), "%scpumask", dir);
	CHECK_STR(read_text(name), "1\n", "cpumask: 1");
	snprintf(name, sizeof(name), "%snuma", dir);
	CHECK_STR(read_text(name), "1\n", "numa: 1");
	snprintf(name, sizeof(name), "%snice", dir);
	CHECK_STR(read_text(name), "0\n", "nice: 0");
	CHECK_EQ(write_text(name, "20"), -EINVAL, "nice 20: EINVAL");
	CHECK_EQ(write_text(name, "-5"), 0, "nice -5");
	CHECK_STR(read_text(name), "-5\n", "nice reads -5");
	snprintf(name, sizeof(name), "%spool_ids", dir);
	CHECK(strcmp(read_text(name), pool) != 0, "another nice: another pool");
	snprintf(name, sizeof(name), "%snice", dir);
	CHECK_EQ(write_text(name, "0"), 0, "nice 0 again");
	snprintf(name, sizeof(name), "%spool_ids", dir);
	CHECK_STR(read_text(name), pool, "back in the shared pool");

	const char *bset = "/proc/sys/kernel/usermodehelper/bset";
	CHECK_EQ(write_text(bset, "0 0"), 0, "bset 0 0");
	CHECK_EQ(write_text(bset, "4294967295 4294967295"), 0, "bset all ones");
	CHECK_STR(read_text(bset), "0\t0\n", "bits once cleared stay cleared");
}

static void test_module_request(void)
{
	mkdir("/m", 0755);
	CHECK_EQ(write_text("/proc/sys/kernel/modprobe", "/bin/kthread_user"), 0, "modprobe set to this program");
	CHECK_EQ(do_mount("none", "/m", "nosuchfs"), -ENODEV, "mount of an unknown type: ENODEV");
	CHECK_STR(read_text(HELPER_OUT), "/bin/kthread_user -q -- fs-nosuchfs\nHOME=/ TERM=quarn PATH=/sbin:/usr/sbin:/bin:/usr/bin\n",
		  "the helper's arguments and environment");
	unlink(HELPER_OUT);
	CHECK_EQ(write_text("/proc/sys/kernel/modprobe", "\n"), 0, "modprobe set to \"\"");
	CHECK_EQ(do_mount("none", "/m", "nosuchfs2"), -ENODEV, "no helper: ENODEV");
	CHECK(access(HELPER_OUT, F_OK) != 0, "no helper ran");
	CHECK_STR(read_text("/proc/sys/kernel/modprobe"), "\n", "modprobe reads empty");
	write_text("/proc/sys/kernel/modprobe", "/sbin/modprobe");
}

/* A uevent written into a device's uevent file runs the hotplug helper. */
static void test_uevent_helper(void)
{
	CHECK_EQ(write_text("/proc/sys/kernel/hotplug", "/bin/kthread_user\n"), 0, "hotplug set to this program");
	CHECK_EQ(write_text("/sys/bus/workqueue/devices/writeback/uevent", "change"), 0, "a change event for writeback");
	for (int i = 0; i < 100 && access(HELPER_OUT, F_OK) != 0; i++)
		usleep(10000);
	write_text("/proc/sys/kernel/hotplug", "/sbin/hotplug\n");
	usleep(20000);
	const char *out = read_text(HELPER_OUT);
	const char *head = "/bin/kthread_user workqueue\n"
			   "ACTION=change DEVPATH=/devices/virtual/workqueue/writeback SUBSYSTEM=workqueue SEQNUM=";
	const char *tail = " HOME=/ PATH=/sbin:/bin:/usr/sbin:/usr/bin\n";
	size_t n = strlen(out);
	int ok = strncmp(out, head, strlen(head)) == 0 && n > strlen(tail) && strcmp(out + n - strlen(tail), tail) == 0;
	if (!ok)
		printf("helper: %s", out);
	CHECK(ok, "the hotplug helper's arguments and environment");
	unlink(HELPER_OUT);
}

int main(int argc, char **argv, char **envp)
{
	if (argc > 1 && (strcmp(argv[1], "-q") == 0 || strcmp(argv[1], "workqueue") == 0))
		return helper(argc, argv, envp);
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	CHECK_EQ(do_mount("proc", "/proc", "proc"), 0, "mount proc");
	CHECK_EQ(do_mount("sysfs", "/sys", "sysfs"), 0, "mount sysfs");
	test_threads();
	test_settings();
	test_module_request();
	test_uevent_helper();
	return quarn_test_finish();
}
