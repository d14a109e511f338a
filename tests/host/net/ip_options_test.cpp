// IPv4 options: the compiler on received and user options, the options
// of an echo reply, the reduction for later fragments, output and the
// updates of forwarding.
#include "net_test.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "net/csum.h"
#include "net/ip.h"
#include "net/ip_fib.h"
#include "net/route.h"
#include "net_namespace.h"
#include "slab.h"
#include "sock_env.h"

using namespace quarn;
using namespace net_test;

namespace {

// One captured ICMP error. For a parameter problem the top byte of info is the offset of the bad
// byte from the start of the IP header.
struct icmp_record {
	int type, code;
	u32 info;
};
std::vector<icmp_record> icmps;
// The literal is written for a little-endian host: its lowest byte comes first in memory, giving
// C0 A8 01 01.
constexpr be32 own_addr = 0x0101A8C0;  // 192.168.1.1 in network order
constexpr be32 other_unicast = 0x0201A8C0;  // 192.168.1.2
constexpr be32 route_source = 0x0A0A0A0A;  // 10.10.10.10

}  // namespace

namespace quarn {
void icmp_send(skbuff *, int type, int code, be32 info) { icmps.push_back({type, code, net_to_host32(info)}); }
be32 fib_reply_source_address(skbuff *) { return own_addr; }
// Copies bytewise, since an address slot inside an option need not be aligned.
void ipv4_route_source_for_options(u8 *addr, skbuff *, ipv4_route *) { std::memcpy(addr, &route_source, 4); }
// Input routing by destination: own_addr and 10.0.0.5 are local, the rest unicast.
ipv4_route local_route, unicast_route;
// Replaces the skb's route according to daddr. Bit 0 of route_ref marks the route as borrowed, so
// no reference is counted for these globals.
int ip_route_input_noref(skbuff *skb, be32 daddr, be32, u8, net_device *)
{
	bool local = daddr == own_addr || daddr == 0x0500000A;
	skb->route_ref = reinterpret_cast<unsigned long>(local ? &local_route : &unicast_route) | 1;
	return 0;
}
u8 inet_addr_type(net *, be32 addr)
{
	if (addr == own_addr)
		return route_type_local;
	return route_type_unicast;
}
}  // namespace quarn

namespace {

// ICMP captures are the one thing reset between tests; every skb is built and freed within its own
// test.
class IpOptions : public Fixture
{
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		icmps.clear();
	}
};

// Aligned so that bit 0 of its address is free for the borrowed mark.
alignas(8) u8 dummy_route[256];

// A received datagram whose header carries opts (padded to 4 bytes);
// with a route, it has one (a dummy) as input routing would attach.
skbuff *with_options(const std::vector<u8> &opts, bool route = true)
{
	// Rounds up to whole header words: 39 option bytes become 40.
	unsigned int olen = (opts.size() + 3) & ~3u;
	skbuff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve(skb, 32);
	u8 *p = skb_put(skb, 20 + olen + 8);
	// The zero fill also serves as padding, because a zero option byte is END.
	std::memset(p, 0, 20 + olen + 8);
	auto *iph = reinterpret_cast<ipv4_header *>(p);
	// 40 option bytes give 5 + 10 = 15, the largest value the 4-bit field can hold.
	iph->version_ihl = static_cast<u8>(0x40 | (5 + olen / 4));
	iph->total_len = host_to_net16(static_cast<u16>(20 + olen + 8));
	iph->ttl = 64;
	iph->protocol = 1;
	iph->saddr = 0x0100000A;  // 10.0.0.1
	iph->daddr = own_addr;
	std::copy(opts.begin(), opts.end(), p + 20);
	skb_reset_network_header(skb);
	std::memset(skb->control_block, 0, sizeof(skb->control_block));
	ipv4_cb(skb)->options.opt_length = static_cast<u8>(olen);
	if (route)  // borrowed (bit 0), so never released: input routing's mark
		skb->route_ref = reinterpret_cast<unsigned long>(&dummy_route) | 1;
	return skb;
}

// Copies n bytes from just behind the fixed header. It is a snapshot, so it has to be taken again
// after a call that edits the options.
std::vector<u8> option_bytes(const skbuff *skb, unsigned int n)
{
	const u8 *p = skb_network_header(skb) + 20;
	return {p, p + n};
}

