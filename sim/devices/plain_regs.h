// A block of plain read/write registers: whatever is written reads back.
// Used for SoC blocks whose contents the guest only configures (the DDR
// controller, the watchdog, the board device's mask bytes).
#pragma once

#include <vector>

#include "../device.h"

namespace sim {

class PlainRegs : public Device {
public:
	PlainRegs(const char *name, u32 size);

	const char *name() const override { return name_; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	u32 size() const { return static_cast<u32>(bytes_.size()); }
	// Preset a 32-bit register (board reset values); also the device's
	// own view of its contents.
	void set32(u32 offset, u32 value);
	u32 get32(u32 offset) const;
	u8 get8(u32 offset) const { return bytes_.at(offset); }

private:
	const char *name_;
	std::vector<u8> bytes_;
};

}  // namespace sim
