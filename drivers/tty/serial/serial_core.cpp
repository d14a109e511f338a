// The serial core: one terminal driver per UART driver, one line state per
// line with its terminal port and 4096-byte transmit ring, every terminal
// operation of the lines in terms of the port operations, and the helpers
// the receive and modem-status interrupt code calls.
//
// Locks: the global port-table mutex around adding and removing ports;
// each line's port mutex around open, close, hangup and configuration;
// the port lock (interrupts disabled) around the ring, modem_control,
// uart_status, tx_held, pending_xchar, the counters and the registers.
#include "atomic_rmw.h"
#include "serial_core_internal.h"

#include "device.h"
#include "err.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "timer.h"
#include "vsprintf.h"
#include "../tty_internal.h"

namespace quarn {

namespace {

// Outer lock: uart_add_one_port and uart_remove_one_port take it before a line's port mutex. A new
// path that needs both must keep this order, or two callers can deadlock.
DEFINE_MUTEX(port_table_mutex);

// uart_line_open sets driver_private once it has found a usable port, so a null result belongs to
// an open that failed early. Callers have to test for it.
uart_line_state *line_of(tty *tty) { return static_cast<uart_line_state *>(tty->driver_private); }

// Null both for a terminal whose open failed early and for one whose port has since been removed,
// because uart_remove_one_port clears line->uart while a terminal may still be held.
uart_port_record *port_of(tty *tty)
{
	uart_line_state *line = line_of(tty);
	return line ? line->uart : nullptr;
}

// The clear mask is applied before the set mask, so a bit in both ends up set. The driver is
// called when the cached value really changes; a request for lines that already have the wanted
// level touches no register. Cache and register change in one interrupts-off section, so they
// cannot drift apart.
void uart_port_mctrl_update(uart_port_record *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int old = port->modem_control;
	port->modem_control = (old & ~clear) | set;
	if (old != port->modem_control && port->ops->set_modem_control)
		port->ops->set_modem_control(port, port->modem_control);
	local_irq_restore(flags);
}

inline void uart_set_mctrl(uart_port_record *port, unsigned int set) { uart_port_mctrl_update(port, set, 0); }
inline void uart_clear_mctrl(uart_port_record *port, unsigned int clear) { uart_port_mctrl_update(port, 0, clear); }

void uart_port_dtr_rts(uart_port_record *port, int raise)
{
	if (raise)
		uart_set_mctrl(port, TIOCM_DTR | TIOCM_RTS);
	else
		uart_clear_mctrl(port, TIOCM_DTR | TIOCM_RTS);
}

// True when CTS flow control is wanted and the port does not do it by itself; tx_held and
// uart_handle_cts_change then do the work. If UARTS_AUTOCTS is set as well, the masked value holds
// both bits and the comparison fails.
bool uart_softcts_mode(uart_port_record *port)
{
	return (port->uart_status & (UARTS_CTS_ENABLE | UARTS_AUTOCTS)) == UARTS_CTS_ENABLE;
}

// Port lock held.
void uart_line_kick_tx_locked(tty *tty, uart_port_record *port)
{
	// Two independent brakes: output_stopped belongs to the terminal side, tx_held to the CTS
	// line. Both must be off, so releasing one cannot override the other.
	if (!tty->output_stopped && !port->tx_held)
		port->ops->start_tx(port);
}

void uart_line_kick_tx(tty *tty)
{
	uart_port_record *port = port_of(tty);
	if (!port)
		return;
	unsigned long flags;
	local_irq_save(flags);
	uart_line_kick_tx_locked(tty, port);
	local_irq_restore(flags);
}

// ---- Port operations (tty_port_ops_table of every line) -------------------------------

int uart_port_carrier(tty_port *tport)
{
	auto *line = container_of(tport, &uart_line_state::port);
	uart_port_record *port = line->uart;
	// A line without a port reports carrier, so code waiting for carrier is not held up by a
	// signal that cannot come.
	if (!port)
		return 1;
	unsigned long flags;
	local_irq_save(flags);
	// The status interrupt is enabled before the level is read, so a change right after the read
	// still raises an interrupt. In the other order a change between the two steps could be
	// missed.
	if (port->ops->enable_modem_status_irq)
		port->ops->enable_modem_status_irq(port);
	unsigned int mctrl = port->ops->get_modem_control(port);
	local_irq_restore(flags);
	return (mctrl & TIOCM_CAR) ? 1 : 0;
}

void uart_port_dtr_rts_op(tty_port *tport, int on)
{
	auto *line = container_of(tport, &uart_line_state::port);
	if (line->uart)
		uart_port_dtr_rts(line->uart, on);
}

void uart_port_hw_shutdown(tty_port *tport)
{
	auto *line = container_of(tport, &uart_line_state::port);
	uart_port_record *port = line->uart;
	// Wakes the sleepers of uart_wait_modem_change. It comes before the null test because they
	// must be woken even when the port is gone.
	wake_up_interruptible(&tport->delta_msr_wait);
	if (!port)
		return;
	port->ops->shutdown(port);
	// Waits for a handler that is still running, because uart_line_shutdown frees the transmit
	// ring soon after this returns. An irq of 0 is taken as no interrupt to wait for.
	if (port->irq)
		synchronize_irq(port->irq);
}

// uart_line_open starts the hardware through uart_line_startup, which leaves this hook nothing to
// do.
int uart_port_activate_noop(tty_port *, tty *) { return 0; }

// The entries are positional and must follow the member order of tty_port_ops_table.
const tty_port_ops_table uart_port_ops = {
	uart_port_carrier, uart_port_dtr_rts_op, uart_port_hw_shutdown, uart_port_activate_noop, nullptr,
};

}  // namespace

// ---- Start-up, settings, shut-down ---------------------------------------------------------

void uart_line_apply_termios(tty *tty, uart_line_state *line, tty_termios *old)
{
	uart_port_record *port = line->uart;
	// Type 0 marks a port with no known UART behind it, so there is nothing to program.
	if (!tty || !port || port->type == 0)
		return;
	tty_termios *termios = &tty->termios;
	port->ops->set_termios(port, termios, old);

	unsigned long flags;
	local_irq_save(flags);
	// The two flags are copied into uart_status because uart_handle_cts_change and
	// uart_handle_dcd_change look for them there. CLOCAL has the opposite sense: setting it turns
	// carrier tracking off.
	if (termios->c_cflag & CRTSCTS)
		port->uart_status |= UARTS_CTS_ENABLE;
	else
		port->uart_status &= ~UARTS_CTS_ENABLE;
	if (termios->c_cflag & CLOCAL)
		port->uart_status &= ~UARTS_DCD_ENABLE;
	else
		port->uart_status |= UARTS_DCD_ENABLE;
	// The hold is worked out afresh from the present CTS level, and the driver is called on a
	// transition. If CRTSCTS is switched off while CTS is low, tx_held goes from 1 to 0 and output
	// is restarted here; no later CTS change would do it, since uart_handle_cts_change returns
	// early once software CTS mode is off.
	int old_held = port->tx_held;
	if (uart_softcts_mode(port))
		port->tx_held = !(port->ops->get_modem_control(port) & TIOCM_CTS);
	else
		port->tx_held = 0;
	if (port->tx_held && !old_held)
		port->ops->stop_tx(port);
	else if (!port->tx_held && old_held)
		uart_line_kick_tx_locked(tty, port);
	local_irq_restore(flags);
}

// Port mutex held. A result of 0 does not prove that the hardware runs: for a port of type 0, or a
// driver failure that is let through, TTYF_IO_ERROR stays set and PORTF_INITIALIZED stays clear.
// Other code must go by these flags.
int uart_line_startup(tty *tty, uart_line_state *line, int init_hw)
{
	tty_port *tport = &line->port;
	uart_port_record *port = line->uart;
	if (tty_port_initialized(tport))
		return 0;
	// Set first so that each early return below leaves the terminal marked unusable; it is cleared
	// as the last step of a full start.
	tty_flag_set(tty, TTYF_IO_ERROR);
	if (!port || port->type == 0)
		return 0;

	uart_port_set_power(line, UART_PM_ON);
	// A page left by an earlier failed start is used again. It is not freed on failure here;
	// uart_line_shutdown does that.
	if (!line->transmit.buffer) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		line->transmit.buffer = reinterpret_cast<u8 *>(page);
	}
	line->transmit.head = line->transmit.tail = 0;

