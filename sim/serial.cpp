#include "serial.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "file_lock.h"
#include "loader.h"

namespace sim {

namespace {

// The terminal settings to restore, shared with the signal handler: the
// process may end on a signal at any point of the run.
struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;

void restore_saved_termios()
{
	if (termios_saved) {
		tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
		termios_saved = 0;
	}
}

void on_fatal_signal(int sig)
{
	restore_saved_termios();
	signal(sig, SIG_DFL);
	raise(sig);
}

}  // namespace

SerialLine::~SerialLine()
{
	flush();
	restore_terminal();
	if (kind_ == Kind::File && out_fd_ >= 0)
		close(out_fd_);
	if (kind_ == Kind::Tcp && out_fd_ >= 0)
		close(out_fd_);
	if (listen_fd_ >= 0)
		close(listen_fd_);
	if (input_owned_ && in_fd_ >= 0)
		close(in_fd_);
}

void SerialLine::restore_terminal()
{
	if (raw_tty_) {
		restore_saved_termios();
		raw_tty_ = false;
	}
}

bool SerialLine::open(const std::string &where, std::string *error)
{
	if (where == "none") {
		kind_ = Kind::None;
		return true;
	}
	if (where == "stdio") {
		kind_ = Kind::Stdio;
		out_fd_ = STDOUT_FILENO;
		if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
			struct termios raw = saved_termios;
			cfmakeraw(&raw);
			raw.c_oflag |= OPOST | ONLCR;  // keep our own messages readable
			termios_saved = 1;
			atexit(restore_saved_termios);
			for (int sig : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGABRT, SIGSEGV})
				signal(sig, on_fatal_signal);
			tcsetattr(STDIN_FILENO, TCSANOW, &raw);
			raw_tty_ = true;
			in_fd_ = STDIN_FILENO;
		}
		return true;
	}
	if (where.rfind("file:", 0) == 0) {
		out_fd_ = open_held_for_writing(where.substr(5), "--serial", where, error);
		if (out_fd_ < 0)
			return false;
		kind_ = Kind::File;
		return true;
	}
	if (where.rfind("tcp:", 0) == 0) {
		char *end;
		long port = strtol(where.c_str() + 4, &end, 10);
		if (*end || port <= 0 || port > 65535) {
			*error = "bad port in --serial " + where;
			return false;
		}
		listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
		int one = 1;
		setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(static_cast<u16>(port));
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
		    listen(listen_fd_, 1) < 0) {
			*error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
				 strerror(errno);
			return false;
		}
		out_fd_ = accept(listen_fd_, nullptr, nullptr);
		if (out_fd_ < 0) {
			*error = std::string("accept failed: ") + strerror(errno);
			return false;
		}
		close(listen_fd_);
		listen_fd_ = -1;
		kind_ = Kind::Tcp;
		in_fd_ = out_fd_;
		had_input_ = true;
		return true;
	}
	*error = "bad --serial " + where + " (stdio, file:PATH, tcp:PORT or none)";
	return false;
}

bool SerialLine::set_input_file(const std::string &path, std::string *error)
{
	struct stat st, in;
	bool is_stdin = path == "-" ||
			(stat(path.c_str(), &st) == 0 && fstat(STDIN_FILENO, &in) == 0 &&
			 st.st_dev == in.st_dev && st.st_ino == in.st_ino);
	if (is_stdin) {
		if (raw_tty_)
			return true;  // the terminal is the input already
		in_fd_ = STDIN_FILENO;
		had_input_ = true;
		return true;
	}
	// A pipe, a fifo or a terminal has no end to read up to: its bytes are
	// taken as they come, as from standard input. A fifo's open waits for
	// its writer.
	if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			*error = "cannot open " + path + ": " + strerror(errno);
			return false;
		}
		if (in_fd_ >= 0 && in_fd_ != STDIN_FILENO && in_fd_ != out_fd_)
			close(in_fd_);
		in_fd_ = fd;
		input_owned_ = true;
		had_input_ = true;
		return true;
	}
	try {
		std::vector<u8> bytes = read_file(path);
		pending_.assign(bytes.begin(), bytes.end());
	} catch (const LoadError &e) {
		*error = e.message;
		return false;
	}
	from_file_ = true;
	had_input_ = true;
	return true;
}

void SerialLine::attach(SimContext &ctx, Uart16550 &uart)
{
	ctx_ = &ctx;
	uart_ = &uart;
	// Without a source of input no tick runs: a guest waiting for an
	// interrupt that nothing can raise is then seen to halt.
	if (input_possible())
		ctx.schedule(ctx.now() + kInputInterval, [this] { tick(); });
}

