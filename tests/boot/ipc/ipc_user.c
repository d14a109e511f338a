/*
 * System V IPC from user mode, through the one ipc call (4117): the
 * kernel/ sysctl files and their limits, identifiers and permissions,
 * message queues, semaphore sets, shared memory and the multiplexer's own
 * rules.
 */
#include <errno.h>
#include <fcntl.h>
#include <quarn_test.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

/* errno values and system call numbers follow the MIPS numbering, where the 32-bit calls start at
   4000. */
#define EIDRM 36
#define ENOMSG 35
#define SYS_ipc 4117
#define SYS_mount 4021
#define SYS_gettimeofday 4078
#define SYS_getdents64 4219

/* Call numbers for the first argument of ipc. The kernel takes the call from the low 16 bits and a
   version from the bits above, so 12 is MSGRCV version 0 and 12 | (1 << 16) is version 1. */
#define SEMOP 1
#define SEMGET 2
#define SEMCTL 3
#define SEMTIMEDOP 4
#define MSGSND 11
#define MSGRCV 12
#define MSGGET 13
#define MSGCTL 14
#define SHMAT 21
#define SHMDT 22
#define SHMGET 23
#define SHMCTL 24

#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2
#define IPC_INFO 3
/* Ored into a control command, this selects the newer record layout. Without it the same command
   fills the old one, whose fields lie at other offsets. */
#define IPC_64 0x100
#define MSG_INFO 12
#define MSG_EXCEPT 0x2000
#define MSG_COPY 0x4000
#define SEM_UNDO 0x1000
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SHM_INFO 14
#define SHM_RND 0x2000
#define SHM_HUGETLB 0x800

/* Hands back the kernel's raw result: a failure comes back as a negative errno value and not
   through errno, which is why the checks compare with -EINVAL and the like. */
static long ipc(long call, long first, long second, long third, const void *ptr, long fifth)
{
	return __syscall6(SYS_ipc, call, first, second, third, (long)ptr, fifth);
}

static long msgget(long key, long flg) { return ipc(MSGGET, key, flg, 0, 0, 0); }
static long semget(long key, long n, long flg) { return ipc(SEMGET, key, n, flg, 0, 0); }
static long shmget(long key, long size, long flg) { return ipc(SHMGET, key, size, flg, 0, 0); }
static long msgctl(long id, long cmd, void *buf) { return ipc(MSGCTL, id, cmd | IPC_64, 0, buf, 0); }
static long shmctl(long id, long cmd, void *buf) { return ipc(SHMCTL, id, cmd | IPC_64, 0, buf, 0); }
/* The multiplexer wants a pointer to the argument word, not the argument. For SETVAL the word
   holds the value itself, for GETALL or IPC_INFO it holds the address of the caller's array or
   record. */
static long semctl(long id, long num, long cmd, long arg)
{
	long word = arg;
	return ipc(SEMCTL, id, num, cmd | IPC_64, &word, 0);
}
static long msgsnd(long id, const void *buf, long size, long flg) { return ipc(MSGSND, id, size, flg, buf, 0); }
/* Version 1 passes the type in the fifth argument and the buffer directly. Version 0 would take
   ptr as a record holding both. */
static long msgrcv(long id, void *buf, long size, long type, long flg)
{
	return ipc(MSGRCV | (1 << 16), id, size, flg, buf, type);
}

struct sembuf {
	unsigned short num;
	short op;
	short flg;
};

static long semop(long id, struct sembuf *ops, long n) { return ipc(SEMOP, id, n, 0, ops, 0); }

/* The text is longer than the default msgmax of 8192, so a send of 8193 bytes stays inside the
   buffer and fails for its size alone. */
struct msgbuf {
	long type;
	char text[8200];
};

/* Shared by the senders and receivers below. A successful receive overwrites type and text, so a
   test that sends straight from it must first know or set mb.type. A forked child works on its own
   copy. */
static struct msgbuf mb;

/* Does a single read of at most size - 1 bytes and ends it with a NUL, so longer files are cut
   off. A failed read leaves an empty string; a failed open returns before buf is touched. */
static long read_file(const char *path, char *buf, long size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	long n = read(fd, buf, size - 1);
	close(fd);
	buf[n < 0 ? 0 : n] = 0;
	return n;
}

/* Returns the bytes written or a negative errno value, so callers can compare with -EINVAL. The
   error is saved before close, which may change errno. */
static long write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long err = n < 0 ? -errno : n;
	close(fd);
	return err;
}

/* Parses the first number in the file; strtol stops at the newline or tab after it. An unreadable
   file gives -1. */
static long sysctl_value(const char *name)
{
	char path[64], buf[64];
	snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
	if (read_file(path, buf, sizeof(buf)) < 0)
		return -1;
	return strtol(buf, 0, 10);
}

static long long now_ms(void)
{
	/* Two 32-bit words, seconds and microseconds. The cast comes before the multiplication because
	   seconds times 1000 would overflow a 32-bit long. */
	long tv[2];
	__syscall2(SYS_gettimeofday, (long)tv, 0);
	return (long long)tv[0] * 1000 + tv[1] / 1000;
}

/* Returns the raw wait status, which is 0 only for a normal exit with code 0. A child that a
   signal killed therefore fails the caller's check just like one that found a wrong result. */
static int wait_child(int pid)
{
	int status = 0;
	waitpid(pid, &status, 0);
	return status;
}

/* ---- Sysctl files ---------------------------------------------------------------------------- */

