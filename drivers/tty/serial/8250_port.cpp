// 8250 ports: the register accessors of the bus access methods, the table
// of known UART types, the probe that identifies a UART by poking its
// registers, resource claiming, the fixed table of two ports, their
// registration, the driver's start and its module parameters.
//
// Probing runs with interrupts disabled; registration takes the driver's
// mutex, then the serial core's locks.
#include "8250.h"

#include "delay.h"
#include "device.h"
#include "platform_device.h"
#include "sysfs.h"
#include "err.h"
#include "init.h"
#include "io.h"
#include "ioport.h"
#include "irq.h"
#include "irqflags.h"
#include "kstrtox.h"
#include "moduleparam.h"
#include "notifier.h"
#include "panic.h"
#include "pgtable.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

// The prefix gives the three parameters below names such as 8250.nr_uarts on the command line. It
// must be defined before the module_param lines that use it.
#define MODULE_PARAM_PREFIX "8250."
// Mode 0644 lets root change these while the system runs, so nr_uarts may at some later time
// exceed the table size. Loops that start from it go through nr_uarts_in_use(), which clamps it
// again.
unsigned int nr_uarts = SERIAL8250_NR_UARTS;
unsigned int share_irqs = 0;
unsigned int skip_txen_test = 0;
module_param(nr_uarts, uint, 0644);
module_param(share_irqs, uint, 0644);
module_param(skip_txen_test, uint, 0644);

