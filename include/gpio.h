// General-purpose I/O lines: a controller fills a gpiochip and registers
// it; each line then has one global number (0 to 511) and one descriptor.
// Consumers request lines, set their direction and read and drive them
// (active-low, open-drain and open-source applied), by descriptor or by
// number; user space reaches them through /sys/class/gpio.
//
// Calls that return a descriptor return a valid one or an error pointer.
// The value and direction calls need no lock (the flags change with atomic
// bit operations); the "cansleep" forms are for contexts that may sleep.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct device;
struct module;
struct seq_file;
struct gpiochip;
struct fwnode_handle;

// One line. The library owns it.
struct gpio_descriptor {
	gpiochip *chip;	     // null once the chip is removed
	unsigned long flags;  // GPIOD_* bits, and the edge-poll node's id in bits 16-31
	const char *label;    // the consumer's name of the request
};

// Bits of gpio_descriptor::flags.
constexpr unsigned int GPIOD_REQUESTED = 0;
constexpr unsigned int GPIOD_IS_OUTPUT = 1;
constexpr unsigned int GPIOD_EXPORTED = 2;
constexpr unsigned int GPIOD_SYSFS_OWNED = 3;  // exported through /sys/class/gpio/export
constexpr unsigned int GPIOD_TRIGGER_FALLING = 4;
constexpr unsigned int GPIOD_TRIGGER_RISING = 5;
constexpr unsigned int GPIOD_ACTIVE_LOW = 6;
constexpr unsigned int GPIOD_OPEN_DRAIN = 7;   // never driven high: 1 means input
constexpr unsigned int GPIOD_OPEN_SOURCE = 8;  // never driven low: 0 means input
constexpr unsigned int GPIOD_USED_AS_IRQ = 9;
constexpr unsigned int GPIOD_DIRECTION_CHANGEABLE = 10;
constexpr unsigned int GPIOD_HOGGED = 11;
constexpr unsigned int GPIOD_POLL_ID_SHIFT = 16;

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
	const char *const *line_names;	// optional names of the sysfs line devices
	bool may_sleep;
	bool sysfs_exported;
};

constexpr int GPIO_NUMBERS = 512;
inline bool gpio_is_valid(int number) { return number >= 0 && number < GPIO_NUMBERS; }

// ---- Chips ----------------------------------------------------------------------------

int gpiochip_add(gpiochip *chip);
void gpiochip_remove(gpiochip *chip);
gpiochip *gpiochip_find(void *data, bool (*match)(gpiochip *chip, void *data));
const char *gpiochip_is_requested(gpiochip *chip, unsigned int offset);
gpio_descriptor *gpiochip_request_own_desc(gpiochip *chip, u16 offset, const char *label);
void gpiochip_free_own_desc(gpio_descriptor *desc);
int gpiochip_lock_as_irq(gpiochip *chip, unsigned int offset);
void gpiochip_unlock_as_irq(gpiochip *chip, unsigned int offset);

// ---- Descriptors ------------------------------------------------------------------------

gpio_descriptor *gpio_to_desc(unsigned int gpio);
int desc_to_gpio(const gpio_descriptor *desc);
gpiochip *gpiod_to_chip(const gpio_descriptor *desc);

int gpiod_request(gpio_descriptor *desc, const char *label);
void gpiod_put(gpio_descriptor *desc);
int gpiod_get_direction(gpio_descriptor *desc);
int gpiod_direction_input(gpio_descriptor *desc);
int gpiod_direction_output_raw(gpio_descriptor *desc, int value);
int gpiod_direction_output(gpio_descriptor *desc, int value);

// The line's level as the controller reads it (0 or 1), ignoring active-low.
int gpiod_get_raw_value(const gpio_descriptor *desc);
int gpiod_get_value(const gpio_descriptor *desc);
void gpiod_set_raw_value(gpio_descriptor *desc, int value);
void gpiod_set_value(gpio_descriptor *desc, int value);
inline int gpiod_get_raw_value_cansleep(const gpio_descriptor *desc) { return gpiod_get_raw_value(desc); }
inline int gpiod_get_value_cansleep(const gpio_descriptor *desc) { return gpiod_get_value(desc); }
inline void gpiod_set_raw_value_cansleep(gpio_descriptor *desc, int value) { gpiod_set_raw_value(desc, value); }
inline void gpiod_set_value_cansleep(gpio_descriptor *desc, int value) { gpiod_set_value(desc, value); }
void gpiod_set_raw_array(unsigned int count, gpio_descriptor **descs, int *values);
void gpiod_set_array(unsigned int count, gpio_descriptor **descs, int *values);
inline void gpiod_set_raw_array_cansleep(unsigned int count, gpio_descriptor **descs, int *values)
{
	gpiod_set_raw_array(count, descs, values);
}
inline void gpiod_set_array_cansleep(unsigned int count, gpio_descriptor **descs, int *values)
{
	gpiod_set_array(count, descs, values);
}
int gpiod_cansleep(const gpio_descriptor *desc);
int gpiod_is_active_low(const gpio_descriptor *desc);
int gpiod_set_debounce(gpio_descriptor *desc, unsigned int usecs);
int gpiod_to_irq(const gpio_descriptor *desc);

// ---- Lookup by device and function ---------------------------------------------------------

