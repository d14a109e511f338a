// TCP as user space drives it: the socket options and the connection
// information record, reading from the receive queue (FIN once, urgent
// data out of band, peeking, waiting for all), and writing into the write
// queue with the pushes it asks of the output engine (recorded here).
#include "../fs/host_first.h"
#include "net_test.h"

#include <string>
#include <vector>

#include "file.h"
#include "net/inet_sock.h"
#include "net/netdevice.h"
#include "net/ipv4_sysctl.h"
#include "net/socket.h"
#include "net/tcp.h"
#include "slab.h"
#include "sock_env.h"

using namespace quarn;
using namespace net_test;

namespace {

// One recorded request to the output engine. The record is taken at the moment of the call,
// because the write queue keeps growing afterwards: in a 3000-byte write the tail is 1448 bytes
// long at an early push and 104 bytes long when the call returns.
struct push_call {
	unsigned int mss;
	// The nagle argument as passed; for tcp_push_one_segment, which has none, record_push() is
	// handed 0.
	int nagle;
	bool one;  // tcp_push_one_segment
	u32 tail_len;
	bool tail_psh;
};
std::vector<push_call> pushes;
int acks_sent;

// Shared by both push fakes. An empty write queue has no tail and is recorded as length 0 without
// PSH, so the tail is tested before its control block is read.
void record_push(sock *sk, unsigned int mss, int nagle, bool one)
{
	skbuff *tail = tcp_write_queue_tail(sk);
	pushes.push_back({mss, nagle, one, tail ? tail->len : 0, tail && (tcp_skb_cb(tail)->tcp_flags & TCPHDR_PSH)});
}

}  // namespace

// The output engine, window and connection services as this test sees
// them: pushes and ACKs are recorded, nothing is sent.
namespace quarn {
unsigned long get_seconds() { return 1000000; }
int __request_module(bool, const char *, ...) { return -ENOENT; }
// The fakes for the send MSS return the cached value unchanged, so a test picks its segment size
// by setting cached_mss; established() sets 1448.
unsigned int tcp_current_send_mss(sock *sk) { return tcp_sk(sk)->cached_mss; }
// Recording without sending leaves the buffers on the write queue and the send head where it was,
// which is what lets the tests inspect the queue after a write.
void tcp_push_pending(sock *sk, unsigned int mss, int nagle) { record_push(sk, mss, nagle, false); }
void tcp_push_one_segment(sock *sk, unsigned int mss) { record_push(sk, mss, 0, true); }
void tcp_send_ack(sock *, u32) { acks_sent++; }
void tcp_repair_window_probe(sock *) {}
unsigned int tcp_sync_mss(sock *sk, u32) { return tcp_sk(sk)->cached_mss; }
int inet_recv_errqueue(sock *, kernel_msghdr *, int, int *) { return -EAGAIN; }
int __inet_stream_connect(socket *, void *, int, int) { return -EINPROGRESS; }
int ip_setsockopt(sock *, int, int, user_ptr<const void>, unsigned int) { return -ENOPROTOOPT; }
int ip_getsockopt(sock *, int, int, user_ptr<void>, user_ptr<int>) { return -ENOPROTOOPT; }
void tcp_fastopen_ensure_random_key(bool) {}
int tcp_repair_rcv_queue_fill(sock *, kernel_msghdr *, size_t) { return -ENOMEM; }
u8 __sock_tx_timestamp(const sock *, u8 *tx_flags) { return *tx_flags; }

// The net.ipv4 settings at their boot defaults, and the counters.
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_fin_timeout = 60 * HZ;
int sysctl_tcp_fack = 1;
int sysctl_tcp_fastopen = 1;
int sysctl_tcp_low_latency = 0;
int sysctl_tcp_autocorking = 1;
// The counters have static storage and are not reset by open(), so they add up over the whole run.
u32 fake_tcp_mib[tcp_mib_count];
ipv4_mib fake_mib = {fake_tcp_mib, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
ipv4_mib *ipv4_mib_of(net *) { return &fake_mib; }
void snmp_inc_stats(u32 *set, unsigned int index) { set[index]++; }
// 4000 microseconds to a jiffy, that is 250 jiffies to a second.
unsigned int jiffies_to_usecs(unsigned long j) { return static_cast<unsigned int>(j * 4000); }

// User memory is kernel memory here.
int __get_user_4(u32 *value, uintptr_t addr)
{
	// The address is read directly and success is always reported, so no test here can provoke a
	// fault through this path.
	memcpy(value, reinterpret_cast<const void *>(addr), 4);
	return 0;
}
// Returns the length without the terminator, or count when no terminator was met within count
// bytes; dst is then left unterminated. With "reno" and a count of 4 it copies four letters and
// returns 4.
long strncpy_from_user(char *dst, user_ptr<const char> src, long count)
{
	const char *s = reinterpret_cast<const char *>(src.addr);
	for (long i = 0; i < count; i++) {
		dst[i] = s[i];
		if (!s[i])
			return i;
	}
	return count;
}
}  // namespace quarn

namespace {

// A restricted control: only the network administrator may pick it.
tcp_congestion_control_ops restricted_ca = [] {
	tcp_congestion_control_ops ops{};
	ops.ssthresh = tcp_reno_ssthresh;
	ops.cong_avoid = tcp_reno_cong_avoid;
	const char name[] = "restricted";
	memcpy(ops.name, name, sizeof(name));
	return ops;
}();

// The object size is that of a whole tcp_socket, since the tests go on to use the socket through
// tcp_sk() and inet_csk().
proto tcp_test_prot = [] {
	proto p{};
	p.object_size = sizeof(tcp_socket);
	const char name[] = "TCP";
	memcpy(p.name, name, sizeof(name));
	return p;
}();

struct TcpUser : Fixture {
	socket *so = nullptr;
	sock *sk = nullptr;
	tcp_socket *tp = nullptr;

