// Host stand-ins for what the sysctl handlers call: capabilities, the taint
// mask, process ids and the time conversions.
#pragma once

#include <vector>

namespace fake_sysctl {

void set_capable(bool holds);
// Bits handed to add_taint, in order; taint_mask_get returns mask.
std::vector<unsigned int> &taints_added();
void set_taint_mask(unsigned long mask);
// The one process id find_get_pid knows.
void set_known_pid(int nr);
void reset();

}  // namespace fake_sysctl
