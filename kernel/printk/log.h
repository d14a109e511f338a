// The kernel log's records and positions, shared by the log's writers,
// its readers (syslog, /dev/kmsg, dumpers) and the consoles. Every
// position and the continuation buffer change only with interrupts off.
#pragma once

#include "types.h"

namespace quarn {

struct semaphore;
struct task_struct;

// Record flags (bits 0-4 of the flags byte).
constexpr u8 REC_NO_CONSOLE = 0x1;  // already on the consoles from the continuation buffer
constexpr u8 REC_NEWLINE = 0x2;     // the message ended with a newline
constexpr u8 REC_PREFIX = 0x4;      // the message had a level prefix: it starts a line
constexpr u8 REC_CONT = 0x8;        // a fragment that continues in the next record

// One record: this header, the text, the dictionary, zero padding to 8.
// A header with len 0 marks a wrap: the next record is at offset 0.
struct printk_log_record {
	u64 ts_nsec;
	u16 len;  // header + text + dictionary + padding
	u16 text_len;
	u16 dict_len;
	u8 facility;
	u8 flags_level;  // bits 0-4 flags, bits 5-7 level

	u8 flags() const { return flags_level & 0x1f; }
	u8 level() const { return flags_level >> 5; }
	void set_flags(u8 f) { flags_level = static_cast<u8>((flags_level & 0xe0) | (f & 0x1f)); }
	const char *text() const { return reinterpret_cast<const char *>(this + 1); }
	const char *dict() const { return text() + text_len; }
};

static_assert(sizeof(printk_log_record) == 16);

constexpr u32 LOG_ALIGN = 8;
constexpr u32 LOG_BUF_LEN_STATIC = 1u << 17;
constexpr size_t LOG_LINE_MAX = 1024 - 32;  // longest formatted message
constexpr size_t LOG_PREFIX_MAX = 32;
constexpr size_t LOG_READER_TEXT = LOG_LINE_MAX + LOG_PREFIX_MAX;  // reader text buffers

// The buffer and the positions of its oldest and next record. The
// emulator reads these by name after a run that ended badly.
extern char *log_buf;
extern u32 log_buf_len;
extern u64 log_first_seq;
extern u32 log_first_idx;
extern u64 log_next_seq;
extern u32 log_next_idx;
// Set by the syslog clear actions; read-all and dumpers start here.
extern u64 clear_seq;
extern u32 clear_idx;
// The syslog reader (action 2, /proc/kmsg).
extern u64 syslog_seq;
extern u32 syslog_idx;
extern u8 syslog_prev;
extern size_t syslog_partial;
// The consoles' reader.
extern u64 console_seq;
extern u32 console_idx;
extern u8 console_prev;

// The record at idx (following a wrap marker) and the offset after it.
const printk_log_record *log_from_idx(u32 idx);
u32 log_next(u32 idx);

// Stores one record (ts 0: now) and returns the text length stored, 0
// when it could not be stored at all. Interrupts off.
size_t log_record_store(int facility, int level, u8 flags, u64 ts_nsec, const char *dict,
			u16 dict_len, const char *text, u16 text_len);

// Renders a record as lines: with syslog the "<N>" prefix, then the time
// when printk.time is set. prev is the flags of the record before. With a
// null buf only the length is counted. Returns the length.
size_t log_record_print_text(const printk_log_record *msg, u8 prev, bool syslog, char *buf,
			     size_t size);

// The continuation buffer: one line being collected from fragments.
struct printk_cont_buffer {
	char buf[LOG_LINE_MAX];
	size_t len;   // bytes held
	size_t cons;  // bytes already on the consoles
	task_struct *owner;
	u64 ts_nsec;  // of the first fragment
	u8 level;
	u8 facility;
	u8 flags;     // to store with the record once flushed
	bool flushed;  // stored, waiting for the consoles to print its end
};

extern printk_cont_buffer printk_cont;

// The consoles' part of the continuation buffer: the text not yet printed
// (with the time prefix when it starts a line), and the buffer emptied
// once flushed. Interrupts off.
size_t printk_cont_print_text(char *text, size_t size);

// Time prefix "[%5lu.%06lu] " when printk.time is set; with a null buf
// only its length.
size_t log_print_time(u64 ts_nsec, char *buf);

// The clock of the records: nanoseconds since boot, 0 while no clock runs.
u64 log_clock();

// The log's pending deferred work (bit 1: wake readers, bit 2: print).
constexpr int PRINTK_PENDING_WAKEUP = 0x1;
constexpr int PRINTK_PENDING_OUTPUT = 0x2;
void printk_queue_pending(int what);

// Whether a task sleeps on the log wait queue, and waking it (one
// exclusive reader, every other).
bool log_readers_waiting();
void log_wake_readers();

// The console semaphore (count 1); an oops may force it open.
extern semaphore console_sem;

// Boot options "keep_bootcon", "no_console_suspend", "log_buf_len" and
// "ignore_loglevel".
int keep_bootcon_setup(char *str);
int console_suspend_disable(char *str);
int log_buf_len_setup(char *str);
int ignore_loglevel_setup(char *str);

#ifdef QUARN_HOST_TEST
void log_reset_for_tests();
void console_layer_reset_for_tests();
void syslog_reset_for_tests();
#endif

}  // namespace quarn
