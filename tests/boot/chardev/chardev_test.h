// What the character-device self-test's parts share: checks, and files
// opened through the VFS's kernel-side entry points (the test runs as the
// init thread, whose address limit lets kernel buffers pass as user
// memory).
#pragma once

#include "../common/selftest_check.h"
#include "string.h"
#include "types.h"
#include "uaccess.h"
#include "vfs.h"

namespace chartest {

using namespace quarn;
using selftest::check;
using selftest::check_eq;
using selftest::expect;
void check_text(const char *expected, const char *actual, const char *name);

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

// The mounts the parts use: the root (ramfs, where the test makes its
// device nodes), proc and devpts.
vfs_mount *proc_mount();
vfs_mount *devpts_mount();

// A node in the root: 0 or a negative error.
int make_node(const char *path, u32 devnum, umode_t mode = 0666);
// A file of a mount (null: the root), or an error pointer.
filp *open_at(vfs_mount *mnt, const char *path, int flags);
// The last reference: the release runs before it returns.
void close_file(filp *file);
long read_file(filp *file, void *buf, size_t len);
long write_file(filp *file, const void *buf, size_t len);
long write_text(filp *file, const char *text);
long ioctl_file(filp *file, unsigned int cmd, unsigned long arg);
inline long ioctl_ptr(filp *file, unsigned int cmd, void *arg)
{
	return ioctl_file(file, cmd, reinterpret_cast<unsigned long>(arg));
}
// A whole small file of a mount, zero-terminated; its length or an error.
long read_text_at(vfs_mount *mnt, const char *path, char *buf, size_t len);

// The kernel log so far.
const char *log_text();

// The parts.
void test_random();
void test_random_after_boot();
void test_pty();
void test_misc();
void test_hwrng();

}  // namespace chartest
