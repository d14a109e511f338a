// The Ethernet wires of the board's ports. A NIC model (the Korina MAC,
// later each VIA Rhine) holds one Wire and implements WirePort; the wire
// carries frames (without their frame check sequence, which the MAC adds
// and checks) between the port and what it is plugged into:
//
//   none                       nothing: the link is down (the default)
//   tap:NAME                   a host tap device: the host's own network
//                              stack is the peer
//   udp:LPORT:HOST:RPORT       a frame per datagram to HOST:RPORT, from
//                              LPORT (another emulator, a host program)
//   udp:LPORT:HOST:RPORT:lockstep
//                              the same with the two clocks in step (below)
//   script:FILE                frames and link events from a pcap file
//   cable:PORT                 another port of this board (both ends of
//                              one cable: --rhine0 cable:korina)
//   fuzz:COUNT[:GAP_US]        COUNT seeded mutations of Ethernet, 802.1Q,
//                              ARP, IPv4, UDP, TCP and ICMP frames, one every
//                              GAP_US microseconds (default 20), then one
//                              good frame (wire_fuzz.cpp)
//
// Time is board time. A script's and a fuzz run's clock starts when the
// port's receiver is first enabled: a script's first record comes then,
// the others at their distance from it. A script record with no bytes is
// a link event: original length 0 the link goes down, 1 it comes up (the
// link is up at the start). A file whose link type has bit 28 and an FCS
// length of 2 (bits 29-31: 0x50000001) has every record end in its frame
// check sequence; a wrong one arrives as such. A tap or free-running udp wire is paced by the
// host's clock (its peers live in real time); everything else repeats.
//
// Lockstep: every datagram starts with a 20-byte header, little-endian:
// magic "QWIR" (0x52495751), type (1 frame, 2 clock, 3 bye, 4 hello),
// flags (bit 0: a hello that asks for a reply; bit 1: a frame with a bad
// frame check sequence), 2 bytes zero, a sequence number counting the
// sender's datagrams, and the sender's board time (8 bytes). The frame
// follows a frame header. A frame sent at time T arrives at T plus the
// latency (1 ms); a clock datagram promises that nothing stamped before
// its time follows, so each side runs at most the latency past the last
// time it heard from the other, and waits there. Both sides say hello
// before time 0 passes; a bye (sent at the end of a run) frees the other
// side to run alone.
//
// Faults (--wire-fault PORT:KIND:RATE[:in|out], RATE a probability as a
// decimal or N/M, seeded by --wire-seed S, or @K: the K-th frame alone,
// from 1) strike frames at their rate, both ways unless in (to the port)
// or out is given: drop; corrupt
// (one byte changes: half the time the frame check sequence shows it,
// half the time it was recomputed and passes); truncate (cut short, bad
// check sequence); duplicate; reorder (held back behind the next frame);
// oversize (grown past one receive buffer, to the port only). Two faults
// belong to the MAC's transmit side and are asked for by the NIC model:
// underflow (its transmit FIFO runs dry during the frame) and stall (its
// transmit channel stops until it is halted).
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../device.h"

