// The kernel log: one ring of variable-length records, written by printk
// from any context and read by the consoles, syslog, /dev/kmsg and the
// dumpers. printk never allocates: it formats into a static buffer and
// copies into the ring, so it works from the first instruction on.
//
// Lock: the log lock is the disabling of interrupts on this one CPU; every
// position and the continuation buffer change only with interrupts off.
#include "cmdline.h"
#include "console.h"
#include "delay.h"
#include "div64.h"
#include "errno.h"
#include "irqflags.h"
#include "init.h"
#include "log.h"
#include "memblock.h"
#include "moduleparam.h"
#include "printk.h"
#include "sched.h"
#include "semaphore.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

alignas(LOG_ALIGN) char static_log_buf[LOG_BUF_LEN_STATIC];

constexpr unsigned int NO_LOGGING_CPU = ~0u;

// The CPU inside the logging section, to catch a printk from within it.
unsigned int logbuf_cpu = NO_LOGGING_CPU;
bool recursion_bug;
// When the last oops forced the log and console locks open.
unsigned long last_zap_jiffies;
bool zapped_once;

// Room for the longest message and the formatter's terminating zero.
char textbuf[LOG_LINE_MAX + 1];

const char recursion_msg[] = "BUG: recent printk recursion!";
const char trunc_msg[] = "<truncated>";

task_struct *log_current()
{
	return get_current();
}

}  // namespace

char *log_buf = static_log_buf;
u32 log_buf_len = LOG_BUF_LEN_STATIC;
u64 log_first_seq;
u32 log_first_idx;
u64 log_next_seq;
u32 log_next_idx;
u64 clear_seq;
u32 clear_idx;
u64 syslog_seq;
u32 syslog_idx;
u8 syslog_prev;
size_t syslog_partial;

printk_cont_buffer printk_cont;

int console_printk[4] = {7, 4, 1, 7};
// The first setting under the name the error paths use.
extern int console_loglevel_setting __attribute__((alias("_ZN5quarn14console_printkE")));

bool printk_time;
bool ignore_loglevel;
bool always_kmsg_dump;
int dmesg_restrict;
int printk_delay_msec;

#define MODULE_PARAM_PREFIX "printk."
module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param(always_kmsg_dump, bool, 0644);

DEFINE_RATELIMIT_STATE(printk_ratelimit_window, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

u64 log_clock()
{
	return local_clock();
}

u32 log_buf_len_get()
{
	return log_buf_len;
}

const printk_log_record *log_from_idx(u32 idx)
{
	const auto *msg = reinterpret_cast<const printk_log_record *>(log_buf + idx);

	// A length of 0 is the wrap marker: the record is at the start.
	if (!msg->len)
		return reinterpret_cast<const printk_log_record *>(log_buf);
	return msg;
}

u32 log_next(u32 idx)
{
	const auto *msg = reinterpret_cast<const printk_log_record *>(log_buf + idx);

	if (!msg->len) {
		msg = reinterpret_cast<const printk_log_record *>(log_buf);
		return msg->len;
	}
	return idx + msg->len;
}

namespace {

// Whether size bytes plus one further header fit at the write position or,
// after a wrap, at the start.
bool log_has_space(u32 size)
{
	u32 free;

	if (log_next_idx > log_first_idx || log_first_seq == log_next_seq) {
		free = log_buf_len - log_next_idx;
		if (log_first_idx > free)
			free = log_first_idx;
	} else {
		free = log_first_idx - log_next_idx;
	}
	return free >= size + sizeof(printk_log_record);
}

// Drops the oldest records until size bytes fit.
int log_make_room(u32 size)
{
	while (log_first_seq < log_next_seq) {
		if (log_has_space(size))
			return 0;
		log_first_idx = log_next(log_first_idx);
		log_first_seq++;
	}
	if (log_has_space(size))
		return 0;
	return -ENOMEM;
}

u32 record_size(u32 text_len, u32 dict_len, u32 *pad_len)
{
	u32 size = sizeof(printk_log_record) + text_len + dict_len;

	*pad_len = (-size) & (LOG_ALIGN - 1);
	return size + *pad_len;
}

}  // namespace

size_t log_record_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict,
			u16 dict_len, const char *text, u16 text_len)
{
	u32 pad_len;
	u32 trunc_len = 0;
	u32 size = record_size(text_len, dict_len, &pad_len);

	if (log_make_room(size)) {
		// A record larger than the whole log is kept cut, as a quarter of
		// the log at most, so that it does not wipe out everything else.
		u32 max_text = log_buf_len / 4;
		if (text_len > max_text)
			text_len = static_cast<u16>(max_text);
		trunc_len = sizeof(trunc_msg) - 1;
		dict_len = 0;
		size = record_size(text_len + trunc_len, 0, &pad_len);
		if (log_make_room(size))
			return 0;
	}

	if (log_next_idx + size + sizeof(printk_log_record) > log_buf_len) {
		memset(log_buf + log_next_idx, 0, sizeof(printk_log_record));
		log_next_idx = 0;
	}

	auto *msg = reinterpret_cast<printk_log_record *>(log_buf + log_next_idx);
	char *body = log_buf + log_next_idx + sizeof(printk_log_record);
	memcpy(body, text, text_len);
	if (trunc_len)
		memcpy(body + text_len, trunc_msg, trunc_len);
	msg->text_len = static_cast<u16>(text_len + trunc_len);
	memcpy(body + msg->text_len, dict, dict_len);
	msg->dict_len = dict_len;
	msg->facility = static_cast<u8>(facility);
	msg->flags_level = static_cast<u8>(((level & 7) << 5) | (flags & 0x1f));
	msg->ts_nsec = ts_nsec ? ts_nsec : log_clock();
	memset(body + msg->text_len + dict_len, 0, pad_len);
	msg->len = static_cast<u16>(size);

	log_next_idx += msg->len;
	log_next_seq++;
	return msg->text_len;
}

