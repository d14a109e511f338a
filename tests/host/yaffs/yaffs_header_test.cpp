// Object headers on flash, the attributes they record, lazy loading, and
// the extended-attribute store with its operations.
#include <cstring>

#include "errno.h"
#include "fake_yaffs_env.h"
#include "fs.h"
#include "vfs.h"
#include "yaffs_fixture.h"

namespace yaffs_test {
namespace {

// Checks what object headers look like on flash and how the extended attributes stored behind them
// behave. A test changes an object through the file system's calls, then reads the page at
// hdr_chunk back from the simulated chip and compares its fields and tags, so it sees what was
// written and not what memory holds. The page and tags land in the fixture's chunk and tags
// members. Each call of header() overwrites both, so a pointer it returned earlier then shows the
// new page. The last test works on a bare byte area without a device.
struct header_test : ::testing::Test {
	ram_device d{yaffs2_config(32, 16)};
	std::vector<u8> chunk;
	yaffs_tags tags = {};
	void SetUp() override { ASSERT_NE(d.rd, nullptr); }
	// The object's current header as flash holds it.
	const yaffs_obj_hdr *header(yaffs_object *obj)
	{
		chunk.assign(d.dev()->chunk_total_bytes, 0);
		EXPECT_EQ(yaffs_nand_read_chunk(d.dev(), obj->hdr_chunk, chunk.data(), &tags), YAFFS_OK);
		return reinterpret_cast<const yaffs_obj_hdr *>(chunk.data());
	}
};

TEST_F(header_test, AFilesHeaderAndItsTags)
{
	// The clock is faked, so the creation time in the header can be compared exactly.
	fake_yaffs::wall_seconds = 4242;
	yaffs_object *f = yaffs_create_file(d.root(), "name", S_IFREG | 0640, 7, 8);
	ASSERT_NE(f, nullptr);
	const yaffs_obj_hdr *oh = header(f);
	// Type 1 is a file, and parent 1 is the root directory.
	EXPECT_EQ(oh->type, 1u);
	EXPECT_EQ(oh->parent_id, 1u);
	// Fields that do not apply to a file keep all bits set, as erased flash has them: old_sum,
	// pad, equiv_id (-1), alias and reserved. The size and the shadow and shrink fields are
	// written as 0 instead.
	EXPECT_EQ(oh->old_sum, 0xFFFF);
	EXPECT_STREQ(oh->name, "name");
	EXPECT_EQ(oh->pad, 0xFFFF);
	EXPECT_EQ(oh->mode, S_IFREG | 0640u);
	EXPECT_EQ(oh->uid, 7u);
	EXPECT_EQ(oh->gid, 8u);
	EXPECT_EQ(oh->mtime, 4242u);
	EXPECT_EQ(oh->file_size_low, 0u);
	EXPECT_EQ(oh->file_size_high, 0u);
	EXPECT_EQ(oh->equiv_id, -1);
	EXPECT_EQ(static_cast<u8>(oh->alias[0]), 0xFF);
	EXPECT_EQ(oh->reserved, 0xFFFFFFFFu);
	EXPECT_EQ(oh->shadows_id, 0);
	EXPECT_EQ(oh->is_shrink, 0u);
	// The attribute store starts right behind the 512-byte header. An erased first byte means that
	// no record was ever put there.
	EXPECT_EQ(chunk[512], 0xFF) << "an empty attribute store";
	EXPECT_EQ(tags.chunk_id, 0u);
	EXPECT_EQ(tags.obj_id, f->obj_id);
	// The extra tags repeat parent, type and size, so a scan can build the object without reading
	// the header page. They must agree with the header.
	EXPECT_EQ(tags.has_extra, 1u);
	EXPECT_EQ(tags.extra_parent_id, 1u);
	EXPECT_EQ(tags.extra_obj_type, 1u);
	EXPECT_FALSE(f->dirty);
}

TEST_F(header_test, NamesInTheHeader)
{
	std::string long_name(255, 'q');
	yaffs_object *f = yaffs_create_file(d.root(), long_name.c_str(), S_IFREG, 0, 0);
	ASSERT_NE(f, nullptr);
	const yaffs_obj_hdr *oh = header(f);
	// The name field has 256 bytes, and a copy stops at 254 characters, so even a name of 255 ends
	// in zeros.
	EXPECT_EQ(std::string(oh->name), long_name.substr(0, 254)) << "254 characters are written";
	EXPECT_EQ(oh->name[254], 0);
	EXPECT_EQ(oh->name[255], 0);

	// A rewrite without a name keeps the name.
	int before = f->hdr_chunk;
	// Passing no name means keep the old one. The full name has to come from the previous header
	// on flash, which is why a rewrite reads that page first.
	ASSERT_GT(yaffs_object_header_write(f, nullptr, 0, 0, 0, nullptr), 0);
	EXPECT_NE(f->hdr_chunk, before);
	EXPECT_EQ(std::string(header(f)->name), long_name.substr(0, 254));

	// An object written first without a name has an all-zero name field.
	yaffs_object *anon = yaffs_object_new(d.dev(), -1, YAFFS_OBJECT_TYPE_SPECIAL);
	yaffs_object_set_name(anon, nullptr);
	ASSERT_GT(yaffs_object_header_write(anon, nullptr, 0, 0, 0, nullptr), 0);
	oh = header(anon);
	for (int i = 0; i < 256; i++)
		ASSERT_EQ(oh->name[i], 0) << i;
	// With the short name cleared and the name on flash empty, nothing is left to answer with but
	// a name made from the object's number.
	memset(anon->short_name, 0, sizeof(anon->short_name));
	char name[256];
	yaffs_object_get_name(anon, name, sizeof(name));
	EXPECT_EQ(std::string(name), "obj" + std::to_string(anon->obj_id));
}

TEST_F(header_test, KindsRecordTheirOwnFields)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	yaffs_object *sym = yaffs_create_symlink(d.root(), "s", S_IFLNK | 0777, 0, 0, std::string(200, 'a').c_str());
	yaffs_create_link(d.root(), "l", f);
	yaffs_object *link = yaffs_find_by_name(d.root(), "l");
	yaffs_object *dev_node = yaffs_create_special(d.root(), "b", S_IFBLK | 0600, 0, 0, 0x0803);
	ASSERT_TRUE(f && sym && link && dev_node);

