// The datagram helpers, control messages, listen tables, the network
// sysctl permissions and the keyed sequence numbers on the host.
#include "net_test.h"
#include "sock_env.h"

#include "net/net_sysctl.h"
#include "net/request_sock.h"
#include "net/scm.h"
#include "net/secure_seq.h"
#include "net/socket.h"
#include "net_namespace.h"
#include "poll.h"

#include <algorithm>

using namespace quarn;
using namespace net_test;

namespace {

class Datagram : public Fixture {
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		so = sock_env::make_socket(SOCK_DGRAM);
		sk = sock_env::make_sock(nullptr, so);
	}
	void TearDown() override
	{
		skb_queue_purge(&sk->receive_queue);
		sk_common_release(sk);
		sock_env::free_socket(so);
		Fixture::TearDown();
	}
	void queue(unsigned int len)
	{
		skbuff *skb = linear_skb(0, len);
		skb_set_owner_r(skb, sk);
		skb_queue_tail(&sk->receive_queue, skb);
	}
	// The length of what a peek at off returns, and the offset left.
	int peek(int *off)
	{
		int peeked, err = 0;
		skbuff *skb = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, off, &err);
		if (!skb)
			return err;
		int len = static_cast<int>(skb->len);
		skb_free_datagram(sk, skb);
		return len;
	}
	socket *so;
	sock *sk;
};

TEST_F(Datagram, PeekingAtOffsets)
{
	queue(0);
	queue(30);
	queue(50);
	int off = 0;
	EXPECT_EQ(0, peek(&off)) << "an empty first buffer, once";
	off = 0;
	EXPECT_EQ(30, peek(&off)) << "then skipped";
	off = 30;
	EXPECT_EQ(50, peek(&off)) << "an offset of the first's length peeks the second";
	EXPECT_EQ(0, off) << "reduced by the first's length";
	off = 29;
	EXPECT_EQ(30, peek(&off));
	EXPECT_EQ(29, off) << "within the first";
	off = 80;
	EXPECT_EQ(-EAGAIN, peek(&off)) << "beyond the queue";
	EXPECT_EQ(3u, skb_queue_len(&sk->receive_queue)) << "peeks leave them queued";
}

TEST_F(Datagram, AWaitEndsOnErrorShutdownOrNotConnected)
{
	int err = 0;
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 1, &err));
	EXPECT_EQ(-EAGAIN, err) << "don't-wait on an empty queue";

	sk->pending_error = 113;
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 0, &err));
	EXPECT_EQ(-113, err) << "the pending error, taken";
	EXPECT_EQ(0, sk->pending_error);

	sk->shutdown = RCV_SHUTDOWN;
	err = 1;
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 0, &err));
	EXPECT_EQ(0, err) << "shut down: none, no error";
	err = 1;
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 1, &err));
	EXPECT_EQ(-EAGAIN, err) << "without waiting it is still EAGAIN";
	sk->shutdown = 0;

	sk->type = SOCK_SEQPACKET;
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 0, &err));
	EXPECT_EQ(-ENOTCONN, err) << "a sequenced-packet sock that is not connected";
	sk->state = TCP_ESTABLISHED;
	sock_env::set_signal_pending(true);
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 0, &err));
	EXPECT_EQ(-ERESTARTSYS, err) << "a signal, no time limit";
	sk->rcv_timeout = 10;
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 0, &err));
	EXPECT_EQ(-EINTR, err) << "a signal within a time limit";
	sock_env::set_signal_pending(false);
	EXPECT_EQ(nullptr, skb_recv_datagram(sk, 0, 0, &err));
	EXPECT_EQ(-EAGAIN, err) << "the time ran out";
	EXPECT_EQ(1, sock_env::sleeps());
}

TEST_F(Datagram, KillingAPeekedBuffer)
{
	queue(10);
	queue(20);
	int err;
	skbuff *second = skb_peek_tail(&sk->receive_queue);
	skb_get(second);
	EXPECT_EQ(-ENOENT, skb_kill_datagram(sk, second, MSG_PEEK)) << "not first: not unlinked";
	EXPECT_EQ(1, atomic_read(&sk->drops)) << "the drop counts all the same";
	skbuff *first = skb_recv_datagram(sk, MSG_PEEK, 1, &err);
	EXPECT_EQ(0, skb_kill_datagram(sk, first, MSG_PEEK));
	EXPECT_EQ(1u, skb_queue_len(&sk->receive_queue));
	EXPECT_EQ(2, atomic_read(&sk->drops));
}

