// The "pools" file of a device with DMA pools, over dma_pools_show.
#include "device.h"
#include "dmapool.h"

namespace quarn {

namespace {

long pools_show(device *dev, device_attr *, char *buf) { return dma_pools_show(dev, buf); }

const device_attr dev_attr_pools = {{"pools", 0444}, pools_show, nullptr};

}  // namespace

int dma_pools_file_create(device *dev) { return device_create_file(dev, &dev_attr_pools); }

void dma_pools_file_remove(device *dev) { device_remove_file(dev, &dev_attr_pools); }

}  // namespace quarn
