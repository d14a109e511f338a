// The VFS core tests link neither the notification code nor its VFS side:
// no event goes anywhere.
#include "fsnotify.h"
#include "internal.h"

namespace quarn {

void vfs_notify_path(const vfs_path *, u32) {}
void vfs_notify_open(filp *) {}
void vfs_notify_close(filp *) {}
void __fsnotify_inode_delete(inode_cache *) {}
void fsnotify_unmount_sweep(list_link *) {}

}  // namespace quarn
