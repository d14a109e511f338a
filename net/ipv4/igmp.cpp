// IGMP on the devices: the joined groups with their interface filters
// (RFC 3376 section 3.2), the hooks the address code calls as devices come
// and go, and the host side of IGMP versions 1 to 3: queries answered
// after a random delay, unsolicited reports on a join, version 2 leaves,
// version 3 state-change reports, and the querier versions that set the
// compatibility mode.
//
// List changes run under RTNL; receive and timers run in softirq context
// and take a group's lock with bottom halves off.
#include "net/igmp.h"

#include "err.h"
#include "errno.h"
#include "interrupt.h"
#include "jiffies.h"
#include "net/arp.h"
#include "net/inetdevice.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/neighbour.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/rtnetlink.h"
#include "prandom.h"
#include "skbuff.h"
#include "slab.h"
#include "string.h"

#define QUARN_NET_FILE "net/ipv4/igmp.cpp"

namespace quarn {

namespace {

constexpr u8 IPPROTO_IGMP = 2;
constexpr unsigned int IGMP_IP_HEADER = 24;  // with the router-alert option

// Bottom halves go off before the lock is taken and come back on after it is dropped. The group
// timer takes the same lock in softirq context, so a timer firing on this CPU while process
// context held it would otherwise spin forever.
void lock_group(ipv4_mc_group *im)
{
	local_bh_disable();
	spin_lock(&im->lock);
}
void unlock_group(ipv4_mc_group *im)
{
	spin_unlock(&im->lock);
	local_bh_enable();
}

// A mr_qrv of 0 means no value has been stored, so the sysctl stands in. The result is the number
// of times a version 3 change is repeated.
u8 robustness(const in_device *idev) { return idev->mr_qrv ? idev->mr_qrv : static_cast<u8>(sysctl_igmp_qrv); }

void group_free_rcu(rcu_head *head) { kfree(container_of(head, &ipv4_mc_group::rcu)); }

void free_source_list(ipv4_mc_source *psf)
{
	while (psf) {
		ipv4_mc_source *next = psf->next;
		kfree(psf);
		psf = next;
	}
}

void group_hold(ipv4_mc_group *im) { atomic_inc(&im->refcnt); }

}  // namespace

// mr_v1_seen and mr_v2_seen are expiry times, set ahead of jiffies by heard_query, so the current
// jiffies goes along to judge them. The mode is worked out on every call and can differ between
// two calls; callers that branch on it twice should keep the first result.
int igmp_version(const in_device *idev)
{
	return igmp_compat_mode(ipv4_devconf_get(ipv4_devconf_all(dev_net(idev->dev)), IPV4_DEVCONF_FORCE_IGMP_VERSION),
				in_dev_conf(idev, IPV4_DEVCONF_FORCE_IGMP_VERSION), idev->mr_v1_seen, idev->mr_v2_seen,
				jiffies);
}

unsigned long igmp_unsolicited_interval(const in_device *idev)
{
	int ms = igmp_version(idev) == 3 ? in_dev_conf(idev, IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL)
					 : in_dev_conf(idev, IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL);
	// A negative setting counts as 0, and a result of 0 ticks becomes 1, so callers get a usable
	// nonzero bound for the random delay.
	unsigned long ticks = msecs_to_jiffies(static_cast<unsigned int>(ms > 0 ? ms : 0));
	return ticks ? ticks : 1;
}

// Drops one reference: the group list holds one and a pending timer holds another. The last put
// releases the device reference taken in ip_mc_inc_group, and the memory waits for a grace period
// because RCU readers may still be standing on the group.
void ip_mc_group_put(ipv4_mc_group *im)
{
	if (atomic_dec_and_test(&im->refcnt)) {
		in_dev_put(im->idev);
		call_rcu(&im->rcu, group_free_rcu);
	}
}

// ---- Timers -----------------------------------------------------------------------------------------

void igmp_group_timer_stop(ipv4_mc_group *im)
{
	lock_group(im);
	im->unsolicited = 0;
	// del_timer tells whether the timer was pending, and only a pending timer owns a reference. If
	// the handler is already running it drops that reference itself, so dropping it here too would
	// count twice.
	if (del_timer(&im->timer))
		atomic_dec(&im->refcnt);  // the list still holds one
	im->timer_running = 0;
	// Clearing reporter means a later version 2 leave stays silent; igmp_group_withdraw therefore
	// reads the flag before calling this.
	im->reporter = 0;
	unlock_group(im);
}

// Under the group lock.
static void group_timer_start_locked(ipv4_mc_group *im, unsigned long max_delay)
{
	im->timer_running = 1;
	// mod_timer returns 0 when the timer was idle, so a reference is taken only then. Rearming a
	// pending timer keeps the one it already has.
	if (!mod_timer(&im->timer, igmp_timer_expiry(jiffies, prandom_u32(), max_delay)))
		group_hold(im);
}

void igmp_group_timer_start(ipv4_mc_group *im, unsigned long max_delay)
{
	lock_group(im);
	group_timer_start_locked(im, max_delay);
	unlock_group(im);
}

static void general_query_timer_start(in_device *idev, unsigned long max_delay)
{
	idev->mr_gq_running = 1;
	if (!mod_timer(&idev->mr_gq_timer, igmp_timer_expiry(jiffies, prandom_u32(), max_delay ? max_delay : 1)))
		in_dev_hold(idev);
}

// The pending timer owns a device reference, taken only when it was idle. Whoever cancels it with
// del_timer must call in_dev_put, as heard_query and ip_mc_device_down do; otherwise
// igmp_change_timer does.
void igmp_change_timer_start(in_device *idev, unsigned long max_delay)
{
	if (!mod_timer(&idev->mr_ifc_timer, igmp_timer_expiry(jiffies, prandom_u32(), max_delay)))
		in_dev_hold(idev);
}

// Restarts a group's timer for a query unless it is due sooner anyway.
static void group_timer_modify(ipv4_mc_group *im, unsigned long max_delay)
{
	lock_group(im);
	// The answer to the query takes the place of any unsolicited repeats still owed.
	im->unsolicited = 0;
	if (del_timer(&im->timer)) {
		// The signed difference survives a wrap of jiffies. With max_delay 100, a timer due in 30
		// ticks is put back unchanged and keeps its reference, while one due in 200 is redrawn
		// within the new limit.
		if (static_cast<long>(im->timer.expires - jiffies) < static_cast<long>(max_delay)) {
			add_timer(&im->timer);
			im->timer_running = 1;
			unlock_group(im);
			return;
		}
		// The cancelled timer's reference goes away here and group_timer_start_locked takes a new
		// one. A plain decrement is enough because the list still holds the group.
		atomic_dec(&im->refcnt);
	}
	group_timer_start_locked(im, max_delay);
	unlock_group(im);
}

// ---- Version 3 reports ----------------------------------------------------------------------------

namespace {

// Decides whether a source belongs in a record of the given type. gdeleted is set for groups on
// the tomb list, sdeleted when the caller walks the departed list instead of the current one.
bool source_selected(const ipv4_mc_group *pmc, const ipv4_mc_source *psf, int type, bool gdeleted, bool sdeleted)
{
	switch (type) {
	case IGMPV3_MODE_IS_INCLUDE:
	case IGMPV3_MODE_IS_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		// While answering a query that named sources, only the sources it marked are reported.
		if (pmc->query_marked && !psf->query_marked)
			return false;
		if (pmc->mode == MCAST_INCLUDE)
			return true;
		if (psf->count[MCAST_INCLUDE])
			return type == IGMPV3_MODE_IS_INCLUDE;
		// A source is excluded for the interface only if every exclude-mode user excludes it. With
		// two such users and a count of 1, one of them still wants the traffic, so the source is
		// left out.
		return psf->count[MCAST_EXCLUDE] == pmc->filter_users[MCAST_EXCLUDE];
	case IGMPV3_CHANGE_TO_INCLUDE:
		return !gdeleted && !sdeleted && psf->count[MCAST_INCLUDE] != 0;
	case IGMPV3_CHANGE_TO_EXCLUDE:
		if (gdeleted || sdeleted)
			return false;
		if (!pmc->filter_users[MCAST_EXCLUDE] || psf->count[MCAST_INCLUDE])
			return false;
		return psf->count[MCAST_EXCLUDE] == pmc->filter_users[MCAST_EXCLUDE];
	case IGMPV3_ALLOW_NEW_SOURCES:
		if (gdeleted || !psf->retransmit)
			return false;
		// In include mode this picks current sources (true ^ false); in exclude mode it picks
		// departed ones (false ^ true), since a source no longer excluded is newly allowed.
		return (pmc->mode == MCAST_INCLUDE) ^ sdeleted;
	case IGMPV3_BLOCK_OLD_SOURCES:
		// The mirror case: a deleted include-mode group blocks all it had, a live one blocks only
		// departed sources. In exclude mode the current sources are the blocked ones.
		if (pmc->mode == MCAST_INCLUDE)
			return gdeleted || (psf->retransmit && sdeleted);
		return psf->retransmit && !gdeleted && !sdeleted;
	}
	return false;
}

int selected_count(const ipv4_mc_group *pmc, int type, bool gdeleted, bool sdeleted)
{
	int n = 0;
	for (const ipv4_mc_source *psf = pmc->sources; psf; psf = psf->next)
		if (source_selected(pmc, psf, type, gdeleted, sdeleted))
			n++;
	return n;
}

// Free room of a report packet: reports never exceed the device MTU, nor
// the buffer, which is smaller when memory was short at its allocation.
int report_room(const skbuff *skb)
{
	// With an MTU of 1500 and the 24-byte IP header plus 8-byte report header in place, 1468 bytes
	// remain: one 8-byte record header and up to 365 sources.
	int mtu_room = static_cast<int>(skb->dev->mtu) - static_cast<int>(skb->len);
	int buffer_room = skb_tailroom(skb) - static_cast<int>(skb->dev->extra_tailroom);
	return mtu_room < buffer_room ? mtu_room : buffer_room;
}

void fill_ip_header(skbuff *skb, be32 saddr, be32 daddr)
{
	skb_reset_network_header(skb);
	auto *iph = reinterpret_cast<ipv4_header *>(skb_put(skb, IGMP_IP_HEADER));
	// Version 4 with a header of 6 words, 6 * 4 = 24 bytes, which must agree with IGMP_IP_HEADER
	// and the four option bytes below.
	iph->version_ihl = 0x46;
	iph->tos = 0xC0;
	iph->total_len = 0;
	iph->id = 0;
	iph->frag_off = host_to_net16(0x4000);
	// A TTL of 1 keeps the message on the local link.
	iph->ttl = 1;
	iph->protocol = IPPROTO_IGMP;
	iph->check = 0;
	iph->saddr = saddr;
	iph->daddr = daddr;
	u8 *opt = reinterpret_cast<u8 *>(iph + 1);
	opt[0] = 0x94;  // router alert
	opt[1] = 4;
	opt[2] = 0;
	opt[3] = 0;
	// report_of, report_send and igmp_send_message all rely on the IGMP message starting right
	// after these 24 bytes.
	skb_set_transport_header(skb, static_cast<int>(IGMP_IP_HEADER));
}

// A packet routed to daddr out of dev with room for size bytes after the
// IP header, or none.
skbuff *igmp_packet_alloc(net_device *dev, be32 daddr, unsigned int size)
{
	// Rounds the link header up past the next multiple of HH_DATA_MOD. If that is 16, a 14-byte
	// header reserves 16 bytes, and one of exactly 16 reserves 32.
	unsigned int hlen = ((dev->link_header_len + dev->extra_headroom) & ~(HH_DATA_MOD - 1)) + HH_DATA_MOD;
	unsigned int tlen = dev->extra_tailroom;
	skbuff *skb;
	for (;;) {
		skb = alloc_skb(size + hlen + tlen, GFP_ATOMIC | __GFP_NOWARN);
		if (skb)
			break;
		// Each failure halves the request until one under 512 has failed. For 1500 the sizes tried
		// are 1500, 750 and 375. A smaller buffer is usable because report_room also checks the
		// tailroom.
		if (size < 512)
			return nullptr;
		size >>= 1;
	}
	skb->priority = 7;
	ipv4_flow_key key = {};
	key.out_ifindex = dev->ifindex;
	key.dst = daddr;
	key.protocol = IPPROTO_IGMP;
	ipv4_route *rt = ip_route_output_key(dev_net(dev), &key);
	if (IS_ERR(rt)) {
		kfree_skb(skb);
		return nullptr;
	}
	skb_dst_set(skb, &rt->head);
	skb->dev = dev;
	skb_reserve(skb, static_cast<int>(hlen));
	// key.src began as zero, so the source address is whatever the route lookup left there. The
	// header can thus be written only after the lookup.
	fill_ip_header(skb, key.src, daddr);
	return skb;
}

skbuff *report_alloc(net_device *dev)
{
	skbuff *skb = igmp_packet_alloc(dev, IGMPV3_ALL_MCR, dev->mtu);
	if (!skb)
		return nullptr;
	auto *rep = reinterpret_cast<igmpv3_report *>(skb_put(skb, sizeof(igmpv3_report)));
	memset(rep, 0, sizeof(*rep));
	rep->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
	return skb;
}

igmpv3_report *report_of(skbuff *skb) { return reinterpret_cast<igmpv3_report *>(skb_transport_header(skb)); }

// The checksum covers everything after the IP header, so it is computed last, when all records and
// their counts are final. The field is zeroed first because it lies within the summed range.
int report_send(skbuff *skb)
{
	igmpv3_report *rep = report_of(skb);
	int len = static_cast<int>(skb->len) - static_cast<int>(IGMP_IP_HEADER);
	rep->csum = 0;
	rep->csum = csum_fold(csum_partial(rep, len, 0));
	return ip_local_out(skb);
}

// Opens a record at the end of the packet, allocating the packet if there is none, and counts it
// in ngrec. Room is not checked here: callers make sure of the 8 bytes first. nsrcs stays 0 until
// the caller knows the number of sources.
igmpv3_grec *add_grec_header(skbuff **skbp, net_device *dev, ipv4_mc_group *pmc, int type)
{
	if (!*skbp) {
		*skbp = report_alloc(dev);
		if (!*skbp)
			return nullptr;
	}
	auto *g = reinterpret_cast<igmpv3_grec *>(skb_put(*skbp, sizeof(igmpv3_grec)));
	g->type = static_cast<u8>(type);
	g->auxwords = 0;
	g->nsrcs = 0;
	g->mca = pmc->group;
	igmpv3_report *rep = report_of(*skbp);
	rep->ngrec = host_to_net16(static_cast<u16>(net_to_host16(rep->ngrec) + 1));
	return g;
}

bool report_has_records(skbuff *skb) { return skb && report_of(skb)->ngrec != 0; }

// Appends group record of type to the chain whose last packet is skb;
// the chain's last packet (possibly a new one), or none.
skbuff *report_add_group(skbuff *skb, ipv4_mc_group *pmc, int type, bool gdeleted, bool sdeleted)
{
	// Membership of the all-hosts group is never reported, here or elsewhere in the reporting
	// paths.
	if (pmc->group == IGMP_ALL_HOSTS)
		return skb;
	net_device *dev = pmc->idev->dev;
	bool is_query = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
	bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
	ipv4_mc_source **psf_list = sdeleted ? &pmc->departed : &pmc->sources;
	igmpv3_grec *pgr = nullptr;
	unsigned int scount = 0;
	if (*psf_list) {
		// An exclude record should stay in one piece, so if it does not fit behind the records
		// already present, that packet goes out first. Ten sources need 8 + 4 * 10 = 48 bytes.
		if (truncate && report_has_records(skb) &&
		    report_room(skb) < 8 + 4 * selected_count(pmc, type, gdeleted, sdeleted)) {
			report_send(skb);
			skb = report_alloc(dev);
		}
		bool first = true;
		ipv4_mc_source *psf_prev = nullptr;
		for (ipv4_mc_source *psf = *psf_list, *next; psf; psf = next) {
			next = psf->next;
			if (!source_selected(pmc, psf, type, gdeleted, sdeleted)) {
				psf_prev = psf;
				continue;
			}
			// The mark is used up by this answer; the next query sets its own.
			if (is_query)
				psf->query_marked = 0;
			// The first source also needs the record header, 8 + 4 = 12 bytes; later ones need
			// only their 4-byte address.
			if (!skb || report_room(skb) < (first ? 12 : 4)) {
				// An exclude list is cut short rather than continued. Each exclude record states
				// the whole filter, so a second one would replace the first instead of adding to
				// it. Include, allow and block lists can go on in a new packet.
				if (truncate && !first)
					break;
				// The finished record gets its count before its packet is sent; afterwards pgr
				// would point into a packet no longer owned here.
				if (pgr)
					pgr->nsrcs = host_to_net16(static_cast<u16>(scount));
				if (skb)
					report_send(skb);
				skb = report_alloc(dev);
				first = true;
				scount = 0;
			}
			if (first) {
				pgr = add_grec_header(&skb, dev, pmc, type);
				if (!pgr)
					return nullptr;
				first = false;
			}
			auto *src = reinterpret_cast<be32 *>(skb_put(skb, 4));
			*src = psf->addr;
			scount++;
			// One repeat has now been written. A source of a deleted group, or one on the departed
			// list, is kept only for these repeats and is unlinked and freed with the last. A
			// current source stays, as the filter still needs it.
			if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->retransmit) {
				psf->retransmit--;
				if ((sdeleted || gdeleted) && !psf->retransmit) {
					if (psf_prev)
						psf_prev->next = psf->next;
					else
						*psf_list = psf->next;
					kfree(psf);
					// psf_prev stays where it is, since the entry after the freed one now follows
					// it.
					continue;
				}
			}
			psf_prev = psf;
		}
	}
	// An allow or block record without sources says nothing and is dropped. A mode record does say
	// something when empty: exclude with no sources means the group is wanted from everyone, and
	// change-to-include with none means it has been left.
	if (!scount) {
		if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES)
			return skb;
		if (pmc->change_count || is_query) {
			if (skb && report_room(skb) < 8) {
				report_send(skb);
				skb = nullptr;
			}
			if (!add_grec_header(&skb, dev, pmc, type))
				return nullptr;
		}
	} else if (pgr) {
		pgr->nsrcs = host_to_net16(static_cast<u16>(scount));
	}
	if (is_query)
		pmc->query_marked = 0;
	return skb;
}

