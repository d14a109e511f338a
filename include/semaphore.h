// Counting semaphores and read-write semaphores. The count is the number
// of further down calls that succeed without waiting; waiters queue oldest
// first and up hands the semaphore straight to the oldest one. up may be
// called from interrupt context.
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

// Read-write semaphores: many readers or one writer; waiters queue oldest
// first and a reader never jumps over a waiting writer.
struct rwsem {
	int activity;  // 0 free, n > 0 readers, -1 one writer
	list_link wait_list;
};

#define __RWSEM_INITIALIZER(name) { 0, LIST_HEAD_INIT((name).wait_list) }
#define DECLARE_RWSEM(name) ::quarn::rwsem name = __RWSEM_INITIALIZER(name)

void __init_rwsem(rwsem *sem, const char *name, void *key);
inline void init_rwsem(rwsem *sem)
{
	sem->activity = 0;
	INIT_LIST_HEAD(&sem->wait_list);
}
void down_read(rwsem *sem);
void down_write(rwsem *sem);
// 1 when granted at once, 0 otherwise.
int down_read_trylock(rwsem *sem);
int down_write_trylock(rwsem *sem);
void up_read(rwsem *sem);
void up_write(rwsem *sem);
// The caller keeps a read lock.
void downgrade_write(rwsem *sem);
inline int rwsem_is_locked(const rwsem *sem) { return sem->activity != 0; }

}  // namespace quarn
