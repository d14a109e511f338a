#include "board.h"

#include <cstring>
#include <memory>
#include <set>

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

// The SoC devices' view of the machine: it passes everything on and keeps
// what they planned and mapped, so that a restart can take it back.
class Board::DeviceContext final : public SimContext {
public:
	explicit DeviceContext(SimContext &machine) : m_(machine) {}
	~DeviceContext() override { drop(); }

	u64 now() const override { return m_.now(); }
	EventId schedule(u64 when, std::function<void()> fn) override
	{
		// The machine gives the id once the event is in: the event finds it
		// through the slot.
		auto slot = std::make_shared<EventId>(0);
		EventId id = m_.schedule(when, [this, slot, fn = std::move(fn)] {
			planned_.erase(*slot);
			fn();
		});
		*slot = id;
		planned_.insert(id);
		return id;
	}
	void cancel(EventId id) override
	{
		planned_.erase(id);
		m_.cancel(id);
	}
	void set_cpu_irq(int line, bool level) override { m_.set_cpu_irq(line, level); }
	void stop(ExitReason reason) override { m_.stop(reason); }
	void map_device(u32 base, u32 size, Device *dev) override
	{
		m_.map_device(base, size, dev);
		mapped_.push_back(dev);
	}
	void unmap_device(Device *dev) override { m_.unmap_device(dev); }
	u8 *ram() override { return m_.ram(); }
	u32 ram_size() const override { return m_.ram_size(); }
	void ram_written(u32 paddr, u32 len) override { m_.ram_written(paddr, len); }
	void log(const std::string &text) override { m_.log(text); }
	bool watch_host_input(int fd, std::function<void()> fn) override
	{
		return m_.watch_host_input(fd, std::move(fn));
	}

	// The devices are gone: nothing they planned runs, nothing of theirs
	// stays mapped, and the lines they drove into the CPU are low.
	void drop()
	{
		for (EventId id : planned_)
			m_.cancel(id);
		planned_.clear();
		for (Device *dev : mapped_)
			m_.unmap_device(dev);
		mapped_.clear();
		for (int line = 2; line <= 6; line++)
			m_.set_cpu_irq(line, false);
	}

private:
	SimContext &m_;
	std::set<EventId> planned_;
	std::vector<Device *> mapped_;
};

Board::Soc::Soc(Board &board, SimContext &ctx)
	: bus(ctx), intc(ctx), gpio(intc, board_map::kGpioInputs),
	  uart(ctx, IrqLine::from_number(&intc, board_map::kUartIrq), board.config_.serial_tx,
	       boot_divisor(board.config_.cpu_hz), 0x03, board.config_.cpu_hz,
	       board.config_.units_per_second()),
	  // Bytes still in the UART reach the serial line before the reset ends
	  // the run, so a program's last line is never lost.
	  reset(ctx, [this] { uart.drain_tx(); }), pci(ctx, gpio)
{
}

Board::Board(SimContext &ctx, const BoardConfig &config)
	: ctx_(ctx), config_(config), device_ctx_(std::make_unique<DeviceContext>(ctx))
{
	using namespace board_map;

	// The NAND chip and the wires live on the machine itself: a restart of
	// the SoC leaves them be.
	NandConfig nand = config.nand;
	nand.units_per_us = config.units_per_second() / 1000000;
	nand_ = std::make_unique<NandFlash>(ctx, nand, [this](bool ready) {
		if (soc_)
			soc_->gpio.set_input(kNandReadyPin, ready);
	});
	korina_wire_ = std::make_unique<Wire>(ctx, kKorinaPort, config.units_per_second());
	if (config.wires.rhine)
		for (int i = 0; i < 2; i++)
			rhine_wires_[i] = std::make_unique<Wire>(ctx, kRhinePorts[i], config.units_per_second());
	make_soc();
}

Board::~Board()
{
	// The devices go before the context that holds their events.
	soc_.reset();
}

