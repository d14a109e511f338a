// Services that queueing disciplines share: packet-size tables, rate
// tables, the per-discipline wake-up timer, the growable class hash,
// queue-length propagation up a qdisc tree, the non-work-conserving
// warning, the graft loop check and the classifier chains.
//
// Table lists and class hashes change under RTNL; size-table references
// are dropped with bottom halves off.
#define QUARN_NET_FILE "net/sched/sch_services.cpp"

#include "err.h"
#include "errno.h"
#include "gfp.h"
#include "interrupt.h"
#include "module.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "netlink_attr.h"
#include "page.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "hrtimer.h"

namespace quarn {

// ---- Size tables -------------------------------------------------------------------------------

namespace {

// Keeps shared tables, timers, hashes and tree walks that individual disciplines call into. Size
// and rate tables are looked up by content first, so identical requests share one counted copy
// that goes away with its last reference. The tree helpers move in opposite directions:
// queue-length changes climb through parent handles, while the loop check descends through class
// walks. Classification runs along a linked filter chain until a filter gives a verdict.
LIST_HEAD(qdisc_stab_list);

const netlink_attr_policy stab_policy[TCA_STAB_DATA + 1] = {
	{},
	{attr_policy_unspec, sizeof(tc_sizespec)},
	{attr_policy_binary, 0},
};

void stab_free_rcu(rcu_head *head) { kfree(container_of(head, &qdisc_size_table::rcu)); }

}  // namespace

// Computes the length a packet is charged for, stored in its control block and never below 1. The
// overhead is added even when there is no table, that is, when tsize is 0.
void qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab)
{
	const tc_sizespec *s = &stab->szopts;
	int len = static_cast<int>(skb->len) + s->overhead;
	if (s->tsize) {
		int slot = len + s->cell_align;
		// A negative alignment or overhead could push the slot below zero, and the unsigned shift
		// would then yield a huge index.
		if (slot < 0)
			slot = 0;
		// Cells past the table's end are extrapolated from its last entry. With tsize 512 and
		// cell_log 3, slot 5000 is cell 625, so the length is data[511] * 1 + data[113], before
		// the size_log shift.
		unsigned int cell = static_cast<unsigned int>(slot) >> s->cell_log;
		if (cell < s->tsize)
			len = stab->data[cell];
		else
			len = static_cast<int>(stab->data[s->tsize - 1] * (cell / s->tsize) + stab->data[cell % s->tsize]);
		len <<= s->size_log;
	}
	qdisc_skb_cb_of(skb)->pkt_len = len < 1 ? 1 : static_cast<u32>(len);
}

// Returns a table holding one reference for the caller, to be dropped with qdisc_put_stab, or an
// error pointer, never null. With tsize 0 a data attribute is ignored.
qdisc_size_table *qdisc_size_table_get(const netlink_attr_header *opt)
{
	netlink_attr_header *tb[TCA_STAB_DATA + 1];
	int err = nla_parse(tb, TCA_STAB_DATA, static_cast<netlink_attr_header *>(nla_data(opt)), nla_len(opt),
			    stab_policy);
	if (err < 0)
		return ERR_PTR<qdisc_size_table>(err);
	if (!tb[TCA_STAB_BASE])
		return ERR_PTR<qdisc_size_table>(-EINVAL);
	const auto *s = static_cast<const tc_sizespec *>(nla_data(tb[TCA_STAB_BASE]));
	const u16 *tab = nullptr;
	if (s->tsize > 0) {
		// In 64 bits: a count near 2^31 must not wrap to the length of a
		// short attribute.
		if (!tb[TCA_STAB_DATA] || static_cast<u64>(nla_len(tb[TCA_STAB_DATA])) != u64(s->tsize) * sizeof(u16))
			return ERR_PTR<qdisc_size_table>(-EINVAL);
		tab = static_cast<const u16 *>(nla_data(tb[TCA_STAB_DATA]));
	}
	list_link *pos;
	list_for_each(pos, &qdisc_stab_list) {
		qdisc_size_table *stab = container_of(pos, &qdisc_size_table::list);
		// Both the parameters and the data must match before a table is shared, since its users
		// read the same copy.
		if (memcmp(&stab->szopts, s, sizeof(*s)))
			continue;
		if (s->tsize > 0 && memcmp(stab->data, tab, s->tsize * sizeof(u16)))
			continue;
		stab->refcnt++;
		return stab;
	}
	auto *stab = static_cast<qdisc_size_table *>(kmalloc(sizeof(qdisc_size_table) + s->tsize * sizeof(u16), GFP_KERNEL));
	if (!stab)
		return ERR_PTR<qdisc_size_table>(-ENOMEM);
	stab->refcnt = 1;
	stab->szopts = *s;
	if (s->tsize > 0)
		memcpy(stab->data, tab, s->tsize * sizeof(u16));
	list_add_tail(&stab->list, &qdisc_stab_list);
	return stab;
}

