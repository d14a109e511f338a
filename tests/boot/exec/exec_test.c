/*
 * Program execution from user mode: argument limits, refused files, an
 * unknown format's module request, the command name, the initial stack
 * with randomisation off, ELF interpreters and program headers, scripts,
 * execveat by descriptor, and a set-user-id program run by a process
 * that shares its root and working directory (which must not gain the
 * file's identity).
 *
 * Each exec runs in a child: its exit status says how the new program
 * ended, or 100 + errno when the exec failed.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define HELPER "/bin/exec_helper"
#define ADDR_NO_RANDOMIZE 0x0040000
#define AT_EMPTY_PATH 0x1000
#define CLONE_FS 0x200
#define SIGCHLD 18
#define ELIBBAD 84
#define SYS_ptrace 4026
#define PTRACE_TRACEME 0
#define PTRACE_CONT 7

static char *env_plain[] = {"QUARN_TEST_RESULTS=/tmp/.results", 0};

/* Runs path in a child; how it ended (see the top). */
static int spawn_how(const char *path, char *const argv[], char *const envp[], void (*before)(void))
{
	pid_t pid = fork();
	if (pid == 0) {
		if (before)
			before();
		execve(path, argv, envp);
		_exit(100 + errno);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	if (!WIFEXITED(status))
		return 1000 + (status & 0x7f);
	return WEXITSTATUS(status);
}

static int spawn(const char *path, char *const argv[], char *const envp[])
{
	return spawn_how(path, argv, envp, 0);
}

static int copy_file(const char *from, const char *to, unsigned int mode)
{
	static char buf[4096];
	int in = open(from, O_RDONLY);
	int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (in < 0 || out < 0)
		return -1;
	long n;
	while ((n = read(in, buf, sizeof(buf))) > 0)
		write(out, buf, (size_t)n);
	close(in);
	close(out);
	return 0;
}

static void write_file(const char *path, const void *data, size_t len, unsigned int mode)
{
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	write(fd, data, len);
	close(fd);
}

static char big[131073];

static void test_argument_limits(void)
{
	memset(big, 'a', sizeof(big));
	big[131071] = 0;  /* 131072 bytes with the NUL */
	char *argv[] = {HELPER, "exit", "0", big, 0};
	CHECK_EQ(spawn(HELPER, argv, env_plain), 0, "an argument of 131072 bytes with its NUL");
	big[131071] = 'a';
	big[131072] = 0;
	CHECK_EQ(spawn(HELPER, argv, env_plain), 100 + E2BIG, "one byte more: E2BIG");
	char *envp[] = {big, 0};
	char *small[] = {HELPER, "exit", "0", 0};
	CHECK_EQ(spawn(HELPER, small, envp), 100 + E2BIG, "an environment string one byte too long");
	CHECK_EQ(spawn(HELPER, 0, 0), 42, "null argv and envp count as empty");
}

static void test_refused_files(void)
{
	char *argv[] = {"x", "exit", "0", 0};
	copy_file(HELPER, "/tmp/copy", 0755);
	int w = open("/tmp/copy", O_WRONLY);
	CHECK_EQ(spawn("/tmp/copy", argv, env_plain), 100 + ETXTBSY, "a file open for writing: ETXTBSY");
	close(w);
	CHECK_EQ(spawn("/tmp/copy", argv, env_plain), 0, "the same file once closed");

	/* While the program runs, its file cannot be opened for writing. */
	char *sleeper[] = {"/tmp/copy", "sleep", 0};
	pid_t pid = fork();
	if (pid == 0) {
		execve("/tmp/copy", sleeper, env_plain);
		_exit(100 + errno);
	}
	usleep(20000);
	int fd = open("/tmp/copy", O_WRONLY);
	CHECK(fd < 0 && errno == ETXTBSY, "writing a running program's file: ETXTBSY");
	if (fd >= 0)
		close(fd);
	int status;
	waitpid(pid, &status, 0);

	CHECK_EQ(spawn("/tmp", argv, env_plain), 100 + EACCES, "a directory: EACCES");
	CHECK_EQ(spawn("/dev/null-ish", argv, env_plain), 100 + EACCES, "a device node: EACCES");
	write_file("/tmp/noexec", "\177ELF", 4, 0644);
	CHECK_EQ(spawn("/tmp/noexec", argv, env_plain), 100 + EACCES, "no execute permission: EACCES");
	CHECK_EQ(spawn("/tmp/nothing-here", argv, env_plain), 100 + ENOENT, "a missing file: ENOENT");
}

static long read_log(char *buf, size_t size)
{
	int fd = open("/tmp/modprobe.log", O_RDONLY);
	if (fd < 0)
		return 0;
	long n = read(fd, buf, size - 1);
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static void test_unknown_format(void)
{
	char *argv[] = {"x", 0};
	char log[128];
	unlink("/tmp/modprobe.log");
	static const unsigned char unknown[16] = {0x00, 0x00, 0x34, 0x12};
	write_file("/tmp/unknown", unknown, sizeof(unknown), 0755);
	CHECK_EQ(spawn("/tmp/unknown", argv, env_plain), 100 + ENOEXEC, "an unknown binary: ENOEXEC");
	read_log(log, sizeof(log));
	CHECK_STR(log, "binfmt-1234\n", "one request for binfmt-1234");

	unlink("/tmp/modprobe.log");
	write_file("/tmp/text", "abcd\nplain text\n", 16, 0755);
	CHECK_EQ(spawn("/tmp/text", argv, env_plain), 100 + ENOEXEC, "printable text: ENOEXEC");
	CHECK_EQ(read_log(log, sizeof(log)), 0, "no module asked for printable text");

	/* A character node without a driver asks for its major and minor. */
	unlink("/tmp/modprobe.log");
	int fd = open("/dev/null-ish", O_RDONLY);
	CHECK(fd < 0 && errno == ENXIO, "a character node without a driver: ENXIO");
	read_log(log, sizeof(log));
	CHECK(!strncmp(log, "char-major-200-7\n", 17), "the request char-major-200-7");
}

static void test_command_name(void)
{
	symlink(HELPER, "/tmp/abcdefghijklmnopqrstuvwxyz");
	char *argv[] = {"x", "comm", 0};
	char *envp[] = {"QUARN_TEST_RESULTS=/tmp/.results", "EXPECT_COMM=abcdefghijklmno", 0};
	CHECK_EQ(spawn("/tmp/abcdefghijklmnopqrstuvwxyz", argv, envp), 0, "the command name check ran");
}

static void no_randomisation(void) { __syscall1(SYS_personality, ADDR_NO_RANDOMIZE); }

static void test_stack_layout(void)
{
	char *argv[] = {HELPER, "stack", "one", "two", 0};
	char *envp[] = {"QUARN_TEST_RESULTS=/tmp/.results", "E1=x", "E2=yy", 0};
	CHECK_EQ(spawn_how(HELPER, argv, envp, no_randomisation), 0, "the stack layout check ran");
	char *layout[] = {HELPER, "layout", 0};
	CHECK_EQ(spawn_how(HELPER, layout, envp, no_randomisation), 0, "the mapping layout check ran");
	char *none[] = {0};
	CHECK_EQ(spawn(HELPER, none, env_plain), 42, "argc 0: no arguments, argv's null word at once");
}

static void test_elf(void)
{
	char *argv[] = {"x", 0};
	static char text[200];
	memset(text, 't', sizeof(text));
	write_file("/tmp/notelf", text, sizeof(text), 0755);
	CHECK_EQ(spawn("/bin/exec_bad_interp", argv, env_plain), 100 + ELIBBAD,
		 "an interpreter that is not ELF: ELIBBAD, the caller still running");
	CHECK_EQ(spawn("/bin/exec_interpreted", argv, env_plain), 0, "a program with an interpreter runs");

	/* An interpreter of type 1 (relocatable) is refused only after the
	 * point of no return: the process dies of SIGSEGV. */
	static unsigned char rel[200] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
	rel[16] = 1;  /* ET_REL */
	rel[18] = 8;  /* EM_MIPS */
	rel[28] = 52; /* e_phoff */
	rel[42] = 32; /* e_phentsize */
	rel[44] = 1;  /* e_phnum */
	write_file("/tmp/relinterp", rel, sizeof(rel), 0755);
	CHECK_EQ(spawn("/bin/exec_rel_interp", argv, env_plain), 1000 + 11,
		 "a relocatable interpreter: SIGSEGV after the point of no return");

	/* A header with too many program headers, or the wrong entry size. */
	unsigned char header[52] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
	header[16] = 2;           /* ET_EXEC */
	header[18] = 8;           /* EM_MIPS */
	header[28] = 52;          /* e_phoff */
	header[42] = 32;          /* e_phentsize */
	header[44] = 129;         /* e_phnum */
	write_file("/tmp/phnum", header, sizeof(header), 0755);
	CHECK_EQ(spawn("/tmp/phnum", argv, env_plain), 100 + ENOEXEC, "129 program headers: ENOEXEC");
	header[44] = 1;
	header[42] = 40;
	write_file("/tmp/phent", header, sizeof(header), 0755);
	CHECK_EQ(spawn("/tmp/phent", argv, env_plain), 100 + ENOEXEC, "program-header entry size 40: ENOEXEC");
}

static void script(const char *path, const char *text)
{
	write_file(path, text, strlen(text), 0755);
}

static void test_scripts(void)
{
	script("/tmp/s1", "#!/bin/sh -x\n");
	char *argv[] = {"/tmp/s1", "a1", "a2", 0};
	char *envp[] = {"QUARN_TEST_RESULTS=/tmp/.results", "EXPECT_ARGS=/bin/sh|-x|/tmp/s1|a1|a2", 0};
	CHECK_EQ(spawn("/tmp/s1", argv, envp), 0, "#!/bin/sh -x");

	script("/tmp/s2", "#!  \t \n");
	CHECK_EQ(spawn("/tmp/s2", argv, env_plain), 100 + ENOEXEC, "#! and only blanks: ENOEXEC");

	/* The line is cut at 127 bytes. */
	static char line[256], expect[300];
	strcpy(line, "#!/bin/sh ");
	memset(line + 10, 'y', 200);
	line[210] = '\n';
	script("/tmp/s3", line);
	strcpy(expect, "EXPECT_ARGS=/bin/sh|");
	size_t n = strlen(expect);
	memset(expect + n, 'y', 117);
	strcpy(expect + n + 117, "|/tmp/s3");
	char *argv3[] = {"/tmp/s3", 0};
	char *envp3[] = {"QUARN_TEST_RESULTS=/tmp/.results", expect, 0};
	CHECK_EQ(spawn("/tmp/s3", argv3, envp3), 0, "a line cut at 127 bytes");

	/* Blanks before the name; the rest of the line is one argument. */
	script("/tmp/s4", "#! \t/bin/sh  -a  -b \n");
	char *argv4[] = {"/tmp/s4", 0};
	char *envp4[] = {"QUARN_TEST_RESULTS=/tmp/.results", "EXPECT_ARGS=/bin/sh|-a  -b|/tmp/s4", 0};
	CHECK_EQ(spawn("/tmp/s4", argv4, envp4), 0, "one optional argument with its inner blanks");

	/* A script as the interpreter of a script. */
	script("/tmp/s5", "#!/tmp/s1\n");
	char *argv5[] = {"/tmp/s5", "z", 0};
	char *envp5[] = {"QUARN_TEST_RESULTS=/tmp/.results", "EXPECT_ARGS=/bin/sh|-x|/tmp/s1|/tmp/s5|z", 0};
	CHECK_EQ(spawn("/tmp/s5", argv5, envp5), 0, "a script interpreting a script");

	script("/tmp/loop", "#!/tmp/loop\n");
	CHECK_EQ(spawn("/tmp/loop", argv4, env_plain), 100 + ELOOP, "a script interpreting itself: ELOOP");
}

static int execveat_child(int fd, const char *path, int flags)
{
	pid_t pid = fork();
	if (pid == 0) {
		char want[48];
		sprintf(want, "EXPECT_EXECFN=/dev/fd/%d", fd);
		char *argv[] = {"x", "execfn", 0};
		char *envp[] = {"QUARN_TEST_RESULTS=/tmp/.results", want, 0};
		execveat(fd, path, argv, envp, flags);
		_exit(100 + errno);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

/* The command name of a program run through its descriptor alone. */
static int execveat_comm(int fd)
{
	pid_t pid = fork();
	if (pid == 0) {
		char want[48];
		sprintf(want, "EXPECT_COMM=%d", fd);
		char *argv[] = {"x", "comm", 0};
		char *envp[] = {"QUARN_TEST_RESULTS=/tmp/.results", want, 0};
		execveat(fd, "", argv, envp, AT_EMPTY_PATH);
		_exit(100 + errno);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

static void test_execveat(void)
{
	int fd = open(HELPER, O_RDONLY);
	CHECK_EQ(execveat_child(fd, "", AT_EMPTY_PATH), 0, "execveat of a descriptor with AT_EMPTY_PATH");
	CHECK_EQ(execveat_comm(fd), 0, "its command name is the descriptor number");
	CHECK_EQ(execveat_child(fd, "", 0), 100 + ENOENT, "an empty name without AT_EMPTY_PATH");
	CHECK_EQ(execveat_child(fd, "x", 0x2), 100 + EINVAL, "execveat with an unknown flag");
	close(fd);

	/* A script through a close-on-exec descriptor: its name would be gone. */
	int sfd = open("/tmp/s1", O_RDONLY | O_CLOEXEC);
	CHECK_EQ(execveat_child(sfd, "", AT_EMPTY_PATH), 100 + ENOENT, "a script through a close-on-exec descriptor");
	close(sfd);
}

/* Runs the set-user-id copy as uid 1000, sharing the root/cwd record with
 * the caller when share is set: the helper's ids report. */
static int setuid_run(int share)
{
	pid_t pid = fork();
	if (pid == 0) {
		setuid(1000);
		char *argv[] = {"/tmp/suid", "ids", 0};
		long child = __syscall2(SYS_clone, (share ? CLONE_FS : 0) | SIGCHLD, 0);
		if (child == 0) {
			execve("/tmp/suid", argv, env_plain);
			_exit(100 + errno);
		}
		int status = 0;
		waitpid((pid_t)child, &status, 0);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

/* The same exec by a task that its parent, also uid 1000, traces. */
static int setuid_traced_run(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		setuid(1000);
		pid_t tracee = fork();
		if (tracee == 0) {
			char *argv[] = {"/tmp/suid", "ids", 0};
			__syscall4(SYS_ptrace, PTRACE_TRACEME, 0, 0, 0);
			execve("/tmp/suid", argv, env_plain);
			_exit(100 + errno);
		}
		int status = 0;
		/* The exec's trap stop, then on to the end. */
		waitpid(tracee, &status, 0);
		if ((status & 0xff) != 0x7f)
			_exit(98);
		__syscall4(SYS_ptrace, PTRACE_CONT, tracee, 0, 0);
		waitpid(tracee, &status, 0);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

/* Runs the set-group-id copy as uid and gid 1000: 1 | 4 when it ran
 * with the file's group (root), 4 when it kept its own. */
static int setgid_run(const char *path)
{
	pid_t pid = fork();
	if (pid == 0) {
		setgid(1000);
		setuid(1000);
		char *argv[] = {(char *)path, "gids", 0};
		execve(path, argv, env_plain);
		_exit(100 + errno);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1000;
}

static void test_setuid_programs(void)
{
	copy_file(HELPER, "/tmp/sgid", 02755);
	copy_file(HELPER, "/tmp/sgid-nox", 02745);
	CHECK_EQ(setgid_run("/tmp/sgid"), 4 | 1, "a set-group-id file with group execute: the file's group");
	CHECK_EQ(setgid_run("/tmp/sgid-nox"), 4, "set-group-id without group execute: the group is kept");

	copy_file(HELPER, "/tmp/suid", 04755);
	CHECK_EQ(setuid_run(0), 4 | 1 | 2, "a set-user-id root file run by uid 1000: root, AT_SECURE");
	CHECK_EQ(setuid_run(1), 4, "the same with a shared root and working directory: uid 1000 kept, AT_SECURE 0");
	CHECK_EQ(setuid_traced_run(), 4, "the same while traced: uid 1000 kept, AT_SECURE 0");
}

static void test_thread_exec(void)
{
	char *argv[] = {"/bin/exec_thread", 0};
	CHECK_EQ(spawn("/bin/exec_thread", argv, env_plain), 0,
		 "exec by a non-leader thread: the leader goes, the program keeps the process id");
}

int main(void)
{
	test_argument_limits();
	test_refused_files();
	test_unknown_format();
	test_command_name();
	test_stack_layout();
	test_elf();
	test_scripts();
	test_execveat();
	test_setuid_programs();
	test_thread_exec();
	return quarn_test_finish();
}
