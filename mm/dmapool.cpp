// DMA pools: equally sized blocks carved from coherent page runs of a
// device. A free block's first word holds the offset of the next free
// block of its run; no block crosses the pool's boundary.
#include "dmapool.h"
#include "device.h"
#include "errno.h"
#include "irqflags.h"
#include "list.h"
#include "mutex.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {


struct dma_pool {
	list_link page_list;
	size_t size;
	device *dev;
	size_t allocation;
	size_t boundary;
	char name[32];
	list_link pools;  // all pools, in creation order; the device's are those naming it
};

namespace {

struct dma_pool_page {
	list_link page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use;
	unsigned int offset;
};

LIST_HEAD(pool_registry);
DEFINE_MUTEX(pools_lock);
DEFINE_MUTEX(pools_reg_lock);

bool device_has_pools(device *dev)
{
	for (list_link *l = pool_registry.next; l != &pool_registry; l = l->next)
		if (container_of(l, &dma_pool::pools)->dev == dev)
			return true;
	return false;
}

void pool_initialise_page(dma_pool *pool, dma_pool_page *pg)
{
	unsigned int offset = 0;
	unsigned int next_boundary = static_cast<unsigned int>(pool->boundary);
	do {
		unsigned int next = offset + static_cast<unsigned int>(pool->size);
		if (next + pool->size >= next_boundary) {
			next = next_boundary;
			next_boundary += static_cast<unsigned int>(pool->boundary);
		}
		*reinterpret_cast<unsigned int *>(static_cast<char *>(pg->vaddr) + offset) = next;
		offset = next;
	} while (offset < pool->allocation);
}

dma_pool_page *pool_alloc_page(dma_pool *pool, gfp_t gfp)
{
	auto *pg = static_cast<dma_pool_page *>(kmalloc(sizeof(dma_pool_page), gfp));
	if (!pg)
		return nullptr;
	pg->vaddr = mips_dma_alloc_coherent(pool->dev, pool->allocation, &pg->dma, gfp);
	if (!pg->vaddr) {
		kfree(pg);
		return nullptr;
	}
	pool_initialise_page(pool, pg);
	pg->in_use = 0;
	pg->offset = 0;
	return pg;
}

dma_pool_page *pool_find_page(dma_pool *pool, dma_addr_t dma)
{
	for (list_link *l = pool->page_list.next; l != &pool->page_list; l = l->next) {
		dma_pool_page *pg = container_of(l, &dma_pool_page::page_list);
		if (dma >= pg->dma && dma < pg->dma + pool->allocation)
			return pg;
	}
	return nullptr;
}

}  // namespace

// The "pools" file of a device comes and goes with its first and last
// pool (dmapool_sysfs.cpp).
int dma_pools_file_create(device *dev);
void dma_pools_file_remove(device *dev);

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
	if (align == 0)
		align = 1;
	else if (align & (align - 1))
		return nullptr;
	if (size == 0)
		return nullptr;
	if (size < 4)
		size = 4;
	size = (size + align - 1) & ~(align - 1);
	size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return nullptr;
	auto *pool = static_cast<dma_pool *>(kmalloc(sizeof(dma_pool), GFP_STANDARD));
	if (!pool)
		return nullptr;
	strlcpy(pool->name, name, sizeof(pool->name));
	pool->dev = dev;
	INIT_LIST_HEAD(&pool->page_list);
	pool->size = size;
	pool->boundary = boundary;
	pool->allocation = allocation;
	INIT_LIST_HEAD(&pool->pools);
	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	bool first = dev && !device_has_pools(dev);
	list_add_tail(&pool->pools, &pool_registry);
	mutex_unlock(&pools_lock);
	if (first && dma_pools_file_create(dev)) {
		mutex_lock(&pools_lock);
		list_del(&pool->pools);
		mutex_unlock(&pools_lock);
		mutex_unlock(&pools_reg_lock);
		kfree(pool);
		return nullptr;
	}
	mutex_unlock(&pools_reg_lock);
	return pool;
}

