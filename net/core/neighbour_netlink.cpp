// The outside faces of the neighbour tables: the routing-netlink
// messages that add, delete, list and notify entries and that read and
// tune whole tables, and the sysctl directories net/<family>/neigh/<dir>
// through which parameter blocks are read and written.
#define QUARN_NET_FILE "net/core/neighbour_netlink.cpp"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/net_sysctl.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "net_namespace.h"
#include "netlink_attr.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

struct neigh_msg_header {
	u8 family;
	u8 pad1;
	u16 pad2;
	s32 ifindex;
	u16 state;
	u8 flags;
	u8 type;
};
static_assert(sizeof(neigh_msg_header) == 12);

constexpr int NEIGH_ATTR_KEY = 1;
constexpr int NEIGH_ATTR_LINK_ADDR = 2;
constexpr int NEIGH_ATTR_CACHE_INFO = 3;
constexpr int NEIGH_ATTR_PROBES = 4;
constexpr int NEIGH_ATTR_PARSED = 10;
constexpr int RTM_NEWNEIGHTBL = 64;

struct neigh_cache_info {
	u32 confirmed;
	u32 used;
	u32 updated;
	u32 refcount;
};

struct neigh_table_msg_header {
	u8 family;
	u8 pad1;
	u16 pad2;
};

enum {
	NTBL_ATTR_NAME = 1,
	NTBL_ATTR_GC_THRESH1,
	NTBL_ATTR_GC_THRESH2,
	NTBL_ATTR_GC_THRESH3,
	NTBL_ATTR_CONFIG,
	NTBL_ATTR_PARAMS,
	NTBL_ATTR_STATS,
	NTBL_ATTR_GC_INTERVAL,
	NTBL_ATTR_MAX = NTBL_ATTR_GC_INTERVAL
};

enum {
	NTBL_PARAM_IFINDEX = 1,
	NTBL_PARAM_REFCOUNT,
	NTBL_PARAM_REACHABLE_TIME,
	NTBL_PARAM_BASE_REACHABLE_TIME,
	NTBL_PARAM_RETRANS_TIME,
	NTBL_PARAM_GC_STALE_TIME,
	NTBL_PARAM_DELAY_FIRST_PROBE_TIME,
	NTBL_PARAM_UNRES_QLEN,
	NTBL_PARAM_APP_SOLICIT,
	NTBL_PARAM_UCAST_SOLICIT,
	NTBL_PARAM_MCAST_SOLICIT,
	NTBL_PARAM_ANYCAST_DELAY,
	NTBL_PARAM_PROXY_DELAY,
	NTBL_PARAM_PROXY_QLEN,
	NTBL_PARAM_LOCKTIME,
	NTBL_PARAM_UNRES_QLEN_BYTES,
	NTBL_PARAM_MCAST_RESOLICIT,
	NTBL_PARAM_MAX = NTBL_PARAM_MCAST_RESOLICIT
};

struct neigh_table_config {
	u16 key_len;
	u16 entry_size;
	u32 entries;
	u32 last_flush;
	u32 last_rand;
	u32 hash_rnd;
	u32 hash_mask;
	u32 hash_chain_gc;
	u32 proxy_qlen;
};
static_assert(sizeof(neigh_table_config) == 32);

struct neigh_table_stats {
	u64 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
		periodic_gc_runs, forced_gc_runs;
};
static_assert(sizeof(neigh_table_stats) == 80);

constexpr int NEIGH_MSG_PAYLOAD = NLMSG_ALIGN(sizeof(neigh_msg_header)) + nla_total_size(MAX_ADDR_LEN) +
				  nla_total_size(MAX_ADDR_LEN) + nla_total_size(sizeof(neigh_cache_info)) +
				  nla_total_size(4);

int neigh_family_slot(int family)
{
	switch (family) {
	case 2:
		return NEIGH_ARP_TABLE;
	case 10:
		return NEIGH_ND_TABLE;
	case 12:
		return NEIGH_DN_TABLE;
	}
	return -1;
}

neigh_table *neigh_table_of(int family)
{
	int slot = neigh_family_slot(family);
	return slot < 0 ? nullptr : neigh_table_slots[slot];
}

u32 clock_ticks_since(unsigned long then) { return static_cast<u32>(jiffies_to_clock_t(jiffies - then)); }

