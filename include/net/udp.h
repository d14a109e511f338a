// UDP: the header, the UDP socket, the two-level socket table through
// which datagrams find their socket (by port, and by address and port
// once a port's chain grows long), port binding, transmit with corking,
// receive with deferred checksums, ICMP errors and /proc/net/udp. The
// same code serves UDP-Lite on its own table.
#pragma once

#include "list.h"
#include "net/inet_sock.h"
#include "types.h"

namespace quarn {

struct seq_file;
struct proc_entry;

struct udp_header {
	be16 source;
	be16 dest;
	be16 len;  // header and data; UDP-Lite: checksum coverage, 0 = all
	u16 check;  // 0: none sent; a computed 0 is sent as 0xffff
};
static_assert(sizeof(udp_header) == 8);

inline udp_header *udp_hdr(const skbuff *skb) { return reinterpret_cast<udp_header *>(skb_transport_header(skb)); }

// UDP-level socket options (levels 17 and 136).
constexpr int level_udplite = 136;
enum : int {
	udp_opt_cork = 1,
	udplite_opt_send_cscov = 10,
	udplite_opt_recv_cscov = 11,
	udp_opt_encap = 100,
	udp_opt_no_check6_tx = 101,
	udp_opt_no_check6_rx = 102,
};

// lite_flags bits.
enum : u8 {
	UDPLITE_BIT = 1,
	UDPLITE_SEND_CC = 2,
	UDPLITE_RECV_CC = 4,
};

struct udp_socket {
	inet_sock inet;
	s32 pending_family;  // AF_INET while a corked datagram is being built
	u32 cork_option;
	u8 encap_type;
	u8 no_check6_bits;  // bit 0 transmit, bit 1 receive (stored only)
	u16 pending_len;  // headers included
	u16 send_coverage;
	u16 recv_coverage;
	u8 lite_flags;
	u8 spare[3];
	int (*encap_rcv)(sock *sk, skbuff *skb);
	void (*encap_destroy)(sock *sk);
};

inline udp_socket *udp_sk(const sock *sk) { return reinterpret_cast<udp_socket *>(const_cast<sock *>(sk)); }
inline bool udp_is_lite(const sock *sk) { return udp_sk(sk)->lite_flags != 0; }

// The two halves of the sock's hash word.
inline u16 &udp_port_hash(sock *sk) { return sk->hash_halves[0]; }
inline u16 &udp_portaddr_hash(sock *sk) { return sk->hash_halves[1]; }

// A slot: a chain ending in a marker that names the slot, and its length.
struct udp_slot {
	hash_list_head head;
	s32 count;
};

struct udp_table {
	udp_slot *primary;
	udp_slot *secondary;
	unsigned int mask;
	unsigned int log;
};

extern udp_table udp_table;
extern proto udp_prot;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;
extern atomic_t udp_memory_allocated;

// The chain end marker of slot n, and the test for one.
inline hash_list_node *udp_nulls_marker(unsigned int slot)
{
	return reinterpret_cast<hash_list_node *>((static_cast<uintptr_t>(slot) << 1) | 1);
}
inline bool udp_is_nulls(const hash_list_node *n) { return reinterpret_cast<uintptr_t>(n) & 1; }
inline unsigned int udp_nulls_value(const hash_list_node *n) { return reinterpret_cast<uintptr_t>(n) >> 1; }

// Chains of socket table links ending in a marker (UDP's and ping's
// tables); changes run with bottom halves off, readers walk under RCU.
inline bool nulls_hashed(const hash_list_node *n) { return n->pprev != nullptr; }
inline void nulls_add_head(hash_list_node *n, hash_list_head *h)
{
	hash_list_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (!udp_is_nulls(first))
		first->pprev = &n->next;
}
inline void nulls_del(hash_list_node *n)
{
	hash_list_node *next = n->next;
	*n->pprev = next;
	if (!udp_is_nulls(next))
		next->pprev = n->pprev;
	n->pprev = nullptr;  // readers may still follow next
}

inline udp_slot *udp_primary_slot(struct udp_table *t, unsigned int port) { return &t->primary[port & t->mask]; }
inline udp_slot *udp_secondary_slot(struct udp_table *t, unsigned int hash) { return &t->secondary[hash & t->mask]; }

// A reference on a socket found without locks, unless it is being freed.
inline bool udp_sock_hold_safe(sock *sk)
{
	for (int c = atomic_read(&sk->ref_count); c;) {
		int old = atomic_cmpxchg(&sk->ref_count, c, c + 1);
		if (old == c)
			return true;
		c = old;
	}
	return false;
}

u32 udp_portaddr_hash_ipv4(be32 addr, unsigned int port);
u32 udp_reuseport_hash(be32 laddr, u16 lport, be32 raddr, be16 rport);
u32 udp_flow_hashrnd();

// ---- Table and binding ---------------------------------------------------------------------------

void udp_table_setup(struct udp_table *table, const char *name);
int udp_hash_entries_setup(const char *value);
void udp_boot_init();
int udp_lib_get_port(sock *sk, unsigned short snum, bool (*saddr_conflict)(const sock *, const sock *),
		     unsigned int hash2_nulladdr);
int udp_ipv4_get_port(sock *sk, unsigned short snum);
bool ipv4_bound_addr_conflict(const sock *sk1, const sock *sk2);
void udp_lib_unhash(sock *sk);
void udp_lib_rehash(sock *sk, u16 new_hash);
void udp_ipv4_rehash(sock *sk);
void udp_hash_unsupported(sock *sk);
sock *__udp4_lib_lookup(net *ns, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif,
			struct udp_table *table);
sock *udp4_lib_lookup(net *ns, be32 saddr, be16 sport, be32 daddr, be16 dport, int dif);
int udp_disconnect(sock *sk, int flags);
void udp_close(sock *sk, long timeout);
int udp_lib_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen,
		       int (*push_pending_frames)(sock *));
