// Interrupt domains, added and mapped by controller code in process
// context: the domain list and the associations under the domain mutex,
// each reverse-map tree under the tree mutex.
#include "errno.h"
#include "internals.h"
#include "irqdomain.h"
#include "mutex.h"
#include "printk.h"
#include "slab.h"

namespace quarn {

namespace {

LIST_HEAD(irq_domain_list);
irq_domain *irq_default_domain;
DEFINE_MUTEX(irq_domain_mutex);
DEFINE_MUTEX(revmap_trees_mutex);

}  // namespace

const irq_domain_operations irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};

irq_domain *__irq_domain_add(void *node, unsigned int size, unsigned long hw_limit,
			     unsigned int direct_limit, const irq_domain_operations *ops,
			     void *controller_data)
{
	// The linear map is the tail of this allocation, size entries of u32. They start zeroed, so
	// each reads as no mapping until a line is associated; with size 0 the numbers go to the tree.
	irq_domain *domain = static_cast<irq_domain *>(
		kzalloc(sizeof(irq_domain) + sizeof(u32) * size, GFP_KERNEL));
	if (!domain)
		return nullptr;
	domain->ops = ops;
	domain->controller_data = controller_data;
	domain->firmware_node = node;
	domain->hw_limit = hw_limit;
	domain->direct_limit = direct_limit;
	domain->linear_size = size;
	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	mutex_lock(&irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
	mutex_unlock(&irq_domain_mutex);
	return domain;
}

irq_domain *irq_domain_add_simple(void *node, unsigned int size, unsigned int first_line,
				  const irq_domain_operations *ops, void *controller_data)
{
	irq_domain *domain = __irq_domain_add(node, size, size, 0, ops, controller_data);
	if (domain && first_line)
		irq_domain_associate_many(domain, first_line, 0, static_cast<int>(size));
	return domain;
}

irq_domain *irq_domain_add_legacy(void *node, unsigned int size, unsigned int first_line,
				  unsigned long first_hw_number, const irq_domain_operations *ops,
				  void *controller_data)
{
	// The table is indexed by the plain hardware number, so it must reach past the low ones:
	// first_hw_number 16 and size 8 make 24 entries, with 16 to 23 meant for the lines.
	unsigned int limit = static_cast<unsigned int>(first_hw_number) + size;
	irq_domain *domain = __irq_domain_add(node, limit, limit, 0, ops, controller_data);
	if (domain)
		irq_domain_associate_many(domain, first_line, first_hw_number, static_cast<int>(size));
	return domain;
}

// The lines' irq_data is not touched and would keep pointing at the freed domain, so mappings have
// to be disposed of before the call.
void irq_domain_remove(irq_domain *domain)
{
	mutex_lock(&irq_domain_mutex);
	list_del(&domain->link);
	if (irq_default_domain == domain)
		irq_default_domain = nullptr;
	mutex_unlock(&irq_domain_mutex);
	kfree(domain);
}

irq_domain *irq_find_host(void *node)
{
	irq_domain *domain, *found = nullptr;
	mutex_lock(&irq_domain_mutex);
	list_for_each_entry(domain, &irq_domain_list, link) {
		// A match callback decides alone; without one the node pointers are compared, and a null
		// node matches nothing. list_add puts new domains in front, so the latest added wins when
		// several match.
		bool hit = domain->ops && domain->ops->match ? domain->ops->match(domain, node) != 0
							      : node && domain->firmware_node == node;
		if (hit) {
			found = domain;
			break;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	return found;
}

void irq_set_default_host(irq_domain *domain) { irq_default_domain = domain; }

int irq_domain_associate(irq_domain *domain, unsigned int line, unsigned long hw_number)
{
	irq_data *data = irq_get_irq_data(line);
	if (hw_number >= domain->hw_limit || !data || data->domain)
		return -EINVAL;

	mutex_lock(&irq_domain_mutex);
	// Set before map is called, so that the callback finds them in the line's irq_data. Each
	// failure below clears them again, which lets the line be associated anew.
	data->hw_number = static_cast<u32>(hw_number);
	data->domain = domain;
	if (domain->ops && domain->ops->map) {
		int ret = domain->ops->map(domain, line, hw_number);
		if (ret) {
			if (ret != -1)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
					domain->name, hw_number, static_cast<int>(line), ret);
			data->domain = nullptr;
			data->hw_number = 0;
			mutex_unlock(&irq_domain_mutex);
			return ret;
		}
		if (!domain->name && data->chip)
			domain->name = data->chip->name;
	}
	// The table holds the bare line, the tree a pointer to the irq_data that irq_find_mapping
	// takes the line from. Only the tree insertion can fail, as it may have to allocate nodes.
	if (hw_number < domain->linear_size) {
		domain->linear_map[hw_number] = line;
	} else {
		mutex_lock(&revmap_trees_mutex);
		int ret = radix_tree_insert(&domain->revmap_tree, hw_number, data);
		mutex_unlock(&revmap_trees_mutex);
		if (ret) {
			data->domain = nullptr;
			data->hw_number = 0;
			mutex_unlock(&irq_domain_mutex);
			return ret;
		}
	}
	mutex_unlock(&irq_domain_mutex);
	irq_clear_status_flags(line, IRQ_NOREQUEST);
	return 0;
}

void irq_domain_associate_many(irq_domain *domain, unsigned int first_line,
			       unsigned long first_hw_number, int count)
{
	for (int i = 0; i < count; i++)
		irq_domain_associate(domain, first_line + static_cast<unsigned int>(i),
				     first_hw_number + static_cast<unsigned long>(i));
}

static void irq_domain_unlink_line(irq_domain *domain, unsigned int line)
{
	irq_data *data = irq_get_irq_data(line);
	if (!data || data->domain != domain)
		return;
	unsigned long hw_number = data->hw_number;
	// The order matters: new requests are shut out and the chip and flow handler replaced, then
	// synchronize_irq waits for handlers still running, and only after that does the controller's
	// unmap run.
	irq_set_status_flags(line, IRQ_NOREQUEST);
	irq_set_chip_and_handler_name(line, nullptr, nullptr, nullptr);
	synchronize_irq(line);
	if (domain->ops && domain->ops->unmap)
		domain->ops->unmap(domain, line);
	data->domain = nullptr;
	data->hw_number = 0;
	if (hw_number < domain->linear_size) {
		domain->linear_map[hw_number] = 0;
	} else {
		mutex_lock(&revmap_trees_mutex);
		radix_tree_delete(&domain->revmap_tree, hw_number);
		mutex_unlock(&revmap_trees_mutex);
	}
}

unsigned int irq_find_mapping(irq_domain *domain, unsigned long hw_number)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	// A direct mapping uses the line as its own hardware number, so the irq_data alone confirms
	// it. A number that fails the check is still looked up in the maps.
	if (hw_number < domain->direct_limit) {
		irq_data *data = irq_get_irq_data(static_cast<unsigned int>(hw_number));
		if (data && data->domain == domain && data->hw_number == hw_number)
			return static_cast<unsigned int>(hw_number);
	}
	if (hw_number < domain->linear_size)
		return domain->linear_map[hw_number];
	irq_data *data = static_cast<irq_data *>(radix_tree_lookup(&domain->revmap_tree, hw_number));
	return data ? data->line : 0;
}

unsigned int irq_create_mapping(irq_domain *domain, unsigned long hw_number)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	unsigned int line = irq_find_mapping(domain, hw_number);
	if (line)
		return line;

	unsigned int hint = static_cast<unsigned int>(hw_number % static_cast<unsigned long>(nr_irqs));
	if (hint == 0)
		hint = 1;
	int got = __irq_alloc_descs(-1, hint, 1, 0, nullptr);
	// The first search ran only upward from the hint; this one also covers the lines below it.
	if (got <= 0 && hint > 1)
		got = __irq_alloc_descs(-1, 1, 1, 0, nullptr);
	if (got <= 0)
		return 0;
	line = static_cast<unsigned int>(got);
	if (irq_domain_associate(domain, line, hw_number)) {
		irq_free_descs(line, 1);
		return 0;
	}
	return line;
}

