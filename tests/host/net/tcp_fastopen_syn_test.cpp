// Fast Open on a listener: which SYNs create the child at once, what the
// SYN-ACK's cookie becomes otherwise, the listener's Fast Open queue and
// its reset requests, and the child a data SYN leaves behind.
#include "net_test.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "jiffies.h"
#include "net/csum.h"
#include "net/inet_sock.h"
#include "net/ipv4_sysctl.h"
#include "net/tcp.h"
#include "net_namespace.h"
#include "slab.h"

using namespace quarn;
using namespace net_test;

// The valid cookie as this test has it: one fixed value for every pair,
// or none while no key exists.
namespace {
// Read by the cookie generator below on each call, so a test can take the key away before it calls
// the code under test; SetUp puts it back to true.
bool have_key = true;
const u8 valid_cookie[8] = {0xc0, 0x0c, 0x1e, 0x5a, 0x11, 0x22, 0x33, 0x44};
}  // namespace

namespace quarn {
// Weak, so a strong definition linked into the same program takes its place. The two addresses are
// ignored. On false, foc is left untouched, so a len of -1 seen afterwards was set by the caller.
__attribute__((weak)) bool tcp_fastopen_cookie_gen(be32, be32, tcp_fastopen_cookie_data *foc)
{
	if (!have_key)
		return false;
	memcpy(foc->val, valid_cookie, 8);
	foc->len = 8;
	return true;
}
}  // namespace quarn

namespace {

// These values index both counter_index and counters_before, so the order here must match the
// initializer below, and a new entry also needs a larger counters_before and loop bound in
// restart_counters.
enum : unsigned int { PASSIVE, PASSIVE_FAIL, LISTEN_OVERFLOW, COOKIE_REQD };
const unsigned int counter_index[] = {TCP_EXT_FASTOPEN_PASSIVE, TCP_EXT_FASTOPEN_PASSIVE_FAIL,
				      TCP_EXT_FASTOPEN_LISTEN_OVERFLOW, TCP_EXT_FASTOPEN_COOKIE_REQD};
u32 counter(unsigned int which) { return ipv4_mib_of(&init_net)->ext[counter_index[which]]; }

std::vector<tcp_socket *> children;
proto child_proto = {};
int data_ready_calls;

// Reached through af_ops.syn_recv_sock when the code under test accepts a Fast Open SYN. The
// memory belongs to the children list and is freed in TearDown, whatever the reference count says
// by then.
sock *fake_syn_recv_sock(sock *listener, skbuff *, request_sock *, dst_cache_entry *)
{
	auto *tp = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
	sock *sk = &tp->inet_conn.inet.sk;
	sk->family = 2;
	sk->state = TCP_SYN_RECV;
	sk->cur_proto = &child_proto;
	atomic_set(&sk->ref_count, 2);  // the tables' and the caller's
	skb_queue_head_init(&sk->receive_queue);
	// The timer must be initialised here because the SYN-ACK timer is armed on the child, and
	// TearDown stops it even when a test ignored it.
	init_timer(&tp->inet_conn.retransmit_timer);
	tp->cwnd_cap = 0xffffffff;
	tp->inet_conn.af_ops = inet_csk(listener)->af_ops;  // as the clone copies it
	children.push_back(tp);
	return sk;
}
int fake_rebuild_header(sock *) { return 0; }
void count_data_ready(sock *) { data_ready_calls++; }

constexpr u32 ISN = 5000;
const char payload[] = "GET /";
// sizeof counts the terminating NUL, so 6 - 1 = 5 bytes go on the wire.
constexpr u32 payload_len = sizeof(payload) - 1;

// Holds a zeroed listener with just the fields the Fast Open path needs. Every request from
// new_request takes a reference on it, and TearDown checks that all of them came back, so a test
// must put any request that did not end up in a queue.
struct FastOpenSyn : Fixture {
	tcp_socket *listener = nullptr;
	fastopen_queue fq = {};
	inet_csk_af_ops af_ops = {};
	request_sock_ops ops = {};
	int saved_fastopen = 0;
	u32 counters_before[4] = {};

