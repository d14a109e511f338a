// IPv4 reassembly: each fragment is placed in its datagram's queue by
// offset, overlaps are trimmed (earlier data wins over a tail it
// overlaps; a fragment that covers later ones replaces them), the
// fragments are glued into one buffer once all bytes are there, and a
// queue that times out with its first fragment answers ICMP time exceeded.
//
// Runs in softirq context or with bottom halves disabled; the queue
// timers fire in the timer softirq.
#include "err.h"
#include "errno.h"
#include "jiffies.h"
#include "net/csum.h"
#include "net/icmp.h"
#include "net/inet_frag.h"
#include "net/inetpeer.h"
#include "net/ip.h"
#include "net/net_sysctl.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/utils.h"
#include "net_namespace.h"
#include "panic.h"
#include "printk.h"
#include "skbuff.h"
#include "slab.h"
#include "jhash.h"
#include "string.h"
#include "sysctl.h"

namespace quarn {


int sysctl_ipfrag_max_dist = 64;
int sysctl_ipfrag_secret_interval = 0;

const u8 ip_frag_ecn_table[16] = {
        0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0xFF, 3, 0xFF, 3, 0xFF, 3, 0xFF,
};

namespace {

int int_zero = 0;

// Only the initial namespace exists.
inet_frag_limits init_frag_limits = {0, 30 * 250, 4 * 1024 * 1024, 3 * 1024 * 1024};

// A queued fragment's byte offset, in the word after the IPv4 block.
struct frag_control {
	ipv4_skb_cb ip;
	int offset;
};
static_assert(sizeof(frag_control) <= sizeof(skbuff::control_block));
int &frag_offset(skbuff *skb) { return reinterpret_cast<frag_control *>(skb->control_block)->offset; }

// A fragment whose bytes sit in a piece of a page run (a driver's receive
// buffer, a sender's page fragment) keeps the whole run from going back
// until every other piece of it has: queues of such fragments could hold
// many times the memory they are charged. A fragment is queued in an area
// of its own instead, just large enough for its headers and data, and
// charged what that area takes. 0, or -ENOMEM (the fragment unchanged).
// The copy is out of line: a fragment already in an area of its own (one
// built on this host) pays only the test.
[[gnu::noinline]] int frag_copy_to_own_area(skbuff *skb)
{
	if (skb_linearize(skb))
		return -ENOMEM;
	int spare = static_cast<int>(skb->end - skb->tail);
	if (pskb_expand_head(skb, 0, -spare, GFP_ATOMIC))
		return -ENOMEM;
	skb->true_size = static_cast<unsigned int>(ksize(skb->head)) + SKB_HEAD_SIZE;
	return 0;
}

inline int frag_to_own_area(skbuff *skb)
{
	if (likely(!skb->head_in_page && !skb_is_nonlinear(skb)))
		return 0;
	return frag_copy_to_own_area(skb);
}

ipv4_header *iph_of(const skbuff *skb) { return reinterpret_cast<ipv4_header *>(skb_network_header(skb)); }
net *net_of(const ipv4_frag_queue *qp) { return qp->core.ns; }
u8 ecn_bit(u8 tos) { return static_cast<u8>(1 << (tos & 3)); }

u32 queue_hash(const inet_frag_queue_core *q)
{
	auto *qp = container_of(q, &ipv4_frag_queue::core);
	return ipv4_frag_hash(qp->id, qp->saddr, qp->daddr, qp->protocol);
}

bool queue_match(const inet_frag_queue_core *q, const void *k)
{
	auto *qp = container_of(q, &ipv4_frag_queue::core);
	auto *key = static_cast<const ipv4_frag_key *>(k);
	return qp->id == key->id && qp->saddr == key->saddr && qp->daddr == key->daddr &&
	       qp->protocol == key->protocol && qp->user == key->user && q->ns == key->ns;
}

void queue_init(inet_frag_queue_core *q, const void *k)
{
	auto *qp = container_of(q, &ipv4_frag_queue::core);
	auto *key = static_cast<const ipv4_frag_key *>(k);
	q->ns = key->ns;
	qp->protocol = key->protocol;
	qp->id = key->id;
	qp->saddr = key->saddr;
	qp->daddr = key->daddr;
	qp->user = key->user;
	qp->peer = sysctl_ipfrag_max_dist ? inet_getpeer_v4(inet_peer_tree_of(key->ns), key->saddr, 1) : nullptr;
}

void queue_destroy(inet_frag_queue_core *q)
{
	auto *qp = container_of(q, &ipv4_frag_queue::core);
	if (qp->peer)
		inet_putpeer(qp->peer);
}

void frag_kill(ipv4_frag_queue *qp) { inet_frag_kill(&qp->core, &ipv4_frag_table); }
void frag_put(ipv4_frag_queue *qp) { inet_frag_put(&qp->core, &ipv4_frag_table); }

void drop_computed_checksum(skbuff *skb)
{
	if (skb->checksum_state != CHECKSUM_UNNECESSARY)
		skb->checksum_state = CHECKSUM_NONE;
}

void ipv4_frag_expire(unsigned long arg)
{
	auto *q = reinterpret_cast<inet_frag_queue_core *>(arg);
	auto *qp = container_of(q, &ipv4_frag_queue::core);
	net *ns = net_of(qp);
	if (q->flags & inet_frag_complete)
		goto out;
	frag_kill(qp);
	ip_mib_add(ns, ip_mib_reasm_fails, 1);
	if (!(q->flags & inet_frag_evicted)) {
		skbuff *head = q->fragments;
		ip_mib_add(ns, ip_mib_reasm_timeout, 1);
		if (!(q->flags & inet_frag_first_in) || !head)
			goto out;
		head->dev = dev_get_by_index_rcu(ns, qp->in_ifindex);
		if (!head->dev)
			goto out;
		const ipv4_header *iph = iph_of(head);
		if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev))
			goto out;
		// Packet fan-out sees copies; connection tracking only its own.
		if (qp->user == ip_defrag_af_packet)
			goto out;
		if (qp->user >= ip_defrag_conntrack_in && qp->user <= ip_defrag_conntrack_end &&
		    skb_route(head)->type != route_type_local)
			goto out;
		icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
	}
out:
	frag_put(qp);
}

