// The 8250/16550 driver as the board and loadable modules see it: its port
// record, the board's port description and the port registration calls.
#pragma once

#include "serial_core.h"
#include "timer.h"

namespace quarn {

struct serial8250_irq_ops_table;
struct serial8250_port;

struct serial8250_dma_hooks {
	int (*tx_dma)(serial8250_port *p);
	int (*rx_dma)(serial8250_port *p);
	int tx_err;
};

// A port of the driver's table; the serial-core part comes first, so a
// serial-core port pointer is also a pointer to this record.
struct serial8250_port {
	uart_port_record port;
	wheel_timer poll_timer;
	list_link chain_link;
	u16 capabilities;
	u16 bugs;
	bool fifo_bug;
	unsigned int tx_load_size;
	u8 acr;
	u8 fcr;
	u8 ier;
	u8 lcr;
	u8 mcr;
	u8 mcr_mask;
	u8 mcr_force;
	u8 current_io_type;
	u8 canary;
	u8 lsr_saved;
	u8 msr_saved;
	serial8250_dma_hooks *dma;
	const serial8250_irq_ops_table *irq_ops;
	int (*divisor_read)(serial8250_port *up);
	void (*divisor_write)(serial8250_port *up, int value);
};

inline serial8250_port *up_to_8250(uart_port_record *port) { return reinterpret_cast<serial8250_port *>(port); }

// Number of table entries.
constexpr int SERIAL8250_NR_UARTS = 2;

// Board description of line 0 (architecture initcall level).
int serial8250_setup_board_port(const uart_port_record *description);
int serial8250_register_8250_port(serial8250_port *templ);
void serial8250_unregister_port(int line);
serial8250_port *serial8250_get_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, uart_port_record *up, u32 *capabilities));
void serial8250_init_port_table();

// Exported routines of the running driver.
int serial8250_handle_irq(uart_port_record *port, unsigned int iir);
unsigned int serial8250_rx_chars(serial8250_port *up, unsigned int lsr);
void serial8250_tx_chars(serial8250_port *up);
unsigned int serial8250_modem_status(serial8250_port *up);
int serial8250_do_startup(uart_port_record *port);
void serial8250_do_shutdown(uart_port_record *port);
void serial8250_do_set_termios(uart_port_record *port, tty_termios *n, tty_termios *old);
void serial8250_do_set_mctrl(uart_port_record *port, unsigned int mctrl);
void serial8250_do_pm(uart_port_record *port, unsigned int state, unsigned int old);
void serial8250_clear_and_reinit_fifos(serial8250_port *up);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
void serial8250_rpm_get(serial8250_port *up);
void serial8250_rpm_put(serial8250_port *up);

// Module parameters of "8250".
extern unsigned int nr_uarts;
extern unsigned int share_irqs;
extern unsigned int skip_txen_test;

}  // namespace quarn
