// IPv4 receive: the header checks and their counters, trimming of link
// padding, the protocol table, and local delivery with resubmission.
#include "net_test.h"

#include <cstring>

#include "net/csum.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net_namespace.h"

using namespace quarn;
using namespace net_test;

namespace quarn {
// Declared by hand, so the parameter types must match the definition or the link fails.
int ipv4_deliver_local(skbuff *skb);
// Reassembly has tests of its own: here fragments are dropped.
int ip_defrag(net *, skbuff *skb, u32)
{
	// Freed before the error is returned, so a caller must not use the skb after a failure.
	kfree_skb(skb);
	return -ENOMEM;
}
// ICMP is not linked here: receive never needs its errors in these tests.
void icmp_send(skbuff *, int, int, be32) {}
u8 inet_addr_type(net *, be32) { return 1; }
}

namespace {

// The counters belong to init_net and outlive a test, so each test starts by zeroing them.
class IpInput : public Fixture
{
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		std::memset(ip_mib_of(&init_net), 0, sizeof(ip_mib_counters));
	}
	u64 count(unsigned int i) { return ip_mib_of(&init_net)->value[i]; }
};

// A datagram of total bytes (header included) with a good checksum in a
// buffer of len bytes.
skbuff *datagram(unsigned int len, unsigned int total, u8 version_ihl = 0x45, u8 protocol = 17, u8 tos = 0)
{
	skbuff *skb = linear_skb(32, len);
	// A buffer shorter than a header is left without one, which is what the 19-byte case needs.
	if (len >= 20) {
		auto *iph = reinterpret_cast<ipv4_header *>(skb->data);
		std::memset(iph, 0, 20);
		iph->version_ihl = version_ihl;
		iph->tos = tos;
		// total is independent of len: larger makes a truncated datagram, smaller leaves link
		// padding at the end.
		iph->total_len = host_to_net16(static_cast<u16>(total));
		iph->ttl = 64;
		iph->protocol = protocol;
		iph->saddr = host_to_net32(0x0A000001);
		iph->daddr = host_to_net32(0x0A000002);
		// A header length below 5 is summed as 5 words, so for 0x44 the checksum is good and the
		// length is the one thing wrong.
		unsigned int ihl = (version_ihl & 15) >= 5 ? version_ihl & 15 : 5;
		// A header said to be longer than the buffer gets no checksum, as summing it would read
		// past the data.
		if (len >= ihl * 4)
			iph->check = ip_fast_csum(iph, ihl);
	}
	return skb;
}

// Each row breaks one property of an otherwise good datagram and names the counter that must move.
TEST_F(IpInput, HeaderChecksCountAndDrop)
{
	const struct {
		const char *what;
		unsigned int len, total;
		u8 version_ihl;
		bool corrupt;
		unsigned int counter;
	} cases[] = {
	        {"19 bytes", 19, 19, 0x45, false, ip_mib_in_hdr_errors},
	        {"header length 4", 40, 40, 0x44, false, ip_mib_in_hdr_errors},
	        {"version 6", 40, 40, 0x65, false, ip_mib_in_hdr_errors},
	        {"bad checksum", 40, 40, 0x45, true, ip_mib_in_csum_errors},
	        {"total beyond the data", 40, 41, 0x45, false, ip_mib_in_truncated_pkts},
	        {"total below the header", 40, 19, 0x45, false, ip_mib_in_hdr_errors},
	};
	for (const auto &c : cases) {
		std::memset(ip_mib_of(&init_net), 0, sizeof(ip_mib_counters));
		skbuff *skb = datagram(c.len, c.total, c.version_ihl);
		// Byte 8 is the TTL. Flipping a bit after the checksum was computed turns 64 into 65 and
		// makes the sum wrong.
		if (c.corrupt)
			skb->data[8] ^= 1;
		// A null result means the skb has been dropped, so the test must not free it.
		EXPECT_EQ(nullptr, ipv4_receive_check(skb, &init_net)) << c.what;
		EXPECT_EQ(1u, count(c.counter)) << c.what;
		// Arrival is counted before the checks, so even a 19-byte packet shows here.
		EXPECT_EQ(1u, count(ip_mib_in_receives)) << c.what;
		if (c.corrupt)
			EXPECT_EQ(1u, count(ip_mib_in_hdr_errors)) << "a bad checksum is a header error too";
	}
}

TEST_F(IpInput, PaddingIsTrimmedAndEcnCounted)
{
	// 48 bytes of datagram in a 60-byte buffer leave 12 bytes of padding. TOS 3 sets both ECN
	// bits, which is CE.
	skbuff *skb = datagram(60, 48, 0x45, 17, 3);
	// One skb standing for four segments must move the ECN counter by 4.
	skb_shinfo(skb)->gso_segs = 4;
	skb = ipv4_receive_check(skb, &init_net);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(48u, skb->len);
	EXPECT_EQ(20, skb_transport_offset(skb));
	EXPECT_EQ(4u, count(ip_mib_in_no_ect_pkts + 3)) << "CE of four merged segments";
	// Octets are counted before trimming: 60, not 48.
	EXPECT_EQ(60u, count(ip_mib_in_octets));
	EXPECT_EQ(0u, count(ip_mib_in_hdr_errors));
	kfree_skb(skb);
}

