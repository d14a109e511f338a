/* A C program on musl, run as /init: formatted floating-point output,
 * malloc and mmap, fork and wait, the clocks, threads with thread-local
 * data, a mutex and a condition variable, a signal handler. Prints
 * "N passed, M failed" and restarts the board. */
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "musl_check.h"

/* Exercises the C library from the formatting code up to threads and signals, with main running
   six independent groups in a fixed order. Formatted text goes through check_text, which renders
   into a local buffer and compares; other results go straight to CHECK. The process group passes
   data through a pipe, the thread group through counters guarded by one mutex, and the signal
   group through a flag set by its handler. main returns the value of musl_check_finish. */
static void check_text(const char *expected, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

#include <stdarg.h>
/* The format attribute sits on the separate prototype because GCC rejects it after the declarator
   of a definition. Output is cut at 127 characters, so a longer expected text could never match. */
static void check_text(const char *expected, const char *fmt, ...)
{
	char got[128];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(got, sizeof(got), fmt, ap);
	va_end(ap);
	CHECK(strcmp(got, expected) == 0, "format \"%s\": expected \"%s\", got \"%s\"", fmt, expected, got);
}

static void formatting(void)
{
	/* volatile makes the program load these values at run time, so the conversions cannot be
	   folded at compile time. 5e-324 is the smallest subnormal double, which %g shows as
	   4.94066e-324. */
	volatile double third = 1.0 / 3.0, big = 1e300, tiny = 5e-324, neg = -2.5;
	volatile float f = 0.1f;
	check_text("3.141593", "%f", M_PI);
	check_text("0.333333", "%f", third);
	check_text("-2.500", "%.3f", neg);
	check_text("1.000000e+300", "%e", big);
	check_text("4.94066e-324", "%g", tiny);
	/* 0.1f is not exactly 0.1; widening it to double exposes the float's rounding error in the
	   ninth decimal. */
	check_text("0.100000001490116", "%.15f", (double)f);
	check_text("inf -inf nan", "%f %f %f", INFINITY, -INFINITY, NAN);
	check_text("12345678901234567890", "%llu", 12345678901234567890ull);
	check_text("-9223372036854775808", "%lld", (long long)INT64_MIN);
	check_text("1.4142135623730951", "%.17g", sqrt(2.0));
	check_text("2.718282", "%f", exp(1.0));
	double parsed = strtod("6.02214076e23", NULL);
	check_text("6.022141e+23", "%e", parsed);
	/* The quotient is about 6022.14, and the cast drops the fraction, so small rounding errors in
	   the parse or division do not matter. */
	CHECK((long long)(parsed / 1e20) == 6022, "%lld", (long long)(parsed / 1e20));
}

static void memory(void)
{
	/* Small blocks from the heap, a large one that musl maps. */
	char *blocks[64];
	for (int i = 0; i < 64; i++) {
		/* Sizes run from 24 to 2544 bytes, and each block is filled with its own index, which
		   identifies its owner later. */
		blocks[i] = malloc(24 + i * 40);
		CHECK(blocks[i] != NULL, "malloc %d", i);
		if (blocks[i])
			memset(blocks[i], i, 24 + i * 40);
	}
	int intact = 1;
	/* Looks at the first and last byte of each block, index 23 + i * 40 being the last, where an
	   overlapping neighbour would show. */
	for (int i = 0; i < 64; i++)
		if (blocks[i] && (blocks[i][0] != i || blocks[i][23 + i * 40] != i))
			intact = 0;
	CHECK(intact, "heap blocks overwrite each other");
	/* Only even blocks are released, leaving holes between live ones; block 1 must survive for the
	   realloc below. */
	for (int i = 0; i < 64; i += 2)
		free(blocks[i]);
	char *big = malloc(1 << 20);
	CHECK(big != NULL, "malloc of 1 MiB");
	if (big) {
		big[0] = 1;
		big[(1 << 20) - 1] = 2;
		CHECK(big[0] + big[(1 << 20) - 1] == 3, "1 MiB block");
		free(big);
	}
	/* Block 1 was 64 bytes long, so indexes 0 and 63 are the two ends of the old contents and both
	   must still hold 1. */
	char *grown = realloc(blocks[1], 100000);
	CHECK(grown && grown[0] == 1 && grown[63] == 1, "realloc keeps the contents");
	free(grown);

	size_t len = 5 * 4096;
	unsigned char *map = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED, "mmap: errno %d", errno);
	if (map != MAP_FAILED) {
		CHECK(map[0] == 0 && map[len - 1] == 0, "anonymous pages are zero");
		/* Page number k gets the value k + 1, so page 4 reads 5 and page 2 reads 3 after page 1 is
		   removed. */
		for (size_t i = 0; i < len; i += 4096)
			map[i] = (unsigned char)(i / 4096 + 1);
		CHECK(map[4 * 4096] == 5, "last page");
		CHECK(munmap(map + 4096, 4096) == 0, "munmap of a page in the middle: errno %d", errno);
		CHECK(map[2 * 4096] == 3, "pages after the hole");
		/* The range still includes the hole made above; munmap accepts pages that are not mapped. */
		CHECK(munmap(map, len) == 0, "munmap: errno %d", errno);
	}
}

