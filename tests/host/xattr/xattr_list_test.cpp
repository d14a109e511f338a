// The in-memory attribute list: create and replace rules, removal, empty
// values, name listing with the trusted names hidden from the
// unprivileged, and buffer sizes.
#include "../kernel_errno.h"
#include "list.h"
// The host C library names these as macros.
#undef XATTR_CREATE
#undef XATTR_REPLACE
#undef XATTR_SIZE_MAX
#undef XATTR_LIST_MAX
#include "xattr.h"

namespace quarn {
bool fake_cap_sys_admin = true;
// Ignores which capability is asked for, so the flag answers for all of them.
bool capable(int) { return fake_cap_sys_admin; }
}  // namespace quarn

using namespace quarn;

namespace {

struct XattrList : ::testing::Test {
	list_link head;
	void SetUp() override
	{
		INIT_LIST_HEAD(&head);
		// The name-hiding test leaves this false, so each test sets it again.
		fake_cap_sys_admin = true;
	}
	void TearDown() override { xattr_list_free(&head); }
	std::string get(const char *name)
	{
		char buf[64];
		long n = xattr_list_get(&head, name, buf, sizeof buf);
		// An error becomes text such as "<-61>" for -ENODATA, so a failed comparison shows the
		// code. A value is built from its length, as it is stored without a terminator.
		return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, static_cast<size_t>(n));
	}
};

TEST_F(XattrList, CreateReplaceAndRemove)
{
	EXPECT_EQ(0, xattr_list_set(&head, "user.a", "one", 3, XATTR_CREATE));
	EXPECT_EQ(-EEXIST, xattr_list_set(&head, "user.a", "two", 3, XATTR_CREATE)) << "create-only on an existing name";
	EXPECT_EQ("one", get("user.a")) << "the failed create left the value";
	EXPECT_EQ(-ENODATA, xattr_list_set(&head, "user.b", "x", 1, XATTR_REPLACE)) << "replace-only on a missing name";
	EXPECT_EQ(0, xattr_list_set(&head, "user.a", "three", 5, XATTR_REPLACE));
	EXPECT_EQ("three", get("user.a")) << "replaced whole";
	// Update and set differ on null: here it removes the name, while set with null and size 0
	// stores an empty value.
	EXPECT_EQ(0, xattr_list_update(&head, "user.a", nullptr, 0, 0)) << "a null value removes";
	EXPECT_EQ(-ENODATA, xattr_list_get(&head, "user.a", nullptr, 0));
	EXPECT_EQ(-ENODATA, xattr_list_update(&head, "user.a", nullptr, 0, 0)) << "removing a missing name";
}

TEST_F(XattrList, EmptyValuesAndBufferSizes)
{
	EXPECT_EQ(0, xattr_list_set(&head, "trusted.e", nullptr, 0, 0)) << "size 0 stores an empty value";
	// Zero is the length of a value that exists; a missing name would give -ENODATA.
	EXPECT_EQ(0, xattr_list_get(&head, "trusted.e", nullptr, 0));
	EXPECT_EQ(0, xattr_list_set(&head, "trusted.v", "12345", 5, 0));
	// One byte short of the five-byte value, which must fail rather than be cut off.
	char small[4];
	EXPECT_EQ(-ERANGE, xattr_list_get(&head, "trusted.v", small, sizeof small));
	EXPECT_EQ(5, xattr_list_get(&head, "trusted.v", nullptr, 0)) << "no buffer: the length";
}

TEST_F(XattrList, NamesHideTrustedWithoutTheCapability)
{
	xattr_list_set(&head, "user.a", "1", 1, 0);
	xattr_list_set(&head, "trusted.b", "2", 1, 0);
	// "trusted.b" takes 9 + 1 bytes and "user.a" 6 + 1, so 10 + 7 = 17.
	EXPECT_EQ(17, xattr_list_names(&head, nullptr, 0)) << "both names with their NULs";
	char buf[64];
	// Ten bytes would hold the first name exactly, yet a list that does not fit whole is an error.
	EXPECT_EQ(-ERANGE, xattr_list_names(&head, buf, 10));
	ASSERT_EQ(17, xattr_list_names(&head, buf, sizeof buf));
	// Compared as 17 raw bytes, since a string comparison would stop at the first NUL.
	EXPECT_EQ(0, memcmp(buf, "trusted.b\0user.a\0", 17)) << "newest first";
	fake_cap_sys_admin = false;
	// Only "user.a" and its NUL are counted, so the hidden name does not show in the length
	// either.
	ASSERT_EQ(7, xattr_list_names(&head, buf, sizeof buf));
	EXPECT_STREQ("user.a", buf);
}

}  // namespace