namespace sim {

enum class WireFaultKind { Drop, Corrupt, Truncate, Duplicate, Reorder, Oversize, Underflow, Stall };

struct WireFault {
	WireFaultKind kind;
	double rate;
	bool in = true, out = true;  // the directions it strikes
	u64 at = 0;		      // @K: only the K-th frame of a direction (rate unused)
	u64 seen_in = 0, seen_out = 0;  // frames it was asked about
};

struct WirePortOptions {
	std::string spec = "none";
	std::string capture;  // --capture PORT:FILE
	std::vector<WireFault> faults;
};

struct WireOptions {
	std::map<std::string, WirePortOptions> ports;  // by port name
	u64 seed = 1;
	// The two VIA Rhine ports on the PCI bus, present once one of their
	// options is given (--rhine0, --rhine1, --rhine-rev), and their revision.
	bool rhine = false;
	u8 rhine_rev = 0x86;
	// What a Rhine port starts with (--rhine-preset): the power-event
	// status it woke with, a register whose memory read differs from its
	// I/O read, the station address its EEPROM holds (-1, unset: none).
	struct RhinePreset {
		int wake_status = -1;
		int window_mismatch = -1;
		bool station_set = false;
		u8 station[6] = {};
	};
	RhinePreset rhine_preset[2];
};

// The ports the board has (their names in --capture and --wire-fault).
constexpr const char *kKorinaPort = "korina";
constexpr const char *kRhinePorts[] = {"rhine0", "rhine1"};

// One wire option (--korina, --rhine0, --rhine1, --rhine-rev, --rhine-preset, --capture, --wire-fault, --wire-seed) into
// options; false with *error set on a bad value, or when name is no wire
// option (*error empty then).
bool parse_wire_option(const std::string &name, const std::string &value, WireOptions *options, std::string *error);
// The options' lines of --help.
extern const char kWireUsage[];

// The NIC's side of a port.
class WirePort {
public:
	virtual ~WirePort() = default;
	// A frame off the wire, without its check sequence; fcs_ok false: the
	// check sequence that came with it does not match.
	virtual void frame_in(const u8 *data, size_t len, bool fcs_ok) = 0;
	virtual void link_changed(bool up) = 0;
	// A frame from a host that the wire's queue had no room for
	// (Wire::from_host): the port counts it as missed, as one its full
	// receive FIFO lost.
	virtual void frame_missed() {}
	// The port's own unicast address, when it has one (the fuzz source
	// aims most of its frames at it).
	virtual bool station_address(u8 out[6]) const
	{
		(void)out;
		return false;
	}
};

// Bytes of an Ethernet frame on the line besides the frame itself: the
// preamble, the check sequence and the gap before the next frame.
constexpr u64 kEthernetOverheadBytes = 8 + 4 + 12;

class Wire {
public:
	static constexpr size_t kMaxFrame = 16384;  // longer frames from a peer are refused

	Wire(SimContext &ctx, const std::string &port, u64 units_per_second);
	~Wire();
	Wire(const Wire &) = delete;
	Wire &operator=(const Wire &) = delete;

	// Sets the wire up as the options say; opens nothing yet.
	bool configure(const WirePortOptions &options, u64 seed, std::string *error);
	// Opens the far end (tap, socket, script, capture file) for the NIC.
	bool start(WirePort *nic, std::string *error);
	// The board made its port anew (a restart): the wire, its far end and
	// what is on its way stay, and go to nic from now on, which hears of
	// the link as it is.
	void replug(WirePort *nic);

	// A frame the port sent, without the check sequence its MAC added.
	void frame_out(const u8 *data, size_t len);
	bool link_up() const { return link_up_; }
	// The port's receiver was enabled (the first call starts a script).
	void receiver_enabled();
	// A fault of the MAC's own transmit path: true when it strikes now.
	bool transmit_fault(WireFaultKind kind);
	// The line's speed, bits a second (the PHY's negotiated speed).
	void set_bit_rate(u64 bits_per_second) { bit_rate_ = bits_per_second ? bits_per_second : 1; }
	// Board time a frame of len bytes occupies the line.
	u64 frame_units(size_t len) const;

	// Paced by the host's clock (a tap, a free-running udp wire).
	bool realtime() const;
	bool connected() const { return kind_ != Kind::None; }
	// The port a cable:PORT wire runs to (empty for other wires); join()
	// makes this wire the other end of peer's cable.
	const std::string &cable_port() const { return cable_port_; }
	void join(Wire *peer);
	const std::string &port() const { return port_; }

	struct Stats {
		u64 in = 0, out = 0;       // frames given to the port, and taken from it
		u64 faults = 0;            // frames a fault struck
		u64 lost = 0;              // frames the far end could not take
	};
	const Stats &stats() const { return stats_; }

	// Internal: the far ends (wire.cpp).
	struct Endpoint;
	struct Pending {
		u64 when;
		std::vector<u8> data;
		bool fcs_ok;
		int link;  // -1 a frame, 0/1 a link event
	};

