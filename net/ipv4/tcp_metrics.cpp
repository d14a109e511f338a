// The TCP metrics cache: what earlier connections between a local and a
// remote address learned (smoothed RTT and variance, ssthresh, cwnd,
// reordering, the peer's last timestamp, the client's Fast Open state),
// applied to new connections and updated by closing ones. Entries hang
// in chains of a table sized at boot ("tcpmhash_entries=" or from
// memory); a chain never grows beyond six entries, the oldest is reused.
// The "tcp_metrics" generic netlink family lists, reads and deletes them.
//
// Readers walk chains under RCU without a lock (softirq and process
// context); inserting and deleting take tcp_metrics_lock with softirqs
// off, and entries are freed after a grace period. The Fast Open part is
// read and written under the sequence count fastopen_seq, so a reader
// never sees half a cookie.
#include "capability.h"
#include "errno.h"
#include "init.h"
#include "interrupt.h"
#include "jiffies.h"
#include "kstrtox.h"
#include "net/csum.h"
#include "net/dst.h"
#include "net/genetlink.h"
#include "net/inet_timewait_sock.h"
#include "net/ip_fib.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "netlink_attr.h"
#include "page.h"
#include "panic.h"
#include "rcupdate.h"
#include "seqcount.h"
#include "slab.h"
#include "spinlock.h"
#include "string.h"
#include "timekeeping.h"
#include "vmalloc.h"