static void test_sysctls(void)
{
	/* The texts are compared whole, so the closing newline and the tabs between the four fields of
	   sem count too. */
	static const struct {
		const char *name;
		const char *text;
	} defaults[] = {
		{"msgmax", "8192\n"},
		{"msgmnb", "16384\n"},
		{"msgmni", "32000\n"},
		{"shmmax", "4278190079\n"},
		{"shmall", "4278190079\n"},
		{"shmmni", "4096\n"},
		{"shm_rmid_forced", "0\n"},
		{"auto_msgmni", "0\n"},
		{"sem", "32000\t1024000000\t500\t32000\n"},
	};
	char path[64], buf[128];
	for (unsigned i = 0; i < sizeof(defaults) / sizeof(defaults[0]); i++) {
		snprintf(path, sizeof(path), "/proc/sys/kernel/%s", defaults[i].name);
		read_file(path, buf, sizeof(buf));
		CHECK_STR(buf, defaults[i].text, defaults[i].name);
		/* Room for the 144-byte stat record of this ABI; word 5, at byte 20, is the mode, and the
		   mask drops the file type bits. */
		unsigned st[36];
		CHECK(__syscall2(4106, (long)path, (long)st) == 0 && (st[5] & 0777) == 0644, "sysctl file mode 0644");
	}
	CHECK_EQ(write_file("/proc/sys/kernel/msgmax", "-1"), -EINVAL, "msgmax refuses -1");
	CHECK_EQ(write_file("/proc/sys/kernel/msgmnb", "-1"), -EINVAL, "msgmnb refuses -1");
	CHECK_EQ(write_file("/proc/sys/kernel/msgmni", "-1"), -EINVAL, "msgmni refuses -1");
	CHECK(write_file("/proc/sys/kernel/msgmni", "2147483647") > 0, "msgmni takes 2147483647");
	/* Put the default back: the IPC_INFO check in test_messages expects 32000. */
	write_file("/proc/sys/kernel/msgmni", "32000");
	CHECK_EQ(write_file("/proc/sys/kernel/shm_rmid_forced", "2"), -EINVAL, "shm_rmid_forced refuses 2");
	CHECK(write_file("/proc/sys/kernel/auto_msgmni", "1") > 0, "1 into auto_msgmni succeeds");
	CHECK(write_file("/proc/sys/kernel/auto_msgmni", "0") > 0, "and so does 0");
	CHECK_EQ(write_file("/proc/sys/kernel/auto_msgmni", "2"), -EINVAL, "2 does not");
	CHECK_EQ(sysctl_value("auto_msgmni"), 0, "auto_msgmni reads back 0");
	/* Two writes to auto_msgmni have succeeded by now, so a notice logged per write would show up
	   twice. Searching again from first + 1 finds such a second copy. */
	static char log[16384];
	long got = __syscall3(4103, 3, (long)log, sizeof(log) - 1); /* the whole log */
	log[got > 0 ? got : 0] = 0;
	char *first = strstr(log, "writing to auto_msgmni has no effect");
	CHECK(first != 0, "the first write logs the notice");
	CHECK(first && !strstr(first + 1, "writing to auto_msgmni has no effect"), "once");
	/* The proc root's directory holds no IPC files. */
	char ents[256];
	int dir = open("/proc/sysvipc", O_RDONLY);
	/* In a directory record the length is 16 bits at offset 16 and the name starts at offset 19.
	   The loop steps from record to record by that length and counts names other than the two dot
	   entries. */
	long n = __syscall3(SYS_getdents64, dir, (long)ents, sizeof(ents));
	long names = 0;
	for (long off = 0; off < n; off += *(unsigned short *)(ents + off + 16))
		names += strcmp(ents + off + 19, ".") && strcmp(ents + off + 19, "..");
	close(dir);
	CHECK_EQ(names, 0, "no /proc/sysvipc files");
}

/* ---- Identifiers and permissions ------------------------------------------------------------- */

