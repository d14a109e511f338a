// The table of compression methods by magic bytes.
#include "decompress.h"

namespace quarn {

namespace {

// The null name ends the search, so a new method must go above it. A null function marks a format
// that is recognised by name only.
const decompressor_entry decompressor_table[] = {
	{{0x1f, 0x8b}, "gzip", nullptr},
	{{0x1f, 0x9e}, "gzip", nullptr},
	{{0x42, 0x5a}, "bzip2", nullptr},
	{{0x5d, 0x00}, "lzma", nullptr},
	{{0x6d, 0x00}, "lzma-vendric", nullptr},
	{{0xfd, 0x37}, "xz", xz_unpack},
	{{0x89, 0x4c}, "lzo", nullptr},
	{{0x02, 0x21}, "lz4", nullptr},
	{{0, 0}, nullptr, nullptr},
};

}  // namespace

decompress_fn decompressor_find_by_magic(const u8 *data, long len, const char **name)
{
	if (name)
		*name = nullptr;
	if (len < 2)
		return nullptr;
	for (const decompressor_entry *e = decompressor_table; e->name; e++) {
		if (data[0] == e->magic[0] && data[1] == e->magic[1]) {
			if (name)
				*name = e->name;
			// May be null with the name set: 42 5a gives "bzip2" and no function, while unknown
			// magic leaves both null.
			return e->decompressor;
		}
	}
	return nullptr;
}

}  // namespace quarn
