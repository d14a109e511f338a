// The options a segment carries: the plan of a SYN or SYN-ACK and of
// other segments, and the writer that lays them out in 32-bit words in the
// order peers expect (SACK-permitted riding in front of the timestamps).
#include "net/tcp.h"
#include "string.h"

namespace quarn {

namespace {

u8 *put_word(u8 *p, u8 a, u8 b, u8 c, u8 d)
{
	p[0] = a, p[1] = b, p[2] = c, p[3] = d;
	return p + 4;
}

// The Fast Open cookie, out of line: only a SYN carries one, and its copy
// would make every segment's writer save registers for the call.
[[gnu::noinline]] u8 *put_fastopen_cookie(u8 *p, const tcp_fastopen_cookie_data *foc)
{
	u32 len;
	if (foc->exp) {
		len = TCPOLEN_EXP_FASTOPEN_BASE + static_cast<u32>(foc->len);
		*p++ = TCPOPT_EXP;
		*p++ = static_cast<u8>(len);
		*p++ = static_cast<u8>(TCPOPT_FASTOPEN_MAGIC >> 8);
		*p++ = static_cast<u8>(TCPOPT_FASTOPEN_MAGIC);
	} else {
		len = 2 + static_cast<u32>(foc->len);
		*p++ = TCPOPT_FASTOPEN;
		*p++ = static_cast<u8>(len);
	}
	memcpy(p, foc->val, static_cast<size_t>(foc->len));
	p += foc->len;
	if ((len & 3) == 2) {
		*p++ = TCPOPT_NOP;
		*p++ = TCPOPT_NOP;
	}
	return p;
}

}  // namespace

unsigned int tcp_syn_options_plan(const tcp_option_settings &settings, u16 mss, u32 tsval, u32 tsecr,
				  u8 rcv_wscale, tcp_output_options *opts)
{
	unsigned int remaining = MAX_TCP_OPTION_SPACE;
	memset(opts, 0, sizeof(*opts));
	opts->mss = mss;
	remaining -= 4;
	if (settings.timestamps) {
		opts->options |= OPTION_TS;
		opts->tsval = tsval;
		opts->tsecr = tsecr;
		remaining -= 12;
	}
	if (settings.window_scaling) {
		opts->ws = rcv_wscale;
		opts->options |= OPTION_WSCALE;
		remaining -= 4;
	}
	if (settings.sack) {
		opts->options |= OPTION_SACK_ADVERTISE;
		// It shares the timestamps' first word.
		if (!(opts->options & OPTION_TS))
			remaining -= 4;
	}
	return MAX_TCP_OPTION_SPACE - remaining;
}

u8 *tcp_write_options_all(u8 *ptr, const tcp_socket *tp, tcp_output_options *opts)
{
	u16 options = opts->options;
	if (opts->mss)
		ptr = put_word(ptr, TCPOPT_MSS, TCPOLEN_MSS, static_cast<u8>(opts->mss >> 8), static_cast<u8>(opts->mss));
	if (options & OPTION_TS) {
		if (options & OPTION_SACK_ADVERTISE) {
			ptr = put_word(ptr, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
			options &= static_cast<u16>(~OPTION_SACK_ADVERTISE);
		} else {
			ptr = put_word(ptr, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP);
		}
		ptr = tcp_put_timestamp_values(ptr, opts);
	}
	if (options & OPTION_SACK_ADVERTISE)
		ptr = put_word(ptr, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM);
	if (options & OPTION_WSCALE)
		ptr = put_word(ptr, TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, opts->ws);
	if (opts->num_sack_blocks && tp) {
		// A pending D-SACK comes first: its block lies just before the others.
		const tcp_sack_block *sp = tp->rx_opt.dsack_pending ? tp->dsack_block : tp->sack_blocks;
		ptr = put_word(ptr, TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK,
			       static_cast<u8>(TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
		for (unsigned int i = 0; i < opts->num_sack_blocks; i++) {
			ptr = tcp_put_option_be32(ptr, sp[i].start_seq);
			ptr = tcp_put_option_be32(ptr, sp[i].end_seq);
		}
		const_cast<tcp_socket *>(tp)->rx_opt.dsack_pending = 0;
	}
	if ((options & OPTION_FAST_OPEN_COOKIE) && opts->fastopen_cookie)
		ptr = put_fastopen_cookie(ptr, opts->fastopen_cookie);
	return ptr;
}

}  // namespace quarn
