// Splicing: moving page references between pipes and files instead of
// copying through user memory, duplicating pipe buffers (tee), mapping
// user pages into a pipe (vmsplice), and the file-to-file path of
// sendfile through a per-task internal pipe.
#pragma once

#include "pipe.h"
#include "types.h"

namespace quarn {

struct page;
struct filp;

// Splice flags.
constexpr unsigned int SPLICE_F_MOVE = 0x1;	 // accepted, no effect
constexpr unsigned int SPLICE_F_NONBLOCK = 0x2;	 // do not wait on pipes
constexpr unsigned int SPLICE_F_MORE = 0x4;	 // more data follows (for sockets)
constexpr unsigned int SPLICE_F_GIFT = 0x8;	 // vmsplice: the pages may be stolen

// The message flags a send-page operation gets.
constexpr int SPLICE_MSG_MORE = 0x8000;
constexpr int SPLICE_MSG_SENDPAGE_NOTLAST = 0x20000;

// One operation, on the caller's stack.
struct splice_desc {
	u32 total_len;	   // bytes still to move
	u32 len;	   // offered to the actor for the current buffer
	u32 flags;
	void *target;	   // the file, the user iterator or other data of the actor
	loff_t pos;	   // file position for the actor
	loff_t *opos;	   // the output position of the direct path
	u32 num_spliced;   // moved so far
	bool need_wakeup;  // buffers were freed: wake the writers at the end
};

struct splice_partial {
	u32 offset;
	u32 len;
	unsigned long private_data;
};

// The pages pushed into a pipe by splice_fill_pipe; it owns their
// references until they are in the pipe.
struct splice_page_set {
	page **pages;
	splice_partial *partial;
	u32 nr_pages;
	u32 nr_pages_max;  // 16, or the pipe's ring size when larger
	u32 flags;
	const pipe_buf_ops *ops;
	void (*release)(splice_page_set *set, unsigned int index);
};

constexpr unsigned int SPLICE_STACK_PAGES = PIPE_DEF_BUFFERS;

// The actor of the pipe-draining paths: the bytes it consumed of the
// buffer, or an error.
using splice_actor = int (*)(pipe_info *pipe, pipe_buf_slot *buf, splice_desc *sd);
// The actor of the direct path: writes what the internal pipe holds.
using splice_direct_actor = long (*)(pipe_info *pipe, splice_desc *sd);

extern const pipe_buf_ops page_cache_splice_buf_ops;
extern const pipe_buf_ops default_splice_buf_ops;
extern const pipe_buf_ops user_page_splice_buf_ops;
extern const pipe_buf_ops nosteal_pipe_buf_ops;

// Arrays of the pipe's ring size when that exceeds the stack arrays.
int splice_desc_grow(pipe_info *pipe, splice_page_set *set);
void splice_desc_shrink(splice_page_set *set);

ssize_t splice_fill_pipe(pipe_info *pipe, splice_page_set *set);
ssize_t __splice_from_pipe(pipe_info *pipe, splice_desc *sd, splice_actor actor);
ssize_t splice_pipe_to_actor(pipe_info *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags,
			     splice_actor actor);
ssize_t default_file_splice_read(filp *in, loff_t *pos, pipe_info *pipe, size_t len, unsigned int flags);
ssize_t splice_default_write(pipe_info *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags);
ssize_t generic_splice_sendpage(void *pipe, filp *out, loff_t *pos, size_t len, unsigned int flags);
long splice_read_from_file(filp *in, loff_t *pos, pipe_info *pipe, size_t len, unsigned int flags);
long splice_direct_to_actor(filp *in, splice_desc *sd, splice_direct_actor actor);
long do_splice_direct(filp *in, loff_t *pos, filp *out, loff_t *opos, size_t len, unsigned int flags);
ssize_t kernel_write(filp *file, const char *buf, size_t count, loff_t pos);
void splice_wake_readers(pipe_info *pipe);
void splice_wake_writers(pipe_info *pipe);

}  // namespace quarn
