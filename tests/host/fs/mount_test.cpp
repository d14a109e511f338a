// Mount trees on the host: propagation between peers and slaves, group
// ids, the copies a mount under a shared mount makes, unmounting them,
// and the mount tables, on trees of an in-memory file system ("memfs")
// mounted through the mount system call.
#include "host_first.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "err.h"
#include "fake_fs.h"
#include "file.h"
#include "internal.h"
#include "sched.h"
#include "seq_file.h"
#include "syscalls.h"
#include "task.h"

using namespace quarn;

namespace {

// The address is only borrowed, so the string must outlive the system call. A temporary such as
// p(rel).c_str() does, since it lives until the end of the full expression.
user_ptr<const char> U(const char *p) { return user_ptr<const char>(reinterpret_cast<uintptr_t>(p)); }

// --- memfs: directories only, each a map of names --------------------------

struct memfs_dir {
	// The only record of which names exist. The fixture's mkdir fills it, and each entry keeps the
	// inode reference that memfs_new_dir returned.
	std::map<std::string, inode_cache *> children;
};

// The cast is unchecked: the inode must come from memfs_new_dir, which is what puts a memfs_dir
// into private_data.
memfs_dir *dir_of(inode_cache *inode) { return static_cast<memfs_dir *>(inode->private_data); }

// A missing name is not an error here: the dentry is added without an inode, and the walk turns
// that into "not found". That negative dentry can stay cached, and the fixture's mkdir does not
// drop it, so a test creates a directory before it first looks the name up.
dentry *memfs_lookup(inode_cache *dir, dentry *d, unsigned int)
{
	auto &c = dir_of(dir)->children;
	auto it = c.find(std::string(d->name, d->name_len));
	// igrab gives the dentry a reference of its own, so dropping the dentry later leaves the map's
	// reference intact.
	d_add(d, it == c.end() ? nullptr : igrab(it->second));
	return nullptr;
}

// There is no mkdir operation, so directories cannot be made through system calls; tests add them
// straight to the parent's map.
const inode_ops memfs_dir_iops = {.lookup = memfs_lookup};
const file_ops memfs_dir_fops = {.llseek = generic_file_llseek};

// The caller receives the inode's first reference and hands it on, either to d_make_root or to a
// parent's map.
inode_cache *memfs_new_dir(super_block *sb)
{
	inode_cache *inode = new_inode(sb);
	inode->ino = get_next_ino();
	inode_init_owner(inode, nullptr, S_IFDIR | 0755);
	inode->private_data = new memfs_dir;
	inode->ops = &memfs_dir_iops;
	inode->fops = &memfs_dir_fops;
	return inode;
}

// The option text has no effect on memfs. It is saved so that generic_show_options can print it in
// the mount tables, where the tests look for it.
int memfs_fill(super_block *sb, void *data, int)
{
	sb->s_root = d_make_root(memfs_new_dir(sb));
	save_mount_options(sb, static_cast<const char *>(data));
	return 0;
}

const super_block_ops memfs_ops = {.show_options = generic_show_options};

// With no test function, sget finds no existing superblock to share, so each memfs mount is a
// separate file system. Two mounts with the same superblock therefore come from a bind or from
// propagation.
dentry *memfs_mount(fs_type_entry *type, int flags, const char *, void *data)
{
	super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
	if (IS_ERR(s))
		return ERR_PTR<dentry>(PTR_ERR(s));
	s->s_op = &memfs_ops;
	memfs_fill(s, data, 0);
	s->s_flags |= MS_ACTIVE;
	// The caller gets its own reference to the root, separate from the one that s_root holds.
	return dget(s->s_root);
}

// With fs_flags at 0 the type needs no block device, so any text, such as "none", can serve as the
// source.
fs_type_entry memfs_type = {.name = "memfs", .fs_flags = 0, .mount = memfs_mount, .kill_sb = kill_anon_super};

// --- The fixture ------------------------------------------------------------

class Mounts : public ::testing::Test {
protected:
	// Runs once for all tests, which then share one namespace and one root memfs. Mounts that a
	// test leaves behind stay there for the tests after it.
	static void SetUpTestSuite()
	{
		fake_fs::boot();
		fake_fs::set_user(0, 0);
		register_filesystem(&memfs_type);
		// The namespace's root (rootfs), then a memfs over it as root.
		mnt_cache *rootfs = init_mount_ns->root;
		vfs_path r = {&rootfs->mnt, rootfs->mnt.mnt_root};
		fs_root_set(get_current()->fs, &r);
		fs_cwd_set(get_current()->fs, &r);
		ASSERT_EQ(0, syscall_mount(U("top"), U("/"), U("memfs"), 0, user_ptr<const void>()));
		// The task's root still names the covered rootfs directory, so the new mount is fetched
		// from the hash by its parent mount and mount point. The dentry is filled in on the next
		// line because it comes from that mount.
		vfs_path top = {&mount_hash_find(&rootfs->mnt, rootfs->mnt.mnt_root)->mnt, nullptr};
		top.dentry = top.mnt->mnt_root;
		// From here on absolute paths start inside the memfs, which mkdir relies on when it treats
		// the parent's private_data as a memfs_dir.
		fs_root_set(get_current()->fs, &top);
		fs_cwd_set(get_current()->fs, &top);
	}

