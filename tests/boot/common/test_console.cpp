// A test-only console that writes the RC32434 UART by polling, for test
// kernels that run before the serial driver exists. Add this file to a
// test kernel's SOURCES: it registers itself at the early initcall level,
// or at once when the test calls test_console_register(); either way it
// replays the whole log, so the output starts with the first message.
//
// It takes every "console=" entry and needs no set-up: the boot loader
// leaves the UART ready. Polling works with interrupts off and during an
// oops, so it needs no lock of its own.
#include "console.h"
#include "init.h"
#include "test_console.h"
#include "types.h"

namespace quarn {

namespace {

// The UART's registers are 4 bytes apart, reached through the uncached
// segment.
volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
constexpr int UART_THR = 0;
constexpr int UART_LSR = 5;
constexpr u32 LSR_THRE = 0x20;

void test_console_put(char c)
{
	while (!(uart[UART_LSR] & LSR_THRE))
		;
	uart[UART_THR] = static_cast<u8>(c);
}

void test_console_write(console *, const char *text, unsigned int len)
{
	for (unsigned int i = 0; i < len; i++) {
		if (text[i] == '\n')
			test_console_put('\r');
		test_console_put(text[i]);
	}
}

int test_console_match(console *, char *, int, char *)
{
	return 0;
}

console test_console = {
	.name = "polled",
	.write = test_console_write,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = test_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

int test_console_init()
{
	test_console_register();
	return 0;
}
early_initcall(test_console_init);

}  // namespace

void test_console_register()
{
	register_console(&test_console);
}

void test_console_unregister()
{
	unregister_console(&test_console);
}

}  // namespace quarn
