// Netlink sockets: the family of protocol family 16 with its port-id
// addressing, multicast groups, unicast and broadcast delivery with the
// receive-buffer rules, notifications, error reports to listeners, the
// release notifier, the tap hooks and /proc/net/netlink.
//
// Locks: nl_table_lock masks interrupts; readers that may sleep hold the
// table (netlink_table_hold) instead, and writers wait until no holder is
// left. Multicast lists, group bitmaps, subscriptions, listeners and the
// protocol entries change only under the write lock. Port lookups run
// under RCU; an endpoint leaves its table before it is freed a grace
// period later.
#include "af_netlink.h"

#include "capability.h"
#include "cred.h"
#include "err.h"
#include "errno.h"
#include "init.h"
#include "irqflags.h"
#include "jiffies.h"
#include "kmod.h"
#include "module.h"
#include "net/netdevice.h"
#include "net/scm.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "notifier.h"
#include "panic.h"
#include "printk.h"
#include "proc_fs.h"
#include "sched.h"
#include "seq_file.h"
#include "slab.h"
#include "string.h"
#include "task.h"
#include "timer.h"
#include "uaccess.h"
#include "vfs.h"
#include "vmalloc.h"
#include "wait.h"

namespace quarn {

// Passes messages between sockets of the netlink family, in user space or in the kernel, by way of
// this table with one entry per protocol. An entry holds the hash of bound ports, the list of
// endpoints subscribed to groups and the combined listener masks. A sent message goes to the
// group's members, if it names a group, and then to one port; a kernel endpoint handles it in the
// sender's own context, while others queue it until it is received. Receiving gives back the
// memory charge, wakes blocked senders and moves a running dump on. Start-up must fill the table
// before the family is registered.
netlink_table_entry *nl_table;

// Routing netlink's start, run at the end of netlink's own.
void rtnetlink_init();

namespace {

// Count of sleeping readers now holding the table. It is changed with interrupts masked, and a
// writer proceeds only at zero.
int netlink_table_users;
DECLARE_WAIT_QUEUE_HEAD(netlink_table_wait);
// Automatic ports after the process id: -4097, -4098, ... and round.
s32 netlink_port_rover = -4097;
BLOCKING_NOTIFIER_HEAD(netlink_release_chain);
LIST_HEAD(netlink_tap_list);

// Bytes kept back from the send limit for overhead: with a limit of 1000 the longest message is
// 968 bytes.
constexpr int NETLINK_SEND_SLACK = 32;

// ---- The table lock ---------------------------------------------------------------------------

// The write lock: interrupts masked, and no holder left.
unsigned long netlink_table_grab()
{
	unsigned long flags = arch_local_irq_save();
	if (netlink_table_users) {
		waitqueue_entry wait;
		init_waitqueue_entry(&wait, get_current());
		// Exclusive, so that a wake-up lets one writer go rather than all of them; that writer
		// passes the wake-up on when it ungrabs the table.
		add_wait_queue_exclusive(&netlink_table_wait, &wait);
		for (;;) {
			// The state is set before the count is read. A release that falls between the test and
			// schedule() then makes the task runnable again, and the wake-up is not lost.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (netlink_table_users == 0)
				break;
			// Interrupts must be open while the task sleeps. They are masked again before the
			// count is tested anew, so the loop ends with the mask and the zero count both
			// holding.
			arch_local_irq_restore(flags);
			schedule();
			flags = arch_local_irq_save();
		}
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&netlink_table_wait, &wait);
	}
	return flags;
}

void netlink_table_ungrab(unsigned long flags)
{
	arch_local_irq_restore(flags);
	// Hands the table to the next exclusive waiter, which would otherwise sleep on although no
	// holder is left.
	wake_up(&netlink_table_wait);
}

// Interrupt state kept between netlink_table_write_lock and its unlock, which have no other way to
// pass it. It is written after the grab, so only the current writer's value is in it.
unsigned long grabbed_flags;

}  // namespace

// Keeps writers out while letting the caller sleep. A holder must not take the write lock itself:
// it would wait for its own hold to end.
void netlink_table_hold()
{
	unsigned long flags = arch_local_irq_save();
	netlink_table_users++;
	arch_local_irq_restore(flags);
}

void netlink_table_release()
{
	unsigned long flags = arch_local_irq_save();
	// Decided while interrupts are masked, so that exactly the release that brings the count to
	// zero sends the wake-up.
	bool last = --netlink_table_users == 0;
	arch_local_irq_restore(flags);
	if (last)
		wake_up(&netlink_table_wait);
}

void netlink_table_write_lock() { grabbed_flags = netlink_table_grab(); }
void netlink_table_write_unlock() { netlink_table_ungrab(grabbed_flags); }

// ---- Ports ------------------------------------------------------------------------------------------

sock *netlink_lookup(int protocol, u32 portid)
{
	rcu_read_lock();
	auto *nlk = static_cast<netlink_endpoint *>(rhashtable_lookup_fast(&nl_table[protocol].hash, &portid));
	// The reference is taken inside the RCU section, where the endpoint cannot yet be freed. The
	// caller owns it and must drop it with sock_put.
	if (nlk)
		sock_hold(&nlk->sk);
	rcu_read_unlock();
	return nlk ? &nlk->sk : nullptr;
}

// Binds the endpoint to a port and enters it in the protocol's hash, under the socket lock so that
// two threads cannot both bind it. A bound endpoint yields 0 for its own port and -EBUSY for
// another.
int netlink_port_insert(sock *sk, u32 portid)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	lock_sock(sk);
	int err = nlk->portid == portid ? 0 : -EBUSY;
	if (nlk->bound)
		goto out;
	// Set before the insert, because the hash reads the key from this field. It must not change
	// while the endpoint is in the table.
	nlk->portid = portid;
	// The table's own reference, dropped by netlink_port_remove or below when the insert fails.
	sock_hold(sk);
	err = rhashtable_lookup_insert_key(&nl_table[sk->protocol].hash, &nlk->portid, &nlk->node);
	if (err) {
		// The table's -EBUSY is renamed because netlink_autobind reads that code as "already
		// bound" and would report success for an endpoint without a port.
		if (err == -EEXIST)
			err = -EADDRINUSE;
		else if (err == -EBUSY)
			err = -EOVERFLOW;
		nlk->portid = 0;
		sock_put(sk);
		goto out;
	}
	// A kernel endpoint keeps port 0 and stays unbound.
	nlk->bound = portid != 0;
out:
	release_sock(sk);
	return err;
}

namespace {

void netlink_port_remove(sock *sk)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	// Removal fails for an endpoint that was never entered, and then there is no table reference
	// to drop. The plain put suffices, as the creation reference is still there.
	if (!rhashtable_remove_fast(&nl_table[sk->protocol].hash, &nlk->node))
		__sock_put(sk);
}

// Tries the process id first, so a process's first socket usually has its pid as port. After that
// it takes values from the rover until an insert succeeds.
int netlink_autobind(socket *so)
{
	sock *sk = so->sk;
	resizable_hash_table *table = &nl_table[sk->protocol].hash;
	s32 portid = task_tgid_vnr(get_current());
	for (;;) {
		cond_resched();
		rcu_read_lock();
		bool taken = rhashtable_lookup_fast(table, &portid) != nullptr;
		rcu_read_unlock();
		if (taken) {
			// Hands out the current value and steps down: the first call to get here tries -4097
			// and leaves -4098. As an unsigned port, -4097 is 4294963199.
			portid = netlink_port_rover--;
			if (netlink_port_rover > -4097)
				netlink_port_rover = -4097;
			continue;
		}
		int err = netlink_port_insert(sk, static_cast<u32>(portid));
		// Another socket took the port between the lookup and the insert. The next round finds it
		// taken and moves on to the rover.
		if (err == -EADDRINUSE)
			continue;
		// Another thread bound the socket meanwhile.
		return err == -EBUSY ? 0 : err;
	}
}

