// The net.ipv4 sysctls: the global table (values in the variables below)
// and the namespace's table (values in its netns_ipv4), with the handlers
// for the port and group ranges, the congestion-control names and the
// Fast Open key. The conf, neigh and route directories are registered by
// their owners under the same path.
#include "cred.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "kstrtox.h"
#include "net/inet_sock.h"
#include "net/inetpeer.h"
#include "net/ipv4_sysctl.h"
#include "net/net_sysctl.h"
#include "net/udp.h"
#include "net_namespace.h"
#include "slab.h"
#include "sysctl.h"
#include "vsprintf.h"

namespace quarn {

// TCP options and timers.
int sysctl_tcp_timestamps = 1;
int sysctl_tcp_window_scaling = 1;
int sysctl_tcp_sack = 1;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_synack_retries = 5;
int sysctl_tcp_max_orphans;
int sysctl_tcp_max_tw_buckets;
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_fin_timeout = 60 * HZ;
int sysctl_tcp_syncookies = 1;
int sysctl_tcp_fastopen = 1;
int sysctl_tcp_tw_recycle;
int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_stdurg;
int sysctl_tcp_rfc1337;
int sysctl_tcp_max_syn_backlog;
// IP.
int sysctl_ip_default_ttl = 64;
// ip_early_demux is the receive path's.
int sysctl_ip_dynaddr;
// IGMP.
int sysctl_igmp_max_memberships = 20;
int sysctl_igmp_max_msf = 10;
int sysctl_igmp_qrv = 2;
// TCP behaviour.
int sysctl_tcp_orphan_retries;
int sysctl_tcp_fack = 1;
int sysctl_tcp_reordering = 3;
int sysctl_tcp_max_reordering = 300;
int sysctl_tcp_dsack = 1;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3];
unsigned int sysctl_tcp_notsent_lowat = 0xffffffffu;
int sysctl_tcp_rmem[3];
int sysctl_tcp_app_win = 31;
int sysctl_tcp_adv_win_scale = 1;
int sysctl_tcp_tw_reuse;
int sysctl_tcp_frto = 2;
int sysctl_tcp_low_latency;
int sysctl_tcp_no_metrics_save;
int sysctl_tcp_moderate_rcvbuf = 1;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_min_tso_segs = 2;
int sysctl_tcp_autocorking = 1;
int sysctl_tcp_invalid_ratelimit = HZ / 2;

namespace {

int zero;
int one = 1;
int four = 4;
int gso_max_segs = 65535;
int tcp_retr1_max = 255;
int tcp_syn_retries_min = 1;
int tcp_syn_retries_max = 127;
int ip_ttl_min = 1;
int ip_ttl_max = 255;
int tcp_adv_win_scale_min = -31;
int tcp_adv_win_scale_max = 31;
int ip_local_port_range_min[] = {1, 1};
int ip_local_port_range_max[] = {65535, 65535};
int ip_ping_group_range_min[] = {0, 0};
int ip_ping_group_range_max[] = {0x7fffffff, 0x7fffffff};

constexpr int TCP_CA_NAME_MAX = 16;
constexpr int TCP_CA_BUF_MAX = 2048;
constexpr int TCP_FASTOPEN_KEY_TEXT = 42;  // "%08x-%08x-%08x-%08x" and its end

void set_local_port_range(net *ns, const int range[2])
{
	local_bh_disable();
	write_seqcount_begin(&ns->ipv4.local_ports.lock);
	ns->ipv4.local_ports.range[0] = range[0];
	ns->ipv4.local_ports.range[1] = range[1];
	write_seqcount_end(&ns->ipv4.local_ports.lock);
	local_bh_enable();
}

// The table's data is the namespace's range, read and written as a pair.
int ipv4_port_range_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			    loff_t *ppos)
{
	net *ns = &init_net;  // the only namespace; its table points into it
	int range[2];
	sysctl_table_entry tmp = {nullptr, range, sizeof(range), table->mode, nullptr, nullptr, nullptr,
				  ip_local_port_range_min, ip_local_port_range_max};
	inet_get_local_port_range(ns, &range[0], &range[1]);
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		if (range[1] < range[0])
			return -EINVAL;
		set_local_port_range(ns, range);
	}
	return ret;
}