	int retval = port->ops->startup(port);
	if (retval) {
		// An administrator gets the terminal even if the driver fails, because TIOCSSERIAL and
		// TIOCSERCONFIG, which can correct the settings, need an open terminal. uart_line_ioctl
		// serves them before its I/O error test. Other users get the driver's error.
		if (tty_capable(CAP_SYS_ADMIN_NR) || retval > 0)
			return 0;
		return retval;
	}
	// The console's settings are handed to the terminal once, then zeroed, so a later start does
	// not overwrite what the user has set since. uart_line_shutdown hands them back, and
	// uart_resume_port takes zero to mean that the terminal holds them.
	if (uart_console(port) && port->console->cflag) {
		tty->termios.c_cflag = port->console->cflag;
		port->console->cflag = 0;
	}
	uart_line_apply_termios(tty, line, nullptr);
	// Speed B0 asks for a hang-up, so DTR and RTS are not raised at that speed even when init_hw
	// is set.
	if (init_hw && C_BAUD(tty))
		uart_port_dtr_rts(port, 1);
	tty_port_flag_set(tport, PORTF_INITIALIZED);
	tty_flag_clear(tty, TTYF_IO_ERROR);
	return 0;
}

void uart_line_shutdown(tty *tty, uart_line_state *line)
{
	tty_port *tport = &line->port;
	uart_port_record *port = line->uart;
	if (tty)
		tty_flag_set(tty, TTYF_IO_ERROR);
	// The flag is read and cleared in one atomic step. If two shut-downs meet, one of them finds
	// the bit set and does the hardware part.
	unsigned long was = rmw_fetch_and(&tport->port_flags, ~(1ul << PORTF_INITIALIZED), __ATOMIC_RELAXED);
	if ((was >> PORTF_INITIALIZED) & 1) {
		if (port && uart_console(port) && tty)
			port->console->cflag = tty->termios.c_cflag;
		// Without a terminal there is no HUPCL setting to consult, and the modem lines are
		// dropped.
		if (port && (!tty || C_FLAG(tty, HUPCL)))
			uart_port_dtr_rts(port, 0);
		uart_port_hw_shutdown(tport);
	}
	tty_port_flag_clear(tport, PORTF_SUSPENDED);
	// Outside the test above, because a start that failed can leave a page without ever setting
	// PORTF_INITIALIZED. The pointer is cleared with interrupts off and the page freed after that,
	// so no interrupt handler can pick up the pointer once the page is gone.
	if (line->transmit.buffer) {
		unsigned long flags;
		local_irq_save(flags);
		u8 *page = line->transmit.buffer;
		line->transmit.buffer = nullptr;
		local_irq_restore(flags);
		free_page(reinterpret_cast<unsigned long>(page));
	}
}