// ---- Groups -----------------------------------------------------------------------------------------

bool netlink_allowed(const socket *so, unsigned int flag)
{
	// The protocol's entry may open an operation to everyone by its flag; otherwise the caller
	// needs CAP_NET_ADMIN in the initial user namespace.
	return (nl_table[so->sk->protocol].flags & flag) || ns_capable(&init_user_ns, CAP_NET_ADMIN);
}

// The endpoint's bitmap grown to the protocol's group count.
int netlink_grow_groups(sock *sk)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	netlink_table_write_lock();
	int err = 0;
	unsigned int groups = nl_table[sk->protocol].groups;
	if (!nl_table[sk->protocol].registered) {
		err = -ENOENT;
		goto out;
	}
	if (nlk->ngroups < groups) {
		unsigned int old_words = netlink_group_words(nlk->ngroups);
		unsigned int words = netlink_group_words(groups);
		// Interrupts are masked here, so the allocation must not sleep. On failure the old bitmap
		// stays in place and in use.
		auto *g = static_cast<u32 *>(krealloc(nlk->groups, words * sizeof(u32), GFP_ATOMIC));
		if (!g) {
			err = -ENOMEM;
			goto out;
		}
		// krealloc leaves the added words undefined, and stray bits there would count as
		// memberships.
		memset(g + old_words, 0, (words - old_words) * sizeof(u32));
		nlk->groups = g;
	}
	// Raised only once the bitmap is large enough, since other code bounds its reads of the bitmap
	// by this count.
	nlk->ngroups = groups;
out:
	netlink_table_write_unlock();
	return err;
}

// Keeps the rule that an endpoint is on its protocol's multicast list exactly while its
// subscription count is not zero. Callers hold the write lock. Going from 2 to 1 leaves the list
// alone; going from 1 to 0 unlinks.
void netlink_set_subscriptions(sock *sk, unsigned int subscriptions)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	if (nlk->subscriptions && !subscriptions)
		list_del_init(&nlk->mc_link);
	else if (!nlk->subscriptions && subscriptions)
		list_add(&nlk->mc_link, &nl_table[sk->protocol].mc_list);
	nlk->subscriptions = subscriptions;
}

// Calls the unbind hook for every group of the mask below limit.
void netlink_undo_bind(unsigned int limit, u32 groups, sock *sk)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	if (!nlk->netlink_unbind)
		return;
	// The limit is a bit index and is itself excluded. With mask 0xB and a bind hook that failed
	// at bit 3, limit 3 undoes groups 1 and 2 and leaves out group 4, which was never bound.
	for (unsigned int g = 0; g < limit && g < 32; g++)
		if ((groups >> g) & 1)
			nlk->netlink_unbind(sock_net(sk), static_cast<int>(g + 1));
}

// Groups count from 1, and 0 means no group. The range is checked before the bitmap is read, as an
// endpoint may have grown its bitmap to fewer groups than the sender names, or have none.
bool netlink_group_of_endpoint(const netlink_endpoint *nlk, unsigned int group)
{
	return group && group <= nlk->ngroups && nlk->groups && netlink_group_bit(nlk->groups, group);
}

}  // namespace

// Rebuilds the protocol's masks as the OR of its members' bitmaps. A full rebuild is needed when a
// group is left, because another member may still want the same bit. Callers hold the write lock,
// which keeps list and bitmaps still.
void netlink_recompute_listeners(sock *sk)
{
	netlink_table_entry *tbl = &nl_table[sk->protocol];
	netlink_listeners *listeners = tbl->listeners;
	unsigned int words = netlink_group_words(tbl->groups);
	for (unsigned int i = 0; i < words; i++) {
		u32 mask = 0;
		list_link *pos;
		list_for_each(pos, &tbl->mc_list) {
			netlink_endpoint *nlk = container_of(pos, &netlink_endpoint::mc_link);
			// An endpoint with a shorter bitmap adds nothing to the higher words.
			if (i < netlink_group_words(nlk->ngroups))
				mask |= nlk->groups[i];
		}
		listeners->masks[i] = mask;
	}
}

// Joins or leaves one group. The caller holds the write lock and has checked that the group is at
// least 1 and within the bitmap.
void netlink_set_membership(sock *sk, unsigned int group, bool is_new)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	bool old = netlink_group_bit(nlk->groups, group);
	// Group 33 is bit 0 of word 1: (33 - 1) / 32 is 1 and (33 - 1) % 32 is 0.
	u32 bit = 1u << ((group - 1) % 32);
	if (is_new)
		nlk->groups[(group - 1) / 32] |= bit;
	else
		nlk->groups[(group - 1) / 32] &= ~bit;
	// Counts only a real change: joining a group already joined gives n - 1 + 1, and leaving one
	// never joined gives n - 0 + 0.
	netlink_set_subscriptions(sk, nlk->subscriptions - old + is_new);
	netlink_recompute_listeners(sk);
}

// ---- Creation and release -----------------------------------------------------------------------------

namespace {

proto netlink_proto = {
	.object_size = sizeof(netlink_endpoint),
	.name = "NETLINK",
};

// Declared ahead because netlink_endpoint_init installs the table, while its definition needs the
// handlers further down.
extern const socket_call_ops netlink_ops;

// Runs when the last reference goes. It ends a dump the reader left unfinished and frees unread
// messages, which still point to this socket for their memory charge.
void netlink_endpoint_destruct(sock *sk)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	if (nlk->cb_running)
		netlink_dump_abandon(nlk);
	skb_queue_purge(&sk->receive_queue);
	if (!sock_flag(sk, SOCK_DEAD)) {
		printk(KERN_ERR "Freeing alive netlink socket %p\n", static_cast<void *>(sk));
		return;
	}
}

// Drops the creation reference after the grace period. The endpoint lives on if a sender still
// holds a reference from a lookup.
void netlink_endpoint_free_rcu(rcu_head *head)
{
	netlink_endpoint *nlk = container_of(head, &netlink_endpoint::rcu);
	sock_put(&nlk->sk);
}

}  // namespace

// Allocates the endpoint and ties it to the socket. It takes no port and joins no list, so other
// sockets cannot find it until netlink_port_insert.
int netlink_endpoint_init(net *ns, socket *so, mutex *cb_mutex, int protocol)
{
	sock *sk = sk_alloc(ns, AF_NETLINK, GFP_KERNEL, &netlink_proto);
	if (!sk)
		return -ENOMEM;
	so->call_ops = &netlink_ops;
	sock_init_data(so, sk);
	netlink_endpoint *nlk = nlk_sk(sk);
	// Endpoints of a protocol that supplies a mutex share it; otherwise each uses the one embedded
	// in itself.
	if (cb_mutex) {
		nlk->cb_mutex = cb_mutex;
	} else {
		nlk->cb_mutex = &nlk->cb_def_mutex;
		mutex_init(nlk->cb_mutex);
	}
	init_waitqueue_head(&nlk->wait);
	INIT_LIST_HEAD(&nlk->mc_link);
	sk->on_destroy = netlink_endpoint_destruct;
	sk->protocol = static_cast<u32>(protocol) & 0xFF;
	sock_prot_inuse_add(ns, &netlink_proto, 1);
	return 0;
}

