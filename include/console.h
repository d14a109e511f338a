// Consoles: the sinks of the kernel log. A driver fills a console record
// statically and registers it; the console layer picks which consoles are
// enabled and which one stands behind /dev/console from the "console="
// options, and prints every log record the consoles have not seen yet
// whenever the console lock is released.
#pragma once

#include "types.h"

namespace quarn {

struct tty_driver;

// Console flags.
constexpr u16 CON_PRINTBUFFER = 0x1;  // replay the whole log on registration
constexpr u16 CON_CONSDEV = 0x2;      // preferred console: first in the list, /dev/console
constexpr u16 CON_ENABLED = 0x4;      // output goes to it
constexpr u16 CON_BOOT = 0x8;         // early boot console, retired by a real one
constexpr u16 CON_ANYTIME = 0x10;     // may print before the CPU is online

struct console {
	char name[16];
	void (*write)(console *con, const char *text, unsigned int len);
	int (*read)(console *con, char *text, unsigned int len);
	tty_driver *(*device)(console *con, int *index);
	void (*unblank)();
	int (*setup)(console *con, char *options);
	// 0 when the console takes this "console=" entry (no setup is called).
	int (*match)(console *con, char *name, int idx, char *options);
	u16 flags;
	s16 index;  // -1: taken from the command line
	u32 cflag;
	void *data;
	console *next;
};

// Registered consoles; the preferred one is first.
extern console *console_drivers;
// 1 once any "console=" option was given.
extern int console_set_on_cmdline;
// printk.console_suspend (default on); "no_console_suspend" clears it.
extern bool console_suspend_enabled;

void register_console(console *newcon);
// 0 when it was removed, 1 when it was not registered.
int unregister_console(console *con);
void console_stop(console *con);
void console_start(console *con);

// The console lock serialises console output and list changes. Its
// holder prints everything pending on unlock.
void console_lock();
// 1 when taken; never sleeps.
int console_trylock();
void console_unlock();
// Offers a reschedule when the holder may sleep.
void console_conditional_schedule();
// 1 while the console lock is held.
int is_console_locked();

// Calls every enabled console's unblank (when an oops ends).
void console_unblank_all();
// The terminal driver behind the first console that has one (for
// /dev/console), its line in *index; null when none has.
tty_driver *console_find_tty_driver(int *index);

// Boot option "console=": name[index][,options]; a leading digit means
// "ttyS". Returns 1 (consumed).
int console_option(char *str);
// Late initcall: retires the boot consoles still registered, unless
// "keep_bootcon" was given.
int boot_consoles_retire();

// Raised while an oops prints, so that consoles print without their locks.
extern int oops_in_progress;
// Messages below this level reach the consoles (the first of the four
// console settings).
extern int console_loglevel_setting;

// Wakes tasks waiting to read the kernel log.
void printk_schedule_reader_wakeup();
// Identification lines of the current task and system before a stack dump.
void stack_dump_print_header(const char *level);
// The header of a register dump: the lines above, then the task and its
// stack blocks.
void regs_dump_print_task_header(const char *level);
// A description of the machine for the lines above (128 bytes at most).
void stack_dump_set_arch_desc(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quarn
