// The running half of the 8250 driver: the port operations the serial
// core calls, the interrupt chains of ports sharing a line, the interrupt
// service with its receive, transmit and modem-status paths, the polling
// and backup timers, start-up and shut-down with their hardware tests,
// and the programming of speed, framing, FIFOs and flow control.
//
// Every register access sequence runs with interrupts disabled (the port
// lock); the bucket mutex serialises chain creation and removal.
#include "8250.h"

#include "delay.h"
#include "io.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "printk.h"
#include "ratelimit.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// One chain exists per interrupt number in use, and it doubles as the handler's cookie. head
// points straight at a link embedded in one of the ports, not at a separate sentinel, so the ports
// form a ring.
struct serial8250_irq_chain {
	hash_list_node node;
	unsigned int irq;
	list_link *head;
};

// Interrupt numbers are reduced modulo 32, so 3 and 35 land in the same bucket and find_chain has
// to compare the full number.
constexpr int IRQ_BUCKETS = 32;
hash_list_head irq_buckets[IRQ_BUCKETS];
DEFINE_MUTEX(irq_bucket_mutex);
constexpr int PASS_LIMIT = 512;
DEFINE_RATELIMIT_STATE(too_much_work_ratelimit, 5 * 250, 10);
DEFINE_RATELIMIT_STATE(lsr_check_ratelimit, 5 * 250, 10);
DEFINE_RATELIMIT_STATE(dma_ratelimit, 5 * 250, 10);

// Timer period in jiffies, a little under half the FIFO timeout. A timeout of 20 gives 8 and one
// of 7 gives 1; for 6 or less the result is fixed at 1, because t / 2 - 2 would reach zero or wrap
// around.
unsigned long poll_interval(const serial8250_port *up)
{
	unsigned int t = up->port.fifo_timeout;
	return t > 6 ? t / 2 - 2 : 1;
}

inline bool uart_has_line(uart_port_record *port) { return port->line_state != nullptr; }

tty *port_tty(uart_port_record *port) { return port->line_state ? port->line_state->port.terminal : nullptr; }

// Reading LCR back on memory-mapped ports pushes a posted IER write out to the chip, so the delay
// that follows in the start-up test is measured from the real write. LCR is used because reading
// it has no side effect.
void serial8250_ier_write_sync(serial8250_port *up, int value)
{
	serial_out(up, UART_IER, value);
	if (up->port.io_type == UPIO_MEM || up->port.io_type == UPIO_MEM32 || up->port.io_type == UPIO_AU ||
	    up->port.io_type == UPIO_MEM32BE)
		serial_in(up, UART_LCR);
}

// up->ier is the driver's copy of the register; testing it first saves a bus write when the
// transmit interrupt is already off.
void clear_thri(serial8250_port *up)
{
	if (up->ier & UART_IER_THRI) {
		up->ier &= static_cast<u8>(~UART_IER_THRI);
		serial_out(up, UART_IER, up->ier);
	}
}

// ---- Interrupt chains -------------------------------------------------------------------

int serial8250_interrupt(unsigned int irq, void *cookie)
{
	auto *chain = static_cast<serial8250_irq_chain *>(cookie);
	// end marks the first port found idle since the last claim, and the loop stops on coming back
	// to it, after a full round without work. With ports A and B, if A claims and B is idle, end
	// becomes B; A is asked again, and if it is idle too the walk reaches B and stops.
	list_link *l = chain->head, *end = nullptr;
	int pass = 0, handled = 0;
	do {
		serial8250_port *up = list_entry(l, serial8250_port, chain_link);
		uart_port_record *port = &up->port;
		if (port->hook_handle_irq(port)) {
			handled = 1;
			// A claim voids the earlier idle answers, since those ports may have raised the line
			// again while this one was being served.
			end = nullptr;
		} else if (!end) {
			end = l;
		}
		l = l->next;
		// pass counts returns to the head of the ring, not ports. The test uses the value before
		// the increment, so the loop is cut off at the 514th return, which keeps a stuck line from
		// holding the CPU.
		if (l == chain->head && pass++ > PASS_LIMIT) {
			if (__ratelimit(&too_much_work_ratelimit))
				printk(KERN_ERR "serial8250: too much work for irq%d\n", irq);
			break;
		}
	} while (l != end);
	return handled ? IRQ_CLAIMED : IRQ_IGNORED;
}

// The caller holds irq_bucket_mutex. Interrupts are off during the edit because the handler walks
// the same ring. When the last port leaves, the chain is freed, so the handler must already be
// released, or never have been registered, and the caller must not touch the chain afterwards.
void serial8250_chain_unlink(serial8250_irq_chain *chain, serial8250_port *up)
{
	unsigned long flags;
	local_irq_save(flags);
	if (!list_empty(chain->head)) {
		// The head lives inside the departing port, so it has to move to a neighbour before the
		// link is removed.
		if (chain->head == &up->chain_link)
			chain->head = up->chain_link.next;
		list_del(&up->chain_link);
	} else {
		chain->head = nullptr;
	}
	local_irq_restore(flags);
	INIT_LIST_HEAD(&up->chain_link);
	if (!chain->head) {
		hlist_del(&chain->node);
		kfree(chain);
	}
}

