// Segmentation and receive offload above IPv4: which received TCP, UDP and
// GRE packets merge and which complete the held packet, and how large TCP
// and UDP packets are cut, on hand-built frames through the device core.
#include "net_packets.h"

#include "err.h"
#include "net/etherdevice.h"
#include "net/ip_offload.h"
#include "net/ip_tunnels.h"
#include "net/route.h"
#include "net/tcp.h"

using namespace quarn;
using namespace net_test;

namespace {

constexpr unsigned int MSS = 1448;

// One frame of the test's TCP flow 10.0.0.9:1000 -> 10.0.0.1:80.
struct tcp_seg {
	u32 seq = 1000;
	u32 ack = 5000;
	u8 flags = TCPHDR_ACK;
	u8 ttl = 64;
	u8 tos = 0;
	u16 id = 1;
	u16 frag = 0x4000;  // DF
	u16 sport = 1000;
	bool ip_option = false;
	u32 tsval = 77;	 // the timestamp option's value
	unsigned int payload = MSS;
	bool bad_csum = false;
	u8 proto = 6;
	// GRE: the packet is this flow inside 10.0.0.9 -> 10.0.0.1 GRE with these flags.
	bool in_gre = false;
	u16 gre_flags = 0;
};

void put16(u8 *p, u16 v)
{
	v = host_to_net16(v);
	std::memcpy(p, &v, 2);
}
void put32(u8 *p, u32 v)
{
	v = host_to_net32(v);
	std::memcpy(p, &v, 4);
}

// An IPv4 header at ip of ihl words over len bytes, its checksum right.
void ipv4_at(u8 *ip, const tcp_seg &s, unsigned int ihl, unsigned int len, u8 proto)
{
	ip[0] = static_cast<u8>(0x40 | ihl);
	ip[1] = s.tos;
	put16(ip + 2, static_cast<u16>(len));
	put16(ip + 4, s.id);
	put16(ip + 6, s.frag);
	ip[8] = s.ttl;
	ip[9] = proto;
	put32(ip + 12, 0x0A000009);
	put32(ip + 16, 0x0A000001);
	if (ihl > 5)
		ip[20] = 1, ip[21] = 1, ip[22] = 1, ip[23] = 0;	 // NOP options
	u16 sum = ip_fast_csum(ip, ihl);
	std::memcpy(ip + 10, &sum, 2);
}

u8 *tcp_at(u8 *l4, const tcp_seg &s)
{
	put16(l4, s.sport);
	put16(l4 + 2, 80);
	put32(l4 + 4, s.seq);
	put32(l4 + 8, s.ack);
	l4[12] = 8 << 4;  // 32 bytes: the timestamp option
	l4[13] = s.flags;
	put16(l4 + 14, 1000);
	l4[20] = TCPOPT_NOP;
	l4[21] = TCPOPT_NOP;
	l4[22] = TCPOPT_TIMESTAMP;
	l4[23] = 10;
	put32(l4 + 24, s.tsval);
	put32(l4 + 28, 99);
	for (unsigned int i = 0; i < s.payload; i++)
		l4[32 + i] = pattern(s.seq + i);
	return l4;
}

// Laid out without NET_IP_ALIGN on purpose: the IPv4 header lies 2 bytes
// off a word, as a tunnel's inner header behind an Ethernet header does,
// and the offload paths must read it so (the sanitize build fails a word
// access there).
skbuff *frame(net_device *dev, const tcp_seg &s)
{
	unsigned int ihl = s.ip_option ? 6 : 5;
	unsigned int l4 = s.proto == 6 ? 32 : 8;
	unsigned int gre = s.in_gre ? 4 + ((s.gre_flags & 0x1000) ? 4 : 0) + 20 : 0;
	unsigned int iplen = ihl * 4 + gre + l4 + s.payload;
	skbuff *skb = __netdev_alloc_skb(dev, 14 + iplen, GFP_ATOMIC);
	u8 *p = skb_put(skb, 14 + iplen);
	std::memset(p, 0, 14 + iplen);
	const u8 eth[14] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 9, 0x08, 0x00};
	std::memcpy(p, eth, 14);
	u8 *ip = p + 14;
	u8 *inner = ip;
	if (s.in_gre) {
		ipv4_at(ip, s, 5, iplen, 47);
		u8 *g = ip + 20;
		put16(g, s.gre_flags);
		put16(g + 2, 0x0800);
		inner = g + gre - 20;
		tcp_seg in = s;
		in.ip_option = false;
		ipv4_at(inner, in, 5, iplen - 20 - (gre - 20), 6);
		ihl = 5;
	} else {
		ipv4_at(ip, s, ihl, iplen, s.proto);
	}
	u8 *l4h = inner + ihl * 4;
	unsigned int l4len = l4 + s.payload;
	u8 *th;
	if (s.proto == 6) {
		th = tcp_at(l4h, s);
		u32 sum = csum_partial(th, static_cast<int>(l4len), 0);
		u16 check = csum_tcpudp_magic(host_to_net32(0x0A000009), host_to_net32(0x0A000001), l4len, 6, sum);
		if (s.bad_csum)
			check = static_cast<u16>(check + 1);
		std::memcpy(th + 16, &check, 2);
	} else {
		put16(l4h, s.sport);
		put16(l4h + 2, 4789);
		put16(l4h + 4, static_cast<u16>(l4len));
		for (unsigned int i = 0; i < s.payload; i++)
			l4h[8 + i] = pattern(i);
	}
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

int poll_none(napi_context *, int) { return 0; }

class Offload : public Fixture {
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		static bool registered = false;
		if (!registered) {
			udpv4_offload_register();
			tcp4_register_offload();
			gre_offload_register();
			registered = true;
		}
		dev_add_offload(&ipv4_packet_offload);
		fd = net_env::make_device("eth0", NETIF_F_GRO);
		netif_napi_add(fd->dev, &napi, poll_none, 64);
		ip.pt = {ETH_P_IP, nullptr, keep_receive, nullptr, nullptr, {}};
		dev_add_pack(&ip.pt);
	}
	void TearDown() override
	{
		napi_gro_flush(&napi, false);
		free_got(ip);
		dev_remove_pack(&ip.pt);
		dev_remove_offload(&ipv4_packet_offload);
		net_env::destroy_device(fd);
		Fixture::TearDown();
	}
	gro_result receive(const tcp_seg &s) { return napi_gro_receive(&napi, frame(fd->dev, s)); }
	net_env::fake_device *fd = nullptr;
	napi_context napi{};
	handler_record ip;
};