namespace quarn {

// Zero leaves the choice to the memory size. Any other value is rounded up to a power of two
// before the table is allocated.
unsigned int tcpmhash_entries;

// The learned values, in the order of the entry's value array and of its
// lock bits.
enum tcp_metric_index : unsigned int {
	TCP_METRIC_RTT,	    // microseconds x 8
	TCP_METRIC_RTTVAR,  // microseconds
	TCP_METRIC_SSTHRESH,
	TCP_METRIC_CWND,
	TCP_METRIC_REORDERING,
	TCP_METRIC_MAX_KERNEL,
};

// The family decides which words count: 2 uses only the first word, 10 uses all four. Addresses
// are compared and hashed as raw network-order words and are never byte-swapped.
struct tcp_metrics_addr {
	u32 a[4];  // IPv4 in the first word, network order
	u16 family;
};

struct tcp_fastopen_metrics {
	u16 mss;
	// try_exp has two bits, so values are masked with 3 before they are stored. It matters only
	// while no cookie is held.
	u16 syn_loss : 10, try_exp : 2;
	// Not cleared for a new or reused entry, so it means something only while syn_loss is nonzero.
	// Both readers test syn_loss first.
	unsigned long last_syn_loss;
	tcp_fastopen_cookie_data cookie;
};

// One entry per source and destination pair. Readers may hold a pointer to it without the lock, so
// a removed entry keeps its next pointer and is freed only through rcu. An entry reused for
// another pair stays linked where it is.
struct tcp_metrics_entry {
	tcp_metrics_entry *next;
	tcp_metrics_addr saddr;
	tcp_metrics_addr daddr;
	// Time of the last load from the route or the last full save by a closing connection. It
	// drives both the hourly reload and the choice of the oldest entry when a chain is full.
	unsigned long stamp;
	u32 tcpm_ts;
	u32 tcpm_ts_stamp;  // wall-clock seconds, 0: none
	// Bit i is set when the route locks metric i. tcp_metrics_save then leaves vals[i] alone, so
	// the administrator's value stays in force.
	u32 lock;
	// Zero means not known. The netlink reply leaves such values out, and tcp_metrics_apply falls
	// back to its defaults.
	u32 vals[TCP_METRIC_MAX_KERNEL];
	tcp_fastopen_metrics fastopen;
	rcu_head rcu;
};

namespace {

// The route metric each learned value is loaded from.
constexpr unsigned int route_metric_of[TCP_METRIC_MAX_KERNEL] = {fib_metric_rtt, fib_metric_rttvar, fib_metric_ssthresh,
								 fib_metric_cwnd, fib_metric_reordering};

constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * 250;  // an hour: reload from the route
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
// In ticks of 4 ms, so 50 is 200 ms.
constexpr u32 TCP_RTO_MIN = 50;
constexpr u32 TCP_TIMEOUT_FALLBACK = 750;  // 3 s
constexpr u32 USEC_PER_JIFFY = 4000;
constexpr u32 TCP_PAWS_RECENT = TCP_PAWS_MSL;  // seconds a stored peer timestamp counts

// The single namespace's table.
tcp_metrics_entry **tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;
DEFINE_SPINLOCK(tcp_metrics_lock);
// One count serves the whole table. A write to one entry makes readers of other entries retry too,
// which costs little because the sections are a few assignments long.
seqcount fastopen_seq;

// A marker, not an entry: it must never be dereferenced. Callers of __tcp_get_metrics compare
// against it and turn it into nullptr before using the result.
tcp_metrics_entry *const TCP_METRICS_RECLAIM_PTR = reinterpret_cast<tcp_metrics_entry *>(1);

// The acquire load pairs with the release store in rcu_store: a reader that sees a new entry in a
// chain also sees its addresses and values filled in.
tcp_metrics_entry *rcu_load(tcp_metrics_entry *const *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void rcu_store(tcp_metrics_entry **p, tcp_metrics_entry *v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// A host route whose neighbour answered: tell the neighbour layer.
void route_confirm(dst_cache_entry *dst) { dst->confirm_pending = 1; }

bool metric_locked(const tcp_metrics_entry *tm, tcp_metric_index i) { return tm->lock & (1u << i); }
u32 metric_get(const tcp_metrics_entry *tm, tcp_metric_index i) { return tm->vals[i]; }
void metric_set(tcp_metrics_entry *tm, tcp_metric_index i, u32 v) { tm->vals[i] = v; }

// Starting from an empty struct zeroes the three unused words, so copies of an IPv4 address hold
// no stray data.
tcp_metrics_addr v4_addr(be32 a)
{
	tcp_metrics_addr addr = {};
	addr.a[0] = a;
	addr.family = 2;
	return addr;
}

bool addr_eq(const tcp_metrics_addr &x, const tcp_metrics_addr &y)
{
	if (x.family != y.family)
		return false;
	if (x.family == 2)
		return x.a[0] == y.a[0];
	return !memcmp(x.a, y.a, sizeof(x.a));
}

// Multiplicative hash that keeps the top bits of the product. With a log of 13 the shift is 19 and
// the result lies in 0 to 8191. A log of 0 would need a shift by 32, which is undefined for a
// 32-bit value, hence the separate case.
unsigned int bucket_of(u32 word)
{
	// A table of one bucket ("tcpmhash_entries=1") has no hash bits.
	return tcp_metrics_hash_log ? (word * 0x9E370001u) >> (32 - tcp_metrics_hash_log) : 0;
}
// An IPv6 address is folded to one word by XOR first. Lookups, inserts and netlink requests must
// all go through this function, or an entry would be searched for in the wrong chain.
unsigned int bucket_of(const tcp_metrics_addr &a)
{
	return bucket_of(a.family == 2 ? a.a[0] : a.a[0] ^ a.a[1] ^ a.a[2] ^ a.a[3]);
}

// Loads what the route knows; the Fast Open part is cleared only for a
// new entry (a reloaded one keeps what its client learned).
void tcpm_suck_dst(tcp_metrics_entry *tm, const dst_cache_entry *dst, bool fastopen_clear)
{
	// Restarting the age here keeps tcpm_check_stamp from reloading the entry on each lookup once
	// it has expired.
	tm->stamp = jiffies;
	u32 lock = 0;
	for (unsigned int i = 0; i < TCP_METRIC_MAX_KERNEL; i++)
		if (dst && dst_metric_locked(dst, route_metric_of[i]))
			lock |= 1u << i;
	// The mask is rebuilt from scratch, so a lock removed from the route disappears at the next
	// reload. Without a route nothing is locked.
	tm->lock = lock;
	// The route's time metrics are scaled by 1000 to the microsecond units of the entry, so a
	// route value of 80 is stored as 80000. The other three are copied unscaled.
	tm->vals[TCP_METRIC_RTT] = dst ? dst_metric(dst, fib_metric_rtt) * 1000 : 0;
	tm->vals[TCP_METRIC_RTTVAR] = dst ? dst_metric(dst, fib_metric_rttvar) * 1000 : 0;
	tm->vals[TCP_METRIC_SSTHRESH] = dst ? dst_metric(dst, fib_metric_ssthresh) : 0;
	tm->vals[TCP_METRIC_CWND] = dst ? dst_metric(dst, fib_metric_cwnd) : 0;
	tm->vals[TCP_METRIC_REORDERING] = dst ? dst_metric(dst, fib_metric_reordering) : 0;
	tm->tcpm_ts = 0;
	tm->tcpm_ts_stamp = 0;
	if (fastopen_clear) {
		tm->fastopen.mss = 0;
		tm->fastopen.syn_loss = 0;
		tm->fastopen.try_exp = 0;
		tm->fastopen.cookie.exp = false;
		tm->fastopen.cookie.len = 0;
	}
}

// Accepts nullptr, so callers can pass a failed lookup straight in. A reload replaces everything
// learned, including the peer timestamp, with the route's values, or with zeros when dst is null.
// The Fast Open part survives.
void tcpm_check_stamp(tcp_metrics_entry *tm, const dst_cache_entry *dst)
{
	if (tm && time_after(jiffies, tm->stamp + TCP_METRICS_TIMEOUT))
		tcpm_suck_dst(tm, dst, false);
}

// The entry of the pair, none, or TCP_METRICS_RECLAIM_PTR when the walk
// passed more entries than a chain may hold. Under RCU.
tcp_metrics_entry *__tcp_get_metrics(const tcp_metrics_addr &saddr, const tcp_metrics_addr &daddr,
				     unsigned int hash)
{
	if (!tcp_metrics_hash)
		return nullptr;
	// Counts the entries that did not match. With five in the chain a miss returns nullptr and a
	// sixth may be added; with six the depth exceeds 5 and the marker asks the caller to reuse
	// one.
	int depth = 0;
	for (tcp_metrics_entry *tm = rcu_load(&tcp_metrics_hash[hash]); tm; tm = rcu_load(&tm->next)) {
		if (addr_eq(tm->saddr, saddr) && addr_eq(tm->daddr, daddr))
			return tm;
		depth++;
	}
	return depth > TCP_METRICS_RECLAIM_DEPTH ? TCP_METRICS_RECLAIM_PTR : nullptr;
}

// Finds or makes the entry under the lock. It returns nullptr only when the allocation fails; a
// full chain never needs one, since its oldest entry is overwritten in place.
tcp_metrics_entry *tcpm_new(const dst_cache_entry *dst, const tcp_metrics_addr &saddr,
			    const tcp_metrics_addr &daddr, unsigned int hash)
{
	// Softirqs go off before the lock is taken. Otherwise a softirq on this CPU that also wants to
	// insert would spin forever on the lock its own CPU holds.
	local_bh_disable();
	spin_lock(&tcp_metrics_lock);
	// Another context may have made it since the lock-free walk.
	tcp_metrics_entry *tm = __tcp_get_metrics(saddr, daddr, hash);
	bool reclaim = false;
	if (tm == TCP_METRICS_RECLAIM_PTR) {
		reclaim = true;
		tm = nullptr;
	}
	if (tm) {
		tcpm_check_stamp(tm, dst);
		goto out_unlock;
	}
	if (reclaim) {
		// The marker is returned only for a chain of more than five entries, so the head cannot be
		// null here. time_before keeps the comparison right when jiffies wraps.
		tcp_metrics_entry *oldest = rcu_load(&tcp_metrics_hash[hash]);
		for (tm = rcu_load(&oldest->next); tm; tm = rcu_load(&tm->next))
			if (time_before(tm->stamp, oldest->stamp))
				oldest = tm;
		tm = oldest;
	} else {
		// GFP_ATOMIC because a spinlock is held and the allocation must not sleep.
		tm = static_cast<tcp_metrics_entry *>(kmalloc(sizeof(*tm), GFP_ATOMIC));
		if (!tm)
			goto out_unlock;
	}
	tm->saddr = saddr;
	tm->daddr = daddr;
	// Clears the Fast Open part as well: a reused entry must not hand the previous peer's cookie
	// to the new one.
	tcpm_suck_dst(tm, dst, true);
	// A reused entry is already in this chain. Linking it again would make the chain loop.
	if (!reclaim) {
		tm->next = tcp_metrics_hash[hash];
		// Published last, after addresses, values and next are set, since readers may follow the
		// pointer at once.
		rcu_store(&tcp_metrics_hash[hash], tm);
	}
out_unlock:
	spin_unlock(&tcp_metrics_lock);
	local_bh_enable();
	return tm;
}

// The caller must be in an RCU read section and stay there while it uses the result, because a
// deletion may free the entry once that section ends.
tcp_metrics_entry *tcp_get_metrics_for(const tcp_metrics_addr &saddr, const tcp_metrics_addr &daddr,
				       const dst_cache_entry *dst, bool create)
{
	if (!tcp_metrics_hash)
		return nullptr;
	// Only the destination is hashed. All sources of one destination therefore share a chain,
	// which lets netlink requests that name no source search a single bucket.
	unsigned int hash = bucket_of(daddr);
	tcp_metrics_entry *tm = __tcp_get_metrics(saddr, daddr, hash);
	if (tm == TCP_METRICS_RECLAIM_PTR)
		tm = nullptr;
	if (!tm && create)
		tm = tcpm_new(dst, saddr, daddr, hash);
	else
		tcpm_check_stamp(tm, dst);
	return tm;
}

tcp_metrics_entry *tcp_get_metrics(sock *sk, const dst_cache_entry *dst, bool create)
{
	if (sk->family != 2)
		return nullptr;
	return tcp_get_metrics_for(v4_addr(inet_sk(sk)->send_source_addr), v4_addr(sk->dest_addr), dst, create);
}

// The route's minimum counts only when it is locked; it is given in milliseconds and converted to
// ticks. An unlocked metric is ignored.
u32 tcp_rto_min_of(const dst_cache_entry *dst)
{
	if (dst && dst_metric_locked(dst, fib_metric_rto_min))
		return static_cast<u32>(msecs_to_jiffies(dst_metric(dst, fib_metric_rto_min)));
	return TCP_RTO_MIN;
}

// An ssthresh still at its infinite start value means that no loss has lowered it and no stored
// value was applied.
bool in_initial_slowstart(const tcp_socket *tp) { return tp->ssthresh >= TCP_INFINITE_SSTHRESH; }

}  // namespace

// ---- Connections -----------------------------------------------------------------------------------

// The route's initial-cwnd metric, 10 without one, at most cwnd_cap.
u32 tcp_initial_cwnd(const tcp_socket *tp, const dst_cache_entry *dst)
{
	u32 cwnd = dst ? dst_metric(dst, fib_metric_initcwnd) : 0;
	if (!cwnd)
		cwnd = TCP_INIT_CWND;
	return cwnd < tp->cwnd_cap ? cwnd : tp->cwnd_cap;
}

tcp_metrics_entry *tcp_metrics_lookup_or_create(sock *sk, dst_cache_entry *dst, bool create)
{
	return tcp_get_metrics(sk, dst, create);
}

// Folds a closing connection's measurements into the entry of its address pair. How ssthresh and
// cwnd are merged depends on the phase the connection ended in: never left initial slow start,
// settled in congestion avoidance, or anything else.
void tcp_metrics_save(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	dst_cache_entry *dst = sk->route_cache;
	if (sysctl_tcp_no_metrics_save || !dst)
		return;
	if (dst->flags & DST_HOST)
		route_confirm(dst);

	rcu_read_lock();
	tcp_metrics_entry *tm;
	if (icsk->backoff || !tp->srtt_x8_us) {
		// An RTO backoff or no sample at all: what is stored is not to
		// be trusted any more.
		tm = tcp_get_metrics(sk, dst, false);
		// Only the RTT is dropped. No entry is created for this, and the stamp is not refreshed,
		// so a failed connection does not keep an entry young.
		if (tm && !metric_locked(tm, TCP_METRIC_RTT))
			metric_set(tm, TCP_METRIC_RTT, 0);
		rcu_read_unlock();
		return;
	}
	tm = tcp_get_metrics(sk, dst, true);
	if (!tm) {
		rcu_read_unlock();
		return;
	}

	u32 rtt = metric_get(tm, TCP_METRIC_RTT);
	// Old minus new, both in microseconds x 8. A stored 800 and a new 400 give m = 400, and the
	// RTT becomes 800 - 50 = 750. A new 900 gives m = -100 and is taken as it is. m is computed
	// before rtt changes because the variance step below uses it too.
	long m = static_cast<long>(rtt) - static_cast<long>(tp->srtt_x8_us);
	if (!metric_locked(tm, TCP_METRIC_RTT)) {
		// A larger new value wins at once, a smaller one is averaged in.
		if (m <= 0)
			rtt = tp->srtt_x8_us;
		else
			rtt -= static_cast<u32>(m >> 3);
		metric_set(tm, TCP_METRIC_RTT, rtt);
	}
	if (!metric_locked(tm, TCP_METRIC_RTTVAR)) {
		if (m < 0)
			m = -m;
		// Half of the RTT change, but at least the connection's own deviation, is the new sample.
		// It replaces a smaller stored variance at once and pulls a larger one down by a quarter
		// of the gap: with m = 200, a stored 150 becomes 200 and a stored 300 becomes 275.
		m >>= 1;
		if (m < static_cast<long>(tp->rtt_mdev_x4_us))
			m = tp->rtt_mdev_x4_us;
		u32 var = metric_get(tm, TCP_METRIC_RTTVAR);
		if (static_cast<u32>(m) >= var)
			var = static_cast<u32>(m);
		else
			var -= (var - static_cast<u32>(m)) >> 2;
		metric_set(tm, TCP_METRIC_RTTVAR, var);
	}

	// No loss was seen, so stored values are only raised. With cwnd 40, a stored ssthresh of 15
	// becomes 20, while a stored 0 stays 0: a threshold that was never found is not invented here.
	// A stored cwnd below 40 becomes 40.
	if (in_initial_slowstart(tp)) {
		if (!metric_locked(tm, TCP_METRIC_SSTHRESH)) {
			u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
			if (val && (tp->cwnd >> 1) > val)
				metric_set(tm, TCP_METRIC_SSTHRESH, tp->cwnd >> 1);
		}
		if (!metric_locked(tm, TCP_METRIC_CWND)) {
			u32 val = metric_get(tm, TCP_METRIC_CWND);
			if (tp->cwnd > val)
				metric_set(tm, TCP_METRIC_CWND, tp->cwnd);
		}
	} else if (tp->cwnd > tp->ssthresh && icsk->ca_state == TCP_CA_Open) {
		// Congestion avoidance: cwnd is a value to trust.
		if (!metric_locked(tm, TCP_METRIC_SSTHRESH))
			metric_set(tm, TCP_METRIC_SSTHRESH, (tp->cwnd >> 1) > tp->ssthresh ? tp->cwnd >> 1 : tp->ssthresh);
		// The stored cwnd moves halfway to the new one: 20 stored and 40 now give 30.
		if (!metric_locked(tm, TCP_METRIC_CWND))
			metric_set(tm, TCP_METRIC_CWND, (metric_get(tm, TCP_METRIC_CWND) + tp->cwnd) >> 1);
	} else {
		// Slow start not finished: cwnd says little, ssthresh more.
		if (!metric_locked(tm, TCP_METRIC_CWND))
			metric_set(tm, TCP_METRIC_CWND, (metric_get(tm, TCP_METRIC_CWND) + tp->ssthresh) >> 1);
		if (!metric_locked(tm, TCP_METRIC_SSTHRESH)) {
			u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
			if (val && tp->ssthresh > val)
				metric_set(tm, TCP_METRIC_SSTHRESH, tp->ssthresh);
		}
		if (!metric_locked(tm, TCP_METRIC_REORDERING)) {
			u32 val = metric_get(tm, TCP_METRIC_REORDERING);
			// Reordering is only raised, and a value equal to the sysctl default is not stored
			// because it was not learned from this path.
			if (val < tp->reordering && tp->reordering != static_cast<u32>(sysctl_tcp_reordering))
				metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
		}
	}
	// Restarts the hour before a reload and makes the entry one of the last to be reused in a full
	// chain.
	tm->stamp = jiffies;
	rcu_read_unlock();
}

// Seeds a new connection from the cache, creating the entry if needed. cwnd_cap must be set first:
// both the ssthresh limit and the initial cwnd at the end depend on it.
void tcp_metrics_apply(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	dst_cache_entry *dst = sk->route_cache;
	u32 crtt = 0;

	if (dst) {
		route_confirm(dst);
		rcu_read_lock();
		tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
		if (tm) {
			// A locked cwnd acts as an upper bound on the window. An unlocked one is not applied
			// to the connection here.
			if (metric_locked(tm, TCP_METRIC_CWND))
				tp->cwnd_cap = metric_get(tm, TCP_METRIC_CWND);
			u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
			if (val) {
				tp->ssthresh = val;
				if (tp->ssthresh > tp->cwnd_cap)
					tp->ssthresh = tp->cwnd_cap;
			} else {
				tp->ssthresh = TCP_INFINITE_SSTHRESH;
			}
			val = metric_get(tm, TCP_METRIC_REORDERING);
			if (val && tp->reordering != val) {
				// A path known to reorder makes forward acknowledgement and early retransmit
				// misleading, since both would take late segments for lost ones. They are switched
				// off along with the raised or lowered threshold.
				tp->rx_opt.sack_mode &= static_cast<u8>(~TCP_FACK_ENABLED);
				tp->early_retrans = 0;
				tp->reordering = val;
			}
			crtt = metric_get(tm, TCP_METRIC_RTT);
		}
		rcu_read_unlock();
	}

	// The cached RTT is used only when it exceeds what this connection measured itself; an
	// estimate of its own is never overridden by a shorter cached one.
	if (crtt > tp->srtt_x8_us) {
		// Only the RTO is seeded: the smoothed RTT waits for a sample.
		u32 ticks = crtt / (8 * USEC_PER_JIFFY);
		u32 rto_min = tcp_rto_min_of(dst);
		// For an RTT of 100 ms crtt is 800000, so ticks is 25 and the RTO is 25 + 50 = 75 ticks,
		// or 300 ms. On short paths the minimum takes the place of twice the RTT.
		inet_csk(sk)->rto = ticks + (2 * ticks > rto_min ? 2 * ticks : rto_min);
	} else if (!tp->srtt_x8_us) {
		// No sample and no usable cached RTT: the variance starts at 750 x 4000 = 3000000
		// microseconds, matching the 3 s timeout.
		tp->rtt_var_us = TCP_TIMEOUT_FALLBACK * USEC_PER_JIFFY;
		tp->rtt_mdev_x4_us = tp->rtt_mdev_max_us = tp->rtt_var_us;
		inet_csk(sk)->rto = TCP_TIMEOUT_FALLBACK;
	}
	// More than one retransmission so far means the handshake itself lost segments, so the
	// connection starts with a single segment instead of the usual window.
	tp->cwnd = tp->retrans_total > 1 ? 1 : tcp_initial_cwnd(tp, dst);
	tp->cwnd_event_time = static_cast<u32>(jiffies);
}

// Never creates an entry, so unanswered requests cannot fill the table. With paws_check an unknown
// peer passes and only a recent, contradicting timestamp fails it. Without it the peer must have
// both a stored RTT and a stored timestamp.
bool tcp_peer_is_proven(request_sock *req, dst_cache_entry *dst, bool paws_check, bool timestamps)
{
	if (!dst || !tcp_metrics_hash)
		return false;
	rcu_read_lock();
	tcp_metrics_addr saddr = v4_addr(req->bound_addr), daddr = v4_addr(req->dest_addr);
	tcp_metrics_entry *tm = __tcp_get_metrics(saddr, daddr, bucket_of(daddr));
	if (tm == TCP_METRICS_RECLAIM_PTR)
		tm = nullptr;
	tcpm_check_stamp(tm, dst);
	bool ret;
	if (paws_check) {
		ret = true;
		// A stamp of 0 makes the unsigned age huge, so an entry without a timestamp never rejects.
		// The timestamps are compared as a signed difference, which stays correct when the peer's
		// clock wraps.
		if (tm && static_cast<u32>(get_seconds()) - tm->tcpm_ts_stamp < TCP_PAWS_RECENT &&
		    (static_cast<s32>(tm->tcpm_ts - inet_rsk(req)->ts_recent) > TCP_PAWS_WINDOW || !timestamps))
			ret = false;
	} else {
		ret = tm && metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
	}
	rcu_read_unlock();
	return ret;
}

// Restores the peer's last timestamp for a new connection to the same address. Anything older than
// TCP_PAWS_MSL seconds is ignored, as is a stamp of 0, whose age comes out huge.
void tcp_fetch_timewait_stamp(sock *sk, dst_cache_entry *dst)
{
	tcp_socket *tp = tcp_sk(sk);
	rcu_read_lock();
	tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
	if (tm && static_cast<u32>(get_seconds()) - tm->tcpm_ts_stamp <= TCP_PAWS_MSL) {
		tp->rx_opt.ts_recent_time = static_cast<s32>(tm->tcpm_ts_stamp);
		tp->rx_opt.ts_recent = tm->tcpm_ts;
	}
	rcu_read_unlock();
}

namespace {

// The remembering rule for a closing connection's or a time-wait sock's
// recent peer timestamp.
void remember_ts(tcp_metrics_entry *tm, u32 ts_recent, u32 ts_recent_stamp)
{
	// Replaces the stored timestamp when the new one is not behind it, or when the stored one has
	// expired and was not recorded later. The second case also serves empty entries: for a peer
	// timestamp of 0x90000000 the first difference is positive, but the stamp of 0 is long
	// expired, so the value is taken.
	if (static_cast<s32>(tm->tcpm_ts - ts_recent) <= 0 ||
	    (static_cast<u32>(get_seconds()) - tm->tcpm_ts_stamp > TCP_PAWS_MSL &&
	     static_cast<s32>(tm->tcpm_ts_stamp - ts_recent_stamp) <= 0)) {
		tm->tcpm_ts_stamp = ts_recent_stamp;
		tm->tcpm_ts = ts_recent;
	}
}

}  // namespace

// True means that an entry exists for the peer, even if remember_ts kept the newer timestamp it
// already had.
bool tcp_metrics_ts_remember(sock *sk)
{
	dst_cache_entry *dst = sk->route_cache;
	bool ret = false;
	if (dst) {
		rcu_read_lock();
		tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
		if (tm) {
			tcp_socket *tp = tcp_sk(sk);
			remember_ts(tm, tp->rx_opt.ts_recent, static_cast<u32>(tp->rx_opt.ts_recent_time));
			ret = true;
		}
		rcu_read_unlock();
	}
	return ret;
}

bool tcp_metrics_tw_ts_remember_at(be32 saddr, be32 daddr, u32 ts_recent, u32 ts_recent_stamp)
{
	bool ret = false;
	rcu_read_lock();
	// A time-wait sock has no route at hand, so no entry is created and an expired one is reloaded
	// as zeros before the timestamp is recorded.
	tcp_metrics_entry *tm = tcp_get_metrics_for(v4_addr(saddr), v4_addr(daddr), nullptr, false);
	if (tm) {
		remember_ts(tm, ts_recent, ts_recent_stamp);
		ret = true;
	}
	rcu_read_unlock();
	return ret;
}

bool tcp_metrics_tw_ts_remember(tw_sock *tw)
{
	return tcp_metrics_tw_ts_remember_at(tw->bound_addr, tw->dest_addr, tw->tw_ts_recent,
					     static_cast<u32>(tw->tw_ts_recent_stamp));
}

// ---- The client's Fast Open state ------------------------------------------------------------------

void tcp_metrics_fastopen_get(sock *sk, u16 *mss, tcp_fastopen_cookie_data *cookie, int *syn_loss,
			      unsigned long *last_syn_loss)
{
	// When no entry exists the output arguments are left untouched, and *mss also when none is
	// stored. The caller has to set them beforehand.
	rcu_read_lock();
	tcp_metrics_entry *tm = tcp_get_metrics(sk, sk->route_cache, false);
	if (tm) {
		tcp_fastopen_metrics *tfom = &tm->fastopen;
		unsigned int seq;
		// Everything is copied again if a writer was active meanwhile, so the results may be used
		// only after the loop ends.
		do {
			seq = read_seqcount_begin(&fastopen_seq);
			if (tfom->mss)
				*mss = tfom->mss;
			*cookie = tfom->cookie;
			// No cookie is known and the last attempt used try_exp 1, so the caller is told to use
			// the experimental option form.
			if (cookie->len <= 0 && tfom->try_exp == 1)
				cookie->exp = true;
			*syn_loss = tfom->syn_loss;
			*last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
		} while (read_seqcount_retry(&fastopen_seq, seq));
	}
	rcu_read_unlock();
}

// An mss of 0 keeps the stored one. A nonempty cookie replaces the old one; without it try_exp may
// only grow, and only while no cookie is known. A SYN that was not lost resets the loss count.
void tcp_metrics_fastopen_set(sock *sk, u16 mss, const tcp_fastopen_cookie_data *cookie, bool syn_lost,
			      u16 try_exp)
{
	dst_cache_entry *dst = sk->route_cache;
	if (!dst)
		return;
	rcu_read_lock();
	tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
	if (tm) {
		tcp_fastopen_metrics *tfom = &tm->fastopen;
		// A softirq reader interrupting the write on this CPU would retry forever on the odd
		// count, so softirqs stay off until write_seqcount_end.
		local_bh_disable();
		write_seqcount_begin(&fastopen_seq);
		if (mss)
			tfom->mss = mss;
		if (cookie && cookie->len > 0)
			tfom->cookie = *cookie;
		else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp)
			tfom->try_exp = try_exp & 3;
		if (syn_lost) {
			tfom->syn_loss++;  // 10 bits: wraps at 1024
			tfom->last_syn_loss = jiffies;
		} else {
			tfom->syn_loss = 0;
		}
		write_seqcount_end(&fastopen_seq);
		local_bh_enable();
	}
	rcu_read_unlock();
}

// ---- The "tcp_metrics" family ------------------------------------------------------------------------

namespace {

// These numbers are the interface to user space and index the policy table, which is filled by
// position.
enum : int {
	TCP_METRICS_ATTR_UNSPEC,
	TCP_METRICS_ATTR_ADDR_IPV4,
	TCP_METRICS_ATTR_ADDR_IPV6,
	TCP_METRICS_ATTR_AGE,
	TCP_METRICS_ATTR_TW_TSVAL,
	TCP_METRICS_ATTR_TW_TS_STAMP,
	TCP_METRICS_ATTR_VALS,
	TCP_METRICS_ATTR_FOPEN_MSS,
	TCP_METRICS_ATTR_FOPEN_SYN_DROPS,
	TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
	TCP_METRICS_ATTR_FOPEN_COOKIE,
	TCP_METRICS_ATTR_SADDR_IPV4,
	TCP_METRICS_ATTR_SADDR_IPV6,
	TCP_METRICS_ATTR_MAX = TCP_METRICS_ATTR_SADDR_IPV6,
};

// The nested values: the kernel's five, then RTT and variance in
// milliseconds come first in the numbering.
enum : int {
	TCP_METRIC_ATTR_RTT = 1,
	TCP_METRIC_ATTR_RTTVAR = 2,
	TCP_METRIC_ATTR_SSTHRESH = 3,
	TCP_METRIC_ATTR_CWND = 4,
	TCP_METRIC_ATTR_REORDERING = 5,
	TCP_METRIC_ATTR_RTT_US = 6,
	TCP_METRIC_ATTR_RTTVAR_US = 7,
};

enum : u8 {
	TCP_METRICS_CMD_GET = 1,
	TCP_METRICS_CMD_DEL = 2,
};

constexpr int TCP_METRICS_REPLY_SIZE = 3920;

const netlink_attr_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
	{},
	{attr_policy_u32, 0},	    // destination IPv4
	{attr_policy_binary, 16},  // destination IPv6: at most 16, the handler wants 16
	{}, {}, {}, {}, {}, {}, {}, {},
	{attr_policy_u32, 0},	    // source IPv4
	{attr_policy_binary, 16},
};

// Filled in by tcp_metrics_subsystem_init before it is registered. Replies refer to it for their
// headers.
genl_family tcp_metrics_nl_family = {};

int put_addr(skbuff *skb, int v4_type, int v6_type, const tcp_metrics_addr &a)
{
	if (a.family == 2)
		return nla_put(skb, v4_type, 4, &a.a[0]);
	if (a.family == 10)
		return nla_put(skb, v6_type, 16, a.a);
	return -EAFNOSUPPORT;
}

// Appends one entry's attributes. On an error the message is left half written, open nest
// included; the callers then cancel the message or free the buffer.
int tcp_metrics_fill_info(skbuff *msg, tcp_metrics_entry *tm)
{
	int err = put_addr(msg, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6, tm->daddr);
	if (err == -EAFNOSUPPORT)
		return err;
	if (err)
		return -EMSGSIZE;
	err = put_addr(msg, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6, tm->saddr);
	if (err == -EAFNOSUPPORT)
		return err;
	if (err)
		return -EMSGSIZE;
	if (nla_put_u64(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - tm->stamp)))
		return -EMSGSIZE;
	if (tm->tcpm_ts_stamp) {
		if (nla_put_s32(msg, TCP_METRICS_ATTR_TW_TS_STAMP,
				static_cast<s32>(static_cast<u32>(get_seconds()) - tm->tcpm_ts_stamp)) ||
		    nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts))
			return -EMSGSIZE;
	}

