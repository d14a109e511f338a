// The initramfs unpacker over an in-memory file tree: what each kind of
// entry creates, the archive errors and their texts, pieces that split
// headers, and the two archives of the rootfs initcall.
#include "host_headers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "boot_test_util.h"
#include "fs.h"
#include "sections.h"
#include "setup.h"

using namespace quarn;
using fake_boot::find;

namespace {

// A "newc" archive written by the test itself.
struct cpio_writer {
	std::string out;
	// Gives each entry without an explicit inode number its own, so unrelated entries are not
	// taken for hard links of each other.
	unsigned long next_ino = 1;

	// Writes eight upper-case hex digits, so 8 becomes "00000008"; the ninth byte of the buffer is
	// the closing zero.
	void field(unsigned long v)
	{
		char b[9];
		snprintf(b, sizeof(b), "%08lX", v);
		out += b;
	}
	// Pads relative to the start of out, so a finished archive must itself be placed on a 4-byte
	// boundary.
	void pad()
	{
		while (out.size() % 4)
			out += '\0';
	}
	// name_size: the field as written; by default the name and its zero
	// are written, else the name's bytes exactly as given.
	cpio_writer &entry(const std::string &name, unsigned long mode, const std::string &body = "",
			   unsigned long uid = 0, unsigned long gid = 0, unsigned long mtime = 0,
			   unsigned long nlink = 1, unsigned long ino = 0, unsigned long rmajor = 0,
			   unsigned long rminor = 0, long name_size = -1, const char *magic = "070701")
	{
		// The magic and 13 fields of 8 digits make a 110-byte header. With the name "f" and its
		// zero it ends at 112, so the body follows without padding.
		out += magic;
		field(ino ? ino : next_ino++);
		field(mode);
		field(uid);
		field(gid);
		field(nlink);
		field(mtime);
		field(body.size());
		field(0);  // device of the archived file
		field(0);
		field(rmajor);
		field(rminor);
		// The size counts the closing zero, so "f" is written as 2. An explicit value goes out
		// unchecked, which lets a test write a name field that has no terminator.
		field(name_size < 0 ? name.size() + 1 : static_cast<unsigned long>(name_size));
		field(0);  // checksum
		out += name;
		if (name_size < 0)
			out += '\0';
		pad();
		out += body;
		pad();
		return *this;
	}
	// The entry name that marks the end of a cpio archive.
	cpio_writer &trailer() { return entry("TRAILER!!!", 0); }
};

std::string read_fixture(const std::string &name)
{
	std::ifstream in(std::string(QUARN_FIXTURES) + "/" + name, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// The unpacker writes into its input: each run gets a copy.
const char *unpack(std::string archive)
{
	// Static, so the bytes stay in place after the call, until the next run replaces them.
	static std::string copy;
	copy = std::move(archive);
	return initramfs_unpack(copy.data(), copy.size());
}

// A null message means success. Turning it into "(none)" lets good and bad archives be compared in
// the same way.
std::string result_of(const std::string &archive)
{
	const char *msg = unpack(archive);
	return msg ? msg : "(none)";
}

}  // namespace

class Initramfs : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_boot::reset();
		fakes::clear_kernel_log();
	}
};

TEST_F(Initramfs, EachKindOfEntry)
{
	cpio_writer w;
	// The directory comes first because the fake tree refuses an entry whose parent does not
	// exist.
	w.entry("etc", S_IFDIR | 0755, "", 0, 0, 100)
		.entry("etc/motd", S_IFREG | 0640, "welcome\n", 10, 20, 200)
		.entry("etc/link", S_IFLNK | 0777, "motd", 1, 2, 300)
		.entry("etc/null", S_IFCHR | 0666, "", 0, 0, 400, 1, 0, 1, 3)
		.entry("etc/big", S_IFBLK | 0600, "", 0, 0, 0, 1, 0, 8, 0x123)
		.entry("etc/fifo", S_IFIFO | 0600)
		.trailer();
	ASSERT_EQ(result_of(w.out), "(none)");

	const fake_boot::node *motd = find("etc/motd");
	ASSERT_TRUE(motd);
	EXPECT_EQ(motd->data, "welcome\n");
	EXPECT_EQ(motd->mode, static_cast<u32>(S_IFREG | 0640));
	EXPECT_EQ(motd->uid, 10u);
	EXPECT_EQ(motd->gid, 20u);
	EXPECT_EQ(motd->mtime, 200);

	const fake_boot::node *link = find("etc/link");
	ASSERT_TRUE(link);
	EXPECT_EQ(link->mode & S_IFMT, static_cast<u32>(S_IFLNK));
	EXPECT_EQ(link->data, "motd");
	EXPECT_EQ(link->uid, 1u);
	EXPECT_EQ(link->mtime, 300);

	ASSERT_TRUE(find("etc/null"));
	EXPECT_EQ(find("etc/null")->rdev, 0x103u) << "1:3 in the user encoding";
	EXPECT_EQ(find("etc/null")->mtime, 400);
	ASSERT_TRUE(find("etc/big"));
	// The low minor byte 0x23 stays, major 8 gives 0x800, and the minor's 0x100 moves up 12 bits
	// to 0x100000; together 0x100823.
	EXPECT_EQ(find("etc/big")->rdev, 0x00100823u) << "8:0x123: minor bits 8-11 go to bits 20-23";
	ASSERT_TRUE(find("etc/fifo"));
	EXPECT_EQ(find("etc/fifo")->mode & S_IFMT, static_cast<u32>(S_IFIFO));

	// The directory's time is set last, after its entries were made.
	EXPECT_EQ(find("etc")->mtime, 100);
	EXPECT_EQ(fake_boot::calls().back(), "utime etc 100");
}

