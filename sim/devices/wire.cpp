/*
 * Carries Ethernet frames between a board's port and a far end (a host tap, a UDP peer, a pcap
 * script, a fuzzer or another port), in board time and with faults drawn from a seed. Options are
 * parsed into WireOptions; configure() builds the endpoint, then start() opens it and raises the
 * link, and the script and the fuzzer wait for receiver_enabled(). Incoming frames pass arrive(),
 * which applies faults, and enqueue(), which spaces them at line speed in pending_; a single event
 * at a time delivers the head to the NIC. Outgoing frames go through frame_out() to the endpoint's
 * send().
 */
#include "wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "../file_lock.h"
#include "option_number.h"

namespace sim {

const char kWireUsage[] =
	"The Ethernet port (a wired run ends with \"quarn-sim: korina frames in=R out=S ...\"):\n"
	"  --korina WIRE          the Ethernet port's wire: none (default, link down),\n"
	"                         tap:NAME, udp:LPORT:HOST:RPORT[:lockstep],\n"
	"                         script:FILE (a pcap file), fuzz:COUNT[:GAP_US],\n"
	"                         cable:PORT (another port of this board)\n"
	"  --rhine0 WIRE, --rhine1 WIRE  the VIA Rhine ports' wires (PCI 1.0 and 1.1)\n"
	"  --rhine-rev REV        the Rhine ports' PCI revision (default 0x86)\n"
	"  --rhine-preset PORT:KEY=VALUE[,KEY=VALUE]  how a Rhine port starts:\n"
	"                         wake=STATUS (the power-event status it woke with),\n"
	"                         mismatch=REG (a register its memory window misreads),\n"
	"                         station=XX:XX:XX:XX:XX:XX (its EEPROM's address)\n"
	"  --capture PORT:FILE    write the port's frames to a pcap file (board time)\n"
	"  --wire-fault PORT:KIND:RATE[:in|:out]  drop, corrupt, truncate, duplicate,\n"
	"                         reorder, oversize, underflow or stall frames at RATE\n"
	"                         (0.01 or 1/100, or @K: the K-th frame; repeatable)\n"
	"  --wire-seed S          seed of the wires' faults and fuzz (default 1)\n"
	"  Ports: korina, rhine0, rhine1.\n";

namespace {

// Accepts a fraction or a decimal and writes *out on success alone. "1/100" gives 0.01; "3/2" is
// refused because n > m, and so is a zero denominator.
bool parse_rate(const std::string &s, double *out)
{
	size_t slash = s.find('/');
	if (slash != std::string::npos) {
		u64 n, m;
		if (!parse_option_number(s.substr(0, slash), &n) || !parse_option_number(s.substr(slash + 1), &m) || m == 0 || n > m)
			return false;
		*out = static_cast<double>(n) / static_cast<double>(m);
		return true;
	}
	if (s.empty())
		return false;
	char *end;
	double v = strtod(s.c_str(), &end);
	if (*end || v < 0 || v > 1)
		return false;
	*out = v;
	return true;
}

// Keeps empty fields: "a::b" gives "a", "" and "b", and an empty string gives one empty field, so
// callers may read element 0 without a check.
std::vector<std::string> split(const std::string &s, char sep)
{
	std::vector<std::string> out;
	size_t i = 0;
	for (;;) {
		size_t j = s.find(sep, i);
		out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
		if (j == std::string::npos)
			return out;
		i = j + 1;
	}
}

struct FaultName {
	const char *name;
	WireFaultKind kind;
};
constexpr FaultName kFaultNames[] = {
	{"drop", WireFaultKind::Drop},         {"corrupt", WireFaultKind::Corrupt},
	{"truncate", WireFaultKind::Truncate}, {"duplicate", WireFaultKind::Duplicate},
	{"reorder", WireFaultKind::Reorder},   {"oversize", WireFaultKind::Oversize},
	{"underflow", WireFaultKind::Underflow}, {"stall", WireFaultKind::Stall},
};

bool known_port(const std::string &port)
{
	return port == kKorinaPort || port == kRhinePorts[0] || port == kRhinePorts[1];
}

// A reorder with nothing behind it lets its frame go after this long.
constexpr u64 kReorderHoldUs = 1000;
// The lockstep latency of a frame between two emulators.
constexpr u64 kLockstepLatencyUs = 1000;
// An unpaced machine looks at a tap or free-running socket this often.
constexpr u64 kPollUs = 100;

}  // namespace

// Returns true when the option was taken. False with a message in *error means a bad value; false
// with *error empty means the name is no wire option, so the caller can tell the two apart.
bool parse_wire_option(const std::string &name, const std::string &value, WireOptions *o, std::string *error)
{
	auto bad = [&](const char *what) {
		*error = "bad " + name + " " + value + " (" + what + ")";
		return false;
	};
	error->clear();
	if (name == "--korina") {
		o->ports[kKorinaPort].spec = value;
	} else if (name == "--rhine0" || name == "--rhine1") {
		// Dropping the leading "--" turns the option name into the port name that keys the map.
		o->ports[name.substr(2)].spec = value;
		o->rhine = true;
	} else if (name == "--rhine-rev") {
		u64 rev = 0;
		if (!parse_option_number(value, &rev) || rev > 0xFF)
			return bad("a PCI revision, as 0x86");
		o->rhine_rev = static_cast<u8>(rev);
		o->rhine = true;
	} else if (name == "--rhine-preset") {
		// The first colon ends the port name, so the colons of a station address stay in the list
		// behind it.
		size_t colon = value.find(':');
		if (colon == std::string::npos || colon + 1 == value.size())
			return bad("PORT:KEY=VALUE[,KEY=VALUE]");
		std::string port = value.substr(0, colon);
		int index = port == kRhinePorts[0] ? 0 : port == kRhinePorts[1] ? 1 : -1;
		if (index < 0)
			return bad("rhine0 or rhine1");
		// Taken whole or not at all.
		WireOptions::RhinePreset p = o->rhine_preset[index];
		// Works on the copy p, which starts from what earlier presets of this port set, so
		// repeated options add up and a bad item leaves the stored preset as it was.
		for (const std::string &item : split(value.substr(colon + 1), ',')) {
			size_t eq = item.find('=');
			std::string key = item.substr(0, eq), v = eq == std::string::npos ? "" : item.substr(eq + 1);
			u64 n = 0;
			// A value that fails its number or range test falls through to the last branch, which
			// reports the known keys.
			if (key == "wake" && parse_option_number(v, &n) && n <= 0xFF) {
				p.wake_status = static_cast<int>(n);
			} else if (key == "mismatch" && parse_option_number(v, &n) && n <= 0xFF) {
				p.window_mismatch = static_cast<int>(n);
			} else if (key == "station") {
				std::vector<std::string> bytes = split(v, ':');
				if (bytes.size() != 6)
					return bad("station=XX:XX:XX:XX:XX:XX");
				for (int i = 0; i < 6; i++) {
					char *end;
					unsigned long b = strtoul(bytes[i].c_str(), &end, 16);
					if (bytes[i].empty() || bytes[i].size() > 2 || *end)
						return bad("station=XX:XX:XX:XX:XX:XX");
					p.station[i] = static_cast<u8>(b);
				}
				p.station_set = true;
			} else {
				return bad("wake=STATUS, mismatch=REG or station=XX:XX:XX:XX:XX:XX");
			}
		}
		o->rhine_preset[index] = p;
		o->rhine = true;
	} else if (name == "--capture") {
		// The first colon splits port from file, so the file name may hold colons itself.
		size_t colon = value.find(':');
		if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
			return bad("PORT:FILE");
		if (!known_port(value.substr(0, colon)))
			return bad("no such port");
		o->ports[value.substr(0, colon)].capture = value.substr(colon + 1);
	} else if (name == "--wire-fault") {
		std::vector<std::string> f = split(value, ':');
		if (f.size() < 3 || f.size() > 4)
			return bad("PORT:KIND:RATE[:in|:out]");
		if (!known_port(f[0]))
			return bad("no such port");
		// Zeroed, so at == 0 stands for "strike by rate" and the seen counters start from nothing.
		WireFault fault{};
		bool found = false;
		for (const FaultName &n : kFaultNames)
			if (f[1] == n.name) {
				fault.kind = n.kind;
				found = true;
			}
		if (!found)
			return bad("drop, corrupt, truncate, duplicate, reorder, oversize, underflow or stall");
		// "@3" sets at = 3 and strikes on the third frame. A lone "@" is too short for this form
		// and is refused by parse_rate().
		if (f[2].size() > 1 && f[2][0] == '@') {
			if (!parse_option_number(f[2].substr(1), &fault.at) || fault.at == 0)
				return bad("@K: the K-th frame, from 1");
			fault.rate = 0;
		} else if (!parse_rate(f[2], &fault.rate)) {
			return bad("a rate from 0 to 1, as 0.01 or 1/100, or @K");
		}
		// Without a direction the fault works both ways; "in" or "out" switches the opposite one
		// off.
		fault.in = fault.out = true;
		if (f.size() == 4) {
			if (f[3] == "in")
				fault.out = false;
			else if (f[3] == "out")
				fault.in = false;
			else
				return bad("in or out");
		}
		// Appended, so a port can carry several faults, even of the same kind; strikes() asks them
		// in this order.
		o->ports[f[0]].faults.push_back(fault);
	} else if (name == "--wire-seed") {
		u64 n;
		if (!parse_option_number(value, &n))
			return bad("a number");
		o->seed = n;
	} else {
		return false;
	}
	return true;
}

// The reflected CRC-32 of Ethernet, a byte at a time through a table filled on the first call. The
// register starts as all ones and is inverted at the end, so empty input gives 0 and the text
// "123456789" gives 0xCBF43926.
u32 ethernet_fcs(const u8 *data, size_t len)
{
	static u32 table[256];
	static bool ready = false;
	if (!ready) {
		for (u32 i = 0; i < 256; i++) {
			u32 c = i;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
			table[i] = c;
		}
		ready = true;
	}
	u32 crc = 0xFFFFFFFFu;
	for (size_t i = 0; i < len; i++)
		crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
	return ~crc;
}

// ---------------------------------------------------------------------
// The far ends.

struct Wire::Endpoint {
	explicit Endpoint(Wire &wire) : wire(wire) {}
	virtual ~Endpoint() = default;
	// Called from Wire::start() before the link goes up. On failure it fills *error, and the start
	// fails with it.
	virtual bool open(std::string *error) = 0;
	// A frame from the port; fcs_ok false only where the far end can
	// carry a bad check sequence (carries_bad_fcs()).
	virtual void send(const u8 *data, size_t len, bool fcs_ok) = 0;
	// Where this is false, frame_out() drops a frame with a bad check sequence before send() sees
	// it.
	virtual bool carries_bad_fcs() const { return false; }
	// Reaches the endpoint once, when the port first enables its receiver; sources that make their
	// own frames start here, so that none arrive before the driver listens.
	virtual void receiver_enabled() {}
	// True where frames come at the host's pace, so a run's timing depends on the host and not on
	// board time alone.
	virtual bool realtime() const { return false; }

