// Names in a kernfs tree: the hash that orders siblings and positions
// readdir, the sibling order, and the relative text of a link.
#include "errno.h"
#include "kernfs_internal.h"
#include "string.h"

namespace quarn {

u32 kernfs_hash_name(const char *name, const void *ns)
{
	u32 hash = 0;
	for (const char *p = name; *p; p++) {
		// Each byte as a sign-extended value, the shift a logical one.
		u32 c = static_cast<u32>(static_cast<s32>(static_cast<signed char>(*p)));
		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	u32 tag = static_cast<u32>(reinterpret_cast<uintptr_t>(ns));
	hash ^= (tag * 0x9e370001u) >> 1;
	hash &= 0x7fffffff;
	// 0 and 1 are the positions of "." and "..", 0x7fffffff the end.
	if (hash < 2)
		hash += 2;
	if (hash >= 0x7fffffff)
		hash = 0x7ffffffe;
	return hash;
}

int kernfs_name_compare(u32 hash, const char *name, const void *ns, const kernfs_node_cache *kn)
{
	if (hash != kn->hash)
		return hash < kn->hash ? -1 : 1;
	uintptr_t a = reinterpret_cast<uintptr_t>(ns), b = reinterpret_cast<uintptr_t>(kn->ns);
	if (a != b)
		return a < b ? -1 : 1;
	const unsigned char *x = reinterpret_cast<const unsigned char *>(name);
	const unsigned char *y = reinterpret_cast<const unsigned char *>(kn->name);
	for (; *x && *x == *y; x++, y++)
		;
	return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

namespace {

// True when a is target's parent or one of its ancestors below the root.
bool kernfs_holds(const kernfs_node_cache *a, const kernfs_node_cache *target)
{
	for (const kernfs_node_cache *k = target->parent; k && k->parent; k = k->parent)
		if (k == a)
			return true;
	return false;
}

}  // namespace

int kernfs_relative_link_text(const kernfs_node_cache *parent, const kernfs_node_cache *target, char *buf)
{
	constexpr size_t LINK_MAX = 4096;
	const kernfs_node_cache *base = parent;
	char *s = buf;
	size_t len = 0;

	// Up from the link's directory to the first one that holds the target.
	while (base->parent) {
		if (kernfs_holds(base, target))
			break;
		if (len + 3 >= LINK_MAX)
			return -ENAMETOOLONG;
		memcpy(s, "../", 3);
		s += 3;
		len += 3;
		base = base->parent;
	}

	// Then down: the names from below base to the target.
	size_t path = 0;
	for (const kernfs_node_cache *k = target; k->parent && k != base; k = k->parent)
		path += strlen(k->name) + 1;
	if (path < 2)
		return -EINVAL;
	path--;
	if (len + path >= LINK_MAX)
		return -ENAMETOOLONG;

	size_t end = len + path;
	s[path] = '\0';
	for (const kernfs_node_cache *k = target; k->parent && k != base; k = k->parent) {
		size_t n = strlen(k->name);
		end -= n;
		memcpy(buf + end, k->name, n);
		if (end > len)
			buf[--end] = '/';
	}
	return 0;
}

}  // namespace quarn
