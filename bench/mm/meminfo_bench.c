/*
 * Memory after boot on the shipped kernel: as the first program (/init) on
 * a 32 MiB RB532, read /proc/meminfo, /proc/sys/vm/min_free_kbytes and the
 * boot log, and print the free memory and the kernel's own use by kind:
 * the memory present, the image and what boot reserved (the "Memory:"
 * line), the memory map ("pages used for
 * memmap"), the per-CPU first chunk (its layout dump, "pcpu-alloc: ...
 * alloc=COUNT*SIZE"), slab, kernel stacks, page tables and vmalloc space.
 */
#include "../../tests/boot/pipe/user_calls.h"
#include <stdlib.h>

#define SYS_mount 4021
#define SYS_syslog 4103

static char text[8192];
static char log[32768];

static void read_file(const char *path)
{
	int fd = (int)__syscall3(SYS_open, (long)path, O_RDONLY, 0);
	long n = 0, r;
	while (fd >= 0 && n < (long)sizeof(text) - 1 && (r = sys_read(fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	sys_close(fd);
	text[n < 0 ? 0 : n] = 0;
}

/* The number after the first "name" (at a line's start) and the spaces
   or colon after it, in text; -1 when absent. */
static long field(const char *name)
{
	unsigned long len = strlen(name);
	for (char *line = text; *line;) {
		while (*line == ' ')
			line++;
		if (!strncmp(line, name, len) && (line[len] == ':' || line[len] == ' '))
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
	read_file("/proc/meminfo");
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

	read_file("/proc/sys/vm/min_free_kbytes");
	long min_free = strtol(text, 0, 10);
	CHECK(min_free > 0, "min_free_kbytes");
	printf("min_free_kbytes: %ld kilobytes\n", min_free);

	long len = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	log[len < 0 ? 0 : len] = 0;
	/* The memory present, the image's parts and the boot reservation, from
	   "Memory: <available>K/<present>K available (<code>K kernel code, ...". */
	char *line = strstr(log, "Memory: ");
	char *slash = line ? strchr(line, '/') : 0;
	char *open = line ? strchr(line, '(') : 0;
	CHECK(slash && open, "the boot log has the Memory: line");
	if (slash && open) {
		printf("memory present on the board: %ld kilobytes\n", strtol(slash + 1, 0, 10));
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
	/* The memory map: "  <zone> zone: N pages used for memmap", each zone. */
	long memmap = 0;
	for (char *z = strstr(log, " pages used for memmap"); z; z = strstr(z + 1, " pages used for memmap")) {
		char *n = z;
		while (n > log && n[-1] >= '0' && n[-1] <= '9')
			n--;
		memmap += strtol(n, 0, 10);
	}
	CHECK(memmap > 0, "the boot log gives the pages used for the memory map");
	printf("memory map: %ld kilobytes\n", memmap * 4);
	/* The per-CPU first chunk: "pcpu-alloc: s.. r.. d.. u.. alloc=COUNT*SIZE". */
	char *layout = strstr(log, "pcpu-alloc: s");
	char *alloc = layout ? strstr(layout, " alloc=") : 0;
	long count = alloc ? strtol(alloc + 7, &alloc, 10) : 0;
	long size = alloc && *alloc == '*' ? strtol(alloc + 1, 0, 10) : 0;
	CHECK(count * size > 0, "the per-CPU layout dump gives the first chunk's size");
	printf("per-CPU first chunk: %ld kilobytes\n", count * size / 1024);
	return quarn_test_finish();
}
