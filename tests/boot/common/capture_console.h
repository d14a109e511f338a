// A test-only console that keeps what the log hands it (capture_console.cpp),
// so that a self-test can look for its lines.
#pragma once

#include "types.h"

namespace quarn {

// Registers it; it replays the whole log.
void capture_console_register();
// Everything captured so far, zero-terminated, and its length.
const char *captured_text();
size_t captured_length();
// True when the captured text holds text.
bool captured_has(const char *text);
// Forgets what was captured (the buffer holds 8 KiB).
void captured_reset();

}  // namespace quarn
