// Host stand-ins for the clock and the current task that the kernel log
// reads, and a console that records what it was given.
#pragma once

#include <cstdint>
#include <string>

#include "console.h"

namespace fake_log {

// The value local_clock returns (nanoseconds); a hook may run inside it.
void set_clock(uint64_t ns);
void set_clock_hook(void (*hook)());
// The task get_current returns (any distinct address stands for a task).
void set_current(int task_number);

// A console that appends everything it is given to its text.
struct recording_console {
	quarn::console con;
	std::string text;
};
void recording_console_init(recording_console *rc, const char *name, uint16_t flags,
			    int index = -1);

// Boot memory allocations fail from now on (or work again).
void set_bootmem_fails(bool fails);

// The capabilities capable() finds (bit n for capability n; all by default).
void set_capabilities(unsigned long long caps);
// Wake-ups of the log's readers so far.
int reader_wake_ups();

// Empty log, no consoles, no options, default settings.
void reset_all();


}  // namespace fake_log