// ---- Rendering ------------------------------------------------------------

size_t log_print_time(u64 ts_nsec, char *buf)
{
	if (!printk_time)
		return 0;
	u32 rem_nsec = do_div(ts_nsec, 1000000000);
	if (!buf)
		return snprintf(nullptr, 0, "[%5lu] ", static_cast<unsigned long>(ts_nsec)) + 7;
	return sprintf(buf, "[%5lu.%06lu] ", static_cast<unsigned long>(ts_nsec),
		       static_cast<unsigned long>(rem_nsec / 1000));
}

namespace {

size_t log_print_prefix(const printk_log_record *msg, bool syslog, char *buf)
{
	size_t len = 0;
	unsigned int prefix = (msg->facility << 3) | msg->level();

	if (syslog) {
		if (buf) {
			len += sprintf(buf, "<%u>", prefix);
		} else {
			len += 3;
			if (prefix > 999)
				len += 3;
			else if (prefix > 99)
				len += 2;
			else if (prefix > 9)
				len++;
		}
	}
	len += log_print_time(msg->ts_nsec, buf ? buf + len : nullptr);
	return len;
}

}  // namespace

size_t log_record_print_text(const printk_log_record *msg, u8 prev, bool syslog, char *buf,
			     size_t size)
{
	const char *text = msg->text();
	size_t text_size = msg->text_len;
	bool prefix = true;
	bool newline = true;
	size_t len = 0;

	if ((prev & REC_CONT) && !(msg->flags() & REC_PREFIX))
		prefix = false;
	if (msg->flags() & REC_CONT) {
		if ((prev & REC_CONT) && !(prev & REC_NEWLINE))
			prefix = false;
		if (!(msg->flags() & REC_NEWLINE))
			newline = false;
	}

	do {
		const char *next = static_cast<const char *>(memchr(text, '\n', text_size));
		size_t text_len;

		if (next) {
			text_len = next - text;
			next++;
			text_size -= next - text;
		} else {
			text_len = text_size;
		}

		if (buf) {
			if (log_print_prefix(msg, syslog, nullptr) + text_len + 1 >= size - len)
				break;
			if (prefix)
				len += log_print_prefix(msg, syslog, buf + len);
			memcpy(buf + len, text, text_len);
			len += text_len;
			if (next || newline)
				buf[len++] = '\n';
		} else {
			if (prefix)
				len += log_print_prefix(msg, syslog, nullptr);
			len += text_len;
			if (next || newline)
				len++;
		}
		prefix = true;
		text = next;
	} while (text);

	return len;
}

// ---- The continuation buffer ------------------------------------------------

