// The VIA Rhine model through its configuration header and register
// window: identity and windows, reset and EEPROM reload, the MII
// handshake, descriptor DMA both ways, filters and released rings.
#include <cstring>

#include <gtest/gtest.h>

#include "board.h"
#include "board_fake_context.h"

namespace sim {
namespace {

constexpr u32 kIo = 0x1000, kMem = 0x50000000;
constexpr u32 kRx = 0x10000, kTx = 0x20000, kBuf = 0x30000;
constexpr u32 kMissedTally = 0x7C;

BoardConfig rhine_config(u8 rev)
{
	BoardConfig c;
	c.wires.rhine = true;
	c.wires.rhine_rev = rev;
	return c;
}

struct RhineTest : ::testing::Test {
	FakeContext ctx;
	Board board{ctx, rhine_config(0x86)};
	RhineNic &nic = board.rhine(0);

	void SetUp() override
	{
		board.pci().write(Rc32434PciBridge::kControl, 0x221, 4);
		ctx.advance(Rc32434PciBridge::kResetUnits);
		nic.config_write(0x10, kIo);
		nic.config_write(0x14, kMem);
		nic.config_write(0x04, 0x7);
	}
	u32 io(u32 off, unsigned size = 1)
	{
		u32 v = 0;
		EXPECT_TRUE(nic.access(PciSpace::Io, kIo + off, size, false, &v));
		return v;
	}
	void set_io(u32 off, u32 v, unsigned size = 1) { nic.access(PciSpace::Io, kIo + off, size, true, &v); }
	u32 mem(u32 off, unsigned size = 1)
	{
		u32 v = 0;
		nic.access(PciSpace::Mem, kMem + off, size, false, &v);
		return v;
	}
	u32 ram32(u32 a) { u32 v; memcpy(&v, ctx.ram() + a, 4); return v; }
	void set_ram32(u32 a, u32 v) { memcpy(ctx.ram() + a, &v, 4); }
	u16 mii_read(unsigned reg)
	{
		set_io(0x70, 0);
		for (int i = 0; i < 8 && !(io(0x71) & 0x80); i++) {}
		set_io(0x6C, 1);
		set_io(0x71, reg);
		set_io(0x70, 0x40);
		return static_cast<u16>(io(0x72, 2));
	}
	// The first transmit descriptor handed over with a frame of len bytes,
	// and the transmit demand.
	void send(u32 len)
	{
		set_ram32(kTx + 4, len | 0x00E08000);
		set_ram32(kTx, 1u << 31);
		set_io(0x09, 0x20);
	}
	// A --wire-fault on the port's wire.
	void fault(const char *spec)
	{
		WireOptions o;
		std::string error;
		ASSERT_TRUE(parse_wire_option("--wire-fault", spec, &o, &error)) << error;
		ASSERT_TRUE(board.rhine_wire(0).configure(o.ports["rhine0"], 1, &error)) << error;
	}
	// Rings of n descriptors each, the receive ones owned with 1536 bytes.
	void rings(int n)
	{
		for (int i = 0; i < n; i++) {
			u32 r = kRx + 16 * i, t = kTx + 16 * i;
			set_ram32(r, 1u << 31);
			set_ram32(r + 4, 1536);
			set_ram32(r + 8, kBuf + 2048 * i);
			set_ram32(r + 12, kRx + 16 * ((i + 1) % n));
			set_ram32(t, 0);
			set_ram32(t + 4, 0x00E08000);
			set_ram32(t + 8, kBuf + 0x40000 + 2048 * i);
			set_ram32(t + 12, kTx + 16 * ((i + 1) % n));
		}
		set_io(0x18, kRx, 4);
		set_io(0x1C, kTx, 4);
		set_io(0x0E, 0xFEFF, 2);
		set_io(0x08, 0x081A, 2);
	}
};

TEST_F(RhineTest, IdentityWindowsAndMmioEnable)
{
	EXPECT_EQ(nic.config_read(0), 0x31061106u);
	EXPECT_EQ(nic.config_read(8) & 0xFF, 0x86u);
	EXPECT_EQ(board.rhine(1).config_read(0x3C) >> 8 & 0xFF, 1u) << "both on INTA";
	EXPECT_EQ(io(0, 4), 0x00634000u);
	EXPECT_EQ(mem(0, 4), 0u) << "memory mapping starts off";
	set_io(0x7B, io(0x7B) | 0x80);
	for (u32 r : {0x00u, 0x06u, 0x07u, 0x0Eu, 0x78u, 0x79u, 0x7Au, 0x7Bu})
		EXPECT_EQ(mem(r), io(r)) << r;
	// An EEPROM reload runs a few reads, restores the address, unmaps memory.
	set_io(0x00, 0x12);
	set_io(0x74, 0x20);
	int reads = 1;
	while (io(0x74) & 0x20)
		reads++;
	EXPECT_LE(reads, 8);
	EXPECT_EQ(io(0), 0x00u);
	EXPECT_EQ(io(0x7B) & 0x80, 0u);
	// A software reset is over by the next read, the flush after it (the
	// driver's first look at the bit then finds it clear): the receive
	// configuration is cleared, the station address kept.
	set_io(0x06, 0x1A);
	set_io(0x09, 0x80);
	EXPECT_EQ(io(0x00), 0x00u) << "the flush";
	EXPECT_EQ(io(0x09) & 0x80, 0u);
	EXPECT_EQ(io(0x06), 0u);
}

TEST(RhineQuirkRows, RhineOneWindowAndMismatchPreset)
{
	FakeContext ctx;
	Board board{ctx, rhine_config(0x10)};
	RhineNic &nic = board.rhine(0);
	EXPECT_EQ(nic.window(), 128u);
	nic.config_write(0x14, 0xFFFFFFFF);
	EXPECT_EQ(nic.config_read(0x14), 0xFFFFFF80u);

	Wire wire(ctx, "rhine0", 1000);
	RhineNic::Preset p;
	p.window_mismatch = 0x7A;
	RhineNic odd(ctx, wire, p);
	odd.config_write(0x10, kIo);
	odd.config_write(0x14, kMem);
	odd.config_write(0x04, 0x3);
	u32 v = 0x80;
	odd.access(PciSpace::Io, kIo + 0x7B, 1, true, &v);
	u32 a = 0, b = 0;
	odd.access(PciSpace::Io, kIo + 0x7A, 1, false, &a);
	odd.access(PciSpace::Mem, kMem + 0x7A, 1, false, &b);
	EXPECT_NE(a, b);
}

TEST_F(RhineTest, MiiNeedsThePollerStopped)
{
	nic.link_changed(true);
	EXPECT_EQ(mii_read(1), 0x782Du);
	EXPECT_EQ(mii_read(4), 0x01E1u);
	EXPECT_EQ(mii_read(5), 0x45E1u);
	// Re-enable polling and read at once: the access fails.
	set_io(0x70, 0x80);
	set_io(0x71, 1);
	set_io(0x70, 0x40);
	EXPECT_EQ(io(0x72, 2), 0xFFFFu);
}

TEST_F(RhineTest, TransmitPadsAndReceiveFillsDescriptors)
{
	rings(4);
	// Transmit: a 42-byte frame leaves as 60, ownership cleared, status 0x0002.
	send(42);
	EXPECT_EQ(nic.stats().sent, 1u);
	EXPECT_EQ(ram32(kTx), 0u);
	EXPECT_EQ(io(0x0C, 2) & 0x0002, 0x0002u);
	EXPECT_EQ(io(0x1C, 4), kTx + 16);
	// Receive: station-addressed frame, status (len + 4) << 16 | 0x0300.
	set_io(0x06, 0x0C);
	u8 frame[64] = {0x00, 0x40, 0x63, 0x00, 0x00, 0x01};
	nic.frame_in(frame, sizeof(frame), true);
	EXPECT_EQ(ram32(kRx), (64u + 4) << 16 | 0x0300);
	EXPECT_EQ(io(0x0C, 2) & 0x0001, 0x0001u);
	set_io(0x0C, 0xFFFF, 2);
	EXPECT_EQ(io(0x0C, 2), 0u) << "status clears by writing ones";
	// Other hosts' frames are filtered; promiscuous takes them.
	frame[5] = 9;
	nic.frame_in(frame, sizeof(frame), true);
	EXPECT_EQ(ram32(kRx + 16) >> 31, 1u);
	set_io(0x06, 0x1C);
	nic.frame_in(frame, sizeof(frame), true);
	EXPECT_EQ(ram32(kRx + 16) >> 31, 0u);
	// Multicast through the hash: 01:00:5e:00:00:01 to :05 set words
	// 0x80040100 and 0x02000008.
	u8 group[60] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
	u64 bits = 0;
	for (u8 last = 1; last <= 5; last++) {
		group[5] = last;
		bits |= 1ull << RhineNic::hash_bit(group);
	}
	EXPECT_EQ(bits, 0x0200000880040100ull);
	group[5] = 1;
	set_io(0x06, 0x0C);
	nic.frame_in(group, sizeof(group), true);
	EXPECT_EQ(ram32(kRx + 32) >> 31, 1u);
	set_io(0x10, 0x80040100, 4);
	set_io(0x14, 0x02000008, 4);
	nic.frame_in(group, sizeof(group), true);
	EXPECT_EQ(ram32(kRx + 32) >> 31, 0u);
}

// A frame a host's wire had no room for (Wire::from_host) is a missed
// frame in the tally the driver reads (0x7C) and in the end line's count,
// with no interrupt of its own; with the receiver off it is none.
TEST_F(RhineTest, AFrameTheWireDroppedIsMissed)
{
	rings(4);
	set_io(0x0C, 0xFFFF, 2);
	for (int i = 0; i < 3; i++)
		nic.frame_missed();
	EXPECT_EQ(io(kMissedTally, 2), 3u);
	EXPECT_EQ(nic.stats().missed, 3u);
	EXPECT_EQ(io(0x0C, 2), 0u);
	EXPECT_EQ(ram32(kRx) >> 31, 1u) << "the ring is left as it was";
	set_io(0x08, 0x081A & ~0x08, 2);
	nic.frame_missed();
	EXPECT_EQ(io(kMissedTally, 2), 3u);
	EXPECT_EQ(nic.stats().missed, 3u);
	EXPECT_EQ(nic.stats().disabled, 1u);
}

// The mask behind the status register takes a 16-bit write as it is; a
// 16-bit write of the status acknowledges only its own bits.
TEST_F(RhineTest, MaskAndStatusWrites)
{
	set_io(0x0E, 0xFEFF, 2);
	EXPECT_EQ(io(0x0E, 2), 0xFEFFu);
	rings(4);
	send(60);
	ASSERT_EQ(io(0x0C, 2) & 0x0002, 0x0002u);
	set_io(0x0C, 0x0002, 2);
	EXPECT_EQ(io(0x0C, 2) & 0x0002, 0u);
	EXPECT_EQ(io(0x0E, 2), 0xFEFFu) << "the acknowledgement leaves the mask";
}

// A receive descriptor's stripped-tag bit tells of its own frame only.
TEST(RhineManagement, StrippedTagBitPerFrame)
{
	FakeContext ctx;
	Board board{ctx, rhine_config(0x90)};
	RhineNic &nic = board.rhine(0);
	board.pci().write(Rc32434PciBridge::kControl, 0x221, 4);
	ctx.advance(Rc32434PciBridge::kResetUnits);
	nic.config_write(0x10, kIo);
	nic.config_write(0x04, 0x5);
	auto set_io = [&](u32 off, u32 v, unsigned size = 1) { nic.access(PciSpace::Io, kIo + off, size, true, &v); };
	auto ram32 = [&](u32 a) { u32 v; memcpy(&v, ctx.ram() + a, 4); return v; };
	auto set_ram32 = [&](u32 a, u32 v) { memcpy(ctx.ram() + a, &v, 4); };
	// One descriptor linked to itself, with the stripped bit left over.
	set_ram32(kRx, 1u << 31);
	set_ram32(kRx + 4, 1536 | 1u << 16);
	set_ram32(kRx + 8, kBuf);
	set_ram32(kRx + 12, kRx);
	set_io(0x18, kRx, 4);
	set_io(0x06, 0x0C);
	set_io(0x07, 0x01);
	set_io(0x08, 0x0A, 2);
	u8 frame[64] = {0x00, 0x40, 0x63, 0x00, 0x00, 0x01};
	nic.frame_in(frame, sizeof(frame), true);
	EXPECT_EQ(ram32(kRx) >> 31, 0u);
	EXPECT_EQ(ram32(kRx + 4) & (1u << 16), 0u) << "an untagged frame clears it";
}

// The power-event status survives the reset of leaving D3hot.
TEST_F(RhineTest, WakeStatusIsSticky)
{
	u32 pm = 0;
	for (u32 pos = nic.config_read(0x34) & 0xFF; pos; pos = nic.config_read(pos) >> 8 & 0xFF)
		if ((nic.config_read(pos) & 0xFF) == 0x01)
			pm = pos;
	ASSERT_NE(pm, 0u);
	set_io(0xA0, 0x20);
	nic.config_write(pm + 4, 0x0103);
	u8 magic[6 + 6 + 2 + 6 + 96] = {};
	memset(magic, 0xFF, 6);
	memset(magic + 14, 0xFF, 6);
	const u8 station[6] = {0x00, 0x40, 0x63, 0x00, 0x00, 0x01};
	for (int i = 0; i < 16; i++)
		memcpy(magic + 20 + 6 * i, station, 6);
	nic.frame_in(magic, sizeof(magic), true);
	nic.config_write(pm + 4, 0x0000);
	nic.config_write(0x10, kIo);
	nic.config_write(0x04, 0x1);
	EXPECT_EQ(io(0xA8), 0x20u);
}

TEST(RhinePresets, FromTheCommandLine)
{
	WireOptions o;
	std::string error;
	EXPECT_TRUE(parse_wire_option("--rhine-preset", "rhine0:wake=0x20,mismatch=0x7A", &o, &error)) << error;
	EXPECT_TRUE(parse_wire_option("--rhine-preset", "rhine1:station=00:00:00:00:00:00", &o, &error)) << error;
	EXPECT_TRUE(o.rhine);
	EXPECT_EQ(o.rhine_preset[0].wake_status, 0x20);
	EXPECT_EQ(o.rhine_preset[0].window_mismatch, 0x7A);
	EXPECT_FALSE(o.rhine_preset[0].station_set);
	EXPECT_TRUE(o.rhine_preset[1].station_set);
	const char *bad[] = {"korina:wake=1", "rhine0", "rhine0:heat=3", "rhine0:wake=0x100", "rhine1:station=00:11",
			     "rhine1:station=00:11:22:33:44:5g"};
	for (const char *b : bad) {
		EXPECT_FALSE(parse_wire_option("--rhine-preset", b, &o, &error)) << b;
		EXPECT_FALSE(error.empty());
	}
	FakeContext ctx;
	BoardConfig c;
	c.wires = o;
	Board board{ctx, c};
	u32 v = 0;
	board.rhine(1).config_write(0x10, kIo);
	board.rhine(1).config_write(0x04, 0x1);
	board.rhine(1).access(PciSpace::Io, kIo, 4, false, &v);
	EXPECT_EQ(v, 0u) << "rhine1's station preset";
}

TEST_F(RhineTest, UnderflowFaultAndReleasedRings)
{
	fault("rhine0:underflow:@1");
	rings(4);
	send(100);
	EXPECT_EQ(ram32(kTx), 0x8800u);
	EXPECT_EQ(io(0x08) & 0x10, 0u) << "transmitter off";
	EXPECT_EQ(io(0x0C, 2) & 0x0010, 0x0010u);
	// Stopped: no DMA. Released rings at the poison address stop the run.
	set_io(0x08, 0x0004, 2);
	u8 frame[60] = {0x00, 0x40, 0x63, 0x00, 0x00, 0x01};
	nic.frame_in(frame, sizeof(frame), true);
	EXPECT_FALSE(ctx.stopped);
	set_ram32(kRx + 8, RhineNic::kPoison);
	set_io(0x08, 0x081A, 2);
	nic.frame_in(frame, sizeof(frame), true);
	EXPECT_TRUE(ctx.stopped);
}

// Two ports joined by a cable, on the management adapter: a tag inserted
// by one is stripped by the other and left behind the frame.
TEST(RhineCable, TagInsertedByOnePortIsStrippedByTheOther)
{
	FakeContext ctx;
	BoardConfig config = rhine_config(0x90);
	config.wires.ports["rhine0"].spec = "cable:rhine1";
	Board board{ctx, config};
	std::string error;
	ASSERT_TRUE(board.start_wires(&error)) << error;
	EXPECT_TRUE(board.rhine_wire(1).connected());
	board.pci().write(Rc32434PciBridge::kControl, 0x221, 4);
	ctx.advance(Rc32434PciBridge::kResetUnits);
	RhineNic &a = board.rhine(0), &b = board.rhine(1);
	auto set = [](RhineNic &n, u32 off, u32 v, unsigned size) { n.access(PciSpace::Io, kIo + off, size, true, &v); };
	auto ram32 = [&](u32 at) {
		u32 v;
		memcpy(&v, ctx.ram() + at, 4);
		return v;
	};
	auto set_ram32 = [&](u32 at, u32 v) { memcpy(ctx.ram() + at, &v, 4); };
	a.config_write(0x10, kIo);
	a.config_write(0x04, 0x5);
	b.config_write(0x10, kIo + 0x100);
	b.config_write(0x04, 0x5);
	auto setb = [&](u32 off, u32 v, unsigned size = 1) { u32 x = v; b.access(PciSpace::Io, kIo + 0x100 + off, size, true, &x); };
	// b: one owned receive descriptor, tag stripping on, promiscuous.
	set_ram32(kRx, 1u << 31);
	set_ram32(kRx + 4, 1536);
	set_ram32(kRx + 8, kBuf);
	set_ram32(kRx + 12, kRx);
	setb(0x18, kRx, 4);
	setb(0x07, 0x01);
	setb(0x06, 0x1C);
	setb(0x08, 0x081A, 2);
	// a: one 60-byte frame carrying tag 0x2064 (priority 1, id 100).
	set_ram32(kTx, 1u << 31 | ((100u | 1u << 12) << 16));
	set_ram32(kTx + 4, 60 | 0x00E08000 | RhineNic::kTxInsertTag);
	set_ram32(kTx + 8, kBuf + 0x1000);
	set_ram32(kTx + 12, kTx);
	memset(ctx.ram() + kBuf + 0x1000, 0xFF, 6);
	set(a, 0x1C, kTx, 4);
	set(a, 0x08, 0x081A, 2);
	set(a, 0x09, 0x20, 1);
	ctx.advance(1000000);
	EXPECT_EQ(a.stats().sent, 1u);
	EXPECT_EQ(b.stats().received, 1u);
	EXPECT_EQ(ram32(kRx), (60u + 4) << 16 | 0x0300);
	EXPECT_TRUE(ram32(kRx + 4) & RhineNic::kRxTagStripped);
	const u8 *tci = ctx.ram() + kBuf + ((64 + 3) & ~3u) + 2;
	EXPECT_EQ(tci[0] << 8 | tci[1], 0x2064);
}

TEST(RhineCable, ACableNeedsAFreePortOfThisBoard)
{
	for (const char *spec : {"cable:rhine0", "cable:eth9"}) {
		FakeContext ctx;
		Board board{ctx, rhine_config(0x86)};
		Wire wire(ctx, "rhine0", 1000);
		WirePortOptions o;
		o.spec = spec;
		std::string error;
		EXPECT_FALSE(wire.configure(o, 1, &error)) << spec;
	}
	FakeContext ctx;
	BoardConfig config = rhine_config(0x86);
	config.wires.ports["rhine0"].spec = "cable:korina";
	config.wires.ports["korina"].spec = "fuzz:10";
	Board board{ctx, config};
	std::string error;
	EXPECT_FALSE(board.start_wires(&error));
	EXPECT_NE(error.find("has a wire of its own"), std::string::npos) << error;
}

TEST_F(RhineTest, StallHoldsTheTransmitterUntilAReset)
{
	fault("rhine0:stall:@1");
	rings(4);
	send(60);
	ctx.advance(100000);
	EXPECT_EQ(ram32(kTx) >> 31, 1u) << "still the chip's";
	set_io(0x09, 0x20);
	EXPECT_EQ(nic.stats().sent, 0u);
	set_io(0x09, 0x80);
	while (io(0x09) & 0x80) {}
	rings(4);
	send(60);
	EXPECT_EQ(nic.stats().sent, 1u);
	EXPECT_EQ(ram32(kTx), 0u);
}

TEST(RhinePresets, WakeStatusAndStationAddress)
{
	FakeContext ctx;
	Wire wire(ctx, "rhine0", 1000);
	RhineNic::Preset p;
	p.revision = 0x90;
	p.wake_status = 0x20;
	memset(p.station, 0, 6);
	RhineNic nic(ctx, wire, p);
	nic.config_write(0x10, kIo);
	nic.config_write(0x04, 0x1);
	u32 v = 0;
	nic.access(PciSpace::Io, kIo + 0xA8, 1, false, &v);
	EXPECT_EQ(v, 0x20u);
	nic.access(PciSpace::Io, kIo + 0x00, 4, false, &v);
	EXPECT_EQ(v, 0u);
	u32 clear = 0xFF;
	nic.access(PciSpace::Io, kIo + 0xAC, 1, true, &clear);
	nic.access(PciSpace::Io, kIo + 0xA8, 1, false, &v);
	EXPECT_EQ(v, 0u);
}

}  // namespace
}  // namespace sim
