// Raw IPv4 sockets: the table of sockets by protocol, delivery of local
// datagrams and of ICMP errors to every matching socket, sending with a
// header the system builds or one the user wrote (IP_HDRINCL), reading,
// binding, the ICMP type filter, the queue ioctls and /proc/net/raw.
//
// Delivery runs in the network-receive softirq; the table's lock is empty
// on this one processor, so changes only hold bottom halves off.
#include "atomic_rmw.h"
#include "net/raw.h"

#include "cred.h"
#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "net/icmp.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "printk.h"
#include "proc_fs.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "vfs.h"

namespace quarn {

// Keeps raw sockets in chains by protocol number and runs datagrams, ICMP errors and sends through
// them. Both receive paths step along one chain with raw_ipv4_lookup, so several sockets can get
// the same packet, each its own clone. raw_sendmsg finds the route, then either hands over to
// raw_send_hdrinc for a header the user wrote or queues data through raw_copy_fragment and pushes
// it. The socket layer enters through raw_ipv4_prot, and the /proc walk reads the same table with
// bottom halves off.
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_sk_redirect(skbuff *skb, sock *sk);
bool ip_mc_socket_accepts(sock *sk, be32 loc_addr, be32 rmt_addr, int dif);

raw_hashinfo raw_ipv4_hash;

namespace {

sock *sk_of(hash_list_node *n) { return n ? container_of(n, &sock::hash_link) : nullptr; }

// From sk along its chain: the first socket of protocol num that is not
// connected elsewhere, bound elsewhere or bound to another device.
sock *raw_ipv4_lookup(sock *sk, net *ns, unsigned short num, be32 raddr, be32 laddr, int dif)
{
	for (; sk; sk = sk_of(sk->hash_link.next)) {
		// local_port holds the protocol number here. A zero peer, address or device index on the
		// socket matches anything. The search begins with sk itself, so a caller that wants the
		// next match passes the next socket in the chain.
		if (net_eq(sock_net(sk), ns) && sk->local_port == num && (!sk->dest_addr || sk->dest_addr == raddr) &&
		    (!sk->bound_addr || sk->bound_addr == laddr) && (!sk->bound_ifindex || sk->bound_ifindex == dif))
			return sk;
	}
	return nullptr;
}

int receiving_ifindex(const skbuff *skb) { return skb->dev ? skb->dev->ifindex : 0; }

// Whether the socket's ICMP filter drops the message (data at its header).
// A message too short to show its type is not delivered either.
bool icmp_filtered(sock *sk, const skbuff *skb)
{
	icmp_header hdr;
	const auto *h = static_cast<const icmp_header *>(skb_header_pointer(skb, 0, sizeof(hdr), &hdr));
	if (!h)
		return true;
	// Bit n blocks type n: with 0x100 set, echo requests (type 8) are dropped. The range test
	// comes first because a 32-bit mask cannot be shifted by 32 or more; types from 32 up pass.
	return h->type < 32 && ((raw_sk(sk)->icmp_filter_mask >> h->type) & 1);
}

}  // namespace

// ---- The table ----------------------------------------------------------------------------------

void raw_hash_sk(sock *sk)
{
	hash_list_head *head = raw_ipv4_bucket(sk->local_port);
	local_bh_disable();
	sock_hold(sk);  // the table's reference
	hlist_add_head(&sk->hash_link, head);
	sock_prot_inuse_add(sock_net(sk), sk->cur_proto, 1);
	local_bh_enable();
}

void raw_unhash_sk(sock *sk)
{
	local_bh_disable();
	if (!hlist_unhashed(&sk->hash_link)) {
		// Leaves the node marked as unlinked, so that a second call does not drop the count or the
		// table's reference again.
		hlist_del_init(&sk->hash_link);
		sock_prot_inuse_add(sock_net(sk), sk->cur_proto, -1);
		__sock_put(sk);  // the caller holds its own
	}
	local_bh_enable();
}

// ---- Receive ------------------------------------------------------------------------------------

int raw_local_deliver_ipv4(skbuff *skb, int protocol)
{
	hash_list_head *head = raw_ipv4_bucket(protocol);
	if (hlist_empty(head))
		return 0;
	const ipv4_header *iph = ip_hdr(skb);
	net *ns = dev_net(skb->dev);
	int dif = receiving_ifindex(skb);
	int delivered = 0;
	for (sock *sk = raw_ipv4_lookup(sk_of(head->first), ns, static_cast<unsigned short>(protocol), iph->saddr,
					iph->daddr, dif);
	     sk; sk = raw_ipv4_lookup(sk_of(sk->hash_link.next), ns, static_cast<unsigned short>(protocol), iph->saddr,
				      iph->daddr, dif)) {
		// Set before the filters: a matching socket counts even if it then refuses the datagram or
		// the clone fails. The caller keeps the original buffer.
		delivered = 1;
		if (protocol == IPPROTO_ICMP && icmp_filtered(sk, skb))
			continue;
		if (!ip_mc_socket_accepts(sk, iph->daddr, iph->saddr, dif))
			continue;
		if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
			raw_sock_receive(sk, clone);
	}
	return delivered;
}

namespace {

int raw_sock_enqueue(sock *sk, skbuff *skb)
{
	// Done before queueing, since a reader may take the buffer as soon as it is queued. The buffer
	// is used up either way; 1 means that it was freed.
	ipv4_pktinfo_stash(sk, skb);
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return 1;
	}
	return 0;
}

}  // namespace

