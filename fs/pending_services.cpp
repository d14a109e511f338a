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

// V6: in-memory extended attributes. None can be stored yet: a lookup
// finds nothing, the list is empty, a change is not supported.
PENDING_SERVICE ssize_t xattr_list_get(list_link *, const char *, void *, size_t) { return -ENODATA; }
PENDING_SERVICE int xattr_list_update(list_link *, const char *, const void *, size_t, int) { return -EOPNOTSUPP; }
PENDING_SERVICE int xattr_list_set(list_link *, const char *, const void *, size_t, int) { return -EOPNOTSUPP; }
PENDING_SERVICE ssize_t xattr_list_names(list_link *, char *, size_t) { return 0; }

// V6: record locks and leases. No lock exists, so no other owner holds
// one; the lease settings keep their boot values.
PENDING_SERVICE int locks_check_foreign_posix_locks(filp *) { return 0; }
PENDING_SERVICE int leases_enable = 1;
PENDING_SERVICE int lease_break_time = 45;

// V6: inotify sets its limits when it starts; until then there is none.
PENDING_SERVICE int inotify_max_user_instances;
PENDING_SERVICE int inotify_max_user_watches;
PENDING_SERVICE int inotify_max_queued_events;

}  // namespace quarn
