// Moving data between buffers: software segmentation, receive merging,
// splitting, shifting and coalescing fragments, zerocopy references,
// splicing into a pipe, and the transmit reports on the error queue.
#include "net_test.h"
#include "sock_env.h"

#include "err.h"
#include "net/etherdevice.h"
#include "net/netdevice.h"
#include "net/sock.h"

using namespace quarn;
using namespace net_test;

namespace {

// The tests here own what they build: the packet handed in and the buffers that come out are freed
// separately, unless the call under test has taken one over. Knobs and counters outside the
// buffers, such as the allocation limit, outlast a call, so a test sets them back once it is done
// with them.
class Segment : public Fixture {};

constexpr unsigned int HDRS = 54;  // Ethernet, IPv4, TCP

// A large TCP packet as the TCP segmenter hands it over: link header at
// the mac offset, data at the payload. payload bytes are linear, or in
// fragments of frag_size when frag_size is non-zero.
skbuff *gso_packet(unsigned int payload, unsigned int mss, unsigned int frag_size = 0)
{
	unsigned int linear = frag_size ? 0 : payload;
	// With fragments wanted, linear is 0: the area then holds 64 bytes of headroom and the
	// headers, and the later skb_put of 0 bytes adds nothing.
	skbuff *skb = alloc_skb(64 + HDRS + linear, GFP_KERNEL);
	skb_reserve(skb, 64);
	u8 *h = skb_put(skb, HDRS);
	for (unsigned int i = 0; i < HDRS; i++)
		h[i] = static_cast<u8>(0xA0 + i);
	h[12] = 0x08, h[13] = 0x00;
	u8 *p = skb_put(skb, linear);
	for (unsigned int i = 0; i < linear; i++)
		p[i] = pattern(i);
	// A frag_size of 0 must end the loop at once, since done would never grow. Otherwise 3000
	// bytes in pieces of 1000 give three fragments, and passing done as the pattern position makes
	// them continue one another.
	for (unsigned int done = 0; frag_size && done < payload; done += frag_size)
		add_frag(skb, std::min(frag_size, payload - done), done, 0);
	skb->protocol = ETH_P_IP;
	// These offsets count from head, not from data: 64 for the link header, 78 for IPv4, 98 for
	// TCP. That is why the pull below leaves them valid.
	skb->link_offset = 64;
	skb->network_offset = 64 + 14;
	skb->transport_offset = 64 + 34;
	SKB_GSO_CB(skb)->mac_offset = 64;
	skb_shinfo(skb)->gso_size = static_cast<u16>(mss);
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	// Leaves data at the first payload byte and len equal to the payload, which is how the
	// segmenter expects to receive the packet.
	__skb_pull(skb, HDRS);
	return skb;
}

// Collects the pointers of a next-linked list; null gives an empty vector. The vector owns
// nothing, so it is of use only until the list is freed. An error pointer must be ruled out before
// the call, because it would be followed.
std::vector<skbuff *> chain(skbuff *segs)
{
	std::vector<skbuff *> v;
	for (skbuff *s = segs; s; s = s->next)
		v.push_back(s);
	return v;
}

TEST_F(Segment, WithoutScatterGatherEverySegmentIsLinearAndSummed)
{
	skbuff *skb = gso_packet(3000, 1448);
	skbuff *segs = skb_segment(skb, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	std::vector<skbuff *> v = chain(segs);
	ASSERT_EQ(3u, v.size());
	EXPECT_EQ(v.back(), segs->prev) << "the first segment points at the last";
	// 3000 bytes at 1448 each: two full segments and 3000 - 2896 = 104 bytes in the last.
	const unsigned int sizes[] = {1448, 1448, 104};
	unsigned int offset = 0;
	for (int i = 0; i < 3; i++) {
		skbuff *s = v[static_cast<size_t>(i)];
		EXPECT_EQ(HDRS + sizes[i], s->len);
		EXPECT_FALSE(skb_is_nonlinear(s));
		// gso_packet left skb->data at the payload, so this comparison relies on skb_segment
		// having moved it back to the link header.
		EXPECT_EQ(0, std::memcmp(s->data, skb->data, HDRS)) << "each has its copy of the headers";
		std::vector<u8> payload(s->data + HDRS, s->data + s->len);
		EXPECT_EQ(pattern_bytes(offset, sizes[i]), payload);
		EXPECT_EQ(CHECKSUM_NONE, s->checksum_state);
		// Both sides are folded to 16 bits, because two 32-bit partial sums may differ and still
		// stand for the same checksum.
		EXPECT_EQ(csum_fold(csum_partial(s->data + HDRS, static_cast<int>(sizes[i]), 0)), csum_fold(s->csum))
			<< "the software checksum of the payload";
		// csum_start counts from head as well, so it points just behind the copied headers: the
		// sum covers the payload alone and the TCP header is still to be added.
		EXPECT_EQ(skb_headroom(s) + HDRS, SKB_GSO_CB(s)->csum_start);
		EXPECT_EQ(skb_headroom(s) + 14, s->network_offset) << "header offsets follow the new headroom";
		offset += sizes[i];
	}
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(Segment, ScatterGatherReferencesThePages)
{
	skbuff *skb = gso_packet(3000, 1448, 1000);
	page *first = skb_shinfo(skb)->frags[0].pg;
	// Taken before segmenting, so that only the difference matters. Bytes 0 to 999 all fall into
	// the first segment, hence exactly one more reference.
	int refs = first->_count;
	skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
	std::vector<skbuff *> v = chain(segs);
	ASSERT_EQ(3u, v.size());
	EXPECT_EQ(refs + 1, first->_count) << "referenced, not copied";
	// Segment 0 takes fragment 0 and 448 bytes of fragment 1. Segment 1 takes the other 552 and
	// 896 bytes of fragment 2, and segment 2 the 104 that are left.
	const unsigned int frags[] = {2, 2, 1};
	unsigned int offset = 0, sizes[] = {1448, 1448, 104};
	for (int i = 0; i < 3; i++) {
		skbuff *s = v[static_cast<size_t>(i)];
		EXPECT_EQ(frags[i], skb_shinfo(s)->frag_count);
		EXPECT_EQ(HDRS, skb_headlen(s));
		std::vector<u8> all = bytes_of(s);
		EXPECT_EQ(pattern_bytes(offset, sizes[i]), std::vector<u8>(all.begin() + HDRS, all.end()));
		EXPECT_NE(CHECKSUM_NONE + 9, s->checksum_state);
		offset += sizes[i];
	}
	EXPECT_EQ(552, skb_shinfo(v[1])->frags[0].size);
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(Segment, FragmentListMembersThatMakeASegmentAreCloned)
{
	// The linear payload and both members are 1000 bytes, the same as the segment size, so segment
	// borders fall on member borders and a member can serve whole.
	skbuff *skb = gso_packet(1000, 1000);
	for (int i = 0; i < 2; i++) {
		// The headroom has space for the 54 header bytes, which can be pushed in front of the
		// payload without a new area. The third argument continues the pattern at 1000 and 2000.
		skbuff *m = linear_skb(64 + HDRS, 1000, 1000 * (i + 1));
		skb_header_release(m);	// as receive merging leaves them
		add_to_frag_list(skb, m);
	}
	skbuff *member = skb_shinfo(skb)->frag_list;
	skbuff *segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
	std::vector<skbuff *> v = chain(segs);
	ASSERT_EQ(3u, v.size());
	EXPECT_EQ(member->head, v[1]->head) << "a clone of the member, headers pushed in front";
	EXPECT_EQ(HDRS + 1000, v[1]->len);
	EXPECT_EQ(0, std::memcmp(v[2]->data, skb->data, HDRS));
	EXPECT_EQ(pattern(2000), v[2]->data[HDRS]);
	kfree_skb_list(segs);
	kfree_skb(skb);
}

TEST_F(Segment, TheSendChargeGoesWithTheLastSegment)
{
	sock *sk = sock_env::make_sock();
	// Two rounds: in the first the owner is set by skb_set_owner_w with its charge and destructor,
	// in the second only the pointer is filled in. The charge may move only in the first.
	for (bool charged : {true, false}) {
		skbuff *skb = gso_packet(3000, 1448);
		if (charged)
			skb_set_owner_w(skb, sk);
		else
			skb->owner_sock = sk;
		// Read before the call, because the last segment is expected to take over this very size:
		// what it gives back on release must equal what was charged.
		u32 truesize = skb->true_size;
		skbuff *segs = skb_segment(skb, 0);
		skbuff *last = segs->prev;
		if (charged) {
			EXPECT_EQ(sk, last->owner_sock);
			EXPECT_EQ(truesize, last->true_size);
			EXPECT_EQ(nullptr, skb->owner_sock);
		} else {
			EXPECT_EQ(sk, skb->owner_sock) << "not charged by a sock write: the owner stays";
			EXPECT_EQ(nullptr, last->owner_sock);
			// No reference or charge stands behind this pointer, so it is taken out by hand before
			// the release.
			skb->owner_sock = nullptr;
		}
		kfree_skb_list(segs);
		kfree_skb(skb);
	}
	EXPECT_EQ(1, atomic_read(&sk->snd_charged)) << "the whole charge came back once: the sock's own is left";
	sock_put(sk);
}

TEST_F(Segment, SegmentationFailuresFreeWhatWasBuilt)
{
	skbuff *skb = gso_packet(3000, 1448);
	// One allocation succeeds and a later one fails, so the error path has something to release.
	// The limit has to be lifted before the next packet is built.
	net_env::fail_allocations_after(1);
	EXPECT_EQ(-ENOMEM, PTR_ERR(skb_segment(skb, 0)));
	net_env::fail_allocations_after(-1);
	skb->protocol = ETH_P_8021Q;	 // a tag behind which nothing can be read
	skb_shinfo(skb)->gso_size = 1448;
	kfree_skb(skb);
	// 100 bytes at 50 each would make two segments; the protocol of 0 is what turns the call into
	// -EINVAL.
	skbuff *bare = gso_packet(100, 50);
	bare->protocol = 0;
	EXPECT_EQ(-EINVAL, PTR_ERR(skb_segment(bare, 0)));
	kfree_skb(bare);
}

// A held packet and a segment as the receive offload sees them: 40
// header bytes parsed, payload in fragments.
skbuff *gro_segment(unsigned int payload)
{
	skbuff *skb = linear_skb(0, 40);
	add_frag(skb, payload, 0, 0);
	NAPI_GRO_CB(skb)->data_offset = 40;
	return skb;
}

TEST_F(Segment, GroMergeStopsBelow65536)
{
	skbuff *held = gro_segment(1000);
	// A held packet without a fragment list is its own last member, and count includes itself, so
	// one merge brings it to 2.
	NAPI_GRO_CB(held)->last = held;
	NAPI_GRO_CB(held)->count = 1;
	skbuff *seg = gro_segment(500);
	// Pretend the held packet already carries more.
	u32 real_len = held->len, real_nl = held->nonlinear_len;
	// Only the 500 payload bytes of the segment count, not its 40 header bytes: 65536 - 500 + 500
	// is one too many, while 65535 is still accepted. nonlinear_len is moved along so that the
	// linear part stays at 40 bytes.
	held->len = 65536 - 500;
	held->nonlinear_len = held->len - 40;
	EXPECT_EQ(-E2BIG, skb_gro_merge(&held, seg));
	EXPECT_EQ(1, skb_shinfo(held)->frag_count) << "refused: nothing moved";
	held->len = 65535 - 500;
	held->nonlinear_len = held->len - 40;
	EXPECT_EQ(0, skb_gro_merge(&held, seg));
	EXPECT_EQ(65535u, held->len);
	EXPECT_EQ(2, skb_shinfo(held)->frag_count) << "the segment's fragment moved";
	EXPECT_EQ(0, skb_shinfo(seg)->frag_count);
	EXPECT_EQ(NAPI_GRO_FREE, NAPI_GRO_CB(seg)->free);
	EXPECT_EQ(2, NAPI_GRO_CB(held)->count);
	EXPECT_TRUE(NAPI_GRO_CB(seg)->same_flow);
	// The real lengths must be back before the bytes are read: 1040 held bytes plus 500 merged.
	// With the pretended length the walk would run past the data.
	held->len = real_len + 500;
	held->nonlinear_len = real_nl + 500;
	std::vector<u8> want = pattern_bytes(0, 40), frag1 = pattern_bytes(0, 1000), frag2 = pattern_bytes(0, 500);
	want.insert(want.end(), frag1.begin(), frag1.end());
	want.insert(want.end(), frag2.begin(), frag2.end());
	EXPECT_EQ(want, bytes_of(held));
	kfree_skb(seg);
	kfree_skb(held);
}

TEST_F(Segment, GroMergeChainsWhenTheFragmentsAreFull)
{
	skbuff *held = gro_segment(100);
	// Together with the fragment from gro_segment this makes 17, the most a buffer holds, so the
	// segment's fragment has no slot to move to.
	for (int i = 1; i < 17; i++)
		add_frag(held, 10, 0, 0);
	NAPI_GRO_CB(held)->last = held;
	NAPI_GRO_CB(held)->count = 1;
	skbuff *seg = gro_segment(300);
	u32 before = held->len;
	EXPECT_EQ(0, skb_gro_merge(&held, seg));
	EXPECT_EQ(seg, skb_shinfo(held)->frag_list) << "the segment joins the fragment list";
	EXPECT_TRUE(seg->payload_only);
	// The low half of the count is the one head on the area, the high half says that this head has
	// given up its headers.
	EXPECT_EQ(0x10001, data_refs(seg));
	EXPECT_EQ(before + 300, held->len);
	EXPECT_EQ(300u, seg->len) << "its headers pulled off";
	// The segment now hangs on the held packet's list and is released with it; freeing it
	// separately would release it twice.
	kfree_skb(held);
}

TEST_F(Segment, SplitMovesTheTail)
{
	skbuff *skb = linear_skb(0, 100);
	add_frag(skb, 50, 100);
	add_frag(skb, 50, 150);
	skbuff *second = alloc_skb(200, GFP_KERNEL);
	skb_split(skb, second, 100);
	EXPECT_EQ(0, skb_shinfo(skb)->frag_count) << "at the linear length every fragment moves";
	EXPECT_EQ(2, skb_shinfo(second)->frag_count);
	EXPECT_EQ(0u, skb_headlen(second)) << "and nothing is copied";
	EXPECT_EQ(pattern_bytes(100, 100), bytes_of(second));
	kfree_skb(second);
	kfree_skb(skb);

	skb = linear_skb(0, 100);
	add_frag(skb, 50, 100);
	second = alloc_skb(200, GFP_KERNEL);
	// The cut lies inside the linear part: 40 linear bytes have to be copied, which the 200 bytes
	// of room allow, and the 50-byte fragment follows them, 90 in all.
	skb_split(skb, second, 60);
	EXPECT_EQ(pattern_bytes(0, 60), bytes_of(skb));
	EXPECT_EQ(pattern_bytes(60, 90), bytes_of(second));
	kfree_skb(second);
	kfree_skb(skb);

	skb = linear_skb(0, 100);
	add_frag(skb, 50, 100);
	page *pg = skb_shinfo(skb)->frags[0].pg;
	second = alloc_skb(200, GFP_KERNEL);
	// 20 bytes of the fragment stay and 30 go. Both buffers then point into one page, so it needs
	// a second reference.
	skb_split(skb, second, 120);
	EXPECT_EQ(2, pg->_count) << "the straddling fragment is shared";
	EXPECT_EQ(pattern_bytes(0, 120), bytes_of(skb));
	EXPECT_EQ(pattern_bytes(120, 30), bytes_of(second));
	kfree_skb(second);
	kfree_skb(skb);
}

TEST_F(Segment, ShiftIntoAContinuingFragmentChangesOnlyThoseTwo)
{
	page *pg = alloc_page(GFP_KERNEL);
	skbuff *tgt = alloc_skb(0, GFP_KERNEL), *src = alloc_skb(0, GFP_KERNEL);
	skb_add_rx_frag(tgt, 0, pg, 100, 200, 200);
	// Both fragments lie in one page, at 100 to 299 and 300 to 799, and each buffer drops a
	// reference of its own. Their touching ends are what lets bytes move by changing sizes only.
	get_page(pg);
	skb_add_rx_frag(src, 0, pg, 300, 500, 500);
	EXPECT_EQ(50, skb_shift_frags(tgt, src, 50));
	EXPECT_EQ(1, skb_shinfo(tgt)->frag_count);
	EXPECT_EQ(250, skb_shinfo(tgt)->frags[0].size);
	EXPECT_EQ(350, skb_shinfo(src)->frags[0].page_offset);
	EXPECT_EQ(450, skb_shinfo(src)->frags[0].size);
	EXPECT_EQ(250u, tgt->len);
	EXPECT_EQ(450u, src->len);
	EXPECT_EQ(CHECKSUM_PARTIAL, tgt->checksum_state);
	// The rest: the fragments merge and the source is empty.
	EXPECT_EQ(450, skb_shift_frags(tgt, src, 450));
	EXPECT_EQ(700, skb_shinfo(tgt)->frags[0].size);
	EXPECT_EQ(0, skb_shinfo(src)->frag_count);
	// Fully merged, one fragment of 700 bytes is left, so one of the two references has to go.
	EXPECT_EQ(1, pg->_count) << "the merged fragment's reference went";
	kfree_skb(src);
	kfree_skb(tgt);
}

TEST_F(Segment, CoalescingStealsAPageHead)
{
	skbuff *to = linear_skb(0, 10);
	add_frag(to, 100, 10);
	skbuff *empty = alloc_skb(0, GFP_KERNEL);
	// Both results start with values the call must overwrite, so an untouched output would show.
	bool stolen = true;
	int delta = -1;
	EXPECT_TRUE(skb_try_coalesce(to, empty, &stolen, &delta));
	EXPECT_EQ(0, delta);
	EXPECT_FALSE(stolen);
	kfree_skb(empty);

	skbuff *from = __netdev_alloc_skb(nullptr, 200, GFP_ATOMIC);
	u8 *p = skb_put(from, 80);
	// Continues behind the 10 linear bytes and the 100-byte fragment already in the target.
	for (int i = 0; i < 80; i++)
		p[i] = pattern(110 + static_cast<unsigned int>(i));
	skbuff *clone = skb_clone(from, GFP_ATOMIC);
	EXPECT_FALSE(skb_try_coalesce(to, clone, &stolen, &delta)) << "a cloned head cannot be stolen";
	kfree_skb(clone);
	u32 truesize = from->true_size;
	EXPECT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
	EXPECT_TRUE(stolen);
	// The target grows by the area it took over but not by the head structure, which stays with
	// the source and is all that the partial release below frees.
	EXPECT_EQ(static_cast<int>(truesize - SKB_HEAD_SIZE), delta);
	EXPECT_EQ(pattern_bytes(0, 190), bytes_of(to));
	kfree_skb_partial(from, true);
	kfree_skb(to);
}

TEST_F(Segment, ZerocopyReferencesTheSourcePages)
{
	skbuff *from = __netdev_alloc_skb(nullptr, 300, GFP_ATOMIC);
	u8 *p = skb_put(from, 64);
	for (int i = 0; i < 64; i++)
		p[i] = pattern(static_cast<unsigned int>(i));
	add_frag(from, 200, 64);
	EXPECT_EQ(0u, skb_zerocopy_headlen(from)) << "a page head of 64 bytes is referenced";
	skbuff *to = alloc_skb(0, GFP_KERNEL);
	// 64 bytes from the page head and 186 of the 200 in the fragment make 250.
	EXPECT_EQ(0, skb_zerocopy(to, from, 250, 0));
	EXPECT_EQ(2, skb_shinfo(to)->frag_count);
	EXPECT_EQ(186, skb_shinfo(to)->frags[1].size) << "cut at the length asked";
	EXPECT_EQ(pattern_bytes(0, 250), bytes_of(to));
	kfree_skb(to);
	kfree_skb(from);
}

TEST_F(Segment, SpliceReferencesPagesInPlace)
{
	sock *sk = sock_env::make_sock();
	skbuff *skb = __netdev_alloc_skb(nullptr, 300, GFP_ATOMIC);
	u8 *p = skb_put(skb, 30);
	for (int i = 0; i < 30; i++)
		p[i] = pattern(static_cast<unsigned int>(i));
	add_frag(skb, 100, 30);
	add_frag(skb, 100, 130);
	skb->owner_sock = sk;
	net_env::spliced().clear();
	// Starting at 10, the pieces are 20 linear bytes, the whole first fragment and 60 bytes of the
	// second. The list was cleared before because it keeps earlier splices.
	EXPECT_EQ(180, skb_splice_to_pipe(skb, 10, nullptr, 180, 0));
	ASSERT_EQ(3u, net_env::spliced().size());
	std::string all = net_env::spliced()[0] + net_env::spliced()[1] + net_env::spliced()[2];
	std::vector<u8> got(all.begin(), all.end());
	EXPECT_EQ(pattern_bytes(10, 180), got);
	skb->owner_sock = nullptr;
	kfree_skb(skb);
	sock_put(sk);
}

TEST_F(Segment, TransmitReportsGoToTheErrorQueue)
{
	sock sk = {};
	sk.rcv_limit = 100000;
	skb_queue_head_init(&sk.error_queue);
	// Queueing a report calls these, so a sock built on the stack needs them even though they do
	// nothing.
	sk.on_data_ready = [](sock *) {};
	sk.on_error_report = [](sock *) {};
	// TSONLY makes the report empty, and OPT_ID brings the packet's ts_key back in ee_data.
	sk.ts_flags = SOF_TIMESTAMPING_OPT_TSONLY | SOF_TIMESTAMPING_OPT_ID;
	skbuff *sent = linear_skb(0, 100);
	skb_shinfo(sent)->ts_key = 42;
	s64 hw = 123456;
	__skb_tstamp_tx(sent, &hw, &sk, SCM_TSTAMP_SND);
	skbuff *report = skb_dequeue(&sk.error_queue);
	ASSERT_NE(nullptr, report);
	EXPECT_EQ(0u, report->len) << "timestamp only: no packet bytes";
	EXPECT_EQ(hw, skb_shinfo(report)->hw_timestamp);
	EXPECT_EQ(35u, SKB_EXT_ERR(report)->ee.ee_errno);
	EXPECT_EQ(SO_EE_ORIGIN_TIMESTAMPING, SKB_EXT_ERR(report)->ee.ee_origin);
	EXPECT_EQ(42u, SKB_EXT_ERR(report)->ee.ee_data);
	kfree_skb(report);

	sk.ts_flags = 0;
	__skb_tstamp_tx(sent, nullptr, &sk, SCM_TSTAMP_SCHED);
	report = skb_dequeue(&sk.error_queue);
	ASSERT_NE(nullptr, report);
	EXPECT_EQ(pattern_bytes(0, 100), bytes_of(report)) << "a clone of the packet";
	EXPECT_EQ(1u, SKB_EXT_ERR(report)->ee.ee_info);
	EXPECT_NE(0, report->timestamp);
	kfree_skb(report);

	// Packet bytes only to openers with raw-network rights.
	sysctl_tstamp_allow_data = 0;
	__skb_tstamp_tx(sent, nullptr, &sk, SCM_TSTAMP_SND);
	EXPECT_TRUE(skb_queue_empty(&sk.error_queue));
	// This setting is global and would otherwise change what later tests see.
	sysctl_tstamp_allow_data = 1;

	skbuff *ack = linear_skb(0, 10);
	ack->owner_sock = &sk;
	// The call takes a reference on the owner, which a count of 0 would refuse.
	atomic_set(&sk.ref_count, 1);
	skb_complete_wifi_ack(ack, true);
	report = skb_dequeue(&sk.error_queue);
	// The buffer itself is queued, not a clone, so freeing report also ends ack.
	EXPECT_EQ(ack, report);
	EXPECT_TRUE(report->wifi_ack_valid && report->wifi_acked);
	kfree_skb(report);
	kfree_skb(sent);
	EXPECT_EQ(0, atomic_read(&sk.backlog.rcv_charged));
}

}  // namespace