	Wire &wire;
};

namespace {

void pad_frame(std::vector<u8> *frame)
{
	// The sending host's MAC pads short frames, as every MAC on a wire does.
	if (frame->size() < 60)
		frame->resize(60, 0);
}

// The far end of a cable is another port of the board: a frame arrives
// there at once (its line then carries it at its own speed).
class CableEnd : public Wire::Endpoint {
public:
	CableEnd(Wire &wire, SimContext &ctx, Wire &peer) : Endpoint(wire), ctx_(ctx), peer_(peer) {}
	bool open(std::string *error) override
	{
		(void)error;
		return true;
	}
	// The frame enters the peer's arrive(), so the peer's own inward faults and line spacing apply
	// on top of this port's outward ones. Padding works on a copy, since the caller keeps its
	// buffer.
	void send(const u8 *data, size_t len, bool fcs_ok) override
	{
		std::vector<u8> frame(data, data + len);
		pad_frame(&frame);
		peer_.arrive(ctx_.now(), std::move(frame), fcs_ok);
	}
	bool carries_bad_fcs() const override { return true; }

private:
	SimContext &ctx_;
	Wire &peer_;
};

// A host descriptor read whenever it is readable: through the paced
// machine's watch, else by looking every kPollUs.
class HostReader {
public:
	// The read callback must take everything waiting and return without blocking: it runs inside
	// the emulator's event loop.
	HostReader(SimContext &ctx, u64 poll_units, std::function<void()> read)
		: ctx_(ctx), poll_units_(poll_units), read_(std::move(read))
	{
	}
	void start(int fd)
	{
		fd_ = fd;
		arm();
	}

private:
	// Arms one wake-up. If the context does not take the watch, a timed event looks at the
	// descriptor later; at 264,000,000 units per second the 100 us poll is 26,400 units.
	void arm()
	{
		if (ctx_.watch_host_input(fd_, [this] { fire(); }))
			return;
		ctx_.schedule(ctx_.now() + poll_units_, [this] { fire(); });
	}
	void fire()
	{
		read_();
		// Armed again after the read, so one watch or one timed event is outstanding at a time.
		arm();
	}

