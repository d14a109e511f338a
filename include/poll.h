// Polling as a file's poll operation sees it: the event bits it reports
// and the table through which it puts the caller on its wait queues. The
// select and poll code provides the table and the waiting.
#pragma once

#include "types.h"
#include "wait.h"

namespace quarn {

struct filp;

constexpr unsigned int POLLIN = 0x1;
constexpr unsigned int POLLPRI = 0x2;
constexpr unsigned int POLLOUT = 0x4;
constexpr unsigned int POLLERR = 0x8;
constexpr unsigned int POLLHUP = 0x10;
constexpr unsigned int POLLNVAL = 0x20;
constexpr unsigned int POLLRDNORM = 0x40;
constexpr unsigned int POLLRDBAND = 0x80;
constexpr unsigned int POLLWRNORM = POLLOUT;
constexpr unsigned int POLLWRBAND = 0x100;
constexpr unsigned int POLLMSG = 0x400;
constexpr unsigned int POLLRDHUP = 0x2000;
// The mask of a file without a poll operation.
constexpr unsigned int DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM;

struct poll_wait_table;
using poll_queue_proc = void (*)(filp *file, waitqueue_head *head, poll_wait_table *table);

// The caller's side of one waiting poll (the queue callback and key come
// first; the rest belongs to the poll code).
struct poll_wait_table {
	poll_queue_proc queue_cb;  // null: no registration wanted
	unsigned long key;
};

// A poll operation puts the caller on each queue that will be woken on a
// change.
inline void poll_wait(filp *file, waitqueue_head *head, poll_wait_table *table)
{
	if (table && table->queue_cb && head)
		table->queue_cb(file, head, table);
}

}  // namespace quarn
