// The socket-level options (level SOL_SOCKET), the same for every family:
// setting and reading them on the sock and its socket.
#include "atomic_rmw.h"
#include "capability.h"
#include "cred.h"
#include "errno.h"
#include "jiffies.h"
#include "net/dst.h"
#include "net/netdevice.h"
#include "net/sock.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "pid.h"
#include "printk.h"
#include "string.h"
#include "task.h"
#include "uaccess.h"

namespace quarn {

// The classic filters of a sock (the filter code's).
int sk_attach_filter(const void *fprog, sock *sk);
int sk_attach_prog_fd(int fd, sock *sk);
int sk_detach_filter(sock *sk);
int sk_get_filter_copy(sock *sk, user_ptr<void> ubuf, unsigned int len);

namespace {

constexpr int SO_DEBUG = 0x0001;
constexpr int SO_REUSEADDR = 0x0004;
constexpr int SO_KEEPALIVE = 0x0008;
constexpr int SO_DONTROUTE = 0x0010;
constexpr int SO_BROADCAST = 0x0020;
constexpr int SO_LINGER = 0x0080;
constexpr int SO_OOBINLINE = 0x0100;
constexpr int SO_REUSE_PORT = 0x0200;
constexpr int SO_SNDBUF = 0x1001;
constexpr int SO_RCVBUF = 0x1002;
constexpr int SO_SNDLOWAT = 0x1003;
constexpr int SO_RCVLOWAT = 0x1004;
constexpr int SO_SNDTIMEO = 0x1005;
constexpr int SO_RCVTIMEO = 0x1006;
constexpr int SO_ERROR = 0x1007;
constexpr int SO_TYPE = 0x1008;
constexpr int SO_ACCEPTCONN = 0x1009;
constexpr int SO_PROTOCOL_NUMBER = 0x1028;
constexpr int SO_DOMAIN_FAMILY = 0x1029;
constexpr int SO_NO_CHECKSUM = 11;
constexpr int SO_QUEUE_PRIORITY = 12;
constexpr int SO_BSDCOMPAT = 14;
constexpr int SO_PASS_CREDENTIALS = 17;
constexpr int SO_PEER_CREDENTIALS = 18;
constexpr int SO_BIND_DEVICE = 25;
constexpr int SO_ATTACH_CLASSIC_FILTER = 26;
constexpr int SO_DETACH_ANY_FILTER = 27;
constexpr int SO_PEER_ADDRESS = 28;
constexpr int SO_RECV_TIMESTAMP = 29;
constexpr int SO_SNDBUF_FORCED = 31;
constexpr int SO_RCVBUF_FORCED = 33;
constexpr int SO_PASS_SECURITY = 34;
constexpr int SO_RECV_TIMESTAMP_NS = 35;
constexpr int SO_PACKET_MARK = 36;
constexpr int SO_TIMESTAMPING_FLAGS = 37;
constexpr int SO_RECV_DROP_COUNT = 40;
constexpr int SO_WIFI_ACK_STATUS = 41;
constexpr int SO_PEEK_OFFSET = 42;
constexpr int SO_NO_FCS_APPEND = 43;
constexpr int SO_FILTER_LOCK = 44;
constexpr int SO_SELECT_ERROR_QUEUE = 45;
constexpr int SO_BUSY_POLL_USEC = 46;
constexpr int SO_PACING_RATE_MAX = 47;
constexpr int SO_FILTER_EXTENSIONS = 48;
constexpr int SO_INCOMING_PROCESSOR = 49;
constexpr int SO_ATTACH_PROGRAM = 50;

constexpr int JIFFIES_PER_SECOND = 250;
constexpr long FOREVER = 0x7FFFFFFF;

struct user_linger {
	int l_onoff;
	int l_linger;
};
struct user_timeval {
	int tv_sec;
	int tv_usec;
};

void set_flag_to(sock *sk, unsigned int flag, bool on)
{
	if (on)
		sock_set_flag(sk, flag);
	else
		sock_reset_flag(sk, flag);
}

// A TCP sock (a raw socket of protocol 6 is not one).
bool is_tcp(const sock *sk)
{
	return sk->family == AF_INET && sk->type == SOCK_STREAM && sk->protocol == IPPROTO_TCP;
}

int sock_set_timeout(long *timeo, user_ptr<const void> optval, unsigned int optlen)
{
	if (optlen < sizeof(user_timeval))
		return -EINVAL;
	user_timeval tv;
	if (copy_from_user(&tv, optval.cast<const user_timeval>(), sizeof(tv)))
		return -EFAULT;
	if (tv.tv_usec < 0 || tv.tv_usec >= 1000000)
		return -EDOM;
	if (tv.tv_sec < 0) {
		static int warned;
		*timeo = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			pr_info("sock: %s: `%s' (pid %d) tries to set negative timeout\n", "sock_set_timeout",
				get_current()->comm, task_pid_nr(get_current()));
		}
		return 0;
	}
	*timeo = FOREVER;
	if (tv.tv_sec == 0 && tv.tv_usec == 0)
		return 0;
	if (tv.tv_sec < 8589933)
		*timeo = tv.tv_sec * JIFFIES_PER_SECOND + (tv.tv_usec + 3999) / 4000;
	return 0;
}

void sock_warn_obsolete_bsdism(const char *name)
{
	static int warned;
	static char warncomm[TASK_COMM_LEN];
	const char *comm = get_current()->comm;
	if (strcmp(warncomm, comm) && warned < 5) {
		strlcpy(warncomm, comm, sizeof(warncomm));
		pr_warn("sock: process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

int sock_bind_device(sock *sk, user_ptr<const void> optval, int optlen)
{
	net *ns = sock_net(sk);
	if (!ns_capable(ns->owner_userns, CAP_NET_RAW))
		return -EPERM;
	if (optlen < 0)
		return -EINVAL;
	char devname[IFNAMSIZ] = {};
	if (optlen > static_cast<int>(IFNAMSIZ) - 1)
		optlen = IFNAMSIZ - 1;
	if (copy_from_user(devname, optval.cast<const char>(), static_cast<size_t>(optlen)))
		return -EFAULT;
	int index = 0;
	if (devname[0]) {
		rcu_read_lock();
		net_device *dev = dev_get_by_name_rcu(ns, devname);
		if (dev)
			index = dev->ifindex;
		rcu_read_unlock();
		if (!index)
			return -ENODEV;
	}
	lock_sock(sk);
	sk->bound_ifindex = index;
	if (sk->route_cache) {
		dst_release(sk->route_cache);
		sk->route_cache = nullptr;
	}
	sk_tx_queue_set(sk, -1);
	release_sock(sk);
	return 0;
}

void sock_set_sndbuf(sock *sk, int val)
{
	if (val > 0x3FFFFFFF)
		val = 0x3FFFFFFF;
	sk->user_set |= SOCK_SNDBUF_LOCK;
	sk->snd_limit = val < 0 ? SOCK_MIN_SNDBUF : (2 * val > SOCK_MIN_SNDBUF ? 2 * val : SOCK_MIN_SNDBUF);
	sk->on_write_space(sk);
}

void sock_set_rcvbuf(sock *sk, int val)
{
	if (val > 0x3FFFFFFF)
		val = 0x3FFFFFFF;
	sk->user_set |= SOCK_RCVBUF_LOCK;
	sk->rcv_limit = val < 0 ? SOCK_MIN_RCVBUF : (2 * val > SOCK_MIN_RCVBUF ? 2 * val : SOCK_MIN_RCVBUF);
}

int sock_apply_option(socket *so, sock *sk, int optname, int val, user_ptr<const void> optval, unsigned int optlen)
{
	bool on = val != 0;
	user_namespace *ns_owner = sock_net(sk)->owner_userns;
	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			return -EACCES;
		set_flag_to(sk, SOCK_DEBUG, on);
		return 0;
	case SO_REUSEADDR:
		sk->reuse = on;
		return 0;
	case SO_REUSE_PORT:
		sk->reuse_port = on;
		return 0;
	case SO_DONTROUTE:
		set_flag_to(sk, SOCK_LOCAL_ROUTE, on);
		return 0;
	case SO_BROADCAST:
		set_flag_to(sk, SOCK_BROADCAST, on);
		return 0;
	case SO_OOBINLINE:
		set_flag_to(sk, SOCK_URGENT_INLINE, on);
		return 0;
	case SO_SNDBUF:
		if (static_cast<unsigned int>(val) > static_cast<unsigned int>(sysctl_wmem_max))
			val = sysctl_wmem_max;
		sock_set_sndbuf(sk, val);
		return 0;
	case SO_SNDBUF_FORCED:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		sock_set_sndbuf(sk, val);
		return 0;
	case SO_RCVBUF:
		if (static_cast<unsigned int>(val) > static_cast<unsigned int>(sysctl_rmem_max))
			val = sysctl_rmem_max;
		sock_set_rcvbuf(sk, val);
		return 0;
	case SO_RCVBUF_FORCED:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		sock_set_rcvbuf(sk, val);
		return 0;
	case SO_KEEPALIVE:
		// A TCP connection's timer starts or stops with the option, before
		// the flag changes (the timer starts only when it was off).
		if (is_tcp(sk))
			tcp_toggle_keepalive_timer(sk, on);
		set_flag_to(sk, SOCK_KEEPALIVE, on);
		return 0;
	case SO_NO_CHECKSUM:
		sk->no_tx_csum = on;
		return 0;
	case SO_QUEUE_PRIORITY:
		if ((val < 0 || val > 6) && !ns_capable(ns_owner, CAP_NET_ADMIN))
			return -EPERM;
		sk->priority = static_cast<u32>(val);
		return 0;
	case SO_LINGER: {
		if (optlen < sizeof(user_linger))
			return -EINVAL;
		user_linger ling;
		if (copy_from_user(&ling, optval.cast<const user_linger>(), sizeof(ling)))
			return -EFAULT;
		if (!ling.l_onoff) {
			sock_reset_flag(sk, SOCK_LINGER);
			return 0;
		}
		if (static_cast<unsigned int>(ling.l_linger) >= 8589934u)
			sk->linger_jiffies = static_cast<u32>(FOREVER);
		else
			sk->linger_jiffies = static_cast<u32>(ling.l_linger) * JIFFIES_PER_SECOND;
		sock_set_flag(sk, SOCK_LINGER);
		return 0;
	}
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		return 0;
	case SO_PASS_CREDENTIALS:
		if (on)
			set_bit(SOCKET_PASS_CREDENTIALS, &so->flags);
		else
			clear_bit(SOCKET_PASS_CREDENTIALS, &so->flags);
		return 0;
	case SO_PASS_SECURITY:
		if (on)
			set_bit(SOCKET_PASS_SECURITY, &so->flags);
		else
			clear_bit(SOCKET_PASS_SECURITY, &so->flags);
		return 0;
	case SO_RECV_TIMESTAMP:
	case SO_RECV_TIMESTAMP_NS:
		if (on) {
			set_flag_to(sk, SOCK_RCV_TIMESTAMP_NS, optname == SO_RECV_TIMESTAMP_NS);
			sock_set_flag(sk, SOCK_RCV_TIMESTAMP);
			sock_timestamp_enable(sk, SOCK_TIMESTAMP);
		} else {
			sock_reset_flag(sk, SOCK_RCV_TIMESTAMP);
			sock_reset_flag(sk, SOCK_RCV_TIMESTAMP_NS);
		}
		return 0;
	case SO_TIMESTAMPING_FLAGS:
		if (val & ~0xFFF)
			return -EINVAL;
		if ((val & SOF_TIMESTAMPING_OPT_ID) && !(sk->ts_flags & SOF_TIMESTAMPING_OPT_ID)) {
			// TCP's identifiers count bytes from the first one not yet
			// acknowledged, which only a connection has.
			if (is_tcp(sk)) {
				if (sk->state != TCP_ESTABLISHED)
					return -EINVAL;
				sk->ts_next_key = tcp_sk(sk)->snd_una;
			} else {
				sk->ts_next_key = 0;
			}
		}
		sk->ts_flags = static_cast<u16>(val);
		if (val & SOF_TIMESTAMPING_RX_SOFTWARE) {
			sock_timestamp_enable(sk, SOCK_SW_RX_STAMPING);
		} else if (sock_flag(sk, SOCK_SW_RX_STAMPING)) {
			sock_reset_flag(sk, SOCK_SW_RX_STAMPING);
			if (!sock_flag(sk, SOCK_TIMESTAMP))
				net_disable_timestamp();
		}
		return 0;
	case SO_RCVLOWAT:
		sk->rcv_lowat = val < 0 ? 0x7FFFFFFF : (val ? val : 1);
		return 0;
	case SO_RCVTIMEO:
		return sock_set_timeout(&sk->rcv_timeout, optval, optlen);
	case SO_SNDTIMEO:
		return sock_set_timeout(&sk->snd_timeout, optval, optlen);
	case SO_ATTACH_CLASSIC_FILTER: {
		if (optlen != 8)
			return -EINVAL;
		u8 prog[8];
		if (copy_from_user(prog, optval.cast<const u8>(), sizeof(prog)))
			return -EFAULT;
		return sk_attach_filter(prog, sk);
	}
	case SO_ATTACH_PROGRAM:
		if (optlen != sizeof(int))
			return -EINVAL;
		return sk_attach_prog_fd(val, sk);
	case SO_DETACH_ANY_FILTER:
		return sk_detach_filter(sk);
	case SO_FILTER_LOCK:
		if (sock_flag(sk, SOCK_FILTER_LOCKED) && !val)
			return -EPERM;
		set_flag_to(sk, SOCK_FILTER_LOCKED, on);
		return 0;
	case SO_PACKET_MARK:
		if (!ns_capable(ns_owner, CAP_NET_ADMIN))
			return -EPERM;
		sk->mark = static_cast<u32>(val);
		return 0;
	case SO_RECV_DROP_COUNT:
		set_flag_to(sk, SOCK_RX_QUEUE_OVERFLOW, on);
		return 0;
	case SO_WIFI_ACK_STATUS:
		set_flag_to(sk, SOCK_WIFI_STATUS, on);
		return 0;
	case SO_NO_FCS_APPEND:
		set_flag_to(sk, SOCK_NO_FCS, on);
		return 0;
	case SO_SELECT_ERROR_QUEUE:
		set_flag_to(sk, SOCK_ERROR_QUEUE_WAKES, on);
		return 0;
	case SO_PEEK_OFFSET:
		if (!so->call_ops->set_peek_off)
			return -EOPNOTSUPP;
		return so->call_ops->set_peek_off(sk, val);
	case SO_BUSY_POLL_USEC:
		if (static_cast<unsigned int>(val) > sk->busy_poll_usec && !capable(CAP_NET_ADMIN))
			return -EPERM;
		if (val < 0)
			return -EINVAL;
		sk->busy_poll_usec = static_cast<u32>(val);
		return 0;
	case SO_PACING_RATE_MAX:
		sk->pace_rate_max = static_cast<u32>(val);
		if (sk->pace_rate > static_cast<u32>(val))
			sk->pace_rate = static_cast<u32>(val);
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

// A timeout as the user reads it: forever is 0 s 0 us.
user_timeval timeout_to_user(long timeo)
{
	if (timeo == FOREVER || timeo == MAX_SCHEDULE_TIMEOUT)
		return {0, 0};
	return {static_cast<int>(timeo / JIFFIES_PER_SECOND),
		static_cast<int>((timeo % JIFFIES_PER_SECOND) * 1000000 / JIFFIES_PER_SECOND)};
}

}  // namespace

int sock_setsockopt(socket *so, int, int optname, user_ptr<const void> optval, unsigned int optlen)
{
	sock *sk = so->sk;
	if (optname == SO_BIND_DEVICE)
		return sock_bind_device(sk, optval, static_cast<int>(optlen));
	if (optlen < sizeof(int))
		return -EINVAL;
	int val;
	if (get_user(val, optval.cast<const int>()))
		return -EFAULT;
	lock_sock(sk);
	int ret = sock_apply_option(so, sk, optname, val, optval, optlen);
	release_sock(sk);
	return ret;
}

int sock_get_option(socket *so, int, int optname, user_ptr<void> optval, user_ptr<int> optlen)
{
	sock *sk = so->sk;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	union {
		int val;
		user_linger ling;
		user_timeval tm;
	} v;
	memset(&v, 0, sizeof(v));
	int lv = sizeof(int);
	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SOCK_DEBUG);
		break;
	case SO_KEEPALIVE:
		v.val = sock_flag(sk, SOCK_KEEPALIVE);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SOCK_LOCAL_ROUTE);
		break;
	case SO_BROADCAST:
		v.val = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_OOBINLINE:
		v.val = sock_flag(sk, SOCK_URGENT_INLINE);
		break;
	case SO_RECV_TIMESTAMP_NS:
		v.val = sock_flag(sk, SOCK_RCV_TIMESTAMP_NS);
		break;
	case SO_RECV_DROP_COUNT:
		v.val = sock_flag(sk, SOCK_RX_QUEUE_OVERFLOW);
		break;
	case SO_WIFI_ACK_STATUS:
		v.val = sock_flag(sk, SOCK_WIFI_STATUS);
		break;
	case SO_NO_FCS_APPEND:
		v.val = sock_flag(sk, SOCK_NO_FCS);
		break;
	case SO_FILTER_LOCK:
		v.val = sock_flag(sk, SOCK_FILTER_LOCKED);
		break;
	case SO_SELECT_ERROR_QUEUE:
		v.val = sock_flag(sk, SOCK_ERROR_QUEUE_WAKES);
		break;
	case SO_PASS_CREDENTIALS:
		v.val = test_bit(SOCKET_PASS_CREDENTIALS, &so->flags) ? 1 : 0;
		break;
	case SO_PASS_SECURITY:
		v.val = test_bit(SOCKET_PASS_SECURITY, &so->flags) ? 1 : 0;
		break;
	case SO_RECV_TIMESTAMP:
		v.val = sock_flag(sk, SOCK_RCV_TIMESTAMP) && !sock_flag(sk, SOCK_RCV_TIMESTAMP_NS);
		break;
	case SO_REUSEADDR:
		v.val = sk->reuse;
		break;
	case SO_REUSE_PORT:
		v.val = sk->reuse_port;
		break;
	case SO_SNDBUF:
		v.val = sk->snd_limit;
		break;
	case SO_RCVBUF:
		v.val = sk->rcv_limit;
		break;
	case SO_RCVLOWAT:
		v.val = sk->rcv_lowat;
		break;
	case SO_TYPE:
		v.val = sk->type;
		break;
	case SO_PROTOCOL_NUMBER:
		v.val = sk->protocol;
		break;
	case SO_DOMAIN_FAMILY:
		v.val = sk->family;
		break;
	case SO_NO_CHECKSUM:
		v.val = sk->no_tx_csum;
		break;
	case SO_QUEUE_PRIORITY:
		v.val = static_cast<int>(sk->priority);
		break;
	case SO_PACKET_MARK:
		v.val = static_cast<int>(sk->mark);
		break;
	case SO_TIMESTAMPING_FLAGS:
		v.val = sk->ts_flags;
		break;
	case SO_BUSY_POLL_USEC:
		v.val = static_cast<int>(sk->busy_poll_usec);
		break;
	case SO_PACING_RATE_MAX:
		v.val = static_cast<int>(sk->pace_rate_max);
		break;
	case SO_INCOMING_PROCESSOR:
		v.val = sk->last_rx_cpu;
		break;
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_ACCEPTCONN:
		v.val = sk->state == TCP_LISTEN;
		break;
	case SO_FILTER_EXTENSIONS:
		v.val = 64;
		break;
	case SO_ERROR:
		v.val = -sock_error(sk);
		if (!v.val)
			v.val = rmw_exchange(&sk->soft_error, 0, __ATOMIC_RELAXED);
		break;
	case SO_LINGER:
		lv = sizeof(v.ling);
		v.ling.l_onoff = sock_flag(sk, SOCK_LINGER);
		v.ling.l_linger = static_cast<int>(sk->linger_jiffies / JIFFIES_PER_SECOND);
		break;
	case SO_SNDTIMEO:
		lv = sizeof(v.tm);
		v.tm = timeout_to_user(sk->snd_timeout);
		break;
	case SO_RCVTIMEO:
		lv = sizeof(v.tm);
		v.tm = timeout_to_user(sk->rcv_timeout);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		break;
	case SO_PEEK_OFFSET:
		if (!so->call_ops->set_peek_off)
			return -EOPNOTSUPP;
		v.val = sk->peek_offset;
		break;
	case SO_PEER_CREDENTIALS: {
		u32 cred[3] = {static_cast<u32>(sk->peer_pid ? pid_vnr(sk->peer_pid) : 0), INVALID_UID, INVALID_UID};
		if (sk->peer_creds) {
			cred[1] = from_kuid_munged(sk->peer_creds->euid);
			cred[2] = from_kgid_munged(sk->peer_creds->egid);
		}
		if (len > static_cast<int>(sizeof(cred)))
			len = sizeof(cred);
		if (copy_to_user(optval, cred, static_cast<size_t>(len)))
			return -EFAULT;
		return put_user(len, optlen) ? -EFAULT : 0;
	}
	case SO_PEER_ADDRESS: {
		char address[MAX_SOCK_ADDR];
		int alen;
		if (so->call_ops->getname(so, address, &alen, 2) < 0)
			return -ENOTCONN;
		if (alen < len)
			return -EINVAL;
		if (copy_to_user(optval, address, static_cast<size_t>(len)))
			return -EFAULT;
		return put_user(len, optlen) ? -EFAULT : 0;
	}
	case SO_BIND_DEVICE: {
		if (!sk->bound_ifindex)
			return put_user(0, optlen) ? -EFAULT : 0;
		if (len < static_cast<int>(IFNAMSIZ))
			return -EINVAL;
		char devname[IFNAMSIZ];
		rcu_read_lock();
		net_device *dev = dev_get_by_index_rcu(sock_net(sk), sk->bound_ifindex);
		if (dev)
			strlcpy(devname, dev->name, sizeof(devname));
		rcu_read_unlock();
		if (!dev)
			return -ENODEV;
		len = static_cast<int>(strlen(devname)) + 1;
		if (copy_to_user(optval, devname, static_cast<size_t>(len)))
			return -EFAULT;
		return put_user(len, optlen) ? -EFAULT : 0;
	}
	case SO_ATTACH_CLASSIC_FILTER: {
		int ret = sk_get_filter_copy(sk, optval, static_cast<unsigned int>(len));
		if (ret < 0)
			return ret;
		return put_user(ret, optlen) ? -EFAULT : 0;
	}
	default:
		return -ENOPROTOOPT;
	}
	if (len > lv)
		len = lv;
	if (copy_to_user(optval, &v, static_cast<size_t>(len)))
		return -EFAULT;
	return put_user(len, optlen) ? -EFAULT : 0;
}

}  // namespace quarn
