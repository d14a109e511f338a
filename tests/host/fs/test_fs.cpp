// The test file system: directories are maps of names to inodes, files
// keep their bytes in a string, links their body.
#include "host_first.h"

#include <cstring>

#include "cred.h"
#include "err.h"
#include "fake_fs.h"
#include "idr.h"
#include "internal.h"
#include "sched.h"
#include "task.h"
#include "uaccess.h"

using namespace quarn;

namespace fake_fs {

namespace {

// Serves an in-memory tree to the VFS so that path walks, opens, reads and listings run without a
// disk. boot() creates the VFS caches, registers the type and mounts it; the mount comes back
// through test_mount to test_fill, which sets test_sb and builds the root. The mk helpers then put
// inodes straight into a directory's map, and test_lookup turns them into dentries when a path
// walk asks for them. The superblock and mount pointers are shared by the whole file, so boot()
// has to run before the helpers.
super_block *test_sb;
vfs_mount *test_mnt;
cred_jar user_cred;

node_data *node_of(inode_cache *inode) { return static_cast<node_data *>(inode->private_data); }

// A missing name still gets d_add, with a null inode, which makes a negative dentry. For a found
// name igrab takes a reference for the dentry, so the map keeps its own. Returning null tells the
// VFS to go on with the dentry it passed in.
dentry *test_lookup(inode_cache *dir, dentry *d, unsigned int)
{
	auto &c = node_of(dir)->children;
	auto it = c.find(std::string(d->name, d->name_len));
	d_add(d, it == c.end() ? nullptr : igrab(it->second));
	return nullptr;
}

// Declared early because the definitions form a ring: test_create calls new_node, new_node needs
// dir_iops, and dir_iops holds test_create.
inode_cache *new_node(inode_cache *dir, unsigned mode);

int test_create(inode_cache *dir, dentry *d, umode_t mode, bool)
{
	inode_cache *inode = new_node(dir, mode);
	// The map keeps the reference that came from new_node; the dentry gets a second one from igrab
	// below.
	node_of(dir)->children[std::string(d->name, d->name_len)] = inode;
	d_instantiate(d, igrab(inode));
	return 0;
}

const char *test_follow_link(dentry *d, path_walk_state *walk)
{
	// The walk gets a pointer into the body string itself, so the body must not change while the
	// link is being followed.
	nd_set_link(walk, node_of(d->inode)->body.c_str());
	return nullptr;
}

quarn::ssize_t test_read(filp *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	std::string &b = node_of(file->inode)->body;
	// Besides reporting end of file, this keeps the subtraction below from wrapping. With a
	// 100-byte body, position 96 and count 16, n is 4; the next call starts at 100 and returns 0.
	if (*pos >= static_cast<loff_t>(b.size()))
		return 0;
	size_t n = std::min(count, b.size() - static_cast<size_t>(*pos));
	if (copy_to_user(buf, b.data() + *pos, n))
		return -EFAULT;
	*pos += static_cast<loff_t>(n);
	return static_cast<quarn::ssize_t>(n);
}

quarn::ssize_t test_write(filp *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	std::string &b = node_of(file->inode)->body;
	// Writing past the end grows the body first, and resize fills the gap with zero bytes: 5 bytes
	// at position 120 of a 100-byte file give 125 bytes, with 100 to 119 zero.
	if (b.size() < static_cast<size_t>(*pos) + count)
		b.resize(static_cast<size_t>(*pos) + count);
	if (copy_from_user(&b[static_cast<size_t>(*pos)], buf, count))
		return -EFAULT;
	*pos += static_cast<loff_t>(count);
	// The size must follow the body, because generic_file_llseek works from the inode and not from
	// the string.
	file->inode->size = static_cast<loff_t>(b.size());
	return static_cast<quarn::ssize_t>(count);
}

// Entries in name order; the position is the index of the next one.
int test_iterate(filp *file, dir_walk_context *ctx)
{
	loff_t i = 0;
	for (auto &[name, inode] : node_of(file->inode)->children) {
		// Skips what earlier calls delivered. With position 2 and names a, b and c, i is 0 and 1
		// for the first two, and c is emitted.
		if (i++ < ctx->pos)
			continue;
		u64 ino = node_of(inode)->listed_ino ? node_of(inode)->listed_ino : inode->ino;
		// The top four mode bits are the directory entry type, so a directory (0040000) gives 4. A
		// nonzero emit stops before the position moves, and the same entry is offered again on the
		// next call.
		if (ctx->emit(ctx, name.c_str(), static_cast<int>(name.size()), ctx->pos, ino, (inode->mode >> 12) & 15))
			return 0;
		ctx->pos++;
	}
	return 0;
}

const inode_ops dir_iops = {.lookup = test_lookup, .create = test_create};
const inode_ops link_iops = {.follow_link = test_follow_link};
const file_ops file_fops = {.llseek = generic_file_llseek, .read = test_read, .write = test_write};
const file_ops dir_fops = {.llseek = generic_file_llseek, .iterate = test_iterate};

// The caller gets the inode with one reference, which normally goes to the parent's map. The file
// type bits in mode select the operations; a type not named here keeps what new_inode set.
inode_cache *new_node(inode_cache *dir, unsigned mode)
{
	inode_cache *inode = new_inode(test_sb);
	inode->ino = get_next_ino();
	inode_init_owner(inode, dir, static_cast<umode_t>(mode));
	inode->private_data = new node_data;
	if (S_ISDIR(mode)) {
		inode->ops = &dir_iops;
		inode->fops = &dir_fops;
	} else if (S_ISLNK(mode)) {
		inode->ops = &link_iops;
	} else if (S_ISREG(mode)) {
		inode->fops = &file_fops;
	}
	return inode;
}

int test_fill(super_block *sb, void *, int)
{
	// Must come before new_node, which allocates from test_sb.
	test_sb = sb;
	sb->s_maxbytes = 0x7fffffffffffLL;
	inode_cache *root = new_node(nullptr, S_IFDIR | 0755);
	sb->s_root = d_make_root(root);
	return 0;
}

dentry *test_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, test_fill);
}