	SimContext &ctx_;
	u64 poll_units_;
	std::function<void()> read_;
	int fd_ = -1;
};

// A host tap interface as the far end, one frame per read or write. It carries no check sequence,
// so incoming frames count as good.
class TapEnd : public Wire::Endpoint {
public:
	TapEnd(Wire &wire, SimContext &ctx, std::string name, u64 poll_units)
		: Endpoint(wire), name_(std::move(name)), reader_(ctx, poll_units, [this] { drain(); })
	{
	}
	~TapEnd() override
	{
		if (fd_ >= 0)
			close(fd_);
	}
	bool open(std::string *error) override
	{
		// The host's tun interface: attach to tap NAME, frames without a
		// packet-information header (TUNSETIFF, IFF_TAP, IFF_NO_PI).
		constexpr unsigned long kTunSetIff = 0x400454CA;
		constexpr short kIffTap = 0x0002, kIffNoPi = 0x1000;
		if (name_.empty() || name_.size() >= IFNAMSIZ) {
			*error = "tap:" + name_ + ": bad interface name";
			return false;
		}
		// Non-blocking, because drain() reads until the kernel has nothing left and must then
		// return to the emulator.
		fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
		if (fd_ < 0) {
			*error = "tap:" + name_ + ": /dev/net/tun: " + strerror(errno);
			return false;
		}
		ifreq ifr{};
		ifr.ifr_flags = kIffTap | kIffNoPi;
		// The length was checked to be below IFNAMSIZ and ifr is zeroed, so the copied name keeps
		// its terminating zero.
		memcpy(ifr.ifr_name, name_.c_str(), name_.size());
		if (ioctl(fd_, kTunSetIff, &ifr) < 0) {
			*error = "tap:" + name_ + ": " + strerror(errno);
			return false;
		}
		reader_.start(fd_);
		return true;
	}
	void send(const u8 *data, size_t len, bool) override
	{
		// A full queue or an interface that is down makes the write fail; the frame is then
		// counted as lost and not tried again.
		if (write(fd_, data, len) != static_cast<ssize_t>(len))
			wire.lost_out();
	}
	bool realtime() const override { return true; }

private:
	void drain()
	{
		u8 buf[Wire::kMaxFrame];
		for (;;) {
			ssize_t n = read(fd_, buf, sizeof(buf));
			if (n <= 0)
				return;
			wire.from_host(buf, static_cast<size_t>(n));
		}
	}

	std::string name_;
	HostReader reader_;
	int fd_ = -1;
};

constexpr u32 kLockstepMagic = 0x52495751;  // "QWIR"
enum : u8 { kMsgFrame = 1, kMsgClock = 2, kMsgBye = 3, kMsgHello = 4 };
enum : u8 { kFlagAsk = 1, kFlagBadFcs = 2 };
constexpr size_t kHeaderBytes = 20;

// A UDP peer in one of two modes. Free-running, a datagram is a bare frame that arrives at the
// board's current time. In lockstep, messages carry the sender's board time, and neither emulator
// runs further than the latency beyond the last time it heard from the other.
class UdpEnd : public Wire::Endpoint {
public:
	UdpEnd(Wire &wire, SimContext &ctx, u16 lport, std::string host, u16 rport, bool lockstep, u64 ups)
		: Endpoint(wire), ctx_(ctx), lport_(lport), host_(std::move(host)), rport_(rport),
		  lockstep_(lockstep), latency_(kLockstepLatencyUs * ups / 1000000),
		  reader_(ctx, kPollUs * ups / 1000000, [this] { drain_free(); })
	{
	}
	~UdpEnd() override
	{
		if (fd_ >= 0) {
			// Tells a waiting peer to run on alone; otherwise it would sit in horizon() until its
			// silence limit.
			if (lockstep_ && connected_)
				message(kMsgBye, 0, nullptr, 0);
			close(fd_);
		}
	}

	bool open(std::string *error) override
	{
		addrinfo hints{}, *res = nullptr;
		hints.ai_family = AF_INET;
		hints.ai_socktype = SOCK_DGRAM;
		std::string port = std::to_string(rport_);
		if (getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
			*error = "udp: cannot resolve " + host_;
			return false;
		}
		sockaddr_in peer;
		// The hints ask for AF_INET, so the result fits a sockaddr_in; the first address found is
		// used.
		memcpy(&peer, res->ai_addr, sizeof(peer));
		freeaddrinfo(res);
		fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (fd_ < 0) {
			*error = std::string("udp: socket: ") + strerror(errno);
			return false;
		}
		// In lockstep the socket is read at a horizon and not in between, so the frames of a whole
		// latency period wait in the kernel's buffer. A lost one would break the step, hence the
		// request for 4 MiB.
		int size = 4 << 20;
		setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
		setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
		// A peer on this host is reached through the loopback address, and
		// only the loopback address answers for us then.
		sockaddr_in local{};
		local.sin_family = AF_INET;
		local.sin_port = htons(lport_);
		bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
		local.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
		// Connecting a datagram socket fixes the peer's address for send() and makes the kernel
		// drop datagrams from other senders.
		if (bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof(local)) < 0 ||
		    connect(fd_, reinterpret_cast<sockaddr *>(&peer), sizeof(peer)) < 0) {
			*error = "udp:" + std::to_string(lport_) + ": " + strerror(errno);
			return false;
		}
		// The receive loops end when recv() finds nothing, so the socket must not block. Waiting
		// is done with poll() instead.
		fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
		if (!lockstep_) {
			reader_.start(fd_);
			return true;
		}
		// Blocks until the peer has answered, so the board does not start its clock alone.
		if (!hello(error))
			return false;
		schedule_horizon();
		return true;
	}

