// The run loop, events, devices and the host-side views of the machine.
#include "machine_impl.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace sim {

namespace {

// Longest stretch run without looking at the host clock or the outer loop.
constexpr u64 kMaxSlice = 1u << 22;

// Indexed by register number; dump_state relies on this order.
const char *const kGprNames[32] = {
	"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
	"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
	"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
	"t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

// Unset, empty and "0" leave the choice to the configuration; other values force the interpreter.
bool interp_forced()
{
	const char *v = getenv("QUARN_SIM_INTERP");
	return v && *v && strcmp(v, "0") != 0;
}

}  // namespace

std::unique_ptr<Machine> Machine::create(const MachineConfig &config)
{
	return std::make_unique<MachineImpl>(config);
}

GuestRam::GuestRam(size_t bytes) : data_(nullptr), size_(bytes)
{
	// Anonymous pages start out zeroed. mmap refuses a length of zero, so an empty RAM maps one
	// byte, and the destructor has to unmap the same length.
	void *p = mmap(nullptr, bytes ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
		       -1, 0);
	if (p == MAP_FAILED) {
		fprintf(stderr, "quarn-sim: cannot allocate %zu bytes of guest RAM\n", bytes);
		abort();
	}
	data_ = (u8 *)p;
}

GuestRam::~GuestRam()
{
	munmap(data_, size_ ? size_ : 1);
}

MachineImpl::MachineImpl(const MachineConfig &config)
	: ram_(config.ram_bytes), cpu_(new Cpu())
{
	cpu_init(*cpu_, this, ram_.data(), (u32)ram_.size(), !config.interp && !interp_forced());
	cpu_->icount = config.icount;
}

MachineImpl::~MachineImpl()
{
	cpu_free(*cpu_);
}

// ---------------------------------------------------------------------
// Events.

EventId MachineImpl::schedule(u64 when, std::function<void()> fn)
{
	// Ids grow with each call, and events are keyed by time and then id, so events due at the same
	// time fire in the order they were scheduled. event_time_ keeps the time per id, which lets
	// cancel rebuild the key.
	EventId id = next_seq_++;
	events_.emplace(EventKey{when, id}, std::move(fn));
	event_time_[id] = when;
	Cpu &c = *cpu_;
	// An event earlier than the end of the running slice shortens it.
	if (when < c.slice_end) {
		// left and slice_end shrink by the same amount, so the current time does not move. At time
		// 600 in a slice ending at 1000, left is 400; an event at 700 makes left 100 and slice_end
		// 700. An event in the past ends the slice at the current time.
		u64 now = c.now();
		u64 end = when > now ? when : now;
		c.left -= (s64)(c.slice_end - end);
		c.slice_end = end;
		c.exit_req = 1;
	}
	return id;
}

void MachineImpl::cancel(EventId id)
{
	// An id that already fired or was cancelled is not found, which makes cancelling it harmless.
	auto it = event_time_.find(id);
	if (it == event_time_.end())
		return;
	events_.erase(EventKey{it->second, id});
	event_time_.erase(it);
}

u64 MachineImpl::next_event_time() const
{
	// With no events the result is the largest time, so callers can take a minimum without a
	// special case.
	return events_.empty() ? ~0ull : events_.begin()->first.first;
}

void MachineImpl::fire_due_events()
{
	u64 now = cpu_->now();
	while (!events_.empty() && events_.begin()->first.first <= now) {
		// The event is removed from both maps before its callback runs, and the loop looks up the
		// first event afresh, so a callback may schedule or cancel events. One it schedules for a
		// time already reached fires in this same pass.
		auto it = events_.begin();
		EventId id = it->first.second;
		std::function<void()> fn = std::move(it->second);
		events_.erase(it);
		event_time_.erase(id);
		fn();
	}
}

// The Compare match is an event at the time Count steps onto Compare.
void MachineImpl::reschedule_compare()
{
	Cpu &c = *cpu_;
	if (compare_event_) {
		cancel(*compare_event_);
		compare_event_.reset();
	}
	// Count steps once every two time units. With count_base and count_off 0, time 101 gives 50
	// ticks; a Compare of 60 is 10 ticks away, so the event is set for time 120. The 32-bit
	// difference stays right when Count wraps first.
	u64 now = c.now();
	u64 ticks = (now - c.count_base) / 2;
	u32 count = (u32)ticks + c.count_off;
	u64 d = (u32)(c.compare - count);
	// Count already equals Compare, so the next match is a full turn of the counter away. The
	// callback below depends on this when it sets up the following match at the moment of the
	// current one.
	if (d == 0)
		d = 1ull << 32;
	u64 when = c.count_base + 2 * (ticks + d);
	compare_event_ = schedule(when, [this] {
		// The event is already gone from the queue, so the handle is dropped before
		// reschedule_compare could try to cancel it.
		compare_event_.reset();
		cpu_->timer_pending = true;
		reschedule_compare();
	});
}

// Tells whether a waiting CPU could ever go on: an enabled interrupt is pending, the timer line is
// enabled with a match scheduled, or a hardware line is enabled and a device still has an event.
// The two software interrupt bits do not count, since only running code sets them.
bool MachineImpl::can_wake() const
{
	const Cpu &c = *cpu_;
	u32 im = (c.status >> 8) & 0xFF;
	if (im & (cpu_read_cause(c) >> 8))
		return true;
	if ((im & 0x80) && compare_event_)
		return true;
	size_t device_events = events_.size() - (compare_event_ ? 1 : 0);
	return (im & 0x7C) && device_events > 0;
}

// ---------------------------------------------------------------------
// Devices and the SimContext services.

void MachineImpl::set_cpu_irq(int line, bool level)
{
	if (line < 2 || line > 6)
		return;
	Cpu &c = *cpu_;
	u32 bit = 1u << (8 + line);
	u32 old = c.hw_ip;
	c.hw_ip = level ? (old | bit) : (old & ~bit);
	if (c.hw_ip != old)
		c.request_exit();
}

void MachineImpl::stop(ExitReason reason)
{
	// The first reason wins; run_loop clears it when the next run starts.
	if (!stop_reason_)
		stop_reason_ = reason;
	cpu_->request_exit();
}

void MachineImpl::map_device(u32 base, u32 size, Device *dev)
{
	// Later mappings take precedence over earlier ones that overlap them
	// (a catch-all block first, the real devices over it).
	maps_.insert(maps_.begin(), Mapping{base, size, dev});
	// The new mapping may shadow the remembered page, so the next lookup has to search again.
	last_hit_ = Mapping{0, 0, nullptr};
}

void MachineImpl::unmap_device(Device *dev)
{
	// A device can hold several mappings. The index stays put after an erase, because the next
	// entry has moved into its place.
	for (size_t i = 0; i < maps_.size();)
		if (maps_[i].dev == dev)
			maps_.erase(maps_.begin() + static_cast<long>(i));
		else
			i++;
	last_hit_ = Mapping{0, 0, nullptr};
}

Device *MachineImpl::find_device(u32 pa, u32 &offset)
{
	// The last hit, a part of a mapping that no earlier one shadows.
	if (pa - last_hit_.base < last_hit_.size) {
		// The delta is the distance of the remembered page from its mapping's base. For a base of
		// 0x10000 and a page at 0x12000 it is 0x2000, so address 0x12004 gives offset 0x2004, as
		// the full search would.
		offset = pa - last_hit_.base + last_hit_delta_;
		return last_hit_.dev;
	}
	for (size_t i = 0; i < maps_.size(); i++) {
		const Mapping &m = maps_[i];
		// One unsigned comparison tests both ends: an address below the base wraps to a large
		// number.
		if (pa - m.base >= m.size)
			continue;
		offset = pa - m.base;
		// Remember the page around pa unless an earlier (higher-
		// precedence) mapping covers some of it.
		u32 page = pa & ~0xFFFu;
		bool whole = page - m.base <= m.size - 0x1000 && page >= m.base;
		for (size_t k = 0; whole && k < i; k++)
			if (maps_[k].base < page + 0x1000 && page < maps_[k].base + maps_[k].size)
				whole = false;
		if (whole) {
			last_hit_ = Mapping{page, 0x1000, m.dev};
			last_hit_delta_ = page - m.base;
		}
		return m.dev;
	}
	return nullptr;
}

bool MachineImpl::watch_host_input(int fd, std::function<void()> fn)
{
	// Host input is polled through the pacer alone, so without one the caller is told that the
	// descriptor is not being watched.
	if (!pacer_)
		return false;
	pacer_->watch(fd, std::move(fn));
	return true;
}

void MachineImpl::set_pacing(u64 units_per_second)
{
	// A rate of zero turns pacing off, and guest time then runs free of the host clock.
	if (units_per_second)
		pacer_ = std::make_unique<WallPacer>(units_per_second);
	else
		pacer_.reset();
}

void MachineImpl::log(const std::string &text)
{
	if (log_sink_)
		log_sink_(text);
	else
		std::cerr << "quarn-sim: " << text << "\n";
}

// ---------------------------------------------------------------------
// Running.

void MachineImpl::reset()
{
	cpu_reset(*cpu_);
}

void MachineImpl::set_pc(u32 pc)
{
	Cpu &c = *cpu_;
	// Clearing these flags drops a half-finished branch and a wait, which belonged to the old pc
	// and would otherwise carry over to the new one.
	c.pc = pc;
	c.pending = false;
	c.waiting = false;
	c.in_delay = false;
}

void MachineImpl::set_gpr(int n, u32 value)
{
	// Register 0 is hardwired to zero, so writes to it are ignored.
	if (n > 0 && n < 32)
		cpu_->r[n] = value;
}

// Each turn fires due events, takes an interrupt, deals with a waiting CPU, checks the limits and
// then runs one slice that ends no later than the next event. Between slices left is 0 and
// slice_end is the current time. With check_first_bp false, a breakpoint on the starting pc does
// not stop the run before it has moved.
ExitReason MachineImpl::run_loop(u64 budget, double wall_seconds, bool check_first_bp)
{
	Cpu &c = *cpu_;
	stop_reason_.reset();
	c.slice_end = c.now();
	c.left = 0;
	u64 start = c.now();
	// Saturates instead of wrapping, so the largest budget means no limit.
	u64 end = budget > ~0ull - start ? ~0ull : start + budget;
	auto t0 = std::chrono::steady_clock::now();
	auto deadline = wall_seconds > 0
				? t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
					       std::chrono::duration<double>(wall_seconds))
				: std::chrono::steady_clock::time_point::max();
	u64 last_check = start;
	unsigned outer = 0;
	bool first = !check_first_bp;

