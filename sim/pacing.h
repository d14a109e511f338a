// Interactive runs: the board's time follows the host's clock. Without a
// pacer the machine skips idle time at once (a run is a function of its
// inputs alone); with one, the host thread sleeps while the guest waits,
// until the wall clock reaches the board time of the next event or a
// watched host descriptor (the serial line's input) becomes readable, and
// a guest that runs faster than the board would is held back as well.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "device.h"

namespace sim {

class WallPacer {
public:
	using Clock = std::chrono::steady_clock;

	// How far the board may run ahead of the wall clock, and how far it
	// may fall behind before the lost time is given up (a slow or loaded
	// host, a stop in the debugger): the board never races to catch up.
	static constexpr double kLeadSeconds = 0.02;
	static constexpr double kLagSeconds = 1.0;

	explicit WallPacer(u64 units_per_second);

	struct Wake {
		u64 time;       // the board may be here now (now <= time <= target)
		bool input;     // the watched descriptor woke the host: call fire()
		bool timeout;   // the deadline passed
	};
	// The guest idles at board time now until target: sleeps until the wall
	// clock reaches target, the watched input arrives, or the deadline.
	Wake wait(u64 now, u64 target, Clock::time_point deadline);
	// The guest runs: sleeps while it is ahead of the wall clock by more
	// than the lead; looks at the watched input now and then.
	Wake run(u64 now, Clock::time_point deadline);

	// One watch per descriptor (the serial line's input, a wire's tap or
	// socket); firing a watch ends it. fire() runs those whose descriptor
	// is readable.
	void watch(int fd, std::function<void()> fn);
	void fire();

private:
	u64 units_at(Clock::time_point t) const;
	Clock::time_point wall_at(u64 units) const;
	void anchor(u64 units, Clock::time_point t);
	// Sleeps until `until` or until the watched descriptor is readable;
	// true in the second case.
	bool sleep_until(Clock::time_point until);
	bool input_ready();

	u64 hz_;
	bool anchored_ = false;
	u64 units0_ = 0;
	Clock::time_point wall0_;
	Clock::time_point last_look_;
	struct Watch {
		int fd;
		std::function<void()> fn;
	};
	std::vector<Watch> watches_;
};

}  // namespace sim