int irq_create_strict_mappings(irq_domain *domain, unsigned int first_line,
			       unsigned long first_hw_number, int count)
{
	// Naming the exact line makes the allocator answer -EEXIST when the range is not free, instead
	// of placing it elsewhere.
	int ret = __irq_alloc_descs(static_cast<int>(first_line), first_line,
				    static_cast<unsigned int>(count), 0, nullptr);
	if (ret < 0)
		return ret;
	irq_domain_associate_many(domain, first_line, first_hw_number, count);
	return 0;
}

unsigned int irq_create_direct_mapping(irq_domain *domain)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	int got = __irq_alloc_descs(-1, 1, 1, 0, nullptr);
	if (got <= 0)
		return 0;
	unsigned int line = static_cast<unsigned int>(got);
	// The search from 1 returned the lowest free line, so if it is not below direct_limit, no
	// other free line is.
	if (line >= domain->direct_limit) {
		pr_err("irq: ERROR: no free irqs available below %i maximum\n",
		       static_cast<int>(domain->direct_limit));
		irq_free_descs(line, 1);
		return 0;
	}
	if (irq_domain_associate(domain, line, line)) {
		irq_free_descs(line, 1);
		return 0;
	}
	return line;
}

unsigned int irq_create_of_mapping(const irq_specifier *spec)
{
	irq_domain *domain = spec->node ? irq_find_host(spec->node) : irq_default_domain;
	if (!domain) {
		pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
		return 0;
	}
	unsigned long hw_number;
	unsigned int type = 0;
	unsigned int cells = spec->cell_count > 0 ? static_cast<unsigned int>(spec->cell_count) : 0;
	if (domain->ops && domain->ops->xlate) {
		if (domain->ops->xlate(domain, spec->node, spec->cells, cells, &hw_number, &type))
			return 0;
	} else {
		if (!cells)
			return 0;
		hw_number = spec->cells[0];
	}
	unsigned int line = irq_create_mapping(domain, hw_number);
	if (!line)
		return line;
	irq_data *data = irq_get_irq_data(line);
	// The type is set only when the specifier names a trigger that the line does not already have.
	if (type != TRIGGER_NONE && type != (data->state & LINE_TRIGGER_MASK))
		irq_set_irq_type(line, type);
	return line;
}

