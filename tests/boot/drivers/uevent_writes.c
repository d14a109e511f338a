/*
 * Writes to the "uevent" files of devices, buses, drivers and modules, as
 * a program on musl meets them on the shipped kernel (the board's devices
 * and the first Rhine port's PCI function): every write is taken whole,
 * whatever its text. A word that names an action sends that event; one
 * that names none sends nothing, and a device's file (a platform device,
 * the PCI function, a class device of each kind) says so in the log,
 * "DRIVER-OR-SUBSYSTEM NAME: uevent: unknown action-string" at the error
 * level, where a bus's, a driver's and a module's file stay silent.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "musl_check.h"

static char log_text[1 << 17];

/* The kernel log since the last clear, with its level prefixes. */
static const char *log_now(void)
{
	int n = klogctl(3, log_text, sizeof(log_text) - 1);
	log_text[n < 0 ? 0 : n] = 0;
	return log_text;
}

static long write_text(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long r = n < 0 ? -errno : n;
	close(fd);
	return r;
}

/* The netlink socket of uevents; NULL-separated "ACTION@DEVPATH" first. */
static int uevent_socket(void)
{
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	struct sockaddr_nl nl = {.nl_family = AF_NETLINK, .nl_groups = 1};
	if (fd < 0 || bind(fd, (struct sockaddr *)&nl, sizeof(nl)))
		return -1;
	return fd;
}

/* The number of uevents that arrive within wait_ms; the first one's
 * "ACTION@DEVPATH" in first. */
static int uevents(int fd, int wait_ms, char *first, size_t size)
{
	int count = 0;
	char buf[2048];
	first[0] = 0;
	struct pollfd p = {fd, POLLIN, 0};
	while (poll(&p, 1, wait_ms) == 1) {
		ssize_t n = recv(fd, buf, sizeof(buf) - 1, MSG_DONTWAIT);
		if (n <= 0)
			break;
		buf[n] = 0;
		if (!count++)
			snprintf(first, size, "%s", buf);
		wait_ms = 50;
	}
	return count;
}

/* The first entry of dir whose name starts with prefix, or "". */
static void first_entry(const char *dir, const char *prefix, char *out, size_t size)
{
	out[0] = 0;
	DIR *d = opendir(dir);
	if (!d)
		return;
	struct dirent *e;
	while ((e = readdir(d)))
		if (!strncmp(e->d_name, prefix, strlen(prefix))) {
			snprintf(out, size, "%s", e->d_name);
			break;
		}
	closedir(d);
}

/* A directory of /sys/module that has a "uevent" file. */
static void a_module(char *out, size_t size)
{
	out[0] = 0;
	DIR *d = opendir("/sys/module");
	if (!d)
		return;
	struct dirent *e;
	char path[300];
	while ((e = readdir(d))) {
		if (e->d_name[0] == '.')
			continue;
		snprintf(path, sizeof(path), "/sys/module/%s/uevent", e->d_name);
		if (!access(path, F_OK)) {
			snprintf(out, size, "%s", e->d_name);
			break;
		}
	}
	closedir(d);
}

struct file_case {
	char path[160];
	/* A device's file: the log's prefix for a word that is no action,
	 * and the event path of a "change"; "" for the others. */
	char prefix[80];
	char devpath[120];
};