static void test_identifiers(void)
{
	/* Key 0 is IPC_PRIVATE, so each such call makes a new queue even without IPC_CREAT. */
	long a = msgget(0, 0600);
	long b = msgget(0, 0600);
	CHECK(a >= 0 && b >= 0, "two private queues");
	CHECK_EQ(msgctl(a, IPC_RMID, 0), 0, "remove the first");
	/* An id is sequence * 32768 + index. Id 65536, for example, is index 0 with sequence 2.
	   Removing a freed its index, while b still holds its own. */
	long c = msgget(0, 0600);
	CHECK_EQ(c % 32768, a % 32768, "a new queue takes the lowest free index");
	CHECK(c / 32768 > a / 32768, "with a higher sequence");
	char st[88];
	/* EIDRM depends on c now occupying the index with another sequence. With the index empty the
	   answer is EINVAL, as the shared memory test sees after a segment is destroyed. */
	CHECK_EQ(msgctl(a, IPC_STAT, st), -EIDRM, "IPC_STAT of the old id gives EIDRM");

	long k = msgget(0x1234, IPC_CREAT | 0600);
	CHECK(k >= 0, "a keyed queue");
	CHECK_EQ(msgget(0x1234, 0), k, "the key finds it");
	CHECK_EQ(msgget(0x4321, 0), -ENOENT, "an unknown key without IPC_CREAT: ENOENT");

	int pid = fork();
	if (pid == 0) {
		/* The identity is dropped in a child so that the parent stays root for the rest of the
		   run. The queue belongs to root with mode 0600, so uid 1000 gets no permission bits at
		   all. */
		setuid(1000);
		/* Mode 0600 would be refused as well, so EEXIST here shows that the exclusive check comes
		   before the permission check. */
		int ok = msgget(0x1234, IPC_CREAT | IPC_EXCL | 0600) == -EEXIST;
		ok &= msgget(0x1234, 0400) == -EACCES;
		ok &= msgctl(k, IPC_RMID, 0) == -EPERM;
		_exit(ok ? 0 : 1);
	}
	CHECK_EQ(wait_child(pid), 0, "a stranger: EEXIST with IPC_EXCL, EACCES for 0400 on 0600, EPERM on IPC_RMID");
	CHECK_EQ(msgget(0x1234, 0400), k, "the owner's root passes (cap_ipc_override)");
	msgctl(k, IPC_RMID, 0);
	msgctl(b, IPC_RMID, 0);
	msgctl(c, IPC_RMID, 0);

	/* Limits bite. */
	write_file("/proc/sys/kernel/msgmni", "2");
	/* These two fill the limit of 2 only because the queues made above have been removed. */
	long q1 = msgget(0, 0600), q2 = msgget(0, 0600);
	CHECK_EQ(msgget(0, 0600), -ENOSPC, "a queue past msgmni: ENOSPC");
	msgctl(q1, IPC_RMID, 0);
	msgctl(q2, IPC_RMID, 0);

	/* The sequence is 16 bits: 65536 creations later an old id is valid again. */
	long first = msgget(0, 0600);
	/* Each queue goes before the next is made, so the index stays the same and only the sequence
	   moves. From sequence s the loop uses s + 1 to s + 65535, and the creation after it is s +
	   65536, which is s again in 16 bits. */
	msgctl(first, IPC_RMID, 0);
	for (long i = 0; i < 65535; i++)
		msgctl(msgget(0, 0600), IPC_RMID, 0);
	long again = msgget(0, 0600);
	CHECK_EQ(again, first, "after 65536 creations the sequence wraps");
	msgctl(again, IPC_RMID, 0);

	/* However large msgmni is, a type holds at most 32768 objects. */
	write_file("/proc/sys/kernel/msgmni", "2147483647");
	/* One slot more than can be filled, to hold the error of the failing call. Static because
	   32769 longs would take about 128 KiB of stack. */
	static long ids[32769];
	long made = 0;
	while (made < 32769 && (ids[made] = msgget(0, 0600)) >= 0)
		made++;
	CHECK_EQ(made, 32768, "at most 32768 queues");
	/* The loop leaves the failing result in ids[made]. If no call failed, made is 32769 and the
	   index is held at the last slot to stay inside the array. */
	CHECK_EQ(ids[made < 32769 ? made : 32768], -ENOSPC, "the next one: ENOSPC");
	int rec[8];
	CHECK_EQ(msgctl(0, IPC_INFO, rec), 32767, "IPC_INFO gives the highest index in use");
	for (long i = 0; i < made; i++)
		msgctl(ids[i], IPC_RMID, 0);
	/* The result is an index and not a count, so 0 is also what a single queue at index 0 would
	   give. */
	CHECK_EQ(msgctl(0, IPC_INFO, rec), 0, "0 when none is left");
	write_file("/proc/sys/kernel/msgmni", "32000");
}

/* ---- Message queues --------------------------------------------------------------------------- */

static long send_text(long id, long type, const char *text, long flg)
{
	/* The terminating NUL is copied into mb but not sent: "three" travels as 5 bytes, which is the
	   count a receiver gets back. */
	mb.type = type;
	strcpy(mb.text, text);
	return msgsnd(id, &mb, strlen(text), flg);
}