	const yaffs_obj_hdr *oh = header(sym);
	// The target of 200 characters is cut to 159, which leaves room for the ending zero in the
	// 160-byte field.
	EXPECT_EQ(std::string(oh->alias), std::string(159, 'a')) << "159 characters and a zero";
	// Only files record a size; for a symlink the low word stays all ones.
	EXPECT_EQ(oh->file_size_low, 0xFFFFFFFFu);
	oh = header(link);
	EXPECT_EQ(oh->type, 4u);
	// A hard link holds no data of its own. It names its target by number, in the header and again
	// in the extra tags.
	EXPECT_EQ(oh->equiv_id, static_cast<s32>(f->obj_id));
	EXPECT_EQ(tags.extra_equiv_id, f->obj_id);
	oh = header(dev_node);
	EXPECT_EQ(oh->rdev, 0x0803u);

	// A big file: the size in two words, the plain tags form.
	f->variant.file.file_size = (3ll << 30) + 5;
	ASSERT_GT(yaffs_object_header_write(f, nullptr, 0, 0, 0, nullptr), 0);
	oh = header(f);
	EXPECT_EQ(oh->file_size_low, (3u << 30) + 5);
	EXPECT_EQ(oh->file_size_high, 0u);
	EXPECT_EQ(yaffs_header_file_size(oh), (3ll << 30) + 5);
	EXPECT_EQ(tags.has_extra, 0u) << "a file of 2 GiB or more: the plain form";
	f->variant.file.file_size = 0;

