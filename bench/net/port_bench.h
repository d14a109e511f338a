// What the port benchmark modules share (Korina's eth0, the Rhine's
// eth1): a port opened with a packet tap on it for the time of their work,
// the tap that takes one frame of the Korina benchmark's script at a time
// and stamps the counter when it does, and the held-off interrupt let in
// with the counter read just before. Included after bench_module.h.
#pragma once

#include "../../tests/boot/korina/korina_frames.h"
#include "irq.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "skbuff.h"
#include "timer.h"

namespace port_bench {

namespace {

using namespace quarn;

// Runs work(port) with the port open and the handler tapping it, then
// closes it. The script's start, the open, is `opened`.
inline u64 opened;

template <typename Work>
void with_port_open(const char *name, packet_type_handler *handler, Work work)
{
	net_device *port = dev_get_by_name(&init_net, name);
	bench_check(port != nullptr, "the port is there", 1, 0);
	if (!port)
		return;
	handler->dev = port;
	dev_add_pack(handler);
	rtnl_lock();
	int rc = dev_open(port);
	rtnl_unlock();
	opened = get_jiffies_64();
	bench_check(rc == 0, "the port opens", 0, rc);
	if (rc == 0) {
		work(port);
		rtnl_lock();
		dev_close(port);
		rtnl_unlock();
	}
	dev_remove_pack(handler);
	dev_put(port);
}

// The frame tap: the frame it took (checked and freed after the count)
// and the counter when it took it.
struct frame_tap {
	packet_type_handler handler;
	unsigned int tapped;
	unsigned long tapped_at;
	skbuff *taken;
};
inline int frame_tap_receive(skbuff *skb, net_device *dev, packet_type_handler *, net_device *);
inline frame_tap tap = {{ETH_P_ALL, nullptr, frame_tap_receive, nullptr, nullptr, {}}, 0, 0, nullptr};

inline int frame_tap_receive(skbuff *skb, net_device *dev, packet_type_handler *, net_device *)
{
	const u8 *f = skb_mac_header(skb);
	// What the port sends passes the tap too.
	if (tap.taken || korina_frames::same(f + 6, dev->address, 6)) {
		consume_skb(skb);
		return NET_RX_SUCCESS;
	}
	tap.tapped_at = quarn_icount();
	tap.tapped++;
	tap.taken = skb;
	return NET_RX_SUCCESS;
}

template <typename Work>
void with_port_open(const char *name, Work work)
{
	with_port_open(name, &tap.handler, work);
}

// A tap gets a copy of every frame sent: off for a transmit figure.
inline void tap_off() { dev_remove_pack(&tap.handler); }
inline void tap_on() { dev_add_pack(&tap.handler); }

// The frame the tap took: of len bytes, the script's kSingle, whole; then
// freed.
inline bool take_checked(unsigned int len)
{
	namespace kf = korina_frames;
	skbuff *skb = tap.taken;
	tap.taken = nullptr;
	if (!skb)
		return false;
	const u8 *f = skb_mac_header(skb);
	bool ok = static_cast<unsigned int>(skb->data - f) + skb->len == len && f[14] == kf::kSingle;
	if (ok) {
		static u8 expected[1514];
		kf::fill(expected, len, f, f + 6, f[14], f[15]);
		ok = kf::same(expected, f, len);
	}
	consume_skb(skb);
	return ok;
}

inline void sleep_until_ms(unsigned int ms)
{
	u64 until = opened + msecs_to_jiffies(ms);
	while (get_jiffies_64() < until)
		msleep(1);
}

// Lets the held-off interrupt line in; *start is the counter just before
// it can be taken. Returns the instructions until it has been served.
inline unsigned long serve_held(unsigned int line, unsigned long *start)
{
	unsigned long flags = arch_local_irq_save();
	enable_irq(line);
	*start = quarn_icount();
	arch_local_irq_restore(flags);
	unsigned long n = quarn_icount() - *start;
	disable_irq(line);
	return n;
}

inline void keep_best(unsigned long *best, unsigned long n)
{
	if (n < *best)
		*best = n;
}

}  // namespace

}  // namespace port_bench
