// IPv4 interface addresses: the in_device record of each device, the
// addresses on it (primaries in decreasing scope, then secondaries), the
// hash of local addresses, promotion of secondaries, lifetimes and their
// worker, the address messages of routing netlink, the classic interface
// ioctls, SIOCGIFCONF's entries, and the device events that create,
// relabel and destroy the records.
//
// Changes run under RTNL; lookups walk the hash and the lists under RCU,
// and every record they can still see is freed after a grace period.
#define QUARN_NET_FILE "net/ipv4/devinet.cpp"
#include "capability.h"
#include "diagnostics.h"
#include "err.h"
#include "errno.h"
#include "jiffies.h"
#include "net/arp.h"
#include "net/inet_sock.h"
#include "net/inetdevice.h"
#include "net/ip_fib.h"
#include "net/neighbour.h"
#include "net/netlink.h"
#include "net/rtnetlink.h"
#include "net/sock.h"
#include "netlink_attr.h"
#include "prandom.h"
#include "printk.h"
#include "slab.h"
#include "string.h"
#include "timer.h"
#include "vsprintf.h"
#include "workqueue.h"
#include "devinet.h"

namespace quarn {

namespace {

// The hash keeps the top 8 bits of a 32-bit product (a shift by 24), which gives 0 to 255. This
// size and that shift must change together.
constexpr unsigned int IN4_ADDR_HSIZE = 256;
constexpr u32 ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr u32 ADDRCONF_TIMER_FUZZ_MAX = HZ / 4;  // 62 ticks
// Caps a lifetime so that its product with HZ stays below 2^31 ticks, the range in which
// time_before compares correctly: 8589934 * 250 = 2147483500, just under 2147483647.
constexpr u32 IPV4_MAX_LIFETIME = 0x7FFFFFFFu / HZ;  // 8589934 s
constexpr unsigned int IPV4_MIN_MTU = 68;

// The device events of a link-type change (not named by the device core).
constexpr unsigned long netdev_event_pre_type_change = 14;
constexpr unsigned long netdev_event_post_type_change = 15;

// One table for all network namespaces, so a lookup must compare the namespace as well as the
// address. Insertion and removal need RTNL.
hash_list_head inet_addr_lst[IN4_ADDR_HSIZE];
BLOCKING_NOTIFIER_HEAD(inetaddr_chain);
// A single work item that requeues itself at the end of each run. Adding an address or changing
// lifetimes cancels the pending delay and queues it at once.
delayed_work check_lifetime_work;

// The 96-byte buffer of one address message.
constexpr int IFADDR_MSG_PAYLOAD = 80;

struct ifaddr_msg {
	u8 ifa_family;
	u8 ifa_prefixlen;
	u8 ifa_flags;
	u8 ifa_scope;
	s32 ifa_index;
};
static_assert(sizeof(ifaddr_msg) == 8);

enum {
	IFA_ADDRESS = 1,
	IFA_LOCAL = 2,
	IFA_LABEL = 3,
	IFA_BROADCAST = 4,
	IFA_ANYCAST = 5,
	IFA_CACHEINFO = 6,
	IFA_MULTICAST = 7,
	IFA_FLAGS = 8,
	IFA_MAX = 8,
};

// In a message sent out, the lifetimes are the seconds that remain. In a request, the two
// lifetimes are read and the stamps are ignored.
struct ifa_cacheinfo {
	u32 ifa_prefered;
	u32 ifa_valid;
	u32 cstamp;  // hundredths of a second since boot
	u32 tstamp;
};
static_assert(sizeof(ifa_cacheinfo) == 16);

// By type: the label at most 15 characters, the cache information
// 16 bytes.
const netlink_attr_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	{},
	{attr_policy_u32, 0},			   // IFA_ADDRESS
	{attr_policy_u32, 0},			   // IFA_LOCAL
	{attr_policy_string, IFNAMSIZ - 1},	   // IFA_LABEL
	{attr_policy_u32, 0},			   // IFA_BROADCAST
	{},					   // IFA_ANYCAST
	{attr_policy_unspec, sizeof(ifa_cacheinfo)},  // IFA_CACHEINFO
	{},					   // IFA_MULTICAST
	{attr_policy_u32, 0},			   // IFA_FLAGS
};

// The local address as the 32-bit value in memory, hashed.
u32 inet_addr_hash(be32 addr) { return (addr * 0x9E370001u) >> 24; }

// Readers walk the buckets under RCU: the node is complete before the
// head (or the predecessor) points at it.
void inet_hash_insert(ipv4_ifaddr *ifa)
{
	ASSERT_RTNL();
	hash_list_head *head = &inet_addr_lst[inet_addr_hash(ifa->ifa_local)];
	hash_list_node *first = head->first;
	ifa->hash.next = first;
	// pprev holds the address of the pointer that leads to this node, so removal needs neither the
	// bucket nor a walk.
	ifa->hash.pprev = &head->first;
	if (first)
		first->pprev = &ifa->hash.next;
	__atomic_store_n(&head->first, &ifa->hash, __ATOMIC_RELEASE);
}

// The node keeps its next link, so that a reader standing on it goes on.
void inet_hash_remove(ipv4_ifaddr *ifa)
{
	ASSERT_RTNL();
	// An address that never entered the hash, or has already left it, is skipped, so a repeated
	// removal does nothing.
	if (hlist_unhashed(&ifa->hash))
		return;
	__hlist_del(&ifa->hash);
	ifa->hash.pprev = nullptr;
}

// The release store makes the fields of the address, its ifa_next included, visible before the
// pointer to it. Fill in the record completely before calling this.
inline void publish_ifa(ipv4_ifaddr **slot, ipv4_ifaddr *ifa) { __atomic_store_n(slot, ifa, __ATOMIC_RELEASE); }

// Runs after the grace period. The address holds a reference on its in_device, dropped only here,
// so a reader that still sees the address can also follow ifa_dev. ifa_dev is null for a record
// that was never attached.
void ifa_free_rcu(rcu_head *head)
{
	ipv4_ifaddr *ifa = container_of(head, &ipv4_ifaddr::rcu_head);
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

// Drops the reference that in_device_create set as the initial count. Addresses still waiting for
// their own grace period keep the record alive a little longer.
void in_dev_rcu_put(rcu_head *head) { in_dev_put(container_of(head, &in_device::rcu_head)); }

// Every value of the device's configuration and ARP parameters counts as
// written: later changes of "default" no longer reach the device.
void in_dev_mark_all_set(in_device *idev)
{
	ipv4_devconf_set_all(&idev->cnf);
	if (idev->arp_parms)
		idev->arp_parms->explicitly_set = (1u << NEIGH_VAR_DATA_MAX) - 1;
}

void rtmsg_ifa(int event, ipv4_ifaddr *ifa, const netlink_msg_header *nlh, u32 portid);

// ---- Records ---------------------------------------------------------------------------------

void in_dev_free_groups(in_device *idev)
{
	kfree(idev->mc_hash);
	idev->mc_hash = nullptr;
}

// Takes the record off its device for good. It empties the address list while the device still
// points at the record, then hides the record from lookups, and leaves the last put to RCU.
void inetdev_destroy(in_device *idev)
{
	ASSERT_RTNL();
	net_device *dev = idev->dev;
	// Must be set before the last reference goes, because in_dev_finish_destroy refuses to free a
	// record that is not dead.
	idev->dead = 1;
	ip_mc_device_destroy(idev);
	// The head is read afresh each time: deleting a primary removes its secondaries or promotes
	// one of them, so a saved next pointer could be stale. Passing destroy as 0 keeps ifa valid
	// until the explicit free.
	while (ipv4_ifaddr *ifa = idev->ifa_list) {
		ipv4_addr_delete(idev, &idev->ifa_list, 0);
		ipv4_ifaddr_free(ifa);
	}
	// New lookups now find no record. Readers that loaded the pointer earlier may go on using it,
	// which is why the put below waits for a grace period.
	__atomic_store_n(&dev->ipv4_data, nullptr, __ATOMIC_RELEASE);
	devinet_conf_sysctl_remove(&idev->cnf);
	if (idev->arp_parms) {
		neigh_sysctl_unregister(idev->arp_parms);
		if (neigh_table *tbl = neigh_table_slots[NEIGH_ARP_TABLE])
			neigh_parms_release(tbl, idev->arp_parms);
	}
	arp_flush_device(dev);
	call_rcu(&idev->rcu_head, in_dev_rcu_put);
}

// The record a device gets at registration, or an error pointer.
in_device *in_device_create(net_device *dev)
{
	// Builds the record in private and publishes it last, so a reader never meets one without its
	// parameters, sysctls or multicast state. Also used to bring IPv4 back when the MTU grows
	// large enough again.
	ASSERT_RTNL();
	auto *idev = static_cast<in_device *>(kzalloc(sizeof(in_device), GFP_KERNEL));
	if (!idev)
		return static_cast<in_device *>(ERR_PTR(-ENOMEM));
	idev->cnf = *ipv4_devconf_dflt(dev_net(dev));
	// The structure copy also brought over the sysctl pointer of the default configuration. It is
	// cleared because this device registers its own further down.
	idev->cnf.sysctl = nullptr;
	idev->dev = dev;
	spin_lock_init(&idev->mc_tomb_lock);
	// Without an ARP table in the slot, arp_parms stays null, so users of the field test it first.
	if (neigh_table *tbl = neigh_table_slots[NEIGH_ARP_TABLE]) {
		idev->arp_parms = neigh_parms_alloc(dev, tbl);
		if (!idev->arp_parms) {
			// A plain kfree is enough here: no device reference has been taken and no reader has
			// seen the record.
			kfree(idev);
			return static_cast<in_device *>(ERR_PTR(-ENOMEM));
		}
	}
	// Large receive offload merges packets on arrival, which does not suit packets that are to be
	// forwarded, so a forwarding device loses it.
	if (in_dev_forward(idev))
		dev_disable_lro(dev);
	// Balanced by the dev_put in in_dev_finish_destroy.
	dev_hold(dev);
	atomic_set(&idev->refcnt, 1);
	int err = devinet_sysctl_register_dev(idev);
	if (err) {
		// The failure path gives the record up through its reference count, which also returns the
		// device reference, and that works only on a record marked dead.
		idev->dead = 1;
		if (idev->arp_parms) {
			if (neigh_table *tbl = neigh_table_slots[NEIGH_ARP_TABLE])
				neigh_parms_release(tbl, idev->arp_parms);
			idev->arp_parms = nullptr;
		}
		in_dev_put(idev);
		return static_cast<in_device *>(ERR_PTR(err));
	}
	ip_mc_device_init(idev);
	// A device that is already up, as when its MTU is raised again, sends no further up event, so
	// its multicast side is started here.
	if (dev->flags & IFF_UP)
		ip_mc_device_up(idev);
	__atomic_store_n(&dev->ipv4_data, idev, __ATOMIC_RELEASE);
	return idev;
}

// ---- Insertion and deletion ----------------------------------------------------------------------

void check_lifetime(work_struct *work);

// Takes ownership of ifa, whose ifa_dev must be set: a rejected address is freed here, so the
// caller must not touch it after an error. A zero local address is freed too, but returns 0.
int __inet_insert_ifa(ipv4_ifaddr *ifa, const netlink_msg_header *nlh, u32 portid)
{
	ASSERT_RTNL();
	in_device *idev = ifa->ifa_dev;
	if (!ifa->ifa_local) {
		ipv4_ifaddr_free(ifa);
		return 0;
	}
	// Whether an address is secondary is decided by the list alone. A flag set by the caller, or
	// left from an earlier insertion, is dropped first.
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	ipv4_ifaddr **last_primary = &idev->ifa_list;
	ipv4_ifaddr **ifap;
	ipv4_ifaddr *ifa1;
	for (ifap = &idev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		// Ends up at the slot behind the last primary whose scope value is not below the new one.
		// With primaries of scope 253 and 0, a new 253 goes between them and a new 0 goes after
		// both.
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				ipv4_ifaddr_free(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				ipv4_ifaddr_free(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	// A secondary keeps ifap where the loop ended, at the terminating null slot, and so is
	// appended behind everything. A primary goes to the slot remembered above.
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		prandom_seed(ifa->ifa_local);
		ifap = last_primary;
	}
	// The link to the rest of the list is set before the address is published; otherwise a reader
	// arriving at it would lose the tail.
	ifa->ifa_next = *ifap;
	publish_ifa(ifap, ifa);
	inet_hash_insert(ifa);
	// inet_dump_ifaddr compares this counter between its messages to notice that the addresses
	// changed during a dump.
	fib_net_of(dev_net(idev->dev))->address_generation++;
	// The pending check may be up to two minutes away, later than the new address expires, so the
	// worker runs now and works out its next time again.
	cancel_delayed_work(&check_lifetime_work);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
	// Announced to user space first: the routes the chain adds follow.
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, netdev_event_up, ifa);
	return 0;
}

// ifap is the slot that points at the address, not the address itself, since unlinking writes
// through it. With destroy 0 the caller still owns the address, now off the list and the hash, and
// may change and reinsert it or free it.
void __inet_del_ifa(in_device *idev, ipv4_ifaddr **ifap, int destroy, const netlink_msg_header *nlh, u32 portid)
{
	ASSERT_RTNL();
	ipv4_ifaddr *ifa1 = *ifap;
	ipv4_ifaddr *promote = nullptr;
	ipv4_ifaddr *prev_prom = nullptr;
	// The primary behind which a promoted address is placed: the list head, unless the loop below
	// meets a later primary that qualifies.
	ipv4_ifaddr *last_prim = idev->ifa_list;
	bool do_promote = in_dev_conf_any(idev, IPV4_DEVCONF_PROMOTE_SECONDARIES);

	// A primary takes its secondaries along, or hands its place to the
	// first of them.
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		ipv4_ifaddr **ifap1 = &ifa1->ifa_next;
		ipv4_ifaddr *ifa;
		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = ifa;
			// Entries of other subnets are stepped over. prev_prom then names the entry just
			// before the candidate, which is needed to unlink it later.
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
			    !inet_ifa_match(ifa1->ifa_address, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (!do_promote) {
				// ifap1 does not advance after a removal: the slot already holds the next entry,
				// which the loop examines in turn.
				inet_hash_remove(ifa);
				*ifap1 = ifa->ifa_next;
				rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
				blocking_notifier_call_chain(&inetaddr_chain, netdev_event_down, ifa);
				ipv4_ifaddr_free(ifa);
			} else {
				// The first matching secondary is enough. Those behind it stay secondary and
				// belong to the promoted address from now on.
				promote = ifa;
				break;
			}
		}
	}

	// The routes the promoted addresses took from ifa1 go first: ifa1's
	// own go with its event below.
	for (ipv4_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next) {
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
			fib_del_ifaddr(ifa, ifa1);
	}

	*ifap = ifa1->ifa_next;
	// Off the hash before anyone is told, so a listener that looks the address up through the hash
	// no longer finds this record.
	inet_hash_remove(ifa1);
	fib_net_of(dev_net(idev->dev))->address_generation++;

	rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, netdev_event_down, ifa1);

	if (promote) {
		// Read before promote is relinked, because its ifa_next is about to change. The loop at
		// the end starts here to reach the remaining secondaries.
		ipv4_ifaddr *next_sec = promote->ifa_next;
		if (prev_prom) {
			prev_prom->ifa_next = promote->ifa_next;
			if (last_prim == ifa1) {
				// No other primary qualified: promote takes ifa1's place.
				promote->ifa_next = *ifap;
				publish_ifa(ifap, promote);
			} else {
				promote->ifa_next = last_prim->ifa_next;
				publish_ifa(&last_prim->ifa_next, promote);
			}
		}
		// Cleared before the announcement and the up event, so both already show the address as a
		// primary.
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
		blocking_notifier_call_chain(&inetaddr_chain, netdev_event_up, promote);
		// The routes of these secondaries were removed above while ifa1 was still listed. They are
		// added again now that the subnet has a new primary.
		for (ipv4_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
			if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
				continue;
			fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		ipv4_ifaddr_free(ifa1);
}

// ---- Lifetimes ---------------------------------------------------------------------------------------

// Seconds since the lifetimes were set, rounded to the nearest.
unsigned long ifa_age(const ipv4_ifaddr *ifa, unsigned long now) { return (now - ifa->ifa_tstamp + HZ / 50) / HZ; }

// Handles each bucket in two passes. The first, under RCU, finds out whether something is due and
// when the next change falls; the second takes RTNL and makes the changes. Buckets with nothing
// due never touch RTNL.
void check_lifetime(work_struct *)
{
	unsigned long now = jiffies;
	// The latest time of the next run, about 120 seconds away. Any earlier deprecation or expiry
	// found below pulls it forward.
	unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);

	for (unsigned int i = 0; i < IN4_ADDR_HSIZE; i++) {
		bool change_needed = false;
		rcu_read_lock();
		for (hash_list_node *p = __atomic_load_n(&inet_addr_lst[i].first, __ATOMIC_CONSUME); p; p = p->next) {
			ipv4_ifaddr *ifa = hlist_entry(p, ipv4_ifaddr, hash);
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			// ifa_age adds HZ / 50, 5 ticks, before dividing, so an age of 245 ticks already
			// counts as one second: (245 + 5) / 250 = 1. A worker that runs a few ticks early
			// still sees the lifetime as reached.
			unsigned long age = ifa_age(ifa, now);
			if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
				change_needed = true;
			} else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
				continue;
			} else if (age >= ifa->ifa_preferred_lft) {
				// Past its preferred time, the next event of the address is the end of its valid
				// time.
				if (time_before(ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ, next))
					next = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
				if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
					change_needed = true;
			} else if (time_before(ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ, next)) {
				// Still preferred, so the next event is its deprecation.
				next = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
			}
		}
		rcu_read_unlock();
		if (!change_needed)
			continue;
		// RTNL may sleep and so cannot be taken inside the RCU section. The bucket can change in
		// between, which is why the second pass reads it from the head and repeats the tests.
		rtnl_lock();
		hash_list_node *p = inet_addr_lst[i].first;
		while (p) {
			ipv4_ifaddr *ifa = hlist_entry(p, ipv4_ifaddr, hash);
			// Advanced first, because ifa may be deleted below.
			p = p->next;
			if (ifa->ifa_flags & IFA_F_PERMANENT)
				continue;
			unsigned long age = ifa_age(ifa, now);
			if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
				ipv4_ifaddr **ifap;
				// Deletion needs the slot that points at the address, and the hash node does not
				// give it, so the device's list is searched.
				for (ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
					if (*ifap == ifa) {
						// Deleting may also take secondaries of
						// this bucket: walk it afresh.
						ipv4_addr_delete(ifa->ifa_dev, ifap, 1);
						p = inet_addr_lst[i].first;
						break;
					}
				}
			} else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
				   !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
				// The flag makes the deprecation a single event: later runs see it set and do not
				// announce the address again.
				ifa->ifa_flags |= IFA_F_DEPRECATED;
				rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
			}
		}
		rtnl_unlock();
	}

	// Rounding to a whole second lets timers fire together. It is accepted only if it delays the
	// check by less than 62 ticks; otherwise the exact time stands.
	unsigned long next_sec = round_jiffies_up(next);
	unsigned long next_sched = next;
	if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ_MAX))
		next_sched = next_sec;
	now = jiffies;
	// At least one second ahead, so an event that is already past cannot make the worker requeue
	// itself without pause, and the difference below cannot go negative.
	if (time_before(next_sched, now + HZ))
		next_sched = now + HZ;
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

