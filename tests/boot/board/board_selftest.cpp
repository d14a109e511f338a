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
#include "cp0.h"
#include "io.h"
#include "ioport.h"
#include "sections.h"
#include "irqflags.h"
#include "traps.h"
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
extern irq_chip rb532_group_irq_chip;
int rb532_setup_devices();
extern bool rb532_cf_fitted;
}

// The interrupt core as the dispatcher sees it, wrapped (-Wl,--wrap) so the
// test sees every line handed over: the UART's line reads the byte that
// raised it, the timer's acknowledges the compare interrupt. Volatile: a
// real interrupt changes them behind the test's back.
namespace {
unsigned int handled_lines[8];
volatile int handled_count;
int hardirq_depth;
int handled_outside_bracket;
volatile quarn::u8 uart_byte;
}  // namespace

// Once set, the wrapped entry points also hand on to the interrupt core.
bool forward_to_core;

// The device model is not started this early: the table the board hands
// over is recorded instead (wrapped).
namespace {
int platform_devices_registered;
}  // namespace
extern "C" int __wrap__ZN5quarn20platform_add_devicesEPPNS_15platform_deviceEi(void **, int num)
{
	platform_devices_registered = num;
	return 0;
}

extern "C" int __real__ZN5quarn18generic_handle_irqEj(unsigned int line);
extern "C" void __real__ZN5quarn25irq_enter_hardirq_contextEv();
extern "C" void __real__ZN5quarn24irq_exit_hardirq_contextEv();