	netlink_attr_header *nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
	if (!nest)
		return -EMSGSIZE;
	int n = 0;
	for (unsigned int i = 0; i < TCP_METRIC_MAX_KERNEL; i++) {
		u32 val = tm->vals[i];
		if (!val)
			continue;
		// RTT and variance are sent twice, in microseconds and in milliseconds for readers of the
		// older attributes. A value of 500 is sent as 1 rather than 0, since 0 would read as
		// unknown.
		if (i == TCP_METRIC_RTT) {
			if (nla_put_u32(msg, TCP_METRIC_ATTR_RTT_US, val))
				return -EMSGSIZE;
			n++;
			val = val / 1000 ? val / 1000 : 1;
		} else if (i == TCP_METRIC_RTTVAR) {
			if (nla_put_u32(msg, TCP_METRIC_ATTR_RTTVAR_US, val))
				return -EMSGSIZE;
			n++;
			val = val / 1000 ? val / 1000 : 1;
		}
		// The attribute number is the array index plus one because 0 is not a valid metric
		// attribute. The enum and tcp_metric_index must keep the same order for the first five.
		if (nla_put_u32(msg, static_cast<int>(i) + 1, val))
			return -EMSGSIZE;
		n++;
	}
	// With no known value the empty nest is taken out of the message again.
	if (n)
		nla_nest_end(msg, nest);
	else
		nla_nest_cancel(msg, nest);

