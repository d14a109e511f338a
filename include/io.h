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

// Registers that hold big-endian values: one access, the bytes swapped in
// registers.
inline u16 ioread16be(const volatile void *addr) { return __builtin_bswap16(ioread16(addr)); }
inline u32 ioread32be(const volatile void *addr) { return __builtin_bswap32(ioread32(addr)); }
inline void iowrite16be(u16 value, volatile void *addr) { iowrite16(__builtin_bswap16(value), addr); }
inline void iowrite32be(u32 value, volatile void *addr) { iowrite32(__builtin_bswap32(value), addr); }

// Repeated transfers between one register and consecutive buffer
// elements; a count of 0 or below moves nothing.
template <typename T>
inline void io_read_rep(const volatile void *addr, void *buf, long count)
{
	T *dst = static_cast<T *>(buf);
	while (--count >= 0)
		*dst++ = *static_cast<const volatile T *>(addr);
}
template <typename T>
inline void io_write_rep(volatile void *addr, const void *buf, long count)
{
	const T *src = static_cast<const T *>(buf);
	while (--count >= 0)
		*static_cast<volatile T *>(addr) = *src++;
}
inline void ioread8_rep(const volatile void *addr, void *buf, long count) { io_read_rep<u8>(addr, buf, count); }
inline void ioread16_rep(const volatile void *addr, void *buf, long count) { io_read_rep<u16>(addr, buf, count); }
inline void ioread32_rep(const volatile void *addr, void *buf, long count) { io_read_rep<u32>(addr, buf, count); }
inline void iowrite8_rep(volatile void *addr, const void *buf, long count) { io_write_rep<u8>(addr, buf, count); }
inline void iowrite16_rep(volatile void *addr, const void *buf, long count) { io_write_rep<u16>(addr, buf, count); }
inline void iowrite32_rep(volatile void *addr, const void *buf, long count) { io_write_rep<u32>(addr, buf, count); }

// count 32-bit words (64-bit units), ascending, to device memory.
inline void __iowrite32_copy(volatile void *to, const void *from, size_t count)
{
	volatile u32 *dst = static_cast<volatile u32 *>(to);
	const u32 *src = static_cast<const u32 *>(from);
	for (size_t i = 0; i < count; i++)
		dst[i] = src[i];
}
inline void __iowrite64_copy(volatile void *to, const void *from, size_t count)
{
	__iowrite32_copy(to, from, count * 2);
}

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

struct device;
struct pci_dev;
struct resource;

// Port numbers below 0x10000 through the legacy base; null above.
void *ioport_map(unsigned long port, unsigned int count);
void ioport_unmap(void *addr);

// A BAR (from offset, at most maxlen bytes; 0: to its end) in the kernel's
// address space, or null. I/O BARs go through the controller's I/O map
// base, memory BARs are mapped uncached.
void *pci_iomap_range(pci_dev *dev, int bar, unsigned long offset, unsigned long maxlen);
void *pci_iomap(pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev *dev, void *addr);
void *mips_pci_ioport_map(pci_dev *dev, unsigned long port, unsigned int len);

// Mappings undone when the device's managed resources are released.
void *devm_ioremap(device *dev, u32 offset, unsigned long size);
void *devm_ioremap_nocache(device *dev, u32 offset, unsigned long size);
void *devm_ioremap_wc(device *dev, u32 offset, unsigned long size);
void devm_iounmap(device *dev, void *addr);
void *devm_ioport_map(device *dev, unsigned long port, unsigned int count);
void devm_ioport_unmap(device *dev, void *addr);
// The mapping, or an error pointer (-EINVAL, -EBUSY, -ENOMEM).
void *devm_ioremap_resource(device *dev, resource *res);

// A PCI device's six BAR mappings, made once each.
void **pcim_iomap_table(pci_dev *pdev);
void *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev *pdev, void *addr);
int pcim_iomap_regions(pci_dev *pdev, int mask, const char *name);
int pcim_iomap_regions_request_all(pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(pci_dev *pdev, int mask);

}  // namespace quarn
