// The RB532 / RB532A board around the core: the SoC's register blocks and
// the board's own devices, attached to the machine through one SoC bus.
// A new device model is one file in devices/ plus one attach() here.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "device.h"
#include "devices/devctl.h"
#include "devices/gpio.h"
#include "devices/intc.h"
#include "devices/korina.h"
#include "devices/latch.h"
#include "devices/nand.h"
#include "devices/pci_bridge.h"
#include "devices/rhine.h"
#include "devices/plain_regs.h"
#include "devices/reset_reg.h"
#include "devices/soc_bus.h"
#include "devices/uart16550.h"
#include "devices/wire.h"

namespace sim {

enum class BoardVariant { RB532, RB532A };

struct BoardConfig {
	BoardVariant variant = BoardVariant::RB532;
	u32 cpu_hz = 132000000;            // what the loader tells the kernel
	std::function<void(u8)> serial_tx;  // bytes leaving the UART
	NandConfig nand;		    // the NAND flash on chip select 2
	WireOptions wires;		    // what the Ethernet ports are plugged into

	// A second of board time in instruction-time units: Count steps every
	// second unit and the kernel takes its rate to be cpu_hz.
	u64 units_per_second() const { return 2ull * cpu_hz; }
};

// Physical layout of the device controller's chip-select windows.
namespace board_map {
constexpr u32 kDevCtl = DeviceController::kBase;
constexpr u32 kDdr = 0x18018000;       // base at 0, mask at 4
constexpr u32 kWatchdog = 0x18030030;  // through 0x18030043
constexpr u32 kPci = 0x18080000;
constexpr u32 kBoardDev = 0x19000000;  // chip select 0's board window (bytes at 0xD, 0xE)
constexpr u32 kNandWindow = 0x19400000;  // chip select 2
constexpr u32 kCfWindow = 0x19800000;    // chip select 1, no slot fitted (mask 0)
constexpr u32 kLatch = 0x19C00000;       // chip select 3: the U5 latch
constexpr int kUartIrq = 104;            // group 3 bit 0
// GPIO inputs as the board's pull-ups leave them; the NAND flash drives
// its ready line (pin 8) itself.
constexpr u32 kGpioInputs = 0;
constexpr int kNandReadyPin = 8;
}  // namespace board_map

class Board {
public:
	Board(SimContext &ctx, const BoardConfig &config);
	~Board();
	Board(const Board &) = delete;
	Board &operator=(const Board &) = delete;

	// Attach a further device model (NAND, Ethernet, PCI ...) at a physical
	// range of the SoC; the board keeps it alive. It takes the place of the
	// plain placeholder registers it overlaps (the watchdog).
	Device *attach(u32 phys, u32 size, std::unique_ptr<Device> dev);

	SimContext &ctx() { return ctx_; }
	SocBus &bus() { return soc_->bus; }
	InterruptController &intc() { return soc_->intc; }
	Gpio &gpio() { return soc_->gpio; }
	Uart16550 &uart() { return soc_->uart; }
	Latch &latch() { return soc_->latch; }
	DeviceController &devctl() { return soc_->devctl; }
	Rc32434PciBridge &pci() { return soc_->pci; }
	NandFlash &nand() { return *nand_; }
	KorinaEthernet &korina() { return *soc_->korina; }
	Wire &korina_wire() { return *korina_wire_; }
	// The VIA Rhine ports (none unless the wire options ask for them).
	int rhine_count() const { return soc_->rhine[0] ? 2 : 0; }
	RhineNic &rhine(int i) { return *soc_->rhine[i]; }
	Wire &rhine_wire(int i) { return *rhine_wires_[i]; }
	// Opens the wires' far ends (taps, sockets, scripts, captures).
	bool start_wires(std::string *error);
	// Some wire lives in real time (a tap, a free-running socket).
	bool realtime_wires() const;
	const BoardConfig &config() const { return config_; }

	// The board starts again as from power-on: every device on the SoC and
	// on the PCI bus is made anew (the events it had planned are dropped,
	// its interrupt lines fall, its register blocks leave the machine's
	// map to the new ones; models given to attach() are kept and attached
	// again). What is no part of the SoC stays as it is: the NAND chip
	// (its cells, and an operation it had begun) and the ports' wires with
	// their far ends, now plugged into the new ports. What callers gave the
	// board (the PCI description, GPIO drives) is theirs to give again.
	void restart();

private:
	class DeviceContext;
	// The devices a restart makes anew, and what they are wired to.
	struct Soc {
		Soc(Board &board, SimContext &ctx);
		SocBus bus;
		InterruptController intc;
		Gpio gpio;
		Uart16550 uart;
		ResetRegister reset;
		DeviceController devctl;
		PlainRegs ddr{"ddr", 0x100};
		PlainRegs watchdog{"watchdog", 0x14};
		PlainRegs board_dev{"boarddev", 0x10};
		Latch latch;
		Rc32434PciBridge pci;
		std::unique_ptr<KorinaEthernet> korina;
		RhineNic *rhine[2] = {};  // owned by the PCI bus
	};
	void make_soc();

	SimContext &ctx_;
	BoardConfig config_;
	// What the SoC's devices see of the machine: everything they plan or
	// map is theirs to drop at a restart.
	std::unique_ptr<DeviceContext> device_ctx_;
	std::unique_ptr<NandFlash> nand_;
	std::unique_ptr<Wire> korina_wire_;
	std::unique_ptr<Wire> rhine_wires_[2];
	std::unique_ptr<Soc> soc_;
	struct Extra {
		u32 phys, size;
		std::unique_ptr<Device> dev;
	};
	std::vector<Extra> extra_;
};

}  // namespace sim
