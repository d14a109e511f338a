// The IPv4 state a network namespace carries: the per-namespace net.ipv4
// settings, the local port and ping group ranges behind their sequence
// counts, the reserved-ports bitmap and the statistics counter sets.
#pragma once

#include "list.h"
#include "seqcount.h"
#include "types.h"

namespace quarn {

struct sysctl_table_header;
struct ipv4_mib;
struct sock;

struct netns_ipv4 {
	sysctl_table_header *sysctl_header;
	ipv4_mib *mib;
	// The local port range and ping group range: written inside their
	// count's write section with bottom halves disabled.
	struct {
		seqcount lock;
		int range[2];
	} local_ports;
	struct {
		seqcount lock;
		u32 range[2];  // group ids; first > last: no group
	} ping_group_range;
	unsigned long *local_reserved_ports;  // 65536 bits
	int sysctl_icmp_echo_ignore_all;
	int sysctl_icmp_echo_ignore_broadcasts;
	int sysctl_icmp_ignore_bogus_error_responses;
	int sysctl_icmp_errors_use_inbound_ifaddr;
	int sysctl_icmp_ratelimit;  // ticks
	int sysctl_icmp_ratemask;
	int sysctl_tcp_ecn;
	int sysctl_ip_no_pmtu_disc;
	int sysctl_ip_fwd_use_pmtu;
	int sysctl_ip_nonlocal_bind;
	int sysctl_fwmark_reflect;
	int sysctl_tcp_fwmark_accept;
	int sysctl_tcp_mtu_probing;
	int sysctl_tcp_base_mss;
	int sysctl_tcp_probe_threshold;
	int sysctl_tcp_probe_interval;
	list_link mr_tables;  // multicast routing tables, under the routing-netlink mutex
	void *mr_rules_ops;   // their policy rules
	sock *tcp_control_sock;  // TCP's replies without a full sock
};

}  // namespace quarn
