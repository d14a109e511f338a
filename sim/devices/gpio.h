// The RC32434 GPIO bank: 32 pins, bit n = pin n in each register. Pins
// configured as inputs read the level the board drives on them; pins 0 to
// 13 can interrupt through group 4 (lines 136 to 149).
//
// A pin's interrupt is level-sensitive: its status reads 1, and its
// interrupt source stays asserted, while the GPIO input is at the level
// the interrupt-level register selects. A change to that level also
// latches the status bit (so a pulse shorter than the kernel's response is
// not lost) until it is written 0.
#pragma once

#include <string>

#include "../device.h"
#include "intc.h"

namespace sim {

class Gpio : public Device {
public:
	static constexpr u32 kBase = 0x18050000;
	static constexpr u32 kSize = 0x20;
	static constexpr u32 kFunc = 0x00, kConfig = 0x04, kData = 0x08, kIntLevel = 0x0C,
			     kIntStatus = 0x10, kNmiEnable = 0x14;
	static constexpr int kInterruptPins = 14;
	static constexpr int kIntGroup = 4;

	// inputs: the level each pin reads while it is an input (the board's
	// pull-ups and the devices behind the pins).
	Gpio(InterruptController &intc, u32 inputs);

	const char *name() const override { return "gpio"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// A board device drives an input pin. A change to the level selected by
	// the interrupt-level register latches the pin's interrupt status.
	void set_input(int pin, bool level);
	// One line per pin: "gpio.pinNN = in|out|func LEVEL" (quarn-sim --state).
	std::string describe() const;
	// The level on a pin as the outside sees it (output pins: the data
	// register's bit).
	bool pin_level(int pin) const { return (levels() >> pin) & 1; }

private:
	u32 levels() const { return (data_ & config_) | (inputs_ & ~config_); }
	// The GPIO inputs at their interrupt level.
	u32 at_interrupt_level() const { return ~config_ & ~func_ & ~(inputs_ ^ ilevel_); }
	void update_irqs();

	InterruptController &intc_;
	u32 func_ = 0, config_ = 0, data_ = 0, ilevel_ = 0, istat_ = 0, nmi_ = 0;
	u32 inputs_;
	u32 regs_[2] = {};  // the rest of the block, plain
};

}  // namespace sim
