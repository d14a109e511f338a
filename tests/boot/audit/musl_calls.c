/* The event files, locks, IPC and memory calls through musl's own
 * wrappers and records, run as /init: what a program built against the
 * board's C library sees. Prints "N passed, M failed" and restarts. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/sendfile.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "musl_check.h"

static void event_files(void)
{
	int e = eventfd(5, 0);
	uint64_t v = 0;
	/* Reading returns 5 and resets the counter to 0, so the eventfd is not readable when it joins
	   the epoll instance below. It becomes ready through the later write of 3. */
	CHECK(read(e, &v, 8) == 8 && v == 5, "eventfd read %llu", (unsigned long long)v);
	v = 0xffffffffffffffffULL;
	CHECK(write(e, &v, 8) == -1 && errno == EINVAL, "eventfd write of all ones: errno %d", errno);

	int ep = epoll_create1(EPOLL_CLOEXEC);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 0x1122334455667788ULL};
	CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, e, &ev) == 0, "epoll_ctl add: errno %d", errno);
	v = 3;
	write(e, &v, 8);
	struct epoll_event out[2];
	memset(out, 0, sizeof out);
	int n = epoll_wait(ep, out, 2, 100);
	CHECK(n == 1 && out[0].events == EPOLLIN && out[0].data.u64 == 0x1122334455667788ULL,
	      "epoll_wait: %d events %x data %llx", n, out[0].events, (unsigned long long)out[0].data.u64);
	CHECK(epoll_ctl(ep, EPOLL_CTL_ADD, ep, &ev) == -1 && errno == EINVAL, "epoll in itself: errno %d", errno);
	CHECK(epoll_wait(ep, out, 0, 0) == -1 && errno == EINVAL, "maxevents 0: errno %d", errno);
	/* Nested: an outer instance sees the inner one become ready, and a
	   blocked outer wait is woken through it. */
	int pp[2];
	pipe(pp);
	int inner = epoll_create1(0), outer = epoll_create1(0);
	struct epoll_event iev = {.events = EPOLLIN, .data.u32 = 11}, oev = {.events = EPOLLIN, .data.u32 = 22};
	epoll_ctl(inner, EPOLL_CTL_ADD, pp[0], &iev);
	CHECK(epoll_ctl(outer, EPOLL_CTL_ADD, inner, &oev) == 0, "an instance in another: errno %d", errno);
	/* outer already watches inner, so adding outer to inner would close a circle in which
	   readiness has no end. The kernel detects this when the item is added and refuses it with
	   ELOOP. */
	CHECK(epoll_ctl(inner, EPOLL_CTL_ADD, outer, &oev) == -1 && errno == ELOOP, "and back: errno %d", errno);
	CHECK(epoll_wait(outer, out, 2, 0) == 0, "nothing ready yet");
	pid_t w = fork();
	/* The child writes after 30 ms, when the parent is normally asleep in the outer wait. The 2000
	   ms limit there keeps a missed wake-up from hanging the run: the wait then returns 0 and the
	   check fails. */
	if (w == 0) {
		usleep(30000);
		write(pp[1], "z", 1);
		_exit(0);
	}
	memset(out, 0, sizeof out);
	n = epoll_wait(outer, out, 2, 2000);
	CHECK(n == 1 && out[0].data.u32 == 22, "the outer wait woken through the inner: %d %u", n, out[0].data.u32);
	/* The outer wait did not read the pipe, so its byte is still there and the level-triggered
	   inner instance goes on reporting it, here and to the poll below. */
	n = epoll_wait(inner, out, 2, 0);
	CHECK(n == 1 && out[0].data.u32 == 11, "the inner reports the pipe: %d", n);
	struct pollfd ip = {inner, POLLIN, 0};
	CHECK(poll(&ip, 1, 0) == 1 && ip.revents == POLLIN, "poll of a ready instance: %x", ip.revents);
	waitpid(w, NULL, 0);
	close(outer);
	close(inner);
	close(pp[0]);
	close(pp[1]);
	close(ep);
	close(e);

	int t = timerfd_create(CLOCK_MONOTONIC, 0);
	/* A zero interval and a first expiry after 20 ms make a one-shot timer. The time left must be
	   above 0 and at most 20 ms just after arming. No sleep is needed before the read, because a
	   blocking timerfd read waits for the expiry. */
	struct itimerspec its = {{0, 0}, {0, 20000000}}, old;
	CHECK(timerfd_settime(t, 0, &its, NULL) == 0, "timerfd_settime: errno %d", errno);
	CHECK(timerfd_gettime(t, &old) == 0 && old.it_value.tv_sec == 0 && old.it_value.tv_nsec > 0 &&
		      old.it_value.tv_nsec <= 20000000,
	      "timerfd_gettime: %lld.%09ld", (long long)old.it_value.tv_sec, old.it_value.tv_nsec);
	v = 0;
	CHECK(read(t, &v, 8) == 8 && v == 1, "a one-shot timerfd read after expiry: %llu", (unsigned long long)v);
	CHECK(timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0) == -1 && errno == EINVAL, "clock 2: errno %d", errno);
	close(t);

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	/* The signal has to be blocked before it is queued, or the default action of SIGUSR1 would end
	   the process. The read below consumes it, so unblocking afterwards finds nothing pending. */
	sigprocmask(SIG_BLOCK, &set, NULL);
	int s = signalfd(-1, &set, SFD_NONBLOCK);
	CHECK(s >= 0, "signalfd: errno %d", errno);
	union sigval sv = {.sival_int = 4242};
	sigqueue(getpid(), SIGUSR1, sv);
	struct signalfd_siginfo si[3];
	memset(si, 0, sizeof si);
	/* The read moves whole 128-byte records. 300 bytes have room for two of them, but one signal
	   is pending, so 128 comes back. */
	ssize_t got = read(s, si, 300);
	/* ssi_int and ssi_ptr both show 4242 because the int and the pointer of a sigval share the
	   same 32-bit word here. */
	CHECK(got == 128 && si[0].ssi_signo == SIGUSR1 && si[0].ssi_code == SI_QUEUE &&
		      si[0].ssi_pid == (uint32_t)getpid() && si[0].ssi_int == 4242 && si[0].ssi_ptr == 4242,
	      "signalfd record: %zd signo %u code %d pid %u int %d", got, si[0].ssi_signo, si[0].ssi_code,
	      si[0].ssi_pid, si[0].ssi_int);
	close(s);
	sigprocmask(SIG_UNBLOCK, &set, NULL);

	int p[2];
	pipe(p);
	fd_set r;
	FD_ZERO(&r);
	FD_SET(p[0], &r);
	struct timeval tv = {0, 30000};
	/* (musl's select keeps the caller's time as it was: its wrapper's own business.) */
	CHECK(select(p[0] + 1, &r, NULL, NULL, &tv) == 0 && !FD_ISSET(p[0], &r), "select of an empty pipe times out");
	struct timespec ts = {0, 20000000};
	struct pollfd pf = {p[0], POLLIN, 0};
	CHECK(ppoll(&pf, 1, &ts, NULL) == 0, "ppoll times out");
	close(p[1]);
	/* The pipe is empty and its last writer has closed, so there is no POLLIN to report. POLLHUP
	   arrives although events did not ask for it. */
	CHECK(poll(&pf, 1, 0) == 1 && pf.revents == POLLHUP, "POLLHUP unrequested: %x", pf.revents);
	close(p[0]);
}