// Detaches the route first: the tests point route_ref at static objects that must not be released
// with the skb.
void free_test_skb(skbuff *skb)
{
	skb->route_ref = 0;
	kfree_skb(skb);
}

// Builds a record route with empty slots. The pointer counts from 1 at the option's type byte, so
// 4 is the first slot, and a pointer above len means full, such as 8 in a 7-byte option. len must
// be at least 3.
std::vector<u8> rr(u8 len, u8 pointer)
{
	std::vector<u8> o(len, 0);
	o[0] = ip_opt_rr;
	o[1] = len;
	o[2] = pointer;
	return o;
}

// Builds a timestamp option with the overflow count in the high nibble and the flag in the low
// one: overflow 14 with flag 0 is 0xE0. The first slot is at pointer 5, and len must be at least
// 4.
std::vector<u8> ts(u8 len, u8 pointer, u8 overflow, u8 flag)
{
	std::vector<u8> o(len, 0);
	o[0] = ip_opt_ts;
	o[1] = len;
	o[2] = pointer;
	o[3] = static_cast<u8>(overflow << 4 | flag);
	return o;
}

// The expected ICMP pointer counts from the IP header: 20 is the first option's type, 21 its
// length, 22 its pointer byte. A record route of 39 with pointer 37 would fill bytes 37 to 40, one
// more than it has, so byte 22 is blamed.
TEST_F(IpOptions, CompileReceivedTable)
{
	const struct {
		const char *what;
		std::vector<u8> opts;
		int result;
		int icmp_pointer;  // -1: none sent
	} cases[] = {
	        {"record route 39 pointer 37: one slot but no room", rr(39, 37), -EINVAL, 22},
	        {"record route 39 pointer 40: full, accepted", rr(39, 40), 0, -1},
	        {"record route pointer 3", rr(7, 3), -EINVAL, 22},
	        {"record route length 2", {ip_opt_rr, 2, 0, 0}, -EINVAL, 21},
	        {"two record routes", [] {
		         // The first of the two is full and valid, so the fault is the second one's type
		         // byte at 20 + 7 = 27.
		         auto a = rr(7, 8), b = rr(7, 8);
		         a.insert(a.end(), b.begin(), b.end());
		         return a;
	         }(),
	         -EINVAL, 27},
	        {"length beyond the area", {ip_opt_nop, ip_opt_rr, 9, 4}, -EINVAL, 21},
	        {"length 1", {ip_opt_sec, 1, 0, 0}, -EINVAL, 20},
	        {"a lone type byte at the end", {ip_opt_nop, ip_opt_nop, ip_opt_nop, ip_opt_rr}, -EINVAL, 23},
	        {"full timestamp with overflow 15", ts(12, 13, 15, 0), -EINVAL, 23},
	        {"full timestamp with overflow 14", ts(12, 13, 14, 0), 0, -1},
	        {"timestamp pointer 4", ts(12, 4, 0, 0), -EINVAL, 22},
	        {"timestamp with address, no room for the pair", ts(12, 9, 0, 1), -EINVAL, 22},
	        {"loose source route pointer 3", {ip_opt_lsrr, 7, 3, 0, 0, 0, 0}, -EINVAL, 22},
	        {"two source routes", {ip_opt_lsrr, 7, 8, 1, 2, 3, 4, ip_opt_ssrr, 7, 8, 1, 2, 3, 4}, -EINVAL, 27},
	        {"router alert of length 3", {ip_opt_ra, 3, 0, 0}, -EINVAL, 21},
	        {"CIPSO of domain 0", {ip_opt_cipso, 8, 0, 0, 0, 0, 1, 2}, -EINVAL, 22},
	        {"CIPSO tag of length 0", {ip_opt_cipso, 8, 0, 0, 0, 1, 1, 0}, -EINVAL, 27},
	        {"unknown option skipped", {136, 4, 0, 1}, 0, -1},
	};
	for (const auto &c : cases) {
		icmps.clear();
		skbuff *skb = with_options(c.opts);
		// Taken before the call because compiling edits the header in place.
		auto before = option_bytes(skb, static_cast<unsigned int>(c.opts.size()));
		EXPECT_EQ(c.result, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb)) << c.what;
		if (c.icmp_pointer < 0) {
			EXPECT_TRUE(icmps.empty()) << c.what;
		} else {
			ASSERT_EQ(1u, icmps.size()) << c.what;
			EXPECT_EQ(12, icmps[0].type) << c.what;
			EXPECT_EQ(0, icmps[0].code) << c.what;
			// Pointer 22 travels in the top byte, as 0x16000000.
			EXPECT_EQ(static_cast<u32>(c.icmp_pointer) << 24, icmps[0].info) << c.what;
		}
		if (c.result == 0 && c.opts[0] == ip_opt_rr)
			EXPECT_EQ(before, option_bytes(skb, static_cast<unsigned int>(c.opts.size())))
			        << c.what << ": a full record route is left unchanged";
		// Freed after failures as well, since the compiler reports an error but leaves the skb to
		// its caller.
		free_test_skb(skb);
	}
}

