/*
 * Memory after boot on the shipped kernel: as the first program (/init) on
 * a 32 MiB RB532, read /proc/meminfo and print the free memory and the
 * kernel's own dynamic use by kind; the free memory must be at least 26 MiB.
 */
#include "../../tests/boot/pipe/user_calls.h"
#include <stdlib.h>

#define SYS_mount 4021
#define SYS_syslog 4103

static char text[4096];

/* The value in kB of one /proc/meminfo field, -1 when absent. */
static long field(const char *name)
{
	unsigned long len = strlen(name);
	for (char *line = text; *line;) {
		if (!strncmp(line, name, len) && line[len] == ':')
			return strtol(line + len + 1, 0, 10);
		char *end = strchr(line, '\n');
		if (!end)
			break;
		line = end + 1;
	}
	return -1;
}

int main(void)
{
	__syscall3(SYS_mkdir, (long)"/proc", 0555, 0);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	int fd = (int)__syscall3(SYS_open, (long)"/proc/meminfo", O_RDONLY, 0);
	long n = 0, r;
	while (fd >= 0 && n < (long)sizeof(text) - 1 && (r = sys_read(fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	text[n < 0 ? 0 : n] = 0;

	static const struct {
		const char *field, *what;
	} figures[] = {{"MemFree", "free memory after boot to the first program"},
		       {"MemTotal", "memory managed by the page allocator"},
		       {"Slab", "slab memory after boot"},
		       {"KernelStack", "kernel stacks after boot"},
		       {"PageTables", "page tables after boot"},
		       {"VmallocUsed", "vmalloc space in use after boot"}};
	for (unsigned int i = 0; i < sizeof(figures) / sizeof(figures[0]); i++) {
		long v = field(figures[i].field);
		CHECK(v >= 0, figures[i].field);
		printf("%s: %ld kilobytes\n", figures[i].what, v);
	}
	CHECK(field("MemFree") >= 26 * 1024, "at least 26 MiB are free after boot");

	/* The image's parts and the boot reservation, from the "Memory:" line. */
	static char log[16384];
	long len = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	log[len < 0 ? 0 : len] = 0;
	char *line = strstr(log, "Memory: ");
	char *open = line ? strchr(line, '(') : 0;
	CHECK(open != 0, "the boot log has the Memory: line");
	if (open) {
		long part[6];
		char *p = open + 1;
		for (int i = 0; i < 6; i++) {
			part[i] = strtol(p, &p, 10);
			p = strchr(p, ',');
			p = p ? p + 1 : "";
		}
		printf("kernel image (code, data, read-only data, init, bss): %ld kilobytes\n",
		       part[0] + part[1] + part[2] + part[3] + part[4]);
		printf("reserved at boot (image, memory map, low memory, boot data): %ld kilobytes\n", part[5]);
	}
	return quarn_test_finish();
}
