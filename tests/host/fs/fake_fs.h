// An in-memory test file system under the VFS core, and the switches of
// the host stand-ins.
#pragma once

#include <map>
#include <string>

#include "vfs.h"

namespace fake_fs {

// capable() answers this.
extern bool privileged;

struct node_data {
	std::map<std::string, quarn::inode_cache *> children;
	std::string body;
	quarn::u64 listed_ino = 0;  // non-zero: the number directory reading reports
};

// Runs the VFS boot steps once and mounts the test file system as the
// current task's root and working directory.
void boot();
quarn::vfs_mount *mount();
quarn::inode_cache *root_inode();
quarn::inode_cache *mkdir(quarn::inode_cache *dir, const char *name, unsigned mode = 0755);
quarn::inode_cache *mkfile(quarn::inode_cache *dir, const char *name, unsigned mode = 0644,
			   const std::string &content = "");
quarn::inode_cache *mklink(quarn::inode_cache *dir, const char *name, const std::string &target);
node_data *data_of(quarn::inode_cache *inode);
// Acts as user uid (group gid) without privileges; uid 0 restores root.
void set_user(quarn::u32 uid, quarn::u32 gid);

// A host pointer passed as a user address.
template <typename T>
quarn::user_ptr<T> U(T *p)
{
	return quarn::user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}
inline quarn::user_ptr<const char> U(const char *p)
{
	return quarn::user_ptr<const char>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace fake_fs