TEST_F(Datagram, PollAtHalfTheSendBuffer)
{
	sk->snd_limit = 10000;
	atomic_set(&sk->snd_charged, 5000);
	so->flags = 0;
	unsigned int mask = datagram_poll(nullptr, so, nullptr);
	EXPECT_FALSE(mask & POLLOUT) << "exactly half: not writable";
	EXPECT_TRUE(test_bit(SOCKET_ASYNC_WANT_SPACE, &so->flags));
	atomic_set(&sk->snd_charged, 4999);
	EXPECT_EQ(POLLOUT | POLLWRNORM | POLLWRBAND, datagram_poll(nullptr, so, nullptr));
	atomic_set(&sk->snd_charged, 1);
	queue(5);
	EXPECT_EQ(POLLIN | POLLRDNORM | POLLOUT | POLLWRBAND, datagram_poll(nullptr, so, nullptr));
	sk->shutdown = SHUTDOWN_MASK;
	sk->pending_error = 1;
	EXPECT_EQ(POLLERR | POLLRDHUP | POLLIN | POLLRDNORM | POLLHUP | POLLOUT | POLLWRBAND,
		  datagram_poll(nullptr, so, nullptr));
	sk->pending_error = 0;
	sk->shutdown = 0;
	sk->type = SOCK_SEQPACKET;
	sk->state = TCP_SYN_SENT;
	EXPECT_EQ(POLLIN | POLLRDNORM, datagram_poll(nullptr, so, nullptr)) << "connecting: no write bits";
}

TEST_F(Datagram, CopiesWithTheChecksum)
{
	skbuff *skb = linear_skb(0, 40);
	add_frag(skb, 60, 40);
	u8 out[200];
	kvec vec = {out, sizeof(out)};
	kernel_msghdr msg = {};
	iov_iter_kvec(&msg.iter, READ | ITER_KVEC, &vec, 1, 100);
	// A sum of the whole that comes out right: csum holds the complement.
	skb->csum = ~skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
	EXPECT_EQ(0, skb_copy_and_csum_datagram_msg(skb, 8, &msg));
	EXPECT_EQ(0, memcmp(out, pattern_bytes(8, 92).data(), 92));
	EXPECT_EQ(8u, iov_iter_count(&msg.iter));

	// A bad sum into a short iterator is found before anything is copied.
	skb->csum ^= 0x100;
	iov_iter_kvec(&msg.iter, READ | ITER_KVEC, &vec, 1, 20);
	EXPECT_EQ(-EINVAL, skb_copy_and_csum_datagram_msg(skb, 8, &msg));
	EXPECT_EQ(20u, iov_iter_count(&msg.iter)) << "nothing copied";
	iov_iter_kvec(&msg.iter, READ | ITER_KVEC, &vec, 1, 100);
	skb->checksum_state = CHECKSUM_NONE;
	skb->csum = ~skb_checksum(skb, 0, static_cast<int>(skb->len), 0) ^ 0x100;
	EXPECT_EQ(-EINVAL, skb_copy_and_csum_datagram_msg(skb, 8, &msg)) << "a bad sum copied whole";

	// Plain copies: a range beyond the data fails, a short iterator is fine.
	iov_iter_kvec(&msg.iter, READ | ITER_KVEC, &vec, 1, 10);
	EXPECT_EQ(0, skb_copy_datagram_iter(skb, 0, &msg.iter, 100)) << "the iterator ran out: no fault";
	EXPECT_EQ(-EFAULT, skb_copy_datagram_iter(skb, 50, &msg.iter, 51));
	kfree_skb(skb);
}