void qdisc_put_stab(qdisc_size_table *tab)
{
	if (!tab)
		return;
	local_bh_disable();
	if (--tab->refcnt == 0) {
		list_del(&tab->list);
		// The table leaves the list at once, so no new lookup finds it, but its memory stays until
		// the RCU grace period ends because packet paths may still be reading it.
		call_rcu_bh(&tab->rcu, stab_free_rcu);
	}
	local_bh_enable();
}

// ---- Rate tables -------------------------------------------------------------------------------

namespace {

constexpr int TC_RTAB_SIZE = 1024;

qdisc_rate_table *qdisc_rtab_list;

// An unaware link layer told apart by the table: ATM cells are 48 bytes,
// so neighbouring sizes within a cell cost the same.
u8 detect_linklayer(const tc_ratespec *r, const u32 *rtab)
{
	// Rounds mpu up to a multiple of 48, then takes the next multiple as the end of that cell.
	// With mpu 0 and cell_log 3, low is 0 and high is 48, so entries 0 and 5 are compared; equal
	// costs mean ATM.
	unsigned int low = (r->mpu + 47) / 48 * 48;
	unsigned int high = (low + 1 + 47) / 48 * 48;
	unsigned int cell_low = low >> r->cell_log;
	int cell_high = static_cast<int>(high >> r->cell_log) - 1;
	// Above 12,500,000 bytes per second, or when the first entry is 0, the costs are too coarse to
	// compare, so Ethernet is assumed.
	if (r->rate > 100000000 / 8 || rtab[0] == 0)
		return TC_LINKLAYER_ETHERNET;
	// The comparison needs two different entries, and the upper one must lie inside the table:
	// 1024 bytes hold 256 entries of 32 bits.
	if (cell_high > static_cast<int>(cell_low) && cell_high < 256 && rtab[cell_low] == rtab[cell_high])
		return TC_LINKLAYER_ATM;
	return TC_LINKLAYER_ETHERNET;
}

}  // namespace

// Returns a shared or new table with a reference for the caller, to be dropped with
// qdisc_put_rtab. Null stands for bad parameters and for lack of memory alike.
qdisc_rate_table *qdisc_get_rtab(tc_ratespec *r, const netlink_attr_header *tab)
{
	if (!tab || !r->rate || !r->cell_log || nla_len(tab) != TC_RTAB_SIZE)
		return nullptr;
	for (qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
		if (!memcmp(&rtab->rate, r, sizeof(*r)) && !memcmp(rtab->data, nla_data(tab), TC_RTAB_SIZE)) {
			rtab->refcnt++;
			return rtab;
		}
	}
	auto *rtab = static_cast<qdisc_rate_table *>(kmalloc(sizeof(qdisc_rate_table), GFP_KERNEL));
	if (!rtab)
		return nullptr;
	// The spec is stored before link-layer detection, which writes only to the caller's copy. A
	// later request with the same unaware spec and data therefore still matches this entry.
	rtab->rate = *r;
	rtab->refcnt = 1;
	memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
	if (r->linklayer == TC_LINKLAYER_UNAWARE)
		r->linklayer = detect_linklayer(r, rtab->data);
	rtab->next = qdisc_rtab_list;
	qdisc_rtab_list = rtab;
	return rtab;
}