/* Written by on_sigio while async_signals is running, so volatile makes the checks read the
   current value from memory. */
static volatile int sigio_seen, sigio_code, sigio_fd;
static void on_sigio(int sig, siginfo_t *si, void *uc)
{
	(void)sig;
	(void)uc;
	sigio_seen++;
	sigio_code = si->si_code;
	sigio_fd = si->si_fd;
}

/* SIGIO to the owner of an O_ASYNC pipe and inotify instance. */
static void async_signals(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_sigio;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGIO, &sa, NULL);
	int p[2];
	pipe(p);
	/* The owner is set before O_ASYNC is switched on, since without an owner there is nobody to
	   signal when data comes. */
	CHECK(fcntl(p[0], F_SETOWN, getpid()) == 0, "F_SETOWN: errno %d", errno);
	CHECK(fcntl(p[0], F_SETFL, O_ASYNC | O_NONBLOCK) == 0, "O_ASYNC: errno %d", errno);
	write(p[1], "a", 1);
	/* The signal is sent to the calling process itself and is not blocked, so the handler has run
	   by the time write returns. That is why the count can be checked without waiting. */
	CHECK(sigio_seen == 1, "a write signals the pipe's reader: %d", sigio_seen);
	close(p[0]);
	close(p[1]);

	int in = inotify_init1(IN_NONBLOCK);
	fcntl(in, F_SETOWN, getpid());
	fcntl(in, F_SETFL, O_ASYNC | O_NONBLOCK);
	inotify_add_watch(in, "/t", IN_CREATE);
	/* Clears the count of 1 left by the pipe. The watch mask is IN_CREATE alone, so the open and
	   close of the new file add no further signals and the expected count is 1 again. */
	sigio_seen = 0;
	close(open("/t/async", O_CREAT | O_WRONLY, 0644));
	CHECK(sigio_seen == 1, "an event signals the inotify owner: %d", sigio_seen);
	close(in);
	signal(SIGIO, SIG_DFL);
}

/* Empty on purpose: catching SIGUSR1 keeps it from ending the child that waits in F_SETLKW and
   lets that wait return EINTR. */
static void on_usr1(int sig) { (void)sig; }
static int lock_fd;
/* Asks for the range 0 to 99 that the process already holds through lock_fd, and passes 0 or the
   errno back as the thread's result. lock_fd has to be set before the thread starts. */
static void *lock_thread(void *arg)
{
	(void)arg;
	struct flock q = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 100};
	return (void *)(long)(fcntl(lock_fd, F_SETLK, &q) == 0 ? 0 : errno);
}

