// The RC32434 reset register: the soft-reset value ends the run, which is
// how a guest's reboot (and a bare test program's "done") reaches the host.
#pragma once

#include <functional>

#include "../device.h"

namespace sim {

class ResetRegister : public Device {
public:
	static constexpr u32 kBase = 0x18008000;
	static constexpr u32 kSize = 4;
	static constexpr u32 kSoftReset = 0x80000001;

	// before_reset runs when the soft-reset value is written, before the
	// run ends: the board lets devices finish what leaves the machine.
	explicit ResetRegister(SimContext &ctx, std::function<void()> before_reset = nullptr)
		: ctx_(ctx), before_reset_(std::move(before_reset))
	{
	}
	const char *name() const override { return "reset"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

private:
	SimContext &ctx_;
	std::function<void()> before_reset_;
	u32 value_ = 0;
};

}  // namespace sim
