// Stand-ins for the services the interrupt and tick paths call in
// subsystems that are not in the tree yet, so that the tick runs from the
// first boot: each does what the service does when it has nothing to do.
// They are weak: the owner's definition replaces its stand-in at link
// time, and the owner deletes the stand-in when it lands.
#include "cpu_timers.h"

namespace quarn {

#define PENDING_SERVICE __attribute__((weak))

// K3: CPU-time timers.
PENDING_SERVICE void cpu_timers_tick(task_struct *) {}

}  // namespace quarn
