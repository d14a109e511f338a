// A SimContext without a core, for testing board devices through their
// registers: time moves only when the test advances it, events run in
// order, CPU interrupt lines and log lines are recorded.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "device.h"

namespace sim {

class FakeContext : public SimContext {
public:
	explicit FakeContext(u32 ram_bytes = 4u << 20) : ram_(ram_bytes, 0) {}

	u64 now() const override { return now_; }
	EventId schedule(u64 when, std::function<void()> fn) override
	{
		EventId id = next_id_++;
		events_[{when, id}] = std::move(fn);
		return id;
	}
	void cancel(EventId id) override
	{
		for (auto it = events_.begin(); it != events_.end(); ++it)
			if (it->first.second == id) {
				events_.erase(it);
				return;
			}
	}
	void set_cpu_irq(int line, bool level) override { cpu_irq[line] = level; }
	void stop(ExitReason reason) override
	{
		stopped = true;
		stop_reason = reason;
	}
	void map_device(u32 base, u32 size, Device *dev) override
	{
		maps.push_back({base, size, dev});
	}
	void unmap_device(Device *dev) override
	{
		std::erase_if(maps, [dev](const Map &m) { return m.dev == dev; });
	}
	// Events waiting to run.
	size_t pending_events() const { return events_.size(); }
	u8 *ram() override { return ram_.data(); }
	u32 ram_size() const override { return static_cast<u32>(ram_.size()); }
	void log(const std::string &text) override { logs.push_back(text); }

	// Move time forward by units, running every event that falls due.
	void advance(u64 units)
	{
		u64 until = now_ + units;
		while (!events_.empty() && events_.begin()->first.first <= until) {
			auto it = events_.begin();
			now_ = std::max(now_, it->first.first);
			auto fn = std::move(it->second);
			events_.erase(it);
			fn();
		}
		now_ = until;
	}

	struct Map {
		u32 base, size;
		Device *dev;
	};
	bool cpu_irq[8] = {};
	bool stopped = false;
	ExitReason stop_reason = ExitReason::Error;
	std::vector<Map> maps;
	std::vector<std::string> logs;

private:
	u64 now_ = 0;
	EventId next_id_ = 1;
	std::map<std::pair<u64, EventId>, std::function<void()>> events_;
	std::vector<u8> ram_;
};

}  // namespace sim