TEST_F(Initramfs, HardLinksShareTheFirstEntrysFile)
{
	cpio_writer w;
	// A link count of 2 and the same inode number, 77, tie the two entries together. Only the
	// first carries the body.
	w.entry("a", S_IFREG | 0644, "shared", 0, 0, 0, 2, 77)
		.entry("b", S_IFREG | 0644, "", 0, 0, 0, 2, 77)
		.trailer();
	ASSERT_EQ(result_of(w.out), "(none)");
	ASSERT_TRUE(find("a") && find("b"));
	// Compares node addresses, so a second file with equal contents would not pass.
	EXPECT_EQ(find("a"), find("b")) << "b is a hard link of a";
	EXPECT_EQ(find("b")->data, "shared") << "the second open does not truncate";
}

TEST_F(Initramfs, ArchiveErrors)
{
	cpio_writer good;
	good.entry("f", S_IFREG | 0644, "x").trailer();
	// Differs from a good entry only in its magic, so the magic alone must decide the message.
	cpio_writer old_format;
	old_format.entry("f", S_IFREG | 0644, "x", 0, 0, 0, 1, 0, 0, 0, -1, "070707");
	cpio_writer bad_magic;
	bad_magic.entry("f", S_IFREG | 0644, "x", 0, 0, 0, 1, 0, 0, 0, -1, "070702");

	// In the padding row the good archive ends on a 4-byte boundary, so the zero takes offset 0
	// and the '0' that starts a header falls on offset 1. The two literals are kept apart because
	// "\00" would be read as a single octal escape.
	struct {
		std::string archive;
		const char *message;
		const char *what;
	} cases[] = {
		{good.out, "(none)", "a valid archive"},
		{good.out + std::string(16, '\0') + good.out, "(none)", "archives after zero padding"},
		{std::string("\x1f\x8b\x08\x00", 4), "compression method gzip not configured", "gzip"},
		{std::string("BZh9", 4), "compression method bzip2 not configured", "bzip2"},
		{old_format.out, "incorrect cpio method used: use -H newc option", "old portable cpio"},
		{bad_magic.out, "no cpio magic", "another magic"},
		{"x" + good.out, "junk in compressed archive", "a stray byte before the archive"},
		{good.out + "x", "junk in compressed archive", "one stray byte at the end"},
		{good.out + std::string("\0" "0", 2), "broken padding", "an entry off its 4-byte boundary"},
		{std::string("\xfd\x37\x7a\x58\x5a\x00\x00\x01", 8), "XZ-compressed data is corrupt",
		 "a truncated xz stream"},
	};
	for (auto &c : cases) {
		// Clears away the "f" that an earlier row may have created.
		fake_boot::reset();
		EXPECT_EQ(result_of(c.archive), c.message) << c.what;
	}
}

TEST_F(Initramfs, SymlinkTargetLengths)
{
	cpio_writer w;
	// The two lengths sit on either side of the limit. "after" is found only if the unpacker steps
	// over the whole body of the skipped link.
	w.entry("long", S_IFLNK | 0777, std::string(4097, 't'))
		.entry("max", S_IFLNK | 0777, std::string(4096, 'm'))
		.entry("after", S_IFREG | 0644, "ok")
		.trailer();
	ASSERT_EQ(result_of(w.out), "(none)");
	EXPECT_FALSE(find("long")) << "a 4097-byte target is skipped";
	ASSERT_TRUE(find("max"));
	EXPECT_EQ(find("max")->data.size(), 4096u);
	ASSERT_TRUE(find("after"));
	EXPECT_EQ(find("after")->data, "ok");
}

