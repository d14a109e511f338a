// Extended attributes: the guarded operations behind the file systems'
// attribute slots, the twelve system calls, dispatch by name prefix to a
// superblock's handlers, and the in-memory attribute lists that tmpfs and
// kernfs keep per inode.
#include "xattr.h"

#include "capability.h"
#include "err.h"
#include "errno.h"
#include "fs.h"
#include "fsnotify.h"
#include "internal.h"
#include "pgtable.h"
#include "slab.h"
#include "string.h"
#include "syscalls.h"
#include "uaccess.h"
#include "vfs.h"
#include "vmalloc.h"

namespace quarn {

namespace {

// The access masks of inode_permission.
constexpr int MAY_WRITE = 0x2;
constexpr int MAY_READ = 0x4;

// Compares only as many characters as the prefix has, so a name that is just the prefix, with
// nothing after it, matches too.
bool has_prefix(const char *name, const char *prefix) { return strncmp(name, prefix, strlen(prefix)) == 0; }

constexpr const char SECURITY_PREFIX[] = "security.";
constexpr const char SYSTEM_PREFIX[] = "system.";
constexpr const char TRUSTED_PREFIX[] = "trusted.";
constexpr const char USER_PREFIX[] = "user.";

// Decides access from the class of the name and returns 0 or a negative errno. The tests run from
// the inode's flags to the name prefixes, and the ordinary permission check comes last.
int xattr_access_check(inode_cache *inode, const char *name, int mask)
{
	// Comes before the prefix tests, so an immutable or append-only inode refuses changes to every
	// class of name, even for a privileged caller.
	if ((mask & MAY_WRITE) && (inode->flags & (IFLAG_IMMUTABLE | IFLAG_APPEND)))
		return -EPERM;
	// The mode bits are not consulted for these two classes. Writes to security names still have
	// to pass xattr_security_capable, which the set and remove paths call later.
	if (has_prefix(name, SECURITY_PREFIX) || has_prefix(name, SYSTEM_PREFIX))
		return 0;
	if (has_prefix(name, TRUSTED_PREFIX)) {
		// Without the capability a read gets -ENODATA, as if the attribute did not exist, while a
		// write gets a plain -EPERM.
		if (!capable(CAP_SYS_ADMIN))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		return 0;
	}
	if (has_prefix(name, USER_PREFIX)) {
		// Only regular files and directories take user names. On a symbolic link, for example, a
		// read gives -ENODATA and a write -EPERM.
		if (!S_ISREG(inode->mode) && !S_ISDIR(inode->mode))
			return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
		// In a sticky directory such as one of mode 1777 the mode bits let everyone write, so
		// changing its user attributes is kept to the owner or a suitably capable caller.
		if (S_ISDIR(inode->mode) && (inode->mode & S_ISVTX) && (mask & MAY_WRITE) &&
		    !inode_owner_or_capable(inode))
			return -EPERM;
	}
	// Reached by user names that passed the tests above and by names with none of the four
	// prefixes.
	return inode_permission(inode, mask);
}

// "security.capability" takes CAP_SETFCAP, other security names
// CAP_SYS_ADMIN.
int xattr_security_capable(const char *name)
{
	if (!has_prefix(name, SECURITY_PREFIX))
		return 0;
	if (strcmp(name, "security.capability") == 0)
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
}

void xattr_event(dentry *entry) { vfs_notify_dentry(entry, FS_ATTRIB); }

}  // namespace

// ---- Guarded operations -----------------------------------------------------------------------

int vfs_setxattr(dentry *entry, const char *name, const void *value, size_t size, int flags)
{
	inode_cache *inode = entry->inode;
	int error = xattr_access_check(inode, name, MAY_WRITE);
	if (error)
		return error;
	// Serialises set and remove on this inode. vfs_getxattr and vfs_listxattr do not take this
	// lock, so a file system that needs protection for readers must bring its own.
	mutex_lock(&inode->i_mutex);
	error = xattr_security_capable(name);
	if (!error) {
		// The flag is cleared under i_mutex before the slot runs, and stays cleared even if the
		// slot is absent or fails.
		if (has_prefix(name, SECURITY_PREFIX))
			inode->flags &= ~IFLAG_NOSEC;
		if (inode->ops->setxattr) {
			error = inode->ops->setxattr(entry, name, value, size, flags);
			if (!error)
				xattr_event(entry);
		} else {
			error = -EOPNOTSUPP;
		}
	}
	mutex_unlock(&inode->i_mutex);
	return error;
}

ssize_t vfs_getxattr(dentry *entry, const char *name, void *value, size_t size)
{
	inode_cache *inode = entry->inode;
	int error = xattr_access_check(inode, name, MAY_READ);
	if (error)
		return error;
	if (!inode->ops->getxattr)
		return -EOPNOTSUPP;
	return inode->ops->getxattr(entry, name, value, size);
}

// Checks no permission, so hiding names from a caller is up to the slot. A file system without the
// slot yields an empty list, not an error.
ssize_t vfs_listxattr(dentry *entry, char *list, size_t size)
{
	inode_cache *inode = entry->inode;
	if (!inode->ops->listxattr)
		return 0;
	return inode->ops->listxattr(entry, list, size);
}

int vfs_removexattr(dentry *entry, const char *name)
{
	inode_cache *inode = entry->inode;
	if (!inode->ops->removexattr)
		return -EOPNOTSUPP;
	int error = xattr_access_check(inode, name, MAY_WRITE);
	if (error)
		return error;
	mutex_lock(&inode->i_mutex);
	error = xattr_security_capable(name);
	if (!error)
		error = inode->ops->removexattr(entry, name);
	mutex_unlock(&inode->i_mutex);
	// Sent after i_mutex is released, unlike the event in vfs_setxattr, which goes out with the
	// lock held.
	if (!error)
		xattr_event(entry);
	return error;
}

ssize_t xattr_getsecurity(inode_cache *, const char *, void *, size_t) { return -EOPNOTSUPP; }

// ---- Dispatch by prefix -----------------------------------------------------------------------

const xattr_handler *xattr_handler_find_by_prefix(const xattr_handler *const *handlers, const char **name)
{
	if (!handlers || !*name)
		return nullptr;
	// The array ends with a null pointer and the first match wins, so where one prefix begins
	// another, the longer one has to come first.
	for (; *handlers; handlers++) {
		const xattr_handler *h = *handlers;
		size_t n = strlen(h->prefix);
		// On a match the caller's name pointer moves past the prefix: "user.foo" with the handler
		// for "user." leaves "foo". Without a match it is unchanged.
		if (strncmp(*name, h->prefix, n) == 0) {
			*name += n;
			return h;
		}
	}
	return nullptr;
}

namespace {

const xattr_handler *const *sb_handlers(const dentry *entry)
{
	return reinterpret_cast<const xattr_handler *const *>(entry->sb->s_xattr);
}

}  // namespace

ssize_t generic_getxattr(dentry *entry, const char *name, void *buffer, size_t size)
{
	const xattr_handler *h = xattr_handler_find_by_prefix(sb_handlers(entry), &name);
	if (!h)
		return -EOPNOTSUPP;
	return h->get(entry, name, buffer, size, h->flags);
}

int generic_setxattr(dentry *entry, const char *name, const void *value, size_t size, int flags)
{
	if (size == 0)
		value = "";  // an empty value, not a removal
	const xattr_handler *h = xattr_handler_find_by_prefix(sb_handlers(entry), &name);
	if (!h)
		return -EOPNOTSUPP;
	return h->set(entry, name, value, size, flags, h->flags);
}

int generic_removexattr(dentry *entry, const char *name)
{
	const xattr_handler *h = xattr_handler_find_by_prefix(sb_handlers(entry), &name);
	if (!h)
		return -EOPNOTSUPP;
	// A null value is how the set slot is asked to remove. XATTR_REPLACE adds that the name must
	// already exist.
	return h->set(entry, name, nullptr, 0, XATTR_REPLACE, h->flags);
}

// Joins the output of the handlers that have a list slot. A null buffer asks only for the total
// length, in which case size is ignored.
ssize_t generic_listxattr(dentry *entry, char *buffer, size_t size)
{
	const xattr_handler *const *handlers = sb_handlers(entry);
	size_t total = 0;
	if (!handlers)
		return 0;
	for (; *handlers; handlers++) {
		const xattr_handler *h = *handlers;
		if (!h->list)
			continue;
		if (!buffer) {
			total += h->list(entry, nullptr, 0, nullptr, 0, h->flags);
			continue;
		}
		size_t n = h->list(entry, buffer + total, size - total, nullptr, 0, h->flags);
		// The handler returns the bytes it needs, which can exceed the room it was given. With
		// size 20 and total 15, a result of 8 is over the 5 left and ends in -ERANGE. The test
		// also keeps total within size, so the subtraction cannot wrap.
		if (n > size - total)
			return -ERANGE;
		total += n;
	}
	return static_cast<ssize_t>(total);
}

// ---- The system calls -------------------------------------------------------------------------

namespace {

constexpr size_t XATTR_NAME_BUF = 256;

int xattr_name_from_user(user_ptr<const char> uname, char *kname)
{
	long n = strncpy_from_user(kname, uname, XATTR_NAME_BUF);
	if (n < 0)
		return static_cast<int>(n);
	// A result equal to the buffer size means no terminator was found. A name of 255 characters
	// fits with its terminator; one of 256 gives -ERANGE, as does an empty name.
	if (n == 0 || n >= static_cast<long>(XATTR_NAME_BUF))
		return -ERANGE;
	return 0;
}

// A value buffer of up to 64 KiB: the small allocator, else virtually
// contiguous memory. gfp is 0 or __GFP_ZERO.
void *xattr_buffer_alloc(size_t size, gfp_t gfp)
{
	void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN | gfp);
	if (p)
		return p;
	// The first attempt suppresses the allocation warning because failure is expected here for
	// large sizes and this fallback follows. vmalloc is not given gfp, hence the separate zero
	// fill.
	p = vmalloc(size);
	if (p && (gfp & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void xattr_buffer_free(void *p)
{
	// The address tells which allocator the buffer came from. A null pointer lies outside the
	// vmalloc range and goes to kfree, which ignores it; callers with size 0 rely on that.
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	if (a >= VMALLOC_START && a < VMALLOC_END)
		vfree(p);
	else
		kfree(p);
}

long xattr_set_from_user(dentry *entry, user_ptr<const char> uname, user_ptr<const void> uvalue, size_t size,
			 int flags)
{
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	char kname[XATTR_NAME_BUF];
	int error = xattr_name_from_user(uname, kname);
	if (error)
		return error;
	void *kvalue = nullptr;
	// Size 0 leaves kvalue null and never touches uvalue, and the set still goes ahead with an
	// empty value.
	if (size) {
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = xattr_buffer_alloc(size, 0);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from_user(kvalue, uvalue, size)) {
			xattr_buffer_free(kvalue);
			return -EFAULT;
		}
	}
	error = vfs_setxattr(entry, kname, kvalue, size, flags);
	xattr_buffer_free(kvalue);
	return error;
}

long xattr_get_to_user(dentry *entry, user_ptr<const char> uname, user_ptr<void> uvalue, size_t size)
{
	char kname[XATTR_NAME_BUF];
	int error = xattr_name_from_user(uname, kname);
	if (error)
		return error;
	void *kvalue = nullptr;
	if (size) {
		// An oversized request is cut to the limit instead of refused, since a caller may offer
		// more room than any value needs. The set path returns -E2BIG for such a size.
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		kvalue = xattr_buffer_alloc(size, __GFP_ZERO);
		if (!kvalue)
			return -ENOMEM;
	}
	ssize_t ret = vfs_getxattr(entry, kname, kvalue, size);
	// With size 0 the call is a length query: ret holds the value's length and nothing is copied
	// out.
	if (ret > 0 && size && copy_to_user(uvalue, kvalue, static_cast<size_t>(ret)))
		ret = -EFAULT;
	// -ERANGE would tell the caller to retry with a larger buffer. At the limit no larger buffer
	// can help, so the error becomes -E2BIG.
	if (ret == -ERANGE && size >= XATTR_SIZE_MAX)
		ret = -E2BIG;
	xattr_buffer_free(kvalue);
	return ret;
}

long xattr_list_to_user(dentry *entry, user_ptr<char> ulist, size_t size)
{
	char *klist = nullptr;
	if (size) {
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = static_cast<char *>(xattr_buffer_alloc(size, 0));
		if (!klist)
			return -ENOMEM;
	}
	// Follows the same pattern as xattr_get_to_user: a null klist asks for the length, and ret is
	// both the result and the number of bytes to copy.
	ssize_t ret = vfs_listxattr(entry, klist, size);
	if (ret > 0 && size && copy_to_user(ulist, klist, static_cast<size_t>(ret)))
		ret = -EFAULT;
	if (ret == -ERANGE && size >= XATTR_LIST_MAX)
		ret = -E2BIG;
	xattr_buffer_free(klist);
	return ret;
}

long xattr_remove_from_user(dentry *entry, user_ptr<const char> uname)
{
	char kname[XATTR_NAME_BUF];
	int error = xattr_name_from_user(uname, kname);
	if (error)
		return error;
	return vfs_removexattr(entry, kname);
}

enum class xattr_op { set, get, list, remove };

// Carries the user arguments of all four operations through one path. List puts its output buffer
// in value and leaves name at 0; get, list and remove pass flags as 0.
struct xattr_args {
	user_ptr<const char> name;
	user_ptr<void> value;
	size_t size;
	int flags;
};

long xattr_on_dentry(xattr_op op, dentry *entry, vfs_mount *mnt, const xattr_args &a)
{
	long error;
	switch (op) {
	case xattr_op::set:
		// Set and remove need write access to the mount. It is held until the operation ends, and
		// each successful get is paired with one put, whatever the operation returns.
		error = mount_writer_get(mnt);
		if (error)
			return error;
		error = xattr_set_from_user(entry, a.name, user_ptr<const void>(a.value.addr), a.size, a.flags);
		mount_writer_put(mnt);
		return error;
	case xattr_op::get:
		return xattr_get_to_user(entry, a.name, a.value, a.size);
	case xattr_op::list:
		return xattr_list_to_user(entry, a.value.cast<char>(), a.size);
	case xattr_op::remove:
		error = mount_writer_get(mnt);
		if (error)
			return error;
		error = xattr_remove_from_user(entry, a.name);
		mount_writer_put(mnt);
		return error;
	}
	return -EINVAL;
}

long xattr_path(xattr_op op, user_ptr<const char> pathname, unsigned int walk, const xattr_args &a)
{
	for (int tries = 0;; tries++) {
		vfs_path path;
		long error = user_path_at(AT_FDCWD, pathname, walk, &path);
		if (error)
			return error;
		error = xattr_on_dentry(op, path.dentry, path.mnt, a);
		path_put(&path);
		// A stale result is retried once, with WALK_REVAL added to the new walk. The path is
		// released before each retry, and a second -ESTALE goes to the caller. An error from the
		// lookup itself is returned at once.
		if (error != -ESTALE || tries || (walk & WALK_REVAL))
			return error;
		walk |= WALK_REVAL;
	}
}

long xattr_fd(xattr_op op, int fd, const xattr_args &a)
{
	fd_handle f = __fdget(static_cast<unsigned int>(fd));
	filp *file = f.file();
	if (!file)
		return -EBADF;
	long error = xattr_on_dentry(op, file->path.dentry, file->path.mnt, a);
	// The file reference keeps the dentry and mount in use during the operation, so it is dropped
	// only afterwards.
	fdput(f);
	return error;
}

}  // namespace

long syscall_setxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<const void> value, size_t size,
		      int flags)
{
	// WALK_FOLLOW makes the call act on the target of a final symbolic link; the variants with an
	// l pass 0 and act on the link itself.
	return xattr_path(xattr_op::set, path, WALK_FOLLOW, {name, user_ptr<void>(value.addr), size, flags});
}

long syscall_lsetxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<const void> value,
		       size_t size, int flags)
{
	return xattr_path(xattr_op::set, path, 0, {name, user_ptr<void>(value.addr), size, flags});
}

