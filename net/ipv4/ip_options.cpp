// IPv4 options: compiling (checking and indexing) the options of a
// received datagram or of a user, writing them into outgoing headers,
// the options of a reply, the reduced options of later fragments, the
// updates of forwarding, and the user form of echoed options.
//
// Received options are handled in softirq context on the datagram being
// processed; a socket's send form is replaced under the socket lock.
#include "capability.h"
#include "div64.h"
#include "errno.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "timekeeping.h"

namespace quarn {

// Services of routing and ICMP.
void icmp_send(skbuff *skb, int type, int code, be32 info);
be32 fib_reply_source_address(skbuff *skb);

namespace {

constexpr int icmp_parameter_problem = 12;

bool may_send_raw(net *ns) { return ns_capable(ns->owner_userns, CAP_NET_RAW); }

void put_addr(u8 *slot, be32 addr) { memcpy(slot, &addr, 4); }

}  // namespace

be32 ip_options_timestamp()
{
	u32 ns;
	u64 secs = div_u64_rem(static_cast<u64>(ktime_get_real()), 1000000000, &ns);
	u32 day_secs;
	div_u64_rem(secs, 86400, &day_secs);
	return host_to_net32(day_secs * 1000 + ns / 1000000);
}

// Offsets count from the header start; a user's option bytes stand where
// they would follow a 20-byte header, so both forms index alike.
int ip_options_compile(net *ns, ip_options *opt, skbuff *skb)
{
	u8 *iph, *optptr;
	u8 *pp_ptr = nullptr;
	bool has_route = false;
	if (skb) {
		iph = skb_network_header(skb);
		optptr = iph + sizeof(ipv4_header);
		has_route = skb_dst(skb) != nullptr;
	} else {
		optptr = ip_options_data(opt);
		iph = optptr - sizeof(ipv4_header);
	}
	int l = opt->opt_length;
	while (l > 0) {
		if (*optptr == ip_opt_end) {
			for (optptr++, l--; l > 0; optptr++, l--)
				if (*optptr) {
					*optptr = ip_opt_end;
					opt->changed = 1;
				}
			return 0;
		}
		if (*optptr == ip_opt_nop) {
			l--;
			optptr++;
			continue;
		}
		if (l < 2) {
			pp_ptr = optptr;
			goto error;
		}
		int optlen = optptr[1];
		if (optlen < 2 || optlen > l) {
			pp_ptr = optptr;
			goto error;
		}
		switch (*optptr) {
		case ip_opt_ssrr:
		case ip_opt_lsrr:
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (opt->srr_offset) {
				pp_ptr = optptr;
				goto error;
			}
			if (!skb) {
				// A user's route names the first hop first: it becomes the
				// destination and the rest moves down a slot.
				if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
					pp_ptr = optptr + 2;
					goto error;
				}
				memcpy(&opt->first_hop, &optptr[3], 4);
				if (optlen > 7)
					memmove(&optptr[3], &optptr[7], optlen - 7);
			}
			opt->strict_route = optptr[0] == ip_opt_ssrr;
			opt->srr_offset = static_cast<u8>(optptr - iph);
			break;
		case ip_opt_rr:
			if (opt->rr_offset) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 3) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 4) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				if (has_route) {
					put_addr(&optptr[optptr[2] - 1], fib_reply_source_address(skb));
					opt->changed = 1;
				}
				optptr[2] += 4;
				opt->rr_fill_addr = 1;
			}
			opt->rr_offset = static_cast<u8>(optptr - iph);
			break;
		case ip_opt_ts:
			if (opt->ts_offset) {
				pp_ptr = optptr;
				goto error;
			}
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] < 5) {
				pp_ptr = optptr + 2;
				goto error;
			}
			if (optptr[2] <= optlen) {
				u8 *timeptr = nullptr;
				if (optptr[2] + 3 > optlen) {
					pp_ptr = optptr + 2;
					goto error;
				}
				switch (optptr[3] & 15) {
				case ip_opt_ts_tsonly:
					if (skb)
						timeptr = &optptr[optptr[2] - 1];
					opt->ts_fill_time = 1;
					optptr[2] += 4;
					break;
				case ip_opt_ts_tsandaddr:
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					if (has_route) {
						put_addr(&optptr[optptr[2] - 1], fib_reply_source_address(skb));
						timeptr = &optptr[optptr[2] + 3];
					}
					opt->ts_fill_addr = 1;
					opt->ts_fill_time = 1;
					optptr[2] += 8;
					break;
				case ip_opt_ts_prespec: {
					if (optptr[2] + 7 > optlen) {
						pp_ptr = optptr + 2;
						goto error;
					}
					be32 addr;
					memcpy(&addr, &optptr[optptr[2] - 1], 4);
					if (inet_addr_type(ns, addr) == route_type_unicast)
						break;  // another host's turn
					if (skb)
						timeptr = &optptr[optptr[2] + 3];
					opt->ts_fill_time = 1;
					optptr[2] += 8;
					break;
				}
				default:
					if (!skb && !may_send_raw(ns)) {
						pp_ptr = optptr + 3;
						goto error;
					}
					break;
				}
				if (timeptr) {
					put_addr(timeptr, ip_options_timestamp());
					opt->changed = 1;
				}
			} else if ((optptr[3] & 15) != ip_opt_ts_prespec) {
				unsigned int overflow = optptr[3] >> 4;
				if (overflow == 15) {
					pp_ptr = optptr + 3;
					goto error;
				}
				if (skb) {
					optptr[3] = static_cast<u8>((optptr[3] & 15) | ((overflow + 1) << 4));
					opt->changed = 1;
				}
			}
			opt->ts_offset = static_cast<u8>(optptr - iph);
			break;
		case ip_opt_ra:
			if (optlen < 4) {
				pp_ptr = optptr + 1;
				goto error;
			}
			if (optptr[2] == 0 && optptr[3] == 0)
				opt->ra_offset = static_cast<u8>(optptr - iph);
			break;
		case ip_opt_cipso: {
			if ((!skb && !may_send_raw(ns)) || opt->cipso_offset) {
				pp_ptr = optptr;
				goto error;
			}
			opt->cipso_offset = static_cast<u8>(optptr - iph);
			if (optlen < 8) {
				pp_ptr = optptr + 1;
				goto error;
			}
			be32 doi;
			memcpy(&doi, &optptr[2], 4);
			if (!doi) {
				pp_ptr = optptr + 2;
				goto error;
			}
			for (int i = 6; i < optlen;) {
				if (i + 1 >= optlen) {
					pp_ptr = optptr + i;
					goto error;
				}
				int taglen = optptr[i + 1];
				if (!taglen || i + taglen > optlen) {
					pp_ptr = optptr + i + 1;
					goto error;
				}
				i += taglen;
			}
			break;
		}
		default:
			if (!skb && !may_send_raw(ns)) {
				pp_ptr = optptr;
				goto error;
			}
			break;
		}
		l -= optlen;
		optptr += optlen;
	}
	return 0;
