// Physical slots: the functions of one device number on a bus under a name
// in /sys/bus/pci/slots, with the slot's address and bus speeds. Hot-plug
// and platform drivers create them; nothing built in does.
//
// Creation and release run under pci_bus_sem (write), so the bus's device
// and slot lists hold still meanwhile.
#include "err.h"
#include "errno.h"
#include "init.h"
#include "pci_internal.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// Keeps each slot in two places: as a kobject in this kset, which gives it a unique name and its
// sysfs files, and on the list of its bus, where it is found by number. pci_create_slot either
// hands out another reference to a slot already on the bus or builds a new one and points the
// matching devices at it. pci_destroy_slot drops one reference, and dropping the last leads to
// pci_slot_release, which undoes those links and frees the memory. The kset is null until
// pci_slot_init has run, and creation is refused until then.
kset *pci_slots_kset;

struct pci_slot_attribute {
	sysfs_attr attr;
	long (*show)(pci_slot *slot, char *buf);
	long (*store)(pci_slot *slot, const char *buf, size_t count);
};

// Valid only for a sysfs_attr embedded in a pci_slot_attribute, which holds for the entries of
// pci_slot_default_attrs.
pci_slot_attribute *to_slot_attr(sysfs_attr *attr) { return container_of(attr, &pci_slot_attribute::attr); }

long pci_slot_attr_show(kobject *kobj, sysfs_attr *attr, char *buf)
{
	pci_slot_attribute *a = to_slot_attr(attr);
	return a->show ? a->show(to_pci_slot(kobj), buf) : -EIO;
}

long pci_slot_attr_store(kobject *kobj, sysfs_attr *attr, const char *buf, size_t count)
{
	pci_slot_attribute *a = to_slot_attr(attr);
	return a->store ? a->store(to_pci_slot(kobj), buf, count) : -EIO;
}

const sysfs_attr_ops pci_slot_sysfs_ops = {pci_slot_attr_show, pci_slot_attr_store};

long address_read_file(pci_slot *slot, char *buf)
{
	if (slot->number == 0xff)
		return sprintf(buf, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
	return sprintf(buf, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

// Names by bus-speed code; the codes without one print as the formatter's
// absent string.
const char *const pci_bus_speed_strings[] = {
	"33 MHz PCI",	     "66 MHz PCI",	   "66 MHz PCI-X",	 "100 MHz PCI-X",	"133 MHz PCI-X",
	nullptr,	     nullptr,		   nullptr,		 nullptr,		"66 MHz PCI-X 266",
	"100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP",	 "1x AGP",		"2x AGP",
	"4x AGP",	     "8x AGP",		   "66 MHz PCI-X 533", "100 MHz PCI-X 533", "133 MHz PCI-X 533",
	"2.5 GT/s PCIe",     "5.0 GT/s PCIe",	   "8.0 GT/s PCIe",
};
constexpr unsigned int NR_SPEED_NAMES = sizeof(pci_bus_speed_strings) / sizeof(pci_bus_speed_strings[0]);

long bus_speed_read(u8 speed, char *buf)
{
	// The bound check comes before the table lookup: code 20 gives "2.5 GT/s PCIe", while 23 and
	// above, 0xff included, give "Unknown".
	const char *name = speed < NR_SPEED_NAMES ? pci_bus_speed_strings[speed] : "Unknown";
	return sprintf(buf, "%s\n", name);
}

long max_speed_read_file(pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->max_bus_speed, buf); }
long cur_speed_read_file(pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->cur_bus_speed, buf); }

pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

sysfs_attr *pci_slot_default_attrs[] = {&pci_slot_attr_address.attr, &pci_slot_attr_max_speed.attr,
					&pci_slot_attr_cur_speed.attr, nullptr};

// Sets the slot pointer of each device on the bus whose device number matches. A placeholder slot
// numbered 0xff matches none, as PCI_SLOT yields at most 31.
void set_slot_of_functions(pci_slot *slot, pci_slot *value)
{
	pci_dev *dev;
	list_for_each_entry(dev, &slot->bus->devices, bus_link) {
		if (PCI_SLOT(dev->dev_fn) == slot->number)
			dev->slot = value;
	}
}

// Runs when the last reference goes, with pci_bus_sem held for writing by whoever dropped it. The
// devices' pointers are cleared before the memory they point to is freed.
void pci_slot_release(kobject *kobj)
{
	pci_slot *slot = to_pci_slot(kobj);
	set_slot_of_functions(slot, nullptr);
	list_del(&slot->list);
	kfree(slot);
}

const kobject_type_ops pci_slot_ktype = {pci_slot_release, &pci_slot_sysfs_ops, pci_slot_default_attrs, nullptr,
					 nullptr};

// The wanted name, or "name-1", "name-2", ... when it is taken. Allocated.
char *make_slot_name(const char *name)
{
	// One byte more than the plain name needs. The first collision adds another, so "4" starts
	// with 3 bytes and "4-1" gets the 4 it takes.
	size_t len = strlen(name) + 2;
	int max = 1, dup = 1;
	char *new_name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	if (!new_name)
		return nullptr;
	strcpy(new_name, name);
	for (;;) {
		kobject *taken = kset_lookup_kobject_by_name(pci_slots_kset, new_name);
		if (!taken)
			return new_name;
		kobject_put(taken);
		// The suffix is about to gain a digit: at dup 1, 10, 100 the buffer grows by one byte, so
		// "-9" and "-10" both fit.
		if (dup == max) {
			len++;
			max *= 10;
			kfree(new_name);
			new_name = static_cast<char *>(kmalloc(len, GFP_KERNEL));
			if (!new_name)
				return nullptr;
		}
		snprintf(new_name, len, "%s-%d", name, dup++);
	}
}

int rename_slot(pci_slot *slot, const char *name)
{
	if (!strcmp(pci_slot_name(slot), name))
		return 0;
	char *slot_name = make_slot_name(name);
	if (!slot_name)
		return -ENOMEM;
	int result = kobject_rename(&slot->kobj, slot_name);
	kfree(slot_name);
	return result;
}

// The bus's slot of that number with a new reference, or null.
pci_slot *get_slot(pci_bus *parent, int slot_nr)
{
	pci_slot *slot;
	list_for_each_entry(slot, &parent->slots, list) {
		if (slot->number == slot_nr) {
			kobject_get(&slot->kobj);
			return slot;
		}
	}
	return nullptr;
}

int pci_slot_init()
{
	pci_slots_kset = kset_create_and_add("slots", nullptr, &bus_get_kset(&pci_bus_type)->kobj);
	if (!pci_slots_kset) {
		printk(KERN_ERR "PCI: Slot initialization failure\n");
		return -ENOMEM;
	}
	return 0;
}
subsys_initcall(pci_slot_init);

}  // namespace

pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, pci_hotplug_slot *hotplug)
{
	if (!pci_slots_kset)
		return static_cast<pci_slot *>(ERR_PTR(-ENOENT));
	down_write(&pci_bus_sem);
	pci_slot *slot = nullptr;
	int err = 0;
	// Declared ahead of the first goto, because C++ forbids jumping forward past an initialised
	// declaration.
	char *slot_name = nullptr;

	if (slot_nr != -1) {
		slot = get_slot(parent, slot_nr);
		if (slot) {
			// A caller without a hotplug driver just shares the slot under its present name. One
			// with a driver may rename it, unless a driver already has it, and on failure the
			// reference from get_slot is given back.
			if (hotplug) {
				err = slot->hotplug ? -EBUSY : rename_slot(slot, name);
				if (err) {
					kobject_put(&slot->kobj);
					slot = static_cast<pci_slot *>(ERR_PTR(err));
				}
			}
			up_write(&pci_bus_sem);
			return slot;
		}
	}

	slot = static_cast<pci_slot *>(kzalloc(sizeof(pci_slot), GFP_KERNEL));
	if (!slot) {
		err = -ENOMEM;
		goto err;
	}
	slot->bus = parent;
	// -1 asks for a placeholder: the lookup above is skipped, so a bus can hold several, and
	// address_read_file leaves out the device number.
	slot->number = slot_nr == -1 ? 0xff : static_cast<u8>(slot_nr);
	// pci_slot_release unlinks the slot even when adding the kobject failed, before list_add ran,
	// so the node must already point to itself.
	INIT_LIST_HEAD(&slot->list);
	slot->kobj.kset = pci_slots_kset;
	slot_name = make_slot_name(name);
	if (!slot_name) {
		err = -ENOMEM;
		// The kobject is not initialised yet, so plain kfree is right here. After
		// kobject_init_and_add, even a failed one, the memory must go through kobject_put.
		kfree(slot);
		goto err;
	}
	err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
	kfree(slot_name);
	if (err) {
		kobject_put(&slot->kobj);
		goto err;
	}
	list_add(&slot->list, &parent->slots);
	set_slot_of_functions(slot, slot);
	up_write(&pci_bus_sem);
	return slot;

err:
	up_write(&pci_bus_sem);
	return static_cast<pci_slot *>(ERR_PTR(err));
}

// Gives up one reference from pci_create_slot. A slot handed out twice needs two calls before it
// disappears.
void pci_destroy_slot(pci_slot *slot)
{
	down_write(&pci_bus_sem);
	kobject_put(&slot->kobj);
	up_write(&pci_bus_sem);
}

// Takes neither the lock nor a reference, so the caller must keep the slot list steady while it
// uses the result.
pci_slot *pci_bus_slot_for(pci_bus *bus, unsigned int slot_nr)
{
	pci_slot *slot;
	list_for_each_entry(slot, &bus->slots, list) {
		if (slot->number == slot_nr)
			return slot;
	}
	return nullptr;
}

}  // namespace quarn
