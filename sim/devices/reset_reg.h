// The RC32434 reset register: the soft-reset value ends the run, which is
// how a guest's reboot (and a bare test program's "done") reaches the host.
#pragma once

#include "../device.h"

namespace sim {

class ResetRegister : public Device {
public:
	static constexpr u32 kBase = 0x18008000;
	static constexpr u32 kSize = 4;
	static constexpr u32 kSoftReset = 0x80000001;

	explicit ResetRegister(SimContext &ctx) : ctx_(ctx) {}
	const char *name() const override { return "reset"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

private:
	SimContext &ctx_;
	u32 value_ = 0;
};

}  // namespace sim
