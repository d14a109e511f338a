// Stand-ins for device-model services whose Parts have not landed yet, so
// that nothing the kernel calls resolves to address 0. They are weak: the
// real definition replaces its stand-in at link time, and whoever lands
// it deletes the stand-in.
#include "device.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// Per-device coherent pools: no device can declare a region yet, so the
// general allocator serves every coherent allocation and release.
PENDING_SERVICE int dma_alloc_from_coherent(device *, size_t, u32 *, void **) { return 0; }
PENDING_SERVICE int dma_release_from_coherent(device *, int, void *) { return 0; }

}  // namespace quarn
