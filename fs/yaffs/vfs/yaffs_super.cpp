// The file-system types "yaffs" and "yaffs2": mount options, the choice of
// YAFFS1 or YAFFS2 from the flash geometry, the device record and mount
// context of each mount, and the superblock operations (unmount with a
// checkpoint, sync, remount, statistics).
//
// The block device given to mount only names the flash: its minor number
// is the MTD device number, and all I/O goes to the MTD device directly.
#include "block_dev.h"
#include "dcache.h"
#include "err.h"
#include "errno.h"
#include "genhd.h"
#include "init.h"
#include "kdev.h"
#include "kstrtox.h"
#include "kthread.h"
#include "mtd.h"
#include "page.h"
#include "printk.h"
#include "sched.h"
#include "slab.h"
#include "string.h"
#include "yaffs_mount.h"
#include "../yaffs_nand.h"
#include "../yaffs_trace.h"

namespace quarn {

// A context joins this list in yaffs_read_super and leaves it in yaffs_put_super, or in
// yaffs_read_super itself when the mount fails after that point. It is freed only after it has
// left, so whoever walks the list under yaffs_context_lock finds only contexts that still exist.
LIST_HEAD(yaffs_context_list);
DEFINE_MUTEX(yaffs_context_lock);

namespace {

constexpr unsigned long YAFFS_MAGIC = 0x5941FF53;
// The longest option the parser knows has 24 characters, so an item cut to 30 still matches none
// of them and is reported as bad.
constexpr int YAFFS_OPTION_CHARS = 30;
// May "yaffs" on a large-page chip become YAFFS2 and "yaffs2" on a
// small-page chip YAFFS1.
int yaffs_auto_select = 1;

// The overridden fields tell an option that was given from one that was left out, since the value
// is 0 in both cases. With empty_lost_found at 0, set_parameters uses 0 if it was overridden and 1
// if it was not. Of two contrary options the last one wins: "tags-ecc-off,tags-ecc-on" ends with
// tags_ecc_on at 1.
struct yaffs_mount_options {
	int inband_tags;
	int tags_9bytes;
	int no_checkpoint_read;
	int no_checkpoint_write;
	int no_cache;
	int tags_ecc_on;
	int tags_ecc_overridden;
	int lazy_loading_on;
	int lazy_loading_overridden;
	int empty_lost_found;
	int empty_lost_found_overridden;
	int summary_off;
};

// 0, or -1 after naming the option that is not one.
int parse_options(yaffs_mount_options *o, const char *text)
{
	*o = {};
	o->tags_9bytes = 1;
	// A null or empty option string skips the loop and counts as success with the defaults.
	while (text && *text) {
		char cur[YAFFS_OPTION_CHARS + 1];
		int n = 0;
		while (*text && *text != ',') {
			// Characters past the limit are dropped but still consumed, so the next pass starts at
			// the following item and not in the middle of this one.
			if (n < YAFFS_OPTION_CHARS)
				cur[n++] = *text;
			text++;
		}
		cur[n] = 0;
		if (*text == ',')
			text++;
		// Empty items are no error: "no-cache,,inband-tags" and a trailing comma both pass.
		if (!n)
			continue;
		if (!strcmp(cur, "inband-tags")) {
			o->inband_tags = 1;
		} else if (!strcmp(cur, "tags-9bytes")) {
			o->tags_9bytes = 1;
		} else if (!strcmp(cur, "tags-ecc-off")) {
			o->tags_ecc_on = 0;
			o->tags_ecc_overridden = 1;
		} else if (!strcmp(cur, "tags-ecc-on")) {
			o->tags_ecc_on = 1;
			o->tags_ecc_overridden = 1;
		} else if (!strcmp(cur, "lazy-loading-off")) {
			o->lazy_loading_on = 0;
			o->lazy_loading_overridden = 1;
		} else if (!strcmp(cur, "lazy-loading-on")) {
			o->lazy_loading_on = 1;
			o->lazy_loading_overridden = 1;
		} else if (!strcmp(cur, "disable-summary")) {
			o->summary_off = 1;
		} else if (!strcmp(cur, "empty-lost-and-found-off")) {
			o->empty_lost_found = 0;
			o->empty_lost_found_overridden = 1;
		} else if (!strcmp(cur, "empty-lost-and-found-on")) {
			o->empty_lost_found = 1;
			o->empty_lost_found_overridden = 1;
		} else if (!strcmp(cur, "no-cache")) {
			o->no_cache = 1;
		} else if (!strcmp(cur, "no-checkpoint-read")) {
			o->no_checkpoint_read = 1;
		} else if (!strcmp(cur, "no-checkpoint-write")) {
			o->no_checkpoint_write = 1;
		} else if (!strcmp(cur, "no-checkpoint")) {
			o->no_checkpoint_read = 1;
			o->no_checkpoint_write = 1;
		} else {
			printk(KERN_INFO "yaffs: Bad mount option \"%s\"\n", cur);
			return -1;
		}
	}
	return 0;
}

// Installed as on_mark_dirty. The flag makes the next yaffs_sync_fs flush the mount even when no
// checkpoint is due.
void yaffs_set_super_dirty(yaffs_dev *dev) { yaffs_dev_to_lc(dev)->dirty = 1; }

// Reads the parameter at each call, so a new value reaches devices that are already mounted.
unsigned int yaffs_gc_control_callback(yaffs_dev *) { return yaffs_gc_control; }

// The smallest id no mounted context has (under yaffs_context_lock).
unsigned int free_mount_id()
{
	// With ids 0 and 2 in use this returns 1. With n contexts on the list the search ends at id n
	// at the latest.
	for (unsigned int id = 0;; id++) {
		bool used = false;
		list_link *p;
		list_for_each(p, &yaffs_context_list) {
			if (container_of(p, &yaffs_mount_context::context_link)->mount_id == id)
				used = true;
		}
		if (!used)
			return id;
	}
}

// kthread_stop waits until the thread has exited, so call this without the gross lock: a thread
// waiting for that lock could not finish. Clearing bg_thread turns a second call into a no-op, and
// a mount that got no thread passes through as well.
void stop_background(yaffs_mount_context *lc)
{
	lc->bg_running = 0;
	if (lc->bg_thread) {
		kthread_stop(lc->bg_thread);
		lc->bg_thread = nullptr;
	}
}

// Call with the gross lock held. The order matters: objects first, then the directories whose
// updates were put off, then the chunk cache, and the checkpoint last, because it records the
// state that the earlier steps still change. The result says whether the device is checkpointed
// now; it is not an error code.
int yaffs_flush_super(super_block *sb, int do_checkpoint)
{
	yaffs_dev *dev = yaffs_super_to_dev(sb);
	list_link *p;
	list_for_each(p, &sb->s_inodes) {
		inode_cache *inode = container_of(p, &inode_cache::sb_list);
		// An inode that yaffs_fill_inode refused has no object, so there is nothing to flush for
		// it.
		auto *obj = static_cast<yaffs_object *>(inode->private_data);
		if (!obj)
			continue;
		yaffs_trace(YAFFS_TRACE_OS, "flushing obj %d", obj->obj_id);
		yaffs_file_flush_object(obj, 1, 0, 0);
	}
	yaffs_dirty_dirs_update(dev);
	yaffs_cache_flush_all(dev, 1);
	if (do_checkpoint)
		yaffs_checkpt_save(dev);
	return dev->is_checkpointed;
}

int yaffs_sync_fs(super_block *sb, int)
{
	yaffs_dev *dev = yaffs_super_to_dev(sb);
	yaffs_mount_context *lc = yaffs_dev_to_lc(dev);
	int request = yaffs_auto_checkpoint >= 1;
	yaffs_trace(YAFFS_TRACE_OS | YAFFS_TRACE_SYNC, "yaffs_sync_fs%s", request ? " checkpt" : "");
	int one_shot = yaffs_auto_checkpoint & 4;
	unsigned int urgency = yaffs_bg_gc_urgency(dev);
	int dirty = lc->dirty;
	yaffs_trace(YAFFS_TRACE_OS | YAFFS_TRACE_SYNC | YAFFS_TRACE_BACKGROUND, "yaffs_do_sync_fs: gc-urgency %d %s %s%s",
		    urgency, dirty ? "dirty" : "clean", request ? "checkpoint requested" : "no checkpoint",
		    one_shot ? " one-shot" : "");
	yaffs_gross_lock(dev);
	// With yaffs_auto_checkpoint at 1 a checkpoint is written only while the urgency is 0; at
	// urgency 1 a dirty mount is flushed without one. At 5 the bit of value 4 forces the
	// checkpoint even at urgency 2, and clearing that bit below leaves 1 for later syncs. A device
	// that is checkpointed and not dirty is left alone.
	int do_checkpoint = ((request && !urgency) || one_shot) && !dev->is_checkpointed;
	if (dirty || do_checkpoint) {
		yaffs_flush_super(sb, do_checkpoint);
		lc->dirty = 0;
		if (one_shot)
			yaffs_auto_checkpoint &= ~4u;
	}
	yaffs_gross_unlock(dev);
	return 0;
}

// The background thread has to be gone before the device it works on is taken down and freed. The
// last flush asks for a checkpoint whatever yaffs_auto_checkpoint says.
void yaffs_put_super(super_block *sb)
{
	yaffs_dev *dev = yaffs_super_to_dev(sb);
	yaffs_mount_context *lc = yaffs_dev_to_lc(dev);
	yaffs_trace(YAFFS_TRACE_OS | YAFFS_TRACE_ALWAYS, "yaffs_put_super");
	yaffs_trace(YAFFS_TRACE_OS | YAFFS_TRACE_BACKGROUND, "Shutting down yaffs background thread");
	stop_background(lc);
	yaffs_trace(YAFFS_TRACE_OS | YAFFS_TRACE_BACKGROUND, "yaffs background thread shut down");
	yaffs_gross_lock(dev);
	yaffs_flush_super(sb, 1);
	yaffs_deinitialise(dev);
	yaffs_gross_unlock(dev);
	mutex_lock(&yaffs_context_lock);
	list_del_init(&lc->context_link);
	mutex_unlock(&yaffs_context_lock);
	// dev is freed before the MTD reference is given back, so the pointer is saved here.
	mtd_device *mtd = dev->mtd;
	kfree(lc->spare_buffer);
	kfree(dev);
	kfree(lc);
	sb->s_fs_info = nullptr;
	yaffs_put_mtd(mtd);
	yaffs_trace(YAFFS_TRACE_OS | YAFFS_TRACE_ALWAYS, "yaffs_put_super done");
}

int yaffs_statfs(dentry *entry, fs_statistics *buf)
{
	super_block *sb = entry->sb;
	yaffs_dev *dev = yaffs_super_to_dev(sb);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_statfs");
	yaffs_gross_lock(dev);
	buf->f_type = static_cast<long>(YAFFS_MAGIC);
	buf->f_bsize = static_cast<long>(sb->s_blocksize);
	buf->f_namelen = 255;
	buf->f_files = 0;
	buf->f_ffree = 0;
	// YAFFS counts in chunks and the caller expects blocks of s_blocksize, so the total and the
	// free count are both converted, in 64 bits to leave room for the products.
	u64 bs = sb->s_blocksize;
	u64 d = dev->chunk_data_bytes;
	u64 n = static_cast<u64>(dev->last_block - dev->first_block + 1) * static_cast<u64>(dev->chunks_per_block);
	u64 f = static_cast<u64>(yaffs_free_chunks_available(dev));
	// Zero alone would pass the power-of-two test and then be a divisor, hence the first check.
	// With 4096-byte blocks, 1000 chunks of 2048 bytes make 1000 / 2 = 500 blocks.
	if (d && !(d & (d - 1))) {
		if (bs > d) {
			buf->f_blocks = n / (bs / d);
			buf->f_bfree = f / (bs / d);
		} else {
			buf->f_blocks = n * (d / bs);
			buf->f_bfree = f * (d / bs);
		}
	} else {
		// A chunk size such as 2032 does not divide a block evenly, so the product comes first:
		// 1000 chunks give 2032000 / 4096 = 496 blocks, where 4096 / 2032 cut to 2 would have
		// given 500.
		buf->f_blocks = n * d / bs;
		buf->f_bfree = f * d / bs;
	}
	buf->f_bavail = buf->f_bfree;
	yaffs_gross_unlock(dev);
	return 0;
}

int yaffs_remount(super_block *sb, int *flags, char *)
{
	yaffs_dev *dev = yaffs_super_to_dev(sb);
	unsigned int number = MINOR(sb->s_dev);
	// This lookup takes a second reference, for the checks below only, and it is dropped again
	// before each later return. The mount keeps its own in dev->mtd.
	mtd_device *mtd = get_mtd_device(nullptr, static_cast<int>(number));
	if (IS_ERR_OR_NULL(mtd)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "MTD device #%u doesn't appear to exist", number);
		return 1;
	}
	if (mtd->type != MTD_NANDFLASH) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "MTD device is not NAND it's type %d", mtd->type);
		put_mtd_device(mtd);
		return 1;
	}
	int read_only = *flags & MS_RDONLY;
	if (!read_only && !(mtd->flags & MTD_WRITABLE)) {
		printk(KERN_INFO "yaffs: mtd is read only, setting superblock read only");
		read_only = 1;
		*flags |= MS_RDONLY;
	}
	yaffs_gross_lock(dev);
	int was_read_only = dev->read_only;
	dev->read_only = read_only ? 1 : 0;
	// What a read-only mount left for a writable one happens now.
	if (was_read_only && !read_only)
		yaffs_deferred_writes_run(dev);
	yaffs_gross_unlock(dev);
	put_mtd_device(mtd);
	return 0;
}

