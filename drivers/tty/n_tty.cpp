// N_TTY, the default line discipline: what happens to every received byte
// (input flags, special characters, signals, canonical line editing,
// input flow control) and what readers see (lines or bytes under
// VMIN/VTIME, packet mode, poll, the discipline's ioctls). Output
// processing, the echo ring, writing and START/STOP output control are
// its output side (n_tty_output.cpp).
//
// The receive side is the producer of the input ring and the reader its
// consumer; they share it without a lock: the producer publishes
// input_head through input_commit or canon_end after storing the bytes,
// the consumer publishes input_tail after copying. Receiving holds
// termios_rwsem for reading; echo and output processing run under
// output_lock.
#include "bitmap.h"
#include "bitops.h"
#include "ctype.h"
#include "irqflags.h"
#include "jiffies.h"
#include "n_tty_internal.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "task.h"
#include "timer.h"

namespace quarn {

using namespace n_tty;

namespace {

// Received bytes enter through n_tty_receive_common, which measures the room in the ring and
// passes them in runs to n_tty_receive_run; that picks a path from the modes n_tty_set_termios
// worked out beforehand, so a termios change has no full effect until that function has run. In
// canonical mode a finished line becomes readable when canon_end moves, otherwise a run does when
// input_commit moves. n_tty_read copies bytes out, advances input_tail and then relieves the
// sender, by restarting a blocked delivery worker and by unthrottling the driver. Positions count
// up freely and are masked only to index the ring.
constexpr int TTY_THRESHOLD_THROTTLE = 128;
// Compared with the bytes queued, whereas the throttle threshold is compared with the room left:
// input is throttled below 128 free bytes and released at 128 or fewer queued.
constexpr int TTY_THRESHOLD_UNTHROTTLE = 128;
// Stands both for a control character that is switched off and for the byte stored, with its
// line_end_marks bit set, where VEOF ended a line.
constexpr u8 DISABLED_CHAR = 0;
constexpr unsigned long OVERRUN_REPORT_TICKS = 250;

inline u8 &read_byte(n_tty_state *s, u32 i) { return s->input_buffer[i & N_TTY_MASK]; }
inline bool test_mark(n_tty_state *s, u32 i) { return test_bit(i & N_TTY_MASK, s->line_end_marks); }

// ---- Counts and wake-ups ---------------------------------------------------------------

u32 n_tty_input_count(n_tty_state *s)
{
	// Unsigned subtraction stays right when the counters wrap: head 2 and tail 0xfffffffe give 4.
	return s->input_head - s->input_tail;
}

int n_tty_receive_room_total(n_tty_state *s) { return static_cast<int>(N_TTY_BUF_SIZE - n_tty_input_count(s)); }

// In canonical mode only a finished line counts. Otherwise poll waits for VMIN bytes when VTIME is
// 0, so with VMIN 5 three queued bytes do not count; with VTIME set, or for a read, one byte is
// enough. VMIN 0 is treated as 1.
bool n_tty_input_available(tty *tty, int poll_amount)
{
	n_tty_state *s = state(tty);
	u32 amt = poll_amount && !L_FLAG(tty, ICANON) && !tty->termios.c_cc[VTIME]
			  ? tty->termios.c_cc[VMIN]
			  : 1;
	if (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXTPROC))
		return s->canon_end != s->input_tail;
	return s->input_commit - s->input_tail >= (amt ? amt : 1);
}

void n_tty_kill_fasync_in(tty *tty) { tty_fasync_signal(tty, POLL_IN_CODE); }

// Moves the positions of both producer and consumer, so neither may be running: callers hold
// termios_rwsem for writing, or are still opening the tty. input_blocked is left alone, which is
// why n_tty_flush_buffer kicks the worker afterwards.
void n_tty_reset_buffers(n_tty_state *s)
{
	s->input_head = s->input_tail = s->input_commit = s->canon_end = 0;
	s->echo_write = s->echo_commit_pos = s->echo_mark_pos = s->echo_read = 0;
	s->line_start = 0;
	s->erase_echo_open = 0;
	bitmap_zero(s->line_end_marks, N_TTY_BUF_SIZE);
	s->push_pending = 0;
}

void n_tty_packet_flush_notify(tty *tty)
{
	// The parameter hides the type of the same name, hence the struct keyword.
	struct tty *peer = tty->peer;
	if (!peer || !peer->packet_mode)
		return;
	unsigned long flags;
	// n_tty_read on the other end fetches and clears this byte with interrupts off too, so no
	// status bit is lost between its two steps.
	local_irq_save(flags);
	tty->packet_status |= TIOCPKT_FLUSHREAD;
	local_irq_restore(flags);
	wake_up_interruptible(&peer->read_wait);
}

// ---- Receiving ------------------------------------------------------------------------------

inline void put_tty_queue(u8 c, n_tty_state *s) { read_byte(s, s->input_head++) = c; }

// UTF-8 bytes of the form 10xxxxxx: in 0xc3 0xa9 the second is one, the first is not. Without
// IUTF8 every byte counts as a character of its own.
bool is_continuation(u8 c, tty *tty) { return I_FLAG(tty, IUTF8) && (c & 0xc0) == 0x80; }

// Under IXANY any typed character restarts output halted by VSTOP, but not output halted by the
// flow control ioctl, which tcflow_stopped records.
void restart_output_if_any(tty *tty)
{
	if (tty->output_stopped && !tty->tcflow_stopped && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
		start_tty(tty);
		n_tty_flush_echo_marks(tty);
	}
}

// Handles VERASE, VWERASE and VKILL by moving input_head back, never past canon_end, so finished
// lines stay untouched. The caller has already matched c, which is why anything but the first two
// means kill.
void n_tty_erase(u8 c, tty *tty)
{
	n_tty_state *s = state(tty);
	if (s->input_head == s->canon_end)
		return;
	enum { ERASE, WERASE, KILL } kind;
	if (c == tty->termios.c_cc[VERASE])
		kind = ERASE;
	else if (c == tty->termios.c_cc[VWERASE])
		kind = WERASE;
	else
		kind = KILL;

	if (kind == KILL) {
		// With no echo to repair, the whole line can be dropped at once.
		if (!L_FLAG(tty, ECHO)) {
			s->input_head = s->canon_end;
			return;
		}
		// Without all three flags the line is not wiped from the screen: the kill character is
		// echoed, followed by a newline under ECHOK. With them, the loop below erases it one
		// character at a time.
		if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKE) || !L_FLAG(tty, ECHOE)) {
			s->input_head = s->canon_end;
			finish_erasing(s);
			echo_char(c, tty);
			if (L_FLAG(tty, ECHOK))
				echo_raw('\n', s);
			return;
		}
	}

	// Lets a word erase skip trailing separators first and stop at the separator before the word:
	// "ls foo_1  " becomes "ls ".
	bool seen_alnums = false;
	while (s->input_head != s->canon_end) {
		u32 head = s->input_head;
		u8 ch;
		// Step back over one character, never into part of one.
		do {
			head--;
			ch = read_byte(s, head);
		} while (is_continuation(ch, tty) && head != s->canon_end);
		// Only continuation bytes remain back to the line start, with no lead byte to erase along
		// with them, so they are left.
		if (is_continuation(ch, tty))
			break;
		if (kind == WERASE) {
			if (isalnum(ch) || ch == '_')
				seen_alnums = true;
			else if (seen_alnums)
				break;
		}
		u32 cnt = s->input_head - head;
		s->input_head = head;
		if (L_FLAG(tty, ECHO)) {
			if (L_FLAG(tty, ECHOPRT)) {
				// Printing terminals show the erased characters after a backslash; erase_echo_open
				// keeps it to the first of a run.
				if (!s->erase_echo_open) {
					echo_raw('\\', s);
					s->erase_echo_open = 1;
				}
				echo_char(ch, tty);
				// The remaining bytes of a multibyte character are sent raw and the column is
				// moved back for each, so that the character counts as one column.
				while (--cnt > 0) {
					head++;
					echo_raw(read_byte(s, head), s);
					echo_move_back_col(s);
				}
			} else if (kind == ERASE && !L_FLAG(tty, ECHOE)) {
				echo_char(tty->termios.c_cc[VERASE], tty);
			} else if (ch == '\t') {
				// A tab's width depends on the columns before it. For "ab", control-A and a tab,
				// ECHOCTL shows ^A, so the count is 1 + 2 + 1 = 4.
				unsigned int num_chars = 0;
				bool after_tab = false;
				u32 tail = s->input_head;
				// Columns from the tab back to the line start or the
				// previous tab.
				while (tail != s->canon_end) {
					tail--;
					u8 t = read_byte(s, tail);
					if (t == '\t') {
						after_tab = true;
						break;
					} else if (iscntrl(t)) {
						if (L_FLAG(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(t, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, s);
			} else {
				// Under ECHOCTL a control character takes two columns, as in ^A, so it is rubbed
				// out here once and again below. Without ECHOCTL it left nothing to rub out.
				if (iscntrl(ch) && L_FLAG(tty, ECHOCTL)) {
					echo_raw('\b', s);
					echo_raw(' ', s);
					echo_raw('\b', s);
				}
				if (!iscntrl(ch) || L_FLAG(tty, ECHOCTL)) {
					echo_raw('\b', s);
					echo_raw(' ', s);
					echo_raw('\b', s);
				}
			}
		}
		if (kind == ERASE)
			break;
	}
	if (s->input_head == s->canon_end && L_FLAG(tty, ECHO))
		finish_erasing(s);
}

// Signals the foreground process group and, unless NOFLSH is set, discards queued input, echoes
// and driver output. Expects termios_rwsem held for reading and returns with it held so.
void n_tty_signal(tty *tty, int sig)
{
	if (L_FLAG(tty, NOFLSH)) {
		pid *pgrp = tty_get_pgrp(tty);
		if (pgrp) {
			tty_kill_pgrp(pgrp, sig, 1);
			tty_put_pid(pgrp);
		}
		return;
	}
	n_tty_state *s = state(tty);
	// A read lock cannot be turned into a write lock, so it is dropped first. Settings and ring
	// positions may change in that gap, and values read before the call may be stale after it.
	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);
	pid *pgrp = tty_get_pgrp(tty);
	if (pgrp) {
		tty_kill_pgrp(pgrp, sig, 1);
		tty_put_pid(pgrp);
	}
	mutex_lock(&s->output_lock);
	s->echo_write = s->echo_commit_pos = s->echo_mark_pos = s->echo_read = 0;
	mutex_unlock(&s->output_lock);
	tty_driver_flush_buffer(tty);
	n_tty_reset_buffers(s);
	n_tty_packet_flush_notify(tty);
	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

void n_tty_receive_signal_char(tty *tty, int sig, u8 c)
{
	// The signal comes before the echo, as its flush would otherwise throw the echo away.
	n_tty_signal(tty, sig);
	if (I_FLAG(tty, IXON))
		start_tty(tty);
	if (L_FLAG(tty, ECHO)) {
		echo_char(c, tty);
		n_tty_commit_echoes(tty);
	} else {
		n_tty_flush_echo_marks(tty);
	}
}

// Queues up to three bytes for one that arrived with an error flag. With INPCK and PARMRK, a
// parity error on 0x41 is stored as 0xff 0x00 0x41; without PARMRK a single 0 takes its place, and
// without INPCK the byte is stored as it came.
void n_tty_receive_flagged(tty *tty, u8 c, u8 flag)
{
	n_tty_state *s = state(tty);
	switch (flag) {
	case TTYFLAG_BREAK:
		if (I_FLAG(tty, IGNBRK))
			return;
		if (I_FLAG(tty, BRKINT)) {
			n_tty_signal(tty, SIGINT);
			return;
		}
		if (I_FLAG(tty, PARMRK)) {
			put_tty_queue(0xff, s);
			put_tty_queue(0, s);
		}
		put_tty_queue(0, s);
		if (waitqueue_active(&tty->read_wait))
			tty_wake_poll(&tty->read_wait, POLLIN, true);
		return;
	case TTYFLAG_FRAME:
	case TTYFLAG_PARITY:
		if (I_FLAG(tty, INPCK)) {
			if (I_FLAG(tty, IGNPAR))
				return;
			if (I_FLAG(tty, PARMRK)) {
				put_tty_queue(0xff, s);
				put_tty_queue(0, s);
				put_tty_queue(c, s);
			} else {
				put_tty_queue(0, s);
			}
		} else {
			put_tty_queue(c, s);
		}
		if (waitqueue_active(&tty->read_wait))
			tty_wake_poll(&tty->read_wait, POLLIN, true);
		return;
	case TTYFLAG_OVERRUN: {
		s->overrun_count++;
		unsigned long now = jiffies;
		// At most one message per interval, carrying the number of overruns since the last. The
		// second test covers a report time that appears to lie ahead of the tick counter.
		if (time_after(now, s->overrun_report_time + OVERRUN_REPORT_TICKS) ||
		    time_after(s->overrun_report_time, now)) {
			printk(KERN_WARNING "%s: %d input overrun(s)\n", tty->name, s->overrun_count);
			s->overrun_report_time = now;
			s->overrun_count = 0;
		}
		return;
	}
	default:
		printk(KERN_ERR "%s: unknown flag %d\n", tty->name, flag);
		return;
	}
}

void n_tty_receive_ordinary(tty *tty, u8 c, bool parmrk)
{
	n_tty_state *s = state(tty);
	restart_output_if_any(tty);
	if (L_FLAG(tty, ECHO)) {
		finish_erasing(s);
		// The first byte of a new line: its echo column is noted so that later erasing knows where
		// the line began.
		if (s->canon_end == s->input_head)
			echo_set_canon_col(s);
		echo_char(c, tty);
		n_tty_commit_echoes(tty);
	}
	// Under PARMRK 0xff introduces an error mark, so a genuine 0xff is doubled to tell them apart.
	if (parmrk && c == 0xff)
		put_tty_queue(c, s);
	put_tty_queue(c, s);
}

void n_tty_end_line(tty *tty, u8 c)
{
	n_tty_state *s = state(tty);
	// Mark and byte are stored before canon_end is released, so a reader that sees the new end
	// also finds what closes the line.
	set_bit(s->input_head & N_TTY_MASK, s->line_end_marks);
	put_tty_queue(c, s);
	__atomic_store_n(&s->canon_end, s->input_head, __ATOMIC_RELEASE);
	n_tty_kill_fasync_in(tty);
	tty_wake_poll(&tty->read_wait, POLLIN, true);
}

// 1 only for VLNEXT (the next byte is literal).
int n_tty_receive_special(tty *tty, u8 c)
{
	n_tty_state *s = state(tty);
	const u8 *cc = tty->termios.c_cc;

	// Flow control characters are consumed ahead of signals and line editing, and do not reach the
	// reader.
	if (I_FLAG(tty, IXON)) {
		if (c == cc[VSTART]) {
			start_tty(tty);
			n_tty_flush_echo_marks(tty);
			return 0;
		}
		if (c == cc[VSTOP]) {
			stop_tty(tty);
			return 0;
		}
	}
	if (L_FLAG(tty, ISIG)) {
		if (c == cc[VINTR]) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return 0;
		}
		if (c == cc[VQUIT]) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return 0;
		}
		if (c == cc[VSUSP]) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return 0;
		}
	}
	restart_output_if_any(tty);

	// Translation precedes the canonical tests, so under ICRNL a carriage return ends the line,
	// while a newline turned into a carriage return by INLCR does not.
	if (c == '\r') {
		if (I_FLAG(tty, IGNCR))
			return 0;
		if (I_FLAG(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I_FLAG(tty, INLCR)) {
		c = '\r';
	}

	if (s->canonical) {
		if (c == cc[VERASE] || c == cc[VKILL] || (c == cc[VWERASE] && L_FLAG(tty, IEXTEN))) {
			n_tty_erase(c, tty);
			n_tty_commit_echoes(tty);
			return 0;
		}
		if (c == cc[VLNEXT] && L_FLAG(tty, IEXTEN)) {
			// The literal byte may come only with the next buffer; the flag lets n_tty_receive_run
			// pick it up there.
			s->next_literal = 1;
			if (L_FLAG(tty, ECHO)) {
				finish_erasing(s);
				if (L_FLAG(tty, ECHOCTL)) {
					// Shows a caret and steps back over it, so the echo of the literal byte
					// overwrites it.
					echo_raw('^', s);
					echo_raw('\b', s);
					n_tty_commit_echoes(tty);
				}
			}
			return 1;
		}
		if (c == cc[VREPRINT] && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
			finish_erasing(s);
			echo_char(c, tty);
			echo_raw('\n', s);
			for (u32 tail = s->canon_end; tail != s->input_head; tail++)
				echo_char(read_byte(s, tail), tty);
			n_tty_commit_echoes(tty);
			return 0;
		}
		if (c == '\n') {
			if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
				echo_raw('\n', s);
				n_tty_commit_echoes(tty);
			}
			n_tty_end_line(tty, c);
			return 0;
		}
		if (c == cc[VEOF]) {
			// The reader drops this byte, so VEOF hands over the line without adding to it. A NUL
			// received as data has no mark and is kept.
			n_tty_end_line(tty, DISABLED_CHAR);
			return 0;
		}
		if (c == cc[VEOL] || (c == cc[VEOL2] && L_FLAG(tty, IEXTEN))) {
			if (L_FLAG(tty, ECHO)) {
				if (s->canon_end == s->input_head)
					echo_set_canon_col(s);
				echo_char(c, tty);
				n_tty_commit_echoes(tty);
			}
			if (c == 0xff && I_FLAG(tty, PARMRK))
				put_tty_queue(c, s);
			n_tty_end_line(tty, c);
			return 0;
		}
	}

	if (L_FLAG(tty, ECHO)) {
		finish_erasing(s);
		if (c == '\n') {
			echo_raw('\n', s);
		} else {
			if (s->canon_end == s->input_head)
				echo_set_canon_col(s);
			echo_char(c, tty);
		}
		n_tty_commit_echoes(tty);
	}
	if (c == 0xff && I_FLAG(tty, PARMRK))
		put_tty_queue(c, s);
	put_tty_queue(c, s);
	return 0;
}

// Error flags, ISTRIP and IUCLC still apply, but special_chars is not consulted, so an interrupt
// character is stored as data.
void n_tty_receive_literal(tty *tty, u8 c, u8 flag)
{
	n_tty_state *s = state(tty);
	s->next_literal = 0;
	if (flag) {
		n_tty_receive_flagged(tty, c, flag);
		return;
	}
	if (I_FLAG(tty, ISTRIP))
		c &= 0x7f;
	if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
		c = tolower(c);
	n_tty_receive_ordinary(tty, c, I_FLAG(tty, PARMRK));
}

void n_tty_receive_buf_raw(tty *tty, const u8 *cp, const u8 *fp, int count)
{
	n_tty_state *s = state(tty);
	for (int i = 0; i < count; i++) {
		u8 flag = fp ? fp[i] : TTYFLAG_NORMAL;
		if (flag == TTYFLAG_NORMAL)
			put_tty_queue(cp[i], s);
		else
			n_tty_receive_flagged(tty, cp[i], flag);
	}
}

// Ordinary input is discarded while the tty closes; only start and stop characters still act.
// Signal characters do not count as "any character" for IXANY here.
void n_tty_receive_buf_closing(tty *tty, const u8 *cp, const u8 *fp, int count)
{
	const u8 *cc = tty->termios.c_cc;
	for (int i = 0; i < count; i++) {
		u8 flag = fp ? fp[i] : TTYFLAG_NORMAL;
		u8 c = cp[i];
		if (flag != TTYFLAG_NORMAL) {
			n_tty_receive_flagged(tty, c, flag);
			continue;
		}
		if (I_FLAG(tty, ISTRIP))
			c &= 0x7f;
		if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
			c = tolower(c);
		if (!I_FLAG(tty, IXON))
			continue;
		if (c == cc[VSTOP]) {
			stop_tty(tty);
		} else if (c == cc[VSTART] ||
			   (tty->output_stopped && !tty->tcflow_stopped && I_FLAG(tty, IXANY) &&
			    c != cc[VINTR] && c != cc[VQUIT] && c != cc[VSUSP])) {
			start_tty(tty);
			n_tty_flush_echo_marks(tty);
		}
	}
}

void n_tty_receive_buf_standard(tty *tty, const u8 *cp, const u8 *fp, int count, bool fast)
{
	n_tty_state *s = state(tty);
	bool parmrk = !fast && I_FLAG(tty, PARMRK);
	for (int i = 0; i < count; i++) {
		u8 flag = fp ? fp[i] : TTYFLAG_NORMAL;
		u8 c = cp[i];
		if (flag != TTYFLAG_NORMAL) {
			n_tty_receive_flagged(tty, c, flag);
			continue;
		}
		if (!fast) {
			if (I_FLAG(tty, ISTRIP))
				c &= 0x7f;
			if (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN))
				c = tolower(c);
			// Testing this only on the slow path is enough: n_tty_receive_run sends EXTPROC input
			// here only when ISTRIP or IUCLC has work to do, and then fast is false.
			if (L_FLAG(tty, EXTPROC)) {
				put_tty_queue(c, s);
				continue;
			}
		}
		if (!test_bit(c, s->special_chars)) {
			n_tty_receive_ordinary(tty, c, parmrk);
			continue;
		}
		// The literal byte is taken from the same buffer if there is one left; otherwise
		// next_literal stays set for the next run.
		if (n_tty_receive_special(tty, c) && i + 1 < count) {
			i++;
			n_tty_receive_literal(tty, cp[i], fp ? fp[i] : TTYFLAG_NORMAL);
		}
	}
}

