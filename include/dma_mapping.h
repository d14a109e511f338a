// DMA buffers for the SoC's devices, which do not snoop the caches:
// coherent buffers are used through the uncached alias, streaming ones are
// written back or invalidated around each transfer.
#pragma once

#include "gfp.h"
#include "types.h"

namespace quarn {

struct device;
struct page;

using dma_addr_t = u32;

enum dma_data_direction : int {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
};

// A zeroed buffer of size bytes through the uncached alias, its bus
// address in *handle; null when pages are short (never the OOM killer).
void *mips_dma_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void mips_dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t handle);
// A zeroed cached buffer; the caller maintains the caches.
void *dma_alloc_noncoherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp);
void dma_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t handle);
// Cache maintenance for a transfer in the given direction.
void __dma_sync(page *pg, unsigned long offset, size_t size, int direction);
void dma_cache_sync(device *dev, void *vaddr, size_t size, int direction);

}  // namespace quarn
