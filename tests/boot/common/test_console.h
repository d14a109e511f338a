// The test-only polled UART console (test_console.cpp).
#pragma once

namespace quarn {

// Registers it (again after an unregister); it replays the whole log.
void test_console_register();
void test_console_unregister();

}  // namespace quarn
