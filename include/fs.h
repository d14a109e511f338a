// The virtual file system: open files and their operations, inodes,
// superblocks, file-system types and mounts, descriptor tables, the path
// walk and the system-call bodies (which kernel code may call with its
// own pointers while the address limit lets kernel addresses through).
#pragma once

#include "atomic.h"
#include "dcache.h"
#include "ktime.h"
#include "list.h"
#include "mutex.h"
#include "semaphore.h"
#include "types.h"
#include "uaccess.h"
#include "wait.h"

namespace quarn {

using umode_t = u16;

// File types in a mode word.
constexpr umode_t S_IFMT = 0170000;
constexpr umode_t S_IFSOCK = 0140000;
constexpr umode_t S_IFLNK = 0120000;
constexpr umode_t S_IFREG = 0100000;
constexpr umode_t S_IFBLK = 0060000;
constexpr umode_t S_IFDIR = 0040000;
constexpr umode_t S_IFCHR = 0020000;
constexpr umode_t S_IFIFO = 0010000;

constexpr int AT_FDCWD = -100;
constexpr int AT_SYMLINK_NOFOLLOW = 0x100;
constexpr int AT_NO_AUTOMOUNT = 0x800;
constexpr int AT_EMPTY_PATH = 0x1000;

constexpr int O_RDONLY = 0x0;
constexpr int O_WRONLY = 0x1;
constexpr int O_RDWR = 0x2;
constexpr int O_CREAT = 0x100;
constexpr int O_TRUNC = 0x200;

constexpr unsigned long MS_RDONLY = 0x1;
constexpr unsigned long MS_MOVE = 0x2000;
constexpr unsigned long MS_SILENT = 0x8000;

// The o32 stat record that stat, lstat and fstat write (144 bytes).
struct stat_o32 {
	u32 st_dev;  // major << 8 | minor
	u32 st_pad1[3];
	u32 st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u32 st_rdev;
	u32 st_pad2[2];
	u32 st_size;
	u32 st_pad3;
	u32 st_atime_sec, st_atime_nsec;
	u32 st_mtime_sec, st_mtime_nsec;
	u32 st_ctime_sec, st_ctime_nsec;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_pad4[14];
};
static_assert(sizeof(stat_o32) == 144);

// The o32 stat64 record that stat64, lstat64, fstat64 and fstatat64 write
// (104 bytes); device numbers in the wide user encoding.
struct stat64_o32 {
	u32 st_dev;
	u32 st_pad0[3];
	u64 st_ino;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u32 st_rdev;
	u32 st_pad1[3];
	s64 st_size;
	u32 st_atime_sec, st_atime_nsec;
	u32 st_mtime_sec, st_mtime_nsec;
	u32 st_ctime_sec, st_ctime_nsec;
	u32 st_blksize;
	u32 st_pad2;
	u64 st_blocks;
};

// The o32 statfs record (68 bytes) and statfs64 record (96 bytes).
struct statfs_o32 {
	u32 f_type;
	u32 f_bsize;
	u32 f_frsize;
	u32 f_blocks;
	u32 f_bfree;
	u32 f_files;
	u32 f_ffree;
	u32 f_bavail;
	u32 f_fsid[2];
	u32 f_namelen;
	u32 f_flags;
	u32 f_spare[5];
};
struct statfs64_o32 {
	u32 f_type;
	u32 f_bsize;
	u32 f_frsize;
	u32 f_pad0;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_files;
	u64 f_ffree;
	u64 f_bavail;
	u32 f_fsid[2];
	u32 f_namelen;
	u32 f_flags;
	u32 f_spare[5];
	u32 f_pad1;
};

// The "fs" directory at the top of sysfs (file systems put theirs in it).
struct kobject;
extern kobject *fs_kobj;

// Boot steps.
void vfs_init_hash_tables_early();
void vfs_init_slabs_and_tables(unsigned long total_ram_pages);
void nsfs_init_mount();
// Runs the final releases of files that were put off to a work item.
void file_run_delayed_final_puts();

struct user_iovec;

// System-call bodies; each returns 0, a descriptor or count, or a
// negative error.
long syscall_open(user_ptr<const char> path, int flags, umode_t mode);
long syscall_openat(int dfd, user_ptr<const char> path, int flags, umode_t mode);
long syscall_creat(user_ptr<const char> path, umode_t mode);
long syscall_vhangup();
long syscall_close(unsigned int fd);
long sys_close(unsigned int fd);
long sys_dup(unsigned int fd);
long syscall_dup2(unsigned int oldfd, unsigned int newfd);
long syscall_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long syscall_read(unsigned int fd, user_ptr<char> buf, size_t count);
long syscall_write(unsigned int fd, user_ptr<const char> buf, size_t count);
long syscall_lseek(unsigned int fd, long offset, unsigned int whence);
long syscall_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
		    user_ptr<loff_t> result, unsigned int whence);
long syscall_readv(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen);
long syscall_writev(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen);
long syscall_pread64(unsigned int fd, user_ptr<char> buf, size_t count, long pad, u32 pos_low,
		     u32 pos_high);
long syscall_pwrite64(unsigned int fd, user_ptr<const char> buf, size_t count, long pad,
		      u32 pos_low, u32 pos_high);
long syscall_preadv(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen,
		    unsigned long pos_low, unsigned long pos_high);
long syscall_pwritev(unsigned long fd, user_ptr<const user_iovec> vec, unsigned long vlen,
		     unsigned long pos_low, unsigned long pos_high);
long syscall_getcwd(user_ptr<char> buf, unsigned long size);
long syscall_access(user_ptr<const char> path, int mode);
long syscall_mkdir(user_ptr<const char> path, umode_t mode);
long syscall_rmdir(user_ptr<const char> path);
long syscall_mknod(user_ptr<const char> path, umode_t mode, unsigned int dev);
long syscall_unlink(user_ptr<const char> path);
long syscall_symlink(user_ptr<const char> target, user_ptr<const char> path);
long syscall_link(user_ptr<const char> oldpath, user_ptr<const char> newpath);
long syscall_chown(user_ptr<const char> path, u32 uid, u32 gid);
long syscall_lchown(user_ptr<const char> path, u32 uid, u32 gid);
long syscall_chmod(user_ptr<const char> path, umode_t mode);
long syscall_fchown(unsigned int fd, u32 uid, u32 gid);
long syscall_fchmod(unsigned int fd, umode_t mode);
long syscall_ftruncate(unsigned int fd, unsigned long length);
long syscall_lstat(user_ptr<const char> path, user_ptr<stat_o32> statbuf);
long syscall_mount(user_ptr<const char> dev_name, user_ptr<const char> dir_name,
		   user_ptr<const char> type, unsigned long flags, user_ptr<const void> data);
long syscall_chdir(user_ptr<const char> path);
long syscall_chroot(user_ptr<const char> path);
// Sets access and modification times (times[0], times[1]; null: now).
long utimes_by_path_or_fd(int dfd, user_ptr<const char> path, const timespec64 *times,
			  int flags);

// Queues the emergency sync (writes everything back without waiting,
// then logs "Emergency Sync complete"); nothing when no memory is free.
void sync_queue_emergency();

// One line per registered file-system type ("nodev" and a tab before
// those without a device, a tab before the others) into page; its length.
int filesystems_list_to_buffer(char *page);
// The superblock under the calling task's working directory: its device
// number, its type's name and whether it is mounted read-only.
void cwd_superblock_info(u32 *dev, const char **type_name, bool *read_only);

}  // namespace quarn
