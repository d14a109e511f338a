// Path-name records: names from user memory or kernel strings copied into
// one 4096-byte "names_cache" object (with a separate header when the
// text needs the whole object), and copying link bodies out.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Builds records that carry a path name's text, and copies link text out to user memory. Short
// text sits inside the record's own names_cachep object; longer text takes that whole object, and
// the fields move to a small kzalloc'd header. pathname_put tells the two layouts apart by whether
// name points at iname. Functions that return a record report failure through ERR_PTR, never null.
// pathname_cache_init must run before anything here allocates.
kmem_cache *names_cachep;

// Copies a name of at most count bytes; the user copy for user addresses,
// a plain copy for the kernel's own names (the kernel address limit).
long copy_name(char *dst, user_ptr<const char> src, long count)
{
	if (get_addr_limit() != KERNEL_ADDR_LIMIT)
		return strncpy_from_user(dst, src, count);
	const char *s = reinterpret_cast<const char *>(src.addr);
	if (!s)
		return -EFAULT;
	long n = static_cast<long>(strnlen(s, static_cast<size_t>(count)));
	// Text of 3 characters with count 8 copies 4 bytes, terminator included. With no terminator in
	// the first count bytes, n equals count, which the callers take as too long.
	memcpy(dst, s, static_cast<size_t>(n < count ? n + 1 : n));
	return n;
}

// A header used when the text takes the whole names_cache object.
struct pathname_header {
	const char *name;
	user_ptr<const char> uptr;
	void *aname;
	int refcnt;
};

static_assert(offsetof(pathname_record, iname) == 16);

}  // namespace

void pathname_cache_init()
{
	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, 0x42000, nullptr);
}

char *names_cache_get() { return static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL)); }
void names_cache_put(char *buf) { kmem_cache_free(names_cachep, buf); }

pathname_record *pathname_from_user_flags(user_ptr<const char> filename, int flags, int *empty)
{
	auto *result = reinterpret_cast<pathname_record *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!result)
		return ERR_PTR<pathname_record>(-ENOMEM);
	char *kname = result->iname;
	result->name = kname;
	long len = copy_name(kname, filename, PATHNAME_INLINE_MAX);
	if (len < 0) {
		kmem_cache_free(names_cachep, result);
		return ERR_PTR<pathname_record>(len);
	}
	// A length equal to the limit means no terminator was found, so the text needs the bytes the
	// record's fields occupy.
	if (len == static_cast<long>(PATHNAME_INLINE_MAX)) {
		auto *hdr = static_cast<pathname_record *>(kzalloc(sizeof(pathname_header), GFP_KERNEL));
		if (!hdr) {
			kmem_cache_free(names_cachep, result);
			return ERR_PTR<pathname_record>(-ENOMEM);
		}
		// The text now starts at the object's first byte, over the old fields. The copy restarts
		// from user memory, which may have changed meanwhile, so its length is checked afresh.
		kname = reinterpret_cast<char *>(result);
		hdr->name = kname;
		len = copy_name(kname, filename, PATH_MAX);
		if (len < 0) {
			kmem_cache_free(names_cachep, result);
			kfree(hdr);
			return ERR_PTR<pathname_record>(len);
		}
		if (len == static_cast<long>(PATH_MAX)) {
			kmem_cache_free(names_cachep, result);
			kfree(hdr);
			return ERR_PTR<pathname_record>(-ENAMETOOLONG);
		}
		result = hdr;
	}
	// Set on whichever object is now the record, and before the pathname_put below, which
	// decrements it.
	result->refcnt = 1;
	if (!len) {
		if (empty)
			*empty = 1;
		if (!(flags & static_cast<int>(WALK_EMPTY))) {
			pathname_put(result);
			return ERR_PTR<pathname_record>(-ENOENT);
		}
	}
	result->uptr = filename;
	result->aname = nullptr;
	return result;
}

// Fills a record supplied by the caller; returns 1 with rec untouched when buf is too small. buf
// must outlive rec, and a last pathname_put would free both, buf to names_cachep and rec with
// kfree.
int pathname_from_user_short(user_ptr<const char> filename, int flags, int *empty, char *buf, long size,
			     pathname_record *rec)
{
	long len = copy_name(buf, filename, size);
	if (len < 0)
		return static_cast<int>(len);
	if (len == size)
		return 1;
	if (!len) {
		if (empty)
			*empty = 1;
		if (!(flags & static_cast<int>(WALK_EMPTY)))
			return -ENOENT;
	}
	rec->name = buf;
	rec->uptr = filename;
	rec->aname = nullptr;
	rec->refcnt = 1;
	return 0;
}

pathname_record *pathname_from_user(user_ptr<const char> filename)
{
	return pathname_from_user_flags(filename, 0, nullptr);
}

pathname_record *pathname_from_kernel_string(const char *text)
{
	// Counts the terminator, so at most PATH_MAX - 1 characters are accepted.
	size_t len = strlen(text) + 1;
	if (len > PATH_MAX)
		return ERR_PTR<pathname_record>(-ENAMETOOLONG);
	auto *result = reinterpret_cast<pathname_record *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
	if (!result)
		return ERR_PTR<pathname_record>(-ENOMEM);
	char *kname;
	if (len <= PATHNAME_INLINE_MAX) {
		kname = result->iname;
	} else {
		auto *hdr = static_cast<pathname_record *>(kzalloc(sizeof(pathname_header), GFP_KERNEL));
		if (!hdr) {
			kmem_cache_free(names_cachep, result);
			return ERR_PTR<pathname_record>(-ENOMEM);
		}
		kname = reinterpret_cast<char *>(result);
		result = hdr;
	}
	result->name = kname;
	memcpy(kname, text, len);
	result->uptr = user_ptr<const char>();
	result->aname = nullptr;
	result->refcnt = 1;
	return result;
}

void pathname_put(pathname_record *name)
{
	if (--name->refcnt > 0)
		return;
	if (name->name != name->iname) {
		// Here name is the start of the cache object; it is read before the header holding it
		// goes.
		kmem_cache_free(names_cachep, const_cast<char *>(name->name));
		kfree(name);
	} else {
		kmem_cache_free(names_cachep, name);
	}
}

int readlink_copy(user_ptr<char> buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return static_cast<int>(PTR_ERR(link));
	int len = static_cast<int>(strlen(link));
	// Longer links are cut without an error or a terminator: "/usr/bin" into 4 bytes gives "/usr"
	// and returns 4.
	if (len > buflen)
		len = buflen;
	if (copy_to_user(buffer, link, static_cast<unsigned long>(len)))
		return -EFAULT;
	return len;
}

int generic_readlink(dentry *d, user_ptr<char> buffer, int buflen)
{
	path_walk_state walk = {};
	walk.depth = 0;
	const char *cookie = d->inode->ops->follow_link(d, &walk);
	if (IS_ERR(cookie))
		return static_cast<int>(PTR_ERR(cookie));
	// Copied before put_link, which may release the text.
	int res = readlink_copy(buffer, buflen, nd_get_link(&walk));
	if (d->inode->ops->put_link)
		d->inode->ops->put_link(d, &walk, const_cast<char *>(cookie));
	return res;
}

}  // namespace quarn
