// The global net.ipv4 settings (the per-namespace ones live in the
// namespace's netns_ipv4): values read by IPv4, ICMP, IGMP, the inet peer
// store, TCP and UDP, each tunable under /proc/sys/net/ipv4. Times marked
// so are in ticks.
#pragma once

#include "types.h"

namespace quarn {

extern int sysctl_tcp_timestamps;
extern int sysctl_tcp_window_scaling;
extern int sysctl_tcp_sack;
extern int sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_syn_retries;
extern int sysctl_tcp_synack_retries;
extern int sysctl_tcp_max_orphans;
extern int sysctl_tcp_max_tw_buckets;
extern int sysctl_tcp_keepalive_time;
extern int sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl;
extern int sysctl_tcp_retries1;
extern int sysctl_tcp_retries2;
extern int sysctl_tcp_fin_timeout;
extern int sysctl_tcp_syncookies;
extern int sysctl_tcp_fastopen;
// The bits of tcp_fastopen.
enum : int {
	TFO_CLIENT_ENABLE = 0x1,
	TFO_SERVER_ENABLE = 0x2,
	TFO_CLIENT_NO_COOKIE = 0x4,  // data SYNs without a cookie
	TFO_SERVER_COOKIE_NOT_REQD = 0x200,
	TFO_SERVER_WO_SOCKOPT1 = 0x400,  // a queue as long as the backlog at listen()
	TFO_SERVER_WO_SOCKOPT2 = 0x800,  // one as long as the setting's upper half
};
extern int sysctl_tcp_tw_recycle;
extern int sysctl_tcp_abort_on_overflow;
extern int sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337;
extern int sysctl_tcp_max_syn_backlog;
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_early_demux;
extern int sysctl_ip_dynaddr;
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;
extern int sysctl_igmp_qrv;
extern int sysctl_tcp_orphan_retries;
extern int sysctl_tcp_fack;
extern int sysctl_tcp_reordering;
extern int sysctl_tcp_max_reordering;
extern int sysctl_tcp_dsack;
extern unsigned int sysctl_tcp_notsent_lowat;
extern int sysctl_tcp_app_win;
extern int sysctl_tcp_adv_win_scale;
extern int sysctl_tcp_tw_reuse;
extern int sysctl_tcp_frto;
extern int sysctl_tcp_low_latency;
extern int sysctl_tcp_no_metrics_save;
extern int sysctl_tcp_moderate_rcvbuf;
extern int sysctl_tcp_tso_win_divisor;
extern int sysctl_tcp_workaround_signed_windows;
extern int sysctl_tcp_limit_output_bytes;
extern int sysctl_tcp_challenge_ack_limit;
extern int sysctl_tcp_slow_start_after_idle;
extern int sysctl_tcp_thin_linear_timeouts;
extern int sysctl_tcp_thin_dupack;
extern int sysctl_tcp_early_retrans;
extern int sysctl_tcp_min_tso_segs;
extern int sysctl_tcp_autocorking;
extern int sysctl_tcp_invalid_ratelimit;
extern int sysctl_icmp_msgs_per_sec;
extern int sysctl_icmp_msgs_burst;
extern long sysctl_tcp_mem[3];  // pages
extern int sysctl_tcp_wmem[3];  // bytes
extern int sysctl_tcp_rmem[3];

// The services behind the congestion-control and Fast Open key entries
// (TCP's).
void tcp_ca_copy_default_name(char *name);
int tcp_ca_set_default_by_name(const char *name);
void tcp_ca_list_available_names(char *buf, size_t maxlen);
void tcp_ca_list_allowed_names(char *buf, size_t maxlen);
int tcp_ca_set_allowed_from_list(char *list);
// The installed key (all zero without one), a random one made if none
// exists, and a new one installed.
void tcp_fastopen_current_key(u32 key[4]);
void tcp_fastopen_ensure_random_key(bool publish);
int tcp_fastopen_install_key(const void *key, unsigned int len);

}  // namespace quarn
