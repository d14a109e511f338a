// The local socket family: stream, datagram and sequenced-packet sockets
// between processes of this system, named by a path (a socket inode) or
// by an abstract name, passing credentials and open files, with the
// collector of sockets that only messages in flight keep alive.
#pragma once

#include "dcache.h"
#include "list.h"
#include "mutex.h"
#include "net/scm.h"
#include "net/sock.h"
#include "net/socket.h"
#include "types.h"

namespace quarn {

constexpr int UNIX_PATH_MAX = 108;
constexpr int UNIX_HASH_SIZE = 256;
constexpr unsigned int UNIX_MAX_PASS_DEPTH = 4;
constexpr unsigned int UNIX_GC_THRESHOLD = 16000;

struct sockaddr_un {
	u16 sun_family;
	char sun_path[UNIX_PATH_MAX];
};

// A bound name, shared by a listener and the sockets accepted from it.
struct unix_addr_record {
	atomic_t refcnt;
	int len;	 // 2 + the path bytes used (with the terminating 0 for a path)
	unsigned int hash;  // UNIX_HASH_SIZE for a path
	sockaddr_un name;
	char name_end;	// 0: ends a path of all 108 bytes
};

struct unix_sock {
	sock sk;  // first: the sock core allocates and frees it as a sock
	unix_addr_record *address;
	vfs_path bound_path;
	mutex readlock;
	sock *peer;
	list_link gc_link;
	long inflight_count;
	u8 pass_depth;
	u8 gc_marks;
	socket_wait_queue peer_wq;	// peer_wq.wait: writers waiting for room here
	waitqueue_entry peer_wake_entry;  // hooked on a full peer's peer_wq; private: that peer
};

constexpr u8 UNIX_GC_CANDIDATE = 1;
constexpr u8 UNIX_GC_MAYBE_CYCLE = 2;

inline unix_sock *unix_sk(const sock *sk) { return reinterpret_cast<unix_sock *>(const_cast<sock *>(sk)); }

// What each buffer of Unix data carries (the buffer's control block).
struct unix_skb_params {
	pid *sender;
	u32 uid;
	u32 gid;
	scm_file_list *files;
	u32 consumed;
};
static_assert(sizeof(unix_skb_params) <= 44, "the last 4 bytes hold the drop count");
inline unix_skb_params *UNIXCB(skbuff *skb) { return reinterpret_cast<unix_skb_params *>(skb->control_block); }

// ---- The family (af_unix.cpp) ------------------------------------------------------------------

int unix_inq_len(sock *sk);
int unix_outq_len(sock *sk);
sock *unix_peer_get(sock *sk);
sock *unix_peer(sock *sk);
int unix_addr_check(sockaddr_un *sunaddr, int len, unsigned int *hashp);
int unix_bind_auto(socket *so);
sock *unix_lookup_target(net *ns, sockaddr_un *sunname, int len, int type, unsigned int hash, int *error);
long unix_wait_peer_room(sock *other, long timeo);
int unix_peer_room_hook(sock *sk, sock *other);
void unix_peer_room_unhook(sock *sk, sock *other);
void unix_dgram_peer_lost(sock *sk, sock *other);
void unix_write_space_wake(sock *sk);
extern int unix_max_dgram_qlen;

// ---- Transfer (unix_msg.cpp) -------------------------------------------------------------------

int unix_dgram_sendmsg(socket *so, kernel_msghdr *msg, size_t len);
int unix_seqpacket_sendmsg(socket *so, kernel_msghdr *msg, size_t len);
int unix_stream_sendmsg(socket *so, kernel_msghdr *msg, size_t len);
int unix_dgram_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags);
int unix_seqpacket_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags);
int unix_stream_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags);
void unix_skb_destructor(skbuff *skb);
// Frees the descriptors and credentials of a buffer that never got queued.
void unix_skb_release(skbuff *skb);

// ---- The collector (garbage.cpp) ---------------------------------------------------------------

sock *unix_sock_from_file(filp *file);
void unix_fd_mark_inflight(filp *file);
void unix_fd_unmark_inflight(filp *file);
void unix_gc_collect();
extern unsigned int unix_inflight_total;
extern bool unix_gc_running;
// Whether a send may go on at once: no collection runs and none is due.
inline bool unix_gc_idle() { return !unix_gc_running && unix_inflight_total <= UNIX_GC_THRESHOLD; }
// Starts a collection that is due and waits for a running one to end.
void unix_gc_wait_busy();
// What every send does first: a send may not proceed while a collection
// runs.
inline void unix_gc_wait_idle()
{
	if (!unix_gc_idle())
		unix_gc_wait_busy();
}

}  // namespace quarn