	// Each test works below a folder with its own name, so leftovers of other tests cannot collide
	// with its paths, and lines() can pick out its table entries.
	void SetUp() override
	{
		const char *name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
		base = std::string("/") + name;
		mkdir(base.c_str());
	}

	std::string p(const std::string &rel) const { return base + rel; }

	// A directory on whatever file system is mounted at the parent.
	static void mkdir(const std::string &path)
	{
		// For "/T/a" the last slash is at 2, giving parent "/T" and name "a". For "/T" it is at 0,
		// and the parent becomes "/" instead of an empty string.
		size_t slash = path.rfind('/');
		std::string parent = slash ? path.substr(0, slash) : "/";
		vfs_path pp;
		// A failed assertion returns from mkdir only; the calling test carries on.
		ASSERT_EQ(0, kern_path(parent.c_str(), WALK_FOLLOW, &pp)) << parent;
		inode_cache *dir = pp.dentry->inode;
		// The entry goes into the file system that the parent path resolves to, mounts included. A
		// directory made at /a/x therefore also appears at /b/x when /b is a bind of /a.
		dir_of(dir)->children[path.substr(slash + 1)] = memfs_new_dir(dir->sb);
		// A path reference left here would keep the mount busy and make a later plain umount fail.
		path_put(&pp);
	}

	static long mount(const std::string &dev, const std::string &dir, const char *type, unsigned long flags,
			  const char *data = nullptr)
	{
		// The option text is read as a whole page of user memory.
		static char options[4096];
		if (data) {
			// The buffer is shared by all calls, so it is cleared first to keep an earlier, longer
			// text from showing through. At most 4095 bytes are copied, which leaves the last one
			// zero.
			std::memset(options, 0, sizeof options);
			std::strncpy(options, data, sizeof options - 1);
		}
		return syscall_mount(U(dev.c_str()), U(dir.c_str()), type ? U(type) : user_ptr<const char>(), flags,
				     user_ptr<const void>(reinterpret_cast<uintptr_t>(data ? options : nullptr)));
	}
	long mount_new(const std::string &rel) { return mount("none", p(rel), "memfs", 0); }
	// Without MS_REC only the one mount is copied, not the mounts below it.
	long bind(const std::string &from, const std::string &to) { return mount(p(from), p(to), nullptr, MS_BIND); }
	// The type flag alone selects a propagation change, so source and file system type are left
	// blank.
	long make(const std::string &rel, unsigned long type) { return mount("", p(rel), nullptr, type); }
	long umount(const std::string &rel, int flags = 0) { return syscall_umount(U(p(rel).c_str()), flags); }

