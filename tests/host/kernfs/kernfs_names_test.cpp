// The name hash kernfs orders siblings and readdir positions by, and the
// text a link reads as.
#include "host_first.h"

#include <deque>

#include "errno.h"
#include "kernfs_internal.h"

namespace {

using quarn::kernfs_hash_name;
using quarn::kernfs_node_cache;

// The hash computed by hand, before the clamp to [2, 0x7ffffffe].
quarn::u32 raw_hash(const char *name, quarn::u32 tag)
{
	quarn::u32 h = 0;
	for (const char *p = name; *p; p++) {
		quarn::u32 c = static_cast<quarn::u32>(static_cast<signed char>(*p));
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	return (h ^ ((tag * 0x9e370001u) >> 1)) & 0x7fffffff;
}

const void *tag_of(quarn::u32 t) { return reinterpret_cast<const void *>(static_cast<uintptr_t>(t)); }

// The empty name hashes to 0, which the tag then moves: a tag t gives
// (t * 0x9e370001) >> 1, so a hash of exactly h needs (t * 0x9e370001) >> 1 == h.
// 0x9e370001 is odd, hence invertible modulo 2^32.
quarn::u32 tag_for_hash(quarn::u32 h)
{
	quarn::u32 inverse = 1;
	for (int i = 0; i < 5; i++)
		inverse *= 2 - 0x9e370001u * inverse;
	return (h << 1) * inverse;
}

TEST(KernfsHash, ReservedValuesAreMovedIntoTheUsableRange)
{
	struct {
		quarn::u32 raw;
		quarn::u32 stored;
		const char *what;
	} cases[] = {
		{0, 2, "0 is the position of \".\""},
		{1, 3, "1 is the position of \"..\""},
		{0x7fffffff, 0x7ffffffe, "0x7fffffff marks the end of a directory"},
		{2, 2, "the first usable value stays"},
		{0x7ffffffe, 0x7ffffffe, "the last usable value stays"},
	};
	for (const auto &c : cases) {
		quarn::u32 tag = tag_for_hash(c.raw);
		ASSERT_EQ(c.raw, raw_hash("", tag)) << c.what;
		EXPECT_EQ(c.stored, kernfs_hash_name("", tag_of(tag))) << c.what;
	}
}

TEST(KernfsHash, BytesAreSignExtendedAndTheTagIsMixedIn)
{
	EXPECT_EQ(raw_hash("uevent", 0), kernfs_hash_name("uevent", nullptr));
	// A byte above 0x7f counts as negative.
	EXPECT_EQ(raw_hash("\xe9t\xe9", 0), kernfs_hash_name("\xe9t\xe9", nullptr));
	EXPECT_NE(kernfs_hash_name("net", nullptr), kernfs_hash_name("net", tag_of(0x1000)));
	EXPECT_EQ(raw_hash("net", 0x1000), kernfs_hash_name("net", tag_of(0x1000)));
}

TEST(KernfsNames, SiblingOrderIsHashThenTagThenBytes)
{
	kernfs_node_cache kn = {};
	kn.name = "b";
	kn.hash = 100;
	kn.ns = tag_of(0x20);
	EXPECT_LT(quarn::kernfs_name_compare(99, "z", tag_of(0x40), &kn), 0) << "a smaller hash first";
	EXPECT_GT(quarn::kernfs_name_compare(100, "a", tag_of(0x40), &kn), 0) << "then the tag, as an address";
	EXPECT_LT(quarn::kernfs_name_compare(100, "a", tag_of(0x20), &kn), 0) << "then the name";
	EXPECT_GT(quarn::kernfs_name_compare(100, "\xe0", tag_of(0x20), &kn), 0) << "bytes compare unsigned";
	EXPECT_EQ(0, quarn::kernfs_name_compare(100, "b", tag_of(0x20), &kn)) << "equal triples clash";
}

// A small tree of nodes named by their paths.
struct Tree {
	std::deque<kernfs_node_cache> nodes;
	std::deque<std::string> names;
	kernfs_node_cache *root;

	Tree()
	{
		root = add(nullptr, "");
	}
	kernfs_node_cache *add(kernfs_node_cache *parent, const std::string &name)
	{
		names.push_back(name);
		nodes.push_back({});
		kernfs_node_cache *kn = &nodes.back();
		kn->name = names.back().c_str();
		kn->parent = parent;
		return kn;
	}
	// Makes every directory on the way.
	kernfs_node_cache *path(const std::string &p)
	{
		kernfs_node_cache *kn = root;
		if (p == "/")
			return root;
		size_t pos = 1;
		while (pos <= p.size()) {
			size_t end = p.find('/', pos);
			if (end == std::string::npos)
				end = p.size();
			std::string part = p.substr(pos, end - pos);
			kernfs_node_cache *next = nullptr;
			for (auto &n : nodes)
				if (n.parent == kn && part == n.name)
					next = &n;
			kn = next ? next : add(kn, part);
			pos = end + 1;
		}
		return kn;
	}
};

std::string link_text(Tree &t, const std::string &dir, const std::string &target, int *error = nullptr)
{
	char buf[4096];
	std::memset(buf, 'x', sizeof(buf));
	int err = quarn::kernfs_relative_link_text(t.path(dir), t.path(target), buf);
	if (error)
		*error = err;
	return err ? std::string() : std::string(buf);
}

TEST(KernfsLinkText, IsTheTargetRelativeToTheLinksDirectory)
{
	struct {
		const char *dir;
		const char *target;
		const char *text;
	} cases[] = {
		{"/a/b/c", "/a/d/e", "../../d/e"},	   // up to the common ancestor, then down
		{"/a", "/a/x", "x"},			   // a node in the link's own directory
		{"/devices/platform/serial8250", "/bus/platform", "../../../bus/platform"},
		{"/class/tty", "/devices/platform/serial8250/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0"},
		{"/", "/kernel", "kernel"},		   // a link in the root
		{"/a/b", "/a", "../../a"},		   // the target is an ancestor
	};
	for (const auto &c : cases) {
		Tree t;
		EXPECT_EQ(c.text, link_text(t, c.dir, c.target)) << c.dir << " -> " << c.target;
	}
}

TEST(KernfsLinkText, RefusesAnEmptyOrOverlongPath)
{
	Tree t;
	int err = 0;
	link_text(t, "/a", "/", &err);
	EXPECT_EQ(-quarn::EINVAL, err) << "a link to the root has no names";

	// 1400 levels of "../" do not fit in a page.
	std::string deep;
	for (int i = 0; i < 1400; i++)
		deep += "/d";
	Tree u;
	link_text(u, deep, "/t", &err);
	EXPECT_EQ(-quarn::ENAMETOOLONG, err);
}

}  // namespace
