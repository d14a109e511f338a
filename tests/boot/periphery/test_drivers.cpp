// Test-only drivers for the shell tests of the device-model periphery: a
// driver that holds GPIO line 20 (so that user space cannot export it).
#include "gpio.h"
#include "init.h"

namespace quarn::periphery_test {

namespace {

int hold_gpio_line() { return gpio_request_one(20, GPIOF_DIR_IN, "testdrv"); }
device_initcall(hold_gpio_line);

}  // namespace

}  // namespace quarn::periphery_test