const super_block_ops yaffs_super_ops = {
	.inode_evict = yaffs_evict_inode,
	.super_release = yaffs_put_super,
	.fs_sync = yaffs_sync_fs,
	.statfs = yaffs_statfs,
	.remount = yaffs_remount,
};

// The device's parameters for the chosen version and the MTD geometry.
void set_parameters(yaffs_dev *dev, const yaffs_mount_options *o, mtd_device *mtd, int version)
{
	dev->name = mtd->name;
	dev->reserved_blocks = 5;
	dev->cache_count = o->no_cache ? 0 : 10;
	dev->inband_tags = o->inband_tags;
	dev->tags_9bytes = o->tags_9bytes;
	dev->xattr_enabled = 1;
	// Without an override the field keeps the 0 it got from kzalloc, so lazy loading stays on. The
	// tags ECC setting below works the same way.
	if (o->lazy_loading_overridden)
		dev->lazy_loading_off = !o->lazy_loading_on;
	dev->defer_dir_updates = 1;
	if (o->tags_ecc_overridden)
		dev->tags_ecc_off = !o->tags_ecc_on;
	dev->empty_lost_found = o->empty_lost_found_overridden ? o->empty_lost_found : 1;
	dev->refresh_period = 500;
	dev->summary_off = o->summary_off;
	dev->use_driver_ecc = 1;
	dev->no_checkpoint_read = static_cast<u8>(o->no_checkpoint_read);
	dev->no_checkpoint_write = static_cast<u8>(o->no_checkpoint_write);
	int blocks;
	if (version == 2) {
		dev->yaffs2_mode = 1;
		dev->chunk_total_bytes = mtd->writesize;
		// A 128 MiB chip with 128 KiB erase blocks and 2 KiB pages gives 131072 / 2048 = 64 chunks
		// per block and 1024 blocks, so last_block is 1023.
		dev->chunks_per_block = static_cast<int>(mtd->erasesize / mtd->writesize);
		blocks = static_cast<int>(mtd->size / mtd->erasesize);
	} else {
		dev->yaffs2_mode = 0;
		// A YAFFS1 block is 32 chunks of 512 bytes, which makes 16384: a 16 MiB chip has 1024 of
		// them.
		blocks = static_cast<int>(mtd->size / 16384);
		dev->chunks_per_block = 32;
		dev->chunk_total_bytes = 512;
	}
	dev->first_block = 0;
	dev->last_block = blocks - 1;
	yaffs_mtd_install(dev);
	dev->on_mark_dirty = yaffs_set_super_dirty;
	dev->gc_control = yaffs_gc_control_callback;
}

