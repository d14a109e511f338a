// Terminals as the start-up code sees them.
#pragma once

namespace quarn {

// Registers the N_TTY discipline and runs the console initcall.
void tty_console_early_init();

}  // namespace quarn
