// Stand-ins for kernel services whose owners have not landed yet, so that
// nothing the kernel refers to resolves to address 0. They are weak: the
// owner's definition replaces its stand-in at link time, and the owner
// deletes the stand-in when it lands.
#include "ioport.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// K4: loading and unloading modules stays allowed (no loader exists yet).
PENDING_SERVICE int modules_disabled;

}  // namespace quarn
