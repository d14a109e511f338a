// CUBIC congestion control: the window follows a cubic function of the
// time since the last reduction, centred on the window where that loss
// happened (W_max), never grows slower than Reno would, shrinks to
// beta/1024 of the window on loss, and leaves slow start early when
// HyStart sees an ACK train or a rising delay.
// Every operation runs with the sock owned (ACK processing in softirq or
// under the sock lock); the parameters are plain integers read unlocked.
#include "net/tcp_cubic.h"
#include "div64.h"
#include "init.h"
#include "jiffies.h"
#include "moduleparam.h"
#include "net/tcp.h"
#include "timekeeping.h"

#define MODULE_PARAM_PREFIX "tcp_cubic."

namespace quarn {

namespace {

constexpr u32 BICTCP_BETA_SCALE = 1024;
constexpr u32 BICTCP_HZ = 10;  // the cubic function counts 1024 units per second
constexpr u32 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4U << 3;  // 4 ms in 1/8 ms
constexpr u32 HYSTART_DELAY_MAX = 16U << 3;

int fast_convergence = 1;
int beta = 717;
int initial_ssthresh;
int bic_scale = 41;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;
int hystart_ack_delta = 2;

// Fixed at registration from the then-current parameters.
u32 cube_rtt_scale;
u32 beta_scale;
u64 cube_factor;

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);
module_param(hystart_ack_delta, int, 0644);

inline tcp_cubic_state *cubic_of(sock *sk) { return static_cast<tcp_cubic_state *>(inet_csk_ca(sk)); }

// The index of the highest set bit, 1-based (0 for 0).
inline unsigned int fls64(u64 x) { return x ? 64 - static_cast<unsigned int>(__builtin_clzll(x)) : 0; }

const u8 cube_root_table[64] = {
	0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156, 157, 161, 164, 168, 170, 173,
	176, 179, 181, 185, 187, 190, 192, 194, 197, 199, 200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222,
	224, 225, 227, 229, 231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

}  // namespace

static_assert(sizeof(tcp_cubic_state) <= ICSK_CA_PRIV_SIZE);

u32 cubic_clock_ms() { return static_cast<u32>(div64_u64(static_cast<u64>(ktime_get_real()), 1000000)); }

void cubic_state_reset(tcp_cubic_state *ca)
{
	ca->increase_every = 0;
	ca->w_last_max = 0;
	ca->cwnd_at_update = 0;
	ca->update_time = 0;
	ca->origin_point = 0;
	ca->k_time = 0;
	ca->min_delay = 0;
	ca->epoch_start = 0;
	ca->ack_count = 0;
	ca->reno_cwnd = 0;
	ca->exit_found = 0;
}

void cubic_hystart_reset(sock *sk)
{
	tcp_cubic_state *ca = cubic_of(sk);
	ca->round_start_ms = ca->last_ack_time = cubic_clock_ms();
	ca->round_end_seq = tcp_sk(sk)->snd_nxt;
	ca->round_min_rtt = 0;
	ca->round_samples = 0;
}

void cubic_init(sock *sk)
{
	tcp_cubic_state *ca = cubic_of(sk);
	cubic_state_reset(ca);
	ca->cwnd_at_loss = 0;
	if (hystart)
		cubic_hystart_reset(sk);
	if (!hystart && initial_ssthresh)
		tcp_sk(sk)->ssthresh = static_cast<u32>(initial_ssthresh);
}

// A table lookup for the top bits and one Newton step: no division loop
// per ACK on a core without a divider.
u32 cubic_cube_root(u64 a)
{
	unsigned int b = fls64(a);
	if (b < 7)
		return (static_cast<u32>(cube_root_table[static_cast<u32>(a)]) + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	u32 shift = static_cast<u32>(a >> (b * 3));
	u32 x = ((static_cast<u32>(cube_root_table[shift]) + 10) << b) >> 6;
	x = 2 * x + static_cast<u32>(div64_u64(a, static_cast<u64>(x) * (x - 1)));
	x = (x * 341) >> 10;
	return x;
}

void cubic_update(tcp_cubic_state *ca, u32 cwnd, u32 acked)
{
	u32 now = static_cast<u32>(jiffies);
	ca->ack_count += acked;
	if (ca->cwnd_at_update == cwnd && static_cast<s32>(now - ca->update_time) <= static_cast<s32>(HZ / 32))
		return;
	if (!(ca->epoch_start && ca->update_time == now)) {
		ca->cwnd_at_update = cwnd;
		ca->update_time = now;
		if (ca->epoch_start == 0) {
			ca->epoch_start = now;
			ca->ack_count = acked;
			ca->reno_cwnd = cwnd;
			if (ca->w_last_max > cwnd) {
				ca->k_time = cubic_cube_root(cube_factor * (ca->w_last_max - cwnd));
				ca->origin_point = ca->w_last_max;
			} else {
				ca->k_time = 0;
				ca->origin_point = cwnd;
			}
		}
		// t: time since the epoch started plus one minimum RTT, in 1/1024 s.
		u64 t = static_cast<u64>(static_cast<s64>(static_cast<s32>(now - ca->epoch_start)) +
					 static_cast<s64>(msecs_to_jiffies(ca->min_delay >> 3)));
		t <<= BICTCP_HZ;
		t = div64_u64(t, HZ);
		u64 offs = t < ca->k_time ? ca->k_time - t : t - ca->k_time;
		u32 delta = static_cast<u32>((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
		u32 target = t < ca->k_time ? ca->origin_point - delta : ca->origin_point + delta;
		if (target > cwnd)
			ca->increase_every = cwnd / (target - cwnd);
		else
			ca->increase_every = 100 * cwnd;
		// Unknown capacity: at least 5 % growth per RTT.
		if (ca->w_last_max == 0 && ca->increase_every > 20)
			ca->increase_every = 20;
	}
	if (tcp_friendliness) {
		u32 d = (cwnd * beta_scale) >> 3;
		while (ca->ack_count > d) {
			ca->ack_count -= d;
			ca->reno_cwnd++;
		}
		if (ca->reno_cwnd > cwnd) {
			u32 max_cnt = cwnd / (ca->reno_cwnd - cwnd);
			if (ca->increase_every > max_cnt)
				ca->increase_every = max_cnt;
		}
	}
	// At most one segment per two acknowledged: 1.5 x per RTT.
	if (ca->increase_every < 2)
		ca->increase_every = 2;
}

namespace {

// The growth of a window the flight fills, out of line: most ACKs find
// the window not limiting and keep none of its registers.
[[gnu::noinline]] void cubic_cong_grow(sock *sk, u32 ack, u32 acked)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_cubic_state *ca = cubic_of(sk);
	if (tcp_in_slow_start(tp)) {
		if (hystart && after(ack, ca->round_end_seq))
			cubic_hystart_reset(sk);
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	cubic_update(ca, tp->cwnd, acked);
	tcp_cong_avoid_ai(tp, ca->increase_every, acked);
}

}  // namespace

void cubic_cong_avoid(sock *sk, u32 ack, u32 acked)
{
	if (tcp_is_cwnd_limited(sk))
		cubic_cong_grow(sk, ack, acked);
}

u32 cubic_ssthresh(sock *sk)
{
	const tcp_socket *tp = tcp_sk(sk);
	tcp_cubic_state *ca = cubic_of(sk);
	ca->epoch_start = 0;
	// Losses below the last W_max: give way to newer flows sooner.
	if (tp->cwnd < ca->w_last_max && fast_convergence)
		ca->w_last_max = (tp->cwnd * (BICTCP_BETA_SCALE + static_cast<u32>(beta))) / (2 * BICTCP_BETA_SCALE);
	else
		ca->w_last_max = tp->cwnd;
	ca->cwnd_at_loss = tp->cwnd;
	u32 w = (tp->cwnd * static_cast<u32>(beta)) / BICTCP_BETA_SCALE;
	return w > 2 ? w : 2;
}

u32 cubic_undo_cwnd(sock *sk)
{
	u32 cwnd = tcp_sk(sk)->cwnd, at_loss = cubic_of(sk)->cwnd_at_loss;
	return cwnd > at_loss ? cwnd : at_loss;
}

void cubic_state_changed(sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		cubic_state_reset(cubic_of(sk));
		cubic_hystart_reset(sk);
	}
}

// Out of line: its clock read's registers would be kept by every delay
// sample, and it runs only in slow start.
[[gnu::noinline]] void cubic_hystart_update(sock *sk, u32 delay)
{
	tcp_socket *tp = tcp_sk(sk);
	tcp_cubic_state *ca = cubic_of(sk);
	if (hystart_detect & HYSTART_ACK_TRAIN) {
		u32 now = cubic_clock_ms();
		if (static_cast<s32>(now - ca->last_ack_time) <= hystart_ack_delta) {
			ca->last_ack_time = now;
			if (static_cast<s32>(now - ca->round_start_ms) > static_cast<s32>(ca->min_delay >> 4)) {
				ca->exit_found |= HYSTART_ACK_TRAIN;
				tp->ssthresh = tp->cwnd;
			}
		}
	}
	if (hystart_detect & HYSTART_DELAY) {
		if (ca->round_samples < HYSTART_MIN_SAMPLES) {
			if (ca->round_min_rtt == 0 || ca->round_min_rtt > delay)
				ca->round_min_rtt = delay;
			ca->round_samples++;
		} else {
			u32 margin = ca->min_delay >> 3;
			margin = margin < HYSTART_DELAY_MIN ? HYSTART_DELAY_MIN
							    : (margin > HYSTART_DELAY_MAX ? HYSTART_DELAY_MAX : margin);
			if (ca->round_min_rtt > ca->min_delay + margin) {
				ca->exit_found |= HYSTART_DELAY;
				tp->ssthresh = tp->cwnd;
			}
		}
	}
}

void cubic_ack_sample(sock *sk, u32, s32 rtt_us)
{
	const tcp_socket *tp = tcp_sk(sk);
	tcp_cubic_state *ca = cubic_of(sk);
	if (rtt_us < 0)
		return;
	// Right after a reduction the queue is draining: delays mislead.
	if (ca->epoch_start && static_cast<s32>(static_cast<u32>(jiffies) - ca->epoch_start) < static_cast<s32>(HZ))
		return;
	// In eighths of a millisecond: (rtt_us << 3) / 1000, in 32 bits.
	u32 delay = static_cast<u32>(rtt_us) / 125;
	if (delay == 0)
		delay = 1;
	if (ca->min_delay == 0 || ca->min_delay > delay)
		ca->min_delay = delay;
	if (hystart && tcp_in_slow_start(tp) && tp->cwnd >= static_cast<u32>(hystart_low_window) &&
	    !(ca->exit_found & hystart_detect))
		cubic_hystart_update(sk, delay);
}

tcp_congestion_control_ops cubictcp = {
	.list = {},
	.key = 0,
	.flags = 0,
	.init = cubic_init,
	.release = nullptr,
	.ssthresh = cubic_ssthresh,
	.cong_avoid = cubic_cong_avoid,
	.state_changed = cubic_state_changed,
	.window_event = nullptr,
	.ack_event = nullptr,
	.undo_window_reduction = cubic_undo_cwnd,
	.ack_sample = cubic_ack_sample,
	.report_info = nullptr,
	.name = "cubic",
	.owner = nullptr,
};

int cubic_register()
{
	beta_scale = 8 * (BICTCP_BETA_SCALE + static_cast<u32>(beta)) / 3 / (BICTCP_BETA_SCALE - static_cast<u32>(beta));
	cube_rtt_scale = static_cast<u32>(bic_scale) * 10;
	cube_factor = (1ULL << (10 + 3 * BICTCP_HZ)) / cube_rtt_scale;
	return tcp_register_congestion_control(&cubictcp);
}
device_initcall(cubic_register);

}  // namespace quarn
