// The protocol-level socket: the sock record that every family and
// transport protocol extends, the tables through which they plug in
// (proto for a transport protocol, socket_call_ops for a family and type),
// and the services they share: allocation and freeing, the ownership lock
// with its backlog, memory accounting in 4096-byte quanta against the
// protocol's limits, receive queueing, send-buffer allocation, option
// memory, the cached route, timers, time stamps and protocol registration.
#pragma once

#include "atomic.h"
#include "capability.h"
#include "gfp.h"
#include "iov_iter.h"
#include "jiffies.h"
#include "list.h"
#include "net/dst.h"
#include "page_frag.h"
#include "skbuff.h"
#include "timer.h"
#include "types.h"
#include "uaccess.h"
#include "wait_types.h"

namespace quarn {

struct socket;
struct sock;
struct net;
struct module;
struct kmem_cache;
struct pid;
struct cred_jar;
struct dst_cache_entry;
struct socket_filter;
struct socket_wait_queue;
struct kernel_msghdr;
struct user_namespace;
struct poll_wait_table;
struct filp;
struct vm_area_struct;
struct page;
struct timespec;


// Sock flags (bits of sock::flags).
constexpr unsigned int SOCK_DEAD = 0;			// no socket any more
constexpr unsigned int SOCK_DONE = 1;			// the peer or the protocol finished
constexpr unsigned int SOCK_URGENT_INLINE = 2;
constexpr unsigned int SOCK_KEEPALIVE = 3;
constexpr unsigned int SOCK_LINGER = 4;
constexpr unsigned int SOCK_DESTROY = 5;
constexpr unsigned int SOCK_BROADCAST = 6;
constexpr unsigned int SOCK_TIMESTAMP = 7;		// stamps needed for the ioctl queries
constexpr unsigned int SOCK_ZAP_MARK = 8;
constexpr unsigned int SOCK_NO_WRITE_SPACE_CALL = 9;	// send-memory release skips on_write_space
constexpr unsigned int SOCK_DEBUG = 10;
constexpr unsigned int SOCK_RCV_TIMESTAMP = 11;
constexpr unsigned int SOCK_RCV_TIMESTAMP_NS = 12;
constexpr unsigned int SOCK_LOCAL_ROUTE = 13;
constexpr unsigned int SOCK_WRITE_QUEUE_SHRUNK = 14;
constexpr unsigned int SOCK_MEMALLOC = 15;		// may use the emergency reserves
constexpr unsigned int SOCK_SW_RX_STAMPING = 16;
constexpr unsigned int SOCK_ASYNC_NOTIFY = 17;
constexpr unsigned int SOCK_RX_QUEUE_OVERFLOW = 18;
constexpr unsigned int SOCK_WIFI_STATUS = 20;
constexpr unsigned int SOCK_NO_FCS = 21;
constexpr unsigned int SOCK_FILTER_LOCKED = 22;
constexpr unsigned int SOCK_ERROR_QUEUE_WAKES = 23;

// Time-stamping flags (sock::ts_flags).
constexpr u16 SOF_TIMESTAMPING_TX_HARDWARE = 0x1;
constexpr u16 SOF_TIMESTAMPING_TX_SOFTWARE = 0x2;
constexpr u16 SOF_TIMESTAMPING_RX_HARDWARE = 0x4;
constexpr u16 SOF_TIMESTAMPING_RX_SOFTWARE = 0x8;
constexpr u16 SOF_TIMESTAMPING_SOFTWARE = 0x10;
constexpr u16 SOF_TIMESTAMPING_SYS_HARDWARE = 0x20;
constexpr u16 SOF_TIMESTAMPING_RAW_HARDWARE = 0x40;
constexpr u16 SOF_TIMESTAMPING_OPT_ID = 0x80;
constexpr u16 SOF_TIMESTAMPING_TX_SCHED = 0x100;
constexpr u16 SOF_TIMESTAMPING_TX_ACK = 0x200;
constexpr u16 SOF_TIMESTAMPING_OPT_TSONLY = 0x800;

// sock::shutdown bits.
constexpr u32 RCV_SHUTDOWN = 1;
constexpr u32 SEND_SHUTDOWN = 2;
constexpr u32 SHUTDOWN_MASK = 3;

// sock::user_set bits.
constexpr u32 SOCK_SNDBUF_LOCK = 1;
constexpr u32 SOCK_RCVBUF_LOCK = 2;
constexpr u32 SOCK_BINDADDR_LOCK = 4;
constexpr u32 SOCK_BINDPORT_LOCK = 8;

// Protocol states as generic code reads them (the TCP numbering).
constexpr u8 TCP_ESTABLISHED = 1;
constexpr u8 TCP_SYN_SENT = 2;
constexpr u8 TCP_SYN_RECV = 3;
constexpr u8 TCP_FIN_WAIT1 = 4;
constexpr u8 TCP_FIN_WAIT2 = 5;
constexpr u8 TCP_TIME_WAIT = 6;
constexpr u8 TCP_CLOSE = 7;
constexpr u8 TCP_CLOSE_WAIT = 8;
constexpr u8 TCP_LAST_ACK = 9;
constexpr u8 TCP_LISTEN = 10;
constexpr u8 TCP_CLOSING = 11;
constexpr u8 TCP_NEW_SYN_RECV = 12;

// Memory accounting: quanta of one page; the kinds of scheduling.
constexpr int SK_MEM_QUANTUM = 4096;
constexpr int SK_MEM_QUANTUM_SHIFT = 12;
constexpr int SK_MEM_SEND = 0;
constexpr int SK_MEM_RECV = 1;
// The smallest send and receive limits: twice, and once, 2048 data bytes
// plus a buffer head rounded to the cache line.
constexpr int SOCK_MIN_SNDBUF = 4448;
constexpr int SOCK_MIN_RCVBUF = 2224;

// The ownership lock: held while a task owns the sock; tasks waiting for
// it sleep on wq. Its spin lock is bottom-half masking.
struct sock_owner_lock {
	int held;
	waitqueue_head wq;
};

struct proto;

struct sock {
	// ---- The common head, shared with request and time-wait socks ----
	be32 dest_addr;
	be32 bound_addr;
	union {
		u32 hash;
		u16 hash_halves[2];
	};
	be16 dest_port;
	u16 local_port;
	u16 family;
	volatile u8 state;
	u8 reuse : 4, reuse_port : 1, v6_only : 1;
	int bound_ifindex;
	hash_list_node bind_link;  // never cleared by allocation
	proto *cur_proto;
	u64 cookie;
	hash_list_node hash_link;  // never cleared by allocation
	int tx_queue_hint;
	atomic_t ref_count;
	// ---- The rest ----
	sock_owner_lock sk_lock;
	skbuff_queue_head receive_queue;
	struct {
		atomic_t rcv_charged;
		int len;
		skbuff *head;
		skbuff *tail;
	} backlog;
	int quanta_reserve;
	u16 last_rx_cpu;
	u32 tx_hash;
	u32 rx_context_id;
	u32 busy_poll_usec;
	atomic_t drops;
	int rcv_limit;
	socket_filter *filter;
	socket_wait_queue *wq;
	unsigned long flags;
	dst_cache_entry *rx_route;
	dst_cache_entry *route_cache;
	atomic_t snd_charged;
	atomic_t opt_charged;
	int snd_limit;
	skbuff_queue_head write_queue;
	u32 shutdown : 2, no_tx_csum : 1, no_rx_csum : 1, user_set : 4, protocol : 8, type : 16;
	int write_queued;
	gfp_t alloc_flags;
	u32 pace_rate;
	u32 pace_rate_max;
	u64 route_features;
	u64 route_features_off;
	int seg_kind;
	u32 seg_max_size;
	u16 seg_max_count;
	int rcv_lowat;
	u32 linger_jiffies;
	skbuff_queue_head error_queue;
	proto *alloc_proto;
	int pending_error;
	int soft_error;
	u32 accept_queued;
	u32 accept_limit;
	u32 priority;
	pid *peer_pid;
	const cred_jar *peer_creds;
	long rcv_timeout;
	long snd_timeout;
	void *proto_private;
	wheel_timer timer;
	s64 last_stamp;
	u16 ts_flags;
	u32 ts_next_key;
	socket *owner_socket;  // the socket, none when orphaned
	void *user_data;
	page_frag frag;  // the page fragment send data is built in
	skbuff *unsent_head;
	s32 peek_offset;
	int writers_waiting;
	u32 mark;
	u32 class_id;
	void *cgroup;
	void (*on_state_change)(sock *sk);
	void (*on_data_ready)(sock *sk);
	void (*on_write_space)(sock *sk);
	void (*on_error_report)(sock *sk);
	int (*backlog_handler)(sock *sk, skbuff *skb);
	void (*on_destroy)(sock *sk);
};

// Request and time-wait operations, as far as protocol registration uses them.
struct request_sock_ops {
	int family;
	unsigned int object_size;
	kmem_cache *slab;
	char *slab_name;
	int (*rtx_syn_ack)(const sock *sk, struct request_sock *req);
	void (*send_ack)(const sock *sk, skbuff *skb, struct request_sock *req);
	void (*send_reset)(const sock *sk, skbuff *skb);
	void (*destructor)(struct request_sock *req);
	void (*syn_ack_timeout)(const struct request_sock *req);
};
using reqsk_ops = request_sock_ops;
struct tw_sock;
struct timewait_sock_ops {
	kmem_cache *slab;
	char *slab_name;
	unsigned int object_size;
	int (*unique)(sock *sk, sock *tw, sock **twp);	// may a connecting sock take the pair over
	void (*destructor)(tw_sock *tw);
};
using tw_sock_ops = timewait_sock_ops;

// A transport protocol: its operations (every slot optional), its memory
// accounting (none without quanta_in_use) and its slab.
struct proto {
	void (*close)(sock *sk, long timeout);
	int (*connect)(sock *sk, const void *addr, int addr_len);
	int (*disconnect)(sock *sk, int flags);
	sock *(*accept)(sock *sk, int flags, int *err);
	int (*ioctl)(sock *sk, int cmd, unsigned long arg);
	int (*init)(sock *sk);
	void (*destroy)(sock *sk);
	void (*shutdown)(sock *sk, int how);
	int (*setsockopt)(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
	int (*getsockopt)(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
	int (*sendmsg)(sock *sk, kernel_msghdr *msg, size_t len);
	int (*recvmsg)(sock *sk, kernel_msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
	int (*sendpage)(sock *sk, page *pg, int offset, size_t size, int flags);
	int (*bind)(sock *sk, const void *addr, int addr_len);
	int (*backlog_rcv)(sock *sk, skbuff *skb);
	void (*release_cb)(sock *sk);
	void (*hash)(sock *sk);
	void (*unhash)(sock *sk);
	void (*rehash)(sock *sk);
	int (*get_port)(sock *sk, unsigned short snum);
	void (*clear_sk)(sock *sk, int size);
	unsigned int inuse_index;
	bool (*stream_memory_free)(const sock *sk);
	void (*enter_memory_pressure)(sock *sk);
	atomic_t *quanta_in_use;
	u64 *sock_count;
	int *pressure_flag;
	long *mem_limits;  // low, pressure, high, in quanta
	int *snd_limits;   // minimum, default, maximum bytes per sock
	int *rcv_limits;
	int header_room;
	bool no_auto_bind;
	kmem_cache *slab;
	unsigned int object_size;
	unsigned long slab_extra_flags;
	void *orphans;
	request_sock_ops *request_ops;
	timewait_sock_ops *timewait_ops;
	void *hash_tables;
	module *owner;
	char name[32];
	list_link list_link;
};

// The operations of a family and socket type, reached from socket::call_ops.
struct socket_call_ops {
	int family;
	module *owner;
	int (*release)(socket *so);
	int (*bind)(socket *so, void *addr, int addr_len);
	int (*connect)(socket *so, void *addr, int addr_len, int flags);
	int (*socketpair)(socket *a, socket *b);
	int (*accept)(socket *so, socket *newsock, int flags);
	int (*getname)(socket *so, void *addr, int *addr_len, int peer);
	unsigned int (*poll)(filp *file, socket *so, poll_wait_table *table);
	int (*ioctl)(socket *so, unsigned int cmd, unsigned long arg);
	int (*listen)(socket *so, int backlog);
	int (*shutdown)(socket *so, int how);
	int (*setsockopt)(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
	int (*getsockopt)(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
	int (*sendmsg)(socket *so, kernel_msghdr *msg, size_t len);
	int (*recvmsg)(socket *so, kernel_msghdr *msg, size_t len, int flags);
	int (*mmap)(filp *file, socket *so, vm_area_struct *vma);
	ssize_t (*sendpage)(socket *so, page *pg, int offset, size_t size, int flags);
	ssize_t (*splice_read)(socket *so, loff_t *pos, void *pipe, size_t len, unsigned int flags);
	int (*set_peek_off)(sock *sk, int val);
};

// ---- Small accessors ----------------------------------------------------------------------------

inline bool sock_flag(const sock *sk, unsigned int flag) { return (sk->flags >> flag) & 1; }
inline void sock_set_flag(sock *sk, unsigned int flag) { sk->flags |= 1ul << flag; }
inline void sock_reset_flag(sock *sk, unsigned int flag) { sk->flags &= ~(1ul << flag); }
inline void sock_hold(sock *sk) { atomic_inc(&sk->ref_count); }
// The caller knows this is not the last reference.
inline void __sock_put(sock *sk) { atomic_dec(&sk->ref_count); }
void sk_free(sock *sk);
inline void sock_put(sock *sk)
{
	if (atomic_dec_and_test(&sk->ref_count))
		sk_free(sk);
}

// The pending error, taken: exchanged with 0 and negated.
inline int sock_error(sock *sk)
{
	if (likely(!sk->pending_error))
		return 0;
	return -rmw_exchange(&sk->pending_error, 0, __ATOMIC_RELAXED);
}

inline bool sk_has_account(const sock *sk) { return sk->cur_proto->quanta_in_use != nullptr; }
inline int sk_wmem_alloc_get(const sock *sk) { return atomic_read(&sk->snd_charged) - 1; }
inline int sk_rmem_alloc_get(const sock *sk) { return atomic_read(&sk->backlog.rcv_charged); }
inline bool sk_has_allocations(const sock *sk) { return sk_wmem_alloc_get(sk) || sk_rmem_alloc_get(sk); }
inline int sock_writeable(const sock *sk) { return atomic_read(&sk->snd_charged) < (sk->snd_limit >> 1); }
inline long sock_rcvtimeo(const sock *sk, bool noblock) { return noblock ? 0 : sk->rcv_timeout; }
inline long sock_sndtimeo(const sock *sk, bool noblock) { return noblock ? 0 : sk->snd_timeout; }
inline int sock_rcvlowat(const sock *sk, int waitall, int len)
{
	int v = waitall ? len : (sk->rcv_lowat < len ? sk->rcv_lowat : len);
	return v ? v : 1;
}
// A signal's error for a sleep of timeo: restart when it had no limit.
inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -512 : -4; }

// ---- Memory accounting ---------------------------------------------------------------------------

int __sk_mem_schedule(sock *sk, int size, int kind);
void __sk_mem_reclaim(sock *sk);

inline int sk_mem_pages(int amount) { return (amount + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }
inline bool sk_wmem_schedule(sock *sk, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->quanta_reserve || __sk_mem_schedule(sk, size, SK_MEM_SEND);
}
inline bool sk_rmem_schedule(sock *sk, const skbuff *skb, int size)
{
	if (!sk_has_account(sk))
		return true;
	return size <= sk->quanta_reserve || __sk_mem_schedule(sk, size, SK_MEM_RECV) || skb->from_reserve;
}
inline void sk_mem_reclaim(sock *sk)
{
	if (sk_has_account(sk) && sk->quanta_reserve >= SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk);
}
inline void sk_mem_charge(sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->quanta_reserve -= size;
}
inline void sk_mem_uncharge(sock *sk, int size)
{
	if (sk_has_account(sk))
		sk->quanta_reserve += size;
}
// Whether the backlog and the receive memory together pass limit.
inline bool sk_rcvqueues_full(const sock *sk, unsigned int limit)
{
	unsigned int qsize = static_cast<unsigned int>(sk->backlog.len + atomic_read(&sk->backlog.rcv_charged));
	return qsize > limit;
}

// The write and read charges of a buffer owned by a sock.
void sock_wfree(skbuff *skb);
void sock_rfree(skbuff *skb);
// Drops the buffer's sock reference (destructor).
void sock_efree(skbuff *skb);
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
inline void skb_set_owner_r(skbuff *skb, sock *sk)
{
	skb_orphan(skb);
	skb->owner_sock = sk;
	skb->destructor = sock_rfree;
	atomic_add(static_cast<int>(skb->true_size), &sk->backlog.rcv_charged);
	sk_mem_charge(sk, static_cast<int>(skb->true_size));
}
void skb_orphan_partial(skbuff *skb);

// The sock charged with the last 4 bytes of a queued buffer's control
// block: the drop count at the time it was queued.
inline u32 &skb_drop_count(skbuff *skb) { return *reinterpret_cast<u32 *>(skb->control_block + 44); }

// ---- Allocation and life -------------------------------------------------------------------------

sock *sk_alloc(net *ns, int family, gfp_t gfp, proto *prot);
void sock_init_data(socket *so, sock *sk);
sock *sk_clone_lock(const sock *sk, gfp_t gfp);
void sk_common_release(sock *sk);
void sk_release_kernel(sock *sk);
void sk_prot_clear_portaddr_nulls(sock *sk, int size);
// The sock loses its socket and wait queue (bottom halves masked).
void sock_orphan(sock *sk);
// The sock joins a socket: its wait queue and back pointer.
void sock_graft(sock *sk, socket *parent);
// The namespace of a sock: there is one.
net *sock_net(const sock *sk);

// ---- Ownership and receive -----------------------------------------------------------------------

void lock_sock_nested(sock *sk, int subclass);
inline void lock_sock(sock *sk) { lock_sock_nested(sk, 0); }
// lock_sock that leaves bottom halves masked, for a caller that would mask
// them next anyway: it ends the section with local_bh_enable. While the
// sock is owned, a softirq that runs only after the section leaves the
// sock's state alone (it queues to the backlog), as one run before it does.
void lock_sock_bh_masked(sock *sk);
void release_sock(sock *sk);
// release_sock written out in its caller, for one that releases once per
// call on its hot path with its registers saved already.
void release_sock_inline(sock *sk);
// release_sock for a caller that holds bottom halves masked already (after
// lock_sock_bh_masked, say): the release ends that section.
void release_sock_bh_masked(sock *sk);
// False: the sock was free and bottom halves stay masked until
// unlock_sock_fast; true: the caller owns it as after lock_sock.
bool lock_sock_fast(sock *sk);
void unlock_sock_fast(sock *sk, bool slow);
bool sock_owned_by_user(const sock *sk);
int __sk_backlog_rcv(sock *sk, skbuff *skb);
// Appends to the backlog (bottom halves off): -ENOBUFS when the queues
// pass limit, -ENOMEM for a reserve buffer on a sock that may not hold one.
int sk_add_backlog(sock *sk, skbuff *skb, unsigned int limit);
int sk_backlog_rcv(sock *sk, skbuff *skb);
int sk_receive_skb(sock *sk, skbuff *skb, int nested);
int sock_queue_rcv_skb(sock *sk, skbuff *skb);
// Sleeps with ownership dropped until a buffer is queued past those the
// caller has seen (it has looked at the whole receive queue), the time is
// up or a signal comes; non-zero when the queue is not empty.
int sk_wait_data(sock *sk, long *timeo);
// sk_wait_data that takes ownership back as lock_sock_bh_masked does.
int sk_wait_data_bh_masked(sock *sk, long *timeo);
// The same for a caller that holds bottom halves masked already: the
// release of ownership ends that section, and the retake begins a new one.
int sk_wait_data_masked_through(sock *sk, long *timeo);
int sock_recv_errqueue(sock *sk, kernel_msghdr *msg, int len, int level, int type);

// ---- Memory and buffers --------------------------------------------------------------------------

skbuff *sock_wmalloc(sock *sk, unsigned long size, int force, gfp_t gfp);
skbuff *sock_alloc_send_skb(sock *sk, unsigned long size, int noblock, int *errcode);
skbuff *sock_alloc_send_pskb(sock *sk, unsigned long header_len, unsigned long data_len, int noblock,
			     int *errcode, int max_page_order);
void *sock_kmalloc(sock *sk, int size, gfp_t gfp);
void sock_kfree_s(sock *sk, void *mem, int size);
void sock_kzfree_s(sock *sk, void *mem, int size);
bool skb_page_frag_refill(unsigned int size, page_frag *pfrag, gfp_t gfp);
// The page fragment a send path fills, and its refill: true when it has room.
page_frag *sk_page_frag(sock *sk);
// Gives back the page of the sock's own fragment.
void sk_page_frag_release(sock *sk);
bool sk_page_frag_refill(sock *sk, page_frag *pfrag);

// ---- Routes, timers, identity, registration -------------------------------------------------------

void sk_setup_caps(sock *sk, dst_cache_entry *dst);
// Replaces the sock's cached route (and its transmit-queue choice),
// releasing the old one; sk_dst_reset drops it.
void sk_dst_set(sock *sk, dst_cache_entry *dst);
inline void sk_dst_reset(sock *sk) { sk_dst_set(sk, nullptr); }
// The sock's cached route while it is still valid; a stale one is dropped
// and the answer is none.
inline dst_cache_entry *__sk_dst_check(sock *sk, u32 cookie)
{
	dst_cache_entry *dst = sk->route_cache;
	if (dst && !dst_check(dst, cookie)) {
		sk_dst_reset(sk);
		return nullptr;
	}
	return dst;
}
dst_cache_entry *sk_dst_check(sock *sk, u32 cookie);
void sk_reset_timer(sock *sk, wheel_timer *timer, unsigned long expires);
void sk_stop_timer(sock *sk, wheel_timer *timer);
void sk_send_sigurg(sock *sk);
u32 sock_i_uid(sock *sk);
unsigned long sock_i_ino(sock *sk);
bool sk_ns_capable(const sock *sk, user_namespace *ns, int cap);
bool sk_capable(const sock *sk, int cap);
bool sk_net_capable(const sock *sk, int cap);
// Whether the file of the sock's socket was opened with the capability.
bool sock_file_opener_capable(const sock *sk, int cap);
// The transmit queue the sock remembers (-1: none), its change, and
// whether the sock holds a cached route.
inline int sk_tx_queue_get(const sock *sk) { return sk ? sk->tx_queue_hint : -1; }
inline void sk_tx_queue_set(sock *sk, int queue) { sk->tx_queue_hint = queue; }
inline bool sk_has_cached_route(const sock *sk) { return sk->route_cache != nullptr; }
void sk_set_memalloc(sock *sk);
void sk_clear_memalloc(sock *sk);
bool sk_mc_loop(sock *sk);
// The multicast-loop setting of an IPv4 sock (the IPv4 layer's).
bool inet_sk_mc_loop(const sock *sk);
void sock_prot_inuse_add(net *ns, proto *prot, int delta);
int sock_prot_inuse_get(net *ns, proto *prot);
int proto_register(proto *prot, int alloc_slab);
void proto_unregister(proto *prot);
int proto_list_init();
int sock_get_timestamp(sock *sk, user_ptr<void> userstamp);
int sock_get_timestampns(sock *sk, user_ptr<void> userstamp);
void sock_timestamp_enable(sock *sk, unsigned int flag);

// ---- Datagram receive ---------------------------------------------------------------------------

// The next buffer (or, with MSG_PEEK, a counted look at the one at *off
// bytes into the queue), or none with *err set.
skbuff *__skb_recv_datagram(sock *sk, unsigned int flags, int *peeked, int *off, int *err);
skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int noblock, int *err);
void skb_free_datagram(sock *sk, skbuff *skb);
void skb_free_datagram_locked(sock *sk, skbuff *skb);
int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags);
int skb_copy_datagram_iter(const skbuff *skb, int offset, io_vector_iterator *to, int len);
int skb_copy_datagram_from_iter(skbuff *skb, int offset, io_vector_iterator *from, int len);
int zerocopy_sg_from_iter(skbuff *skb, io_vector_iterator *from);
u16 __skb_checksum_complete_head(skbuff *skb, int len);
u16 __skb_checksum_complete(skbuff *skb);
// Copies the data behind hlen to the message while checking the checksum:
// 0, -EINVAL for a bad sum, -EFAULT for a fault. On failure the message's
// iterator is where it was, so that no byte of a bad segment counts as
// read and the caller may copy the next one to the same place.
int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, kernel_msghdr *msg);
unsigned int datagram_poll(filp *file, socket *so, poll_wait_table *table);
// Busy polling of the sock's receive context: whether it may, and a run
// (one call with nonblock) that tells whether the queue now holds data.
bool sk_can_busy_loop(const sock *sk);
bool sk_busy_loop(sock *sk, int nonblock);

// ---- Stream sockets (the connection protocols') ---------------------------------------------------

void sk_stream_write_space(sock *sk);
int sk_stream_wait_connect(sock *sk, long *timeo);
int sk_stream_wait_memory(sock *sk, long *timeo);
void sk_stream_wait_close(sock *sk, long timeout);
void sk_stream_kill_queues(sock *sk);
int sk_stream_error(sock *sk, int flags, int err);
// The amount of send memory in use by a stream sock is under its limit.
// A stream sock refused memory: the protocol's pressure hook, and the send
// limit cut to half the queued bytes (not below the minimum) unless the
// user set it.
void sk_enter_memory_pressure(sock *sk);
void sk_stream_moderate_sndbuf(sock *sk);
// Less queued for sending than the send buffer allows.
inline bool sk_stream_under_limit(const sock *sk) { return sk->write_queued < sk->snd_limit; }
inline bool sk_stream_memory_free(const sock *sk)
{
	if (!sk_stream_under_limit(sk))
		return false;
	return sk->cur_proto->stream_memory_free ? sk->cur_proto->stream_memory_free(sk) : true;
}
inline int sk_stream_wspace(const sock *sk) { return sk->snd_limit - sk->write_queued; }
inline int sk_stream_min_wspace(const sock *sk) { return sk->write_queued >> 1; }
inline bool sk_stream_is_writeable(const sock *sk)
{
	return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && sk_stream_memory_free(sk);
}

// ---- Stubs and adapters ------------------------------------------------------------------------

int sock_no_bind(socket *so, void *addr, int len);
int sock_no_connect(socket *so, void *addr, int len, int flags);
int sock_no_socketpair(socket *a, socket *b);
int sock_no_accept(socket *so, socket *newsock, int flags);
int sock_no_getname(socket *so, void *addr, int *len, int peer);
unsigned int sock_no_poll(filp *file, socket *so, poll_wait_table *table);
int sock_no_ioctl(socket *so, unsigned int cmd, unsigned long arg);
int sock_no_listen(socket *so, int backlog);
int sock_no_shutdown(socket *so, int how);
int sock_no_setsockopt(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
int sock_no_getsockopt(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
int sock_no_sendmsg(socket *so, kernel_msghdr *msg, size_t len);
int sock_no_recvmsg(socket *so, kernel_msghdr *msg, size_t len, int flags);
int sock_no_mmap(filp *file, socket *so, vm_area_struct *vma);
ssize_t sock_no_sendpage(socket *so, page *pg, int offset, size_t size, int flags);
int sock_common_setsockopt(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
int sock_common_getsockopt(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
int sock_common_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags);

// ---- Socket filters (the filter code's) ----------------------------------------------------------

// 0 keeps the buffer (perhaps trimmed), a negative error drops it.
int sk_filter(sock *sk, skbuff *skb);
// The bytes of a buffer the sock's filter keeps, at most len.
unsigned int sk_filter_snaplen(sock *sk, const skbuff *skb, unsigned int len);
bool socket_filter_charge(sock *sk, socket_filter *fp);
void socket_filter_uncharge(sock *sk, socket_filter *fp);

// The net.core limits the sock core applies (net.core sysctls).
extern int sysctl_wmem_max;
extern int sysctl_rmem_max;
extern int sysctl_wmem_default;
extern int sysctl_rmem_default;
extern int sysctl_optmem_max;
extern unsigned int sysctl_net_busy_read;

}  // namespace quarn
