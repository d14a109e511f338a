// Pluggable congestion control: the registry of algorithms (the first entry
// is the default), lookups by name and key, assignment to sockets, the
// default and allowed sets behind the net.ipv4 strings, the two shared
// growth rules (slow start, additive increase) and Reno.
// Writers hold the registry lock with bottom halves off; readers walk the
// list under RCU, so a sock may look an algorithm up from softirq context.
#include "capability.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "jhash.h"
#include "kmod.h"
#include "module.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "printk.h"
#include "rcupdate.h"
#include "slab.h"
#include "string.h"
#include "vsprintf.h"

namespace quarn {

namespace {

// The list is circular, and a head linked to itself means no algorithm is registered. Order
// carries meaning: tcp_ca_assign tries entries from the front, so whatever sits first is the
// default.
list_link tcp_cong_list = {&tcp_cong_list, &tcp_cong_list};

inline tcp_congestion_control_ops *entry_of(list_link *l) { return list_entry(l, tcp_congestion_control_ops, list); }

// Returns the first match in list order, or nullptr once the walk is back at the head. It takes no
// lock and no module reference, so callers must keep the entry alive themselves.
template <typename Pred> tcp_congestion_control_ops *find_if(Pred pred)
{
	for (list_link *l = tcp_cong_list.next; l != &tcp_cong_list; l = l->next) {
		tcp_congestion_control_ops *e = entry_of(l);
		if (pred(e))
			return e;
	}
	return nullptr;
}

// Hashes the whole fixed-size array, with the name's length as seed. Bytes after the terminator
// count too, so equal names give equal keys only if their padding is equal.
u32 key_of(const char name[TCP_CA_NAME_MAX])
{
	return jhash(name, TCP_CA_NAME_MAX, static_cast<u32>(strnlen(name, TCP_CA_NAME_MAX)));
}

// Appends every name passing pred to buf: "%s%s" with a space between.
template <typename Pred> void list_names(char *buf, size_t maxlen, Pred pred)
{
	size_t offs = 0;
	if (maxlen)
		*buf = '\0';
	rcu_read_lock();
	for (list_link *l = tcp_cong_list.next; l != &tcp_cong_list; l = l->next) {
		tcp_congestion_control_ops *ca = entry_of(l);
		if (!pred(ca))
			continue;
		// snprintf returns the length it wanted, not what fitted, so offs can pass maxlen; without
		// this test maxlen - offs would wrap. With maxlen 8, "cubic" makes offs 5 and " reno"
		// makes it 10: the buffer holds "cubic r" and the walk stops.
		if (offs >= maxlen)
			break;
		offs += static_cast<size_t>(snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ca->name));
	}
	rcu_read_unlock();
}

}  // namespace

