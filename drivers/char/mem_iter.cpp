// The vector reads and writes of /dev/null, /dev/zero and /dev/full.
#include "errno.h"
#include "iov_iter.h"
#include "sched.h"
#include "task.h"

namespace quarn {

struct kernel_io_block;

ssize_t null_dev_read_iter(kernel_io_block *, io_vector_iterator *) { return 0; }

ssize_t null_dev_write_iter(kernel_io_block *, io_vector_iterator *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return static_cast<ssize_t>(count);
}

// Zeros in chunks of a page; a signal or a fault ends the read early.
ssize_t zero_dev_read_iter(kernel_io_block *, io_vector_iterator *iter)
{
	size_t written = 0;
	while (iov_iter_count(iter)) {
		size_t chunk = iov_iter_count(iter);
		if (chunk > 4096)
			chunk = 4096;
		size_t n = iov_iter_zero(chunk, iter);
		if (!n)
			return written ? static_cast<ssize_t>(written) : -EFAULT;
		written += n;
		if (signal_pending(get_current()))
			return written ? static_cast<ssize_t>(written) : -ERESTARTSYS;
		cond_resched();
	}
	return static_cast<ssize_t>(written);
}

}  // namespace quarn