	// In the deleted directory a file records size 0.
	f->variant.file.file_size = 5000;
	yaffs_dir_add_child(d.dev()->deleted_dir, f);
	ASSERT_GT(yaffs_object_header_write(f, nullptr, 0, 0, 0, nullptr), 0);
	oh = header(f);
	// The 5000 bytes still stand in memory. The header records 0 because of the directory the file
	// is in, whose number is 4.
	EXPECT_EQ(yaffs_header_file_size(oh), 0);
	EXPECT_EQ(tags.extra_file_size, 0);
	EXPECT_EQ(oh->parent_id, 4u);
}

TEST(YaffsHeader, SizesWithoutTheHighWord)
{
	yaffs_obj_hdr oh;
	// Filling with 0xFF stands for a header written without a high word. The low word 0x80000000
	// must then be read as 2147483648 and not as a negative number.
	memset(&oh, 0xFF, sizeof(oh));
	oh.file_size_low = 0x80000000;
	EXPECT_EQ(yaffs_header_file_size(&oh), 0x80000000ll) << "high word 0xFFFFFFFF: a 32-bit size";
	oh.file_size_high = 1;
	// With a real high word the two are joined: 1 << 32 plus 0x80000000 is 0x180000000.
	EXPECT_EQ(yaffs_header_file_size(&oh), 0x180000000ll);
	yaffs_header_set_file_size(&oh, 0x123456789ll);
	EXPECT_EQ(oh.file_size_high, 1u);
	EXPECT_EQ(oh.file_size_low, 0x23456789u);
}

TEST_F(header_test, FakeObjectsGetNoHeaderUnlessForced)
{
	// 0 means that nothing was written and nothing went wrong, so callers must tell it from a
	// negative error and from a chunk number above 0.
	EXPECT_EQ(yaffs_object_header_write(d.dev()->lost_found_dir, nullptr, 0, 0, 0, nullptr), 0);
	EXPECT_EQ(d.dev()->lost_found_dir->hdr_chunk, 0);
	EXPECT_GT(yaffs_object_header_write(d.dev()->root_dir, nullptr, 0, 0, 0, nullptr), 0) << "the root always";
	EXPECT_GT(yaffs_object_header_write(d.dev()->lost_found_dir, nullptr, 1, 0, 0, nullptr), 0) << "forced";
}

TEST_F(header_test, SettingAttributes)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG | 0644, 0, 0);
	attr_change_request attr = {};
	// The bits in valid choose which fields are taken; a field without its bit is ignored.
	attr.valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
	attr.mode = S_IFREG | 0600;
	attr.uid = 11;
	attr.gid = 12;
	attr.atime.tv_sec = 100;
	attr.mtime.tv_sec = 200;
	attr.ctime.tv_sec = 300;
	EXPECT_EQ(yaffs_set_attribs(f, &attr), YAFFS_OK);
	// No flush comes before this read, so yaffs_set_attribs itself must have written the new
	// header.
	const yaffs_obj_hdr *oh = header(f);
	EXPECT_EQ(oh->mode, S_IFREG | 0600u);
	EXPECT_EQ(oh->uid, 11u);
	EXPECT_EQ(oh->gid, 12u);
	EXPECT_EQ(oh->atime, 100u);
	EXPECT_EQ(oh->mtime, 200u);
	EXPECT_EQ(oh->ctime, 300u);
}

