// The Korina Ethernet model through the board's bus, driven the way its
// driver drives it: the PHY on the MII registers, receive and transmit
// descriptor chains, the next-pointer hand-over, address recognition, the
// FIFO and its overflow, the transmit timing, the MAC-side faults; and its
// wire: scripts with link events, captures, wire faults and their seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "board_fake_context.h"

namespace sim {
namespace {

using K = KorinaEthernet;
constexpr u32 kSoc = SocBus::kBase;
constexpr u64 kUps = 264000000;  // the RB532's board time: 2 x 132 MHz
constexpr u32 kRxRing = 0x1000, kTxRing = 0x2000, kRxBufs = 0x10000, kTxBufs = 0x80000;
constexpr u32 kBufSize = 1536;
const u8 kStation[6] = {0x00, 0x0C, 0x42, 0x00, 0x00, 0x01};

using Bytes = std::vector<u8>;

std::string temp_path(const char *tag)
{
	return ::testing::TempDir() + "korina_" + tag + "_" + std::to_string(getpid()) + ".pcap";
}

// A pcap file: frames, and empty records for link events.
struct Record {
	double seconds;
	Bytes frame;
	int link = -1;
};
void write_pcap(const std::string &path, const std::vector<Record> &records, u32 link_type = 1)
{
	std::ofstream out(path, std::ios::binary);
	const u32 header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, link_type};
	out.write(reinterpret_cast<const char *>(header), sizeof(header));
	for (const Record &r : records) {
		u64 us = static_cast<u64>(r.seconds * 1e6 + 0.5);
		u32 len = static_cast<u32>(r.frame.size());
		const u32 rec[4] = {static_cast<u32>(us / 1000000), static_cast<u32>(us % 1000000), len,
				    r.link >= 0 ? static_cast<u32>(r.link) : len};
		out.write(reinterpret_cast<const char *>(rec), sizeof(rec));
		out.write(reinterpret_cast<const char *>(r.frame.data()), len);
	}
}

struct Captured {
	u64 us;
	Bytes frame;
};
std::vector<Captured> read_pcap(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	std::vector<Captured> out;
	if (file.size() < 24)
		return out;
	u32 link;
	memcpy(&link, file.data() + 20, 4);
	EXPECT_EQ(link, 1u) << "link type Ethernet";
	for (size_t at = 24; at + 16 <= file.size();) {
		u32 rec[4];
		memcpy(rec, file.data() + at, 16);
		at += 16;
		out.push_back({u64(rec[0]) * 1000000 + rec[1], Bytes(file.begin() + at, file.begin() + at + rec[2])});
		at += rec[2];
	}
	return out;
}

Bytes frame_to(const u8 *dest, size_t len, u8 fill = 0xA5)
{
	Bytes f(len, fill);
	memcpy(f.data(), dest, 6);
	const u8 src[6] = {0x02, 0, 0, 0, 0, 0x99};
	memcpy(f.data() + 6, src, 6);
	f[12] = 0x88;
	f[13] = 0xB5;
	for (size_t i = 14; i < len; i++)
		f[i] = static_cast<u8>(fill + i);
	return f;
}

struct Korina : ::testing::Test {
	FakeContext ctx{4u << 20};
	BoardConfig config;
	std::unique_ptr<Board> board;
	Device *soc = nullptr;
	std::string capture = temp_path("capture");
	std::string script = temp_path("script");

	~Korina() override
	{
		board.reset();
		unlink(capture.c_str());
		unlink(script.c_str());
	}

	// A board whose port is wired to a script (link up, no frames unless
	// given) with its frames captured.
	void make(std::vector<Record> records = {}, std::vector<WireFault> faults = {}, u64 seed = 1,
		  u32 link_type = 1)
	{
		write_pcap(script, records, link_type);
		WirePortOptions &port = config.wires.ports[kKorinaPort];
		port.spec = "script:" + script;
		port.capture = capture;
		port.faults = faults;
		config.wires.seed = seed;
		board = std::make_unique<Board>(ctx, config);
		soc = ctx.maps[0].dev;
		std::string error;
		ASSERT_TRUE(board->start_wires(&error)) << error;
	}

