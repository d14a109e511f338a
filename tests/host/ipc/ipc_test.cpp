/*
 * Checks how IPC ids combine an index with a sequence, how permission bits are asked for and
 * granted, how a version flag is split from a command, and how message text is stored. The message
 * tests copy text in, measure the linked pieces with piece_sizes, copy the text out again and free
 * the message. Faults and allocation limits are global state in the fakes, so a test switches each
 * one off before its next step.
 */
#include "../kernel_errno.h"

#include <cstring>
#include <vector>

#include "errno.h"
#include "err.h"
#include "fakes.h"
#include "ipc.h"
#include "slab.h"

using namespace quarn;

TEST(IpcIds, IndexAndSequence)
{
	// A recreated object keeps its index and shows a higher sequence.
	EXPECT_EQ(ipc_id_make(5, 0), 5);
	// The sequence counts in steps of 32768: 1 * 32768 + 5 = 32773.
	EXPECT_EQ(ipc_id_make(5, 1), 32773);
	EXPECT_EQ(ipc_id_index(32773), 5);
	EXPECT_EQ(ipc_id_seq(32773), 1);
	// The highest sequence still gives a positive id.
	EXPECT_EQ(ipc_id_make(32767, 65535), 32767 + 65535 * 32768);
	// 65535 * 32768 + 32767 is 2147483647, the largest 32-bit int, so no id turns negative and
	// looks like an error.
	EXPECT_GT(ipc_id_make(32767, 65535), 0);
}

