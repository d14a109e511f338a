// The proc file system as the start-up code sees it.
#pragma once

namespace quarn {

// Registers proc and creates its top directories.
void proc_init_fs_and_top_dirs();

}  // namespace quarn
