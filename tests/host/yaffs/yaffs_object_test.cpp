// Objects: fresh ids, the hash, the special directories, names and their
// checksum, lookups by name, deferred release, the VFS queries, and the
// low-level initialisation's checks.
#include <set>

#include "fs.h"
#include "slab.h"
#include "yaffs_fixture.h"

namespace yaffs_test {
namespace {

// Each test gets a freshly set up device. The check sits in SetUp because a fatal failure there
// keeps the test body from running on a null device.
struct object_test : ::testing::Test {
	ram_device d{yaffs2_config()};
	void SetUp() override { ASSERT_NE(d.rd, nullptr); }
};

// The four directories exist in RAM from the mount on and have no header on flash. Only lost+found
// has a parent, so it is the one that can be found by name under the root.
TEST_F(object_test, SpecialDirectories)
{
	yaffs_dev *dev = d.dev();
	struct row {
		yaffs_object *obj;
		u32 id;
		u32 mode;
		yaffs_object *parent;
	} rows[] = {
		{dev->root_dir, 1, S_IFDIR | 0755, nullptr},
		{dev->lost_found_dir, 2, S_IFDIR | 0700, dev->root_dir},
		{dev->unlinked_dir, 3, S_IFDIR, nullptr},
		{dev->deleted_dir, 4, S_IFDIR, nullptr},
	};
	for (const row &r : rows) {
		ASSERT_NE(r.obj, nullptr);
		EXPECT_EQ(r.obj->obj_id, r.id);
		EXPECT_EQ(r.obj->mode, r.mode) << r.id;
		EXPECT_EQ(r.obj->parent, r.parent) << r.id;
		EXPECT_TRUE(r.obj->fake) << r.id;
		EXPECT_FALSE(r.obj->rename_allowed || r.obj->unlink_allowed) << r.id;
		EXPECT_EQ(r.obj->hdr_chunk, 0) << "nothing written for " << r.id;
		EXPECT_EQ(yaffs_find_by_number(dev, r.id), r.obj);
	}
	// Covers the whole mount: setting up an erased chip programs no page.
	EXPECT_EQ(dev->n_page_writes, 0u);
}

TEST_F(object_test, FreshIdsAreBucketPlusMultiplesOf256)
{
	yaffs_dev *dev = d.dev();
	std::set<u32> ids;
	// Enough objects that every bucket is looked at many times over.
	for (int i = 0; i < 256 * 6; i++) {
		// An id of -1 asks for a fresh one instead of naming it.
		yaffs_object *obj = yaffs_object_new(dev, -1, YAFFS_OBJECT_TYPE_SPECIAL);
		ASSERT_NE(obj, nullptr);
		EXPECT_GE(obj->obj_id, 256u) << "never 1-4";
		// insert reports false in second when the id was already in the set.
		EXPECT_TRUE(ids.insert(obj->obj_id).second) << "id " << obj->obj_id << " given twice";
		EXPECT_EQ(obj->parent, dev->lost_found_dir) << "a new object waits in lost+found";
	}
	// The four special directories count as objects too: 4 + 1536 = 1540.
	EXPECT_EQ(dev->n_objects, 4 + 256 * 6);
	// Each bucket holds its ids in steps of 256.
	int max_count = 0;
	// 1536 new objects over 256 buckets make 6 for each on average. The limit of 8 leaves room for
	// a choice that doesn't compare all the buckets.
	for (auto &b : dev->object_buckets)
		max_count = b.count > max_count ? b.count : max_count;
	EXPECT_LE(max_count, 8) << "the emptiest of the buckets looked at is chosen";
	for (u32 id : ids)
		EXPECT_EQ(yaffs_find_by_number(dev, id)->obj_id % 256, id % 256);
}

// The checksum only narrows a search down; the names themselves decide. Both files here share a
// checksum and must still live side by side.
TEST_F(object_test, NamesShareChecksumsBeyond126CharactersYetDiffer)
{
	// The names differ only in their 127th character, x against y; the last one is the same in
	// both.
	std::string a(126, 'n'), b(126, 'n');
	a += "xA";
	b += "yA";
	EXPECT_EQ(yaffs_name_sum(a.c_str()), yaffs_name_sum(b.c_str())) << "the 127th character takes no part";
	// A character's place counts as well as its value; a plain sum would be equal for these two.
	EXPECT_NE(yaffs_name_sum("ab"), yaffs_name_sum("ba"));
	EXPECT_EQ(yaffs_name_sum("ABC"), yaffs_name_sum("abc")) << "blind to letter case";
	EXPECT_EQ(yaffs_name_sum(nullptr), 0);

	yaffs_object *fa = yaffs_create_file(d.root(), a.c_str(), S_IFREG | 0644, 0, 0);
	yaffs_object *fb = yaffs_create_file(d.root(), b.c_str(), S_IFREG | 0644, 0, 0);
	ASSERT_NE(fa, nullptr);
	ASSERT_NE(fb, nullptr) << "a different name, whatever its checksum";
	EXPECT_EQ(yaffs_find_by_name(d.root(), a.c_str()), fa);
	EXPECT_EQ(yaffs_find_by_name(d.root(), b.c_str()), fb);
	// A third name with the same checksum as both files. A lookup that trusted the checksum would
	// return one of them.
	EXPECT_EQ(yaffs_find_by_name(d.root(), (std::string(126, 'n') + "zA").c_str()), nullptr);
}

// The checksum ignores letter case but the comparison after it does not, so \"hello\" passes the
// first step and fails the second. Names that are a prefix or an extension of another must fail
// too.
TEST_F(object_test, LookupsByName)
{
	yaffs_object *f = yaffs_create_file(d.root(), "Hello", S_IFREG | 0644, 0, 0);
	ASSERT_NE(f, nullptr);
	struct row {
		const char *name;
		yaffs_object *found;
	} rows[] = {
		{"Hello", f},
		{"hello", nullptr},  // same checksum, another name
		{"lost+found", d.dev()->lost_found_dir},
		{"LOST+FOUND", nullptr},
		{"Hell", nullptr},
		{"Hello2", nullptr},
	};
	for (const row &r : rows)
		EXPECT_EQ(yaffs_find_by_name(d.root(), r.name), r.found) << r.name;
	// A null name finds nothing and must not be followed.
	EXPECT_EQ(yaffs_find_by_name(d.root(), nullptr), nullptr);
}

TEST_F(object_test, NamesLongAndShortAndMissing)
{
	// These names lie on either side of the limit: 15 characters are kept in the object's record,
	// 16 are not.
	yaffs_object *short_one = yaffs_create_file(d.root(), "fifteen_chars_x", S_IFREG, 0, 0);
	yaffs_object *long_one = yaffs_create_file(d.root(), "sixteen_chars_xy", S_IFREG, 0, 0);
	ASSERT_TRUE(short_one && long_one);
	EXPECT_STREQ(short_one->short_name, "fifteen_chars_x");
	EXPECT_STREQ(long_one->short_name, "") << "longer names are read from the header";
	char name[256];
	// Taken after both files are made, so that only the name queries can move the counter.
	u32 reads = d.dev()->n_page_reads;
	EXPECT_EQ(yaffs_object_get_name(short_one, name, sizeof(name)), 15);
	EXPECT_EQ(d.dev()->n_page_reads, reads) << "answered from RAM";
	EXPECT_EQ(yaffs_object_get_name(long_one, name, sizeof(name)), 16);
	EXPECT_STREQ(name, "sixteen_chars_xy");
	EXPECT_GT(d.dev()->n_page_reads, reads);

	yaffs_object *unnamed = yaffs_object_new(d.dev(), -1, YAFFS_OBJECT_TYPE_SPECIAL);
	// An empty name with no header to read one from makes the query build a name from the id.
	yaffs_object_set_name(unnamed, "");
	EXPECT_EQ(yaffs_object_get_name(unnamed, name, sizeof(name)), static_cast<int>(std::string(name).size()));
	EXPECT_EQ(std::string(name), "obj" + std::to_string(unnamed->obj_id));
	// A buffer of 5 holds four characters and the terminator, and the length returned is that of
	// the cut name.
	EXPECT_EQ(yaffs_object_get_name(d.dev()->lost_found_dir, name, 5), 4) << "cut to the buffer";
	EXPECT_STREQ(name, "lost");
}

// While an inode refers to the object its record must stay in memory, though lookups no longer
// find it. The second call is what releases the record.
TEST_F(object_test, FreeingAnObjectWithAnInodeWaitsForIt)
{
	yaffs_dev *dev = d.dev();
	yaffs_object *obj = yaffs_object_new(dev, -1, YAFFS_OBJECT_TYPE_SPECIAL);
	u32 id = obj->obj_id;
	// Not a real inode. Freeing may only test the pointer against null; following it would crash.
	obj->inode = reinterpret_cast<inode_cache *>(0x1234);
	// A new object hangs in lost+found, and has to leave that list before it is freed.
	yaffs_dir_remove_child(obj);
	int objects = dev->n_objects;
	yaffs_object_free(obj);
	EXPECT_TRUE(obj->deferred_free);
	EXPECT_EQ(yaffs_find_by_number(dev, id), nullptr) << "counts as gone";
	EXPECT_EQ(dev->n_objects, objects) << "the record stays";
	// Releases the record although the inode field is still set; the caller decides when the inode
	// has let go.
	yaffs_object_free_deferred(obj);
	EXPECT_EQ(dev->n_objects, objects - 1);
	// The allocator's books must balance: a record it has created is either free or in use.
	EXPECT_EQ(dev->allocator->n_free_objects, dev->allocator->n_objects_created - dev->n_objects);
}

TEST_F(object_test, QueriesOfTheVfsGlue)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG | 0644, 0, 0);
	yaffs_object *dir = yaffs_create_dir(d.root(), "d", S_IFDIR | 0755, 0, 0);
	yaffs_object *sym = yaffs_create_symlink(d.root(), "s", S_IFLNK | 0777, 0, 0, "target/path");
	yaffs_object *fifo = yaffs_create_special(d.root(), "p", S_IFIFO | 0600, 0, 0, 0);
	yaffs_object *sock = yaffs_create_special(d.root(), "k", S_IFSOCK | 0600, 0, 0, 0);
	yaffs_object *chr = yaffs_create_special(d.root(), "c", S_IFCHR | 0600, 0, 0, 0x0501);
	// Making a link returns the object it leads to, not the link's own, so the link has to be
	// looked up by name.
	ASSERT_EQ(yaffs_create_link(d.root(), "l", f), f);
	yaffs_object *link = yaffs_find_by_name(d.root(), "l");
	ASSERT_TRUE(f && dir && sym && fifo && sock && chr && link);

