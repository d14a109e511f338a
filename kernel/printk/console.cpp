// The console layer: the list of registered consoles, the choice of the
// enabled and the preferred console from the "console=" options, and the
// printing of every log record the consoles have not seen yet whenever the
// console lock is released.
//
// Lock: the console semaphore serialises console output and list changes;
// printk only tries it, so whoever holds it prints the others' records
// too. Log positions are read and advanced with interrupts off, and the
// console write operations run with interrupts off.
#include "atomic_rmw.h"
#include "console.h"

#include "errno.h"
#include "init.h"
#include "irq_work.h"
#include "irqflags.h"
#include "log.h"
#include "moduleparam.h"
#include "printk.h"
#include "sched.h"
#include "semaphore.h"
#include "string.h"
#include "tty.h"
#include "vsprintf.h"

namespace quarn {

DEFINE_SEMAPHORE(console_sem);

console *console_drivers;
int console_set_on_cmdline;
bool console_suspend_enabled = true;
#define MODULE_PARAM_PREFIX "printk."
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
int oops_in_progress;

u64 console_seq;
u32 console_idx;
u8 console_prev;

namespace {

constexpr int MAX_CMDLINECONSOLES = 8;

struct console_cmdline {
	char name[16];
	int index;
	char *options;
};

console_cmdline console_cmdlines[MAX_CMDLINECONSOLES];
int selected_console = -1;
int preferred_console = -1;

bool console_locked;
bool console_may_schedule;
bool console_suspended;
console *exclusive_console;
bool keep_bootcon;
// The last sequence the consoles noticed, to know when readers need waking.
u64 console_seen_seq;

char console_text[LOG_READER_TEXT];

// Hands text at the record's level to every enabled console (only to the
// one replaying the log while there is such). Interrupts off.
void console_write_all(int level, const char *text, size_t len)
{
	if ((level >= console_printk[0] && !ignore_loglevel) || !console_drivers)
		return;
	for (console *con = console_drivers; con; con = con->next) {
		if (exclusive_console && con != exclusive_console)
			continue;
		if (!(con->flags & CON_ENABLED))
			continue;
		if (!con->write)
			continue;
		con->write(con, text, static_cast<unsigned int>(len));
	}
}

// The part of the continuation buffer the consoles have not printed, when
// they are level with the log or printed some of it already.
void console_cont_flush(char *text, size_t size)
{
	unsigned long flags;

	local_irq_save(flags);
	if (!printk_cont.len)
		goto out;
	// A line whose beginning is still in an unprinted record waits until
	// the consoles reach the end of the log.
	if (console_seq < log_next_seq && !printk_cont.cons)
		goto out;
	{
		int level = printk_cont.level;
		size_t len = printk_cont_print_text(text, size);
		console_write_all(level, text, len);
	}
out:
	local_irq_restore(flags);
}

}  // namespace

#ifdef QUARN_HOST_TEST
// Host tests start each case with no console and no "console=" option.
void console_layer_reset_for_tests()
{
	for (console_cmdline &c : console_cmdlines)
		c = console_cmdline{};
	selected_console = preferred_console = -1;
	console_drivers = nullptr;
	console_set_on_cmdline = 0;
	console_locked = console_may_schedule = console_suspended = false;
	exclusive_console = nullptr;
	keep_bootcon = false;
	console_seen_seq = 0;
	sema_init(&console_sem, 1);
	oops_in_progress = 0;
}
#endif

// ---- The console lock --------------------------------------------------------

void console_lock()
{
	down(&console_sem);
	if (console_suspended)
		return;
	console_locked = true;
	console_may_schedule = true;
}

int console_trylock()
{
	if (down_trylock(&console_sem))
		return 0;
	if (console_suspended) {
		up(&console_sem);
		return 0;
	}
	console_locked = true;
	console_may_schedule = false;
	return 1;
}

int is_console_locked()
{
	return console_locked;
}

void console_conditional_schedule()
{
	if (console_may_schedule)
		_cond_resched();
}

void console_unlock()
{
	bool wake_readers = false;
	unsigned long flags;

	if (console_suspended) {
		up(&console_sem);
		return;
	}

again:
	console_may_schedule = false;
	console_cont_flush(console_text, sizeof(console_text));

	for (;;) {
		size_t len = 0;

		local_irq_save(flags);
		if (console_seen_seq != log_next_seq) {
			wake_readers = true;
			console_seen_seq = log_next_seq;
		}
		if (console_seq < log_first_seq) {
			// Overwritten before the consoles got to them.
			len = sprintf(console_text, "** %u printk messages dropped ** ",
				      static_cast<unsigned int>(log_first_seq - console_seq));
			console_seq = log_first_seq;
			console_idx = log_first_idx;
			console_prev = 0;
		}

		const printk_log_record *msg;
		for (;;) {
			if (console_seq == log_next_seq)
				break;
			msg = log_from_idx(console_idx);
			if (!(msg->flags() & REC_NO_CONSOLE))
				break;
			// Printed already from the continuation buffer; cleared so
			// that a later replay shows it.
			console_idx = log_next(console_idx);
			console_seq++;
			const_cast<printk_log_record *>(msg)->set_flags(msg->flags() & ~REC_NO_CONSOLE);
			console_prev = msg->flags();
		}
		if (console_seq == log_next_seq) {
			local_irq_restore(flags);
			break;
		}

		int level = msg->level();
		len += log_record_print_text(msg, console_prev, false, console_text + len,
					     sizeof(console_text) - len);
		console_idx = log_next(console_idx);
		console_seq++;
		console_prev = msg->flags();
		console_write_all(level, console_text, len);
		local_irq_restore(flags);
	}

	console_locked = false;
	exclusive_console = nullptr;
	up(&console_sem);

	// A record stored after the last look but before the release would
	// wait for the next printk: look again.
	local_irq_save(flags);
	bool retry = console_seq != log_next_seq;
	local_irq_restore(flags);
	if (retry && console_trylock())
		goto again;

	if (wake_readers)
		printk_schedule_reader_wakeup();
}

// ---- Registration ----------------------------------------------------------------

void register_console(console *newcon)
{
	console *bcon = nullptr;
	unsigned long flags;

	for (console *con = console_drivers; con; con = con->next)
		if (con == newcon)
			return;

	if (newcon->flags & CON_BOOT) {
		for (console *con = console_drivers; con; con = con->next) {
			if (!(con->flags & CON_BOOT)) {
				pr_info("Too late to register bootconsole %s%d\n", newcon->name,
					newcon->index);
				return;
			}
		}
	}

	if (console_drivers && (console_drivers->flags & CON_BOOT))
		bcon = console_drivers;

	if (preferred_console < 0 || bcon || !console_drivers)
		preferred_console = selected_console;

	// Without any "console=" option the first console that registers
	// is used.
	if (preferred_console < 0) {
		if (newcon->index < 0)
			newcon->index = 0;
		if (!newcon->setup || newcon->setup(newcon, nullptr) == 0) {
			newcon->flags |= CON_ENABLED;
			if (newcon->device) {
				newcon->flags |= CON_CONSDEV;
				preferred_console = 0;
			}
		}
	}

	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdlines[i].name[0]; i++) {
		console_cmdline *c = &console_cmdlines[i];

		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = static_cast<s16>(c->index);
			if (newcon->setup && newcon->setup(newcon, c->options) != 0)
				break;
		}
		newcon->flags |= CON_ENABLED;
		if (i == selected_console) {
			newcon->flags |= CON_CONSDEV;
			preferred_console = selected_console;
		}
		break;
	}

	if (!(newcon->flags & CON_ENABLED))
		return;

	// The boot console has shown the log already.
	bool replaces_boot = bcon && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV;
	if (replaces_boot)
		newcon->flags &= ~CON_PRINTBUFFER;

	console_lock();
	if ((newcon->flags & CON_CONSDEV) || !console_drivers) {
		newcon->next = console_drivers;
		console_drivers = newcon;
		if (newcon->next)
			newcon->next->flags &= ~CON_CONSDEV;
	} else {
		newcon->next = console_drivers->next;
		console_drivers->next = newcon;
	}
	if (newcon->flags & CON_PRINTBUFFER) {
		local_irq_save(flags);
		console_seq = syslog_seq;
		console_idx = syslog_idx;
		console_prev = syslog_prev;
		local_irq_restore(flags);
		exclusive_console = newcon;
		// It shows the log now: registered again (its port probed once
		// more) it must not show it a second time.
		newcon->flags &= ~CON_PRINTBUFFER;
	}
	console_unlock();
	tty_console_notify_active_changed();

	pr_info("%sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "",
		newcon->name, newcon->index);

	if (replaces_boot && !keep_bootcon) {
		for (console *con = console_drivers, *next; con; con = next) {
			next = con->next;
			if (con->flags & CON_BOOT)
				unregister_console(con);
		}
	}
}

