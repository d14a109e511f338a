/*
 * Futexes from user mode, as the first program (pid 1, root): waits and
 * wakes with their errors, bitsets and wake order, wake-op, words shared
 * through a file page or kept private, priority-inheriting locks with the
 * boost /proc shows and its chains, requeue-PI checks, robust lists at
 * exit and the thread-id word cleared at a thread's exit.
 *
 * proc is the root here (proc_as_root in proc_text.h): a process's
 * files are "/<pid>/...", the sysctl files "/sys/kernel/...". Shared words
 * live in a memfd mapping inherited across fork.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "proc_text.h"

/* Checks the futex system call by its raw return values, where an error is a negative number,
   using o32 call numbers that start at 4000. Threads sharing this address space wait on static
   words, while forked children use words in one memfd page that main maps before the first test. A
   test starts a waiter, sleeps a few milliseconds so that it can queue, acts on the word and then
   checks the return value, the word and the waiter's result. Children report through their exit
   status, and priority boosts are read back from /proc. The tests run in sequence and reuse words
   and stacks, so each must leave no waiter behind. */
#define SYS_exit 4001
#define SYS_kill 4037
#define SYS_wait4 4114
#define SYS_sched_setscheduler 4160
#define SYS_sched_yield 4162
#define SYS_gettid 4222
#define SYS_futex 4238
#define SYS_syslog 4103
#define SYS_set_robust_list 4309
#define SYS_get_robust_list 4310
#define SYS_memfd_create 4354
#define SYS_rt_sigaction 4194
#define SYS_tgkill 4266
#define SYS_ftruncate 4093

#define EPERM 1
#define EINTR 4
#define EAGAIN 11
#define EINVAL 22
/* MIPS numbering, which differs from the generic table for the larger codes: EDEADLK is 45 rather
   than 35, ENOSYS 89 rather than 38 and ETIMEDOUT 145 rather than 110. SIGUSR1 and MAP_ANONYMOUS
   below are MIPS values too. */
#define EDEADLK 45
#define ENOSYS 89
#define ETIMEDOUT 145

#define SIGKILL 9
#define SIGUSR1 16
#define SA_RESTART 0x10000000
#define SCHED_NORMAL 0
#define SCHED_FIFO 1

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
/* ORed into a command. Private futexes are matched by address space and address, shared ones by
   the page behind the address, so a waiter and its waker must agree on this flag. */
#define FUTEX_PRIVATE 0x80
#define FUTEX_CLOCK_REALTIME 0x100

/* A PI or robust word keeps the owner's thread id in its low 30 bits, with bit 31 for waiters and
   bit 30 for a dead owner. The mask 0x3fffffff used below strips both flags. */
#define WAITERS 0x80000000u
#define OWNER_DIED 0x40000000u

#define PROT_RW 3
#define MAP_SHARED 1
#define MAP_PRIVATE 2
#define MAP_ANONYMOUS 0x800

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000
#define CLONE_SYSVSEM 0x40000
#define CLONE_CHILD_CLEARTID 0x200000

long thread_clone(unsigned long flags, void *stack_top, int *ptid, unsigned long tls, int *ctid,
		  int (*fn)(void *), void *arg);

/* The fourth argument has two meanings: a pointer to a timespec for the waiting commands, and a
   plain count for the requeue and wake-op commands. */
static long futex(volatile unsigned int *uaddr, int op, unsigned int val, long timeout_or_val2,
		  volatile unsigned int *uaddr2, unsigned int val3)
{
	return __syscall6(SYS_futex, (long)uaddr, op, (long)val, timeout_or_val2, (long)uaddr2, (long)val3);
}

/* Returns the raw wait status, so _exit(0) gives 0 and _exit(1) gives 256. If the wait itself
   fails, its negative error comes back, and a check against 0 fails as well. */
static long wait_child(int pid)
{
	int status = -1;
	long r = __syscall4(SYS_wait4, pid, (long)&status, 0, 0);
	return r == pid ? status : r;
}

/* The kernel's parameter structure is a single int, so the address of a local int will do. A pid
   of 0 means the calling thread. */
static long setscheduler(int pid, int policy, int priority)
{
	int param = priority;
	return __syscall3(SYS_sched_setscheduler, pid, policy, (long)&param);
}

static void *map(long len, int prot, int flags, int fd)
{
	return (void *)__syscall6(SYS_mmap, 0, len, prot, flags, fd, 0);
}

/* Field 18 is the priority: 20 for a normal task at nice 0 and -1 minus the real-time priority
   otherwise, so FIFO 50 reads as -51. */
static long stat_priority(int pid) { return stat_field(pid, 18); }

