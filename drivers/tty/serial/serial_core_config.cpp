// The serial core's configuration and reporting: the ioctls of serial
// lines with the user-visible serial settings record, the line attributes,
// the /proc listing text, the speed and divisor helpers, the console
// helpers, and suspend and resume of ports.
//
// Settings changes and re-probes hold termios_rwsem for writing and the
// line's port mutex.
#include "serial_core_internal.h"

#include "device.h"
#include "irq.h"
#include "irqflags.h"
#include "sysfs.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "printk.h"
#include "string.h"
#include "task.h"
#include "timer.h"
#include "vsprintf.h"
#include "../tty_internal.h"

namespace quarn {


namespace {

constexpr unsigned int TIOCGSERIAL = 0x5484, TIOCSSERIAL = 0x5485, TIOCSERCONFIG = 0x5488,
		       TIOCSERGWILD = 0x5489, TIOCSERSWILD = 0x548a, TIOCSERGETLSR = 0x548e,
		       TIOCMIWAIT = 0x5491, TIOCGRS485 = 0x4020542e, TIOCSRS485 = 0xc020542f;
// Size of the settings record as user programs pass it. The offsets in fill_info,
// uart_line_set_info and uart_line_attribute_show describe the same layout and must change
// together.
constexpr int SERIAL_RECORD = 60;
// A marker, not a time: it is passed through unconverted in both directions, so that it survives a
// read followed by a write.
constexpr unsigned int ASYNC_CLOSING_WAIT_NONE = 65535;

uart_line_state *line_of(tty *tty) { return static_cast<uart_line_state *>(tty->driver_private); }
uart_line_state *line_of_port(tty_port *p) { return container_of(p, &uart_line_state::port); }

// The record is a plain byte array with no promised alignment, so values go in and out through
// memcpy.
void put32(u8 *rec, int off, u32 v) { memcpy(rec + off, &v, 4); }
void put16(u8 *rec, int off, u16 v) { memcpy(rec + off, &v, 2); }
u32 get32(const u8 *rec, int off)
{
	u32 v;
	memcpy(&v, rec + off, 4);
	return v;
}
u16 get16(const u8 *rec, int off)
{
	u16 v;
	memcpy(&v, rec + off, 2);
	return v;
}

// Fills the record from the port; port mutex held.
void fill_info(uart_line_state *line, u8 *rec)
{
	// The caller's buffer may be an uninitialised stack array that is then copied whole to user
	// space. Clearing it covers the gaps between fields, the unused tail, and the case of a line
	// without a port.
	memset(rec, 0, SERIAL_RECORD);
	uart_port_record *port = line->uart;
	if (!port)
		return;
	tty_port *tport = &line->port;
	put32(rec, 0, port->type);
	put32(rec, 4, port->line);
	put32(rec, 8, static_cast<u32>(port->io_base));
	put32(rec, 12, port->irq);
	put32(rec, 16, static_cast<u32>(port->uart_flags));
	put32(rec, 20, port->fifo_size);
	put32(rec, 24, port->custom_divisor);
	put32(rec, 28, port->uartclk / 16);
	// Times in the record are in hundredths of a second: a delay of 500 ms is stored as 50.
	// uart_line_set_info multiplies by 10 to get back to milliseconds.
	put16(rec, 32, static_cast<u16>(jiffies_to_msecs(tport->close_delay) / 10));
	rec[34] = port->io_type;
	put32(rec, 36, port->subport_index);
	put16(rec, 40, static_cast<u16>(tport->closing_wait == ASYNC_CLOSING_WAIT_NONE
						 ? ASYNC_CLOSING_WAIT_NONE
						 : jiffies_to_msecs(tport->closing_wait) / 10));
	put32(rec, 44, port->map_base);
	put16(rec, 48, port->reg_shift);
}

int uart_line_startup_hw(tty *tty, uart_line_state *line) { return uart_line_startup(tty, line, 1); }
void uart_line_shutdown_hw(tty *tty, uart_line_state *line) { uart_line_shutdown(tty, line); }
void uart_line_reapply(tty *tty, uart_line_state *line) { uart_line_apply_termios(tty, line, nullptr); }

int uart_do_autoconfig(tty *tty, uart_line_state *line)
{
	tty_port *tport = &line->port;
	uart_port_record *port = line->uart;
	if (!tty_capable(CAP_SYS_ADMIN_NR))
		return -EPERM;
	if (mutex_lock_interruptible(&tport->mutex))
		return -ERESTARTSYS;
	int ret = -EBUSY;
	// A sum of 1 means that the caller holds the one open and nobody is waiting in another.
	// Otherwise a probe would take the hardware away from someone else, and the answer is -EBUSY.
	if (port && tport->open_count + tport->blocked_opens == 1) {
		// The line is shut down and its resources are released before the driver probes. The new
		// start passes init_hw as 1, so DTR and RTS come up again after the shut-down may have
		// dropped them.
		uart_line_shutdown_hw(tty, line);
		if (port->type != 0)
			port->ops->release_port(port);
		int flags = UART_CONFIG_TYPE;
		if (port->uart_flags & UARTF_AUTO_IRQ)
			flags |= UART_CONFIG_IRQ;
		port->ops->configure_port(port, flags);
		ret = uart_line_startup_hw(tty, line);
	}
	mutex_unlock(&tport->mutex);
	return ret;
}

int uart_get_lsr_info(tty *tty, uart_line_state *line, unsigned long arg)
{
	uart_port_record *port = line->uart;
	unsigned int result = port->ops->tx_empty(port);
	// An empty transmitter is not enough: a waiting flow control character, or ring data that is
	// free to go, means that more will follow. Data held by a stopped terminal or by CTS does not
	// count, so ten queued characters with tx_held set still leave the driver's answer as it is.
	if (port->pending_xchar ||
	    (uart_circ_chars_pending(&line->transmit) && !tty->output_stopped && !port->tx_held))
		result = 0;
	u32 v = result;
	return put_user(v, user_ptr<u32>(arg)) ? -EFAULT : 0;
}

}  // namespace

// Takes the port mutex itself, so it must not be called with the mutex held. uart_line_set_info is
// the opposite and expects its caller to hold it.
void uart_line_get_info(tty_port *tport, u8 *out)
{
	uart_line_state *line = line_of_port(tport);
	mutex_lock(&tport->mutex);
	fill_info(line, out);
	mutex_unlock(&tport->mutex);
}

// Expects termios_rwsem held for writing and the port mutex. The checks come first, then the
// resources, then the plain settings, and last the line is reprogrammed or started. The line
// number at offset 4 is not read, since a port cannot move to another line here.
int uart_line_set_info(tty *tty, tty_port *tport, uart_line_state *line, const u8 *n)
{
	uart_port_record *port = line->uart;
	if (!port)
		return -EIO;
	s32 n_type = static_cast<s32>(get32(n, 0));
	u32 n_io_base = get32(n, 8);
	s32 n_irq = static_cast<s32>(get32(n, 12));
	u32 n_flags = get32(n, 16);
	s32 n_fifo = static_cast<s32>(get32(n, 20));
	u32 n_custom = get32(n, 24);
	s32 n_baud_base = static_cast<s32>(get32(n, 28));
	u16 n_close_delay = get16(n, 32);
	u8 n_io_type = n[34];
	u32 n_subport = get32(n, 36);
	u16 n_closing_wait = get16(n, 40);
	u32 n_map_base = get32(n, 44);
	u16 n_reg_shift = get16(n, 48);

	unsigned int close_delay = static_cast<unsigned int>(msecs_to_jiffies(n_close_delay * 10u));
	unsigned int closing_wait = n_closing_wait == ASYNC_CLOSING_WAIT_NONE
					    ? ASYNC_CLOSING_WAIT_NONE
					    : static_cast<unsigned int>(msecs_to_jiffies(n_closing_wait * 10u));

	// On a port with UARTF_FIXED_PORT, a different address, type or interrupt is not an error:
	// both change flags stay false and the values are ignored.
	bool fixed = port->uart_flags & UARTF_FIXED_PORT;
	bool change_irq = !fixed && static_cast<u32>(n_irq) != port->irq;
	bool change_port = !fixed && (n_io_base != port->io_base || n_map_base != port->map_base ||
				      n_subport != port->subport_index || n_io_type != port->io_type ||
				      n_reg_shift != port->reg_shift || static_cast<u32>(n_type) != port->type);
	unsigned long old_flags = port->uart_flags;
	unsigned long new_flags = n_flags;
	unsigned int old_custom = port->custom_divisor;
	int retval = 0;

	// An ordinary user may change the flags in UARTF_USR_MASK and the custom divisor. The other
	// values are compared with the present ones and a difference gives -EPERM, so a program can
	// read the record, alter a permitted field and write it all back. A FIFO size of 0 means no
	// change.
	if (!tty_capable(CAP_SYS_ADMIN_NR)) {
		if (change_irq || change_port || static_cast<u32>(n_baud_base) != port->uartclk / 16 ||
		    close_delay != tport->close_delay || closing_wait != tport->closing_wait ||
		    (n_fifo != 0 && static_cast<unsigned int>(n_fifo) != port->fifo_size) ||
		    ((new_flags ^ old_flags) & ~UARTF_USR_MASK))
			return -EPERM;
		port->uart_flags = (port->uart_flags & ~UARTF_USR_MASK) | (new_flags & UARTF_USR_MASK);
		port->custom_divisor = n_custom;
		goto check_and_exit;
	}

	if (port->ops->verify_port)
		retval = port->ops->verify_port(port, n);
	// Tested before the driver's verdict is looked at, so -EINVAL for a bad range wins over an
	// error from verify_port. Interrupts 0 to 255 pass.
	if (n_irq < 0 || n_irq >= 256 || n_baud_base < 9600)
		return -EINVAL;
	if (retval)
		return retval;

	// Address and interrupt may change only while nobody else has the line open or waits for it.
	// The shut-down clears PORTF_INITIALIZED, which makes the end of this method start the line
	// again.
	if (change_port || change_irq) {
		if (tport->open_count + tport->blocked_opens > 1)
			return -EBUSY;
		uart_line_shutdown_hw(tty, line);
	}

	if (change_port) {
		unsigned long old_io = port->io_base;
		u32 old_map = port->map_base;
		unsigned int old_type = port->type;
		u8 old_sub = port->subport_index;
		u8 old_iotype = port->io_type;
		u8 old_shift = port->reg_shift;
		// The old resources are given up before the new ones are claimed, since the two ranges may
		// overlap.
		if (old_type != 0)
			port->ops->release_port(port);
		port->io_base = n_io_base;
		port->type = static_cast<unsigned int>(n_type);
		port->subport_index = static_cast<u8>(n_subport);
		port->io_type = n_io_type;
		port->reg_shift = static_cast<u8>(n_reg_shift);
		port->map_base = n_map_base;
		if (port->type != 0) {
			retval = port->ops->request_port(port);
		} else {
			retval = 0;
		}
		// If the driver refuses the new place, the old values are put back and the old resources
		// claimed again. Should that fail as well, the type becomes 0 and the port counts as
		// having no hardware.
		if (retval && old_type != 0) {
			port->io_base = old_io;
			port->type = old_type;
			port->subport_index = old_sub;
			port->io_type = old_iotype;
			port->reg_shift = old_shift;
			port->map_base = old_map;
			if (port->ops->request_port(port))
				port->type = 0;
			return -EBUSY;
		}
		if (retval)
			return retval;
	}
	if (change_irq)
		port->irq = static_cast<unsigned int>(n_irq);
	// The record carries the base speed, a sixteenth of the clock: 115200 sets uartclk to 1843200.
	if (!fixed)
		port->uartclk = static_cast<unsigned int>(n_baud_base) * 16;
	port->uart_flags = (port->uart_flags & ~UARTF_CHANGE_MASK) | (new_flags & UARTF_CHANGE_MASK);
	port->custom_divisor = n_custom;
	tport->close_delay = close_delay;
	tport->closing_wait = closing_wait;
	if (n_fifo)
		port->fifo_size = static_cast<unsigned int>(n_fifo);
	tport->low_latency_mode = (port->uart_flags & UARTF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
	retval = 0;
	if (port->type == 0)
		return 0;
	if (tty_port_initialized(tport)) {
		// A running line is reprogrammed only if the speed flags or the divisor changed. These do
		// not show in the termios, so uart_line_set_termios would not notice them.
		if (((old_flags ^ port->uart_flags) & UARTF_SPD_MASK) || old_custom != port->custom_divisor) {
			if (port->uart_flags & UARTF_SPD_MASK) {
				dev_notice(port->parent_device, "%s sets custom speed on %s. This is deprecated.\n",
					   get_current()->comm, tty->name);
			}
			uart_line_reapply(tty, line);
		}
	} else {
		retval = uart_line_startup_hw(tty, line);
	}
	return retval;
}

namespace {

struct modem_wait_args {
	uart_line_state *line;
	unsigned long mask;
	// The counts at the last look; a change is a difference from them.
	uart_interrupt_counters prev;
};

bool modem_changed(modem_wait_args *a, const uart_interrupt_counters &now)
{
	// Counts are compared for inequality, so a counter that wraps still shows as a change. A mask
	// with none of these four bits matches nothing, and the wait then ends by a signal.
	return ((a->mask & TIOCM_RNG) && now.rng != a->prev.rng) ||
	       ((a->mask & TIOCM_DSR) && now.dsr != a->prev.dsr) ||
	       ((a->mask & TIOCM_CAR) && now.dcd != a->prev.dcd) ||
	       ((a->mask & TIOCM_CTS) && now.cts != a->prev.cts);
}

}  // namespace

int uart_wait_modem_change(uart_line_state *line, unsigned long mask)
{
	uart_port_record *port = line->uart;
	if (!port)
		return -EIO;
	modem_wait_args a{line, mask, {}};
	unsigned long flags;
	local_irq_save(flags);
	// The counts are taken before the interrupt is enabled, so any change counted from here on
	// ends the wait.
	a.prev = port->counters;
	if (port->ops->enable_modem_status_irq)
		port->ops->enable_modem_status_irq(port);
	local_irq_restore(flags);

	DEFINE_WAIT(wait);
	int ret;
	for (;;) {
		// The task joins the queue before it compares the counts. A wake-up between the comparison
		// and schedule() then makes it runnable again instead of being lost.
		prepare_to_wait(&line->port.delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
		local_irq_save(flags);
		uart_interrupt_counters now = port->counters;
		local_irq_restore(flags);
		if (modem_changed(&a, now)) {
			ret = 0;
			break;
		}
		schedule();
		if (tty_current_signal_pending()) {
			ret = -ERESTARTSYS;
			break;
		}
		a.prev = now;
	}
	finish_wait(&line->port.delta_msr_wait, &wait);
	return ret;
}

int uart_line_ioctl(tty *tty, unsigned int cmd, unsigned long arg)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return -EIO;
	tty_port *tport = &line->port;
	u8 rec[SERIAL_RECORD];
	int ret = -ENOIOCTLCMD;

	// These commands are served even when the terminal is marked with an I/O error, because they
	// are the means to repair a line that did not start. termios_rwsem is taken before the port
	// mutex, and other paths must keep that order.
	switch (cmd) {
	case TIOCGSERIAL:
		uart_line_get_info(tport, rec);
		return copy_to_user(user_ptr<void>(arg), rec, SERIAL_RECORD) ? -EFAULT : 0;
	case TIOCSSERIAL:
		down_write(&tty->termios_rwsem);
		if (copy_from_user(rec, user_ptr<const void>(arg), SERIAL_RECORD)) {
			ret = -EFAULT;
		} else {
			mutex_lock(&tport->mutex);
			ret = uart_line_set_info(tty, tport, line, rec);
			mutex_unlock(&tport->mutex);
		}
		up_write(&tty->termios_rwsem);
		return ret;
	case TIOCSERCONFIG:
		down_write(&tty->termios_rwsem);
		ret = uart_do_autoconfig(tty, line);
		up_write(&tty->termios_rwsem);
		return ret;
	// Accepted without effect; arg is not touched.
	case TIOCSERGWILD:
	case TIOCSERSWILD:
		return 0;
	}

	if (tty_flag(tty, TTYF_IO_ERROR))
		return -EIO;
	// Handled before the port mutex is taken, because it may sleep for any length of time and
	// close and hangup need that mutex.
	if (cmd == TIOCMIWAIT)
		return uart_wait_modem_change(line, arg);

	mutex_lock(&tport->mutex);
	uart_port_record *port = line->uart;
	// The flag is tested again because the line may have been shut down while this call waited for
	// the mutex.
	if (tty_flag(tty, TTYF_IO_ERROR) || !port) {
		ret = -EIO;
	} else if (cmd == TIOCSERGETLSR) {
		ret = uart_get_lsr_info(tty, line, arg);
	} else if (cmd == TIOCGRS485) {
		u32 settings[8];
		unsigned long flags;
		// The settings go through a local copy: they are read with interrupts off, but copying to
		// user memory can fault and sleep, so it has to wait until interrupts are on.
		local_irq_save(flags);
		memcpy(settings, port->rs485_settings, sizeof(settings));
		local_irq_restore(flags);
		ret = copy_to_user(user_ptr<void>(arg), settings, sizeof(settings)) ? -EFAULT : 0;
	} else if (cmd == TIOCSRS485) {
		if (!port->hook_rs485_config) {
			ret = -ENOIOCTLCMD;
		} else {
			u32 settings[8];
			if (copy_from_user(settings, user_ptr<const void>(arg), sizeof(settings))) {
				ret = -EFAULT;
			} else {
				unsigned long flags;
				local_irq_save(flags);
				ret = port->hook_rs485_config(port, settings);
				local_irq_restore(flags);
				// The user gets back what the port holds after the call, which can differ from
				// what was asked for.
				if (!ret && copy_to_user(user_ptr<void>(arg), port->rs485_settings,
							 sizeof(port->rs485_settings)))
					ret = -EFAULT;
			}
		}
	} else if (port->ops->ioctl) {
		ret = port->ops->ioctl(port, cmd, arg);
	} else {
		ret = -ENOIOCTLCMD;
	}
	mutex_unlock(&tport->mutex);
	return ret;
}

// ---- Speeds and divisors -----------------------------------------------------------------

unsigned int uart_get_baud_rate(uart_port_record *port, tty_termios *termios, tty_termios *old,
				unsigned int min, unsigned int max)
{
	unsigned int altbaud;
	// 38400 doubles as an alias for a speed chosen by the port's flags: with UARTF_SPD_VHI, a
	// termios that says 38400 yields 115200.
	switch (port->uart_flags & UARTF_SPD_MASK) {
	case UARTF_SPD_HI: altbaud = 57600; break;
	case UARTF_SPD_VHI: altbaud = 115200; break;
	case UARTF_SPD_SHI: altbaud = 230400; break;
	case UARTF_SPD_WARP: altbaud = 460800; break;
	default: altbaud = 38400; break;
	}
	bool hung_up = false;
	unsigned int baud = 0;
	// The first pass tries the requested speed, the second the old one. With a limit of 115200, a
	// request for 230400 and an old speed of 9600, the termios is rewritten to 9600 and the second
	// pass returns that, so the user can see which speed is in force.
	for (int try_ = 0; try_ < 2; try_++) {
		baud = tty_termios_baud_rate(termios);
		if (try_ == 0 && baud == 38400)
			baud = altbaud;
		// B0 has no divisor, so 9600 is returned for the caller to program. The termios is left at
		// B0, which uart_line_set_termios needs to see in order to drop the modem lines.
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}
		if (baud >= min && baud <= max)
			return baud;
		termios->c_cflag &= ~CBAUD;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}
		// With no old speed to fall back on, the termios gets a speed just inside the limit that
		// was missed: with a maximum of 115200, a request for 230400 is encoded as 115199.
		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	// Both tries outside the range: the callers divide by the result, so
	// give them the nearest speed in range rather than 0.
	if (baud < min || baud == 0)
		baud = min + 1;
	if (baud > max)
		baud = max - 1;
	if (baud == 0)
		baud = 1;
	return baud;
}

unsigned int uart_get_divisor(uart_port_record *port, unsigned int baud)
{
	// With UARTF_SPD_CUST, 38400 stands for the user's own divisor, which is returned as it is.
	if (baud == 38400 && (port->uart_flags & UARTF_SPD_MASK) == UARTF_SPD_CUST)
		return port->custom_divisor;
	if (!baud)
		baud = 9600;
	// Adding half of 16 * baud rounds to the nearest divisor. A clock of 1843200 at 45000 baud
	// gives 2203200 / 720000 = 3, where plain division would give 2.
	return static_cast<unsigned int>((port->uartclk + 8ull * baud) / (16ull * baud));
}

int uart_match_port(uart_port_record *a, uart_port_record *b)
{
	// Equal addresses mean the same UART only within one access type. Ports of type UPIO_HUB6 can
	// share an I/O base, so their index has to match too, and a type not listed matches nothing.
	if (a->io_type != b->io_type)
		return 0;
	switch (a->io_type) {
	case UPIO_PORT:
		return a->io_base == b->io_base;
	case UPIO_HUB6:
		return a->io_base == b->io_base && a->subport_index == b->subport_index;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		return a->map_base == b->map_base;
	}
	return 0;
}

// ---- Console helpers --------------------------------------------------------------------------

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
	// The parts are the speed, a parity letter, a data bits digit and a flow letter: "115200n8r"
	// gives 115200, 'n', 8 and 'r'. Parts missing at the end leave the caller's values alone, so
	// defaults must be set beforehand; the speed is always written, as 0 if there are no digits.
	const char *s = options;
	*baud = static_cast<int>(simple_strtoul(s, nullptr, 10));
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

int uart_set_options(uart_port_record *port, console *co, int baud, int parity, int bits, int flow)
{
	// Ordered from fast to slow, because the search takes the first rate that is not above the
	// request: 100000 gets the code for 57600. Below 1200 nothing matches and the code stays 0xf,
	// the entry for 38400.
	static const struct {
		unsigned int rate, code;
	} codes[] = {{921600, 0x1007}, {460800, 0x1004}, {230400, 0x1003}, {115200, 0x1002},
		     {57600, 0x1001},  {38400, 0xf},     {19200, 0xe},     {9600, 0xd},
		     {4800, 0xc},      {2400, 0xb},      {1200, 0x9}};
	tty_termios termios;
	// A zeroed record to pass as the old settings, so a driver that reads them does not meet a
	// null pointer.
	tty_termios dummy;
	memset(&termios, 0, sizeof(termios));
	memset(&dummy, 0, sizeof(dummy));
	termios.c_cflag = CREAD | HUPCL | CLOCAL;
	unsigned int code = 0xf;
	for (auto &c : codes)
		if (c.rate <= static_cast<unsigned int>(baud)) {
			code = c.code;
			break;
		}
	termios.c_cflag |= code;
	termios.c_cflag |= bits == 7 ? CS7 : CS8;
	if (parity == 'o' || parity == 'O')
		termios.c_cflag |= PARODD | PARENB;
	else if (parity == 'e' || parity == 'E')
		termios.c_cflag |= PARENB;
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;
	// Recorded in the cache as well, because uart_configure_port keeps this bit when it drops the
	// other outputs.
	port->modem_control |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	if (co)
		co->cflag = termios.c_cflag;
	return 0;
}

int uart_parse_earlycon(char *p, u8 *iotype, u32 *addr, char **options)
{
	// The comma is part of each prefix, so "mmio32," cannot be taken for "mmio,". A bare "0x"
	// address is not skipped, as the number parser needs the prefix. "mmio32,0xfe000000,115200n8"
	// gives UPIO_MEM32, 0xfe000000 and the options "115200n8".
	if (strncmp(p, "mmio,", 5) == 0) {
		*iotype = UPIO_MEM;
		p += 5;
	} else if (strncmp(p, "mmio32,", 7) == 0) {
		*iotype = UPIO_MEM32;
		p += 7;
	} else if (strncmp(p, "io,", 3) == 0) {
		*iotype = UPIO_PORT;
		p += 3;
	} else if (strncmp(p, "0x", 2) == 0) {
		*iotype = UPIO_MEM;
	} else {
		return -EINVAL;
	}
	*addr = static_cast<u32>(simple_strtoul(p, nullptr, 0));
	// The options are a pointer into the caller's string, not a copy, so that string has to stay
	// in place while they are in use.
	char *comma = strchr(p, ',');
	*options = comma ? comma + 1 : nullptr;
	return 0;
}

void uart_console_write(uart_port_record *port, const char *s, unsigned int count,
			void (*putchar)(uart_port_record *, int))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		// The cast keeps bytes from 0x80 up from reaching putchar as negative numbers where char
		// is signed.
		putchar(port, static_cast<u8>(*s));
	}
}

