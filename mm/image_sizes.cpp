// The sizes of the image's regions, from the linker's symbols.
#include "internal.h"
#include "sections.h"
#include "slab.h"
#include "slab_internal.h"

namespace quarn {

kernel_image_sizes kernel_image_sizes_get()
{
	auto len = [](const char *start, const char *end) { return static_cast<unsigned long>(end - start); };
	return {
		len(text_start, text_end),
		len(data_start, data_end),
		len(rodata_start, rodata_end),
		len(boot_only_start, boot_only_end),
		len(zero_area_start, zero_area_end),
	};
}

bool kernel_rodata_contains(const void *addr)
{
	auto *p = static_cast<const char *>(addr);
	return p >= rodata_start && p < data_start;
}

}  // namespace quarn
