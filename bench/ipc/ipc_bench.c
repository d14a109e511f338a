/*
 * System V IPC costs from user mode, in emulated instructions (the counter
 * register ticks once per two instructions): one uncontended semop of one
 * operation, and a round trip of 16-byte messages between two processes
 * (two sends, two receives, two context switches).
 */
#include <quarn_test.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_ipc 4117
#define SEMOP 1
#define SEMGET 2
#define SEMCTL 3
#define MSGSND 11
#define MSGRCV 12
#define MSGGET 13
#define MSGCTL 14
#define ROUNDS 1000

struct sembuf {
	unsigned short num;
	short op;
	short flg;
};

struct msg16 {
	long type;
	char text[16];
};

static long ipc(long call, long first, long second, long third, const void *ptr, long fifth)
{
	return __syscall6(SYS_ipc, call, first, second, third, (long)ptr, fifth);
}

static unsigned long counter(void)
{
	unsigned long v;
	__asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
	return v;
}

static unsigned long measure_semop(void)
{
	long s = ipc(SEMGET, 0, 1, 0600, 0, 0);
	struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
	int ok = 1;
	for (int i = 0; i < 4; i++)
		ok &= ipc(SEMOP, s, 1, 0, &up, 0) == 0 && ipc(SEMOP, s, 1, 0, &down, 0) == 0;
	unsigned long start = counter();
	for (int i = 0; i < ROUNDS; i++) {
		ok &= ipc(SEMOP, s, 1, 0, &up, 0) == 0;
		ok &= ipc(SEMOP, s, 1, 0, &down, 0) == 0;
	}
	unsigned long end = counter();
	CHECK(ok, "every semop succeeded");
	long word = 0;
	ipc(SEMCTL, s, 0, 0, &word, 0);
	return (end - start) * 2 / (2 * ROUNDS);
}

static unsigned long measure_ping_pong(void)
{
	long q = ipc(MSGGET, 0, 0600, 0, 0, 0);
	struct msg16 m = {1, "0123456789abcdef"};
	int pid = fork();
	if (pid == 0) {
		struct msg16 r;
		for (int i = 0; i < ROUNDS + 4; i++) {
			ipc(MSGRCV | (1 << 16), q, 16, 0, &r, 1);
			r.type = 2;
			ipc(MSGSND, q, 16, 0, &r, 0);
		}
		_exit(0);
	}
	int ok = 1;
	struct msg16 r;
	for (int i = 0; i < 4; i++)
		ok &= ipc(MSGSND, q, 16, 0, &m, 0) == 0 && ipc(MSGRCV | (1 << 16), q, 16, 0, &r, 2) == 16;
	unsigned long start = counter();
	for (int i = 0; i < ROUNDS; i++) {
		ok &= ipc(MSGSND, q, 16, 0, &m, 0) == 0;
		ok &= ipc(MSGRCV | (1 << 16), q, 16, 0, &r, 2) == 16;
	}
	unsigned long end = counter();
	CHECK(ok, "every message went both ways");
	int status;
	waitpid(pid, &status, 0);
	ipc(MSGCTL, q, 0, 0, 0, 0);
	return (end - start) * 2 / ROUNDS;
}

int main(void)
{
	printf("uncontended semop of one operation: %lu instructions\n", measure_semop());
	printf("msgsnd and msgrcv ping-pong of 16-byte messages (round trip): %lu instructions\n", measure_ping_pong());
	return quarn_test_finish();
}
