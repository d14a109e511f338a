// CUBIC's per-sock state (in the congestion-control private area) and the
// pieces its tests and the registry reach.
#pragma once

#include "net/sock.h"
#include "types.h"

namespace quarn {

enum : u8 {
	HYSTART_ACK_TRAIN = 0x1,
	HYSTART_DELAY = 0x2,
};

struct tcp_cubic_state {
	u32 increase_every;  // grow cwnd by one per this many acknowledged segments
	u32 w_last_max;      // window before the last reduction, 0 none yet
	u32 cwnd_at_loss;    // for undo
	u32 cwnd_at_update;
	u32 update_time;   // tick of that computation
	u32 origin_point;  // window at the plateau of the curve
	u32 k_time;        // epoch start to plateau, 1/1024 s
	u32 min_delay;     // smallest RTT seen, 1/8 ms
	u32 epoch_start;   // tick the growth epoch began, 0 none
	u32 ack_count;     // segments acknowledged in this epoch
	u32 reno_cwnd;     // the window Reno would have now
	u8 round_samples;
	u8 exit_found;  // HYSTART_* found
	u32 round_start_ms;
	u32 round_end_seq;
	u32 last_ack_time;  // ms clock of the last closely spaced ACK
	u32 round_min_rtt;  // 1/8 ms
};

struct tcp_congestion_control_ops;
extern tcp_congestion_control_ops cubictcp;

int cubic_register();
void cubic_init(sock *sk);
u32 cubic_ssthresh(sock *sk);
void cubic_cong_avoid(sock *sk, u32 ack, u32 acked);
void cubic_state_changed(sock *sk, u8 new_state);
u32 cubic_undo_cwnd(sock *sk);
void cubic_ack_sample(sock *sk, u32 acked, s32 rtt_us);
void cubic_update(tcp_cubic_state *ca, u32 cwnd, u32 acked);
u32 cubic_cube_root(u64 a);
void cubic_hystart_reset(sock *sk);
void cubic_hystart_update(sock *sk, u32 delay);
u32 cubic_clock_ms();
void cubic_state_reset(tcp_cubic_state *ca);

}  // namespace quarn
