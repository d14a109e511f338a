// Bridge windows and whole trees: how large each window must be for what
// is behind it (depth first), the assignment of every unassigned BAR and
// window from the top down with the windows programmed into the bridges,
// and, when something does not fit, releasing windows and trying again
// with the sizes that failed.
//
// Sizing leaves a request in a window (start = alignment, end = alignment
// + size - 1, start-aligned), which assignment replaces by an address or
// resets. The lists below never outlive the call that built them.
#include "pci_internal.h"

#include "errno.h"
#include "panic.h"
#include "slab.h"

namespace quarn {

u32 pci_cardbus_io_size = 256;
u32 pci_cardbus_mem_size = 0x4000000;
u32 pci_hotplug_io_size = 256;
u32 pci_hotplug_mem_size = 0x200000;
int pci_realloc_mode = -1;

namespace {

// An entry of a sorting, extra-size or failure list.
struct pci_res_entry {
	list_link node;
	resource *res;
	pci_dev *dev;
	u32 start, end, flags;
	u32 add_size;
	u32 min_align;
};

enum release_kind { leaf_only, whole_subtree };

constexpr u32 kTypeMask = IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

u32 align_up(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }
u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }

// The alignment the host asks of bridge windows beyond their granularity.
u32 pci_host_window_alignment(pci_bus *, u32) { return 1; }

void free_list(list_link *head)
{
	while (!list_empty(head)) {
		pci_res_entry *e = container_of(head->next, &pci_res_entry::node);
		list_del(&e->node);
		kfree(e);
	}
}

int add_to_list(list_link *head, pci_dev *dev, resource *res, u32 add_size, u32 min_align)
{
	pci_res_entry *tmp = static_cast<pci_res_entry *>(kzalloc(sizeof(pci_res_entry), GFP_KERNEL));
	if (!tmp) {
		printk(KERN_WARNING "add_to_list: kmalloc() failed!\n");
		return -ENOMEM;
	}
	tmp->res = res;
	tmp->dev = dev;
	tmp->start = res->start;
	tmp->end = res->end;
	tmp->flags = res->flags;
	tmp->add_size = add_size;
	tmp->min_align = min_align;
	list_add(&tmp->node, head);
	return 0;
}

void remove_from_list(list_link *head, resource *res)
{
	list_link *pos, *next;
	for (pos = head->next; pos != head; pos = next) {
		next = pos->next;
		pci_res_entry *e = container_of(pos, &pci_res_entry::node);
		if (e->res == res) {
			list_del(&e->node);
			kfree(e);
			break;
		}
	}
}

pci_res_entry *res_to_dev_res(list_link *head, resource *res)
{
	pci_res_entry *e;
	list_for_each_entry(e, head, node) {
		if (e->res == res) {
			dev_printk(KERN_DEBUG, &e->dev->dev, "res[%d]=%pR res_to_dev_res add_size %llx min_align %llx\n",
				   pci_resource_index(e->dev, res), res, static_cast<unsigned long long>(e->add_size),
				   static_cast<unsigned long long>(e->min_align));
			return e;
		}
	}
	return nullptr;
}

u32 get_res_add_size(list_link *head, resource *res)
{
	pci_res_entry *e = res_to_dev_res(head, res);
	return e ? e->add_size : 0;
}

u32 get_res_add_align(list_link *head, resource *res)
{
	pci_res_entry *e = res_to_dev_res(head, res);
	return e ? e->min_align : 0;
}

void reset_resource(resource *res)
{
	res->start = 0;
	res->end = 0;
	res->flags = 0;
}

// Largest alignment first; equal alignments keep their order.
void pdev_sort_resources(pci_dev *dev, list_link *head)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		resource *r = &dev->resource[i];
		if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || r->parent)
			continue;
		u32 r_align = pci_resource_alignment(dev, r);
		if (!r_align) {
			dev_warn(&dev->dev, "BAR %d: %pR has bogus alignment\n", i, r);
			continue;
		}
		pci_res_entry *tmp = static_cast<pci_res_entry *>(kzalloc(sizeof(pci_res_entry), GFP_KERNEL));
		if (!tmp) {
			// Left for a later rescan to assign: the resource keeps its
			// size and flags but holds no address.
			printk(KERN_ERR "pdev_sort_resources(): kmalloc() failed!\n");
			r->flags |= IORESOURCE_UNSET;
			r->end -= r->start;
			r->start = 0;
			continue;
		}
		tmp->res = r;
		tmp->dev = dev;
		list_link *n = head;
		pci_res_entry *e;
		list_for_each_entry(e, head, node) {
			if (r_align > pci_resource_alignment(e->dev, e->res)) {
				n = &e->node;
				break;
			}
		}
		list_add_tail(&tmp->node, n);
	}
}

