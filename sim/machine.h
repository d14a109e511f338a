// The emulated RB532 core as the board code, the loader, the gdb stub and
// main() drive it. The core helper implements it in machine.cpp/cpu.cpp;
// members may be added, the ones here keep their meaning.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device.h"

namespace sim {

struct MachineConfig {
	u32 ram_bytes = 32u << 20;
	// Run the interpreter alone, without translated code (also when the
	// environment has QUARN_SIM_INTERP set, non-empty and not "0").
	bool interp = false;
	// Give the guest the retired-instruction counter: RDHWR rt, $30 reads
	// it (see README.md). Off, RDHWR $30 is a reserved instruction, as on
	// the RC32434.
	bool icount = false;
};

// Architectural register state, readable and writable by the gdb stub and
// the state dump.
struct CpuState {
	u32 gpr[32];
	u32 hi, lo;
	u32 pc;  // address of the next instruction to execute
	// CP0 registers by (register, select) as the core keeps them.
	u32 status, cause, epc, badvaddr, count, compare, entryhi, entrylo0, entrylo1;
	u32 index, random, context, pagemask, wired, prid, config, config1;
	u32 errorepc, watchlo, watchhi, taglo, taghi;
};

class Machine : public SimContext {
public:
	static std::unique_ptr<Machine> create(const MachineConfig &config);
	~Machine() override = default;

	// Reset state: kernel mode, Status.BEV and ERL set, pc = 0xBFC00000.
	virtual void reset() = 0;
	virtual void set_pc(u32 pc) = 0;
	virtual void set_gpr(int n, u32 value) = 0;

	// Run until an ExitReason arises, the budget of further instructions
	// is spent (Budget), or wall_seconds of host time pass (Timeout; 0 = no
	// limit). Breakpoints and single-stepping end the run with Breakpoint.
	virtual ExitReason run(u64 budget, double wall_seconds) = 0;
	virtual ExitReason step() = 0;  // exactly one instruction (gdb)
	virtual void add_breakpoint(u32 vaddr) = 0;
	virtual void remove_breakpoint(u32 vaddr) = 0;

	virtual u64 instructions() const = 0;  // retired so far
	// Address-error exceptions taken so far in kernel (user false) or
	// user mode: "quarn-sim: address errors kernel=K user=U" at the end.
	virtual u64 address_errors(bool user) const = 0;
	virtual CpuState state() const = 0;
	virtual void set_state(const CpuState &state) = 0;

	// Debugger view of memory: translate through the TLB and kseg rules
	// without raising exceptions or touching devices; false if unmapped.
	virtual bool read_virt(u32 vaddr, void *buf, u32 len) = 0;
	virtual bool write_virt(u32 vaddr, const void *buf, u32 len) = 0;

	// Physical RAM access for the loader (invalidates decoded code).
	virtual bool write_phys(u32 paddr, const void *buf, u32 len) = 0;
	virtual bool read_phys(u32 paddr, void *buf, u32 len) = 0;

	// One "cpu.NAME = 0xVALUE" line per general register (by o32 name),
	// hi, lo, pc and the CP0 registers, for bad ends and --state.
	virtual std::string dump_state() const = 0;

	// Pace the run by the wall clock at units_per_second (the board's
	// instruction rate; 0: skip idle time at once, the default).
	virtual void set_pacing(u64 units_per_second) = 0;
	// The board's final loop (its halt and power-off end there, interrupts
	// on): a branch to itself in [addr, addr + size) ends the run as a halt,
	// once busy() is false (while a device still works for the stopped
	// kernel, such as the UART sending what its terminal held, the loop
	// spins and serves interrupts as on the board).
	virtual void set_final_loop(u32 addr, u32 size, std::function<bool()> busy = nullptr) = 0;
	// The kernel's panic loop: a branch to itself in [addr, addr + size)
	// ends the run as a panic (with interrupts on, once the final loop's
	// busy() is false).
	virtual void set_panic_loop(u32 addr, u32 size) = 0;
	// Asked whenever the core is about to wait with nothing pending (in
	// `wait`, no interrupt raised): true ends the run there, as InputEnd.
	virtual void set_idle_end(std::function<bool()> ends) = 0;
};

// Run until the run ends: the budget of further instructions is spent
// (Budget; 0 = no limit), timeout seconds of host time pass (Timeout; 0 =
// no limit) or the guest ends it. Breakpoints do not end it.
ExitReason run_to_end(Machine &m, u64 budget, double timeout);

}  // namespace sim
