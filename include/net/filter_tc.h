// What classifier and action programs (BPF program types 3 and 4) may call
// beyond a socket filter's helpers: writing bytes of the packet and
// updating its checksums in step. Offsets count from the link header.
#pragma once

#include "bpf.h"
#include "types.h"

namespace quarn {

struct skbuff;

// Flags: bit 0 of store bytes recomputes a complete checksum over the
// change; the low 4 bits of a checksum replacement give the field size (2
// or 4) and 0x10 marks a field of the transport pseudo-header.
int tc_skb_store_bytes(skbuff *skb, u32 offset, const void *from, u32 len, u64 flags);
int tc_skb_l3_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags);
int tc_skb_l4_csum_replace(skbuff *skb, u32 offset, u64 from, u64 to, u64 flags);

// The helper table of types 3 and 4: helpers 9 to 11 here, the rest as a
// socket filter's (sk_filter_helper_proto).
const bpf_helper_prototype *tc_helper_proto(int func_id);
const bpf_helper_prototype *sk_filter_helper_proto(int func_id);

}  // namespace quarn
