// Test-only root for the user-mode scheduler tests, until the archive is
// unpacked into a root file system: a late initcall of the init thread
// mounts proc and makes it the root and working directory that pid 1 (and
// every process it forks) sees, so that the programs read and write the
// sysctl files as "/sys/kernel/..." and process files as "/<pid>/stat".
#include "err.h"
#include "init.h"
#include "printk.h"
#include "task.h"
#include "vfs.h"

namespace {

using namespace quarn;

int mount_proc_as_root()
{
	vfs_mount *mnt = vfs_kern_mount(get_fs_type("proc"), 0, "proc", nullptr);
	if (IS_ERR(mnt)) {
		printk("proc_root: proc does not mount: %ld\n", PTR_ERR(mnt));
		return static_cast<int>(PTR_ERR(mnt));
	}
	vfs_path root = {mnt, mnt->mnt_root};
	fs_root_set(get_current()->fs, &root);
	fs_cwd_set(get_current()->fs, &root);
	return 0;
}

late_initcall(mount_proc_as_root);

}  // namespace