	u32 mac(u32 off) { return soc->read(K::kMacBase - kSoc + off, 4); }
	void set_mac(u32 off, u32 v) { soc->write(K::kMacBase - kSoc + off, v, 4); }
	u32 rx(u32 off) { return soc->read(K::kRxDmaBase - kSoc + off, 4); }
	void set_rx(u32 off, u32 v) { soc->write(K::kRxDmaBase - kSoc + off, v, 4); }
	u32 tx(u32 off) { return soc->read(K::kTxDmaBase - kSoc + off, 4); }
	void set_tx(u32 off, u32 v) { soc->write(K::kTxDmaBase - kSoc + off, v, 4); }
	u32 ram32(u32 addr)
	{
		u32 v;
		memcpy(&v, ctx.ram() + addr, 4);
		return v;
	}
	void set_ram32(u32 addr, u32 v) { memcpy(ctx.ram() + addr, &v, 4); }

	u16 mii(u32 reg)
	{
		set_mac(K::kMiiCfg, 0);
		set_mac(K::kMiiCmd, 0);
		set_mac(K::kMiiAddr, reg);
		set_mac(K::kMiiCmd, 2);
		return static_cast<u16>(mac(K::kMiiRead));
	}
	void set_mii(u32 reg, u16 v)
	{
		set_mac(K::kMiiCfg, 0);
		set_mac(K::kMiiCmd, 1);
		set_mac(K::kMiiAddr, reg);
		set_mac(K::kMiiCmd, 2);
		set_mac(K::kMiiWrite, v);
	}

	// The driver's receive ring: n descriptors with 1536-byte buffers,
	// done interrupts, the last one ending the chain and linked back.
	void rx_ring(unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			u32 d = kRxRing + 16 * i;
			set_ram32(d, 0x10000600 | (i == n - 1 ? K::kDescChainEndRx : 0));
			set_ram32(d + 4, kRxBufs + kBufSize * i);
			set_ram32(d + 8, 0);
			set_ram32(d + 12, kRxRing + 16 * ((i + 1) % n));
		}
		set_rx(K::kDmaStatus, 0);
		set_rx(K::kDmaNdptr, 0);
		set_rx(K::kDmaDptr, kRxRing);
		set_rx(K::kDmaMask, ~(K::kDmaDone | K::kDmaError | K::kDmaHalted));
	}
	// The MAC as the driver starts it: broadcast and the station pair.
	void open_mac(u32 arc = K::kArcBroadcast)
	{
		set_mac(K::kIntfc, 0);
		set_mac(K::kIntfc, K::kIntfcEnable);
		set_mac(K::kArc, arc);
		set_mac(K::kStation, 0x42000001);
		set_mac(K::kStation + 4, 0x000C);
		set_mac(K::kMacCfg2, 0x31);
		set_mac(K::kMacCfg1, 1);
	}
	u32 rx_status(unsigned i) { return ram32(kRxRing + 16 * i + 8); }
	u32 rx_count(unsigned i) { return ram32(kRxRing + 16 * i) & K::kDescCount; }
	Bytes rx_buffer(unsigned i, size_t len) { return Bytes(ctx.ram() + kRxBufs + kBufSize * i, ctx.ram() + kRxBufs + kBufSize * i + len); }
	void inject(const Bytes &f, bool fcs_ok = true) { board->korina_wire().arrive(ctx.now(), f, fcs_ok); }
	// Lets everything on the line arrive.
	void settle() { ctx.advance(kUps / 100); }

	// A transmit descriptor as the driver queues it (interrupt when
	// finished, chain end), its frame in the buffer.
	void tx_desc(unsigned i, const Bytes &f, u32 link = 0, bool chain_end = true)
	{
		u32 d = kTxRing + 16 * i, buf = kTxBufs + kBufSize * i;
		memcpy(ctx.ram() + buf, f.data(), f.size());
		set_ram32(d, static_cast<u32>(f.size()) | K::kDescIof | (chain_end ? K::kDescChainEndTx : 0));
		set_ram32(d + 4, buf);
		set_ram32(d + 8, K::kTxFirst | K::kTxLast);
		set_ram32(d + 12, link);
	}
	bool rx_irq() { return board->intc().pending(1) & 1; }
	bool tx_irq() { return board->intc().pending(1) & 2; }
	bool ovr_irq() { return board->intc().pending(3) & (1u << 9); }
	bool und_irq() { return board->intc().pending(3) & (1u << 10); }
	std::vector<Captured> captured() { return read_pcap(capture); }
};

