// The PCI bus behind the RC32434's bridge: functions, bus segments and
// PCI-to-PCI bridges as the host sees them through configuration cycles,
// memory and I/O cycles, interrupt pins and bus-master access to RAM.
//
// A new device model plugs in as a PciFunction: usually a PciHeaderFunction
// (the standard type-0 header with BAR sizing, decoding and the command
// register done for it) that overrides bar_read and bar_write for its
// registers, calls set_intx for its pin and dma_read / dma_write for its
// bus-master cycles. Board::pci().add(location, function) puts it on the bus.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "../device.h"

namespace sim {

enum class PciSpace { Mem, Io };

class PciFunction;

// What a function sees of the segment it sits on.
class PciPort {
public:
	virtual ~PciPort() = default;
	// The function's interrupt pin changed level (see PciFunction::intx).
	virtual void intx_changed() = 0;
	// Bus-master cycles; a bus address is the physical address of RAM.
	// False on a master abort (the range is not all RAM).
	virtual bool dma_read(u32 bus_addr, void *buf, u32 len) = 0;
	virtual bool dma_write(u32 bus_addr, const void *buf, u32 len) = 0;
	virtual SimContext &ctx() = 0;
};

// One function of a device: 256 bytes of configuration space addressed in
// dwords (the bridge issues no narrower configuration cycles), and the
// memory and I/O ranges it claims.
class PciFunction {
public:
	virtual ~PciFunction() = default;
	virtual const char *name() const = 0;
	// reg: a multiple of 4 below 0x100.
	virtual u32 config_read(u32 reg) = 0;
	virtual void config_write(u32 reg, u32 value) = 0;
	// A memory or I/O cycle: true when this function claims the address
	// (*value then holds what it read); false lets the bus look further.
	virtual bool access(PciSpace space, u32 addr, unsigned size, bool write, u32 *value)
	{
		(void)space, (void)addr, (void)size, (void)write, (void)value;
		return false;
	}
	// Whether the function drives its interrupt pin.
	virtual bool intx() const { return false; }
	// A PCI-to-PCI bridge: the segment behind it and the bus numbers it
	// forwards as programmed (secondary, subordinate). Null and false for
	// other functions.
	virtual class PciSegment *secondary() { return nullptr; }
	virtual bool bus_range(u8 *sec, u8 *sub) const
	{
		(void)sec, (void)sub;
		return false;
	}
	// Function 0 of a device with more functions says so in its header.
	virtual void set_multifunction(bool on) { (void)on; }
	// A reset from the bus (a bridge's secondary bus reset): the registers
	// return to their power-on values.
	virtual void reset() {}

	void plug(PciPort *port) { port_ = port; }
	PciPort *port() const { return port_; }

protected:
	PciPort *port_ = nullptr;
};

// Standard configuration registers (offsets) and bits.
namespace pci_cfg {
constexpr u32 kId = 0x00, kCommand = 0x04, kClass = 0x08, kHeader = 0x0C, kBar0 = 0x10,
	      kSubsys = 0x2C, kRom = 0x30, kCapPtr = 0x34, kRom1 = 0x38, kIntr = 0x3C;
constexpr u32 kCmdIo = 0x1, kCmdMem = 0x2, kCmdMaster = 0x4, kCmdIntxDisable = 0x400;
constexpr u32 kStatusIntx = 0x08, kStatusCaps = 0x10;
constexpr u32 kRetryId = 0xFFFF0001;  // the vendor id of a configuration retry
}  // namespace pci_cfg

// A type-0 function with its header: ids, class, command and status,
// cache-line size, latency, subsystem ids, interrupt line and pin, six BARs
// and a ROM BAR, and a capability list in 0x40-0xFF. Subclasses give the
// contents of their BARs.
class PciHeaderFunction : public PciFunction {
public:
	struct Ids {
		u16 vendor = 0, device = 0;
		u32 class_code = 0;  // 24 bits
		u8 revision = 0;
		u16 subsys_vendor = 0, subsys_device = 0;
		u8 pin = 0;  // 0 none, 1-4 INTA-INTD
	};
	// How a BAR answers. Stuck: it sizes, but keeps its reset address
	// whatever address is written. Unsizable: it reads its reset value
	// whatever is written.
	enum class BarFault { None, Stuck, Unsizable };
	struct Bar {
		PciSpace space = PciSpace::Mem;
		u32 size = 0;  // a power of two; 0: not implemented
		bool prefetch = false;
		bool is64 = false;  // takes the next BAR slot too
		BarFault fault = BarFault::None;
		u32 reset = 0;  // the address it starts with
	};
	struct Capability {
		u8 id;
		std::vector<u8> data;  // the bytes after its two-byte header
	};
	// The power-management capability: the states D1 and D2 it supports,
	// the states it can signal PME from (bits D0, D1, D2, D3hot, D3cold),
	// whether it keeps its registers across D3hot (no soft reset).
	// ignore_writes: PMCSR never changes state. pme_pending: PME status is
	// set from power-on.
	struct PowerManagement {
		u8 version = 3;
		bool d1 = false, d2 = false;
		u8 pme = 0;
		bool no_soft_reset = false;
		bool ignore_writes = false;
		bool pme_pending = false;
	};

