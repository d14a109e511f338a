// Receive offload's merge, from a benchmark module in the shipped kernel:
// a 1448-byte TCP segment (a 1500-byte IPv4 datagram with the timestamp
// option) merged by napi_gro_receive into a held packet that has merged
// one segment or more already (the first merge also moves the held head), on
// a device of the module's own whose checksum the "driver" verified, as a
// checksumming port marks it. A held packet takes up to 30 segments;
// its first two are not counted.
#include "../common/bench_module.h"

#include "interrupt.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/rtnetlink.h"
#include "net_namespace.h"
#include "string.h"

using namespace quarn;

namespace {

constexpr unsigned int ROUNDS = 64;
constexpr unsigned int PAYLOAD = 1448;

void put16(u8 *p, u16 v) { p[0] = static_cast<u8>(v >> 8), p[1] = static_cast<u8>(v); }
void put32(u8 *p, u32 v) { put16(p, static_cast<u16>(v >> 16)), put16(p + 2, static_cast<u16>(v)); }

net_device *bench_device()
{
	net_device *dev = alloc_etherdev(0);
	if (!dev)
		return nullptr;
	const u8 addr[6] = {2, 0, 0, 0, 0xbe, 2};
	memcpy(dev->address, addr, 6);
	memcpy(dev->name, "gro0", 5);
	dev->features |= NETIF_F_GRO;
	rtnl_lock();
	dev->ifindex = dev_new_index(&init_net);
	list_netdevice(dev);
	rtnl_unlock();
	dev->reg_state = reg_state_registered;
	dev->flags |= IFF_UP;
	set_bit(dev_state_running, &dev->link_state);
	set_bit(dev_state_present, &dev->link_state);
	return dev;
}

// The segment at sequence seq of one flow 10.0.0.9:1000 -> 10.0.0.1:80,
// its identification counting segments as a sender's does.
skbuff *segment(net_device *dev, u32 seq)
{
	const unsigned int iplen = 20 + 32 + PAYLOAD;
	// The IP header 4-byte aligned behind the link header, as drivers put it.
	skbuff *skb = netdev_alloc_skb(dev, NET_IP_ALIGN + 14 + iplen);
	skb_reserve(skb, NET_IP_ALIGN);
	u8 *p = skb_put(skb, 14 + iplen);
	memset(p, 0, 14 + 20 + 32);
	memcpy(p, dev->address, 6);
	p[12] = 0x08;
	u8 *ip = p + 14;
	ip[0] = 0x45;
	put16(ip + 2, static_cast<u16>(iplen));
	put16(ip + 4, static_cast<u16>(seq / PAYLOAD));
	ip[6] = 0x40;  // DF
	ip[8] = 64;
	ip[9] = 6;
	put32(ip + 12, 0x0A000009);
	put32(ip + 16, 0x0A000001);
	u16 sum = ip_fast_csum(ip, 5);
	memcpy(ip + 10, &sum, 2);
	u8 *th = ip + 20;
	put16(th, 1000);
	put16(th + 2, 80);
	put32(th + 4, seq);
	put32(th + 8, 1);
	th[12] = 8 << 4;
	th[13] = 0x10;  // ACK
	put16(th + 14, 1000);
	th[20] = 1, th[21] = 1, th[22] = 8, th[23] = 10;
	put32(th + 24, 77);
	put32(th + 28, 99);
	skb->protocol = eth_type_trans(skb, dev);
	skb->checksum_state = CHECKSUM_UNNECESSARY;
	return skb;
}

int poll_none(napi_context *, int) { return 0; }

void run()
{
	net_device *dev = bench_device();
	bench_check(dev != nullptr, "the device", 1, 0);
	if (!dev)
		return;
	static napi_context napi;
	netif_napi_add(dev, &napi, poll_none, 64);
	unsigned long best = ~0UL;
	int merged = 0;
	u32 seq = 1;
	// Up to 30 segments merge into one held packet; then it goes up and
	// the next round starts a new one with its first segment and merge.
	for (unsigned int i = 0; i < ROUNDS; i++) {
		local_bh_disable();
		if (i % 30 == 0) {
			napi_gro_flush(&napi, false);
			napi_gro_receive(&napi, segment(dev, seq));
			seq += PAYLOAD;
			napi_gro_receive(&napi, segment(dev, seq));
			seq += PAYLOAD;
		}
		skbuff *next = segment(dev, seq);
		seq += PAYLOAD;
		unsigned long start = quarn_icount();
		gro_result r = napi_gro_receive(&napi, next);
		unsigned long n = quarn_icount() - start;
		merged += r == gro_merged_free || r == gro_merged;
		local_bh_enable();
		if (n < best)
			best = n;
	}
	local_bh_disable();
	napi_gro_flush(&napi, false);
	local_bh_enable();
	bench_check(merged == static_cast<int>(ROUNDS), "every counted segment merged", ROUNDS, merged);
	netif_napi_del(&napi);
	rtnl_lock();
	unlist_netdevice(dev);
	rtnl_unlock();
	dev->reg_state = reg_state_uninitialized;
	free_netdev(dev);
	printk("gro merge of a 1448-byte tcp segment: %lu instructions\n", best);
}

}  // namespace

BENCH_MODULE("gro_bench", run);