void SerialLine::replug(Uart16550 &uart)
{
	uart_ = &uart;
	rdi_seen_ = false;
	line_free_at_ = 0;
}

void SerialLine::resume()
{
	watching_ = false;
	ctx_->schedule(ctx_->now(), [this] { tick(); });
}

void SerialLine::tick()
{
	flush();
	if (!from_file_)
		poll_host();
	// A byte enters only a receiver with room that somebody listens to,
	// and only once receive interrupts have stayed on for a whole
	// interval: probing and start-up sequences that clear the FIFO cannot
	// eat it. Bytes follow each other at the line's speed.
	bool rdi = uart_->ready_for_input();
	if (rdi && rdi_seen_ && !pending_.empty() && ctx_->now() >= line_free_at_) {
		uart_->receive(pending_.front());
		pending_.pop_front();
		line_free_at_ = ctx_->now() + uart_->byte_time();
	}
	rdi_seen_ = rdi;
	if (!input_possible())
		return;
	// Nothing to hand on and nothing from the host: a paced machine sleeps
	// on the descriptor instead of looking at it every interval.
	if (pending_.empty() && in_fd_ >= 0 && ctx_->watch_host_input(in_fd_, [this] { resume(); })) {
		watching_ = true;
		return;
	}
	ctx_->schedule(ctx_->now() + kInputInterval, [this] { tick(); });
}

void SerialLine::poll_host()
{
	if (in_fd_ < 0 || pending_.size() >= kInputHeld)
		return;
	pollfd p{in_fd_, POLLIN, 0};
	if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP)))
		return;
	u8 buf[256];
	ssize_t n = read(in_fd_, buf, sizeof(buf));
	if (n <= 0) {
		if (input_owned_)
			close(in_fd_);
		input_owned_ = false;
		in_fd_ = -1;  // end of input: the line stays quiet
		return;
	}
	for (ssize_t i = 0; i < n; i++) {
		u8 c = buf[i];
		if (raw_tty_) {
			// The keys after Ctrl-A are the emulator's (escape_key);
			// Ctrl-A Ctrl-A sends one Ctrl-A.
			if (escape_) {
				escape_ = false;
				if (c != 0x01) {
					escape_key(c);
					continue;
				}
			} else if (c == 0x01) {
				escape_ = true;
				continue;
			}
		}
		pending_.push_back(c);
	}
}

void SerialLine::escape_key(u8 c)
{
	static const char kKeys[] =
		"\nquarn-sim keys (after Ctrl-A):\n"
		"  x       leave the emulator\n"
		"  h       this list\n"
		"  Ctrl-A  send Ctrl-A to the board\n";
	switch (c) {
	case 'x':
	case 'X':
		ctx_->stop(ExitReason::Quit);
		break;
	case 'h':
	case 'H':
	case '?':
		flush();
		write_out(kKeys, sizeof(kKeys) - 1);
		break;
	default:
		break;
	}
}

void SerialLine::transmit(u8 byte)
{
	output_.push_back(static_cast<char>(byte));
	if (kind_ == Kind::None)
		return;
	out_buf_.push_back(static_cast<char>(byte));
	// Without ticks (the paced machine sleeps on the input) nothing else
	// would show a prompt: every byte goes out at once.
	if (out_buf_.size() >= 4096 || byte == '\n' || watching_)
		flush();
}

void SerialLine::write_out(const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = kind_ == Kind::Tcp ? send(out_fd_, data, len, MSG_NOSIGNAL)
					       : write(out_fd_, data, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;  // the far end went away; the copy in memory remains
		data += n;
		len -= static_cast<size_t>(n);
	}
}

void SerialLine::flush()
{
	if (out_buf_.empty() || out_fd_ < 0) {
		out_buf_.clear();
		return;
	}
	write_out(out_buf_.data(), out_buf_.size());
	line_open_ = out_buf_.back() != '\n';
	out_buf_.clear();
}

void SerialLine::begin_message_line()
{
	flush();
	if (!line_open_)
		return;
	struct stat out, err;
	if (fstat(out_fd_, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 && out.st_dev == err.st_dev &&
	    out.st_ino == err.st_ino) {
		ssize_t n;
		do
			n = write(STDERR_FILENO, "\n", 1);
		while (n < 0 && errno == EINTR);
	}
	line_open_ = false;
}

}  // namespace sim