// Returns sb, or null on failure, which both fill functions turn into -EINVAL. Once get_mtd_device
// has succeeded the mount owns a reference to the MTD device: each later failure gives it back,
// and success keeps it until yaffs_put_super.
super_block *yaffs_read_super(int version, super_block *sb, const char *options)
{
	sb->s_magic = YAFFS_MAGIC;
	sb->s_op = &yaffs_super_ops;
	sb->s_export_op = &yaffs_export_ops;
	sb->s_flags |= MS_NOATIME;
	int read_only = (sb->s_flags & MS_RDONLY) ? 1 : 0;
	char devname[32];
	const char *name = sb->s_bdev ? bdevname(sb->s_bdev, devname) : nullptr;
	if (!sb->s_dev)
		printk(KERN_INFO "yaffs: sb->s_dev is NULL\n");
	else if (!name)
		printk(KERN_INFO "yaffs: devname is NULL\n");
	else
		printk(KERN_INFO "yaffs: dev is %d name is \"%s\" %s\n", static_cast<int>(sb->s_dev), name,
		       read_only ? "ro" : "rw");
	if (!name)
		name = "";
	printk(KERN_INFO "yaffs: passed flags \"%s\"\n", options ? options : "");

	yaffs_mount_options o;
	// Parsing comes before the MTD device is taken, so a bad option leaves nothing to undo.
	if (parse_options(&o, options))
		return nullptr;

	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_read_super: Using yaffs%d", version);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_read_super: block size %d", static_cast<int>(sb->s_blocksize));
	yaffs_trace(YAFFS_TRACE_ALWAYS, "Attempting MTD mount of %u.%u,\"%s\"", MAJOR(sb->s_dev),
		    MINOR(sb->s_dev), name);

	mtd_device *mtd = get_mtd_device(nullptr, static_cast<int>(MINOR(sb->s_dev)));
	if (IS_ERR_OR_NULL(mtd)) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "MTD device %u either not valid or unavailable",
			    MINOR(sb->s_dev));
		return nullptr;
	}

	// The next test sees the version chosen here: "yaffs" on 2048-byte pages becomes 2 and stays
	// 2, because 2048 is not 512.
	if (yaffs_auto_select && version == 1 && mtd->writesize >= 2048) {
		yaffs_trace(YAFFS_TRACE_ALWAYS, "auto selecting yaffs2");
		version = 2;
	}
	if (version == 2) {
		if ((o.inband_tags && !o.tags_9bytes) || mtd->writesize != 512) {
			// A chip that offers 16 spare bytes gets inband tags even if the option was not given;
			// one that offers 28 keeps what the options said.
			if (mtd->oob_available < 28) {
				yaffs_trace(YAFFS_TRACE_ALWAYS, "auto selecting inband tags");
				o.inband_tags = 1;
			}
		} else {
			yaffs_trace(YAFFS_TRACE_ALWAYS, "auto selecting yaffs1");
			version = 1;
		}
	}
	// Both selections above must be finished, since this checks the final version and tag
	// placement.
	if (yaffs_mtd_geometry_check(mtd, version, o.inband_tags, o.tags_9bytes) < 0) {
		put_mtd_device(mtd);
		return nullptr;
	}
	if (!read_only && !(mtd->flags & MTD_WRITABLE)) {
		printk(KERN_INFO "yaffs: mtd is read only, setting superblock read only\n");
		read_only = 1;
		sb->s_flags |= MS_RDONLY;
	}

	auto *dev = static_cast<yaffs_dev *>(kzalloc(sizeof(yaffs_dev), GFP_KERNEL));
	auto *lc = static_cast<yaffs_mount_context *>(kzalloc(sizeof(yaffs_mount_context), GFP_KERNEL));
	// Either allocation may be the one that failed; kfree ignores a null pointer.
	if (!dev || !lc) {
		kfree(dev);
		kfree(lc);
		yaffs_trace(YAFFS_TRACE_ALWAYS, "yaffs_read_super: Failed trying to allocate struct yaffs_dev.");
		put_mtd_device(mtd);
		return nullptr;
	}
	dev->mount_context = lc;
	lc->dev = dev;
	lc->super = sb;
	sb->s_fs_info = dev;
	dev->mtd = mtd;
	dev->read_only = read_only;
	set_parameters(dev, &o, mtd, version);

	// Choosing the id and joining the list under one hold of the lock keeps two mounts from taking
	// the same id.
	mutex_lock(&yaffs_context_lock);
	lc->mount_id = free_mount_id();
	list_add_tail(&lc->context_link, &yaffs_context_list);
	mutex_unlock(&yaffs_context_lock);

	// yaffs_cursor_object_removed walks this list, so it must be a valid empty list before the
	// guts start and can report a removal.
	INIT_LIST_HEAD(&lc->cursors);
	dev->on_object_removed = yaffs_cursor_object_removed;
	mutex_init(&lc->gross_lock);
	yaffs_gross_lock(dev);
	int ok = yaffs_guts_initialise(dev);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_read_super: guts initialised %s", ok == YAFFS_OK ? "OK" : "FAILED");
	if (ok == YAFFS_OK && !read_only) {
		// bg_running is set before the thread exists and bg_thread before it is woken, so the
		// thread finds both in place when it starts. Failing to create it does not fail the mount.
		lc->bg_running = 1;
		task_struct *t = kthread_create(yaffs_background, dev, "yaffs-bg-%d", lc->mount_id);
		if (IS_ERR(t)) {
			lc->bg_running = 0;
		} else {
			lc->bg_thread = t;
			wake_up_process(t);
		}
	}
	// A read-only mount, or one whose thread could not be created, does not put directory updates
	// off.
	if (!lc->bg_thread)
		dev->defer_dir_updates = 0;
	sb->s_maxbytes = yaffs_max_file_size(dev);
	yaffs_gross_unlock(dev);

	dentry *root = nullptr;
	if (ok == YAFFS_OK) {
		// The gross lock is dropped by now because yaffs_get_inode takes it again through
		// yaffs_iget.
		inode_cache *inode = yaffs_get_inode(sb, S_IFDIR | 0755, 0, yaffs_root_dir(dev));
		if (inode) {
			yaffs_trace(YAFFS_TRACE_OS, "yaffs_read_super: got root inode");
			root = d_make_root(inode);
		}
	}
	if (!root) {
		// Undo the mount. The root inode, if one was made, went with
		// d_make_root; nothing else holds the device.
		stop_background(lc);
		yaffs_gross_lock(dev);
		if (dev->mounted)
			yaffs_deinitialise(dev);
		yaffs_gross_unlock(dev);
		mutex_lock(&yaffs_context_lock);
		list_del_init(&lc->context_link);
		mutex_unlock(&yaffs_context_lock);
		sb->s_fs_info = nullptr;
		kfree(dev);
		kfree(lc);
		put_mtd_device(mtd);
		return nullptr;
	}
	sb->s_root = root;
	// A device that came up without a checkpoint starts dirty, so the first sync has work to do.
	if (!dev->is_checkpointed)
		yaffs_set_super_dirty(dev);
	yaffs_trace(YAFFS_TRACE_ALWAYS, "yaffs_read_super: is_checkpointed %d", dev->is_checkpointed);
	yaffs_trace(YAFFS_TRACE_OS, "yaffs_read_super: done");
	return sb;
}

