// Stopping the system: "Kernel panic - not syncing: <text>".
#pragma once

namespace quarn {

[[noreturn]] void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quarn