void send_last(skbuff *skb)
{
	if (!skb)
		return;
	if (report_has_records(skb))
		report_send(skb);
	else
		kfree_skb(skb);
}

// Exclude wins as soon as one user is in exclude mode, since that user wants sources an include
// list would not name.
int current_state_type(const ipv4_mc_group *pmc)
{
	return pmc->filter_users[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
}

// The current state of one group, or of every group when pmc is none.
int send_current_state(in_device *idev, ipv4_mc_group *pmc)
{
	skbuff *skb = nullptr;
	if (!pmc) {
		rcu_read_lock();
		for (ipv4_mc_group *im = idev->mc_list; im; im = im->next) {
			if (im->group == IGMP_ALL_HOSTS)
				continue;
			lock_group(im);
			skb = report_add_group(skb, im, current_state_type(im), false, false);
			unlock_group(im);
		}
		rcu_read_unlock();
	} else {
		lock_group(pmc);
		skb = report_add_group(skb, pmc, current_state_type(pmc), false, false);
		unlock_group(pmc);
	}
	if (!skb)
		return 0;
	if (!report_has_records(skb)) {
		kfree_skb(skb);
		return 0;
	}
	return report_send(skb);
}

// Walking by the address of the link lets the head and later entries be unlinked alike; the link
// moves on only when the entry stays.
void clear_zero_retransmit(ipv4_mc_source **list)
{
	while (*list) {
		ipv4_mc_source *psf = *list;
		if (!psf->retransmit) {
			*list = psf->next;
			kfree(psf);
		} else {
			list = &psf->next;
		}
	}
}

// Builds one round of version 3 change reports, first for groups that have been left, then for
// joined ones, all into the same run of packets. Each pass uses up one repeat, and
// igmp_change_timer calls it again until the repeats are spent.
void send_change_report(in_device *idev)
{
	skbuff *skb = nullptr;
	local_bh_disable();
	spin_lock(&idev->mc_tomb_lock);
	ipv4_mc_group **link = &idev->mc_tomb;
	while (*link) {
		ipv4_mc_group *pmc = *link;
		// An include-mode group is left by blocking its sources, current and departed alike. An
		// exclude-mode group is left by a change to include with an empty list.
		if (pmc->mode == MCAST_INCLUDE) {
			skb = report_add_group(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, false);
			skb = report_add_group(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, true, true);
		}
		if (pmc->change_count) {
			if (pmc->mode == MCAST_EXCLUDE)
				skb = report_add_group(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, false, false);
			// After the last repeat, entries with no retransmissions owed are freed, so that the
			// test below can find the tomb empty and release it.
			if (!--pmc->change_count) {
				clear_zero_retransmit(&pmc->departed);
				clear_zero_retransmit(&pmc->sources);
			}
		}
		if (!pmc->change_count && !pmc->departed && !pmc->sources) {
			*link = pmc->next;
			// Tomb entries are walked under mc_tomb_lock and not under RCU, so the memory can be
			// freed at once.
			in_dev_put(pmc->idev);
			kfree(pmc);
		} else {
			link = &pmc->next;
		}
	}
	spin_unlock(&idev->mc_tomb_lock);
	local_bh_enable();

	rcu_read_lock();
	for (ipv4_mc_group *pmc = idev->mc_list; pmc; pmc = pmc->next) {
		lock_group(pmc);
		// The names fit include mode. In exclude mode allow_type holds the block record and
		// block_type the allow record: the first is used for the current sources, the second for
		// the departed.
		int allow_type, block_type;
		if (pmc->filter_users[MCAST_EXCLUDE]) {
			block_type = IGMPV3_ALLOW_NEW_SOURCES;
			allow_type = IGMPV3_BLOCK_OLD_SOURCES;
		} else {
			block_type = IGMPV3_BLOCK_OLD_SOURCES;
			allow_type = IGMPV3_ALLOW_NEW_SOURCES;
		}
		// Exclude mode: current sources are blocked, departed ones allowed.
		skb = report_add_group(skb, pmc, allow_type, false, false);
		skb = report_add_group(skb, pmc, block_type, false, true);
		if (pmc->change_count) {
			skb = report_add_group(skb, pmc,
					       pmc->mode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE
									 : IGMPV3_CHANGE_TO_INCLUDE,
					       false, false);
			// Counted down after the record is written, because report_add_group writes an empty
			// mode-change record only while change_count is nonzero.
			pmc->change_count--;
		}
		unlock_group(pmc);
	}
	rcu_read_unlock();
	send_last(skb);
}

}  // namespace

