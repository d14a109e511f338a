// The sysfs tree, its file-system type and its mounts: one superblock per
// network namespace tag (with one namespace, one superblock).
#include "err.h"
#include "errno.h"
#include "sysfs_internal.h"
#include "vfs.h"

namespace quarn {

kernfs_tree_root *sysfs_tree_root;
kernfs_node_cache *sysfs_root_node;

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

dentry *sysfs_mount_tree(fs_type_entry *type, int flags, const char *, void *)
{
	if (!(static_cast<unsigned long>(flags) & MS_KERNMOUNT) && !kobject_ns_may_mount(KOBJ_NS_TYPE_NET))
		return ERR_PTR<dentry>(-EPERM);
	void *ns = kobject_ns_get_current(KOBJ_NS_TYPE_NET);
	bool new_sb = false;
	dentry *root = kernfs_mount_tree(type, flags, sysfs_tree_root, SYSFS_MAGIC, &new_sb, ns);
	// A superblock of this namespace that existed already holds its own
	// reference.
	if (IS_ERR(root) || !new_sb)
		kobject_ns_put(KOBJ_NS_TYPE_NET, ns);
	return root;
}

void sysfs_kill_super(super_block *sb)
{
	void *ns = const_cast<void *>(kernfs_sb_namespace(sb));
	kernfs_sb_kill(sb);
	kobject_ns_put(KOBJ_NS_TYPE_NET, ns);
}

fs_type_entry sysfs_fs_type = {
	.name = "sysfs",
	.fs_flags = FS_USERNS_MOUNT | FS_USERNS_VISIBLE,
	.mount = sysfs_mount_tree,
	.kill_sb = sysfs_kill_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

}  // namespace

int sysfs_init_root_and_fs()
{
	kernfs_tree_root *root = kernfs_root_create(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
	if (IS_ERR(root))
		return static_cast<int>(PTR_ERR(root));
	sysfs_tree_root = root;
	sysfs_root_node = root->kn;
	int err = register_filesystem(&sysfs_fs_type);
	if (err) {
		kernfs_root_destroy(root);
		sysfs_tree_root = nullptr;
		sysfs_root_node = nullptr;
		return err;
	}
	return 0;
}

}  // namespace quarn
