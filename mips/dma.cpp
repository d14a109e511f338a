// DMA buffers and the cache maintenance around transfers. Devices see
// physical memory; the kernel reaches a coherent buffer through the
// uncached alias (physical + 0xA0000000), so nothing of it is ever cached.
#include "dma_mapping.h"

#include "cacheflush.h"
#include "device.h"
#include "page.h"
#include "pgtable.h"
#include "setup.h"
#include "string.h"

namespace quarn {

namespace {

// Any zone, and never the OOM killer for a DMA buffer.
gfp_t dma_gfp(gfp_t gfp) { return (gfp & ~GFP_ZONEMASK) | __GFP_NORETRY; }

unsigned int dma_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

void sync_range(unsigned long addr, size_t size, int direction)
{
	switch (direction) {
	case DMA_TO_DEVICE:
		dma_cache_writeback_op(addr, size);
		break;
	case DMA_FROM_DEVICE:
		dma_cache_invalidate_op(addr, size);
		break;
	case DMA_BIDIRECTIONAL:
		_dma_cache_wback_inv(addr, size);
		break;
	default:
		// A direction that no caller may pass.
		arch_halt();
	}
}

}  // namespace

void *mips_dma_alloc_coherent(device *dev, size_t size, dma_addr_t *handle, gfp_t gfp)
{
	void *ret;
	if (dma_alloc_from_coherent(dev, size, handle, &ret))
		return ret;
	page *pg = alloc_pages(dma_gfp(gfp), dma_order(size));
	if (!pg)
		return nullptr;
	auto cached = reinterpret_cast<unsigned long>(page_to_virt(pg));
	memset(reinterpret_cast<void *>(cached), 0, size);
	*handle = static_cast<dma_addr_t>(cached - KSEG0_BASE);
	// No dirty line of the buffer may be written back over the device's data.
	_dma_cache_wback_inv(cached, size);
	return reinterpret_cast<void *>(cached + (KSEG1_BASE - KSEG0_BASE));
}

void mips_dma_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t)
{
	unsigned int order = dma_order(size);
	if (dma_release_from_coherent(dev, static_cast<int>(order), vaddr))
		return;
	unsigned long pfn = (reinterpret_cast<unsigned long>(vaddr) - KSEG1_BASE) >> PAGE_SHIFT;
	__free_pages(page_of_pfn(pfn), order);
}

void *dma_alloc_noncoherent(device *, size_t size, dma_addr_t *handle, gfp_t gfp)
{
	unsigned long addr = __get_free_pages(dma_gfp(gfp) | __GFP_ZERO, dma_order(size));
	if (!addr)
		return nullptr;
	*handle = static_cast<dma_addr_t>(addr - KSEG0_BASE);
	return reinterpret_cast<void *>(addr);
}

void dma_free_noncoherent(device *, size_t size, void *vaddr, dma_addr_t)
{
	free_pages(reinterpret_cast<unsigned long>(vaddr), dma_order(size));
}

void __dma_sync(page *pg, unsigned long offset, size_t size, int direction)
{
	sync_range(reinterpret_cast<unsigned long>(page_to_virt(pg)) + offset, size, direction);
}

void dma_cache_sync(device *, void *vaddr, size_t size, int direction)
{
	sync_range(reinterpret_cast<unsigned long>(vaddr), size, direction);
}

}  // namespace quarn