// Call with irq_bucket_mutex held; otherwise the chain found could be freed before it is used.
serial8250_irq_chain *find_chain(unsigned int irq)
{
	hash_list_head *bucket = &irq_buckets[irq % IRQ_BUCKETS];
	for (hash_list_node *n = bucket->first; n; n = n->next) {
		serial8250_irq_chain *c = container_of(n, &serial8250_irq_chain::node);
		if (c->irq == irq)
			return c;
	}
	return nullptr;
}

int serial_link_irq_chain(serial8250_port *up)
{
	mutex_lock(&irq_bucket_mutex);
	serial8250_irq_chain *chain = find_chain(up->port.irq);
	if (!chain) {
		chain = static_cast<serial8250_irq_chain *>(kzalloc(sizeof(*chain), GFP_KERNEL));
		if (!chain) {
			mutex_unlock(&irq_bucket_mutex);
			return -ENOMEM;
		}
		chain->irq = up->port.irq;
		INIT_HLIST_NODE(&chain->node);
		hlist_add_head(&chain->node, &irq_buckets[up->port.irq % IRQ_BUCKETS]);
	}
	int ret = 0;
	unsigned long flags;
	local_irq_save(flags);
	// A chain with a head already has its handler registered, so a further port only joins the
	// ring. Only the first port requests the interrupt.
	if (chain->head) {
		list_add(&up->chain_link, chain->head);
		local_irq_restore(flags);
	} else {
		// The link is in place before request_irq because the handler may run as soon as it is
		// registered, and it dereferences chain->head at once.
		INIT_LIST_HEAD(&up->chain_link);
		chain->head = &up->chain_link;
		local_irq_restore(flags);
		u32 irq_flags = static_cast<u32>(up->port.irq_flags);
		if (up->port.uart_flags & UARTF_SHARE_IRQ)
			irq_flags |= 0x80;
		ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", chain);
		// On failure the port is the ring's only member, so the unlink also frees the chain.
		if (ret < 0)
			serial8250_chain_unlink(chain, up);
	}
	mutex_unlock(&irq_bucket_mutex);
	return ret;
}

void serial_unlink_irq_chain(serial8250_port *up)
{
	mutex_lock(&irq_bucket_mutex);
	serial8250_irq_chain *chain = find_chain(up->port.irq);
	if (chain) {
		// A link that points to itself means this is the last port. The interrupt is released
		// first, while the head is still valid, because a late handler run would follow it.
		if (list_empty(chain->head))
			free_irq(up->port.irq, chain);
		serial8250_chain_unlink(chain, up);
	}
	mutex_unlock(&irq_bucket_mutex);
}

void serial8250_backup_timeout(unsigned long data)
{
	auto *up = reinterpret_cast<serial8250_port *>(data);
	unsigned long flags;
	local_irq_save(flags);
	// With a real interrupt line, IER is masked while the status registers are read, so the port
	// raises nothing new in the middle of the check.
	unsigned int ier = 0;
	if (up->port.irq) {
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	unsigned int iir = serial_in(up, UART_IIR);
	unsigned int lsr = serial_in(up, UART_LSR);
	// Reading LSR clears its error bits, so they are kept in lsr_saved for the next
	// serial8250_rx_chars to report.
	up->lsr_saved |= lsr & UART_LSR_BRK_ERROR_BITS;
	uart_line_state *ls = up->port.line_state;
	bool pending = ls && ls->transmit.buffer &&
		       (!uart_circ_empty(&ls->transmit) || up->port.pending_xchar);
	// This is the lost-interrupt case: IIR reports nothing pending although the transmit interrupt
	// is enabled, data is waiting and the holding register is empty. IIR is rewritten to say
	// transmit-empty, so the test below refills the transmitter.
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) && pending && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_tx_chars(up);
	if (up->port.irq)
		serial_out(up, UART_IER, static_cast<int>(ier));
	local_irq_restore(flags);
	mod_timer(&up->poll_timer, jiffies + poll_interval(up) + 50);
}

int serial8250_setup_irq(serial8250_port *up)
{
	// One timer serves two purposes. A port with the THRE bug gets the slower backup check beside
	// its interrupt, while a port without an interrupt number is driven entirely by polling.
	if (up->bugs & UBUG_THRE) {
		up->poll_timer.function = serial8250_backup_timeout;
		up->poll_timer.data = reinterpret_cast<unsigned long>(up);
		mod_timer(&up->poll_timer, jiffies + poll_interval(up) + 50);
	}
	if (!up->port.irq) {
		mod_timer(&up->poll_timer, jiffies + poll_interval(up));
		return 0;
	}
	return serial_link_irq_chain(up);
}

// The timer goes first: both callbacks re-arm themselves, and del_timer_sync also waits for one
// that is running. The poll function is then put back, so a later start without the backup check
// finds the default.
void serial8250_release_irq(serial8250_port *up)
{
	del_timer_sync(&up->poll_timer);
	up->poll_timer.function = serial8250_poll_timeout;
	if (up->port.irq)
		serial_unlink_irq_chain(up);
}

// ---- Slots ----------------------------------------------------------------------------