	for (;;) {
		fire_due_events();
		if (stop_reason_)
			return *stop_reason_;
		// A pending branch still owes its delay slot, so the interrupt waits until that has run.
		if (!c.pending && cpu_interrupt_ready(c)) {
			cpu_take_interrupt(c);
			if (stop_reason_)
				return *stop_reason_;
		}
		u64 now = c.now();
		if (c.waiting) {
			u32 im = (c.status >> 8) & 0xFF;
			// An enabled, pending interrupt ends the wait even when cpu_interrupt_ready refuses to
			// deliver it; execution then goes on after the wait.
			if (im & (cpu_read_cause(c) >> 8)) {
				c.waiting = false;
			} else {
				if (!can_wake() || (im == 0))
					return ExitReason::Halt;
				if (idle_end_ && idle_end_())
					return ExitReason::InputEnd;
				// Nothing executes while the CPU waits, so time can jump to the next event or the
				// end of the budget. With a pacer the host really waits, and may come back earlier
				// because of input or the deadline.
				u64 target = next_event_time();
				if (target > end)
					target = end;
				WallPacer::Wake wake{target, false, false};
				if (pacer_) {
					wake = pacer_->wait(now, target, deadline);
					target = wake.time;
				}
				if (target > now) {
					// With left at 0 the current time is slice_end. Going from 1000 to 5000 adds
					// 4000 to skipped, which separates idle time from executed time.
					c.skipped += target - now;
					c.slice_end = target;
					c.left = 0;
				}
				if (wake.timeout)
					return ExitReason::Timeout;
				// Input is handled before the budget is judged, so its callbacks are not lost when
				// both come together.
				if (wake.input)
					pacer_->fire();
				else if (target >= end)
					return ExitReason::Budget;
				continue;
			}
		}
		if (now >= end)
			return ExitReason::Budget;
		if (pacer_) {
			WallPacer::Wake wake = pacer_->run(now, deadline);
			if (wake.timeout)
				return ExitReason::Timeout;
			if (wake.input) {
				pacer_->fire();
				continue;
			}
		}
		// The host clock is read only now and then to keep it cheap: after kMaxSlice units of
		// guest time, or after 4096 turns when slices are very short.
		if (wall_seconds > 0 && (now - last_check >= kMaxSlice || ++outer >= 4096)) {
			last_check = now;
			outer = 0;
			std::chrono::duration<double> el = std::chrono::steady_clock::now() - t0;
			if (el.count() >= wall_seconds)
				return ExitReason::Timeout;
		}
		bool debug = !breakpoints_.empty() || c.iwatch;
		// Translated code stops before a breakpoint itself; the
		// interpreter alone, and instruction watches, go one
		// instruction per slice.
		bool stops_itself = c.tx && !c.iwatch;
		if (debug) {
			if (!first && breakpoints_.count(c.pc))
				return ExitReason::Breakpoint;
			if (!c.pending && cpu_check_iwatch(c)) {
				if (stop_reason_)
					return *stop_reason_;
				first = false;
				continue;
			}
		}
		first = false;
		// The slice ends at the nearest of budget, next event and kMaxSlice. With 10000000 units
		// left and an event 5000000 away, it is cut to 4194304.
		u64 se = end;
		u64 ne = next_event_time();
		if (ne < se)
			se = ne;
		if (se - now > kMaxSlice)
			se = now + kMaxSlice;
		if (debug && !stops_itself)
			se = now + 1;
		// Tells the translated code whether it has to stop at breakpoints during this slice.
		c.bp_stops = debug && stops_itself;
		if (se <= now)
			se = now + 1;  // an event due now already fired
		if (c.pending) {
			// The delay slot of a split branch runs alone, so that an
			// interrupt that came meanwhile is taken right after it.
			c.slice_end = now + 1;
			c.left = 1;
			cpu_resume_pending(c);
			c.slice_end = c.now();
			c.left = 0;
			continue;
		}
		c.slice_end = se;
		c.left = (s64)(se - now);
		cpu_run_slice(c);
		// The slice may have ended before or after the planned time, so the bookkeeping is set
		// again from the time actually reached.
		c.slice_end = c.now();
		c.left = 0;
	}
}

