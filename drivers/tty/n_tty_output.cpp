// N_TTY's output side: output processing (OPOST and its flags, the
// column and tab stops, runs of printable bytes written at once), the
// echo ring that the receive side fills and output drains, writing, and
// START/STOP output control.
//
// Echo and output processing run under output_lock; a writer holds
// termios_rwsem for reading.
#include "ctype.h"
#include "irqflags.h"
#include "n_tty_internal.h"
#include "task.h"

namespace quarn {
namespace n_tty {
namespace {

constexpr u32 ECHO_COMMIT_WATERMARK = 256;
constexpr u32 ECHO_BLOCK = 256;
constexpr u32 ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
constexpr u8 ECHO_OP_START = 0xff;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

inline u8 &echo_byte(n_tty_state *s, u32 i) { return s->echo_buffer[i & N_TTY_MASK]; }

// ---- Output processing ------------------------------------------------------------------

// One byte with output processing: the spaces used, 0 when the byte was
// consumed without output, -1 when it does not fit. output_lock held.
int n_tty_output_char(u8 c, tty *tty, int space)
{
	n_tty_state *s = state(tty);
	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O_FLAG(tty, ONLRET))
			s->column = 0;
		if (O_FLAG(tty, ONLCR)) {
			if (space < 2)
				return -1;
			s->line_start_column = s->column = 0;
			tty->ops->write(tty, reinterpret_cast<const u8 *>("\r\n"), 2);
			return 2;
		}
		s->line_start_column = s->column;
		break;
	case '\r':
		if (O_FLAG(tty, ONOCR) && s->column == 0)
			return 0;
		if (O_FLAG(tty, OCRNL)) {
			c = '\n';
			if (O_FLAG(tty, ONLRET))
				s->line_start_column = s->column = 0;
			break;
		}
		s->line_start_column = s->column = 0;
		break;
	case '\t': {
		int spaces = 8 - (s->column & 7);
		if ((tty->termios.c_oflag & TABDLY) == XTABS) {
			if (space < spaces)
				return -1;
			s->column += spaces;
			tty->ops->write(tty, reinterpret_cast<const u8 *>("        "), spaces);
			return spaces;
		}
		s->column += spaces;
		break;
	}
	case '\b':
		if (s->column > 0)
			s->column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (O_FLAG(tty, OLCUC))
				c = toupper(c);
			if (!(I_FLAG(tty, IUTF8) && (c & 0xc0) == 0x80))
				s->column++;
		}
		break;
	}
	tty_put_char(tty, c);
	return 1;
}

// Bit 7 of each byte of w that is not printable ASCII (0x20..0x7e) set,
// perhaps with others above it: a byte below 0x20 leaves bit 7 set in
// w - 0x20202020, one at 0x7f or above in (w + 0x01010101) | w, and a
// borrow or carry only crosses from a byte that is caught itself, so the
// lowest bit set is always a true one.
inline u32 unprintable_bits(const u8 *p)
{
	u32 w;
	__builtin_memcpy(&w, __builtin_assume_aligned(p, 4), 4);
	return ((w - 0x20202020u) | (w + 0x01010101u) | w) & 0x80808080u;
}

// From p (word-aligned) towards stop, past printable ASCII two words a
// round: the first other byte, or where fewer than four bytes are left.
const u8 *skip_printable_words(const u8 *p, const u8 *stop)
{
	const u8 *pairs_end = p + ((stop - p) & ~7);
	while (p != pairs_end) {
		u32 m0 = unprintable_bits(p), m1 = unprintable_bits(p + 4);
		if (m0 | m1) {
			if (m0)
				return p + (__builtin_ctz(m0) >> 3);
			return p + 4 + (__builtin_ctz(m1) >> 3);
		}
		p += 8;
	}
	if (stop - p >= 4) {
		u32 m = unprintable_bits(p);
		if (m)
			return p + (__builtin_ctz(m) >> 3);
		p += 4;
	}
	return p;
}

