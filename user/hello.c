/* The smallest program of the test user space: greet and check the start. */
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv, char **envp)
{
	printf("hello from %s (pid %d)\n", argc > 0 ? argv[0] : "?", getpid());
	CHECK(argc >= 1, "argc counts the program name");
	CHECK(argv[argc] == 0, "argv ends with NULL");
	CHECK(envp != 0, "envp follows argv");
	CHECK_EQ(strlen("quarn"), 5, "strlen");
	char buf[32];
	snprintf(buf, sizeof(buf), "%5d|%-3s|%#x|%lld", 42, "ab", 255, -1234567890123ll);
	CHECK_STR(buf, "   42|ab |0xff|-1234567890123", "snprintf");
	return quarn_test_finish();
}