namespace {

void printk_cont_flush(u8 flags)
{
	printk_cont_buffer &c = printk_cont;

	if (c.flushed || !c.len)
		return;
	if (c.cons) {
		// Part of it is on the consoles already: store it so that it is
		// not printed twice; the consoles print the rest and empty it.
		log_record_store(c.facility, c.level, flags | REC_NO_CONSOLE, c.ts_nsec, nullptr, 0,
				 c.buf, static_cast<u16>(c.len));
		c.flags = flags;
		c.flushed = true;
	} else {
		log_record_store(c.facility, c.level, flags, 0, nullptr, 0, c.buf,
				 static_cast<u16>(c.len));
		c.len = 0;
	}
}

bool printk_cont_add(int facility, int level, const char *text, size_t len)
{
	printk_cont_buffer &c = printk_cont;

	if (c.len && c.flushed)
		return false;
	if (c.len + len > sizeof(c.buf)) {
		printk_cont_flush(REC_CONT);
		return false;
	}
	if (!c.len) {
		c.facility = static_cast<u8>(facility);
		c.level = static_cast<u8>(level);
		c.owner = log_current();
		c.ts_nsec = log_clock();
		c.flags = 0;
		c.cons = 0;
		c.flushed = false;
	}
	memcpy(c.buf + c.len, text, len);
	c.len += len;
	if (c.len > (sizeof(c.buf) * 80) / 100)
		printk_cont_flush(REC_CONT);
	return true;
}

}  // namespace

size_t printk_cont_print_text(char *text, size_t size)
{
	printk_cont_buffer &c = printk_cont;
	size_t textlen = 0;

	if (c.cons == 0 && (console_prev & REC_NEWLINE)) {
		textlen += log_print_time(c.ts_nsec, text);
		size -= textlen;
	}
	size_t len = c.len - c.cons;
	if (len > 0) {
		if (len + 1 > size)
			len = size - 1;
		memcpy(text + textlen, c.buf + c.cons, len);
		textlen += len;
		c.cons = c.len;
	}
	if (c.flushed) {
		if (c.flags & REC_NEWLINE)
			text[textlen++] = '\n';
		c.len = 0;
	}
	return textlen;
}

// ---- printk -------------------------------------------------------------------

namespace {

// During an oops the log and console locks are forced open so that the
// report gets out, but at most once every 30 s, so that a recursing oops
// does not print for ever.
void printk_zap_locks()
{
	if (zapped_once && !time_after(jiffies, last_zap_jiffies + 30 * HZ))
		return;
	zapped_once = true;
	last_zap_jiffies = jiffies;
	sema_init(&console_sem, 1);
}

}  // namespace

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
		 va_list args)
{
	bool in_sched = false;
	unsigned long flags;
	int printed_len = 0;
	u8 lflags = 0;

	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}

	if (printk_delay_msec > 0)
		for (int i = 0; i < printk_delay_msec; i++)
			udelay(1000);

	local_irq_save(flags);
	if (logbuf_cpu == 0) {
		// A printk from inside the logging section: outside an oops it
		// is dropped and reported by the next message.
		if (!oops_in_progress) {
			recursion_bug = true;
			local_irq_restore(flags);
			return 0;
		}
		printk_zap_locks();
	}
	logbuf_cpu = 0;

	if (recursion_bug) {
		recursion_bug = false;
		printed_len += static_cast<int>(log_record_store(0, LOGLEVEL_CRIT,
			REC_PREFIX | REC_NEWLINE, 0, nullptr, 0, recursion_msg,
			sizeof(recursion_msg) - 1));
	}

	char *text = textbuf;
	size_t text_len = vscnprintf(text, sizeof(textbuf), fmt, args);

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		lflags |= REC_NEWLINE;
	}

	if (facility == 0) {
		int kern_level = printk_get_level(text);
		if (kern_level) {
			if (kern_level >= '0' && kern_level <= '7') {
				if (level == LOGLEVEL_DEFAULT)
					level = kern_level - '0';
				lflags |= REC_PREFIX;
			} else if (kern_level == 'd') {
				lflags |= REC_PREFIX;
			}
			// 'c' only says that the line goes on.
			text += 2;
			text_len -= 2;
		}
	}

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;

	if (dict)
		lflags |= REC_PREFIX | REC_NEWLINE;

	if (!(lflags & REC_NEWLINE)) {
		// A fragment: flush the line of another task or one that a new
		// prefixed message ends, then collect this one.
		if (printk_cont.len && ((lflags & REC_PREFIX) || printk_cont.owner != log_current()))
			printk_cont_flush(REC_NEWLINE);
		if (printk_cont_add(facility, level, text, text_len))
			printed_len += static_cast<int>(text_len);
		else
			printed_len += static_cast<int>(log_record_store(facility, level,
				lflags | REC_CONT, 0, dict, static_cast<u16>(dictlen), text,
				static_cast<u16>(text_len)));
	} else {
		bool stored = false;

		// The end of a line: joined to this task's collected fragments
		// unless it starts a new line itself.
		if (printk_cont.len) {
			if (printk_cont.owner == log_current() && !(lflags & REC_PREFIX))
				stored = printk_cont_add(facility, level, text, text_len);
			printk_cont_flush(REC_NEWLINE);
		}
		if (stored)
			printed_len += static_cast<int>(text_len);
		else
			printed_len += static_cast<int>(log_record_store(facility, level, lflags, 0,
				dict, static_cast<u16>(dictlen), text, static_cast<u16>(text_len)));
	}

	logbuf_cpu = NO_LOGGING_CPU;
	local_irq_restore(flags);

	if (!in_sched && console_trylock())
		console_unlock();
	return printed_len;
}

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
	va_end(args);
	return r;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