// Indexed directly by port->type, so an entry's position is its type number and the nameless entry
// must stay to keep later ones in place. The columns are name, FIFO size, bytes loaded per
// transmit round, FCR value, receive trigger levels and capabilities. The top two bits of the FCR
// value pick the trigger level: 16550A has 0x81, and 0x81 >> 6 is 2, which selects 8 bytes.
const serial8250_type_config serial8250_type_table[PORT_MAX_8250 + 1] = {
	{"unknown", 1, 1, 0x00, {0, 0, 0, 0}, 0},
	{"8250", 1, 1, 0x00, {0, 0, 0, 0}, 0},
	{"16450", 1, 1, 0x00, {0, 0, 0, 0}, 0},
	{"16550", 1, 1, 0x00, {0, 0, 0, 0}, 0},
	{"16550A", 16, 16, 0x81, {1, 4, 8, 14}, UCAP_FIFO},
	{"Cirrus", 1, 1, 0x00, {0, 0, 0, 0}, 0},
	{"ST16650", 1, 1, 0x00, {0, 0, 0, 0}, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP},
	{"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP},
	{"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, UCAP_FIFO | UCAP_SLEEP | UCAP_AFE},
	{"Startech", 1, 1, 0x00, {0, 0, 0, 0}, 0},
	{"16C950/954", 128, 128, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_SLEEP},
	{"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP},
	{"XR16850", 128, 128, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP},
	{"RSA", 2048, 2048, 0xc1, {0, 0, 0, 0}, UCAP_FIFO},
	{"NS16550A", 16, 16, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_NS_HIGHSPEED},
	{"XScale", 32, 32, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_UUE | UCAP_RTOIE},
	{nullptr, 0, 0, 0x00, {0, 0, 0, 0}, 0},
	{"OCTEON", 64, 64, 0x81, {0, 0, 0, 0}, UCAP_FIFO},
	{"AR7", 16, 16, 0x01, {0, 0, 0, 0}, UCAP_FIFO | UCAP_AFE},
	{"U6_16550A", 64, 64, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_AFE},
	{"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, UCAP_FIFO | UCAP_RTOIE},
	{"XR17D15X", 64, 64, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP | UCAP_AFE},
	{"LPC3220", 64, 32, 0x09, {0, 0, 0, 0}, UCAP_FIFO},
	{"CIR port", 0, 0, 0x00, {0, 0, 0, 0}, 0},
	{"XR17V35X", 256, 256, 0xf1, {0, 0, 0, 0}, UCAP_FIFO | UCAP_EFR | UCAP_SLEEP | UCAP_AFE},
	{"TruManage", 1, 1024, 0x00, {0, 0, 0, 0}, UCAP_TX_CHECK_EACH},
	{"Altera 16550 FIFO32", 32, 32, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_AFE},
	{"Altera 16550 FIFO64", 64, 64, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_AFE},
	{"Altera 16550 FIFO128", 128, 128, 0x81, {0, 0, 0, 0}, UCAP_FIFO | UCAP_AFE},
	{"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, UCAP_FIFO},
	{"16550A_FSL64", 64, 63, 0xa1, {0, 0, 0, 0}, UCAP_FIFO},
};

serial8250_port serial8250_ports[SERIAL8250_NR_UARTS];
// Null until serial8250_driver_init has added its platform device. serial8250_unregister_port
// tests it to decide whether a freed slot goes back to the serial core as a placeholder.
device *serial8250_platform_dev;

namespace {

// Held by registration and unregistration from start to end, so that two callers cannot choose the
// same free slot or see one half filled.
DEFINE_MUTEX(serial8250_mutex);
bool port_table_ready;
uart_port_ops_table serial8250_ops_copy;
// Optional hook that serial8250_register_8250_port calls just before it adds a port, after all
// defaults and template overrides are in place. Null means no hook.
void (*serial8250_isa_config)(int port, uart_port_record *up, u32 *capabilities);

// ---- Register accessors ----------------------------------------------------------------

unsigned int io_port_read(uart_port_record *p, int offset)
{
	// reg_shift spreads the registers over a wider stride: register 5 with a shift of 2 is found
	// at byte 20. The port number is then added to mips_io_port_base, because MIPS reaches I/O
	// ports through memory addresses.
	offset <<= p->reg_shift;
	return ioread8(reinterpret_cast<void *>(mips_io_port_base + p->io_base + static_cast<unsigned long>(offset)));
}

void io_port_write(uart_port_record *p, int offset, int value)
{
	offset <<= p->reg_shift;
	iowrite8(static_cast<u8>(value),
		 reinterpret_cast<void *>(mips_io_port_base + p->io_base + static_cast<unsigned long>(offset)));
}

unsigned int hub6_read(uart_port_record *p, int offset)
{
	offset = offset << p->reg_shift;
	u8 *base = reinterpret_cast<u8 *>(mips_io_port_base + p->io_base);
	// A Hub6 card is reached through an index and data pair: the register number goes to the base
	// and the value passes through base + 1. subport_index counts from 1, so register 5 of subport
	// 1 with no shift gives index 5. Nothing may touch the index between the two accesses.
	iowrite8(static_cast<u8>(offset + p->subport_index - 1), base);
	return ioread8(base + 1);
}

void hub6_write(uart_port_record *p, int offset, int value)
{
	offset = offset << p->reg_shift;
	u8 *base = reinterpret_cast<u8 *>(mips_io_port_base + p->io_base);
	iowrite8(static_cast<u8>(offset + p->subport_index - 1), base);
	iowrite8(static_cast<u8>(value), base + 1);
}

unsigned int mem_read(uart_port_record *p, int offset)
{
	return ioread8(p->mapped_base + (offset << p->reg_shift));
}

}  // namespace

void serial8250_mem_write(uart_port_record *p, int offset, int value)
{
	iowrite8(static_cast<u8>(value), p->mapped_base + (offset << p->reg_shift));
}

namespace {

unsigned int mem32_read(uart_port_record *p, int offset)
{
	return ioread32(p->mapped_base + (offset << p->reg_shift));
}

void mem32_write(uart_port_record *p, int offset, int value)
{
	iowrite32(static_cast<u32>(value), p->mapped_base + (offset << p->reg_shift));
}

unsigned int mem32be_read(uart_port_record *p, int offset)
{
	// ioread32 yields the word in the opposite byte order to the one these big-endian registers
	// use, so it is swapped after reading. The write side swaps before writing: 0x03 goes out as
	// 0x03000000.
	return __builtin_bswap32(ioread32(p->mapped_base + (offset << p->reg_shift)));
}

void mem32be_write(uart_port_record *p, int offset, int value)
{
	iowrite32(__builtin_bswap32(static_cast<u32>(value)), p->mapped_base + (offset << p->reg_shift));
}

int default_divisor_read(serial8250_port *up)
{
	// The divisor latches share addresses with other registers, so the caller must have set the
	// divisor latch bit in LCR first. The low byte comes from DLL and the high byte from DLM: 0x0c
	// and 0x00 make 12.
	return static_cast<int>(serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8);
}

void default_divisor_write(serial8250_port *up, int value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, value >> 8 & 0xff);
}

// ---- Probing -----------------------------------------------------------------------------

unsigned int serial8250_read_divisor_id(serial8250_port *p)
{
	unsigned int old_lcr = serial_in(p, UART_LCR);
	serial_out(p, UART_LCR, UART_LCR_CONF_MODE_A);
	// Both latches are saved before they are zeroed and put back before LCR is restored, since
	// they can be reached only while mode A is selected. The port keeps its baud rate across the
	// query.
	unsigned int old_dll = serial_in(p, UART_DLL);
	unsigned int old_dlm = serial_in(p, UART_DLM);
	serial_out(p, UART_DLL, 0);
	serial_out(p, UART_DLM, 0);
	unsigned int id = serial_in(p, UART_DLL) | serial_in(p, UART_DLM) << 8;
	serial_out(p, UART_DLL, static_cast<int>(old_dll));
	serial_out(p, UART_DLM, static_cast<int>(old_dlm));
	serial_out(p, UART_LCR, static_cast<int>(old_lcr));
	return id;
}

// Measures the receive FIFO by looping the transmitter back to the receiver, sending 256 bytes
// without reading, and counting how many were kept. FCR, MCR, LCR and the divisor are saved and
// restored, but data waiting in the FIFOs is lost.
int serial8250_size_fifo(serial8250_port *up)
{
	unsigned int old_lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, 0);
	unsigned int old_fcr = serial_in(up, UART_FCR);
	unsigned int old_mcr = serial_in(up, UART_MCR);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_out(up, UART_MCR, UART_MCR_LOOP);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	int old_dl = serial_dl_read(up);
	// Divisor 1 is the fastest rate, which keeps the wait below short. The old divisor is kept in
	// old_dl and written back at the end, again with the latches selected.
	serial_dl_write(up, 1);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	for (int i = 0; i < 256; i++)
		serial_out(up, UART_TX, i);
	// A busy wait of 20 ms in steps of 1 ms. The probe holds interrupts off around this call, so
	// sleeping is not possible.
	for (int ms = 0; ms < 20; ms++)
		udelay(1000);
	int count = 0;
	// The bound of 256 ends the loop even if the data-ready bit is stuck, as when a missing device
	// reads as all ones. A count of 256 can therefore mean either a full FIFO or no sensible
	// answer.
	while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
		serial_in(up, UART_RX);
		count++;
	}
	serial_out(up, UART_FCR, static_cast<int>(old_fcr));
	serial_out(up, UART_MCR, static_cast<int>(old_mcr));
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_dl_write(up, old_dl);
	serial_out(up, UART_LCR, static_cast<int>(old_lcr));
	return count;
}

// Tells apart the UARTs that have an enhanced feature register, in order of how specific the test
// is: the ID registers of the 16C950, then the divisor ID of the 16850, then the FIFO size for
// what remains.
void autoconfig_efr(serial8250_port *up)
{
	up->capabilities |= UCAP_EFR | UCAP_SLEEP;
	// serial8250_icr_read builds its control value from up->acr and writes that back afterwards,
	// so the shadow needs a known value before the first read.
	up->acr = 0;
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// The ECB bit unlocks the enhanced functions, and EFR can be reached only while LCR holds mode
	// B. LCR then returns to 0 so that the indexed registers can be read through the scratch
	// register.
	serial_out(up, UART_EFR, UART_EFR_ECB);
	serial_out(up, UART_LCR, 0x00);
	unsigned int id1 = serial8250_icr_read(up, 8);
	unsigned int id2 = serial8250_icr_read(up, 9);
	unsigned int id3 = serial8250_icr_read(up, 10);
	unsigned int rev = serial8250_icr_read(up, 11);
	if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
		up->port.type = PORT_16C950;
		if (id3 == 0x52 && rev == 0x01)
			up->bugs |= UBUG_ZERO_DLL;
		return;
	}
	// The shift leaves the DLM byte: a raw value of 0x1000 becomes 0x10 and is taken as a 16850.
	unsigned int id = serial8250_read_divisor_id(up) >> 8;
	if (id == 0x10 || id == 0x12 || id == 0x14) {
		up->port.type = PORT_16850;
		return;
	}
	// Both remaining types have the same capabilities here, and the measured FIFO decides. Exactly
	// 64 bytes makes it a 16654, and any other count a 16650V2.
	up->port.type = serial8250_size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// Refines a UART whose IIR reports a working FIFO. The tests run from one family to the next and
// the first match returns, so their order matters: each assumes that the earlier ones have failed
// and left the registers usable. If none matches, the type set on entry, 16550A, stands.
void autoconfig_16550a(serial8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UCAP_FIFO;

	if (up->port.uart_flags & UARTF_EFR_AT_9) {
		unsigned int id = serial_in(up, UART_EXAR_DVID);
		if (id == 0x82 || id == 0x84 || id == 0x88) {
			up->port.type = PORT_XR17V35X;
			up->capabilities |= UCAP_AFE | UCAP_EFR | UCAP_SLEEP;
			return;
		}
	}

	// Mode A: only the 16650 family has an EFR here.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	if (serial_in(up, UART_EFR) == 0) {
		// EFR read as zero, which may be a real EFR or a register that ignores writes. If the 0xA8
		// pattern leaves something non-zero behind, the register exists and this is a 16650.
		serial_out(up, UART_EFR, 0xA8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= UCAP_EFR | UCAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
			// Bits 7 to 5 of IIR remain after the shift. A value of 7 means that both FIFO bits
			// and the 64-byte bit are set although the divisor latch bit is clear, which separates
			// this part from the TI16750 tested further down.
			unsigned int status = serial_in(up, UART_IIR) >> 5;
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if (status == 7)
				up->port.type = PORT_16550A_FSL64;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}

	// Mode B: the EFR is also where the 16650 family keeps it.
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// A zero here suggests an EFR, except on a part whose divisor ID reads 0x0201 and whose FIFO
	// measures 16 bytes. That one goes on to the tests below. The slow FIFO measurement runs only
	// when the ID matches.
	if (serial_in(up, UART_EFR) == 0 &&
	    !(serial8250_read_divisor_id(up) == 0x0201 && serial8250_size_fifo(up) == 16)) {
		autoconfig_efr(up);
		return;
	}

	// NS16550A: the extended register 2 follows the loopback bit.
	serial_out(up, UART_LCR, 0);
	unsigned int status1 = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, UART_LCR_NS_EXT);
	unsigned int status2 = serial_in(up, 0x02);
	// Agreement of the loopback bit in both places could be chance, so the code flips it in MCR
	// and looks again. Now the two must differ from the saved value together, or register 2 is not
	// a second view of MCR.
	if (!((status2 ^ status1) & UART_MCR_LOOP)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, static_cast<int>(status1 ^ UART_MCR_LOOP));
		serial_out(up, UART_LCR, UART_LCR_NS_EXT);
		status2 = serial_in(up, 0x02);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, static_cast<int>(status1));
		if ((status2 ^ status1) & UART_MCR_LOOP) {
			// serial8250_ns16550a_highspeed works on the extended register bank, so the bank is
			// selected around the call and LCR put back to 0 afterwards.
			serial_out(up, UART_LCR, UART_LCR_NS_EXT);
			serial8250_ns16550a_highspeed(up);
			serial_out(up, UART_LCR, 0);
			// The clock becomes 14745600 Hz, eight times the usual 1843200. It has to match the
			// high-speed mode just set, or every divisor computed from uartclk would give the
			// wrong baud rate.
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= UCAP_NS_HIGHSPEED;
			return;
		}
	}

	// TI16750: 64-byte FIFO only with DLAB set.
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned int a = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned int b = serial_in(up, UART_IIR) >> 5;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	// The 64-byte request is made once with the divisor latch bit clear and once with it set. 6 is
	// binary 110, FIFO on without the 64-byte bit, and 7 has that bit as well, so the pair shows
	// that the request counts only in the second case.
	if (a == 6 && b == 7) {
		up->port.type = PORT_16750;
		up->capabilities |= UCAP_AFE | UCAP_SLEEP;
		return;
	}

	// XScale: the unit-enable bit of IER sticks.
	unsigned int iersave = serial_in(up, UART_IER);
	// The bit must read back clear and then set, so a register that is stuck at either value is
	// not mistaken for an XScale. On success the unit stays enabled; on failure the saved IER is
	// put back.
	serial_out(up, UART_IER, static_cast<int>(iersave & ~UART_IER_UUE));
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, static_cast<int>(iersave | UART_IER_UUE));
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= UCAP_UUE | UCAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, static_cast<int>(iersave));

	if (up->port.uart_flags & UARTF_EFR_AT_9) {
		up->port.type = PORT_XR17D15X;
		up->capabilities |= UCAP_AFE | UCAP_EFR | UCAP_SLEEP;
		return;
	}
	// The FIFO measurement comes last, as it is slow and disturbs the line. A part that passed as
	// a plain 16550A but holds 64 bytes is the U6 variant.
	if (up->port.type == PORT_16550A && serial8250_size_fifo(up) == 64) {
		up->port.type = PORT_U6_16550A;
		up->capabilities |= UCAP_AFE;
	}
}

