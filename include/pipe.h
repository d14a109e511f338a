// Pipes: a bounded ring of page-sized buffers between writers and
// readers, shared by anonymous pipes, FIFOs and splicing. Each buffer
// carries the operations of whoever filled it.
#pragma once

#include "mutex.h"
#include "types.h"
#include "uaccess.h"
#include "wait_types.h"

namespace quarn {

struct page;
struct filp;
struct inode_cache;
struct fasync_struct;
struct sysctl_table_entry;
struct pipe_info;
struct file_ops;

// pipe_buf_slot::flags.
constexpr unsigned int PIPE_BUF_FLAG_LRU = 0x1;	    // the page came back from the LRU (stolen)
constexpr unsigned int PIPE_BUF_FLAG_ATOMIC = 0x2;
constexpr unsigned int PIPE_BUF_FLAG_GIFT = 0x4;    // vmspliced with SPLICE_F_GIFT
constexpr unsigned int PIPE_BUF_FLAG_PACKET = 0x8;  // one write of an O_DIRECT pipe

// One slot of the ring; empty while its operations are null.
struct pipe_buf_slot {
	page *pg;		// a page reference is held
	unsigned int offset;
	unsigned int len;
	const struct pipe_buf_ops *ops;
	unsigned int flags;
	unsigned long private_data;
};

// The behaviour of one buffer: whether a later write may append into its
// page, and what it takes to read, drop, take over or share the page.
struct pipe_buf_ops {
	int can_merge;
	int (*confirm)(pipe_info *pipe, pipe_buf_slot *buf);  // 0: the data is valid
	void (*release)(pipe_info *pipe, pipe_buf_slot *buf);
	int (*steal)(pipe_info *pipe, pipe_buf_slot *buf);   // 0: the caller owns the page, locked
	void (*get)(pipe_info *pipe, pipe_buf_slot *buf);
};

constexpr unsigned int PIPE_DEF_BUFFERS = 16;

struct pipe_info {
	mutex lock;		// serialises every change of the ring
	waitqueue_head wait;	// readers, writers and pollers
	unsigned int nrbufs;	// filled buffers
	unsigned int curbuf;	// ring index of the first filled one
	unsigned int buffers;	// slots: a power of two
	unsigned int readers;
	unsigned int writers;
	unsigned int files;	// open files sharing the record
	unsigned int waiting_writers;
	unsigned int r_counter;	// read-side opens, from 1
	unsigned int w_counter;	// write-side opens, from 1
	page *tmp_page;		// kept from a released buffer for the next write
	fasync_struct *fasync_readers;
	fasync_struct *fasync_writers;
	pipe_buf_slot *bufs;
};

// The limit of an unprivileged F_SETPIPE_SZ in bytes (pipe-max-size).
extern unsigned int pipe_size_limit;
extern const pipe_buf_ops anon_pipe_buf_ops;
extern const pipe_buf_ops packet_pipe_buf_ops;

int pipe_create_fd_pair(int *fds, int flags);
int pipe_files_create(filp *out[2], int flags);
pipe_info *pipe_info_alloc();
void pipe_info_free(pipe_info *pipe);
// The mutex is taken only for pipes with files: the internal pipe of the
// direct splice path has none.
void pipe_lock(pipe_info *pipe);
void pipe_unlock(pipe_info *pipe);
void pipe_lock_pair(pipe_info *a, pipe_info *b);
// Sleeps interruptibly on the pipe's queue with the pipe unlocked; the
// caller re-checks its condition.
void pipe_sleep(pipe_info *pipe);
pipe_info *pipe_of_file(filp *file);
// F_SETPIPE_SZ and F_GETPIPE_SZ.
constexpr unsigned int F_SETPIPE_SZ = 1031;
constexpr unsigned int F_GETPIPE_SZ = 1032;
long pipe_size_fcntl(filp *file, unsigned int cmd, unsigned long arg);
int pipe_size_limit_sysctl(sysctl_table_entry *table, int write, user_ptr<void> buffer,
			   size_t *lenp, loff_t *ppos);
int pipefs_boot_init();

// The exported buffer operations.
int generic_pipe_buf_confirm(pipe_info *pipe, pipe_buf_slot *buf);
void generic_pipe_buf_release(pipe_info *pipe, pipe_buf_slot *buf);
int generic_pipe_buf_steal(pipe_info *pipe, pipe_buf_slot *buf);
void generic_pipe_buf_get(pipe_info *pipe, pipe_buf_slot *buf);

// The slot n places after the first filled one.
inline pipe_buf_slot *pipe_buf_at(pipe_info *pipe, unsigned int n)
{
	return pipe->bufs + ((pipe->curbuf + n) & (pipe->buffers - 1));
}

// Empties a slot: operations cleared first, then released.
inline void pipe_buf_release(pipe_info *pipe, pipe_buf_slot *buf)
{
	const pipe_buf_ops *ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
}

// The wake-ups after buffers were filled or emptied: the queue with the
// readable or writable bits, and the SIGIO owners.
void pipe_wake_readers(pipe_info *pipe);
void pipe_wake_writers(pipe_info *pipe);

}  // namespace quarn