int vprintk(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, 0, fmt, args);
}

namespace {

// The print routine of this CPU; nothing in this system replaces it.
int (*printk_func)(const char *fmt, va_list args) = vprintk_default;

}  // namespace

int printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = printk_func(fmt, args);
	va_end(args);
	return r;
}

int printk_defer_to_irq_work(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
	va_end(args);
	printk_queue_pending(PRINTK_PENDING_OUTPUT);
	return r;
}

// ---- Boot-time sizing ---------------------------------------------------------

namespace {

// The size "log_buf_len" asked for, a power of two (0: none).
u32 new_log_buf_len;

}  // namespace

int log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	unsigned long long size = memparse(str, &str);
	if (size > (1ull << 30))
		size = 1ull << 30;
	u32 len = 1;
	while (len < size)
		len <<= 1;
	if (size && len > log_buf_len)
		new_log_buf_len = len;
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

int ignore_loglevel_setup(char *)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

void printk_log_buffer_enlarge(int early)
{
	unsigned long flags;

	if (log_buf != static_log_buf || !new_log_buf_len)
		return;

	char *new_buf = static_cast<char *>(early
		? bootmem_alloc_or_panic(new_log_buf_len, LOG_ALIGN, 0)
		: bootmem_alloc_try(new_log_buf_len, LOG_ALIGN, 0));
	if (!new_buf) {
		pr_err("log_buf_len: %ld bytes not available\n", static_cast<long>(new_log_buf_len));
		return;
	}

	local_irq_save(flags);
	log_buf_len = new_log_buf_len;
	log_buf = new_buf;
	new_log_buf_len = 0;
	u32 free = LOG_BUF_LEN_STATIC - log_next_idx;
	memcpy(log_buf, static_log_buf, LOG_BUF_LEN_STATIC);
	local_irq_restore(flags);

	pr_info("log_buf_len: %d bytes\n", static_cast<int>(log_buf_len));
	pr_info("early log buf free: %d(%d%%)\n", static_cast<int>(free),
		static_cast<int>((free * 100) / LOG_BUF_LEN_STATIC));
}

#ifdef QUARN_HOST_TEST
// Host tests start each case from an empty log in the static buffer.
void log_reset_for_tests()
{
	log_buf = static_log_buf;
	log_buf_len = LOG_BUF_LEN_STATIC;
	log_first_seq = log_next_seq = clear_seq = syslog_seq = console_seq = 0;
	log_first_idx = log_next_idx = clear_idx = syslog_idx = console_idx = 0;
	syslog_prev = console_prev = 0;
	syslog_partial = 0;
	printk_cont = printk_cont_buffer{};
	logbuf_cpu = NO_LOGGING_CPU;
	recursion_bug = false;
	new_log_buf_len = 0;
	console_printk[0] = 7;
	console_printk[1] = 4;
	console_printk[2] = 1;
	console_printk[3] = 7;
	printk_time = ignore_loglevel = always_kmsg_dump = false;
	dmesg_restrict = printk_delay_msec = 0;
}
#endif

// ---- Rate limits ------------------------------------------------------------

int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_ratelimit_window, func);
}

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msec)
{
	unsigned long elapsed = jiffies - *caller_jiffies;

	if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msec))
		return false;
	*caller_jiffies = jiffies;
	return true;
}

}  // namespace quarn
