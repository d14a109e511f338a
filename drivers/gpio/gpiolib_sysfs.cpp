// /sys/class/gpio: "export" and "unexport", one "gpiochip%d" device per
// chip (base, label, ngpio) and one "gpio%u" device per exported line
// (direction, edge, value, active_low). Polling "value" waits for the
// edges the line's interrupt signals.
//
// gpio_sysfs_lock serialises exports, unexports and every attribute.
#include "gpiolib.h"

#include "device.h"
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "init.h"
#include "irq.h"
#include "kdev.h"
#include "kernfs.h"
#include "kstrtox.h"
#include "mutex.h"
#include "printk.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// This is the outer lock: gpiod_export takes gpio_table_lock inside it. Being a mutex, it may be
// held across calls that sleep, but must not be taken in gpio_sysfs_irq.
DEFINE_MUTEX(gpio_sysfs_lock);
DEFINE_IDR(dirent_idr);
bool gpio_class_registered;
extern device_class gpio_class;

constexpr unsigned long TRIGGER_BITS = (1ul << GPIOD_TRIGGER_FALLING) | (1ul << GPIOD_TRIGGER_RISING);
// Bits 16 to 31 of desc->flags carry the poll id. drop_poll_node clears them together, so a flag
// bit of another meaning must not be placed there.
constexpr unsigned long POLL_ID_MASK = 0xffff0000ul;

gpio_descriptor *dev_desc(device *dev) { return static_cast<gpio_descriptor *>(dev_get_drvdata(dev)); }

// ---- Line attributes ------------------------------------------------------------------------------

long direction_show(device *dev, device_attr *, char *buf)
{
	gpio_descriptor *desc = dev_desc(dev);
	mutex_lock(&gpio_sysfs_lock);
	long status = -EIO;
	// A handler that was waiting for the lock while the line was unexported finds the bit clear
	// and answers -EIO. The other line handlers make the same test.
	if (test_bit(GPIOD_EXPORTED, &desc->flags)) {
		gpiod_get_direction(desc);
		status = sprintf(buf, "%s\n", test_bit(GPIOD_IS_OUTPUT, &desc->flags) ? "out" : "in");
	}
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}

long direction_store(device *dev, device_attr *, const char *buf, size_t size)
{
	gpio_descriptor *desc = dev_desc(dev);
	mutex_lock(&gpio_sysfs_lock);
	long status;
	// "high" sets direction and level in one call, with no separate write to "value"; "out" and
	// "low" mean the same. sysfs_streq ignores a trailing newline, so what echo writes matches.
	if (!test_bit(GPIOD_EXPORTED, &desc->flags))
		status = -EIO;
	else if (sysfs_streq(buf, "high"))
		status = gpiod_direction_output_raw(desc, 1);
	else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
		status = gpiod_direction_output_raw(desc, 0);
	else if (sysfs_streq(buf, "in"))
		status = gpiod_direction_input(desc);
	else
		status = -EINVAL;
	mutex_unlock(&gpio_sysfs_lock);
	return status ? status : static_cast<long>(size);
}
device_attr dev_attr_direction = {{"direction", 0644}, direction_show, direction_store};

long value_show(device *dev, device_attr *, char *buf)
{
	gpio_descriptor *desc = dev_desc(dev);
	mutex_lock(&gpio_sysfs_lock);
	long status = -EIO;
	if (test_bit(GPIOD_EXPORTED, &desc->flags))
		status = sprintf(buf, "%d\n", gpiod_get_value_cansleep(desc));
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}

long value_store(device *dev, device_attr *, const char *buf, size_t size)
{
	gpio_descriptor *desc = dev_desc(dev);
	mutex_lock(&gpio_sysfs_lock);
	long status;
	if (!test_bit(GPIOD_EXPORTED, &desc->flags)) {
		status = -EIO;
	} else if (!test_bit(GPIOD_IS_OUTPUT, &desc->flags)) {
		status = -EPERM;
	} else {
		long value;
		status = kstrtol(buf, 0, &value);
		if (status == 0) {
			gpiod_set_value_cansleep(desc, value != 0);
			status = static_cast<long>(size);
		}
	}
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}
device_attr dev_attr_value = {{"value", 0644}, value_show, value_store};

