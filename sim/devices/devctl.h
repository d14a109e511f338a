// The RC32434 device controller: six chip selects, each with a base, a mask,
// a control and a timing register, 16 bytes apart, then the controller's
// bus-turnaround and status registers. A chip select decodes the addresses
// whose bits under its mask equal its base; a mask of 0 means nothing is
// fitted there. The board presets the registers as its boot loader leaves
// them; the windows themselves are the board's devices on the SoC bus.
#pragma once

#include "../device.h"

namespace sim {

class DeviceController : public Device {
public:
	static constexpr u32 kBase = 0x18010000;
	static constexpr u32 kSize = 0x100;
	static constexpr int kChipSelects = 6;
	static constexpr u32 kStride = 0x10;
	static constexpr u32 kCsBase = 0x0, kCsMask = 0x4, kCsControl = 0x8, kCsTiming = 0xC;

	const char *name() const override { return "devctl"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// A chip select's window as the boot loader configured it.
	void set_window(int cs, u32 base, u32 mask);
	u32 base(int cs) const { return regs_[cs * 4 + 0]; }
	u32 mask(int cs) const { return regs_[cs * 4 + 1]; }
	// True when chip select cs decodes the physical address.
	bool decodes(int cs, u32 phys) const { return mask(cs) && (phys & mask(cs)) == (base(cs) & mask(cs)); }

private:
	u32 regs_[kSize / 4] = {};
};

}  // namespace sim
