// Controls for the host stand-ins of the numbers library's neighbours:
// the entropy pool, the timer wheel, the processor registers, the current
// task and the module loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {
struct wheel_timer;
struct module;
}

namespace fake_numbers {

// get_random_bytes hands out these bytes in order, then zeros.
void set_random_bytes(const std::vector<uint8_t> &bytes);
size_t random_bytes_taken();

// The last timer armed with mod_timer, its expiry and its slack.
struct armed_timer {
	quarn::wheel_timer *timer = nullptr;
	unsigned long expires = 0;
	int slack = -1;
	int arm_count = 0;
};
armed_timer &last_timer();

// CP0 register values seen by the accessors; tlb holds the entries that
// cp0_tlb_read returns for each Index.
struct tlb_entry {
	uint32_t pagemask, entryhi, entrylo0, entrylo1;
};
struct cp0_registers {
	uint32_t prid = 0x00018448, count = 0x12345678, random = 0x1F, config1 = 15u << 25;
	uint32_t index = 0, entryhi = 0, entrylo0 = 0, entrylo1 = 0, pagemask = 0;
	std::vector<tlb_entry> tlb;
};
cp0_registers &cp0();

// The loop count of the last __delay, and how many calls were made.
unsigned long last_delay_loops();
int delay_calls();

// The console hooks the oops-mode switch calls.
int console_unblank_calls();
int reader_wakeup_calls();

// The current task's command name.
void set_current_comm(const char *comm);

// Module requests made by name, and whether try_module_get succeeds.
std::vector<std::string> &module_requests();
void set_module_get_fails(bool fails);
int module_references();

}  // namespace fake_numbers
