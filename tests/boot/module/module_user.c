/*
 * Modules on the shipped kernel, after the boot-only memory is gone: a
 * module file loaded with init_module runs its init (through the same
 * routine as the boot's initcalls), shows in /proc/modules, and goes
 * again with delete_module. Copies whose section 0 (what a missing
 * section reads as, and the per-CPU section) has a size are refused with
 * ENOMEM, or with ENOEXEC when that size or its place runs past the end
 * of the file; copies of the fuzzer's module (fuzzmod: parameters, exports,
 * fixup tables, calls into the kernel, no init) whose section table makes
 * the loader read its record, its parameters or its relocations where they
 * are not, or lay the record out unaligned, are refused with ENOEXEC, and
 * so are copies refused at the layout after the jump tables of their calls
 * were made. None leaves a module, memory or a word of an oops behind; the
 * unchanged files load and unload afterwards. A header without sections is refused with
 * ENOEXEC and "No module found in object", and a load without a
 * parameter string (a zero pointer) with EFAULT.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_mkdir 4039
#define SYS_mount 4021
#define SYS_syslog 4103
#define ENOEXEC 8
#define ENOMEM 12
#define EFAULT 14

static char image[64 * 1024], fuzzmod[64 * 1024], copy[64 * 1024];
static char text[16384];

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

static long meminfo_kb(const char *key)
{
	usleep(200000);
	read_file("/proc/meminfo", text, sizeof(text));
	char *p = strstr(text, key);
	return p ? strtol(p + strlen(key), 0, 10) : -1;
}

/* The header of the section of that name. */
static char *section_header(char *file, const char *name)
{
	unsigned int shoff, nameoff, off;
	unsigned short shnum, shstrndx;
	memcpy(&shoff, file + 32, 4);
	memcpy(&shnum, file + 48, 2);
	memcpy(&shstrndx, file + 50, 2);
	memcpy(&off, file + shoff + shstrndx * 40 + 16, 4);
	for (unsigned int i = 1; i < shnum; i++) {
		memcpy(&nameoff, file + shoff + i * 40, 4);
		if (!strcmp(file + off + nameoff, name))
			return file + shoff + i * 40;
	}
	return 0;
}

static int module_listed(const char *name)
{
	read_file("/proc/modules", text, sizeof(text));
	size_t n = strlen(name);
	return !strncmp(text, name, n) && text[n] == ' ';
}

static void load_and_unload(const char *file, long len, const char *name, const char *args, const char *what)
{
	char check[160];
	snprintf(check, sizeof(check), "%s: init_module", what);
	CHECK_EQ(__syscall3(SYS_init_module, (long)file, len, (long)args), 0, check);
	snprintf(check, sizeof(check), "%s: /proc/modules lists it", what);
	CHECK(module_listed(name), check);
	snprintf(check, sizeof(check), "%s: delete_module", what);
	CHECK_EQ(__syscall2(SYS_delete_module, (long)name, 0), 0, check);
	read_file("/proc/modules", text, sizeof(text));
	snprintf(check, sizeof(check), "%s: /proc/modules is empty again", what);
	CHECK_EQ(text[0], 0, check);
}

/* A load that must be refused with the error err, made by a child that
 * exits with the error it got: a load that faults ends the child, not the
 * test, and one that never returns is given 5 s. */
static void refused(const char *file, long len, const char *args, int err, const char *what)
{
	long pid = __syscall0(SYS_fork);
	if (pid == 0)
		__syscall1(SYS_exit, -__syscall3(SYS_init_module, (long)file, len, (long)args) & 0xff);
	int status = -1;
	long done = 0;
	for (int i = 0; i < 500 && done != pid; i++) {
		done = __syscall4(SYS_wait4, pid, (long)&status, 1 /* WNOHANG */, 0);
		if (done != pid)
			usleep(10000);
	}
	CHECK(done == pid && (status & 0x7f) == 0, what);
	CHECK_EQ((status >> 8) & 0xff, err, what);
	read_file("/proc/modules", text, sizeof(text));
	CHECK_EQ(text[0], 0, "and nothing is loaded");
}