/* Many descriptors: select past the first word, poll past the inline entries. */
static void many_descriptors(void)
{
	int p[2];
	pipe(p);
	/* High numbers are chosen to reach deep into the sets: with 32-bit words, descriptor 700 is
	   bit 28 of word 21 (21 * 32 + 28). They stay below the 1024 that an fd_set can hold. */
	CHECK(dup2(p[0], 700) == 700 && dup2(p[1], 701) == 701, "dup2 to 700 and 701: errno %d", errno);
	fd_set r, w;
	FD_ZERO(&r);
	FD_ZERO(&w);
	FD_SET(700, &r);
	FD_SET(701, &w);
	struct timeval tv = {0, 0};
	CHECK(select(702, &r, &w, NULL, &tv) == 1 && !FD_ISSET(700, &r) && FD_ISSET(701, &w),
	      "select of descriptors 700 and 701");
	write(701, "x", 1);
	/* The select before this found 700 not ready and cleared its bit, so it has to be set again. */
	FD_SET(700, &r);
	CHECK(select(702, &r, NULL, NULL, &tv) == 1 && FD_ISSET(700, &r), "700 readable");
	static struct pollfd many[600];
	for (int i = 0; i < 600; i++) {
		/* Even records ask the read end for POLLIN, odd ones the write end for POLLOUT. The 0x7777
		   put into revents exposes a record that poll did not write. */
		many[i].fd = (i % 2) ? 701 : 700;
		many[i].events = (i % 2) ? POLLOUT : POLLIN;
		many[i].revents = 0x7777;
	}
	/* A closed descriptor does not fail the call; its record gets POLLNVAL and counts as ready.
	   The 600 are thus 300 readable records, 299 writable ones and this one. */
	many[599].fd = 650; /* closed */
	int n = poll(many, 600, 0);
	int bad = 0;
	for (int i = 0; i < 599; i++)
		if (many[i].revents != ((i % 2) ? POLLOUT : POLLIN))
			bad++;
	CHECK(n == 600 && bad == 0 && many[599].revents == POLLNVAL, "poll of 600 records: %d ready, %d wrong", n, bad);
	int ep = epoll_create1(0);
	int added = 0;
	/* An epoll item is identified by its open file together with its descriptor number. The same
	   pipe end can therefore be added 300 times through duplicates, and its single unread byte
	   makes them all ready. */
	for (int i = 0; i < 300; i++) {
		int d = dup(700);
		struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)d};
		if (d >= 0 && epoll_ctl(ep, EPOLL_CTL_ADD, d, &ev) == 0)
			added++;
	}
	static struct epoll_event out[400];
	n = epoll_wait(ep, out, 400, 0);
	CHECK(added == 300 && n == 300, "300 items of one pipe all ready: %d of %d", n, added);
	n = epoll_wait(ep, out, 7, 0);
	CHECK(n == 7, "maxevents 7 returns 7: %d", n);
	close(ep);
	/* Sweeps up the original pipe ends and the 300 duplicates, whose numbers were not kept. It
	   closes whatever else is open from 3 up too, so no descriptor may be carried across this
	   function. */
	for (int i = 3; i < 1024; i++)
		if (i != 700 && i != 701)
			close(i);
	close(700);
	close(701);
}

