// fq_codel, the default queueing discipline: packets are spread over
// flows by a perturbed hash of their addresses and ports, flows are served
// by deficit round robin with a byte quantum (new flows first), and each
// flow runs the CoDel controller, which drops or ECN-marks packets once
// they have waited longer than the target for a whole interval. Over the
// packet limit the flow with the most bytes loses its head.
//
// Time is the monotonic clock in units of 1024 ns, 32 bits wide, compared
// by signed difference. The square root of CoDel's control law is never
// computed: one Newton step per count change keeps its inverse.
#define QUARN_NET_FILE "net/sched/sch_fq_codel.cpp"

#include "errno.h"
#include "interrupt.h"
#include "jhash.h"
#include "net/flow_dissector.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net/sch_generic.h"
#include "netlink_attr.h"
#include "prandom.h"
#include "slab.h"
#include "string.h"
#include "timekeeping.h"
#include "vmalloc.h"

namespace quarn {

namespace {

// ---- CoDel -------------------------------------------------------------------------------------

using codel_time = u32;
using codel_tdiff = s32;
// Shifting nanoseconds right by 10 divides by 1024 without a division on the packet path.
constexpr unsigned int CODEL_SHIFT = 10;
constexpr unsigned int REC_INV_SQRT_SHIFT = 16;

codel_time codel_get_time() { return static_cast<codel_time>(ktime_get() >> CODEL_SHIFT); }
// Both conversions round down, so a value may read back one lower: 5000 us becomes 5000000 >> 10 =
// 4882 units, and codel_to_us(4882) gives 4999.
constexpr codel_time us_to_codel(u64 us) { return static_cast<codel_time>((us * 1000) >> CODEL_SHIFT); }
constexpr u32 codel_to_us(codel_time t) { return static_cast<u32>((static_cast<u64>(t) << CODEL_SHIFT) / 1000); }
// The signed difference keeps the order right across a wrap of the 32-bit clock, provided the two
// times lie less than 2^31 units (about 36 minutes) apart.
inline bool codel_time_after(codel_time a, codel_time b) { return static_cast<codel_tdiff>(a - b) > 0; }
inline bool codel_time_before(codel_time a, codel_time b) { return codel_time_after(b, a); }
inline bool codel_time_after_eq(codel_time a, codel_time b) { return static_cast<codel_tdiff>(a - b) >= 0; }

// Times are in clock units, not microseconds; mtu is a whole frame with its link header.
struct codel_settings {
	codel_time target;
	codel_time interval;
	u32 mtu;
	bool ecn;
};

struct codel_counters {
	u32 maxpacket;
	// Drops not yet reported to the ancestors. It is cleared after each qdisc_tree_decrease_qlen,
	// so it is no lifetime total.
	u32 drop_count;
	u32 ecn_mark;
};

struct codel_flow_vars {
	// Drops or marks in the current dropping state; the higher it is, the closer together they
	// come.
	u32 count;
	// The value count had when the dropping state was entered; count minus lastcount tells how far
	// that state went.
	u32 lastcount;
	bool dropping;
	// 1/sqrt(count) as a 16-bit fraction, 0xFFFF standing for nearly 1. It must be stepped
	// whenever count changes.
	u16 rec_inv_sqrt;
	// When the delay will have been above target for a whole interval; 0 means it is not above
	// target now.
	codel_time first_above_time;
	codel_time drop_next;
	codel_time ldelay;
};

// The enqueue time rides in the discipline's part of the control block.
struct codel_skb_cb {
	codel_time enqueue_time;
};
inline codel_skb_cb *codel_cb(skbuff *skb) { return reinterpret_cast<codel_skb_cb *>(qdisc_skb_cb_of(skb)->data); }

// One Newton iteration of 1/sqrt(count), in 16-bit fixed point.
void codel_newton_step(codel_flow_vars *vars)
{
	// Computes x * (3 - count * x * x) / 2 with x widened to 32 fraction bits. From x near 1,
	// count 2 gives about 0.5 (the true value is 0.707), and the next step with count 3 gives
	// about 0.56 (true 0.577), so the estimate closes in as count grows by one.
	u32 invsqrt = static_cast<u32>(vars->rec_inv_sqrt) << REC_INV_SQRT_SHIFT;
	u32 invsqrt2 = static_cast<u32>((static_cast<u64>(invsqrt) * invsqrt) >> 32);
	u64 val = (3ULL << 32) - static_cast<u64>(vars->count) * invsqrt2;
	// Two bits are given up here so that the product below fits in 64 bits; the final shift of 32
	// - 2 + 1 restores them and also does the halving.
	val >>= 2;
	val = (val * invsqrt) >> (32 - 2 + 1);
	vars->rec_inv_sqrt = static_cast<u16>(val >> REC_INV_SQRT_SHIFT);
}

// t + interval / sqrt(count).
codel_time codel_control_law(codel_time t, codel_time interval, u16 rec_inv_sqrt)
{
	// With the default interval of 97656 units, a fraction of 0xFFFF puts the next drop 97654
	// units after t, and 0x8000 puts it 48828 after.
	u32 scale = static_cast<u32>(rec_inv_sqrt) << REC_INV_SQRT_SHIFT;
	return t + static_cast<codel_time>((static_cast<u64>(interval) * scale) >> 32);
}

// Congestion Experienced on an ECN-capable IP packet: true when marked.
bool inet_ecn_set_ce(skbuff *skb)
{
	u8 *nh = skb_network_header(skb);
	if (skb->protocol == ETH_P_IP) {
		// The fixed header must lie inside the linear data before its bytes are read or changed.
		if (nh + 20 > skb->tail)
			return false;
		u8 tos = nh[1];
		u32 ecn = (tos + 1u) & 3;
		// Not-ECT gives 01, ECT(1) 10, ECT(0) 11, CE 00.
		if (!(ecn & 2))
			return !ecn;
		// The checksum moves by the change of the TOS byte: +0xFFFB+ecn
		// in one's complement, on the field as stored.
		u16 stored;
		memcpy(&stored, nh + 10, 2);
		u32 check = stored;
		// ECT(0) to CE raises the TOS byte by 1 and has ecn 3: 0xFFFB + 3 = 0xFFFE, which is -1 in
		// one's complement. ECT(1) raises it by 2 and has ecn 2, giving 0xFFFD, or -2.
		check += static_cast<u16>(host_to_net16(0xFFFB)) + static_cast<u16>(host_to_net16(static_cast<u16>(ecn)));
		// Folds the carry back into the low 16 bits, as one's complement addition requires.
		u16 updated = static_cast<u16>(check + (check >= 0xFFFF));
		memcpy(nh + 10, &updated, 2);
		nh[1] = tos | 3;
		return true;
	}
	if (skb->protocol == ETH_P_IPV6) {
		if (nh + 40 > skb->tail)
			return false;
		// The traffic class straddles bytes 0 and 1: its ECN bits are
		// bits 4 and 5 of byte 1.
		if (!(nh[1] & 0x30))
			return false;
		// Setting both bits turns either ECT codepoint into CE. IPv6 has no header checksum to
		// adjust.
		nh[1] |= 0x30;
		return true;
	}
	return false;
}

// ---- The discipline ----------------------------------------------------------------------------

struct fq_codel_flow_entry {
	// A singly linked queue through skb->next. A null head means empty, and tail is then stale and
	// must not be followed.
	skbuff *head;
	skbuff *tail;
	// Links the flow into new_flows or old_flows; it points to itself while the flow is on
	// neither, which is how enqueue recognises an idle flow.
	list_link flowchain;
	// Bytes the flow may still send in this round. It may go below zero by the last packet, and
	// that debt carries over.
	s32 deficit;
	// Counts ECN marks as well as drops.
	u32 dropped;
	codel_flow_vars cvars;
};

struct fq_codel_private {
	tc_filter *filter_list;
	fq_codel_flow_entry *flows;
	// Bytes queued in each flow, indexed like flows. Their sum matches the qdisc's backlog except
	// between codel_take and codel_over_target.
	u32 *backlogs;
	u32 flows_count;
	// Random per qdisc, so that the mapping of connections to flows differs from one qdisc to the
	// next.
	u32 perturbation;
	u32 quantum;
	codel_settings settings;
	codel_counters counters;
	u32 drop_overlimit;
	u32 new_flow_count;
	list_link new_flows;
	list_link old_flows;
};

enum : u16 {
	FQC_ATTR_TARGET = 1,
	FQC_ATTR_LIMIT = 2,
	FQC_ATTR_INTERVAL = 3,
	FQC_ATTR_ECN = 4,
	FQC_ATTR_FLOWS = 5,
	FQC_ATTR_QUANTUM = 6,
	FQC_ATTR_MAX = FQC_ATTR_QUANTUM,
};

const netlink_attr_policy fq_codel_policy[FQC_ATTR_MAX + 1] = {
	{},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
	{attr_policy_u32, 0},
};

// The statistics blocks of a dump.
struct fq_codel_xstats {
	u32 type;  // 0 the qdisc's, 1 a flow's
	union {
		struct {
			u32 maxpacket;
			u32 drop_overlimit;
			u32 ecn_mark;
			u32 new_flow_count;
			u32 new_flows_len;
			u32 old_flows_len;
		} qdisc_stats;
		struct {
			s32 deficit;
			u32 ldelay;
			u32 count;
			u32 lastcount;
			u32 dropping;
			s32 drop_next;
		} class_stats;
	};
};
// One type word and six 32-bit words, the size of either block: 4 + 24 = 28.
static_assert(sizeof(fq_codel_xstats) == 28);

inline fq_codel_private *fq_priv(qdisc *q) { return static_cast<fq_codel_private *>(qdisc_priv(q)); }

// The device MTU and link header: the bytes of a whole frame.
u32 psched_mtu(const net_device *dev) { return dev->mtu + dev->link_header_len; }

u32 fq_codel_hash(const fq_codel_private *q, skbuff *skb)
{
	// Whatever the dissector filled in counts, even when it gave up.
	flow_dissect_keys keys;
	skb_flow_dissect(skb, &keys);
	// Multiplying by flows_count and keeping the upper 32 bits scales the hash to 0..flows_count-1
	// without a modulo: hash 0x80000000 with 1024 flows gives 512.
	u32 hash = jhash_3words(keys.dst, keys.src ^ keys.ip_proto, keys.ports, q->perturbation);
	return static_cast<u32>((static_cast<u64>(hash) * q->flows_count) >> 32);
}

// The flow index + 1, or 0 when the classifiers refuse the packet.
u32 fq_codel_classify(skbuff *skb, qdisc *sch)
{
	fq_codel_private *q = fq_priv(sch);
	// A priority that names this qdisc's handle and a minor number from 1 to flows_count picks the
	// flow directly, ahead of filters and hash.
	if (TC_H_MAJ(skb->priority) == sch->handle && TC_H_MIN(skb->priority) > 0 &&
	    TC_H_MIN(skb->priority) <= q->flows_count)
		return TC_H_MIN(skb->priority);
	if (!q->filter_list)
		return fq_codel_hash(q, skb) + 1;
	tcf_result res;
	if (tc_classify(skb, q->filter_list, &res) >= 0 && TC_H_MIN(res.classid) <= q->flows_count)
		return TC_H_MIN(res.classid);
	return 0;
}

// The caller must know that the flow is not empty, for head is dereferenced at once. Packet and
// byte counts are left to the caller.
skbuff *dequeue_head(fq_codel_flow_entry *flow)
{
	skbuff *skb = flow->head;
	flow->head = skb->next;
	skb->next = nullptr;
	return skb;
}

void flow_queue_add(fq_codel_flow_entry *flow, skbuff *skb)
{
	if (!flow->head)
		flow->head = skb;
	else
		flow->tail->next = skb;
	flow->tail = skb;
	skb->next = nullptr;
}

void qdisc_drop(skbuff *skb, qdisc *sch)
{
	kfree_skb(skb);
	sch->queue_counters.drops++;
}

// The fattest flow loses its head; its index.
u32 fq_codel_drop_fattest(qdisc *sch)
{
	fq_codel_private *q = fq_priv(sch);
	u32 maxbacklog = 0, idx = 0;
	bool found = false;
	for (u32 i = 0; i < q->flows_count; i++) {
		// found admits the first occupied flow even if its byte count is 0; after that only a
		// strictly larger backlog wins, so ties go to the lowest index.
		if (q->flows[i].head && (!found || q->backlogs[i] > maxbacklog)) {
			maxbacklog = q->backlogs[i];
			idx = i;
			found = true;
		}
	}
	if (!found)
		return idx;
	fq_codel_flow_entry *flow = &q->flows[idx];
	skbuff *skb = dequeue_head(flow);
	u32 len = qdisc_pkt_len(skb);
	q->backlogs[idx] -= len;
	sch->queue.qlen--;
	sch->queue_counters.drops++;
	sch->queue_counters.backlog -= len;
	kfree_skb(skb);
	flow->dropped++;
	return idx;
}

// The drop operation returns bytes, so the length is recovered from the fall in backlog; an empty
// qdisc gives 0.
unsigned int fq_codel_drop_op(qdisc *sch)
{
	u32 before = sch->queue_counters.backlog;
	fq_codel_drop_fattest(sch);
	return before - sch->queue_counters.backlog;
}

int fq_codel_enqueue_packet(skbuff *skb, qdisc *sch)
{
	fq_codel_private *q = fq_priv(sch);
	u32 idx = fq_codel_classify(skb, sch);
	if (idx == 0) {
		sch->queue_counters.drops++;
		kfree_skb(skb);
		return NET_XMIT_SUCCESS | NET_XMIT_BYPASS;
	}
	idx--;
	// Under a long queue a mostly empty buffer gives its memory back.
	if (sch->queue.qlen > 128 && skb->true_size > 2 * (skb->len + 352)) {
		skbuff *copy = skb_copy_expand(skb, static_cast<int>(skb_headroom(skb)), 0, GFP_ATOMIC | GFP_NO_WARN);
		if (copy) {
			consume_skb(skb);
			skb = copy;
		}
	}
	// Stamped after the possible copy, so the buffer that is actually queued carries the time
	// codel_over_target subtracts.
	codel_cb(skb)->enqueue_time = codel_get_time();
	fq_codel_flow_entry *flow = &q->flows[idx];
	flow_queue_add(flow, skb);
	q->backlogs[idx] += qdisc_pkt_len(skb);
	sch->queue_counters.backlog += qdisc_pkt_len(skb);
	// Only an unlinked flow counts as new. One that has just run empty but still sits on old_flows
	// keeps its place and deficit, and so gains no fresh priority by sending again.
	if (list_empty(&flow->flowchain)) {
		list_add_tail(&flow->flowchain, &q->new_flows);
		q->new_flow_count++;
		flow->deficit = static_cast<s32>(q->quantum);
	}
	if (++sch->queue.qlen <= sch->limit)
		return NET_XMIT_SUCCESS;
	q->drop_overlimit++;
	// If this flow lost a packet, CN tells the caller not to count one more. If another flow lost
	// it, success makes the ancestors count the new packet, so they must be told that an old one
	// has gone.
	if (fq_codel_drop_fattest(sch) == idx)
		return NET_XMIT_CN;
	qdisc_tree_decrease_qlen(sch, 1);
	return NET_XMIT_SUCCESS;
}

// A packet taken from a flow for CoDel; the byte backlog goes down in the
// sojourn check.
skbuff *codel_take(qdisc *sch, fq_codel_flow_entry *flow)
{
	if (!flow->head)
		return nullptr;
	fq_codel_private *q = fq_priv(sch);
	skbuff *skb = dequeue_head(flow);
	q->backlogs[flow - q->flows] -= qdisc_pkt_len(skb);
	sch->queue.qlen--;
	return skb;
}

bool codel_over_target(skbuff *skb, qdisc *sch, codel_flow_vars *vars, const codel_settings *params,
		       codel_counters *stats, codel_time now)
{
	// An exhausted flow ends the period above target. Nothing is subtracted, because codel_take
	// removed nothing.
	if (!skb) {
		vars->first_above_time = 0;
		return false;
	}
	vars->ldelay = now - codel_cb(skb)->enqueue_time;
	// Completes the accounting codel_take began, so each packet taken must pass through here
	// exactly once.
	sch->queue_counters.backlog -= qdisc_pkt_len(skb);
	if (qdisc_pkt_len(skb) > stats->maxpacket)
		stats->maxpacket = qdisc_pkt_len(skb);
	if (codel_time_before(vars->ldelay, params->target) || sch->queue_counters.backlog <= params->mtu) {
		// Below target, or no more than one frame queued.
		vars->first_above_time = 0;
		return false;
	}
	// The first packet above target only starts the clock. The answer becomes true once a later
	// packet is still above target more than an interval afterwards.
	if (vars->first_above_time == 0) {
		vars->first_above_time = now + params->interval;
		return false;
	}
	// Any packet below target in between resets the time to 0, so only an unbroken stretch gets
	// here.
	return codel_time_after(now, vars->first_above_time);
}

// Returns the next packet to send from one flow, dropping or marking on the way, or null when the
// flow is empty or its last packets were dropped. While dropping, several packets may go in one
// call if drop_next has fallen behind now; a mark ends the call at once, as the marked packet is
// still delivered.
skbuff *codel_dequeue(qdisc *sch, fq_codel_flow_entry *flow)
{
	fq_codel_private *q = fq_priv(sch);
	const codel_settings *params = &q->settings;
	codel_counters *stats = &q->counters;
	codel_flow_vars *vars = &flow->cvars;
	skbuff *skb = codel_take(sch, flow);
	if (!skb) {
		vars->dropping = false;
		return nullptr;
	}
	codel_time now = codel_get_time();
	bool drop = codel_over_target(skb, sch, vars, params, stats, now);
	if (vars->dropping) {
		if (!drop) {
			// One packet back under target is enough to leave the dropping state; count stays for
			// the resume test below.
			vars->dropping = false;
			return skb;
		}
		while (vars->dropping && codel_time_after_eq(now, vars->drop_next)) {
			vars->count++;
			codel_newton_step(vars);
			flow->dropped++;
			if (params->ecn && inet_ecn_set_ce(skb)) {
				stats->ecn_mark++;
				// The next time is computed from drop_next and not from now, so a late dequeue
				// does not stretch the schedule.
				vars->drop_next = codel_control_law(vars->drop_next, params->interval, vars->rec_inv_sqrt);
				return skb;
			}
			qdisc_drop(skb, sch);
			stats->drop_count++;
			skb = codel_take(sch, flow);
			// The replacement is judged anew. When the flow has run empty, skb is null, the test
			// is false, and the loop ends with null returned.
			if (!codel_over_target(skb, sch, vars, params, stats, now))
				vars->dropping = false;
			else
				vars->drop_next = codel_control_law(vars->drop_next, params->interval, vars->rec_inv_sqrt);
		}
	} else if (drop) {
		flow->dropped++;
		if (params->ecn && inet_ecn_set_ce(skb)) {
			stats->ecn_mark++;
		} else {
			qdisc_drop(skb, sch);
			stats->drop_count++;
			skb = codel_take(sch, flow);
			// Called for its accounting and for the flow's timing; the result is not needed, since
			// the packet is sent either way.
			codel_over_target(skb, sch, vars, params, stats, now);
		}
		vars->dropping = true;
		// Soon after the last drop state, resume near its rate.
		u32 delta = vars->count - vars->lastcount;
		// A state that began at count 1 and reached 9 has delta 8. If its last drop time is less
		// than 16 intervals past (about 1.6 s by default), the new state starts at count 8 instead
		// of 1.
		if (delta > 1 && codel_time_before(now - vars->drop_next, 16 * params->interval)) {
			vars->count = delta;
			codel_newton_step(vars);
		} else {
			vars->count = 1;
			// The largest 16-bit fraction, nearly 1, which is 1/sqrt(1).
			vars->rec_inv_sqrt = 0xFFFF;
		}
		vars->lastcount = vars->count;
		vars->drop_next = codel_control_law(now, params->interval, vars->rec_inv_sqrt);
	}
	return skb;
}

skbuff *fq_codel_dequeue_packet(qdisc *sch)
{
	fq_codel_private *q = fq_priv(sch);
	// Each pass either sends a packet, recharges a flow, or unlinks or demotes an empty one, so
	// the loop ends when both lists are empty.
	for (;;) {
		list_link *head = &q->new_flows;
		if (list_empty(head)) {
			head = &q->old_flows;
			if (list_empty(head))
				return nullptr;
		}
		fq_codel_flow_entry *flow = container_of(head->next, &fq_codel_flow_entry::flowchain);
		// With a quantum of 1514 and packets of 100 bytes, a flow sends 16 packets and stands at
		// -86; it is then recharged to 1428 and goes to the tail of the old flows.
		if (flow->deficit <= 0) {
			flow->deficit += static_cast<s32>(q->quantum);
			list_move_tail(&flow->flowchain, &q->old_flows);
			continue;
		}
		// CoDel charges its drops and marks to the flow as it goes.
		skbuff *skb = codel_dequeue(sch, flow);
		if (!skb) {
			// A new flow that ran empty lets the old ones go first.
			if (head == &q->new_flows && !list_empty(&q->old_flows))
				list_move_tail(&flow->flowchain, &q->old_flows);
			else
				list_del_init(&flow->flowchain);
			continue;
		}
		qdisc_bstats_update(sch, skb);
		flow->deficit -= static_cast<s32>(qdisc_pkt_len(skb));
		// CoDel's drops shortened the queue without the ancestors knowing. While qlen is 0 the
		// report is held back and goes up with a later dequeue.
		if (q->counters.drop_count && sch->queue.qlen) {
			qdisc_tree_decrease_qlen(sch, static_cast<int>(q->counters.drop_count));
			q->counters.drop_count = 0;
		}
		return skb;
	}
}

// Emptying by way of dequeue keeps the lists, backlogs and qlen in step. CoDel may drop some
// packets itself on the way.
void fq_codel_flush(qdisc *sch)
{
	while (skbuff *skb = fq_codel_dequeue_packet(sch))
		kfree_skb(skb);
}

// Used by change and, when options are given, by fq_codel_setup before the flow table exists.
// Attributes that are absent leave their settings as they were.
int fq_codel_apply_options(qdisc *sch, netlink_attr_header *opt)
{
	fq_codel_private *q = fq_priv(sch);
	if (!opt)
		return -EINVAL;
	netlink_attr_header *tb[FQC_ATTR_MAX + 1];
	int err = nla_parse(tb, FQC_ATTR_MAX, static_cast<netlink_attr_header *>(nla_data(opt)), nla_len(opt),
			    fq_codel_policy);
	if (err < 0)
		return err;
	if (tb[FQC_ATTR_FLOWS]) {
		// The number of flows fixes the size of both arrays, so it can be chosen only before they
		// are allocated.
		if (q->flows)
			return -EINVAL;
		u32 flows = nla_get_u32(tb[FQC_ATTR_FLOWS]);
		if (!flows || flows > 65536)
			return -EINVAL;
		q->flows_count = flows;
	}
	ASSERT_RTNL();
	local_bh_disable();
	if (tb[FQC_ATTR_TARGET])
		q->settings.target = us_to_codel(nla_get_u32(tb[FQC_ATTR_TARGET]));
	if (tb[FQC_ATTR_INTERVAL])
		q->settings.interval = us_to_codel(nla_get_u32(tb[FQC_ATTR_INTERVAL]));
	if (tb[FQC_ATTR_LIMIT])
		sch->limit = nla_get_u32(tb[FQC_ATTR_LIMIT]);
	if (tb[FQC_ATTR_ECN])
		q->settings.ecn = nla_get_u32(tb[FQC_ATTR_ECN]) != 0;
	if (tb[FQC_ATTR_QUANTUM]) {
		u32 quantum = nla_get_u32(tb[FQC_ATTR_QUANTUM]);
		// A floor is needed: with a quantum of 0 the deficit would never become positive and the
		// dequeue loop would spin.
		q->quantum = quantum < 256 ? 256 : quantum;
	}
	// A lower limit drops the excess at once, through CoDel.
	while (sch->queue.qlen > sch->limit) {
		skbuff *skb = fq_codel_dequeue_packet(sch);
		if (!skb)
			break;
		kfree_skb(skb);
		// Counted with CoDel's own drops, so that one report below covers both kinds.
		q->counters.drop_count++;
	}
	qdisc_tree_decrease_qlen(sch, static_cast<int>(q->counters.drop_count));
	q->counters.drop_count = 0;
	local_bh_enable();
	return 0;
}

// Falls back to vmalloc when contiguous memory is short, so the result must be released with
// kvfree.
void *fq_codel_alloc_zeroed(size_t size)
{
	void *p = kzalloc(size, GFP_KERNEL | GFP_NO_WARN);
	return p ? p : vzalloc(size);
}

int fq_codel_setup(qdisc *sch, netlink_attr_header *opt)
{
	fq_codel_private *q = fq_priv(sch);
	const net_device *dev = qdisc_dev(sch);
	sch->limit = 1024;
	q->flows_count = 1024;
	q->quantum = psched_mtu(dev);
	q->perturbation = prandom_u32();
	// The lists are set up before any failing return: qdisc_destroy runs reset even after a failed
	// init, and the flush walks them.
	INIT_LIST_HEAD(&q->new_flows);
	INIT_LIST_HEAD(&q->old_flows);
	q->settings.interval = us_to_codel(100000);
	q->settings.target = us_to_codel(5000);
	q->settings.mtu = psched_mtu(dev);
	q->settings.ecn = true;
	q->counters = {};
	if (opt) {
		int err = fq_codel_apply_options(sch, opt);
		if (err)
			return err;
	}
	if (!q->flows) {
		q->flows = static_cast<fq_codel_flow_entry *>(
			fq_codel_alloc_zeroed(q->flows_count * sizeof(fq_codel_flow_entry)));
		q->backlogs = static_cast<u32 *>(fq_codel_alloc_zeroed(q->flows_count * sizeof(u32)));
		if (!q->flows || !q->backlogs) {
			kvfree(q->flows);
			kvfree(q->backlogs);
			// Cleared because the destroy operation still runs after this failure and would free
			// the arrays a second time.
			q->flows = nullptr;
			q->backlogs = nullptr;
			return -ENOMEM;
		}
		for (u32 i = 0; i < q->flows_count; i++)
			INIT_LIST_HEAD(&q->flows[i].flowchain);
	}
	if (sch->limit >= 1)
		sch->flags |= QDISC_CAN_BYPASS;
	else
		sch->flags &= ~QDISC_CAN_BYPASS;
	return 0;
}

void fq_codel_release(qdisc *sch)
{
	fq_codel_private *q = fq_priv(sch);
	tcf_destroy_chain(&q->filter_list);
	kvfree(q->backlogs);
	kvfree(q->flows);
}

int fq_codel_put_options(qdisc *sch, skbuff *skb)
{
	fq_codel_private *q = fq_priv(sch);
	// Remembers where the nest starts. The empty attribute's length is patched at the end to cover
	// its own header and the six values: 4 + 6 * 8 = 52 bytes.
	auto *opts = reinterpret_cast<netlink_attr_header *>(skb->tail);
	if (nla_put(skb, TCA_OPTIONS, 0, nullptr))
		return -1;
	const struct {
		u16 type;
		u32 value;
	} attrs[] = {
		{FQC_ATTR_TARGET, codel_to_us(q->settings.target)},
		{FQC_ATTR_LIMIT, sch->limit},
		{FQC_ATTR_INTERVAL, codel_to_us(q->settings.interval)},
		{FQC_ATTR_ECN, q->settings.ecn},
		{FQC_ATTR_QUANTUM, q->quantum},
		{FQC_ATTR_FLOWS, q->flows_count},
	};
	for (const auto &a : attrs)
		if (nla_put(skb, a.type, sizeof(a.value), &a.value))
			return -1;
	opts->nla_len = static_cast<u16>(skb->tail - reinterpret_cast<u8 *>(opts));
	return static_cast<int>(skb->len);
}

int fq_codel_put_stats(qdisc *sch, stats_dump *d)
{
	fq_codel_private *q = fq_priv(sch);
	fq_codel_xstats st = {};
	st.type = 0;
	st.qdisc_stats.maxpacket = q->counters.maxpacket;
	st.qdisc_stats.drop_overlimit = q->drop_overlimit;
	st.qdisc_stats.ecn_mark = q->counters.ecn_mark;
	st.qdisc_stats.new_flow_count = q->new_flow_count;
	list_link *pos;
	list_for_each(pos, &q->new_flows)
		st.qdisc_stats.new_flows_len++;
	list_for_each(pos, &q->old_flows)
		st.qdisc_stats.old_flows_len++;
	return gnet_stats_copy_app(d, &st, sizeof(st));
}

// ---- Flows as classes --------------------------------------------------------------------------

qdisc *fq_codel_child(qdisc *, unsigned long) { return nullptr; }
// No flow can be looked up by class id; flows show up only through the class walk.
unsigned long fq_codel_find_class(qdisc *, u32) { return 0; }
void fq_codel_release_class(qdisc *, unsigned long) {}

tc_filter **fq_codel_filter_chain(qdisc *sch, unsigned long cl)
{
	// Class 0 stands for the qdisc itself, the one place where filters may be attached.
	return cl ? nullptr : &fq_priv(sch)->filter_list;
}

// A bound classifier may pick a flow, so packets no longer bypass.
unsigned long fq_codel_bind_filter(qdisc *sch, unsigned long, u32)
{
	sch->flags &= ~QDISC_CAN_BYPASS;
	return 0;
}

void fq_codel_unbind_filter(qdisc *, unsigned long) {}

int fq_codel_dump_class(qdisc *, unsigned long cl, skbuff *, tc_msg_header *tcm)
{
	tcm->tcm_handle |= TC_H_MIN(static_cast<u32>(cl));
	return 0;
}

int fq_codel_class_stats(qdisc *sch, unsigned long cl, stats_dump *d)
{
	fq_codel_private *q = fq_priv(sch);
	// Class ids are flow index + 1. An id of 0 wraps to the largest u32 and fails the range test
	// below, leaving the counters at zero.
	u32 idx = static_cast<u32>(cl) - 1;
	qdisc_queue_counters qs = {};
	fq_codel_xstats xstats = {};
	if (idx < q->flows_count) {
		const fq_codel_flow_entry *flow = &q->flows[idx];
		xstats.type = 1;
		xstats.class_stats.deficit = flow->deficit;
		xstats.class_stats.ldelay = codel_to_us(flow->cvars.ldelay);
		xstats.class_stats.count = flow->cvars.count;
		xstats.class_stats.lastcount = flow->cvars.lastcount;
		xstats.class_stats.dropping = flow->cvars.dropping;
		if (flow->cvars.dropping) {
			// Time left until the next drop, negative when it is overdue. The magnitude is
			// converted first and the sign put back, because codel_to_us works on unsigned values.
			codel_tdiff delta = static_cast<codel_tdiff>(flow->cvars.drop_next - codel_get_time());
			xstats.class_stats.drop_next = delta >= 0 ? static_cast<s32>(codel_to_us(static_cast<codel_time>(delta)))
								  : -static_cast<s32>(codel_to_us(static_cast<codel_time>(-delta)));
		}
		for (const skbuff *skb = flow->head; skb; skb = skb->next)
			qs.qlen++;
		qs.backlog = q->backlogs[idx];
		qs.drops = flow->dropped;
	}
	if (gnet_stats_copy_queue(d, nullptr, &qs, qs.qlen) < 0)
		return -1;
	if (idx < q->flows_count)
		return gnet_stats_copy_app(d, &xstats, sizeof(xstats));
	return 0;
}

void fq_codel_class_walk(qdisc *sch, qdisc_class_walker *arg)
{
	fq_codel_private *q = fq_priv(sch);
	if (arg->stop)
		return;
	for (u32 i = 0; i < q->flows_count; i++) {
		// Idle flows are not shown but still counted, so arg->count stays equal to the flow index
		// and an interrupted walk resumes at the right flow.
		if (list_empty(&q->flows[i].flowchain) || arg->count < arg->skip) {
			arg->count++;
			continue;
		}
		if (arg->fn(sch, i + 1, arg) < 0) {
			arg->stop = 1;
			break;
		}
		arg->count++;
	}
}

const qdisc_class_ops fq_codel_class_ops = {
	.queue_for_class = nullptr,
	.graft = nullptr,
	.child_qdisc = fq_codel_child,
	.child_length_changed = nullptr,
	.find_class = fq_codel_find_class,
	.release_class = fq_codel_release_class,
	.change_class = nullptr,
	.delete_class = nullptr,
	.walk_classes = fq_codel_class_walk,
	.filter_chain = fq_codel_filter_chain,
	.bind_filter = fq_codel_bind_filter,
	.unbind_filter = fq_codel_unbind_filter,
	.dump_class = fq_codel_dump_class,
	.dump_class_stats = fq_codel_class_stats,
};

}  // namespace

// Peek goes through the requeue slot, because which packet comes next is known only after CoDel
// has run, and that cannot be undone.
qdisc_ops fq_codel_qdisc_ops = {
	.next = nullptr,
	.class_ops = &fq_codel_class_ops,
	.id = "fq_codel",
	.priv_size = sizeof(fq_codel_private),
	.enqueue = fq_codel_enqueue_packet,
	.dequeue = fq_codel_dequeue_packet,
	.peek = qdisc_peek_via_requeue,
	.drop = fq_codel_drop_op,
	.init = fq_codel_setup,
	.reset = fq_codel_flush,
	.destroy = fq_codel_release,
	.change = fq_codel_apply_options,
	.attach = nullptr,
	.dump = fq_codel_put_options,
	.dump_stats = fq_codel_put_stats,
	.owner = nullptr,
};

}  // namespace quarn
