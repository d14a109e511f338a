// UDP transmit: a send resolves its destination, source and route, then
// builds the datagram in one step, or appends to the socket's pending
// datagram while it is corked (the cork option or MSG_MORE); the last step
// writes the header and checksum and hands the datagram to IPv4.
//
// Uncorked sends take no socket lock; corked ones and pushes hold it.
#include "atomic_rmw.h"
#include "err.h"
#include "errno.h"
#include "net/csum.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

void udp_count(sock *sk, unsigned int index)
{
	ipv4_mib *mib = ipv4_mib_of(sock_net(sk));
	snmp_inc_stats(udp_is_lite(sk) ? mib->udplite : mib->udp, index);
}

bool is_multicast(be32 addr) { return (net_to_host32(addr) & 0xf0000000) == 0xe0000000; }

// Writes the header and checksum of a finished datagram and sends it.
int udp_transmit_skb(skbuff *skb, ipv4_flow_key *fl4)
{
	sock *sk = skb->owner_sock;
	inet_sock *inet = inet_sk(sk);
	udp_socket *up = udp_sk(sk);
	int offset = skb_transport_offset(skb);
	// Header plus payload: whatever lies before the transport header is taken off.
	int len = static_cast<int>(skb->len) - offset;
	udp_header *uh = udp_hdr(skb);
	uh->source = inet->source_port;
	uh->dest = fl4->ports.ports.dport;
	uh->len = host_to_net16(static_cast<u16>(len));
	uh->check = 0;
	u32 csum = 0;
	bool lite = udp_is_lite(sk);
	if (lite) {
		// Coverage shorter than the datagram goes into the length field.
		int cscov = len;
		// With a coverage of 20 and a length of 100, the field says 20 and 20 bytes are summed. A
		// coverage of 0 puts 0 in the field, which means all of it, so the sum still runs over
		// 100.
		if ((up->lite_flags & UDPLITE_SEND_CC) && up->send_coverage < len) {
			uh->len = host_to_net16(up->send_coverage);
			if (up->send_coverage)
				cscov = up->send_coverage;
		}
		skb->checksum_state = CHECKSUM_NONE;
		csum = skb_checksum(skb, offset, cscov, 0);
	} else if (sk->no_tx_csum) {
		// The check field stays 0, which tells an IPv4 receiver that no checksum was sent.
		skb->checksum_state = CHECKSUM_NONE;
		goto send;
	} else if (skb->checksum_state == CHECKSUM_PARTIAL) {
		udp4_hwcsum(skb, fl4->src, fl4->dst);
		goto send;
	} else {
		// The payload was summed as it was copied in, so just the header is added here, plus the
		// sums the listed fragments carry.
		csum = csum_partial(uh, sizeof(*uh), skb->csum);
		for (skbuff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
			csum = csum_add(csum, frag->csum);
	}
	uh->check = csum_tcpudp_magic(fl4->src, fl4->dst, static_cast<u32>(len),
				      static_cast<u8>(lite ? IPPROTO_UDPLITE : IPPROTO_UDP), csum);
	// A computed 0 would read as no checksum; 0xffff is the same value in ones' complement.
	if (!uh->check)
		uh->check = 0xffff;
send:
	int err = ipv4_send_datagram(sock_net(sk), skb);
	if (err) {
		// A full device queue is treated like loss in the network: it is counted, and the sender
		// sees success unless it asked for errors with recv_errors.
		if (err == -ENOBUFS && !inet->recv_errors) {
			udp_count(sk, udp_mib_sndbuf_errors);
			err = 0;
		}
	} else {
		udp_count(sk, udp_mib_out_datagrams);
	}
	return err;
}

}  // namespace

