// The SoC's register space as one block on the machine: every device model
// of the board is attached here by physical range, and whatever no model
// claims reads 0, ignores writes and is reported once per address, so a
// driver touching an unknown register shows up in the log without ending
// the run.
#pragma once

#include <map>
#include <set>

#include "../device.h"

namespace sim {

class SocBus : public Device {
public:
	// The range the SoC decodes: its own registers at 0x18000000 and the
	// device controller's chip-select windows up to 0x1BFFFFFF.
	static constexpr u32 kBase = 0x18000000;
	static constexpr u32 kSize = 0x04000000;

	explicit SocBus(SimContext &ctx) : ctx_(ctx) {}

	const char *name() const override { return "soc"; }
	u32 read(u32 offset, unsigned size) override;
	void write(u32 offset, u32 value, unsigned size) override;

	// Attach a model at [phys, phys + size); a device is not owned by the
	// bus. Ranges must not overlap, unless replace is set: then the models
	// the new range overlaps are detached first (a full model taking over
	// from a placeholder block).
	void attach(u32 phys, u32 size, Device *dev, bool replace = false);
	Device *device_at(u32 phys) const;

private:
	struct Range {
		u32 size;
		Device *dev;
	};
	// Looks up the attached range holding phys; sets *offset within it.
	Device *find(u32 phys, u32 *offset) const;
	void report(const char *what, u32 phys, unsigned size, u32 value);

	SimContext &ctx_;
	std::map<u32, Range> ranges_;  // by physical start
	std::set<u32> reported_;
	// The range found last: a driver polling one register finds it again
	// without the tree walk. Reset whenever ranges_ changes.
	mutable u32 last_start_ = 0, last_size_ = 0;
	mutable Device *last_dev_ = nullptr;
};

}  // namespace sim
