// TCP's pure rules: reading received options into the option record, the
// timestamp (PAWS) checks, the initial and advertised receive windows, the
// congestion-control registry with its name lists, and Reno's growth.
#include "net_test.h"

#include <string>
#include <vector>

#include "net/ipv4_sysctl.h"
#include "net/tcp.h"

using namespace quarn;
using namespace net_test;

// Wall-clock seconds and module requests as the TCP code sees them here:
// no module can be loaded.
namespace quarn {
// The clock stands still. The PAWS tests don't depend on it, since they hand their own time to the
// _at functions.
unsigned long get_seconds() { return 1000000; }
int __request_module(bool, const char *, ...) { return -ENOENT; }
}  // namespace quarn

namespace {

// The third member switches timestamps, as the {1, 1, 0} and {0, 0, 1} cases of TheBoardsSyn show.
constexpr tcp_option_settings all_on = {1, 1, 1};

// A TCP header with the given flags followed by opts (padded to words).
struct segment {
	// 20 header bytes plus at most 40 option bytes. The zero fill matters: padding bytes are 0,
	// which is the end-of-list option, so padding can't be read as a further option.
	u8 bytes[60] = {};
	segment(u8 flags, std::vector<u8> opts)
	{
		// Rounds up to a multiple of four: 10 option bytes take 12, and an empty list takes 0.
		size_t len = (opts.size() + 3) & ~size_t(3);
		EXPECT_LE(len, 40u);
		// The data offset sits in the high four bits and counts 32-bit words: with 12 option
		// bytes, 32 / 4 = 8, so the byte is 0x80.
		bytes[12] = static_cast<u8>(((20 + len) / 4) << 4);
		bytes[13] = flags;
		for (size_t i = 0; i < opts.size(); i++)
			bytes[20 + i] = opts[i];
	}
};

// What one call of the parser leaves behind. The cookie length starts at -2, a value the parser
// doesn't produce in these tests, so a cookie option that was ignored can be told from a bad one
// (-1) and from a request (0).
struct parsed {
	tcp_received_options opt = {};
	u8 sack_offset = 0;
	tcp_fastopen_cookie_data foc = {-2, {}, false};
};

// Runs the parser on a fresh segment. The start record is copied in first, so a test can set
// negotiated state or a user limit beforehand and see which fields the parser overwrites, clears
// or leaves alone.
parsed parse(u8 flags, std::vector<u8> opts, bool established = false, tcp_received_options start = {},
	     const tcp_option_settings &settings = all_on)
{
	segment s(flags, std::move(opts));
	parsed p;
	p.opt = start;
	tcp_parse_options_raw(s.bytes, established, &p.opt, &p.sack_offset, &p.foc, settings);
	return p;
}

// 0x05b4 is 1460. The window scale option is three bytes long, so most lists below put a one-byte
// no-op (1) before it to fill the word.
const std::vector<u8> mss1460 = {2, 4, 0x05, 0xb4};
const std::vector<u8> ws7 = {3, 3, 7};
const std::vector<u8> sackperm = {4, 2};
const std::vector<u8> ts_1_2 = {8, 10, 0, 0, 0, 1, 0, 0, 0, 2};

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

struct TcpOptions : Fixture {};

TEST_F(TcpOptions, SynOptionsFillTheRecord)
{
	parsed p = parse(TCPHDR_SYN, cat({mss1460, sackperm, ts_1_2, {1}, ws7}));
	EXPECT_EQ(1460, p.opt.peer_mss_limit);
	EXPECT_EQ(1u, p.opt.sack_mode);
	EXPECT_EQ(1u, p.opt.ts_seen);
	EXPECT_EQ(1u, p.opt.peer_tsval);
	EXPECT_EQ(2u, p.opt.peer_tsecr);
	EXPECT_EQ(1u, p.opt.wscale_enabled);
	EXPECT_EQ(7u, p.opt.snd_wscale);
}

TEST_F(TcpOptions, ParsingStopsAtTheEndOfListOrABadLength)
{
	// The lists are sized so that padding doesn't blur the case. The lone kind byte is the eighth
	// of 8 bytes, so no length byte follows it. The cut-off timestamp claims 10 bytes where 5
	// remain: 4 + 3 + 4 = 11, padded to 12. The window scale of length 9 overruns a header with 8
	// option bytes, and the MSS behind it is never reached.
	struct {
		const char *what;
		std::vector<u8> opts;
		bool mss_seen, ws_seen;
	} cases[] = {
		{"data offset 5: nothing", {}, false, false},
		{"end of list before the window scale", cat({mss1460, {0}, ws7}), true, false},
		{"length byte 0 ends parsing", cat({mss1460, {3, 0}, ws7}), true, false},
		{"length byte 1 ends parsing", cat({mss1460, {3, 1}, ws7}), true, false},
		{"length past the header end", cat({mss1460, {1, 1, 1}, {8, 10, 0, 0}}), true, false},
		{"a length past the end hides what follows", {3, 9, 7, 2, 4, 5, 0xb4}, false, false},
		{"a kind byte alone at the end", cat({mss1460, {1, 1, 1, 3}}), true, false},
		{"unknown kinds are skipped by length", cat({{99, 4, 0xff, 0xff}, mss1460, {1}, ws7}), true, true},
	};
	for (auto &c : cases) {
		parsed p = parse(TCPHDR_SYN, c.opts);
		EXPECT_EQ(c.mss_seen ? 1460 : 0, p.opt.peer_mss_limit) << c.what;
		EXPECT_EQ(c.ws_seen, p.opt.wscale_enabled == 1) << c.what;
	}
}

TEST_F(TcpOptions, SynOnlyOptionsAreIgnoredWithoutSynOrWhenEstablished)
{
	struct {
		const char *what;
		u8 flags;
		bool established;
	} cases[] = {
		{"ACK without SYN", TCPHDR_ACK, false},
		{"SYN parsed for an established connection", TCPHDR_SYN, true},
	};
	for (auto &c : cases) {
		parsed p = parse(c.flags, cat({mss1460, sackperm, {1}, ws7}), c.established);
		EXPECT_EQ(0, p.opt.peer_mss_limit) << c.what;
		EXPECT_EQ(0u, p.opt.sack_mode) << c.what;
		EXPECT_EQ(0u, p.opt.wscale_enabled) << c.what;
	}
}

TEST_F(TcpOptions, MssZeroIsIgnoredAndTheUserLimitApplies)
{
	tcp_received_options start = {};
	// A nonzero start value tells an ignored option from one that stored its 0.
	start.peer_mss_limit = 536;
	EXPECT_EQ(536, parse(TCPHDR_SYN, {2, 4, 0, 0}, false, start).opt.peer_mss_limit);
	// The smaller of the received MSS and user_mss wins. A user_mss of 0 sets no limit, as
	// SynOptionsFillTheRecord gets the full 1460 with it.
	start.user_mss = 1000;
	EXPECT_EQ(1000, parse(TCPHDR_SYN, mss1460, false, start).opt.peer_mss_limit);
	start.user_mss = 1500;
	EXPECT_EQ(1460, parse(TCPHDR_SYN, mss1460, false, start).opt.peer_mss_limit);
}

TEST_F(TcpOptions, WindowScaleAbove14BecomesFourteenWithOneMessage)
{
	parsed p = parse(TCPHDR_SYN, {3, 3, 15});
	EXPECT_EQ(14u, p.opt.snd_wscale);
	EXPECT_EQ(1u, p.opt.wscale_enabled);
	EXPECT_TRUE(net_env::log_has("TCP: tcp_parse_options: Illegal window scaling value 15 >14 received"))
		<< net_env::log();
	// 14 is the largest scale accepted unchanged.
	EXPECT_EQ(14u, parse(TCPHDR_SYN, {3, 3, 14}).opt.snd_wscale);
}

TEST_F(TcpOptions, SettingsTurnOptionsOff)
{
	// The MSS is left out of this list because the settings have no switch for it.
	tcp_option_settings off = {0, 0, 0};
	parsed p = parse(TCPHDR_SYN, cat({sackperm, ts_1_2, {1}, ws7}), false, {}, off);
	EXPECT_EQ(0u, p.opt.wscale_enabled);
	EXPECT_EQ(0u, p.opt.sack_mode);
	EXPECT_EQ(0u, p.opt.ts_seen);
}

TEST_F(TcpOptions, SackBlocksNeedSackAndAValidLength)
{
	tcp_received_options sack_on = {};
	sack_on.sack_mode = TCP_SACK_SEEN;
	// Two no-ops precede the option, so its kind byte lies at 20 + 2 = 22. An offset of 0 can mean
	// "none" because options can't start before byte 20. Valid lengths are 10, 18, 26 and so on:
	// two bytes of kind and length, then eight per block.
	std::vector<u8> one_block = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
	EXPECT_EQ(22, parse(TCPHDR_ACK, one_block, true, sack_on).sack_offset) << "offset from the header";
	EXPECT_EQ(0, parse(TCPHDR_ACK, one_block, true).sack_offset) << "SACK not negotiated";
	std::vector<u8> len12 = {5, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0};
	EXPECT_EQ(0, parse(TCPHDR_ACK, len12, true, sack_on).sack_offset) << "12 is not 2 + 8n";
}

TEST_F(TcpOptions, TimestampsOnAnEstablishedConnectionNeedNegotiation)
{
	tcp_received_options start = {};
	// Set beforehand so that the first expectation proves the parser resets the flag on an
	// established connection, instead of merely not setting it.
	start.ts_seen = 1;
	EXPECT_EQ(0u, parse(TCPHDR_ACK, cat({{1, 1}, ts_1_2}), true, start).opt.ts_seen) << "cleared, not kept";
	start.ts_enabled = 1;
	EXPECT_EQ(1u, parse(TCPHDR_ACK, cat({{1, 1}, ts_1_2}), true, start).opt.ts_seen);
}

TEST_F(TcpOptions, FastOpenCookies)
{
	// The length is that of the cookie alone: 10 - 2 = 8 in the standard form, and 8 - 4 = 4 in
	// the experimental one, where the two magic bytes 0xf9 0x89 also count. An even length out of
	// range is reported as -1, while an odd length, a wrong magic or a missing SYN leaves the
	// record at -2.
	struct {
		const char *what;
		u8 flags;
		std::vector<u8> opts;
		int len;
		bool exp;
	} cases[] = {
		{"cookie request", TCPHDR_SYN, {34, 2}, 0, false},
		{"8-byte cookie", TCPHDR_SYN, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 8, false},
		{"2-byte cookie", TCPHDR_SYN, {34, 4, 1, 2}, -1, false},
		{"18-byte cookie", TCPHDR_SYN, {34, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, -1, false},
		{"odd lengths are ignored", TCPHDR_SYN, {34, 5, 1, 2, 3}, -2, false},
		{"experimental form", TCPHDR_SYN, {254, 8, 0xf9, 0x89, 1, 2, 3, 4}, 4, true},
		{"experimental form, other magic", TCPHDR_SYN, {254, 8, 0xf9, 0x88, 1, 2, 3, 4}, -2, false},
		{"without SYN", TCPHDR_ACK, {34, 2}, -2, false},
	};
	for (auto &c : cases) {
		parsed p = parse(c.flags, c.opts);
		EXPECT_EQ(c.len, p.foc.len) << c.what;
		// At -2 no option was taken, so the form flag says nothing.
		if (c.len != -2)
			EXPECT_EQ(c.exp, p.foc.exp) << c.what;
	}
	EXPECT_EQ(5, parse(TCPHDR_SYN, {34, 10, 5, 2, 3, 4, 5, 6, 7, 8}).foc.val[0]);
}

TEST_F(TcpOptions, AlignedTimestampFastFormKeepsAZeroEcho)
{
	static tcp_socket tp;
	memset(&tp, 0, sizeof(tp));
	// The offset is taken off a received echo. An echo of 0 has to stay 0: subtracting 100 would
	// wrap it to a huge value that looks like a real timestamp.
	tp.timestamp_offset = 100;
	// The layout the fast form matches: two no-ops, then kind 8, length 10, the value and the
	// echo, 12 bytes in all.
	segment s(TCPHDR_ACK, {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 0});
	EXPECT_TRUE(tcp_timestamp_fast_parse(&tp, reinterpret_cast<tcp_header *>(s.bytes)));
	EXPECT_EQ(1u, tp.rx_opt.ts_seen);
	EXPECT_EQ(9u, tp.rx_opt.peer_tsval);
	EXPECT_EQ(0u, tp.rx_opt.peer_tsecr);
	segment t(TCPHDR_ACK, {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 1, 0});
	tcp_timestamp_fast_parse(&tp, reinterpret_cast<tcp_header *>(t.bytes));
	EXPECT_EQ(156u, tp.rx_opt.peer_tsecr) << "256 less the offset";
}

TEST_F(TcpOptions, Paws)
{
	tcp_received_options o = {};
	o.ts_recent = 1000;
	o.ts_recent_time = 5000;
	// win is how far a timestamp may lie behind ts_recent and still pass: 999 is one behind 1000,
	// so it needs a window of at least 1. Once ts_recent is 24 days old, even 1 passes, and the
	// limit itself counts as old enough.
	struct {
		const char *what;
		u32 tsval;
		s32 now;
		int win;
		bool pass;
	} cases[] = {
		{"equal", 1000, 5000, 0, true},
		{"newer", 1001, 5000, 0, true},
		{"one older fails with window 0", 999, 5000, 0, false},
		{"one older passes with window 1", 999, 5000, 1, true},
		{"ts_recent + 2^31 fails", 1000 + 0x80000000u, 5000, 1, false},
		{"ts_recent + 2^31 - 1 passes", 1000 + 0x7fffffffu, 5000, 1, true},
		{"old after 24 days idle", 1, 5000 + TCP_PAWS_24DAYS, 0, true},
		{"old one second short of 24 days", 1, 5000 + TCP_PAWS_24DAYS - 1, 0, false},
	};
	for (auto &c : cases) {
		o.peer_tsval = c.tsval;
		EXPECT_EQ(c.pass, tcp_paws_check_at(&o, c.win, c.now)) << c.what;
	}
	tcp_received_options none = {};
	// Seen from 0, this value lies more than half the number space ahead and so counts as older.
	// At time 0 the idle rule can't help either, so the pass comes from ts_recent being 0, which
	// means no timestamp is stored.
	none.peer_tsval = 0x90000000u;
	EXPECT_TRUE(tcp_paws_check_at(&none, 0, 0)) << "nothing stored yet";

	// One behind ts_recent, which was stored at 5000. An ordinary segment is still rejected 100
	// seconds later; an RST is let through from 5060 on, so that a stale timestamp can't block it
	// for long.
	o.peer_tsval = 999;
	EXPECT_TRUE(tcp_paws_reject_at(&o, false, 5100));
	EXPECT_TRUE(tcp_paws_reject_at(&o, true, 5059)) << "an RST within 60 s";
	EXPECT_FALSE(tcp_paws_reject_at(&o, true, 5060)) << "an RST once ts_recent is 60 s old";
	o.peer_tsval = 1000;
	EXPECT_FALSE(tcp_paws_reject_at(&o, false, 5000));
}

// ---- Window selection ----------------------------------------------------------------------------

struct TcpWindow : Fixture {};

// The scale is the number of halvings that bring the largest possible buffer down to 65535 or
// less, what the 16-bit window field can carry. The window offered first is capped separately, by
// a number of segments that depends on the MSS.
TEST_F(TcpWindow, InitialWindowAndScale)
{
	tcp_window_settings s = {1, 0, 4 << 20, 163840};
	u32 rcv_wnd = 0, clamp = 0;
	u8 wscale = 0;
	tcp_select_initial_window_with(87380, 1460, &rcv_wnd, &clamp, 1, &wscale, 0, s);
	// Six halvings give 65536, one too many for the field.
	EXPECT_EQ(7, wscale) << "4 MiB halved seven times reaches 32768";
	EXPECT_EQ(29200u, rcv_wnd) << "20 segments of 1460";
	EXPECT_EQ(65535u << 7, clamp);

	// Both are reset before each call, so a result of the previous call can't influence the next.
	rcv_wnd = clamp = 0;
	tcp_select_initial_window_with(87380, 9000, &rcv_wnd, &clamp, 1, &wscale, 0, s);
	EXPECT_EQ(27000u, rcv_wnd) << "3 segments of 9000";

	rcv_wnd = clamp = 0;
	// With scaling refused, wscale still holds 7 from the call before, so the 0 expected next
	// proves that the function writes it.
	tcp_select_initial_window_with(87380, 1460, &rcv_wnd, &clamp, 0, &wscale, 0, s);
	EXPECT_EQ(0, wscale);
	EXPECT_EQ(65535u, clamp);

	s.rmem_max = 6 << 20;
	rcv_wnd = clamp = 0;
	tcp_select_initial_window_with(87380, 1460, &rcv_wnd, &clamp, 1, &wscale, 0, s);
	EXPECT_EQ(7, wscale) << "6 MiB: 49152 after seven halvings";

	s.rmem_max = 87380;
	s.core_rmem_max = 163840;
	rcv_wnd = clamp = 0;
	tcp_select_initial_window_with(87380, 1460, &rcv_wnd, &clamp, 1, &wscale, 0, s);
	// 163840 takes two halvings to 40960; one leaves 81920. From 87380 alone, one would do.
	EXPECT_EQ(2, wscale) << "the larger of the two maxima";

	// The workaround limits an unscaled window to 32767. The segment cap hides that at an MSS of
	// 100 or 4 (20 * 100 = 2000, 20 * 4 = 80). It applies only when the MSS exceeds 1 << wscale,
	// so an MSS of 1 skips it and the limit shows.
	s.workaround_signed_windows = 1;
	rcv_wnd = clamp = 0;
	tcp_select_initial_window_with(87380, 100, &rcv_wnd, &clamp, 0, &wscale, 0, s);
	EXPECT_EQ(2000u, rcv_wnd);
	rcv_wnd = clamp = 0;
	tcp_select_initial_window_with(87380, 4, &rcv_wnd, &clamp, 0, &wscale, 0, s);
	EXPECT_EQ(80u, rcv_wnd) << "mss above 2^0 still caps at n segments";
	rcv_wnd = 0;
	clamp = 0;
	tcp_select_initial_window_with(87380, 1, &rcv_wnd, &clamp, 0, &wscale, 0, s);
	EXPECT_EQ(32767u, rcv_wnd) << "signed-window workaround";
}

// Up to 1460 the answer is 20 segments. Above that it is the number of whole segments in 20 * 1460
// = 29200 bytes, and at least 2: 29200 / 1500 gives 19, 29200 / 9000 gives 3, and 60000 would give
// 0.
TEST_F(TcpWindow, DefaultInitialReceiveWindow)
{
	EXPECT_EQ(20u, tcp_default_initial_rwnd(536));
	EXPECT_EQ(20u, tcp_default_initial_rwnd(1460));
	EXPECT_EQ(19u, tcp_default_initial_rwnd(1500));
	EXPECT_EQ(3u, tcp_default_initial_rwnd(9000));
	EXPECT_EQ(2u, tcp_default_initial_rwnd(60000));
}

// ---- Congestion control ----------------------------------------------------------------------------

struct TcpCong : Fixture {
	// The registry outlives a single test, and registering Reno twice returns -EEXIST, so this is
	// done once per process. A test that changes the registry has to restore it.
	void SetUp() override
	{
		Fixture::SetUp();
		static bool ready;
		if (!ready) {
			ASSERT_EQ(0, tcp_register_congestion_control(&tcp_reno));
			ready = true;
		}
	}
	// Every caller shares the one static socket, and a new call wipes what an earlier reference
	// saw. The cap must be raised after the memset, since a cap of 0 would hold the window down.
	static tcp_socket &fresh()
	{
		static tcp_socket tp;
		memset(&tp, 0, sizeof(tp));
		tp.cwnd_cap = 0xffffffff;
		tp.ssthresh = TCP_INFINITE_SSTHRESH;
		return tp;
	}
	static std::string available()
	{
		char buf[64];
		tcp_ca_list_available_names(buf, sizeof(buf));
		return buf;
	}
	static std::string allowed()
	{
		char buf[64];
		tcp_ca_list_allowed_names(buf, sizeof(buf));
		return buf;
	}
};

TEST_F(TcpCong, SlowStartStopsPastTheThreshold)
{
	tcp_socket &tp = fresh();
	tp.cwnd = 9;
	tp.ssthresh = 10;
	// 9 + 4 would pass the threshold of 10, so the window stops at 11. That uses two of the four
	// acknowledged segments; the other two are returned for additive increase.
	EXPECT_EQ(2u, tcp_slow_start(&tp, 4));
	EXPECT_EQ(11u, tp.cwnd);

	tp.cwnd = 9;
	tp.ssthresh = 100;
	tp.cwnd_cap = 10;
	// Nothing is returned although the window grew by only one: the remainder is worked out before
	// the cap is applied.
	EXPECT_EQ(0u, tcp_slow_start(&tp, 4));
	EXPECT_EQ(10u, tp.cwnd) << "held to the cap";
}

TEST_F(TcpCong, AdditiveIncreaseOneSegmentPerWindow)
{
	tcp_socket &tp = fresh();
	tp.cwnd = 10;
	for (int i = 0; i < 9; i++)
		tcp_cong_avoid_ai(&tp, 10, 1);
	EXPECT_EQ(10u, tp.cwnd);
	tcp_cong_avoid_ai(&tp, 10, 1);
	EXPECT_EQ(11u, tp.cwnd) << "ten acknowledged segments: one more";
	EXPECT_EQ(0u, tp.cwnd_grow_count);
	// 25 segments at one step per 10 give two steps and leave 5 as credit.
	tcp_cong_avoid_ai(&tp, 10, 25);
	EXPECT_EQ(13u, tp.cwnd);
	EXPECT_EQ(5u, tp.cwnd_grow_count);
	// The credit of 5 already covers a window of 4, so the window grows though this call
	// acknowledges nothing, and the credit is then used up.
	tcp_cong_avoid_ai(&tp, 4, 0);
	EXPECT_EQ(14u, tp.cwnd) << "credit from a larger window counts as one";
}

TEST_F(TcpCong, Reno)
{
	static tcp_socket &tp = fresh();
	sock *sk = reinterpret_cast<sock *>(&tp);
	tp.cwnd = 7;
	// Half the window, but not below 2: 7 / 2 = 3, while 3 / 2 = 1 is raised to 2.
	EXPECT_EQ(3u, tcp_reno_ssthresh(sk));
	tp.cwnd = 3;
	EXPECT_EQ(2u, tcp_reno_ssthresh(sk));

	tp.cwnd = 10;
	// In slow start the window grows only while it is less than twice the largest flight: 10 < 2 *
	// 5 is false, 10 < 2 * 6 is true.
	tp.max_unacked_segs = 5;
	tcp_reno_cong_avoid(sk, 0, 3);
	EXPECT_EQ(10u, tp.cwnd) << "a flight of half the window is not limited";
	tp.max_unacked_segs = 6;
	tcp_reno_cong_avoid(sk, 0, 3);
	EXPECT_EQ(13u, tp.cwnd) << "slow start";

	tp.ssthresh = 13;
	tp.max_unacked_segs = 20;
	tp.cwnd_limited = 1;
	// At 13 the window equals the threshold, which still counts as slow start, so the first ack
	// takes it to 14. The other 12 acks stay short of the 14 needed for the next step.
	for (int i = 0; i < 13; i++)
		tcp_reno_cong_avoid(sk, 0, 1);
	EXPECT_EQ(14u, tp.cwnd) << "the first ack leaves slow start, then one per window";
}

// The steps build on each other: each expects the registry, the allowed set and the default as the
// steps above left them, so their order matters.
TEST_F(TcpCong, RegistryAndNames)
{
	EXPECT_EQ("reno", available());
	EXPECT_EQ("reno", allowed());
	char name[TCP_CA_NAME_MAX];
	tcp_ca_copy_default_name(name);
	EXPECT_STREQ("reno", name);
	EXPECT_NE(0u, tcp_ca_get_key_by_name("reno"));
	EXPECT_EQ(&tcp_reno, tcp_ca_find_by_key(tcp_reno.key));
	EXPECT_STREQ("reno", tcp_ca_get_name_by_key(tcp_reno.key, name));
	// No algorithm has this key, and the lookup answers null.
	EXPECT_EQ(nullptr, tcp_ca_get_name_by_key(tcp_reno.key + 1, name));

	EXPECT_EQ(-EEXIST, tcp_register_congestion_control(&tcp_reno));
	EXPECT_TRUE(net_env::log_has("TCP: reno already registered or non-unique key"));

	// Lacks ssthresh, which is a required operation.
	static tcp_congestion_control_ops broken = {};
	memcpy(broken.name, "broken", 7);
	broken.cong_avoid = tcp_reno_cong_avoid;
	EXPECT_EQ(-EINVAL, tcp_register_congestion_control(&broken));
	EXPECT_TRUE(net_env::log_has("TCP: broken does not implement required ops"));

	// Static because the registry keeps the address, as the lookup of tcp_reno by key shows; the
	// object must live as long as it is registered.
	static tcp_congestion_control_ops other = {};
	memcpy(other.name, "other", 6);
	other.ssthresh = tcp_reno_ssthresh;
	other.cong_avoid = tcp_reno_cong_avoid;
	ASSERT_EQ(0, tcp_register_congestion_control(&other));
	EXPECT_EQ("reno other", available());
	// Registering makes an algorithm available but not allowed.
	EXPECT_EQ("reno", allowed());

	char list[] = "reno missing";
	// One unknown name fails the whole list, and the valid name before it has no effect either.
	EXPECT_EQ(-ENOENT, tcp_ca_set_allowed_from_list(list));
	EXPECT_EQ("reno", allowed()) << "unchanged";
	char both[] = "other reno";
	EXPECT_EQ(0, tcp_ca_set_allowed_from_list(both));
	// Names come out in registry order, not in the order of the list that allowed them.
	EXPECT_EQ("reno other", allowed());
	char only_other[] = "other";
	EXPECT_EQ(0, tcp_ca_set_allowed_from_list(only_other));
	EXPECT_EQ("other", allowed());

	EXPECT_EQ(-ENOENT, tcp_ca_set_default_by_name("missing"));
	EXPECT_EQ(0, tcp_ca_set_default_by_name("reno"));
	EXPECT_EQ("reno other", allowed()) << "the default is always allowed";
	EXPECT_EQ(0, tcp_ca_set_default_by_name("other"));
	// Choosing a default moves it to the head of the registry.
	EXPECT_EQ("other reno", available());
	tcp_ca_copy_default_name(name);
	EXPECT_STREQ("other", name);

	// Room for "other" and its terminating zero; the second name doesn't fit.
	char small[6];
	tcp_ca_list_available_names(small, sizeof(small));
	EXPECT_STREQ("other", small) << "bounded by the buffer";

	// Puts the registry back to Reno alone, as SetUp leaves it, for tests that run later in the
	// same process.
	tcp_unregister_congestion_control(&other);
	EXPECT_EQ("reno", available());
	char reno_only[] = "reno";
	tcp_ca_set_allowed_from_list(reno_only);
}

}  // namespace

namespace {

// ---- Resets without a sock ---------------------------------------------------------------------

TEST(TcpReset, AnswersBySegmentKind)
{
	// A segment with ACK is answered by a bare RST whose sequence is the acknowledged number.
	// Without ACK, the reply has sequence 0 and acknowledges all the segment occupied: sequence
	// plus payload plus one for SYN or FIN, so 1000 + 10 + 1 = 1011 and 5 + 3 + 1 = 9. A reset
	// gets no answer, or two hosts could reset each other endlessly.
	struct {
		const char *what;
		u8 flags;
		u32 seq, ack, payload;
		bool answered;
		u8 rep_flags;
		u32 rep_seq, rep_ack;
	} cases[] = {
		{"SYN to a closed port", TCPHDR_SYN, 1000, 0, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 1001},
		{"SYN with data", TCPHDR_SYN, 1000, 0, 10, true, TCPHDR_RST | TCPHDR_ACK, 0, 1011},
		{"FIN without ACK", TCPHDR_FIN, 5, 0, 3, true, TCPHDR_RST | TCPHDR_ACK, 0, 9},
		{"a segment with ACK", TCPHDR_ACK | TCPHDR_PSH, 7, 0xdeadbeef, 100, true, TCPHDR_RST, 0xdeadbeef, 0},
		{"SYN-ACK", TCPHDR_SYN | TCPHDR_ACK, 7, 42, 0, true, TCPHDR_RST, 42, 0},
		{"a reset", TCPHDR_RST, 7, 0, 0, false, 0, 0, 0},
		{"a reset with ACK", TCPHDR_RST | TCPHDR_ACK, 7, 9, 0, false, 0, 0, 0},
	};
	for (auto &c : cases) {
		tcp_header th = {};
		th.source = host_to_net16(1234);
		th.dest = host_to_net16(80);
		th.seq = host_to_net32(c.seq);
		th.ack_seq = host_to_net32(c.ack);
		th.doff = 5;
		th.flags = c.flags;
		// Nonzero, so the zero window expected in the reply can't be a copy of this one.
		th.window = 0xffff;
		tcp_header rep;
		ASSERT_EQ(c.answered, tcp_v4_reset_header(&th, c.payload, &rep)) << c.what;
		// Without an answer the reply header holds nothing to check.
		if (!c.answered)
			continue;
		EXPECT_EQ(c.rep_flags, rep.flags) << c.what;
		EXPECT_EQ(c.rep_seq, net_to_host32(rep.seq)) << c.what;
		EXPECT_EQ(c.rep_ack, net_to_host32(rep.ack_seq)) << c.what;
		EXPECT_EQ(80, net_to_host16(rep.source)) << c.what;
		EXPECT_EQ(1234, net_to_host16(rep.dest)) << c.what;
		EXPECT_EQ(5, rep.doff) << "20 bytes, no options";
		EXPECT_EQ(0, rep.window) << c.what;
	}
}

}  // namespace

namespace {

// ---- Options of the opening segments --------------------------------------------------------------

std::vector<u8> syn_options(const tcp_option_settings &settings, u8 wscale)
{
	tcp_output_options opts;
	unsigned int size = tcp_syn_options_plan(settings, 1460, 0, 0, wscale, &opts);
	u8 buf[40];
	// No socket is needed here, as an opening segment carries no SACK blocks.
	u8 *end = tcp_write_options(buf, nullptr, &opts);
	EXPECT_EQ(size, static_cast<unsigned int>(end - buf)) << "the plan's size is what is written";
	return std::vector<u8>(buf, end);
}

TEST(TcpSynOptions, TheBoardsSyn)
{
	// SACK-permitted takes the place of the two no-ops that would otherwise align the timestamp,
	// so both share three words. With either one switched off, two no-ops fill the gap. Every
	// combination stays a multiple of four bytes, as the data offset requires.
	std::vector<u8> all = {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, 7};
	EXPECT_EQ(all, syn_options({1, 1, 1}, 7)) << "header 40";
	std::vector<u8> no_ts = {2, 4, 5, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7};
	EXPECT_EQ(no_ts, syn_options({1, 1, 0}, 7)) << "tcp_timestamps 0";
	std::vector<u8> ts_only = {2, 4, 5, 0xb4, 1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(ts_only, syn_options({0, 0, 1}, 7));
	std::vector<u8> mss_only = {2, 4, 5, 0xb4};
	EXPECT_EQ(mss_only, syn_options({0, 0, 0}, 7));
}

TEST(TcpSynOptions, SackBlocksAndCookies)
{
	static tcp_socket tp;
	memset(&tp, 0, sizeof(tp));
	tp.dsack_block[0] = {10, 20};
	tp.sack_blocks[0] = {30, 40};
	tp.rx_opt.dsack_pending = 1;
	tcp_output_options opts = {};
	// The count includes the D-SACK: length 18 is 2 + 2 * 8, one block from dsack_block and one
	// from sack_blocks. Writing clears the pending flag, so the D-SACK is sent once.
	opts.num_sack_blocks = 2;
	u8 buf[40];
	u8 *end = tcp_write_options(buf, &tp, &opts);
	std::vector<u8> want = {1, 1, 5, 18, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40};
	EXPECT_EQ(want, std::vector<u8>(buf, end)) << "the D-SACK first";
	EXPECT_EQ(0u, tp.rx_opt.dsack_pending);

	tcp_fastopen_cookie_data foc = {4, {9, 8, 7, 6}, true};
	// Also clears the count of two SACK blocks, for which the null socket passed below has no
	// data.
	opts = {};
	opts.options = OPTION_FAST_OPEN_COOKIE;
	opts.fastopen_cookie = &foc;
	end = tcp_write_options(buf, nullptr, &opts);
	std::vector<u8> exp = {254, 8, 0xf9, 0x89, 9, 8, 7, 6};
	EXPECT_EQ(exp, std::vector<u8>(buf, end));
	// opts holds a pointer to foc, so this change alone switches the next write to the standard
	// form.
	foc.exp = false;
	end = tcp_write_options(buf, nullptr, &opts);
	std::vector<u8> std_form = {34, 6, 9, 8, 7, 6, 1, 1};
	EXPECT_EQ(std_form, std::vector<u8>(buf, end)) << "padded to its word";
}

}  // namespace
