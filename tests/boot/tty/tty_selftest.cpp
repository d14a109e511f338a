// The serial line after the real start-up: the init thread has run the
// boot routines, the 8250 driver found the board's 16550A and its console
// carries the log; then a small shell-like body reads the line the
// emulated terminal types on /dev/console through N_TTY and answers it,
// and kernel threads made session leaders check the session rules. Until
// device nodes exist, files of the terminal numbers are opened through the
// terminal file operations directly, on inodes that carry the numbers.
//
// Linked with --wrap=root_prepare_and_mount: runs in the init thread where
// it would mount the root (the test archive has no /init).
#include "../../../drivers/tty/serial/8250.h"
#include "../common/selftest_check.h"
#include "capability.h"
#include "console.h"
#include "cred.h"
#include "device.h"
#include "err.h"
#include "completion.h"
#include "exit.h"
#include "file.h"
#include "pid.h"
#include "syscalls.h"
#include "task.h"
#include "gfp.h"
#include "init.h"
#include "printk.h"
#include "serial_core.h"
#include "signal.h"
#include "string.h"
#include "syslog.h"
#include "tty.h"
#include "uaccess.h"
#include "vfs.h"

extern "C" void __wrap__ZN5quarn22root_prepare_and_mountEv();

namespace quarn {

namespace {

using selftest::check;



void check_text(bool ok, const char *what, const char *expected, const char *actual)
{
	if (!ok)
		printk("FAIL %s: expected \"%s\" got \"%s\"\n", what, expected, actual);
	check(ok, what, 0, 0);
}

// The kernel log so far.
const char *log_text()
{
	static char log[32768];
	int n = syslog_do_action(3, user_ptr<char>(reinterpret_cast<uintptr_t>(log)), sizeof(log) - 1, false);
	log[n > 0 ? n : 0] = 0;
	return log;
}

bool log_has(const char *text) { return strstr(log_text(), text) != nullptr; }

// The boot log: the driver's banner, the probe's report under the driver's
// own device, the console, then the board's device taking line 0 over: the
// console goes, the port is probed and reported again, the console comes
// back.
void check_boot_lines()
{
	static const char *const in_order[] = {
		"Serial: 8250/16550 driver, 2 ports, IRQ sharing disabled",
		"serial8250: ttyS0 at MMIO 0x0 (irq = 104, base_baud = 8250000) is a 16550A",
		"console [ttyS0] enabled",
		"console [ttyS0] disabled",
		"serial8250.0: ttyS0 at MMIO 0x0 (irq = 104, base_baud = 8250000) is a 16550A",
		"console [ttyS0] enabled",
	};
	const char *log = log_text();
	const char *at = log;
	for (const char *line : in_order) {
		const char *found = strstr(at, line);
		if (!found)
			printk("FAIL boot log: \"%s\" missing or out of order\n", line);
		check(found != nullptr, "boot log line in order", 1, 0);
		if (found)
			at = found + strlen(line);
	}
	static const char *const never_seen[] = {"too much work for irq", "LSR safety check engaged!",
						 "detected caps"};
	for (const char *never : never_seen) {
		bool seen = strstr(log, never) != nullptr;
		if (seen)
			printk("FAIL boot log: \"%s\" printed\n", never);
		check(!seen, "boot log without warnings", 0, 1);
	}
	check(serial8250_console.flags & CON_ENABLED, "console enabled", 1, 0);
	check(serial8250_console.index == 0, "console on line 0", 0, serial8250_console.index);
	check(serial8250_ports[0].port.parent_device && strcmp(dev_name(serial8250_ports[0].port.parent_device),
								  "serial8250.0") == 0,
	      "line 0 belongs to the board's device", 1, 0);
}

template <typename T>
user_ptr<T> kernel_ptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

// sysfs mounted as the init thread's root, read through the file calls.
void mount_sysfs()
{
	task_struct *t = get_current();
	set_addr_limit(KERNEL_ADDR_LIMIT);
	vfs_mount *mnt = vfs_kern_mount(get_fs_type("sysfs"), 0, "sysfs", nullptr);
	check(!IS_ERR(mnt), "sysfs mounts", 0, PTR_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	vfs_path root = {mnt, mnt->mnt_root};
	fs_root_set(t->fs, &root);
	fs_cwd_set(t->fs, &root);
}

const char *read_file(const char *path)
{
	static char text[256];
	text[0] = 0;
	long fd = syscall_open(kernel_ptr(path), O_RDONLY, 0);
	if (fd < 0)
		return "(no file)";
	long n = syscall_read(static_cast<unsigned int>(fd), kernel_ptr(text), sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	sys_close(static_cast<unsigned int>(fd));
	return text;
}

// The line attributes in /sys/class/tty/ttyS0, the console's active
// line in /sys/class/tty/console.
void check_attributes()
{
	mount_sysfs();
	struct {
		const char *path;
		const char *value;
	} files[] = {{"/class/tty/ttyS0/type", "4\n"},
		     {"/class/tty/ttyS0/line", "0\n"},
		     {"/class/tty/ttyS0/irq", "104\n"},
		     {"/class/tty/ttyS0/xmit_fifo_size", "16\n"},
		     {"/class/tty/ttyS0/uartclk", "132000000\n"},
		     {"/class/tty/ttyS0/io_type", "2\n"},
		     {"/class/tty/ttyS0/iomem_reg_shift", "2\n"},
		     {"/class/tty/ttyS0/rx_trig_bytes", "8\n"},
		     {"/class/tty/console/active", "ttyS0\n"}};
	for (auto &f : files) {
		const char *text = read_file(f.path);
		check_text(strcmp(text, f.value) == 0, f.path, f.value, text);
	}
}

// TIOCGSERIAL on the console's line: the same facts as the attributes.
void check_serial_info(filp *file)
{
	u8 rec[60];
	memset(rec, 0xAA, sizeof(rec));
	long ret = file->ops->ioctl(file, 0x5484, reinterpret_cast<unsigned long>(rec));
	check(ret == 0, "TIOCGSERIAL", 0, ret);
	auto word = [&](int at) {
		u32 v;
		memcpy(&v, rec + at, 4);
		return v;
	};
	u16 shift;
	memcpy(&shift, rec + 48, 2);
	check(word(0) == 4, "TIOCGSERIAL type", 4, static_cast<long>(word(0)));
	check(word(4) == 0, "TIOCGSERIAL line", 0, static_cast<long>(word(4)));
	check(word(12) == 104, "TIOCGSERIAL irq", 104, static_cast<long>(word(12)));
	check(word(20) == 16, "TIOCGSERIAL xmit_fifo_size", 16, static_cast<long>(word(20)));
	check(word(28) == 132000000 / 16, "TIOCGSERIAL baud_base", 132000000 / 16, static_cast<long>(word(28)));
	check(rec[34] == 2, "TIOCGSERIAL io_type", 2, rec[34]);
	check(shift == 2, "TIOCGSERIAL iomem_reg_shift", 2, shift);
}

// An open file of a device number, as the character-device open would
// make it.
struct test_file {
	inode_cache inode;
	filp file;
};

int open_number(test_file *f, u32 devnum, unsigned int flags)
{
	memset(f, 0, sizeof(*f));
	inode_init_once(&f->inode);
	f->inode.rdev = devnum;
	f->inode.mode = S_IFCHR | 0620;
	f->file.inode = &f->inode;
	f->file.flags = flags;
	f->file.mode = FMODE_READ | FMODE_WRITE;
	atomic_set(&f->file.count, 1);
	f->file.ops = devnum == (5u << 20 | 1) ? &tty_console_fops : &tty_fops;
	return f->file.ops->open(&f->inode, &f->file);
}

// Get-settings on /dev/console: the speed the console chose.
void check_console_settings(test_file *f)
{
	u8 rec[40];
	long ret = f->file.ops->ioctl(&f->file, 0x540D, reinterpret_cast<unsigned long>(rec));
	check(ret == 0, "get settings", 0, ret);
	u32 cflag;
	memcpy(&cflag, rec + 8, 4);
	u32 expected = console_set_on_cmdline ? 0x1CB2 : 0xCBD;
	check(cflag == expected, "console line c_cflag", static_cast<long>(expected), static_cast<long>(cflag));
}

// The shell: one line from the terminal; "echo X" answers X.
void run_shell(test_file *f)
{
	static char line[128];
	memset(line, 0, sizeof(line));
	long n = f->file.ops->read(&f->file, kernel_ptr(line), sizeof(line) - 1, &f->file.pos);
	check(n == 8, "line length", 8, n);
	check_text(strcmp(line, "echo hi\n") == 0, "line read", "echo hi\n", line);
	if (strncmp(line, "echo ", 5) == 0) {
		const char *arg = line + 5;
		long w = f->file.ops->write(&f->file, kernel_ptr(arg), strlen(arg), &f->file.pos);
		check(w == static_cast<long>(strlen(arg)), "answer written", static_cast<long>(strlen(arg)), w);
	}
	tty *t = file_tty(&f->file);
	tty_wait_until_sent(t, 0);
	check(serial8250_ports[0].port.ops->tx_empty(&serial8250_ports[0].port), "answer sent", 1, 0);
}

// /dev/tty without a controlling terminal; the second line without a UART.
void check_other_numbers()
{
	static test_file f;
	int ret = open_number(&f, 5u << 20 | 0, O_RDWR);
	check(ret == -ENXIO, "/dev/tty without a controlling terminal", -ENXIO, ret);

	ret = open_number(&f, 4u << 20 | 65, O_RDWR);
	check(ret == 0, "open ttyS1", 0, ret);
	if (ret == 0) {
		long w = f.file.ops->write(&f.file, kernel_ptr("x"), 1, &f.file.pos);
		check(w == -EIO, "ttyS1 write without a UART", -EIO, w);
		f.file.ops->release(&f.inode, &f.file);
	}
	ret = open_number(&f, 4u << 20 | 66, O_RDWR);
	check(ret == -ENODEV, "no third serial line", -ENODEV, ret);
}

// A hung-up file reads end of file, refuses writes and polls as hung up;
// a /dev/console file of the same line is left alone.
void check_hangup(test_file *console)
{
	static test_file f;
	int ret = open_number(&f, 4u << 20 | 64, O_RDWR);
	check(ret == 0, "open ttyS0", 0, ret);
	if (ret)
		return;
	tty *t = file_tty(&f.file);
	check(t == file_tty(&console->file), "one terminal behind both files", 1, 0);
	tty_vhangup(t);
	check(f.file.ops == &tty_hung_up_fops, "hung-up operations", 1, 0);
	check(console->file.ops == &tty_console_fops, "console file keeps its operations", 1, 0);
	static char buf[8];
	long r = f.file.ops->read(&f.file, kernel_ptr(buf), sizeof(buf), &f.file.pos);
	check(r == 0, "read after hangup", 0, r);
	long w = f.file.ops->write(&f.file, kernel_ptr("x"), 1, &f.file.pos);
	check(w == -EIO, "write after hangup", -EIO, w);
	unsigned int mask = f.file.ops->poll(&f.file, nullptr);
	check(mask == 0x5D, "poll after hangup", 0x5D, mask);
	long i = f.file.ops->ioctl(&f.file, 0x80047476, 0);
	check(i == -ENOTTY, "set foreground group after hangup", -ENOTTY, i);
	f.file.ops->release(&f.inode, &f.file);
	console->file.ops->release(&console->inode, &console->file);
}

// ---- Sessions ---------------------------------------------------------------------------------

// What setsid does: a new session and process group led by the caller.
void become_session_leader()
{
	task_struct *self = get_current();
	unsigned long flags;
	local_irq_save(flags);
	pid_relink_task(self, PIDTYPE_PGID, task_pid(self));
	pid_relink_task(self, PIDTYPE_SID, task_pid(self));
	self->signal->leader = 1;
	local_irq_restore(flags);
}

struct session_args {
	test_file *file;
	completion ready;     // the other session exists
	completion done;      // the leader's checks are over
	completion release;   // the leaders' checks are over: they may end
	int other_pgrp;
};

int other_session_fn(void *arg)
{
	auto *a = static_cast<session_args *>(arg);
	become_session_leader();
	a->other_pgrp = pid_vnr(task_pgrp(get_current()));
	complete(&a->ready);
	wait_for_completion(&a->release);
	return 0;
}

long ioctl_int(test_file *f, unsigned int cmd, int *value)
{
	return f->file.ops->ioctl(&f->file, cmd, reinterpret_cast<unsigned long>(value));
}

// A session leader opens ttyS0 and gets it as controlling terminal; the
// foreground-group rules; the leader's exit hangs the terminal up.
int leader_fn(void *arg)
{
	auto *a = static_cast<session_args *>(arg);
	become_session_leader();
	test_file *f = a->file;
	int ret = open_number(f, 4u << 20 | 64, O_RDWR);
	check(ret == 0, "leader opens ttyS0", 0, ret);
	if (ret)
		return 0;
	tty *t = file_tty(&f->file);
	check(get_current()->signal->tty == t, "a session leader acquires the terminal it opens", 1, 0);
	check(t->session == task_session(get_current()), "the terminal's session", 1, 0);
	static test_file dev_tty;
	ret = open_number(&dev_tty, 5u << 20 | 0, O_RDWR);
	check(ret == 0, "/dev/tty with a controlling terminal", 0, ret);
	if (ret == 0) {
		check(file_tty(&dev_tty.file) == t, "/dev/tty is the controlling terminal", 1, 0);
		dev_tty.file.ops->release(&dev_tty.inode, &dev_tty.file);
	}
	int v = 0;
	check(ioctl_int(f, 0x40047477, &v) == 0 && v == pid_vnr(task_pgrp(get_current())),
	      "get foreground group: the leader's", pid_vnr(task_pgrp(get_current())), v);
	check(ioctl_int(f, 0x7416, &v) == 0 && v == get_current()->pid, "get session", get_current()->pid, v);
	struct {
		const char *protects;
		int pgrp;
		long expect;
	} cases[] = {{"set foreground group -1", -1, -EINVAL},
		     {"set foreground group unused", 31000, -ESRCH},
		     {"set foreground group of another session", a->other_pgrp, -EPERM},
		     {"set foreground group: own", pid_vnr(task_pgrp(get_current())), 0}};
	for (auto &c : cases) {
		int pg = c.pgrp;
		long r = ioctl_int(f, 0x80047476, &pg);
		check(r == c.expect, c.protects, c.expect, r);
	}
	check(f->file.ops->ioctl(&f->file, 0x5480, 0) == 0, "acquire: already ours", 0, 1);

	// Giving the terminal up ends the link both ways.
	check(f->file.ops->ioctl(&f->file, 0x5471, 0) == 0, "give up the controlling terminal", 0, 1);
	check(!get_current()->signal->tty, "no controlling terminal after giving it up", 1, 0);
	check(!t->session && !t->pgrp, "the terminal has no session after it", 1, 0);
	check(f->file.ops->ioctl(&f->file, 0x5471, 0) == -ENOTTY, "give up again: not ours", -ENOTTY, 0);
	check(f->file.ops->ioctl(&f->file, 0x5480, 0) == 0, "acquire it again", 0, 1);
	check(get_current()->signal->tty == t, "controlling terminal again", 1, 0);

	// A hangup cuts the session off.
	tty_vhangup(t);
	check(f->file.ops == &tty_hung_up_fops, "hangup moves the file to the hung-up operations", 1, 0);
	check(!get_current()->signal->tty, "hangup clears the controlling terminal", 1, 0);
	check(!t->session, "hangup clears the terminal's session", 1, 0);
	f->file.ops->release(&f->inode, &f->file);
	complete(&a->done);
	wait_for_completion(&a->release);
	return 0;
}

void check_sessions()
{
	static test_file f;
	static session_args a;
	a.file = &f;
	init_completion(&a.ready);
	init_completion(&a.done);
	init_completion(&a.release);
	long other = spawn_kernel_thread_task(other_session_fn, &a, SIGCHLD);
	wait_for_completion(&a.ready);
	long leader = spawn_kernel_thread_task(leader_fn, &a, SIGCHLD);
	wait_for_completion(&a.done);

	// Both session leaders end and are reaped; the hangup's SIGHUP ended
	// the one whose terminal it was.
	complete_all(&a.release);
	static int status;
	user_ptr<int> statusp(reinterpret_cast<uintptr_t>(&status));
	const struct {
		long pid;
		int status;
		const char *protects;
	} ends[] = {{leader, SIGHUP, "the hung-up leader is reaped, ended by SIGHUP"},
		    {other, 0, "the other session's leader is reaped with status 0"}};
	for (const auto &e : ends) {
		status = -1;
		long r = syscall_wait4(static_cast<int>(e.pid), statusp, 0, user_ptr<void>());
		check(r == e.pid && status == e.status, e.protects, e.status, r == e.pid ? status : r);
	}
}

// ---- Memory devices -------------------------------------------------------------------------

}  // namespace
int mem_major_open(inode_cache *inode, filp *file);
namespace {

int open_mem(test_file *f, unsigned int minor, unsigned int flags)
{
	memset(f, 0, sizeof(*f));
	inode_init_once(&f->inode);
	f->inode.rdev = 1u << 20 | minor;
	f->inode.mode = S_IFCHR | 0666;
	f->file.inode = &f->inode;
	f->file.flags = flags;
	f->file.mode = FMODE_READ | FMODE_WRITE;
	atomic_set(&f->file.count, 1);
	return mem_major_open(&f->inode, &f->file);
}

void close_mem(test_file *f)
{
	if (f->file.ops && f->file.ops->release)
		f->file.ops->release(&f->inode, &f->file);
}

void check_memory_devices()
{
	static test_file f;
	const unsigned int empty[] = {0, 1, 2, 6, 10, 12};
	for (unsigned int minor : empty) {
		int ret = open_mem(&f, minor, O_RDWR);
		check(ret == -ENXIO, "an empty memory minor", -ENXIO, ret);
	}

	static char buf[64];
	check(open_mem(&f, 3, O_RDWR) == 0, "open /dev/null", 0, 1);
	long n = f.file.ops->read(&f.file, kernel_ptr(buf), sizeof(buf), &f.file.pos);
	check(n == 0, "/dev/null reads nothing", 0, n);
	n = f.file.ops->write(&f.file, kernel_ptr<const char>(buf), 17, &f.file.pos);
	check(n == 17, "/dev/null takes everything", 17, n);

	check(open_mem(&f, 7, O_RDWR) == 0, "open /dev/full", 0, 1);
	n = f.file.ops->write(&f.file, kernel_ptr<const char>(buf), 1, &f.file.pos);
	check(n == -ENOSPC, "/dev/full write", -ENOSPC, n);

	check(open_mem(&f, 4, O_RDWR) == 0, "open /dev/port with CAP_SYS_RAWIO", 0, 1);
	cred_jar *lowered = prepare_creds();
	cap_lower(lowered->cap_effective, CAP_SYS_RAWIO);
	const cred_jar *old = override_creds(lowered);
	int ret = open_mem(&f, 4, O_RDWR);
	check(ret == -EPERM, "/dev/port without CAP_SYS_RAWIO", -EPERM, ret);
	revert_creds(old);
	put_cred(lowered);

	// /dev/kmsg: a record written comes back as the next record read,
	// in the user facility (1 << 3 | 5).
	check(open_mem(&f, 11, O_RDWR) == 0, "open /dev/kmsg", 0, 1);
	f.file.ops->llseek(&f.file, 0, 2);
	const char line[] = "<5>tty-selftest: kmsg line\n";
	n = f.file.ops->write(&f.file, kernel_ptr<const char>(line), sizeof(line) - 1, &f.file.pos);
	check(n == static_cast<long>(sizeof(line) - 1), "/dev/kmsg write", sizeof(line) - 1, n);
	static char record[256];
	n = f.file.ops->read(&f.file, kernel_ptr(record), sizeof(record) - 1, &f.file.pos);
	record[n > 0 ? n : 0] = 0;
	check_text(n > 0 && strstr(record, ";tty-selftest: kmsg line\n") && strncmp(record, "13,", 3) == 0,
		   "/dev/kmsg record", "13,...;tty-selftest: kmsg line", record);
	close_mem(&f);
}

// ---- Speeds outside a port's range ----------------------------------------------------------

// A hang-up speed (B0) on a port whose range leaves out 9600: the speed
// chosen is still one the port can divide by, never 0; and a timeout from
// speed 0 is a finite one.
void check_speed_choice()
{
	static uart_port_record port;
	memset(&port, 0, sizeof(port));
	tty_termios t = {};
	t.c_cflag = CS8 | CREAD;  // B0
	unsigned int baud = uart_get_baud_rate(&port, &t, nullptr, 19200, 115200);
	check(baud >= 19200 && baud <= 115200, "B0 outside the range: a speed in it", 19201, baud);
	tty_termios old = {};
	old.c_cflag = CS8 | CREAD;
	tty_termios_encode_baud_rate(&t, 300, 300);
	baud = uart_get_baud_rate(&port, &t, &old, 19200, 115200);
	check(baud >= 19200 && baud <= 115200, "a slow speed with a hung-up old one: a speed in range", 19201, baud);
	port.fifo_size = 16;
	uart_update_timeout(&port, CS8, 0);
	check(port.fifo_timeout > 0 && port.fifo_timeout < 250, "timeout at speed 0", 9,
	      static_cast<long>(port.fifo_timeout));
}

volatile u32 *const uart = reinterpret_cast<volatile u32 *>(0xB8058000);
volatile u32 *const reset_register = reinterpret_cast<volatile u32 *>(0xB8008000);

[[noreturn]] void finish()
{
	selftest::print_summary();
	while (!(uart[5] & 0x40))
		;
	*reset_register = 0x80000001;
	for (;;)
		barrier();
}

void run_tests()
{
	check_boot_lines();
	check_attributes();

	static test_file console_file;
	int ret = open_number(&console_file, 5u << 20 | 1, O_RDWR);
	check(ret == 0, "open /dev/console", 0, ret);
	if (ret == 0) {
		tty *t = file_tty(&console_file.file);
		check(!tty_flag(t, TTYF_IO_ERROR), "console line usable", 0, 1);
		check_text(strcmp(t->name, "ttyS0") == 0, "console line", "ttyS0", t->name);
		check_console_settings(&console_file);
		check_serial_info(&console_file.file);
		run_shell(&console_file);
	}
	check_other_numbers();
	check_memory_devices();
	check_speed_choice();
	check_sessions();
	if (ret == 0)
		check_hangup(&console_file);
	msleep(20);
	check(!log_has("L Bad") && !log_has("U Bad"), "terminal records valid when locked", 1, 0);
	check(!log_has("tty->count"), "open counts agree", 1, 0);
}

}  // namespace

}  // namespace quarn

void __wrap__ZN5quarn22root_prepare_and_mountEv()
{
	quarn::run_tests();
	quarn::finish();
}
