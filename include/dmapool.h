// DMA pools: small, equally sized, coherent blocks carved from coherent
// page runs of a device, none crossing the pool's boundary. The pools of a
// device are listed in its attribute file "pools".
#pragma once

#include "dma_mapping.h"
#include "gfp.h"
#include "types.h"

namespace quarn {

struct device;
struct dma_pool;

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_alloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle);
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t addr);
// Released with the device.
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
void dmam_pool_destroy(dma_pool *pool);
// The text of a device's "pools" file: its length.
ssize_t dma_pools_show(device *dev, char *buf);

}  // namespace quarn