error:
	if (skb)
		icmp_send(skb, icmp_parameter_problem, 0, host_to_net32(static_cast<u32>(pp_ptr - iph) << 24));
	return -EINVAL;
}

// After input routing of a datagram with a source route: when the route
// names this host, the walk follows the addresses that are also ours and
// leaves the next hop for forwarding to rewrite the option.
int ip_options_rcv_srr(skbuff *skb)
{
	ip_options *opt = &ipv4_cb(skb)->options;
	ipv4_route *rt = skb_route(skb);
	if (!rt)
		return 0;
	if (skb->packet_kind != PACKET_HOST)
		return -EINVAL;
	if (rt->type == route_type_unicast) {
		if (!opt->strict_route)
			return 0;
		icmp_send(skb, icmp_parameter_problem, 0, host_to_net32(16u << 24));
		return -EINVAL;
	}
	if (rt->type != route_type_local)
		return -EINVAL;
	auto *iph = reinterpret_cast<ipv4_header *>(skb_network_header(skb));
	u8 *optptr = skb_network_header(skb) + opt->srr_offset;
	int srrptr = optptr[2], srrspace = optptr[1];
	be32 nexthop = 0;
	for (; srrptr <= srrspace; srrptr += 4) {
		if (srrptr + 3 > srrspace) {
			icmp_send(skb, icmp_parameter_problem, 0, host_to_net32(static_cast<u32>(opt->srr_offset + 2) << 24));
			return -EINVAL;
		}
		memcpy(&nexthop, &optptr[srrptr - 1], 4);
		unsigned long old = skb->route_ref;
		skb->route_ref = 0;
		int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, skb->dev);
		ipv4_route *next = skb_route(skb);
		if (err || !next || (next->type != route_type_unicast && next->type != route_type_local)) {
			skb_dst_drop(skb);
			skb->route_ref = old;
			return -EINVAL;
		}
		unsigned long now = skb->route_ref;
		skb->route_ref = old;
		skb_dst_drop(skb);
		skb->route_ref = now;
		if (next->type != route_type_local)
			break;
		// The next hop is this host as well: it becomes the destination.
		iph->daddr = nexthop;
		opt->changed = 1;
	}
	if (srrptr <= srrspace) {
		opt->route_hit = 1;
		opt->next_hop = nexthop;
		opt->changed = 1;
	}
	return 0;
}