namespace {

// ---- Terminal operations ----------------------------------------------------------------

int uart_line_open(tty *tty, filp *file)
{
	auto *drv = static_cast<uart_driver_record *>(tty->driver->driver_context);
	uart_line_state *line = &drv->lines[tty->index];
	tty_port *tport = &line->port;
	unsigned long flags;
	local_irq_save(flags);
	// Counted before anything can fail, since uart_line_close also runs for a failed open and
	// takes the count back. With no port on the line, the open returns -ENXIO with the count at 1
	// and driver_private null; the close sees the null and brings the count to 0.
	tport->open_count++;
	local_irq_restore(flags);

	if (mutex_lock_interruptible(&tport->mutex))
		return -ERESTARTSYS;
	uart_port_record *port = line->uart;
	// uart_remove_one_port sets UARTF_DEAD under this same mutex, so an open comes either wholly
	// before the removal or is refused.
	if (!port || (port->uart_flags & UARTF_DEAD)) {
		mutex_unlock(&tport->mutex);
		return -ENXIO;
	}
	tty->driver_private = line;
	port->line_state = line;
	tport->low_latency_mode = (port->uart_flags & UARTF_LOW_LATENCY) ? 1 : 0;
	tty_port_tty_set(tport, tty);
	int retval = uart_line_startup(tty, line, 0);
	mutex_unlock(&tport->mutex);
	// The wait for the line to become ready runs without the port mutex. It can last indefinitely,
	// and close and hangup need that mutex.
	if (retval == 0)
		retval = tty_port_block_til_ready(tport, tty, file);
	return retval;
}

void uart_line_close(tty *tty, filp *file)
{
	uart_line_state *line = line_of(tty);
	if (!line) {
		auto *drv = static_cast<uart_driver_record *>(tty->driver->driver_context);
		tty_port *tport = &drv->lines[tty->index].port;
		unsigned long flags;
		local_irq_save(flags);
		tport->open_count--;
		local_irq_restore(flags);
		return;
	}
	tty_port *tport = &line->port;
	uart_port_record *port = line->uart;
	// A count of 0 is what uart_line_hangup leaves behind; the line has then been shut down
	// already.
	if (!tport->open_count || !tty_port_close_start(tport, tty, file))
		return;

	// The receiver is stopped first so that no input arrives while the last output drains. The
	// wait is bounded by fifo_timeout and runs before the port mutex is taken, so it does not hold
	// up others who need the mutex.
	if (tty_port_initialized(tport) && port) {
		unsigned long flags;
		local_irq_save(flags);
		port->ops->stop_rx(port);
		local_irq_restore(flags);
		uart_line_wait_sent(tty, static_cast<int>(port->fifo_timeout));
	}

	mutex_lock(&tport->mutex);
	uart_line_shutdown(tty, line);
	tty_port_tty_set(tport, nullptr);
	unsigned long flags;
	local_irq_save(flags);
	// If another open is waiting, the port stays powered for it, and close_delay gives the far end
	// time to notice the dropped modem lines. Otherwise the port is powered off, except a console,
	// which still has to print.
	if (tport->blocked_opens) {
		local_irq_restore(flags);
		if (tport->close_delay)
			msleep_interruptible(jiffies_to_msecs(tport->close_delay));
	} else {
		local_irq_restore(flags);
		if (port && !uart_console(port))
			uart_port_set_power(line, UART_PM_OFF);
	}
	local_irq_save(flags);
	// The flags are cleared before the wake-ups, so a woken open finds the line free instead of
	// going back to sleep.
	tty_port_flag_clear(tport, PORTF_ACTIVE);
	tty_port_flag_clear(tport, PORTF_CLOSING);
	local_irq_restore(flags);
	wake_up_interruptible(&tport->open_wait);
	wake_up_interruptible(&tport->close_wait);
	mutex_unlock(&tport->mutex);

	tty_ldisc_flush(tty);
	tty->is_closing = 0;
}

int uart_line_write(tty *tty, const u8 *buf, int count)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return -EL3HLT;
	uart_port_record *port = line->uart;
	uart_transmit_ring *ring = &line->transmit;
	if (!ring->buffer)
		return 0;
	int ret = 0;
	unsigned long flags;
	local_irq_save(flags);
	// Free space may wrap round the end of the ring, so the copy can take two passes. One slot
	// stays empty so that head == tail means an empty ring. With head 4090, tail 10 and count 20,
	// space is 15: the first pass copies 6 bytes up to the end, the second 9 from the start, and
	// the result is 15.
	for (;;) {
		int head = ring->head;
		int space = (ring->tail - head - 1) & (UART_XMIT_SIZE - 1);
		int to_end = UART_XMIT_SIZE - head;
		int c = space < to_end ? space : to_end;
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(ring->buffer + head, buf, static_cast<size_t>(c));
		ring->head = (head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}
	if (port)
		uart_line_kick_tx_locked(tty, port);
	local_irq_restore(flags);
	return ret;
}

// Queues the character without starting the transmitter; uart_line_flush_chars does that once for
// a whole run of characters. Returns 0 when the ring is full or absent, and the character is then
// not taken.
int uart_line_put_char(tty *tty, u8 ch)
{
	uart_line_state *line = line_of(tty);
	if (!line || !line->transmit.buffer)
		return 0;
	uart_transmit_ring *ring = &line->transmit;
	int ret = 0;
	unsigned long flags;
	local_irq_save(flags);
	if (((ring->tail - ring->head - 1) & (UART_XMIT_SIZE - 1)) != 0) {
		ring->buffer[ring->head] = ch;
		ring->head = (ring->head + 1) & (UART_XMIT_SIZE - 1);
		ret = 1;
	}
	local_irq_restore(flags);
	return ret;
}

void uart_line_flush_chars(tty *tty) { uart_line_kick_tx(tty); }

int uart_line_room(tty *tty)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	// An empty ring gives (0 - 0 - 1) & 4095 = 4095, one less than its size, which agrees with the
	// space that uart_line_write finds.
	int room = (line->transmit.tail - line->transmit.head - 1) & (UART_XMIT_SIZE - 1);
	local_irq_restore(flags);
	return room;
}

