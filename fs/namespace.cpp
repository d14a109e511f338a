// Mounts: the mount record, the hash tables of mounts (by parent and
// covered dentry) and mountpoints, mount ids, reference counting with the
// deferred final cleanup, writer admission, internal kernel mounts and the
// boot-time tree with the initial root mount.
//
// One processor without preemption: the mount sequence's writer side is
// its increment; readers that can race with a change compare it.
#include "err.h"
#include "errno.h"
#include "idr.h"
#include "init.h"
#include "internal.h"
#include "kernfs.h"
#include "kobject.h"
#include "sysfs.h"
#include "mmzone.h"
#include "mount_root.h"
#include "panic.h"
#include "printk.h"
#include "ramfs.h"
#include "rcupdate.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "kstrtox.h"
#include "vsprintf.h"

namespace quarn {

u32 mount_seq;
rwsem mount_tree_rwsem;
mount_namespace *init_mount_ns;

namespace {

kmem_cache *mnt_cachep;
hash_list_head *mount_hashtable;
hash_list_head *mountpoint_hashtable;
unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
unsigned long mhash_entries, mphash_entries;
DEFINE_IDA(mnt_id_ida);
int mnt_id_start;
mnt_cache *delayed_mntput_list;

hash_list_head *m_hash(const vfs_mount *mnt, const dentry *d)
{
	unsigned long t = reinterpret_cast<uintptr_t>(mnt) / 16 + reinterpret_cast<uintptr_t>(d) / 16;
	t = t + (t >> m_hash_shift);
	return mount_hashtable + (t & m_hash_mask);
}

hash_list_head *mp_hash(const dentry *d)
{
	unsigned long t = reinterpret_cast<uintptr_t>(d) / 16;
	t = t + (t >> mp_hash_shift);
	return mountpoint_hashtable + (t & mp_hash_mask);
}

int mnt_alloc_id(mnt_cache *m)
{
	for (;;) {
		ida_pre_get(&mnt_id_ida, GFP_KERNEL);
		int err = ida_get_new_above(&mnt_id_ida, mnt_id_start, &m->mnt_id);
		if (err == -EAGAIN)
			continue;
		if (err)
			return err;
		mnt_id_start = m->mnt_id + 1;
		return 0;
	}
}

void mnt_free_id(mnt_cache *m)
{
	ida_remove(&mnt_id_ida, m->mnt_id);
	if (mnt_id_start > m->mnt_id)
		mnt_id_start = m->mnt_id;
}

mnt_cache *mount_alloc(const char *name)
{
	mnt_cache *m = static_cast<mnt_cache *>(kmem_cache_alloc(mnt_cachep, GFP_KERNEL | __GFP_ZERO));
	if (!m)
		return nullptr;
	if (mnt_alloc_id(m)) {
		kmem_cache_free(mnt_cachep, m);
		return nullptr;
	}
	if (name) {
		m->mnt_devname = kstrdup_const(name, GFP_KERNEL);
		if (!m->mnt_devname) {
			mnt_free_id(m);
			kmem_cache_free(mnt_cachep, m);
			return nullptr;
		}
	}
	m->mnt_count = 1;
	m->mnt_writers = 0;
	INIT_HLIST_NODE(&m->mnt_hash);
	INIT_LIST_HEAD(&m->mnt_child);
	INIT_LIST_HEAD(&m->mnt_mounts);
	INIT_LIST_HEAD(&m->mnt_list);
	INIT_LIST_HEAD(&m->mnt_expire);
	INIT_LIST_HEAD(&m->mnt_share);
	INIT_LIST_HEAD(&m->mnt_slave_list);
	INIT_LIST_HEAD(&m->mnt_slave);
	INIT_LIST_HEAD(&m->mnt_instance);
	INIT_HLIST_NODE(&m->mnt_mp_list);
	return m;
}

void mount_free_rcu(rcu_head *head)
{
	mnt_cache *m = container_of(head, &mnt_cache::rcu);
	kfree_const(m->mnt_devname);
	kmem_cache_free(mnt_cachep, m);
}

void mount_cleanup(mnt_cache *m)
{
	dput(m->mnt.mnt_root);
	deactivate_super(m->mnt.mnt_sb);
	mnt_free_id(m);
	call_rcu_sched(&m->rcu, mount_free_rcu);
}

void mountpoint_put(mountpoint_rec *mp)
{
	if (--mp->m_count)
		return;
	mp->m_dentry->flags &= ~DENTRY_MOUNTED;
	hlist_del(&mp->m_hash);
	kfree(mp);
}

void mount_unhash(mnt_cache *m)
{
	mountpoint_rec *mp = m->mnt_mp;
	m->mnt_parent = m;
	m->mnt_mountpoint = m->mnt.mnt_root;
	list_del_init(&m->mnt_child);
	hlist_del_init(&m->mnt_hash);
	hlist_del_init(&m->mnt_mp_list);
	m->mnt_mp = nullptr;
	if (mp)
		mountpoint_put(mp);
}

void mount_put(mnt_cache *m)
{
	m->mnt_count--;
	if (m->mnt_ns)
		return;
	mount_seq++;
	if (m->mnt_count || (m->mnt.mnt_flags & mntf_doomed)) {
		mount_seq++;
		return;
	}
	m->mnt.mnt_flags |= mntf_doomed;
	list_del(&m->mnt_instance);
	while (!list_empty(&m->mnt_mounts)) {
		mnt_cache *p = list_first_entry(&m->mnt_mounts, mnt_cache, mnt_child);
		p->mnt_ex_mountpoint = p->mnt_mountpoint;
		mount_unhash(p);
	}
	mount_seq++;
	if (m->mnt.mnt_flags & mntf_internal) {
		mount_cleanup(m);
		return;
	}
	// The cleanup may sleep: it never runs inside mntput itself.
	m->deferral_next = delayed_mntput_list;
	delayed_mntput_list = m;
}

}  // namespace

void mount_run_delayed_puts()
{
	mnt_cache *m = delayed_mntput_list;
	delayed_mntput_list = nullptr;
	while (m) {
		mnt_cache *next = static_cast<mnt_cache *>(m->deferral_next);
		mount_cleanup(m);
		m = next;
	}
}

vfs_mount *mntget(vfs_mount *mnt)
{
	if (mnt)
		real_mount(mnt)->mnt_count++;
	return mnt;
}

void mntput(vfs_mount *mnt)
{
	if (!mnt)
		return;
	mnt_cache *m = real_mount(mnt);
	if (m->mnt_expiry_mark)
		m->mnt_expiry_mark = 0;
	mount_put(m);
}

// --- Write access ---------------------------------------------------

int __mnt_is_readonly(const vfs_mount *mnt)
{
	return (mnt->mnt_flags & mntf_readonly) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

int mount_writer_get(vfs_mount *mnt)
{
	mnt_cache *m = real_mount(mnt);
	m->mnt_writers++;
	while (__atomic_load_n(&mnt->mnt_flags, __ATOMIC_RELAXED) & mntf_write_hold)
		barrier();
	if (mnt->mnt_sb->s_readonly_remount || __mnt_is_readonly(mnt)) {
		m->mnt_writers--;
		return -EROFS;
	}
	return 0;
}

void mount_writer_put(vfs_mount *mnt) { real_mount(mnt)->mnt_writers--; }

int mnt_want_write(vfs_mount *mnt)
{
	sb_start_write(mnt->mnt_sb);
	int ret = mount_writer_get(mnt);
	if (ret)
		sb_end_write(mnt->mnt_sb);
	return ret;
}

void mnt_drop_write(vfs_mount *mnt)
{
	mount_writer_put(mnt);
	sb_end_write(mnt->mnt_sb);
}

int mnt_clone_write(vfs_mount *mnt)
{
	if (__mnt_is_readonly(mnt))
		return -EROFS;
	real_mount(mnt)->mnt_writers++;
	return 0;
}

int mount_writer_get_file(filp *file)
{
	if (!(file->mode & FMODE_WRITER))
		return mount_writer_get(file->path.mnt);
	return mnt_clone_write(file->path.mnt);
}

void mount_writer_put_file(filp *file) { mount_writer_put(file->path.mnt); }

int mnt_want_write_file(filp *file)
{
	sb_start_write(file->path.mnt->mnt_sb);
	int ret = mount_writer_get_file(file);
	if (ret)
		sb_end_write(file->path.mnt->mnt_sb);
	return ret;
}

void mnt_drop_write_file(filp *file) { mnt_drop_write(file->path.mnt); }

int super_prepare_remount_readonly(super_block *sb)
{
	if (atomic_read(&sb->s_remove_count))
		return -EBUSY;
	int err = 0;
	mount_seq++;
	list_link *pos;
	list_for_each(pos, &sb->s_mounts) {
		mnt_cache *m = container_of(pos, &mnt_cache::mnt_instance);
		if (!(m->mnt.mnt_flags & mntf_readonly)) {
			m->mnt.mnt_flags |= mntf_write_hold;
			if (m->mnt_writers > 0) {
				err = -EBUSY;
				break;
			}
		}
	}
	if (!err && atomic_read(&sb->s_remove_count))
		err = -EBUSY;
	if (!err)
		sb->s_readonly_remount = 1;
	list_for_each(pos, &sb->s_mounts)
		container_of(pos, &mnt_cache::mnt_instance)->mnt.mnt_flags &= ~mntf_write_hold;
	mount_seq++;
	return err;
}

// --- Lookup ---------------------------------------------------------

mnt_cache *mount_hash_find(vfs_mount *parent, dentry *d)
{
	hash_list_node *n;
	hlist_for_each(n, m_hash(parent, d)) {
		mnt_cache *p = container_of(n, &mnt_cache::mnt_hash);
		if (&p->mnt_parent->mnt == parent && p->mnt_mountpoint == d)
			return p;
	}
	return nullptr;
}

vfs_mount *mount_lookup_child(const vfs_path *path)
{
	mnt_cache *child = mount_hash_find(path->mnt, path->dentry);
	if (!child)
		return nullptr;
	child->mnt_count++;
	return &child->mnt;
}

bool mountpoint_is_local(dentry *d)
{
	if (!d_mountpoint(d))
		return false;
	hash_list_node *n;
	hlist_for_each(n, mp_hash(d)) {
		mountpoint_rec *mp = container_of(n, &mountpoint_rec::m_hash);
		if (mp->m_dentry != d)
			continue;
		hash_list_node *mn;
		hlist_for_each(mn, &mp->m_list) {
			mnt_cache *m = container_of(mn, &mnt_cache::mnt_mp_list);
			if (m->mnt_ns == init_mount_ns)
				return true;
		}
	}
	return false;
}

void mountpoint_detach_all(dentry *d)
{
	down_write(&mount_tree_rwsem);
	hash_list_node *n;
	mountpoint_rec *mp = nullptr;
	hlist_for_each(n, mp_hash(d)) {
		mountpoint_rec *r = container_of(n, &mountpoint_rec::m_hash);
		if (r->m_dentry == d) {
			mp = r;
			break;
		}
	}
	if (mp) {
		mp->m_count++;
		mount_seq++;
		while (!hlist_empty(&mp->m_list)) {
			mnt_cache *m = container_of(mp->m_list.first, &mnt_cache::mnt_mp_list);
			m->mnt_ex_mountpoint = m->mnt_mountpoint;
			list_del_init(&m->mnt_list);
			m->mnt_ns = nullptr;
			mount_unhash(m);
			mntput(&m->mnt);
		}
		mount_seq++;
		mountpoint_put(mp);
	}
	up_write(&mount_tree_rwsem);
}

// --- Internal mounts ------------------------------------------------

vfs_mount *vfs_kern_mount(fs_type_entry *type, int flags, const char *name, void *data)
{
	if (!type)
		return ERR_PTR<vfs_mount>(-ENODEV);
	mnt_cache *m = mount_alloc(name);
	if (!m)
		return ERR_PTR<vfs_mount>(-ENOMEM);
	if (flags & MS_KERNMOUNT)
		m->mnt.mnt_flags = mntf_internal;
	dentry *root = super_mount_with_type(type, flags, name, data);
	if (IS_ERR(root)) {
		mnt_free_id(m);
		kfree_const(m->mnt_devname);
		kmem_cache_free(mnt_cachep, m);
		return ERR_PTR<vfs_mount>(PTR_ERR(root));
	}
	m->mnt.mnt_root = root;
	m->mnt.mnt_sb = root->sb;
	m->mnt_mountpoint = root;
	m->mnt_parent = m;
	mount_seq++;
	list_add_tail(&m->mnt_instance, &root->sb->s_mounts);
	mount_seq++;
	return &m->mnt;
}

vfs_mount *kern_mount_data(fs_type_entry *type, void *data)
{
	vfs_mount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
	if (!IS_ERR(mnt))
		real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
	return mnt;
}

void kern_unmount(vfs_mount *mnt)
{
	if (IS_ERR_OR_NULL(mnt))
		return;
	real_mount(mnt)->mnt_ns = nullptr;
	synchronize_sched();
	mntput(mnt);
}

// --- The root file system --------------------------------------------

// The in-memory root: a ramfs instance, mounted once.
namespace {

bool rootfs_mounted;

dentry *rootfs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	if (rootfs_mounted)
		return ERR_PTR<dentry>(-ENODEV);
	rootfs_mounted = true;
	return mount_nodev(type, flags | MS_NOUSER, data, ramfs_setup_super);
}

fs_type_entry rootfs_fs_type = {
	.name = "rootfs",
	.fs_flags = 0,
	.mount = rootfs_mount,
	.kill_sb = ramfs_sb_kill,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

}  // namespace

int rootfs_register()
{
	int err = register_filesystem(&rootfs_fs_type);
	if (err)
		return err;
	err = ramfs_init_register();
	if (err)
		unregister_filesystem(&rootfs_fs_type);
	return err;
}

// --- Boot -----------------------------------------------------------

int mount_hash_entries_option(char *value)
{
	if (!value)
		return 0;
	mhash_entries = simple_strtoul(value, nullptr, 0);
	return 1;
}
boot_setup("mhash_entries=", mount_hash_entries_option);

int mountpoint_hash_entries_option(char *value)
{
	if (!value)
		return 0;
	mphash_entries = simple_strtoul(value, nullptr, 0);
	return 1;
}
boot_setup("mphash_entries=", mountpoint_hash_entries_option);

namespace {

void init_mount_tree()
{
	fs_type_entry *type = get_fs_type("rootfs");
	if (!type)
		panic("Can't find rootfs type");
	vfs_mount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
	fs_type_put(type);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	mount_namespace *ns = static_cast<mount_namespace *>(kzalloc(sizeof(*ns), GFP_KERNEL));
	if (!ns)
		panic("Can't allocate initial namespace");
	atomic_set(&ns->count, 2);
	INIT_LIST_HEAD(&ns->list);
	init_waitqueue_head(&ns->poll);
	mnt_cache *m = real_mount(mnt);
	m->mnt_ns = ns;
	ns->root = m;
	list_add(&m->mnt_list, &ns->list);
	init_mount_ns = ns;
	mnt->mnt_flags |= mntf_locked;
	vfs_path root = {mnt, mnt->mnt_root};
	fs_cwd_set(get_current()->fs, &root);
	fs_root_set(get_current()->fs, &root);
}

}  // namespace

kobject *fs_kobj;

// sysfs and the kobject layer: present in the kernel, absent from builds
// of the VFS alone.
void kernfs_cache_init() __attribute__((weak));
int sysfs_init_root_and_fs() __attribute__((weak));
kobject *kobject_create_and_add(const char *name, kobject *parent) __attribute__((weak));

void mount_boot_init()
{
	init_rwsem(&mount_tree_rwsem);
	mnt_cachep = kmem_cache_create("mnt_cache", sizeof(mnt_cache), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	mount_hashtable = static_cast<hash_list_head *>(boot_hash_table_alloc(
		"Mount-cache", sizeof(hash_list_head), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0));
	mountpoint_hashtable = static_cast<hash_list_head *>(boot_hash_table_alloc(
		"Mountpoint-cache", sizeof(hash_list_head), mphash_entries, 19, 0, &mp_hash_shift, &mp_hash_mask,
		0, 0));
	if (!mount_hashtable || !mountpoint_hashtable)
		panic("Failed to allocate mount hash table\n");
	for (unsigned int i = 0; i <= m_hash_mask; i++)
		mount_hashtable[i].first = nullptr;
	for (unsigned int i = 0; i <= mp_hash_mask; i++)
		mountpoint_hashtable[i].first = nullptr;
	if (kernfs_cache_init && sysfs_init_root_and_fs && kobject_create_and_add) {
		kernfs_cache_init();
		int err = sysfs_init_root_and_fs();
		if (err)
			printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
		fs_kobj = kobject_create_and_add("fs", nullptr);
		if (!fs_kobj)
			printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");
	}
	rootfs_register();
	init_mount_tree();
}

}  // namespace quarn