	void SetUp() override
	{
		Fixture::SetUp();
		// Static, because each test gets a new fixture object while the registrations last for the
		// whole process. It is set after both registrations succeeded.
		static bool registered;
		if (!registered) {
			ASSERT_EQ(0, tcp_register_congestion_control(&tcp_reno));
			ASSERT_EQ(0, tcp_register_congestion_control(&restricted_ca));
			registered = true;
		}
		// The socket is opened after the base fixture is up, and TearDown() closes it before the
		// base fixture goes down.
		open();
	}
	void TearDown() override
	{
		close();
		Fixture::TearDown();
	}
	// A fresh CLOSED socket of the test protocol, and its end.
	void open()
	{
		// The recorders are globals, so a reopened socket would otherwise start with the pushes
		// and ACKs of the one before it.
		pushes.clear();
		acks_sent = 0;
		so = sock_env::make_socket(SOCK_STREAM);
		sk = sock_env::make_sock(&tcp_test_prot, so);
		tp = tcp_sk(sk);
		tcp_init_sock_fields(tp);
		// The congestion control is put in place by hand, so a fresh socket starts on reno
		// whatever an earlier test selected.
		inet_csk(sk)->ca_ops = &tcp_reno;
	}
	// Releases what a test may have left on the socket, then the socket itself. The queues, the
	// page and the fast open queue are reached through sk, so sk_free() has to come after them. A
	// test may call close() and open() in the middle, as long as a socket is open again when
	// TearDown() runs.
	void close()
	{
		skb_queue_purge(&sk->receive_queue);
		while (skbuff *skb = __skb_dequeue(&sk->write_queue))
			__kfree_skb(skb);
		// The send head pointed into the write queue that was just emptied.
		sk->unsent_head = nullptr;
		// Sending may leave a partly used page on the socket; its reference is dropped here and
		// the pointer cleared so that it cannot be dropped twice.
		if (sk->frag.pg)
			put_page(sk->frag.pg);
		sk->frag.pg = nullptr;
		// Null unless a test set the fast open option; kfree() accepts null.
		kfree(inet_csk(sk)->accept_queue.fastopen);
		inet_csk(sk)->accept_queue.fastopen = nullptr;  // the destructor frees it otherwise
		sk_free(sk);
		sock_env::free_socket(so);
	}

	// ---- Options ----
	int set_int(int opt, int val) { return tcp_setsockopt(sk, IPPROTO_TCP, opt, ptr(&val), sizeof(val)); }
	// len goes in as the room available and comes back as the length written, so it needs an
	// address of its own. The value arrives through val, the result of the call is returned.
	int get_int(int opt, int *val)
	{
		int len = sizeof(*val);
		return tcp_getsockopt(sk, IPPROTO_TCP, opt, uptr(val), uptr(&len));
	}
	int read_int(int opt)
	{
		// A value that no option read through here is expected to have, so a call that reports
		// success without writing shows up in the caller's comparison.
		int v = -12345;
		EXPECT_EQ(0, get_int(opt, &v)) << "option " << opt;
		return v;
	}
	// Wraps a plain pointer in the user-pointer type through its integer address. This works
	// because the copy routines of this program treat such an address as ordinary memory.
	template <typename T>
	static user_ptr<const void> ptr(const T *p)
	{
		return user_ptr<const void>(reinterpret_cast<uintptr_t>(p));
	}
	template <typename T>
	static user_ptr<T> uptr(T *p)
	{
		return user_ptr<T>(reinterpret_cast<uintptr_t>(p));
	}

