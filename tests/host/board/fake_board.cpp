/*
 * Records what the board code asks of the kernel and answers with values the tests choose, so that
 * code can run on the host. Variables in fake_board carry the traffic both ways: a test sets a
 * register or a result, calls the board code, then reads back what was recorded. The interrupt
 * entry and exit counters decide whether a handled line is recorded at all, and panic() leaves by
 * exception so that a test can catch it. The state is global, so reset() has to run before a test
 * relies on empty records.
 */
#include "../kernel_errno.h"

#include "fake_board.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "../fakes.h"
#include "gpio.h"
#include "ioport.h"
#include "irq.h"
#include "mm.h"
#include "mount_root.h"
#include "panic.h"
#include "platform_device.h"
#include "sections.h"
#include "seq_file.h"
#include "setup.h"

namespace fake_board {

quarn::u32 cp0_status, cp0_cause;
std::vector<unsigned int> handled_lines;
int irq_enters, irq_exits;
std::vector<std::string> bootmem_calls;
// Returned by bootmem_node_init as the size of the bitmap; 1024 reappears as 0x400 in the
// reservation the board makes afterwards.
unsigned long bootmap_bytes = 1024;
void *ioremap_result;
quarn::u32 ioremap_phys;
unsigned long ioremap_size, ioremap_flags;
std::vector<quarn::platform_device *> registered_devices;
int platform_add_result;
unsigned int gpio_lookup_line = 8;
int gpio_line_level;

std::string log_text()
{
	std::string out;
	const std::string &log = fakes::kernel_log();
	// A level marker is the byte 1 and the character after it, and both are dropped. A byte 1 at
	// the very end of the log has no partner and is kept.
	for (size_t i = 0; i < log.size(); i++) {
		if (log[i] == '\001' && i + 1 < log.size()) {
			i++;
			continue;
		}
		out += log[i];
	}
	return out;
}

// bootmap_bytes, ioremap_result and the recorded __ioremap arguments keep their values here, so a
// test that changes them must put them back itself.
void reset()
{
	cp0_status = cp0_cause = 0;
	handled_lines.clear();
	irq_enters = irq_exits = 0;
	bootmem_calls.clear();
	registered_devices.clear();
	platform_add_result = 0;
	gpio_lookup_line = 8;
	gpio_line_level = 0;
	fakes::clear_kernel_log();
}

namespace {
// Text beyond 255 characters is cut off. The # flag prints zero as a plain 0 without 0x, and the
// tests' expected call strings depend on that.
std::string format(const char *fmt, ...)
{
	char text[256];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	return text;
}
}  // namespace

}  // namespace fake_board

// The image as the linker would lay it out, and the loader's registers.
unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;
char embedded_cmdline_text[1040];
char image_base[4], text_start[4], text_end[4], data_end[4], zero_area_end[4];

namespace quarn {

using namespace fake_board;

char boot_cmdline_text[COMMAND_LINE_SIZE];
unsigned long min_low_pfn, max_low_pfn, max_pfn;
resource iomem_resource;
memblock_state memblock;
// The GPIO library: the bank's registration is not under test here; a
// line looked up reads its level from gpio_line_level.
int gpiochip_add(gpiochip *) { return 0; }
gpio_descriptor *gpio_to_desc(unsigned int gpio)
{
	static gpio_descriptor line;
	return gpio == gpio_lookup_line ? &line : nullptr;
}
int gpiod_get_raw_value(const gpio_descriptor *) { return gpio_line_level; }
dev_t root_device_number;

u32 cp0_read_status() { return cp0_status; }
void cp0_write_status(u32 value) { cp0_status = value; }
u32 cp0_read_cause() { return cp0_cause; }
void cp0_write_cause(u32 value) { cp0_cause = value; }

void irq_enter_hardirq_context() { irq_enters++; }
void irq_exit_hardirq_context() { irq_exits++; }
int generic_handle_irq(unsigned int line)
{
	// Only inside the bracket does the core see the line.
	if (irq_enters == irq_exits + 1)
		handled_lines.push_back(line);
	return 0;
}

int seq_printf(seq_file *file, const char *fmt, ...)
{
	// The file pointer must really be the address of a std::string, because the text is appended
	// through a cast.
	char text[256];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	*reinterpret_cast<std::string *>(file) += text;
	return 0;
}

void panic(const char *fmt, ...)
{
	char text[256];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	// Throwing keeps control from returning to the board code that gave up, and the message
	// travels to the test in the exception.
	throw panic_called{text};
}

void *__ioremap(u32 phys, unsigned long size, unsigned long flags)
{
	ioremap_phys = phys;
	ioremap_size = size;
	ioremap_flags = flags;
	return ioremap_result;
}

void *bootmem_alloc_or_panic(unsigned long size, unsigned long, unsigned long)
{
	return calloc(1, size);
}

unsigned long bootmem_node_init(int node, unsigned long mapstart, unsigned long start, unsigned long end)
{
	bootmem_calls.push_back(format("node_init %d %#lx %#lx %#lx", node, mapstart, start, end));
	return bootmap_bytes;
}
void bootmem_release_range(u32 addr, unsigned long size)
{
	bootmem_calls.push_back(format("release %#x %#lx", addr, size));
}
int bootmem_reserve_range(u32 addr, unsigned long size, int flags)
{
	bootmem_calls.push_back(format("reserve %#x %#lx %d", addr, size, flags));
	return 0;
}
int memblock_add_memory_on_node(u32 base, u32 size, int node)
{
	bootmem_calls.push_back(format("memblock %#x %#x %d", base, size, node));
	return 0;
}

int platform_add_devices(platform_device **devs, int num)
{
	// Only the pointers are copied, so the devices must still exist when a test looks at them.
	fake_board::registered_devices.assign(devs, devs + num);
	return fake_board::platform_add_result;
}

}  // namespace quarn

namespace quarn {

// The resource tree is not linked: registration always succeeds.
int request_resource(resource *, resource *) { return 0; }

}  // namespace quarn
