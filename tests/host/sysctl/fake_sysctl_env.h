// Host stand-ins for what the sysctl handlers call: capabilities, the taint
// mask, process ids and the time conversions.
#pragma once

#include <vector>

namespace quarn {
struct sysctl_poll_record;
struct sysctl_table_entry;
}

namespace fake_sysctl {

void set_capable(bool holds);
// Bits handed to add_taint, in order; taint_mask_get returns mask.
std::vector<unsigned int> &taints_added();
void set_taint_mask(unsigned long mask);
// The one process id find_get_pid knows.
void set_known_pid(int nr);
void reset();

// Entries whose pollers were told of a change, and tables registered with
// the proc layer, in order.
std::vector<quarn::sysctl_poll_record *> &polls_notified();
std::vector<quarn::sysctl_table_entry *> &tables_registered();

}  // namespace fake_sysctl
