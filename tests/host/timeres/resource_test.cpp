// The resource trees: insertion and conflicts, adoption of covered nodes,
// busy regions, release, resizing, allocation and boot reservations.
#include "kernel_errno.h"

#include <gtest/gtest.h>

#include <string>

#include "errno.h"
#include "fakes.h"
#include "ioport.h"

namespace quarn {
// Builds small resource trees from nodes on the stack and checks both the result of each call and
// the parent, child and sibling links it leaves. Ranges include their end address, which decides
// most of the edge cases. The tests work below the fixture's root, except the boot reservation
// test, which reads the global port and memory trees.
int reserve_setup(char *str);
}

namespace {

using namespace quarn;

// Both ends are inclusive, so node(0x100, 0x1ff) covers 0x100 addresses. The links start out null,
// as for a node in no tree.
resource node(u32 start, u32 end, const char *name = "n")
{
	return resource{start, end, name, IORESOURCE_MEM, nullptr, nullptr, nullptr};
}

class Resources : public ::testing::Test {
protected:
	// Built anew for each test, so links to another test's stack nodes cannot survive.
	resource root = {0, 0xffff, "root", IORESOURCE_MEM, nullptr, nullptr, nullptr};
	void SetUp() override { fakes::clear_kernel_log(); }
};

TEST_F(Resources, TouchingRangesDoNotConflictOneSharedAddressDoes)
{
	resource a = node(0x100, 0x1ff), b = node(0x200, 0x2ff), c = node(0x2ff, 0x3ff);
	EXPECT_EQ(request_resource(&root, &a), 0);
	EXPECT_EQ(request_resource(&root, &b), 0) << "b starts right after a";
	// Returns the node in the way, where request_resource() gives only an error code.
	EXPECT_EQ(resource_request_get_conflict(&root, &c), &b) << "c shares 0x2ff with b";
	EXPECT_EQ(root.child, &a);
	EXPECT_EQ(a.sibling, &b);
	EXPECT_EQ(b.sibling, nullptr);
}

TEST_F(Resources, OutOfRootOrInvertedRequestsConflictWithTheRoot)
{
	// The second range ends at 0x10000, one address beyond the root.
	resource inverted = node(0x20, 0x10), outside = node(0xff00, 0x10000);
	EXPECT_EQ(resource_request_get_conflict(&root, &inverted), &root);
	EXPECT_EQ(request_resource(&root, &outside), -EBUSY);
	// The end is start + size - 1, here 0x1f for a start of 0x20, so this is an inverted range as
	// well.
	EXPECT_EQ(__request_region(&root, 0x20, 0, "empty", 0), nullptr) << "an empty region ends below its start";
	EXPECT_EQ(root.child, nullptr);
}

TEST_F(Resources, InsertOrBusyAdoptsCoveredNodes)
{
	resource c1 = node(0x1000, 0x10ff), c2 = node(0x1200, 0x12ff), big = node(0x1000, 0x1fff);
	request_resource(&root, &c1);
	request_resource(&root, &c2);
	// Both covered nodes move from the root to the new one and keep their order; the hole between
	// them does not matter.
	EXPECT_EQ(resource_insert_or_busy(&root, &big), 0);
	EXPECT_EQ(root.child, &big);
	EXPECT_EQ(big.child, &c1);
	EXPECT_EQ(c1.sibling, &c2);
	EXPECT_EQ(c1.parent, &big);
	EXPECT_EQ(c2.parent, &big);

}

TEST_F(Resources, InsertOrBusyFailsOverAChildThatSticksOut)
{
	// The ranges overlap from 0x1f00 to 0x1fff, but neither holds the other, so neither can be the
	// parent.
	resource straddle = node(0x1f00, 0x20ff), big = node(0x1000, 0x1fff);
	request_resource(&root, &straddle);
	EXPECT_EQ(resource_insert_or_busy(&root, &big), -EBUSY);
	EXPECT_EQ(root.child, &straddle) << "nothing changed";
	EXPECT_EQ(straddle.sibling, nullptr);
}

TEST_F(Resources, InsertOrBusyOfAnEqualRangeGoesAboveIt)
{
	resource existing = node(0x2000, 0x20ff), same = node(0x2000, 0x20ff, "same");
	request_resource(&root, &existing);
	// For equal ranges the newcomer becomes the parent, as if it covered the existing node.
	EXPECT_EQ(resource_insert_or_busy(&root, &same), 0);
	EXPECT_EQ(root.child, &same);
	EXPECT_EQ(same.child, &existing);
	EXPECT_EQ(existing.parent, &same);
}

TEST_F(Resources, BusyRegionsNestInWindowsAndReleaseExactly)
{
	resource window = node(0x4000, 0x4fff, "window");
	request_resource(&root, &window);
	// The window covers the request and is not busy, so the new region goes inside it, as 0x4100
	// to 0x410f.
	resource *r = __request_region(&root, 0x4100, 0x10, "dev", 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->parent, &window);
	EXPECT_TRUE(r->flags & IORESOURCE_BUSY);
	EXPECT_EQ(r->flags & IORESOURCE_TYPE_BITS, IORESOURCE_MEM);
	EXPECT_EQ(__request_region(&root, 0x4108, 0x10, "again", 0), nullptr) << "a busy range is not shared";

	// A release must match start and end exactly. Eight bytes end at 0x4107, not 0x410f, so only a
	// message is logged.
	__release_region(&root, 0x4100, 0x8);
	EXPECT_NE(fakes::kernel_log().find("Trying to free nonexistent resource <0000000000004100-0000000000004107>"),
		  std::string::npos)
		<< fakes::kernel_log();
	EXPECT_EQ(window.child, r) << "a partial release leaves the region";
	__release_region(&root, 0x4100, 0x10);
	EXPECT_EQ(window.child, nullptr);
}

TEST_F(Resources, ReleaseOfANodeNotInItsParentIsRefused)
{
	resource a = node(0x10, 0x1f), other = node(0, 0xff);
	request_resource(&root, &a);
	resource b = node(0x40, 0x4f);
	// Claims a parent that has no such child, so the search through the parent's children finds
	// nothing to unlink.
	b.parent = &other;
	EXPECT_EQ(release_resource(&b), -EINVAL);
	EXPECT_EQ(release_resource(&a), 0);
	EXPECT_EQ(a.parent, nullptr);
	EXPECT_EQ(root.child, nullptr);
}

TEST_F(Resources, AdjustRefusesToCutAChildOrOverlapASibling)
{
	resource a = node(0x100, 0x1ff), b = node(0x300, 0x3ff), child = node(0x180, 0x1bf);
	request_resource(&root, &a);
	request_resource(&root, &b);
	request_resource(&a, &child);
	// A size of 0x40 ends at 0x13f, before the child at 0x180.
	EXPECT_EQ(adjust_resource(&a, 0x100, 0x40), -EBUSY) << "the child would stick out";
	// One address too many: 0x100 + 0x201 - 1 is 0x300, where b starts.
	EXPECT_EQ(adjust_resource(&a, 0x100, 0x201), -EBUSY) << "would reach into b";
	EXPECT_EQ(a.end, 0x1ffu) << "nothing changed";
	// 0x80 to 0x27f still holds the child and stops short of b.
	EXPECT_EQ(adjust_resource(&a, 0x80, 0x200), 0);
	EXPECT_EQ(a.start, 0x80u);
	EXPECT_EQ(a.end, 0x27fu);
}

// Answers with a fixed start below the free gap, to show that the allocator checks what an
// alignment callback returns.
u32 outside_gap(void *, const resource *, u32, u32) { return 0x10; }

TEST_F(Resources, AllocationFindsAnAlignedGapWithinTheLimits)
{
	resource a = node(0x0, 0xfff), b = node(0x2000, 0x2fff);
	request_resource(&root, &a);
	request_resource(&root, &b);
	resource r = node(0, 0);
	// The first gap is 0x1000 to 0x1fff; its start is already a multiple of 0x800, so the range
	// ends at 0x17ff.
	EXPECT_EQ(allocate_resource(&root, &r, 0x800, 0, 0xffff, 0x800, nullptr, nullptr), 0);
	EXPECT_EQ(r.start, 0x1000u);
	EXPECT_EQ(r.end, 0x17ffu);
	resource narrow = node(0, 0);
	// b fills 0x2000 to 0x2fff entirely, so no address within these limits is free.
	EXPECT_EQ(allocate_resource(&root, &narrow, 0x800, 0x2000, 0x2fff, 1, nullptr, nullptr), -EBUSY)
		<< "min/max narrower than every gap";
	resource bad = node(0, 0);
	EXPECT_EQ(allocate_resource(&root, &bad, 0x100, 0, 0xffff, 1, outside_gap, nullptr), -EBUSY)
		<< "a placement outside the gap";
}

TEST_F(Resources, ReserveMakesOnePortAndOneMemoryReservation)
{
	// Pairs of start and size: 0x3f0 with 8 ends at 0x3f7, and 0x20000000 with 0x1000 at
	// 0x20000fff.
	char option[] = "0x3f0,8,0x20000000,0x1000";
	EXPECT_EQ(reserve_setup(option), 1);
	resource *port = ioport_resource.child;
	ASSERT_NE(port, nullptr);
	EXPECT_EQ(port->start, 0x3f0u);
	EXPECT_EQ(port->end, 0x3f7u);
	EXPECT_STREQ(port->name, "reserved");
	resource *mem = iomem_resource.child;
	ASSERT_NE(mem, nullptr);
	EXPECT_EQ(mem->start, 0x20000000u);
	EXPECT_EQ(mem->end, 0x20000fffu);
	// Compared whole, so the reservation carries no resource type, only the busy flag.
	EXPECT_EQ(mem->flags, IORESOURCE_BUSY);
}

TEST_F(Resources, RequiredAlignment)
{
	resource r = node(0x100, 0x1ff);
	EXPECT_EQ(resource_required_alignment(&r), 0u);
	r.flags |= RES_SIZE_ALIGN;
	// Aligned by size: 0x1ff - 0x100 + 1 = 0x100.
	EXPECT_EQ(resource_required_alignment(&r), 0x100u);
	// Assigned, not or-ed in, so the size flag is gone and the 0x100 expected next comes from the
	// start address.
	r.flags = RES_START_ALIGN;
	EXPECT_EQ(resource_required_alignment(&r), 0x100u);
}

}  // namespace
