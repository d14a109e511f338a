// I/O vector iterators as the file code builds them for the read_iter and
// write_iter slots: a walk over an array of user segments, with the
// iterators of the library (iov_iter.h).
#pragma once

#include "iov_iter.h"
#include "types.h"

namespace quarn {

struct user_iovec;

constexpr int ITER_IOVEC = 0;

// The file code's user segments have the layout of the library's iovec.
inline void iov_iter_init(io_vector_iterator *i, int direction, const user_iovec *iov, unsigned long nr_segs,
			  size_t count)
{
	i->type = ITER_IOVEC | (direction & 1);
	i->iov = reinterpret_cast<const iovec *>(iov);
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

}  // namespace quarn