	// ---- The receive queue: a segment of text at seq, with flags ----
	u32 isn = 1000;
	// Puts the socket into the connected state by assignment, without a handshake. Both directions
	// start empty: rcv_nxt equals read_seq at 1000, so there is nothing to read, and the three
	// send sequences equal 5000, so nothing is queued or in flight. Tests that change single
	// fields do so after this call, which would overwrite them.
	void established()
	{
		sk->state = TCP_ESTABLISHED;
		tp->rcv_nxt = tp->read_seq = isn;
		tp->queue_end_seq = tp->snd_nxt = tp->snd_una = 5000;
		tp->cached_mss = 1448;
		// Half of this window is far more than the 3000 bytes the tests write at a time, so no
		// push is forced inside a write unless a test lowers it.
		tp->max_peer_window = 65535;
		tp->last_push_seq = tp->queue_end_seq;
	}
	// Queues a segment as the input path would have left it. It starts at rcv_nxt and then
	// advances rcv_nxt, so successive calls form a stream without gaps or overlaps.
	void arrive(const std::string &text, u8 flags = 0)
	{
		skbuff *skb = alloc_skb(static_cast<unsigned int>(text.size()) + 1, GFP_KERNEL);
		memcpy(skb_put(skb, static_cast<unsigned int>(text.size())), text.data(), text.size());
		tcp_skb_control *tcb = tcp_skb_cb(skb);
		tcb->seq = tp->rcv_nxt;
		// A FIN takes one sequence number of its own. " world" with FIN at 1005 ends at 1005 + 6 +
		// 1 = 1012, although it holds six bytes of data.
		tcb->end_seq = tcb->seq + static_cast<u32>(text.size()) + ((flags & TCPHDR_FIN) ? 1 : 0);
		tcb->tcp_flags = flags;
		tp->rcv_nxt = tcb->end_seq;
		__skb_queue_tail(&sk->receive_queue, skb);
		// The marks that end a stream for the reader. The connection state is left alone, so the
		// socket still counts as established.
		if (flags & TCPHDR_FIN) {
			sock_set_flag(sk, SOCK_DONE);
			sk->shutdown |= RCV_SHUTDOWN;
		}
	}
	// recvmsg into a buffer of len bytes: the result and the bytes.
	struct read_result {
		int ret;
		std::string data;
		unsigned int msg_flags;
	};
	// One call of tcp_recvmsg. It does not block by default, so an empty queue gives -EAGAIN
	// instead of a wait that nothing in the test would end.
	read_result read(size_t len, int flags = 0, bool nonblock = true)
	{
		std::string buf(len, '\0');
		kvec v = {buf.data(), len};
		kernel_msghdr msg = {};
		iov_iter_kvec(&msg.iter, READ | ITER_KVEC, &v, 1, len);
		int addr_len = 0;
		int ret = tcp_recvmsg(sk, &msg, len, nonblock, flags, &addr_len);
		// An error is negative and would turn into a huge size if converted, so the text is
		// emptied instead. A short read cuts the buffer to the bytes received, which lets the
		// tests compare strings exactly.
		buf.resize(ret > 0 ? static_cast<size_t>(ret) : 0);
		return {ret, buf, msg.flags};
	}