unsigned int serial8250_tx_empty(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	unsigned long flags;
	local_irq_save(flags);
	unsigned int lsr = serial_port_in(port, UART_LSR);
	up->lsr_saved |= lsr & UART_LSR_BRK_ERROR_BITS;
	local_irq_restore(flags);
	// THRE alone only says the holding register or FIFO is empty; TEMT adds that the last
	// character has left the shift register. Both are needed before the line counts as drained.
	return (lsr & (UART_LSR_THRE | UART_LSR_TEMT)) == (UART_LSR_THRE | UART_LSR_TEMT) ? 1 : 0;
}

unsigned int serial8250_get_mctrl(uart_port_record *port)
{
	// MSR is read through serial8250_modem_status because the read clears the change bits, which
	// would otherwise be lost to the counters and waiters.
	unsigned int status = serial8250_modem_status(up_to_8250(port));
	unsigned int ret = 0;
	if (status & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (status & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

void serial8250_set_mctrl(uart_port_record *port, unsigned int mctrl)
{
	if (port->hook_set_mctrl)
		port->hook_set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

void serial8250_start_tx(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	// If the transmit interrupt is already on, sending is under way and the handler will pick up
	// new data by itself.
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_port_out(port, UART_IER, up->ier);
		// On these ports enabling the interrupt with an empty transmitter raises nothing, so the
		// first load is written by hand; later interrupts then follow from it.
		if (up->bugs & UBUG_TXEN) {
			unsigned int lsr = serial_in(up, UART_LSR);
			up->lsr_saved |= lsr & UART_LSR_BRK_ERROR_BITS;
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
	// Undoes the transmit disable that serial8250_stop_tx sets on this type; without this the port
	// would stay silent after a stop.
	if (port->type == PORT_16C950 && (up->acr & UART_ACR_TXDIS)) {
		up->acr &= static_cast<u8>(~UART_ACR_TXDIS);
		serial8250_icr_write(up, 0, up->acr);
	}
}

void serial8250_throttle_hook_call(uart_port_record *port)
{
	if (port->hook_throttle)
		port->hook_throttle(port);
}

void serial8250_unthrottle_hook_call(uart_port_record *port)
{
	if (port->hook_unthrottle)
		port->hook_unthrottle(port);
}

void serial8250_stop_rx(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	up->ier &= static_cast<u8>(~(UART_IER_RLSI | UART_IER_RDI));
	port->status_read_mask &= ~UART_LSR_DR;
	serial_port_out(port, UART_IER, up->ier);
}

void serial8250_enable_modem_status(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	if (up->bugs & UBUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_port_out(port, UART_IER, up->ier);
}

// A state of -1 starts the break and any other value ends it. The bit is kept in up->lcr, so later
// writes of that copy preserve it.
void serial8250_break_control(uart_port_record *port, int state)
{
	serial8250_port *up = up_to_8250(port);
	unsigned long flags;
	local_irq_save(flags);
	if (state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= static_cast<u8>(~UART_LCR_SBC);
	serial_port_out(port, UART_LCR, up->lcr);
	local_irq_restore(flags);
}

int serial8250_startup(uart_port_record *port)
{
	return port->hook_startup ? port->hook_startup(port) : serial8250_do_startup(port);
}

void serial8250_shutdown(uart_port_record *port)
{
	if (port->hook_shutdown)
		port->hook_shutdown(port);
	else
		serial8250_do_shutdown(port);
}

void serial8250_set_termios(uart_port_record *port, tty_termios *n, tty_termios *old)
{
	if (port->hook_set_termios)
		port->hook_set_termios(port, n, old);
	else
		serial8250_do_set_termios(port, n, old);
}

// The PPS discipline times carrier changes, so it needs modem-status interrupts whatever the
// termios say. On leaving it they are switched off only if neither CRTSCTS nor carrier watching
// (CLOCAL clear) still needs them, the same rule serial8250_do_set_termios applies.
void serial8250_set_ldisc(uart_port_record *port, tty_termios *termios)
{
	serial8250_port *up = up_to_8250(port);
	if (termios->c_line == N_PPS) {
		port->uart_flags |= UARTF_PPS_CARRIER;
		serial8250_enable_modem_status(port);
	} else {
		port->uart_flags &= ~UARTF_PPS_CARRIER;
		if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL) && !(up->bugs & UBUG_NOMSR)) {
			up->ier &= static_cast<u8>(~UART_IER_MSI);
			serial_port_out(port, UART_IER, up->ier);
		}
	}
}

void serial8250_power_state(uart_port_record *port, unsigned int state, unsigned int old)
{
	if (port->hook_power)
		port->hook_power(port, state, old);
	else
		serial8250_do_pm(port, state, old);
}

}  // namespace

// The entries are matched by position, so their order must follow the members of
// uart_port_ops_table; a null holds the place of an operation this table does not provide.
const uart_port_ops_table serial8250_port_ops = {
	serial8250_tx_empty,
	serial8250_set_mctrl,
	serial8250_get_mctrl,
	serial8250_stop_tx,
	serial8250_start_tx,
	serial8250_throttle_hook_call,
	serial8250_unthrottle_hook_call,
	nullptr,
	serial8250_stop_rx,
	serial8250_enable_modem_status,
	serial8250_break_control,
	serial8250_startup,
	serial8250_shutdown,
	nullptr,
	serial8250_set_termios,
	serial8250_set_ldisc,
	serial8250_power_state,
	serial8250_type_name,
	serial8250_release_port,
	serial8250_request_port,
	serial8250_config_port,
	serial8250_verify_port,
	nullptr,
};

const serial8250_irq_ops_table serial8250_irq_ops = {serial8250_setup_irq, serial8250_release_irq};

void serial8250_stop_tx(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	clear_thri(up);
	if (port->type == PORT_16C950) {
		up->acr |= UART_ACR_TXDIS;
		serial8250_icr_write(up, 0, up->acr);
	}
}

// ---- Interrupt service ---------------------------------------------------------------------

unsigned int serial8250_rx_chars(serial8250_port *up, unsigned int lsr)
{
	uart_port_record *port = &up->port;
	// At most 256 characters are taken per call, because the loop runs with interrupts off and a
	// status bit that never clears would otherwise hold the CPU. A break without data ready passes
	// through as character 0.
	int max_count = 256;
	do {
		u8 ch = 0;
		if (lsr & UART_LSR_DR)
			ch = static_cast<u8>(serial_in(up, UART_RX));
		u8 flag = TTYFLAG_NORMAL;
		port->counters.rx++;
		// Error bits that other LSR readers saved are merged in here and used once, so they are
		// charged to the first character handled after them.
		lsr |= up->lsr_saved;
		up->lsr_saved = 0;
		if (lsr & UART_LSR_BRK_ERROR_BITS) {
			if (lsr & UART_LSR_BI) {
				// A break also looks like a bad stop bit and perhaps bad parity; dropping those
				// bits makes it count as a break only.
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				port->counters.brk++;
				if (port->hook_break)
					port->hook_break(port);
				if (port->uart_flags & UARTF_SAK) {
					tty *t = port_tty(port);
					if (t)
						do_SAK(t);
				}
			} else if (lsr & UART_LSR_PE) {
				port->counters.parity++;
			} else if (lsr & UART_LSR_FE) {
				port->counters.frame++;
			}
			if (lsr & UART_LSR_OE)
				port->counters.overrun++;
			// The mask is applied after counting, so the counters include errors the terminal did
			// not ask to see; only the flag passed on with the character depends on the mask.
			lsr &= port->status_read_mask;
			if (lsr & UART_LSR_BI)
				flag = TTYFLAG_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTYFLAG_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTYFLAG_FRAME;
		}
		uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
		// This fresh status decides whether to go on, and it is also returned, so
		// serial8250_handle_irq can test for transmit room without another read.
		lsr = serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);
	if (port->line_state)
		tty_flip_buffer_push(&port->line_state->port);
	return lsr;
}

void serial8250_tx_chars(serial8250_port *up)
{
	uart_port_record *port = &up->port;
	uart_line_state *ls = port->line_state;
	// A flow-control character goes ahead of the ring and is sent even while output is stopped.
	// The transmit interrupt stays on, so the ring continues at the next one.
	if (port->pending_xchar) {
		serial_out(up, UART_TX, port->pending_xchar);
		port->counters.tx++;
		port->pending_xchar = 0;
		return;
	}
	tty *t = port_tty(port);
	if ((t && t->output_stopped) || port->tx_held) {
		serial8250_stop_tx(port);
		return;
	}
	// With nothing to send, the interrupt must be switched off, or the empty holding register
	// would keep asking for service.
	if (!ls || !ls->transmit.buffer || uart_circ_empty(&ls->transmit)) {
		clear_thri(up);
		return;
	}
	uart_transmit_ring *xmit = &ls->transmit;
	const u8 *buf = xmit->buffer;
	int tail = xmit->tail, head = xmit->head;
	// The mask handles wrap-around and needs a power-of-two ring size. With head at 5 and tail
	// three short of the end, the difference comes out as 8.
	int pending = (head - tail) & (UART_XMIT_SIZE - 1);
	int count = static_cast<int>(up->tx_load_size);
	if (count > pending)
		count = pending;
	// These ports are fed one character at a time and checked after each. The loop stops as soon
	// as the transmitter is busy, and count is cut to what was really written so that the tail and
	// counter stay right.
	if (up->capabilities & UCAP_TX_CHECK_EACH) {
		int sent = 0;
		while (sent < count) {
			serial_out(up, UART_TX, buf[tail]);
			tail = (tail + 1) & (UART_XMIT_SIZE - 1);
			sent++;
			if ((serial_in(up, UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT)) !=
			    (UART_LSR_THRE | UART_LSR_TEMT))
				break;
		}
		count = sent;
	} else if (port->reg_write == serial8250_mem_write) {
		// The common case: 8-bit registers, a straight copy to THR, four
		// bytes a round, in at most two spans of the ring.
		volatile u8 *thr = port->mapped_base;
		// A load of 16 with the tail 10 bytes short of the end goes out as spans of 10 and 6; the
		// first is two rounds of four and two single bytes, after which the tail wraps to 0.
		int left = count;
		while (left) {
			int span = UART_XMIT_SIZE - tail < left ? UART_XMIT_SIZE - tail : left;
			const u8 *p = buf + tail, *stop = p + span;
			for (; stop - p >= 4; p += 4) {
				u8 a = p[0], b = p[1], c = p[2], d = p[3];
				*thr = a;
				*thr = b;
				*thr = c;
				*thr = d;
			}
			for (; p != stop; p++)
				*thr = *p;
			tail = (tail + span) & (UART_XMIT_SIZE - 1);
			left -= span;
		}
	} else {
		for (int i = 0; i < count; i++) {
			serial_out(up, UART_TX, buf[tail]);
			tail = (tail + 1) & (UART_XMIT_SIZE - 1);
		}
	}
	xmit->tail = tail;
	port->counters.tx += static_cast<u32>(count);
	// Writers are woken once fewer than 256 characters remain, before the ring runs dry, so they
	// can refill it in time.
	if (uart_circ_chars_pending(xmit) < 256)
		uart_write_wakeup(port);
	// Ports with UCAP_RUNTIME_PM keep the interrupt on here; the next call finds the ring empty
	// and clears it through the early exit above.
	if (uart_circ_empty(xmit) && !(up->capabilities & UCAP_RUNTIME_PM))
		clear_thri(up);
}

// Reading MSR clears its change bits, so those saved by serial8250_wait_for_xmitr are merged in.
// Changes are counted and passed on only while modem-status interrupts are enabled and a line is
// attached; the status is returned in either case.
unsigned int serial8250_modem_status(serial8250_port *up)
{
	uart_port_record *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);
	status |= up->msr_saved;
	up->msr_saved = 0;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && uart_has_line(port)) {
		if (status & UART_MSR_TERI)
			port->counters.rng++;
		if (status & UART_MSR_DDSR)
			port->counters.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->line_state->port.delta_msr_wait);
	}
	return status;
}

int serial8250_handle_irq(uart_port_record *port, unsigned int iir)
{
	serial8250_port *up = up_to_8250(port);
	// Returning 0 tells serial8250_interrupt that this port is idle. Otherwise the interrupt id is
	// not decoded: receive, modem status and transmit are all checked, receive first because its
	// data can be overrun.
	if (iir & UART_IIR_NO_INT)
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	unsigned int status = serial_port_in(port, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI))
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if (status & UART_LSR_THRE)
		serial8250_tx_chars(up);
	local_irq_restore(flags);
	return 1;
}