extern "C" int __wrap__ZN5quarn18generic_handle_irqEj(unsigned int line)
{
	if (forward_to_core)
		return __real__ZN5quarn18generic_handle_irqEj(line);
	if (hardirq_depth != 1)
		handled_outside_bracket++;
	int n = handled_count;
	if (n < 8) {
		handled_lines[n] = line;
		handled_count = n + 1;
	}
	if (line == quarn::RB532_UART_IRQ)
		uart_byte = quarn::ioread8(quarn::io_fixed(0xB8058000));
	if (line == quarn::MIPS_CPU_TIMER_IRQ)
		quarn::cp0_write_compare(quarn::cp0_read_compare());
	return 0;
}
extern "C" void __wrap__ZN5quarn25irq_enter_hardirq_contextEv()
{
	hardirq_depth++;
	if (forward_to_core)
		__real__ZN5quarn25irq_enter_hardirq_contextEv();
}
extern "C" void __wrap__ZN5quarn24irq_exit_hardirq_contextEv()
{
	hardirq_depth--;
	if (forward_to_core)
		__real__ZN5quarn24irq_exit_hardirq_contextEv();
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

// Interrupts stay off (Status.IE clear): pending lines show in Cause and
// the test hands them to the dispatcher itself.
bool wait_for_cause(quarn::u32 bits)
{
	for (int i = 0; i < 1000000; i++)
		if ((quarn::cp0_read_cause() & bits) == bits)
			return true;
	return false;
}

unsigned int dispatch_one()
{
	int before = handled_count;
	quarn::rb532_irq_dispatch();
	return handled_count > before ? handled_lines[handled_count - 1] : ~0u;
}

void check_dispatch()
{
	using namespace quarn;
	constexpr u32 IP5 = 1u << 13, IP7 = 1u << 15;
	volatile u8 *uart_ier = static_cast<volatile u8 *>(io_fixed(0xB8058004));

	// UART input raises line 104 (group 3, processor line IP5).
	irq_data uart{};
	uart.line = RB532_UART_IRQ;
	rb532_group_irq_chip.unmask(&uart);
	check((cp0_read_status() & IP5) != 0, "unmasking line 104 enables IP5", 1, 0);
	*uart_ier = 0x01;
	check(wait_for_cause(IP5), "received byte raises IP5", 1, 0);
	unsigned int line = dispatch_one();
	check(line == RB532_UART_IRQ, "UART input dispatched as line 104", RB532_UART_IRQ, line);
	check(uart_byte == 'x', "the handler read the byte", 'x', uart_byte);

	// The timer and the UART pending together: the timer first.
	cp0_status_set(IP7);
	cp0_write_compare(cp0_read_count() + 200);
	check(wait_for_cause(IP5 | IP7), "timer and UART both pending", 1, 0);
	line = dispatch_one();
	check(line == MIPS_CPU_TIMER_IRQ, "the timer is served first", MIPS_CPU_TIMER_IRQ, line);
	line = dispatch_one();
	check(line == RB532_UART_IRQ, "then the group", RB532_UART_IRQ, line);
	check(uart_byte == 'y', "the second byte", 'y', uart_byte);
	check(handled_outside_bracket == 0, "every line inside the hard-interrupt bracket", 0,
	      handled_outside_bracket);
	cp0_status_clear(IP7);

	// The same through the exception entry: interrupts on, and the third
	// byte arrives as a real interrupt.
	int before = handled_count;
	local_irq_enable();
	for (int i = 0; i < 1000000 && handled_count == before; i++)
		;
	local_irq_disable();
	line = handled_count > before ? handled_lines[handled_count - 1] : ~0u;
	check(line == RB532_UART_IRQ, "the exception entry dispatches line 104", RB532_UART_IRQ, line);
	check(uart_byte == 'z', "the third byte", 'z', uart_byte);

	// The UART's was the only unmasked source of group 3.
	*uart_ier = 0;
	rb532_group_irq_chip.mask(&uart);
	check((cp0_read_status() & IP5) == 0, "masking the last source disables IP5", 0,
	      cp0_read_status() & IP5);
}

// A handler installed through the interrupt core on line 104: the fourth
// byte reaches it through the exception entry, the dispatcher, the core's
// flow handler and the chip.
volatile int core_handler_runs;
volatile quarn::u8 core_handler_byte;

int uart_test_handler(unsigned int, void *cookie)
{
	core_handler_runs = core_handler_runs + 1;
	core_handler_byte = quarn::ioread8(quarn::io_fixed(0xB8058000));
	return cookie == &core_handler_runs ? quarn::IRQ_CLAIMED : quarn::IRQ_IGNORED;
}

quarn::irq_action uart_test_action = {
	.handler = uart_test_handler,
	.cookie = const_cast<int *>(&core_handler_runs),
	.name = "test-uart",
};

void check_core_handler()
{
	using namespace quarn;
	forward_to_core = true;
	int result = setup_irq(RB532_UART_IRQ, &uart_test_action);
	check(result == 0, "handler installed on line 104", 0, result);
	check((cp0_read_status() & (1u << 13)) != 0, "installing it unmasks the line", 1, 0);

	*static_cast<volatile u8 *>(io_fixed(0xB8058004)) = 0x01;
	local_irq_enable();
	for (int i = 0; i < 1000000 && !core_handler_runs; i++)
		;
	local_irq_disable();
	*static_cast<volatile u8 *>(io_fixed(0xB8058004)) = 0;
	check(core_handler_runs == 1, "the handler ran once", 1, core_handler_runs);
	check(core_handler_byte == 'w', "with the fourth byte", 'w', core_handler_byte);
	check(kstat_irqs(RB532_UART_IRQ) == 1, "the line's count", 1, kstat_irqs(RB532_UART_IRQ));
	forward_to_core = false;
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
	const bool user_map = loader_passed("mem=16M@0");

	char *command_line = nullptr;
	mips_arch_setup(&command_line);
	mips_trap_init();
	if (user_map) {
		check_text("command line",
			   " console=ttyS0,115200 mem=16M@0 mem=16M@16M rd_size=1M rd_start=0x80800000 ",
			   boot_cmdline_text);
		check_logged("User-defined physical RAM map:\n memory: 02000000 @ 00000000 (usable)\n");
		check_logged("Initial ramdisk at: 0x80800000 (1048576 bytes)\n");
		check(initrd_below_start_ok == 1, "the RAM disk is reserved", 1, initrd_below_start_ok);
	} else {
		check_text("command line",
			   rb532a ? " board=500r5 console=ttyS0,115200 " : " console=ttyS0,115200 ",
			   boot_cmdline_text);
		check_not_logged("User-defined physical RAM map:");
		check_logged("Initrd not found or empty - disabling initrd\n");
	}
	check(command_line && !strcmp(command_line, boot_cmdline_text), "architecture's copy", 1,
	      command_line && !strcmp(command_line, boot_cmdline_text));
	check(mips_machtype == (rb532a ? 1ul : 0ul), "mips_machtype", rb532a, mips_machtype);
	check(idt_cpu_freq == (rb532a ? 200000000u : 132000000u), "idt_cpu_freq",
	      rb532a ? 200000000 : 132000000, idt_cpu_freq);
	check_logged("Determined physical RAM map:\n memory: 01fffa00 @ 00000400 (usable)\n");
	check(boot_mem_map.nr_map == 1, "regions: the image lies inside the RAM", 1,
	      boot_mem_map.nr_map);
	{
		// The RAM resource holds the image's: "Kernel code" from the
		// image's first byte (its load address) to the end of its code.
		auto kernel_phys = [](const char *addr) { return u32(uintptr_t(addr)) - 0x80000000u; };
		const resource *ram = iomem_resource.child;
		const resource *code = ram ? ram->child : nullptr;
		const u32 ram_start = user_map ? 0 : 0x400;
		check(ram && !strcmp(ram->name, "System RAM") && ram->start == ram_start, "System RAM resource",
		      ram_start, ram ? long(ram->start) : -1);
		check(code && !strcmp(code->name, "Kernel code") && code->start == kernel_phys(image_base),
		      "Kernel code starts at the image", long(kernel_phys(image_base)), code ? long(code->start) : -1);
		check(code && code->end == kernel_phys(text_end) - 1, "Kernel code ends with the code",
		      long(kernel_phys(text_end) - 1), code ? long(code->end) : -1);
	}

	irq_descs_early_init();
	mips_init_irq();
	check_logged("Initializing IRQ's: 168 out of 256\n");

	// The board's part of the time set-up; registering the devices needs
	// the time core, which this test does not start.
	rb532_time_init();
	check_logged(rb532a ? "calculating r4koff... 000c3500(800000)\n"
			    : "calculating r4koff... 00080e80(528000)\n");
	check_logged(rb532a ? "CPU frequency 400.00 MHz\n" : "CPU frequency 264.00 MHz\n");
	check(cp0_count_frequency == idt_cpu_freq, "count rate", idt_cpu_freq, cp0_count_frequency);
	int result = cp0_compare_int_usable();
	check(result == 1, "compare interrupt usable", 1, result);

	result = run_boot_option("lpj=", "250000");
	check(result == 1, "lpj= is consumed", 1, result);
	delay_calibrate();
	check_logged("Calibrating delay loop (skipped) preset value.. 125.00 BogoMIPS (lpj=250000)\n");
	check(loops_per_jiffy == 250000, "loops_per_jiffy", 250000, loops_per_jiffy);
	size_t before = captured_length();
	delay_calibrate();
	check(captured_length() == before, "a second calibration logs nothing", before,
	      captured_length());

	check(rb532_gpio_read_level(nullptr, RB532_GPIO_NAND_READY) == 0x100, "NAND ready pin",
	      0x100, rb532_gpio_read_level(nullptr, RB532_GPIO_NAND_READY));

	check_dispatch();
	check_core_handler();

	// The device set-up: no CompactFlash slot on this board, the latch
	// set for the NAND flash (the model shows what the latch holds).
	result = rb532_setup_devices();
	check(result == 0, "device set-up", 0, result);
	check(!rb532_cf_fitted, "no CompactFlash slot", 0, rb532_cf_fitted);
	check(platform_devices_registered == 6, "the table without the CompactFlash slot", 6,
	      platform_devices_registered);
	u8 latch_expected = rb532a ? 0x28 : 0x29;
	check(get_latch_u5() == latch_expected, "latch copy", latch_expected, get_latch_u5());
	u8 latch_seen = ioread8(io_fixed(0xB9C00000));
	check(latch_seen == latch_expected, "latch outputs", latch_expected, latch_seen);

	result = run_boot_option("kmac=", "00:0c:42:00:00:01");
	check(result == 0, "a valid kmac= is not consumed", 0, result);
	check_logged("korina mac = 00:0c:42:00:00:01\n");
	result = run_boot_option("kmac=", "zz");
	check(result == -22, "kmac=zz", -22, result);
	check_logged("korina mac = zz\nInvalid mac\n");

	printk("%d passed, %d failed\n", passed, failed);
	char command[] = "";
	mips_machine_restart(command);
}