/* The words shared with children: one page of a memfd. */
struct shared_page {
	unsigned int word[16];
	unsigned int lock[4];
	unsigned int robust_word;
	unsigned int pad;
	/* A list node for the robust-list test. It lies 8 bytes after robust_word: the word is at
	   offset 80 and the node at 88. */
	unsigned int robust_entry[2];
};
static int memfd;
static struct shared_page *shared;

/* ---- Threads ---------------------------------------------------------------- */

#define THREAD_FLAGS (CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM)
/* Waiters use slots 0 to 3 by index; the signal and thread-id tests use slot 5. A slot may be used
   again just after its previous thread has finished, which the sleeps after each wake-up allow
   for. */
static char stacks[6][4096] __attribute__((aligned(8)));
static volatile unsigned int word_a, word_b;
/* waiting is set right before a thread sleeps. woken_order holds its rank among the woken threads,
   0 while it still waits, and a negative value if its wait failed. */
static volatile int waiting[6], woken_order[6], order;

struct waiter_args {
	int index;
	volatile unsigned int *word;
	unsigned int bitset;
	int rt_priority;
};
/* Static because a thread reads its entry after start_waiter may have moved on, so it can't live
   on that function's stack. */
static struct waiter_args args[6];

/* Sleeps on its word, expecting whatever value the word holds at that moment. A successful wait
   stores the next rank (1, 2, 3...); an error is stored below -100, so EAGAIN gives -111 and never
   looks like a rank. */
static int waiter_thread(void *arg)
{
	struct waiter_args *a = arg;
	/* The policy changes before the wait because a waiter's place in the queue follows its
	   priority at the time it queues. */
	if (a->rt_priority)
		setscheduler(0, SCHED_FIFO, a->rt_priority);
	waiting[a->index] = 1;
	long r = futex(a->word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, *a->word, 0, 0, a->bitset);
	woken_order[a->index] = r == 0 ? ++order : -100 + (int)r;
	return 0;
}

/* Starts waiter i on word and lets it fall asleep. */
static void start_waiter(int i, volatile unsigned int *word, unsigned int bitset, int rt_priority)
{
	args[i] = (struct waiter_args){i, word, bitset, rt_priority};
	waiting[i] = 0;
	woken_order[i] = 0;
	/* The stack grows downwards, so the thread gets the address just past the end of its slot. */
	thread_clone(THREAD_FLAGS, stacks[i] + sizeof(stacks[i]), 0, 0, 0, waiter_thread, &args[i]);
	while (!waiting[i])
		__syscall0(SYS_sched_yield);
	/* The flag is raised before the futex call, so seeing it doesn't prove that the thread is
	   queued. These 2 ms give it time to get there. */
	usleep(2000);
}

/* ---- Plain waits and wakes -------------------------------------------------- */