	// The numbers are the file type bits of the mode shifted down by 12: S_IFREG, 0100000 in
	// octal, gives 8.
	EXPECT_EQ(yaffs_object_dirent_type(f), 8u);
	EXPECT_EQ(yaffs_object_dirent_type(dir), 4u);
	EXPECT_EQ(yaffs_object_dirent_type(sym), 10u);
	EXPECT_EQ(yaffs_object_dirent_type(fifo), 1u);
	EXPECT_EQ(yaffs_object_dirent_type(sock), 12u);
	EXPECT_EQ(yaffs_object_dirent_type(chr), 2u);
	// A hard link answers with the type of its target, as it does with the inode number further
	// down.
	EXPECT_EQ(yaffs_object_dirent_type(link), 8u);
	// A symlink is as long as its target: \"target/path\" has 11 characters. A directory reports
	// one chunk of 2048 bytes.
	EXPECT_EQ(yaffs_object_length(sym), 11);
	EXPECT_EQ(yaffs_object_length(dir), 2048);
	// The file's own name and the one link.
	EXPECT_EQ(yaffs_object_link_count(f), 2);
	EXPECT_EQ(yaffs_object_inode_number(link), f->obj_id);
	EXPECT_EQ(chr->rdev, 0x0501u);
	char *alias = yaffs_symlink_alias_copy(sym);
	EXPECT_STREQ(alias, "target/path");
	kfree(alias);
	// Something that is no symlink gives an allocated empty string and not null, so the caller
	// frees it in the same way.
	alias = yaffs_symlink_alias_copy(f);
	EXPECT_STREQ(alias, "");
	kfree(alias);
	char *clone = yaffs_string_clone(std::string(200, 'x').c_str());
	EXPECT_EQ(std::string(clone).size(), 159u) << "at most 159 characters";
	kfree(clone);
}

