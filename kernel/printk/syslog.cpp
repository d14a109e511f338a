// The syslog actions: reading the log as text lines led by "<N>",
// clearing it, and the console level switches. The system call and
// /proc/kmsg come through syslog_do_action.
//
// Lock: the log positions are read and advanced with interrupts off;
// readers sleep on log_wait.
#include "syslog.h"

#include "capability.h"
#include "errno.h"
#include "syscalls.h"
#include "exec.h"
#include "irqflags.h"
#include "log.h"
#include "pid.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "wait.h"

namespace quarn {

DECLARE_WAIT_QUEUE_HEAD(log_wait);

bool log_readers_waiting()
{
	return waitqueue_active(&log_wait);
}

void log_wake_readers()
{
	wake_up_interruptible(&log_wait);
}

namespace {

// The console level saved by "console off", LOGLEVEL_DEFAULT when none.
int saved_console_loglevel = LOGLEVEL_DEFAULT;

bool syslog_action_restricted(int type)
{
	if (dmesg_restrict)
		return true;
	// Reading everything and asking the size are open to everybody.
	return type != SYSLOG_ACTION_READ_ALL && type != SYSLOG_ACTION_SIZE_BUFFER;
}

// The syslog reader behind the oldest record moves to it. Interrupts off.
void syslog_catch_up()
{
	if (syslog_seq < log_first_seq) {
		syslog_seq = log_first_seq;
		syslog_idx = log_first_idx;
		syslog_prev = 0;
		syslog_partial = 0;
	}
}

int syslog_print(user_ptr<char> buf, int size)
{
	char *text = static_cast<char *>(kmalloc(LOG_READER_TEXT, GFP_KERNEL));
	int len = 0;

	if (!text)
		return -ENOMEM;

	while (size > 0) {
		size_t n, skip;

		local_irq_disable();
		syslog_catch_up();
		if (syslog_seq == log_next_seq) {
			local_irq_enable();
			break;
		}
		skip = syslog_partial;
		const printk_log_record *msg = log_from_idx(syslog_idx);
		n = log_record_print_text(msg, syslog_prev, true, text, LOG_READER_TEXT);
		if (n - syslog_partial <= static_cast<size_t>(size)) {
			// The rest of the record fits: move on.
			syslog_idx = log_next(syslog_idx);
			syslog_seq++;
			syslog_prev = msg->flags();
			n -= syslog_partial;
			syslog_partial = 0;
		} else if (!len) {
			// A read too short for the record: return what fits and
			// remember how far it got.
			n = size;
			syslog_partial += n;
		} else {
			n = 0;
		}
		local_irq_enable();

		if (!n)
			break;
		if (copy_to_user(buf, text + skip, n)) {
			if (!len)
				len = -EFAULT;
			break;
		}
		len += static_cast<int>(n);
		size -= static_cast<int>(n);
		buf = buf + n;
	}

	kfree(text);
	return len;
}

int syslog_print_all(user_ptr<char> buf, int size, bool clear)
{
	char *text = static_cast<char *>(kmalloc(LOG_READER_TEXT, GFP_KERNEL));
	int len = 0;

	if (!text)
		return -ENOMEM;

	local_irq_disable();
	if (!buf.is_null()) {
		if (clear_seq < log_first_seq) {
			clear_seq = log_first_seq;
			clear_idx = log_first_idx;
		}

		// Everything from the clear point, measured with its prefixes.
		u64 seq = clear_seq;
		u32 idx = clear_idx;
		u8 prev = 0;
		size_t total = 0;
		while (seq < log_next_seq) {
			const printk_log_record *msg = log_from_idx(idx);
			total += log_record_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags();
			idx = log_next(idx);
			seq++;
		}

		// The newest records that fit.
		seq = clear_seq;
		idx = clear_idx;
		prev = 0;
		while (total > static_cast<size_t>(size) && seq < log_next_seq) {
			const printk_log_record *msg = log_from_idx(idx);
			total -= log_record_print_text(msg, prev, true, nullptr, 0);
			prev = msg->flags();
			idx = log_next(idx);
			seq++;
		}

		u64 next_seq = log_next_seq;
		while (len >= 0 && seq < next_seq) {
			const printk_log_record *msg = log_from_idx(idx);
			size_t textlen = log_record_print_text(msg, prev, true, text, LOG_READER_TEXT);

			// A record rendered anew after an overrun may come out
			// longer: never past the caller's buffer.
			if (len + textlen > static_cast<size_t>(size))
				break;
			idx = log_next(idx);
			seq++;
			prev = msg->flags();

			local_irq_enable();
			if (copy_to_user(buf + len, text, textlen))
				len = -EFAULT;
			else
				len += static_cast<int>(textlen);
			local_irq_disable();

			if (seq < log_first_seq) {
				// Overwritten meanwhile: go on with the oldest left.
				seq = log_first_seq;
				idx = log_first_idx;
				prev = 0;
			}
		}
	}
	if (clear) {
		clear_seq = log_next_seq;
		clear_idx = log_next_idx;
	}
	local_irq_enable();

	kfree(text);
	return len;
}

}  // namespace

int syslog_check_permission(int type, bool from_file)
{
	// /proc/kmsg checked the reader when it was opened.
	if (from_file && type != SYSLOG_ACTION_OPEN)
		return 0;

	if (syslog_action_restricted(type)) {
		if (capable(CAP_SYSLOG))
			return 0;
		if (capable(CAP_SYS_ADMIN)) {
			static bool warned;
			if (!warned) {
				char comm[TASK_COMM_LEN];
				warned = true;
				get_task_comm(comm, get_current());
				pr_warn("%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no "
					"CAP_SYSLOG (deprecated).\n",
					comm, __task_pid_nr_ns(get_current(), PIDTYPE_PID, nullptr));
			}
			return 0;
		}
		return -EPERM;
	}
	return 0;
}

int syslog_do_action(int type, user_ptr<char> buf, int len, bool from_file)
{
	bool clear = false;
	int error = syslog_check_permission(type, from_file);

	if (error)
		return error;

	switch (type) {
	case SYSLOG_ACTION_CLOSE:
	case SYSLOG_ACTION_OPEN:
		break;
	case SYSLOG_ACTION_READ:
		if (buf.is_null() || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, len))
			return -EFAULT;
		error = wait_event_interruptible(log_wait, syslog_seq != log_next_seq);
		if (error)
			return error;
		error = syslog_print(buf, len);
		break;
	case SYSLOG_ACTION_READ_CLEAR:
		clear = true;
		[[fallthrough]];
	case SYSLOG_ACTION_READ_ALL:
		if (buf.is_null() || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, len))
			return -EFAULT;
		error = syslog_print_all(buf, len, clear);
		break;
	case SYSLOG_ACTION_CLEAR:
		syslog_print_all(user_ptr<char>(), 0, true);
		break;
	case SYSLOG_ACTION_CONSOLE_OFF:
		if (saved_console_loglevel == LOGLEVEL_DEFAULT)
			saved_console_loglevel = console_printk[0];
		console_printk[0] = minimum_console_loglevel;
		break;
	case SYSLOG_ACTION_CONSOLE_ON:
		if (saved_console_loglevel != LOGLEVEL_DEFAULT) {
			console_printk[0] = saved_console_loglevel;
			saved_console_loglevel = LOGLEVEL_DEFAULT;
		}
		break;
	case SYSLOG_ACTION_CONSOLE_LEVEL:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < minimum_console_loglevel)
			len = minimum_console_loglevel;
		console_printk[0] = len;
		// A level set now is not undone by "console on".
		saved_console_loglevel = LOGLEVEL_DEFAULT;
		break;
	case SYSLOG_ACTION_SIZE_UNREAD:
		local_irq_disable();
		syslog_catch_up();
		if (from_file) {
			error = static_cast<int>(log_next_seq - syslog_seq);
		} else {
			u64 seq = syslog_seq;
			u32 idx = syslog_idx;
			u8 prev = syslog_prev;
			size_t total = 0;
			while (seq < log_next_seq) {
				const printk_log_record *msg = log_from_idx(idx);
				total += log_record_print_text(msg, prev, true, nullptr, 0);
				idx = log_next(idx);
				seq++;
				prev = msg->flags();
			}
			error = static_cast<int>(total - syslog_partial);
		}
		local_irq_enable();
		break;
	case SYSLOG_ACTION_SIZE_BUFFER:
		error = static_cast<int>(log_buf_len);
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}

extern "C" long syscall_syslog(int type, user_ptr<char> buf, int len)
{
	return syslog_do_action(type, buf, len, false);
}

#ifdef QUARN_HOST_TEST
void syslog_reset_for_tests()
{
	saved_console_loglevel = LOGLEVEL_DEFAULT;
}
#endif

}  // namespace quarn
