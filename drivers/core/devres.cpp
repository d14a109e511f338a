// Managed device resources: memory, pages and clean-up actions a driver
// ties to its device, released newest first when the probe fails, the
// driver is unbound or the device is released; groups let part of a probe
// be undone on its own.
//
// The resource list is changed with interrupts off; release functions run
// after the nodes are off the list, with interrupts on, and may sleep.
#include "base.h"
#include "errno.h"
#include "irqflags.h"
#include "page.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

struct devres_node {
	list_link entry;
	devres_release_fn release;
};

// The payload follows the header on an 8-byte boundary.
struct devres {
	devres_node node;
	alignas(8) unsigned long long data[];
};

constexpr size_t DEVRES_HEADER = offsetof(devres, data);

struct devres_group {
	devres_node node[2];  // open and close markers
	void *id;
	int color;  // scratch of a release
};

// The marker functions do nothing; their addresses tell markers from
// resources.
void devres_group_open_marker(device *, void *) {}
void devres_group_close_marker(device *, void *) {}

devres *to_devres(void *res) { return reinterpret_cast<devres *>(static_cast<char *>(res) - DEVRES_HEADER); }
devres *node_to_devres(devres_node *node) { return container_of(node, &devres::node); }
devres_node *entry_node(list_link *l) { return container_of(l, &devres_node::entry); }

devres_group *node_to_group(devres_node *node)
{
	if (node->release == devres_group_open_marker)
		return reinterpret_cast<devres_group *>(node);
	if (node->release == devres_group_close_marker)
		return reinterpret_cast<devres_group *>(node - 1);
	return nullptr;
}

devres *alloc_devres(devres_release_fn release, size_t size, gfp_t gfp)
{
	devres *dr = static_cast<devres *>(kmalloc(DEVRES_HEADER + size, gfp));
	if (!dr)
		return nullptr;
	memset(dr, 0, DEVRES_HEADER);
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr;
}

void add_node(device *dev, devres_node *node) { list_add_tail(&node->entry, &dev->devres_head); }