// Finds out whether a UART is present and which type it is, then fills in type, FIFO size,
// transmit load and capabilities. If an existence test fails, it returns with port->type as it was
// and with capabilities and bugs cleared. The accessors must have been selected beforehand.
void serial8250_autoconfig(serial8250_port *up)
{
	uart_port_record *port = &up->port;
	// With no port number, physical address or mapping there is nothing to poke.
	if (!port->io_base && !port->map_base && !port->mapped_base)
		return;

	unsigned long flags;
	// Interrupts stay off for the whole probe, because IER, MCR and FCR pass through states in
	// which the UART could raise interrupts or lose data. Every return after this point must
	// restore the flags.
	local_irq_save(flags);
	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->uart_flags & UARTF_BUGGY_UART)) {
		// Existence: IER keeps what is written to its low bits.
		unsigned int scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		// Only the low four bits are compared, since some UARTs have further bits in IER that may
		// not clear. An empty bus that reads 0xff gives 0x0f here instead of 0 and is rejected.
		unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, static_cast<int>(scratch));
		if (scratch2 != 0 || scratch3 != 0x0f) {
			local_irq_restore(flags);
			return;
		}
	}

	unsigned int save_mcr = serial_in(up, UART_MCR);
	unsigned int save_lcr = serial_in(up, UART_LCR);

	if (!(port->uart_flags & UARTF_SKIP_TEST)) {
		// In loopback the modem outputs feed the modem inputs: 0x0A sets RTS and OUT2, which come
		// back as CTS (0x10) and DCD (0x80). A working UART thus shows 0x90 in the upper half of
		// MSR.
		serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
		unsigned int status1 = serial_in(up, UART_MSR) & 0xF0;
		serial_out(up, UART_MCR, static_cast<int>(save_mcr));
		if (status1 != 0x90) {
			local_irq_restore(flags);
			return;
		}
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	// EFR shares its address with FCR and IIR, which are used next. It is cleared while mode B
	// makes it visible, and LCR goes back to 0 before the FIFO is enabled.
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	// The top two bits of IIR report the FIFO after it was enabled: 0 means none, 2 a 16550 whose
	// FIFO is left unused, and 3 a working one that needs closer tests. 1 matches no known type.
	unsigned int scratch = serial_in(up, UART_IIR) >> 6;
	switch (scratch) {
	case 0: {
		port->type = PORT_8250;
		unsigned int s = serial_in(up, UART_SCR);
		// A 16450 has a scratch register and an 8250 does not. Two complementary patterns, 0xa5
		// and 0x5a, must both read back, so a floating bus does not pass. The old content is
		// restored.
		serial_out(up, UART_SCR, 0xa5);
		unsigned int s2 = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0x5a);
		unsigned int s3 = serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, static_cast<int>(s));
		if (s2 == 0xa5 && s3 == 0x5a)
			port->type = PORT_16450;
		break;
	}
	case 1:
		port->type = PORT_UNKNOWN;
		break;
	case 2:
		port->type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}

	serial_out(up, UART_LCR, static_cast<int>(save_lcr));
	port->fifo_size = serial8250_type_table[port->type].fifo_size;
	u32 probed_caps = up->capabilities;
	// The table entry, not the probe, decides the final capabilities. The probed set is kept in
	// probed_caps for the warning at the end when the two disagree.
	up->capabilities = static_cast<u16>(serial8250_type_table[port->type].capabilities);
	up->tx_load_size = serial8250_type_table[port->type].tx_load_size;

	if (port->type != PORT_UNKNOWN) {
		serial_out(up, UART_MCR, static_cast<int>(save_mcr));
		// This relies on the capabilities set just above: without UCAP_FIFO the call does nothing.
		// Reading RX then discards a byte left over from the tests.
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		// All interrupt sources end up off. The unit-enable bit is the exception, as an XScale
		// UART would stop working without it.
		serial_out(up, UART_IER, (up->capabilities & UCAP_UUE) ? UART_IER_UUE : 0);
	}
	local_irq_restore(flags);
	if (probed_caps != up->capabilities)
		printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", port->minor - 64,
		       probed_caps, static_cast<u32>(up->capabilities));
}