	void SetUp() override
	{
		Fixture::SetUp();
		listener = static_cast<tcp_socket *>(calloc(1, sizeof(tcp_socket)));
		sock *sk = lsk();
		sk->family = 2;
		sk->state = TCP_LISTEN;
		sk->on_data_ready = count_data_ready;
		atomic_set(&sk->ref_count, 1);
		af_ops.syn_recv_sock = fake_syn_recv_sock;
		af_ops.rebuild_header = fake_rebuild_header;
		af_ops.net_header_len = 20;
		listener->inet_conn.af_ops = &af_ops;
		fq.pending_limit = 16;
		listener->inet_conn.accept_queue.fastopen = &fq;
		ops.family = 2;
		ops.object_size = sizeof(tcp_request_sock);
		ops.slab = kmem_cache_create("request_sock_TCP", sizeof(tcp_request_sock), 0, 0, nullptr);
		saved_fastopen = sysctl_tcp_fastopen;
		// Both low bits set; the table below uses 1 for the case with the server bit off, so 2 is
		// the bit that lets the listener accept Fast Open.
		sysctl_tcp_fastopen = 3;
		have_key = true;
		children.clear();
		data_ready_calls = 0;
		restart_counters();
	}
	// The order matters: queued requests go first, since they live in ops.slab and hold the
	// listener; then the children; only then can the listener's count be checked, the cache
	// destroyed and the listener freed.
	void TearDown() override
	{
		request_sock_queue *q = &listener->inet_conn.accept_queue;
		while (request_sock *req = q->accept_first) {
			// The next pointer is read before the put, which may free the request.
			q->accept_first = req->next;
			reqsk_put(req);
		}
		for (request_sock *req = fq.reset_head; req;) {
			request_sock *next = req->next;
			reqsk_put(req);
			req = next;
		}
		for (auto *tp : children) {
			sock *sk = &tp->inet_conn.inet.sk;
			// A timer still pending would point into the child freed two lines below.
			sk_stop_timer(sk, &tp->inet_conn.retransmit_timer);
			skb_queue_purge(&sk->receive_queue);
			free(tp);
		}
		EXPECT_EQ(1, atomic_read(&lsk()->ref_count)) << "no request holds the listener";
		kmem_cache_destroy(ops.slab);
		sysctl_tcp_fastopen = saved_fastopen;
		free(listener);
		Fixture::TearDown();
	}
	sock *lsk() { return &listener->inet_conn.inet.sk; }
	// Unsigned subtraction, so the difference holds even if a counter wraps.
	u32 counted(unsigned int which) { return counter(which) - counters_before[which]; }
	void restart_counters()
	{
		for (unsigned int i = 0; i < 4; i++)
			counters_before[i] = counter(i);
	}
	// The memset leaves ref_count at 0. When a child is created, the code under test sets the
	// count to 1; when none is, the test sets it to 1 itself so that reqsk_put frees the request
	// and drops the listener reference taken here.
	request_sock *new_request()
	{
		auto *req = static_cast<request_sock *>(kmem_cache_alloc(ops.slab, GFP_ATOMIC));
		memset(req, 0, sizeof(tcp_request_sock));
		req->req_ops = &ops;
		req->listener = lsk();
		sock_hold(lsk());
		return req;
	}
	// A SYN from 192.168.7.2 to the board, with the payload when data.
	skbuff *syn(bool data)
	{
		skbuff *skb = alloc_skb(256, GFP_KERNEL);
		skb_reserve(skb, 64);
		auto *iph = reinterpret_cast<ipv4_header *>(skb_put(skb, sizeof(ipv4_header)));
		memset(iph, 0, sizeof(*iph));
		iph->version_ihl = 0x45;
		iph->saddr = host_to_net32(0xc0a80702);
		iph->daddr = host_to_net32(0xc0a80701);
		skb_set_network_header(skb, 0);
		// Pulling the IP header leaves data at the TCP header, as TCP receives it, while the
		// network header offset still finds the addresses. With data, the skb is 20 + 5 = 25 bytes
		// long at the call.
		skb_pull(skb, sizeof(ipv4_header));
		auto *th = reinterpret_cast<tcp_header *>(skb_put(skb, sizeof(tcp_header)));
		memset(th, 0, sizeof(*th));
		th->doff = 5;
		th->flags = TCPHDR_SYN;
		th->window = host_to_net16(29200);
		skb_reset_transport_header(skb);
		u32 len = data ? payload_len : 0;
		memcpy(skb_put(skb, len), payload, len);
		// Cleared before seq and end_seq are written, because tcp_skb_cb lays its fields over this
		// same area.
		memset(skb->control_block, 0, sizeof(skb->control_block));
		tcp_skb_cb(skb)->seq = ISN;
		// The SYN takes one sequence number itself: 5000 + 1 + 5 = 5006 with the payload, 5001
		// without.
		tcp_skb_cb(skb)->end_seq = ISN + 1 + len;
		return skb;
	}
};

// A len of -1 means no option and 0 an empty one, the cookie request. When val is given, len must
// not be negative: the cast to size_t would turn -1 into a huge copy.
tcp_fastopen_cookie_data cookie_of(s8 len, const u8 *val = nullptr)
{
	tcp_fastopen_cookie_data foc = {len, {}, false};
	if (val)
		memcpy(foc.val, val, static_cast<size_t>(len));
	return foc;
}

TEST_F(FastOpenSyn, WhichSynsCreateTheChild)
{
	const u8 wrong[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	struct {
		const char *what;
		int setting;
		bool data;
		tcp_fastopen_cookie_data foc;
		bool child;
		s8 cookie_sent;	 // -1 none, 8 the valid one
		u32 passive, fail, reqd;
	} cases[] = {
		{"valid cookie and data", 3, true, cookie_of(8, valid_cookie), true, -1, 1, 0, 0},
		{"valid cookie without data", 3, false, cookie_of(8, valid_cookie), true, -1, 1, 0, 0},
		{"a cookie request", 3, false, cookie_of(0), false, 8, 0, 0, 1},
		{"a cookie request with data", 3, true, cookie_of(0), false, 8, 0, 0, 1},
		{"a wrong cookie with data: the right one back", 3, true, cookie_of(8, wrong), false, 8, 0, 1, 0},
		{"a 4-byte cookie", 3, true, cookie_of(4, valid_cookie), false, 8, 0, 1, 0},
		{"no option, no data", 3, false, cookie_of(-1), false, -1, 0, 0, 0},
		{"data without a cookie: none is offered", 3, true, cookie_of(-1), false, -1, 0, 0, 0},
		{"0x200: data without a cookie is taken", 0x203, true, cookie_of(-1), true, -1, 1, 0, 0},
		{"0x200 needs data", 0x203, false, cookie_of(-1), false, -1, 0, 0, 0},
		{"the server bit off", 1, true, cookie_of(8, valid_cookie), false, -1, 0, 0, 0},
	};
	for (auto &c : cases) {
		restart_counters();
		sysctl_tcp_fastopen = c.setting;
		// Children, accepted requests and the pending count build up over the cases; three cases
		// create a child, well under the limit of 16.
		size_t children_before = children.size();
		request_sock *req = new_request();
		skbuff *skb = syn(c.data);
		// Copied because the call rewrites foc to say what the SYN-ACK should carry.
		tcp_fastopen_cookie_data foc = c.foc;
		EXPECT_EQ(c.child, tcp_try_fastopen(lsk(), skb, req, &foc, nullptr)) << c.what;
		EXPECT_EQ(c.child ? children_before + 1 : children_before, children.size()) << c.what;
		EXPECT_EQ(c.cookie_sent, foc.len) << c.what;
		if (c.cookie_sent == 8)
			EXPECT_EQ(0, memcmp(valid_cookie, foc.val, 8)) << c.what;
		EXPECT_EQ(c.passive, counted(PASSIVE)) << c.what;
		EXPECT_EQ(c.fail, counted(PASSIVE_FAIL)) << c.what;
		EXPECT_EQ(c.reqd, counted(COOKIE_REQD)) << c.what;
		if (!c.child) {
			atomic_set(&req->ref_count, 1);
			reqsk_put(req);
		}
		kfree_skb(skb);
	}
}

TEST_F(FastOpenSyn, TheChildHoldsTheDataAndResendsItsOwnSynAck)
{
	request_sock *req = new_request();
	skbuff *skb = syn(true);
	tcp_fastopen_cookie_data foc = cookie_of(8, valid_cookie);
	unsigned long now = jiffies;
	ASSERT_TRUE(tcp_try_fastopen(lsk(), skb, req, &foc, nullptr));
	// Freed before the child is examined, so the data in its receive queue must survive on its own
	// reference or copy.
	kfree_skb(skb);
	ASSERT_EQ(1u, children.size());
	tcp_socket *tp = children[0];
	sock *child = &tp->inet_conn.inet.sk;

	EXPECT_EQ(req, listener->inet_conn.accept_queue.accept_first) << "accept returns it at once";
	EXPECT_EQ(child, req->child);
	EXPECT_EQ(1u, lsk()->accept_queued);
	EXPECT_EQ(1, fq.pending) << "counted in the Fast Open queue until the final ACK";
	EXPECT_EQ(req, tp->fastopen_request_sock);
	EXPECT_TRUE(req->fastopen_counted);
	EXPECT_EQ(1, atomic_read(&req->ref_count));

	// 5000 + 1 + 5 = 5006, the first byte expected after the payload.
	u32 end = ISN + 1 + payload_len;
	EXPECT_EQ(end, tp->rcv_nxt) << "the data is acknowledged by the SYN-ACK";
	EXPECT_EQ(end, tcp_rsk(req)->rcv_nxt);
	EXPECT_EQ(payload_len, tp->rcvd_bytes_total);
	EXPECT_EQ(1u, tp->syn_data_was_acked);
	ASSERT_EQ(1u, child->receive_queue.qlen) << "readable before the final ACK";
	skbuff *data = child->receive_queue.next;
	ASSERT_EQ(payload_len, data->len);
	EXPECT_EQ(0, memcmp(payload, data->data, data->len));
	EXPECT_EQ(1, data_ready_calls) << "the listener is told";

	EXPECT_EQ(29200u, tp->snd_wnd) << "the SYN's window, unscaled";
	EXPECT_EQ(ICSK_TIME_RETRANS, tp->inet_conn.pending);
	// An exact comparison, which relies on jiffies not moving between the snapshot above and the
	// arming of the timer.
	EXPECT_EQ(now + 250, tp->inet_conn.retransmit_timer.expires) << "its own SYN-ACK timer, 1 s";
	EXPECT_EQ(nullptr, listener->inet_conn.accept_queue.listen_table) << "never in the listener's table";
}

TEST_F(FastOpenSyn, TheQueueLimitAndItsResetRequests)
{
	struct {
		const char *what;
		int limit, pending;
		bool reset_request, reset_expired;
		bool admitted;
		u32 overflows;
	} cases[] = {
		{"no Fast Open on the listener", 0, 0, false, false, false, 0},
		{"room in the queue", 2, 1, false, false, true, 0},
		{"full, nothing reset", 2, 2, false, false, false, 1},
		{"full, the reset request's 60 s not over", 2, 2, true, false, false, 1},
		{"full, a reset request whose time is over makes room", 2, 2, true, true, true, 0},
	};
	for (auto &c : cases) {
		restart_counters();
		fq.pending_limit = c.limit;
		// Set by hand for each case, so children admitted by earlier cases do not count against
		// this limit.
		fq.pending = c.pending;
		if (fq.reset_head)
			reqsk_put(fq.reset_head);  // the last case's, kept
		fq.reset_head = fq.reset_tail = nullptr;
		request_sock *parked = nullptr;
		if (c.reset_request) {
			parked = new_request();
			atomic_set(&parked->ref_count, 1);
			// One tick in the past counts as over; 100 ticks ahead does not.
			parked->timer.expires = c.reset_expired ? jiffies - 1 : jiffies + 100;
			fq.reset_head = fq.reset_tail = parked;
		}
		request_sock *req = new_request();
		skbuff *skb = syn(true);
		tcp_fastopen_cookie_data foc = cookie_of(8, valid_cookie);
		bool created = tcp_try_fastopen(lsk(), skb, req, &foc, nullptr);
		kfree_skb(skb);
		EXPECT_EQ(c.admitted, created) << c.what;
		EXPECT_EQ(c.overflows, counted(LISTEN_OVERFLOW)) << c.what;
		if (!created) {
			EXPECT_EQ(-1, foc.len) << c.what << ": no cookie sent";
			atomic_set(&req->ref_count, 1);
			reqsk_put(req);
		}
		// The released request may already be freed, so only the list head is checked and parked
		// is not read again.
		if (c.reset_request && c.reset_expired)
			EXPECT_EQ(nullptr, fq.reset_head) << c.what << ": the old request was released";
		// Admission adds one, and releasing the expired request takes one away: 1 becomes 2 with
		// room in the queue, while 2 drops to 1 and returns to 2 in the last case.
		if (c.admitted)
			EXPECT_EQ(c.pending + (c.reset_expired ? 0 : 1), fq.pending) << c.what;
	}
}

TEST_F(FastOpenSyn, WithoutAKeyNoCookieIsSent)
{
	have_key = false;
	request_sock *req = new_request();
	skbuff *skb = syn(false);
	// Starts as a cookie request, so the -1 expected below shows that len was changed when
	// generation failed.
	tcp_fastopen_cookie_data foc = cookie_of(0);
	EXPECT_FALSE(tcp_try_fastopen(lsk(), skb, req, &foc, nullptr));
	EXPECT_EQ(-1, foc.len);
	atomic_set(&req->ref_count, 1);
	reqsk_put(req);
	kfree_skb(skb);
}

}  // namespace