TEST_F(Initramfs, EntriesThatAreSkipped)
{
	cpio_writer w;
	// In order: a name size of 0, a name of 4096 characters plus its zero, and a socket that
	// carries data. Each body has to be passed over correctly or "kept" would not be reached.
	w.entry("", S_IFREG | 0644, "body of a nameless file", 0, 0, 0, 1, 0, 0, 0, 0)
		.entry(std::string(4096, 'n'), S_IFREG | 0644, "too long a name")
		.entry("sock", S_IFSOCK | 0644, "a node with a body is skipped")
		.entry("kept", S_IFREG | 0644, "kept")
		.trailer();
	ASSERT_EQ(result_of(w.out), "(none)");
	// Counts the tree as well, so a skipped entry created under an unexpected name is noticed.
	EXPECT_EQ(fake_boot::files().size(), 1u);
	ASSERT_TRUE(find("kept"));
	EXPECT_EQ(find("kept")->data, "kept");
}

TEST_F(Initramfs, NameWithoutTerminatorStaysInItsField)
{
	cpio_writer w;
	// The name field says 2 bytes, "ab", without its zero: the name must
	// not run on into the body that follows.
	w.entry("ab", S_IFREG | 0644, "xyz", 0, 0, 0, 1, 0, 0, 0, 2).trailer();
	// Header and name end at byte 112, so no padding separates them from the body; a name that ran
	// on would come out as "abxyz".
	ASSERT_EQ(result_of(w.out), "(none)");
	EXPECT_TRUE(find("a")) << "the name is cut at its last byte";
}

TEST_F(Initramfs, ExistingObjectOfAnotherTypeIsReplaced)
{
	cpio_writer w;
	// The fake open refuses a directory with -EISDIR, so the file can appear only if the directory
	// is removed first.
	w.entry("thing", S_IFDIR | 0755).entry("thing", S_IFREG | 0600, "file now").trailer();
	ASSERT_EQ(result_of(w.out), "(none)");
	ASSERT_TRUE(find("thing"));
	EXPECT_EQ(find("thing")->mode & S_IFMT, static_cast<u32>(S_IFREG));
	EXPECT_EQ(find("thing")->data, "file now");
}

TEST_F(Initramfs, ShortWritesRetryAndFailuresAreReported)
{
	cpio_writer w;
	w.entry("f", S_IFREG | 0644, "0123456789").trailer();
	fake_boot::set_write_limit(3);
	ASSERT_EQ(result_of(w.out), "(none)");
	EXPECT_EQ(find("f")->data, "0123456789") << "partial writes are continued";

	fake_boot::reset();
	// Has to follow the reset, which lifts the limit again. Each write now fails with -ENOSPC.
	fake_boot::set_write_limit(0);
	EXPECT_EQ(result_of(w.out), "write error");
}

TEST_F(Initramfs, XzArchiveIsUnpacked)
{
	ASSERT_EQ(result_of(read_fixture("tree.cpio.xz")), "(none)");
	ASSERT_TRUE(find("etc/hello"));
	EXPECT_EQ(find("etc/hello")->data, "hello from the archive\n");
	EXPECT_EQ(find("etc/hello")->uid, 10u);
	EXPECT_EQ(find("etc/link")->data, "hello");
	EXPECT_EQ(find("dev/null")->rdev, 0x103u);
	EXPECT_EQ(find("dev")->mode, static_cast<u32>(S_IFDIR | 0755)) << "parents are added";
}

TEST_F(Initramfs, HeaderSplitAcrossDecoderPieces)
{
	// The second entry's header straddles the first 4096-byte piece of
	// output; it is a link target too long to create, and the file after
	// it must still be found where it is.
	std::string xz = read_fixture("split.cpio.xz");
	// An unreadable fixture comes back as an empty string; this stops the test before the
	// misleading failures that would follow.
	ASSERT_GT(xz.size(), 32u);
	ASSERT_EQ(result_of(xz), "(none)");
	ASSERT_TRUE(find("big"));
	// With its header and name padded to 116 bytes, this entry ends at 4052. The next header then
	// has 44 bytes in the first piece and 66 in the second.
	EXPECT_EQ(find("big")->data.size(), 3936u);
	EXPECT_FALSE(find("toolong"));
	ASSERT_TRUE(find("after"));
	EXPECT_EQ(find("after")->data, "after the long link\n");
	EXPECT_EQ(find("after")->uid, 5u);
}

TEST_F(Initramfs, TruncatedXzStream)
{
	std::string xz = read_fixture("tree.cpio.xz");
	xz.resize(xz.size() / 2);
	EXPECT_EQ(result_of(xz), "XZ-compressed data is corrupt");
}

TEST_F(Initramfs, CompressedAndRawArchivesMixed)
{
	cpio_writer raw;
	raw.entry("raw", S_IFREG | 0644, "raw data").trailer();
	std::string xz = read_fixture("tree.cpio.xz");
	// Archives start on 4-byte boundaries; zeros may separate them.
	std::string both = raw.out + std::string(8, '\0') + xz;
	// The length of the compressed file decides where the next archive would start, so the
	// boundary is restored before more zeros are added.
	while (both.size() % 4)
		both += '\0';
	both += std::string(8, '\0');
	// The same raw archive again: the unpacker must go back to plain scanning after a compressed
	// stream, and accept a file that already exists.
	both += raw.out;
	ASSERT_EQ(result_of(both), "(none)");
	EXPECT_TRUE(find("raw"));
	EXPECT_TRUE(find("etc/hello"));
}

