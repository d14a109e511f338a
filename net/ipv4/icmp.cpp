// ICMP: received messages by type (echo and timestamp answered, errors
// handed to the protocol of the datagram they quote), and errors about
// received datagrams (icmp_send), which never answer an error, a fragment
// past the first, or a broadcast, and which pass a global token bucket and
// one per destination peer.
//
// Receive runs in the network-receive softirq. Replies and errors are
// built on the control socket with bottom halves disabled, so that the
// socket's pending frames are never shared by two senders.
#include "net/icmp.h"

#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/csum.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "printk.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"
#include "timekeeping.h"

namespace quarn {

int sysctl_icmp_msgs_per_sec = 1000;
int sysctl_icmp_msgs_burst = 50;

// Services of the parts beside ICMP: ping and raw sockets, path MTU and
// redirects.
bool ping_rcv(skbuff *skb);
void ping_err(skbuff *skb, int offset, u32 info);
void raw_icmp_error_deliver(skbuff *skb, int protocol, u32 info);
void ipv4_update_pmtu(skbuff *skb, net *ns, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_redirect(skbuff *skb, net *ns, int oif, u32 mark, u8 protocol, int flow_flags);

namespace {

constexpr int ICMP_CONTROL_SNDBUF = 131776;
// An error carries at most this much of an IP datagram.
constexpr unsigned int ICMP_ERROR_MAX = 576;

// The global bucket.
struct {
	u32 credit;
	u32 stamp;
} icmp_global = {0, 0};

// One control socket: the system has one processor.
sock *icmp_control_sock;

// One reply or error being built.
struct icmp_reply_param {
	struct {
		icmp_header hdr;
		be32 times[3];
	} data;
	skbuff *skb;  // the offending or echoed datagram
	int offset;   // in it, where copying starts
	int data_len;
	int head_len;  // 8, or 20 for timestamps
	ip_options_buffer reply_options;
};

inline const ipv4_header *ip_header(const skbuff *skb)
{
	return reinterpret_cast<const ipv4_header *>(skb_network_header(skb));
}
inline const icmp_header *icmp_hdr(const skbuff *skb)
{
	return reinterpret_cast<const icmp_header *>(skb_transport_header(skb));
}

inline u32 *icmp_counters(net *ns) { return ipv4_mib_of(ns)->icmp; }
inline void icmp_count(net *ns, unsigned int index) { snmp_inc_stats_bh(icmp_counters(ns), index); }
inline void icmp_count_in(net *ns, int type) { snmp_inc_stats_bh(ipv4_mib_of(ns)->icmpmsg, static_cast<unsigned int>(type)); }
inline netns_ipv4 &settings(net *ns) { return ns->ipv4; }

inline sock *icmp_xmit_lock()
{
	local_bh_disable();
	return icmp_control_sock;
}
inline void icmp_xmit_unlock() { local_bh_enable(); }

// Milliseconds since midnight UT, the ICMP and IP-options clock.
be32 icmp_timestamp_now()
{
	s64 ns = ktime_get_real();
	s64 sec = ns / 1000000000;
	u32 ms = static_cast<u32>(sec % 86400) * 1000 + static_cast<u32>((ns % 1000000000) / 1000000);
	return host_to_net32(ms);
}

// The payload is copied from the datagram with its checksum, a fragment
// at a time, byte-swapped where it starts at an odd position.
int icmp_copy_bits(void *from, char *to, int offset, int len, int odd, skbuff *skb)
{
	auto *param = static_cast<icmp_reply_param *>(from);
	u32 csum = skb_copy_and_csum_bits(param->skb, param->offset + offset, reinterpret_cast<u8 *>(to), len, 0);
	skb->csum = csum_block_add(skb->csum, csum, odd);
	return 0;
}

// Appends the header and payload to the socket's pending frames, sums
// them into the ICMP checksum and sends.
void icmp_push_pending_reply(sock *sk, icmp_reply_param *param, ipv4_flow_key *key, ipv4_send_params *params,
			     ipv4_route **rtp)
{
	if (ipv4_append_data(sk, key, icmp_copy_bits, param, param->data_len + param->head_len, param->head_len, params, rtp,
			     0x40 /* MSG_DONTWAIT */) < 0) {
		icmp_count(sock_net(sk), ICMP_MIB_OUTERRORS);
		ipv4_flush_pending(sk);
		return;
	}
	skbuff *skb = skb_peek(&sk->write_queue);
	if (!skb)
		return;
	u32 csum = 0;
	skbuff *each;
	skb_queue_walk(&sk->write_queue, each)
		csum = csum_add(csum, each->csum);
	auto *icmph = reinterpret_cast<icmp_header *>(skb_transport_header(skb));
	csum = csum_partial_copy_nocheck(&param->data, icmph, param->head_len, csum);
	icmph->checksum = csum_fold(csum);
	skb->checksum_state = CHECKSUM_NONE;
	ipv4_push_pending(sk, key);
}

// Types 3, 4, 11 and 12 are limited by default (icmp_ratemask 0x1818).
bool icmp_rate_allow(net *ns, ipv4_route *rt, const ipv4_flow_key *key, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	// Path-MTU discovery must never be held up.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (rt->head.dev && (rt->head.dev->flags & IFF_LOOPBACK))
		return true;
	if (!((1 << type) & settings(ns).sysctl_icmp_ratemask))
		return true;
	if (!icmp_global_allow())
		return false;
	inet_peer *peer = inet_getpeer_v4(inet_peer_tree_of(ns), key->dst, 1);
	bool allow = inet_peer_xrlim_allow(peer, settings(ns).sysctl_icmp_ratelimit);
	if (peer)
		inet_putpeer(peer);
	return allow;
}

// The send parameters and route key of a reply or error to the sender
// of iph: to it, or to the first hop of the source route it came by.
void icmp_prepare_send(icmp_reply_param *param, const ipv4_header *iph, const sock *sk, be32 saddr, u8 tos,
		       ipv4_send_params *params, ipv4_flow_key *key)
{
	const ip_options *opt = &param->reply_options.head.opt;
	*params = {};
	params->address = iph->saddr;
	params->tos = -1;
	if (opt->opt_length) {
		params->options = &param->reply_options.head;
		if (opt->srr_offset)
			params->address = opt->first_hop;
	}
	*key = {};
	key->in_ifindex = 1;
	key->dst = params->address;
	key->src = saddr;
	key->mark = sk->mark;
	key->tos = tos & ip_tos_mask;
	key->protocol = IPPROTO_ICMP;
	key->ports.icmp.type = param->data.hdr.type;
	key->ports.icmp.code = param->data.hdr.code;
}

void icmp_send_reply(icmp_reply_param *param, skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	net *ns = dev_net(rt->head.dev);
	ip_options *opt = &param->reply_options.head.opt;
	if (ip_options_build_echo_reply(opt, skb, &ipv4_cb(skb)->options))
		return;
	// The request's header came along with its checksum.
	param->data.hdr.checksum = 0;
	sock *sk = icmp_xmit_lock();
	if (!sk) {
		icmp_xmit_unlock();
		return;
	}
	const ipv4_header *iph = ip_header(skb);
	inet_sk(sk)->tos = iph->tos;
	sk->mark = settings(ns).sysctl_fwmark_reflect ? skb->mark : 0;
	ipv4_send_params params;
	ipv4_flow_key key;
	icmp_prepare_send(param, iph, sk, fib_reply_source_address(skb), iph->tos, &params, &key);
	ipv4_route *out = ip_route_output_key(ns, &key);
	if (IS_ERR(out)) {
		icmp_xmit_unlock();
		return;
	}
	if (icmp_rate_allow(ns, out, &key, param->data.hdr.type, param->data.hdr.code))
		icmp_push_pending_reply(sk, param, &key, &params, &out);
	if (out)
		dst_release(&out->head);
	icmp_xmit_unlock();
}

// ---- Received messages -------------------------------------------------------------------------

// Hands an error to the protocol of the datagram it quotes (data at the
// quoted IP header).
void icmp_deliver_to_protocol(skbuff *skb, u32 info)
{
	net *ns = dev_net(skb->dev);
	const ipv4_header *quoted = reinterpret_cast<const ipv4_header *>(skb->data);
	if (!pskb_may_pull(skb, ipv4_ihl(quoted) * 4 + 8)) {
		icmp_count(ns, ICMP_MIB_INERRORS);
		return;
	}
	quoted = reinterpret_cast<const ipv4_header *>(skb->data);
	int protocol = quoted->protocol;
	raw_icmp_error_deliver(skb, protocol, info);
	const inet_protocol_handler *handler = __atomic_load_n(&inet_protocol_table[protocol], __ATOMIC_ACQUIRE);
	if (handler && handler->icmp_error)
		handler->icmp_error(skb, info);
}

bool icmp_discard_msg(skbuff *) { return true; }

bool icmp_handle_unreach(skbuff *skb)
{
	net *ns = dev_net(skb_route(skb)->head.dev);
	const icmp_header *icmph = icmp_hdr(skb);
	if (!pskb_may_pull(skb, sizeof(ipv4_header)))
		goto out_err;
	{
		const ipv4_header *quoted = reinterpret_cast<const ipv4_header *>(skb->data);
		if (ipv4_ihl(quoted) < 5)
			goto out_err;
		icmph = icmp_hdr(skb);
		u32 info = 0;
		if (icmph->type == ICMP_DEST_UNREACH) {
			switch (icmph->code) {
			case ICMP_NET_UNREACH:
			case ICMP_HOST_UNREACH:
			case ICMP_PROT_UNREACH:
			case ICMP_PORT_UNREACH:
				break;
			case ICMP_FRAG_NEEDED:
				switch (settings(ns).sysctl_ip_no_pmtu_disc) {
				case 0:
					info = net_to_host16(icmph->rest.frag.mtu);
					break;
				case 2:
					return true;
				case 3: {
					const inet_protocol_handler *h = inet_protocol_table[quoted->protocol];
					if (!h || !h->icmp_strict_tag_validation)
						return true;
					info = net_to_host16(icmph->rest.frag.mtu);
					break;
				}
				default:
					net_ratelimit();
					break;
				}
				break;
			case ICMP_SR_FAILED:
				net_ratelimit();
				break;
			default:
				if (icmph->code > NR_ICMP_UNREACH)
					return true;
				break;
			}
		} else if (icmph->type == ICMP_PARAMETERPROB) {
			info = icmph->rest.pointer;
		}

		// An error about a datagram we sent to a broadcast address is
		// bogus: unless the setting says to ignore that (its default),
		// it is logged and goes no further.
		if (!settings(ns).sysctl_icmp_ignore_bogus_error_responses &&
		    inet_addr_type(ns, quoted->daddr) == route_type_broadcast) {
			if (net_ratelimit())
				pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
					&ip_header(skb)->saddr, icmph->type, icmph->code, &quoted->daddr, skb->dev->name);
			return true;
		}
		icmp_deliver_to_protocol(skb, info);
		return true;
	}
out_err:
	icmp_count(ns, ICMP_MIB_INERRORS);
	return false;
}

bool icmp_handle_redirect(skbuff *skb)
{
	if (skb->len < sizeof(ipv4_header)) {
		icmp_count(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return false;
	}
	if (!pskb_may_pull(skb, sizeof(ipv4_header)))
		return false;
	icmp_deliver_to_protocol(skb, icmp_hdr(skb)->rest.gateway);
	return true;
}

bool icmp_handle_echo(skbuff *skb)
{
	net *ns = dev_net(skb_route(skb)->head.dev);
	if (settings(ns).sysctl_icmp_echo_ignore_all)
		return true;
	icmp_reply_param param = {};
	param.data.hdr = *icmp_hdr(skb);
	param.data.hdr.type = ICMP_ECHOREPLY;
	param.skb = skb;
	param.offset = 0;
	param.data_len = static_cast<int>(skb->len);
	param.head_len = sizeof(icmp_header);
	icmp_send_reply(&param, skb);
	return true;
}

bool icmp_handle_timestamp(skbuff *skb)
{
	if (skb->len < 4) {
		icmp_count(dev_net(skb_route(skb)->head.dev), ICMP_MIB_INERRORS);
		return false;
	}
	icmp_reply_param param = {};
	param.data.times[1] = icmp_timestamp_now();
	param.data.times[2] = param.data.times[1];
	if (skb_copy_bits(skb, 0, &param.data.times[0], 4))
		return false;
	param.data.hdr = *icmp_hdr(skb);
	param.data.hdr.type = ICMP_TIMESTAMPREPLY;
	param.data.hdr.code = 0;
	param.skb = skb;
	param.offset = 0;
	param.data_len = 0;
	param.head_len = sizeof(icmp_header) + 12;
	icmp_send_reply(&param, skb);
	return true;
}

bool ping_rcv_handler(skbuff *skb) { return ping_rcv(skb); }

}  // namespace

const icmp_type_handler icmp_type_table[NR_ICMP_TYPES + 1] = {
	{ping_rcv_handler, 0},	    {icmp_discard_msg, 1},      {icmp_discard_msg, 1},	  {icmp_handle_unreach, 1},
	{icmp_handle_unreach, 1},  {icmp_handle_redirect, 1},  {icmp_discard_msg, 1},	  {icmp_discard_msg, 1},
	{icmp_handle_echo, 0},	    {icmp_discard_msg, 1},      {icmp_discard_msg, 1},	  {icmp_handle_unreach, 1},
	{icmp_handle_unreach, 1},  {icmp_handle_timestamp, 0}, {icmp_discard_msg, 0},	  {icmp_discard_msg, 0},
	{icmp_discard_msg, 0},	    {icmp_discard_msg, 0},      {icmp_discard_msg, 0},
};

int icmp_receive(skbuff *skb)
{
	ipv4_route *rt = skb_route(skb);
	net *ns = dev_net(rt->head.dev);
	icmp_count(ns, ICMP_MIB_INMSGS);
	// What is verified here is recorded in the buffer, so that the ping
	// socket's queue (poll, FIONREAD) does not take a good reply for a
	// bad one.
	if (!skb_csum_unnecessary(skb)) {
		bool bad;
		if (skb->checksum_state == CHECKSUM_COMPLETE) {
			bad = csum_fold(skb->csum) != 0;
			skb->csum_valid = !bad;
		} else {
			skb->csum = 0;
			bad = __skb_checksum_complete(skb) != 0;
		}
		if (bad) {
			icmp_count(ns, ICMP_MIB_CSUMERRORS);
			goto error;
		}
	}
	if (!pskb_pull(skb, sizeof(icmp_header)))
		goto error;
	{
		const icmp_header *icmph = icmp_hdr(skb);
		icmp_count_in(ns, icmph->type);
		if (icmph->type > NR_ICMP_TYPES)
			goto error;
		if (rt->flags & (route_flag_broadcast | route_flag_multicast)) {
			// RFC 1122: echo and timestamp to a broadcast may be
			// ignored; only those and address masks are taken at all.
			if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
			    settings(ns).sysctl_icmp_echo_ignore_broadcasts)
				goto error;
			if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
			    icmph->type != ICMP_ADDRESSREPLY)
				goto error;
		}
		if (icmp_type_table[icmph->type].handler(skb))
			consume_skb(skb);
		else
			kfree_skb(skb);
		return 0;
	}
error:
	icmp_count(ns, ICMP_MIB_INERRORS);
	kfree_skb(skb);
	return 0;
}

