// I/O vector iterators as the file code builds them for the read_iter and
// write_iter slots: a walk over an array of user segments.
#pragma once

#include "types.h"

namespace quarn {

struct user_iovec;

constexpr int ITER_IOVEC = 0;

struct io_vector_iterator {
	int type;	      // kind and direction (bit 0: the iterator is a data source)
	size_t iov_offset;    // in the current segment
	size_t count;	      // bytes left
	const user_iovec *iov;
	unsigned long nr_segs;
};

inline void iov_iter_init(io_vector_iterator *i, int direction, const user_iovec *iov,
			  unsigned long nr_segs, size_t count)
{
	i->type = ITER_IOVEC | (direction & 1);
	i->iov = iov;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

}  // namespace quarn