int unregister_console(console *con)
{
	int res = 1;

	pr_info("%sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name,
		con->index);

	console_lock();
	for (console **link = &console_drivers; *link; link = &(*link)->next) {
		if (*link == con) {
			*link = con->next;
			res = 0;
			break;
		}
	}
	// The preferred console leaves: the new head stands behind
	// /dev/console.
	if (!res && console_drivers && (con->flags & CON_CONSDEV))
		console_drivers->flags |= CON_CONSDEV;
	con->flags &= ~CON_ENABLED;
	console_unlock();
	tty_console_notify_active_changed();
	return res;
}

void console_stop(console *con)
{
	console_lock();
	con->flags &= ~CON_ENABLED;
	console_unlock();
}

void console_start(console *con)
{
	console_lock();
	con->flags |= CON_ENABLED;
	console_unlock();
}

void console_unblank_all()
{
	// During an oops the lock may be held by whoever oopsed: try only.
	if (oops_in_progress) {
		if (down_trylock(&console_sem))
			return;
	} else {
		down(&console_sem);
	}
	console_locked = true;
	console_may_schedule = false;
	for (console *con = console_drivers; con; con = con->next)
		if ((con->flags & CON_ENABLED) && con->unblank)
			con->unblank();
	console_unlock();
}

tty_driver *console_find_tty_driver(int *index)
{
	tty_driver *driver = nullptr;

	console_lock();
	for (console *con = console_drivers; con; con = con->next) {
		if (!con->device)
			continue;
		driver = con->device(con, index);
		if (driver)
			break;
	}
	console_unlock();
	return driver;
}

