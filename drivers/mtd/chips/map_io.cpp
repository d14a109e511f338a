// A flash window's bus words: one access of the bus width at the mapped
// address, each write followed by a memory barrier so that a chip's
// command sequence reaches it in order.
#include "flash_map.h"

#include "atomic.h"
#include "io.h"

namespace quarn {

u32 map_read(flash_map *map, unsigned long ofs)
{
	volatile u8 *addr = static_cast<volatile u8 *>(map->virt_start) + ofs;
	switch (map->bus_width) {
	case 1:
		return ioread8(addr);
	case 2:
		return ioread16(addr);
	default:
		return ioread32(addr);
	}
}

void map_write(flash_map *map, u32 value, unsigned long ofs)
{
	volatile u8 *addr = static_cast<volatile u8 *>(map->virt_start) + ofs;
	switch (map->bus_width) {
	case 1:
		iowrite8(static_cast<u8>(value), addr);
		break;
	case 2:
		iowrite16(static_cast<u16>(value), addr);
		break;
	default:
		iowrite32(value, addr);
		break;
	}
	smp_mb();
}

}  // namespace quarn