int neigh_fill_info(skbuff *skb, neighbour *n, u32 portid, u32 seq, int type, int flags)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(neigh_msg_header), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = static_cast<neigh_msg_header *>(nlmsg_data(nlh));
	ndm->family = static_cast<u8>(n->ops->family);
	ndm->pad1 = 0;
	ndm->pad2 = 0;
	ndm->flags = n->entry_flags;
	ndm->type = n->addr_type;
	ndm->ifindex = n->dev->ifindex;
	if (nla_put(skb, NEIGH_ATTR_KEY, n->table->key_length, n->key))
		goto nla_put_failure;
	{
		local_bh_disable();
		ndm->state = n->state;
		if (n->state & NUD_VALID) {
			u8 haddr[MAX_ADDR_LEN];
			neigh_ha_snapshot(haddr, n, n->dev);
			if (nla_put(skb, NEIGH_ATTR_LINK_ADDR, n->dev->addr_len, haddr) < 0) {
				local_bh_enable();
				goto nla_put_failure;
			}
		}
		neigh_cache_info ci = {clock_ticks_since(n->confirmed_at), clock_ticks_since(n->used_at),
				       clock_ticks_since(n->updated_at),
				       static_cast<u32>(atomic_read(&n->refcount) - 1)};
		local_bh_enable();
		if (nla_put_u32(skb, NEIGH_ATTR_PROBES, static_cast<u32>(atomic_read(&n->probe_count))) ||
		    nla_put(skb, NEIGH_ATTR_CACHE_INFO, sizeof(ci), &ci))
			goto nla_put_failure;
	}
	nlmsg_end(skb, nlh);
	return static_cast<int>(skb->len);

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int pneigh_fill_info(skbuff *skb, pneigh_proxy_entry *pn, u32 portid, u32 seq, int type, int flags,
		     neigh_table *tbl)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(neigh_msg_header), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = static_cast<neigh_msg_header *>(nlmsg_data(nlh));
	*ndm = {static_cast<u8>(tbl->family), 0, 0, pn->dev ? pn->dev->ifindex : 0, 0,
		static_cast<u8>(pn->proxy_flags | NEIGH_FLAG_PROXY), 1};
	if (nla_put(skb, NEIGH_ATTR_KEY, tbl->key_length, pn->key)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return static_cast<int>(skb->len);
}

// ---- Requests -------------------------------------------------------------------------------------

int neigh_add(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	ASSERT_RTNL();
	u32 flags = NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE;
	netlink_attr_header *tb[NEIGH_ATTR_PARSED + 1];
	if (nlmsg_len(nlh) < static_cast<int>(sizeof(neigh_msg_header)))
		return -EINVAL;
	int err = nlmsg_parse(nlh, sizeof(neigh_msg_header), tb, NEIGH_ATTR_PARSED, nullptr);
	if (err < 0)
		return err;
	if (!tb[NEIGH_ATTR_KEY])
		return -EINVAL;
	auto *ndm = static_cast<neigh_msg_header *>(nlmsg_data(nlh));
	net_device *dev = nullptr;
	if (ndm->ifindex) {
		dev = __dev_get_by_index(ns, ndm->ifindex);
		if (!dev)
			return -ENODEV;
		if (tb[NEIGH_ATTR_LINK_ADDR] && nla_len(tb[NEIGH_ATTR_LINK_ADDR]) < dev->addr_len)
			return -EINVAL;
	}
	neigh_table *tbl = neigh_table_of(ndm->family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(tb[NEIGH_ATTR_KEY]) < tbl->key_length)
		return -EINVAL;
	const void *key = nla_data(tb[NEIGH_ATTR_KEY]);
	const u8 *lladdr = tb[NEIGH_ATTR_LINK_ADDR] ? static_cast<const u8 *>(nla_data(tb[NEIGH_ATTR_LINK_ADDR])) : nullptr;
	if (ndm->flags & NEIGH_FLAG_PROXY) {
		pneigh_proxy_entry *pn = pneigh_lookup(tbl, ns, key, dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->proxy_flags = ndm->flags;
		return 0;
	}
	if (!dev)
		return -EINVAL;
	neighbour *n = neigh_lookup(tbl, key, dev);
	if (!n) {
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		n = neigh_lookup(tbl, key, dev);
		if (!n)
			n = __neigh_create(tbl, key, dev, true);
		if (IS_ERR(n))
			return static_cast<int>(PTR_ERR(n));
	} else {
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_drop_ref(n);
			return -EEXIST;
		}
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags &= ~NEIGH_UPD_OVERRIDE;
	}
	if (ndm->flags & NEIGH_FLAG_USE) {
		neigh_event_send(n, nullptr);
		err = 0;
	} else {
		err = neigh_update(n, lladdr, static_cast<u8>(ndm->state), flags);
	}
	neigh_drop_ref(n);
	return err;
}

