/*
 * The texts and refusals a user program sees of the CPU, the crypto
 * registry, the module loader and the bpf call on the shipped kernel:
 * /proc/cpuinfo, /proc/crypto and /proc/modules compared whole, the boot
 * log's CPU and cache lines, cacheflush/cachectl, init_module,
 * finit_module, delete_module and bpf with bad input, as root and as
 * uid 1000. Booted with lpj=4096, so BogoMIPS reads 2.04. With the
 * argument "ntlb8" or "ntlb1" the kernel was booted with that "ntlb="
 * word, and the log must say how it took it; every check then runs with
 * the TLB restricted (or not).
 */
#include <errno.h>
#include <quarn_test.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* Makes raw system calls and compares their results with negative error numbers, so most checks do
   not go through errno. main mounts /proc before the first text is read, and the CPU device test
   mounts /sys for itself. File texts and the log pass through one static buffer, which the next
   read overwrites, so a text is checked before another is fetched. Calls that must be refused to
   an ordinary user run in a child process, which reports back through its exit status. */
#define SYS_mount 4021
#define SYS_syslog 4103
#define SYS_setgroups 4081
#define SYS_init_module 4128
#define SYS_delete_module 4129
#define SYS_cacheflush 4147
#define SYS_cachectl 4148
#define SYS_finit_module 4348
#define SYS_bpf 4355
#ifndef EPERM
#define EPERM 1
#endif
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOEXEC
#define ENOEXEC 8
#endif
#ifndef EEXIST
#define EEXIST 17
#endif
#ifndef E2BIG
#define E2BIG 7
#endif
#ifndef ENOSYS
/* MIPS has its own number for this error, 89, where many other architectures use 38. */
#define ENOSYS 89
#endif

static char text[16384];

/* Returns the number of bytes read, or the open error, in which case text keeps its former
   contents. A file longer than 16383 bytes is cut, as the last byte is for the terminator. */
