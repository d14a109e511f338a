// General-purpose I/O lines as controller drivers and consumers see them:
// a controller fills a gpiochip and registers it; each line then has one
// global number and one descriptor. The GPIO library provides the bodies.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct device;
struct module;
struct seq_file;
struct gpiochip;

// One line. The library owns it; flags change with atomic bit operations.
struct gpio_descriptor {
	gpiochip *chip;
	unsigned long flags;
	const char *label;
};

// A controller's lines. The driver fills the label, the operations, base
// and ngpio; the library owns chip_link, lines and sysfs_exported. Every
// operation is optional and gets the line's offset within the chip.
struct gpiochip {
	const char *label;
	device *dev;
	module *owner;
	list_link chip_link;
	int (*request)(gpiochip *chip, unsigned int offset);
	void (*release)(gpiochip *chip, unsigned int offset);
	int (*query_direction)(gpiochip *chip, unsigned int offset);  // 1 input, 0 output
	int (*direction_input)(gpiochip *chip, unsigned int offset);
	int (*direction_output)(gpiochip *chip, unsigned int offset, int value);
	int (*get)(gpiochip *chip, unsigned int offset);  // any non-zero level counts as 1
	void (*set)(gpiochip *chip, unsigned int offset, int value);
	void (*set_many)(gpiochip *chip, unsigned long *mask, unsigned long *bits);
	int (*debounce)(gpiochip *chip, unsigned int offset, unsigned int usecs);
	int (*irq_of_line)(gpiochip *chip, unsigned int offset);
	void (*debug_show)(seq_file *file, gpiochip *chip);
	int base;  // first global number; negative: the library chooses
	u16 ngpio;
	gpio_descriptor *lines;
	const char *const *line_names;
	bool may_sleep;
	bool sysfs_exported;
};

int gpiochip_add(gpiochip *chip);
gpio_descriptor *gpio_to_desc(unsigned int gpio);
// The line's level as the controller reads it, ignoring active-low.
int gpiod_get_raw_value(const gpio_descriptor *desc);

}  // namespace quarn