void dev_sort_resources(pci_dev *dev, list_link *head)
{
	u32 cls = dev->class_code >> 8;
	if (cls == PCI_CLASS_NOT_DEFINED || cls == PCI_CLASS_BRIDGE_HOST)
		return;
	if (cls == PCI_CLASS_SYSTEM_PIC) {
		u16 command;
		pci_read_config_word(dev, PCI_COMMAND, &command);
		if (command & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			return;
	}
	pdev_sort_resources(dev, head);
}

void assign_requested_resources_sorted(list_link *head, list_link *fail_head)
{
	pci_res_entry *e;
	list_for_each_entry(e, head, node) {
		resource *res = e->res;
		int idx = pci_resource_index(e->dev, res);
		if (resource_size(res) && pci_assign_resource(e->dev, idx)) {
			// A ROM that is not enabled is no failure worth a retry.
			if (fail_head && !(idx == PCI_ROM_RESOURCE && !(res->flags & IORESOURCE_ROM_ENABLE)))
				add_to_list(fail_head, e->dev, res, 0, 0);
			reset_resource(res);
		}
	}
}

void reassign_resources_sorted(list_link *realloc_head, list_link *head)
{
	list_link *pos, *next;
	for (pos = realloc_head->next; pos != realloc_head; pos = next) {
		next = pos->next;
		pci_res_entry *add = container_of(pos, &pci_res_entry::node);
		resource *res = add->res;
		if (res->flags) {
			bool found = false;
			pci_res_entry *e;
			list_for_each_entry(e, head, node) {
				if (e->res == res) {
					found = true;
					break;
				}
			}
			if (!found)
				continue;  // stays for the caller's list
			int idx = pci_resource_index(add->dev, res);
			if (!resource_size(res)) {
				res->start = add->min_align;
				res->end = res->start + add->add_size - 1;
				if (pci_assign_resource(add->dev, idx))
					reset_resource(res);
			} else {
				res->flags |= add->flags & (IORESOURCE_STARTALIGN | IORESOURCE_SIZEALIGN);
				if (pci_reassign_resource_grow(add->dev, idx, add->add_size, add->min_align))
					dev_printk(KERN_DEBUG, &add->dev->dev, "failed to add %llx res[%d]=%pR\n",
						   static_cast<unsigned long long>(add->add_size), idx, res);
			}
		}
		list_del(&add->node);
		kfree(add);
	}
}

bool pci_need_to_release(u32 mask, const resource *res)
{
	if (res->flags & IORESOURCE_IO)
		return mask & IORESOURCE_IO;
	if (res->flags & IORESOURCE_PREFETCH) {
		if (mask & IORESOURCE_PREFETCH)
			return true;
		return (mask & IORESOURCE_MEM) && !(res->parent->flags & IORESOURCE_PREFETCH);
	}
	if (res->flags & IORESOURCE_MEM)
		return mask & IORESOURCE_MEM;
	return false;
}

void assign_resources_sorted(list_link *head, list_link *realloc_head, list_link *fail_head)
{
	list_link save_head, local_fail_head;
	INIT_LIST_HEAD(&save_head);
	INIT_LIST_HEAD(&local_fail_head);
	pci_res_entry *e;
	list_link *pos, *next;

	if (!realloc_head || list_empty(realloc_head))
		goto requested_and_reassign;

	list_for_each_entry(e, head, node) {
		if (add_to_list(&save_head, e->dev, e->res, 0, 0)) {
			free_list(&save_head);
			goto requested_and_reassign;
		}
	}

	// Try the sizes with the extras first.
	for (pos = head->next; pos != head; pos = next) {
		next = pos->next;
		e = container_of(pos, &pci_res_entry::node);
		e->res->end += get_res_add_size(realloc_head, e->res);
		if (!(e->res->flags & IORESOURCE_STARTALIGN))
			continue;
		u32 add_align = get_res_add_align(realloc_head, e->res);
		if (add_align > e->res->start) {
			u32 r_size = resource_size(e->res);
			e->res->start = add_align;
			e->res->end = add_align + r_size - 1;
			// The list stays sorted by alignment.
			pci_res_entry *e2;
			list_for_each_entry(e2, head, node) {
				if (add_align > pci_resource_alignment(e2->dev, e2->res)) {
					list_move_tail(&e->node, &e2->node);
					break;
				}
			}
		}
	}

	assign_requested_resources_sorted(head, &local_fail_head);
	if (list_empty(&local_fail_head)) {
		list_for_each_entry(e, head, node)
			remove_from_list(realloc_head, e->res);
		free_list(&save_head);
		free_list(head);
		return;
	}

	{
		// Release what was assigned of the kinds that failed, restore the
		// sizes without extras, and assign the mandatory sizes.
		u32 fail_type = 0;
		list_for_each_entry(e, &local_fail_head, node)
			fail_type |= e->flags;
		fail_type &= IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH;
		for (pos = head->next; pos != head; pos = next) {
			next = pos->next;
			e = container_of(pos, &pci_res_entry::node);
			if (e->res->parent && !pci_need_to_release(fail_type, e->res)) {
				remove_from_list(realloc_head, e->res);
				remove_from_list(&save_head, e->res);
				list_del(&e->node);
				kfree(e);
			}
		}
		free_list(&local_fail_head);
		list_for_each_entry(e, head, node)
			if (e->res->parent)
				release_resource(e->res);
		list_for_each_entry(e, &save_head, node) {
			e->res->start = e->start;
			e->res->end = e->end;
			e->res->flags = e->flags;
		}
		free_list(&save_head);
	}

requested_and_reassign:
	assign_requested_resources_sorted(head, fail_head);
	if (realloc_head)
		reassign_resources_sorted(realloc_head, head);
	free_list(head);
}

void pdev_assign_resources_sorted(pci_dev *dev, list_link *add_head, list_link *fail_head)
{
	list_link head;
	INIT_LIST_HEAD(&head);
	dev_sort_resources(dev, &head);
	assign_resources_sorted(&head, add_head, fail_head);
}

void pbus_assign_resources_sorted(const pci_bus *bus, list_link *realloc_head, list_link *fail_head)
{
	list_link head;
	INIT_LIST_HEAD(&head);
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link)
		dev_sort_resources(dev, &head);
	assign_resources_sorted(&head, realloc_head, fail_head);
}

