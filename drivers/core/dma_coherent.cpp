// Per-device coherent regions, served page by page through a bitmap ahead
// of the general allocator, the generic scatter table and user mapping of
// a coherent buffer, and DMA memory tied to a device's managed resources.
//
// A region's bitmap changes under its lock with interrupts off:
// allocations may come from interrupt context.
#include "device.h"
#include "dma_mapping.h"

#include "bitmap.h"
#include "bitops.h"
#include "err.h"
#include "errno.h"
#include "io.h"
#include "mm.h"
#include "pgtable.h"
#include "scatterlist.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"

namespace quarn {

namespace {

struct dma_coherent_mem {
	void *virt_base;
	dma_addr_t device_base;
	unsigned long pfn_base;
	int size;  // pages
	int flags;
	unsigned long *bitmap;
	spinlock_t spinlock;
};

dma_coherent_mem *dev_region(device *dev) { return dev ? static_cast<dma_coherent_mem *>(dev->dma_mem) : nullptr; }

// The order of the run of pages that holds size bytes.
int pages_order(size_t size)
{
	int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

size_t page_align(size_t size) { return (size + PAGE_SIZE - 1) & PAGE_MASK; }

// The buffer's pages [off, off + the mapping's pages) from pfn into the
// caller's range, or -ENXIO when they do not lie within count pages.
int map_buffer_pages(vm_area_struct *vma, unsigned long pfn, unsigned long count)
{
	unsigned long off = vma->page_offset, user_count = vma_pages(vma);
	if (off >= count || user_count > count - off)
		return -ENXIO;
	return remap_pfn_range(vma, vma->start, pfn + off, user_count << PAGE_SHIFT, vma->page_prot);
}

}  // namespace

int dma_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags)
{
	if (!(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size)
		return 0;
	int pages = static_cast<int>(size >> PAGE_SHIFT);
	void *mem_base = __ioremap(phys_addr, size, _CACHE_UNCACHED);
	if (!mem_base)
		return 0;
	auto *mem = static_cast<dma_coherent_mem *>(kzalloc(sizeof(dma_coherent_mem), GFP_KERNEL));
	unsigned long *bitmap = static_cast<unsigned long *>(
		kzalloc(BITS_TO_LONGS(static_cast<unsigned int>(pages)) * sizeof(unsigned long), GFP_KERNEL));
	if (!mem || !bitmap || dev->dma_mem) {
		// No memory, or the device has its region already.
		kfree(bitmap);
		kfree(mem);
		__iounmap(mem_base);
		return 0;
	}
	mem->virt_base = mem_base;
	mem->device_base = device_addr;
	mem->pfn_base = phys_addr >> PAGE_SHIFT;
	mem->size = pages;
	mem->flags = flags;
	mem->bitmap = bitmap;
	spin_lock_init(&mem->spinlock);
	dev->dma_mem = mem;
	return flags & DMA_MEMORY_MAP ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}

void dma_release_declared_memory(device *dev)
{
	dma_coherent_mem *mem = dev_region(dev);
	if (!mem)
		return;
	dev->dma_mem = nullptr;
	__iounmap(mem->virt_base);
	kfree(mem->bitmap);
	kfree(mem);
}

void *dma_mark_declared_memory_occupied(device *dev, dma_addr_t device_addr, size_t size)
{
	dma_coherent_mem *mem = dev_region(dev);
	if (!mem)
		return ERR_PTR<void>(-EINVAL);
	size += device_addr & ~PAGE_MASK;
	int order = pages_order(size);
	// A run that is not wholly inside the region has no bits to mark.
	if (device_addr < mem->device_base || ((device_addr - mem->device_base) >> PAGE_SHIFT) + (1ul << order) >
						      static_cast<unsigned long>(mem->size))
		return ERR_PTR<void>(-EINVAL);
	int pos = static_cast<int>((device_addr - mem->device_base) >> PAGE_SHIFT);
	unsigned long flags;
	spin_lock_irqsave(&mem->spinlock, flags);
	int err = bitmap_allocate_region(mem->bitmap, static_cast<unsigned int>(pos), order);
	spin_unlock_irqrestore(&mem->spinlock, flags);
	if (err)
		return ERR_PTR<void>(err);
	return static_cast<char *>(mem->virt_base) + (static_cast<unsigned long>(pos) << PAGE_SHIFT);
}

int dma_alloc_from_coherent(device *dev, size_t size, dma_addr_t *dma_handle, void **ret)
{
	dma_coherent_mem *mem = dev_region(dev);
	if (!mem)
		return 0;
	*ret = nullptr;
	unsigned long flags;
	spin_lock_irqsave(&mem->spinlock, flags);
	int pageno = -1;
	if (size <= (static_cast<size_t>(mem->size) << PAGE_SHIFT))
		pageno = bitmap_find_free_region(mem->bitmap, static_cast<unsigned int>(mem->size), pages_order(size));
	spin_unlock_irqrestore(&mem->spinlock, flags);
	if (pageno < 0)
		return (mem->flags & DMA_MEMORY_EXCLUSIVE) ? 1 : 0;
	unsigned long offset = static_cast<unsigned long>(pageno) << PAGE_SHIFT;
	*dma_handle = mem->device_base + offset;
	*ret = static_cast<char *>(mem->virt_base) + offset;
	memset(*ret, 0, size);
	return 1;
}

int dma_release_from_coherent(device *dev, int order, void *vaddr)
{
	dma_coherent_mem *mem = dev_region(dev);
	char *base = mem ? static_cast<char *>(mem->virt_base) : nullptr;
	char *addr = static_cast<char *>(vaddr);
	if (!mem || addr < base || addr >= base + (static_cast<size_t>(mem->size) << PAGE_SHIFT))
		return 0;
	unsigned int page = static_cast<unsigned int>((addr - base) >> PAGE_SHIFT);
	unsigned long flags;
	spin_lock_irqsave(&mem->spinlock, flags);
	bitmap_release_region(mem->bitmap, page, order);
	spin_unlock_irqrestore(&mem->spinlock, flags);
	return 1;
}

int dma_mmap_from_coherent(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret)
{
	dma_coherent_mem *mem = dev_region(dev);
	char *base = mem ? static_cast<char *>(mem->virt_base) : nullptr;
	char *addr = static_cast<char *>(vaddr);
	if (!mem || addr < base || addr + size > base + (static_cast<size_t>(mem->size) << PAGE_SHIFT))
		return 0;
	unsigned long start = static_cast<unsigned long>(addr - base) >> PAGE_SHIFT;
	*ret = map_buffer_pages(vma, mem->pfn_base + start, page_align(size) >> PAGE_SHIFT);
	return 1;
}

// The buffer's pages are found by its DMA address: bus addresses are
// physical on this board, and a coherent buffer's kernel address is its
// uncached alias.
int dma_common_get_sgtable(device *, scatter_table *sgt, void *, dma_addr_t dma_addr, size_t size)
{
	int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
	if (ret < 0)
		return ret;
	sg_set_page(sgt->sgl, pfn_to_page(dma_addr >> PAGE_SHIFT), static_cast<unsigned int>(page_align(size)), 0);
	return 0;
}

int dma_common_mmap(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size)
{
	vma->page_prot = (vma->page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
	int ret;
	if (dma_mmap_from_coherent(dev, vma, cpu_addr, size, &ret))
		return ret;
	return map_buffer_pages(vma, dma_addr >> PAGE_SHIFT, page_align(size) >> PAGE_SHIFT);
}

// ---- Managed ----------------------------------------------------------------------------------

namespace {

struct dma_devres {
	u32 size;
	void *vaddr;
	dma_addr_t dma_handle;
};
static_assert(sizeof(void *) != 4 || sizeof(dma_devres) == 12);

void dmam_coherent_release(device *dev, void *res)
{
	auto *this_ = static_cast<dma_devres *>(res);
	mips_dma_free_coherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

void dmam_noncoherent_release(device *dev, void *res)
{
	auto *this_ = static_cast<dma_devres *>(res);
	dma_free_noncoherent(dev, this_->size, this_->vaddr, this_->dma_handle);
}

int dmam_match(device *, void *res, void *match_data)
{
	return static_cast<dma_devres *>(res)->vaddr == static_cast<dma_devres *>(match_data)->vaddr;
}

void dmam_coherent_decl_release(device *dev, void *) { dma_release_declared_memory(dev); }

void *dmam_alloc(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, devres_release_fn release,
		 void *(*alloc)(device *, size_t, dma_addr_t *, gfp_t))
{
	auto *dr = static_cast<dma_devres *>(devres_alloc(release, sizeof(dma_devres), gfp));
	if (!dr)
		return nullptr;
	void *vaddr = alloc(dev, size, dma_handle, gfp);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = static_cast<u32>(size);
	devres_add(dev, dr);
	return vaddr;
}

}  // namespace

void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_coherent_release, mips_dma_alloc_coherent);
}

void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dma_devres match_data = {static_cast<u32>(size), vaddr, dma_handle};
	mips_dma_free_coherent(dev, size, vaddr, dma_handle);
	devres_destroy(dev, dmam_coherent_release, dmam_match, &match_data);
}

void *dmam_alloc_noncoherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release, dma_alloc_noncoherent);
}

void dmam_free_noncoherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dma_devres match_data = {static_cast<u32>(size), vaddr, dma_handle};
	dma_free_noncoherent(dev, size, vaddr, dma_handle);
	devres_destroy(dev, dmam_noncoherent_release, dmam_match, &match_data);
}

int dmam_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags)
{
	void *res = devres_alloc(dmam_coherent_decl_release, 0, GFP_KERNEL);
	if (!res)
		return -ENOMEM;
	int rc = dma_declare_coherent_memory(dev, phys_addr, device_addr, size, flags);
	if (rc)
		devres_add(dev, res);
	else
		devres_free(res);
	return rc;
}

// The record goes and, through its release, the region with it.
void dmam_release_declared_memory(device *dev) { devres_release(dev, dmam_coherent_decl_release, nullptr, nullptr); }

}  // namespace quarn
