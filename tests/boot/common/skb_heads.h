// Socket-buffer heads alive, for a self-test kernel that checks a driver
// leaks none: link skb_heads.cpp with SKB_HEADS_LINK_OPTIONS (the slab's
// allocation and free calls wrapped) and compare skb_heads_alive() before
// and after.
#pragma once

namespace quarn {

long skb_heads_alive();

}  // namespace quarn
