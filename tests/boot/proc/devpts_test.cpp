// devpts: the single instance, pty indices and their limits, the nodes
// and their owners and modes, the options; and a single-instance file
// system's mount with options its remount refuses.
#include "proc_test.h"

#include "../common/capture_console.h"
#include "devpts_fs.h"
#include "err.h"
#include "errno.h"
#include "kdev.h"
#include "printk.h"
#include "seq_file.h"
#include "vsprintf.h"

namespace proctest {

namespace {

char buf[256];
int priv_word;

// Options are copied into a writable static buffer so that callers can pass string literals. A
// null options pointer reaches the mount call as null, while "" goes in as an empty option string.
// On failure err gets the negative code and the result is null; on success the caller owes an
// mntput.
vfs_mount *mount_devpts(const char *options, long *err)
{
	static char data[64];
	if (options)
		strlcpy(data, options, sizeof(data));
	vfs_mount *mnt = vfs_kern_mount(get_fs_type("devpts"), 0, "devpts", options ? data : nullptr);
	*err = IS_ERR(mnt) ? PTR_ERR(mnt) : 0;
	return IS_ERR(mnt) ? nullptr : mnt;
}

// Runs the superblock's show_options on a hand-made seq_file. Its size is one less than the array,
// so the terminator still fits when the output fills it. The text is static and the next call
// overwrites it.
const char *shown_options(vfs_mount *mnt)
{
	static char text[64];
	seq_file m = {};
	m.buf = text;
	m.size = sizeof(text) - 1;
	mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root);
	text[m.count] = '\0';
	return text;
}

// The node's inode as a walk of the mount finds it.
inode_cache *node_at(vfs_mount *mnt, const char *name)
{
	vfs_path p;
	if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &p))
		return nullptr;
	// The path reference is dropped before the inode is returned, so the callers use the result
	// for comparisons with a known node or null and do not keep it.
	inode_cache *inode = p.dentry->inode;
	path_put(&p);
	return inode;
}

// --- A single-instance file system whose remount refuses "bad" -----------

int single_remount(super_block *, int *, char *data) { return data && !strcmp(data, "bad") ? -EINVAL : 0; }

const super_block_ops single_ops = {
	.remount = single_remount,
};

int single_fill(super_block *sb, void *, int)
{
	sb->s_op = &single_ops;
	inode_cache *inode = new_inode(sb);
	if (!inode)
		return -ENOMEM;
	inode->ino = 1;
	inode->mode = S_IFDIR | 0755;
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

dentry *single_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	return mount_single(type, flags, data, single_fill);
}

fs_type_entry single_type = {
	.name = "singletest",
	.fs_flags = 0,
	.mount = single_mount,
	.kill_sb = kill_anon_super,
};

// The first mount fills the superblock through single_fill, which ignores its options and can fail
// only with -ENOMEM. Later mounts find that instance, so their options go to single_remount: "bad"
// gives -EINVAL, and "good" gives a mount with the same superblock as the first.
void test_single_instance()
{
	static char bad[] = "bad";
	static char good[] = "good";
	vfs_mount *first = vfs_kern_mount(&single_type, 0, "singletest", nullptr);
	check(!IS_ERR(first), "the first mount of a single-instance type", 0, IS_ERR(first) ? PTR_ERR(first) : 0);
	vfs_mount *second = vfs_kern_mount(&single_type, 0, "singletest", bad);
	check_eq(-EINVAL, IS_ERR(second) ? PTR_ERR(second) : 0, "options the remount refuses fail the mount");
	vfs_mount *third = vfs_kern_mount(&single_type, 0, "singletest", good);
	check(!IS_ERR(third) && !IS_ERR(first) && third->mnt_sb == first->mnt_sb, "the instance lives on and mounts again",
	      1, 0);
	if (!IS_ERR(third))
		mntput(third);
	if (!IS_ERR(first))
		mntput(first);
}