// ---- Address messages --------------------------------------------------------------------------------

// A stamp in hundredths of a second since boot (jiffies start 300 s
// before their wrap, at -75000).
u32 cstamp_delta(unsigned long stamp) { return (static_cast<u32>(stamp) * 100u + 7500000u) / HZ; }

// Writes one complete message or none: if the buffer is too small, the part already written is
// cancelled and -EMSGSIZE returned. The dump relies on this to stop and to resume at the same
// address.
int inet_fill_ifaddr(skbuff *skb, const ipv4_ifaddr *ifa, u32 portid, u32 seq, int event, unsigned int flags)
{
	netlink_msg_header *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddr_msg), static_cast<int>(flags));
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = static_cast<ifaddr_msg *>(nlmsg_data(nlh));
	ifm->ifa_family = 2;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	// The header has room for the low 8 flag bits only. The full 32 bits follow in IFA_FLAGS.
	ifm->ifa_flags = static_cast<u8>(ifa->ifa_flags);
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = ifa->ifa_dev->dev->ifindex;

	u32 preferred, valid;
	// Reports what is left, not what was set. With preferred 1800 and valid 3600, after 2000
	// seconds the message says 0 and 1600. Neither goes below 0.
	if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
		preferred = ifa->ifa_preferred_lft;
		valid = ifa->ifa_valid_lft;
		if (preferred != INFINITY_LIFE_TIME) {
			u32 tval = static_cast<u32>((jiffies - ifa->ifa_tstamp) / HZ);
			preferred = preferred > tval ? preferred - tval : 0;
			if (valid != INFINITY_LIFE_TIME)
				valid = valid > tval ? valid - tval : 0;
		}
	} else {
		preferred = INFINITY_LIFE_TIME;
		valid = INFINITY_LIFE_TIME;
	}
	// Both stamps are converted to hundredths of a second. One second after boot the jiffies stand
	// at -74750, and (-7475000 + 7500000) / 250 = 100.
	ifa_cacheinfo ci = {preferred, valid, cstamp_delta(ifa->ifa_cstamp), cstamp_delta(ifa->ifa_tstamp)};
	// Zero addresses and an empty label are left out of the message. The chain stops at the first
	// attribute that does not fit.
	if ((ifa->ifa_address && nla_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address)) ||
	    (ifa->ifa_local && nla_put(skb, IFA_LOCAL, 4, &ifa->ifa_local)) ||
	    (ifa->ifa_broadcast && nla_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast)) ||
	    (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
	    nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) || nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Returns nothing: if the message cannot be built, the listeners of the group get the error on
