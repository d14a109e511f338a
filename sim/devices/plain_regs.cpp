/*
 * A little-endian byte array behind the device interface: reads gather and writes scatter one byte
 * at a time, bytes past the end read as zero and are dropped on a write, and set32 and get32 share
 * that path.
 */
#include "plain_regs.h"

namespace sim {

PlainRegs::PlainRegs(const char *name, u32 size) : name_(name), bytes_(size, 0) {}

u32 PlainRegs::read(u32 offset, unsigned size)
{
	u32 value = 0;
	for (unsigned i = 0; i < size && offset + i < bytes_.size(); i++)
		value |= static_cast<u32>(bytes_[offset + i]) << (8 * i);
	return value;
}

void PlainRegs::write(u32 offset, u32 value, unsigned size)
{
	for (unsigned i = 0; i < size && offset + i < bytes_.size(); i++)
		bytes_[offset + i] = static_cast<u8>(value >> (8 * i));
}

void PlainRegs::set32(u32 offset, u32 value) { write(offset, value, 4); }

u32 PlainRegs::get32(u32 offset) const
{
	return const_cast<PlainRegs *>(this)->read(offset, 4);
}

}  // namespace sim
