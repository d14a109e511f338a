/*
 * Declares process exit, number parsing and environment lookup; quarn_test_finish relies on getenv
 * to choose between a results file and the console.
 */
#ifndef QUARN_USER_STDLIB_H
#define QUARN_USER_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

__attribute__((noreturn)) void exit(int status);
__attribute__((noreturn)) void abort(void);
int atoi(const char *s);
long strtol(const char *s, char **end, int base);
unsigned long strtoul(const char *s, char **end, int base);
char *getenv(const char *name);

#ifdef __cplusplus
}
#endif

#endif
