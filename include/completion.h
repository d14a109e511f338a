// Completions: one side waits until the other signals that something has
// finished. A count of signals not yet consumed and a queue of waiters,
// all exclusive: each signal releases exactly one waiter, oldest first.
#pragma once

#include "wait.h"

namespace quarn {

struct completion {
	u32 done;
	waitqueue_head wait;
};

// complete_all's count: signalled now and for every later wait.
constexpr u32 COMPLETION_ALL = 0x7FFFFFFF;

#define COMPLETION_INITIALIZER(work) { 0, WAITQUEUE_HEAD_INIT((work).wait) }
#define DECLARE_COMPLETION(work) ::quarn::completion work = COMPLETION_INITIALIZER(work)

inline void init_completion(completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}
// Ready for another round (nobody may be waiting).
inline void reinit_completion(completion *x) { x->done = 0; }

void wait_for_completion(completion *x);
void wait_for_completion_io(completion *x);
// Ticks left, or 0 when the time ran out.
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal (killable: SIGKILL) came first.
int wait_for_completion_interruptible(completion *x);
int wait_for_completion_killable(completion *x);
// Ticks left, 0, or -ERESTARTSYS.
long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
// Consumes a signal without sleeping; false when there is none.
bool try_wait_for_completion(completion *x);
// Whether a signal is pending (does not consume it).
bool completion_done(completion *x);
void complete(completion *x);
void complete_all(completion *x);

}  // namespace quarn