	// ---- The write queue ----
	int write(size_t len, unsigned int flags = MSG_DONTWAIT)
	{
		// One call of tcp_sendmsg with len patterned bytes. MSG_DONTWAIT is the default, so a full
		// send buffer or an unfinished connect comes back as -EAGAIN; a caller that passes its own
		// flags has to include it again.
		std::vector<u8> buf(len);
		for (size_t i = 0; i < len; i++)
			buf[i] = pattern(static_cast<unsigned int>(i));
		kvec v = {buf.data(), len};
		kernel_msghdr msg = {};
		msg.flags = flags;
		iov_iter_kvec(&msg.iter, WRITE | ITER_KVEC, &v, 1, len);
		return tcp_sendmsg(sk, &msg, len);
	}
	// The length of each buffer on the write queue, from the oldest to the tail. The list is
	// circular, with the queue head following the last buffer, so the walk tests for the last one
	// instead of a null next pointer.
	std::vector<u32> queued_lengths()
	{
		std::vector<u32> out;
		for (skbuff *skb = skb_peek(&sk->write_queue); skb;
		     skb = skb_queue_is_last(&sk->write_queue, skb) ? nullptr : skb->next)
			out.push_back(skb->len);
		return out;
	}
};

// ---- Options
// ------------------------------------------------------------------------------------

TEST_F(TcpUser, IntegerOptionsKeepTheirLimitsAndReadBack)
{
	// -12345: the read fails; no_read: not read back.
	constexpr int no_read = -99999;
	// Each row is a value to set, the result of setting it, and the value read afterwards. Rows
	// that are refused read back the default, which shows that a bad value changes nothing:
	// keepidle 0 still reads 7200, from sysctl_tcp_keepalive_time. Deferred accepts read back as
	// the time their retransmissions cover: 4 seconds need three, 1 + 2 + 4 = 7, and 200 seconds
	// need eight, 127 + 120 = 247. The timestamp row samples jiffies when the table is built, so
	// it relies on the clock standing still during the test.
	struct {
		const char *what;
		int opt, value, err, readback;
	} cases[] = {
		{"MSS below 88", TCP_MAXSEG, 87, -EINVAL, 536},
		{"MSS 88; a fresh socket reads its cached 536", TCP_MAXSEG, 88, 0, 536},
		{"MSS 32767", TCP_MAXSEG, 32767, 0, 536},
		{"MSS 32768", TCP_MAXSEG, 32768, -EINVAL, 536},
		{"defer accept 3 s: 2 retransmissions", tcp_opt_defer_accept, 3, 0, 3},
		{"defer accept 4 s: 3 retransmissions, 7 s", tcp_opt_defer_accept, 4, 0, 7},
		{"defer accept 200 s: 8, 1+2+4+...+64+120", tcp_opt_defer_accept, 200, 0, 247},
		{"defer accept 0", tcp_opt_defer_accept, 0, 0, 0},
		{"window clamp raised to half the least buffer", tcp_opt_window_clamp, 100, 0, 1112},
		{"window clamp 0 while closed", tcp_opt_window_clamp, 0, 0, 0},
		{"window clamp negative is a huge unsigned", tcp_opt_window_clamp, -1, 0, -1},
		{"linger2 negative", tcp_opt_linger2, -5, 0, -1},
		{"linger2 above tcp_fin_timeout: the default", tcp_opt_linger2, 61, 0, 60},
		{"linger2 30 s", tcp_opt_linger2, 30, 0, 30},
		{"keepidle 0", tcp_opt_keepidle, 0, -EINVAL, 7200},
		{"keepidle 32767", tcp_opt_keepidle, 32767, 0, 32767},
		{"keepintvl 32768", tcp_opt_keepintvl, 32768, -EINVAL, 75},
		{"keepcnt 127", tcp_opt_keepcnt, 127, 0, 127},
		{"keepcnt 128", tcp_opt_keepcnt, 128, -EINVAL, 9},
		{"syncnt 0", tcp_opt_syncnt, 0, -EINVAL, 6},
		{"syncnt 5", tcp_opt_syncnt, 5, 0, 5},
		{"thin dupack 2", tcp_opt_thin_dupack, 2, -EINVAL, 0},
		{"user timeout negative", tcp_opt_user_timeout, -1, -EINVAL, 0},
		{"user timeout 1000 ms", tcp_opt_user_timeout, 1000, 0, 1000},
		{"quick ACK 0: ping-pong", tcp_opt_quickack, 0, 0, 0},
		{"cork", tcp_opt_cork, 1, 0, 1},
		{"no delay", TCP_NODELAY, 5, 0, 1},
		{"fast open queue", tcp_opt_fastopen, 7, 0, 7},
		{"fast open negative", tcp_opt_fastopen, -1, -EINVAL, 0},
		{"not-sent low-water mark", tcp_opt_notsent_lowat, 4096, 0, 4096},
		{"repair queue outside repair mode", tcp_opt_repair_queue, 1, -EPERM, -12345},
		{"timestamp outside repair mode", tcp_opt_timestamp, 1, -EPERM, static_cast<int>(jiffies)},
		{"info cannot be set", tcp_opt_info, 1, -ENOPROTOOPT, no_read},
		{"unknown option", 99, 1, -ENOPROTOOPT, -12345},
	};
	for (auto &c : cases) {
		// A new socket for each row, so that an option set by one row cannot show in the next. The
		// first close() ends the socket from SetUp(), and the last open() leaves one for
		// TearDown().
		close();
		open();
		EXPECT_EQ(c.err, set_int(c.opt, c.value)) << c.what;
		int v = -12345;
		int len = sizeof(v);
		int got = tcp_getsockopt(sk, IPPROTO_TCP, c.opt, uptr(&v), uptr(&len));
		// The info record is longer than an int and has a test of its own.
		if (c.readback == no_read)
			continue;
		if (c.readback != -12345) {
			EXPECT_EQ(0, got) << c.what;
			EXPECT_EQ(c.readback, v) << c.what;
		} else {
			// v is not compared here, since a failed read need not have written it.
			EXPECT_NE(0, got) << c.what;
		}
	}
}

// The count is the smallest number of retransmissions whose doubling timeouts, capped at 120
// seconds, cover the time asked for. Two cover 1 + 2 = 3 seconds and three cover 7, so 7 gives 3
// and 8 gives 4. Zero and negative times give 0. The count is a byte and stops at 255: that many
// cover 127 + 248 * 120 = 29887 seconds, far less than the million asked for.
TEST_F(TcpUser, DeferAcceptCountsMatchTheirSeconds)
{
	struct {
		int seconds;
		u8 count;
	} cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {200, 8}, {1000000, 255}};
	for (auto &c : cases)
		EXPECT_EQ(c.count, tcp_defer_accept_secs_to_retrans(c.seconds)) << c.seconds << " s";
}

TEST_F(TcpUser, ShortOptionsAndConnectedClampFail)
{
	// Two bytes where an int is needed: the length is refused before the value matters.
	short small = 1;
	EXPECT_EQ(-EINVAL, tcp_setsockopt(sk, IPPROTO_TCP, TCP_NODELAY, ptr(&small), sizeof(small)));
	// The options table shows the same clamp of 0 accepted on a closed socket, so it is the state
	// that decides here.
	established();
	EXPECT_EQ(-EINVAL, set_int(tcp_opt_window_clamp, 0)) << "clamp 0 on a connected socket";
	sock_env::set_capable(false);
	EXPECT_EQ(-EPERM, set_int(tcp_opt_repair, 1)) << "repair without the capability";
	// Needed again for the calls below, which enter repair mode.
	sock_env::set_capable(true);
	EXPECT_EQ(0, set_int(tcp_opt_repair, 1));
	EXPECT_EQ(-EINVAL, set_int(tcp_opt_repair, 2));
	EXPECT_EQ(-EINVAL, set_int(tcp_opt_repair_queue, 3));
	// The selected queue decides which sequence tcp_opt_queue_seq means. With the send queue it
	// reads 5000, the queue_end_seq of established(); the receive side stands at 1000.
	EXPECT_EQ(0, set_int(tcp_opt_repair_queue, TCP_SEND_QUEUE));
	EXPECT_EQ(-EPERM, set_int(tcp_opt_queue_seq, 7)) << "queue sequence only while closed";
	EXPECT_EQ(5000, read_int(tcp_opt_queue_seq));
	// Repair options come as pairs of a TCP option kind and a value. For kind 3, window scaling,
	// the value holds one shift in its low half and the other in its high half. Both are 15 here,
	// one above the 14 that TCP allows.
	u32 window[2] = {3, 15 | 15u << 16};
	EXPECT_EQ(-EFBIG, tcp_setsockopt(sk, IPPROTO_TCP, tcp_opt_repair_options, ptr(window), sizeof(window)));
	// Two pairs in one call: kind 2, the maximum segment size, with 1400, and kind 4, SACK
	// permitted, whose value is 0.
	u32 mss_and_sack[4] = {2, 1400, 4, 0};
	EXPECT_EQ(0, tcp_setsockopt(sk, IPPROTO_TCP, tcp_opt_repair_options, ptr(mss_and_sack), sizeof(mss_and_sack)));
	EXPECT_EQ(1400, read_int(TCP_MAXSEG)) << "repair mode reads the clamp";
	EXPECT_TRUE(tp->rx_opt.sack_mode & TCP_SACK_SEEN);
}

TEST_F(TcpUser, InfoRecordOfAFreshSocketAndItsLength)
{
	tcp_opt_info_record full;
	// More room than the record needs; the length comes back cut to the 136 bytes of the record.
	int len = 1000;
	ASSERT_EQ(0, tcp_getsockopt(sk, IPPROTO_TCP, tcp_opt_info, uptr(&full), uptr(&len)));
	EXPECT_EQ(136, len);
	EXPECT_EQ(TCP_CLOSE, full.state);
	EXPECT_EQ(10u, full.snd_cwnd);
	// The slow start threshold of a connection that has seen no loss: effectively infinite.
	EXPECT_EQ(0x7fffffffu, full.snd_ssthresh);
	EXPECT_EQ(536u, full.snd_mss);
	EXPECT_EQ(1000000u, full.rto_us);
	EXPECT_EQ(~0ull, full.pacing_rate) << "unlimited";

	// A caller with a smaller buffer gets the front of the record. The 0xee filling makes a write
	// past the 64 bytes visible at part[64].
	u8 part[136];
	memset(part, 0xee, sizeof(part));
	len = 64;
	ASSERT_EQ(0, tcp_getsockopt(sk, IPPROTO_TCP, tcp_opt_info, uptr(part), uptr(&len)));
	EXPECT_EQ(64, len);
	EXPECT_EQ(0, memcmp(part, &full, 64));
	EXPECT_EQ(0xee, part[64]) << "nothing past the length asked for";

	tp->rx_opt.ts_enabled = 1;
	tp->rx_opt.wscale_enabled = 1;
	tp->rx_opt.snd_wscale = 7;
	tp->rx_opt.rcv_wscale = 2;
	// The smoothed round-trip time is stored times eight, so 9872 here is reported as 1234
	// microseconds.
	tp->srtt_x8_us = 8 * 1234;
	tcp_get_info(sk, &full);
	EXPECT_EQ(TCPI_OPT_TIMESTAMPS | TCPI_OPT_WSCALE, full.options);
	// Two shifts in one byte: the send shift 7 in the low half, the receive shift 2 in the high
	// half.
	EXPECT_EQ(0x27, full.wscales);
	EXPECT_EQ(1234u, full.rtt_us);
}

TEST_F(TcpUser, CongestionControlByName)
{
	// Four bytes more than a name can take, so the returned length of 16 shows that it is cut to
	// the name size and not to the buffer.
	char name[TCP_CA_NAME_MAX + 4];
	int len = sizeof(name);
	ASSERT_EQ(0, tcp_getsockopt(sk, IPPROTO_TCP, tcp_opt_congestion, uptr(name), uptr(&len)));
	EXPECT_EQ(16, len);
	EXPECT_STREQ("reno", name);

	struct {
		const char *name;
		bool capable;
		int err;
	} cases[] = {
		{"reno", false, 0},
		{"restricted", false, -EPERM},
		{"bogus", false, -ENOENT},
	};
	for (auto &c : cases) {
		sock_env::set_capable(c.capable);
		// The length is that of the text without its terminator, so the name has to be ended on
		// the kernel side.
		EXPECT_EQ(c.err, tcp_setsockopt(sk, IPPROTO_TCP, tcp_opt_congestion, ptr(c.name),
						static_cast<unsigned int>(std::string(c.name).size())))
			<< c.name;
	}
	// The two refused names left the earlier choice in place.
	EXPECT_STREQ("reno", inet_csk(sk)->ca_ops->name);
	EXPECT_EQ(-EINVAL, tcp_setsockopt(sk, IPPROTO_TCP, tcp_opt_congestion, ptr(name), 0));
	int cc_len = 8;
	u8 cc[8];
	ASSERT_EQ(0, tcp_getsockopt(sk, IPPROTO_TCP, tcp_opt_cc_info, uptr(cc), uptr(&cc_len)));
	EXPECT_EQ(0, cc_len) << "no report of its own";
}

// ---- Receiving
// ----------------------------------------------------------------------------------

TEST_F(TcpUser, FinReadsOnceThenZero)
{
	established();
	// The two segments hold 5 + 6 bytes and the FIN, which moves rcv_nxt from 1000 to 1012. One
	// read crosses the segment border, returns 11 bytes and also steps over the FIN.
	arrive("hello");
	arrive(" world", TCPHDR_FIN);
	read_result first = read(100);
	EXPECT_EQ(11, first.ret);
	EXPECT_EQ("hello world", first.data);
	EXPECT_EQ(tp->rcv_nxt, tp->read_seq) << "the FIN is consumed";
	EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
	// The end of the stream stays readable: a later non-blocking read gives 0 rather than -EAGAIN,
	// because arrive() marked the stream as done.
	EXPECT_EQ(0, read(100).ret);
	EXPECT_EQ(0, read(100).ret);
}

TEST_F(TcpUser, EmptyQueueAndListener)
{
	established();
	arrive("abc");
	// The error is held as a positive number and returned negated. The first read returns its
	// three bytes and leaves the error pending; the second reports and clears it, so the third
	// finds just an empty queue.
	sk->pending_error = EPIPE;
	EXPECT_EQ(3, read(10).ret) << "data already there win over the error";
	EXPECT_EQ(-EPIPE, read(10).ret);
	EXPECT_EQ(-EAGAIN, read(10).ret);
	sk->pending_error = ECONNRESET;
	EXPECT_EQ(-ECONNRESET, read(10).ret) << "the socket error, once";
	EXPECT_EQ(-EAGAIN, read(10).ret);
	// The state is changed without SOCK_DONE being set, which is how a socket that never had a
	// stream differs from one whose stream has ended.
	sk->state = TCP_CLOSE;
	EXPECT_EQ(-ENOTCONN, read(10).ret) << "never connected";
	sk->state = TCP_LISTEN;
	EXPECT_EQ(-ENOTCONN, read(10).ret);
}

TEST_F(TcpUser, UrgentByteIsReadApart)
{
	established();
	arrive("abcXdef");
	// The urgent byte sits in the stream at 1003, the place of 'X', and is also kept beside it in
	// urgent_data, together with a flag that says it is valid.
	tp->urgent_seq = isn + 3;
	tp->urgent_data = TCP_URG_VALID | 'X';

	EXPECT_EQ("abc", read(100).data) << "a normal read stops before the urgent byte";
	// An out-of-band read takes the byte from urgent_data and leaves the position in the stream
	// alone. It returns one byte however large the buffer is.
	read_result oob = read(10, MSG_OOB);
	EXPECT_EQ(1, oob.ret);
	EXPECT_EQ("X", oob.data);
	EXPECT_TRUE(oob.msg_flags & MSG_OOB);
	EXPECT_EQ(-EINVAL, read(10, MSG_OOB).ret) << "read once";
	// Reading resumes at 1003, steps over the urgent byte without copying it, and goes on with the
	// three bytes behind it.
	EXPECT_EQ("def", read(100).data) << "the next read skips it";
	EXPECT_EQ(0, tp->urgent_data) << "passed: urgent mode ends";
}

TEST_F(TcpUser, UrgentReadBeforeTheByteArrived)
{
	established();
	EXPECT_EQ(-EINVAL, read(10, MSG_OOB).ret) << "no urgent data";
	// The peer has announced an urgent byte that has not come in yet, so a later call may succeed.
	tp->urgent_data = TCP_URG_NOTYET;
	EXPECT_EQ(-EAGAIN, read(10, MSG_OOB).ret);
	// With the receive side shut the byte can no longer arrive, so the same call now reports the
	// end instead of -EAGAIN.
	sk->shutdown |= RCV_SHUTDOWN;
	EXPECT_EQ(0, read(10, MSG_OOB).ret);
	// The inline setting is checked first: the byte is still outstanding and the receive side
	// still shut, yet the result is -EINVAL.
	sock_set_flag(sk, SOCK_URGENT_INLINE);
	EXPECT_EQ(-EINVAL, read(10, MSG_OOB).ret) << "inline urgent data is in the stream";
}

TEST_F(TcpUser, PeekLeavesTheQueue)
{
	established();
	arrive("peekaboo");
	read_result peek = read(4, MSG_PEEK);
	EXPECT_EQ("peek", peek.data);
	// The peek copied from the front of the buffer without moving read_seq, so the next read
	// starts again at the first byte and returns all eight.
	EXPECT_EQ(isn, tp->read_seq);
	EXPECT_EQ(1u, skb_queue_len(&sk->receive_queue));
	EXPECT_EQ("peekaboo", read(100).data);
	EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));
}