static void test_messages(void)
{
	long q = msgget(0, 0600);
	char st[88];
	msgctl(q, IPC_STAT, st);
	/* In the 88-byte record the byte limit is at offset 68 and the number of queued messages at
	   offset 64. */
	CHECK_EQ(*(unsigned *)(st + 68), 16384, "a new queue's byte limit is msgmnb");

	send_text(q, 3, "three", 0);
	send_text(q, 1, "one", 0);
	send_text(q, 2, "two", 0);
	/* A negative type asks for the lowest type not above its absolute value. The queue holds 3, 1,
	   2 in that order, so -2 passes over the 3 and takes the 1; the result is the length of "one". */
	CHECK_EQ(msgrcv(q, &mb, 100, -2, IPC_NOWAIT), 3, "type -2 ...");
	CHECK_EQ(mb.type, 1, "... gets the type 1 message");
	send_text(q, 1, "one", 0);
	/* The queue is now 3, 2, 1 and all of them qualify. Type 1 comes out although it was queued
	   last, so the lowest type wins over the order of arrival. */
	CHECK_EQ(msgrcv(q, &mb, 100, -3, IPC_NOWAIT), 3, "type -3 ...");
	CHECK_EQ(mb.type, 1, "... gets the type 1 message too");
	/* With 3 and 2 left, the first message whose type is not 2 is "three", 5 bytes long. */
	CHECK_EQ(msgrcv(q, &mb, 100, 2, IPC_NOWAIT | MSG_EXCEPT), 5, "type 2 with MSG_EXCEPT ...");
	CHECK_EQ(mb.type, 3, "... gets the type 3 message");
	CHECK_EQ(msgrcv(q, &mb, 100, -2147483647 - 1, IPC_NOWAIT), -ENOMSG, "type INT_MIN matches nothing");
	CHECK_EQ(msgrcv(q, &mb, 100, 0, IPC_NOWAIT | MSG_COPY), -ENOSYS, "MSG_COPY|IPC_NOWAIT: ENOSYS");
	/* This also empties the queue, which the count of zero-length messages below relies on. */
	CHECK_EQ(msgrcv(q, &mb, 100, 0, IPC_NOWAIT), 3, "the type 2 message is left");

	/* mb.type is still the valid 2 from the last receive, so the size is the one thing wrong. */
	CHECK_EQ(msgsnd(q, &mb, 8193, 0), -EINVAL, "8193 bytes: EINVAL");
	mb.type = 0;
	CHECK_EQ(msgsnd(q, &mb, 1, 0), -EINVAL, "type 0: EINVAL");

	/* The limit also counts messages. */
	mb.type = 1;
	long sent = 0;
	/* Empty messages add nothing to the byte total, so only a limit on their number can end this
	   loop. That limit equals the queue's byte limit, 16384. */
	while (msgsnd(q, &mb, 0, IPC_NOWAIT) == 0)
		sent++;
	CHECK_EQ(sent, 16384, "at most 16384 zero-length messages");
	CHECK_EQ(msgsnd(q, &mb, 0, IPC_NOWAIT), -EAGAIN, "a full queue with IPC_NOWAIT: EAGAIN");
	int pid = fork();
	if (pid == 0) {
		/* The delay lets the parent fill its send call and go to sleep first. The parent asks for
		   just 10 ms of the 20, since part of the delay may pass before it reads the clock. */
		usleep(20000);
		_exit(msgrcv(q, &mb, 0, 0, 0) == 0 ? 0 : 1);
	}
	long long t0 = now_ms();
	CHECK_EQ(msgsnd(q, &mb, 0, 0), 0, "without it the sender sleeps until room");
	CHECK(now_ms() - t0 >= 10, "it slept");
	CHECK_EQ(wait_child(pid), 0, "the receiver made room");
	msgctl(q, IPC_RMID, 0);

	/* A small receiver waiting while a larger message arrives. */
	q = msgget(0, 0600);
	pid = fork();
	if (pid == 0) {
		/* Static to keep more than 8 KB off the child's stack. */
		static struct msgbuf m;
		_exit(msgrcv(q, &m, 10, 0, 0) == -E2BIG ? 0 : 1);
	}
	/* Gives the child time to be asleep in msgrcv, so that the error comes from the arriving
	   message and not from one already queued. */
	usleep(20000);
	send_text(q, 5, "twenty bytes of text", 0);
	CHECK_EQ(wait_child(pid), 0, "a 10-byte receiver gets E2BIG");
	int info[8];
	CHECK(msgctl(q, MSG_INFO, info) >= 0, "MSG_INFO");
	/* These totals cover all queues of the system, so they hold only while q is the single one
	   left. */
	CHECK(info[0] == 1 && info[1] == 1 && info[6] == 20, "the usage: one queue, one message, 20 bytes");
	msgctl(q, IPC_STAT, st);
	CHECK_EQ(*(unsigned *)(st + 64), 1, "and the message stays queued");

	/* Removal wakes every sleeper. */
	int r = fork();
	if (r == 0) {
		static struct msgbuf m;
		/* Type 9 matches nothing: the queue still holds the type 5 message, yet this receiver
		   sleeps. */
		_exit(msgrcv(q, &m, 100, 9, 0) == -EIDRM ? 0 : 1);
	}
	usleep(20000);
	long full = msgget(0, 0600);
	unsigned char fst[88];
	msgctl(full, IPC_STAT, fst);
	*(unsigned *)(fst + 68) = 1;
	/* The record was read first, so owner and mode are written back unchanged and just the limit
	   drops to 1 byte. One byte then fills the queue and the child's send has to sleep. */
	msgctl(full, IPC_SET, fst);
	mb.type = 1;
	msgsnd(full, &mb, 1, 0);
	int w = fork();
	if (w == 0)
		_exit(msgsnd(full, &mb, 1, 0) == -EIDRM ? 0 : 1);
	usleep(20000);
	CHECK_EQ(msgctl(q, IPC_RMID, 0), 0, "IPC_RMID with a sleeping receiver");
	CHECK_EQ(wait_child(r), 0, "it wakes with EIDRM");
	CHECK_EQ(msgctl(full, IPC_RMID, 0), 0, "IPC_RMID with a sleeping sender");
	CHECK_EQ(wait_child(w), 0, "it wakes with EIDRM too");

	/* Limits records. */
	int rec[8];
	CHECK(msgctl(0, IPC_INFO, rec) >= 0, "msgctl IPC_INFO");
	/* The last field is 16 bits wide, so the other half of its word is masked off. */
	CHECK(rec[0] == 512000 && rec[1] == 16384 && rec[2] == 8192 && rec[3] == 16384 && rec[4] == 32000 &&
		      rec[5] == 16 && rec[6] == 16384 && (rec[7] & 0xffff) == 65535,
	      "msgpool 512000 msgmap 16384 msgmax 8192 msgmnb 16384 msgmni 32000 msgssz 16 msgtql 16384 msgseg 65535");

	write_file("/proc/sys/kernel/msgmax", "100");
	q = msgget(0, 0600);
	CHECK_EQ(msgsnd(q, &mb, 101, 0), -EINVAL, "msgmax 100: a 101-byte send gives EINVAL");
	write_file("/proc/sys/kernel/msgmax", "8192");

	/* The old receive call reads buffer and type from an 8-byte record. */
	send_text(q, 7, "kludge", 0);
	long kludge[2] = {(long)&mb, 7};
	/* The fifth argument is 0, so the type 7 can only come from the record. The result 6 is the
	   length of "kludge". */
	CHECK_EQ(ipc(MSGRCV, q, 100, IPC_NOWAIT, kludge, 0), 6, "MSGRCV version 0 through its record");
	CHECK_EQ(ipc(MSGRCV, q, 100, IPC_NOWAIT, 0, 0), -EINVAL, "and with a null record: EINVAL");
	msgctl(q, IPC_RMID, 0);
}

/* ---- Semaphores ------------------------------------------------------------------------------- */