void ip_options_emit(skbuff *skb, const ip_options *src, be32 daddr, const ipv4_route *rt, bool is_frag)
{
	u8 *iph = skb_network_header(skb);
	ip_options *opt = &ipv4_cb(skb)->options;
	memcpy(opt, src, sizeof(*opt));
	memcpy(iph + sizeof(ipv4_header), ip_options_data(src), src->opt_length);
	auto *route = const_cast<ipv4_route *>(rt);
	if (opt->srr_offset)
		put_addr(iph + opt->srr_offset + iph[opt->srr_offset + 1] - 4, daddr);
	if (!is_frag) {
		if (opt->rr_fill_addr)
			ipv4_route_source_for_options(iph + opt->rr_offset + iph[opt->rr_offset + 2] - 5, skb, route);
		if (opt->ts_fill_addr)
			ipv4_route_source_for_options(iph + opt->ts_offset + iph[opt->ts_offset + 2] - 9, skb, route);
		if (opt->ts_fill_time)
			put_addr(iph + opt->ts_offset + iph[opt->ts_offset + 2] - 5, ip_options_timestamp());
		return;
	}
	if (opt->rr_offset) {
		memset(iph + opt->rr_offset, ip_opt_nop, iph[opt->rr_offset + 1]);
		opt->rr_offset = 0;
		opt->rr_fill_addr = 0;
	}
	if (opt->ts_offset) {
		memset(iph + opt->ts_offset, ip_opt_nop, iph[opt->ts_offset + 1]);
		opt->ts_offset = 0;
		opt->ts_fill_addr = opt->ts_fill_time = 0;
	}
}

