// Slab caches as their users see them: creation, merging, kmalloc and the
// allocator's start-up.
#include "slab.h"

namespace quarn {

// STAGE_DOWN 0, STAGE_PARTIAL 1, STAGE_UP 3 (kmalloc works), STAGE_FULL 4.
int slab_stage;

bool slab_allocator_ready() { return slab_stage >= 3; }

}  // namespace quarn