int udp_lib_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
int udp_set_option(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen);
int udp_get_option(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen);
void udp_encap_enable();
// The encapsulation switch: on once any socket asked for a hook.
extern bool udp_encap_needed;
int udp_encap_discard(sock *sk, skbuff *skb);

// /proc/net/udp and /proc/net/udplite.
struct udp_seq_afinfo {
	const char *name;
	u16 family;
	struct udp_table *table;
};
int udp_proc_register(net *ns, udp_seq_afinfo *afinfo);
// The heading and a socket's line of the UDP format (also /proc/net/icmp's).
void udp4_proc_heading(seq_file *f);
void udp4_format_sock(seq_file *f, sock *sk, int slot);

// ---- Transmit ------------------------------------------------------------------------------------

int udp_sendmsg(sock *sk, kernel_msghdr *msg, size_t len);
int udp_send_page(sock *sk, page *pg, int offset, size_t size, int flags);
int udp_push_pending_frames(sock *sk);
void udp_flush_pending_frames(sock *sk);
void udp4_hwcsum(skbuff *skb, be32 src, be32 dst);
void udp_set_csum(bool nocheck, skbuff *skb, be32 saddr, be32 daddr, int len);
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// ---- Receive, errors, reading ----------------------------------------------------------------------

// The UDP part of a received buffer's control block, behind the IPv4 part.
struct udp_skb_cb {
	u8 ipv4_room[24];
	u16 cscov;
	u8 partial_cov;
};
inline udp_skb_cb *UDP_SKB_CB(skbuff *skb) { return reinterpret_cast<udp_skb_cb *>(skb->control_block); }

int udp_receive(skbuff *skb);
int udp_lib_receive(skbuff *skb, struct udp_table *table, int proto);
void udp_ipv4_early_demux(skbuff *skb);
int udp_socket_queue_rcv(sock *sk, skbuff *skb);
int udp_socket_enqueue(sock *sk, skbuff *skb);
void udp_icmp_error(skbuff *skb, u32 info);
void udp_lib_icmp_error(skbuff *skb, u32 info, struct udp_table *table);
int udp_receive_msg(sock *sk, kernel_msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
unsigned int udp_poll(filp *file, socket *so, poll_wait_table *wait);
int udp_ioctl(sock *sk, int cmd, unsigned long arg);
void udp_socket_destroy(sock *sk);

// The destination-unreachable codes as socket errors.
struct icmp_err_entry {
	int errno_value;
	u8 fatal;
};
extern const icmp_err_entry icmp_err_convert[16];

}  // namespace quarn
