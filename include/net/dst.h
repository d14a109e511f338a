// The destination-cache entry as the socket-buffer code holds it: a
// counted reference taken and dropped.
#pragma once

namespace quarn {

struct dst_cache_entry;

dst_cache_entry *dst_clone(dst_cache_entry *dst);
void dst_release(dst_cache_entry *dst);

}  // namespace quarn
