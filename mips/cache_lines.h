// The walk of the hit operations over an address range, line by line, as
// the DMA maintenance issues them for every frame and every descriptor.
// Private to the cache code; plain C++ over an operation the caller gives,
// so that the host tests can count the lines it touches.
#pragma once

namespace quarn {

constexpr unsigned long CACHE_LINE_BYTES = 16;

// A line's offset from the walk's base, known at compile time.
template <unsigned long Offset>
struct line_offset {
	static constexpr unsigned long value = Offset;
};

// op(base, offset) on every 16-byte line from start rounded down to last
// rounded down, in ascending order; offset is a line_offset below 256, so
// that a cache instruction takes it as its immediate (even the 9-bit one
// of release 6). A range within one line (a 16-byte descriptor) is one
// operation and no loop; a longer one is walked sixteen lines a step, the
// first step entered at the line that leaves a whole number of steps (a
// 1514-byte frame is 95 lines: 15, then 5 steps of 16), so that the loop's
// own three instructions come once per 256 bytes.
template <typename LineOp>
inline void for_each_line_by_sixteen(unsigned long start, unsigned long last, LineOp op)
{
	unsigned long addr = start & ~(CACHE_LINE_BYTES - 1);
	if ((start ^ last) < CACHE_LINE_BYTES) {
		op(addr, line_offset<0>());
		return;
	}
	unsigned long end = (last & ~(CACHE_LINE_BYTES - 1)) + CACHE_LINE_BYTES;
	// The lines short of a multiple of sixteen: the first step skips them.
	unsigned long skip_bytes = (addr - end) & (15 * CACHE_LINE_BYTES);
	addr -= skip_bytes;
	switch (skip_bytes / CACHE_LINE_BYTES) {
	case 0:
		do {
			op(addr, line_offset<0x00>());
			[[fallthrough]];
	case 1:
			op(addr, line_offset<0x10>());
			[[fallthrough]];
	case 2:
			op(addr, line_offset<0x20>());
			[[fallthrough]];
	case 3:
			op(addr, line_offset<0x30>());
			[[fallthrough]];
	case 4:
			op(addr, line_offset<0x40>());
			[[fallthrough]];
	case 5:
			op(addr, line_offset<0x50>());
			[[fallthrough]];
	case 6:
			op(addr, line_offset<0x60>());
			[[fallthrough]];
	case 7:
			op(addr, line_offset<0x70>());
			[[fallthrough]];
	case 8:
			op(addr, line_offset<0x80>());
			[[fallthrough]];
	case 9:
			op(addr, line_offset<0x90>());
			[[fallthrough]];
	case 10:
			op(addr, line_offset<0xa0>());
			[[fallthrough]];
	case 11:
			op(addr, line_offset<0xb0>());
			[[fallthrough]];
	case 12:
			op(addr, line_offset<0xc0>());
			[[fallthrough]];
	case 13:
			op(addr, line_offset<0xd0>());
			[[fallthrough]];
	case 14:
			op(addr, line_offset<0xe0>());
			[[fallthrough]];
	case 15:
			op(addr, line_offset<0xf0>());
			addr += 16 * CACHE_LINE_BYTES;
		} while (addr != end);
	}
}

}  // namespace quarn