// their sockets, which tells them that they missed a change.
void rtmsg_ifa(int event, ipv4_ifaddr *ifa, const netlink_msg_header *nlh, u32 portid)
{
	// Changes made by the kernel itself or through an ioctl carry no request, so the message has
	// sequence number 0.
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	net *ns = dev_net(ifa->ifa_dev->dev);
	int err = -ENOBUFS;
	// The payload fits the largest message exactly: 8 for the header, 3 * 8 for the addresses, 20
	// for a label of 15 characters and its terminator, 8 for the flags and 20 for the cache
	// information make 80.
	skbuff *skb = nlmsg_new(IFADDR_MSG_PAYLOAD, GFP_KERNEL);
	if (!skb)
		goto errout;
	err = inet_fill_ifaddr(skb, ifa, portid, seq, event, 0);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, ns, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
	return;
errout:
	rtnl_set_sk_err(ns, RTNLGRP_IPV4_IFADDR, err);
}

using ifa_attrs = netlink_attr_header *[IFA_MAX + 1];

// The new address of a request, or an error pointer.
ipv4_ifaddr *rtm_to_ifaddr(net *ns, netlink_msg_header *nlh, u32 *valid_lft, u32 *prefered_lft)
{
	// Starts all null, so an attribute missing from the request can be told by its pointer.
	ifa_attrs tb{};
	int err = nlmsg_parse(nlh, sizeof(ifaddr_msg), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return static_cast<ipv4_ifaddr *>(ERR_PTR(err));
	auto *ifm = static_cast<ifaddr_msg *>(nlmsg_data(nlh));
	// A prefix length above 32 has no mask, and the local address is the one attribute a request
	// must carry.
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return static_cast<ipv4_ifaddr *>(ERR_PTR(-EINVAL));
	net_device *dev = __dev_get_by_index(ns, ifm->ifa_index);
	if (!dev)
		return static_cast<ipv4_ifaddr *>(ERR_PTR(-ENODEV));
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev)
		return static_cast<ipv4_ifaddr *>(ERR_PTR(-ENOBUFS));
	ipv4_ifaddr *ifa = ipv4_ifaddr_alloc();
	if (!ifa)
		return static_cast<ipv4_ifaddr *>(ERR_PTR(-ENOBUFS));
	// The request reaches this device's configuration: "default" no
	// longer does.
	in_dev_mark_all_set(idev);
	// Without a separate address the interface has no distinct peer, so address and local are the
	// same.
	if (!tb[IFA_ADDRESS])
		tb[IFA_ADDRESS] = tb[IFA_LOCAL];
	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	// The 32-bit attribute takes precedence over the 8 bits of the header, which cannot hold the
	// higher flags.
	ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	ifa->ifa_dev = idev;
	// This reference belongs to the address and is dropped by ifa_free_rcu, also when the request
	// is refused further down.
	in_dev_hold(idev);
	ifa->ifa_local = nla_get<be32>(tb[IFA_LOCAL]);
	ifa->ifa_address = nla_get<be32>(tb[IFA_ADDRESS]);
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get<be32>(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	if (tb[IFA_CACHEINFO]) {
		ifa_cacheinfo ci;
		memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
		// A valid lifetime of 0 is refused, and so is a preferred one that outlasts the valid one,
		// such as 600 with 300. Without this attribute the caller's infinite defaults stay.
		if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
			ipv4_ifaddr_free(ifa);
			return static_cast<ipv4_ifaddr *>(ERR_PTR(-EINVAL));
		}
		*valid_lft = ci.ifa_valid;
		*prefered_lft = ci.ifa_prefered;
	}
	return ifa;
}