int tcp_register_congestion_control(tcp_congestion_control_ops *ca)
{
	if (!ca->ssthresh || !ca->cong_avoid) {
		printk(KERN_ERR "TCP: %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	ca->key = key_of(ca->name);
	int ret = 0;
	local_bh_disable();
	// Key 0 is refused because tcp_ca_get_key_by_name returns 0 for an unknown name. The lookup
	// and the insertion share one section with bottom halves off, so no softirq runs between them.
	if (ca->key == 0 || tcp_ca_find_by_key(ca->key)) {
		printk(KERN_NOTICE "TCP: %s already registered or non-unique key\n", ca->name);
		ret = -EEXIST;
	} else {
		list_add_tail(&ca->list, &tcp_cong_list);
	}
	local_bh_enable();
	return ret;
}

// Unlinks first, then waits out the readers that may already have found the entry. The wait can
// sleep, so this must not be called from atomic context.
void tcp_unregister_congestion_control(tcp_congestion_control_ops *ca)
{
	local_bh_disable();
	list_del(&ca->list);
	local_bh_enable();
	// Sockets may still be reading the table from softirq context.
	synchronize_rcu();
}

const tcp_congestion_control_ops *tcp_ca_find_by_name(const char *name)
{
	return find_if([name](tcp_congestion_control_ops *e) { return strcmp(e->name, name) == 0; });
}

const tcp_congestion_control_ops *tcp_ca_find_by_name_autoload(const char *name)
{
	const tcp_congestion_control_ops *ca = tcp_ca_find_by_name(name);
	if (!ca && capable(CAP_NET_ADMIN)) {
		request_module("tcp_%s", name);
		// The outcome of the module request is not consulted; a second lookup decides, and nullptr
		// still means not found.
		ca = tcp_ca_find_by_name(name);
	}
	return ca;
}

const tcp_congestion_control_ops *tcp_ca_find_by_key(u32 key)
{
	return find_if([key](tcp_congestion_control_ops *e) { return e->key == key; });
}

u32 tcp_ca_get_key_by_name(const char *name)
{
	rcu_read_lock();
	const tcp_congestion_control_ops *ca = tcp_ca_find_by_name_autoload(name);
	u32 key = ca ? ca->key : 0;
	rcu_read_unlock();
	return key;
}

// Copies the name while the read section still protects the entry. The buffer needs room for
// TCP_CA_NAME_MAX bytes and is left untouched when nullptr is returned.
char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
	char *ret = nullptr;
	rcu_read_lock();
	if (const tcp_congestion_control_ops *ca = tcp_ca_find_by_key(key)) {
		strlcpy(buffer, ca->name, TCP_CA_NAME_MAX);
		ret = buffer;
	}
	rcu_read_unlock();
	return ret;
}

void tcp_ca_assign(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	const tcp_congestion_control_ops *chosen = &tcp_reno;
	rcu_read_lock();
	for (list_link *l = tcp_cong_list.next; l != &tcp_cong_list; l = l->next) {
		tcp_congestion_control_ops *ca = entry_of(l);
		// An entry whose module reference can't be taken is passed over for the next one. If none
		// is left, tcp_reno stays chosen. The reference taken here is given back by
		// tcp_ca_cleanup.
		if (module_get_if_module(ca->owner)) {
			chosen = ca;
			break;
		}
	}
	rcu_read_unlock();
	icsk->ca_ops = chosen;
	if (chosen->report_info)
		memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
}

void tcp_ca_init(sock *sk)
{
	const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
	if (ca && ca->init)
		ca->init(sk);
}

void tcp_ca_cleanup(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	const tcp_congestion_control_ops *ca = icsk->ca_ops;
	if (!ca)
		return;
	if (ca->release)
		ca->release(sk);
	module_put_if_module(ca->owner);
}

int tcp_ca_set_by_name(sock *sk, const char *name)
{
	inet_conn_sock *icsk = inet_csk(sk);
	if (icsk->ca_dst_locked)
		return -EPERM;
	int err = 0;
	rcu_read_lock();
	const tcp_congestion_control_ops *ca = tcp_ca_find_by_name_autoload(name);
	// Tested before the permission check, so naming the current algorithm again needs no
	// privilege, takes no second module reference and keeps its private state.
	if (ca == icsk->ca_ops) {
		icsk->ca_setsockopt = 1;
	} else if (!ca) {
		err = -ENOENT;
	} else if (!(ca->flags & TCP_CONG_NON_RESTRICTED) && !sk_net_capable(sk, CAP_NET_ADMIN)) {
		err = -EPERM;
	} else if (!module_get_if_module(ca->owner)) {
		err = -EBUSY;
	} else {
		// The new module reference is already held, so a failure above leaves the old algorithm in
		// place. Cleanup must precede the assignment, because it finds the release hook and module
		// to put through ca_ops.
		tcp_ca_cleanup(sk);
		icsk->ca_ops = ca;
		icsk->ca_setsockopt = 1;
		// A closed sock only gets the new table; tcp_ca_init can run the hook later from ca_ops.
		if (sk->state != TCP_CLOSE && ca->init)
			ca->init(sk);
	}
	rcu_read_unlock();
	return err;
}

int tcp_ca_set_default_by_name(const char *name)
{
	int ret = -ENOENT;
	local_bh_disable();
	tcp_congestion_control_ops *ca = const_cast<tcp_congestion_control_ops *>(tcp_ca_find_by_name(name));
	local_bh_enable();
	// The module request may sleep, so it runs between the two sections that have bottom halves
	// off.
	if (!ca && capable(CAP_NET_ADMIN)) {
		request_module("tcp_%s", name);
		ca = const_cast<tcp_congestion_control_ops *>(tcp_ca_find_by_name(name));
	}
	local_bh_disable();
	if (ca) {
		// The default is always allowed.
		ca->flags |= TCP_CONG_NON_RESTRICTED;
		// Moving the entry to the front makes it the default: a, b, c becomes c, a, b when c is
		// chosen. Socks that already have an algorithm keep it.
		list_move(&ca->list, &tcp_cong_list);
		ret = 0;
	}
	local_bh_enable();
	return ret;
}

// Late in start-up, once every built-in algorithm has registered: CUBIC
// leads the list and so becomes every new sock's algorithm.
int tcp_default_congestion_init() { return tcp_ca_set_default_by_name("cubic"); }
late_initcall(tcp_default_congestion_init);

void tcp_ca_copy_default_name(char *name)
{
	rcu_read_lock();
	if (list_empty(&tcp_cong_list))
		name[0] = '\0';
	else
		strlcpy(name, entry_of(tcp_cong_list.next)->name, TCP_CA_NAME_MAX);
	rcu_read_unlock();
}

void tcp_ca_list_available_names(char *buf, size_t maxlen)
{
	list_names(buf, maxlen, [](tcp_congestion_control_ops *) { return true; });
}

void tcp_ca_list_allowed_names(char *buf, size_t maxlen)
{
	list_names(buf, maxlen, [](tcp_congestion_control_ops *ca) { return (ca->flags & TCP_CONG_NON_RESTRICTED) != 0; });
}

int tcp_ca_set_allowed_from_list(char *val)
{
	size_t len = strlen(val) + 1;
	char *saved = static_cast<char *>(kmalloc(len, GFP_USER));
	if (!saved)
		return -ENOMEM;
	int ret = 0;
	local_bh_disable();
	// Every name first, so that an unknown one changes nothing.
	for (size_t pass = 0; pass < 2 && !ret; pass++) {
		// strsep overwrites separators with terminators, so each pass needs a fresh copy, and val
		// itself stays intact.
		memcpy(saved, val, len);
		if (pass == 1)
			for (list_link *l = tcp_cong_list.next; l != &tcp_cong_list; l = l->next)
				entry_of(l)->flags &= ~TCP_CONG_NON_RESTRICTED;
		char *cursor = saved;
		char *name;
		while ((name = strsep(&cursor, " ")) != nullptr) {
			// Adjacent, leading or trailing spaces yield empty tokens, which are skipped. A list
			// without names passes the first pass, and the second then clears every flag.
			if (!*name)
				continue;
			tcp_congestion_control_ops *ca =
				const_cast<tcp_congestion_control_ops *>(tcp_ca_find_by_name(name));
			if (!ca) {
				ret = -ENOENT;
				break;
			}
			if (pass == 1)
				ca->flags |= TCP_CONG_NON_RESTRICTED;
		}
	}
	local_bh_enable();
	kfree(saved);
	return ret;
}

// ---- Growth -------------------------------------------------------------------------------------

u32 tcp_slow_start(tcp_socket *tp, u32 acked)
{
	u32 cwnd = tp->cwnd + acked;
	// Stops one segment above ssthresh and returns the unused acknowledgements. With cwnd 10,
	// ssthresh 12 and acked 4, the sum 14 becomes 13, three are used and 1 is returned. Callers
	// must be in slow start, or the subtraction below could wrap.
	if (cwnd > tp->ssthresh)
		cwnd = tp->ssthresh + 1;
	acked -= cwnd - tp->cwnd;
	tp->cwnd = cwnd < tp->cwnd_cap ? cwnd : tp->cwnd_cap;
	return acked;
}

// Adds one segment per w acknowledged and carries the remainder over. With w 10, a count of 8 and
// acked 15, the count reaches 23, the window grows by 2 and 3 remain. w must not be 0, as it
// divides.
void tcp_cong_avoid_ai(tcp_socket *tp, u32 w, u32 acked)
{
	// Credit earned under a larger w counts as one full window.
	if (tp->cwnd_grow_count >= w) {
		tp->cwnd_grow_count = 0;
		tp->cwnd++;
	}
	tp->cwnd_grow_count += acked;
	if (tp->cwnd_grow_count >= w) {
		u32 delta = tp->cwnd_grow_count / w;
		tp->cwnd_grow_count -= delta * w;
		tp->cwnd += delta;
	}
	if (tp->cwnd > tp->cwnd_cap)
		tp->cwnd = tp->cwnd_cap;
}

bool tcp_is_cwnd_limited(const sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	// In slow start a flight of half the window is limit enough.
	if (tcp_in_slow_start(tp))
		return tp->cwnd < 2 * tp->max_unacked_segs;
	// Past slow start the answer is the stored flag. The test above, with 6 segments as the
	// largest flight, holds for a window of 11 but not for 12.
	return tp->cwnd_limited;
}

// ---- Reno ---------------------------------------------------------------------------------------

u32 tcp_reno_ssthresh(sock *sk)
{
	u32 half = tcp_sk(sk)->cwnd >> 1;
	// Half the window, but at least 2: a window of 11 gives 5, while 3 gives 2 instead of 1.
	return half > 2 ? half : 2;
}

void tcp_reno_cong_avoid(sock *sk, u32, u32 acked)
{
	tcp_socket *tp = tcp_sk(sk);
	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tcp_in_slow_start(tp)) {
		// Acknowledgements left over when slow start ends go on to additive increase within the
		// same call, using the window just updated.
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	tcp_cong_avoid_ai(tp, tp->cwnd, acked);
}

// The fallback of tcp_ca_assign, reached by address and not through the list, so a sock gets an
// algorithm even when the list is empty.
tcp_congestion_control_ops tcp_reno = {
	.list = {},
	.key = 0,
	.flags = TCP_CONG_NON_RESTRICTED,
	.init = nullptr,
	.release = nullptr,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.state_changed = nullptr,
	.window_event = nullptr,
	.ack_event = nullptr,
	.undo_window_reduction = nullptr,
	.ack_sample = nullptr,
	.report_info = nullptr,
	.name = "reno",
	.owner = nullptr,
};

}  // namespace quarn