// ---- Version 1 and 2 messages ---------------------------------------------------------------------

int igmp_send_message(in_device *idev, ipv4_mc_group *im, int type)
{
	if (type == IGMPV3_HOST_MEMBERSHIP_REPORT)
		return send_current_state(idev, im);
	be32 group = im ? im->group : 0;
	be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
	skbuff *skb = igmp_packet_alloc(idev->dev, dst, 32);
	if (!skb)
		return -1;
	auto *ih = reinterpret_cast<igmp_header *>(skb_put(skb, sizeof(igmp_header)));
	ih->type = static_cast<u8>(type);
	ih->code = 0;
	ih->csum = 0;
	ih->group = group;
	ih->csum = csum_fold(csum_partial(ih, sizeof(igmp_header), 0));
	return ip_local_out(skb);
}

static int report_type_of(int mode)
{
	return mode == 1 ? IGMP_HOST_MEMBERSHIP_REPORT
			 : mode == 2 ? IGMPV2_HOST_MEMBERSHIP_REPORT : IGMPV3_HOST_MEMBERSHIP_REPORT;
}

static void igmp_group_timer(unsigned long data)
{
	auto *im = reinterpret_cast<ipv4_mc_group *>(data);
	in_device *idev = im->idev;
	// The plain lock is enough, as timers already run in softirq context.
	spin_lock(&im->lock);
	im->timer_running = 0;
	// Each run uses one unsolicited repeat and rearms. A count of 2 gives three runs: 2 to 1, 1 to
	// 0, and a last one that does not rearm.
	if (im->unsolicited) {
		im->unsolicited--;
		group_timer_start_locked(im, igmp_unsolicited_interval(idev));
	}
	// Remembers that this host reported last, which is what makes a version 2 leave worth sending.
	im->reporter = 1;
	// The lock must be dropped before sending, as a version 3 report takes it again in
	// send_current_state.
	spin_unlock(&im->lock);
	igmp_send_message(idev, im, report_type_of(igmp_version(idev)));
	// Gives back the reference of the run that just ended. If the timer was rearmed above, that
	// took one of its own.
	ip_mc_group_put(im);
}

