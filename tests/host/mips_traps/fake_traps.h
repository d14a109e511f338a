// Host stand-ins for what the branch emulation calls: the forced signals
// are recorded, the current task is a fixed one, user words are read from
// host memory (or fail at one chosen address), and the saved FCSR is set
// by the test.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace fake_traps {

std::vector<int> &forced_signals();
void set_fcsr(uint32_t value);
// __get_user_4 fails for this address (0: never).
void set_unreadable(uintptr_t addr);
// CP0 registers by (number, select); unwritten ones read 0.
std::map<std::pair<unsigned, unsigned>, uint32_t> &cp0();
void reset();

}  // namespace fake_traps