// May run in hard interrupt context, so it takes no mutex and reads no level. It wakes the pollers
// of the "value" node, who then read the file through value_show. priv is the node passed to
// request_any_context_irq.
int gpio_sysfs_irq(unsigned int, void *priv)
{
	kernfs_notify(static_cast<kernfs_node_cache *>(priv));
	return IRQ_CLAIMED;
}

// An id of 0 means that no node is stored, and null is returned. The node comes back without a new
// reference, so it is put only by way of drop_poll_node.
kernfs_node_cache *poll_node(gpio_descriptor *desc, int *id)
{
	*id = static_cast<int>((desc->flags & POLL_ID_MASK) >> GPIOD_POLL_ID_SHIFT);
	return *id ? static_cast<kernfs_node_cache *>(idr_find(&dirent_idr, *id)) : nullptr;
}

// Undoes what gpio_setup_irq set up for polling: the id, its copy in the flags and the reference
// from kernfs_find_and_get. The interrupt must be freed beforehand, as its handler uses node.
void drop_poll_node(gpio_descriptor *desc, int id, kernfs_node_cache *node)
{
	idr_remove(&dirent_idr, id);
	desc->flags &= ~POLL_ID_MASK;
	kernfs_put(node);
}

// Edge notification of the "value" node with the trigger bits gpio_flags
// (0: none). gpio_sysfs_lock held.
int gpio_setup_irq(gpio_descriptor *desc, device *dev, unsigned long gpio_flags)
{
	// This also makes 0 harmless on a line with no edge armed, even one without an interrupt.
	// gpiod_unexport relies on that, as it passes 0 without looking.
	if ((desc->flags & TRIGGER_BITS) == gpio_flags)
		return 0;
	int irq = gpiod_to_irq(desc);
	if (irq < 0)
		return -EIO;
	int id;
	kernfs_node_cache *value_sd = poll_node(desc, &id);
	// The interrupt is shared, so free_irq needs the cookie it was requested with, which is the
	// node. The old handler goes even when another edge is about to be armed.
	if (value_sd)
		free_irq(static_cast<unsigned int>(irq), value_sd);
	// Cleared up front and set again only at the end, so after a later failure "edge" reads
	// "none", in line with no handler being installed.
	desc->flags &= ~TRIGGER_BITS;
	gpiochip *chip = desc->chip;
	unsigned int offset = gpio_chip_hwgpio(desc);
	if (!gpio_flags) {
		gpiochip_unlock_as_irq(chip, offset);
		if (value_sd)
			drop_poll_node(desc, id, value_sd);
		return 0;
	}

	bool active_low = test_bit(GPIOD_ACTIVE_LOW, &desc->flags);
	u32 irq_flags = IRQA_SHARED;
	// Edges are meant in logical terms. On an active-low line a logical change from 0 to 1 is a
	// physical fall, so "rising" requests IRQA_TRIGGER_FALLING; "both" yields the same two bits
	// either way.
	if (gpio_flags & (1ul << GPIOD_TRIGGER_FALLING))
		irq_flags |= active_low ? IRQA_TRIGGER_RISING : IRQA_TRIGGER_FALLING;
	if (gpio_flags & (1ul << GPIOD_TRIGGER_RISING))
		irq_flags |= active_low ? IRQA_TRIGGER_FALLING : IRQA_TRIGGER_RISING;

	int ret;
	if (!value_sd) {
		value_sd = kernfs_find_and_get(dev->kobj.dir_node, "value");
		if (!value_sd)
			return -ENODEV;
		// Ids start at 1, since poll_node reads 0 as no node.
		id = idr_alloc(&dirent_idr, value_sd, 1, 0, GFP_KERNEL);
		if (id < 0) {
			kernfs_put(value_sd);
			return id;
		}
		desc->flags &= ~POLL_ID_MASK;
		desc->flags |= static_cast<unsigned long>(id) << GPIOD_POLL_ID_SHIFT;
		if (desc->flags >> GPIOD_POLL_ID_SHIFT != static_cast<unsigned long>(id)) {
			ret = -ERANGE;
			goto free_id;
		}
	}
	// Only a negative result is an error. The function ends with a plain 0, so a positive result
	// does not reach edge_store, which would return it as a byte count.
	ret = request_any_context_irq(static_cast<unsigned int>(irq), gpio_sysfs_irq, irq_flags, "gpiolib", value_sd);
	if (ret < 0)
		goto free_id;
	ret = gpiochip_lock_as_irq(chip, offset);
	if (ret < 0) {
		pr_warn("gpio-%d (%s): failed to flag the GPIO for IRQ\n", desc_to_gpio(desc),
			desc->label ? desc->label : "?");
		free_irq(static_cast<unsigned int>(irq), value_sd);
		goto free_id;
	}
	desc->flags |= gpio_flags;
	return 0;

free_id:
	drop_poll_node(desc, id, value_sd);
	return ret;
}