// A change that cannot be written is reported: chmod and truncate on a
// flash that takes no more chunks fail, and flash keeps the old header.
TEST_F(header_test, AttributeChangesThatDoNotReachFlashFail)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG | 0644, 0, 0);
	std::vector<u8> data = pattern(5000, 1);
	ASSERT_EQ(yaffs_file_write_data(f, data.data(), 0, 5000, 1), 5000);
	ASSERT_EQ(yaffs_file_flush_object(f, 0, 0, 0), YAFFS_OK);
	int old_header = f->hdr_chunk;

	unsigned int attempts = yaffs_wr_attempts;
	yaffs_wr_attempts = 2;
	// From here each program on the chip fails until the faults are cleared; reads still work.
	add_fault(d.chip(), RAM_MTD_OP_PROGRAM, RAM_MTD_ANY_UNIT, -EIO, -1);
	attr_change_request attr = {};
	attr.valid = ATTR_MODE;
	attr.mode = S_IFREG | 0600;
	EXPECT_EQ(yaffs_set_attribs(f, &attr), YAFFS_FAIL) << "chmod";
	EXPECT_EQ(f->hdr_chunk, old_header);
	// Replaces the mode bit instead of adding to it, so this call fails for the truncation alone.
	// 3000 lies inside chunk 2, which would have to be rewritten.
	attr.valid = ATTR_SIZE;
	attr.size = 3000;
	EXPECT_EQ(yaffs_set_attribs(f, &attr), YAFFS_FAIL) << "truncate";
	ram_mtd_clear_faults(d.chip());
	yaffs_wr_attempts = attempts;
	EXPECT_EQ(header(f)->mode, S_IFREG | 0644u) << "flash still has the old header";
	EXPECT_EQ(f->hdr_chunk, old_header);
}

// Details from a header that cannot be read are not loaded: the object
// stays unloaded, the caller sees -EIO, and no header is written from it.
TEST_F(header_test, LazyLoadingOfAnUnreadableHeader)
{
	yaffs_object *f = yaffs_create_file(d.root(), "a_long_file_name", S_IFREG | 0604, 3, 4);
	ASSERT_NE(f, nullptr);
	// As a scan leaves an object it built from the tags alone.
	f->lazy_loaded = 1;
	f->mode = 0;
	f->uid = f->gid = 0;
	memset(f->short_name, 0, sizeof(f->short_name));
	int hdr = f->hdr_chunk;
	add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(d.dev(), hdr), -EBADMSG, 3);
	EXPECT_EQ(yaffs_lazy_load_details(f), -EIO);
	EXPECT_TRUE(f->lazy_loaded);
	EXPECT_EQ(f->mode, 0u) << "nothing taken from the unreadable header";
	// The write has to load the details first. Going on without them would put mode 0, owner 0 and
	// an empty name on flash and lose the real ones for good.
	EXPECT_LT(yaffs_object_header_write(f, nullptr, 0, 0, 0, nullptr), 0);
	EXPECT_EQ(f->hdr_chunk, hdr) << "no header written from unloaded details";
	ram_mtd_clear_faults(d.chip());
	// A failed load must leave the object ready for another try; once the page reads again, mode,
	// owner and name all come back from it.
	EXPECT_EQ(yaffs_lazy_load_details(f), 0);
	EXPECT_FALSE(f->lazy_loaded);
	EXPECT_EQ(f->mode, S_IFREG | 0604u);
	EXPECT_EQ(f->uid, 3u);
	char name[256];
	yaffs_object_get_name(f, name, sizeof(name));
	EXPECT_STREQ(name, "a_long_file_name");
}

// A header rewrite whose previous header the flash cannot deliver carries
// nothing of what the read left: the name is the one the object answers to
// and the attribute store starts empty.
TEST_F(header_test, AnUnreadablePreviousHeaderIsWrittenAfresh)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG | 0644, 0, 0);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(yaffs_xattr_set(f, "user.a", "1", 1, 0), 0);
	int hdr = f->hdr_chunk;
	// The fault strikes once, so it hits the read of the previous header and the reads after it
	// succeed.
	add_fault(d.chip(), RAM_MTD_OP_READ, flash_page(d.dev(), hdr), -EBADMSG, 1);
	// Unlike an object that was never loaded, this one has its details in memory, so a correct
	// header can be written without the old page. Only what lives on flash alone, the attributes,
	// is lost.
	int chunk = yaffs_object_header_write(f, nullptr, 0, 0, 0, nullptr);
	ASSERT_GT(chunk, 0);
	EXPECT_TRUE(log_has("unreadable: written afresh")) << fakes::kernel_log();
	ram_mtd_clear_faults(d.chip());
	std::vector<u8> page(d.dev()->chunk_data_bytes);
	ASSERT_EQ(yaffs_nand_read_chunk(d.dev(), chunk, page.data(), nullptr), YAFFS_OK);
	EXPECT_STREQ(reinterpret_cast<yaffs_obj_hdr *>(page.data())->name, "f");
	char v[8];
	EXPECT_EQ(yaffs_xattr_get(f, "user.a", v, sizeof(v)), -ENODATA) << "no attributes from the unreadable header";
}