static long read_all(const char *path)
{
	long fd = __syscall3(SYS_open, (long)path, 0, 0), n = 0, r;
	if (fd < 0)
		return fd;
	/* A proc file may hand out its text in several pieces, so reading goes on until a call gives 0
	   or an error; either one ends the loop with the bytes so far. */
	while (n < (long)sizeof(text) - 1 && (r = __syscall3(SYS_read, fd, (long)text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	__syscall1(SYS_close, fd);
	text[n] = 0;
	return n;
}

/* Runs fn in a child that has become uid and gid 1000; its exit status. */
static int as_user(int (*fn)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		/* Groups and gid are changed while the child is still root; after setuid it would no
		   longer have the right to do so. */
		__syscall2(SYS_setgroups, 0, 0);
		if (setgid(1000) || setuid(1000))
			_exit(99);
		_exit(fn());
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	/* An exit status is at most 255, so values above 1000 mean death by a signal: 1011 is signal
	   11. 99 means that the change of user failed, and -1 that fork or waitpid did. */
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (status & 0x7f);
}

static void test_proc_texts(const char *ntlb)
{
	CHECK(read_all("/proc/cpuinfo") > 0, "read /proc/cpuinfo");
	/* The same text is expected in each boot variant, so tlb_entries must read 16 even when
	   "ntlb8" restricts the TLB. */
	CHECK_STR(text,
		  "system type\t\t: Mikrotik RB532\n"
		  "machine\t\t\t: Unknown\n"
		  "processor\t\t: 0\n"
		  "cpu model\t\t: MIPS 4Kc V0.10\n"
		  "BogoMIPS\t\t: 2.04\n"
		  "wait instruction\t: yes\n"
		  "microsecond timers\t: yes\n"
		  "tlb_entries\t\t: 16\n"
		  "extra interrupt vector\t: yes\n"
		  "hardware watchpoint\t: yes, count: 1, address/irw mask: [0x0fff]\n"
		  "isa\t\t\t: mips1 mips2 mips32r1\n"
		  "ASEs implemented\t:\n"
		  "shadow register sets\t: 1\n"
		  "kscratch registers\t: 0\n"
		  "package\t\t\t: 0\n"
		  "core\t\t\t: 0\n"
		  "VCED exceptions\t\t: not available\n"
		  "VCEI exceptions\t\t: not available\n"
		  "\n",
		  "/proc/cpuinfo, the whole record");

	CHECK(read_all("/proc/crypto") > 0, "read /proc/crypto");
	CHECK_STR(text,
		  "name         : aes\n"
		  "driver       : aes-generic\n"
		  "module       : kernel\n"
		  "priority     : 100\n"
		  "refcnt       : 1\n"
		  "selftest     : passed\n"
		  "internal     : no\n"
		  "type         : cipher\n"
		  "blocksize    : 16\n"
		  "min keysize  : 16\n"
		  "max keysize  : 32\n"
		  "\n",
		  "/proc/crypto, one block for AES");

	/* 0 means that the file opened and was empty; a missing file would give a negative error. */
	CHECK_EQ(read_all("/proc/modules"), 0, "/proc/modules is empty with no module loaded");

	/* Action 3 reads the log without consuming it, so a later reader still finds the same lines. */
	long n = __syscall3(SYS_syslog, 3, (long)text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	CHECK(strstr(text, "CPU0 revision is: 0001800a (MIPS 4Kc)\n") != 0, "log: CPU0 revision is: 0001800a (MIPS 4Kc)");
	CHECK(strstr(text, "Primary instruction cache 8kB, VIPT, 4-way, linesize 16 bytes.\n") != 0,
	      "log: the primary instruction-cache line");
	CHECK(strstr(text, "Primary data cache 2kB, 2-way, VIPT, no aliases, linesize 16 bytes\n") != 0,
	      "log: the primary data-cache line");
	if (!strcmp(ntlb, "ntlb8"))
		CHECK(strstr(text, "Restricting TLB to 8 entries\n") != 0, "log: Restricting TLB to 8 entries");
	else if (!strcmp(ntlb, "ntlb1"))
		CHECK(strstr(text, "Ignoring invalid argument ntlb=1\n") != 0, "log: Ignoring invalid argument ntlb=1");
	else
		CHECK(strstr(text, "ntlb") == 0, "no ntlb message without the word");
}

static void test_cpu_device(void)
{
	/* The sibling files name one set in two ways: the mask "1" has bit 0 set, and the list "0"
	   names CPU 0. An empty set, as in offline, is a bare newline. */
	static const struct {
		const char *file, *text;
	} files[] = {
		{"/sys/devices/system/cpu/online", "0\n"},
		{"/sys/devices/system/cpu/possible", "0\n"},
		{"/sys/devices/system/cpu/offline", "\n"},
		{"/sys/devices/system/cpu/kernel_max", "0\n"},
		{"/sys/devices/system/cpu/cpu0/topology/physical_package_id", "-1\n"},
		{"/sys/devices/system/cpu/cpu0/topology/core_id", "0\n"},
		{"/sys/devices/system/cpu/cpu0/topology/thread_siblings", "1\n"},
		{"/sys/devices/system/cpu/cpu0/topology/thread_siblings_list", "0\n"},
		{"/sys/devices/system/cpu/cpu0/topology/core_siblings", "1\n"},
		{"/sys/devices/system/cpu/cpu0/topology/core_siblings_list", "0\n"},
	};
	/* The result is ignored because the directory may exist already; the mount after it is what
	   counts. */
	__syscall2(SYS_mkdir, (long)"/sys", 0555);
	CHECK_EQ(__syscall6(SYS_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0, 0), 0, "mount sysfs");
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		read_all(files[i].file);
		CHECK_STR(text, files[i].text, files[i].file);
	}
	CHECK_EQ(__syscall2(SYS_access, (long)"/sys/devices/system/cpu/cpu1", 0), -ENOENT, "no cpu1");
	CHECK_EQ(__syscall2(SYS_access, (long)"/sys/devices/system/cpu/cpu0/cache", 0), -ENOENT,
		 "no cache directory: the architecture reports no cache levels");
}

static void test_cache_calls(void)
{
	CHECK_EQ(__syscall3(SYS_cacheflush, (long)text, 0, 3), 0, "cacheflush of 0 bytes");
	CHECK_EQ(__syscall3(SYS_cacheflush, (long)text, sizeof(text), 3), 0, "cacheflush of a user buffer");
	/* On MIPS user space ends below 0x80000000, so the very first byte of this range is out of
	   bounds. */
	CHECK_EQ(__syscall3(SYS_cacheflush, 0x80000000L, 16, 3), -EFAULT, "cacheflush of kernel space EFAULT");
	CHECK_EQ(__syscall3(SYS_cachectl, (long)text, 16, 0), -ENOSYS, "cachectl ENOSYS");
}

static char image[64];

/* Each call that is not refused with EPERM sets its own bit, so a result of 6 points to delete and
   finit. The arguments are bad as well: as root the same init and delete calls give ENOEXEC and
   ENOENT, so the permission check must come first. */
static int user_module_calls(void)
{
	int bad = 0;
	bad |= __syscall3(SYS_init_module, (long)image, 51, (long)"") != -EPERM;
	bad |= (__syscall3(SYS_delete_module, (long)"nosuch", 0, 0) != -EPERM) << 1;
	bad |= (__syscall3(SYS_finit_module, 0, (long)"", 0) != -EPERM) << 2;
	return bad;
}

static int user_bpf_call(void)
{
	/* These values describe an array map that root can create, which leaves the user id as the
	   reason for the refusal. */
	unsigned int attr[12] = {2, 4, 4, 8};
	return __syscall3(SYS_bpf, 0, (long)attr, sizeof(attr)) != -EPERM;
}

static long bpf(int cmd, void *attr, unsigned int size) { return __syscall3(SYS_bpf, cmd, (long)attr, size); }

static void test_module_calls(void)
{
	/* A 32-bit ELF header takes 52 bytes, so 51 is one short. */
	CHECK_EQ(__syscall3(SYS_init_module, (long)image, 51, (long)""), -ENOEXEC, "init_module of 51 bytes ENOEXEC");
	CHECK_EQ(__syscall3(SYS_delete_module, (long)"nosuch", 0, 0), -ENOENT, "delete_module of an unknown name ENOENT");
	long fd = __syscall3(SYS_open, (long)"/proc/modules", 0, 0);
	CHECK_EQ(__syscall3(SYS_finit_module, fd, (long)"", 4), -EINVAL, "finit_module with flags 4 EINVAL");
	CHECK_EQ(__syscall3(SYS_finit_module, fd, (long)"", 0), -EINVAL, "finit_module of an empty file EINVAL");
	__syscall1(SYS_close, fd);
	CHECK_EQ(as_user(user_module_calls), 0, "module calls by uid 1000 EPERM (bits: init, delete, finit)");
	CHECK_EQ(read_all("/proc/modules"), 0, "the failed loads left nothing in /proc/modules");
}

static void test_bpf_maps(void)
{
	CHECK_EQ(as_user(user_bpf_call), 0, "bpf by uid 1000 EPERM");
	/* Thirteen words are 52 bytes, one word more than the 48 used elsewhere. The extra word is
	   accepted when it is zero and refused when it is not. */
	unsigned int attr[13] = {1, 4, 4, 5};
	attr[12] = 1;
	CHECK_EQ(bpf(0, attr, 52), -E2BIG, "an attribute size of 52 with a non-zero tail E2BIG");
	attr[12] = 0;
	long map = bpf(0, attr, 52);
	CHECK(map >= 0, "a hash map of 5 entries, attribute size 52 with a zero tail");
	unsigned int key = 0, value = 7;
	/* Pointers fill 64-bit fields, low word first, so a zero follows each one. The arrays hold the
	   address of key, and changing key is enough to aim the next call at another entry. */
	unsigned int upd[12] = {(unsigned int)map, 0, (unsigned int)(long)&key, 0, (unsigned int)(long)&value};
	unsigned int next = 0;
	unsigned int nk[12] = {(unsigned int)map, 0, (unsigned int)(long)&key, 0, (unsigned int)(long)&next};
	CHECK_EQ(bpf(4, nk, 48), -ENOENT, "next key of an empty hash map ENOENT");
	/* Word 6 holds the update flags: 1 demands that the key is new, 2 that it exists, and 0 takes
	   both. */
	upd[6] = 2;
	key = 9;
	CHECK_EQ(bpf(2, upd, 48), -ENOENT, "flag 2 on an absent key ENOENT");
	upd[6] = 0;
	int stored = 0;
	for (key = 1; key <= 5; key++)
		stored += bpf(2, upd, 48) == 0;
	CHECK_EQ(stored, 5, "the map takes 5 keys");
	key = 6;
	CHECK_EQ(bpf(2, upd, 48), -E2BIG, "the sixth key E2BIG");
	key = 3;
	/* Replacing a value needs no new entry, so a map with 5 of 5 keys still takes it. */
	CHECK_EQ(bpf(2, upd, 48), 0, "updating an existing key of a full map");
	upd[6] = 1;
	CHECK_EQ(bpf(2, upd, 48), -EEXIST, "flag 1 on an existing key EEXIST");
	upd[6] = 2;
	/* The same flag and key gave ENOENT while the map was empty; now that it is full, the size
	   check answers first. */
	key = 9;
	CHECK_EQ(bpf(2, upd, 48), -E2BIG, "flag 2 on an absent key of a full map: E2BIG comes first");
	unsigned int look[12] = {(unsigned int)map, 0, (unsigned int)(long)&key, 0, (unsigned int)(long)&value};
	key = 3;
	/* Cleared so that the 7 checked below must come from the map. */
	value = 0;
	CHECK_EQ(bpf(1, look, 48), 0, "lookup of key 3");
	CHECK_EQ(value, 7, "finds its value");
	look[6] = 1;
	CHECK_EQ(bpf(1, look, 48), -EINVAL, "a lookup with a non-zero unused tail EINVAL");
	/* The non-zero word 6 is left in place, so the call has two faults and the error shows which
	   is found first. */
	look[0] = 999;
	CHECK_EQ(bpf(1, look, 48), -EINVAL, "... before the descriptor is looked at");
	__syscall1(SYS_close, map);

	unsigned int array[12] = {2, 8, 4, 8};
	CHECK_EQ(bpf(0, array, 48), -EINVAL, "an array map with key size 8 EINVAL");
	array[1] = 4;
	map = bpf(0, array, 48);
	CHECK(map >= 0, "an array map of 8 entries");
	nk[0] = (unsigned int)map;
	/* The indexes run from 0 to 7, so 7 has no successor. An index outside the array, such as 100,
	   starts again at 0. */
	key = 7;
	CHECK_EQ(bpf(4, nk, 48), -ENOENT, "next key of index 7 of 8 ENOENT");
	key = 100;
	CHECK_EQ(bpf(4, nk, 48), 0, "next key of index 100");
	CHECK_EQ(next, 0, "is 0");
	unsigned int del[12] = {(unsigned int)map, 0, (unsigned int)(long)&key};
	key = 1;
	CHECK_EQ(bpf(3, del, 48), -EINVAL, "delete from an array map EINVAL");
	__syscall1(SYS_close, map);
	CHECK_EQ(bpf(6, array, 48), -EINVAL, "command 6 EINVAL");
}

int main(int argc, char **argv)
{
	__syscall2(SYS_mkdir, (long)"/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	test_proc_texts(argc > 1 ? argv[1] : "");
	test_cpu_device();
	test_cache_calls();
	test_module_calls();
	test_bpf_maps();
	return quarn_test_finish();
}
