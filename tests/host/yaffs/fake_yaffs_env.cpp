// What the YAFFS core calls outside itself and the MTD entry points, on the
// host: a wall clock the tests set, the end of an erase, the MTD reference
// drop, and a panic that stops the test binary with its message.
#include "fake_yaffs_env.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "mtd.h"
#include "panic.h"
#include "sched.h"
#include "vsprintf.h"

namespace fake_yaffs {

unsigned long wall_seconds = 1000000;

}  // namespace fake_yaffs

namespace quarn {

unsigned long get_seconds() { return fake_yaffs::wall_seconds; }

void mtd_erase_callback(mtd_erase_request *req)
{
	if (req->callback)
		req->callback(req);
}

void put_mtd_device(mtd_device *) {}

// The scans offer the processor between blocks: one task here.
int _cond_resched() { return 0; }

void panic(const char *fmt, ...)
{
	char text[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	std::fprintf(stderr, "Kernel panic - not syncing: %s\n", text);
	std::abort();
}

}  // namespace quarn
