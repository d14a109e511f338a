// The packet scheduler: the queueing-discipline record with its tables of
// operations, the built-in "noop" and "noqueue" objects, the run loop that
// moves packets from a qdisc to the driver, the default disciplines a
// device gets when it comes up, the transmit watchdog, and the services
// that disciplines share: size tables, rate tables, wake-up timers, class
// hashes, queue-length propagation and classifier chains.
//
// A qdisc's root lock is the disabling of bottom halves; configuration
// changes run under RTNL.
#pragma once

#include "counter64.h"
#include "hrtimer_types.h"
#include "list.h"
#include "net/gen_stats.h"
#include "rcupdate.h"
#include "skbuff.h"
#include "types.h"

namespace quarn {

struct qdisc;
struct qdisc_ops;
struct qdisc_class_ops;
struct qdisc_size_table;
struct netdev_tx_queue;
struct net_device;
struct netlink_attr_header;
struct module;
struct tc_filter;

constexpr u32 QDISC_BUILTIN = 0x1;
constexpr u32 QDISC_INGRESS = 0x2;
constexpr u32 QDISC_CAN_BYPASS = 0x4;
constexpr u32 QDISC_MQ_ROOT = 0x8;
constexpr u32 QDISC_ONE_TXQUEUE = 0x10;
constexpr u32 QDISC_PERCPU_STATS = 0x20;
constexpr u32 QDISC_NO_PARENT = 0x40;
constexpr u32 QDISC_WARNED_NONWC = 0x10000;

// state bits.
constexpr unsigned int QDISC_STATE_SCHED = 0;
constexpr unsigned int QDISC_STATE_DEACTIVATED = 1;
constexpr unsigned int QDISC_STATE_THROTTLED = 2;

// Handles: major in the high 16 bits, minor in the low 16.
constexpr u32 TC_H_UNSPEC = 0;
constexpr u32 TC_H_ROOT = 0xFFFFFFFF;
constexpr u32 TC_H_INGRESS = 0xFFFFFFF1;
constexpr u32 TC_H_MAJ_MASK = 0xFFFF0000;
constexpr u32 TC_H_MIN_MASK = 0x0000FFFF;
constexpr u32 TC_H_MAJ(u32 h) { return h & TC_H_MAJ_MASK; }
constexpr u32 TC_H_MIN(u32 h) { return h & TC_H_MIN_MASK; }
constexpr u32 TC_H_MAKE(u32 maj, u32 min) { return (maj & TC_H_MAJ_MASK) | (min & TC_H_MIN_MASK); }

// The marker a discipline adds to a success for a packet it dropped itself.
constexpr int NET_XMIT_BYPASS = 0x20000;


struct qdisc {
	int (*enqueue)(skbuff *skb, qdisc *q);
	skbuff *(*dequeue)(qdisc *q);
	u32 flags;
	u32 limit;
	const qdisc_ops *ops;
	qdisc_size_table *size_table;
	list_link list;
	u32 handle;
	u32 parent;
	netdev_tx_queue *tx_queue;
	gnet_rate_est64 rate_estimate;
	void *cpu_basic_counters;
	void *cpu_queue_counters;
	qdisc *run_list_next;
	skbuff *requeue;  // a chain the driver refused, sent first
	unsigned long state;
	skbuff_queue_head queue;  // its length counts every packet held
	qdisc_basic_counters basic_counters;
	unsigned long running;
	qdisc_queue_counters queue_counters;
	rcu_head deferred_free;
	int align_offset;
	atomic_t refcount;
};

// A class walk: classes before skip are only counted; a callback's
// negative result stops the walk.
struct qdisc_class_walker {
	int stop;
	int skip;
	int count;
	int (*fn)(qdisc *q, unsigned long cl, qdisc_class_walker *walker);
};

// The traffic-control message header of the qdisc and class messages.
struct tc_msg_header {
	u8 tcm_family;
	u8 tcm_pad1;
	u16 tcm_pad2;
	s32 tcm_ifindex;
	u32 tcm_handle;
	u32 tcm_parent;
	u32 tcm_info;
};

// Attributes of the qdisc and class messages.
enum qdisc_attr : u16 {
	QDISC_ATTR_UNSPEC,
	QDISC_ATTR_KIND,
	QDISC_ATTR_OPTIONS,
	QDISC_ATTR_STATS,
	QDISC_ATTR_XSTATS,
	QDISC_ATTR_RATE,
	QDISC_ATTR_FCNT,
	QDISC_ATTR_STATS2,
	QDISC_ATTR_STAB,
	QDISC_ATTR_MAX = QDISC_ATTR_STAB,
};
constexpr u16 TCA_OPTIONS = QDISC_ATTR_OPTIONS;


struct qdisc_class_ops {
	netdev_tx_queue *(*queue_for_class)(qdisc *q, void *request);
	int (*graft)(qdisc *q, unsigned long cl, qdisc *child, qdisc **old);
	qdisc *(*child_qdisc)(qdisc *q, unsigned long cl);
	void (*child_length_changed)(qdisc *q, unsigned long cl);
	unsigned long (*find_class)(qdisc *q, u32 classid);
	void (*release_class)(qdisc *q, unsigned long cl);
	int (*change_class)(qdisc *q, u32 classid, u32 parentid, netlink_attr_header **tca, unsigned long *arg);
	int (*delete_class)(qdisc *q, unsigned long cl);
	void (*walk_classes)(qdisc *q, qdisc_class_walker *walker);
	tc_filter **(*filter_chain)(qdisc *q, unsigned long cl);
	unsigned long (*bind_filter)(qdisc *q, unsigned long parent, u32 classid);
	void (*unbind_filter)(qdisc *q, unsigned long cl);
	int (*dump_class)(qdisc *q, unsigned long cl, skbuff *skb, tc_msg_header *tcm);
	int (*dump_class_stats)(qdisc *q, unsigned long cl, stats_dump *d);
};

struct qdisc_ops {
	qdisc_ops *next;
	const qdisc_class_ops *class_ops;
	char id[16];
	int priv_size;
	int (*enqueue)(skbuff *skb, qdisc *q);
	skbuff *(*dequeue)(qdisc *q);
	skbuff *(*peek)(qdisc *q);
	unsigned int (*drop)(qdisc *q);
	int (*init)(qdisc *q, netlink_attr_header *opt);
	void (*reset)(qdisc *q);
	void (*destroy)(qdisc *q);
	int (*change)(qdisc *q, netlink_attr_header *opt);
	void (*attach)(qdisc *q);
	int (*dump)(qdisc *q, skbuff *skb);
	int (*dump_stats)(qdisc *q, stats_dump *d);
	module *owner;
};

// A table of operations with its name filled in, for constant tables.
template <size_t N>
constexpr qdisc_ops qdisc_ops_named(const char (&id)[N])
{
	static_assert(N <= sizeof(qdisc_ops::id));
	qdisc_ops ops = {};
	for (size_t i = 0; i < N; i++)
		ops.id[i] = id[i];
	return ops;
}

extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;
extern const qdisc_ops noop_qdisc_ops;
extern const qdisc_ops noqueue_qdisc_ops;
extern qdisc_ops fq_codel_qdisc_ops;
// The multiqueue root.
extern qdisc_ops mq_qdisc_ops;
extern qdisc_ops pfifo_qdisc_ops;
extern qdisc_ops bfifo_qdisc_ops;
extern qdisc_ops pfifo_head_drop_qdisc_ops;
extern qdisc_ops blackhole_qdisc_ops;

constexpr unsigned int QDISC_ALIGNTO = 64;
constexpr size_t QDISC_ALIGN(size_t len) { return (len + QDISC_ALIGNTO - 1) & ~size_t(QDISC_ALIGNTO - 1); }
// The discipline's private area, at the first 64-byte boundary behind the record.
inline void *qdisc_priv(qdisc *q) { return reinterpret_cast<u8 *>(q) + QDISC_ALIGN(sizeof(qdisc)); }

inline bool qdisc_is_running(const qdisc *q) { return q->running & 1; }
inline bool qdisc_run_begin(qdisc *q)
{
	if (qdisc_is_running(q))
		return false;
	q->running |= 1;
	return true;
}
inline void qdisc_run_end(qdisc *q) { q->running &= ~1UL; }
inline u32 qdisc_qlen(const qdisc *q) { return q->queue.qlen; }
net_device *qdisc_dev(const qdisc *q);

// The scheduler area of a queued buffer's control block: the length the
// discipline accounts (after the size table), two words of the
// classifiers, then the discipline's own part.
struct qdisc_skb_cb {
	u32 pkt_len;
	u16 slave_dev_queue_mapping;
	u16 tc_classid;
	u8 data[20];
};
static_assert(sizeof(qdisc_skb_cb) <= sizeof(skbuff::control_block));
inline qdisc_skb_cb *qdisc_skb_cb_of(skbuff *skb) { return reinterpret_cast<qdisc_skb_cb *>(skb->control_block); }
inline u32 qdisc_pkt_len(skbuff *skb) { return qdisc_skb_cb_of(skb)->pkt_len; }
// A buffer went through q: its length, and its segments for a GSO buffer.
inline void qdisc_bstats_update(qdisc *q, skbuff *skb)
{
	counter64_add(&q->basic_counters.bytes, qdisc_pkt_len(skb));
	q->basic_counters.packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
}

// ---- The scheduler core ------------------------------------------------------------------------

// Transmit codes of enqueue.
int qdisc_noop_enqueue(skbuff *skb, qdisc *q);
skbuff *qdisc_noop_dequeue(qdisc *q);

// A new record for the queue (error pointer -ENOBUFS), holding a reference
// on the queue's device.
qdisc *qdisc_allocate(netdev_tx_queue *txq, const qdisc_ops *ops);
// A record with init run without options, or none.
qdisc *qdisc_create_dflt(netdev_tx_queue *txq, const qdisc_ops *ops, u32 parent);
void qdisc_reset(qdisc *q);
void qdisc_destroy(qdisc *q);

// ---- The registry ------------------------------------------------------------------------------

int register_qdisc(qdisc_ops *ops);
int unregister_qdisc(qdisc_ops *ops);
// The type new devices would get by configuration (net.core.default_qdisc).
extern const qdisc_ops *default_qdisc_ops;
void qdisc_copy_default_name(char *buf, size_t len);
int qdisc_choose_default_by_name(const char *name);
// The device's qdisc with that handle: the root and its list, then the
// ingress queue's; none.
qdisc *qdisc_find_by_handle(net_device *dev, u32 handle);
// Chains a qdisc on (or off) its root's list unless it is a root or sits
// on the ingress queue.
void qdisc_list_add(qdisc *q);
void qdisc_list_del(qdisc *q);

// A fifo child of a classful discipline, and a fifo's limit (0 and no
// change for other types).
int fifo_set_limit(qdisc *q, unsigned int limit);
qdisc *fifo_create_dflt(qdisc *parent, qdisc_ops *ops, unsigned int limit);
qdisc *dev_graft_qdisc(netdev_tx_queue *txq, qdisc *q);
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
void dev_deactivate_list(list_link *head);  // devices through close_link
void dev_scheduler_init(net_device *dev);
void dev_scheduler_shutdown(net_device *dev);
// Whether every transmit queue's active qdisc is noop_qdisc.
bool qdisc_tx_is_noop(const net_device *dev);

// The run loop: moves packets from the qdisc to the driver while the
// queue is open and the budget lasts. Entered with the run mark held.
void qdisc_run_loop(qdisc *q);
// One buffer (or chain) handed straight to the driver with the queue's
// transmit lock: nonzero when more may be sent.
int qdisc_xmit_direct(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, bool validate);
// What the driver's answer ret to the hand-over of skb (what it did not
// take) leaves, with the transmit lock released: the queue's length when
// the driver took everything, the rest requeued otherwise; 0 when the
// queue is stopped. The end of qdisc_xmit_direct and of the empty queue's
// bypass of one buffer.
int qdisc_xmit_result(skbuff *skb, qdisc *q, net_device *dev, netdev_tx_queue *txq, int ret);
// Resets the qdiscs of the queues from index i up.
void qdisc_reset_all_tx_gt(net_device *dev, unsigned int i);
// The requeue slot's packet, filled from dequeue when empty.
skbuff *qdisc_peek_via_requeue(qdisc *q);

// Carrier changes, from any context.
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
// Arms the transmit watchdog when the driver has a timeout handler.
void __netdev_watchdog_up(net_device *dev);
unsigned long dev_trans_start(net_device *dev);

// Shaping rates: the transmission time of L bytes is (L * mult) >> shift ns.
struct psched_ratecfg {
	u64 rate_bytes_ps;
	u32 mult;
	u16 overhead;
	u8 linklayer;
	u8 shift;
};
struct tc_ratespec {
	u8 cell_log;
	u8 linklayer;
	u16 overhead;
	s16 cell_align;
	u16 mpu;
	u32 rate;
};
static_assert(sizeof(tc_ratespec) == 12);
constexpr u8 TC_LINKLAYER_UNAWARE = 0;
constexpr u8 TC_LINKLAYER_ETHERNET = 1;
constexpr u8 TC_LINKLAYER_ATM = 2;
void psched_ratecfg_precompute(psched_ratecfg *r, const tc_ratespec *conf, u64 rate64);

// ---- Services for disciplines ------------------------------------------------------------------

// The 24-byte size specification of a size table.
struct tc_sizespec {
	u8 cell_log;
	u8 size_log;
	s16 cell_align;
	s32 overhead;
	u32 linklayer;
	u32 mpu;
	u32 mtu;
	u32 tsize;
};
static_assert(sizeof(tc_sizespec) == 24);

struct qdisc_size_table {
	rcu_head rcu;
	list_link list;
	tc_sizespec szopts;
	int refcnt;
	u16 data[];
};

// Size-table attributes.
constexpr u16 TCA_STAB_BASE = 1;
constexpr u16 TCA_STAB_DATA = 2;

// Applies the qdisc's size table to the packet's scheduler length.
void qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab);
// The shared table of a size-table attribute (error pointer).
qdisc_size_table *qdisc_size_table_get(const netlink_attr_header *opt);
void qdisc_put_stab(qdisc_size_table *tab);