	void send(const u8 *data, size_t len, bool fcs_ok) override
	{
		if (!lockstep_) {
			if (::send(fd_, data, len, 0) != static_cast<ssize_t>(len))
				wire.lost_out();
			return;
		}
		// After a goodbye or a long silence frames are dropped here without being counted as lost.
		if (peer_gone_)
			return;
		message(kMsgFrame, fcs_ok ? 0 : kFlagBadFcs, data, len);
	}
	bool carries_bad_fcs() const override { return lockstep_; }
	bool realtime() const override { return !lockstep_; }

private:
	// Builds one lockstep message: magic at 0, type at 4, flags at 5, two zero bytes, sequence
	// number at 8, sender's time at 12, frame from 20. The numbers are in host byte order, so both
	// ends need the same one.
	void message(u8 type, u8 flags, const u8 *data, size_t len)
	{
		u8 buf[kHeaderBytes + Wire::kMaxFrame];
		// Tested before sent_ moves on, so a refused frame leaves no gap in the numbers the peer
		// checks.
		if (len > Wire::kMaxFrame)
			return;
		u32 magic = kLockstepMagic, seq = sent_++;
		u64 now = ctx_.now();
		memcpy(buf, &magic, 4);
		buf[4] = type;
		buf[5] = flags;
		buf[6] = buf[7] = 0;
		memcpy(buf + 8, &seq, 4);
		memcpy(buf + 12, &now, 8);
		if (len)
			memcpy(buf + kHeaderBytes, data, len);
		ssize_t n;
		// A connected UDP socket reports an earlier "port unreachable" as ECONNREFUSED on a later
		// call. That says nothing about this message, so it is sent again.
		do
			n = ::send(fd_, buf, kHeaderBytes + len, 0);
		while (n < 0 && (errno == EINTR || errno == ECONNREFUSED));
		if (n < 0 && type == kMsgFrame)
			wire.lost_out();
	}

	// Both sides are there before either runs.
	bool hello(std::string *error)
	{
		auto start = std::chrono::steady_clock::now();
		// Set one second back so that the first hello goes out at once; after that it repeats
		// every 100 ms or so, since the peer may not be running yet.
		auto said = start - std::chrono::seconds(1);
		auto told = start;
		while (!connected_) {
			auto t = std::chrono::steady_clock::now();
			if (t - said >= std::chrono::milliseconds(100)) {
				message(kMsgHello, kFlagAsk, nullptr, 0);
				said = t;
			}
			if (t - told >= std::chrono::seconds(5)) {
				ctx_.log("udp wire: waiting for the peer at " + host_ + ":" + std::to_string(rport_));
				told = t;
			}
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 100) > 0 && !receive_all(error))
				return false;
		}
		return true;
	}

	// Takes every datagram waiting; false only on a malformed stream.
	bool receive_all(std::string *error)
	{
		// One byte larger than the largest message, so an oversized datagram shows by its length
		// instead of being cut to a size that looks valid.
		u8 buf[kHeaderBytes + Wire::kMaxFrame + 1];
		for (;;) {
			ssize_t n = recv(fd_, buf, sizeof(buf), 0);
			if (n < 0) {
				// ECONNREFUSED here is the echo of an earlier send to a peer that was not
				// listening, not the end of the queue.
				if (errno == EINTR || errno == ECONNREFUSED)
					continue;
				return true;  // nothing more now
			}
			u32 magic, seq;
			u64 time;
			memcpy(&magic, buf, 4);
			if (static_cast<size_t>(n) < kHeaderBytes || magic != kLockstepMagic ||
			    static_cast<size_t>(n) > kHeaderBytes + Wire::kMaxFrame) {
				ctx_.log("udp wire: a datagram that is no lockstep message, ignored");
				continue;
			}
			memcpy(&seq, buf + 8, 4);
			memcpy(&time, buf + 12, 8);
			u8 type = buf[4], flags = buf[5];
			if (type == kMsgHello) {
				connected_ = true;
				// The answer carries no ask flag; otherwise two peers would answer each other's
				// hellos without end.
				if (flags & kFlagAsk)
					message(kMsgHello, 0, nullptr, 0);
				continue;
			}
			// The first message after the hellos sets the expected number. With an error pointer,
			// as from hello(), a gap fails the start; from horizon() it is logged and the count
			// goes on from the number received.
			if (expect_seq_set_ && seq != expect_seq_) {
				if (error) {
					*error = "udp wire: datagrams from the peer were lost; the run cannot stay in step";
					return false;
				}
				ctx_.log("udp wire: datagrams from the peer were lost; the run is no longer in step");
			}
			expect_seq_ = seq + 1;
			expect_seq_set_ = true;
			// The peer's time moves forward only, because the horizon is computed from it and must
			// not fall back.
			if (time > peer_time_)
				peer_time_ = time;
			if (type == kMsgBye) {
				peer_gone_ = true;
			} else if (type == kMsgFrame) {
				std::vector<u8> frame(buf + kHeaderBytes, buf + n);
				// A frame sent at 1,000,000 with a latency of 264,000 units arrives at 1,264,000.
				// In step that is not in the past, since this side stops at the peer's last known
				// time plus the latency; the clamp covers a run that fell out of step.
				u64 when = time + latency_;
				wire.arrive(when < ctx_.now() ? ctx_.now() : when, std::move(frame), !(flags & kFlagBadFcs));
			}
		}
	}

	// Plants the event at which this emulator must stop and hear from the peer. Once the peer is
	// gone none is planted, and the board runs freely.
	void schedule_horizon()
	{
		if (peer_gone_)
			return;
		ctx_.schedule(peer_time_ + latency_, [this] { horizon(); });
	}

	// The clock reached what the peer allows: tell it where we are and
	// wait until it has moved on.
	void horizon()
	{
		u64 now = ctx_.now();
		message(kMsgClock, 0, nullptr, 0);
		auto waited = std::chrono::steady_clock::now();
		for (;;) {
			// With no error pointer a sequence gap is logged and does not stop the run. Frames
			// read here are queued for their arrival times before the clock moves on.
			receive_all(nullptr);
			if (peer_gone_ || peer_time_ + latency_ > now)
				break;
			// Sleeps in steps of up to a second. The 30 seconds count from the start of this wait
			// and are looked at when a step brings no datagram.
			pollfd p{fd_, POLLIN, 0};
			if (poll(&p, 1, 1000) <= 0 &&
			    std::chrono::steady_clock::now() - waited >= std::chrono::seconds(30)) {
				ctx_.log("udp wire: the peer is silent for 30 s; running on alone");
				peer_gone_ = true;
			}
		}
		schedule_horizon();
	}

	// Free-running: a datagram is a frame, at the board's time now.
	void drain_free()
	{
		u8 buf[Wire::kMaxFrame];
		for (;;) {
			ssize_t n = recv(fd_, buf, sizeof(buf), 0);
			if (n < 0) {
				if (errno == EINTR || errno == ECONNREFUSED)
					continue;
				return;
			}
			// An empty datagram is legal in UDP and does not mean the end of a stream, so reading
			// goes on.
			if (n == 0)
				continue;
			wire.from_host(buf, static_cast<size_t>(n));
		}
	}

	SimContext &ctx_;
	u16 lport_;
	std::string host_;
	u16 rport_;
	bool lockstep_;
	// In board units: 1000 us at 264,000,000 units per second are 264,000.
	u64 latency_;
	HostReader reader_;
	int fd_ = -1;
	bool connected_ = false;
	bool peer_gone_ = false;
	// The latest board time the peer has reported; with latency_ it gives the next horizon.
	u64 peer_time_ = 0;
	u32 sent_ = 0;
	u32 expect_seq_ = 0;
	bool expect_seq_set_ = false;
};