static void notify_and_locks(void)
{
	int in = inotify_init1(IN_NONBLOCK);
	int wd = inotify_add_watch(in, "/t", IN_CREATE);
	CHECK(wd == 1, "inotify_add_watch: %d errno %d", wd, errno);
	close(open("/t/fifteen-chars.", O_CREAT | O_WRONLY, 0644));
	char buf[256] __attribute__((aligned(8)));
	ssize_t n = read(in, buf, sizeof buf);
	struct inotify_event *ie = (struct inotify_event *)buf;
	/* The name has 14 characters and a terminator, 15 bytes, padded to 16. With the 16-byte header
	   the record is 32 bytes long. */
	CHECK(n == 32 && ie->wd == 1 && ie->mask == IN_CREATE && ie->len == 16 && !strcmp(ie->name, "fifteen-chars."),
	      "inotify record: %zd wd %d mask %x len %u", n, ie->wd, ie->mask, ie->len);
	close(in);

	int fd = open("/t/locked", O_CREAT | O_RDWR, 0644);
	struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 100};
	CHECK(fcntl(fd, F_SETLK, &fl) == 0, "F_SETLK: errno %d", errno);
	pid_t child = fork();
	if (child == 0) {
		/* fcntl locks are not inherited across fork, so the child meets the parent's lock on bytes
		   0 to 99 as a stranger's. A bit in bad marks the step that failed, and the exit status
		   printed by the parent shows it. */
		int cfd = open("/t/locked", O_RDWR);
		struct flock q = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 50, .l_len = 10};
		int bad = 0;
		if (fcntl(cfd, F_GETLK, &q) != 0 || q.l_type != F_WRLCK || q.l_start != 0 || q.l_len != 100 ||
		    q.l_pid != getppid())
			bad |= 1;
		struct flock o = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 200, .l_len = 10};
		if (fcntl(cfd, F_OFD_GETLK, &o) != 0 || o.l_type != F_UNLCK || o.l_start != 200)
			bad |= 2;
		/* F_GETLK has overwritten q with the lock in the way, so this asks for a write lock on
		   bytes 0 to 99 and not for the read lock on 50 to 59 set up above. It conflicts just the
		   same. */
		if (fcntl(cfd, F_SETLK, &q) != -1 || (errno != EAGAIN && errno != EACCES))
			bad |= 4;
		/* flock and fcntl locks do not see each other on a local file, so the exclusive flock
		   succeeds while the parent's write lock stands. */
		if (flock(cfd, LOCK_EX | LOCK_NB) != 0)
			bad |= 8;
		_exit(bad);
	}
	int status;
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the other process's view of the locks: %x", status);
	/* A waiting F_SETLKW ends with EINTR when a handled signal comes. */
	child = fork();
	if (child == 0) {
		struct sigaction sa;
		/* Zeroed flags leave out SA_RESTART. With it the kernel would restart the lock wait after
		   the handler, and the child would go on waiting for the parent's lock. */
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = on_usr1;
		sigaction(SIGUSR1, &sa, NULL);
		int cfd = open("/t/locked", O_RDWR);
		struct flock q = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 10, .l_len = 1};
		int r = fcntl(cfd, F_SETLKW, &q);
		_exit(r == -1 && errno == EINTR ? 0 : 1);
	}
	usleep(50000);
	kill(child, SIGUSR1);
	waitpid(child, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "F_SETLKW interrupted: EINTR (%x)", status);
	/* A thread shares the process's locks: no conflict with itself. */
	pthread_t th;
	/* Starts non-null, so a join that delivered no result would fail the check too. */
	void *tr = (void *)1;
	lock_fd = fd;
	pthread_create(&th, NULL, lock_thread, NULL);
	pthread_join(th, &tr);
	CHECK(tr == NULL, "a thread's F_SETLK on its process's own range: %ld", (long)tr);
	char path[64], text[512];
	/* The lock list is read through /proc and not by opening /t/locked again. Closing a second
	   descriptor of the locked file would drop the process's fcntl locks on it. */
	snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
	int f = open(path, O_RDONLY);
	n = read(f, text, sizeof text - 1);
	close(f);
	text[n > 0 ? n : 0] = 0;
	struct stat st;
	fstat(fd, &st);
	char want[128];
	snprintf(want, sizeof want, "lock:\t1: POSIX  ADVISORY  WRITE %d %02x:%02x:%lu 0 99\n", (int)getpid(),
		 major(st.st_dev), minor(st.st_dev), (unsigned long)st.st_ino);
	CHECK(strstr(text, want) != NULL, "fdinfo has \"%s\": %s", want, text);
	/* A thousand separate ranges, then one unlock to the end. */
	int many_ok = 1;
	/* The one-byte ranges start at 1000, 1002 and so on up to 2998. The free byte between
	   neighbours and the alternating types keep them from merging, so 1000 new entries join the
	   one on 0 to 99 and make the 1001 counted below. */
	for (int i = 0; i < 1000; i++) {
		struct flock one = {.l_type = (short)((i % 2) ? F_RDLCK : F_WRLCK), .l_whence = SEEK_SET,
				    .l_start = 1000 + 2 * i, .l_len = 1};
		if (fcntl(fd, F_SETLK, &one) != 0)
			many_ok = 0;
	}
	CHECK(many_ok, "1000 separate locks");
	f = open(path, O_RDONLY);
	static char big_text[65536];
	n = read(f, big_text, sizeof big_text - 1);
	close(f);
	big_text[n > 0 ? n : 0] = 0;
	int lines = 0;
	for (char *q = big_text; (q = strstr(q, "lock:")); q++)
		lines++;
	CHECK(lines == 1001, "fdinfo lists 1001 locks: %d", lines);
	/* A length of 0 means up to the largest offset, so this one request covers the first range and
	   the thousand small ones. */
	struct flock all = {.l_type = F_UNLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
	CHECK(fcntl(fd, F_SETLK, &all) == 0, "one unlock to the end");
	f = open(path, O_RDONLY);
	n = read(f, big_text, sizeof big_text - 1);
	close(f);
	big_text[n > 0 ? n : 0] = 0;
	CHECK(strstr(big_text, "lock:") == NULL, "no lock is left");
	close(fd);

	CHECK(setxattr("/t/locked", "trusted.k", "abc", 3, XATTR_CREATE) == 0, "setxattr: errno %d", errno);
	char val[8];
	CHECK(getxattr("/t/locked", "trusted.k", val, sizeof val) == 3 && !memcmp(val, "abc", 3), "getxattr");
	CHECK(setxattr("/t/locked", "trusted.k", "abc", 3, XATTR_CREATE) == -1 && errno == EEXIST, "EEXIST");
}

