// IGMP on a test port of the emulated board, with the boot word
// "igmp_selftest": a join sends two version 3 reports to 224.0.0.22 (IHL
// 6, TOS 0xC0, DF, TTL 1, identification 0, router alert, one
// change-to-exclude record without sources), the first 2 ticks after the
// join and the second within a second; leaving sends a change-to-include
// record; 224.0.0.1 is joined but never reported. A version 2 query puts
// the port in version 2 and is answered by a 0x16 report within 10 s,
// which then makes a leave (0x17 to 224.0.0.2); another host's report
// suppresses ours, and then no leave goes out. A version 1 query gives
// version 1 (0x12, no leave); 9- to 11-byte queries and a version 3
// general query with sources are dropped. Runs as a late initcall,
// prints the summary and restarts.
#include "../common/selftest_check.h"
#include "err.h"
#include "init.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/arp.h"
#include "net/csum.h"
#include "net/etherdevice.h"
#include "net/igmp.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "printk.h"
#include "rcupdate.h"
#include "setup.h"
#include "string.h"
#include "timer.h"

namespace quarn {
void ipv4_init();
}

namespace {

using namespace quarn;
using selftest::check;
using selftest::check_eq;

constexpr be32 ip4(u32 a, u32 b, u32 c, u32 d) { return a | b << 8 | c << 16 | d << 24; }

const be32 board = ip4(10, 0, 0, 1), querier = ip4(10, 0, 0, 2), other_host = ip4(10, 0, 0, 3);
const be32 G1 = ip4(239, 1, 2, 3);
const u8 peer_mac[6] = {2, 0, 0, 0, 0, 0x77};
// A report answers a query a random part of the query's maximum delay
// after it, plus the timer's two ticks: a 10 s maximum is waited out with
// 20 ms to spare, so that the latest report falls inside the wait.
constexpr unsigned int TEN_SECOND_QUERY_WAIT_MS = 10000 + 20;

net_device *port;
skbuff_queue_head sent;

int port_transmit(skbuff *skb, net_device *)
{
	skb->priority = static_cast<u32>(jiffies);  // the send time, for the checks
	__skb_queue_tail(&sent, skb);
	return NETDEV_TX_OK;
}
const netdev_driver_ops port_ops = {.transmit_frame = port_transmit};

inet_protocol_handler igmp_handler = {nullptr, igmp_receive, nullptr, 0, 1, 0};

void port_setup()
{
	skb_queue_head_init(&sent);
	port = alloc_etherdev(0);
	port->driver_ops = &port_ops;
	const u8 mac[6] = {2, 0, 0, 0, 0, 1};
	memcpy(port->address, mac, 6);
	strlcpy(port->name, "mc0", IFNAMSIZ);
	check_eq(0, register_netdev(port), "a test port registers");
	rtnl_lock();
	check_eq(0, dev_open(port), "and opens");
	in_device *idev = __in_dev_get_rtnl(port);
	ipv4_ifaddr *ifa = ipv4_ifaddr_alloc();
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	ifa->ifa_dev = idev;
	in_dev_hold(idev);
	ifa->ifa_local = ifa->ifa_address = board;
	ifa->ifa_broadcast = board | 0xFF000000u;
	memcpy(ifa->ifa_label, port->name, IFNAMSIZ);
	ipv4_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	check_eq(0, ipv4_addr_insert(ifa), "its address is added");
	rtnl_unlock();
}

in_device *idev() { return __in_dev_get_rtnl(port); }

void drain()
{
	while (skbuff *skb = __skb_dequeue(&sent))
		kfree_skb(skb);
}

const ipv4_header *ip_of(const skbuff *skb) { return reinterpret_cast<const ipv4_header *>(skb->data + 14); }
const u8 *igmp_of(const skbuff *skb) { return skb->data + 14 + 24; }

// The header every IGMP packet the board sends carries.
void check_igmp_ip_header(const skbuff *skb, be32 dst, const char *what)
{
	const ipv4_header *iph = ip_of(skb);
	const u8 *opt = reinterpret_cast<const u8 *>(iph + 1);
	bool ok = iph->version_ihl == 0x46 && iph->tos == 0xC0 && iph->frag_off == host_to_net16(0x4000) &&
		  iph->ttl == 1 && iph->protocol == 2 && iph->id == 0 && iph->daddr == dst && iph->saddr == board &&
		  opt[0] == 0x94 && opt[1] == 4 && opt[2] == 0 && opt[3] == 0 && ip_fast_csum(iph, 6) == 0;
	check(ok, what, 1, 0);
	u16 len = net_to_host16(iph->total_len);
	check_eq(0, csum_fold(csum_partial(igmp_of(skb), len - 24, 0)), "the IGMP checksum verifies");
}

void join(be32 g)
{
	rtnl_lock();
	ip_mc_inc_group(idev(), g);
	rtnl_unlock();
}
void leave(be32 g)
{
	rtnl_lock();
	ip_mc_dec_group(idev(), g);
	rtnl_unlock();
}

// One version 3 report with one record: its type and source count.
void check_v3_record(const skbuff *skb, int type, const char *what)
{
	check_igmp_ip_header(skb, IGMPV3_ALL_MCR, what);
	const u8 *m = igmp_of(skb);
	check_eq(0x22, m[0], "a version 3 report");
	check_eq(1, m[6] << 8 | m[7], "with one record");
	check_eq(type, m[8], what);
	check_eq(0, m[10] << 8 | m[11], "and no sources");
	be32 mca;
	memcpy(&mca, m + 12, 4);
	check(mca == G1, "about the group", 1, 0);
}

void test_v3_join_and_leave()
{
	drain();
	unsigned long joined = jiffies;
	join(G1);
	msleep(1100);
	skbuff *first = __skb_dequeue(&sent), *second = __skb_dequeue(&sent);
	check(first && second, "a join sends two reports", 2, (first != nullptr) + (second != nullptr));
	if (first && second) {
		check_v3_record(first, IGMPV3_CHANGE_TO_EXCLUDE, "a change-to-exclude record");
		check_v3_record(second, IGMPV3_CHANGE_TO_EXCLUDE, "twice (robustness 2)");
		check_eq(2, static_cast<long>(first->priority - joined), "the first 2 ticks after the join");
		// The next report's timer starts as the first is sent: a random
		// part of the 1 s interval plus the timers' two ticks, 251 at most.
		check(static_cast<unsigned long>(second->priority - first->priority) <= 251, "the next within 1 s", 251,
		      static_cast<long>(second->priority - first->priority));
	}
	check(__skb_dequeue(&sent) == nullptr, "and no third within the second", 0, 1);
	kfree_skb(first);
	kfree_skb(second);
	msleep(2000);
	drain();
	leave(G1);
	msleep(1100);
	skbuff *gone = __skb_dequeue(&sent);
	check(gone != nullptr, "a leave sends a report", 1, 0);
	if (gone)
		check_v3_record(gone, IGMPV3_CHANGE_TO_INCLUDE, "with a change-to-include record");
	kfree_skb(gone);
	msleep(2000);
	drain();
}

void test_all_hosts_silent()
{
	drain();
	rtnl_lock();
	ipv4_mc_group *im = idev()->mc_list;
	while (im && im->group != IGMP_ALL_HOSTS)
		im = im->next;
	check(im != nullptr, "224.0.0.1 is joined", 1, 0);
	check(im && im->users == 1 && !im->timer_running, "with one user and no timer", 1, 0);
	rtnl_unlock();
	msleep(1000);
	check(__skb_dequeue(&sent) == nullptr, "and never reported", 0, 1);
}

// An IGMP message from src to dst as the device core hands it up (its
// network header on a word boundary, where a driver's buffer puts it).
void receive_igmp(be32 src, be32 dst, const u8 *msg, unsigned int len)
{
	skbuff *skb = netdev_alloc_skb_ip_align(port, 14 + 24 + len);
	u8 *p = skb_put(skb, 14 + 24 + len);
	u32 d = net_to_host32(dst);
	const u8 mac[6] = {0x01, 0x00, 0x5e, static_cast<u8>((d >> 16) & 0x7f), static_cast<u8>(d >> 8),
			   static_cast<u8>(d)};
	memcpy(p, mac, 6);
	memcpy(p + 6, peer_mac, 6);
	p[12] = 0x08;
	p[13] = 0;
	auto *iph = reinterpret_cast<ipv4_header *>(p + 14);
	memset(iph, 0, 24);
	iph->version_ihl = 0x46;
	iph->tos = 0xC0;
	iph->total_len = host_to_net16(static_cast<u16>(24 + len));
	iph->ttl = 1;
	iph->protocol = 2;
	iph->saddr = src;
	iph->daddr = dst;
	u8 *opt = reinterpret_cast<u8 *>(iph + 1);
	opt[0] = 0x94;
	opt[1] = 4;
	iph->check = ip_fast_csum(iph, 6);
	u8 *m = p + 14 + 24;
	memcpy(m, msg, len);
	m[2] = m[3] = 0;
	u16 sum = csum_fold(csum_partial(m, static_cast<int>(len), 0));
	memcpy(m + 2, &sum, 2);
	skb->protocol = eth_type_trans(skb, port);
	local_bh_disable();
	rcu_read_lock();
	ipv4_receive(skb, port, nullptr, port);
	rcu_read_unlock();
	local_bh_enable();
}

void query(u8 code, unsigned int len, be32 group = 0, u16 nsrcs = 0)
{
	u8 m[16] = {0x11, code};
	memcpy(m + 4, &group, 4);
	m[10] = static_cast<u8>(nsrcs >> 8);
	m[11] = static_cast<u8>(nsrcs);
	receive_igmp(querier, group ? group : IGMP_ALL_HOSTS, m, len);
}

void report_from_other(u8 type, be32 group)
{
	u8 m[8] = {type, 0};
	memcpy(m + 4, &group, 4);
	receive_igmp(other_host, group, m, 8);
}

// The next message of a version 1 or 2 type, skipping nothing else.
skbuff *next_v12(u8 type, be32 dst, const char *what)
{
	skbuff *skb = __skb_dequeue(&sent);
	check(skb != nullptr, what, 1, 0);
	if (!skb)
		return nullptr;
	check_igmp_ip_header(skb, dst, what);
	check_eq(type, igmp_of(skb)[0], what);
	return skb;
}

void test_v2_querier()
{
	drain();
	join(G1);
	msleep(1100);
	drain();
	// Query lengths 9 to 11 are dropped without changing the mode.
	for (unsigned int len = 9; len <= 11; len++)
		query(100, len);
	check_eq(3, igmp_version(idev()), "9- to 11-byte queries are dropped");
	query(100, 8);
	check_eq(2, igmp_version(idev()), "an 8-byte query with code 100 gives version 2");
	unsigned long deadline = idev()->mr_v2_seen - jiffies;
	check(deadline > 99990 && deadline <= 100000, "for 400 s", 100000, static_cast<long>(deadline));
	msleep(TEN_SECOND_QUERY_WAIT_MS);
	skbuff *r = next_v12(IGMPV2_HOST_MEMBERSHIP_REPORT, G1, "answered with a 0x16 report to the group");
	kfree_skb(r);
	check(__skb_dequeue(&sent) == nullptr, "once within 10 s", 0, 1);
	leave(G1);
	skbuff *l = next_v12(IGMP_HOST_LEAVE_MESSAGE, IGMP_ALL_ROUTER, "the reporter sends 0x17 to 224.0.0.2");
	kfree_skb(l);
	drain();

	// Another host answers first: our report is suppressed, and no leave.
	join(G1);
	msleep(1100);
	drain();
	query(100, 8);
	report_from_other(IGMPV2_HOST_MEMBERSHIP_REPORT, G1);
	msleep(TEN_SECOND_QUERY_WAIT_MS);
	check(__skb_dequeue(&sent) == nullptr, "another host's report suppresses ours", 0, 1);
	leave(G1);
	check(__skb_dequeue(&sent) == nullptr, "and then no leave is sent", 0, 1);
	drain();
}

void test_v1_querier()
{
	join(G1);
	msleep(1100);
	drain();
	query(0, 8);
	check_eq(1, igmp_version(idev()), "code 0 gives version 1");
	msleep(TEN_SECOND_QUERY_WAIT_MS);
	skbuff *r = next_v12(IGMP_HOST_MEMBERSHIP_REPORT, G1, "answered with a 0x12 report");
	kfree_skb(r);
	leave(G1);
	check(__skb_dequeue(&sent) == nullptr, "version 1 sends no leave", 0, 1);
	drain();
}

void test_v3_queries()
{
	// Out of the older modes.
	idev()->mr_v1_seen = idev()->mr_v2_seen = 0;
	join(G1);
	msleep(1100);
	drain();
	query(100, 12, 0, 1);  // general, with a source (only the header is read)
	check(!idev()->mr_gq_running, "a version 3 general query with sources is dropped", 0, 1);
	query(0x80, 12);
	check(idev()->mr_gq_running, "one without sources starts the general-query timer", 1, 0);
	check_eq(3200, idev()->mr_maxdelay, "code 0x80 means 3200 ticks");
	msleep(13000);
	skbuff *r = __skb_dequeue(&sent);
	check(r != nullptr, "and is answered with one report", 1, 0);
	if (r) {
		check_igmp_ip_header(r, IGMPV3_ALL_MCR, "to 224.0.0.22");
		const u8 *m = igmp_of(r);
		check_eq(IGMPV3_MODE_IS_EXCLUDE, m[8], "a mode-is-exclude record");
	}
	kfree_skb(r);
	check(__skb_dequeue(&sent) == nullptr, "in one report chain", 0, 1);
	leave(G1);
	msleep(3000);
	drain();
}

int igmp_selftest()
{
	if (!strstr(boot_cmdline_text, "igmp_selftest"))
		return 0;
	if (!neigh_table_slots[NEIGH_ARP_TABLE])
		arp_boot_init();
	ipv4_init();
	if (!inet_protocol_table[2])
		inet_add_protocol(&igmp_handler, 2);
	port_setup();
	msleep(100);
	drain();
	test_all_hosts_silent();
	test_v3_join_and_leave();
	test_v2_querier();
	test_v1_querier();
	test_v3_queries();
	selftest::finish();
}
late_initcall(igmp_selftest);

}  // namespace
