// TCP's socket options (level IPPROTO_TCP; every other level goes to the
// address family) and the connection information record user space reads
// through TCP_INFO. Times live in ticks and cross the interface in seconds
// or milliseconds.
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "interrupt.h"
#include "irqflags.h"
#include "jiffies.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "slab.h"
#include "string.h"
#include "uaccess.h"

namespace quarn {

namespace {

// TCP_DEFER_ACCEPT counts SYN-ACK retransmissions: the first after 1 s,
// each later one after twice the wait before it, at most 120 s.
constexpr int defer_initial_timeout = 1;
constexpr int defer_max_timeout = 120;

// The largest TCP_MAXSEG and its smallest (room for 40 option bytes
// and 48 of data).
constexpr int tcp_maxseg_min = 88;
constexpr int tcp_maxseg_max = 32767;
// Bounding the seconds keeps the tick product within 32 bits: at an HZ of 1000 the largest value
// gives 32767000 ticks.
constexpr int keepalive_max_secs = 32767;
// Like the SYN retry limit below, this fits the u8 field that holds the count.
constexpr int keepalive_max_probes = 127;
constexpr int syn_max_retries = 127;

// Repair option codes.
enum : u32 {
	// These equal the option kinds TCP itself uses in a segment's header.
	repair_opt_mss = 2,
	repair_opt_window = 3,
	repair_opt_sack_perm = 4,
	repair_opt_timestamp = 8,
};

struct repair_option_entry {
	u32 code;
	u32 value;
};
// User space passes a packed array of these, and the parser steps by this size, so a change of
// layout would break its callers.
static_assert(sizeof(repair_option_entry) == 8);

// The capability must be held in the initial user namespace; holding it in a nested one is not
// enough. The check guards leaving repair mode as well as entering it.
bool tcp_can_repair_sock(const sock *sk)
{
	return ns_capable(&init_user_ns, CAP_NET_ADMIN) && (sk->state == TCP_CLOSE || sk->state == TCP_ESTABLISHED);
}

// The connection's options restored by a checkpoint tool, entry by entry.
int tcp_repair_options_apply(tcp_socket *tp, user_ptr<const void> optbuf, unsigned int len)
{
	// A trailing piece shorter than one entry is ignored: with 20 bytes, two entries are applied
	// and the last 4 bytes are not read. Entries take effect as they are read, so an error at the
	// third leaves the first two applied.
	while (len >= sizeof(repair_option_entry)) {
		repair_option_entry opt;
		if (copy_from_user(&opt, optbuf, sizeof(opt)))
			return -EFAULT;
		optbuf = optbuf + static_cast<ptrdiff_t>(sizeof(opt));
		len -= sizeof(opt);
		// An unknown code matches no case and is skipped without an error.
		switch (opt.code) {
		case repair_opt_mss:
			tp->rx_opt.peer_mss_limit = static_cast<u16>(opt.value);
			break;
		case repair_opt_window: {
			// The low half is the shift for sending and the high half the one for receiving:
			// 0x00080007 means send 7, receive 8. The range test comes before the masks, which
			// would otherwise turn 16 into 0 without an error.
			u32 snd = opt.value & 0xffff, rcv = opt.value >> 16;
			if (snd > TCP_MAX_WSCALE || rcv > TCP_MAX_WSCALE)
				return -EFBIG;
			tp->rx_opt.snd_wscale = static_cast<u16>(snd) & 0xf;
			tp->rx_opt.rcv_wscale = static_cast<u16>(rcv) & 0xf;
			tp->rx_opt.wscale_enabled = 1;
			break;
		}
		// This option and the timestamp one carry no value, so anything but 0 is refused.
		case repair_opt_sack_perm:
			if (opt.value)
				return -EINVAL;
			tp->rx_opt.sack_mode |= TCP_SACK_SEEN;
			if (sysctl_tcp_fack)
				tp->rx_opt.sack_mode |= TCP_FACK_ENABLED;
			break;
		case repair_opt_timestamp:
			if (opt.value)
				return -EINVAL;
			tp->rx_opt.ts_enabled = 1;
			break;
		}
	}
	return 0;
}

// The rest of the keepalive idle time once the idle time itself changed:
// idle counts from the later of the last ACK and the last receive.
void tcp_keepalive_rearm(sock *sk)
{
	tcp_socket *tp = tcp_sk(sk);
	u32 now = static_cast<u32>(jiffies);
	// Unsigned differences stay right when the 32-bit tick count wraps between the two readings.
	u32 since_ack = now - tp->last_ack_time;
	u32 since_rcv = now - inet_csk(sk)->ack.lrcvtime;
	u32 idle = since_ack < since_rcv ? since_ack : since_rcv;
	// With an idle time of 6000 ticks, an ACK 1500 ticks ago and data 400 ticks ago, idle is 400
	// and 5600 are left. A socket already idle for longer than the new time gets 0 rather than a
	// wrapped, huge delay.
	u32 left = tp->keepalive_time > idle ? tp->keepalive_time - idle : 0;
	inet_csk_reset_keepalive_timer(sk, left);
}

// Without a send head nothing is unsent, and the MSS need not be worked out.
void tcp_push_pending_now(sock *sk)
{
	if (tcp_send_head(sk))
		tcp_push_pending(sk, tcp_current_send_mss(sk), tcp_sk(sk)->nagle_mode);
}

// The int-valued options, under the socket lock.
int tcp_setsockopt_int(sock *sk, int optname, int val, user_ptr<const void> optval, unsigned int optlen)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	switch (optname) {
	case TCP_NODELAY:
		if (val) {
			// The push bit covers what is queued now: tcp_queue_new_buffer clears it when the next
			// buffer joins the queue, while the off bit stays until the option is cleared.
			tp->nagle_mode |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
			tcp_push_pending_now(sk);
		} else {
			tp->nagle_mode &= ~TCP_NAGLE_OFF;
		}
		return 0;
	case TCP_MAXSEG:
		if (val < tcp_maxseg_min || val > tcp_maxseg_max)
			return -EINVAL;
		tp->rx_opt.user_mss = static_cast<u16>(val);
		return 0;
	case tcp_opt_cork:
		if (val) {
			tp->nagle_mode |= TCP_NAGLE_CORK;
		} else {
			tp->nagle_mode &= ~TCP_NAGLE_CORK;
			// Uncorking a socket that also has TCP_NODELAY set renews the push bit, which buffers
			// queued under the cork have cleared. The push follows at once so that a held partial
			// segment need not wait for another write.
			if (tp->nagle_mode & TCP_NAGLE_OFF)
				tp->nagle_mode |= TCP_NAGLE_PUSH;
			tcp_push_pending_now(sk);
		}
		return 0;
	case tcp_opt_keepidle:
		if (val < 1 || val > keepalive_max_secs)
			return -EINVAL;
		tp->keepalive_time = static_cast<u32>(val) * HZ;
		// A running keepalive timer was set from the old idle time, so it is armed again. Closed
		// and listening sockets only store the value.
		if (sock_flag(sk, SOCK_KEEPALIVE) && sk->state != TCP_CLOSE && sk->state != TCP_LISTEN)
			tcp_keepalive_rearm(sk);
		return 0;
	case tcp_opt_keepintvl:
		if (val < 1 || val > keepalive_max_secs)
			return -EINVAL;
		tp->keepalive_intvl = static_cast<u32>(val) * HZ;
		return 0;
	case tcp_opt_keepcnt:
		if (val < 1 || val > keepalive_max_probes)
			return -EINVAL;
		tp->keepalive_probes = static_cast<u8>(val);
		return 0;
	case tcp_opt_syncnt:
		if (val < 1 || val > syn_max_retries)
			return -EINVAL;
		icsk->syn_retries = static_cast<u8>(val);
		return 0;
	case tcp_opt_linger2:
		// Three kinds of value are stored: -1 for any negative request, 0 for the system's FIN
		// timeout, and otherwise a time in ticks. With a system timeout of 60 s, a request for 61
		// is stored as 0 and reads back as 60.
		if (val < 0)
			tp->linger2 = -1;
		else if (val > sysctl_tcp_fin_timeout / static_cast<int>(HZ))
			tp->linger2 = 0;
		else
			tp->linger2 = val * HZ;
		return 0;
	case tcp_opt_defer_accept:
		icsk->accept_queue.accept_defer = tcp_defer_accept_secs_to_retrans(val);
		return 0;
	case tcp_opt_window_clamp:
		// Zero removes the clamp, which is allowed only on a closed socket. Any other value is
		// raised to at least half the smallest receive buffer.
		if (!val) {
			if (sk->state != TCP_CLOSE)
				return -EINVAL;
			tp->window_clamp = 0;
		} else {
			u32 clamp = static_cast<u32>(val);
			u32 least = SOCK_MIN_RCVBUF / 2;
			tp->window_clamp = clamp < least ? least : clamp;
		}
		return 0;
	case tcp_opt_quickack:
		if (!val) {
			icsk->ack.pingpong = 1;
		} else {
			icsk->ack.pingpong = 0;
			// An ACK already scheduled is dealt with now instead of waiting for its timer.
			if ((sk->state == TCP_ESTABLISHED || sk->state == TCP_CLOSE_WAIT) &&
			    (icsk->ack.pending & ICSK_ACK_SCHED)) {
				icsk->ack.pending |= ICSK_ACK_PUSHED;
				tcp_read_done_ack_check(sk, 1);
				// An even non-zero value asks for one quick ACK only: 2 goes back to delayed ACKs
				// after the pending one was handled, while 1 stays in quick mode. If no ACK was
				// scheduled, 2 leaves quick mode on too.
				if (!(val & 1))
					icsk->ack.pingpong = 1;
			}
		}
		return 0;
	case tcp_opt_thin_linear_timeouts:
		if (val < 0 || val > 1)
			return -EINVAL;
		tp->thin_linear_timeouts = val & 1;
		return 0;
	case tcp_opt_thin_dupack:
		if (val < 0 || val > 1)
			return -EINVAL;
		tp->thin_dupack = val & 1;
		// Thin-stream handling turns early retransmit off; clearing the option later does not turn
		// it on again.
		if (tp->thin_dupack)
			tp->early_retrans = 0;
		return 0;
	case tcp_opt_user_timeout:
		if (val < 0)
			return -EINVAL;
		icsk->user_timeout = static_cast<u32>(msecs_to_jiffies(static_cast<unsigned int>(val)));
		return 0;
	case tcp_opt_repair:
		if (!tcp_can_repair_sock(sk))
			return -EPERM;
		if (val == 1) {
			tp->repair = 1;
			sk->reuse = 2;  // forced: the restored address may still be in use
			// Each entry into repair starts with no queue chosen, and tcp_sendmsg answers -EINVAL
			// until one is selected.
			tp->repair_queue = TCP_NO_QUEUE;
		} else if (val == 0) {
			tp->repair = 0;
			sk->reuse = 0;
			tcp_repair_window_probe(sk);
		} else {
			return -EINVAL;
		}
		return 0;
	case tcp_opt_repair_queue:
		if (!tp->repair)
			return -EPERM;
		if (val > TCP_SEND_QUEUE)
			return -EINVAL;
		tp->repair_queue = static_cast<u8>(val);
		return 0;
	case tcp_opt_queue_seq:
		// The sequence numbers may be set only while closed, before the restored connection uses
		// them. The queue selected beforehand decides which end is written.
		if (sk->state != TCP_CLOSE)
			return -EPERM;
		if (tp->repair_queue == TCP_SEND_QUEUE)
			tp->queue_end_seq = static_cast<u32>(val);
		else if (tp->repair_queue == TCP_RECV_QUEUE)
			tp->rcv_nxt = static_cast<u32>(val);
		else
			return -EINVAL;
		return 0;
	case tcp_opt_repair_options:
		if (!tp->repair)
			return -EINVAL;
		if (sk->state != TCP_ESTABLISHED)
			return -EPERM;
		// Here optval is an array of entries, not an int; the int read by the caller was merely
		// its first four bytes. This reads user memory with the socket lock held.
		return tcp_repair_options_apply(tp, optval, optlen);
	case tcp_opt_fastopen:
		if (val < 0 || (sk->state != TCP_CLOSE && sk->state != TCP_LISTEN))
			return -EINVAL;
		return tcp_fastopen_queue_setup(sk, val);
	case tcp_opt_timestamp:
		if (!tp->repair)
			return -EPERM;
		// Only the distance from the tick count is kept, so the clock runs on from the restored
		// value. Setting 5000 at tick 1000 stores 4000, and at tick 1300 the option reads 5300.
		// Wrapping is harmless, since both directions use 32-bit arithmetic.
		tp->timestamp_offset = static_cast<u32>(val) - static_cast<u32>(jiffies);
		return 0;
	case tcp_opt_notsent_lowat:
		// Zero gives the choice back to the system's setting, as tcp_unsent_below_lowat reads it.
		// The write-space hook runs because a higher mark can make room for a waiting writer
		// without any ACK arriving.
		tp->notsent_lowat = static_cast<u32>(val);
		sk->on_write_space(sk);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

// The options that read as one int.
int tcp_getsockopt_int(sock *sk, int optname, int *val)
{
	tcp_socket *tp = tcp_sk(sk);
	inet_conn_sock *icsk = inet_csk(sk);
	switch (optname) {
	case TCP_NODELAY:
		*val = !!(tp->nagle_mode & TCP_NAGLE_OFF);
		return 0;
	case TCP_MAXSEG:
		*val = static_cast<int>(tp->cached_mss);
		// Before a connection there may be no cached MSS, so the value the user asked for is
		// reported. In repair mode the peer's limit replaces either one, so that a checkpoint tool
		// can save it and restore it through the repair options.
		if (!*val && (sk->state == TCP_CLOSE || sk->state == TCP_LISTEN))
			*val = tp->rx_opt.user_mss;
		if (tp->repair)
			*val = tp->rx_opt.peer_mss_limit;
		return 0;
	case tcp_opt_cork:
		*val = !!(tp->nagle_mode & TCP_NAGLE_CORK);
		return 0;
	// A stored 0 means the socket never set its own value; the system's is reported, and likewise
	// for the interval, probe count and SYN retries below.
	case tcp_opt_keepidle:
		*val = static_cast<int>(
			(tp->keepalive_time ? tp->keepalive_time : static_cast<u32>(sysctl_tcp_keepalive_time)) / HZ);
		return 0;
	case tcp_opt_keepintvl:
		*val = static_cast<int>(
			(tp->keepalive_intvl ? tp->keepalive_intvl : static_cast<u32>(sysctl_tcp_keepalive_intvl)) /
			HZ);
		return 0;
	case tcp_opt_keepcnt:
		*val = tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
		return 0;
	case tcp_opt_syncnt:
		*val = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_syn_retries;
		return 0;
	case tcp_opt_linger2:
		*val = tp->linger2 < 0 ? -1
				       : (tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout) / static_cast<int>(HZ);
		return 0;
	case tcp_opt_defer_accept:
		*val = tcp_defer_accept_retrans_to_secs(icsk->accept_queue.accept_defer);
		return 0;
	case tcp_opt_window_clamp:
		*val = static_cast<int>(tp->window_clamp);
		return 0;
	case tcp_opt_quickack:
		*val = !icsk->ack.pingpong;
		return 0;
	case tcp_opt_thin_linear_timeouts:
		*val = tp->thin_linear_timeouts;
		return 0;
	case tcp_opt_thin_dupack:
		*val = tp->thin_dupack;
		return 0;
	case tcp_opt_user_timeout:
		*val = static_cast<int>(jiffies_to_msecs(icsk->user_timeout));
		return 0;
	case tcp_opt_repair:
		*val = tp->repair;
		return 0;
	case tcp_opt_repair_queue:
		if (!tp->repair)
			return -EINVAL;
		*val = tp->repair_queue;
		return 0;
	case tcp_opt_queue_seq:
		if (tp->repair_queue == TCP_SEND_QUEUE)
			*val = static_cast<int>(tp->queue_end_seq);
		else if (tp->repair_queue == TCP_RECV_QUEUE)
			*val = static_cast<int>(tp->rcv_nxt);
		else
			return -EINVAL;
		return 0;
	case tcp_opt_fastopen:
		*val = icsk->accept_queue.fastopen ? icsk->accept_queue.fastopen->pending_limit : 0;
		return 0;
	case tcp_opt_timestamp:
		*val = static_cast<int>(static_cast<u32>(jiffies) + tp->timestamp_offset);
		return 0;
	case tcp_opt_notsent_lowat:
		*val = static_cast<int>(tp->notsent_lowat);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

// A record of its own length: the user's length bounded by size (as
// unsigned, so a negative one asks for everything), then the bytes.
int put_sized(user_ptr<void> optval, user_ptr<int> optlen, const void *data, size_t size)
{
	// For a 16-byte record, a user length of 100 or -1 gives 16 bytes and a length of 8 gives the
	// first 8. The length is written back before the data, so a fault in the last copy leaves it
	// already updated.
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (static_cast<unsigned int>(len) > size)
		len = static_cast<int>(size);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, data, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}

// The age of a tick stamp in milliseconds. The 32-bit difference survives a wrap: from 0xfffffff0
// to 0x10 is 32 ticks.
u32 ticks_since(u32 then) { return jiffies_to_msecs(static_cast<u32>(jiffies) - then); }

}  // namespace

// Finds the fewest retransmissions whose waits add up to at least the given seconds. For 10 s the
// sums run 1, 3, 7, 15, so the result is 4. Zero or negative seconds give 0, and the count stops
// at 255 to fit its u8.
u8 tcp_defer_accept_secs_to_retrans(int seconds)
{
	u8 res = 0;
	if (seconds > 0) {
		int timeout = defer_initial_timeout, period = timeout;
		res = 1;
		while (seconds > period && res < 255) {
			res++;
			timeout <<= 1;
			if (timeout > defer_max_timeout)
				timeout = defer_max_timeout;
			period += timeout;
		}
	}
	return res;
}

// Adds up the same waits as the function above, so a value is rounded up on its way through: 10 s
// is stored as 4 and reads back as 1 + 2 + 4 + 8 = 15. The cap first applies to the eighth wait,
// 120 instead of 128. Both loops must keep the same schedule.
int tcp_defer_accept_retrans_to_secs(u8 retrans)
{
	int period = 0;
	if (retrans > 0) {
		int timeout = defer_initial_timeout;
		period = timeout;
		while (--retrans) {
			timeout <<= 1;
			if (timeout > defer_max_timeout)
				timeout = defer_max_timeout;
			period += timeout;
		}
	}
	return period;
}

int tcp_setsockopt(sock *sk, int level, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	if (level != IPPROTO_TCP) {
		// A socket without an address family table falls back to the IPv4 handler.
		const inet_csk_af_ops *af = inet_csk(sk)->af_ops;
		return af ? af->setsockopt(sk, level, optname, optval, optlen)
			  : ip_setsockopt(sk, level, optname, optval, optlen);
	}

	// The congestion control name is a string and must be handled before the int-size test, which
	// would refuse a three-letter name passed without its terminator.
	if (optname == tcp_opt_congestion) {
		char name[TCP_CA_NAME_MAX];
		if (optlen < 1)
			return -EINVAL;
		// At most TCP_CA_NAME_MAX - 1 characters are taken, which leaves room for the terminator
		// written below even when the user's string has none.
		long n = strncpy_from_user(name, optval.cast<const char>(),
					   optlen < TCP_CA_NAME_MAX - 1 ? optlen : TCP_CA_NAME_MAX - 1);
		if (n < 0)
			return -EFAULT;
		name[n] = 0;
		lock_sock(sk);
		int err = tcp_ca_set_by_name(sk, name);
		release_sock(sk);
		return err;
	}

	if (optlen < sizeof(int))
		return -EINVAL;
	int val;
	// The value is fetched before the lock is taken, so a fault on the user's page does not hold
	// up the socket.
	if (get_user(val, optval.cast<const int>()))
		return -EFAULT;
	lock_sock(sk);
	int err = tcp_setsockopt_int(sk, optname, val, optval, optlen);
	release_sock(sk);
	return err;
}

int tcp_getsockopt_tcp_level(sock *sk, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	int len;
	// Read here for the int options, and to fail early on a bad pointer; put_sized reads the
	// length again for the records.
	if (get_user(len, optlen))
		return -EFAULT;

	switch (optname) {
	case tcp_opt_info: {
		tcp_opt_info_record info;
		tcp_get_info(sk, &info);
		return put_sized(optval, optlen, &info, sizeof(info));
	}
	case tcp_opt_cc_info: {
		const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
		// Zeroed so that bytes the algorithm leaves unwritten do not carry old stack contents to
		// user space. An algorithm without a report yields size 0: the call succeeds with a length
		// of 0.
		u64 info[ICSK_CA_PRIV_SIZE / sizeof(u64)] = {};
		size_t size = 0;
		int attr;
		if (ca && ca->report_info)
			size = ca->report_info(sk, ~0u, &attr, info);
		if (size > sizeof(info))
			size = sizeof(info);
		return put_sized(optval, optlen, info, size);
	}
	case tcp_opt_congestion: {
		// The whole array is offered, not just the name, so the bytes after the terminator must be
		// zero too.
		char name[TCP_CA_NAME_MAX] = {};
		const tcp_congestion_control_ops *ca = inet_csk(sk)->ca_ops;
		if (ca)
			strlcpy(name, ca->name, sizeof(name));
		return put_sized(optval, optlen, name, sizeof(name));
	}
	case tcp_opt_repair_options:
		return -ENOPROTOOPT;
	}

	int val;
	int err = tcp_getsockopt_int(sk, optname, &val);
	if (err)
		return err;
	// Compared as unsigned, so a negative length also becomes 4. A shorter length is honoured and
	// gets only the first bytes of the int.
	if (static_cast<unsigned int>(len) > sizeof(int))
		len = sizeof(int);
	if (put_user(len, optlen))
		return -EFAULT;
	if (copy_to_user(optval, &val, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}

int tcp_getsockopt(sock *sk, int level, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	if (level != IPPROTO_TCP) {
		const inet_csk_af_ops *af = inet_csk(sk)->af_ops;
		return af ? af->getsockopt(sk, level, optname, optval, optlen)
			  : ip_getsockopt(sk, level, optname, optval, optlen);
	}
	return tcp_getsockopt_tcp_level(sk, optname, optval, optlen);
}

void tcp_get_info(sock *sk, tcp_opt_info_record *info)
{
	const tcp_socket *tp = tcp_sk(sk);
	const inet_conn_sock *icsk = inet_csk(sk);
	// The record is copied to user space as raw bytes, so padding and fields not set below must
	// read as zero. The option bits are also only ever added to this zero.
	memset(info, 0, sizeof(*info));

	info->state = sk->state;
	info->ca_state = icsk->ca_state;
	info->retransmits = icsk->retransmits;
	info->probes = icsk->probes_out;
	info->backoff = icsk->backoff;

	if (tp->rx_opt.ts_enabled)
		info->options |= TCPI_OPT_TIMESTAMPS;
	if (tp->rx_opt.sack_mode & TCP_SACK_SEEN)
		info->options |= TCPI_OPT_SACK;
	if (tp->rx_opt.wscale_enabled) {
		info->options |= TCPI_OPT_WSCALE;
		// Two 4-bit shifts share the byte, sending in the low half: send 7 and receive 8 give
		// 0x87.
		info->wscales = static_cast<u8>(tp->rx_opt.snd_wscale | tp->rx_opt.rcv_wscale << 4);
	}
	if (tp->ecn_state & TCP_ECN_OK)
		info->options |= TCPI_OPT_ECN;
	if (tp->ecn_state & TCP_ECN_SEEN)
		info->options |= TCPI_OPT_ECN_SEEN;
	if (tp->syn_data_was_acked)
		info->options |= TCPI_OPT_SYN_DATA;

	info->rto_us = jiffies_to_usecs(icsk->rto);
	info->ato_us = jiffies_to_usecs(icsk->ack.ato);
	info->snd_mss = tp->cached_mss;
	info->rcv_mss = icsk->ack.rcv_mss;

	// A listener has no segments in flight, so these two fields carry its accept queue instead:
	// the current length and the limit.
	if (sk->state == TCP_LISTEN) {
		info->unacked = sk->accept_queued;
		info->sacked = sk->accept_limit;
	} else {
		info->unacked = tp->unacked_segs;
		info->sacked = tp->sacked_segs;
	}
	info->lost = tp->lost_segs;
	info->retrans = tp->retrans_segs;
	info->fackets = tp->fack_segs;

	info->last_data_sent_ms = ticks_since(tp->last_send_time);
	info->last_data_recv_ms = ticks_since(icsk->ack.lrcvtime);
	info->last_ack_recv_ms = ticks_since(tp->last_ack_time);

	info->pmtu = icsk->pmtu_cookie;
	info->rcv_ssthresh = tp->rcv_window_threshold;
	// The smoothed round trip is kept times 8 and its deviation times 4, so a stored 80000 is
	// reported as 10000 microseconds.
	info->rtt_us = tp->srtt_x8_us >> 3;
	info->rttvar_us = tp->rtt_mdev_x4_us >> 2;
	info->snd_ssthresh = tp->ssthresh;
	info->snd_cwnd = tp->cwnd;
	info->advmss = tp->adv_mss;
	info->reordering = tp->reordering;
	// This estimate is also scaled by 8, but in ticks. Converting before the shift keeps the
	// fraction: a stored 12 is one and a half ticks, which shifting first would cut to one.
	info->rcv_rtt_us = jiffies_to_usecs(tp->rcv_rtt_estimate.rtt) >> 3;
	info->rcv_space = static_cast<u32>(tp->rcv_space.space);
	info->total_retrans = tp->retrans_total;

	// All ones means no limit. It is widened by hand, since a plain conversion to 64 bits would
	// show 4294967295 as if it were a real rate.
	info->pacing_rate = sk->pace_rate == ~0u ? ~0ull : sk->pace_rate;
	info->max_pacing_rate = sk->pace_rate_max == ~0u ? ~0ull : sk->pace_rate_max;

	// Whole on a 32-bit core only with interrupts off.
	unsigned long flags = arch_local_irq_save();
	info->bytes_acked = tp->acked_bytes_total;
	info->bytes_received = tp->rcvd_bytes_total;
	arch_local_irq_restore(flags);
}

// The listener's Fast Open queue, made on first use, limited to limit
// pending children; the server key is drawn first if none exists yet.
int tcp_fastopen_queue_setup(sock *sk, int limit)
{
	request_sock_queue *queue = &inet_csk(sk)->accept_queue;
	tcp_fastopen_ensure_random_key(true);
	// A later call keeps the existing queue and its contents and changes only the limit. The
	// destructor is installed only once the allocation has succeeded.
	if (!queue->fastopen) {
		queue->fastopen = static_cast<fastopen_queue *>(kzalloc(sizeof(fastopen_queue), sk->alloc_flags));
		if (!queue->fastopen)
			return -ENOMEM;
		sk->on_destroy = tcp_sock_destructor;
	}
	queue->fastopen->pending_limit = limit;
	return 0;
}

// listen() on a socket without a Fast Open queue while the server side is
// on: the settings alone may give it one (bit 0x400: as long as the
// backlog; 0x800: as long as the setting's upper half says), and the key
// is drawn so that cookies can be made.
int tcp_fastopen_listen_setup(sock *sk, int backlog)
{
	int setting = sysctl_tcp_fastopen;
	// A queue made earlier through the socket option stays as it is, its limit included; the
	// backlog does not override it.
	if (!(setting & TFO_SERVER_ENABLE) || inet_csk(sk)->accept_queue.fastopen)
		return 0;
	// When both bits are set the backlog wins, because it is tested first.
	if (setting & TFO_SERVER_WO_SOCKOPT1)
		return tcp_fastopen_queue_setup(sk, backlog);
	// With 0x0010 in the upper half the limit is 16. The unsigned cast makes the shift bring in
	// zeros, so a setting with its top bit set does not become a negative limit.
	if (setting & TFO_SERVER_WO_SOCKOPT2)
		return tcp_fastopen_queue_setup(sk, static_cast<int>(static_cast<unsigned int>(setting) >> 16));
	tcp_fastopen_ensure_random_key(true);
	return 0;
}

}  // namespace quarn
