// The RC32434 PCI bridge model through its registers and windows: the
// bring-up the host does, configuration cycles, BAR sizing and decoding,
// PCI-to-PCI bridges, interrupt pins on the GPIO inputs, faults and the
// description file.
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "board.h"
#include "board_fake_context.h"

namespace sim {
namespace {

// Devices take offsets into their window, so this base is subtracted from physical addresses
// before an access through soc.
constexpr u32 kSoc = SocBus::kBase;

struct PciBridgeTest : ::testing::Test {
	FakeContext ctx;
	// Order matters in these members: the board must be built before soc can take the first window
	// it mapped and pci can refer to its bridge.
	Board board{ctx, BoardConfig{}};
	Device *soc = ctx.maps[0].dev;
	Rc32434PciBridge &pci = board.pci();

	u32 reg(u32 offset) { return soc->read(Rc32434PciBridge::kBase - kSoc + offset, 4); }
	void set_reg(u32 offset, u32 value) { soc->write(Rc32434PciBridge::kBase - kSoc + offset, value, 4); }
	// What the host does first: enable the bridge and wait out the reset.
	void bring_up()
	{
		set_reg(Rc32434PciBridge::kControl, 0x221);
		// Without this wait the bus is still in reset after the enabling write.
		ctx.advance(Rc32434PciBridge::kResetUnits);
	}
	static u32 address(u32 bus, u32 dev, u32 fn, u32 reg)
	{
		// Bit 31 enables the cycle. Bus 0, device 8, function 0, register 0x10 gives 0x80004010.
		return 0x80000000u | bus << 16 | dev << 11 | fn << 8 | reg;
	}
	u32 cfg_read(u32 bus, u32 dev, u32 fn, u32 r)
	{
		// A configuration access takes two steps: the address register selects the target, then
		// the data register carries the value. Reversing them would hit the previously selected
		// register.
		set_reg(Rc32434PciBridge::kConfigAddr, address(bus, dev, fn, r));
		return reg(Rc32434PciBridge::kConfigData);
	}
	void cfg_write(u32 bus, u32 dev, u32 fn, u32 r, u32 v)
	{
		set_reg(Rc32434PciBridge::kConfigAddr, address(bus, dev, fn, r));
		set_reg(Rc32434PciBridge::kConfigData, v);
	}
	Device *mem() { return pci.mem_window(); }
	u32 mem_read(u32 addr) { return mem()->read(addr - Rc32434PciBridge::kMemBase, 4); }
	void mem_write(u32 addr, u32 v) { mem()->write(addr - Rc32434PciBridge::kMemBase, v, 4); }
	// The PCI I/O window lies inside the SoC's range, unlike PCI memory, which has a window of its
	// own.
	u32 io_read(u32 addr) { return soc->read(addr - kSoc, 4); }