TEST_F(IpOptions, ReceivedSlotsAreFilled)
{
	// Record route: this host's address in the free slot, pointer past it.
	skbuff *skb = with_options(rr(11, 4));
	ip_options *opt = &ipv4_cb(skb)->options;
	ASSERT_EQ(0, ip_options_compile(&init_net, opt, skb));
	auto b = option_bytes(skb, 11);
	// One 4-byte slot was used, so the pointer went from 4 to 8.
	EXPECT_EQ(8, b[2]);
	be32 got;
	// Pointer 4 counts from 1, so the slot starts at index 3, an unaligned place that needs
	// memcpy.
	std::memcpy(&got, &b[3], 4);
	EXPECT_EQ(own_addr, got);
	EXPECT_EQ(20, opt->rr_offset);
	EXPECT_TRUE(opt->rr_fill_addr);
	EXPECT_TRUE(opt->changed);
	free_test_skb(skb);

	// Without a route nothing is written, but the pointer still moves.
	skb = with_options(rr(11, 4), false);
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	b = option_bytes(skb, 11);
	EXPECT_EQ(8, b[2]);
	EXPECT_EQ(0, b[3]);
	free_test_skb(skb);

	// A full timestamp counts its overflow: 14 becomes 15.
	skb = with_options(ts(12, 13, 14, 0));
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	// The overflow count is the high nibble: 0xE0 becomes 0xF0. One more would not fit, which is
	// why 15 is refused in the table above.
	EXPECT_EQ(0xF0, option_bytes(skb, 4)[3]);
	EXPECT_EQ(20, ipv4_cb(skb)->options.ts_offset);
	free_test_skb(skb);

	// Address and timestamp pairs: the address first, then the time.
	skb = with_options(ts(12, 5, 0, 1));
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	b = option_bytes(skb, 12);
	// An address and a time take 8 bytes, so the pointer moves from 5 to 13, past the end of the
	// 12-byte option.
	EXPECT_EQ(13, b[2]);
	std::memcpy(&got, &b[4], 4);
	EXPECT_EQ(own_addr, got);
	EXPECT_TRUE(ipv4_cb(skb)->options.ts_fill_addr);
	EXPECT_TRUE(ipv4_cb(skb)->options.ts_fill_time);
	free_test_skb(skb);

	// Prespecified: another host's address leaves the option alone; ours
	// gets a time and the pointer moves a pair on.
	auto pre = ts(12, 5, 0, 3);
	// Index 4 is pointer 5, the address of the first prespecified pair.
	std::memcpy(&pre[4], &other_unicast, 4);
	skb = with_options(pre);
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	// The pointer stays at 5: inet_addr_type does not call this address local, so the slot is left
	// for the host it names.
	EXPECT_EQ(5, option_bytes(skb, 4)[2]);
	EXPECT_FALSE(ipv4_cb(skb)->options.ts_fill_time);
	free_test_skb(skb);
	std::memcpy(&pre[4], &own_addr, 4);
	skb = with_options(pre);
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	EXPECT_EQ(13, option_bytes(skb, 4)[2]);
	EXPECT_TRUE(ipv4_cb(skb)->options.ts_fill_time);
	free_test_skb(skb);

	// END followed by garbage: the rest is zeroed.
	skb = with_options({ip_opt_nop, ip_opt_end, 5, 6, 7, 0, 0, 9});
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	// Everything after END must read as zero, including the bytes that were not zero before.
	EXPECT_EQ((std::vector<u8>{ip_opt_nop, 0, 0, 0, 0, 0, 0, 0}), option_bytes(skb, 8));
	EXPECT_TRUE(ipv4_cb(skb)->options.changed);
	free_test_skb(skb);

	// Router alert with value 0 is recorded, another value is not.
	skb = with_options({ip_opt_nop, ip_opt_nop, ip_opt_nop, ip_opt_nop, ip_opt_ra, 4, 0, 0});
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	// Four NOPs come first, so the option lies at 20 + 4 = 24.
	EXPECT_EQ(24, ipv4_cb(skb)->options.ra_offset);
	free_test_skb(skb);
	skb = with_options({ip_opt_ra, 4, 0, 1});
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	// Offset 0 means the option is absent; a real offset is at least 20.
	EXPECT_EQ(0, ipv4_cb(skb)->options.ra_offset);
	free_test_skb(skb);
}