fs_type_entry test_type = {.name = "testfs", .fs_flags = 0, .mount = test_mount, .kill_sb = kill_anon_super};

}  // namespace

void boot()
{
	// The fixture calls boot() for each test, but the caches and the mount may be set up just once
	// per process.
	static bool done;
	if (done)
		return;
	done = true;
	idr_layer_cache_create();
	vfs_init_hash_tables_early();
	pathname_cache_init();
	dcache_init_slab();
	icache_init_slab();
	filp_cache_init(32768);
	files_cache_init();
	fs_struct_cache_init();
	mount_boot_init();
	register_filesystem(&test_type);
	test_mnt = vfs_kern_mount(&test_type, 0, "testfs", nullptr);
	vfs_path root = {test_mnt, test_mnt->mnt_root};
	fs_root_set(get_current()->fs, &root);
	fs_cwd_set(get_current()->fs, &root);
}

vfs_mount *mount() { return test_mnt; }
inode_cache *root_inode() { return test_sb->s_root->inode; }
node_data *data_of(inode_cache *inode) { return node_of(inode); }

// No dentry is made here. The returned pointer is borrowed from the map, so a caller that hands it
// to a dentry takes its own reference with igrab.
inode_cache *mkdir(inode_cache *dir, const char *name, unsigned mode)
{
	inode_cache *inode = new_node(dir, S_IFDIR | mode);
	node_of(dir)->children[name] = inode;
	return inode;
}

inode_cache *mkfile(inode_cache *dir, const char *name, unsigned mode, const std::string &content)
{
	inode_cache *inode = new_node(dir, S_IFREG | mode);
	node_of(inode)->body = content;
	inode->size = static_cast<loff_t>(content.size());
	node_of(dir)->children[name] = inode;
	return inode;
}

inode_cache *mklink(inode_cache *dir, const char *name, const std::string &target)
{
	inode_cache *inode = new_node(dir, S_IFLNK | 0777);
	node_of(inode)->body = target;
	inode->size = static_cast<loff_t>(target.size());
	node_of(dir)->children[name] = inode;
	return inode;
}

// User 0 means no cred at all plus the privileged flag, and gid is then ignored. Other users share
// the single user_cred. A test can set privileged afterwards to keep the uid and still get the
// override.
void set_user(u32 uid, u32 gid)
{
	if (!uid) {
		get_current()->cred = nullptr;
		privileged = true;
		return;
	}
	user_cred.uid = user_cred.euid = user_cred.fsuid = uid;
	user_cred.gid = user_cred.egid = user_cred.fsgid = gid;
	get_current()->cred = &user_cred;
	privileged = false;
}

}  // namespace fake_fs

namespace quarn {

// The directory operations' create with its checks, as the test needs it
// (weak: the directory code replaces it where it is linked).
__attribute__((weak)) int vfs_create(inode_cache *dir, dentry *d, umode_t mode, bool excl)
{
	int err = dir_entry_may_create(dir, d);
	if (err)
		return err;
	return dir->ops->create(dir, d, mode, excl);
}

// Weak: the truncation code replaces it where it is linked.
__attribute__((weak)) int file_truncate_to(dentry *d, loff_t length, unsigned int, filp *)
{
	// Body and size change together; growing pads with zero bytes.
	fake_fs::data_of(d->inode)->body.resize(static_cast<size_t>(length));
	d->inode->size = length;
	return 0;
}

}  // namespace quarn