TEST_F(TcpUser, WaitAllEndsOnSignalWithWhatItHas)
{
	established();
	arrive("12345");
	// The signal is pending before the read starts. These reads may block, and nothing else would
	// end the wait for the five missing bytes.
	sock_env::set_signal_pending(true);
	read_result r = read(10, MSG_WAITALL, false);
	EXPECT_EQ(5, r.ret);
	// -512 is the kernel's internal ERESTARTSYS. A signal gives it when no byte was copied; the
	// read before had five bytes to hand over and returned those instead.
	EXPECT_EQ(-512, read(10, MSG_WAITALL, false).ret) << "nothing yet: restart the call";
	sock_env::set_signal_pending(false);
}

TEST_F(TcpUser, ReadThatDoublesTheWindowAcks)
{
	established();
	arrive(std::string(1000, 'x'));
	// The window had shrunk to 100 bytes; reading leaves room for far more.
	tp->window_clamp = 65535;
	tp->rcv_window_threshold = 65535;
	// The peer was last told of a window of 100 bytes starting at 2000. Emptying the queue of its
	// 1000 bytes allows a window more than twice as large, which is worth an ACK of its own so
	// that the peer does not go on sending into the small one.
	tp->adv_window_seq = tp->rcv_nxt;
	tp->rcv_wnd = 100;
	// Without a shift the window counts in single bytes, so 100 means 100.
	tp->rx_opt.rcv_wscale = 0;
	inet_csk(sk)->ack.rcv_mss = 536;
	sk->rcv_limit = 87380;
	EXPECT_EQ(1000, read(1000).ret);
	EXPECT_EQ(1, acks_sent);
}

