// The RB532's UART as the 8250 driver's line 0: byte registers 4 bytes
// apart in the uncached segment, interrupt line 104, clocked by the CPU
// clock, its type left to the driver's probe.
#include "init.h"
#include "rb532.h"
#include "rc32434.h"
#include "serial_8250.h"

namespace quarn {

__boot_text int rb532_serial_setup()
{
	uart_port_record port = {};
	port.mapped_base = reinterpret_cast<u8 *>(RC32434_UART0);
	port.irq = RB532_UART_IRQ;
	port.reg_shift = 2;
	port.io_type = UPIO_MEM;
	port.uart_flags = UARTF_BOOT_AUTOCONF;
	port.type = 0;
	port.uartclk = idt_cpu_freq;
	port.line = 0;
	return serial8250_setup_board_port(&port);
}
arch_initcall(rb532_serial_setup);

}  // namespace quarn