void irq_dispose_mapping(unsigned int line)
{
	irq_data *data = irq_get_irq_data(line);
	if (!line || !data || !data->domain)
		return;
	// Unlinking needs the domain that irq_free_descs resets, so the descriptor is freed last.
	irq_domain_unlink_line(data->domain, line);
	irq_free_descs(line, 1);
}

int irq_domain_xlate_onecell(irq_domain *, void *, const u32 *cells, unsigned int cell_count,
			     unsigned long *hw_number, unsigned int *type)
{
	if (cell_count < 1)
		return -EINVAL;
	*hw_number = cells[0];
	*type = TRIGGER_NONE;
	return 0;
}

int irq_domain_xlate_twocell(irq_domain *, void *, const u32 *cells, unsigned int cell_count,
			     unsigned long *hw_number, unsigned int *type)
{
	if (cell_count < 2)
		return -EINVAL;
	*hw_number = cells[0];
	*type = cells[1] & TRIGGER_MASK;
	return 0;
}

// The trigger cell is optional: a single cell 5 gives number 5 with TRIGGER_NONE, and cells 5 and
// 4 give number 5 with type 4.
int irq_domain_xlate_onetwocell(irq_domain *, void *, const u32 *cells, unsigned int cell_count,
				unsigned long *hw_number, unsigned int *type)
{
	if (cell_count < 1)
		return -EINVAL;
	*hw_number = cells[0];
	*type = cell_count > 1 ? cells[1] : TRIGGER_NONE;
	return 0;
}

}  // namespace quarn