// ---- Programming a bridge ---------------------------------------------------------------------

// A window the bridge should decode: of the kind, and holding an address.
bool window_usable(const resource *res, u32 type)
{
	return (res->flags & type) && !(res->flags & IORESOURCE_UNSET);
}

void pci_setup_bridge_io(pci_bus *bus)
{
	pci_dev *bridge = bus->bridge_dev;
	u32 io_mask = bridge->io_1k_granular ? 0xfc : 0xf0;
	resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 0];
	pci_bus_region region;
	pcibios_resource_to_bus(bridge->bus, &region, res);
	u16 l;
	u32 io_upper16;
	if (window_usable(res, IORESOURCE_IO)) {
		u8 base_lo = static_cast<u8>((region.start >> 8) & io_mask);
		u8 limit_lo = static_cast<u8>((region.end >> 8) & io_mask);
		l = static_cast<u16>(limit_lo << 8 | base_lo);
		io_upper16 = (region.end & 0xffff0000) | (region.start >> 16);
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		io_upper16 = 0;
		l = 0x00f0;
	}
	// The range is closed while the lower half changes.
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, 0x0000ffff);
	pci_write_config_word(bridge, PCI_IO_BASE, l);
	pci_write_config_dword(bridge, PCI_IO_BASE_UPPER16, io_upper16);
}

void pci_setup_bridge_mmio(pci_bus *bus)
{
	pci_dev *bridge = bus->bridge_dev;
	resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 1];
	pci_bus_region region;
	pcibios_resource_to_bus(bridge->bus, &region, res);
	u32 l;
	if (window_usable(res, IORESOURCE_MEM)) {
		l = ((region.start >> 16) & 0xfff0) | (region.end & 0xfff00000);
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		l = 0x0000fff0;
	}
	pci_write_config_dword(bridge, PCI_MEMORY_BASE, l);
}

void pci_setup_bridge_mmio_pref(pci_bus *bus)
{
	pci_dev *bridge = bus->bridge_dev;
	// A non-zero upper base closes the range while it changes.
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
	resource *res = &bridge->resource[PCI_BRIDGE_RESOURCES + 2];
	pci_bus_region region;
	pcibios_resource_to_bus(bridge->bus, &region, res);
	u32 l;
	if (window_usable(res, IORESOURCE_PREFETCH)) {
		l = ((region.start >> 16) & 0xfff0) | (region.end & 0xfff00000);
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
	} else {
		l = 0x0000fff0;
	}
	pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, l);
	pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0);
	pci_write_config_dword(bridge, PCI_PREF_LIMIT_UPPER32, 0);
}

