// Datagram assembly and corking: datagram protocols append payload to a
// queue of pending frames cut to fragment size as it arrives, possibly
// over several sends (the cork), and push the queue as one datagram whose
// first buffer carries the IPv4 header and whose others hang on its
// fragment list, ready to leave as fragments without copying.
//
// Appends and pushes run in process context under the socket lock, or in
// softirq context on control sockets whose owners hold bottom halves off.
// Only the first buffer of a blocking send may sleep for send space.
#include "err.h"
#include "errno.h"
#include "iov_iter.h"
#include "net/csum.h"
#include "net/icmp.h"
#include "net/inet_sock.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/socket.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "page.h"
#include "pagevec.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"

namespace quarn {

namespace {

// A datagram the socket lets this host fragment although DF may be set.
inline bool ip_sk_ignore_df(const sock *sk)
{
	u8 mode = inet_sk(sk)->pmtu_mode;
	return mode < ip_pmtudisc_do || mode == ip_pmtudisc_omit;
}

inline unsigned int route_mtu(const ipv4_route *rt) { return rt->head.ops->path_mtu(&rt->head); }

// A UDP datagram socket on a device that fragments UDP itself, without a
// route header in front.
inline bool udp_offload_route(const sock *sk, const ipv4_route *rt)
{
	return sk->type == SOCK_DGRAM && sk->protocol == IPPROTO_UDP && (rt->head.dev->features & NETIF_F_UFO) &&
	       !rt->head.extra_headroom;
}

// The datagram's first buffer takes the cork's time-stamp requests, once,
// and their identifier.
inline void cork_stamp_requests(skbuff *skb, ipv4_cork *cork, u32 tskey)
{
	skb_shinfo(skb)->tx_flags = cork->tx_flags;
	cork->tx_flags = 0;
	skb_shinfo(skb)->ts_key = tskey;
}

// The payload of a datagram larger than the MTU goes into one buffer's page
// pieces whole, for the device to cut (its segments F - H bytes of data).
// A buffer that is not yet an offload buffer is made one; the queue holds
// at most that buffer, so the datagram's checksum is the device's alone.
// A new buffer takes the cork's time-stamp requests and their identifier,
// as the datagram's first buffer does.
int ipv4_append_offload(sock *sk, skbuff_queue_head *queue, ipv4_cork *cork, ip_getfrag_fn getfrag, void *from,
			int length, int transhdrlen, int fragheaderlen, int maxfraglen, int hh_len, u32 tskey,
			unsigned int flags)
{
	skbuff *skb = skb_peek_tail(queue);
	if (!skb) {
		int err;
		skb = sock_alloc_send_skb(sk, static_cast<unsigned long>(hh_len + fragheaderlen + transhdrlen + 20),
					  flags & MSG_DONTWAIT, &err);
		if (!skb)
			return err;
		skb_reserve(skb, hh_len);
		cork_stamp_requests(skb, cork, tskey);
		skb_put(skb, static_cast<unsigned int>(fragheaderlen + transhdrlen));
		skb_reset_network_header(skb);
		skb->transport_offset = static_cast<u16>(skb->network_offset + fragheaderlen);
		skb->csum = 0;
		__skb_queue_tail(queue, skb);
	}
	if (!skb_is_gso(skb)) {
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_size = static_cast<u16>(maxfraglen - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}
	return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

void ipv4_cork_release(ipv4_cork *cork)
{
	cork->flags &= ~IPCORK_OPT;
	kfree(cork->options);
	cork->options = nullptr;
	if (cork->route) {
		dst_release(&cork->route->head);
		cork->route = nullptr;
	}
}

int ipv4_cork_setup(sock *sk, ipv4_cork *cork, ipv4_send_params *params, ipv4_route **rtp)
{
	if (ip_options_rcu *opt = params->options) {
		if (!cork->options) {
			cork->options = static_cast<ip_options *>(kmalloc(sizeof(ip_options) + 40, sk->alloc_flags));
			if (unlikely(!cork->options))
				return -ENOBUFS;
		}
		memcpy(cork->options, &opt->opt, sizeof(ip_options) + opt->opt.opt_length);
		cork->flags |= IPCORK_OPT;
		cork->dest_addr = params->address;
	}
	ipv4_route *rt = *rtp;
	if (unlikely(!rt))
		return -EFAULT;
	*rtp = nullptr;
	cork->route = rt;
	cork->frag_size = inet_sk(sk)->pmtu_mode >= ip_pmtudisc_probe ? rt->head.dev->mtu : route_mtu(rt);
	cork->length = 0;
	cork->ttl = params->ttl;
	cork->tos = params->tos;
	cork->priority = params->priority;
	cork->tx_flags = params->tx_flags;
	return 0;
}

int ipv4_append_to_queue(sock *sk, ipv4_flow_key *key, skbuff_queue_head *queue, ipv4_cork *cork,
			 page_frag *pfrag, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
			 unsigned int flags)
{
	inet_sock *inet = inet_sk(sk);
	ipv4_route *rt = cork->route;
	net_device *dev = rt->head.dev;
	const ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->options : nullptr;
	skbuff *skb = skb_peek_tail(queue);
	int exthdrlen = skb ? 0 : rt->head.extra_headroom;
	int mtu = static_cast<int>(cork->frag_size);
	int offset = 0;
	int err;
	u32 tskey = 0;
	if ((cork->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP | SKBTX_ACK_TSTAMP)) && (sk->ts_flags & SOF_TIMESTAMPING_OPT_ID))
		tskey = sk->ts_next_key++;

	int hh_len = static_cast<int>(ll_reserved_space(dev));
	int fragheaderlen = static_cast<int>(sizeof(ipv4_header)) + (opt ? opt->opt_length : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int maxnonfragsize = ip_sk_ignore_df(sk) ? 0xFFFF : mtu;
	if (cork->length + length > maxnonfragsize - fragheaderlen) {
		ipv4_queue_local_error(sk, EMSGSIZE, key->dst, sk->dest_port,
				       static_cast<u32>(mtu - (opt ? opt->opt_length : 0)));
		return -EMSGSIZE;
	}
	u8 csummode = CHECKSUM_NONE;
	if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM)) &&
	    !exthdrlen)
		csummode = CHECKSUM_PARTIAL;
	cork->length += length;

