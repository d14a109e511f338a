// Superblocks: the global list, finding or making one for a type (sget),
// the mount helpers, shutdown and the kill operations, anonymous device
// numbers, remount, freeze and thaw with the writer levels, and the
// superblock shrinker's count and scan.
//
// The superblock-list lock is empty on this single processor; nothing
// sleeps while the list is being changed.
#include "block_dev.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "idr.h"
#include "internal.h"
#include "printk.h"
#include "rcupdate.h"
#include "sched.h"
#include "slab.h"
#include "string.h"

namespace quarn {

// Percentage applied to the object count that super_cache_count reports: 100 leaves it as it is,
// 50 halves it and 0 makes it report nothing.
int sysctl_vfs_cache_pressure = 100;

namespace {

LIST_HEAD(super_blocks);
const super_block_ops default_op = {};
DEFINE_IDA(unnamed_dev_ida);
// Where the next search for a free number begins. Starting at 1 keeps 0 from being the first
// number handed out.
int unnamed_dev_start = 1;
constexpr int MAX_ANON_MINOR = 0xfffff;

void destroy_super_rcu(rcu_head *head) { kfree(container_of(head, &super_block::rcu)); }

// Ends a superblock that was never published or whose last s_count has gone. The LRU lists and
// strings go at once, but the structure itself waits for an RCU grace period, so a reader still
// holding the pointer under RCU may look at its plain fields only.
void destroy_super(super_block *s)
{
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	kfree(s->s_subtype);
	kfree(s->s_options);
	call_rcu(&s->rcu, destroy_super_rcu);
}

// The shrinker's calls, on the superblock that embeds it.
unsigned long super_shrinker_count(shrinker *s, shrink_request *)
{
	return static_cast<unsigned long>(super_cache_count(container_of(s, &super_block::s_shrink)));
}

unsigned long super_shrinker_scan(shrinker *s, shrink_request *req)
{
	long freed = super_cache_scan(container_of(s, &super_block::s_shrink), req->gfp_mask, req->nr_to_scan);
	// A refused scan arrives as -1. Cast directly, it would read as an enormous number of freed
	// objects.
	return freed < 0 ? SHRINK_STOP : static_cast<unsigned long>(freed);
}

// Returns a superblock that is on no list yet, with s_umount held for writing and both s_count and
// s_active at 1. The caller either publishes it or unlocks it and passes it to destroy_super.
super_block *alloc_super(fs_type_entry *, int flags)
{
	super_block *s = static_cast<super_block *>(kzalloc(sizeof(super_block), GFP_KERNEL));
	if (!s)
		return nullptr;
	INIT_LIST_HEAD(&s->s_list);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_LIST_HEAD(&s->s_mounts);
	INIT_HLIST_NODE(&s->s_instances);
	s->s_anon.first = nullptr;
	s->s_pins.first = nullptr;
	init_waitqueue_head(&s->s_writers.wait);
	init_waitqueue_head(&s->s_writers.wait_unfrozen);
	s->s_flags = static_cast<unsigned long>(flags);
	// Nobody else can have seen s yet, so a failure here frees it directly instead of through RCU.
	if (list_lru_init(&s->s_dentry_lru) || list_lru_init(&s->s_inode_lru)) {
		list_lru_destroy(&s->s_dentry_lru);
		kfree(s);
		return nullptr;
	}
	init_rwsem(&s->s_umount);
	// Taken before the superblock can be found, so that whoever meets it on a list waits until its
	// mount has finished or failed.
	down_write(&s->s_umount);
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	__mutex_init(&s->s_vfs_rename_mutex, "&s->s_vfs_rename_mutex", nullptr);
	__mutex_init(&s->s_dquot.dqio_mutex, "&s->s_dquot.dqio_mutex", nullptr);
	__mutex_init(&s->s_dquot.dqonoff_mutex, "&s->s_dquot.dqonoff_mutex", nullptr);
	// Defaults for a file system that sets nothing else: files of up to 2 GiB less one byte, and
	// times in whole seconds, the granularity being in nanoseconds.
	s->s_maxbytes = 0x7fffffff;
	s->s_time_gran = 1000000000;
	s->cleancache_poolid = -1;
	s->s_shrink.count_objects = super_shrinker_count;
	s->s_shrink.scan_objects = super_shrinker_scan;
	s->s_shrink.seeks = 2;
	s->s_shrink.batch = 1024;
	s->s_shrink.flags = 3;
	// An empty table, not null: the code here tests s_op's members without testing s_op, even when
	// fill failed before setting its own.
	s->s_op = &default_op;
	return s;
}

// Takes an existing superblock: only a born one whose active count can
// be raised from a non-zero value.
bool grab_super(super_block *s)
{
	// The passive count keeps the structure in memory while down_write sleeps. The superblock may
	// be shut down during that wait, so its state is tested only once the lock is held.
	s->s_count++;
	down_write(&s->s_umount);
	if ((s->s_flags & MS_BORN) && atomic_read(&s->s_active) > 0) {
		atomic_inc(&s->s_active);
		// All active references together stand on one passive count, so the temporary one goes
		// back. It cannot be the last while s_active is above zero.
		s->s_count--;
		return true;
	}
	// Unlock first: dropping the count may free the structure the lock lives in.
	up_write(&s->s_umount);
	super_put_passive(s);
	return false;
}

}  // namespace

// s_count keeps only the memory and the place on the global list, while s_active keeps the file
// system running. A superblock that is shut down therefore stays on super_blocks until its last
// passive holder comes here.
void super_put_passive(super_block *s)
{
	if (--s->s_count)
		return;
	list_del_init(&s->s_list);
	destroy_super(s);
}

void drop_super(super_block *sb)
{
	up_read(&sb->s_umount);
	super_put_passive(sb);
}

// Returns a superblock with s_umount held for writing and one active reference for the caller, or
// an error pointer. A null s_root tells the caller it is new and must be filled. With a null test
// nothing is shared and a new one is made.
super_block *sget(fs_type_entry *type, int (*test)(super_block *, void *),
		  int (*set)(super_block *, void *), int flags, void *data)
{
	super_block *s = nullptr;
retry:
	if (test) {
		hash_list_node *n;
		hlist_for_each(n, &type->fs_supers) {
			super_block *old = container_of(n, &super_block::s_instances);
			if (!test(old, data))
				continue;
			// grab_super may have slept, so the list position can no longer be relied on and the
			// search starts over.
			if (!grab_super(old))
				goto retry;
			// The spare from an earlier pass is not needed, as a match turned up meanwhile.
			if (s) {
				up_write(&s->s_umount);
				destroy_super(s);
			}
			return old;
		}
	}
	if (!s) {
		s = alloc_super(type, flags);
		if (!s)
			return ERR_PTR<super_block>(-ENOMEM);
		// The allocation may sleep, and another mount may add a match in that time. Searching
		// again with the spare in hand prevents two superblocks for the same thing.
		goto retry;
	}
	// This runs between the last search and the insertion below, so set must not sleep;
	// get_anon_bdev allocates with GFP_ATOMIC accordingly.
	int err = set(s, data);
	if (err) {
		up_write(&s->s_umount);
		destroy_super(s);
		return ERR_PTR<super_block>(err);
	}
	s->s_type = type;
	strlcpy(s->s_id, type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	// This reference on the type is dropped by deactivate_locked_super after kill_sb has run.
	fs_type_get(type);
	register_shrinker(&s->s_shrink);
	return s;
}

// Entered with s_umount held for writing and left with it released. When fill failed before making
// a root, only the unhashing and the unlock remain to be done.
void generic_shutdown_super(super_block *sb)
{
	if (sb->s_root) {
		// Dentries hold references on their inodes, so they must go before the inodes can become
		// idle and be evicted.
		dcache_shrink_for_umount(sb);
		// The inodes' dirty pages too, those dirtied through a mapping
		// included: the eviction below drops whatever is still dirty.
		sync_filesystem(sb);
		sb->s_flags &= ~MS_ACTIVE;
		fsnotify_unmount_sweep(&sb->s_inodes);
		icache_evict_idle_of_sb(sb);
		// Called after the eviction, since evicting inodes may still need the file system's
		// private data.
		if (sb->s_op->super_release)
			sb->s_op->super_release(sb);
		if (!list_empty(&sb->s_inodes))
			printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
	}
	// From here sget cannot find it. The walks over super_blocks also take an unhashed s_instances
	// as the sign of a dead superblock.
	if (!hlist_unhashed(&sb->s_instances))
		hlist_del_init(&sb->s_instances);
	up_write(&sb->s_umount);
}

// Consumes one active reference and the write-held s_umount. On the last reference the unlock is
// left to kill_sb, which gets there through generic_shutdown_super.
void deactivate_locked_super(super_block *s)
{
	fs_type_entry *fs = s->s_type;
	if (atomic_dec_and_test(&s->s_active)) {
		// Removed before the teardown so that no new scan starts on a superblock that is going
		// away.
		unregister_shrinker(&s->s_shrink);
		fs->kill_sb(s);
		list_lru_destroy(&s->s_dentry_lru);
		list_lru_destroy(&s->s_inode_lru);
		fs_type_put(fs);
		super_put_passive(s);
	} else {
		up_write(&s->s_umount);
	}
}

void deactivate_super(super_block *s)
{
	// Only a drop that may be the last needs s_umount. Should another reference appear while the
	// lock is awaited, the decrement in deactivate_locked_super notices it.
	if (atomic_read(&s->s_active) > 1) {
		atomic_dec(&s->s_active);
		return;
	}
	down_write(&s->s_umount);
	deactivate_locked_super(s);
}

// --- Anonymous device numbers ---------------------------------------

int get_anon_bdev(u32 *p)
{
	int dev;
	for (;;) {
		if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
			return -ENOMEM;
		int err = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
		// The memory set aside by ida_pre_get was used up by someone else, so stock up and try
		// again.
		if (err == -EAGAIN)
			continue;
		if (err)
			return err;
		break;
	}
	// The number must fit the 20 minor bits. One beyond them is returned to the allocator before
	// failing.
	if (dev > MAX_ANON_MINOR) {
		ida_remove(&unnamed_dev_ida, dev);
		return -EMFILE;
	}
	unnamed_dev_start = dev + 1;
	*p = static_cast<u32>(dev);  // major 0
	return 0;
}

// Lowers the search start so that freed numbers are reused. With 1, 2 and 3 in use the start is 4;
// freeing 2 sets it to 2, the next caller gets 2, and the one after searches from 3 and gets 4.
void free_anon_bdev(u32 dev)
{
	int slot = static_cast<int>(dev & 0xfffff);
	ida_remove(&unnamed_dev_ida, slot);
	if (slot < unnamed_dev_start)
		unnamed_dev_start = slot;
}

int set_anon_super(super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

void kill_anon_super(super_block *sb)
{
	// The number is given back only after the shutdown, so that no new superblock can carry it
	// while this one is still being taken down.
	u32 dev = sb->s_dev;
	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

// For trees that live only in the dentry cache: d_genocide drops the extra references that pin
// their dentries, which would otherwise still be busy at the shutdown.
void kill_litter_super(super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

int super_test_always(super_block *, void *) { return 1; }
int super_test_ns(super_block *sb, void *data) { return sb->s_fs_info == data; }

// Stores the key that super_test_ns compares, so that later mounts with the same data find this
// superblock.
int super_set_ns(super_block *sb, void *data)
{
	sb->s_fs_info = data;
	return set_anon_super(sb, nullptr);
}

// --- Mount helpers ------------------------------------------------------

dentry *mount_nodev(fs_type_entry *type, int flags, void *data, int (*fill)(super_block *, void *, int))
{
	super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_PTR<dentry>(PTR_ERR(s));
	int err = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
	if (err) {
		// Drops the only active reference, so the type's kill_sb cleans up whatever fill left
		// behind.
		deactivate_locked_super(s);
		return ERR_PTR<dentry>(err);
	}
	s->s_flags |= MS_ACTIVE;
	// s_umount stays held and the active reference passes to the mount; super_mount_with_type does
	// the unlocking.
	return dget(s->s_root);
}

dentry *mount_single(fs_type_entry *type, int flags, void *data, int (*fill)(super_block *, void *, int))
{
	super_block *s = sget(type, super_test_always, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_PTR<dentry>(PTR_ERR(s));
	if (!s->s_root) {
		int err = fill(s, data, (flags & MS_SILENT) ? 1 : 0);
		if (err) {
			deactivate_locked_super(s);
			return ERR_PTR<dentry>(err);
		}
		s->s_flags |= MS_ACTIVE;
	} else {
		// Options a remount refuses fail this mount too.
		int err = super_remount(s, flags, data, 0);
		if (err) {
			deactivate_locked_super(s);
			return ERR_PTR<dentry>(err);
		}
	}
	return dget(s->s_root);
}

// One superblock for each ns value. An existing one is returned without comparing flags or
// remounting, and fill gets null data because ns is already in s_fs_info.
dentry *mount_ns(fs_type_entry *type, int flags, void *ns, int (*fill)(super_block *, void *, int))
{
	super_block *s = sget(type, super_test_ns, super_set_ns, flags, ns);
	if (IS_ERR(s))
		return ERR_PTR<dentry>(PTR_ERR(s));
	if (!s->s_root) {
		int err = fill(s, nullptr, (flags & MS_SILENT) ? 1 : 0);
		if (err) {
			deactivate_locked_super(s);
			return ERR_PTR<dentry>(err);
		}
		s->s_flags |= MS_ACTIVE;
	}
	return dget(s->s_root);
}

dentry *super_mount_with_type(fs_type_entry *type, int flags, const char *name, void *data)
{
	dentry *root = type->mount(type, flags, name, data);
	if (IS_ERR(root))
		return root;
	super_block *sb = root->sb;
	// Set while s_umount is still held, so those waiting for the lock see a finished mount. Until
	// then grab_super and the lookups pass the superblock over.
	sb->s_flags |= MS_BORN;
	up_write(&sb->s_umount);
	return root;
}

int super_remount(super_block *sb, int flags, void *data, int force)
{
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	// Writable again only where the device takes writes.
	if (!(flags & MS_RDONLY) && bdev_read_only(sb->s_bdev))
		return -EACCES;
	bool remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
	shrink_dcache_sb(sb);
	if (remount_ro) {
		if (force) {
			// A forced change does not ask whether writers are present; otherwise
			// super_prepare_remount_readonly may refuse.
			sb->s_readonly_remount = 1;
		} else {
			int err = super_prepare_remount_readonly(sb);
			if (err)
				return err;
		}
	}
	if (sb->s_op->remount) {
		// The file system gets a copy of the flags and may change it. What it leaves there is
		// merged below, and only for the bits in MS_RMT_MASK.
		int f = flags;
		int err = sb->s_op->remount(sb, &f, static_cast<char *>(data));
		if (err && !force) {
			sb->s_readonly_remount = 0;
			return err;
		}
		flags = f;
	}
	sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (static_cast<unsigned long>(flags) & MS_RMT_MASK);
	sb->s_readonly_remount = 0;
	// Read-only now: the device's cached pages go, so that what is read
	// of it from here on is the disk's.
	if (remount_ro && sb->s_bdev)
		invalidate_bdev(sb->s_bdev);
	return 0;
}

// --- Lookup and iteration -------------------------------------------

super_block *super_get_by_dev(u32 dev)
{
rescan:
	list_link *pos;
	list_for_each(pos, &super_blocks) {
		super_block *sb = container_of(pos, &super_block::s_list);
		if (hlist_unhashed(&sb->s_instances) || sb->s_dev != dev)
			continue;
		sb->s_count++;
		down_read(&sb->s_umount);
		// The caller gets both the read lock and the passive count, and gives them back with
		// drop_super.
		if (sb->s_root && (sb->s_flags & MS_BORN))
			return sb;
		up_read(&sb->s_umount);
		super_put_passive(sb);
		// down_read may have slept and the put may have unlinked the entry, so pos cannot be
		// followed further.
		goto rescan;
	}
	return nullptr;
}

namespace {

// Calls fn under a read-held s_umount, and fn may sleep. The passive count on each visited
// superblock is kept until the next one has been handled, because the walk still has to step on
// from its list entry.
void for_each_super(fs_type_entry *type, void (*fn)(super_block *, void *), void *arg)
{
	super_block *prev = nullptr;
	list_link *pos;
	list_for_each(pos, &super_blocks) {
		super_block *sb = container_of(pos, &super_block::s_list);
		if (hlist_unhashed(&sb->s_instances) || (type && sb->s_type != type))
			continue;
		sb->s_count++;
		down_read(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & MS_BORN))
			fn(sb, arg);
		up_read(&sb->s_umount);
		if (prev)
			super_put_passive(prev);
		prev = sb;
	}
	if (prev)
		super_put_passive(prev);
}

}  // namespace

void super_for_each_mounted(void (*fn)(super_block *, void *), void *arg) { for_each_super(nullptr, fn, arg); }

void iterate_supers_type(fs_type_entry *type, void (*fn)(super_block *, void *), void *arg)
{
	for_each_super(type, fn, arg);
}

// Never waits for the lock: reclaim can start inside a task that already holds s_umount, and
// waiting would then deadlock. On true the caller must up_read. No count is taken, so the caller
// must know that sb stays in memory.
bool super_try_read_lock_live(super_block *sb)
{
	if (!down_read_trylock(&sb->s_umount))
		return false;
	if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & MS_BORN))
		return true;
	up_read(&sb->s_umount);
	return false;
}

// --- Freezing -----------------------------------------------------------

int __sb_start_write(super_block *sb, int level, bool wait)
{
	for (;;) {
		if (sb->s_writers.frozen >= level) {
			if (!wait)
				return 0;
			wait_event(sb->s_writers.wait_unfrozen, sb->s_writers.frozen < level);
		}
		sb->s_writers.counter[level - 1]++;
		barrier();
		// Count first, then look again. The freezer sets frozen before it reads the counter, so
		// either this writer sees the freeze and backs out, or the freezer sees the writer and
		// waits.
		if (sb->s_writers.frozen < level)
			return 1;
		__sb_end_write(sb, level);
	}
}

void __sb_end_write(super_block *sb, int level)
{
	sb->s_writers.counter[level - 1]--;
	if (waitqueue_active(&sb->s_writers.wait))
		wake_up(&sb->s_writers.wait);
}

namespace {

void sb_wait_write(super_block *sb, int level)
{
	wait_event(sb->s_writers.wait, sb->s_writers.counter[level - 1] == 0);
}

}  // namespace

int freeze_super(super_block *sb)
{
	// This active reference is kept for as long as the file system is frozen, so it cannot be shut
	// down meanwhile; thaw_super drops it.
	atomic_inc(&sb->s_active);
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		deactivate_locked_super(sb);
		return -EBUSY;
	}
	if (!(sb->s_flags & MS_BORN)) {
		up_write(&sb->s_umount);
		return 0;
	}
	if (sb->s_flags & MS_RDONLY) {
		sb->s_writers.frozen = SB_FREEZE_COMPLETE;
		up_write(&sb->s_umount);
		return 0;
	}
	sb->s_writers.frozen = SB_FREEZE_WRITE;
	// Released for the wait, since writers already inside may need s_umount to finish. New ones
	// are held off by frozen, which is set already.
	up_write(&sb->s_umount);
	sb_wait_write(sb, SB_FREEZE_WRITE);
	down_write(&sb->s_umount);
	sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
	sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
	if (sb->s_op->fs_sync)
		sb->s_op->fs_sync(sb, 1);
	// Each level is closed and drained before the next, so work begun at an outer level can still
	// enter the inner ones and complete.
	sb->s_writers.frozen = SB_FREEZE_FS;
	sb_wait_write(sb, SB_FREEZE_FS);
	if (sb->s_op->fs_freeze) {
		int err = sb->s_op->fs_freeze(sb);
		if (err) {
			printk(KERN_ERR "VFS:Filesystem freeze failed\n");
			sb->s_writers.frozen = SB_UNFROZEN;
			wake_up_all(&sb->s_writers.wait_unfrozen);
			deactivate_locked_super(sb);
			return err;
		}
	}
	sb->s_writers.frozen = SB_FREEZE_COMPLETE;
	up_write(&sb->s_umount);
	return 0;
}

int thaw_super(super_block *sb)
{
	down_write(&sb->s_umount);
	if (sb->s_writers.frozen == SB_UNFROZEN) {
		up_write(&sb->s_umount);
		return -EINVAL;
	}
	if (!(sb->s_flags & MS_RDONLY) && sb->s_op->fs_unfreeze) {
		int err = sb->s_op->fs_unfreeze(sb);
		// A failed thaw leaves the file system frozen and the reference of the freeze in place, so
		// it can be tried again.
		if (err) {
			printk(KERN_ERR "VFS:Filesystem thaw failed\n");
			up_write(&sb->s_umount);
			return err;
		}
	}
	sb->s_writers.frozen = SB_UNFROZEN;
	wake_up_all(&sb->s_writers.wait_unfrozen);
	deactivate_locked_super(sb);
	return 0;
}

// --- Shrinker -----------------------------------------------------------

namespace {

// Divides before multiplying so that large counts do not overflow. For 250 objects at a pressure
// of 50: 2 * 50 + (50 * 50) / 100 = 125.
long scale_pressure(long v)
{
	long p = sysctl_vfs_cache_pressure;
	return (v / 100) * p + ((v % 100) * p) / 100;
}

// The part of n that falls to x out of total, rounded down, split in the same way. For n 128, x
// 300 and total 401 it is 0 * 300 + 38400 / 401 = 95.
long share_of(unsigned long n, long x, long total)
{
	return static_cast<long>((n / total) * x + ((n % total) * x) / total);
}

}  // namespace

// Takes no lock, so the result is only an estimate; super_cache_scan counts again under s_umount.
long super_cache_count(super_block *sb)
{
	long total = static_cast<long>(list_lru_count(&sb->s_dentry_lru) + list_lru_count(&sb->s_inode_lru));
	if (sb->s_op->cached_objects_count)
		total += sb->s_op->cached_objects_count(sb, nullptr);
	return scale_pressure(total);
}

long super_cache_scan(super_block *sb, gfp_t gfp, unsigned long nr)
{
	if (!(gfp & 0x80) || !super_try_read_lock_live(sb))
		return -1;
	long fs_objects = sb->s_op->cached_objects_count ? sb->s_op->cached_objects_count(sb, nullptr) : 0;
	long inodes = static_cast<long>(list_lru_count(&sb->s_inode_lru));
	long dentries = static_cast<long>(list_lru_count(&sb->s_dentry_lru));
	// The extra 1 keeps the divisor above zero when the caches are empty. Adding 1 to each share
	// below likewise has both caches asked for at least one object, however small nr is.
	long total = dentries + inodes + fs_objects + 1;
	long freed = dcache_prune_sb(sb, static_cast<unsigned long>(share_of(nr, dentries, total) + 1));
	freed += icache_prune_sb(sb, static_cast<unsigned long>(share_of(nr, inodes, total) + 1));
	if (fs_objects && sb->s_op->cached_objects_free)
		freed += sb->s_op->cached_objects_free(sb, nullptr);
	up_read(&sb->s_umount);
	return freed;
}

}  // namespace quarn
