// Device numbers: the kernel's internal form (major in the top 12 bits,
// minor in the low 20) and the 32-bit form user space and mknod use
// (minor bits 0-7, major bits 8-19, minor bits 8-19 in bits 20-31).
#pragma once

#include "types.h"

namespace quarn {

using dev_t = u32;

constexpr unsigned int MINORBITS = 20;
constexpr dev_t MINORMASK = (1U << MINORBITS) - 1;

constexpr unsigned int MAJOR(dev_t dev) { return dev >> MINORBITS; }
constexpr unsigned int MINOR(dev_t dev) { return dev & MINORMASK; }
constexpr dev_t MKDEV(unsigned int ma, unsigned int mi) { return (ma << MINORBITS) | mi; }

constexpr u32 new_encode_dev(dev_t dev)
{
	return (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & ~0xffU) << 12);
}

constexpr dev_t new_decode_dev(u32 dev)
{
	return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
}

}  // namespace quarn
