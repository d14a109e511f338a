/*
 * The test user space on its own: crt0's view of the process stack, the
 * o32 system-call convention (error flag, arguments 5 and 6 on the stack),
 * errno, and the C library's strings and formatting. Run by the user stub
 * (user_stub.S), which passes argv "/init first-arg" and envp
 * "HOME=/ TERM=quarn" and serves call 4999 as a checksum of its six
 * arguments.
 */
#include <errno.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Checks that the start code and C library behave as a hosted program expects, reporting each
   result through the CHECK macros. main passes its own three parameters to the start checks, then
   runs the system-call, string and formatting groups in turn. Those groups share no data apart
   from errno, which the system-call group clears or relies on between calls. The value of
   quarn_test_finish becomes the exit status. */
static void check_start(int argc, char **argv, char **envp)
{
	CHECK_EQ(argc, 2, "argc");
	CHECK_STR(argv[0], "/init", "argv[0]");
	CHECK_STR(argv[1], "first-arg", "argv[1]");
	CHECK(argv[2] == 0, "argv ends with NULL");
	CHECK_STR(envp[0], "HOME=/", "envp[0]");
	CHECK(envp == environ, "environ is envp");
	CHECK_STR(getenv("TERM"), "quarn", "getenv TERM");
	/* "TER" is a prefix of "TERM", so a lookup that compared three characters without checking for
	   the '=' after them would wrongly find this entry. */
	CHECK(getenv("TER") == 0, "getenv needs the whole name");
	CHECK_EQ(((unsigned long)__builtin_frame_address(0)) % 8, 0, "stack 8-byte aligned");
}

static void check_syscalls(void)
{
	CHECK_EQ(getpid(), 1, "getpid");
	/* The raw form hands back the negated error number, while syscall() below turns the same
	   failure into -1 plus errno. */
	CHECK_EQ(__syscall0(4998), -ENOSYS, "raw call returns -errno");
	/* Cleared first so that a value left by an earlier call cannot satisfy the check. */
	errno = 0;
	CHECK_EQ(syscall(4998, 0, 0, 0, 0, 0, 0), -1, "syscall returns -1 on error");
	CHECK_EQ(errno, ENOSYS, "syscall sets errno");
	/* Each argument is weighted by its position, so order matters: the sum is 91, but swapping the
	   last two would give 90. */
	CHECK_EQ(__syscall6(4999, 1, 2, 3, 4, 5, 6), 1 + 4 + 9 + 16 + 25 + 36,
		 "six arguments, 5 and 6 on the stack");
	/* The stub answers -EFAULT when the sixth argument has all bits set, so this also proves that
	   the stack word arrives intact. */
	CHECK_EQ(__syscall6(4999, 0, 0, 0, 0, 0, -1), -EFAULT, "six-argument call error flag");
	CHECK_EQ(write(1, "", 0), 0, "write of nothing");
	errno = 0;
	CHECK_EQ(write(7, "x", 1), -1, "write to a bad descriptor fails");
	CHECK_EQ(errno, EBADF, "and sets EBADF");
	/* errno still holds EBADF here, so finding ENOSYS next shows that close stored a new value. */
	CHECK_EQ(close(3), -1, "unserved call fails");
	CHECK_EQ(errno, ENOSYS, "with ENOSYS");
}

static void check_strings(void)
{
	char buf[64];
	CHECK_EQ(strlen("quarn"), 5, "strlen");
	CHECK_EQ(strnlen("quarn", 3), 3, "strnlen");
	CHECK(strcmp("abc", "abd") < 0, "strcmp orders");
	CHECK_EQ(strncmp("abcx", "abcy", 3), 0, "strncmp stops at n");
	CHECK_STR(strchr("a/b/c", '/'), "/b/c", "strchr");
	CHECK_STR(strrchr("a/b/c", '/'), "/c", "strrchr");
	CHECK_STR(strstr("hello world", "wor"), "world", "strstr");
	strcpy(buf, "ab");
	strcat(buf, "cd");
	CHECK_STR(buf, "abcd", "strcpy and strcat");
	memset(buf, 'x', 8);
	buf[8] = 0;
	CHECK_STR(buf, "xxxxxxxx", "memset");
	strcpy(buf, "0123456789");
	/* The destination starts inside the source, so a plain forward byte copy would smear the first
	   '0' over the rest. Nine bytes move, and the terminator at index 10 stays in place. */
	memmove(buf + 1, buf, 9);
	CHECK_STR(buf, "0012345678", "memmove overlap");
	CHECK_EQ(memcmp("ab", "ac", 2) < 0, 1, "memcmp");
	CHECK_EQ(strtol("-42", 0, 10), -42, "strtol");
	CHECK_EQ(strtoul("0x1F", 0, 0), 31, "strtoul base detection");
	CHECK_EQ(atoi("123abc"), 123, "atoi stops at a non-digit");
}