	// The topmost mount at a path (null when the lookup fails).
	mnt_cache *at(const std::string &rel)
	{
		// Where nothing is mounted, the lookup ends in the mount that contains the directory.
		// Tests rely on this: at("/b/x") == b means that no mount sits on /b/x. The lookup also
		// counts as a use of the mount and clears its expiry mark.
		vfs_path pp;
		if (kern_path(p(rel).c_str(), WALK_FOLLOW, &pp))
			return nullptr;
		mnt_cache *m = real_mount(pp.mnt);
		// The reference is dropped before returning, so the pointer is good only while the mount
		// stays in the tree or something else holds it.
		path_put(&pp);
		return m;
	}

	static int mounts_in_namespace()
	{
		// The count includes the root mounts and whatever earlier tests left, so only differences
		// between two calls mean anything.
		int n = 0;
		list_link *pos;
		list_for_each(pos, &init_mount_ns->list)
			n++;
		return n;
	}

	static std::string read_table(const file_ops *ops)
	{
		// The zeroed record starts reading at position 0, and each read moves pos forward. The
		// table is collected in pieces of up to 512 bytes, so a line may span several reads.
		filp *f = static_cast<filp *>(calloc(1, sizeof(filp)));
		EXPECT_EQ(0, ops->open(nullptr, f));
		std::string text;
		char buf[512];
		for (;;) {
			quarn::ssize_t n = ops->read(f, user_ptr<char>(reinterpret_cast<uintptr_t>(buf)), sizeof(buf), &f->pos);
			if (n <= 0)
				break;
			text.append(buf, static_cast<size_t>(n));
		}
		ops->release(nullptr, f);
		free(f);
		return text;
	}

	// The table's lines that name a mount point below this test's folder.
	std::vector<std::string> lines(const file_ops *ops, const std::string &field_prefix = " ")
	{
		std::vector<std::string> out;
		std::string text = read_table(ops);
		size_t pos = 0;
		while (pos < text.size()) {
			size_t nl = text.find('\n', pos);
			std::string line = text.substr(pos, nl - pos);
			// The character after the folder name must be "/" or a space, so a test whose name
			// merely begins with this one's name does not match. The prefix makes the path start a
			// field.
			if (line.find(field_prefix + base + "/") != std::string::npos ||
			    line.find(field_prefix + base + " ") != std::string::npos)
				out.push_back(line);
			pos = nl + 1;
		}
		return out;
	}

