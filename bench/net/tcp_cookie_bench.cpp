// The SYN-flood figure, from a benchmark module in the shipped kernel: a
// listener on 127.0.0.1 that answers every SYN with a cookie
// (tcp_syncookies 2), and a SYN frame (MSS, SACK, timestamps and window
// scale, as a flooding client sends it) from a new port each round, counted
// from the frame entering lo's receive queue to the cookie SYN-ACK leaving
// on lo's transmit path, where a packet tap takes it. The cookie keeps no
// request: the listener's table stays empty.
#include "../common/bench_module.h"

#include "interrupt.h"
#include "net/csum.h"
#include "net/etherdevice.h"
#include "net/inet_connection_sock.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/ipv4_sysctl.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sockaddr.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "string.h"

using namespace quarn;

namespace {

#ifndef TCP_COOKIE_ROUNDS
#define TCP_COOKIE_ROUNDS 64
#endif
constexpr unsigned int ROUNDS = TCP_COOKIE_ROUNDS;
constexpr u16 LISTEN_PORT = 8080;

unsigned long tapped_at;
unsigned int synacks;

// Takes the board's SYN-ACKs on their way out.
int tap_receive(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	if (skb->packet_kind == PACKET_OUTGOING) {
		const u8 *ip = skb_network_header(skb);
		const u8 *tcp = ip + (ip[0] & 15) * 4;
		if (ip[9] == 6 && (tcp[13] & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK)) {
			if (!synacks++)
				tapped_at = quarn_icount();
		}
	}
	consume_skb(skb);
	return NET_RX_SUCCESS;
}
packet_type_handler tap = {ETH_P_ALL, nullptr, tap_receive, nullptr, nullptr, {}};

u16 fold(u32 sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(~sum);
}

u32 add_bytes(u32 sum, const u8 *p, unsigned int len)
{
	for (unsigned int i = 0; i + 1 < len; i += 2)
		sum += static_cast<u32>(p[i]) << 8 | p[i + 1];
	if (len & 1)
		sum += static_cast<u32>(p[len - 1]) << 8;
	return sum;
}

// An Ethernet frame of lo (zero addresses) with a SYN from 127.0.0.2:sport.
skbuff *syn_frame(net_device *lo, u16 sport)
{
	static const u8 options[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 1, 3, 3, 7};
	// The IP header word-aligned, as the board's drivers receive it.
	skbuff *skb = netdev_alloc_skb(lo, 130);
	skb_reserve(skb, 2);
	u8 *p = skb_put(skb, 14 + 20 + 20 + sizeof(options));
	memset(p, 0, 14 + 40);
	p[12] = 0x08;
	u8 *ip = p + 14;
	ip[0] = 0x45;
	ip[3] = 60;
	ip[6] = 0x40;
	ip[8] = 64;
	ip[9] = 6;
	ip[12] = 127, ip[15] = 2;
	ip[16] = 127, ip[19] = 1;
	u16 ipsum = fold(add_bytes(0, ip, 20));
	ip[10] = static_cast<u8>(ipsum >> 8), ip[11] = static_cast<u8>(ipsum);
	u8 *tcp = ip + 20;
	tcp[0] = static_cast<u8>(sport >> 8), tcp[1] = static_cast<u8>(sport);
	tcp[2] = LISTEN_PORT >> 8, tcp[3] = LISTEN_PORT & 0xff;
	tcp[4] = 0x10, tcp[5] = static_cast<u8>(sport), tcp[6] = 0x20, tcp[7] = 0x30;
	tcp[12] = 10 << 4;
	tcp[13] = TCPHDR_SYN;
	tcp[14] = 0x72, tcp[15] = 0x10;
	memcpy(tcp + 20, options, sizeof(options));
	u32 pseudo = add_bytes(0, ip + 12, 8) + 6 + 40;
	u16 tcpsum = fold(add_bytes(pseudo, tcp, 40));
	tcp[16] = static_cast<u8>(tcpsum >> 8), tcp[17] = static_cast<u8>(tcpsum);
	skb->protocol = eth_type_trans(skb, lo);
	skb->packet_kind = PACKET_HOST;
	return skb;
}

void run()
{
	net_device *lo = init_net.loopback_dev;
	bench_check(lo != nullptr, "lo is there", 1, 0);
	if (!lo)
		return;
	rtnl_lock();
	dev_open(lo);
	// The flood comes from 127.0.0.2: lo takes a loopback source, which is
	// also one of its local addresses, only with route_localnet and
	// accept_local (a frame looped by lo itself is never asked).
	in_device *idev = __in_dev_get_rtnl(lo);
	s32 saved_localnet = idev ? in_dev_conf(idev, IPV4_DEVCONF_ROUTE_LOCALNET) : 0;
	s32 saved_accept_local = idev ? in_dev_conf(idev, IPV4_DEVCONF_ACCEPT_LOCAL) : 0;
	if (idev) {
		ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_ROUTE_LOCALNET, 1);
		ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_ACCEPT_LOCAL, 1);
	}
	rtnl_unlock();
	bench_check(idev != nullptr, "lo has its IPv4 record", 1, 0);
	int saved_cookies = sysctl_tcp_syncookies;
	sysctl_tcp_syncookies = 2;

	socket *so = nullptr;
	int err = sock_create_kern(AF_INET, SOCK_STREAM, 6, &so);
	bench_check(err == 0, "a TCP socket", 0, err);
	if (err)
		return;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = host_to_net16(LISTEN_PORT);
	sin.sin_addr = host_to_net32(0x7f000001);
	err = so->call_ops->bind(so, &sin, sizeof(sin));
	bench_check(err == 0, "bound to 127.0.0.1:8080", 0, err);
	err = so->call_ops->listen(so, 5);
	bench_check(err == 0, "listening", 0, err);

	dev_add_pack(&tap);
	unsigned long best = ~0UL;
	unsigned int answered = 0;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		skbuff *skb = syn_frame(lo, static_cast<u16>(40000 + i));
		synacks = 0;
		unsigned long start = quarn_icount();
		local_bh_disable();
		netif_rx(skb);
		local_bh_enable();  // the receive softirq runs here
		if (synacks) {
			answered++;
			if (tapped_at - start < best)
				best = tapped_at - start;
		}
	}
	dev_remove_pack(&tap);
	bench_check(answered == ROUNDS, "every SYN got a cookie SYN-ACK", ROUNDS, answered);
	const reqsk_listen_table *table = inet_csk(so->sk)->accept_queue.listen_table;
	int pending = table ? table->added - atomic_read(&table->removed) : -1;
	bench_check(pending == 0, "no request stays behind", 0, pending);

	sock_release(so);
	sysctl_tcp_syncookies = saved_cookies;
	if (idev) {
		ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_ROUTE_LOCALNET, saved_localnet);
		ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_ACCEPT_LOCAL, saved_accept_local);
	}
	printk("tcp syn answered with a cookie syn-ack: %lu instructions\n", best);
}

}  // namespace

BENCH_MODULE("tcp_cookie_bench", run);