static void test_semaphores(void)
{
	long s = semget(0, 2, 0600);
	CHECK(s >= 0, "a set of two");
	struct sembuf op = {0, -1, IPC_NOWAIT};
	CHECK_EQ(semop(s, &op, 1), -EAGAIN, "{0, -1, IPC_NOWAIT} on 0: EAGAIN");
	semctl(s, 0, SETVAL, 32767);
	/* The increment of semaphore 1 comes first and would succeed alone; the one on semaphore 0
	   would reach 32768. Finding semaphore 1 still at 0 proves that the operations apply all
	   together or not at all. */
	struct sembuf two[2] = {{1, 1, 0}, {0, 1, 0}};
	CHECK_EQ(semop(s, two, 2), -ERANGE, "incrementing 32767: ERANGE");
	CHECK(semctl(s, 0, GETVAL, 0) == 32767 && semctl(s, 1, GETVAL, 0) == 0, "with every value unchanged");
	CHECK_EQ(semctl(s, 0, SETVAL, 32768), -ERANGE, "SETVAL 32768: ERANGE");
	semctl(s, 0, SETVAL, 0);

	int pid = fork();
	if (pid == 0) {
		struct sembuf up = {0, 1, SEM_UNDO};
		semop(s, &up, 1);
		_exit(0);
	}
	wait_child(pid);
	CHECK_EQ(semctl(s, 0, GETVAL, 0), 0, "SEM_UNDO +1 then exit: the value is back");
	semctl(s, 0, SETVAL, 5);
	pid = fork();
	if (pid == 0) {
		/* The undo records -1 for the +1; the later -3 has no SEM_UNDO and records nothing. The
		   value goes 5, 6, 3, and the exit takes it to 2. */
		struct sembuf up = {0, 1, SEM_UNDO};
		semop(s, &up, 1);
		struct sembuf down = {0, -3, 0};
		semop(s, &down, 1);
		_exit(0);
	}
	wait_child(pid);
	CHECK_EQ(semctl(s, 0, GETVAL, 0), 2, "the undo is 1 lower than what the process left");

	/* Undo lists: a fork does not share them, CLONE_SYSVSEM does. */
	semctl(s, 0, SETVAL, 0);
	struct sembuf mine = {0, 1, SEM_UNDO};
	semop(s, &mine, 1);
	pid = fork();
	if (pid == 0)
		_exit(0);
	wait_child(pid);
	CHECK_EQ(semctl(s, 0, GETVAL, 0), 1, "a forked child's exit leaves the parent's adjustment alone");
	/* The child raises the value from 1 to 2. Its exit would take that back if the list were its
	   own, but the parent still uses the list. */
	pid = __syscall2(4120, 0x40000 | 18 /* CLONE_SYSVSEM | SIGCHLD */, 0);
	if (pid == 0) {
		struct sembuf more = {0, 1, SEM_UNDO};
		semop(s, &more, 1);
		_exit(0);
	}
	wait_child(pid);
	CHECK_EQ(semctl(s, 0, GETVAL, 0), 2, "a CLONE_SYSVSEM child's exit applies nothing while the list is shared");
	semctl(s, 0, SETVAL, 0);

	/* Waiters in order: A needs 2, B needs 1. */
	semctl(s, 0, SETVAL, 0);
	int a = fork();
	if (a == 0) {
		struct sembuf need = {0, -2, 0};
		_exit(semop(s, &need, 1) == 0 ? 0 : 1);
	}
	/* Makes A queue before B, so that B finishing first cannot come from having arrived first. */
	usleep(10000);
	int b = fork();
	if (b == 0) {
		struct sembuf need = {0, -1, 0};
		_exit(semop(s, &need, 1) == 0 ? 0 : 1);
	}
	usleep(10000);
	CHECK_EQ(semctl(s, 0, GETNCNT, 0), 2, "two waiters for an increase");
	/* A value of 1 is too little for A's -2 but enough for B, which takes it back to 0. The +2
	   below then gives A exactly what it needs. */
	semctl(s, 0, SETVAL, 1);
	CHECK_EQ(wait_child(b), 0, "raised to 1: B completes");
	CHECK_EQ(semctl(s, 0, GETNCNT, 0), 1, "A keeps waiting");
	struct sembuf more = {0, 2, 0};
	semop(s, &more, 1);
	CHECK_EQ(wait_child(a), 0, "then A");

	/* A two-operation request counts on the semaphore that blocks it. */
	semctl(s, 0, SETVAL, 1);
	semctl(s, 1, SETVAL, 1);
	int z = fork();
	if (z == 0) {
		/* Semaphore 0 is 1, so the -1 could proceed; the wait for zero on semaphore 1, which is
		   also 1, blocks the request. The waiter is counted there, and by GETZCNT because it waits
		   for zero. */
		struct sembuf ops[2] = {{0, -1, 0}, {1, 0, 0}};
		_exit(semop(s, ops, 2) == -EIDRM ? 0 : 1);
	}
	usleep(10000);
	CHECK(semctl(s, 1, GETZCNT, 0) == 1 && semctl(s, 0, GETZCNT, 0) == 0, "GETZCNT counts on the blocking semaphore");

	long long t0 = now_ms();
	struct sembuf ztwo = {1, 0, 0};
	/* Seconds and nanoseconds. Semaphore 1 stays at 1, so only the timeout can end the wait. The
	   bounds leave 20 ms below and 60 ms above the 500 ms. */
	long ts[2] = {0, 500000000};
	long r = ipc(SEMTIMEDOP, s, 1, 0, &ztwo, (long)ts);
	long long took = now_ms() - t0;
	CHECK_EQ(r, -EAGAIN, "semtimedop of 0.5 s: EAGAIN");
	CHECK(took >= 480 && took <= 560, "after about 125 ticks");

	CHECK_EQ(semctl(s, 0, IPC_RMID, 0), 0, "remove the set");
	CHECK_EQ(wait_child(z), 0, "its waiter wakes with EIDRM");

	CHECK_EQ(semget(0, 0, 0600), -EINVAL, "nsems 0 with IPC_PRIVATE: EINVAL");
	CHECK_EQ(semget(0, 32001, 0600), -EINVAL, "32001: EINVAL");
	s = semget(0, 1, 0600);
	struct sembuf many[501];
	/* Zeroed entries are valid operations on semaphore 0, so the number of them, one past semopm,
	   is what gets refused. */
	memset(many, 0, sizeof(many));
	CHECK_EQ(semop(s, many, 501), -E2BIG, "501 operations: E2BIG");
	int rec[10];
	CHECK(semctl(s, 0, IPC_INFO, (long)rec) >= 0, "semctl IPC_INFO");
	CHECK(rec[0] == 1024000000 && rec[1] == 32000 && rec[2] == 1024000000 && rec[3] == 1024000000 &&
		      rec[4] == 32000 && rec[5] == 500 && rec[6] == 500 && rec[7] == 20 && rec[8] == 32767 &&
		      rec[9] == 32767,
	      "semmap semmns semmnu 1024000000, semmni semmsl 32000, semopm semume 500, semusz 20, semvmx semaem 32767");
	/* Take with an undo, give back without: the adjustment grows. */
	struct sembuf take = {0, -1, SEM_UNDO}, give = {0, 1, 0};
	semctl(s, 0, SETVAL, 1);
	/* Each take adds 1 to the pending adjustment and each give restores the value without touching
	   it. After 32767 rounds the value is 1 and the adjustment 32767, so one more take would need
	   32768. */
	for (int i = 0; i < 32767; i++) {
		semop(s, &take, 1);
		semop(s, &give, 1);
	}
	CHECK_EQ(semop(s, &take, 1), -ERANGE, "an undo adjustment past 32767: ERANGE");
	CHECK_EQ(semctl(s, 0, GETVAL, 0), 1, "and the value stays");
	semctl(s, 0, IPC_RMID, 0);

	/* The four fields are semaphores per set, semaphores in total, operations per call and number
	   of sets. Each write below lowers one of them, and the sets are removed in between so that
	   earlier ones do not count. */
	write_file("/proc/sys/kernel/sem", "2 1024000000 500 32000");
	CHECK_EQ(semget(0, 3, 0600), -EINVAL, "sem \"2 ...\": a get of 3 semaphores gives EINVAL");
	write_file("/proc/sys/kernel/sem", "32000 4 500 32000");
	long s2 = semget(0, 2, 0600);
	long s3 = semget(0, 2, 0600);
	CHECK_EQ(semget(0, 1, 0600), -ENOSPC, "past semmns semaphores: ENOSPC");
	semctl(s2, 0, IPC_RMID, 0);
	semctl(s3, 0, IPC_RMID, 0);
	write_file("/proc/sys/kernel/sem", "32000 1024000000 500 2");
	s2 = semget(0, 1, 0600);
	s3 = semget(0, 1, 0600);
	CHECK_EQ(semget(0, 1, 0600), -ENOSPC, "past semmni sets: ENOSPC");
	semctl(s2, 0, IPC_RMID, 0);
	semctl(s3, 0, IPC_RMID, 0);
	write_file("/proc/sys/kernel/sem", "32000 1024000000 500 32000");
	/* Goes through ipc directly because semctl above passes the address of its own word and can
	   never send a null pointer. */
	CHECK_EQ(ipc(SEMCTL, 0x7fffffff, 0, GETVAL, 0, 0), -EINVAL, "SEMCTL with a null pointer: EINVAL first");
}

