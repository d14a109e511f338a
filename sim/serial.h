// The far end of the UART: the terminal, a file, a TCP connection on
// 127.0.0.1, or nothing. Every byte the guest sends is also kept in memory.
// Input reaches the receiver only at fixed instruction-time intervals, so a
// run with the same input file repeats exactly.
#pragma once

#include <deque>
#include <string>

#include "device.h"
#include "devices/uart16550.h"

namespace sim {

class SerialLine {
public:
	// Units between two looks at the input; at most one byte enters the
	// receiver per look, only when the receiver has room, and never
	// faster than the line's speed allows.
	static constexpr u64 kInputInterval = 10000;
	// Bytes read from the host and not yet given to the receiver, at most:
	// past that the host's input waits where it is (a pipe's writer
	// blocks), as the board takes a byte per look.
	static constexpr size_t kInputHeld = 4096;

	SerialLine() = default;
	~SerialLine();
	SerialLine(const SerialLine &) = delete;
	SerialLine &operator=(const SerialLine &) = delete;

	// where: "stdio", "file:PATH", "tcp:PORT" or "none". Returns false with
	// *error set when it is malformed or the backend cannot be opened. A
	// tcp backend listens and waits here for its one connection.
	bool open(const std::string &where, std::string *error);
	// Bytes for the receiver from a file instead of the terminal or socket.
	// A regular file is read whole at once (a run repeats); "-", standard
	// input by any name, and any other readable path (a pipe, a fifo, a
	// process substitution) are read as they come.
	bool set_input_file(const std::string &path, std::string *error);
	// Start feeding input to the UART (events on ctx).
	void attach(SimContext &ctx, Uart16550 &uart);
	// The board made its UART anew (a restart): the line, its terminal and
	// the bytes not yet typed go on into uart.
	void replug(Uart16550 &uart);

	// A byte from the UART's transmitter.
	void transmit(u8 byte);
	void flush();
	// Before a line of the emulator's own on stderr: what the guest sent
	// goes out, and when it goes to the same place as stderr (a terminal,
	// a pipe or file taking both) and its last line is still open, a
	// newline ends that line first.
	void begin_message_line();
	// Put the terminal back as it was (also done by the destructor and on
	// the signals that end the process).
	void restore_terminal();

	const std::string &output() const { return output_; }
	bool interactive() const { return raw_tty_; }
	// The line had input other than the terminal (--input, a tcp
	// connection), it has reached its end, and every byte of it has gone
	// into the receiver.
	bool input_ended() const { return had_input_ && !raw_tty_ && !input_possible(); }

private:
	void tick();
	void resume();
	bool input_possible() const { return in_fd_ >= 0 || !pending_.empty(); }
	void escape_key(u8 c);
	void poll_host();
	void write_out(const char *data, size_t len);

	enum class Kind { None, Stdio, File, Tcp } kind_ = Kind::None;
	int out_fd_ = -1;
	int in_fd_ = -1;       // host input polled at ticks (tty or socket), or -1
	bool input_owned_ = false;  // in_fd_ was opened by set_input_file
	int listen_fd_ = -1;
	bool raw_tty_ = false;
	bool escape_ = false;  // Ctrl-A seen on the terminal
	std::string output_;
	std::string out_buf_;
	bool line_open_ = false;   // the last byte written out was no newline
	std::deque<u8> pending_;   // host bytes waiting for an empty receiver
	bool from_file_ = false;
	bool had_input_ = false;   // input other than the terminal was given
	// No tick runs: the paced machine watches in_fd_ and resumes them.
	bool watching_ = false;
	bool rdi_seen_ = false;    // receive interrupts were on at the last tick
	u64 line_free_at_ = 0;     // the last byte sent to the receiver has arrived
	SimContext *ctx_ = nullptr;
	Uart16550 *uart_ = nullptr;
};

}  // namespace sim