void dma_pool_destroy(dma_pool *pool)
{
	if (!pool)
		return;
	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	list_del(&pool->pools);
	bool last = pool->dev && !device_has_pools(pool->dev);
	mutex_unlock(&pools_lock);
	if (last)
		dma_pools_file_remove(pool->dev);
	mutex_unlock(&pools_reg_lock);
	while (!list_empty(&pool->page_list)) {
		dma_pool_page *pg = container_of(pool->page_list.next, &dma_pool_page::page_list);
		if (pg->in_use) {
			// A block still in use keeps its coherent memory.
			pr_err("dma_pool_destroy %s, %p busy\n", pool->name, pg->vaddr);
		} else {
			mips_dma_free_coherent(pool->dev, pool->allocation, pg->vaddr, pg->dma);
		}
		list_del(&pg->page_list);
		kfree(pg);
	}
	kfree(pool);
}

void *dma_pool_alloc(dma_pool *pool, gfp_t gfp, dma_addr_t *handle)
{
	unsigned long flags = arch_local_irq_save();
	dma_pool_page *found = nullptr;
	for (list_link *l = pool->page_list.next; l != &pool->page_list; l = l->next) {
		dma_pool_page *pg = container_of(l, &dma_pool_page::page_list);
		if (pg->offset < pool->allocation) {
			found = pg;
			break;
		}
	}
	if (!found) {
		arch_local_irq_restore(flags);
		found = pool_alloc_page(pool, gfp);
		if (!found)
			return nullptr;
		flags = arch_local_irq_save();
		list_add(&found->page_list, &pool->page_list);
	}
	found->in_use++;
	unsigned int offset = found->offset;
	found->offset = *reinterpret_cast<unsigned int *>(static_cast<char *>(found->vaddr) + offset);
	void *block = static_cast<char *>(found->vaddr) + offset;
	*handle = found->dma + offset;
	arch_local_irq_restore(flags);
	return block;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	unsigned long flags = arch_local_irq_save();
	dma_pool_page *pg = pool_find_page(pool, dma);
	if (!pg) {
		arch_local_irq_restore(flags);
		pr_err("dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, static_cast<unsigned long>(dma));
		return;
	}
	unsigned int offset = static_cast<unsigned int>(static_cast<char *>(vaddr) - static_cast<char *>(pg->vaddr));
	pg->in_use--;
	*reinterpret_cast<unsigned int *>(static_cast<char *>(pg->vaddr) + offset) = pg->offset;
	pg->offset = offset;
	arch_local_irq_restore(flags);
}

// ---- Pools released with their device ----------------------------------------------------------

namespace {

void dmam_pool_release(device *, void *res) { dma_pool_destroy(*static_cast<dma_pool **>(res)); }

int dmam_pool_match(device *, void *res, void *match_data) { return *static_cast<dma_pool **>(res) == match_data; }

}  // namespace

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
	// A managed pool needs the device whose resources it joins.
	if (!dev)
		return nullptr;
	auto **entry = static_cast<dma_pool **>(devres_alloc(dmam_pool_release, sizeof(dma_pool *), GFP_KERNEL));
	if (!entry)
		return nullptr;
	dma_pool *pool = dma_pool_create(name, dev, size, align, boundary);
	if (!pool) {
		devres_free(entry);
		return nullptr;
	}
	*entry = pool;
	devres_add(dev, entry);
	return pool;
}

void dmam_pool_destroy(dma_pool *pool)
{
	if (pool && pool->dev)
		devres_release(pool->dev, dmam_pool_release, dmam_pool_match, pool);
}

ssize_t dma_pools_show(device *dev, char *buf)
{
	size_t size = PAGE_SIZE, used = 0;
	used += static_cast<size_t>(scnprintf(buf, size, "poolinfo - 0.1\n"));
	mutex_lock(&pools_lock);
	for (list_link *l = pool_registry.next; l != &pool_registry; l = l->next) {
		dma_pool *pool = container_of(l, &dma_pool::pools);
		if (pool->dev != dev)
			continue;
		unsigned int pages = 0, blocks = 0;
		unsigned long flags = arch_local_irq_save();
		for (list_link *p = pool->page_list.next; p != &pool->page_list; p = p->next) {
			pages++;
			blocks += container_of(p, &dma_pool_page::page_list)->in_use;
		}
		arch_local_irq_restore(flags);
		used += static_cast<size_t>(scnprintf(buf + used, size - used, "%-16s %4u %4zu %4zu %2u\n", pool->name,
						      blocks, pages * (pool->allocation / pool->size), pool->size, pages));
	}
	mutex_unlock(&pools_lock);
	return static_cast<ssize_t>(used);
}

}  // namespace quarn
