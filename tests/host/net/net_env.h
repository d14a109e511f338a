// The host fixture of the network tests: a fake RAM with page descriptors
// and a page allocator on it, a slab and kmalloc that carve their objects
// from those pages (with the kernel's size classes, so ksize and true
// sizes come out as on the board), allocation failures on demand, the
// softirqs, jiffies and hrtimers under the test's control, the kernel
// log, and fake network devices whose driver records what it was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/netdevice.h"

namespace net_env {

// Everything freed and back to its start: an empty log, no pending
// softirq, jiffies at 1000, a fresh device registry (with "lo", which the
// device core's start-up registered, at index 1).
void reset();

// Gives the pages the receive fragment caches hold back.
void drain_frag_caches();

// Pages handed out by the page allocator (slab pages excluded) and slab
// objects (kmalloc and caches) not yet freed.
long pages_in_use();
long objects_in_use();
// The next n allocations of any allocator succeed, every later one fails
// (n < 0: none fails).
void fail_allocations_after(long n);
// Page runs of this order and above fail (their callers fall back).
void fail_page_orders_from(unsigned int order);
// kmalloc of more than size bytes fails (0: none does).
void fail_kmalloc_above(size_t size);

std::string &log();
void clear_log();
// True when the log holds text; the log is kept.
bool log_has(const std::string &text);

void set_jiffies(unsigned long j);
// Nanoseconds the real-time clock is ahead of jiffies (0 after reset).
extern quarn::s64 real_time_extra_ns;
// Jiffies move one by one; each runs the timers (and delayed work) due.
void advance_jiffies(unsigned long j);
// The timers already due run now.
void run_timers();
// A grace period: the RCU callbacks queued so far run (they wait until
// then, so a use after a deferred free shows).
void run_rcu();
// The monotonic clock (jiffies x 4 ms) moves on by ns without jiffies.
void advance_clock_ns(long long ns);
// Called after each msleep (which advances jiffies), e.g. to drop a
// reference while a wait sleeps; none to stop.
void on_sleep(void (*hook)());
// The sysfs links made, as "<object name>/<link name>".
std::vector<std::string> &sysfs_links();
// The next n device renames fail with -ENOMEM.
void fail_renames(int n);
// Runs the pending softirqs (as an interrupt exit would).
void run_softirqs();
quarn::u32 pending_softirqs();
// Hard-interrupt context for what follows, until left.
void enter_hardirq();
void leave_hardirq();

// The last hrtimer started, and its expiry in nanoseconds.
quarn::hrtimer *last_hrtimer();
// Runs an armed hrtimer's function now.
void fire_hrtimer(quarn::hrtimer *timer);

// A fake network device: Ethernet set-up, one queue each way, the given
// features, address 02:00:00:00:00:NN, up and running. Its driver keeps
// every buffer it is given (sent()) and answers tx_result; its operations
// are its own (ops), for a test to add slots to.
struct fake_device {
	quarn::net_device *dev;
	quarn::netdev_driver_ops ops = {};
	bool registered = false;  // through register_netdev
	int calls = 0;		  // for the test's own slots
	std::vector<quarn::skbuff *> sent;
	int tx_result = 0;  // what transmit_frame returns
	// Called from transmit_frame before the result (e.g. to nest a send).
	void (*on_transmit)(fake_device *fd, quarn::skbuff *skb) = nullptr;
	int transmits = 0;
};
fake_device *make_device(const char *name, quarn::u64 features = 0, quarn::u8 addr_last = 1);
// One that is only allocated (Ethernet set-up, queue length 1000), or
// also registered through register_netdev (down, carrier on).
fake_device *alloc_device(const char *name, unsigned int txqs = 1, quarn::u8 addr_last = 1);
fake_device *register_device(const char *name, unsigned int txqs = 1, quarn::u8 addr_last = 1);
fake_device *fake_of(const quarn::net_device *dev);
// The link messages the device core sent, oldest first.
std::vector<std::string> &link_messages();
// Frees the buffers the driver kept.
void drop_sent(fake_device *fd);
// Takes the device out of the registry (unregistering one that was
// registered) and frees it.
void destroy_device(fake_device *fd);

// Puts a device into the registry as registration would (under RTNL),
// with the next free index or the one given.
void list_device(quarn::net_device *dev, int ifindex = 0);
void unlist_device(quarn::net_device *dev);

// The pieces a splice gave to the pipe, in order (bytes copied out).
std::vector<std::string> &spliced();

// The current task's flags (PF_MEMALLOC).
quarn::u32 current_flags();

}  // namespace net_env
