// The destination cache: the protocol-independent head of every resolved
// route (output device, the input and output functions, metrics, a
// reference count, the owner's operations), its three ways of being freed
// (at once, after a grace period, or parked until the last reference goes)
// and the treatment of parked entries when their device goes.
#pragma once

#include "atomic.h"
#include "rcupdate.h"
#include "types.h"
#include "workqueue.h"

namespace quarn {

struct dst_cache_entry;
struct dst_family_ops;
struct kmem_cache;
struct net_device;
struct neighbour;
struct skbuff;
struct sock;

// Entry flags.
constexpr u16 DST_HOST = 0x0001;
constexpr u16 DST_NOXFRM = 0x0002;
constexpr u16 DST_NOPOLICY = 0x0004;
constexpr u16 DST_NOHASH = 0x0008;   // lives only as another entry's child
constexpr u16 DST_NOCACHE = 0x0010;  // freed as soon as the last reference goes
constexpr u16 DST_NOCOUNT = 0x0020;  // left out of the table's entry count

// Obsolete states: 0 valid, 2 parked (dead), -1 check first, -2 killed.
constexpr s16 DST_OBSOLETE_NONE = 0;
constexpr s16 DST_OBSOLETE_DEAD = 2;
constexpr s16 DST_OBSOLETE_FORCE_CHK = -1;
constexpr s16 DST_OBSOLETE_KILL = -2;

constexpr unsigned int DST_METRICS_MAX = 16;
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1;
constexpr unsigned long DST_METRICS_FLAGS = 0x3;
extern const u32 dst_shared_metrics[DST_METRICS_MAX];

struct dst_cache_entry {
	rcu_head deferred_free;
	dst_cache_entry *child;
	net_device *dev;
	const dst_family_ops *ops;
	unsigned long metrics;  // array address | flag bits
	unsigned long expires;
	dst_cache_entry *path;
	dst_cache_entry *from;
	int (*input)(skbuff *skb);
	int (*output)(sock *sk, skbuff *skb);
	u16 flags;
	u16 confirm_pending;
	s16 error;
	s16 obsolete_state;
	u16 extra_headroom;
	u16 extra_tailroom;
	atomic_t refcount;
	s32 use_count;
	unsigned long last_use;
	dst_cache_entry *next;
};

struct dst_family_ops {
	u16 family;
	u32 gc_thresh;
	int (*collect_garbage)(dst_family_ops *ops);
	dst_cache_entry *(*revalidate)(dst_cache_entry *dst, u32 cookie);
	unsigned int (*advertised_mss)(const dst_cache_entry *dst);
	unsigned int (*path_mtu)(const dst_cache_entry *dst);
	u32 *(*cow_metrics)(dst_cache_entry *dst, unsigned long old);
	void (*destroy)(dst_cache_entry *dst);
	void (*device_down)(dst_cache_entry *dst, net_device *dev, int unregistering);
	dst_cache_entry *(*discard_on_failures)(dst_cache_entry *dst);
	void (*report_link_failure)(skbuff *skb);
	void (*update_pmtu)(dst_cache_entry *dst, sock *sk, skbuff *skb, u32 mtu);
	void (*redirect)(dst_cache_entry *dst, sock *sk, skbuff *skb);
	int (*send_local)(skbuff *skb);
	neighbour *(*find_neighbour)(const dst_cache_entry *dst, skbuff *skb, const void *daddr);
	kmem_cache *entry_cache;
	s64 entry_count;  // changed with softirqs disabled
};

dst_cache_entry *dst_alloc(dst_family_ops *ops, net_device *dev, int initial_ref, s16 initial_obsolete, u16 flags);
dst_cache_entry *dst_clone(dst_cache_entry *dst);
void dst_release(dst_cache_entry *dst);
// Frees an unreferenced entry and its unreferenced not-hashed children;
// returns a not-hashed child still referenced (to be parked), else none.
dst_cache_entry *dst_destroy(dst_cache_entry *dst);
// Parks an entry that may still be referenced; the collector frees it.
void __dst_free(dst_cache_entry *dst);
// What an owner does when it takes an entry out of its tables.
inline void dst_drop_owned(dst_cache_entry *dst)
{
	if (dst->obsolete_state > 0)
		return;
	if (!atomic_read(&dst->refcount)) {
		dst = dst_destroy(dst);
		if (!dst)
			return;
	}
	__dst_free(dst);
}
int dst_discard_sk(sock *sk, skbuff *skb);
int dst_discard_input(skbuff *skb);
u32 *dst_cow_metrics_generic(dst_cache_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(dst_cache_entry *dst, unsigned long old);
inline u32 *dst_metrics_ptr(const dst_cache_entry *dst) { return reinterpret_cast<u32 *>(dst->metrics & ~DST_METRICS_FLAGS); }
inline bool dst_metrics_read_only(const dst_cache_entry *dst) { return dst->metrics & DST_METRICS_READ_ONLY; }
// Metric n (1 to 16) of an entry, and whether its lock word (metric 1)
// locks metric n.
inline u32 dst_metric(const dst_cache_entry *dst, unsigned int n) { return dst_metrics_ptr(dst)[n - 1]; }
inline bool dst_metric_locked(const dst_cache_entry *dst, unsigned int n) { return dst_metric(dst, 1) & (1u << n); }
// The path MTU of an entry, from its family's operation: every family
// table has one.
inline unsigned int dst_mtu(const dst_cache_entry *dst) { return dst->ops->path_mtu(dst); }
// The boot step: the device listener, behind those of default priority.
void dst_register_notifier();

// What a sock's route cache asks of an entry: its output device, the
// length of the headers it adds (a tunnel's, a transformation's), whether
// it is still valid for the cookie (the entry, or none when obsolete and
// refused by its family), and a reference unless the count is already 0.
net_device *dst_device(const dst_cache_entry *dst);
unsigned int dst_header_len(const dst_cache_entry *dst);
dst_cache_entry *dst_check(dst_cache_entry *dst, unsigned int cookie);
bool dst_hold_safe(dst_cache_entry *dst);

// The collector's state: entries parked since its last run (softirqs
// disabled), its back-off, and the entries still referenced at its last
// run (under its mutex).
struct dst_garbage_state {
	dst_cache_entry *pending;
	unsigned long backoff_step;  // jiffies added after an unproductive run
	unsigned long next_delay;
	delayed_work collector_work;
};
extern dst_garbage_state dst_garbage;
extern dst_cache_entry *dst_long_lived_list;
void dst_collect_garbage(work_struct *work);
int dst_netdev_event(struct notifier_entry *nb, unsigned long event, void *ptr);

}  // namespace quarn
