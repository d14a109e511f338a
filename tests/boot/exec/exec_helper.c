/*
 * What the exec tests run: one program under several names. As "sh" it
 * is the script interpreter and checks its arguments against
 * EXPECT_ARGS ("a|b|c"); as "modprobe" it logs the module asked for to
 * /tmp/modprobe.log and reports it missing; otherwise argv[1] names a
 * mode. Modes that check count in the results file; the others answer
 * with their exit status.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char _start[], _end[];

static const char *base(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash ? slash + 1 : path;
}

static unsigned long *auxv_of(char **envp)
{
	while (*envp)
		envp++;
	return (unsigned long *)(envp + 1);
}

static unsigned long aux(char **envp, unsigned long type)
{
	for (unsigned long *a = auxv_of(envp); a[0]; a += 2)
		if (a[0] == type)
			return a[1];
	return ~0UL;
}

static int check_args(int argc, char **argv)
{
	char joined[512] = "";
	for (int i = 0; i < argc; i++) {
		if (i)
			strcat(joined, "|");
		strcat(joined, argv[i]);
	}
	const char *expect = getenv("EXPECT_ARGS");
	CHECK_STR(joined, expect ? expect : "(EXPECT_ARGS unset)", "interpreter arguments");
	return quarn_test_finish();
}

static int log_module(int argc, char **argv)
{
	int fd = open("/tmp/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		dprintf(fd, "%s\n", argv[argc - 1]);
		close(fd);
	}
	return 1;
}

/* With randomisation off: the layout the loader promises. */
static int check_stack(int argc, char **argv, char **envp)
{
	const char *execfn = (const char *)aux(envp, 31);
	unsigned long end = (unsigned long)execfn + strlen(execfn) + 1;
	CHECK_EQ(end, 0x7fff6ffc, "the executed name's NUL is at 0x7fff6ffb");
	CHECK_EQ(*(unsigned int *)0x7fff6ffc, 0, "the top word of the stack is zero");
	static const unsigned long order[] = {16, 6, 17, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 23, 25, 31, 0};
	unsigned long *a = auxv_of(envp);
	int same = 1;
	for (unsigned int i = 0; i < sizeof(order) / sizeof(order[0]); i++)
		if (a[2 * i] != order[i])
			same = 0;
	CHECK(same, "auxiliary vector order");
	CHECK_EQ(aux(envp, 6), 4096, "AT_PAGESZ");
	CHECK_EQ(aux(envp, 17), 100, "AT_CLKTCK");
	CHECK_EQ(aux(envp, 4), 32, "AT_PHENT");
	CHECK_EQ(aux(envp, 7), 0, "AT_BASE without an interpreter");
	CHECK_EQ(aux(envp, 9), (unsigned long)_start, "AT_ENTRY");
	CHECK_EQ(aux(envp, 3), 0x00400034, "AT_PHDR");
	CHECK_EQ(aux(envp, 5), *(unsigned short *)0x0040002c, "AT_PHNUM");
	CHECK_EQ(aux(envp, 11), getuid(), "AT_UID");
	CHECK_EQ(aux(envp, 12), geteuid(), "AT_EUID");
	CHECK_EQ(aux(envp, 13), getgid(), "AT_GID");
	CHECK_EQ(aux(envp, 14), getegid(), "AT_EGID");
	CHECK_EQ(aux(envp, 23), 0, "AT_SECURE");
	CHECK_EQ(aux(envp, 25) + 16, (unsigned long)argv[0] & ~7UL, "the random bytes end below the strings");
	/* Strings ascend: arguments, environment, then the name. */
	CHECK((unsigned long)argv[argc - 1] < (unsigned long)envp[0], "environment above the arguments");
	CHECK((unsigned long)argv[0] < (unsigned long)argv[1], "arguments in index order");
	CHECK((unsigned long)execfn > (unsigned long)envp[0], "the name above the environment");
	CHECK_EQ((unsigned long)argv - 4, (unsigned long)&argv[-1], "argc just below argv");
	CHECK_EQ(((unsigned long)argv - 4) & 15, 0, "the stack pointer is 16-byte aligned");
	return quarn_test_finish();
}

/* With randomisation off: the stack mapping is not executable (the
 * program's stack header asks for read and write only), the break starts
 * at the end of the highest segment's memory part, rounded up to a page,
 * and the random bytes, the name and the strings lie in that mapping. */
static int check_layout(void)
{
	mkdir("/proc", 0555);
	__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	static char maps[4096];
	int fd = open("/proc/self/maps", O_RDONLY);
	long n = fd < 0 ? 0 : read(fd, maps, sizeof(maps) - 1);
	if (fd >= 0)
		close(fd);
	maps[n > 0 ? n : 0] = 0;
	char *line = strstr(maps, "[stack]");
	while (line && line > maps && line[-1] != '\n')
		line--;
	CHECK(line != 0, "/proc/self/maps shows the stack");
	if (line)
		CHECK(!strncmp(strchr(line, ' ') + 1, "rw-p", 4), "the stack mapping is rw-p, not executable");
	unsigned long end = ((unsigned long)_end + 4095) & ~4095UL;
	CHECK_EQ(__syscall1(SYS_brk, 0), end, "the break starts at the page after the highest segment");
	return quarn_test_finish();
}

/* Bit 0: effective root; bit 1: AT_SECURE; bit 2: it ran. */
static int report_ids(char **envp) { return (geteuid() == 0) | (aux(envp, 23) ? 2 : 0) | 4; }
/* Bit 0: effective group root; bit 2: it ran. */
static int report_gids(void) { return (getegid() == 0) | 4; }

int main(int argc, char **argv, char **envp)
{
	if (argc == 0)
		return 42;
	const char *name = base(argv[0]);
	if (!strcmp(name, "sh"))
		return check_args(argc, argv);
	if (!strcmp(name, "modprobe"))
		return log_module(argc, argv);
	if (argc < 2)
		return 2;
	const char *mode = argv[1];
	if (!strcmp(mode, "exit"))
		return argc > 2 ? atoi(argv[2]) : 0;
	if (!strcmp(mode, "sleep")) {
		usleep(100000);
		return 0;
	}
	if (!strcmp(mode, "stack"))
		return check_stack(argc, argv, envp);
	if (!strcmp(mode, "layout"))
		return check_layout();
	if (!strcmp(mode, "ids"))
		return report_ids(envp);
	if (!strcmp(mode, "gids"))
		return report_gids();
	if (!strcmp(mode, "pid"))
		return getpid() == atoi(getenv("EXPECT_PID") ? getenv("EXPECT_PID") : "0") ? 0 : 1;
	if (!strcmp(mode, "execfn")) {
		const char *want = getenv("EXPECT_EXECFN");
		CHECK_STR((const char *)aux(envp, 31), want ? want : "?", "AT_EXECFN");
		return quarn_test_finish();
	}
	if (!strcmp(mode, "comm")) {
		char comm[17] = {0};
		CHECK_EQ(__syscall2(SYS_prctl, 16, (long)comm), 0, "PR_GET_NAME");
		const char *want = getenv("EXPECT_COMM");
		CHECK_STR(comm, want ? want : "?", "command name");
		return quarn_test_finish();
	}
	return 3;
}
