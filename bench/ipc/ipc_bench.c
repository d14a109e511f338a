/*
 * System V IPC costs from user mode, in emulated instructions (the best
 * of several batches): one uncontended semop of one operation, and a round
 * trip of 16-byte messages between two processes (two sends, two
 * receives, two context switches).
 */
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/bench.h"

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

static unsigned long measure_semop(void)
{
	long s = ipc(SEMGET, 0, 1, 0600, 0, 0);
	struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
	int ok = 1;
	for (int i = 0; i < 4; i++)
		ok &= ipc(SEMOP, s, 1, 0, &up, 0) == 0 && ipc(SEMOP, s, 1, 0, &down, 0) == 0;
	unsigned long pair = BENCH_BEST(8, ROUNDS / 8, {
		ok &= ipc(SEMOP, s, 1, 0, &up, 0) == 0;
		ok &= ipc(SEMOP, s, 1, 0, &down, 0) == 0;
	});
	CHECK(ok, "every semop succeeded");
	long word = 0;
	ipc(SEMCTL, s, 0, 0, &word, 0);
	return (pair + 1) / 2;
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
	unsigned long round_trip = BENCH_BEST(4, ROUNDS / 4, {
		ok &= ipc(MSGSND, q, 16, 0, &m, 0) == 0;
		ok &= ipc(MSGRCV | (1 << 16), q, 16, 0, &r, 2) == 16;
	});
	CHECK(ok, "every message went both ways");
	int status;
	waitpid(pid, &status, 0);
	ipc(MSGCTL, q, 0, 0, 0, 0);
	return round_trip;
}

int main(void)
{
	if (!bench_counter_on())
		return quarn_test_finish();
	printf("uncontended semop of one operation: %lu instructions\n", measure_semop());
	printf("msgsnd and msgrcv ping-pong of 16-byte messages (round trip): %lu instructions\n", measure_ping_pong());
	return quarn_test_finish();
}