// As much of buf as fits, with output processing, under one hold of the
// output lock: runs of bytes the driver takes as they are go out in one
// write each (printable text found four bytes at a time), ONLCR's carriage
// return goes in before a newline by put_char and the newline opens the
// next run, and other bytes that need changing go through
// n_tty_output_char. Returns the bytes consumed (0 when nothing fits) or
// the driver's error.
int n_tty_output_block(tty *tty, const u8 *buf, int nr)
{
	n_tty_state *s = state(tty);
	mutex_lock(&s->output_lock);
	int space = tty_write_room(tty);
	bool onlret = O_FLAG(tty, ONLRET), onlcr = O_FLAG(tty, ONLCR), onocr = O_FLAG(tty, ONOCR),
	     ocrnl = O_FLAG(tty, OCRNL), olcuc = O_FLAG(tty, OLCUC), iutf8 = I_FLAG(tty, IUTF8);
	bool tabs = (tty->termios.c_oflag & TABDLY) == XTABS;
	unsigned int column = s->column;
	int start = 0, i = 0, ret = 0;
	// The run so far to the driver: false unless all of it went.
	auto write_run = [&]() {
		if (i == start)
			return true;
		int n = tty->ops->write(tty, buf + start, i - start);
		if (n < 0) {
			ret = n;
			return false;
		}
		start += n;
		space -= n;
		return start == i;
	};
	for (;;) {
		// The run is buf[start..i), not written yet, at most space bytes.
		int limit = start + space < nr ? start + space : nr;
		if (!olcuc) {
			const u8 *p = buf + i, *stop = buf + limit;
			while (p < stop && (reinterpret_cast<uintptr_t>(p) & 3) && *p >= 0x20 && *p < 0x7f)
				p++;
			if (!(reinterpret_cast<uintptr_t>(p) & 3)) {
				p = skip_printable_words(p, stop);
				while (p < stop && *p >= 0x20 && *p < 0x7f)
					p++;
			}
			column += static_cast<unsigned int>(p - (buf + i));
			i = static_cast<int>(p - buf);
		}
		if (i >= limit)
			break;
		u8 c = buf[i];
		bool special = false;
		if (c >= 0x20 && c < 0x7f) {
			if (olcuc)
				special = true;
			else
				column++;
		} else if (c == '\n') {
			if (onlcr) {
				// "\r" now, the newline with the next run.
				if (space - (i - start) < 2)
					break;
				if (!write_run())
					goto out;
				if (tty_put_char(tty, '\r') != 1)
					goto out;
				space--;
				s->line_start_column = column = 0;
			} else {
				if (onlret)
					column = 0;
				s->line_start_column = column;
			}
		} else if (c == '\r') {
			if ((onocr && column == 0) || ocrnl)
				special = true;
			else
				s->line_start_column = column = 0;
		} else if (c == '\t') {
			if (tabs)
				special = true;
			else
				column += 8 - (column & 7);
		} else if (c == '\b') {
			if (column > 0)
				column--;
		} else if (!iscntrl(c)) {
			if (olcuc)
				special = true;
			else if (!(iutf8 && (c & 0xc0) == 0x80))
				column++;
		}
		if (!special) {
			i++;
			continue;
		}
		// Write the run, then the byte with its change.
		if (!write_run())
			goto out;
		s->column = column;
		int used = n_tty_output_char(c, tty, space);
		column = s->column;
		if (used < 0)
			goto out;
		space -= used;
		start = ++i;
	}
	write_run();
out:
	s->column = column;
	mutex_unlock(&s->output_lock);
	return start ? start : ret;
}

// ---- Echo -------------------------------------------------------------------------------

inline void add_echo_byte(u8 c, n_tty_state *s) { echo_byte(s, s->echo_write++) = c; }

}  // namespace

void echo_move_back_col(n_tty_state *s)
{
	add_echo_byte(ECHO_OP_START, s);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, s);
}

void echo_set_canon_col(n_tty_state *s)
{
	add_echo_byte(ECHO_OP_START, s);
	add_echo_byte(ECHO_OP_SET_CANON_COL, s);
}

void echo_erase_tab(unsigned int num_chars, bool after_tab, n_tty_state *s)
{
	add_echo_byte(ECHO_OP_START, s);
	add_echo_byte(ECHO_OP_ERASE_TAB, s);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte(static_cast<u8>(num_chars), s);
}

void echo_raw(u8 c, n_tty_state *s)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, s);
		add_echo_byte(ECHO_OP_START, s);
	} else {
		add_echo_byte(c, s);
	}
}

void echo_char(u8 c, tty *tty)
{
	n_tty_state *s = state(tty);
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, s);
		add_echo_byte(ECHO_OP_START, s);
	} else {
		if (L_FLAG(tty, ECHOCTL) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, s);
		add_echo_byte(c, s);
	}
}

void finish_erasing(n_tty_state *s)
{
	if (s->erase_echo_open) {
		echo_raw('/', s);
		s->erase_echo_open = 0;
	}
}