ExitReason MachineImpl::run(u64 budget, double wall_seconds)
{
	return run_loop(budget, wall_seconds, false);
}

ExitReason MachineImpl::step()
{
	// A budget of one unit runs a single step. Using it up is reported as Breakpoint, so a
	// debugger sees a normal stop; other reasons pass through.
	ExitReason r = run_loop(1, 0, false);
	return r == ExitReason::Budget ? ExitReason::Breakpoint : r;
}

// Translated blocks never run over a breakpoint: they are made again
// around the new set.
void MachineImpl::add_breakpoint(u32 vaddr)
{
	// Translations are thrown away only when the set really changed.
	if (breakpoints_.insert(vaddr).second)
		cpu_flush_translations(*cpu_);
	cpu_->breakpoints = &breakpoints_;
}

void MachineImpl::remove_breakpoint(u32 vaddr)
{
	if (breakpoints_.erase(vaddr))
		cpu_flush_translations(*cpu_);
	// A null pointer tells the CPU that there are no breakpoints to look for.
	if (breakpoints_.empty())
		cpu_->breakpoints = nullptr;
}

// ---------------------------------------------------------------------
// State.

CpuState MachineImpl::state() const
{
	const Cpu &c = *cpu_;
	CpuState s{};
	for (int i = 0; i < 32; i++)
		s.gpr[i] = c.r[i];
	// Reported as zero whatever the backing slot holds.
	s.gpr[0] = 0;
	s.hi = c.hi;
	s.lo = c.lo;
	s.pc = c.pc;
	s.status = c.status;
	// Cause, like Count and Random below, is computed on reading, so the stored fields alone would
	// not give its current value.
	s.cause = cpu_read_cause(c);
	s.epc = c.epc;
	s.badvaddr = c.badvaddr;
	s.count = cpu_read_count(c);
	s.compare = c.compare;
	s.entryhi = c.entryhi;
	s.entrylo0 = c.entrylo0;
	s.entrylo1 = c.entrylo1;
	s.index = c.index;
	s.random = cpu_read_random(c);
	s.context = c.context;
	s.pagemask = c.pagemask;
	s.wired = c.wired;
	s.prid = kPrid;
	s.config = c.config;
	s.config1 = kConfig1;
	s.errorepc = c.errorepc;
	s.watchlo = c.watchlo;
	s.watchhi = c.watchhi;
	s.taglo = c.taglo;
	s.taghi = c.taghi;
	return s;
}

