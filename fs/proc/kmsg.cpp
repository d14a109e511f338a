// /proc/kmsg: the reader interface of the kernel log. Reading consumes
// the log; every action goes through the log's syslog routine as from
// /proc, which checked the access at open.
#include "errno.h"
#include "init.h"
#include "internal.h"
#include "poll.h"
#include "syslog.h"

namespace quarn {

namespace {

int proc_kmsg_open(inode_cache *, filp *) { return syslog_do_action(SYSLOG_ACTION_OPEN, user_ptr<char>(), 0, true); }

int proc_kmsg_release(inode_cache *, filp *)
{
	syslog_do_action(SYSLOG_ACTION_CLOSE, user_ptr<char>(), 0, true);
	return 0;
}

ssize_t proc_kmsg_read(filp *file, user_ptr<char> buf, size_t count, loff_t *)
{
	if ((file->flags & O_NONBLOCK) && !syslog_do_action(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(), 0, true))
		return -EAGAIN;
	return syslog_do_action(SYSLOG_ACTION_READ, buf, static_cast<int>(count), true);
}

unsigned int proc_kmsg_poll(filp *file, poll_wait_table *wait)
{
	poll_wait(file, &log_wait, wait);
	if (syslog_do_action(SYSLOG_ACTION_SIZE_UNREAD, user_ptr<char>(), 0, true))
		return POLLIN | POLLRDNORM;
	return 0;
}

const file_ops proc_kmsg_fops = {
	.llseek = generic_file_llseek,
	.read = proc_kmsg_read,
	.poll = proc_kmsg_poll,
	.open = proc_kmsg_open,
	.release = proc_kmsg_release,
};

int proc_kmsg_init()
{
	proc_create("kmsg", S_IFREG | 0400, nullptr, &proc_kmsg_fops);
	return 0;
}
fs_initcall(proc_kmsg_init);

}  // namespace

}  // namespace quarn