// Mounts one chip per row. A refused setup leaves rd null and must name the geometry in the log,
// so a failure for some other reason doesn't pass.
TEST(YaffsLowLevel, GeometryAndHooksAreChecked)
{
	struct row {
		int version;
		u32 page;
		int inband;
		int reserved;
		u32 blocks;
		bool ok;
		const char *what;
	} rows[] = {
		{2, 2048, 0, 5, 32, true, "the large chip"},
		{2, 512, 0, 5, 32, false, "YAFFS2 needs 1024-byte chunks without in-band tags"},
		{2, 512, 1, 5, 32, true, "in-band tags on small pages"},
		{1, 512, 1, 5, 32, false, "YAFFS1 has no in-band tags"},
		{2, 2048, 0, 1, 32, false, "at least 2 reserved blocks"},
		{2, 2048, 0, 5, 8, false, "more blocks than the reserve needs"},
	};
	for (const row &r : rows) {
		yaffs_ram_config c = r.version == 2 ? yaffs2_config(r.blocks, 16) : yaffs1_config(r.blocks);
		c.page_size = r.page;
		// The spare area follows the page size, as on real chips: 16 bytes for 512, otherwise 64.
		c.oob_size = r.page == 512 ? 16 : 64;
		c.inband_tags = r.inband;
		c.reserved_blocks = r.reserved;
		fakes::clear_kernel_log();
		ram_device dev(c);
		EXPECT_EQ(dev.rd != nullptr, r.ok) << r.what;
		if (!r.ok)
			EXPECT_TRUE(log_has("NAND geometry problems")) << r.what << ": " << fakes::kernel_log();
	}
}

