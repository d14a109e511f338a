// Host stand-ins for the terminal layer's neighbours: one task, sleeping
// locks that never contend, wait queues whose sleeps run the queued work
// and then let time pass, a fake clock, the file layer's helpers, and a
// terminal driver that records what it is given.
#pragma once

#include <string>
#include <vector>

#include "tty.h"

namespace fake_tty {

// Work queued on the system workqueues, run in order (also from a sleep).
void run_pending_work();
size_t pending_work();
// The module names asked for, each followed by ';'.
std::string &module_requests();

// A hook run once per sleep, before time is let pass (a producer).
void set_sleep_hook(void (*hook)());
// Ticks that passed in sleeps since the last reset.
unsigned long slept_ticks();
void reset_clock();

// The fake driver: everything written, the room it reports, the chunks
// its discipline write passed down.
struct driver_log {
	std::string output;
	int room = 4096;
	bool room_used_up = false;  // each write takes its bytes off room
	int writes = 0;
	int queued = 0;
	int throttles = 0, unthrottles = 0;
	int flush_chars = 0;
};
driver_log &driver();

// Signals sent to process groups (or, with no group, to a task).
struct sent_signal {
	quarn::pid *group;
	int signal;
};
std::vector<sent_signal> &signals_sent();

// A fresh driver and terminal (N_TTY opened) on line 0.
quarn::tty *open_terminal(unsigned long driver_flags = 0);
void close_terminal(quarn::tty *t);

// Bytes arriving from the line, with optional flags, through the
// discipline's receive.
void receive(quarn::tty *t, const std::string &bytes, const std::vector<quarn::u8> *flags = nullptr);

// A read through the discipline into a host buffer: the result and the
// bytes.
long read(quarn::tty *t, std::string *out, size_t count, quarn::filp *file = nullptr);

}  // namespace fake_tty