TEST_F(Korina, PhyRegistersAndTheLatchedLink)
{
	make({{0.0, {}, 0}, {0.010, {}, 1}});
	EXPECT_EQ(mii(0), 0x1000);
	EXPECT_EQ(mii(1), 0x782D) << "link up, autonegotiation complete";
	EXPECT_EQ(mii(4), 0x01E1);
	EXPECT_EQ(mii(5), 0x45E1);
	set_mac(K::kMiiAddr, 0x100 | 1);
	EXPECT_EQ(mac(K::kMiiRead), 0xFFFFu) << "no PHY at address 1";
	EXPECT_TRUE(board->korina().full_duplex());
	EXPECT_EQ(board->korina().speed(), 100u);

	open_mac();  // the script starts with the receiver
	ctx.advance(kUps / 1000);
	EXPECT_EQ(mii(5), 0) << "link down: no partner";
	ctx.advance(kUps / 100);
	EXPECT_EQ(mii(1) & 0x4, 0) << "back up, but the drop is latched once";
	EXPECT_EQ(mii(1) & 0x4, 4);

	// Forced 10/half.
	set_mii(0, 0x0000);
	EXPECT_FALSE(board->korina().full_duplex());
	EXPECT_EQ(board->korina().speed(), 10u);
	set_mii(0, 0x8000);
	EXPECT_EQ(mii(0), 0x1000) << "reset";
}

TEST_F(Korina, ResetEndsAtOnceAndRegistersHoldTheirValues)
{
	make();
	set_mac(K::kIntfc, K::kIntfcReset);
	EXPECT_EQ(mac(K::kIntfc) & K::kIntfcReset, 0u);
	set_mac(K::kMiiPrescaler, 106);
	EXPECT_EQ(mac(K::kMiiPrescaler), 106u);
	set_mac(K::kStation + 8 * 3, 0x42000001);
	EXPECT_EQ(mac(K::kStation + 8 * 3), 0x42000001u);
}

TEST_F(Korina, ReceivesIntoTheRingWithItsCheckSequence)
{
	make();
	rx_ring(4);
	open_mac();
	Bytes f = frame_to(kStation, 60);
	inject(f);
	EXPECT_FALSE(rx_irq()) << "not in before its last bit";
	settle();
	EXPECT_EQ(rx_count(0), kBufSize - 64) << "counted down by the frame and its check sequence";
	EXPECT_EQ(rx_status(0), 64u << 16 | K::kRxLast | K::kRxOk);
	Bytes got = rx_buffer(0, 64);
	EXPECT_EQ(Bytes(got.begin(), got.begin() + 60), f);
	u32 fcs = ethernet_fcs(f.data(), f.size());
	EXPECT_EQ(got[60] | got[61] << 8 | got[62] << 16 | u32(got[63]) << 24, fcs);
	EXPECT_TRUE(rx(K::kDmaStatus) & K::kDmaDone);
	EXPECT_TRUE(rx_irq());
	EXPECT_EQ(rx(K::kDmaDptr), kRxRing + 16) << "on to the next descriptor";
	set_rx(K::kDmaStatus, ~K::kDmaDone);
	EXPECT_FALSE(rx_irq()) << "status bits clear where written 0";

	EXPECT_EQ(captured().size(), 1u) << "the capture shows what came in";
}

struct RecognitionCase {
	const char *protects;
	u32 arc;
	u8 dest[6];
	bool accepted;
};

