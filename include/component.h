// Aggregate devices: one master that needs several component devices,
// each probed on its own and in any order. When the master's set is
// complete its bind runs (and binds the components with
// component_bind_all); removing any member takes the whole aggregate down.
// What a bind acquires is tracked in device-resource groups, so each
// member is rolled back on its own.
#pragma once

#include "types.h"

namespace quarn {

struct device;
struct component_master;
struct component_match;

struct component_ops {
	int (*bind)(device *comp, device *master, void *data);
	void (*unbind)(device *comp, device *master, void *data);
};

struct component_master_ops {
	// Gathers the components by component_master_add_child (masters
	// without a match list).
	int (*add_components)(device *master, component_master *m);
	int (*bind)(device *master);
	void (*unbind)(device *master);
};

int component_add(device *dev, const component_ops *ops);
void component_del(device *dev, const component_ops *ops);

// Called from a master's bind with the aggregate's lock held.
int component_bind_all(device *master, void *data);
void component_unbind_all(device *master, void *data);

int component_master_add(device *dev, const component_master_ops *ops);
int component_master_add_with_match(device *dev, const component_master_ops *ops, component_match *match);
void component_master_del(device *dev, const component_master_ops *ops);
// 0, or -ENXIO when no free component satisfies compare.
int component_master_add_child(component_master *master, int (*compare)(device *dev, void *data), void *data);

// Appends to *matchptr (a managed block of the master device, created and
// grown as needed); an error is kept in *matchptr and ends further adds.
void component_match_add(device *master, component_match **matchptr, int (*compare)(device *dev, void *data),
			 void *compare_data);

}  // namespace quarn
