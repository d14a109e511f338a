// Several MTD devices seen as one: their address spaces laid end to end,
// every request split at the sub-devices' boundaries and passed on
// through the MTD entry points.
#pragma once

#include "mtd.h"

namespace quarn {

struct mtd_concat_device {
	mtd_device mtd;	 // first
	int subdevice_count;
	mtd_device **subdevices;  // the array that follows in the same allocation
};

// The combined device (not registered; the name is not copied), or none
// when the sub-devices do not combine or memory is short. It holds no
// references on the sub-devices: the caller keeps them alive.
mtd_device *mtd_concat_create(mtd_device *subdevices[], int count, const char *name);
// After the caller has unregistered it.
void mtd_concat_destroy(mtd_device *mtd);

}  // namespace quarn