TEST(IpcPerms, RequestedAndGranted)
{
	// Each class of the flag word asks for the same three bits.
	EXPECT_EQ(ipc_perm_requested(0400), 4);
	EXPECT_EQ(ipc_perm_requested(0040), 4);
	// The owner, group and other digits are merged by OR, so 2, 2 and 2 give 2.
	EXPECT_EQ(ipc_perm_requested(0222), 2);
	EXPECT_EQ(ipc_perm_requested(0666 | 0x200), 6);  // IPC_CREAT does not count

	// A single class is picked, owner before group before others, and there is no falling back to
	// a wider one. For mode 0604 a group member is refused although a stranger may read.
	struct Case {
		unsigned mode;
		int flag;
		bool owner, group, allowed;
		const char *what;
	} cases[] = {
		{0600, 0400, true, false, true, "the owner reads 0600"},
		{0600, 0400, false, false, false, "a stranger does not read 0600"},
		{0600, 0400, false, true, false, "nor does the group"},
		{0640, 0400, false, true, true, "the group reads 0640"},
		{0604, 0400, false, true, false, "the group is not the others: 0604"},
		{0604, 0400, false, false, true, "the others read 0604"},
		{0400, 0600, true, false, false, "the owner cannot write 0400"},
		{0, 0, false, false, true, "asking for nothing is always allowed"},
		{0777 | 0x200 | 0x400, 0666, false, false, true, "segment mode bits do not grant"},
		{0x200 | 0x400, 0222, true, false, false, "nor take the place of permission bits"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ipc_mode_grants(static_cast<u16>(c.mode), c.flag, c.owner, c.group), c.allowed) << c.what;
}

TEST(IpcPerms, SplitVersion)
{
	// The word is changed in place: 0x102 returns 0x100 and leaves 2 in cmd.
	int cmd = 2 | 0x100;
	EXPECT_EQ(ipc_split_version(&cmd), 0x100);
	EXPECT_EQ(cmd, 2);
	cmd = 12;
	EXPECT_EQ(ipc_split_version(&cmd), 0);
	EXPECT_EQ(cmd, 12);
}

namespace {

std::vector<size_t> piece_sizes(const ipc_msg *msg)
{
	// Taking the header off the allocated size gives the text bytes of a piece. The exact figures
	// expected below rely on ksize reporting the size that was asked for.
	std::vector<size_t> sizes{ksize(msg) - sizeof(ipc_msg)};
	for (const ipc_msg_segment *s = msg->next; s; s = s->next)
		sizes.push_back(ksize(s) - sizeof(ipc_msg_segment));
	return sizes;
}

user_ptr<const void> uconst(const void *p) { return user_ptr<const void>(reinterpret_cast<uintptr_t>(p)); }
user_ptr<void> uptr(void *p) { return user_ptr<void>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

TEST(IpcMsg, StoredInPagePieces)
{
	std::vector<char> text(10000);
	for (size_t i = 0; i < text.size(); i++)
		text[i] = static_cast<char>(i * 7);
	ipc_msg *msg = ipc_msg_copy_in(uconst(text.data()), text.size());
	ASSERT_FALSE(IS_ERR(msg));
	// With 4096-byte pages the headers take 24 bytes in the first piece and 4 in the later ones.
	// The rest is 10000 - 4072 - 4092 = 1836.
	EXPECT_EQ(piece_sizes(msg), (std::vector<size_t>{4072, 4092, 1836}));
	msg->size = 10000;

	std::vector<char> out(10000, 0);
	EXPECT_EQ(ipc_msg_copy_out(uptr(out.data()), msg, out.size()), 0);
	EXPECT_EQ(out, text);
	// A shorter read copies only its length.
	std::vector<char> part(5000, 'x');
	// The extra byte after the 5000 is a marker that a copy running too far would overwrite.
	part.push_back('!');
	EXPECT_EQ(ipc_msg_copy_out(uptr(part.data()), msg, 5000), 0);
	EXPECT_EQ(std::memcmp(part.data(), text.data(), 5000), 0);
	EXPECT_EQ(part[5000], '!');
	ipc_msg_free(msg);
}

TEST(IpcMsg, EdgeSizes)
{
	// The sizes sit on either side of each piece boundary: 4073 needs a second piece for one byte,
	// and 8192 leaves 28 for a third.
	struct Case {
		size_t size;
		std::vector<size_t> pieces;
	} cases[] = {
		{0, {0}},
		{4072, {4072}},
		{4073, {4072, 1}},
		{4072 + 4092, {4072, 4092}},
		{8192, {4072, 4092, 28}},
	};
	std::vector<char> text(8192, 'a');
	for (const Case &c : cases) {
		ipc_msg *msg = ipc_msg_copy_in(uconst(text.data()), c.size);
		ASSERT_FALSE(IS_ERR(msg)) << c.size;
		EXPECT_EQ(piece_sizes(msg), c.pieces) << c.size;
		ipc_msg_free(msg);
	}
}

TEST(IpcMsg, FaultsAndShortMemory)
{
	std::vector<char> text(9000, 'b');
	// A bad byte in the second segment: the whole message fails.
	auto base = reinterpret_cast<uintptr_t>(text.data());
	// Offset 8500 lies past 4072 + 4092 = 8164, in the third piece, so two filled pieces already
	// exist when the copy fails.
	fakes::set_user_fault_range(base + 8500, base + 8501);
	ipc_msg *msg = ipc_msg_copy_in(uconst(text.data()), text.size());
	EXPECT_EQ(PTR_ERR(msg), -EFAULT);
	fakes::clear_user_fault_range();

	// The third piece cannot be had.
	fakes::fail_allocations_after(2);
	msg = ipc_msg_copy_in(uconst(text.data()), text.size());
	EXPECT_EQ(PTR_ERR(msg), -ENOMEM);
	fakes::fail_allocations_after(-1);

	// A fault on the way out is reported.
	msg = ipc_msg_copy_in(uconst(text.data()), text.size());
	ASSERT_FALSE(IS_ERR(msg));
	std::vector<char> out(9000);
	auto obase = reinterpret_cast<uintptr_t>(out.data());
	// Offset 4100 is in the second piece, so the copy out fails after the first has gone through.
	// The message stays the caller's to free.
	fakes::set_user_fault_range(obase + 4100, obase + 4101);
	EXPECT_EQ(ipc_msg_copy_out(uptr(out.data()), msg, out.size()), -1);
	fakes::clear_user_fault_range();
	ipc_msg_free(msg);
}
