// Raw IPv4 sockets: whole datagrams of one IP protocol, offered every
// locally delivered packet and every ICMP error of their protocol before
// its handler runs; protocol-1 sockets filter ICMP types.
#pragma once

#include "list.h"
#include "net/inet_sock.h"
#include "types.h"

namespace quarn {

struct raw_socket {
	inet_sock inet;
	u32 icmp_filter_mask;  // bit n: drop received ICMP type n (n < 32)
	u32 mr_table_id;       // the multicast routing table of a daemon socket
};
inline raw_socket *raw_sk(const sock *sk) { return reinterpret_cast<raw_socket *>(const_cast<sock *>(sk)); }

// The raw-level option (level IPPROTO_RAW).
constexpr int raw_opt_icmp_filter = 1;

constexpr unsigned int RAW_HTABLE_SIZE = 256;
// The sockets by protocol (a socket's local_port holds its protocol).
struct raw_hashinfo {
	hash_list_head ht[RAW_HTABLE_SIZE];
};
extern raw_hashinfo raw_ipv4_hash;
// The list of the raw sockets of a protocol.
inline hash_list_head *raw_ipv4_bucket(int protocol) { return &raw_ipv4_hash.ht[protocol & (RAW_HTABLE_SIZE - 1)]; }
extern proto raw_ipv4_prot;

int raw_local_deliver_ipv4(skbuff *skb, int protocol);
void raw_icmp_error_deliver(skbuff *skb, int protocol, u32 info);
// A buffer at its transport header to the socket, from its IP header on.
int raw_sock_receive(sock *sk, skbuff *skb);
void raw_hash_sk(sock *sk);
void raw_unhash_sk(sock *sk);
int raw_proc_init();

// The multicast routing daemon's socket ioctls (other ioctls of raw sockets).
int ipmr_socket_ioctl(sock *sk, int cmd, unsigned long arg);

}  // namespace quarn
