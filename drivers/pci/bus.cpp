// Services on buses once they exist: host-window lists, the windows of a
// bus and allocation from them, CPU and bus addresses through the host
// bridge's windows, making scanned devices available to drivers, walks,
// references, removal, rescans and the PCI Express payload settings.
//
// Process context; lists change under pci_bus_sem (write), removal and
// rescans under the rescan/remove mutex.
#include "pci_internal.h"

#include "errno.h"
#include "slab.h"
#include "vsprintf.h"

namespace quarn {

DEFINE_MUTEX(pci_rescan_remove_mutex);
int pcie_payload_policy = PCIE_BUS_TUNE_OFF;

// ---- Host-window lists --------------------------------------------------------------

void pci_add_resource_offset(list_link *resources, resource *res, u32 offset)
{
	resource_list_entry *entry = resource_list_create_entry(res, 0);
	if (!entry) {
		printk(KERN_ERR "PCI: can't add host bridge window %pR\n", res);
		return;
	}
	entry->offset = offset;
	list_add_tail(&entry->node, resources);
}

void pci_add_resource(list_link *resources, resource *res) { pci_add_resource_offset(resources, res, 0); }

void pci_free_resource_list(list_link *resources) { resource_list_free(resources); }

// ---- Bus windows -------------------------------------------------------------------------

void pci_bus_window_add(pci_bus *bus, resource *res, u32 flags)
{
	pci_bus_window *w = static_cast<pci_bus_window *>(kzalloc(sizeof(pci_bus_window), GFP_KERNEL));
	if (!w) {
		dev_err(&bus->dev, "can't add %pR resource\n", res);
		return;
	}
	w->res = res;
	w->flags = flags;
	list_add_tail(&w->node, &bus->extra_windows);
}

void pci_bus_window_clear(pci_bus *bus)
{
	for (resource *&w : bus->windows)
		w = nullptr;
	while (!list_empty(&bus->extra_windows)) {
		pci_bus_window *w = container_of(bus->extra_windows.next, &pci_bus_window::node);
		list_del(&w->node);
		kfree(w);
	}
}

resource *pci_bus_resource_n(const pci_bus *bus, int n)
{
	if (n < PCI_BRIDGE_RESOURCE_NUM)
		return bus->windows[n];
	n -= PCI_BRIDGE_RESOURCE_NUM;
	pci_bus_window *w;
	list_for_each_entry(w, &bus->extra_windows, node) {
		if (n-- == 0)
			return w->res;
	}
	return nullptr;
}

resource *pci_bus_next_window(const pci_bus *bus, int *pos)
{
	for (;;) {
		int n = (*pos)++;
		if (resource *r = pci_bus_resource_n(bus, n))
			return r;
		if (n >= PCI_BRIDGE_RESOURCE_NUM)
			return nullptr;
	}
}

// ---- Addresses through the host bridge ------------------------------------------------------

namespace {

pci_root_bridge *pci_find_root_bridge(pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return container_of(bus->parent_dev, &pci_root_bridge::dev);
}

bool pci_resource_contains(const resource *r1, const resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if ((r1->flags | r2->flags) & IORESOURCE_UNSET)
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}

// Limits a window to the 32-bit bus addresses every device can decode.
void pci_clip_to_bus_region(pci_bus *bus, resource *res)
{
	pci_bus_region r;
	pcibios_resource_to_bus(bus, &r, res);
	if (r.start > r.end) {
		res->end = res->start - 1;
		return;
	}
	pcibios_bus_to_resource(bus, res, &r);
}

}  // namespace

void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, const resource *res)
{
	pci_root_bridge *bridge = pci_find_root_bridge(bus);
	u32 offset = 0;
	resource_list_entry *window;
	list_for_each_entry(window, &bridge->host_windows, node) {
		if (pci_resource_contains(window->res, res)) {
			offset = window->offset;
			break;
		}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}

void pcibios_bus_to_resource(pci_bus *bus, resource *res, const pci_bus_region *region)
{
	pci_root_bridge *bridge = pci_find_root_bridge(bus);
	u32 offset = 0;
	resource_list_entry *window;
	list_for_each_entry(window, &bridge->host_windows, node) {
		if (resource_type(res) != resource_type(window->res))
			continue;
		u32 start = window->res->start - window->offset, end = window->res->end - window->offset;
		if (region->start >= start && region->end <= end) {
			offset = window->offset;
			break;
		}
	}
	res->start = region->start + offset;
	res->end = region->end + offset;
}

int pci_bus_alloc_resource(pci_bus *bus, resource *res, u32 size, u32 align, u32 min, u32 type_mask,
			   pci_align_fn alignf, void *alignf_data)
{
	type_mask |= IORESOURCE_TYPE_BITS;
	int pos = 0;
	while (resource *r = pci_bus_next_window(bus, &pos)) {
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		// A non-prefetchable resource never goes into a prefetchable window.
		if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
			continue;
		resource avail = *r;
		pci_clip_to_bus_region(bus, &avail);
		// An already configured bridge window overrides the minimum.
		u32 min_used = avail.start ? avail.start : min;
		if (allocate_resource(r, res, size, min_used, avail.end, align, alignf, alignf_data) == 0)
			return 0;
	}
	return -ENOMEM;
}

// ---- Making devices available ---------------------------------------------------------------

void pci_bus_add_device(pci_dev *dev)
{
	pci_fixup_device(pci_fixup_final, dev);
	pci_create_sysfs_dev_files(dev);
	pci_proc_attach_device(dev);
	dev->may_bind = true;
	device_attach(&dev->dev);  // a failed probe leaves the device added, without a driver
	dev->added = true;
}

void pci_bus_add_devices(const pci_bus *bus)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (!dev->added)
			pci_bus_add_device(dev);
	}
	list_for_each_entry(dev, &bus->devices, bus_link) {
		if (dev->child_bus)
			pci_bus_add_devices(dev->child_bus);
	}
}

