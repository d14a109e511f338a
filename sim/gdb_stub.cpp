/*
 * Lets gdb drive the machine over one TCP connection. wait_for_gdb() must succeed first; serve()
 * then takes one packet at a time from read_packet(), hands it to the method for that command and
 * sends the reply. Continue and step go through resume(), which runs the machine and notes in
 * ended_ and end_reason_ when the run is over. Bytes received but not yet used stay in inbuf_,
 * shared by read_packet() and interrupt_pending(). When gdb detaches or its connection is lost
 * before the run has ended, run_detached() finishes the run under what is left of the limits.
 */
#include "gdb_stub.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace sim {

namespace {

// gdb's o32 register file: 32 general registers, then sr, lo, hi, bad,
// cause and pc; 38 to 71 are the floating-point registers and their
// control words, which this FPU-less core reports as unavailable.
constexpr unsigned kCoreRegs = 38;
constexpr unsigned kAllRegs = 72;

const char kHex[] = "0123456789abcdef";

// Lowest byte first, each byte with its high digit first: 0x80001000 becomes "00100080".
std::string hex32le(u32 v)
{
	std::string s;
	for (int i = 0; i < 4; i++) {
		u8 b = (v >> (8 * i)) & 0xff;
		s += kHex[b >> 4];
		s += kHex[b & 15];
	}
	return s;
}

int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// Reads plain digits, highest first, without a 0x prefix. An empty string or a character that is
// no hex digit fails and leaves *out untouched; beyond 16 digits only the low 64 bits remain.
bool parse_hex(const std::string &s, u64 *out)
{
	if (s.empty())
		return false;
	u64 v = 0;
	for (char c : s) {
		int d = hexval(c);
		if (d < 0)
			return false;
		v = v << 4 | static_cast<u64>(d);
	}
	*out = v;
	return true;
}

// The inverse of hex32le(). Both digits of a byte are read before either is checked, so callers
// make sure that eight characters are there.
bool parse_le32(const char *p, u32 *out)
{
	u32 v = 0;
	for (int i = 0; i < 4; i++) {
		int hi = hexval(p[2 * i]), lo = hexval(p[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return false;
		v |= static_cast<u32>(hi << 4 | lo) << (8 * i);
	}
	*out = v;
	return true;
}

// Maps gdb's register number to its field, in the order gdb expects: lo comes before hi. Callers
// dereference the result unchecked, so they must keep n below kCoreRegs.
u32 *reg_slot(CpuState &s, unsigned n)
{
	if (n < 32)
		return &s.gpr[n];
	switch (n) {
	case 32: return &s.status;
	case 33: return &s.lo;
	case 34: return &s.hi;
	case 35: return &s.badvaddr;
	case 36: return &s.cause;
	case 37: return &s.pc;
	}
	return nullptr;
}

}  // namespace

GdbStub::~GdbStub()
{
	if (fd_ >= 0)
		close(fd_);
}

bool GdbStub::wait_for_gdb(int port, std::string *error)
{
	int lfd = socket(AF_INET, SOCK_STREAM, 0);
	if (lfd < 0) {
		*error = std::string("socket: ") + strerror(errno);
		return false;
	}
	int one = 1;
	// Lets a new run bind the port while connections of an earlier one still linger in TIME_WAIT.
	setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<u16>(port));
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(lfd, 1) < 0) {
		*error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
		close(lfd);
		return false;
	}
	if (!quiet_)
		fprintf(stderr, "quarn-sim: waiting for gdb on 127.0.0.1:%d\n", port);
	fd_ = accept(lfd, nullptr, nullptr);
	// One gdb is served per run, so the listening socket is no longer needed.
	close(lfd);
	if (fd_ < 0) {
		*error = std::string("accept: ") + strerror(errno);
		return false;
	}
	// The protocol trades many tiny packets; without this, Nagle's algorithm could hold them back.
	setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	return true;
}