// More than ipfrag_max_dist fragments from the source since this queue's
// last one: its fragments are likely of an old datagram with a reused id.
bool too_far(ipv4_frag_queue *qp)
{
	inet_peer *peer = qp->peer;
	unsigned int max = static_cast<unsigned int>(sysctl_ipfrag_max_dist);
	if (!peer || !max)
		return false;
	u32 start = qp->peer_seq;
	u32 end = static_cast<u32>(atomic_add_return(1, &peer->frag_count));
	qp->peer_seq = end;
	bool far = qp->core.fragments && end - start > max;
	if (far)
		ip_mib_add(net_of(qp), ip_mib_reasm_fails, 1);
	return far;
}

int restart(ipv4_frag_queue *qp)
{
	inet_frag_queue_core *q = &qp->core;
	if (!timer_pending(&q->timer))
		return -ETIMEDOUT;  // the timer is firing: the queue goes
	mod_timer(&q->timer, jiffies + q->limits->timeout);
	s64 sum = 0;
	for (skbuff *fp = q->fragments; fp;) {
		skbuff *next = fp->next;
		sum += fp->true_size;
		kfree_skb(fp);
		fp = next;
	}
	q->limits->mem -= sum;
	q->flags = 0;
	q->known_len = 0;
	q->held_len = 0;
	q->fragments = q->fragments_tail = nullptr;
	qp->in_ifindex = 0;
	qp->ecn_seen = 0;
	return 0;
}

