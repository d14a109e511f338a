// An open file: the filp record that descriptors, mappings, sockets and
// pipe ends refer to, and its mode bits.
#pragma once

#include "atomic.h"
#include "dcache.h"
#include "mutex.h"
#include "types.h"

namespace quarn {

struct inode_cache;
struct file_ops;
struct cred_jar;
struct address_space;
struct pid;

// Open-file mode bits (filp::mode).
constexpr u32 FMODE_READ = 0x1;
constexpr u32 FMODE_WRITE = 0x2;
constexpr u32 FMODE_LSEEK = 0x4;
constexpr u32 FMODE_PREAD = 0x8;
constexpr u32 FMODE_PWRITE = 0x10;
constexpr u32 FMODE_EXEC = 0x20;
constexpr u32 FMODE_NDELAY = 0x40;  // block devices: the open asked for no delay
constexpr u32 FMODE_EXCL = 0x80;
constexpr u32 FMODE_WRITE_IOCTL = 0x100;  // block devices: write ioctls without write access
constexpr u32 FMODE_RANDOM = 0x1000;  // random access: no readahead windows
constexpr u32 FMODE_UNSIGNED_OFFSET = 0x2000;
constexpr u32 FMODE_PATH = 0x4000;
constexpr u32 FMODE_ATOMIC_POS = 0x8000;
constexpr u32 FMODE_WRITER = 0x10000;
constexpr u32 FMODE_CAN_READ = 0x20000;
constexpr u32 FMODE_CAN_WRITE = 0x40000;
constexpr u32 FMODE_NONOTIFY = 0x4000000;

// The readahead state of an open file.
struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	loff_t prev_pos;
};

// The SIGIO owner of an open file.
struct fown_record {
	pid *pid;
	int pid_type;
	u32 uid;
	u32 euid;
	int signum;
};

// An open file.
struct filp {
	void *deferral_next;	// delayed-release list, task work or grace-period record
	void (*deferral_fn)(void *);
	vfs_path path;
	inode_cache *inode;
	const file_ops *ops;
	atomic_t count;
	unsigned int flags;	// open flags
	u32 mode;		// FMODE_*
	mutex f_pos_lock;
	loff_t pos;
	fown_record owner;
	const cred_jar *cred;
	file_ra_state ra;
	u64 version;
	void *private_data;
	list_link ep_links;
	list_link ep_check_link;
	address_space *mapping;
};

}  // namespace quarn
