/* Formatted output straight to file descriptors: no buffering, no FILE. */
#ifndef QUARN_USER_STDIO_H
#define QUARN_USER_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EOF (-1)

/* The attribute numbers the format argument and the first checked value, so the compiler can
   compare the two. */
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int dprintf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* By the C standard, size includes the final zero byte, and the result is the length the full text
   needs, so a result of size or more means truncation. */
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vprintf(const char *fmt, va_list args);
int vdprintf(int fd, const char *fmt, va_list args);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int puts(const char *s);
int putchar(int c);

#ifdef __cplusplus
}
#endif

#endif