int serial8250_default_handle_irq(uart_port_record *port)
{
	unsigned int iir = serial_port_in(port, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

int serial8250_xr_handle_irq(uart_port_record *port)
{
	unsigned int iir = serial_port_in(port, UART_IIR);
	int ret = serial8250_handle_irq(port, iir);
	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
		// The four registers are read only for the effect of the read, and the values are dropped.
		// This happens even when the port itself reported no interrupt.
		for (int r = UART_EXAR_INT0; r < UART_EXAR_INT0 + 4; r++)
			serial_port_in(port, r);
	}
	return ret;
}

// Runs the same service hook as a real interrupt and re-arms itself, so it goes on until
// serial8250_release_irq deletes the timer.
void serial8250_poll_timeout(unsigned long data)
{
	auto *up = reinterpret_cast<serial8250_port *>(data);
	up->port.hook_handle_irq(&up->port);
	mod_timer(&up->poll_timer, jiffies + poll_interval(up));
}

void serial8250_wait_for_xmitr(serial8250_port *up, int bits)
{
	// Ten thousand tries about a microsecond apart bound the wait to roughly 10 ms. On timeout the
	// function goes on without reporting it, so callers cannot assume the transmitter is ready.
	unsigned int tmout = 10000;
	for (;;) {
		unsigned int status = serial_in(up, UART_LSR);
		up->lsr_saved |= status & UART_LSR_BRK_ERROR_BITS;
		if ((status & static_cast<unsigned int>(bits)) == static_cast<unsigned int>(bits))
			break;
		if (--tmout == 0)
			break;
		udelay(1);
	}
	// With console flow control the wait for CTS lasts about a second at most. Change bits cleared
	// by these MSR reads are saved for serial8250_modem_status.
	if (up->port.uart_flags & UARTF_CONS_FLOW) {
		for (unsigned int t = 0; t < 1000000; t++) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
		}
	}
}

