// The sock core on the host: memory quanta and their reclaim, receive
// queueing at its limits, option memory, send-buffer waits, protocol
// registration, the ownership lock and its backlog, cloning and the last
// charge of a sock that outlives its protocol.
#include "net_test.h"
#include "sock_env.h"

#include <string>

#include "interrupt.h"
#include "net/socket.h"
#include "preempt.h"

using namespace quarn;
using namespace net_test;

namespace quarn {

// The filter code's entry, counted here: with no filter attached it keeps
// every buffer.
int filter_calls;
// The count lets a test tell whether a buffer was refused before or after the filter step.
int sk_filter(sock *, skbuff *)
{
	filter_calls++;
	return 0;
}

}  // namespace quarn

namespace {

// An accounted protocol with room for 10 quanta before pressure.
atomic_t test_quanta;
u64 test_socks;
int test_pressure;
// The marks are in quanta of 4096 bytes: pressure ends below 4, begins above 10, and 16 is the
// hard limit.
long test_mem_limits[3] = {4, 10, 16};
int test_snd_limits[3] = {SOCK_MIN_SNDBUF, 16384, 65536};
int test_rcv_limits[3] = {SOCK_MIN_RCVBUF, 16384, 65536};

// The returned proto points at the file-level counters, so each copy of it shares them, and a test
// presets or reads the accounting by touching those globals directly.
proto accounted_proto()
{
	proto p = {};
	p.quanta_in_use = &test_quanta;
	p.sock_count = &test_socks;
	p.pressure_flag = &test_pressure;
	p.mem_limits = test_mem_limits;
	p.snd_limits = test_snd_limits;
	p.rcv_limits = test_rcv_limits;
	// Only entering pressure has a hook; the way out of it goes through pressure_flag, which
	// points at the same variable.
	p.enter_memory_pressure = [](sock *) { test_pressure = 1; };
	p.object_size = sizeof(sock);
	return p;
}

// The counters outlive a single test, so SetUp puts each of them back before building a new proto.
class Sock : public Fixture {
protected:
	void SetUp() override
	{
		Fixture::SetUp();
		atomic_set(&test_quanta, 0);
		// Starting from one, a clone that succeeds reads as 2 and one that is refused still reads
		// as 1.
		test_socks = 1;
		test_pressure = 0;
		filter_calls = 0;
		prot = accounted_proto();
	}
	// The socks of a test point at this member, so they have to be put before the fixture goes
	// away.
	proto prot;
};

TEST_F(Sock, QuantaAreReservedWholeAndReclaimedWhole)
{
	sock *sk = sock_env::make_sock(&prot);
	EXPECT_EQ(1, __sk_mem_schedule(sk, 1, SK_MEM_RECV));
	EXPECT_EQ(4096, sk->quanta_reserve) << "1 byte takes a whole quantum";
	EXPECT_EQ(1, atomic_read(&test_quanta));
	// 4097 bytes round up to two quanta: the reserve grows by 8192 and the total goes from 1 to 3.
	EXPECT_EQ(1, __sk_mem_schedule(sk, 4097, SK_MEM_RECV));
	EXPECT_EQ(4096 + 8192, sk->quanta_reserve);
	EXPECT_EQ(3, atomic_read(&test_quanta));
	// A reserve that is not whole, set by hand: 5000 is 4096 + 904, so one quantum goes back and
	// the total drops from 2 to 1.
	sk->quanta_reserve = 5000;
	atomic_set(&test_quanta, 2);
	__sk_mem_reclaim(sk);
	EXPECT_EQ(904, sk->quanta_reserve) << "the part of a quantum stays";
	EXPECT_EQ(1, atomic_read(&test_quanta)) << "one quantum goes back";
	// The 904 bytes left have no real charge behind them, so reserve and total are cleared by hand
	// before the sock goes.
	sk->quanta_reserve = 0;
	atomic_set(&test_quanta, 0);
	sock_put(sk);
}

TEST_F(Sock, PressureAndTheHardLimit)
{
	sock *sk = sock_env::make_sock(&prot);
	// Above the pressure mark the protocol enters pressure; a sock below
	// its minimum still gets memory.
	atomic_set(&test_quanta, 10);
	// The 11th quantum is over the pressure mark of 10 but under the hard limit of 16, so the call
	// succeeds and raises the flag.
	EXPECT_EQ(1, __sk_mem_schedule(sk, 4096, SK_MEM_RECV));
	EXPECT_EQ(1, test_pressure);
	// Over the hard limit a datagram sock is refused, and nothing changed.
	atomic_set(&test_quanta, 16);
	int reserve = sk->quanta_reserve;
	// This would be the 17th quantum. A refusal has to undo what it took on the way, which is why
	// both the reserve and the total are compared with their values from before.
	EXPECT_EQ(0, __sk_mem_schedule(sk, 100, SK_MEM_SEND));
	EXPECT_EQ(reserve, sk->quanta_reserve);
	EXPECT_EQ(16, atomic_read(&test_quanta));
	// Leaving the pressure below the low mark.
	atomic_set(&test_quanta, 0);
	// One quantum in use is under the low mark of 4, so the flag is cleared by the same call that
	// takes the memory.
	EXPECT_EQ(1, __sk_mem_schedule(sk, 1, SK_MEM_RECV));
	EXPECT_EQ(0, test_pressure);

	// A stream sock over the hard limit whose queue reaches its limit is
	// let through, its limit first shrunk to half its queue (at least the
	// minimum).
	sk->type = SOCK_STREAM;
	// Half of 20000 is 10000 and half of 6000 is 3000; the limit expected is the larger of that
	// half and SOCK_MIN_SNDBUF. The total is set back to 16 in each round so that both start at
	// the hard limit.
	for (int queued : {20000, 6000}) {
		atomic_set(&test_quanta, 16);
		sk->snd_limit = 30000;
		sk->write_queued = queued;
		int want = queued / 2 > SOCK_MIN_SNDBUF ? queued / 2 : SOCK_MIN_SNDBUF;
		EXPECT_EQ(1, __sk_mem_schedule(sk, 100, SK_MEM_SEND)) << queued;
		EXPECT_EQ(want, sk->snd_limit) << queued;
	}
	// With nothing queued, 100 more bytes do not reach even the smallest send limit, so the
	// exception for stream socks does not apply.
	sk->write_queued = 0;
	sk->snd_limit = 30000;
	EXPECT_EQ(0, __sk_mem_schedule(sk, 100, SK_MEM_SEND)) << "under its limit a stream sock is refused";
	sk->quanta_reserve = 0;
	atomic_set(&test_quanta, 0);
	sock_put(sk);
}

TEST_F(Sock, ReceiveQueueingLimits)
{
	sock *sk = sock_env::make_sock(&prot);
	int ready = 0;
	// The hook is a lambda without captures, so it reaches the local count through a static
	// pointer that is set again on each run.
	static int *ready_count;
	ready_count = &ready;
	sk->on_data_ready = [](sock *) { (*ready_count)++; };
	sk->rcv_limit = 4000;

	skbuff *skb = linear_skb(0, 100);
	// The reserve is empty, so one quantum of 4096 is taken first and the buffer's true size is
	// then charged out of it.
	ASSERT_EQ(0, sock_queue_rcv_skb(sk, skb));
	EXPECT_EQ(1, filter_calls);
	EXPECT_EQ(1, ready);
	EXPECT_EQ(static_cast<int>(skb->true_size), sk_rmem_alloc_get(sk));
	EXPECT_EQ(4096 - static_cast<int>(skb->true_size), sk->quanta_reserve) << "charged from the reserve";
	EXPECT_EQ(0u, skb_drop_count(skb));

	// At the limit: -ENOMEM and a drop, before the filter.
	sk->rcv_limit = sk_rmem_alloc_get(sk);
	// The same buffer is offered twice: a refusal leaves it with the caller, who may try again and
	// must free it in the end.
	skbuff *refused = linear_skb(0, 100);
	// The limit equals the bytes already charged, and equal counts as full, whatever the size of
	// the new buffer.
	EXPECT_EQ(-ENOMEM, sock_queue_rcv_skb(sk, refused));
	EXPECT_EQ(1, atomic_read(&sk->drops));
	EXPECT_EQ(1, filter_calls) << "the filter is not run";
	EXPECT_EQ(nullptr, refused->owner_sock) << "not consumed, not charged";

	// No quanta to be had: -ENOBUFS and a drop.
	sk->rcv_limit = 100000;
	// With 16 quanta in use and the reserve emptied, the buffer would need a 17th. The old reserve
	// is set aside because a buffer this small could otherwise be charged from it without asking
	// the protocol.
	atomic_set(&test_quanta, 16);
	int reserve = sk->quanta_reserve;
	sk->quanta_reserve = 0;
	EXPECT_EQ(-ENOBUFS, sock_queue_rcv_skb(sk, refused));
	EXPECT_EQ(2, atomic_read(&sk->drops));
	// Reserve and total return to what the sock really holds, one quantum, so that the reclaim at
	// the end can come out at 0.
	sk->quanta_reserve = reserve;
	atomic_set(&test_quanta, 1);
	kfree_skb(refused);

	// A later buffer carries the drops so far.
	skbuff *next = linear_skb(0, 10);
	ASSERT_EQ(0, sock_queue_rcv_skb(sk, next));
	// The two drops are the -ENOMEM and the -ENOBUFS above; the first buffer was queued before
	// them and carries 0.
	EXPECT_EQ(2u, skb_drop_count(next));

	int err = 0;
	skbuff *got = skb_recv_datagram(sk, 0, 1, &err);
	EXPECT_EQ(skb, got);
	skb_free_datagram(sk, got);
	skb_free_datagram(sk, skb_recv_datagram(sk, 0, 1, &err));
	EXPECT_EQ(0, sk_rmem_alloc_get(sk));
	EXPECT_EQ(4096, sk->quanta_reserve) << "one quantum is kept for the next buffer";
	// Freeing the datagrams gave their bytes back to the reserve but kept a quantum there; this
	// explicit reclaim hands it to the protocol.
	sk_mem_reclaim(sk);
	EXPECT_EQ(0, atomic_read(&test_quanta));
	sock_put(sk);
}

TEST_F(Sock, OptionMemoryStaysBelowItsLimit)
{
	sock *sk = sock_env::make_sock();
	EXPECT_EQ(nullptr, sock_kmalloc(sk, sysctl_optmem_max, GFP_KERNEL)) << "exactly the limit";
	EXPECT_EQ(0, atomic_read(&sk->opt_charged));
	// The limit itself is excluded: max - 1 fits on an empty sock, and one more byte would make
	// the sum equal to max, which is refused.
	void *a = sock_kmalloc(sk, sysctl_optmem_max - 1, GFP_KERNEL);
	ASSERT_NE(nullptr, a);
	EXPECT_EQ(sysctl_optmem_max - 1, atomic_read(&sk->opt_charged));
	EXPECT_EQ(nullptr, sock_kmalloc(sk, 1, GFP_KERNEL)) << "the sum must stay below";
	// The size has to be the one allocated, since it is what gets taken off opt_charged.
	sock_kfree_s(sk, a, sysctl_optmem_max - 1);
	EXPECT_EQ(0, atomic_read(&sk->opt_charged));
	// Zero makes the next allocation fail and -1 lifts this again; without the second call, later
	// allocations would fail too.
	net_env::fail_allocations_after(0);
	EXPECT_EQ(nullptr, sock_kmalloc(sk, 100, GFP_KERNEL));
	net_env::fail_allocations_after(-1);
	EXPECT_EQ(0, atomic_read(&sk->opt_charged)) << "a failed allocation is not charged";
	sock_put(sk);
}

TEST_F(Sock, SendBuffersWaitForRoom)
{
	socket *so = sock_env::make_socket(SOCK_DGRAM);
	sock *sk = sock_env::make_sock(nullptr, so);
	sk->snd_limit = 3000;
	int err = 0;
	// Room is judged by what is charged already, not by what the new buffer adds. The sock starts
	// at 1, under 3000, so the buffer is let in although it carries the total past the limit; from
	// then on there is no room.
	skbuff *first = sock_alloc_send_skb(sk, 3000, 1, &err);
	ASSERT_NE(nullptr, first);
	EXPECT_EQ(1 + static_cast<int>(first->true_size), atomic_read(&sk->snd_charged));

	// No room, not blocking: -EAGAIN with the writer marked.
	so->flags = 0;
	// The flags were cleared just before, so both bits seen below come from this call.
	EXPECT_EQ(nullptr, sock_alloc_send_skb(sk, 100, 1, &err));
	EXPECT_EQ(-EAGAIN, err);
	EXPECT_TRUE(test_bit(SOCKET_WRITER_BLOCKED, &so->flags));
	EXPECT_TRUE(test_bit(SOCKET_ASYNC_WANT_SPACE, &so->flags));

	// Blocking with a signal pending: -ERESTARTSYS without a time limit,
	// -EINTR with one.
	sock_env::set_signal_pending(true);
	// The fourth argument is now 0, so the call would sleep. The signal ends the wait, and the
	// sock's send timeout picks the error: a wait without limit can simply be restarted, while a
	// limited one would begin its time anew.
	EXPECT_EQ(nullptr, sock_alloc_send_skb(sk, 100, 0, &err));
	EXPECT_EQ(-ERESTARTSYS, err);
	sk->snd_timeout = 100;
	EXPECT_EQ(nullptr, sock_alloc_send_skb(sk, 100, 0, &err));
	EXPECT_EQ(-EINTR, err);
	sock_env::set_signal_pending(false);

	// A pending error comes first, then a shut send side.
	sk->pending_error = 104;
	// The sock is still full here, so getting -104 and then -EPIPE instead of -EAGAIN shows that
	// both checks come before the one for room.
	EXPECT_EQ(nullptr, sock_alloc_send_skb(sk, 100, 1, &err));
	EXPECT_EQ(-104, err);
	EXPECT_EQ(0, sk->pending_error) << "taken";
	sk->shutdown = SEND_SHUTDOWN;
	EXPECT_EQ(nullptr, sock_alloc_send_skb(sk, 100, 1, &err));
	EXPECT_EQ(-EPIPE, err);
	sk->shutdown = 0;

	int wakes = sock_env::wakeups();
	kfree_skb(first);
	// The 1 left is the sock's own charge, which it keeps until its last reference is dropped.
	EXPECT_EQ(1, atomic_read(&sk->snd_charged));
	EXPECT_EQ(wakes, sock_env::wakeups()) << "nobody sleeps on the queue: no wake-up";
	skbuff *again = sock_alloc_send_skb(sk, 100, 1, &err);
	EXPECT_NE(nullptr, again) << "room again";
	kfree_skb(again);
	// The sock was made on this socket record, so it is released before the record is freed.
	sk_common_release(sk);
	sock_env::free_socket(so);
}

// References and send charges end separately: sock_put drops the last reference and with it the
// sock's own charge of 1, but the buffer's charge is still there, so the sock is destroyed only
// when the buffer is freed. Objects are counted before either exists, so equal counts at the end
// mean both are gone.
TEST_F(Sock, ASentBufferKeepsItsSockUntilItGoes)
{
	long before = net_env::objects_in_use();
	sock *sk = sock_env::make_sock();
	static int destroyed;
	destroyed = 0;
	sk->on_destroy = [](sock *) { destroyed++; };
	skbuff *skb = alloc_skb(100, GFP_KERNEL);
	skb_set_owner_w(skb, sk);
	sock_put(sk);
	EXPECT_EQ(0, destroyed) << "the buffer still charges it";
	kfree_skb(skb);
	EXPECT_EQ(1, destroyed) << "freed from the buffer's destructor";
	EXPECT_EQ(before, net_env::objects_in_use());
}

TEST_F(Sock, ProtocolsShareTheLastInUseIndex)
{
	static proto protos[66];
	// Indexes 0 to 62 go to one protocol each and 63 to all that come after, so the last three
	// share it. The numbers only fit if no other protocol is registered when the test begins.
	for (unsigned int i = 0; i < 66; i++) {
		protos[i] = {};
		protos[i].object_size = sizeof(sock);
		snprintf(protos[i].name, sizeof(protos[i].name), "P%u", i);
		ASSERT_EQ(0, proto_register(&protos[i], 0));
	}
	for (unsigned int i = 0; i < 63; i++)
		EXPECT_EQ(i, protos[i].inuse_index);
	EXPECT_EQ(63u, protos[63].inuse_index) << "the 64th";
	EXPECT_EQ(63u, protos[64].inuse_index);
	EXPECT_EQ(63u, protos[65].inuse_index);
	EXPECT_TRUE(net_env::log_has("sock: PROTO_INUSE_NR exhausted\n"));
	sock_prot_inuse_add(&init_net, &protos[5], -2);
	EXPECT_EQ(0, sock_prot_inuse_get(&init_net, &protos[5])) << "a negative total reads as 0";
	// Adding 2 undoes the -2, so the next protocol to get this index starts from 0.
	sock_prot_inuse_add(&init_net, &protos[5], 2);
	// This frees index 7 for the next protocol, while protos[64] held only the shared 63.
	proto_unregister(&protos[7]);
	proto_unregister(&protos[64]);
	static proto late = {};
	late.object_size = sizeof(sock);
	ASSERT_EQ(0, proto_register(&late, 0));
	EXPECT_EQ(7u, late.inuse_index) << "a freed index is taken again";
	proto_unregister(&late);
	// Numbers 7 and 64 were unregistered above and must not be taken off a second time.
	for (unsigned int i = 0; i < 66; i++)
		if (i != 7 && i != 64)
			proto_unregister(&protos[i]);
}

TEST_F(Sock, SlabProtocolsNameTheirCaches)
{
	static request_sock_ops rsk = {};
	rsk.object_size = 64;
	static timewait_sock_ops tw = {};
	tw.object_size = 48;
	proto p = {};
	p.object_size = sizeof(sock) + 16;
	std::strcpy(p.name, "TESTP");
	p.request_ops = &rsk;
	p.timewait_ops = &tw;
	// The 1 asks for slab caches. Their names are built from p.name, which therefore has to be set
	// before the call, and the two static ops records keep them until the protocol is
	// unregistered.
	ASSERT_EQ(0, proto_register(&p, 1));
	ASSERT_NE(nullptr, p.slab);
	EXPECT_STREQ("request_sock_TESTP", rsk.slab_name);
	EXPECT_STREQ("tw_sock_TESTP", tw.slab_name);
	sock *sk = sk_alloc(&init_net, 40, GFP_KERNEL, &p);
	ASSERT_NE(nullptr, sk);
	// The hint and the first charge come from sk_alloc itself, as sock_init_data has not run yet.
	EXPECT_EQ(-1, sk->tx_queue_hint);
	EXPECT_EQ(1, atomic_read(&sk->snd_charged));
	sock_init_data(nullptr, sk);
	// The sock lives in the protocol's slab, so it has to go before proto_unregister removes the
	// cache.
	sock_put(sk);
	proto_unregister(&p);
	EXPECT_EQ(nullptr, rsk.slab_name);
	EXPECT_EQ(nullptr, tw.slab_name);
}

TEST_F(Sock, TheBacklogRunsWhenTheOwnerLetsGo)
{
	sock *sk = sock_env::make_sock();
	static std::vector<skbuff *> handled;
	handled.clear();
	// The handler owns the buffer and frees it, so the addresses kept in handled may be compared
	// afterwards but no longer followed.
	sk->backlog_handler = [](sock *, skbuff *skb) {
		handled.push_back(skb);
		kfree_skb(skb);
		return 0;
	};
	lock_sock(sk);
	EXPECT_TRUE(sock_owned_by_user(sk));
	skbuff *a = linear_skb(0, 10), *b = linear_skb(0, 20);
	// sk_receive_skb drops a reference for its caller, so each call is preceded by a hold; without
	// it the sock would go away under the test.
	sock_hold(sk);
	EXPECT_EQ(0, sk_receive_skb(sk, a, 0));
	sock_hold(sk);
	EXPECT_EQ(0, sk_receive_skb(sk, b, 0));
	EXPECT_TRUE(handled.empty()) << "owned: both wait on the backlog";
	EXPECT_EQ(static_cast<int>(a->true_size + b->true_size), sk->backlog.len);
	// Letting go of the sock runs the handler on the waiting buffers in the order they came,
	// before ownership ends.
	release_sock(sk);
	ASSERT_EQ(2u, handled.size());
	EXPECT_EQ(a, handled[0]);
	EXPECT_EQ(b, handled[1]);
	EXPECT_EQ(0, sk->backlog.len);
	EXPECT_FALSE(sock_owned_by_user(sk));

	// Free: the buffer goes to the sock at once.
	skbuff *c = linear_skb(0, 10);
	sock_hold(sk);
	sk_receive_skb(sk, c, 0);
	EXPECT_EQ(3u, handled.size());
	// Full queues drop it and count.
	sk->rcv_limit = 50;
	// 100 bytes charged against a limit of 50 make the queues look full. No buffer stands behind
	// the number, so it goes back to 0 afterwards.
	atomic_set(&sk->backlog.rcv_charged, 100);
	sock_hold(sk);
	sk_receive_skb(sk, linear_skb(0, 10), 0);
	EXPECT_EQ(3u, handled.size());
	EXPECT_EQ(1, atomic_read(&sk->drops));
	atomic_set(&sk->backlog.rcv_charged, 0);
	EXPECT_EQ(1, atomic_read(&sk->ref_count)) << "each delivery consumed its reference";

	// The fast lock of a free sock keeps bottom halves masked.
	EXPECT_FALSE(lock_sock_fast(sk));
	EXPECT_TRUE(preempt_count() & SOFTIRQ_MASK);
	// The false that lock_sock_fast returned is handed back, so that the unlock matches the way
	// the lock was taken and lets bottom halves run again.
	unlock_sock_fast(sk, false);
	EXPECT_FALSE(preempt_count() & SOFTIRQ_MASK);
	sock_put(sk);
}

TEST_F(Sock, AClonedSockStartsAfresh)
{
	sock *sk = sock_env::make_sock(&prot);
	// One bit that a child inherits and one that it must not.
	sk->user_set = SOCK_SNDBUF_LOCK | SOCK_BINDPORT_LOCK;
	sock_set_flag(sk, SOCK_DONE);
	sk->pending_error = 5;
	sk->priority = 3;
	sk->mark = 77;
	skbuff *queued = linear_skb(0, 10);
	skb_queue_tail(&sk->receive_queue, queued);
	sock *child = sk_clone_lock(sk, GFP_KERNEL);
	ASSERT_NE(nullptr, child);
	EXPECT_EQ(2, atomic_read(&child->ref_count));
	EXPECT_EQ(1, atomic_read(&child->snd_charged));
	EXPECT_TRUE(skb_queue_empty(&child->receive_queue));
	EXPECT_EQ(SOCK_SNDBUF_LOCK, child->user_set) << "not the port-bound bit";
	EXPECT_FALSE(sock_flag(child, SOCK_DONE));
	EXPECT_EQ(0, child->pending_error);
	EXPECT_EQ(0u, child->priority);
	EXPECT_EQ(77u, child->mark) << "the rest is the parent's";
	EXPECT_EQ(nullptr, child->owner_socket);
	EXPECT_EQ(-1, child->tx_queue_hint);
	EXPECT_EQ(2u, test_socks) << "counted in the protocol";
	// The child starts with two references. The first call drops one without looking for the last;
	// the second drops the last and frees the child.
	__sock_put(child);
	sock_put(child);
	skb_queue_purge(&sk->receive_queue);
	sock_put(sk);
}

TEST_F(Sock, ACloneRefusedForItsFilterLeavesTheStampingUsers)
{
	int users = atomic_read(&netstamp_users);
	sock *sk = sock_env::make_sock(&prot);
	sock_timestamp_enable(sk, SOCK_TIMESTAMP);
	EXPECT_EQ(users + 1, atomic_read(&netstamp_users));
	// The fake charge refuses every filter: the child cannot take it.
	static int filter_stand_in;
	// Only the address matters, as the charge is refused before the filter would be used.
	sk->filter = reinterpret_cast<socket_filter *>(&filter_stand_in);
	// The child begins as a copy of its parent, stamping flag included. When it is thrown away
	// half made, that copied flag must not count as a user, or the parent's own would be taken
	// off.
	EXPECT_EQ(nullptr, sk_clone_lock(sk, GFP_KERNEL));
	EXPECT_EQ(users + 1, atomic_read(&netstamp_users)) << "the child never counted, so takes nothing away";
	EXPECT_EQ(1u, test_socks) << "not counted in the protocol";
	// The pointer does not lead to a real filter, so it has to be gone before the sock is
	// destroyed.
	sk->filter = nullptr;
	sock_put(sk);
	EXPECT_EQ(users, atomic_read(&netstamp_users));
}

TEST_F(Sock, StreamWaitsAndErrors)
{
	socket *so = sock_env::make_socket(SOCK_STREAM);
	sock *sk = sock_env::make_sock(&prot, so);
	sk->snd_limit = 10000;
	// Within its own limits but refused by the protocol: a short random
	// sleep before the next try.
	long timeo = 1000;
	// timeo is read and written: the call leaves in it what remains of the caller's time.
	EXPECT_EQ(0, sk_stream_wait_memory(sk, &timeo));
	EXPECT_EQ(1, sock_env::sleeps());
	EXPECT_GE(sock_env::last_sleep(), 2);
	EXPECT_LE(sock_env::last_sleep(), 51);
	EXPECT_LE(timeo, 1000 - 2) << "the caller's time less what the short sleep took";
	// Over its own limit: the caller's time, and out of time -EAGAIN.
	sk->write_queued = 10000;
	timeo = 300;
	// The queue equals the send limit, which counts as full; the whole 300 is slept away and
	// nothing has freed any room.
	EXPECT_EQ(-EAGAIN, sk_stream_wait_memory(sk, &timeo));
	EXPECT_EQ(300, sock_env::last_sleep());
	EXPECT_TRUE(test_bit(SOCKET_WRITER_BLOCKED, &so->flags));
	sk->shutdown = SEND_SHUTDOWN;
	// No time is left from the wait before, yet the result is -EPIPE: the shut send side is
	// checked ahead of the time.
	EXPECT_EQ(-EPIPE, sk_stream_wait_memory(sk, &timeo));
	sk->shutdown = 0;

	EXPECT_EQ(-EPIPE, sk_stream_error(sk, MSG_NOSIGNAL, -EPIPE));
	EXPECT_TRUE(sock_env::signals_sent().empty()) << "MSG_NOSIGNAL: no signal";
	EXPECT_EQ(-EPIPE, sk_stream_error(sk, 0, -EPIPE));
	EXPECT_EQ(std::vector<int>{13}, sock_env::signals_sent()) << "SIGPIPE";
	sk->pending_error = 104;
	// Only -EPIPE is replaced by a pending error or brings a signal. The pending error sends none
	// and -EAGAIN passes through as it is, so the list still holds a single signal.
	EXPECT_EQ(-104, sk_stream_error(sk, 0, -EPIPE)) << "a pending error instead";
	EXPECT_EQ(-EAGAIN, sk_stream_error(sk, 0, -EAGAIN));
	EXPECT_EQ(1u, sock_env::signals_sent().size());

	sk->state = TCP_CLOSE;
	timeo = 10;
	EXPECT_EQ(-EPIPE, sk_stream_wait_connect(sk, &timeo)) << "not connecting";
	sk->state = TCP_SYN_SENT;
	EXPECT_EQ(-EAGAIN, sk_stream_wait_connect(sk, &timeo)) << "still connecting when the time is up";
	// The 10000 was set by hand with no buffers behind it, so it is cleared before the release.
	sk->write_queued = 0;
	sk_common_release(sk);
	sock_env::free_socket(so);
}

TEST_F(Sock, TimestampsForQueries)
{
	int users = atomic_read(&netstamp_users);
	sock *sk = sock_env::make_sock();
	quarn::timeval tv;
	user_ptr<void> out(reinterpret_cast<uintptr_t>(&tv));
	// A fresh sock's last_stamp means that nothing was received, while 0 means received without a
	// stamp. Asking turns stamping on in either case, but only the first time adds a user.
	EXPECT_EQ(-ENOENT, sock_get_timestamp(sk, out)) << "never received";
	EXPECT_TRUE(sock_flag(sk, SOCK_TIMESTAMP)) << "stamping asked for";
	EXPECT_EQ(users + 1, atomic_read(&netstamp_users));
	sk->last_stamp = 0;
	EXPECT_EQ(0, sock_get_timestamp(sk, out)) << "unstamped: now";
	EXPECT_NE(0, sk->last_stamp);
	// 3500000000 ns split into 3 s and 500000000 ns.
	sk->last_stamp = 3500000000LL;
	quarn::timespec ts;
	EXPECT_EQ(0, sock_get_timestampns(sk, user_ptr<void>(reinterpret_cast<uintptr_t>(&ts))));
	EXPECT_EQ(3, ts.tv_sec);
	EXPECT_EQ(500000000, ts.tv_nsec);
	sock_put(sk);
	EXPECT_EQ(users, atomic_read(&netstamp_users)) << "its stamping user goes with it";
}

}  // namespace