// ---- Sizing ----------------------------------------------------------------------------------

resource *find_free_bus_resource(pci_bus *bus, u32 type_mask, u32 type)
{
	int pos = 0;
	while (resource *r = pci_bus_next_window(bus, &pos)) {
		if (r == &ioport_resource || r == &iomem_resource)
			continue;
		if ((r->flags & type_mask) == type && !r->parent)
			return r;
	}
	return nullptr;
}

u32 window_alignment(pci_bus *bus, u32 type)
{
	u32 align = 1;
	if (type & IORESOURCE_MEM)
		align = 1u << 20;
	else if (type & IORESOURCE_IO)
		align = bus->bridge_dev->io_1k_granular ? 0x400 : 0x1000;
	return max_u32(align, pci_host_window_alignment(bus, type));
}

u32 calculate_iosize(u32 size, u32 min_size, u32 size1, u32 old_size, u32 align)
{
	if (size < min_size)
		size = min_size;
	if (old_size == 1)
		old_size = 0;
	size = align_up(size + size1, align);
	return size < old_size ? old_size : size;
}

u32 calculate_memsize(u32 size, u32 min_size, u32 add_size, u32 old_size, u32 align)
{
	if (size < min_size)
		size = min_size;
	if (old_size == 1)
		old_size = 0;
	if (size < old_size)
		size = old_size;
	return align_up(size + add_size, align);
}

void pbus_size_io(pci_bus *bus, u32 min_size, u32 add_size, list_link *realloc_head)
{
	resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO, IORESOURCE_IO);
	if (!b_res)
		return;
	u32 min_align = window_alignment(bus, IORESOURCE_IO);
	u32 size = 0, size1 = 0, children_add_size = 0;
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		for (resource &r : dev->resource) {
			if (r.parent || !(r.flags & IORESOURCE_IO))
				continue;
			u32 r_size = resource_size(&r);
			if (r_size < 0x400)
				size += r_size;  // might be re-aligned for ISA
			else
				size1 += r_size;
			min_align = max_u32(min_align, pci_resource_alignment(dev, &r));
			if (realloc_head)
				children_add_size += get_res_add_size(realloc_head, &r);
		}
	}
	u32 size0 = calculate_iosize(size, min_size, size1, resource_size(b_res), min_align);
	add_size = max_u32(add_size, children_add_size);
	u32 sz1 = (!realloc_head || !add_size) ? size0
					       : calculate_iosize(size, min_size, add_size + size1, resource_size(b_res),
								  min_align);
	if (!size0 && !sz1) {
		if (b_res->start || b_res->end)
			dev_info(&bus->bridge_dev->dev, "disabling bridge window %pR to %pR (unused)\n", b_res,
				 &bus->busn_res);
		b_res->flags = 0;
		return;
	}
	b_res->start = min_align;
	b_res->end = b_res->start + size0 - 1;
	b_res->flags |= IORESOURCE_STARTALIGN;
	if (sz1 > size0 && realloc_head) {
		add_to_list(realloc_head, bus->bridge_dev, b_res, sz1 - size0, min_align);
		dev_printk(KERN_DEBUG, &bus->bridge_dev->dev, "bridge window %pR to %pR add_size %llx\n", b_res,
			   &bus->busn_res, static_cast<unsigned long long>(sz1 - size0));
	}
}

u32 calculate_mem_align(const u32 *aligns, int max_order)
{
	u32 align = 0, min_align = 0;
	for (int order = 0; order <= max_order; order++) {
		u32 align1 = 1u << (order + 20);
		if (!align)
			min_align = align1;
		else if (align_up(align + min_align, min_align) < align1)
			min_align = align1 >> 1;
		align += aligns[order];
	}
	return min_align;
}