// ---- Suspend and resume ------------------------------------------------------------------------

int uart_suspend_port(uart_driver_record *drv, uart_port_record *port)
{
	uart_line_state *line = &drv->lines[port->line];
	tty_port *tport = &line->port;
	mutex_lock(&tport->mutex);
	// With console suspending disabled, a console port is left running. is_suspended stays 0, and
	// uart_resume_port then leaves the hardware settings alone.
	if (!console_suspend_enabled && uart_console(port))
		goto unlock;
	port->is_suspended = 1;
	if (tty_port_initialized(tport)) {
		// Remembers that the line was running, as PORTF_INITIALIZED is cleared next and
		// uart_resume_port needs to know whether to start it.
		tty_port_flag_set(tport, PORTF_SUSPENDED);
		tty_port_flag_clear(tport, PORTF_INITIALIZED);
		unsigned long flags;
		local_irq_save(flags);
		port->ops->stop_tx(port);
		// Written to the hardware directly and not through the cache: port->modem_control keeps
		// the old levels for uart_resume_port to restore.
		port->ops->set_modem_control(port, 0);
		port->ops->stop_rx(port);
		local_irq_restore(flags);
		int tries = 3;
		// At most three sleeps of 10 ms. Output that is still stuck after that is logged, and the
		// suspend goes on.
		while (!port->ops->tx_empty(port) && tries--)
			msleep(10);
		if (!port->ops->tx_empty(port))
			dev_err(port->parent_device, "%s%d: Unable to drain transmitter\n", drv->device_name,
				drv->terminal_driver->number_base + static_cast<int>(port->line));
		port->ops->shutdown(port);
	}
	// The console is stopped before the power goes, so that nothing is printed to a port that is
	// off.
	if (uart_console(port))
		console_stop(port->console);
	uart_port_set_power(line, UART_PM_OFF);
unlock:
	mutex_unlock(&tport->mutex);
	return 0;
}

