// The XZ stream decoder: create, run over buffers, reset, end. It lies
// over liblzma's stream decoder with the kernel's allocator.
#pragma once

#include "types.h"

namespace quarn {

enum xz_mode {
	XZ_SINGLE,     // whole input and output in memory, one run
	XZ_PREALLOC,   // multi-call, dictionary of at most dict_max bytes
	XZ_DYNALLOC,   // multi-call, dictionary allocated as the stream asks
};

enum xz_ret {
	XZ_OK = 0,
	XZ_STREAM_END = 1,
	XZ_UNSUPPORTED_CHECK = 2,
	XZ_MEM_ERROR = 3,
	XZ_MEMLIMIT_ERROR = 4,
	XZ_FORMAT_ERROR = 5,
	XZ_OPTIONS_ERROR = 6,
	XZ_DATA_ERROR = 7,
	XZ_BUF_ERROR = 8,   // no progress possible: input or output exhausted
	XZ_PROG_ERROR = 9,  // the decoder was called wrongly (a bug)
};

// One run's buffers; the run advances in_pos and out_pos.
struct xz_buf {
	const u8 *in;
	size_t in_pos;
	size_t in_size;
	u8 *out;
	size_t out_pos;
	size_t out_size;
};

struct xz_dec;

// A decoder, or null when memory is short. dict_max bounds the dictionary
// in the multi-call modes (0xFFFFFFFF: no bound).
xz_dec *xz_dec_init(xz_mode mode, u32 dict_max);
xz_ret xz_dec_run(xz_dec *s, xz_buf *b);
// Ready for a new stream.
void xz_dec_reset(xz_dec *s);
void xz_dec_end(xz_dec *s);

}  // namespace quarn