int pbus_size_mem(pci_bus *bus, u32 mask, u32 type, u32 type2, u32 type3, u32 min_size, u32 add_size,
		  list_link *realloc_head)
{
	resource *b_res = find_free_bus_resource(bus, mask | IORESOURCE_PREFETCH, type);
	if (!b_res)
		return -ENOSPC;
	// Alignment sums per order, 1 MiB (order 0) to 128 GiB.
	u32 aligns[18] = {};
	int max_order = 0;
	u32 size = 0, children_add_size = 0, add_align = 0;
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			resource *r = &dev->resource[i];
			if (r->parent || ((r->flags & mask) != type && (r->flags & mask) != type2 &&
					  (r->flags & mask) != type3))
				continue;
			u32 r_size = resource_size(r);
			u32 align = pci_resource_alignment(dev, r);
			int order = align ? __builtin_ctz(align) - 20 : 0;
			if (order < 0)
				order = 0;
			if (order >= 18) {
				dev_warn(&dev->dev, "disabling BAR %d: %pR (bad alignment %#llx)\n", i, r,
					 static_cast<unsigned long long>(align));
				r->flags = 0;
				continue;
			}
			size += r_size;
			// Ranges larger than their alignment do not count towards it.
			if (r_size == align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
			if (realloc_head) {
				children_add_size += get_res_add_size(realloc_head, r);
				add_align = max_u32(add_align, get_res_add_align(realloc_head, r));
			}
		}
	}
	u32 min_align = calculate_mem_align(aligns, max_order);
	min_align = max_u32(min_align, window_alignment(bus, b_res->flags));
	u32 size0 = calculate_memsize(size, min_size, 0, resource_size(b_res), min_align);
	add_align = max_u32(min_align, add_align);
	add_size = max_u32(add_size, children_add_size);
	u32 size1 = (!realloc_head || !add_size)
			    ? size0
			    : calculate_memsize(size, min_size, add_size, resource_size(b_res), add_align);
	if (!size0 && !size1) {
		if (b_res->start || b_res->end)
			dev_info(&bus->bridge_dev->dev, "disabling bridge window %pR to %pR (unused)\n", b_res,
				 &bus->busn_res);
		b_res->flags = 0;
		return 0;
	}
	b_res->start = min_align;
	b_res->end = size0 + min_align - 1;
	b_res->flags |= IORESOURCE_STARTALIGN;
	if (size1 > size0 && realloc_head) {
		add_to_list(realloc_head, bus->bridge_dev, b_res, size1 - size0, add_align);
		dev_printk(KERN_DEBUG, &bus->bridge_dev->dev, "bridge window %pR to %pR add_size %llx add_align %llx\n",
			   b_res, &bus->busn_res, static_cast<unsigned long long>(size1 - size0),
			   static_cast<unsigned long long>(add_align));
	}
	return 0;
}

void pci_bus_size_cardbus(pci_bus *bus, list_link *realloc_head)
{
	pci_dev *bridge = bus->bridge_dev;
	resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	u32 b_res_3_size = pci_cardbus_mem_size * 2;
	for (int i = 0; i < 2; i++) {
		if (b_res[i].parent)
			continue;
		b_res[i].start = pci_cardbus_io_size;
		b_res[i].end = b_res[i].start + pci_cardbus_io_size - 1;
		b_res[i].flags |= IORESOURCE_IO | IORESOURCE_STARTALIGN;
		if (realloc_head) {
			b_res[i].end -= pci_cardbus_io_size;
			add_to_list(realloc_head, bridge, &b_res[i], pci_cardbus_io_size, pci_cardbus_io_size);
		}
	}

	// Memory window 1 is never prefetchable; window 0 is when the bridge can.
	u16 ctrl;
	pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM1) {
		ctrl = static_cast<u16>(ctrl & ~PCI_CB_BRIDGE_CTL_PREFETCH_MEM1);
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
		pci_write_config_word(bridge, PCI_CB_BRIDGE_CONTROL, ctrl);
		pci_read_config_word(bridge, PCI_CB_BRIDGE_CONTROL, &ctrl);
	}
	if (!b_res[2].parent && (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		b_res[2].start = pci_cardbus_mem_size;
		b_res[2].end = b_res[2].start + pci_cardbus_mem_size - 1;
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_STARTALIGN;
		if (realloc_head) {
			b_res[2].end -= pci_cardbus_mem_size;
			add_to_list(realloc_head, bridge, &b_res[2], pci_cardbus_mem_size, pci_cardbus_mem_size);
		}
		b_res_3_size = pci_cardbus_mem_size;
	}
	if (b_res[3].parent)
		return;
	b_res[3].start = pci_cardbus_mem_size;
	b_res[3].end = b_res[3].start + b_res_3_size - 1;
	b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_STARTALIGN;
	if (realloc_head) {
		b_res[3].end -= b_res_3_size;
		add_to_list(realloc_head, bridge, &b_res[3], b_res_3_size, pci_cardbus_mem_size);
	}
}

