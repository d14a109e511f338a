// What the two halves of N_TTY share: the discipline's record (the input
// ring and its line-end marks, the echo ring, the columns, the locks)
// and what the receive and read side calls of the
// output side (queueing and flushing echoes, writing).
#pragma once

#include "bitops.h"
#include "mutex.h"
#include "tty_internal.h"

namespace quarn {
namespace n_tty {

constexpr u32 N_TTY_BUF_SIZE = 4096;
constexpr u32 N_TTY_MASK = N_TTY_BUF_SIZE - 1;
struct n_tty_state {
	u32 input_head;
	u32 input_commit;
	u32 canon_end;
	u32 echo_write;
	u32 echo_commit_pos;
	u32 echo_mark_pos;
	unsigned long special_chars[256 / BITS_PER_LONG];
	unsigned long overrun_report_time;
	int overrun_count;
	bool input_blocked;
	u8 next_literal : 1;
	u8 erase_echo_open : 1;
	u8 raw_mode : 1;
	u8 pass_through : 1;
	u8 canonical : 1;
	u8 push_pending : 1;
	u8 input_buffer[N_TTY_BUF_SIZE];
	unsigned long line_end_marks[N_TTY_BUF_SIZE / BITS_PER_LONG];
	u8 echo_buffer[N_TTY_BUF_SIZE];
	int wake_threshold;
	u32 input_tail;
	u32 line_start;
	unsigned int column;
	unsigned int line_start_column;
	u32 echo_read;
	mutex atomic_read_lock;
	mutex output_lock;
};

inline n_tty_state *state(tty *tty) { return static_cast<n_tty_state *>(tty->ldisc_data); }

// ---- The echo ring (n_tty_output.cpp) ----------------------------------------------------
// Queueing: an echoed byte (with ^X for a control character under
// ECHOCTL), a raw one, the erase steps (back one column, the column of
// the line's start, a tab of num_chars), and the closing '/' of an
// ECHOPRT erase. Flushing: output once per completed block during a
// burst, the echoes up to the last mark, or all of them.
void echo_move_back_col(n_tty_state *s);
void echo_set_canon_col(n_tty_state *s);
void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_state *s);
void echo_raw(u8 c, n_tty_state *s);
void echo_char(u8 c, tty *tty);
void finish_erasing(n_tty_state *s);
void n_tty_commit_echoes(tty *tty);
void n_tty_flush_echo_marks(tty *tty);
void n_tty_flush_all_echoes(tty *tty);

// ---- Writing (n_tty_output.cpp): the discipline's write operation --------------------------
long n_tty_write(tty *tty, filp *file, const u8 *buf, size_t nr);

}  // namespace n_tty
}  // namespace quarn
