// Component aggregation: masters and components meet on two lists under
// component_mutex; a master is brought up whenever a component arrives or
// the master itself registers, and taken down when any member goes.
#include "component.h"

#include "device.h"
#include "err.h"
#include "errno.h"
#include "list.h"
#include "mutex.h"
#include "slab.h"
#include "string.h"

namespace quarn {

struct component_match_entry {
	int (*fn)(device *dev, void *data);
	void *data;
};

struct component_match {
	size_t alloc;
	size_t num;
	component_match_entry compare[];
};

struct component_master {
	list_link node;
	list_link components;  // attached, in attachment order
	bool bound;
	const component_master_ops *ops;
	device *dev;
	component_match *match;
};

namespace {

struct component {
	list_link node;
	list_link master_node;
	component_master *master;
	bool bound;
	const component_ops *ops;
	device *dev;
};

DEFINE_MUTEX(component_mutex);
LIST_HEAD(component_list);
LIST_HEAD(masters);

constexpr size_t FIRST_MATCH_ENTRIES = 15;
constexpr size_t MATCH_GROWTH = 16;

component_master *master_find(device *dev, const component_master_ops *ops)
{
	component_master *m;
	list_for_each_entry(m, &masters, node) {
		if (m->dev == dev && (!ops || m->ops == ops))
			return m;
	}
	return nullptr;
}

// Detaches every component of the master. component_mutex held.
void master_remove_components(component_master *master)
{
	while (!list_empty(&master->components)) {
		component *c = container_of(master->components.next, &component::master_node);
		list_del(&c->master_node);
		c->master = nullptr;
	}
}

int find_components(component_master *master)
{
	component_match *match = master->match;
	if (!match)
		return master->ops->add_components(master->dev, master);
	for (size_t i = 0; i < match->num; i++) {
		int ret = component_master_add_child(master, match->compare[i].fn, match->compare[i].data);
		if (ret)
			return ret;
	}
	return 0;
}

// 1 when the master's set is complete and it bound, 0 when the set is
// not complete (or component, when given, is not in it), or the bind's
// error. component_mutex held.
int try_to_bring_up_master(component_master *master, component *c)
{
	if (find_components(master) || (c && c->master != master)) {
		master_remove_components(master);
		return 0;
	}
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL)) {
		master_remove_components(master);
		return -ENOMEM;
	}
	int ret = master->ops->bind(master->dev);
	if (ret < 0) {
		devres_release_group(master->dev, nullptr);
		dev_info(master->dev, "master bind failed: %d\n", ret);
		master_remove_components(master);
		return ret;
	}
	master->bound = true;
	return 1;
}

int try_to_bring_up_masters(component *c)
{
	component_master *m;
	list_for_each_entry(m, &masters, node) {
		if (m->bound)
			continue;
		int ret = try_to_bring_up_master(m, c);
		if (ret)
			return ret;
	}
	return 0;
}

void take_down_master(component_master *master)
{
	if (master->bound) {
		master->ops->unbind(master->dev);
		devres_release_group(master->dev, nullptr);
		master->bound = false;
	}
	master_remove_components(master);
}

// The match block with room for num entries, the used ones copied.
component_match *component_match_realloc(device *dev, component_match *match, size_t num)
{
	auto *m = static_cast<component_match *>(
		devm_kmalloc(dev, sizeof(component_match) + num * sizeof(component_match_entry), GFP_KERNEL));
	if (!m)
		return static_cast<component_match *>(ERR_PTR(-ENOMEM));
	if (match) {
		size_t kept = match->num < num ? match->num : num;
		memcpy(m, match, sizeof(component_match) + kept * sizeof(component_match_entry));
		m->num = kept;
		devm_kfree(dev, match);
	} else {
		m->num = 0;
	}
	m->alloc = num;
	return m;
}

void component_unbind(component *c, component_master *master, void *data)
{
	c->ops->unbind(c->dev, master->dev, data);
	c->bound = false;
	// What the component's bind acquired goes now.
	devres_release_group(c->dev, c);
}

int component_bind(component *c, component_master *master, void *data)
{
	// A group on the master for what the bind takes there, one on the
	// component (named by its record) for what it takes on its own.
	if (!devres_open_group(master->dev, nullptr, GFP_KERNEL))
		return -ENOMEM;
	if (!devres_open_group(c->dev, c, GFP_KERNEL)) {
		devres_release_group(master->dev, nullptr);
		return -ENOMEM;
	}
	int ret = c->ops->bind(c->dev, master->dev, data);
	if (ret) {
		devres_release_group(c->dev, nullptr);
		devres_release_group(master->dev, nullptr);
		dev_err(master->dev, "failed to bind %s (ops %ps): %d\n", dev_name(c->dev), c->ops, ret);
		return ret;
	}
	c->bound = true;
	devres_close_group(c->dev, nullptr);
	devres_remove_group(master->dev, nullptr);
	dev_info(master->dev, "bound %s (ops %ps)\n", dev_name(c->dev), c->ops);
	return 0;
}

}  // namespace

