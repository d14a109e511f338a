// Stopping and restarting the system: panic, the bracketing of an oops,
// the taint mask, and the paths to restart, halt and power off.
#pragma once

#include "types.h"

namespace quarn {

struct atomic_notifier_chain;
struct notifier_entry;

// Prints "Kernel panic - not syncing: <text>", tells the panic chain and
// the dumpers, then spins, or restarts after panic_timeout seconds.
[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Seconds before a panic restarts the system (0: never, negative: at once);
// the parameter "panic" and kernel/panic.
extern int panic_timeout;
extern int panic_on_oops;
extern int pause_on_oops;
extern int panic_on_warn;
// Called while the system waits after a panic, with a toggling state;
// returns the extra milliseconds it spent.
extern long (*panic_blink)(int state);
// Where a panic ends: it waits for ever, blinking with panic_blink.
[[noreturn]] void panic_final_loop();
extern atomic_notifier_chain panic_notifier_list;

// Taint bits; they are only ever added.
constexpr unsigned int TAINT_PROPRIETARY_MODULE = 0;
constexpr unsigned int TAINT_FORCED_MODULE = 1;
constexpr unsigned int TAINT_CPU_OUT_OF_SPEC = 2;
constexpr unsigned int TAINT_FORCED_RMMOD = 3;
constexpr unsigned int TAINT_MACHINE_CHECK = 4;
constexpr unsigned int TAINT_BAD_PAGE = 5;
constexpr unsigned int TAINT_USER = 6;
constexpr unsigned int TAINT_DIE = 7;
constexpr unsigned int TAINT_OVERRIDDEN_ACPI_TABLE = 8;
constexpr unsigned int TAINT_WARN = 9;
constexpr unsigned int TAINT_CRAP = 10;
constexpr unsigned int TAINT_FIRMWARE_WORKAROUND = 11;
constexpr unsigned int TAINT_OOT_MODULE = 12;
constexpr unsigned int TAINT_UNSIGNED_MODULE = 13;
constexpr unsigned int TAINT_SOFTLOCKUP = 14;
constexpr unsigned int TAINT_LIVEPATCH = 15;

// The second argument of add_taint.
constexpr int LOCKDEP_STILL_OK = 0;
constexpr int LOCKDEP_NOW_UNRELIABLE = 1;

void add_taint(unsigned int flag, int lockdep_ok);
int test_taint(unsigned int flag);
unsigned long taint_mask_get();
// "Not tainted", or "Tainted: " and one character per bit.
const char *taint_text();

// Around the printing of an oops by the trap code.
void oops_mark_begin();
void oops_mark_end();
// Late initcall: a random identifier for the end-of-trace markers.
int oops_id_init();

// Restart at once (no notifiers, no shutdown).
[[noreturn]] void emergency_restart();
// Tell the reboot chain, shut the devices down, then restart, halt or
// power off. cmd may be null.
[[noreturn]] void kernel_restart(const char *cmd);
[[noreturn]] void kernel_halt();
[[noreturn]] void kernel_power_off();
// Queue running "/sbin/poweroff" or "/sbin/reboot"; the fallback when it
// cannot be started is the immediate path (for power-off only when forced).
int orderly_poweroff(bool force);
int orderly_reboot();

// The power-off command (kernel/poweroff_cmd) and the ctrl-alt-del flag
// (kernel/ctrl-alt-del).
constexpr size_t POWEROFF_CMD_LEN = 256;
extern char poweroff_cmd[POWEROFF_CMD_LEN];
extern int ctrl_alt_del_flag;

// Reboot notifier actions.
constexpr unsigned long SYS_RESTART = 1;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;

// The reboot chain (blocking; runs before a restart, halt or power-off)
// and the restart handlers (atomic; the machine is about to restart).
int register_reboot_notifier(notifier_entry *nb);
int unregister_reboot_notifier(notifier_entry *nb);
int register_restart_handler(notifier_entry *nb);
int unregister_restart_handler(notifier_entry *nb);
void restart_handlers_invoke(char *cmd);

// Set by "reboot=": the mode handed to the restart handlers.
enum reboot_mode_value { REBOOT_COLD = 0, REBOOT_WARM = 1, REBOOT_HARD = 2, REBOOT_SOFT = 3, REBOOT_GPIO = 4 };
extern int reboot_mode;

// Boot options "reboot=" and "oops".
int reboot_setup(char *str);
int oops_setup(char *str);

#ifdef QUARN_HOST_TEST
void panic_reset_for_tests();
#endif

}  // namespace quarn
