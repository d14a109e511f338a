// Stand-ins for file-system services whose owners have not landed yet, so
// that nothing the kernel calls resolves to address 0: each does what the
// service does when its subsystem holds nothing. They are weak: the
// owner's definition replaces its stand-in at link time, and the owner
// deletes the stand-in when it lands.
#include "errno.h"
#include "vfs.h"
#include "xattr.h"

#define PENDING_SERVICE __attribute__((weak))

namespace quarn {

// V6: record locks and leases. No lock exists, so no other owner holds
// one; the lease settings keep their boot values.
PENDING_SERVICE int locks_check_foreign_posix_locks(filp *) { return 0; }
PENDING_SERVICE int leases_enable = 1;
PENDING_SERVICE int lease_break_time = 45;

}  // namespace quarn
