/*
 * Turns the guest kernel's log ring into text for a report. kernel_log_tail finds the buffer and
 * its counters by symbol name, then walks from the oldest record, testing each header before it
 * reads the text behind it. render makes one line per record, and a queue holds the newest lines.
 */
#include "kernel_log.h"

#include <cstdio>
#include <deque>

namespace sim {

namespace {

// The record header as the kernel stores it (little-endian).
struct LogRecord {
	u64 ts_nsec;
	u16 len;
	u16 text_len;
	u16 dict_len;
	u8 facility;
	u8 flags_level;
};
// The struct is filled straight from guest memory and the text starts right after it, so padding
// would shift both.
static_assert(sizeof(LogRecord) == 16);

template <typename T>
bool read_symbol(Machine &m, const SymbolTable &symbols, const char *name, T *out)
{
	auto addr = symbols.lookup(name);
	return addr && m.read_virt(*addr, out, sizeof(T));
}

std::string render(const LogRecord &rec, const std::string &text)
{
	char head[48];
	// 1234567890 ns, facility 1 and flags_level 0xc0 give "[    1.234567] <14>": the level is the
	// top three bits, so 8 + 6.
	snprintf(head, sizeof(head), "[%5llu.%06llu] <%u>",
		 static_cast<unsigned long long>(rec.ts_nsec / 1000000000ull),
		 static_cast<unsigned long long>(rec.ts_nsec % 1000000000ull / 1000),
		 static_cast<unsigned>(rec.facility * 8 + (rec.flags_level >> 5)));
	std::string line = head;
	for (unsigned char c : text) {
		// The backslash is escaped too, so an escape in the output cannot be confused with the
		// same characters in the log.
		if (c < 0x20 || c >= 0x7f || c == '\\') {
			char esc[8];
			snprintf(esc, sizeof(esc), "\\x%02x", c);
			line += esc;
		} else {
			line += static_cast<char>(c);
		}
	}
	return line + "\n";
}

}  // namespace

std::string kernel_log_tail(Machine &m, const SymbolTable &symbols, unsigned max_records)
{
	u32 buf = 0, buf_len = 0, first_idx = 0;
	u64 first_seq = 0, next_seq = 0;

	if (!read_symbol(m, symbols, "quarn::log_buf", &buf) ||
	    !read_symbol(m, symbols, "quarn::log_buf_len", &buf_len) ||
	    !read_symbol(m, symbols, "quarn::log_first_idx", &first_idx) ||
	    !read_symbol(m, symbols, "quarn::log_first_seq", &first_seq) ||
	    !read_symbol(m, symbols, "quarn::log_next_seq", &next_seq))
		return "";
	if (next_seq <= first_seq)
		return "quarn-sim: the kernel log is empty\n";

	// Walk from the oldest record, keeping the newest ones. A record that
	// does not make sense ends the walk: the buffer may be half written.
	std::deque<std::string> kept;
	u64 total = next_seq - first_seq;
	u32 idx = first_idx;
	for (u64 seq = first_seq; seq < next_seq; seq++) {
		LogRecord rec;
		if (idx + sizeof(rec) > buf_len || !m.read_virt(buf + idx, &rec, sizeof(rec)))
			break;
		// A zero length marks the wrap: the record for this seq sits at the buffer's start, so the
		// header is read again without advancing seq.
		if (rec.len == 0) {
			idx = 0;
			if (!m.read_virt(buf, &rec, sizeof(rec)))
				break;
		}
		if (rec.len < sizeof(rec) || idx + rec.len > buf_len ||
		    sizeof(rec) + rec.text_len + rec.dict_len > rec.len)
			break;
		std::string text(rec.text_len, '\0');
		if (rec.text_len && !m.read_virt(buf + idx + sizeof(rec), text.data(), rec.text_len))
			break;
		kept.push_back(render(rec, text));
		if (kept.size() > max_records)
			kept.pop_front();
		idx += rec.len;
	}

	char head[96];
	// The total comes from the sequence numbers, so it includes records the walk did not reach.
	snprintf(head, sizeof(head), "quarn-sim: kernel log, the last %zu of %llu records:\n",
		 kept.size(), static_cast<unsigned long long>(total));
	std::string out = head;
	for (const std::string &line : kept)
		out += line;
	return out;
}

}  // namespace sim