// Plays the frames and link changes of a pcap file. The file is read and checked whole in open(),
// so a bad record stops the run at its start and not in the middle; frames the port sends are
// discarded.
class ScriptEnd : public Wire::Endpoint {
public:
	ScriptEnd(Wire &wire, SimContext &ctx, std::string path, u64 ups)
		: Endpoint(wire), ctx_(ctx), path_(std::move(path)), ups_(ups)
	{
	}

	bool open(std::string *error) override
	{
		std::ifstream in(path_, std::ios::binary);
		if (!in) {
			*error = "script:" + path_ + ": cannot open";
			return false;
		}
		std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		auto fail = [&](const char *what) {
			*error = "script:" + path_ + ": " + what;
			return false;
		};
		if (file.size() < 24)
			return fail("not a pcap file");
		u32 magic;
		memcpy(&magic, file.data(), 4);
		bool swap, nano;
		// The magic number tells two things: whether the writer had the other byte order, and
		// whether the second time word counts nanoseconds or microseconds.
		if (magic == 0xA1B2C3D4 || magic == 0xA1B23C4D) {
			swap = false;
			nano = magic == 0xA1B23C4D;
		} else if (magic == 0xD4C3B2A1 || magic == 0x4D3CB2A1) {
			swap = true;
			nano = magic == 0x4D3CB2A1;
		} else {
			return fail("not a pcap file");
		}
		auto word = [&](size_t at) {
			u32 v;
			memcpy(&v, file.data() + at, 4);
			return swap ? __builtin_bswap32(v) : v;
		};
		// The link type's top bits may say that every record ends in its
		// frame check sequence (bit 28, the length in 16-bit words above).
		u32 link = word(20);
		if ((link & 0xFFFF) != 1 || (link & 0x0FFF0000))
			return fail("not Ethernet (link type 1)");
		// A link word of 0x50000001 has bit 28 set and 2 in its top three bits, so the records end
		// in 2 * 2 = 4 check bytes. 0x90000001 would give 8 and is refused.
		size_t fcs_bytes = link & (1u << 28) ? 2 * (link >> 29) : 0;
		if (fcs_bytes != 0 && fcs_bytes != 4)
			return fail("only a 4-byte frame check sequence is known");
		size_t at = 24;
		bool first = true;
		u64 t0 = 0;
		while (at < file.size()) {
			if (file.size() - at < 16)
				return fail("a record is cut short");
			u64 t = static_cast<u64>(word(at)) * 1000000000ull +
				static_cast<u64>(word(at + 4)) * (nano ? 1 : 1000);
			u32 incl = word(at + 8), orig = word(at + 12);
			at += 16;
			// Compared with what is left of the file, not by adding to at, so a huge length cannot
			// pass by wrapping round.
			if (incl > file.size() - at || incl > Wire::kMaxFrame)
				return fail("a record is cut short or too long");
			if (first) {
				t0 = t;
				first = false;
			}
			// Times are kept as unsigned distances from the first record; one before it would wrap
			// to a huge delay.
			if (t < t0)
				return fail("records go back in time");
			Wire::Pending p{t - t0, std::vector<u8>(file.begin() + at, file.begin() + at + incl), true,
					-1};
			// A record without data is a link change: original length 1 plugs the cable in, 0
			// pulls it out.
			if (incl == 0) {
				if (orig > 1)
					return fail("an empty record is a link event: original length 0 or 1");
				p.link = static_cast<int>(orig);
			} else if (fcs_bytes) {
				if (incl <= fcs_bytes)
					return fail("a record shorter than its frame check sequence");
				u32 fcs;
				// Not swapped even in a file of the other byte order: the check sequence is part
				// of the frame's bytes and no header word.
				memcpy(&fcs, &p.data[incl - fcs_bytes], 4);
				p.data.resize(incl - fcs_bytes);
				p.fcs_ok = fcs == ethernet_fcs(p.data.data(), p.data.size());
			}
			records_.push_back(std::move(p));
			at += incl;
		}
		return true;
	}

	void send(const u8 *, size_t, bool) override {}