// ---- Boot options ------------------------------------------------------------------

namespace {

int console_cmdline_add(const char *name, int idx, char *options)
{
	int i;

	for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdlines[i].name[0]; i++) {
		if (strcmp(console_cmdlines[i].name, name) == 0 && console_cmdlines[i].index == idx) {
			selected_console = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	selected_console = i;
	console_cmdline *c = &console_cmdlines[i];
	strlcpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->index = idx;
	return 0;
}

}  // namespace

int console_option(char *str)
{
	char buf[sizeof(console_cmdlines[0].name) + 4];  // 4 for "ttyS"
	char *s, *options;

	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strncpy(buf + 4, str, sizeof(buf) - 5);
	} else {
		strncpy(buf, str, sizeof(buf) - 1);
	}
	buf[sizeof(buf) - 1] = 0;

	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++)
		if ((*s >= '0' && *s <= '9') || *s == ',')
			break;
	int idx = 0;
	for (char *d = s; *d >= '0' && *d <= '9'; d++)
		idx = idx * 10 + (*d - '0');
	*s = 0;

	console_cmdline_add(buf, idx, options);
	console_set_on_cmdline = 1;
	return 1;
}
boot_setup("console=", console_option);

int keep_bootcon_setup(char *)
{
	keep_bootcon = true;
	pr_info("debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

int console_suspend_disable(char *)
{
	console_suspend_enabled = false;
	return 1;
}
boot_setup("no_console_suspend", console_suspend_disable);

int boot_consoles_retire()
{
	if (keep_bootcon)
		return 0;
	for (console *con = console_drivers, *next; con; con = next) {
		next = con->next;
		if (con->flags & CON_BOOT)
			unregister_console(con);
	}
	return 0;
}
late_initcall(boot_consoles_retire);

// ---- Deferred work ----------------------------------------------------------------

namespace {

int printk_pending;

void log_irq_work_run(irq_work *)
{
	int pending = rmw_exchange(&printk_pending, 0, __ATOMIC_SEQ_CST);

	if (pending & PRINTK_PENDING_OUTPUT) {
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		log_wake_readers();
}

irq_work log_irq_work = IRQ_WORK_INIT_LAZY(log_irq_work_run);

}  // namespace

void printk_queue_pending(int what)
{
	rmw_fetch_or(&printk_pending, what, __ATOMIC_SEQ_CST);
	irq_work_queue(&log_irq_work);
}

void printk_schedule_reader_wakeup()
{
	if (log_readers_waiting())
		printk_queue_pending(PRINTK_PENDING_WAKEUP);
}

}  // namespace quarn