// Its tests change globals that fake_boot::reset does not touch, so TearDown restores them: a
// zeroed built-in archive counts as empty, and zero addresses mean there is no initrd.
class PopulateRootfs : public Initramfs {
protected:
	void TearDown() override
	{
		memset(initramfs_start, 0, 512);
		initrd_start_addr = initrd_end_addr = 0;
	}
};

TEST_F(PopulateRootfs, BuiltInArchiveErrorStopsTheBoot)
{
	// Two bytes are enough for the format to be recognised; the rest of the 512 bytes stay zero.
	memcpy(initramfs_start, "\x1f\x8b", 2);
	EXPECT_EQ(boot_test::panic_of(initramfs_populate_rootfs),
		  "Kernel panic - not syncing: compression method gzip not configured");
}

TEST_F(PopulateRootfs, InitrdIsUnpackedAfterTheBuiltInArchiveAndFreed)
{
	cpio_writer builtin;
	builtin.entry("dev", S_IFDIR | 0755).entry("dev/console", S_IFCHR | 0600, "", 0, 0, 0, 1, 0, 5, 1).trailer();
	// Must fit in the 512 bytes: the entries take 116 and 124 and the trailer 124, 364 in all. The
	// zeros after them pass as padding.
	memcpy(initramfs_start, builtin.out.data(), builtin.out.size());

	static std::string initrd;
	initrd = read_fixture("tree.cpio.xz");
	initrd_start_addr = reinterpret_cast<unsigned long>(initrd.data());
	initrd_end_addr = initrd_start_addr + initrd.size();
	// Saved beforehand, because the initcall sets both globals to zero and the freed range is
	// compared afterwards.
	unsigned long start = initrd_start_addr, end = initrd_end_addr;

	EXPECT_EQ(initramfs_populate_rootfs(), 0);
	EXPECT_TRUE(find("dev/console"));
	EXPECT_TRUE(find("etc/hello"));
	// An octal escape takes at most three digits, so this is byte 1 followed by '6', the prefix
	// for the info level.
	EXPECT_NE(fakes::kernel_log().find("\0016Unpacking initramfs...\n"), std::string::npos);
	EXPECT_EQ(fake_boot::freed_initrd(),
		  (std::vector<std::pair<unsigned long, unsigned long>>{{start, end}}));
	EXPECT_EQ(initrd_start_addr, 0u);
	EXPECT_EQ(initrd_end_addr, 0u);
}

TEST_F(PopulateRootfs, InitrdErrorIsLoggedAndTheBootGoesOn)
{
	static std::string initrd;
	initrd = "junk!";
	initrd_start_addr = reinterpret_cast<unsigned long>(initrd.data());
	initrd_end_addr = initrd_start_addr + initrd.size();
	EXPECT_EQ(initramfs_populate_rootfs(), 0);
	EXPECT_NE(fakes::kernel_log().find("\0010Initramfs unpacking failed: junk in compressed archive\n"),
		  std::string::npos)
		<< fakes::kernel_log();
	// The memory is given back even though unpacking failed.
	EXPECT_EQ(fake_boot::freed_initrd().size(), 1u);
}

TEST_F(Initramfs, AllocationFailuresStopTheBoot)
{
	cpio_writer dir;
	dir.entry("d", S_IFDIR | 0755).trailer();
	cpio_writer linked;
	linked.entry("a", S_IFREG | 0644, "x", 0, 0, 0, 2, 9).trailer();
	// The count is how many allocations succeed before one fails. The first three are the
	// unpacker's buffers; the fourth is the directory record or the link hash entry, and the fifth
	// is the copy of the directory's name.
	struct {
		std::string archive;
		long allocations_left;
		const char *text;
	} cases[] = {
		{dir.out, 0, "can't allocate buffers"},
		{dir.out, 2, "can't allocate buffers"},
		{dir.out, 3, "can't allocate dir_entry buffer"},
		{dir.out, 4, "can't allocate dir_entry buffer"},  // the name's copy
		{linked.out, 3, "can't allocate link hash entry"},
	};
	for (auto &c : cases) {
		fake_boot::reset();
		fakes::fail_allocations_after(c.allocations_left);
		std::string text = boot_test::panic_of([&] { unpack(c.archive); });
		// Lifted as soon as the run ends, since this fixture has no TearDown to do it.
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(text, std::string("Kernel panic - not syncing: ") + c.text)
			<< c.allocations_left << " allocations succeed";
	}
}