// ---- Sending
// ------------------------------------------------------------------------------------

TEST_F(TcpUser, WritesFillMssBuffersAndPushAtTheEnd)
{
	established();
	EXPECT_EQ(3000, write(3000));
	// 3000 = 1448 + 1448 + 104: a buffer is filled to the MSS before the next one is begun.
	EXPECT_EQ((std::vector<u32>{1448, 1448, 104}), queued_lengths());
	EXPECT_EQ(5000u + 3000u, tp->queue_end_seq);
	EXPECT_EQ(skb_peek(&sk->write_queue), tcp_send_head(sk)) << "nothing was sent";
	// The first full buffer is the send head and is pushed alone. The second also fills, but the
	// send head is still the first, so no push follows. The other recorded push is the one at the
	// end of the call.
	ASSERT_EQ(2u, pushes.size());
	EXPECT_TRUE(pushes[0].one) << "a full send head goes alone";
	EXPECT_FALSE(pushes[1].one);
	EXPECT_EQ(1448u, pushes[1].mss);
	EXPECT_EQ(0, pushes[1].nagle) << "Nagle on";
	EXPECT_TRUE(pushes[1].tail_psh) << "the call's end is pushed";
	skbuff *first = skb_peek(&sk->write_queue);
	// Just the tail is marked at the end of the call, and 1448 bytes are too little of the
	// 65535-byte window to force a mark earlier.
	EXPECT_FALSE(tcp_skb_cb(first)->tcp_flags & TCPHDR_PSH);
	EXPECT_EQ(5000u, tcp_skb_cb(first)->seq);
	EXPECT_EQ(5000u + 1448u, tcp_skb_cb(first)->end_seq);
}

