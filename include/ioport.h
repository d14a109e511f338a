// Resource ranges: nodes of the I/O-port and memory trees that drivers
// claim. The resource tree code provides the operations.
#pragma once

#include "list.h"
#include "types.h"

namespace quarn {

struct resource {
	u32 start;
	u32 end;	   // inclusive: the size is end - start + 1
	const char *name;  // the owner's, never freed with the record
	u32 flags;	   // IORESOURCE_*
	resource *parent;
	resource *sibling;
	resource *child;
};

constexpr u32 IORESOURCE_TYPE_BITS = 0x00001F00;
constexpr u32 IORESOURCE_IO = 0x00000100;
constexpr u32 IORESOURCE_MEM = 0x00000200;
constexpr u32 IORESOURCE_IRQ = 0x00000400;
constexpr u32 IORESOURCE_DMA = 0x00000800;
constexpr u32 IORESOURCE_BUS = 0x00001000;
constexpr u32 IORESOURCE_PREFETCH = 0x00002000;
constexpr u32 IORESOURCE_MEM_64 = 0x00100000;
constexpr u32 IORESOURCE_WINDOW = 0x00200000;
constexpr u32 IORESOURCE_DISABLED = 0x10000000;
constexpr u32 IORESOURCE_UNSET = 0x20000000;
constexpr u32 IORESOURCE_BUSY = 0x80000000;  // claimed by a driver or the kernel

extern resource iomem_resource;
extern resource ioport_resource;

// Flag bits the tree operations read (named as the tree code knows them).
constexpr u32 RES_TYPE_MASK = IORESOURCE_TYPE_BITS;
constexpr u32 RES_SIZE_ALIGN = 0x00040000;   // aligned to its own size
constexpr u32 RES_START_ALIGN = 0x00080000;  // start holds the alignment
constexpr u32 RES_SHARED = 0x00400000;	     // other claimants wait instead of failing
constexpr u32 RES_EXCLUSIVE = 0x08000000;    // user space must not map it
constexpr u32 RES_UNSET = IORESOURCE_UNSET;
constexpr u32 RES_BUSY = IORESOURCE_BUSY;

struct device;

// A node of a caller's list of resources; extra bytes may follow.
struct resource_list_entry {
	list_link node;
	resource *res;	// __res unless the caller gave its own
	u32 offset;
	resource __res;
};

// Placement of an allocation in a free gap: the start to use.
using resource_align_fn = u32 (*)(void *data, const resource *avail, u32 size, u32 align);
u32 resource_default_align(void *data, const resource *avail, u32 size, u32 align);

// The conflicting node (root itself when newres does not fit in it), or
// null once newres is inserted below root.
resource *resource_request_get_conflict(resource *root, resource *newres);
int request_resource(resource *root, resource *newres);	 // 0 or -EBUSY
// Inserts below parent, adopting the nodes newres covers; 0 or -EBUSY.
int resource_insert_or_busy(resource *parent, resource *newres);
int release_resource(resource *old);  // 0 or -EINVAL
void resource_release_all_children(resource *r);
int adjust_resource(resource *res, u32 start, u32 size);
int allocate_resource(resource *root, resource *newres, u32 size, u32 min, u32 max, u32 align,
		      resource_align_fn alignf, void *alignf_data);
u32 resource_required_alignment(const resource *res);
// A busy region nested in the windows it falls in, or null.
resource *__request_region(resource *parent, u32 start, u32 n, const char *name, int flags);
void __release_region(resource *parent, u32 start, u32 n);
inline resource *request_region(u32 start, u32 n, const char *name) { return __request_region(&ioport_resource, start, n, name, 0); }
inline resource *request_mem_region(u32 start, u32 n, const char *name) { return __request_region(&iomem_resource, start, n, name, 0); }
inline void release_region(u32 start, u32 n) { __release_region(&ioport_resource, start, n); }
inline void release_mem_region(u32 start, u32 n) { __release_region(&iomem_resource, start, n); }
int devm_request_resource(device *dev, resource *root, resource *newres);
void devm_release_resource(device *dev, resource *newres);
resource *__devm_request_region(device *dev, resource *parent, u32 start, u32 n, const char *name);
void __devm_release_region(device *dev, resource *parent, u32 start, u32 n);
resource_list_entry *resource_list_create_entry(resource *res, size_t extra_size);
void resource_list_free(list_link *head);
// Whether the page of addr overlaps an exclusive busy memory region (only
// with "iomem=strict").
int iomem_page_is_exclusive(u64 addr);
extern bool strict_iomem_checks;
void resource_reserve_with_split(resource *root, u32 start, u32 end, const char *name);

}  // namespace quarn