TEST_F(IpOptions, UserOptions)
{
	ip_options_rcu *opt = nullptr;
	// A route given by the user must start unused, with pointer 4; 5 is not a slot boundary
	// either.
	const u8 bad_pointer[] = {ip_opt_lsrr, 15, 5, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
	EXPECT_EQ(-EINVAL, ip_options_from_kernel(&init_net, &opt, bad_pointer, sizeof(bad_pointer)));
	// A failed call leaves the caller's pointer as it was.
	EXPECT_EQ(nullptr, opt);
	const u8 too_short[] = {ip_opt_lsrr, 3, 4};
	EXPECT_EQ(-EINVAL, ip_options_from_kernel(&init_net, &opt, too_short, sizeof(too_short)));
	// Length 9 is 3 bytes of option header, one address and 2 bytes left over, so the slots are
	// not whole.
	const u8 ragged[] = {ip_opt_lsrr, 9, 4, 1, 1, 1, 1, 2, 2};
	EXPECT_EQ(-EINVAL, ip_options_from_kernel(&init_net, &opt, ragged, sizeof(ragged)));

	const u8 lsrr[] = {ip_opt_lsrr, 15, 4, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
	ASSERT_EQ(0, ip_options_from_kernel(&init_net, &opt, lsrr, sizeof(lsrr)));
	ASSERT_NE(nullptr, opt);
	EXPECT_EQ(16, opt->opt.opt_length) << "padded with END to a multiple of 4";
	// The first address leaves the option and becomes the hop that packets are sent to.
	EXPECT_EQ(0x01010101u, opt->opt.first_hop);
	EXPECT_EQ(20, opt->opt.srr_offset);
	EXPECT_FALSE(opt->opt.strict_route);
	const u8 *d = ip_options_data(&opt->opt);
	EXPECT_EQ((std::vector<u8>{ip_opt_lsrr, 15, 4, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 0}),
	          std::vector<u8>(d, d + 16))
	        << "the addresses move down one slot, the length stays";

	// Back to user form: the first hop returns to the front.
	ip_options_unfill(&opt->opt);
	EXPECT_EQ((std::vector<u8>{ip_opt_lsrr, 15, 4, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}),
	          std::vector<u8>(d, d + 15));

	// A record route asks output for an address; unfill takes it back.
	const u8 rro[11] = {ip_opt_rr, 11, 4};
	ASSERT_EQ(0, ip_options_from_kernel(&init_net, &opt, rro, sizeof(rro)));
	// Fetched again, because opt now holds the result of a new call.
	d = ip_options_data(&opt->opt);
	// The pointer already stands past the slot that output will fill; ip_options_unfill moves it
	// from 8 back to 4.
	EXPECT_EQ(8, d[2]);
	EXPECT_TRUE(opt->opt.rr_fill_addr);
	ip_options_unfill(&opt->opt);
	EXPECT_EQ(4, d[2]);

	// Unknown options need raw-socket rights.
	const u8 sid[] = {ip_opt_sid, 4, 0, 1};
	sock_env::set_capable(false);
	EXPECT_EQ(-EINVAL, ip_options_from_kernel(&init_net, &opt, sid, sizeof(sid)));
	// The capability is shared state, so it is given back before going on.
	sock_env::set_capable(true);
	EXPECT_EQ(0, ip_options_from_kernel(&init_net, &opt, sid, sizeof(sid)));

	// 44 is over the limit of 40: a header is at most 60 bytes, 20 of them fixed.
	const u8 too_long[44] = {};
	EXPECT_EQ(-EINVAL, ip_options_from_kernel(&init_net, &opt, too_long, sizeof(too_long)));
	kfree(opt);
}

// The last hop recorded on the way here is the first on the way back, so a3 becomes first_hop and
// the others follow in reverse, ending with own_addr. When the oldest entry is the sender itself
// it is dropped, because the reply already ends there: two addresses remain and the length is 11
// instead of 15.
TEST_F(IpOptions, EchoReplyReversesTheSourceRoute)
{
	const be32 a1 = 0x0100A8C0, a2 = 0x0200A8C0, a3 = 0x0300A8C0;
	struct {
		const char *what;
		be32 first;
		std::vector<be32> route;  // the reply's addresses after the pointer
	} cases[] = {
	        {"a1 a2 a3", a1, {a2, a1, own_addr}},
	        {"a1 is the sender", 0x0100000A, {a2, own_addr}},
	};
	for (auto &c : cases) {
		// Pointer 16 in a 15-byte option means that the whole route has been used.
		std::vector<u8> o = {ip_opt_lsrr, 15, 16};
		for (be32 a : {c.first, a2, a3})
			o.insert(o.end(), reinterpret_cast<u8 *>(&a), reinterpret_cast<u8 *>(&a) + 4);
		skbuff *skb = with_options(o);
		// Set by hand, as the compiler is not run on this datagram.
		ipv4_cb(skb)->options.srr_offset = 20;
		ip_options_buffer reply;
		ASSERT_EQ(0, ip_options_build_echo_reply(&reply.head.opt, skb, &ipv4_cb(skb)->options)) << c.what;
		EXPECT_EQ(a3, reply.head.opt.first_hop) << c.what;
		const u8 *d = reply.bytes;
		EXPECT_EQ(ip_opt_lsrr, d[0]) << c.what;
		EXPECT_EQ(4 * c.route.size() + 3, d[1]) << c.what;
		// The reversed route starts out unused.
		EXPECT_EQ(4, d[2]) << c.what;
		for (size_t i = 0; i < c.route.size(); i++) {
			be32 got;
			std::memcpy(&got, d + 3 + 4 * i, 4);
			EXPECT_EQ(c.route[i], got) << c.what << " slot " << i;
		}
		EXPECT_EQ(20, reply.head.opt.srr_offset);
		EXPECT_EQ(0, reply.head.opt.opt_length % 4);
		free_test_skb(skb);
	}
}

// Compiling fills the first of three slots and moves the pointer to 8. The reply copies that and
// claims the second slot for its own output, which gives 12, and 15 bytes are padded to 16.
TEST_F(IpOptions, EchoReplyRecordsAgain)
{
	skbuff *skb = with_options(rr(15, 4));
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	ip_options_buffer reply;
	ASSERT_EQ(0, ip_options_build_echo_reply(&reply.head.opt, skb, &ipv4_cb(skb)->options));
	EXPECT_EQ(12, reply.bytes[2]) << "the reply's output records into the next slot";
	EXPECT_TRUE(reply.head.opt.rr_fill_addr);
	EXPECT_EQ(16, reply.head.opt.opt_length);
	be32 got;
	std::memcpy(&got, &reply.bytes[3], 4);
	EXPECT_EQ(own_addr, got);
	free_test_skb(skb);

	// A reply carries no options when the request had none.
	skb = with_options({});
	// reply still holds the previous result, so this also shows that the length is reset to 0.
	ASSERT_EQ(0, ip_options_build_echo_reply(&reply.head.opt, skb, &ipv4_cb(skb)->options));
	EXPECT_EQ(0, reply.head.opt.opt_length);
	free_test_skb(skb);
}

TEST_F(IpOptions, EmitAndStripForFragments)
{
	// A send form with record route then a loose source route.
	ip_options_rcu *opt = nullptr;
	// The record route takes indexes 0 to 6, the source route 7 to 17, and two NOPs fill up to 20.
	const u8 bytes[] = {ip_opt_rr, 7, 4, 0, 0, 0, 0, ip_opt_lsrr, 11, 4, 1, 1, 1, 1, 2, 2, 2, 2, ip_opt_nop, ip_opt_nop};
	ASSERT_EQ(0, ip_options_from_kernel(&init_net, &opt, bytes, sizeof(bytes)));
	const be32 final_dst = 0x0900000A;
	// Reserves 20 option bytes in the header for ip_options_emit to write into.
	skbuff *skb = with_options(std::vector<u8>(20, 0));
	// The null route is fine here because the source address stub ignores its arguments. The last
	// argument says that this is not a fragment.
	ip_options_emit(skb, &opt->opt, final_dst, nullptr, false);
	auto b = option_bytes(skb, 20);
	be32 got;
	std::memcpy(&got, &b[3], 4);
	EXPECT_EQ(route_source, got) << "record route filled on output";
	// The source route ends at index 17, so its last slot starts at 7 + 11 - 4 = 14.
	std::memcpy(&got, &b[7 + 11 - 4], 4);
	EXPECT_EQ(final_dst, got) << "the route's last slot holds the final destination";

	// Later fragments: the record route (not copied) becomes NOPs.
	ip_options_strip_uncopied(skb);
	b = option_bytes(skb, 20);
	EXPECT_EQ((std::vector<u8>(7, ip_opt_nop)), std::vector<u8>(b.begin(), b.begin() + 7));
	EXPECT_EQ(ip_opt_lsrr, b[7]) << "the source route is copied into every fragment";
	EXPECT_EQ(0, ipv4_cb(skb)->options.rr_offset);
	EXPECT_FALSE(ipv4_cb(skb)->options.rr_fill_addr);
	// NOPs take up the same room, so the source route has not moved from 20 + 7.
	EXPECT_EQ(27, ipv4_cb(skb)->options.srr_offset);
	free_test_skb(skb);

	// Emitted as a fragment: record route and timestamp are blanked.
	skb = with_options(std::vector<u8>(20, 0));
	// Uses the same opt again: what the strip cleared was the state in the first skb, not this
	// one.
	ip_options_emit(skb, &opt->opt, final_dst, nullptr, true);
	b = option_bytes(skb, 7);
	EXPECT_EQ((std::vector<u8>(7, ip_opt_nop)), b);
	EXPECT_EQ(0, ipv4_cb(skb)->options.rr_offset);
	free_test_skb(skb);
	kfree(opt);
}

TEST_F(IpOptions, ReceivedSourceRoute)
{
	// ip_options_rcv_srr decides by the type of the attached route, so the two global routes need
	// theirs set.
	local_route.type = route_type_local;
	unicast_route.type = route_type_unicast;
	const be32 ours = 0x0500000A, beyond = 0x0600000A;
	// Builds a source route of the given type through ours and then beyond. A len of 11 holds
	// exactly both addresses.
	auto route_opt = [&](u8 type, u8 len) {
		std::vector<u8> o = {type, len, 4};
		for (be32 a : {ours, beyond})
			o.insert(o.end(), reinterpret_cast<const u8 *>(&a), reinterpret_cast<const u8 *>(&a) + 4);
		o.resize(len);
		return o;
	};
	// ICMP pointer 16 blames the destination address in the IP header, since a strict route allows
	// no hop in between. In the last row 13 is 3 + 8 + 2: both whole addresses are local, so the
	// walk goes on to pointer 12, where 2 bytes cannot hold an address, and blames byte 22.
	const struct {
		const char *what;
		std::vector<u8> opts;
		ipv4_route *route;
		int result;
		int icmp_pointer;
	} cases[] = {
	        {"strict, next hop not on the link", route_opt(ip_opt_ssrr, 11), &unicast_route, -EINVAL, 16},
	        {"loose through a unicast route", route_opt(ip_opt_lsrr, 11), &unicast_route, 0, -1},
	        {"loose naming us: walked to the next hop", route_opt(ip_opt_lsrr, 11), &local_route, 0, -1},
	        {"a ragged last slot after two of ours",
	         {ip_opt_lsrr, 13, 4, 10, 0, 0, 5, 0xC0, 0xA8, 1, 1, 0, 0},
	         &local_route,
	         -EINVAL,
	         22},
	};
	for (const auto &c : cases) {
		icmps.clear();
		skbuff *skb = with_options(c.opts);
		ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb)) << c.what;
		// Set after compiling, so each case chooses the route that ip_options_rcv_srr will see.
		skb->route_ref = reinterpret_cast<unsigned long>(c.route) | 1;
		EXPECT_EQ(c.result, ip_options_rcv_srr(skb)) << c.what;
		if (c.icmp_pointer < 0) {
			EXPECT_TRUE(icmps.empty()) << c.what;
		} else {
			ASSERT_EQ(1u, icmps.size()) << c.what;
			EXPECT_EQ(static_cast<u32>(c.icmp_pointer) << 24, icmps[0].info) << c.what;
		}
		free_test_skb(skb);
	}
	// Runs the third case again to look at the state it leaves behind for forwarding.
	skbuff *skb = with_options(route_opt(ip_opt_lsrr, 11));
	ASSERT_EQ(0, ip_options_compile(&init_net, &ipv4_cb(skb)->options, skb));
	skb->route_ref = reinterpret_cast<unsigned long>(&local_route) | 1;
	ASSERT_EQ(0, ip_options_rcv_srr(skb));
	const ip_options *opt = &ipv4_cb(skb)->options;
	EXPECT_TRUE(opt->route_hit);
	// The walk passes ours, which routes locally, and stops at the first address that does not.
	EXPECT_EQ(beyond, opt->next_hop);
	EXPECT_EQ(ours, reinterpret_cast<ipv4_header *>(skb_network_header(skb))->daddr)
	        << "a listed address of ours becomes the destination";
	free_test_skb(skb);
}

