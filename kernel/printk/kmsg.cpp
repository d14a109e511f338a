// /dev/kmsg: each read returns one record in a structured form, each
// write stores one message (facility "user" unless it says otherwise).
//
// Lock: each reader serialises on its own mutex; log positions are read
// with interrupts off.
#include "div64.h"
#include "errno.h"
#include "irqflags.h"
#include "kstrtox.h"
#include "log.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"
#include "syslog.h"
#include "vsprintf.h"
#include "wait.h"

namespace quarn {

constexpr size_t DEVKMSG_BUF = 8192;

struct devkmsg_user {
	u64 seq;
	u32 idx;
	u8 prev;
	mutex lock;
	char buf[DEVKMSG_BUF];
};

namespace {

constexpr int SEEK_SET = 0;
constexpr int SEEK_END = 2;
constexpr int SEEK_DATA = 3;

constexpr unsigned int POLLIN = 0x1;
constexpr unsigned int POLLPRI = 0x2;
constexpr unsigned int POLLERR = 0x8;
constexpr unsigned int POLLNVAL = 0x20;
constexpr unsigned int POLLRDNORM = 0x40;

// Appends one byte, escaped when it is not printable, while room remains.
size_t put_escaped(char *buf, size_t len, unsigned char c)
{
	if (len + 5 > DEVKMSG_BUF)
		return len;
	if (c < ' ' || c >= 127 || c == '\\')
		return len + sprintf(buf + len, "\\x%02x", c);
	buf[len] = static_cast<char>(c);
	return len + 1;
}

// The record in the reader's buffer; interrupts off.
size_t devkmsg_format(devkmsg_user *user, const printk_log_record *msg)
{
	char cont = '-';
	u64 ts_usec = msg->ts_nsec;
	do_div(ts_usec, 1000);

	// Fragments the log could not join are marked, so that a reader
	// can join them.
	if ((msg->flags() & REC_CONT) && !(user->prev & REC_CONT))
		cont = 'c';
	else if ((msg->flags() & REC_CONT) ||
		 ((user->prev & REC_CONT) && !(msg->flags() & REC_PREFIX)))
		cont = '+';

	size_t len = sprintf(user->buf, "%u,%llu,%llu,%c;", (msg->facility << 3) | msg->level(),
			     static_cast<unsigned long long>(user->seq),
			     static_cast<unsigned long long>(ts_usec), cont);
	for (u16 i = 0; i < msg->text_len; i++)
		len = put_escaped(user->buf, len, static_cast<unsigned char>(msg->text()[i]));
	user->buf[len++] = '\n';

	if (msg->dict_len) {
		bool line = true;
		for (u16 i = 0; i < msg->dict_len && len + 6 < DEVKMSG_BUF; i++) {
			unsigned char c = static_cast<unsigned char>(msg->dict()[i]);
			if (line) {
				user->buf[len++] = ' ';
				line = false;
			}
			if (c == '\0') {
				user->buf[len++] = '\n';
				line = true;
				continue;
			}
			len = put_escaped(user->buf, len, c);
		}
		user->buf[len++] = '\n';
	}
	return len;
}

}  // namespace

int devkmsg_open(devkmsg_user **userp, bool readable)
{
	unsigned long flags;

	*userp = nullptr;
	// Writing needs nothing.
	if (!readable)
		return 0;
	int err = syslog_check_permission(SYSLOG_ACTION_READ_ALL, false);
	if (err)
		return err;

	auto *user = static_cast<devkmsg_user *>(kmalloc(sizeof(devkmsg_user), GFP_KERNEL));
	if (!user)
		return -ENOMEM;
	mutex_init(&user->lock);
	user->prev = 0;
	local_irq_save(flags);
	user->idx = log_first_idx;
	user->seq = log_first_seq;
	local_irq_restore(flags);
	*userp = user;
	return 0;
}

void devkmsg_release(devkmsg_user *user)
{
	kfree(user);
}

long devkmsg_read(devkmsg_user *user, user_ptr<char> buf, size_t count, bool nonblock)
{
	long ret;

	if (!user)
		return -EBADF;
	ret = mutex_lock_interruptible(&user->lock);
	if (ret)
		return ret;

	local_irq_disable();
	while (user->seq == log_next_seq) {
		if (nonblock) {
			local_irq_enable();
			ret = -EAGAIN;
			goto out;
		}
		local_irq_enable();
		ret = wait_event_interruptible(log_wait, user->seq != log_next_seq);
		if (ret)
			goto out;
		local_irq_disable();
	}

	if (user->seq < log_first_seq) {
		// The records this reader had not seen are gone: say so once
		// and go on with the oldest.
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		local_irq_enable();
		ret = -EPIPE;
		goto out;
	}

	{
		const printk_log_record *msg = log_from_idx(user->idx);
		size_t len = devkmsg_format(user, msg);

		// Too short a buffer leaves the record for a larger read.
		if (len > count) {
			local_irq_enable();
			ret = -EINVAL;
			goto out;
		}
		user->prev = msg->flags();
		user->idx = log_next(user->idx);
		user->seq++;
		local_irq_enable();

		if (copy_to_user(buf, user->buf, len))
			ret = -EFAULT;
		else
			ret = static_cast<long>(len);
	}
out:
	mutex_unlock(&user->lock);
	return ret;
}

long devkmsg_write(user_ptr<const char> buf, size_t len)
{
	int level = default_message_loglevel;
	int facility = 1;  // user

	if (len > LOG_LINE_MAX)
		return -EINVAL;
	char *text = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	if (copy_from_user(text, buf, len)) {
		kfree(text);
		return -EFAULT;
	}
	text[len] = '\0';

	char *line = text;
	if (line[0] == '<') {
		char *endp = nullptr;
		unsigned long u = simple_strtoul(line + 1, &endp, 10);
		if (endp && endp[0] == '>') {
			level = static_cast<int>(u & 7);
			// A facility that does not fit the record would wrap to
			// the kernel's own: such a writer stays "user".
			if ((u >> 3) != 0 && (u >> 3) <= 255)
				facility = static_cast<int>(u >> 3);
			line = endp + 1;
		}
	}

	printk_emit(facility, level, nullptr, 0, "%s", line);
	kfree(text);
	return static_cast<long>(len);
}

long devkmsg_llseek(devkmsg_user *user, loff_t offset, int whence)
{
	long ret = 0;

	if (!user)
		return -EBADF;
	if (offset)
		return -ESPIPE;

	local_irq_disable();
	switch (whence) {
	case SEEK_SET:
		user->idx = log_first_idx;
		user->seq = log_first_seq;
		break;
	case SEEK_DATA:
		// The records after the last syslog clear.
		user->idx = clear_idx;
		user->seq = clear_seq;
		break;
	case SEEK_END:
		user->idx = log_next_idx;
		user->seq = log_next_seq;
		break;
	default:
		ret = -EINVAL;
	}
	local_irq_enable();
	return ret;
}

unsigned int devkmsg_poll_mask(devkmsg_user *user)
{
	unsigned long flags;
	unsigned int ret = 0;

	if (!user)
		return POLLERR | POLLNVAL;
	local_irq_save(flags);
	if (user->seq < log_next_seq) {
		if (user->seq < log_first_seq)
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		else
			ret = POLLIN | POLLRDNORM;
	}
	local_irq_restore(flags);
	return ret;
}

}  // namespace quarn