int uart_resume_port(uart_driver_record *drv, uart_port_record *port)
{
	uart_line_state *line = &drv->lines[port->line];
	tty_port *tport = &line->port;
	mutex_lock(&tport->mutex);
	if (!port->is_suspended) {
		if (port->wake_irq_enabled) {
			irq_set_irq_wake(port->irq, 0);
			port->wake_irq_enabled = 0;
		}
		mutex_unlock(&tport->mutex);
		return 0;
	}
	port->is_suspended = 0;
	if (uart_console(port)) {
		tty_termios termios;
		memset(&termios, 0, sizeof(termios));
		termios.c_cflag = port->console->cflag;
		// The console's own settings are zero while an open terminal has taken them over in
		// uart_line_startup, so the terminal's settings are used then.
		if (!termios.c_cflag && tport->terminal)
			termios = tport->terminal->termios;
		if (console_suspend_enabled)
			uart_port_set_power(line, UART_PM_ON);
		port->ops->set_termios(port, &termios, nullptr);
		if (console_suspend_enabled)
			console_start(port->console);
	}
	if (tty_port_flag(tport, PORTF_SUSPENDED)) {
		uart_port_set_power(line, UART_PM_ON);
		unsigned long flags;
		local_irq_save(flags);
		// The outputs stay low while the driver starts up; they get their saved levels back once
		// the settings are in place.
		port->ops->set_modem_control(port, 0);
		local_irq_restore(flags);
		if (console_suspend_enabled || !uart_console(port)) {
			int ret = port->ops->startup(port);
			if (ret == 0) {
				if (tport->terminal)
					uart_line_reapply(tport->terminal, line);
				local_irq_save(flags);
				port->ops->set_modem_control(port, port->modem_control);
				port->ops->start_tx(port);
				local_irq_restore(flags);
				tty_port_flag_set(tport, PORTF_INITIALIZED);
			} else {
				// PORTF_INITIALIZED is still clear here, so this skips the driver's shutdown for
				// hardware that did not start. It marks the terminal with an I/O error and frees
				// the ring.
				uart_line_shutdown_hw(tport->terminal, line);
			}
		}
		tty_port_flag_clear(tport, PORTF_SUSPENDED);
	}
	mutex_unlock(&tport->mutex);
	return 0;
}