// ---- Receive: one decision per case -------------------------------------------------------------

struct merge_case {
	const char *what;
	void (*change)(tcp_seg &second);
	gro_result second;	  // what the device core does with the second segment
	int passed_on;		  // packets handed up by then
	unsigned int held;	  // packets still held
};

const merge_case merge_cases[] = {
	{"the next segment in order merges", [](tcp_seg &) {}, gro_merged_free, 0, 1},
	{"another TTL: not merged, but the held packet is its flow and goes on", [](tcp_seg &s) { s.ttl = 63; },
	 gro_held, 1, 1},
	{"another TOS: the same", [](tcp_seg &s) { s.tos = 4; }, gro_held, 1, 1},
	{"IP options: never merged", [](tcp_seg &s) { s.ip_option = true; }, gro_normal, 1, 1},
	{"a fragment (MF): never merged", [](tcp_seg &s) { s.frag = 0x2000; }, gro_normal, 2, 0},
	{"a fragment (offset): never merged", [](tcp_seg &s) { s.frag = 0x0010; }, gro_normal, 2, 0},
	{"a SYN: never merged", [](tcp_seg &s) { s.flags = TCPHDR_SYN | TCPHDR_ACK; }, gro_normal, 2, 0},
	{"an RST: never merged", [](tcp_seg &s) { s.flags = TCPHDR_RST | TCPHDR_ACK; }, gro_normal, 2, 0},
	{"a URG: never merged", [](tcp_seg &s) { s.flags = TCPHDR_URG | TCPHDR_ACK; }, gro_normal, 2, 0},
	{"a FIN merges and completes", [](tcp_seg &s) { s.flags = TCPHDR_FIN | TCPHDR_ACK; }, gro_merged_free, 1, 0},
	{"a PSH merges and completes", [](tcp_seg &s) { s.flags = TCPHDR_PSH | TCPHDR_ACK; }, gro_merged_free, 1, 0},
	{"a short segment merges and completes", [](tcp_seg &s) { s.payload = 100; }, gro_merged_free, 1, 0},
	{"a longer segment than the first: not merged", [](tcp_seg &s) { s.payload = MSS + 4; }, gro_held, 1, 1},
	{"another timestamp value: not merged", [](tcp_seg &s) { s.tsval = 78; }, gro_held, 1, 1},
	{"another acknowledgement: not merged", [](tcp_seg &s) { s.ack = 5001; }, gro_held, 1, 1},
	{"a gap in the sequence: not merged", [](tcp_seg &s) { s.seq += MSS + 1; }, gro_held, 1, 1},
	{"a CWR: not merged", [](tcp_seg &s) { s.flags = TCPHDR_CWR | TCPHDR_ACK; }, gro_held, 1, 1},
	{"an ECE difference: not merged", [](tcp_seg &s) { s.flags = TCPHDR_ECE | TCPHDR_ACK; }, gro_held, 1, 1},
	{"an identifier out of step: not merged", [](tcp_seg &s) { s.id = 9; }, gro_held, 1, 1},
	{"a bad TCP checksum: passed on alone", [](tcp_seg &s) { s.bad_csum = true; }, gro_normal, 1, 1},
	{"other ports: another flow, both held", [](tcp_seg &s) { s.sport = 1001; }, gro_held, 0, 2},
};