/* ---- Shared memory ---------------------------------------------------------------------------- */

static void test_shared_memory(void)
{
	unsigned info[6];
	shmctl(0, SHM_INFO, info);
	/* Taken as a base so that the check measures just the pages this segment adds. */
	unsigned before = info[1];
	long m = shmget(0x5151, 4097, IPC_CREAT | 0600);
	CHECK(m >= 0, "a segment of 4097 bytes");
	shmctl(0, SHM_INFO, info);
	CHECK_EQ(info[1] - before, 2, "takes two pages");

	unsigned long addr = 0;
	/* The address is page aligned but not a multiple of 0x40000. Clearing its low 18 bits, as
	   SHM_RND asks, gives 0x10000000. The call itself returns 0; the address comes back through
	   the third argument. */
	CHECK_EQ(ipc(SHMAT, m, 0, (long)&addr, (void *)0x10001000, 0), -EINVAL, "an address off the 0x40000 grid");
	CHECK_EQ(ipc(SHMAT, m, SHM_RND, (long)&addr, (void *)0x10001000, 0), 0, "rounded down with SHM_RND");
	CHECK_EQ(addr, 0x10000000, "to 0x10000000");
	CHECK_EQ(ipc(SHMDT, 0, 0, 0, (void *)0x10000000, 0), 0, "detached");
	CHECK_EQ(ipc(SHMAT | (1 << 16), m, 0, (long)&addr, 0, 0), -EINVAL, "SHMAT version 1: EINVAL");
	CHECK_EQ(ipc(SHMAT, m, 0, (long)&addr, 0, 0), 0, "attached anywhere");
	char *p = (char *)addr;
	CHECK(addr != 0, "the address is written through the third argument");
	strcpy(p, "shared");
	/* p + 4096 lies in the segment's second page. The refusal leaves the attachment in place, and
	   p is used further down. */
	CHECK_EQ(ipc(SHMDT, 0, 0, 0, p + 4096, 0), -EINVAL, "shmdt of a non-start address: EINVAL");

	char maps[2048], want[64];
	read_file("/proc/self/maps", maps, sizeof(maps));
	snprintf(want, sizeof(want), " %ld ", m);
	char *line = strstr(maps, "/SYSV00005151");
	CHECK(line != 0, "/proc/<pid>/maps shows the mapping as SYSV with the key in 8 hex digits");
	CHECK(strstr(maps, want) != 0, "with the id as inode");

	int pid = fork();
	if (pid == 0)
		_exit(strcmp(p, "shared") == 0 ? 0 : 1);
	CHECK_EQ(wait_child(pid), 0, "a child sees the memory");

	char st[72];
	CHECK_EQ(shmctl(m, IPC_RMID, 0), 0, "IPC_RMID while attached");
	CHECK_EQ(shmget(0x5151, 4097, 0600), -ENOENT, "hides the key");
	CHECK_EQ(shmctl(m, IPC_STAT, st), 0, "the segment is still there");
	CHECK_EQ(ipc(SHMDT, 0, 0, 0, p, 0), 0, "the last detach");
	CHECK_EQ(shmctl(m, IPC_STAT, st), -EINVAL, "destroys it");

	CHECK_EQ(shmget(0, 4096, 0600 | SHM_HUGETLB), -EINVAL, "SHM_HUGETLB: EINVAL");
	/* 0xFF000000 is 4278190080, one byte more than the default shmmax. */
	CHECK_EQ(shmget(0, 0xFF000000u, 0600), -EINVAL, "a segment above shmmax: EINVAL");

	int rec[9];
	CHECK(shmctl(0, IPC_INFO, rec) >= 0, "shmctl IPC_INFO");
	CHECK((unsigned)rec[0] == 0xFEFFFFFF && rec[1] == 1 && rec[2] == 4096 && rec[3] == 4096 &&
		      (unsigned)rec[4] == 0xFEFFFFFF,
	      "shmmax, shmmin 1, shmmni and shmseg 4096, shmall");
	/* The old record holds shmmax as a signed int, so 4278190079 is cut to 2147483647. */
	CHECK(ipc(SHMCTL, 0, IPC_INFO, 0, rec, 0) >= 0 && rec[0] == 2147483647, "the old form clamps shmmax");

	/* Forced removal of orphans. */
	write_file("/proc/sys/kernel/shm_rmid_forced", "1");
	pid = fork();
	if (pid == 0)
		_exit(shmget(0x6161, 100, IPC_CREAT | 0600) >= 0 ? 0 : 1);
	CHECK_EQ(wait_child(pid), 0, "a child creates a segment");
	CHECK_EQ(shmget(0x6161, 100, 0600), -ENOENT, "with shm_rmid_forced 1 its exit leaves nothing");
	write_file("/proc/sys/kernel/shm_rmid_forced", "0");
	pid = fork();
	if (pid == 0)
		_exit(shmget(0x7171, 100, IPC_CREAT | 0600) >= 0 ? 0 : 1);
	wait_child(pid);
	long orphan = shmget(0x7171, 100, 0600);
	CHECK(orphan >= 0, "with 0 the orphan stays");
	/* The creator is long gone here, so it is the write itself that has to look for orphans, not
	   an exit. */
	write_file("/proc/sys/kernel/shm_rmid_forced", "1");
	CHECK_EQ(shmget(0x7171, 100, 0600), -ENOENT, "setting the sysctl destroys it");
	write_file("/proc/sys/kernel/shm_rmid_forced", "0");

	write_file("/proc/sys/kernel/shmmni", "1");
	long one = shmget(0, 100, 0600);
	CHECK_EQ(shmget(0, 100, 0600), -ENOSPC, "past shmmni: ENOSPC");
	shmctl(one, IPC_RMID, 0);
	write_file("/proc/sys/kernel/shmmni", "4096");
}