int yaffs1_fill_super(super_block *sb, void *data, int)
{
	return yaffs_read_super(1, sb, static_cast<const char *>(data)) ? 0 : -EINVAL;
}

int yaffs2_fill_super(super_block *sb, void *data, int)
{
	return yaffs_read_super(2, sb, static_cast<const char *>(data)) ? 0 : -EINVAL;
}

constexpr unsigned int MTD_BLOCK_MAJOR = 31;

// "mtd:NAME" and "mtdN" name the flash itself (a root on flash, for one):
// the mount takes the MTD device's block device. -1 for any other name.
int mtd_name_to_index(const char *name)
{
	if (strncmp(name, "mtd", 3))
		return -1;
	if (name[3] == ':') {
		mtd_device *mtd = get_mtd_device_nm(name + 4);
		if (IS_ERR_OR_NULL(mtd))
			return -1;
		int index = mtd->number;
		put_mtd_device(mtd);
		return index;
	}
	// "mtd3" gives 3. "mtdblock3" has no digit after "mtd" and "mtd3x" has text left over, so both
	// give -1 and yaffs_mount passes them on as ordinary block device names.
	char *end;
	unsigned long n = simple_strtoul(name + 3, &end, 10);
	return end != name + 3 && !*end ? static_cast<int>(n) : -1;
}

