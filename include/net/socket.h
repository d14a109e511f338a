// The file-level socket: the record a socket file descriptor stands for,
// the family table through which families create their socks, the
// in-kernel message header of every send and receive, and the helpers
// with which kernel code drives sockets without descriptors.
#pragma once

#include "iov_iter.h"
#include "net/sock.h"
#include "rcupdate.h"
#include "types.h"
#include "uaccess.h"
#include "wait_types.h"

namespace quarn {

struct filp;
struct fasync_struct;
struct net;
struct module;
struct inode_cache;

// Address families.
constexpr int AF_UNSPEC = 0;
constexpr int AF_UNIX = 1;
constexpr int AF_INET = 2;
constexpr int AF_NETLINK = 16;
constexpr int AF_PACKET = 17;
constexpr int NPROTO = 41;

// Socket types (the MIPS numbering) and the flags that may come with them.
constexpr int SOCK_DGRAM = 1;
constexpr int SOCK_STREAM = 2;
constexpr int SOCK_RAW = 3;
constexpr int SOCK_RDM = 4;
constexpr int SOCK_SEQPACKET = 5;
constexpr int SOCK_DCCP = 6;
constexpr int SOCK_PACKET = 10;
constexpr int SOCK_MAX = 11;
constexpr int SOCK_TYPE_MASK = 0xF;
constexpr int SOCK_NONBLOCK = 0x80;
constexpr int SOCK_CLOEXEC = 0x80000;

constexpr int SOL_SOCKET = 0xffff;

// Message flags.
constexpr unsigned int MSG_OOB = 0x1;
constexpr unsigned int MSG_PEEK = 0x2;
constexpr unsigned int MSG_DONTROUTE = 0x4;
constexpr unsigned int MSG_CTRUNC = 0x8;
constexpr unsigned int MSG_PROBE = 0x10;
constexpr unsigned int MSG_TRUNC = 0x20;
constexpr unsigned int MSG_DONTWAIT = 0x40;
constexpr unsigned int MSG_EOR = 0x80;
constexpr unsigned int MSG_WAITALL = 0x100;
constexpr unsigned int MSG_FIN = 0x200;
constexpr unsigned int MSG_SYN = 0x400;
constexpr unsigned int MSG_CONFIRM = 0x800;
constexpr unsigned int MSG_RST = 0x1000;
constexpr unsigned int MSG_ERRQUEUE = 0x2000;
constexpr unsigned int MSG_NOSIGNAL = 0x4000;
constexpr unsigned int MSG_MORE = 0x8000;
constexpr unsigned int MSG_WAITFORONE = 0x10000;
constexpr unsigned int MSG_SENDPAGE_NOTLAST = 0x20000;
constexpr unsigned int MSG_FASTOPEN = 0x20000000;
constexpr unsigned int MSG_CMSG_CLOEXEC = 0x40000000;

// The largest address form, copied through the kernel stack.
constexpr int MAX_SOCK_ADDR = 128;

// The socket's state.
enum socket_state : u32 {
	SS_FREE = 0,
	SS_UNCONNECTED = 1,
	SS_CONNECTING = 2,
	SS_CONNECTED = 3,
	SS_DISCONNECTING = 4,
};

// socket::flags bits.
constexpr unsigned int SOCKET_ASYNC_WANT_SPACE = 0;  // a writer ran out of room with async notification on
constexpr unsigned int SOCKET_ASYNC_WANT_DATA = 1;   // a reader waits for data
constexpr unsigned int SOCKET_WRITER_BLOCKED = 2;    // a writer found no room
constexpr unsigned int SOCKET_PASS_CREDENTIALS = 3;
constexpr unsigned int SOCKET_PASS_SECURITY = 4;
constexpr unsigned int SOCKET_NOT_SOCKFS = 5;	     // not made by sockfs: neither counted nor freed by it

// What poll, blocking reads and writes sleep on; reached by wake-up code
// through the sock under RCU, so it outlives the inode by a grace period.
struct socket_wait_queue {
	waitqueue_head wait;
	fasync_struct *async_list;
	rcu_head rcu;
};

struct socket {
	socket_state state;
	s16 type;
	unsigned long flags;
	socket_wait_queue *wq;
	filp *file;
	sock *sk;
	const socket_call_ops *call_ops;
};

// A family's creation entry in the family table.
struct socket_family {
	int family;
	int (*create)(net *ns, socket *so, int protocol, int kern);
	module *owner;
};

// The in-kernel message header of every send and receive.
struct kernel_msghdr {
	void *name;
	int name_len;
	io_vector_iterator iter;
	void *control;  // user memory on receive, kernel memory on send
	size_t control_len;
	unsigned int flags;
	void *async_req;
};

// The user's view of a control message's room on receive.
inline user_ptr<void> msg_control_user(const kernel_msghdr *msg)
{
	return user_ptr<void>(reinterpret_cast<uintptr_t>(msg->control));
}

// The user's message header (28 bytes) and multi-message entry (32 bytes).
struct user_msghdr {
	u32 msg_name;
	s32 msg_namelen;
	u32 msg_iov;
	u32 msg_iovlen;
	u32 msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(user_msghdr) == 28);
struct user_mmsghdr {
	user_msghdr msg_hdr;
	u32 msg_len;
};
static_assert(sizeof(user_mmsghdr) == 32);

// ---- Families and socket life ----------------------------------------------------------------

int sock_register(const socket_family *ops);
void sock_unregister(int family);
int __sock_create(net *ns, int family, int type, int protocol, socket **res, int kern);
int sock_create(int family, int type, int protocol, socket **res);
int sock_create_kern(int family, int type, int protocol, socket **res);
int sock_create_lite(int family, int type, int protocol, socket **res);
void sock_release(socket *so);
filp *sock_alloc_file(socket *so, int flags, const char *dname);
socket *sock_from_file(filp *file, int *err);
socket *sockfd_lookup(int fd, int *err);
// A bare socket on a fresh sockfs inode, counted; none when no inode
// could be had.
socket *sockfs_alloc_socket();
// The socket of a socket inode.
socket *SOCKET_I(inode_cache *inode);
inode_cache *SOCK_INODE(socket *so);
// Sockfs sockets in existence.
int sockets_in_use();

// ---- Sending and receiving -------------------------------------------------------------------

int sock_sendmsg(socket *so, kernel_msghdr *msg);
int sock_recvmsg(socket *so, kernel_msghdr *msg, size_t size, int flags);
int kernel_sendmsg(socket *so, kernel_msghdr *msg, kvec *vec, size_t num, size_t len);
int kernel_recvmsg(socket *so, kernel_msghdr *msg, kvec *vec, size_t num, size_t len, int flags);
int kernel_bind(socket *so, void *addr, int addrlen);
int kernel_listen(socket *so, int backlog);
int kernel_accept(socket *so, socket **newsock, int flags);
int kernel_connect(socket *so, void *addr, int addrlen, int flags);
int kernel_getsockname(socket *so, void *addr, int *addrlen);
int kernel_getpeername(socket *so, void *addr, int *addrlen);
int kernel_getsockopt(socket *so, int level, int optname, char *optval, int *optlen);
int kernel_setsockopt(socket *so, int level, int optname, char *optval, unsigned int optlen);
int kernel_sendpage(socket *so, page *pg, int offset, size_t size, int flags);
int kernel_sock_ioctl(socket *so, int cmd, unsigned long arg);
int kernel_sock_shutdown(socket *so, int how);

// ---- Ioctl hooks of the bridge, VLAN and DLCI drivers -------------------------------------------

void brioctl_set(int (*hook)(net *, unsigned int, user_ptr<void>));
void vlan_ioctl_set(int (*hook)(net *, user_ptr<void>));
void dlci_ioctl_set(int (*hook)(unsigned int, user_ptr<void>));

// ---- Notification and receive control messages -------------------------------------------------

// sock_wake_async kinds and the bands sent with SIGIO.
constexpr int SOCK_WAKE_IO = 0;
constexpr int SOCK_WAKE_WAITD = 1;
constexpr int SOCK_WAKE_SPACE = 2;
constexpr int SOCK_WAKE_URG = 3;
constexpr int POLL_IN = 0x20001;
constexpr int POLL_OUT = 0x20002;
constexpr int POLL_ERR = 0x20004;
constexpr int POLL_PRI = 0x20005;
constexpr int POLL_HUP = 0x20006;
int sock_wake_async(socket *so, int how, int band);
// sock_wake_async on the sock's socket: the wait queue decides, read under RCU.
void sk_wake_async(sock *sk, int how, int band);

u8 __sock_tx_timestamp(const sock *sk, u8 *tx_flags);
inline void sock_tx_timestamp(const sock *sk, u8 *tx_flags)
{
	if (unlikely(sk->ts_flags))
		__sock_tx_timestamp(sk, tx_flags);
}
void __sock_recv_timestamp(kernel_msghdr *msg, sock *sk, skbuff *skb);
void __sock_recv_wifi_status(kernel_msghdr *msg, sock *sk, skbuff *skb);
void __sock_recv_ts_and_drops(kernel_msghdr *msg, sock *sk, skbuff *skb);
// The stamp and wireless status messages alone (the error queue's).
void sock_recv_timestamp(kernel_msghdr *msg, sock *sk, skbuff *skb);
inline int skb_copy_datagram_msg(const skbuff *skb, int offset, kernel_msghdr *msg, int len)
{
	return skb_copy_datagram_iter(skb, offset, &msg->iter, len);
}
// The receive control messages a family adds to a datagram: the stamp
// and the drop count, when the sock asks for them.
inline void sock_recv_ts_and_drops(kernel_msghdr *msg, sock *sk, skbuff *skb)
{
	constexpr unsigned long flags_wanted = (1ul << SOCK_RCV_TIMESTAMP) | (1ul << SOCK_TIMESTAMP) |
					       (1ul << SOCK_RX_QUEUE_OVERFLOW) | (1ul << SOCK_WIFI_STATUS);
	if ((sk->flags & flags_wanted) || (sk->ts_flags & (SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE |
							   SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_ts_and_drops(msg, sk, skb);
	else
		sk->last_stamp = skb->timestamp;
}

// ---- Socket-level options (the option code's) --------------------------------------------------

int sock_setsockopt(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
int sock_get_option(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);

// ---- Device requests (the device core's) -------------------------------------------------------

int netdev_dispatch_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg);

// The socket layer's start-up (the core initialisation level).
int sock_init_boot();

}  // namespace quarn