void udp4_hwcsum(skbuff *skb, be32 src, be32 dst)
{
	udp_header *uh = udp_hdr(skb);
	int offset = skb_transport_offset(skb);
	int len = static_cast<int>(skb->len) - offset;
	skbuff *frags = skb_shinfo(skb)->frag_list;
	if (!frags) {
		// The device finishes the sum from here.
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		// The check field follows three 16-bit fields (source, destination, length), hence byte 6.
		skb->csum_offset = 6;
		// Stores the pseudo-header sum uncomplemented as a seed, which the device includes when it
		// sums from csum_start.
		uh->check = static_cast<u16>(~csum_tcpudp_magic(src, dst, static_cast<u32>(len), IPPROTO_UDP, 0));
		return;
	}
	u32 csum = 0;
	int hlen = len;
	// One device sum can't span a fragment list, so it is finished here from the sums the
	// fragments carry. Then hlen is what the first buffer holds: 3000 bytes with fragments of 1400
	// and 200 leave 1400 to sum.
	for (skbuff *f = frags; f; f = f->next) {
		csum = csum_add(csum, f->csum);
		hlen -= static_cast<int>(f->len);
	}
	csum = skb_checksum(skb, offset, hlen, csum);
	skb->checksum_state = CHECKSUM_NONE;
	uh->check = csum_tcpudp_magic(src, dst, static_cast<u32>(len), IPPROTO_UDP, csum);
	if (!uh->check)
		uh->check = 0xffff;
}

void udp_set_csum(bool nocheck, skbuff *skb, be32 saddr, be32 daddr, int len)
{
	udp_header *uh = udp_hdr(skb);
	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		// Each segment gets its own checksum when the datagram is split, so just the pseudo-header
		// seed is written.
		uh->check = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
	} else if (skb_dst(skb) && skb_dst(skb)->dev &&
		   (skb_dst(skb)->dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) {
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
		skb->csum_offset = 6;
		uh->check = static_cast<u16>(~csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
	} else {
		uh->check = 0;
		u32 csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
		uh->check = csum_tcpudp_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, csum);
		if (!uh->check)
			uh->check = 0xffff;
		skb->checksum_state = CHECKSUM_UNNECESSARY;
	}
}

// Copies without summing, because udp_transmit_skb sums the covered bytes once the total length is
// known. A short copy is -EFAULT.
int udplite_getfrag(void *from, char *to, int, int len, int, skbuff *)
{
	auto *msg = static_cast<kernel_msghdr *>(from);
	return copy_from_iter(to, static_cast<size_t>(len), &msg->iter) == static_cast<size_t>(len) ? 0 : -EFAULT;
}

// Needs the socket lock. The pending state is cleared even when sending fails, so that the next
// write starts a new datagram.
int udp_push_pending_frames(sock *sk)
{
	udp_socket *up = udp_sk(sk);
	inet_sock *inet = inet_sk(sk);
	ipv4_flow_key *fl4 = &inet->cork_flow;
	int err = 0;
	skbuff *skb = ipv4_make_datagram(sk, fl4, &sk->write_queue, &inet->cork);
	if (skb)
		err = udp_transmit_skb(skb, fl4);
	up->pending_len = 0;
	up->pending_family = 0;
	return err;
}

// Does nothing without a pending datagram, so error and teardown paths can call it
// unconditionally. Needs the socket lock.
void udp_flush_pending_frames(sock *sk)
{
	udp_socket *up = udp_sk(sk);
	if (up->pending_family) {
		up->pending_len = 0;
		up->pending_family = 0;
		ipv4_flush_pending(sk);
	}
}