// Walks the links rather than the entries, so removing the head needs no special case.
void qdisc_put_rtab(qdisc_rate_table *tab)
{
	if (!tab || --tab->refcnt)
		return;
	for (qdisc_rate_table **link = &qdisc_rtab_list; *link; link = &(*link)->next) {
		if (*link == tab) {
			*link = tab->next;
			kfree(tab);
			return;
		}
	}
}

// ---- The discipline wake-up timer ---------------------------------------------------------------

namespace {

// Clears the throttled bit before scheduling, so the qdisc no longer counts as throttled when it
// runs. What gets scheduled is the queue's active root qdisc, since wd->q may sit deeper in the
// tree.
int qdisc_watchdog_wake(hrtimer *timer)
{
	qdisc_watchdog *wd = container_of(timer, &qdisc_watchdog::timer);
	clear_bit(QDISC_STATE_THROTTLED, &wd->q->state);
	__netif_schedule(wd->q->tx_queue->qdisc);
	return HRTIMER_NORESTART;
}

}  // namespace

void qdisc_watchdog_init(qdisc_watchdog *wd, qdisc *q)
{
	hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED);
	wd->timer.function = qdisc_watchdog_wake;
	wd->q = q;
}

// The expiry is an absolute time in nanoseconds on the monotonic clock, not a delay.
void qdisc_watchdog_schedule_ns(qdisc_watchdog *wd, u64 expires, bool throttle)
{
	// A deactivated root must not be woken again, so no timer is armed for it.
	if (test_bit(QDISC_STATE_DEACTIVATED, &wd->q->tx_queue->standby_qdisc->state))
		return;
	// The bit is set before the timer starts; with an expiry already past, the callback could
	// otherwise clear it first and leave the qdisc marked throttled.
	if (throttle)
		set_bit(QDISC_STATE_THROTTLED, &wd->q->state);
	hrtimer_start(&wd->timer, static_cast<ktime>(expires), HRTIMER_MODE_ABS | HRTIMER_MODE_PINNED);
}

void qdisc_watchdog_cancel(qdisc_watchdog *wd)
{
	// hrtimer_cancel waits for a running callback, so the bit is cleared with no wake-up still in
	// progress.
	hrtimer_cancel(&wd->timer);
	clear_bit(QDISC_STATE_THROTTLED, &wd->q->state);
}

// ---- Class hashes ------------------------------------------------------------------------------

namespace {

// Folds higher bits into the low ones that the mask keeps. Class ids 0x10010 and 0x10020 both end
// in zero bits, yet with mask 3 they land in buckets 1 and 2. The mask must be a power of two
// minus one.
u32 qdisc_class_hashfn(u32 id, u32 mask)
{
	id ^= id >> 8;
	id ^= id >> 4;
	return id & mask;
}

// Finds the smallest power-of-two block of pages that covers size; three pages need order 2.
unsigned int pages_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

hash_list_head *qdisc_class_hash_alloc(u32 n)
{
	size_t size = n * sizeof(hash_list_head);
	void *h;
	if (size <= PAGE_SIZE)
		h = kmalloc(size, GFP_KERNEL);
	else
		h = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, pages_order(size)));
	auto *heads = static_cast<hash_list_head *>(h);
	if (heads)
		for (u32 i = 0; i < n; i++)
			heads[i].first = nullptr;
	return heads;
}

