// The network namespace record. There is exactly one, the initial
// namespace init_net, set up at boot and never torn down; the network
// stack keeps its per-namespace state in it.
#pragma once

#include "atomic.h"

namespace quarn {

struct user_namespace;

struct net {
	atomic_t use_count;
	atomic_t passive_refs;
	unsigned int device_list_seq;
	user_namespace *owner_userns;
};

extern net init_net;

}  // namespace quarn
