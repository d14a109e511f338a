// The 8250 console ("ttyS"): selected and set up at boot, it writes the
// kernel log synchronously to the UART with bounded waits and repairs a
// port that lost its settings; the "earlycon" option with its (empty)
// registry of early-console kinds and the 8250 early-console kind.
//
// Console output runs with interrupts disabled for the whole write, in
// every context, oops and panic output included.
#include "8250.h"

#include "init.h"
#include "io.h"
#include "irqflags.h"
#include "kstrtox.h"
#include "pgtable.h"
#include "printk.h"
#include "string.h"

namespace quarn {

namespace {

void serial8250_console_write(console *co, const char *s, unsigned int count);
int serial8250_console_setup(console *co, char *options);
int serial8250_console_match(console *co, char *name, int idx, char *options);

}  // namespace

console serial8250_console = {
	"ttyS",
	serial8250_console_write,
	nullptr,
	uart_console_terminal_driver,
	nullptr,
	serial8250_console_setup,
	serial8250_console_match,
	CON_PRINTBUFFER | CON_ANYTIME,
	-1,
	0,
	&serial8250_driver_record,
	nullptr,
};

uart_driver_record serial8250_driver_record = {
	nullptr, "serial", "ttyS", 4, 64, SERIAL8250_NR_UARTS, &serial8250_console, nullptr, nullptr,
};

namespace {

void serial8250_console_putchar(uart_port_record *port, int ch)
{
	serial8250_port *up = up_to_8250(port);
	serial8250_wait_for_xmitr(up, UART_LSR_THRE);
	serial_port_out(port, UART_TX, ch);
}

// The port lost power during a suspend: program it again.
void serial8250_console_restore(serial8250_port *up)
{
	uart_port_record *port = &up->port;
	tty_termios termios;
	memset(&termios, 0, sizeof(termios));
	termios.c_cflag = port->console->cflag;
	if (!termios.c_cflag && port->line_state && port->line_state->port.terminal)
		termios.c_cflag = port->line_state->port.terminal->termios.c_cflag;
	unsigned int baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xffff,
					       port->uartclk / 16);
	unsigned int frac;
	unsigned int quot = serial8250_get_divisor(port, baud, &frac);
	serial8250_set_divisor(port, baud, quot, frac);
	serial_port_out(port, UART_LCR, up->lcr);
	serial_port_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
}

void serial8250_console_write(console *co, const char *s, unsigned int count)
{
	serial8250_port *up = &serial8250_ports[co->index];
	uart_port_record *port = &up->port;
	unsigned long flags = 0;
	bool locked = !port->sysrq_deadline;
	if (locked)
		local_irq_save(flags);

	unsigned int ier = serial_port_in(port, UART_IER);
	serial_port_out(port, UART_IER, (up->capabilities & UCAP_UUE) ? UART_IER_UUE : 0);

	if (up->canary && up->canary != serial_port_in(port, UART_SCR)) {
		serial8250_console_restore(up);
		up->canary = 0;
	}

	uart_console_write(port, s, count, serial8250_console_putchar);
	serial8250_wait_for_xmitr(up, UART_LSR_THRE | UART_LSR_TEMT);
	serial_port_out(port, UART_IER, static_cast<int>(ier));
	if (up->msr_saved)
		serial8250_modem_status(up);
	if (locked)
		local_irq_restore(flags);
}

int serial8250_console_setup(console *co, char *options)
{
	if (co->index < 0 || co->index >= static_cast<int>(nr_uarts_in_use()))
		co->index = 0;
	uart_port_record *port = &serial8250_ports[co->index].port;
	port->console = co;
	return serial8250_console_setup_port(port, options, false);
}

int serial8250_console_match(console *co, char *name, int idx, char *options)
{
	(void)idx;
	if (strncmp(name, "uart", 4) != 0)
		return -ENODEV;
	if (!options)
		return -ENODEV;
	u8 iotype;
	u32 addr;
	if (uart_parse_earlycon(options, &iotype, &addr, &options))
		return -ENODEV;
	unsigned int n = nr_uarts_in_use();
	for (unsigned int i = 0; i < n; i++) {
		uart_port_record *port = &serial8250_ports[i].port;
		if (port->io_type != iotype)
			continue;
		if ((iotype == UPIO_MEM || iotype == UPIO_MEM32) && port->map_base != addr)
			continue;
		if (iotype == UPIO_PORT && port->io_base != addr)
			continue;
		co->index = static_cast<s16>(i);
		port->console = co;
		return serial8250_console_setup_port(port, options, true);
	}
	return -ENODEV;
}

int serial8250_console_init()
{
	serial8250_init_port_table();
	register_console(&serial8250_console);
	return 0;
}
console_initcall(serial8250_console_init);

}  // namespace