struct trigger_name {
	const char *name;
	unsigned long flags;
};
// edge_show and edge_store share this table. The two trigger bits have four combinations with one
// row each, so edge_show finds exactly one name.
const trigger_name trigger_types[] = {
	{"none", 0},
	{"falling", 1ul << GPIOD_TRIGGER_FALLING},
	{"rising", 1ul << GPIOD_TRIGGER_RISING},
	{"both", TRIGGER_BITS},
};

long edge_show(device *dev, device_attr *, char *buf)
{
	gpio_descriptor *desc = dev_desc(dev);
	mutex_lock(&gpio_sysfs_lock);
	long status = -EIO;
	if (test_bit(GPIOD_EXPORTED, &desc->flags)) {
		status = 0;
		for (const trigger_name &t : trigger_types)
			if ((desc->flags & TRIGGER_BITS) == t.flags)
				status = sprintf(buf, "%s\n", t.name);
	}
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}

long edge_store(device *dev, device_attr *, const char *buf, size_t size)
{
	gpio_descriptor *desc = dev_desc(dev);
	const trigger_name *found = nullptr;
	for (const trigger_name &t : trigger_types)
		if (sysfs_streq(t.name, buf))
			found = &t;
	if (!found)
		return -EINVAL;
	mutex_lock(&gpio_sysfs_lock);
	long status = test_bit(GPIOD_EXPORTED, &desc->flags) ? gpio_setup_irq(desc, dev, found->flags) : -EIO;
	mutex_unlock(&gpio_sysfs_lock);
	return status ? status : static_cast<long>(size);
}
device_attr dev_attr_edge = {{"edge", 0644}, edge_show, edge_store};

// With exactly one edge armed, the other physical edge is now the one
// meant: the interrupt is set up again. gpio_sysfs_lock held.
int sysfs_set_active_low(gpio_descriptor *desc, device *dev, int value)
{
	if (!!test_bit(GPIOD_ACTIVE_LOW, &desc->flags) == !!value)
		return 0;
	if (value)
		set_bit(GPIOD_ACTIVE_LOW, &desc->flags);
	else
		clear_bit(GPIOD_ACTIVE_LOW, &desc->flags);
	unsigned long trigger = desc->flags & TRIGGER_BITS;
	// The detour through 0 is needed: the trigger bits have not changed, so a direct call would
	// take the early return of gpio_setup_irq and leave the old physical edge in place. "both"
	// covers the two edges under either polarity.
	if (dev && trigger && trigger != TRIGGER_BITS) {
		gpio_setup_irq(desc, dev, 0);
		return gpio_setup_irq(desc, dev, trigger);
	}
	return 0;
}

long active_low_show(device *dev, device_attr *, char *buf)
{
	gpio_descriptor *desc = dev_desc(dev);
	mutex_lock(&gpio_sysfs_lock);
	long status = -EIO;
	if (test_bit(GPIOD_EXPORTED, &desc->flags))
		status = sprintf(buf, "%d\n", test_bit(GPIOD_ACTIVE_LOW, &desc->flags) ? 1 : 0);
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}