int uart_line_chars_queued(tty *tty)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	int n = uart_circ_chars_pending(&line->transmit);
	local_irq_restore(flags);
	return n;
}

void uart_line_flush(tty *tty)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return;
	uart_port_record *port = line->uart;
	unsigned long flags;
	local_irq_save(flags);
	// Both indexes are reset and the driver is told in one interrupts-off section, so the transmit
	// interrupt cannot run with a half-done flush. Writers are woken afterwards, when there is
	// room again.
	line->transmit.head = line->transmit.tail = 0;
	if (port && port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	local_irq_restore(flags);
	tty_wakeup(tty);
}

void uart_line_send_xchar(tty *tty, u8 ch)
{
	uart_port_record *port = port_of(tty);
	if (!port)
		return;
	// A driver with its own method does the whole job. Otherwise the character waits in
	// pending_xchar, and start_tx is called without looking at output_stopped or tx_held, because
	// flow control must get through while normal output is held. A ch of 0 withdraws a waiting
	// character and starts nothing.
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, ch);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	port->pending_xchar = ch;
	if (ch)
		port->ops->start_tx(port);
	local_irq_restore(flags);
}

// Input flow control: the port's own hardware flow control where its
// status says it has it, else a STOP/START character or RTS.
void uart_line_flow(tty *tty, bool stop)
{
	uart_port_record *port = port_of(tty);
	if (!port)
		return;
	// The mask collects the kinds of flow control the terminal wants. Those the port does itself
	// go to its hook and are taken out; the rest is done in software. With IXOFF and CRTSCTS both
	// set on a port that has just UARTS_AUTORTS, a stop calls throttle and then sends the VSTOP
	// character, leaving RTS to the hardware.
	unsigned int mask = 0;
	if (I_FLAG(tty, IXOFF))
		mask |= UARTS_AUTOXOFF;
	if (C_FLAG(tty, CRTSCTS))
		mask |= UARTS_AUTORTS;
	if (port->uart_status & mask) {
		void (*hw)(uart_port_record *) = stop ? port->ops->throttle : port->ops->unthrottle;
		if (hw)
			hw(port);
		mask &= ~port->uart_status;
	}
	if (mask & UARTS_AUTOXOFF)
		uart_line_send_xchar(tty, tty->termios.c_cc[stop ? VSTOP : VSTART]);
	if (mask & UARTS_AUTORTS)
		uart_port_mctrl_update(port, stop ? 0 : TIOCM_RTS, stop ? TIOCM_RTS : 0);
}

void uart_line_throttle(tty *tty) { uart_line_flow(tty, true); }
void uart_line_unthrottle(tty *tty) { uart_line_flow(tty, false); }

void uart_line_stop(tty *tty)
{
	uart_port_record *port = port_of(tty);
	if (!port)
		return;
	unsigned long flags;
	local_irq_save(flags);
	port->ops->stop_tx(port);
	local_irq_restore(flags);
}

void uart_line_start(tty *tty) { uart_line_kick_tx(tty); }

