// The TCP listener figure, from a module in the shipped kernel: a SYN with
// the options a host usually sends, arriving on lo as a looped-back frame
// does (with its route), handed over as a driver hands a frame over, to the
// listener's SYN-ACK seen leaving lo by a tap (each round from a new
// port, so each one makes a request of its own).
#include "../common/bench_module.h"
#include "lo_bench.h"

#include "err.h"
#include "interrupt.h"
#include "net/csum.h"
#include "net/etherdevice.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "string.h"
#include "timer.h"

using namespace quarn;

namespace {

#ifndef TCP_BENCH_ROUNDS
#define TCP_BENCH_ROUNDS 32
#endif
constexpr unsigned int ROUNDS = TCP_BENCH_ROUNDS;
constexpr u16 LISTEN_PORT = 5001;

unsigned long synack_seen_at;
int synacks;

// The tap stamps the first SYN-ACK that leaves; frames coming back up
// are not what the figure counts.
int tap_receive(skbuff *skb, net_device *, packet_type_handler *, net_device *)
{
	const u8 *f = skb_mac_header(skb);
	if (skb->packet_kind == PACKET_OUTGOING && f[12] == 0x08 && f[13] == 0 && f[23] == 6 &&
	    (f[14 + 20 + 13] & (TCPHDR_SYN | TCPHDR_ACK)) == (TCPHDR_SYN | TCPHDR_ACK)) {
		if (!synack_seen_at)
			synack_seen_at = quarn_icount();
		synacks++;
	}
	consume_skb(skb);
	return NET_RX_SUCCESS;
}

packet_type_handler tap = {ETH_P_ALL, nullptr, tap_receive, nullptr, nullptr, {}};

// 127.0.0.1:sport to 127.0.0.1:5001: MSS 1460, SACK-permitted,
// timestamps, window scale 7.
skbuff *syn_frame(net_device *lo, u16 sport)
{
	static const u8 options[20] = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0, 1, 3, 3, 7};
	constexpr unsigned int tcp_len = 20 + sizeof(options), len = 14 + 20 + tcp_len;
	skbuff *skb = netdev_alloc_skb(lo, len + 2);
	skb_reserve(skb, 2);  // the IP header aligned, as a driver places it
	u8 *p = skb_put(skb, len);
	memset(p, 0, len);
	p[12] = 0x08;
	auto *iph = reinterpret_cast<ipv4_header *>(p + 14);
	iph->version_ihl = 0x45;
	iph->total_len = host_to_net16(20 + tcp_len);
	iph->ttl = 64;
	iph->protocol = IPPROTO_TCP;
	iph->saddr = iph->daddr = host_to_net32(0x7f000001);
	iph->check = ip_fast_csum(iph, 5);
	auto *th = reinterpret_cast<tcp_header *>(p + 34);
	th->source = host_to_net16(sport);
	th->dest = host_to_net16(LISTEN_PORT);
	th->seq = host_to_net32(1000u * sport);
	th->doff = tcp_len / 4;
	th->flags = TCPHDR_SYN;
	th->window = host_to_net16(65535);
	memcpy(p + 54, options, sizeof(options));
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, tcp_len, IPPROTO_TCP, csum_partial(th, tcp_len, 0));
	skb->protocol = eth_type_trans(skb, lo);
	lo_bench::route_as_looped(skb, iph->daddr);
	return skb;
}

// As an interrupt handler hands a frame over: the softirq runs when
// bottom halves come back on.
void syn_round(skbuff *skb)
{
	local_bh_disable();
	netif_rx(skb);
	local_bh_enable();
}

void run()
{
	net_device *lo = lo_bench::lo_opened();
	if (!lo)
		return;

	socket *so = nullptr;
	bench_check(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so) == 0, "a TCP socket", 0, 1);
	if (!so)
		return;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = host_to_net16(LISTEN_PORT);
	bench_check(so->call_ops->bind(so, &sin, sizeof(sin)) == 0, "bound", 0, 1);
	bench_check(so->call_ops->listen(so, 128) == 0, "listening", 0, 1);

	dev_add_pack(&tap);
	// A warm-up SYN, not counted, and a pause: the first SYN draws the
	// sequence-number secret and leaves the work that retires its once-only
	// test to the system workqueue, which a board in service runs at its
	// next schedule. The rounds measure the listener as it then stands.
	synack_seen_at = 1;  // no reading in the tap: the counter's reads frame the rounds alone
	syn_round(syn_frame(lo, 39999));
	bench_check(synacks == 1, "a SYN-ACK for the warm-up SYN", 1, synacks);
	msleep(20);
	synacks = 0;
	unsigned long best = ~0ul;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		skbuff *skb = syn_frame(lo, static_cast<u16>(40000 + i));
		synack_seen_at = 0;
		unsigned long start = quarn_icount();
		syn_round(skb);
		if (synack_seen_at && synack_seen_at - start < best)
			best = synack_seen_at - start;
	}
	dev_remove_pack(&tap);
	bench_check(synacks == static_cast<int>(ROUNDS), "a SYN-ACK for every SYN", ROUNDS, synacks);
	printk("tcp syn answered with a syn-ack: %lu instructions\n", best);
	sock_release(so);
}

}  // namespace

BENCH_MODULE("tcp_bench", run);