static void igmp_general_query_timer(unsigned long data)
{
	auto *idev = reinterpret_cast<in_device *>(data);
	idev->mr_gq_running = 0;
	send_current_state(idev, nullptr);
	in_dev_put(idev);
}

static void igmp_change_timer(unsigned long data)
{
	auto *idev = reinterpret_cast<in_device *>(data);
	send_change_report(idev);
	// With a count of 2 the handler runs three times. The first two send the change, as the
	// groups' change_count also began at 2, and the third normally finds nothing left to say.
	if (idev->mr_ifc_count) {
		idev->mr_ifc_count--;
		igmp_change_timer_start(idev, igmp_unsolicited_interval(idev));
	}
	in_dev_put(idev);
}

void igmp_change_event(in_device *idev)
{
	// Only version 3 has state-change reports; in the older modes joins and leaves are sent by the
	// group code.
	if (igmp_version(idev) != 3)
		return;
	idev->mr_ifc_count = robustness(idev);
	igmp_change_timer_start(idev, 1);
}

// ---- Departed groups and sources -------------------------------------------------------------------

static void tomb_add(in_device *idev, ipv4_mc_group *im)
{
	auto *pmc = static_cast<ipv4_mc_group *>(kzalloc(sizeof(ipv4_mc_group), GFP_KERNEL));
	if (!pmc)
		return;
	spin_lock_init(&pmc->lock);
	lock_group(im);
	pmc->idev = im->idev;
	in_dev_hold(idev);
	pmc->group = im->group;
	pmc->change_count = robustness(idev);
	pmc->mode = im->mode;
	// The source lists move over rather than being copied, and im gives them up so they are not
	// freed twice. Exclude mode needs no list, since its leave record is empty.
	if (pmc->mode == MCAST_INCLUDE) {
		pmc->departed = im->departed;
		pmc->sources = im->sources;
		im->departed = nullptr;
		im->sources = nullptr;
		for (ipv4_mc_source *psf = pmc->departed; psf; psf = psf->next)
			psf->retransmit = pmc->change_count;
		for (ipv4_mc_source *psf = pmc->sources; psf; psf = psf->next)
			psf->retransmit = pmc->change_count;
	}
	unlock_group(im);
	local_bh_disable();
	spin_lock(&idev->mc_tomb_lock);
	pmc->next = idev->mc_tomb;
	idev->mc_tomb = pmc;
	spin_unlock(&idev->mc_tomb_lock);
	local_bh_enable();
}

