// The frames of the Korina self-tests, made alike by the test kernel
// (korina_selftest.cpp) and the host tool that writes its scripts and
// reads its captures (korina_frames.cpp): who sends them, their kinds and
// contents, and when the receive script plays them. Freestanding: plain
// types, no library.
#pragma once

namespace korina_frames {

using byte = unsigned char;

// The board (kmac=00:0c:42:00:00:01), its peer on the wire, a second
// board on the other end of a udp wire (kmac=00:0c:42:00:00:02).
constexpr byte kBoard[6] = {0x00, 0x0C, 0x42, 0x00, 0x00, 0x01};
constexpr byte kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr byte kOtherBoard[6] = {0x00, 0x0C, 0x42, 0x00, 0x00, 0x02};
constexpr byte kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// The local experimental Ethertype the tests speak.
constexpr unsigned int kType = 0x88B5;

// Kinds (byte 14), and the frame's index among its kind (byte 15).
enum Kind : byte {
	kSingle = 1,    // the receive checks one by one
	kBurst = 2,     // a burst past the ring
	kGroup = 3,     // to multicast groups
	kAfterLink = 4, // after the link came back
	kEcho = 5,      // echoed back by the board
	kSeries = 6,    // the board's transmit series
	kInFlight = 7,  // the board's ring-filling frames
	kPing = 8,      // board to host over a tap, and udp between boards
	kPong = 9,      // the answers
	kLate = 10,     // after a restart of the controller
};

// A frame of len bytes (len >= 16): dest, source, type, kind, index,
// then a pattern of both.
inline void fill(byte *f, unsigned int len, const byte *dest, const byte *src, byte kind, byte index)
{
	for (int i = 0; i < 6; i++) {
		f[i] = dest[i];
		f[6 + i] = src[i];
	}
	f[12] = static_cast<byte>(kType >> 8);
	f[13] = static_cast<byte>(kType);
	f[14] = kind;
	f[15] = index;
	for (unsigned int i = 16; i < len; i++)
		f[i] = static_cast<byte>(i * 7 + index * 3 + kind);
}

// The fragment flood (korina_frames script flood, frag_flood_user.c):
// fragments one a millisecond from kFloodStart ms on, then after
// kFloodQuiet ms an ARP request, an echo request (identifier
// kFloodPingId) and a SYN to the board's port kFloodTcpPort.
constexpr unsigned int kFloodStart = 1000;
constexpr unsigned int kFloodQuiet = 2000;
constexpr unsigned int kFloodPingId = 0x4242;
constexpr unsigned int kFloodTcpPort = 7000;
constexpr byte kFloodPeerIp[4] = {10, 0, 0, 2}, kFloodBoardIp[4] = {10, 0, 0, 1};

inline bool same(const byte *a, const byte *b, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

// The fuzz source's closing frame (quarn-sim's fuzz:COUNT wire): a UDP
// datagram to port 9 whose payload is "quarn fuzz end" and then, in four
// bytes (big-endian), how many fuzzed frames came before it.
inline bool fuzz_end(const byte *f, unsigned int len, unsigned int *count)
{
	static const char text[] = "quarn fuzz end";
	constexpr unsigned int at = 42, n = sizeof(text) - 1;
	if (len < at + n + 4 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 17 || f[36] != 0 || f[37] != 9 ||
	    !same(f + at, reinterpret_cast<const byte *>(text), n))
		return false;
	const byte *c = f + at + n;
	*count = static_cast<unsigned int>(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3];
	return true;
}

// The receive script, in milliseconds from the moment the board's
// receiver is first enabled (its open).
constexpr unsigned int kAtSingle = 0;        // kSingle 0: 60 bytes (64 on the wire)
constexpr unsigned int kAtOversize = 50;     // kSingle 1: 2000 bytes, two descriptors
constexpr unsigned int kOversizeLen = 2000;
constexpr unsigned int kAtBadFcs = 100;      // kSingle 2: 60 bytes, a wrong check sequence
constexpr unsigned int kAtBroadcast = 150;   // kSingle 3: 100 bytes to broadcast
constexpr unsigned int kAtBurst = 400;       // kBurst 0..69, back to back
constexpr unsigned int kBurstFrames = 70;
constexpr unsigned int kAtGroups = 1000;     // kGroup 0 to :03, 1 to :77 (five groups joined)
constexpr unsigned int kAtTwoGroups = 1500;  // kGroup 2 to :01 (joined), 3 to kUnjoined
constexpr unsigned int kAtLinkDown = 2000;
constexpr unsigned int kAtLinkUp = 3500;
constexpr unsigned int kAtAfterLink = 4200;  // kAfterLink 0
constexpr unsigned int kAtLate = 1000;       // kLate 0..4 in the restart scripts, 200 ms apart
// The groups: 01:00:5e:00:00:NN.
constexpr byte kGroupBase[5] = {0x01, 0x00, 0x5E, 0x00, 0x00};
// A group whose hash bit is neither :01's nor :02's.
constexpr byte kUnjoined = 0x30;

// The board's transmit series (kSeries, in this order), then the frames
// that fill its ring (kInFlight): 64 offered, the last one refused.
constexpr unsigned int kSeriesSizes[] = {42, 59, 60, 61, 100, 1000, 1514};
constexpr unsigned int kSeriesRepeat = 10, kSeriesRepeatSize = 200;
constexpr unsigned int kInFlightOffered = 64, kInFlightSize = 100;
// The benchmark's script (bench/net/korina_bench.cpp): a frame for
// another station at the open (the script's times count from its first
// record; the board's filter drops it), then kBenchFrames kSingle frames
// of 60 bytes (64 on the wire) and as many of 1514, one every kBenchGap
// ms from kAtBench on, each landing in the ring while the board holds its
// receive interrupt off; then kBenchFrames more of 60 bytes for a packet
// socket's ring (bench_at).
constexpr unsigned int kBenchFrames = 16;
constexpr unsigned int kBenchRounds = 3 * kBenchFrames;
constexpr unsigned int kAtBench = 100, kBenchGap = 12;
inline unsigned int bench_len(unsigned int i) { return i < kBenchFrames || i >= 2 * kBenchFrames ? 60 : 1514; }
// When frame i arrives, in ms: the ring's frames 100 ms after the others,
// while the benchmark makes its socket.
inline unsigned int bench_at(unsigned int i) { return kAtBench + kBenchGap * i + (i >= 2 * kBenchFrames ? 100 : 0); }
// The forwarding benchmark's script (bench/net/forward_bench.cpp): after a
// frame for another station at the open, kForwardRounds batches of
// kForwardBatch 60-byte IPv4 datagrams (UDP, TTL 64, identification the
// frame's number) from kForwardFrom beside eth0 to kForwardTo beyond eth1,
// each batch back to back, kForwardGap ms apart from kAtForward on.
constexpr unsigned int kForwardBatch = 16, kForwardRounds = 16;
constexpr unsigned int kAtForward = 100, kForwardGap = 60;
constexpr byte kForwardFrom[4] = {10, 0, 0, 2}, kForwardTo[4] = {10, 1, 0, 2};
// The echo script: kEcho 0..99, 1 ms apart, of these sizes.
constexpr unsigned int kEchoFrames = 100;
inline unsigned int echo_len(unsigned int i) { return 60 + (i * 37) % 1400; }

}  // namespace korina_frames
