// The serial core: what turns a UART driver into a terminal driver. A UART
// driver describes itself with a uart_driver_record and each port with a
// uart_port_record whose operations the core calls; the core keeps one
// line state per line with its port and transmit ring.
//
// The port lock is interrupts disabled on this single processor: it
// guards the ring, modem_control, uart_status, tx_held, pending_xchar, the
// counters and the registers.
#pragma once

#include "console.h"
#include "tty.h"

namespace quarn {

struct uart_port_record;
struct uart_line_state;
struct uart_port_ops_table;
struct uart_driver_record;
struct sysfs_attr_group;

// Event counters, in the order of the interrupt-counter record.
struct uart_interrupt_counters {
	u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

// TIOCM bits.
constexpr unsigned int TIOCM_DTR = 0x002, TIOCM_RTS = 0x004, TIOCM_CTS = 0x040,
		       TIOCM_CAR = 0x100, TIOCM_RNG = 0x200, TIOCM_DSR = 0x400,
		       TIOCM_OUT1 = 0x2000, TIOCM_OUT2 = 0x4000, TIOCM_LOOP = 0x8000;

// uart_flags (also the flags of the user-visible serial settings).
constexpr unsigned long UARTF_BOARD_IRQ_LATCH = 0x2;
constexpr unsigned long UARTF_SAK = 0x4;
constexpr unsigned long UARTF_SPD_MASK = 0x1030;
constexpr unsigned long UARTF_SPD_HI = 0x10;
constexpr unsigned long UARTF_SPD_VHI = 0x20;
constexpr unsigned long UARTF_SPD_SHI = 0x1000;
constexpr unsigned long UARTF_SPD_WARP = 0x1010;
constexpr unsigned long UARTF_SPD_CUST = 0x30;
constexpr unsigned long UARTF_SKIP_TEST = 0x40;
constexpr unsigned long UARTF_AUTO_IRQ = 0x80;
constexpr unsigned long UARTF_PPS_CARRIER = 0x800;
constexpr unsigned long UARTF_LOW_LATENCY = 0x2000;
constexpr unsigned long UARTF_BUGGY_UART = 0x4000;
constexpr unsigned long UARTF_NO_TXEN_TEST = 0x8000;
constexpr unsigned long UARTF_CLOCK_DIV_CODES = 0x10000;
constexpr unsigned long UARTF_SOFT_FLOW = 0x400000;
constexpr unsigned long UARTF_CONS_FLOW = 0x800000;
constexpr unsigned long UARTF_SHARE_IRQ = 0x1000000;
constexpr unsigned long UARTF_EFR_AT_9 = 0x2000000;
constexpr unsigned long UARTF_NO_THRE_REASSERT = 0x4000000;
constexpr unsigned long UARTF_FIXED_TYPE = 0x8000000;
constexpr unsigned long UARTF_BOOT_AUTOCONF = 0x10000000;
constexpr unsigned long UARTF_FIXED_PORT = 0x20000000;
constexpr unsigned long UARTF_DEAD = 0x40000000;
constexpr unsigned long UARTF_IOREMAP = 0x80000000;
// What users and administrators may change.
constexpr unsigned long UARTF_USR_MASK = 0x3030;
constexpr unsigned long UARTF_CHANGE_MASK = 0x17fff;

// uart_status.
constexpr unsigned int UARTS_CTS_ENABLE = 0x1;
constexpr unsigned int UARTS_DCD_ENABLE = 0x2;
constexpr unsigned int UARTS_AUTORTS = 0x4;
constexpr unsigned int UARTS_AUTOCTS = 0x8;
constexpr unsigned int UARTS_AUTOXOFF = 0x10;

// Access methods.
constexpr u8 UPIO_PORT = 0, UPIO_HUB6 = 1, UPIO_MEM = 2, UPIO_MEM32 = 3, UPIO_AU = 4,
	     UPIO_TSI = 5, UPIO_MEM32BE = 6;

// Power states of a line.
constexpr int UART_PM_ON = 0;
constexpr int UART_PM_OFF = 3;
constexpr int UART_PM_UNDEFINED = 4;

// configure_port requests.
constexpr int UART_CONFIG_TYPE = 1;
constexpr int UART_CONFIG_IRQ = 2;

struct uart_port_record {
	unsigned long io_base;
	u8 *mapped_base;
	unsigned int (*reg_read)(uart_port_record *port, int reg);
	void (*reg_write)(uart_port_record *port, int reg, int value);
	void (*hook_set_termios)(uart_port_record *port, tty_termios *n, tty_termios *old);
	void (*hook_set_mctrl)(uart_port_record *port, unsigned int mctrl);
	int (*hook_startup)(uart_port_record *port);
	void (*hook_shutdown)(uart_port_record *port);
	void (*hook_throttle)(uart_port_record *port);
	void (*hook_unthrottle)(uart_port_record *port);
	int (*hook_handle_irq)(uart_port_record *port);
	void (*hook_power)(uart_port_record *port, unsigned int state, unsigned int old);
	void (*hook_break)(uart_port_record *port);
	int (*hook_rs485_config)(uart_port_record *port, u32 *settings);
	unsigned int irq;
	unsigned long irq_flags;
	unsigned int uartclk;
	unsigned int fifo_size;
	u8 pending_xchar;
	u8 reg_shift;
	u8 io_type;
	unsigned int status_read_mask;
	unsigned int status_ignore_mask;
	uart_line_state *line_state;
	uart_interrupt_counters counters;
	console *console;
	unsigned long sysrq_deadline;
	unsigned long uart_flags;
	unsigned int uart_status;
	int tx_held;
	unsigned int modem_control;
	unsigned int fifo_timeout;
	unsigned int type;
	const uart_port_ops_table *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	u32 map_base;
	u32 map_size;
	device *parent_device;
	u8 subport_index;
	u8 is_suspended;
	u8 wake_irq_enabled;
	const sysfs_attr_group *extra_attributes;
	const sysfs_attr_group **attribute_groups;
	u32 rs485_settings[8];
	void *board_private;
};

struct uart_port_ops_table {
	unsigned int (*tx_empty)(uart_port_record *port);
	void (*set_modem_control)(uart_port_record *port, unsigned int mctrl);
	unsigned int (*get_modem_control)(uart_port_record *port);
	void (*stop_tx)(uart_port_record *port);
	void (*start_tx)(uart_port_record *port);
	void (*throttle)(uart_port_record *port);
	void (*unthrottle)(uart_port_record *port);
	void (*send_xchar)(uart_port_record *port, u8 ch);
	void (*stop_rx)(uart_port_record *port);
	void (*enable_modem_status_irq)(uart_port_record *port);
	void (*break_control)(uart_port_record *port, int state);
	int (*startup)(uart_port_record *port);
	void (*shutdown)(uart_port_record *port);
	void (*flush_buffer)(uart_port_record *port);
	void (*set_termios)(uart_port_record *port, tty_termios *n, tty_termios *old);
	void (*set_line_discipline)(uart_port_record *port, tty_termios *termios);
	void (*power_state)(uart_port_record *port, unsigned int state, unsigned int old);
	const char *(*type_name)(uart_port_record *port);
	void (*release_port)(uart_port_record *port);
	int (*request_port)(uart_port_record *port);
	void (*configure_port)(uart_port_record *port, int what);
	int (*verify_port)(uart_port_record *port, const u8 *settings);
	int (*ioctl)(uart_port_record *port, unsigned int cmd, unsigned long arg);
};

constexpr int UART_XMIT_SIZE = 4096;

struct uart_transmit_ring {
	u8 *buffer;
	int head;
	int tail;
};

struct uart_line_state {
	tty_port port;
	int power_state;
	uart_transmit_ring transmit;
	uart_port_record *uart;
};

inline int uart_circ_chars_pending(const uart_transmit_ring *r) { return (r->head - r->tail) & (UART_XMIT_SIZE - 1); }
inline bool uart_circ_empty(const uart_transmit_ring *r) { return r->head == r->tail; }

struct uart_driver_record {
	module *owner_module;
	const char *driver_name;
	const char *device_name;
	int major;
	int first_minor;
	int line_count;
	console *console;
	uart_line_state *lines;
	tty_driver *terminal_driver;
};

// Registration and ports.
int uart_register_driver(uart_driver_record *driver);
void uart_unregister_driver(uart_driver_record *driver);
int uart_add_one_port(uart_driver_record *driver, uart_port_record *port);
int uart_remove_one_port(uart_driver_record *driver, uart_port_record *port);

// Driver-side helpers (port lock held).
void uart_insert_char(uart_port_record *port, unsigned int status, unsigned int overrun, unsigned int ch,
		      u8 flag);
void uart_handle_dcd_change(uart_port_record *port, unsigned int status);
void uart_handle_cts_change(uart_port_record *port, unsigned int status);
void uart_write_wakeup(uart_port_record *port);
void uart_update_timeout(uart_port_record *port, unsigned int cflag, unsigned int baud);
// The port is its console's port.
inline bool uart_console(const uart_port_record *port);

// The device slot of a UART driver's console.
tty_driver *uart_console_terminal_driver(console *co, int *index);

// Configuration, reporting and helpers.
int uart_line_ioctl(tty *tty, unsigned int cmd, unsigned long arg);
// The 60-byte serial settings record of a line.
void uart_line_get_info(tty_port *port, u8 *out);
int uart_line_set_info(tty *tty, tty_port *port, uart_line_state *line, const u8 *settings);
int uart_wait_modem_change(uart_line_state *line, unsigned long mask);
unsigned int uart_get_baud_rate(uart_port_record *port, tty_termios *n, tty_termios *old,
				unsigned int lowest, unsigned int highest);
unsigned int uart_get_divisor(uart_port_record *port, unsigned int baud);
int uart_match_port(uart_port_record *a, uart_port_record *b);
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(uart_port_record *port, console *co, int baud, int parity, int bits, int flow);
int uart_parse_earlycon(char *p, u8 *iotype, u32 *addr, char **options);
void uart_console_write(uart_port_record *port, const char *s, unsigned int count,
			void (*putchar)(uart_port_record *, int));
int uart_suspend_port(uart_driver_record *driver, uart_port_record *port);
// Before the system stops: sleeps while the port's transmit ring or its
// transmitter still holds bytes and they keep moving, at most max_wait
// jiffies in all, so that a program's last line is not cut by the
// kernel's final messages. Process context.
void uart_port_drain(uart_port_record *port, unsigned long max_wait);
int uart_resume_port(uart_driver_record *driver, uart_port_record *port);
const char *uart_type_name(uart_port_record *port);
// The text of one of the line attributes ("type", "line", ... "iomem_reg_shift") into
// buf (a page): the byte count, or -ENOENT for an unknown name.
int uart_line_attribute_show(tty_port *port, const char *name, char *buf);
// The /proc listing text of a driver's lines.
int uart_proc_show_lines(uart_driver_record *driver, char *buf, int size);
void uart_port_set_power(uart_line_state *line, int state);

inline bool uart_console(const uart_port_record *port)
{
	return port->console && port->console->index == static_cast<int>(port->line);
}

}  // namespace quarn
