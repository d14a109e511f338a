/*
 * Models the pins as register words plus the levels driven from outside, and turns them into
 * interrupt sources. Guest writes and set_input() both change that shared state and then call
 * update_irqs(), which works out the pending pins anew and passes them to the interrupt
 * controller.
 */
#include "gpio.h"

#include <cstdio>

namespace sim {

Gpio::Gpio(InterruptController &intc, u32 inputs) : intc_(intc), inputs_(inputs) {}

u32 Gpio::read(u32 offset, unsigned size)
{
	u32 reg = offset & ~3u, shift = offset % 4 * 8, value = 0;
	switch (reg) {
	case kFunc: value = func_; break;
	case kConfig: value = config_; break;
	case kData: value = levels(); break;
	case kIntLevel: value = ilevel_; break;
	// Only istat_ is stored: writing 0 clears the latch, but a pin still at its interrupt level
	// goes on reading 1.
	case kIntStatus: value = istat_ | at_interrupt_level(); break;
	case kNmiEnable: value = nmi_; break;
	case 0x18: value = regs_[0]; break;
	case 0x1C: value = regs_[1]; break;
	}
	value >>= shift;
	return size == 4 ? value : value & ((1u << 8 * size) - 1);
}

void Gpio::write(u32 offset, u32 value, unsigned size)
{
	u32 reg = offset & ~3u, shift = offset % 4 * 8;
	u32 bits = size == 4 ? 0xffffffffu : ((1u << 8 * size) - 1) << shift;
	value <<= shift;
	auto merge = [&](u32 &r) { r = (r & ~bits) | (value & bits); };
	switch (reg) {
	case kFunc: merge(func_); break;
	case kConfig: merge(config_); break;
	case kData: merge(data_); break;
	case kIntLevel: merge(ilevel_); break;
	case kIntStatus: merge(istat_); break;
	case kNmiEnable: merge(nmi_); break;
	case 0x18: merge(regs_[0]); break;
	case 0x1C: merge(regs_[1]); break;
	}
	update_irqs();
}

void Gpio::set_input(int pin, bool level)
{
	if (pin < 0 || pin > 31)
		return;
	u32 b = 1u << pin;
	// The old level must be taken before inputs_ changes. With pin 3's ilevel_ bit at 0, a fall
	// from 1 to 0 latches 0x8, while repeating 0 latches nothing.
	bool old = inputs_ & b;
	inputs_ = level ? inputs_ | b : inputs_ & ~b;
	// Status latches on a change to the selected level of a GPIO input.
	if (old != level && !(config_ & b) && !(func_ & b) && level == bool(ilevel_ & b))
		istat_ |= b;
	update_irqs();
}

void Gpio::update_irqs()
{
	u32 pending = istat_ | at_interrupt_level();
	for (int pin = 0; pin < kInterruptPins; pin++)
		intc_.set_source(kIntGroup, pin, (pending >> pin) & 1);
}

std::string Gpio::describe() const
{
	std::string out;
	char line[48];
	for (int pin = 0; pin < 32; pin++) {
		u32 b = 1u << pin;
		const char *use = func_ & b ? "func" : config_ & b ? "out" : "in";
		snprintf(line, sizeof(line), "gpio.pin%02d = %s %d\n", pin, use, pin_level(pin) ? 1 : 0);
		out += line;
	}
	return out;
}

}  // namespace sim