static int undo_set;
static void *undo_thread(void *arg)
{
	(void)arg;
	struct sembuf up = {0, 1, SEM_UNDO};
	return (void *)(long)semop(undo_set, &up, 1);
}

static void ipc(void)
{
	/* Threads share the undo list: a thread's exit applies nothing. */
	undo_set = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
	pthread_t th;
	void *res = (void *)1;
	pthread_create(&th, NULL, undo_thread, NULL);
	pthread_join(th, &res);
	CHECK(res == NULL && semctl(undo_set, 0, GETVAL) == 1, "a thread's SEM_UNDO +1 stays after it ends: %d",
	      semctl(undo_set, 0, GETVAL));
	pid_t u = fork();
	/* The child starts from 1 and reaches 3 with its own +1 and its thread's. It does not share
	   the parent's undo list, so its exit takes back those two and the value returns to 1, with
	   the parent's +1 still in place. */
	if (u == 0) {
		struct sembuf up = {0, 1, SEM_UNDO};
		semop(undo_set, &up, 1);
		pthread_create(&th, NULL, undo_thread, NULL);
		pthread_join(th, NULL);
		_exit(semctl(undo_set, 0, GETVAL) == 3 ? 0 : 1);
	}
	int us;
	waitpid(u, &us, 0);
	CHECK(WIFEXITED(us) && WEXITSTATUS(us) == 0 && semctl(undo_set, 0, GETVAL) == 1,
	      "a process's exit undoes its threads' +2 together: %d", semctl(undo_set, 0, GETVAL));
	semctl(undo_set, 0, IPC_RMID);

	int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	struct {
		long type;
		char text[16];
	} m = {7, "sixteen bytes.."};
	CHECK(msgsnd(q, &m, 16, 0) == 0, "msgsnd: errno %d", errno);
	struct msqid_ds ds;
	/* Filled with ones so that a field left unwritten cannot pass for a real zero in the checks of
	   msg_lrpid and msg_rtime. */
	memset(&ds, 0xff, sizeof ds);
	CHECK(msgctl(q, IPC_STAT, &ds) == 0, "msgctl IPC_STAT: errno %d", errno);
	time_t now = time(NULL);
	CHECK(ds.msg_qnum == 1 && ds.msg_cbytes == 16 && ds.msg_qbytes == 16384 && ds.msg_lspid == getpid() &&
		      ds.msg_lrpid == 0 && ds.msg_perm.mode == 0600 && ds.msg_perm.uid == 0 &&
		      ds.msg_stime >= now - 5 && ds.msg_stime <= now && ds.msg_rtime == 0,
	      "msqid_ds: qnum %lu cbytes %lu qbytes %lu lspid %d mode %o stime %lld now %lld", (unsigned long)ds.msg_qnum,
	      (unsigned long)ds.msg_cbytes, (unsigned long)ds.msg_qbytes, (int)ds.msg_lspid, (unsigned)ds.msg_perm.mode,
	      (long long)ds.msg_stime, (long long)now);
	memset(&m, 0, sizeof m);
	CHECK(msgrcv(q, &m, 16, 0, 0) == 16 && m.type == 7 && !strcmp(m.text, "sixteen bytes.."), "msgrcv");
	struct msginfo mi;
	int hi = msgctl(0, IPC_INFO, (struct msqid_ds *)&mi);
	CHECK(hi >= 0 && mi.msgpool == 512000 && mi.msgmap == 16384 && mi.msgmax == 8192 && mi.msgmnb == 16384 &&
		      mi.msgmni == 32000 && mi.msgssz == 16 && mi.msgtql == 16384 && mi.msgseg == 65535,
	      "msginfo: %d pool %d map %d max %d mnb %d mni %d ssz %d tql %d seg %u", hi, mi.msgpool, mi.msgmap,
	      mi.msgmax, mi.msgmnb, mi.msgmni, mi.msgssz, mi.msgtql, (unsigned)mi.msgseg);
	/* A waiting receiver takes a matching message straight from the sender. */
	pid_t rcv = fork();
	if (rcv == 0) {
		struct {
			long type;
			char text[16];
		} in;
		_exit(msgrcv(q, &in, 16, 5, 0) == 4 && in.type == 5 ? 0 : 1);
	}
	/* Gives the child time to block in msgrcv on the empty queue. The type 5 message then goes
	   directly to it, so the queue length reads 0 and msg_lrpid names the child even before it has
	   run again. */
	usleep(50000);
	m.type = 5;
	CHECK(msgsnd(q, &m, 4, 0) == 0, "msgsnd to a waiting receiver");
	CHECK(msgctl(q, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0 && ds.msg_lrpid == rcv,
	      "handed over, never queued: qnum %lu lrpid %d", (unsigned long)ds.msg_qnum, (int)ds.msg_lrpid);
	int st;
	waitpid(rcv, &st, 0);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "the receiver got type 5: %x", st);
	/* The low 15 bits of an id are its slot index and the rest is a sequence number: id 32769
	   would be index 1. MSG_STAT takes the index and returns the full id. */
	CHECK(msgctl(q & 32767, MSG_STAT, &ds) == q, "MSG_STAT by index gives the id %d", q);
	struct msginfo use;
	CHECK(msgctl(0, MSG_INFO, (struct msqid_ds *)&use) >= q % 32768 && use.msgpool >= 1,
	      "MSG_INFO: queues in use %d", use.msgpool);
	CHECK(msgctl(q, IPC_RMID, NULL) == 0, "msgctl IPC_RMID");

	int s = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
	unsigned short vals[3] = {1, 2, 32767};
	CHECK(semctl(s, 0, SETALL, vals) == 0, "SETALL: errno %d", errno);
	/* The operations of one semop apply together or not at all. The first would raise value 0 from
	   1 to 2, but the second would take 32767 past the maximum, so the call fails and value 0 must
	   still be 1. */
	struct sembuf ops[2] = {{0, 1, 0}, {2, 1, 0}};
	CHECK(semop(s, ops, 2) == -1 && errno == ERANGE, "32767 + 1: errno %d", errno);
	CHECK(semctl(s, 0, GETVAL) == 1, "the first value unchanged");
	/* Semaphore 1 holds 2, so taking 3 from it has to wait. Nobody raises it, and the call runs
	   into the half-second limit. */
	struct sembuf wait_op = {1, -3, 0};
	struct timespec half = {0, 500000000};
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	CHECK(semtimedop(s, &wait_op, 1, &half) == -1 && errno == EAGAIN, "semtimedop times out: errno %d", errno);
	clock_gettime(CLOCK_MONOTONIC, &t1);
	long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
	CHECK(ms >= 490 && ms < 700, "after about half a second: %ld ms", ms);
	struct semid_ds sd;
	CHECK(semctl(s, 0, IPC_STAT, &sd) == 0 && sd.sem_nsems == 3 && sd.sem_perm.mode == 0600,
	      "semid_ds: nsems %lu mode %o", (unsigned long)sd.sem_nsems, (unsigned)sd.sem_perm.mode);
	struct seminfo si;
	CHECK(semctl(0, 0, IPC_INFO, &si) >= 0 && si.semmap == 1024000000 && si.semmni == 32000 &&
		      si.semmns == 1024000000 && si.semmnu == 1024000000 && si.semmsl == 32000 && si.semopm == 500 &&
		      si.semume == 500 && si.semusz == 20 && si.semvmx == 32767 && si.semaem == 32767,
	      "seminfo: map %d mni %d mns %d mnu %d msl %d opm %d ume %d usz %d vmx %d aem %d", si.semmap, si.semmni,
	      si.semmns, si.semmnu, si.semmsl, si.semopm, si.semume, si.semusz, si.semvmx, si.semaem);
	CHECK(semctl(s & 32767, 0, SEM_STAT, &sd) == s && sd.sem_nsems == 3, "SEM_STAT by index gives the id %d", s);
	CHECK(semctl(s, 0, IPC_RMID) == 0, "semctl IPC_RMID");

	/* 4097 bytes need two pages, and index 4096 below is the last valid byte, on the second page.
	   IPC_STAT must still report the size as requested, not rounded up. */
	int sh = shmget(0xabcd, 4097, IPC_CREAT | 0600);
	char *a = shmat(sh, NULL, 0);
	CHECK(a != (char *)-1, "shmat: errno %d", errno);
	a[4096] = 1;
	struct shmid_ds shd;
	CHECK(shmctl(sh, IPC_STAT, &shd) == 0 && shd.shm_segsz == 4097 && shd.shm_nattch == 1 &&
		      shd.shm_cpid == getpid() && shd.shm_lpid == getpid() && shd.shm_perm.__key == 0xabcd,
	      "shmid_ds: segsz %zu nattch %lu cpid %d key %x", shd.shm_segsz, (unsigned long)shd.shm_nattch,
	      (int)shd.shm_cpid, (unsigned)shd.shm_perm.__key);
	struct shminfo shi;
	/* The limit 4278190079 is the largest 32-bit unsigned long less 16 MiB: 4294967295 - 16777216. */
	CHECK(shmctl(0, IPC_INFO, (struct shmid_ds *)&shi) >= 0 && shi.shmmax == 4278190079UL && shi.shmmin == 1 &&
		      shi.shmmni == 4096 && shi.shmseg == 4096 && shi.shmall == 4278190079UL,
	      "shminfo: max %lu min %lu mni %lu seg %lu all %lu", shi.shmmax, shi.shmmin, shi.shmmni, shi.shmseg,
	      shi.shmall);
	CHECK(shmctl(sh & 32767, SHM_STAT, &shd) == sh && shd.shm_segsz == 4097, "SHM_STAT by index gives the id %d", sh);
	/* The address is page-aligned, but MIPS wants attachments on 256 KiB boundaries, and
	   0x10001000 lies 0x1000 past one. Without SHM_RND it is refused and not rounded down. */
	CHECK(shmat(sh, (void *)0x10001000, 0) == (void *)-1 && errno == EINVAL, "an unaligned address");
	CHECK(shmdt(a + 1) == -1 && errno == EINVAL, "shmdt of a non-start address");
	/* Removing an attached segment hides its key at once, while the memory lives on until the last
	   detach. That is why the shmdt of a still succeeds after this. */
	CHECK(shmctl(sh, IPC_RMID, NULL) == 0 && shmget(0xabcd, 0, 0) == -1 && errno == ENOENT, "the key hidden");
	CHECK(shmdt(a) == 0, "shmdt");

	/* A read-only attachment cannot be made writable, and faults on a write. */
	int ro = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
	char *rp = shmat(ro, NULL, SHM_RDONLY);
	CHECK(rp != (char *)-1 && rp[0] == 0, "SHM_RDONLY attach reads zeros");
	CHECK(mprotect(rp, 4096, PROT_READ | PROT_WRITE) == -1 && errno == EACCES,
	      "mprotect PROT_WRITE on a read-only attachment: errno %d", errno);
	pid_t wr = fork();
	/* The write is made in a child so that the expected SIGSEGV ends that process and the test
	   goes on. Reaching _exit means the write was let through. */
	if (wr == 0) {
		rp[0] = 1;
		_exit(0);
	}
	int ws;
	waitpid(wr, &ws, 0);
	CHECK(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGSEGV, "a write to it: SIGSEGV (%x)", ws);
	shmdt(rp);
	shmctl(ro, IPC_RMID, NULL);
}