void n_tty_receive_run(tty *tty, const u8 *cp, const u8 *fp, int count)
{
	n_tty_state *s = state(tty);
	bool preprocess = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IUCLC) && L_FLAG(tty, IEXTEN));

	if (s->pass_through) {
		// Copies in at most two pieces. With 5 places left before the end of the ring, 8 bytes go
		// in as 5 and then 3. The flags are ignored, since n_tty_set_termios allows this path only
		// where they would change nothing.
		u32 head = s->input_head & N_TTY_MASK;
		u32 n = N_TTY_BUF_SIZE - head;
		if (n > static_cast<u32>(count))
			n = static_cast<u32>(count);
		memcpy(&s->input_buffer[head], cp, n);
		if (n < static_cast<u32>(count))
			memcpy(s->input_buffer, cp + n, static_cast<size_t>(count) - n);
		s->input_head += static_cast<u32>(count);
	} else if (s->raw_mode || (L_FLAG(tty, EXTPROC) && !preprocess)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->is_closing && !L_FLAG(tty, EXTPROC)) {
		n_tty_receive_buf_closing(tty, cp, fp, count);
	} else {
		if (s->next_literal && count) {
			n_tty_receive_literal(tty, *cp, fp ? *fp : TTYFLAG_NORMAL);
			cp++;
			if (fp)
				fp++;
			count--;
		}
		n_tty_receive_buf_standard(tty, cp, fp, count, !preprocess && !I_FLAG(tty, PARMRK));
		n_tty_flush_all_echoes(tty);
	}

	// In canonical mode n_tty_end_line has already published and announced any finished line.
	if (s->canonical && !L_FLAG(tty, EXTPROC))
		return;
	__atomic_store_n(&s->input_commit, s->input_head, __ATOMIC_RELEASE);
	// Sleeping readers are disturbed only once enough bytes for them are queued.
	if (static_cast<int>(n_tty_input_count(s)) >= s->wake_threshold || L_FLAG(tty, EXTPROC)) {
		n_tty_kill_fasync_in(tty);
		tty_wake_poll(&tty->read_wait, POLLIN, true);
	}
}