TEST_F(TcpUser, MoreHoldsTheTailAndNoDelayPushes)
{
	established();
	EXPECT_EQ(100, write(100, MSG_DONTWAIT | MSG_MORE));
	ASSERT_EQ(1u, pushes.size());
	// MSG_MORE corks this one call without setting the option, so the next write, which lacks the
	// flag, is pushed with nagle 0.
	EXPECT_EQ(TCP_NAGLE_CORK, pushes[0].nagle);
	EXPECT_FALSE(pushes[0].tail_psh);
	EXPECT_EQ(50, write(50));
	// The second write goes into the buffer the first one left, since 100 + 50 is below the MSS of
	// 1448.
	EXPECT_EQ((std::vector<u32>{150}), queued_lengths()) << "the tail grows";
	EXPECT_EQ(0, pushes.back().nagle);
	EXPECT_TRUE(pushes.back().tail_psh);

	// Cleared so that a push found below can come only from setting the option.
	pushes.clear();
	EXPECT_EQ(0, set_int(TCP_NODELAY, 1));
	ASSERT_EQ(1u, pushes.size()) << "pending data go at once";
	EXPECT_EQ(TCP_NAGLE_OFF | TCP_NAGLE_PUSH, pushes[0].nagle);
}

TEST_F(TcpUser, SendOnAShutSideIsEpipe)
{
	established();
	sk->shutdown |= SEND_SHUTDOWN;
	EXPECT_EQ(-EPIPE, write(10));
	// The list of signals adds up over the calls. It still has one entry after the next write,
	// which asks for no signal.
	EXPECT_EQ((std::vector<int>{SIGPIPE}), sock_env::signals_sent());
	EXPECT_EQ(-EPIPE, write(10, MSG_DONTWAIT | MSG_NOSIGNAL));
	EXPECT_EQ(1u, sock_env::signals_sent().size());
	// The send side is still shut here, so both errors apply and the pending one is returned.
	sk->pending_error = ECONNRESET;
	EXPECT_EQ(-ECONNRESET, write(10)) << "the socket error wins over EPIPE";
	EXPECT_TRUE(queued_lengths().empty());
}

