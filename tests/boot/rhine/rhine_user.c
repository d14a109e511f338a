/*
 * The VIA Rhine ports from user mode on the shipped kernel (rhine0 cabled
 * to rhine1), through a Unix socket that passes the device requests on:
 * both functions bound to "via-rhine" in sysfs, the device-settings
 * request's driver information, link settings and wake-on-LAN, and the
 * wireless extensions on Ethernet ports (no handler table: the driver's
 * private request or EOPNOTSUPP, the privilege check before the device
 * is looked up, a name that fills its 16 bytes cut at 15, /proc/net/wireless
 * with its header alone). The module loader is /bin/nl_modprobe, which logs
 * the names it is asked for.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define EOPNOTSUPP 122

static int sock;

static long req(unsigned int cmd, void *arg) { return __syscall3(SYS_ioctl, sock, cmd, (long)arg); }

struct ifr {
	char name[16];
	unsigned int ptr;
	unsigned char pad[12];
};

static long ethtool(const char *name, void *record)
{
	struct ifr r;
	memset(&r, 0, sizeof(r));
	strncpy(r.name, name, sizeof(r.name));
	r.ptr = (unsigned int)record;
	return req(0x8946, &r);
}

/* A wireless request with a payload pointer and length. */
struct iwreq {
	char name[16];
	unsigned int pointer;
	unsigned short length, flags;
	unsigned char pad[8];
};

static long wireless(unsigned int cmd, const char *name, void *buf, unsigned short len)
{
	struct iwreq w;
	memset(&w, 0, sizeof(w));
	strncpy(w.name, name, sizeof(w.name));
	w.pointer = (unsigned int)buf;
	w.length = len;
	return req(cmd, &w);
}

static void test_bound(void)
{
	static const char *const functions[] = {"0000:00:01.0", "0000:00:01.1"};
	for (int i = 0; i < 2; i++) {
		char path[96], target[128];
		snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s/driver", functions[i]);
		long n = readlink(path, target, sizeof(target) - 1);
		CHECK(n > 0, "the function has a driver");
		target[n > 0 ? n : 0] = 0;
		const char *last = strrchr(target, '/');
		CHECK_STR(last ? last + 1 : target, "via-rhine", "bound to via-rhine");
	}
}

static void test_settings(void)
{
	/* cmd, driver[32], version[32], fw_version[32], bus_info[32], ... */
	unsigned int info[49];
	memset(info, 0, sizeof(info));
	info[0] = 3;
	CHECK_EQ(ethtool("eth1", info), 0, "driver information");
	const char *b = (const char *)&info[1];
	CHECK_STR(b, "via-rhine", "driver");
	CHECK_STR(b + 32, "1.5.1", "version");
	CHECK_STR(b + 96, "0000:00:01.0", "bus information");

	unsigned int wol[5] = {5};
	CHECK_EQ(ethtool("eth1", wol), 0, "wake-on-LAN get");
	CHECK_EQ(wol[1], 0x2F, "supported options");
	unsigned int bad[5] = {6, 0, 0x40};
	CHECK_EQ(ethtool("eth1", bad), -EINVAL, "wake-on-LAN 0x40: -EINVAL");
	unsigned int magic[5] = {6, 0, 0x20};
	CHECK_EQ(ethtool("eth1", magic), 0, "wake-on-LAN magic packet");
	wol[0] = 5;
	ethtool("eth1", wol);
	CHECK_EQ(wol[2], 0x20, "reads back");

	unsigned int set[11] = {1};
	CHECK_EQ(ethtool("eth1", set), 0, "link settings");
	unsigned char *s = (unsigned char *)set;
	CHECK_EQ(s[12] | s[13] << 8, 100, "100 Mb/s");
	CHECK_EQ(s[14], 1, "full duplex");
	CHECK_EQ(s[16], 1, "the PHY at address 1");
}

static int set_unprivileged(void)
{
	char essid[8] = "quarn";
	/* No such device: the privilege check comes first. */
	return wireless(0x8B1A, "nosuch0", essid, 5) == -EPERM ? 0 : 1;
}

static void test_wireless(void)
{
	char buf[64], text[512];
	int fd;
	long n;
	CHECK_EQ(wireless(0x8B0F, "eth1", buf, sizeof(buf)), -EOPNOTSUPP, "get stats on an Ethernet port: -EOPNOTSUPP");
	CHECK_EQ(wireless(0x8B01, "lo", buf, 0), -EOPNOTSUPP, "get name on lo (no private request): -EOPNOTSUPP");
	CHECK_EQ(wireless(0x8B01, "eth1", buf, 0), -EINVAL,
		 "get name on the closed Rhine port: its MII request says -EINVAL");
	CHECK_EQ(wireless(0x8B01, "nosuch0", buf, 0), -ENODEV, "no such device: -ENODEV");

	pid_t child = fork();
	if (child == 0) {
		setgid(1000);
		setuid(1000);
		_exit(set_unprivileged());
	}
	int status = -1;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "an unprivileged set: -EPERM before the lookup");
	CHECK_EQ(wireless(0x8B1A, "nosuch0", buf, 5), -ENODEV, "a privileged one finds no device");

	/* A name that fills its 16 bytes ends at 15: the module requests
	   name those 15 characters, not what follows in the request. */
	struct iwreq w;
	memset(&w, 'w', sizeof(w.name));
	memset(&w.pointer, 'u', sizeof(w) - sizeof(w.name));
	unlink("/tmp/modprobe.log");
	CHECK_EQ(req(0x8B01, &w), -ENODEV, "get name with 16 name bytes: -ENODEV");
	fd = open("/tmp/modprobe.log", O_RDONLY);
	n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	text[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
	CHECK_STR(text, "netdev-wwwwwwwwwwwwwww\nwwwwwwwwwwwwwww\n", "the module requests name the first 15 characters");

	fd = open("/proc/net/wireless", O_RDONLY);
	CHECK(fd >= 0, "/proc/net/wireless opens");
	n = fd >= 0 ? read(fd, text, sizeof(text) - 1) : -1;
	text[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
	CHECK_STR(text,
		  "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
		  " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n",
		  "only the two header lines: no device has wireless statistics");
}

/* mount(2) is o32 call 4021. */
int main(void)
{
	int fd;
	mkdir("/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	mkdir("/sys", 0555);
	__syscall6(4021, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0);
	mkdir("/tmp", 01777);
	/* The module loader logs the names it is asked for. */
	fd = open("/proc/sys/kernel/modprobe", O_WRONLY);
	if (fd >= 0) {
		write(fd, "/bin/nl_modprobe", 16);
		close(fd);
	}
	sock = (int)__syscall3(SYS_socket, 1, SOCK_DGRAM, 0);
	CHECK(sock >= 0, "a Unix socket");
	test_bound();
	test_settings();
	test_wireless();
	return quarn_test_finish();
}
