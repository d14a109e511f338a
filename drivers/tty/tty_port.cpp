// Terminal ports: the part of a line that outlives its terminal record:
// flip buffers, open and close bookkeeping, the wait for carrier at open,
// the close-time drain, hangup and the modem-line helpers.
//
// The counts and port_flags change with interrupts disabled (the port's
// spin lock); `mutex` serialises activation against shutdown. Open and
// close run under the terminal lock, which the waits drop while asleep.
#include "atomic_rmw.h"
#include "irqflags.h"
#include "jiffies.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "task.h"
#include "timer.h"
#include "tty_internal.h"

namespace quarn {

// Ties a port to the terminal using it and takes the hardware through activation, the wait for
// carrier, draining and shutdown. tty_port_open counts the opener, activates the hardware if
// needed and ends in tty_port_block_til_ready. tty_port_close runs tty_port_close_start, the
// shutdown and tty_port_close_end, but stops after the first while other opens remain.
// PORTF_CLOSING joins the two paths: openers wait while it is set. tty_port_hangup cuts across
// both by zeroing the open count and detaching the terminal. port->terminal is a counted
// reference, so other code fetches it with tty_port_tty_get.
void tty_port_init(tty_port *port)
{
	// Wipes the whole record, so a caller must set ops and its own settings after this call.
	memset(port, 0, sizeof(*port));
	tty_flip_setup(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	port->close_delay = 125;
	port->closing_wait = 7500;
	// The creator's reference, given back with tty_port_put.
	atomic_set(&port->ref_count, 1);
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index)
{
	// An index out of range or a driver without a port table is skipped silently; the register
	// functions still go on to register the device.
	if (index >= driver->line_count || !driver->port_table)
		return;
	driver->port_table[index] = port;
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index,
				 device *parent)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device(driver, index, parent);
}

device *tty_port_register_device_attr(tty_port *port, tty_driver *driver, unsigned int index,
				      device *parent, void *drvdata, const void *const *attr_groups)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, parent, drvdata, attr_groups);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_alloc_xmit_buf(tty_port *port)
{
	// Makes repeated calls harmless: a second caller waits, finds the page and keeps it.
	mutex_lock(&port->buf_mutex);
	if (!port->transmit_page)
		port->transmit_page = reinterpret_cast<u8 *>(get_zeroed_page(GFP_KERNEL));
	mutex_unlock(&port->buf_mutex);
	return port->transmit_page ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port *port)
{
	mutex_lock(&port->buf_mutex);
	if (port->transmit_page) {
		free_page(reinterpret_cast<unsigned long>(port->transmit_page));
		port->transmit_page = nullptr;
	}
	mutex_unlock(&port->buf_mutex);
}

void tty_port_destroy(tty_port *port)
{
	// Cancelled before the buffers are released, so that the work does not run on freed ones.
	tty_buffer_cancel_work(port);
	tty_buffer_release_all(port);
}

void tty_port_put(tty_port *port)
{
	if (!port || !atomic_dec_and_test(&port->ref_count))
		return;
	// Still read by a terminal: the record is kept.
	if (port->input_terminal)
		return;
	tty_port_free_xmit_buf(port);
	tty_port_destroy(port);
	if (port->ops && port->ops->port_destroy)
		port->ops->port_destroy(port);
	else
		kfree(port);
}

// Interrupts stay off from reading the pointer to taking the reference, so the terminal cannot be
// detached and freed in between. The caller must drop the reference with tty_kref_put.
tty *tty_port_tty_get(tty_port *port)
{
	unsigned long flags;
	local_irq_save(flags);
	tty *t = tty_kref_get(port->terminal);
	local_irq_restore(flags);
	return t;
}

void tty_port_tty_set(tty_port *port, tty *tty)
{
	unsigned long flags;
	local_irq_save(flags);
	struct tty *old = port->terminal;
	port->terminal = tty_kref_get(tty);
	local_irq_restore(flags);
	// The port's reference to the former terminal is dropped only after the pointer has changed
	// and interrupts are restored.
	tty_kref_put(old);
}

void tty_port_tty_wakeup(tty_port *port)
{
	tty *t = tty_port_tty_get(port);
	if (t) {
		tty_wakeup(t);
		tty_kref_put(t);
	}
}

