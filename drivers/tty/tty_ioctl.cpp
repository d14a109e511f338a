// Terminal settings: the default settings, speeds and their codes, the
// installation of new settings (locked bits, driver and discipline told),
// the mode ioctls in the three user record layouts and the two older
// records, and the throttling, draining and flushing helpers.
//
// termios_rwsem guards termios and termios_locked; the driver's and the
// discipline's set_termios run with it held for writing.
#include "irqflags.h"
#include "jiffies.h"
#include "printk.h"
#include "task.h"
#include "timer.h"
#include "tty_internal.h"

namespace quarn {

const tty_termios tty_std_termios = {
	ICRNL | IXON,
	OPOST | ONLCR,
	B38400 | CS8 | CREAD | HUPCL,
	ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
	0,
	{3, 28, 127, 21, 1, 0, 0, 0, 17, 19, 26, 0, 18, 15, 23, 22, 4, 0, 0, 0, 0, 0, 0},
	38400,
	38400,
};

namespace {

constexpr u32 baud_table[] = {0,       50,      75,      110,     134,     150,     200,     300,
			      600,     1200,    1800,    2400,    4800,    9600,    19200,   38400,
			      57600,   115200,  230400,  460800,  500000,  576000,  921600,  1000000,
			      1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
constexpr int N_BAUD = sizeof(baud_table) / sizeof(baud_table[0]);

constexpr u32 baud_code(int index) { return index < 16 ? static_cast<u32>(index) : static_cast<u32>(index - 16 + 0x1001); }

// Options of the set commands.
constexpr int TERMIOS_FLUSH = 1;
constexpr int TERMIOS_WAIT = 2;
constexpr int TERMIOS_SHORT = 4;
constexpr int TERMIOS_PLAIN = 8;

// ioctl numbers.
constexpr unsigned int TCGETS_SHORT = 0x5401, TCSETA = 0x5402, TCSETAW = 0x5403, TCSETAF = 0x5404;
constexpr unsigned int TCGETS = 0x540D, TCSETS = 0x540E, TCSETSW = 0x540F, TCSETSF = 0x5410;
constexpr unsigned int TCGETS2 = 0x4030542A, TCSETS2 = 0x8030542B, TCSETSW2 = 0x8030542C,
		       TCSETSF2 = 0x8030542D;
constexpr unsigned int TIOCGSOFTCAR = 0x5481, TIOCSSOFTCAR = 0x5482;
constexpr unsigned int TIOCGLCKTRMIOS = 0x548B, TIOCSLCKTRMIOS = 0x548C;
constexpr unsigned int TIOCGETP = 0x7408, TIOCSETP = 0x7409, TIOCSETN = 0x740A;
constexpr unsigned int TIOCGLTC = 0x7474, TIOCSLTC = 0x7475;

// The user layouts.
constexpr size_t SPEED_RECORD = 48, PLAIN_RECORD = 40, SHORT_RECORD = 17;

void termios_to_bytes(const tty_termios *t, u8 *out)
{
	memcpy(out + 0, &t->c_iflag, 4);
	memcpy(out + 4, &t->c_oflag, 4);
	memcpy(out + 8, &t->c_cflag, 4);
	memcpy(out + 12, &t->c_lflag, 4);
	out[16] = t->c_line;
	memcpy(out + 17, t->c_cc, NCCS);
	memcpy(out + 40, &t->c_ispeed, 4);
	memcpy(out + 44, &t->c_ospeed, 4);
}

void termios_from_bytes(tty_termios *t, const u8 *in, size_t len)
{
	memcpy(&t->c_iflag, in + 0, 4);
	memcpy(&t->c_oflag, in + 4, 4);
	memcpy(&t->c_cflag, in + 8, 4);
	memcpy(&t->c_lflag, in + 12, 4);
	t->c_line = in[16];
	memcpy(t->c_cc, in + 17, NCCS);
	if (len >= SPEED_RECORD) {
		memcpy(&t->c_ispeed, in + 40, 4);
		memcpy(&t->c_ospeed, in + 44, 4);
	}
}

// The "real" terminal of the mode commands: a pty master's peer.
tty *mode_target(tty *t)
{
	if (t->driver->type == TTY_DRIVER_TYPE_PTY && t->driver->subtype == PTY_TYPE_MASTER)
		return t->peer;
	return t;
}

u32 lookup_baud(u32 code, tty_termios *termios, u32 clear_bit, u32 *field)
{
	u32 index;
	if (code & CBAUDEX) {
		u32 low = code & 0xf;
		if (low == 0) {
			// The marker alone with no speed: clear it.
			*field &= ~clear_bit;
			index = 0;
		} else {
			index = 15 + low;
		}
	} else {
		index = code;
	}
	(void)termios;
	return baud_table[index];
}

int set_termios_from_user(tty *tty, unsigned long arg, int opt)
{
	int ret = tty_check_change(tty);
	if (ret)
		return ret;

	tty_termios tmp;
	down_read(&tty->termios_rwsem);
	tmp = tty->termios;
	up_read(&tty->termios_rwsem);

	if (opt & TERMIOS_SHORT) {
		u8 rec[SHORT_RECORD];
		if (copy_from_user(rec, user_ptr<const void>(arg), SHORT_RECORD))
			return -EFAULT;
		u16 w[4];
		memcpy(w, rec, 8);
		tmp.c_iflag = (tmp.c_iflag & 0xffff0000) | w[0];
		tmp.c_oflag = (tmp.c_oflag & 0xffff0000) | w[1];
		tmp.c_cflag = (tmp.c_cflag & 0xffff0000) | w[2];
		tmp.c_lflag = (tmp.c_lflag & 0xffff0000) | w[3];
		tmp.c_line = rec[8];
		memcpy(tmp.c_cc, rec + 9, 8);
	} else {
		size_t len = (opt & TERMIOS_PLAIN) ? PLAIN_RECORD : SPEED_RECORD;
		u8 rec[SPEED_RECORD];
		if (copy_from_user(rec, user_ptr<const void>(arg), len))
			return -EFAULT;
		termios_from_bytes(&tmp, rec, len);
	}
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	if (opt & TERMIOS_FLUSH) {
		tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->flush_buffer)
				ld->ops->flush_buffer(tty);
			tty_ldisc_deref(ld);
		}
	}
	if (opt & TERMIOS_WAIT) {
		tty_wait_until_sent(tty, 0);
		if (tty_current_signal_pending())
			return -ERESTARTSYS;
	}
	tty_set_termios(tty, &tmp);
	return 0;
}

int get_sgttyb(tty *tty, unsigned long arg)
{
	u8 rec[8];
	down_read(&tty->termios_rwsem);
	rec[0] = static_cast<u8>(tty->termios.c_ispeed);
	rec[1] = static_cast<u8>(tty->termios.c_ospeed);
	rec[2] = tty->termios.c_cc[VERASE];
	rec[3] = tty->termios.c_cc[VKILL];
	s32 flags = 0;
	if (!(tty->termios.c_lflag & ICANON))
		flags |= (tty->termios.c_lflag & ISIG) ? 0x02 : 0x20;
	if (tty->termios.c_lflag & ECHO)
		flags |= 0x08;
	if ((tty->termios.c_oflag & OPOST) && (tty->termios.c_oflag & ONLCR))
		flags |= 0x10;
	up_read(&tty->termios_rwsem);
	memcpy(rec + 4, &flags, 4);
	return copy_to_user(user_ptr<void>(arg), rec, 8) ? -EFAULT : 0;
}

int set_sgttyb(tty *tty, unsigned long arg)
{
	int ret = tty_check_change(tty);
	if (ret)
		return ret;
	u8 rec[8];
	if (copy_from_user(rec, user_ptr<const void>(arg), 8))
		return -EFAULT;
	s32 flags;
	memcpy(&flags, rec + 4, 4);

	tty_termios t;
	down_write(&tty->termios_rwsem);
	t = tty->termios;
	t.c_cc[VERASE] = rec[2];
	t.c_cc[VKILL] = rec[3];
	t.c_iflag = ICRNL | IXON;
	t.c_oflag = 0;
	t.c_lflag = ISIG | ICANON;
	if (flags & 0x02) {
		t.c_iflag = 0;
		t.c_lflag &= ~ICANON;
	}
	if (flags & 0x08)
		t.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	if (flags & 0x10)
		t.c_oflag |= OPOST | ONLCR;
	if (flags & 0x20) {
		t.c_iflag = 0;
		t.c_lflag &= ~(ISIG | ICANON);
	}
	if (!(t.c_lflag & ICANON)) {
		t.c_cc[VMIN] = 1;
		t.c_cc[VTIME] = 0;
	}
	tty_termios_encode_baud_rate(&t, t.c_ispeed, t.c_ospeed);
	up_write(&tty->termios_rwsem);
	tty_set_termios(tty, &t);
	return 0;
}

int get_ltchars(tty *tty, unsigned long arg)
{
	u8 rec[6];
	down_read(&tty->termios_rwsem);
	rec[0] = tty->termios.c_cc[VSUSP];
	rec[1] = tty->termios.c_cc[VSUSP];
	rec[2] = tty->termios.c_cc[VREPRINT];
	rec[3] = tty->termios.c_cc[VEOL2];
	rec[4] = tty->termios.c_cc[VWERASE];
	rec[5] = tty->termios.c_cc[VLNEXT];
	up_read(&tty->termios_rwsem);
	return copy_to_user(user_ptr<void>(arg), rec, 6) ? -EFAULT : 0;
}

int set_ltchars(tty *tty, unsigned long arg)
{
	u8 rec[6];
	if (copy_from_user(rec, user_ptr<const void>(arg), 6))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	tty->termios.c_cc[VSUSP] = rec[0];
	tty->termios.c_cc[VREPRINT] = rec[2];
	tty->termios.c_cc[VEOL2] = rec[3];
	tty->termios.c_cc[VWERASE] = rec[4];
	tty->termios.c_cc[VLNEXT] = rec[5];
	up_write(&tty->termios_rwsem);
	return 0;
}

int set_soft_carrier(tty *tty, unsigned long arg)
{
	int value;
	if (get_user(value, user_ptr<const int>(arg)))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	tty_termios old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	if (value)
		tty->termios.c_cflag |= CLOCAL;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	bool refused = (tty->termios.c_cflag & CLOCAL) != (value ? CLOCAL : 0u);
	up_write(&tty->termios_rwsem);
	return refused ? -EINVAL : 0;
}

}  // namespace