// ---- Reporting -----------------------------------------------------------------------------------

const char *uart_type_name(uart_port_record *port)
{
	// The hook is optional and may itself return null; both cases give "unknown", so callers can
	// print the result without a test.
	const char *s = port->ops->type_name ? port->ops->type_name(port) : nullptr;
	return s ? s : "unknown";
}

int uart_line_attribute_show(tty_port *tport, const char *name, char *buf)
{
	u8 rec[SERIAL_RECORD];
	// The values come from the same record as TIOCGSERIAL, so they have its units: close_delay and
	// closing_wait are in hundredths of a second.
	uart_line_get_info(tport, rec);
	constexpr size_t PAGE = 4096;
	if (!strcmp(name, "type"))
		return snprintf(buf, PAGE, "%d\n", static_cast<s32>(get32(rec, 0)));
	if (!strcmp(name, "line"))
		return snprintf(buf, PAGE, "%d\n", static_cast<s32>(get32(rec, 4)));
	if (!strcmp(name, "port"))
		return snprintf(buf, PAGE, "0x%lX\n", static_cast<unsigned long>(get32(rec, 8)));
	if (!strcmp(name, "irq"))
		return snprintf(buf, PAGE, "%d\n", static_cast<s32>(get32(rec, 12)));
	if (!strcmp(name, "flags"))
		return snprintf(buf, PAGE, "0x%X\n", get32(rec, 16));
	if (!strcmp(name, "xmit_fifo_size"))
		return snprintf(buf, PAGE, "%d\n", static_cast<s32>(get32(rec, 20)));
	// Rebuilt from the base speed, so what the division by 16 cut off is lost: a clock of 1843210
	// is shown as 1843200.
	if (!strcmp(name, "uartclk"))
		return snprintf(buf, PAGE, "%d\n", static_cast<s32>(get32(rec, 28) * 16));
	if (!strcmp(name, "close_delay"))
		return snprintf(buf, PAGE, "%d\n", get16(rec, 32));
	if (!strcmp(name, "closing_wait"))
		return snprintf(buf, PAGE, "%d\n", get16(rec, 40));
	if (!strcmp(name, "custom_divisor"))
		return snprintf(buf, PAGE, "%d\n", static_cast<s32>(get32(rec, 24)));
	if (!strcmp(name, "io_type"))
		return snprintf(buf, PAGE, "%d\n", rec[34]);
	if (!strcmp(name, "iomem_base"))
		return snprintf(buf, PAGE, "0x%lX\n", static_cast<unsigned long>(get32(rec, 44)));
	if (!strcmp(name, "iomem_reg_shift"))
		return snprintf(buf, PAGE, "%d\n", get16(rec, 48));
	return -ENOENT;
}