// Finds the interrupt line by letting the kernel watch for stray interrupts while the UART is made
// to raise one. MCR, IER and any board latch are restored afterwards, and the result is stored in
// port->irq, with 0 for none.
void serial8250_autoconfig_irq(serial8250_port *up)
{
	uart_port_record *port = &up->port;
	unsigned long icp = 0;
	u8 save_icp = 0;
	if (port->uart_flags & UARTF_BOARD_IRQ_LATCH) {
		// The latch is at the last address of the 32-port block that holds the UART. For io_base
		// 0x3f8 the mask gives 0x3e0 and the OR makes 0x3ff.
		icp = (port->io_base & 0xfe0) | 0x1f;
		u8 *reg = reinterpret_cast<u8 *>(mips_io_port_base + icp);
		save_icp = ioread8(reg);
		iowrite8(0x80, reg);
		ioread8(reg);
	}
	// An empty probe round first, to flush interrupts that were already pending and would spoil
	// the real one.
	probe_irq_off(probe_irq_on());
	unsigned int save_mcr = serial_in(up, UART_MCR);
	unsigned int save_ier = serial_in(up, UART_IER);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
	unsigned long irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	if (port->uart_flags & UARTF_BOARD_IRQ_LATCH)
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
	else
		serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
	serial_out(up, UART_IER, 0x0f);
	// Reading LSR, RX, IIR and MSR clears what was pending. The byte written next then leaves the
	// transmitter empty again, and that raises the interrupt being looked for.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xFF);
	udelay(20);
	int irq = probe_irq_off(irqs);
	serial_out(up, UART_MCR, static_cast<int>(save_mcr));
	serial_out(up, UART_IER, static_cast<int>(save_ier));
	if (port->uart_flags & UARTF_BOARD_IRQ_LATCH)
		iowrite8(save_icp, reinterpret_cast<u8 *>(mips_io_port_base + icp));
	// probe_irq_off gives 0 when no line fired and a negative number when several did. Both are
	// stored as 0.
	port->irq = irq > 0 ? static_cast<unsigned int>(irq) : 0;
}

// ---- Resources -----------------------------------------------------------------------

unsigned int serial8250_port_size(serial8250_port *pt)
{
	if (pt->port.map_size)
		return pt->port.map_size;
	if (pt->port.io_type == UPIO_AU)
		return pt->port.type == PORT_RT2880 ? 0x100 : 0x1000;
	// Eight registers, each widened by the shift: a reg_shift of 2 gives 32 bytes. An explicit
	// map_size takes precedence.
	return 8u << pt->port.reg_shift;
}

// Claims the address range and, with UARTF_IOREMAP, maps it as uncached. It either succeeds fully
// or leaves nothing claimed, so callers have no cleanup after an error. A memory port without
// map_base succeeds without claiming anything.
int serial8250_request_std_resource(serial8250_port *up)
{
	unsigned int size = serial8250_port_size(up);
	uart_port_record *port = &up->port;
	switch (port->io_type) {
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM:
	case UPIO_AU:
		if (!port->map_base)
			break;
		if (!__request_region(&iomem_resource, port->map_base, size, "serial", 0))
			return -EBUSY;
		if (port->uart_flags & UARTF_IOREMAP) {
			port->mapped_base = static_cast<u8 *>(__ioremap(port->map_base, size, _CACHE_UNCACHED));
			if (!port->mapped_base) {
				__release_region(&iomem_resource, port->map_base, size);
				return -ENOMEM;
			}
		}
		break;
	case UPIO_HUB6:
	case UPIO_PORT:
		if (!__request_region(&ioport_resource, static_cast<u32>(port->io_base), size, "serial", 0))
			return -EBUSY;
		break;
	}
	return 0;
}

}  // namespace

int serial8250_request_port(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	if (port->type == PORT_8250_CIR)
		return -ENODEV;
	return serial8250_request_std_resource(up);
}

