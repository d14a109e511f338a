/*
 * Keeps the registers as plain storage, so guest writes and set_window() change the same words
 * that base(), mask() and decodes() read.
 */
#include "devctl.h"

namespace sim {

u32 DeviceController::read(u32 offset, unsigned size)
{
	u32 value = regs_[offset / 4] >> (offset % 4 * 8);
	// A word skips the mask, since shifting by 32 is undefined.
	return size == 4 ? value : value & ((1u << 8 * size) - 1);
}

void DeviceController::write(u32 offset, u32 value, unsigned size)
{
	u32 shift = offset % 4 * 8;
	u32 bits = size == 4 ? 0xFFFFFFFFu : ((1u << 8 * size) - 1) << shift;
	u32 &reg = regs_[offset / 4];
	reg = (reg & ~bits) | ((value << shift) & bits);
}

void DeviceController::set_window(int cs, u32 base, u32 mask)
{
	if (cs < 0 || cs >= kChipSelects)
		return;
	regs_[cs * 4 + 0] = base;
	regs_[cs * 4 + 1] = mask;
}

}  // namespace sim