// The listed address a new one repeats: same mask, subnet and local.
ipv4_ifaddr *find_matching_ifa(const ipv4_ifaddr *ifa)
{
	// A zero local address matches nothing here; insertion discards it later.
	if (!ifa->ifa_local)
		return nullptr;
	for (ipv4_ifaddr *ifa1 = ifa->ifa_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
		    ifa1->ifa_local == ifa->ifa_local)
			return ifa1;
	}
	return nullptr;
}

// Adds the address or, if it is already listed, refreshes its lifetimes. The record built from the
// request goes either to the insertion, which then owns it, or back to be freed.
int inet_rtm_newaddr(skbuff *skb, netlink_msg_header *nlh)
{
	ASSERT_RTNL();
	net *ns = sock_net(skb->owner_sock);
	u32 valid_lft = INFINITY_LIFE_TIME, prefered_lft = INFINITY_LIFE_TIME;
	ipv4_ifaddr *ifa = rtm_to_ifaddr(ns, nlh, &valid_lft, &prefered_lft);
	if (IS_ERR(ifa))
		return static_cast<int>(PTR_ERR(ifa));
	u32 portid = NETLINK_CB(skb).portid;
	ipv4_ifaddr *existing = find_matching_ifa(ifa);
	if (!existing) {
		ipv4_ifaddr_set_lifetime(ifa, valid_lft, prefered_lft);
		// The group is joined before the insertion, so a failure can be returned while the address
		// is still unlisted and simply freed.
		if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
			int err = ip_mc_autojoin_config(ns, true, ifa);
			if (err < 0) {
				ipv4_ifaddr_free(ifa);
				return err;
			}
		}
		return __inet_insert_ifa(ifa, nlh, portid);
	}
	// From here on the new record is not needed, as it only served the comparison. Its label,
	// broadcast, flags and scope are dropped with it; only the lifetimes reach the listed address.
	ipv4_ifaddr_free(ifa);
	// An existing address is updated only if the request asks for replacement and does not also
	// ask for exclusive creation.
	if (!(nlh->nlmsg_flags & fib_nl_replace) || (nlh->nlmsg_flags & fib_nl_exclusive))
		return -EEXIST;
	ipv4_ifaddr_set_lifetime(existing, valid_lft, prefered_lft);
	cancel_delayed_work(&check_lifetime_work);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
	rtmsg_ifa(RTM_NEWADDR, existing, nlh, portid);
	blocking_notifier_call_chain(&inetaddr_chain, netdev_event_up, existing);
	return 0;
}