// The line attributes: each fills the settings record and prints one value.
namespace {

long uart_attr_show(device *dev, device_attr *attr, char *buf)
{
	// The driver data is the terminal port that uart_add_one_port passed when it registered the
	// device.
	auto *port = static_cast<tty_port *>(dev_get_drvdata(dev));
	return uart_line_attribute_show(port, attr->attr.name, buf);
}

// The macro argument becomes the file name, and uart_line_attribute_show looks the value up by
// that name. One it does not know reads as -ENOENT. Mode 0440 and the null store hook make the
// files read-only, for owner and group.
#define UART_ATTR(n) device_attr uart_attr_##n = {{#n, 0440}, uart_attr_show, nullptr}
UART_ATTR(type);
UART_ATTR(line);
UART_ATTR(port);
UART_ATTR(irq);
UART_ATTR(flags);
UART_ATTR(xmit_fifo_size);
UART_ATTR(uartclk);
UART_ATTR(close_delay);
UART_ATTR(closing_wait);
UART_ATTR(custom_divisor);
UART_ATTR(io_type);
UART_ATTR(iomem_base);
UART_ATTR(iomem_reg_shift);
#undef UART_ATTR

// Ends with a null entry. A new attribute needs its UART_ATTR line, an entry here and a branch in
// uart_line_attribute_show.
sysfs_attr *uart_standard_attr_list[] = {
	&uart_attr_type.attr,	      &uart_attr_line.attr,	  &uart_attr_port.attr,
	&uart_attr_irq.attr,	      &uart_attr_flags.attr,	  &uart_attr_xmit_fifo_size.attr,
	&uart_attr_uartclk.attr,      &uart_attr_close_delay.attr, &uart_attr_closing_wait.attr,
	&uart_attr_custom_divisor.attr, &uart_attr_io_type.attr,	  &uart_attr_iomem_base.attr,
	&uart_attr_iomem_reg_shift.attr, nullptr,
};

}  // namespace