static unsigned int get32(const char *at)
{
	unsigned int v;
	memcpy(&v, at, 4);
	return v;
}
static void put32(char *at, unsigned int v) { memcpy(at, &v, 4); }

/* Section 0's header fields (offsets in the header), what they get and
 * the load's error. */
static const struct {
	unsigned int field, value;
	int err;
	const char *name;
} null_section_cases[] = {
	{20, 16, ENOMEM, "section 0 of 16 bytes"},
	{20, 0xd728a2e9, ENOEXEC, "section 0 of 0xd728a2e9 bytes"},
	{4, 1, ENOMEM, "section 0 of type 1 (bits), 16 bytes"},
	{8, 3, ENOMEM, "section 0 allocated and writable, 16 bytes"},
	{16, 0x7fffffff, ENOEXEC, "section 0 placed past the end of the file"},
};

/* Header fields: 16 sh_offset, 20 sh_size, 8 sh_flags, 28 sh_info, 32
 * sh_addralign. The record's words: 116 its parameter files, 192 init. */
static char *record_of(char *file) { return file + get32(section_header(file, ".quarn.this_module") + 16); }

static void record_parameter_files(char *f) { put32(record_of(f) + 116, 0x12345678); }
static void record_unaligned(char *f)
{
	put32(section_header(f, ".data") + 20, 5);
	put32(section_header(f, ".quarn.this_module") + 32, 1);
}
static void init_outside(char *f) { put32(record_of(f) + 192, 0x80001000); }
static void parameters_from_strings(char *f)
{
	put32(section_header(f, "__param") + 16, get32(section_header(f, ".rodata") + 16));
}
/* The relocations of the first export applied to the parameters'
 * relocations, laid out as a section of their own. */
static void relocations_relocated(char *f)
{
	char *params = section_header(f, ".rel__param");
	put32(params + 8, get32(params + 8) | 2);
	unsigned int shoff = get32(f + 32), index = (unsigned int)(params - (f + shoff)) / 40;
	unsigned short shnum;
	memcpy(&shnum, f + 48, 2);
	for (unsigned int i = 1; i < shnum; i++) {
		char *sh = f + shoff + i * 40;
		unsigned int names = get32(f + shoff + f[50] * 40 + 16);
		if (!strncmp(f + names + get32(sh), ".rel__ksymtab+", 14))
			put32(sh + 28, index);
	}
}

static const struct {
	void (*change)(char *file);
	const char *name;
} fuzzmod_cases[] = {
	{record_parameter_files, "a record whose parameter files are set"},
	{record_unaligned, "the record laid out unaligned"},
	{init_outside, "an init routine outside the module"},
	{parameters_from_strings, "parameters read from the strings"},
	{relocations_relocated, "a relocation section allocated and relocated"},
};

