// The RC32434 interrupt controller: five groups of up to 32 level sources,
// each with a pending, a test and a mask register, 12 bytes apart. Group g
// raises CPU interrupt line g + 2 while any of its pending bits is unmasked.
#pragma once

#include "../device.h"

namespace sim {

class InterruptController : public Device {
public:
	static constexpr u32 kBase = 0x18038000;
	static constexpr u32 kSize = 5 * 12;
	static constexpr int kGroups = 5;
	static constexpr u32 kPending = 0, kTest = 4, kMask = 8;
	// Sources that exist in each group; other bits read 0 and cannot be
	// set, so "all valid sources masked" compares equal to these.
	static constexpr u32 kValid[kGroups] = {0x0000EFFF, 0x00001FFF, 0x00000007, 0x0003FFFF,
						0xFFFFFFFF};

	explicit InterruptController(SimContext &ctx);

	const char *name() const override { return "intc"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// A device drives its source as a level; the pending bit follows it.
	void set_source(int group, int bit, bool level);

	u32 pending(int group) const { return (level_[group] | test_[group]) & kValid[group]; }
	u32 mask(int group) const { return mask_[group]; }

private:
	void update(int group);

	SimContext &ctx_;
	u32 level_[kGroups] = {};
	u32 test_[kGroups] = {};
	u32 mask_[kGroups];
	bool line_[kGroups] = {};
};

// One source of one group, as a device holds it.
struct IrqLine {
	InterruptController *intc = nullptr;
	int group = 0;
	int bit = 0;

	void set(bool level) const
	{
		if (intc)
			intc->set_source(group, bit, level);
	}
	// The kernel's number for the line: 8 + 32 * group + bit.
	int number() const { return 8 + 32 * group + bit; }
	static IrqLine from_number(InterruptController *intc, int line)
	{
		return IrqLine{intc, (line - 8) / 32, (line - 8) % 32};
	}
};

}  // namespace sim