// Called when a group is joined again: a leave still being repeated would contradict the new join.
// The entry is unlinked under the lock and freed after it.
static void tomb_remove(in_device *idev, be32 group)
{
	local_bh_disable();
	spin_lock(&idev->mc_tomb_lock);
	ipv4_mc_group *found = nullptr;
	for (ipv4_mc_group **link = &idev->mc_tomb; *link; link = &(*link)->next) {
		if ((*link)->group == group) {
			found = *link;
			*link = found->next;
			break;
		}
	}
	spin_unlock(&idev->mc_tomb_lock);
	local_bh_enable();
	if (found) {
		free_source_list(found->departed);
		free_source_list(found->sources);
		in_dev_put(found->idev);
		kfree(found);
	}
}

// Drops all pending leave and source-change records. heard_query calls this when an older querier
// appears that cannot read them, and ip_mc_device_down when the device stops. The whole tomb list
// is detached under its lock, so freeing needs none.
static void igmpv3_forget_departed(in_device *idev)
{
	local_bh_disable();
	spin_lock(&idev->mc_tomb_lock);
	ipv4_mc_group *pmc = idev->mc_tomb;
	idev->mc_tomb = nullptr;
	spin_unlock(&idev->mc_tomb_lock);
	local_bh_enable();
	while (pmc) {
		ipv4_mc_group *next = pmc->next;
		free_source_list(pmc->departed);
		free_source_list(pmc->sources);
		in_dev_put(pmc->idev);
		kfree(pmc);
		pmc = next;
	}
	rcu_read_lock();
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next) {
		lock_group(im);
		ipv4_mc_source *psf = im->departed;
		im->departed = nullptr;
		unlock_group(im);
		free_source_list(psf);
	}
	rcu_read_unlock();
}

// ---- Receive --------------------------------------------------------------------------------------

static void heard_report(in_device *idev, be32 group)
{
	if (group == IGMP_ALL_HOSTS)
		return;
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next) {
		if (im->group == group) {
			// Another member has reported the group, so our own pending report is needless.
			igmp_group_timer_stop(im);
			break;
		}
	}
}

// Marks the sources of an include-mode group named by a query; whether
// any was.
static bool mark_queried_sources(ipv4_mc_group *pmc, int nsrcs, const be32 *srcs)
{
	if (pmc->mode == MCAST_EXCLUDE) {
		int excluded = 0;
		for (ipv4_mc_source *psf = pmc->sources; psf; psf = psf->next) {
			if (excluded == nsrcs)
				break;
			// Sources that some exclude-mode user still wants do not count as excluded.
			if (psf->count[MCAST_INCLUDE] || pmc->filter_users[MCAST_EXCLUDE] != psf->count[MCAST_EXCLUDE])
				continue;
			for (int i = 0; i < nsrcs; i++) {
				if (srcs[i] == psf->addr) {
					excluded++;
					break;
				}
			}
		}
		pmc->query_marked = 0;
		return excluded != nsrcs;  // every queried source excluded: no answer
	}
	int marked = 0;
	for (ipv4_mc_source *psf = pmc->sources; psf; psf = psf->next) {
		if (marked == nsrcs)
			break;
		for (int i = 0; i < nsrcs; i++) {
			if (srcs[i] == psf->addr) {
				psf->query_marked = 1;
				marked++;
				break;
			}
		}
	}
	if (!marked) {
		pmc->query_marked = 0;
		return false;
	}
	pmc->query_marked = 1;
	return true;
}

// False when the query is rejected.
static bool heard_query(in_device *idev, skbuff *skb, unsigned int len)
{
	const auto *ih = reinterpret_cast<const igmp_header *>(skb_transport_header(skb));
	be32 group = ih->group;
	unsigned long max_delay;
	bool mark = false;
	int nsrcs = 0;
	const be32 *srcs = nullptr;
	// The length tells the versions apart: 8 bytes is version 1 or 2, and 12 or more is version 3.
	// Code 0 marks version 1.
	if (len == 8) {
		if (ih->code == 0) {
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			idev->mr_v1_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
			group = 0;
		} else {
			// A code of 100 gives a limit of 2500 ticks.
			max_delay = ih->code * 25ul;
			idev->mr_v2_seen = jiffies + IGMP_V1_ROUTER_PRESENT_TIMEOUT;
		}
		// An older querier cannot read version 3 change reports, so their repeats stop. Cancelling
		// the timer also returns its device reference.
		idev->mr_ifc_count = 0;
		if (del_timer(&idev->mr_ifc_timer))
			in_dev_put(idev);
		igmpv3_forget_departed(idev);
	} else if (len < 12) {
		return false;
	} else {
		int mode = igmp_version(idev);
		if (mode == 1) {
			max_delay = IGMP_QUERY_RESPONSE_INTERVAL;
			group = 0;
		} else if (mode == 2) {
			max_delay = igmpv3_max_delay_ticks(ih->code);
		} else {
			if (!pskb_may_pull(skb, sizeof(igmpv3_query)))
				return false;
			const auto *q = reinterpret_cast<const igmpv3_query *>(skb_transport_header(skb));
			nsrcs = net_to_host16(q->nsrcs);
			if (nsrcs && !pskb_may_pull(skb, sizeof(igmpv3_query) + 4u * static_cast<unsigned int>(nsrcs)))
				return false;
			// The pull may have moved the packet data, so the pointer must be fetched again before
			// group or srcs is read.
			q = reinterpret_cast<const igmpv3_query *>(skb_transport_header(skb));
			group = q->group;
			max_delay = igmpv3_max_delay_ticks(q->code);
			idev->mr_maxdelay = max_delay;
			// A robustness value of 0 leaves the earlier one in force.
			if (q->qrv_suppress & 7)
				idev->mr_qrv = q->qrv_suppress & 7;
			if (!group) {
				if (nsrcs)
					return false;  // a general query names no sources
				// A general query is answered by one timer for the device, which reports all
				// groups together, so the walk over the groups is skipped.
				general_query_timer_start(idev, idev->mr_maxdelay);
				return true;
			}
			mark = nsrcs != 0;
			srcs = q->srcs;
		}
	}
	rcu_read_lock();
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next) {
		if (group && group != im->group)
			continue;
		if (im->group == IGMP_ALL_HOSTS)
			continue;
		lock_group(im);
		// If an answer is already pending, it stays limited to named sources only if both queries
		// named some. A pending answer for the whole group must not shrink to a few sources.
		im->query_marked = im->timer_running ? (im->query_marked && mark) : mark;
		// Without a mark the group always answers; with one, only if the named sources matter to
		// its filter.
		bool changed = !im->query_marked || mark_queried_sources(im, nsrcs, srcs);
		unlock_group(im);
		if (changed)
			group_timer_modify(im, max_delay);
	}
	rcu_read_unlock();
	return true;
}

