// Decompressors of boot data, chosen by the data's first two bytes. Only
// xz is built in; the other methods are known by name so that a caller can
// say which one is missing.
#pragma once

#include "types.h"

namespace quarn {

// The common interface: input buffer (null: the routine allocates one for
// fill) and its length; fill refills the input (or null), flush takes
// each piece of output (or null, then everything goes to out); *in_used
// (if given) receives the input consumed. 0 on success, -1 after error()
// was called once with the reason.
using decompress_fn = int (*)(u8 *in, long in_size, long (*fill)(void *buf, unsigned long size),
			      long (*flush)(void *buf, unsigned long size), u8 *out, long *in_used,
			      void (*error)(const char *text));

struct decompressor_entry {
	u8 magic[2];
	const char *name;
	decompress_fn decompressor;  // null: known but not built in
};

// The routine of the method whose magic bytes begin data, or null; *name
// (if given) receives the method's name, or null when no method matched.
decompress_fn decompressor_find_by_magic(const u8 *data, long len, const char **name);

int xz_unpack(u8 *in, long in_size, long (*fill)(void *buf, unsigned long size),
	      long (*flush)(void *buf, unsigned long size), u8 *out, long *in_used,
	      void (*error)(const char *text));

}  // namespace quarn