// Returns the text between '$' and '#', blocking until a whole packet is there. A packet may
// arrive in pieces, or several at once, so the remainder stays in inbuf_ for the next call.
bool GdbStub::read_packet(std::string *packet)
{
	for (;;) {
		size_t start = inbuf_.find('$');
		// An interrupt byte outside a packet while stopped means nothing.
		if (start != std::string::npos) {
			size_t hash = inbuf_.find('#', start);
			// Both checksum digits must have arrived too. For "$g#67" hash is 2 and the size 5, so
			// the packet is complete and the erase below takes all five bytes.
			if (hash != std::string::npos && hash + 2 < inbuf_.size()) {
				*packet = inbuf_.substr(start + 1, hash - start - 1);
				inbuf_.erase(0, hash + 3);
				if (!noack_)
					send(fd_, "+", 1, MSG_NOSIGNAL);
				return true;
			}
		} else {
			inbuf_.clear();
		}
		char buf[4096];
		ssize_t n = recv(fd_, buf, sizeof(buf), 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		inbuf_.append(buf, static_cast<size_t>(n));
	}
}

// The checksum is the sum of the data bytes modulo 256: "OK" is 0x4f + 0x4b = 0x9a and goes out as
// "$OK#9a".
void GdbStub::send_packet(const std::string &data)
{
	u8 sum = 0;
	for (char c : data)
		sum = static_cast<u8>(sum + static_cast<u8>(c));
	std::string out = "$" + data + "#";
	out += kHex[sum >> 4];
	out += kHex[sum & 15];
	const char *p = out.data();
	size_t len = out.size();
	while (len > 0) {
		// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
		// connection into an error return instead of a SIGPIPE that would end the process.
		ssize_t n = send(fd_, p, len, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		p += n;
		len -= static_cast<size_t>(n);
	}
	// The acknowledgement ('+') is read and dropped with the next packet.
}

bool GdbStub::interrupt_pending()
{
	pollfd p{fd_, POLLIN, 0};
	// A timeout of zero only looks, so a running machine is not held up when gdb is silent.
	if (poll(&p, 1, 0) <= 0)
		return false;
	char buf[256];
	ssize_t n = recv(fd_, buf, sizeof(buf), 0);
	if (n <= 0)
		return false;
	// Whatever came along with the interrupt byte is kept for read_packet(); only the 0x03 itself
	// is taken out.
	inbuf_.append(buf, static_cast<size_t>(n));
	size_t at = inbuf_.find('\x03');
	if (at == std::string::npos)
		return false;
	inbuf_.erase(at, 1);
	return true;
}

double GdbStub::wall_left() const
{
	if (wall_ <= 0)
		return 0;
	double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_)
			      .count();
	// Zero stands for no limit, so a used-up limit must come back as a tiny positive time instead.
	return used >= wall_ ? 1e-9 : wall_ - used;
}

// Fills *reply with gdb's stop reply: S05 is SIGTRAP, S02 is SIGINT, W with two hex digits is an
// exit status. The caller sends it.
bool GdbStub::resume(bool single_step, std::string *reply)
{
	if (ended_) {
		// gdb resumes a machine that already ended: tell it the process
		// is gone, with the run's exit status.
		char text[8];
		snprintf(text, sizeof(text), "W%02x", exit_status(end_reason_));
		*reply = text;
		return false;
	}
	ExitReason r;
	if (single_step) {
		r = m_.step();
		// restart_() is reached only on a reset with a handler set; when it succeeds, the step
		// counts as an ordinary stop.
		if (r == ExitReason::Breakpoint || r == ExitReason::Budget ||
		    (r == ExitReason::Reset && restart_ && restart_())) {
			*reply = "S05";
			return true;
		}
	} else {
		for (;;) {
			// The run is cut into slices so that gdb's interrupt gets noticed. The last slice
			// shrinks to what the budget leaves: with 9000000 of 10000000 used it is 1000000.
			u64 slice = kPollSlice;
			if (budget_) {
				u64 used = m_.now() - start_time_;
				if (used >= budget_) {
					r = ExitReason::Budget;
					break;
				}
				slice = std::min(slice, budget_ - used);
			}
			r = m_.run(slice, wall_left());
			// Budget from run() may mean just the end of this slice; the run as a whole is over
			// only when budget_ is used up.
			if (r == ExitReason::Budget && (!budget_ || m_.now() - start_time_ < budget_)) {
				if (interrupt_pending()) {
					*reply = "S02";
					return true;
				}
				// run() does not stop at the instruction it starts on,
				// so a breakpoint right at a slice boundary is caught here.
				if (breakpoints_.count(m_.state().pc)) {
					*reply = "S05";
					return true;
				}
				continue;
			}
			if (r == ExitReason::Reset && restart_ && restart_())
				continue;
			break;
		}
		if (r == ExitReason::Breakpoint) {
			*reply = "S05";
			return true;
		}
	}
	// Recorded even when the reply is S05: gdb may still read registers and memory, but its next
	// continue or step gets the W reply above.
	end_reason_ = r;
	ended_ = true;
	if (r == ExitReason::Reset || r == ExitReason::Timeout || r == ExitReason::Error ||
	    r == ExitReason::Quit || r == ExitReason::InputEnd) {
		char text[8];
		snprintf(text, sizeof(text), "W%02x", exit_status(r));
		*reply = text;
		return false;
	}
	// Halt, boot-vector and budget ends leave the machine to be examined.
	*reply = "S05";
	return true;
}

std::string GdbStub::read_registers()
{
	CpuState s = m_.state();
	std::string out;
	// The reply has a fixed layout of eight digits per register, so the unavailable ones must be
	// filled with x rather than left out.
	for (unsigned n = 0; n < kCoreRegs; n++)
		out += hex32le(*reg_slot(s, n));
	for (unsigned n = kCoreRegs; n < kAllRegs; n++)
		out += "xxxxxxxx";
	return out;
}

bool GdbStub::write_registers(const std::string &hex)
{
	CpuState s = m_.state();
	// A short packet changes only the registers it covers in full: 20 digits reach registers 0 and
	// 1.
	for (unsigned n = 0; n < kCoreRegs && (n + 1) * 8 <= hex.size(); n++) {
		u32 v;
		if (!parse_le32(hex.c_str() + n * 8, &v))
			continue;  // "xx" or junk leaves the register alone
		// Register 0 is hardwired to zero on MIPS, so its value is ignored.
		if (n != 0)
			*reg_slot(s, n) = v;
	}
	m_.set_state(s);
	return true;
}

std::string GdbStub::read_register(unsigned n)
{
	if (n >= kCoreRegs)
		return "xxxxxxxx";
	CpuState s = m_.state();
	return hex32le(*reg_slot(s, n));
}

bool GdbStub::write_register(unsigned n, u32 value)
{
	if (n >= kCoreRegs)
		return true;  // no FPU: writes to its registers are dropped
	if (n == 0)
		return true;
	CpuState s = m_.state();
	*reg_slot(s, n) = value;
	m_.set_state(s);
	return true;
}

std::string GdbStub::read_memory(const std::string &args)
{
	size_t comma = args.find(',');
	u64 addr, len;
	if (comma == std::string::npos || !parse_hex(args.substr(0, comma), &addr) ||
	    !parse_hex(args.substr(comma + 1), &len))
		return "E01";
	// A shorter answer than asked for is allowed; gdb requests the rest itself.
	if (len > 0x800)
		len = 0x800;
	std::vector<u8> buf(len);
	std::string out;
	// Whole reads first; across an unmapped page, as much as is readable.
	if (!m_.read_virt(static_cast<u32>(addr), buf.data(), static_cast<u32>(len))) {
		u64 got = 0;
		// Byte by byte up to the first failure. If only 16 of 32 bytes can be read, the reply
		// holds 32 digits; if not even one, it is an error.
		while (got < len && m_.read_virt(static_cast<u32>(addr + got), &buf[got], 1))
			got++;
		if (got == 0)
			return "E14";
		len = got;
	}
	for (u64 i = 0; i < len; i++) {
		out += kHex[buf[i] >> 4];
		out += kHex[buf[i] & 15];
	}
	return out;
}

// Takes "addr,len:data" in hex. All digits are decoded before the write, so a malformed packet
// changes no memory.
std::string GdbStub::write_memory(const std::string &args)
{
	size_t comma = args.find(','), colon = args.find(':');
	u64 addr, len;
	if (comma == std::string::npos || colon == std::string::npos || colon < comma ||
	    !parse_hex(args.substr(0, comma), &addr) ||
	    !parse_hex(args.substr(comma + 1, colon - comma - 1), &len))
		return "E01";
	std::string data = args.substr(colon + 1);
	if (data.size() < 2 * len)
		return "E01";
	std::vector<u8> buf(len);
	for (u64 i = 0; i < len; i++) {
		int hi = hexval(data[2 * i]), lo = hexval(data[2 * i + 1]);
		if (hi < 0 || lo < 0)
			return "E01";
		buf[i] = static_cast<u8>(hi << 4 | lo);
	}
	if (len && !m_.write_virt(static_cast<u32>(addr), buf.data(), static_cast<u32>(len)))
		return "E14";
	return "OK";
}

// An empty reply tells gdb that a query is not supported. The machine appears as a single thread
// numbered 1, and "l" ends the thread list.
std::string GdbStub::handle_query(const std::string &p)
{
	if (p.rfind("qSupported", 0) == 0)
		return "PacketSize=4000;QStartNoAckMode+";
	if (p == "qAttached")
		return "1";
	if (p == "qC")
		return "QC1";
	if (p == "qfThreadInfo")
		return "m1";
	if (p == "qsThreadInfo")
		return "l";
	if (p == "qOffsets")
		return "Text=0;Data=0;Bss=0";
	if (p.rfind("qSymbol", 0) == 0)
		return "OK";
	if (p == "QStartNoAckMode") {
		// read_packet() has already acknowledged this request; the packets after it get no '+'.
		noack_ = true;
		return "OK";
	}
	return "";
}

ExitReason GdbStub::run_detached()
{
	close(fd_);
	// Keeps the destructor from closing the descriptor a second time.
	fd_ = -1;
	u64 left = 0;
	if (budget_) {
		u64 used = m_.now() - start_time_;
		// Must return here: a left of 0 would pass for a run without a budget.
		if (used >= budget_)
			return ExitReason::Budget;
		left = budget_ - used;
	}
	return run_to_end(m_, left, wall_left());
}

ExitReason GdbStub::serve(u64 budget, double wall_seconds)
{
	budget_ = budget;
	wall_ = wall_seconds;
	// Both limits count from here, and time spent stopped in gdb uses up the wall clock too.
	start_time_ = m_.now();
	wall_start_ = std::chrono::steady_clock::now();

	std::string p;
	for (;;) {
		if (!read_packet(&p)) {
			// gdb went away without a word: carry on as if detached.
			if (ended_)
				return end_reason_;
			return run_detached();
		}
		if (p.empty())
			continue;
		std::string reply;
		char cmd = p[0];
		switch (cmd) {
		case '?':
			reply = "S05";
			break;
		case 'g':
			reply = read_registers();
			break;
		case 'G':
			reply = write_registers(p.substr(1)) ? "OK" : "E01";
			break;
		case 'p': {
			u64 n;
			reply = parse_hex(p.substr(1), &n) ? read_register(static_cast<unsigned>(n)) : "E01";
			break;
		}
		case 'P': {
			size_t eq = p.find('=');
			u64 n;
			u32 v;
			// "P25=00100080" sets register 0x25 = 37, the pc, to 0x80001000. eq is 3, so at least
			// 12 characters are needed.
			if (eq == std::string::npos || !parse_hex(p.substr(1, eq - 1), &n) ||
			    p.size() < eq + 9 || !parse_le32(p.c_str() + eq + 1, &v))
				reply = "E01";
			else
				reply = write_register(static_cast<unsigned>(n), v) ? "OK" : "E01";
			break;
		}
		case 'm':
			reply = read_memory(p.substr(1));
			break;
		case 'M':
			reply = write_memory(p.substr(1));
			break;
		case 'c':
		case 's': {
			u64 addr;
			if (p.size() > 1 && parse_hex(p.substr(1), &addr))
				m_.set_pc(static_cast<u32>(addr));
			bool alive = resume(cmd == 's', &reply);
			send_packet(reply);
			if (!alive)
				return end_reason_;
			// The reply is already sent; breaking out of the switch would send it twice.
			continue;
		}
		case 'Z':
		case 'z': {
			// Z0/Z1,addr,kind: both kinds become machine breakpoints.
			u64 addr;
			// The address starts at index 3: in "Z0,80001000,4" c2 is 11, which gives 8 digits.
			size_t c2 = p.find(',', 3);
			if (p.size() < 4 || (p[1] != '0' && p[1] != '1') || p[2] != ',' ||
			    !parse_hex(p.substr(3, c2 == std::string::npos ? std::string::npos : c2 - 3),
				       &addr)) {
				reply = "";
				break;
			}
			if (cmd == 'Z') {
				m_.add_breakpoint(static_cast<u32>(addr));
				// This copy is what resume() consults at slice boundaries, so it must change
				// together with the machine's breakpoints.
				breakpoints_.insert(static_cast<u32>(addr));
			} else {
				m_.remove_breakpoint(static_cast<u32>(addr));
				breakpoints_.erase(static_cast<u32>(addr));
			}
			reply = "OK";
			break;
		}
		case 'k':
			if (!quiet_)
				fprintf(stderr, "quarn-sim: killed by gdb\n");
			return ended_ ? end_reason_ : ExitReason::Error;
		case 'D':
			// Must go out before run_detached() closes the socket.
			send_packet("OK");
			if (ended_)
				return end_reason_;
			return run_detached();
		case 'H':
			reply = "OK";
			break;
		case 'T':
			reply = "OK";
			break;
		case 'q':
		case 'Q':
			reply = handle_query(p);
			break;
		case 'v':
			if (p.rfind("vKill", 0) == 0) {
				send_packet("OK");
				if (!quiet_)
					fprintf(stderr, "quarn-sim: killed by gdb\n");
				return ended_ ? end_reason_ : ExitReason::Error;
			}
			reply = "";  // vCont? and the rest: gdb falls back to c and s
			break;
		default:
			reply = "";
			break;
		}
		send_packet(reply);
	}
}

}  // namespace sim