	// Hands the whole script to the wire at once, timed from this moment. Seconds and remainder
	// are scaled apart: 1,500,000,000 ns at 264,000,000 units per second give 264,000,000 +
	// 132,000,000 units. A direct product would pass 64 bits after about 70 seconds of script.
	void receiver_enabled() override
	{
		u64 anchor = ctx_.now();
		for (Wire::Pending &p : records_) {
			// Nanoseconds to board time without overflow for long scripts.
			u64 units = p.when / 1000000000ull * ups_ + (p.when % 1000000000ull) * ups_ / 1000000000ull;
			if (p.link >= 0)
				wire.link_event(anchor + units, p.link == 1);
			else {
				pad_frame(&p.data);
				wire.arrive(anchor + units, std::move(p.data), p.fcs_ok);
			}
		}
		records_.clear();
	}

private:
	SimContext &ctx_;
	std::string path_;
	u64 ups_;
	std::vector<Wire::Pending> records_;  // when: nanoseconds from the first
};

// Sends count generated frames, one per gap, and then a closing frame that carries the count. The
// generator has its own seed, so its frames do not depend on the draws the wire makes for faults.
class FuzzEnd : public Wire::Endpoint {
public:
	// Takes a reference to the wire's NIC pointer, because the endpoint is built in configure(),
	// before start() sets the NIC, and replug() may change it later.
	FuzzEnd(Wire &wire, SimContext &ctx, WirePort *&nic, u64 count, u64 gap_units, u64 seed)
		: Endpoint(wire), ctx_(ctx), nic_(nic), count_(count), gap_(gap_units), fuzzer_(seed)
	{
	}
	bool open(std::string *) override { return true; }
	void send(const u8 *, size_t, bool) override {}
	void receiver_enabled() override { ctx_.schedule(ctx_.now() + gap_, [this] { next(); }); }

private:
	void next()
	{
		u8 station[6];
		// Asked again for each frame, as the driver may program the address during the run;
		// without one the fuzzer gets a null pointer.
		const u8 *to = nic_ && nic_->station_address(station) ? station : nullptr;
		// No further event is planted after the closing frame. A count of 0 sends that frame
		// alone.
		if (sent_ == count_) {
			wire.arrive(ctx_.now(), FrameFuzzer::end_frame(to, static_cast<u32>(count_)), true);
			return;
		}
		bool fcs_ok = true;
		std::vector<u8> frame = fuzzer_.next(to, &fcs_ok);
		wire.arrive(ctx_.now(), std::move(frame), fcs_ok);
		sent_++;
		ctx_.schedule(ctx_.now() + gap_, [this] { next(); });
	}

	SimContext &ctx_;
	WirePort *&nic_;
	u64 count_, gap_;
	u64 sent_ = 0;
	FrameFuzzer fuzzer_;
};

}  // namespace

// ---------------------------------------------------------------------
// The wire.

Wire::Wire(SimContext &ctx, const std::string &port, u64 units_per_second) : ctx_(ctx), port_(port), ups_(units_per_second)
{
}

Wire::~Wire()
{
	// The endpoint goes first: it refers back to this wire, and a lockstep peer sends its goodbye
	// from its destructor.
	end_.reset();
	if (capture_)
		fclose(capture_);
}

// Checks the wire's spec and builds the endpoint without opening anything on the host; start()
// does that. For a cable it notes the other port's name and leaves the endpoint to join().
bool Wire::configure(const WirePortOptions &options, u64 seed, std::string *error)
{
	options_ = options;
	seed_ = seed;
	// One stream per port, from the seed and the port's name.
	random_state_ = seed * 0x9E3779B97F4A7C15ull + 1;
	for (char c : port_)
		random_state_ = (random_state_ ^ static_cast<u8>(c)) * 0x100000001B3ull;
	// Zero is a fixed point of the generator in random(): every later draw would be zero too.
	if (!random_state_)
		random_state_ = 1;

	const std::string &spec = options.spec;
	std::vector<std::string> f = split(spec, ':');
	auto bad = [&](const char *what) {
		*error = "bad wire for " + port_ + ": " + spec + " (" + what + ")";
		return false;
	};
	u64 n, m;
	u64 poll_units = kPollUs * ups_ / 1000000;
	if (spec == "none") {
		kind_ = Kind::None;
	} else if (f[0] == "tap") {
		if (f.size() != 2 || f[1].empty())
			return bad("tap:NAME");
		kind_ = Kind::Tap;
		end_ = std::make_unique<TapEnd>(*this, ctx_, f[1], poll_units);
	} else if (f[0] == "udp") {
		if (f.size() < 4 || f.size() > 5 || (f.size() == 5 && f[4] != "lockstep") || !parse_option_number(f[1], &n) ||
		    n == 0 || n > 65535 || f[2].empty() || !parse_option_number(f[3], &m) || m == 0 || m > 65535)
			return bad("udp:LPORT:HOST:RPORT[:lockstep]");
		kind_ = Kind::Udp;
		end_ = std::make_unique<UdpEnd>(*this, ctx_, static_cast<u16>(n), f[2], static_cast<u16>(m), f.size() == 5,
						ups_);
	} else if (f[0] == "script") {
		std::string path = spec.substr(7);
		if (path.empty())
			return bad("script:FILE");
		kind_ = Kind::Script;
		end_ = std::make_unique<ScriptEnd>(*this, ctx_, path, ups_);
	} else if (f[0] == "cable") {
		if (f.size() != 2 || !known_port(f[1]) || f[1] == port_)
			return bad("cable:PORT, another port of this board");
		kind_ = Kind::Cable;
		cable_port_ = f[1];
	} else if (f[0] == "fuzz") {
		u64 gap_us = 20;
		if (f.size() < 2 || f.size() > 3 || !parse_option_number(f[1], &n) ||
		    (f.size() == 3 && (!parse_option_number(f[2], &gap_us) || gap_us == 0)))
			return bad("fuzz:COUNT[:GAP_US]");
		kind_ = Kind::Fuzz;
		end_ = std::make_unique<FuzzEnd>(*this, ctx_, nic_, n, gap_us * ups_ / 1000000, seed);
	} else {
		return bad("none, tap:NAME, udp:LPORT:HOST:RPORT[:lockstep], script:FILE, cable:PORT or fuzz:COUNT[:GAP_US]");
	}
	return true;
}