// n must be the count used for allocation, because the size decides between kfree and free_pages
// and sets the page order.
void qdisc_class_hash_free(hash_list_head *h, u32 n)
{
	size_t size = n * sizeof(hash_list_head);
	if (size <= PAGE_SIZE)
		kfree(h);
	else
		free_pages(reinterpret_cast<unsigned long>(h), pages_order(size));
}

}  // namespace

int qdisc_class_hash_init(qdisc_class_hash *clhash)
{
	constexpr u32 size = 4;
	clhash->hash = qdisc_class_hash_alloc(size);
	if (!clhash->hash)
		return -ENOMEM;
	clhash->hashsize = size;
	clhash->hashmask = size - 1;
	clhash->hashelems = 0;
	return 0;
}

void qdisc_class_hash_insert(qdisc_class_hash *clhash, qdisc_class_common *cl)
{
	INIT_HLIST_NODE(&cl->hnode);
	hlist_add_head(&cl->hnode, &clhash->hash[qdisc_class_hashfn(cl->classid, clhash->hashmask)]);
	clhash->hashelems++;
}

void qdisc_class_hash_remove(qdisc_class_hash *clhash, qdisc_class_common *cl)
{
	hlist_del(&cl->hnode);
	clhash->hashelems--;
}

// Doubles the table once it is more than three quarters full: with 4 buckets, 3 classes stay put
// and a fourth leads to 8. If memory runs out the old table stays in use, with longer chains but
// correct lookups.
void qdisc_class_hash_grow(qdisc *, qdisc_class_hash *clhash)
{
	if (clhash->hashelems * 4 <= clhash->hashsize * 3)
		return;
	u32 nsize = clhash->hashsize * 2;
	u32 nmask = nsize - 1;
	// Allocated before bottom halves are disabled, because GFP_KERNEL may sleep.
	hash_list_head *nhash = qdisc_class_hash_alloc(nsize);
	if (!nhash)
		return;
	hash_list_head *ohash = clhash->hash;
	u32 osize = clhash->hashsize;
	ASSERT_RTNL();
	local_bh_disable();
	for (u32 i = 0; i < osize; i++) {
		hash_list_node *pos, *next;
		for (pos = ohash[i].first; pos; pos = next) {
			// The successor is saved first, since adding the node to its new bucket overwrites
			// next.
			next = pos->next;
			qdisc_class_common *cl = container_of(pos, &qdisc_class_common::hnode);
			hlist_add_head(&cl->hnode, &nhash[qdisc_class_hashfn(cl->classid, nmask)]);
		}
	}
	// The array and mask must change together; an old array with the new mask could be indexed
	// past its end.
	clhash->hash = nhash;
	clhash->hashsize = nsize;
	clhash->hashmask = nmask;
	local_bh_enable();
	qdisc_class_hash_free(ohash, osize);
}

// Frees only the bucket array; the classes linked into it belong to the discipline.
void qdisc_class_hash_destroy(qdisc_class_hash *clhash) { qdisc_class_hash_free(clhash->hash, clhash->hashsize); }

// ---- Trees -------------------------------------------------------------------------------------

void qdisc_tree_decrease_qlen(qdisc *q, int n)
{
	// Corrects the ancestors of q after n packets vanished below them; q's own length is not
	// touched here. A negative n adds packets: with -2 each ancestor's length grows by 2 through
	// unsigned wrap and no drops are counted.
	if (n == 0)
		return;
	u32 drops = n > 0 ? static_cast<u32>(n) : 0;
	u32 parentid;
	while ((parentid = q->parent)) {
		if (TC_H_MAJ(parentid) == TC_H_MAJ(TC_H_INGRESS) || (q->flags & QDISC_NO_PARENT))
			return;
		q = qdisc_find_by_handle(qdisc_dev(q), TC_H_MAJ(parentid));
		if (!q)
			return;
		const qdisc_class_ops *cops = q->ops->class_ops;
		// The parent is told before its own length changes, so its callback still sees the old
		// total. The class found for the call is released straight afterwards.
		if (cops && cops->child_length_changed) {
			unsigned long cl = cops->find_class(q, parentid);
			cops->child_length_changed(q, cl);
			cops->release_class(q, cl);
		}
		q->queue.qlen -= static_cast<u32>(n);
		q->queue_counters.drops += drops;
	}
}

