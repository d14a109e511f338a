/*
 * Maps board units to steady-clock time through one anchor pair and sleeps on the difference.
 * wait() serves an idle guest and run() a busy one; both set the anchor on first use and move it
 * once the board lags by more than kLagSeconds. Watched input cuts a sleep short but is only
 * reported in the Wake: callbacks run when the caller calls fire().
 */
#include "pacing.h"

#include <poll.h>

#include <cerrno>
#include <ctime>

namespace sim {

namespace {

// While the guest runs, the watched input is looked at this often.
constexpr auto kInputLook = std::chrono::milliseconds(5);

}  // namespace

// A rate of zero becomes 1, since wall_at() divides by it.
WallPacer::WallPacer(u64 units_per_second) : hz_(units_per_second ? units_per_second : 1) {}

// With hz_ 1000 and the anchor at 500 units, 0.25 s later gives 750. Times before the anchor give
// units0_, as a negative double must not be cast to u64.
u64 WallPacer::units_at(Clock::time_point t) const
{
	double s = std::chrono::duration<double>(t - wall0_).count();
	return s <= 0 ? units0_ : units0_ + static_cast<u64>(s * static_cast<double>(hz_));
}

WallPacer::Clock::time_point WallPacer::wall_at(u64 units) const
{
	double s = units <= units0_ ? 0 : static_cast<double>(units - units0_) / static_cast<double>(hz_);
	return wall0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

void WallPacer::anchor(u64 units, Clock::time_point t)
{
	units0_ = units;
	wall0_ = t;
	anchored_ = true;
}

void WallPacer::watch(int fd, std::function<void()> fn)
{
	for (Watch &w : watches_)
		if (w.fd == fd) {
			w.fn = std::move(fn);
			return;
		}
	watches_.push_back({fd, std::move(fn)});
}

namespace {

bool readable(int fd)
{
	// poll() also counts hangup and error, so a closed far end is readable too.
	pollfd p{fd, POLLIN, 0};
	return poll(&p, 1, 0) > 0;
}

}  // namespace

void WallPacer::fire()
{
	// Due callbacks leave watches_ before the first one runs, so a callback may call watch() again
	// without upsetting the scan.
	std::vector<std::function<void()>> due;
	for (size_t i = 0; i < watches_.size();) {
		if (readable(watches_[i].fd)) {
			due.push_back(std::move(watches_[i].fn));
			watches_.erase(watches_.begin() + static_cast<long>(i));
		} else {
			i++;
		}
	}
	for (auto &fn : due)
		if (fn)
			fn();
}

bool WallPacer::input_ready()
{
	for (const Watch &w : watches_)
		if (readable(w.fd))
			return true;
	return false;
}

bool WallPacer::sleep_until(Clock::time_point until)
{
	auto left = until - Clock::now();
	if (left <= Clock::duration::zero())
		return input_ready();
	auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
	timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
	std::vector<pollfd> p;
	for (const Watch &w : watches_)
		p.push_back({w.fd, POLLIN, 0});
	// With no watches this is a plain sleep. A signal gives -1, which counts as no input.
	int n = ppoll(p.empty() ? nullptr : p.data(), p.size(), &ts, nullptr);
	return n > 0;
}

WallPacer::Wake WallPacer::wait(u64 now, u64 target, Clock::time_point deadline)
{
	for (;;) {
		Clock::time_point t = Clock::now();
		if (!anchored_)
			anchor(now, t);
		u64 wall = units_at(t);
		if (wall > now + static_cast<u64>(kLagSeconds * static_cast<double>(hz_))) {
			// Far behind: the idle stretch passes at once, and the
			// board's clock starts again from here.
			anchor(target, t);
			return {target, false, false};
		}
		// Tested before the deadline: a target already reached is never reported as a timeout.
		if (wall >= target)
			return {target, false, false};
		// run() lets the board lead, so wall may be below now; board time must not go back.
		if (t >= deadline)
			return {wall > now ? wall : now, false, true};
		Clock::time_point until = wall_at(target);
		if (until > deadline)
			until = deadline;
		// On false the loop reads the clock again, so a sleep cut short by a signal simply
		// resumes.
		if (sleep_until(until)) {
			u64 at = units_at(Clock::now());
			at = at < now ? now : at > target ? target : at;
			return {at, true, false};
		}
	}
}

WallPacer::Wake WallPacer::run(u64 now, Clock::time_point deadline)
{
	Clock::time_point t = Clock::now();
	if (!anchored_) {
		anchor(now, t);
		last_look_ = t;
	}
	u64 wall = units_at(t);
	u64 lead = static_cast<u64>(kLeadSeconds * static_cast<double>(hz_));
	if (wall > now + static_cast<u64>(kLagSeconds * static_cast<double>(hz_)))
		anchor(now, t);
	// The sleep takes up the whole lead, not just the excess: at 1000000 units per second, 25000
	// ahead passes the 20000 limit and sleeps about 25 ms.
	if (now > wall + lead) {
		Clock::time_point until = wall_at(now);
		bool timeout = until > deadline;
		if (sleep_until(timeout ? deadline : until))
			return {now, true, false};
		return {now, false, timeout};
	}
	if (!watches_.empty() && t - last_look_ >= kInputLook) {
		last_look_ = t;
		if (input_ready())
			return {now, true, false};
	}
	return {now, false, false};
}

}  // namespace sim
