#include "board.h"

#include <cstring>

namespace sim {

namespace {
u16 boot_divisor(u32 hz)
{
	// The loader leaves the UART at 115200 8N1, as the board's firmware does.
	return static_cast<u16>((hz + 8 * 115200) / (16 * 115200));
}

// The DDR mask register: address bits that must match the base, for the
// power of two that holds the RAM.
u32 ddr_mask(u32 ram_bytes)
{
	u32 size = 1;
	while (size < ram_bytes && size < 0x80000000u)
		size <<= 1;
	return ~(size - 1);
}
}  // namespace

Board::Board(SimContext &ctx, const BoardConfig &config)
	: ctx_(ctx), config_(config), bus_(ctx), intc_(ctx), gpio_(intc_, board_map::kGpioInputs),
	  uart_(ctx, IrqLine::from_number(&intc_, board_map::kUartIrq), config.serial_tx,
		boot_divisor(config.cpu_hz), 0x03, config.cpu_hz, config.units_per_second()),
	  // Bytes still in the UART reach the serial line before the reset ends
	  // the run, so a program's last line is never lost.
	  reset_(ctx, [this] { uart_.drain_tx(); }), pci_(ctx, gpio_)
{
	using namespace board_map;

	// Chip selects: 0 the board window, 1 the absent CompactFlash slot,
	// 2 the NAND flash, 3 the latch. Bases are physical addresses.
	devctl_.set_window(0, kBoardDev, 0xFFFFFF00);
	devctl_.set_window(1, kCfWindow, 0);
	devctl_.set_window(2, kNandWindow, 0xFFFFF000);
	devctl_.set_window(3, kLatch, ~(Latch::kSize - 1));

	ddr_.set32(0x00, 0);
	ddr_.set32(0x04, ddr_mask(ctx.ram_size()));

	bus_.attach(ResetRegister::kBase, ResetRegister::kSize, &reset_);
	bus_.attach(kDevCtl, DeviceController::kSize, &devctl_);
	bus_.attach(kDdr, ddr_.size(), &ddr_);
	bus_.attach(kWatchdog, watchdog_.size(), &watchdog_);
	bus_.attach(InterruptController::kBase, InterruptController::kSize, &intc_);
	bus_.attach(Gpio::kBase, Gpio::kSize, &gpio_);
	bus_.attach(Uart16550::kBase, Uart16550::kSize, &uart_);
	bus_.attach(kPci, Rc32434PciBridge::kSize, &pci_);
	bus_.attach(Rc32434PciBridge::kIoBase, Rc32434PciBridge::kIoSize, pci_.io_window());
	bus_.attach(kBoardDev, board_dev_.size(), &board_dev_);
	bus_.attach(kLatch, Latch::kSize, &latch_);

	NandConfig nand = config.nand;
	nand.units_per_us = config.units_per_second() / 1000000;
	nand_ = std::make_unique<NandFlash>(ctx, nand, [this](bool ready) { gpio_.set_input(kNandReadyPin, ready); });
	latch_.on_change([this](u8 lines) { nand_->set_lines(lines); });
	bus_.attach(kNandWindow, NandFlash::kWindowSize, nand_.get());

	korina_wire_ = std::make_unique<Wire>(ctx, kKorinaPort, config.units_per_second());
	korina_ = std::make_unique<KorinaEthernet>(ctx, intc_, *korina_wire_);
	bus_.attach(KorinaEthernet::kMacBase, KorinaEthernet::kMacSize, korina_->mac());
	bus_.attach(KorinaEthernet::kRxDmaBase, KorinaEthernet::kDmaSize, korina_->rx_dma());
	bus_.attach(KorinaEthernet::kTxDmaBase, KorinaEthernet::kDmaSize, korina_->tx_dma());

	if (config.wires.rhine)
		for (int i = 0; i < 2; i++) {
			rhine_wires_[i] = std::make_unique<Wire>(ctx, kRhinePorts[i], config.units_per_second());
			RhineNic::Preset preset;
			preset.revision = config.wires.rhine_rev;
			preset.station[5] = static_cast<u8>(1 + i);
			const WireOptions::RhinePreset &asked = config.wires.rhine_preset[i];
			if (asked.wake_status >= 0)
				preset.wake_status = static_cast<u8>(asked.wake_status);
			preset.window_mismatch = asked.window_mismatch;
			if (asked.station_set)
				memcpy(preset.station, asked.station, 6);
			auto nic = std::make_unique<RhineNic>(ctx, *rhine_wires_[i], preset);
			nic->set_name(kRhinePorts[i]);
			rhine_[i] = nic.get();
			std::string error;
			pci_.add(i ? "1.1" : "1.0", std::move(nic), &error);
		}

	ctx.map_device(SocBus::kBase, SocBus::kSize, &bus_);
	ctx.map_device(Rc32434PciBridge::kMemBase, Rc32434PciBridge::kMemSize, pci_.mem_window());
}

bool Board::start_wires(std::string *error)
{
	struct Port {
		Wire *wire;
		WirePort *nic;
	};
	std::vector<Port> ports{{korina_wire_.get(), korina_.get()}};
	for (int i = 0; i < rhine_count(); i++)
		ports.push_back({rhine_wires_[i].get(), rhine_[i]});
	for (const Port &p : ports) {
		WirePortOptions options;
		auto it = config_.wires.ports.find(p.wire->port());
		if (it != config_.wires.ports.end())
			options = it->second;
		if (!p.wire->configure(options, config_.wires.seed, error))
			return false;
	}
	// Both ends of each cable.
	for (const Port &p : ports) {
		if (p.wire->cable_port().empty())
			continue;
		Wire *peer = nullptr;
		for (const Port &q : ports)
			if (q.wire->port() == p.wire->cable_port())
				peer = q.wire;
		if (!peer || (peer->connected() && peer->cable_port() != p.wire->port())) {
			*error = "bad wire for " + p.wire->port() + ": cable:" + p.wire->cable_port() +
				 (peer ? " (that port has a wire of its own)" : " (no such port on this board)");
			return false;
		}
		p.wire->join(peer);
		peer->join(p.wire);
	}
	for (const Port &p : ports)
		if (!p.wire->start(p.nic, error))
			return false;
	return true;
}

bool Board::realtime_wires() const
{
	bool realtime = korina_wire_->realtime();
	for (int i = 0; i < rhine_count(); i++)
		realtime = realtime || rhine_wires_[i]->realtime();
	return realtime;
}

Device *Board::attach(u32 phys, u32 size, std::unique_ptr<Device> dev)
{
	Device *raw = dev.get();
	bus_.attach(phys, size, raw, true);
	extra_.push_back(std::move(dev));
	return raw;
}

}  // namespace sim