// The reverse of serial8250_request_std_resource, with the mapping undone before the region is
// given up. mapped_base is cleared only where this driver made the mapping; an address supplied by
// the board stays.
void serial8250_release_port(uart_port_record *port)
{
	serial8250_port *up = up_to_8250(port);
	unsigned int size = serial8250_port_size(up);
	switch (port->io_type) {
	case UPIO_TSI:
	case UPIO_MEM32:
	case UPIO_MEM32BE:
	case UPIO_MEM:
	case UPIO_AU:
		if (!port->map_base)
			break;
		if (port->uart_flags & UARTF_IOREMAP) {
			__iounmap(port->mapped_base);
			port->mapped_base = nullptr;
		}
		__release_region(&iomem_resource, port->map_base, size);
		break;
	case UPIO_HUB6:
	case UPIO_PORT:
		__release_region(&ioport_resource, static_cast<u32>(port->io_base), size);
		break;
	}
}

namespace {

serial8250_port *port_of_line_device(device *dev)
{
	auto *tport = static_cast<tty_port *>(dev_get_drvdata(dev));
	// The device's driver data is the tty_port embedded in a uart_line_state, so container_of
	// leads back to the line. A line without a UART gives null, which the two attribute callbacks
	// turn into -ENODEV.
	uart_line_state *line = container_of(tport, &uart_line_state::port);
	return line->uart ? up_to_8250(line->uart) : nullptr;
}

long rx_trig_show(device *dev, device_attr *, char *buf)
{
	serial8250_port *up = port_of_line_device(dev);
	return up ? serial8250_rx_trig_show(up, buf) : -ENODEV;
}

long rx_trig_store(device *dev, device_attr *, const char *buf, size_t count)
{
	serial8250_port *up = port_of_line_device(dev);
	return up ? serial8250_rx_trig_store(up, buf, count) : -ENODEV;
}

device_attr rx_trig_attr = {{"rx_trig_bytes", 0640}, rx_trig_show, rx_trig_store};
sysfs_attr *rx_trig_attrs[] = {&rx_trig_attr.attr, nullptr};

}  // namespace

// The group of ports whose type has receive trigger levels.
const sysfs_attr_group serial8250_rx_trig_group = {nullptr, nullptr, rx_trig_attrs, nullptr};

// Called to bring up a port's hardware description: claim the resources, choose accessors, probe
// type and interrupt as asked by the bits in what, then set what depends on the type. When the
// claim fails nothing is probed, because the addresses belong to someone else.
void serial8250_config_port(uart_port_record *port, int what)
{
	serial8250_port *up = up_to_8250(port);
	if (port->type == PORT_8250_CIR)
		return;
	if (serial8250_request_std_resource(up) < 0)
		return;
	// The I/O type can change after the accessors were chosen. Selecting them again also resets
	// the divisor functions and the interrupt handler to the defaults, so it is done only on a
	// real change.
	if (port->io_type != up->current_io_type)
		serial8250_select_accessors(port);
	if (what & UART_CONFIG_TYPE)
		serial8250_autoconfig(up);
	if ((port->type == PORT_16550A && port->io_type == UPIO_AU) || port->type == PORT_TEGRA)
		up->bugs |= UBUG_NOMSR;
	if (port->type != PORT_UNKNOWN && (what & UART_CONFIG_IRQ))
		serial8250_autoconfig_irq(up);
	// No UART was found, so the range claimed above is given back. For a recognised port the claim
	// stays until serial8250_release_port.
	if (port->type == PORT_UNKNOWN)
		serial8250_release_port(port);
	if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X)
		port->hook_handle_irq = serial8250_xr_handle_irq;
	// A non-zero first level marks a type with known trigger levels; the others do not get the
	// rx_trig_bytes attribute.
	if (serial8250_type_table[port->type].rx_trigger_bytes[0])
		port->extra_attributes = &serial8250_rx_trig_group;
	up->fcr = serial8250_type_table[port->type].fcr_value;
}

int serial8250_verify_port(uart_port_record *, const u8 *settings)
{
	s32 irq, baud_base, type;
	// The offsets 0, 12 and 28 are those of type, irq and baud_base in the serial_struct that user
	// programs pass. memcpy avoids any demand on the alignment of the buffer.
	memcpy(&type, settings + 0, 4);
	memcpy(&irq, settings + 12, 4);
	memcpy(&baud_base, settings + 28, 4);
	if (irq < 0 || irq >= 256 || baud_base < 9600 || type < 0 || type > static_cast<s32>(PORT_MAX_8250) ||
	    type == static_cast<s32>(PORT_CIRRUS) || type == static_cast<s32>(PORT_STARTECH))
		return -EINVAL;
	return 0;
}

const char *serial8250_type_name(uart_port_record *port)
{
	// A type beyond the table is shown as entry 0, "unknown", instead of reading past the end.
	unsigned int type = port->type > PORT_MAX_8250 ? 0 : port->type;
	return serial8250_type_table[type].name;
}

void serial8250_icr_write(serial8250_port *up, int offset, int value)
{
	serial_out(up, UART_SCR, offset);
	serial_out(up, UART_ICR, value);
}

unsigned int serial8250_icr_read(serial8250_port *up, int offset)
{
	// Bit 0x40 in the control register at index 0 turns on reading of the indexed registers. The
	// shadow up->acr supplies its other bits, and writing the shadow back switches reading off
	// again.
	serial8250_icr_write(up, 0, up->acr | 0x40);
	serial_out(up, UART_SCR, offset);
	unsigned int value = serial_in(up, UART_ICR);
	serial8250_icr_write(up, 0, up->acr);
	return value;
}

void serial8250_ns16550a_highspeed(serial8250_port *up)
{
	int quot = serial_dl_read(up);
	// The clock becomes eight times faster, so the divisor grows by the same factor to keep the
	// baud rate: 12 becomes 96. If the mode bits already read 0x10 the UART is in high-speed mode,
	// and a second scaling would be wrong. The caller must have selected the extended bank.
	quot <<= 3;
	unsigned int status = serial_in(up, 0x04);
	if ((status & 0x30) != 0x10) {
		serial_out(up, 0x04, static_cast<int>((status & 0x4f) | 0x10));
		serial_dl_write(up, quot & 0xfff8);
	}
}

// Sets the register, divisor and interrupt hooks from io_type. It overwrites whatever was there,
// so callers that have their own hooks must install them after this call.
void serial8250_select_accessors(uart_port_record *p)
{
	serial8250_port *up = up_to_8250(p);
	up->divisor_read = default_divisor_read;
	up->divisor_write = default_divisor_write;
	switch (p->io_type) {
	case UPIO_HUB6:
		p->reg_read = hub6_read;
		p->reg_write = hub6_write;
		break;
	case UPIO_MEM:
		p->reg_read = mem_read;
		p->reg_write = serial8250_mem_write;
		break;
	case UPIO_MEM32:
		p->reg_read = mem32_read;
		p->reg_write = mem32_write;
		break;
	case UPIO_MEM32BE:
		p->reg_read = mem32be_read;
		p->reg_write = mem32be_write;
		break;
	// Every other I/O type, UPIO_PORT among them, uses plain port access.
	default:
		p->reg_read = io_port_read;
		p->reg_write = io_port_write;
		break;
	}
	p->hook_handle_irq = serial8250_default_handle_irq;
	up->current_io_type = p->io_type;
}

