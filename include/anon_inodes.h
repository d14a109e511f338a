// Files without a place in any visible file system (epoll, signalfd,
// timerfd, eventfd instances): each is a file on one shared inode of the
// internal "anon_inodefs", with the caller's operations and object.
#pragma once

namespace quarn {

struct filp;
struct file_ops;

// The new file or an error pointer; the caller still owns priv on error.
filp *anon_inode_getfile(const char *name, const file_ops *ops, void *priv, int flags);
// A new descriptor (O_CLOEXEC from flags) holding such a file, or an error.
int anon_inode_getfd(const char *name, const file_ops *ops, void *priv, int flags);

}  // namespace quarn