static void processes(void)
{
	int pipefd[2];
	CHECK(pipe(pipefd) == 0, "pipe: errno %d", errno);
	double shared = 1.5;
	pid_t child = fork();
	if (child == 0) {
		/* The child has its own copy of the data. */
		shared *= 4;
		char text[32];
		int n = snprintf(text, sizeof(text), "%.1f", shared);
		/* Sends three bytes without a terminator; the parent's zero-filled buffer supplies it. */
		write(pipefd[1], text, n);
		/* _exit skips the stdio flush, so output buffered before the fork is not printed a second
		   time by the child. */
		_exit(7);
	}
	CHECK(child > 0, "fork: errno %d", errno);
	/* With the parent's write end closed, a child that dies without writing gives end of file
	   instead of a read that blocks forever. */
	close(pipefd[1]);
	char text[32] = "";
	ssize_t n = read(pipefd[0], text, sizeof(text) - 1);
	CHECK(n == 3 && strcmp(text, "6.0") == 0, "the child's text: %zd \"%s\"", n, text);
	int status = 0;
	pid_t waited = waitpid(child, &status, 0);
	CHECK(waited == child, "waitpid: %d (errno %d)", (int)waited, errno);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 7, "status 0x%x", status);
	CHECK(shared == 1.5, "the parent's copy changed: %f", shared);
	CHECK(getppid() == 0 || getpid() == 1, "pid %d", (int)getpid());
}

static void clocks(void)
{
	struct timespec mono1, mono2, real;
	CHECK(clock_gettime(CLOCK_MONOTONIC, &mono1) == 0, "CLOCK_MONOTONIC: errno %d", errno);
	CHECK(clock_gettime(CLOCK_REALTIME, &real) == 0, "CLOCK_REALTIME: errno %d", errno);
	struct timespec pause = {0, 20 * 1000 * 1000};
	CHECK(nanosleep(&pause, NULL) == 0, "nanosleep: errno %d", errno);
	clock_gettime(CLOCK_MONOTONIC, &mono2);
	/* The nanosecond difference may be negative and the sum still holds: from 1.99 s to 2.01 s it
	   is 1 - 0.98 = 0.02. */
	double elapsed = (mono2.tv_sec - mono1.tv_sec) + (mono2.tv_nsec - mono1.tv_nsec) / 1e9;
	CHECK(elapsed >= 0.020 && elapsed < 1.0, "20 ms sleep took %f s", elapsed);
	struct timeval tv;
	CHECK(gettimeofday(&tv, NULL) == 0, "gettimeofday: errno %d", errno);
	time_t now = time(NULL);
	CHECK(now >= real.tv_sec && now - real.tv_sec < 5, "time %lld, realtime %lld", (long long)now,
	      (long long)real.tv_sec);
	struct tm tm;
	/* 1970 was not a leap year, so 365 days after the epoch is exactly the start of 1971. */
	time_t day = 86400 * 365;
	gmtime_r(&day, &tm);
	char when[64];
	strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &tm);
	check_text("1971-01-01 00:00:00", "%s", when);
	clock_t used = clock();
	CHECK(used != (clock_t)-1, "clock");
}

