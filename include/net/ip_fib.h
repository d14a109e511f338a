// The IPv4 forwarding information base: routing tables kept as
// level-compressed tries, the route attributes they share, next hops,
// lookup keys and answers.
//
// Writers hold the routing-netlink mutex; lookups run lock-free under
// RCU and everything they can still see is freed after a grace period.
#pragma once

#include "list.h"
#include "rcupdate.h"
#include "types.h"
#include "uaccess.h"

namespace quarn {

struct net;
struct net_device;
struct nlmsghdr;
struct netlink_msg_header;
struct netlink_dump_state;
struct skbuff;
struct ipv4_ifaddr;

// Route types, as on the routing-netlink wire.
enum : u8 {
	route_type_unspec = 0,
	route_type_unicast = 1,
	route_type_local = 2,
	route_type_broadcast = 3,
	route_type_anycast = 4,
	route_type_multicast = 5,
	route_type_blackhole = 6,
	route_type_unreachable = 7,
	route_type_prohibit = 8,
	route_type_throw = 9,
	route_type_nat = 10,
	route_type_xresolve = 11,
	route_type_policy_failed = 12,
	route_type_max = 12,
};

// Route scopes: the smaller, the farther a route reaches.
enum : u8 {
	route_scope_universe = 0,
	route_scope_site = 200,
	route_scope_link = 253,
	route_scope_host = 254,
	route_scope_nowhere = 255,
};

// Table identifiers.
enum : u32 {
	route_table_unspec = 0,
	route_table_compat = 252,
	route_table_default = 253,
	route_table_main = 254,
	route_table_local = 255,
};

// Next-hop flags; the low byte travels in messages.
enum : u32 {
	next_hop_flag_dead = 1,
	next_hop_flag_pervasive = 2,
	next_hop_flag_onlink = 4,
};

// Netlink request flags the table operations honour.
enum : u32 {
	fib_nl_replace = 0x100,
	fib_nl_exclusive = 0x200,
	fib_nl_create = 0x400,
	fib_nl_append = 0x800,
};

// The error a lookup answers when it selects a route of the type, and
// the widest scope a route of the type may have.
int route_type_error(u8 type);
u8 route_type_scope(u8 type);

// The key of every IPv4 route lookup.
struct ipv4_flow_key {
	s32 out_ifindex;  // 0: any
	s32 in_ifindex;  // 1 (loopback) for local lookups
	u32 mark;
	u8 tos;
	u8 scope;
	u8 protocol;
	u8 flags;
	u32 secid;
	be32 src;
	be32 dst;
	union {
		struct {
			be16 sport, dport;
		} ports;
		struct {
			u8 type, code;
		} icmp;
		u32 word;
	} ports;
};

struct fib_info;

struct fib_next_hop {
	net_device *device;  // holds a device reference
	hash_list_node device_link;
	fib_info *parent;
	u32 flags;
	u8 scope;
	s32 weight;
	s32 power;
	s32 out_ifindex;
	be32 gateway;
	be32 src_cache;
	s32 src_generation;
	void *output_route_slot;
	void *input_route_slot;
	void *exceptions;
};

// Moves whenever a next hop's route slot lets go of a route (which is
// then freed after a grace period): a pointer taken from a slot at an
// equal count still points at a live route.
extern u32 ipv4_route_slot_epoch;

constexpr unsigned int fib_metric_count = 16;
// Metric numbers (index = number - 1).
enum : unsigned int {
	fib_metric_lock = 1,
	fib_metric_mtu = 2,
	fib_metric_window = 3,
	fib_metric_rtt = 4,	 // milliseconds x 8
	fib_metric_rttvar = 5,	 // milliseconds x 4
	fib_metric_ssthresh = 6,
	fib_metric_cwnd = 7,
	fib_metric_advmss = 8,
	fib_metric_reordering = 9,
	fib_metric_initcwnd = 11,
	fib_metric_features = 12,  // bit 0: ECN allowed
	fib_metric_rto_min = 13,   // milliseconds
	fib_metric_initrwnd = 14,
	fib_metric_quickack = 15,
	fib_metric_cc_algo = 16,
};
// Whether a route of these metrics (indexed by number - 1) has its MTU locked.
inline bool fib_metrics_mtu_locked(const u32 *metrics) { return metrics[fib_metric_lock - 1] & (1u << fib_metric_mtu); }
constexpr u32 fib_metric_feature_ecn = 0x1;


// Attributes that routes share: one record for all routes that agree in
// every field and next hop.
struct fib_info {
	hash_list_node hash_link;
	hash_list_node source_link;
	net *ns;
	s32 tree_refs;  // route aliases that use it
	s32 client_refs;  // lookup callers' references; the last put frees
	u32 flags;  // bit 0: dead
	u8 dead;  // released from every table, never found again
	u8 protocol;
	u8 scope;
	u8 type;
	be32 prefsrc;
	u32 priority;
	u32 *metrics;  // fib_metric_count values, or the shared zero array
	s32 nh_count;
	s32 power;
	rcu_head rcu;
	fib_next_hop nh[1];  // nh_count of them
};

// One route of a table.
struct fib_route_alias {
	hash_list_node link;
	fib_info *info;
	u8 tos;
	u8 type;
	u8 state;  // bit 0: accessed
	u8 slen;  // 32 - prefix length
	u32 table_id;
	rcu_head rcu;
};
constexpr u8 fib_alias_accessed = 1;

struct trie_key_vector;

struct fib_table {
	hash_list_node hash_link;
	u32 id;
	s32 default_index;
	s32 default_count;
	rcu_head rcu;
	trie_key_vector *trie;  // its own root, or the main table's while merged
	trie_key_vector *own_root;  // none in a table that shares a trie
};

struct fib_lookup_result {
	u8 prefix_len;
	u8 nh_index;
	u8 type;
	u8 scope;
	u32 class_tag;
	fib_info *info;
	fib_table *table;
	hash_list_head *alias_list;
};

inline fib_next_hop &fib_result_next_hop(const fib_lookup_result &res) { return res.info->nh[res.nh_index]; }

// A route change request, from a route message, a route ioctl or an
// interface address.
struct fib_route_config {
	u8 prefix_len;
	u8 tos;
	u8 protocol;
	u8 scope;
	u8 type;
	u32 table;
	be32 dst;
	be32 gateway;
	s32 out_ifindex;
	u32 flags;
	u32 priority;
	be32 prefsrc;
	const void *metrics;
	int metrics_len;
	const void *multipath;
	int multipath_len;
	u32 flow;
	u32 nl_flags;
	const nlmsghdr *request;
	net *ns;
	u32 port_id;
};

// Table lookup flags.
constexpr int fib_lookup_noref = 1;

// What a next hop learned about one destination behind it: a smaller path
// MTU or a better gateway (a redirect), with the routes bound to it. The
// table is made on first use; entries go only with their fib_info.
struct ipv4_route;
struct nh_exception {
	nh_exception *next;
	s32 generation;  // exception_generation when last reset
	be32 destination;
	u32 pmtu;  // 0 none
	be32 gateway;  // 0 none
	unsigned long expires;  // when pmtu stops applying
	ipv4_route *input_route;
	ipv4_route *output_route;
	unsigned long stamp;  // last update or binding
};
constexpr unsigned int nh_exception_buckets = 2048;
constexpr unsigned int nh_exception_bucket_depth = 6;  // a fuller bucket reuses its oldest
struct dst_cache_entry;
struct ipv4_header;
struct skbuff;
struct sock;
nh_exception *nh_exception_find(fib_next_hop *nh, be32 daddr);
void nh_exception_update_or_create(fib_next_hop *nh, be32 daddr, be32 gw, u32 pmtu, unsigned long expires);
bool nh_exception_bind(ipv4_route *rt, nh_exception *e, be32 daddr);
void nh_exception_fill_route(nh_exception *e, ipv4_route *rt);
void nh_exception_drop_routes(nh_exception *e);
ipv4_route *nh_exception_input_route(nh_exception *e);
ipv4_route *nh_exception_output_route(nh_exception *e);
// Path MTUs and redirects (route_exceptions.cpp).
void ipv4_flow_key_from_header(ipv4_flow_key *key, const sock *sk, const ipv4_header *iph, int oif, u8 tos,
                               u8 protocol, u32 mark, int flow_flags);
void ipv4_route_learn_pmtu(ipv4_route *rt, ipv4_flow_key *key, u32 mtu);
void ipv4_update_pmtu(skbuff *skb, net *ns, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_route_update_pmtu_op(dst_cache_entry *dst, sock *sk, skbuff *skb, u32 mtu);
void ipv4_redirect_apply(ipv4_route *rt, skbuff *skb, ipv4_flow_key *key, bool kill);
void ipv4_redirect(skbuff *skb, net *ns, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_redirect(skbuff *skb, sock *sk);
void ipv4_route_redirect_op(dst_cache_entry *dst, sock *sk, skbuff *skb);
void ipv4_route_send_redirect(skbuff *skb);
// The bucket of a destination in every exception table.
unsigned int nh_exception_bucket_of(be32 daddr);
// Frees a next hop's exception table with the routes bound to it.
void nh_exception_table_free(fib_next_hop *nh);
// 0 when a live next hop on dev goes through gw, else -1.
int fib_gateway_is_default(be32 gw, const net_device *dev);

// The trie (fib_trie.cpp).
int fib_trie_init();
fib_table *fib_table_alloc(u32 id, fib_table *share);
int fib_table_lookup(fib_table *tb, const ipv4_flow_key *key, fib_lookup_result *res, int flags);
int fib_table_add_route(fib_table *tb, fib_route_config *cfg);
int fib_table_remove_route(fib_table *tb, fib_route_config *cfg);
int fib_trie_flush_dead(fib_table *tb);
void fib_table_drop_clones(fib_table *tb);
fib_table *fib_table_split_local(fib_table *local);
// Removes every route of the table and frees it after a grace period.
void fib_table_flush_all(fib_table *tb);
void fib_table_free_deferred(fib_table *tb);
// Calls fn for each route of tb's own id in key order until it answers
// non-zero, starting at key *pos (updated to resume after the last leaf
// fn saw whole); the answer of fn, or 0 at the end.
int fib_table_walk(fib_table *tb, u32 *pos, int (*fn)(void *arg, u32 key, fib_route_alias *fa), void *arg);
// Whether the table's trie holds no route at all (its root slot empty).
bool fib_table_empty(const fib_table *tb);

// The lines of /proc/net/route (fib_proc.cpp): each fills buf (room for
// fib_proc_line_len + 2) with a line padded to fib_proc_line_len and its
// newline, answering its length; a route the file does not show gives 0.
constexpr int fib_proc_line_len = 127;
int fib_proc_route_heading(char *buf);
int fib_proc_route_line(char *buf, u32 key, const fib_route_alias *fa);

// The shared attributes (fib_semantics.cpp).
fib_info *fib_info_create(fib_route_config *cfg, int *err);
void fib_info_release(fib_info *fi);
void fib_info_hold(fib_info *fi);
void fib_info_put(fib_info *fi);
int fib_next_hops_match(const fib_route_config *cfg, const fib_info *fi);
void fib_choose_multipath(fib_lookup_result *res);
// Among several default routes, one whose gateway does not look dead.
void fib_choose_default_route(fib_lookup_result *res);
int fib_sync_down_by_device(net_device *dev, int force);
int fib_sync_down_by_address(net *ns, be32 addr);
int fib_sync_up_device(net_device *dev);
// Infos alive (created and not yet freed), for leak checks.
int fib_info_count();

// The route message header (after the netlink header) and its attributes.
struct route_msg_header {
	u8 family;
	u8 dst_len;
	u8 src_len;
	u8 tos;
	u8 table;  // 252 for ids of 256 and more: the attribute holds the id
	u8 protocol;
	u8 scope;
	u8 type;
	u32 flags;
};
static_assert(sizeof(route_msg_header) == 12);
enum : int {
	route_attr_dst = 1,
	route_attr_src = 2,
	route_attr_iif = 3,
	route_attr_oif = 4,
	route_attr_gateway = 5,
	route_attr_priority = 6,
	route_attr_prefsrc = 7,
	route_attr_metrics = 8,
	route_attr_multipath = 9,
	route_attr_flow = 11,
	route_attr_cacheinfo = 12,
	route_attr_table = 15,
	route_attr_mark = 16,
	route_attr_max = 20,
};
// Route message flags (beyond the next-hop flags of the low byte).
constexpr u32 route_msg_notify = 0x100;
constexpr u32 route_msg_cloned = 0x200;
// Route protocols.
constexpr u8 route_proto_kernel = 2;
constexpr u8 route_proto_boot = 3;

// One table as route messages (multi-part), resuming from the dump
// state's words 2 to 4: the buffer length, or -1 when it is full.
int fib_table_dump_routes(fib_table *tb, skbuff *skb, netlink_dump_state *cb);
// The first leaf of the table at or after key: its routes, with its key
// in *leaf_key; none past the last (under RCU).
hash_list_head *fib_table_leaf_from(fib_table *tb, u32 key, u32 *leaf_key);

// The front end (fib_frontend.cpp).
struct fib_net {
	bool custom_rules;
	fib_table *local_table;
	fib_table *main_table;
	fib_table *default_table;
	hash_list_head table_hash[256];
	s32 route_generation;
	// Advanced on every address change: cached next-hop sources and
	// address dumps check it.
	s32 address_generation;
};
fib_net *fib_net_of(net *ns);
int fib_net_init(net *ns);
void fib_net_exit(net *ns);
fib_table *fib_table_find(net *ns, u32 id);
fib_table *fib_table_get_or_create(net *ns, u32 id);
int fib_route_lookup(net *ns, const ipv4_flow_key *key, fib_lookup_result *res);
int fib_tables_unmerge(net *ns);
void fib_tables_flush_clones(net *ns);
u8 inet_addr_type(net *ns, be32 addr);
// Invalidates every cached route: advances the routing generation.
void ipv4_route_cache_flush(net *ns);
// Announces a route change to routing-netlink listeners.
void fib_route_notify(int msg_type, u32 key, fib_route_alias *fa, int prefix_len, u32 table_id,
                      const fib_route_config *cfg, u32 nl_flags);
// The same as inet_addr_type, a local answer counting only on dev (when
// given).
u8 inet_dev_addr_type(net *ns, const net_device *dev, be32 addr);
// Route messages: the request into a change (0 or -EINVAL), an answer
// or notification into skb (0 or -EMSGSIZE, the partial message gone).
int fib_route_message_to_config(net *ns, skbuff *skb, netlink_msg_header *nlh, fib_route_config *cfg);
int fib_route_fill_message(skbuff *skb, u32 portid, u32 seq, int msg_type, u32 table_id, u8 type, be32 dst,
                           int prefix_len, u8 tos, const fib_info *fi, unsigned int nl_flags);
// Routing netlink's RTM_NEWROUTE, RTM_DELROUTE and the RTM_GETROUTE dump.
int fib_route_new_handler(skbuff *skb, netlink_msg_header *nlh);
int fib_route_del_handler(skbuff *skb, netlink_msg_header *nlh);
int fib_route_dump_handler(skbuff *skb, netlink_dump_state *cb);
// SIOCADDRT and SIOCDELRT of AF_INET sockets.
constexpr unsigned int SIOCADDRT = 0x890B;
constexpr unsigned int SIOCDELRT = 0x890C;
int fib_route_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg);
// Start-up of the FIB, called by the routing start-up.
void fib_boot_init();

// Routes from interface addresses and device events (fib_ifaddr.cpp);
// the two listeners take NETDEV_* events.
struct notifier_entry;
int fib_device_event(notifier_entry *nb, unsigned long event, void *ptr);
int fib_address_event(notifier_entry *nb, unsigned long event, void *ptr);
void fib_add_ifaddr(ipv4_ifaddr *ifa);
void fib_del_ifaddr(ipv4_ifaddr *ifa, ipv4_ifaddr *iprim);
void fib_disable_device(net_device *dev, int force);
void fib_flush_dead_routes(net *ns);
void fib_address_change_flush(net *ns);

}  // namespace quarn