// Interrupts off.
devres *find_devres(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	for (list_link *l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
		devres *dr = node_to_devres(entry_node(l));
		if (dr->node.release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

// Interrupts off: moves the resources of [first, end) to todo, and the
// markers of every group wholly inside the range. The count of resources.
int remove_nodes(device *dev, list_link *first, list_link *end, list_link *todo)
{
	int cnt = 0, nr_groups = 0;
	list_link *cur = first;
	while (cur != end) {
		devres_node *node = entry_node(cur);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;

	// Only markers are left in the range. A closed group lies inside when
	// both markers do (colour 2); an open one when its open marker does.
	cur = first;
	while (cur != end) {
		devres_node *node = entry_node(cur);
		cur = cur->next;
		devres_group *grp = node_to_group(node);
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		if (grp->color == 2) {
			// Both markers lie before cur and end: neither moves.
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	(void)dev;
	return cnt;
}

// Called with interrupts off (flags saved); restores them and releases.
int release_nodes(device *dev, list_link *first, list_link *end, unsigned long flags)
{
	list_link todo;
	INIT_LIST_HEAD(&todo);
	int cnt = remove_nodes(dev, first, end, &todo);
	local_irq_restore(flags);

	// Newest first.
	while (!list_empty(&todo)) {
		devres_node *node = entry_node(todo.prev);
		list_del(&node->entry);
		devres *dr = node_to_devres(node);
		node->release(dev, dr->data);
		kfree(dr);
	}
	return cnt;
}

devres_group *find_group(device *dev, void *id)
{
	for (list_link *l = dev->devres_head.prev; l != &dev->devres_head; l = l->prev) {
		devres_node *node = entry_node(l);
		if (node->release != devres_group_open_marker)
			continue;
		devres_group *grp = reinterpret_cast<devres_group *>(node);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

// ---- Helpers' payloads ----------------------------------------------------------------------

void devm_kmalloc_release(device *, void *) {}
int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

struct pages_devres {
	unsigned long addr;
	unsigned int order;
};
void devm_pages_release(device *, void *res)
{
	pages_devres *devres = static_cast<pages_devres *>(res);
	free_pages(devres->addr, devres->order);
}
int devm_pages_match(device *, void *res, void *data)
{
	return static_cast<pages_devres *>(res)->addr == static_cast<pages_devres *>(data)->addr;
}

struct action_devres {
	void *data;
	void (*action)(void *);
};
void devm_action_release(device *, void *res)
{
	action_devres *devres = static_cast<action_devres *>(res);
	devres->action(devres->data);
}
int devm_action_match(device *, void *res, void *data)
{
	action_devres *a = static_cast<action_devres *>(res), *b = static_cast<action_devres *>(data);
	return a->action == b->action && a->data == b->data;
}

}  // namespace

void *devres_alloc(devres_release_fn release, size_t size, gfp_t gfp)
{
	devres *dr = alloc_devres(release, size, gfp | __GFP_ZERO);
	return dr ? dr->data : nullptr;
}

void devres_free(void *res)
{
	if (res)
		kfree(to_devres(res));
}

void devres_add(device *dev, void *res)
{
	unsigned long flags;
	local_irq_save(flags);
	add_node(dev, &to_devres(res)->node);
	local_irq_restore(flags);
}

void *devres_find(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	unsigned long flags;
	local_irq_save(flags);
	devres *dr = find_devres(dev, release, match, match_data);
	local_irq_restore(flags);
	return dr ? dr->data : nullptr;
}

void *devres_get(device *dev, void *new_res, devres_match_fn match, void *match_data)
{
	devres *new_dr = to_devres(new_res);
	unsigned long flags;
	local_irq_save(flags);
	devres *dr = find_devres(dev, new_dr->node.release, match, match_data);
	if (!dr) {
		add_node(dev, &new_dr->node);
		dr = new_dr;
		new_res = nullptr;
	}
	local_irq_restore(flags);
	devres_free(new_res);
	return dr->data;
}

void *devres_remove(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	unsigned long flags;
	local_irq_save(flags);
	devres *dr = find_devres(dev, release, match, match_data);
	if (dr)
		list_del_init(&dr->node.entry);
	local_irq_restore(flags);
	return dr ? dr->data : nullptr;
}

int devres_destroy(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

int devres_release(device *dev, devres_release_fn release, devres_match_fn match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

void devres_for_each_res(device *dev, devres_release_fn release, devres_match_fn match, void *match_data,
			 void (*fn)(device *dev, void *res, void *data), void *data)
{
	if (!fn)
		return;
	unsigned long flags;
	local_irq_save(flags);
	for (list_link *l = dev->devres_head.prev, *prev; l != &dev->devres_head; l = prev) {
		prev = l->prev;
		devres *dr = node_to_devres(entry_node(l));
		if (dr->node.release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
	local_irq_restore(flags);
}

int device_release_all_resources(device *dev)
{
	if (!dev->devres_head.next)
		return -ENODEV;
	unsigned long flags;
	local_irq_save(flags);
	return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

// ---- Groups -----------------------------------------------------------------------------

void *devres_open_group(device *dev, void *id, gfp_t gfp)
{
	devres_group *grp = static_cast<devres_group *>(kmalloc(sizeof(*grp), gfp));
	if (!grp)
		return nullptr;
	grp->node[0].release = devres_group_open_marker;
	grp->node[1].release = devres_group_close_marker;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	grp->id = id ? id : grp;
	grp->color = 0;
	unsigned long flags;
	local_irq_save(flags);
	add_node(dev, &grp->node[0]);
	local_irq_restore(flags);
	return grp->id;
}

void devres_close_group(device *dev, void *id)
{
	unsigned long flags;
	local_irq_save(flags);
	devres_group *grp = find_group(dev, id);
	if (grp)
		add_node(dev, &grp->node[1]);
	local_irq_restore(flags);
}

void devres_remove_group(device *dev, void *id)
{
	unsigned long flags;
	local_irq_save(flags);
	devres_group *grp = find_group(dev, id);
	if (grp) {
		list_del_init(&grp->node[0].entry);
		list_del_init(&grp->node[1].entry);
	}
	local_irq_restore(flags);
	kfree(grp);
}

int devres_release_group(device *dev, void *id)
{
	unsigned long flags;
	local_irq_save(flags);
	devres_group *grp = find_group(dev, id);
	if (!grp) {
		local_irq_restore(flags);
		return 0;
	}
	list_link *first = &grp->node[0].entry;
	list_link *end = &dev->devres_head;
	if (!list_empty(&grp->node[1].entry))
		end = grp->node[1].entry.next;
	return release_nodes(dev, first, end, flags);
}

// ---- Managed allocations and actions -----------------------------------------------------

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp)
{
	// The payload is zeroed only when the caller asks: the header is
	// cleared on its own.
	devres *dr = alloc_devres(devm_kmalloc_release, size, gfp);
	if (!dr)
		return nullptr;
	devres_add(dev, dr->data);
	return dr->data;
}

void devm_kfree(device *dev, void *p) { devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p); }

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t size = strlen(s) + 1;
	char *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	char *p = static_cast<char *>(devm_kmalloc(dev, static_cast<size_t>(len) + 1, gfp));
	if (!p)
		return nullptr;
	vsnprintf(p, static_cast<size_t>(len) + 1, fmt, ap);
	return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order)
{
	unsigned long addr = __get_free_pages(gfp, order);
	if (!addr)
		return 0;
	pages_devres *devres =
		static_cast<pages_devres *>(devres_alloc(devm_pages_release, sizeof(pages_devres), GFP_KERNEL));
	if (!devres) {
		free_pages(addr, order);
		return 0;
	}
	devres->addr = addr;
	devres->order = order;
	devres_add(dev, devres);
	return addr;
}

void devm_free_pages(device *dev, unsigned long addr)
{
	pages_devres devres = {addr, 0};
	devres_release(dev, devm_pages_release, devm_pages_match, &devres);
}

int devm_add_action(device *dev, void (*action)(void *), void *data)
{
	action_devres *p = static_cast<action_devres *>(devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->data = data;
	p->action = action;
	devres_add(dev, p);
	return 0;
}

void devm_remove_action(device *dev, void (*action)(void *), void *data)
{
	action_devres devres = {data, action};
	devres_destroy(dev, devm_action_release, devm_action_match, &devres);
}

}  // namespace quarn