	if (udp_offload_route(sk, rt) &&
	    (skb ? skb_is_gso(skb) || (length > mtu && skb_queue_len(queue) == 1) : length > mtu)) {
		err = ipv4_append_offload(sk, queue, cork, getfrag, from, length, transhdrlen, fragheaderlen, maxfraglen,
					  hh_len, tskey, flags);
		if (err)
			goto error;
		return 0;
	}
	if (!skb)
		goto alloc_new_skb;
	while (length > 0) {
		int copy;
		copy = mtu - static_cast<int>(skb->len);
		if (copy < length)
			copy = maxfraglen - static_cast<int>(skb->len);
		if (copy <= 0) {
			int fraggap, datalen, fraglen, alloclen;
			skbuff *skb_prev;
		alloc_new_skb:
			skb_prev = skb;
			fraggap = skb_prev ? static_cast<int>(skb_prev->len) - maxfraglen : 0;
			if (fraggap < 0)
				fraggap = 0;
			datalen = length + fraggap;
			if (datalen > mtu - fragheaderlen)
				datalen = maxfraglen - fragheaderlen;
			fraglen = datalen + fragheaderlen;
			alloclen = ((flags & MSG_MORE) && !(dev->features & NETIF_F_SG)) ? mtu : fraglen;
			alloclen += exthdrlen;
			if (datalen == length + fraggap)
				alloclen += rt->head.extra_tailroom;
			if (transhdrlen) {
				skb = sock_alloc_send_skb(sk, static_cast<unsigned long>(alloclen + hh_len + 15),
							  flags & MSG_DONTWAIT, &err);
			} else {
				skb = nullptr;
				if (atomic_read(&sk->snd_charged) <= 2 * sk->snd_limit)
					skb = sock_wmalloc(sk, static_cast<unsigned long>(alloclen + hh_len + 15), 1,
							   sk->alloc_flags);
				err = -ENOBUFS;
			}
			if (!skb)
				goto error;
			skb->checksum_state = csummode;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			cork_stamp_requests(skb, cork, tskey);
			tskey = 0;
			u8 *data = skb_put(skb, static_cast<unsigned int>(fraglen + exthdrlen));
			skb_set_network_header(skb, exthdrlen);
			skb->transport_offset = static_cast<u16>(skb->network_offset + fragheaderlen);
			data += fragheaderlen + exthdrlen;
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, data + transhdrlen, fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				data += fraggap;
				__skb_trim(skb_prev, static_cast<unsigned int>(maxfraglen));
			}
			copy = datalen - transhdrlen - fraggap;
			if (copy > 0 && getfrag(from, reinterpret_cast<char *>(data) + transhdrlen, offset, copy, fraggap, skb) < 0) {
				err = -EFAULT;
				kfree_skb(skb);
				goto error;
			}
			offset += copy;
			length -= datalen - fraggap;
			transhdrlen = 0;
			exthdrlen = 0;
			csummode = CHECKSUM_NONE;
			__skb_queue_tail(queue, skb);
			continue;
		}
		if (copy > length)
			copy = length;
		if (!(dev->features & NETIF_F_SG)) {
			unsigned int off = skb->len;
			if (getfrag(from, reinterpret_cast<char *>(skb_put(skb, static_cast<unsigned int>(copy))), offset, copy,
				    static_cast<int>(off), skb) < 0) {
				__skb_trim(skb, off);
				err = -EFAULT;
				goto error;
			}
		} else {
			int i = skb_shinfo(skb)->frag_count;
			err = -ENOMEM;
			if (!sk_page_frag_refill(sk, pfrag))
				goto error;
			skbuff_frag *last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
			if (!last || last->pg != pfrag->pg || last->page_offset + last->size != pfrag->offset) {
				err = -EMSGSIZE;
				if (i == MAX_SKB_FRAGS)
					goto error;
				__skb_fill_page_desc(skb, static_cast<unsigned int>(i), pfrag->pg, pfrag->offset, 0);
				skb_shinfo(skb)->frag_count = static_cast<u8>(i + 1);
				get_page(pfrag->pg);
				last = &skb_shinfo(skb)->frags[i];
			}
			if (copy > pfrag->size - pfrag->offset)
				copy = pfrag->size - pfrag->offset;
			if (getfrag(from, static_cast<char *>(page_address(pfrag->pg)) + pfrag->offset, offset, copy,
				    static_cast<int>(skb->len), skb) < 0) {
				err = -EFAULT;
				goto error;
			}
			pfrag->offset = static_cast<u16>(pfrag->offset + copy);
			last->size = static_cast<u16>(last->size + copy);
			skb->len += static_cast<u32>(copy);
			skb->nonlinear_len += static_cast<u32>(copy);
			skb->true_size += static_cast<u32>(copy);
			atomic_add(copy, &sk->snd_charged);
		}
		offset += copy;
		length -= copy;
	}
	return 0;

error:
	cork->length -= length;
	ip_mib_add(sock_net(sk), ip_mib_out_discards, 1);
	(void)inet;
	return err;
}

}  // namespace