// ---- Start-up and shut-down ----------------------------------------------------------------

int serial8250_do_startup(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	if (port->type == PORT_8250_CIR)
		return -ENODEV;
	// A type beyond the table falls back to row 0. The row fills in only values that are still
	// zero, so settings made earlier for this port win.
	const serial8250_type_config *row = &serial8250_type_table[port->type > PORT_MAX_8250 ? 0 : port->type];
	if (!port->fifo_size)
		port->fifo_size = row->fifo_size;
	if (!up->tx_load_size)
		up->tx_load_size = row->tx_load_size;
	if (!up->capabilities)
		up->capabilities = static_cast<u16>(row->capabilities);
	up->mcr = 0;
	if (port->io_type != up->current_io_type)
		serial8250_select_accessors(port);

	if (port->type == PORT_16C950) {
		up->acr = 0;
		// EFR can be reached only while LCR holds the mode B value. Setting ECB there unlocks the
		// enhanced functions, and LCR goes back to 0 before the ordinary registers are used.
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_port_out(port, UART_EFR, UART_EFR_ECB);
		serial_port_out(port, UART_IER, 0);
		serial_port_out(port, UART_LCR, 0);
		serial8250_icr_write(up, 0x0c, 0);
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_port_out(port, UART_EFR, UART_EFR_ECB);
		serial_port_out(port, UART_LCR, 0);
	}

	serial8250_clear_fifos(up);
	// These reads clear whatever line, receive, transmit and modem conditions are pending, so the
	// tests below start from a quiet chip.
	serial_port_in(port, UART_LSR);
	serial_port_in(port, UART_RX);
	serial_port_in(port, UART_IIR);
	serial_port_in(port, UART_MSR);

	// All ones is what a bus returns when no chip answers, so the port is refused unless flagged
	// as one that may read this way. The printed number is the minor less 64: minor 66 is ttyS2.
	if (!(port->uart_flags & UARTF_BUGGY_UART) && serial_port_in(port, UART_LSR) == 0xff) {
		if (__ratelimit(&lsr_check_ratelimit))
			printk(KERN_INFO "ttyS%d: LSR safety check engaged!\n", port->minor - 64);
		return -ENODEV;
	}

	// While LCR holds the mode B value, the offsets named IER and RX reach other registers, so
	// these writes neither enable interrupts nor send data. The final LCR write restores the
	// normal layout.
	if (port->type == PORT_16850) {
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		unsigned int fctr = serial_in(up, UART_IER) & 0x7f;
		serial_port_out(port, UART_IER, static_cast<int>(fctr | 0x30));
		serial_port_out(port, UART_RX, 0x60);
		serial_port_out(port, UART_IER, static_cast<int>(fctr | 0xb0));
		serial_port_out(port, UART_RX, 0x60);
		serial_port_out(port, UART_LCR, 0);
	}

	if (port->irq) {
		unsigned long flags;
		local_irq_save(flags);
		// On a shared line the interrupt is held off so that no handler interferes with the test.
		// The nosync form is needed because waiting for a running handler with local interrupts
		// off could deadlock.
		bool masked = port->irq_flags & 0x80;
		if (masked)
			disable_irq_nosync(port->irq);
		// The holding register must be empty, or enabling the transmit interrupt would prove
		// nothing.
		serial8250_wait_for_xmitr(up, UART_LSR_THRE);
		serial8250_ier_write_sync(up, UART_IER_THRI);
		udelay(1);
		unsigned int iir1 = serial_port_in(port, UART_IIR);
		serial_port_out(port, UART_IER, 0);
		serial8250_ier_write_sync(up, UART_IER_THRI);
		udelay(1);
		unsigned int iir = serial_port_in(port, UART_IIR);
		serial_port_out(port, UART_IER, 0);
		if (masked)
			enable_irq(port->irq);
		local_irq_restore(flags);
		// The interrupt is enabled twice with an empty transmitter. A port that reports it the
		// first time but not the second does not reassert it and needs the backup timer. This must
		// be settled before irq_setup, which arms that timer from the bug bit.
		if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) ||
		    (port->uart_flags & UARTF_NO_THRE_REASSERT))
			up->bugs |= UBUG_THRE;
	}

	int retval = up->irq_ops->irq_setup(up);
	if (retval)
		return retval;

	// Besides setting eight data bits, this clears the divisor latch bit, so the IER writes below
	// reach IER.
	serial_port_out(port, UART_LCR, UART_LCR_WLEN8);
	unsigned long flags;
	local_irq_save(flags);
	if (port->uart_flags & UARTF_BOARD_IRQ_LATCH) {
		if (!port->irq)
			port->modem_control |= TIOCM_OUT1;
	} else if (port->irq) {
		// On PC-style ports OUT2 gates the chip's interrupt output onto the line, so without it no
		// interrupt would arrive.
		port->modem_control |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->modem_control);

	// An idle transmitter should raise an interrupt as soon as it is enabled. If LSR shows it
	// empty while IIR shows nothing pending, UBUG_TXEN makes serial8250_start_tx send the first
	// load itself.
	if (!(port->uart_flags & UARTF_NO_TXEN_TEST)) {
		serial_port_out(port, UART_IER, UART_IER_THRI);
		unsigned int lsr = serial_port_in(port, UART_LSR);
		unsigned int iir = serial_port_in(port, UART_IIR);
		serial_port_out(port, UART_IER, 0);
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->bugs |= UBUG_TXEN;
		else
			up->bugs &= static_cast<u16>(~UBUG_TXEN);
	}
	local_irq_restore(flags);

	// The tests may have left conditions pending, and the saved bits belong to the time before
	// opening, so both are cleared before receive interrupts are enabled.
	serial_port_in(port, UART_LSR);
	serial_port_in(port, UART_RX);
	serial_port_in(port, UART_IIR);
	serial_port_in(port, UART_MSR);
	up->lsr_saved = 0;
	up->msr_saved = 0;

	if (up->dma) {
		if (__ratelimit(&dma_ratelimit))
			printk(KERN_WARNING "ttyS%d - failed to request DMA\n", port->minor - 64);
		// The port carries on without DMA; the null pointer also lets serial8250_do_set_termios
		// lower the FIFO trigger at slow speeds.
		up->dma = nullptr;
	}

	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_port_out(port, UART_IER, up->ier);

	if (port->uart_flags & UARTF_BOARD_IRQ_LATCH) {
		// The latch address is the last port of the 32-byte block holding the UART: base 0x3f8
		// gives 0x3ff and 0x2f8 gives 0x2ff.
		unsigned long icp = (port->io_base & 0xfe0) | 0x1f;
		u8 *reg = reinterpret_cast<u8 *>(mips_io_port_base + icp);
		iowrite8(0x80, reg);
		ioread8(reg);
	}
	return 0;
}