int main(void)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	__syscall2(SYS_mkdir, (long)"/sys", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0, "mount sysfs");
	long len = read_file("/lib/modules/bigmod.ko", image, sizeof(image));
	CHECK(len > 4096, "the module file");
	load_and_unload(image, len, "bigmod", "", "bigmod");
	long fuzz_len = read_file("/lib/modules/fuzzmod.ko", fuzzmod, sizeof(fuzzmod));
	CHECK(fuzz_len > 1024, "the fuzzer's module");
	load_and_unload(fuzzmod, fuzz_len, "fuzzmod", "count=1", "fuzzmod");

	__syscall3(SYS_syslog, 5 /* clear */, 0, 0);
	long before = meminfo_kb("MemFree:"), vmalloc_before = meminfo_kb("VmallocUsed:");
	unsigned int shoff = get32(image + 32);
	for (unsigned int i = 0; i < sizeof(null_section_cases) / sizeof(null_section_cases[0]); i++) {
		memcpy(copy, image, (size_t)len);
		put32(copy + shoff + null_section_cases[i].field, null_section_cases[i].value);
		/* A size needs a place inside the file to be read from. */
		if (null_section_cases[i].field == 20 || null_section_cases[i].field == 4)
			put32(copy + shoff + 16, 0);
		if (null_section_cases[i].field == 8 || null_section_cases[i].field == 4)
			put32(copy + shoff + 20, 16);
		refused(copy, len, "", null_section_cases[i].err, null_section_cases[i].name);
	}
	for (unsigned int i = 0; i < sizeof(fuzzmod_cases) / sizeof(fuzzmod_cases[0]); i++) {
		memcpy(copy, fuzzmod, (size_t)fuzz_len);
		fuzzmod_cases[i].change(copy);
		refused(copy, fuzz_len, "count=1 name=x", ENOEXEC, fuzzmod_cases[i].name);
	}
	/* An alignment of 3 refuses the copy at the layout, after the tables
	 * of its jumps to the kernel were made. */
	memcpy(copy, fuzzmod, (size_t)fuzz_len);
	put32(section_header(copy, ".text") + 32, 3);
	for (int i = 0; i < 20; i++)
		CHECK_EQ(__syscall3(SYS_init_module, (long)copy, fuzz_len, (long)""), -ENOEXEC,
			 ".text aligned to 3 bytes");
	long after = meminfo_kb("MemFree:"), vmalloc_after = meminfo_kb("VmallocUsed:");
	CHECK(before - after < 64, "the refused copies left no memory behind (within 64 kB)");
	CHECK_EQ(vmalloc_after, vmalloc_before, "nor virtual memory");
	long n = __syscall3(SYS_syslog, 3 /* read all */, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	CHECK(!strstr(text, "Oops") && !strstr(text, "Unable to handle") && !strstr(text, "BUG:") &&
		      !strstr(text, "end trace"),
	      "no oops in the kernel log");

	/* A header alone, without sections: no module section in it. */
	__syscall3(SYS_syslog, 5 /* clear */, 0, 0);
	memset(copy, 0, 52);
	memcpy(copy, image, 20);
	memcpy(copy + 36, image + 36, 16);
	memset(copy + 32, 0, 4);  /* e_shoff 0 */
	memset(copy + 48, 0, 2);  /* e_shnum 0 */
	CHECK_EQ(__syscall3(SYS_init_module, (long)copy, 52, (long)""), -ENOEXEC, "a header without sections");
	n = __syscall3(SYS_syslog, 3 /* read all */, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	CHECK(strstr(text, "No module found in object") != 0, "and the log says there is no module in it");
	/* No parameter string is one that cannot be read. */
	CHECK_EQ(__syscall3(SYS_init_module, (long)image, len, 0), -EFAULT, "bigmod without a parameter string");
	read_file("/proc/modules", text, sizeof(text));
	CHECK_EQ(text[0], 0, "and nothing is loaded");
	if (text[0])
		__syscall2(SYS_delete_module, (long)"bigmod", 0);

	/* The unchanged files afterwards: fuzzmod's parameters set. */
	CHECK_EQ(__syscall3(SYS_init_module, (long)fuzzmod, fuzz_len, (long)"count=7 flag name=abc"), 0,
		 "fuzzmod with parameters");
	read_file("/sys/module/fuzzmod/parameters/count", text, sizeof(text));
	CHECK_STR(text, "7\n", "its count");
	read_file("/sys/module/fuzzmod/parameters/name", text, sizeof(text));
	CHECK_STR(text, "abc\n", "its name");
	CHECK_EQ(__syscall2(SYS_delete_module, (long)"fuzzmod", 0), 0, "and it goes");
	load_and_unload(image, len, "bigmod", "", "bigmod afterwards");
	return quarn_test_finish();
}