int ipv4_append_data(sock *sk, ipv4_flow_key *key, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
		     ipv4_send_params *params, ipv4_route **rtp, unsigned int flags)
{
	if (flags & MSG_PROBE)
		return 0;
	inet_sock *inet = inet_sk(sk);
	if (skb_queue_empty(&sk->write_queue)) {
		int err = ipv4_cork_setup(sk, &inet->cork, params, rtp);
		if (err)
			return err;
	} else {
		transhdrlen = 0;
	}
	return ipv4_append_to_queue(sk, key, &sk->write_queue, &inet->cork, sk_page_frag(sk), getfrag, from, length,
				    transhdrlen, flags);
}

ssize_t ipv4_append_page(sock *sk, ipv4_flow_key *key, page *pg, int offset, size_t size, int flags)
{
	inet_sock *inet = inet_sk(sk);
	if (inet->header_included)
		return -EPERM;
	if (flags & MSG_PROBE)
		return 0;
	if (skb_queue_empty(&sk->write_queue))
		return -EINVAL;
	ipv4_cork *cork = &inet->cork;
	ipv4_route *rt = cork->route;
	net_device *dev = rt->head.dev;
	if (!(dev->features & NETIF_F_SG))
		return -EOPNOTSUPP;
	const ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->options : nullptr;
	int mtu = static_cast<int>(cork->frag_size);
	int fragheaderlen = static_cast<int>(sizeof(ipv4_header)) + (opt ? opt->opt_length : 0);
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int maxnonfragsize = ip_sk_ignore_df(sk) ? 0xFFFF : mtu;
	if (cork->length + static_cast<int>(size) > maxnonfragsize - fragheaderlen) {
		ipv4_queue_local_error(sk, EMSGSIZE, key->dst, sk->dest_port,
				       static_cast<u32>(mtu - (opt ? opt->opt_length : 0)));
		return -EMSGSIZE;
	}
	skbuff *skb = skb_peek_tail(&sk->write_queue);
	if (!skb)
		return -EINVAL;
	int hh_len = static_cast<int>(ll_reserved_space(dev));
	int err;
	cork->length += static_cast<int>(size);
	// Pages that take the datagram past the MTU make its one buffer an
	// offload buffer (segments of F - H bytes, each on an 8-byte offset),
	// which takes them whole.
	if (udp_offload_route(sk, rt) && !skb_is_gso(skb) && skb_queue_len(&sk->write_queue) == 1 &&
	    skb->len + size > static_cast<size_t>(mtu)) {
		skb_shinfo(skb)->gso_size = static_cast<u16>(maxfraglen - fragheaderlen);
		skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
	}
	while (size > 0) {
		int len = skb_is_gso(skb) ? static_cast<int>(size) : mtu - static_cast<int>(skb->len);
		if (len < static_cast<int>(size))
			len = maxfraglen - static_cast<int>(skb->len);
		if (len <= 0) {
			skbuff *skb_prev = skb;
			int fraggap = static_cast<int>(skb_prev->len) - maxfraglen;
			int alloclen = fragheaderlen + hh_len + fraggap + 15;
			skb = sock_wmalloc(sk, static_cast<unsigned long>(alloclen), 1, sk->alloc_flags);
			err = -ENOBUFS;
			if (unlikely(!skb))
				goto error;
			skb->checksum_state = CHECKSUM_NONE;
			skb->csum = 0;
			skb_reserve(skb, hh_len);
			skb_put(skb, static_cast<unsigned int>(fragheaderlen + fraggap));
			skb_reset_network_header(skb);
			skb->transport_offset = static_cast<u16>(skb->network_offset + fragheaderlen);
			if (fraggap) {
				skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb), fraggap, 0);
				skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
				pskb_trim(skb_prev, static_cast<unsigned int>(maxfraglen));
			}
			__skb_queue_tail(&sk->write_queue, skb);
			continue;
		}
		if (len > static_cast<int>(size))
			len = static_cast<int>(size);
		int i = skb_shinfo(skb)->frag_count;
		skbuff_frag *last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
		if (last && last->pg == pg && last->page_offset + last->size == offset) {
			last->size = static_cast<u16>(last->size + len);
		} else if (i < static_cast<int>(MAX_SKB_FRAGS)) {
			get_page(pg);
			skb_fill_page_desc(skb, static_cast<unsigned int>(i), pg, static_cast<unsigned int>(offset),
					   static_cast<unsigned int>(len));
		} else {
			err = -EMSGSIZE;
			goto error;
		}
		if (skb->checksum_state == CHECKSUM_NONE) {
			u32 csum = csum_partial(static_cast<u8 *>(page_address(pg)) + offset, len, 0);
			skb->csum = csum_block_add(skb->csum, csum, static_cast<int>(skb->len));
		}
		skb->len += static_cast<u32>(len);
		skb->nonlinear_len += static_cast<u32>(len);
		skb->true_size += static_cast<u32>(len);
		atomic_add(len, &sk->snd_charged);
		offset += len;
		size -= static_cast<size_t>(len);
	}
	return 0;

