// The VFS core tests link neither the notification code nor its VFS side
// nor the file locks nor the synchronising code: no event goes anywhere,
// no file has a lock, and the test file systems have nothing to write.
#include "fsnotify.h"
#include "internal.h"

namespace quarn {

void vfs_notify_path(const vfs_path *, u32) {}
void vfs_notify_open(filp *) {}
void vfs_notify_close(filp *) {}
void __fsnotify_inode_delete(inode_cache *) {}
void fsnotify_unmount_sweep(list_link *) {}
void locks_remove_posix(filp *, void *) {}
void locks_file_release(filp *) {}
void locks_context_free(inode_cache *) {}
int break_lease(inode_cache *, unsigned int) { return 0; }
int sync_filesystem(super_block *) { return 0; }

}  // namespace quarn
