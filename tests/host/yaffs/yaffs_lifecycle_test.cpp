// The object lifecycle: creation, renames (over existing names too), hard
// links, unlinks with and without an open inode, deletion on both
// versions, deferred directory headers, and the helpers of the scans.
#include <cstring>

#include "errno.h"
#include "fs.h"
#include "yaffs_fixture.h"

namespace yaffs_test {
namespace {

// The headers written through the tag handler, in order.
struct header_record {
	u32 obj_id;
	u32 parent_id;
	// Compared as a signed number: 0 means the header replaces nothing, another value is the id of
	// the object it takes the place of.
	s32 shadows_id;
	std::string name;
};

// The handler is a plain function pointer with no room for an instance, so the state is static and
// serves one device at a time. Install it once per device: a second install would save write
// itself as inner, and the next chunk write would recurse without end.
struct header_spy {
	static inline std::vector<header_record> written;
	static inline int (*inner)(yaffs_dev *, int, const u8 *, const yaffs_tags *);
	static int write(yaffs_dev *dev, int chunk, const u8 *data, const yaffs_tags *tags)
	{
		// Chunk 0 of an object is its header; file data counts from chunk 1. Without data there is
		// no header to read, but the call is still passed on.
		if (tags->chunk_id == 0 && data) {
			const auto *oh = reinterpret_cast<const yaffs_obj_hdr *>(data);
			// Recorded before the real write, so an attempt that then fails is listed too. The
			// string copies the name, as the buffer need not outlive the call.
			written.push_back({tags->obj_id, oh->parent_id, oh->shadows_id, oh->name});
		}
		return inner(dev, chunk, data, tags);
	}
	static void install(yaffs_dev *dev)
	{
		written.clear();
		// The old handler must be saved before it is replaced. Headers written while the device
		// was being set up are not in the list.
		inner = dev->tagger.write_chunk;
		dev->tagger.write_chunk = write;
	}
	static int count(u32 obj_id)
	{
		int n = 0;
		for (const auto &h : written)
			n += h.obj_id == obj_id;
		return n;
	}
};

struct lifecycle_test : ::testing::Test {
	ram_device d{yaffs2_config(32, 16)};
	void SetUp() override
	{
		// A fatal failure in SetUp keeps gtest from running the test body, so the tests use the
		// device without checking it again.
		ASSERT_NE(d.rd, nullptr);
		header_spy::install(d.dev());
	}
	yaffs_object *file(yaffs_object *dir, const char *name)
	{
		return yaffs_create_file(dir, name, S_IFREG | 0644, 0, 0);
	}
};

TEST_F(lifecycle_test, CreationChecksTheName)
{
	yaffs_object *f = file(d.root(), "a");
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(f->valid);
	EXPECT_EQ(f->parent, d.root());
	EXPECT_EQ(file(d.root(), "a"), nullptr) << "the name exists";
	yaffs_object *in_lf = file(d.dev()->lost_found_dir, "a");
	ASSERT_NE(in_lf, nullptr) << "lost+found is a directory like any other";
	EXPECT_EQ(in_lf->parent, d.dev()->lost_found_dir);
	yaffs_object *dir = yaffs_create_dir(d.root(), "d", S_IFDIR | 0755, 0, 0);
	ASSERT_NE(file(dir, "a"), nullptr);
	// "a" and "d" went into the root, which makes two rewrites. The refused second "a" adds none,
	// nor do the files made in lost+found and in "d".
	EXPECT_EQ(header_spy::count(d.root()->obj_id), 2) << "the root's header follows its own children";
}

TEST_F(lifecycle_test, AFailedFirstHeaderLeavesNothingBehind)
{
	yaffs_dev *dev = d.dev();
	int objects = dev->n_objects;
	unsigned int attempts = yaffs_wr_attempts;
	// One attempt only, so that the write gives up at once instead of trying further chunks that
	// would fail as well.
	yaffs_wr_attempts = 1;
	add_fault(d.chip(), RAM_MTD_OP_PROGRAM, RAM_MTD_ANY_UNIT, -EIO, -1);
	EXPECT_EQ(file(d.root(), "x"), nullptr);
	ram_mtd_clear_faults(d.chip());
	// The setting is global and outlives this test. Only EXPECT checks stand between the change
	// and this line, since an ASSERT could return early and leave it at 1.
	yaffs_wr_attempts = attempts;
	EXPECT_EQ(dev->n_objects, objects);
	EXPECT_EQ(yaffs_find_by_name(d.root(), "x"), nullptr);
}

TEST_F(lifecycle_test, RenamingOverAFileShadowsItFirst)
{
	yaffs_object *a = file(d.root(), "a");
	yaffs_object *b = file(d.root(), "b");
	// The id is copied now because the rename frees b; the pointer must not be read afterwards.
	u32 b_id = b->obj_id;
	header_spy::written.clear();
	ASSERT_EQ(yaffs_rename_obj(d.root(), "a", d.root(), "b"), YAFFS_OK);
	std::vector<header_record> moved;
	for (const auto &h : header_spy::written)
		if (h.obj_id == a->obj_id)
			moved.push_back(h);
	ASSERT_EQ(moved.size(), 2u) << "two headers for the moved file";
	// The new name and the replaced id share one header, so a load that finds only this first one
	// still knows that b was replaced. The second header, with 0, ends the claim on b's id.
	EXPECT_EQ(moved[0].shadows_id, static_cast<s32>(b_id)) << "the first names the replaced object";
	EXPECT_EQ(moved[0].name, "b");
	EXPECT_EQ(moved[1].shadows_id, 0);
	EXPECT_EQ(yaffs_find_by_number(d.dev(), b_id), nullptr) << "the replaced file is gone";
	EXPECT_EQ(yaffs_find_by_name(d.root(), "b"), a);
	EXPECT_EQ(yaffs_find_by_name(d.root(), "a"), nullptr);
	bool deletion_record = false;
	for (const auto &h : header_spy::written)
		deletion_record |= h.obj_id == b_id && h.parent_id == YAFFS_OBJECTID_DELETED;
	EXPECT_TRUE(deletion_record) << "YAFFS2 records the deletion in a header";
}

TEST_F(lifecycle_test, RenamesThatFailOrChangeNothing)
{
	yaffs_object *a = file(d.root(), "a");
	yaffs_object *dir = yaffs_create_dir(d.root(), "d", S_IFDIR | 0755, 0, 0);
	ASSERT_NE(file(dir, "inside"), nullptr);
	EXPECT_EQ(yaffs_rename_obj(d.root(), "a", d.root(), "d"), YAFFS_FAIL) << "over a directory with children";
	EXPECT_EQ(yaffs_rename_obj(d.root(), "nope", d.root(), "z"), YAFFS_FAIL);
	EXPECT_EQ(yaffs_rename_obj(d.root(), "lost+found", d.root(), "lf"), YAFFS_FAIL) << "fake directories stay";
	EXPECT_EQ(yaffs_rename_obj(d.root(), "a", d.root(), std::string(256, 'n').c_str()), YAFFS_FAIL);
	// The serial is a byte that wraps, hence the cast of the difference: from 255 to 0 the
	// subtraction gives -255, which as a u8 is 1.
	u8 serial = a->serial;
	ASSERT_EQ(yaffs_rename_obj(d.root(), "a", d.root(), "a"), YAFFS_OK);
	EXPECT_EQ(static_cast<u8>(a->serial - serial), 1) << "onto itself: one header rewrite";
	EXPECT_EQ(yaffs_find_by_name(d.root(), "a"), a);
	ASSERT_EQ(yaffs_rename_obj(d.root(), "a", dir, "moved"), YAFFS_OK);
	EXPECT_EQ(a->parent, dir);
	EXPECT_EQ(yaffs_find_by_name(dir, "moved"), a);
}

TEST_F(lifecycle_test, UnlinkingAnOpenFileParksIt)
{
	yaffs_object *f = file(d.root(), "open");
	yaffs_file_write_data(f, pattern(3000, 1).data(), 0, 3000, 1);
	// A non-null pointer is enough to count as an open inode. Nothing lives at that address, so it
	// must not be followed.
	f->inode = reinterpret_cast<inode_cache *>(0x1000);
	ASSERT_EQ(yaffs_object_unlink(f), YAFFS_OK);
	EXPECT_EQ(f->parent, d.dev()->unlinked_dir);
	EXPECT_TRUE(f->unlinked);
	char name[256];
	// Parking renames the object as well as moving it, so its old name in the root is free again.
	yaffs_object_get_name(f, name, sizeof(name));
	EXPECT_STREQ(name, "unlinked");
	EXPECT_EQ(yaffs_find_by_name(d.root(), "open"), nullptr);
	EXPECT_EQ(read_file(f, 0, 3000), pattern(3000, 1)) << "still readable while open";
	// The inode goes: the deletion completes.
	f->inode = nullptr;
	u32 id = f->obj_id;
	EXPECT_EQ(yaffs_object_delete(f), YAFFS_OK);
	EXPECT_EQ(yaffs_find_by_number(d.dev(), id), nullptr);
	// A fresh count over the blocks against the running counter: a chunk released twice or
	// forgotten shows up as a difference.
	EXPECT_EQ(yaffs_count_free_chunks(d.dev()), d.dev()->n_free_chunks);
}

TEST_F(lifecycle_test, UnlinkingAFileWithAHardLinkKeepsItUnderTheLinksName)
{
	yaffs_object *f = file(d.root(), "f");
	yaffs_object *dir = yaffs_create_dir(d.root(), "d", S_IFDIR | 0755, 0, 0);
	// The call answers with the object linked to, not with the new link; the link itself has to be
	// looked up by name.
	ASSERT_EQ(yaffs_create_link(dir, "l", f), f);
	yaffs_object *link = yaffs_find_by_name(dir, "l");
	u32 link_id = link->obj_id;
	EXPECT_EQ(yaffs_object_link_count(f), 2);
	ASSERT_EQ(yaffs_unlink_by_name(d.root(), "f"), YAFFS_OK);
	EXPECT_EQ(yaffs_find_by_name(dir, "l"), f) << "the object took the link's place";
	EXPECT_EQ(yaffs_find_by_name(d.root(), "f"), nullptr);
	EXPECT_EQ(yaffs_find_by_number(d.dev(), link_id), nullptr) << "the link object went";
	EXPECT_EQ(yaffs_object_link_count(f), 1);
	// A link to a link links to the real object.
	ASSERT_EQ(yaffs_create_link(d.root(), "l2", f), f);
	yaffs_object *l2 = yaffs_find_by_name(d.root(), "l2");
	EXPECT_EQ(yaffs_create_link(d.root(), "l3", l2), f);
	ASSERT_EQ(yaffs_unlink_by_name(d.root(), "l3"), YAFFS_OK);
	// The names left are "l", now the object's own, and "l2". Had "l3" been attached to the link
	// instead of the object, the count would not come out right.
	EXPECT_EQ(yaffs_object_link_count(f), 2);
}

TEST_F(lifecycle_test, DirectoriesUnlinkOnlyWhenEmpty)
{
	yaffs_object *dir = yaffs_create_dir(d.root(), "d", S_IFDIR | 0755, 0, 0);
	file(dir, "x");
	EXPECT_EQ(yaffs_unlink_by_name(d.root(), "d"), YAFFS_FAIL);
	ASSERT_EQ(yaffs_unlink_by_name(dir, "x"), YAFFS_OK);
	EXPECT_EQ(yaffs_unlink_by_name(d.root(), "d"), YAFFS_OK);
	EXPECT_EQ(yaffs_unlink_by_name(d.root(), "d"), YAFFS_FAIL) << "gone";
	// Nothing was put into lost+found here, so the refusal is not about children.
	EXPECT_EQ(yaffs_object_unlink(d.dev()->lost_found_dir), YAFFS_FAIL);
	yaffs_object *sym = yaffs_create_symlink(d.root(), "s", S_IFLNK | 0777, 0, 0, "t");
	ASSERT_NE(sym, nullptr);
	EXPECT_EQ(yaffs_object_unlink(sym), YAFFS_OK);
}

TEST_F(lifecycle_test, Yaffs2DeletionFreesTheDataAtOnce)
{
	yaffs_dev *dev = d.dev();
	int free_before = dev->n_free_chunks;
	yaffs_object *f = file(d.root(), "big");
	// 40 chunks span several blocks of 16, so the deletion has to release data from full blocks as
	// well as from the one being written.
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(yaffs_file_write_data(f, pattern(2048, 1).data(), i * 2048ll, 2048, 1), 2048);
	ASSERT_EQ(yaffs_object_unlink(f), YAFFS_OK);
	EXPECT_EQ(dev->n_deleted_files, 0) << "no soft deletion on YAFFS2";
	// The count before the file existed is the yardstick: a loss of more than 4 chunks would mean
	// that some of the 40 data chunks are still held.
	EXPECT_GE(dev->n_free_chunks, free_before - 4) << "only headers stay written";
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

TEST(YaffsLifecycle, Yaffs1DeletionWritesOffTheChunksAndErasesNothing)
{
	ram_device d(yaffs1_config(32));
	yaffs_dev *dev = d.dev();
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	std::vector<u8> p = pattern(512, 3);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(yaffs_file_write_data(f, p.data(), i * 512ll, 512, 1), 512);
	ASSERT_EQ(f->n_data_chunks, 100);
	u32 id = f->obj_id;
	int free_before = dev->n_free_chunks;
	u32 erasures = dev->n_erasures;
	ASSERT_EQ(yaffs_object_unlink(f), YAFFS_OK);
	// The match is exact, so headers written by the unlink must cost nothing on balance: each new
	// one is offset by the release of an old one.
	EXPECT_EQ(dev->n_free_chunks, free_before + 100) << "100 chunks free at once";
	EXPECT_EQ(dev->n_erasures, erasures) << "nothing erased yet";
	EXPECT_EQ(dev->n_deleted_files, 1);
	// The object stays in memory while chunks on flash still carry its id, which is why f may
	// still be read below.
	ASSERT_NE(yaffs_find_by_number(dev, id), nullptr) << "waits for the collector";
	EXPECT_TRUE(f->soft_deleted);
	EXPECT_EQ(f->parent, dev->deleted_dir);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);

	// As later writes would, fill the block being written so that the
	// collector may take it too.
	yaffs_alloc_block_abandon(dev);
	// The loop ends once the object is gone; the limit of 200 turns a collector that makes no
	// progress into a failed check instead of a hang. From here on f may be freed, so only the id
	// is used.
	for (int i = 0; i < 200 && yaffs_find_by_number(dev, id); i++)
		yaffs_gc_check(dev, 1);
	EXPECT_EQ(yaffs_find_by_number(dev, id), nullptr) << "the collector finished the deletion";
	EXPECT_EQ(dev->n_deleted_files, 0);
	EXPECT_GT(dev->n_erasures, erasures);
	EXPECT_EQ(yaffs_count_free_chunks(dev), dev->n_free_chunks);
}

TEST(YaffsLifecycle, DeferredDirectoryHeadersAreWrittenOnce)
{
	yaffs_ram_config c = yaffs2_config(32, 16);
	// Set before the device is built, because the configuration is handed over at construction.
	c.defer_dir_updates = 1;
	ram_device d(c);
	header_spy::install(d.dev());
	yaffs_object *dir = yaffs_create_dir(d.root(), "d", S_IFDIR | 0755, 0, 0);
	ASSERT_NE(dir, nullptr);
	// Writes out what creating "d" left pending, so that the counts below belong to the 50 files
	// alone.
	yaffs_dirty_dirs_update(d.dev());
	header_spy::written.clear();
	for (int i = 0; i < 50; i++)
		ASSERT_NE(yaffs_create_file(dir, ("f" + std::to_string(i)).c_str(), S_IFREG, 0, 0), nullptr);
	EXPECT_EQ(header_spy::count(dir->obj_id), 0) << "deferred";
	EXPECT_TRUE(dir->dirty);
	yaffs_dirty_dirs_update(d.dev());
	EXPECT_EQ(header_spy::count(dir->obj_id), 1) << "once, at the next update";
	EXPECT_TRUE(list_empty(&d.dev()->dirty_dirs));
	EXPECT_FALSE(dir->dirty);
	// A second run with nothing queued shows that the first one took the directory off the list.
	yaffs_dirty_dirs_update(d.dev());
	EXPECT_EQ(header_spy::count(dir->obj_id), 1) << "nothing more to write";
}

TEST_F(lifecycle_test, LostAndFoundIsEmptied)
{
	yaffs_object *lf = d.dev()->lost_found_dir;
	yaffs_object *sub = yaffs_create_dir(lf, "sub", S_IFDIR | 0755, 0, 0);
	file(sub, "deep");
	file(lf, "top");
	int objects = d.dev()->n_objects;
	yaffs_lost_found_empty(lf);
	EXPECT_FALSE(yaffs_dir_has_children(lf));
	// "sub", "deep" and "top" make three: the contents of a subdirectory must go with it, or
	// "deep" would remain counted.
	EXPECT_EQ(d.dev()->n_objects, objects - 3);
}

TEST_F(lifecycle_test, HelpersOfTheScans)
{
	yaffs_dev *dev = d.dev();
	// A kind changed: a directory's children go to lost+found.
	yaffs_object *obj = yaffs_find_or_create_by_number(dev, 700, YAFFS_OBJECT_TYPE_DIRECTORY);
	yaffs_object *child = yaffs_find_or_create_by_number(dev, 701, YAFFS_OBJECT_TYPE_FILE);
	yaffs_dir_add_child(obj, child);
	yaffs_object_change_type(obj, YAFFS_OBJECT_TYPE_FILE);
	EXPECT_EQ(obj->variant_type, YAFFS_OBJECT_TYPE_FILE);
	// A file cannot have children, so the child needs a new parent before the directory's list is
	// given up.
	EXPECT_EQ(child->parent, dev->lost_found_dir);
	EXPECT_NE(obj->variant.file.top, nullptr) << "a file can hold data";
	// The type asked for matters only when the id is new: 700 is a file by now, and is returned as
	// it is.
	EXPECT_EQ(yaffs_find_or_create_by_number(dev, 700, YAFFS_OBJECT_TYPE_DIRECTORY), obj) << "found, not made";

	// A shadowed object waits in the unlinked directory; the backward scan
	// leaves an existing one alone.
	yaffs_shadowed_object_note(dev, 800, 0);
	yaffs_object *shadowed = yaffs_find_by_number(dev, 800);
	ASSERT_NE(shadowed, nullptr);
	EXPECT_TRUE(shadowed->shadowed && shadowed->valid);
	EXPECT_EQ(shadowed->parent, dev->unlinked_dir);
	EXPECT_EQ(shadowed->variant.file.shrink_size, 0);
	// A backward scan meets the newest chunks first, so an object already known was written after
	// the header that shadows its id and must survive.
	yaffs_shadowed_object_note(dev, 701, 1);
	EXPECT_FALSE(child->shadowed);

	// Hard links gathered by a scan meet their targets.
	LIST_HEAD(links);
	yaffs_object *l1 = yaffs_find_or_create_by_number(dev, 900, YAFFS_OBJECT_TYPE_HARDLINK);
	yaffs_object *l2 = yaffs_find_or_create_by_number(dev, 901, YAFFS_OBJECT_TYPE_HARDLINK);
	l1->variant.hardlink.equiv_id = 701;
	// No object has the id 999, so this link stays without a target.
	l2->variant.hardlink.equiv_id = 999;
	list_add(&l1->hard_links, &links);
	list_add(&l2->hard_links, &links);
	yaffs_hardlinks_resolve(dev, &links);
	EXPECT_EQ(l1->variant.hardlink.equiv_obj, child);
	EXPECT_EQ(l2->variant.hardlink.equiv_obj, nullptr);
	EXPECT_EQ(yaffs_object_link_count(child), 2);
	// The list head is on the stack: a link left on it, resolved or not, would point into a dead
	// frame after the test.
	EXPECT_TRUE(list_empty(&links));
	// The id -1 asks for a fresh one. An object of unknown type has no deletion of its own, so the
	// answer is 0.
	EXPECT_EQ(yaffs_object_delete(yaffs_object_new(dev, -1, YAFFS_OBJECT_TYPE_UNKNOWN)), 0);
}

}  // namespace
}  // namespace yaffs_test