void test_devpts()
{
	check(get_fs_type("devpts") != nullptr, "devpts is registered", 1, 0);
	read_all("/sys/kernel/pty/max", buf, sizeof(buf));
	check_text("4096\n", buf, "kernel/pty/max");
	read_all("/sys/kernel/pty/reserve", buf, sizeof(buf));
	check_text("1024\n", buf, "kernel/pty/reserve");
	check_eq(S_IFREG | 0444, mode_of("/sys/kernel/pty/nr"), "kernel/pty/nr is read-only");

	// A pty before any user mount: the boot instance has the defaults.
	int early = devpts_alloc_index(nullptr);
	check_eq(0, early, "the first pty gets index 0");
	// Only the address of priv_word matters: the private pointer is compared with it below.
	inode_cache *node = devpts_create_pty_node(nullptr, MKDEV(136, early), early, &priv_word);
	check(!IS_ERR(node), "its node", 0, IS_ERR(node) ? PTR_ERR(node) : 0);
	check_eq(3, node->ino, "node 0 has inode number 3");
	check_eq(S_IFCHR | 0600, node->mode, "with the default mode 0600");
	check_eq(MKDEV(136, 0), node->rdev, "and the device number");
	check(devpts_get_pty_private(node) == &priv_word, "the private pointer", 1, 0);

	long err;
	// The mode is read as octal, so 620 becomes permission 0620 on node 1, which is created after
	// this mount.
	vfs_mount *mnt = mount_devpts("gid=5,mode=620", &err);
	check_eq(0, err, "mount -o gid=5,mode=620");
	if (!mnt)
		return;
	check(node_at(mnt, "0") == node, "the early node shows once mounted", 1, 0);
	check_eq(DEVPTS_SUPER_MAGIC, mnt->mnt_sb->s_magic, "the magic");
	check_text(",gid=5,mode=620", shown_options(mnt), "the shown options");
	check(node_at(mnt, "1") == nullptr, "no node 1 yet", 1, 0);

	int second = devpts_alloc_index(nullptr);
	check_eq(1, second, "the next index");
	inode_cache *node1 = devpts_create_pty_node(nullptr, MKDEV(136, second), second, nullptr);
	check_eq(S_IFCHR | 0620, node1->mode, "a new node gets the mode option");
	check_eq(5, node1->gid, "and the group option");
	check_eq(0, node1->uid, "and the caller's user");
	read_all("/sys/kernel/pty/nr", buf, sizeof(buf));
	check_text("2\n", buf, "nr counts the ptys");

	// The limit.
	check_eq(1, write_text("/sys/kernel/pty/max", "2"), "kernel/pty/max to 2");
	// Indices 0 and 1 are in use and max is 2. The refused allocation must not leave the count
	// raised, which the next read of nr checks.
	check_eq(-ENOSPC, devpts_alloc_index(nullptr), "the third allocation over the limit");
	read_all("/sys/kernel/pty/nr", buf, sizeof(buf));
	check_text("2\n", buf, "nr stays 2");
	write_text("/sys/kernel/pty/max", "4096");

	// Closing the first pty: the next one gets 0 again.
	devpts_remove_pty_node(node);
	// Index 1 is still held here, so getting 0 next shows that the lowest free index is reused
	// rather than a counter moving on.
	devpts_release_index(nullptr, early);
	check(node_at(mnt, "0") == nullptr, "the removed node is gone", 1, 0);
	check_eq(0, devpts_alloc_index(nullptr), "the next pty gets 0 again");
	devpts_release_index(nullptr, 0);
	devpts_remove_pty_node(node1);
	devpts_release_index(nullptr, second);

	// A remount without options restores the defaults.
	mntput(mnt);
	mnt = mount_devpts("", &err);
	check_eq(0, err, "a mount without options");
	check_text(",mode=600", shown_options(mnt), "shows the default mode");

	// Bad options fail the mount; the ones before stay applied.
	vfs_mount *bad = mount_devpts("gid=7,foo", &err);
	check_eq(-EINVAL, err, "a devpts mount with bad options fails");
	check(!bad, "and gives no mount", 1, 0);
	check(captured_has("devpts: called with bogus options\n"), "with the bogus options message", 1, 0);
	check_text(",gid=7,mode=600", shown_options(mnt), "the options before the bad one stay");
	// 4294967295 is 2^32 - 1, the all-ones id that stands for no user. The last row succeeds, and
	// gid=7 from the earlier mount is absent from the text expected afterwards, because each
	// option parse starts from the defaults.
	struct {
		const char *options;
		long err;
	} cases[] = {{"mode=abc", -EINVAL}, {"uid=4294967295", -EINVAL}, {"uid=x", -EINVAL}, {"uid=3", 0}};
	for (auto &c : cases) {
		vfs_mount *m = mount_devpts(c.options, &err);
		check_eq(c.err, err, c.options);
		if (m)
			mntput(m);
	}
	check_text(",uid=3,mode=600", shown_options(mnt), "uid=3 shows");
	mntput(mnt);
	mnt = mount_devpts(nullptr, &err);
	if (mnt)
		mntput(mnt);
}

}  // namespace

void test_devpts_and_single_instance()
{
	// Clears earlier console text, so the search for the bogus options message can match only
	// output of this run.
	captured_reset();
	test_devpts();
	test_single_instance();
}

}  // namespace proctest
