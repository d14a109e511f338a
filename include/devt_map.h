// The device-number map: which kernel object serves a device number.
// Registrants add ranges with a callback that produces the object; a
// lookup takes the narrowest covering range, and the catch-all range of
// the map's creator lets it load a driver and look again. The character
// devices have one map, the disks another.
#pragma once

#include "kdev.h"
#include "types.h"

namespace quarn {

struct kobject;
struct module;
struct mutex;
struct devt_map;

// Produces the object for dev; *index holds dev's offset in its range.
using devt_get_fn = kobject *(*)(dev_t dev, int *index, void *data);
// Pins the object while the map's mutex is held; negative skips the range.
using devt_lock_fn = int (*)(dev_t dev, void *data);

// A map whose uncovered numbers go to base_probe; lock guards it. Null
// when memory is short.
devt_map *devt_map_create(devt_get_fn base_probe, mutex *lock);
// 0 or -ENOMEM. A range spanning more than 255 majors covers its first 255.
int devt_map_add_range(devt_map *map, dev_t first, unsigned long count, module *owner, devt_get_fn get,
		       devt_lock_fn lock, void *data);
// Removes the range added with the same first number and count.
void devt_map_remove_range(devt_map *map, dev_t first, unsigned long count);
// The object serving dev, or null; may sleep (the callbacks may load modules).
kobject *devt_map_lookup(devt_map *map, dev_t dev, int *index);

}  // namespace quarn