static void check_format(void)
{
	/* n selects the snprintf call in the switch below; a new row needs a matching case, or buf
	   keeps the previous row's text. */
	static const struct {
		const char *expected;
		int n;
	} cases[] = {
		{"42", 0}, {"-7", 1}, {"   42", 2}, {"00042", 3}, {"42   |", 4}, {"ff", 5},
		{"0XFF", 6}, {"0777", 7}, {"4294967295", 8}, {"-1234567890123", 9},
		{"18446744073709551615", 10}, {"abc", 11}, {"  ab", 12}, {"x", 13}, {"%", 14},
		{"0x80000000", 15}, {"+5", 16}, {"(null)", 17}, {"00ab", 18},
	};
	char buf[64];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		switch (cases[i].n) {
		case 0: snprintf(buf, sizeof(buf), "%d", 42); break;
		case 1: snprintf(buf, sizeof(buf), "%i", -7); break;
		case 2: snprintf(buf, sizeof(buf), "%5d", 42); break;
		case 3: snprintf(buf, sizeof(buf), "%05d", 42); break;
		case 4: snprintf(buf, sizeof(buf), "%-5d|", 42); break;
		case 5: snprintf(buf, sizeof(buf), "%x", 255); break;
		case 6: snprintf(buf, sizeof(buf), "%#X", 255); break;
		case 7: snprintf(buf, sizeof(buf), "%#o", 0777); break;
		case 8: snprintf(buf, sizeof(buf), "%u", 0xFFFFFFFFu); break;
		case 9: snprintf(buf, sizeof(buf), "%lld", -1234567890123ll); break;
		case 10: snprintf(buf, sizeof(buf), "%llu", 18446744073709551615ull); break;
		case 11: snprintf(buf, sizeof(buf), "%s", "abc"); break;
		/* Precision cuts "abc" to "ab" first, then the width pads it to four columns. */
		case 12: snprintf(buf, sizeof(buf), "%4.2s", "abc"); break;
		case 13: snprintf(buf, sizeof(buf), "%c", 'x'); break;
		case 14: snprintf(buf, sizeof(buf), "%%"); break;
		case 15: snprintf(buf, sizeof(buf), "%p", (void *)0x80000000); break;
		case 16: snprintf(buf, sizeof(buf), "%+d", 5); break;
		/* Standard C leaves a null %s argument undefined; this row pins down the library's own
		   choice. */
		case 17: snprintf(buf, sizeof(buf), "%s", (char *)0); break;
		case 18: snprintf(buf, sizeof(buf), "%.4x", 0xab); break;
		}
		char name[32];
		snprintf(name, sizeof(name), "format case %u", i);
		CHECK_STR(buf, cases[i].expected, name);
	}
	/* Size 4 leaves room for three characters and the terminator, yet the result counts all nine
	   of "truncated". */
	CHECK_EQ(snprintf(buf, 4, "%s", "truncated"), 9, "snprintf returns the full length");
	CHECK_STR(buf, "tru", "snprintf truncates and terminates");
	CHECK_EQ(printf("printf reaches the serial line\n"), 31, "printf returns its length");
}

int main(int argc, char **argv, char **envp)
{
	check_start(argc, argv, envp);
	check_syscalls();
	check_strings();
	check_format();
	return quarn_test_finish();
}
