// Resource ranges: nodes of the I/O-port and memory trees that drivers
// claim. The resource tree code provides the operations.
#pragma once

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

}  // namespace quarn
