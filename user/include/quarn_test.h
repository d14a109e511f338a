/*
 * Checks for test programs run by the boot tests. Each failed check prints
 * "FAIL name: expected X got Y"; quarn_test_finish prints the closing line
 * "N passed, M failed" that the harness looks for and restarts the machine,
 * which ends the emulator's run cleanly.
 */
#ifndef QUARN_USER_QUARN_TEST_H
#define QUARN_USER_QUARN_TEST_H

#ifdef __cplusplus
extern "C" {
#endif

void quarn_check_eq(long long actual, long long expected, const char *name);
void quarn_check_str(const char *actual, const char *expected, const char *name);
void quarn_check(int condition, const char *name);
/* Print the closing line and restart; returns only if the restart fails. */
int quarn_test_finish(void);
/* Restart the machine once the console has sent all it holds. */
int quarn_test_restart(void);

#ifdef __cplusplus
}
#endif

#define CHECK_EQ(actual, expected, name) \
	quarn_check_eq((long long)(actual), (long long)(expected), (name))
#define CHECK_STR(actual, expected, name) quarn_check_str((actual), (expected), (name))
#define CHECK(condition, name) quarn_check(!!(condition), (name))

#endif
