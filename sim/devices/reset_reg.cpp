#include "reset_reg.h"

namespace sim {

u32 ResetRegister::read(u32 offset, unsigned size)
{
	return value_ >> (8 * offset) & (size == 4 ? 0xffffffffu : (1u << 8 * size) - 1);
}

void ResetRegister::write(u32 offset, u32 value, unsigned size)
{
	// Only a full-word store of the reset value resets the SoC.
	if (offset == 0 && size == 4) {
		value_ = value;
		if (value == kSoftReset) {
			if (before_reset_)
				before_reset_();
			ctx_.stop(ExitReason::Reset);
		}
	}
}

}  // namespace sim