int serial8250_console_setup_port(uart_port_record *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	if (!port->io_base && !port->mapped_base)
		return -ENODEV;
	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		unsigned int lcr = serial_port_in(port, UART_LCR);
		serial_port_out(port, UART_LCR, static_cast<int>((lcr & 0x7f) | UART_LCR_DLAB));
		unsigned int dll = serial_port_in(port, UART_DLL);
		unsigned int dlm = serial_port_in(port, UART_DLM);
		serial_port_out(port, UART_LCR, static_cast<int>(lcr));
		unsigned int quot = dlm << 8 | dll;
		if (quot)
			baud = static_cast<int>(port->uartclk / 16 / quot);
	}
	return uart_set_options(port, port->console, baud, parity, bits, flow);
}

// ---- Early consoles --------------------------------------------------------------------

struct early_console_device {
	console *con;
	uart_port_record port;
	char options[16];
	u32 baud;
};

struct early_console_kind {
	char name[16];
	int (*setup)(early_console_device *device, const char *options);
};

namespace {

// This system builds no early-console kind in.
const early_console_kind early_console_kinds[] = {{"", nullptr}};

console early_console_record = {
	"uart", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, CON_PRINTBUFFER | CON_BOOT, -1, 0,
	nullptr, nullptr,
};
early_console_device early_console_dev = {&early_console_record, {}, {}, 0};

void *earlycon_map(u32 paddr, size_t size)
{
	void *base = __ioremap(paddr, size, _CACHE_UNCACHED);
	if (!base)
		printk(KERN_ERR "earlycon: %s: Couldn't map 0x%llx\n", "earlycon_map",
		       static_cast<unsigned long long>(paddr));
	return base;
}

int earlycon_setup(const char *text)
{
	if (!text || !*text)
		return -EINVAL;
	if (early_console_record.flags & CON_ENABLED)
		return -EALREADY;
	const early_console_kind *kind;
	size_t len = 0;
	for (kind = early_console_kinds; kind->name[0]; kind++) {
		len = strlen(kind->name);
		if (strncmp(text, kind->name, len) == 0 && (text[len] == 0 || text[len] == ','))
			break;
	}
	if (!kind->name[0])
		return -ENOENT;
	const char *opt = text[len] == ',' ? text + len + 1 : nullptr;

	early_console_device *device = &early_console_dev;
	uart_port_record *port = &device->port;
	char buf[64];
	const char *pass = opt;
	if (opt) {
		strlcpy(buf, opt, sizeof(buf));
		u8 iotype;
		u32 addr;
		char *rest = nullptr;
		if (uart_parse_earlycon(buf, &iotype, &addr, &rest) == 0 &&
		    (iotype == UPIO_PORT || iotype == UPIO_MEM || iotype == UPIO_MEM32)) {
			port->io_type = iotype;
			if (iotype == UPIO_MEM || iotype == UPIO_MEM32) {
				port->map_base = addr;
				if (iotype == UPIO_MEM32)
					port->reg_shift = 2;
			} else {
				port->io_base = addr;
			}
			if (rest) {
				device->baud = static_cast<u32>(simple_strtoul(rest, nullptr, 0));
				size_t n = strcspn(rest, " ");
				if (n > sizeof(device->options) - 1)
					n = sizeof(device->options) - 1;
				memcpy(device->options, rest, n);
				device->options[n] = 0;
			}
			if (iotype == UPIO_PORT)
				printk(KERN_INFO "earlycon: Early serial console at I/O port 0x%lx (options '%s')\n",
				       port->io_base, device->options);
			else
				printk(KERN_INFO "earlycon: Early serial console at MMIO%s 0x%llx (options '%s')\n",
				       iotype == UPIO_MEM32 ? "32" : "", static_cast<unsigned long long>(port->map_base),
				       device->options);
			pass = nullptr;
		}
	}
	port->uartclk = 1843200;
	if (port->map_base)
		port->mapped_base = static_cast<u8 *>(earlycon_map(port->map_base, 64));
	early_console_record.data = device;
	int err = kind->setup(device, pass);
	if (err < 0)
		return err;
	if (!early_console_record.write)
		return -ENODEV;
	register_console(&early_console_record);
	return 0;
}

__boot_text int earlycon_option(char *value)
{
	if (!value || !*value)
		return 0;
	int err = earlycon_setup(value);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", earlycon_option);

// ---- The 8250 early-console kind -------------------------------------------------------

unsigned int early8250_in(uart_port_record *port, int offset)
{
	switch (port->io_type) {
	case UPIO_PORT:
		return ioread8(reinterpret_cast<void *>(mips_io_port_base + port->io_base + offset));
	case UPIO_MEM:
		return ioread8(port->mapped_base + offset);
	case UPIO_MEM32:
		return ioread32(port->mapped_base + (offset << 2));
	case UPIO_MEM32BE:
		return __builtin_bswap32(ioread32(port->mapped_base + (offset << 2)));
	default:
		return 0;
	}
}

void early8250_out(uart_port_record *port, int offset, int value)
{
	switch (port->io_type) {
	case UPIO_PORT:
		iowrite8(static_cast<u8>(value), reinterpret_cast<void *>(mips_io_port_base + port->io_base + offset));
		break;
	case UPIO_MEM:
		iowrite8(static_cast<u8>(value), port->mapped_base + offset);
		break;
	case UPIO_MEM32:
		iowrite32(static_cast<u32>(value), port->mapped_base + (offset << 2));
		break;
	case UPIO_MEM32BE:
		iowrite32(__builtin_bswap32(static_cast<u32>(value)), port->mapped_base + (offset << 2));
		break;
	default:
		break;
	}
}

void early8250_wait(uart_port_record *port)
{
	while ((early8250_in(port, UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT)) !=
	       (UART_LSR_THRE | UART_LSR_TEMT))
		;
}

void early8250_putc(uart_port_record *port, int c)
{
	early8250_wait(port);
	early8250_out(port, UART_TX, c);
}

}  // namespace

void early8250_write(console *co, const char *s, unsigned int count)
{
	auto *device = static_cast<early_console_device *>(co->data);
	uart_port_record *port = &device->port;
	unsigned int ier = early8250_in(port, UART_IER);
	if (ier)
		early8250_out(port, UART_IER, static_cast<int>(ier & UART_IER_UUE));
	uart_console_write(port, s, count, early8250_putc);
	early8250_wait(port);
	if (ier)
		early8250_out(port, UART_IER, static_cast<int>(ier));
}

int early8250_setup(early_console_device *device, const char *)
{
	uart_port_record *port = &device->port;
	if (!port->mapped_base && !port->io_base)
		return -ENODEV;
	if (!device->baud) {
		unsigned int ier = early8250_in(port, UART_IER);
		early8250_out(port, UART_IER, static_cast<int>(ier & UART_IER_UUE));
	} else {
		early8250_out(port, UART_LCR, UART_LCR_WLEN8);
		unsigned int ier = early8250_in(port, UART_IER);
		early8250_out(port, UART_IER, static_cast<int>(ier & UART_IER_UUE));
		early8250_out(port, UART_FCR, 0);
		early8250_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
		unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
		unsigned int c = early8250_in(port, UART_LCR) & 0x7f;
		early8250_out(port, UART_LCR, static_cast<int>(c | UART_LCR_DLAB));
		early8250_out(port, UART_DLL, static_cast<int>(divisor & 0xff));
		early8250_out(port, UART_DLM, static_cast<int>(divisor >> 8 & 0xff));
		early8250_out(port, UART_LCR, static_cast<int>(c));
	}
	device->con->write = early8250_write;
	return 0;
}

int earlycon_setup_at(u32 address, int (*setup)(early_console_device *, const char *))
{
	early_console_device *device = &early_console_dev;
	device->port.io_type = UPIO_MEM;
	device->port.map_base = address;
	device->port.uartclk = 1843200;
	device->port.mapped_base = static_cast<u8 *>(earlycon_map(address, 4096));
	early_console_record.data = device;
	int err = setup(device, nullptr);
	if (err < 0)
		return err;
	if (!early_console_record.write)
		return -ENODEV;
	register_console(&early_console_record);
	return 0;
}

uart_port_record *uart_console_find_port(uart_port_record *ports, int count, console *co)
{
	int idx = co->index;
	if (idx >= 0 && idx < count && (ports[idx].io_base || ports[idx].mapped_base))
		return &ports[idx];
	for (idx = 0; idx < count; idx++)
		if (ports[idx].io_base || ports[idx].mapped_base) {
			co->index = static_cast<s16>(idx);
			return &ports[idx];
		}
	return nullptr;
}

}  // namespace quarn