int igmp_receive(skbuff *skb)
{
	in_device *idev = __in_dev_get_rcu(skb->dev);
	unsigned int len = skb->len;
	if (!idev || !pskb_may_pull(skb, sizeof(igmp_header)))
		goto drop;
	if (skb->checksum_state != CHECKSUM_UNNECESSARY) {
		u32 sum = skb->checksum_state == CHECKSUM_COMPLETE ? skb->csum
								  : skb_checksum(skb, 0, static_cast<int>(len), 0);
		// Summing the message together with its checksum field folds to 0 when it is intact.
		if (csum_fold(sum))
			goto drop;
	}
	{
		// The inner block is needed because the jumps to drop may not cross the initialisation of
		// ih.
		const auto *ih = reinterpret_cast<const igmp_header *>(skb_transport_header(skb));
		switch (ih->type) {
		case IGMP_HOST_MEMBERSHIP_QUERY:
			if (!heard_query(idev, skb, len))
				goto drop;
			break;
		case IGMP_HOST_MEMBERSHIP_REPORT:
		case IGMPV2_HOST_MEMBERSHIP_REPORT:
			// Our own looped-back report, or one not sent to a group.
			if (!skb_route(skb)->is_input)
				goto drop;
			if (skb->packet_kind != PACKET_MULTICAST && skb->packet_kind != PACKET_BROADCAST)
				goto drop;
			heard_report(idev, ih->group);
			break;
		default:
			goto drop;
		}
	}
	consume_skb(skb);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

// ---- Group list -----------------------------------------------------------------------------------

static void igmp_group_announce(ipv4_mc_group *im)
{
	in_device *idev = im->idev;
	if (!im->loaded) {
		im->loaded = 1;
		u8 hw[MAX_ADDR_LEN];
		if (!arp_multicast_map(im->group, hw, idev->dev, 0))
			dev_mc_add(idev->dev, hw);
	}
	if (im->group == IGMP_ALL_HOSTS || idev->dead)
		return;
	if (igmp_version(idev) != 3) {
		// A limit of one tick sends the first report almost at once; the repeats counted in
		// unsolicited follow at the longer interval.
		igmp_group_timer_start(im, 1);
		return;
	}
	// change_count must be set before the event, as it is what makes send_change_report write the
	// join record.
	im->change_count = robustness(idev);
	igmp_change_event(idev);
}

static void igmp_group_withdraw(ipv4_mc_group *im)
{
	in_device *idev = im->idev;
	if (im->loaded) {
		im->loaded = 0;
		u8 hw[MAX_ADDR_LEN];
		if (!arp_multicast_map(im->group, hw, idev->dev, 0))
			dev_mc_del(idev->dev, hw);
	}
	if (im->group == IGMP_ALL_HOSTS)
		return;
	// Read first, because stopping the timer clears it.
	bool reporter = im->reporter;
	igmp_group_timer_stop(im);
	if (idev->dead)
		return;
	int mode = igmp_version(idev);
	if (mode == 1)
		return;
	if (mode == 2) {
		// A version 2 leave is sent only by the host that reported last; otherwise another member
		// is known to remain.
		if (reporter)
			igmp_send_message(idev, im, IGMP_HOST_LEAVE_MESSAGE);
		return;
	}
	tomb_add(idev, im);
	igmp_change_event(idev);
}

static ipv4_mc_group *find_group(const in_device *idev, be32 group)
{
	if (idev->mc_hash) {
		for (ipv4_mc_group *im = idev->mc_hash[igmp_hash_bucket(group)]; im; im = im->hash_next)
			if (im->group == group)
				return im;
		return nullptr;
	}
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next)
		if (im->group == group)
			return im;
	return nullptr;
}

// The hash table with the record that frees it after a grace period
// (route lookups may still be walking it when its device goes).
struct mc_hash_block {
	rcu_head rcu;
	ipv4_mc_group *bucket[IGMP_HASH_SIZE];
};

static void mc_hash_free_rcu(rcu_head *head) { kfree(container_of(head, &mc_hash_block::rcu)); }

static void hash_add(in_device *idev, ipv4_mc_group *im)
{
	if (idev->mc_hash) {
		unsigned int b = igmp_hash_bucket(im->group);
		im->hash_next = idev->mc_hash[b];
		idev->mc_hash[b] = im;
		return;
	}
	// Small lists are searched directly. ip_mc_inc_group links the group and counts it before
	// calling this, so the walk below also puts the new group into the table.
	if (idev->mc_count < IGMP_HASH_MIN_GROUPS)
		return;
	auto *block = static_cast<mc_hash_block *>(kzalloc(sizeof(mc_hash_block), GFP_KERNEL));
	if (!block)
		return;  // lookups stay linear
	ipv4_mc_group **table = block->bucket;
	for (ipv4_mc_group *g = idev->mc_list; g; g = g->next) {
		unsigned int b = igmp_hash_bucket(g->group);
		g->hash_next = table[b];
		table[b] = g;
	}
	// The filled table is published last, so a lockless reader sees either no table or a complete
	// one.
	__atomic_store_n(&idev->mc_hash, table, __ATOMIC_RELEASE);
}

static void hash_remove(in_device *idev, ipv4_mc_group *im)
{
	if (!idev->mc_hash)
		return;
	for (ipv4_mc_group **link = &idev->mc_hash[igmp_hash_bucket(im->group)]; *link; link = &(*link)->hash_next) {
		if (*link == im) {
			*link = im->hash_next;
			return;
		}
	}
}

static void list_remove(in_device *idev, ipv4_mc_group *im)
{
	for (ipv4_mc_group **link = &idev->mc_list; *link; link = &(*link)->next) {
		if (*link == im) {
			// im->next is left untouched, so a reader already standing on im can still reach the
			// rest of the list.
			__atomic_store_n(link, im->next, __ATOMIC_RELEASE);
			idev->mc_count--;
			return;
		}
	}
}

// Joins a group or adds a user to one already joined. Under RTNL no other join can slip in between
// the search and the insertion.
void ip_mc_inc_group(in_device *idev, be32 group)
{
	ASSERT_RTNL();
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next) {
		if (im->group == group) {
			im->users++;
			// A join without a source list counts as one more exclude-mode user that excludes
			// nothing.
			ip_mc_sources_add(idev, group, MCAST_EXCLUDE, 0, nullptr, 0);
			return;
		}
	}
	auto *im = static_cast<ipv4_mc_group *>(kzalloc(sizeof(ipv4_mc_group), GFP_KERNEL));
	if (!im)
		return;
	im->users = 1;
	im->idev = idev;
	in_dev_hold(idev);
	im->group = group;
	im->mode = MCAST_EXCLUDE;
	im->filter_users[MCAST_EXCLUDE] = 1;
	atomic_set(&im->refcnt, 1);
	spin_lock_init(&im->lock);
	setup_timer(&im->timer, igmp_group_timer, reinterpret_cast<unsigned long>(im));
	im->unsolicited = static_cast<u8>(sysctl_igmp_qrv);
	im->next = idev->mc_list;
	// The group is fully set up before this store, since receive and lookups walk the list without
	// RTNL.
	__atomic_store_n(&idev->mc_list, im, __ATOMIC_RELEASE);
	idev->mc_count++;
	hash_add(idev, im);
	// Must come before the announcement, so that an old leave is not reported alongside the new
	// join.
	tomb_remove(idev, group);
	igmp_group_announce(im);
	if (!idev->dead)
		ipv4_route_multicast_event(idev);
}

