// Controls for the host stand-ins of what the %p extensions ask of other
// subsystems: module lookup, execution context, credentials, capabilities.
#pragma once

#include <cstdint>
#include <string>

namespace fake_formatter {

// %pS finds this module for addresses in [core, core + size).
void set_module(const std::string &name, uintptr_t core, unsigned int size);
void clear_module();

// Hard-interrupt, serving-softirq and NMI context as the formatter sees it.
void set_context(bool hardirq, bool softirq, bool nmi);

// The current task's capability CAP_SYSLOG and its credentials.
void set_syslog_capable(bool capable);
void set_ids(uint32_t uid, uint32_t euid, uint32_t gid, uint32_t egid);

// Everything back to a plain task outside interrupts, no modules.
void reset();

}  // namespace fake_formatter