void serial8250_do_shutdown(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	unsigned long flags;
	local_irq_save(flags);
	// The copy is cleared along with the register, so later code that writes up->ier does not
	// bring an old enable bit back.
	up->ier = 0;
	serial_port_out(port, UART_IER, 0);
	if (port->uart_flags & UARTF_BOARD_IRQ_LATCH) {
		unsigned long icp = (port->io_base & 0xfe0) | 0x1f;
		ioread8(reinterpret_cast<u8 *>(mips_io_port_base + icp));
		port->modem_control |= TIOCM_OUT1;
	} else {
		port->modem_control &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->modem_control);
	serial_port_out(port, UART_LCR, static_cast<int>(serial_port_in(port, UART_LCR) & ~UART_LCR_SBC));
	serial8250_clear_fifos(up);
	serial_port_in(port, UART_RX);
	local_irq_restore(flags);
	// Done after interrupts are restored, because the release takes a mutex and waits for a
	// running timer, neither of which is allowed with them off.
	up->irq_ops->irq_release(up);
}

// ---- Line settings -------------------------------------------------------------------------

unsigned int serial8250_get_divisor(uart_port_record *port, unsigned int baud, unsigned int *frac)
{
	unsigned int quot;
	*frac = 0;
	if ((port->uart_flags & UARTF_CLOCK_DIV_CODES) && baud == port->uartclk / 4) {
		quot = 0x8001;
	} else if ((port->uart_flags & UARTF_CLOCK_DIV_CODES) && baud == port->uartclk / 8) {
		quot = 0x8002;
	} else if (port->type == PORT_XR17V35X) {
		// This type divides in sixteenths: q is the clock over the baud rate, rounded to nearest,
		// with the low four bits as the fraction. A clock of 16000000 at 115200 gives 139, so the
		// divisor is 8 and the fraction 11.
		unsigned int q = (baud / 2 + port->uartclk) / baud;
		*frac = q & 0x0f;
		quot = q >> 4;
	} else {
		quot = uart_get_divisor(port, baud);
	}
	// These ports cannot take a zero low divisor byte, so 0x100 becomes 0x101 at the cost of a
	// slight speed error.
	if ((up_to_8250(port)->bugs & UBUG_ZERO_DLL) && (quot & 0xff) == 0)
		quot++;
	return quot;
}