// Deletes the first address that agrees with every attribute given, and at most one per request. A
// request without local, label or address takes the first address of the device.
int inet_rtm_deladdr(skbuff *skb, netlink_msg_header *nlh)
{
	ASSERT_RTNL();
	net *ns = sock_net(skb->owner_sock);
	ifa_attrs tb{};
	int err = nlmsg_parse(nlh, sizeof(ifaddr_msg), tb, IFA_MAX, ifa_ipv4_policy);
	if (err < 0)
		return err;
	auto *ifm = static_cast<ifaddr_msg *>(nlmsg_data(nlh));
	in_device *idev = inetdev_by_index(ns, ifm->ifa_index);
	if (!idev)
		return -ENODEV;
	ipv4_ifaddr **ifap;
	for (ifap = &idev->ifa_list; ipv4_ifaddr *ifa = *ifap; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get<be32>(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		// The prefix length counts only together with an address. It must then be equal, and the
		// given address must lie in the same subnet.
		if (tb[IFA_ADDRESS] &&
		    (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get<be32>(tb[IFA_ADDRESS]), ifa)))
			continue;
		if ((static_cast<u8>(ifa->ifa_address) & 0xF0) == 0xE0)
			ip_mc_autojoin_config(ns, false, ifa);
		__inet_del_ifa(idev, ifap, 1, nlh, NETLINK_CB(skb).portid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

// Resumes at bucket args[0], device args[1] within it, address args[2].
int inet_dump_ifaddr(skbuff *skb, netlink_dump_state *cb)
{
	net *ns = sock_net(skb->owner_sock);
	int s_h = static_cast<int>(cb->args[0]);
	int s_idx = static_cast<int>(cb->args[1]);
	int s_ip_idx = static_cast<int>(cb->args[2]);
	int h, idx = 0, ip_idx = 0;
	for (h = s_h; h < static_cast<int>(NETDEV_HASHENTRIES); h++, s_idx = 0) {
		idx = 0;
		// Combines the address counter with the device list's, so a change to either one shows up
		// between two parts of a dump.
		cb->seq = static_cast<u32>(fib_net_of(ns)->address_generation) ^ ns->device_list_seq;
		for (hash_list_node *pos = ns->device_index_hash[h].first; pos; pos = pos->next, idx++) {
			net_device *dev = container_of(pos, &net_device::index_hash_link);
			if (idx < s_idx)
				continue;
			// The saved address position applies only to the device where the last part stopped.
			// Any later device starts at its first address.
			if (h > s_h || idx > s_idx)
				s_ip_idx = 0;
			in_device *idev = __in_dev_get_rcu(dev);
			if (!idev)
				continue;
			ip_idx = 0;
			for (ipv4_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
				if (ip_idx < s_ip_idx)
					continue;
				// The message about to be written starts at the tail. Its header is remembered
				// here because the flag below is set after it has been filled.
				auto *msg = reinterpret_cast<netlink_msg_header *>(skb->tail);
				// The buffer is full. h, idx and ip_idx still name the address that did not fit,
				// and the next call begins with it.
				if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
						     RTM_NEWADDR, NLM_F_MULTI) < 0)
					goto done;
				if (cb->prev_seq && cb->seq != cb->prev_seq)
					msg->nlmsg_flags |= NLM_F_DUMP_INTR;
				cb->prev_seq = cb->seq;
			}
		}
	}
done:
	// After a complete walk h equals NETDEV_HASHENTRIES, so the next call adds no message.
	cb->args[0] = h;
	cb->args[1] = idx;
	cb->args[2] = ip_idx;
	return static_cast<int>(skb->len);
}

// ---- Ioctls ----------------------------------------------------------------------------------------------

sockaddr_in *ifr_sin(ifreq *ifr) { return reinterpret_cast<sockaddr_in *>(&ifr->ifr_addr); }

// Like the insertion it ends in, this consumes ifa, even if the device has no record. The caller
// must not use ifa afterwards.
int inet_set_ifa(net_device *dev, ipv4_ifaddr *ifa)
{
	ASSERT_RTNL();
	in_device *idev = __in_dev_get_rtnl(dev);
	if (!idev) {
		ipv4_ifaddr_free(ifa);
		return -ENOBUFS;
	}
	in_dev_mark_all_set(idev);
	// An address taken off the list for a change still holds its reference on this record, and
	// taking another would leak one. Only a newly attached address takes it.
	if (ifa->ifa_dev != idev) {
		in_dev_hold(idev);
		ifa->ifa_dev = idev;
	}
	if ((static_cast<u8>(ifa->ifa_local)) == 127)
		ifa->ifa_scope = route_scope_host;
	return ipv4_addr_insert(ifa);
}

}  // namespace

// ---- Records and references --------------------------------------------------------------------------

void arp_flush_device(net_device *dev)
{
	// Devices can go away before the ARP table is registered. Until then there is nothing to
	// flush.
	if (neigh_table_slots[NEIGH_ARP_TABLE] == &arp_tbl)
		arp_device_down(dev);
}

void in_dev_finish_destroy(in_device *idev)
{
	net_device *dev = idev->dev;
	// Freeing a record that is still in use would leave the device pointing at released memory, so
	// it is reported and kept instead.
	if (!idev->dead) {
		printk(KERN_ERR "Freeing alive in_device %p\n", static_cast<void *>(idev));
		return;
	}
	in_dev_free_groups(idev);
	dev_put(dev);
	kfree(idev);
}

// The reference is taken inside the RCU section, where the record cannot be freed between the load
// and the hold. The caller must drop it with in_dev_put; null means the device has no IPv4 record.
in_device *in_dev_get(const net_device *dev)
{
	rcu_read_lock();
	in_device *idev = __in_dev_get_rcu(dev);
	if (idev)
		in_dev_hold(idev);
	rcu_read_unlock();
	return idev;
}

// The zeroed record has no device, no flags and an unhashed node, so it can go to ipv4_ifaddr_free
// at once. The caller sets the lifetimes and ifa_dev.
ipv4_ifaddr *ipv4_ifaddr_alloc()
{
	auto *ifa = static_cast<ipv4_ifaddr *>(kzalloc(sizeof(ipv4_ifaddr), GFP_KERNEL));
	if (ifa)
		INIT_HLIST_NODE(&ifa->hash);
	return ifa;
}

void ipv4_ifaddr_free(ipv4_ifaddr *ifa) { call_rcu(&ifa->rcu_head, ifa_free_rcu); }

