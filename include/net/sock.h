// The protocol-level socket as the socket-buffer and device code use it:
// the memory charges, the error queue, time-stamp settings, the page
// fragment that send paths fill, and the callbacks those paths raise. The
// sock core adds the rest of the record around these fields, in order.
#pragma once

#include "atomic.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct socket;

// A page piece being filled: page, the offset of the next byte, its size.
struct page_frag {
	page *pg;
	u16 offset;
	u16 size;
};

// Sock flags.
constexpr unsigned int SOCK_DEAD = 0;
constexpr unsigned int SOCK_MEMALLOC = 15;

// Time-stamping flags.
constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;
constexpr u16 SOF_TIMESTAMPING_OPT_TSONLY = 0x800;

constexpr int CAP_NET_RAW = 13;

struct sock {
	atomic_t ref_count;
	struct {
		atomic_t rcv_charged;
	} backlog;
	u32 tx_hash;
	int rcv_limit;
	unsigned long flags;
	atomic_t snd_charged;
	u32 shutdown : 2, no_tx_csum : 1, no_rx_csum : 1, user_set : 4, protocol : 8, type : 16;
	gfp_t alloc_flags;
	skbuff_queue_head error_queue;
	int pending_error;
	u16 ts_flags;
	u32 ts_next_key;
	socket *owner_socket;
	page_frag frag;
	void (*on_data_ready)(sock *sk);
	void (*on_error_report)(sock *sk);
};

inline bool sock_flag(const sock *sk, unsigned int flag) { return (sk->flags >> flag) & 1; }
inline void sock_hold(sock *sk) { atomic_inc(&sk->ref_count); }
void sk_free(sock *sk);
inline void sock_put(sock *sk)
{
	if (atomic_dec_and_test(&sk->ref_count))
		sk_free(sk);
}

// The write and read charges of a buffer owned by a sock.
void sock_wfree(skbuff *skb);
void sock_rfree(skbuff *skb);
inline void skb_set_owner_w(skbuff *skb, sock *sk)
{
	skb_orphan(skb);
	skb->owner_sock = sk;
	skb->destructor = sock_wfree;
	if (sk->tx_hash) {
		skb->hash = sk->tx_hash;
		skb->hash_is_l4 = 1;
	}
	atomic_add(static_cast<int>(skb->true_size), &sk->snd_charged);
}

// The page fragment a send path fills (the task's when the sock's
// allocations may sleep, else the sock's own), and its refill: true when
// it has room.
page_frag *sk_page_frag(sock *sk);
bool sk_page_frag_refill(sock *sk, page_frag *pfrag);
// Ownership of the sock by the current task.
void lock_sock(sock *sk);
void release_sock(sock *sk);
// Whether the file of the sock's socket was opened with the capability.
bool sock_file_opener_capable(const sock *sk, int cap);
// The transmit queue the sock remembers (-1: none), its change, and
// whether the sock holds a cached route.
int sk_tx_queue_get(const sock *sk);
void sk_tx_queue_set(sock *sk, int queue);
bool sk_has_cached_route(const sock *sk);

}  // namespace quarn
