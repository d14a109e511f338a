// Reading the kernel log: the syslog actions (the system call and
// /proc/kmsg) and the /dev/kmsg reader, one structured record per read.
#pragma once

#include "types.h"
#include "uaccess.h"

namespace quarn {

struct waitqueue_head;

constexpr int SYSLOG_ACTION_CLOSE = 0;
constexpr int SYSLOG_ACTION_OPEN = 1;
constexpr int SYSLOG_ACTION_READ = 2;
constexpr int SYSLOG_ACTION_READ_ALL = 3;
constexpr int SYSLOG_ACTION_READ_CLEAR = 4;
constexpr int SYSLOG_ACTION_CLEAR = 5;
constexpr int SYSLOG_ACTION_CONSOLE_OFF = 6;
constexpr int SYSLOG_ACTION_CONSOLE_ON = 7;
constexpr int SYSLOG_ACTION_CONSOLE_LEVEL = 8;
constexpr int SYSLOG_ACTION_SIZE_UNREAD = 9;
constexpr int SYSLOG_ACTION_SIZE_BUFFER = 10;

// Tasks waiting for new records (syslog action 2, /dev/kmsg, /proc/kmsg).
extern waitqueue_head log_wait;

// 0 when the current task may perform the action, else -EPERM. From
// /proc/kmsg everything but the open was checked at open time.
int syslog_check_permission(int type, bool from_file);
// The syslog system call's work; from_file for /proc/kmsg, where action 9
// counts unread records rather than bytes.
int syslog_do_action(int type, user_ptr<char> buf, int len, bool from_file);

// The state of one reader of /dev/kmsg.
struct devkmsg_user;

// Opens a reader (null for a write-only open): 0, -EPERM or -ENOMEM.
int devkmsg_open(devkmsg_user **user, bool readable);
void devkmsg_release(devkmsg_user *user);
// One record per read: the "%u,%llu,%llu,%c;" header, the escaped text
// and the dictionary lines. -EAGAIN when none is unread and nonblock,
// -EPIPE once after the reader was overrun, -EINVAL (nothing consumed)
// when count is too small for the record.
long devkmsg_read(devkmsg_user *user, user_ptr<char> buf, size_t count, bool nonblock);
// One message per write, "<N>" giving facility and level; the length.
long devkmsg_write(user_ptr<const char> buf, size_t len);
// Offset 0 only: whence 0 the oldest record, 3 the clear point, 2 the end.
long devkmsg_llseek(devkmsg_user *user, loff_t offset, int whence);
// Readable (0x41) when records are unread, with error and priority (0x0A)
// after an overrun; 0x28 without a reader. The caller registers on log_wait.
unsigned int devkmsg_poll_mask(devkmsg_user *user);

}  // namespace quarn