dentry *yaffs_mount(fs_type_entry *type, int flags, const char *dev_name, void *data,
		    int (*fill)(super_block *, void *, int))
{
	int index = dev_name ? mtd_name_to_index(dev_name) : -1;
	// "mtd3" becomes device 31:3, and its minor number leads yaffs_read_super back to MTD device
	// 3.
	if (index >= 0)
		return mount_bdev_dev(type, flags, MKDEV(MTD_BLOCK_MAJOR, static_cast<unsigned int>(index)), data, fill);
	return mount_bdev(type, flags, dev_name, data, fill);
}

dentry *yaffs1_mount(fs_type_entry *type, int flags, const char *dev_name, void *data)
{
	return yaffs_mount(type, flags, dev_name, data, yaffs1_fill_super);
}

dentry *yaffs2_mount(fs_type_entry *type, int flags, const char *dev_name, void *data)
{
	return yaffs_mount(type, flags, dev_name, data, yaffs2_fill_super);
}

fs_type_entry yaffs1_fs_type = {
	.name = "yaffs",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = yaffs1_mount,
	.kill_sb = kill_block_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

// Differs from "yaffs" only in its name and in the version that yaffs_read_super starts from.
fs_type_entry yaffs2_fs_type = {
	.name = "yaffs2",
	.fs_flags = FS_REQUIRES_DEV,
	.mount = yaffs2_mount,
	.kill_sb = kill_block_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

struct yaffs_fs_install {
	fs_type_entry *type;
	int installed;
};

yaffs_fs_install fs_to_install[] = {{&yaffs1_fs_type, 0}, {&yaffs2_fs_type, 0}};

int yaffs_install()
{
	yaffs_trace(YAFFS_TRACE_ALWAYS, "yaffs Installing.");
	if (yaffs_proc_install())
		return -ENOMEM;
	for (auto &fs : fs_to_install) {
		int error = register_filesystem(fs.type);
		if (error) {
			// If "yaffs2" fails to register, "yaffs" has its installed flag set and is
			// unregistered, while the failed entry is skipped.
			for (auto &undo : fs_to_install) {
				if (undo.installed)
					unregister_filesystem(undo.type);
				undo.installed = 0;
			}
			yaffs_proc_remove();
			return error;
		}
		fs.installed = 1;
	}
	return 0;
}

}  // namespace

// The mutex is not recursive: a task that holds it and comes back here waits for itself.
void yaffs_gross_lock(yaffs_dev *dev)
{
	yaffs_mount_context *lc = yaffs_dev_to_lc(dev);
	yaffs_trace(YAFFS_TRACE_LOCK, "yaffs locking %p", get_current());
	mutex_lock(&lc->gross_lock);
	yaffs_trace(YAFFS_TRACE_LOCK, "yaffs locked %p", get_current());
}

void yaffs_gross_unlock(yaffs_dev *dev)
{
	yaffs_mount_context *lc = yaffs_dev_to_lc(dev);
	yaffs_trace(YAFFS_TRACE_LOCK, "yaffs unlocking %p", get_current());
	mutex_unlock(&lc->gross_lock);
}

device_initcall(yaffs_install);

}  // namespace quarn