int raw_sock_receive(sock *sk, skbuff *skb)
{
	// Raw readers see the IP header.
	skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
	return raw_sock_enqueue(sk, skb);
}

namespace {

// One ICMP error (data at the quoted IP header) for one socket.
void raw_err(sock *sk, skbuff *skb, u32 info)
{
	inet_sock *inet = inet_sk(sk);
	const auto *icmph = reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
	int type = icmph->type;
	int code = icmph->code;
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
		// The new MTU is passed on even if the socket is not told of the error below. A redirect
		// concerns only the route and ends here.
		ipv4_sk_update_pmtu(skb, sk, info);
	} else if (type == ICMP_REDIRECT) {
		ipv4_sk_redirect(skb, sk);
		return;
	}
	if (!inet->recv_errors && sk->state != TCP_ESTABLISHED)
		return;
	int err;
	bool harderr = false;
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		// A code past the table stays a soft EHOSTUNREACH, and the index below stays in range.
		if (code > NR_ICMP_UNREACH)
			break;
		err = icmp_err_convert[code].errno_value;
		harderr = icmp_err_convert[code].fatal;
		if (code == ICMP_FRAG_NEEDED) {
			// Overrides the table's entry: the error is EMSGSIZE, and it is hard unless the socket
			// is in mode dont.
			harderr = inet->pmtu_mode != ip_pmtu_mode_dont;
			err = EMSGSIZE;
		}
		break;
	}
	if (inet->recv_errors) {
		const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
		u8 *payload = const_cast<u8 *>(skb->data);
		// payload marks where the user's own bytes began: at the quoted IP header if the user
		// wrote it, otherwise behind it, 20 bytes further for an IHL of 5.
		if (!inet->header_included)
			payload += ipv4_ihl(iph) * 4;
		ipv4_queue_icmp_error(sk, skb, err, 0, info, payload);
	}
	// A soft error on a connected socket without recv_errors goes unreported.
	if (inet->recv_errors || harderr) {
		sk->pending_error = err;
		sk->on_error_report(sk);
	}
}

}  // namespace

void raw_icmp_error_deliver(skbuff *skb, int protocol, u32 info)
{
	hash_list_head *head = raw_ipv4_bucket(protocol);
	if (hlist_empty(head))
		return;
	const auto *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	// The quoted header belongs to a packet sent from here, so its destination is the peer and its
	// source the local address, the reverse of raw_local_deliver_ipv4.
	be32 raddr = iph->daddr, laddr = iph->saddr;
	net *ns = dev_net(skb->dev);
	int dif = receiving_ifindex(skb);
	for (sock *sk = raw_ipv4_lookup(sk_of(head->first), ns, static_cast<unsigned short>(protocol), raddr, laddr, dif);
	     sk; sk = raw_ipv4_lookup(sk_of(sk->hash_link.next), ns, static_cast<unsigned short>(protocol), raddr, laddr,
				      dif))
		raw_err(sk, skb, info);
}

// ---- Send ---------------------------------------------------------------------------------------