void MachineImpl::set_state(const CpuState &s)
{
	Cpu &c = *cpu_;
	for (int i = 1; i < 32; i++)
		c.r[i] = s.gpr[i];
	c.hi = s.hi;
	c.lo = s.lo;
	// set_pc drops a pending branch, so writing back an unmodified state must not call it.
	if (s.pc != c.pc)
		set_pc(s.pc);
	cpu_write_status(c, s.status);
	c.cause = (c.cause & ~CA_WRITABLE) | (s.cause & CA_WRITABLE);
	c.epc = s.epc;
	c.badvaddr = s.badvaddr;
	// The masks here and below keep the bits that the registers implement, so a debugger cannot
	// store values that guest code could not.
	c.entryhi = s.entryhi & 0xFFFFE0FFu;
	c.entrylo0 = s.entrylo0 & 0x03FFFFFFu;
	c.entrylo1 = s.entrylo1 & 0x03FFFFFFu;
	c.index = s.index & 0x8000000Fu;
	c.context = s.context;
	c.pagemask = s.pagemask & 0x01FFE000u;
	if ((s.wired & 15) != c.wired)
		cpu_write_wired(c, s.wired);
	c.config = kConfigFixed | (s.config & 7);
	c.errorepc = s.errorepc;
	c.taglo = s.taglo;
	c.taghi = s.taghi;
	if (s.count != cpu_read_count(c))
		cpu_write_count(c, s.count);
	// On MIPS a write to Compare also acknowledges the timer interrupt, so writing back an equal
	// value could lose a pending one.
	if (s.compare != c.compare)
		cpu_write_compare(c, s.compare);
	// The call gets WatchHi with its low three bits set; the next line then stores those bits as
	// the caller gave them.
	cpu_write_watch(c, s.watchlo, s.watchhi | 7);
	c.watchhi = s.watchhi & 0x40FF0FFFu;
	// Done last, because address translation and CPU mode depend on the registers set above. The
	// exit request makes the run loop look at interrupts again.
	cpu_flush_all(c);
	cpu_update_mode(c);
	c.request_exit();
}

