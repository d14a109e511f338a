// The 8250 driver's private parts: register numbers and bits, the type
// table, capability and bug bits, and the routines its files share.
#pragma once

#include "serial_8250.h"

namespace quarn {

// Registers (16550 numbering).
constexpr int UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2,
	      UART_FCR = 2, UART_EFR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6,
	      UART_SCR = 7, UART_ICR = 5, UART_EFR_AT_9_REG = 9, UART_EXAR_DVID = 0x8d,
	      UART_EXAR_SLEEP = 0x8b, UART_EXAR_INT0 = 0x80;

constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
	     UART_IER_RTOIE = 0x10, UART_IER_SLEEP = 0x10, UART_IER_UUE = 0x40;
constexpr u8 UART_IIR_NO_INT = 0x01, UART_IIR_ID = 0x0e, UART_IIR_THRI = 0x02;
constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
	     UART_FCR7_64BYTE = 0x20, UART_FCR_TRIGGER_MASK = 0xc0;
constexpr u8 UART_EFR_ECB = 0x10, UART_EFR_CTS = 0x80;
constexpr u8 UART_LCR_WLEN8 = 0x03, UART_LCR_STOP = 0x04, UART_LCR_PARITY = 0x08,
	     UART_LCR_EPAR = 0x10, UART_LCR_SPAR = 0x20, UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80,
	     UART_LCR_CONF_MODE_A = 0x80, UART_LCR_CONF_MODE_B = 0xbf, UART_LCR_NS_EXT = 0xe0;
constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
	     UART_MCR_LOOP = 0x10, UART_MCR_AFE = 0x20;
constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08,
	     UART_LSR_BI = 0x10, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_FIFOE = 0x80,
	     UART_LSR_BRK_ERROR_BITS = 0x1e;
constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
	     UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
	     UART_MSR_ANY_DELTA = 0x0f;
constexpr u8 UART_ACR_TXDIS = 0x02;

// Port types.
constexpr unsigned int PORT_UNKNOWN = 0, PORT_8250 = 1, PORT_16450 = 2, PORT_16550 = 3,
		       PORT_16550A = 4, PORT_CIRRUS = 5, PORT_16650 = 6, PORT_16650V2 = 7,
		       PORT_16750 = 8, PORT_STARTECH = 9, PORT_16C950 = 10, PORT_16654 = 11,
		       PORT_16850 = 12, PORT_RSA = 13, PORT_NS16550A = 14, PORT_XSCALE = 15,
		       PORT_OCTEON = 17, PORT_AR7 = 18, PORT_U6_16550A = 19, PORT_TEGRA = 20,
		       PORT_XR17D15X = 21, PORT_LPC3220 = 22, PORT_8250_CIR = 23, PORT_XR17V35X = 24,
		       PORT_BRCM_TRUMANAGE = 25, PORT_ALTR_16550_F32 = 26, PORT_ALTR_16550_F64 = 27,
		       PORT_ALTR_16550_F128 = 28, PORT_RT2880 = 29, PORT_16550A_FSL64 = 30,
		       PORT_MAX_8250 = 30;

// Capabilities.
constexpr u32 UCAP_NS_HIGHSPEED = 0x8, UCAP_FIFO = 0x100, UCAP_EFR = 0x200, UCAP_SLEEP = 0x400,
	      UCAP_AFE = 0x800, UCAP_UUE = 0x1000, UCAP_RTOIE = 0x2000, UCAP_TX_CHECK_EACH = 0x4000,
	      UCAP_RUNTIME_PM = 0x8000;
// Bugs.
constexpr u16 UBUG_ZERO_DLL = 0x1, UBUG_TXEN = 0x2, UBUG_NOMSR = 0x4, UBUG_THRE = 0x8,
	      UBUG_PARITY = 0x10;

struct serial8250_type_config {
	const char *name;
	u16 fifo_size;
	u16 tx_load_size;
	u8 fcr_value;
	u8 rx_trigger_bytes[4];
	u32 capabilities;
};

extern const serial8250_type_config serial8250_type_table[PORT_MAX_8250 + 1];

struct serial8250_irq_ops_table {
	int (*irq_setup)(serial8250_port *up);
	void (*irq_release)(serial8250_port *up);
};

extern const uart_port_ops_table serial8250_port_ops;
extern const serial8250_irq_ops_table serial8250_irq_ops;
extern uart_driver_record serial8250_driver_record;
extern console serial8250_console;
extern serial8250_port serial8250_ports[SERIAL8250_NR_UARTS];
// The driver's own "serial8250" platform device, once it exists.
extern device *serial8250_platform_dev;

inline unsigned int serial_in(serial8250_port *up, int reg) { return up->port.reg_read(&up->port, reg); }
inline void serial_out(serial8250_port *up, int reg, int value) { up->port.reg_write(&up->port, reg, value); }
inline unsigned int serial_port_in(uart_port_record *p, int reg) { return p->reg_read(p, reg); }
inline void serial_port_out(uart_port_record *p, int reg, int value) { p->reg_write(p, reg, value); }
inline int serial_dl_read(serial8250_port *up) { return up->divisor_read(up); }
inline void serial_dl_write(serial8250_port *up, int value) { up->divisor_write(up, value); }

unsigned int nr_uarts_in_use();
// The accessor of 8-bit memory registers (the transmit path writes THR directly
// when a port uses it).
void serial8250_mem_write(uart_port_record *p, int offset, int value);
void serial8250_select_accessors(uart_port_record *p);
void serial8250_apply_port_defaults(serial8250_port *up);
void serial8250_clear_fifos(serial8250_port *p);
unsigned int serial8250_get_divisor(uart_port_record *port, unsigned int baud, unsigned int *frac);
void serial8250_set_divisor(uart_port_record *port, unsigned int baud, unsigned int quot,
			    unsigned int quot_frac);
void serial8250_wait_for_xmitr(serial8250_port *up, int bits);
int serial8250_default_handle_irq(uart_port_record *port);
int serial8250_xr_handle_irq(uart_port_record *port);
void serial8250_poll_timeout(unsigned long data);
void serial8250_icr_write(serial8250_port *up, int offset, int value);
unsigned int serial8250_icr_read(serial8250_port *up, int offset);
void serial8250_stop_tx(uart_port_record *port);
void serial8250_set_sleep(serial8250_port *p, int sleep);
void serial8250_ns16550a_highspeed(serial8250_port *up);
// The receive-trigger attribute (types with trigger levels).
int serial8250_rx_trig_show(serial8250_port *up, char *buf);
int serial8250_rx_trig_store(serial8250_port *up, const char *buf, size_t count);
int serial8250_request_port(uart_port_record *port);
void serial8250_release_port(uart_port_record *port);
void serial8250_config_port(uart_port_record *port, int what);
int serial8250_verify_port(uart_port_record *port, const u8 *settings);
const char *serial8250_type_name(uart_port_record *port);
int serial8250_console_setup_port(uart_port_record *port, char *options, bool probe);

// The platform driver side (the device model calls these).
int serial8250_platform_probe_data(device *dev, const uart_port_record *descriptions);

}  // namespace quarn
