// Choosing the receive window: the field written into every non-SYN
// header (its right edge never moves left), the window free buffer space
// justifies, and the initial window, clamp and scale of a SYN or SYN-ACK.
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"

namespace quarn {

namespace {

constexpr u32 TCP_MAX_UNSCALED_WINDOW = 65535;
constexpr u32 TCP_MAX_SIGNED_WINDOW = 32767;

template <typename T> constexpr T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> constexpr T max_of(T a, T b) { return a > b ? a : b; }

tcp_window_settings current_settings()
{
	return {sysctl_tcp_adv_win_scale, sysctl_tcp_workaround_signed_windows, sysctl_tcp_rmem[2], sysctl_rmem_max};
}

}  // namespace

u32 tcp_default_initial_rwnd(u32 mss)
{
	// Twice the initial congestion window up to an Ethernet MSS; above,
	// the same bytes in fewer segments.
	if (mss <= 1460)
		return 2 * TCP_INIT_CWND;
	return max_of<u32>(29200 / mss, 2);
}

void tcp_select_initial_window_with(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
				    u8 *rcv_wscale, u32 init_rcv_wnd, const tcp_window_settings &settings)
{
	if (space < 0)
		space = 0;
	if (*window_clamp == 0)
		*window_clamp = TCP_MAX_UNSCALED_WINDOW << TCP_MAX_WSCALE;
	u32 sp = min_of<u32>(static_cast<u32>(space), *window_clamp);
	if (sp > mss && mss)
		sp = (sp / mss) * mss;

	*rcv_wnd = settings.workaround_signed_windows ? min_of<u32>(sp, TCP_MAX_SIGNED_WINDOW) : sp;

	unsigned int scale = 0;
	if (wscale_ok) {
		u32 s = static_cast<u32>(max_of(settings.rmem_max, settings.core_rmem_max));
		s = min_of(s, *window_clamp);
		while (s > TCP_MAX_UNSCALED_WINDOW && scale < TCP_MAX_WSCALE) {
			s >>= 1;
			scale++;
		}
	}
	*rcv_wscale = static_cast<u8>(scale);

	if (mss > (1u << scale)) {
		u32 n = init_rcv_wnd ? init_rcv_wnd : tcp_default_initial_rwnd(mss);
		*rcv_wnd = min_of(*rcv_wnd, n * mss);
	}
	*window_clamp = min_of<u32>(TCP_MAX_UNSCALED_WINDOW << scale, *window_clamp);
}

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale, u32 init_rcv_wnd)
{
	tcp_select_initial_window_with(space, mss, rcv_wnd, window_clamp, wscale_ok, rcv_wscale, init_rcv_wnd,
				       current_settings());
}

// Inline in its callers (the ACK decisions after data and after a read,
// the advertisement of every header): a leaf whose call, argument set-up
// and return were a tenth of it.
[[gnu::always_inline]] u32 tcp_receive_window_choose(sock *sk)
{
	inet_conn_sock *icsk = inet_csk(sk);
	tcp_socket *tp = tcp_sk(sk);
	int adv = sysctl_tcp_adv_win_scale;
	int limit = sk->rcv_limit, left = limit - sk_rmem_alloc_get(sk);
	int free_space, allowed_space;
	// Both from the buffer space by the one rule, its sign tested once.
	if (adv > 0) {
		free_space = left - (left >> adv);
		allowed_space = limit - (limit >> adv);
	} else {
		free_space = left >> -adv;
		allowed_space = limit >> -adv;
	}
	int full_space = min_of(static_cast<int>(tp->window_clamp), allowed_space);
	unsigned int scale = tp->rx_opt.rcv_wscale;
	// The MSS, at most the whole space: wanted only off the scaled path.
	auto clamped_mss = [&] { return min_of(static_cast<int>(icsk->ack.rcv_mss), full_space); };

	if (free_space < full_space / 2) {
		icsk->ack.quick = 0;
		if (sk->cur_proto && sk->cur_proto->pressure_flag && *sk->cur_proto->pressure_flag)
			tp->rcv_window_threshold = min_of<u32>(tp->rcv_window_threshold, 4u * tp->adv_mss);
		free_space = (free_space >> scale) << scale;
		if (free_space < allowed_space / 16 || free_space < clamped_mss())
			return 0;
	}

	if (free_space > static_cast<int>(tp->rcv_window_threshold))
		free_space = static_cast<int>(tp->rcv_window_threshold);

	int window;
	if (scale) {
		// Rounded up so that the shift does not take it away.
		window = free_space;
		if ((window >> scale) << scale != window)
			window = ((window >> scale) + 1) << scale;
	} else {
		int mss = clamped_mss();
		window = static_cast<int>(tp->rcv_wnd);
		if (mss <= 0)
			return static_cast<u32>(free_space < 0 ? 0 : free_space);
		if (window <= free_space - mss || window > free_space)
			window = (free_space / mss) * mss;
		else if (mss == full_space && free_space > window + (full_space >> 1))
			window = free_space;
	}
	return static_cast<u32>(window);
}

// Inline in the segment transmit, its one caller, in both of its copies
// (the small-queue tasklet's and the out-of-line one).
[[gnu::always_inline]] u16 tcp_advertised_window(sock *sk, u32 chosen)
{
	tcp_socket *tp = tcp_sk(sk);
	s32 cur = static_cast<s32>(tp->adv_window_seq + tp->rcv_wnd - tp->rcv_nxt);
	u32 cur_win = cur < 0 ? 0 : static_cast<u32>(cur);
	u32 new_win = chosen != TCP_WINDOW_UNCHOSEN ? chosen : tcp_receive_window_choose(sk);
	unsigned int scale = tp->rx_opt.rcv_wscale;

	if (new_win < cur_win) {
		// The right edge offered already is never taken back.
		new_win = ((cur_win + (1u << scale) - 1) >> scale) << scale;
	}
	tp->rcv_wnd = new_win;
	tp->adv_window_seq = tp->rcv_nxt;

	if (scale)
		new_win = min_of(new_win, TCP_MAX_UNSCALED_WINDOW << scale) >> scale;
	else
		new_win = min_of(new_win, sysctl_tcp_workaround_signed_windows ? TCP_MAX_SIGNED_WINDOW
									  : TCP_MAX_UNSCALED_WINDOW);

	// The fast path must see every segment while the window is closed.
	if (new_win == 0)
		tp->fast_path_word = 0;
	return static_cast<u16>(new_win);
}

}  // namespace quarn