// The addend is 32 bits and the counter 64, so the low half can overflow: 0x1FFFFFFF0 + 0x20 must
// give 0x200000010.
TEST_F(IpInput, CountersCarryIntoTheirHighWord)
{
	struct Case {
		const char *what;
		u64 before;
		u32 add;
		u64 after;
	};
	const Case cases[] = {
	        {"no carry", 5, 60, 65},
	        {"one packet carries", 0xFFFFFFFFull, 1, 0x100000000ull},
	        {"a length carries", 0x1FFFFFFF0ull, 0x20, 0x200000010ull},
	        {"low word ends at its top", 0x2FFFFFF00ull, 0xFF, 0x2FFFFFFFFull},
	        {"the largest addend", 0x3FFFFFFFFull, 0xFFFFFFFFu, 0x4FFFFFFFEull},
	};
	for (const Case &c : cases) {
		// Seeds one counter directly. The others stay 0 from SetUp, so a carry written to the
		// wrong place shows up in them.
		ip_mib_of(&init_net)->value[ip_mib_in_octets] = c.before;
		ip_mib_add(&init_net, ip_mib_in_octets, c.add);
		EXPECT_EQ(c.after, count(ip_mib_in_octets)) << c.what;
		EXPECT_EQ(0u, count(ip_mib_in_receives)) << c.what << ": the neighbour stays";
		EXPECT_EQ(0u, count(ip_mib_in_octets + 1)) << c.what << ": the neighbour stays";
	}
}

TEST_F(IpInput, OtherHostFramesMoveNoCounter)
{
	// The datagram is well formed, so the packet kind is the sole reason to drop it.
	skbuff *skb = datagram(40, 40);
	skb->packet_kind = PACKET_OTHERHOST;
	skb->dev = init_net.loopback_dev;
	EXPECT_EQ(1, ipv4_receive(skb, init_net.loopback_dev, nullptr, nullptr));
	EXPECT_EQ(0u, count(ip_mib_in_receives));
}

// Globals, because the handlers are plain functions with no context argument.
int udp_seen, proto99_seen;
int udp_receive(skbuff *skb)
{
	udp_seen++;
	// The final handler ends the life of the skb.
	consume_skb(skb);
	return 0;
}
// Leaves the skb alone, because a negative result hands the same buffer on to the protocol of that
// number.
int proto99_receive(skbuff *)
{
	proto99_seen++;
	return -17;  // resubmit as UDP
}

TEST_F(IpInput, ProtocolTableAndResubmission)
{
	// Value-initialised, so netns_ok is 0 and registration is refused.
	inet_protocol_handler unaware{};
	unaware.receive = udp_receive;
	// Without this an earlier message could satisfy the log check.
	net_env::clear_log();
	EXPECT_EQ(-EINVAL, inet_add_protocol(&unaware, 17));
	EXPECT_TRUE(net_env::log_has("Protocol 17 is not namespace aware, cannot register."));
	inet_protocol_handler udp{}, p99{}, other{};
	udp.receive = udp_receive;
	udp.netns_ok = 1;
	p99.receive = proto99_receive;
	p99.netns_ok = 1;
	// Same contents as udp at another address, which shows that removal compares pointers and not
	// fields.
	other = udp;
	ASSERT_EQ(0, inet_add_protocol(&udp, 17));
	ASSERT_EQ(0, inet_add_protocol(&p99, 99));
	EXPECT_EQ(-1, inet_add_protocol(&other, 17)) << "an occupied slot";
	EXPECT_EQ(&udp, inet_protocol_table[17]);

	udp_seen = proto99_seen = 0;
	// The receive check runs first, as it sets the transport offset that delivery starts from.
	skbuff *skb = ipv4_receive_check(datagram(40, 40, 0x45, 99), &init_net);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(0, ipv4_deliver_local(skb));
	EXPECT_EQ(1, proto99_seen);
	EXPECT_EQ(1, udp_seen) << "resubmitted as protocol 17";
	// Two handlers ran, but the datagram counts as one delivery.
	EXPECT_EQ(1u, count(ip_mib_in_delivers));

	// No handler is registered for 253, so delivery disposes of the skb and counts it as unknown.
	skb = ipv4_receive_check(datagram(40, 40, 0x45, 253), &init_net);
	ASSERT_NE(nullptr, skb);
	EXPECT_EQ(0, ipv4_deliver_local(skb));
	EXPECT_EQ(1u, count(ip_mib_in_unknown_protos));

	// Refused, because the slot holds udp and not other.
	EXPECT_EQ(-1, inet_del_protocol(&other, 17));
	// The handlers are locals of this test; left registered, the table would point at dead stack
	// memory.
	EXPECT_EQ(0, inet_del_protocol(&udp, 17));
	EXPECT_EQ(0, inet_del_protocol(&p99, 99));
	EXPECT_EQ(nullptr, inet_protocol_table[17]);
}

}  // namespace
