// The device-number map: 255 chains indexed by major mod 255, each sorted
// by ascending range width (the newest first among equals), all ending in
// the one catch-all record of the map's creator. A lookup therefore meets
// the narrowest covering range first.
//
// The creator's mutex guards the chains and the selection of a record;
// the record's callback then runs without it (it may load a module and
// sleep), so a lookup that comes back empty looks again, for strictly
// narrower ranges only.
#include "devt_map.h"

#include "errno.h"
#include "module.h"
#include "mutex.h"
#include "slab.h"

namespace quarn {

namespace {

constexpr unsigned int DEVT_MAP_SLOTS = 255;

struct devt_probe {
	devt_probe *next;
	dev_t dev;
	u32 range;
	module *owner;
	devt_get_fn get;
	devt_lock_fn lock;
	void *data;
};

// Majors a registration covers, capped at the number of slots.
unsigned int majors_covered(dev_t first, unsigned long count)
{
	unsigned int n = MAJOR(static_cast<dev_t>(first + count - 1)) - MAJOR(first) + 1;
	return n > DEVT_MAP_SLOTS ? DEVT_MAP_SLOTS : n;
}

}  // namespace

struct devt_map {
	devt_probe *probes[DEVT_MAP_SLOTS];
	mutex *lock;
};

devt_map *devt_map_create(devt_get_fn base_probe, mutex *lock)
{
	auto *map = static_cast<devt_map *>(kmalloc(sizeof(devt_map), GFP_KERNEL));
	auto *base = static_cast<devt_probe *>(kzalloc(sizeof(devt_probe), GFP_KERNEL));
	if (!map || !base) {
		kfree(base);
		kfree(map);
		return nullptr;
	}
	// Number 0 lies outside it: device 0 is nobody's.
	base->dev = 1;
	base->range = ~0U;
	base->get = base_probe;
	for (auto &head : map->probes)
		head = base;
	map->lock = lock;
	return map;
}

int devt_map_add_range(devt_map *map, dev_t first, unsigned long count, module *owner, devt_get_fn get,
		       devt_lock_fn lock, void *data)
{
	unsigned int n = majors_covered(first, count);
	auto *p = static_cast<devt_probe *>(kmalloc_array(n, sizeof(devt_probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	for (unsigned int i = 0; i < n; i++) {
		p[i].owner = owner;
		p[i].get = get;
		p[i].lock = lock;
		p[i].dev = first;
		p[i].range = static_cast<u32>(count);
		p[i].data = data;
	}
	mutex_lock(map->lock);
	unsigned int major = MAJOR(first);
	for (unsigned int i = 0; i < n; i++, major++) {
		devt_probe **s = &map->probes[major % DEVT_MAP_SLOTS];
		while (*s && (*s)->range < p[i].range)
			s = &(*s)->next;
		p[i].next = *s;
		*s = &p[i];
	}
	mutex_unlock(map->lock);
	return 0;
}

void devt_map_remove_range(devt_map *map, dev_t first, unsigned long count)
{
	unsigned int n = majors_covered(first, count);
	devt_probe *found = nullptr;
	mutex_lock(map->lock);
	unsigned int major = MAJOR(first);
	for (unsigned int i = 0; i < n; i++, major++) {
		for (devt_probe **s = &map->probes[major % DEVT_MAP_SLOTS]; *s; s = &(*s)->next) {
			devt_probe *p = *s;
			if (p->dev == first && p->range == static_cast<u32>(count)) {
				*s = p->next;
				if (!found)
					found = p;
				break;
			}
		}
	}
	mutex_unlock(map->lock);
	// The first record unlinked starts the registration's block.
	kfree(found);
}

kobject *devt_map_lookup(devt_map *map, dev_t dev, int *index)
{
	u32 best = ~0U;
retry:
	mutex_lock(map->lock);
	for (devt_probe *p = map->probes[MAJOR(dev) % DEVT_MAP_SLOTS]; p; p = p->next) {
		if (p->dev > dev || p->dev + p->range - 1 < dev)
			continue;
		if (p->range - 1 >= best)
			break;
		if (!module_get_if_module(p->owner))
			continue;
		module *owner = p->owner;
		devt_get_fn get = p->get;
		void *data = p->data;
		*index = static_cast<int>(dev - p->dev);
		// A record whose object cannot be pinned is passed over: the
		// wider ranges after it are still tried.
		if (p->lock && p->lock(dev, data) < 0) {
			module_put_if_module(owner);
			continue;
		}
		best = p->range - 1;
		mutex_unlock(map->lock);
		kobject *kobj = get(dev, index, data);
		module_put_if_module(owner);
		if (kobj)
			return kobj;
		goto retry;
	}
	mutex_unlock(map->lock);
	return nullptr;
}

}  // namespace quarn