u32 tty_termios_baud_rate(tty_termios *termios)
{
	u32 code = termios->c_cflag & CBAUD;
	if (code == BOTHER)
		return termios->c_ospeed;
	return lookup_baud(code, termios, CBAUDEX, &termios->c_cflag);
}

u32 tty_termios_input_baud_rate(tty_termios *termios)
{
	u32 code = (termios->c_cflag >> IBSHIFT) & CBAUD;
	if (code == B0)
		return tty_termios_baud_rate(termios);
	if (code == BOTHER)
		return termios->c_ispeed;
	return lookup_baud(code, termios, CBAUDEX << IBSHIFT, &termios->c_cflag);
}

void tty_termios_encode_baud_rate(tty_termios *termios, u32 ibaud, u32 obaud)
{
	int ifound = -1, ofound = -1;
	bool iclose_given = ((termios->c_cflag >> IBSHIFT) & CBAUD) != 0;

	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	u32 oclose = obaud / 50, iclose = ibaud / 50;
	if ((termios->c_cflag & CBAUD) == BOTHER)
		oclose = 0;
	if (((termios->c_cflag >> IBSHIFT) & CBAUD) == BOTHER)
		iclose = 0;

	// Only the output field is cleared: matches are ORed into the input
	// field as it stands.
	termios->c_cflag &= ~CBAUD;

	for (int i = 0; i < N_BAUD; i++) {
		if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
			termios->c_cflag |= baud_code(i);
			ofound = i;
		}
		if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
			if (ofound == i && !iclose_given) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= baud_code(i) << IBSHIFT;
			}
		}
	}
	if (ofound == -1)
		termios->c_cflag |= BOTHER;
	if (ifound == -1 && (ibaud != obaud || iclose_given))
		termios->c_cflag |= BOTHER << IBSHIFT;
}