// Sets up this port's sending direction; frames the other way need the peer to join back. The peer
// is held by reference and has to outlive this endpoint's use.
void Wire::join(Wire *peer)
{
	kind_ = Kind::Cable;
	cable_port_ = peer->port_;
	end_ = std::make_unique<CableEnd>(*this, ctx_, *peer);
}

// The order matters: capture file, then endpoint, then link. The NIC hears of a link once the far
// end is open, so it cannot send into an endpoint that failed to start.
bool Wire::start(WirePort *nic, std::string *error)
{
	nic_ = nic;
	if (!options_.capture.empty()) {
		std::string name = port_ + ":" + options_.capture;
		int fd = open_held_for_writing(options_.capture, "--capture", name, error);
		if (fd < 0)
			return false;
		// From here the stream owns the descriptor and the destructor closes it; on failure it is
		// still ours to close.
		if (!(capture_ = fdopen(fd, "wb"))) {
			*error = "--capture " + name + ": " + strerror(errno);
			close(fd);
			return false;
		}
		// pcap, microseconds, Ethernet, frames up to 64 KiB.
		const u32 header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
		fwrite(header, sizeof(header), 1, capture_);
	}
	if (end_ && !end_->open(error))
		return false;
	if (kind_ != Kind::None) {
		link_up_ = true;
		nic_->link_changed(true);
	}
	return true;
}

// Swaps in another NIC while wire, queue and endpoint carry on. It is told of a link that is up;
// frames still queued go to it, since deliver() uses nic_.
void Wire::replug(WirePort *nic)
{
	nic_ = nic;
	if (link_up_)
		nic_->link_changed(true);
}

bool Wire::realtime() const { return end_ && end_->realtime(); }

// Time the line is busy with a frame: its bytes plus the fixed per-frame overhead, in bits, scaled
// from bit rate to board units and rounded down.
u64 Wire::frame_units(size_t len) const
{
	return (static_cast<u64>(len) + kEthernetOverheadBytes) * 8 * ups_ / bit_rate_;
}

// Advances the port's one random stream and returns the upper 32 bits of the product. Faults share
// this stream, so an added or dropped draw shifts the ones after it.
u32 Wire::random()
{
	// xorshift64*
	random_state_ ^= random_state_ >> 12;
	random_state_ ^= random_state_ << 25;
	random_state_ ^= random_state_ >> 27;
	return static_cast<u32>((random_state_ * 0x2545F4914F6CDD1Dull) >> 32);
}

// Asks the port's faults of one kind whether one hits this frame. Each counts the frames it is
// asked about, per direction: with "@3" the first two pass, the third is hit and later ones pass.
// The first hit ends the search, so faults further down the list neither count nor draw for that
// frame.
bool Wire::strikes(WireFaultKind kind, bool in)
{
	for (WireFault &f : options_.faults) {
		if (f.kind != kind || !(in ? f.in : f.out))
			continue;
		u64 nth = ++(in ? f.seen_in : f.seen_out);
		if (f.at) {
			if (nth != f.at)
				continue;
			stats_.faults++;
			return true;
		}
		if (f.rate <= 0)
			continue;
		// A fault draws once for each frame it is asked about, struck or
		// not: the run's draws follow from its frames alone.
		double draw = random() / 4294967296.0;
		if (draw < f.rate) {
			stats_.faults++;
			return true;
		}
	}
	return false;
}

bool Wire::transmit_fault(WireFaultKind kind) { return strikes(kind, false); }

// The XOR value lies between 1 and 255, so the chosen byte really changes. An empty frame is left
// alone and costs no draw.
void Wire::corrupt(std::vector<u8> *data, bool *fcs_ok)
{
	if (data->empty())
		return;
	// One byte: a change within one byte is seen by every 16-bit
	// ones'-complement sum over it (IP, ICMP, UDP, TCP), where changes of
	// two or more bytes can cancel in them and pass as whole. The fault
	// stands for damage the checksums are there to catch.
	(*data)[random() % data->size()] ^= static_cast<u8>(1 + random() % 255);
	// Half the time the check sequence was recomputed over the damage.
	*fcs_ok = random() & 1;
}

// Applies the faults that change or remove a frame, in a fixed order so that runs repeat. False
// means the frame is dropped; the rest are then not asked about it.
bool Wire::damage(std::vector<u8> *data, bool *fcs_ok, bool in)
{
	if (strikes(WireFaultKind::Drop, in))
		return false;
	if (strikes(WireFaultKind::Corrupt, in))
		corrupt(data, fcs_ok);
	// The fault is asked before the size is looked at, so a one-byte frame still counts. A 60-byte
	// frame keeps 1 to 59 bytes, never none.
	if (strikes(WireFaultKind::Truncate, in) && data->size() > 1) {
		data->resize(1 + random() % (data->size() - 1));
		*fcs_ok = false;
	}
	if (in && strikes(WireFaultKind::Oversize, in)) {
		// Past one 1536-byte receive buffer, within two.
		size_t len = 1537 + random() % 1400;
		size_t old = data->size();
		data->resize(len);
		for (size_t i = old; i < len; i++)
			(*data)[i] = static_cast<u8>(random());
	}
	return true;
}

// Entry for frames from the far end; a time in the past becomes now. After the damage a reorder
// fault may hold the frame back: the next one to come through is queued first and the held one
// behind it, or a timer lets it go if nothing follows.
void Wire::arrive(u64 when, std::vector<u8> data, bool fcs_ok)
{
	if (when < ctx_.now())
		when = ctx_.now();
	if (!damage(&data, &fcs_ok, true))
		return;
	bool duplicate = strikes(WireFaultKind::Duplicate, true);
	// One frame is held at a time. While one waits the fault is not asked, so it neither counts
	// nor draws for this frame.
	bool reorder = !held_ && strikes(WireFaultKind::Reorder, true);

	Pending p{when, std::move(data), fcs_ok, -1};
	if (reorder) {
		held_ = std::make_unique<Pending>(std::move(p));
		held_event_ = ctx_.schedule(when + kReorderHoldUs * ups_ / 1000000, [this] {
			// Taken out of held_ before queuing, so the next frame may be held again. Its time
			// becomes now because the original one has passed.
			Pending h = std::move(*held_);
			held_.reset();
			h.when = ctx_.now();
			enqueue(std::move(h));
			schedule_next();
		});
		return;
	}
	if (duplicate)
		enqueue(p);
	enqueue(std::move(p));
	if (held_) {
		// The timer has to go along with the frame; left in place it would find held_ empty and
		// dereference null.
		ctx_.cancel(held_event_);
		Pending h = std::move(*held_);
		held_.reset();
		enqueue(std::move(h));
	}
	schedule_next();
}

