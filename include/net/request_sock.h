// Pending connection requests of a listening sock: the request record,
// the hashed table of requests not yet established, the list of children
// waiting for accept, and the fast-open queue of requests kept after a
// reset.
#pragma once

#include "atomic.h"
#include "list.h"
#include "net/sock.h"
#include "timer.h"
#include "types.h"

namespace quarn {

// A pending connection. Its head is laid out as a sock's, so that the
// connection tables can look both up alike; ref_count counts its holders:
// one for the listener's table while it is linked there, one for its timer
// while armed, one for each lookup (inet_csk_search_req). The final ACK's
// lookup becomes the accept queue's once the table and the timer let go,
// and accept drops it. A SYN cookie's or a Fast Open request goes to the
// accept queue at once with that one alone; a Fast Open request keeps it
// past accept, for its child, until the handshake ends
// (reqsk_fastopen_detach).
struct request_sock {
	be32 dest_addr;
	be32 bound_addr;
	u32 hash;
	be16 dest_port;
	u16 local_port;
	u16 family;
	volatile u8 state;
	u8 reuse : 4, reuse_port : 1, v6_only : 1;
	int bound_ifindex;
	hash_list_node bind_link;
	proto *cur_proto;
	u64 cookie;
	hash_list_node hash_link;
	int tx_queue_hint;
	atomic_t ref_count;
	// ---- The request ----
	request_sock *next;	  // chain of its slot, or of a queue
	sock *listener;		  // counted
	wheel_timer timer;	  // holds a reference while pending
	const request_sock_ops *req_ops;
	sock *child;		  // the sock made for it, or none
	bool fastopen_counted;	  // counts in the listener's fast-open queue (TCP: the Fast Open listener flag)
};
static_assert(__builtin_offsetof(request_sock, ref_count) == __builtin_offsetof(sock, ref_count));
static_assert(__builtin_offsetof(request_sock, hash_link) == __builtin_offsetof(sock, hash_link));

// The hashed requests of one listener.
struct reqsk_listen_table {
	int added;		// changed under the listener
	int young_added;
	atomic_t removed;	// pending = added - removed
	atomic_t young_removed;
	u8 slots_log2;
	u8 flood_warned;
	// The jiffies of the last valid cookie ACK that the full accept queue
	// refused (0: none): its peer holds the connection open and sends it
	// again, backing off, until the queue takes it.
	u32 cookie_refused_time;
	u32 hash_seed;
	u32 slot_count;		// a power of two
	request_sock *slots[];
};

// Requests kept after a reset, counting against the fast-open limit.
struct fastopen_queue {
	request_sock *reset_head;
	request_sock *reset_tail;
	int pending;
	int pending_limit;
};

// Embedded in a listening connection sock. Its lock is bottom-half
// masking, as is the fast-open queue's.
struct request_sock_queue {
	request_sock *accept_first;
	request_sock *accept_last;
	u8 accept_defer;
	reqsk_listen_table *listen_table;
	fastopen_queue *fastopen;
};

// The limit a listen backlog is held to (the TCP layer may set it at boot).
extern int sysctl_max_syn_backlog;

// Drops a reference; the last runs the destructor, drops the listener
// and frees the request.
void reqsk_put(request_sock *req);
int reqsk_listen_table_alloc(request_sock_queue *queue, unsigned int nr_table_entries);
void reqsk_listen_table_free(request_sock_queue *queue);
void reqsk_listen_queue_teardown(request_sock_queue *queue);
// child_req is the child's reference to its fast-open request (a field
// of the transport's sock), cleared first.
void reqsk_fastopen_detach(request_sock_queue *queue, request_sock **child_req, request_sock *req, bool reset);

}  // namespace quarn