int neigh_delete(skbuff *skb, netlink_msg_header *nlh)
{
	net *ns = sock_net(skb->owner_sock);
	ASSERT_RTNL();
	if (nlmsg_len(nlh) < static_cast<int>(sizeof(neigh_msg_header)))
		return -EINVAL;
	netlink_attr_header *key_attr = nla_find(nlmsg_attrdata(nlh, sizeof(neigh_msg_header)),
						 nlmsg_attrlen(nlh, sizeof(neigh_msg_header)), NEIGH_ATTR_KEY);
	if (!key_attr)
		return -EINVAL;
	auto *ndm = static_cast<neigh_msg_header *>(nlmsg_data(nlh));
	net_device *dev = nullptr;
	if (ndm->ifindex) {
		dev = __dev_get_by_index(ns, ndm->ifindex);
		if (!dev)
			return -ENODEV;
	}
	neigh_table *tbl = neigh_table_of(ndm->family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(key_attr) < tbl->key_length)
		return -EINVAL;
	const void *key = nla_data(key_attr);
	if (ndm->flags & NEIGH_FLAG_PROXY)
		return pneigh_remove_proxy_entry(tbl, ns, key, dev);
	if (!dev)
		return -EINVAL;
	neighbour *n = neigh_lookup(tbl, key, dev);
	if (!n)
		return -ENOENT;
	int err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN);
	neigh_drop_ref(n);
	return err;
}

// ---- Dumps ----------------------------------------------------------------------------------------

int neigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_dump_state *cb)
{
	int rc = static_cast<int>(skb->len);
	unsigned int h = static_cast<unsigned int>(cb->args[1]);
	int s_idx = static_cast<int>(cb->args[2]), idx = 0;
	local_bh_disable();
	neigh_bucket_table *nht = tbl->hash_table;
	for (; h < (1u << nht->shift); h++) {
		if (h > static_cast<unsigned int>(cb->args[1]))
			s_idx = 0;
		idx = 0;
		for (neighbour *n = nht->buckets[h]; n; n = n->next, idx++) {
			if (idx < s_idx)
				continue;
			if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					    NLM_F_MULTI) < 0) {
				rc = -1;
				goto out;
			}
		}
	}
out:
	local_bh_enable();
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

int pneigh_dump_table(neigh_table *tbl, skbuff *skb, netlink_dump_state *cb)
{
	int rc = static_cast<int>(skb->len);
	unsigned int h = static_cast<unsigned int>(cb->args[3]);
	int s_idx = static_cast<int>(cb->args[4]), idx = 0;
	local_bh_disable();
	for (; h <= PNEIGH_HASHMASK; h++) {
		if (h > static_cast<unsigned int>(cb->args[3]))
			s_idx = 0;
		idx = 0;
		for (pneigh_proxy_entry *pn = tbl->proxy_buckets[h]; pn; pn = pn->next, idx++) {
			if (idx < s_idx)
				continue;
			if (pneigh_fill_info(skb, pn, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					     NLM_F_MULTI, tbl) < 0) {
				rc = -1;
				goto out;
			}
		}
	}
out:
	local_bh_enable();
	cb->args[3] = h;
	cb->args[4] = idx;
	return rc;
}

int neigh_dump_info(skbuff *skb, netlink_dump_state *cb)
{
	const netlink_msg_header *nlh = cb->nlh;
	int family = static_cast<const u8 *>(nlmsg_data(nlh))[0];
	bool proxy = false;
	if (nlmsg_len(nlh) >= static_cast<int>(sizeof(neigh_msg_header)) &&
	    static_cast<const neigh_msg_header *>(nlmsg_data(nlh))->flags == NEIGH_FLAG_PROXY)
		proxy = true;
	int s_t = static_cast<int>(cb->args[0]);
	int t;
	for (t = 0; t < NEIGH_NR_TABLES; t++) {
		neigh_table *tbl = neigh_table_slots[t];
		if (!tbl || t < s_t || (family && tbl->family != family))
			continue;
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
		if (err < 0)
			break;
	}
	cb->args[0] = t;
	return static_cast<int>(skb->len);
}

// ---- Tables -----------------------------------------------------------------------------------

u64 ms_of(unsigned long j) { return jiffies_to_msecs(j); }