// Glues the queue's fragments into the one just inserted (prev's
// successor, or the head when prev is none), so that the caller's buffer
// carries the datagram.
int reassemble(ipv4_frag_queue *qp, skbuff *prev, net_device *dev)
{
	inet_frag_queue_core *q = &qp->core;
	net *ns = net_of(qp);
	skbuff *head = q->fragments;
	frag_kill(qp);
	u8 ecn = ip_frag_ecn_table[qp->ecn_seen];
	if (ecn == 0xFF) {
		ip_mib_add(ns, ip_mib_reasm_fails, 1);
		return -EINVAL;
	}
	if (prev) {
		head = prev->next;
		skbuff *fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			goto out_nomem;
		fp->next = head->next;
		if (!fp->next)
			q->fragments_tail = fp;
		prev->next = fp;
		skb_morph(head, q->fragments);
		head->next = q->fragments->next;
		consume_skb(q->fragments);
		q->fragments = head;
	}
	{
		unsigned int ihl = ipv4_ihl(iph_of(head)) * 4;
		unsigned int total = ihl + static_cast<unsigned int>(q->known_len);
		if (total > 65535) {
			if (net_ratelimit())
				printk(KERN_INFO "IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
			ip_mib_add(ns, ip_mib_reasm_fails, 1);
			return -E2BIG;
		}
		if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
			goto out_nomem;
		// A head carrying a fragment list of its own is split: the list
		// and its bytes move to an empty buffer after the head.
		if (skb_has_frag_list(head)) {
			skbuff *clone = alloc_skb(0, GFP_ATOMIC);
			if (!clone)
				goto out_nomem;
			clone->next = head->next;
			head->next = clone;
			skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
			skb_shinfo(head)->frag_list = nullptr;
			unsigned int plen = 0;
			for (unsigned int i = 0; i < skb_shinfo(head)->frag_count; i++)
				plen += skb_shinfo(head)->frags[i].size;
			clone->len = clone->nonlinear_len = head->nonlinear_len - plen;
			head->nonlinear_len -= clone->len;
			head->len -= clone->len;
			clone->csum = 0;
			clone->checksum_state = head->checksum_state;
			q->limits->mem += clone->true_size;
		}
		skb_push(head, static_cast<unsigned int>(head->data - skb_network_header(head)));
		s64 sum = head->true_size;
		for (skbuff *fp = head->next; fp;) {
			skbuff *next = fp->next;
			sum += fp->true_size;
			if (head->checksum_state != fp->checksum_state)
				head->checksum_state = CHECKSUM_NONE;
			else if (head->checksum_state == CHECKSUM_COMPLETE)
				head->csum = csum_add(head->csum, fp->csum);
			bool stolen;
			int delta;
			if (skb_try_coalesce(head, fp, &stolen, &delta)) {
				kfree_skb_partial(fp, stolen);
			} else {
				// From here on every fragment goes on the list: the head
				// refuses to merge once it has one.
				if (!skb_shinfo(head)->frag_list)
					skb_shinfo(head)->frag_list = fp;
				head->nonlinear_len += fp->len;
				head->len += fp->len;
				head->true_size += fp->true_size;
			}
			fp = next;
		}
		q->limits->mem -= sum;
		head->next = nullptr;
		head->dev = dev;
		head->timestamp = q->last_arrival;
		ipv4_cb(head)->largest_df_fragment = q->max_df_size;
		ipv4_header *iph = iph_of(head);
		iph->frag_off = q->max_df_size ? host_to_net16(ip_frag_dont) : 0;
		iph->total_len = host_to_net16(static_cast<u16>(total));
		iph->tos |= ecn;
		iph->check = 0;
		iph->check = ip_fast_csum(iph, ipv4_ihl(iph));
		ip_mib_add(ns, ip_mib_reasm_oks, 1);
		q->fragments = q->fragments_tail = nullptr;
		return 0;
	}
out_nomem:
	net_ratelimit();
	ip_mib_add(ns, ip_mib_reasm_fails, 1);
	return -ENOMEM;
}

int ipv4_frag_insert(ipv4_frag_queue *qp, skbuff *skb)
{
	inet_frag_queue_core *q = &qp->core;
	int err = -ENOENT;
	if (q->flags & inet_frag_complete)
		goto fail;
	if (!(ipv4_cb(skb)->flags & ipskb_frag_complete) && too_far(qp)) {
		err = restart(qp);
		if (err) {
			frag_kill(qp);
			goto fail;
		}
	}
	{
		const ipv4_header *iph = iph_of(skb);
		u8 ecn = ecn_bit(iph->tos);
		u16 word = net_to_host16(iph->frag_off);
		int offset = (word & ip_frag_offset_mask) << 3;
		int ihl = static_cast<int>(ipv4_ihl(iph)) * 4;
		int end = offset + static_cast<int>(skb->len) - skb_network_offset(skb) - ihl;
		err = -EINVAL;
		if (!(word & ip_frag_more)) {
			// The last fragment fixes the length; another last one must agree.
			if (end < q->known_len || ((q->flags & inet_frag_last_in) && end != q->known_len))
				goto fail;
			q->flags |= inet_frag_last_in;
			q->known_len = end;
		} else {
			if (end & 7) {
				end &= ~7;
				drop_computed_checksum(skb);
			}
			if (end > q->known_len) {
				if (q->flags & inet_frag_last_in)
					goto fail;
				q->known_len = end;
			}
		}
		if (end == offset)
			goto fail;
		err = -ENOMEM;
		if (!pskb_pull(skb, static_cast<unsigned int>(skb_network_offset(skb) + ihl)))
			goto fail;
		if (skb->checksum_state == CHECKSUM_COMPLETE)
			skb->checksum_state = CHECKSUM_NONE;
		err = pskb_trim(skb, static_cast<unsigned int>(end - offset));
		if (err)
			goto fail;
		err = frag_to_own_area(skb);
		if (err)
			goto fail;

		// Behind the tail (the usual in-order case), else before the first
		// fragment that starts at or after this one.
		skbuff *prev = q->fragments_tail, *next = nullptr;
		if (!prev || frag_offset(prev) >= offset) {
			prev = nullptr;
			for (next = q->fragments; next; next = next->next) {
				if (frag_offset(next) >= offset)
					break;
				prev = next;
			}
		}
		if (prev) {
			// The earlier data wins over the overlapped head of this one.
			int i = frag_offset(prev) + static_cast<int>(prev->len) - offset;
			if (i > 0) {
				offset += i;
				err = -EINVAL;
				if (end <= offset)
					goto fail;
				err = -ENOMEM;
				if (!pskb_pull(skb, static_cast<unsigned int>(i)))
					goto fail;
				drop_computed_checksum(skb);
			}
		}
		err = -ENOMEM;
		while (next && frag_offset(next) < end) {
			int i = end - frag_offset(next);
			if (i < static_cast<int>(next->len)) {
				// The new data wins over the head of the following one.
				if (!pskb_pull(next, static_cast<unsigned int>(i)))
					goto fail;
				frag_offset(next) += i;
				q->held_len -= i;
				drop_computed_checksum(next);
				break;
			}
			// Covered entirely: this fragment replaces it.
			skbuff *covered = next;
			next = next->next;
			if (prev)
				prev->next = next;
			else
				q->fragments = next;
			q->held_len -= static_cast<int>(covered->len);
			q->limits->mem -= covered->true_size;
			kfree_skb(covered);
		}
		frag_offset(skb) = offset;
		skb->next = next;
		if (!next)
			q->fragments_tail = skb;
		if (prev)
			prev->next = skb;
		else
			q->fragments = skb;
		net_device *dev = skb->dev;
		if (dev) {
			qp->in_ifindex = dev->ifindex;
			skb->dev = nullptr;
		}
		q->last_arrival = skb->timestamp;
		q->held_len += static_cast<int>(skb->len);
		qp->ecn_seen |= ecn;
		q->limits->mem += skb->true_size;
		if (offset == 0)
			q->flags |= inet_frag_first_in;
		unsigned int size = skb->len + static_cast<unsigned int>(ihl);
		if ((word & ip_frag_dont) && size > q->max_df_size)
			q->max_df_size = static_cast<u16>(size);
		if (q->flags == (inet_frag_first_in | inet_frag_last_in) && q->held_len == q->known_len) {
			unsigned long route = skb->route_ref;
			skb->route_ref = 0;
			err = reassemble(qp, prev, dev);
			skb->route_ref = route;
			return err;
		}
		skb_dst_drop(skb);
		return -EINPROGRESS;
	}
fail:
	kfree_skb(skb);
	return err;
}

sysctl_table_entry frag_net_table[] = {
        {"ipfrag_high_thresh", &init_frag_limits.high_thresh, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
         nullptr, &init_frag_limits.low_thresh, nullptr},
        {"ipfrag_low_thresh", &init_frag_limits.low_thresh, sizeof(int), 0644, nullptr, proc_dointvec_minmax,
         nullptr, &int_zero, &init_frag_limits.high_thresh},
        {"ipfrag_time", &init_frag_limits.timeout, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr,
         nullptr, nullptr},
        {},
};

sysctl_table_entry frag_global_table[] = {
        {"ipfrag_secret_interval", &sysctl_ipfrag_secret_interval, sizeof(int), 0644, nullptr,
         proc_dointvec_jiffies, nullptr, nullptr, nullptr},
        {"ipfrag_max_dist", &sysctl_ipfrag_max_dist, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
         &int_zero, nullptr},
        {},
};

}  // namespace

