// The per-CPU allocator: small areas (2 bytes to 32 KiB) of which each CPU
// has its own copy. With one CPU, a per-CPU pointer is the kernel address
// of the one copy.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

// A zeroed area, or null. A mask lacking any of GFP_MAY_SLEEP, GFP_MAY_IO
// or GFP_MAY_FS makes the request atomic: it never sleeps and never grows
// maps or creates chunks.
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);

template <typename T>
inline T *alloc_percpu() { return static_cast<T *>(__alloc_percpu(sizeof(T), alignof(T))); }

// Boot steps and the subsystem-level switch for background work.
void percpu_areas_boot_setup();
void percpu_maps_move_to_heap();
int percpu_async_enable();

}  // namespace quarn