int main(void)
{
	mkdir("/sys", 0555);
	mkdir("/proc", 0555);
	CHECK(!mount("sysfs", "/sys", "sysfs", 0, NULL) || errno == EBUSY, "sysfs mounted (errno %d)", errno);
	mount("proc", "/proc", "proc", 0, NULL);

	char pci[64], module[64];
	first_entry("/sys/bus/pci/drivers/via-rhine", "0000:", pci, sizeof(pci));
	CHECK(pci[0], "the Rhine port's PCI function is bound to via-rhine");
	a_module(module, sizeof(module));
	CHECK(module[0], "a directory of /sys/module with a uevent file");

	struct file_case cases[12];
	int n = 0;
#define DEVICE_CASE(p, pre, dp)                                                   \
	(snprintf(cases[n].path, sizeof(cases[n].path), "%s", p),                 \
	 snprintf(cases[n].prefix, sizeof(cases[n].prefix), "%s", pre),           \
	 snprintf(cases[n].devpath, sizeof(cases[n].devpath), "%s", dp), n++)
#define OTHER_CASE(p) DEVICE_CASE(p, "", "")
	char path[160], prefix[80], devpath[120];
	DEVICE_CASE("/sys/devices/platform/korina/uevent", "korina korina", "/devices/platform/korina");
	snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/uevent", pci);
	snprintf(prefix, sizeof(prefix), "via-rhine %s", pci);
	char link[200] = "";
	snprintf(devpath, sizeof(devpath), "/sys/bus/pci/devices/%s", pci);
	ssize_t l = readlink(devpath, link, sizeof(link) - 1);
	link[l < 0 ? 0 : l] = 0;
	/* "../../../devices/pci0000:00/0000:00:01.0": the event's path. */
	const char *at = strstr(link, "/devices/");
	snprintf(devpath, sizeof(devpath), "%s", at ? at : "?");
	DEVICE_CASE(path, prefix, devpath);
	DEVICE_CASE("/sys/class/tty/ttyS0/uevent", "tty ttyS0", "/devices/platform/serial8250.0/tty/ttyS0");
	DEVICE_CASE("/sys/class/net/eth0/uevent", "net eth0", "/devices/platform/korina/net/eth0");
	DEVICE_CASE("/sys/class/block/mtdblock0/uevent", "block mtdblock0", "/devices/virtual/mtd/mtd0/mtdblock0");
	OTHER_CASE("/sys/bus/platform/uevent");
	OTHER_CASE("/sys/bus/platform/drivers/korina/uevent");
	OTHER_CASE("/sys/bus/pci/uevent");
	OTHER_CASE("/sys/bus/pci/drivers/via-rhine/uevent");
	snprintf(path, sizeof(path), "/sys/module/%s/uevent", module);
	OTHER_CASE(path);

	static const char *const words[] = {"bogus\n", "chang", "\n", "add remove"};
	int events = uevent_socket();
	CHECK(events >= 0, "a uevent socket (errno %d)", errno);
	char first[256];
	for (int i = 0; i < n; i++) {
		const struct file_case *c = &cases[i];
		for (unsigned w = 0; w < sizeof(words) / sizeof(words[0]); w++) {
			klogctl(5, NULL, 0);
			uevents(events, 0, first, sizeof(first));
			long len = (long)strlen(words[w]);
			long r = write_text(c->path, words[w]);
			CHECK(r == len, "%s: \"%.5s\" written whole: %ld of %ld", c->path, words[w], r, len);
			int sent = uevents(events, 100, first, sizeof(first));
			CHECK(sent == 0, "%s: \"%.5s\" sends nothing: %d events, the first %s", c->path, words[w], sent,
			      first);
			const char *text = log_now();
			if (c->prefix[0]) {
				char line[160];
				snprintf(line, sizeof(line), "<3>%s: uevent: unknown action-string\n", c->prefix);
				const char *found = strstr(text, line);
				CHECK(found && !strstr(found + strlen(line), "uevent: unknown"),
				      "%s: \"%.5s\" logs once at the error level: %s, log: %s", c->path, words[w], line,
				      text);
			} else {
				CHECK(!strstr(text, "uevent"), "%s: \"%.5s\" logs nothing: %s", c->path, words[w], text);
			}
		}
		/* An action is taken whole too, and a device's sends its event. */
		klogctl(5, NULL, 0);
		CHECK(write_text(c->path, "change\n") == 7, "%s: \"change\" written whole", c->path);
		int sent = uevents(events, 100, first, sizeof(first));
		if (c->devpath[0]) {
			char want[200];
			snprintf(want, sizeof(want), "change@%s", c->devpath);
			CHECK(sent == 1 && !strcmp(first, want), "%s: one event %s: %d, the first %s", c->path, want, sent,
			      first);
		}
		CHECK(!strstr(log_now(), "uevent"), "%s: \"change\" logs nothing", c->path);
	}
	close(events);
	return musl_check_finish();
}
