// What the proc self-test's parts share: checks, and file access through
// the VFS's kernel-side entry points (the test runs as the init thread
// with kernel buffers allowed as user memory).
#pragma once

#include "fs.h"
#include "seq_file.h"
#include "string.h"
#include "types.h"
#include "uaccess.h"
#include "vfs.h"

namespace proctest {

using namespace quarn;

void check(bool ok, const char *name, long expected, long actual);
template <typename E, typename A>
void check_eq(E expected, A actual, const char *name)
{
	check(static_cast<long>(expected) == static_cast<long>(actual), name, static_cast<long>(expected),
	      static_cast<long>(actual));
}
// Text equality; a mismatch prints both texts.
void check_text(const char *expected, const char *actual, const char *name);
// The text starts with prefix.
void check_prefix(const char *prefix, const char *actual, const char *name);

template <typename T>
user_ptr<T> uptr(T *p)
{
	return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
}

long open_path(const char *path, int flags);
void close_fd(long fd);
// The whole file (up to len - 1 bytes) zero-terminated, in reads of at
// most chunk bytes; its length or a negative error.
long read_all(const char *path, char *buf, size_t len, size_t chunk = 4096);
long read_fd(long fd, char *buf, size_t len);
long write_text(const char *path, const char *text);
// readlink through the inode's operation.
long read_link(const char *path, char *buf, int len);
// The mode of a node, or a negative error.
long mode_of(const char *path);
long nlink_of(const char *path);
long ino_of(const char *path);

// A directory listing: names separated by one space.
struct listing {
	dir_walk_context ctx;
	char names[1024];
	int used;
	int limit;
	int count;
};
// Lists in calls of at most per_call entries; the iterate result of the
// last call.
int list_dir(const char *path, listing *l, int per_call = 1000);
bool listed(const listing *l, const char *name);

// Counts lines and occurrences.
int count_lines(const char *text);
int count_char(const char *text, char c);

// The parts.
void test_registry();
void test_mount();
void test_system_files();
void test_sysctl();
void test_processes();
void test_devpts_and_single_instance();

}  // namespace proctest