void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *dev, void *data), void *data)
{
	pci_bus *bus = top;
	list_link *next = bus->devices.next;
	down_read(&pci_bus_sem);
	for (;;) {
		if (next == &bus->devices) {
			// The end of a bus: carry on after its bridge.
			if (bus == top)
				break;
			next = bus->bridge_dev->bus_link.next;
			bus = bus->bridge_dev->bus;
			continue;
		}
		pci_dev *dev = container_of(next, &pci_dev::bus_link);
		if (dev->child_bus) {
			next = dev->child_bus->devices.next;
			bus = dev->child_bus;
		} else {
			next = dev->bus_link.next;
		}
		if (cb(dev, data))
			break;
	}
	up_read(&pci_bus_sem);
}

pci_bus *pci_bus_get(pci_bus *bus)
{
	if (bus)
		get_device(&bus->dev);
	return bus;
}

void pci_bus_put(pci_bus *bus)
{
	if (bus)
		put_device(&bus->dev);
}

// ---- Removal ----------------------------------------------------------------------------

namespace {

void pci_stop_dev_tree(pci_dev *dev)
{
	if (dev->child_bus) {
		list_link *pos = dev->child_bus->devices.prev, *prev;
		for (; pos != &dev->child_bus->devices; pos = prev) {
			prev = pos->prev;
			pci_stop_dev_tree(container_of(pos, &pci_dev::bus_link));
		}
	}
	pci_pme_active(dev, false);
	if (dev->added) {
		pci_proc_detach_device(dev);
		pci_remove_sysfs_dev_files(dev);
		device_release_driver(&dev->dev);
		dev->added = false;
	}
}

void pci_destroy_dev(pci_dev *dev)
{
	if (!device_is_registered(&dev->dev))
		return;
	device_del(&dev->dev);
	down_write(&pci_bus_sem);
	list_del(&dev->bus_link);
	up_write(&pci_bus_sem);
	pci_rom_copy_free(dev);
	for (resource &res : dev->resource)
		if (res.parent)
			release_resource(&res);
	put_device(&dev->dev);
}

void pci_remove_dev_tree(pci_dev *dev)
{
	if (pci_bus *bus = dev->child_bus) {
		list_link *pos = bus->devices.next, *next;
		for (; pos != &bus->devices; pos = next) {
			next = pos->next;
			pci_remove_dev_tree(container_of(pos, &pci_dev::bus_link));
		}
		pci_remove_bus(bus);
		dev->child_bus = nullptr;
	}
	pci_destroy_dev(dev);
}

}  // namespace

void pci_stop_and_remove_bus_device(pci_dev *dev)
{
	pci_stop_dev_tree(dev);
	pci_remove_dev_tree(dev);
}

void pci_stop_and_remove_bus_device_locked(pci_dev *dev)
{
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(dev);
	pci_unlock_rescan_remove();
}

void pci_remove_bus(pci_bus *bus)
{
	pci_proc_detach_bus(bus);
	down_write(&pci_bus_sem);
	list_del(&bus->bus_node);
	pci_busn_release(bus);
	up_write(&pci_bus_sem);
	device_unregister(&bus->dev);
}

void pci_stop_root_bus(pci_bus *bus)
{
	if (!pci_is_root_bus(bus))
		return;
	list_link *pos = bus->devices.prev, *prev;
	for (; pos != &bus->devices; pos = prev) {
		prev = pos->prev;
		pci_stop_dev_tree(container_of(pos, &pci_dev::bus_link));
	}
	device_release_driver(&pci_find_root_bridge(bus)->dev);
}

