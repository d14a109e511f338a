// Neighbour tables: a protocol address on a device mapped to the link
// address of its owner, with the reachability state machine (RFC 4861's
// states and four of our own), the output function each entry owns, the
// prebuilt link header, per-device parameter blocks, proxy entries, two
// garbage collectors and the statistics of each table.
#pragma once

#include "atomic.h"
#include "list.h"
#include "workqueue.h"
#include "rcupdate.h"
#include "seqcount.h"
#include "skbuff.h"
#include "sysctl.h"
#include "timer.h"
#include "types.h"

namespace quarn {

struct neigh_table;
struct neigh_parms;
struct neigh_output_ops;
struct net_device;
struct net;
struct seq_file;

// States (one bit each) and their groups.
constexpr u8 NUD_NONE = 0x00;
constexpr u8 NUD_INCOMPLETE = 0x01;
constexpr u8 NUD_REACHABLE = 0x02;
constexpr u8 NUD_STALE = 0x04;
constexpr u8 NUD_DELAY = 0x08;
constexpr u8 NUD_PROBE = 0x10;
constexpr u8 NUD_FAILED = 0x20;
constexpr u8 NUD_NOARP = 0x40;  // needs no resolution
constexpr u8 NUD_PERMANENT = 0x80;
constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;

// Entry flags; USE and PROXY appear only in requests.
constexpr u8 NEIGH_FLAG_USE = 0x01;
constexpr u8 NEIGH_FLAG_PROXY = 0x08;
constexpr u8 NEIGH_FLAG_ROUTER = 0x80;

// Flags of neigh_update.
constexpr u32 NEIGH_UPD_OVERRIDE = 0x1;
constexpr u32 NEIGH_UPD_WEAK_OVERRIDE = 0x2;
constexpr u32 NEIGH_UPD_OVERRIDE_ROUTER = 0x4;
constexpr u32 NEIGH_UPD_IS_ROUTER = 0x40000000;
constexpr u32 NEIGH_UPD_ADMIN = 0x80000000;

// The prebuilt link header, right-aligned on a 16-byte boundary: a
// header of length L ends at the next 16-byte boundary at or after L.
struct neigh_header_cache {
	u16 hh_len;  // 0: no header cached yet
	seqcount hh_lock;
	alignas(4) u8 hh_data[128];
};

constexpr unsigned int HH_DATA_MOD = 16;
constexpr unsigned int hh_data_off(unsigned int len) { return (HH_DATA_MOD - len % HH_DATA_MOD) % HH_DATA_MOD; }

struct neighbour {
	neighbour *next;
	neigh_table *table;
	neigh_parms *params;
	unsigned long confirmed_at;
	unsigned long updated_at;
	atomic_t refcount;
	skbuff_queue_head pending_queue;
	u32 pending_bytes;
	wheel_timer state_timer;
	unsigned long used_at;
	atomic_t probe_count;
	u8 entry_flags;
	u8 state;
	u8 addr_type;
	u8 unlinked;
	seqcount link_addr_seq;
	u8 link_addr[32];
	neigh_header_cache header_cache;
	int (*output)(neighbour *n, skbuff *skb);
	const neigh_output_ops *ops;
	rcu_head deferred_free;
	net_device *dev;
	u8 key[];
};

struct neigh_output_ops {
	int family;
	void (*send_solicitation)(neighbour *n, skbuff *skb);
	void (*report_unresolved)(neighbour *n, skbuff *skb);
	int (*output)(neighbour *n, skbuff *skb);
	int (*connected_output)(neighbour *n, skbuff *skb);
};

// The values of a parameter block, named after their control files.
enum neigh_var {
	NEIGH_VAR_MCAST_PROBES,
	NEIGH_VAR_UCAST_PROBES,
	NEIGH_VAR_APP_PROBES,
	NEIGH_VAR_MCAST_REPROBES,
	NEIGH_VAR_RETRANS_TIME,
	NEIGH_VAR_BASE_REACHABLE_TIME,
	NEIGH_VAR_DELAY_PROBE_TIME,
	NEIGH_VAR_GC_STALETIME,
	NEIGH_VAR_QUEUE_LEN_BYTES,
	NEIGH_VAR_PROXY_QLEN,
	NEIGH_VAR_ANYCAST_DELAY,
	NEIGH_VAR_PROXY_DELAY,
	NEIGH_VAR_LOCKTIME,
	NEIGH_VAR_DATA_MAX
};

// The true size charged for one full-size Ethernet frame: the unit that
// converts queue lengths between packets and bytes.
constexpr int NEIGH_PACKET_TRUE_SIZE = 1866;

struct neigh_parms {
	net_device *dev;  // none for a table's default block
	list_link list_link;
	int (*setup_entry)(neighbour *n);
	void (*cleanup_entry)(neighbour *n);
	neigh_table *table;
	void *sysctl_registration;
	int released;
	atomic_t refcount;
	rcu_head deferred_free;
	unsigned long reachable_time;
	int data[NEIGH_VAR_DATA_MAX];
	u32 explicitly_set;  // bit per value written for this block
};

inline int neigh_parm_value(const neigh_parms *p, enum neigh_var i) { return p->data[i]; }
// A table's constructor trades an entry's block for the device's: the
// old one is still held by its table, so dropping it never frees it.
inline void __neigh_parms_put(neigh_parms *p) { atomic_dec(&p->refcount); }
inline neigh_parms *neigh_parms_clone(neigh_parms *p)
{
	if (p)
		atomic_inc(&p->refcount);
	return p;
}
inline void neigh_parm_set(neigh_parms *p, enum neigh_var i, int value)
{
	p->explicitly_set |= 1u << i;
	p->data[i] = value;
}

struct neigh_cache_stats {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
	unsigned long unresolved_discards;
};

struct neigh_bucket_table {
	neighbour **buckets;
	unsigned int shift;
	u32 hash_seed[4];
	rcu_head deferred_free;
};

struct pneigh_proxy_entry {
	pneigh_proxy_entry *next;
	net_device *dev;  // none: every device
	u8 proxy_flags;
	u8 key[];
};

constexpr unsigned int PNEIGH_HASHMASK = 0xF;

struct neigh_table {
	int family;
	int entry_bytes;
	int key_length;
	be16 protocol;
	u32 (*hash)(const void *key, const net_device *dev, const u32 *seeds);
	bool (*key_equal)(const neighbour *n, const void *key);
	int (*construct)(neighbour *n);
	int (*proxy_construct)(pneigh_proxy_entry *n);
	void (*proxy_destruct)(pneigh_proxy_entry *n);
	void (*proxy_process)(skbuff *skb);
	const char *name;
	neigh_parms default_params;
	list_link params_list;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_forced_gc;
	delayed_work periodic_gc_work;
	wheel_timer proxy_delay_timer;
	skbuff_queue_head proxy_pending;
	atomic_t entry_count;
	unsigned long last_reach_randomise;
	neigh_cache_stats *counters;
	neigh_bucket_table *hash_table;
	pneigh_proxy_entry **proxy_buckets;
	struct proc_entry *stats_file;
};

#define NEIGH_CACHE_STAT_INC(tbl, field) ((tbl)->counters->field++)

// The slots of the tables: 0 family 2, 1 family 10, 2 family 12; index 3
// sends without resolution, the header built from the given address.
enum { NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_DN_TABLE = 2, NEIGH_NR_TABLES, NEIGH_LINK_TABLE = NEIGH_NR_TABLES };
extern neigh_table *neigh_table_slots[NEIGH_NR_TABLES];

void neigh_table_init(int index, neigh_table *tbl);
int neigh_table_clear(int index, neigh_table *tbl);

neighbour *neigh_lookup(neigh_table *tbl, const void *key, net_device *dev);
neighbour *neigh_lookup_nodev(neigh_table *tbl, net *ns, const void *key);
// The entry or an error value (-ENOBUFS, -EINVAL, a constructor's).
neighbour *__neigh_create(neigh_table *tbl, const void *key, net_device *dev, bool want_ref);
inline neighbour *neigh_create(neigh_table *tbl, const void *key, net_device *dev) { return __neigh_create(tbl, key, dev, true); }
void neigh_destroy(neighbour *n);
inline void neigh_drop_ref(neighbour *n)
{
	if (atomic_dec_and_test(&n->refcount))
		neigh_destroy(n);
}
inline neighbour *neigh_clone(neighbour *n)
{
	if (n)
		atomic_inc(&n->refcount);
	return n;
}
neighbour *neigh_event_ns(neigh_table *tbl, const u8 *lladdr, const void *key, net_device *dev);

int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags);
int __neigh_event_send(neighbour *n, skbuff *skb);
inline int neigh_event_send(neighbour *n, skbuff *skb)
{
	unsigned long now = jiffies;
	if (n->used_at != now)
		n->used_at = now;
	if (!(n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(n, skb);
	return 0;
}
void __neigh_set_probe_once(neighbour *n);
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
int neigh_ifdown(neigh_table *tbl, net_device *dev);

int neigh_resolve_output(neighbour *n, skbuff *skb);
int neigh_connected_output(neighbour *n, skbuff *skb);
int neigh_direct_output(neighbour *n, skbuff *skb);
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb);

void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie);
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *));
neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);