TEST_F(TcpUser, NonBlockingSendWaitsForNothing)
{
	// A send during the handshake would wait for it to finish; without waiting it is told to try
	// again. A closed socket has nothing to wait for and gets -EPIPE.
	sk->state = TCP_SYN_SENT;
	EXPECT_EQ(-EAGAIN, write(10));
	sk->state = TCP_CLOSE;
	EXPECT_EQ(-EPIPE, write(10, MSG_DONTWAIT | MSG_NOSIGNAL));
	established();
	// Set after established(), with the connection otherwise ready, so the missing buffer space
	// alone is what stops the write.
	sk->snd_limit = 0;
	EXPECT_EQ(-EAGAIN, write(100)) << "no room at all";
	EXPECT_TRUE(queued_lengths().empty());
}

TEST_F(TcpUser, HalfThePeersWindowWithoutPshForcesOne)
{
	established();
	// Half the peer's window is now 1000 bytes. The first full buffer carries the stream 1448
	// bytes past the last push, from 5000 to 6448, so it is marked and pushed at once without
	// waiting for the end of the call.
	tp->max_peer_window = 2000;
	EXPECT_EQ(3000, write(3000));
	// A lower bound, because the second full buffer passes the same mark and the end of the call
	// pushes too.
	ASSERT_GE(pushes.size(), 2u);
	EXPECT_EQ(TCP_NAGLE_PUSH, pushes[0].nagle) << "pushed inside the loop";
	EXPECT_FALSE(pushes[0].one);
	skbuff *first = skb_peek(&sk->write_queue);
	EXPECT_TRUE(tcp_skb_cb(first)->tcp_flags & TCPHDR_PSH) << "the full buffer carries PSH";
	EXPECT_EQ(1448u, pushes[0].tail_len) << "while the full buffer was the tail";
	EXPECT_TRUE(pushes[0].tail_psh);
}

TEST_F(TcpUser, SendpageNotLastLeavesThePush)
{
	established();
	// Scatter-gather and checksum offload on the route let a page be attached to the buffer as a
	// fragment instead of being copied.
	sk->route_features = NETIF_F_SG | NETIF_F_HW_CSUM;
	page *pg = alloc_page(GFP_KERNEL);
	EXPECT_EQ(100, tcp_sendpage(sk, pg, 0, 100, MSG_DONTWAIT | MSG_SENDPAGE_NOTLAST));
	EXPECT_TRUE(pushes.empty()) << "more pages follow";
	// Starts at offset 100 of the same page, right where the first piece ended, so the existing
	// fragment is lengthened to 200 bytes.
	EXPECT_EQ(100, tcp_sendpage(sk, pg, 100, 100, MSG_DONTWAIT));
	ASSERT_EQ(1u, pushes.size());
	EXPECT_TRUE(pushes[0].tail_psh);
	skbuff *skb = skb_peek(&sk->write_queue);
	EXPECT_EQ((std::vector<u32>{200}), queued_lengths());
	EXPECT_EQ(1u, skb_shinfo(skb)->frag_count) << "the contiguous piece merged";
	// The page still belongs to the caller as well and may change while it is queued, which this
	// flag records.
	EXPECT_TRUE(skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
	EXPECT_EQ(CHECKSUM_PARTIAL, skb->checksum_state);
	// Drops the test's own reference. The buffer with the fragment stays queued until close().
	put_page(pg);
}

TEST_F(TcpUser, SpliceWithAPositionOrNothingToRead)
{
	established();
	filp file = {};
	// Splicing takes its blocking mode from the file, so without this flag the read of the empty
	// queue would wait.
	file.flags = 0x80;  // O_NONBLOCK
	so->file = &file;
	loff_t pos = 5;
	// A socket has no file position, so a nonzero one is refused before the queue is looked at.
	// The pipe may be null because neither call gets as far as moving data.
	EXPECT_EQ(-ESPIPE, tcp_splice_read(so, &pos, nullptr, 100, 0));
	pos = 0;
	EXPECT_EQ(-EAGAIN, tcp_splice_read(so, &pos, nullptr, 100, 0));
	// file lives on this function's stack, while the socket lasts until TearDown().
	so->file = nullptr;
}

}  // namespace
