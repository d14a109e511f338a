// The scripted peer's bulk TCP: one connection at a time that moves SIZE
// bytes to or from the board, as a fast host on a wire that loses nothing
// would. The sender keeps as much in flight as the board's window allows
// (1448-byte segments behind timestamps); the receiver acknowledges every
// second segment with a 256 KiB window. The table step
//
//   bulk send PORT SIZE [ecn=1] [fill=1]
//                             connect to the board's PORT and send SIZE bytes
//                             (fill=1: to the window's last byte, a short
//                             segment where less than one fits)
//   bulk receive PORT SIZE [drop=N] [ecn=1]
//                             take the board's connection to PORT and SIZE bytes
//
// ends when both sides have closed (the peer closes after the data, or
// after the board's FIN). The bytes are wire_kit's pattern_bytes(SIZE, 1).
// The peer offers SACK; the receiver keeps what arrives out of order and
// answers it at once with SACK blocks (newest first, at most 3), and
// drop=N has it treat the board's N-th data segment (from 1) as lost on
// the wire. ecn=1 asks for ECN in the sender's SYN and grants it in the
// receiver's SYN-ACK when the board's SYN asks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wire_kit.h"

namespace wire_bulk {

struct Endpoint {
	std::uint32_t ip = 0;
	wire_kit::Mac mac;
};
using SendFn = std::function<void(const wire_kit::Bytes &frame, std::uint64_t stamp)>;

// Starts the step's transfer (words: "bulk" send|receive PORT SIZE
// [key=value...]) at the board time stamp; false for a malformed step.
bool start(const std::vector<std::string> &words, const Endpoint &me, const Endpoint &board, std::uint64_t stamp,
	   std::uint64_t units_per_ms, SendFn send);
// A frame of the board: true when it belonged to the transfer (answered).
bool on_frame(const wire_kit::Bytes &frame, std::uint64_t stamp);
bool done();
// What went wrong, empty when nothing did.
std::string error();

}  // namespace wire_bulk
