// Host stand-ins for what the I/O vector iterators call beyond the common
// fakes: the address limit, the atomic and checksum copies (over the same
// fault range as fakes.h), page pinning and the user segment-array check.
#pragma once

#include <cstdint>
#include <vector>

namespace fake_iov {

void set_addr_limit_value(uint32_t limit);
// get_user_pages_fast: pins at most this many pages (-1: all asked for),
// or fails with this error when negative below -1.
void set_pinnable(int pages);
// The calls get_user_pages_fast saw: start, count, write.
struct pin_call {
	unsigned long start;
	int nr_pages;
	int write;
};
std::vector<pin_call> &pin_calls();
uint32_t reference_csum(const void *buf, int len, uint32_t sum);
void reset();

}  // namespace fake_iov
