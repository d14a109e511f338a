// Dumpers of the kernel log: registered clients that get the log's
// records when the system panics, oopses or stops.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_RESTART = 4,
	KMSG_DUMP_HALT = 5,
	KMSG_DUMP_POWEROFF = 6,
};

struct kmsg_dump_client {
	list_link list;
	void (*dump)(kmsg_dump_client *dumper, kmsg_dump_reason reason);
	kmsg_dump_reason max_reason;  // 0: every reason
	bool active;      // while its dump runs
	bool registered;
	// The iterator: records from cur to next, oldest first.
	u32 cur_idx;
	u32 next_idx;
	u64 cur_seq;
	u64 next_seq;
};

// 0, -EINVAL without a dump operation, -EBUSY when registered already.
int kmsg_dump_register(kmsg_dump_client *dumper);
// 0, or -EINVAL when not registered.
int kmsg_dump_unregister(kmsg_dump_client *dumper);
// Hands the log to every client that takes this reason. Reasons after
// an oops reach the clients only with printk.always_kmsg_dump.
void kmsg_dump_run(kmsg_dump_reason reason);
// Inside a dump: the next record as one line; true when one was returned.
bool kmsg_dump_get_line(kmsg_dump_client *dumper, bool syslog, char *line, size_t size,
			size_t *len);
// Inside a dump: the newest records that fit, then the older ones on the
// next call; true when data was returned.
bool kmsg_dump_get_buffer(kmsg_dump_client *dumper, bool syslog, char *buf, size_t size,
			  size_t *len);
// Back to the whole log.
void kmsg_dump_rewind(kmsg_dump_client *dumper);

}  // namespace quarn