void icmp_error_handler(skbuff *skb, u32 info)
{
	const ipv4_header *iph = reinterpret_cast<const ipv4_header *>(skb->data);
	int offset = static_cast<int>(ipv4_ihl(iph) * 4);
	const icmp_header *quoted = reinterpret_cast<const icmp_header *>(skb->data + offset);
	const icmp_header *outer = icmp_hdr(skb);
	net *ns = dev_net(skb->dev);
	// Our echo requests draw errors for the ping socket that sent them.
	if (quoted->type != ICMP_ECHOREPLY) {
		ping_err(skb, offset, info);
		return;
	}
	if (outer->type == ICMP_DEST_UNREACH && outer->code == ICMP_FRAG_NEEDED)
		ipv4_update_pmtu(skb, ns, info, 0, 0, IPPROTO_ICMP, 0);
	else if (outer->type == ICMP_REDIRECT)
		ipv4_redirect(skb, ns, 0, 0, IPPROTO_ICMP, 0);
}

bool icmp_global_allow()
{
	u32 now = static_cast<u32>(jiffies);
	// Empty and too early to refill: no need to take the lock.
	if (!__atomic_load_n(&icmp_global.credit, __ATOMIC_RELAXED) && now - icmp_global.stamp < HZ / 50)
		return false;
	local_bh_disable();
	u32 incr = 0;
	u32 delta = now - icmp_global.stamp;
	if (delta > HZ)
		delta = HZ;
	if (delta >= HZ / 50) {
		incr = static_cast<u32>(sysctl_icmp_msgs_per_sec) * delta / HZ;
		if (incr)
			icmp_global.stamp = now;
	}
	u32 credit = icmp_global.credit + incr;
	if (credit > static_cast<u32>(sysctl_icmp_msgs_burst))
		credit = static_cast<u32>(sysctl_icmp_msgs_burst);
	bool allow = false;
	if (credit) {
		credit--;
		allow = true;
	}
	icmp_global.credit = credit;
	local_bh_enable();
	return allow;
}

