#include "latch.h"

namespace sim {

u32 Latch::read(u32, unsigned)
{
	return value_;
}

void Latch::write(u32, u32 value, unsigned)
{
	// The latch takes data lines 0-7 whatever the access width.
	value_ = static_cast<u8>(value);
	writes_++;
	if (on_change_)
		on_change_(value_);
}

}  // namespace sim
