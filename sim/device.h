// The contract between the emulated core (machine.*, cpu.*) and the board
// models (devices/, loader, gdb stub, main). Devices see the machine only
// through SimContext; the core sees devices only through Device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;

// How a run ended. The numeric value is quarn-sim's exit status (Quit's
// and InputEnd's are 0: the user ended the run, or the commands piped in
// have run; PowerCut's is 7, as 6 is taken, and Panic's 8).
enum class ExitReason : int {
	Reset = 0,       // the guest wrote 0x80000001 to the reset register
	Error = 1,       // usage, load or emulator error (host side)
	Halt = 2,        // the core spins on a branch to itself with interrupts off,
	                 // or in the board's final loop of halt and power-off
	Budget = 3,      // the instruction budget ran out
	Timeout = 4,     // the wall-clock limit ran out
	BootVector = 5,  // an exception was taken while Status.BEV was set
	Breakpoint = 6,  // internal: the gdb stub's breakpoint or single step
	Quit = 7,        // the user left the emulator (Ctrl-A x); exit status 0
	PowerCut = 8,    // a NAND fault cut the board's power; exit status 7
	Panic = 9,       // the kernel panicked and spins in its panic loop; exit status 8
	InputEnd = 10,   // the input ended and the console waits for more (main.cpp); exit status 0
};

// quarn-sim's exit status for a run that ended so.
inline int exit_status(ExitReason reason)
{
	if (reason == ExitReason::Quit || reason == ExitReason::InputEnd)
		return 0;
	if (reason == ExitReason::PowerCut)
		return 7;
	if (reason == ExitReason::Panic)
		return 8;
	return static_cast<int>(reason);
}

const char *exit_reason_name(ExitReason reason);  // "reset", "halt", ...

// A memory-mapped register block. Offsets are relative to the block's
// physical base; size is 1, 2 or 4 and the offset is aligned to it.
class Device {
public:
	virtual ~Device() = default;
	virtual const char *name() const = 0;
	virtual u32 read(u32 offset, unsigned size) = 0;
	virtual void write(u32 offset, u32 value, unsigned size) = 0;
};

using EventId = u64;

// What the machine offers its devices. Time is the count of guest
// instructions retired; no host clock enters the guest.
class SimContext {
public:
	virtual ~SimContext() = default;

	virtual u64 now() const = 0;
	// Run fn when now() reaches `when` (at the first instruction boundary at
	// or after it). Returns an id for cancel(). Events at equal times run in
	// the order they were scheduled.
	virtual EventId schedule(u64 when, std::function<void()> fn) = 0;
	virtual void cancel(EventId id) = 0;

	// Drive one of the CPU's hardware interrupt inputs, Cause.IP2-IP6
	// (line 2..6), as a level.
	virtual void set_cpu_irq(int line, bool level) = 0;

	// End the run after the current instruction.
	virtual void stop(ExitReason reason) = 0;

	// Map a register block at [base, base + size) physical.
	virtual void map_device(u32 base, u32 size, Device *dev) = 0;
	// Take every mapping of dev away (a device that goes).
	virtual void unmap_device(Device *dev) { (void)dev; }

	// Guest RAM at physical 0, for the loader and DMA-capable devices.
	virtual u8 *ram() = 0;
	virtual u32 ram_size() const = 0;
	// A device that wrote guest RAM through ram() (DMA) reports the range,
	// so that instructions decoded from it are decoded afresh.
	virtual void ram_written(u32 paddr, u32 len) { (void)paddr; (void)len; }

	// A message from the emulator (not the guest) to stderr.
	virtual void log(const std::string &text) = 0;

	// In a run paced by the wall clock the host sleeps while the guest
	// idles: a host descriptor watched here wakes it when it becomes
	// readable, and fn then runs once, at the board time of the wake-up.
	// False when the run is not paced (the caller keeps polling).
	virtual bool watch_host_input(int fd, std::function<void()> fn)
	{
		(void)fd;
		(void)fn;
		return false;
	}
};

}  // namespace sim
