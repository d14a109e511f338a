// In-memory attribute lists, kept per inode by memory-backed file systems
// (tmpfs, kernfs): each entry holds a copy of its name and its value.
#include "xattr.h"

#include "capability.h"
#include "errno.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// Keeps attributes as a linked list of heap entries, each owning its value inline and its name as
// a separate allocation. Updates build the new entry first, then search by full name, then
// replace, remove or insert. Lookups and listings walk the list from its head, and a null buffer
// makes both report a length only. No function here takes a lock, so callers must keep an update
// from running alongside another use of the same list.
bool is_trusted(const char *name) { return strncmp(name, "trusted.", 8) == 0; }

}  // namespace

xattr_list_entry *xattr_list_entry_alloc(const void *value, size_t size)
{
	size_t len = sizeof(xattr_list_entry) + size;
	// Catches wraparound of the sum: a size near the top of size_t would otherwise give a tiny
	// allocation.
	if (len < size)
		return nullptr;
	xattr_list_entry *e = static_cast<xattr_list_entry *>(kmalloc(len, GFP_KERNEL));
	if (!e)
		return nullptr;
	// Only the size and value are filled in. The name and list link stay uninitialised until the
	// caller sets them.
	e->size = static_cast<u32>(size);
	memcpy(e->value, value, size);
	return e;
}

namespace {

xattr_list_entry *xattr_list_find(list_link *xattrs, const char *name)
{
	for (list_link *p = xattrs->next; p != xattrs; p = p->next) {
		xattr_list_entry *e = container_of(p, &xattr_list_entry::list);
		if (strcmp(name, e->name) == 0)
			return e;
	}
	return nullptr;
}

void xattr_list_entry_free(xattr_list_entry *e)
{
	kfree(e->name);
	kfree(e);
}

}  // namespace

ssize_t xattr_list_get(list_link *xattrs, const char *name, void *buffer, size_t size)
{
	xattr_list_entry *e = xattr_list_find(xattrs, name);
	if (!e)
		return -ENODATA;
	if (buffer) {
		if (size < e->size)
			return -ERANGE;
		memcpy(buffer, e->value, e->size);
	}
	return static_cast<ssize_t>(e->size);
}

int xattr_list_update(list_link *xattrs, const char *name, const void *value, size_t size, int flags)
{
	xattr_list_entry *fresh = nullptr;
	if (value) {
		// Allocation comes before any change to the list, so -ENOMEM leaves the old value in
		// place.
		fresh = xattr_list_entry_alloc(value, size);
		if (!fresh)
			return -ENOMEM;
		fresh->name = kstrdup(name, GFP_KERNEL);
		if (!fresh->name) {
			kfree(fresh);
			return -ENOMEM;
		}
	} else {
		flags |= XATTR_REPLACE;  // removing a missing name is -ENODATA
	}
	xattr_list_entry *old = xattr_list_find(xattrs, name);
	if (old) {
		if (flags & XATTR_CREATE) {
			if (fresh)
				xattr_list_entry_free(fresh);
			return -EEXIST;
		}
		// A replacement takes over the old entry's position, while a new name goes to the head of
		// the list.
		if (fresh)
			list_replace(&old->list, &fresh->list);
		else
			list_del(&old->list);
		xattr_list_entry_free(old);
		return 0;
	}
	if (flags & XATTR_REPLACE) {
		if (fresh)
			xattr_list_entry_free(fresh);
		return -ENODATA;
	}
	// fresh cannot be null here: a null value forced XATTR_REPLACE above, and that case has
	// already returned.
	list_add(&fresh->list, xattrs);
	return 0;
}

int xattr_list_set(list_link *xattrs, const char *name, const void *value, size_t size, int flags)
{
	if (size == 0)
		value = "";
	return xattr_list_update(xattrs, name, value, size, flags);
}

ssize_t xattr_list_names(list_link *xattrs, char *buffer, size_t size)
{
	bool trusted = capable(CAP_SYS_ADMIN);
	size_t used = 0;
	for (list_link *p = xattrs->next; p != xattrs; p = p->next) {
		xattr_list_entry *e = container_of(p, &xattr_list_entry::list);
		if (!trusted && is_trusted(e->name))
			continue;
		size_t len = strlen(e->name) + 1;
		if (buffer) {
			// Each name counts with its terminator: "user.a" takes 7 bytes and "user.bc" 8, so the
			// two need 15. With size 10 the second finds 3 bytes left and the call fails.
			if (size - used < len)
				return -ERANGE;
			memcpy(buffer + used, e->name, len);
		}
		used += len;
	}
	return static_cast<ssize_t>(used);
}

void xattr_list_free(list_link *xattrs)
{
	while (!list_empty(xattrs)) {
		xattr_list_entry *e = container_of(xattrs->next, &xattr_list_entry::list);
		list_del(&e->list);
		xattr_list_entry_free(e);
	}
}

}  // namespace quarn