TEST_F(Korina, AddressRecognition)
{
	// The five groups of the hash example, and one outside it.
	const u8 groups[5][6] = {{1, 0, 0x5E, 0, 0, 1}, {1, 0, 0x5E, 0, 0, 2}, {1, 0, 0x5E, 0, 0, 3},
				 {1, 0, 0x5E, 0, 0, 4}, {1, 0, 0x5E, 0, 0, 5}};
	u32 hash[2] = {0, 0};
	for (const auto &g : groups) {
		unsigned h = K::hash_bit(g), word = h >> 4, bit = 15 - (h & 15);
		hash[word >> 1] |= 1u << ((word & 1) * 16 + bit);
	}
	EXPECT_EQ(hash[0], 0x80000004u);
	EXPECT_EQ(hash[1], 0x03000020u);

	const RecognitionCase cases[] = {
		{"own station address", 8, {0x00, 0x0C, 0x42, 0x00, 0x00, 0x01}, true},
		{"another unicast", 8, {0x00, 0x0C, 0x42, 0x00, 0x00, 0x02}, false},
		{"broadcast with bit 3", 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
		{"broadcast without it", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false},
		{"a hashed group", 8 | 4, {1, 0, 0x5E, 0, 0, 3}, true},
		{"a group outside the hash", 8 | 4, {1, 0, 0x5E, 0, 0, 9}, false},
		{"a group without hashing", 8, {1, 0, 0x5E, 0, 0, 3}, false},
		{"all multicast", 8 | 2, {1, 0, 0x5E, 0, 0, 9}, true},
		{"promiscuous", 1, {0x00, 0x0C, 0x42, 0x00, 0x00, 0x02}, true},
	};
	make();
	rx_ring(16);
	unsigned next = 0;
	for (const RecognitionCase &c : cases) {
		open_mac(c.arc);
		set_mac(K::kHashLow, hash[0]);
		set_mac(K::kHashHigh, hash[1]);
		inject(frame_to(c.dest, 60));
		settle();
		bool took = rx_status(next) != 0;
		EXPECT_EQ(took, c.accepted) << c.protects;
		if (took) {
			bool group = c.dest[0] & 1 && c.dest[1] != 0xFF;
			EXPECT_EQ((rx_status(next) & K::kRxMulticast) != 0, group) << c.protects << ": multicast bit";
			next++;
		}
	}
}

TEST_F(Korina, ErrorsInTheDeviceStatus)
{
	make();
	rx_ring(8);
	open_mac();
	inject(frame_to(kStation, 60), false);
	inject(frame_to(kStation, 40));
	inject(frame_to(kStation, 1530));
	inject(frame_to(kStation, 2000));
	settle();
	EXPECT_EQ(rx_status(0), 64u << 16 | K::kRxLast | K::kRxCrc) << "bad check sequence: not OK";
	EXPECT_EQ(rx_status(1), 44u << 16 | K::kRxLast | K::kRxRunt) << "a runt";
	EXPECT_EQ(rx_status(2), 1534u << 16 | K::kRxLast | K::kRxTooLong) << "longer than the MAC takes";
	EXPECT_EQ(rx_status(3), 0u) << "a frame over two buffers: the first is not its last";
	EXPECT_EQ(rx_count(3), 0u);
	EXPECT_EQ(rx_status(4), 2004u << 16 | K::kRxLast | K::kRxTooLong);
	EXPECT_EQ(rx_count(4), kBufSize - (2004 - kBufSize));
}

TEST_F(Korina, AnEndedChainHaltsAndTheFifoWaitsForTheRestart)
{
	make();
	rx_ring(4);
	open_mac();
	for (int i = 0; i < 6; i++)
		inject(frame_to(kStation, 60, static_cast<u8>(i)));
	settle();
	for (unsigned i = 0; i < 4; i++)
		EXPECT_TRUE(rx_status(i) & K::kRxOk) << i;
	EXPECT_TRUE(rx(K::kDmaStatus) & K::kDmaHalted) << "the chain ended at descriptor 3";
	EXPECT_EQ(rx(K::kDmaControl) & K::kDmaRunning, 0u);
	EXPECT_TRUE(rx_irq());
	EXPECT_FALSE(ovr_irq()) << "two frames fit the FIFO";

	// The driver's restart: re-arm descriptor 0 and 1, hand descriptor 0
	// over by the next pointer, which starts the idle channel at once.
	set_rx(K::kDmaStatus, 0xFFFFFFE7);
	for (unsigned i = 0; i < 2; i++) {
		set_ram32(kRxRing + 16 * i, 0x14000600);
		set_ram32(kRxRing + 16 * i + 8, 0);
	}
	set_rx(K::kDmaNdptr, kRxRing);
	EXPECT_EQ(rx(K::kDmaNdptr), 0u) << "loaded at once";
	EXPECT_TRUE(rx_status(0) & K::kRxOk);
	EXPECT_EQ(rx_buffer(0, 60)[20], 4 + 20) << "the fifth frame";
	EXPECT_TRUE(rx(K::kDmaStatus) & K::kDmaHalted) << "descriptor 0 ends the chain now";
	EXPECT_EQ(board->korina().stats().missed, 0u);
}

TEST_F(Korina, PastTheFifoFramesAreLostWithAnOverflow)
{
	make();
	rx_ring(2);
	open_mac();
	for (int i = 0; i < 2 + 2048 / 64 + 3; i++)
		inject(frame_to(kStation, 60));
	settle();
	EXPECT_EQ(board->korina().stats().missed, 3u);
	EXPECT_TRUE(mac(K::kIntfc) & K::kIntfcOverflow);
	EXPECT_TRUE(ovr_irq());
	set_mac(K::kIntfc, mac(K::kIntfc) & ~K::kIntfcOverflow);
	EXPECT_FALSE(ovr_irq()) << "cleared by writing it back without the bit";
	EXPECT_TRUE(mac(K::kIntfc) & K::kIntfcEnable);
}

TEST_F(Korina, NextPointerIsHeldWhileTheChainRuns)
{
	make();
	rx_ring(2);
	open_mac();
	// A second ring of one descriptor, handed over while the first runs.
	u32 d = kRxRing + 0x100;
	set_ram32(d, 0x10000600 | K::kDescChainEndRx);
	set_ram32(d + 4, kRxBufs + 8 * kBufSize);
	set_ram32(d + 12, 0);
	set_rx(K::kDmaNdptr, d);
	EXPECT_EQ(rx(K::kDmaNdptr), d) << "held";
	EXPECT_EQ(rx(K::kDmaDptr), kRxRing);
	for (int i = 0; i < 3; i++)
		inject(frame_to(kStation, 60));
	settle();
	EXPECT_EQ(rx(K::kDmaNdptr), 0u) << "loaded at the end of the chain";
	EXPECT_TRUE(ram32(d + 8) & K::kRxOk) << "the third frame in the handed-over descriptor";
	EXPECT_TRUE(rx(K::kDmaStatus) & K::kDmaHalted);
}

TEST_F(Korina, TransmitsAChainPaddedInOrderAtTheLinesSpeed)
{
	make();
	open_mac();
	set_tx(K::kDmaMask, ~(K::kDmaFinished | K::kDmaError));
	Bytes a = frame_to(kStation, 42, 1), b = frame_to(kStation, 1514, 2), c = frame_to(kStation, 100, 3);
	tx_desc(0, a, kTxRing + 16, false);
	tx_desc(1, b, kTxRing + 32, false);
	tx_desc(2, c);
	u64 start = ctx.now();
	set_tx(K::kDmaNdptr, kTxRing);
	EXPECT_EQ(tx(K::kDmaControl) & K::kDmaRunning, K::kDmaRunning) << "an idle channel starts at once";
	settle();
	std::vector<Captured> out = captured();
	ASSERT_EQ(out.size(), 3u);
	Bytes padded = a;
	padded.resize(60, 0);
	EXPECT_EQ(out[0].frame, padded) << "padded to 60";
	EXPECT_EQ(out[1].frame, b);
	EXPECT_EQ(out[2].frame, c);
	// 100 Mb/s: a frame, its preamble, check sequence and gap, 80 ns a byte.
	u64 units = (60 + 24) * 8 * kUps / 100000000 + (1514 + 24) * 8 * kUps / 100000000;
	EXPECT_EQ(out[1].us, (start + units) * 1000000 / kUps);
	for (unsigned i = 0; i < 3; i++) {
		EXPECT_TRUE(ram32(kTxRing + 16 * i) & K::kDescFinished) << i;
		EXPECT_EQ(ram32(kTxRing + 16 * i + 8), K::kTxFirst | K::kTxLast | K::kTxOk) << i;
	}
	EXPECT_EQ(tx(K::kDmaControl) & K::kDmaRunning, 0u) << "idle at the chain's end, not halted";
	EXPECT_EQ(tx(K::kDmaStatus) & K::kDmaHalted, 0u);
	EXPECT_TRUE(tx_irq());
	EXPECT_EQ(board->korina().stats().sent, 3u);
}

TEST_F(Korina, TransmitErrorsAndTheMacsFaults)
{
	// Underflow on every frame.
	make({}, {{WireFaultKind::Underflow, 1.0}});
	open_mac();
	set_mac(K::kMacCfg2, 0x31);
	tx_desc(0, frame_to(kStation, 60));
	set_tx(K::kDmaNdptr, kTxRing);
	settle();
	EXPECT_EQ(ram32(kTxRing + 8), K::kTxFirst | K::kTxLast | K::kTxUnderflow);
	EXPECT_TRUE(mac(K::kIntfc) & K::kIntfcUnderflow);
	EXPECT_TRUE(und_irq());
	EXPECT_EQ(captured().size(), 0u);

	// Too long.
	tx_desc(0, frame_to(kStation, 1600));
	set_tx(K::kDmaNdptr, kTxRing);
	settle();
	EXPECT_TRUE(ram32(kTxRing + 8) & K::kTxOversize);
}

TEST_F(Korina, AStalledChannelWaitsForItsHalt)
{
	make({}, {{WireFaultKind::Stall, 1.0}});
	open_mac();
	tx_desc(0, frame_to(kStation, 60));
	set_tx(K::kDmaNdptr, kTxRing);
	ctx.advance(kUps);
	EXPECT_EQ(ram32(kTxRing) & K::kDescFinished, 0u) << "never finished";
	EXPECT_TRUE(tx(K::kDmaControl) & K::kDmaRunning);
	set_tx(K::kDmaControl, K::kDmaHaltRequest);
	EXPECT_TRUE(tx(K::kDmaStatus) & K::kDmaHalted);
	EXPECT_EQ(tx(K::kDmaControl) & K::kDmaRunning, 0u);
}

TEST_F(Korina, AHalfDuplexMacCollidesWithTheFullDuplexLine)
{
	make();
	rx_ring(4);
	open_mac();
	set_mac(K::kMacCfg2, 0x30);  // half duplex against the PHY's full
	tx_desc(0, frame_to(kStation, 1514));
	set_tx(K::kDmaNdptr, kTxRing);
	ctx.advance(1000);
	inject(frame_to(kStation, 60));
	settle();
	EXPECT_EQ(ram32(kTxRing + 8), K::kTxFirst | K::kTxLast | K::kTxLateCollision);
	set_mac(K::kMacCfg2, 0x31);
	tx_desc(0, frame_to(kStation, 1514));
	set_tx(K::kDmaNdptr, kTxRing);
	ctx.advance(1000);
	inject(frame_to(kStation, 60));
	settle();
	EXPECT_EQ(ram32(kTxRing + 8), K::kTxFirst | K::kTxLast | K::kTxOk) << "full duplex: no collision";
}

TEST_F(Korina, BadDescriptorsAreADmaError)
{
	make();
	open_mac();
	set_rx(K::kDmaMask, 0);
	set_rx(K::kDmaDptr, 0x7FFFFFF0);  // outside RAM
	inject(frame_to(kStation, 60));
	settle();
	EXPECT_TRUE(rx(K::kDmaStatus) & K::kDmaError);
	EXPECT_TRUE(rx_irq());
	EXPECT_EQ(rx(K::kDmaControl) & K::kDmaRunning, 0u);
}

TEST_F(Korina, ScriptTimesStartWithTheReceiverAndLinkEventsReachThePort)
{
	make({{100.0, frame_to(kStation, 60, 1)},
	      {100.5, {}, 0},
	      {100.6, frame_to(kStation, 60, 2)},
	      {101.0, {}, 1},
	      {101.5, frame_to(kStation, 60, 3)}});
	rx_ring(8);
	ctx.advance(kUps);
	EXPECT_EQ(rx_status(0), 0u) << "nothing before the receiver is on";
	open_mac();
	u64 on = ctx.now();
	ctx.advance(kUps / 10);
	EXPECT_TRUE(rx_status(0) & K::kRxOk) << "the first record comes at once";
	ctx.advance(kUps / 2);
	EXPECT_FALSE(board->korina_wire().link_up());
	ctx.advance(kUps / 2);
	EXPECT_EQ(rx_status(1), 0u) << "a frame while the link is down is lost";
	EXPECT_TRUE(board->korina_wire().link_up());
	ctx.advance(kUps / 2);
	EXPECT_TRUE(rx_status(1) & K::kRxOk) << "the third frame";
	std::vector<Captured> in = captured();
	ASSERT_EQ(in.size(), 2u);
	EXPECT_NEAR(static_cast<double>(in[1].us), (on + 1.5 * kUps) * 1e6 / kUps, 10);
}

TEST_F(Korina, ScriptRecordsMayCarryTheirCheckSequence)
{
	auto with_fcs = [](Bytes f, bool good) {
		u32 fcs = ethernet_fcs(f.data(), f.size()) ^ (good ? 0 : 1);
		for (int i = 0; i < 4; i++)
			f.push_back(static_cast<u8>(fcs >> (8 * i)));
		return f;
	};
	make({{0, with_fcs(frame_to(kStation, 60, 1), true)}, {0.001, with_fcs(frame_to(kStation, 60, 2), false)}}, {},
	     1, 0x50000001);
	rx_ring(4);
	open_mac();
	ctx.advance(kUps / 100);
	EXPECT_EQ(rx_status(0), 64u << 16 | K::kRxLast | K::kRxOk);
	EXPECT_EQ(Bytes(rx_buffer(0, 60)), frame_to(kStation, 60, 1)) << "the check sequence is no part of the frame";
	EXPECT_EQ(rx_status(1), 64u << 16 | K::kRxLast | K::kRxCrc);
}

// The seeded faults: each one's effect, and one seed giving one capture.
TEST_F(Korina, WireFaultsFollowTheirSeed)
{
	std::vector<Record> records;
	for (int i = 0; i < 40; i++)
		records.push_back({0.001 * i, frame_to(kStation, 60 + i, static_cast<u8>(i))});
	auto run = [&](std::vector<WireFault> faults, u64 seed) {
		ctx = FakeContext(4u << 20);
		make(records, faults, seed);
		rx_ring(64);
		open_mac();
		ctx.advance(kUps / 10);
		std::vector<Captured> c = captured();
		board.reset();
		return c;
	};
	std::vector<Captured> clean = run({}, 1);
	ASSERT_EQ(clean.size(), 40u);

	std::vector<Captured> dropped = run({{WireFaultKind::Drop, 0.25}}, 7);
	EXPECT_LT(dropped.size(), 40u);
	EXPECT_GT(dropped.size(), 15u);
	std::vector<Captured> again = run({{WireFaultKind::Drop, 0.25}}, 7);
	ASSERT_EQ(again.size(), dropped.size());
	for (size_t i = 0; i < again.size(); i++)
		EXPECT_EQ(again[i].frame, dropped[i].frame) << "one seed, one capture";
	std::vector<Captured> other = run({{WireFaultKind::Drop, 0.25}}, 8);
	bool same = other.size() == dropped.size();
	for (size_t i = 0; same && i < other.size(); i++)
		same = other[i].frame == dropped[i].frame;
	EXPECT_FALSE(same) << "another seed, another run";

	std::vector<Captured> third = run({{WireFaultKind::Drop, 0, true, true, 3}}, 1);
	ASSERT_EQ(third.size(), 39u) << "@3: the third frame alone";
	EXPECT_EQ(third[2].frame, clean[3].frame);

	std::vector<Captured> dup = run({{WireFaultKind::Duplicate, 1.0}}, 1);
	ASSERT_EQ(dup.size(), 80u);
	EXPECT_EQ(dup[0].frame, dup[1].frame);

	std::vector<Captured> reordered = run({{WireFaultKind::Reorder, 1.0}}, 1);
	ASSERT_EQ(reordered.size(), 40u);
	EXPECT_EQ(reordered[0].frame, clean[1].frame) << "the first waits behind the second";
	EXPECT_EQ(reordered[1].frame, clean[0].frame);

	std::vector<Captured> cut = run({{WireFaultKind::Truncate, 1.0}}, 1);
	ASSERT_EQ(cut.size(), 40u);
	for (size_t i = 0; i < cut.size(); i++)
		EXPECT_LT(cut[i].frame.size(), clean[i].frame.size());

	std::vector<Captured> big = run({{WireFaultKind::Oversize, 1.0, true, false}}, 1);
	ASSERT_EQ(big.size(), 40u);
	for (const Captured &c : big)
		EXPECT_GT(c.frame.size(), 1536u);

	std::vector<Captured> bad = run({{WireFaultKind::Corrupt, 1.0}}, 1);
	ASSERT_EQ(bad.size(), 40u);
	for (size_t i = 0; i < bad.size(); i++)
		EXPECT_NE(bad[i].frame, clean[i].frame);
}

TEST(WireOptions, ParseAndRefuse)
{
	WireOptions o;
	std::string error;
	EXPECT_TRUE(parse_wire_option("--korina", "udp:5000:127.0.0.1:5001:lockstep", &o, &error));
	EXPECT_TRUE(parse_wire_option("--capture", "korina:/tmp/x.pcap", &o, &error));
	EXPECT_TRUE(parse_wire_option("--wire-fault", "korina:drop:1/100:in", &o, &error));
	EXPECT_TRUE(parse_wire_option("--wire-fault", "korina:stall:0.5", &o, &error));
	EXPECT_TRUE(parse_wire_option("--wire-fault", "korina:underflow:@5", &o, &error));
	EXPECT_TRUE(parse_wire_option("--wire-seed", "42", &o, &error));
	ASSERT_EQ(o.ports[kKorinaPort].faults.size(), 3u);
	EXPECT_EQ(o.ports[kKorinaPort].faults[2].at, 5u);
	EXPECT_DOUBLE_EQ(o.ports[kKorinaPort].faults[0].rate, 0.01);
	EXPECT_FALSE(o.ports[kKorinaPort].faults[0].out);
	EXPECT_EQ(o.seed, 42u);
	const char *bad[][2] = {
		{"--capture", "eth9:/tmp/x"},       {"--capture", "korina"},
		{"--wire-fault", "korina:melt:0.1"}, {"--wire-fault", "korina:drop:2"},
		{"--wire-fault", "korina:drop:0.1:up"}, {"--wire-seed", "x"}, {"--wire-fault", "korina:drop:@0"},
	};
	for (auto &b : bad) {
		EXPECT_FALSE(parse_wire_option(b[0], b[1], &o, &error)) << b[0] << " " << b[1];
		EXPECT_FALSE(error.empty());
	}
	EXPECT_FALSE(parse_wire_option("--nand", "x", &o, &error));
	EXPECT_TRUE(error.empty()) << "not a wire option";

	// The far end's description is checked when the board wires it.
	const char *specs[] = {"tap:", "udp:0:h:1", "udp:1:h:1:sideways", "fuzz:x", "script:", "serial"};
	for (const char *spec : specs) {
		FakeContext ctx;
		Wire w(ctx, kKorinaPort, kUps);
		WirePortOptions p;
		p.spec = spec;
		EXPECT_FALSE(w.configure(p, 1, &error)) << spec;
	}
}

TEST(FrameFuzzer, SeedsRepeatAndFramesStayInBounds)
{
	FrameFuzzer a(5), b(5), c(6);
	size_t bad_fcs = 0, types[3] = {};
	for (int i = 0; i < 5000; i++) {
		bool ok_a, ok_b, ok_c;
		Bytes fa = a.next(kStation, &ok_a), fb = b.next(kStation, &ok_b);
		c.next(kStation, &ok_c);
		ASSERT_EQ(fa, fb);
		ASSERT_GE(fa.size(), 14u);
		ASSERT_LE(fa.size(), 1600u);
		bad_fcs += !ok_a;
		if (fa[12] == 0x08 && fa[13] == 0x00)
			types[0]++;
		if (fa[12] == 0x08 && fa[13] == 0x06)
			types[1]++;
		if (fa[12] == 0x81 && fa[13] == 0x00)
			types[2]++;
	}
	EXPECT_GT(bad_fcs, 100u);
	for (size_t t : types)
		EXPECT_GT(t, 200u) << "IPv4, ARP and tagged frames all come";
	// A random protocol number may be UDP's or TCP's over a payload too
	// short for their header (seed 7, the 86,657th frame): no checksum is
	// written past the frame.
	FrameFuzzer d(7);
	for (int i = 0; i < 90000; i++) {
		bool ok;
		ASSERT_LE(d.next(kStation, &ok).size(), 1600u);
	}
	Bytes end = FrameFuzzer::end_frame(kStation, 0x01020304);
	EXPECT_EQ(end.size(), 60u);
	EXPECT_EQ(Bytes(end.begin() + 56, end.begin() + 60), (Bytes{1, 2, 3, 4})) << "the count after the text";
	EXPECT_EQ(Bytes(end.begin(), end.begin() + 6), Bytes(kStation, kStation + 6));
}

// Among the frames come series of IPv4 fragments to the board (10.0.0.2):
// floods of first fragments of distinct datagrams, pieces of one datagram
// that overlap, tiny ones and far ones that end past 65,535 bytes, each
// with a good header checksum unless mutated.
TEST(FrameFuzzer, FragmentSeriesOfEveryKindCome)
{
	FrameFuzzer f(11);
	unsigned int fragments = 0, tiny = 0, far = 0, longest_flood = 0, run = 0, overlaps = 0;
	u32 last_id = 0, last_begin = 0, last_end = 0;
	for (int i = 0; i < 200000; i++) {
		bool ok;
		Bytes b = f.next(kStation, &ok);
		bool frag = b.size() >= 34 && b[12] == 0x08 && b[13] == 0x00 && b[30] == 10 && b[31] == 0 && b[32] == 0 &&
			    b[33] == 2;
		u32 word = b.size() >= 34 ? static_cast<u32>(b[20] << 8 | b[21]) : 0;
		bool more = word & 0x2000;
		u32 offset = (word & 0x1FFF) * 8;
		if (!frag || (!more && !offset)) {
			run = 0;
			continue;
		}
		fragments++;
		u32 id = static_cast<u32>(b[18] << 8 | b[19]);
		u32 len = static_cast<u32>(b[16] << 8 | b[17]);
		u32 payload = len > 20 ? len - 20 : 0;
		tiny += more && payload && payload < 8;
		far += offset + payload > 65535;
		run = more && offset == 0 && id == ((last_id + 1) & 0xFFFF) ? run + 1 : 1;
		longest_flood = std::max(longest_flood, run);
		overlaps += id == last_id && offset < last_end && offset + payload > last_begin;
		last_id = id, last_begin = offset, last_end = offset + payload;
	}
	EXPECT_GT(fragments, 5000u);
	EXPECT_GT(longest_flood, 100u) << "a flood of first fragments with one identification after the other";
	EXPECT_GT(tiny, 50u);
	EXPECT_GT(far, 50u);
	EXPECT_GT(overlaps, 50u);
}

}  // namespace
}  // namespace sim