	tcp_fastopen_metrics tfom_copy;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&fastopen_seq);
		// Copied as a whole so that the attributes below come from one consistent state, and so
		// that no retry can happen after part of them is in the message.
		tfom_copy = tm->fastopen;
	} while (read_seqcount_retry(&fastopen_seq, seq));
	if (tfom_copy.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom_copy.mss))
		return -EMSGSIZE;
	if (tfom_copy.syn_loss &&
	    (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom_copy.syn_loss) ||
	     nla_put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, jiffies_to_msecs(jiffies - tfom_copy.last_syn_loss))))
		return -EMSGSIZE;
	if (tfom_copy.cookie.len > 0 &&
	    nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom_copy.cookie.len, tfom_copy.cookie.val))
		return -EMSGSIZE;
	return 0;
}

int tcp_metrics_dump_info(skbuff *skb, netlink_dump_state *cb, tcp_metrics_entry *tm)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family,
				NLM_F_MULTI, TCP_METRICS_CMD_GET);
	if (!hdr)
		return -EMSGSIZE;
	if (tcp_metrics_fill_info(skb, tm) < 0) {
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

}  // namespace

// Called repeatedly, once per buffer. args[0] and args[1] hold the bucket and the position in its
// chain where the last call ran out of room. Once all buckets are done the next call adds nothing
// and returns 0, which ends the dump.
int tcp_metrics_netlink_dump(skbuff *skb, netlink_dump_state *cb)
{
	unsigned int max_rows = tcp_metrics_hash ? 1u << tcp_metrics_hash_log : 0;
	unsigned int row = static_cast<unsigned int>(cb->args[0]);
	int s_col = static_cast<int>(cb->args[1]), col = s_col;
	for (; row < max_rows; row++, s_col = 0) {
		rcu_read_lock();
		col = 0;
		for (tcp_metrics_entry *tm = rcu_load(&tcp_metrics_hash[row]); tm; tm = rcu_load(&tm->next), col++) {
			if (col < s_col)
				continue;
			// The entry that did not fit was cancelled and is not counted in col, so the next call
			// begins with it.
			if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
				rcu_read_unlock();
				goto done;
			}
		}
		rcu_read_unlock();
	}