int neightbl_fill_parms(skbuff *skb, neigh_parms *p)
{
	netlink_attr_header *nest = nla_nest_start(skb, NTBL_ATTR_PARAMS);
	if (!nest)
		return -ENOBUFS;
	auto v = [p](enum neigh_var i) { return static_cast<u32>(neigh_parm_value(p, i)); };
	auto t = [p](enum neigh_var i) { return ms_of(static_cast<unsigned long>(neigh_parm_value(p, i))); };
	if ((p->dev && nla_put_u32(skb, NTBL_PARAM_IFINDEX, static_cast<u32>(p->dev->ifindex))) ||
	    nla_put_u32(skb, NTBL_PARAM_REFCOUNT, static_cast<u32>(atomic_read(&p->refcount))) ||
	    nla_put_u32(skb, NTBL_PARAM_UNRES_QLEN_BYTES, v(NEIGH_VAR_QUEUE_LEN_BYTES)) ||
	    nla_put_u32(skb, NTBL_PARAM_UNRES_QLEN, v(NEIGH_VAR_QUEUE_LEN_BYTES) / NEIGH_PACKET_TRUE_SIZE) ||
	    nla_put_u32(skb, NTBL_PARAM_PROXY_QLEN, v(NEIGH_VAR_PROXY_QLEN)) ||
	    nla_put_u32(skb, NTBL_PARAM_APP_SOLICIT, v(NEIGH_VAR_APP_PROBES)) ||
	    nla_put_u32(skb, NTBL_PARAM_UCAST_SOLICIT, v(NEIGH_VAR_UCAST_PROBES)) ||
	    nla_put_u32(skb, NTBL_PARAM_MCAST_SOLICIT, v(NEIGH_VAR_MCAST_PROBES)) ||
	    nla_put_u32(skb, NTBL_PARAM_MCAST_RESOLICIT, v(NEIGH_VAR_MCAST_REPROBES)) ||
	    nla_put_u64(skb, NTBL_PARAM_REACHABLE_TIME, ms_of(p->reachable_time)) ||
	    nla_put_u64(skb, NTBL_PARAM_BASE_REACHABLE_TIME, t(NEIGH_VAR_BASE_REACHABLE_TIME)) ||
	    nla_put_u64(skb, NTBL_PARAM_GC_STALE_TIME, t(NEIGH_VAR_GC_STALETIME)) ||
	    nla_put_u64(skb, NTBL_PARAM_DELAY_FIRST_PROBE_TIME, t(NEIGH_VAR_DELAY_PROBE_TIME)) ||
	    nla_put_u64(skb, NTBL_PARAM_RETRANS_TIME, t(NEIGH_VAR_RETRANS_TIME)) ||
	    nla_put_u64(skb, NTBL_PARAM_ANYCAST_DELAY, t(NEIGH_VAR_ANYCAST_DELAY)) ||
	    nla_put_u64(skb, NTBL_PARAM_PROXY_DELAY, t(NEIGH_VAR_PROXY_DELAY)) ||
	    nla_put_u64(skb, NTBL_PARAM_LOCKTIME, t(NEIGH_VAR_LOCKTIME))) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	return nla_nest_end(skb, nest);
}

int neightbl_fill_info(skbuff *skb, neigh_table *tbl, u32 portid, u32 seq, int type, int flags)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(neigh_table_msg_header), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndtmsg = static_cast<neigh_table_msg_header *>(nlmsg_data(nlh));
	local_bh_disable();
	*ndtmsg = {static_cast<u8>(tbl->family), 0, 0};
	if (nla_put_string(skb, NTBL_ATTR_NAME, tbl->name) ||
	    nla_put_u64(skb, NTBL_ATTR_GC_INTERVAL, ms_of(static_cast<unsigned long>(tbl->gc_interval))) ||
	    nla_put_u32(skb, NTBL_ATTR_GC_THRESH1, static_cast<u32>(tbl->gc_thresh1)) ||
	    nla_put_u32(skb, NTBL_ATTR_GC_THRESH2, static_cast<u32>(tbl->gc_thresh2)) ||
	    nla_put_u32(skb, NTBL_ATTR_GC_THRESH3, static_cast<u32>(tbl->gc_thresh3)))
		goto nla_put_failure;
	{
		neigh_bucket_table *nht = tbl->hash_table;
		neigh_table_config ndc = {static_cast<u16>(tbl->key_length),
					  static_cast<u16>(tbl->entry_bytes),
					  static_cast<u32>(atomic_read(&tbl->entry_count)),
					  jiffies_to_msecs(jiffies - tbl->last_forced_gc),
					  jiffies_to_msecs(jiffies - tbl->last_reach_randomise),
					  nht->hash_seed[0],
					  (1u << nht->shift) - 1,
					  0,
					  tbl->proxy_pending.qlen};
		if (nla_put(skb, NTBL_ATTR_CONFIG, sizeof(ndc), &ndc))
			goto nla_put_failure;
		const neigh_cache_stats *st = tbl->counters;
		neigh_table_stats ndst = {st->allocs,	 st->destroys,	       st->hash_grows,	     st->res_failed,
					  st->lookups,	 st->hits,	       st->rcv_probes_mcast, st->rcv_probes_ucast,
					  st->periodic_gc_runs, st->forced_gc_runs};
		if (nla_put(skb, NTBL_ATTR_STATS, sizeof(ndst), &ndst))
			goto nla_put_failure;
	}
	if (neightbl_fill_parms(skb, &tbl->default_params) < 0)
		goto nla_put_failure;
	local_bh_enable();
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	local_bh_enable();
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int neightbl_fill_param_info(skbuff *skb, neigh_table *tbl, neigh_parms *p, u32 portid, u32 seq, int type,
			     int flags)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, type, sizeof(neigh_table_msg_header), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndtmsg = static_cast<neigh_table_msg_header *>(nlmsg_data(nlh));
	local_bh_disable();
	*ndtmsg = {static_cast<u8>(tbl->family), 0, 0};
	if (nla_put_string(skb, NTBL_ATTR_NAME, tbl->name) < 0 || neightbl_fill_parms(skb, p) < 0) {
		local_bh_enable();
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	local_bh_enable();
	nlmsg_end(skb, nlh);
	return 0;
}

