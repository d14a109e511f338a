// Self-test kernel for the kernel log and the consoles: messages printed
// before any console exists are kept and replayed, levels and fragments
// come out as lines, and the console level keeps debug messages off the
// consoles. The polled test console shows everything on the serial line.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../common/test_console.h"
#include "console.h"
#include "printk.h"
#include "setup.h"
#include "string.h"
#include "types.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace quarn {
extern u64 log_next_seq;
}

namespace {

using namespace quarn;

int passed, failed;

void check(bool ok, const char *name, long expected, long actual)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected %ld got %ld\n", name, expected, actual);
}

// A console that keeps what it was given.
char captured[4096];
size_t captured_len;

void capture_write(console *, const char *text, unsigned int len)
{
	for (unsigned int i = 0; i < len && captured_len < sizeof(captured) - 1; i++)
		captured[captured_len++] = text[i];
	captured[captured_len] = 0;
}

console capture_console = {
	.name = "capture",
	.write = capture_write,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = [](console *, char *, int, char *) { return 0; },
	.flags = CON_PRINTBUFFER,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

bool captured_has(const char *text)
{
	return strstr(captured, text) != nullptr;
}

volatile quarn::u32 *const uart = reinterpret_cast<volatile quarn::u32 *>(0xB8058000);
volatile quarn::u32 *const reset_register = reinterpret_cast<volatile quarn::u32 *>(0xB8008000);

}  // namespace

void __wrap_boot_main_sequence()
{
	// Nothing is registered yet: these wait in the log.
	printk(KERN_INFO "first line from printk\n");
	printk(KERN_DEBUG "a debug line stays off the consoles\n");
	printk(KERN_WARNING "joined ");
	printk(KERN_CONT "from two fragments\n");
	check(log_next_seq == 3, "records stored before any console", 3,
	      static_cast<long>(log_next_seq));

	register_console(&capture_console);
	check(captured_has("first line from printk\n"), "the new console replays the log", 1, 0);
	check(captured_has("joined from two fragments\n"), "fragments become one line", 1, 0);
	check(!captured_has("debug line"), "debug messages stay off the consoles", 0, 1);
	check(captured_has("console [capture0] enabled\n"), "registration is reported", 1, 0);

	size_t before = captured_len;
	printk("%d%s\n", 42, " printed at the default level");
	check(captured_has("42 printed at the default level\n"), "a new record reaches the console",
	      1, 0);
	check(captured_len > before, "only the new record is added", 1, 0);

	// The test console replays from the start, so the serial line shows
	// the first message although it was printed before it existed.
	test_console_register();
	check(unregister_console(&capture_console) == 0, "unregistering a registered console", 0, 1);
	check(unregister_console(&capture_console) == 1, "unregistering it again", 1, 0);

	printk("%d passed, %d failed\n", passed, failed);

	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	arch_halt();
}