long syscall_fsetxattr(int fd, user_ptr<const char> name, user_ptr<const void> value, size_t size, int flags)
{
	return xattr_fd(xattr_op::set, fd, {name, user_ptr<void>(value.addr), size, flags});
}

long syscall_getxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
	return xattr_path(xattr_op::get, path, WALK_FOLLOW, {name, value, size, 0});
}

long syscall_lgetxattr(user_ptr<const char> path, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
	return xattr_path(xattr_op::get, path, 0, {name, value, size, 0});
}

long syscall_fgetxattr(int fd, user_ptr<const char> name, user_ptr<void> value, size_t size)
{
	return xattr_fd(xattr_op::get, fd, {name, value, size, 0});
}

long syscall_listxattr(user_ptr<const char> path, user_ptr<char> list, size_t size)
{
	return xattr_path(xattr_op::list, path, WALK_FOLLOW, {user_ptr<const char>(0), user_ptr<void>(list.addr), size, 0});
}

long syscall_llistxattr(user_ptr<const char> path, user_ptr<char> list, size_t size)
{
	return xattr_path(xattr_op::list, path, 0, {user_ptr<const char>(0), user_ptr<void>(list.addr), size, 0});
}

long syscall_flistxattr(int fd, user_ptr<char> list, size_t size)
{
	return xattr_fd(xattr_op::list, fd, {user_ptr<const char>(0), user_ptr<void>(list.addr), size, 0});
}

long syscall_removexattr(user_ptr<const char> path, user_ptr<const char> name)
{
	return xattr_path(xattr_op::remove, path, WALK_FOLLOW, {name, user_ptr<void>(0), 0, 0});
}

long syscall_lremovexattr(user_ptr<const char> path, user_ptr<const char> name)
{
	return xattr_path(xattr_op::remove, path, 0, {name, user_ptr<void>(0), 0, 0});
}

long syscall_fremovexattr(int fd, user_ptr<const char> name)
{
	return xattr_fd(xattr_op::remove, fd, {name, user_ptr<void>(0), 0, 0});
}

}  // namespace quarn