void ip_mc_dec_group(in_device *idev, be32 group)
{
	ASSERT_RTNL();
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next) {
		if (im->group != group)
			continue;
		if (--im->users == 0) {
			// The group leaves the hash and the list before its leave is sent, so lookups stop
			// finding it first. The list's reference is dropped last, as the steps between still
			// use the group.
			hash_remove(idev, im);
			list_remove(idev, im);
			igmp_group_withdraw(im);
			ip_mc_group_clear_sources(im);
			if (!idev->dead)
				ipv4_route_multicast_event(idev);
			ip_mc_group_put(im);
		}
		return;
	}
}

// Returns the group to its state after a plain join: exclude mode, one user, no sources. The lists
// are detached under the lock and freed outside it.
void ip_mc_group_clear_sources(ipv4_mc_group *im)
{
	lock_group(im);
	ipv4_mc_source *a = im->departed, *b = im->sources;
	im->departed = nullptr;
	im->sources = nullptr;
	im->mode = MCAST_EXCLUDE;
	im->filter_users[MCAST_INCLUDE] = 0;
	im->filter_users[MCAST_EXCLUDE] = 1;
	unlock_group(im);
	free_source_list(a);
	free_source_list(b);
}

// ---- Interface filter -----------------------------------------------------------------------------

namespace {

bool source_in_filter(const ipv4_mc_group *pmc, const ipv4_mc_source *psf)
{
	if (pmc->filter_users[MCAST_EXCLUDE])
		return psf->count[MCAST_EXCLUDE] == pmc->filter_users[MCAST_EXCLUDE] && !psf->count[MCAST_INCLUDE];
	return psf->count[MCAST_INCLUDE] != 0;
}

void mark_source_state(ipv4_mc_group *pmc)
{
	for (ipv4_mc_source *psf = pmc->sources; psf; psf = psf->next)
		psf->old_in = source_in_filter(pmc, psf);
}

// Under the group lock: how many sources entered or left the filter.
int update_source_state(ipv4_mc_group *pmc)
{
	u8 qrv = pmc->idev->mr_qrv;
	int changed = 0;
	for (ipv4_mc_source *psf = pmc->sources; psf; psf = psf->next) {
		bool now_in = source_in_filter(pmc, psf);
		if (now_in && !psf->old_in) {
			for (ipv4_mc_source **link = &pmc->departed; *link; link = &(*link)->next) {
				if ((*link)->addr == psf->addr) {
					ipv4_mc_source *gone = *link;
					*link = gone->next;
					kfree(gone);
					break;
				}
			}
			psf->retransmit = qrv;
			changed++;
		} else if (!now_in && psf->old_in) {
			psf->retransmit = 0;
			ipv4_mc_source *dpsf = pmc->departed;
			while (dpsf && dpsf->addr != psf->addr)
				dpsf = dpsf->next;
			if (!dpsf) {
				dpsf = static_cast<ipv4_mc_source *>(kmalloc(sizeof(ipv4_mc_source), GFP_ATOMIC));
				if (!dpsf)
					continue;
				*dpsf = *psf;
				// The copy also took the link of the source list, so it is replaced before the
				// entry joins the departed list.
				dpsf->next = pmc->departed;
				pmc->departed = dpsf;
			}
			dpsf->retransmit = qrv;
			changed++;
		}
	}
	return changed;
}

// 1: the source left and must be reported blocked; 0; or -ESRCH.
int source_put(ipv4_mc_group *pmc, int mode, be32 addr)
{
	ipv4_mc_source *prev = nullptr, *psf = pmc->sources;
	while (psf && psf->addr != addr) {
		prev = psf;
		psf = psf->next;
	}
	if (!psf || !psf->count[mode])
		return -ESRCH;
	// Route state is told only when the last user of this mode goes, matching source_add, which
	// tells it on the first.
	if (--psf->count[mode] == 0)
		ipv4_route_multicast_event(pmc->idev);
	if (psf->count[MCAST_EXCLUDE] || psf->count[MCAST_INCLUDE])
		return 0;
	bool was_in = psf->old_in;
	if (prev)
		prev->next = psf->next;
	else
		pmc->sources = psf->next;
	// The entry itself moves to the departed list, to be reported as blocked. The caller must use
	// the return value, because update_source_state no longer finds this source in sources.
	if (was_in && igmp_version(pmc->idev) == 3) {
		psf->next = pmc->departed;
		psf->retransmit = robustness(pmc->idev);
		pmc->departed = psf;
		return 1;
	}
	kfree(psf);
	return 0;
}

int source_add(ipv4_mc_group *pmc, int mode, be32 addr)
{
	ipv4_mc_source *last = nullptr, *psf = pmc->sources;
	while (psf && psf->addr != addr) {
		last = psf;
		psf = psf->next;
	}
	if (!psf) {
		psf = static_cast<ipv4_mc_source *>(kzalloc(sizeof(ipv4_mc_source), GFP_ATOMIC));
		if (!psf)
			return -ENOBUFS;
		psf->addr = addr;
		if (last)
			last->next = psf;
		else
			pmc->sources = psf;
	}
	// A new entry comes zeroed, so its old_in is 0 and update_source_state sees it as entering the
	// filter.
	if (++psf->count[mode] == 1)
		ipv4_route_multicast_event(pmc->idev);
	return 0;
}

// Finds the group, takes its lock and records which sources are in its
// filter before the change: 0, -ENODEV or -ESRCH.
int lock_filter_group(in_device *idev, be32 group, ipv4_mc_group **result)
{
	if (!idev)
		return -ENODEV;
	rcu_read_lock();
	ipv4_mc_group *pmc = idev->mc_list;
	while (pmc && pmc->group != group)
		pmc = pmc->next;
	if (!pmc) {
		rcu_read_unlock();
		return -ESRCH;
	}
	// On success the group is returned locked, with bottom halves off, and every caller must
	// unlock it. On failure nothing is held.
	lock_group(pmc);
	rcu_read_unlock();
	mark_source_state(pmc);
	*result = pmc;
	return 0;
}

void filter_mode_changed(ipv4_mc_group *pmc)
{
	in_device *idev = pmc->idev;
	pmc->change_count = robustness(idev);
	idev->mr_ifc_count = pmc->change_count;
	// A mode-change record carries the whole source list, so separate repeats for single sources
	// are cancelled.
	for (ipv4_mc_source *psf = pmc->sources; psf; psf = psf->next)
		psf->retransmit = 0;
}

}  // namespace