/* ---- Records, both layouts, and changes --------------------------------------------------------- */

static void test_records(void)
{
	long q = msgget(0x2468, IPC_CREAT | 0640);
	unsigned char old[72];
	/* In the old record the mode is at offset 20, the full byte limit at 52 and its 16-bit copy at
	   60. */
	CHECK_EQ(ipc(MSGCTL, q, IPC_STAT, 0, old, 0), 0, "msgctl IPC_STAT, old form");
	CHECK(*(int *)old == 0x2468 && *(unsigned *)(old + 20) == 0640, "key and mode");
	CHECK(*(unsigned *)(old + 52) == 16384 && *(unsigned short *)(old + 60) == 16384,
	      "the byte limit in its 32- and 16-bit fields");
	unsigned char st[88];
	/* IPC_SET also takes the owner from the record, so it is filled from the queue before the
	   limit at 68 and the mode at 20 are changed. */
	msgctl(q, IPC_STAT, st);
	*(unsigned *)(st + 68) = 100;
	*(unsigned *)(st + 20) = 0600;
	CHECK_EQ(msgctl(q, IPC_SET, st), 0, "IPC_SET a byte limit of 100");
	msgctl(q, IPC_STAT, st);
	CHECK(*(unsigned *)(st + 68) == 100 && (*(unsigned *)(st + 20) & 0777) == 0600, "the limit and mode changed");
	mb.type = 1;
	CHECK_EQ(msgsnd(q, &mb, 101, IPC_NOWAIT), -EAGAIN, "101 bytes do not fit any more");
	msgctl(q, IPC_RMID, 0);

	int pid = fork();
	if (pid == 0) {
		setuid(1000);
		long mine = msgget(0, 0600);
		unsigned char rec[88];
		msgctl(mine, IPC_STAT, rec);
		*(unsigned *)(rec + 68) = 16385;
		/* 16385 is one above msgmnb. The second try lowers the limit to 10, which needs no
		   privilege, so its EINVAL comes from the owner id of -1 at offset 4. */
		int ok = msgctl(mine, IPC_SET, rec) == -EPERM;
		*(unsigned *)(rec + 4) = 0xffffffff;
		*(unsigned *)(rec + 68) = 10;
		ok &= msgctl(mine, IPC_SET, rec) == -EINVAL;
		msgctl(mine, IPC_RMID, 0);
		_exit(ok ? 0 : 1);
	}
	CHECK_EQ(wait_child(pid), 0, "a byte limit above msgmnb needs CAP_SYS_RESOURCE; uid -1 is EINVAL");

	long s = semget(0, 3, 0600);
	unsigned short vals[3] = {1, 2, 3}, back[3] = {0, 0, 0};
	CHECK_EQ(semctl(s, 0, 17 /* SETALL */, (long)vals), 0, "SETALL");
	CHECK_EQ(semctl(s, 0, GETALL, (long)back), 0, "GETALL");
	CHECK(back[0] == 1 && back[1] == 2 && back[2] == 3, "the values come back");
	/* The bad value sits in the middle, after one that could already have been stored. Semaphore 1
	   still reading 2 shows its old value was kept. */
	unsigned short bad[3] = {1, 32768, 3};
	CHECK_EQ(semctl(s, 0, 17, (long)bad), -ERANGE, "SETALL with 32768: ERANGE");
	CHECK_EQ(semctl(s, 1, GETVAL, 0), 2, "and nothing changed");
	unsigned char sst[56];
	/* The old form also takes the address of a word that holds the record's address, hence the
	   compound literal. */
	CHECK_EQ(ipc(SEMCTL, s, 0, IPC_STAT, &(long){(long)sst}, 0), 0, "semctl IPC_STAT, old form");
	CHECK_EQ(*(unsigned short *)(sst + 52), 3, "the count at 52");
	CHECK_EQ(semctl(s, 3, GETVAL, 0), -EINVAL, "a semaphore number out of range: EINVAL");
	struct sembuf far = {3, 1, 0};
	/* Valid numbers are 0 to 2. The same wrong number gives EFBIG from semop but EINVAL from
	   semctl. */
	CHECK_EQ(semop(s, &far, 1), -EFBIG, "an operation on semaphore 3 of 3: EFBIG");
	semctl(s, 0, IPC_RMID, 0);

	long m = shmget(0, 8192, 0600);
	unsigned long addr = 0;
	ipc(SHMAT, m, 0, (long)&addr, 0, 0);
	unsigned char sh[72];
	shmctl(m, IPC_STAT, sh);
	/* In the shared memory record the size is at offset 36 and the attachment count at offset 60. */
	CHECK(*(unsigned *)(sh + 36) == 8192 && *(unsigned *)(sh + 60) == 1, "size and one attachment");
	pid = fork();
	if (pid == 0) {
		unsigned char in[72];
		/* The child reads the count itself, while its inherited mapping surely exists; the parent
		   could not tell whether the child had already exited. */
		shmctl(m, IPC_STAT, in);
		_exit(*(unsigned *)(in + 60) == 2 ? 0 : 1);
	}
	CHECK_EQ(wait_child(pid), 0, "a forked child's copy counts as an attachment");
	shmctl(m, IPC_STAT, sh);
	CHECK_EQ(*(unsigned *)(sh + 60), 1, "and its exit takes it away");
	CHECK_EQ(shmctl(m, 11 /* SHM_LOCK */, 0), 0, "SHM_LOCK");
	shmctl(m, IPC_STAT, sh);
	CHECK(*(unsigned *)(sh + 20) & 0x400, "marks the segment locked");
	CHECK_EQ(shmctl(m, 12 /* SHM_UNLOCK */, 0), 0, "SHM_UNLOCK");
	pid = fork();
	if (pid == 0) {
		setuid(1000);
		_exit(shmctl(m, 11, 0) == -EPERM ? 0 : 1);
	}
	CHECK_EQ(wait_child(pid), 0, "a stranger may not lock it");
	ipc(SHMDT, 0, 0, 0, (void *)addr, 0);
	shmctl(m, IPC_RMID, 0);

	/* Pieces of one attachment: each counts, shmdt takes them all. */
	m = shmget(0, 3 * 4096, 0600);
	addr = 0;
	ipc(SHMAT, m, 0, (long)&addr, 0, 0);
	/* Making the middle page read-only splits the mapping into three, because its neighbours stay
	   writable. */
	__syscall3(4125 /* mprotect */, (long)(addr + 4096), 4096, 1);
	shmctl(m, IPC_STAT, sh);
	CHECK_EQ(*(unsigned *)(sh + 60), 3, "an attachment split in three counts three times");
	CHECK_EQ(ipc(SHMDT, 0, 0, 0, (void *)addr, 0), 0, "shmdt of its start");
	shmctl(m, IPC_STAT, sh);
	CHECK_EQ(*(unsigned *)(sh + 60), 0, "detaches every piece");
	ipc(SHMAT, m, 0, (long)&addr, 0, 0);
	/* Cuts the last two pages off, which leaves one shorter piece and so a count of 1. */
	__syscall2(4091 /* munmap */, (long)(addr + 4096), 2 * 4096);
	shmctl(m, IPC_STAT, sh);
	CHECK_EQ(*(unsigned *)(sh + 60), 1, "munmap of a part leaves one attachment");
	__syscall2(4091, (long)addr, 4096);
	shmctl(m, IPC_STAT, sh);
	CHECK_EQ(*(unsigned *)(sh + 60), 0, "and of the rest none");
	shmctl(m, IPC_RMID, 0);

	/* An attached segment removed goes at its last user's exit. */
	pid = fork();
	if (pid == 0) {
		long mine = shmget(0, 4096, 0600);
		unsigned long at = 0;
		ipc(SHMAT, mine, 0, (long)&at, 0, 0);
		shmctl(mine, IPC_RMID, 0);
		_exit(0);
	}
	wait_child(pid);
	unsigned char info[24];
	/* The first word counts the segments of the whole system, so this check also needs the earlier
	   tests to have removed theirs. */
	shmctl(0, SHM_INFO, info);
	CHECK_EQ(*(int *)info, 0, "the exit destroyed it: no segment is left");
}

static void test_multiplexer(void)
{
	/* 5 and 25 lie just past the semaphore calls 1 to 4 and the shared memory calls 21 to 24. */
	CHECK_EQ(ipc(5, 0, 0, 0, 0, 0), -ENOSYS, "call 5: ENOSYS");
	CHECK_EQ(ipc(25, 0, 0, 0, 0, 0), -ENOSYS, "call 25: ENOSYS");
}

int main(void)
{
	/* /proc must be mounted before the tests, which read and write the limits there. test_sysctls
	   goes first because it compares the untouched defaults; the later tests restore the limits
	   they change and remove their objects, since several checks count what exists in the whole
	   system. */
	mkdir("/proc", 0555);
	__syscall6(SYS_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	test_sysctls();
	test_identifiers();
	test_messages();
	test_semaphores();
	test_shared_memory();
	test_records();
	test_multiplexer();
	return quarn_test_finish();
}