long active_low_store(device *dev, device_attr *, const char *buf, size_t size)
{
	gpio_descriptor *desc = dev_desc(dev);
	mutex_lock(&gpio_sysfs_lock);
	long status;
	if (!test_bit(GPIOD_EXPORTED, &desc->flags)) {
		status = -EIO;
	} else {
		long value;
		status = kstrtol(buf, 0, &value);
		if (status == 0)
			status = sysfs_set_active_low(desc, dev, value != 0);
	}
	mutex_unlock(&gpio_sysfs_lock);
	return status ? status : static_cast<long>(size);
}
device_attr dev_attr_active_low = {{"active_low", 0644}, active_low_show, active_low_store};

// Returning 0 hides the file. "edge" needs an interrupt and a line that is or can become an input:
// with a fixed direction, an output hides it and an input shows it.
u16 gpio_is_visible(kobject *kobj, sysfs_attr *attr, int)
{
	gpio_descriptor *desc = dev_desc(kobj_to_dev(kobj));
	bool show_direction = test_bit(GPIOD_DIRECTION_CHANGEABLE, &desc->flags);
	if (attr == &dev_attr_direction.attr && !show_direction)
		return 0;
	if (attr == &dev_attr_edge.attr &&
	    (gpiod_to_irq(desc) < 0 || (!show_direction && test_bit(GPIOD_IS_OUTPUT, &desc->flags))))
		return 0;
	return attr->mode;
}

sysfs_attr *gpio_attrs[] = {&dev_attr_direction.attr, &dev_attr_edge.attr, &dev_attr_value.attr,
			    &dev_attr_active_low.attr, nullptr};
const sysfs_attr_group gpio_group = {nullptr, gpio_is_visible, gpio_attrs, nullptr};
const sysfs_attr_group *gpio_groups[] = {&gpio_group, nullptr};

// ---- Chip attributes --------------------------------------------------------------------------------

gpiochip *dev_chip(device *dev) { return static_cast<gpiochip *>(dev_get_drvdata(dev)); }

// The chip handlers do not take gpio_sysfs_lock. gpiochip_sysfs_remove unregisters their device
// while holding it, and would wait forever for a handler blocked on that lock.
long base_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%d\n", dev_chip(dev)->base); }
long label_show(device *dev, device_attr *, char *buf)
{
	const char *label = dev_chip(dev)->label;
	return sprintf(buf, "%s\n", label ? label : "");
}
long ngpio_show(device *dev, device_attr *, char *buf) { return sprintf(buf, "%u\n", dev_chip(dev)->ngpio); }
device_attr dev_attr_base = {{"base", 0444}, base_show, nullptr};
device_attr dev_attr_label = {{"label", 0444}, label_show, nullptr};
device_attr dev_attr_ngpio = {{"ngpio", 0444}, ngpio_show, nullptr};

sysfs_attr *gpiochip_attrs[] = {&dev_attr_base.attr, &dev_attr_label.attr, &dev_attr_ngpio.attr, nullptr};
const sysfs_attr_group gpiochip_group = {nullptr, nullptr, gpiochip_attrs, nullptr};
const sysfs_attr_group *gpiochip_groups[] = {&gpiochip_group, nullptr};

// ---- The class and its files -------------------------------------------------------------------------

// The line a number written to "export" or "unexport" names: 0 with
// *desc set, the parse error, or -EINVAL (logged) for a number no chip has.
int written_line(const char *buf, const char *func, gpio_descriptor **desc)
{
	// Kept as a long to catch numbers that do not fit an int. With a 64-bit long, 4294967301 casts
	// to 5, which could name a real line, but the two differ and it is refused.
	long gpio;
	int status = kstrtol(buf, 0, &gpio);
	if (status < 0)
		return status;
	*desc = gpio_is_valid(static_cast<int>(gpio)) && gpio == static_cast<int>(gpio)
			? gpio_to_desc(static_cast<unsigned int>(gpio))
			: nullptr;
	if (!*desc) {
		pr_warn("%s: invalid GPIO %ld\n", func, gpio);
		return -EINVAL;
	}
	return 0;
}

long export_store(device_class *, class_attr *, const char *buf, size_t len)
{
	gpio_descriptor *desc;
	int status = written_line(buf, "export_store", &desc);
	if (status < 0)
		return status;
	status = gpiod_request(desc, "sysfs");
	if (status < 0)
		return status == -EPROBE_DEFER ? -ENODEV : status;
	status = gpiod_export(desc, true);
	if (status < 0) {
		gpiod_put(desc);
		return status;
	}
	set_bit(GPIOD_SYSFS_OWNED, &desc->flags);
	return static_cast<long>(len);
}