namespace {

// The first bytes of an ICMP message (type and code), read ahead for the
// route lookup and copied again as the start of the packet.
struct raw_frag_vec {
	kernel_msghdr *msg;
	u8 hdr[2];
	// Zero means that nothing was read ahead, and raw_copy_fragment then takes everything from the
	// iterator.
	int hlen;
};

int raw_copy_fragment(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
	auto *rfv = static_cast<raw_frag_vec *>(from);
	// Offsets count from the start of the message, but the iterator has already passed the bytes
	// read ahead. With hlen 2, a call for 100 bytes at offset 0 takes 2 from hdr and 98 from the
	// iterator at its offset 0.
	if (offset < rfv->hlen) {
		int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;
		if (skb->checksum_state == CHECKSUM_PARTIAL) {
			memcpy(to, rfv->hdr + offset, static_cast<size_t>(copy));
		} else {
			// The bytes are summed while they are copied, and odd tells csum_block_add whether
			// they start at an odd place. It moves on with the copy, so the rest is added
			// correctly too.
			u32 csum = csum_partial_copy_nocheck(reinterpret_cast<const char *>(rfv->hdr) + offset, to, copy, 0);
			skb->csum = csum_block_add(skb->csum, csum, odd);
		}
		odd += copy;
		offset += copy;
		to += copy;
		len -= copy;
		if (!len)
			return 0;
	}
	return ip_generic_getfrag(rfv->msg, to, offset - rfv->hlen, len, odd, skb);
}

// The user wrote the header: checked, completed where IHL allows and sent
// as one packet that must fit the device.
int raw_send_hdrinc(sock *sk, ipv4_flow_key *fl4, kernel_msghdr *msg, size_t length, ipv4_route **rtp,
		    unsigned int flags)
{
	inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	ipv4_route *rt = *rtp;
	net_device *dev = rt->head.dev;
	int err;
	if (length > dev->mtu) {
		ipv4_queue_local_error(sk, EMSGSIZE, fl4->dst, sk->dest_port, dev->mtu);
		return -EMSGSIZE;
	}
	if (flags & MSG_PROBE)
		return 0;
	unsigned int hlen = ll_reserved_space(dev);
	unsigned int tlen = dev->extra_tailroom;
	skbuff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		goto error;
	skb_reserve(skb, hlen);
	skb->priority = sk->priority;
	skb->mark = sk->mark;
	// The buffer takes over the caller's route reference. Clearing *rtp keeps raw_sendmsg from
	// dropping it a second time; on an error, kfree_skb gives it up.
	skb_dst_set(skb, &rt->head);
	*rtp = nullptr;
	skb_reset_network_header(skb);
	{
		ipv4_header *iph = ip_hdr(skb);
		skb_put(skb, static_cast<unsigned int>(length));
		skb->checksum_state = CHECKSUM_NONE;
		skb_reset_transport_header(skb);
		if (copy_from_iter(iph, length, &msg->iter) != length) {
			err = -EFAULT;
			goto error_free;
		}
		// The IHL is the user's: up to 15 words, or 60 bytes. It is checked against the length
		// before it serves as an offset.
		unsigned int iphlen = ipv4_ihl(iph) * 4;
		if (iphlen > length) {
			err = -EINVAL;
			goto error_free;
		}
		// Below 20 bytes it is not a header we could complete: sent as written.
		if (iphlen >= sizeof(ipv4_header)) {
			if (!iph->saddr)
				iph->saddr = fl4->src;
			// The checksum covers its own field, which must therefore be zero, and the fields set
			// below have to be final before the sum. The user's total length is overwritten, while
			// source and identifier are filled in only where they are zero.
			iph->check = 0;
			iph->total_len = host_to_net16(static_cast<u16>(length));
			if (!iph->id)
				ip_select_ident_segs(skb, nullptr, 1);
			iph->check = ip_fast_csum(iph, ipv4_ihl(iph));
			skb->transport_offset = static_cast<u16>(skb->transport_offset + iphlen);
			// The type byte sits right behind the IP header and is read only if the message
			// reaches that far.
			if (iph->protocol == IPPROTO_ICMP && length >= iphlen + 1)
				icmp_count_out(ns, reinterpret_cast<const u8 *>(iph)[iphlen]);
		}
	}
	// output takes the buffer, so a failure from here on goes to error, not to error_free, which
	// would free it twice.
	err = skb_dst(skb)->output(sk, skb);
	// Positive values are queueing results: NET_XMIT_CN counts as sent, the others become
	// -ENOBUFS.
	if (err > 0)
		err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
	if (err)
		goto error;
	return 0;
error_free:
	kfree_skb(skb);
error:
	ip_mib_add(ns, ip_mib_out_discards, 1);
	// Without recv_errors the user is not told of a full queue: the send reports success, though
	// the discard is counted.
	if (err == -ENOBUFS && !inet->recv_errors)
		err = 0;
	return err;
}

}  // namespace

