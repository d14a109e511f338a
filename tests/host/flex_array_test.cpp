// Flexible arrays: size limits, base storage, parts and shrinking.
#include "kernel_errno.h"

#include "errno.h"
#include "flex_array.h"

using namespace quarn;

// A 4096-byte part holds 1024 elements of 4 bytes, so the largest accepted total amounts to 1019
// full parts. An array of no elements is accepted whatever the element size.
TEST(FlexArray, SizeLimits)
{
	struct {
		const char *name;
		int element_size;
		unsigned int total;
		bool ok;
	} cases[] = {
		{"largest total of 4-byte elements", 4, 1019 * 1024, true},
		{"one more", 4, 1019 * 1024 + 1, false},
		{"element above a page", 4097, 1, false},
		{"element above a page holds no elements", 4097, 0, true},
		{"empty array", 4, 0, true},
	};
	for (const auto &c : cases) {
		flex_array_base *fa = flex_array_alloc(c.element_size, c.total, GFP_KERNEL);
		EXPECT_EQ(c.ok, fa != nullptr) << c.name;
		if (fa)
			flex_array_free(fa);
	}
}

TEST(FlexArray, BaseAndParts)
{
	flex_array_base *in_base = flex_array_alloc(8, 509, GFP_KERNEL);
	ASSERT_NE(nullptr, in_base);
	EXPECT_NE(nullptr, flex_array_get(in_base, 508)) << "4072 bytes fit in the base";
	EXPECT_EQ(0x6c, *static_cast<unsigned char *>(flex_array_get(in_base, 3)));
	flex_array_free(in_base);

	// One element more than before: 510 * 8 = 4080 bytes no longer fit in the base, so storage
	// moves to parts of 4096 / 8 = 512 elements.
	flex_array_base *fa = flex_array_alloc(8, 510, GFP_KERNEL);
	ASSERT_NE(nullptr, fa);
	EXPECT_EQ(512, fa->elems_per_part);
	EXPECT_EQ(nullptr, flex_array_get(fa, 5)) << "part never written";
	u64 v = 0x1122334455667788ULL;
	EXPECT_EQ(0, flex_array_put(fa, 5, &v, GFP_KERNEL));
	EXPECT_EQ(v, *static_cast<u64 *>(flex_array_get(fa, 5)));
	EXPECT_EQ(0x6c, *static_cast<unsigned char *>(flex_array_get(fa, 6))) << "unwritten element is poison";
	EXPECT_EQ(-ENOSPC, flex_array_put(fa, 510, &v, GFP_KERNEL));
	// Element 509 was never written, but it shares part 0 with element 5, whose put allocated that
	// part.
	EXPECT_EQ(0, flex_array_clear(fa, 509)) << "its part exists";
	flex_array_free(fa);
}

TEST(FlexArray, PartBoundaryAndShrink)
{
	// At 1024 elements per part, 3000 elements span three parts, starting at elements 0, 1024 and
	// 2048.
	flex_array_base *fa = flex_array_alloc(4, 3000, GFP_KERNEL);
	ASSERT_NE(nullptr, fa);
	u32 v = 7;
	EXPECT_EQ(-EINVAL, flex_array_clear(fa, 2500)) << "clear of a missing part";
	EXPECT_EQ(0, flex_array_put(fa, 1023, &v, GFP_KERNEL));
	EXPECT_EQ(nullptr, flex_array_get(fa, 1024)) << "element 1024 starts the next part";
	EXPECT_EQ(0, flex_array_put(fa, 1024, &v, GFP_KERNEL));
	EXPECT_NE(nullptr, fa->parts[1]);
	EXPECT_EQ(0, flex_array_clear(fa, 1024));
	// Only part 1 goes: part 0 still holds the value written to element 1023.
	EXPECT_EQ(1, flex_array_shrink(fa)) << "the cleared part is freed";
	EXPECT_EQ(nullptr, fa->parts[1]);
	EXPECT_EQ(0, flex_array_prealloc(fa, 0, 0, GFP_KERNEL));
	// 2000 + 1001 reaches one past the 3000 elements, while 2000 + 1000 ends exactly at the last
	// one. The accepted range crosses element 2048, so it brings in part 2 as well as part 1.
	EXPECT_EQ(-ENOSPC, flex_array_prealloc(fa, 2000, 1001, GFP_KERNEL));
	EXPECT_EQ(0, flex_array_prealloc(fa, 2000, 1000, GFP_KERNEL));
	EXPECT_NE(nullptr, fa->parts[2]);
	flex_array_free(fa);
}