// Forwarding completes what the compiler and ip_options_rcv_srr prepared. The test sets that state
// by hand and then checks the destination, both recorded addresses and the checksum.
TEST_F(IpOptions, ForwardingRewritesTheSourceRoute)
{
	const be32 next = 0x0500000A;
	std::vector<u8> o = {ip_opt_lsrr, 11, 4};
	for (be32 a : {next, be32(0x0600000A)})
		o.insert(o.end(), reinterpret_cast<const u8 *>(&a), reinterpret_cast<const u8 *>(&a) + 4);
	o.insert(o.end(), {ip_opt_rr, 7, 4, 0, 0, 0, 0});
	skbuff *skb = with_options(o);
	ip_options *opt = &ipv4_cb(skb)->options;
	opt->srr_offset = 20;
	opt->route_hit = 1;
	opt->next_hop = next;
	// The record route follows the 11-byte source route, at 20 + 11 = 31.
	opt->rr_offset = 31;
	opt->rr_fill_addr = 1;
	// Must come before the call, because forwarding fills the slot just before the pointer: with 8
	// that is index 3 of the option.
	skb_network_header(skb)[31 + 2] = 8;  // compile moved the pointer
	ip_forward_options(skb);
	auto *iph = reinterpret_cast<ipv4_header *>(skb_network_header(skb));
	// The next hop moves from the route into the destination field, and its slot becomes free for
	// the forwarding address.
	EXPECT_EQ(next, iph->daddr);
	auto b = option_bytes(skb, 18);
	// The source route's pointer steps over the used slot, from 4 to 8.
	EXPECT_EQ(8, b[2]);
	be32 got;
	std::memcpy(&got, &b[3], 4);
	EXPECT_EQ(route_source, got) << "the used slot records the forwarding address";
	// Index 14 is 11 bytes of source route plus 3 bytes of record route header.
	std::memcpy(&got, &b[14], 4);
	EXPECT_EQ(route_source, got) << "record route filled";
	EXPECT_EQ(0, ip_fast_csum(iph, ipv4_ihl(iph))) << "checksum recomputed";
	EXPECT_FALSE(opt->changed);
	free_test_skb(skb);
}

}  // namespace
