// Host stand-ins for the services the library calls before their owners
// exist: allocation, interrupt masking, user copies and the kernel log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fakes {

// User copies treat a user address as a host pointer, except that any
// access touching [fault_begin, fault_end) fails as a bad user address.
void set_user_fault_range(uintptr_t begin, uintptr_t end);
void clear_user_fault_range();

// Make the next n allocations succeed, then fail every one after them,
// until reset (n < 0: never fail).
void fail_allocations_after(long n);

// Everything printk wrote since the last clear, each message as formatted.
std::string &kernel_log();
void clear_kernel_log();

}  // namespace fakes
