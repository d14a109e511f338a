/*
 * /init of the OOM victim test (oom_victim_selftest.cpp): the first child
 * (oom_score_adj 1000) creates a segment while the kernel's test thread
 * holds the segment registry and runs the board out of memory; the second
 * waits on a pipe. Both are killed, the first when memory runs out, the
 * second when the thread asks for a page that may not fail while the
 * first cannot exit; the first exits once the thread has let go, and
 * segments can be created again afterwards.
 */
#include <fcntl.h>
#include <quarn_test.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define SYS_ipc 4117
#define SHMGET 23
#define SHMCTL 24
#define IPC_RMID 0
#define IPC_CREAT 0x200

static long shm_get(long size)
{
	return __syscall6(SYS_ipc, SHMGET, 0, size, IPC_CREAT | 0600, 0, 0);
}

int main(void)
{
	mkdir("/proc", 0555);
	CHECK_EQ(__syscall6(4021, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0), 0, "mount proc");
	int pipe_fds[2];
	CHECK_EQ(pipe(pipe_fds), 0, "pipe");
	int first = fork();
	if (first == 0) {
		int fd = open("/proc/self/oom_score_adj", O_WRONLY);
		write(fd, "1000", 4);
		close(fd);
		shm_get(4096);
		_exit(0);
	}
	int second = fork();
	if (second == 0) {
		char c;
		read(pipe_fds[0], &c, 1);
		_exit(0);
	}
	CHECK(first > 0 && second > 0, "fork");
	int pids[2] = {first, second};
	for (int i = 0; i < 2; i++) {
		int status = 0;
		CHECK_EQ(waitpid(pids[i], &status, 0), pids[i], "the child is reaped");
		CHECK(WIFSIGNALED(status), "the child was killed");
		CHECK_EQ(WTERMSIG(status), 9, "by SIGKILL");
	}
	long id = shm_get(4096);
	CHECK(id >= 0, "a segment can be created afterwards");
	CHECK_EQ(__syscall6(SYS_ipc, SHMCTL, id, IPC_RMID, 0, 0, 0), 0, "and removed");
	return quarn_test_finish();
}