inet_frag_table ipv4_frag_table = {
        .queue_size = sizeof(ipv4_frag_queue),
        .hash = queue_hash,
        .match = queue_match,
        .constructor = queue_init,
        .destructor = queue_destroy,
        .expire = ipv4_frag_expire,
        .cache_name = "ip4-frags",
};

namespace {

int frag_net_init(net *ns) { return ipv4_frag_limits_init(ns); }
void frag_net_exit(net *ns) { inet_frags_exit_net(ipv4_frag_limits_of(ns), &ipv4_frag_table); }
pernet_ops frag_pernet_ops = {{}, frag_net_init, frag_net_exit, nullptr, nullptr, 0};

}  // namespace

inet_frag_limits *ipv4_frag_limits_of(net *) { return &init_frag_limits; }

u32 ipv4_frag_hash(be16 id, be32 saddr, be32 daddr, u8 protocol)
{
	net_get_random_once(&ipv4_frag_table.seed, sizeof(ipv4_frag_table.seed));
	return jhash_3words(static_cast<u32>(id) << 16 | protocol, saddr, daddr, ipv4_frag_table.seed);
}

int ip_defrag(net *ns, skbuff *skb, u32 user)
{
	ip_mib_add(ns, ip_mib_reasm_reqds, 1);
	const ipv4_header *iph = iph_of(skb);
	ipv4_frag_key key = {iph->id, iph->protocol, iph->saddr, iph->daddr, user, ns};
	inet_frag_queue_core *q = inet_frag_find(ipv4_frag_limits_of(ns), &ipv4_frag_table, &key,
	                                         ipv4_frag_hash(iph->id, iph->saddr, iph->daddr, iph->protocol));
	if (IS_ERR_OR_NULL(q)) {
		inet_frag_maybe_warn_overflow(q, "IPv4: ");
		ip_mib_add(ns, ip_mib_reasm_fails, 1);
		kfree_skb(skb);
		return -ENOMEM;
	}
	auto *qp = container_of(q, &ipv4_frag_queue::core);
	int ret = ipv4_frag_insert(qp, skb);
	frag_put(qp);
	return ret;
}