int ip_options_build_echo_reply(ip_options *dopt, const skbuff *skb, const ip_options *sopt)
{
	memset(dopt, 0, sizeof(*dopt));
	if (!sopt->opt_length)
		return 0;
	const u8 *sptr = skb_network_header(skb);
	u8 *dptr = ip_options_data(dopt);
	if (sopt->rr_offset) {
		int optlen = sptr[sopt->rr_offset + 1];
		int soffset = sptr[sopt->rr_offset + 2];
		dopt->rr_offset = static_cast<u8>(dopt->opt_length + sizeof(ipv4_header));
		memcpy(dptr, sptr + sopt->rr_offset, optlen);
		if (sopt->rr_fill_addr && soffset <= optlen) {
			if (soffset + 3 > optlen)
				return -EINVAL;
			dptr[2] = static_cast<u8>(soffset + 4);
			dopt->rr_fill_addr = 1;
		}
		dptr += optlen;
		dopt->opt_length = static_cast<u8>(dopt->opt_length + optlen);
	}
	if (sopt->ts_offset) {
		int optlen = sptr[sopt->ts_offset + 1];
		int soffset = sptr[sopt->ts_offset + 2];
		dopt->ts_offset = static_cast<u8>(dopt->opt_length + sizeof(ipv4_header));
		memcpy(dptr, sptr + sopt->ts_offset, optlen);
		if (soffset <= optlen) {
			if (sopt->ts_fill_addr) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				dopt->ts_fill_addr = 1;
				soffset += 4;
			}
			if (sopt->ts_fill_time) {
				if (soffset + 3 > optlen)
					return -EINVAL;
				if ((dptr[3] & 15) != ip_opt_ts_prespec) {
					dopt->ts_fill_time = 1;
					soffset += 4;
				} else if (soffset + 7 <= optlen) {
					be32 addr;
					memcpy(&addr, dptr + soffset - 1, 4);
					net *ns = skb->dev ? dev_net(skb->dev) : &init_net;
					if (inet_addr_type(ns, addr) != route_type_unicast) {
						dopt->ts_fill_time = 1;
						soffset += 8;
					}
				}
			}
			dptr[2] = static_cast<u8>(soffset);
		}
		dptr += optlen;
		dopt->opt_length = static_cast<u8>(dopt->opt_length + optlen);
	}
	if (sopt->srr_offset) {
		const u8 *start = sptr + sopt->srr_offset;
		int optlen = start[1];
		int soffset = start[2];
		int doffset = 0;
		be32 faddr = 0;
		if (soffset > optlen)
			soffset = optlen + 1;
		soffset -= 4;
		if (soffset > 3) {
			// The last address the datagram passed is the reply's first
			// hop; the earlier ones follow in reverse.
			memcpy(&faddr, &start[soffset - 1], 4);
			for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
				memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
			// A route that starts at the sender itself does not return there.
			const auto *iph = reinterpret_cast<const ipv4_header *>(sptr);
			if (memcmp(&iph->saddr, &start[soffset + 3], 4) == 0)
				doffset -= 4;
		}
		if (doffset > 3) {
			put_addr(&dptr[doffset - 1], fib_reply_source_address(const_cast<skbuff *>(skb)));
			dopt->first_hop = faddr;
			dptr[0] = start[0];
			dptr[1] = static_cast<u8>(doffset + 3);
			dptr[2] = 4;
			dptr += doffset + 3;
			dopt->srr_offset = static_cast<u8>(dopt->opt_length + sizeof(ipv4_header));
			dopt->opt_length = static_cast<u8>(dopt->opt_length + doffset + 3);
			dopt->strict_route = sopt->strict_route;
		}
	}
	if (sopt->cipso_offset) {
		int optlen = sptr[sopt->cipso_offset + 1];
		dopt->cipso_offset = static_cast<u8>(dopt->opt_length + sizeof(ipv4_header));
		memcpy(dptr, sptr + sopt->cipso_offset, optlen);
		dptr += optlen;
		dopt->opt_length = static_cast<u8>(dopt->opt_length + optlen);
	}
	while (dopt->opt_length & 3) {
		*dptr++ = ip_opt_end;
		dopt->opt_length++;
	}
	return 0;
}

void ip_options_strip_uncopied(skbuff *skb)
{
	ip_options *opt = &ipv4_cb(skb)->options;
	u8 *optptr = skb_network_header(skb) + sizeof(ipv4_header);
	int l = opt->opt_length;
	while (l > 0) {
		if (*optptr == ip_opt_end)
			return;
		if (*optptr == ip_opt_nop) {
			l--;
			optptr++;
			continue;
		}
		int optlen = optptr[1];
		if (optlen < 2 || optlen > l)
			return;
		if (!ip_opt_copied(*optptr))
			memset(optptr, ip_opt_nop, optlen);
		l -= optlen;
		optptr += optlen;
	}
	opt->ts_offset = 0;
	opt->rr_offset = 0;
	opt->rr_fill_addr = 0;
	opt->ts_fill_addr = 0;
	opt->ts_fill_time = 0;
}

