// Host stand-ins for the processor beneath the processor layer: a
// coprocessor-0 register file, a record of the cache operations issued,
// and panics that throw so a test can catch them.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fake_mips {

// Thrown by panic with the formatted message.
struct panic_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// CP0 registers by (number, select); unwritten ones read 0.
std::map<std::pair<unsigned, unsigned>, uint32_t> &cp0();
// The RC32434 as the emulator models it: a 4Kc with 16 TLB entries, an
// 8 KiB 4-way and a 2 KiB 2-way cache of 16-byte lines, one watch pair.
void set_rc32434();

// Cache operations in the order issued, as text ("blast_dcache16",
// "dlines 0x1000-0x100f", ...).
std::vector<std::string> &cache_ops();

}  // namespace fake_mips
