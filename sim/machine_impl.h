// The machine behind Machine::create: the core, RAM, the device map, the
// event queue and the run loop that slices execution between events.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cpu.h"
#include "machine.h"
#include "pacing.h"

namespace sim {

// Guest RAM: anonymous memory, zero until first touched, so that a run
// pays only for the pages it uses.
class GuestRam {
public:
	explicit GuestRam(size_t bytes);
	~GuestRam();
	GuestRam(const GuestRam &) = delete;
	GuestRam &operator=(const GuestRam &) = delete;
	u8 *data() const { return data_; }
	size_t size() const { return size_; }

private:
	u8 *data_;
	size_t size_;
};

class MachineImpl final : public Machine {
public:
	explicit MachineImpl(const MachineConfig &config);
	~MachineImpl() override;

	// SimContext
	u64 now() const override { return cpu_->now(); }
	EventId schedule(u64 when, std::function<void()> fn) override;
	void cancel(EventId id) override;
	void set_cpu_irq(int line, bool level) override;
	void stop(ExitReason reason) override;
	void map_device(u32 base, u32 size, Device *dev) override;
	void unmap_device(Device *dev) override;
	u8 *ram() override { return ram_.data(); }
	u32 ram_size() const override { return (u32)ram_.size(); }
	void ram_written(u32 paddr, u32 len) override { cpu_invalidate_code(*cpu_, paddr, len); }
	void log(const std::string &text) override;
	bool watch_host_input(int fd, std::function<void()> fn) override;

	// Machine
	void reset() override;
	void set_pc(u32 pc) override;
	void set_gpr(int n, u32 value) override;
	ExitReason run(u64 budget, double wall_seconds) override;
	ExitReason step() override;
	void add_breakpoint(u32 vaddr) override;
	void remove_breakpoint(u32 vaddr) override;
	u64 instructions() const override { return cpu_->now() - cpu_->skipped; }
	u64 address_errors(bool user) const override { return cpu_->address_errors[user ? 1 : 0]; }
	CpuState state() const override;
	void set_state(const CpuState &state) override;
	bool read_virt(u32 vaddr, void *buf, u32 len) override;
	bool write_virt(u32 vaddr, const void *buf, u32 len) override;
	bool write_phys(u32 paddr, const void *buf, u32 len) override;
	bool read_phys(u32 paddr, void *buf, u32 len) override;
	std::string dump_state() const override;
	void set_pacing(u64 units_per_second) override;
	void set_final_loop(u32 addr, u32 size, std::function<bool()> busy = nullptr) override
	{
		final_loop_ = addr;
		final_loop_size_ = size;
		final_loop_busy_ = std::move(busy);
	}
	void set_panic_loop(u32 addr, u32 size) override
	{
		panic_loop_ = addr;
		panic_loop_size_ = size;
	}
	void set_idle_end(std::function<bool()> ends) override { idle_end_ = std::move(ends); }

	// Where log() lines go; stderr when unset (tests capture them).
	void set_log_sink(std::function<void(const std::string &)> sink) { log_sink_ = std::move(sink); }

	// Used by the core.
	Device *find_device(u32 pa, u32 &offset);
	void reschedule_compare();
	// The core stopped on a branch to itself at pc: the kernel's panic
	// loop ends the run as a panic, any other spin as a halt.
	void halt(u32 pc) { stop(in_panic_loop(pc) ? ExitReason::Panic : ExitReason::Halt); }
	// Whether anything could ever raise an unmasked interrupt line.
	bool can_wake() const;
	bool in_final_loop(u32 pc) const
	{
		return (pc - final_loop_ < final_loop_size_ || in_panic_loop(pc)) &&
		       !(final_loop_busy_ && final_loop_busy_());
	}
	bool in_panic_loop(u32 pc) const { return pc - panic_loop_ < panic_loop_size_; }

	Cpu &cpu() { return *cpu_; }

private:
	struct Mapping {
		u32 base, size;
		Device *dev;
	};
	using EventKey = std::pair<u64, u64>;  // time, sequence

	ExitReason run_loop(u64 budget, double wall_seconds, bool check_first_bp);
	void fire_due_events();
	u64 next_event_time() const;

	GuestRam ram_;
	std::unique_ptr<Cpu> cpu_;
	std::vector<Mapping> maps_;
	Mapping last_hit_{0, 0, nullptr};  // see find_device
	u32 last_hit_delta_ = 0;           // its offset into its mapping

	std::map<EventKey, std::function<void()>> events_;
	std::unordered_map<EventId, u64> event_time_;
	u64 next_seq_ = 1;
	std::optional<EventId> compare_event_;

	std::optional<ExitReason> stop_reason_;
	std::set<u32> breakpoints_;
	std::function<void(const std::string &)> log_sink_;
	std::unique_ptr<WallPacer> pacer_;
	u32 final_loop_ = 0, final_loop_size_ = 0;
	u32 panic_loop_ = 0, panic_loop_size_ = 0;
	std::function<bool()> final_loop_busy_;
	std::function<bool()> idle_end_;

	friend struct CpuAccess;
};

}  // namespace sim
