// Reading a received segment's options into the received-option record,
// the aligned timestamp fast form, and the timestamp rules (PAWS and the
// ts_recent update) the validation, listener and mini-sock paths apply.
// Every option is outside input: a length byte is checked against what
// remains of the header before a value byte is read.
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net/utils.h"
#include "printk.h"
#include "string.h"
#include "timekeeping.h"

namespace quarn {

namespace {

inline u16 get_be16(const u8 *p) { return static_cast<u16>(p[0] << 8 | p[1]); }
// Four byte loads put together by shifts. The empty asm keeps the compiler
// from merging them into one unaligned word load and a byte swap, which
// this core (no swap instruction) does in twelve instructions to ten.
inline u32 get_be32(const u8 *p)
{
	u32 high = static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16;
	asm("" : "+r"(high));
	return high | static_cast<u32>(p[2]) << 8 | p[3];
}

// Out of line: the warning's call would cost every option list the
// registers it needs.
__attribute__((noinline, cold)) unsigned int window_scale_too_large(unsigned int snd_wscale)
{
	if (net_ratelimit())
		printk(KERN_INFO "TCP: %s: Illegal window scaling value %d >14 received\n", "tcp_parse_options",
		       snd_wscale);
	return TCP_MAX_WSCALE;
}

}  // namespace

__attribute__((noinline)) void tcp_fastopen_option_parse(int len, const u8 *cookie, bool syn,
							    tcp_fastopen_cookie_data *foc, bool exp)
{
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	if (len >= 4 && len <= 16)
		memcpy(foc->val, cookie, static_cast<size_t>(len));
	else if (len != 0)
		len = -1;
	foc->len = static_cast<s8>(len);
	foc->exp = exp;
}

void tcp_parse_options_raw(const u8 *th, bool established, tcp_received_options *opt, u8 *sack_offset,
			   tcp_fastopen_cookie_data *foc, const tcp_option_settings &settings)
{
	const tcp_header *hdr = reinterpret_cast<const tcp_header *>(th);
	bool syn = hdr->flags & TCPHDR_SYN;
	int length = static_cast<int>(hdr->doff) * 4 - static_cast<int>(sizeof(tcp_header));
	const u8 *ptr = th + sizeof(tcp_header);

	opt->ts_seen = 0;
	while (length > 0) {
		u8 kind = *ptr++;
		if (kind == TCPOPT_EOL)
			return;
		if (kind == TCPOPT_NOP) {
			length--;
			continue;
		}
		// A kind with no room for its length byte, or a length that
		// does not fit what remains, ends the list: a partial option is
		// never read.
		if (length < 2)
			return;
		int opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return;
		switch (kind) {
		case TCPOPT_MSS:
			if (opsize == TCPOLEN_MSS && syn && !established) {
				u16 in_mss = get_be16(ptr);
				if (in_mss) {
					if (opt->user_mss && opt->user_mss < in_mss)
						in_mss = opt->user_mss;
					opt->peer_mss_limit = in_mss;
				}
			}
			break;
		case TCPOPT_WINDOW:
			if (opsize == TCPOLEN_WINDOW && syn && !established && settings.window_scaling) {
				unsigned int snd_wscale = *ptr;
				opt->wscale_enabled = 1;
				if (snd_wscale > TCP_MAX_WSCALE)
					snd_wscale = window_scale_too_large(snd_wscale);
				opt->snd_wscale = snd_wscale & 0xf;
			}
			break;
		case TCPOPT_TIMESTAMP:
			if (opsize == TCPOLEN_TIMESTAMP &&
			    ((established && opt->ts_enabled) || (!established && settings.timestamps))) {
				opt->ts_seen = 1;
				opt->peer_tsval = get_be32(ptr);
				opt->peer_tsecr = get_be32(ptr + 4);
			}
			break;
		case TCPOPT_SACK_PERM:
			if (opsize == TCPOLEN_SACK_PERM && syn && !established && settings.sack) {
				opt->sack_mode = TCP_SACK_SEEN;
				opt->dsack_pending = 0;
				opt->sack_block_count = 0;
			}
			break;
		case TCPOPT_SACK:
			if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
			    !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt->sack_mode && sack_offset)
				*sack_offset = static_cast<u8>(ptr - 2 - th);
			break;
		case TCPOPT_FASTOPEN:
			tcp_fastopen_option_parse(opsize - 2, ptr, syn, foc, false);
			break;
		case TCPOPT_EXP:
			// Only the Fast Open experiment is known by its magic.
			if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && get_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
				tcp_fastopen_option_parse(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, syn, foc, true);
			break;
		default:
			break;
		}
		ptr += opsize - 2;
		length -= opsize;
	}
}