// Flash blocks 0 to 15 become internal blocks 1 to 16, and chunks move by one block, 16. Internal
// chunk 0 is then never a real one, so it can stand for no chunk, as hdr_chunk does.
TEST(YaffsLowLevel, FirstBlockZeroShiftsTheInternalNumbers)
{
	ram_device d(yaffs2_config(16, 16));
	ASSERT_NE(d.rd, nullptr);
	yaffs_dev *dev = d.dev();
	EXPECT_EQ(dev->int_first_block, 1);
	EXPECT_EQ(dev->int_last_block, 16);
	EXPECT_EQ(dev->block_offset, 1);
	EXPECT_EQ(dev->chunk_offset, 16);
	EXPECT_EQ(dev->n_erased_blocks, 16);
	// Nothing is written yet, so all 16 x 16 = 256 chunks are free.
	EXPECT_EQ(dev->n_free_chunks, 256);
}

// Six buffers belong to the device. The seventh and eighth are allocated on demand, and giving
// them back has to tell them apart from the six.
TEST(YaffsLowLevel, TemporaryBuffersBeyondSixAreAllocated)
{
	ram_device d(yaffs2_config(16, 16));
	yaffs_dev *dev = d.dev();
	u8 *b[8];
	for (auto &p : b)
		p = yaffs_temp_buffer_get(dev);
	// The peak counts both kinds together, 6 + 2 = 8.
	EXPECT_EQ(dev->temp_peak, 8);
	EXPECT_EQ(dev->unmanaged_allocs, 2);
	for (auto &p : b)
		yaffs_temp_buffer_put(dev, p);
	EXPECT_EQ(dev->unmanaged_frees, 2);
	EXPECT_EQ(dev->temp_in_use, 0);
}

}  // namespace
}  // namespace yaffs_test