long unexport_store(device_class *, class_attr *, const char *buf, size_t len)
{
	gpio_descriptor *desc;
	int status = written_line(buf, "unexport_store", &desc);
	if (status < 0)
		return status;
	// Only lines exported through "export" go this way.
	if (!test_and_clear_bit(GPIOD_SYSFS_OWNED, &desc->flags))
		return -EINVAL;
	// The bit was tested and cleared in one step, so of two writers racing with the same number
	// one puts the line and the other gets -EINVAL.
	gpiod_put(desc);
	return static_cast<long>(len);
}

class_attr gpio_class_attrs[] = {
	{{"export", 0200}, nullptr, export_store},
	{{"unexport", 0200}, nullptr, unexport_store},
	{{nullptr, 0}, nullptr, nullptr},
};

device_class gpio_class = {.name = "gpio", .owner = nullptr, .class_attrs = gpio_class_attrs};

// Line devices carry their descriptor and chip devices their chip as driver data, so comparing the
// pointer finds either kind within the one class.
int match_export(device *dev, const void *data) { return dev_get_drvdata(dev) == data; }

int gpio_class_init()
{
	int status = class_register(&gpio_class);
	if (status < 0)
		return status;
	// Set before the walk: while it is false, gpiochip_sysfs_add returns 0 without marking the
	// chip, and the loop would find the same one forever.
	gpio_class_registered = true;
	// Chips registered before the class get their devices now (one that
	// cannot be exported ends the walk: it would be found again).
	for (;;) {
		// The search starts over after each chip added, as success sets sysfs_exported and takes
		// that chip out of the matches.
		gpiochip *chip = gpiochip_find(nullptr, [](gpiochip *c, void *) { return !c->sysfs_exported; });
		if (!chip)
			break;
		status = gpiochip_sysfs_add(chip);
		if (status)
			break;
	}
	return status;
}
postcore_initcall(gpio_class_init);

}  // namespace

// ---- For drivers ------------------------------------------------------------------------------------

int gpiod_export(gpio_descriptor *desc, bool direction_may_change)
{
	if (!gpio_class_registered)
		return -ENOENT;
	if (!desc)
		return -EINVAL;
	mutex_lock(&gpio_sysfs_lock);
	gpiochip *chip = desc->chip;
	int status = 0;
	if (!chip || !chip->sysfs_exported) {
		status = -ENODEV;
		goto out;
	}
	{
		unsigned long flags;
		// The requested bit is guarded by gpio_table_lock. A line must be requested before it is
		// exported, and a second export gives -EPERM.
		spin_lock_irqsave(&gpio_table_lock, flags);
		if (!test_bit(GPIOD_REQUESTED, &desc->flags) || test_bit(GPIOD_EXPORTED, &desc->flags))
			status = -EPERM;
		spin_unlock_irqrestore(&gpio_table_lock, flags);
	}
	if (status)
		goto out;
	// Must precede the device creation, during which gpio_is_visible reads this bit.
	if (chip->direction_input && chip->direction_output && direction_may_change)
		set_bit(GPIOD_DIRECTION_CHANGEABLE, &desc->flags);
	{
		unsigned int offset = gpio_chip_hwgpio(desc);
		const char *ioname = chip->line_names ? chip->line_names[offset] : nullptr;
		device *dev = ioname ? device_create_with_groups(&gpio_class, chip->dev, MKDEV(0, 0), desc, gpio_groups,
								 "%s", ioname)
				     : device_create_with_groups(&gpio_class, chip->dev, MKDEV(0, 0), desc, gpio_groups,
								 "gpio%u", desc_to_gpio(desc));
		if (IS_ERR(dev)) {
			clear_bit(GPIOD_DIRECTION_CHANGEABLE, &desc->flags);
			status = static_cast<int>(PTR_ERR(dev));
			goto out;
		}
	}
	// Handlers called as soon as the files exist wait for gpio_sysfs_lock, still held here, and
	// then find the bit set.
	set_bit(GPIOD_EXPORTED, &desc->flags);
out:
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}