error:
	cork->length -= static_cast<int>(size);
	ip_mib_add(sock_net(sk), ip_mib_out_discards, 1);
	return err;
}

skbuff *ipv4_make_datagram(sock *sk, ipv4_flow_key *key, skbuff_queue_head *queue, ipv4_cork *cork)
{
	inet_sock *inet = inet_sk(sk);
	skbuff *skb = __skb_dequeue(queue);
	if (!skb)
		goto out;
	{
		skbuff **tail = &skb_shinfo(skb)->frag_list;
		if (skb->data < skb_network_header(skb))
			__skb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb)));
		while (skbuff *tmp = __skb_dequeue(queue)) {
			__skb_pull(tmp, skb_network_header_len(skb));
			*tail = tmp;
			tail = &tmp->next;
			skb->len += tmp->len;
			skb->nonlinear_len += tmp->len;
			skb->true_size += tmp->true_size;
			tmp->destructor = nullptr;
			tmp->owner_sock = nullptr;
		}
		skb->ignore_dont_fragment = ip_sk_ignore_df(sk);
		ipv4_route *rt = cork->route;
		const ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->options : nullptr;
		be16 df = 0;
		if (inet->pmtu_mode == ip_pmtudisc_do || inet->pmtu_mode == ip_pmtudisc_probe ||
		    (skb->len <= route_mtu(rt) && ip_dont_fragment(sk, rt)))
			df = host_to_net16(ip_frag_dont);
		int ttl = cork->ttl;
		if (!ttl)
			ttl = rt->type == route_type_multicast ? inet->mc_ttl : ip_select_ttl(sk, rt);
		ipv4_header *iph = ip_hdr(skb);
		iph->version_ihl = 0x45;
		iph->tos = static_cast<u8>(cork->tos != -1 ? cork->tos : inet->tos);
		iph->frag_off = df;
		iph->ttl = static_cast<u8>(ttl);
		iph->protocol = static_cast<u8>(sk->protocol);
		iph->saddr = key->src;
		iph->daddr = key->dst;
		ip_select_ident_segs(skb, sk, 1);
		if (opt) {
			iph->version_ihl = static_cast<u8>(iph->version_ihl + opt->opt_length / 4);
			ip_options_emit(skb, opt, cork->dest_addr, rt, false);
		}
		skb->priority = cork->tos != -1 ? static_cast<u32>(cork->priority) : sk->priority;
		skb->mark = sk->mark;
		cork->route = nullptr;
		skb_dst_set(skb, &rt->head);
		if (iph->protocol == 1)
			icmp_count_out(sock_net(sk), *skb_transport_header(skb));
	}