// The divisor latch overlays ordinary registers while it is open, and this function leaves it
// open. The caller must write LCR back afterwards, as serial8250_do_set_termios does.
void serial8250_set_divisor(uart_port_record *port, unsigned int, unsigned int quot, unsigned int quot_frac)
{
	serial8250_port *up = up_to_8250(port);
	if (up->capabilities & UCAP_NS_HIGHSPEED)
		serial_port_out(port, UART_LCR, UART_LCR_NS_EXT);
	else
		serial_port_out(port, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, static_cast<int>(quot));
	if (port->type == PORT_XR17V35X)
		serial_port_out(port, 0x2, static_cast<int>(quot_frac));
}

void serial8250_do_set_termios(uart_port_record *port, tty_termios *termios, tty_termios *old)
{
	serial8250_port *up = up_to_8250(port);
	u8 cval;
	switch (termios->c_cflag & CSIZE) {
	case CS5: cval = 0x00; break;
	case CS6: cval = 0x01; break;
	case CS7: cval = 0x02; break;
	default: cval = 0x03; break;
	}
	if (termios->c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (termios->c_cflag & PARENB) {
		cval |= UART_LCR_PARITY;
		if (up->bugs & UBUG_PARITY)
			up->fifo_bug = true;
	}
	if (!(termios->c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (termios->c_cflag & CMSPAR)
		cval |= UART_LCR_SPAR;

	// The limits follow from a 16-bit divisor of the clock over 16: a clock of 1843200 allows 1 to
	// 115200 baud.
	unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
	unsigned int frac;
	unsigned int quot = serial8250_get_divisor(port, baud, &frac);

	unsigned long flags;
	local_irq_save(flags);
	up->lcr = cval;
	if ((up->capabilities & UCAP_FIFO) && port->fifo_size > 1) {
		// At slow speeds characters would sit long in the FIFO before reaching a higher trigger,
		// so the lowest level is chosen; ports with the parity FIFO bug need it at any speed.
		if ((baud < 2400 && !up->dma) || up->fifo_bug)
			up->fcr = static_cast<u8>(up->fcr & ~UART_FCR_TRIGGER_MASK);
	}
	// The automatic flow control bit is only stored here; serial8250_set_mctrl near the end writes
	// it, since up->mcr is merged into each MCR value.
	if ((up->capabilities & UCAP_AFE) && port->fifo_size >= 32) {
		up->mcr = static_cast<u8>(up->mcr & ~UART_MCR_AFE);
		if (termios->c_cflag & CRTSCTS)
			up->mcr |= UART_MCR_AFE;
	}

	uart_update_timeout(port, termios->c_cflag, baud);

	// Bits left out of this mask are counted by serial8250_rx_chars but do not mark the character,
	// so parity and framing flags appear only with INPCK.
	port->status_read_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->status_read_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->status_read_mask |= UART_LSR_BI;

	port->status_ignore_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->status_ignore_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->status_ignore_mask |= UART_LSR_BI;
		// Overruns are ignored only when both breaks and parity errors are, which is the setting
		// for a raw line.
		if (termios->c_iflag & IGNPAR)
			port->status_ignore_mask |= UART_LSR_OE;
	}
	if (!(termios->c_cflag & CREAD))
		port->status_ignore_mask |= UART_LSR_DR;

	up->ier = static_cast<u8>(up->ier & ~UART_IER_MSI);
	if (!(up->bugs & UBUG_NOMSR) &&
	    ((port->uart_flags & UARTF_PPS_CARRIER) || (termios->c_cflag & CRTSCTS) ||
	     !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & UCAP_UUE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & UCAP_RTOIE)
		up->ier |= UART_IER_RTOIE;
	serial_port_out(port, UART_IER, up->ier);

	if (up->capabilities & UCAP_EFR) {
		u8 efr = (termios->c_cflag & CRTSCTS) ? UART_EFR_CTS : 0;
		// This leaves LCR in mode B; the divisor setup and the LCR write after it bring the normal
		// layout back.
		serial_port_out(port, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_port_out(port, (port->uart_flags & UARTF_EFR_AT_9) ? UART_EFR_AT_9_REG : UART_EFR, efr);
	}

	serial8250_set_divisor(port, baud, quot, frac);

	// The 16750 accepts its 64-byte FIFO bit only while the divisor latch is open, so FCR goes
	// before LCR here. Other types get it afterwards, with the FIFO enabled by itself first so
	// that the remaining bits take effect.
	if (port->type == PORT_16750)
		serial_port_out(port, UART_FCR, up->fcr);
	serial_port_out(port, UART_LCR, up->lcr);
	if (port->type != PORT_16750) {
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_port_out(port, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_port_out(port, UART_FCR, up->fcr);
	}
	serial8250_set_mctrl(port, port->modem_control);
	local_irq_restore(flags);

	// B0 means hang up, so it is left in the termios; otherwise the rate really chosen is reported
	// back.
	if ((termios->c_cflag & CBAUD) != B0)
		tty_termios_encode_baud_rate(termios, baud, baud);
}

void serial8250_do_set_mctrl(uart_port_record *port, unsigned int mctrl)
{
	serial8250_port *up = up_to_8250(port);
	u8 mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	// The request passes the mask first, then forced bits and up->mcr are added, so a caller can
	// clear neither those nor automatic flow control.
	mcr = static_cast<u8>((mcr & up->mcr_mask) | up->mcr_force | up->mcr);
	serial_port_out(port, UART_MCR, mcr);
}

void serial8250_set_sleep(serial8250_port *p, int sleep)
{
	if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
		serial_out(p, UART_EXAR_SLEEP, sleep ? 0xff : 0);
		return;
	}
	if (!(p->capabilities & UCAP_SLEEP))
		return;
	unsigned int lcr = 0, efr = 0;
	// On ports with EFR the sleep bit in IER takes effect only with ECB set, so the enhanced
	// functions are unlocked around the write and the earlier EFR and LCR values are put back.
	if (p->capabilities & UCAP_EFR) {
		lcr = serial_in(p, UART_LCR);
		efr = serial_in(p, UART_EFR);
		serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(p, UART_EFR, UART_EFR_ECB);
		serial_out(p, UART_LCR, 0);
	}
	serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
	if (p->capabilities & UCAP_EFR) {
		serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(p, UART_EFR, static_cast<int>(efr));
		serial_out(p, UART_LCR, static_cast<int>(lcr));
	}
}

void serial8250_do_pm(uart_port_record *port, unsigned int state, unsigned int)
{
	serial8250_set_sleep(up_to_8250(port), state != 0);
}

void serial8250_rpm_get(serial8250_port *) {}
void serial8250_rpm_put(serial8250_port *) {}

// ---- Suspend and resume ----------------------------------------------------------------------

void serial8250_suspend_port(int line)
{
	serial8250_port *up = &serial8250_ports[line];
	uart_port_record *port = &up->port;
	// This applies to a console that stays active through suspend. The scratch pattern is recorded
	// only if it reads back, which shows that the register exists; the plain 8250 type is left out
	// because it has none.
	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		serial_port_out(port, UART_SCR, 0xa5);
		if (serial_port_in(port, UART_SCR) == 0xa5)
			up->canary = 0xa5;
	}
	uart_suspend_port(&serial8250_driver_record, port);
}

void serial8250_resume_port(int line)
{
	serial8250_port *up = &serial8250_ports[line];
	uart_port_record *port = &up->port;
	up->canary = 0;
	// The chip may have lost its high-speed mode while suspended, so it is set again before the
	// core reprograms the line. The clock of 921600 * 16 makes 921600 the highest rate at a
	// divisor of 1.
	if (up->capabilities & UCAP_NS_HIGHSPEED) {
		serial_port_out(port, UART_LCR, UART_LCR_NS_EXT);
		serial8250_ns16550a_highspeed(up);
		serial_port_out(port, UART_LCR, 0);
		port->uartclk = 921600 * 16;
	}
	uart_resume_port(&serial8250_driver_record, port);
}

}  // namespace quarn