// A write either joins the pending datagram at do_append_data, or resolves address and route and
// then sends at once or starts a corked datagram. Returns len, or a negative errno.
int udp_sendmsg(sock *sk, kernel_msghdr *msg, size_t len)
{
	inet_sock *inet = inet_sk(sk);
	udp_socket *up = udp_sk(sk);
	net *ns = sock_net(sk);
	if (len > 0xffff)
		return -EMSGSIZE;
	if (msg->flags & MSG_OOB)
		return -EOPNOTSUPP;
	bool corkreq = up->cork_option || (msg->flags & MSG_MORE);
	ipv4_send_params ipc = {};
	ipc.tos = -1;
	ip_getfrag_fn getfrag = udp_is_lite(sk) ? udplite_getfrag : ip_generic_getfrag;
	ipv4_flow_key fl4_stack;
	ipv4_flow_key *fl4 = &fl4_stack;
	ipv4_route *rt = nullptr;
	bool free_opts = false;
	bool connected = false;
	be32 daddr, faddr, saddr;
	be16 dport;
	u8 tos;
	int ulen = static_cast<int>(len);
	int err;
	ip_options_buffer opt_copy;

	if (up->pending_family) {
		// A pending datagram: this write joins it.
		lock_sock(sk);
		// Tested again under the lock, since another thread may have pushed the datagram
		// meanwhile; this write then starts a new one.
		if (up->pending_family) {
			if (up->pending_family != AF_INET) {
				release_sock(sk);
				return -EINVAL;
			}
			goto do_append_data;
		}
		release_sock(sk);
	}
	// The header is counted once, with the first piece: a corked write of 100 adds 108 to
	// pending_len, and a joining one of 50 adds 50, giving 158.
	ulen += sizeof(udp_header);

	if (msg->name) {
		auto *usin = static_cast<const sockaddr_in *>(msg->name);
		if (msg->name_len < static_cast<int>(sizeof(*usin)))
			return -EINVAL;
		if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr;
		dport = usin->sin_port;
		if (!dport)
			return -EINVAL;
	} else {
		if (sk->state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->dest_addr;
		dport = sk->dest_port;
		// Allows use of the socket's cached route. Whatever can change the route for this one send
		// clears it below.
		connected = true;
	}
	ipc.address = inet->send_source_addr;
	ipc.out_ifindex = sk->bound_ifindex;
	sock_tx_timestamp(sk, &ipc.tx_flags);

	if (msg->control_len) {
		err = ipv4_cmsg_parse(ns, msg, &ipc);
		if (err)
			return err;
		// Options from control messages belong to this call and are freed at out; the socket's own
		// are copied to the stack instead.
		if (ipc.options)
			free_opts = true;
		connected = false;
	}
	if (!ipc.options) {
		rcu_read_lock();
		ip_options_rcu *inet_opt = inet->ip_opts;
		if (inet_opt) {
			// Copied inside the RCU section, because the socket's options may be replaced and
			// freed once it ends.
			memcpy(&opt_copy, inet_opt, sizeof(inet_opt->rcu) + sizeof(inet_opt->opt) + inet_opt->opt.opt_length);
			ipc.options = &opt_copy.head;
		}
		rcu_read_unlock();
	}
	saddr = ipc.address;
	// Up to here ipc.address held the source; from here it holds the destination, so the source is
	// saved first.
	ipc.address = faddr = daddr;
	if (ipc.options && ipc.options->opt.srr_offset) {
		if (!daddr) {
			err = -EINVAL;
			goto out;
		}
		// With source routing, the route is looked up to the first hop while daddr keeps the final
		// destination.
		faddr = ipc.options->opt.first_hop;
		connected = false;
	}
	tos = static_cast<u8>(ipc.tos >= 0 ? ipc.tos : inet->tos);
	tos &= ip_tos_mask;
	if (sock_flag(sk, SOCK_LOCAL_ROUTE) || (msg->flags & MSG_DONTROUTE) ||
	    (ipc.options && ipc.options->opt.strict_route)) {
		tos |= route_tos_onlink;
		connected = false;
	}
	if (is_multicast(daddr)) {
		if (!ipc.out_ifindex)
			ipc.out_ifindex = inet->mc_ifindex;
		if (!saddr)
			saddr = inet->mc_source_addr;
		connected = false;
	} else if (!ipc.out_ifindex) {
		ipc.out_ifindex = inet->unicast_ifindex;
	}

	// A connected send keeps the flow of its connect with the cached route.
	fl4 = &inet->cork_flow;
	if (connected) {
		dst_cache_entry *dst = sk_dst_check(sk, 0);
		if (dst)
			rt = route_of(dst);
	}
	if (!rt) {
		fl4 = &fl4_stack;
		*fl4 = {};
		fl4->out_ifindex = ipc.out_ifindex;
		fl4->in_ifindex = 1;
		fl4->mark = sk->mark;
		fl4->tos = tos;
		fl4->scope = 0;
		fl4->protocol = static_cast<u8>(sk->protocol);
		fl4->flags = (inet->header_included || inet->transparent) ? flow_flag_any_source : 0;
		fl4->dst = faddr;
		fl4->src = saddr;
		fl4->ports.ports.dport = dport;
		fl4->ports.ports.sport = inet->source_port;
		rt = ip_route_output_flow(ns, fl4, sk);
		if (IS_ERR(rt)) {
			err = static_cast<int>(PTR_ERR(rt));
			// Cleared so that the exit path does not release an error pointer.
			rt = nullptr;
			if (err == -ENETUNREACH)
				ip_mib_add(ns, ip_mib_out_no_routes, 1);
			goto out;
		}
		err = -EACCES;
		if ((rt->flags & route_flag_broadcast) && !sock_flag(sk, SOCK_BROADCAST))
			goto out;
		if (connected) {
			// The cache on the socket needs its own reference, as the one in rt is dropped at out.
			dst_clone(&rt->head);
			sk_dst_set(sk, &rt->head);
		}
	}
	if (msg->flags & MSG_CONFIRM) {
		rt->head.confirm_pending = 1;
		if ((msg->flags & MSG_PROBE) && !len) {
			err = 0;
			goto out;
		}
	}
	// The route lookup may have chosen the source address, and the destination too if none was
	// given.
	saddr = fl4->src;
	if (!ipc.address)
		daddr = ipc.address = fl4->dst;

	if (!corkreq) {
		skbuff *skb = ipv4_make_datagram_uncorked(sk, fl4, getfrag, msg, ulen, sizeof(udp_header), &ipc, &rt,
							  msg->flags);
		err = PTR_ERR_OR_ZERO(skb);
		// A null buffer means there was nothing to send and leaves err at 0.
		if (!IS_ERR_OR_NULL(skb))
			err = udp_transmit_skb(skb, fl4);
		goto out;
	}

	lock_sock(sk);
	// Routing ran without the lock, so another thread may have corked a datagram in the meantime;
	// this one can't be merged into it.
	if (up->pending_family) {
		release_sock(sk);
		err = -EINVAL;
		goto out;
	}
	fl4 = &inet->cork_flow;
	fl4->dst = daddr;
	fl4->src = saddr;
	fl4->ports.ports.dport = dport;
	fl4->ports.ports.sport = inet->source_port;
	up->pending_family = AF_INET;

do_append_data:
	up->pending_len = static_cast<u16>(up->pending_len + ulen);
	err = ipv4_append_data(sk, &inet->cork_flow, getfrag, msg, ulen, sizeof(udp_header), &ipc, &rt,
			       corkreq ? msg->flags | MSG_MORE : msg->flags);
	// A failed append discards the whole pending datagram, including what earlier writes put into
	// it.
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (skb_queue_empty(&sk->write_queue))
		up->pending_family = 0;
	release_sock(sk);

out:
	if (rt)
		dst_release(&rt->head);
	if (free_opts)
		kfree(ipc.options);
	if (!err)
		return static_cast<int>(len);
	if (err == -ENOBUFS || test_bit(SOCKET_ASYNC_WANT_SPACE, &sk->owner_socket->flags))
		udp_count(sk, udp_mib_sndbuf_errors);
	return err;
}

int udp_send_page(sock *sk, page *pg, int offset, size_t size, int flags)
{
	inet_sock *inet = inet_sk(sk);
	udp_socket *up = udp_sk(sk);
	if (flags & MSG_SENDPAGE_NOTLAST)
		flags |= MSG_MORE;
	if (!up->pending_family) {
		// An empty send with MSG_MORE does the address and route work and leaves a corked datagram
		// for the page to join.
		kernel_msghdr msg = {};
		msg.flags = static_cast<unsigned int>(flags) | MSG_MORE;
		// Only a connected socket can start a datagram without an address.
		int ret = udp_sendmsg(sk, &msg, 0);
		if (ret < 0)
			return ret;
	}
	lock_sock(sk);
	int ret;
	// The lock was free after the opening send, so another thread may have pushed or flushed the
	// datagram.
	if (!up->pending_family) {
		release_sock(sk);
		return -EINVAL;
	}
	ret = static_cast<int>(ipv4_append_page(sk, &inet->cork_flow, pg, offset, size, flags));
	// Pages can't be attached on this path, so the data goes through the ordinary copying send,
	// after the lock is released.
	if (ret == -EOPNOTSUPP) {
		release_sock(sk);
		return static_cast<int>(sock_no_sendpage(sk->owner_socket, pg, offset, size, flags));
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
		goto out;
	}
	up->pending_len = static_cast<u16>(up->pending_len + size);
	if (!(up->cork_option || (flags & MSG_MORE)))
		ret = udp_push_pending_frames(sk);
	// A push that succeeded returns 0, which is turned into the byte count the caller expects.
	if (!ret)
		ret = static_cast<int>(size);
out:
	release_sock(sk);
	return ret;
}

}  // namespace quarn