// Starts the lifetimes anew from now. Also used on listed addresses, so the permanent and
// deprecated flags are worked out again.
void ipv4_ifaddr_set_lifetime(ipv4_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
	ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
	// For a permanent address the stored lifetimes do not count: the worker skips it and messages
	// report both as infinite. A finite one is capped, for example 10000000 seconds to 8589934.
	if (valid_lft == INFINITY_LIFE_TIME)
		ifa->ifa_flags |= IFA_F_PERMANENT;
	else
		ifa->ifa_valid_lft = valid_lft < IPV4_MAX_LIFETIME ? valid_lft : IPV4_MAX_LIFETIME;
	if (prefered_lft != INFINITY_LIFE_TIME) {
		ifa->ifa_preferred_lft = prefered_lft < IPV4_MAX_LIFETIME ? prefered_lft : IPV4_MAX_LIFETIME;
		if (!prefered_lft)
			ifa->ifa_flags |= IFA_F_DEPRECATED;
	}
	// The update stamp moves with each call, and ages are counted from it. The creation stamp is
	// set once and then kept.
	ifa->ifa_tstamp = jiffies;
	if (!ifa->ifa_cstamp)
		ifa->ifa_cstamp = ifa->ifa_tstamp;
}

int ipv4_addr_insert(ipv4_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

int ipv4_addr_insert_notify(ipv4_ifaddr *ifa, const netlink_msg_header *nlh, u32 portid)
{
	return __inet_insert_ifa(ifa, nlh, portid);
}

void ipv4_addr_delete(in_device *idev, ipv4_ifaddr **ifap, int destroy) { __inet_del_ifa(idev, ifap, destroy, nullptr, 0); }

void ipv4_addr_delete_notify(in_device *idev, ipv4_ifaddr **ifap, int destroy, const netlink_msg_header *nlh,
			     u32 portid)
{
	__inet_del_ifa(idev, ifap, destroy, nlh, portid);
}

int register_inetaddr_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }

int unregister_inetaddr_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

int ipv4_rtm_newaddr(skbuff *skb, netlink_msg_header *nlh) { return inet_rtm_newaddr(skb, nlh); }
int ipv4_rtm_deladdr(skbuff *skb, netlink_msg_header *nlh) { return inet_rtm_deladdr(skb, nlh); }
int ipv4_addr_dump(skbuff *skb, netlink_dump_state *cb) { return inet_dump_ifaddr(skb, cb); }

// ---- Lookups ----------------------------------------------------------------------------------------

in_device *inetdev_by_index(net *ns, int ifindex)
{
	// The record is returned without a reference and this RCU section ends before the return. The
	// caller must hold RTNL, as inet_rtm_deladdr does, for the pointer to stay valid.
	rcu_read_lock();
	net_device *dev = dev_get_by_index_rcu(ns, ifindex);
	in_device *idev = dev ? __in_dev_get_rcu(dev) : nullptr;
	rcu_read_unlock();
	return idev;
}

ipv4_ifaddr *ipv4_ifaddr_by_prefix(in_device *idev, be32 prefix, be32 mask)
{
	ASSERT_RTNL();
	// Stopping at the first secondary is enough because primaries come first in the list.
	for (ipv4_ifaddr *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	}
	return nullptr;
}

int ipv4_addr_onlink(in_device *idev, be32 a, be32 b)
{
	rcu_read_lock();
	for (ipv4_ifaddr *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
		// Both addresses must lie in the subnet of the same primary. A zero b is not tested.
		if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
			rcu_read_unlock();
			return 1;
		}
	}
	rcu_read_unlock();
	return 0;
}

// Without devref the device is returned unreferenced, so the caller needs its own protection, such
// as an RCU section around the call. With devref the caller must release it.
net_device *__ip_dev_find(net *ns, be32 addr, bool devref)
{
	net_device *result = nullptr;
	rcu_read_lock();
	for (hash_list_node *p = __atomic_load_n(&inet_addr_lst[inet_addr_hash(addr)].first, __ATOMIC_CONSUME); p;
	     p = p->next) {
		ipv4_ifaddr *ifa = hlist_entry(p, ipv4_ifaddr, hash);
		// Different addresses can share a bucket, and several namespaces can use the same address,
		// so both are compared.
		if (ifa->ifa_local == addr && net_eq(dev_net(ifa->ifa_dev->dev), ns)) {
			result = ifa->ifa_dev->dev;
			break;
		}
	}
	if (!result) {
		// An address of the local table without an interface address
		// (a local route added by hand).
		fib_table *local = fib_table_find(ns, route_table_local);
		ipv4_flow_key key{};
		key.dst = addr;
		fib_lookup_result res{};
		// The lookup returns 0 when it finds a route. The type is tested too, because the local
		// table also holds broadcast routes, which do not make the address ours.
		if (local && !fib_table_lookup(local, &key, &res, fib_lookup_noref) && res.type == route_type_local)
			result = fib_result_next_hop(res).device;
	}
	if (result && devref)
		dev_hold(result);
	rcu_read_unlock();
	return result;
}

// Picks a source address among the primaries: one in the subnet of dst if possible, else the first
// of allowed scope on the device, else one from another device. Returns 0 if none qualifies.
be32 inet_select_addr(const net_device *dev, be32 dst, int scope)
{
	be32 addr = 0;
	rcu_read_lock();
	in_device *idev = __in_dev_get_rcu(dev);
	if (idev) {
		for (ipv4_ifaddr *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
		     ifa = ifa->ifa_next) {
			// A greater scope value means a narrower reach, so an address with a value above the
			// requested one cannot be used.
			if (ifa->ifa_scope > scope)
				continue;
			if (!dst || inet_ifa_match(dst, ifa)) {
				addr = ifa->ifa_local;
				break;
			}
			if (!addr)
				addr = ifa->ifa_local;
		}
	}
	if (!addr) {
		// Any primary of non-link scope, on any device.
		net *ns = dev_net(dev);
		list_link *lpos;
		list_for_each(lpos, &ns->device_list) {
			net_device *d = container_of(lpos, &net_device::device_list_link);
			in_device *id = __in_dev_get_rcu(d);
			if (!id)
				continue;
			for (ipv4_ifaddr *ifa = id->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
			     ifa = ifa->ifa_next) {
				if (ifa->ifa_scope != route_scope_link && ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					goto out;
				}
			}
		}
	}
out:
	rcu_read_unlock();
	return addr;
}

namespace {

// Looks in one pass for two things: an address of allowed scope that equals local, and a subnet
// that holds both local and dst. A zero local or dst matches anything. Secondaries count as well,
// and 0 is returned unless both are found.
be32 confirm_addr_indev(in_device *idev, be32 dst, be32 local, int scope)
{
	bool same = false;
	be32 addr = 0;
	for (ipv4_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			// The subnet was found at an earlier entry, so this address completes the pair.
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				// Is the selected addr in this subnet?
				if (inet_ifa_match(addr, ifa))
					break;
				// No, then can we use a new local source?
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				// Search for a large dst subnet.
				same = false;
			}
		}
	}
	return same ? addr : 0;
}

}  // namespace

