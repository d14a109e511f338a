// The net.core sysctls: socket buffer limits, the receive path's quotas,
// the warning rate limit, option memory, busy polling, the default
// queueing discipline, and the namespace's listen backlog limit.
#include "errno.h"
#include "init.h"
#include "net/net_sysctl.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "string.h"
#include "sysctl.h"
#include "vsprintf.h"

namespace quarn {

extern unsigned int busy_poll;

// The device hash key (the ethtool code's) and the default discipline
// (the scheduler's).
extern u8 netdev_rss_key[52];
void qdisc_copy_default_name(char *buf, size_t len);
int qdisc_choose_default_by_name(const char *name);

namespace {

int net_msg_warn;  // kept for the tools that write it; nothing reads it
// Bounds for the proc_dointvec_minmax rows below. The tables store pointers to them, so they must
// be objects that outlive the registration.
int zero = 0;
int one = 1;
int min_sndbuf = SOCK_MIN_SNDBUF;
int min_rcvbuf = SOCK_MIN_RCVBUF;

constexpr size_t QDISC_NAME_LEN = 16;

// Passes the discipline's name through a stack buffer and a private copy of the table entry. The
// shared entry has no data pointer and stays unchanged, so concurrent calls cannot meet in one
// buffer.
int default_qdisc_handler(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	char id[QDISC_NAME_LEN];
	sysctl_table_entry tbl = *table;
	tbl.data = id;
	tbl.maxlen = QDISC_NAME_LEN;
	// Loaded before proc_dostring, which on a read prints what id holds.
	qdisc_copy_default_name(id, QDISC_NAME_LEN);
	int ret = proc_dostring(&tbl, write, buffer, lenp, ppos);
	// A read or a failed write must not select a discipline; an error from the choice becomes the
	// result of the write.
	if (write && ret == 0)
		ret = qdisc_choose_default_by_name(id);
	return ret;
}

int netdev_rss_key_show(sysctl_table_entry *table, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	// An exact fit: 52 bytes make 104 hex digits and 51 colons, and the terminating NUL brings it
	// to 156.
	char text[sizeof(netdev_rss_key) * 3];
	char *p = text;
	// Each sprintf starts on the NUL left by the one before.
	for (size_t i = 0; i < sizeof(netdev_rss_key); i++)
		p += sprintf(p, i ? ":%02x" : "%02x", netdev_rss_key[i]);
	sysctl_table_entry tbl = *table;
	tbl.data = text;
	// Replaces the row's sizeof(int), which would cut the text short.
	tbl.maxlen = sizeof(text);
	return proc_dostring(&tbl, write, buffer, lenp, ppos);
}

// The last two fields of a row are the lower and upper bound that proc_dointvec_minmax enforces;
// nullptr leaves that side open. message_cost is converted, seconds in the file and jiffies in
// memory, so writing 5 stores 5 * HZ. default_qdisc has no data because its handler supplies the
// buffer. The empty row ends the table and must stay last.
sysctl_table_entry net_core_table[] = {
	{"wmem_max", &sysctl_wmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &min_sndbuf, nullptr},
	{"rmem_max", &sysctl_rmem_max, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &min_rcvbuf, nullptr},
	{"wmem_default", &sysctl_wmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &min_sndbuf,
	 nullptr},
	{"rmem_default", &sysctl_rmem_default, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &min_rcvbuf,
	 nullptr},
	{"dev_weight", &dev_weight, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"netdev_max_backlog", &netdev_max_backlog, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"netdev_rss_key", netdev_rss_key, sizeof(int), 0444, nullptr, netdev_rss_key_show, nullptr, nullptr, nullptr},
	{"netdev_tstamp_prequeue", &netdev_tstamp_prequeue, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	 nullptr, nullptr},
	{"message_cost", &net_warning_ratelimit.interval, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
	 nullptr, nullptr},
	{"message_burst", &net_warning_ratelimit.burst, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"optmem_max", &sysctl_optmem_max, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"tstamp_allow_data", &sysctl_tstamp_allow_data, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
	 &zero, &one},
	{"busy_poll", &busy_poll, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"busy_read", &sysctl_net_busy_read, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"default_qdisc", nullptr, QDISC_NAME_LEN, 0644, nullptr, default_qdisc_handler, nullptr, nullptr, nullptr},
	{"netdev_budget", &netdev_budget, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{"warnings", &net_msg_warn, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
	{},
};

// The namespace's own entries; the initial namespace registers this
// table itself (no other namespace ever exists to need a copy).
sysctl_table_entry netns_core_table[] = {
	{"somaxconn", &init_net.core_settings.somaxconn, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
	 &zero, nullptr},
	{},
};

int sysctl_core_net_init(net *ns)
{
	// Set before the registration exposes the entry, so that the default cannot overwrite a value
	// written through it.
	ns->core_settings.somaxconn = 128;
	ns->core_settings.core_table = register_net_sysctl(ns, "net/core", netns_core_table);
	return ns->core_settings.core_table ? 0 : -ENOMEM;
}

void sysctl_core_net_exit(net *ns) { unregister_net_sysctl_table(ns->core_settings.core_table); }

pernet_ops sysctl_core_ops = {
	.list = {},
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// The first table covers system-wide variables and is registered directly; somaxconn goes through
// the pernet operations, whose init hook sets its default and registers its table.
int net_core_sysctl_init()
{
	register_net_sysctl(&init_net, "net/core", net_core_table);
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(net_core_sysctl_init);

}  // namespace

}  // namespace quarn
