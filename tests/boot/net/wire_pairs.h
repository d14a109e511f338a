// The TCP fuzzer's connection pairs: the scripted peer opens connections
// to the board's listeners and takes the board's connections to its own
// ports, follows each pair as a host would (the board's sequence, ack,
// window and timestamps) and drives it with hostile segments: data in,
// out of and around the window (duplicated, overlapping, reordered, across
// the sequence wrap), ACKs below snd_una and past snd_nxt, SACK blocks of
// every shape, RSTs and SYNs anywhere, stale and future timestamps, zero
// and huge windows, urgent pointers past the data, and closes from either
// side through FIN-WAIT, CLOSING, CLOSE-WAIT, LAST-ACK and TIME-WAIT, with
// SYNs, RSTs and data into the pairs it saw close. Every byte the peer
// sends at sequence S of a pair is stream_byte(S - ISN - 1), so that the
// board can check what it reads.
//
// One seed gives one run: the steps and the answers are drawn in the order
// the board's frames and the table's steps are played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire_bulk.h"
#include "wire_kit.h"

namespace wire_pairs {

using Endpoint = wire_bulk::Endpoint;
using SendFn = wire_bulk::SendFn;

struct Settings {
	std::vector<std::uint16_t> listeners;  // the board's ports the peer connects to
	std::vector<std::uint16_t> accepting;  // the peer's ports the board connects to
	unsigned max_pairs = 12;               // pairs open at once
	std::uint64_t seed = 1;                // for the answers
};

void setup(const Endpoint &me, const Endpoint &board, const Settings &settings, SendFn send);
// The board time units of a millisecond (known once the board's clock came).
void set_clock(std::uint64_t units_per_ms);
// A frame of the board: true when it belonged to a pair (and was answered).
bool on_frame(const wire_kit::Bytes &frame, std::uint64_t stamp);
// One fuzz step drawn from SEED at board time STAMP.
void step(std::uint64_t seed, std::uint64_t stamp);
// The end: finish closes every open pair as a well-behaved host would
// (FIN where the board's ACKs say its data ends, ACKs for all it sends);
// reset then sends an RST at the board's rcv_nxt to every pair not seen
// closed and answers whatever the board still sends with one.
void finish(std::uint64_t stamp);
void reset(std::uint64_t stamp);
bool active();
std::string summary();

// The byte at stream offset OFFSET of every pair.
inline std::uint8_t stream_byte(std::uint32_t offset)
{
	return static_cast<std::uint8_t>(offset * 7u + (offset >> 8) * 13u + 0x5Au);
}

}  // namespace wire_pairs
