// Figures of the kernel log, counted in emulated instructions (CP0 Count
// ticks once per two instructions): a printk into the log alone, with one
// console that discards its text, and a fragment joined in the
// continuation buffer.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../../tests/boot/common/test_console.h"
#include "console.h"
#include "cp0.h"
#include "printk.h"
#include "setup.h"
#include "types.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace {

using namespace quarn;

constexpr unsigned int ROUNDS = 256;

template <typename Body>
unsigned long instructions_per_call(Body body)
{
	u32 start = cp0_read_count();
	for (unsigned int i = 0; i < ROUNDS; i++)
		body(i);
	return 2UL * (cp0_read_count() - start) / ROUNDS;
}

void discard(console *, const char *, unsigned int) {}

console null_console = {
	.name = "null",
	.write = discard,
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.match = nullptr,
	.flags = 0,
	.index = -1,
	.cflag = 0,
	.data = nullptr,
	.next = nullptr,
};

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

}  // namespace

void __wrap_boot_main_sequence()
{
	unsigned long alone = instructions_per_call(
		[](unsigned int i) { printk(KERN_INFO "a line of about forty characters %u\n", i); });
	unsigned long fragments = instructions_per_call([](unsigned int i) {
		printk(KERN_INFO "part one %u ", i);
		printk(KERN_CONT "part two\n");
	});
	register_console(&null_console);
	unsigned long with_console = instructions_per_call(
		[](unsigned int i) { printk(KERN_INFO "a line of about forty characters %u\n", i); });
	unregister_console(&null_console);

	test_console_register();
	printk("printk into the log: %lu instructions\n", alone);
	printk("printk with one console: %lu instructions\n", with_console);
	printk("printk of a line in two fragments: %lu instructions\n", fragments);
	printk("1 passed, 0 failed\n");
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	arch_halt();
}