out:
	ipv4_cork_release(cork);
	return skb;
}

int ipv4_send_datagram(net *ns, skbuff *skb)
{
	int err = ip_local_out(skb);
	if (err > 0)
		err = err == 2 ? 0 : -ENOBUFS;
	if (err)
		ip_mib_add(ns, ip_mib_out_discards, 1);
	return err;
}

int ipv4_push_pending(sock *sk, ipv4_flow_key *key)
{
	skbuff *skb = ipv4_make_datagram(sk, key, &sk->write_queue, &inet_sk(sk)->cork);
	if (!skb)
		return 0;
	return ipv4_send_datagram(sock_net(sk), skb);
}

void ipv4_flush_pending(sock *sk)
{
	while (skbuff *skb = __skb_dequeue_tail(&sk->write_queue))
		kfree_skb(skb);
	ipv4_cork_release(&inet_sk(sk)->cork);
}

skbuff *ipv4_make_datagram_uncorked(sock *sk, ipv4_flow_key *key, ip_getfrag_fn getfrag, void *from, int length,
				    int transhdrlen, ipv4_send_params *params, ipv4_route **rtp, unsigned int flags)
{
	if (flags & MSG_PROBE)
		return nullptr;
	skbuff_queue_head queue;
	skb_queue_head_init(&queue);
	ipv4_cork cork{};
	int err = ipv4_cork_setup(sk, &cork, params, rtp);
	if (!err)
		err = ipv4_append_to_queue(sk, key, &queue, &cork, sk_page_frag(sk), getfrag, from, length,
					   transhdrlen, flags);
	if (err) {
		while (skbuff *skb = __skb_dequeue_tail(&queue))
			kfree_skb(skb);
		ipv4_cork_release(&cork);
		return ERR_PTR<skbuff>(err);
	}
	return ipv4_make_datagram(sk, key, &queue, &cork);
}