// Returns how many bytes were taken. With flow set, a full ring is recorded in input_blocked so
// that the reader can restart delivery.
int n_tty_receive_common(tty *tty, const u8 *cp, const u8 *fp, int count, bool flow)
{
	n_tty_state *s = state(tty);
	int rcvd = 0, room = 0;
	bool overflow = false;

	down_read(&tty->termios_rwsem);
	for (;;) {
		u32 tail = __atomic_load_n(&s->input_tail, __ATOMIC_ACQUIRE);
		room = static_cast<int>(N_TTY_BUF_SIZE - (s->input_head - tail));
		// One byte may grow to three under PARMRK, and one place is held back: 10 free places give
		// (10 + 2) / 3 - 1 = 3 bytes, which fill at most 9.
		if (I_FLAG(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			// The ring is full but holds no finished line, so no reader could ever empty it. Bytes
			// are then accepted one at a time, so that a line end or erase character can still get
			// through.
			overflow = s->canonical && s->canon_end == tail;
			// A completed line is never lost: the last byte of the
			// incomplete one is overwritten instead.
			if (overflow && room < 0)
				s->input_head--;
			room = overflow ? 1 : 0;
			if (flow)
				s->input_blocked = room == 0;
		} else {
			overflow = false;
		}
		int n = count < room ? count : room;
		if (!n)
			break;
		// A byte with a parity error is not worth overwriting good input for; it counts as taken
		// but is not stored.
		if (!overflow || !fp || *fp != TTYFLAG_PARITY)
			n_tty_receive_run(tty, cp, fp, n);
		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	}
	tty->receive_space = room > 0 ? static_cast<unsigned int>(room) : 0;

	// An unfinished line that fills the ring must not hold up the writer, since only more input
	// can finish it. The branch below declines to throttle for the same reason.
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (overflow) {
			tty->flow_change_request = TTY_FLOW_UNTHROTTLE;
			tty_unthrottle_checked(tty);
			tty->flow_change_request = TTY_FLOW_NONE;
		}
	} else if (!(s->canonical && s->canon_end == s->input_tail) && !tty->is_closing) {
		for (;;) {
			// The request is posted before the room is measured, and the room is measured again
			// each time round the loop.
			tty->flow_change_request = TTY_FLOW_THROTTLE;
			if (n_tty_receive_room_total(s) >= TTY_THRESHOLD_THROTTLE)
				break;
			if (!tty_throttle_checked(tty))
				break;
		}
		tty->flow_change_request = TTY_FLOW_NONE;
	}
	up_read(&tty->termios_rwsem);
	return rcvd;
}

