// The board's 8-bit latch U5 on chip select 3. Its outputs drive the NAND
// flash's control lines (bit 1 address latch, bit 2 command latch) and
// other board signals. Any store in the window latches the low data byte.
// On the board the latch cannot be read, and the kernel keeps a copy of
// what it wrote; the model answers a load with its outputs, so that tests
// and a debugger can see them.
#pragma once

#include <functional>

#include "../device.h"

namespace sim {

class Latch : public Device {
public:
	static constexpr u32 kSize = 0x100;  // chip select 3's window

	const char *name() const override { return "latch"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// The outputs as the board sees them, and how many stores set them.
	u8 value() const { return value_; }
	unsigned writes() const { return writes_; }
	// Called with the new outputs after every store (the NAND model
	// follows its control lines through this).
	void on_change(std::function<void(u8)> fn) { on_change_ = std::move(fn); }

private:
	u8 value_ = 0;
	unsigned writes_ = 0;
	std::function<void(u8)> on_change_;
};

}  // namespace sim