namespace {

// Creates a user's socket for a protocol, loading the module that provides it when it is not
// registered yet.
int netlink_family_create(net *ns, socket *so, int protocol, int)
{
	so->state = SS_UNCONNECTED;
	if (so->type != SOCK_RAW && so->type != SOCK_DGRAM)
		return -ESOCKTNOSUPPORT;
	if (protocol < 0 || protocol >= MAX_LINKS)
		return -EPROTONOSUPPORT;

	netlink_table_hold();
	if (!nl_table[protocol].registered) {
		// The hold must be given up before loading the module: registering the protocol takes the
		// write lock, which waits until no holder is left.
		netlink_table_release();
		request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
		netlink_table_hold();
	}
	int err = 0;
	mutex *cb_mutex = nullptr;
	module *owner = nullptr;
	int (*bind)(net *, int) = nullptr;
	void (*unbind)(net *, int) = nullptr;
	// Looked up afresh, as the load may have failed. The module reference is taken while the table
	// is held, so that the entry cannot be cleared between the test and the copies of its hooks.
	if (nl_table[protocol].registered && try_module_get(nl_table[protocol].owner)) {
		owner = nl_table[protocol].owner;
		cb_mutex = nl_table[protocol].cb_mutex;
		bind = nl_table[protocol].bind;
		unbind = nl_table[protocol].unbind;
	} else {
		err = -EPROTONOSUPPORT;
	}
	netlink_table_release();
	if (err)
		return err;

	err = netlink_endpoint_init(ns, so, cb_mutex, protocol);
	if (err) {
		// No endpoint exists to carry the module reference, so it goes back here. On success
		// netlink_release returns it.
		module_put(owner);
		return err;
	}
	netlink_endpoint *nlk = nlk_sk(so->sk);
	nlk->owner = owner;
	nlk->netlink_bind = bind;
	nlk->netlink_unbind = unbind;
	return 0;
}

// Takes the endpoint apart in stages: first out of reach of lookups and broadcasts, then marked
// dead, then the hooks and waiters are told, and last the memory is given up after a grace period.
int netlink_release(socket *so)
{
	sock *sk = so->sk;
	if (!sk)
		return 0;
	netlink_endpoint *nlk = nlk_sk(sk);
	netlink_port_remove(sk);

	unsigned long flags = netlink_table_grab();
	if (nlk->subscriptions) {
		netlink_set_subscriptions(sk, 0);
		netlink_recompute_listeners(sk);
	}
	netlink_table_ungrab(flags);
	bool generic = sk->protocol == NETLINK_GENERIC;
	// Counts generic sockets that are between leaving their groups and the end of their unbind
	// hooks. The last one to finish wakes whoever waits for the count to reach zero.
	if (generic)
		atomic_inc(&genl_sockets_closing);

	sock_orphan(sk);
	// The bitmap outlives the subscriptions cleared above, so it still tells which groups need
	// their unbind hook called.
	if (nlk->netlink_unbind && nlk->groups) {
		for (unsigned int g = 1; g <= nlk->ngroups; g++)
			if (netlink_group_bit(nlk->groups, g))
				nlk->netlink_unbind(sock_net(sk), static_cast<int>(g));
	}
	if (generic && atomic_dec_and_test(&genl_sockets_closing))
		wake_up(&genl_sockets_closing_wait);

	so->sk = nullptr;
	// Senders blocked on this receiver must wake up: their next lookup no longer finds the port
	// and they return -ECONNREFUSED. The socket was marked dead before this, so a sender just
	// about to sleep sees that instead.
	wake_up_interruptible_all(&nlk->wait);
	skb_queue_purge(&sk->write_queue);

	// Announced only for endpoints that held a port of their own; kernel endpoints stay on port 0
	// and unbound.
	if (nlk->portid && nlk->bound) {
		netlink_release_info info = {sock_net(sk), nlk->portid, sk->protocol};
		blocking_notifier_call_chain(&netlink_release_chain, NETLINK_URELEASE, &info);
	}
	module_put(nlk->owner);

	if (netlink_is_kernel(sk)) {
		flags = netlink_table_grab();
		netlink_table_entry *tbl = &nl_table[sk->protocol];
		// A protocol may be registered more than once. Only the last kernel socket to go clears
		// the entry.
		if (--tbl->registered == 0) {
			netlink_listeners *old = tbl->listeners;
			tbl->listeners = nullptr;
			// netlink_has_listeners may still be reading the masks under RCU, so they are freed
			// after a grace period.
			if (old)
				kfree_rcu(old, rcu);
			tbl->owner = nullptr;
			tbl->bind = nullptr;
			tbl->unbind = nullptr;
			tbl->flags = 0;
		}
		netlink_table_ungrab(flags);
	}

	kfree(nlk->groups);
	nlk->groups = nullptr;
	sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
	call_rcu(&nlk->rcu, netlink_endpoint_free_rcu);
	return 0;
}

// ---- Addresses -------------------------------------------------------------------------------------

// The group number of the lowest set bit: 0 for an empty mask.
u32 netlink_lowest_group(u32 mask) { return mask ? static_cast<u32>(__builtin_ctz(mask)) + 1 : 0; }

// Sets the port and the first 32 groups from an address. Permission, bitmap and port are checked
// before the protocol's bind hooks run, and the subscriptions change last, when nothing can fail
// any more.
int netlink_bind(socket *so, void *addr, int addr_len)
{
	sock *sk = so->sk;
	netlink_endpoint *nlk = nlk_sk(sk);
	auto *nladdr = static_cast<const netlink_sockaddr *>(addr);
	if (addr_len < static_cast<int>(sizeof(netlink_sockaddr)) || nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	u32 groups = nladdr->nl_groups;
	int err;
	if (groups) {
		if (!netlink_allowed(so, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		err = netlink_grow_groups(sk);
		if (err)
			return err;
	}
	// A bound endpoint can change its groups only by restating its own port; port 0 does not stand
	// for "keep it" here.
	if (nlk->bound && nladdr->nl_pid != nlk->portid)
		return -EINVAL;

	if (nlk->netlink_bind && groups) {
		for (unsigned int g = 0; g < nlk->ngroups && g < 32; g++) {
			if (!((groups >> g) & 1))
				continue;
			err = nlk->netlink_bind(sock_net(sk), static_cast<int>(g + 1));
			if (!err)
				continue;
			// Undoes the hooks that succeeded before this one; the failing group itself is left
			// out.
			netlink_undo_bind(g, groups, sk);
			return err;
		}
	}

	if (!nlk->bound) {
		err = nladdr->nl_pid ? netlink_port_insert(sk, nladdr->nl_pid) : netlink_autobind(so);
		if (err) {
			// All the hooks have succeeded by now, so every requested group is undone.
			netlink_undo_bind(nlk->ngroups, groups, sk);
			return err;
		}
	}

	// No groups are asked for and none of the first 32 is set, so the table lock can be spared.
	if (!groups && (!nlk->groups || !nlk->groups[0]))
		return 0;
	unsigned long flags = netlink_table_grab();
	// Replaces only the share of the first word, so groups above 32 stay counted. With 3
	// subscriptions, two of them in word 0, binding to mask 0x1 gives 3 + 1 - 2 = 2.
	netlink_set_subscriptions(sk, nlk->subscriptions + __builtin_popcount(groups) -
					      __builtin_popcount(nlk->groups ? nlk->groups[0] : 0));
	if (nlk->groups)
		nlk->groups[0] = groups;
	netlink_recompute_listeners(sk);
	netlink_table_ungrab(flags);
	return 0;
}

// Port and lowest group of a destination address. Such an address must be
// whole: its fields would otherwise come from bytes the caller never gave.
int netlink_destination(const void *addr, int addr_len, u32 *portid, u32 *group)
{
	auto *nladdr = static_cast<const netlink_sockaddr *>(addr);
	if (addr_len < static_cast<int>(sizeof(netlink_sockaddr)) || nladdr->nl_family != AF_NETLINK)
		return -EINVAL;
	*portid = nladdr->nl_pid;
	*group = netlink_lowest_group(nladdr->nl_groups);
	return 0;
}

// Stores a default destination and restricts who may send here: netlink_unicast refuses senders
// other than the connected port. It does not look whether the destination exists.
int netlink_connect(socket *so, void *addr, int addr_len, int)
{
	sock *sk = so->sk;
	netlink_endpoint *nlk = nlk_sk(sk);
	// Only the family field is needed to disconnect, so a short address passes here.
	// netlink_destination demands the whole structure for a real one.
	if (addr_len < static_cast<int>(sizeof(u16)))
		return -EINVAL;
	if (static_cast<const netlink_sockaddr *>(addr)->nl_family == AF_UNSPEC) {
		sk->state = 0;
		nlk->dst_portid = 0;
		nlk->dst_group = 0;
		return 0;
	}
	u32 portid, group;
	int err = netlink_destination(addr, addr_len, &portid, &group);
	if (err)
		return err;
	if ((portid || static_cast<const netlink_sockaddr *>(addr)->nl_groups) &&
	    !netlink_allowed(so, NL_CFG_F_NONROOT_SEND))
		return -EPERM;
	if (!nlk->bound) {
		err = netlink_autobind(so);
		if (err)
			return err;
	}
	sk->state = TCP_ESTABLISHED;
	nlk->dst_portid = portid;
	nlk->dst_group = group;
	return 0;
}

int netlink_getname(socket *so, void *addr, int *addr_len, int peer)
{
	netlink_endpoint *nlk = nlk_sk(so->sk);
	netlink_sockaddr nladdr = {AF_NETLINK, 0, 0, 0};
	if (peer) {
		nladdr.nl_pid = nlk->dst_portid;
		// Turns the stored group number back into a mask: group 3 becomes 1 << 2, which is 4. The
		// number came from a 32-bit mask, so the shift stays below 32.
		nladdr.nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
	} else {
		nladdr.nl_pid = nlk->portid;
		// The address has room for the first 32 groups only; memberships above them do not show.
		nladdr.nl_groups = nlk->groups ? nlk->groups[0] : 0;
	}
	memcpy(addr, &nladdr, sizeof(nladdr));
	*addr_len = sizeof(nladdr);
	return 0;
}

// ---- Options ---------------------------------------------------------------------------------------

void netlink_update_flag(netlink_endpoint *nlk, u32 flag, bool on)
{
	if (on)
		nlk->flags |= flag;
	else
		nlk->flags &= ~flag;
}

int netlink_setsockopt(socket *so, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	sock *sk = so->sk;
	netlink_endpoint *nlk = nlk_sk(sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	// Stays 0 when the option is shorter than an int. That turns a flag off and makes a membership
	// request fail with -EINVAL.
	int val = 0;
	if (optlen >= sizeof(int) && get_user(val, optval.cast<const int>()))
		return -EFAULT;

	switch (optname) {
	case NETLINK_PKTINFO:
		netlink_update_flag(nlk, NETLINK_F_RECV_PKTINFO, val);
		return 0;
	case NETLINK_ADD_MEMBERSHIP:
	case NETLINK_DROP_MEMBERSHIP: {
		if (!netlink_allowed(so, NL_CFG_F_NONROOT_RECV))
			return -EPERM;
		int err = netlink_grow_groups(sk);
		if (err)
			return err;
		// The cast makes a negative group a huge number, so this one test refuses it as well.
		// ngroups is current because the bitmap was grown just before.
		if (!val || static_cast<unsigned int>(val) > nlk->ngroups)
			return -EINVAL;
		bool join = optname == NETLINK_ADD_MEMBERSHIP;
		// The protocol may refuse a join, so its hook runs before the membership changes. On
		// leaving, the unbind hook runs after the change.
		if (join && nlk->netlink_bind) {
			err = nlk->netlink_bind(sock_net(sk), val);
			if (err)
				return err;
		}
		unsigned long flags = netlink_table_grab();
		netlink_set_membership(sk, static_cast<unsigned int>(val), join);
		netlink_table_ungrab(flags);
		if (!join && nlk->netlink_unbind)
			nlk->netlink_unbind(sock_net(sk), val);
		return 0;
	}
	case NETLINK_BROADCAST_ERROR:
		netlink_update_flag(nlk, NETLINK_F_BROADCAST_SEND_ERROR, val);
		return 0;
	case NETLINK_NO_ENOBUFS:
		if (val) {
			nlk->flags |= NETLINK_F_RECV_NO_ENOBUFS;
			// Such a receiver is no longer to be marked congested. An old mark would keep senders
			// out until the queue had been emptied, so it is cleared and they are woken.
			clear_bit(NETLINK_S_CONGESTED, &nlk->state);
			wake_up_interruptible(&nlk->wait);
		} else {
			nlk->flags &= ~NETLINK_F_RECV_NO_ENOBUFS;
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int netlink_getsockopt(socket *so, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	netlink_endpoint *nlk = nlk_sk(so->sk);
	if (level != SOL_NETLINK)
		return -ENOPROTOOPT;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	u32 flag;
	switch (optname) {
	case NETLINK_PKTINFO:
		flag = NETLINK_F_RECV_PKTINFO;
		break;
	case NETLINK_BROADCAST_ERROR:
		flag = NETLINK_F_BROADCAST_SEND_ERROR;
		break;
	case NETLINK_NO_ENOBUFS:
		flag = NETLINK_F_RECV_NO_ENOBUFS;
		break;
	default:
		// Memberships can be set but not read back through this call.
		return -ENOPROTOOPT;
	}
	// The caller's buffer must hold a whole int; a larger one is accepted, and the length is
	// written back as the size of an int.
	if (len < static_cast<int>(sizeof(int)))
		return -EINVAL;
	int val = (nlk->flags & flag) ? 1 : 0;
	if (put_user(static_cast<int>(sizeof(int)), optlen) || put_user(val, optval.cast<int>()))
		return -EFAULT;
	return 0;
}

}  // namespace

// ---- Unicast -------------------------------------------------------------------------------------

namespace {

// Tells a vmalloc'ed data area by its address alone, counting on ordinary allocations lying below
// VMALLOC_START.
bool netlink_head_in_vmalloc(const skbuff *skb) { return reinterpret_cast<uintptr_t>(skb->head) >= VMALLOC_START; }

}  // namespace

void netlink_buffer_release(skbuff *skb)
{
	// A vmalloc'ed area is this hook's alone: the head lets go of it
	// here, its data reference with it, so that the generic release
	// neither drops that reference again nor hands the area to kfree.
	if (netlink_head_in_vmalloc(skb)) {
		// Clones share the area, so a cloned head frees it only when it drops the last data
		// reference.
		if (!skb->cloned || atomic_dec_and_test(&skb_shinfo(skb)->data_refs))
			vfree(skb->head);
		skb->head = nullptr;
	}
	// Takes back what netlink_charge_receiver added. The owner is null for a large buffer that was
	// never charged to a receiver, since the allocation sets this hook too.
	if (skb->owner_sock)
		atomic_sub(static_cast<int>(skb->true_size), &skb->owner_sock->backlog.rcv_charged);
}

skbuff *netlink_skb_clone(skbuff *skb, gfp_t gfp)
{
	skbuff *n = skb_clone(skb, gfp);
	// Every head on a vmalloc'ed area carries the hook that frees it:
	// whichever goes last gives the area back.
	if (n && netlink_head_in_vmalloc(n))
		n->destructor = netlink_buffer_release;
	return n;
}

// Counts the buffer against the receiver until it is freed. Any earlier owner and destructor are
// overwritten without being run, so a buffer that has an owner must be orphaned first.
void netlink_charge_receiver(skbuff *skb, sock *sk)
{
	skb->owner_sock = sk;
	skb->destructor = netlink_buffer_release;
	atomic_add(static_cast<int>(skb->true_size), &sk->backlog.rcv_charged);
}

namespace {

// Tells a receiver that it has lost a message. The congested bit lets the error through once,
// until reading has emptied the queue; the drop counter rises each time.
void netlink_mark_overrun(sock *sk)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	if (!(nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
		if (!test_and_set_bit(NETLINK_S_CONGESTED, &nlk->state)) {
			sk->pending_error = ENOBUFS;
			sk->on_error_report(sk);
		}
	}
	atomic_inc(&sk->drops);
}

bool netlink_receiver_full(const sock *sk)
{
	return sk_rmem_alloc_get(sk) > sk->rcv_limit || test_bit(NETLINK_S_CONGESTED, &nlk_sk(sk)->state);
}

// 0 when there is room (the buffer is charged), 1 to look the receiver up
// again after a sleep, or an error (the buffer freed, the reference
// dropped).
int netlink_wait_for_room(sock *sk, skbuff *skb, long *timeo, sock *ssk)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	if (netlink_receiver_full(sk)) {
		if (!*timeo) {
			// A user-space sender learns of the failure from -EAGAIN. For a message from the
			// kernel the loss is reported to the receiver instead.
			if (!ssk || netlink_is_kernel(ssk))
				netlink_mark_overrun(sk);
			sock_put(sk);
			kfree_skb(skb);
			return -EAGAIN;
		}
		waitqueue_entry wait;
		init_waitqueue_entry(&wait, get_current());
		// State and queue entry are in place before the second test, so room made in between
		// either shows in the test or wakes the task.
		__set_current_state(TASK_INTERRUPTIBLE);
		add_wait_queue(&nlk->wait, &wait);
		// Stores the time left, so that repeated sleeps together stay within the sender's timeout.
		if (netlink_receiver_full(sk) && !sock_flag(sk, SOCK_DEAD))
			*timeo = schedule_timeout(*timeo);
		__set_current_state(TASK_RUNNING);
		remove_wait_queue(&nlk->wait, &wait);
		// The receiver may have closed during the sleep, so the reference is dropped and the
		// caller looks the port up again.
		sock_put(sk);
		if (signal_pending(get_current())) {
			kfree_skb(skb);
			return sock_intr_errno(*timeo);
		}
		return 1;
	}
	netlink_charge_receiver(skb, sk);
	return 0;
}

int netlink_queue_to_receiver(sock *sk, skbuff *skb)
{
	// Read before queueing: from then on the receiver may take the buffer and free it at any
	// moment.
	int len = static_cast<int>(skb->len);
	netlink_copy_to_taps(skb, sk);
	skb_queue_tail(&sk->receive_queue, skb);
	sk->on_data_ready(sk);
	return len;
}

}  // namespace

// Sends one buffer to one port and uses up the caller's reference whatever the result. It returns
// the length or a negative error. Port 0 reaches the protocol's kernel endpoint, which is entered
// under that number.
int netlink_unicast(sock *ssk, skbuff *skb, u32 portid, int nonblock)
{
	long timeo = sock_sndtimeo(ssk, nonblock);
	for (;;) {
		sock *sk = netlink_lookup(ssk->protocol, portid);
		if (!sk) {
			kfree_skb(skb);
			return -ECONNREFUSED;
		}
		netlink_endpoint *nlk = nlk_sk(sk);
		// A connected endpoint takes unicasts from its peer alone.
		if (sk->state == TCP_ESTABLISHED && nlk->dst_portid != nlk_sk(ssk)->portid) {
			sock_put(sk);
			kfree_skb(skb);
			return -ECONNREFUSED;
		}
		if (netlink_is_kernel(sk)) {
			int ret = -ECONNREFUSED;
			if (nlk->netlink_rcv) {
				// The length is noted before the handler runs, as the handler may pull data off
				// the buffer.
				ret = static_cast<int>(skb->len);
				netlink_charge_receiver(skb, sk);
				NETLINK_CB(skb).sk = ssk;
				if (!netlink_is_kernel(ssk))
					netlink_copy_to_taps(skb, sk);
				// The handler runs here, in the sender's context, with no queue and no test for
				// room. The buffer is released right after, so a handler that keeps it needs a
				// reference of its own.
				nlk->netlink_rcv(skb);
				consume_skb(skb);
			} else {
				kfree_skb(skb);
			}
			sock_put(sk);
			return ret;
		}
		// The receiver's filter refused the message. The sender still gets the length, as if it
		// had been delivered.
		if (sk_filter(sk, skb)) {
			int len = static_cast<int>(skb->len);
			kfree_skb(skb);
			sock_put(sk);
			return len;
		}
		// On an error the buffer and the reference are already gone. On 1 only the reference is,
		// and the search for the port starts over.
		int err = netlink_wait_for_room(sk, skb, &timeo, ssk);
		if (err == 1)
			continue;
		if (err)
			return err;
		int len = netlink_queue_to_receiver(sk, skb);
		sock_put(sk);
		return len;
	}
}

// ---- Broadcast -------------------------------------------------------------------------------------

bool netlink_has_listeners(sock *sk, unsigned int group)
{
	rcu_read_lock();
	netlink_table_entry *tbl = &nl_table[sk->protocol];
	// Read once into a local, because the last kernel socket to close sets the pointer to null.
	// RCU keeps the masks alive until the test is done.
	netlink_listeners *listeners = __atomic_load_n(&tbl->listeners, __ATOMIC_ACQUIRE);
	bool res = listeners && group && group <= tbl->groups && netlink_group_bit(listeners->masks, group);
	rcu_read_unlock();
	return res;
}

namespace {

// What one broadcast carries from member to member. skb2 is the copy in hand: it becomes null once
// a member has taken it or a filter refused it, and stays for the next member when a delivery
// fails.
struct netlink_broadcast_state {
	sock *exclude_sk;
	u32 portid;
	u32 group;
	// Set when no copy could be allocated. The members still to come are then marked overrun
	// without another attempt.
	int failure;
	int delivery_failure;
	int congested;
	int delivered;
	gfp_t allocation;
	skbuff *skb, *skb2;
	netlink_filter_fn tx_filter;
	void *tx_data;
};

// -1: the member's receive memory is over its limit or it is congested;
// else whether it is now more than half full.
int netlink_broadcast_deliver(sock *sk, skbuff *skb)
{
	if (sk_rmem_alloc_get(sk) <= sk->rcv_limit && !test_bit(NETLINK_S_CONGESTED, &nlk_sk(sk)->state)) {
		netlink_charge_receiver(skb, sk);
		netlink_queue_to_receiver(sk, skb);
		// With a limit of 200000 bytes, a charge above 100000 gives 1, a hint to the sender to
		// slow down.
		return sk_rmem_alloc_get(sk) > (sk->rcv_limit >> 1);
	}
	return -1;
}

// Offers the message to one member of the multicast list, skipping the sending socket, the
// excluded port and endpoints outside the group.
void do_one_broadcast(sock *sk, netlink_broadcast_state *p)
{
	netlink_endpoint *nlk = nlk_sk(sk);
	if (p->exclude_sk == sk)
		return;
	if (nlk->portid == p->portid || !netlink_group_of_endpoint(nlk, p->group))
		return;
	if (p->failure) {
		netlink_mark_overrun(sk);
		return;
	}
	sock_hold(sk);
	if (!p->skb2) {
		// If nobody else holds the buffer, it is delivered itself. The extra reference then makes
		// it count as shared, so while that receiver keeps it, later members get clones.
		if (skb_shared(p->skb)) {
			p->skb2 = skb_clone(p->skb, p->allocation);
		} else {
			p->skb2 = skb_get(p->skb);
			// The broadcast buffer itself goes: no owner may keep it.
			skb_orphan(p->skb2);
		}
	}
	if (!p->skb2) {
		netlink_mark_overrun(sk);
		p->failure = 1;
		if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
			p->delivery_failure = 1;
		goto out;
	}
	// A nonzero result leaves this member out. The filter is handed the copy and may have changed
	// it, so the next member starts with a fresh one.
	if (p->tx_filter && p->tx_filter(sk, p->skb2, p->tx_data)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	if (sk_filter(sk, p->skb2)) {
		kfree_skb(p->skb2);
		p->skb2 = nullptr;
		goto out;
	}
	{
		int val = netlink_broadcast_deliver(sk, p->skb2);
		if (val < 0) {
			netlink_mark_overrun(sk);
			// A failed delivery reaches the sender only if the receiver asked for that; otherwise
			// only the receiver is told.
			if (nlk->flags & NETLINK_F_BROADCAST_SEND_ERROR)
				p->delivery_failure = 1;
		} else {
			p->congested |= val;
			p->delivered = 1;
			p->skb2 = nullptr;
		}
	}
out:
	sock_put(sk);
}

}  // namespace

// Delivers to every matching member and uses up the caller's reference. One reported failure gives
// -ENOBUFS even if others got the message; otherwise the result is 0 after at least one delivery
// and -ESRCH after none.
int netlink_broadcast_filtered(sock *ssk, skbuff *skb, u32 portid, u32 group, gfp_t gfp,
			       netlink_filter_fn filter, void *filter_data)
{
	netlink_broadcast_state info = {};
	info.exclude_sk = ssk;
	info.portid = portid;
	info.group = group;
	info.allocation = gfp;
	info.skb = skb;
	info.tx_filter = filter;
	info.tx_data = filter_data;

	// A hold rather than the write lock, because cloning may sleep when the caller's flags allow
	// it.
	netlink_table_hold();
	list_link *pos;
	list_for_each(pos, &nl_table[ssk->protocol].mc_list)
		do_one_broadcast(&container_of(pos, &netlink_endpoint::mc_link)->sk, &info);
	consume_skb(skb);
	netlink_table_release();

	if (info.delivery_failure) {
		kfree_skb(info.skb2);
		return -ENOBUFS;
	}
	consume_skb(info.skb2);
	if (info.delivered) {
		// Some receiver is more than half full, so one that may sleep gives the readers a chance
		// to run.
		if (info.congested && (gfp & __GFP_WAIT))
			yield();
		return 0;
	}
	return -ESRCH;
}

// Raises an error on each member of a group except the caller's socket and the given port. The
// code is a negative errno and is stored positive. The return value counts the members that
// declined -ENOBUFS.
int netlink_set_err(sock *ssk, u32 portid, u32 group, int code)
{
	int left_alone = 0;
	unsigned long flags = arch_local_irq_save();
	list_link *pos;
	list_for_each(pos, &nl_table[ssk->protocol].mc_list) {
		netlink_endpoint *nlk = container_of(pos, &netlink_endpoint::mc_link);
		sock *sk = &nlk->sk;
		if (sk == ssk || nlk->portid == portid || !netlink_group_of_endpoint(nlk, group))
			continue;
		if (code == -ENOBUFS && (nlk->flags & NETLINK_F_RECV_NO_ENOBUFS)) {
			left_alone++;
			continue;
		}
		sk->pending_error = -code;
		sk->on_error_report(sk);
	}
	arch_local_irq_restore(flags);
	return left_alone;
}

// Announces a change to a group, to the requester, or to both, and uses up the buffer in each
// case.
int nlmsg_notify(sock *sk, skbuff *skb, u32 portid, unsigned int group, int report, gfp_t gfp)
{
	int err = 0;
	if (group) {
		u32 exclude = 0;
		if (report) {
			// The broadcast and the unicast each consume a reference, so a second one is taken.
			// The requester's port is left out of the broadcast, or it would get the message
			// twice.
			skb_get(skb);
			exclude = portid;
		}
		NETLINK_CB(skb).dst_group = group;
		err = netlink_broadcast(sk, skb, exclude, group, gfp);
		if (err > 0)
			err = 0;
	}
	if (report) {
		int uerr = netlink_unicast(sk, skb, portid, MSG_DONTWAIT);
		if (uerr > 0)
			uerr = 0;
		// A group without listeners is no failure when the requester is answered: -ESRCH from the
		// broadcast and a delivered unicast give 0. Other broadcast errors are kept.
		if (!err || err == -ESRCH)
			err = uerr;
	} else if (!group) {
		consume_skb(skb);
	}
	return err;
}

// ---- Sending and receiving from user space -------------------------------------------------------------

namespace {

skbuff *netlink_alloc_large_skb(unsigned int size, bool broadcast)
{
	// Broadcast buffers avoid vmalloc whatever their size: do_one_broadcast copies them with plain
	// skb_clone, which does not set the hook that frees a vmalloc'ed area.
	if (size <= NLMSG_GOODSIZE || broadcast)
		return alloc_skb(size, GFP_KERNEL);
	// Rounds the data up to 16 bytes and adds room for the shared info behind it: 10001 bytes
	// become 10016 plus SKB_SHINFO_SIZE.
	unsigned int area = ((size + 15) & ~15u) + SKB_SHINFO_SIZE;
	void *data = vmalloc(area);
	if (!data)
		return nullptr;
	skbuff *skb = build_skb_external(data, area);
	if (!skb) {
		vfree(data);
		return nullptr;
	}
	skb->destructor = netlink_buffer_release;
	return skb;
}

int netlink_sendmsg(socket *so, kernel_msghdr *msg, size_t len)
{
	sock *sk = so->sk;
	netlink_endpoint *nlk = nlk_sk(sk);
	if (msg->flags & MSG_OOB)
		return -EOPNOTSUPP;

	task_struct *task = get_current();
	scm_data scm = {};
	// Default credentials are the sender's own; they go with the message even when no control data
	// was given.
	scm.creds.pid = static_cast<u32>(task_tgid_vnr(task));
	scm.creds.uid = current_cred()->uid;
	scm.creds.gid = current_cred()->gid;
	int err = msg->control_len ? __scm_send(so, msg, &scm) : 0;
	if (err)
		return err;

	u32 dst_portid, dst_group;
	u32 cb_flags = 0;
	skbuff *skb = nullptr;
	if (msg->name) {
		const void *addr = msg->name;
		err = netlink_destination(addr, msg->name_len, &dst_portid, &dst_group);
		if (err)
			goto out;
		err = -EPERM;
		if ((dst_group || dst_portid) && !netlink_allowed(so, NL_CFG_F_NONROOT_SEND))
			goto out;
		cb_flags |= NETLINK_SKB_DST;
	} else {
		dst_portid = nlk->dst_portid;
		dst_group = nlk->dst_group;
	}

	// The message needs a source port for the receiver to answer to, so an unbound socket gets one
	// now.
	if (!nlk->bound) {
		err = netlink_autobind(so);
		if (err)
			goto out;
	}

	err = -EMSGSIZE;
	if (len > static_cast<size_t>(sk->snd_limit - NETLINK_SEND_SLACK))
		goto out;
	err = -ENOBUFS;
	skb = netlink_alloc_large_skb(static_cast<unsigned int>(len), dst_group != 0);
	if (!skb)
		goto out;

	{
		netlink_buffer_info &cb = NETLINK_CB(skb);
		cb.portid = nlk->portid;
		cb.dst_group = dst_group;
		cb.pid = scm.creds.pid;
		cb.uid = scm.creds.uid;
		cb.gid = scm.creds.gid;
		cb.flags = cb_flags;
		cb.sk = sk;
	}
	skb_put(skb, static_cast<unsigned int>(len));
	err = skb_copy_datagram_from_iter(skb, 0, &msg->iter, static_cast<int>(len));
	if (err) {
		kfree_skb(skb);
		goto out;
	}

	if (dst_group) {
		// The broadcast uses up one reference and the unicast below needs another.
		skb_get(skb);
		netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
	}
	// Runs after a broadcast too, and its result alone is returned. The target port was left out
	// of the broadcast, so it does not get the message twice.
	err = netlink_unicast(sk, skb, dst_portid, msg->flags & MSG_DONTWAIT);
out:
	put_pid(scm.pid);
	__scm_destroy(&scm);
	return err;
}

int netlink_recvmsg(socket *so, kernel_msghdr *msg, size_t len, int flags)
{
	sock *sk = so->sk;
	netlink_endpoint *nlk = nlk_sk(sk);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	int err;
	skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;

	// Remembers the largest buffer the reader has offered, up to a fixed cap.
	if (len > nlk->max_recvmsg_len)
		nlk->max_recvmsg_len = len < NETLINK_MAX_RECVMSG_LEN ? len : NETLINK_MAX_RECVMSG_LEN;
	size_t data_len = skb->len;
	size_t copied = data_len;
	// The rest of a message that does not fit is lost. For 100 bytes read into 60, the call
	// returns 60, or 100 when the caller passed MSG_TRUNC; the message flag is set either way.
	if (len < copied) {
		msg->flags |= MSG_TRUNC;
		copied = len;
	}
	skb_reset_transport_header(skb);
	err = skb_copy_datagram_msg(skb, 0, msg, static_cast<int>(copied));

	const netlink_buffer_info &cb = NETLINK_CB(skb);
	if (msg->name) {
		netlink_sockaddr addr = {AF_NETLINK, 0, cb.portid, cb.dst_group ? 1u << (cb.dst_group - 1) : 0};
		memcpy(msg->name, &addr, sizeof(addr));
		msg->name_len = sizeof(addr);
	}
	if (nlk->flags & NETLINK_F_RECV_PKTINFO) {
		u32 group = cb.dst_group;
		put_cmsg(msg, SOL_NETLINK, NETLINK_PKTINFO, sizeof(group), &group);
	}
	if (test_bit(SOCKET_PASS_CREDENTIALS, &so->flags)) {
		ucred creds = {cb.pid, cb.uid, cb.gid};
		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(creds), &creds);
	}
	if (flags & MSG_TRUNC)
		copied = data_len;
	// The control data lives in the buffer, so this must come after address, group and credentials
	// have been copied. Freeing also lowers the memory charge tested next.
	skb_free_datagram(sk, skb);

	// The reader drives a dump: each receive may produce the next part, but only once at most half
	// of the limit is in use. An error from this step is left for a later call, as this one
	// already has a message to return.
	if (nlk->cb_running && sk_rmem_alloc_get(sk) <= sk->rcv_limit / 2) {
		int ret = netlink_dump_step(sk);
		if (ret) {
			sk->pending_error = -ret;
			sk->on_error_report(sk);
		}
	}

	// The congested mark goes only when the queue is empty, not at the first free space. Blocked
	// senders are woken only while the mark is clear.
	if (skb_queue_empty(&sk->receive_queue))
		clear_bit(NETLINK_S_CONGESTED, &nlk->state);
	if (!test_bit(NETLINK_S_CONGESTED, &nlk->state))
		wake_up_interruptible(&nlk->wait);
	return err ? err : static_cast<int>(copied);
}

const socket_call_ops netlink_ops = {
	.family = AF_NETLINK,
	.owner = nullptr,
	.release = netlink_release,
	.bind = netlink_bind,
	.connect = netlink_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = netlink_getname,
	.poll = datagram_poll,
	.ioctl = sock_no_ioctl,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = netlink_setsockopt,
	.getsockopt = netlink_getsockopt,
	.sendmsg = netlink_sendmsg,
	.recvmsg = netlink_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = sock_no_sendpage,
	.splice_read = nullptr,
	.set_peek_off = nullptr,
};

const socket_family netlink_family_ops = {
	.family = AF_NETLINK,
	.create = netlink_family_create,
	.owner = nullptr,
};

}  // namespace

// ---- The release notifier and taps -------------------------------------------------------------------

int netlink_register_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_register(&netlink_release_chain, nb);
}

int netlink_unregister_notifier(notifier_entry *nb)
{
	return blocking_notifier_chain_unregister(&netlink_release_chain, nb);
}

int netlink_add_tap(netlink_tap_entry *nt)
{
	if (nt->dev->type != ARPHRD_NETLINK)
		return -EINVAL;
	unsigned long flags = arch_local_irq_save();
	list_add(&nt->list, &netlink_tap_list);
	arch_local_irq_restore(flags);
	// The tap's module stays loaded until netlink_remove_tap gives this reference back.
	__module_get(nt->module);
	return 0;
}

int netlink_remove_tap(netlink_tap_entry *nt)
{
	bool found = false;
	unsigned long flags = arch_local_irq_save();
	list_link *pos;
	list_for_each(pos, &netlink_tap_list) {
		// Searched for first, so that an entry never added is reported and not unlinked.
		if (pos == &nt->list) {
			list_del(&nt->list);
			found = true;
			break;
		}
	}
	arch_local_irq_restore(flags);
	if (!found) {
		printk(KERN_WARNING "__netlink_remove_tap: %p not found\n", static_cast<void *>(nt));
		return -ENODEV;
	}
	module_put(nt->module);
	// Waits for walkers in netlink_copy_to_taps that may still be using the entry; after the
	// return the caller can free it.
	synchronize_net();
	return 0;
}

namespace {

// Limits the taps to the protocols named here; messages of others are not copied to them.
bool netlink_filter_tap(const sock *sk)
{
	switch (sk->protocol) {
	case NETLINK_ROUTE:
	case NETLINK_USERSOCK:
	case 4:	 // firewall
	case 5:	 // inet diagnostics
	case 6:	 // network flow
	case NETLINK_FIB_LOOKUP:
	case 12:  // network filter
	case NETLINK_GENERIC:
		return true;
	default:
		return false;
	}
}

// A vmalloc'ed data area is copied, a small one cloned.
skbuff *netlink_tap_copy(skbuff *skb)
{
	if (!netlink_head_in_vmalloc(skb))
		return skb_clone(skb, GFP_ATOMIC);
	// The new buffer owns ordinary memory, so the tap device can keep and free it without the
	// vmalloc hook. The control data has to be copied by hand, which a clone does by itself.
	skbuff *nskb = alloc_skb(skb->len, GFP_ATOMIC);
	if (nskb) {
		memcpy(skb_put(nskb, skb->len), skb->data, skb->len);
		NETLINK_CB(nskb) = NETLINK_CB(skb);
	}
	return nskb;
}

}  // namespace

void netlink_copy_to_taps(skbuff *skb, sock *sk)
{
	if (list_empty(&netlink_tap_list) || !netlink_filter_tap(sk))
		return;
	rcu_read_lock();
	list_link *pos;
	list_for_each(pos, &netlink_tap_list) {
		netlink_tap_entry *tap = container_of(pos, &netlink_tap_entry::list);
		dev_hold(tap->dev);
		skbuff *nskb = netlink_tap_copy(skb);
		int ret = -ENOMEM;
		if (nskb) {
			nskb->dev = tap->dev;
			// The packet's protocol field carries the netlink protocol in network byte order: 16
			// is stored as 0x1000 on a little-endian machine.
			nskb->protocol = static_cast<be16>(__builtin_bswap16(static_cast<u16>(sk->protocol)));
			// The socket is the receiver, so this tells which way the message was going.
			nskb->packet_kind = netlink_is_kernel(sk) ? PACKET_KERNEL : PACKET_USER;
			skb_reset_network_header(nskb);
			ret = dev_queue_xmit(nskb);
			// A congestion notice means that the packet was accepted, so it counts as success. Any
			// other positive code becomes an error and ends the round, leaving the remaining taps
			// without this message.
			if (ret > 0)
				ret = (ret & NET_XMIT_MASK) == NET_XMIT_CN ? 0 : -ENOBUFS;
		}
		dev_put(tap->dev);
		if (ret)
			break;
	}
	rcu_read_unlock();
}

// ---- /proc/net/netlink -----------------------------------------------------------------------------

namespace {

void netlink_seq_show_endpoint(seq_file_state *seq, netlink_endpoint *nlk)
{
	sock *sk = &nlk->sk;
	seq_printf(seq, "%pK %-3d %-6u %08x %-8d %-8d %d %-8d %-8d %-8lu\n", static_cast<void *>(sk),
		   static_cast<int>(sk->protocol), nlk->portid, nlk->groups ? nlk->groups[0] : 0,
		   sk_rmem_alloc_get(sk), sk_wmem_alloc_get(sk), nlk->cb_running ? 1 : 0,
		   atomic_read(&sk->ref_count), atomic_read(&sk->drops), sock_i_ino(sk));
}

int netlink_seq_show(seq_file_state *seq, void *)
{
	seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n");
	for (int i = 0; i < MAX_LINKS; i++) {
		rhashtable_iter iter;
		if (rhashtable_walk_init(&nl_table[i].hash, &iter))
			break;
		rhashtable_walk_start(&iter);
		for (;;) {
			void *obj = rhashtable_walk_next(&iter);
			if (IS_ERR(obj)) {
				// The table was resized during the walk, which goes on from there. An endpoint may
				// therefore be listed twice.
				if (PTR_ERR(obj) == -EAGAIN)
					continue;
				break;
			}
			if (!obj)
				break;
			netlink_seq_show_endpoint(seq, static_cast<netlink_endpoint *>(obj));
		}
		rhashtable_walk_stop(&iter);
		rhashtable_walk_exit(&iter);
	}
	return 0;
}

int netlink_seq_open(inode_cache *inode, filp *file) { return single_open_net(inode, file, netlink_seq_show); }

const file_ops netlink_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netlink_seq_open,
	.release = single_release_net,
};

int netlink_net_init(net *ns)
{
	if (!proc_create("netlink", 0, ns->proc_dir, &netlink_seq_fops))
		return -ENOMEM;
	return 0;
}

void netlink_net_exit(net *ns) { remove_proc_entry("netlink", ns->proc_dir); }

pernet_ops netlink_net_ops = {
	.list = {},
	.init = netlink_net_init,
	.exit = netlink_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

// ---- Start-up ---------------------------------------------------------------------------------------

void netlink_add_usersock_entry()
{
	// Allocated before the write lock is taken, since this allocation may sleep and the lock masks
	// interrupts.
	auto *listeners = static_cast<netlink_listeners *>(
		kzalloc(sizeof(netlink_listeners) + netlink_group_words(32) * sizeof(u32), GFP_KERNEL));
	if (!listeners)
		panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
	netlink_table_write_lock();
	netlink_table_entry *tbl = &nl_table[NETLINK_USERSOCK];
	tbl->groups = 32;
	tbl->listeners = listeners;
	tbl->owner = nullptr;
	// Marked as registered without a kernel socket, so user sockets can be created for it and talk
	// to one another.
	tbl->registered = 1;
	// Anyone may send, but the receive flag is not set, so joining a group still needs
	// CAP_NET_ADMIN.
	tbl->flags = NL_CFG_F_NONROOT_SEND;
	netlink_table_write_unlock();
}

int netlink_proto_init()
{
	int err = proto_register(&netlink_proto, 0);
	if (err)
		return err;
	nl_table = static_cast<netlink_table_entry *>(kcalloc(MAX_LINKS, sizeof(*nl_table), GFP_KERNEL));
	if (!nl_table)
		panic("netlink_init: Cannot allocate nl_table\n");
	rhashtable_settings settings = {};
	settings.key_length = sizeof(u32);
	// The hash key is the endpoint's own port field, compared as four raw bytes.
	settings.key_offset = offsetof(netlink_endpoint, portid);
	settings.link_offset = offsetof(netlink_endpoint, node);
	settings.auto_shrink = true;
	for (int i = 0; i < MAX_LINKS; i++) {
		if (rhashtable_init(&nl_table[i].hash, &settings) < 0)
			panic("netlink_init: Cannot allocate nl_table\n");
		INIT_LIST_HEAD(&nl_table[i].mc_list);
	}
	netlink_add_usersock_entry();
	// Comes after the tables are ready, because user space can create netlink sockets from here
	// on.
	sock_register(&netlink_family_ops);
	register_pernet_subsys(&netlink_net_ops);
	rtnetlink_init();
	return 0;
}

// After the socket layer (core level): kernel sockets need sockfs.
postcore_initcall(netlink_proto_init);

}  // namespace

}  // namespace quarn