void Board::make_soc()
{
	using namespace board_map;
	SimContext &ctx = *device_ctx_;
	soc_ = std::make_unique<Soc>(*this, ctx);
	Soc &s = *soc_;

	// Chip selects: 0 the board window, 1 the absent CompactFlash slot,
	// 2 the NAND flash, 3 the latch. Bases are physical addresses.
	s.devctl.set_window(0, kBoardDev, 0xFFFFFF00);
	s.devctl.set_window(1, kCfWindow, 0);
	s.devctl.set_window(2, kNandWindow, 0xFFFFF000);
	s.devctl.set_window(3, kLatch, ~(Latch::kSize - 1));

	s.ddr.set32(0x00, 0);
	s.ddr.set32(0x04, ddr_mask(ctx.ram_size()));

	s.bus.attach(ResetRegister::kBase, ResetRegister::kSize, &s.reset);
	s.bus.attach(kDevCtl, DeviceController::kSize, &s.devctl);
	s.bus.attach(kDdr, s.ddr.size(), &s.ddr);
	s.bus.attach(kWatchdog, s.watchdog.size(), &s.watchdog);
	s.bus.attach(InterruptController::kBase, InterruptController::kSize, &s.intc);
	s.bus.attach(Gpio::kBase, Gpio::kSize, &s.gpio);
	s.bus.attach(Uart16550::kBase, Uart16550::kSize, &s.uart);
	s.bus.attach(kPci, Rc32434PciBridge::kSize, &s.pci);
	s.bus.attach(Rc32434PciBridge::kIoBase, Rc32434PciBridge::kIoSize, s.pci.io_window());
	s.bus.attach(kBoardDev, s.board_dev.size(), &s.board_dev);
	s.bus.attach(kLatch, Latch::kSize, &s.latch);

	// The chip sees the new latch's lines and drives its ready line into
	// the new GPIO block; an operation it had begun goes on.
	s.latch.on_change([this](u8 lines) { nand_->set_lines(lines); });
	nand_->set_lines(s.latch.value());
	s.gpio.set_input(kNandReadyPin, nand_->ready());
	s.bus.attach(kNandWindow, NandFlash::kWindowSize, nand_.get());

	s.korina = std::make_unique<KorinaEthernet>(ctx, s.intc, *korina_wire_);
	s.bus.attach(KorinaEthernet::kMacBase, KorinaEthernet::kMacSize, s.korina->mac());
	s.bus.attach(KorinaEthernet::kRxDmaBase, KorinaEthernet::kDmaSize, s.korina->rx_dma());
	s.bus.attach(KorinaEthernet::kTxDmaBase, KorinaEthernet::kDmaSize, s.korina->tx_dma());

	if (config_.wires.rhine)
		for (int i = 0; i < 2; i++) {
			RhineNic::Preset preset;
			preset.revision = config_.wires.rhine_rev;
			preset.station[5] = static_cast<u8>(1 + i);
			const WireOptions::RhinePreset &asked = config_.wires.rhine_preset[i];
			if (asked.wake_status >= 0)
				preset.wake_status = static_cast<u8>(asked.wake_status);
			preset.window_mismatch = asked.window_mismatch;
			if (asked.station_set)
				memcpy(preset.station, asked.station, 6);
			auto nic = std::make_unique<RhineNic>(ctx, *rhine_wires_[i], preset);
			nic->set_name(kRhinePorts[i]);
			s.rhine[i] = nic.get();
			std::string error;
			s.pci.add(i ? "1.1" : "1.0", std::move(nic), &error);
		}

	for (Extra &e : extra_)
		s.bus.attach(e.phys, e.size, e.dev.get(), true);

	ctx.map_device(SocBus::kBase, SocBus::kSize, &s.bus);
	ctx.map_device(Rc32434PciBridge::kMemBase, Rc32434PciBridge::kMemSize, s.pci.mem_window());
}

void Board::restart()
{
	soc_.reset();
	device_ctx_->drop();
	make_soc();
	korina_wire_->replug(soc_->korina.get());
	for (int i = 0; i < rhine_count(); i++)
		rhine_wires_[i]->replug(soc_->rhine[i]);
}

bool Board::start_wires(std::string *error)
{
	struct Port {
		Wire *wire;
		WirePort *nic;
	};
	std::vector<Port> ports{{korina_wire_.get(), soc_->korina.get()}};
	for (int i = 0; i < rhine_count(); i++)
		ports.push_back({rhine_wires_[i].get(), soc_->rhine[i]});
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
	soc_->bus.attach(phys, size, raw, true);
	extra_.push_back({phys, size, std::move(dev)});
	return raw;
}

}  // namespace sim