done:
	cb->args[0] = row;
	cb->args[1] = col;
	return static_cast<int>(skb->len);
}

namespace {

// The address of a request: 0, EAFNOSUPPORT when absent, EINVAL when
// malformed. *hash gets its bucket when asked.
int parse_nl_addr(genl_request_info *info, tcp_metrics_addr *addr, unsigned int *hash, int v4, int v6)
{
	// IPv4 is looked at first and wins when a request carries both forms.
	netlink_attr_header *a = info->attrs[v4];
	if (a) {
		*addr = v4_addr(nla_get_u32(a));
		if (hash)
			*hash = bucket_of(*addr);
		return 0;
	}
	a = info->attrs[v6];
	if (a) {
		// The policy only sets an upper limit of 16 bytes. A shorter attribute must be refused
		// here, or the copy below would read past its end.
		if (nla_len(a) != 16)
			return -EINVAL;
		*addr = {};
		memcpy(addr->a, nla_data(a), 16);
		addr->family = 10;
		if (hash)
			*hash = bucket_of(*addr);
		return 0;
	}
	return -EAFNOSUPPORT;
}

int parse_nl_daddr(genl_request_info *info, tcp_metrics_addr *addr, unsigned int *hash)
{
	return parse_nl_addr(info, addr, hash, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
}

int parse_nl_saddr(genl_request_info *info, tcp_metrics_addr *addr)
{
	return parse_nl_addr(info, addr, nullptr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
}

}  // namespace

// Answers with the first match in the chain. Without a source address that is whichever entry for
// the destination was added last. The buffer is allocated before the RCU section because
// GFP_KERNEL may sleep.
int tcp_metrics_netlink_get(skbuff *, genl_request_info *info)
{
	tcp_metrics_addr saddr, daddr;
	unsigned int hash;
	int ret = parse_nl_daddr(info, &daddr, &hash);
	if (ret < 0)
		return ret;
	bool src = parse_nl_saddr(info, &saddr) == 0;

	skbuff *msg = nlmsg_new(TCP_METRICS_REPLY_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0, info->genlhdr->cmd);
	if (!reply) {
		kfree_skb(msg);
		return -EMSGSIZE;
	}

	// Stays in place when the table is absent or no entry matches, so both cases are reported
	// alike.
	ret = -ESRCH;
	rcu_read_lock();
	if (tcp_metrics_hash) {
		for (tcp_metrics_entry *tm = rcu_load(&tcp_metrics_hash[hash]); tm; tm = rcu_load(&tm->next)) {
			if (addr_eq(tm->daddr, daddr) && (!src || addr_eq(tm->saddr, saddr))) {
				ret = tcp_metrics_fill_info(msg, tm);
				break;
			}
		}
	}
	rcu_read_unlock();
	if (ret < 0) {
		kfree_skb(msg);
		return ret;
	}
	genlmsg_end(msg, reply);
	return genlmsg_reply(msg, info);
}

namespace {

// The table must exist. Each chain is detached under the lock and freed after it is dropped, so
// the lock is held only briefly per bucket. Entries added to a bucket already passed remain.
void tcp_metrics_flush_all()
{
	unsigned int max_rows = 1u << tcp_metrics_hash_log;
	for (unsigned int row = 0; row < max_rows; row++) {
		local_bh_disable();
		spin_lock(&tcp_metrics_lock);
		tcp_metrics_entry *tm = tcp_metrics_hash[row];
		rcu_store(&tcp_metrics_hash[row], nullptr);
		spin_unlock(&tcp_metrics_lock);
		local_bh_enable();
		while (tm) {
			// Read before the entry is handed to kfree_rcu, after which it may no longer be
			// touched here.
			tcp_metrics_entry *next = tm->next;
			kfree_rcu(tm, rcu);
			tm = next;
		}
	}
}

}  // namespace

// A request without a destination empties the whole table. With one, every matching entry is
// deleted, so leaving out the source removes the destination's entries for all local addresses.
int tcp_metrics_netlink_del(skbuff *, genl_request_info *info)
{
	if (!tcp_metrics_hash)
		return -ESRCH;
	tcp_metrics_addr saddr, daddr;
	unsigned int hash;
	int ret = parse_nl_daddr(info, &daddr, &hash);
	if (ret < 0 && ret != -EAFNOSUPPORT)
		return ret;
	if (ret == -EAFNOSUPPORT) {
		tcp_metrics_flush_all();
		return 0;
	}
	bool src = parse_nl_saddr(info, &saddr) == 0;

	bool found = false;
	local_bh_disable();
	spin_lock(&tcp_metrics_lock);
	tcp_metrics_entry **pp = &tcp_metrics_hash[hash];
	// pp is the link that points to tm. After an unlink it already leads to the following entry
	// and must not advance, or two matches in a row would leave the second behind.
	for (tcp_metrics_entry *tm = *pp; tm; tm = *pp) {
		if (addr_eq(tm->daddr, daddr) && (!src || addr_eq(tm->saddr, saddr))) {
			rcu_store(pp, tm->next);
			kfree_rcu(tm, rcu);
			found = true;
		} else {
			pp = &tm->next;
		}
	}
	spin_unlock(&tcp_metrics_lock);
	local_bh_enable();
	return found ? 0 : -ESRCH;
}

namespace {

// Reading is open to all users, while deleting needs the administrator's permission.
const genl_command tcp_metrics_nl_ops[] = {
	{tcp_metrics_nl_policy, tcp_metrics_netlink_get, tcp_metrics_netlink_dump, nullptr, TCP_METRICS_CMD_GET, 0, 0},
	{tcp_metrics_nl_policy, tcp_metrics_netlink_del, nullptr, nullptr, TCP_METRICS_CMD_DEL, 0, GENL_ADMIN_PERM},
};

// ---- Start-up ----------------------------------------------------------------------------------------

int tcpmhash_option(char *str) { return tcp_metrics_hash_entries_setup(str); }
boot_setup("tcpmhash_entries=", tcpmhash_option);

// Entries go first, since they can be reached only through the table. kvfree handles both ways
// tcp_metrics_net_init may have obtained the memory.
void tcp_metrics_net_exit(net *)
{
	if (tcp_metrics_hash)
		tcp_metrics_flush_all();
	kvfree(tcp_metrics_hash);
	tcp_metrics_hash = nullptr;
}

pernet_ops tcp_metrics_net_ops = {{}, tcp_metrics_net_init, tcp_metrics_net_exit, nullptr, nullptr, 0};

}  // namespace

// Returns 1 when the option was taken and 0 when it is missing or not a number. Base 0 accepts
// decimal, octal and 0x forms.
int tcp_metrics_hash_entries_setup(const char *str)
{
	if (!str)
		return 0;
	unsigned long v;
	if (kstrtoul(str, 0, &v))
		return 0;
	tcpmhash_entries = static_cast<unsigned int>(v);
	return 1;
}

// Rounds a requested count up to a power of two and returns its log: 1 gives 0, 1000 gives 10 for
// 1024 buckets. Without a request it is 16384 buckets from 131072 pages of memory, 512 MB with 4
// KB pages, and 8192 below that.
unsigned int tcp_metrics_hash_log_for(unsigned int entries, unsigned long ram_pages)
{
	if (entries) {
		// 64-bit steps: an entry count above 2^31 ends at 32, never
		// shifting a 32-bit long by its own width.
		unsigned int log = 0;
		while ((1ull << log) < entries)
			log++;
		return log;
	}
	return ram_pages >= 128 * 1024 ? 14 : 13;
}

int tcp_metrics_net_init(net *)
{
	unsigned int log = tcp_metrics_hash_log_for(tcpmhash_entries, totalram_pages);
	// A table too large to size in a size_t cannot be allocated: the
	// shift alone would wrap to a small size for 2^log buckets.
	if (log >= sizeof(size_t) * 8 - 2)
		return -ENOMEM;
	size_t size = sizeof(tcp_metrics_entry *) << log;
	// Contiguous memory is tried first, without a warning, because a large table may fail here and
	// still succeed with vzalloc. Both return zeroed memory, which makes every chain empty.
	void *table = kzalloc(size, GFP_KERNEL | GFP_NO_WARN);
	if (!table)
		table = vzalloc(size);
	if (!table)
		return -ENOMEM;
	tcp_metrics_hash = static_cast<tcp_metrics_entry **>(table);
	tcp_metrics_hash_log = log;
	return 0;
}

// The table is set up before the netlink family is registered, so the first request already finds
// it. Either failure stops the boot.
void tcp_metrics_subsystem_init()
{
	if (register_pernet_subsys(&tcp_metrics_net_ops))
		panic("Could not allocate the tcp_metrics hash table\n");
	genl_family *f = &tcp_metrics_nl_family;
	strlcpy(f->name, "tcp_metrics", sizeof(f->name));
	f->version = 1;
	f->hdrsize = 0;
	f->maxattr = TCP_METRICS_ATTR_MAX;
	f->netnsok = true;
	f->ops = tcp_metrics_nl_ops;
	f->n_ops = sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0]);
	if (__genl_register_family(f))
		panic("Could not register tcp_metrics generic netlink\n");
}

void tcp_metrics_subsystem_exit()
{
	// The reverse of the start-up order: the family goes first, so no new request arrives while
	// the table is being freed.
	genl_unregister_family(&tcp_metrics_nl_family);
	unregister_pernet_subsys(&tcp_metrics_net_ops);
}

unsigned int tcp_metrics_table_log() { return tcp_metrics_hash ? tcp_metrics_hash_log : 0; }

}  // namespace quarn