// Which windows the bridge implements.
void pci_bridge_check_ranges(pci_bus *bus)
{
	pci_dev *bridge = bus->bridge_dev;
	resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	b_res[1].flags |= IORESOURCE_MEM;

	u16 io;
	pci_read_config_word(bridge, PCI_IO_BASE, &io);
	if (!io) {
		pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
		pci_read_config_word(bridge, PCI_IO_BASE, &io);
		pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
	}
	if (io)
		b_res[0].flags |= IORESOURCE_IO;

	// This DEC bridge prefetches wrongly.
	if (bridge->vendor == 0x1011 && bridge->device == 0x0001)
		return;
	u32 pmem;
	pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
	if (!pmem) {
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
		pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
		pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
	}
	if (pmem) {
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
		if ((pmem & PCI_PREF_RANGE_TYPE_MASK) == PCI_PREF_RANGE_TYPE_64)
			b_res[2].flags |= IORESOURCE_MEM_64 | PCI_PREF_RANGE_TYPE_64;
	}
	if (b_res[2].flags & IORESOURCE_MEM_64) {
		u32 mem_base_hi, tmp;
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffff);
		pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		if (!tmp)
			b_res[2].flags &= ~IORESOURCE_MEM_64;
		pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
	}
}

void pci_size_bridges_tree(pci_bus *bus, list_link *realloc_head)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		pci_bus *b = dev->child_bus;
		if (!b)
			continue;
		if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
			pci_bus_size_cardbus(b, realloc_head);
		else
			pci_size_bridges_tree(b, realloc_head);
	}
	if (pci_is_root_bus(bus))
		return;

	u32 additional_io_size = 0, additional_mem_size = 0;
	switch (bus->bridge_dev->class_code >> 8) {
	case PCI_CLASS_BRIDGE_CARDBUS: return;
	case PCI_CLASS_BRIDGE_PCI:
		pci_bridge_check_ranges(bus);
		if (bus->bridge_dev->hotplug_bridge) {
			additional_io_size = pci_hotplug_io_size;
			additional_mem_size = pci_hotplug_mem_size;
		}
		break;
	default: break;
	}

	pbus_size_io(bus, realloc_head ? 0 : additional_io_size, additional_io_size, realloc_head);

	u32 mask = IORESOURCE_MEM, prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
	u32 type2 = 0, type3 = 0;
	resource *b_res = &bus->bridge_dev->resource[PCI_BRIDGE_RESOURCES];
	if (b_res[2].flags & IORESOURCE_MEM_64) {
		prefmask |= IORESOURCE_MEM_64;
		if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
				  additional_mem_size, realloc_head) == 0) {
			mask = prefmask;
			type2 = prefmask & ~IORESOURCE_MEM_64;
			type3 = prefmask & ~IORESOURCE_PREFETCH;
		}
	}
	if (!type2) {
		prefmask &= ~IORESOURCE_MEM_64;
		if (pbus_size_mem(bus, prefmask, prefmask, prefmask, prefmask, realloc_head ? 0 : additional_mem_size,
				  additional_mem_size, realloc_head) == 0)
			mask = prefmask;
		else
			additional_mem_size += additional_mem_size;
		type2 = type3 = IORESOURCE_MEM;
	}
	pbus_size_mem(bus, mask, IORESOURCE_MEM, type2, type3, realloc_head ? 0 : additional_mem_size,
		      additional_mem_size, realloc_head);
}

void pci_setup_bridge(pci_bus *bus) { pci_bridge_program_all_windows(bus); }

void pci_assign_bus_tree(const pci_bus *bus, list_link *realloc_head, list_link *fail_head)
{
	pbus_assign_resources_sorted(bus, realloc_head, fail_head);
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		pci_bus *b = dev->child_bus;
		if (!b)
			continue;
		pci_assign_bus_tree(b, realloc_head, fail_head);
		switch (dev->class_code >> 8) {
		case PCI_CLASS_BRIDGE_PCI:
			if (!pci_is_enabled(dev))
				pci_setup_bridge(b);
			break;
		case PCI_CLASS_BRIDGE_CARDBUS: pci_setup_cardbus(b); break;
		default:
			dev_info(&dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
			break;
		}
	}
}

void pci_assign_bridge_tree(pci_dev *bridge, list_link *add_head, list_link *fail_head)
{
	pci_bus *b = bridge->child_bus;
	pdev_assign_resources_sorted(bridge, add_head, fail_head);
	pci_assign_bus_tree(b, add_head, fail_head);
	switch (bridge->class_code >> 8) {
	case PCI_CLASS_BRIDGE_PCI: pci_setup_bridge(b); break;
	case PCI_CLASS_BRIDGE_CARDBUS: pci_setup_cardbus(b); break;
	default:
		dev_info(&bridge->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b), b->number);
		break;
	}
}