int neightbl_dump_info(skbuff *skb, netlink_dump_state *cb)
{
	int family = static_cast<const neigh_table_msg_header *>(nlmsg_data(cb->nlh))->family;
	int tidx = 0, s_t = static_cast<int>(cb->args[0]);
	int nidx = 0, s_nidx = static_cast<int>(cb->args[1]);
	u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
	for (; tidx < NEIGH_NR_TABLES; tidx++) {
		neigh_table *tbl = neigh_table_slots[tidx];
		if (!tbl)
			continue;
		if (tidx < s_t || (family && tbl->family != family))
			continue;
		if (neightbl_fill_info(skb, tbl, portid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0)
			break;
		nidx = 0;
		neigh_parms *p;
		bool full = false;
		list_for_each_entry(p, &tbl->params_list, list_link) {
			if (p == &tbl->default_params)
				continue;
			if (nidx < s_nidx) {
				nidx++;
				continue;
			}
			if (neightbl_fill_param_info(skb, tbl, p, portid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
				full = true;
				break;
			}
			nidx++;
		}
		if (full)
			break;
		s_nidx = 0;
	}
	cb->args[0] = tidx;
	cb->args[1] = nidx;
	return static_cast<int>(skb->len);
}

const netlink_attr_policy nl_neightbl_policy[NTBL_ATTR_MAX + 1] = {
	{},
	{attr_policy_string, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{},
	{attr_policy_nested, 0},
	{},
	{attr_policy_u64, 0},
};

const netlink_attr_policy nl_ntbl_parm_policy[NTBL_PARAM_MAX + 1] = {
	{},
	{attr_policy_u32, 0},  // ifindex
	{},
	{},
	{attr_policy_u64, 0},  // base reachable time
	{attr_policy_u64, 0},  // retrans time
	{attr_policy_u64, 0},  // gc stale time
	{attr_policy_u64, 0},  // delay first probe time
	{attr_policy_u32, 0},  // unres qlen
	{attr_policy_u32, 0},  // app solicit
	{attr_policy_u32, 0},  // ucast solicit
	{attr_policy_u32, 0},  // mcast solicit
	{attr_policy_u64, 0},  // anycast delay
	{attr_policy_u64, 0},  // proxy delay
	{attr_policy_u32, 0},  // proxy qlen
	{attr_policy_u64, 0},  // locktime
	{attr_policy_u32, 0},  // unres qlen bytes
	{attr_policy_u32, 0},  // mcast resolicit
};

// How each settable parameter attribute reaches its value: as it comes,
// as milliseconds turned into jiffies, or as packets turned into bytes.
enum ntbl_param_kind : u8 { ntbl_plain, ntbl_time, ntbl_packets };
struct ntbl_param_rule {
	enum neigh_var var;
	ntbl_param_kind kind;
};
const ntbl_param_rule ntbl_param_rules[NTBL_PARAM_MAX + 1] = {
	{},
	{},
	{},
	{},
	{NEIGH_VAR_BASE_REACHABLE_TIME, ntbl_time},
	{NEIGH_VAR_RETRANS_TIME, ntbl_time},
	{NEIGH_VAR_GC_STALETIME, ntbl_time},
	{NEIGH_VAR_DELAY_PROBE_TIME, ntbl_time},
	{NEIGH_VAR_QUEUE_LEN_BYTES, ntbl_packets},
	{NEIGH_VAR_APP_PROBES, ntbl_plain},
	{NEIGH_VAR_UCAST_PROBES, ntbl_plain},
	{NEIGH_VAR_MCAST_PROBES, ntbl_plain},
	{NEIGH_VAR_ANYCAST_DELAY, ntbl_time},
	{NEIGH_VAR_PROXY_DELAY, ntbl_time},
	{NEIGH_VAR_PROXY_QLEN, ntbl_plain},
	{NEIGH_VAR_LOCKTIME, ntbl_time},
	{NEIGH_VAR_QUEUE_LEN_BYTES, ntbl_plain},
	{NEIGH_VAR_MCAST_REPROBES, ntbl_plain},
};

neigh_parms *lookup_neigh_parms(neigh_table *tbl, int ifindex)
{
	neigh_parms *p;
	list_for_each_entry(p, &tbl->params_list, list_link) {
		if ((p->dev && p->dev->ifindex == ifindex) || (!p->dev && !ifindex))
			return p;
	}
	return nullptr;
}

int neightbl_set(skbuff *, netlink_msg_header *nlh)
{
	netlink_attr_header *tb[NTBL_ATTR_MAX + 1];
	int err = nlmsg_parse(nlh, sizeof(neigh_table_msg_header), tb, NTBL_ATTR_MAX, nl_neightbl_policy);
	if (err < 0)
		return err;
	if (!tb[NTBL_ATTR_NAME])
		return -EINVAL;
	int family = static_cast<neigh_table_msg_header *>(nlmsg_data(nlh))->family;
	neigh_table *tbl = nullptr;
	for (neigh_table *t : neigh_table_slots) {
		if (!t || (family && t->family != family))
			continue;
		if (!nla_strcmp(tb[NTBL_ATTR_NAME], t->name)) {
			tbl = t;
			break;
		}
	}
	if (!tbl)
		return -ENOENT;
	if (tb[NTBL_ATTR_PARAMS]) {
		netlink_attr_header *tbp[NTBL_PARAM_MAX + 1];
		err = nla_parse(tbp, NTBL_PARAM_MAX, static_cast<const netlink_attr_header *>(nla_data(tb[NTBL_ATTR_PARAMS])),
				nla_len(tb[NTBL_ATTR_PARAMS]), nl_ntbl_parm_policy);
		if (err < 0)
			return err;
		int ifindex = tbp[NTBL_PARAM_IFINDEX] ? static_cast<int>(nla_get_u32(tbp[NTBL_PARAM_IFINDEX])) : 0;
		local_bh_disable();
		neigh_parms *p = lookup_neigh_parms(tbl, ifindex);
		if (!p) {
			local_bh_enable();
			return -ENOENT;
		}
		for (int i = NTBL_PARAM_BASE_REACHABLE_TIME; i <= NTBL_PARAM_MAX; i++) {
			const netlink_attr_header *a = tbp[i];
			if (!a)
				continue;
			const ntbl_param_rule &rule = ntbl_param_rules[i];
			int value;
			if (rule.kind == ntbl_time)
				value = static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(nla_get_u64(a))));
			else if (rule.kind == ntbl_packets)
				value = static_cast<int>(nla_get_u32(a)) * NEIGH_PACKET_TRUE_SIZE;
			else
				value = static_cast<int>(nla_get_u32(a));
			neigh_parm_set(p, rule.var, value);
			if (rule.var == NEIGH_VAR_BASE_REACHABLE_TIME)
				p->reachable_time = neigh_rand_reach_time(static_cast<unsigned long>(value));
		}
		local_bh_enable();
	}
	local_bh_disable();
	if (tb[NTBL_ATTR_GC_THRESH1])
		tbl->gc_thresh1 = static_cast<int>(nla_get_u32(tb[NTBL_ATTR_GC_THRESH1]));
	if (tb[NTBL_ATTR_GC_THRESH2])
		tbl->gc_thresh2 = static_cast<int>(nla_get_u32(tb[NTBL_ATTR_GC_THRESH2]));
	if (tb[NTBL_ATTR_GC_THRESH3])
		tbl->gc_thresh3 = static_cast<int>(nla_get_u32(tb[NTBL_ATTR_GC_THRESH3]));
	if (tb[NTBL_ATTR_GC_INTERVAL])
		tbl->gc_interval = static_cast<int>(msecs_to_jiffies(static_cast<unsigned int>(nla_get_u64(tb[NTBL_ATTR_GC_INTERVAL]))));
	local_bh_enable();
	return 0;
}

}  // namespace

