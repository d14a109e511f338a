// Path text: a place in the tree turned back into text, built backwards
// from the end of the caller's buffer, and the working-directory call.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "sched.h"
#include "string.h"
#include "task.h"
#include "vsprintf.h"


namespace quarn {

namespace {

// Most names are short: a byte loop costs less than the copy routine's
// set-up for them.
inline void copy_text(char *to, const char *from, int len)
{
	if (len > 16) {
		memcpy(to, from, static_cast<size_t>(len));
		return;
	}
	for (int i = 0; i < len; i++)
		to[i] = from[i];
}

}  // namespace

int path_text_prepend(path_text *p, const char *text, int len)
{
	if (p->len - len < 0)
		return -ENAMETOOLONG;
	p->len -= len;
	p->start -= len;
	copy_text(p->start, text, len);
	return 0;
}

// A name is cut at a NUL inside it: only the bytes before it are
// reserved, so no byte of the buffer's old contents stays in the text.
int path_text_prepend_name(path_text *p, const name_record *name)
{
	const char *text = name->name;
	int len = 0;
	while (len < static_cast<int>(name->len) && text[len])
		len++;
	if (p->len - (len + 1) < 0)
		return -ENAMETOOLONG;
	p->len -= len + 1;
	p->start -= len + 1;
	p->start[0] = '/';
	copy_text(p->start + 1, text, len);
	return 0;
}

int path_text_build(const vfs_path *path, const vfs_path *root, path_text *p)
{
	dentry *d = path->dentry;
	mnt_cache *m = real_mount(path->mnt);
	path_text saved = *p;
	int error = 0;
	while (d != root->dentry || &m->mnt != root->mnt) {
		if (d == m->mnt.mnt_root || IS_ROOT(d)) {
			if (d != m->mnt.mnt_root) {
				*p = saved;
				return 3;
			}
			mnt_cache *parent = m->mnt_parent;
			if (m != parent) {
				d = m->mnt_mountpoint;
				m = parent;
				continue;
			}
			error = (m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL) ? 1 : 2;
			break;
		}
		name_record name = {d->name_hash, d->name_len, d->name};
		error = path_text_prepend_name(p, &name);
		if (error)
			break;
		d = d->parent;
	}
	if (error >= 0 && p->start == saved.start) {
		int e = path_text_prepend(p, "/", 1);
		if (e)
			error = e;
	}
	return error;
}

char *d_path(const vfs_path *path, char *buf, int buflen)
{
	dentry *d = path->dentry;
	if (d->ops && d->ops->dname && (!IS_ROOT(d) || d != path->mnt->mnt_root))
		return d->ops->dname(d, buf, buflen);
	vfs_path root = get_current()->fs->root;
	path_text p = {buf + buflen, buflen};
	int error = path_text_prepend(&p, "", 1);
	if (!error && d_unhashed(d) && !IS_ROOT(d))
		error = path_text_prepend(&p, " (deleted)", 10);
	if (!error)
		error = path_text_build(path, &root, &p);
	if (error < 0)
		return ERR_PTR<char>(error);
	return p.start;
}

char *path_text_from_root(const vfs_path *path, const vfs_path *root, char *buf, int buflen)
{
	path_text p = {buf + buflen, buflen};
	int error = path_text_prepend(&p, "", 1);
	if (!error)
		error = path_text_build(path, root, &p);
	if (error < 0)
		return ERR_PTR<char>(error);
	if (error > 0)
		return nullptr;
	return p.start;
}

namespace {

char *dentry_path_text(dentry *d, char *buf, int buflen)
{
	path_text p = {buf + buflen, buflen};
	if (path_text_prepend(&p, "", 1))
		return ERR_PTR<char>(-ENAMETOOLONG);
	char *retval = p.start - 1;
	if (buflen < 2)
		return ERR_PTR<char>(-ENAMETOOLONG);
	*retval = '/';
	while (!IS_ROOT(d)) {
		name_record name = {d->name_hash, d->name_len, d->name};
		if (path_text_prepend_name(&p, &name))
			return ERR_PTR<char>(-ENAMETOOLONG);
		retval = p.start;
		d = d->parent;
	}
	return retval;
}

}  // namespace

char *dentry_path_raw(dentry *d, char *buf, int buflen) { return dentry_path_text(d, buf, buflen); }

char *dentry_path_text_marked(dentry *d, char *buf, int buflen)
{
	char *p = nullptr;
	if (d_unhashed(d) && !IS_ROOT(d)) {
		if (buflen < 10)
			return ERR_PTR<char>(-ENAMETOOLONG);
		buflen -= 10;
		p = buf + buflen;
		memcpy(p, "//deleted", 10);
	}
	char *retval = dentry_path_text(d, buf, p ? buflen + 1 : buflen);
	if (!IS_ERR(retval) && p)
		*p = '/';
	return retval;
}

char *simple_dname(dentry *d, char *buffer, int buflen)
{
	path_text p = {buffer + buflen, buflen};
	if (path_text_prepend(&p, " (deleted)", 11) || path_text_prepend(&p, d->name, static_cast<int>(d->name_len)) ||
	    path_text_prepend(&p, "/", 1))
		return ERR_PTR<char>(-ENAMETOOLONG);
	return p.start;
}

char *dentry_name_from_format(dentry *, char *buffer, int buflen, const char *fmt, ...)
{
	char temp[64];
	va_list args;
	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > static_cast<int>(sizeof(temp)) || sz > buflen)
		return ERR_PTR<char>(-ENAMETOOLONG);
	buffer += buflen - sz;
	return static_cast<char *>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

long syscall_getcwd(user_ptr<char> buf, unsigned long size)
{
	char *page = names_cache_get();
	if (!page)
		return -ENOMEM;
	fs_cache *fs = get_current()->fs;
	vfs_path root = fs->root, pwd = fs->pwd;
	path_get(&root);
	path_get(&pwd);
	long error = -ENOENT;
	if (!d_unhashed(pwd.dentry) || IS_ROOT(pwd.dentry)) {
		path_text p = {page + PATH_MAX, static_cast<int>(PATH_MAX)};
		path_text_prepend(&p, "", 1);
		error = path_text_build(&pwd, &root, &p);
		if (error > 0)
			error = path_text_prepend(&p, "(unreachable)", 13);
		if (error >= 0) {
			unsigned long len = static_cast<unsigned long>(page + PATH_MAX - p.start);
			error = -ERANGE;
			if (len <= size) {
				error = static_cast<long>(len);
				if (copy_to_user(buf, p.start, len))
					error = -EFAULT;
			}
		}
	}
	path_put(&pwd);
	path_put(&root);
	names_cache_put(page);
	return error;
}

}  // namespace quarn