TEST_F(Offload, EveryMergeDecisionOfTcpOverIpv4)
{
	for (const merge_case &c : merge_cases) {
		SCOPED_TRACE(c.what);
		tcp_seg first;
		ASSERT_EQ(gro_held, receive(first));
		tcp_seg second;
		second.seq = first.seq + MSS;
		second.id = static_cast<u16>(first.id + 1);
		c.change(second);
		EXPECT_EQ(c.second, receive(second));
		EXPECT_EQ(c.passed_on, ip.calls);
		EXPECT_EQ(c.held, napi.gro_count);
		napi_gro_flush(&napi, false);
		free_got(ip);
		ip.calls = 0;
	}
}

TEST_F(Offload, AMergedStreamIsOnePacketWithItsBytesInOrder)
{
	tcp_seg s;
	ASSERT_EQ(gro_held, receive(s));
	for (int i = 1; i < 4; i++) {
		s.seq += MSS;
		s.id++;
		s.flags = i == 3 ? TCPHDR_ACK | TCPHDR_PSH : TCPHDR_ACK;
		EXPECT_EQ(gro_merged_free, receive(s)) << i;
	}
	ASSERT_EQ(1, ip.calls) << "the PSH completed it";
	skbuff *m = ip.got[0];
	EXPECT_EQ(20u + 32 + 4 * MSS, m->len) << "from the IP header on";
	EXPECT_EQ(MSS, skb_shinfo(m)->gso_size);
	EXPECT_EQ(4, skb_shinfo(m)->gso_segs);
	EXPECT_EQ(SKB_GSO_TCPV4, skb_shinfo(m)->gso_type);
	EXPECT_EQ(CHECKSUM_PARTIAL, m->checksum_state);
	std::vector<u8> b = bytes_of(m);
	EXPECT_EQ(20u + 32 + 4 * MSS, net_to_host16(*reinterpret_cast<u16 *>(&b[2])));
	EXPECT_EQ(0, ip_fast_csum(b.data(), 5)) << "the header checksum follows the new length";
	EXPECT_EQ(TCPHDR_ACK | TCPHDR_PSH, b[20 + 13]) << "the PSH taken over";
	bool same = true;
	for (unsigned int i = 0; i < 4 * MSS; i++)
		same &= b[52 + i] == pattern(1000 + i);
	EXPECT_TRUE(same) << "payload byte-exact";
}

TEST_F(Offload, UdpAndGreMergeOnlyWhatTheyCanTell)
{
	tcp_seg udp;
	udp.proto = 17;
	udp.payload = 500;
	EXPECT_EQ(gro_normal, receive(udp)) << "a port without tunnel offload";
	EXPECT_EQ(0u, napi.gro_count);

	tcp_seg seq;
	seq.in_gre = true;
	seq.gre_flags = 0x1000;
	EXPECT_EQ(gro_normal, receive(seq)) << "GRE with sequence numbers";
	EXPECT_EQ(0u, napi.gro_count);

	tcp_seg g;
	g.in_gre = true;
	EXPECT_EQ(gro_held, receive(g)) << "plain GRE";
	g.seq += MSS;
	g.id++;
	EXPECT_EQ(gro_merged_free, receive(g)) << "the inner flow merges";
	napi_gro_flush(&napi, false);
	ASSERT_EQ(3, ip.calls);
	skbuff *m = ip.got[2];
	EXPECT_EQ(2, skb_shinfo(m)->gso_segs);
	EXPECT_TRUE(skb_shinfo(m)->gso_type & SKB_GSO_GRE);
	EXPECT_TRUE(m->encapsulated);
	std::vector<u8> b = bytes_of(m);
	EXPECT_EQ(0, ip_fast_csum(b.data(), 5)) << "outer";
	EXPECT_EQ(0, ip_fast_csum(b.data() + 24, 5)) << "inner";
	EXPECT_EQ(b.size() - 24, net_to_host16(*reinterpret_cast<u16 *>(&b[26])));
}