namespace {

// output_lock held; the spaces used.
int n_tty_process_echo_buffer(tty *tty)
{
	n_tty_state *s = state(tty);
	int space = tty_write_room(tty), old_space = space;
	u32 tail = s->echo_read;
	while (static_cast<int>(s->echo_commit_pos - tail) > 0) {
		u8 c = echo_byte(s, tail);
		if (c == ECHO_OP_START) {
			u8 op = echo_byte(s, tail + 1);
			if (op == ECHO_OP_ERASE_TAB) {
				unsigned int num_chars = echo_byte(s, tail + 2);
				if (!(num_chars & 0x80))
					num_chars += s->line_start_column;
				int num_bs = 8 - (num_chars & 7);
				if (num_bs > space)
					break;
				space -= num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					if (s->column > 0)
						s->column--;
				}
				tail += 3;
			} else if (op == ECHO_OP_SET_CANON_COL) {
				s->line_start_column = s->column;
				tail += 2;
			} else if (op == ECHO_OP_MOVE_BACK_COL) {
				if (s->column > 0)
					s->column--;
				tail += 2;
			} else if (op == ECHO_OP_START) {
				if (!space)
					break;
				tty_put_char(tty, ECHO_OP_START);
				s->column++;
				space--;
				tail += 2;
			} else {
				if (space < 2)
					break;
				tty_put_char(tty, '^');
				tty_put_char(tty, op ^ 0100);
				s->column += 2;
				space -= 2;
				tail += 2;
			}
		} else {
			if (O_FLAG(tty, OPOST)) {
				int r = n_tty_output_char(c, tty, space);
				if (r < 0)
					break;
				space -= r;
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space--;
			}
			tail++;
		}
	}
	// The ring must not overrun: drop the oldest committed echoes.
	while (s->echo_commit_pos - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_byte(s, tail) == ECHO_OP_START)
			tail += echo_byte(s, tail + 1) == ECHO_OP_ERASE_TAB ? 3 : 2;
		else
			tail++;
	}
	s->echo_read = tail;
	return old_space - space;
}

// Outputs the echoes up to pos under output_lock.
void n_tty_output_echoes_to(tty *tty, u32 pos)
{
	n_tty_state *s = state(tty);
	mutex_lock(&s->output_lock);
	s->echo_commit_pos = pos;
	int echoed = n_tty_process_echo_buffer(tty);
	mutex_unlock(&s->output_lock);
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

}  // namespace

void n_tty_commit_echoes(tty *tty)
{
	n_tty_state *s = state(tty);
	u32 head = s->echo_write;
	s->echo_mark_pos = head;
	u32 old = s->echo_commit_pos - s->echo_read;
	u32 nr = head - s->echo_read;
	// Output once per completed block during a burst.
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
		return;
	n_tty_output_echoes_to(tty, head);
}

void n_tty_flush_echo_marks(tty *tty)
{
	n_tty_state *s = state(tty);
	if (s->echo_mark_pos != s->echo_read)
		n_tty_output_echoes_to(tty, s->echo_mark_pos);
}

void n_tty_flush_all_echoes(tty *tty)
{
	n_tty_state *s = state(tty);
	if ((L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) && s->echo_commit_pos != s->echo_write)
		n_tty_output_echoes_to(tty, s->echo_write);
}

// ---- Writing -------------------------------------------------------------------------------------

long n_tty_write(tty *tty, filp *file, const u8 *buf, size_t nr)
{
	const u8 *b = buf;
	long retval = 0;

	if (L_FLAG(tty, TOSTOP) && !tty_file_is_console(file)) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}
	down_read(&tty->termios_rwsem);
	n_tty_flush_echo_marks(tty);

	DEFINE_WAIT_FUNC(wait, woken_wake_function);
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (tty_current_signal_pending()) {
			retval = -ERESTARTSYS;
			break;
		}
		if ((file && tty_hung_up_p(file)) || (tty->peer && !tty->peer->count)) {
			retval = -EIO;
			break;
		}
		if (O_FLAG(tty, OPOST)) {
			while (nr > 0) {
				int num = n_tty_output_block(tty, b, static_cast<int>(nr));
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				if (!num)
					break;
				b += num;
				nr -= static_cast<size_t>(num);
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			n_tty_state *s = state(tty);
			while (nr > 0) {
				mutex_lock(&s->output_lock);
				int c = tty->ops->write(tty, b, static_cast<int>(nr));
				mutex_unlock(&s->output_lock);
				if (c < 0) {
					retval = c;
					goto break_out;
				}
				if (!c)
					break;
				b += c;
				nr -= static_cast<size_t>(c);
			}
		}
		if (!nr)
			break;
		if (tty_file_nonblocking(file)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (tty->async_list && nr)
		tty_flag_set(tty, TTYF_DO_WRITE_WAKEUP);
	up_read(&tty->termios_rwsem);
	return b != buf ? static_cast<long>(b - buf) : retval;
}

}  // namespace n_tty

void stop_tty(tty *tty)
{
	unsigned long flags;
	local_irq_save(flags);
	if (!tty->output_stopped) {
		tty->output_stopped = 1;
		if (tty->ops->stop)
			tty->ops->stop(tty);
	}
	local_irq_restore(flags);
}

void start_tty(tty *tty)
{
	unsigned long flags;
	local_irq_save(flags);
	if (!tty->output_stopped || tty->tcflow_stopped) {
		local_irq_restore(flags);
		return;
	}
	tty->output_stopped = 0;
	if (tty->ops->start)
		tty->ops->start(tty);
	local_irq_restore(flags);
	tty_wakeup(tty);
}

int tty_send_flow_char(tty *tty, u8 ch)
{
	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}
	if (mutex_lock_interruptible(&tty->atomic_write_lock))
		return -ERESTARTSYS;
	down_read(&tty->termios_rwsem);
	bool was_stopped = tty->output_stopped;
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, &ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	mutex_unlock(&tty->atomic_write_lock);
	return 0;
}

}  // namespace quarn
