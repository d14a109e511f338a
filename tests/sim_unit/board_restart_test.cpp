// The board's restart (quarn-sim's reboot in an interactive run): the SoC
// and the PCI bus from power-on, the NAND chip and the wires as they were.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "board_fake_context.h"

namespace sim {
namespace {

constexpr u32 kSoc = SocBus::kBase;

// A small-page program of one page through the chip's interface, as the
// kernel's driver does it.
void program_page(NandFlash &chip, u32 page, const std::vector<u8> &bytes)
{
	auto cmd = [&](u8 c) {
		chip.set_lines(NandFlash::kLatchCle);
		chip.write(0, c, 1);
		chip.set_lines(0);
	};
	cmd(0x00);
	cmd(0x80);
	chip.set_lines(NandFlash::kLatchAle);
	for (u8 a : {u8(0), u8(page), u8(page >> 8), u8(page >> 16)})
		chip.write(0, a, 1);
	chip.set_lines(0);
	for (u8 b : bytes)
		chip.write(0, b, 1);
	cmd(0x10);
}

TEST(BoardRestart, TheSocStartsAfreshTheFlashAndTheWiresStay)
{
	FakeContext ctx(32u << 20);
	std::string script = ::testing::TempDir() + "restart_" + std::to_string(getpid()) + ".pcap";
	{
		// A script wire without records: the link is up, nothing arrives.
		std::ofstream out(script, std::ios::binary);
		const u32 header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
		out.write(reinterpret_cast<const char *>(header), sizeof(header));
	}
	BoardConfig bc;
	bc.wires.ports[kKorinaPort].spec = "script:" + script;
	bc.wires.rhine = true;
	Board board(ctx, bc);
	std::string error;
	ASSERT_TRUE(board.start_wires(&error)) << error;

	// Registers as the board starts.
	Device *soc = ctx.maps.at(0).dev;
	struct Reg {
		u32 phys;
		unsigned size;
		u32 fresh;
	};
	std::vector<Reg> regs = {
		{Uart16550::kBase + 4 * Uart16550::IER, 1, 0},
		{Uart16550::kBase + 4 * Uart16550::LCR, 1, 0},
		{InterruptController::kBase + 3 * 12 + InterruptController::kMask, 4, 0},
		{Gpio::kBase + Gpio::kConfig, 4, 0},
		{Rc32434PciBridge::kBase + Rc32434PciBridge::kControl, 4, 0},
	};
	for (Reg &r : regs)
		r.fresh = soc->read(r.phys - kSoc, r.size);

	// The first boot leaves the devices busy and programmed: a byte on its
	// way out of the UART, a source unmasked, an output pin, the PCI bridge
	// in its reset, a page of the flash written.
	soc->write(Uart16550::kBase - kSoc + 4 * Uart16550::IER, Uart16550::IER_THRI, 1);
	soc->write(Uart16550::kBase - kSoc + 4 * Uart16550::THR, 'x', 1);
	soc->write(InterruptController::kBase - kSoc + 3 * 12 + InterruptController::kMask, 0, 4);
	soc->write(Gpio::kBase - kSoc + Gpio::kConfig, 1, 4);
	soc->write(Rc32434PciBridge::kBase - kSoc + Rc32434PciBridge::kControl, 0x221, 4);
	program_page(board.nand(), 5, {0x12, 0x34, 0x56});
	ASSERT_GT(ctx.pending_events(), 0u);
	ASSERT_TRUE(ctx.cpu_irq[5]) << "the UART's source reaches the CPU";

	board.restart();
	EXPECT_EQ(ctx.pending_events(), 0u) << "nothing the old devices planned runs";
	for (int line = 2; line <= 6; line++)
		EXPECT_FALSE(ctx.cpu_irq[line]) << line;
	ASSERT_EQ(ctx.maps.size(), 2u) << "the new SoC's registers and PCI window, the old ones gone";
	EXPECT_EQ(ctx.maps[0].dev, &board.bus());
	EXPECT_EQ(ctx.maps[1].dev, board.pci().mem_window());
	soc = ctx.maps[0].dev;
	for (const Reg &r : regs)
		EXPECT_EQ(soc->read(r.phys - kSoc, r.size), r.fresh) << std::hex << r.phys;
	EXPECT_EQ(regs[1].fresh, 0x03u) << "the loader's 8N1";
	EXPECT_EQ(board.intc().mask(3), InterruptController::kValid[3]) << "every source masked again";
	EXPECT_EQ(board.rhine_count(), 2) << "the PCI bus has its Rhine ports again";
	EXPECT_TRUE(board.gpio().pin_level(board_map::kNandReadyPin)) << "the chip drives its ready line";

	const u8 *cells = board.nand().page_cells(5);
	ASSERT_NE(cells, nullptr);
	EXPECT_EQ(cells[0], 0x12);
	EXPECT_EQ(cells[2], 0x56);

	// The new port hears of the wire's link, which is still up (PHY status
	// through the MAC's MII registers), and the wire brings a frame to it,
	// whose receiver is off.
	auto set_mac = [&](u32 off, u32 v) { soc->write(KorinaEthernet::kMacBase - kSoc + off, v, 4); };
	set_mac(KorinaEthernet::kMiiCfg, 0);
	set_mac(KorinaEthernet::kMiiCmd, 0);
	set_mac(KorinaEthernet::kMiiAddr, 1);
	set_mac(KorinaEthernet::kMiiCmd, 2);
	EXPECT_TRUE(soc->read(KorinaEthernet::kMacBase - kSoc + KorinaEthernet::kMiiRead, 4) & 0x0004)
		<< "link up";
	board.korina_wire().arrive(ctx.now(), std::vector<u8>(60, 0xAB), true);
	ctx.advance(1000000);
	EXPECT_EQ(board.korina().stats().disabled, 1u);
	EXPECT_EQ(board.korina_wire().stats().in, 1u);
	unlink(script.c_str());
}

}  // namespace
}  // namespace sim