// ---- Segmentation ---------------------------------------------------------------------------------

// A packet the stack built for the device, its link header at data.
skbuff *gso_packet(net_device *dev, u8 proto, unsigned int payload, unsigned int size, u16 type, u8 flags)
{
	unsigned int l4 = proto == 6 ? 20 : 8;
	unsigned int len = 14 + 20 + l4 + payload;
	skbuff *skb = alloc_skb(128 + len, GFP_KERNEL);
	skb_reserve(skb, 128);
	u8 *p = skb_put(skb, len);
	std::memset(p, 0, len);
	p[12] = 0x08;
	tcp_seg s;
	s.id = 100;
	ipv4_at(p + 14, s, 5, len - 14, proto);
	u8 *t = p + 34;
	put16(t, 1000);
	put16(t + 2, 80);
	for (unsigned int i = 0; i < payload; i++)
		t[l4 + i] = pattern(i);
	skb->dev = dev;
	skb->protocol = ETH_P_IP;
	skb_reset_mac_header(skb);
	skb->network_offset = static_cast<u16>(skb->link_offset + 14);
	skb->transport_offset = static_cast<u16>(skb->link_offset + 34);
	if (proto == 6) {
		put32(t + 4, 7000);
		t[12] = 5 << 4;
		t[13] = flags;
		u16 pseudo = static_cast<u16>(~csum_tcpudp_magic(host_to_net32(0x0A000009), host_to_net32(0x0A000001),
								  20 + payload, 6, 0));
		std::memcpy(t + 16, &pseudo, 2);
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb->csum_start = skb->transport_offset;
		skb->csum_offset = 16;
	} else {
		put16(t + 4, static_cast<u16>(8 + payload));
	}
	skb_shinfo(skb)->gso_size = static_cast<u16>(size);
	skb_shinfo(skb)->gso_type = type;
	return skb;
}

bool l4_checksum_ok(const std::vector<u8> &ip, u8 proto)
{
	u32 saddr, daddr;
	std::memcpy(&saddr, ip.data() + 12, 4);
	std::memcpy(&daddr, ip.data() + 16, 4);
	u32 sum = csum_partial(ip.data() + 20, static_cast<int>(ip.size() - 20), 0);
	return csum_tcpudp_magic(saddr, daddr, static_cast<u32>(ip.size() - 20), proto, sum) == 0;
}

TEST_F(Offload, TcpSegmentationCutsAtTheMss)
{
	skbuff *skb = gso_packet(fd->dev, 6, 4380, 1460, SKB_GSO_TCPV4, TCPHDR_ACK | TCPHDR_FIN | TCPHDR_PSH | TCPHDR_CWR);
	skbuff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	int n = 0;
	for (skbuff *s = segs; s; s = s->next, n++) {
		SCOPED_TRACE(n);
		std::vector<u8> f = bytes_of(s);
		ASSERT_EQ(14u + 20 + 20 + 1460, f.size());
		std::vector<u8> ip(f.begin() + 14, f.end());
		EXPECT_EQ(ip.size(), net_to_host16(*reinterpret_cast<u16 *>(&ip[2])));
		EXPECT_EQ(100 + n, net_to_host16(*reinterpret_cast<u16 *>(&ip[4]))) << "identifiers in order";
		EXPECT_EQ(0, ip_fast_csum(ip.data(), 5));
		EXPECT_EQ(7000u + 1460 * static_cast<unsigned>(n), net_to_host32(*reinterpret_cast<u32 *>(&ip[24])));
		u8 fl = ip[33];
		EXPECT_EQ(n == 2, (fl & TCPHDR_FIN) != 0);
		EXPECT_EQ(n == 2, (fl & TCPHDR_PSH) != 0);
		EXPECT_EQ(n == 0, (fl & TCPHDR_CWR) != 0);
		EXPECT_TRUE(l4_checksum_ok(ip, 6));
		EXPECT_EQ(pattern(1460 * static_cast<unsigned>(n)), ip[40]);
	}
	EXPECT_EQ(3, n);
	kfree_skb_list(segs);
	kfree_skb(skb);

	skb = gso_packet(fd->dev, 6, 4380, 1460, SKB_GSO_TCPV4, TCPHDR_ACK);
	EXPECT_EQ(nullptr, __skb_gso_segment(skb, NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM, true)) << "the device cuts";
	EXPECT_EQ(3, skb_shinfo(skb)->gso_segs);
	kfree_skb(skb);

	skb = gso_packet(fd->dev, 6, 4380, 1460, SKB_GSO_TCPV4 | SKB_GSO_FCOE, TCPHDR_ACK);
	EXPECT_EQ(-EINVAL, PTR_ERR(__skb_gso_segment(skb, 0, true))) << "a type IPv4 cannot carry";
	kfree_skb(skb);
	skb = gso_packet(fd->dev, 6, 1000, 1460, SKB_GSO_TCPV4, TCPHDR_ACK);
	EXPECT_EQ(-EINVAL, PTR_ERR(__skb_gso_segment(skb, 0, true))) << "nothing to cut";
	kfree_skb(skb);
}

