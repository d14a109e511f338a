// vmalloc and the kernel's virtual mappings: memory that looks contiguous
// to the kernel in the mapped area 0xC0000000-0xFFFCD000, page arrays
// mapped there (vmap), short mappings from 4 MiB blocks (vm_map_ram), and
// the regions the processor layer maps I/O into.
#pragma once

#include "gfp.h"
#include "page.h"
#include "pgtable.h"
#include "types.h"

namespace quarn {

struct vm_area_struct;

// Region flags.
constexpr u32 AREA_IOREMAP = 0x1;
constexpr u32 AREA_ALLOC = 0x2;
constexpr u32 AREA_MAP = 0x4;
constexpr u32 AREA_USERMAP = 0x8;
constexpr u32 AREA_PAGE_ARRAY_VMALLOCED = 0x10;
constexpr u32 AREA_UNINITIALIZED = 0x20;
constexpr u32 AREA_NO_GUARD = 0x40;

// A mapped region. Its usable size is size - 4096 (the guard page is never
// mapped) unless AREA_NO_GUARD.
struct vm_area {
	vm_area *next;	// start-up registration list only
	void *address;
	unsigned long size;
	u32 flags;
	page **page_array;
	unsigned int page_count;
	phys_addr_t phys_address;
	const void *caller;
};

// The protection of ordinary kernel data: present, readable, writable,
// global, cached.
pte_t kernel_page_prot();

void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_32(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp, pte_t prot);
void vfree(const void *addr);
void *vmap(page **pages, unsigned int count, u32 flags, pte_t prot);
void vunmap(const void *addr);
void *vm_map_ram(page **pages, unsigned int count, int node, pte_t prot);
void vm_unmap_ram(const void *addr, unsigned int count);
void vm_unmap_aliases();

vm_area *__get_vm_area(unsigned long size, u32 flags, unsigned long start, unsigned long end);
vm_area *vmalloc_area_reserve_for_caller(unsigned long size, u32 flags);
vm_area *vmalloc_area_reserve_for_caller(unsigned long size, u32 flags, const void *caller);
vm_area *vm_area_reserve_caller(unsigned long size, u32 flags, const void *caller);
vm_area *vm_area_find(const void *addr);
// Unmaps the region at addr and frees its range lazily; the record, with
// size less the guard page, for the caller to free, or null.
vm_area *vmalloc_area_detach(const void *addr);
int map_vm_area(vm_area *area, pte_t prot, page **pages);
void free_vm_area(vm_area *area);
vm_area *alloc_vm_area(unsigned long size, pte_t **ptes);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
int remap_vmalloc_range_partial(vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size);
int remap_vmalloc_range(vm_area_struct *vma, void *addr, unsigned long pgoff);
page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
void vmalloc_usage_summary(unsigned long *used, unsigned long *largest_chunk);
void vmalloc_mappings_sync_noop();
void vm_area_early_reserve(vm_area *area, unsigned long align);
void vm_area_early_insert(vm_area *area);
void vmalloc_boot_init();

// A zeroed page table for a kernel address, installed in the directory
// entry when it still names invalid_pte_table; 0, or -ENOMEM.
int kernel_pte_table_alloc(pgd_t *entry, unsigned long addr);

}  // namespace quarn