void set_ping_group_range(net *ns, u32 low, u32 high)
{
	local_bh_disable();
	write_seqcount_begin(&ns->ipv4.ping_group_range.lock);
	ns->ipv4.ping_group_range.range[0] = low;
	ns->ipv4.ping_group_range.range[1] = high;
	write_seqcount_end(&ns->ipv4.ping_group_range.lock);
	local_bh_enable();
}

int ipv4_ping_group_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			    loff_t *ppos)
{
	net *ns = &init_net;
	int range[2];
	sysctl_table_entry tmp = {nullptr, range, sizeof(range), table->mode, nullptr, nullptr, nullptr,
				  ip_ping_group_range_min, ip_ping_group_range_max};
	u32 low, high;
	inet_get_ping_group_range(ns, &low, &high);
	range[0] = low == INVALID_UID ? overflowgid : static_cast<int>(low);
	range[1] = high == INVALID_UID ? overflowgid : static_cast<int>(high);
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		low = static_cast<u32>(range[0]);
		high = static_cast<u32>(range[1]);
		if (low == INVALID_UID || high == INVALID_UID || high < low) {
			low = 1;
			high = 0;
		}
		set_ping_group_range(ns, low, high);
	}
	return ret;
}

int tcp_default_ca_handler(sysctl_table_entry *, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	char val[TCP_CA_NAME_MAX];
	sysctl_table_entry tmp = {nullptr, val, TCP_CA_NAME_MAX, 0644, nullptr, nullptr, nullptr, nullptr, nullptr};
	tcp_ca_copy_default_name(val);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_ca_set_default_by_name(val);
	return ret;
}

int tcp_available_ca_handler(sysctl_table_entry *, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table_entry tmp = {nullptr, nullptr, TCP_CA_BUF_MAX, 0444, nullptr, nullptr, nullptr, nullptr, nullptr};
	tmp.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
	if (!tmp.data)
		return -ENOMEM;
	tcp_ca_list_available_names(static_cast<char *>(tmp.data), TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	kfree(tmp.data);
	return ret;
}

int tcp_allowed_ca_handler(sysctl_table_entry *, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_table_entry tmp = {nullptr, nullptr, TCP_CA_BUF_MAX, 0644, nullptr, nullptr, nullptr, nullptr, nullptr};
	tmp.data = kmalloc(TCP_CA_BUF_MAX, GFP_USER);
	if (!tmp.data)
		return -ENOMEM;
	tcp_ca_list_allowed_names(static_cast<char *>(tmp.data), TCP_CA_BUF_MAX);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0)
		ret = tcp_ca_set_allowed_from_list(static_cast<char *>(tmp.data));
	kfree(tmp.data);
	return ret;
}