// Direction flags of the lookups.
constexpr unsigned int GPIOD_FLAGS_BIT_DIR_SET = 0x1;
constexpr unsigned int GPIOD_FLAGS_BIT_DIR_OUT = 0x2;
constexpr unsigned int GPIOD_FLAGS_BIT_DIR_VAL = 0x4;
constexpr unsigned int GPIOD_ASIS = 0;
constexpr unsigned int GPIOD_IN = GPIOD_FLAGS_BIT_DIR_SET;
constexpr unsigned int GPIOD_OUT_LOW = GPIOD_FLAGS_BIT_DIR_SET | GPIOD_FLAGS_BIT_DIR_OUT;
constexpr unsigned int GPIOD_OUT_HIGH = GPIOD_OUT_LOW | GPIOD_FLAGS_BIT_DIR_VAL;

// Flags of a lookup entry.
constexpr unsigned int GPIO_LOOKUP_ACTIVE_LOW = 0x1;
constexpr unsigned int GPIO_LOOKUP_OPEN_DRAIN = 0x2;
constexpr unsigned int GPIO_LOOKUP_OPEN_SOURCE = 0x4;

struct gpio_lookup_entry {
	const char *chip_label;	 // null ends the table
	u16 chip_offset;
	const char *consumer;  // function name, or null for any
	unsigned int index;
	unsigned int flags;
};

struct gpio_lookup_table {
	list_link list;
	const char *dev_id;  // device name, or null
	gpio_lookup_entry *table;
};

void gpiod_add_lookup_table(gpio_lookup_table *table);
void gpiod_remove_lookup_table(gpio_lookup_table *table);

struct gpio_descs {
	unsigned int ndescs;
	gpio_descriptor *desc[];
};

gpio_descriptor *__gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned int flags);
gpio_descriptor *__gpiod_get(device *dev, const char *con_id, unsigned int flags);
gpio_descriptor *__gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, unsigned int flags);
gpio_descriptor *__gpiod_get_optional(device *dev, const char *con_id, unsigned int flags);
int gpiod_count(device *dev, const char *con_id);
gpio_descs *gpiod_get_array(device *dev, const char *con_id, unsigned int flags);
gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, unsigned int flags);
void gpiod_put_array(gpio_descs *descs);
gpio_descriptor *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *propname);

// ---- sysfs ------------------------------------------------------------------------------

int gpiod_export(gpio_descriptor *desc, bool direction_may_change);
int gpiod_export_link(device *dev, const char *name, gpio_descriptor *desc);
int gpiod_sysfs_set_active_low(gpio_descriptor *desc, int value);
void gpiod_unexport(gpio_descriptor *desc);

// ---- By number --------------------------------------------------------------------------

// Flags of gpio_request_one.
constexpr unsigned long GPIOF_DIR_IN = 0x01;
constexpr unsigned long GPIOF_INIT_HIGH = 0x02;
constexpr unsigned long GPIOF_ACTIVE_LOW = 0x04;
constexpr unsigned long GPIOF_OPEN_DRAIN = 0x08;
constexpr unsigned long GPIOF_OPEN_SOURCE = 0x10;
constexpr unsigned long GPIOF_EXPORT = 0x20;
constexpr unsigned long GPIOF_EXPORT_CHANGEABLE = 0x40;

struct gpio_request_entry {
	unsigned int gpio;
	unsigned long flags;
	const char *label;
};

// -EPROBE_DEFER for a valid number no chip covers yet.
int gpio_request(unsigned int gpio, const char *label);
int gpio_request_one(unsigned int gpio, unsigned long flags, const char *label);
void gpio_free(unsigned int gpio);
int gpio_request_array(const gpio_request_entry *array, size_t num);
void gpio_free_array(const gpio_request_entry *array, size_t num);

// The number-based value and direction calls work on the raw level.
int gpio_get_value(unsigned int gpio);
void gpio_set_value(unsigned int gpio, int value);
inline int gpio_direction_input(unsigned int gpio) { return gpiod_direction_input(gpio_to_desc(gpio)); }
inline int gpio_direction_output(unsigned int gpio, int value)
{
	return gpiod_direction_output_raw(gpio_to_desc(gpio), value);
}
inline int gpio_to_irq(unsigned int gpio) { return gpiod_to_irq(gpio_to_desc(gpio)); }

// ---- Tied to a device's managed resources -------------------------------------------------

gpio_descriptor *__devm_gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned int flags);
gpio_descriptor *__devm_gpiod_get(device *dev, const char *con_id, unsigned int flags);
gpio_descriptor *__devm_gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx,
						 unsigned int flags);
gpio_descriptor *__devm_gpiod_get_optional(device *dev, const char *con_id, unsigned int flags);
gpio_descriptor *devm_get_gpiod_from_child(device *dev, const char *con_id, fwnode_handle *child);
gpio_descs *devm_gpiod_get_array(device *dev, const char *con_id, unsigned int flags);
gpio_descs *devm_gpiod_get_array_optional(device *dev, const char *con_id, unsigned int flags);
void devm_gpiod_put(device *dev, gpio_descriptor *desc);
void devm_gpiod_put_array(device *dev, gpio_descs *descs);
int devm_gpio_request(device *dev, unsigned int gpio, const char *label);
int devm_gpio_request_one(device *dev, unsigned int gpio, unsigned long flags, const char *label);
void devm_gpio_free(device *dev, unsigned int gpio);

}  // namespace quarn