/* Guards total and finished; changed is signalled under it whenever finished grows. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static long total;
static int finished;
/* Each thread has its own copy, so the workers' stores must leave the main thread's 99 alone. */
static __thread int own;

static void *worker(void *arg)
{
	own = (int)(long)arg;
	for (int i = 0; i < 2000; i++) {
		pthread_mutex_lock(&lock);
		/* An unlocked read-add-write could lose updates between threads, which the exact total
		   checked after the joins would reveal. */
		total += own;
		pthread_mutex_unlock(&lock);
	}
	pthread_mutex_lock(&lock);
	finished++;
	pthread_cond_signal(&changed);
	pthread_mutex_unlock(&lock);
	/* Reads the thread-local value again after all the locking, so the four results add up to 10 +
	   20 + 30 + 40 = 100. */
	return (void *)(long)(own * 10);
}

static void threads(void)
{
	pthread_t t[4];
	int created = 0;
	own = 99;
	for (long i = 0; i < 4; i++)
		if (pthread_create(&t[i], NULL, worker, (void *)(i + 1)) == 0)
			created++;
	CHECK(created == 4, "%d threads created", created);
	pthread_mutex_lock(&lock);
	/* The predicate is tested under the lock, which covers spurious wakeups and workers that
	   finished before the wait began. Comparing with created avoids waiting for a thread that
	   never started. */
	while (finished < created)
		pthread_cond_wait(&changed, &lock);
	pthread_mutex_unlock(&lock);
	long joined = 0;
	for (int i = 0; i < created; i++) {
		void *result;
		CHECK(pthread_join(t[i], &result) == 0, "join %d", i);
		joined += (long)result;
	}
	CHECK(total == 2000 * (1 + 2 + 3 + 4), "total %ld", total);
	CHECK(joined == 100, "results %ld", joined);
	CHECK(own == 99, "the main thread's own value: %d", own);
}

static volatile sig_atomic_t caught;

static void on_usr1(int sig, siginfo_t *info, void *context)
{
	(void)context;
	/* 0 means the handler has not run, 1 that signal number and sender were right, -1 that one of
	   them was wrong. */
	caught = sig == SIGUSR1 && info->si_pid == getpid() ? 1 : -1;
}

static void signals(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_usr1;
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	CHECK(sigaction(SIGUSR1, &sa, NULL) == 0, "sigaction: errno %d", errno);
	sigset_t block, old;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	/* Blocking comes before the kill, so the signal has to stay pending; old keeps the mask to put
	   back. */
	sigprocmask(SIG_BLOCK, &block, &old);
	kill(getpid(), SIGUSR1);
	CHECK(caught == 0, "delivered while blocked");
	sigset_t pending;
	sigpending(&pending);
	CHECK(sigismember(&pending, SIGUSR1), "SIGUSR1 not pending");
	/* Restoring the mask unblocks the signal, and POSIX has it delivered before sigprocmask
	   returns, so caught can be tested at once. */
	sigprocmask(SIG_SETMASK, &old, NULL);
	CHECK(caught == 1, "handler result %d", (int)caught);
}

int main(void)
{
	printf("musl program: pid %d\n", (int)getpid());
	formatting();
	memory();
	processes();
	clocks();
	threads();
	signals();
	return musl_check_finish();
}