int raw_sendmsg(sock *sk, kernel_msghdr *msg, size_t len)
{
	inet_sock *inet = inet_sk(sk);
	net *ns = sock_net(sk);
	if (len > 0xffff)
		return -EMSGSIZE;
	// Read once: a concurrent IP_HDRINCL change must not split one send.
	bool hdrincl = inet->header_included;
	if (msg->flags & MSG_OOB)
		return -EOPNOTSUPP;
	be32 daddr;
	if (msg->name) {
		auto *usin = static_cast<const sockaddr_in *>(msg->name);
		if (msg->name_len < static_cast<int>(sizeof(*usin)))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			static bool warned;
			if (!warned) {
				warned = true;
				pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", get_current()->comm);
			}
			// Family 0 is accepted after the notice, which is printed once for the whole system,
			// not once per process. Other families are refused.
			if (usin->sin_family)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr;
	} else {
		if (sk->state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->dest_addr;
	}

	ipv4_dgram_send ds;
	ipv4_route *rt = nullptr;
	raw_frag_vec rfv = {msg, {0, 0}, 0};
	ipv4_flow_key fl4 = {};
	int err = ipv4_dgram_send_setup(sk, msg, daddr, false, &ds);
	if (err)
		goto done;
	err = -EINVAL;
	// A header the user wrote cannot take our options.
	if (hdrincl && ds.ipc.options)
		goto done;
	fl4.out_ifindex = ds.ipc.out_ifindex;
	fl4.in_ifindex = 1;
	fl4.mark = sk->mark;
	fl4.tos = ds.tos;
	fl4.scope = 0;
	// A header the user wrote may name any protocol and source, so the lookup runs for IPPROTO_RAW
	// with the any-source flag.
	fl4.protocol = static_cast<u8>(hdrincl ? IPPROTO_RAW : sk->protocol);
	fl4.flags = (hdrincl || inet->transparent) ? flow_flag_any_source : 0;
	if (hdrincl)
		fl4.flags |= flow_flag_known_next_hop;
	fl4.dst = ds.faddr;
	fl4.src = ds.saddr;
	if (!hdrincl && sk->protocol == IPPROTO_ICMP) {
		// The route lookup wants type and code. Reading them moves the iterator, so hlen makes
		// raw_copy_fragment put them back at the front of the packet. A message of fewer than two
		// bytes gives -EFAULT.
		rfv.hlen = 2;
		if (copy_from_iter(rfv.hdr, 2, &msg->iter) != 2) {
			err = -EFAULT;
			goto done;
		}
		fl4.ports.icmp.type = rfv.hdr[0];
		fl4.ports.icmp.code = rfv.hdr[1];
	}
	rt = ip_route_output_flow(ns, &fl4, sk);
	if (IS_ERR(rt)) {
		err = static_cast<int>(PTR_ERR(rt));
		rt = nullptr;
		goto done;
	}
	err = -EACCES;
	if ((rt->flags & route_flag_broadcast) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;
	if (msg->flags & MSG_CONFIRM)
		rt->head.confirm_pending = 1;
	if ((msg->flags & MSG_PROBE) && !len) {
		err = 0;
		goto done;
	}
	if (hdrincl) {
		err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->flags);
	} else {
		if (!ds.ipc.address)
			ds.ipc.address = fl4.dst;
		lock_sock(sk);
		err = ipv4_append_data(sk, &fl4, raw_copy_fragment, &rfv, static_cast<int>(len), 0, &ds.ipc, &rt,
				       msg->flags);
		if (err) {
			// Drops the whole pending datagram, including pieces that earlier MSG_MORE calls left.
			ipv4_flush_pending(sk);
		} else if (!(msg->flags & MSG_MORE)) {
			// Skipped with MSG_MORE: the data then stays on the write queue until a call without
			// the flag sends it as one datagram.
			err = ipv4_push_pending(sk, &fl4);
			if (err == -ENOBUFS && !inet->recv_errors)
				err = 0;
		}
		release_sock(sk);
	}
done:
	ipv4_dgram_send_done(&ds);
	if (rt)
		dst_release(&rt->head);
	return err < 0 ? err : static_cast<int>(len);
}

// ---- Reading, binding, options ------------------------------------------------------------------

namespace {

int raw_receive_msg(sock *sk, kernel_msghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return ipv4_recv_error_queue(sk, msg, static_cast<int>(len), addr_len);
	int full = 0;
	int copied = inet_recv_from_header(sk, msg, len, noblock, flags, addr_len, &full, true);
	// With MSG_TRUNC the reader learns the real size: a datagram of 100 bytes read into 40 returns
	// 100, not 40. The size includes the IP header that raw_sock_receive put back.
	return copied >= 0 && (flags & MSG_TRUNC) ? full : copied;
}

int raw_sock_bind(sock *sk, const void *uaddr, int addr_len)
{
	inet_sock *inet = inet_sk(sk);
	auto *addr = static_cast<const sockaddr_in *>(uaddr);
	if (sk->state != TCP_CLOSE || addr_len < static_cast<int>(sizeof(sockaddr_in)))
		return -EINVAL;
	u8 type = inet_addr_type(sock_net(sk), addr->sin_addr);
	if (addr->sin_addr && type != route_type_local && type != route_type_multicast && type != route_type_broadcast)
		return -EADDRNOTAVAIL;
	lock_sock(sk);
	// bound_addr limits what raw_ipv4_lookup delivers, so it may be a group or broadcast address.
	// The table goes by protocol, and the socket can stay in its chain.
	sk->bound_addr = inet->send_source_addr = addr->sin_addr;
	if (type == route_type_multicast || type == route_type_broadcast)
		inet->send_source_addr = 0;  // the device's address is used for sending
	sk_dst_reset(sk);
	release_sock(sk);
	return 0;
}

int raw_set_option(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	if (level != IPPROTO_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != raw_opt_icmp_filter)
		return -ENOPROTOOPT;
	if (sk->local_port != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	// Starting from the current mask lets a short optlen replace only the first bytes; input past
	// four bytes is ignored. The stored mask changes only after the copy succeeds.
	u32 mask = raw_sk(sk)->icmp_filter_mask;
	size_t n = optlen < sizeof(mask) ? optlen : sizeof(mask);
	if (copy_from_user(&mask, optval, n))
		return -EFAULT;
	raw_sk(sk)->icmp_filter_mask = mask;
	return 0;
}

int raw_get_option(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	if (level != IPPROTO_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != raw_opt_icmp_filter)
		return -ENOPROTOOPT;
	if (sk->local_port != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// The length written back is the length copied: a buffer of 100 gets 4 bytes, one of 2 gets 2.
	if (len > static_cast<int>(sizeof(u32)))
		len = sizeof(u32);
	if (put_user(len, optlen) || copy_to_user(optval, &raw_sk(sk)->icmp_filter_mask, static_cast<size_t>(len)))
		return -EFAULT;
	return 0;
}

int raw_sock_ioctl(sock *sk, int cmd, unsigned long arg)
{
	user_ptr<int> uarg(static_cast<uintptr_t>(arg));
	switch (cmd) {
	case 0x7472:  // bytes waiting to be sent
		return put_user(sk_wmem_alloc_get(sk), uarg) ? -EFAULT : 0;
	case 0x467f: {  // the length of the next datagram
		local_bh_disable();
		// Keeps the first buffer from being taken and freed between the peek and the reading of
		// its length. put_user waits until interrupts are on again, because it may fault.
		unsigned long flags = arch_local_irq_save();
		skbuff *skb = skb_peek(&sk->receive_queue);
		int amount = skb ? static_cast<int>(skb->len) : 0;
		arch_local_irq_restore(flags);
		local_bh_enable();
		return put_user(amount, uarg) ? -EFAULT : 0;
	}
	default:
		return ipmr_socket_ioctl(sk, cmd, arg);
	}
}

int raw_sock_init(sock *sk)
{
	if (sk->local_port == IPPROTO_ICMP)
		raw_sk(sk)->icmp_filter_mask = 0;
	// The protocol is the socket's binding from its creation on: a
	// disconnect (connect with AF_UNSPEC) keeps it in the table.
	sk->user_set |= SOCK_BINDPORT_LOCK;
	return 0;
}

void raw_sock_close(sock *sk, long)
{
	// The router alert entry goes first, so that it cannot outlive the socket it names.
	ip_router_alert_control(sk, false, nullptr);
	sk_common_release(sk);
}

void raw_sock_destroy(sock *sk)
{
	// Data from MSG_MORE sends may still be on the write queue. It is freed under the same lock
	// that raw_sendmsg holds when it adds to the queue.
	lock_sock(sk);
	ipv4_flush_pending(sk);
	release_sock(sk);
}

constexpr proto make_raw_prot()
{
	proto p{};
	p.close = raw_sock_close;
	p.connect = ip4_datagram_connect;
	p.disconnect = udp_disconnect;
	p.ioctl = raw_sock_ioctl;
	p.init = raw_sock_init;
	p.destroy = raw_sock_destroy;
	p.setsockopt = raw_set_option;
	p.getsockopt = raw_get_option;
	p.sendmsg = raw_sendmsg;
	p.recvmsg = raw_receive_msg;
	p.bind = raw_sock_bind;
	p.backlog_rcv = raw_sock_enqueue;
	p.release_cb = ip4_datagram_release_cb;
	p.hash = raw_hash_sk;
	p.unhash = raw_unhash_sk;
	p.no_auto_bind = true;  // the protocol is the port
	p.object_size = sizeof(raw_socket);
	p.hash_tables = &raw_ipv4_hash;
	p.name[0] = 'R';
	p.name[1] = 'A';
	p.name[2] = 'W';
	return p;
}

}  // namespace

proto raw_ipv4_prot = make_raw_prot();

// ---- /proc/net/raw ------------------------------------------------------------------------------

namespace {

// The initial namespace is the only one: the walk needs no namespace test.
struct raw_iter_state {
	unsigned int bucket;
	// Filled in by raw_seq_open; the walk reads the chains through it, so it must be set before
	// the first read.
	raw_hashinfo *table;
};

raw_iter_state *raw_state(seq_file_state *seq) { return static_cast<raw_iter_state *>(seq->private_data); }

sock *raw_next_in_table(raw_iter_state *state, sock *sk)
{
	for (;;) {
		// Relies on state->bucket being the chain that sk is in. When a chain is empty or
		// finished, sk is null and the next round starts at the head of the next bucket.
		sk = sk ? sk_of(sk->hash_link.next) : sk_of(state->table->ht[state->bucket].first);
		if (sk)
			return sk;
		if (++state->bucket >= RAW_HTABLE_SIZE)
			return nullptr;
	}
}

}  // namespace

void *raw_seq_start(seq_file_state *seq, loff_t *pos)
{
	raw_iter_state *state = raw_state(seq);
	local_bh_disable();
	if (!*pos)
		return SEQ_START_TOKEN;
	state->bucket = 0;
	sock *sk = raw_next_in_table(state, nullptr);
	// Position 0 is the heading, so position 2 is the second socket: n starts at 1 and takes one
	// step past the first.
	for (loff_t n = *pos - 1; sk && n; n--)
		sk = raw_next_in_table(state, sk);
	return sk;
}

void *raw_seq_next(seq_file_state *seq, void *v, loff_t *pos)
{
	raw_iter_state *state = raw_state(seq);
	++*pos;
	if (v == SEQ_START_TOKEN) {
		state->bucket = 0;
		return raw_next_in_table(state, nullptr);
	}
	return raw_next_in_table(state, static_cast<sock *>(v));
}

void raw_seq_stop(seq_file_state *, void *) { local_bh_enable(); }

namespace {

int raw_seq_show(seq_file_state *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops\n");
		return 0;
	}
	auto *sk = static_cast<sock *>(v);
	// local_port is the protocol, so an ICMP socket shows 0001 in the port's place. The constant
	// zeros fill columns of the heading that have no value here, such as the remote port.
	seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n",
		   raw_state(seq)->bucket, sk->bound_addr, sk->local_port, sk->dest_addr, 0, sk->state,
		   sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, from_kuid_munged(sock_i_uid(sk)), 0,
		   sock_i_ino(sk), atomic_read(&sk->ref_count), static_cast<void *>(sk), atomic_read(&sk->drops));
	return 0;
}

const seq_iter_ops raw_seq_ops = {.start = raw_seq_start, .stop = raw_seq_stop, .next = raw_seq_next, .show = raw_seq_show};

}  // namespace

int raw_seq_open(inode_cache *inode, filp *file)
{
	int err = seq_open_net(inode, file, &raw_seq_ops, sizeof(raw_iter_state));
	if (!err)
		raw_state(static_cast<seq_file_state *>(file->private_data))->table = &raw_ipv4_hash;
	return err;
}

namespace {

const file_ops raw_seq_fops = {.llseek = seq_lseek, .read = seq_read, .open = raw_seq_open, .release = seq_release_net};

int raw_net_init(net *ns) { return proc_create("raw", 0444, ns->proc_dir, &raw_seq_fops) ? 0 : -ENOMEM; }
void raw_net_exit(net *ns) { remove_proc_entry("raw", ns->proc_dir); }

pernet_ops raw_net_ops = {.list = {}, .init = raw_net_init, .exit = raw_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int raw_proc_init() { return register_pernet_subsys(&raw_net_ops); }

}  // namespace quarn