TEST_F(header_test, ExtendedAttributes)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	char buf[2048];
	EXPECT_EQ(yaffs_xattr_list(f, buf, sizeof(buf)), 0) << "a header that never held any";
	EXPECT_TRUE(f->xattr_known);
	EXPECT_FALSE(f->has_xattr);
	// The first list call found the store empty and remembered that in xattr_known, so the calls
	// below can answer from memory.
	u32 reads = d.dev()->n_page_reads;
	EXPECT_EQ(yaffs_xattr_list(f, buf, sizeof(buf)), 0);
	EXPECT_EQ(yaffs_xattr_get(f, "user.x", buf, sizeof(buf)), -ENODATA);
	EXPECT_EQ(d.dev()->n_page_reads, reads) << "known to have none: no flash read";

	EXPECT_EQ(yaffs_xattr_set(f, "user.a", "hello", 5, 0), 0);
	EXPECT_EQ(yaffs_xattr_set(f, "user.bb", "x", 1, 0), 0);
	EXPECT_TRUE(f->has_xattr);
	EXPECT_EQ(yaffs_xattr_get(f, "user.a", buf, 0), 5) << "size 0 asks for the length";
	EXPECT_EQ(yaffs_xattr_get(f, "user.a", buf, 4), -ERANGE) << "one byte short";
	EXPECT_EQ(yaffs_xattr_get(f, "user.a", buf, 5), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	// The two flags are opposites: CREATE refuses a name that exists, REPLACE one that does not.
	// With 0 either case is accepted.
	EXPECT_EQ(yaffs_xattr_set(f, "user.a", "other", 5, YAFFS_XATTR_CREATE), -EEXIST);
	EXPECT_EQ(yaffs_xattr_set(f, "user.c", "v", 1, YAFFS_XATTR_REPLACE), -ENODATA);
	EXPECT_EQ(yaffs_xattr_remove(f, "user.none"), -ENODATA);
	EXPECT_EQ(yaffs_xattr_set(f, "user.a", "longer value", 12, YAFFS_XATTR_REPLACE), 0);
	EXPECT_EQ(yaffs_xattr_get(f, "user.a", buf, sizeof(buf)), 12);

	// Each name counts with its ending zero: 8 bytes for user.bb and 7 for user.a. A replacement
	// removes the old record and appends the new one, which moves user.a to the end.
	EXPECT_EQ(yaffs_xattr_list(f, buf, sizeof(buf)), 15);
	EXPECT_EQ(std::string(buf, 15), std::string("user.bb\0user.a\0", 15)) << "replaced: now last";
	// After the 8 bytes of user.bb one byte is left and user.a needs 7. The list stops there
	// without an error, so a short buffer gives a short list.
	EXPECT_EQ(yaffs_xattr_list(f, buf, 9), 8) << "only the names that fit";
	// The attributes ride along with every later header.
	yaffs_file_write_data(f, pattern(100, 2).data(), 0, 100, 1);
	// The flush writes a new header page, and the attributes live only in such pages. A header
	// write that did not copy the store would silently drop them.
	ASSERT_EQ(yaffs_file_flush_object(f, 1, 0, 0), YAFFS_OK);
	EXPECT_EQ(yaffs_xattr_get(f, "user.bb", buf, sizeof(buf)), 1);
	EXPECT_EQ(yaffs_xattr_remove(f, "user.bb"), 0);
	EXPECT_EQ(yaffs_xattr_remove(f, "user.a"), 0);
	// Removing the last record also clears the flag, so the next list is empty again.
	EXPECT_FALSE(f->has_xattr);
	EXPECT_EQ(yaffs_xattr_list(f, buf, sizeof(buf)), 0);
}