	explicit PciHeaderFunction(const Ids &ids);

	const char *name() const override { return name_.c_str(); }
	void set_name(std::string name) { name_ = std::move(name); }
	u32 config_read(u32 reg) override;
	void config_write(u32 reg, u32 value) override;
	bool access(PciSpace space, u32 addr, unsigned size, bool write, u32 *value) override;
	bool intx() const override { return intx_ && !(command_ & pci_cfg::kCmdIntxDisable); }

	// Set-up, before the function is plugged in.
	void set_bar(int n, const Bar &bar);
	void set_rom(u32 size, std::vector<u8> image = {});
	// Appends an image of length bytes (a multiple of 512) to the ROM's
	// contents: the 0x55 0xAA signature, a "PCIR" data structure with the
	// length and the last-image bit, 0xFF after it.
	void append_rom_image(u32 length, bool last);
	void add_capability(const Capability &cap);
	void set_power_management(const PowerManagement &pm);
	// Vital Product Data behind the VPD capability: reads past the image
	// give 0xFF; writes change it.
	void set_vpd(std::vector<u8> image);
	void set_multifunction(bool on) override { multi_ = on; }
	void reset() override;
	// Answer the first n reads of the id register with the retry status.
	void set_retry_reads(unsigned n) { retries_ = n; }

	// The function's own view.
	u16 command() const { return command_; }
	// The power state PMCSR holds (0 D0 .. 3 D3hot), and the resets it went
	// through (bus resets and soft resets on leaving D3hot).
	int power_state() const { return pm_state_; }
	unsigned resets() const { return resets_; }
	const std::vector<u8> &vpd() const { return vpd_; }
	// The address BAR n decodes (0 when unassigned).
	u32 bar_address(int n) const;
	// Raise or lower the interrupt pin.
	void set_intx(bool level);
	// A wake event: PME status is set when PME is enabled.
	void signal_pme()
	{
		if (pme_enable_)
			pme_status_ = true;
	}

protected:
	// The contents of BAR n; offset within the BAR, aligned to size.
	virtual u32 bar_read(int n, u32 offset, unsigned size) = 0;
	virtual void bar_write(int n, u32 offset, u32 value, unsigned size) = 0;
	// The device's own registers at a reset (the header's are done).
	virtual void device_reset() {}
	// Bus-master access through the port.
	bool dma_read(u32 bus_addr, void *buf, u32 len);
	bool dma_write(u32 bus_addr, const void *buf, u32 len);

	Ids ids_;

private:
	bool is_upper_half(int n) const;
	u32 pmcsr() const;
	void pmcsr_write(u32 value);
	void vpd_address_write(u32 value);
	u32 bar_value(int n) const;
	void bar_store(int n, u32 value);

	std::string name_;
	std::array<Bar, 6> bars_{};
	std::array<u32, 6> bar_regs_{};  // the address bits as written
	std::array<bool, 6> sizing_{};	  // the last write was all ones
	u32 rom_size_ = 0, rom_reg_ = 0;
	std::vector<u8> rom_;
	std::array<u8, 0xC0> caps_{};  // 0x40-0xFF
	std::array<u8, 0xC0> caps_ro_{};  // 1: read-only byte
	std::array<u8, 0xC0> caps_reset_{};  // their power-on values
	u8 cap_ptr_ = 0, cap_end_ = 0x40;
	u8 pm_pos_ = 0, vpd_pos_ = 0;
	PowerManagement pm_{};
	int pm_state_ = 0;
	bool pme_enable_ = false, pme_status_ = false;
	unsigned resets_ = 0;
	std::vector<u8> vpd_;
	u16 command_ = 0, status_ = 0;
	u8 cache_line_ = 0, latency_ = 0, line_ = 0;
	bool multi_ = false, intx_ = false;
	unsigned retries_ = 0;
};

// A function whose BARs are plain memory: what is written reads back.
// A BAR marked as the doorbell drives the interrupt pin with its first
// dword (non-zero asserts).
class GenericPciFunction : public PciHeaderFunction {
public:
	explicit GenericPciFunction(const Ids &ids) : PciHeaderFunction(ids) {}
	void set_bar(int n, const Bar &bar, bool doorbell = false);

protected:
	u32 bar_read(int n, u32 offset, unsigned size) override;
	void bar_write(int n, u32 offset, u32 value, unsigned size) override;

private:
	std::array<std::vector<u8>, 6> mem_;
	int doorbell_ = -1;
};

// One bus segment: 32 devices of up to 8 functions. Configuration cycles
// for its own number are type-0 cycles to its functions; those for a
// number behind one of its bridges go to that bridge. Memory and I/O
// cycles are offered to its functions in slot order.
class PciSegment : public PciPort {
public:
	// upstream: the port of the bridge above (null for the root segment,
	// whose owner must override the PciPort operations).
	explicit PciSegment(PciPort *upstream) : upstream_(upstream) {}