void ip_forward_options(skbuff *skb)
{
	ip_options *opt = &ipv4_cb(skb)->options;
	u8 *raw = skb_network_header(skb);
	ipv4_route *rt = skb_route(skb);
	if (opt->rr_fill_addr) {
		u8 *optptr = raw + opt->rr_offset;
		ipv4_route_source_for_options(&optptr[optptr[2] - 5], skb, rt);
		opt->changed = 1;
	}
	if (opt->route_hit) {
		u8 *optptr = raw + opt->srr_offset;
		int srrptr = optptr[2], srrspace = optptr[1];
		for (; srrptr <= srrspace; srrptr += 4) {
			if (srrptr + 3 > srrspace)
				break;
			if (memcmp(&opt->next_hop, &optptr[srrptr - 1], 4) == 0)
				break;
		}
		if (srrptr + 3 <= srrspace) {
			opt->changed = 1;
			reinterpret_cast<ipv4_header *>(raw)->daddr = opt->next_hop;
			ipv4_route_source_for_options(&optptr[srrptr - 1], skb, rt);
			optptr[2] = static_cast<u8>(srrptr + 4);
		} else if (net_ratelimit()) {
			printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
		}
		if (opt->ts_fill_addr) {
			optptr = raw + opt->ts_offset;
			ipv4_route_source_for_options(&optptr[optptr[2] - 9], skb, rt);
			opt->changed = 1;
		}
	}
	if (opt->changed) {
		opt->changed = 0;
		auto *iph = reinterpret_cast<ipv4_header *>(raw);
		iph->check = 0;
		iph->check = ip_fast_csum(iph, ipv4_ihl(iph));
	}
}

void ip_options_unfill(ip_options *opt)
{
	u8 *base = ip_options_data(opt) - sizeof(ipv4_header);
	if (opt->srr_offset) {
		u8 *optptr = base + opt->srr_offset;
		memmove(optptr + 7, optptr + 3, optptr[1] - 7);
		memcpy(optptr + 3, &opt->first_hop, 4);
	}
	if (opt->rr_fill_addr) {
		u8 *optptr = base + opt->rr_offset;
		optptr[2] -= 4;
		memset(&optptr[optptr[2] - 1], 0, 4);
	}
	if (opt->ts_offset) {
		u8 *optptr = base + opt->ts_offset;
		if (opt->ts_fill_time) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
			if ((optptr[3] & 15) == ip_opt_ts_prespec)
				optptr[2] -= 4;
		}
		if (opt->ts_fill_addr) {
			optptr[2] -= 4;
			memset(&optptr[optptr[2] - 1], 0, 4);
		}
	}
}

ip_options_rcu *ip_options_alloc(int len)
{
	return static_cast<ip_options_rcu *>(kzalloc(sizeof(ip_options_rcu) + ((len + 3) & ~3), GFP_KERNEL));
}

namespace {

// Pads the copied bytes with END to a multiple of 4, compiles them and
// puts the record in place of the old one.
int ip_options_install(net *ns, ip_options_rcu **optp, ip_options_rcu *opt, int len)
{
	u8 *data = ip_options_data(&opt->opt);
	while (len & 3)
		data[len++] = ip_opt_end;
	opt->opt.opt_length = static_cast<u8>(len);
	if (len && ip_options_compile(ns, &opt->opt, nullptr)) {
		kfree(opt);
		return -EINVAL;
	}
	kfree(*optp);
	*optp = opt;
	return 0;
}

}  // namespace

int ip_options_from_kernel(net *ns, ip_options_rcu **optp, const u8 *bytes, int len)
{
	// The option area of a header holds at most 40 bytes.
	if (len < 0 || len > static_cast<int>(ip_options_max_len))
		return -EINVAL;
	ip_options_rcu *opt = ip_options_alloc(len);
	if (!opt)
		return -ENOMEM;
	if (len)
		memcpy(ip_options_data(&opt->opt), bytes, len);
	return ip_options_install(ns, optp, opt, len);
}

int ip_options_from_user(net *ns, ip_options_rcu **optp, user_ptr<const u8> bytes, int len)
{
	if (len < 0 || len > static_cast<int>(ip_options_max_len))
		return -EINVAL;
	ip_options_rcu *opt = ip_options_alloc(len);
	if (!opt)
		return -ENOMEM;
	if (len && copy_from_user(ip_options_data(&opt->opt), bytes, len)) {
		kfree(opt);
		return -EFAULT;
	}
	return ip_options_install(ns, optp, opt, len);
}

}  // namespace quarn
