// Self-test kernel for the RB532 board code, run on the RB532 and the
// RB532A: the architecture set-up turns the loader's words into the
// command line and finds the RAM, the interrupt set-up and the time set-up
// log their lines, "lpj=" skips the calibration, and a restart ends the run
// through the reset register. Expected values follow the variant the
// loader names.
//
// Linked with --wrap=boot_main_sequence: runs right after the kernel entry.
#include "../common/capture_console.h"
#include "../common/test_console.h"
#include "bootinfo.h"
#include "cp0_timer.h"
#include "delay.h"
#include "init.h"
#include "irq.h"
#include "machine.h"
#include "printk.h"
#include "rb532.h"
#include "setup.h"
#include "string.h"

extern "C" [[noreturn]] void __wrap_boot_main_sequence();

namespace quarn {
int rb532_gpio_read_level(struct gpiochip *chip, unsigned int pin);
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
	printk("FAIL %s: expected %ld (%#lx) got %ld (%#lx)\n", name, expected, expected, actual,
	       actual);
}

void check_logged(const char *text)
{
	if (captured_has(text)) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL the log lacks \"%s\"\n", text);
}

void check_not_logged(const char *text)
{
	if (!captured_has(text)) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL the log holds \"%s\"\n", text);
}

void check_text(const char *name, const char *expected, const char *actual)
{
	if (!strcmp(expected, actual)) {
		passed++;
		return;
	}
	failed++;
	printk("FAIL %s: expected \"%s\" got \"%s\"\n", name, expected, actual);
}

bool loader_passed(const char *word)
{
	char **argv = reinterpret_cast<char **>(fw_arg1);
	for (unsigned long i = 0; i < fw_arg0; i++)
		if (!strcmp(argv[i], word))
			return true;
	return false;
}

// What the main option pass does with a word the parameter table does not
// know: the option table's handler gets the text after the option.
int run_boot_option(const char *option, const char *value)
{
	static char text[64];
	strlcpy(text, value, sizeof(text));
	for (const boot_setup_entry *e = boot_setup_table; e < boot_setup_end; e++)
		if (!strcmp(e->str, option))
			return e->setup_func(text);
	return -1;
}

}  // namespace

void __wrap_boot_main_sequence()
{
	test_console_register();
	capture_console_register();

	const bool rb532a = loader_passed("board=500r5");

	char *command_line = nullptr;
	mips_arch_setup(&command_line);
	check_text("command line", rb532a ? " board=500r5 console=ttyS0,115200 " : " console=ttyS0,115200 ",
		   boot_cmdline_text);
	check(command_line && !strcmp(command_line, boot_cmdline_text), "architecture's copy", 1,
	      command_line && !strcmp(command_line, boot_cmdline_text));
	check(mips_machtype == (rb532a ? 1ul : 0ul), "mips_machtype", rb532a, mips_machtype);
	check(idt_cpu_freq == (rb532a ? 200000000u : 132000000u), "idt_cpu_freq",
	      rb532a ? 200000000 : 132000000, idt_cpu_freq);
	check_logged("Determined physical RAM map:\n memory: 01fffa00 @ 00000400 (usable)\n");
	check(boot_mem_map.nr_map == 1, "regions: the image lies inside the RAM", 1,
	      boot_mem_map.nr_map);
	check_logged("Initrd not found or empty - disabling initrd\n");
	check_not_logged("User-defined physical RAM map:");

	mips_init_irq();
	check_logged("Initializing IRQ's: 168 out of 256\n");

	mips_time_init();
	check_logged(rb532a ? "calculating r4koff... 000c3500(800000)\n"
			    : "calculating r4koff... 00080e80(528000)\n");
	check_logged(rb532a ? "CPU frequency 400.00 MHz\n" : "CPU frequency 264.00 MHz\n");
	check(cp0_count_frequency == idt_cpu_freq, "count rate", idt_cpu_freq, cp0_count_frequency);
	check(cp0_compare_int_usable() == 1, "compare interrupt usable", 1, cp0_compare_int_usable());

	check(run_boot_option("lpj=", "250000") == 1, "lpj= is consumed", 1, 0);
	delay_calibrate();
	check_logged("Calibrating delay loop (skipped) preset value.. 125.00 BogoMIPS (lpj=250000)\n");
	check(loops_per_jiffy == 250000, "loops_per_jiffy", 250000, loops_per_jiffy);
	size_t before = captured_length();
	delay_calibrate();
	check(captured_length() == before, "a second calibration logs nothing", before,
	      captured_length());

	check(rb532_gpio_read_level(nullptr, RB532_GPIO_NAND_READY) == 0x100, "NAND ready pin",
	      0x100, rb532_gpio_read_level(nullptr, RB532_GPIO_NAND_READY));

	printk("%d passed, %d failed\n", passed, failed);
	char command[] = "";
	mips_machine_restart(command);
}