void qdisc_warn_nonwc(const char *txt, qdisc *q)
{
	// The flag limits the warning to one per qdisc, which keeps a busy path from flooding the log.
	if (q->flags & QDISC_WARNED_NONWC)
		return;
	pr_warn("%s: %s qdisc %X: is non-work-conserving?\n", txt, q->ops->id, q->handle >> 16);
	q->flags |= QDISC_WARNED_NONWC;
}

namespace {

// Carries the search target and depth through a class walk. The callback receives only w and
// recovers the rest with container_of.
struct check_loop_walker {
	qdisc_class_walker w;
	qdisc *p;
	int depth;
};

int check_loop_fn(qdisc *q, unsigned long cl, qdisc_class_walker *w)
{
	auto *arg = container_of(w, &check_loop_walker::w);
	qdisc *leaf = q->ops->class_ops->child_qdisc(q, cl);
	if (leaf) {
		// The depth limit also ends cycles that do not pass through p. Starting from 0, a child
		// found at depth 8 is refused even if there is no loop.
		if (leaf == arg->p || arg->depth > 7)
			return -ELOOP;
		return qdisc_check_loop(leaf, arg->p, arg->depth + 1);
	}
	return 0;
}

}  // namespace

// Looks for p among the qdiscs below q, recursing through check_loop_fn; q itself is not compared
// with p. Errors come back through w.stop, so each walk_classes must set it when the callback
// returns a negative value, as mq_walk does.
int qdisc_check_loop(qdisc *q, qdisc *p, int depth)
{
	const qdisc_class_ops *cops = q->ops->class_ops;
	if (!cops)
		return 0;
	check_loop_walker arg = {{0, 0, 0, check_loop_fn}, p, depth};
	cops->walk_classes(q, &arg.w);
	return arg.w.stop ? -ELOOP : 0;
}

// ---- Classifiers -------------------------------------------------------------------------------

int tc_classify_compat(skbuff *skb, const tc_filter *tp, tcf_result *res)
{
	// For a packet with a tag held in the skb, filters are matched against the tag's protocol, not
	// that of the payload.
	be16 protocol = skb_vlan_tag_present(skb) ? skb->vlan_protocol : skb->protocol;
	for (; tp; tp = tp->next) {
		if (tp->protocol != protocol && tp->protocol != ETH_P_ALL)
			continue;
		int err = tp->classify(skb, tp, res);
		// Zero or more is a verdict and ends the search; a negative result passes the packet to
		// the next filter. The function returns -1 when none decides, which includes an empty
		// chain.
		if (err >= 0)
			return err;
	}
	return -1;
}

int tc_classify(skbuff *skb, const tc_filter *tp, tcf_result *res) { return tc_classify_compat(skb, tp, res); }

namespace {

void tcf_free_rcu(rcu_head *head) { kfree(container_of(head, &tc_filter::rcu)); }

}  // namespace

void tcf_destroy_chain(tc_filter **fl)
{
	tc_filter *tp;
	// Each filter is unlinked before it is destroyed, so the head never points at one being torn
	// down, and the chain ends up empty.
	while ((tp = *fl)) {
		*fl = tp->next;
		if (tp->ops->destroy(tp, true)) {
			module_put(tp->ops->owner);
			// Freeing waits for an RCU grace period. The callback belongs to this code, not to the
			// filter's module, so it does not depend on the reference just dropped.
			call_rcu_sched(&tp->rcu, tcf_free_rcu);
		}
	}
}

}  // namespace quarn