// ---- Discipline operations: input side ---------------------------------------------------------

void n_tty_set_termios(tty *tty, tty_termios *old)
{
	n_tty_state *s = state(tty);
	// On opening, or when ICANON changes, queued bytes are reinterpreted. Entering canonical mode
	// turns them into one line by marking the last byte, and push_pending says that byte is data
	// even if it is 0. Leaving it makes a half-typed line readable through input_commit.
	if (!old || ((old->c_lflag ^ tty->termios.c_lflag) & ICANON)) {
		bitmap_zero(s->line_end_marks, N_TTY_BUF_SIZE);
		s->line_start = s->input_tail;
		if (L_FLAG(tty, ICANON) && s->input_tail != s->input_head) {
			set_bit((s->input_head - 1) & N_TTY_MASK, s->line_end_marks);
			s->canon_end = s->input_head;
			s->push_pending = 1;
		} else {
			s->canon_end = s->input_tail;
			s->push_pending = 0;
		}
		s->input_commit = s->input_head;
		s->erase_echo_open = 0;
		s->next_literal = 0;
	}
	s->canonical = L_FLAG(tty, ICANON);

	const u8 *cc = tty->termios.c_cc;
	// If any of these is set, bytes must be checked one by one and the table of special bytes is
	// rebuilt; otherwise the raw paths do.
	if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IUCLC) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
	    I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
	    L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
		bitmap_zero(s->special_chars, 256);
		if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
			set_bit('\r', s->special_chars);
		if (I_FLAG(tty, INLCR))
			set_bit('\n', s->special_chars);
		if (L_FLAG(tty, ICANON)) {
			set_bit(cc[VERASE], s->special_chars);
			set_bit(cc[VKILL], s->special_chars);
			set_bit(cc[VEOF], s->special_chars);
			set_bit('\n', s->special_chars);
			set_bit(cc[VEOL], s->special_chars);
			if (L_FLAG(tty, IEXTEN)) {
				set_bit(cc[VWERASE], s->special_chars);
				set_bit(cc[VLNEXT], s->special_chars);
				set_bit(cc[VEOL2], s->special_chars);
				if (L_FLAG(tty, ECHO))
					set_bit(cc[VREPRINT], s->special_chars);
			}
		}
		if (I_FLAG(tty, IXON)) {
			set_bit(cc[VSTART], s->special_chars);
			set_bit(cc[VSTOP], s->special_chars);
		}
		if (L_FLAG(tty, ISIG)) {
			set_bit(cc[VINTR], s->special_chars);
			set_bit(cc[VQUIT], s->special_chars);
			set_bit(cc[VSUSP], s->special_chars);
		}
		// Must follow the set_bit calls: switched-off control characters are 0 and have just set
		// this bit. Clearing it keeps NUL bytes ordinary data.
		clear_bit(DISABLED_CHAR, s->special_chars);
		s->raw_mode = 0;
		s->pass_through = 0;
	} else {
		s->raw_mode = 1;
		// Bulk copying is allowed only if no break or parity flag could alter the input and the
		// driver declares itself suited to it.
		s->pass_through = (I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
				  (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
				  (tty->driver->flags & TTYDRV_REAL_RAW);
	}

	// With IXON gone no start character could release stopped output any more, so it is released
	// now.
	if (old && (old->c_iflag & IXON) && !I_FLAG(tty, IXON) && !tty->tcflow_stopped) {
		start_tty(tty);
		n_tty_flush_echo_marks(tty);
	}
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

int n_tty_open(tty *tty)
{
	auto *s = static_cast<n_tty_state *>(vzalloc(sizeof(n_tty_state)));
	if (!s)
		return -ENOMEM;
	s->overrun_report_time = jiffies;
	mutex_init(&s->atomic_read_lock);
	mutex_init(&s->output_lock);
	tty->ldisc_data = s;
	n_tty_reset_buffers(s);
	s->column = s->line_start_column = 0;
	s->wake_threshold = 1;
	s->overrun_count = 0;
	s->input_blocked = false;
	s->next_literal = 0;
	tty->is_closing = 0;
	tty_flag_clear(tty, TTYF_LDISC_HALTED);
	// A null old value forces the full setup. ldisc_data must be in place by now, as this call
	// works on the state through the tty.
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

void n_tty_close(tty *tty)
{
	if (tty->peer)
		n_tty_packet_flush_notify(tty);
	vfree(tty->ldisc_data);
	tty->ldisc_data = nullptr;
}

void n_tty_flush_buffer(tty *tty)
{
	down_write(&tty->termios_rwsem);
	n_tty_reset_buffers(state(tty));
	// The emptied ring has room again for input that was held back.
	n_tty_kick_worker(tty);
	if (tty->peer)
		n_tty_packet_flush_notify(tty);
	up_write(&tty->termios_rwsem);
}

// Counts an end-of-file marker as a byte, unlike inq_canon. The write lock keeps reader and
// receiver from moving the positions between the two loads.
int n_tty_chars_in_buffer(tty *tty)
{
	n_tty_state *s = state(tty);
	down_write(&tty->termios_rwsem);
	int n = static_cast<int>(L_FLAG(tty, ICANON) ? s->canon_end - s->input_tail
						     : s->input_commit - s->input_tail);
	up_write(&tty->termios_rwsem);
	return n;
}

// The count taken is dropped, so bytes that do not fit are lost; n_tty_receive_chars_counted lets
// its caller keep them.
void n_tty_receive_chars(tty *tty, const u8 *cp, const u8 *fp, int count)
{
	n_tty_receive_common(tty, cp, fp, count, false);
}

int n_tty_receive_chars_counted(tty *tty, const u8 *cp, const u8 *fp, int count)
{
	return n_tty_receive_common(tty, cp, fp, count, true);
}

void n_tty_write_wakeup(tty *tty)
{
	if (tty->async_list && tty_flag_test_and_clear(tty, TTYF_DO_WRITE_WAKEUP))
		tty_fasync_signal(tty, POLL_OUT_CODE);
}

// With asynchronous notification on, each byte is to be announced; once nobody listens, the
// threshold goes up to the ring size. A sleeping reader has set its own threshold, which is left
// alone.
void n_tty_fasync(tty *tty, int on)
{
	n_tty_state *s = state(tty);
	if (waitqueue_active(&tty->read_wait))
		return;
	if (on)
		s->wake_threshold = 1;
	else if (!tty->async_list)
		s->wake_threshold = N_TTY_BUF_SIZE;
}

// ---- Reading ------------------------------------------------------------------------------------

int n_tty_job_control(tty *tty, filp *file)
{
	if (tty_file_is_console(file) || !tty_is_current_controlling(tty))
		return 0;
	if (!tty->pgrp) {
		printk(KERN_ERR "n_tty_read: no tty->pgrp!\n");
		return 0;
	}
	if (tty_current_in_foreground(tty))
		return 0;
	// SIGTTIN would not stop this process, or nobody could continue it, so the read fails instead
	// of restarting endlessly.
	if (tty_current_blocks_or_ignores(SIGTTIN) || tty_current_pgrp_orphaned())
		return -EIO;
	tty_signal_current_pgrp(SIGTTIN);
	tty_mark_current_signal_pending();
	return -ERESTARTSYS;
}

// Copies at most one line; -EFAULT, or 1 for the end-of-file case that
// continues the read, else 0. *nr and *b advance.
int canon_copy_from_read_buf(tty *tty, user_ptr<u8> *b, size_t *nr)
{
	n_tty_state *s = state(tty);
	u32 n = s->canon_end - s->input_tail;
	if (n > *nr)
		n = static_cast<u32>(*nr);
	if (!n)
		return 0;

	u32 tail = s->input_tail & N_TTY_MASK;
	// Looks for the line end up to the ring's end, then from index 0. With 3 places before the end
	// and a 5-byte line, the second search covers 2 entries and finds index 1; masking the
	// difference gives 4, plus one is 5 bytes.
	u32 size = tail + n < N_TTY_BUF_SIZE ? tail + n : N_TTY_BUF_SIZE;
	u32 eol = static_cast<u32>(find_next_bit(s->line_end_marks, size, tail));
	u32 more = n - (size - tail);
	bool found;
	if (eol == N_TTY_BUF_SIZE && more) {
		eol = static_cast<u32>(find_next_bit(s->line_end_marks, more, 0));
		found = eol != more;
	} else {
		found = eol != size;
	}
	u32 c = (eol - tail) & N_TTY_MASK;
	// No line end within the caller's limit: that many bytes are copied and the rest of the line
	// waits for the next read.
	if (!found)
		c = n;
	else
		c += 1;
	u32 copy = c;
	bool eof_push = false;
	if (found && !s->push_pending && read_byte(s, eol) == DISABLED_CHAR) {
		copy = c - 1;
		// Distinguishes the end of a line from the end of the file. If "abc" plus VEOF was read
		// with a 3-byte buffer, only the marker is left and the read goes on; a marker at
		// line_start makes the read return 0.
		if (!copy && s->input_tail != s->line_start)
			eof_push = true;
	}

	// One or two pieces around the ring's end.
	u32 first = copy < N_TTY_BUF_SIZE - tail ? copy : N_TTY_BUF_SIZE - tail;
	if (copy_to_user(*b, &s->input_buffer[tail], first) ||
	    (copy > first && copy_to_user(*b + static_cast<ptrdiff_t>(first), s->input_buffer, copy - first)))
		return -EFAULT;
	*b = *b + static_cast<ptrdiff_t>(copy);
	*nr -= copy;

	// Cleared before the tail is released, or the producer could reuse the place and find a stale
	// mark on it.
	if (found)
		clear_bit(eol, s->line_end_marks);
	__atomic_store_n(&s->input_tail, s->input_tail + c, __ATOMIC_RELEASE);
	if (found) {
		// Pushed bytes did not end a line, so line_start stays where they began, and a VEOF right
		// after them does not report end of file.
		if (!s->push_pending)
			s->line_start = s->input_tail;
		else
			s->push_pending = 0;
	}
	return eof_push ? 1 : 0;
}

// -EFAULT or 0; *nr and *b advance.
int copy_from_read_buf(tty *tty, user_ptr<u8> *b, size_t *nr)
{
	// Copies only up to the ring's physical end, which is why n_tty_read calls this twice in a
	// row.
	n_tty_state *s = state(tty);
	u32 tail = s->input_tail & N_TTY_MASK;
	u32 n = __atomic_load_n(&s->input_commit, __ATOMIC_ACQUIRE) - s->input_tail;
	if (n > N_TTY_BUF_SIZE - tail)
		n = N_TTY_BUF_SIZE - tail;
	if (n > *nr)
		n = static_cast<u32>(*nr);
	if (!n)
		return 0;
	unsigned long uncopied = copy_to_user(*b, &s->input_buffer[tail], n);
	n -= static_cast<u32>(uncopied);
	// Read before the tail is published, since the producer may overwrite the place afterwards.
	// Under EXTPROC in canonical mode a lone VEOF is consumed but not counted, so the reader gets
	// end of file.
	bool is_eof = n == 1 && read_byte(s, s->input_tail) == tty->termios.c_cc[VEOF];
	__atomic_store_n(&s->input_tail, s->input_tail + n, __ATOMIC_RELEASE);
	if (L_FLAG(tty, EXTPROC) && s->canonical && is_eof && s->input_head == s->input_tail)
		n = 0;
	*b = *b + static_cast<ptrdiff_t>(n);
	*nr -= n;
	return uncopied ? -EFAULT : 0;
}

void n_tty_check_unthrottle(tty *tty)
{
	n_tty_state *s = state(tty);
	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		// Between two ttys of this discipline there is no hardware to unthrottle; the writer at
		// the other end is woken instead.
		if (tty->peer && tty->peer->ldisc && tty->peer->ldisc->ops == &n_tty_ops) {
			if (n_tty_input_count(s) > TTY_THRESHOLD_UNTHROTTLE || !tty->count)
				return;
			n_tty_kick_worker(tty);
			n_tty_write_wakeup(tty->peer);
			if (waitqueue_active(&tty->peer->write_wait))
				tty_wake_poll(&tty->peer->write_wait, POLLOUT);
			return;
		}
	}
	for (;;) {
		tty->flow_change_request = TTY_FLOW_UNTHROTTLE;
		if (n_tty_input_count(s) > TTY_THRESHOLD_UNTHROTTLE || !tty->count)
			break;
		n_tty_kick_worker(tty);
		if (!tty_unthrottle_checked(tty))
			break;
	}
	tty->flow_change_request = TTY_FLOW_NONE;
}

long n_tty_read(tty *tty, filp *file, user_ptr<u8> buf, size_t nr)
{
	n_tty_state *s = state(tty);
	user_ptr<u8> b = buf;
	long retval = n_tty_job_control(tty, file);
	if (retval < 0)
		return retval;

	if (tty_file_nonblocking(file)) {
		// atomic_read_lock makes this the only consumer of the ring, and it stays held while the
		// read sleeps.
		if (!mutex_trylock(&s->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&s->atomic_read_lock)) {
		return -ERESTARTSYS;
	}
	down_read(&tty->termios_rwsem);

	long minimum, time;
	long timeout = MAX_SCHEDULE_TIMEOUT;
	minimum = time = 0;
	if (!s->canonical) {
		// With VMIN set, VTIME limits the gap between bytes and only starts after the first data.
		// With VMIN 0 it limits the whole wait, and one byte satisfies the read. VTIME counts
		// tenths of a second, so 5 becomes 125 ticks.
		minimum = tty->termios.c_cc[VMIN];
		if (minimum) {
			time = tty->termios.c_cc[VTIME] * 25L;
			if (time)
				s->wake_threshold = 1;
			else if (!waitqueue_active(&tty->read_wait) || s->wake_threshold > minimum)
				s->wake_threshold = static_cast<int>(minimum);
		} else {
			timeout = tty->termios.c_cc[VTIME] * 25L;
			minimum = 1;
			s->wake_threshold = 1;
		}
	}

	bool packet = tty->packet_mode;
	u32 tail = s->input_tail;
	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	// Queued before the first look at the input, so bytes arriving between the check and the sleep
	// still wake the reader.
	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty->peer && tty->peer->packet_status) {
			// A status byte is returned by itself. If data has been copied already, it stays
			// pending for the next read.
			if (b.addr != buf.addr)
				break;
			unsigned long flags;
			local_irq_save(flags);
			u8 cs = tty->peer->packet_status;
			tty->peer->packet_status = 0;
			local_irq_restore(flags);
			if (put_user(cs, b)) {
				retval = -EFAULT;
				break;
			}
			b = b + 1;
			nr--;
			break;
		}

		// What is still missing: with a minimum of 10 and 4 bytes copied, the receiver should wake
		// this reader at 6.
		long want = minimum - static_cast<long>(b.addr - buf.addr);
		if (want >= 1 && want < s->wake_threshold)
			s->wake_threshold = static_cast<int>(want);

		if (!n_tty_input_available(tty, 0)) {
			// Checked only when no input is available, so bytes queued before the other end went
			// away are delivered first.
			if (tty_flag(tty, TTYF_OTHER_DONE)) {
				retval = -EIO;
				break;
			}
			if (file && tty_hung_up_p(file))
				break;
			if (!timeout)
				break;
			if (tty_file_nonblocking(file)) {
				retval = -EAGAIN;
				break;
			}
			if (tty_current_signal_pending()) {
				retval = -ERESTARTSYS;
				break;
			}
			// Held across the sleep, the lock would keep out termios changes and the flush in
			// n_tty_signal, both of which need it for writing.
			up_read(&tty->termios_rwsem);
			timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
			down_read(&tty->termios_rwsem);
			continue;
		}

		if (s->canonical && !L_FLAG(tty, EXTPROC)) {
			int r = canon_copy_from_read_buf(tty, &b, &nr);
			if (r < 0) {
				retval = r;
				break;
			}
			if (r == 1)
				continue;
		} else {
			// In packet mode data is preceded by a 0 byte, which tells it from a status byte.
			if (packet && b.addr == buf.addr) {
				if (put_user(static_cast<u8>(0), b)) {
					retval = -EFAULT;
					break;
				}
				b = b + 1;
				nr--;
			}
			int r = copy_from_read_buf(tty, &b, &nr);
			if (!r)
				r = copy_from_read_buf(tty, &b, &nr);
			if (r) {
				retval = -EFAULT;
				break;
			}
		}
		n_tty_check_unthrottle(tty);
		if (static_cast<long>(b.addr - buf.addr) >= minimum)
			break;
		// Restarts the gap timer after each batch of data.
		if (time)
			timeout = time;
	}
	if (tail != s->input_tail)
		n_tty_kick_worker(tty);
	up_read(&tty->termios_rwsem);
	remove_wait_queue(&tty->read_wait, &wait);
	if (!waitqueue_active(&tty->read_wait))
		s->wake_threshold = static_cast<int>(minimum);
	mutex_unlock(&s->atomic_read_lock);
	// Bytes already copied outweigh an error: a fault after 10 bytes returns 10.
	if (b.addr != buf.addr)
		return static_cast<long>(b.addr - buf.addr);
	return retval;
}

// ---- Poll and ioctls ------------------------------------------------------------------------------

unsigned int n_tty_poll(tty *tty, filp *file, poll_wait_table *table)
{
	n_tty_state *s = state(tty);
	unsigned int mask = 0;
	// Registered before the conditions are tested, so a change in between still wakes the poller.
	tty_poll_register(file, &tty->read_wait, table);
	tty_poll_register(file, &tty->write_wait, table);
	if (n_tty_input_available(tty, 1))
		mask |= POLLIN | POLLRDNORM;
	if (tty->packet_mode && tty->peer && tty->peer->packet_status)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (tty_flag(tty, TTYF_OTHER_DONE) || (file && tty_hung_up_p(file)))
		mask |= POLLHUP;
	// Nothing to read yet: the receiver is told to wake at the same amount that
	// n_tty_input_available demands for poll.
	if (!(mask & (POLLHUP | POLLIN | POLLRDNORM))) {
		if (tty->termios.c_cc[VMIN] && !tty->termios.c_cc[VTIME])
			s->wake_threshold = tty->termios.c_cc[VMIN];
		else
			s->wake_threshold = 1;
	}
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
	    tty_chars_in_buffer(tty) < 256 && tty_write_room(tty) > 0)
		mask |= POLLOUT;
	return mask;
}

