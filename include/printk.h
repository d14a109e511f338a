// The kernel log as its writers see it. A message may begin with a level:
// the byte 0x01 and a digit '0' (emergency) to '7' (debug), 'd' (the
// default level) or 'c' (it continues the previous line). A message
// without one gets the default level 4. Fragments without a trailing
// newline are joined with the ones that follow from the same task.
#pragma once

#include "ratelimit.h"
#include "types.h"

namespace quarn {

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

constexpr int LOGLEVEL_SCHED = -2;    // the caller holds scheduler locks: print later
constexpr int LOGLEVEL_DEFAULT = -1;  // use the default message level
constexpr int LOGLEVEL_EMERG = 0;
constexpr int LOGLEVEL_ALERT = 1;
constexpr int LOGLEVEL_CRIT = 2;
constexpr int LOGLEVEL_ERR = 3;
constexpr int LOGLEVEL_WARNING = 4;
constexpr int LOGLEVEL_NOTICE = 5;
constexpr int LOGLEVEL_INFO = 6;
constexpr int LOGLEVEL_DEBUG = 7;

// Each returns the number of text bytes stored in the log. None of them
// allocates or sleeps: they may be called from any context, interrupts
// included.
int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
int vprintk_default(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
// facility 0 is the kernel, 1 user programs; level -1 takes the text's
// own level prefix (kernel facility only) or the default. The dictionary
// holds KEY=value strings separated by NUL bytes.
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		 va_list args) __attribute__((format(printf, 5, 0)));
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
// For callers inside the scheduler: the record is stored now, the
// consoles print it from the next tick's interrupt work.
int printk_defer_to_irq_work(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The level of a text that begins with a level prefix (the character after
// 0x01: '0'..'7', 'd' or 'c'), else 0.
inline int printk_get_level(const char *text)
{
	if (text[0] == KERN_SOH_ASCII && text[1]) {
		switch (text[1]) {
		case '0' ... '7':
		case 'd':
		case 'c':
			return text[1];
		}
	}
	return 0;
}

// The text after any level prefixes.
inline const char *printk_skip_level(const char *text)
{
	while (printk_get_level(text))
		text += 2;
	return text;
}

// The four console settings (sysctl kernel/printk), in this order: the
// console level (messages at or above it stay off the consoles), the
// default message level, the minimum and the default console level.
extern int console_printk[4];
#define default_message_loglevel (::quarn::console_printk[1])
#define minimum_console_loglevel (::quarn::console_printk[2])
#define default_console_loglevel (::quarn::console_printk[3])

// Module parameters printk.time, printk.ignore_loglevel,
// printk.always_kmsg_dump; sysctls kernel/dmesg_restrict and
// kernel/printk_delay (milliseconds of busy wait per message).
extern bool printk_time;
extern bool ignore_loglevel;
extern bool always_kmsg_dump;
extern int dmesg_restrict;
extern int printk_delay_msec;

// The shared limiter of printk_ratelimit: 10 messages per 5 s (sysctls
// kernel/printk_ratelimit and kernel/printk_ratelimit_burst).
extern ratelimit_window printk_ratelimit_window;
// True when the caller may print now.
int __printk_ratelimit(const char *func);
#define printk_ratelimit() ::quarn::__printk_ratelimit(__func__)
// True when more than interval_msec have passed since *caller_jiffies
// (or it is 0); stores the current tick in it then.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec);

#define printk_ratelimited(fmt, ...)                                           \
	({                                                                     \
		static DEFINE_RATELIMIT_STATE(_rs, ::quarn::DEFAULT_RATELIMIT_INTERVAL, \
					      ::quarn::DEFAULT_RATELIMIT_BURST); \
		__ratelimit(&_rs) ? ::quarn::printk(fmt, ##__VA_ARGS__) : 0;   \
	})

// Boot step: moves the log to the larger buffer that "log_buf_len" asked
// for, once, from boot memory.
void printk_log_buffer_enlarge(int early);
// Wakes the tasks waiting to read the log, through interrupt work.
void printk_schedule_reader_wakeup();

// The log's size in bytes (syslog action 10).
u32 log_buf_len_get();

#define pr_emerg(fmt, ...) ::quarn::printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) ::quarn::printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) ::quarn::printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) ::quarn::printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) ::quarn::printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) ::quarn::printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) ::quarn::printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) ::quarn::printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) ::quarn::printk(KERN_CONT fmt, ##__VA_ARGS__)

}  // namespace quarn
