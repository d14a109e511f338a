// The loop datagram family, a small protocol family of the tests and
// benchmarks: every datagram a socket sends comes back on its own receive
// queue, through the sock core and the datagram helpers, so that user
// programs drive the socket layer before a real family exists.
//
// Family 40, types SOCK_DGRAM and SOCK_SEQPACKET (which must be connected
// first), protocol 0. Addresses are 16 bytes: the family, then 14
// bytes; a datagram sent to an address whose first byte is 0xFF is built
// and dropped. Options at level 40: 1 sets the peek offset, 2 reads the
// listen table's slot count of a listening SOCK_SEQPACKET socket.
#pragma once

namespace loop_family {

constexpr int AF_LOOP = 40;
constexpr int SOL_LOOP = 40;
constexpr int LOOP_PEEK_OFF = 1;
constexpr int LOOP_LISTEN_SLOTS = 2;
constexpr unsigned char LOOP_DISCARD = 0xFF;

// 0 or the error of the protocol's or the family's registration.
int register_family();
void unregister_family();

}  // namespace loop_family
