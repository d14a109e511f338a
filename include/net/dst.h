// The destination-cache entry as the socket-buffer code holds it: a
// counted reference taken and dropped.
#pragma once

namespace quarn {

struct dst_cache_entry;

dst_cache_entry *dst_clone(dst_cache_entry *dst);
void dst_release(dst_cache_entry *dst);

// What a sock's route cache asks of an entry: its output device, the
// length of the headers it adds (a tunnel's, a transformation's), whether
// it is still valid for the cookie (the entry, or none when obsolete and
// refused by its family), and a reference unless the count is already 0.
struct net_device;
net_device *dst_device(const dst_cache_entry *dst);
unsigned int dst_header_len(const dst_cache_entry *dst);
dst_cache_entry *dst_check(dst_cache_entry *dst, unsigned int cookie);
bool dst_hold_safe(dst_cache_entry *dst);

}  // namespace quarn