// ---- Notifications --------------------------------------------------------------------------

void neigh_notify(neighbour *n, int type, int flags)
{
	net *ns = dev_net(n->dev);
	int err = -ENOBUFS;
	skbuff *skb = nlmsg_new(NEIGH_MSG_PAYLOAD, GFP_ATOMIC);
	if (skb) {
		err = neigh_fill_info(skb, n, 0, 0, type, flags);
		if (err >= 0) {
			rtnl_notify(skb, ns, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
			return;
		}
		kfree_skb(skb);
	}
	rtnl_set_sk_err(ns, RTNLGRP_NEIGH, err);
}

void neigh_app_ns(neighbour *n) { neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST); }

void neigh_netlink_init()
{
	rtnl_register(0, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
	rtnl_register(0, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
	rtnl_register(0, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
	rtnl_register(0, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
	rtnl_register(0, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
}

namespace {
int neigh_init()
{
	neigh_netlink_init();
	return 0;
}
subsys_initcall(neigh_init);
}  // namespace

// ---- Sysctl directories ------------------------------------------------------------------------

namespace {

constexpr int NEIGH_SYSCTL_ENTRIES = 21;  // 20 files and the terminator
enum {
	SYSCTL_UNRES_QLEN = NEIGH_VAR_DATA_MAX,
	SYSCTL_RETRANS_TIME_MS,
	SYSCTL_BASE_REACHABLE_TIME_MS,
	SYSCTL_GC_INTERVAL,
	SYSCTL_GC_THRESH1,
	SYSCTL_GC_THRESH2,
	SYSCTL_GC_THRESH3,
};

struct neigh_sysctl_table {
	sysctl_table_header *registration;
	sysctl_table_entry vars[NEIGH_SYSCTL_ENTRIES];
};

int zero;
int int_max = 2147483647;
int unres_qlen_max = 2147483647 / NEIGH_PACKET_TRUE_SIZE;

neigh_parms *block_of(const sysctl_table_entry *ctl) { return static_cast<neigh_parms *>(ctl->extra2); }

// After a write attempt: the value is this block's own from now on, and a
// write into the default block reaches every device block that has not
// set the value itself.
void neigh_proc_update(sysctl_table_entry *ctl, int write)
{
	if (!write)
		return;
	neigh_parms *p = block_of(ctl);
	auto index = static_cast<enum neigh_var>(static_cast<int *>(ctl->data) - p->data);
	p->explicitly_set |= 1u << index;
	if (ctl->extra1 || !p->table)
		return;
	neigh_parms *dev_block;
	list_for_each_entry(dev_block, &p->table->params_list, list_link) {
		if (dev_block->dev && !(dev_block->explicitly_set & (1u << index)))
			dev_block->data[index] = p->data[index];
	}
}

int neigh_proc_dointvec_zero_intmax(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp,
				    loff_t *ppos)
{
	sysctl_table_entry tmp = *ctl;
	tmp.extra1 = &zero;
	tmp.extra2 = &int_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_userhz_jiffies(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp,
				       loff_t *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_unres_qlen(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp,
				   loff_t *ppos)
{
	int size = *static_cast<int *>(ctl->data) / NEIGH_PACKET_TRUE_SIZE;
	sysctl_table_entry tmp = *ctl;
	tmp.data = &size;
	tmp.extra1 = &zero;
	tmp.extra2 = &unres_qlen_max;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret)
		*static_cast<int *>(ctl->data) = size * NEIGH_PACKET_TRUE_SIZE;
	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_reachable_time_handler(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp,
				 loff_t *ppos)
{
	int ret;
	if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;
	if (write && !ret) {
		neigh_parms *p = block_of(ctl);
		p->reachable_time =
			neigh_rand_reach_time(static_cast<unsigned long>(neigh_parm_value(p, NEIGH_VAR_BASE_REACHABLE_TIME)));
	}
	return ret;
}

constexpr sysctl_table_entry neigh_file(const char *name, sysctl_handler handler)
{
	return {name, nullptr, sizeof(int), 0644, nullptr, handler, nullptr, nullptr, nullptr};
}

const neigh_sysctl_table neigh_sysctl_pattern = {
	nullptr,
	{
		neigh_file("mcast_solicit", neigh_proc_dointvec_zero_intmax),
		neigh_file("ucast_solicit", neigh_proc_dointvec_zero_intmax),
		neigh_file("app_solicit", neigh_proc_dointvec_zero_intmax),
		neigh_file("mcast_resolicit", neigh_proc_dointvec_zero_intmax),
		neigh_file("retrans_time", neigh_proc_dointvec_userhz_jiffies),
		neigh_file("base_reachable_time", neigh_proc_dointvec_jiffies),
		neigh_file("delay_first_probe_time", neigh_proc_dointvec_jiffies),
		neigh_file("gc_stale_time", neigh_proc_dointvec_jiffies),
		neigh_file("unres_qlen_bytes", neigh_proc_dointvec_zero_intmax),
		neigh_file("proxy_qlen", neigh_proc_dointvec_zero_intmax),
		neigh_file("anycast_delay", neigh_proc_dointvec_userhz_jiffies),
		neigh_file("proxy_delay", neigh_proc_dointvec_userhz_jiffies),
		neigh_file("locktime", neigh_proc_dointvec_userhz_jiffies),
		neigh_file("unres_qlen", neigh_proc_dointvec_unres_qlen),
		neigh_file("retrans_time_ms", neigh_proc_dointvec_ms_jiffies),
		neigh_file("base_reachable_time_ms", neigh_proc_dointvec_ms_jiffies),
		{"gc_interval", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
		{"gc_thresh1", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &int_max},
		{"gc_thresh2", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &int_max},
		{"gc_thresh3", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &zero, &int_max},
		{},
	},
};

// Which value each of the first 16 files shows.
constexpr enum neigh_var neigh_file_value[SYSCTL_BASE_REACHABLE_TIME_MS + 1] = {
	NEIGH_VAR_MCAST_PROBES,	      NEIGH_VAR_UCAST_PROBES,	     NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES,     NEIGH_VAR_RETRANS_TIME,	     NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME,   NEIGH_VAR_GC_STALETIME,	     NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,	      NEIGH_VAR_ANYCAST_DELAY,	     NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,	      NEIGH_VAR_QUEUE_LEN_BYTES,     NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
};

}  // namespace

int neigh_proc_dointvec(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_jiffies(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp,
				loff_t *ppos)
{
	int ret = proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_proc_dointvec_ms_jiffies(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp,
				   loff_t *ppos)
{
	int ret = proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	neigh_proc_update(ctl, write);
	return ret;
}

int neigh_sysctl_register(net_device *dev, neigh_parms *p, sysctl_handler handler)
{
	const char *family;
	switch (p->table ? p->table->family : 0) {
	case 2:
		family = "ipv4";
		break;
	case 10:
		family = "ipv6";
		break;
	default:
		return -ENOBUFS;
	}
	auto *t = static_cast<neigh_sysctl_table *>(kmalloc(sizeof(neigh_sysctl_table), GFP_KERNEL));
	if (!t)
		return -ENOBUFS;
	*t = neigh_sysctl_pattern;
	for (int i = 0; i <= SYSCTL_BASE_REACHABLE_TIME_MS; i++) {
		t->vars[i].data = &p->data[neigh_file_value[i]];
		t->vars[i].extra1 = dev;
		t->vars[i].extra2 = p;
	}
	const char *dir_name;
	if (dev) {
		dir_name = dev->name;
		t->vars[SYSCTL_GC_INTERVAL] = {};
	} else {
		neigh_table *tbl = p->table;
		dir_name = "default";
		t->vars[SYSCTL_GC_INTERVAL].data = &tbl->gc_interval;
		t->vars[SYSCTL_GC_THRESH1].data = &tbl->gc_thresh1;
		t->vars[SYSCTL_GC_THRESH2].data = &tbl->gc_thresh2;
		t->vars[SYSCTL_GC_THRESH3].data = &tbl->gc_thresh3;
	}
	if (handler) {
		static const int timed[] = {NEIGH_VAR_RETRANS_TIME, NEIGH_VAR_BASE_REACHABLE_TIME, SYSCTL_RETRANS_TIME_MS,
					    SYSCTL_BASE_REACHABLE_TIME_MS};
		for (int i : timed)
			t->vars[i].proc_handler = handler;
	} else {
		t->vars[NEIGH_VAR_BASE_REACHABLE_TIME].proc_handler = neigh_reachable_time_handler;
		t->vars[SYSCTL_BASE_REACHABLE_TIME_MS].proc_handler = neigh_reachable_time_handler;
	}
	char path[44];
	snprintf(path, sizeof(path), "net/%s/neigh/%s", family, dir_name);
	t->registration = register_net_sysctl(dev ? dev_net(dev) : &init_net, path, t->vars);
	if (!t->registration) {
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl_registration = t;
	return 0;
}

void neigh_sysctl_unregister(neigh_parms *p)
{
	auto *t = static_cast<neigh_sysctl_table *>(p->sysctl_registration);
	if (!t)
		return;
	p->sysctl_registration = nullptr;
	unregister_net_sysctl_table(t->registration);
	kfree(t);
}

}  // namespace quarn
