// Device registers as drivers reach them: one load or store of the
// register's width at a mapped I/O address, in program order. Every device
// register of this board is reached through the uncached segment, so the
// accessors need no barriers. A driver names its registers by their offsets
// in its block and passes base + offset here; nothing else dereferences a
// device address.
#pragma once

#include "types.h"

namespace quarn {

// A mapped I/O address: a device register as the processor addresses it.
using iomem_ptr = volatile void *;

inline u8 ioread8(const volatile void *addr) { return *static_cast<const volatile u8 *>(addr); }
inline u16 ioread16(const volatile void *addr) { return *static_cast<const volatile u16 *>(addr); }
inline u32 ioread32(const volatile void *addr) { return *static_cast<const volatile u32 *>(addr); }
inline void iowrite8(u8 value, volatile void *addr) { *static_cast<volatile u8 *>(addr) = value; }
inline void iowrite16(u16 value, volatile void *addr) { *static_cast<volatile u16 *>(addr) = value; }
inline void iowrite32(u32 value, volatile void *addr) { *static_cast<volatile u32 *>(addr) = value; }

// The register at byte offset reg of the block at base.
inline iomem_ptr io_reg(iomem_ptr base, u32 reg)
{
	return static_cast<volatile u8 *>(base) + reg;
}

// Kernel segment 1: the uncached, unmapped window onto the first 512 MiB
// of the physical address space, where the SoC's registers are reached.
constexpr u32 UNCACHED_SEGMENT = 0xA0000000;
constexpr u32 KSEG_PHYS_MASK = 0x1FFFFFFF;

constexpr u32 kseg1_address(u32 phys) { return (phys & KSEG_PHYS_MASK) | UNCACHED_SEGMENT; }

// The mapped address of a fixed SoC register block given by its
// uncached-segment address.
inline iomem_ptr io_fixed(uintptr_t uncached) { return reinterpret_cast<iomem_ptr>(uncached); }

// Device memory in the kernel's address space: an uncached request below
// 512 MiB is answered with its uncached-segment address; anything else is
// mapped in the mapped kernel area with the cache attribute flags (bits
// 8-10 of a PTE). Null for an empty or wrapping range, RAM in use, or no
// room. __iounmap of an address it did not hand out is reported.
void *__ioremap(u32 phys, unsigned long size, unsigned long flags);
void __iounmap(const volatile void *addr);

// Base of legacy port I/O, 0xFFFFFFFF until the board set-up points it at
// the uncached segment.
extern unsigned long mips_io_port_base;

}  // namespace quarn