void component_match_add(device *master, component_match **matchptr, int (*compare)(device *dev, void *data),
			 void *compare_data)
{
	component_match *match = *matchptr;
	if (IS_ERR(match))
		return;
	if (!match || match->num == match->alloc) {
		size_t new_size = match ? match->alloc + MATCH_GROWTH : FIRST_MATCH_ENTRIES;
		match = component_match_realloc(master, match, new_size);
		*matchptr = match;
		if (IS_ERR(match))
			return;
	}
	match->compare[match->num].fn = compare;
	match->compare[match->num].data = compare_data;
	match->num++;
}

int component_master_add_child(component_master *master, int (*compare)(device *dev, void *data), void *data)
{
	component *c;
	list_for_each_entry(c, &component_list, node) {
		if (c->master && c->master != master)
			continue;
		if (compare(c->dev, data)) {
			if (!c->master) {
				c->master = master;
				list_add_tail(&c->master_node, &master->components);
			}
			return 0;
		}
	}
	return -ENXIO;
}

int component_master_add_with_match(device *dev, const component_master_ops *ops, component_match *match)
{
	if (!ops->add_components) {
		if (match) {
			// Exactly the entries in use.
			match = component_match_realloc(dev, match, match->num);
			if (IS_ERR(match))
				return static_cast<int>(PTR_ERR(match));
		}
	} else if (match) {
		return -EINVAL;
	}
	auto *master = static_cast<component_master *>(kzalloc(sizeof(component_master), GFP_KERNEL));
	if (!master)
		return -ENOMEM;
	master->dev = dev;
	master->ops = ops;
	master->match = match;
	INIT_LIST_HEAD(&master->components);

	mutex_lock(&component_mutex);
	list_add(&master->node, &masters);
	int ret = try_to_bring_up_master(master, nullptr);
	if (ret < 0) {
		list_del(&master->node);
		kfree(master);
	}
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

int component_master_add(device *dev, const component_master_ops *ops)
{
	return component_master_add_with_match(dev, ops, nullptr);
}

void component_master_del(device *dev, const component_master_ops *ops)
{
	mutex_lock(&component_mutex);
	if (component_master *master = master_find(dev, ops)) {
		take_down_master(master);
		list_del(&master->node);
		kfree(master);
	}
	mutex_unlock(&component_mutex);
}

int component_bind_all(device *master_dev, void *data)
{
	component_master *master = master_find(master_dev, nullptr);
	if (!master)
		return -EINVAL;
	component *c;
	list_for_each_entry(c, &master->components, master_node) {
		int ret = component_bind(c, master, data);
		if (ret) {
			// Those bound before it, newest first.
			for (list_link *pos = c->master_node.prev; pos != &master->components; pos = pos->prev)
				component_unbind(container_of(pos, &component::master_node), master, data);
			return ret;
		}
	}
	return 0;
}

void component_unbind_all(device *master_dev, void *data)
{
	component_master *master = master_find(master_dev, nullptr);
	if (!master)
		return;
	component *c;
	list_for_each_entry_reverse(c, &master->components, master_node)
		component_unbind(c, master, data);
}

int component_add(device *dev, const component_ops *ops)
{
	auto *c = static_cast<component *>(kzalloc(sizeof(component), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->ops = ops;
	c->dev = dev;
	mutex_lock(&component_mutex);
	list_add_tail(&c->node, &component_list);
	int ret = try_to_bring_up_masters(c);
	if (ret < 0) {
		list_del(&c->node);
		kfree(c);
	}
	mutex_unlock(&component_mutex);
	return ret < 0 ? ret : 0;
}

void component_del(device *dev, const component_ops *ops)
{
	component *found = nullptr;
	mutex_lock(&component_mutex);
	component *c;
	list_for_each_entry(c, &component_list, node) {
		if (c->dev == dev && c->ops == ops) {
			found = c;
			list_del(&c->node);
			break;
		}
	}
	if (found && found->master)
		take_down_master(found->master);
	mutex_unlock(&component_mutex);
	kfree(found);
}

}  // namespace quarn
