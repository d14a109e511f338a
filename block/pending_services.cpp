// Stand-ins for block services whose owners have not landed yet, each
// doing what the service does when its subsystem holds nothing. Every
// definition is weak: the owner's replaces it, and the owner deletes the
// stand-in when it lands.
#include "blkdev_queue.h"
#include "genhd.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// ---- Disk events (polling of removable media) ------------------------------------------
// No disk has an events state yet: there is nothing to block, poll or take.
PENDING_SERVICE void disk_events_block(gendisk *) {}
PENDING_SERVICE void disk_events_unblock(gendisk *) {}
PENDING_SERVICE void disk_events_kick(gendisk *, unsigned int) {}
PENDING_SERVICE unsigned int disk_events_take(gendisk *, unsigned int) { return 0; }

}  // namespace quarn
