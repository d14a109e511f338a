// The guest kernel's log buffer, read after a run through the ELF's
// symbols: the last records, for the report of a run that ended badly.
#pragma once

#include <string>

#include "machine.h"
#include "symbols.h"

namespace sim {

// Up to max_records of the newest records, one line each as
// "[seconds.microseconds] <level>text" (control bytes escaped), led by a
// heading line; empty when the image has no kernel log.
std::string kernel_log_tail(Machine &m, const SymbolTable &symbols, unsigned max_records);

}  // namespace sim
