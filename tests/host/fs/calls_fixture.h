// The fixture of the file and directory call tests: a fresh directory per
// test, files whose operations have a setattr, and the stand-ins reset.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls_fakes.h"
#include "fake_fs.h"
#include "internal.h"
#include "syscalls.h"
#include "task.h"

namespace calls_fixture {

using namespace quarn;
using fake_fs::U;

// A setattr for the test nodes: the checks, the size, the copy.
inline int test_setattr(quarn::dentry *d, void *arg)
{
	auto *attr = static_cast<attr_change_request *>(arg);
	inode_cache *inode = d->inode;
	int err = inode_change_ok(inode, attr);
	if (err)
		return err;
	if (attr->valid & ATTR_SIZE) {
		// Only small files keep their bytes.
		if (attr->size < (1 << 20))
			fake_fs::data_of(inode)->body.resize(static_cast<size_t>(attr->size));
		inode->size = attr->size;
	}
	setattr_copy(inode, attr);
	return 0;
}

inline int test_fsync(quarn::filp *, quarn::loff_t, quarn::loff_t, int) { return 0; }

// The node's operations with setattr added (one copy per original table).
inline void give_setattr(quarn::inode_cache *inode)
{
	static std::vector<std::pair<const inode_ops *, inode_ops *>> copies;
	for (auto &c : copies)
		if (c.first == inode->ops || c.second == inode->ops) {
			inode->ops = c.second;
			return;
		}
	auto *n = new inode_ops(*inode->ops);
	n->setattr = test_setattr;
	copies.emplace_back(inode->ops, n);
	inode->ops = n;
}

class Calls : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake_fs::boot();
		fake_fs::set_user(0, 0);
		calls_fakes::reset();
		fake_fs::mount()->mnt_sb->s_time_gran = 1;  // times keep their nanoseconds
	}
	void TearDown() override
	{
		files_cache *files = get_current()->files;
		for (unsigned int fd = 0; fd < files->fdt->max_fds; fd++)
			if (files->fdt->fd[fd])
				sys_close(fd);
		fake_fs::set_user(0, 0);
		get_current()->signal = nullptr;
	}
	inode_cache *dir(const char *name) { return fake_fs::mkdir(fake_fs::root_inode(), name, 0777); }
	inode_cache *file(inode_cache *d, const char *name, unsigned mode = 0644)
	{
		inode_cache *f = fake_fs::mkfile(d, name, mode);
		give_setattr(f);
		return f;
	}
	long open(const std::string &path, int flags) { return syscall_open(U(path.c_str()), flags, 0644); }
	// notify_change through the path's dentry, under the inode's mutex.
	int change(const std::string &path, attr_change_request *attr)
	{
		vfs_path p;
		int err = kern_path(path.c_str(), WALK_FOLLOW, &p);
		if (err)
			return err;
		mutex_lock(&p.dentry->inode->i_mutex);
		err = notify_change(p.dentry, attr, nullptr);
		mutex_unlock(&p.dentry->inode->i_mutex);
		path_put(&p);
		return err;
	}
};

}  // namespace calls_fixture
