/*
 * Routes each register access to the device model attached at its physical address: read() and
 * write() rebase the bus offset, find() picks the model and the offset within it, and report()
 * logs unclaimed accesses.
 */
#include "soc_bus.h"

#include <cstdio>
#include <stdexcept>

namespace sim {

void SocBus::attach(u32 phys, u32 size, Device *dev, bool replace)
{
	// The u64 sum cannot wrap; past this check phys + size is at most 0x1C000000 and fits 32 bits.
	if (phys < kBase || size == 0 || phys - kBase + u64(size) > kSize)
		throw std::invalid_argument("device outside the SoC range");
	if (replace) {
		for (auto it = ranges_.begin(); it != ranges_.end();) {
			if (it->first < phys + u64(size) && it->first + u64(it->second.size) > phys)
				it = ranges_.erase(it);
			else
				++it;
		}
	}
	// Attached ranges are disjoint, so only the nearest neighbour on each side can overlap the new
	// one.
	auto next = ranges_.lower_bound(phys);
	if (next != ranges_.end() && next->first < phys + size)
		throw std::invalid_argument("device ranges overlap");
	if (next != ranges_.begin()) {
		auto prev = std::prev(next);
		if (prev->first + prev->second.size > phys)
			throw std::invalid_argument("device ranges overlap");
	}
	ranges_[phys] = Range{size, dev};
	last_dev_ = nullptr;
	// A zero size makes the shortcut in find() miss for every address.
	last_size_ = 0;
}

Device *SocBus::find(u32 phys, u32 *offset) const
{
	// An address below last_start_ wraps to a huge difference and misses: 0x18000000 - 0x18000004
	// gives 0xFFFFFFFC.
	if (phys - last_start_ < last_size_) {
		*offset = phys - last_start_;
		return last_dev_;
	}
	auto it = ranges_.upper_bound(phys);
	if (it == ranges_.begin())
		return nullptr;
	--it;
	if (phys - it->first >= it->second.size)
		return nullptr;
	last_start_ = it->first;
	last_size_ = it->second.size;
	last_dev_ = it->second.dev;
	*offset = phys - it->first;
	return it->second.dev;
}

Device *SocBus::device_at(u32 phys) const
{
	u32 offset;
	return find(phys, &offset);
}

void SocBus::report(const char *what, u32 phys, unsigned size, u32 value)
{
	// Reads and writes share this set, so a write after a reported read of the same address stays
	// silent.
	if (!reported_.insert(phys).second)
		return;
	char text[96];
	if (what[0] == 'r')
		snprintf(text, sizeof(text), "unmodelled register read 0x%08x (size %u)", phys, size);
	else
		snprintf(text, sizeof(text), "unmodelled register write 0x%08x = 0x%x (size %u)", phys,
			 value, size);
	ctx_.log(text);
}

u32 SocBus::read(u32 offset, unsigned size)
{
	u32 phys = kBase + offset;
	u32 inner;
	if (Device *dev = find(phys, &inner))
		return dev->read(inner, size);
	report("read", phys, size, 0);
	return 0;
}

void SocBus::write(u32 offset, u32 value, unsigned size)
{
	u32 phys = kBase + offset;
	u32 inner;
	if (Device *dev = find(phys, &inner)) {
		dev->write(inner, value, size);
		return;
	}
	report("write", phys, size, value);
}

}  // namespace sim
