// Rate estimators: six interval lists (sampling every 62 << i jiffies),
// each with its timer, whose runs turn the counters' growth into an
// exponentially smoothed byte and packet rate; all estimators are also in
// one tree by the address of their counters, where kill and the activity
// check find them.
//
// Lists and the tree change with bottom halves off (the tree lock); the
// timers walk their list in the timer softirq. A killed estimator's
// counters are cleared first, so that a running sample skips it, and it is
// freed after a grace period.
#define QUARN_NET_FILE "net/core/gen_estimator.cpp"

#include "net/gen_stats.h"

#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/rtnetlink.h"
#include "netlink_attr.h"
#include "slab.h"
#include "timer.h"

namespace quarn {

namespace {

constexpr int EST_INTERVALS = 6;
constexpr unsigned long EST_BASE_PERIOD = 62;  // jiffies: a quarter second at 250 Hz

struct est_interval_list {
	wheel_timer timer;
	list_link list;
	bool ready;
};

est_interval_list est_lists[EST_INTERVALS];
rbtree_root est_tree = RB_ROOT;

unsigned long est_period(int i) { return EST_BASE_PERIOD << i; }

void est_sample(rate_estimator *e, int i)
{
	qdisc_basic_counters b;
	__gnet_stats_copy_basic(&b, e->cpu_counters, e->counters);
	u64 brate = (b.bytes - e->prev_bytes) << (7 - i);
	e->prev_bytes = b.bytes;
	e->avg_bps += (brate >> e->smoothing_shift) - (e->avg_bps >> e->smoothing_shift);
	e->rate_out->bps = (e->avg_bps + 0xF) >> 5;

	u32 prate = (b.packets - e->prev_packets) << (12 - i);
	e->prev_packets = b.packets;
	e->avg_pps += (prate >> e->smoothing_shift) - (e->avg_pps >> e->smoothing_shift);
	e->rate_out->pps = (e->avg_pps + 0x1FF) >> 10;
}

void est_timer(unsigned long arg)
{
	int i = static_cast<int>(arg);
	est_interval_list *l = &est_lists[i];
	list_link *pos;
	list_for_each(pos, &l->list) {
		rate_estimator *e = container_of(pos, &rate_estimator::list);
		if (e->counters_lock)
			spin_lock(e->counters_lock);
		if (e->counters)
			est_sample(e, i);
		if (e->counters_lock)
			spin_unlock(e->counters_lock);
	}
	if (!list_empty(&l->list))
		mod_timer(&l->timer, jiffies + est_period(i));
}

void est_tree_insert(rate_estimator *est)
{
	rbtree_node **link = &est_tree.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		const rate_estimator *e = container_of(parent, &rate_estimator::tree_link);
		link = est->counters > e->counters ? &parent->rb_right : &parent->rb_left;
	}
	rbtree_link_node(&est->tree_link, parent, link);
	rb_insert_color(&est->tree_link, &est_tree);
}

rate_estimator *est_tree_find(const qdisc_basic_counters *b, const gnet_rate_est64 *rate)
{
	rbtree_node *p = est_tree.rb_node;
	while (p) {
		rate_estimator *e = container_of(p, &rate_estimator::tree_link);
		if (b > e->counters)
			p = p->rb_right;
		else if (b < e->counters || rate != e->rate_out)
			p = p->rb_left;
		else
			return e;
	}
	return nullptr;
}

void est_free_rcu(rcu_head *head) { kfree(container_of(head, &rate_estimator::rcu_free)); }

}  // namespace

int gen_new_estimator(const qdisc_basic_counters *b, const qdisc_cpu_basic_counters *cpu, gnet_rate_est64 *rate,
		      spinlock_t *lock, const netlink_attr_header *opt)
{
	if (nla_len(opt) < static_cast<int>(sizeof(gnet_estimator_params)))
		return -EINVAL;
	const auto *parm = static_cast<const gnet_estimator_params *>(nla_data(opt));
	if (parm->period_index < -2 || parm->period_index > 3)
		return -EINVAL;
	auto *est = static_cast<rate_estimator *>(kzalloc(sizeof(rate_estimator), GFP_KERNEL));
	if (!est)
		return -ENOBUFS;

	qdisc_basic_counters now;
	__gnet_stats_copy_basic(&now, cpu, b);
	int i = parm->period_index + 2;
	est->counters = b;
	est->cpu_counters = cpu;
	est->rate_out = rate;
	est->counters_lock = lock;
	est->smoothing_shift = parm->smoothing_shift;
	est->prev_bytes = now.bytes;
	est->prev_packets = now.packets;
	// A restarted estimator goes on from the rate already shown.
	est->avg_bps = rate->bps << 5;
	est->avg_pps = static_cast<u32>(rate->pps << 10);

	local_bh_disable();
	est_interval_list *l = &est_lists[i];
	if (!l->ready) {
		INIT_LIST_HEAD(&l->list);
		setup_timer(&l->timer, est_timer, static_cast<unsigned long>(i));
		l->ready = true;
	}
	if (list_empty(&l->list))
		mod_timer(&l->timer, jiffies + est_period(i));
	list_add(&est->list, &l->list);
	est_tree_insert(est);
	local_bh_enable();
	return 0;
}

void gen_kill_estimator(const qdisc_basic_counters *b, const gnet_rate_est64 *rate)
{
	local_bh_disable();
	rate_estimator *e;
	while ((e = est_tree_find(b, rate))) {
		rb_erase(&e->tree_link, &est_tree);
		e->counters = nullptr;
		list_del(&e->list);
		call_rcu(&e->rcu_free, est_free_rcu);
	}
	local_bh_enable();
}

int gen_replace_estimator(const qdisc_basic_counters *b, const qdisc_cpu_basic_counters *cpu, gnet_rate_est64 *rate,
			  spinlock_t *lock, const netlink_attr_header *opt)
{
	gen_kill_estimator(b, rate);
	return gen_new_estimator(b, cpu, rate, lock, opt);
}

bool gen_estimator_active(const qdisc_basic_counters *b, const gnet_rate_est64 *rate)
{
	ASSERT_RTNL();
	local_bh_disable();
	bool found = est_tree_find(b, rate) != nullptr;
	local_bh_enable();
	return found;
}

}  // namespace quarn