TEST_F(header_test, TheStoreHoldsUpTo1535BytesOf2048ByteChunks)
{
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	std::vector<u8> value(1521, 'v');
	// A record is a 4-byte length, the name with its zero, and the value: 4 + 11 + 1521 = 1536.
	// That is the whole store behind the header (2048 - 512), and a record must be shorter than
	// the store.
	EXPECT_EQ(yaffs_xattr_set(f, "user.12345", value.data(), 1521, 0), -ENOSPC) << "a record of 1536 bytes";
	EXPECT_EQ(yaffs_xattr_set(f, "user.12345", value.data(), 1520, 0), 0) << "a record of 1535 bytes";
	EXPECT_EQ(yaffs_xattr_get(f, "user.12345", nullptr, 0), 1520);
	EXPECT_EQ(yaffs_xattr_set(f, "user.b", "x", 1, 0), -ENOSPC) << "no room left";
	// The new record takes 1515 bytes and would not fit beside the old one of 1535, so the old one
	// has to be counted as free space.
	EXPECT_EQ(yaffs_xattr_set(f, "user.12345", value.data(), 1500, 0), 0) << "a replacement frees its own room";
}

TEST(YaffsHeader, SmallChunksHoldNoAttributes)
{
	ram_device d(yaffs1_config(16));
	yaffs_object *f = yaffs_create_file(d.root(), "f", S_IFREG, 0, 0);
	ASSERT_NE(f, nullptr);
	char buf[64];
	// The header fills the whole 512-byte chunk, so the store has size 0: setting finds no room,
	// while getting and listing act as for a file without attributes.
	EXPECT_EQ(yaffs_xattr_set(f, "user.a", "v", 1, 0), -ENOSPC);
	EXPECT_EQ(yaffs_xattr_get(f, "user.a", buf, sizeof(buf)), -ENODATA);
	EXPECT_EQ(yaffs_xattr_list(f, buf, sizeof(buf)), 0);
}

// The store as flash may hand it over: bad lengths end the walk.
TEST(YaffsNameValue, MalformedAreasStayInside)
{
	u8 area[64];
	memset(area, 0xFF, sizeof(area));
	// Erased bytes read as the length -1, which no record can have, so the walk ends at once.
	EXPECT_EQ(yaffs_nval_used(area, sizeof(area)), 0) << "an untouched area";
	int len = 64;
	// A length of 64 in an area of 64 is refused just as a record of 1536 bytes is in a store of
	// 1536; taking it would leave no byte behind the record.
	memcpy(area, &len, 4);
	EXPECT_EQ(yaffs_nval_used(area, sizeof(area)), 0) << "a record as long as the area";
	// A length of 10 is 4 bytes for itself and 6 for the name, with nothing left for a zero. The
	// bytes from 10 on are still 0xFF and end the walk.
	len = 10;
	memcpy(area, &len, 4);
	memcpy(area + 4, "abcdef", 6);  // no terminating zero within the record
	EXPECT_EQ(yaffs_nval_find(area, sizeof(area), "abcdef", &len), -ENODATA);
	char list[64];
	// The name is copied only up to the end of its record and given a zero of its own, hence 7
	// bytes for 6 characters.
	EXPECT_EQ(yaffs_nval_list(area, sizeof(area), list, sizeof(list)), 7);
	EXPECT_EQ(std::string(list), "abcdef");
	EXPECT_EQ(yaffs_nval_used(area, 0), 0);
	EXPECT_EQ(yaffs_nval_set(area, 0, "a", "b", 1, 0), -ENOSPC);
}

}  // namespace
}  // namespace yaffs_test