void uart_line_hangup(tty *tty)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return;
	tty_port *tport = &line->port;
	mutex_lock(&tport->mutex);
	if (tty_port_flag(tport, PORTF_ACTIVE)) {
		uart_line_flush(tty);
		uart_line_shutdown(tty, line);
		unsigned long flags;
		local_irq_save(flags);
		// With the count at 0, a later close of the same terminal returns at its first test and
		// does not shut the line a second time.
		tport->open_count = 0;
		tty_port_flag_clear(tport, PORTF_ACTIVE);
		local_irq_restore(flags);
		tty_port_tty_set(tport, nullptr);
		if (line->uart && !uart_console(line->uart))
			uart_port_set_power(line, UART_PM_OFF);
		wake_up_interruptible(&tport->open_wait);
		wake_up_interruptible(&tport->delta_msr_wait);
	}
	mutex_unlock(&tport->mutex);
}

int uart_line_break(tty *tty, int state)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return 0;
	mutex_lock(&line->port.mutex);
	// On a port of type 0 the break is skipped and the call still reports success.
	if (line->uart && line->uart->type != 0)
		line->uart->ops->break_control(line->uart, state);
	mutex_unlock(&line->port.mutex);
	return 0;
}

void uart_line_set_termios(tty *tty, tty_termios *old)
{
	uart_line_state *line = line_of(tty);
	uart_port_record *port = line ? line->uart : nullptr;
	if (!port)
		return;
	unsigned int cflag = tty->termios.c_cflag;
	// These are the input flags whose change calls for new port settings. The software flow flags
	// and characters count just for ports that handle them, marked by UARTF_SOFT_FLOW. If nothing
	// relevant changed, the early return avoids reprogramming a working line. A null old means
	// apply in any case.
	u32 iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
	bool sw_changed = false;
	if (port->uart_flags & UARTF_SOFT_FLOW) {
		iflag_mask |= IXANY | IXON | IXOFF;
		sw_changed = old && (tty->termios.c_cc[VSTART] != old->c_cc[VSTART] ||
				     tty->termios.c_cc[VSTOP] != old->c_cc[VSTOP]);
	}
	if (old && cflag == old->c_cflag && tty->termios.c_ospeed == old->c_ospeed &&
	    tty->termios.c_ispeed == old->c_ispeed && ((tty->termios.c_iflag ^ old->c_iflag) & iflag_mask) == 0 &&
	    !sw_changed)
		return;

	mutex_lock(&line->port.mutex);
	uart_line_apply_termios(tty, line, old);
	// Read again because the driver was handed the live termios and may have altered it;
	// uart_get_baud_rate, for one, rewrites the speed bits.
	cflag = tty->termios.c_cflag;
	// Going to B0 drops both lines, and leaving B0 raises them again. RTS is left low if the
	// terminal is throttled under CRTSCTS, as the low RTS is then what holds the sender off.
	if (old && (old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
		uart_clear_mctrl(port, TIOCM_RTS | TIOCM_DTR);
	} else if (old && !(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CRTSCTS) || !tty_flag(tty, TTYF_THROTTLED))
			mask |= TIOCM_RTS;
		uart_set_mctrl(port, mask);
	}
	mutex_unlock(&line->port.mutex);
}

void uart_line_set_ldisc(tty *tty)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return;
	mutex_lock(&line->port.mutex);
	uart_port_record *port = line->uart;
	if (port && port->ops->set_line_discipline)
		port->ops->set_line_discipline(port, &tty->termios);
	mutex_unlock(&line->port.mutex);
}

int uart_line_modem_get(tty *tty)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return -EIO;
	mutex_lock(&line->port.mutex);
	int result = -EIO;
	uart_port_record *port = line->uart;
	// Tested under the port mutex, which close and hangup hold while shutting down, so the
	// registers are not read after a shut-down. The outputs come from the cached modem_control,
	// the inputs from the hardware.
	if (port && !tty_flag(tty, TTYF_IO_ERROR)) {
		unsigned long flags;
		local_irq_save(flags);
		result = static_cast<int>(port->modem_control | port->ops->get_modem_control(port));
		local_irq_restore(flags);
	}
	mutex_unlock(&line->port.mutex);
	return result;
}

int uart_line_modem_set(tty *tty, unsigned int set, unsigned int clear)
{
	uart_line_state *line = line_of(tty);
	if (!line)
		return -EIO;
	mutex_lock(&line->port.mutex);
	int result = -EIO;
	uart_port_record *port = line->uart;
	if (port && !tty_flag(tty, TTYF_IO_ERROR)) {
		uart_port_mctrl_update(port, set, clear);
		result = 0;
	}
	mutex_unlock(&line->port.mutex);
	return result;
}

int uart_line_counters(tty *tty, uart_interrupt_counters *out)
{
	uart_port_record *port = port_of(tty);
	if (!port)
		return -EIO;
	unsigned long flags;
	// Interrupts are off during the copy so that the caller gets one consistent set of counts.
	local_irq_save(flags);
	*out = port->counters;
	local_irq_restore(flags);
	return 0;
}