namespace {
// Stands in for a missing DMA callback and reports failure, so that tx_dma and rx_dma can be
// called without a null test.
int no_dma(serial8250_port *) { return -1; }
}  // namespace

void serial8250_apply_port_defaults(serial8250_port *up)
{
	uart_port_record *port = &up->port;
	// With a fixed type the probe is not relied on to fill these fields, so they come from the
	// table. Only zero fields are filled, which lets a board give its own FIFO size or
	// capabilities.
	if (port->uart_flags & UARTF_FIXED_TYPE) {
		const serial8250_type_config *t = &serial8250_type_table[port->type > PORT_MAX_8250 ? 0 : port->type];
		if (!port->fifo_size)
			port->fifo_size = t->fifo_size;
		if (!up->tx_load_size)
			up->tx_load_size = t->tx_load_size;
		if (!up->capabilities)
			up->capabilities = static_cast<u16>(t->capabilities);
	}
	serial8250_select_accessors(port);
	if (up->dma) {
		if (!up->dma->tx_dma)
			up->dma->tx_dma = no_dma;
		if (!up->dma->rx_dma)
			up->dma->rx_dma = no_dma;
	}
}

void serial8250_clear_fifos(serial8250_port *p)
{
	if (p->capabilities & UCAP_FIFO) {
		// The FIFO is enabled before the clear bits are written, since a 16550 ignores the other
		// FCR bits while the enable bit is off. The last write leaves the FIFOs disabled, so a
		// caller that wants them must write FCR again, as serial8250_clear_and_reinit_fifos does.
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

void serial8250_clear_and_reinit_fifos(serial8250_port *up)
{
	serial8250_clear_fifos(up);
	serial_out(up, UART_FCR, up->fcr);
}

unsigned int nr_uarts_in_use() { return nr_uarts > SERIAL8250_NR_UARTS ? SERIAL8250_NR_UARTS : nr_uarts; }

// ---- The port table ------------------------------------------------------------------

void serial8250_init_port_table()
{
	// Both board setup and the driver's start call this, in either order. The flag makes the
	// second call harmless; running the loop again would wipe settings the board code has made.
	if (port_table_ready)
		return;
	port_table_ready = true;
	if (nr_uarts > SERIAL8250_NR_UARTS)
		nr_uarts = SERIAL8250_NR_UARTS;
	serial8250_ops_copy = serial8250_port_ops;
	for (unsigned int i = 0; i < nr_uarts; i++) {
		serial8250_port *up = &serial8250_ports[i];
		up->port.line = i;
		// Marks that no accessors are chosen yet, so the comparison in serial8250_config_port sees
		// a difference and selects them.
		up->current_io_type = 0xff;
		up->port.ops = &serial8250_ops_copy;
		setup_timer(&up->poll_timer, serial8250_poll_timeout, reinterpret_cast<unsigned long>(up));
		up->irq_ops = &serial8250_irq_ops;
		up->mcr_mask = 0xff;
		up->mcr_force = 0;
		INIT_LIST_HEAD(&up->chain_link);
	}
}

serial8250_port *serial8250_get_port(int line) { return &serial8250_ports[line]; }

void serial8250_set_isa_configurator(void (*v)(int port, uart_port_record *up, u32 *capabilities))
{
	serial8250_isa_config = v;
}

// Describes a port from board code without adding it to the serial core. serial8250_driver_init
// adds it later, as its parent_device is still null.
int serial8250_setup_board_port(const uart_port_record *d)
{
	if (d->line >= SERIAL8250_NR_UARTS)
		return -ENODEV;
	serial8250_init_port_table();
	serial8250_port *up = &serial8250_ports[d->line];
	uart_port_record *port = &up->port;
	port->io_base = d->io_base;
	port->mapped_base = d->mapped_base;
	port->irq = d->irq;
	port->irq_flags = d->irq_flags;
	port->uartclk = d->uartclk;
	port->fifo_size = d->fifo_size;
	port->reg_shift = d->reg_shift;
	port->io_type = d->io_type;
	port->uart_flags = d->uart_flags;
	port->map_base = d->map_base;
	port->map_size = d->map_size;
	port->board_private = d->board_private;
	port->type = d->type;
	port->line = d->line;
	serial8250_apply_port_defaults(up);
	// The defaults have just overwritten these hooks, so the board's own ones are installed last.
	if (d->reg_read)
		port->reg_read = d->reg_read;
	if (d->reg_write)
		port->reg_write = d->reg_write;
	if (d->hook_handle_irq)
		port->hook_handle_irq = d->hook_handle_irq;
	return 0;
}

namespace {

// Picks a slot in order of preference: one that already describes the same hardware, then the
// requested line if unused, then the first unused slot without an I/O address, then any slot of
// unknown type. Null means that the table is full.
serial8250_port *serial8250_find_match_or_unused(uart_port_record *port)
{
	unsigned int n = nr_uarts_in_use();
	for (unsigned int i = 0; i < n; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];
	if (port->line < n) {
		serial8250_port *up = &serial8250_ports[port->line];
		if (up->port.type == PORT_UNKNOWN && up->port.io_base == 0)
			return up;
	}
	for (unsigned int i = 0; i < n; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.io_base == 0)
			return &serial8250_ports[i];
	for (unsigned int i = 0; i < n; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];
	return nullptr;
}

}  // namespace

// Fills a slot from the template t and adds it to the serial core. Returns the line number, or a
// negative error: -EINVAL without a clock, -ENOSPC without a usable slot. The fields are copied
// one by one, so the template need not outlive the call.
int serial8250_register_8250_port(serial8250_port *t)
{
	if (t->port.uartclk == 0)
		return -EINVAL;
	mutex_lock(&serial8250_mutex);
	int ret = -ENOSPC;
	serial8250_port *up = serial8250_find_match_or_unused(&t->port);
	if (up && up->port.type != PORT_8250_CIR) {
		uart_port_record *p = &up->port;
		// A slot with a parent is already known to the serial core, often as the placeholder added
		// at start. It must be removed before its fields change.
		if (p->parent_device)
			uart_remove_one_port(&serial8250_driver_record, p);
		p->io_base = t->port.io_base;
		p->mapped_base = t->port.mapped_base;
		p->irq = t->port.irq;
		p->irq_flags = t->port.irq_flags;
		p->uartclk = t->port.uartclk;
		p->fifo_size = t->port.fifo_size;
		p->reg_shift = t->port.reg_shift;
		p->io_type = t->port.io_type;
		p->uart_flags = t->port.uart_flags | UARTF_BOOT_AUTOCONF;
		up->bugs = t->bugs;
		p->map_base = t->port.map_base;
		p->map_size = t->port.map_size;
		p->board_private = t->port.board_private;
		up->tx_load_size = t->tx_load_size;
		up->capabilities = t->capabilities;
		p->hook_throttle = t->port.hook_throttle;
		p->hook_unthrottle = t->port.hook_unthrottle;
		p->hook_rs485_config = t->port.hook_rs485_config;
		memcpy(p->rs485_settings, t->port.rs485_settings, sizeof(p->rs485_settings));
		up->dma = t->dma;
		// Runs before the type defaults, so a FIFO size given without a load size means filling
		// the whole FIFO. Afterwards tx_load_size is no longer zero and the table value is not
		// used.
		if (!up->tx_load_size && p->fifo_size)
			up->tx_load_size = p->fifo_size;
		if (t->port.parent_device)
			p->parent_device = t->port.parent_device;
		if (skip_txen_test)
			p->uart_flags |= UARTF_NO_TXEN_TEST;
		if (t->port.uart_flags & UARTF_FIXED_TYPE)
			p->type = t->port.type;

		// Replaces the accessors and the interrupt handler, so the template's overrides have to
		// follow it. A null hook in the template keeps what the slot has.
		serial8250_apply_port_defaults(up);
		if (t->port.reg_read)
			p->reg_read = t->port.reg_read;
		if (t->port.reg_write)
			p->reg_write = t->port.reg_write;
		if (t->port.hook_handle_irq)
			p->hook_handle_irq = t->port.hook_handle_irq;
		if (t->port.hook_set_termios)
			p->hook_set_termios = t->port.hook_set_termios;
		if (t->port.hook_set_mctrl)
			p->hook_set_mctrl = t->port.hook_set_mctrl;
		if (t->port.hook_startup)
			p->hook_startup = t->port.hook_startup;
		if (t->port.hook_shutdown)
			p->hook_shutdown = t->port.hook_shutdown;
		if (t->port.hook_power)
			p->hook_power = t->port.hook_power;
		if (t->port.hook_break)
			p->hook_break = t->port.hook_break;
		if (t->divisor_read)
			up->divisor_read = t->divisor_read;
		if (t->divisor_write)
			up->divisor_write = t->divisor_write;

		if (serial8250_isa_config)
			serial8250_isa_config(0, p, nullptr);
		// On success uart_add_one_port gives 0, which is turned into the line number that
		// serial8250_unregister_port takes.
		ret = uart_add_one_port(&serial8250_driver_record, p);
		if (ret == 0)
			ret = static_cast<int>(p->line);
	}
	mutex_unlock(&serial8250_mutex);
	return ret;
}

void serial8250_unregister_port(int line)
{
	serial8250_port *up = &serial8250_ports[line];
	mutex_lock(&serial8250_mutex);
	uart_remove_one_port(&serial8250_driver_record, &up->port);
	// Once the platform device exists, the line is added back as an empty placeholder.
	// UARTF_BOOT_AUTOCONF is cleared first so that adding it does not ask for a probe, and
	// PORT_UNKNOWN lets a later registration reuse the slot.
	if (serial8250_platform_dev) {
		up->port.uart_flags &= ~UARTF_BOOT_AUTOCONF;
		if (skip_txen_test)
			up->port.uart_flags |= UARTF_NO_TXEN_TEST;
		up->port.type = PORT_UNKNOWN;
		up->port.parent_device = serial8250_platform_dev;
		up->capabilities = 0;
		uart_add_one_port(&serial8250_driver_record, &up->port);
	} else {
		up->port.parent_device = nullptr;
	}
	mutex_unlock(&serial8250_mutex);
}

// ---- The receive-trigger attribute ---------------------------------------------------------

int serial8250_rx_trig_show(serial8250_port *up, char *buf)
{
	if (!(up->capabilities & UCAP_FIFO) || up->port.fifo_size <= 1)
		return -EINVAL;
	// The trigger code is in the top two bits of the FCR shadow: with 0x81 on a 16550A the index
	// is 2 and the file shows 8. A zero entry means that the type has no known levels.
	int bytes = serial8250_type_table[up->port.type].rx_trigger_bytes[up->fcr >> 6];
	if (!bytes)
		return -EOPNOTSUPP;
	return snprintf(buf, 4096, "%d\n", bytes);
}

int serial8250_rx_trig_store(serial8250_port *up, const char *buf, size_t count)
{
	if (!count)
		return -EINVAL;
	u8 value;
	char text[16];
	// At most 15 characters are copied, to leave room for the terminating zero that kstrtou8
	// needs.
	size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
	memcpy(text, buf, n);
	text[n] = 0;
	if (kstrtou8(text, 10, &value))
		return -EINVAL;
	tty_port *tport = &up->port.line_state->port;
	// The lock spans the capability checks, the change of the shadow and the register write, so
	// two writers cannot leave up->fcr and the UART with different levels.
	mutex_lock(&tport->mutex);
	int ret;
	const u8 *trig = serial8250_type_table[up->port.type].rx_trigger_bytes;
	if (!(up->capabilities & UCAP_FIFO) || up->port.fifo_size <= 1 || up->fifo_bug) {
		ret = -EINVAL;
	} else if (!trig[0]) {
		ret = -EOPNOTSUPP;
	} else {
		int code;
		// Rounds down to a level the UART has. On a 16550A with levels 1, 4, 8 and 14, a request
		// for 10 gives code 2, which is 8 bytes; 0 gives 1 byte and 200 gives 14.
		if (value < trig[1])
			code = 0;
		else if (value < trig[2])
			code = 1;
		else if (value < trig[3])
			code = 2;
		else
			code = 3;
		// Clearing drops any received bytes still in the FIFO and leaves it disabled. The write of
		// the updated shadow turns it on again with the new level.
		serial8250_clear_fifos(up);
		up->fcr = static_cast<u8>((up->fcr & ~UART_FCR_TRIGGER_MASK) | (code << 6));
		serial_out(up, UART_FCR, up->fcr);
		ret = static_cast<int>(count);
	}
	mutex_unlock(&tport->mutex);
	return ret;
}

// ---- The platform driver and the driver's start --------------------------------------------

int serial8250_platform_probe_data(device *dev, const uart_port_record *p)
{
	serial8250_port templ;
	// The array ends at the first entry whose uart_flags are zero, and a null pointer counts as an
	// empty array.
	for (int i = 0; p && p->uart_flags; p++, i++) {
		// Cleared on each round so that nothing of one entry carries over to the next. line is
		// thus 0: slot 0 is tried first, and the second port finds it taken and moves on to slot
		// 1.
		memset(&templ, 0, sizeof(templ));
		templ.port.io_base = p->io_base;
		templ.port.mapped_base = p->mapped_base;
		templ.port.map_base = p->map_base;
		templ.port.irq = p->irq;
		templ.port.irq_flags = p->irq_flags | (share_irqs ? 0x80 : 0);
		templ.port.uartclk = p->uartclk;
		templ.port.board_private = p->board_private;
		templ.port.reg_shift = p->reg_shift;
		templ.port.io_type = p->io_type;
		templ.port.subport_index = p->subport_index;
		templ.port.uart_flags = p->uart_flags;
		templ.port.type = p->type;
		templ.port.reg_read = p->reg_read;
		templ.port.reg_write = p->reg_write;
		templ.port.hook_set_termios = p->hook_set_termios;
		templ.port.hook_power = p->hook_power;
		templ.port.hook_handle_irq = p->hook_handle_irq;
		templ.port.hook_break = p->hook_break;
		templ.port.parent_device = dev;
		int ret = serial8250_register_8250_port(&templ);
		// A port that cannot be registered is logged and skipped, so the remaining ones still get
		// their chance. The probe as a whole succeeds either way.
		if (ret < 0)
			dev_err(dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
				p->io_base, static_cast<unsigned long long>(p->map_base), p->irq, ret);
	}
	return 0;
}

namespace {

int serial8250_platform_probe(platform_device *pdev)
{
	return serial8250_platform_probe_data(&pdev->dev,
					      static_cast<const uart_port_record *>(dev_get_platdata(&pdev->dev)));
}

int serial8250_platform_remove(platform_device *pdev)
{
	unsigned int n = nr_uarts_in_use();
	// Ports are found by their parent, which serial8250_platform_probe_data set to this device.
	// Ports of other devices are left alone.
	for (unsigned int i = 0; i < n; i++)
		if (serial8250_ports[i].port.parent_device == &pdev->dev)
			serial8250_unregister_port(static_cast<int>(i));
	return 0;
}

int serial8250_platform_suspend(platform_device *pdev, int)
{
	// Goes through the whole table and not nr_uarts_in_use(), so lowering nr_uarts at run time
	// does not leave an active port out. Resume walks the same range.
	for (unsigned int i = 0; i < SERIAL8250_NR_UARTS; i++)
		if (serial8250_ports[i].port.type != PORT_UNKNOWN &&
		    serial8250_ports[i].port.parent_device == &pdev->dev)
			uart_suspend_port(&serial8250_driver_record, &serial8250_ports[i].port);
	return 0;
}

int serial8250_platform_resume(platform_device *pdev)
{
	for (unsigned int i = 0; i < SERIAL8250_NR_UARTS; i++)
		if (serial8250_ports[i].port.type != PORT_UNKNOWN &&
		    serial8250_ports[i].port.parent_device == &pdev->dev)
			serial8250_resume_port(static_cast<int>(i));
	return 0;
}

platform_driver_desc serial8250_platform_driver = {
	.probe = serial8250_platform_probe,
	.remove = serial8250_platform_remove,
	.suspend = serial8250_platform_suspend,
	.resume = serial8250_platform_resume,
	.driver = {.name = "serial8250"},
};

platform_device *serial8250_isa_device;

// The system is going down: what programs wrote to the lines goes out
// before the kernel's last words, which are written to the port directly.
int serial8250_reboot_drain(notifier_entry *, unsigned long, void *)
{
	unsigned int n = nr_uarts_in_use();
	for (unsigned int i = 0; i < n; i++)
		if (serial8250_ports[i].port.type != PORT_UNKNOWN)
			uart_port_drain(&serial8250_ports[i].port, 2 * HZ);
	return NOTIFY_DONE;
}

// First of the reboot steps: a later one may print.
notifier_entry serial8250_reboot_hook = {
	.notifier_call = serial8250_reboot_drain, .next = nullptr, .priority = 0x7fffffff};

// The order matters: the UART driver must be registered before ports can be added, and the
// platform device must exist to be their parent. The platform driver comes last, so that ports
// found by its probe can take over the placeholders.
int serial8250_driver_init()
{
	serial8250_init_port_table();
	printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
	       share_irqs ? "en" : "dis");
	serial8250_driver_record.line_count = SERIAL8250_NR_UARTS;
	int ret = uart_register_driver(&serial8250_driver_record);
	if (ret)
		return ret;

	serial8250_isa_device = platform_device_alloc("serial8250", -1);
	if (!serial8250_isa_device) {
		ret = -ENOMEM;
		goto unreg_uart_drv;
	}
	ret = platform_device_add(serial8250_isa_device);
	if (ret)
		goto put_dev;
	// Set before the loop because it is the parent of the ports added there, and from now on
	// serial8250_unregister_port puts placeholders back.
	serial8250_platform_dev = &serial8250_isa_device->dev;

	{
		unsigned int n = nr_uarts_in_use();
		for (unsigned int i = 0; i < n; i++) {
			serial8250_port *up = &serial8250_ports[i];
			// A port that already has a parent belongs to another device and was added by its own
			// registration.
			if (up->port.parent_device)
				continue;
			up->port.parent_device = serial8250_platform_dev;
			if (skip_txen_test)
				up->port.uart_flags |= UARTF_NO_TXEN_TEST;
			uart_add_one_port(&serial8250_driver_record, &up->port);
		}
	}

	ret = platform_driver_register(&serial8250_platform_driver);
	if (ret == 0) {
		register_reboot_notifier(&serial8250_reboot_hook);
		return 0;
	}
	// platform_device_del undoes the add, and the put below drops the reference from the
	// allocation. When the add itself failed, only the put is needed, hence the separate label.
	platform_device_del(serial8250_isa_device);
put_dev:
	platform_device_put(serial8250_isa_device);
	serial8250_platform_dev = nullptr;
unreg_uart_drv:
	uart_unregister_driver(&serial8250_driver_record);
	return ret;
}
device_initcall(serial8250_driver_init);

}  // namespace

}  // namespace quarn