be32 inet_confirm_addr(net *ns, in_device *idev, be32 dst, be32 local, int scope)
{
	// With a record given, the caller's RTNL or RCU protection covers the walk. Otherwise the
	// devices of the namespace are tried in list order and the first that confirms an address
	// wins.
	if (idev)
		return confirm_addr_indev(idev, dst, local, scope);
	be32 addr = 0;
	rcu_read_lock();
	list_link *lpos;
	list_for_each(lpos, &ns->device_list) {
		net_device *dev = container_of(lpos, &net_device::device_list_link);
		in_device *id = __in_dev_get_rcu(dev);
		if (id) {
			addr = confirm_addr_indev(id, dst, local, scope);
			if (addr)
				break;
		}
	}
	rcu_read_unlock();
	return addr;
}

// ---- Ioctls ----------------------------------------------------------------------------------------------

int ipv4_addr_ioctl(net *ns, unsigned int cmd, user_ptr<void> arg)
{
	ifreq ifr;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	// The label names the alias; the device is the name up to its colon.
	char label[IFNAMSIZ];
	memcpy(label, ifr.ifr_name, IFNAMSIZ);
	char *colon = strchr(ifr.ifr_name, ':');
	// Cuts the name for the device lookup. The colon is put back once the device is found, so the
	// reply carries the alias name the caller sent.
	if (colon)
		*colon = 0;
	dev_load(ns, ifr.ifr_name);

	sockaddr_in *sin = ifr_sin(&ifr);
	// The reading commands clear the socket address in place for their reply, so the address the
	// caller passed is saved first.
	sockaddr_in sin_orig = *sin;
	bool tryaddrmatch = false;
	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		// A caller that names family 2 also names the address it means.
		tryaddrmatch = sin_orig.sin_family == 2;
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = 2;
		break;
	case SIOCSIFFLAGS:
		if (!ns_capable(ns->owner_userns, CAP_NET_ADMIN))
			return -EPERM;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		if (!ns_capable(ns->owner_userns, CAP_NET_ADMIN))
			return -EPERM;
		if (sin->sin_family != 2)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}

	rtnl_lock();
	int ret = -ENODEV;
	net_device *dev = __dev_get_by_name(ns, ifr.ifr_name);
	in_device *idev = nullptr;
	ipv4_ifaddr **ifap = nullptr;
	ipv4_ifaddr *ifa = nullptr;
	if (!dev)
		goto done;
	if (colon)
		*colon = ':';
	idev = __in_dev_get_rtnl(dev);
	if (idev) {
		// Several addresses can carry the same label, so a caller that also gave the address gets
		// that very one. If none fits, the label alone decides. ifap stays at the slot of the
		// match, which the deletions below need.
		if (tryaddrmatch) {
			for (ifap = &idev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
				if (!strcmp(label, ifa->ifa_label) && sin_orig.sin_addr == ifa->ifa_local)
					break;
			}
		}
		if (!ifa) {
			for (ifap = &idev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
				if (!strcmp(label, ifa->ifa_label))
					break;
			}
		}
	}
	ret = -EADDRNOTAVAIL;
	// Setting an address may create one, and setting flags may concern the device as a whole.
	// Every other command needs an existing address, and the cases below use ifa without a test.
	if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
		goto done;

	switch (cmd) {
	case SIOCGIFADDR:
		sin->sin_addr = ifa->ifa_local;
		goto rarok;
	case SIOCGIFBRDADDR:
		sin->sin_addr = ifa->ifa_broadcast;
		goto rarok;
	case SIOCGIFDSTADDR:
		sin->sin_addr = ifa->ifa_address;
		goto rarok;
	case SIOCGIFNETMASK:
		sin->sin_addr = ifa->ifa_mask;
		goto rarok;
	case SIOCSIFFLAGS:
		// An alias has no flags of its own: clearing IFF_UP on it deletes its address, and any
		// other value leaves it alone.
		if (colon) {
			ret = -EADDRNOTAVAIL;
			if (!ifa)
				break;
			ret = 0;
			if (!(ifr.ifr_flags & IFF_UP))
				ipv4_addr_delete(idev, ifap, 1);
			break;
		}
		ret = dev_change_flags(dev, static_cast<u16>(ifr.ifr_flags));
		break;
	case SIOCSIFADDR: {
		ret = -EINVAL;
		int plen = ipv4_classful_prefix_len(sin->sin_addr);
		if (plen < 0)
			break;
		if (!ifa) {
			ret = -ENOBUFS;
			ifa = ipv4_ifaddr_alloc();
			if (!ifa)
				break;
			if (colon)
				memcpy(ifa->ifa_label, label, IFNAMSIZ);
			else
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		} else {
			ret = 0;
			if (ifa->ifa_local == sin->sin_addr)
				break;
			// The bucket depends on ifa_local, so the address must leave the hash before that
			// value changes. With destroy 0 the record survives and is inserted again below.
			ipv4_addr_delete(idev, ifap, 0);
			ifa->ifa_broadcast = 0;
			ifa->ifa_scope = 0;
		}
		ifa->ifa_address = ifa->ifa_local = sin->sin_addr;
		if (!(dev->flags & IFF_POINTOPOINT)) {
			ifa->ifa_prefixlen = static_cast<u8>(plen);
			ifa->ifa_mask = inet_make_mask(plen);
			if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
				ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
		} else {
			ifa->ifa_prefixlen = 32;
			ifa->ifa_mask = inet_make_mask(32);
		}
		ipv4_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		// ifa belongs to the insertion from here on and may already be given up if this returns an
		// error.
		ret = inet_set_ifa(dev, ifa);
		break;
	}
	case SIOCSIFBRDADDR:
		ret = 0;
		if (ifa->ifa_broadcast != sin->sin_addr) {
			// The change is made as a deletion and an insertion, so that the routes and the
			// listeners follow it through the down and up events. The position is worked out anew:
			// if a secondary was promoted meanwhile, the address comes back as a secondary.
			ipv4_addr_delete(idev, ifap, 0);
			ifa->ifa_broadcast = sin->sin_addr;
			ipv4_addr_insert(ifa);
		}
		break;
	case SIOCSIFDSTADDR:
		ret = 0;
		if (ifa->ifa_address == sin->sin_addr)
			break;
		ret = -EINVAL;
		if (ipv4_classful_prefix_len(sin->sin_addr) < 0)
			break;
		ret = 0;
		ipv4_addr_delete(idev, ifap, 0);
		ifa->ifa_address = sin->sin_addr;
		ipv4_addr_insert(ifa);
		break;
	case SIOCSIFNETMASK: {
		ret = -EINVAL;
		if (!inet_mask_contiguous(sin->sin_addr))
			break;
		ret = 0;
		if (ifa->ifa_mask == sin->sin_addr)
			break;
		be32 old_mask = ifa->ifa_mask;
		ipv4_addr_delete(idev, ifap, 0);
		ifa->ifa_mask = sin->sin_addr;
		ifa->ifa_prefixlen = static_cast<u8>(inet_mask_len(ifa->ifa_mask));
		// A broadcast that followed the old mask follows the new one.
		if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
		    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
			ifa->ifa_broadcast = ifa->ifa_local | ~sin->sin_addr;
		ipv4_addr_insert(ifa);
		break;
	}
	}
done:
	rtnl_unlock();
	return ret;