	GenericPciFunction *add_generic(const std::string &loc, u16 vendor, u8 pin = 0)
	{
		PciHeaderFunction::Ids ids;
		ids.vendor = vendor;
		ids.device = 0x1234;
		ids.class_code = 0x020000;
		ids.pin = pin;
		auto f = std::make_unique<GenericPciFunction>(ids);
		// The pointer is taken before ownership moves to the bridge, and the caller may use it
		// while the board lives. The location reads as device, with an optional function after a
		// dot and a bridge before a slash: "8.2", "9/0".
		GenericPciFunction *raw = f.get();
		std::string error;
		// ASSERT_TRUE cannot be used here, because it returns without a value.
		EXPECT_TRUE(pci.add(loc, std::move(f), &error)) << error;
		return raw;
	}
};

TEST_F(PciBridgeTest, EnablingTheBridgeResetsTheBusForAWhile)
{
	EXPECT_EQ((reg(0) >> 6) & 7, 3u) << "strapped in host mode";
	set_reg(Rc32434PciBridge::kControl, 0x221);
	EXPECT_TRUE(reg(Rc32434PciBridge::kStatus) & Rc32434PciBridge::kStatusResetInProgress);
	// One unit short of the reset time and then one more pin the exact end of the reset.
	ctx.advance(Rc32434PciBridge::kResetUnits - 1);
	EXPECT_TRUE(reg(Rc32434PciBridge::kStatus) & Rc32434PciBridge::kStatusResetInProgress);
	ctx.advance(1);
	EXPECT_FALSE(reg(Rc32434PciBridge::kStatus) & Rc32434PciBridge::kStatusResetInProgress);
	// The mask leaves out bits 6 to 8, the mode field, which comes from the strapping and not from
	// the write.
	EXPECT_EQ(reg(0) & 0xFFFFFE3F, 0x221u);
}

TEST_F(PciBridgeTest, NothingAnswersBeforeTheBridgeIsEnabledOrOutsideHostMode)
{
	EXPECT_EQ(cfg_read(0, 6, 0, 0), 0xFFFFFFFFu);
	pci.set_mode(0);
	bring_up();
	EXPECT_FALSE(reg(Rc32434PciBridge::kStatus) & Rc32434PciBridge::kStatusResetInProgress);
	EXPECT_EQ(cfg_read(0, 6, 0, 0), 0xFFFFFFFFu) << "a satellite does not master configuration cycles";
	// Mode 4 answers without a new bring_up: the bridge stayed enabled when the mode changed. The
	// word is device ID 0x0214 over vendor ID 0x111D.
	pci.set_mode(4);
	EXPECT_EQ(cfg_read(0, 6, 0, 0), 0x0214111Du);
}

TEST_F(PciBridgeTest, TheOwnHeaderIsWrittenThroughDeviceZeroAndReadAtDeviceSix)
{
	bring_up();
	cfg_write(0, 0, 0, 0x04, 0x00000157);
	cfg_write(0, 0, 0, 0x10, 0x00000008);
	cfg_write(0, 0, 0, 0x3C, 0x38080101);
	EXPECT_EQ(cfg_read(0, 0, 0, 0x00), 0xFFFFFFFFu) << "device 0 reads nothing";
	// Both constants combine to 0x0157, so the command bits written through device 0 all appear at
	// device 6.
	EXPECT_EQ(cfg_read(0, 6, 0, 0x04) & 0xFFFF, 0x0157u & 0x0557u);
	EXPECT_EQ(cfg_read(0, 6, 0, 0x08) >> 8, 0x060000u);
	EXPECT_EQ(cfg_read(0, 6, 0, 0x10), 0x00000008u);
	EXPECT_EQ(cfg_read(0, 6, 0, 0x3C) & 0xFFFF, 0x0101u) << "line written, pin read-only";
	// The one counted read is the attempt at device 0; the four reads at device 6 are not charged
	// to it. The three writes all went through device 0.
	EXPECT_EQ(pci.config_reads(0), 1u);
	EXPECT_EQ(pci.config_writes(0), 3u);
}

TEST_F(PciBridgeTest, EmptySlotsAndUnusedFunctionsReadAllOnes)
{
	bring_up();
	add_generic("8", 0x1106);
	EXPECT_EQ(cfg_read(0, 5, 0, 0), 0xFFFFFFFFu);
	EXPECT_EQ(cfg_read(0, 8, 1, 0), 0xFFFFFFFFu);
	EXPECT_EQ(cfg_read(0, 8, 0, 0), 0x12341106u);
	EXPECT_EQ(cfg_read(3, 0, 0, 0), 0xFFFFFFFFu) << "no bus 3";
	// The header type is the third byte of register 0x0C, and its bit 7 marks a multi-function
	// device.
	EXPECT_EQ((cfg_read(0, 8, 0, 0x0C) >> 16) & 0x80, 0u) << "single function";
	// Adding a second function later changes what function 0 already reports, so the bit follows
	// the current population of the slot.
	add_generic("8.2", 0x1106);
	EXPECT_EQ((cfg_read(0, 8, 0, 0x0C) >> 16) & 0x80, 0x80u) << "function 0 of a multi-function device";
}

TEST_F(PciBridgeTest, BarsSizeDecodeWhenEnabledAndKeepTheirContents)
{
	bring_up();
	GenericPciFunction *f = add_generic("8", 0x1106);
	f->set_bar(0, {PciSpace::Io, 16});
	f->set_bar(1, {PciSpace::Mem, 0x1000});
	// This 64-bit prefetchable BAR takes two registers, 0x18 and 0x1C, so the upper half sizes as
	// all ones and the next free register is 0x20.
	f->set_bar(2, {PciSpace::Mem, 0x100000, true, true});
	struct Case {
		u32 reg, sized;
	} cases[] = {
		{0x10, 0xFFFFFFF1}, {0x14, 0xFFFFF000}, {0x18, 0xFFF0000C}, {0x1C, 0xFFFFFFFF}, {0x20, 0},
	};
	for (const Case &c : cases) {
		// Writing all ones leaves the size bits at zero: 16 bytes of I/O read back as 0xFFFFFFF0
		// plus the I/O flag, 0xFFFFFFF1.
		cfg_write(0, 8, 0, c.reg, 0xFFFFFFFF);
		EXPECT_EQ(cfg_read(0, 8, 0, c.reg), c.sized) << std::hex << "BAR at 0x" << c.reg;
	}
	cfg_write(0, 8, 0, 0x10, 0x18800100);
	cfg_write(0, 8, 0, 0x14, 0x50001000);
	cfg_write(0, 8, 0, 0x18, 0x50100000);
	cfg_write(0, 8, 0, 0x1C, 0);
	EXPECT_EQ(mem_read(0x50001000), 0xFFFFFFFFu) << "memory decoding off: master abort";
	// Bits 0 and 1 turn on I/O and memory decoding; until then the assigned addresses answer
	// nothing.
	cfg_write(0, 8, 0, 0x04, 0x3);
	mem_write(0x50001004, 0xCAFEF00D);
	EXPECT_EQ(mem_read(0x50001004), 0xCAFEF00Du);
	// The word is stored low byte first as 0D F0 FE CA, so offset 5 holds 0xF0.
	EXPECT_EQ(mem()->read(0x50001005 - Rc32434PciBridge::kMemBase, 1), 0xF0u);
	mem_write(0x50100008, 0x12345678);
	EXPECT_EQ(mem_read(0x50100008), 0x12345678u) << "64-bit BAR below 4 GiB";
	soc->write(0x18800104 - kSoc, 0xA5, 1);
	EXPECT_EQ(io_read(0x18800104), 0xA5u) << "I/O window";
	// BAR 1 covers 0x50001000 to 0x50001FFF, so this is the first address after it.
	EXPECT_EQ(mem_read(0x50002000), 0xFFFFFFFFu) << "nothing there";
}

TEST_F(PciBridgeTest, FaultyBarsAndTheRetryAnswer)
{
	bring_up();
	GenericPciFunction *f = add_generic("3", 0x10EC);
	PciHeaderFunction::Bar stuck{PciSpace::Mem, 0x1000};
	stuck.fault = PciHeaderFunction::BarFault::Stuck;
	stuck.reset = 0x40000000;
	PciHeaderFunction::Bar unsizable{PciSpace::Mem, 0x1000};
	unsizable.fault = PciHeaderFunction::BarFault::Unsizable;
	unsizable.reset = 0x12345000;
	f->set_bar(0, stuck);
	f->set_bar(1, unsizable);
	cfg_write(0, 3, 0, 0x10, 0xFFFFFFFF);
	EXPECT_EQ(cfg_read(0, 3, 0, 0x10), 0xFFFFF000u) << "a stuck BAR still sizes";
	cfg_write(0, 3, 0, 0x10, 0x50000000);
	EXPECT_EQ(cfg_read(0, 3, 0, 0x10), 0x40000000u) << "but keeps its address";
	// An unsizable BAR ignores the all-ones write and returns its reset value, which gives no
	// size.
	cfg_write(0, 3, 0, 0x14, 0xFFFFFFFF);
	EXPECT_EQ(cfg_read(0, 3, 0, 0x14), 0x12345000u);

	// The next two reads answer with vendor ID 0x0001, the retry status of PCI configuration
	// space, and the third gives the real ID.
	f->set_retry_reads(2);
	EXPECT_EQ(cfg_read(0, 3, 0, 0), 0xFFFF0001u);
	EXPECT_EQ(cfg_read(0, 3, 0, 0), 0xFFFF0001u);
	EXPECT_EQ(cfg_read(0, 3, 0, 0), 0x123410ECu);
}

TEST_F(PciBridgeTest, CapabilitiesChainFromTheHeader)
{
	bring_up();
	GenericPciFunction *f = add_generic("2", 0x8086);
	// The first capability starts at 0x40. Its ID and link bytes plus six data bytes make eight,
	// which puts the second at 0x48.
	f->add_capability({0x01, {0x02, 0x7E, 0x00, 0x00, 0x00, 0x00}});
	f->add_capability({0x05, {0x80, 0x00}});
	EXPECT_TRUE((cfg_read(0, 2, 0, 0x04) >> 16) & 0x10) << "status: capability list";
	EXPECT_EQ(cfg_read(0, 2, 0, 0x34), 0x40u);
	EXPECT_EQ(cfg_read(0, 2, 0, 0x40) & 0xFFFF, 0x4801u) << "PM, next at 0x48";
	EXPECT_EQ(cfg_read(0, 2, 0, 0x48) & 0xFFFF, 0x0005u) << "MSI, end of list";
	cfg_write(0, 2, 0, 0x44, 0x00000003);
	EXPECT_EQ(cfg_read(0, 2, 0, 0x44), 0x00000003u) << "capability registers are writable";
	// The write covers the ID, the link and two data bytes; the check looks at the low half, ID
	// 0x01 and link 0x48.
	cfg_write(0, 2, 0, 0x40, 0);
	EXPECT_EQ(cfg_read(0, 2, 0, 0x40) & 0xFFFF, 0x4801u) << "ids and links are not";
}

TEST_F(PciBridgeTest, APciToPciBridgeForwardsItsBusRangeAndWindows)
{
	bring_up();
	std::string error;
	ASSERT_TRUE(pci.add("9", std::make_unique<PciToPciBridge>(0x3388, 0x0021), &error)) << error;
	// The function is placed by its path behind the bridge, so it can be added before the bus has
	// a number.
	GenericPciFunction *f = add_generic("9/0", 0x1106);
	f->set_bar(1, {PciSpace::Mem, 0x1000});
	EXPECT_EQ(cfg_read(0, 9, 0, 0x08) >> 8, 0x060400u);
	EXPECT_EQ((cfg_read(0, 9, 0, 0x0C) >> 16) & 0x7F, 1u);
	EXPECT_EQ(cfg_read(1, 0, 0, 0), 0xFFFFFFFFu) << "not forwarding before numbering";
	cfg_write(0, 9, 0, 0x18, 0x00010100);  // primary 0, secondary 1, subordinate 1
	EXPECT_EQ(cfg_read(1, 0, 0, 0), 0x12341106u);
	EXPECT_EQ(cfg_read(2, 0, 0, 0), 0xFFFFFFFFu);
	cfg_write(1, 0, 0, 0x14, 0x50200000);
	// The function now decodes its address, but the bridge's own window must open too before an
	// access gets through.
	cfg_write(1, 0, 0, 0x04, 0x2);
	EXPECT_EQ(mem_read(0x50200000), 0xFFFFFFFFu) << "window closed";
	// The low half is the base and the high half the limit, both in 1 MiB steps. 0x5020 twice
	// opens exactly one step.
	cfg_write(0, 9, 0, 0x20, 0x50205020);  // memory window 0x50200000-0x502FFFFF
	cfg_write(0, 9, 0, 0x04, 0x2);
	mem_write(0x50200010, 77);
	EXPECT_EQ(mem_read(0x50200010), 77u);
	EXPECT_EQ(mem_read(0x50280000), 0xFFFFFFFFu) << "inside the window, nothing behind";
	EXPECT_EQ(cfg_read(0, 9, 0, 0x1C) & 0xFFFF, 0x0101u) << "32-bit I/O addressing";
	cfg_write(0, 9, 0, 0x24, 0);
	EXPECT_EQ(cfg_read(0, 9, 0, 0x24), 0u);
	// Both halves of the prefetchable register must be stored as written. Here the base 0xFFF0
	// exceeds the limit 0xFFE0, which by the PCI rules describes a closed window.
	cfg_write(0, 9, 0, 0x24, 0xFFE0FFF0);
	EXPECT_EQ(cfg_read(0, 9, 0, 0x24), 0xFFE0FFF0u) << "a prefetchable window";
}

TEST_F(PciBridgeTest, InterruptPinsReachTheirGpioInputsActiveLow)
{
	bring_up();
	// Both functions use pin 1, yet they reach different GPIO inputs, because the wiring depends
	// on the slot.
	GenericPciFunction *slot8 = add_generic("8", 0x1106, 1);
	GenericPciFunction *slot3 = add_generic("3", 0x1106, 1);
	// The last argument makes the BAR a doorbell: writing 1 to it asserts the interrupt, 0
	// releases it.
	slot8->set_bar(0, {PciSpace::Mem, 0x100}, true);
	slot3->set_bar(0, {PciSpace::Mem, 0x100}, true);
	cfg_write(0, 8, 0, 0x10, 0x50000000);
	cfg_write(0, 3, 0, 0x10, 0x50000100);
	cfg_write(0, 8, 0, 0x04, 0x2);
	cfg_write(0, 3, 0, 0x04, 0x2);
	Gpio &gpio = board.gpio();
	for (int pin = 4; pin < 8; pin++)
		EXPECT_TRUE(gpio.pin_level(pin)) << "pin " << pin << " idles high";
	mem_write(0x50000000, 1);  // slot 8's doorbell
	EXPECT_FALSE(gpio.pin_level(6)) << "slot 8 is wired to INTC";
	EXPECT_TRUE((cfg_read(0, 8, 0, 0x04) >> 16) & 0x08) << "status: interrupt";
	mem_write(0x50000100, 1);
	EXPECT_FALSE(gpio.pin_level(4)) << "slot 3 to INTA";
	// Bit 10 disables the pin while bit 1 keeps memory decoding on. The doorbell is still set, so
	// the line rises from the disable bit alone.
	cfg_write(0, 3, 0, 0x04, 0x402);
	EXPECT_TRUE(gpio.pin_level(4)) << "INTx disabled";
	mem_write(0x50000000, 0);
	EXPECT_TRUE(gpio.pin_level(6));
}

TEST_F(PciBridgeTest, BusMastersReachRamAtTheirBusAddress)
{
	bring_up();
	// The using declarations make the protected DMA methods callable from the test, and the
	// inherited constructor accepts the IDs.
	struct Master : GenericPciFunction {
		using GenericPciFunction::GenericPciFunction;
		using PciHeaderFunction::dma_read;
		using PciHeaderFunction::dma_write;
	};
	auto m = std::make_unique<Master>(PciHeaderFunction::Ids{});
	Master *raw = m.get();
	std::string error;
	ASSERT_TRUE(pci.add("4", std::move(m), &error));
	u32 word = 0x11223344;
	EXPECT_FALSE(raw->dma_write(0x1000, &word, 4)) << "bus mastering off";
	// Bit 2 of the command register allows bus mastering; the same transfer was refused before it.
	cfg_write(0, 4, 0, 0x04, 0x4);
	EXPECT_TRUE(raw->dma_write(0x1000, &word, 4));
	EXPECT_EQ(ctx.ram()[0x1000], 0x44);
	u32 back = 0;
	EXPECT_TRUE(raw->dma_read(0x1000, &back, 4));
	EXPECT_EQ(back, word);
	// Four bytes starting two before the end overlap the limit, and the transfer is refused
	// although its first half would fit.
	EXPECT_FALSE(raw->dma_read(ctx.ram_size() - 2, &back, 4)) << "past the end of RAM";
}

TEST_F(PciBridgeTest, TheDescriptionFileBuildsTheBus)
{
	std::string path = testing::TempDir() + "pci_desc_" + std::to_string(getpid()) + ".txt";
	{
		// The inner scope closes the stream, so the whole text is on disk before the loader opens
		// it.
		std::ofstream out(path);
		out << "# two functions and a bridge\n"
		       "trace\n"
		       "function 8 vendor=0x1106 device=0x3106 class=0x020000 rev=0x86 subsys=0x1186:0x1400 pin=1\n"
		       "bar 0 io 256\n"
		       "bar 1 mem 256 doorbell\n"
		       "cap 0x01 0x02 0x7e 0 0 0 0\n"
		       "retry 1\n"
		       "bridge 9\n"
		       "function 9/2.1 vendor=0x10ec device=0x8139\n"
		       "bar 2 mem 4K 64 pref at=0x40000000\n";
	}
	std::string error;
	ASSERT_TRUE(load_pci_description(path, &pci, &error)) << error;
	bring_up();
	// The retry line in the description makes the first read answer with the retry status.
	EXPECT_EQ(cfg_read(0, 8, 0, 0), 0xFFFF0001u);
	EXPECT_EQ(cfg_read(0, 8, 0, 0), 0x31061106u);
	EXPECT_EQ(cfg_read(0, 8, 0, 0x08), 0x02000086u);
	EXPECT_EQ(cfg_read(0, 8, 0, 0x2C), 0x14001186u);
	EXPECT_EQ(cfg_read(0, 8, 0, 0x10), 0x00000001u);
	EXPECT_EQ(cfg_read(0, 8, 0, 0x34), 0x40u);
	cfg_write(0, 9, 0, 0x18, 0x00010100);
	// The path 9/2.1 is device 2, function 1 behind bridge 9, reachable as bus 1 once the bridge
	// is numbered.
	EXPECT_EQ(cfg_read(1, 2, 1, 0), 0x813910ECu);
	// The preset address 0x40000000 comes with flag bits 0xC for 64-bit and prefetchable.
	EXPECT_EQ(cfg_read(1, 2, 1, 0x18), 0x4000000Cu);
	EXPECT_FALSE(ctx.logs.empty());
	// The trace statement logs configuration cycles, so the last line describes the read just
	// made.
	EXPECT_NE(ctx.logs.back().find("pci: config read 01:02.1 0x18 -> 0x4000000c"), std::string::npos)
		<< ctx.logs.back();

	struct Bad {
		const char *text, *why;
	} bad[] = {
		{"bar 0 mem 4096\n", "without a function"},
		{"function 8\nbar 0 mem 3000\n", "power of two"},
		{"function 40\n", "bad location"},
		{"function 8/0\n", "no bridge at 8"},
		{"function 6\n", "is taken"},
		{"function 2 color=red\n", "bad value color=red"},
		{"mode 9\n", "mode takes"},
		{"frobnicate\n", "unknown statement"},
	};
	for (const Bad &b : bad) {
		// A fresh board per case matters because a description can place a function before its
		// failing line, and a later "function 8" would then find the slot occupied.
		FakeContext c2;
		Board b2(c2, BoardConfig{});
		{
			std::ofstream out(path);
			out << b.text;
		}
		std::string why;
		EXPECT_FALSE(load_pci_description(path, &b2.pci(), &why)) << b.text;
		EXPECT_NE(why.find(b.why), std::string::npos) << b.text << ": " << why;
	}
	std::remove(path.c_str());
}

}  // namespace
}  // namespace sim
