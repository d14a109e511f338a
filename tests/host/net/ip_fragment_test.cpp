// IPv4 fragmentation on output: sizes and offsets, refusals with ICMP
// fragmentation needed, fragments of fragments, options in the first
// fragment only, and the in-place path for a prepared fragment list.
#include "net_test.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/csum.h"
#include "net/dst.h"
#include "net/ip.h"
#include "net/netdevice.h"
#include "net_namespace.h"

using namespace quarn;
using namespace net_test;

namespace {

// One captured ICMP error, with info already in host order so that tests compare plain numbers.
struct icmp_record {
	int type, code;
	u32 info;
};
std::vector<icmp_record> icmps;
unsigned int route_mtu = 576;
// Fragments handed to keep, in sending order. The tests own them: each is freed by the test that
// reads it or by TearDown, and the vector must be cleared after a free or TearDown frees them
// twice.
std::vector<skbuff *> sent;
// A nonzero value makes keep fail with that value, standing in for a device error.
int output_result;

}  // namespace

namespace quarn {
void icmp_send(skbuff *, int type, int code, be32 info) { icmps.push_back({type, code, net_to_host32(info)}); }
// The path MTU comes from route_mtu instead of the route, so a case can change it without building
// another route.
unsigned int ip_skb_dst_mtu(const skbuff *) { return route_mtu; }
u8 inet_addr_type(net *, be32) { return 1; }
ip_mib_counters test_ip_mib;
ip_mib_counters *ip_mib_of(net *) { return &test_ip_mib; }
}  // namespace quarn

namespace {

// The output callback given to ip_fragment. It takes ownership of skb on both paths: freed on
// failure, stored in sent on success.
int keep(sock *, skbuff *skb)
{
	if (output_result) {
		kfree_skb(skb);
		return output_result;
	}
	sent.push_back(skb);
	return 0;
}

// Gives each test zeroed counters, empty capture vectors and one shared route, then checks on the
// way out that no reference to that route was leaked or dropped twice.
class IpFragment : public Fixture
{
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		icmps.clear();
		sent.clear();
		output_result = 0;
		route_mtu = 576;
		std::memset(&test_ip_mib, 0, sizeof(test_ip_mib));
		std::memset(&route, 0, sizeof(route));
		route.dev = init_net.loopback_dev;
		// A high starting count keeps releases far from zero, so the static-lifetime style route
		// is never destroyed and TearDown can compare against the same number.
		atomic_set(&route.refcount, 1000);
	}
	void TearDown() override
	{
		// The captured fragments hold route references, so they have to go before the count is
		// compared.
		for (skbuff *skb : sent)
			kfree_skb(skb);
		sent.clear();
		EXPECT_EQ(1000, atomic_read(&route.refcount)) << "route references kept";
		Fixture::TearDown();
	}
	u64 count(unsigned int i) { return test_ip_mib.value[i]; }
	dst_cache_entry route;