	void add(int dev, int fn, std::unique_ptr<PciFunction> function);
	PciFunction *function(int dev, int fn) const { return fns_[dev][fn].get(); }
	// Every function on the segment (and below its bridges) resets.
	void reset_all();

	// A configuration cycle for (bus, dev, fn, reg) reaching this segment
	// as number `number`. False when no function answers (the host reads
	// all ones).
	bool config(u32 number, u32 bus, u32 dev, u32 fn, u32 reg, bool write, u32 *value);
	bool access(PciSpace space, u32 addr, unsigned size, bool write, u32 *value);

	// Every function, depth first, with its bus number as programmed, the
	// device number on the root segment it sits under, and its own.
	struct Place {
		PciFunction *fn;
		u32 bus;
		int root_dev;
		int dev;
	};
	void collect(u32 number, int root_dev, std::vector<Place> *out) const;

	// PciPort: a segment below a bridge passes everything upstream.
	void intx_changed() override { upstream_->intx_changed(); }
	bool dma_read(u32 a, void *b, u32 n) override { return upstream_->dma_read(a, b, n); }
	bool dma_write(u32 a, const void *b, u32 n) override { return upstream_->dma_write(a, b, n); }
	SimContext &ctx() override { return upstream_->ctx(); }

private:
	PciPort *upstream_;
	std::unique_ptr<PciFunction> fns_[32][8];
};

// Places a function at "D[.F]" on root or "D/D/.../D[.F]" behind the
// PCI-to-PCI bridges at those device numbers. False (with *error) for a
// bad location, a taken place or a path through a non-bridge.
bool pci_add_at(PciSegment *root, const std::string &location, std::unique_ptr<PciFunction> fn,
		std::string *error);

// A transparent PCI-to-PCI bridge: a type-1 header with bus numbers,
// 32-bit I/O, memory and prefetchable windows and bridge control; it
// forwards configuration cycles for its bus range and memory and I/O
// cycles inside its windows to its secondary segment.
class PciToPciBridge : public PciFunction {
public:
	PciToPciBridge(u16 vendor, u16 device, bool pref64 = false);

	const char *name() const override { return "pci-bridge"; }
	u32 config_read(u32 reg) override;
	void config_write(u32 reg, u32 value) override;
	bool access(PciSpace space, u32 addr, unsigned size, bool write, u32 *value) override;
	PciSegment *secondary() override { return &bus_; }
	bool bus_range(u8 *sec, u8 *sub) const override;
	// Its own registers and, behind it, everything on its secondary bus.
	void reset() override;
	// Secondary bus resets (bridge control bit 6 set) so far.
	unsigned bus_resets() const { return bus_resets_; }

	u8 secondary_number() const { return static_cast<u8>(regs_[0x18 / 4] >> 8); }
	u8 subordinate_number() const { return static_cast<u8>(regs_[0x18 / 4] >> 16); }
	// The window of a kind as programmed; false when it is closed.
	bool window(PciSpace space, bool prefetch, u32 *base, u32 *limit) const;

private:
	u16 vendor_, device_;
	bool pref64_;
	u32 regs_[64] = {};
	unsigned bus_resets_ = 0;
	PciSegment bus_;
	struct Port : PciPort {
		PciToPciBridge *self;
		void intx_changed() override { self->port_->intx_changed(); }
		bool dma_read(u32 a, void *b, u32 n) override { return self->port_->dma_read(a, b, n); }
		bool dma_write(u32 a, const void *b, u32 n) override { return self->port_->dma_write(a, b, n); }
		SimContext &ctx() override { return self->port_->ctx(); }
	} up_;
};

}  // namespace sim
