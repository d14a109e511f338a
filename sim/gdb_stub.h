// gdb's remote serial protocol over TCP on 127.0.0.1, for gdb-multiarch
// with "set architecture mips" (little-endian, o32 register layout).
// Breakpoints live in the machine, never in guest memory.
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "machine.h"
#include "symbols.h"

namespace sim {

class GdbStub {
public:
	// Instructions between two looks at the socket for gdb's interrupt.
	static constexpr u64 kPollSlice = 4000000;

	GdbStub(Machine &machine, bool quiet) : m_(machine), quiet_(quiet) {}
	~GdbStub();
	GdbStub(const GdbStub &) = delete;
	GdbStub &operator=(const GdbStub &) = delete;

	// Listen on 127.0.0.1:port and wait for gdb to connect.
	bool wait_for_gdb(int port, std::string *error);
	// At the board's reset restart() is called; when it returns true the
	// board has started again and the run goes on under gdb.
	void on_reset(std::function<bool()> restart) { restart_ = std::move(restart); }

	// Serve gdb until the run ends: by an end of the machine, by gdb's kill
	// (ExitReason::Error), or by detaching, after which the rest of the
	// run goes on without gdb. budget: instruction-time units for the whole
	// run (0: none); wall_seconds: host time for it (0: none).
	ExitReason serve(u64 budget, double wall_seconds);

private:
	bool read_packet(std::string *packet);  // false when gdb went away
	void send_packet(const std::string &data);
	bool interrupt_pending();
	// Run until a stop gdb must hear about; false when the run has ended.
	bool resume(bool single_step, std::string *reply);
	std::string handle_query(const std::string &p);
	std::string read_registers();
	bool write_registers(const std::string &hex);
	std::string read_register(unsigned n);
	bool write_register(unsigned n, u32 value);
	std::string read_memory(const std::string &args);
	std::string write_memory(const std::string &args);
	ExitReason run_detached();
	double wall_left() const;

	Machine &m_;
	bool quiet_;
	int fd_ = -1;
	std::string inbuf_;
	bool noack_ = false;
	u64 budget_ = 0;
	u64 start_time_ = 0;
	double wall_ = 0;
	std::chrono::steady_clock::time_point wall_start_;
	std::set<u32> breakpoints_;
	std::function<bool()> restart_;
	bool ended_ = false;   // the machine stopped for good; gdb was told
	ExitReason end_reason_ = ExitReason::Error;
};

}  // namespace sim
