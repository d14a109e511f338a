/*
 * The files of PCI functions from user mode on the shipped kernel, with
 * the bus of files_bus.txt: "config" and /proc/bus/pci for the
 * administrator and for others, "resource", the ROM file's enabling and
 * image sizes, /proc/bus/pci/devices, the function files' ioctls and
 * maps, the I/O and memory BAR files, "reset", "vpd", "enable",
 * "driver_override", "msi_bus", removal and rescans, and the attributes of
 * buses and the bus type.
 */
#include "../pipe/user_calls.h"
#include <stdlib.h>
#include <sys/wait.h>

/* These are MIPS o32 call numbers, which count from 4000: lseek is 4000 + 19. */
#define SYS_lseek 4019
#define SYS_mount 4021
#define SYS_mmap 4090
#define SYS_munmap 4091
#define SYS_ioctl 4054
#define SYS_syslog 4103
/* The raw calls return errors as negative numbers, so the checks below compare with -EIO or
   -ENODEV, not with an errno variable. */
#define EIO 5
#define ENODEV 19
#define ENOTTY 25
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1

/* Each prefix ends in a slash so that an attribute name joins it as a string literal: F03
   "config". BEHIND is a function on bus 1, on the far side of BRIDGE. */
#define F03 "/sys/bus/pci/devices/0000:00:03.0/"
#define F04 "/sys/bus/pci/devices/0000:00:04.0/"
#define F05 "/sys/bus/pci/devices/0000:00:05.0/"
#define BRIDGE "/sys/bus/pci/devices/0000:00:09.0/"
#define BEHIND "/sys/bus/pci/devices/0000:01:00.0/"

/* One buffer serves read_text, check_text, logged and the direct reads, so a result must be
   examined before the next such call overwrites it. It is larger than 65536 bytes, the most that
   test_rom asks for. */
static char buf[70000];

static long open_file(const char *path, int flags) { return __syscall3(SYS_open, (long)path, flags, 0); }

/* Bytes read from offset pos until end of file or size (or -errno). */
static long read_at(const char *path, long pos, char *to, long size)
{
	/* The result is a descriptor or a negative errno, and the errno goes straight back to the
	   caller, so a check can tell a failed open from an empty file. */
	int fd = (int)open_file(path, O_RDONLY);
	if (fd < 0)
		return fd;
	if (pos)
		__syscall3(SYS_lseek, fd, pos, 0);
	long n = 0, r = 0;
	/* A single read may return less than was asked for, so the loop goes on until end of file, an
	   error or a full buffer. */
	while (n < size && (r = sys_read(fd, to + n, size - n)) > 0)
		n += r;
	sys_close(fd);
	/* An error wins over bytes already read. If size is 0 the loop never runs, and r still holds
	   its initial 0. */
	return r < 0 ? r : n;
}