void tcp_parse_options(const skbuff *skb, tcp_received_options *opt, int established,
		       tcp_fastopen_cookie_data *foc)
{
	tcp_option_settings settings = {sysctl_tcp_window_scaling, sysctl_tcp_sack, sysctl_tcp_timestamps};
	tcp_skb_control *cb = tcp_skb_cb(skb);
	cb->sack_state = 0;
	tcp_parse_options_raw(reinterpret_cast<const u8 *>(tcp_hdr(skb)), established != 0, opt, &cb->sack_state,
			      foc, settings);
}

bool tcp_timestamp_fast_parse(tcp_socket *tp, const tcp_header *th)
{
	const u8 *p = reinterpret_cast<const u8 *>(th) + sizeof(tcp_header);
	tp->rx_opt.ts_seen = 1;
	tp->rx_opt.peer_tsval = get_be32(p + 4);
	u32 ecr = get_be32(p + 8);
	// The offset read ahead of the test: a select instead of a branch.
	u32 offset = tp->timestamp_offset;
	tp->rx_opt.peer_tsecr = ecr ? ecr - offset : 0;
	return true;
}

bool tcp_parse_established_options(const skbuff *skb, const tcp_header *th, tcp_socket *tp)
{
	if (th->doff == sizeof(tcp_header) / 4) {
		tp->rx_opt.ts_seen = 0;
		return false;
	}
	if (tp->rx_opt.ts_enabled && th->doff == (sizeof(tcp_header) + 12) / 4) {
		const u8 *p = reinterpret_cast<const u8 *>(th) + sizeof(tcp_header);
		if (p[0] == TCPOPT_NOP && p[1] == TCPOPT_NOP && p[2] == TCPOPT_TIMESTAMP && p[3] == TCPOLEN_TIMESTAMP)
			return tcp_timestamp_fast_parse(tp, th);
	}
	tcp_parse_options(skb, &tp->rx_opt, 1, nullptr);
	if (tp->rx_opt.peer_tsecr)
		tp->rx_opt.peer_tsecr -= tp->timestamp_offset;
	return true;
}

bool tcp_paws_check_at(const tcp_received_options *opt, int paws_win, s32 now)
{
	// The value may trail ts_recent by at most the window. Asked as "is it
	// not before ts_recent - window", so that a value exactly 2^31 away,
	// whose order is unknowable, fails.
	if (static_cast<s32>(opt->peer_tsval - opt->ts_recent) >= -paws_win)
		return true;
	if (now >= opt->ts_recent_time + TCP_PAWS_24DAYS)
		return true;
	// A zero ts_recent was never stored: nothing to protect yet.
	return opt->ts_recent == 0;
}

bool tcp_paws_reject_at(const tcp_received_options *opt, bool rst, s32 now)
{
	if (tcp_paws_check_at(opt, 0, now))
		return false;
	// An RST is accepted once ts_recent is old: the peer may have rebooted.
	if (rst && now >= opt->ts_recent_time + TCP_PAWS_MSL)
		return false;
	return true;
}

bool tcp_paws_check(const tcp_received_options *opt, int paws_win)
{
	return tcp_paws_check_at(opt, paws_win, static_cast<s32>(get_seconds()));
}

bool tcp_paws_reject(const tcp_received_options *opt, bool rst)
{
	return tcp_paws_reject_at(opt, rst, static_cast<s32>(get_seconds()));
}

void tcp_ts_recent_save(tcp_socket *tp)
{
	tp->rx_opt.ts_recent = tp->rx_opt.peer_tsval;
	tp->rx_opt.ts_recent_time = static_cast<s32>(get_seconds());
}

void tcp_ts_recent_update(tcp_socket *tp, u32 seq)
{
	if (tp->rx_opt.ts_seen && !after(seq, tp->adv_window_seq) && tcp_paws_check(&tp->rx_opt, 0))
		tcp_ts_recent_save(tp);
}

}  // namespace quarn
