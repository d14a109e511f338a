// The serial line after the real start-up: the boot routines run in a test
// task (as the init thread would run them), the 8250 driver finds the
// board's 16550A and its console carries the log; then a small shell-like
// task reads the line the emulated terminal types through N_TTY and
// answers it. Without files the terminals are opened the way the core
// opens them for a file (tty_init_dev, the driver's open).
//
// Linked with --wrap=cpu_idle_loop: runs where the boot task becomes idle.
#include "../../../drivers/tty/serial/8250.h"
#include "../common/capture_console.h"
#include "../sched/test_tasks.h"
#include "console.h"
#include "err.h"
#include "gfp.h"
#include "init.h"
#include "printk.h"
#include "string.h"
#include "test_workqueue.h"
#include "tty.h"
#include "uaccess.h"

extern "C" [[noreturn]] void __real__ZN5quarn13cpu_idle_loopEv();
extern "C" [[noreturn]] void __wrap__ZN5quarn13cpu_idle_loopEv();

namespace quarn {

namespace {

using selftest::check;

void check_text(bool ok, const char *what, const char *expected, const char *actual)
{
	if (!ok)
		printk("FAIL %s: expected \"%s\" got \"%s\"\n", what, expected, actual);
	check(ok, what, 0, 0);
}

void run_boot_routines()
{
	gfp_allowed_mask = 0x1FFFFFF;
	for (initcall_t *fn = initcall_start; fn < initcall0_start; fn++)
		(*fn)();
	for (int level = 0; level < INITCALL_LEVELS; level++)
		for (initcall_t *fn = initcall_level_bounds[level]; fn < initcall_level_bounds[level + 1]; fn++)
			(*fn)();
}

// The boot log: the driver's banner, the probe's report, the console.
void check_boot_lines()
{
	struct {
		const char *text;
		bool wanted;
	} lines[] = {
		{"Serial: 8250/16550 driver, 2 ports, IRQ sharing disabled", true},
		{"ttyS0 at MMIO 0x0 (irq = 104, base_baud = 8250000) is a 16550A", true},
		{"console [ttyS0] enabled", true},
		{"too much work for irq", false},
		{"LSR safety check engaged!", false},
		{"detected caps", false},
	};
	for (auto &l : lines) {
		bool seen = captured_has(l.text);
		if (seen != l.wanted)
			printk("FAIL boot log: \"%s\" %s\n", l.text, l.wanted ? "missing" : "printed");
		check(seen == l.wanted, "boot log line", l.wanted, seen);
	}
	check(serial8250_console.flags & CON_ENABLED, "console enabled", 1, 0);
	check(serial8250_console.index == 0, "console on line 0", 0, serial8250_console.index);
}

// The line attributes of ttyS0 as /sys/class/tty/ttyS0 shows them.
void check_attributes()
{
	tty_port *port = &serial8250_driver_record.lines[0].port;
	struct {
		const char *name;
		const char *value;
	} attrs[] = {{"type", "4\n"},           {"line", "0\n"},     {"irq", "104\n"},
		     {"xmit_fifo_size", "16\n"}, {"uartclk", "132000000\n"}, {"io_type", "2\n"},
		     {"iomem_reg_shift", "2\n"}};
	static char buf[4096];
	for (auto &a : attrs) {
		int n = uart_line_attribute_show(port, a.name, buf);
		bool ok = n > 0 && strcmp(buf, a.value) == 0;
		check_text(ok, a.name, a.value, n > 0 ? buf : "(error)");
	}
	static char active[4096];
	tty_console_active_text(active);
	check_text(strcmp(active, "ttyS0\n") == 0, "console active", "ttyS0\n", active);
}

tty *open_line(int index, int *err)
{
	tty_driver *driver = serial8250_driver_record.terminal_driver;
	mutex_lock(&tty_mutex);
	tty *t = tty_init_dev(driver, index);
	mutex_unlock(&tty_mutex);
	if (IS_ERR(t)) {
		*err = static_cast<int>(PTR_ERR(t));
		return nullptr;
	}
	*err = t->ops->open(t, nullptr);
	tty_unlock(t);
	return t;
}

// Get-settings on the console's line: the speed the console chose.
void check_console_settings(tty *t)
{
	u8 rec[40];
	int ret = tty_mode_ioctl(t, nullptr, 0x540D, reinterpret_cast<unsigned long>(rec));
	check(ret == 0, "get settings", 0, ret);
	u32 cflag;
	memcpy(&cflag, rec + 8, 4);
	u32 expected = console_set_on_cmdline ? 0x1CB2 : 0xCBD;
	check(cflag == expected, "console line c_cflag", static_cast<long>(expected), static_cast<long>(cflag));
}

// The shell: one line from the terminal; "echo X" answers X.
void run_shell(tty *t)
{
	static char line[128];
	memset(line, 0, sizeof(line));
	tty_ldisc *ld = tty_ldisc_ref_wait(t);
	long n = ld->ops->read(t, nullptr, user_ptr<u8>(reinterpret_cast<uintptr_t>(line)), sizeof(line) - 1);
	check(n == 8, "line length", 8, n);
	check_text(strcmp(line, "echo hi\n") == 0, "line read", "echo hi\n", line);
	if (strncmp(line, "echo ", 5) == 0) {
		const char *arg = line + 5;
		long w = ld->ops->write(t, nullptr, reinterpret_cast<const u8 *>(arg), strlen(arg));
		check(w == static_cast<long>(strlen(arg)), "answer written", static_cast<long>(strlen(arg)), w);
	}
	tty_ldisc_deref(ld);
	tty_wait_until_sent(t, 0);
}

int run_tests(void *)
{
	set_addr_limit(KERNEL_ADDR_LIMIT);
	test_workqueue_start();
	capture_console_register();
	run_boot_routines();
	check_boot_lines();
	check_attributes();

	int err;
	tty *t = open_line(0, &err);
	check(t && err == 0, "open ttyS0", 0, err);
	if (t) {
		check(!tty_flag(t, TTYF_IO_ERROR), "ttyS0 usable", 0, 1);
		check_console_settings(t);
		run_shell(t);
	}
	tty *t1 = open_line(1, &err);
	check(t1 && err == 0, "open ttyS1", 0, err);
	if (t1)
		check(tty_flag(t1, TTYF_IO_ERROR), "ttyS1 has no UART: I/O error state", 1, 0);
	return 0;
}

int driver_task(void *)
{
	run_tests(nullptr);
	selftest::finish();
}

}  // namespace

}  // namespace quarn

void __wrap__ZN5quarn13cpu_idle_loopEv()
{
	quarn::selftest::spawn(quarn::driver_task, nullptr, "selftest");
	quarn::schedule();
	__real__ZN5quarn13cpu_idle_loopEv();
}