TEST_F(Offload, UdpSegmentationMakesFragmentsOfOneDatagram)
{
	const unsigned int S = 1000;
	skbuff *skb = gso_packet(fd->dev, 17, 2992, S, SKB_GSO_UDP, 0);
	skbuff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	std::vector<u8> datagram;
	int n = 0;
	for (skbuff *s = segs; s; s = s->next, n++) {
		SCOPED_TRACE(n);
		std::vector<u8> f = bytes_of(s);
		std::vector<u8> ip(f.begin() + 14, f.end());
		EXPECT_EQ(ip.size(), net_to_host16(*reinterpret_cast<u16 *>(&ip[2])));
		EXPECT_EQ(100, net_to_host16(*reinterpret_cast<u16 *>(&ip[4]))) << "one identifier";
		u16 frag = net_to_host16(*reinterpret_cast<u16 *>(&ip[6]));
		EXPECT_EQ(n * S / 8, frag & 0x1fffu);
		EXPECT_EQ(n < 2, (frag & 0x2000) != 0) << "more fragments on all but the last";
		EXPECT_EQ(0, ip_fast_csum(ip.data(), 5));
		datagram.insert(datagram.end(), ip.begin() + 20, ip.end());
	}
	EXPECT_EQ(3, n);
	ASSERT_EQ(3000u, datagram.size());
	datagram.insert(datagram.begin(), {0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 9, 10, 0, 0, 1});
	EXPECT_TRUE(l4_checksum_ok(datagram, 17)) << "the checksum covers the whole datagram";
	kfree_skb_list(segs);
	kfree_skb(skb);

	skb = gso_packet(fd->dev, 17, 3992, 1400, SKB_GSO_UDP, 0);
	EXPECT_EQ(nullptr, __skb_gso_segment(skb, NETIF_F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM, true));
	EXPECT_EQ(3, skb_shinfo(skb)->gso_segs) << "4000 bytes at 1400";
	kfree_skb(skb);
}

}  // namespace

// ---- Tunnel helpers --------------------------------------------------------------------------------