void pci_remove_root_bus(pci_bus *bus)
{
	if (!pci_is_root_bus(bus))
		return;
	pci_root_bridge *host = pci_find_root_bridge(bus);
	list_link *pos = bus->devices.next, *next;
	for (; pos != &bus->devices; pos = next) {
		next = pos->next;
		pci_remove_dev_tree(container_of(pos, &pci_dev::bus_link));
	}
	pci_remove_bus(bus);
	host->bus = nullptr;
	device_unregister(&host->dev);
}

void pci_lock_rescan_remove() { mutex_lock(&pci_rescan_remove_mutex); }
void pci_unlock_rescan_remove() { mutex_unlock(&pci_rescan_remove_mutex); }

// ---- Rescanning ----------------------------------------------------------------------------

unsigned int pci_rescan_bus(pci_bus *bus)
{
	unsigned int max = pci_scan_child_bus(bus);
	pci_assign_unassigned_bus_resources(bus);
	pci_bus_add_devices(bus);
	return max;
}

unsigned int pci_rescan_bridge_resize(pci_dev *bridge)
{
	pci_bus *bus = bridge->child_bus;
	unsigned int max = pci_scan_child_bus(bus);
	pci_assign_unassigned_bridge_resources(bridge);
	pci_bus_add_devices(bus);
	return max;
}

// ---- PCI Express payload sizes ---------------------------------------------------------

namespace {

int pcie_find_smpss(pci_dev *dev, void *data)
{
	u8 *smpss = static_cast<u8 *>(data);
	if (!pci_is_pcie(dev))
		return 0;
	// Hot-plugged devices below a bridge other than a root port may
	// support less than anything seen now.
	if (dev->hotplug_bridge && pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
		*smpss = 0;
	if (*smpss > dev->max_payload_supported)
		*smpss = dev->max_payload_supported;
	return 0;
}

void pcie_write_mps(pci_dev *dev, int mps)
{
	if (pcie_payload_policy == PCIE_BUS_PERFORMANCE) {
		mps = 128 << dev->max_payload_supported;
		if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT && dev->bus->bridge_dev)
			mps = pcie_get_mps(dev->bus->bridge_dev) < mps ? pcie_get_mps(dev->bus->bridge_dev) : mps;
	}
	if (pcie_set_mps(dev, mps))
		dev_err(&dev->dev, "Failed attempting to set the MPS\n");
}

void pcie_write_mrrs(pci_dev *dev)
{
	if (pcie_payload_policy != PCIE_BUS_PERFORMANCE)
		return;
	int mrrs = pcie_get_mps(dev);
	while (mrrs != pcie_get_readrq(dev) && mrrs >= 128) {
		if (!pcie_set_readrq(dev, mrrs))
			break;
		dev_warn(&dev->dev, "Failed attempting to set the MRRS\n");
		mrrs /= 2;
	}
	if (mrrs < 128)
		dev_err(&dev->dev,
			"MRRS was unable to be configured with a safe value.  If problems are experienced, try running with pci=pcie_bus_safe\n");
}

int pcie_bus_configure_set(pci_dev *dev, void *data)
{
	if (!pci_is_pcie(dev))
		return 0;
	if (pcie_payload_policy == PCIE_BUS_TUNE_OFF) {
		pci_dev *bridge = dev->bus->bridge_dev;
		if (bridge && pcie_get_mps(dev) != pcie_get_mps(bridge))
			dev_warn(&dev->dev,
				 "Max Payload Size %d, but upstream %s set to %d; if necessary, use \"pci=pcie_bus_safe\" and report a bug\n",
				 pcie_get_mps(dev), pci_name(bridge), pcie_get_mps(bridge));
		return 0;
	}
	int mps = 128 << *static_cast<u8 *>(data);
	int orig_mps = pcie_get_mps(dev);
	pcie_write_mps(dev, mps);
	pcie_write_mrrs(dev);
	dev_info(&dev->dev, "Max Payload Size set to %4d/%4d (was %4d), Max Read Rq %4d\n", pcie_get_mps(dev),
		 128 << dev->max_payload_supported, orig_mps, pcie_get_readrq(dev));
	return 0;
}

}  // namespace

void pcie_bus_configure_settings(pci_bus *bus)
{
	if (!bus->bridge_dev || !pci_is_pcie(bus->bridge_dev))
		return;
	u8 smpss = 0;
	if (pcie_payload_policy == PCIE_BUS_PEER2PEER)
		smpss = 0;
	if (pcie_payload_policy == PCIE_BUS_SAFE) {
		smpss = bus->bridge_dev->max_payload_supported;
		pcie_find_smpss(bus->bridge_dev, &smpss);
		pci_walk_bus(bus, pcie_find_smpss, &smpss);
	}
	pcie_bus_configure_set(bus->bridge_dev, &smpss);
	pci_walk_bus(bus, pcie_bus_configure_set, &smpss);
}

}  // namespace quarn