// ---- Releasing windows for a retry ------------------------------------------------------------

void pci_bridge_release_resources(pci_bus *bus, u32 type)
{
	pci_dev *dev = bus->bridge_dev;
	resource *b_res = &dev->resource[PCI_BRIDGE_RESOURCES];
	int idx;
	if (type & IORESOURCE_IO)
		idx = 0;
	else if (!(type & IORESOURCE_PREFETCH))
		idx = 1;
	else if ((type & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_MEM_64))
		idx = 2;
	else if (!(b_res[2].flags & IORESOURCE_MEM_64) && (b_res[2].flags & IORESOURCE_PREFETCH))
		idx = 2;
	else
		idx = 1;
	resource *r = &b_res[idx];
	if (!r->parent)
		return;
	resource_release_all_children(r);
	if (release_resource(r))
		return;
	u32 old_flags = r->flags & kTypeMask;
	type = old_flags;
	dev_printk(KERN_DEBUG, &dev->dev, "resource %d %pR released\n", PCI_BRIDGE_RESOURCES + idx, r);
	// Keep the size; the bridge stops decoding the window.
	r->end = resource_size(r) - 1;
	r->start = 0;
	r->flags = 0;
	if (type & IORESOURCE_PREFETCH)
		type = IORESOURCE_PREFETCH;
	pci_bridge_program_windows(bus, type);
	r->flags = old_flags;
}

void pci_bus_release_bridge_resources(pci_bus *bus, u32 type, release_kind kind)
{
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		pci_bus *b = dev->child_bus;
		if (!b || (dev->class_code >> 8) != PCI_CLASS_BRIDGE_PCI)
			continue;
		if (kind == whole_subtree)
			pci_bus_release_bridge_resources(b, type, whole_subtree);
	}
	if (pci_is_root_bus(bus) || (bus->bridge_dev->class_code >> 8) != PCI_CLASS_BRIDGE_PCI)
		return;
	if (kind == whole_subtree || list_empty(&bus->child_buses))
		pci_bridge_release_resources(bus, type);
}

void pci_bus_dump_resources(pci_bus *bus)
{
	if (!pci_is_root_bus(bus)) {
		int pos = 0;
		while (resource *res = pci_bus_next_window(bus, &pos)) {
			if (res->end && res->flags)
				dev_printk(KERN_DEBUG, &bus->dev, "resource %d %pR\n", pos - 1, res);
		}
	}
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link)
		if (dev->child_bus)
			pci_bus_dump_resources(dev->child_bus);
}

int pci_bus_get_depth(pci_bus *bus)
{
	int depth = 0;
	pci_bus *child;
	list_for_each_entry(child, &bus->child_buses, bus_node) {
		int ret = pci_bus_get_depth(child);
		if (ret + 1 > depth)
			depth = ret + 1;
	}
	return depth;
}

// Puts back what failed and clears the failed windows of bridges.
void restore_failed(list_link *fail_head)
{
	pci_res_entry *e;
	list_for_each_entry(e, fail_head, node) {
		e->res->start = e->start;
		e->res->end = e->end;
		e->res->flags = e->flags;
		if (e->dev->child_bus)
			e->res->flags = 0;
	}
	free_list(fail_head);
}

}  // namespace

void pci_bridge_program_windows(pci_bus *bus, u32 type)
{
	pci_dev *bridge = bus->bridge_dev;
	dev_info(&bridge->dev, "PCI bridge to %pR\n", &bus->busn_res);
	if (type & IORESOURCE_IO)
		pci_setup_bridge_io(bus);
	if (type & IORESOURCE_MEM)
		pci_setup_bridge_mmio(bus);
	if (type & IORESOURCE_PREFETCH)
		pci_setup_bridge_mmio_pref(bus);
	pci_write_config_word(bridge, PCI_BRIDGE_CONTROL, bus->bridge_control);
}

void pci_setup_cardbus(pci_bus *bus)
{
	pci_dev *bridge = bus->bridge_dev;
	dev_info(&bridge->dev, "CardBus bridge to %pR\n", &bus->busn_res);
	struct window {
		int base, limit;
		u32 type;
	} windows[4] = {
		{PCI_CB_IO_BASE_0, PCI_CB_IO_LIMIT_0, IORESOURCE_IO},
		{PCI_CB_IO_BASE_1, PCI_CB_IO_LIMIT_1, IORESOURCE_IO},
		{PCI_CB_MEMORY_BASE_0, PCI_CB_MEMORY_LIMIT_0, IORESOURCE_MEM},
		{PCI_CB_MEMORY_BASE_1, PCI_CB_MEMORY_LIMIT_1, IORESOURCE_MEM},
	};
	for (int i = 0; i < 4; i++) {
		resource *res = bus->windows[i];
		if (!res || !(res->flags & windows[i].type))
			continue;
		pci_bus_region region;
		pcibios_resource_to_bus(bridge->bus, &region, res);
		dev_info(&bridge->dev, "  bridge window %pR\n", res);
		pci_write_config_dword(bridge, windows[i].base, region.start);
		pci_write_config_dword(bridge, windows[i].limit, region.end);
	}
}

