// Early platform drivers: for boot code that needs a platform device
// before the platform bus exists. A driver registers under a class string
// with a boot word naming the id it wants; the board's devices are put on
// an early list through their managed-resource links (unused that early),
// and probing a class binds them in id order.
#include "base.h"
#include "errno.h"
#include "platform_device.h"
#include "printk.h"
#include "setup.h"
#include "slab.h"
#include "string.h"
#include "kstrtox.h"
#include "vsprintf.h"

namespace quarn {

namespace {

list_link early_platform_driver_list = {&early_platform_driver_list, &early_platform_driver_list};
list_link early_platform_device_list = {&early_platform_device_list, &early_platform_device_list};

// The first early device the driver matches with id.
platform_device *early_platform_match(early_platform_driver_entry *epdrv, int id)
{
	for (list_link *l = early_platform_device_list.next; l != &early_platform_device_list; l = l->next) {
		platform_device *pd = container_of(container_of(l, &device::devres_head), &platform_device::dev);
		if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id)
			return pd;
	}
	return nullptr;
}

// True when an early device with an id at or above id matches the driver.
bool early_platform_left(early_platform_driver_entry *epdrv, int id)
{
	for (list_link *l = early_platform_device_list.next; l != &early_platform_device_list; l = l->next) {
		platform_device *pd = container_of(container_of(l, &device::devres_head), &platform_device::dev);
		if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id)
			return true;
	}
	return false;
}

int early_platform_probe_id(const char *class_str, int id, int nr_probe)
{
	int n = 0;
	bool left = false;
	for (list_link *l = early_platform_driver_list.next; l != &early_platform_driver_list; l = l->next) {
		early_platform_driver_entry *epdrv = container_of(l, &early_platform_driver_entry::list);
		if (strcmp(class_str, epdrv->class_str))
			continue;
		int match_id;
		if (id == EARLY_PLATFORM_ID_UNSET) {
			match_id = epdrv->requested_id;
			left = true;
		} else {
			match_id = id;
			left |= early_platform_left(epdrv, id);
			// Skip the requested id: it was probed in the first pass.
			if (epdrv->requested_id == id)
				match_id = EARLY_PLATFORM_ID_UNSET;
		}
		platform_device *match = nullptr;
		switch (match_id) {
		case EARLY_PLATFORM_ID_ERROR:
			printk(KERN_WARNING "%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
			[[fallthrough]];
		case EARLY_PLATFORM_ID_UNSET:
			break;
		default:
			match = early_platform_match(epdrv, match_id);
		}
		if (!match)
			continue;
		if (!match->dev.init_name) {
			if (match->id != -1)
				match->dev.init_name = kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id);
			else
				match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
			if (!match->dev.init_name)
				return -ENOMEM;
		}
		if (epdrv->pdrv->probe(match))
			printk(KERN_WARNING "%s: unable to probe %s early.\n", class_str, match->name);
		else
			n++;
		if (n >= nr_probe)
			break;
	}
	return left ? n : -ENODEV;
}

}  // namespace

int early_platform_register(early_platform_driver_entry *epdrv, char *buf)
{
	// Once on the list; a later word naming the driver moves it to the
	// front and sets its id.
	if (!epdrv->list.next) {
		INIT_LIST_HEAD(&epdrv->list);
		list_add_tail(&epdrv->list, &early_platform_driver_list);
		epdrv->requested_id = EARLY_PLATFORM_ID_UNSET;
	}
	size_t n = strlen(epdrv->pdrv->driver.name);
	if (!buf || strncmp(buf, epdrv->pdrv->driver.name, n))
		return 0;

	list_move(&epdrv->list, &early_platform_driver_list);
	if (buf[n] == '\0' || buf[n] == ',') {
		epdrv->requested_id = -1;
	} else if (buf[n] == '.') {
		char *end;
		long id = simple_strtoul(&buf[n + 1], &end, 10);
		epdrv->requested_id = (end == &buf[n + 1] || (*end && *end != ',')) ? EARLY_PLATFORM_ID_ERROR : static_cast<int>(id);
		n = static_cast<size_t>(end - buf);
	} else {
		epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
	}

	char *tmp = nullptr;
	if (buf[n] == ',')
		tmp = &buf[n + 1];
	if (epdrv->buffer && epdrv->bufsize > 0) {
		if (tmp) {
			strlcpy(epdrv->buffer, tmp, static_cast<size_t>(epdrv->bufsize));
		} else {
			epdrv->buffer[0] = '\0';
		}
	}
	return 0;
}

void early_platform_add_devices(platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		device *dev = &devs[i]->dev;
		if (!dev->devres_head.next) {
			INIT_LIST_HEAD(&dev->devres_head);
			list_add_tail(&dev->devres_head, &early_platform_device_list);
		}
	}
}

void early_platform_register_all(const char *class_str)
{
	// The drivers register through early options named by the class: the
	// class text itself is run through the early pass so that each is
	// registered at least once.
	char buf[64];
	strlcpy(buf, class_str, sizeof(buf));
	boot_parse_early_options(buf);
}

int early_platform_probe_class(const char *class_str, int nr_probe, int user_only)
{
	int n = 0;
	for (int i = EARLY_PLATFORM_ID_UNSET; n < nr_probe; i++) {
		int k = early_platform_probe_id(class_str, i, nr_probe - n);
		if (k < 0)
			break;
		n += k;
		if (user_only)
			break;
	}
	return n;
}

void early_platform_cleanup()
{
	while (!list_empty(&early_platform_device_list)) {
		list_link *l = early_platform_device_list.next;
		list_del(l);
		// The borrowed link goes back to the managed-resource list.
		l->next = l->prev = nullptr;
	}
}

}  // namespace quarn