// The entries are positional and must follow the member order of tty_driver_ops_table; nullptr
// marks an operation that the core does not provide.
const tty_driver_ops_table uart_terminal_ops = {
	nullptr,                 // lookup
	nullptr,                 // install
	nullptr,                 // remove
	uart_line_open,          // open
	uart_line_close,         // close
	nullptr,                 // shutdown
	nullptr,                 // cleanup
	uart_line_write,         // write
	uart_line_put_char,      // put_char
	uart_line_flush_chars,   // flush_chars
	uart_line_room,          // write_room
	uart_line_chars_queued,  // chars_in_buffer
	uart_line_ioctl,         // ioctl
	nullptr,                 // compat_ioctl
	uart_line_set_termios,   // set_termios
	uart_line_throttle,      // throttle
	uart_line_unthrottle,    // unthrottle
	uart_line_stop,          // stop
	uart_line_start,         // start
	uart_line_hangup,        // hangup
	uart_line_break,         // break_control
	uart_line_flush,         // flush_buffer
	uart_line_set_ldisc,     // set_line_discipline
	uart_line_wait_sent,     // wait_until_sent
	uart_line_send_xchar,    // send_xchar
	uart_line_modem_get,     // modem_lines_get
	uart_line_modem_set,     // modem_lines_set
	nullptr,                 // resize
	nullptr,                 // set_termiox
	uart_line_counters,      // get_interrupt_counters
	nullptr,                 // proc_fops
};

void uart_report_port(uart_driver_record *drv, uart_port_record *port)
{
	char address[64];
	switch (port->io_type) {
	case UPIO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->io_base);
		break;
	case UPIO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->io_base, port->subport_index);
		break;
	case UPIO_MEM:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_AU:
	case UPIO_TSI:
		snprintf(address, sizeof(address), "MMIO 0x%llx", static_cast<unsigned long long>(port->map_base));
		break;
	default:
		strlcpy(address, "*unknown*", sizeof(address));
		break;
	}
	const char *parent = port->parent_device ? dev_name(port->parent_device) : "";
	// The separator is printed just when the parent has a name. The base speed is the clock
	// divided by 16, so a uartclk of 1843200 prints 115200.
	printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", parent, *parent ? ": " : "",
	       drv->device_name, drv->terminal_driver->number_base + static_cast<int>(port->line), address,
	       port->irq, port->uartclk / 16, uart_type_name(port));
}

void uart_configure_port(uart_driver_record *drv, uart_line_state *line, uart_port_record *port)
{
	// A port with no address of any kind is a place-holder: it is neither probed nor reported.
	if (!port->io_base && !port->map_base && !port->mapped_base)
		return;
	int what = 0;
	if (port->uart_flags & UARTF_AUTO_IRQ)
		what = UART_CONFIG_IRQ;
	if (port->uart_flags & UARTF_BOOT_AUTOCONF) {
		if (!(port->uart_flags & UARTF_FIXED_TYPE)) {
			// Reset before probing, so that a probe that finds nothing leaves 0 and the test below
			// stops there. A port with UARTF_FIXED_TYPE keeps its type.
			port->type = 0;
			what |= UART_CONFIG_TYPE;
		}
		port->ops->configure_port(port, what);
	}
	if (port->type == 0)
		return;
	uart_report_port(drv, port);
	uart_port_set_power(line, UART_PM_ON);
	unsigned long flags;
	local_irq_save(flags);
	// DTR is kept because uart_set_options may have raised it for a console already; the other
	// outputs go low until the line is opened.
	port->ops->set_modem_control(port, port->modem_control & TIOCM_DTR);
	local_irq_restore(flags);
	// Registered while the port is powered, since a console may print at once. The power is cut
	// afterwards only if the port did not become a console.
	if (port->console && !(port->console->flags & CON_ENABLED))
		register_console(port->console);
	if (!uart_console(port))
		uart_port_set_power(line, UART_PM_OFF);
}

}  // namespace

void uart_port_set_power(uart_line_state *line, int state)
{
	uart_port_record *port = line->uart;
	// The driver hears of changes only. uart_add_one_port sets UART_PM_UNDEFINED so that the first
	// request counts as a change whatever it asks for.
	if (line->power_state != state) {
		if (port && port->ops->power_state)
			port->ops->power_state(port, static_cast<unsigned int>(state),
					       static_cast<unsigned int>(line->power_state));
		line->power_state = state;
	}
}

void uart_line_wait_sent(tty *tty, int timeout)
{
	uart_port_record *port = port_of(tty);
	if (!port || port->type == 0 || port->fifo_size == 0)
		return;
	// The polling interval is about a fifth of one character time. fifo_timeout holds the time of
	// a full FIFO plus 5 ticks, so the 5 is taken off first. A timeout of 27 with a FIFO of 1
	// gives 22 / 5 = 4 ticks; 9 with a FIFO of 16 gives 0, which is raised to 1.
	unsigned long char_time = (port->fifo_timeout - 5) / port->fifo_size / 5;
	if (char_time == 0)
		char_time = 1;
	if (timeout && static_cast<unsigned long>(timeout) < char_time)
		char_time = static_cast<unsigned long>(timeout);
	// The wait is capped at twice the FIFO time, so a transmitter that does not empty cannot hold
	// the caller for long. With fifo_timeout 9, a timeout of 0 becomes 18. The unsigned comparison
	// makes a negative timeout look huge, and it is capped too.
	if (timeout == 0 || static_cast<unsigned int>(timeout) > 2 * port->fifo_timeout)
		timeout = static_cast<int>(2 * port->fifo_timeout);
	unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
	while (!port->ops->tx_empty(port)) {
		msleep_interruptible(jiffies_to_msecs(char_time));
		if (tty_current_signal_pending())
			break;
		if (time_after(jiffies, expire))
			break;
	}
}

