// The kernel log's consoles as the error paths see them. The log and
// console code provides the bodies.
#pragma once

namespace quarn {

// Raised while an oops prints, so that consoles print without their locks.
extern int oops_in_progress;
// Messages below this level reach the consoles.
extern int console_loglevel_setting;

void console_unblank_all();
// Wakes tasks waiting to read the kernel log.
void printk_schedule_reader_wakeup();
// Identification lines of the current task and system before a stack dump.
void stack_dump_print_header(const char *level);

}  // namespace quarn
