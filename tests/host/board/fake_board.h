// Host stand-ins for what the board code touches: the coprocessor-0 status
// and cause registers, the interrupt core, boot memory and the image's
// linker symbols. Each test resets them with fake_board::reset().
#pragma once

#include <string>
#include <vector>

#include "types.h"

namespace quarn {
struct platform_device;
}

namespace fake_board {

extern quarn::u32 cp0_status, cp0_cause;

// Lines handed to generic_handle_irq, and whether each was bracketed by
// the hard-interrupt entry and exit.
extern std::vector<unsigned int> handled_lines;
extern int irq_enters, irq_exits;

// Boot-memory calls as text, e.g. "node_init 0 512 0 8191".
extern std::vector<std::string> bootmem_calls;
extern unsigned long bootmap_bytes;

// What __ioremap hands out (null: the mapping fails), and what it was asked.
extern void *ioremap_result;
extern quarn::u32 ioremap_phys;
extern unsigned long ioremap_size, ioremap_flags;

// The devices the board handed to platform_add_devices, and what it
// answers.
extern std::vector<quarn::platform_device *> registered_devices;
extern int platform_add_result;

// The one GPIO line gpio_to_desc finds, and the level it reads.
extern unsigned int gpio_lookup_line;
extern int gpio_line_level;

// The kernel log without its level markers.
std::string log_text();

void reset();

// panic() throws this with the message.
struct panic_called {
	std::string message;
};

}  // namespace fake_board
