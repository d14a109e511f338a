// The wires that reach the host: two lockstep udp wires in two threads
// (the clocks in step, a frame's arrival time exact), a free-running one,
// and a tap device with a packet socket on its host side. Run only by
// wire_host_test.sh, inside a user and network namespace of its own with
// the tap "qtap0" made and up: no other address or interface is touched.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "board_fake_context.h"
#include "devices/wire.h"

namespace sim {
namespace {

constexpr u64 kUps = 264000000;
using Bytes = std::vector<u8>;

struct Recorder : WirePort {
	struct Got {
		u64 when;
		Bytes frame;
		bool fcs_ok;
	};
	explicit Recorder(FakeContext &ctx) : ctx(ctx) {}
	void frame_in(const u8 *data, size_t len, bool fcs_ok) override
	{
		got.push_back({ctx.now(), Bytes(data, data + len), fcs_ok});
	}
	void link_changed(bool up) override { link = up; }
	void frame_missed() override { missed++; }
	FakeContext &ctx;
	std::vector<Got> got;
	bool link = false;
	u64 missed = 0;
};

Bytes test_frame(u8 tag, size_t len = 60)
{
	Bytes f(len, tag);
	for (int i = 0; i < 6; i++)
		f[i] = 0xFF;
	const u8 src[6] = {0x02, 0, 0, 0, 0x11, tag};
	memcpy(f.data() + 6, src, 6);
	f[12] = 0x88;  // a local experimental type
	f[13] = 0xB5;
	return f;
}

// A host's UDP socket bound to 127.0.0.1:port (-1 when it cannot be),
// its address in *addr.
int loopback_udp(u16 port, sockaddr_in *addr)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	*addr = {};
	addr->sin_family = AF_INET;
	addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	addr->sin_port = htons(port);
	if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(addr), sizeof(*addr)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

struct Side {
	FakeContext ctx;
	std::unique_ptr<Wire> owned = std::make_unique<Wire>(ctx, kKorinaPort, kUps);
	Wire &wire = *owned;
	Recorder port{ctx};
	std::string error;
	bool ok = false;
	void open(const std::string &spec, const std::vector<WireFault> &faults = {})
	{
		WirePortOptions o;
		o.spec = spec;
		o.faults = faults;
		ok = wire.configure(o, 3, &error) && wire.start(&port, &error);
	}
	// The end of a run: a lockstep wire says bye and frees its peer.
	u64 line_units(size_t len) const { return (len + kEthernetOverheadBytes) * 8 * kUps / 100000000; }
	void finish() { owned.reset(); }
};

// A in step with B: a frame A sends at 2 ms reaches B at 3 ms plus its
// time on the line; B's answer at 5 ms reaches A at 6 ms and a bit; a
// frame whose check sequence the wire spoils arrives marked so.
TEST(WireHost, LockstepUdpArrivalsAreExact)
{
	auto run = [](Side *s, const char *spec, bool first) {
		s->open(spec);
		if (!s->ok)
			return;
		if (first) {
			s->ctx.advance(2 * kUps / 1000);
			s->wire.frame_out(test_frame(1).data(), 60);
			s->ctx.advance(8 * kUps / 1000);
		} else {
			s->ctx.advance(5 * kUps / 1000);
			s->wire.frame_out(test_frame(2, 1000).data(), 1000);
			s->ctx.advance(5 * kUps / 1000);
		}
		s->finish();
	};
	for (int round = 0; round < 2; round++) {
		Side a, b;
		std::thread ta(run, &a, "udp:47001:127.0.0.1:47002:lockstep", true);
		std::thread tb(run, &b, "udp:47002:127.0.0.1:47001:lockstep", false);
		ta.join();
		tb.join();
		ASSERT_TRUE(a.ok) << a.error;
		ASSERT_TRUE(b.ok) << b.error;
		ASSERT_EQ(b.port.got.size(), 1u);
		ASSERT_EQ(a.port.got.size(), 1u);
		EXPECT_EQ(b.port.got[0].frame, test_frame(1));
		EXPECT_EQ(b.port.got[0].when, 3 * kUps / 1000 + b.line_units(60)) << "round " << round;
		EXPECT_EQ(a.port.got[0].frame, test_frame(2, 1000));
		EXPECT_EQ(a.port.got[0].when, 6 * kUps / 1000 + a.line_units(1000)) << "round " << round;
		EXPECT_TRUE(a.port.link && b.port.link);
	}
}

TEST(WireHost, LockstepCarriesABadCheckSequence)
{
	Side a, b;
	std::thread ta([&] {
		a.open("udp:47003:127.0.0.1:47004:lockstep", {{WireFaultKind::Corrupt, 1.0, false, true}});
		if (!a.ok)
			return;
		for (int i = 0; i < 20; i++) {
			a.wire.frame_out(test_frame(static_cast<u8>(i)).data(), 60);
			a.ctx.advance(kUps / 1000);
		}
		a.ctx.advance(5 * kUps / 1000);
		a.finish();
	});
	std::thread tb([&] {
		b.open("udp:47004:127.0.0.1:47003:lockstep");
		if (b.ok)
			b.ctx.advance(30 * kUps / 1000);
		b.finish();
	});
	ta.join();
	tb.join();
	ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
	ASSERT_EQ(b.port.got.size(), 20u);
	unsigned bad = 0;
	for (auto &g : b.port.got)
		bad += !g.fcs_ok;
	EXPECT_GT(bad, 0u);
	EXPECT_LT(bad, 20u) << "half the damage is hidden by a recomputed check sequence";
}

TEST(WireHost, FreeRunningUdpIsAFramePerDatagram)
{
	sockaddr_in addr;
	int peer = loopback_udp(47006, &addr);
	ASSERT_GE(peer, 0);
	Side s;
	s.open("udp:47005:127.0.0.1:47006");
	ASSERT_TRUE(s.ok) << s.error;
	s.wire.frame_out(test_frame(7).data(), 60);
	u8 buf[2048];
	sockaddr_in from{};
	socklen_t fl = sizeof(from);
	ssize_t n = recvfrom(peer, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
	ASSERT_EQ(n, 60);
	EXPECT_EQ(Bytes(buf, buf + n), test_frame(7));
	EXPECT_EQ(ntohs(from.sin_port), 47005);
	// A short datagram arrives padded, as a sending MAC pads it.
	Bytes shorty = test_frame(8, 42);
	ASSERT_EQ(sendto(peer, shorty.data(), shorty.size(), 0, reinterpret_cast<sockaddr *>(&from), fl), 42);
	for (int i = 0; i < 100 && s.port.got.empty(); i++) {
		usleep(1000);
		s.ctx.advance(kUps / 1000);
	}
	ASSERT_EQ(s.port.got.size(), 1u);
	shorty.resize(60, 0);
	EXPECT_EQ(s.port.got[0].frame, shorty);
	close(peer);
}

// A host that offers frames faster than the line carries them: the wire
// holds Wire::kHostQueueFrames on their way, the rest are the port's
// missed frames, and every frame offered is one or the other. Full-size
// frames take 120 us of the line each, so that the reader's looks every
// 100 us let at most one through.
TEST(WireHost, AHostFloodIsHeldToABoundedQueue)
{
	sockaddr_in addr;
	int peer = loopback_udp(47008, &addr);
	ASSERT_GE(peer, 0);
	Side s;
	s.open("udp:47007:127.0.0.1:47008");
	ASSERT_TRUE(s.ok) << s.error;
	sockaddr_in to = addr;
	to.sin_port = htons(47007);
	constexpr int kBatches = 6, kBatch = 100;
	Bytes f = test_frame(9, 1472);
	for (int b = 0; b < kBatches; b++) {
		for (int i = 0; i < kBatch; i++)
			ASSERT_EQ(sendto(peer, f.data(), f.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 1472);
		s.ctx.advance(kUps / 10000);  // the reader's next look
	}
	const u64 offered = kBatches * kBatch;
	EXPECT_GE(s.port.missed, offered - Wire::kHostQueueFrames - kBatches);
	EXPECT_LE(s.port.got.size(), static_cast<size_t>(kBatches));
	// The queue reaches the port at the line's speed; nothing else is lost.
	s.ctx.advance(kUps / 10);
	EXPECT_EQ(s.port.got.size() + s.port.missed, offered);
	EXPECT_LE(s.port.got.size(), Wire::kHostQueueFrames + kBatches);
	for (const auto &g : s.port.got)
		EXPECT_EQ(g.frame, f);
	close(peer);
}

TEST(WireHost, TapCarriesFramesBothWays)
{
	Side s;
	s.open("tap:qtap0");
	ASSERT_TRUE(s.ok) << s.error;
	EXPECT_TRUE(s.wire.realtime());

	constexpr u16 kEthPAll = 0x0003;
	int sock = socket(AF_PACKET, SOCK_RAW, htons(kEthPAll));
	ASSERT_GE(sock, 0) << strerror(errno);
	sockaddr_ll ll{};
	ll.sll_family = AF_PACKET;
	ll.sll_protocol = htons(kEthPAll);
	ll.sll_ifindex = static_cast<int>(if_nametoindex("qtap0"));
	ASSERT_NE(ll.sll_ifindex, 0);
	ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&ll), sizeof(ll)), 0) << strerror(errno);

	// Host to port: the host's own traffic on the new interface (router
	// solicitations and the like) may come too; ours is the tagged one.
	Bytes f = test_frame(0x21, 100);
	ASSERT_EQ(send(sock, f.data(), f.size(), 0), 100);
	bool seen = false;
	for (int i = 0; i < 200 && !seen; i++) {
		usleep(1000);
		s.ctx.advance(kUps / 1000);
		for (auto &g : s.port.got)
			seen |= g.frame == f;
	}
	EXPECT_TRUE(seen) << "the host's frame reached the port";

	// Port to host.
	Bytes g = test_frame(0x22, 80);
	s.wire.frame_out(g.data(), g.size());
	seen = false;
	u8 buf[2048];
	for (int i = 0; i < 50 && !seen; i++) {
		pollfd p{sock, POLLIN, 0};
		if (poll(&p, 1, 20) <= 0)
			continue;
		ssize_t n = recv(sock, buf, sizeof(buf), 0);
		seen = n == 80 && Bytes(buf, buf + n) == g;
	}
	EXPECT_TRUE(seen) << "the port's frame reached the host";
	close(sock);
}

}  // namespace
}  // namespace sim
