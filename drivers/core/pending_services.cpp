// Stand-ins for device-model services that have not landed yet, so that
// nothing the kernel calls resolves to address 0.
//
// The first group is weak: the real definition replaces its stand-in at
// link time, and whoever lands it deletes the stand-in. The groups after
// it are strong: they do the least their callers need, and whoever builds
// the whole service deletes them (the link reports the duplicate
// otherwise).
#include "cpumask.h"
#include "device.h"
#include "errno.h"
#include "panic.h"
#include "printk.h"
#include "slab.h"
#include "spinlock.h"
#include "vsprintf.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// Per-device coherent pools: no device can declare a region yet, so the
// general allocator serves every coherent allocation and release.
PENDING_SERVICE int dma_alloc_from_coherent(device *, size_t, u32 *, void **) { return 0; }
PENDING_SERVICE int dma_release_from_coherent(device *, int, void *) { return 0; }

}  // namespace quarn