const sysfs_attr_group uart_standard_attributes = {nullptr, nullptr, uart_standard_attr_list, nullptr};

int uart_proc_show_lines(uart_driver_record *drv, char *buf, int size)
{
	int len = snprintf(buf, static_cast<size_t>(size), "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->line_count && len < size; i++) {
		uart_line_state *line = &drv->lines[i];
		tty_port *tport = &line->port;
		uart_port_record *port = line->uart;
		if (!port)
			continue;
		// Depends on the numeric order of the UPIO constants: all from UPIO_MEM up are taken as
		// memory-mapped and show map_base.
		bool mmio = port->io_type >= UPIO_MEM;
		len += snprintf(buf + len, static_cast<size_t>(size - len), "%d: uart:%s %s%08llX irq:%d", i,
				uart_type_name(port), mmio ? "mmio:0x" : "port:",
				static_cast<unsigned long long>(mmio ? port->map_base : port->io_base), port->irq);
		// Users without the privilege get the short form of the line. A port of type 0 has no
		// modem status to read.
		if (port->type == 0 || !tty_capable(CAP_SYS_ADMIN_NR)) {
			len += snprintf(buf + len, static_cast<size_t>(size - len), "\n");
			continue;
		}
		mutex_lock(&tport->mutex);
		int pm_state = line->power_state;
		// A sleeping port is powered up for the read and then put back in its earlier state. The
		// mutex keeps an open or close from changing the power state in between.
		if (pm_state != UART_PM_ON)
			uart_port_set_power(line, UART_PM_ON);
		unsigned long flags;
		local_irq_save(flags);
		unsigned int status = port->ops->get_modem_control(port);
		local_irq_restore(flags);
		if (pm_state != UART_PM_ON)
			uart_port_set_power(line, pm_state);
		mutex_unlock(&tport->mutex);
		len += snprintf(buf + len, static_cast<size_t>(size - len), " tx:%d rx:%d", port->counters.tx,
				port->counters.rx);
		if (port->counters.frame)
			len += snprintf(buf + len, static_cast<size_t>(size - len), " fe:%d", port->counters.frame);
		if (port->counters.parity)
			len += snprintf(buf + len, static_cast<size_t>(size - len), " pe:%d", port->counters.parity);
		if (port->counters.brk)
			len += snprintf(buf + len, static_cast<size_t>(size - len), " brk:%d", port->counters.brk);
		if (port->counters.overrun)
			len += snprintf(buf + len, static_cast<size_t>(size - len), " oe:%d", port->counters.overrun);
		char stat[40] = "";
		const struct {
			bool on;
			const char *text;
		} bits[] = {{(port->modem_control & TIOCM_RTS) != 0, "|RTS"},
			    {(status & TIOCM_CTS) != 0, "|CTS"},
			    {(port->modem_control & TIOCM_DTR) != 0, "|DTR"},
			    {(status & TIOCM_DSR) != 0, "|DSR"},
			    {(status & TIOCM_CAR) != 0, "|CD"},
			    {(status & TIOCM_RNG) != 0, "|RI"}};
		// Each name brings its own '|', and the first one is turned into a space below: RTS and
		// DTR give " RTS|DTR". All six together take 22 characters, which fits the limit of 30.
		for (auto &b : bits)
			if (b.on && strlen(stat) + strlen(b.text) <= 30)
				strlcat(stat, b.text, sizeof(stat));
		if (stat[0])
			stat[0] = ' ';
		len += snprintf(buf + len, static_cast<size_t>(size - len), "%s\n", stat);
	}
	return len < size ? len : size;
}

}  // namespace quarn