void tty_port_tty_hangup(tty_port *port, bool check_clocal)
{
	tty *t = tty_port_tty_get(port);
	if (t && (!check_clocal || !C_FLAG(t, CLOCAL)))
		tty_hangup(t);
	tty_kref_put(t);
}

// A port without a carrier_detect hook counts as having carrier, so opens do not wait on it.
int tty_port_carrier_raised(tty_port *port)
{
	if (!port->ops || !port->ops->carrier_detect)
		return 1;
	return port->ops->carrier_detect(port);
}

void tty_port_raise_dtr_rts(tty_port *port)
{
	if (port->ops && port->ops->dtr_rts_control)
		port->ops->dtr_rts_control(port, 1);
}

void tty_port_lower_dtr_rts(tty_port *port)
{
	if (port->ops && port->ops->dtr_rts_control)
		port->ops->dtr_rts_control(port, 0);
}

namespace {

void tty_port_shutdown_hw(tty_port *port, tty *tty)
{
	mutex_lock(&port->mutex);
	// Clears the bit and reads its old value in one step, so a close and a hangup that both get
	// here shut the hardware down once per activation.
	unsigned long old = rmw_fetch_and(&port->port_flags, ~(1ul << PORTF_INITIALIZED),
					       __ATOMIC_RELAXED);
	if (old & (1ul << PORTF_INITIALIZED)) {
		if (tty && C_FLAG(tty, HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->hardware_shutdown)
			port->ops->hardware_shutdown(port);
	}
	mutex_unlock(&port->mutex);
}

}  // namespace

int tty_port_open(tty_port *port, tty *tty, filp *file)
{
	unsigned long flags;
	local_irq_save(flags);
	// Not taken back when activation fails, so a failed open still leaves its count for a close to
	// remove.
	port->open_count++;
	local_irq_restore(flags);
	tty_port_tty_set(port, tty);

	// Held across test, activation and flag, so of two simultaneous openers one activates and the
	// other finds the port initialized.
	mutex_lock(&port->mutex);
	if (!tty_port_initialized(port)) {
		tty_flag_clear(tty, TTYF_IO_ERROR);
		if (port->ops && port->ops->hardware_activate) {
			int ret = port->ops->hardware_activate(port, tty);
			if (ret) {
				mutex_unlock(&port->mutex);
				return ret;
			}
		}
		tty_port_flag_set(port, PORTF_INITIALIZED);
	}
	mutex_unlock(&port->mutex);
	return tty_port_block_til_ready(port, tty, file);
}

int tty_port_block_til_ready(tty_port *port, tty *tty, filp *file)
{
	if (tty_port_flag(port, PORTF_CLOSING)) {
		tty_unlock(tty);
		DEFINE_WAIT(wait);
		for (;;) {
			prepare_to_wait(&port->close_wait, &wait, TASK_INTERRUPTIBLE);
			if (!tty_port_flag(port, PORTF_CLOSING) || tty_current_signal_pending())
				break;
			schedule();
		}
		finish_wait(&port->close_wait, &wait);
		tty_lock(tty);
		// Returned even when the close has finished: the open has to start over, because the close
		// shut the hardware down.
		return -ERESTARTSYS;
	}
	if (tty_flag(tty, TTYF_IO_ERROR)) {
		tty_port_flag_set(port, PORTF_ACTIVE);
		return 0;
	}
	if (tty_file_nonblocking(file)) {
		// Baud rate zero stands for a hung-up line, so the modem lines are left alone.
		if (C_BAUD(tty))
			tty_port_raise_dtr_rts(port);
		tty_port_flag_set(port, PORTF_ACTIVE);
		return 0;
	}

	bool do_clocal = C_FLAG(tty, CLOCAL);
	unsigned long flags;
	local_irq_save(flags);
	// A waiting opener does not count as open, so the last real close can still shut the port
	// down. blocked_opens tells tty_port_close_end that somebody is waiting.
	port->open_count--;
	port->blocked_opens++;
	local_irq_restore(flags);

	int retval;
	DEFINE_WAIT(wait);
	for (;;) {
		if (C_BAUD(tty) && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);
		// Queued before the conditions are tested, so a wake-up arriving between the tests and
		// schedule() is not lost.
		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if ((file && tty_hung_up_p(file)) || !tty_port_initialized(port)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (!tty_port_flag(port, PORTF_CLOSING) && (do_clocal || tty_port_carrier_raised(port))) {
			retval = 0;
			break;
		}
		if (tty_current_signal_pending()) {
			retval = -ERESTARTSYS;
			break;
		}
		// Dropped while asleep, or a close or hangup needing this lock could not make progress.
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	local_irq_save(flags);
	// A hangup has already zeroed the count, and closing a hung-up file takes nothing off, so
	// adding one here would leave it too high for good.
	if (!(file && tty_hung_up_p(file)))
		port->open_count++;
	port->blocked_opens--;
	local_irq_restore(flags);
	if (retval == 0)
		tty_port_flag_set(port, PORTF_ACTIVE);
	return retval;
}

int tty_port_close_start(tty_port *port, tty *tty, filp *file)
{
	if (file && tty_hung_up_p(file))
		return 0;

	unsigned long flags;
	local_irq_save(flags);
	// The terminal's own count wins. With tty->count 1 and open_count 3, the port count becomes 1,
	// drops to 0 below, and the close goes through as the last one.
	if (tty->count == 1 && port->open_count != 1) {
		printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n",
		       port->open_count);
		port->open_count = 1;
	}
	if (--port->open_count < 0) {
		printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->open_count);
		port->open_count = 0;
	}
	if (port->open_count) {
		local_irq_restore(flags);
		return 0;
	}
	tty_port_flag_set(port, PORTF_CLOSING);
	local_irq_restore(flags);
	tty->is_closing = 1;

	if (tty_port_initialized(port)) {
		// Stopped output would not drain, so it is thrown away instead of waited for.
		if (tty->tcflow_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != TTY_PORT_CLOSING_WAIT_NONE) {
			tty_unlock(tty);
			tty_wait_until_sent(tty, port->closing_wait);
			tty_lock(tty);
		}
		if (port->drain_time) {
			u32 bps = tty_termios_baud_rate(&tty->termios);
			long timeout;
			if (bps > 1200) {
				// Ticks that shrink as the line gets faster, with a floor of 25. A drain_time of
				// 256 gives 640000 / 9600 = 66 at 9600 bps; at 115200 bps the result is 5 and is
				// raised to 25.
				timeout = static_cast<long>(static_cast<u64>(port->drain_time) * 2500 / bps);
				if (timeout < 25)
					timeout = 25;
			} else {
				timeout = 500;
			}
			schedule_timeout_interruptible(timeout);
		}
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(tty_port *port, tty *tty)
{
	tty_ldisc_flush(tty);
	tty->is_closing = 0;

	unsigned long flags;
	local_irq_save(flags);
	if (port->blocked_opens) {
		// The delay sleeps, so interrupts must be back on for it.
		local_irq_restore(flags);
		if (port->close_delay)
			msleep_interruptible(jiffies_to_msecs(port->close_delay));
		local_irq_save(flags);
		// Interrupts stay off until both flags are cleared, so on one processor a woken opener
		// does not see PORTF_CLOSING still set.
		wake_up_interruptible(&port->open_wait);
	}
	tty_port_flag_clear(port, PORTF_ACTIVE);
	tty_port_flag_clear(port, PORTF_CLOSING);
	local_irq_restore(flags);
	wake_up_interruptible(&port->close_wait);
}

void tty_port_close(tty_port *port, tty *tty, filp *file)
{
	if (!tty_port_close_start(port, tty, file))
		return;
	tty_port_shutdown_hw(port, tty);
	// Set once the hardware is down; tty_port_open clears it again before the next activation.
	tty_flag_set(tty, TTYF_IO_ERROR);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

void tty_port_hangup(tty_port *port)
{
	unsigned long flags;
	local_irq_save(flags);
	port->open_count = 0;
	tty_port_flag_clear(port, PORTF_ACTIVE);
	tty *t = port->terminal;
	if (t)
		tty_flag_set(t, TTYF_IO_ERROR);
	// Detaches without dropping the reference: t now carries it through the shutdown, and the put
	// below gives it back.
	port->terminal = nullptr;
	local_irq_restore(flags);
	tty_port_shutdown_hw(port, t);
	tty_kref_put(t);
	// Blocked openers wake to find the port no longer initialized and leave with -ERESTARTSYS.
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

}  // namespace quarn