	// Called by the far ends: a frame (or link event) for the port at
	// board time when (>= now). Faults and the line's serialisation apply.
	void arrive(u64 when, std::vector<u8> data, bool fcs_ok);
	// A frame from a host (a tap, a free-running udp wire), now. A host
	// offers frames at its own speed, however fast the line: the wire
	// holds at most kHostQueueFrames on their way to the port, as a
	// port's FIFO holds what it can, and past that the frame is dropped
	// and counted as the port's missed frame (WirePort::frame_missed).
	static constexpr size_t kHostQueueFrames = 256;
	void from_host(const u8 *data, size_t len);
	void link_event(u64 when, bool up);
	// A frame the far end could not take.
	void lost_out();

private:
	enum class Kind { None, Tap, Udp, Script, Fuzz, Cable };

	void enqueue(Pending p);
	void schedule_next();
	void deliver_head();
	void deliver(const Pending &p);
	void capture(const u8 *data, size_t len);
	bool strikes(WireFaultKind kind, bool in);
	u32 random();
	void corrupt(std::vector<u8> *data, bool *fcs_ok);
	// The faults that change or drop a frame on its way; false: dropped.
	bool damage(std::vector<u8> *data, bool *fcs_ok, bool in);

	SimContext &ctx_;
	std::string port_;
	u64 ups_;
	Kind kind_ = Kind::None;
	WirePortOptions options_;
	u64 seed_ = 1;
	u64 random_state_ = 1;
	std::string cable_port_;
	std::unique_ptr<Endpoint> end_;
	WirePort *nic_ = nullptr;
	bool link_up_ = false;
	bool receiver_enabled_ = false;
	u64 bit_rate_ = 100000000;
	u64 line_free_ = 0;  // the line carries the last frame in until here

	// Frames and link events on their way to the port, by time.
	std::deque<Pending> pending_;
	EventId event_ = 0;
	bool event_set_ = false;
	// A frame reorder holds back, with its release if nothing follows.
	std::unique_ptr<Pending> held_;
	EventId held_event_ = 0;
	// The same on the way out.
	void release_out();
	std::vector<u8> held_out_;
	bool held_out_fcs_ = true;
	EventId held_out_event_ = 0;

	FILE *capture_ = nullptr;
	Stats stats_;
};

// A frame check sequence: the CRC-32 of Ethernet (reflected 0x04C11DB7,
// preset and final complement), as the four bytes that follow the frame.
u32 ethernet_fcs(const u8 *data, size_t len);

// The fuzz source's frames (wire_fuzz.cpp): base frames of the kinds
// above, each mutated, drawn from the seed alone.
class FrameFuzzer {
public:
	explicit FrameFuzzer(u64 seed);
	// The next frame for a port whose address is station (or none); fcs_ok
	// false for the few whose check sequence is to be wrong.
	std::vector<u8> next(const u8 *station, bool *fcs_ok);
	// The good frame that closes a run: a UDP datagram to port 9
	// (discard) whose payload says "quarn fuzz end" and then, in four
	// bytes (big-endian), how many frames came before it.
	static std::vector<u8> end_frame(const u8 *station, u32 count);

private:
	u32 random();
	u32 below(u32 n) { return n ? random() % n : 0; }
	std::vector<u8> base(const u8 *station);
	void mutate(std::vector<u8> *frame);
	// Now and then a series of IPv4 fragments to the board (10.0.0.2,
	// the address the closing frame goes to) instead of one frame: a
	// flood of first fragments of distinct datagrams, the overlapping
	// pieces of one, tiny ones, or far ones past the largest datagram.
	void fragment_series(const u8 *station);
	std::vector<u8> fragment(const u8 *station, u32 src, u16 id, u8 proto, u32 offset, u32 len, bool more);

	u64 state_;
	std::vector<std::vector<u8>> series_;  // frames still to come, last first
};

}  // namespace sim