static long read_text(const char *path)
{
	/* One byte is held back for the terminator. On an error buf becomes an empty string, so string
	   searches on it stay within bounds and the negative result is still returned. */
	long n = read_at(path, 0, buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

/* Sends the text in a single write without its terminator. A success returns the length including
   any newline: "0\n" gives 2. */
static long write_text(const char *path, const char *text)
{
	int fd = (int)open_file(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sys_write(fd, text, strlen(text));
	sys_close(fd);
	return r;
}

/* Mode 0 asks whether the path exists, not whether it may be read or written. Any error counts as
   absent. */
static int exists(const char *path) { return __syscall2(SYS_access, (long)path, 0) == 0; }

/* Replacing the buffer when the file cannot be read makes the comparison fail with a readable
   reason instead of an empty string. */
static void check_text(const char *path, const char *expected)
{
	char name[160];
	if (read_text(path) < 0)
		strcpy(buf, "(unreadable)");
	snprintf(name, sizeof(name), "%s reads", path);
	CHECK_STR(buf, expected, name);
}

/* Counts newlines, so a last line without one would not be counted. */
static int count_lines(const char *text)
{
	int n = 0;
	for (; *text; text++)
		n += *text == '\n';
	return n;
}

/* Returns the address or a negative errno as a long. The offset is in bytes and must be a multiple
   of the page size. */
static long map(int fd, long pos, long len)
{
	return __syscall6(SYS_mmap, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, pos);
}

/* What a process without privileges gets, reported through a pipe. */
enum { U_CONFIG, U_CONFIG_64, U_PROC, U_PROC_64, U_PROC_MMAP, U_COUNT };

/* Runs in the forked child and never returns. Each slot of r holds a byte count or a negative
   errno, which the parent judges, so that all checks are reported from one process. */
static void unprivileged_child(int out)
{
	long r[U_COUNT];
	/* This must come before the first open, so that both opening and reading happen without
	   privileges. Only the child changes its user; the parent stays administrator for the checks
	   after it. */
	setuid(65534);
	r[U_CONFIG] = read_at(F03 "config", 0, buf, 4096);
	r[U_CONFIG_64] = read_at(F03 "config", 64, buf, 4096);
	r[U_PROC] = read_at("/proc/bus/pci/00/06.0", 0, buf, 256);
	r[U_PROC_64] = read_at("/proc/bus/pci/00/06.0", 64, buf, 256);
	int fd = (int)open_file("/proc/bus/pci/00/03.0", O_RDONLY);
	/* If the open fails, its errno takes the slot, and the parent's comparison with -EPERM shows
	   it unless the two are equal. */
	r[U_PROC_MMAP] = fd < 0 ? fd : __syscall6(SYS_mmap, 0, 4096, PROT_READ, MAP_SHARED, fd, 0);
	/* The five results fit well within a pipe's atomic write size, so the parent's single read
	   gets them all together. */
	sys_write(out, r, sizeof(r));
	_exit(0);
}

static void test_privilege(void)
{
	int fds[2];
	sys_pipe2(fds, 0);
	pid_t pid = fork();
	if (pid == 0)
		unprivileged_child(fds[1]);
	/* Zeroed so that a short report leaves defined values for the checks. */
	long r[U_COUNT] = {0};
	long n = sys_read(fds[0], r, sizeof(r));
	int status;
	waitpid(pid, &status, 0);
	sys_close(fds[0]);
	sys_close(fds[1]);
	CHECK_EQ(n, sizeof(r), "the unprivileged child reports");
	/* 4096 bytes were asked for and 64 came back, which is the standard header at the start of the
	   configuration space. */
	CHECK_EQ(r[U_CONFIG], 64, "others read 64 bytes of config");
	CHECK_EQ(r[U_CONFIG_64], 0, "and nothing from offset 64");
	CHECK_EQ(r[U_PROC], 64, "others read 64 bytes of /proc/bus/pci/00/06.0");
	CHECK_EQ(r[U_PROC_64], 0, "and none from 64");
	CHECK_EQ(r[U_PROC_MMAP], -EPERM, "others may not map a function file");

	CHECK_EQ(read_at(F03 "config", 0, buf, 4096), 256, "the administrator reads 256 bytes of config");
	/* Configuration space is little-endian: vendor 0x1234 is stored as 34 12 and device 0x0101 as
	   01 01. */
	CHECK(buf[0] == 0x34 && buf[1] == 0x12 && buf[2] == 0x01 && buf[3] == 0x01, "vendor and device first");
	/* An odd start and an odd length: bytes 1 to 3 are the vendor's high byte followed by the
	   whole device id. */
	CHECK_EQ(read_at(F03 "config", 1, buf, 3), 3, "3 bytes from offset 1");
	CHECK(buf[0] == 0x12 && buf[1] == 0x01 && buf[2] == 0x01, "in little-endian order");
	CHECK_EQ(read_at("/proc/bus/pci/00/06.0", 0, buf, 4096), 256, "and 256 of the proc file");
	CHECK(buf[0] == 0x1d && buf[1] == 0x11 && buf[2] == 0x14 && buf[3] == 0x02, "the SoC's function 111d:0214");
}

static void test_resource_lines(void)
{
	read_text(F03 "resource");
	/* Six BARs and the ROM make 7 lines; a bridge adds its 4 windows, which gives the 11 below. */
	CHECK_EQ(count_lines(buf), 7, "a function's resource file has 7 lines");
	char *line3 = buf;
	/* Skipping two newlines leaves the pointer at the third line, BAR 2. */
	for (int i = 0; i < 2; i++)
		line3 = strchr(line3, '\n') + 1;
	/* A line is three numbers of 18 characters, two spaces and a newline: 54 + 2 + 1 = 57. */
	CHECK(!strncmp(line3, "0x0000000000000000 0x0000000000000000 0x0000000000000000\n", 57),
	      "an unused BAR prints three zeros");
	CHECK(!strncmp(buf, "0x0000000018", 12) && strlen(buf) == 7 * 57, "each line is 3 times 0x%016llx");
	read_text(BRIDGE "resource");
	CHECK_EQ(count_lines(buf), 11, "a bridge's has 11");
}

/* A 16-bit write through "config" (the command register). */
static long write_config_word(const char *path, long pos, unsigned short value)
{
	/* The value goes out as it lies in memory. This CPU is little-endian like the configuration
	   space, so 2 is written as the bytes 02 00. */
	int fd = (int)open_file(path, O_WRONLY);
	if (fd < 0)
		return fd;
	__syscall3(SYS_lseek, fd, pos, 0);
	long r = sys_write(fd, &value, 2);
	sys_close(fd);
	return r;
}

static void test_rom(void)
{
	/* A ROM decodes only while the function decodes memory. */
	CHECK_EQ(write_config_word(F03 "config", 4, 2), 2, "memory decoding on through config");
	/* Offset 4 is the command register and bit 1 its memory decoding. */
	CHECK_EQ(write_config_word(F05 "config", 4, 2), 2, "for two functions");
	unsigned short cmd = 0;
	read_at(F05 "config", 4, (char *)&cmd, 2);
	CHECK_EQ(cmd, 2, "the command register took it");
	CHECK_EQ(read_at(F03 "rom", 0, buf, 65536), -EINVAL, "the ROM is unreadable until enabled");
	CHECK_EQ(write_text(F03 "rom", "0\n"), 2, "writing 0 is taken");
	CHECK_EQ(read_at(F03 "rom", 0, buf, 65536), -EINVAL, "and leaves it disabled");
	CHECK_EQ(write_text(F03 "rom", "1"), 1, "writing anything else enables it");
	/* The read asks for the full 64 KiB BAR, so the shorter count shows that the length comes from
	   the image's own size. */
	CHECK_EQ(read_at(F03 "rom", 0, buf, 65536), 32768, "one 32 KiB image in a 64 KiB BAR reads 32768 bytes");
	CHECK((unsigned char)buf[0] == 0x55 && (unsigned char)buf[1] == 0xaa, "from its signature");
	/* Enabling is per function, so this ROM needs its own write. The text need not be a number. */
	write_text(F05 "rom", "yes\n");
	/* 2 * 16384 = 32768: the size is the sum over the chain of images, not that of the first. */
	CHECK_EQ(read_at(F05 "rom", 0, buf, 65536), 32768, "two 16 KiB images read 32768 bytes");
	write_text(F04 "rom", "1\n");
	CHECK_EQ(read_at(F04 "rom", 0, buf, 65536), -EIO, "a ROM without a signature reads nothing");
	/* Action 3 reads the log without clearing it, so later searches still find older messages. */
	long n = __syscall3(SYS_syslog, 3, (long)buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	CHECK(strstr(buf, "pci 0000:00:04.0: Invalid ROM contents\n") != NULL, "and is reported");
}

static void test_devices_list(void)
{
	read_text("/proc/bus/pci/devices");
	CHECK_EQ(count_lines(buf), 6, "one line per function");
	/* The first field is bus 00 and devfn 0x18, which is slot 3 shifted left by 3 plus function 0. */
	char *line = strstr(buf, "0018\t12340101\t");
	CHECK(line != NULL, "00:03.0's line starts with bus, devfn, ids");
	if (!line)
		return;
	char *end = strchr(line, '\n');
	int tabs = 0;
	for (char *p = line; p < end; p++)
		tabs += *p == '\t';
	/* Two tabs come before the irq, 14 before the starts and sizes, and one before the driver's
	   name: 2 + 14 + 1 = 17. */
	CHECK_EQ(tabs, 17, "irq, 7 starts, 7 sizes and the driver after tabs");
	CHECK(end[-1] == '\t', "no driver: the line ends with a tab");
	/* The sizes are 0x100 for the I/O BAR, 0x1000 for BAR 1 and 0 for the empty BAR 2, each padded
	   to 16 characters. */
	CHECK(strstr(line, "\t             100\t            1000\t               0\t") != NULL,
	      "sizes as %16llx");
	/* Stepping over the bus, ids and irq fields reaches the first start. It is 16 characters wide,
	   so index 15 is its last digit; the low bit of a BAR is 1 for I/O space. */
	char *first_start = strchr(strchr(line, '\t') + 1, '\t') + 1;
	first_start = strchr(first_start, '\t') + 1;
	CHECK(first_start[15] == '1', "the I/O BAR's start carries its type bit");
}

static void test_function_file(void)
{
	int fd = (int)open_file("/proc/bus/pci/00/03.0", O_RDWR);
	CHECK(fd >= 0, "the function file opens");
	CHECK_EQ(__syscall3(SYS_lseek, fd, 0, SEEK_END), 256, "its end is the configuration size");
	CHECK_EQ(__syscall3(SYS_ioctl, fd, 0x50434900, 0), 0, "PCIIOC_CONTROLLER gives domain 0");
	/* The choice is kept with the open file and applies to its later maps, so it must come before
	   the two calls of map on fd. */
	CHECK_EQ(__syscall3(SYS_ioctl, fd, 0x50434902, 0), 0, "PCIIOC_MMAP_IS_MEM");
	CHECK_EQ(__syscall3(SYS_ioctl, fd, 0x50434999, 0), -EINVAL, "an unknown command");
	CHECK_EQ(map(fd, 0x1000, 4096), -ENODEV, "a window in no BAR is not mapped");

	/* BAR 1 through its sysfs file and through the proc file. */
	read_text(F03 "resource");
	/* The second line belongs to BAR 1, and strtoul stops at the space after its start address. */
	unsigned long bar1 = strtoul(strchr(buf, '\n') + 1, NULL, 16);
	int res = (int)open_file(F03 "resource1", O_RDWR);
	/* The offsets differ in meaning: the sysfs file counts from the start of the BAR, the proc
	   file takes the BAR's bus address. */
	long a = map(res, 0, 4096);
	long b = map(fd, (long)bar1, 4096);
	CHECK(a > 0 && a < 0x7fff0000 && b > 0 && b < 0x7fff0000, "resource1 and the proc file map BAR 1");
	/* Errors are negative and user addresses lie below this limit, so a failed map is not
	   dereferenced. */
	if (a > 0 && a < 0x7fff0000 && b > 0 && b < 0x7fff0000) {
		*(volatile unsigned int *)a = 0x12345678;
		CHECK_EQ(*(volatile unsigned int *)b, 0x12345678, "one BAR behind both maps");
	}
	CHECK(exists(F03 "resource1_wc") && !exists(F03 "resource0_wc"), "a prefetchable BAR has a _wc twin");
	/* BAR 1 is 0x1000 bytes, a single page, so offset 4096 already lies past it. */
	CHECK_EQ(map(res, 4096, 4096), -EINVAL, "a window past the BAR's pages");
	sys_close(res);
	sys_close(fd);

	/* The I/O BAR: single accesses of 1, 2 or 4 bytes inside it. */
	int io = (int)open_file(F03 "resource0", O_RDWR);
	CHECK_EQ(sys_read(io, buf, 1), 1, "a byte of the I/O BAR");
	/* The file is 256 bytes long, so one byte is left at offset 255. */
	__syscall3(SYS_lseek, io, 255, 0);
	CHECK_EQ(sys_read(io, buf, 2), 1, "a word at the last byte is cut to the file's size");
	/* Without going back to 0 the read would start at end of file and would not test the length of
	   3. */
	__syscall3(SYS_lseek, io, 0, 0);
	CHECK_EQ(sys_read(io, buf, 3), -EINVAL, "three bytes at once");
	sys_close(io);
}

static void test_attributes(void)
{
	check_text(F03 "vendor", "0x1234\n");
	check_text(F03 "class", "0xff0000\n");
	/* The class 0xff0000 appears split into base class FF, subclass 00 and interface 00. */
	check_text(F03 "modalias", "pci:v00001234d00000101sv00000000sd00000000bcFFsc00i00\n");
	check_text(F03 "local_cpulist", "0\n");
	check_text(F03 "local_cpus", "1\n");
	check_text(F03 "dma_mask_bits", "32\n");
	check_text("/sys/class/pci_bus/0000:00/cpulistaffinity", "0\n");
	check_text(F03 "enable", "0\n");
	CHECK_EQ(write_text(F03 "enable", "1"), 1, "enable");
	check_text(F03 "enable", "1\n");
	CHECK_EQ(write_text(F03 "enable", "0"), 1, "disable");
	/* The enable above was undone by the first 0, so nothing is left to disable. */
	CHECK_EQ(write_text(F03 "enable", "0"), -EIO, "disabling a disabled function");
	CHECK_EQ(write_text(F03 "broken_parity_status", "x"), -EINVAL, "a number is needed");
	/* Ten letters and the newline make 11. The line read back has one newline, not two. */
	CHECK_EQ(write_text(F03 "driver_override", "somedriver\n"), 11, "an override");
	check_text(F03 "driver_override", "somedriver\n");
	/* An empty name clears the override, and the missing string then prints as "(null)". */
	CHECK_EQ(write_text(F03 "driver_override", "\n"), 1, "an empty line");
	check_text(F03 "driver_override", "(null)\n");
	CHECK(!exists(F03 "boot_vga"), "boot_vga is for display controllers only");
	CHECK(exists(F03 "remove") && exists(F03 "rescan") && exists("/sys/bus/pci/rescan"), "remove and rescan");
	CHECK(exists("/sys/bus/pci/slots"), "the slots directory");

	/* The power-management reset, the parent bridge's, and none. */
	CHECK(exists(F03 "reset") && exists(BEHIND "reset") && !exists(F04 "reset"), "reset where a method exists");
	CHECK_EQ(write_text(F03 "reset", "2"), -EINVAL, "reset takes only 1");
	CHECK_EQ(write_text(F03 "reset", "1"), 1, "a power-management reset");
	CHECK_EQ(write_text(BEHIND "reset", "1"), 1, "a secondary bus reset");
	read_text(BEHIND "resource");
	/* The first line's start is what the kernel holds, and offset 0x10 is BAR 0 in the device. A
	   bus reset clears the register, so they agree only if it was written back. The check also
	   demands a nonzero start, because two zeros would match too. */
	unsigned long start = strtoul(buf, NULL, 16);
	unsigned int bar = 0;
	read_at(BEHIND "config", 0x10, (char *)&bar, 4);
	CHECK(start && bar == start, "and the function's BAR is restored after it");

	CHECK_EQ(read_at(F03 "vpd", 0, buf, 9), 9, "VPD bytes");
	/* The data contains a zero byte, at which a string comparison would stop. */
	CHECK(!memcmp(buf, "\x82\x05\x00Quarnx", 9), "as the function holds them");
}

/* Searches the whole log and overwrites buf. An older message with the same text would also match,
   so each text looked for should be one that the step before it prints first. */
static int logged(const char *text)
{
	long n = __syscall3(SYS_syslog, 3, (long)buf, sizeof(buf) - 1);
	buf[n > 0 ? n : 0] = 0;
	return strstr(buf, text) != NULL;
}

static void test_msi_bus_remove_and_rescan(void)
{
	/* msi_bus: a function's own flag, a bridge's for the bus behind it. */
	CHECK_EQ(write_text(F03 "msi_bus", "x"), -EINVAL, "msi_bus needs a number");
	CHECK_EQ(write_text(F03 "msi_bus", "0"), 1, "msi_bus 0");
	check_text(F03 "msi_bus", "0\n");
	CHECK(logged("pci 0000:00:03.0: MSI/MSI-X disallowed for future drivers\n"), "is reported");
	CHECK_EQ(write_text(F03 "msi_bus", "1"), 1, "msi_bus 1");
	check_text(F03 "msi_bus", "1\n");
	CHECK_EQ(write_text(BRIDGE "msi_bus", "0"), 1, "a bridge's msi_bus 0");
	check_text(BRIDGE "msi_bus", "0\n");
	CHECK(logged("pci_bus 0000:01: MSI/MSI-X disallowed for future drivers of devices on this bus\n"),
	      "is reported for the bus behind it");

	/* A function removed goes from sysfs and /proc; a rescan finds it again. */
	CHECK_EQ(write_text(F04 "remove", "x"), -EINVAL, "remove needs a number");
	CHECK_EQ(write_text(F04 "remove", "1"), 1, "remove 00:04.0");
	CHECK(!exists(F04) && !exists("/proc/bus/pci/00/04.0"), "its directory and proc file go");
	read_text("/proc/bus/pci/devices");
	/* The six functions of test_devices_list less the removed one. */
	CHECK_EQ(count_lines(buf), 5, "and its line of the devices list");
	CHECK_EQ(write_text("/sys/bus/pci/rescan", "1"), 1, "a rescan of every bus");
	CHECK(exists(F04 "vendor") && exists("/proc/bus/pci/00/04.0"), "brings it back");
	/* Reading the device id shows that the rescan found the same function again, not merely that a
	   directory exists. */
	check_text(F04 "device", "0x0102\n");
}

int main(void)
{
	__syscall3(SYS_mkdir, (long)"/sys", 0555, 0);
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	CHECK_EQ(__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0, "mount sysfs");
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	/* test_rom must run before test_function_file: it turns on memory decoding for 00:03.0,
	   without which a function does not answer accesses to its memory BARs. The tests that follow
	   depend on both mounts above. */
	test_privilege();
	test_resource_lines();
	test_rom();
	test_devices_list();
	test_function_file();
	test_attributes();
	test_msi_bus_remove_and_rescan();
	return quarn_test_finish();
}