void icmp_count_out(net *ns, int type)
{
	snmp_inc_stats(ipv4_mib_of(ns)->icmpmsg, ICMPMSG_MIB_OUT + static_cast<unsigned int>(type));
	snmp_inc_stats(icmp_counters(ns), ICMP_MIB_OUTMSGS);
}

void icmp_send(skbuff *skb_in, int type, int code, be32 info)
{
	ipv4_route *rt = skb_route(skb_in);
	if (!rt)
		return;
	net *ns = dev_net(rt->head.dev);
	// The header must lie inside the buffer's data.
	const u8 *nh = skb_network_header(skb_in);
	if (nh < skb_in->head || nh + sizeof(ipv4_header) > skb_in->tail)
		return;
	const ipv4_header *iph = ip_header(skb_in);
	if (skb_in->packet_kind != PACKET_HOST)
		return;
	if (rt->flags & (route_flag_broadcast | route_flag_multicast))
		return;
	if (net_to_host16(iph->frag_off) & ip_frag_offset_mask)
		return;
	// No errors about errors.
	if (icmp_is_error_type(static_cast<unsigned int>(type)) && iph->protocol == IPPROTO_ICMP) {
		u8 quoted_type_buf;
		const u8 *quoted_type = static_cast<const u8 *>(
			skb_header_pointer(skb_in, static_cast<int>(nh - skb_in->data) + static_cast<int>(ipv4_ihl(iph) * 4), 1,
					   &quoted_type_buf));
		if (!quoted_type || *quoted_type > NR_ICMP_TYPES || icmp_type_table[*quoted_type].error)
			return;
	}

	auto *param = static_cast<icmp_reply_param *>(kmalloc(sizeof(icmp_reply_param), GFP_ATOMIC));
	if (!param)
		return;
	sock *sk = icmp_xmit_lock();
	if (!sk)
		goto out_unlock;
	{
		be32 saddr = iph->daddr;
		if (!(rt->flags & route_flag_local)) {
			saddr = 0;
			if (rt->is_input && settings(ns).sysctl_icmp_errors_use_inbound_ifaddr) {
				net_device *dev = nullptr;
				if (skb_in->input_ifindex)
					dev = dev_get_by_index_rcu(ns, skb_in->input_ifindex);
				else
					dev = skb_in->dev;
				saddr = dev ? inet_select_addr(dev, 0, route_scope_link) : 0;
			}
		}
		u8 tos = icmp_is_error_type(static_cast<unsigned int>(type)) ? static_cast<u8>((iph->tos & ip_tos_mask) | 0xC0)
									       : iph->tos;
		inet_sk(sk)->tos = tos;
		sk->mark = settings(ns).sysctl_fwmark_reflect ? skb_in->mark : 0;
		ip_options *opt = &param->reply_options.head.opt;
		if (ip_options_build_echo_reply(opt, skb_in, &ipv4_cb(skb_in)->options))
			goto out_unlock;

		param->data.hdr.type = static_cast<u8>(type);
		param->data.hdr.code = static_cast<u8>(code);
		param->data.hdr.checksum = 0;
		param->data.hdr.rest.word = info;
		param->skb = skb_in;
		param->offset = static_cast<int>(nh - skb_in->data);

		ipv4_send_params params;
		ipv4_flow_key key;
		icmp_prepare_send(param, iph, sk, saddr, tos, &params, &key);
		ipv4_route *out = __ip_route_output_key(ns, &key);
		if (IS_ERR(out))
			goto out_unlock;
		if (icmp_rate_allow(ns, out, &key, type, code)) {
			unsigned int mtu = ipv4_route_path_mtu(&out->head);
			int room = static_cast<int>(mtu < ICMP_ERROR_MAX ? mtu : ICMP_ERROR_MAX);
			room -= static_cast<int>(sizeof(ipv4_header) + opt->opt_length + sizeof(icmp_header));
			int available = static_cast<int>(skb_in->len) - param->offset;
			param->data_len = available < room ? available : room;
			param->head_len = sizeof(icmp_header);
			icmp_push_pending_reply(sk, param, &key, &params, &out);
		}
		if (out)
			dst_release(&out->head);
	}
out_unlock:
	icmp_xmit_unlock();
	kfree(param);
}

int icmp_net_init(net *ns)
{
	sock *sk;
	int err = inet_ctl_sock_create(&sk, 2, SOCK_RAW, IPPROTO_ICMP, ns);
	if (err < 0)
		return err;
	sk->snd_limit = ICMP_CONTROL_SNDBUF;
	inet_sk(sk)->pmtu_mode = ip_pmtu_mode_dont;
	icmp_control_sock = sk;
	settings(ns).sysctl_icmp_echo_ignore_all = 0;
	settings(ns).sysctl_icmp_echo_ignore_broadcasts = 1;
	settings(ns).sysctl_icmp_ignore_bogus_error_responses = 1;
	settings(ns).sysctl_icmp_ratelimit = HZ;
	settings(ns).sysctl_icmp_ratemask = 0x1818;
	settings(ns).sysctl_icmp_errors_use_inbound_ifaddr = 0;
	return 0;
}

namespace {
pernet_ops icmp_net_ops = {.list = {}, .init = icmp_net_init, .exit = nullptr, .exit_batch = nullptr, .id = nullptr, .size = 0};
}  // namespace

int icmp_boot_init() { return register_pernet_subsys(&icmp_net_ops); }

}  // namespace quarn
