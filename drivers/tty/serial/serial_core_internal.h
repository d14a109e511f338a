// The serial core's line start-up, shut-down and settings, shared by its
// two files.
#pragma once

#include "serial_core.h"

namespace quarn {

// The port mutex held.
int uart_line_startup(tty *tty, uart_line_state *line, int init_hw);
void uart_line_shutdown(tty *tty, uart_line_state *line);
void uart_line_apply_termios(tty *tty, uart_line_state *line, tty_termios *old);
void uart_line_wait_sent(tty *tty, int timeout);

// The standard attribute group of every line's device.
struct sysfs_attr_group;
extern const sysfs_attr_group uart_standard_attributes;

}  // namespace quarn