// Adds count sources for one mode. delta 0 also counts a new user of that mode, while nonzero
// changes an existing user's list. A filter change starts the version 3 reports, after the group
// lock is released.
int ip_mc_sources_add(in_device *idev, be32 group, int mode, int count, const be32 *sources, int delta)
{
	ipv4_mc_group *pmc;
	int found = lock_filter_group(idev, group, &pmc);
	if (found)
		return found;
	bool was_exclude = pmc->mode == MCAST_EXCLUDE;
	if (!delta)
		pmc->filter_users[mode]++;
	int err = 0, i;
	for (i = 0; i < count; i++) {
		err = source_add(pmc, mode, sources[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->filter_users[mode]--;
		// Only the entries before the failing one were counted. If index 3 fails, 0, 1 and 2 are
		// taken back.
		for (int j = 0; j < i; j++)
			source_put(pmc, mode, sources[j]);
	} else if (was_exclude != (pmc->filter_users[MCAST_EXCLUDE] != 0)) {
		if (pmc->filter_users[MCAST_EXCLUDE])
			pmc->mode = MCAST_EXCLUDE;
		else if (pmc->filter_users[MCAST_INCLUDE])
			pmc->mode = MCAST_INCLUDE;
		filter_mode_changed(pmc);
		unlock_group(pmc);
		igmp_change_event(idev);
		return 0;
	} else if (update_source_state(pmc)) {
		unlock_group(pmc);
		igmp_change_event(idev);
		return 0;
	}
	unlock_group(pmc);
	return err;
}

int ip_mc_sources_del(in_device *idev, be32 group, int mode, int count, const be32 *sources, int delta)
{
	ipv4_mc_group *pmc;
	int found = lock_filter_group(idev, group, &pmc);
	if (found)
		return found;
	if (!delta) {
		if (!pmc->filter_users[mode]) {
			unlock_group(pmc);
			return -EINVAL;
		}
		pmc->filter_users[mode]--;
	}
	int err = 0;
	bool changerec = false;
	// An unknown source does not stop the loop: the remaining ones are still removed, and the
	// first error is returned.
	for (int i = 0; i < count; i++) {
		int rv = source_put(pmc, mode, sources[i]);
		if (rv > 0)
			changerec = true;
		else if (rv < 0 && !err)
			err = rv;
	}
	bool event = false;
	if (pmc->mode == MCAST_EXCLUDE && !pmc->filter_users[MCAST_EXCLUDE] && pmc->filter_users[MCAST_INCLUDE]) {
		pmc->mode = MCAST_INCLUDE;
		filter_mode_changed(pmc);
		event = true;
	} else if (update_source_state(pmc) || changerec) {
		event = true;
	}
	unlock_group(pmc);
	if (event)
		igmp_change_event(idev);
	return err;
}

bool ip_mc_group_accepts(in_device *idev, be32 group, be32 source, u8 protocol)
{
	ipv4_mc_group *im = find_group(idev, group);
	if (!im)
		return false;
	if (protocol == IPPROTO_IGMP || !source)
		return true;
	for (const ipv4_mc_source *psf = im->sources; psf; psf = psf->next) {
		// With two exclude-mode users and only one excluding the source, 1 != 2 lets the packet
		// in; filtering for each user is finer than this test. Any include user is enough by
		// itself.
		if (psf->addr == source)
			return psf->count[MCAST_INCLUDE] || psf->count[MCAST_EXCLUDE] != im->filter_users[MCAST_EXCLUDE];
	}
	// An unlisted source passes only if some user is in exclude mode.
	return im->filter_users[MCAST_EXCLUDE] != 0;
}

// ---- Device hooks ---------------------------------------------------------------------------------

void ip_mc_device_init(in_device *idev)
{
	ASSERT_RTNL();
	setup_timer(&idev->mr_gq_timer, igmp_general_query_timer, reinterpret_cast<unsigned long>(idev));
	setup_timer(&idev->mr_ifc_timer, igmp_change_timer, reinterpret_cast<unsigned long>(idev));
	spin_lock_init(&idev->mc_tomb_lock);
	idev->mr_qrv = static_cast<u8>(sysctl_igmp_qrv);
}

void ip_mc_device_up(in_device *idev)
{
	ASSERT_RTNL();
	idev->mr_qrv = static_cast<u8>(sysctl_igmp_qrv);
	ip_mc_inc_group(idev, IGMP_ALL_HOSTS);
	// The all-hosts group may be announced twice here, which its loaded flag makes harmless.
	// Groups joined while the device was down get their address and reports now.
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next)
		igmp_group_announce(im);
}

void ip_mc_device_down(in_device *idev)
{
	ASSERT_RTNL();
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next)
		igmp_group_withdraw(im);
	// The timers are stopped after the withdrawals, because a version 3 withdrawal arms the change
	// timer and fills the tomb list, which is emptied below.
	idev->mr_ifc_count = 0;
	if (del_timer(&idev->mr_ifc_timer))
		in_dev_put(idev);
	idev->mr_gq_running = 0;
	if (del_timer(&idev->mr_gq_timer))
		in_dev_put(idev);
	igmpv3_forget_departed(idev);
	ip_mc_dec_group(idev, IGMP_ALL_HOSTS);
}

void ip_mc_device_destroy(in_device *idev)
{
	ASSERT_RTNL();
	ip_mc_device_down(idev);
	while (ipv4_mc_group *im = idev->mc_list) {
		__atomic_store_n(&idev->mc_list, im->next, __ATOMIC_RELEASE);
		idev->mc_count--;
		ip_mc_group_clear_sources(im);
		ip_mc_group_put(im);
	}
	if (ipv4_mc_group **table = idev->mc_hash) {
		__atomic_store_n(&idev->mc_hash, static_cast<ipv4_mc_group **>(nullptr), __ATOMIC_RELEASE);
		// mc_hash points at the bucket array inside the block, so stepping back by the member's
		// offset gives the start of the allocation, which is what must be freed.
		auto *block = reinterpret_cast<mc_hash_block *>(reinterpret_cast<char *>(table) -
								 __builtin_offsetof(mc_hash_block, bucket));
		call_rcu(&block->rcu, mc_hash_free_rcu);
	}
}

// Withdraws the hardware addresses and sends leaves while the groups stay on the list, so
// ip_mc_device_remap can announce them again. Unlike ip_mc_device_down, it leaves the timers
// running.
void ip_mc_device_unmap(in_device *idev)
{
	ASSERT_RTNL();
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next)
		igmp_group_withdraw(im);
}

void ip_mc_device_remap(in_device *idev)
{
	ASSERT_RTNL();
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next)
		igmp_group_announce(im);
}

int igmp_device_event(unsigned long event, net_device *dev)
{
	if (event != netdev_event_resend_igmp)
		return 0;
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev)
		return 0;
	// The version is read once, so that all groups are reported in the same format. These reports
	// go out at once, without a random delay.
	int type = report_type_of(igmp_version(idev));
	for (ipv4_mc_group *im = idev->mc_list; im; im = im->next)
		if (im->group != IGMP_ALL_HOSTS)
			igmp_send_message(idev, im, type);
	return 0;
}

}  // namespace quarn
