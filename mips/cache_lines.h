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
// rounded down, in ascending order; offset is a line_offset below 512, the
// cache instruction's immediate. A range within one line (a 16-byte
// descriptor) is one operation and no loop; a longer one is walked
// thirty-two lines a step, the first step entered at the line that leaves
// a whole number of steps (a 1514-byte frame is 95 lines: 31, then 2 steps
// of 32), so that the loop's own three instructions come once per 512
// bytes.
template <typename LineOp>
inline void for_each_line_by_32(unsigned long start, unsigned long last, LineOp op)
{
	unsigned long addr = start & ~(CACHE_LINE_BYTES - 1);
	if ((start ^ last) < CACHE_LINE_BYTES) {
		op(addr, line_offset<0>());
		return;
	}
	unsigned long end = (last & ~(CACHE_LINE_BYTES - 1)) + CACHE_LINE_BYTES;
	// The lines short of a multiple of 32: the first step skips them.
	unsigned long skip_bytes = (addr - end) & (31 * CACHE_LINE_BYTES);
	addr -= skip_bytes;
	switch (skip_bytes / CACHE_LINE_BYTES) {
	case 0:
		do {
			op(addr, line_offset<0x000>());
			[[fallthrough]];
	case 1:
			op(addr, line_offset<0x010>());
			[[fallthrough]];
	case 2:
			op(addr, line_offset<0x020>());
			[[fallthrough]];
	case 3:
			op(addr, line_offset<0x030>());
			[[fallthrough]];
	case 4:
			op(addr, line_offset<0x040>());
			[[fallthrough]];
	case 5:
			op(addr, line_offset<0x050>());
			[[fallthrough]];
	case 6:
			op(addr, line_offset<0x060>());
			[[fallthrough]];
	case 7:
			op(addr, line_offset<0x070>());
			[[fallthrough]];
	case 8:
			op(addr, line_offset<0x080>());
			[[fallthrough]];
	case 9:
			op(addr, line_offset<0x090>());
			[[fallthrough]];
	case 10:
			op(addr, line_offset<0x0a0>());
			[[fallthrough]];
	case 11:
			op(addr, line_offset<0x0b0>());
			[[fallthrough]];
	case 12:
			op(addr, line_offset<0x0c0>());
			[[fallthrough]];
	case 13:
			op(addr, line_offset<0x0d0>());
			[[fallthrough]];
	case 14:
			op(addr, line_offset<0x0e0>());
			[[fallthrough]];
	case 15:
			op(addr, line_offset<0x0f0>());
			[[fallthrough]];
	case 16:
			op(addr, line_offset<0x100>());
			[[fallthrough]];
	case 17:
			op(addr, line_offset<0x110>());
			[[fallthrough]];
	case 18:
			op(addr, line_offset<0x120>());
			[[fallthrough]];
	case 19:
			op(addr, line_offset<0x130>());
			[[fallthrough]];
	case 20:
			op(addr, line_offset<0x140>());
			[[fallthrough]];
	case 21:
			op(addr, line_offset<0x150>());
			[[fallthrough]];
	case 22:
			op(addr, line_offset<0x160>());
			[[fallthrough]];
	case 23:
			op(addr, line_offset<0x170>());
			[[fallthrough]];
	case 24:
			op(addr, line_offset<0x180>());
			[[fallthrough]];
	case 25:
			op(addr, line_offset<0x190>());
			[[fallthrough]];
	case 26:
			op(addr, line_offset<0x1a0>());
			[[fallthrough]];
	case 27:
			op(addr, line_offset<0x1b0>());
			[[fallthrough]];
	case 28:
			op(addr, line_offset<0x1c0>());
			[[fallthrough]];
	case 29:
			op(addr, line_offset<0x1d0>());
			[[fallthrough]];
	case 30:
			op(addr, line_offset<0x1e0>());
			[[fallthrough]];
	case 31:
			op(addr, line_offset<0x1f0>());
			addr += 32 * CACHE_LINE_BYTES;
		} while (addr != end);
	}
}

}  // namespace quarn