	std::string base;
};

// --- Peers and slaves ----------------------------------------------------

TEST_F(Mounts, MountUnderSharedAppearsUnderPeerAndSlaveSendsNothingBack)
{
	mkdir(p("/a"));
	mkdir(p("/b"));
	ASSERT_EQ(0, mount_new("/a"));
	// Shared before the bind: the copy joins the group only if the source already has one.
	ASSERT_EQ(0, make("/a", MS_SHARED));
	ASSERT_EQ(0, bind("/a", "/b"));
	mnt_cache *a = at("/a"), *b = at("/b");
	ASSERT_NE(a, b);
	EXPECT_EQ(a->mnt_group_id, b->mnt_group_id) << "a bind of a shared mount is its peer";
	EXPECT_NE(0, a->mnt_group_id);

	// Made after the mount, so x lies in the mounted file system and is visible through both /a
	// and /b.
	mkdir(p("/a/x"));
	ASSERT_EQ(0, mount_new("/a/x"));
	mnt_cache *ax = at("/a/x"), *bx = at("/b/x");
	ASSERT_NE(ax, a);
	ASSERT_NE(bx, b) << "the peer got a copy";
	EXPECT_NE(ax, bx);
	EXPECT_EQ(ax->mnt.mnt_sb, bx->mnt.mnt_sb);
	EXPECT_EQ(b, bx->mnt_parent);
	EXPECT_EQ(ax->mnt_group_id, bx->mnt_group_id) << "copies under peers are peers";

	// b as a slave: it still receives, and sends nothing back.
	ASSERT_EQ(0, make("/b", MS_SLAVE));
	// a was b's only peer, so it is the only possible master.
	EXPECT_EQ(a, b->mnt_master);
	EXPECT_EQ(0, b->mnt_group_id);
	mkdir(p("/a/y"));
	mkdir(p("/a/z"));
	ASSERT_EQ(0, mount_new("/a/y"));
	EXPECT_NE(b, at("/b/y")) << "a slave receives";
	ASSERT_EQ(0, mount_new("/b/z"));
	EXPECT_EQ(a, at("/a/z")) << "a slave sends nothing back";
}

TEST_F(Mounts, PeerAndSlaveGroupOfTwoGetThreeCopiesAndSlaveCopiesArePeers)
{
	for (const char *d : {"/a", "/b", "/s1", "/s2"})
		mkdir(p(d));
	ASSERT_EQ(0, mount_new("/a"));
	ASSERT_EQ(0, make("/a", MS_SHARED));
	ASSERT_EQ(0, bind("/a", "/b"));
	ASSERT_EQ(0, bind("/a", "/s1"));
	ASSERT_EQ(0, make("/s1", MS_SLAVE));
	// A slave made shared keeps its master and gets a group of its own. The bind to /s2 then joins
	// that group and has the same master.
	ASSERT_EQ(0, make("/s1", MS_SHARED));
	ASSERT_EQ(0, bind("/s1", "/s2"));
	mnt_cache *a = at("/a"), *s1 = at("/s1"), *s2 = at("/s2");
	ASSERT_EQ(s1->mnt_group_id, s2->mnt_group_id);
	// Slaves of a's group (of the peer with the same root, b).
	ASSERT_TRUE(s1->mnt_master && s2->mnt_master);
	EXPECT_EQ(a->mnt_group_id, s1->mnt_master->mnt_group_id);
	EXPECT_EQ(s1->mnt_master, s2->mnt_master);

	mkdir(p("/a/x"));
	int before = mounts_in_namespace();
	ASSERT_EQ(0, mount_new("/a/x"));
	// One mount on /a/x plus copies on /b/x, /s1/x and /s2/x.
	EXPECT_EQ(before + 4, mounts_in_namespace()) << "the mount and three copies";
	mnt_cache *ax = at("/a/x"), *bx = at("/b/x"), *s1x = at("/s1/x"), *s2x = at("/s2/x");
	EXPECT_EQ(ax->mnt_group_id, bx->mnt_group_id);
	EXPECT_NE(0, s1x->mnt_group_id);
	EXPECT_EQ(s1x->mnt_group_id, s2x->mnt_group_id) << "the slave group's copies are peers";
	EXPECT_NE(ax->mnt_group_id, s1x->mnt_group_id);
	EXPECT_TRUE(mount_is_shared(s1x) && mount_is_shared(s2x));
	ASSERT_NE(nullptr, s1x->mnt_master);
	EXPECT_EQ(ax->mnt_group_id, s1x->mnt_master->mnt_group_id) << "slaves of the original's group";
}

TEST_F(Mounts, LastPeerMadePrivateGivesItsGroupIdBack)
{
	mkdir(p("/a"));
	mkdir(p("/b"));
	ASSERT_EQ(0, mount_new("/a"));
	ASSERT_EQ(0, mount_new("/b"));
	ASSERT_EQ(0, make("/a", MS_SHARED));
	int id = at("/a")->mnt_group_id;
	ASSERT_NE(0, id);
	ASSERT_EQ(0, make("/a", MS_PRIVATE));
	EXPECT_EQ(0, at("/a")->mnt_group_id);
	EXPECT_FALSE(mount_is_shared(at("/a")));
	// Nothing takes a group id between the two changes, so the id freed by /a is the one /b
	// receives.
	ASSERT_EQ(0, make("/b", MS_SHARED));
	EXPECT_EQ(id, at("/b")->mnt_group_id) << "the freed id is handed out again";
}

TEST_F(Mounts, SlaveOfPeerWithSameRootAndItsSlavesFollow)
{
	for (const char *d : {"/a", "/b", "/c"})
		mkdir(p(d));
	ASSERT_EQ(0, mount_new("/a"));
	ASSERT_EQ(0, make("/a", MS_SHARED));
	ASSERT_EQ(0, bind("/a", "/b"));
	ASSERT_EQ(0, bind("/a", "/c"));
	ASSERT_EQ(0, make("/c", MS_SLAVE));  // c: slave of a's group
	mnt_cache *a = at("/a"), *b = at("/b"), *c = at("/c");
	// a leaves the group, and b is the only peer left to become the master of both a and c.
	ASSERT_EQ(0, make("/a", MS_SLAVE));
	EXPECT_EQ(b, a->mnt_master) << "the peer with the same root";
	EXPECT_EQ(b, c->mnt_master) << "a's slave followed it";
	EXPECT_FALSE(mount_is_shared(a));
}

TEST_F(Mounts, BindOfSubdirectoryGetsNoCopyForPlacesOutsideIt)
{
	mkdir(p("/a"));
	mkdir(p("/c"));
	ASSERT_EQ(0, mount_new("/a"));
	mkdir(p("/a/d1"));
	mkdir(p("/a/d2"));
	mkdir(p("/a/d1/q"));
	ASSERT_EQ(0, make("/a", MS_SHARED));
	ASSERT_EQ(0, bind("/a/d1", "/c"));
	mnt_cache *c = at("/c");
	int before = mounts_in_namespace();
	ASSERT_EQ(0, mount_new("/a/d2"));
	// c is a peer of a, but its root is d1. The mount on d2 adds one; the mount on d1/q adds two,
	// itself and the copy on /c/q, which makes three in all.
	EXPECT_EQ(before + 1, mounts_in_namespace()) << "c's root does not cover d2";
	ASSERT_EQ(0, mount_new("/a/d1/q"));
	EXPECT_EQ(before + 3, mounts_in_namespace());
	EXPECT_EQ(c, at("/c/q")->mnt_parent);
}

TEST_F(Mounts, UnbindableCannotBeBound)
{
	mkdir(p("/u"));
	mkdir(p("/v"));
	ASSERT_EQ(0, mount_new("/u"));
	ASSERT_EQ(0, make("/u", MS_UNBINDABLE));
	EXPECT_EQ(-EINVAL, bind("/u", "/v"));
	EXPECT_TRUE(mount_is_unbindable(at("/u")));
}

TEST_F(Mounts, PropagationTypeNeedsExactlyOneTypeOnAMountRoot)
{
	mkdir(p("/a"));
	ASSERT_EQ(0, mount_new("/a"));
	mkdir(p("/a/sub"));
	struct {
		unsigned long flags;
		long expected;
		const char *protects;
	} cases[] = {
		{MS_SHARED | MS_PRIVATE, -EINVAL, "two types"},
		{MS_SHARED | MS_RDONLY, -EINVAL, "another flag"},
		{MS_SHARED | MS_REC | MS_SILENT, 0, "recursion and silence are fine"},
		{MS_PRIVATE | MS_REC, 0, "recursive private"},
	};
	// All cases act on the same mount, one after the other; the refused ones must come back with
	// the error before the type changes.
	for (const auto &c : cases)
		EXPECT_EQ(c.expected, make("/a", c.flags)) << c.protects;
	EXPECT_EQ(-EINVAL, make("/a/sub", MS_SHARED)) << "not a mount root";
}

// --- Unmounting ---------------------------------------------------------------

TEST_F(Mounts, UmountUnderSharedTakesPeerCopiesUnlessTheyHaveMounts)
{
	for (const char *d : {"/a", "/b"})
		mkdir(p(d));
	ASSERT_EQ(0, mount_new("/a"));
	ASSERT_EQ(0, make("/a", MS_SHARED));
	ASSERT_EQ(0, bind("/a", "/b"));
	mnt_cache *a = at("/a"), *b = at("/b");
	mkdir(p("/a/x"));
	mkdir(p("/a/y"));

	// Plain: both go.
	ASSERT_EQ(0, mount_new("/a/x"));
	ASSERT_NE(b, at("/b/x"));
	ASSERT_EQ(0, umount("/a/x"));
	// Getting a back means that the path again ends in the plain directory inside a.
	EXPECT_EQ(a, at("/a/x"));
	EXPECT_EQ(b, at("/b/x")) << "the peer's copy went too";

	// The peer's copy has a mount of its own: it stays.
	ASSERT_EQ(0, mount_new("/a/y"));
	mnt_cache *by = at("/b/y");
	ASSERT_NE(b, by);
	// Private first, so that the mount on /b/y/sub is not copied to /a/y/sub, where it would keep
	// /a/y busy. The copy still sits under b, a peer of a, so the umount of /a/y still considers
	// it.
	ASSERT_EQ(0, make("/b/y", MS_PRIVATE));
	mkdir(p("/b/y/sub"));
	ASSERT_EQ(0, mount_new("/b/y/sub"));
	ASSERT_EQ(0, umount("/a/y"));
	EXPECT_EQ(a, at("/a/y"));
	EXPECT_EQ(by, at("/b/y")) << "a copy with mounts of its own stays";
	EXPECT_FALSE(mount_is_marked(by));
}

TEST_F(Mounts, BusyMountAndLazyUnmount)
{
	mkdir(p("/m"));
	ASSERT_EQ(0, mount_new("/m"));
	mkdir(p("/m/d"));
	mnt_cache *m = at("/m");
	vfs_path held;
	// This reference does two jobs: it makes the plain umount fail, and after the lazy one it
	// keeps m alive for the mnt_ns check. It must be put last.
	ASSERT_EQ(0, kern_path(p("/m/d").c_str(), 0, &held));
	EXPECT_EQ(-EBUSY, umount("/m")) << "a reference on it";
	EXPECT_EQ(0, umount("/m", 2)) << "MNT_DETACH";
	EXPECT_NE(m, at("/m")) << "gone from the tree at once";
	EXPECT_EQ(nullptr, m->mnt_ns);
	path_put(&held);
}

TEST_F(Mounts, ExpireNeedsTwoCalls)
{
	mkdir(p("/e"));
	ASSERT_EQ(0, mount_new("/e"));
	mnt_cache *e = at("/e");
	// The first call only marks the mount and reports -EAGAIN. The at() that follows clears the
	// mark, so the next call has to mark it again, and only the third finds it still set.
	EXPECT_EQ(-EAGAIN, umount("/e", 4));
	EXPECT_EQ(e, at("/e")) << "still there; this lookup cleared the mark";
	EXPECT_EQ(-EAGAIN, umount("/e", 4));
	EXPECT_EQ(0, umount("/e", 4)) << "unused since the last call";
	EXPECT_NE(e, at("/e"));
	EXPECT_EQ(-EINVAL, umount("/e", 0x10)) << "flags outside 0xf";
}

TEST_F(Mounts, StackedMountShowsTheFirstAgainAfterOneUmount)
{
	mkdir(p("/s"));
	ASSERT_EQ(0, mount_new("/s"));
	mnt_cache *first = at("/s");
	// The path now leads to the first mount's root, so the second mount lands there and has the
	// first as its parent.
	ASSERT_EQ(0, mount_new("/s"));
	mnt_cache *second = at("/s");
	ASSERT_NE(first, second);
	EXPECT_EQ(first, second->mnt_parent) << "stacked on the first";
	ASSERT_EQ(0, umount("/s"));
	EXPECT_EQ(first, at("/s"));
}

TEST_F(Mounts, MoveBelowItselfLoops)
{
	mkdir(p("/m"));
	ASSERT_EQ(0, mount_new("/m"));
	mkdir(p("/m/in"));
	// The target lies inside the mount being moved, which would make the mount its own ancestor.
	EXPECT_EQ(-ELOOP, mount(p("/m"), p("/m/in"), nullptr, MS_MOVE));
	mkdir(p("/n"));
	mnt_cache *m = at("/m");
	EXPECT_EQ(0, mount(p("/m"), p("/n"), nullptr, MS_MOVE));
	// A move relocates the same mount object instead of making a copy, so the pointer is
	// unchanged.
	EXPECT_EQ(m, at("/n"));
}

// --- Flags ---------------------------------------------------------------------

TEST_F(Mounts, FlagWordsBecomeMountFlags)
{
	mkdir(p("/f"));
	// The upper half, 0xc0ed, is the old magic number; the lower half, 0x0001, is MS_RDONLY. With
	// no atime flag given, relatime is the default.
	ASSERT_EQ(0, mount("none", p("/f"), "memfs", 0xc0ed0001)) << "the magic half is dropped";
	mnt_cache *f = at("/f");
	EXPECT_EQ(mntf_readonly | mntf_relatime, f->mnt.mnt_flags & mntf_user_settable);
	// A remount without atime flags keeps the atime behaviour.
	ASSERT_EQ(0, mount("none", p("/f"), nullptr, MS_REMOUNT | MS_BIND | MS_NOATIME));
	EXPECT_EQ(mntf_noatime, f->mnt.mnt_flags & mntf_atime_mask);
	ASSERT_EQ(0, mount("none", p("/f"), nullptr, MS_REMOUNT | MS_BIND));
	EXPECT_EQ(mntf_noatime, f->mnt.mnt_flags & mntf_atime_mask);
	// Unlike the atime mode, read-only is not carried over: both remounts leave out MS_RDONLY, so
	// it is cleared.
	EXPECT_FALSE(f->mnt.mnt_flags & mntf_readonly);
	EXPECT_EQ(-ENODEV, mount("none", p("/f"), "nosuchfs", 0));
	EXPECT_EQ(-EINVAL, mount("", p("/f"), nullptr, MS_BIND)) << "no source";
}

// --- Mount tables -----------------------------------------------------------------

TEST_F(Mounts, MountsAndMountinfoLines)
{
	mkdir(p("/t"));
	ASSERT_EQ(0, mount("none", p("/t"), "memfs", 0, "mode=755"));
	auto m = lines(&proc_mounts_file_ops);
	ASSERT_EQ(1u, m.size());
	EXPECT_EQ("none " + base + "/t memfs rw,relatime,mode=755 0 0", m[0]);

	mnt_cache *t = at("/t");
	auto mi = lines(&proc_mountinfo_file_ops);
	ASSERT_EQ(1u, mi.size());
	char head[64];
	// An anonymous superblock has major number 0, so s_dev can be printed directly as the minor
	// number.
	snprintf(head, sizeof(head), "%d %d 0:%u / ", t->mnt_id, t->mnt_parent->mnt_id, t->mnt.mnt_sb->s_dev);
	// The mount's own options come before the dash and the superblock's after it, so mode=755
	// appears only at the end, while the mounts table joins both into one field.
	EXPECT_EQ(head + base + "/t rw,relatime - memfs none rw,mode=755", mi[0]);

	auto ms = lines(&proc_mountstats_file_ops);
	ASSERT_EQ(1u, ms.size());
	EXPECT_EQ("device none mounted on " + base + "/t with fstype memfs", ms[0]);
}

TEST_F(Mounts, MountinfoPropagationFieldsAndBoundSubdirectory)
{
	for (const char *d : {"/a", "/b", "/c", "/u"})
		mkdir(p(d));
	ASSERT_EQ(0, mount_new("/a"));
	mkdir(p("/a/sub"));
	ASSERT_EQ(0, make("/a", MS_SHARED));
	ASSERT_EQ(0, bind("/a/sub", "/b"));
	ASSERT_EQ(0, make("/b", MS_SLAVE));
	ASSERT_EQ(0, mount_new("/u"));
	ASSERT_EQ(0, make("/u", MS_UNBINDABLE));
	int group = at("/a")->mnt_group_id;
	auto mi = lines(&proc_mountinfo_file_ops);
	// The lines follow the order of mounting: /a, then /b, then /u.
	ASSERT_EQ(3u, mi.size());
	EXPECT_NE(std::string::npos, mi[0].find(" rw,relatime shared:" + std::to_string(group) + " - ")) << mi[0];
	EXPECT_NE(std::string::npos, mi[1].find(" /sub " + base + "/b ")) << "the bound subdirectory is the root field";
	EXPECT_NE(std::string::npos, mi[1].find(" master:" + std::to_string(group) + " - ")) << mi[1];
	// That field is printed only when the nearest group visible from the reader's root differs
	// from the master's.
	EXPECT_EQ(std::string::npos, mi[1].find("propagate_from")) << "the master's group is the visible one";
	EXPECT_NE(std::string::npos, mi[2].find(" rw,relatime unbindable - ")) << mi[2];
}

TEST_F(Mounts, SpaceInMountPointIsEscaped)
{
	mkdir(p("/with space"));
	ASSERT_EQ(0, mount_new("/with space"));
	auto m = lines(&proc_mounts_file_ops);
	ASSERT_EQ(1u, m.size());
	EXPECT_EQ("none " + base + "/with\\040space memfs rw,relatime 0 0", m[0]);
}

// Each case names what it protects: the four escaped characters, other
// control characters kept as they are, names longer than the unchecked
// run of the writer, and lines that do not fit the first buffer.
TEST_F(Mounts, MountTableEscapesOnlySpaceTabNewlineAndBackslash)
{
	const std::string long_name(70, 'n');
	std::string spaces;
	// Each space grows to four characters, so this part alone takes 4400 bytes and the line
	// exceeds a 4096-byte page.
	for (int i = 0; i < 1100; i++)
		spaces += "\\040";
	struct {
		std::string dir, device, mount_point, device_column;
		const char *protects;
	} cases[] = {
		{"/t\tab", "d\\ev", "/t\\011ab", "d\\134ev", "tab in the point, backslash in the device"},
		{"/nl\n", "dev ice", "/nl\\012", "dev\\040ice", "newline in the point, space in the device"},
		{"/c\x01\x7f", "\x02", "/c\x01\x7f", "\x02", "other control characters stay"},
		{"/" + long_name + " " + long_name, std::string(300, 'x') + std::string(1100, ' ') + "y",
		 "/" + long_name + "\\040" + long_name, std::string(300, 'x') + spaces + "y",
		 "long names and a line longer than the first buffer"},
	};
	for (const auto &c : cases) {
		mkdir(p(c.dir));
		ASSERT_EQ(0, mount(c.device, p(c.dir), "memfs", 0)) << c.protects;
		auto m = lines(&proc_mounts_file_ops);
		ASSERT_EQ(1u, m.size()) << c.protects;
		EXPECT_EQ(c.device_column + " " + base + c.mount_point + " memfs rw,relatime 0 0", m[0]) << c.protects;
		// Unmounting after each case keeps the next one at exactly one matching line.
		ASSERT_EQ(0, umount(c.dir)) << c.protects;
	}
}

}  // namespace
