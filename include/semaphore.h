// Counting semaphores. The count is the number of further down calls that
// succeed without waiting; waiters queue oldest first and up hands the
// semaphore straight to the oldest one. up may be called from interrupt
// context. The scheduler's locking code provides the bodies.
#pragma once

#include "list.h"

namespace quarn {

struct semaphore {
	int count;
	list_link wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) { (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) ::quarn::semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

inline void sema_init(semaphore *sem, int val)
{
	sem->count = val;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(semaphore *sem);
// 0, or -EINTR when a signal arrived while waiting.
int down_interruptible(semaphore *sem);
// 0, or -EINTR when SIGKILL arrived while waiting.
int down_killable(semaphore *sem);
// 0, or -ETIME when the ticks ran out.
int down_timeout(semaphore *sem, long timeout);
// 0 when taken, 1 when not (the inverted sense is the interface's).
int down_trylock(semaphore *sem);
void up(semaphore *sem);

}  // namespace quarn