rarok:
	// The reply is complete in ifr on the stack, so RTNL is released before the copy, which may
	// fault and sleep.
	rtnl_unlock();
	return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

// Returns the number of bytes written, or with a null buffer the number that would be needed. An
// address without room for a whole entry ends the list early.
int inet_gifconf_fill(net_device *dev, user_ptr<void> buf, int len)
{
	in_device *idev = __in_dev_get_rtnl(dev);
	int done = 0;
	if (!idev)
		return 0;
	for (ipv4_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (buf.is_null()) {
			done += sizeof(ifreq);
			continue;
		}
		if (len < static_cast<int>(sizeof(ifreq)))
			break;
		ifreq ifr;
		// Clears the parts of the entry that are not set below, as the whole structure is copied
		// out.
		memset(&ifr, 0, sizeof(ifr));
		strcpy(ifr.ifr_name, ifa->ifa_label);
		ifr_sin(&ifr)->sin_family = 2;
		ifr_sin(&ifr)->sin_addr = ifa->ifa_local;
		if (copy_to_user(buf + done, &ifr, sizeof(ifr)))
			return -EFAULT;
		done += sizeof(ifreq);
		len -= sizeof(ifreq);
	}
	return done;
}

// ---- Device events --------------------------------------------------------------------------------------

namespace {

// The first address takes the plain device name and the others keep a suffix. After a rename to
// lan0, the labels eth0, eth0:1 and eth0 become lan0, lan0:1 and lan0:3, the last from its
// position in the list.
void inetdev_changename(net_device *dev, in_device *idev)
{
	int named = 0;
	for (ipv4_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		char old[IFNAMSIZ];
		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ == 0)
			goto skip;
		{
			char *dot = strchr(old, ':');
			if (!dot) {
				snprintf(old, IFNAMSIZ, ":%d", named);
				dot = old;
			}
			size_t dotlen = strlen(dot);
			size_t namelen = strlen(ifa->ifa_label);
			// The suffix is kept whole and the name is shortened instead. A name of 15 characters
			// with ":12" keeps 16 - 1 - 3 = 12 of them, which makes 15 and the terminator.
			if (namelen + dotlen >= IFNAMSIZ)
				namelen = IFNAMSIZ - 1 - dotlen;
			memmove(ifa->ifa_label + namelen, dot, dotlen + 1);
		}
	skip:
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
	}
}

// Asks for each address with that same address as the sender, so that neighbours renew the entry
// they hold for it.
void inetdev_send_gratuitous_arp(net_device *dev, in_device *idev)
{
	for (ipv4_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
		arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->address, nullptr);
}

int inetdev_event(notifier_entry *, unsigned long event, void *ptr)
{
	net_device *dev = netdev_notifier_info_to_dev(ptr);
	in_device *idev = __in_dev_get_rtnl(dev);
	ASSERT_RTNL();

	// Without a record two events matter: registration, and an MTU that has become large enough.
	// All others have nothing to work on.
	if (!idev) {
		if (event == netdev_event_register) {
			idev = in_device_create(dev);
			// The error goes back through the notifier chain, so the registration of the device
			// can fail with it.
			if (IS_ERR(idev))
				return notifier_from_errno(static_cast<int>(PTR_ERR(idev)));
			if (dev->flags & IFF_LOOPBACK) {
				ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_NOXFRM, 1);
				ipv4_devconf_set(&idev->cnf, IPV4_DEVCONF_NOPOLICY, 1);
			}
		} else if (event == netdev_event_change_mtu) {
			// Re-enabling IP.
			if (dev->mtu >= IPV4_MIN_MTU)
				idev = in_device_create(dev);
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case netdev_event_register:
		__atomic_store_n(&dev->ipv4_data, nullptr, __ATOMIC_RELEASE);
		break;
	case netdev_event_up:
		if (dev->mtu < IPV4_MIN_MTU)
			break;
		if (dev->flags & IFF_LOOPBACK) {
			ipv4_ifaddr *ifa = ipv4_ifaddr_alloc();
			if (ifa) {
				ifa->ifa_local = ifa->ifa_address = 0x0100007Fu;  // 127.0.0.1
				ifa->ifa_prefixlen = 8;
				ifa->ifa_mask = inet_make_mask(8);
				in_dev_hold(idev);
				ifa->ifa_dev = idev;
				ifa->ifa_scope = route_scope_host;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				ipv4_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
				in_dev_mark_all_set(idev);
				ipv4_addr_insert(ifa);
			}
		}
		ip_mc_device_up(idev);
		[[fallthrough]];
	case netdev_event_change_addr:
		// Coming up or changing the hardware address is announced only if the device is configured
		// for it. A request to notify peers enters below this test and is always served.
		if (!in_dev_conf_any(idev, IPV4_DEVCONF_ARP_NOTIFY))
			break;
		[[fallthrough]];
	case netdev_event_notify_peers:
		inetdev_send_gratuitous_arp(dev, idev);
		break;
	case netdev_event_down:
		ip_mc_device_down(idev);
		break;
	case netdev_event_pre_type_change:
		ip_mc_device_unmap(idev);
		break;
	case netdev_event_post_type_change:
		ip_mc_device_remap(idev);
		break;
	case netdev_event_change_mtu:
		if (dev->mtu >= IPV4_MIN_MTU)
			break;
		// Too small for IPv4: the device loses it.
		[[fallthrough]];
	case netdev_event_unregister:
		inetdev_destroy(idev);
		break;
	case netdev_event_change_name:
		inetdev_changename(dev, idev);
		// The sysctl entries are registered under the device name, so both sets are removed and
		// registered again after a rename.
		devinet_conf_sysctl_remove(&idev->cnf);
		if (idev->arp_parms)
			neigh_sysctl_unregister(idev->arp_parms);
		devinet_sysctl_register_dev(idev);
		break;
	}
	return NOTIFY_DONE;
}

notifier_entry ip_netdev_notifier = {
	.notifier_call = inetdev_event,
	.next = nullptr,
	.priority = 0,
};

}  // namespace

// Sets the module up once; later calls return at once. The buckets are emptied before the notifier
// is registered, because device events can insert addresses.
void devinet_boot_init()
{
	static bool started;
	if (started)
		return;
	started = true;
	for (auto &head : inet_addr_lst)
		head.first = nullptr;
	devinet_conf_boot_init();
	register_gifconf(2, inet_gifconf_fill);
	register_netdevice_notifier(&ip_netdev_notifier);
	INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
	queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
	// 2 is the IPv4 address family. Adding and deleting are single requests with a handler, while
	// reading addresses is offered as a dump only.
	rtnl_register(2, RTM_NEWADDR, ipv4_rtm_newaddr, nullptr, nullptr);
	rtnl_register(2, RTM_DELADDR, ipv4_rtm_deladdr, nullptr, nullptr);
	rtnl_register(2, RTM_GETADDR, nullptr, ipv4_addr_dump, nullptr);
	rtnl_register(2, RTM_GETNETCONF, ipv4_rtm_getnetconf, ipv4_netconf_dump, nullptr);
}

}  // namespace quarn
