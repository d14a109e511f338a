// DMA buffers for the SoC's devices, which do not snoop the caches:
// coherent buffers are used through the uncached alias, streaming ones are
// written back or invalidated around each transfer.
#pragma once

#include "gfp.h"
#include "page.h"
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
// ---- Per-device coherent regions -----------------------------------------------------------

// Flags of a declared region: mapped memory, I/O memory, never fall back
// to the general allocator.
constexpr int DMA_MEMORY_MAP = 0x1;
constexpr int DMA_MEMORY_IO = 0x2;
constexpr int DMA_MEMORY_EXCLUSIVE = 0x8;

struct vm_area_struct;
struct scatter_table;

// A region of memory the device reaches, from which its coherent
// allocations are served first: DMA_MEMORY_MAP or DMA_MEMORY_IO, or 0 when
// it cannot be declared (a device has at most one).
int dma_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags);
void dma_release_declared_memory(device *dev);
// Reserves a range of the region; its kernel address or an error pointer.
void *dma_mark_declared_memory_occupied(device *dev, dma_addr_t device_addr, size_t size);
// For the architecture's coherent allocator: 1 when the region handled the
// request (*ret null when an exclusive region is full), 0 to fall back.
int dma_alloc_from_coherent(device *dev, size_t size, dma_addr_t *dma_handle, void **ret);
int dma_release_from_coherent(device *dev, int order, void *vaddr);
int dma_mmap_from_coherent(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret);
int dma_common_get_sgtable(device *dev, scatter_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size);
int dma_common_mmap(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size);

// ---- Tied to a device's managed resources -----------------------------------------------------

void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int dmam_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags);
void dmam_release_declared_memory(device *dev);

// Cache maintenance for a transfer in the given direction.
void __dma_sync(page *pg, unsigned long offset, size_t size, int direction);
void dma_cache_sync(device *dev, void *vaddr, size_t size, int direction);

}  // namespace quarn
