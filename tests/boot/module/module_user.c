/*
 * Modules on the shipped kernel, after the boot-only memory is gone: a
 * module file loaded with init_module runs its init (through the same
 * routine as the boot's initcalls), shows in /proc/modules, and goes
 * again with delete_module.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_mkdir 4039
#define SYS_mount 4021

static char image[64 * 1024];
static char text[1024];

static long read_file(const char *path, char *buf, long size)
{
	int fd = open(path, O_RDONLY);
	long len = 0, got;
	while (fd >= 0 && len < size - 1 && (got = read(fd, buf + len, size - 1 - len)) > 0)
		len += got;
	close(fd);
	buf[len] = 0;
	return len;
}

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	long len = read_file("/lib/modules/bigmod.ko", image, sizeof(image));
	CHECK(len > 4096, "the module file");
	CHECK_EQ(__syscall3(SYS_init_module, (long)image, len, (long)""), 0, "init_module runs the init");
	read_file("/proc/modules", text, sizeof(text));
	CHECK(strncmp(text, "bigmod ", 7) == 0, "/proc/modules lists it");
	CHECK_EQ(__syscall2(SYS_delete_module, (long)"bigmod", 0), 0, "delete_module");
	read_file("/proc/modules", text, sizeof(text));
	CHECK_EQ(text[0], 0, "/proc/modules is empty again");
	return quarn_test_finish();
}
