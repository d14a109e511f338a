// The GPIO library: chips in the global number space (0 to 511, sorted by
// base), one descriptor per line, requests, directions and values with
// active-low, open-drain and open-source semantics, several lines set at
// once, and the lookup of lines by device and function name.
#include "gpiolib.h"

#include "device.h"
#include "err.h"
#include "errno.h"
#include "module.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"
#include "string.h"

namespace quarn {

// Lets drivers claim GPIO lines and drive or read them through chip callbacks. gpiochip_add gives
// a chip its number range and its descriptors. A consumer then gets a line through
// __gpiod_get_index, which goes from device name to lookup table to chip, requests the line,
// applies the table's polarity and drive flags and sets the direction. Logical values are inverted
// for active-low lines before they reach the raw layer, which calls the chip. gpio_table_lock
// guards changes to the chip list and the claiming of lines, and is dropped around the chip's
// request and release callbacks; gpio_lookup_lock guards the list of lookup tables.
DEFINE_SPINLOCK(gpio_table_lock);

namespace {

// Kept in ascending order of base with no overlapping ranges. gpiochip_find_base and
// gpiochip_add_to_list both depend on that order.
LIST_HEAD(gpio_chips);
DEFINE_MUTEX(gpio_lookup_lock);
LIST_HEAD(gpio_lookup_list);

gpiochip *gpio_chip_of(list_link *link) { return container_of(link, &gpiochip::chip_link); }

// A line nobody has requested has a null label, so messages print a question mark for it.
const char *desc_label(const gpio_descriptor *desc) { return desc->label ? desc->label : "?"; }

#define gpiod_warn_missing(desc, what, func)                                                            \
	pr_warn("gpio-%d (%s): %s: missing %s operations\n", desc_to_gpio(desc), desc_label(desc), func, what)

// A null descriptor or one whose chip went: logged, -EINVAL.
bool gpiod_invalid(const gpio_descriptor *desc, const char *func)
{
	if (desc && desc->chip)
		return false;
	pr_warn("%s: invalid GPIO\n", func);
	return true;
}

// The highest free range of ngpio numbers, or -ENOSPC. Lock held.
int gpiochip_find_base(int ngpio)
{
	int base = GPIO_NUMBERS - ngpio;
	// Walks down from the top and stops at the first gap that fits. With 512 numbers and ngpio 32,
	// base starts at 480. A chip at 480..511 pushes it to 448, and a next chip at 400..415 ends at
	// 416, which is not above 448, so 448 is the answer.
	for (list_link *pos = gpio_chips.prev; pos != &gpio_chips; pos = pos->prev) {
		gpiochip *chip = gpio_chip_of(pos);
		if (chip->base + chip->ngpio <= base)
			break;
		base = chip->base - ngpio;
	}
	// A base pushed below 0 means that no gap was large enough.
	if (!gpio_is_valid(base)) {
		pr_err("%s: cannot find free range\n", "gpiochip_find_base");
		return -ENOSPC;
	}
	return base;
}

// Enters the chip before the first one above its range. Lock held.
int gpiochip_add_to_list(gpiochip *chip)
{
	list_link *pos = gpio_chips.next;
	while (pos != &gpio_chips && gpio_chip_of(pos)->base < chip->base + chip->ngpio)
		pos = pos->next;
	// One neighbour is enough to check. The walk passes every chip that starts below the new
	// chip's end, so an overlapping chip ends up as prev. Adding 32..47 between 0..31 and 64..95
	// stops at 64, and prev ends at 32, which does not exceed 32. A chip starting at 40 would be
	// passed, become prev and give -EBUSY.
	if (pos->prev != &gpio_chips) {
		gpiochip *prev = gpio_chip_of(pos->prev);
		if (prev->base + prev->ngpio > chip->base) {
			dev_err(chip->dev, "GPIO integer space overlap, cannot add chip\n");
			return -EBUSY;
		}
	}
	list_add_tail(&chip->chip_link, pos);
	return 0;
}

// Call without gpio_table_lock: the release path through __gpiod_free takes it. The lines array
// must still exist, so this comes before it is freed.
void gpiochip_free_hogs(gpiochip *chip)
{
	for (unsigned int i = 0; i < chip->ngpio; i++)
		if (test_bit(GPIOD_HOGGED, &chip->lines[i].flags))
			gpiochip_free_own_desc(&chip->lines[i]);
}

// ---- Driving levels ------------------------------------------------------------------------

// Open drain: 1 floats the line (input), 0 drives it low.
void gpio_set_open_drain_value(gpio_descriptor *desc, int value)
{
	gpiochip *chip = desc->chip;
	unsigned int offset = gpio_chip_hwgpio(desc);
	int err;
	if (value) {
		// The output flag changes only when the callback reports success, so it keeps describing
		// the last direction that took effect. gpiochip_lock_as_irq relies on it: a floating line
		// can be locked as an interrupt, one driven low cannot.
		err = chip->direction_input(chip, offset);
		if (!err)
			clear_bit(GPIOD_IS_OUTPUT, &desc->flags);
	} else {
		err = chip->direction_output(chip, offset, 0);
		if (!err)
			set_bit(GPIOD_IS_OUTPUT, &desc->flags);
	}
	if (err < 0)
		pr_err("gpio-%d (%s): %s: Error in set_value for open drain err %d\n", desc_to_gpio(desc),
		       desc_label(desc), "_gpio_set_open_drain_value", err);
}

// Open source: 1 drives the line high, 0 floats it.
void gpio_set_open_source_value(gpio_descriptor *desc, int value)
{
	gpiochip *chip = desc->chip;
	unsigned int offset = gpio_chip_hwgpio(desc);
	int err;
	if (value) {
		// The direction call carries the level with it, so no separate set() is needed to go from
		// floating to high.
		err = chip->direction_output(chip, offset, 1);
		if (!err)
			set_bit(GPIOD_IS_OUTPUT, &desc->flags);
	} else {
		err = chip->direction_input(chip, offset);
		if (!err)
			clear_bit(GPIOD_IS_OUTPUT, &desc->flags);
	}
	if (err < 0)
		pr_err("gpio-%d (%s): %s: Error in set_value for open source err %d\n", desc_to_gpio(desc),
		       desc_label(desc), "_gpio_set_open_source_value", err);
}

// value is 0 or 1, active-low already applied. Lines driven by their
// direction go their own way; the others end in the chip's set.
void gpiod_set_raw_value_commit(gpio_descriptor *desc, int value)
{
	// One mask test covers both flags, so an ordinary push-pull line pays for a single branch. If
	// both flags are set, open drain wins.
	constexpr unsigned long by_direction = 1ul << GPIOD_OPEN_DRAIN | 1ul << GPIOD_OPEN_SOURCE;
	if (__builtin_expect(desc->flags & by_direction, 0)) {
		if (test_bit(GPIOD_OPEN_DRAIN, &desc->flags))
			gpio_set_open_drain_value(desc, value);
		else
			gpio_set_open_source_value(desc, value);
		return;
	}
	desc->chip->set(desc->chip, gpio_chip_hwgpio(desc), value);
}

// One bit for each possible offset, whatever the size of the chip. With 512 numbers and 4-byte
// longs this is 16 words, so the two bitmaps below take 128 bytes of stack.
constexpr unsigned int BITMAP_WORDS = GPIO_NUMBERS / (8 * sizeof(unsigned long));

// The lines of one chip at a time, each run in one call where the chip can.
void gpiod_set_array_value_priv(bool raw, unsigned int count, gpio_descriptor **descs, int *values)
{
	unsigned int i = 0;
	// Only neighbours in the array are grouped. Lines of chips A, A, B, A make three batches, the
	// last A on its own, so callers who want one call per chip must keep its lines together. The
	// inner loop advances i.
	while (i < count) {
		gpiochip *chip = descs[i]->chip;
		unsigned long mask[BITMAP_WORDS] = {}, bits[BITMAP_WORDS] = {};
		int counted = 0;
		do {
			gpio_descriptor *desc = descs[i];
			unsigned int hwgpio = gpio_chip_hwgpio(desc);
			// Any nonzero value counts as 1 before the inversion: 5 on an active-low line becomes
			// 1 and then 0. Without that step the bitmaps and callbacks would see mixed values.
			int value = values[i] ? 1 : 0;
			if (!raw && test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
				value = !value;
			// These lines change at once, while the ordinary ones wait for the end of the batch,
			// so levels do not necessarily change in array order.
			if (test_bit(GPIOD_OPEN_DRAIN, &desc->flags)) {
				gpio_set_open_drain_value(desc, value);
			} else if (test_bit(GPIOD_OPEN_SOURCE, &desc->flags)) {
				gpio_set_open_source_value(desc, value);
			} else if (hwgpio < GPIO_NUMBERS) {
				__set_bit(hwgpio, mask);
				// The clear matters when the same line appears twice in a batch: the last value
				// wins instead of an earlier 1 staying set.
				if (value)
					__set_bit(hwgpio, bits);
				else
					__clear_bit(hwgpio, bits);
				counted++;
			}
			i++;
		} while (i < count && descs[i]->chip == chip);
		// A batch made up of open-drain and open-source lines has already been dealt with and
		// leaves nothing to write.
		if (!counted)
			continue;
		if (chip->set_many) {
			// A bit in bits has meaning only where mask is set; a 0 elsewhere does not ask for a
			// low level.
			chip->set_many(chip, mask, bits);
			continue;
		}
		for (unsigned int w = 0; w < BITMAP_WORDS; w++) {
			if (!mask[w])
				continue;
			for (unsigned int b = 0; b < 8 * sizeof(unsigned long); b++) {
				// Turns word and bit back into a line offset: with 4-byte longs, word 1 and bit 3
				// give 35. Lines are therefore set in ascending offset order, not in array order.
				unsigned int nr = w * 8 * static_cast<unsigned int>(sizeof(unsigned long)) + b;
				if (test_bit(nr, mask))
					chip->set(chip, nr, test_bit(nr, bits));
			}
		}
	}
}

// ---- Lookup tables ----------------------------------------------------------------------------

gpio_lookup_table *gpiod_find_lookup_table(device *dev)
{
	const char *dev_id = dev ? dev_name(dev) : nullptr;
	mutex_lock(&gpio_lookup_lock);
	gpio_lookup_table *table;
	list_for_each_entry(table, &gpio_lookup_list, list) {
		// Two names are compared as text. If either is null, the pointers are compared, which
		// matches only when both are null: a table without dev_id serves lookups without a device.
		// The first match is returned, so a second table for the same device is not consulted.
		if (table->dev_id && dev_id ? !strcmp(table->dev_id, dev_id) : table->dev_id == dev_id) {
			mutex_unlock(&gpio_lookup_lock);
			return table;
		}
	}
	mutex_unlock(&gpio_lookup_lock);
	return nullptr;
}

bool chip_label_is(gpiochip *chip, void *label) { return chip->label && !strcmp(chip->label, static_cast<char *>(label)); }

gpio_descriptor *gpiod_find(device *dev, const char *con_id, unsigned int idx, unsigned int *flags)
{
	gpio_lookup_table *table = gpiod_find_lookup_table(dev);
	if (!table)
		return static_cast<gpio_descriptor *>(ERR_PTR(-ENOENT));
	// The table ends at an entry with a null chip_label.
	for (gpio_lookup_entry *p = table->table; p->chip_label; p++) {
		if (p->index != idx)
			continue;
		// An entry without a consumer matches any con_id, even null, while a named entry needs the
		// same name. The first fitting entry decides, so a nameless entry placed early hides a
		// named one with the same index after it.
		if (p->consumer && (!con_id || strcmp(p->consumer, con_id)))
			continue;
		gpiochip *chip = gpiochip_find(const_cast<char *>(p->chip_label), chip_label_is);
		if (!chip) {
			pr_err("cannot find GPIO chip %s\n", p->chip_label);
			return static_cast<gpio_descriptor *>(ERR_PTR(-ENODEV));
		}
		if (p->chip_offset >= chip->ngpio) {
			pr_err("requested GPIO %d is out of range [0..%d] for chip %s\n", idx, chip->ngpio, chip->label);
			return static_cast<gpio_descriptor *>(ERR_PTR(-EINVAL));
		}
		*flags = p->flags;
		return &chip->lines[p->chip_offset];
	}
	return static_cast<gpio_descriptor *>(ERR_PTR(-ENOENT));
}

gpio_descriptor *optional(gpio_descriptor *desc)
{
	// -ENOENT means that no table or entry describes the line, which an optional line may lack.
	// Other errors, such as -ENODEV for a described line whose chip is not registered, still reach
	// the caller.
	return IS_ERR(desc) && PTR_ERR(desc) == -ENOENT ? nullptr : desc;
}

}  // namespace

// ---- Chips --------------------------------------------------------------------------------

int gpiochip_add(gpiochip *chip)
{
	// Allocated before the lock is taken because a GFP_KERNEL allocation may sleep.
	auto *lines = static_cast<gpio_descriptor *>(kcalloc(chip->ngpio, sizeof(gpio_descriptor), GFP_KERNEL));
	int base = chip->base;
	int status = lines ? 0 : -ENOMEM;
	if (lines) {
		unsigned long flags;
		spin_lock_irqsave(&gpio_table_lock, flags);
		// A negative base asks for a range to be chosen. Choosing and entering it happen under one
		// hold of the lock, otherwise another chip could take the range in between.
		if (base < 0) {
			base = gpiochip_find_base(chip->ngpio);
			if (base >= 0)
				chip->base = base;
			else
				status = base;
		}
		if (!status)
			status = gpiochip_add_to_list(chip);
		if (!status) {
			// Lines of a chip that cannot read are outputs.
			for (unsigned int i = 0; i < chip->ngpio; i++) {
				// Filled in before the lock is released, so whoever finds the chip on the list
				// also finds complete descriptors.
				lines[i].chip = chip;
				lines[i].flags = chip->direction_input ? 0 : 1ul << GPIOD_IS_OUTPUT;
			}
			chip->lines = lines;
		}
		spin_unlock_irqrestore(&gpio_table_lock, flags);
	}
	if (!status) {
		status = gpiochip_sysfs_add(chip);
		if (status) {
			// Undoes the registration: hogs are released while the descriptors still exist, then
			// the chip leaves the list. The array itself is freed on the common error path below.
			gpiochip_free_hogs(chip);
			unsigned long flags;
			spin_lock_irqsave(&gpio_table_lock, flags);
			list_del(&chip->chip_link);
			spin_unlock_irqrestore(&gpio_table_lock, flags);
			chip->lines = nullptr;
		}
	}
	if (status) {
		kfree(lines);
		pr_err("%s: GPIOs %d..%d (%s) failed to register\n", "gpiochip_add", base, base + chip->ngpio - 1,
		       chip->label ? chip->label : "generic");
	}
	return status;
}

void gpiochip_remove(gpiochip *chip)
{
	gpiochip_sysfs_remove(chip);
	// Hogs go before the loop below, which would otherwise report them as lines still requested.
	gpiochip_free_hogs(chip);
	unsigned long flags;
	spin_lock_irqsave(&gpio_table_lock, flags);
	for (unsigned int i = 0; i < chip->ngpio; i++) {
		gpio_descriptor *desc = &chip->lines[i];
		desc->chip = nullptr;
		if (test_bit(GPIOD_REQUESTED, &desc->flags))
			dev_crit(chip->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");
	}
	list_del(&chip->chip_link);
	spin_unlock_irqrestore(&gpio_table_lock, flags);
	kfree(chip->lines);
	chip->lines = nullptr;
}

// Returns the matching chip with the lowest base, or null. match runs with gpio_table_lock held
// and interrupts off, so it must neither sleep nor take that lock.
gpiochip *gpiochip_find(void *data, bool (*match)(gpiochip *chip, void *data))
{
	gpiochip *found = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&gpio_table_lock, flags);
	list_link *pos;
	list_for_each(pos, &gpio_chips) {
		if (match(gpio_chip_of(pos), data)) {
			found = gpio_chip_of(pos);
			break;
		}
	}
	spin_unlock_irqrestore(&gpio_table_lock, flags);
	return found;
}

const char *gpiochip_is_requested(gpiochip *chip, unsigned int offset)
{
	if (offset >= chip->ngpio)
		return nullptr;
	gpio_descriptor *desc = &chip->lines[offset];
	// __gpiod_request fills in a label even when it is given none, so a null result means not
	// requested or out of range.
	return test_bit(GPIOD_REQUESTED, &desc->flags) ? desc->label : nullptr;
}

gpio_descriptor *gpiochip_request_own_desc(gpiochip *chip, u16 offset, const char *label)
{
	if (offset >= chip->ngpio) {
		pr_err("GPIO chip %s: failed to get GPIO descriptor\n", chip->label);
		return static_cast<gpio_descriptor *>(ERR_PTR(-EINVAL));
	}
	gpio_descriptor *desc = &chip->lines[offset];
	// Takes no reference on the chip's module, unlike gpiod_request. Release such a line with
	// gpiochip_free_own_desc; gpiod_put would drop a reference that was never taken.
	int err = __gpiod_request(desc, label);
	return err < 0 ? static_cast<gpio_descriptor *>(ERR_PTR(err)) : desc;
}

void gpiochip_free_own_desc(gpio_descriptor *desc)
{
	if (desc)
		__gpiod_free(desc);
}

int gpiochip_lock_as_irq(gpiochip *chip, unsigned int offset)
{
	if (offset >= chip->ngpio)
		return -EINVAL;
	gpio_descriptor *desc = &chip->lines[offset];
	// Works together with _gpiod_direction_output_raw, which refuses to make a line an output
	// while GPIOD_USED_AS_IRQ is set.
	if (test_bit(GPIOD_IS_OUTPUT, &desc->flags)) {
		pr_err("GPIO chip %s: %s: tried to flag a GPIO set as output for IRQ\n", chip->label,
		       "gpiochip_lock_as_irq");
		return -EIO;
	}
	set_bit(GPIOD_USED_AS_IRQ, &desc->flags);
	return 0;
}

void gpiochip_unlock_as_irq(gpiochip *chip, unsigned int offset)
{
	if (offset < chip->ngpio)
		clear_bit(GPIOD_USED_AS_IRQ, &chip->lines[offset].flags);
}

// ---- Numbers and descriptors ---------------------------------------------------------------------

// The walk takes no lock: the chip list changes only in process context
// with gpio_table_lock held (interrupts off), and on this one processor
// without kernel preemption a walk that does not sleep can neither
// interrupt such a change nor be interrupted by one. (The lock would only
// disable interrupts around it: that is a third of gpio_set_value.)
namespace {

inline gpiochip *gpio_chip_of_number(unsigned int gpio)
{
	for (list_link *pos = gpio_chips.next; pos != &gpio_chips; pos = pos->next) {
		gpiochip *chip = gpio_chip_of(pos);
		// One unsigned comparison checks both ends of the range. For base 32 and ngpio 16, number
		// 40 gives 8, which is inside, while number 10 wraps to a huge value and fails.
		if (__builtin_expect(gpio - static_cast<unsigned int>(chip->base) < chip->ngpio, 1))
			return chip;
	}
	return nullptr;
}

}  // namespace

gpio_descriptor *gpio_to_desc(unsigned int gpio)
{
	gpiochip *chip = gpio_chip_of_number(gpio);
	return chip ? &chip->lines[gpio - static_cast<unsigned int>(chip->base)] : nullptr;
}

int desc_to_gpio(const gpio_descriptor *desc) { return desc->chip->base + static_cast<int>(gpio_chip_hwgpio(desc)); }

gpiochip *gpiod_to_chip(const gpio_descriptor *desc) { return desc ? desc->chip : nullptr; }

// ---- Requests ---------------------------------------------------------------------------------

int __gpiod_request(gpio_descriptor *desc, const char *label)
{
	gpiochip *chip = desc->chip;
	unsigned long flags;
	spin_lock_irqsave(&gpio_table_lock, flags);
	// The bit is the claim on the line. It stays set while the lock is dropped for the chip's
	// request, so a second caller gets -EBUSY meanwhile.
	if (test_and_set_bit(GPIOD_REQUESTED, &desc->flags)) {
		spin_unlock_irqrestore(&gpio_table_lock, flags);
		return -EBUSY;
	}
	// Keeps the pointer, not a copy of the text, so the label must stay valid until the line is
	// freed.
	desc->label = label ? label : "?";
	if (chip->request) {
		// The chip's request may sleep.
		spin_unlock_irqrestore(&gpio_table_lock, flags);
		int status = chip->request(chip, gpio_chip_hwgpio(desc));
		spin_lock_irqsave(&gpio_table_lock, flags);
		if (status < 0) {
			desc->label = nullptr;
			clear_bit(GPIOD_REQUESTED, &desc->flags);
			spin_unlock_irqrestore(&gpio_table_lock, flags);
			return status;
		}
	}
	spin_unlock_irqrestore(&gpio_table_lock, flags);
	// Brings GPIOD_IS_OUTPUT in line with what the chip reports. The result is ignored: a failed
	// query leaves the flag as it was and does not fail the request.
	if (chip->query_direction)
		gpiod_get_direction(desc);
	return 0;
}

int gpiod_request(gpio_descriptor *desc, const char *label)
{
	if (!desc) {
		pr_warn("%s: invalid GPIO\n", "gpiod_request");
		return -EINVAL;
	}
	gpiochip *chip = desc->chip;
	// The reference keeps the chip's module loaded while the line is in use. It is given back
	// below if the request fails, otherwise by gpiod_put. -EPROBE_DEFER tells a driver to try
	// again later.
	if (!chip || !try_module_get(chip->owner))
		return -EPROBE_DEFER;
	int status = __gpiod_request(desc, label);
	if (status < 0)
		module_put(chip->owner);
	return status;
}

bool __gpiod_free(gpio_descriptor *desc)
{
	bool released = false;
	unsigned long flags;
	spin_lock_irqsave(&gpio_table_lock, flags);
	gpiochip *chip = desc->chip;
	if (chip && test_bit(GPIOD_REQUESTED, &desc->flags)) {
		if (chip->release) {
			// GPIOD_REQUESTED is still set while the lock is dropped, so nobody can claim the line
			// before the chip has released it.
			spin_unlock_irqrestore(&gpio_table_lock, flags);
			chip->release(chip, gpio_chip_hwgpio(desc));
			spin_lock_irqsave(&gpio_table_lock, flags);
		}
		desc->label = nullptr;
		// Polarity and drive mode belong to one request and must not leak into the next.
		// GPIOD_IS_OUTPUT and GPIOD_USED_AS_IRQ are left alone: freeing does not itself change the
		// direction, and the interrupt mark has its own unlock call.
		const unsigned int cleared[] = {GPIOD_ACTIVE_LOW, GPIOD_REQUESTED, GPIOD_OPEN_DRAIN, GPIOD_OPEN_SOURCE,
						GPIOD_HOGGED};
		for (unsigned int bit : cleared)
			clear_bit(bit, &desc->flags);
		released = true;
	}
	spin_unlock_irqrestore(&gpio_table_lock, flags);
	return released;
}

void gpiod_put(gpio_descriptor *desc)
{
	if (!desc)
		return;
	gpiod_unexport(desc);
	gpiochip *chip = desc->chip;
	// The module reference is dropped only if the line really was requested, so a put on an
	// unrequested line does not unbalance the count.
	if (__gpiod_free(desc))
		module_put(chip->owner);
}

// ---- Direction ----------------------------------------------------------------------------

int gpiod_get_direction(gpio_descriptor *desc)
{
	gpiochip *chip = gpiod_to_chip(desc);
	if (!chip || !chip->query_direction)
		return -EINVAL;
	int status = chip->query_direction(chip, gpio_chip_hwgpio(desc));
	// Positive means input and is reported as 1, zero means output. A negative error leaves the
	// flag untouched.
	if (status > 0) {
		status = 1;
		clear_bit(GPIOD_IS_OUTPUT, &desc->flags);
	} else if (status == 0) {
		set_bit(GPIOD_IS_OUTPUT, &desc->flags);
	}
	return status;
}

int gpiod_direction_input(gpio_descriptor *desc)
{
	if (gpiod_invalid(desc, "gpiod_direction_input"))
		return -EINVAL;
	gpiochip *chip = desc->chip;
	// An input needs get() as well. An open-drain line set to output 1 also arrives here, so on a
	// chip without get() that call fails with -EIO.
	if (!chip->get || !chip->direction_input) {
		gpiod_warn_missing(desc, "get() or direction_input()", "gpiod_direction_input");
		return -EIO;
	}
	int status = chip->direction_input(chip, gpio_chip_hwgpio(desc));
	if (status == 0)
		clear_bit(GPIOD_IS_OUTPUT, &desc->flags);
	return status;
}

namespace {

int _gpiod_direction_output_raw(gpio_descriptor *desc, int value)
{
	// Tested before the floating case below, so even an open-drain 1 is refused on a line locked
	// as an interrupt.
	if (test_bit(GPIOD_USED_AS_IRQ, &desc->flags)) {
		pr_err("gpio-%d (%s): %s: tried to set a GPIO tied to an IRQ as output\n", desc_to_gpio(desc),
		       desc_label(desc), "_gpiod_direction_output_raw");
		return -EIO;
	}
	// Driving a level the line must never drive: let it float instead.
	if ((value && test_bit(GPIOD_OPEN_DRAIN, &desc->flags)) || (!value && test_bit(GPIOD_OPEN_SOURCE, &desc->flags)))
		return gpiod_direction_input(desc);
	gpiochip *chip = desc->chip;
	if (!chip->set || !chip->direction_output) {
		gpiod_warn_missing(desc, "set() or direction_output()", "_gpiod_direction_output_raw");
		return -EIO;
	}
	int status = chip->direction_output(chip, gpio_chip_hwgpio(desc), value);
	if (status == 0)
		set_bit(GPIOD_IS_OUTPUT, &desc->flags);
	return status;
}

}  // namespace

int gpiod_direction_output_raw(gpio_descriptor *desc, int value)
{
	if (gpiod_invalid(desc, "gpiod_direction_output_raw"))
		return -EINVAL;
	return _gpiod_direction_output_raw(desc, value);
}

int gpiod_direction_output(gpio_descriptor *desc, int value)
{
	if (gpiod_invalid(desc, "gpiod_direction_output"))
		return -EINVAL;
	// Inversion comes before the drive-mode check in the raw function. On an active-low open-drain
	// line, logical 1 becomes raw 0 and drives low, while logical 0 becomes raw 1 and floats.
	if (test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
		value = !value;
	return _gpiod_direction_output_raw(desc, value);
}

// ---- Values ---------------------------------------------------------------------------------------

int gpiod_get_raw_value(const gpio_descriptor *desc)
{
	if (!desc || !desc->chip || !desc->chip->get)
		return 0;
	gpiochip *chip = desc->chip;
	// Any nonzero result counts as high, so a chip may return a masked register bit such as 0x20.
	return chip->get(chip, gpio_chip_hwgpio(desc)) ? 1 : 0;
}

int gpiod_get_value(const gpio_descriptor *desc)
{
	if (!desc)
		return 0;
	int value = gpiod_get_raw_value(desc);
	return test_bit(GPIOD_ACTIVE_LOW, &desc->flags) ? !value : value;
}

int gpio_get_value(unsigned int gpio) { return gpiod_get_raw_value(gpio_to_desc(gpio)); }

// gpiod_set_raw_value of the number's line, with the line's offset known
// from the lookup (not worked out again from the descriptor).
void gpio_set_value(unsigned int gpio, int value)
{
	gpiochip *chip = gpio_chip_of_number(gpio);
	if (!chip)
		return;
	// The value is raw here: GPIOD_ACTIVE_LOW is not consulted, unlike in gpiod_set_value.
	unsigned int offset = gpio - static_cast<unsigned int>(chip->base);
	gpio_descriptor *desc = &chip->lines[offset];
	value = value ? 1 : 0;
	if (__builtin_expect(desc->flags & (1ul << GPIOD_OPEN_DRAIN | 1ul << GPIOD_OPEN_SOURCE), 0))
		return gpiod_set_raw_value_commit(desc, value);
	chip->set(chip, offset, value);
}

void gpiod_set_raw_value(gpio_descriptor *desc, int value)
{
	if (desc && desc->chip)
		gpiod_set_raw_value_commit(desc, value ? 1 : 0);
}

void gpiod_set_value(gpio_descriptor *desc, int value)
{
	if (!desc || !desc->chip)
		return;
	// Reduce to 0 or 1, then invert, then commit, because the commit expects a raw 0 or 1. A value
	// of 3 on an active-low line becomes 1 and then 0.
	value = value ? 1 : 0;
	if (test_bit(GPIOD_ACTIVE_LOW, &desc->flags))
		value = !value;
	gpiod_set_raw_value_commit(desc, value);
}

void gpiod_set_raw_array(unsigned int count, gpio_descriptor **descs, int *values)
{
	if (descs)
		gpiod_set_array_value_priv(true, count, descs, values);
}

void gpiod_set_array(unsigned int count, gpio_descriptor **descs, int *values)
{
	if (descs)
		gpiod_set_array_value_priv(false, count, descs, values);
}

int gpiod_cansleep(const gpio_descriptor *desc) { return desc && desc->chip && desc->chip->may_sleep; }

int gpiod_is_active_low(const gpio_descriptor *desc) { return desc && test_bit(GPIOD_ACTIVE_LOW, &desc->flags); }

int gpiod_set_debounce(gpio_descriptor *desc, unsigned int usecs)
{
	if (gpiod_invalid(desc, "gpiod_set_debounce"))
		return -EINVAL;
	gpiochip *chip = desc->chip;
	if (!chip->set || !chip->debounce)
		return -ENOTSUPP;
	return chip->debounce(chip, gpio_chip_hwgpio(desc), usecs);
}

int gpiod_to_irq(const gpio_descriptor *desc)
{
	if (!desc || !desc->chip)
		return -EINVAL;
	gpiochip *chip = desc->chip;
	return chip->irq_of_line ? chip->irq_of_line(chip, gpio_chip_hwgpio(desc)) : -ENXIO;
}

// ---- Lookups ----------------------------------------------------------------------------------------

void gpiod_add_lookup_table(gpio_lookup_table *table)
{
	mutex_lock(&gpio_lookup_lock);
	// The table is linked in place, so it must stay in memory until it is removed, and while a
	// lookup is still reading it.
	list_add_tail(&table->list, &gpio_lookup_list);
	mutex_unlock(&gpio_lookup_lock);
}

void gpiod_remove_lookup_table(gpio_lookup_table *table)
{
	mutex_lock(&gpio_lookup_lock);
	list_del(&table->list);
	mutex_unlock(&gpio_lookup_lock);
}

gpio_descriptor *__gpiod_get_index(device *dev, const char *con_id, unsigned int idx, unsigned int flags)
{
	unsigned int lookup_flags = 0;
	gpio_descriptor *desc = gpiod_find(dev, con_id, idx, &lookup_flags);
	if (IS_ERR(desc))
		return desc;
	// con_id becomes the line's label, so the string must live as long as the request.
	int status = gpiod_request(desc, con_id);
	if (status < 0)
		return static_cast<gpio_descriptor *>(ERR_PTR(status));
	// These flags must be set after the request, which makes the line ours, and before the
	// direction calls, which use them to choose the level and whether to drive or float.
	if (lookup_flags & GPIO_LOOKUP_ACTIVE_LOW)
		set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
	if (lookup_flags & GPIO_LOOKUP_OPEN_DRAIN)
		set_bit(GPIOD_OPEN_DRAIN, &desc->flags);
	if (lookup_flags & GPIO_LOOKUP_OPEN_SOURCE)
		set_bit(GPIOD_OPEN_SOURCE, &desc->flags);
	// Without this bit the caller leaves the direction as it is and sets it later.
	if (!(flags & GPIOD_FLAGS_BIT_DIR_SET))
		return desc;
	if (flags & GPIOD_FLAGS_BIT_DIR_OUT)
		status = gpiod_direction_output(desc, (flags & GPIOD_FLAGS_BIT_DIR_VAL) ? 1 : 0);
	else
		status = gpiod_direction_input(desc);
	if (status < 0) {
		// Frees the line, which also clears the flags set above, and gives back the module
		// reference.
		gpiod_put(desc);
		return static_cast<gpio_descriptor *>(ERR_PTR(status));
	}
	return desc;
}

gpio_descriptor *__gpiod_get(device *dev, const char *con_id, unsigned int flags)
{
	return __gpiod_get_index(dev, con_id, 0, flags);
}

gpio_descriptor *__gpiod_get_index_optional(device *dev, const char *con_id, unsigned int idx, unsigned int flags)
{
	return optional(__gpiod_get_index(dev, con_id, idx, flags));
}

gpio_descriptor *__gpiod_get_optional(device *dev, const char *con_id, unsigned int flags)
{
	return __gpiod_get_index_optional(dev, con_id, 0, flags);
}

int gpiod_count(device *dev, const char *con_id)
{
	gpio_lookup_table *table = gpiod_find_lookup_table(dev);
	if (!table)
		return -ENOENT;
	int count = 0;
	for (gpio_lookup_entry *p = table->table; p->chip_label; p++) {
		// Stricter than gpiod_find: an entry without a consumer is counted only when con_id is
		// null, though gpiod_find would accept it for a named request.
		if ((con_id && p->consumer && !strcmp(con_id, p->consumer)) || (!con_id && !p->consumer))
			count++;
	}
	// Zero becomes -ENOENT, which lets gpiod_get_array_optional treat an undescribed function as
	// absent.
	return count ? count : -ENOENT;
}

gpio_descs *gpiod_get_array(device *dev, const char *con_id, unsigned int flags)
{
	int count = gpiod_count(dev, con_id);
	if (count < 0)
		return static_cast<gpio_descs *>(ERR_PTR(count));
	// One block holds the header and count pointers. It is zeroed, so ndescs starts at 0.
	auto *descs = static_cast<gpio_descs *>(
		kzalloc(sizeof(gpio_descs) + sizeof(gpio_descriptor *) * static_cast<size_t>(count), GFP_KERNEL));
	if (!descs)
		return static_cast<gpio_descs *>(ERR_PTR(-ENOMEM));
	for (unsigned int i = 0; i < static_cast<unsigned int>(count); i++) {
		gpio_descriptor *desc = __gpiod_get_index(dev, con_id, i, flags);
		if (IS_ERR(desc)) {
			gpiod_put_array(descs);
			return static_cast<gpio_descs *>(static_cast<void *>(desc));
		}
		descs->desc[i] = desc;
		// Raised only once the slot is filled, so gpiod_put_array releases exactly the lines
		// obtained so far: if the third of four fails, two are put.
		descs->ndescs++;
	}
	return descs;
}

gpio_descs *gpiod_get_array_optional(device *dev, const char *con_id, unsigned int flags)
{
	gpio_descs *descs = gpiod_get_array(dev, con_id, flags);
	return IS_ERR(descs) && PTR_ERR(descs) == -ENOENT ? nullptr : descs;
}

// Releases the lines and the block itself. descs is read straight away, so it must be neither null
// nor an error pointer; callers of the optional variant have to check first.
void gpiod_put_array(gpio_descs *descs)
{
	for (unsigned int i = 0; i < descs->ndescs; i++)
		gpiod_put(descs->desc[i]);
	kfree(descs);
}

// There are no firmware descriptions of lines on this system.
gpio_descriptor *fwnode_get_named_gpiod(fwnode_handle *fwnode, const char *)
{
	return static_cast<gpio_descriptor *>(ERR_PTR(fwnode ? -ENODEV : -EINVAL));
}

}  // namespace quarn