int gpiod_export_link(device *dev, const char *name, gpio_descriptor *desc)
{
	if (!desc) {
		pr_warn("%s: invalid GPIO\n", "gpiod_export_link");
		return -EINVAL;
	}
	int status = -EINVAL;
	mutex_lock(&gpio_sysfs_lock);
	if (test_bit(GPIOD_EXPORTED, &desc->flags)) {
		device *tdev = class_find_device(&gpio_class, nullptr, desc, match_export);
		if (tdev) {
			status = sysfs_create_link(&dev->kobj, &tdev->kobj, name);
			put_device(tdev);
		} else {
			status = -ENODEV;
		}
	}
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}

int gpiod_sysfs_set_active_low(gpio_descriptor *desc, int value)
{
	if (!desc) {
		pr_warn("%s: invalid GPIO\n", "gpiod_sysfs_set_active_low");
		return -EINVAL;
	}
	int status = 0;
	mutex_lock(&gpio_sysfs_lock);
	// Stays null for a line that is not exported: the polarity bit still changes, and
	// sysfs_set_active_low skips the interrupt.
	device *dev = nullptr;
	if (test_bit(GPIOD_EXPORTED, &desc->flags)) {
		dev = class_find_device(&gpio_class, nullptr, desc, match_export);
		if (!dev)
			status = -ENODEV;
	}
	if (!status)
		status = sysfs_set_active_low(desc, dev, value);
	if (dev)
		put_device(dev);
	mutex_unlock(&gpio_sysfs_lock);
	return status;
}

void gpiod_unexport(gpio_descriptor *desc)
{
	if (!desc) {
		pr_warn("%s: invalid GPIO\n", "gpiod_unexport");
		return;
	}
	device *dev = nullptr;
	mutex_lock(&gpio_sysfs_lock);
	if (test_bit(GPIOD_EXPORTED, &desc->flags)) {
		dev = class_find_device(&gpio_class, nullptr, desc, match_export);
		if (dev) {
			gpio_setup_irq(desc, dev, 0);
			clear_bit(GPIOD_DIRECTION_CHANGEABLE, &desc->flags);
			clear_bit(GPIOD_EXPORTED, &desc->flags);
		}
	}
	mutex_unlock(&gpio_sysfs_lock);
	// Unregistering waits for handlers in progress, and those take gpio_sysfs_lock, so it has to
	// come after the unlock. put_device drops the reference from class_find_device, which is
	// separate from the one device_unregister drops.
	if (dev) {
		device_unregister(dev);
		put_device(dev);
	}
}

int gpiochip_sysfs_add(gpiochip *chip)
{
	if (!gpio_class_registered)
		return 0;  // the class's start-up exports it
	mutex_lock(&gpio_sysfs_lock);
	device *dev = device_create_with_groups(&gpio_class, chip->dev, MKDEV(0, 0), chip, gpiochip_groups,
						 "gpiochip%d", chip->base);
	// True only when the device was created; while it is false, gpiod_export refuses the chip's
	// lines with -ENODEV.
	chip->sysfs_exported = !IS_ERR(dev);
	mutex_unlock(&gpio_sysfs_lock);
	return IS_ERR(dev) ? static_cast<int>(PTR_ERR(dev)) : 0;
}

void gpiochip_sysfs_remove(gpiochip *chip)
{
	if (!chip->sysfs_exported)
		return;
	mutex_lock(&gpio_sysfs_lock);
	if (device *dev = class_find_device(&gpio_class, nullptr, chip, match_export)) {
		put_device(dev);
		device_unregister(dev);
	}
	chip->sysfs_exported = false;
	mutex_unlock(&gpio_sysfs_lock);
	// Lines exported by writing to "export" have no driver to release them, so their request ends
	// here. Those without the bit are left to whoever requested them.
	for (unsigned int i = 0; i < chip->ngpio; i++) {
		gpio_descriptor *desc = &chip->lines[i];
		if (test_and_clear_bit(GPIOD_SYSFS_OWNED, &desc->flags))
			gpiod_put(desc);
	}
}

}  // namespace quarn
