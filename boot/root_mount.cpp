// Root device naming and mounting: when the archive holds no program at
// rdinit_path, the init thread mounts a real root file system.
#include "start.h"

namespace quarn {

__boot_text void root_prepare_and_mount() {}

}  // namespace quarn