// A buffer whose sum fails while it is copied takes the reader's position
// back whole (count, segment, offset in it), whatever the buffer's shape
// and however the reader's segments cut it, so that the next buffer lands
// where this one would have; a good one is copied and leaves the iterator
// behind its bytes. Rows: the shape (linear bytes, a page fragment, a
// fragment-list member), the reader's segments, and a position already
// inside the first segment.
TEST_F(Datagram, ABadSumLeavesTheReadersPositionAsItWas)
{
	struct Case {
		unsigned int linear, frag, member;
		std::vector<size_t> segments;
		size_t start;  // bytes consumed before the copy
		const char *name;
	} cases[] = {
		{60, 0, 0, {200}, 0, "linear, one segment"},
		{40, 60, 0, {200}, 0, "linear and a fragment"},
		{40, 60, 0, {30, 7, 200}, 0, "across three segments"},
		{20, 30, 41, {25, 25, 25, 200}, 0, "a fragment-list member at an odd position"},
		{40, 60, 0, {50, 200}, 13, "from inside the first segment"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		skbuff *skb = linear_skb(0, c.linear);
		if (c.frag)
			add_frag(skb, c.frag, c.linear);
		if (c.member)
			add_to_frag_list(skb, linear_skb(0, c.member, c.linear + c.frag));
		std::vector<u8> out(400, 0xAA);
		std::vector<kvec> vec;
		size_t total = 0;
		for (size_t len : c.segments) {
			vec.push_back({out.data() + total, len});
			total += len;
		}
		kernel_msghdr msg = {};
		iov_iter_kvec(&msg.iter, READ | ITER_KVEC, vec.data(), vec.size(), total);
		iov_iter_advance(&msg.iter, c.start);
		const io_vector_iterator before = msg.iter;
		const unsigned int data = skb->len - 8;

		skb->checksum_state = CHECKSUM_NONE;
		skb->csum = ~skb_checksum(skb, 0, static_cast<int>(skb->len), 0) ^ 0x100;
		EXPECT_EQ(-EINVAL, skb_copy_and_csum_datagram_msg(skb, 8, &msg));
		EXPECT_EQ(before.count, msg.iter.count) << "the count as before";
		EXPECT_EQ(before.kvec, msg.iter.kvec) << "the segment as before";
		EXPECT_EQ(before.nr_segs, msg.iter.nr_segs);
		EXPECT_EQ(before.iov_offset, msg.iter.iov_offset) << "the offset in it as before";

		// The good copy goes to the same place; nothing lies behind it.
		skb->csum ^= 0x100;
		EXPECT_EQ(0, skb_copy_and_csum_datagram_msg(skb, 8, &msg));
		EXPECT_EQ(before.count - data, iov_iter_count(&msg.iter));
		std::vector<u8> want(400, 0xAA);
		std::vector<u8> bytes = pattern_bytes(8, data);
		std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<long>(c.start));
		EXPECT_EQ(want, out);
		kfree_skb(skb);
	}
}

TEST_F(Datagram, ControlMessagesIntoTheRoomThereIs)
{
	u8 room[40];
	kernel_msghdr msg = {};
	int value = 7;
	EXPECT_EQ(0, put_cmsg(&msg, SOL_SOCKET, SCM_TIMESTAMP, 4, &value));
	EXPECT_TRUE(msg.flags & MSG_CTRUNC) << "no control buffer";
	msg = {};
	msg.control = room;
	msg.control_len = 11;
	EXPECT_EQ(0, put_cmsg(&msg, SOL_SOCKET, SCM_TIMESTAMP, 4, &value));
	EXPECT_TRUE(msg.flags & MSG_CTRUNC) << "less than a header";
	EXPECT_EQ(11u, msg.control_len);

	msg = {};
	msg.control = room;
	msg.control_len = sizeof(room);
	u8 data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
	EXPECT_EQ(0, put_cmsg(&msg, SOL_SOCKET, SO_RXQ_OVFL, 10, data));
	EXPECT_EQ(room + 24, msg.control) << "22 bytes, rounded to 24";
	EXPECT_EQ(16u, msg.control_len);
	cmsghdr h;
	memcpy(&h, room, sizeof(h));
	EXPECT_EQ(22u, h.cmsg_len);
	EXPECT_EQ(0, memcmp(room + 12, data, 10));
	EXPECT_EQ(0, put_cmsg(&msg, SOL_SOCKET, SO_RXQ_OVFL, 10, data));
	EXPECT_TRUE(msg.flags & MSG_CTRUNC) << "16 bytes left for 22";
	memcpy(&h, room + 24, sizeof(h));
	EXPECT_EQ(16u, h.cmsg_len);
	EXPECT_EQ(0u, msg.control_len);
}

TEST_F(Datagram, ParsingSentControlData)
{
	static socket_call_ops unix_ops = {};
	static socket_call_ops other_ops = {};
	unix_ops.family = AF_UNIX;
	other_ops.family = 40;
	u8 area[64] = {};
	auto put = [&](size_t at, u32 len, int level, int type) {
		cmsghdr h = {len, level, type};
		memcpy(area + at, &h, sizeof(h));
	};
	kernel_msghdr msg = {};
	msg.control = area;
	scm_data scm = {};

	so->call_ops = &other_ops;
	msg.control_len = 8;
	EXPECT_EQ(0, __scm_send(so, &msg, &scm)) << "shorter than a header: nothing";
	msg.control_len = 16;
	put(0, 11, SOL_SOCKET, SCM_RIGHTS);
	EXPECT_EQ(-EINVAL, __scm_send(so, &msg, &scm)) << "cmsg_len below 12";
	put(0, 17, SOL_SOCKET, SCM_RIGHTS);
	EXPECT_EQ(-EINVAL, __scm_send(so, &msg, &scm)) << "beyond the data";
	put(0, 16, 6, 99);
	EXPECT_EQ(0, __scm_send(so, &msg, &scm)) << "another level is skipped";
	put(0, 16, SOL_SOCKET, 99);
	EXPECT_EQ(-EINVAL, __scm_send(so, &msg, &scm)) << "an unknown type";
	put(0, 16, SOL_SOCKET, SCM_RIGHTS);
	EXPECT_EQ(-EINVAL, __scm_send(so, &msg, &scm)) << "files on a socket that is not Unix";
	so->call_ops = &unix_ops;
	EXPECT_EQ(-EBADF, __scm_send(so, &msg, &scm)) << "descriptor 0 is not open here";
	EXPECT_EQ(nullptr, scm.files) << "the list went on the error";
	put(0, 12, SOL_SOCKET, SCM_RIGHTS);
	msg.control_len = 12;
	EXPECT_EQ(0, __scm_send(so, &msg, &scm)) << "no descriptors";
	EXPECT_EQ(nullptr, scm.files) << "an empty list is not kept";

	ucred creds = {5, 0, 0};
	put(0, 24, SOL_SOCKET, SCM_CREDENTIALS);
	memcpy(area + 12, &creds, sizeof(creds));
	msg.control_len = 24;
	sock_env::set_capable(false);
	EXPECT_EQ(-EPERM, __scm_send(so, &msg, &scm)) << "another pid without the capability";
	sock_env::set_capable(true);
	EXPECT_EQ(-ESRCH, __scm_send(so, &msg, &scm)) << "allowed, but no such process";
	creds.uid = ~0u;
	memcpy(area + 12, &creds, sizeof(creds));
	EXPECT_EQ(-EINVAL, __scm_send(so, &msg, &scm)) << "uid -1";
	so->call_ops = nullptr;
}

