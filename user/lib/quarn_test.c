#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>

static int passed, failed;

void quarn_check_eq(long long actual, long long expected, const char *name)
{
	if (actual == expected) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL %s: expected %lld (0x%llx) got %lld (0x%llx)\n", name, expected,
	       (unsigned long long)expected, actual, (unsigned long long)actual);
}

void quarn_check_str(const char *actual, const char *expected, const char *name)
{
	if (actual && expected && !strcmp(actual, expected)) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL %s: expected \"%s\" got \"%s\"\n", name, expected ? expected : "(null)",
	       actual ? actual : "(null)");
}

void quarn_check(int condition, const char *name)
{
	if (condition) {
		passed++;
		return;
	}
	failed++;
	printf("FAIL %s\n", name);
}

int quarn_test_finish(void)
{
	printf("%d passed, %d failed\n", passed, failed);
	reboot(RB_AUTOBOOT);
	return failed ? 1 : 0;
}