int ip_generic_getfrag(void *from, char *to, int, int len, int odd, skbuff *skb)
{
	auto *msg = static_cast<kernel_msghdr *>(from);
	size_t n = static_cast<size_t>(len);
	if (skb->checksum_state == CHECKSUM_PARTIAL)
		return copy_from_iter(to, n, &msg->iter) == n ? 0 : -EFAULT;
	u32 csum = 0;
	if (csum_and_copy_from_iter(to, n, &csum, &msg->iter) != n)
		return -EFAULT;
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

namespace {

// A checksumming copy from a kernel buffer.
int ipv4_reply_copy_csum(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
	u32 csum = csum_partial_copy_nocheck(static_cast<const char *>(from) + offset, to, len, 0);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

}  // namespace

void ip_send_stateless_reply(sock *sk, skbuff *skb, const ip_options *sopt, be32 daddr, be32 saddr,
			     const ipv4_reply_args *arg, unsigned int len)
{
	// The echo writes its option bytes after the record: room for 40.
	ip_options_buffer replyopts{};
	if (ip_options_build_echo_reply(&replyopts.head.opt, skb, sopt))
		return;
	ipv4_send_params params{};
	params.address = daddr;
	params.tos = -1;
	if (replyopts.head.opt.opt_length) {
		params.options = &replyopts.head;
		if (replyopts.head.opt.srr_offset)
			daddr = replyopts.head.opt.first_hop;
	}
	net *ns = sock_net(sk);
	const ipv4_header *iph = ip_hdr(skb);
	const u8 *th = skb_transport_header(skb);
	ipv4_flow_key key{};
	key.out_ifindex = arg->ifindex;
	key.mark = ns->ipv4.sysctl_fwmark_reflect ? skb->mark : 0;
	key.tos = arg->tos & ip_tos_mask;
	key.scope = route_scope_universe;
	key.protocol = iph->protocol;
	key.flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? flow_flag_any_source : 0;
	key.dst = daddr;
	key.src = saddr;
	memcpy(&key.ports.ports.dport, th, 2);  // the received source port
	memcpy(&key.ports.ports.sport, th + 2, 2);
	ipv4_route *rt = ip_route_output_key(ns, &key);
	if (IS_ERR(rt))
		return;
	inet_sock *inet = inet_sk(sk);
	inet->tos = arg->tos;
	sk->priority = skb->priority;
	sk->protocol = iph->protocol;
	sk->bound_ifindex = arg->ifindex;
	sk->snd_limit = sysctl_wmem_default;
	int err = ipv4_append_data(sk, &key, ipv4_reply_copy_csum, arg->data.base, static_cast<int>(len), 0, &params,
				   &rt, MSG_DONTWAIT);
	if (unlikely(err)) {
		ipv4_flush_pending(sk);
		goto out;
	}
	if (skbuff *nskb = skb_peek(&sk->write_queue)) {
		if (arg->csum_word >= 0) {
			u16 *word = reinterpret_cast<u16 *>(skb_transport_header(nskb)) + arg->csum_word;
			*word = csum_fold(csum_add(nskb->csum, arg->partial_sum));
		}
		nskb->checksum_state = CHECKSUM_NONE;
		nskb->queue_index = skb->queue_index;
		ipv4_push_pending(sk, &key);
	}
out:
	if (rt)
		dst_release(&rt->head);
}

}  // namespace quarn
