// Self-test kernel for panic: "panic=3" from the command line, through the
// built-in parameter table, makes a panic wait 3 seconds and restart the
// machine. The emulator checks the messages and sees the reset.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../common/test_console.h"
#include "init.h"
#include "machine.h"
#include "moduleparam.h"
#include "panic.h"
#include "printk.h"
#include "types.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

void __wrap_boot_main_sequence()
{
	using namespace quarn;

	test_console_register();
	// The board set-up, which the wrapped start routine skips, would
	// install this.
	mips_machine_restart_hook = rb532_machine_restart;
	char words[] = "panic=3";
	const auto *params = reinterpret_cast<const module_param_entry *>(param_table_start);
	unsigned int count = static_cast<unsigned int>(param_table_end - param_table_start) /
			     sizeof(module_param_entry);
	param_parse_argument_string("Booting kernel", words, params, count, -1, -1, nullptr, nullptr);
	printk("panic_timeout is %d\n", panic_timeout);
	panic("from the self-test");
}