	// A datagram of total bytes with hlen bytes of header (options after
	// the first 20) and pattern bytes as payload.
	skbuff *datagram(unsigned int total, u16 frag_word = 0, const std::vector<u8> &opts = {})
	{
		unsigned int hlen = 20 + static_cast<unsigned int>(opts.size());
		skbuff *skb = alloc_skb(64 + total, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = skb_put(skb, total);
		auto *iph = reinterpret_cast<ipv4_header *>(p);
		std::memset(iph, 0, 20);
		// Version 4 in the high nibble and the header length in words in the low one: 16 option
		// bytes give hlen 36 and 0x49.
		iph->version_ihl = static_cast<u8>(0x40 | hlen / 4);
		iph->total_len = host_to_net16(static_cast<u16>(total));
		iph->id = host_to_net16(0x1234);
		iph->frag_off = host_to_net16(frag_word);
		iph->ttl = 64;
		iph->protocol = 17;
		std::copy(opts.begin(), opts.end(), p + 20);
		// The pattern is counted from the end of the header, so payload byte n is pattern(n)
		// whatever the options' length.
		for (unsigned int i = hlen; i < total; i++)
			p[i] = pattern(i - hlen);
		// Computed last, over a header whose check field is still zero from the memset.
		iph->check = ip_fast_csum(iph, hlen / 4);
		skb_reset_network_header(skb);
		std::memset(skb->control_block, 0, sizeof(skb->control_block));
		ipv4_cb(skb)->options.opt_length = static_cast<u8>(opts.size());
		// Each datagram takes its own reference, which freeing the skb gives back.
		skb_dst_set(skb, dst_clone(&route));
		return skb;
	}
};

struct piece {
	unsigned int total;
	// For example 69 stands for 552 payload bytes.
	unsigned int offset;  // 8-byte units
	bool more;
};

// Compares the captured fragments with want while data counts the payload seen so far.
// first_offset is the offset, in 8-byte units, that the datagram carried before it was split.
void expect_pieces(const std::vector<piece> &want, unsigned int hlen, unsigned int first_offset, const char *what)
{
	// Stops here on a wrong count, since the loop indexes sent by the positions in want.
	ASSERT_EQ(want.size(), sent.size()) << what;
	unsigned int data = 0;
	for (size_t i = 0; i < want.size(); i++) {
		skbuff *f = sent[i];
		auto *iph = ip_hdr(f);
		u16 word = net_to_host16(iph->frag_off);
		EXPECT_EQ(want[i].total, f->len) << what << " piece " << i;
		EXPECT_EQ(want[i].total, net_to_host16(iph->total_len)) << what << " piece " << i;
		EXPECT_EQ(want[i].offset, word & ip_frag_offset_mask) << what << " piece " << i;
		EXPECT_EQ(want[i].more, (word & ip_frag_more) != 0) << what << " piece " << i;
		EXPECT_EQ(host_to_net16(0x1234), iph->id) << what << ": one identification";
		// Summing a header together with its correct checksum gives 0.
		EXPECT_EQ(0, ip_fast_csum(iph, ipv4_ihl(iph))) << what << " piece " << i;
		auto bytes = bytes_of(f);
		unsigned int h = ipv4_ihl(iph) * 4, bad = 0;
		if (i == 0 || h == hlen)
			for (unsigned int j = h; j < f->len; j++)
				if (bytes[j] != pattern(data + j - h))
					bad++;
		EXPECT_EQ(0u, bad) << what << " piece " << i << ": payload";
		// With first_offset 100 and 552 bytes already seen, the second piece must start at 800 +
		// 552 = 1352, which is 169 units.
		EXPECT_EQ(first_offset * 8 + data, (word & ip_frag_offset_mask) * 8u) << what;
		data += f->len - h;
	}
}

// MTU 576 leaves 556 bytes after the header, cut to 552 so that offsets stay whole units. 1480
// payload bytes then split into 552, 552 and 376, at offsets 0, 69 and 138. In the third case the
// last piece keeps the more flag, because the datagram itself was not the final fragment.
TEST_F(IpFragment, SizesAndOffsets)
{
	const struct {
		const char *what;
		unsigned int total, mtu;
		u16 word;
		std::vector<piece> pieces;
	} cases[] = {
	        {"1500 bytes at MTU 576", 1500, 576, 0, {{572, 0, true}, {572, 69, true}, {396, 138, false}}},
	        {"3028 bytes at MTU 1500 (ping -s 3000)",
	         3028,
	         1500,
	         0,
	         {{1500, 0, true}, {1500, 185, true}, {68, 370, false}}},
	        {"a non-final fragment fragmented again", 1020, 576, ip_frag_more | 100,
	         {{572, 100, true}, {468, 169, true}}},
	        {"DF with the ignore mark", 1500, 576, ip_frag_dont, {{572, 0, true}, {572, 69, true}, {396, 138, false}}},
	};
	for (const auto &c : cases) {
		route_mtu = c.mtu;
		std::memset(&test_ip_mib, 0, sizeof(test_ip_mib));
		skbuff *skb = datagram(c.total, c.word);
		// Set for every case, though only the one with DF depends on it.
		skb->ignore_dont_fragment = 1;
		EXPECT_EQ(0, ip_fragment(nullptr, skb, keep)) << c.what;
		expect_pieces(c.pieces, 20, c.word & ip_frag_offset_mask, c.what);
		EXPECT_EQ(c.pieces.size(), count(ip_mib_frag_creates)) << c.what;
		EXPECT_EQ(1u, count(ip_mib_frag_oks)) << c.what;
		for (skbuff *f : sent) {
			EXPECT_EQ(&route, skb_dst(f)) << c.what << ": each fragment takes the route";
			EXPECT_TRUE(ipv4_cb(f)->flags & ipskb_frag_complete) << c.what;
			kfree_skb(f);
		}
		// expect_pieces counts from the start of sent, so nothing of this case may remain for the
		// next.
		sent.clear();
	}
}

TEST_F(IpFragment, Refusals)
{
	const struct {
		const char *what;
		u16 word;
		u16 largest_df;
		unsigned int mtu;
	} cases[] = {
	        {"DF without the ignore mark", ip_frag_dont, 0, 576},
	        {"a reassembled datagram whose largest DF fragment does not fit", 0, 1000, 576},
	};
	for (const auto &c : cases) {
		icmps.clear();
		std::memset(&test_ip_mib, 0, sizeof(test_ip_mib));
		route_mtu = c.mtu;
		skbuff *skb = datagram(1500, c.word);
		// A datagram without DF can still be refused: here the recorded 1000 exceeds the MTU of
		// 576.
		ipv4_cb(skb)->largest_df_fragment = c.largest_df;
		// The skb is not touched again after the call, as ip_fragment consumes it on refusal too.
		// A leftover would show in the route count.
		EXPECT_EQ(-EMSGSIZE, ip_fragment(nullptr, skb, keep)) << c.what;
		EXPECT_TRUE(sent.empty()) << c.what;
		ASSERT_EQ(1u, icmps.size()) << c.what;
		// Type 3 with code 4 is destination unreachable, fragmentation needed.
		EXPECT_EQ(3, icmps[0].type) << c.what;
		EXPECT_EQ(4, icmps[0].code) << c.what;
		EXPECT_EQ(c.mtu, icmps[0].info) << c.what << ": the MTU in the low 16 bits";
		EXPECT_EQ(1u, count(ip_mib_frag_fails)) << c.what;
	}
	// A largest DF fragment that fits is fragmented.
	skbuff *skb = datagram(1500);
	// Equal to the MTU, the largest value that still fits.
	ipv4_cb(skb)->largest_df_fragment = 576;
	EXPECT_EQ(0, ip_fragment(nullptr, skb, keep));
	EXPECT_EQ(3u, sent.size());

	// The output's error ends the sending.
	for (skbuff *f : sent)
		kfree_skb(f);
	sent.clear();
	// keep now frees the first fragment and fails. The create counter staying at 0 shows that a
	// fragment is counted after its output succeeds, not before.
	output_result = -ENOBUFS;
	std::memset(&test_ip_mib, 0, sizeof(test_ip_mib));
	EXPECT_EQ(-ENOBUFS, ip_fragment(nullptr, datagram(1500), keep));
	EXPECT_EQ(1u, count(ip_mib_frag_fails));
	EXPECT_EQ(0u, count(ip_mib_frag_creates));
}

TEST_F(IpFragment, OptionsInFragments)
{
	// Record route (not copied) then a loose source route (copied).
	std::vector<u8> opts = {ip_opt_rr, 7, 4, 0, 0, 0, 0, ip_opt_lsrr, 7, 4, 1, 2, 3, 4, ip_opt_nop, ip_opt_nop};
	skbuff *skb = datagram(1500, 0, opts);
	// Offsets count from the start of the IP header: record route at 20, the source route 7 bytes
	// later at 27. They are set by hand because the option compiler does not run here.
	ipv4_cb(skb)->options.rr_offset = 20;
	ipv4_cb(skb)->options.srr_offset = 27;
	ASSERT_EQ(0, ip_fragment(nullptr, skb, keep));
	ASSERT_EQ(3u, sent.size());
	for (size_t i = 0; i < sent.size(); i++) {
		const u8 *o = skb_network_header(sent[i]) + 20;
		// The header stays at 36 bytes in later fragments, since uncopied options are overwritten
		// with NOPs and not removed.
		EXPECT_EQ(9u, ipv4_ihl(ip_hdr(sent[i]))) << "piece " << i;
		EXPECT_EQ(i == 0 ? ip_opt_rr : ip_opt_nop, o[0]) << "record route in the first fragment only";
		EXPECT_EQ(ip_opt_lsrr, o[7]) << "the source route in every fragment, piece " << i;
	}
	EXPECT_EQ(572u, sent[0]->len) << "a 36-byte header leaves 540, cut to 536 (a multiple of 8)";
}

TEST_F(IpFragment, PreparedFragmentList)
{
	// A head of 20 + 552 bytes and members of 552 and 376 go out in place.
	skbuff *skb = datagram(572);
	// 552 and 1104 are the payload offsets where the members carry on the head's pattern, so
	// expect_pieces can check the list as one datagram.
	skbuff *m1 = linear_skb(64, 552, 552);
	skbuff *m2 = linear_skb(64, 376, 1104);
	add_to_frag_list(skb, m1);
	add_to_frag_list(skb, m2);
	// The head was built as 572 bytes, but the whole is 20 + 552 + 552 + 376 = 1500.
	ip_hdr(skb)->total_len = host_to_net16(1500);
	ASSERT_EQ(0, ip_fragment(nullptr, skb, keep));
	expect_pieces({{572, 0, true}, {572, 69, true}, {396, 138, false}}, 20, 0, "fragment list");
	ASSERT_EQ(3u, sent.size());
	// Pointer equality proves the in-place path: the head and members themselves were sent.
	EXPECT_EQ(skb, sent[0]);
	EXPECT_EQ(m1, sent[1]) << "no copy";
	EXPECT_EQ(m2, sent[2]);
	EXPECT_EQ(&route, skb_dst(m1));

	for (skbuff *f : sent)
		kfree_skb(f);
	sent.clear();
	// A middle member 3 bytes past a multiple of 8 falls back to copying,
	// and the head's true size comes back whole.
	skb = datagram(572);
	// 555 is 69 units and 3 bytes, so the next member would start at 1107, which no offset can
	// express. The total is still 1480 bytes, hence the same pieces as before.
	m1 = linear_skb(64, 555, 552);
	m2 = linear_skb(64, 373, 1107);
	add_to_frag_list(skb, m1);
	add_to_frag_list(skb, m2);
	// Read after the members are attached, so it includes whatever they added to the head.
	unsigned int true_size = skb->true_size;
	ip_hdr(skb)->total_len = host_to_net16(1500);
	skb_get(skb);  // kept to look at its true size after the copy
	ASSERT_EQ(0, ip_fragment(nullptr, skb, keep));
	EXPECT_EQ(true_size, skb->true_size);
	// Drops the extra reference; kept, it would also hold the route and fail the check in
	// TearDown.
	kfree_skb(skb);
	expect_pieces({{572, 0, true}, {572, 69, true}, {396, 138, false}}, 20, 0, "copied list");
}

}  // namespace