// The link address under its sequence counter.
void neigh_ha_snapshot(u8 *dst, const neighbour *n, const net_device *dev);

// Iterator for a protocol's /proc listing.
constexpr unsigned int NEIGH_SEQ_NEIGH_ONLY = 0x1;
constexpr unsigned int NEIGH_SEQ_IS_PNEIGH = 0x2;
constexpr unsigned int NEIGH_SEQ_SKIP_NOARP = 0x4;
struct neigh_seq_state {
	neigh_table *tbl;
	neigh_bucket_table *nht;
	void *(*neigh_sub_iter)(neigh_seq_state *state, neighbour *n, loff_t *pos);
	unsigned int bucket;
	unsigned int flags;
};
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int flags);
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(seq_file *seq, void *v);

// Proxy entries and the delayed proxy queue.
pneigh_proxy_entry *pneigh_lookup(neigh_table *tbl, net *ns, const void *key, net_device *dev, int create);
pneigh_proxy_entry *__pneigh_lookup(neigh_table *tbl, net *ns, const void *key, net_device *dev);
int pneigh_remove_proxy_entry(neigh_table *tbl, net *ns, const void *key, net_device *dev);
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb);
// The control block of a buffer on the proxy queue; a buffer handed back
// to the protocol carries NEIGH_CB_LOCALLY_ENQUEUED.
struct neigh_proxy_cb {
	unsigned long proxy_due;
	unsigned int proxy_marks;
};
constexpr unsigned int NEIGH_CB_LOCALLY_ENQUEUED = 0x1;

// Netlink presence (notifications) and the user-space resolver's request.
void neigh_notify(neighbour *n, int type, int flags);
void neigh_app_ns(neighbour *n);
// The routing-netlink handlers, at their place in the start-up order.
void neigh_netlink_init();

// Sysctl directories "net/<family>/neigh/<device or default>".
int neigh_sysctl_register(net_device *dev, neigh_parms *p, sysctl_handler handler);
int neigh_proc_dointvec(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(sysctl_table_entry *ctl, int write, user_ptr<void> buffer, size_t *lenp, loff_t *ppos);
void neigh_sysctl_unregister(neigh_parms *p);

}  // namespace quarn
