#include "intc.h"

namespace sim {

InterruptController::InterruptController(SimContext &ctx) : ctx_(ctx)
{
	// Out of reset every source is masked: nothing reaches the CPU before
	// its driver asks for it.
	for (int g = 0; g < kGroups; g++)
		mask_[g] = kValid[g];
}

u32 InterruptController::read(u32 offset, unsigned size)
{
	u32 group = offset / 12, reg = offset % 12 & ~3u, shift = offset % 4 * 8;
	if (group >= kGroups)
		return 0;
	u32 value = 0;
	switch (reg) {
	case kPending: value = pending(group); break;
	case kTest: value = test_[group]; break;
	case kMask: value = mask_[group]; break;
	}
	value >>= shift;
	return size == 4 ? value : value & ((1u << 8 * size) - 1);
}

void InterruptController::write(u32 offset, u32 value, unsigned size)
{
	u32 group = offset / 12, reg = offset % 12 & ~3u, shift = offset % 4 * 8;
	if (group >= kGroups)
		return;
	u32 bits = size == 4 ? 0xffffffffu : ((1u << 8 * size) - 1) << shift;
	value <<= shift;
	switch (reg) {
	case kPending:
		// Pending bits follow their sources' levels; writing them has no
		// effect, a source stays pending until its device lowers it.
		break;
	case kTest:
		// The test register forces pending bits, for diagnostics.
		test_[group] = (test_[group] & ~bits) | (value & bits & kValid[group]);
		break;
	case kMask:
		mask_[group] = (mask_[group] & ~bits) | (value & bits & kValid[group]);
		break;
	}
	update(group);
}

void InterruptController::set_source(int group, int bit, bool level)
{
	if (group < 0 || group >= kGroups || bit < 0 || bit > 31)
		return;
	u32 b = 1u << bit;
	level_[group] = level ? level_[group] | b : level_[group] & ~b;
	update(group);
}

void InterruptController::update(int group)
{
	bool line = (pending(group) & ~mask_[group]) != 0;
	if (line != line_[group]) {
		line_[group] = line;
		ctx_.set_cpu_irq(group + 2, line);
	}
}

}  // namespace sim