void uart_port_drain(uart_port_record *port, unsigned long max_wait)
{
	// A line that stops moving (flow control holds it, the transmitter
	// is dead) is given up on after a tenth of a second.
	constexpr unsigned long STALL = HZ / 10;
	uart_line_state *line = port->line_state;
	unsigned long end = jiffies + max_wait;
	unsigned long moved = jiffies;
	int last = -1;
	for (;;) {
		// Without a line or a ring, nothing counts as pending and the transmitter alone decides.
		int pending = line && line->transmit.buffer ? uart_circ_chars_pending(&line->transmit) : 0;
		if (!pending && port->ops->tx_empty(port))
			return;
		// Each change in the count restarts the stall clock. The start value of -1 matches no
		// count, so the first pass always records one.
		if (pending != last) {
			last = pending;
			moved = jiffies;
		} else if (time_after(jiffies, moved + STALL)) {
			return;
		}
		if (time_after(jiffies, end))
			return;
		msleep(1);
	}
}

int uart_register_driver(uart_driver_record *drv)
{
	drv->lines = static_cast<uart_line_state *>(
		kzalloc(sizeof(uart_line_state) * static_cast<size_t>(drv->line_count), GFP_KERNEL));
	if (!drv->lines)
		return -ENOMEM;
	tty_driver *normal = __tty_alloc_driver(static_cast<unsigned int>(drv->line_count), drv->owner_module, 0);
	if (IS_ERR(normal))
		goto out_lines;
	drv->terminal_driver = normal;
	normal->driver_name = drv->driver_name;
	normal->device_name = drv->device_name;
	normal->major = drv->major;
	normal->first_minor = drv->first_minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->initial_termios = tty_std_termios;
	normal->initial_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->initial_termios.c_ispeed = normal->initial_termios.c_ospeed = 9600;
	// Devices are registered one by one as ports arrive, in uart_add_one_port, hence the dynamic
	// flag.
	normal->flags |= TTYDRV_REAL_RAW | TTYDRV_DYNAMIC_DEV;
	normal->driver_context = drv;
	tty_set_operations(normal, &uart_terminal_ops);

	// The ports must be ready before tty_register_driver makes the terminals known. If that call
	// fails they are destroyed again, and the caller gets -ENOMEM whatever the cause.
	for (int i = 0; i < drv->line_count; i++) {
		tty_port *port = &drv->lines[i].port;
		tty_port_init(port);
		port->ops = &uart_port_ops;
	}
	if (tty_register_driver(normal) >= 0)
		return 0;
	for (int i = 0; i < drv->line_count; i++)
		tty_port_destroy(&drv->lines[i].port);
	put_tty_driver(normal);
	drv->terminal_driver = nullptr;
out_lines:
	kfree(drv->lines);
	drv->lines = nullptr;
	return -ENOMEM;
}

void uart_unregister_driver(uart_driver_record *drv)
{
	tty_driver *p = drv->terminal_driver;
	// Unregistering comes first and freeing the lines last, because the terminal ports destroyed
	// in between are part of the line array.
	tty_unregister_driver(p);
	put_tty_driver(p);
	for (int i = 0; i < drv->line_count; i++)
		tty_port_destroy(&drv->lines[i].port);
	kfree(drv->lines);
	drv->lines = nullptr;
	drv->terminal_driver = nullptr;
}

tty_driver *uart_console_terminal_driver(console *co, int *index)
{
	auto *p = static_cast<uart_driver_record *>(co->data);
	*index = co->index;
	return p->terminal_driver;
}

int uart_add_one_port(uart_driver_record *drv, uart_port_record *port)
{
	if (port->line >= static_cast<unsigned int>(drv->line_count))
		return -EINVAL;
	uart_line_state *line = &drv->lines[port->line];
	tty_port *tport = &line->port;
	int ret = 0;
	mutex_lock(&port_table_mutex);
	mutex_lock(&tport->mutex);
	// A line takes one port at a time; a second is refused until uart_remove_one_port has cleared
	// the first.
	if (line->uart) {
		ret = -EINVAL;
		goto out;
	}
	line->uart = port;
	port->line_state = line;
	line->power_state = UART_PM_UNDEFINED;
	port->console = drv->console;
	port->minor = static_cast<unsigned int>(drv->terminal_driver->first_minor) + port->line;

	uart_configure_port(drv, line, port);

	{
		// One slot for the standard group, one for the port's own group if it has one, and a last
		// one that kzalloc leaves null to end the list.
		int n = port->extra_attributes ? 3 : 2;
		port->attribute_groups = static_cast<const sysfs_attr_group **>(
			kzalloc(sizeof(sysfs_attr_group *) * static_cast<size_t>(n), GFP_KERNEL));
		if (!port->attribute_groups) {
			ret = -ENOMEM;
			goto out;
		}
		port->attribute_groups[0] = &uart_standard_attributes;
		if (port->extra_attributes)
			port->attribute_groups[1] = port->extra_attributes;
	}

	{
		// A failure here is logged and does not fail the call: the port stays attached to its
		// line.
		device *d = tty_port_register_device_attr(tport, drv->terminal_driver, port->line,
							  port->parent_device, tport,
							  reinterpret_cast<const void *const *>(port->attribute_groups));
		// The device model keeps no wake-up state: the line needs none.
		if (IS_ERR(d))
			dev_err(port->parent_device, "Cannot register tty device on line %d\n", port->line);
	}
	port->uart_flags &= ~UARTF_DEAD;
out:
	mutex_unlock(&tport->mutex);
	mutex_unlock(&port_table_mutex);
	return ret;
}

