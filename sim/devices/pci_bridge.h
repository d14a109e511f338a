// The RC32434's PCI bridge in host mode: its register block at 0x18080000
// (control and status, the configuration address and data pair, the four
// local windows, the decoupled-access and timer registers, the messaging
// unit at +0x8000), the CPU's windows onto the bus (memory at
// 0x50000000-0x6FFFFFFF and I/O at 0x18800000-0x188FFFFF, CPU address =
// bus address), bus-master access to RAM (bus address = physical), and the
// bus's INTA-INTD inputs on GPIO pins 4 to 7 (active low).
//
// The SoC's own PCI function answers at bus 0 device 6 (its IDSEL); the
// host programs that header itself through configuration writes to bus 0
// device 0, a path that reads nothing back.
#pragma once

#include <memory>
#include <string>

#include "../device.h"
#include "gpio.h"
#include "pci_bus.h"

namespace sim {

class Rc32434PciBridge : public Device, public PciPort {
public:
	static constexpr u32 kBase = 0x18080000;
	static constexpr u32 kSize = 0x10000;
	static constexpr u32 kMemBase = 0x50000000, kMemSize = 0x20000000;
	static constexpr u32 kIoBase = 0x18800000, kIoSize = 0x00100000;
	static constexpr int kOwnDevice = 6;
	static constexpr int kFirstIntxPin = 4;  // GPIO pins 4-7: INTA-INTD

	// Registers (offsets in the block).
	static constexpr u32 kControl = 0x00, kStatus = 0x04, kStatusMask = 0x08, kConfigAddr = 0x0C,
			     kConfigData = 0x10, kLocalBase0 = 0x14, kTimer = 0x5C;
	static constexpr u32 kControlEnable = 0x1;
	static constexpr u32 kStatusResetInProgress = 1u << 17;
	// Time the reset started by enabling the bridge takes, in time units.
	static constexpr u64 kResetUnits = 2000;

	Rc32434PciBridge(SimContext &ctx, Gpio &gpio);
	~Rc32434PciBridge() override;

	// Device: the register block.
	const char *name() const override { return "pci"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// Put the bridge's windows on the machine and its I/O window on the
	// SoC bus (done by the board).
	Device *mem_window() { return mem_window_.get(); }
	Device *io_window() { return io_window_.get(); }

	// The bus. location: device numbers from bus 0 through PCI-to-PCI
	// bridges, the last with its function (see add()).
	PciSegment &root() { return root_; }
	// Add a function at a location of pci_add_at().
	bool add(const std::string &location, std::unique_ptr<PciFunction> fn, std::string *error);

	// The strapped mode, control bits 6-8 (3, 4 and 5 are host modes).
	void set_mode(u32 mode) { mode_ = mode & 7; }
	bool host_mode() const { return mode_ >= 3 && mode_ <= 5; }
	// Log every configuration cycle ("pci: config ...").
	void set_trace(bool on) { trace_ = on; }
	// Configuration reads and writes per bus 0 device number, whether a
	// function answered or not.
	unsigned config_reads(int dev) const { return reads_[dev]; }
	unsigned config_writes(int dev) const { return writes_[dev]; }

	// PciPort of the root segment.
	void intx_changed() override;
	bool dma_read(u32 bus_addr, void *buf, u32 len) override;
	bool dma_write(u32 bus_addr, const void *buf, u32 len) override;
	SimContext &ctx() override { return ctx_; }

	// A cycle from the CPU through a window; all ones when nothing claims
	// a read (master abort).
	u32 window_read(PciSpace space, u32 addr, unsigned size);
	void window_write(PciSpace space, u32 addr, u32 value, unsigned size);

private:
	bool live() const { return host_mode() && (control_ & kControlEnable); }
	u32 config_data(bool write, u32 value);

	SimContext &ctx_;
	Gpio &gpio_;
	PciSegment root_;
	PciHeaderFunction *own_;
	u32 mode_ = 3;
	u32 control_ = 0, status_ = 0, config_addr_ = 0;
	u32 regs_[kSize / 4] = {};  // the registers without behaviour of their own
	bool trace_ = false;
	bool intx_level_[4] = {};
	unsigned reads_[32] = {}, writes_[32] = {};
	EventId reset_event_ = 0;
	std::unique_ptr<Device> mem_window_, io_window_;
};

// Fill the bus from a description file (quarn-sim --pci FILE): one
// statement a line, '#' starts a comment.
//   mode N                     the strapped mode bits (0-7; 3-5 host)
//   trace                      log every configuration cycle
//   function LOC [vendor=X] [device=X] [class=X] [rev=X] [subsys=V:D] [pin=N]
//                              a function whose BARs are plain memory;
//                              LOC is D[.F] or D/.../D[.F] (see add())
//   bridge LOC [vendor=X] [device=X] [pref64]
//                              a PCI-to-PCI bridge (type-1 header)
//   bar N io|mem SIZE [pref] [64] [doorbell] [stuck|unsizable] [at=ADDR]
//   rom SIZE [FILE]            an expansion ROM (FILE: its contents)
//   romimage LENGTH [last]     one more image in the ROM's contents
//   pm [d1] [d2] [pme=MASK] [nosoftreset] [stuck] [pending] [version=N]
//                              the power-management capability (MASK:
//                              PME from D0, D1, D2, D3hot, D3cold as bits
//                              0-4; stuck: PMCSR ignores state writes;
//                              pending: PME status set from power-on)
//   vpd [BYTE...]              Vital Product Data of these bytes (0xFF
//                              beyond them)
//   cap ID [BYTE...]           a capability with the bytes after its header
//   retry N                    answer the first N id reads with 0xFFFF0001
// bar, rom, romimage, pm, vpd, cap and retry apply to the function last
// named. False, with
// *error naming the line, on anything malformed.
bool load_pci_description(const std::string &path, Rc32434PciBridge *bridge, std::string *error);

}  // namespace sim