void Wire::from_host(const u8 *data, size_t len)
{
	// Host traffic is not slowed by the board's clock, so the queue has a limit here. Beyond it
	// the frame is dropped and the NIC told that it missed one.
	if (pending_.size() >= kHostQueueFrames) {
		if (nic_)
			nic_->frame_missed();
		return;
	}
	std::vector<u8> frame(data, data + len);
	pad_frame(&frame);
	arrive(ctx_.now(), std::move(frame), true);
}

// Keeps pending_ in time order, which schedule_next() relies on. If two frames come at time 1000
// and each takes 500 units, the first is due at 1500 and the second at 2000.
void Wire::enqueue(Pending p)
{
	// The line carries one frame at a time: a frame is in when its last
	// bit is.
	u64 start = std::max(p.when, line_free_);
	// A link change takes no line time and so does not move line_free_; a frame must still not
	// overtake one queued before it.
	if (!pending_.empty() && start < pending_.back().when)
		start = pending_.back().when;
	p.when = start + frame_units(p.data.size());
	line_free_ = p.when;
	pending_.push_back(std::move(p));
}

// Queued among the frames, so those sent before the cable is pulled are delivered before the link
// drops.
void Wire::link_event(u64 when, bool up)
{
	if (when < ctx_.now())
		when = ctx_.now();
	if (!pending_.empty() && when < pending_.back().when)
		when = pending_.back().when;
	pending_.push_back(Pending{when, {}, true, up ? 1 : 0});
	schedule_next();
}

// One event, for the head, is enough: new entries are added behind it and never come due earlier.
// Does nothing while that event is planted or the queue is empty.
void Wire::schedule_next()
{
	if (event_set_ || pending_.empty())
		return;
	event_set_ = true;
	event_ = ctx_.schedule(pending_.front().when, [this] {
		// Cleared before delivery, so that the next event can be planted while or after the due
		// entries are handed over.
		event_set_ = false;
		deliver_head();
	});
}

void Wire::deliver_head()
{
	u64 now = ctx_.now();
	while (!pending_.empty() && pending_.front().when <= now) {
		// Moved out and popped first: the NIC may react to the frame with calls that add to the
		// queue.
		Pending p = std::move(pending_.front());
		pending_.pop_front();
		deliver(p);
	}
	schedule_next();
}

void Wire::deliver(const Pending &p)
{
	if (p.link >= 0) {
		bool up = p.link == 1;
		// Repeating the present state is no change, and the NIC is not told.
		if (up != link_up_) {
			link_up_ = up;
			nic_->link_changed(up);
		}
		return;
	}
	// Frames that come due while the link is down are counted as lost and reach neither the
	// capture nor the NIC.
	if (!link_up_) {
		stats_.lost++;
		return;
	}
	stats_.in++;
	capture(p.data.data(), p.data.size());
	nic_->frame_in(p.data.data(), p.data.size(), p.fcs_ok);
}

// Entry for frames the port sends. They are counted and captured before any fault, so the file
// shows what the port sent, even with the link down or no far end.
void Wire::frame_out(const u8 *data, size_t len)
{
	stats_.out++;
	capture(data, len);
	if (!link_up_ || !end_)
		return;
	std::vector<u8> frame(data, data + len);
	bool fcs_ok = true;
	if (!damage(&frame, &fcs_ok, false))
		return;
	bool duplicate = strikes(WireFaultKind::Duplicate, false);
	bool reorder = strikes(WireFaultKind::Reorder, false);
	// A peer that cannot be told of a bad check sequence drops the frame,
	// as its MAC would.
	if (!fcs_ok && !end_->carries_bad_fcs())
		return;
	// Held until the next frame has gone out ahead of it, or until the timer runs out. A non-empty
	// held_out_ marks the place as taken, and a second reorder then sends its frame normally.
	if (reorder && held_out_.empty()) {
		held_out_ = frame;
		held_out_fcs_ = fcs_ok;
		held_out_event_ = ctx_.schedule(ctx_.now() + kReorderHoldUs * ups_ / 1000000, [this] { release_out(); });
		return;
	}
	end_->send(frame.data(), frame.size(), fcs_ok);
	if (duplicate)
		end_->send(frame.data(), frame.size(), fcs_ok);
	if (!held_out_.empty()) {
		ctx_.cancel(held_out_event_);
		release_out();
	}
}

void Wire::release_out()
{
	// Emptied before sending, as an empty buffer is the sign that nothing is held.
	std::vector<u8> frame = std::move(held_out_);
	held_out_.clear();
	end_->send(frame.data(), frame.size(), held_out_fcs_);
}

void Wire::lost_out() { stats_.lost++; }

void Wire::receiver_enabled()
{
	// The driver may enable its receiver many times. Passing on just the first keeps the fuzzer
	// from starting a second chain of events.
	if (receiver_enabled_)
		return;
	receiver_enabled_ = true;
	if (end_)
		end_->receiver_enabled();
}

// Stamps the record with board time: at 264,000,000 units per second, 396,000,000 units become 1
// second and 500,000 microseconds. Whether the check sequence was good is not recorded.
void Wire::capture(const u8 *data, size_t len)
{
	if (!capture_)
		return;
	u64 now = ctx_.now();
	u32 rec[4] = {static_cast<u32>(now / ups_), static_cast<u32>((now % ups_) * 1000000 / ups_),
		      static_cast<u32>(len), static_cast<u32>(len)};
	fwrite(rec, sizeof(rec), 1, capture_);
	fwrite(data, 1, len, capture_);
	// Flushed after each record, so the file is complete up to the last frame even if the process
	// is killed.
	fflush(capture_);
}

}  // namespace sim