static void test_errors(void)
{
	/* Aligned to 8 so that the address plus 1 used below is certain to be misaligned. */
	static unsigned int word[2] __attribute__((aligned(8)));
	long one_ms[2] = {0, 1000000};
	word[0] = 7;
	CHECK_EQ(futex(&word[0], FUTEX_WAIT | FUTEX_PRIVATE, 8, 0, 0, 0), -EAGAIN, "WAIT on a changed word: EAGAIN");
	CHECK_EQ(futex(&word[0], FUTEX_WAIT, 8, 0, 0, 0), -EAGAIN, "a shared WAIT on a changed word: EAGAIN");
	CHECK_EQ(futex(&word[0], FUTEX_WAIT | FUTEX_PRIVATE, 7, (long)one_ms, 0, 0), -ETIMEDOUT,
		 "WAIT with 1 ms: ETIMEDOUT");
	/* Nanoseconds must stay below 10^9, so this is the smallest value that is refused. */
	long bad_ns[2] = {0, 1000000000};
	CHECK_EQ(futex(&word[0], FUTEX_WAIT | FUTEX_PRIVATE, 7, (long)bad_ns, 0, 0), -EINVAL,
		 "a timeout of 10^9 ns: EINVAL");
	CHECK_EQ(futex((unsigned int *)((char *)word + 1), FUTEX_WAKE, 1, 0, 0, 0), -EINVAL, "a misaligned word: EINVAL");
	CHECK_EQ(futex(&word[0], 2, 1, 0, 0, 0), -ENOSYS, "command 2: ENOSYS");
	/* 13 is one past FUTEX_CMP_REQUEUE_PI, the highest command defined above. */
	CHECK_EQ(futex(&word[0], 13, 1, 0, 0, 0), -ENOSYS, "command 13: ENOSYS");
	CHECK_EQ(futex(&word[0], FUTEX_WAKE | FUTEX_CLOCK_REALTIME, 1, 0, 0, 0), -ENOSYS,
		 "the real-time clock flag with WAKE: ENOSYS");
	CHECK_EQ(futex(&word[0], FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 7, 0, 0, 0), -EINVAL, "WAIT_BITSET 0: EINVAL");
	CHECK_EQ(futex(&word[0], FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 1, 0, 0, 0), -EINVAL, "WAKE_BITSET 0: EINVAL");
	CHECK_EQ(futex(&word[0], FUTEX_WAKE, 1, 0, 0, 0), 0, "WAKE without waiters: 0");
	CHECK_EQ(futex((unsigned int *)0x7ffff000, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0, 0, 0), -14,
		 "WAIT on an unmapped word: EFAULT");
	/* An absolute real-time timeout in the past. */
	long past[2] = {1, 0};
	/* WAIT_BITSET takes an absolute time, unlike WAIT, whose timeout is relative. One second after
	   the epoch has long passed, so the call returns without a real sleep. */
	CHECK_EQ(futex(&word[0], FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME | FUTEX_PRIVATE, 7, (long)past, 0, ~0u),
		 -ETIMEDOUT, "WAIT_BITSET on the real-time clock, past expiry: ETIMEDOUT");

	/* Words on pages not touched yet: the first read with page faults
	 * disabled fails, the page comes in, and the wait compares again. */
	unsigned int *fresh = map(4 * 4096, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1);
	CHECK_EQ(futex(&fresh[0], FUTEX_WAIT | FUTEX_PRIVATE, 1, 0, 0, 0), -EAGAIN,
		 "WAIT on a fresh private page (it reads 0): EAGAIN");
	/* 1024 words of 4 bytes are one page, so indexes 0, 1024, 2048 and 3072 each touch a page that
	   no earlier check has brought in. */
	CHECK_EQ(futex(&fresh[1024], FUTEX_WAIT, 1, 0, 0, 0), -EAGAIN, "a shared WAIT on a fresh page: EAGAIN");
	CHECK_EQ(futex(&fresh[2048], FUTEX_WAIT | FUTEX_PRIVATE, 0, (long)one_ms, 0, 0), -ETIMEDOUT,
		 "WAIT for 0 on a fresh page: queued, ETIMEDOUT");
	CHECK_EQ(futex(&fresh[3072], FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 0, "WAKE on a fresh page: 0");
}

static void test_bitsets_and_order(void)
{
	start_waiter(0, &word_a, 0x1, 0);
	/* A waiter is woken if the two bitsets share a bit: 0x1 & 0x2 is 0, while 0x1 & 0x3 is 1. */
	CHECK_EQ(futex(&word_a, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 1, 0, 0, 0x2), 0, "WAKE_BITSET 0x2 skips a 0x1 waiter");
	CHECK_EQ(futex(&word_a, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 1, 0, 0, 0x3), 1, "WAKE_BITSET 0x3 wakes it");
	usleep(1000);
	CHECK(woken_order[0] > 0, "the 0x1 waiter returned 0");

	/* Restarts the ranks, so the first thread woken from here on gets 1. */
	order = 0;
	for (int i = 0; i < 3; i++)
		start_waiter(i, &word_a, ~0u, 0);
	CHECK_EQ(futex(&word_a, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 1, "WAKE 1 of three");
	usleep(1000);
	CHECK_EQ(woken_order[0], 1, "the oldest waiter is woken");
	CHECK_EQ(woken_order[1] | woken_order[2], 0, "the others still wait");
	/* The count is compared after a waiter has been woken, so 0 acts like 1. */
	CHECK_EQ(futex(&word_a, FUTEX_WAKE | FUTEX_PRIVATE, 0, 0, 0, 0), 1, "WAKE 0 still wakes one");
	usleep(1000);
	CHECK_EQ(woken_order[1], 2, "the next oldest");
	/* Waiter 3 queues last but with FIFO 10, and the queue is sorted by priority before age. It
	   therefore overtakes waiter 2, which has waited since the loop above. */
	start_waiter(3, &word_a, ~0u, 10);
	CHECK_EQ(futex(&word_a, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 1, "WAKE 1 with a real-time waiter");
	usleep(1000);
	CHECK_EQ(woken_order[3], 3, "the real-time waiter goes first");
	CHECK_EQ(woken_order[2], 0, "the older normal one waits");
	/* The return value is the number woken, not the 10 asked for. This also empties word_a, which
	   the next test uses again. */
	CHECK_EQ(futex(&word_a, FUTEX_WAKE | FUTEX_PRIVATE, 10, 0, 0, 0), 1, "the last one");
	usleep(1000);
}

static void test_wake_op_and_requeue(void)
{
	order = 0;
	word_b = 5;
	start_waiter(0, &word_a, ~0u, 0);
	start_waiter(1, &word_b, ~0u, 0);
	/* add 1, wake on word_b if the old value > 0 */
	unsigned int op = 1u << 28 | 5u << 24 | 1u << 12 | 0;
	/* The code packs the operation in bits 28 to 30, the comparison in 24 to 27, the operand in 12
	   to 23 and the value to compare with in 0 to 11. Here the old value 5 becomes 6, and because
	   5 > 0 one waiter is woken on each word, which makes 2. */
	CHECK_EQ(futex(&word_a, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &word_b, op), 2,
		 "WAKE_OP add 1 / greater than 0 wakes on both words");
	CHECK_EQ(word_b, 6, "the second word is 6");
	usleep(1000);
	CHECK(woken_order[0] > 0 && woken_order[1] > 0, "both waiters returned");

	/* Unknown codes change nothing. */
	CHECK_EQ(futex(&word_a, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &word_b, 5u << 28 | 1u << 12), -ENOSYS,
		 "operation 5: ENOSYS");
	/* The word is read again after each refusal because the operation is done before the
	   comparison: a bad code found too late would already have changed it. */
	CHECK_EQ(word_b, 6, "operation 5 leaves the word");
	CHECK_EQ(futex(&word_a, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &word_b, 1u << 28 | 6u << 24 | 1u << 12), -ENOSYS,
		 "comparison 6: ENOSYS");
	CHECK_EQ(word_b, 6, "comparison 6 leaves the word");
	/* set with a shift: 1 << 4; equal to 6 is false */
	CHECK_EQ(futex(&word_a, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &word_b, 0x80000000u | 4u << 12 | 6), 0,
		 "WAKE_OP set 1 << 4, equal to 6, nobody waits");
	/* The top bit turns the operand into a shift count, so operand 4 stores 1 << 4 = 16 rather
	   than 4. */
	CHECK_EQ(word_b, 16, "the word is 16");

	/* Requeue: one woken, one moved to word_b, then woken there. */
	order = 0;
	word_a = 0;
	word_b = 0;
	start_waiter(0, &word_a, ~0u, 0);
	start_waiter(1, &word_a, ~0u, 0);
	/* The last argument is the value expected in word_a. It holds 0, so 1 must be refused with
	   both waiters left in place for the next call. */
	CHECK_EQ(futex(&word_a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, 1, &word_b, 1), -EAGAIN,
		 "CMP_REQUEUE with a changed word: EAGAIN");
	/* The result adds woken and moved waiters: 1 + 1 = 2. */
	CHECK_EQ(futex(&word_a, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, 1, &word_b, 0), 2, "CMP_REQUEUE wakes 1, moves 1");
	usleep(1000);
	CHECK_EQ(woken_order[0], 1, "the first is woken");
	CHECK_EQ(futex(&word_a, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 0, "nobody is left on the first word");
	CHECK_EQ(futex(&word_b, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 1, "the moved one wakes on the second");
	usleep(1000);
	CHECK_EQ(woken_order[1], 2, "and returns");
}

/* ---- Shared and private keys ------------------------------------------------ */

static void test_shared_keys(void)
{
	shared->word[0] = 0;
	long pid = fork();
	if (pid == 0) {
		/* The same file page at another address. */
		unsigned int *again = map(4096, PROT_RW, MAP_SHARED, memfd);
		/* The child also checks that its second mapping has a different address, as the test would
		   otherwise not show that the key comes from the page. */
		_exit(futex(&again[0], FUTEX_WAIT, 0, 0, 0, 0) == 0 && again != &shared->word[0] ? 0 : 1);
	}
	long woken = 0;
	/* The parent can't see when the child is asleep, so it retries the wake every millisecond, up
	   to 50 times, until one waiter is reported. */
	for (int i = 0; i < 50 && !woken; i++) {
		usleep(1000);
		woken = futex(&shared->word[0], FUTEX_WAKE, 1, 0, 0, 0);
	}
	CHECK_EQ(woken, 1, "a file page mapped at two addresses in two processes shares a futex");
	CHECK_EQ(wait_child((int)pid), 0, "the child was woken there");

	/* After fork each process has its own copy of this anonymous page. The private flag is left
	   out on both sides, so the separate memory alone must keep the futexes apart. */
	static unsigned int private_word;
	pid = fork();
	if (pid == 0) {
		futex(&private_word, FUTEX_WAIT, 0, 0, 0, 0);
		_exit(0);
	}
	usleep(5000);
	CHECK_EQ(futex(&private_word, FUTEX_WAKE, 1, 0, 0, 0), 0, "private anonymous copies do not share a futex");
	/* Nobody can wake the child on its own copy of the word, so it has to be killed before it can
	   be reaped. */
	__syscall2(SYS_kill, pid, SIGKILL);
	wait_child((int)pid);
}

/* ---- Signals during a wait ------------------------------------------------- */

static volatile int usr1_seen;
static volatile unsigned int signal_word;
/* The signal is sent to this thread by id. Sent to the process as a whole, it could be handled by
   the helper thread and leave the wait undisturbed. */
static int main_tid;

static void count_usr1(int sig)
{
	(void)sig;
	usr1_seen++;
}

static long set_usr1_action(void (*handler)(int), unsigned int flags)
{
	/* The MIPS kernel layout, with the flags before the handler. The mask is 4 words, the 16 bytes
	   passed as the last argument of the call. */
	struct {
		unsigned int flags;
		void (*handler)(int);
		unsigned int mask[4];
	} action = {flags, handler, {0, 0, 0, 0}};
	return __syscall4(SYS_rt_sigaction, SIGUSR1, (long)&action, 0, 16);
}

/* Interrupts the main thread's wait with SIGUSR1, then wakes the word
 * once the wait had time to start again. */
static int signal_thread(void *arg)
{
	(void)arg;
	usleep(2000);
	__syscall3(SYS_tgkill, getpid(), main_tid, SIGUSR1);
	usleep(2000);
	/* Needed when the wait restarts, as nothing else would end it. After EINTR the waiter is gone
	   and this wakes nobody. */
	futex(&signal_word, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0);
	return 0;
}

static long wait_with_signal(unsigned int flags, long timeout)
{
	usr1_seen = 0;
	set_usr1_action(count_usr1, flags);
	thread_clone(THREAD_FLAGS, stacks[5] + sizeof(stacks[5]), 0, 0, 0, signal_thread, 0);
	long r = futex(&signal_word, FUTEX_WAIT | FUTEX_PRIVATE, 0, timeout, 0, 0);
	/* The helper sends its signal at about 2 ms and its wake at about 4 ms. This pause lets it
	   finish, so that a late wake can't end the next wait and stack slot 5 is free again. */
	usleep(5000);
	return r;
}

static void test_signals(void)
{
	/* One second is far longer than the helper's 4 ms, so the timeout can't be what ends the wait. */
	long long_wait[2] = {1, 0};
	main_tid = (int)__syscall0(SYS_gettid);
	signal_word = 0;
	CHECK_EQ(wait_with_signal(0, 0), -EINTR, "a handled signal ends a wait without timeout: EINTR");
	CHECK_EQ(usr1_seen, 1, "the handler ran");
	CHECK_EQ(wait_with_signal(SA_RESTART, 0), 0, "with SA_RESTART the wait starts again and is woken");
	CHECK_EQ(usr1_seen, 1, "the handler ran once");
	CHECK_EQ(wait_with_signal(0, (long)long_wait), -EINTR, "a handled signal ends a timed wait: EINTR");
	CHECK_EQ(usr1_seen, 1, "its handler ran");
	/* A null handler restores the default action. */
	set_usr1_action(0, 0);
}

/* ---- Priority inheritance --------------------------------------------------- */

static void test_pi_basics(void)
{
	static unsigned int lock;
	/* The main thread's id, which the kernel writes into a PI word as its owner. */
	int self = (int)__syscall0(SYS_gettid);
	lock = 0;
	CHECK_EQ(futex(&lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), 0, "LOCK_PI on a free word");
	CHECK_EQ(lock, self, "the word holds the caller's id");
	CHECK_EQ(futex(&lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), -EDEADLK, "LOCK_PI on one's own id: EDEADLK");
	CHECK_EQ(futex(&lock, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), -EDEADLK, "TRYLOCK_PI on one's own id");
	CHECK_EQ(futex(&lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), 0, "UNLOCK_PI");
	CHECK_EQ(lock, 0, "the word is 0");
	/* Stands for an owner that is neither the caller nor a living thread, so no task may have this
	   id. */
	lock = 12345;
	CHECK_EQ(futex(&lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), -EPERM, "UNLOCK_PI by a non-owner: EPERM");
	CHECK_EQ(futex(&lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, 0, 0, 0), -3, "LOCK_PI with a missing owner: ESRCH");
	lock = 0;
	CHECK_EQ(futex(&lock, FUTEX_WAKE | FUTEX_PRIVATE, 1, 0, 0, 0), 0, "WAKE on a PI word without waiters");
	/* The requeue-PI command accepts a wake count of 1 and nothing else, because a PI lock can be
	   handed to just one waiter. */
	CHECK_EQ(futex(&word_a, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 2, 1, &lock, 0), -EINVAL,
		 "CMP_REQUEUE_PI with wake count 2: EINVAL");
	CHECK_EQ(futex(&lock, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 1, &lock, 0), -EINVAL,
		 "CMP_REQUEUE_PI onto the same word: EINVAL");
	CHECK_EQ(futex(&lock, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, 0, &lock, 0), -EINVAL,
		 "WAIT_REQUEUE_PI on the target itself: EINVAL");
}

/* Children of the PI tests: lock (or lock and then wait for another), hold
 * until told, unlock, exit with 0 when every call did what it should. */
static int pi_child(int fifo, unsigned int *take_first, unsigned int *then_block_on)
{
	/* Stays 1 while each call returns 0; &= keeps an early failure even if later calls succeed. */
	int ok = 1;
	if (fifo)
		setscheduler(0, SCHED_FIFO, fifo);
	if (take_first)
		ok &= futex(take_first, FUTEX_LOCK_PI, 0, 0, 0, 0) == 0;
	shared->word[8]++;
	/* Blocks while still holding take_first, if one was given. That is what links two locks into a
	   chain, and the locks are released in reverse order below. */
	ok &= futex(then_block_on, FUTEX_LOCK_PI, 0, 0, 0, 0) == 0;
	ok &= futex(then_block_on, FUTEX_UNLOCK_PI, 0, 0, 0, 0) == 0;
	if (take_first)
		ok &= futex(take_first, FUTEX_UNLOCK_PI, 0, 0, 0, 0) == 0;
	return ok ? 0 : 1;
}

static void test_pi_boost(void)
{
	/* The main thread's id equals the process id, so this value serves both for /proc and for
	   comparing lock words. */
	int self = (int)__syscall0(SYS_getpid);
	unsigned int *l1 = &shared->lock[0], *l2 = &shared->lock[1], *l3 = &shared->lock[2];
	*l1 = *l2 = *l3 = 0;
	shared->word[8] = 0;

	CHECK_EQ(futex(l1, FUTEX_LOCK_PI, 0, 0, 0, 0), 0, "the nice-0 holder locks");
	CHECK_EQ(stat_priority(self), 20, "the holder's priority before");
	long waiter = fork();
	if (waiter == 0)
		_exit(pi_child(50, 0, l1));
	usleep(5000);
	/* The holder takes over its waiter's priority: -1 - 50 = -51. */
	CHECK_EQ(stat_priority(self), -51, "a FIFO-50 waiter boosts the holder to -51");
	CHECK_EQ(*l1, (unsigned int)self | WAITERS, "the word has the waiters bit");
	CHECK_EQ(futex(l1, FUTEX_UNLOCK_PI, 0, 0, 0, 0), 0, "the holder unlocks");
	CHECK_EQ(stat_priority(self), 20, "and is 20 again");
	CHECK_EQ(wait_child((int)waiter), 0, "the waiter took and released the lock");
	/* The waiters and owner-died bits are masked off; an owner id of 0 means that nobody holds the
	   lock. */
	CHECK_EQ(*l1 & 0x3fffffff, 0, "the word is free");

	/* A chain: we hold l1, A holds l2 and waits for l1, B (FIFO 50) waits for l2. */
	*l1 = *l2 = 0;
	CHECK_EQ(futex(l1, FUTEX_LOCK_PI, 0, 0, 0, 0), 0, "the chain's first lock");
	/* A keeps its normal priority, so any boost seen on it or on the first holder must come from B
	   through the chain. */
	long a = fork();
	if (a == 0)
		_exit(pi_child(0, l2, l1));
	usleep(5000);
	long b = fork();
	if (b == 0)
		_exit(pi_child(50, 0, l2));
	usleep(5000);
	CHECK_EQ(stat_priority((int)a), -51, "the middle holder is boosted");
	CHECK_EQ(stat_priority(self), -51, "the chain boosts the first holder too");
	/* This undoes the chain from its far end: A gets l1, releases l1 and then l2, and B can take
	   l2. The children can't be reaped before this unlock. */
	CHECK_EQ(futex(l1, FUTEX_UNLOCK_PI, 0, 0, 0, 0), 0, "the first holder unlocks");
	CHECK_EQ(stat_priority(self), 20, "its boost ends");
	CHECK_EQ(wait_child((int)a), 0, "the middle task got both locks in turn");
	CHECK_EQ(wait_child((int)b), 0, "the top waiter got its lock");

	/* A chain longer than max_lock_depth: B waits for l3 (C), which waits
	 * for l2 (A), which waits for l1 (us): two steps past B's lock. */
	char saved[16];
	CHECK(read_text("/sys/kernel/max_lock_depth", saved, sizeof(saved)) > 0, "max_lock_depth reads");
	CHECK_STR(saved, "1024\n", "max_lock_depth is 1024");
	/* The limit applies to the whole system, so it is put back to 1024 after the loop. */
	CHECK(write_text("/sys/kernel/max_lock_depth", "1\n") > 0, "max_lock_depth set to 1");
	/* Twice at the same limit: the report comes once per limit value. */
	long first_b = 0;
	for (int round = 0; round < 2; round++) {
		*l1 = *l2 = *l3 = 0;
		CHECK_EQ(futex(l1, FUTEX_LOCK_PI, 0, 0, 0, 0), 0, "the deep chain's first lock");
		long a = fork();
		if (a == 0)
			_exit(pi_child(0, l2, l1));
		usleep(5000);
		long c = fork();
		if (c == 0)
			_exit(pi_child(0, l3, l2));
		usleep(5000);
		long b = fork();
		if (b == 0) {
			/* There is no cycle here. EDEADLK comes from walking more steps than the limit allows,
			   so B fails at once and can be reaped while l1 is still held. */
			long r = futex(l3, FUTEX_LOCK_PI, 0, 0, 0, 0);
			_exit(r == -EDEADLK ? 0 : 1);
		}
		/* The report is printed for the first round alone, so it must name that round's waiter. */
		if (!round)
			first_b = b;
		CHECK_EQ(wait_child((int)b), 0, "a chain beyond max_lock_depth: EDEADLK");
		CHECK_EQ(futex(l1, FUTEX_UNLOCK_PI, 0, 0, 0, 0), 0, "the deep chain's holder unlocks");
		CHECK_EQ(wait_child((int)a), 0, "its waiter finished");
		CHECK_EQ(wait_child((int)c), 0, "and the next one");
	}
	write_text("/sys/kernel/max_lock_depth", "1024\n");

	/* Static because 64 KiB is too much to put on the stack. */
	static char log[65536];
	/* Action 3 reads the kernel's log buffer. One byte is held back for the terminator, and an
	   error leaves an empty string. */
	long n = __syscall3(SYS_syslog, 3, (long)log, sizeof(log) - 1);
	log[n > 0 ? n : 0] = 0;
	const char *report = strstr(log, "Maximum lock depth 1 reached task: ");
	CHECK(report != 0, "the deep chain is reported with the limit");
	/* The search starts one character into the first match, so it finds just a second report. */
	CHECK(report && !strstr(report + 1, "Maximum lock depth 1 reached task: "), "once per limit value");
	char tail[24];
	/* For pid 42 this gives " (42)\n", 6 characters including the newline. The check below
	   compares them with the last 6 characters of the report line, and first makes sure that the
	   line is at least that long. */
	snprintf(tail, sizeof(tail), " (%ld)\n", first_b);
	const char *end = report ? strchr(report, '\n') : 0;
	CHECK(end && end - report >= (long)strlen(tail) &&
		      !strncmp(end + 1 - strlen(tail), tail, strlen(tail)),
	      "naming the waiter's pid");
}

static void test_requeue_pi(void)
{
	unsigned int *cond = &shared->word[4], *mutex = &shared->lock[3];
	*cond = 0;
	*mutex = 0;
	long pid = fork();
	if (pid == 0) {
		long r = futex(cond, FUTEX_WAIT_REQUEUE_PI, 0, 0, mutex, 0);
		int self = (int)__syscall0(SYS_getpid);
		/* Success needs both a 0 return and the child's own id in the mutex word, since the child
		   never locks the mutex itself. */
		int ok = r == 0 && (*mutex & 0x3fffffff) == (unsigned int)self;
		ok &= futex(mutex, FUTEX_UNLOCK_PI, 0, 0, 0, 0) == 0;
		_exit(ok ? 0 : 1);
	}
	usleep(5000);
	/* Such a waiter expects to return owning the lock, so a plain wake is refused instead of
	   letting it go without one. */
	CHECK_EQ(futex(cond, FUTEX_WAKE, 1, 0, 0, 0), -EINVAL, "WAKE on a requeue-PI waiter: EINVAL");
	/* The mutex is free, so the kernel takes it for the waiter and wakes it. That counts as 1,
	   although the requeue count is 0. */
	CHECK_EQ(futex(cond, FUTEX_CMP_REQUEUE_PI, 1, 0, mutex, 0), 1, "CMP_REQUEUE_PI hands the free lock to the waiter");
	CHECK_EQ(wait_child((int)pid), 0, "the waiter returns owning the PI lock");
}

/* ---- Robust lists and the thread-id word ------------------------------------- */

static void test_robust(void)
{
	/* The robust-list head is three 32-bit words: the first entry, the offset from an entry to its
	   lock word, and a pending entry. That is why 12 is the one length accepted. */
	unsigned int head[3];
	size_t len = 0;
	unsigned long got = 0;
	CHECK_EQ(__syscall2(SYS_set_robust_list, (long)head, 16), -EINVAL, "set_robust_list length 16: EINVAL");
	CHECK_EQ(__syscall2(SYS_set_robust_list, (long)head, 12), 0, "set_robust_list length 12");
	CHECK_EQ(__syscall3(SYS_get_robust_list, 0, (long)&got, (long)&len), 0, "get_robust_list");
	CHECK_EQ(got, (unsigned long)head, "it gives the head back");
	CHECK_EQ(len, 12, "and the length 12");
	CHECK_EQ(__syscall3(SYS_get_robust_list, 99999, (long)&got, (long)&len), -3, "get_robust_list of no task: ESRCH");
	/* The head is on this function's stack, so it is unregistered before the function returns and
	   the kernel can't follow a stale pointer at exit. */
	__syscall2(SYS_set_robust_list, 0, 12);

	shared->robust_word = 0;
	long pid = fork();
	if (pid == 0) {
		static unsigned int child_head[3];
		unsigned int self = (unsigned int)__syscall0(SYS_getpid);
		/* Builds a circular list of one entry, head to entry and back to head. The offset is 80 -
		   88 = -8, stored as an unsigned word. */
		shared->robust_entry[0] = (unsigned int)child_head;
		child_head[0] = (unsigned int)shared->robust_entry;
		child_head[1] = (unsigned int)((char *)&shared->robust_word - (char *)shared->robust_entry);
		child_head[2] = 0;
		/* Registered before robust_word is written, because the parent starts to wait as soon as
		   that word is nonzero. */
		__syscall2(SYS_set_robust_list, (long)child_head, 12);
		/* The waiters bit is set by hand: at exit the kernel wakes someone just if the bit is set,
		   and the parent's plain WAIT doesn't set it. */
		shared->robust_word = self | WAITERS;
		/* Gives the parent time to fall asleep on the word before the exit changes it. */
		usleep(20000);
		_exit(0);
	}
	while (!shared->robust_word)
		__syscall0(SYS_sched_yield);
	unsigned int held = shared->robust_word;
	CHECK_EQ(futex(&shared->robust_word, FUTEX_WAIT, held, 0, 0, 0), 0,
		 "a robust lock's waiter is woken when its owner exits");
	/* The owner's id is cleared and bit 30 added, which leaves 0xC0000000. */
	CHECK_EQ(shared->robust_word, WAITERS | OWNER_DIED, "the word keeps the waiters bit and gets bit 30");
	wait_child((int)pid);
}

static volatile int clear_tid_word;
static int exiting_thread(void *arg)
{
	(void)arg;
	/* Keeps the thread alive until its creator has stored the thread id in the word and gone to
	   sleep on it. */
	usleep(5000);
	return 0;
}

static void test_clear_child_tid(void)
{
	clear_tid_word = -1;
	long tid = thread_clone(THREAD_FLAGS | CLONE_CHILD_CLEARTID, stacks[5] + sizeof(stacks[5]), 0, 0,
				(int *)&clear_tid_word, exiting_thread, 0);
	CHECK(tid > 1, "a thread with CLONE_CHILD_CLEARTID");
	/* Must happen before the thread exits, or it would overwrite the 0 written by the kernel and
	   the wait below would never end. */
	clear_tid_word = (int)tid;
	/* Without the private flag because the kernel's wake at thread exit uses the shared form; a
	   private waiter would not be found. */
	long r = futex((volatile unsigned int *)&clear_tid_word, FUTEX_WAIT, (unsigned int)tid, 0, 0, 0);
	CHECK_EQ(r, 0, "its exit wakes a waiter on the word");
	CHECK_EQ(clear_tid_word, 0, "and clears it");
}

int main(void)
{
	proc_as_root();
	memfd = (int)__syscall2(SYS_memfd_create, (long)"futex", 0);
	CHECK(memfd >= 0, "memfd_create");
	/* A new memfd is empty, and touching a page beyond its end raises SIGBUS, so it gets its one
	   page before use. */
	__syscall2(SYS_ftruncate, memfd, 4096);
	shared = map(4096, PROT_RW, MAP_SHARED, memfd);
	/* The raw call returns an error as a small negative number, which fails the first test; valid
	   user addresses lie below 2 GiB and stay positive. */
	CHECK((long)shared > 0 && (long)shared < 0x7fff0000, "the shared page maps");

	test_errors();
	test_bitsets_and_order();
	test_wake_op_and_requeue();
	test_shared_keys();
	test_signals();
	test_pi_basics();
	test_pi_boost();
	test_requeue_pi();
	test_robust();
	test_clear_child_tid();
	return quarn_test_finish();
}
