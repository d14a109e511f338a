/*
 * The helpers the user-mode memory tests share: a /proc/meminfo figure
 * and a pause that lets the kernel's deferred work run.
 */
#ifndef QUARN_TESTS_MM_CALLS_H
#define QUARN_TESTS_MM_CALLS_H

/* The figure after KEY ("SUnreclaim:") in /proc/meminfo, in kB; -1 where
 * the file or the key is missing. */
long meminfo_kb(const char *key);
/* Sleep MS milliseconds. */
void pause_ms(long ms);

#endif
