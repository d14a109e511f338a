// The TCP receive figure, from a module in the shipped kernel: a pure ACK
// on the fast path, from the frame handed over as a driver hands one over
// until the write-queue buffer it acknowledges is freed. The connection is
// a real one over lo (a client connected to a listener of the module's,
// timestamps on); each round the client has one more 1448-byte segment in
// flight, and the frame is the peer's ACK of it as lo delivers it.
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

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 32;
constexpr unsigned int SEGMENT = 1448;
constexpr u16 LISTEN_PORT = 5101;

unsigned long freed_at;
int freed;

// The acknowledged buffer's destructor: the figure ends when it runs.
void segment_freed(skbuff *)
{
	freed_at = quarn_icount();
	freed++;
}

void put_be32(u8 *p, u32 v)
{
	p[0] = static_cast<u8>(v >> 24);
	p[1] = static_cast<u8>(v >> 16);
	p[2] = static_cast<u8>(v >> 8);
	p[3] = static_cast<u8>(v);
}

// One segment of the client's in flight, as the transmit engine leaves
// a sent buffer on the write queue.
skbuff *queue_sent_segment(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	skbuff *skb = alloc_skb(MAX_TCP_HEADER + SEGMENT, GFP_KERNEL);
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_put(skb, SEGMENT);
	tcp_skb_control *cb = tcp_skb_cb(skb);
	memset(cb, 0, sizeof(*cb));
	local_bh_disable();
	cb->seq = tp->snd_nxt;
	cb->end_seq = tp->snd_nxt + SEGMENT;
	cb->tso_segs = 1;
	cb->tcp_flags = TCPHDR_ACK;
	tcp_skb_stamp(skb);
	skb->destructor = segment_freed;
	__skb_queue_tail(&sk->write_queue, skb);
	sk->write_queued += static_cast<int>(skb->true_size);
	sk_mem_charge(sk, static_cast<int>(skb->true_size));
	tp->snd_nxt += SEGMENT;
	tp->unacked_segs++;
	tcp_xmit_timer_arm(sk, ICSK_TIME_RETRANS, inet_csk(sk)->rto);
	local_bh_enable();
	return skb;
}

// The peer's pure ACK of everything the client sent, with its timestamp
// (echoing the segment's) and the window the client expects, as a
// looped-back frame arrives: with the route that sent it.
skbuff *peer_ack(net_device *lo, sock *sk, const skbuff *segment)
{
	const tcp_socket *tp = tcp_sk(sk);
	constexpr unsigned int tcp_len = 32, len = 14 + 20 + tcp_len;
	skbuff *skb = netdev_alloc_skb(lo, len + 2);
	skb_reserve(skb, 2);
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
	th->source = host_to_net16(LISTEN_PORT);
	th->dest = host_to_net16(sk->local_port);
	th->seq = host_to_net32(tp->rcv_nxt);
	th->ack_seq = host_to_net32(tp->snd_nxt);
	th->doff = tcp_len / 4;
	th->flags = TCPHDR_ACK;
	th->window = host_to_net16(static_cast<u16>(tp->snd_wnd >> tp->rx_opt.snd_wscale));
	u8 *opt = p + 54;
	opt[0] = opt[1] = 1;
	opt[2] = 8;
	opt[3] = 10;
	put_be32(opt + 4, tp->rx_opt.ts_recent + 1);
	put_be32(opt + 8, tcp_skb_timestamp(segment) + tp->timestamp_offset);
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, tcp_len, IPPROTO_TCP, csum_partial(th, tcp_len, 0));
	skb->protocol = eth_type_trans(skb, lo);
	lo_bench::route_as_looped(skb, iph->daddr);
	return skb;
}

void run()
{
	net_device *lo = lo_bench::lo_opened();
	if (!lo)
		return;

	socket *listener = nullptr, *client = nullptr;
	bench_check(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &listener) == 0, "a listening socket", 0, 1);
	bench_check(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client) == 0, "a client socket", 0, 1);
	if (!listener || !client)
		return;
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = host_to_net16(LISTEN_PORT);
	sin.sin_addr = host_to_net32(0x7f000001);
	bench_check(listener->call_ops->bind(listener, &sin, sizeof(sin)) == 0, "bound", 0, 1);
	bench_check(listener->call_ops->listen(listener, 8) == 0, "listening", 0, 1);
	int err = client->call_ops->connect(client, &sin, sizeof(sin), 0);
	bench_check(err == 0, "connected over lo", 0, err);
	sock *sk = client->sk;
	bench_check(sk->state == TCP_ESTABLISHED, "established", TCP_ESTABLISHED, sk->state);
	bench_check(tcp_sk(sk)->rx_opt.ts_enabled, "timestamps on", 1, 0);
	if (err || sk->state != TCP_ESTABLISHED) {
		sock_release(client);
		sock_release(listener);
		return;
	}

	unsigned long best = ~0ul;
	for (unsigned int i = 0; i < ROUNDS; i++) {
		skbuff *skb = peer_ack(lo, sk, queue_sent_segment(sk));
		freed_at = 0;
		unsigned long start = quarn_icount();
		// As an interrupt handler hands it over: the softirq runs when
		// bottom halves come back on.
		local_bh_disable();
		netif_rx(skb);
		local_bh_enable();
		if (freed_at && freed_at - start < best)
			best = freed_at - start;
	}
	const tcp_socket *tp = tcp_sk(sk);
	bench_check(freed == static_cast<int>(ROUNDS), "every segment acknowledged and freed", ROUNDS, freed);
	bench_check(tp->fast_path_word != 0, "header prediction on after the first window update", 1, 0);
	bench_check(tp->snd_una == tp->snd_nxt, "snd_una caught up", static_cast<long>(tp->snd_nxt),
		    static_cast<long>(tp->snd_una));
	printk("tcp pure ack on the fast path: %lu instructions\n", best);
	sock_release(client);
	sock_release(listener);
}

}  // namespace

BENCH_MODULE("tcp_ack_bench", run);
