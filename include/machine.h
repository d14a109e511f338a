// The machine's restart, halt and power-off, as the reboot code calls them,
// and the board hooks behind them.
#pragma once

namespace quarn {

// Set by the board set-up; each may be empty.
extern void (*mips_machine_restart_hook)(char *command);
extern void (*mips_machine_halt_hook)();
extern void (*pm_power_off)();

// None of these returns: when the board hook does not end the machine,
// the processor stops with interrupts off.
[[noreturn]] void mips_machine_restart(char *command);
[[noreturn]] void mips_machine_halt();
[[noreturn]] void mips_machine_power_off();

// The RB532's hooks: a soft reset through the SoC's reset register, and an
// endless loop (the board cannot switch itself off).
[[noreturn]] void rb532_machine_restart(char *command);
[[noreturn]] void rb532_machine_halt();

}  // namespace quarn