int tcp_fastopen_key_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp,
			     loff_t *ppos)
{
	sysctl_table_entry tmp = {nullptr, nullptr, TCP_FASTOPEN_KEY_TEXT, table->mode, nullptr, nullptr,
				  nullptr, nullptr, nullptr};
	auto *text = static_cast<char *>(kmalloc(TCP_FASTOPEN_KEY_TEXT, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	tmp.data = text;
	u32 key[4];
	tcp_fastopen_current_key(key);
	snprintf(text, TCP_FASTOPEN_KEY_TEXT, "%08x-%08x-%08x-%08x", key[0], key[1], key[2], key[3]);
	int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
	if (write && ret == 0) {
		if (sscanf(text, "%x-%x-%x-%x", &key[0], &key[1], &key[2], &key[3]) != 4) {
			ret = -EINVAL;
		} else {
			// A key context always exists before one is replaced.
			tcp_fastopen_ensure_random_key(false);
			tcp_fastopen_install_key(key, sizeof(key));
		}
	}
	kfree(text);
	return ret;
}

#define INT_ENTRY(name, var, handler) \
	{name, &(var), sizeof(int), 0644, nullptr, handler, nullptr, nullptr, nullptr}
#define RANGE_ENTRY(name, var, lo, hi) \
	{name, &(var), sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, lo, hi}

sysctl_table_entry ipv4_global_table[] = {
	INT_ENTRY("tcp_timestamps", sysctl_tcp_timestamps, proc_dointvec),
	INT_ENTRY("tcp_window_scaling", sysctl_tcp_window_scaling, proc_dointvec),
	INT_ENTRY("tcp_sack", sysctl_tcp_sack, proc_dointvec),
	INT_ENTRY("tcp_retrans_collapse", sysctl_tcp_retrans_collapse, proc_dointvec),
	RANGE_ENTRY("tcp_syn_retries", sysctl_tcp_syn_retries, &tcp_syn_retries_min, &tcp_syn_retries_max),
	INT_ENTRY("tcp_synack_retries", sysctl_tcp_synack_retries, proc_dointvec),
	INT_ENTRY("tcp_max_orphans", sysctl_tcp_max_orphans, proc_dointvec),
	INT_ENTRY("tcp_max_tw_buckets", sysctl_tcp_max_tw_buckets, proc_dointvec),
	INT_ENTRY("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
	INT_ENTRY("tcp_keepalive_probes", sysctl_tcp_keepalive_probes, proc_dointvec),
	INT_ENTRY("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
	RANGE_ENTRY("tcp_retries1", sysctl_tcp_retries1, nullptr, &tcp_retr1_max),
	INT_ENTRY("tcp_retries2", sysctl_tcp_retries2, proc_dointvec),
	INT_ENTRY("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
	INT_ENTRY("tcp_syncookies", sysctl_tcp_syncookies, proc_dointvec),
	INT_ENTRY("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
	{"tcp_fastopen_key", nullptr, TCP_FASTOPEN_KEY_TEXT, 0600, nullptr, tcp_fastopen_key_handler, nullptr, nullptr,
	 nullptr},
	INT_ENTRY("tcp_tw_recycle", sysctl_tcp_tw_recycle, proc_dointvec),
	INT_ENTRY("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow, proc_dointvec),
	INT_ENTRY("tcp_stdurg", sysctl_tcp_stdurg, proc_dointvec),
	INT_ENTRY("tcp_rfc1337", sysctl_tcp_rfc1337, proc_dointvec),
	INT_ENTRY("tcp_max_syn_backlog", sysctl_tcp_max_syn_backlog, proc_dointvec),
	RANGE_ENTRY("ip_default_ttl", sysctl_ip_default_ttl, &ip_ttl_min, &ip_ttl_max),
	INT_ENTRY("ip_early_demux", sysctl_ip_early_demux, proc_dointvec),
	INT_ENTRY("ip_dynaddr", sysctl_ip_dynaddr, proc_dointvec),
	INT_ENTRY("igmp_max_memberships", sysctl_igmp_max_memberships, proc_dointvec),
	INT_ENTRY("igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
	RANGE_ENTRY("igmp_qrv", sysctl_igmp_qrv, &one, nullptr),
	INT_ENTRY("inet_peer_threshold", sysctl_inet_peer_threshold, proc_dointvec),
	INT_ENTRY("inet_peer_minttl", sysctl_inet_peer_minttl, proc_dointvec_jiffies),
	INT_ENTRY("inet_peer_maxttl", sysctl_inet_peer_maxttl, proc_dointvec_jiffies),
	INT_ENTRY("tcp_orphan_retries", sysctl_tcp_orphan_retries, proc_dointvec),
	INT_ENTRY("tcp_fack", sysctl_tcp_fack, proc_dointvec),
	INT_ENTRY("tcp_reordering", sysctl_tcp_reordering, proc_dointvec),
	INT_ENTRY("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec),
	INT_ENTRY("tcp_dsack", sysctl_tcp_dsack, proc_dointvec),
	{"tcp_mem", sysctl_tcp_mem, sizeof(sysctl_tcp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr,
	 nullptr},
	{"tcp_wmem", sysctl_tcp_wmem, sizeof(sysctl_tcp_wmem), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
	 nullptr},
	INT_ENTRY("tcp_notsent_lowat", sysctl_tcp_notsent_lowat, proc_dointvec),
	{"tcp_rmem", sysctl_tcp_rmem, sizeof(sysctl_tcp_rmem), 0644, nullptr, proc_dointvec_minmax, nullptr, &one,
	 nullptr},
	INT_ENTRY("tcp_app_win", sysctl_tcp_app_win, proc_dointvec),
	RANGE_ENTRY("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, &tcp_adv_win_scale_min, &tcp_adv_win_scale_max),
	INT_ENTRY("tcp_tw_reuse", sysctl_tcp_tw_reuse, proc_dointvec),
	INT_ENTRY("tcp_frto", sysctl_tcp_frto, proc_dointvec),
	INT_ENTRY("tcp_low_latency", sysctl_tcp_low_latency, proc_dointvec),
	INT_ENTRY("tcp_no_metrics_save", sysctl_tcp_no_metrics_save, proc_dointvec),
	INT_ENTRY("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf, proc_dointvec),
	INT_ENTRY("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor, proc_dointvec),
	{"tcp_congestion_control", nullptr, TCP_CA_NAME_MAX, 0644, nullptr, tcp_default_ca_handler, nullptr, nullptr,
	 nullptr},
	INT_ENTRY("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows, proc_dointvec),
	INT_ENTRY("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
	INT_ENTRY("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
	INT_ENTRY("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle, proc_dointvec),
	{"tcp_available_congestion_control", nullptr, TCP_CA_BUF_MAX, 0444, nullptr, tcp_available_ca_handler,
	 nullptr, nullptr, nullptr},
	{"tcp_allowed_congestion_control", nullptr, TCP_CA_BUF_MAX, 0644, nullptr, tcp_allowed_ca_handler, nullptr,
	 nullptr, nullptr},
	INT_ENTRY("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts, proc_dointvec),
	INT_ENTRY("tcp_thin_dupack", sysctl_tcp_thin_dupack, proc_dointvec),
	RANGE_ENTRY("tcp_early_retrans", sysctl_tcp_early_retrans, &zero, &four),
	RANGE_ENTRY("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, &zero, &gso_max_segs),
	RANGE_ENTRY("tcp_autocorking", sysctl_tcp_autocorking, &zero, &one),
	INT_ENTRY("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
	RANGE_ENTRY("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, &zero, nullptr),
	RANGE_ENTRY("icmp_msgs_burst", sysctl_icmp_msgs_burst, &zero, nullptr),
	{"udp_mem", sysctl_udp_mem, sizeof(sysctl_udp_mem), 0644, nullptr, proc_doulongvec_minmax, nullptr, nullptr,
	 nullptr},
	RANGE_ENTRY("udp_rmem_min", sysctl_udp_rmem_min, &one, nullptr),
	RANGE_ENTRY("udp_wmem_min", sysctl_udp_wmem_min, &one, nullptr),
	{},
};
static_assert(sizeof(ipv4_global_table) / sizeof(ipv4_global_table[0]) == 66 + 1);

// Only the initial namespace exists: the table points into it directly.
sysctl_table_entry ipv4_net_table[] = {
	INT_ENTRY("icmp_echo_ignore_all", init_net.ipv4.sysctl_icmp_echo_ignore_all, proc_dointvec),
	INT_ENTRY("icmp_echo_ignore_broadcasts", init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts, proc_dointvec),
	INT_ENTRY("icmp_ignore_bogus_error_responses", init_net.ipv4.sysctl_icmp_ignore_bogus_error_responses,
		  proc_dointvec),
	INT_ENTRY("icmp_errors_use_inbound_ifaddr", init_net.ipv4.sysctl_icmp_errors_use_inbound_ifaddr,
		  proc_dointvec),
	INT_ENTRY("icmp_ratelimit", init_net.ipv4.sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
	INT_ENTRY("icmp_ratemask", init_net.ipv4.sysctl_icmp_ratemask, proc_dointvec),
	{"ping_group_range", init_net.ipv4.ping_group_range.range, sizeof(init_net.ipv4.ping_group_range.range),
	 0644, nullptr, ipv4_ping_group_handler, nullptr, nullptr, nullptr},
	INT_ENTRY("tcp_ecn", init_net.ipv4.sysctl_tcp_ecn, proc_dointvec),
	{"ip_local_port_range", init_net.ipv4.local_ports.range, sizeof(init_net.ipv4.local_ports.range), 0644,
	 nullptr, ipv4_port_range_handler, nullptr, nullptr, nullptr},
	{"ip_local_reserved_ports", nullptr, 65536, 0644, nullptr, proc_do_bit_ranges, nullptr, nullptr, nullptr},
	INT_ENTRY("ip_no_pmtu_disc", init_net.ipv4.sysctl_ip_no_pmtu_disc, proc_dointvec),
	INT_ENTRY("ip_forward_use_pmtu", init_net.ipv4.sysctl_ip_fwd_use_pmtu, proc_dointvec),
	INT_ENTRY("ip_nonlocal_bind", init_net.ipv4.sysctl_ip_nonlocal_bind, proc_dointvec),
	INT_ENTRY("fwmark_reflect", init_net.ipv4.sysctl_fwmark_reflect, proc_dointvec),
	INT_ENTRY("tcp_fwmark_accept", init_net.ipv4.sysctl_tcp_fwmark_accept, proc_dointvec),
	INT_ENTRY("tcp_mtu_probing", init_net.ipv4.sysctl_tcp_mtu_probing, proc_dointvec),
	INT_ENTRY("tcp_base_mss", init_net.ipv4.sysctl_tcp_base_mss, proc_dointvec),
	INT_ENTRY("tcp_probe_threshold", init_net.ipv4.sysctl_tcp_probe_threshold, proc_dointvec),
	INT_ENTRY("tcp_probe_interval", init_net.ipv4.sysctl_tcp_probe_interval, proc_dointvec),
	{},
};
static_assert(sizeof(ipv4_net_table) / sizeof(ipv4_net_table[0]) == 19 + 1);
constexpr int RESERVED_PORTS_ENTRY = 9;

void ipv4_sysctl_net_exit(net *ns)
{
	unregister_net_sysctl_table(ns->ipv4.sysctl_header);
	kfree(ns->ipv4.local_reserved_ports);
}

pernet_ops ipv4_sysctl_ops = {
	.list = {},
	.init = ipv4_sysctl_net_init,
	.exit = ipv4_sysctl_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

}  // namespace

int ipv4_sysctl_net_init(net *ns)
{
	ns->ipv4.sysctl_header = register_net_sysctl(ns, "net/ipv4", ipv4_net_table);
	if (!ns->ipv4.sysctl_header)
		return -ENOMEM;
	// The entry reads its bitmap at each access, so it may come second.
	ns->ipv4.local_reserved_ports = static_cast<unsigned long *>(kzalloc(65536 / 8, GFP_KERNEL));
	if (!ns->ipv4.local_reserved_ports) {
		unregister_net_sysctl_table(ns->ipv4.sysctl_header);
		return -ENOMEM;
	}
	ipv4_net_table[RESERVED_PORTS_ENTRY].data = ns->ipv4.local_reserved_ports;
	return 0;
}

int ipv4_sysctl_boot_init()
{
	sysctl_table_header *hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_global_table);
	if (!hdr)
		return -ENOMEM;
	if (register_pernet_subsys(&ipv4_sysctl_ops)) {
		unregister_net_sysctl_table(hdr);
		return -ENOMEM;
	}
	return 0;
}
device_initcall(ipv4_sysctl_boot_init);

int ipv4_misc_proc_init() { return 0; }

}  // namespace quarn