TEST(ListenTable, SlotsAreThePowerOfTwoAboveTheBacklog)
{
	struct {
		unsigned int backlog;
		u32 slots;
	} cases[] = {{0, 16}, {3, 16}, {8, 16}, {9, 16}, {15, 16}, {16, 32}, {255, 256}, {256, 512}, {100000, 512}};
	for (auto c : cases) {
		request_sock_queue queue = {};
		ASSERT_EQ(0, reqsk_listen_table_alloc(&queue, c.backlog));
		EXPECT_EQ(c.slots, queue.listen_table->slot_count) << c.backlog;
		EXPECT_EQ(c.slots, 1u << queue.listen_table->slots_log2) << c.backlog;
		reqsk_listen_queue_teardown(&queue);
		EXPECT_EQ(nullptr, queue.listen_table);
	}
}

TEST(NetworkSysctl, AnAdministratorActsAsRoot)
{
	sock_env::reset();
	sysctl_table_entry entry = {"x", nullptr, 4, 0644, nullptr, nullptr, nullptr, nullptr, nullptr};
	sysctl_table_header head = {};
	head.set = &init_net.sysctl_set;
	sock_env::set_capable(false);
	sock_env::set_identity(1000, true);
	EXPECT_EQ(0044, network_sysctl_permissions(&head, &entry)) << "group 0: the group's bits for group and others";
	sock_env::set_identity(1000, false);
	EXPECT_EQ(0644, network_sysctl_permissions(&head, &entry)) << "anyone else: the mode";
	sock_env::set_identity(0, false);
	EXPECT_EQ(0666, network_sysctl_permissions(&head, &entry)) << "euid 0: the owner's bits for all";
	sock_env::set_capable(true);
	sock_env::set_identity(1000, false);
	EXPECT_EQ(0666, network_sysctl_permissions(&head, &entry)) << "CAP_NET_ADMIN: the same";
	entry.mode = 0444;
	EXPECT_EQ(0444, network_sysctl_permissions(&head, &entry)) << "a read-only entry stays so";
	sock_env::reset();
}

TEST(SecureSequence, ConnectionsDifferAndTimeMovesThemOn)
{
	net_env::reset();
	const be32 a = 0x0100000a, b = 0x0200000a;
	u32 isn1 = secure_tcp_isn_ipv4(a, b, 1000, 80);
	u32 isn2 = secure_tcp_isn_ipv4(a, b, 1001, 80);
	EXPECT_NE(isn1, isn2);
	EXPECT_GT(isn1 > isn2 ? isn1 - isn2 : isn2 - isn1, 1u) << "beyond the time term";
	net_env::real_time_extra_ns = 64000;
	u32 later = secure_tcp_isn_ipv4(a, b, 1000, 80);
	EXPECT_EQ(1000u, later - isn1) << "64 us: 1000 steps of 64 ns";
	net_env::real_time_extra_ns = 0;
	EXPECT_EQ(isn1, secure_tcp_isn_ipv4(a, b, 1000, 80)) << "the key is drawn once";
	u32 p1 = secure_ipv4_port_ephemeral(a, b, 80);
	EXPECT_EQ(p1, secure_ipv4_port_ephemeral(a, b, 80)) << "no time term";
	EXPECT_NE(p1, secure_ipv4_port_ephemeral(a, b, 81));
}

}  // namespace