namespace {
// Debugger accesses go page by page: each page is translated on its own
// and moved by copy(physical address, offset into the buffer, length).
template <typename Copy>
bool for_each_virt_page(Cpu &c, u32 vaddr, u32 len, Copy copy)
{
	u32 done = 0;
	while (done < len) {
		u32 pa;
		if (!cpu_debug_translate(c, vaddr, pa))
			return false;
		// The first piece runs to the page end: 0x20 bytes at 0x80001ff0 are moved as 0x10 there
		// and 0x10 at 0x80002000. If a later page fails, the earlier ones have already been
		// copied.
		u32 n = 0x1000 - (vaddr & 0xFFF);
		if (n > len - done)
			n = len - done;
		if (!copy(pa, done, n))
			return false;
		vaddr += n;
		done += n;
	}
	return true;
}
}  // namespace

bool MachineImpl::read_virt(u32 vaddr, void *buf, u32 len)
{
	u8 *out = (u8 *)buf;
	// Goes through read_phys, so only RAM can be read; a device address fails and the device is
	// not touched.
	return for_each_virt_page(*cpu_, vaddr, len,
				  [&](u32 pa, u32 at, u32 n) { return read_phys(pa, out + at, n); });
}

bool MachineImpl::write_virt(u32 vaddr, const void *buf, u32 len)
{
	const u8 *in = (const u8 *)buf;
	return for_each_virt_page(*cpu_, vaddr, len,
				  [&](u32 pa, u32 at, u32 n) { return write_phys(pa, in + at, n); });
}

