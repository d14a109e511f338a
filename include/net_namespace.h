// The network namespace record. There is exactly one, the initial
// namespace init_net, set up at boot and never torn down; the network
// stack keeps its per-namespace state in it.
#pragma once

#include "atomic.h"
#include "list.h"

namespace quarn {

struct user_namespace;

struct net {
	atomic_t use_count;
	atomic_t passive_refs;
	unsigned int device_list_seq;  // bumped (skipping 0) on each change of the device list
	user_namespace *owner_userns;
	// The network devices: all in registration order, and hashed by name
	// and by index (256 buckets each, made by the device core's set-up).
	list_link device_list;
	hash_list_head *device_name_hash;
	hash_list_head *device_index_hash;
	int last_ifindex;	// the last interface index handed out
	int devices_unregistering;
};

constexpr unsigned int NETDEV_HASHBITS = 8;
constexpr unsigned int NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;

extern net init_net;

}  // namespace quarn
