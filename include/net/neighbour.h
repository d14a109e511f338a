// The neighbour entry as link-header code reads it: the prebuilt header
// cache, the link-layer address and the device.
#pragma once

#include "atomic.h"
#include "rcupdate.h"
#include "seqcount.h"
#include "skbuff.h"
#include "timer.h"
#include "types.h"

namespace quarn {

struct neigh_table;
struct neigh_parms;
struct neigh_output_ops;
struct net_device;

// The prebuilt link header, right-aligned on a 16-byte boundary: a
// header of length L ends at the next 16-byte boundary at or after L.
struct neigh_header_cache {
	u16 hh_len;  // 0: no header cached yet
	seqcount hh_lock;
	alignas(4) u8 hh_data[128];
};

constexpr unsigned int HH_DATA_MOD = 16;
constexpr unsigned int hh_data_off(unsigned int len) { return (HH_DATA_MOD - len % HH_DATA_MOD) % HH_DATA_MOD; }

struct neighbour {
	neighbour *next;
	neigh_table *table;
	neigh_parms *params;
	unsigned long confirmed_at;
	unsigned long updated_at;
	atomic_t refcount;
	skbuff_queue_head pending_queue;
	u32 pending_bytes;
	wheel_timer state_timer;
	unsigned long used_at;
	atomic_t probe_count;
	u8 entry_flags;
	u8 state;
	u8 addr_type;
	u8 unlinked;
	seqcount link_addr_seq;
	u8 link_addr[32];
	neigh_header_cache header_cache;
	int (*output)(neighbour *n, skbuff *skb);
	const neigh_output_ops *ops;
	rcu_head deferred_free;
	net_device *dev;
	u8 key[];
};

}  // namespace quarn