struct qdisc_rate_table {
	tc_ratespec rate;
	u32 data[256];
	qdisc_rate_table *next;
	int refcnt;
};
qdisc_rate_table *qdisc_get_rtab(tc_ratespec *r, const netlink_attr_header *tab);
void qdisc_put_rtab(qdisc_rate_table *tab);

// A discipline's wake-up timer.
struct qdisc_watchdog {
	hrtimer timer;
	qdisc *q;
};
void qdisc_watchdog_init(qdisc_watchdog *wd, qdisc *q);
void qdisc_watchdog_schedule_ns(qdisc_watchdog *wd, u64 expires, bool throttle);
void qdisc_watchdog_cancel(qdisc_watchdog *wd);

// A growable hash of a discipline's classes.
struct qdisc_class_common {
	u32 classid;
	hash_list_node hnode;
};
struct qdisc_class_hash {
	hash_list_head *hash;
	u32 hashsize;
	u32 hashmask;
	u32 hashelems;
};
int qdisc_class_hash_init(qdisc_class_hash *clhash);
void qdisc_class_hash_insert(qdisc_class_hash *clhash, qdisc_class_common *cl);
void qdisc_class_hash_remove(qdisc_class_hash *clhash, qdisc_class_common *cl);
void qdisc_class_hash_grow(qdisc *q, qdisc_class_hash *clhash);
void qdisc_class_hash_destroy(qdisc_class_hash *clhash);

// n packets left q's tree (dropped when n > 0): the ancestors learn it.
void qdisc_tree_decrease_qlen(qdisc *q, int n);
void qdisc_warn_nonwc(const char *txt, qdisc *q);
// -ELOOP when p is below q or the tree is deeper than 7.
int qdisc_check_loop(qdisc *q, qdisc *p, int depth);

// Classifiers (none is built in; filter modules supply them).
struct tcf_result {
	unsigned long class_ref;
	u32 classid;
};
struct tcf_proto_ops {
	bool (*destroy)(tc_filter *tp, bool force);
	module *owner;
};
struct tc_filter {
	tc_filter *next;
	int (*classify)(skbuff *skb, const tc_filter *tp, tcf_result *res);
	be16 protocol;
	const tcf_proto_ops *ops;
	rcu_head rcu;
};
int tc_classify(skbuff *skb, const tc_filter *tp, tcf_result *res);
int tc_classify_compat(skbuff *skb, const tc_filter *tp, tcf_result *res);
void tcf_destroy_chain(tc_filter **fl);

}  // namespace quarn