unsigned int inq_canon(n_tty_state *s)
{
	if (s->canon_end == s->input_tail)
		return 0;
	u32 head = s->canon_end, tail = s->input_tail;
	unsigned int nr = head - tail;
	// Do not count end-of-file markers.
	while (static_cast<int>(head - tail) > 0) {
		// "ab", a newline and a VEOF occupy 4 places but count as 3. The mark is needed as well as
		// the 0, since NUL bytes are real input.
		if (test_mark(s, tail) && read_byte(s, tail) == DISABLED_CHAR)
			nr--;
		tail++;
	}
	return nr;
}

int n_tty_ioctl(tty *tty, filp *file, unsigned int cmd, unsigned long arg)
{
	n_tty_state *s = state(tty);
	switch (cmd) {
	case 0x7472: {  // queued output
		int n = tty_chars_in_buffer(tty);
		return put_user(n, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case 0x467F: {  // readable input
		down_write(&tty->termios_rwsem);
		int n = static_cast<int>(L_FLAG(tty, ICANON) ? inq_canon(s) : n_tty_input_count(s));
		up_write(&tty->termios_rwsem);
		return put_user(n, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	default:
		return n_tty_ioctl_helper(tty, file, cmd, arg);
	}
}

}  // namespace

// Filled by position, so the empty entries must stay for the later functions to land in their own
// members.
tty_ldisc_ops_table n_tty_ops = {
	TTY_LDISC_MAGIC,
	"n_tty",
	0,
	0,
	n_tty_open,
	n_tty_close,
	n_tty_flush_buffer,
	n_tty_chars_in_buffer,
	n_tty_read,
	n_tty_write,
	n_tty_ioctl,
	nullptr,
	n_tty_set_termios,
	n_tty_poll,
	nullptr,
	n_tty_receive_chars,
	n_tty_write_wakeup,
	nullptr,
	n_tty_fasync,
	n_tty_receive_chars_counted,
	nullptr,
	0,
};

void n_tty_inherit_ops(tty_ldisc_ops_table *ops)
{
	*ops = n_tty_ops;
	// These three belong to the discipline that borrows the functions, not to this one.
	ops->owner = nullptr;
	ops->refcount = ops->flags = 0;
}

void n_tty_kick_worker(tty *tty)
{
	n_tty_state *s = state(tty);
	if (s->input_blocked) {
		// Cleared before the work is queued, so a delivery that finds the ring full again can set
		// it anew.
		s->input_blocked = false;
		if (tty->port)
			tty_schedule_work(&tty->port->buf.deliver_work, true);
	}
}

int n_tty_ioctl_helper(tty *tty, filp *file, unsigned int cmd, unsigned long arg)
{
	int ret;
	switch (cmd) {
	case 0x5406:  // flow control
		ret = tty_check_change(tty);
		if (ret)
			return ret;
		switch (arg) {
		case 0: {  // TCOOFF
			unsigned long flags;
			local_irq_save(flags);
			// tcflow_stopped is kept apart from output_stopped, so that a typed character under
			// IXANY does not undo this request. The driver is told only if output was still
			// running.
			if (!tty->tcflow_stopped) {
				tty->tcflow_stopped = 1;
				if (!tty->output_stopped) {
					tty->output_stopped = 1;
					if (tty->ops->stop)
						tty->ops->stop(tty);
				}
			}
			local_irq_restore(flags);
			return 0;
		}
		case 1: {  // TCOON
			unsigned long flags;
			local_irq_save(flags);
			bool was = tty->tcflow_stopped;
			// Cleared before start_tty is called, and start_tty is called only if this ioctl had
			// stopped the output, so a VSTOP halt stays in force.
			tty->tcflow_stopped = 0;
			local_irq_restore(flags);
			if (was)
				start_tty(tty);
			return 0;
		}
		case 2:  // TCIOFF
			// A value of 0 means the character is switched off; there is nothing to send and the
			// call succeeds.
			if (tty->termios.c_cc[VSTOP])
				return tty_send_flow_char(tty, tty->termios.c_cc[VSTOP]);
			return 0;
		case 3:  // TCION
			if (tty->termios.c_cc[VSTART])
				return tty_send_flow_char(tty, tty->termios.c_cc[VSTART]);
			return 0;
		default:
			return -EINVAL;
		}
	case 0x5407:  // flush
		ret = tty_check_change(tty);
		if (ret)
			return ret;
		return tty_flush_by_request(tty, arg);
	default:
		return tty_mode_ioctl(tty, file, cmd, arg);
	}
}

}  // namespace quarn