namespace {

// A received GRE payload: tunnel header bytes, then an inner frame whose
// type field is type_or_length.
skbuff *tunnelled(unsigned int hdr, u16 type_or_length)
{
	skbuff *skb = alloc_skb(64 + hdr + 60, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *p = skb_put(skb, hdr + 60);
	std::memset(p, 0, hdr + 60);
	put16(p + hdr + 12, type_or_length);
	skb->hash = 0x1234;
	skb->vlan_tci = 0x1005;
	skb->queue_index = 3;
	skb->packet_kind = PACKET_OTHERHOST;
	return skb;
}

TEST_F(Offload, PullingATunnelHeaderNamesTheInnerProtocol)
{
	struct {
		u16 inner;
		u16 type_or_length;
		be16 protocol;
	} cases[] = {
		{0x6558, 100, ETH_P_802_2},  // an 802.3 length
		{0x6558, 0x0800, ETH_P_IP},
		{0x6558, 1536, eth_type(1536)},
		{0x0800, 0, ETH_P_IP},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.type_or_length);
		skbuff *skb = tunnelled(8, c.type_or_length);
		EXPECT_EQ(0, iptunnel_pull_header(skb, 8, eth_type(c.inner)));
		EXPECT_EQ(60u, skb->len);
		EXPECT_EQ(c.protocol, skb->protocol);
		EXPECT_EQ(0u, skb->hash);
		EXPECT_EQ(0, skb->vlan_tci);
		EXPECT_EQ(0, skb->queue_index);
		EXPECT_EQ(PACKET_HOST, skb->packet_kind);
		kfree_skb(skb);
	}
	skbuff *skb = tunnelled(8, 0);
	EXPECT_EQ(-ENOMEM, iptunnel_pull_header(skb, 100, ETH_P_IP)) << "shorter than the header";
	kfree_skb(skb);
	skb = tunnelled(8, 0);
	EXPECT_EQ(-ENOMEM, iptunnel_pull_header(skb, 58, ETH_P_TEB)) << "no room for the inner link header";
	kfree_skb(skb);
}

TEST_F(Offload, APacketToBeWrappedKeepsOrResolvesItsOffloads)
{
	skbuff *skb = gso_packet(fd->dev, 6, 4380, 1460, SKB_GSO_TCPV4, TCPHDR_ACK);
	u16 transport = skb->transport_offset;
	skbuff *out = iptunnel_handle_offloads(skb, false, SKB_GSO_GRE);
	ASSERT_EQ(skb, out);
	EXPECT_TRUE(skb->encapsulated);
	EXPECT_EQ(transport, skb->inner_transport_offset);
	EXPECT_EQ(SKB_GSO_TCPV4 | SKB_GSO_GRE, skb_shinfo(skb)->gso_type);
	kfree_skb(skb);

	skb = gso_packet(fd->dev, 6, 1000, 1460, SKB_GSO_TCPV4, TCPHDR_ACK);
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_type = 0;
	out = iptunnel_handle_offloads(skb, true, SKB_GSO_GRE);
	ASSERT_EQ(skb, out);
	EXPECT_FALSE(skb->encapsulated) << "resolved: nothing left for the device inside";
	EXPECT_EQ(CHECKSUM_NONE, skb->checksum_state);
	std::vector<u8> f = bytes_of(skb);
	EXPECT_TRUE(l4_checksum_ok(std::vector<u8>(f.begin() + 14, f.end()), 6)) << "computed now";
	kfree_skb(skb);

	skb = gso_packet(fd->dev, 17, 100, 1460, 0, 0);
	skb_shinfo(skb)->gso_size = 0;
	skb->checksum_state = CHECKSUM_UNNECESSARY;
	iptunnel_handle_offloads(skb, false, 0);
	EXPECT_EQ(CHECKSUM_NONE, skb->checksum_state);
	EXPECT_TRUE(skb->encapsulated);
	kfree_skb(skb);
}

}  // namespace

namespace quarn {
extern int offload_stub_idents, offload_stub_sent;
}

namespace {

TEST_F(Offload, ATunnelTransmitReservesAnIdentifierPerSegment)
{
	ipv4_route rt{};
	skbuff *skb = gso_packet(fd->dev, 6, 14600, 1460, SKB_GSO_TCPV4, TCPHDR_ACK);
	skb_shinfo(skb)->gso_segs = 10;
	__skb_pull(skb, 14);
	unsigned int len = skb->len;
	offload_stub_idents = 40;
	offload_stub_sent = 0;
	EXPECT_EQ(static_cast<int>(len), iptunnel_xmit(nullptr, &rt, skb, host_to_net32(0x0A000009),
						       host_to_net32(0x0A000001), 47, 0x10, 9, host_to_net16(0x4000), false));
	EXPECT_EQ(50, offload_stub_idents) << "10 reserved";
	EXPECT_EQ(1, offload_stub_sent);
}

TEST_F(Offload, TunnelCountersAddTheProcessorsToTheDevices)
{
	pcpu_sw_netstats per_cpu = {5, 500, 7, 700};
	fd->dev->stats.collisions = 2;
	fd->dev->stats.rx_crc_errors = 3;
	fd->dev->stats.tx_dropped = 4;
	rtnl_link_stats64 tot{};
	tot.rx_packets = 1;
	EXPECT_EQ(&tot, ip_tunnel_get_stats64(fd->dev, &per_cpu, &tot));
	EXPECT_EQ(6u, tot.rx_packets);
	EXPECT_EQ(500u, tot.rx_bytes);
	EXPECT_EQ(7u, tot.tx_packets);
	EXPECT_EQ(700u, tot.tx_bytes);
	EXPECT_EQ(2u, tot.collisions);
	EXPECT_EQ(3u, tot.rx_crc_errors);
	EXPECT_EQ(4u, tot.tx_dropped);
}

}  // namespace
