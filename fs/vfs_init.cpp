// The VFS caches' start-up step, after the slab allocator is up.
#include "block_dev.h"
#include "cdev.h"
#include "internal.h"
#include "mmzone.h"

namespace quarn {

void vfs_init_slabs_and_tables(unsigned long pages)
{
	pathname_cache_init();
	dcache_init_slab();
	icache_init_slab();
	// The file limit counts memory left after a reserve of 3/2 of the
	// pages in use, the reserve capped at the page count minus 1.
	unsigned long free = static_cast<unsigned long>(global_page_state(NR_FREE_PAGES));
	unsigned long in_use = pages > free ? pages - free : 0;
	unsigned long reserve = in_use + in_use / 2;
	if (reserve > pages - 1)
		reserve = pages - 1;
	filp_cache_init(pages - reserve);
	files_cache_init();
	fs_struct_cache_init();
	mount_boot_init();
	bdev_pseudo_fs_init();
	chrdev_map_init();
}

}  // namespace quarn