static void memory_calls(void)
{
	long P = sysconf(_SC_PAGESIZE);
	unsigned char *a = mmap(NULL, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned char vec[4];
	CHECK(mincore(a, 4 * P, vec) == 0 && vec[0] == 0, "an untouched page: %d", vec[0]);
	a[P] = 1;
	CHECK(mincore(a, 4 * P, vec) == 0 && vec[1] == 1 && vec[0] == 0, "a written page");
	CHECK(mlock(a, 2 * P) == 0, "mlock: errno %d", errno);
	/* MS_INVALIDATE is refused with EBUSY while the range is locked, so this has to stand between
	   mlock and munlock. */
	CHECK(msync(a, P, MS_INVALIDATE) == -1 && errno == EBUSY, "MS_INVALIDATE on a locked area: errno %d", errno);
	CHECK(munlock(a, 2 * P) == 0, "munlock");
	CHECK(mprotect(a, P, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP) == -1 && errno == EINVAL, "both grows bits");
	pid_t c = fork();
	if (c == 0) {
		/* The limit is 16 pages, 64 KiB. It takes effect once setuid has dropped root's privilege
		   to ignore it. Locking the whole address space goes over it, MCL_FUTURE by itself locks
		   nothing yet, and after that a new 32-page mapping would have to be locked and fails with
		   EAGAIN. */
		struct rlimit rl = {16 * 4096, 16 * 4096};
		setrlimit(RLIMIT_MEMLOCK, &rl);
		setuid(1000);
		int bad = 0;
		if (mlockall(MCL_CURRENT) != -1 || errno != ENOMEM)
			bad |= 1;
		if (mlockall(MCL_FUTURE) != 0)
			bad |= 2;
		if (mmap(NULL, 32 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED ||
		    errno != EAGAIN)
			bad |= 4;
		if (mlock(a, 2 * P) != 0)
			bad |= 8;
		if (mlock(a, 17 * 4096) != -1 || errno != ENOMEM)
			bad |= 16;
		_exit(bad);
	}
	int cs;
	waitpid(c, &cs, 0);
	CHECK(WIFEXITED(cs) && WEXITSTATUS(cs) == 0, "the memory-lock limit of a user: %x", cs);
	void *b = mremap(a, 4 * P, 2 * P, 0);
	CHECK(b == a, "shrinking keeps the address");
	CHECK(mlockall(0) == -1 && errno == EINVAL, "mlockall(0)");
	munmap(a, 2 * P);

	/* A file mapping reports what the page cache holds, touched or not. */
	int cf = open("/t/cached", O_CREAT | O_RDWR | O_TRUNC, 0644);
	char page[4096];
	memset(page, 'c', sizeof page);
	write(cf, page, sizeof page);
	write(cf, page, sizeof page);
	/* Two pages were written and the file grows to four without writing the rest. Pages 2 and 3
	   are holes with nothing in the page cache, which gives the expected 1 1 0 0 although the
	   mapping itself is not touched. */
	ftruncate(cf, 4 * P);
	unsigned char *fm = mmap(NULL, 4 * P, PROT_READ, MAP_SHARED, cf, 0);
	unsigned char fv[4] = {9, 9, 9, 9};
	CHECK(mincore(fm, 4 * P, fv) == 0 && fv[0] == 1 && fv[1] == 1 && fv[2] == 0 && fv[3] == 0,
	      "mincore of an untouched file mapping: %d %d %d %d", fv[0], fv[1], fv[2], fv[3]);
	CHECK(mincore(fm, 0, fv) == 0, "length 0");
	CHECK(mincore(fm, P, (unsigned char *)16) == -1 && errno == EFAULT, "an unwritable vector: errno %d", errno);
	/* Takes page 1 out of the middle, so the next mincore meets an unmapped part and gives ENOMEM. */
	munmap(fm + P, P);
	CHECK(mincore(fm, 4 * P, fv) == -1 && errno == ENOMEM, "a range with a hole: errno %d", errno);
	munmap(fm, 4 * P);
	close(cf);

	int fd = open("/t/data", O_CREAT | O_RDWR, 0644);
	char block[64];
	memset(block, 'x', sizeof block);
	write(fd, block, sizeof block);
	int p[2];
	pipe(p);
	/* With an offset pointer, reading starts at 10 and the pointer is moved on to 30. */
	off_t off = 10;
	CHECK(sendfile(p[1], fd, &off, 20) == 20 && off == 30, "sendfile into a pipe: offset %ld", (long)off);
	CHECK(splice(p[0], &off, fd, NULL, 5, 0) == -1 && errno == ESPIPE, "splice with an offset on a pipe");
	close(p[0]);
	close(p[1]);

	/* File to file on tmpfs, across pages, and from a proc file. */
	static char big[100000], back[100000];
	/* i * 7 alone repeats after 256 bytes and would make all pages identical. Adding the page
	   number shifts the pattern from page to page, so swapped or repeated pages show up in the
	   memcmp. */
	for (size_t i = 0; i < sizeof big; i++)
		big[i] = (char)(i * 7 + i / 4096);
	int src = open("/t/src", O_CREAT | O_RDWR | O_TRUNC, 0644);
	write(src, big, sizeof big);
	int dst = open("/t/dst", O_CREAT | O_RDWR | O_TRUNC, 0644);
	off = 1000;
	ssize_t moved = 0, r;
	/* sendfile may move less than asked, so the loop runs until it returns 0 at the end of the
	   file. From offset 1000 of 100000 bytes that adds up to 99000. */
	while ((r = sendfile(dst, src, &off, sizeof big)) > 0)
		moved += r;
	CHECK(moved == 99000 && off == 100000, "sendfile between tmpfs files: %zd, offset %ld", moved, (long)off);
	CHECK(pread(dst, back, sizeof back, 0) == 99000 && !memcmp(back, big + 1000, 99000), "the bytes arrive in order");
	close(dst);
	close(src);
	/* Reopened with one direction each, so that swapping the two below gives an input that cannot
	   be read and the call fails with EBADF. */
	src = open("/t/src", O_RDONLY);
	dst = open("/t/dst", O_WRONLY);
	off = -1;
	CHECK(sendfile(dst, src, &off, 10) == -1 && errno == EINVAL, "a negative offset: errno %d", errno);
	off = 0;
	CHECK(sendfile(dst, src, &off, 0) == 0 && off == 0, "count 0 moves nothing");
	CHECK(sendfile(src, dst, NULL, 10) == -1 && errno == EBADF, "input open only for writing: errno %d", errno);
	close(src);
	close(dst);
	int st = open("/proc/self/stat", O_RDONLY);
	int out = open("/t/stat", O_CREAT | O_RDWR | O_TRUNC, 0644);
	r = sendfile(out, st, NULL, 4096);
	CHECK(r > 10, "sendfile from a proc file: %zd errno %d", r, errno);
	close(st);
	close(out);
	int z = open("/dev/zero", O_RDONLY);
	pipe(p);
	CHECK(splice(z, NULL, p[1], NULL, 5000, 0) == 5000, "splice from /dev/zero into a pipe: errno %d", errno);
	int nul = open("/dev/null", O_WRONLY);
	CHECK(splice(p[0], NULL, nul, NULL, 10000, SPLICE_F_NONBLOCK) == 5000, "splice from the pipe to /dev/null");
	/* The write end p[1] is still open, so the drained pipe answers EAGAIN. With the writer closed
	   it would be end of file and 0. */
	CHECK(splice(p[0], NULL, nul, NULL, 10000, SPLICE_F_NONBLOCK) == -1 && errno == EAGAIN,
	      "an empty pipe with SPLICE_F_NONBLOCK: errno %d", errno);
	close(z);
	close(nul);
	close(p[0]);
	close(p[1]);
	close(fd);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir("/t", 0777);
	mount("none", "/t", "tmpfs", 0, NULL);
	/* many_descriptors closes everything from descriptor 3 up, so it stands between functions that
	   hold none open. The later ones need the fresh tmpfs on /t for their files, and root for the
	   trusted attribute and the checks that expect uid 0. */
	event_files();
	many_descriptors();
	notify_and_locks();
	async_signals();
	ipc();
	memory_calls();
	return musl_check_finish();
}