skbuff *ip_check_defrag(net *ns, skbuff *skb, u32 user)
{
	if (skb->protocol != ETH_P_IP)
		return skb;
	int netoff = skb_network_offset(skb);
	ipv4_header iph;
	if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
		return skb;
	unsigned int ihl = ipv4_ihl(&iph) * 4;
	unsigned int len = net_to_host16(iph.total_len);
	if (ihl < 20 || ipv4_version(&iph) != 4)
		return skb;
	if (skb->len < netoff + len || len < ihl)
		return skb;
	if (!ipv4_is_fragment(&iph))
		return skb;
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	if (!pskb_may_pull(skb, netoff + ihl))
		return skb;
	if (pskb_trim(skb, netoff + len))
		return skb;
	memset(ipv4_cb(skb), 0, sizeof(ipv4_skb_cb));
	if (ip_defrag(ns, skb, user))
		return nullptr;
	skb->hash = 0;
	skb->hash_is_l4 = 0;
	skb->hash_is_sw = 0;
	return skb;
}

int ipv4_frag_limits_init(net *ns)
{
	inet_frag_limits *limits = ipv4_frag_limits_of(ns);
	inet_frags_init_net(limits);
	return register_net_sysctl(ns, "net/ipv4", frag_net_table) ? 0 : -ENOMEM;
}

int ipv4_frag_init()
{
	if (!register_net_sysctl(&init_net, "net/ipv4", frag_global_table))
		return -ENOMEM;
	if (int err = register_pernet_subsys(&frag_pernet_ops))
		return err;
	if (inet_frags_init(&ipv4_frag_table))
		panic("IP: failed to allocate ip4_frags cache\n");
	return 0;
}

}  // namespace quarn