void pci_bus_size_bridges(pci_bus *bus) { pci_size_bridges_tree(bus, nullptr); }

void pci_bus_assign_resources(const pci_bus *bus) { pci_assign_bus_tree(bus, nullptr, nullptr); }

void pci_assign_unassigned_bus_resources(pci_bus *bus)
{
	list_link add_list;
	INIT_LIST_HEAD(&add_list);
	down_read(&pci_bus_sem);
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link)
		if (pci_is_bridge(dev) && dev->child_bus)
			pci_size_bridges_tree(dev->child_bus, &add_list);
	up_read(&pci_bus_sem);
	pci_assign_bus_tree(bus, &add_list, nullptr);
	free_list(&add_list);
}

void pci_assign_unassigned_bridge_resources(pci_dev *bridge)
{
	pci_bus *parent = bridge->child_bus;
	list_link add_list, fail_head;
	INIT_LIST_HEAD(&add_list);
	INIT_LIST_HEAD(&fail_head);
	for (int tried = 1;; tried++) {
		pci_size_bridges_tree(parent, &add_list);
		pci_assign_bridge_tree(bridge, &add_list, &fail_head);
		free_list(&add_list);
		if (list_empty(&fail_head))
			break;
		if (tried >= 2) {
			free_list(&fail_head);
			break;
		}
		printk(KERN_DEBUG "PCI: No. %d try to assign unassigned res\n", tried + 1);
		pci_res_entry *e;
		list_for_each_entry(e, &fail_head, node)
			pci_bus_release_bridge_resources(e->dev->bus, e->flags & (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH),
							 whole_subtree);
		restore_failed(&fail_head);
	}
	int ret = pci_reenable_device(bridge);
	if (ret)
		dev_err(&bridge->dev, "Error reenabling bridge (%d)\n", ret);
	pci_set_master(bridge);
}

void pci_assign_root_bus_retry(pci_bus *bus)
{
	list_link realloc_head, fail_head;
	INIT_LIST_HEAD(&realloc_head);
	INIT_LIST_HEAD(&fail_head);
	int try_num = 1;
	if (pci_realloc_mode >= 2) {
		int max_depth = pci_bus_get_depth(bus);
		try_num = max_depth + 1;
		dev_printk(KERN_DEBUG, &bus->dev, "max bus depth: %d pci_try_num: %d\n", max_depth, try_num);
	}
	release_kind kind = leaf_only;
	for (int tried = 1;; tried++) {
		// Only the last attempt keeps extras optional; the earlier ones
		// ask for everything so that the windows above can grow.
		list_link *add_list = tried == try_num ? &realloc_head : nullptr;
		pci_size_bridges_tree(bus, add_list);
		pci_assign_bus_tree(bus, add_list, &fail_head);
		if (add_list)
			free_list(add_list);
		if (list_empty(&fail_head))
			break;
		if (tried >= try_num) {
			if (pci_realloc_mode == -1)
				dev_info(&bus->dev, "Some PCI device resources are unassigned, try booting with pci=realloc\n");
			else if (pci_realloc_mode == 3)
				dev_info(&bus->dev,
					 "Automatically enabled pci realloc, if you have problem, try booting with pci=realloc=off\n");
			free_list(&fail_head);
			break;
		}
		dev_printk(KERN_DEBUG, &bus->dev, "No. %d try to assign unassigned res\n", tried + 1);
		if (tried + 1 > 2)
			kind = whole_subtree;
		pci_res_entry *e;
		list_for_each_entry(e, &fail_head, node)
			pci_bus_release_bridge_resources(e->dev->bus, e->flags & kTypeMask, kind);
		restore_failed(&fail_head);
	}
	pci_bus_dump_resources(bus);
}

void pci_assign_all_root_buses()
{
	pci_bus *root_bus;
	list_for_each_entry(root_bus, &pci_root_buses, bus_node)
		pci_assign_root_bus_retry(root_bus);
}

}  // namespace quarn
