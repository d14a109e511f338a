// The registry of file-system types: a list in registration order, lookup
// by name with one module request, and /proc/filesystems.
#include "err.h"
#include "errno.h"
#include "internal.h"
#include "kmod.h"
#include "rcupdate.h"
#include "seq_file.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {
// Keeps the registered types on a singly linked list threaded through their own next fields, with
// names unique. Registration and lookup share fs_type_find_link, and get_fs_type adds module
// loading and subtype names on top.
fs_type_entry *file_systems;
}

// Returns the link that points at the match, or the null link at the tail, where
// register_filesystem stores a new entry. The length is compared first, so name need not end at
// len.
fs_type_entry **fs_type_find_link(const char *name, unsigned int len)
{
	fs_type_entry **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (strlen((*p)->name) == len && !strncmp((*p)->name, name, len))
			break;
	return p;
}

void fs_type_get(fs_type_entry *) {}
void fs_type_put(fs_type_entry *) {}

int register_filesystem(fs_type_entry *fs)
{
	if (fs->next)
		return -EBUSY;
	fs_type_entry **p = fs_type_find_link(fs->name, static_cast<unsigned int>(strlen(fs->name)));
	if (*p)
		return -EBUSY;
	*p = fs;
	return 0;
}

int unregister_filesystem(fs_type_entry *fs)
{
	for (fs_type_entry **p = &file_systems; *p; p = &(*p)->next) {
		if (*p == fs) {
			*p = fs->next;
			fs->next = nullptr;
			// Waits out a grace period after unlinking, before the caller may dispose of the
			// entry.
			synchronize_sched();
			return 0;
		}
	}
	return -EINVAL;
}

fs_type_entry *fs_type_get_by_name(const char *name, unsigned int len)
{
	fs_type_entry *fs = *fs_type_find_link(name, len);
	if (fs)
		fs_type_get(fs);
	return fs;
}

fs_type_entry *get_fs_type(const char *name)
{
	// Only the part before the dot is looked up: "fuse.sshfs" searches for "fuse" and, failing
	// that, requests "fs-fuse" and searches once more. A dotted name is refused unless the type
	// has FS_HAS_SUBTYPE.
	const char *dot = strchr(name, '.');
	unsigned int len = dot ? static_cast<unsigned int>(dot - name) : static_cast<unsigned int>(strlen(name));
	fs_type_entry *fs = fs_type_get_by_name(name, len);
	if (!fs && __request_module(true, "fs-%.*s", len, name) == 0)
		fs = fs_type_get_by_name(name, len);
	if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		fs_type_put(fs);
		fs = nullptr;
	}
	return fs;
}

int filesystems_list_to_buffer(char *buf)
{
	int len = 0;
	// Expects a buffer of 4096 bytes and stops once fewer than about 80 remain, so a long list is
	// cut off.
	for (fs_type_entry *p = file_systems; p && len < 4096 - 80; p = p->next)
		len += sprintf(buf + len, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
	return len;
}

int fs_type_proc_show(seq_file_state *m, void *)
{
	for (fs_type_entry *p = file_systems; p; p = p->next)
		seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
	return 0;
}

int fs_type_proc_open(inode_cache *, filp *file) { return single_open(file, fs_type_proc_show, nullptr); }

}  // namespace quarn