int uart_remove_one_port(uart_driver_record *drv, uart_port_record *port)
{
	uart_line_state *line = &drv->lines[port->line];
	tty_port *tport = &line->port;
	if (line->uart != port)
		dev_alert(port->parent_device, "Removing wrong port: %p != %p\n",
			  static_cast<void *>(line->uart), static_cast<void *>(port));
	mutex_lock(&port_table_mutex);
	if (!line->uart) {
		mutex_unlock(&port_table_mutex);
		return -EINVAL;
	}
	mutex_lock(&tport->mutex);
	// Marked dead first, so that no new open gets in during the teardown. The port mutex is
	// released again before the hangup below, because uart_line_hangup takes it.
	port->uart_flags |= UARTF_DEAD;
	mutex_unlock(&tport->mutex);

	tty_unregister_device(drv->terminal_driver, port->line);
	// The reference keeps the terminal alive through the hangup and is dropped right after it.
	tty *t = tty_port_tty_get(tport);
	if (t) {
		tty_vhangup(t);
		tty_kref_put(t);
	}
	if (uart_console(port))
		unregister_console(port->console);
	if (port->type != 0)
		port->ops->release_port(port);
	kfree(port->attribute_groups);
	port->attribute_groups = nullptr;
	port->type = 0;
	// Cleared near the end, because the hangup above still reaches the port through line->uart to
	// shut the hardware down.
	line->uart = nullptr;
	mutex_unlock(&port_table_mutex);
	return 0;
}

// ---- Driver-side helpers -------------------------------------------------------------------

void uart_insert_char(uart_port_record *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      u8 flag)
{
	tty_port *tport = &port->line_state->port;
	// The overrun bit is left out of this test, so an overrun alone does not discard the character
	// that did arrive. With nothing ignored, an overrun queues ch and then a 0 flagged
	// TTYFLAG_OVERRUN for the lost one. A full buffer is counted in buf_overrun.
	if ((status & port->status_ignore_mask & ~overrun) == 0)
		if (tty_flip_add_char(tport, static_cast<u8>(ch), flag) == 0)
			port->counters.buf_overrun++;
	if (status & ~port->status_ignore_mask & overrun)
		if (tty_flip_add_char(tport, 0, TTYFLAG_OVERRUN) == 0)
			port->counters.buf_overrun++;
}

void uart_handle_dcd_change(uart_port_record *port, unsigned int status)
{
	tty_port *tport = &port->line_state->port;
	tty *t = tport->terminal;
	if (t) {
		tty_ldisc *ld = tty_ldisc_ref(t);
		if (ld) {
			if (ld->ops->carrier_change)
				ld->ops->carrier_change(t, status);
			tty_ldisc_deref(ld);
		}
	}
	port->counters.dcd++;
	// The line discipline and the counter see each change, but the line reacts only when CLOCAL is
	// off: carrier coming up wakes waiting opens, and its loss hangs up the terminal.
	if (port->uart_status & UARTS_DCD_ENABLE) {
		if (status)
			wake_up_interruptible(&tport->open_wait);
		else if (t)
			tty_hangup(t);
	}
}

void uart_handle_cts_change(uart_port_record *port, unsigned int status)
{
	port->counters.cts++;
	if (!uart_softcts_mode(port))
		return;
	// Acts when the level disagrees with the hold, so a repeated report of the same level does
	// nothing. Releasing the hold also wakes writers.
	if (port->tx_held) {
		if (status) {
			port->tx_held = 0;
			port->ops->start_tx(port);
			uart_write_wakeup(port);
		}
	} else if (!status) {
		port->tx_held = 1;
		port->ops->stop_tx(port);
	}
}

void uart_write_wakeup(uart_port_record *port)
{
	tty_port *tport = &port->line_state->port;
	if (tport->terminal)
		tty_wakeup(tport->terminal);
}

void uart_update_timeout(uart_port_record *port, unsigned int cflag, unsigned int baud)
{
	unsigned int bits;
	// Bits per character on the wire: the data bits plus one start and one stop bit, so CS8 gives
	// 10. A second stop bit and a parity bit add one each.
	switch (cflag & CSIZE) {
	case CS5: bits = 7; break;
	case CS6: bits = 8; break;
	case CS7: bits = 9; break;
	default: bits = 10; break;
	}
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (!baud)
		baud = 9600;
	// The 64-bit constant keeps the product from overflowing. Ten bits per character, a FIFO of 16
	// and 9600 baud give 250 * 10 * 16 / 9600 = 4, and 9 with the margin of 5 that
	// uart_line_wait_sent takes off again.
	port->fifo_timeout = static_cast<unsigned int>(250ull * bits * port->fifo_size / baud) + 5;
}

}  // namespace quarn