bool MachineImpl::write_phys(u32 paddr, const void *buf, u32 len)
{
	// The sum is 64-bit, so a range near the top of the address space cannot wrap and pass.
	if ((u64)paddr + len > ram_.size())
		return false;
	memcpy(ram_.data() + paddr, buf, len);
	// Code translated from the old bytes has to go, or the guest would keep running it after the
	// write.
	cpu_invalidate_code(*cpu_, paddr, len);
	return true;
}

bool MachineImpl::read_phys(u32 paddr, void *buf, u32 len)
{
	if ((u64)paddr + len > ram_.size())
		return false;
	memcpy(buf, ram_.data() + paddr, len);
	return true;
}

std::string MachineImpl::dump_state() const
{
	CpuState s = state();
	std::string out;
	char line[128];
	auto reg = [&](const char *name, u32 v) {
		snprintf(line, sizeof line, "cpu.%s = 0x%08x\n", name, v);
		out += line;
	};
	for (int i = 0; i < 32; i++)
		reg(kGprNames[i], s.gpr[i]);
	reg("hi", s.hi);
	reg("lo", s.lo);
	reg("pc", s.pc);
	reg("status", s.status);
	reg("cause", s.cause);
	reg("epc", s.epc);
	reg("badvaddr", s.badvaddr);
	reg("count", s.count);
	reg("compare", s.compare);
	reg("entryhi", s.entryhi);
	reg("entrylo0", s.entrylo0);
	reg("entrylo1", s.entrylo1);
	reg("index", s.index);
	reg("random", s.random);
	reg("context", s.context);
	reg("pagemask", s.pagemask);
	reg("wired", s.wired);
	reg("prid", s.prid);
	reg("config", s.config);
	reg("config1", s.config1);
	reg("errorepc", s.errorepc);
	reg("watchlo", s.watchlo);
	reg("watchhi", s.watchhi);
	for (int i = 0; i < 16; i++) {
		// state() does not carry the TLB, so its entries are read from the CPU directly.
		const TlbEntry &e = cpu_->tlb[i];
		snprintf(line, sizeof line, "tlb[%d] = hi 0x%08x lo0 0x%08x lo1 0x%08x mask 0x%08x\n",
			 i, e.hi, e.lo0, e.lo1, e.mask);
		out += line;
	}
	return out;
}

const char *exit_reason_name(ExitReason r)
{
	switch (r) {
	case ExitReason::Reset: return "reset";
	case ExitReason::Error: return "error";
	case ExitReason::Halt: return "halt";
	case ExitReason::Budget: return "budget";
	case ExitReason::Timeout: return "timeout";
	case ExitReason::BootVector: return "boot-vector";
	case ExitReason::Breakpoint: return "breakpoint";
	case ExitReason::Quit: return "quit";
	case ExitReason::PowerCut: return "power-cut";
	case ExitReason::Panic: return "panic";
	case ExitReason::InputEnd: return "input-end";
	}
	return "error";
}

// Repeats run until it ends for a reason other than a breakpoint. A budget or timeout of zero
// means no limit.
ExitReason run_to_end(Machine &m, u64 budget, double timeout)
{
	u64 start = m.now();
	auto wall_start = std::chrono::steady_clock::now();
	for (;;) {
		u64 left = ~0ull;
		if (budget) {
			// The remainder is worked out afresh on each turn, so breakpoints do not restart the
			// limits: with a budget of 1000 and a stop after 300, the next run gets 700.
			u64 used = m.now() - start;
			if (used >= budget)
				return ExitReason::Budget;
			left = budget - used;
		}
		double wall = 0;
		if (timeout > 0) {
			double used = std::chrono::duration<double>(std::chrono::steady_clock::now() -
								     wall_start)
					      .count();
			// Returning here also keeps wall above zero, which run would take as no limit.
			if (used >= timeout)
				return ExitReason::Timeout;
			wall = timeout - used;
		}
		ExitReason r = m.run(left, wall);
		// No debugger watches: a breakpoint (a detached gdb's) is no end.
		if (r != ExitReason::Breakpoint)
			return r;
	}
}

}  // namespace sim