void tty_encode_baud_rate(tty *tty, u32 ibaud, u32 obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

void tty_termios_copy_hw(tty_termios *n, const tty_termios *o)
{
	n->c_cflag = (n->c_cflag & (HUPCL | CREAD | CLOCAL)) | (o->c_cflag & ~(HUPCL | CREAD | CLOCAL));
	n->c_ispeed = o->c_ispeed;
	n->c_ospeed = o->c_ospeed;
}

bool tty_termios_hw_change(const tty_termios *a, const tty_termios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

int tty_set_termios(tty *tty, tty_termios *n)
{
	down_write(&tty->termios_rwsem);
	tty_termios old = tty->termios;
	tty->termios = *n;
	const tty_termios &lock = tty->termios_locked;
	tty_termios &t = tty->termios;
	t.c_iflag = (t.c_iflag & ~lock.c_iflag) | (old.c_iflag & lock.c_iflag);
	t.c_oflag = (t.c_oflag & ~lock.c_oflag) | (old.c_oflag & lock.c_oflag);
	t.c_cflag = (t.c_cflag & ~lock.c_cflag) | (old.c_cflag & lock.c_cflag);
	t.c_lflag = (t.c_lflag & ~lock.c_lflag) | (old.c_lflag & lock.c_lflag);
	if (lock.c_line)
		t.c_line = old.c_line;
	for (int i = 0; i < NCCS; i++)
		if (lock.c_cc[i])
			t.c_cc[i] = old.c_cc[i];

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	else
		tty_termios_copy_hw(&tty->termios, &old);

	tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

int tty_mode_ioctl(tty *tty, filp *file, unsigned int cmd, unsigned long arg)
{
	(void)file;
	struct tty *real = mode_target(tty);
	if (!real)
		return -EIO;
	u8 rec[SPEED_RECORD];

	switch (cmd) {
	case TCGETS_SHORT: {
		u8 s[SHORT_RECORD];
		down_read(&real->termios_rwsem);
		u16 w[4] = {static_cast<u16>(real->termios.c_iflag), static_cast<u16>(real->termios.c_oflag),
			    static_cast<u16>(real->termios.c_cflag), static_cast<u16>(real->termios.c_lflag)};
		memcpy(s, w, 8);
		s[8] = real->termios.c_line;
		memcpy(s + 9, real->termios.c_cc, 8);
		up_read(&real->termios_rwsem);
		return copy_to_user(user_ptr<void>(arg), s, SHORT_RECORD) ? -EFAULT : 0;
	}
	case TCSETA:
		return set_termios_from_user(real, arg, TERMIOS_SHORT);
	case TCSETAW:
		return set_termios_from_user(real, arg, TERMIOS_WAIT | TERMIOS_SHORT);
	case TCSETAF:
		return set_termios_from_user(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_SHORT);
	case TCGETS:
	case TCGETS2:
		down_read(&real->termios_rwsem);
		termios_to_bytes(&real->termios, rec);
		up_read(&real->termios_rwsem);
		return copy_to_user(user_ptr<void>(arg), rec, cmd == TCGETS ? PLAIN_RECORD : SPEED_RECORD)
			       ? -EFAULT
			       : 0;
	case TCSETS:
		return set_termios_from_user(real, arg, TERMIOS_PLAIN);
	case TCSETSW:
		return set_termios_from_user(real, arg, TERMIOS_WAIT | TERMIOS_PLAIN);
	case TCSETSF:
		return set_termios_from_user(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_PLAIN);
	case TCSETS2:
		return set_termios_from_user(real, arg, 0);
	case TCSETSW2:
		return set_termios_from_user(real, arg, TERMIOS_WAIT);
	case TCSETSF2:
		return set_termios_from_user(real, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TIOCGSOFTCAR: {
		int v = C_FLAG(real, CLOCAL) ? 1 : 0;
		return put_user(v, user_ptr<int>(arg)) ? -EFAULT : 0;
	}
	case TIOCSSOFTCAR:
		return set_soft_carrier(real, arg);
	case TIOCGLCKTRMIOS:
		down_read(&real->termios_rwsem);
		termios_to_bytes(&real->termios_locked, rec);
		up_read(&real->termios_rwsem);
		return copy_to_user(user_ptr<void>(arg), rec, PLAIN_RECORD) ? -EFAULT : 0;
	case TIOCSLCKTRMIOS: {
		if (!tty_capable(CAP_SYS_ADMIN_NR))
			return -EPERM;
		if (copy_from_user(rec, user_ptr<const void>(arg), PLAIN_RECORD))
			return -EFAULT;
		down_write(&real->termios_rwsem);
		termios_from_bytes(&real->termios_locked, rec, PLAIN_RECORD);
		up_write(&real->termios_rwsem);
		return 0;
	}
	case TIOCGETP:
		return get_sgttyb(real, arg);
	case TIOCSETP:
	case TIOCSETN:
		return set_sgttyb(real, arg);
	case TIOCGLTC:
		return get_ltchars(real, arg);
	case TIOCSLTC:
		return set_ltchars(real, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

void tty_throttle(tty *tty)
{
	down_write(&tty->termios_rwsem);
	if (!tty_flag_test_and_set(tty, TTYF_THROTTLED) && tty->ops->throttle)
		tty->ops->throttle(tty);
	tty->flow_change_request = TTY_FLOW_NONE;
	up_write(&tty->termios_rwsem);
}

void tty_unthrottle(tty *tty)
{
	down_write(&tty->termios_rwsem);
	if (tty_flag_test_and_clear(tty, TTYF_THROTTLED) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change_request = TTY_FLOW_NONE;
	up_write(&tty->termios_rwsem);
}

int tty_throttle_checked(tty *tty)
{
	int ret = 0;
	mutex_lock(&tty->throttle_mutex);
	if (!tty_flag(tty, TTYF_THROTTLED)) {
		if (tty->flow_change_request != TTY_FLOW_THROTTLE) {
			ret = 1;
		} else {
			tty_flag_set(tty, TTYF_THROTTLED);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

int tty_unthrottle_checked(tty *tty)
{
	int ret = 0;
	mutex_lock(&tty->throttle_mutex);
	if (tty_flag(tty, TTYF_THROTTLED)) {
		if (tty->flow_change_request != TTY_FLOW_UNTHROTTLE) {
			ret = 1;
		} else {
			tty_flag_clear(tty, TTYF_THROTTLED);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

int tty_chars_in_buffer(tty *tty) { return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0; }

int tty_write_room(tty *tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

void tty_driver_flush_buffer(tty *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

namespace {
bool output_drained(void *arg) { return !tty_chars_in_buffer(static_cast<tty *>(arg)); }
}  // namespace

void tty_wait_until_sent(tty *tty, long timeout)
{
	bool unlimited = timeout == 0;
	if (unlimited)
		timeout = MAX_SCHEDULE_TIMEOUT;
	long left = tty_wait_interruptible_timeout(&tty->write_wait, timeout, output_drained, tty);
	if (left <= 0)
		return;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, unlimited ? 0 : static_cast<int>(left));
}

int tty_flush_by_request(tty *tty, unsigned long selector)
{
	if (selector > 2)
		return -EINVAL;
	if (selector == 0 || selector == 2) {
		tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->flush_buffer)
				ld->ops->flush_buffer(tty);
			tty_ldisc_deref(ld);
		}
		tty_unthrottle(tty);
	}
	if (selector == 1 || selector == 2)
		tty_driver_flush_buffer(tty);
	return 0;
}

int tty_perform_flush(tty *tty, unsigned long selector)
{
	int ret = tty_check_change(tty);
	if (ret)
		return ret;
	tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	ret = tty_flush_by_request(tty, selector);
	if (ld)
		tty_ldisc_deref(ld);
	return ret;
}

}  // namespace quarn
